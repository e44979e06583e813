// The multigrid driver's order of work (legs, cascadic and full descents,
// residual tables), its depth clamps with their warnings, and the depth
// solvers' small decisions: functions per axis, the mean flag, the CG tolerance.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Configurations.h"
#include "FEMTree.h"
#include "test_solver_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// The events of a run as words: "v0" / "^0" legs, "r6" restrict-only,
	// "d5" / "u5" depth steps (a trailing "-" when no residual line), "T0" table.
	struct Recorder
	{
		std::vector< std::string > events;
		void add( const char *tag , int n , const char *suffix="" ){ std::ostringstream s ; s << tag << n << suffix ; events.push_back( s.str() ); }
		void leg( int c , bool descending ){ add( descending ? "v" : "^" , c ); }
		void restrictOnly( int , int d ){ add( "r" , d ); }
		void depthStep( int , int d , bool descending , bool residual ){ add( descending ? "d" : "u" , d , residual ? "" : "-" ); }
		void residualTable( int c ){ add( "T" , c ); }
	};

	std::string Events( const Tree::SolverInfo &info , int minDepth , int maxDepth , int baseDepth )
	{
		Recorder r;
		MultigridCycles::Run( info , minDepth , maxDepth , baseDepth , r );
		std::ostringstream s;
		for( std::size_t i=0 ; i<r.events.size() ; i++ ) s << ( i ? " " : "" ) << r.events[i];
		return s.str();
	}
}

TEST( MultigridCycles , Legs )
{
	using Legs = std::vector< std::pair< int , int > >;
	EXPECT_EQ( MultigridCycles::Legs( true , 4 , 6 , 4 ) , ( Legs{ { 6 , 5 } , { 5 , 4 } , { 4 , 5 } , { 5 , 6 } } ) );
	EXPECT_EQ( MultigridCycles::Legs( false , 4 , 6 , 4 ) , ( Legs{ { 6 , 6 } } ) );
	// A maximum below the base depth tops the legs at the base depth.
	EXPECT_EQ( MultigridCycles::Legs( false , 3 , 2 , 3 ) , ( Legs{ { 3 , 3 } } ) );
	EXPECT_EQ( MultigridCycles::Legs( true , 4 , 4 , 4 ) , Legs{} );
}

TEST( MultigridCycles , OrderOfWork )
{
	Tree::SolverInfo info;
	struct Case { const char *name ; void ( *set )( Tree::SolverInfo & ) ; const char *events; };
	const Case cases[] =
	{
		// One cascadic cycle from zero: the descent does nothing, each depth once upwards.
		{ "default" , []( Tree::SolverInfo & ){} , "v0 ^0 u4 u5 u6" } ,
		// A second cascadic cycle restricts the first one's solution from the top down.
		{ "two cycles" , []( Tree::SolverInfo &i ){ i.cycleCount = 2; } , "v0 ^0 u4 u5 u6 v1 r6 r5 r4 ^1 u4 u5 u6" } ,
		// A warm start restricts already in the first cycle.
		{ "warm" , []( Tree::SolverInfo &i ){ i.resetSolution = false; } , "v0 r6 r5 r4 ^0 u4 u5 u6" } ,
		// A relaxing descent: no residual line for the base depth going down.
		{ "full descent" , []( Tree::SolverInfo &i ){ i.cascadicDescent = false; } , "v0 d6 d5 d4- ^0 u4 u5 u6" } ,
		{ "W" , []( Tree::SolverInfo &i ){ i.wShapedCycles = true , i.cascadicDescent = false; } ,
			"v0 d6 d5 d4- ^0 u4 u5 v0 d5 d4- ^0 u4 v0 d4- ^0 u4 u5 v0 d5 d4- ^0 u4 u5 u6" } ,
		{ "table last" , []( Tree::SolverInfo &i ){ i.cycleCount = 2 , i.residualTable = 1; } , "v0 ^0 u4 u5 u6 v1 r6 r5 r4 ^1 u4 u5 u6 T1" } ,
		{ "table each" , []( Tree::SolverInfo &i ){ i.cycleCount = 2 , i.residualTable = 2; } , "v0 ^0 u4 u5 u6 T0 v1 r6 r5 r4 ^1 u4 u5 u6 T1" } ,
		{ "no cycles" , []( Tree::SolverInfo &i ){ i.cycleCount = 0 , i.residualTable = 2; } , "" } ,
	};
	for( const Case &c : cases )
	{
		Tree::SolverInfo i;
		c.set( i );
		EXPECT_EQ( Events( i , 4 , 6 , 4 ) , c.events ) << c.name;
	}
	// Restriction stops at the base depth, relaxation starts at the minimum.
	info.cycleCount = 2;
	EXPECT_EQ( Events( info , 5 , 6 , 3 ) , "v0 ^0 u5 u6 v1 r6 r5 r4 r3 ^1 u5 u6" );
}

