// The finalisation's parallel passes (base and non-base Dirichlet marking,
// clipping, the node-creating approximate-prolongation support, the space
// pass) in Async mode against serial runs on identical trees, and racing
// callers of a validity setter.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "test_finalize_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	struct Result
	{
		std::size_t all , active , dirichlet;
		// (depth, offsets) -> flags, of every node.
		std::map< std::uint64_t , unsigned char > flags;
		// Sorted position -> (depth, offsets) and the old index where it predates the call.
		std::vector< std::uint64_t > cells;
		std::vector< int > oldIndex;
	};

	// A sampled sphere with normals one level above the samples, and an upper
	// half of exterior leaves for the envelope form.
	Result Finalize( unsigned int allocators , int form , ThreadPool::ParallelType type , unsigned int threads )
	{
		ThreadPool::parallelType = type;
		ThreadPool::threadCount = threads;
		Tree tree( allocators );
		NormalField normals;
		SampleSet samples = SphereSamples( 1500 , 0.3f , 21 );
		SampleIntoTree( tree , samples , 6 , normals , 5 );
		Designators designators( tree._nodeCount.load() );
		tree._spaceRoot->processLeaves( [&]( const Node *n )
		{
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			if( 3*off[0]>=(1<<d) && 2*off[2]>=(1<<d) ) designators[ n->nodeData.nodeIndex ] = FEMTreeInitializer< 3 , float >::EXTERIOR;
		} );
		const int oldCount = tree._nodeCount.load();
		const auto none = std::make_tuple( (RecordingInterpolationInfo *)nullptr );
		std::vector< int > map;
		switch( form )
		{
			case 0: map = tree.finalizeForMultigrid< 2 , 1 >( 2 , FullDepth{ 2 } , HasNormal{ &normals } , ExteriorLeaf{ &designators } , none , std::make_tuple( &normals , &designators ) ) ; break;
			case 1: map = tree.finalizeForMultigrid< 2 , 2 >( 2 , FullDepth{ 2 } , HasNormal{ &normals } , ExteriorLeaf{ &designators } , none , std::make_tuple( &normals , &designators ) ) ; break;
			default: map = tree.finalizeForMultigrid< 2 , 2 >( 3 , FullDepth{ 3 } , HasNormal{ &normals } , none , std::make_tuple( &normals ) ) ; break;
		}
		Result r;
		r.all = tree.countAllNodes() , r.active = tree.countActiveNodes() , r.dirichlet = tree.countDirichletSupportedNodes();
		tree._root.processNodes( [&]( const Node *n ){ r.flags[ CellMap::Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ] = n->nodeData.flags; } );
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			const Node *n = tree._sortedNodes[i];
			r.cells.push_back( CellMap::Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) );
			// Nodes made in parallel draw their indices in no fixed order.
			r.oldIndex.push_back( map[i]<oldCount ? map[i] : -2 );
		}
		return r;
	}
}

TEST( FinalizeConcurrency , AsyncPassesMatchTheSerialRun )
{
	ThreadPoolSettings settings;
	for( int form=0 ; form<3 ; form++ ) for( unsigned int allocators : { 0u , 3u } )
	{
		const Result serial = Finalize( allocators , form , ThreadPool::None , 1 );
		const Result async = Finalize( allocators , form , ThreadPool::Async , 8 );
		EXPECT_EQ( async.all , serial.all ) << form;
		EXPECT_EQ( async.active , serial.active ) << form;
		EXPECT_EQ( async.dirichlet , serial.dirichlet ) << form;
		EXPECT_TRUE( async.flags==serial.flags ) << form;
		EXPECT_EQ( async.cells , serial.cells ) << form;
		EXPECT_EQ( async.oldIndex , serial.oldIndex ) << form;
		if( form<2 ){ EXPECT_GT( serial.dirichlet , 0u ); }
	}
}

