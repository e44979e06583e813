// Stress of the parallel loop in Async mode: many calls of varied shapes,
// per-thread accumulation, and exceptions that leave no task behind.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "MyMiscellany.h"

using namespace Sorvane;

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
#if defined( __SANITIZE_THREAD__ )
	const ThreadPool::ParallelType types[] = { ThreadPool::Async };
#else
	const ThreadPool::ParallelType types[] = { ThreadPool::OpenMP , ThreadPool::Async };
#endif
	for( ThreadPool::ParallelType type : types ) for( unsigned int T : { 2u , 7u } ) for( std::size_t n : { std::size_t( 1 ) , std::size_t( 5 ) , std::size_t( 300 ) } )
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
