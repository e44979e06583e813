// Stress of the extraction's parallel passes and merges: many workers share
// corner slots, edge claims, coarser flags and keys; the mesh must be the one
// a single thread makes, and ThreadSanitizer must find no race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "test_level_set_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	struct Settings
	{
		unsigned int threads = ThreadPool::threadCount;
		ThreadPool::ParallelType type = ThreadPool::parallelType;
		ThreadPool::ScheduleType schedule = ThreadPool::scheduleType;
		std::size_t chunk = ThreadPool::chunkSize , merge = NoDataExtractor::_AsyncMergeSize , grain = LevelSetExtraction::MinNodesPerThread , rankRows = LevelSetExtraction::RankRowsPerBlock;
		~Settings( void )
		{
			ThreadPool::threadCount = threads , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = chunk;
			NoDataExtractor::_AsyncMergeSize = merge;
			LevelSetExtraction::MinNodesPerThread = grain , LevelSetExtraction::RankRowsPerBlock = rankRows;
		}
	};
}

TEST( LevelSetConcurrency , ManyWorkersMakeTheSerialMesh )
{
	Settings restore;
	// Where a vertex starts two segments of one cell (random signs on an
	// unbalanced tree), which one a walk takes follows the merge's thread order:
	// there the vertices and the closedness are compared, elsewhere the mesh.
	struct Case { const char *name ; ImplicitField field ; int depth ; double p ; bool nonLinear , sameLoops; };
	const std::vector< Case > cases =
	{
		{ "random signs" , RandomSignField( 4 , 9 ) , 4 , 0.5 , false , false } ,
		{ "torus" , TorusField( 0.26 , 0.12 ) , 3 , 1.0 , true , true } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		// Built on one thread: the last round leaves OpenMP set, whose runtime
		// ThreadSanitizer cannot see into.
		ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
		Tree tree;
		std::mt19937 rng( 4 );
		std::uniform_real_distribution< double > u( 0 , 1 );
		BuildTree( tree , c.depth , [&]( const double * , double , int d ){ return d<1 || u( rng )<c.p; } , false );
		ExtractOptions o;
		o.nonLinearFit = o.gradients = c.nonLinear;
		// Centre vertices follow the loops; loops as polygons keep the vertex set comparable.
		o.polygonMesh = !c.sameLoops;
		const auto reference = Canonical( Extract( tree , c.field , o ) );
		ASSERT_FALSE( reference.second.empty() );
		// Every merge on its two tasks, every worker on one node at a time.
		NoDataExtractor::_AsyncMergeSize = 0;
		LevelSetExtraction::MinNodesPerThread = 1 , LevelSetExtraction::RankRowsPerBlock = 3;
		ThreadPool::threadCount = 8 , ThreadPool::chunkSize = 1;
		// Rounds 0 and 1 on the pool's tasks, round 2 on the extraction's own workers.
		for( int round=0 ; round<3 ; round++ )
		{
			ThreadPool::parallelType = round<2 ? ThreadPool::Async : ThreadPool::OpenMP;
			ThreadPool::scheduleType = round%2 ? ThreadPool::Static : ThreadPool::Dynamic;
			const Mesh mesh = Extract( tree , c.field , o );
			const auto canonical = Canonical( mesh );
			if( c.sameLoops ) EXPECT_TRUE( canonical==reference ) << "round " << round;
			else
			{
				EXPECT_EQ( canonical.first , reference.first ) << "round " << round;
				const MeshReport r = Analyse( mesh );
				EXPECT_TRUE( r.closed && r.oriented ) << "round " << round;
			}
		}
	}
}

// The extraction's workers: every index of a loop runs exactly once, on a
// thread below the loop's count, for loops of every width one after another
// (a worker may still be leaving the previous loop when the next starts).
// A slow thread's share is finished by the others from its back; threads
// beyond the shares' count only help.
TEST( LevelSetConcurrency , LoopWorkersRunEveryIndexOnce )
{
	Settings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::chunkSize = 3;
	LevelSetExtraction::MinNodesPerThread = 1;
	struct Case { unsigned int threads ; std::size_t begin , end ; bool slowThread; };
	const std::vector< Case > cases = { { 8 , 0 , 1 , false } , { 8 , 5 , 7 , false } , { 2 , 0 , 1000 , false } , { 8 , 3 , 5000 , false } , { 4 , 0 , 17 , false } , { 12 , 0 , 4096 , false } ,
		{ 4 , 0 , 600 , true } , { 8 , 0 , 3000 , true } , { 70 , 0 , 3000 , false } };
	for( int round=0 ; round<40 ; round++ ) for( const Case &c : cases )
	{
		ThreadPool::threadCount = c.threads;
		std::vector< std::atomic< int > > hits( c.end );
		std::atomic< bool > badThread{ false };
		LevelSetExtraction::ParallelForNodes( c.begin , c.end , [&]( unsigned int t , std::size_t i )
		{
			if( t>=c.threads ) badThread = true;
			if( c.slowThread && t==1 ) std::this_thread::sleep_for( std::chrono::microseconds( 20 ) );
			hits[i].fetch_add( 1 , std::memory_order_relaxed );
		} );
		ASSERT_FALSE( badThread ) << c.threads << " threads";
		for( std::size_t i=0 ; i<c.end ; i++ ) ASSERT_EQ( hits[i].load() , i<c.begin ? 0 : 1 ) << "index " << i << " of [" << c.begin << "," << c.end << ")";
	}
}

