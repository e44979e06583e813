// The integrator instances of each degree and of the degree-0 data basis,
// compiled once; each signature's are in FEMIntegrator.S<S>.cpp.
#include "FEMIntegrator.h"

namespace Sorvane
{
	SORVANE_FEM_INTEGRATOR_DATA_INSTANCES( template )
	SORVANE_FOR_EACH_DEGREE( SORVANE_FEM_INTEGRATOR_DEGREE_DEFINITION )
}
