// Integer element sets of the folded basis functions: construction under the
// three boundary types, up-sampling and differentiation.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "BSplineEvaluationData.h"
#include "test_bspline_oracle.h"

using namespace Sorvane;

namespace
{
	// Copies the set into nested vectors so that EXPECT_EQ can compare and print it: one row per
	// cell, one column per piece index k.
	template< unsigned int Degree >
	std::vector< std::vector< int > > Cells( const BSplineElements< Degree > &e )
	{
		std::vector< std::vector< int > > c( e.size() );
		for( size_t i=0 ; i<e.size() ; i++ ) for( unsigned int k=0 ; k<=Degree ; k++ ) c[i].push_back( e[i][k] );
		return c;
	}

	// Value at x of the function an element set represents
	template< unsigned int Degree >
	double Evaluate( const BSplineElements< Degree > &e , double x )
	{
		// x is split into a cell c and a local position u in that cell. At x = 1 the floor gives
		// n, one past the end, so c is held at n-1 and u becomes 1, the right end of the last
		// cell.
		const int n = (int)e.size();
		int c = std::min( n-1 , (int)std::floor( x*n ) );
		const double u = x*n - c;
		double v = 0;
		// Slot k weighs component Degree-k, so the slots run opposite to the component index. The
		// integer sum becomes a function value only after division by the denominator.
		for( unsigned int k=0 ; k<=Degree ; k++ ) v += e[c][k] * Polynomial< Degree >::BSplineComponent( Degree-k )( u );
		return v / e.denominator;
	}
	// differentiate takes plain differences of neighbouring slots and leaves out the cell width,
	// so the result is multiplied by the cell count. A hat on 4 cells has differences 1 and -1 and
	// slopes 4 and -4. Degree must be at least 1.
	template< unsigned int Degree >
	double EvaluateDerivative( const BSplineElements< Degree > &e , double x )
	{
		BSplineElements< Degree-1 > d;
		e.differentiate( d );
		return Evaluate( d , x ) * e.size();
	}
}

