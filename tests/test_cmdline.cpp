// Command-line options: the parser's walk over the arguments, its warnings,
// lenient number conversion, the value echo and the usage text.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "CmdLineParser.h"
#include "MyMiscellany.h"

using namespace Sorvane;

namespace
{
	// Order matters: TableOrderAndDefaults compares this array with Options::Table index by index,
	// and OptionList prints it in this order for the invalid-option text. A new or moved table
	// entry needs the same change here.
	const char *const OptionNames[] =
	{
		"degree" , "bType" , "in" , "depth" , "out" , "xForm" , "solveDepth" , "envelope" , "width" , "scale" ,
		"verbose" , "cgAccuracy" , "kernelDepth" , "samplesPerNode" , "confidence" , "nonManifold" , "polygonMesh" , "ascii" , "showResidual" , "envelopeDepth" ,
		"noErode" , "baseDepth" , "baseVCycles" , "pointWeight" , "grid" , "tree" , "density" , "fullDepth" , "iters" , "data" ,
		"colors" , "gradients" , "linearFit" , "primalGrid" , "tempDir" , "exact" , "performance" , "maxMemory" , "inCore" , "parallel" ,
		"schedule" , "chunkSize" , "lowDepthCutOff" , "alignDir" , "gridCoordinates"
	};

	// Builds the listing expected after an invalid option, one line per name with a tab, two
	// dashes and the name as spelled in OptionNames.
	std::string OptionList( void )
	{
		std::string list;
		for( const char *name : OptionNames ) list += std::string( "\t--" ) + name + "\n";
		return list;
	}

	// The three lines of a parser warning, without the first line's location.
	std::string ParserWarning( const std::string &message ){ return "          Sorvane::CmdLineParse\n          " + message + "\n"; }

	// Counts the warning blocks in a capture and drops their first lines, whose
	// file path and line number are the build's.
	std::string WithoutLocations( const std::string &err , int &blocks )
	{
		std::string out;
		blocks = 0;
		std::size_t start = 0;
		while( start<err.size() )
		{
			std::size_t nl = err.find( '\n' , start );
			// The newline stays with the line, so the kept lines join up to exactly the captured
			// text. With no newline left, the line is the rest of the capture.
			std::string line = err.substr( start , nl==std::string::npos ? std::string::npos : nl-start+1 );
			// rfind with position 0 can match only at the start, so it is a prefix test. Both
			// marks must be present for a line to count as a block's first line; the two lines
			// built by ParserWarning have neither and are kept.
			if( line.rfind( "[WARNING] " , 0 )==0 && line.find( " (Line " )!=std::string::npos ) blocks++;
			else out += line;
			// Needed for termination: npos+1 wraps to 0, and the scan would begin again from the
			// first line.
			if( nl==std::string::npos ) break;
			start = nl+1;
		}
		return out;
	}

	// Every test starts from, and leaves, the options as static initialisation built them.
	class CmdLine : public testing::Test
	{
	protected:
		// One record serves all option types; only the field matching the option's type is filled
		// from it. An empty text stands for a null string value, which differs from a set but
		// empty string.
		struct Saved { bool isSet ; int i ; float f ; std::optional< std::string > text; };
		// Parallel to Options::Table: entry k belongs to the k-th option, so the table must not
		// change length or order between SetUp and TearDown.
		std::vector< Saved > _saved;

		void SetUp( void ) override
		{
			// The table has no stored length; a null pointer ends it.
			for( CmdLineReadable **o=Options::Table ; *o ; o++ )
			{
				Saved s{ (*o)->isSet , 0 , 0.f , std::nullopt };
				// The casts find the option's real type. An option that is none of the three fails
				// them all and has just its isSet saved.
				if( auto p = dynamic_cast< CmdLineParameter< int > * >( *o ) ) s.i = p->value;
				if( auto p = dynamic_cast< CmdLineParameter< float > * >( *o ) ) s.f = p->value;
				// The null check comes first because a std::string cannot be built from a null
				// pointer. The text is copied, so it outlives the buffer that TearDown deletes.
				if( auto p = dynamic_cast< CmdLineParameter< char * > * >( *o ) ; p && p->value ) s.text = p->value;
				_saved.push_back( s );
			}
		}
		void TearDown( void ) override
		{
			std::size_t k = 0;
			for( CmdLineReadable **o=Options::Table ; *o ; o++ , k++ )
			{
				const Saved &s = _saved[k];
				(*o)->isSet = s.isSet;
				if( auto p = dynamic_cast< CmdLineParameter< int > * >( *o ) ) p->value = s.i;
				if( auto p = dynamic_cast< CmdLineParameter< float > * >( *o ) ) p->value = s.f;
				if( auto p = dynamic_cast< CmdLineParameter< char * > * >( *o ) )
				{
					// The current value must be null or come from new[], which also binds any test
					// that assigns a string value directly. Deleting null does nothing.
					delete[] p->value;
					p->value = nullptr;
					// One extra char holds the terminator. Without saved text the value stays
					// null, which tests such as ValuedOptionLastKeepsDefault expect.
					if( s.text ){ p->value = new char[ s.text->size()+1 ] ; std::strcpy( p->value , s.text->c_str() ); }
				}
			}
		}

