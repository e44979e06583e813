// The transforming sample and level-set vertex streams, and the adaptors
// that split input vertices into samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DataStream.h"
#include "Reconstructors.streams.h"

using namespace Sorvane;

namespace
{
	using P3 = Point< float , 3 >;
	using M4 = FixedMatrix< float , 4 >;

	// Builds the 4x4 matrix that maps a point p to a*p + t: the linear part goes to the upper left
	// and the translation to the last column. For scale 2 and t = (1,2,3), the point (1,1,1) lands
	// on (3,4,5).
	M4 Affine( const float a[3][3] , P3 t = P3() )
	{
		// Starting from the identity leaves the last row at (0,0,0,1). The streams refuse any
		// other last row, as the death test below shows.
		M4 m = M4::Identity();
		for( unsigned int r=0 ; r<3 ; r++ ){ for( unsigned int c=0 ; c<3 ; c++ ) m(r,c) = a[r][c] ; m(r,3) = t[r]; }
		return m;
	}
	// The three factors scale the axes independently and there is no translation. A zero factor
	// gives a singular matrix, which the death test uses on purpose.
	M4 Diagonal( float a , float b , float c ){ const float d[3][3] = { { a , 0 , 0 } , { 0 , b , 0 } , { 0 , 0 , c } } ; return Affine( d ); }

	// One sample through the input stream and one vertex through the output stream.
	struct Transformed { P3 inP , inN , outP , outG; };

	// Sends the same point and direction through both wrappers, so one set of expected values can
	// check the reading and the writing side. The in-fields hold what the input stream delivered,
	// the out-fields what reached the wrapped sink.
	Transformed RunBoth( const M4 &m , const P3 &p , const P3 &n )
	{
		Transformed t;
		{
			std::vector< std::pair< P3 , P3 > > samples = { { p , n } };
			struct Source : public InputDataStream< P3 , P3 >
			{
				// The source keeps a reference to the vector, so the vector has to be declared
				// first and outlive it.
				const std::vector< std::pair< P3 , P3 > > &s ; std::size_t i = 0;
				Source( const std::vector< std::pair< P3 , P3 > > &s ) : s( s ){}
				void reset( void ) override { i = 0; }
				bool read( P3 &p , P3 &n ) override { if( i>=s.size() ) return false ; p = s[i].first , n = s[i].second , i++ ; return true; }
			} source( samples );
			Reconstructor::TransformedInputOrientedSampleStream< float , 3 > stream( m , source );
			EXPECT_TRUE( stream.read( t.inP , t.inN ) );
			// A read at the end has to return false and also leave t.inP and t.inN alone: the
			// callers compare these values after this second call, so transforming them again
			// would fail the closed-form cases.
			EXPECT_FALSE( stream.read( t.inP , t.inN ) );
		}
		{
			struct Sink : public OutputDataStream< P3 , P3 , float >
			{
				std::vector< std::pair< P3 , P3 > > v;
				std::size_t size( void ) const override { return v.size(); }
				// Returns the index of the vertex just stored, 0 for the first one, which the
				// wrapper is expected to hand back.
				std::size_t write( const P3 &p , const P3 &g , const float & ) override { v.emplace_back( p , g ) ; return v.size()-1; }
			} sink;
			Reconstructor::TransformedOutputLevelSetVertexStream< float , 3 > stream( m , sink );
			EXPECT_EQ( stream.write( 0 , p , n , 0.f ) , 0u );
			EXPECT_EQ( stream.size() , 1u );
			t.outP = sink.v[0].first , t.outG = sink.v[0].second;
		}
		return t;
	}

	// Compares component by component with an absolute tolerance. A NaN on either side fails,
	// because no comparison with NaN holds.
	void ExpectNear( const P3 &a , const P3 &b , double tol , const char *what )
	{
		for( unsigned int d=0 ; d<3 ; d++ ) EXPECT_NEAR( a[d] , b[d] , tol ) << what << " component " << d;
	}

	// Stricter than ==, since the raw bytes are compared: 0 and -0 are equal as floats but differ
	// here.
	bool BitEqual( const P3 &a , const P3 &b ){ return !std::memcmp( &a , &b , sizeof(P3) ); }
}

