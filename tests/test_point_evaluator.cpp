// The point evaluator and its states against direct evaluation of the 1-D
// basis functions, for every signature and derivative bound in use.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "FEMIntegrator.h"

using namespace Sorvane;

namespace
{
	template< unsigned int S , unsigned int D , unsigned int Ds >
	struct Case
	{
		static constexpr unsigned int Signature = S , TableDerivatives = D , StateDerivatives = Ds;
	};

	template< typename C >
	struct PointEvaluatorTest : public ::testing::Test {};

	// Values only and all derivatives the degree has, per signature; then the
	// degree-0 basis, and tables holding more derivatives than the state keeps
	template< typename C > using CasesOf = ConfigList< Case< C::S , 0 , 0 > , Case< C::S , C::Degree , C::Degree > >;
	using Cases = ConfigListAs< JoinConfigs< ExpandConfigs< CasesOf , AllSignatures > ,
		ConfigList< Case< 0 , 0 , 0 > , Case< 3 , 1 , 0 > , Case< 6 , 2 , 0 > , Case< 7 , 1 , 1 > > > , ::testing::Types >::type;
	TYPED_TEST_SUITE( PointEvaluatorTest , Cases );
}

// Every stored value and derivative equals the product of the 1-D functions
// evaluated directly, at random points in every cell depth 0..6.
TYPED_TEST( PointEvaluatorTest , MatchesDirectEvaluation )
{
	constexpr unsigned int S = TypeParam::Signature , D = TypeParam::TableDerivatives , Ds = TypeParam::StateDerivatives;
	constexpr unsigned int Degree = FEMSignature< S >::Degree;
	constexpr int Shift = Degree==2 ? 1 : 0;
	constexpr int MaxDepth = 6;
	FEMIntegrator::PointEvaluator< UIntPack< S , S , S > , UIntPack< D , D , D > > evaluator( MaxDepth );
	FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Ds , Ds , Ds > > state;
	std::mt19937 rng( 5 + S*7 + D );
	std::uniform_real_distribution< double > u( 0. , 1. );
	for( int d=0 ; d<=MaxDepth ; d++ )
	{
		const int n = 1<<d;
		for( int trial=0 ; trial<200 ; trial++ )
		{
			Point< double , 3 > p;
			int off[3];
			for( int k=0 ; k<3 ; k++ )
			{
				// Every cell of the first axis in turn, so both ends are always visited
				p[k] = k==0 ? ( ( trial % n ) + u( rng ) ) / n : u( rng );
				off[k] = std::min( (int)std::floor( p[k]*n ) , n-1 );
			}
			evaluator.initEvaluationState( p , d , off , state );
			int f[3];
			unsigned int k[3];
			constexpr int W = (int)Degree + 1;
			for( int i=0 ; i<W*W*W ; i++ )
			{
				f[0] = off[0] - Shift + i/( W*W ) , f[1] = off[1] - Shift + ( i/W )%W , f[2] = off[2] - Shift + i%W;
				// Offsets carrying no function of the signature get values of no basis function
				if( !FEMSignature< S >::IsValidOffset( d , f[0] ) || !FEMSignature< S >::IsValidOffset( d , f[1] ) || !FEMSignature< S >::IsValidOffset( d , f[2] ) ) continue;
				for( k[0]=0 ; k[0]<=Ds ; k[0]++ ) for( k[1]=0 ; k[1]<=Ds ; k[1]++ ) for( k[2]=0 ; k[2]<=Ds ; k[2]++ )
				{
					double e[3];
					for( int a=0 ; a<3 ; a++ ) e[a] = BSplineEvaluationData< S >::FunctionValue( d , f[a] , p[a] , (int)k[a] );
					// Pieces are held in the absolute coordinate: rounding grows with the cells' scale
					const double scale = std::pow( 2. , d*( k[0]+k[1]+k[2] ) );
					ASSERT_NEAR( state.value( f , k ) , e[0]*e[1]*e[2] , 1e-10*scale ) << "depth " << d << " functions (" << f[0] << "," << f[1] << "," << f[2] << ") derivatives (" << k[0] << "," << k[1] << "," << k[2] << ")";
					ASSERT_NEAR( state.partialValue( f , k ) , e[0]*e[1] , 1e-10*scale );
				}
			}
		}
	}
}

