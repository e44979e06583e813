// Basis values at points, the centre, corner and child evaluators, and the
// up-sampling evaluators.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "BSplineEvaluationData.h"
#include "test_bspline_oracle.h"

using namespace Sorvane;

namespace
{
	// Turns each configuration type into its signature number, so that test bodies can be lambdas
	// templated on S alone.
	template< typename F >
	void ForEachSignature( F f ){ ForEachConfig( AllSignatures() , [&]< typename C >(){ f.template operator()< C::S >(); } ); }

	constexpr int MaxTestDepth = 6;
}

TEST( BSplineFunctionValue , MatchesTheFoldedBasisAtRandomPoints )
{
	std::mt19937 rng( 11 );
	std::uniform_real_distribution< double > unit( 0. , 1. );
	ForEachSignature( [&]< unsigned int S >( void )
	{
		using Data = BSplineEvaluationData< S >;
		int failures = 0;
		std::ostringstream log;
		for( int d=0 ; d<=MaxTestDepth ; d++ ) for( int o=Data::Begin( d ) ; o<Data::End( d ) ; o++ ) for( int t=0 ; t<16 ; t++ )
		{
			const double x = unit( rng );
			for( int j=0 ; j<=(int)Data::Degree ; j++ )
			{
				const double expected = BSplineOracle::Basis( S , d , o , j , x ) , got = Data::FunctionValue( d , o , x , j );
				// The comparison is negated so that a NaN counts as a failure. Each derivative
				// order multiplies values by about 2^d, and the tolerance grows alike: depth 6 and
				// order 2 allow 1e-10*4096. Only the first five failures are logged, but all of
				// them are counted.
				if( !( std::fabs( got-expected )<=1e-10*std::ldexp( 1. , d*j ) ) && failures++<5 ) log << "S " << S << " depth " << d << " offset " << o << " x " << x << " derivative " << j << ": " << got << " vs " << expected << "\n";
			}
		}
		EXPECT_EQ( failures , 0 ) << log.str();
	} );
}

TEST( BSplineFunctionValue , RejectsInvalidArguments )
{
	ForEachSignature( [&]< unsigned int S >( void )
	{
		using Data = BSplineEvaluationData< S >;
		const int d = 3;
		// Begin-1 and End are the nearest invalid offsets on either side, since the valid range is
		// half open.
		for( int o : { Data::Begin( d )-1 , Data::End( d ) } ) EXPECT_EQ( Data::FunctionValue( d , o , 0.5 , 0 ) , 0. ) << S;
		const int o = 4;
		EXPECT_EQ( Data::FunctionValue( d , o , -1e-9 , 0 ) , 0. );
		EXPECT_EQ( Data::FunctionValue( d , o , 1+1e-9 , 0 ) , 0. );
		// A NaN position must give 0 as well; it fails both a test for x<0 and one for x>1, so
		// plain range checks would let it through.
		EXPECT_EQ( Data::FunctionValue( d , o , NAN , 0 ) , 0. );
		EXPECT_EQ( Data::FunctionValue( d , o , 0.55 , (int)Data::Degree+1 ) , 0. );
		EXPECT_EQ( Data::FunctionValue( d , o , 0.55 , -1 ) , 0. );
		EXPECT_EQ( Data::FunctionValue( -1 , 0 , 0.5 , 0 ) , 0. );
	} );
	// x = 1 is evaluated on the last cell's piece
	EXPECT_EQ( BSplineEvaluationData< 3 >::FunctionValue( 2 , 4 , 1. , 0 ) , 1. );
	// The hat at node 4 of depth 2 peaks at x = 1. The slope there is taken from the last cell,
	// where it rises from 0 to 1 over a width of 1/4, hence 4.
	EXPECT_EQ( BSplineEvaluationData< 3 >::FunctionValue( 2 , 4 , 1. , 1 ) , 4. );
	// At x = 1 the last degree-2 function has value 1/2 before folding. The Neumann image adds
	// another 1/2 and the Dirichlet image on the next line takes it away, which gives 1 and 0.
	EXPECT_EQ( BSplineEvaluationData< 8 >::FunctionValue( 2 , 3 , 1. , 0 ) , 1. );
	EXPECT_EQ( BSplineEvaluationData< 7 >::FunctionValue( 2 , 3 , 1. , 0 ) , 0. );
	EXPECT_EQ( BSplineEvaluationData< 4 >::FunctionValue( 0 , 0 , 0.5 , 0 ) , 0. );
}

