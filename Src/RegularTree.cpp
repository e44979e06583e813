// The node types, their allocators and the neighbour keys in use, compiled once.
#include "RegularTree.h"
#include "NestedVector.h"

namespace Sorvane
{
	// Explicit instantiation compiles the ordinary members, used or not; member templates still
	// wait for a use.
	template struct RegularTreeNode< 3 , FEMTreeNodeData , unsigned short >;
	template struct RegularTreeNode< 2 , FEMTreeNodeData , unsigned short >;
	template class Allocator< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > >;
	template class Allocator< RegularTreeNode< 2 , FEMTreeNodeData , unsigned short > >;

	using Node3 = RegularTreeNode< 3 , FEMTreeNodeData , unsigned short >;
	// Radii 0 and 0 give a window of one entry, the node itself.
	template struct NeighborKey< Node3 , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
	template struct NeighborKey< Node3 , UIntPack< 0 , 0 , 0 > , UIntPack< 1 , 1 , 1 > >;
	template struct NeighborKey< Node3 , UIntPack< 1 , 1 , 1 > , UIntPack< 0 , 0 , 0 > >;
	template struct NeighborKey< Node3 , UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > >;
	// Unequal radii shift the centre: 1 and 2 give width 4 and CenterIndex (1*4+1)*4+1 = 21, the
	// mirrored pair below 42.
	template struct NeighborKey< Node3 , UIntPack< 1 , 1 , 1 > , UIntPack< 2 , 2 , 2 > >;
	template struct NeighborKey< Node3 , UIntPack< 2 , 2 , 2 > , UIntPack< 1 , 1 , 1 > >;
	template struct NeighborKey< Node3 , UIntPack< 2 , 2 , 2 > , UIntPack< 2 , 2 , 2 > >;

	// The element type must support the ordinary members of the class, even those without a
	// caller.
	template class NestedVector< int , 2 , 20 >;
	template class NestedVector< float , 2 , 20 >;
}
