// The built program: usage without --in, the checks of the loop settings
// taken from the command line, and the exit status of a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
	struct Outcome { int status ; std::string out , err; };

	std::string Quote( const std::string &s )
	{
		std::string q = "'";
		for( char c : s ) q += c=='\'' ? std::string( "'\\''" ) : std::string( 1 , c );
		return q + "'";
	}

	std::string Slurp( const std::filesystem::path &p ){ std::ifstream f( p ) ; std::stringstream s ; s << f.rdbuf() ; return s.str(); }

	Outcome Execute( const std::vector< std::string > &args )
	{
		static int counter = 0;
		const std::filesystem::path dir = std::filesystem::temp_directory_path() / ( "sorvane_program_test_" + std::to_string( getpid() ) + "_" + std::to_string( counter++ ) );
		std::filesystem::create_directories( dir );
		std::string command = Quote( SORVANE_BINARY );
		for( const std::string &a : args ) command.append( " " ).append( Quote( a ) );
		command.append( " > " ).append( Quote( ( dir / "out" ).string() ) ).append( " 2> " ).append( Quote( ( dir / "err" ).string() ) );
		int raw = std::system( command.c_str() );
		Outcome run{ WIFEXITED( raw ) ? WEXITSTATUS( raw ) : -1 , Slurp( dir / "out" ) , Slurp( dir / "err" ) };
		std::filesystem::remove_all( dir );
		return run;
	}

	int Count( const std::string &text , const std::string &what )
	{
		int n = 0;
		for( std::size_t p=text.find( what ) ; p!=std::string::npos ; p=text.find( what , p+1 ) ) n++;
		return n;
	}

	const std::string DepthLine = "\t[--depth <maximum reconstruction depth>=8]\n";
	const std::string LoopLines =
		"\t[--parallel <parallel type>=0]\n\t\t0] open mp\n\t\t1] async\n\t\t2] none\n"
		"\t[--schedule <schedue type>=1]\n\t\t0] static\n\t\t1] dynamic\n"
		"\t[--chunkSize <thread chunk size>=128]\n";
}

TEST( Program , UsageWithoutInput )
{
	Outcome run = Execute( {} );
	EXPECT_EQ( run.status , 0 );
	EXPECT_EQ( run.err , "" );
	EXPECT_EQ( run.out.rfind( std::string( "Usage: " ) + SORVANE_BINARY + "\n\t --in <input points>\n" , 0 ) , 0u ) << run.out;
	EXPECT_NE( run.out.find( DepthLine ) , std::string::npos );
	EXPECT_NE( run.out.find( LoopLines ) , std::string::npos );
	EXPECT_EQ( Count( run.out , "\n" ) , 51 );

	run = Execute( { "--depth" , "10" , "--verbose" } );
	EXPECT_EQ( run.status , 0 );
	EXPECT_NE( run.out.find( "\t[--depth <maximum reconstruction depth>=10]\n" ) , std::string::npos );

	// An unknown option warns, lists the options and the run goes on.
	run = Execute( { "--foo" } );
	EXPECT_EQ( run.status , 0 );
	EXPECT_EQ( Count( run.err , "[WARNING] " ) , 1 );
	EXPECT_NE( run.err.find( "\n          Sorvane::CmdLineParse\n          Invalid option: --foo\n\t--degree\n\t--bType\n" ) , std::string::npos ) << run.err;
	EXPECT_EQ( Count( run.err , "\n\t--" ) , 45 );
	EXPECT_NE( run.out.find( "Usage: " ) , std::string::npos );
}

TEST( Program , LoopSettingsOutsideTheirRangesFallBackToDefaults )
{
	struct Case { std::vector< std::string > args ; int warnings; };
	const Case cases[] =
	{
		{ { "--chunkSize" , "0" } , 1 },
		{ { "--chunkSize" , "-5" } , 1 },
		{ { "--parallel" , "7" } , 1 },
		{ { "--parallel" , "-1" } , 1 },
		{ { "--schedule" , "5" } , 1 },
		{ { "--chunkSize" , "0" , "--parallel" , "7" , "--schedule" , "5" } , 3 },
		{ { "--chunkSize" , "128" , "--parallel" , "0" , "--schedule" , "1" } , 0 },
	};
	for( const Case &c : cases )
	{
		std::string label;
		for( const std::string &a : c.args ) label += a + " ";
		Outcome run = Execute( c.args );
		EXPECT_EQ( run.status , 0 ) << label;
		EXPECT_EQ( Count( run.err , "[WARNING] " ) , c.warnings ) << label << run.err;
		EXPECT_EQ( Count( run.err , "\n          " ) , 2*c.warnings ) << label;
		EXPECT_NE( run.out.find( LoopLines ) , std::string::npos ) << label << run.out;
	}
}

TEST( Program , MemoryLimit )
{
#if defined( __SANITIZE_ADDRESS__ )
	GTEST_SKIP() << "the sanitizer's own address space exceeds any small limit";
#endif
	Outcome run = Execute( { "--maxMemory" , "1" } );
	EXPECT_EQ( run.status , 0 );
	EXPECT_EQ( run.err , "" );
	EXPECT_NE( run.out.find( DepthLine ) , std::string::npos );
}

TEST( Program , InputGivenEndsWithAnErrorBlockForNow )
{
	Outcome run = Execute( { "--in" , "points.ply" } );
	EXPECT_EQ( run.status , 1 );
	EXPECT_EQ( run.out , "" );
	EXPECT_EQ( run.err.rfind( "[ERROR] " , 0 ) , 0u ) << run.err;
	EXPECT_EQ( Count( run.err , "[ERROR] " ) , 1 );
	EXPECT_EQ( Count( run.err , "\n" ) , 3 );
}
