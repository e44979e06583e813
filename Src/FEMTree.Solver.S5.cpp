// The tree-level solvers of one signature, in a translation unit of their own.
#include "FEMTree.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 5 , SORVANE_SOLVER_SYSTEM_DEFINITION )
}
