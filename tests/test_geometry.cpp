// Small value types: run-time dimension points, direct sums, projective data
// and the small matrices, against closed forms and an independent solver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <sstream>
#include <string>

#include "Geometry.h"

using namespace Sorvane;

namespace
{
	using P2 = Point< float , 2 >;
	using P3 = Point< float , 3 >;

	// The dimension is the length of the list, so Dynamic( { 1 , 2 } ) has dim 2 and mismatched
	// operands can be made by listing fewer or more values.
	Point< float > Dynamic( std::initializer_list< float > values )
	{
		Point< float > p( (unsigned int)values.size() );
		unsigned int d = 0;
		for( float v : values ) p[d++] = v;
		return p;
	}

	// Comparing the printed form checks dimension and components at once: a point of the wrong
	// length prints a different number of entries.
	std::string Text( const Point< float > &p ){ std::ostringstream s ; s << p ; return s.str(); }

	// Inverse by Gauss-Jordan elimination with partial pivoting, in double.
	template< unsigned int N >
	FixedMatrix< double , N > ReferenceInverse( const FixedMatrix< float , N > &m )
	{
		// Each row holds m on the left and the identity on the right. Reducing the left half to
		// the identity turns the right half into the inverse; m must be invertible, since a zero
		// pivot is not caught.
		double a[N][2*N];
		for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) a[r][c] = m( r , c ) , a[r][N+c] = r==c ? 1 : 0;
		for( unsigned int c=0 ; c<N ; c++ )
		{
			unsigned int p = c;
			// Only rows from c down compete, because the rows above already hold the pivots of
			// earlier columns. If the diagonal entry is the largest, p stays c and the swap
			// changes nothing.
			for( unsigned int r=c+1 ; r<N ; r++ ) if( std::fabs( a[r][c] )>std::fabs( a[p][c] ) ) p = r;
			for( unsigned int k=0 ; k<2*N ; k++ ) std::swap( a[c][k] , a[p][k] );
			// Copied first, because the loop overwrites a[c][c] with 1 at k==c and the later
			// entries still need the old value.
			double pivot = a[c][c];
			for( unsigned int k=0 ; k<2*N ; k++ ) a[c][k] /= pivot;
			for( unsigned int r=0 ; r<N ; r++ ) if( r!=c )
			{
				// Saved for the same reason: the entry becomes 0 at k==c, and the columns after it
				// would then be left unreduced.
				double f = a[r][c];
				for( unsigned int k=0 ; k<2*N ; k++ ) a[r][k] -= f*a[c][k];
			}
		}
		FixedMatrix< double , N > inv;
		for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) inv( r , c ) = a[r][N+c];
		return inv;
	}

	template< unsigned int N >
	FixedMatrix< float , N > FromRows( const float ( &rows )[N][N] )
	{
		FixedMatrix< float , N > m;
		for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) m( r , c ) = rows[r][c];
		return m;
	}
}

TEST( DynamicPoint , CopyAssignAndAccumulate )
{
	Point< float > empty;
	EXPECT_EQ( empty.dim , 0u );
	EXPECT_EQ( empty.coordinates , nullptr );
	Point< float > copy( empty );
	EXPECT_EQ( copy.dim , 0u );
	EXPECT_EQ( copy.coordinates , nullptr );

	// Assigning to an empty point takes the source's dimension and a fresh array.
	Point< float > a = Dynamic( { 1.f , 2.f , 3.f } ) , target;
	target = a;
	EXPECT_EQ( target.dim , 3u );
	EXPECT_NE( target.coordinates , a.coordinates );
	// Writing to the source afterwards shows that the target holds its own array: it still prints
	// 1 first.
	a[0] = 9.f;
	EXPECT_EQ( Text( target ) , "( 1 , 2 , 3 )" );
	// Self-assignment through a reference must keep the values; an assignment that released its
	// array before copying would lose them.
	Point< float > &self = target;
	target = self;
	EXPECT_EQ( Text( target ) , "( 1 , 2 , 3 )" );
	// A non-empty target accepts a source of its own dimension, here 3 and 3. A different one ends
	// the process, as the death test below checks.
	target = Dynamic( { 4.f , 5.f , 6.f } );
	EXPECT_EQ( Text( target ) , "( 4 , 5 , 6 )" );

	// Adding to an empty point copies; otherwise component by component.
	Point< float > sum;
	sum += Dynamic( { 0.5f , 0.5f } );
	EXPECT_EQ( Text( sum ) , "( 0.5 , 0.5 )" );
	sum += Dynamic( { 1.f , 2.f } );
	EXPECT_EQ( Text( sum ) , "( 1.5 , 2.5 )" );
	Point< float > empties;
	empties += Point< float >();
	EXPECT_EQ( empties.dim , 0u );

	// Scaling keeps the dimension; the empty point stays empty.
	EXPECT_EQ( Text( sum*2.f ) , "( 3 , 5 )" );
	EXPECT_EQ( Text( sum/0.5f ) , "( 3 , 5 )" );
	EXPECT_EQ( ( empty*2.f ).dim , 0u );
	EXPECT_EQ( ( empty/2.f ).coordinates , nullptr );
}

