// The assembly's instances of one signature, in a translation unit of their own.
#include "FEMTree.h"

namespace Sorvane
{
	SORVANE_SYSTEM_INSTANCES( template , 7 )
}
