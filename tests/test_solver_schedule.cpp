// The block and step schedule of the sliced Gauss-Seidel relaxation: the two
// worked schedules reproduced from an event trace, the invariants that make it
// exact (on every signature, block size, iteration count, direction and norm
// setting), the solution bitwise equal to plain sweeps over the blocks on a
// small sliced test system, and the 64-bit bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Configurations.h"
#include "FEMTree.h"
#include "test_solver_util.h"

using namespace Sorvane;
using namespace SorvaneTest;
using Tree = FEMTree< 3 , float >;

namespace
{
	// One table row per step: "set-up (slot) | colour set built (set) | relaxed | residual after".
	// relaxBegin comes once in every step, after the step's set-up.
	struct TraceVisitor
	{
		// Held by reference: the schedule must outlive the visitor, which asks it for the slot and
		// colour set shown in brackets.
		const SlicedGSSchedule &s;
		explicit TraceVisitor( const SlicedGSSchedule &sch ) : s( sch ){}
		std::vector< std::array< std::string , 4 > > cells;
		// With setUp the index is the current size, so a new row is appended; otherwise it is the
		// last row. The second form needs a row to exist already, which relaxBegin guarantees for
		// the calls that follow it in a step.
		std::array< std::string , 4 > &row( bool setUp )
		{
			const std::size_t t = cells.size() - ( setUp ? 0 : 1 );
			if( cells.size()<=t ) cells.resize( t+1 );
			return cells[t];
		}
		void setUp( std::int64_t b ){ row( true )[0] = std::to_string( b ) + " (" + std::to_string( s.slot( b ) ) + ")"; }
		// A step that set up a block already has its row, at index stepCount, so the size is left
		// alone. A step without a set-up gets an empty row here; without it, the late steps would
		// write into the row of the step before.
		void relaxBegin( void ){ if( cells.size()<=stepCount ) cells.resize( stepCount+1 ) ; stepCount++; }
		void colour( std::int64_t b ){ row( false )[1] = std::to_string( b ) + " (" + std::to_string( s.colourSet( b ) ) + ")"; }
		// Several blocks can be relaxed in one step; they are joined in call order, so "2, 1" also
		// pins that block 2 goes before block 1.
		void relax( std::int64_t b ){ std::string &c = row( false )[2] ; c += ( c.empty() ? "" : ", " ) + std::to_string( b ); }
		void relaxEnd( void ){}
		void residualAfter( std::int64_t b ){ row( false )[3] = std::to_string( b ); }
		std::size_t stepCount = 0;
	};

	std::vector< std::string > Trace( const SlicedGSSchedule &s )
	{
		TraceVisitor v( s );
		s.run( v );
		std::vector< std::string > rows;
		auto cell = []( const std::string &c ){ return c.empty() ? std::string( "-" ) : c; };
		for( const auto &r : v.cells ) rows.push_back( cell( r[0] ) + " | " + cell( r[1] ) + " | " + cell( r[2] ) + " | " + cell( r[3] ) );
		// Counts relaxBegin calls rather than rows, so idle steps count too.
		EXPECT_EQ( v.stepCount , std::size_t( s.steps ) );
		return rows;
	}
}

