// Concurrent use of the tree core: threads refining shared nodes through their
// own allocators and the tree's node counter, and neighbouring-leaf processing
// with a flag-setting processor, compared with serial runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "FEMTree.h"
#include "test_thread_util.h"

using namespace Sorvane;

namespace
{
	using Tree = FEMTree< 3 , float >;
	using Node = Tree::FEMTreeNode;
}

// Every thread tries to refine every leaf of a shared level in its own order:
// each leaf ends with one set of children, and all installed nodes carry
// distinct indices drawn from the tree's counter.
TEST( FEMTreeConcurrency , RacingChildCreationThroughPerThreadAllocators )
{
	const unsigned int threads = 6;
	Tree tree( threads );
	tree._refineToDepth( tree._firstAllocator() , 3 );
	std::vector< Node * > leaves;
	tree._spaceRoot->processLeaves( [&]( Node *n ){ leaves.push_back( n ); } );
	ASSERT_EQ( leaves.size() , 512u );

	std::atomic< std::size_t > wins = 0;
	std::vector< std::thread > workers;
	for( unsigned int t=0 ; t<threads ; t++ ) workers.emplace_back( [&,t]( void )
	{
		std::vector< Node * > order = leaves;
		std::shuffle( order.begin() , order.end() , std::mt19937( t ) );
		for( Node *n : order ) if( n->isLeaf() && n->_initChildren_s( tree.nodeAllocators[t] , tree._nodeInitializer ) ) wins++;
	} );
	for( std::thread &w : workers ) w.join();

	EXPECT_EQ( wins.load() , leaves.size() );
	std::set< int > indices;
	tree._root.processNodes( [&]( const Node *n )
	{
		EXPECT_TRUE( indices.insert( n->nodeData.nodeIndex ).second );
		EXPECT_LT( n->nodeData.nodeIndex , tree._nodeCount.load() );
	} );
	for( Node *n : leaves ) for( int i=0 ; i<8 ; i++ )
	{
		Node &c = n->children.load()[i];
		EXPECT_EQ( c.parent , n );
		EXPECT_EQ( c.depth , n->depth+1 );
		EXPECT_TRUE( c.isLeaf() );
	}
	// The levels refined to depth 3 (within one cell of the cube) plus one set per leaf.
	EXPECT_EQ( tree.countAllNodes() , 9u + 8*( 8+27+125 ) + 512*8 );
}

// The driver's use: mark, with an atomic OR, the ancestor at the base depth of
// every node around a list of nodes. Parallel and serial runs agree.
TEST( FEMTreeConcurrency , NeighboringLeavesMarkingAgreesWithSerialRun )
{
	SorvaneTest::ThreadPoolSettings restore;
	std::mt19937 rng( 17 );
	Tree tree( 4 );
	tree._refineToDepth( tree._firstAllocator() , 2 );
	std::uniform_real_distribution< double > u( 0 , 1 );
	std::vector< Node * > leaves;
	tree._spaceRoot->processLeaves( [&]( Node *n ){ leaves.push_back( n ); } );
	for( Node *n : leaves ) if( u( rng )<0.5 )
	{
		n->_initChildren( tree._firstAllocator() , tree._nodeInitializer );
		for( int i=0 ; i<8 ; i++ ) if( u( rng )<0.4 ) n->children.load()[i]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
	}
	std::vector< Node * > nodes;
	tree._spaceRoot->processLeaves( [&]( Node *n ){ if( u( rng )<0.5 ) nodes.push_back( n ); } );

	const int baseDepth = 3;
	std::atomic< std::size_t > calls = 0;
	auto processor = [&]( Node *n )
	{
		while( n->depth>baseDepth ) n = n->parent;
		n->nodeData.setFlagAtomic( FEMTreeNodeData::Scratch );
		calls++;
	};
	auto marked = [&]( void )
	{
		std::vector< const Node * > m;
		tree._root.processNodes( [&]( Node *n ){ if( n->nodeData.getFlag( FEMTreeNodeData::Scratch ) ){ m.push_back( n ) ; n->nodeData.clearFlag( FEMTreeNodeData::Scratch ); } } );
		return m;
	};

	ThreadPool::parallelType = ThreadPool::None;
	tree.processNeighboringLeaves< 1 , 1 >( nodes.data() , nodes.size() , processor , false );
	const std::size_t serialCalls = calls.exchange( 0 );
	const std::vector< const Node * > serial = marked();
	ASSERT_FALSE( serial.empty() );

	ThreadPool::parallelType = ThreadPool::Async;
	ThreadPool::threadCount = 4;
	for( int run=0 ; run<3 ; run++ )
	{
		tree.processNeighboringLeaves< 1 , 1 >( nodes.data() , nodes.size() , processor , false );
		EXPECT_EQ( calls.exchange( 0 ) , serialCalls );
		EXPECT_EQ( marked() , serial );
	}
}