// Callers racing one setter with the same signature all return with current
// bits: the signature is published only after the flag pass.
TEST( FinalizeConcurrency , RacingSettersNeverSeeStaleBits )
{
	ThreadPoolSettings settings;
	ThreadPool::parallelType = ThreadPool::Async;
	ThreadPool::threadCount = 4;
	for( int round=0 ; round<4 ; round++ )
	{
		Tree tree( 1 );
		tree._raiseRoot();
		tree._init();
		tree._refineToDepth( tree._firstAllocator() , 5 );
		std::tuple<> none;
		tree._sortAndRemap( none , none );
		// Stale bits everywhere: the opposite of the support test.
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			Node *n = tree._sortedNodes[i];
			n->nodeData.setFlag( FEMTreeNodeData::FEMValid , !tree._carriesFEMFunction( UIntPack< 7 , 7 , 7 >() , n ) );
		}
		std::vector< std::size_t > wrong( 6 , 0 );
		std::vector< std::thread > callers;
		for( int t=0 ; t<6 ; t++ ) callers.emplace_back( [&,t]( void )
		{
			tree._setFEMValidityFlags( UIntPack< 7 , 7 , 7 >() );
			for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
			{
				const Node *n = tree._sortedNodes[i];
				if( n->nodeData.getFlag( FEMTreeNodeData::FEMValid )!=tree._carriesFEMFunction( UIntPack< 7 , 7 , 7 >() , n ) ) wrong[t]++;
			}
		} );
		for( std::thread &c : callers ) c.join();
		for( int t=0 ; t<6 ; t++ ) EXPECT_EQ( wrong[t] , 0u ) << t;
	}
}

// The sorted table (plain and visiting) and the depth/offset derivation split
// the tree into subtrees, one task each: on an unbalanced tree with ghosts,
// the Async runs give the serial table, map and depths.
TEST( FinalizeConcurrency , SubtreeTasksMatchTheSerialWalks )
{
	ThreadPoolSettings settings;
	for( unsigned int threads : { 2u , 7u } )
	{
		ThreadPool::parallelType = ThreadPool::Async;
		ThreadPool::threadCount = threads;
		Tree tree( 1 );
		NormalField normals;
		SampleSet samples = TorusSamples( 2500 , 0.25f , 0.1f , 3 );
		SampleIntoTree( tree , samples , 7 , normals );
		tree._raiseRoot();
		// Scrambled depths and offsets, then the parallel re-derivation.
		tree._root.processNodes( [&]( Node *n ){ n->depth = 0 , n->offset[0] = n->offset[1] = n->offset[2] = 0; } );
		tree._init();
		std::vector< std::uint64_t > cells , expected;
		tree._root.processNodes( [&]( const Node *n ){ cells.push_back( CellMap::Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ); } );
		int zero[3] = { 0 , 0 , 0 };
		tree._root.setDepthAndOffset( 0 , zero );
		tree._root.processNodes( [&]( const Node *n ){ expected.push_back( CellMap::Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ); } );
		EXPECT_EQ( cells , expected ) << threads;

		std::size_t i = 0;
		tree._root.processNodes( [&]( Node *n ){ if( n->hasChildren() && ( i++ )%5==0 ) n->nodeData.setFlag( FEMTreeNodeData::GhostChildren ); } );
		const SerialSortedTable reference( tree._root );
		std::vector< int > map;
		tree._sortedNodes.set( tree._root , map );
		ASSERT_EQ( tree._sortedNodes.size() , reference.nodes.size() );
		for( std::size_t j=0 ; j<reference.nodes.size() ; j++ ) ASSERT_EQ( tree._sortedNodes[j] , reference.nodes[j] ) << j;
		EXPECT_EQ( map , reference.map ) << threads;

		// The visiting form: each node once, its own flag byte written while the
		// tasks read their parents' bytes; the same table, the indices now positions.
		std::atomic< std::size_t > visits = 0;
		tree._sortedNodes.set( tree._root , map , [&]( Node *n )
		{
			visits.fetch_add( 1 , std::memory_order_relaxed );
			n->nodeData.setFlag( FEMTreeNodeData::Scratch , IsActiveNode< 3 >( n ) );
		} );
		EXPECT_EQ( visits.load() , tree.countAllNodes() ) << threads;
		ASSERT_EQ( tree._sortedNodes.size() , reference.nodes.size() );
		for( std::size_t j=0 ; j<reference.nodes.size() ; j++ ){ ASSERT_EQ( tree._sortedNodes[j] , reference.nodes[j] ) << j ; ASSERT_EQ( map[j] , static_cast< int >( j ) ) << j; }
		tree._root.processNodes( [&]( const Node *n ){ EXPECT_EQ( n->nodeData.getFlag( FEMTreeNodeData::Scratch ) , IsActiveNode< 3 >( n ) ); } );
	}
}
