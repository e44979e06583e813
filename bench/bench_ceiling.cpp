// The machine's own ceiling for a speed-up from one thread to all, measured
// now: a program's speed-up is judged against what the host gives at that
// moment, since other load on a shared machine takes whole cores for a while.
//
//   bench_ceiling [threads] [trials]
//
// compute: a fixed floating-point loop without memory traffic, the same work
//   per thread, on one thread and then on all at once (speed-up = threads ×
//   one-thread time / all-thread wall); once in equal shares, each thread its
//   own, and once in short pieces that the threads claim one at a time (as
//   the program's loops mostly do), so that a thread sharing its core with
//   other load takes fewer.
// vectorised adds: multiply-adds over arrays in the first-level cache, in
//   equal shares; bound by arithmetic throughput, which hardware threads on
//   one core share, where the loop above is bound by latency.
// fresh fill: writing a freshly mapped 256 MB array (advised huge pages, as
//   the program's large arrays are), on one thread and split among all; it
//   includes the kernel's zeroing of each page when it is first touched.
// Each trial runs the four in turn; the medians print, and the best
// compute ratios.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <sys/mman.h>

#include "bench_ceiling.h"

namespace
{
	using Clock = std::chrono::steady_clock;

	double Seconds( Clock::time_point a , Clock::time_point b ){ return std::chrono::duration< double >( b-a ).count(); }

	// Four dependent chains the compiler cannot fold away.
	double Chain( unsigned int seed , int steps )
	{
		double a = 1.0 + seed*1e-9 , b = 1.1 , c = 1.2 , d = 1.3;
		for( int i=0 ; i<steps ; i++ )
		{
			a = a*0.9999999 + 1e-7 , b = b*0.9999998 + 2e-7;
			c = c*0.9999997 + 3e-7 , d = d*0.9999996 + 4e-7;
		}
		return a+b+c+d;
	}

	// Wall time of f( t ) on `threads` threads released together.
	template< typename F >
	double Team( unsigned int threads , F f )
	{
		std::barrier start( threads+1 ) , stop( threads+1 );
		std::vector< std::thread > team;
		for( unsigned int t=0 ; t<threads ; t++ ) team.emplace_back( [&,t]{ start.arrive_and_wait() ; f( t ) ; stop.arrive_and_wait(); } );
		start.arrive_and_wait();
		const Clock::time_point begin = Clock::now();
		stop.arrive_and_wait();
		const Clock::time_point end = Clock::now();
		for( std::thread &thread : team ) thread.join();
		return Seconds( begin , end );
	}

	volatile double sink;

	// A thread's work: some 50 ms, in one piece or in Pieces claimed ones.
	constexpr int Steps = 40000000 , Pieces = 50;

	double ComputeRatio( unsigned int threads , bool claimed )
	{
		auto Run = [&]( unsigned int count )
		{
			if( !claimed ) return Team( count , []( unsigned int t ){ sink = Chain( t , Steps ); } );
			std::atomic< unsigned int > next( 0 );
			return Team( count , [&]( unsigned int t )
			{
				double sum = 0;
				while( next.fetch_add( 1 )<count*Pieces ) sum += Chain( t , Steps/Pieces );
				sink = sum;
			} );
		};
		const double one = Run( 1 );
		return threads * one / Run( threads );
	}

	double AddsRatio( unsigned int threads )
	{
		// Some 50 ms a thread, as the loop above.
		const long long rounds = SorvaneBench::VectorAddRounds( 0.05 );
		auto Run = [&]( unsigned int count ){ return Team( count , [&]( unsigned int t ){ sink = SorvaneBench::VectorAdds( t , rounds ); } ); };
		const double one = Run( 1 );
		return threads * one / Run( threads );
	}

	double FillRatio( unsigned int threads )
	{
		constexpr std::size_t Bytes = std::size_t(256)<<20;
		auto Fill = [&]( unsigned int count )
		{
			void *memory = mmap( nullptr , Bytes , PROT_READ | PROT_WRITE , MAP_PRIVATE | MAP_ANONYMOUS , -1 , 0 );
			if( memory==MAP_FAILED ){ std::perror( "mmap" ) ; std::exit( 1 ); }
#ifdef MADV_HUGEPAGE
			(void)madvise( memory , Bytes , MADV_HUGEPAGE );
#endif
			char *bytes = static_cast< char * >( memory );
			const double wall = Team( count , [&]( unsigned int t )
			{
				const std::size_t begin = Bytes/count*t , end = t+1==count ? Bytes : Bytes/count*(t+1);
				std::memset( bytes+begin , 1 , end-begin );
			} );
			munmap( memory , Bytes );
			return wall;
		};
		const double one = Fill( 1 );
		return one / Fill( threads );
	}

	// The median, and the best where a disturbed one-thread run cannot inflate it.
	void Print( const char *name , std::vector< double > ratios , bool best )
	{
		std::sort( ratios.begin() , ratios.end() );
		std::printf( "%s %.1fx" , name , ratios[ ratios.size()/2 ] );
		if( best ) std::printf( " (best %.1fx)" , ratios.back() );
	}
}

int main( int argc , char *argv[] )
{
	const unsigned int hardware = std::max( 1u , std::thread::hardware_concurrency() );
	const unsigned int threads = argc>1 ? (unsigned int)std::max( 1 , std::atoi( argv[1] ) ) : hardware;
	const int trials = argc>2 ? std::max( 1 , std::atoi( argv[2] ) ) : 5;
	std::vector< double > shares , pieces , adds , fill;
	for( int i=0 ; i<trials ; i++ )
	{
		shares.push_back( ComputeRatio( threads , false ) );
		pieces.push_back( ComputeRatio( threads , true ) );
		adds.push_back( AddsRatio( threads ) );
		fill.push_back( FillRatio( threads ) );
	}
	std::printf( "raw ceiling, %u threads:" , threads );
	Print( " compute in equal shares" , shares , true );
	Print( ", in claimed pieces" , pieces , true );
	Print( ", vectorised adds" , adds , true );
	Print( ", fresh fill" , fill , false );
	std::printf( "\n" );
	return 0;
}
