// Solver parameters and statistics: the defaults, the iteration policy (its
// modes, copies that keep their functions), the relaxation weights, and the
// console lines of a solve as golden strings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "FEMTree.h"
#include "test_femtree_util.h"
#include "test_pipeline_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

TEST( SolverInfo , Defaults )
{
	// Every expectation below reads this one untouched object, so a changed default shows up here
	// by field.
	const Tree::SolverInfo info;
	EXPECT_FALSE( info.wShapedCycles );
	EXPECT_EQ( info.cgMaxDepth , 0 );
	EXPECT_TRUE( info.cascadicDescent );
	EXPECT_EQ( info.slicesPerBlock , 1 );
	EXPECT_FALSE( info.computeSupportWeights );
	EXPECT_FALSE( info.computeProlongationWeights );
	// The arguments differ from 1 and from each other, so a result of 1 shows that the default
	// weight ignores both.
	EXPECT_EQ( info.descentWeightFunction( 0.25f , 3.f ) , 1.f );
	EXPECT_EQ( info.ascentWeightFunction( 7.f , -1.f ) , 1.f );
	EXPECT_EQ( info.iters.mode , 0 );
	// In mode 0 the cycle, leg and depth do not matter: the policy returns its stored count, here
	// 1.
	EXPECT_EQ( info.iters( 3 , true , 9 ) , 1 );
	EXPECT_EQ( info.cycleCount , 1 );
	EXPECT_EQ( info.cgAccuracy , 0. );
	EXPECT_TRUE( info.resetSolution );
	EXPECT_EQ( info.baseVCycles , 1 );
	EXPECT_FALSE( info.verbose );
	EXPECT_FALSE( info.showResidual );
	EXPECT_EQ( info.residualTable , 0 );

	const Tree::_SolverStats stats;
	EXPECT_EQ( stats.constraintsTime + stats.setupTime + stats.relaxTime + stats.rhsSquareNorm + stats.residualSquareNormBefore + stats.residualSquareNormAfter , 0. );
}

TEST( SolverInfo , IterationPolicyModesAndCopies )
{
	// The int converts to a policy in mode 0 with a count of 8. The count stays while the
	// functions are set below.
	IterationPolicy p = 8;
	EXPECT_EQ( p( 0 , false , 5 ) , 8 );
	p.depthFunction = []( int d ){ return 10*d; };
	p.legDepthFunction = []( bool down , int d ){ return down ? -d : d; };
	// Each argument lands in its own decimal place, so a swapped or lost one changes the result:
	// cycle 2, descending, depth 4 gives 200 + 10 + 4 = 214.
	p.cycleLegDepthFunction = []( int c , bool down , int d ){ return 100*c + ( down ? 10 : 0 ) + d; };
	struct Case { int mode ; int cycle ; bool descending ; int depth ; int expected; };
	// The mode alone picks the source: the count (0), or the function of depth (1), of leg and
	// depth (2), or of cycle, leg and depth (3). Modes outside 0 to 3, here 4 and -1, give 0
	// sweeps and do not throw.
	for( const Case &c : { Case{ 0 , 2 , true , 4 , 8 } , Case{ 1 , 2 , true , 4 , 40 } , Case{ 2 , 2 , true , 4 , -4 } , Case{ 2 , 2 , false , 4 , 4 } ,
		Case{ 3 , 2 , true , 4 , 214 } , Case{ 3 , 0 , false , 6 , 6 } , Case{ 4 , 2 , true , 4 , 0 } , Case{ -1 , 2 , true , 4 , 0 } } )
	{
		p.mode = c.mode;
		EXPECT_EQ( p( c.cycle , c.descending , c.depth ) , c.expected ) << "mode " << c.mode;
	}

	// Assignment copies: both policies keep working.
	p.mode = 3;
	Tree::SolverInfo info;
	info.iters = p;
	EXPECT_EQ( info.iters( 1 , false , 2 ) , 102 );
	EXPECT_EQ( p( 1 , false , 2 ) , 102 );
	IterationPolicy q( p );
	EXPECT_EQ( q( 1 , true , 2 ) , 112 );
	// The source must still hold its function after being assigned from and copied.
	EXPECT_TRUE( static_cast< bool >( p.cycleLegDepthFunction ) );

	// A policy made from an int has no functions: a function mode throws.
	IterationPolicy empty = 3;
	// The 3 above is the iteration count, not the mode. Each function mode calls an empty
	// std::function, which throws; there is no fall back to the count.
	for( int mode : { 1 , 2 , 3 } )
	{
		empty.mode = mode;
		EXPECT_THROW( empty( 0 , false , 0 ) , std::bad_function_call );
	}
}

