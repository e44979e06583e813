// The solvers' per-signature FEMTree members, instantiated once for every signature.
#include "FEMTree.h"

namespace Sorvane
{
// S fills all three slots because the dimension is 3 and the members take one signature per
// dimension. The parameter lists must match the member declarations exactly, or the instantiation
// fails to compile.
#define SORVANE_SOLVER_INSTANCE( Degree , Boundary , S , NS ) \
	template void FEMTree< 3 , float >::_setMultiColorIndices< S , S , S >( UIntPack< S , S , S > , int , int , std::vector< std::vector< std::size_t > > & , bool ) const; \
	template SlicedGSSchedule FEMTree< 3 , float >::_slicedGSSchedule< S , S , S >( UIntPack< S , S , S > , int , unsigned int , int , bool , bool ) const; \
	template void FEMTree< 3 , float >::_reportDepth< S , S , S >( UIntPack< S , S , S > , const FEMTreeSolverInfo & , int , int , int , const FEMTreeSolverStats & , bool , int ) const;
	// The macro expands here, so the #undef has to come after this line.
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_SOLVER_INSTANCE )
#undef SORVANE_SOLVER_INSTANCE
}
