// The order of work of the multigrid driver: which legs a cycle runs, which
// depths each leg restricts or relaxes, and when the residual table is due,
// independent of the matrices and transfers that carry the work out. Also
// the small decisions of the depth solvers: functions per axis, whether the
// operator must add the mean, and the conjugate-gradient tolerance of a depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <utility>
#include <vector>

#include "BSplineEvaluationData.h"
#include "FEMTree.SolverTypes.h"

namespace Sorvane
{
	struct MultigridCycles
	{
		// The legs of one cycle as (descend top, ascend top) pairs: one V leg pair
		// topped at max(baseDepth, maxDepth), or the W shape of down-up pairs.
		static std::vector< std::pair< int , int > > Legs( bool wShaped , int minDepth , int maxDepth , int baseDepth )
		{
			std::vector< std::pair< int , int > > legs;
			if( !wShaped ) legs.emplace_back( std::max( baseDepth , maxDepth ) , std::max( baseDepth , maxDepth ) );
			else
			{
				for( int f=maxDepth ; f>minDepth ; f-- ) legs.emplace_back( f , f-1 );
				for( int j=baseDepth+1 ; j<=maxDepth ; j++ ) legs.emplace_back( j-1 , j );
			}
			return legs;
		}

		// Whether the coupling of finer solutions must be kept between legs: not
		// for a single cascadic cycle from a zero solution.
		static bool NeedsRestrictedConstraints( const FEMTreeSolverInfo &info ){ return !info.resetSolution || info.cycleCount!=1 || !info.cascadicDescent; }

		// Runs the cycles of a solve over the clamped depth range on a visitor with
		//   leg( cycle , descending )                          start of a leg (the weight function is chosen here)
		//   restrictOnly( cycle , depth )                      cascadic descent: restrict depth's solution, no relaxation
		//   depthStep( cycle , depth , descending , residual ) set up, relax, transfer (restrict when descending, else prolong), report
		//   residualTable( cycle )                             the residual table is due after this cycle
		template< typename Visitor >
		static void Run( const FEMTreeSolverInfo &info , int minDepth , int maxDepth , int baseDepth , Visitor &&visitor )
		{
			for( int c=0 ; c<info.cycleCount ; c++ )
			{
				for( const auto &[ down , up ] : Legs( info.wShapedCycles , minDepth , maxDepth , baseDepth ) )
				{
					visitor.leg( c , true );
					if( info.cascadicDescent )
					{
						if( !( info.resetSolution && c==0 ) ) for( int b=down ; b>=baseDepth ; b-- ) visitor.restrictOnly( c , b );
					}
					else for( int b=down ; b>=minDepth ; b-- ) visitor.depthStep( c , b , true , b!=baseDepth );
					visitor.leg( c , false );
					for( int i=minDepth ; i<=up ; i++ ) visitor.depthStep( c , i , false , true );
				}
				if( info.residualTable==2 || ( info.residualTable==1 && c==info.cycleCount-1 ) ) visitor.residualTable( c );
			}
		}
	};

	// B-spline functions per axis of the signature at a local depth.
	template< unsigned int S >
	std::int64_t SolverFunctionsPerAxis( int depth ){ return FEMSignature< S >::End( depth ) - FEMSignature< S >::Begin( depth ); }

	// Whether the conjugate-gradient operator of a depth adds the mean: only when
	// every function of the depth has a row, no screening term fixes the
	// constant, the system vanishes on constants and the boundary is not Dirichlet.
	template< unsigned int S >
	bool SolverAddsMean( int depth , std::size_t nonEmptyRows , bool screeningFixesConstant , bool vanishesOnConstants )
	{
		if( FEMSignature< S >::BType==BOUNDARY_DIRICHLET ) return false;
		const std::int64_t q = SolverFunctionsPerAxis< S >( depth );
		return static_cast< std::int64_t >( nonEmptyRows )==q*q*q && !screeningFixesConstant && vanishesOnConstants;
	}

	// The tolerance of a depth's conjugate-gradient solve: (accuracy / 100000) ·
	// rows, in single precision.
	inline double SolverCGTolerance( double accuracy , std::size_t rows )
	{
		const float a = static_cast< float >( accuracy / 100000. );
		return static_cast< double >( a * static_cast< float >( rows ) );
	}
}