TEST( SolverInfo , RelaxationWeights )
{
	SORWeights< 3 , 3 , 3 > w;
	// The two weights enter unequally, so exchanging them would show: 0.5 and 4 give 2*0.5 + 4 =
	// 5, but 8.5 the other way round.
	w.weightFunction = []( float s , float p ){ return 2*s + p; };
	EXPECT_EQ( w( 5 ) , 3.f );   // both arrays empty: (1, 1)
	w.supportWeights = DenseNodeData< float , UIntPack< 3 , 3 , 3 > >( 4 );
	// Only the support array is filled, so the prolongation weight still counts as 1: 2*0.5 + 1 =
	// 2.
	w.supportWeights[2] = 0.5f;
	EXPECT_EQ( w( 2 ) , 2.f );
	w.prolongationWeights = DenseNodeData< float , UIntPack< 3 , 3 , 3 > >( 4 );
	w.prolongationWeights[2] = 4.f;
	EXPECT_EQ( w( 2 ) , 5.f );

	// A copy owns its arrays and its function.
	SORWeights< 3 , 3 , 3 > copy = w;
	// Both parts of the original change after the copy. A shared array would make the copy return
	// 2*100 + 4 = 204, a shared function -1.
	w.supportWeights[2] = 100.f;
	w.weightFunction = []( float , float ){ return -1.f; };
	EXPECT_EQ( copy( 2 ) , 5.f );
	EXPECT_EQ( TrivialSORWeights()( 12345 ) , 1.f );

	// Unlike the defaults in SolverInfo, a fresh weight object has no function and throws when
	// called.
	SORWeights< 3 , 3 , 3 > unset;
	EXPECT_THROW( unset( 0 ) , std::bad_function_call );
}

TEST( SolverInfo , TimingLines )
{
	Tree::_SolverStats stats;
	// These times are exact in binary, so the three printed decimals involve no rounding.
	stats.constraintsTime = 0.125 , stats.setupTime = 1.5 , stats.relaxTime = 12.25;
	struct Case { int cycle , depth , maxDepth , cycleCount ; const char *line; };
	// Times are padded to six characters, and the node count needs more than 32 bits.
	const char *tail = "Updated constraints / Got system / Solved in:  0.125 /  1.500 / 12.250\t(42 MB)\tNodes: 12345678901\n";
	// The cycle is padded to the digits of the cycle count and the depth to those of the maximum
	// depth. Cycle 3 of 10 prints as "[ 3]", and depth 7 of 10 as "[ 7/10]".
	const Case cases[] =
	{
		{ 0 , 7 , 9 , 1 , "Cycle[0] Depth[7/9]:\t" } ,
		{ 0 , 7 , 10 , 1 , "Cycle[0] Depth[ 7/10]:\t" } ,
		{ 3 , 7 , 9 , 10 , "Cycle[ 3] Depth[7/9]:\t" } ,
		{ 12 , 11 , 12 , 15 , "Cycle[12] Depth[11/12]:\t" } ,
		{ 0 , 4 , 10 , 10 , "Cycle[ 0] Depth[ 4/10]:\t" } ,
	};
	for( const Case &c : cases ) EXPECT_EQ( SolverTimingLine( c.cycle , c.depth , c.maxDepth , c.cycleCount , stats , 42 , 12345678901ull ) , std::string( c.line ) + tail );
}

TEST( SolverInfo , ResidualLinesAndTable )
{
	Tree::_SolverStats stats;
	// The fields hold squared norms while the line prints their roots: 2, 1.5 and 0.15. The ratio
	// in parentheses is after over before, 0.15/1.5 = 0.1. Labels are six characters wide,
	// indented by two more for each depth above the base.
	stats.rhsSquareNorm = 4 , stats.residualSquareNormBefore = 2.25 , stats.residualSquareNormAfter = 0.0225;
	// Base depth: no indentation, the regular multigrid's label.
	EXPECT_EQ( SolverResidualLine( 4 , 4 , 0 , 2 , stats , 8 ) , "MG x 2: 2.0000e+00 -> 1.5000e+00 -> 1.5000e-01 (1.0e-01) [8]\n" );
	// Two depths above the base, deeper than the CG depths: Gauss-Seidel.
	EXPECT_EQ( SolverResidualLine( 6 , 4 , 5 , 1 , stats , 3 ) , "        GS: 2.0000e+00 -> 1.5000e+00 -> 1.5000e-01 (1.0e-01) [3]\n" );
	// At most cgMaxDepth: conjugate gradients.
	EXPECT_EQ( SolverResidualLine( 5 , 4 , 5 , 1 , stats , 17 ) , "      CG: 2.0000e+00 -> 1.5000e+00 -> 1.5000e-01 (1.0e-01) [17]\n" );
	// A zero residual before gives an infinite ratio, printed as printf renders it.
	stats.residualSquareNormBefore = 0;
	EXPECT_EQ( SolverResidualLine( 4 , 4 , 0 , 1 , stats , 1 ) , "MG x 1: 2.0000e+00 -> 0.0000e+00 -> 1.5000e-01 (inf) [1]\n" );

	// The table counts cycles from 1.
	EXPECT_EQ( SolverResidualTableLine( 0 , { 0.5 , 0. , 1.25e-3 } ) , "  1\t5.0000e-01\t0.0000e+00\t1.2500e-03\n" );
	// Without residuals the line is just the cycle number, padded to three characters, with no
	// trailing tab.
	EXPECT_EQ( SolverResidualTableLine( 11 , {} ) , " 12\n" );
}

