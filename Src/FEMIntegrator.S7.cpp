// The integrators, stencils and piece tables of signature 7, compiled once; one
// unit per signature keeps the build parallel.
#include "FEMIntegrator.h"

namespace Sorvane
{
	SORVANE_SIGNATURE( 7 , SORVANE_FEM_INTEGRATOR_SIGNATURE_DEFINITION )
}
