// The built program: usage without --in, the checks of the loop settings
// taken from the command line, the banner and option echo, the errors of the
// input kind, configuration and inputs, and the exit status of a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_program_util.h"

using namespace ProgramTest;

namespace
{
	// The number after ">=" is the option's current value, not a fixed default: the usage test
	// expects 10 there once --depth 10 is given.
	const std::string DepthLine = "\t[--depth <maximum reconstruction depth>=8]\n";
	// These lines carry the default values 0, 1 and 128, so finding them in the usage also proves
	// that a rejected setting was put back.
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
	// rfind with position 0 can match only at the start, so this tests a prefix.
	EXPECT_EQ( run.out.rfind( std::string( "Usage: " ) + SORVANE_BINARY + "\n\t --in <input points>\n" , 0 ) , 0u ) << run.out;
	EXPECT_NE( run.out.find( DepthLine ) , std::string::npos );
	EXPECT_NE( run.out.find( LoopLines ) , std::string::npos );
	// The line count covers the whole usage text; an option added to or removed from it must be
	// followed here.
	EXPECT_EQ( Count( run.out , "\n" ) , 51 );

	// Options are parsed before the missing --in is noticed, so the usage shows the value just
	// given.
	run = Execute( { "--depth" , "10" , "--verbose" } );
	EXPECT_EQ( run.status , 0 );
	EXPECT_NE( run.out.find( "\t[--depth <maximum reconstruction depth>=10]\n" ) , std::string::npos );

	// An unknown option warns, lists the options and the run goes on.
	run = Execute( { "--foo" } );
	EXPECT_EQ( run.status , 0 );
	EXPECT_EQ( Count( run.err , "[WARNING] " ) , 1 );
	EXPECT_NE( run.err.find( "\n          Sorvane::CmdLineParse\n          Invalid option: --foo\n\t--degree\n\t--bType\n" ) , std::string::npos ) << run.err;
	// One line for each known option, so this number also changes with the option table.
	EXPECT_EQ( Count( run.err , "\n\t--" ) , 45 );
	EXPECT_NE( run.out.find( "Usage: " ) , std::string::npos );
}

TEST( Program , LoopSettingsOutsideTheirRangesFallBackToDefaults )
{
	struct Case { std::vector< std::string > args ; int warnings; };
	// The rows take zero, a negative value and a value past the last choice. Three bad settings in
	// one command give three warnings, so the first does not hide the others; the last row passes
	// the defaults explicitly and must stay silent.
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
		// Each warning block has two continuation lines indented by ten spaces, so three warnings
		// give six.
		EXPECT_EQ( Count( run.err , "\n          " ) , 2*c.warnings ) << label;
		EXPECT_NE( run.out.find( LoopLines ) , std::string::npos ) << label << run.out;
	}
}

TEST( Program , MemoryLimit )
{
#if defined( __SANITIZE_ADDRESS__ )
	// AddressSanitizer reserves a huge range of addresses for its shadow memory. GTEST_SKIP
	// returns from the test, so the run below is compiled but not executed.
	GTEST_SKIP() << "the sanitizer's own address space exceeds any small limit";
#endif
	// Without --in the program only prints its usage, which must still succeed under the limit.
	Outcome run = Execute( { "--maxMemory" , "1" } );
	EXPECT_EQ( run.status , 0 );
	EXPECT_EQ( run.err , "" );
	EXPECT_NE( run.out.find( DepthLine ) , std::string::npos );
}

TEST( Program , MissingInputIsAnErrorBlock )
{
	Outcome run = Execute( { "--in" , "points.ply" } );
	EXPECT_EQ( run.status , 1 );
	// Nothing is printed to standard output because --verbose is absent; the error goes to
	// standard error alone.
	EXPECT_EQ( run.out , "" );
	EXPECT_EQ( run.err.rfind( "[ERROR] " , 0 ) , 0u ) << run.err;
	EXPECT_EQ( Count( run.err , "[ERROR] " ) , 1 );
	// The block is exactly three lines long, so extra output after the error would also fail.
	EXPECT_EQ( Count( run.err , "\n" ) , 3 );
}

namespace
{
	// Two vertices with normals, shared by the tests below. The truncated input in
	// RunInputsAndTheirErrors is cut from the end of this string, so changing the last row changes
	// what that case tests.
	const std::string Points = AsciiPly( "x y z nx ny nz" , "0 0 0 0 0 1\n1 0 0 1 0 0\n" , 2 );
	// A run that reconstructs: small and serial, so that it is quick.
	const std::vector< std::string > Quick = { "--depth" , "5" , "--parallel" , "2" };
	// The list is taken by value, so the caller's arguments stay untouched while the quick
	// settings are appended. Cases that stop with an error before reconstructing do not need it.
	std::vector< std::string > Quickly( std::vector< std::string > args ){ args.insert( args.end() , Quick.begin() , Quick.end() ) ; return args; }
	// The empty message stands for a run that succeeds.
	const std::string Reconstructs;
	::testing::AssertionResult Outcomes( const Outcome &run , const std::string &message )
	{
		if( !message.empty() ) return OneError( run , message );
		// Warnings are allowed here: only a non-zero status or an error block counts as failure.
		// Tests that care about warnings count them separately.
		if( run.status!=0 || Count( run.err , "[ERROR] " ) ) return ::testing::AssertionFailure() << "status " << run.status << "\n" << run.err;
		return ::testing::AssertionSuccess();
	}
	// The banner has two of these lines above the title and two below, and is compared character
	// by character.
	const std::string Stars = std::string( 61 , '*' ) + "\n";
	const std::string Banner = Stars + Stars + "** Running Sorvane Reconstruction (Version 18.60) **\n" + Stars + Stars;

}