TEST( BSplineFunctionPieces , ValuesOnlyFormAndDerivativeLayersAgree )
{
	ForEachSignature( [&]< unsigned int S >( void )
	{
		using Data = BSplineEvaluationData< S >;
		constexpr unsigned int Degree = Data::Degree;
		// The range takes in one invalid offset on each side, for which both forms must still
		// agree.
		for( int d=0 ; d<=4 ; d++ ) for( int o=Data::Begin( d )-1 ; o<=Data::End( d ) ; o++ )
		{
			const BSplinePieces< Degree , 0 > values = Data::template FunctionPieces< 0 >( d , o );
			const BSplinePieces< Degree , Degree > all = Data::template FunctionPieces< Degree >( d , o );
			for( unsigned int i=0 ; i<=Degree ; i++ )
			{
				EXPECT_TRUE( values[i][0]==all[i][0] );
				for( unsigned int j=1 ; j<=Degree ; j++ ) for( double x : { 0.1 , 0.6 } ) EXPECT_NEAR( all[i][j]( x ) , all[i][j-1].derivative()( x ) , 1e-9 );
				// Cells outside [0,1] keep zero pieces
				const int c = o-1+(int)i;
				// Piece i belongs to cell o-1+i. For degree 2 at depth 0 and offset 0 these are
				// cells -1, 0 and 1, and only the piece of cell 0 may be non-zero.
				if( c<0 || c>=( 1<<d ) ){ EXPECT_TRUE( all[i][0]==Polynomial< Degree >() ); }
			}
		}
	} );
	// The Dirichlet end-node hats are empty
	const BSplinePieces< 1 , 1 > p = BSplineEvaluationData< 4 >::FunctionPieces< 1 >( 3 , 0 );
	for( int i=0 ; i<2 ; i++ ) for( int j=0 ; j<2 ; j++ ) EXPECT_TRUE( p[i][j]==Polynomial< 1 >() );
}

namespace
{
	// What an evaluator must return for (function o, position c, order j),
	// computed from the point values: 0 wherever the function or the position
	// does not exist, and the mean of the one-sided slopes at degree-1 kinks.
	template< unsigned int S >
	double Expected( int d , int o , double x , int j , bool corner , double h )
	{
		using Data = BSplineEvaluationData< S >;
		// A degree-1 slope jumps at its nodes, so it is sampled half a step to either side and
		// averaged. The hat at node 3 of depth 3 gives (0+8)/2 = 4 at corner 2. At x = 0 or 1 one
		// sample falls outside [0,1] and counts as 0, which halves the slope at the domain's ends.
		if( corner && j==1 && Data::Degree==1 ) return ( Data::FunctionValue( d , o , x-h/2 , 1 ) + Data::FunctionValue( d , o , x+h/2 , 1 ) ) * 0.5;
		return Data::FunctionValue( d , o , x , j );
	}

	// Compares each lookup in a range somewhat wider than the valid one with the value computed
	// from FunctionValue, or with 0 where the function or position does not exist. child and
	// corner must match the Evaluator type, as they fix the position grid used for the expected
	// values.
	template< unsigned int S , unsigned int D , typename Evaluator >
	void CheckEvaluator( bool child , bool corner , const char *name )
	{
		using Data = BSplineEvaluationData< S >;
		int failures = 0;
		std::ostringstream log;
		Evaluator e;
		// The last step goes from depth 6 back to 1 on the same object, so entries left over from
		// a deeper fill would show up as wrong values.
		for( int d : { 0 , 1 , 2 , 3 , 4 , 5 , 6 , 1 } )
		{
			e.set( d );
			// Child evaluators keep the function at depth d but take positions from depth d+1,
			// which has twice the cells.
			const int res = child ? 2<<d : 1<<d;
			const double h = 1. / res;
			for( int o=Data::Begin( d )-2 ; o<Data::End( d )+2 ; o++ ) for( int c=-2 ; c<=res+2 ; c++ ) for( int j=0 ; j<=(int)D ; j++ )
			{
				// There are res cells but res+1 corners: depth 3 has centres 0 to 7 and corners 0
				// to 8.
				const bool valid = Data::IsValidOffset( d , o ) && c>=0 && ( corner ? c<=res : c<res );
				const double x = corner ? c*h : ( c+0.5 )*h;
				const double expected = valid ? Expected< S >( d , o , x , j , corner , h ) : 0.;
				const double got = e.value( o , c , j );
				if( !( std::fabs( got-expected )<=1e-11*std::ldexp( 1. , d*j+1 ) ) && failures++<5 ) log << name << "<" << S << "," << D << "> depth " << d << " value(" << o << "," << c << "," << j << ") = " << got << " , expected " << expected << "\n";
			}
		}
		EXPECT_EQ( failures , 0 ) << log.str();
	}
}