TEST( MultigridCycles , RestrictedConstraintsOnlyWhenNeeded )
{
	Tree::SolverInfo info;
	EXPECT_FALSE( MultigridCycles::NeedsRestrictedConstraints( info ) );
	info.cycleCount = 2;
	EXPECT_TRUE( MultigridCycles::NeedsRestrictedConstraints( info ) );
	info.cycleCount = 1 , info.resetSolution = false;
	EXPECT_TRUE( MultigridCycles::NeedsRestrictedConstraints( info ) );
	info.resetSolution = true , info.cascadicDescent = false;
	EXPECT_TRUE( MultigridCycles::NeedsRestrictedConstraints( info ) );
}

TEST( MultigridCycles , DepthClamps )
{
	Tree tree( 1 );
	UniformSortedTree( tree , 4 , 2 );
	ASSERT_EQ( tree._maxDepth , 4 );
	struct Case { int minDepth , maxDepth ; bool nonEmpty ; int clampedMin , clampedMax ; const char *warnings; };
	const Case cases[] =
	{
		{ 2 , 4 , true , 2 , 4 , "" } ,
		{ 3 , 9 , true , 3 , 4 , "Solver depth should not exceed maximum depth: 9 <= 4" } ,
		{ 0 , 3 , true , 2 , 3 , "Minimum solver depth should not be smaller than base solver depth: 0 >= 2" } ,
		// An empty range: no warning about the minimum, nothing to do.
		{ 4 , 3 , false , 4 , 3 , "" } ,
		{ 5 , 7 , false , 5 , 4 , "Solver depth should not exceed maximum depth: 7 <= 4" } ,
	};
	for( const Case &c : cases )
	{
		int minDepth = c.minDepth , maxDepth = c.maxDepth;
		testing::internal::CaptureStderr();
		EXPECT_EQ( tree._clampSolverDepths( minDepth , maxDepth ) , c.nonEmpty );
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ( minDepth , c.clampedMin );
		EXPECT_EQ( maxDepth , c.clampedMax );
		if( *c.warnings )
		{
			EXPECT_EQ( err.rfind( "[WARNING] " , 0 ) , 0u ) << err;
			EXPECT_NE( err.find( std::string( "\n          " ) + c.warnings ) , std::string::npos ) << err;
		}
		else EXPECT_EQ( err , "" );
	}
}

template< typename Config >
class SolverDecisions : public ::testing::Test {};
using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
TYPED_TEST_SUITE( SolverDecisions , Signatures );

TYPED_TEST( SolverDecisions , FunctionsPerAxisAndTheMeanFlag )
{
	constexpr unsigned int S = TypeParam::S;
	const bool dirichlet = TypeParam::Boundary==2;
	for( int d=0 ; d<=5 ; d++ )
	{
		// Brute force: the offsets that carry a function.
		std::int64_t count = 0;
		for( int o=-3 ; o<=(1<<d)+3 ; o++ ) if( FEMSignature< S >::IsValidOffset( d , o ) ) count++;
		EXPECT_EQ( SolverFunctionsPerAxis< S >( d ) , count ) << d;
		const std::size_t full = std::size_t( count*count*count );
		EXPECT_EQ( SolverAddsMean< S >( d , full , false , true ) , !dirichlet ) << d;
		if( full ){ EXPECT_FALSE( SolverAddsMean< S >( d , full-1 , false , true ) ); }
		EXPECT_FALSE( SolverAddsMean< S >( d , full , true , true ) );
		EXPECT_FALSE( SolverAddsMean< S >( d , full , false , false ) );
	}
	// The coarsest level's full counts: 2³ (free, Neumann degree 1), 3³ (free degree 2), 1 (Neumann degree 2).
	if( TypeParam::Degree==1 && !dirichlet ){ EXPECT_EQ( SolverFunctionsPerAxis< S >( 0 ) , 2 ); }
	if( TypeParam::Degree==2 && TypeParam::Boundary==1 ){ EXPECT_EQ( SolverFunctionsPerAxis< S >( 0 ) , 3 ); }
	if( TypeParam::Degree==2 && TypeParam::Boundary==3 ){ EXPECT_EQ( SolverFunctionsPerAxis< S >( 0 ) , 1 ); }
}

TEST( SolverDecisions , ConjugateGradientTolerance )
{
	EXPECT_EQ( SolverCGTolerance( 0.001 , 1000 ) , double( float( 1e-8 ) * 1000.f ) );
	EXPECT_NEAR( SolverCGTolerance( 0.001 , 1000 ) , 1e-5 , 1e-12 );
	EXPECT_EQ( SolverCGTolerance( 0.001 , 2000 ) , 2*SolverCGTolerance( 0.001 , 1000 ) );
	EXPECT_EQ( SolverCGTolerance( 0.001 , 0 ) , 0. );
}
