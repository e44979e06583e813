// The extraction over a solution of one signature, for the three data kinds.
#include "FEMTree.LevelSet.3D.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 3 , SORVANE_LEVEL_SET_DEFINITION )
}
