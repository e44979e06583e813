// The tree core is instantiated once, here, for the configuration the system uses.
#include "FEMTree.h"

namespace Sorvane
{
	template struct SortedTreeNodes< 3 >;
	template class FEMTree< 3 , float >;
}