TEST( BSplineEvaluators , EveryLookupMatchesThePointValues )
{
	ForEachSignature( [&]< unsigned int S >( void )
	{
		using Data = BSplineEvaluationData< S >;
		CheckEvaluator< S , 0 , typename Data::template CenterEvaluator< 0 >::Evaluator >( false , false , "centre" );
		CheckEvaluator< S , 1 , typename Data::template CenterEvaluator< 1 >::Evaluator >( false , false , "centre" );
		CheckEvaluator< S , 0 , typename Data::template CenterEvaluator< 0 >::ChildEvaluator >( true , false , "child centre" );
		CheckEvaluator< S , 1 , typename Data::template CenterEvaluator< 1 >::ChildEvaluator >( true , false , "child centre" );
		CheckEvaluator< S , 0 , typename Data::template CornerEvaluator< 0 >::Evaluator >( false , true , "corner" );
		CheckEvaluator< S , 1 , typename Data::template CornerEvaluator< 1 >::Evaluator >( false , true , "corner" );
		CheckEvaluator< S , 0 , typename Data::template CornerEvaluator< 0 >::ChildEvaluator >( true , true , "child corner" );
		CheckEvaluator< S , 1 , typename Data::template CornerEvaluator< 1 >::ChildEvaluator >( true , true , "child corner" );
	} );
}

