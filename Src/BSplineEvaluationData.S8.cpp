// The B-spline tables and evaluators of signature 8, compiled once; one unit
// per signature keeps the build parallel.
#include "BSplineEvaluationData.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 8 , SV_BSPLINE_SIGNATURE_DEFINITION )
}
