// The integrators, stencils and piece tables of signature 4, compiled once; one
// unit per signature keeps the build parallel.
#include "FEMIntegrator.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 4 , SORVANE_FEM_INTEGRATOR_SIGNATURE_DEFINITION )
}
