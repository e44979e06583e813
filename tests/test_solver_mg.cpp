// The regular multigrid core on a 1-D model hierarchy (linear interpolation
// between levels of 2^d + 1 nodes): the coarse-grid correction against a
// dense Galerkin solve, V-cycle convergence against a dense solve, level 0
// alone as one CG solve, and the cases that relax nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "FEMTree.SolverMG.h"
#include "test_solver_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	const auto Dot = []( float a , float b ){ return a*b; };

	std::size_t Nodes( int d ){ return ( std::size_t( 1 )<<d ) + 1; }

	// Neumann stiffness plus a screening-like shift: symmetric positive definite.
	std::vector< double > BaseDense( int B , double shift )
	{
		const std::size_t n = Nodes( B );
		std::vector< double > A( n*n , 0. );
		for( std::size_t i=0 ; i+1<n ; i++ ) A[i*n+i] += 1 , A[(i+1)*n+i+1] += 1 , A[i*n+i+1] -= 1 , A[(i+1)*n+i] -= 1;
		for( std::size_t i=0 ; i<n ; i++ ) A[i*n+i] += shift;
		return A;
	}

	// Level d to d - 1: coarse j takes fine 2j with 1 and 2j +- 1 with 1/2.
	TestSparseMatrix Restriction( int d )
	{
		TestSparseMatrix R( Nodes( d-1 ) );
		for( std::size_t j=0 ; j<Nodes( d-1 ) ; j++ )
		{
			if( j>0 ) R.add( j , int( 2*j-1 ) , 0.5f );
			R.add( j , int( 2*j ) , 1.f );
			if( 2*j+1<Nodes( d ) ) R.add( j , int( 2*j+1 ) , 0.5f );
		}
		return R;
	}

	void Parity( int d , std::vector< std::vector< std::size_t > > &lists )
	{
		lists.assign( 2 , {} );
		for( std::size_t i=0 ; i<Nodes( d ) ; i++ ) lists[i&1].push_back( i );
	}

	void Solve( int B , int depth , const std::vector< double > &A , std::vector< float > &x , const std::vector< float > &b , int vCycles , int sweeps , FEMTreeSolverStats &stats , bool norms=true )
	{
		RegularMultigrid< 5 >( B , depth , FromDense( A , Nodes( B ) ) , Restriction , Parity , x.data() , b.data() , Dot , vCycles , sweeps , stats , norms , 1e-6 , false , true );
	}

	std::vector< double > Multiply( const std::vector< double > &A , const std::vector< double > &x )
	{
		const std::size_t n = x.size();
		std::vector< double > y( n , 0. );
		for( std::size_t i=0 ; i<n ; i++ ) for( std::size_t j=0 ; j<n ; j++ ) y[i] += A[i*n+j]*x[j];
		return y;
	}
}

TEST( RegularMultigrid , CoarseCorrectionIsTheGalerkinSolve )
{
	// Two levels, no relaxation: x += P (R A P)^-1 R (b - A x).
	const int B = 1;
	const std::vector< double > A = BaseDense( B , 0.1 );
	const std::size_t n = Nodes( B ) , nc = Nodes( 0 );
	std::vector< float > b = { 1.f , -2.f , 0.5f } , x = { 0.25f , 0.f , -0.5f };
	const TestSparseMatrix R = Restriction( 1 );
	std::vector< double > Rd( nc*n , 0. );
	for( std::size_t j=0 ; j<nc ; j++ ) for( const TestEntry *e=R.begin( j ) ; e!=R.end( j ) ; e++ ) Rd[ j*n+std::size_t( e->column ) ] = e->value;
	std::vector< double > RAP( nc*nc , 0. );
	for( std::size_t a=0 ; a<nc ; a++ ) for( std::size_t c=0 ; c<nc ; c++ ) for( std::size_t i=0 ; i<n ; i++ ) for( std::size_t k=0 ; k<n ; k++ ) RAP[a*nc+c] += Rd[a*n+i]*A[i*n+k]*Rd[c*n+k];
	const std::vector< double > Ax = Multiply( A , std::vector< double >( x.begin() , x.end() ) );
	std::vector< double > rc( nc , 0. );
	for( std::size_t a=0 ; a<nc ; a++ ) for( std::size_t i=0 ; i<n ; i++ ) rc[a] += Rd[a*n+i]*( b[i]-Ax[i] );
	const std::vector< double > ec = DenseSolve( RAP , rc );
	std::vector< double > expected( x.begin() , x.end() );
	for( std::size_t i=0 ; i<n ; i++ ) for( std::size_t a=0 ; a<nc ; a++ ) expected[i] += Rd[a*n+i]*ec[a];

	FEMTreeSolverStats stats;
	Solve( B , -1 , A , x , b , 1 , 2 , stats );
	for( std::size_t i=0 ; i<n ; i++ ) EXPECT_NEAR( x[i] , expected[i] , 1e-5 ) << i;
}

