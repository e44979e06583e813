// The integrators, stencils and piece tables of signature 3, compiled once; one
// unit per signature keeps the build parallel.
#include "FEMIntegrator.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 3 , SORVANE_FEM_INTEGRATOR_SIGNATURE_DEFINITION )
}
