// Fixed-degree polynomials in one real variable: the pieces of the B-spline
// basis functions, with the B-spline components and the real-root solver of
// quadratics used by the iso-vertex placement.
#pragma once

#include <cmath>
#include <limits>

#include "MyMiscellany.h"

namespace Sorvane
{
	template< unsigned int Degree >
	struct Polynomial
	{
		// coefficients[k] multiplies x^k
		double coefficients[Degree+1];

		Polynomial( void ){ for( unsigned int k=0 ; k<=Degree ; k++ ) coefficients[k] = 0; }

		double &operator[]( unsigned int k ){ return coefficients[k]; }
		const double &operator[]( unsigned int k ) const { return coefficients[k]; }

		// Horner's rule from the highest coefficient
		double operator()( double x ) const
		{
			double v = coefficients[Degree];
			for( int k=(int)Degree-1 ; k>=0 ; k-- ) v = v*x + coefficients[k];
			return v;
		}

		Polynomial operator + ( const Polynomial &p ) const { Polynomial q ; for( unsigned int k=0 ; k<=Degree ; k++ ) q.coefficients[k] = coefficients[k] + p.coefficients[k] ; return q; }
		Polynomial operator - ( const Polynomial &p ) const { Polynomial q ; for( unsigned int k=0 ; k<=Degree ; k++ ) q.coefficients[k] = coefficients[k] - p.coefficients[k] ; return q; }
		Polynomial operator - ( void ) const { Polynomial q ; for( unsigned int k=0 ; k<=Degree ; k++ ) q.coefficients[k] = -coefficients[k] ; return q; }
		Polynomial operator * ( double s ) const { Polynomial q ; for( unsigned int k=0 ; k<=Degree ; k++ ) q.coefficients[k] = coefficients[k] * s ; return q; }
		Polynomial operator / ( double s ) const { Polynomial q ; for( unsigned int k=0 ; k<=Degree ; k++ ) q.coefficients[k] = coefficients[k] / s ; return q; }
		Polynomial &operator += ( const Polynomial &p ){ for( unsigned int k=0 ; k<=Degree ; k++ ) coefficients[k] += p.coefficients[k] ; return *this; }
		Polynomial &operator -= ( const Polynomial &p ){ for( unsigned int k=0 ; k<=Degree ; k++ ) coefficients[k] -= p.coefficients[k] ; return *this; }
		Polynomial &operator *= ( double s ){ for( unsigned int k=0 ; k<=Degree ; k++ ) coefficients[k] *= s ; return *this; }
		bool operator == ( const Polynomial &p ) const { for( unsigned int k=0 ; k<=Degree ; k++ ) if( coefficients[k]!=p.coefficients[k] ) return false ; return true; }

		// Product: coefficients by convolution
		template< unsigned int Degree2 >
		Polynomial< Degree+Degree2 > operator * ( const Polynomial< Degree2 > &p ) const
		{
			Polynomial< Degree+Degree2 > q;
			for( unsigned int i=0 ; i<=Degree ; i++ ) for( unsigned int j=0 ; j<=Degree2 ; j++ ) q.coefficients[i+j] += coefficients[i] * p.coefficients[j];
			return q;
		}

		// q(x) = p(x-t): the binomial expansion of each term, accumulated from the
		// highest power down with an incrementally formed factor.
		Polynomial shift( double t ) const
		{
			Polynomial q;
			for( int i=0 ; i<=(int)Degree ; i++ )
			{
				double f = 1.;
				int m = 1;
				for( int n=i ; n>=0 ; n-- )
				{
					q.coefficients[n] += f * coefficients[i];
					f = f * n * (-t) / m;
					m++;
				}
			}
			return q;
		}

		// q(x) = p(x/s). A zero factor has no such polynomial; failing loudly keeps
		// infinities and NaNs out of the basis tables.
		Polynomial scale( double s ) const
		{
			if( s==0 || !std::isfinite( s ) ) SV_ERROR( "Polynomial scale factor must be finite and non-zero: " , s );
			Polynomial q;
			double f = 1.;
			for( unsigned int k=0 ; k<=Degree ; k++ ){ q.coefficients[k] = coefficients[k] * f ; f /= s; }
			return q;
		}

		Polynomial< (Degree>0 ? Degree-1 : 0) > derivative( void ) const
		{
			Polynomial< (Degree>0 ? Degree-1 : 0) > q;
			for( unsigned int k=0 ; k<Degree ; k++ ) q.coefficients[k] = coefficients[k+1] * (double)( k+1 );
			return q;
		}

		// The antiderivative vanishing at 0 (integer divisors converted first)
		Polynomial< Degree+1 > antiderivative( void ) const
		{
			Polynomial< Degree+1 > q;
			for( unsigned int k=0 ; k<=Degree ; k++ ) q.coefficients[k+1] = coefficients[k] / (double)( k+1 );
			return q;
		}

		// Definite integral over [a,b], summed from the constant term up. The
		// largest finite double stands for an infinite bound and keeps its value
		// in every power.
		double integral( double a , double b ) const
		{
			constexpr double Big = std::numeric_limits< double >::max();
			double A = a , B = b;
			double sum = coefficients[0] * ( b - a );
			for( unsigned int k=1 ; k<=Degree ; k++ )
			{
				if( A!=Big && A!=-Big ) A *= a;
				if( B!=Big && B!=-Big ) B *= b;
				sum += ( B - A ) * coefficients[k] / (double)( k+1 );
			}
			return sum;
		}

		// Component j (0..Degree) of the uniform B-spline of this degree: the piece
		// on [Degree-j,Degree-j+1) of the spline supported on [0,Degree+1), moved
		// to [0,1]. Built from the components one degree lower by integration.
		static Polynomial BSplineComponent( int j )
		{
			Polynomial q;
			if constexpr( Degree==0 ) q.coefficients[0] = 1.;
			else
			{
				if( j<0 || j>(int)Degree ) return q;
				if( j<(int)Degree )
				{
					// x -> \int_x^1 c_j
					Polynomial< Degree > a = Polynomial< Degree-1 >::BSplineComponent( j ).antiderivative();
					q.coefficients[0] += a( 1. );
					q -= a;
				}
				if( j>0 ) q += Polynomial< Degree-1 >::BSplineComponent( j-1 ).antiderivative();
			}
			return q;
		}

		// Real solutions of p(x) = value (quadratics only); returns how many roots
		// were written. Numbers with absolute value at most eps count as zero.
		int realRoots( double value , double roots[2] , double eps ) const requires ( Degree==2 )
		{
			const double c0 = coefficients[0] - value , c1 = coefficients[1] , c2 = coefficients[2];
			if( std::fabs( c2 )<=eps )
			{
				if( std::fabs( c1 )<=eps ) return 0;
				roots[0] = -c0 / c1;
				return 1;
			}
			const double disc = c1*c1 - 4*c0*c2;
			const double g = -c1 / ( 2*c2 );
			double re[2] , im[2];
			if( disc<0 )
			{
				re[0] = re[1] = g;
				im[0] = -std::sqrt( -disc ) / ( 2*c2 );
				im[1] =  std::sqrt( -disc ) / ( 2*c2 );
			}
			else
			{
				re[0] = g - std::sqrt( disc ) / ( 2*c2 );
				re[1] = std::sqrt( disc ) / ( 2*c2 ) - c1 / ( 2*c2 );
				im[0] = im[1] = 0;
			}
			int count = 0;
			for( int i=0 ; i<2 ; i++ ) if( std::fabs( im[i] )<=eps ) roots[count++] = re[i];
			return count;
		}
	};

	using QuadraticPolynomial = Polynomial< 2 >;
}
