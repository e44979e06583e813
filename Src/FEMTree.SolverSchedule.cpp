/*
 * Turns a slice range, a block size and an iteration count into the fixed sizes of a relaxation
 * schedule, refusing iteration counts whose step total would overflow 64 bits before any size is
 * derived from them.
 */
#include "FEMTree.SolverSchedule.h"

#include <algorithm>
#include <limits>

#include "MyMiscellany.h"

namespace Sorvane
{
	std::int64_t SlicedGSSchedule::MaxIterations( std::int64_t blockCount , std::int64_t reach , std::int64_t normReach )
	{
		// The step count blockCount + 2m + o*(iters-1) must fit in 64 bits.
		const std::int64_t room = std::numeric_limits< std::int64_t >::max() - blockCount - 2*normReach;
		// Without blocks and norms, and with reach 1, the quotient is the 64-bit maximum itself;
		// capping it one lower keeps the closing +1 from overflowing.
		return std::min< std::int64_t >( room/reach , std::numeric_limits< std::int64_t >::max()-1 ) + 1;
	}

	SlicedGSSchedule SlicedGSSchedule::Make( unsigned int degree , std::int64_t sliceBegin , std::int64_t sliceEnd , unsigned int blockSize , std::int64_t iters , bool norms , bool forward )
	{
		if( !blockSize ) SV_ERROR( "Block size must be positive: " , blockSize );
		SlicedGSSchedule s;
		s.sliceBegin = sliceBegin , s.sliceEnd = sliceEnd , s.blockSize = blockSize;
		s.forward = forward , s.norms = norms;
		s.firstBlock = FloorDiv( sliceBegin , s.blockSize );
		// An empty or inverted slice range gives zero blocks, not a negative count.
		s.endBlock = std::max< std::int64_t >( s.firstBlock , CeilDiv( sliceEnd , s.blockSize ) );
		s.blockCount = s.endBlock - s.firstBlock;
		// Rows reach `degree` slices each way.
		s.reach = degree<=1 ? 1 : ( s.blockSize+1 )/s.blockSize;
		s.normReach = norms ? s.reach : 0;
		const std::int64_t maxIters = MaxIterations( s.blockCount , s.reach , s.normReach );
		if( iters<0 || iters>maxIters ) SV_ERROR( "Iteration count out of the block schedule's range: 0 <= " , iters , " <= " , maxIters );
		s.iters = iters;
		// With 10 blocks, reach 1, 4 iterations and norms, this gives 4 colour sets, 6 slots and
		// 10+2+3 = 15 steps.
		s.colourSets = std::max< std::int64_t >( 0 , std::min< std::int64_t >( s.blockCount , s.reach*( iters-1 )+1 ) );
		s.slots = std::max< std::int64_t >( 1 , std::min< std::int64_t >( s.blockCount , s.colourSets + 2*s.normReach ) );
		s.steps = s.blockCount + std::max< std::int64_t >( 0 , 2*s.normReach + s.reach*( iters-1 ) );
		return s;
	}
}
