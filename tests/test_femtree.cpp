// Tree core: construction, local frame, point location, the sorted node
// table, renumbering, statistics, full depth, refinement passes and the
// subtree-root guard, checked against brute-force scans of small trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "FEMTree.h"
#include "test_femtree_util.h"

using namespace Sorvane;
using SorvaneTest::RandomRefine;
using SorvaneTest::PreOrder;
using SorvaneTest::ExpectConsistent;

namespace
{
	using Tree = FEMTree< 3 , float >;
	using Node = Tree::FEMTreeNode;

	// Local depth and offsets from the cell a node covers in the root's frame,
	// independently of the tree's formula: with depth offset k the root spans
	// [-2^(k-1),2^(k-1)] (or [0,1] when k is 0).
	std::tuple< int , int , int , int > OracleLocal( const Node *n , int depthOffset )
	{
		const int d = n->depth - depthOffset;
		if( d<0 ) return { d , -1 , -1 , -1 };
		// Cell low corner in unit-cube coordinates times 2^d.
		double lo[3];
		const double rootLow = depthOffset ? -std::ldexp( 1.0 , depthOffset-1 ) : 0.0;
		const double rootWidth = depthOffset ? std::ldexp( 1.0 , depthOffset ) : 1.0;
		for( int k=0 ; k<3 ; k++ ) lo[k] = ( rootLow + rootWidth * n->offset[k] / std::ldexp( 1.0 , n->depth ) ) * std::ldexp( 1.0 , d );
		return { d , (int)lo[0] , (int)lo[1] , (int)lo[2] };
	}
}

TEST( FEMTreeCore , NewTreeLayout )
{
	for( std::size_t allocators : { std::size_t(0) , std::size_t(1) , std::size_t(4) } )
	{
		Tree tree( allocators );
		EXPECT_EQ( tree.countAllNodes() , 9u );
		EXPECT_EQ( tree._nodeCount.load() , 9 );
		EXPECT_EQ( tree._root.nodeData.nodeIndex , 0 );
		Node *c = tree._root.children.load();
		ASSERT_NE( c , nullptr );
		for( int i=0 ; i<8 ; i++ ) EXPECT_EQ( c[i].nodeData.nodeIndex , i+1 );
		EXPECT_EQ( tree._spaceRoot , c+7 );
		EXPECT_EQ( tree._spaceRoot->depth , 1 );
		for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( tree._spaceRoot->offset[d] , 1 );
		EXPECT_EQ( tree._depthOffset , 1 );
		for( int d=0 ; d<3 ; d++ ) { EXPECT_EQ( tree._femValiditySignature[d] , -1 ) ; EXPECT_EQ( tree._coefficientValiditySignature[d] , -1 ); }

		int depth , off[3];
		tree.depthAndOffset( tree._spaceRoot , depth , off );
		EXPECT_EQ( depth , 0 );
		EXPECT_EQ( off[0] , 0 ) ; EXPECT_EQ( off[1] , 0 ) ; EXPECT_EQ( off[2] , 0 );
		tree.depthAndOffset( &tree._root , depth , off );
		EXPECT_EQ( depth , -1 );
		EXPECT_EQ( off[0] , -1 ) ; EXPECT_EQ( off[1] , -1 ) ; EXPECT_EQ( off[2] , -1 );
		tree.depthAndOffset( c , depth , off );
		EXPECT_EQ( depth , 0 );
		EXPECT_EQ( off[0] , -1 ) ; EXPECT_EQ( off[1] , -1 ) ; EXPECT_EQ( off[2] , -1 );
	}
}