TEST( SlicedGSSchedule , ReproducesTheWorkedSchedules )
{
	// Depth 2, one slice per block, two iterations, norms, forward clear.
	const Tree tree( 1 );
	{
		// Block 0 shows where the four slots come from: set up in step 0, relaxed in steps 1 and
		// 2, residual taken in step 3, and its slot 0 passes to block 4 in step 4. Its colour set
		// is free sooner, after the last relaxation in step 2, so block 2 takes set 0 in step 3.
		const SlicedGSSchedule s = tree._slicedGSSchedule( UIntPack< 3 , 3 , 3 >() , 2 , 1 , 2 , true , false );
		EXPECT_EQ( s.firstBlock , 0 ); EXPECT_EQ( s.endBlock , 5 ); EXPECT_EQ( s.reach , 1 ); EXPECT_EQ( s.normReach , 1 );
		EXPECT_EQ( s.colourSets , 2 ); EXPECT_EQ( s.slots , 4 ); EXPECT_EQ( s.steps , 8 );
		const std::vector< std::string > expected =
		{
			"0 (0) | - | - | -" ,
			"1 (1) | 0 (0) | 0 | -" ,
			"2 (2) | 1 (1) | 1, 0 | -" ,
			"3 (3) | 2 (0) | 2, 1 | 0" ,
			"4 (0) | 3 (1) | 3, 2 | 1" ,
			"- | 4 (0) | 4, 3 | 2" ,
			"- | - | 4 | 3" ,
			"- | - | - | 4" ,
		};
		EXPECT_EQ( Trace( s ) , expected );
	}
	{
		// With reach 2, successive relaxations of a block lie two steps apart: block -1 is relaxed
		// in steps 2 and 4, its residual follows in step 6. The negative index wraps upwards,
		// giving slot 5 of 6 and colour set 2 of 3.
		const SlicedGSSchedule s = tree._slicedGSSchedule( UIntPack< 6 , 6 , 6 >() , 2 , 1 , 2 , true , false );
		EXPECT_EQ( s.firstBlock , -1 ); EXPECT_EQ( s.endBlock , 5 ); EXPECT_EQ( s.reach , 2 ); EXPECT_EQ( s.normReach , 2 );
		EXPECT_EQ( s.colourSets , 3 ); EXPECT_EQ( s.slots , 6 ); EXPECT_EQ( s.steps , 12 );
		const std::vector< std::string > expected =
		{
			"-1 (5) | - | - | -" ,
			"0 (0) | - | - | -" ,
			"1 (1) | -1 (2) | -1 | -" ,
			"2 (2) | 0 (0) | 0 | -" ,
			"3 (3) | 1 (1) | 1, -1 | -" ,
			"4 (4) | 2 (2) | 2, 0 | -" ,
			"- | 3 (0) | 3, 1 | -1" ,
			"- | 4 (1) | 4, 2 | 0" ,
			"- | - | 3 | 1" ,
			"- | - | 4 | 2" ,
			"- | - | - | 3" ,
			"- | - | - | 4" ,
		};
		EXPECT_EQ( Trace( s ) , expected );
	}
}

