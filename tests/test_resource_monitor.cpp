// The resource monitor's report and life cycle, and the platform layer's
// memory counters, memory limit and clocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "MyMiscellany.h"

using namespace Sorvane;

namespace
{
	struct Figures { double seconds , sampled , peak; };

	// Reads the three figures and checks the text is exactly of the report's shape.
	Figures Parse( const std::string &report )
	{
		Figures f{ -1 , -1 , -1 };
		EXPECT_EQ( std::sscanf( report.c_str() , "%lf (s), %lf (MB) / %lf (MB)" , &f.seconds , &f.sampled , &f.peak ) , 3 ) << report;
		char again[256];
		std::snprintf( again , sizeof( again ) , "%.1f (s), %.1f (MB) / %.1f (MB)" , f.seconds , f.sampled , f.peak );
		EXPECT_EQ( report , again );
		return f;
	}

	std::size_t ThreadsOfProcess( void )
	{
		std::size_t n = 0;
		for( auto &entry : std::filesystem::directory_iterator( "/proc/self/task" ) ){ (void)entry ; n++; }
		return n;
	}
}

TEST( ResourceMonitor , ReportFormatting )
{
	EXPECT_EQ( ResourceMonitor::Report( 0 , 1572864 , 1048576 ) , "0.0 (s), 1.5 (MB) / 1.0 (MB)" );
	EXPECT_EQ( ResourceMonitor::Report( 12.34 , 891813888 , 944977101 ) , "12.3 (s), 850.5 (MB) / 901.2 (MB)" );
	EXPECT_EQ( ResourceMonitor::Report( 0.04 , 0 , 0 ) , "0.0 (s), 0.0 (MB) / 0.0 (MB)" );
	// Large figures stay in fixed notation.
	EXPECT_EQ( ResourceMonitor::Report( 1234567.0 , 1ull<<50 , 1ull<<40 ) , "1234567.0 (s), 1073741824.0 (MB) / 1048576.0 (MB)" );
}

TEST( ResourceMonitor , ReportSamplesAndReset )
{
	ResourceMonitor monitor;
	Figures first = Parse( monitor.report() );
	EXPECT_EQ( first.seconds , 0.0 );
	EXPECT_EQ( first.sampled , 0.0 );	// no sample is taken before one period
	EXPECT_GT( first.peak , 0.0 );

	// Touch some memory, and let a few samples be taken.
	std::vector< char > block( 32<<20 , 1 );
	volatile char *touch = block.data();	// so that no compiler elides the block
	touch[ block.size()-1 ] = 2;
	std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
	EXPECT_GT( monitor.sampledPeakBytes() , 32u<<20 );
	Figures later = Parse( monitor.report() );
	EXPECT_GT( later.seconds , 0.0 );
	EXPECT_GT( later.sampled , 32.0 );
	EXPECT_GE( later.peak , first.peak );

	// After reset both the clock and the sampled peak start again; the
	// process's peak does not.  A sample can land between the reset and the
	// report, so allow a few attempts.
	bool zero = false;
	for( int attempt=0 ; attempt<5 && !zero ; attempt++ )
	{
		monitor.reset();
		Figures after = Parse( monitor.report() );
		EXPECT_EQ( after.seconds , 0.0 );
		EXPECT_GE( after.peak , later.peak );
		zero = after.sampled==0.0;
	}
	EXPECT_TRUE( zero );
	block[0] = 2;
}

// A joined thread may linger in the task list for an instant only: the count
// of threads, once it has settled on the one expected (or after 100 ms).
static std::size_t SettledThreadCount( std::size_t expected )
{
	std::size_t count = ThreadsOfProcess();
	for( int wait=0 ; wait<100 && count!=expected ; wait++ ) std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) ) , count = ThreadsOfProcess();
	return count;
}

TEST( ResourceMonitor , DestructionEndsTheSampler )
{
	const std::size_t before = ThreadsOfProcess();
	for( int i=0 ; i<4 ; i++ )
	{
		ResourceMonitor monitor;
		// The previous round's sampler may still be leaving.
		EXPECT_EQ( SettledThreadCount( before+1 ) , before+1 );
		if( i&1 ) std::this_thread::sleep_for( std::chrono::milliseconds( 25 ) );
	}
	EXPECT_EQ( SettledThreadCount( before ) , before );
}

TEST( Platform , CountersAndClocks )
{
	const std::size_t resident = CurrentResidentBytes();
	EXPECT_GT( resident , 0u );
	{
		std::vector< char > block( 64<<20 , 1 );
		// Touched through a volatile pointer, so that no compiler elides the block.
		volatile char *touch = block.data();
		touch[ block.size()-1 ] = 2;
		EXPECT_GE( CurrentResidentBytes() , resident + ( 60<<20 ) );
	}
	EXPECT_GE( PeakResidentBytes() , CurrentResidentBytes() / 2 );
	EXPECT_GE( HardwareThreadCount() , 1u );

	// Wall time has millisecond resolution.
	const double t = WallTime();
	EXPECT_NEAR( t*1000 , std::round( t*1000 ) , 1e-3 );
	EXPECT_GT( t , 1.6e9 );

	const double c0 = CPUTime();
	volatile double x = 0;
	for( long i=0 ; i<20000000 && CPUTime()-c0<0.02 ; i++ ) x = x + std::sqrt( (double)i );
	EXPECT_GT( CPUTime() , c0 );
}

#if !defined( __SANITIZE_ADDRESS__ )
namespace
{
	void LimitAndCheck( int gigabytes )
	{
		SetMemoryLimitGB( gigabytes );
		struct rlimit limit;
		getrlimit( RLIMIT_AS , &limit );
		std::exit( limit.rlim_cur==( (rlim_t)gigabytes<<30 ) ? 0 : 2 );
	}

	void LimitAboveHardLimit( void )
	{
		struct rlimit limit;
		getrlimit( RLIMIT_AS , &limit );
		limit.rlim_max = limit.rlim_cur = (rlim_t)3<<30;
		if( setrlimit( RLIMIT_AS , &limit ) ) std::exit( 3 );
		SetMemoryLimitGB( 5 );
		getrlimit( RLIMIT_AS , &limit );
		std::exit( limit.rlim_cur==( (rlim_t)3<<30 ) ? 1 : 0 );
	}
}

TEST( PlatformDeathTest , MemoryLimit )
{
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	EXPECT_EXIT( LimitAndCheck( 2 ) , testing::ExitedWithCode( 0 ) , "^$" );
	// Without the privilege to raise a hard limit, the limit stays and a warning says so.
	if( geteuid()!=0 )
	{
		EXPECT_EXIT( LimitAboveHardLimit() , testing::ExitedWithCode( 1 ) , "^\\[WARNING\\] [^\n]*\n {10}Sorvane::SetMemoryLimitGB\n {10}Failed to set memory limit\n$" );
	}
}
#endif