// The expected normals follow the rule |det A|^(1/3) A^-T n. For a uniform scale of 2 the
// determinant is 8, its cube root 2 cancels the 1/2 of A^-T, and the normal keeps its length.
TEST( TransformedStreams , ClosedForms )
{
	// Cube roots of the determinants of diag(2,1,1) and diag(2,3,5). In the first case a normal
	// along x becomes 1.26/2 = 0.63 long and one along y 1.26; in the second, (1,1,1) becomes
	// about (1.55, 1.04, 0.62).
	const double third = std::cbrt( 2. ) , cbrt30 = std::cbrt( 30. );
	// A rotation by 30 degrees. Its determinant is 1 and its inverse transpose is the matrix
	// itself, so normals turn exactly as directions do.
	const float c30 = (float)std::cos( M_PI/6 ) , s30 = (float)std::sin( M_PI/6 );
	const float rot[3][3] = { { c30 , -s30 , 0 } , { s30 , c30 , 0 } , { 0 , 0 , 1 } };
	const float k = 2.f;
	const float scale[3][3] = { { k , 0 , 0 } , { 0 , k , 0 } , { 0 , 0 , k } };
	struct Case { const char *name ; M4 m ; P3 p , n , expectedP , expectedN; };
	// The mirror case pins down the absolute value in the rule: with det = -1, a signed cube root
	// would cancel the flip and give (1,0,0) instead of (-1,0,0). The zero normal has to stay
	// zero, so nothing may be divided by its length.
	const std::vector< Case > cases =
	{
		{ "scale 2, translate (1,2,3)" , Affine( scale , P3( 1 , 2 , 3 ) ) , P3( 1 , 1 , 1 ) , P3( 0 , 0 , 1 ) , P3( 3 , 4 , 5 ) , P3( 0 , 0 , 1 ) } ,
		{ "rotation about z" , Affine( rot , P3( 0 , 0 , 5 ) ) , P3( 1 , 0 , 2 ) , P3( 0 , 1 , 0 ) , P3( c30 , s30 , 7 ) , P3( -s30 , c30 , 0 ) } ,
		{ "diag(2,1,1), normal x" , Diagonal( 2 , 1 , 1 ) , P3( 1 , 1 , 1 ) , P3( 1 , 0 , 0 ) , P3( 2 , 1 , 1 ) , P3( (float)( third/2 ) , 0 , 0 ) } ,
		{ "diag(2,1,1), normal y" , Diagonal( 2 , 1 , 1 ) , P3( 1 , 1 , 1 ) , P3( 0 , 1 , 0 ) , P3( 2 , 1 , 1 ) , P3( 0 , (float)third , 0 ) } ,
		{ "diag(a,b,c)" , Diagonal( 2 , 3 , 5 ) , P3( 1 , 1 , 1 ) , P3( 1 , 1 , 1 ) , P3( 2 , 3 , 5 ) , P3( (float)( cbrt30/2 ) , (float)( cbrt30/3 ) , (float)( cbrt30/5 ) ) } ,
		{ "mirror" , Diagonal( -1 , 1 , 1 ) , P3( 1 , 2 , 3 ) , P3( 1 , 0 , 0 ) , P3( -1 , 2 , 3 ) , P3( -1 , 0 , 0 ) } ,
		{ "zero normal" , Diagonal( 2 , 3 , 5 ) , P3( 0 , 0 , 0 ) , P3( 0 , 0 , 0 ) , P3( 0 , 0 , 0 ) , P3( 0 , 0 , 0 ) } ,
	};
	// Both wrappers are held to the same expected position and normal, so a gradient written out
	// must follow the same rule as a normal read in.
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		const P3 &expectedN = c.expectedN;
		Transformed t = RunBoth( c.m , c.p , c.n );
		ExpectNear( t.inP , c.expectedP , 1e-6 , "input position" );
		ExpectNear( t.inN , expectedN , 2e-6 , "input normal" );
		ExpectNear( t.outP , c.expectedP , 1e-6 , "output position" );
		ExpectNear( t.outG , expectedN , 2e-6 , "output gradient" );
		for( unsigned int d=0 ; d<3 ; d++ ) EXPECT_TRUE( std::isfinite( t.outG[d] ) );
	}
}

