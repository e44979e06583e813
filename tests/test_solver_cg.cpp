// Conjugate gradients: solutions against closed forms and a dense direct
// solve, the number of operator applications, every way the iteration ends,
// and the mean-adding operator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ConjugateGradient.h"
#include "test_solver_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	const auto Dot = []( float a , float b ){ return a*b; };

	// The 1-D Laplacian tridiag(-1, 2, -1) of n rows (Dirichlet ends), or with
	// the end rows (1, -1) that make it vanish on constants (Neumann).
	TestSparseMatrix Laplacian1D( std::size_t n , bool neumann=false )
	{
		TestSparseMatrix M( n );
		for( std::size_t i=0 ; i<n ; i++ )
		{
			const bool end = neumann && ( i==0 || i==n-1 );
			if( i>0 ) M.add( i , static_cast< int >( i-1 ) , -1.f );
			M.add( i , static_cast< int >( i ) , end ? 1.f : 2.f );
			if( i+1<n ) M.add( i , static_cast< int >( i+1 ) , -1.f );
		}
		return M;
	}

	// Counts the operator applications, and those applied to a given array.
	template< typename Functor >
	struct Counting
	{
		const Functor &f;
		const float *watched = nullptr;
		mutable int calls = 0 , watchedCalls = 0;
		void operator()( const float *in , float *out ) const { calls++ ; if( in==watched ) watchedCalls++ ; f( in , out ); }
	};

	double ResidualNorm( const TestSparseMatrix &M , const std::vector< float > &b , const std::vector< float > &x )
	{
		std::vector< float > Mx( b.size() );
		M.multiply( x.data() , Mx.data() );
		double s = 0;
		for( std::size_t i=0 ; i<b.size() ; i++ ) s += double( b[i]-Mx[i] ) * double( b[i]-Mx[i] );
		return std::sqrt( s );
	}
}

TEST( ConjugateGradients , OneDimensionalLaplacianMatchesTheClosedForm )
{
	// -x[i-1] + 2x[i] - x[i+1] = 1 with zero ends has x_i = i (n+1-i) / 2 (1-based).
	const std::size_t n = 64;
	const TestSparseMatrix M = Laplacian1D( n );
	std::vector< float > b( n , 1.f ) , x( n , 0.f );
	const std::uint64_t k = SolveCG( SPDFunctor< TestSparseMatrix >( M , false ) , n , b.data() , 1000 , x.data() , 1e-6 , Dot );
	EXPECT_GT( k , 0u );
	EXPECT_LE( k , n );
	for( std::size_t i=0 ; i<n ; i++ )
	{
		const double expected = double( i+1 ) * double( n-i ) / 2.;
		EXPECT_NEAR( x[i] , expected , 1e-3*expected ) << i;
	}
}

TEST( ConjugateGradients , RandomSPDSystemsMatchADenseSolve )
{
	for( unsigned int threads : { 1u , 8u } ) for( unsigned int seed : { 1u , 2u , 3u } )
	{
		if( threads>1 && seed>1 ) continue;
		ThreadCountGuard guard( threads );
		const std::size_t n = 40;
		const std::vector< double > A = RandomSPD( n , 1. , seed );
		const TestSparseMatrix M = FromDense( A , n );
		std::mt19937 rng( seed+100 );
		std::uniform_real_distribution< float > u( -1 , 1 );
		std::vector< float > b( n ) , x( n );
		for( float &v : b ) v = u( rng );
		for( float &v : x ) v = u( rng );   // any initial guess
		const std::vector< double > expected = DenseSolve( A , std::vector< double >( b.begin() , b.end() ) );
		SolveCG( SPDFunctor< TestSparseMatrix >( M , false ) , n , b.data() , 500 , x.data() , 1e-6 , Dot );
		double err = 0 , norm = 0;
		for( std::size_t i=0 ; i<n ; i++ ) err += ( x[i]-expected[i] )*( x[i]-expected[i] ) , norm += expected[i]*expected[i];
		EXPECT_LT( std::sqrt( err/norm ) , 1e-3 ) << "threads " << threads << " seed " << seed;
	}
}

