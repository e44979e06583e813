// Stress of the parallel loop in Async mode: many calls of varied shapes,
// per-thread accumulation, and exceptions that leave no task behind.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "MyMiscellany.h"

using namespace Sorvane;

namespace
{
	// ThreadSanitizer sees only the std::async back-end's synchronisation.
#if defined( __SANITIZE_THREAD__ )
	const ThreadPool::ParallelType LoopTypes[] = { ThreadPool::Async };
#else
	const ThreadPool::ParallelType LoopTypes[] = { ThreadPool::OpenMP , ThreadPool::Async };
#endif
}

TEST( ParallelForStress , AsyncManyCallsEveryIndexOnce )
{
	const unsigned int T = 6;
	std::vector< std::atomic< unsigned int > > hits( 5000 );
	for( unsigned int round=0 ; round<300 ; round++ )
	{
		const std::size_t begin = round % 7 , n = ( round * 37 ) % 5000 + 1 , chunk = 1 + round % 50;
		const ThreadPool::ScheduleType schedule = round&1 ? ThreadPool::Dynamic : ThreadPool::Static;
		for( std::size_t i=0 ; i<n ; i++ ) hits[i] = 0;
		// Each thread sums into its own slot: no two calls of one slot overlap.
		std::vector< std::size_t > sums( T , 0 );
		std::atomic< bool > badThread( false );
		ThreadPool::ParallelFor( begin , begin+n , [&]( unsigned int thread , std::size_t i )
		{
			if( thread>=T ){ badThread = true ; return; }
			hits[i-begin].fetch_add( 1 , std::memory_order_relaxed );
			sums[thread] += i;
		} , T , ThreadPool::Async , schedule , chunk );
		ASSERT_FALSE( badThread );
		std::size_t total = 0;
		for( std::size_t s : sums ) total += s;
		ASSERT_EQ( total , n*begin + n*(n-1)/2 ) << "round " << round;
		for( std::size_t i=0 ; i<n ; i++ ) ASSERT_EQ( hits[i].load() , 1u ) << "round " << round << " index " << i;
	}
}

TEST( ParallelForStress , AsyncExceptionIsRethrownAfterEveryTaskEnded )
{
	for( unsigned int thrower : { 0u , 1u , 3u } ) for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
	{
		std::atomic< int > running( 0 ) , afterReturn( 0 );
		std::atomic< bool > returned( false );
		auto Body = [&]( unsigned int thread , std::size_t i )
		{
			running++;
			if( returned ) afterReturn++;
			if( thread==thrower && i%8==3 ){ running-- ; throw std::runtime_error( "body failed" ); }
			running--;
		};
		bool caught = false;
		try{ ThreadPool::ParallelFor( 0 , 4000 , Body , 4 , ThreadPool::Async , schedule , 8 ); }
		catch( const std::runtime_error & ){ caught = true; }
		returned = true;
		// Whether the failing thread got work depends on timing only in the
		// dynamic schedule; static always gives thread t chunks t, t+4, ...
		if( schedule==ThreadPool::Static ){ EXPECT_TRUE( caught ) << "thrower " << thrower; }
		EXPECT_EQ( running.load() , 0 );
		EXPECT_EQ( afterReturn.load() , 0 );

		// The loop is usable again afterwards.
		std::atomic< int > calls( 0 );
		ThreadPool::ParallelFor( 0 , 1000 , [&]( unsigned int , std::size_t ){ calls++; } , 4 , ThreadPool::Async , schedule , 8 );
		EXPECT_EQ( calls.load() , 1000 );
	}
}

// Each phase reads what its neighbours wrote in the previous phase: a missing
// barrier between phases shows as a wrong value (and as a race under
// ThreadSanitizer, which sees only the std::async back-end's synchronisation).
TEST( ParallelForStress , PhasesSeeThePreviousPhaseComplete )
{
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int T : { 2u , 7u } ) for( std::size_t n : { std::size_t( 1 ) , std::size_t( 5 ) , std::size_t( 300 ) } )
	{
		// Phases of varied sizes, empty ones among them; phase p covers the first sizes[p] values.
		std::vector< std::size_t > sizes;
		for( std::size_t p=0 ; p<60 ; p++ ) sizes.push_back( p%5==3 ? 0 : p%4==1 ? std::min< std::size_t >( n , 2 ) : n );
		// Phase p writes row p+1 from row p; rows start at one.
		std::vector< std::vector< std::uint64_t > > parallel( sizes.size()+1 , std::vector< std::uint64_t >( n , 1 ) ) , serial = parallel;
		auto step = [&]( std::vector< std::vector< std::uint64_t > > &v , std::size_t p , std::size_t i ){ v[p+1][i] = v[p][i] + 3*v[p][ (i+1)%n ] + v[p][ (i+n-1)%n ] + p; };
		for( std::size_t p=0 ; p<sizes.size() ; p++ ) for( std::size_t i=0 ; i<sizes[p] ; i++ ) step( serial , p , i );
		std::atomic< bool > badThread( false );
		ThreadPool::ParallelPhases( sizes , [&]( unsigned int thread , std::size_t p , std::size_t i )
		{
			if( thread>=T ) badThread = true;
			step( parallel , p , i );
		} , T , type );
		EXPECT_FALSE( badThread );
		EXPECT_EQ( parallel , serial ) << "type " << type << " threads " << T << " size " << n;
	}
}