// Queries outside the state's window or beyond its derivative order give 0;
// the partial value ignores the third axis.
TYPED_TEST( PointEvaluatorTest , OutsideTheWindowIsZero )
{
	constexpr unsigned int S = TypeParam::Signature , D = TypeParam::TableDerivatives , Ds = TypeParam::StateDerivatives;
	constexpr int Degree = (int)FEMSignature< S >::Degree;
	constexpr int Shift = Degree==2 ? 1 : 0;
	FEMIntegrator::PointEvaluator< UIntPack< S , S , S > , UIntPack< D , D , D > > evaluator( 4 );
	FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Ds , Ds , Ds > > state;
	const Point< double , 3 > p( 7.3/16 , 8.6/16 , 9.5/16 );
	const int off[] = { 7 , 8 , 9 };
	evaluator.initEvaluationState( p , 4 , off , state );
	const unsigned int zero[] = { 0 , 0 , 0 };
	for( int a=0 ; a<3 ; a++ )
	{
		int f[] = { off[0] , off[1] , off[2] };
		ASSERT_NE( state.value( f , zero ) , 0. );
		for( int g : { off[a] - Shift - 1 , off[a] - Shift + Degree + 1 } )
		{
			f[a] = g;
			EXPECT_EQ( state.value( f , zero ) , 0. ) << "axis " << a << " offset " << g;
			if( a<2 ) EXPECT_EQ( state.partialValue( f , zero ) , 0. );
			else EXPECT_NE( state.partialValue( f , zero ) , 0. );
		}
		f[a] = off[a];
		unsigned int k[] = { 0 , 0 , 0 };
		k[a] = Ds + 1;
		EXPECT_EQ( state.value( f , k ) , 0. );
		if( a<2 ) EXPECT_EQ( state.partialValue( f , k ) , 0. );
		else EXPECT_EQ( state.partialValue( f , k ) , state.partialValue( f , zero ) );
	}
}

TEST( PointEvaluator , ClosedForms )
{
	// Degree 2, interior node: centre 1/8, 3/4, 1/8; left corner 1/2, 1/2, 0.
	{
		FEMIntegrator::PointEvaluator< UIntPack< 8 , 8 , 8 > , UIntPack< 2 , 2 , 2 > > evaluator( 3 );
		FEMIntegrator::PointEvaluatorState< UIntPack< 8 , 8 , 8 > , UIntPack< 2 , 2 , 2 > > state;
		const int off[] = { 4 , 4 , 4 };
		evaluator.initEvaluationState( Point< double , 3 >( 4.5/8 , 4./8 , 4.5/8 ) , 3 , off , state );
		const double centre[] = { 0.125 , 0.75 , 0.125 } , corner[] = { 0.5 , 0.5 , 0. };
		for( int i=0 ; i<3 ; i++ )
		{
			EXPECT_DOUBLE_EQ( state.values[0][i][0] , centre[i] );
			EXPECT_DOUBLE_EQ( state.values[1][i][0] , corner[i] );
			EXPECT_DOUBLE_EQ( state.values[2][i][0] , centre[i] );
		}
		// Second derivatives of the uniform quadratic: 1, -2, 1 times 4^depth
		EXPECT_DOUBLE_EQ( state.values[0][0][2] , 64. );
		EXPECT_DOUBLE_EQ( state.values[0][1][2] , -128. );
		EXPECT_DOUBLE_EQ( state.values[0][2][2] , 64. );
	}
	// Degree 1, interior node, point at fraction t of the cell: 1-t and t, slopes -+2^depth.
	{
		FEMIntegrator::PointEvaluator< UIntPack< 5 , 5 , 5 > , UIntPack< 1 , 1 , 1 > > evaluator( 5 );
		FEMIntegrator::PointEvaluatorState< UIntPack< 5 , 5 , 5 > , UIntPack< 1 , 1 , 1 > > state;
		const int off[] = { 11 , 3 , 20 };
		const double t = 0.25;
		evaluator.initEvaluationState( Point< double , 3 >( ( 11+t )/32 , ( 3+t )/32 , ( 20+t )/32 ) , 5 , off , state );
		for( int a=0 ; a<3 ; a++ )
		{
			EXPECT_DOUBLE_EQ( state.values[a][0][0] , 1-t );
			EXPECT_DOUBLE_EQ( state.values[a][1][0] , t );
			EXPECT_DOUBLE_EQ( state.values[a][0][1] , -32. );
			EXPECT_DOUBLE_EQ( state.values[a][1][1] , 32. );
		}
	}
	// Degree 0: 1 for the node's own cell with order 0, 0 otherwise.
	{
		FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > evaluator( 3 );
		FEMIntegrator::PointEvaluatorState< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > state;
		const int off[] = { 0 , 5 , 7 };
		evaluator.initEvaluationState( Point< float , 3 >( 0.01f , 5.5f/8 , 0.999f ) , 3 , off , state );
		const unsigned int zero[] = { 0 , 0 , 0 } , one[] = { 1 , 0 , 0 };
		const int other[] = { 1 , 5 , 7 };
		EXPECT_EQ( state.value( off , zero ) , 1. );
		EXPECT_EQ( state.value( off , one ) , 0. );
		EXPECT_EQ( state.value( other , zero ) , 0. );
	}
}