		// Parses the arguments (program name excluded); returns standard error.
		static std::string Parse( std::initializer_list< const char * > args )
		{
			// Writable copies, since the parser takes char* and the arguments are const. The
			// vector is complete before any pointer is taken; growing it later could move the
			// strings and leave argv dangling.
			std::vector< std::string > storage( args.begin() , args.end() );
			std::vector< char * > argv;
			for( std::string &s : storage ) argv.push_back( s.data() );
			// Ends the array with null as main's argv does; the count passed below leaves it out.
			argv.push_back( nullptr );
			testing::internal::CaptureStderr();
			CmdLineParse( (int)storage.size() , argv.data() , Options::Table );
			return testing::internal::GetCapturedStderr();
		}
	};

	// Compared character by character, so a change to wording, order or a default in the usage
	// text needs the same edit here. Number styles differ per option: scale shows 1.100000,
	// cgAccuracy 0.001 and pointWeight a factor in exponent form.
	const std::string DefaultUsage =
		"Usage: Sorvane\n"
		"\t --in <input points>\n"
		"\t[--envelope <input envelope>\n"
		"\t[--out <ouput triangle mesh>]\n"
		"\t[--grid <ouput grid>]\n"
		"\t[--tree <ouput fem tree>]\n"
		"\t[--degree <b-spline degree>=1]\n"
		"\t[--bType <boundary type>=3]\n"
		"\t\t1] free\n"
		"\t\t2] Dirichlet\n"
		"\t\t3] Neumann\n"
		"\t[--depth <maximum reconstruction depth>=8]\n"
		"\t[--solveDepth <maximum solution depth>=-1]\n"
		"\t[--width <grid width>]\n"
		"\t[--fullDepth <full depth>=5]\n"
		"\t[--envelopeDepth <envelope depth>=-1]\n"
		"\t[--baseDepth <coarse MG solver depth>]\n"
		"\t[--baseVCycles <coarse MG solver v-cycles>=1]\n"
		"\t[--scale <scale factor>=1.100000]\n"
		"\t[--samplesPerNode <minimum number of samples per node>=1.500000]\n"
		"\t[--pointWeight <interpolation weight>=2.000e+00 * <b-spline degree>]\n"
		"\t[--iters <iterations>=8]\n"
		"\t[--exact]\n"
		"\t[--data <pull factor>=32.000000]\n"
		"\t[--colors]\n"
		"\t[--gradients]\n"
		"\t[--parallel <parallel type>=0]\n"
		"\t\t0] open mp\n"
		"\t\t1] async\n"
		"\t\t2] none\n"
		"\t[--schedule <schedue type>=1]\n"
		"\t\t0] static\n"
		"\t\t1] dynamic\n"
		"\t[--chunkSize <thread chunk size>=128]\n"
		"\t[--lowDepthCutOff <low depth cut-off>=0.000000]\n"
		"\t[--alignDir <alignment direction>=2]\n"
		"\t[--confidence]\n"
		"\t[--nonManifold]\n"
		"\t[--polygonMesh]\n"
		"\t[--cgAccuracy <cg solver accuracy>=0.001]\n"
		"\t[--maxMemory <maximum memory (in GB)>=0]\n"
		"\t[--noErode]\n"
		"\t[--gridCoordinates]\n"
		"\t[--performance]\n"
		"\t[--density]\n"
		"\t[--linearFit]\n"
		"\t[--primalGrid]\n"
		"\t[--ascii]\n"
		"\t[--tempDir]\n"
		"\t[--inCore]\n"
		"\t[--verbose]\n";
}

TEST_F( CmdLine , TableOrderAndDefaults )
{
	std::size_t k = 0;
	for( CmdLineReadable **o=Options::Table ; *o ; o++ , k++ )
	{
		// An assertion that stops the test, because the next lines index OptionNames with k. It
		// catches a table that is too long; the count check after the loop catches one that is too
		// short.
		ASSERT_LT( k , std::size( OptionNames ) );
		EXPECT_STREQ( (*o)->optionName , OptionNames[k] );
		EXPECT_FALSE( (*o)->isSet ) << OptionNames[k];
	}
	EXPECT_EQ( k , std::size( OptionNames ) );
	EXPECT_EQ( Options::Depth.value , 8 );
	EXPECT_EQ( Options::Schedule.value , 1 );
	EXPECT_EQ( Options::ChunkSize.value , 128 );
	// The f suffix matters: the double 1.1 is not equal to the float nearest to it.
	EXPECT_EQ( Options::Scale.value , 1.1f );
	EXPECT_EQ( Options::In.value , nullptr );
}