TEST( Program , BannerAndOptionEcho )
{
	Inputs inputs;
	const std::string in = inputs.write( "points.ply" , Points );

	// Only --in and --verbose: two echo lines, the flag without a value.
	Outcome run = Execute( { "--in" , in , "--verbose" , "--parallel" , "2" } );
	EXPECT_TRUE( Outcomes( run , Reconstructs ) );
	// The expected prefix runs on into the first progress line, which proves that no further
	// option is echoed after --parallel. It stops before the numbers, which are not checked.
	EXPECT_EQ( run.out.rfind( Banner + "\t--in " + in + "\n\t--verbose\n\t--parallel 2\nInput Points / Samples: " , 0 ) , 0u ) << run.out;

	// The echo follows the table's order, reals in "%f", an empty value bare.
	run = Execute( { "--verbose" , "--tempDir" , "" , "--scale" , "1.5" , "--depth" , "6" , "--in" , in , "--degree" , "2" , "--parallel" , "2" } );
	EXPECT_TRUE( Outcomes( run , Reconstructs ) );
	EXPECT_EQ( run.out.rfind( Banner + "\t--degree 2\n\t--in " + in + "\n\t--depth 6\n\t--scale 1.500000\n\t--verbose\n\t--tempDir\n\t--parallel 2\nInput Points / Samples: " , 0 ) , 0u ) << run.out;

	// Without --verbose nothing reaches standard output.
	run = Execute( Quickly( { "--in" , in } ) );
	EXPECT_TRUE( Outcomes( run , Reconstructs ) );
	// Quickly adds no --verbose, so even a complete reconstruction has to stay silent here.
	EXPECT_EQ( run.out , "" );
}

TEST( Program , InputKindAndConfigurationErrors )
{
	Inputs inputs;
	const std::string good = inputs.write( "points.ply" , Points );
	const std::string text = inputs.write( "points.txt" , "0 0 0 0 0 1\n" );
	struct Case { std::vector< std::string > args ; std::string message; };
	// Braced lists are evaluated from left to right, so nonormals.ply is written by the first row
	// before the third row refers to it by path; moving the third row up would turn it into a
	// missing file. The row with --bType 0 and --degree 3 has two bad values and expects the
	// boundary message, so the boundary type is checked before the degree.
	const Case cases[] =
	{
		{ { "--in" , inputs.write( "nonormals.ply" , AsciiPly( "x y z ny nz" , "0 0 0 0 1\n" , 1 ) ) } , "Ply file does not contain normals\n" },
		{ { "--in" , inputs.write( "nothing.ply" , AsciiPly( "y z ny nz red" , "0 0 0 1 2\n" , 1 ) ) } , "Ply file does not contain positions\n" },
		// The input's kind is settled before the configuration.
		{ { "--in" , inputs.path( "nonormals.ply" ) , "--bType" , "0" } , "Ply file does not contain normals\n" },
		{ { "--in" , good , "--bType" , "0" , "--degree" , "3" } , "Not a valid boundary type: 0\n" },
		{ { "--in" , text , "--colors" , "--bType" , "7" } , "Not a valid boundary type: 7\n" },
		{ { "--in" , good , "--bType" , "2" , "--degree" , "3" } , "Only B-Splines of degree 1 - 2 are supported\n" },
		{ { "--in" , inputs.path( "missing.ply" ) } , "Failed to open ply file for reading: " + inputs.path( "missing.ply" ) + "\n" },
		{ { "--in" , inputs.path( "missing.txt" ) } , "Failed to open file for reading: " + inputs.path( "missing.txt" ) + "\n" },
		{ { "--in" , inputs.write( "empty.ply" , "" ) } , "Failed to open ply file for reading: " },
		// Every configuration that exists gets as far as the reconstruction.
		{ Quickly( { "--in" , good , "--bType" , "1" , "--degree" , "2" } ) , Reconstructs },
		{ Quickly( { "--in" , inputs.write( "extra.ply" , AsciiPly( "x y z nx ny nz value" , "0 0 0 0 0 1 4\n1 0 0 1 0 0 5\n" , 2 ) ) , "--bType" , "2" } ) , Reconstructs },
		{ Quickly( { "--in" , inputs.write( "colours.txt" , "0 0 0 0 0 1 255 0 0\n1 0 0 1 0 0 0 255 0\n" ) , "--colors" , "--degree" , "2" , "--bType" , "3" } ) , Reconstructs },
	};
	for( const Case &c : cases )
	{
		// The label joins the arguments so that a failure names the command that caused it.
		std::string label;
		for( const std::string &a : c.args ) label += a + " ";
		Outcome run = Execute( c.args );
		EXPECT_TRUE( Outcomes( run , c.message ) ) << label;
		// No row passes --verbose, so output must be empty for successes and errors alike.
		EXPECT_EQ( run.out , "" ) << label;
	}
}

