// Independent reference for the folded 1-D B-spline bases: Cox-de Boor
// recursion of the uniform B-splines, folded by the boundary reflections, and
// Gauss-Legendre quadrature per cell of the finer depth.
#pragma once

#include <cmath>
#include <vector>

namespace BSplineOracle
{
	// j-th derivative at x of the uniform B-spline of degree p with knots t0, t0+h, ..., t0+(p+1)h
	inline double Uniform( int p , int j , double t0 , double h , double x )
	{
		if( j>p ) return 0;
		if( j>0 ) return ( Uniform( p-1 , j-1 , t0 , h , x ) - Uniform( p-1 , j-1 , t0+h , h , x ) ) / h;
		if( p==0 ) return ( x>=t0 && x<t0+h ) ? 1. : 0.;
		return ( x-t0 ) / ( p*h ) * Uniform( p-1 , 0 , t0 , h , x ) + ( t0+(p+1)*h-x ) / ( p*h ) * Uniform( p-1 , 0 , t0+h , h , x );
	}

	// Basis function of signature s (degree s/3, boundary s%3) at depth d and offset o;
	// x must lie in (0,1). Dirichlet and Neumann functions are the odd and even
	// 2-periodic folds of the plain spline (an end-node hat is its own mirror image).
	inline double Basis( int s , int d , int o , int j , double x )
	{
		const int p = s/3 , b = s%3;
		const double h = std::ldexp( 1. , -d );
		if( p==0 ) return j==0 && x>=o*h && x<(o+1)*h ? 1. : 0.;
		const double t0 = ( o-1 )*h;
		if( b==0 ) return Uniform( p , j , t0 , h , x );
		const int r = 1<<d;
		const bool selfMirror = p==1 && o%r==0;
		if( selfMirror && b==1 ) return 0;
		const double sign = b==1 ? -1. : 1.;
		double v = 0;
		for( int m=-3 ; m<=3 ; m++ )
		{
			v += Uniform( p , j , t0 , h , x+2*m );
			// d/dx N(2m-x) = -N'(2m-x)
			if( !selfMirror ) v += sign * ( j%2 ? -1. : 1. ) * Uniform( p , j , t0 , h , 2*m-x );
		}
		return v;
	}

	// A function sampled at the three Gauss points of every cell of depth D
	struct Sampled
	{
		int depth;
		std::vector< double > v;
		Sampled( int s , int d , int o , int j , int D ) : depth(D)
		{
			const double g = std::sqrt( 3./5. );
			const double nodes[] = { -g , 0 , g };
			const int n = 1<<D;
			v.resize( 3*n );
			for( int c=0 ; c<n ; c++ ) for( int q=0 ; q<3 ; q++ ) v[3*c+q] = Basis( s , d , o , j , ( c + 0.5 + 0.5*nodes[q] ) / n );
		}
	};

	inline double Integral( const Sampled &a , const Sampled &b )
	{
		const double w[] = { 5./9. , 8./9. , 5./9. };
		const double h = std::ldexp( 1. , -a.depth );
		double sum = 0;
		for( size_t i=0 ; i<a.v.size() ; i++ ) sum += w[i%3] * a.v[i] * b.v[i];
		return sum * h / 2;
	}
}