// A task loop hands out one task per claim: while a long task runs, the task
// after it in the same share goes to another worker (pool-sized chunks would
// keep it behind the long one, on its thread). The long task waits for its
// neighbour to run elsewhere; a worker slow to wake only delays it.
TEST( LevelSetConcurrency , TaskLoopsLeaveNoTaskBehindALongOne )
{
	Settings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::chunkSize = 128;
	for( unsigned int threads : { 2u , 4u , 8u } ) for( std::size_t n : { 2*static_cast< std::size_t >( threads ) , 5*static_cast< std::size_t >( threads )+1 } )
	{
		ThreadPool::threadCount = threads;
		std::vector< std::atomic< int > > hits( n );
		std::vector< std::atomic< unsigned int > > ranOn( n );
		std::atomic< bool > neighbourElsewhere{ false };
		LevelSetExtraction::ParallelForTasks( 0 , n , [&]( unsigned int t , std::size_t i )
		{
			ranOn[i].store( t );
			if( i ){ hits[i].fetch_add( 1 ) ; return; }
			// Task 1 follows task 0 in the first share; a worker that took it (from
			// the share's back) before task 0 did not leave it behind.
			if( hits[1].load() ){ neighbourElsewhere = true , hits[0].fetch_add( 1 ) ; return; }
			const auto start = std::chrono::steady_clock::now();
			while( !hits[1].load() && std::chrono::steady_clock::now()-start<std::chrono::seconds( 5 ) ) std::this_thread::yield();
			neighbourElsewhere = hits[1].load()==1 && ranOn[1].load()!=t;
			hits[0].fetch_add( 1 );
		} );
		for( std::size_t i=0 ; i<n ; i++ ) ASSERT_EQ( hits[i].load() , 1 ) << threads << " threads, task " << i << " of " << n;
		EXPECT_TRUE( neighbourElsewhere ) << threads << " threads, " << n << " tasks";
	}
}

// A loop inside a loop runs on its caller; an exception of any worker reaches
// the caller once every taken chunk is done, and the workers serve the next loop.
TEST( LevelSetConcurrency , LoopWorkersNestAndRethrow )
{
	Settings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::threadCount = 8 , ThreadPool::chunkSize = 1;
	LevelSetExtraction::MinNodesPerThread = 1;
	std::vector< std::atomic< int > > hits( 64*64 );
	LevelSetExtraction::ParallelForNodes( 0 , 64 , [&]( unsigned int , std::size_t i )
	{
		LevelSetExtraction::ParallelForNodes( 0 , 64 , [&]( unsigned int t , std::size_t j ){ if( t==0 ) hits[ 64*i+j ].fetch_add( 1 ); } );
	} );
	for( std::size_t i=0 ; i<hits.size() ; i++ ) ASSERT_EQ( hits[i].load() , 1 ) << i;

	for( int round=0 ; round<20 ; round++ )
	{
		std::atomic< int > done{ 0 };
		EXPECT_THROW( LevelSetExtraction::ParallelForNodes( 0 , 1000 , [&]( unsigned int , std::size_t i ){ if( i%97==13 ) throw std::runtime_error( "body" ) ; done++; } ) , std::runtime_error );
		EXPECT_EQ( done.load() , 1000-11 );
		std::atomic< std::size_t > sum{ 0 };
		LevelSetExtraction::ParallelForNodes( 0 , 1000 , [&]( unsigned int , std::size_t i ){ sum += i; } );
		EXPECT_EQ( sum.load() , 999u*1000u/2 );
	}
}

