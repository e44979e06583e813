/*
 * Builds the solver's text lines for timings, residuals and the residual table, returning them as
 * strings and leaving the printing to the caller.
 */
#include "FEMTree.SolverTypes.h"

#include <cmath>
#include <cstdio>

namespace Sorvane
{
	namespace
	{
		// Formats twice: once to measure, once to write. A formatting error and an empty result
		// both give an empty string.
		template< typename ... Args >
		std::string Format( const char *format , Args ... args )
		{
			const int n = std::snprintf( nullptr , 0 , format , args ... );
			if( n<=0 ) return std::string();
			std::string s( static_cast< std::size_t >( n ) , '\0' );
			// The +1 lets snprintf write its terminating zero over the string's own terminator.
			std::snprintf( s.data() , s.size()+1 , format , args ... );
			return s;
		}
	}

	std::string SolverTimingLine( int cycle , int depth , int maxDepth , int cycleCount , const FEMTreeSolverStats &stats , int peakMB , unsigned long long nodeCount )
	{
		// Widths follow the largest value, so columns line up: cycle 3 of 12 prints as "Cycle[
		// 3]".
		const char *label;
		if( maxDepth<10 ) label = cycleCount<10 ? "Cycle[%d] Depth[%d/%d]:\t" : "Cycle[%2d] Depth[%d/%d]:\t";
		else              label = cycleCount<10 ? "Cycle[%d] Depth[%2d/%d]:\t" : "Cycle[%2d] Depth[%2d/%d]:\t";
		return Format( label , cycle , depth , maxDepth ) +
			Format( "Updated constraints / Got system / Solved in: %6.3f / %6.3f / %6.3f\t(%d MB)\tNodes: %llu\n" , stats.constraintsTime , stats.setupTime , stats.relaxTime , peakMB , nodeCount );
	}

	std::string SolverResidualLine( int depth , int baseDepth , int cgMaxDepth , int baseVCycles , const FEMTreeSolverStats &stats , int iterations )
	{
		std::string line;
		for( int d=baseDepth ; d<depth ; d++ ) line += "  ";
		if( depth==baseDepth ) line += Format( "MG x %d" , baseVCycles );
		else line += depth<=cgMaxDepth ? "    CG" : "    GS";
		// The stats hold squared norms. Squares of 4 before and 0.04 after print as 2 and 0.2,
		// with ratio 0.1.
		line += Format( ": %.4e -> %.4e -> %.4e (%.1e) [%d]\n" ,
			std::sqrt( stats.rhsSquareNorm ) , std::sqrt( stats.residualSquareNormBefore ) , std::sqrt( stats.residualSquareNormAfter ) ,
			std::sqrt( stats.residualSquareNormAfter / stats.residualSquareNormBefore ) , iterations );
		return line;
	}

	std::string SolverResidualTableLine( int cycle , const std::vector< double > &relativeResiduals )
	{
		// Cycles count from 0 but print from 1.
		std::string line = Format( "%3d" , cycle+1 );
		for( double r : relativeResiduals ) line += Format( "\t%.4e" , r );
		return line + "\n";
	}
}
