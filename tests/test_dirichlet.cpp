// Dirichlet marking with hand-placed DirichletLeaf flags, checked against
// brute-force neighbourhoods over a (depth, offset) map; the push-down, pull-up
// and inheritance passes; and the node-creating approximate-prolongation step.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "test_finalize_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// Gives the node eight children through the tree's own allocator and initializer, so they are
	// counted and numbered like other nodes. The tests call it on leaves.
	void Refine( Tree &tree , Node &node ){ node._initChildren( tree._firstAllocator() , tree._nodeInitializer ); }

	// Raised, complete to the base depth around the cube, then leaves inside the
	// cube refined at random down to local depth maxDepth.
	void BuildTree( Tree &tree , int baseDepth , int maxDepth , unsigned int seed , double p=0.3 )
	{
		tree._raiseRoot();
		tree._init();
		tree._baseDepth = baseDepth;
		// Needs the raised root and the base depth set above. From here on the tree is complete
		// down to the base depth, so the random splitting below starts from a full level.
		tree._refineToDepth( tree._firstAllocator() , baseDepth );
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( 0 , 1 );
		for( int d=baseDepth ; d<maxDepth ; d++ )
		{
			// The leaves of one depth are collected before one of them is split, since splitting
			// during the walk would change the tree being walked. Starting at the space root
			// leaves the region outside the cube unsplit.
			std::vector< Node * > leaves;
			tree._spaceRoot->processLeaves( [&]( Node *n ){ if( tree._localDepth( n )==d ) leaves.push_back( n ); } );
			for( Node *n : leaves ) if( u( rng )<p ) Refine( tree , *n );
		}
		// Measured instead of taken from the argument, because the random choice may stop short of
		// maxDepth. The offset turns the root's depth count into a local depth.
		tree._maxDepth = tree._root.maxDepth() - tree._depthOffset;
	}

	template< unsigned int D > void MarkBase( Tree &tree ){ tree._markBaseDirichletElements< D >(); }
	template< unsigned int D > void MarkNonBase( Tree &tree ){ tree._markNonBaseDirichletElements< D >(); }
	// The degree is a template argument of the tree's functions, so the run-time value has to pick
	// an instance; values other than 1 get degree 2.
	void MarkBase( Tree &tree , int D ){ if( D==1 ) MarkBase< 1 >( tree ) ; else MarkBase< 2 >( tree ); }
	void MarkNonBase( Tree &tree , int D ){ if( D==1 ) MarkNonBase< 1 >( tree ) ; else MarkNonBase< 2 >( tree ); }

	bool Flag( const Node *n , unsigned char f ){ return n->nodeData.getFlag( f ); }
}

TEST( Dirichlet , PushDownAndPullUp )
{
	Tree tree( 1 );
	tree._raiseRoot();
	tree._init();
	// A path to local depth 3; its last node is the Dirichlet leaf.
	Node *leaf = tree._spaceRoot;
	// Takes child 5 at each of three steps, which leaves the siblings along the path as leaves.
	// After the loop leaf stands at local depth 3.
	for( int d=0 ; d<3 ; d++ ){ Refine( tree , *leaf ) ; leaf = leaf->children.load() + 5; }
	tree._setDirichletLeaves( [&]( const Node *n ){ return n==leaf; } );
	tree._spaceRoot->processNodes( [&]( const Node *n ){ EXPECT_EQ( Flag( n , FEMTreeNodeData::DirichletLeaf ) , n==leaf ); } );

	// With base depth 5 the marked leaf gains two levels below it, 8*8 = 64 nodes, and stops being
	// a leaf itself.
	tree._baseDepth = 5;
	tree._refineToDepth( tree._firstAllocator() , 5 );
	tree._pushDownDirichletLeaves();
	std::size_t marked = 0;
	tree._spaceRoot->processNodes( [&]( const Node *n )
	{
		bool below = false;
		// Climbs from n to the root; below is true for the marked node and all its descendants.
		// The push-down has to move the mark to the leaves among them and clear it on inner nodes.
		for( const Node *a=n ; a ; a=a->parent ) below |= a==leaf;
		if( n->isLeaf() ) EXPECT_EQ( Flag( n , FEMTreeNodeData::DirichletLeaf ) , below );
		else EXPECT_FALSE( Flag( n , FEMTreeNodeData::DirichletLeaf ) );
		if( n->isLeaf() && below ){ marked++ ; EXPECT_GE( tree._localDepth( n ) , 5 ); }
	} );
	EXPECT_EQ( marked , 64u );

	tree._pullUpDirichletLeaves();
	tree._spaceRoot->processNodes( [&]( const Node *n )
	{
		bool related = false;
		for( const Node *a=n ; a ; a=a->parent ) related |= a==leaf;
		// The second climb starts at the marked node and finds its ancestors. After the pull-up a
		// node carries the mark if it lies above the marked node, is that node or lies below it.
		for( const Node *a=leaf ; a ; a=a->parent ) related |= a==n;
		EXPECT_EQ( Flag( n , FEMTreeNodeData::DirichletLeaf ) , related );
	} );
}

