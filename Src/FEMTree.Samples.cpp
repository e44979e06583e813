// The density estimate, the normal and auxiliary-data fields and the
// interpolation infos, instantiated once for the configurations the system uses.
#include "FEMTree.h"

namespace Sorvane
{
#define SORVANE_SAMPLES_PREFIX_ template
	SORVANE_SAMPLES_FIELD_INSTANCES
#undef SORVANE_SAMPLES_PREFIX_
}
