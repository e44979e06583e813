// Polynomial pieces, B-spline components and the quadratic root solver.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Polynomial.h"

using namespace Sorvane;

namespace
{
	// Coefficients are stored from the constant term upwards, so { 0.25 , -1.5 , 2 } is 2x^2 -
	// 1.5x + 0.25. The list length is not checked against Degree: more than Degree+1 values would
	// write past the coefficients.
	template< unsigned int Degree >
	Polynomial< Degree > Make( std::initializer_list< double > c ){ Polynomial< Degree > p ; int k = 0 ; for( double v : c ) p.coefficients[k++] = v ; return p; }
}

TEST( Polynomial , ShiftScaleDerivativeAndProduct )
{
	const Polynomial< 2 > p = Make< 2 >( { 0.25 , -1.5 , 2 } );
	EXPECT_TRUE( p.shift( 0 )==p );
	// A shift by t moves the graph right: x^2 shifted by 1 is (x-1)^2 = 1 - 2x + x^2.
	EXPECT_TRUE( Make< 2 >( { 0 , 0 , 1 } ).shift( 1 )==Make< 2 >( { 1 , -2 , 1 } ) );
	for( double x : { -1.3 , 0. , 0.4 , 2.2 } )
	{
		EXPECT_NEAR( p.shift( 0.75 )( x ) , p( x-0.75 ) , 1e-14 );
		// Scaling divides the argument, so x = 2.2 evaluates p at 17.6, where it is about 593.
		// Rounding there is coarser, hence the wider tolerance.
		EXPECT_NEAR( p.scale( 0.125 )( x ) , p( x/0.125 ) , 1e-12 );
		EXPECT_NEAR( ( p * Make< 1 >( { 3 , -1 } ) )( x ) , p( x ) * ( 3-x ) , 1e-13 );
	}
	const Polynomial< 1 > dp = p.derivative();
	EXPECT_EQ( dp.coefficients[0] , -1.5 );
	EXPECT_EQ( dp.coefficients[1] , 4. );
	// A constant's derivative still has a coefficient to read, and it is 0.
	EXPECT_EQ( Make< 0 >( { 5 } ).derivative().coefficients[0] , 0. );
	// Horner evaluation
	EXPECT_EQ( p( 2. ) , ( 2*2. - 1.5 )*2. + 0.25 );
}

TEST( Polynomial , Integral )
{
	EXPECT_NEAR( Make< 2 >( { 1 , 2 , 3 } ).integral( 0 , 1 ) , 3 , 1e-15 );
	EXPECT_EQ( Make< 3 >( { 0 , 0 , 0 , 1 } ).integral( 0 , 1 ) , 0.25 );
	// Each term is c_k * ( b^(k+1) - a^(k+1) ) / (k+1); the last is 2*( 5.0625-0.0625 )/4.
	EXPECT_NEAR( Make< 3 >( { 1 , -1 , 0.5 , 2 } ).integral( -0.5 , 1.5 ) , 2 - 1 + 0.5*( 3.375+0.125 )/3 + 0.5*( 5.0625-0.0625 ) , 1e-14 );
	// The largest finite double stands for an infinite bound and is not raised to powers
	const double big = std::numeric_limits< double >::max();
	// Cubing big would overflow to infinity. The bound keeps its sign instead, giving 0 - ( -big/3
	// ).
	EXPECT_EQ( Make< 2 >( { 0 , 0 , 1 } ).integral( -big , 0 ) , big/3 );
	EXPECT_EQ( Make< 3 >( { 0 , 0 , 0 , 1 } ).integral( 0 , big ) , big/4 );
}

