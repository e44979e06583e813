// Helpers shared by the solver tests: a small row-compressed test matrix with
// the operations the solvers call on a sparse matrix (rows, rowSize, begin,
// end, multiply, setDiagonalR, gsIteration), dense oracles, and a guard that
// sets the parallel loop's thread count for a scope, random sorted trees.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "MyMiscellany.h"
#include "FEMTree.h"
#include "test_femtree_util.h"

namespace SorvaneTest
{
	struct TestEntry
	{
		int column;
		float value;
	};

	// Rows of (column, value) in the order they were added; columns are offsets
	// from the vector the matrix is applied to and may lie outside [0, rows).
	struct TestSparseMatrix
	{
		std::vector< std::vector< TestEntry > > rowEntries;

		TestSparseMatrix( void ) = default;
		explicit TestSparseMatrix( std::size_t n ) : rowEntries( n ){}

		std::size_t rows( void ) const { return rowEntries.size(); }
		std::size_t rowSize( std::size_t r ) const { return rowEntries[r].size(); }
		const TestEntry *begin( std::size_t r ) const { return rowEntries[r].data(); }
		const TestEntry *end( std::size_t r ) const { return rowEntries[r].data() + rowEntries[r].size(); }
		void add( std::size_t r , int c , float v ){ rowEntries[r].push_back( { c , v } ); }

		// flags: 1 adds to out, 2 negates the product.
		void multiply( const float *in , float *out , char flags=0 ) const
		{
			Sorvane::ThreadPool::ParallelFor( 0 , rows() , [&]( unsigned int , std::size_t i )
			{
				float s = 0;
				for( const TestEntry *e=begin( i ) ; e!=end( i ) ; e++ ) s += in[ e->column ] * e->value;
				if( flags & 2 ) s = -s;
				if( flags & 1 ) out[i] += s;
				else out[i] = s;
			} );
		}

		void setDiagonalR( float *diagonalR ) const
		{
			for( std::size_t i=0 ; i<rows() ; i++ )
			{
				float d = 0;
				for( const TestEntry *e=begin( i ) ; e!=end( i ) ; e++ ) if( e->column==static_cast< int >( i ) ) d += e->value;
				if( d!=0 ) d = static_cast< float >( 1. / d );
				diagonalR[i] = d;
			}
		}

		// One multi-colour sweep: colours ascending when forward, rows of a colour in parallel.
		void gsIteration( const std::vector< std::vector< std::size_t > > &colours , const float *diagonalR , const float *b , float *x , bool forward ) const
		{
			const std::size_t C = colours.size();
			for( std::size_t k=0 ; k<C ; k++ )
			{
				const std::vector< std::size_t > &list = colours[ forward ? k : C-1-k ];
				Sorvane::ThreadPool::ParallelFor( 0 , list.size() , [&]( unsigned int , std::size_t p )
				{
					const std::size_t i = list[p];
					float t = b[i];
					for( const TestEntry *e=begin( i ) ; e!=end( i ) ; e++ ) t -= x[ e->column ] * e->value;
					x[i] += t * diagonalR[i];
				} );
			}
		}
	};

	// A dense matrix as a test matrix, zeros left out.
	inline TestSparseMatrix FromDense( const std::vector< double > &A , std::size_t n )
	{
		TestSparseMatrix M( n );
		for( std::size_t i=0 ; i<n ; i++ ) for( std::size_t j=0 ; j<n ; j++ ) if( A[i*n+j]!=0 ) M.add( i , static_cast< int >( j ) , static_cast< float >( A[i*n+j] ) );
		return M;
	}

	// Solves A x = b by Gaussian elimination with partial pivoting in double.
	inline std::vector< double > DenseSolve( std::vector< double > A , std::vector< double > b )
	{
		const std::size_t n = b.size();
		for( std::size_t k=0 ; k<n ; k++ )
		{
			std::size_t p = k;
			for( std::size_t i=k+1 ; i<n ; i++ ) if( std::fabs( A[i*n+k] )>std::fabs( A[p*n+k] ) ) p = i;
			for( std::size_t j=0 ; j<n ; j++ ) std::swap( A[k*n+j] , A[p*n+j] );
			std::swap( b[k] , b[p] );
			for( std::size_t i=k+1 ; i<n ; i++ )
			{
				const double f = A[i*n+k] / A[k*n+k];
				for( std::size_t j=k ; j<n ; j++ ) A[i*n+j] -= f * A[k*n+j];
				b[i] -= f * b[k];
			}
		}
		std::vector< double > x( n );
		for( std::size_t k=n ; k-->0 ; )
		{
			double s = b[k];
			for( std::size_t j=k+1 ; j<n ; j++ ) s -= A[k*n+j] * x[j];
			x[k] = s / A[k*n+k];
		}
		return x;
	}

	// A random symmetric positive definite matrix: G Gᵀ + shift·I.
	inline std::vector< double > RandomSPD( std::size_t n , double shift , unsigned int seed )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( -1 , 1 );
		std::vector< double > G( n*n ) , A( n*n , 0. );
		for( double &g : G ) g = u( rng );
		for( std::size_t i=0 ; i<n ; i++ ) for( std::size_t j=0 ; j<n ; j++ )
		{
			double s = 0;
			for( std::size_t k=0 ; k<n ; k++ ) s += G[i*n+k] * G[j*n+k];
			A[i*n+j] = s + ( i==j ? shift : 0. );
		}
		return A;
	}

	// A raised tree refined at random below a complete first level, sorted.
	inline void RandomSortedTree( Tree &tree , unsigned int seed , int localDepth , double p )
	{
		tree._raiseRoot();
		tree._init();
		tree._refineToDepth( tree._firstAllocator() , 1 );
		std::mt19937 rng( seed );
		RandomRefine( tree , *tree._spaceRoot , localDepth+tree._depthOffset , p , rng );
		tree._sortAndReindex();
	}

	// Sets the parallel loop's thread count for the guard's lifetime.
	struct ThreadCountGuard
	{
		unsigned int saved;
		explicit ThreadCountGuard( unsigned int count ) : saved( Sorvane::ThreadPool::threadCount ){ Sorvane::ThreadPool::threadCount = count; }
		~ThreadCountGuard( void ){ Sorvane::ThreadPool::threadCount = saved; }
		ThreadCountGuard( const ThreadCountGuard & ) = delete;
		ThreadCountGuard &operator = ( const ThreadCountGuard & ) = delete;
	};
}
