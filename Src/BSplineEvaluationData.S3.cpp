// The B-spline tables and evaluators of signature 3, compiled once; one unit
// per signature keeps the build parallel.
#define SV_BSPLINE_EVALUATION_DATA_INSTANTIATE
#include "BSplineEvaluationData.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 3 , SV_BSPLINE_SIGNATURE_DEFINITION )
}
