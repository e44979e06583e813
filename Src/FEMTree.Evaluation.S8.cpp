// The evaluation, grid and tree-file instances of one signature.
#include "FEMTree.h"

namespace Sorvane
{
	SORVANE_EVALUATION_INSTANCES( template , 8 )
}