// Local depths and offsets against the cells the nodes cover, for depth
// offsets 1, 2 (found again by _init along child 7 then child 0) and 0 (the
// space-root guard).
TEST( FEMTreeCore , LocalFrameMatchesCells )
{
	std::mt19937 rng( 7 );
	Tree tree( 1 );
	Node *c = tree._root.children.load();
	c[7]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
	RandomRefine( tree , tree._root , 6 , 0.5 , rng );

	auto check = [&]( int depthOffset )
	{
		tree._root.processNodes( [&]( const Node *n )
		{
			int depth , off[3];
			tree.depthAndOffset( n , depth , off );
			auto [ d , o0 , o1 , o2 ] = OracleLocal( n , depthOffset );
			ASSERT_EQ( depth , d );
			ASSERT_EQ( off[0] , o0 ) ; ASSERT_EQ( off[1] , o1 ) ; ASSERT_EQ( off[2] , o2 );
		} );
	};
	check( 1 );

	tree._depthOffset = 2;
	tree._init();
	EXPECT_EQ( tree._spaceRoot , c[7].children.load() );
	EXPECT_EQ( tree._spaceRoot->depth , 2 );
	for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( tree._spaceRoot->offset[d] , 2 );
	check( 2 );

	{
		Tree::_SubtreeRootGuard guard( tree );
		EXPECT_EQ( tree._depthOffset , 0 );
		tree._spaceRoot->processNodes( [&]( const Node *n )
		{
			int depth , off[3];
			tree.depthAndOffset( n , depth , off );
			ASSERT_EQ( depth , n->depth );
			for( int d=0 ; d<3 ; d++ ) ASSERT_EQ( off[d] , n->offset[d] );
		} );
	}
	EXPECT_EQ( tree._depthOffset , 2 );
	check( 2 );
}

TEST( FEMTreeCoreDeathTest , InitNeedsTheSpaceRootPath )
{
	EXPECT_EXIT(
	{
		Tree tree( 1 );
		tree._depthOffset = 2;
		tree._init();
	} , ::testing::ExitedWithCode( 1 ) , "Expected child node: 1 / 2" );
}

TEST( FEMTreeCore , LocateLeaf )
{
	Tree tree( 1 );
	tree._spaceRoot->_initChildren( tree._firstAllocator() , tree._nodeInitializer );
	Node *c = tree._spaceRoot->children.load();
	EXPECT_EQ( tree.locateLeaf( Point< float , 3 >( 0.5f , 0.5f , 0.5f ) ) , c+0 );
	EXPECT_EQ( tree.locateLeaf( Point< float , 3 >( 1.f , 1.f , 1.f ) ) , c+7 );
	EXPECT_EQ( tree.locateLeaf( Point< float , 3 >( 0.f , 0.f , 0.f ) ) , c+0 );
	EXPECT_EQ( tree.locateLeaf( Point< float , 3 >( 0.75f , 0.25f , 0.75f ) ) , c+5 );
	const float nan = std::numeric_limits< float >::quiet_NaN() , inf = std::numeric_limits< float >::infinity();
	for( Point< float , 3 > p : { Point< float , 3 >( 1.0000001f , 0.f , 0.f ) , Point< float , 3 >( 0.f , -1e-7f , 0.f ) , Point< float , 3 >( 0.f , 0.f , nan ) , Point< float , 3 >( inf , 0.5f , 0.5f ) } )
		EXPECT_EQ( tree.locateLeaf( p ) , nullptr );

	// Random points against a scan of all leaves below the space root: the leaf
	// of local depth d and offset o holds p when o = ceil(p*2^d)-1 (0 at p = 0)
	// on every axis, centre ties going to the lower cell.
	std::mt19937 rng( 11 );
	RandomRefine( tree , *tree._spaceRoot , 6 , 0.6 , rng );
	std::vector< const Node * > leaves;
	tree._spaceRoot->processLeaves( [&]( const Node *n ){ leaves.push_back( n ); } );
	std::uniform_real_distribution< float > u( 0 , 1 );
	std::uniform_int_distribution< int > grid( 0 , 128 );
	for( int s=0 ; s<1000 ; s++ )
	{
		Point< float , 3 > p;
		for( int d=0 ; d<3 ; d++ ) p[d] = s%2 ? u( rng ) : grid( rng ) / 128.f;
		const Node *expected = nullptr;
		for( const Node *leaf : leaves )
		{
			int depth , off[3];
			tree.depthAndOffset( leaf , depth , off );
			bool inside = true;
			for( int d=0 ; d<3 ; d++ ) inside &= std::max( 0 , (int)std::ceil( (double)p[d] * std::ldexp( 1.0 , depth ) ) - 1 )==off[d];
			if( inside ){ ASSERT_EQ( expected , nullptr ) ; expected = leaf; }
		}
		ASSERT_EQ( tree.locateLeaf( p ) , expected );
	}
}