// With the identity the linear map and the cube-root factor must both be exactly 1, so no
// tolerance is allowed and any rounding shows.
TEST( TransformedStreams , IdentityIsBitExact )
{
	// The values are chosen to expose small losses: magnitudes from 1e-20 to 1e30 in one point,
	// 1/3, which is already rounded, the float next above 1, where one lost bit matters, and
	// 1e-38, which is below the smallest normal float and would vanish if flushed to zero.
	const std::vector< std::pair< P3 , P3 > > values =
	{
		{ P3( 0.1f , -3.7e-20f , 1e30f ) , P3( 1.f/3 , 0.f , -2.5f ) } ,
		{ P3( 7.f , 8.f , 9.f ) , P3( std::nextafter( 1.f , 2.f ) , 1e-38f , 3.f ) } ,
	};
	for( const auto &v : values )
	{
		Transformed t = RunBoth( M4::Identity() , v.first , v.second );
		EXPECT_TRUE( BitEqual( t.inP , v.first ) ) ; EXPECT_TRUE( BitEqual( t.inN , v.second ) );
		EXPECT_TRUE( BitEqual( t.outP , v.first ) ) ; EXPECT_TRUE( BitEqual( t.outG , v.second ) );
	}
}

TEST( TransformedStreams , NormalRuleForAGeneralAffineMap )
{
	// For tangents t1, t2 with n = t1 x t2: (A t1) x (A t2) = det(A) A^-T n, so
	// the rule G n = |det A|^(1/3) A^-T n is fixed by cross products alone,
	// and the transformed normal stays perpendicular to transformed tangents.
	const float a[3][3] = { { 1.5f , 0.3f , -0.2f } , { -0.4f , 0.9f , 0.7f } , { 0.25f , -0.6f , 2.f } };
	const M4 m = Affine( a , P3( 0.5f , -1 , 2 ) );
	// Applies the linear part alone, because tangents are directions and must not pick up the
	// translation.
	auto A = [&]( const P3 &v ){ P3 w ; for( int r=0 ; r<3 ; r++ ) w[r] = a[r][0]*v[0] + a[r][1]*v[1] + a[r][2]*v[2] ; return w; };
	// Determinant by expansion along the first row, about 3.62 for this matrix.
	double det = a[0][0]*( a[1][1]*a[2][2]-a[1][2]*a[2][1] ) - a[0][1]*( a[1][0]*a[2][2]-a[1][2]*a[2][0] ) + a[0][2]*( a[1][0]*a[2][1]-a[1][1]*a[2][0] );
	// Tangents are paired by index. The third pair gives n = (-1,1,0), which is not of unit
	// length, so a stream that normalised its normals would be caught.
	const P3 t1s[] = { P3( 1 , 0 , 0 ) , P3( 0.3f , -0.8f , 0.2f ) , P3( 0 , 0 , 1 ) };
	const P3 t2s[] = { P3( 0 , 1 , 0 ) , P3( 0.5f , 0.1f , -0.9f ) , P3( 1 , 1 , 0 ) };
	for( int i=0 ; i<3 ; i++ )
	{
		P3 n = CrossProduct( t1s[i] , t2s[i] );
		// The cross product of the mapped tangents equals det(A) A^-T n. Dividing by the signed
		// determinant and multiplying by the cube root of its absolute value, a factor of about
		// 0.424 here, leaves the rule's result without inverting the matrix.
		P3 expected = CrossProduct( A( t1s[i] ) , A( t2s[i] ) ) * (float)( std::cbrt( std::fabs( det ) ) / det );
		Transformed t = RunBoth( m , P3( 1 , 2 , 3 ) , n );
		ExpectNear( t.inN , expected , 1e-5 , "input normal" );
		ExpectNear( t.outG , expected , 1e-5 , "output gradient" );
		// Perpendicularity does not depend on the length of the normal, so these two checks test
		// its direction apart from the scale factor.
		EXPECT_NEAR( P3::Dot( t.inN , A( t1s[i] ) ) , 0. , 1e-5 );
		EXPECT_NEAR( P3::Dot( t.inN , A( t2s[i] ) ) , 0. , 1e-5 );
		// The translation is added by hand and has to match the one given to Affine above.
		P3 p( 1 , 2 , 3 ) , q = A( p ) + P3( 0.5f , -1 , 2 );
		ExpectNear( t.inP , q , 1e-5 , "input position" );
	}
}

