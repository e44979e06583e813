// The parallel loop: which chunks exist, which thread runs each, and that
// every index is visited exactly once in every mode and schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "MyMiscellany.h"

using namespace Sorvane;

namespace
{
	// Read during static initialisation: the loop's defaults must already hold.
	const std::size_t ChunkSizeBeforeMain = ThreadPool::chunkSize;
	const ThreadPool::ScheduleType ScheduleBeforeMain = ThreadPool::scheduleType;
	const ThreadPool::ParallelType ParallelBeforeMain = ThreadPool::parallelType;

	struct Visit { unsigned int thread ; std::size_t position; };

	// Runs the loop and records, per index, the thread that ran it and its
	// position in that thread's sequence of calls.
	struct Recorder
	{
		std::size_t begin , end;
		unsigned int threads;
		std::vector< std::atomic< int > > calls;
		std::vector< Visit > visits;
		std::vector< std::vector< std::size_t > > perThread;
		std::atomic< bool > badThread{ false };

		Recorder( std::size_t b , std::size_t e , unsigned int t ) : begin( b ) , end( e ) , threads( t ) , calls( e>b ? e-b : 0 ) , visits( e>b ? e-b : 0 ) , perThread( t ? t : 1 ){}

		void run( ThreadPool::ParallelType type , ThreadPool::ScheduleType schedule , std::size_t chunk )
		{
			ThreadPool::ParallelFor( begin , end , [&]( unsigned int thread , std::size_t i )
			{
				if( thread>=perThread.size() ){ badThread = true ; return; }
				calls[i-begin]++;
				visits[i-begin] = Visit{ thread , perThread[thread].size() };
				perThread[thread].push_back( i );
			} , threads , type , schedule , chunk );
		}
	};

	const char *Name( ThreadPool::ParallelType t ){ return t==ThreadPool::OpenMP ? "OpenMP" : t==ThreadPool::Async ? "Async" : "None"; }
}

TEST( ParallelFor , DefaultsHoldBeforeMain )
{
	EXPECT_EQ( ChunkSizeBeforeMain , 128u );
	EXPECT_EQ( ScheduleBeforeMain , ThreadPool::Dynamic );
	EXPECT_EQ( ParallelBeforeMain , ThreadPool::None );
	EXPECT_GE( ThreadPool::threadCount , 1u );
	EXPECT_EQ( ThreadPool::ParallelNames , ( std::vector< std::string >{ "open mp" , "async" , "none" } ) );
	EXPECT_EQ( ThreadPool::ScheduleNames , ( std::vector< std::string >{ "static" , "dynamic" } ) );
}

TEST( ParallelFor , ChunkLayouts )
{
	// n, requested T and C; the chunk size and thread count after re-balancing.
	struct Case { std::size_t n ; unsigned int T ; std::size_t C ; std::size_t chunk ; unsigned int threads; };
	const Case cases[] =
	{
		{   10 , 8 , 128 ,   2 , 5 },	// re-balanced: five chunks of 2
		{  896 , 8 , 128 , 112 , 8 },	// exactly (T-1)*C: re-balanced into 8 chunks of 112
		{  897 , 8 , 128 , 128 , 8 },	// one more: seven chunks of 128 and one of 1
		{ 2000 , 8 , 128 , 128 , 8 },	// 16 chunks, two per thread
		{    7 , 3 ,   1 ,   1 , 3 },
	};
	const std::size_t begin = 1000;
	for( const Case &c : cases ) for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::Async } ) for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
	{
		SCOPED_TRACE( "n=" + std::to_string( c.n ) + " " + Name( type ) + ( schedule==ThreadPool::Static ? " static" : " dynamic" ) );
		Recorder r( begin , begin+c.n , c.T );
		r.run( type , schedule , c.C );
		ASSERT_FALSE( r.badThread );
		const std::size_t K = ( c.n + c.chunk - 1 ) / c.chunk;
		for( std::size_t k=0 ; k<K ; k++ )
		{
			// Each chunk runs whole, on one thread, in increasing order.
			const std::size_t first = k*c.chunk , last = std::min( first+c.chunk , c.n );
			const unsigned int thread = r.visits[first].thread;
			EXPECT_LT( thread , c.threads ) << "chunk " << k;
			if( schedule==ThreadPool::Static ){ EXPECT_EQ( thread , k % c.threads ) << "chunk " << k; }
			for( std::size_t i=first ; i<last ; i++ )
			{
				ASSERT_EQ( r.calls[i].load() , 1 ) << "index " << i;
				EXPECT_EQ( r.visits[i].thread , thread ) << "index " << i;
				EXPECT_EQ( r.visits[i].position , r.visits[first].position + ( i-first ) ) << "index " << i;
			}
			// The chunk ends where the next one starts: the thread's next call
			// (if any) is the first index of another chunk.
			const std::vector< std::size_t > &seq = r.perThread[thread];
			std::size_t next = r.visits[last-1].position+1;
			if( next<seq.size() ){ EXPECT_EQ( ( seq[next]-begin ) % c.chunk , 0u ) << "chunk " << k; }
		}
		for( unsigned int t=c.threads ; t<c.T ; t++ ) EXPECT_TRUE( r.perThread[t].empty() ) << "thread " << t;
	}
}