TEST( FEMTreeCore , SortedTreeNodesOfNewTree )
{
	Tree tree( 1 );
	std::vector< int > map;
	tree._sortedNodes.set( tree._root , map );
	const SortedTreeNodes< 3 > &sorted = tree._sortedNodes;
	ASSERT_EQ( sorted.levels , 2 );
	EXPECT_EQ( sorted.sliceStart[0][0] , 0 );
	EXPECT_EQ( sorted.sliceStart[0][1] , 0 );
	EXPECT_EQ( sorted.sliceStart[1][0] , 0 );
	EXPECT_EQ( sorted.sliceStart[1][1] , 4 );
	EXPECT_EQ( sorted.sliceStart[1][2] , 8 );
	EXPECT_EQ( sorted.size() , 8u );
	Node *c = tree._root.children.load();
	for( int i=0 ; i<8 ; i++ )
	{
		EXPECT_EQ( sorted[i] , c+i );
		EXPECT_EQ( c[i].nodeData.nodeIndex , i );
		EXPECT_EQ( map[i] , i+1 );
	}
	EXPECT_EQ( tree.nodesBegin( 0 ) , 0 );
	EXPECT_EQ( tree.nodesEnd( 0 ) , 8 );
	EXPECT_EQ( tree.nodesBegin( -1 ) , 0 );
	EXPECT_EQ( tree.nodesEnd( -1 ) , 0 );
	EXPECT_EQ( sorted.size( 1 ) , 8 );
	EXPECT_EQ( sorted.size( 0 ) , 0 );
	EXPECT_EQ( sorted.size( 1 , 1 ) , 4 );
}

TEST( FEMTreeCoreDeathTest , SortedTreeNodesBadDepth )
{
	Tree tree( 1 );
	std::vector< int > map;
	tree._sortedNodes.set( tree._root , map );
	EXPECT_EXIT( tree._sortedNodes.size( 2 ) , ::testing::ExitedWithCode( 1 ) , "bad depth: 0 <= 2 < 2" );
	EXPECT_EXIT( tree._sortedNodes.size( -1 ) , ::testing::ExitedWithCode( 1 ) , "bad depth: 0 <= -1 < 2" );
}

// The table against a stable sort of the active nodes by (depth, z) in pre-order,
// on random trees with ghost groups and some nodes without index.
TEST( FEMTreeCore , SortedTreeNodesMatchBruteForce )
{
	for( unsigned int seed=1 ; seed<=5 ; seed++ )
	{
		std::mt19937 rng( seed );
		Tree tree( 1 );
		RandomRefine( tree , tree._root , 7 , 0.55 , rng );
		std::vector< Node * > nodes = PreOrder( tree._root );
		std::uniform_real_distribution< double > u( 0 , 1 );
		for( Node *n : nodes )
		{
			if( n->hasChildren() && u( rng )<0.15 ) n->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
			if( u( rng )<0.1 ) n->nodeData.nodeIndex = -1;
		}
		std::map< const Node * , int > oldIndex;
		for( Node *n : nodes ) oldIndex[n] = n->nodeData.nodeIndex;

		std::vector< Node * > expected;
		for( Node *n : nodes ) if( n->parent && !( n->parent->nodeData.flags & FEMTreeNodeData::GhostChildren ) ) expected.push_back( n );
		std::stable_sort( expected.begin() , expected.end() , []( const Node *a , const Node *b ){ return std::make_pair( a->depth , a->offset[2] ) < std::make_pair( b->depth , b->offset[2] ); } );

		std::vector< int > map;
		tree._sortedNodes.set( tree._root , map );
		const SortedTreeNodes< 3 > &sorted = tree._sortedNodes;
		ASSERT_EQ( sorted.size() , expected.size() );
		ASSERT_EQ( map.size() , expected.size() );
		ASSERT_EQ( sorted.levels , tree._root.maxDepth()+1 );
		for( std::size_t i=0 ; i<expected.size() ; i++ )
		{
			ASSERT_EQ( sorted[i] , expected[i] );
			ASSERT_EQ( expected[i]->nodeData.nodeIndex , (int)i );
			ASSERT_EQ( map[i] , std::max( -1 , oldIndex[ expected[i] ] ) );
		}
		// Inactive nodes keep their index.
		for( Node *n : nodes ) if( !( n->parent && !( n->parent->nodeData.flags & FEMTreeNodeData::GhostChildren ) ) ){ ASSERT_EQ( n->nodeData.nodeIndex , oldIndex[n] ); }
		// Slice starts: first position of each (depth, z), contiguous across depths.
		for( int d=0 ; d<sorted.levels ; d++ ) for( int s=0 ; s<=(1<<d) ; s++ )
		{
			int first = 0;
			while( first<(int)expected.size() && std::make_pair( (int)expected[first]->depth , (int)expected[first]->offset[2] ) < std::make_pair( d , s ) ) first++;
			ASSERT_EQ( sorted.sliceStart[d][s] , first ) << "depth " << d << " slice " << s;
		}
		EXPECT_EQ( sorted.size() , tree.countActiveNodes() );
	}
}