// Loops of one to five chunks back to back, and a loop of more chunks than the
// workers' claim word counts: each index runs once, before its loop returns, and
// a worker that wakes late never runs a chunk of a later loop.
TEST( LevelSetConcurrency , LoopWorkersJoinOnlyTheirLoop )
{
	Settings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::threadCount = 8 , ThreadPool::chunkSize = 1;
	LevelSetExtraction::MinNodesPerThread = 1;
	for( int loop=0 ; loop<3000 ; loop++ )
	{
		const std::size_t n = 1 + loop%5;
		std::vector< std::atomic< int > > hits( n );
		LevelSetExtraction::ParallelForNodes( 0 , n , [&]( unsigned int , std::size_t i ){ hits[i].fetch_add( 1 , std::memory_order_relaxed ); } );
		for( std::size_t i=0 ; i<n ; i++ ) ASSERT_EQ( hits[i].load() , 1 ) << "loop " << loop << ", index " << i;
	}
	const std::size_t n = std::size_t(3)<<20;
	std::vector< std::atomic< unsigned char > > hits( n );
	LevelSetExtraction::ParallelForNodes( 0 , n , [&]( unsigned int , std::size_t i ){ hits[i].fetch_add( 1 , std::memory_order_relaxed ); } );
	for( std::size_t i=0 ; i<n ; i++ ) ASSERT_EQ( hits[i].load() , 1 ) << "index " << i;
}

// A worker that holds a chunk long past the caller's spin (as one that lost its
// processor does) sends the caller to sleep on the loop's end: the loop returns
// only once that chunk is done, with its plain writes visible, a throw from it
// reaches the caller, and the short loops right after (woken, maybe, by the
// last loop's late wake-up) still run each index once.
TEST( LevelSetConcurrency , LoopWorkersSleepUntilAHeldChunkEnds )
{
	Settings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::chunkSize = 1;
	LevelSetExtraction::MinNodesPerThread = 1;
	// The caller's first chunk waits for a worker to take one, which it then
	// holds for 10 ms (the caller's spin is some 0.25 ms, a few times that
	// under ThreadSanitizer).
	auto hold = [&]( std::atomic< bool > &held , unsigned int t )
	{
		if( t ){ if( !held.exchange( true ) ){ std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) ) ; return true; } return false; }
		const auto start = std::chrono::steady_clock::now();
		while( !held.load() && std::chrono::steady_clock::now()-start<std::chrono::seconds( 1 ) ) std::this_thread::yield();
		return false;
	};
	for( unsigned int threads : { 2u , 4u , 8u } ) for( int round=0 ; round<20 ; round++ )
	{
		ThreadPool::threadCount = threads;
		const std::size_t n = 4*threads;
		std::vector< int > plain( n , 0 );
		std::atomic< bool > held{ false };
		LevelSetExtraction::ParallelForNodes( 0 , n , [&]( unsigned int t , std::size_t i ){ hold( held , t ) ; plain[i] = static_cast< int >( i )+1; } );
		for( std::size_t i=0 ; i<n ; i++ ) ASSERT_EQ( plain[i] , static_cast< int >( i )+1 ) << threads << " threads, index " << i;

		std::atomic< bool > thrower{ false };
		EXPECT_THROW( LevelSetExtraction::ParallelForNodes( 0 , n , [&]( unsigned int t , std::size_t ){ if( hold( thrower , t ) ) throw std::runtime_error( "held" ); } ) , std::runtime_error );

		for( int loop=0 ; loop<20 ; loop++ )
		{
			const std::size_t m = 1 + loop%3;
			std::vector< std::atomic< int > > hits( m );
			LevelSetExtraction::ParallelForNodes( 0 , m , [&]( unsigned int , std::size_t i ){ hits[i].fetch_add( 1 , std::memory_order_relaxed ); } );
			for( std::size_t i=0 ; i<m ; i++ ) ASSERT_EQ( hits[i].load() , 1 ) << threads << " threads, loop " << loop << ", index " << i;
		}
	}
}