TEST( TransformedStreams , DataPassUnchangedAndResetPassesThrough )
{
	// Input: samples with dynamic data.
	struct Source : public InputDataStream< P3 , P3 , Point< float > >
	{
		// The reset counter shows whether the wrapper forwards each reset exactly once, and adds
		// none of its own during construction.
		int i = 0 , resets = 0;
		void reset( void ) override { i = 0 , resets++; }
		bool read( P3 &p , P3 &n , Point< float > &d ) override
		{
			if( i>=2 ) return false;
			// The data point gets its dimension at run time. The caller passes an empty one, so
			// the assignment to d has to carry the size 2 as well as the values.
			Point< float > v( 2 ) ; v[0] = (float)i , v[1] = 10.f;
			p = P3( (float)i , 0 , 0 ) , n = P3( 0 , 0 , 1 ) , d = v , i++;
			return true;
		}
	} source;
	// A scale of 2 separates positions from data: sample 1 arrives at x = 2 while its first data
	// value stays 1.
	Reconstructor::TransformedInputOrientedSampleStream< float , 3 , Point< float > > in( Diagonal( 2 , 2 , 2 ) , source );
	// The first pass leaves the source exhausted, so the second can succeed only if reset reaches
	// it.
	for( int pass=0 ; pass<2 ; pass++ )
	{
		in.reset();
		P3 p , n ; Point< float > d;
		for( int i=0 ; i<2 ; i++ )
		{
			// The first sample is read through the overload with a leading integer and the second
			// through the one without. Both must advance the same source.
			ASSERT_TRUE( i ? in.read( p , n , d ) : in.read( 0 , p , n , d ) );
			EXPECT_EQ( p , P3( 2.f*i , 0 , 0 ) );
			ASSERT_EQ( d.dim , 2u );
			EXPECT_EQ( d[0] , (float)i ) ; EXPECT_EQ( d[1] , 10.f );
		}
		EXPECT_FALSE( in.read( p , n , d ) );
	}
	EXPECT_EQ( source.resets , 2 );

	// Output: density and data reach the wrapped stream unchanged.
	struct Sink : public OutputDataStream< P3 , P3 , float , Point< float > >
	{
		std::vector< std::pair< float , std::vector< float > > > v;
		std::size_t size( void ) const override { return v.size(); }
		std::size_t write( const P3 & , const P3 & , const float &density , const Point< float > &d ) override
		{
			// Copying the coordinates into a vector lets one comparison below cover the dimension
			// and the values.
			v.emplace_back( density , std::vector< float >( d.coordinates , d.coordinates+d.dim ) );
			// The offset of 100 makes the return value differ from the sink's size. The wrapper
			// therefore has to pass on 101 and 102 rather than count vertices itself, while size()
			// still reports 2.
			return 100+v.size();
		}
	} sink;
	Reconstructor::TransformedOutputLevelSetVertexStream< float , 3 , Point< float > > out( Diagonal( 3 , 3 , 3 ) , sink );
	Point< float > d( 3 ) ; d[0] = 1 , d[1] = 2 , d[2] = 3;
	EXPECT_EQ( out.write( 5 , P3() , P3() , 0.75f , d ) , 101u );
	EXPECT_EQ( out.write( P3() , P3() , -1.f , d ) , 102u );
	EXPECT_EQ( out.size() , 2u );
	EXPECT_EQ( sink.v[0].first , 0.75f );
	EXPECT_EQ( sink.v[1].first , -1.f );
	EXPECT_EQ( sink.v[0].second , ( std::vector< float >{ 1 , 2 , 3 } ) );
}