TEST( Dirichlet , BaseMarkingCoversTheLeafsBlocksAtEveryDepth )
{
	// lo and hi bound the offset of a marked node relative to the leaf or its ancestor at the same
	// depth. Degree 1 reaches one cell up, degree 2 one cell to each side.
	struct Case { int D ; int lo , hi; };
	for( const Case &c : { Case{ 1 , 0 , 1 } , Case{ 2 , -1 , 1 } } )
	{
		Tree tree( 1 );
		BuildTree( tree , 3 , 3 , 1 );
		CellMap cells( tree );
		const int g = 3 + tree._depthOffset;
		// The cube starts half way along each axis of the raised root, so shift turns the cube's
		// cell (5, 2, 7) into root offsets. 7 is the cube's last cell on its axis, so the block
		// continues outside the cube.
		const int shift = 1<<( g-1 );
		Node *leaf = cells.at( g , shift+5 , shift+2 , shift+7 );
		ASSERT_NE( leaf , nullptr );
		leaf->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf );
		// With all parents set to ghost beforehand, each activation by the pass shows as a cleared
		// flag.
		tree._root.processNodes( [&]( Node *n ){ n->nodeData.setFlag( FEMTreeNodeData::GhostChildren ); } );

		MarkBase( tree , c.D );
		// The block of the leaf, or of its ancestor, at every local depth 0 .. base.
		auto inBlock = [&]( const Node *n )
		{
			const int d = tree._localDepth( n );
			// Must come before the shift below, whose count g-n->depth would be negative for nodes
			// deeper than the leaf.
			if( d<0 || d>3 ) return false;
			for( int k=0 ; k<3 ; k++ )
			{
				// The shift gives the offset of the leaf's ancestor at the depth of n. One level
				// up, the cube's cell (5, 2, 7) lies in (2, 1, 3).
				const int r = n->offset[k] - ( leaf->offset[k]>>( g-n->depth ) );
				if( r<c.lo || r>c.hi ) return false;
			}
			return true;
		};
		std::size_t marked = 0;
		tree._root.processNodes( [&]( const Node *n )
		{
			EXPECT_EQ( Flag( n , FEMTreeNodeData::DirichletSupported ) , inBlock( n ) ) << "D=" << c.D << " d=" << tree._localDepth( n );
			marked += inBlock( n );
			// A parent is activated exactly when one of its children is in a block.
			if( const Node *ch = n->children.load() )
			{
				bool any = false;
				for( int j=0 ; j<8 ; j++ ) any |= inBlock( ch+j );
				EXPECT_EQ( Flag( n , FEMTreeNodeData::GhostChildren ) , !any );
			}
		} );
		// Four local depths, 0 to 3, hold one block each: 4*8 = 32 nodes for degree 1 and 4*27 =
		// 108 for degree 2. The count also proves that no block was cut off for want of nodes.
		const std::size_t w = c.hi-c.lo+1;
		EXPECT_EQ( marked , 4*w*w*w );
	}

	// Without Dirichlet leaves nothing changes.
	Tree tree( 1 );
	BuildTree( tree , 2 , 3 , 2 );
	const std::vector< unsigned char > before = FlagSnapshot( tree );
	MarkBase( tree , 1 );
	MarkBase( tree , 2 );
	EXPECT_EQ( FlagSnapshot( tree ) , before );
}