TEST( BSplinePieceTable , EntryRanges )
{
	struct Expected { int depth , leftBegin , leftEnd , rightBegin , rightEnd , centre; };
	auto check = []( const auto &table , const std::vector< Expected > &expected )
	{
		for( const Expected &e : expected )
		{
			const auto &entry = table.entries[e.depth];
			EXPECT_EQ( entry.depth , e.depth );
			EXPECT_EQ( entry.leftBegin , e.leftBegin ) << e.depth;
			EXPECT_EQ( entry.leftEnd , e.leftEnd ) << e.depth;
			EXPECT_EQ( entry.rightBegin , e.rightBegin ) << e.depth;
			EXPECT_EQ( entry.rightEnd , e.rightEnd ) << e.depth;
			EXPECT_EQ( entry.centre , e.centre ) << e.depth;
			EXPECT_EQ( entry.width , 1. / ( 1<<e.depth ) );
		}
	};
	BSplinePieceTable< 0 , 0 > t0;
	BSplinePieceTable< 4 , 1 > t1;
	BSplinePieceTable< 7 , 0 > t2;
	t0.set( 3 ) , t1.set( 3 ) , t2.set( 3 );
	check( t0 , { { 0 , 0 , 1 , 0 , 1 , 0 } , { 3 , 0 , 1 , 7 , 8 , 3 } } );
	check( t1 , { { 0 , 0 , 2 , 0 , 2 , 0 } , { 3 , 0 , 2 , 7 , 9 , 4 } } );
	check( t2 , { { 0 , -1 , 2 , -1 , 2 , 0 } , { 1 , -1 , 2 , 0 , 3 , 0 } , { 3 , -1 , 2 , 6 , 9 , 3 } } );
	// The Dirichlet linear end functions do not exist: their pieces are zero.
	for( int c=0 ; c<2 ; c++ ) for( int k=0 ; k<2 ; k++ ) for( int q=0 ; q<2 ; q++ )
	{
		EXPECT_EQ( t1.entries[3].left[0][c][k].coefficients[q] , 0. );
		EXPECT_EQ( t1.entries[3].right[1][c][k].coefficients[q] , 0. );
	}
	// Setting again replaces the entries
	t2.set( 1 );
	EXPECT_EQ( t2.maxDepth , 1u );
	check( t2 , { { 1 , -1 , 2 , 0 , 3 , 0 } } );
}

// A negative maximum depth builds no table (it would wrap to about four
// billion depths as an unsigned number).
TEST( PointEvaluator , NegativeMaxDepthBuildsNothing )
{
	FEMIntegrator::PointEvaluator< UIntPack< 6 , 6 , 6 > , UIntPack< 2 , 2 , 2 > > evaluator( -1 );
	EXPECT_EQ( evaluator.maxDepth , -1 );
	for( int d=0 ; d<3 ; d++ )
	{
		EXPECT_EQ( evaluator.tables[d].entries , nullptr );
		EXPECT_EQ( evaluator.tables[d].maxDepth , 0u );
	}
	// The table itself refuses a count that wraps around.
	BSplinePieceTable< 3 , 0 > table;
	EXPECT_THROW( table.set( (unsigned int)-1 ) , std::bad_alloc );
	EXPECT_EQ( table.entries , nullptr );
}
