// The assembly's instances of one signature, in a translation unit of their own.
#include "FEMTree.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 5 , SORVANE_SYSTEM_SIGNATURE_DEFINITION )
}