TEST( Dirichlet , NonBaseMarkingAgainstCoveringNeighbourhoods )
{
	struct Case { int D ; int lo , hi; };
	// Degree 1 has the range -1 to 0 here and 0 to 1 in the base test because the view is
	// reversed. There the offsets run from the leaf to the marked node; here they run from the
	// node to the leaf that marks it.
	for( const Case &c : { Case{ 1 , -1 , 0 } , Case{ 2 , -1 , 1 } } ) for( unsigned int seed : { 3u , 4u } )
	{
		Tree tree( 1 );
		BuildTree( tree , 2 , 5 , seed , 0.4 );
		std::mt19937 rng( seed );
		std::uniform_int_distribution< int > pick( 0 , 9 );
		std::vector< Node * > all = AllNodes( tree );
		// Hand-placed marks: some Dirichlet leaves, stale DirichletSupported bits,
		// and a few ghost parents whose subtrees the pass must skip.
		for( Node *n : all )
		{
			// One draw decides for each node, so it gets at most one kind of mark, and the fixed
			// seed repeats the same pattern.
			const int r = pick( rng );
			if( n->isLeaf() && r==0 ) n->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf );
			if( r==1 ) n->nodeData.setFlag( FEMTreeNodeData::DirichletSupported );
			if( n->hasChildren() && tree._localDepth( n )>=2 && r==2 ) n->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
		}
		std::vector< unsigned char > before;
		for( Node *n : all ) before.push_back( n->nodeData.flags );

		MarkNonBase( tree , c.D );
		CellMap cells( tree );
		for( std::size_t i=0 ; i<all.size() ; i++ )
		{
			const Node *n = all[i];
			const int d = tree._localDepth( n );
			bool recomputed = d>=2;
			// A node is recomputed if it lies at the base depth or below and neither it nor an
			// ancestor down to the base depth has ghost children. The climb starts at n, so a
			// ghost parent keeps its old flags just like its subtree.
			for( const Node *a=n ; recomputed && a && tree._localDepth( a )>=2 ; a=a->parent ) recomputed &= !Flag( a , FEMTreeNodeData::GhostChildren );
			if( !recomputed ){ EXPECT_EQ( n->nodeData.flags , before[i] ) ; continue; }
			bool expected = false;
			for( int x=c.lo ; x<=c.hi ; x++ ) for( int y=c.lo ; y<=c.hi ; y++ ) for( int z=c.lo ; z<=c.hi ; z++ )
				if( const Node *m = cells.covering( n->depth , n->offset[0]+x , n->offset[1]+y , n->offset[2]+z ) ) expected |= Flag( m , FEMTreeNodeData::DirichletLeaf );
			EXPECT_EQ( Flag( n , FEMTreeNodeData::DirichletSupported ) , expected ) << "D=" << c.D << " d=" << d;
			// The pass may touch no other bit, so the flags are compared with DirichletSupported
			// masked out.
			EXPECT_EQ( n->nodeData.flags & ~FEMTreeNodeData::DirichletSupported , before[i] & ~FEMTreeNodeData::DirichletSupported );
		}

		// A second run changes nothing.
		const std::vector< unsigned char > once = FlagSnapshot( tree );
		MarkNonBase( tree , c.D );
		EXPECT_EQ( FlagSnapshot( tree ) , once );
	}

	// Without Dirichlet leaves every node reached loses DirichletSupported.
	Tree tree( 1 );
	BuildTree( tree , 1 , 3 , 5 );
	// The flag is set everywhere, also above the base depth, where it must survive because the
	// pass does not reach those nodes.
	tree._root.processNodes( [&]( Node *n ){ n->nodeData.setFlag( FEMTreeNodeData::DirichletSupported ); } );
	MarkNonBase( tree , 2 );
	tree._root.processNodes( [&]( const Node *n ){ EXPECT_EQ( Flag( n , FEMTreeNodeData::DirichletSupported ) , tree._localDepth( n )<1 ); } );
}

TEST( Dirichlet , BaseDepthNodesAreCollectedOnce )
{
	Tree tree( 1 );
	BuildTree( tree , 2 , 4 , 6 );
	std::vector< Node * > nodes;
	tree._collectBaseDepthNodes( &tree._root , nodes );
	std::vector< Node * > expected;
	tree._root.processNodes( [&]( Node *n ){ if( tree._localDepth( n )==2 ) expected.push_back( n ); } );
	// The vectors are compared element by element, so the collection must also follow the order in
	// which processNodes visits the tree.
	EXPECT_EQ( nodes , expected );
	nodes.clear();
	// Started at a base-depth node, the collection returns that node alone and none of its
	// descendants.
	tree._collectBaseDepthNodes( expected[5] , nodes );
	ASSERT_EQ( nodes.size() , 1u );
	EXPECT_EQ( nodes[0] , expected[5] );
}