TEST( TransformedStreamsDeathTest , SingularOrNonAffineTransformsAreRefused )
{
	// The second row is twice the first, so the determinant is exactly zero: 1*4 - 2*2 = 0.
	const float singular[3][3] = { { 1 , 2 , 3 } , { 2 , 4 , 6 } , { 0 , 0 , 1 } };
	M4 projective = M4::Identity() ; projective(3,0) = 0.5f;
	M4 weighted = M4::Identity() ; weighted(3,3) = 2.f;
	// The linear part and the last row are valid here, so only a check of the entries themselves
	// can refuse this matrix.
	M4 notFinite = M4::Identity() ; notFinite(1,3) = std::numeric_limits< float >::quiet_NaN();
	struct Case { const char *name ; M4 m ; const char *message; };
	// The zero matrix breaks two rules, being neither affine nor invertible. Its expected message
	// requires the last row to be checked before the determinant.
	const std::vector< Case > cases =
	{
		{ "zero" , M4() , "Transform is not affine" } ,
		{ "singular linear part" , Affine( singular ) , "Transform is singular" } ,
		{ "zero scale" , Diagonal( 0 , 1 , 1 ) , "Transform is singular" } ,
		{ "projective last row" , projective , "Transform is not affine" } ,
		{ "last row (0,0,0,2)" , weighted , "Transform is not affine" } ,
		{ "not-a-number translation" , notFinite , "Transform has a non-finite entry" } ,
	};
	// The wrapped streams do nothing, since the constructors are expected to end the process
	// before any sample is read or vertex written.
	struct Empty : public InputDataStream< P3 , P3 >
	{
		void reset( void ) override {}
		bool read( P3 & , P3 & ) override { return false; }
	};
	struct Sink : public OutputDataStream< P3 , P3 , float >
	{
		std::size_t size( void ) const override { return 0; }
		std::size_t write( const P3 & , const P3 & , const float & ) override { return 0; }
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		// The message spans three lines: one containing [ERROR], one with any content, then the
		// reason indented by eight spaces.
		const std::string regex = std::string( "\\[ERROR\\][^\n]*\n[^\n]*\n        " ) + c.message;
		using InStream = Reconstructor::TransformedInputOrientedSampleStream< float , 3 >;
		using OutStream = Reconstructor::TransformedOutputLevelSetVertexStream< float , 3 >;
		// The stream is constructed inside the statement because the exit with status 1 has to
		// happen in the child process. The aliases also keep the commas of the template arguments
		// out of the macro call.
		EXPECT_EXIT( { Empty e ; InStream s( c.m , e ); } , ::testing::ExitedWithCode( 1 ) , regex );
		EXPECT_EXIT( { Sink k ; OutStream s( c.m , k ); } , ::testing::ExitedWithCode( 1 ) , regex );
	}
}

///////////////////////////
// Splitting adaptors    //
///////////////////////////

namespace
{
	// Feeds a vector of whole vertices to the adaptors under test. The tests fill the vector
	// directly after construction, and reset rewinds without changing it.
	template< typename Vertex >
	struct VertexSource : public InputDataStream< Vertex >
	{
		std::vector< Vertex > vertices;
		std::size_t i = 0;
		void reset( void ) override { i = 0; }
		bool read( Vertex &v ) override { if( i>=vertices.size() ) return false ; v = vertices[i++] ; return true; }
	};
}

TEST( InputSampleAdaptors , SplitVerticesAndDropNonFinitePositionsWithOneWarning )
{
	using V = Reconstructor::InputOrientedSampleStream< float , 3 >::InputVertex;
	const float nan = std::numeric_limits< float >::quiet_NaN() , inf = std::numeric_limits< float >::infinity();
	VertexSource< V > source;
	// In order: a good vertex, a NaN position, a NaN normal at a good position, and an infinite
	// position. The first and third must come through, the other two be dropped.
	source.vertices = { V( P3( 1 , 2 , 3 ) , P3( 0 , 0 , 1 ) ) , V( P3( nan , 0 , 0 ) , P3( 1 , 0 , 0 ) ) , V( P3( 4 , 5 , 6 ) , P3( nan , 0 , 0 ) ) , V( P3( 0 , -inf , 0 ) , P3( 1 , 0 , 0 ) ) };
	Reconstructor::InputOrientedSampleStream< float , 3 > samples( source , V() );
	// Capture spans both passes, so a warning repeated in the second pass would be seen.
	testing::internal::CaptureStderr();
	for( int pass=0 ; pass<2 ; pass++ )
	{
		samples.reset();
		P3 p , n;
		ASSERT_TRUE( samples.read( p , n ) );
		EXPECT_EQ( p , P3( 1 , 2 , 3 ) ) ; EXPECT_EQ( n , P3( 0 , 0 , 1 ) );
		// A bad normal is the tree's business; only positions are filtered here.
		ASSERT_TRUE( samples.read( 0 , p , n ) );
		EXPECT_EQ( p , P3( 4 , 5 , 6 ) ) ; EXPECT_TRUE( std::isnan( n[0] ) );
		// This read meets the infinite position, skips it and then finds the end, so a dropped
		// vertex at the tail is counted too.
		EXPECT_FALSE( samples.read( p , n ) );
		// The count is 2 after either pass, not 4 after the second: reset starts it again.
		EXPECT_EQ( samples.dropped() , 2u );
	}
	std::string warnings = testing::internal::GetCapturedStderr();
	EXPECT_TRUE( testing::internal::RE::PartialMatch( warnings , "\\[WARNING\\][^\n]*\n[^\n]*\n          Ignored samples with non-finite positions: 2\n" ) ) << warnings;
	// Equal first and last positions mean at most one warning. No warning at all would also pass
	// here, but the check above excludes that.
	EXPECT_EQ( warnings.find( "[WARNING]" ) , warnings.rfind( "[WARNING]" ) ) << "warned more than once: " << warnings;
}

