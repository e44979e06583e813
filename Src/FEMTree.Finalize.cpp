// The finalisation's passes and the validity tests, instantiated once, here:
// the Dirichlet passes per degree, the validity tests per signature.
#include "FEMTree.h"

namespace Sorvane
{
#define SORVANE_FINALIZE_DEGREE_DEFINITION( D ) SORVANE_FINALIZE_DEGREE_INSTANCES( template , D )
#define SORVANE_FINALIZE_SIGNATURE_DEFINITION( Degree , Boundary , S , NS ) SORVANE_FINALIZE_SIGNATURE_INSTANCES( template , S )
	SORVANE_FOR_EACH_DEGREE( SORVANE_FINALIZE_DEGREE_DEFINITION )
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_FINALIZE_SIGNATURE_DEFINITION )
	template void FEMTree< 3 , float >::_supportApproximateProlongation< 2 >( void );
}
