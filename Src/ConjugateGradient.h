// Conjugate gradients for a symmetric operator given as a functor, and the
// functor that wraps a sparse matrix (optionally made definite by adding the
// mean of the input).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MyMiscellany.h"

namespace Sorvane
{
	// The solvers' name for one thread's partial sum of a reduction.
	template< typename T >
	using PerThreadSum = ThreadValue< T >;

	// Applies a sparse matrix (anything with rows() and multiply( in , out , flags ));
	// with addMean it applies M + (1/n)·1·1ᵀ, which removes the constants from
	// the kernel of a system that vanishes on them.
	template< typename Matrix >
	struct SPDFunctor
	{
		const Matrix &matrix;
		bool addMean;

		SPDFunctor( const Matrix &m , bool mean ) : matrix( m ) , addMean( mean ){}

		template< typename T >
		void operator()( const T *in , T *out ) const
		{
			matrix.multiply( in , out , 0 );
			if( addMean )
			{
				const std::size_t n = matrix.rows();
				if( !n ) return;
				T s = 0;
				for( std::size_t i=0 ; i<n ; i++ ) s += in[i];
				s /= static_cast< T >( n );
				for( std::size_t i=0 ; i<n ; i++ ) out[i] += s;
			}
		}
	};

	// Solves M x = b from the initial guess in x; returns the number of completed
	// iterations. Stops once the squared residual norm is at most eps² times its
	// initial value, when d·q vanishes, after iters iterations, or (with a
	// warning) when a non-finite value appears, before it reaches x. Every
	// fiftieth iteration recomputes the residual from x.
	template< typename MatrixFunctor , typename T , typename Real = T , typename Dot >
	std::uint64_t SolveCG( const MatrixFunctor &M , std::uint64_t dim , const T *b , std::uint64_t iters , T *x , double eps , Dot dot )
	{
		const std::size_t n = static_cast< std::size_t >( dim );
		std::vector< T > r( n ) , d( n ) , q( n );
		const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
		std::vector< PerThreadSum< Real > > partial( threads );
		auto gather = [&]( void )
		{
			Real sum = 0;
			for( PerThreadSum< Real > &p : partial ) sum += p.value , p.value = 0;
			return sum;
		};
		auto parallel = [&]( auto &&body ){ ThreadPool::ParallelFor( 0 , n , body , threads ); };
		const double eps2 = eps * eps;

		M( x , r.data() );
		parallel( [&]( unsigned int t , std::size_t i ){ r[i] = b[i] - r[i] ; d[i] = r[i] ; partial[t].value += dot( r[i] , r[i] ); } );
		Real delta = gather();
		if( !std::isfinite( static_cast< double >( delta ) ) )
		{
			SV_WARNING( "Conjugate gradients stopped on a non-finite residual norm after " , 0 , " iterations" );
			return 0;
		}
		if( eps2>=static_cast< double >( delta ) ) return 0;
		std::uint64_t k = 0;
		if( !iters ) return 0;
		const double tau = static_cast< double >( delta ) * eps2;

		while( static_cast< double >( delta )>tau )
		{
			M( d.data() , q.data() );
			parallel( [&]( unsigned int t , std::size_t i ){ partial[t].value += dot( d[i] , q[i] ); } );
			const Real gamma = gather();
			if( gamma==0 ) break;
			const Real alpha = delta / gamma;
			if( !std::isfinite( static_cast< double >( gamma ) ) || !std::isfinite( static_cast< double >( alpha ) ) )
			{
				SV_WARNING( "Conjugate gradients stopped on a non-finite step length after " , k , " iterations" );
				break;
			}
			const Real deltaOld = delta;
			if( k%50==49 )
			{
				parallel( [&]( unsigned int , std::size_t i ){ x[i] += alpha * d[i]; } );
				M( x , r.data() );
				parallel( [&]( unsigned int t , std::size_t i ){ r[i] = b[i] - r[i] ; partial[t].value += dot( r[i] , r[i] ); } );
			}
			else parallel( [&]( unsigned int t , std::size_t i ){ r[i] -= alpha * q[i] ; partial[t].value += dot( r[i] , r[i] ) ; x[i] += alpha * d[i]; } );
			delta = gather();
			k++;
			if( !std::isfinite( static_cast< double >( delta ) ) )
			{
				SV_WARNING( "Conjugate gradients stopped on a non-finite residual norm after " , k , " iterations" );
				break;
			}
			const Real beta = delta / deltaOld;
			parallel( [&]( unsigned int , std::size_t i ){ d[i] = r[i] + beta * d[i]; } );
			if( k>=iters ) break;
		}
		return k;
	}
}