TEST( FEMTreeCore , ResetNodeIndicesRenumbersInPreOrder )
{
	std::mt19937 rng( 3 );
	Tree tree( 1 );
	RandomRefine( tree , tree._root , 5 , 0.5 , rng );
	std::vector< Node * > nodes = PreOrder( tree._root );
	for( Node *n : nodes ) n->nodeData.flags = 0xFF;

	tree._nodeCount = 0;
	tree._resetNodeIndices( 0xFF );
	for( std::size_t i=0 ; i<nodes.size() ; i++ ){ ASSERT_EQ( nodes[i]->nodeData.nodeIndex , (int)i ) ; ASSERT_EQ( nodes[i]->nodeData.flags , 0xFF ); }
	EXPECT_EQ( tree._nodeCount.load() , (int)nodes.size() );

	// Numbering continues from the counter; the mask clears bits.
	Node &sub = tree._root.children.load()[7];
	std::vector< Node * > subNodes = PreOrder( sub );
	tree._resetNodeIndices( sub , FEMTreeNodeData::Scratch );
	for( std::size_t i=0 ; i<subNodes.size() ; i++ ){ ASSERT_EQ( subNodes[i]->nodeData.nodeIndex , (int)( nodes.size()+i ) ) ; ASSERT_EQ( subNodes[i]->nodeData.flags , FEMTreeNodeData::Scratch ); }
	EXPECT_EQ( tree._root.nodeData.flags , 0xFF );
}

TEST( FEMTreeCore , NodeStatistics )
{
	Tree tree( 1 );
	Node *c = tree._root.children.load();
	// New tree: the root is a ghost, its eight children are active.
	EXPECT_EQ( tree.countAllNodes() , 9u );
	EXPECT_EQ( tree.countActiveNodes() , 8u );
	EXPECT_EQ( tree.countGhostNodes() , 1u );
	EXPECT_EQ( tree.countDirichletSupportedNodes() , 0u );

	// Two levels below the space root; the grandchildren under child 3 are ghosts.
	tree._spaceRoot->_initChildren( tree._firstAllocator() , tree._nodeInitializer );
	Node *s = tree._spaceRoot->children.load();
	s[3]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
	s[5]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
	s[3].nodeData.setFlag( FEMTreeNodeData::GhostChildren );
	s[3].children.load()[2].nodeData.setFlag( FEMTreeNodeData::DirichletSupported );
	s[5].nodeData.setFlag( FEMTreeNodeData::DirichletSupported );
	c[0].nodeData.setFlag( FEMTreeNodeData::DirichletSupported );
	EXPECT_EQ( tree.countAllNodes() , 33u );
	EXPECT_EQ( tree.countActiveNodes() , 24u );
	EXPECT_EQ( tree.countGhostNodes() , 9u );
	EXPECT_EQ( tree.countDirichletSupportedNodes() , 3u );
	// Over a subtree: the subtree's top has a parent and counts as active.
	EXPECT_EQ( tree.countAllNodes( s[3] ) , 9u );
	EXPECT_EQ( tree.countActiveNodes( s[3] ) , 1u );
	EXPECT_EQ( tree.countGhostNodes( s[3] ) , 8u );
	EXPECT_EQ( tree.countDirichletSupportedNodes( *tree._spaceRoot ) , 2u );
}