TEST( InputSampleAdaptors , DataVariantsAndEmptyStream )
{
	using V = Reconstructor::InputOrientedSampleWithDataStream< float , 3 , Point< float > >::InputVertex;
	using Inner = DirectSum< float , P3 , Point< float > >;
	Point< float > data( 2 ) ; data[0] = 3.5f , data[1] = -1;
	const float nan = std::numeric_limits< float >::quiet_NaN();
	VertexSource< V > source;
	// Each vertex nests the position with a pair of normal and data. The last one carries doubled
	// data, (7,-2), so data left over from an earlier or skipped vertex would be noticed.
	source.vertices = { V( P3( 1 , 2 , 3 ) , Inner( P3( 0 , 1 , 0 ) , data ) ) , V( P3( 0 , nan , 0 ) , Inner( P3( 1 , 0 , 0 ) , data ) ) , V( P3( 4 , 4 , 4 ) , Inner( P3( 1 , 0 , 0 ) , data*2.f ) ) };
	// The data size is known only at run time, so the vertex handed over is built with two
	// coordinates like those in the source. The fixed-size colours below can use a default vertex.
	Reconstructor::InputOrientedSampleWithDataStream< float , 3 , Point< float > > samples( source , V( P3() , Inner( P3() , Point< float >( 2 ) ) ) );
	P3 p , n ; Point< float > d;
	testing::internal::CaptureStderr();
	for( int pass=0 ; pass<2 ; pass++ )
	{
		samples.reset();
		ASSERT_TRUE( samples.read( p , n , d ) );
		EXPECT_EQ( p , P3( 1 , 2 , 3 ) ) ; EXPECT_EQ( n , P3( 0 , 1 , 0 ) );
		ASSERT_EQ( d.dim , 2u ) ; EXPECT_EQ( d[0] , 3.5f ) ; EXPECT_EQ( d[1] , -1.f );
		// The sample with a non-finite position is skipped.
		ASSERT_TRUE( samples.read( 0 , p , n , d ) );
		EXPECT_EQ( p , P3( 4 , 4 , 4 ) ) ; EXPECT_EQ( d[0] , 7.f );
		EXPECT_FALSE( samples.read( p , n , d ) );
		EXPECT_EQ( samples.dropped() , 1u );
	}
	std::string warnings = testing::internal::GetCapturedStderr();
	EXPECT_TRUE( testing::internal::RE::PartialMatch( warnings , "Ignored samples with non-finite positions: 1\n" ) ) << warnings;
	EXPECT_EQ( warnings.find( "[WARNING]" ) , warnings.rfind( "[WARNING]" ) ) << "warned more than once: " << warnings;

	// Colours.
	using VC = Reconstructor::InputOrientedSampleWithDataStream< float , 3 , P3 >::InputVertex;
	VertexSource< VC > colours;
	colours.vertices = { VC( P3( 1 , 1 , 1 ) , DirectSum< float , P3 , P3 >( P3( 0 , 0 , 1 ) , P3( 255 , 128 , 0 ) ) ) };
	Reconstructor::InputOrientedSampleWithDataStream< float , 3 , P3 > colourSamples( colours , VC() );
	P3 c;
	// Read without a reset first: a new adaptor has to start at the first vertex.
	ASSERT_TRUE( colourSamples.read( p , n , c ) );
	EXPECT_EQ( c , P3( 255 , 128 , 0 ) );

	VertexSource< Reconstructor::InputOrientedSampleStream< float , 3 >::InputVertex > empty;
	Reconstructor::InputOrientedSampleStream< float , 3 > none( empty , {} );
	// An empty source must report the end at once, and again on the next call through the other
	// overload.
	EXPECT_FALSE( none.read( p , n ) );
	EXPECT_FALSE( none.read( 0 , p , n ) );
}
