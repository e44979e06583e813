// Whole runs of the program: hostile inputs and outputs, each an "[ERROR]"
// block with status 1 that leaves no file in the output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_program_util.h"

using namespace ProgramTest;

namespace
{
	std::vector< std::string > FilesIn( const std::filesystem::path &dir )
	{
		std::vector< std::string > names;
		for( const auto &e : std::filesystem::directory_iterator( dir ) ) names.push_back( e.path().filename().string() );
		return names;
	}

	const std::string Points = AsciiPly( "x y z nx ny nz" , "0 0 0 0 0 1\n1 0 0 1 0 0\n0 1 0 0 1 0\n" , 3 );
}

TEST( ProgramRuns , HostileInputsLeaveNoOutput )
{
	Inputs inputs;
	const std::string good = inputs.write( "points.ply" , Points );
	std::string binary = "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nend_header\n";
	binary += std::string( 4*24-10 , '\0' );
	struct Case { std::vector< std::string > args ; std::string message; };
	const Case cases[] =
	{
		{ { "--in" , inputs.path( "missing.ply" ) } , "Failed to open ply file for reading: " + inputs.path( "missing.ply" ) },
		{ { "--in" , inputs.path( "missing.txt" ) } , "Failed to open file for reading: " + inputs.path( "missing.txt" ) },
		{ { "--in" , inputs.write( "garbage.ply" , "this is not a ply file\n" ) } , "Failed to open ply file for reading: " },
		{ { "--in" , inputs.write( "cut.ply" , binary ) } , "Element 'vertex' declares 4 items, more than the file holds" },
		{ { "--in" , good , "--xForm" , inputs.write( "singular.xf" , "1 0 0 0 1 0 0 0 0 0 1 0 0 0 0 1" ) } , "Transform is singular" },
		// A grid deeper than memory is refused before anything is read.
		{ { "--in" , good , "--grid" , inputs.path( "out/grid" ) , "--depth" , "14" } , "The grid at depth 14 needs " },
#if !defined( __SANITIZE_ADDRESS__ )
		// The sanitizer's own address space exceeds any small limit.
		{ { "--in" , good , "--grid" , inputs.path( "out/grid" ) , "--depth" , "9" , "--maxMemory" , "1" } , "The grid at depth 9 needs " },
#endif
	};
	std::filesystem::create_directories( inputs.dir / "out" );
	for( const Case &c : cases )
	{
		std::vector< std::string > args = c.args;
		for( const char *output : { "--out" , "--tree" } ) if( std::find( args.begin() , args.end() , std::string( output ) )==args.end() )
		{
			args.push_back( output );
			args.push_back( inputs.path( std::string( "out/" ) + ( output+2 ) ) );
		}
		std::string label;
		for( const std::string &a : args ) label += a + " ";
		const Outcome run = Execute( args );
		EXPECT_TRUE( OneError( run , c.message ) ) << label;
		EXPECT_TRUE( FilesIn( inputs.dir / "out" ).empty() ) << label;
	}
}