// Tasks over a random graph of dependencies on earlier tasks, each reading the
// plain (non-atomic) results of the tasks it waits for: a dependency not kept
// shows as a wrong value, and as a race under ThreadSanitizer (Async only there).
TEST( ParallelForStress , TasksSeeTheTasksTheyWaitFor )
{
	const std::size_t n = 3000;
	std::vector< std::vector< std::size_t > > deps( n );
	std::uint64_t seed = 7;
	auto next = [&]( void ){ seed = seed*6364136223846793005ull + 1442695040888963407ull ; return seed>>33; };
	// Mostly near neighbours (like a wavefront), now and then a task far back.
	for( std::size_t i=1 ; i<n ; i++ ) for( std::uint64_t k=next()%4 ; k>0 ; k-- ) deps[i].push_back( i - 1 - ( k==1 && next()%8==0 ? next()%i : next()%std::min< std::size_t >( i , 6 ) ) );
	auto value = [&]( const std::vector< std::uint64_t > &v , std::size_t i ){ std::uint64_t h = i+1 ; for( std::size_t j : deps[i] ) h = h*31 + v[j] ; return h; };
	std::vector< std::uint64_t > serial( n );
	for( std::size_t i=0 ; i<n ; i++ ) serial[i] = value( serial , i );
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int T : { 2u , 5u , 16u } ) for( int repeat=0 ; repeat<3 ; repeat++ )
	{
		std::vector< std::uint64_t > parallel( n , 0 );
		std::atomic< bool > badThread( false );
		ThreadPool::ParallelTasks( n , [&]( std::size_t i , const std::function< void ( std::size_t ) > &after ){ for( std::size_t j : deps[i] ) after( j ); } ,
			[&]( unsigned int thread , std::size_t i ){ if( thread>=T ) badThread = true ; parallel[i] = value( parallel , i ); } , T , type );
		EXPECT_FALSE( badThread );
		ASSERT_EQ( parallel , serial ) << "type " << type << " threads " << T;
	}
	// A task's exception comes back once all tasks have ended, and its waiters still run.
	for( ThreadPool::ParallelType type : LoopTypes )
	{
		std::atomic< std::size_t > ran( 0 );
		bool caught = false;
		try
		{
			ThreadPool::ParallelTasks( 200 , []( std::size_t i , const std::function< void ( std::size_t ) > &after ){ if( i ) after( i-1 ); } ,
				[&]( unsigned int , std::size_t i ){ ran++ ; if( i==50 ) throw std::runtime_error( "task failed" ); } , 4 , type );
		}
		catch( const std::runtime_error & ){ caught = true; }
		EXPECT_TRUE( caught ) << "type " << type;
		EXPECT_EQ( ran.load() , 200u ) << "type " << type;
	}
}

// A task held up does not hold up the ready ones behind it: task 0 waits
// (boundedly) for the last task, which depends on nothing, while everything in
// between waits on task 0. Taken in index order, two threads would both be stuck.
TEST( ParallelForStress , ReadyTasksOvertakeWaitingOnes )
{
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int T : { 2u , 3u } )
	{
		const std::size_t n = 40;
		std::atomic< bool > lastRan( false ) , lastRanFirst( false );
		std::vector< int > order( n , 0 );
		std::atomic< int > clock( 0 );
		ThreadPool::ParallelTasks( n , [&]( std::size_t i , const std::function< void ( std::size_t ) > &after ){ if( i && i<n-1 ) after( 0 ); } ,
			[&]( unsigned int , std::size_t i )
			{
				if( i==0 )
				{
					const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 20 );
					while( !lastRan.load() && std::chrono::steady_clock::now()<deadline ) std::this_thread::yield();
					lastRanFirst = lastRan.load();
				}
				if( i==n-1 ) lastRan = true;
				order[i] = ++clock;
			} , T , type );
		EXPECT_TRUE( lastRanFirst ) << "type " << type << " threads " << T;
		for( std::size_t i=1 ; i+1<n ; i++ ) EXPECT_GT( order[i] , order[0] ) << "task " << i;
	}
}