TEST( BSplineEvaluators , InteriorAndBoundaryClosedForms )
{
	// Function 3 of 8 cells lies far enough inside that no boundary image reaches it. r is the
	// inverse cell width, the slope of a hat.
	const int d = 3 , o = 3;
	const double r = 8;
	// One row checks count consecutive positions from first at derivative order j. Exactly one of
	// center and corner is set, and the loop below uses the non-null one.
	struct Row { const EvaluationData::CenterEvaluator *center; const EvaluationData::CornerEvaluator *corner; int first , count , j; std::vector< double > expected; const char *name; };
	BSplineEvaluationData< 3 >::CenterEvaluator< 1 >::Evaluator c3;
	BSplineEvaluationData< 3 >::CornerEvaluator< 1 >::Evaluator k3;
	BSplineEvaluationData< 3 >::CenterEvaluator< 1 >::ChildEvaluator cc3;
	BSplineEvaluationData< 3 >::CornerEvaluator< 1 >::ChildEvaluator kc3;
	BSplineEvaluationData< 8 >::CenterEvaluator< 1 >::Evaluator c8;
	BSplineEvaluationData< 8 >::CornerEvaluator< 1 >::Evaluator k8;
	BSplineEvaluationData< 6 >::CenterEvaluator< 0 >::ChildEvaluator cc6;
	BSplineEvaluationData< 6 >::CornerEvaluator< 0 >::ChildEvaluator kc6;
	BSplineEvaluationData< 7 >::CenterEvaluator< 0 >::Evaluator c7;
	// The objects have different types, so the list names the base pointer type outright; set is
	// then called through the common base. It must run before the rows are read, because a new
	// evaluator answers 0.
	for( EvaluationData::CenterEvaluator *e : std::initializer_list< EvaluationData::CenterEvaluator * >{ &c3 , &cc3 , &c8 , &cc6 , &c7 } ) e->set( d );
	for( EvaluationData::CornerEvaluator *e : std::initializer_list< EvaluationData::CornerEvaluator * >{ &k3 , &kc3 , &k8 , &kc6 } ) e->set( d );
	const std::vector< Row > rows =
	{
		{ &c3 , nullptr , o-1 , 2 , 0 , { 0.5 , 0.5 } , "S3 centre" } ,
		{ &c3 , nullptr , o-1 , 2 , 1 , { r , -r } , "S3 centre slope" } ,
		{ nullptr , &k3 , o-1 , 3 , 0 , { 0 , 1 , 0 } , "S3 corner" } ,
		{ nullptr , &k3 , o-1 , 3 , 1 , { r/2 , 0 , -r/2 } , "S3 corner slope (mean of the one-sided slopes)" } ,
		{ &cc3 , nullptr , 2*o-2 , 4 , 0 , { 0.25 , 0.75 , 0.75 , 0.25 } , "S3 child centre" } ,
		{ nullptr , &kc3 , 2*o-2 , 5 , 0 , { 0 , 0.5 , 1 , 0.5 , 0 } , "S3 child corner" } ,
		{ nullptr , &kc3 , 2*o-2 , 5 , 1 , { r/2 , r , 0 , -r , -r/2 } , "S3 child corner slope" } ,
		{ &c8 , nullptr , o-1 , 3 , 0 , { 0.125 , 0.75 , 0.125 } , "S8 centre" } ,
		{ nullptr , &k8 , o-1 , 4 , 0 , { 0 , 0.5 , 0.5 , 0 } , "S8 corner" } ,
		{ nullptr , &k8 , o-1 , 4 , 1 , { 0 , r , -r , 0 } , "S8 corner slope" } ,
		{ &cc6 , nullptr , 2*o-2 , 6 , 0 , { 1./32 , 9./32 , 22./32 , 22./32 , 9./32 , 1./32 } , "S6 child centre" } ,
		{ nullptr , &kc6 , 2*o-2 , 7 , 0 , { 0 , 1./8 , 1./2 , 3./4 , 1./2 , 1./8 , 0 } , "S6 child corner" } ,
		{ &c7 , nullptr , -1 , 3 , 0 , { 0 , 5./8 , 1./8 } , "S7 boundary centre" } ,
	};
	for( const Row &row : rows ) for( int i=0 ; i<row.count ; i++ )
	{
		// The c7 row tests the boundary function 0 instead of 3. Position -1 is outside and gives
		// 0; in cell 0 the Dirichlet image is subtracted, 3/4-1/8 = 5/8, and cell 1 keeps 1/8.
		const int oo = row.center==&c7 ? 0 : o;
		const double got = row.center ? row.center->value( oo , row.first+i , row.j ) : row.corner->value( oo , row.first+i , row.j );
		EXPECT_NEAR( got , row.expected[i] , 1e-13 ) << row.name << " position " << row.first+i;
	}
	BSplineEvaluationData< 8 >::CenterEvaluator< 0 >::Evaluator c8b;
	c8b.set( d );
	// Under Neumann the image is added instead: 3/4+1/8 = 7/8.
	EXPECT_NEAR( c8b.value( 0 , 0 , 0 ) , 7./8 , 1e-15 );
	EXPECT_NEAR( c8b.value( 0 , 1 , 0 ) , 1./8 , 1e-15 );
	// Out of range and out of window
	EXPECT_EQ( c8.value( 0 , -1 , 0 ) , 0. );
	// Position 8 is one past the last cell, and on the next line corner 9 is one past the last
	// corner. Both are next to the function asked for, so this tests the range of positions, not
	// the window.
	EXPECT_EQ( c8.value( 7 , 8 , 0 ) , 0. );
	EXPECT_EQ( k3.value( 8 , 9 , 0 ) , 0. );
	// Function 3 of degree 2 ends at corner 5, so corner 6 exists but lies outside its support.
	EXPECT_EQ( k8.value( o , o+3 , 0 ) , 0. );
	EXPECT_EQ( k3.value( o , o+2 , 1 ) , 0. );
	EXPECT_EQ( c7.value( -1 , 0 , 0 ) , 0. );
	// Child corner 16 at depth 3 is x = 1, where the end-node hat 8 has its peak.
	EXPECT_EQ( kc3.value( 8 , 16 , 0 ) , 1. );
	EXPECT_EQ( kc3.value( 8 , 17 , 0 ) , 0. );
	BSplineEvaluationData< 4 >::CornerEvaluator< 1 >::Evaluator k4;
	k4.set( 0 );
	// At depth 0 the nodes are just the two ends, where Dirichlet hats vanish, so no lookup may
	// give anything but 0.
	for( int f=-1 ; f<=2 ; f++ ) for( int c=-1 ; c<=2 ; c++ ) for( int j=0 ; j<=1 ; j++ ) EXPECT_EQ( k4.value( f , c , j ) , 0. );
}