TEST( DynamicPointDeathTest , DimensionsMustMatch )
{
	// In this style the child process runs the test binary afresh up to the statement instead of
	// continuing from a bare fork, which matters if other threads are running.
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	// The left operand is taken by value, so a temporary from Dynamic can be passed and then
	// modified.
	auto Assign = []( Point< float > a , const Point< float > &b ){ a = b; };
	auto Add = []( Point< float > a , const Point< float > &b ){ a += b; };
	// These are regular expressions: {8} stands for eight spaces of indentation, and the plus of
	// += is escaped because it would otherwise be a repetition.
	const std::string assign = " {8}Sorvane::Point<float>::operator =\n" , add = " {8}Sorvane::Point<float>::operator \\+=\n";
	// Anchored at both ends, this pattern pins the whole error output to three lines; the patterns
	// below pin only its end.
	EXPECT_EXIT( Assign( Dynamic( { 1 , 2 , 3 } ) , Dynamic( { 1 , 2 , 3 , 4 } ) ) , testing::ExitedWithCode( 1 ) , "^\\[ERROR\\] [^\n]*\n" + assign + " {8}Dimensions don't match: 3 != 4\n$" );
	// Emptiness is accepted only on the left: an empty source counts as dimension 0 and is refused
	// by a point of dimension 3.
	EXPECT_EXIT( Assign( Dynamic( { 1 , 2 , 3 } ) , Point< float >() ) , testing::ExitedWithCode( 1 ) , assign + " {8}Dimensions don't match: 3 != 0\n$" );
	EXPECT_EXIT( Add( Dynamic( { 1 , 2 } ) , Dynamic( { 1 , 2 , 3 } ) ) , testing::ExitedWithCode( 1 ) , add + " {8}Dimensions don't match: 2 != 3\n$" );
	EXPECT_EXIT( Add( Dynamic( { 1 , 2 } ) , Point< float >() ) , testing::ExitedWithCode( 1 ) , add + " {8}Dimensions don't match: 2 != 0\n$" );
}

TEST( FixedPoint , StreamOutput )
{
	std::ostringstream s;
	s << Point< float , 3 >( 1.f , 0.5f , -2.f );
	EXPECT_EQ( s.str() , "( 1 , 0.5 , -2 )" );
}

// Parts of records of points and floats are laid out one after another.
using Vertex = DirectSum< float , Point< float , 3 > , Point< float , 3 > , float >;
// Standard layout is what makes the offsetof checks below well defined.
static_assert( std::is_standard_layout_v< Vertex > );
static_assert( offsetof( Vertex , first )==0 );
static_assert( offsetof( Vertex , rest.first )==3*sizeof( float ) );
static_assert( offsetof( Vertex , rest.rest.first )==6*sizeof( float ) );
static_assert( sizeof( Vertex )==7*sizeof( float ) );
static_assert( sizeof( DirectSum< float , Point< float , 3 > , float > )==4*sizeof( float ) );
// The first template argument is the scalar type, not a part, so this record has a single part,
// and the end of the chain adds no bytes.
static_assert( sizeof( DirectSum< float , float > )==sizeof( float ) );
static_assert( std::is_same_v< Vertex::PartType< 2 > , float > );

TEST( DirectSum , LayoutAndArithmetic )
{
	Vertex v( Point< float , 3 >( 1.f , 2.f , 3.f ) , Point< float , 3 >( 0.f , 0.f , 1.f ) , 0.5f );
	const char *base = (const char *)&v;
	EXPECT_EQ( (const char *)&v.get< 0 >() - base , 0 );
	EXPECT_EQ( (const char *)&v.get< 1 >() - base , 12 );
	EXPECT_EQ( (const char *)&v.get< 2 >() - base , 24 );

	Vertex w = v*2.f;
	// w is now 2v + v = 3v, so dividing by 3 below gives back the parts of v.
	w += v;
	EXPECT_EQ( w.get< 0 >() , P3( 3.f , 6.f , 9.f ) );
	EXPECT_EQ( w.get< 2 >() , 1.5f );
	EXPECT_EQ( ( w/3.f ).get< 1 >() , P3( 0.f , 0.f , 1.f ) );

	// A record with a run-time point owns a copy of its array.
	using Data = DirectSum< float , Point< float > , float >;
	Data d( Dynamic( { 1.f , 2.f } ) , 3.f ) , e = d;
	EXPECT_NE( e.get< 0 >().coordinates , d.get< 0 >().coordinates );
	e += d;
	EXPECT_EQ( Text( e.get< 0 >() ) , "( 2 , 4 )" );
	EXPECT_EQ( Text( d.get< 0 >() ) , "( 1 , 2 )" );
	EXPECT_EQ( e.get< 1 >() , 6.f );
	Data zero;
	// The default record holds an empty point, which takes over the dimension of the point added
	// to it.
	zero += d;
	EXPECT_EQ( Text( zero.get< 0 >() ) , "( 1 , 2 )" );

	DirectSum< float > none , other;
	none += other;
	none *= 2.f;
	EXPECT_EQ( DirectSum< float >::Size , 0u );
}