TEST( ConjugateGradients , MeanMakesASingularNeumannSystemSolvable )
{
	// A vanishes on constants; A + (1/n) 1 1ᵀ does not, and CG through the
	// mean-adding functor solves that system.
	const std::size_t n = 30;
	const TestSparseMatrix M = Laplacian1D( n , true );
	std::vector< double > A( n*n , 0. );
	for( std::size_t i=0 ; i<n ; i++ ) for( const TestEntry *e=M.begin( i ) ; e!=M.end( i ) ; e++ ) A[ i*n+e->column ] += e->value;
	for( double &a : A ) a += 1. / n;
	std::vector< float > b( n ) , x( n , 0.f );
	for( std::size_t i=0 ; i<n ; i++ ) b[i] = std::sin( 0.3f*i ) + 0.25f;
	const std::vector< double > expected = DenseSolve( A , std::vector< double >( b.begin() , b.end() ) );
	SolveCG( SPDFunctor< TestSparseMatrix >( M , true ) , n , b.data() , 500 , x.data() , 1e-7 , Dot );
	for( std::size_t i=0 ; i<n ; i++ ) EXPECT_NEAR( x[i] , expected[i] , 1e-3*( 1+std::fabs( expected[i] ) ) ) << i;

	// The functor on the all-ones vector: M·1 (zero here) plus the mean 1.
	std::vector< float > ones( n , 1.f ) , out( n , -7.f ) , plain( n , -7.f );
	SPDFunctor< TestSparseMatrix >( M , true )( ones.data() , out.data() );
	SPDFunctor< TestSparseMatrix >( M , false )( ones.data() , plain.data() );
	for( std::size_t i=0 ; i<n ; i++ ){ EXPECT_EQ( out[i] , plain[i] + 1.f ); EXPECT_EQ( plain[i] , 0.f ); }
}

TEST( ConjugateGradients , OneApplicationPerIterationAndTwoOnEveryFiftieth )
{
	// A long Laplacian and eps 0: no early stop, so the count is iters and
	// the applications are 1 + iters + one per refresh (k = 49, 99, ...).
	const std::size_t n = 400;
	const TestSparseMatrix M = Laplacian1D( n );
	const SPDFunctor< TestSparseMatrix > F( M , false );
	struct Case { std::uint64_t iters ; int applications ; int onSolution; };
	for( const Case &c : { Case{ 1 , 2 , 1 } , Case{ 49 , 50 , 1 } , Case{ 50 , 52 , 2 } , Case{ 60 , 62 , 2 } , Case{ 100 , 103 , 3 } , Case{ 110 , 113 , 3 } } )
	{
		std::vector< float > b( n , 1.f ) , x( n , 0.f );
		Counting< SPDFunctor< TestSparseMatrix > > counting{ F , x.data() };
		EXPECT_EQ( SolveCG( counting , n , b.data() , c.iters , x.data() , 0. , Dot ) , c.iters );
		EXPECT_EQ( counting.calls , c.applications ) << c.iters;
		EXPECT_EQ( counting.watchedCalls , c.onSolution ) << c.iters;
	}
}