// Wide fan-in and fan-out with uneven task lengths: a task waits on a window of
// the previous layer, named in descending order, so it is parked and examined
// again many times; its value mixes the plain values it waits for. A waiter
// resumed too early shows as a wrong value, and as a race under ThreadSanitizer.
TEST( ParallelForStress , ParkedTasksResumeOnlyWhenAllTheyWaitForEnded )
{
	const std::size_t layers = 60 , width = 24 , n = layers*width;
	auto deps = [&]( std::size_t i , auto &&use )
	{
		if( i<width ) return;
		const std::size_t l = i/width , c = i%width;
		for( std::size_t d=width ; d-->0 ; ) if( ( c+d )%3==0 || d==c ) use( (l-1)*width + d );
	};
	auto value = [&]( const std::vector< std::uint64_t > &v , std::size_t i ){ std::uint64_t h = i+1 ; deps( i , [&]( std::size_t j ){ h = h*1099511628211ull ^ v[j]; } ) ; return h; };
	std::vector< std::uint64_t > serial( n );
	for( std::size_t i=0 ; i<n ; i++ ) serial[i] = value( serial , i );
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int T : { 4u , 16u } ) for( int repeat=0 ; repeat<3 ; repeat++ )
	{
		std::vector< std::uint64_t > parallel( n , 0 );
		std::vector< int > fills( 50 , 0 );
		ThreadPool::ParallelTasks( n , [&]( std::size_t i , const std::function< void ( std::size_t ) > &after ){ deps( i , after ); } ,
			[&]( unsigned int , std::size_t i )
			{
				// Uneven lengths, so that tasks end out of order.
				volatile std::uint64_t spin = 0;
				for( std::size_t k=( i*7919 )%997 ; k>0 ; k-- ) spin = spin + k;
				parallel[i] = value( parallel , i );
			} , fills.size() , [&]( unsigned int , std::size_t k ){ fills[k]++; } , T , type );
		ASSERT_EQ( parallel , serial ) << "type " << type << " threads " << T;
		for( int f : fills ) ASSERT_EQ( f , 1 );
	}
}

// Fillers beside a chain of ordered tasks: every filler runs exactly once
// (a plain counter per filler: a second run shows as 2, and a concurrent one
// as a race under ThreadSanitizer), on a thread of the team, all before the
// call returns; the tasks still see the tasks they wait for. Also with no
// ordered task at all, on one thread (tasks first, then fillers), and with a
// filler that throws.
TEST( ParallelForStress , FillersRunOnceBesideTheTasks )
{
	struct Shape { std::size_t tasks , fillers; unsigned int threads; ThreadPool::ParallelType type; };
	std::vector< Shape > shapes;
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int T : { 2u , 7u , 16u } )
	{
		const std::size_t sizes[][2] = { { 400 , 1000 } , { 1000 , 3 } , { 0 , 500 } , { 1 , 1 } };
		for( const auto &size : sizes ) shapes.push_back( { size[0] , size[1] , T , type } );
	}
	shapes.push_back( { 30 , 20 , 1 , ThreadPool::OpenMP } );
	shapes.push_back( { 30 , 20 , 8 , ThreadPool::None } );
	for( const Shape &s : shapes )
	{
		SCOPED_TRACE( testing::Message() << "tasks " << s.tasks << " fillers " << s.fillers << " threads " << s.threads << " type " << s.type );
		std::vector< std::uint64_t > chain( s.tasks , 0 );
		std::vector< int > runs( s.fillers , 0 );
		std::atomic< bool > badThread( false ) , fillerBeforeTask( false );
		std::atomic< std::size_t > tasksDone( 0 );
		const bool serial = s.threads<2 || s.type==ThreadPool::None;
		ThreadPool::ParallelTasks( s.tasks , []( std::size_t i , const std::function< void ( std::size_t ) > &after ){ if( i ) after( i-1 ); } ,
			[&]( unsigned int thread , std::size_t i )
			{
				if( thread>=std::max( 1u , s.threads ) ) badThread = true;
				chain[i] = ( i ? chain[i-1] : 0 )*3 + i + 1;
				tasksDone++;
			} , s.fillers ,
			[&]( unsigned int thread , std::size_t k )
			{
				if( thread>=std::max( 1u , s.threads ) ) badThread = true;
				if( serial && tasksDone.load()!=s.tasks ) fillerBeforeTask = true;
				runs[k]++;
			} , s.threads , s.type );
		EXPECT_FALSE( badThread );
		EXPECT_FALSE( fillerBeforeTask );
		std::uint64_t v = 0;
		for( std::size_t i=0 ; i<s.tasks ; i++ ){ v = v*3 + i + 1 ; ASSERT_EQ( chain[i] , v ) << "task " << i; }
		for( std::size_t k=0 ; k<s.fillers ; k++ ) ASSERT_EQ( runs[k] , 1 ) << "filler " << k;
	}
	for( ThreadPool::ParallelType type : LoopTypes )
	{
		std::atomic< std::size_t > ran( 0 ) , filled( 0 );
		bool caught = false;
		try
		{
			ThreadPool::ParallelTasks( 100 , []( std::size_t i , const std::function< void ( std::size_t ) > &after ){ if( i ) after( i-1 ); } , [&]( unsigned int , std::size_t ){ ran++; } ,
				100 , [&]( unsigned int , std::size_t k ){ filled++ ; if( k==40 ) throw std::runtime_error( "filler failed" ); } , 4 , type );
		}
		catch( const std::runtime_error & ){ caught = true; }
		EXPECT_TRUE( caught ) << "type " << type;
		EXPECT_EQ( ran.load() , 100u ) << "type " << type;
		EXPECT_EQ( filled.load() , 100u ) << "type " << type;
	}
}
