// The finalisation's passes and the validity tests are instantiated once, here,
// for the configuration the system uses: the Dirichlet passes per degree, the
// validity tests per signature (the coefficient field's signatures 6 to 8).
#include "FEMTree.h"

namespace Sorvane
{
	template void FEMTree< 3 , float >::_markBaseDirichletElements< 1 >( void );
	template void FEMTree< 3 , float >::_markBaseDirichletElements< 2 >( void );
	template void FEMTree< 3 , float >::_markNonBaseDirichletElements< 1 >( void );
	template void FEMTree< 3 , float >::_markNonBaseDirichletElements< 2 >( void );
	template void FEMTree< 3 , float >::_supportApproximateProlongation< 2 >( void );
#define SORVANE_VALIDITY_INSTANCE( S ) \
	template bool FEMTree< 3 , float >::_carriesFEMFunction< S , S , S >( UIntPack< S , S , S > , const FEMTree< 3 , float >::FEMTreeNode * ) const; \
	template void FEMTree< 3 , float >::_setFEMValidityFlags< S , S , S >( UIntPack< S , S , S > ); \
	template std::size_t FEMTree< 3 , float >::countFEMNodesAtDepth< S , S , S >( UIntPack< S , S , S > , int ) const;
	SORVANE_VALIDITY_INSTANCE( 3 )
	SORVANE_VALIDITY_INSTANCE( 4 )
	SORVANE_VALIDITY_INSTANCE( 5 )
	SORVANE_VALIDITY_INSTANCE( 6 )
	SORVANE_VALIDITY_INSTANCE( 7 )
	SORVANE_VALIDITY_INSTANCE( 8 )
#undef SORVANE_VALIDITY_INSTANCE
	template void FEMTree< 3 , float >::_setCoefficientValidityFlags< 6 , 6 , 6 >( UIntPack< 6 , 6 , 6 > );
	template void FEMTree< 3 , float >::_setCoefficientValidityFlags< 7 , 7 , 7 >( UIntPack< 7 , 7 , 7 > );
	template void FEMTree< 3 , float >::_setCoefficientValidityFlags< 8 , 8 , 8 >( UIntPack< 8 , 8 , 8 > );
}
