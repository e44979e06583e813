// The progress lines of a reconstruction as data: labels and their widths,
// which lines a verbose run prints in which order, their format, silence
// without verbose, the node counts of the statistics line; and the result
// record as the driver creates it.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Reconstructors.h"
#include "test_evaluation_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using Reconstructor::ProgressLine;

namespace
{
	// Matches text against a pattern in which '@' stands for a fixed-point
	// number with one decimal (digits, '.', one digit); all else is literal.
	bool Matches( const std::string &text , const std::string &pattern )
	{
		// The index t marks the next unread character of text, and each pattern character has to
		// consume its share from there.
		std::size_t t = 0;
		// The bounds test comes first, so at the end of text this yields false instead of reading
		// past it.
		auto digit = [&]( void ){ return t<text.size() && text[t]>='0' && text[t]<='9'; };
		for( char c : pattern )
		{
			if( c=='@' )
			{
				// At least one digit is required before the point, so ".5" fails while "12.5"
				// passes.
				if( !digit() ) return false;
				while( digit() ) t++;
				// The order of the tests matters: t++ steps over the point, so the digit() after
				// it looks at the first decimal.
				if( t>=text.size() || text[t++]!='.' || !digit() ) return false;
				// Exactly one decimal is consumed. A second one stays in text and has to match the
				// next pattern character.
				t++;
			}
			else if( t>=text.size() || text[t++]!=c ) return false;
		}
		// Text left over after the pattern ends is a mismatch, so extra output cannot slip
		// through.
		return t==text.size();
	}
}

TEST( ReconstructionProgress , LabelsAndWidths )
{
	// Label lengths in table order, including padding and the trailing space; the last, 11, is
	// "Iso-Value: ".
	const std::vector< std::size_t > widths = { 51 , 24 , 24 , 24 , 24 , 48 , 50 , 24 , 46 , 24 , 24 , 24 , 68 , 14 , 24 , 13 , 11 };
	// A fatal check, because the loop indexes both tables with the same i.
	ASSERT_EQ( Reconstructor::ProgressLines.size() , widths.size() );
	for( std::size_t i=0 ; i<widths.size() ; i++ )
	{
		const Reconstructor::ProgressLineInfo &info = Reconstructor::ProgressLines[i];
		// Enumerators count from 1 in table order, so entry 0 must hold the line with value 1.
		EXPECT_EQ( static_cast< std::size_t >( info.line ) , i+1 );
		EXPECT_EQ( std::string( info.text ).size() , widths[i] ) << info.text;
	}
	EXPECT_STREQ( Reconstructor::Progress( ProgressLine::Envelope ).text , "#               Initialized envelope constraints: " );
	EXPECT_STREQ( Reconstructor::Progress( ProgressLine::IsoValue ).text , "Iso-Value: " );
}

TEST( ReconstructionProgress , LinesOfAVerboseRun )
{
	using L = ProgressLine;
	const std::vector< L > common = { L::InputPoints , L::ReadInput , L::KernelDensity , L::NormalField , L::PointDepth };
	// Closes each expected list, whatever the options.
	const std::vector< L > tail = { L::NodeCounts , L::MemoryUsage , L::LinearSystem , L::GotAverage , L::IsoValue };
	for( bool envelope : { false , true } ) for( bool aux : { false , true } )
		for( float pointWeight : { 0.f , 4.f , -1.f , std::numeric_limits< float >::quiet_NaN() } )
		{
			// A comparison with NaN is false, so NaN and -1 expect the same unscreened list as 0.
			const bool screened = pointWeight>0;
			std::vector< L > expected = common;
			if( envelope ) expected.push_back( L::Envelope );
			if( aux ) expected.push_back( L::AuxData );
			// Screening adds two lines, one on each side of the finalized tree. The lists thus run
			// from 12 lines with no option to 16 with all three.
			if( screened ) expected.push_back( L::PointInterpolation );
			expected.push_back( L::FinalizedTree );
			expected.push_back( L::FEMConstraints );
			if( screened ) expected.push_back( L::PointConstraints );
			expected.insert( expected.end() , tail.begin() , tail.end() );
			EXPECT_EQ( Reconstructor::VerboseProgressLines( envelope , aux , pointWeight ) , expected ) << envelope << aux << pointWeight;
		}
}

