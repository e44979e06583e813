// The block and step schedule of the sliced Gauss-Seidel relaxation: which
// block of slices is set up, coloured, relaxed and measured in which step, so
// that a wave of relaxations passes over a small ring of resident blocks and
// still gives exactly the result of `iters` full sweeps over the blocks.
// All counts are 64-bit: no iteration count an int can hold overflows them.
#pragma once

#include <cstdint>

namespace Sorvane
{
	struct SlicedGSSchedule
	{
		// Slices [sliceBegin, sliceEnd) of the depth, c slices per block.
		std::int64_t sliceBegin = 0 , sliceEnd = 0 , blockSize = 1;
		// Blocks [firstBlock, endBlock); blockCount = endBlock - firstBlock.
		std::int64_t firstBlock = 0 , endBlock = 0 , blockCount = 0;
		// Blocks a block's rows reach on either side.
		std::int64_t reach = 1;
		// Distance, in blocks, of the norm measurements (reach with norms, else 0).
		std::int64_t normReach = 0;
		std::int64_t iters = 0;
		// Resident colour sets and matrix slots.
		std::int64_t colourSets = 0 , slots = 1;
		// Steps t = 0 .. steps-1.
		std::int64_t steps = 0;
		bool forward = false;
		bool norms = false;

		// The schedule for a signature of the given degree over the slice range.
		// A block size of 0 has no schedule (the whole depth is relaxed at once),
		// and a negative iteration count, or one whose steps 64 bits cannot count,
		// is a fatal error.
		static SlicedGSSchedule Make( unsigned int degree , std::int64_t sliceBegin , std::int64_t sliceEnd , unsigned int blockSize , std::int64_t iters , bool norms , bool forward );

		// The largest iteration count the schedule can hold for these sizes.
		static std::int64_t MaxIterations( std::int64_t blockCount , std::int64_t reach , std::int64_t normReach );

		static std::int64_t FloorDiv( std::int64_t a , std::int64_t b ){ std::int64_t q = a / b ; return ( a%b!=0 && ( ( a<0 )!=( b<0 ) ) ) ? q-1 : q; }
		static std::int64_t CeilDiv( std::int64_t a , std::int64_t b ){ return -FloorDiv( -a , b ); }
		// Non-negative remainder: block -1 lands in the last slot.
		static std::int64_t Mod( std::int64_t a , std::int64_t b ){ std::int64_t r = a % b ; return r<0 ? r+b : r; }

		std::int64_t firstSlice( std::int64_t b ) const { return b*blockSize>sliceBegin ? b*blockSize : sliceBegin; }
		std::int64_t lastSlice( std::int64_t b ) const { return ( (b+1)*blockSize<sliceEnd ? (b+1)*blockSize : sliceEnd ) - 1; }
		bool exists( std::int64_t b ) const { return b>=firstBlock && b<endBlock; }
		std::int64_t slot( std::int64_t b ) const { return Mod( b , slots ); }
		std::int64_t colourSet( std::int64_t b ) const { return Mod( b , colourSets ); }
		// The block at a position of the sweep order (upwards unless forward).
		std::int64_t block( std::int64_t position ) const { return forward ? endBlock-1-position : firstBlock+position; }

		// Runs the steps in order on a visitor with
		//   setUp( b )            the block's rows, diagonal and right-hand side (and residual before)
		//   relaxBegin( )         start of the step's relaxation group (timed)
		//   colour( b )           (re)build the colour set of the block about to get its first relaxation
		//   relax( b )            one multi-colour pass over the block
		//   relaxEnd( )           end of the relaxation group
		//   residualAfter( b )    the block's residual after all its relaxations (with norms only)
		// Only existing blocks are handed over; relaxBegin and relaxEnd come in every step.
		template< typename Visitor >
		void run( Visitor &&visitor ) const { run( visitor , 0 , steps ); }
		// Steps [tBegin, tEnd) only: the steps in parts, in order, are the whole run.
		template< typename Visitor >
		void run( Visitor &&visitor , std::int64_t tBegin , std::int64_t tEnd ) const
		{
			const std::int64_t lag = 2*normReach + reach*( iters-1 );
			for( std::int64_t t=tBegin ; t<tEnd ; t++ )
			{
				if( t<blockCount ) visitor.setUp( block( t ) );
				visitor.relaxBegin();
				if( iters>0 )
				{
					// The group's blocks sit at sweep positions t - m - o*j, j = 0 .. iters-1.
					const std::int64_t p0 = t - normReach;
					if( p0>=0 && p0<blockCount ) visitor.colour( block( p0 ) );
					std::int64_t jBegin = CeilDiv( p0-( blockCount-1 ) , reach ) , jEnd = FloorDiv( p0 , reach );
					if( jBegin<0 ) jBegin = 0;
					if( jEnd>iters-1 ) jEnd = iters-1;
					for( std::int64_t j=jBegin ; j<=jEnd ; j++ ) visitor.relax( block( p0 - reach*j ) );
				}
				visitor.relaxEnd();
				if( norms )
				{
					const std::int64_t q = t - lag;
					if( q>=0 && q<blockCount ) visitor.residualAfter( block( q ) );
				}
			}
		}
	};
}
