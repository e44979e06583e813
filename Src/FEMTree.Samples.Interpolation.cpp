// The screening terms of the right-hand side, of the multigrid hand-over
// between depths and of the constraints, instantiated per signature.
#include "FEMTree.h"

namespace Sorvane
{
#define SORVANE_SAMPLES_PREFIX_ template
	SORVANE_SAMPLES_INTERPOLATION_INSTANCES
#undef SORVANE_SAMPLES_PREFIX_
}