TEST( Dirichlet , NewNodesInheritTheMarkAbove )
{
	Tree tree( 1 );
	BuildTree( tree , 2 , 2 , 7 );
	std::vector< Node * > leaves;
	tree._spaceRoot->processLeaves( [&]( Node *n ){ leaves.push_back( n ); } );
	Node *marked = leaves[10] , *plain = leaves[20] , *oldMarked = leaves[30];
	marked->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf );
	oldMarked->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf );
	Refine( tree , *oldMarked );   // old nodes keep their (clear) bits
	// Nodes are numbered as they are created, so the count taken here divides the tree: an index
	// of firstNew or more means the node was made by one of the three refinements below.
	const int firstNew = tree._nodeCount.load();
	Refine( tree , *marked );
	Refine( tree , *plain );
	// Adds new nodes two levels below the marked one. Their parent is new as well and starts
	// without the mark, so the inheritance has to reach through it.
	Refine( tree , marked->children.load()[2] );
	const std::vector< unsigned char > before = FlagSnapshot( tree );
	tree._inheritDirichletLeaves( firstNew );
	marked->processChildNodes( [&]( const Node *n ){ EXPECT_TRUE( Flag( n , FEMTreeNodeData::DirichletLeaf ) ); } );
	plain->processChildNodes( [&]( const Node *n ){ EXPECT_FALSE( Flag( n , FEMTreeNodeData::DirichletLeaf ) ); } );
	oldMarked->processChildNodes( [&]( const Node *n ){ EXPECT_FALSE( Flag( n , FEMTreeNodeData::DirichletLeaf ) ); } );
	std::vector< Node * > all = AllNodes( tree );
	const std::vector< unsigned char > after = FlagSnapshot( tree );
	// Only new nodes may change. The children of oldMarked fall under this too: they lie below a
	// mark but were made before firstNew.
	for( std::size_t i=0 ; i<all.size() ; i++ ) if( all[i]->nodeData.nodeIndex<firstNew ){ EXPECT_EQ( after[i] , before[i] ); }
}

////////////////////////////////////////
// Approximate-prolongation support   //
////////////////////////////////////////

TEST( ApproximateProlongation , StepAtTheBorderOfTheRoot )
{
	using Key = Node::NeighborKey< UIntPack< 2 , 2 , 2 > , UIntPack< 2 , 2 , 2 > >;
	Tree tree( 1 );
	BuildTree( tree , 1 , 1 , 8 );
	// A node of local depth 2 at the root's low corner on axis 0 (far outside the cube).
	Node *n = tree._root.children.load();
	// Child 6 is low on axis 0 and high on the other two, so after three steps from the root's
	// first child the node sits at offset (0, 7, 7) among 16 cells per axis.
	for( int d=0 ; d<3 ; d++ ){ if( n->isLeaf() ) Refine( tree , *n ) ; n = n->children.load() + 6; }
	ASSERT_EQ( n->offset[0] , 0 );
	Key key;
	// The key needs room for the windows down to the node's depth before the step fills them.
	key.set( n->depth );
	tree._supportApproximateProlongation( key , tree._firstAllocator() , n );
	const int count = tree._nodeCount.load();
	CellMap cells( tree );
	const int r = 1<<n->depth;
	const Key::NeighborType &w = key.windows[ n->depth ];
	for( int x=0 ; x<5 ; x++ ) for( int y=0 ; y<5 ; y++ ) for( int z=0 ; z<5 ; z++ )
	{
		// The window's centre is slot (2, 2, 2), which is n itself.
		const int o[] = { n->offset[0]+x-2 , n->offset[1]+y-2 , n->offset[2]+z-2 };
		const bool inside = o[0]>=0 && o[1]>=0 && o[2]>=0 && o[0]<r && o[1]<r && o[2]<r;
		const Node *m = w( x , y , z );
		// Slots beyond the root stay null instead of wrapping round or being clamped. Here x = 0
		// and x = 1 fall outside, so 3*5*5 = 75 slots are filled.
		ASSERT_EQ( m!=nullptr , inside );
		if( m )
		{
			EXPECT_EQ( m , cells.at( n->depth , o[0] , o[1] , o[2] ) );
			EXPECT_TRUE( IsActiveNode< 3 >( m ) );
		}
	}
	// Twice on the same node: nothing more is created.
	tree._supportApproximateProlongation( key , tree._firstAllocator() , n );
	// A new key holds none of the windows the first one has already filled, so it must find the
	// existing nodes in the tree and not create them again.
	Key fresh;
	fresh.set( n->depth );
	tree._supportApproximateProlongation( fresh , tree._firstAllocator() , n );
	EXPECT_EQ( tree._nodeCount.load() , count );
}

