// The integrator, stencil and piece-table instances of the six finite-element
// signatures and the degree-0 data basis, compiled once for the whole program.
#include "FEMIntegrator.h"

namespace Sorvane
{
	SORVANE_FEM_INTEGRATOR_INSTANCES( template )
}