TEST( ParallelFor , SerialExecution )
{
	// Serial mode, and one or no thread in any mode: thread 0, increasing
	// indices, on the calling thread.
	struct Case { ThreadPool::ParallelType type ; unsigned int T; };
	const Case cases[] =
	{
		{ ThreadPool::None , 8 } , { ThreadPool::OpenMP , 1 } , { ThreadPool::OpenMP , 0 } , { ThreadPool::Async , 1 } , { ThreadPool::Async , 0 } ,
		{ (ThreadPool::ParallelType)7 , 8 },	// an undefined mode runs serially rather than not at all
	};
	const std::thread::id caller = std::this_thread::get_id();
	for( const Case &c : cases ) for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
	{
		SCOPED_TRACE( std::string( Name( c.type ) ) + " T=" + std::to_string( c.T ) );
		std::vector< std::size_t > seen;
		bool otherThread = false , nonZero = false;
		ThreadPool::ParallelFor( 5 , 305 , [&]( unsigned int thread , std::size_t i )
		{
			if( std::this_thread::get_id()!=caller ) otherThread = true;
			if( thread ) nonZero = true;
			seen.push_back( i );
		} , c.T , c.type , schedule , 16 );
		EXPECT_FALSE( otherThread );
		EXPECT_FALSE( nonZero );
		ASSERT_EQ( seen.size() , 300u );
		for( std::size_t i=0 ; i<seen.size() ; i++ ) EXPECT_EQ( seen[i] , 5+i );
	}
}

TEST( ParallelFor , EmptyRangesAndOddChunkSizes )
{
	for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::Async , ThreadPool::None } )
	{
		std::atomic< int > calls( 0 );
		ThreadPool::ParallelFor( 10 , 10 , [&]( unsigned int , std::size_t ){ calls++; } , 4 , type );
		ThreadPool::ParallelFor( 11 , 10 , [&]( unsigned int , std::size_t ){ calls++; } , 4 , type );
		EXPECT_EQ( calls.load() , 0 ) << Name( type );

		// A zero chunk size and one far beyond the range still visit every index once.
		for( std::size_t chunk : { std::size_t( 0 ) , std::size_t( -1 ) } ) for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
		{
			Recorder r( 3 , 1003 , 4 );
			r.run( type , schedule , chunk );
			EXPECT_FALSE( r.badThread );
			for( std::size_t i=0 ; i<1000 ; i++ ) ASSERT_EQ( r.calls[i].load() , 1 ) << Name( type ) << " chunk " << chunk << " index " << i;
		}
	}
}

TEST( ParallelFor , DefaultArgumentsAreTheSettings )
{
	const ThreadPool::ParallelType type = ThreadPool::parallelType;
	const std::size_t chunk = ThreadPool::chunkSize;
	const unsigned int threads = ThreadPool::threadCount;
	ThreadPool::parallelType = ThreadPool::Async , ThreadPool::chunkSize = 3 , ThreadPool::threadCount = 2;
	std::vector< unsigned int > thread( 12 , 99 );
	ThreadPool::scheduleType = ThreadPool::Static;
	ThreadPool::ParallelFor( 0 , 12 , [&]( unsigned int t , std::size_t i ){ thread[i] = t; } );
	ThreadPool::parallelType = type , ThreadPool::chunkSize = chunk , ThreadPool::threadCount = threads , ThreadPool::scheduleType = ThreadPool::Dynamic;
	// Two threads, chunks of 3 dealt round-robin.
	EXPECT_EQ( thread , ( std::vector< unsigned int >{ 0 , 0 , 0 , 1 , 1 , 1 , 0 , 0 , 0 , 1 , 1 , 1 } ) );
}

TEST( ParallelTasks , SerialRunsInOrderAndAForwardDependencyIsFatal )
{
	// One thread, None and an empty run: in index order on the calling thread.
	const std::thread::id caller = std::this_thread::get_id();
	for( const auto &[ type , T ] : { std::pair( ThreadPool::None , 8u ) , std::pair( ThreadPool::OpenMP , 1u ) , std::pair( ThreadPool::Async , 0u ) } )
	{
		std::vector< std::size_t > seen;
		bool elsewhere = false;
		ThreadPool::ParallelTasks( 50 , []( std::size_t i , const std::function< void ( std::size_t ) > &after ){ if( i ) after( i-1 ); } ,
			[&]( unsigned int thread , std::size_t i ){ if( thread || std::this_thread::get_id()!=caller ) elsewhere = true ; seen.push_back( i ); } , T , type );
		EXPECT_FALSE( elsewhere ) << Name( type );
		ASSERT_EQ( seen.size() , 50u );
		for( std::size_t i=0 ; i<seen.size() ; i++ ) EXPECT_EQ( seen[i] , i );
	}
	int calls = 0;
	ThreadPool::ParallelTasks( 0 , []( std::size_t , const std::function< void ( std::size_t ) > & ){} , [&]( unsigned int , std::size_t ){ calls++; } , 4 , ThreadPool::OpenMP );
	EXPECT_EQ( calls , 0 );
	// Waiting for oneself (or a later task) would never end.
	for( ThreadPool::ParallelType type : { ThreadPool::None , ThreadPool::Async } )
		EXPECT_EXIT( ThreadPool::ParallelTasks( 4 , []( std::size_t i , const std::function< void ( std::size_t ) > &after ){ if( i==2 ) after( 2 ); } , []( unsigned int , std::size_t ){} , 3 , type ) ,
			testing::ExitedWithCode( 1 ) , "cannot wait for task 2" ) << Name( type );
}
