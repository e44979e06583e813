// The integrators, stencils and piece tables of signature 8, compiled once; one
// unit per signature keeps the build parallel.
#include "FEMIntegrator.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 8 , SORVANE_FEM_INTEGRATOR_SIGNATURE_DEFINITION )
}
