/*
 * Compiles the twelve writers and the one mesh reader Ply.h declares.
 */
#include "Ply.h"

namespace Sorvane
{
	namespace PLY
	{
		SORVANE_PLY_INSTANCES( template )
	}
}