TEST( RegularMultigrid , VCyclesConvergeToTheDenseSolution )
{
	const int B = 6;
	const std::vector< double > A = BaseDense( B , 0.05 );
	const std::size_t n = Nodes( B );
	std::vector< float > b( n ) , x( n , 0.f );
	for( std::size_t i=0 ; i<n ; i++ ) b[i] = std::sin( 0.2f*float( i ) ) + ( i%7==0 ? 1.f : 0.f );
	const std::vector< double > expected = DenseSolve( A , std::vector< double >( b.begin() , b.end() ) );

	// Each V(2,2)-cycle cuts the residual by a large factor.
	for( int cycle=0 ; cycle<3 ; cycle++ )
	{
		FEMTreeSolverStats stats;
		Solve( B , B , A , x , b , 1 , 2 , stats );
		EXPECT_LT( stats.residualSquareNormAfter , 0.01*stats.residualSquareNormBefore ) << cycle;
		if( cycle==0 ){ EXPECT_EQ( stats.residualSquareNormBefore , stats.rhsSquareNorm ); }
	}
	FEMTreeSolverStats stats;
	Solve( B , B , A , x , b , 5 , 2 , stats );
	double err = 0 , norm = 0;
	for( std::size_t i=0 ; i<n ; i++ ) err += ( x[i]-expected[i] )*( x[i]-expected[i] ) , norm += expected[i]*expected[i];
	EXPECT_LT( std::sqrt( err/norm ) , 1e-4 );
	EXPECT_GE( stats.setupTime , 0. );
	EXPECT_GE( stats.relaxTime , 0. );
}

TEST( RegularMultigrid , BaseDepthZeroIsOneConjugateGradientSolvePerCycle )
{
	const std::vector< double > A = BaseDense( 0 , 0.3 );
	std::vector< float > b = { 1.f , 0.25f } , x = { 0.5f , -0.5f };
	std::vector< float > y = x;
	FEMTreeSolverStats stats;
	Solve( 0 , 0 , A , x , b , 2 , 3 , stats , false );
	const TestSparseMatrix M = FromDense( A , 2 );
	for( int v=0 ; v<2 ; v++ ) SolveCG( SPDFunctor< TestSparseMatrix >( M , false ) , 2 , b.data() , 2 , y.data() , double( float( 1e-6 ) ) , Dot );
	EXPECT_EQ( x , y );
}

TEST( RegularMultigrid , NothingToRelax )
{
	const int B = 4;
	const std::vector< double > A = BaseDense( B , 0.05 );
	const std::size_t n = Nodes( B );
	std::vector< float > b( n , 1.f ) , x0( n );
	for( std::size_t i=0 ; i<n ; i++ ) x0[i] = 0.1f*float( i%3 );

	// No V-cycles: the solution stays, the residual before and after agree.
	std::vector< float > x = x0;
	FEMTreeSolverStats stats;
	stats.setupTime = -1;
	Solve( B , B , A , x , b , 0 , 2 , stats );
	EXPECT_EQ( x , x0 );
	EXPECT_EQ( stats.residualSquareNormAfter , stats.residualSquareNormBefore );
	EXPECT_GE( stats.setupTime , 0. );

	// No sweeps and a depth below every level both relax nothing: only the coarse corrections.
	std::vector< float > noSweeps = x0 , noDepth = x0;
	Solve( B , B , A , noSweeps , b , 2 , 0 , stats );
	Solve( B , -1 , A , noDepth , b , 2 , 3 , stats );
	EXPECT_EQ( noSweeps , noDepth );
	EXPECT_NE( noSweeps , x0 );

	// Without the residual switch the norm fields keep their values.
	FEMTreeSolverStats kept;
	kept.rhsSquareNorm = 5 , kept.residualSquareNormBefore = 6 , kept.residualSquareNormAfter = 7;
	Solve( B , B , A , x , b , 1 , 1 , kept , false );
	EXPECT_EQ( kept.rhsSquareNorm , 5 ); EXPECT_EQ( kept.residualSquareNormBefore , 6 ); EXPECT_EQ( kept.residualSquareNormAfter , 7 );
}

TEST( RegularMultigridDeathTest , DepthBeyondTheBaseDepth )
{
	const std::vector< double > A = BaseDense( 2 , 0.1 );
	std::vector< float > b( Nodes( 2 ) , 1.f ) , x( Nodes( 2 ) , 0.f );
	FEMTreeSolverStats stats;
	EXPECT_EXIT( Solve( 2 , 3 , A , x , b , 1 , 1 , stats ) , ::testing::ExitedWithCode( 1 ) , "Regular MG depth cannot exceed base depth: 3 <= 2" );
}
