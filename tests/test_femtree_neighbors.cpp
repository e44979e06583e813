// Neighbouring-leaf processing against a naive (depth, offset) descent from
// the root for each of the 27 directions of every given node.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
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

	// The node of the given depth at offsets t, else the deepest existing node
	// covering that cell; null outside the root's cube.
	Node *NaiveCovering( Node &root , int depth , const int t[3] )
	{
		for( int k=0 ; k<3 ; k++ ) if( t[k]<0 || t[k]>=(1<<depth) ) return nullptr;
		Node *n = &root;
		for( int e=1 ; e<=depth ; e++ )
		{
			Node *c = n->children.load();
			if( !c ) break;
			int ci = 0;
			for( int k=0 ; k<3 ; k++ ) ci |= ( ( t[k]>>( depth-e ) ) & 1 )<<k;
			n = c + ci;
		}
		return n;
	}

	// The entries in window order, (dx+1)*9 + (dy+1)*3 + (dz+1).
	std::vector< Node * > NaiveNeighborhood( Node &root , const Node *node )
	{
		std::vector< Node * > entries;
		for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
		{
			const int t[] = { node->offset[0]+dx , node->offset[1]+dy , node->offset[2]+dz };
			if( Node *n = NaiveCovering( root , node->depth , t ) ) entries.push_back( n );
		}
		return entries;
	}

	struct Recorder
	{
		std::mutex mutex;
		std::vector< Node * > calls;
		void operator()( Node *node ){ std::lock_guard< std::mutex > lock( mutex ) ; calls.push_back( node ); }
	};
}

TEST( NeighboringLeaves , MatchesNaiveCoveringOnRandomTrees )
{
	for( unsigned int seed=1 ; seed<=4 ; seed++ )
	{
		std::mt19937 rng( seed );
		Tree tree( 1 );
		RandomRefine( tree , tree._root , 6 , 0.5 , rng );
		std::vector< Node * > all , nodes;
		tree._root.processNodes( [&]( Node *n ){ all.push_back( n ); } );
		std::uniform_real_distribution< double > u( 0 , 1 );
		for( Node *n : all ) if( u( rng )<0.3 ) nodes.push_back( n );
		nodes.push_back( &tree._root );

		std::vector< Node * > expected;
		for( const Node *n : nodes ){ std::vector< Node * > e = NaiveNeighborhood( tree._root , n ) ; expected.insert( expected.end() , e.begin() , e.end() ); }

		Recorder recorder;
		tree.processNeighboringLeaves< 1 , 1 >( nodes.data() , nodes.size() , recorder , false );
		std::sort( expected.begin() , expected.end() );
		std::sort( recorder.calls.begin() , recorder.calls.end() );
		ASSERT_EQ( recorder.calls , expected ) << "seed " << seed;
	}
}

TEST( NeighboringLeaves , SingleNodeCases )
{
	Tree tree( 1 );
	// Refine the space root to depth 2 except child 0 of the space root.
	tree._spaceRoot->_initChildren( tree._firstAllocator() , tree._nodeInitializer );
	Node *s = tree._spaceRoot->children.load();
	for( int i=1 ; i<8 ; i++ ) s[i]._initChildren( tree._firstAllocator() , tree._nodeInitializer );

	auto run = [&]( Node *node , bool subtrees )
	{
		Recorder recorder;
		tree.processNeighboringLeaves< 1 , 1 >( &node , 1 , recorder , subtrees );
		return recorder.calls;
	};

	// A node next to the unrefined child 0: its neighbours there resolve to that
	// coarser leaf, once per direction that lands in it; the node itself is included.
	Node *node = s[1].children.load();   // offsets (4,2,2) at depth 3: low corner of s[1]
	std::vector< Node * > calls = run( node , false );
	EXPECT_EQ( calls , NaiveNeighborhood( tree._root , node ) );
	EXPECT_EQ( std::count( calls.begin() , calls.end() , node ) , 1 );
	EXPECT_EQ( std::count( calls.begin() , calls.end() , s+0 ) , 4 );

	// The root alone: every direction but its own leaves the root's cube.
	EXPECT_EQ( run( &tree._root , false ) , std::vector< Node * >( 1 , &tree._root ) );
	// A corner node of the root's cube: 8 of 27 directions stay inside.
	Node *corner = tree._root.children.load();
	EXPECT_EQ( run( corner , false ).size() , 8u );

	// With subtrees, each entry's subtree comes children first (post-order).
	std::vector< Node * > post;
	for( Node *e : NaiveNeighborhood( tree._root , tree._spaceRoot ) ) e->processNodesPostOrder( [&]( Node *n ){ post.push_back( n ); } );
	EXPECT_EQ( run( tree._spaceRoot , true ) , post );
}

TEST( NeighboringLeaves , EmptyListCallsNothing )
{
	Tree tree( 1 );
	Recorder recorder;
	tree.processNeighboringLeaves< 1 , 1 >( nullptr , 0 , recorder , false );
	tree.processNeighboringLeaves< 1 , 1 >( nullptr , 0 , recorder , true );
	EXPECT_TRUE( recorder.calls.empty() );
}