TEST( ApproximateProlongation , PassActivatesNeighbourhoodsAndIsIdempotent )
{
	for( std::size_t allocators : { std::size_t(0) , std::size_t(3) } )
	{
		Tree tree( allocators );
		BuildTree( tree , 1 , 5 , 9 , 0.25 );
		tree._setGhostFlags( 0x80 , []( int d ){ return d<=1; } );
		tree._clipTree( [&]( const Node *n ){ return tree._localDepth( n )<=1; } , 1 );
		// Only the deepest group stays active by hand: one chain of sibling groups.
		Node *deep = nullptr;
		tree._spaceRoot->processLeaves( [&]( Node *n ){ if( !deep && tree._localDepth( n )==5 ) deep = n; } );
		// Makes sure that the random refinement with this seed did reach local depth 5; without
		// such a leaf the rest would check nothing.
		ASSERT_NE( deep , nullptr );
		// Clears the ghost flag on each parent from depth 4 up to depth 1, which makes a single
		// active chain down to the deepest leaf.
		for( Node *a=deep->parent ; a && tree._localDepth( a )>=1 ; a=a->parent ) a->nodeData.clearFlag( FEMTreeNodeData::GhostChildren );

		tree._supportApproximateProlongation< 2 >();
		// Every node of local depth 2..4 with active children has its whole 5x5x5
		// window (inside the root) present and active.
		CellMap cells( tree );
		std::size_t checked = 0;
		tree._root.processNodes( [&]( const Node *n )
		{
			const int d = tree._localDepth( n );
			// Depth 2 is the first below the base depth and depth 4 the last above the deepest
			// one, the same range SimulateSupport runs through.
			if( d<2 || d>4 || n->isLeaf() || Flag( n , FEMTreeNodeData::GhostChildren ) ) return;
			checked++;
			for( int x=-2 ; x<=2 ; x++ ) for( int y=-2 ; y<=2 ; y++ ) for( int z=-2 ; z<=2 ; z++ )
			{
				const Node *m = cells.at( n->depth , n->offset[0]+x , n->offset[1]+y , n->offset[2]+z );
				ASSERT_NE( m , nullptr );
				EXPECT_TRUE( IsActiveNode< 3 >( m ) );
			}
		} );
		// The chain alone gives one such node at each of the depths 2, 3 and 4, so a smaller count
		// would mean that the checks above were skipped.
		EXPECT_GE( checked , 3u );

		const int count = tree._nodeCount.load();
		const std::vector< unsigned char > once = FlagSnapshot( tree );
		tree._supportApproximateProlongation< 2 >();
		EXPECT_EQ( tree._nodeCount.load() , count );
		EXPECT_EQ( FlagSnapshot( tree ) , once );

		// Nothing to do when the deepest depth is one below the base depth.
		tree._maxDepth = tree._baseDepth+1;
		tree._root.processNodes( [&]( Node *n ){ n->nodeData.setFlag( FEMTreeNodeData::GhostChildren ); } );
		const std::vector< unsigned char > ghosts = FlagSnapshot( tree );
		tree._supportApproximateProlongation< 2 >();
		EXPECT_EQ( FlagSnapshot( tree ) , ghosts );
		EXPECT_EQ( tree._nodeCount.load() , count );
	}
}

namespace
{
	// The support pass replayed on cells: (depth, offsets) -> GhostChildren.
	struct CellState
	{
		// Keyed by depth in the bits from 48 up and 16 bits for each offset, which SimulateSupport
		// takes apart again.
		std::map< std::uint64_t , bool > ghostChildren;
		static std::uint64_t Key( int d , int x , int y , int z ){ return CellMap::Key( d , x , y , z ); }
		bool exists( int d , int x , int y , int z ) const { return ghostChildren.count( Key( d , x , y , z ) )!=0; }
		// Looking for the first child is enough, because cells are created in groups of eight.
		bool hasChildren( int d , int x , int y , int z ) const { return exists( d+1 , 2*x , 2*y , 2*z ); }
		void createGroup( int d , int x , int y , int z )   // the eight children of the cell (d,x,y,z)
		{
			// emplace leaves a cell that exists untouched, so a ghost flag set earlier is kept;
			// only missing cells are added, without the flag.
			for( int c=0 ; c<8 ; c++ ) ghostChildren.emplace( Key( d+1 , 2*x+( c&1 ) , 2*y+( (c>>1)&1 ) , 2*z+( (c>>2)&1 ) ) , false );
		}
	};