TEST( BSplineEvaluators , NewEvaluatorsAnswerZero )
{
	BSplineEvaluators< 6 , 1 > records;
	BSplineChildEvaluators< 7 , 1 > childRecords;
	BSplineEvaluationData< 5 >::UpSampleEvaluator up;
	// None of these objects has been given a depth with set, so the reads depend on what
	// construction leaves in the tables.
	for( int dim=0 ; dim<3 ; dim++ ) for( int f=-1 ; f<=1 ; f++ ) for( int c=0 ; c<=2 ; c++ ) for( int j=0 ; j<=1 ; j++ )
	{
		EXPECT_EQ( records.dimensions[dim].centerEvaluator.value( f , c , j ) , 0. );
		EXPECT_EQ( records.dimensions[dim].cornerEvaluator.value( f , c , j ) , 0. );
		EXPECT_EQ( childRecords.dimensions[dim].centerEvaluator.value( f , c , j ) , 0. );
		EXPECT_EQ( childRecords.dimensions[dim].cornerEvaluator.value( f , c , j ) , 0. );
		EXPECT_EQ( up.value( f , c ) , 0. );
	}
	EXPECT_EQ( records.dimensions[2].cornerEvaluator.depth , 0 );
}

TEST( BSplineUpSampling , CoefficientTables )
{
	// Per signature: the coefficients of the children 2p-1 .. of the left, interior and right classes at depth 3
	struct Case { int s; std::vector< double > left , interior , right; };
	const Case cases[] =
	{
		{ 3 , { 0.5 , 1 , 0.5 } , { 0.5 , 1 , 0.5 } , { 0.5 , 1 , 0.5 } } ,
		{ 4 , { 0.5 , 1 , 0.5 } , { 0.5 , 1 , 0.5 } , { 0.5 , 1 , 0.5 } } ,
		{ 5 , { 0 , 1 , 0.5 } , { 0.5 , 1 , 0.5 } , { 0.5 , 1 , 0 } } ,
		{ 6 , { 0.25 , 0.75 , 0.75 , 0.25 } , { 0.25 , 0.75 , 0.75 , 0.25 } , { 0.25 , 0.75 , 0.75 , 0.25 } } ,
		{ 7 , { 0 , 0.5 , 0.75 , 0.25 } , { 0.25 , 0.75 , 0.75 , 0.25 } , { 0.25 , 0.75 , 0.5 , 0 } } ,
		{ 8 , { 0 , 1 , 0.75 , 0.25 } , { 0.25 , 0.75 , 0.75 , 0.25 } , { 0.25 , 0.75 , 1 , 0 } } ,
	};
	const int d = 3;
	for( const Case &c : cases )
	{
		// Holds the coefficients found for the left, interior and right parent, in that order.
		std::vector< double > got[3];
		ForEachSignature( [&]< unsigned int S >( void )
		{
			// The case's signature is a run-time number, so all signatures are visited and the
			// ones that do not match return at once.
			if( (int)S!=c.s ) return;
			using Data = BSplineEvaluationData< S >;
			typename Data::UpSampleEvaluator up;
			up.set( d );
			const int parents[] = { Data::Begin( d ) , 4 , Data::End( d )-1 };
			// w runs over Degree+2 children from 2p-1 on: three for degree 1, four for degree 2.
			for( int k=0 ; k<3 ; k++ ) for( int w=-1 ; w<=(int)Data::Degree ; w++ )
			{
				const int child = 2*parents[k]+w;
				// Children that do not exist at the finer depth are read as 0
				got[k].push_back( Data::IsValidOffset( d+1 , child ) ? up.value( parents[k] , child ) : ( k==0 ? c.left : c.right )[w+1] );
			}
			// Children just outside the window on either side, 2p-2 and 2p+Degree+1, must read as
			// 0, and so must a parent past the last valid offset.
			EXPECT_EQ( up.value( parents[1] , 2*parents[1]-2 ) , 0. );
			EXPECT_EQ( up.value( parents[1] , 2*parents[1]+(int)Data::Degree+1 ) , 0. );
			EXPECT_EQ( up.value( Data::End( d ) , 2*Data::End( d ) ) , 0. );
		} );
		EXPECT_EQ( got[0] , c.left ) << "S " << c.s;
		EXPECT_EQ( got[1] , c.interior ) << "S " << c.s;
		EXPECT_EQ( got[2] , c.right ) << "S " << c.s;
	}
	// Depth 0: both ends act on the single parent
	BSplineEvaluationData< 7 >::UpSampleEvaluator up7;
	BSplineEvaluationData< 8 >::UpSampleEvaluator up8;
	up7.set( 0 ) , up8.set( 0 );
	// From { 1/4 , 3/4 , 3/4 , 1/4 } the outer children -1 and 2 fold back onto 0 and 1. Dirichlet
	// subtracts them, 3/4-1/4 = 1/2, and Neumann on the next line adds them, 3/4+1/4 = 1.
	EXPECT_EQ( std::vector< double >( up7.table[0] , up7.table[0]+4 ) , ( std::vector< double >{ 0 , 0.5 , 0.5 , 0 } ) );
	EXPECT_EQ( std::vector< double >( up8.table[0] , up8.table[0]+4 ) , ( std::vector< double >{ 0 , 1 , 1 , 0 } ) );
	// Depth 1: the interior class is computed at offset 1, the right-end function
	up7.set( 1 );
	EXPECT_EQ( std::vector< double >( up7.table[1] , up7.table[1]+4 ) , ( std::vector< double >{ 0.25 , 0.75 , 0.5 , 0 } ) );
	int coefficients[4];
	BSplineEvaluationData< 8 >::UpSampleCoefficients( 3 , 0 , coefficients );
	// The coefficients come as integers over a power of two: 0, 4, 3, 1 over 4 for degree 2, and
	// 1, 2, 0 over 2 for degree 1 below. Divided out, they match the left S 8 and right S 5 rows
	// above.
	EXPECT_EQ( std::vector< int >( coefficients , coefficients+4 ) , ( std::vector< int >{ 0 , 4 , 3 , 1 } ) );
	int coefficients1[3];
	BSplineEvaluationData< 5 >::UpSampleCoefficients( 3 , 8 , coefficients1 );
	EXPECT_EQ( std::vector< int >( coefficients1 , coefficients1+3 ) , ( std::vector< int >{ 1 , 2 , 0 } ) );
}