TEST( BSplineElements , ConstructionEdgeCases )
{
	using V = std::vector< std::vector< int > >;
	// With the Dirichlet sign the mirror image of an end-node hat cancels it, which leaves both
	// end functions zero in all cells.
	EXPECT_EQ( Cells( BSplineElements< 1 >( 4 , 0 , BOUNDARY_DIRICHLET ) ) , ( V{ { 0 , 0 } , { 0 , 0 } , { 0 , 0 } , { 0 , 0 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 1 >( 4 , 4 , BOUNDARY_DIRICHLET ) ) , ( V{ { 0 , 0 } , { 0 , 0 } , { 0 , 0 } , { 0 , 0 } } ) );
	for( BoundaryType b : { BOUNDARY_FREE , BOUNDARY_NEUMANN } )
	{
		EXPECT_EQ( Cells( BSplineElements< 1 >( 4 , 0 , b ) ) , ( V{ { 0 , 1 } , { 0 , 0 } , { 0 , 0 } , { 0 , 0 } } ) );
		EXPECT_EQ( Cells( BSplineElements< 1 >( 4 , 4 , b ) ) , ( V{ { 0 , 0 } , { 0 , 0 } , { 0 , 0 } , { 1 , 0 } } ) );
	}
	// The hat at node 2 rises over cell 1 (slot 0) and falls over cell 2 (slot 1). It is away from
	// both ends, so the boundary type makes no difference.
	for( BoundaryType b : { BOUNDARY_FREE , BOUNDARY_DIRICHLET , BOUNDARY_NEUMANN } ) EXPECT_EQ( Cells( BSplineElements< 1 >( 4 , 2 , b ) ) , ( V{ { 0 , 0 } , { 1 , 0 } , { 0 , 1 } , { 0 , 0 } } ) );
	// Degree 2 at depth 0: both mirror images fall on the single cell
	EXPECT_EQ( Cells( BSplineElements< 2 >( 1 , 0 , BOUNDARY_NEUMANN ) ) , ( V{ { 1 , 1 , 1 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 2 >( 1 , 0 , BOUNDARY_DIRICHLET ) ) , ( V{ { -1 , 1 , -1 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 2 >( 1 , 0 , BOUNDARY_FREE ) ) , ( V{ { 0 , 1 , 0 } } ) );
	// The function's own pieces fill slot 1 of cell 0 and slot 2 of cell 1. Its mirror image at
	// offset -1 reaches slot 2 of cell 0, with sign + here and - under Dirichlet on the next line.
	EXPECT_EQ( Cells( BSplineElements< 2 >( 2 , 0 , BOUNDARY_NEUMANN ) ) , ( V{ { 0 , 1 , 1 } , { 0 , 0 , 1 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 2 >( 2 , 0 , BOUNDARY_DIRICHLET ) ) , ( V{ { 0 , 1 , -1 } , { 0 , 0 , 1 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 2 >( 2 , 1 , BOUNDARY_NEUMANN ) ) , ( V{ { 1 , 0 , 0 } , { 1 , 1 , 0 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 2 >( 2 , 1 , BOUNDARY_DIRICHLET ) ) , ( V{ { 1 , 0 , 0 } , { -1 , 1 , 0 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 2 >( 4 , -1 , BOUNDARY_FREE ) ) , ( V{ { 0 , 0 , 1 } , { 0 , 0 , 0 } , { 0 , 0 , 0 } , { 0 , 0 , 0 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 2 >( 4 , 4 , BOUNDARY_FREE ) ) , ( V{ { 0 , 0 , 0 } , { 0 , 0 , 0 } , { 0 , 0 , 0 } , { 1 , 0 , 0 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 0 >( 4 , 2 , BOUNDARY_FREE ) ) , ( V{ { 0 } , { 0 } , { 1 } , { 0 } } ) );
	EXPECT_EQ( Cells( BSplineElements< 0 >( 4 , 4 , BOUNDARY_FREE ) ) , ( V{ { 0 } , { 0 } , { 0 } , { 0 } } ) );
	for( int res : { 1 , 2 , 8 } ) EXPECT_EQ( BSplineElements< 2 >( res , 0 , BOUNDARY_NEUMANN ).denominator , 1 );
	// The image walks turn the cut-off function into the folded one
	for( int res : { 1 , 2 , 8 } ) for( int o=0 ; o<res ; o++ )
	{
		// Both sets start as the cut-off function. Reflection about 0 sends offset o to -o-1, and
		// about 1 to 2*res-o-1; two reflections make a shift by 2*res. For res 8 and o 0 the first
		// images are -1, 15, -16 and 16. Shifts keep the sign, while the Dirichlet reflections
		// pass true to negate it.
		BSplineElements< 2 > neumann( res , o , BOUNDARY_FREE ) , dirichlet( res , o , BOUNDARY_FREE );
		for( BSplineElements< 2 > *e : { &neumann , &dirichlet } ) e->_addLeft( o-2*res , false ) , e->_addRight( o+2*res , false );
		neumann._addLeft( -o-1 , false ) , neumann._addRight( 2*res-o-1 , false );
		dirichlet._addLeft( -o-1 , true ) , dirichlet._addRight( 2*res-o-1 , true );
		EXPECT_EQ( Cells( neumann ) , Cells( BSplineElements< 2 >( res , o , BOUNDARY_NEUMANN ) ) );
		EXPECT_EQ( Cells( dirichlet ) , Cells( BSplineElements< 2 >( res , o , BOUNDARY_DIRICHLET ) ) );
	}
}

TEST( BSplineElements , UpSampleAndDifferentiate )
{
	using V = std::vector< std::vector< int > >;
	BSplineElements< 2 > high;
	BSplineElements< 2 >( 1 , 0 , BOUNDARY_NEUMANN ).upSample( high );
	// All weights 1 represent the constant 1, and 4/4 on both finer cells keeps it so.
	EXPECT_EQ( Cells( high ) , ( V{ { 4 , 4 , 4 } , { 4 , 4 , 4 } } ) );
	EXPECT_EQ( high.denominator , 4 );
	BSplineElements< 2 >( 4 , 2 , BOUNDARY_FREE ).upSample( high );
	// The children 3 to 6 enter with weights 1, 3, 3, 1 over 4. Child q fills slot 0 of cell q-1,
	// slot 1 of cell q and slot 2 of cell q+1, so each column shows the four weights, shifted down
	// by one cell per slot.
	EXPECT_EQ( Cells( high ) , ( V{ { 0 , 0 , 0 } , { 0 , 0 , 0 } , { 1 , 0 , 0 } , { 3 , 1 , 0 } , { 3 , 3 , 1 } , { 1 , 3 , 3 } , { 0 , 1 , 3 } , { 0 , 0 , 1 } } ) );
	BSplineElements< 1 > high1;
	BSplineElements< 1 >( 4 , 2 , BOUNDARY_FREE ).upSample( high1 );
	EXPECT_EQ( Cells( high1 ) , ( V{ { 0 , 0 } , { 0 , 0 } , { 1 , 0 } , { 2 , 1 } , { 1 , 2 } , { 0 , 1 } , { 0 , 0 } , { 0 , 0 } } ) );
	EXPECT_EQ( high1.denominator , 2 );
	BSplineElements< 0 > high0;
	BSplineElements< 0 > cell( 2 , 1 , BOUNDARY_FREE );
	cell.upSample( high0 );
	EXPECT_EQ( Cells( high0 ) , ( V{ { 0 } , { 0 } , { 1 } , { 1 } } ) );
	EXPECT_EQ( high0.denominator , 1 );

	BSplineElements< 1 > d1;
	BSplineElements< 2 >( 2 , 0 , BOUNDARY_DIRICHLET ).differentiate( d1 );
	// Slot k of the derivative is slot k minus slot k+1 of the source. Cell 0 holds { 0 , 1 , -1
	// }, which gives 0-1 = -1 and 1-(-1) = 2.
	EXPECT_EQ( Cells( d1 )[0] , ( std::vector< int >{ -1 , 2 } ) );
	BSplineElements< 2 >( 4 , 2 , BOUNDARY_FREE ).differentiate( d1 );
	EXPECT_EQ( Cells( d1 ) , ( V{ { 0 , 0 } , { 1 , 0 } , { -1 , 1 } , { 0 , -1 } } ) );
	BSplineElements< 0 > d0;
	BSplineElements< 1 >( 4 , 2 , BOUNDARY_FREE ).differentiate( d0 );
	EXPECT_EQ( Cells( d0 ) , ( V{ { 0 } , { 1 } , { -1 } , { 0 } } ) );
	// A denominator set by hand shows that differentiate carries it over unchanged.
	high.denominator = 12;
	high.differentiate( d1 );
	EXPECT_EQ( d1.denominator , 12 );
}

TEST( BSplineElements , RepresentTheFoldedBasisAndSurviveUpSampling )
{
	std::mt19937 rng( 7 );
	std::uniform_real_distribution< double > unit( 0. , 1. );
	auto check = [&]< unsigned int S >( void )
	{
		// The signature number encodes the degree as S/3: 3 to 5 give degree 1, and 6 to 8 give
		// degree 2.
		constexpr unsigned int Degree = S/3;
		for( int d=0 ; d<=5 ; d++ ) for( int o=FEMSignature< S >::Begin( d ) ; o<FEMSignature< S >::End( d ) ; o++ )
		{
			const BSplineElements< Degree > e( 1<<d , o , FEMSignature< S >::BType );
			BSplineElements< Degree > once , twice;
			e.upSample( once );
			// After two up-samplings the set lives on four times as many cells but must still
			// describe the function of depth d, so it is checked against the same expected value.
			once.upSample( twice );
			for( int t=0 ; t<20 ; t++ )
			{
				const double x = unit( rng );
				const double expected = BSplineOracle::Basis( S , d , o , 0 , x );
				EXPECT_NEAR( Evaluate( e , x ) , expected , 1e-13 ) << "S " << S << " depth " << d << " offset " << o << " x " << x;
				EXPECT_NEAR( Evaluate( twice , x ) , expected , 1e-13 ) << "S " << S << " depth " << d << " offset " << o << " x " << x;
				// The compile-time test keeps degree 0 from instantiating Degree-1, which would
				// wrap for an unsigned value.
				if constexpr( Degree>0 ){ EXPECT_NEAR( EvaluateDerivative( e , x ) , BSplineOracle::Basis( S , d , o , 1 , x ) , 1e-11 ) << "S " << S << " depth " << d << " offset " << o; }
			}
		}
	};
	check.operator()< 0 >();
	ForEachConfig( AllSignatures() , [&]< typename C >(){ check.template operator()< C::S >(); } );
}

TEST( BSplineElementsDeathTest , DenominatorOverflowIsFatal )
{
	BSplineElements< 2 > e( 1 , 0 , BOUNDARY_NEUMANN ) , high;
	// A degree-2 up-sampling multiplies the denominator by 4, so 2^30 would become 2^32, beyond a
	// 32-bit int. EXPECT_EXIT runs the statement in a child process, so the exit does not end the
	// test program.
	e.denominator = 1<<30;
	EXPECT_EXIT( e.upSample( high ) , ::testing::ExitedWithCode( 1 ) , "B-spline element denominator overflows" );
}

TEST( BSplineElements , CompactSpanHoldsTheSameCells )
{
	auto check = [&]< unsigned int Degree >( void )
	{
		// Offsets run from three below 0 to three past the cell count, which covers functions cut
		// off at an end and ones wholly outside the domain.
		for( BoundaryType b : { BOUNDARY_FREE , BOUNDARY_DIRICHLET , BOUNDARY_NEUMANN } ) for( int d=0 ; d<=5 ; d++ ) for( int o=-3 ; o<=( 1<<d )+3 ; o++ )
		{
			if( Degree==0 && b!=BOUNDARY_FREE ) continue;
			const BSplineElements< Degree > full( 1<<d , o , b );
			const BSplineElementSpan< Degree > span( 1<<d , o , b );
			for( int c=0 ; c<( 1<<d ) ; c++ ) for( unsigned int k=0 ; k<=Degree ; k++ )
			{
				// The span stores a run of cells starting at begin, so its index is c-begin. A
				// cell outside the run must be zero in the full set, and the conditional below
				// avoids reading the span there.
				const bool inside = c>=span.begin && c<span.begin+(int)span.elements.size();
				EXPECT_EQ( inside ? span.elements[c-span.begin][k] : 0 , full[c][k] ) << "degree " << Degree << " boundary " << b << " depth " << d << " offset " << o << " cell " << c;
			}
		}
	};
	check.operator()< 0 >() , check.operator()< 1 >() , check.operator()< 2 >();
}