	// Every ancestor's 5x5x5 block inside the root is created (groups of eight),
	// and the parents of the node's own block get their GhostChildren cleared.
	void SimulateSupport( CellState &s , int depthOffset , int maxDepth , int baseDepth )
	{
		// Runs from the finest depth up, because each round clears flags one level above its own
		// nodes and so adds to what the next round gathers. With base depth 1 and deepest depth 5
		// it takes 4, 3 and 2.
		for( int d=maxDepth-1 ; d>baseDepth ; d-- )
		{
			const int g = d + depthOffset;
			// The cells are gathered first, because createGroup adds entries to the map this loop
			// walks.
			std::vector< std::array< int , 3 > > gathered;
			for( auto &[ key , ghost ] : s.ghostChildren )
			{
				if( (int)( key>>48 )!=g || ghost ) continue;
				const int x = (int)( ( key>>32 ) & 0xFFFF ) , y = (int)( ( key>>16 ) & 0xFFFF ) , z = (int)( key & 0xFFFF );
				if( s.hasChildren( g , x , y , z ) ) gathered.push_back( { x , y , z } );
			}
			for( const std::array< int , 3 > &n : gathered ) for( int k=1 ; k<=g ; k++ )
			{
				// The shift gives the node's ancestor at depth k: for g=4 and k=2, offset 13
				// becomes 3. As k grows from 1, parents are created before their children.
				const int a[] = { n[0]>>( g-k ) , n[1]>>( g-k ) , n[2]>>( g-k ) } , r = 1<<k;
				for( int x=a[0]-2 ; x<=a[0]+2 ; x++ ) for( int y=a[1]-2 ; y<=a[1]+2 ; y++ ) for( int z=a[2]-2 ; z<=a[2]+2 ; z++ )
				{
					if( x<0 || y<0 || z<0 || x>=r || y>=r || z>=r ) continue;
					s.createGroup( k-1 , x>>1 , y>>1 , z>>1 );
					// Only the node's own depth activates its parents. For the coarser blocks the
					// groups are created but existing ghost flags stay as they are.
					if( k==g ) s.ghostChildren[ CellState::Key( k-1 , x>>1 , y>>1 , z>>1 ) ] = false;
				}
			}
		}
	}
}

TEST( ApproximateProlongation , PassMatchesACellLevelReplay )
{
	for( unsigned int seed : { 11u , 12u , 14u } )
	{
		Tree tree( 2 );
		BuildTree( tree , 1 , 5 , seed , 0.3 );
		// Ghost groups at random below the base depth, as clipping leaves them.
		std::mt19937 rng( seed );
		std::uniform_int_distribution< int > pick( 0 , 2 );
		// Two parents in three become ghosts, so the pass meets active and ghost neighbours at all
		// depths it handles.
		tree._root.processNodes( [&]( Node *n ){ if( n->hasChildren() && tree._localDepth( n )>=1 && pick( rng )!=0 ) n->nodeData.setFlag( FEMTreeNodeData::GhostChildren ); } );

		CellState s;
		const std::size_t before = tree.countAllNodes();
		// Copies the cells before the pass runs, so the replay starts from the same state as the
		// tree.
		tree._root.processNodes( [&]( const Node *n ){ s.ghostChildren[ CellState::Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ] = Flag( n , FEMTreeNodeData::GhostChildren ); } );
		SimulateSupport( s , tree._depthOffset , tree._maxDepth , tree._baseDepth );

		tree._supportApproximateProlongation< 2 >();
		CellState t;
		tree._root.processNodes( [&]( const Node *n ){ t.ghostChildren[ CellState::Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ] = Flag( n , FEMTreeNodeData::GhostChildren ); } );
		// The pass must have created nodes, or the agreement below would say nothing about the
		// creating step.
		EXPECT_GT( t.ghostChildren.size() , before ) << seed;
		EXPECT_EQ( t.ghostChildren.size() , s.ghostChildren.size() ) << seed;
		// Compares cells and flags together; the size check before it tells a missing cell from a
		// wrong flag.
		EXPECT_TRUE( t.ghostChildren==s.ghostChildren ) << seed;
	}
}