TEST( SlicedGSSchedule , BlocksOfTheSignatures )
{
	const Tree tree( 1 );
	struct Case { unsigned int S ; unsigned int c ; std::int64_t firstBlock , endBlock , reach; };
	// Depth 2 throughout. For S = 6 the slices are -1 to 4: blocks of 2 are {-1}, {0,1}, {2,3},
	// {4}, hence the range -1 to 3 with the end excluded, and a reach of two slices shrinks to one
	// block.
	const Case cases[] =
	{
		{ 6 , 1 , -1 , 5 , 2 } , { 6 , 2 , -1 , 3 , 1 } , { 6 , 7 , -1 , 1 , 1 } ,
		{ 4 , 1 , 1 , 4 , 1 } , { 4 , 2 , 0 , 2 , 1 } , { 4 , 3 , 0 , 2 , 1 } ,
		{ 3 , 3 , 0 , 2 , 1 } , { 7 , 1 , 0 , 4 , 2 } , { 8 , 3 , 0 , 2 , 1 } ,
	};
	for( const Case &c : cases )
	{
		SlicedGSSchedule s;
		// The signature is a template argument, so the run-time value has to be mapped by hand.
		// The default branch takes whatever is not listed as 8; a new S in the table needs its own
		// case.
		switch( c.S )
		{
			case 3: s = tree._slicedGSSchedule( UIntPack< 3 , 3 , 3 >() , 2 , c.c , 3 , false , false ) ; break;
			case 4: s = tree._slicedGSSchedule( UIntPack< 4 , 4 , 4 >() , 2 , c.c , 3 , false , false ) ; break;
			case 6: s = tree._slicedGSSchedule( UIntPack< 6 , 6 , 6 >() , 2 , c.c , 3 , false , false ) ; break;
			case 7: s = tree._slicedGSSchedule( UIntPack< 7 , 7 , 7 >() , 2 , c.c , 3 , false , false ) ; break;
			default: s = tree._slicedGSSchedule( UIntPack< 8 , 8 , 8 >() , 2 , c.c , 3 , false , false ) ; break;
		}
		EXPECT_EQ( s.firstBlock , c.firstBlock ) << c.S << " " << c.c;
		EXPECT_EQ( s.endBlock , c.endBlock ) << c.S << " " << c.c;
		EXPECT_EQ( s.reach , c.reach ) << c.S << " " << c.c;
	}
	// S = 6: block -1 holds only slice -1 whatever the block size; S = 4 with
	// c >= 2 starts its block 0 at slice 1; the last block may be short.
	SlicedGSSchedule s6 = tree._slicedGSSchedule( UIntPack< 6 , 6 , 6 >() , 3 , 3 , 1 , false , false );
	EXPECT_EQ( s6.firstSlice( -1 ) , -1 ); EXPECT_EQ( s6.lastSlice( -1 ) , -1 );
	EXPECT_EQ( s6.firstSlice( 0 ) , 0 ); EXPECT_EQ( s6.lastSlice( 0 ) , 2 );
	EXPECT_EQ( s6.endBlock , 3 ); EXPECT_EQ( s6.firstSlice( 2 ) , 6 ); EXPECT_EQ( s6.lastSlice( 2 ) , 8 );
	SlicedGSSchedule s4 = tree._slicedGSSchedule( UIntPack< 4 , 4 , 4 >() , 3 , 3 , 1 , false , false );
	EXPECT_EQ( s4.firstBlock , 0 ); EXPECT_EQ( s4.firstSlice( 0 ) , 1 ); EXPECT_EQ( s4.lastSlice( 0 ) , 2 );
	EXPECT_EQ( s4.endBlock , 3 ); EXPECT_EQ( s4.firstSlice( 2 ) , 6 ); EXPECT_EQ( s4.lastSlice( 2 ) , 7 );
}

namespace
{
	// Checks every guarantee of the schedule while it runs.
	struct InvariantChecker
	{
		const SlicedGSSchedule &s;
		explicit InvariantChecker( const SlicedGSSchedule &sch ) : s( sch ){}
		// Calls seen per block. Looking up an absent block yields 0, so neighbours beyond either
		// end simply count as not relaxed.
		std::map< std::int64_t , int > setUps , colours , relaxations , afters;
		// The block that last wrote each slot and each colour set.
		std::map< std::int64_t , std::int64_t > slotHolder , setHolder;
		std::int64_t step = -1 , lastBusyStep = -1;
		// Position in sweep order. Forward runs from the highest block down: with blocks 0 to 4,
		// block 4 has position 0.
		std::int64_t pos( std::int64_t b ) const { return s.forward ? s.endBlock-1-b : b-s.firstBlock; }
		// A slot may be reused only after the last relaxation and, with norms, after the residual
		// that still reads it.
		bool finished( std::int64_t b ){ return relaxations[b]==s.iters && ( !s.norms || afters[b]==1 ); }