TEST( ProjectiveData , ValueDividesOutTheWeight )
{
	ProjectiveData< Point< float , 2 > , float > p( Point< float , 2 >( 2.f , 4.f ) , 2.f );
	EXPECT_EQ( p.value() , P2( 1.f , 2.f ) );
	// Data and weight add up separately: (2,4)+(1,2) = (3,6) and 2+1 = 3, so the quotient stays
	// (1,2).
	p += ProjectiveData< Point< float , 2 > , float >( Point< float , 2 >( 1.f , 2.f ) , 1.f );
	EXPECT_EQ( p.weight , 3.f );
	EXPECT_EQ( p.value() , P2( 1.f , 2.f ) );
	using Weighted = ProjectiveData< P2 , float >;
	EXPECT_EQ( Weighted( P2( 5.f , -1.f ) , 0.f ).value() , P2( 0.f , 0.f ) );

	// Dynamic data: weight 0 gives zeros of the entry's length; a NaN weight divides.
	using Data = DirectSum< float , Point< float > >;
	ProjectiveData< Data , float > q( Data( Dynamic( { 3.f , 6.f , 9.f } ) ) , 0.f );
	EXPECT_EQ( Text( q.value().get< 0 >() ) , "( 0 , 0 , 0 )" );
	// The data is stored undivided, so changing the weight alone changes the value: (3,6,9)/3 =
	// (1,2,3).
	q.weight = 3.f;
	EXPECT_EQ( Text( q.value().get< 0 >() ) , "( 1 , 2 , 3 )" );
	q.weight = NAN;
	EXPECT_TRUE( std::isnan( q.value().get< 0 >()[0] ) );
}

TEST( FixedMatrix , StorageByColumns )
{
	FixedMatrix< float , 4 > m;
	// Every entry gets a distinct value, so a transposed layout shows: m( 2 , 3 ) = 23 must be at
	// raw[14], where storage by rows would have it at raw[11].
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) m( r , c ) = (float)( 10*r + c );
	const float *raw = &m.coords[0][0];
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_EQ( raw[c*4+r] , m( r , c ) );

	// The translation is the last column.
	FixedMatrix< float , 4 > t = FixedMatrix< float , 4 >::Identity();
	t( 0 , 3 ) = 1.f , t( 1 , 3 ) = 2.f , t( 2 , 3 ) = 3.f , t( 0 , 0 ) = 2.f;
	// The point is transformed with an implied fourth coordinate of 1: x = 2*1+1 = 3, y = 1+2 = 3,
	// z = 1+3 = 4.
	EXPECT_EQ( t * P3( 1.f , 1.f , 1.f ) , P3( 3.f , 3.f , 4.f ) );
}