// The merges of a step run one task per key shard: every key must end as one
// map filled from the lists in their order leaves it (the last vertex wins,
// segments append in order, a pair's later partner wins), whether the tasks run
// as one pass or split between two.
TEST( LevelSetConcurrency , ShardedMergesKeepTheListOrder )
{
	Settings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::threadCount = 8;
	LevelSetExtraction::MinNodesPerThread = 1;
	NoDataExtractor::_AsyncMergeSize = 0;
	using Key = NoDataExtractor::Key;
	using IsoEdge = NoDataExtractor::IsoEdge;
	using VertexEntry = NoDataExtractor::VertexEntry;
	std::mt19937 rng( 7 );
	// Few distinct keys, so that most of them repeat within and across lists.
	auto key = [&]( void ){ return Key( static_cast< std::uint32_t >( rng()%6 )*4 , static_cast< std::uint32_t >( rng()%6 )*4+3 , static_cast< std::uint32_t >( rng()%3 )*4 ); };
	for( int round=0 ; round<10 ; round++ )
	{
		NoDataExtractor::SlabValues values;
		NoDataExtractor::SliceValues &slice = values.sliceValues( 0 );
		NoDataExtractor::XSliceValues &slab = values.xSliceValues( 0 );
		auto &sliceScratch = values.sliceScratch( 0 );
		auto &slabScratch = values.xSliceScratch( 0 );
		std::unordered_map< Key , int , Key::Hasher > vertices[2];
		std::unordered_map< Key , std::vector< std::pair< Key , Key > > , Key::Hasher > segments[2];
		std::unordered_map< Key , Key , Key::Hasher > pairs[2];
		int next = 0;
		auto fill = [&]( auto &scratch , int table )
		{
			for( unsigned int t=0 ; t<8 ; t++ ) for( int e=0 ; e<200 ; e++ )
			{
				const Key k = key() , a = key() , b = key();
				NoDataExtractor::_Push( scratch.edgeVertexLists , t , k , VertexEntry( next , {} ) );
				vertices[table][k] = next++;
				NoDataExtractor::_Push( scratch.faceEdgeLists , t , k , std::vector< IsoEdge >{ IsoEdge( a , b ) } );
				segments[table][k].emplace_back( a , b );
				NoDataExtractor::_PushPair( scratch.vertexPairLists , t , a , b );
				pairs[table][a] = b , pairs[table][b] = a;
			}
		};
		fill( sliceScratch , 0 );
		fill( slabScratch , 1 );
		// Odd rounds split the merge as the sweep does: every slice map and the
		// slab's vertices among another pass's items, then the slab's other maps.
		const std::vector< NoDataExtractor::_SliceMerge > slices{ { &slice , &sliceScratch } };
		const std::vector< NoDataExtractor::_SlabMerge > slabs{ { &slab , &slabScratch } };
		if( round%2==0 ) NoDataExtractor::_MergeTables( slices , slabs );
		else
		{
			const NoDataExtractor::_MergeTasksOf early{ slices , slabs , { 0 , 3 } , { 0 , 1 } } , late{ slices , slabs , { 0 , 0 } , { 1 , 3 } };
			const LevelSetExtraction::Spread items( 1000 , early.size() );
			std::atomic< std::size_t > others{ 0 };
			LevelSetExtraction::ParallelForNodes( 0 , 1000+early.size() , [&]( unsigned int , std::size_t u ){ std::size_t j ; if( items.extra( u , j ) ) early( j ) ; else others.fetch_add( 1 , std::memory_order_relaxed ); } );
			ASSERT_EQ( others.load() , 1000u );
			late.run();
		}
		auto check = [&]( const auto &table , int t )
		{
			ASSERT_EQ( table.edgeVertexMap.size() , vertices[t].size() );
			for( const auto &[k,v] : vertices[t] ) ASSERT_EQ( table.edgeVertexMap.at( k ).first , v ) << k.toString();
			ASSERT_EQ( table.faceEdgeMap.size() , segments[t].size() );
			for( const auto &[k,list] : segments[t] )
			{
				const std::vector< IsoEdge > &got = table.faceEdgeMap.at( k );
				ASSERT_EQ( got.size() , list.size() ) << k.toString();
				for( std::size_t i=0 ; i<list.size() ; i++ ) ASSERT_TRUE( got[i].first==list[i].first && got[i].second==list[i].second ) << k.toString() << " segment " << i;
			}
			ASSERT_EQ( table.vertexPairMap.size() , pairs[t].size() );
			for( const auto &[k,v] : pairs[t] ) ASSERT_EQ( table.vertexPairMap.at( k ) , v ) << k.toString();
		};
		check( slice , 0 );
		check( slab , 1 );
	}
}

// The full depth from many workers, one node each, on random trees with ghost
// subtrees: the smallest depth any of them finds, as the tree's own walk gives it.
TEST( LevelSetConcurrency , FullDepthFromManyWorkers )
{
	Settings restore;
	for( unsigned int seed : { 1u , 2u , 3u } )
	{
		ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
		Tree tree;
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( 0 , 1 );
		BuildTree( tree , 5 , [&]( const double * , double , int d ){ return d<2 || u( rng )<0.7; } , false );
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			TreeNode *n = tree._sortedNodes.treeNodes[i];
			if( n->children.load() && u( rng )<0.1 ) n->nodeData.setFlag( FEMTreeNodeData::GhostChildren , true );
		}
		tree._sortAndReindex();
		const int begin[3] = { 0 , 0 , 0 } , end[3] = { 1 , 1 , 1 };
		const int expected = tree.getFullDepth( 0 , begin , end );
		LevelSetExtraction::MinNodesPerThread = 1;
		ThreadPool::threadCount = 8 , ThreadPool::chunkSize = 1;
		for( ThreadPool::ParallelType type : { ThreadPool::Async , ThreadPool::OpenMP } )
		{
			ThreadPool::parallelType = type;
			EXPECT_EQ( NoDataExtractor::_FullDepth( tree , 0 , begin , end ) , expected ) << "seed " << seed << ", " << ThreadPool::ParallelNames[type];
		}
	}
}