TEST( BSplineUpSampling , PreservesTheRepresentedFunction )
{
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< double > unit( 0. , 1. );
	// Templated on the data class instead of a lambda's signature, so the degree-0 basis can pass
	// through the same check.
	auto check = [&]< typename Data >( int s )
	{
		typename Data::UpSampleEvaluator up;
		int failures = 0;
		std::ostringstream log;
		for( int d=0 ; d<=MaxTestDepth ; d++ )
		{
			up.set( d );
			for( int p=Data::Begin( d ) ; p<Data::End( d ) ; p++ ) for( int t=0 ; t<16 ; t++ )
			{
				const double x = unit( rng );
				double sum = 0;
				// A parent must equal the weighted sum of its children at the next depth. The
				// range 2p-3 to 2p+4 is wider than the table's window, so a stray coefficient
				// beside it would spoil the sum.
				for( int c=2*p-3 ; c<=2*p+4 ; c++ ) sum += up.value( p , c ) * Data::FunctionValue( d+1 , c , x , 0 );
				const double expected = Data::FunctionValue( d , p , x , 0 );
				if( !( std::fabs( sum-expected )<=1e-10 ) && failures++<5 ) log << "S " << s << " depth " << d << " parent " << p << " x " << x << ": " << sum << " vs " << expected << "\n";
			}
		}
		EXPECT_EQ( failures , 0 ) << log.str();
	};
	check.operator()< BSplineEvaluationData< 0 > >( 0 );
	ForEachSignature( [&]< unsigned int S >( void ){ check.template operator()< BSplineEvaluationData< S > >( S ); } );
}

TEST( BSplineEvaluatorsDeathTest , DepthsBeyondTheTablesAreFatal )
{
	BSplineEvaluationData< 6 >::CornerEvaluator< 1 >::ChildEvaluator corner;
	BSplineEvaluationData< 0 >::UpSampleEvaluator up;
	// The two calls cover both ends of the depth range, a negative depth and one too large. Each
	// runs in its own child process.
	EXPECT_EXIT( corner.set( -1 ) , ::testing::ExitedWithCode( 1 ) , "B-spline depth out of range" );
	EXPECT_EXIT( up.set( 30 ) , ::testing::ExitedWithCode( 1 ) , "B-spline depth out of range" );
}
