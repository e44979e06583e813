// The tree initialiser is instantiated once, here, for the configuration the system uses.
#include "FEMTree.Initialize.h"

namespace Sorvane
{
	template struct FEMTreeInitializer< 3 , float >;
}