TEST( ConjugateGradients , EveryExit )
{
	const std::size_t n = 16;
	const TestSparseMatrix M = Laplacian1D( n );
	const SPDFunctor< TestSparseMatrix > F( M , false );
	std::vector< float > xs( n );
	for( std::size_t i=0 ; i<n ; i++ ) xs[i] = float( int( i%5 ) - 2 );
	std::vector< float > bs( n );
	M.multiply( xs.data() , bs.data() );   // exact in float: small integers

	// Absolute exit: the initial residual is at most eps; one application, x untouched.
	{
		std::vector< float > x = xs;
		Counting< SPDFunctor< TestSparseMatrix > > counting{ F };
		EXPECT_EQ( SolveCG( counting , n , bs.data() , 100 , x.data() , 1e-3 , Dot ) , 0u );
		EXPECT_EQ( counting.calls , 1 );
		EXPECT_EQ( x , xs );
	}
	// No iterations allowed.
	{
		std::vector< float > x( n , 0.f );
		Counting< SPDFunctor< TestSparseMatrix > > counting{ F };
		EXPECT_EQ( SolveCG( counting , n , bs.data() , 0 , x.data() , 1e-3 , Dot ) , 0u );
		EXPECT_EQ( counting.calls , 1 );
		EXPECT_EQ( x , std::vector< float >( n , 0.f ) );
	}
	// d·q exactly zero in the first iteration (a zero operator).
	{
		const TestSparseMatrix Z( n );
		std::vector< float > x( n , 0.f );
		EXPECT_EQ( SolveCG( SPDFunctor< TestSparseMatrix >( Z , false ) , n , bs.data() , 100 , x.data() , 1e-3 , Dot ) , 0u );
		EXPECT_EQ( x , std::vector< float >( n , 0.f ) );
	}
	// Relative stop: fewer iterations than allowed, residual down by eps.
	{
		std::vector< float > b( n , 1.f ) , x( n , 0.f );
		const double before = ResidualNorm( M , b , x );
		const std::uint64_t k = SolveCG( F , n , b.data() , 1000 , x.data() , 1e-4 , Dot );
		EXPECT_GT( k , 0u );
		EXPECT_LT( k , 1000u );
		EXPECT_LE( ResidualNorm( M , b , x ) , 2e-4*before );
	}
	// The iteration cap is reached exactly.
	{
		std::vector< float > b( n , 1.f ) , x( n , 0.f );
		EXPECT_EQ( SolveCG( F , n , b.data() , 3 , x.data() , 0. , Dot ) , 3u );
	}
	// Empty system.
	{
		const TestSparseMatrix E;
		EXPECT_EQ( SolveCG( SPDFunctor< TestSparseMatrix >( E , true ) , 0 , (const float *)nullptr , 10 , (float *)nullptr , 1e-3 , Dot ) , 0u );
	}
}

TEST( ConjugateGradients , NonFiniteValuesStopWithAWarningAndNeverReachTheSolution )
{
	const std::size_t n = 8;
	const TestSparseMatrix M = Laplacian1D( n );
	const SPDFunctor< TestSparseMatrix > F( M , false );

	// A NaN in the right-hand side: nothing is done.
	{
		std::vector< float > b( n , 1.f ) , x( n , 0.5f );
		b[3] = std::numeric_limits< float >::quiet_NaN();
		testing::internal::CaptureStderr();
		EXPECT_EQ( SolveCG( F , n , b.data() , 100 , x.data() , 1e-3 , Dot ) , 0u );
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE( err.find( "[WARNING]" ) , std::string::npos );
		EXPECT_NE( err.find( "Conjugate gradients stopped on a non-finite residual norm after 0 iterations" ) , std::string::npos ) << err;
		EXPECT_EQ( x , std::vector< float >( n , 0.5f ) );
	}
	// An operator that turns NaN on its third application: the step in
	// progress is abandoned, the solution keeps the last finite iterate.
	{
		struct Poisoned
		{
			const SPDFunctor< TestSparseMatrix > &f;
			mutable int calls = 0;
			void operator()( const float *in , float *out ) const
			{
				f( in , out );
				if( ++calls==3 ) out[0] = std::numeric_limits< float >::quiet_NaN();
			}
		} poisoned{ F };
		std::vector< float > b( n , 1.f ) , x( n , 0.f );
		testing::internal::CaptureStderr();
		EXPECT_EQ( SolveCG( poisoned , n , b.data() , 100 , x.data() , 1e-6 , Dot ) , 1u );
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE( err.find( "Conjugate gradients stopped on a non-finite step length after 1 iterations" ) , std::string::npos ) << err;
		for( float v : x ) EXPECT_TRUE( std::isfinite( v ) );
		// One plain step from zero: x = (r·r / r·Ar) r with r = b.
		std::vector< float > Ab( n );
		M.multiply( b.data() , Ab.data() );
		double rr = 0 , rAr = 0;
		for( std::size_t i=0 ; i<n ; i++ ) rr += b[i]*b[i] , rAr += b[i]*Ab[i];
		for( std::size_t i=0 ; i<n ; i++ ) EXPECT_NEAR( x[i] , rr/rAr , 1e-6 );
	}
}