namespace
{
	// Full depth by a flat scan of the leaves: a leaf of local depth d counts when
	// d+1 <= D and, on every axis, the union of its children's corner supports,
	// [(2o-1), (2o+2)) cells of depth d+1, overlaps the box; leaves above the
	// unit cube's depth always count.
	int ScanFullDepth( const Tree &tree , int depth , const int begin[3] , const int end[3] )
	{
		const int D = std::max( depth , tree._maxDepth+1 );
		int best = INT_MAX;
		for( const Node *leaf = tree._root.nextLeaf() ; leaf ; leaf = tree._root.nextLeaf( leaf ) )
		{
			if( leaf==&tree._root ) return -1;
			int d , off[3];
			tree.depthAndOffset( leaf , d , off );
			bool counts;
			if( d+1>D ) counts = false;
			else if( d+1<0 ) counts = true;
			else
			{
				counts = true;
				const double w = std::ldexp( 1.0 , D-d-1 );
				for( int k=0 ; k<3 ; k++ )
				{
					const double lo = ( 2.0*off[k]-1 )*w , hi = ( 2.0*off[k]+2 )*w;
					const double b = std::ldexp( (double)begin[k] , D-depth ) , e = std::ldexp( (double)end[k] , D-depth );
					counts &= lo<e && hi>b;
				}
			}
			if( counts ) best = std::min( best , d );
		}
		return best;
	}
}

TEST( FEMTreeCore , FullDepthMatchesScan )
{
	{
		// A uniform tree down to local depth 3 is complete to 3 over any box.
		Tree tree( 1 );
		tree._refineToDepth( tree._firstAllocator() , 3 );
		tree._maxDepth = 3;
		int b[] = { 0 , 0 , 0 } , e[] = { 8 , 8 , 8 };
		EXPECT_EQ( tree.getFullDepth( 3 , b , e ) , 3 );
		// A box deeper than the tree still sees the finest leaves.
		int b2[] = { 5 , 5 , 5 } , e2[] = { 6 , 6 , 6 };
		EXPECT_EQ( tree.getFullDepth( 5 , b2 , e2 ) , 3 );
	}
	for( unsigned int seed=1 ; seed<=6 ; seed++ )
	{
		std::mt19937 rng( seed );
		Tree tree( 1 );
		RandomRefine( tree , tree._root , 6 , 0.6 , rng );
		tree._maxDepth = tree._spaceRoot->maxDepth();
		for( int q=0 ; q<60 ; q++ )
		{
			const int depth = std::uniform_int_distribution< int >( 0 , 7 )( rng );
			int b[3] , e[3];
			for( int k=0 ; k<3 ; k++ )
			{
				std::uniform_int_distribution< int > r( 0 , 1<<depth );
				b[k] = r( rng ) , e[k] = r( rng );
				if( b[k]>e[k] ) std::swap( b[k] , e[k] );
			}
			ASSERT_EQ( tree.getFullDepth( depth , b , e ) , ScanFullDepth( tree , depth , b , e ) ) << "seed " << seed << " query " << q;
		}
	}
}

TEST( FEMTreeCore , FullDepthOfRootWithoutChildren )
{
	Tree tree( 1 );
	Node *c = tree._root.children.load();
	tree._root.children.store( nullptr );
	int b[] = { 0 , 0 , 0 } , e[] = { 1 , 1 , 1 };
	EXPECT_EQ( tree.getFullDepth( 0 , b , e ) , -1 );
	tree._root.children.store( c );
}