TEST( Program , RunInputsAndTheirErrors )
{
	Inputs inputs;
	const std::string in = inputs.write( "points.ply" , Points );
	// The translation stands in the last row, so this moves points by 5 along x. The fourth value
	// of each row must be 0 0 0 1 from top to bottom for the transform to be affine.
	const std::string translate = inputs.write( "translate.xf" , "1 0 0 0\n0 1 0 0\n0 0 1 0\n5 0 0 1\n" );
	// A single face with four corners, which is refused because an envelope must consist of
	// triangles.
	const std::string quads = inputs.write( "quads.ply" , "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n" );
	// The same layout with one three-cornered face, and with normals as extra vertex properties
	// that must not disturb reading.
	const std::string triangle = inputs.write( "triangle.ply" , "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n3 0 1 2\n" );
	struct Case { std::vector< std::string > args ; std::string message; };
	// short.xf has 15 values instead of 16, singular.xf has two equal rows, and projective.xf has
	// a 1 as the fourth value of its first row. Cutting four characters from Points leaves "1 0 0
	// 1 " as the last vertex, four values where six are declared.
	const Case cases[] =
	{
		{ { "--in" , in , "--xForm" , inputs.write( "short.xf" , "1 0 0 0 0 1 0 0 0 0 1 0 5 0 0" ) } , "Failed to read xform\n" },
		{ { "--in" , in , "--xForm" , inputs.write( "singular.xf" , "1 0 0 0 1 0 0 0 0 0 1 0 0 0 0 1" ) } , "Transform is singular" },
		{ { "--in" , in , "--xForm" , inputs.write( "projective.xf" , "1 0 0 1 0 1 0 0 0 0 1 0 0 0 0 1" ) } , "Transform is not affine" },
		{ Quickly( { "--in" , in , "--xForm" , translate } ) , Reconstructs },
		{ { "--in" , in , "--xForm" , translate , "--envelope" , quads } , "Not a simplex\n" },
		{ { "--in" , in , "--envelope" , inputs.path( "missing.ply" ) } , "Could not create ply file for reading: " + inputs.path( "missing.ply" ) + "\n" },
		{ Quickly( { "--in" , in , "--xForm" , translate , "--envelope" , triangle , "--inCore" } ) , Reconstructs },
		{ { "--in" , inputs.write( "cut.ply" , Points.substr( 0 , Points.size()-4 ) ) , "--inCore" } , "Too few values in an item of element 'vertex'\n" },
	};
	for( const Case &c : cases )
	{
		std::string label;
		for( const std::string &a : c.args ) label += a + " ";
		Outcome run = Execute( c.args );
		EXPECT_TRUE( Outcomes( run , c.message ) ) << label;
		// Errors and successes alike must come without warnings, so an unreadable transform cannot
		// pass as a mere warning in this table.
		EXPECT_EQ( Count( run.err , "[WARNING] " ) , 0 ) << label << run.err;
	}

	// A missing transform file only warns; the run goes on.
	Outcome run = Execute( Quickly( { "--in" , in , "--xForm" , inputs.path( "missing.xf" ) } ) );
	EXPECT_TRUE( Outcomes( run , Reconstructs ) );
	// The warning must be the very first thing on standard error.
	EXPECT_EQ( run.err.rfind( "[WARNING] " , 0 ) , 0u ) << run.err;
	EXPECT_NE( run.err.find( "\n          Could not read x-form from: " + inputs.path( "missing.xf" ) + "\n" ) , std::string::npos ) << run.err;
}

// A pipe cannot be read twice: text points from one are read into memory
// once; a PLY input, whose header is read before the run opens it again, is
// refused instead of being taken as empty.
TEST( Program , PipedInput )
{
	Inputs inputs;
	const std::string text = inputs.write( "points.txt" , "0 0 0 0 0 1\n1 0 0 1 0 0\n" );
	// The second argument of Execute supplies standard input, which the program then opens by
	// name. The name does not end in .ply, so the data is read as text points.
	Outcome run = Execute( Quickly( { "--in" , "/dev/stdin" } ) , text );
	EXPECT_TRUE( Outcomes( run , Reconstructs ) );

	const std::string fifo = inputs.path( "pipe.ply" );
	// ASSERT stops the test here, since without the pipe the run would report a missing file
	// instead.
	ASSERT_EQ( mkfifo( fifo.c_str() , 0600 ) , 0 );
	// Nothing ever opens this pipe for writing, and an ordinary open for reading would wait for a
	// writer. The refusal therefore has to come before any such open, or the test would hang.
	run = Execute( { "--in" , fifo } );
	EXPECT_TRUE( OneError( run , "PLY input must be a file that can be read more than once, not a pipe or a device: " + fifo + "\n" ) );
}