TEST( ReconstructionProgress , StageLinesOnlyWhenVerbose )
{
	ResourceMonitor monitor;
	monitor.reset();
	testing::internal::CaptureStdout();
	Reconstructor::PrintStageLine( false , ProgressLine::ReadInput , monitor );
	Reconstructor::PrintInputPointsLine( false , 10 , 3 );
	EXPECT_EQ( testing::internal::GetCapturedStdout() , "" );

	// The first capture has to be fetched before this one starts, since GoogleTest allows one
	// standard output capture at a time.
	testing::internal::CaptureStdout();
	Reconstructor::PrintStageLine( true , ProgressLine::ReadInput , monitor );
	Reconstructor::PrintStageLine( true , ProgressLine::Envelope , monitor );
	// The sample count is 2^32, which a 32-bit integer would cut to 0.
	Reconstructor::PrintInputPointsLine( true , 100000 , 4294967296ull );
	const std::string out = testing::internal::GetCapturedStdout();
	// Time and memory vary from run to run, so only their form is compared.
	const std::string report = "@ (s), @ (MB) / @ (MB)";
	EXPECT_TRUE( Matches( out ,
		"# Read input into tree: " + report + "\n" +
		"#               Initialized envelope constraints: " + report + "\n" +
		"Input Points / Samples: 100000 / 4294967296\n" ) ) << out;
	// Shows that the matcher can fail: '@' takes "0.1", and the remaining '2' meets the space
	// before "(s)".
	EXPECT_FALSE( Matches( "# Read input into tree: 0.12 (s), 1.0 (MB) / 2.0 (MB)" , "# Read input into tree: " + report ) );
}

// The one parallel pass gives the tree's four serial counts, whatever the
// thread count, schedule or loop mode; ghosts (the root among them) and
// Dirichlet-supported nodes at every depth, above the cut too.
TEST( ReconstructionProgress , NodeCountsOfTheStatisticsLine )
{
	SorvaneTest::Tree tree( 1 );
	SorvaneTest::BuildTree< 6 >( tree , 2 , 7 , 0.45 , 4 );
	std::size_t marked = 0;
	// Flags the nodes visited as 0, 3, 6 and so on.
	tree._root.processNodes( [&]( SorvaneTest::TreeNode *n ){ if( ( marked++ )%3==0 ) n->nodeData.setFlag( FEMTreeNodeData::DirichletSupported ); } );
	// The reference counts are taken after the flags are set, since the last one depends on them.
	const std::uint64_t all = tree.countAllNodes() , active = tree.countActiveNodes() , ghost = tree.countGhostNodes() , supported = tree.countDirichletSupportedNodes();
	ASSERT_GT( ghost , 1u );
	SorvaneTest::ThreadPoolSettings restore;
	const struct { unsigned int threads; ThreadPool::ParallelType type; } cases[] = { { 1 , ThreadPool::None } , { 3 , ThreadPool::OpenMP } , { 8 , ThreadPool::Async } , { 16 , ThreadPool::OpenMP } };
	for( const auto &c : cases )
	{
		// The settings are static members read by the pool, so they are set before the count
		// starts.
		ThreadPool::threadCount = c.threads , ThreadPool::parallelType = c.type;
		const Reconstructor::NodeCounts counts = Reconstructor::CountNodes( tree );
		EXPECT_EQ( counts.all , all ) << c.threads;
		EXPECT_EQ( counts.active , active ) << c.threads;
		EXPECT_EQ( counts.ghost , ghost ) << c.threads;
		EXPECT_EQ( counts.dirichletSupported , supported ) << c.threads;
	}
	// A tree that ends above the cut.
	SorvaneTest::Tree small( 1 );
	SorvaneTest::BuildTree< 6 >( small , 1 , 1 , 0 , 1 , false );
	const Reconstructor::NodeCounts counts = Reconstructor::CountNodes( small );
	EXPECT_EQ( counts.all , small.countAllNodes() );
	EXPECT_EQ( counts.ghost , small.countGhostNodes() );
}

TEST( ReconstructionResult , AsTheDriverCreatesIt )
{
	using Sigs = UIntPack< 3 , 3 , 3 >;
	{
		Reconstructor::Implicit< float , 3 , Sigs > implicit;
		// The transform starts as the 4x4 identity.
		for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ ) EXPECT_EQ( implicit.unitCubeToInput( r , c ) , r==c ? 1.f : 0.f );
		EXPECT_EQ( implicit.solution.size() , 0u );
		EXPECT_EQ( implicit.isoValue , 0.f );
		EXPECT_EQ( implicit.auxData , nullptr );
		EXPECT_EQ( implicit.tree._depthOffset , 1 );
	}
	{
		// This point type gets its dimension at run time, so the result takes a zero value to
		// learn it, here 4.
		Point< float > zero( 4 );
		Reconstructor::Implicit< float , 3 , Sigs , Point< float > > implicit( zero );
		EXPECT_EQ( implicit.auxDefault.dim , 4u );
		EXPECT_EQ( implicit.auxData , nullptr );
		// The result owns its auxiliary-data field.
		implicit.auxData = new typename decltype( implicit )::AuxDataField();
	}
}