TEST( Polynomial , BSplineComponents )
{
	const Polynomial< 2 > c0 = Polynomial< 2 >::BSplineComponent( 0 ) , c1 = Polynomial< 2 >::BSplineComponent( 1 ) , c2 = Polynomial< 2 >::BSplineComponent( 2 );
	EXPECT_TRUE( c0==Make< 2 >( { 0.5 , -1 , 0.5 } ) );
	EXPECT_TRUE( c1==Make< 2 >( { 0.5 , 1 , -1 } ) );
	EXPECT_TRUE( c2==Make< 2 >( { 0 , 0 , 0.5 } ) );
	EXPECT_TRUE( Polynomial< 1 >::BSplineComponent( 0 )==Make< 1 >( { 1 , -1 } ) );
	EXPECT_TRUE( Polynomial< 1 >::BSplineComponent( 1 )==Make< 1 >( { 0 , 1 } ) );
	EXPECT_EQ( Polynomial< 0 >::BSplineComponent( 0 ).coefficients[0] , 1. );
	// The end values make neighbouring pieces meet: c2( 1 ) = c1( 0 ) and c1( 1 ) = c0( 0 ), while
	// the outer ends c2( 0 ) and c0( 1 ) vanish.
	EXPECT_EQ( c0( 0. ) , 0.5 );
	EXPECT_EQ( c1( 0. ) , 0.5 );
	EXPECT_EQ( c2( 0. ) , 0. );
	EXPECT_EQ( c0( 1. ) , 0. );
	EXPECT_EQ( c1( 1. ) , 0.5 );
	EXPECT_EQ( c2( 1. ) , 0.5 );
	// 1/16 is exact in binary, so the loop really reaches x = 1.
	for( double x=0 ; x<=1 ; x+=1./16 ) EXPECT_NEAR( c0( x ) + c1( x ) + c2( x ) , 1. , 1e-15 );
	// Component j moved to [2-j,3-j] is the quadratic B-spline on [0,3)
	const Polynomial< 2 > pieces[] = { Make< 2 >( { 0 , 0 , 0.5 } ) , Make< 2 >( { -1.5 , 3 , -1 } ) , Make< 2 >( { 4.5 , -3 , 0.5 } ) };
	for( int j=0 ; j<3 ; j++ ) for( double x : { 0.1 , 0.5 , 0.9 } )
	{
		// For j = 0 and x = 0.5, X is 2.5 and both sides give 0.125.
		const double X = 2-j+x;
		EXPECT_NEAR( Polynomial< 2 >::BSplineComponent( j ).shift( 2-j )( X ) , pieces[2-j]( X ) , 1e-14 );
	}
}

TEST( Polynomial , QuadraticRealRoots )
{
	struct Case { double c0 , c1 , c2 , value , eps; int count; double r0 , r1; };
	// Roots solve p( x ) = value: 1 + 2x = 3 gives 1. With eps 0.5, the pair +-0.5i is reported as
	// its real part 0, twice.
	const Case cases[] =
	{
		{ -1 , 0 , 1 , 0 , 0 , 2 , -1 , 1 } ,   // x^2 - 1
		{ 1 , 0 , -1 , 0 , 0 , 2 , 1 , -1 } ,   // -x^2 + 1: no sorting
		{ 0 , 0 , 1 , 0 , 0 , 2 , 0 , 0 } ,     // double root
		{ 1 , 0 , 1 , 0 , 0 , 0 , 0 , 0 } ,     // complex pair
		{ 0.25 , 0 , 1 , 0 , 0.5 , 2 , 0 , 0 } ,// complex pair with a small imaginary part
		{ 1 , 0 , 1 , 0 , 1 , 0 , 0 , 0 } ,     // |c2| <= eps: linear, and c1 is small too
		{ 1 , 2 , 0 , 3 , 0 , 1 , 1 , 0 } ,     // linear
		{ 5 , 0 , 0 , -2 , 0 , 0 , 0 , 0 } ,    // constant
	};
	for( const Case &c : cases )
	{
		// NaN equals nothing, so a root that is counted but never written fails the comparison.
		double roots[2] = { NAN , NAN };
		const int n = Make< 2 >( { c.c0 , c.c1 , c.c2 } ).realRoots( c.value , roots , c.eps );
		ASSERT_EQ( n , c.count ) << c.c0 << " " << c.c1 << " " << c.c2;
		if( n>0 ){ EXPECT_EQ( roots[0] , c.r0 ); }
		if( n>1 ){ EXPECT_EQ( roots[1] , c.r1 ); }
	}
}

TEST( PolynomialDeathTest , ScalingByZeroIsFatal )
{
	// The statement runs in a child process, so its exit does not end the test program.
	EXPECT_EXIT( Make< 2 >( { 1 , 1 , 1 } ).scale( 0 ) , ::testing::ExitedWithCode( 1 ) , "Polynomial scale factor must be finite and non-zero" );
}
