// The regular multigrid of the complete coarse depths: Galerkin matrices from
// the base depth's system and the restrictions, V-cycles of multi-colour
// Gauss-Seidel with a conjugate-gradient solve on level 0. Written against the
// sparse-matrix operations (multiply, setDiagonalR, gsIteration and transpose,
// each taking a team size last, and product) and callables for the
// restriction matrices and the colouring; the tree's `_solveRegularMG` hands
// in its system matrix, `downSampleMatrix` and `_setMultiColorIndices`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "ConjugateGradient.h"
#include "FEMTree.SolverTypes.h"
#include "FEMTree.SolverCycles.h"

namespace Sorvane
{
	// Improves the base level's solution xB of A_B xB = bB in place. restriction( d )
	// returns R_d (level d to d - 1, d = baseDepth .. 1); colour( d , lists ) fills the
	// colour classes of level d. Levels deeper than `depth` are not relaxed.
	template< unsigned int S , typename Matrix , typename Restriction , typename Colourer , typename Dot >
	void RegularMultigrid( int baseDepth , int depth , Matrix &&baseMatrix , Restriction &&restriction , Colourer &&colour , float *xB , const float *bB , Dot dot ,
		int vCycles , int sweeps , FEMTreeSolverStats &stats , bool norms , double accuracy , bool screeningFixesConstant , bool vanishesOnConstants )
	{
		using M = std::remove_cvref_t< Matrix >;
		if( depth>baseDepth ) SV_ERROR( "Regular MG depth cannot exceed base depth: " , depth , " <= " , baseDepth );
		const int B = baseDepth;
		const double setupStart = WallTime();
		std::vector< M > A( static_cast< std::size_t >( B+1 ) ) , R( static_cast< std::size_t >( B+1 ) ) , P( static_cast< std::size_t >( B+1 ) );
		A[B] = std::move( baseMatrix );
		// The levels are small: a pass over a few thousand rows is over before a
		// full team has woken, and with a colour pass per barrier the barriers of
		// a large team cost many times the passes. A level's loops get a thread
		// per RowsPerThread rows (the results do not depend on the team).
		static constexpr std::size_t RowsPerThread = 8192;
		const std::size_t threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
		auto team = [&]( std::size_t rows ){ return static_cast< unsigned int >( std::clamp< std::size_t >( rows/RowsPerThread , 1 , threads ) ); };
		for( int d=B ; d>=1 ; d-- )
		{
			R[d] = restriction( d );
			P[d] = R[d].transpose( A[d].rows() , team( A[d].rows() ) );
			A[d-1] = ( R[d] * A[d] ) * P[d];
		}
		std::vector< std::vector< float > > D( static_cast< std::size_t >( B+1 ) ) , t( static_cast< std::size_t >( B+1 ) ) , xs( static_cast< std::size_t >( B ) ) , bs( static_cast< std::size_t >( B ) );
		std::vector< std::vector< std::vector< std::size_t > > > C( static_cast< std::size_t >( B+1 ) );
		std::vector< float * > x( static_cast< std::size_t >( B+1 ) );
		std::vector< const float * > b( static_cast< std::size_t >( B+1 ) );
		for( int d=0 ; d<=B ; d++ )
		{
			const std::size_t n = A[d].rows();
			D[d].resize( n ) , t[d].resize( n );
			A[d].setDiagonalR( D[d].data() , team( n ) );
			colour( d , C[d] );
			if( d<B ) xs[d].resize( n ) , bs[d].resize( n ) , x[d] = xs[d].data() , b[d] = bs[d].data();
		}
		x[B] = xB , b[B] = bB;
		stats.setupTime = WallTime() - setupStart;
		const double solveStart = WallTime();

		auto residualNorms = [&]( double *rhs , double &residual )
		{
			const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
			std::vector< PerThreadSum< double > > partB( threads ) , partR( threads );
			ThreadPool::ParallelFor( 0 , A[B].rows() , [&]( unsigned int th , std::size_t i )
			{
				float a = 0;
				for( auto e=A[B].begin( i ) ; e!=A[B].end( i ) ; e++ ) a += xB[ e->column ] * e->value;
				const float r = a - bB[i];
				if( rhs ) partB[th].value += static_cast< double >( bB[i] * bB[i] );
				partR[th].value += static_cast< double >( r * r );
			} , threads );
			for( unsigned int th=0 ; th<threads ; th++ ){ if( rhs ) *rhs += partB[th].value ; residual += partR[th].value; }
		};
		double rhoB = 0 , rhoBefore = 0 , rhoAfter = 0;
		if( norms ) residualNorms( &rhoB , rhoBefore );

		if( vCycles>0 )
		{
			const double eps = static_cast< double >( static_cast< float >( accuracy ) );
			std::size_t nonEmpty = 0;
			for( std::size_t r=0 ; r<A[0].rows() ; r++ ) if( A[0].rowSize( r ) ) nonEmpty++;
			const bool addMean = SolverAddsMean< S >( 0 , nonEmpty , screeningFixesConstant , vanishesOnConstants );
			// A level's sweeps on one team, a few at a time (the passes are listed at once).
			auto relax = [&]( int d , bool forward )
			{
				constexpr int Batch = 8;
				for( int s=0 ; s<sweeps ; s+=Batch ) A[d].gsIteration( C[d] , D[d].data() , b[d] , x[d] , forward , static_cast< unsigned int >( std::min( Batch , sweeps-s ) ) , team( A[d].rows() ) );
			};
			for( int v=0 ; v<vCycles ; v++ )
			{
				for( int d=B ; d>=1 ; d-- )
				{
					if( d<=depth ) relax( d , true );
					A[d].multiply( x[d] , t[d].data() , 0 , team( A[d].rows() ) );
					for( std::size_t i=0 ; i<A[d].rows() ; i++ ) t[d][i] = b[d][i] - t[d][i];
					R[d].multiply( t[d].data() , bs[d-1].data() , 0 , team( A[d].rows() ) );
					std::fill( xs[d-1].begin() , xs[d-1].end() , 0.f );
				}
				SolveCG( SPDFunctor< M >( A[0] , addMean ) , A[0].rows() , b[0] , nonEmpty , x[0] , eps , dot );
				for( int d=1 ; d<=B ; d++ )
				{
					P[d].multiply( x[d-1] , x[d] , 1 , team( A[d].rows() ) );
					if( d<=depth ) relax( d , false );
				}
			}
		}
		if( norms )
		{
			residualNorms( nullptr , rhoAfter );
			stats.rhsSquareNorm = rhoB , stats.residualSquareNormBefore = rhoBefore , stats.residualSquareNormAfter = rhoAfter;
		}
		stats.relaxTime = WallTime() - solveStart;
	}
}