TEST( SolverInfo , DepthReportOnStandardOutput )
{
	Tree tree( 1 );
	UniformSortedTree( tree , 3 , 2 );
	Tree::_SolverStats stats;
	stats.rhsSquareNorm = 1 , stats.residualSquareNormBefore = 1 , stats.residualSquareNormAfter = 0.01;
	const std::string residualLine = "  " + std::string( "    GS: 1.0000e+00 -> 1.0000e+00 -> 1.0000e-01 (1.0e-01) [8]\n" );
	Tree::SolverInfo info;

	// Each call captures standard output afresh, so a result holds the text of that one report
	// only.
	auto report = [&]( bool residualFlag )
	{
		testing::internal::CaptureStdout();
		tree._reportDepth( UIntPack< 3 , 3 , 3 >() , info , 0 , 3 , 3 , stats , residualFlag , 8 );
		return testing::internal::GetCapturedStdout();
	};
	// The residual line needs both info.showResidual and the flag passed in; the next three
	// reports check that either one alone prints nothing.
	EXPECT_EQ( report( true ) , "" );
	info.showResidual = true;
	EXPECT_EQ( report( true ) , residualLine );
	EXPECT_EQ( report( false ) , "" );
	info.verbose = true;
	// The flag is off, so the output is the timing line alone, which depends on info.verbose.
	const std::string out = report( false );
	const std::string nodes = "\tNodes: " + std::to_string( tree.countFEMNodesAtDepth( UIntPack< 3 , 3 , 3 >() , 3 ) ) + "\n";
	// The memory figure varies from run to run, so only the text before it and the node count
	// after it are compared. Searching backwards from position 0 can match only at the start.
	EXPECT_EQ( out.rfind( "Cycle[0] Depth[3/3]:\tUpdated constraints / Got system / Solved in:  0.000 /  0.000 /  0.000\t(" , 0 ) , 0u ) << out;
	EXPECT_EQ( out.substr( out.size()-nodes.size() ) , nodes );
	// An independent check of the count itself: 2³ + 1 = 9 functions along each axis, 729 in all.
	EXPECT_EQ( tree.countFEMNodesAtDepth( UIntPack< 3 , 3 , 3 >() , 3 ) , 9u*9u*9u );
}

// The timing lines of a verbose solve on an adaptive screened sphere, on four
// threads: each depth's node count is the whole tree's count of that depth's
// FEM nodes (not Dirichlet supported), under free, Dirichlet and Neumann boundaries.
TEST( SolverInfo , TimingLinesCountTheDepthsFEMNodes )
{
	ThreadPoolSettings settings;
	ThreadPool::threadCount = 4;
	// The argument only carries a type, which selects the fixture. A failed ASSERT returns from
	// this lambda alone, so the remaining signatures are still checked.
	auto check = [&]( auto config )
	{
		using Fixture = PipelineSphere< decltype( config ) >;
		using Sigs = typename Fixture::Sigs;
		Fixture f( 6 , 3 , 1500 );
		Tree::SolverInfo info = Fixture::DefaultSolverInfo();
		info.verbose = true;
		testing::internal::CaptureStdout();
		f.solve( info );
		const std::string out = testing::internal::GetCapturedStdout();
		int lines = 0;
		for( std::size_t at=out.find( "Depth[" ) ; at!=std::string::npos ; at=out.find( "Depth[" , at+1 ) , lines++ )
		{
			// Skips the six characters of "Depth["; stoi passes over padding blanks and stops at
			// the slash, so "Depth[ 7/10]" gives 7.
			const int d = std::stoi( out.substr( at+6 ) );
			const std::size_t n = out.find( "Nodes: " , at );
			ASSERT_NE( n , std::string::npos ) << out;
			EXPECT_EQ( std::stoull( out.substr( n+7 ) ) , f.tree.countFEMNodesAtDepth( Sigs() , d ) ) << "depth " << d << " of signature " << Fixture::S;
		}
		// One line per depth, both ends included. The loop alone would not notice a depth that
		// printed nothing.
		EXPECT_EQ( lines , f.tree._maxDepth - f.baseDepth + 1 ) << out;
	};
	check( SignatureOf< 6 >() );
	check( SignatureOf< 7 >() );
	check( SignatureOf< 5 >() );
}