TEST_F( CmdLine , UsageTextGolden )
{
	// Must run before the first Parse, while the options still hold their defaults.
	EXPECT_EQ( UsageText( "Sorvane" ) , DefaultUsage );

	// Values given on the command line replace the defaults in the text; the
	// interpolation weight always shows the constant.
	EXPECT_EQ( Parse( { "--depth" , "10" , "--pointWeight" , "7" } ) , "" );
	std::string expected = DefaultUsage;
	const std::string depthLine = "<maximum reconstruction depth>=8]";
	expected.replace( expected.find( depthLine ) , depthLine.size() , "<maximum reconstruction depth>=10]" );
	EXPECT_EQ( UsageText( "Sorvane" ) , expected );

	testing::internal::CaptureStdout();
	PrintUsage( "prog" );
	// Only the program name differs, so the text from the first newline on is reused. It still
	// shows depth 10, left by the Parse above.
	EXPECT_EQ( testing::internal::GetCapturedStdout() , "Usage: prog" + expected.substr( expected.find( '\n' ) ) );
}

TEST_F( CmdLine , InvalidOptionsListTheTable )
{
	// An unknown name, an empty name, and a name with its value attached. The text after the
	// dashes is matched whole, so "--depth=10" is not the depth option and depth stays 8.
	for( const char *arg : { "--foo" , "--" , "--depth=10" } )
	{
		int blocks = 0;
		std::string err = WithoutLocations( Parse( { arg } ) , blocks );
		EXPECT_EQ( blocks , 1 ) << arg;
		EXPECT_EQ( err , ParserWarning( std::string( "Invalid option: " ) + arg ) + OptionList() ) << arg;
	}
	EXPECT_EQ( Options::Depth.value , 8 );
	EXPECT_FALSE( Options::Depth.isSet );

	// Parsing goes on after the invalid option.
	int blocks = 0;
	WithoutLocations( Parse( { "--nope" , "--depth" , "6" } ) , blocks );
	EXPECT_EQ( blocks , 1 );
	EXPECT_EQ( Options::Depth.value , 6 );
}

TEST_F( CmdLine , ParserEdgeCases )
{
	// Names match without regard to case; the last of repeated options wins.
	EXPECT_EQ( Parse( { "--DEPTH" , "10" } ) , "" );
	EXPECT_EQ( Options::Depth.value , 10 );
	EXPECT_TRUE( Options::Depth.isSet );
	EXPECT_EQ( Parse( { "--depth" , "10" , "--depth" , "11" , "--out" , "a.ply" , "--OUT" , "b.ply" } ) , "" );
	EXPECT_EQ( Options::Depth.value , 11 );
	EXPECT_STREQ( Options::Out.value , "b.ply" );

	// The next argument is always the value, even when it looks like an option.
	EXPECT_EQ( Parse( { "--depth" , "--verbose" } ) , "" );
	// "--verbose" is consumed as the depth and has no leading digits, so it converts to 0 and
	// never reaches the flag.
	EXPECT_EQ( Options::Depth.value , 0 );
	EXPECT_FALSE( Options::Verbose.isSet );
}

TEST_F( CmdLine , ValuedOptionLastKeepsDefault )
{
	// With nothing after the name there is no value to take: the option stays unset, keeps its
	// default and gives no warning.
	EXPECT_EQ( Parse( { "--depth" } ) , "" );
	EXPECT_EQ( Options::Depth.value , 8 );
	EXPECT_FALSE( Options::Depth.isSet );
	EXPECT_EQ( Parse( { "--in" } ) , "" );
	EXPECT_FALSE( Options::In.isSet );
	EXPECT_EQ( Options::In.value , nullptr );
}

