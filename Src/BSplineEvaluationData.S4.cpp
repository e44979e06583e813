// The B-spline tables and evaluators of signature 4, compiled once; one unit
// per signature keeps the build parallel.
#include "BSplineEvaluationData.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 4 , SV_BSPLINE_SIGNATURE_DEFINITION )
}
