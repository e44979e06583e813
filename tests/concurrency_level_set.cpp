// Stress of the extraction's parallel passes and merges: many workers share
// corner slots, edge claims, coarser flags and keys; the mesh must be the one
// a single thread makes, and ThreadSanitizer must find no race.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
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
		std::size_t chunk = ThreadPool::chunkSize , merge = NoDataExtractor::_AsyncMergeSize , grain = LevelSetExtraction::MinNodesPerThread;
		~Settings( void )
		{
			ThreadPool::threadCount = threads , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = chunk;
			NoDataExtractor::_AsyncMergeSize = merge;
			LevelSetExtraction::MinNodesPerThread = grain;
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
		LevelSetExtraction::MinNodesPerThread = 1;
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
TEST( LevelSetConcurrency , LoopWorkersRunEveryIndexOnce )
{
	Settings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::chunkSize = 3;
	LevelSetExtraction::MinNodesPerThread = 1;
	struct Case { unsigned int threads ; std::size_t begin , end; };
	const std::vector< Case > cases = { { 8 , 0 , 1 } , { 8 , 5 , 7 } , { 2 , 0 , 1000 } , { 8 , 3 , 5000 } , { 4 , 0 , 17 } , { 12 , 0 , 4096 } };
	for( int round=0 ; round<40 ; round++ ) for( const Case &c : cases )
	{
		ThreadPool::threadCount = c.threads;
		std::vector< std::atomic< int > > hits( c.end );
		std::atomic< bool > badThread{ false };
		LevelSetExtraction::ParallelForNodes( c.begin , c.end , [&]( unsigned int t , std::size_t i )
		{
			if( t>=c.threads ) badThread = true;
			hits[i].fetch_add( 1 , std::memory_order_relaxed );
		} );
		ASSERT_FALSE( badThread ) << c.threads << " threads";
		for( std::size_t i=0 ; i<c.end ; i++ ) ASSERT_EQ( hits[i].load() , i<c.begin ? 0 : 1 ) << "index " << i << " of [" << c.begin << "," << c.end << ")";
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