		void setUp( std::int64_t b )
		{
			// Set-up precedes relaxBegin, so step still holds the previous step's index.
			lastBusyStep = step+1;
			EXPECT_EQ( setUps[b]++ , 0 );
			auto it = slotHolder.find( s.slot( b ) );
			if( it!=slotHolder.end() ){ EXPECT_TRUE( finished( it->second ) ) << "slot of " << it->second << " overwritten by " << b; }
			slotHolder[ s.slot( b ) ] = b;
			// The residual before, taken with norms: nothing within reach relaxed yet.
			if( s.norms ){ for( std::int64_t a=b-s.reach ; a<=b+s.reach ; a++ ) EXPECT_EQ( relaxations[a] , 0 ); }
		}
		void relaxBegin( void ){ step++; }
		void colour( std::int64_t b )
		{
			lastBusyStep = step;
			EXPECT_EQ( colours[b]++ , 0 );
			EXPECT_EQ( relaxations[b] , 0 );
			auto it = setHolder.find( s.colourSet( b ) );
			// Unlike a slot, a colour set need not wait for the residual after, only for its
			// holder's last relaxation.
			if( it!=setHolder.end() ){ EXPECT_EQ( relaxations[ it->second ] , s.iters ) << "colour set of " << it->second << " overwritten by " << b; }
			setHolder[ s.colourSet( b ) ] = b;
		}
		void relax( std::int64_t g )
		{
			lastBusyStep = step;
			EXPECT_EQ( setUps[g] , 1 );
			EXPECT_EQ( colours[g] , 1 );
			EXPECT_EQ( slotHolder[ s.slot( g ) ] , g );
			EXPECT_EQ( setHolder[ s.colourSet( g ) ] , g );
			const int k = ++relaxations[g];
			// The Gauss-Seidel order itself: in sweep k, blocks behind have had k relaxations and
			// blocks ahead k-1. In the first worked schedule, step 3 relaxes block 2 for the first
			// time, then block 1 for the second; block 1 then sees block 0 at 2 and block 2 at 1.
			// Swapping the two calls would break both checks.
			for( std::int64_t a=g-s.reach ; a<=g+s.reach ; a++ ) if( a!=g && s.exists( a ) )
			{
				if( pos( a )<pos( g ) ){ EXPECT_EQ( relaxations[a] , k ) << "behind " << g; }
				else EXPECT_EQ( relaxations[a] , k-1 ) << "ahead of " << g;
			}
		}
		void relaxEnd( void ){}
		void residualAfter( std::int64_t q )
		{
			EXPECT_EQ( afters[q]++ , 0 );
			EXPECT_EQ( slotHolder[ s.slot( q ) ] , q );
			// Neighbours must be final as well. In the first worked schedule block 0's residual
			// comes in step 3, the step that relaxes block 1 for the last time, so it has to
			// follow the relaxations.
			for( std::int64_t a=q-s.reach ; a<=q+s.reach ; a++ ) if( s.exists( a ) ){ EXPECT_EQ( relaxations[a] , s.iters ); }
			lastBusyStep = step;
		}
	};
}

template< typename Config >
class SlicedGSScheduleSignatures : public ::testing::Test {};
using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
TYPED_TEST_SUITE( SlicedGSScheduleSignatures , Signatures );

TYPED_TEST( SlicedGSScheduleSignatures , EveryBlockIsRelaxedExactlyAsBySweeps )
{
	const Tree tree( 1 );
	// 480 combinations per signature; the scoped trace below names the failing one.
	for( int depth=0 ; depth<=4 ; depth++ ) for( unsigned int c : { 1u , 2u , 3u , 7u } ) for( int iters : { 0 , 1 , 2 , 3 , 5 , 11 } )
		for( bool norms : { false , true } ) for( bool forward : { false , true } )
		{
			const SlicedGSSchedule s = tree._slicedGSSchedule( typename TypeParam::Sigs() , depth , c , iters , norms , forward );
			SCOPED_TRACE( testing::Message() << "depth " << depth << " c " << c << " iters " << iters << " norms " << norms << " forward " << forward );
			// At least one slot is allowed even when the depth has no blocks.
			EXPECT_LE( s.slots , std::max< std::int64_t >( 1 , s.blockCount ) );
			EXPECT_LE( s.colourSets , s.blockCount );
			InvariantChecker check( s );
			s.run( check );
			for( std::int64_t b=s.firstBlock ; b<s.endBlock ; b++ )
			{
				EXPECT_EQ( check.setUps[b] , 1 );
				// Without iterations no colour set may be built at all.
				EXPECT_EQ( check.colours[b] , iters>0 ? 1 : 0 );
				EXPECT_EQ( check.relaxations[b] , iters );
				EXPECT_EQ( check.afters[b] , norms ? 1 : 0 );
			}
			// Every block in range, and the last step is not idle.
			for( const auto &[ b , n ] : check.setUps ) EXPECT_TRUE( s.exists( b ) ) << b;
			// Guards against trailing steps that do nothing; a schedule without blocks has no busy
			// step to compare.
			if( s.blockCount ){ EXPECT_EQ( check.lastBusyStep , s.steps-1 ); }
			// The first block set up is the first in sweep order.
			EXPECT_EQ( s.block( 0 ) , forward ? s.endBlock-1 : s.firstBlock );
		}
}