TEST( FEMTreeCoreDeathTest , FullDepthBounds )
{
	Tree tree( 1 );
	struct Case { int b[3] , e[3]; const char *message; };
	const Case cases[] =
	{
		{ { 0 , 3 , 0 } , { 4 , 2 , 4 } , "Bad bounds \\[1\\]: 3 <= 2" },
		{ { 0 , 0 , -1 } , { 4 , 4 , 4 } , "Start bound cannot be negative \\[2\\]: 0 <= -1" },
		{ { 0 , 0 , 0 } , { 5 , 4 , 4 } , "End bound cannot exceed resolution \\[0\\]: 5 <=4" },
	};
	for( const Case &c : cases ) EXPECT_EXIT( tree.getFullDepth( 2 , c.b , c.e ) , ::testing::ExitedWithCode( 1 ) , c.message );
}

namespace
{
	// Cells per axis that exist at local depth d of a tree with depth offset 1
	// and lie within one cell of the unit cube: offsets -1 .. 2^d-1.
	std::size_t ExpectedRefinedCount( int depth )
	{
		std::size_t count = 0;
		for( int d=0 ; d<depth ; d++ ){ std::size_t n = ( 1u<<d ) + 1 ; count += 8*n*n*n; }
		return count;
	}
}

TEST( FEMTreeCore , RefineToDepth )
{
	for( int t : { 0 , 1 , 2 , 3 } )
	{
		Tree tree( 1 );
		const std::size_t before = tree.countAllNodes();
		EXPECT_EQ( tree._refineToDepth( tree._firstAllocator() , t ) , ExpectedRefinedCount( t ) ) << t;
		EXPECT_EQ( tree.countAllNodes() , before + ExpectedRefinedCount( t ) );
		ExpectConsistent( tree._root );
		// Exactly the nodes above depth t within one cell of the cube have children.
		tree._root.processChildNodes( [&]( const Node *n )
		{
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			bool inRange = d<t;
			for( int k=0 ; k<3 ; k++ ) inRange &= off[k]>=-1 && off[k]<=(1<<d);
			ASSERT_EQ( n->hasChildren() , inRange );
		} );
		// A second pass creates nothing.
		EXPECT_EQ( tree._refineToDepth( tree._firstAllocator() , t ) , 0u );
	}
}

TEST( FEMTreeCore , RefineBySupport )
{
	for( int t : { 0 , 1 , 3 } )
	{
		Tree tree( 1 );
		EXPECT_EQ( tree._refineBySupport( tree._firstAllocator() , t ) , ExpectedRefinedCount( t ) ) << t;
		ExpectConsistent( tree._root );
	}
	// Offsets -1 and 2^d pass (their children reach into the margin), -2 does not.
	{
		Tree tree( 1 );
		tree._refineToDepth( tree._firstAllocator() , 1 );
		tree._refineBySupport( tree._firstAllocator() , []( int d ){ return d<=2; } );
		tree._root.processChildNodes( [&]( const Node *n )
		{
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			if( d!=1 ) return;
			bool passes = true;
			for( int k=0 ; k<3 ; k++ ) passes &= off[k]>=-1 && off[k]<=2;
			ASSERT_EQ( n->hasChildren() , passes ) << off[0] << " " << off[1] << " " << off[2];
		} );
	}
	// The predicate sees the would-be children's local depth only.
	{
		Tree tree( 1 );
		std::vector< int > asked;
		tree._refineBySupport( tree._firstAllocator() , [&]( int d ){ asked.push_back( d ) ; return false; } );
		EXPECT_EQ( asked , std::vector< int >( 8 , 1 ) );
		EXPECT_EQ( tree.countAllNodes() , 9u );
	}
}

