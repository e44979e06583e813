// Cost of ThreadPool::ParallelFor in each mode and schedule over 10^7
// iterations of a ~10 ns body, beside a plain OpenMP parallel for over the
// same body. Prints the ratio of the OpenMP mode to the plain loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <omp.h>

#include "MyMiscellany.h"

using namespace Sorvane;

namespace
{
	constexpr std::size_t N = 10000000;
	// Sized and zero-filled before main, so no loop pays for the allocation. Each iteration writes
	// only its own slot, so the threads need no locking.
	std::vector< float > Out( N );

	// A dependent chain of multiply-adds: about 10 ns per call on a current core.
	inline void Body( std::size_t i )
	{
		// Starts between 0 and 1023 and moves toward the fixed point 0.5/0.001 = 500, so the
		// values stay bounded. Each step needs the previous result.
		float x = (float)( i & 1023 );
		for( int k=0 ; k<20 ; k++ ) x = x*0.999f + 0.5f;
		Out[i] = x;
	}

	// Fastest seconds per loop of N iterations over the repetitions, by name.
	std::map< std::string , double > SecondsPerLoop;

	// Times each call of loop with its own clock and averages over the state's iterations. The
	// library may call a benchmark function several times, so SecondsPerLoop keeps the lowest of
	// those averages for main's summary.
	template< typename Loop >
	void Measure( benchmark::State &state , const std::string &name , Loop loop )
	{
		double total = 0;
		for( auto _ : state )
		{
			auto start = std::chrono::steady_clock::now();
			loop();
			total += std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
			// Together with ClobberMemory this makes the writes to Out count as observed, so the
			// loop cannot be dropped. Both come after the clock has been read.
			benchmark::DoNotOptimize( Out.data() );
			benchmark::ClobberMemory();
		}
		const double seconds = total / (double)state.iterations();
		auto found = SecondsPerLoop.find( name );
		// The end() test must come first: indexing a missing name would insert 0, which no
		// measured time could beat.
		if( found==SecondsPerLoop.end() || seconds<found->second ) SecondsPerLoop[name] = seconds;
		// For example, 0.2 s in total over 2 iterations is 0.2e9 / (2 * 10^7) = 10 ns.
		state.counters["ns/iteration"] = benchmark::Counter( total * 1e9 / ( (double)state.iterations() * N ) );
	}

	void BM_PlainOpenMPStatic( benchmark::State &state )
	{
		// The name is the key that Ratio looks up in main. If the two spellings differ, the ratio
		// line is silently left out.
		Measure( state , "plain static" , []{
			const long long n = (long long)N;
#pragma omp parallel for num_threads( ThreadPool::threadCount ) schedule( static )
			for( long long i=0 ; i<n ; i++ ) Body( (std::size_t)i );
		} );
	}

	void BM_PlainOpenMPDynamic( benchmark::State &state )
	{
		// The chunk of 128 equals the last argument BM_ParallelFor passes, to keep the dynamic
		// loops comparable; it splits N into 78125 chunks.
		Measure( state , "plain dynamic" , []{
			const long long n = (long long)N;
#pragma omp parallel for num_threads( ThreadPool::threadCount ) schedule( dynamic , 128 )
			for( long long i=0 ; i<n ; i++ ) Body( (std::size_t)i );
		} );
	}

	// The plain loop calling the body through a std::function, as ParallelFor
	// does: separates the cost of that call from the loop's own.
	void BM_PlainOpenMPStaticFunction( benchmark::State &state )
	{
		// Built once outside the timed lambda, so only the calls through it are measured, not its
		// construction.
		const std::function< void ( unsigned int , std::size_t ) > body = []( unsigned int , std::size_t i ){ Body( i ); };
		Measure( state , "plain static fn" , [&]{
			const long long n = (long long)N;
#pragma omp parallel for num_threads( ThreadPool::threadCount ) schedule( static )
			for( long long i=0 ; i<n ; i++ ) body( (unsigned int)omp_get_thread_num() , (std::size_t)i );
		} );
	}

	void BM_ParallelFor( benchmark::State &state , ThreadPool::ParallelType type , ThreadPool::ScheduleType schedule , const std::string &name )
	{
		Measure( state , name , [&]{
			ThreadPool::ParallelFor( 0 , N , []( unsigned int , std::size_t i ){ Body( i ); } , ThreadPool::threadCount , type , schedule , 128 );
		} );
	}
}

// Wall time is used because the main thread's CPU time would miss work done on other threads.
BENCHMARK( BM_PlainOpenMPStatic )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PlainOpenMPDynamic )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PlainOpenMPStaticFunction )->UseRealTime()->Unit( benchmark::kMillisecond );
// The arguments after the case name go to BM_ParallelFor in order; the last string is the key used
// in the summary.
BENCHMARK_CAPTURE( BM_ParallelFor , OpenMP_Static , ThreadPool::OpenMP , ThreadPool::Static , "open mp static" )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( BM_ParallelFor , OpenMP_Dynamic , ThreadPool::OpenMP , ThreadPool::Dynamic , "open mp dynamic" )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( BM_ParallelFor , Async_Static , ThreadPool::Async , ThreadPool::Static , "async static" )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( BM_ParallelFor , Async_Dynamic , ThreadPool::Async , ThreadPool::Dynamic , "async dynamic" )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( BM_ParallelFor , None , ThreadPool::None , ThreadPool::Dynamic , "none" )->UseRealTime()->Unit( benchmark::kMillisecond );

int main( int argc , char **argv )
{
	// "--threads=N" sets the thread count of every loop (default: the hardware's).
	for( int a=1 ; a<argc ; a++ ) if( std::string( argv[a] ).rfind( "--threads=" , 0 )==0 )
	{
		// The prefix is 10 characters long, so "--threads=4" leaves "4".
		ThreadPool::threadCount = (unsigned int)std::stoul( std::string( argv[a] ).substr( 10 ) );
		// Removes the flag by shifting later arguments down, since ReportUnrecognizedArguments
		// would reject it. Stepping a back then makes the loop examine the argument that moved
		// into this slot.
		for( int b=a ; b+1<argc ; b++ ) argv[b] = argv[b+1];
		argc-- , a--;
	}
	benchmark::Initialize( &argc , argv );
	if( benchmark::ReportUnrecognizedArguments( argc , argv ) ) return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	std::printf( "\nThreads: %u, iterations per loop: %zu\n" , ThreadPool::threadCount , N );
	for( const auto &[name , seconds] : SecondsPerLoop ) std::printf( "  %-16s %8.2f ms  %6.2f ns/iteration\n" , name.c_str() , seconds*1e3 , seconds*1e9/N );
	auto Ratio = []( const char *a , const char *b )
	{
		// A benchmark left out by a command-line filter has no entry, so its ratios are skipped.
		auto i = SecondsPerLoop.find( a ) , j = SecondsPerLoop.find( b );
		if( i==SecondsPerLoop.end() || j==SecondsPerLoop.end() ) return;
		// Above 1 means a is slower: 12 ms against 10 ms prints 1.20x.
		std::printf( "  %s / %s: %.2fx\n" , a , b , i->second / j->second );
	};
	Ratio( "open mp static" , "plain static" );
	// Against the static loop this includes the price of dynamic scheduling; the next ratio
	// compares like schedules.
	Ratio( "open mp dynamic" , "plain static" );
	Ratio( "open mp dynamic" , "plain dynamic" );
	Ratio( "plain static fn" , "plain static" );
	return 0;
}