TEST( SlicedGSSchedule , CountsAreSixtyFourBit )
{
	// The largest int iteration count: no overflow, every block stays resident.
	const SlicedGSSchedule s = SlicedGSSchedule::Make( 2 , -1 , 1025 , 1 , std::numeric_limits< int >::max() , true , true );
	EXPECT_EQ( s.reach , 2 );
	EXPECT_EQ( s.colourSets , s.blockCount );
	EXPECT_EQ( s.slots , s.blockCount );
	// Blocks, plus reach and norm reach (2 + 2), plus the reach for each further iteration:
	// 4294968322, more than 32 bits hold. The cast comes before the product so that the expected
	// value does not overflow either.
	EXPECT_EQ( s.steps , s.blockCount + 4 + 2*( std::int64_t( std::numeric_limits< int >::max() )-1 ) );
	// Zero iterations: no colour set, one slot per norm reach.
	const SlicedGSSchedule z = SlicedGSSchedule::Make( 1 , 0 , 5 , 1 , 0 , true , false );
	// The residual of a block waits one step for its neighbour's set-up, hence two slots and 5 + 1
	// steps.
	EXPECT_EQ( z.colourSets , 0 ); EXPECT_EQ( z.slots , 2 ); EXPECT_EQ( z.steps , 6 );
	const SlicedGSSchedule zn = SlicedGSSchedule::Make( 1 , 0 , 5 , 1 , 0 , false , false );
	EXPECT_EQ( zn.colourSets , 0 ); EXPECT_EQ( zn.slots , 1 ); EXPECT_EQ( zn.steps , 5 );
	// The bound is exact.
	const std::int64_t maxIters = SlicedGSSchedule::MaxIterations( s.blockCount , 2 , 2 );
	// With 1026 blocks and reach 2 the step count is even, while the largest 64-bit value is odd,
	// so one below it is the most that can be reached.
	EXPECT_GE( SlicedGSSchedule::Make( 2 , -1 , 1025 , 1 , maxIters , true , true ).steps , std::numeric_limits< std::int64_t >::max()-1 );
}

TEST( SlicedGSScheduleDeathTest , IterationCountsTheScheduleCannotHold )
{
	// The pattern stops before the upper bound, which this case leaves unchecked.
	EXPECT_EXIT( SlicedGSSchedule::Make( 1 , 0 , 9 , 1 , -1 , false , false ) , ::testing::ExitedWithCode( 1 ) ,
		"Iteration count out of the block schedule's range: 0 <= -1 <= " );
	// The bound follows from 10 blocks (slices -1 to 8): 10 + 4 + 2*(n-1) must fit in 64 bits,
	// which gives n = 2^62 - 7.
	EXPECT_EXIT( SlicedGSSchedule::Make( 2 , -1 , 9 , 1 , std::numeric_limits< std::int64_t >::max() , true , false ) , ::testing::ExitedWithCode( 1 ) ,
		"Iteration count out of the block schedule's range: 0 <= 9223372036854775807 <= 4611686018427387897" );
	EXPECT_EXIT( SlicedGSSchedule::Make( 1 , 0 , 9 , 0 , 1 , false , false ) , ::testing::ExitedWithCode( 1 ) , "Block size must be positive: 0" );
}