TEST( FEMTreeCore , SubtreeRootGuardRestoresNewNodesToo )
{
	Tree tree( 1 );
	tree._refineToDepth( tree._firstAllocator() , 2 );
	Node &node = tree._spaceRoot->children.load()[6];
	Node *parent = node.parent;
	const int depth = node.depth , off[] = { node.offset[0] , node.offset[1] , node.offset[2] };
	{
		Tree::_SubtreeRootGuard guard( node );
		EXPECT_EQ( node.parent , nullptr );
		EXPECT_EQ( node.depth , 0 );
		for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( node.offset[d] , 0 );
		EXPECT_EQ( node.children.load()[5].depth , 1 );
		// Nodes made inside the guard carry the temporary frame.
		node.children.load()[5]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
		EXPECT_EQ( node.children.load()[5].children.load()[0].depth , 2 );
	}
	EXPECT_EQ( node.parent , parent );
	EXPECT_EQ( node.depth , depth );
	for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( node.offset[d] , off[d] );
	ExpectConsistent( tree._root );

	// Restored also when an exception leaves the scope; the tree form restores
	// the depth offset.
	try
	{
		Tree::_SubtreeRootGuard guard( tree );
		EXPECT_EQ( tree._depthOffset , 0 );
		EXPECT_EQ( tree._spaceRoot->depth , 0 );
		tree._spaceRoot->children.load()[1].children.load()[1]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
		throw std::runtime_error( "leave" );
	}
	catch( const std::runtime_error & ){}
	EXPECT_EQ( tree._depthOffset , 1 );
	EXPECT_EQ( tree._spaceRoot->parent , &tree._root );
	EXPECT_EQ( tree._spaceRoot->depth , 1 );
	ExpectConsistent( tree._root );
}

// Guards nest: inside a guard over the tree, another over the tree or over its
// space root finds the frame set already, and nodes made inside either are
// placed right when the outer guard restores the real frame.
TEST( FEMTreeCore , SubtreeRootGuardsNest )
{
	Tree tree( 1 );
	tree._refineToDepth( tree._firstAllocator() , 2 );
	{
		Tree::_SubtreeRootGuard outer( tree );
		{
			Tree::_SubtreeRootGuard inner( *tree._spaceRoot );
			EXPECT_EQ( tree._spaceRoot->parent , nullptr );
			EXPECT_EQ( tree._spaceRoot->depth , 0 );
			tree._spaceRoot->children.load()[3].children.load()[6]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
		}
		EXPECT_EQ( tree._spaceRoot->parent , nullptr );
		EXPECT_EQ( tree._spaceRoot->children.load()[3].children.load()[6].children.load()[7].depth , 3 );
		{
			Tree::_SubtreeRootGuard inner( tree );
			EXPECT_EQ( tree._depthOffset , 0 );
			tree._spaceRoot->children.load()[5].children.load()[1]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
		}
		EXPECT_EQ( tree._depthOffset , 0 );
		EXPECT_EQ( tree._spaceRoot->depth , 0 );
	}
	EXPECT_EQ( tree._depthOffset , 1 );
	EXPECT_EQ( tree._spaceRoot->parent , &tree._root );
	EXPECT_EQ( tree._spaceRoot->depth , 1 );
	ExpectConsistent( tree._root );
}

// A subtree grown inside the guard beyond what 16-bit offsets hold is refused
// when its real depths are restored, instead of wrapping.
TEST( FEMTreeCoreDeathTest , SubtreeRootGuardRefusesUnrepresentableDepth )
{
	EXPECT_EXIT(
	{
		Tree tree( 1 );
		Node *n = tree._spaceRoot;
		for( int d=0 ; d<10 ; d++ ){ n->_initChildren( tree._firstAllocator() , tree._nodeInitializer ) ; n = n->children.load(); }
		{
			Tree::_SubtreeRootGuard guard( *n );
			Node *m = n;
			for( int d=0 ; d<7 ; d++ ){ m->_initChildren( tree._firstAllocator() , tree._nodeInitializer ) ; m = m->children.load(); }
		}
	} , ::testing::ExitedWithCode( 1 ) , "Node depth exceeds the range of the node offsets: 17 > 16" );
}

TEST( FEMTreeCore , MakeDenseNodeData )
{
	Tree tree( 1 );
	std::vector< int > map;
	tree._sortedNodes.set( tree._root , map );
	DenseNodeData< float , UIntPack< 5 , 5 , 5 > > data = tree.makeDenseNodeData( UIntPack< 5 , 5 , 5 >() );
	ASSERT_EQ( data.size() , 8u );
	for( std::size_t i=0 ; i<8 ; i++ ) EXPECT_EQ( data[i] , 0.f );
}
