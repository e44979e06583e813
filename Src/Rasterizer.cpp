// The rasteriser is instantiated once, here, for the configuration the system uses.
#include "Rasterizer.h"

namespace Sorvane
{
	template struct Rasterizer< float , 3 >;
}