TEST( FixedMatrix , InverseAndDeterminantClosedForms )
{
	const FixedMatrix< float , 4 > I = FixedMatrix< float , 4 >::Identity();
	FixedMatrix< float , 4 > inv = I.inverse();
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_EQ( inv( r , c ) , r==c ? 1.f : 0.f );

	// Only the diagonal is assigned, so the test relies on a default matrix being zero elsewhere.
	// Powers of two have exact reciprocals, which allows exact comparison.
	FixedMatrix< float , 4 > D;
	const float diagonal[] = { 2.f , 4.f , 8.f , 1.f } , inverseDiagonal[] = { 0.5f , 0.25f , 0.125f , 1.f };
	for( unsigned int i=0 ; i<4 ; i++ ) D( i , i ) = diagonal[i];
	EXPECT_EQ( D.determinant() , 64.f );
	inv = D.inverse();
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_EQ( inv( r , c ) , r==c ? inverseDiagonal[r] : 0.f );

	// Closed-form 3x3: determinant 24 by the rule of Sarrus.
	const float rows3[3][3] = { { 2.f , -1.f , 0.f } , { 1.f , 3.f , 2.f } , { 0.f , 1.f , 4.f } };
	const FixedMatrix< float , 3 > A = FromRows( rows3 );
	// Along the first row: 2*(3*4-2*1) + 1*(1*4-2*0) = 20+4 = 24.
	EXPECT_EQ( A.determinant() , 24.f );
	EXPECT_EQ( A.subDeterminant( 0 , 0 ) , 10.f );	// rows 1-2, columns 1-2
	// The first argument strikes out a column and the second a row: 2*1 - (-1)*0 = 2. Striking row
	// 2 and column 1 instead would give 2*2 - 0*1 = 4.
	EXPECT_EQ( A.subDeterminant( 2 , 1 ) , 2.f );		// rows 0 and 2, columns 0-1

	// General matrices against elimination in double; the product with the inverse is the identity.
	const float rows4[4][4] = { { 3.f , 0.5f , -1.f , 7.f } , { 0.25f , 2.f , 1.5f , -3.f } , { -1.f , 0.75f , 4.f , 0.5f } , { 0.1f , -0.2f , 0.3f , 1.f } };
	const FixedMatrix< float , 4 > B = FromRows( rows4 );
	const FixedMatrix< double , 4 > ref4 = ReferenceInverse( B );
	const FixedMatrix< float , 4 > invB = B.inverse() , product = B * invB;
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ )
	{
		EXPECT_NEAR( invB( r , c ) , ref4( r , c ) , 1e-5 ) << r << "," << c;
		EXPECT_NEAR( product( r , c ) , r==c ? 1.f : 0.f , 1e-5 ) << r << "," << c;
	}
	const FixedMatrix< double , 3 > ref3 = ReferenceInverse( A );
	const FixedMatrix< float , 3 > invA = A.inverse();
	for( unsigned int r=0 ; r<3 ; r++ ) for( unsigned int c=0 ; c<3 ; c++ ) EXPECT_NEAR( invA( r , c ) , ref3( r , c ) , 1e-6 ) << r << "," << c;

	// The product is left times right.
	FixedMatrix< float , 4 > S = FixedMatrix< float , 4 >::Identity() , T = FixedMatrix< float , 4 >::Identity();
	S( 0 , 0 ) = 2.f;
	T( 0 , 3 ) = 5.f;
	// S*T translates first and then scales, giving 2*5 = 10; T*S scales first and leaves the
	// translation at 5.
	EXPECT_EQ( ( S*T )( 0 , 3 ) , 10.f );
	EXPECT_EQ( ( T*S )( 0 , 3 ) , 5.f );
}

TEST( FixedMatrix , AffineDeterminantIgnoresTranslation )
{
	const float rows[4][4] = { { 1.5f , 0.25f , -2.f , 0.f } , { 0.5f , 3.f , 1.f , 0.f } , { -1.f , 0.75f , 2.5f , 0.f } , { 0.f , 0.f , 0.f , 1.f } };
	FixedMatrix< float , 4 > M = FromRows( rows );
	FixedMatrix< float , 3 > block;
	for( unsigned int r=0 ; r<3 ; r++ ) for( unsigned int c=0 ; c<3 ; c++ ) block( r , c ) = M( r , c );
	const float det = M.determinant();
	// The 4x4 and 3x3 computations may round differently, so a few units in the last place are
	// allowed here; the comparison in the loop is exact.
	EXPECT_FLOAT_EQ( det , block.determinant() );
	// At 1e6 neighbouring floats are 0.0625 apart, so translation terms that entered the sum and
	// cancelled later would disturb a determinant of about 2.8.
	for( float t : { 0.3f , -7.f , 1e6f } )
	{
		M( 0 , 3 ) = t , M( 1 , 3 ) = -2*t , M( 2 , 3 ) = t/3;
		EXPECT_EQ( M.determinant() , det ) << t;
	}
}

TEST( FixedMatrix , SingularInverseIsNonFiniteAndSilent )
{
	// Columns 0 and 1 are equal, which makes the matrix singular.
	const float rows[4][4] = { { 1.f , 1.f , 2.f , 0.f } , { 3.f , 3.f , -1.f , 1.f } , { 2.f , 2.f , 5.f , 0.f } , { 0.f , 0.f , 0.f , 1.f } };
	const FixedMatrix< float , 4 > M = FromRows( rows );
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	const FixedMatrix< float , 4 > inv = M.inverse();
	// Both captures end before the remaining checks, so messages from those are not swallowed.
	EXPECT_EQ( testing::internal::GetCapturedStdout() , "" );
	EXPECT_EQ( testing::internal::GetCapturedStderr() , "" );
	EXPECT_EQ( M.determinant() , 0.f );
	// Dividing by a zero determinant gives an infinity for a non-zero cofactor and NaN for a zero
	// one; isfinite rejects both.
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_FALSE( std::isfinite( inv( r , c ) ) ) << r << "," << c;
}
