/*
 * Checks octree neighbour lookups against a slow reference: a random tree is grown from a seed,
 * and window entries produced by a key are compared with the node the tree's own map holds for the
 * same cell. The checkers are templates over the window radii, so one body covers symmetric and
 * lopsided shapes. A key must be set to a depth before use, and child windows are derived from
 * windows that an earlier getNeighbors call left in the key. After nodes are created, the map has
 * to be indexed again before it is consulted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "test_octree_node_random_tree.h"

using namespace Sorvane;
using SorvaneTest::Node;
using SorvaneTest::RandomTree;

namespace
{
	// L and R count the cells below and above the centre on each axis, so a window is L+R+1 wide.
	// For L=1, R=2 that is 4^3 = 64 entries, with the centre at 1*16+1*4+1 = 21.
	template< unsigned int L , unsigned int R > using Key = Node::NeighborKey< UIntPack< L , L , L > , UIntPack< R , R , R > >;
	template< unsigned int W > using Window = StaticWindow< Node * , UIntPack< W , W , W > >;

	// Compares a window of radii (L,R) centred on cell (depth, c) with the naive map.
	template< unsigned int L , unsigned int R >
	::testing::AssertionResult SameAsNaive( const RandomTree &tree , const Window< L+R+1 > &w , int depth , const int c[3] , int *count=nullptr )
	{
		constexpr int W = L+R+1;
		int nonNull = 0;
		for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
		{
			// Entry (i,j,k) stands for the cell at c plus the index minus L. The casts keep this
			// signed: with L=1 and c[0]=0, i=0 asks for position -1, outside the cube.
			Node *expected = tree.at( depth , c[0]+i-(int)L , c[1]+j-(int)L , c[2]+k-(int)L );
			if( w( i , j , k )!=expected )
				return ::testing::AssertionFailure() << "depth " << depth << " centre (" << c[0] << "," << c[1] << "," << c[2] << ") entry (" << i << "," << j << "," << k << ")";
			if( expected ) nonNull++;
		}
		// Callers that received a count from the lookup pass it in, so it is verified against the
		// number of non-null entries.
		if( count && *count!=nonNull ) return ::testing::AssertionFailure() << "count " << *count << " != " << nonNull;
		return ::testing::AssertionSuccess();
	}

	template< unsigned int L , unsigned int R >
	::testing::AssertionResult SameAsNaive( const RandomTree &tree , const Window< L+R+1 > &w , const Node *n )
	{
		int c[] = { n->offset[0] , n->offset[1] , n->offset[2] };
		return SameAsNaive< L , R >( tree , w , n->depth , c );
	}

	// Windows 0..depth of the key are centred on the node's ancestors.
	template< typename K >
	bool AncestorsCentred( const K &key , const Node *n )
	{
		// Climbs from n to the root, using each ancestor's depth as the window index; a window
		// left over from another branch would have a different centre.
		for( const Node *a=n ; a ; a=a->parent ) if( key.windows[ a->depth ][ K::CenterIndex ]!=a ) return false;
		return true;
	}

	template< unsigned int L , unsigned int R >
	void CheckLookups( unsigned int seed )
	{
		RandomTree tree;
		tree.build( seed , 5 );
		// A copy, so shuffling leaves the tree's own node list in order.
		std::vector< Node * > order = tree.nodes;
		std::mt19937 rng( seed );
		// Sorted order exercises the cache, a shuffled one the rebuilds.
		for( int pass=0 ; pass<2 ; pass++ )
		{
			if( pass ) std::shuffle( order.begin() , order.end() , rng );
			// Two keys keep the caches apart; with one, a window filled by the plain lookup could
			// hide a mistake in the strict one.
			Key< L , R > plain , strict;
			plain.set( 5 ) , strict.set( 5 );
			for( Node *n : order )
			{
				// The extra parentheses stop the macro from splitting its argument at the commas
				// of the template list.
				ASSERT_TRUE( ( SameAsNaive< L , R >( tree , plain.getNeighbors( n ) , n ) ) );
				ASSERT_TRUE( AncestorsCentred( plain , n ) );
				ASSERT_TRUE( ( SameAsNaive< L , R >( tree , strict.getStrictNeighbors( n ) , n ) ) );
				ASSERT_TRUE( AncestorsCentred( strict , n ) );
			}
		}
	}

	// Child windows of shape (CL,CR) derived from a key of shape (L,R), for every node and child index.
	template< unsigned int L , unsigned int R , unsigned int CL , unsigned int CR >
	void CheckChildWindows( unsigned int seed )
	{
		RandomTree tree;
		tree.build( seed , 5 );
		Key< L , R > key;
		key.set( 5 );
		// Nodes at depth 5 are skipped because their children would lie at depth 6, beyond what
		// the key was set for.
		for( Node *n : tree.nodes ) if( n->depth<5 )
		{
			// Fills the window at n->depth, which both forms of getChildNeighbors below start
			// from.
			key.getNeighbors( n );
			for( int c=0 ; c<8 ; c++ )
			{
				Window< CL+CR+1 > w;
				int count = key.template getChildNeighbors< CL , CR >( c , n->depth , w );
				Window< CL+CR+1 > direct;
				// The form that takes a parent window explicitly must agree with the one that
				// finds it in the key, in its count as well as its entries.
				EXPECT_EQ( ( Key< L , R >::template getChildNeighbors< CL , CR >( key.windows[ n->depth ] , c , direct ) ) , count );
				for( std::size_t e=0 ; e<Window< CL+CR+1 >::Size ; e++ ) ASSERT_EQ( direct[e] , w[e] );
				int centre[3];
				// A child's position doubles the parent's and adds bit d of the child index:
				// parent (3,1,0) with child 5 = 101b gives (7,2,1).
				for( int d=0 ; d<3 ; d++ ) centre[d] = 2*n->offset[d] + ( ( c>>d ) & 1 );
				ASSERT_TRUE( ( SameAsNaive< CL , CR >( tree , w , n->depth+1 , centre , &count ) ) ) << "child " << c;
			}
		}
	}

	template< unsigned int L , unsigned int R >
	void CheckCovering( unsigned int seed )
	{
		RandomTree tree;
		tree.build( seed , 5 , 0.45 );
		Key< L , R > key;
		key.set( 5 );
		std::vector< Node * > order = tree.nodes;
		std::shuffle( order.begin() , order.end() , std::mt19937( seed ) );
		constexpr int W = L+R+1;
		for( Node *n : order )
		{
			Window< W > w;
			key.getCoveringNeighbors( n , w );
			// The reference may answer with a node coarser than n->depth where the tree is not
			// refined that far, so entries need not be at the same depth as n.
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
				ASSERT_EQ( w( i , j , k ) , tree.covering( n->depth , n->offset[0]+i-(int)L , n->offset[1]+j-(int)L , n->offset[2]+k-(int)L ) );
		}
	}

	// Cells after the creating lookup of the cell (depth, o), simulated naively:
	// at every depth of the path, each window position inside the cube gets its
	// parent-level node refined.
	std::set< std::uint64_t > NaiveCreation( RandomTree &tree , int depth , const int o[3] , int L , int R )
	{
		// Coarse to fine order matters: the parents of the window at depth e lie inside the window
		// at e-1, which the previous round has already filled.
		for( int e=1 ; e<=depth ; e++ )
		{
			int a[3];
			// Shifting gives the ancestor's position at depth e: for depth 6 and o=45, depths 1, 2
			// and 3 give 1, 2 and 5.
			for( int d=0 ; d<3 ; d++ ) a[d] = o[d]>>( depth-e );
			for( int i=-L ; i<=R ; i++ ) for( int j=-L ; j<=R ; j++ ) for( int k=-L ; k<=R ; k++ )
			{
				Node *p = tree.covering( e , a[0]+i , a[1]+j , a[2]+k );
				// Refines only when the cell is covered from exactly one level up. Null and cells
				// already present are skipped, and the map is rebuilt at once because the next
				// covering call reads it.
				if( p && p->depth==e-1 ){ p->_initChildren( &tree.allocator , tree.initializer ) ; tree.index(); }
			}
		}
		std::set< std::uint64_t > cells;
		for( auto &c : tree.cells ) cells.insert( c.first );
		return cells;
	}

	template< unsigned int L , unsigned int R >
	void CheckCreatingLookup( unsigned int seed )
	{
		std::mt19937 rng( seed );
		for( int trial=0 ; trial<6 ; trial++ )
		{
			// Both trees are built from the same arguments, so they start equal; one is then grown
			// by the key and the other by NaiveCreation.
			RandomTree tree , naive;
			tree.build( seed+trial , 4 , 0.3 );
			naive.build( seed+trial , 4 , 0.3 );
			// A deep node of a sparse region.
			Node *n = tree.nodes[ rng()%tree.nodes.size() ];
			while( n->depth<6 ){ n->_initChildren( &tree.allocator , tree.initializer ) ; n = n->children + rng()%8; }
			tree.index();
			int o[] = { n->offset[0] , n->offset[1] , n->offset[2] };
			{
				// Same deep path in the naive tree.
				Node *m = naive.covering( 6 , o[0] , o[1] , o[2] );
				// At depth d the next child is chosen by bit 5-d of each coordinate, x in the
				// lowest bit of the child index. From depth 4, s is 1, and the last step to depth
				// 6 uses bit 0.
				while( m->depth<6 ){ m->_initChildren( &naive.allocator , naive.initializer ) ; int s = 5-m->depth ; m = m->children + ( ( ( o[0]>>s )&1 ) | ( ( ( o[1]>>s )&1 )<<1 ) | ( ( ( o[2]>>s )&1 )<<2 ) ); }
				naive.index();
			}
			const int before = tree.initializer.next;
			Key< L , R > key;
			key.set( 6 );
			auto &w = key.template getNeighbors< true >( n , &tree.allocator , tree.initializer );
			tree.index();
			ASSERT_TRUE( ( SameAsNaive< L , R >( tree , w , n ) ) );
			constexpr int W = L+R+1;
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
			{
				int p[] = { o[0]+i-(int)L , o[1]+j-(int)L , o[2]+k-(int)L };
				// Depth 6 has 2^6 = 64 cells per axis. A creating lookup must fill every position
				// inside that range and leave the others null.
				bool inside = p[0]>=0 && p[1]>=0 && p[2]>=0 && p[0]<64 && p[1]<64 && p[2]<64;
				ASSERT_EQ( w( i , j , k )!=nullptr , inside );
			}
			std::set< std::uint64_t > cells;
			for( auto &c : tree.cells ) cells.insert( c.first );
			// Comparing whole cell sets also catches nodes created without need, which the window
			// itself would not show.
			EXPECT_EQ( cells , NaiveCreation( naive , 6 , o , L , R ) );
			EXPECT_EQ( (int)tree.nodes.size() , tree.initializer.next );   // one index per new node
			EXPECT_GT( tree.initializer.next , before );
			// A full cached window is returned as is; nothing more is created.
			const int after = tree.initializer.next;
			EXPECT_EQ( &key.template getNeighbors< true >( n , &tree.allocator , tree.initializer ) , &w );
			EXPECT_EQ( tree.initializer.next , after );
		}
	}
}

TEST( NeighborKey , LookupsAgainstNaiveMap )
{
	CheckLookups< 0 , 0 >( 1 );
	CheckLookups< 0 , 1 >( 2 );
	CheckLookups< 1 , 0 >( 3 );
	CheckLookups< 1 , 1 >( 4 );
	CheckLookups< 1 , 2 >( 5 );
	CheckLookups< 2 , 1 >( 6 );
	CheckLookups< 2 , 2 >( 7 );
}

TEST( NeighborKey , ChildWindowsAgainstNaiveMap )
{
	CheckChildWindows< 0 , 0 , 0 , 0 >( 11 );
	CheckChildWindows< 0 , 1 , 0 , 1 >( 12 );
	CheckChildWindows< 1 , 0 , 1 , 0 >( 13 );
	CheckChildWindows< 1 , 1 , 1 , 1 >( 14 );
	CheckChildWindows< 1 , 1 , 1 , 0 >( 15 );
	CheckChildWindows< 1 , 1 , 1 , 2 >( 16 );
	CheckChildWindows< 1 , 1 , 2 , 1 >( 17 );
	// A key of radius 1 is enough for child radius 2: from child bit b, two steps reach parent
	// offsets (b-2)>>1 = -1 and (b+2)>>1 = 1 for either b.
	CheckChildWindows< 1 , 1 , 2 , 2 >( 18 );
	CheckChildWindows< 1 , 2 , 1 , 2 >( 19 );
	CheckChildWindows< 2 , 2 , 2 , 2 >( 20 );
}

TEST( NeighborKey , CoveringNeighbours )
{
	CheckCovering< 1 , 1 >( 31 );
	CheckCovering< 1 , 0 >( 32 );
}

TEST( NeighborKey , CreatingLookups )
{
	CheckCreatingLookup< 1 , 1 >( 41 );
	CheckCreatingLookup< 2 , 2 >( 42 );
}

TEST( NeighborKey , CallerWindows )
{
	RandomTree tree;
	tree.build( 51 , 5 );
	Key< 1 , 1 > key;
	key.set( 5 );
	Window< 3 > w;
	Window< 5 > parentWindow , w5;
	for( Node *n : tree.nodes )
	{
		key.getNeighbors( n , w );
		ASSERT_TRUE( ( SameAsNaive< 1 , 1 >( tree , w , n ) ) );
		// Fills 5-wide windows for the parent's level and the node's own from a key of radius 1;
		// the root has no parent level to compare.
		key.getNeighbors( n , parentWindow , w5 );
		ASSERT_TRUE( ( SameAsNaive< 2 , 2 >( tree , w5 , n ) ) );
		if( n->parent ){ ASSERT_TRUE( ( SameAsNaive< 2 , 2 >( tree , parentWindow , n->parent ) ) ); }
	}
	// Plants a non-null entry first, so the null lookup has to clear the window rather than just
	// return.
	w[0] = &tree.root;
	key.getNeighbors( nullptr , w );
	for( std::size_t i=0 ; i<27 ; i++ ) EXPECT_EQ( w[i] , nullptr );

	// The root: itself at the centre, nothing else.
	key.getNeighbors( &tree.root , parentWindow , w5 );
	// The centre of a 5-wide window is 2*25+2*5+2 = 62, as 9+3+1 = 13 is for width 3.
	for( std::size_t i=0 ; i<125 ; i++ ) EXPECT_EQ( w5[i] , i==62 ? &tree.root : nullptr );
	auto &rw = key.getNeighbors( &tree.root );
	for( std::size_t i=0 ; i<27 ; i++ ) EXPECT_EQ( rw[i] , i==13 ? &tree.root : nullptr );
}

TEST( NeighborKey , WindowLayout )
{
	EXPECT_EQ( ( Key< 0 , 0 >::CenterIndex ) , 0u );
	EXPECT_EQ( ( Key< 0 , 1 >::CenterIndex ) , 0u );
	// The centre index is L*(W*W+W+1) with W=L+R+1: here 1*(4+2+1) = 7, and for radii 2 and 1 it
	// is 2*(16+4+1) = 42.
	EXPECT_EQ( ( Key< 1 , 0 >::CenterIndex ) , 7u );
	EXPECT_EQ( ( Key< 1 , 1 >::CenterIndex ) , 13u );
	EXPECT_EQ( ( Key< 1 , 2 >::CenterIndex ) , 21u );
	EXPECT_EQ( ( Key< 2 , 1 >::CenterIndex ) , 42u );
	EXPECT_EQ( ( Key< 2 , 2 >::CenterIndex ) , 62u );
	EXPECT_EQ( Window< 3 >::Index( 0 , 1 , 2 ) , 5u );
	EXPECT_EQ( Window< 3 >::Index( 2 , 1 , 0 ) , 21u );

	// Siblings 0 and 1 differ along axis 0 (slowest in the window), 0 and 4 along axis 2.
	RandomTree tree;
	tree.build( 1 , 1 );
	Key< 1 , 1 > key;
	key.set( 1 );
	auto &w = key.getNeighbors( tree.root.children+0 );
	// Entry 22 is (2,1,1), one step along axis 0, which is bit 0 of the child index; entry 14 is
	// (1,1,2), one step along axis 2, bit 2.
	EXPECT_EQ( w[22] , tree.root.children+1 );
	EXPECT_EQ( w[14] , tree.root.children+4 );
	int count = 0;
	for( std::size_t i=0 ; i<27 ; i++ ) count += w[i]!=nullptr;
	// Child 0 sits in a corner of the cube, so its window reaches all eight cells of depth 1 and
	// the other 19 entries fall outside.
	EXPECT_EQ( count , 8 );

	StaticWindow< double , UIntPack< 2 , 2 , 2 > > s;
	for( std::size_t i=0 ; i<8 ; i++ ) EXPECT_EQ( s[i] , 0.0 );
	DynamicWindow< double , UIntPack< 3 , 3 , 3 > > d;
	d( 2 , 1 , 0 ) = 4.0;
	EXPECT_EQ( d[21] , 4.0 );
	DynamicWindow< double , UIntPack< 3 , 3 , 3 > > e( d );
	EXPECT_EQ( e[21] , 4.0 );
	// The copy must have its own storage, or a write to one window would alter the other.
	EXPECT_NE( e.data , d.data );
}

// Cache behaviour: reuse, staleness below a rebuilt window, and the stricter reuse test.
TEST( NeighborKey , Caching )
{
	RandomTree tree;
	tree.build( 61 , 4 , 0.5 , 3 );
	Key< 1 , 1 > key;
	key.set( 4 );
	Node *a = tree.root.children[0].children[7].children+0;   // depth 3, interior of a complete region
	Node *deep = nullptr;
	// The chosen node's parent is a or one of its siblings, so the two lookups share their windows
	// down to depth 2.
	for( Node *n : tree.nodes ) if( n->depth==4 && n->parent->parent==a->parent ){ deep = n ; break; }
	ASSERT_NE( deep , nullptr );
	key.getNeighbors( deep );
	// A node outside the tree: no rebuild can produce its address, so an entry that still holds it
	// proves the window was reused.
	Node sentinel;
	auto &w = key.getNeighbors( a );
	w[0] = &sentinel;
	EXPECT_EQ( &key.getNeighbors( a ) , &w );
	EXPECT_EQ( w[0] , &sentinel );                       // untouched
	EXPECT_EQ( key.windows[4][13] , nullptr );           // the deeper window went stale
	w[0] = nullptr;

	// A sibling reuses the parent's window and rebuilds only its own level.
	auto &parentWindow = key.windows[2];
	parentWindow[0] = &sentinel;
	key.getNeighbors( a+1 );
	EXPECT_EQ( parentWindow[0] , &sentinel );
	// Puts the true neighbour back so that no later reuse meets the sentinel.
	parentWindow[0] = tree.at( 2 , a->parent->offset[0]-1 , a->parent->offset[1]-1 , a->parent->offset[2]-1 );

	// A window with a null entry: plain lookups reuse it, strict ones rebuild it.
	Node *edge = tree.root.children+0;
	auto &ew = key.getNeighbors( edge );
	ASSERT_EQ( ew[0] , nullptr );
	// Entry 1 is offset (-1,-1,0) from a corner cell, hence outside the cube, so its correct value
	// is null and only a rebuild restores that.
	ew[1] = &sentinel;
	key.getNeighbors( edge );
	EXPECT_EQ( ew[1] , &sentinel );
	key.getStrictNeighbors( edge );
	EXPECT_EQ( ew[1] , nullptr );
	EXPECT_EQ( ew[13] , edge );
}

// Creating child windows: every entry whose parent-level node exists is filled,
// creating children where needed; entries outside the root stay null.
TEST( NeighborKey , CreatingChildWindows )
{
	RandomTree tree;
	tree.build( 71 , 3 , 0.3 );
	Key< 1 , 1 > key3;
	Key< 2 , 2 > key5;
	key3.set( 3 ) , key5.set( 3 );
	std::mt19937 rng( 71 );
	for( int trial=0 ; trial<20 ; trial++ )
	{
		Node *n = tree.nodes[ rng()%tree.nodes.size() ];
		// The keys are set to depth 3, and the child windows lie one level below n.
		if( n->depth>=3 ) continue;
		int c = rng()%8;
		int centre[3] , res = 2<<n->depth;
		for( int d=0 ; d<3 ; d++ ) centre[d] = 2*n->offset[d] + ( ( c>>d ) & 1 );
		auto check = [&]( auto &w , int L , int W , int count )
		{
			// The lookup may have just created children, which the map does not know until it is
			// indexed again.
			tree.index();
			int nonNull = 0;
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
			{
				int p[] = { centre[0]+i-L , centre[1]+j-L , centre[2]+k-L };
				// The parent-level node exists wherever the parent window was full inside the root.
				bool inside = p[0]>=0 && p[1]>=0 && p[2]>=0 && p[0]<res && p[1]<res && p[2]<res;
				// Children are created only under nodes that exist at n->depth; unlike the
				// creating lookup above, missing parents are not added. At depth 2, res is 8 and
				// position 5 has its parent at 2.
				bool parentExists = inside && tree.at( n->depth , p[0]>>1 , p[1]>>1 , p[2]>>1 );
				EXPECT_EQ( w( i , j , k )!=nullptr , parentExists );
				EXPECT_EQ( w( i , j , k ) , tree.at( n->depth+1 , p[0] , p[1] , p[2] ) );
				nonNull += parentExists;
			}
			EXPECT_EQ( count , nonNull );
		};
		key3.getNeighbors( n );
		Window< 3 > w3;
		int count3 = key3.getChildNeighbors< 1 , 1 >( c , n->depth , w3 , &tree.allocator , tree.initializer );
		check( w3 , 1 , 3 , count3 );
		// Runs after the first key has grown the tree, so existing children must be found and only
		// the missing ones added.
		key5.getNeighbors( n );
		Window< 5 > w5;
		int count5 = key5.getChildNeighbors< 2 , 2 >( c , n->depth , w5 , &tree.allocator , tree.initializer );
		check( w5 , 2 , 5 , count5 );
	}
}