TEST_F( CmdLine , ArgumentsThatAreNotOptions )
{
	// The expected warnings are joined in argument order. "-depth" is no option and so takes no
	// value, which leaves "9" to be reported by itself: two blocks.
	struct Case { std::vector< const char * > args ; std::string warnings ; int blocks; };
	const std::string form = "Parameter name should be of the form --<name>: ";
	const Case cases[] =
	{
		{ { "-depth" , "9" } , ParserWarning( form + "-depth" ) + ParserWarning( form + "9" ) , 2 },
		{ { "--verbose" , "3" } , ParserWarning( form + "3" ) , 1 },
		{ { "" } , ParserWarning( form ) , 1 },
		{ { "-" } , ParserWarning( form + "-" ) , 1 },
	};
	// Options are not restored between cases, so the flag set by the second case is still set
	// after the loop.
	for( const Case &c : cases )
	{
		std::vector< std::string > storage( c.args.begin() , c.args.end() );
		std::vector< char * > argv;
		for( std::string &s : storage ) argv.push_back( s.data() );
		testing::internal::CaptureStderr();
		// No null is appended here, so the count alone tells the parser where the arguments end.
		CmdLineParse( (int)argv.size() , argv.data() , Options::Table );
		int blocks = 0;
		EXPECT_EQ( WithoutLocations( testing::internal::GetCapturedStderr() , blocks ) , c.warnings ) << c.args[0];
		EXPECT_EQ( blocks , c.blocks ) << c.args[0];
	}
	EXPECT_EQ( Options::Depth.value , 8 );
	EXPECT_TRUE( Options::Verbose.isSet );
}

TEST_F( CmdLine , LenientNumbers )
{
	struct IntCase { const char *text ; int value; };
	// Leading blanks and a sign are accepted, and reading stops at the first character that does
	// not fit: "0x10" ends at the x and gives 0, "3.9" ends at the point and gives 3. No digits at
	// all give 0.
	const IntCase ints[] =
	{
		{ "12" , 12 } , { "  12" , 12 } , { "\t-7" , -7 } , { "+5" , 5 } , { "12abc" , 12 } , { "abc" , 0 } , { "" , 0 } , { "0x10" , 0 } , { "3.9" , 3 } ,
		{ "2147483647" , INT_MAX } , { "-2147483648" , INT_MIN } ,
		// Out of range: clamped, never undefined.
		{ "2147483648" , INT_MAX } , { "99999999999999999999" , INT_MAX } , { "-99999999999999999999" , INT_MIN } ,
	};
	for( const IntCase &c : ints ) EXPECT_EQ( ParseInteger( c.text ) , c.value ) << '"' << c.text << '"';

	struct RealCase { const char *text ; float value; };
	// "3.4028235677973366e38" lies just under the midpoint between FLT_MAX and 2^128. Read as a
	// double it becomes that midpoint, and narrowing to float rounds the tie to infinity; reading
	// it straight to float would give FLT_MAX.
	const RealCase reals[] =
	{
		{ "1.1" , 1.1f } , { " 2.5x" , 2.5f } , { "-0.25" , -0.25f } , { "1e3" , 1000.f } , { "abc" , 0.f } , { "" , 0.f } ,
		{ "3.4028235e38" , FLT_MAX } , { "-3.40282356e38" , -FLT_MAX } , { "3.4028235677973366e38" , INFINITY } ,
		{ "1e999" , INFINITY } , { "-1e999" , -INFINITY } , { "1e300" , INFINITY } , { "-1e300" , -INFINITY } , { "1e-999" , 0.f } ,
	};
	for( const RealCase &c : reals ) EXPECT_EQ( ParseReal( c.text ) , c.value ) << '"' << c.text << '"';
	// Tested apart from the table because NaN compares unequal even to itself.
	EXPECT_TRUE( std::isnan( ParseReal( "nan" ) ) );

	// The same conversions through the options.
	EXPECT_EQ( Parse( { "--depth" , "99999999999999999999" , "--scale" , "1e999" , "--iters" , "x" } ) , "" );
	EXPECT_EQ( Options::Depth.value , INT_MAX );
	EXPECT_EQ( Options::Scale.value , INFINITY );
	EXPECT_EQ( Options::Iters.value , 0 );
	// Unlike a missing value, an unreadable one still marks the option as set, with value 0.
	EXPECT_TRUE( Options::Iters.isSet );
}

TEST_F( CmdLine , FormatValueForTheEcho )
{
	// Long enough to show up any fixed-size buffer in parsing or formatting.
	const std::string longText( 100000 , 'p' );
	EXPECT_EQ( Parse( { "--verbose" , "--in" , longText.c_str() , "--depth" , "-3" , "--scale" , "1.1" , "--cgAccuracy" , "0.0001" } ) , "" );
	EXPECT_EQ( Options::Verbose.formatValue() , "" );
	EXPECT_EQ( Options::In.formatValue() , longText );
	// Out was not given, so its null value must format as empty text.
	EXPECT_EQ( Options::Out.formatValue() , "" );
	EXPECT_EQ( Options::Depth.formatValue() , "-3" );
	EXPECT_EQ( Options::Scale.formatValue() , "1.100000" );
	EXPECT_EQ( Options::CGSolverAccuracy.formatValue() , "0.000100" );
	// Assigned directly, without the parser; TearDown puts the old value back.
	Options::Width.value = 3e38f;
	EXPECT_EQ( Options::Width.formatValue().size() , 46u );	// 39 digits, the point and six decimals
}
