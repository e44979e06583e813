// Simplices: normal and measure against closed forms, the plane split
// (conservation of measure, orientation, piece counts, segment order), ray
// intersection on hand cases, the inside test on cube and sphere meshes against
// the analytic answer, and the indexed complex's index check.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "test_envelope_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Segment = Simplex< float , 3 , 1 >;
	using PointSimplex = Simplex< float , 3 , 0 >;

	// The order in which the nine draws are evaluated as constructor arguments is unspecified in
	// C++, so a fixed seed does not promise the same triangles on every compiler. Checks on them
	// must hold for any triangle in the range.
	EnvTriangle RandomTriangle( std::mt19937 &rng , float lo=-1.f , float hi=1.f )
	{
		std::uniform_real_distribution< float > u( lo , hi );
		return EnvTriangle( EnvPoint( u( rng ) , u( rng ) , u( rng ) ) , EnvPoint( u( rng ) , u( rng ) , u( rng ) ) , EnvPoint( u( rng ) , u( rng ) , u( rng ) ) );
	}
	// Reference area that uses none of the simplex's own measure code: half the length of the
	// cross product of the two edges leaving vertex 0. Coordinates are widened before the
	// subtraction, so the edges are not rounded to float.
	double Area( const EnvTriangle &t )
	{
		double e1[3] , e2[3];
		for( int d=0 ; d<3 ; d++ ) e1[d] = (double)t[1][d]-t[0][d] , e2[d] = (double)t[2][d]-t[0][d];
		const double c[] = { e1[1]*e2[2]-e1[2]*e2[1] , e1[2]*e2[0]-e1[0]*e2[2] , e1[0]*e2[1]-e1[1]*e2[0] };
		return std::sqrt( c[0]*c[0] + c[1]*c[1] + c[2]*c[2] ) / 2;
	}
}

TEST( Simplex , NormalAndMeasureClosedForms )
{
	// The expected normal is the raw cross product, not a unit vector. For the third case the
	// edges are (-1,2,0) and (-1,0,3), their cross product is (6,3,2) with length 7, and the area
	// is 3.5.
	struct Case { EnvTriangle t ; EnvPoint normal ; float area; };
	const Case cases[] =
	{
		{ EnvTriangle( EnvPoint( 0.f , 0.f , 0.f ) , EnvPoint( 1.f , 0.f , 0.f ) , EnvPoint( 0.f , 1.f , 0.f ) ) , EnvPoint( 0.f , 0.f , 1.f ) , 0.5f } ,
		// Reversed order flips the normal.
		{ EnvTriangle( EnvPoint( 0.f , 0.f , 0.f ) , EnvPoint( 0.f , 1.f , 0.f ) , EnvPoint( 1.f , 0.f , 0.f ) ) , EnvPoint( 0.f , 0.f , -1.f ) , 0.5f } ,
		{ EnvTriangle( EnvPoint( 1.f , 0.f , 0.f ) , EnvPoint( 0.f , 2.f , 0.f ) , EnvPoint( 0.f , 0.f , 3.f ) ) , EnvPoint( 6.f , 3.f , 2.f ) , 3.5f } ,
		// Collinear and repeated vertices: zero normal and area.
		{ EnvTriangle( EnvPoint( 0.f , 0.f , 0.f ) , EnvPoint( 1.f , 1.f , 1.f ) , EnvPoint( 2.f , 2.f , 2.f ) ) , EnvPoint( 0.f , 0.f , 0.f ) , 0.f } ,
		{ EnvTriangle( EnvPoint( .3f , .3f , .3f ) , EnvPoint( .3f , .3f , .3f ) , EnvPoint( .3f , .3f , .3f ) ) , EnvPoint( 0.f , 0.f , 0.f ) , 0.f } ,
	};
	for( const Case &c : cases )
	{
		// A reversed or degenerate triangle can yield -0, which this comparison treats as equal to
		// 0.
		for( int d=0 ; d<3 ; d++ ) EXPECT_FLOAT_EQ( c.t.normal()[d] , c.normal[d] );
		EXPECT_NEAR( c.t.measure() , c.area , 1e-6f );
		EXPECT_NEAR( c.t.squaredMeasure() , c.area*c.area , 1e-6f );
	}
	std::mt19937 rng( 3 );
	for( int i=0 ; i<200 ; i++ )
	{
		const EnvTriangle t = RandomTriangle( rng );
		// The added 1 keeps the tolerance absolute for slivers, whose area is near zero, and lets
		// it grow with the area for large triangles.
		EXPECT_NEAR( t.measure() , Area( t ) , 1e-5*( 1+Area( t ) ) );
		EXPECT_NEAR( EnvPoint::Length( t.normal() ) , 2*Area( t ) , 1e-5*( 1+Area( t ) ) );
	}
	// For a segment the measure is its length, here from the 3-4-5 triangle.
	EXPECT_FLOAT_EQ( Segment( EnvPoint( 0.f , 0.f , 0.f ) , EnvPoint( 3.f , 4.f , 0.f ) ).measure() , 5.f );
}

TEST( Simplex , SplitConservesAreaAndOrientation )
{
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	int crossings = 0;
	for( int i=0 ; i<500 ; i++ )
	{
		const EnvTriangle t = RandomTriangle( rng );
		// The plane normal is deliberately left unnormalized, so plane values are scaled by its
		// length and the split may not assume a unit normal.
		EnvPoint n( u( rng ) , u( rng ) , u( rng ) );
		// Halving the offset keeps the plane near the origin, where it cuts a good share of the
		// triangles.
		const float x = u( rng )*0.5f;
		std::vector< EnvTriangle > back , front;
		t.split( n , x , back , front );
		double area = 0;
		for( const EnvTriangle &p : back ) area += Area( p );
		for( const EnvTriangle &p : front ) area += Area( p );
		EXPECT_NEAR( area , Area( t ) , 1e-5*( 1+Area( t ) ) );
		// Sides: every piece vertex lies on its side of the plane (up to rounding).
		for( const EnvTriangle &p : back ) for( int k=0 ; k<3 ; k++ ) EXPECT_LE( EnvTriangle::PlaneValue( n , x , p[k] ) , 1e-5f );
		for( const EnvTriangle &p : front ) for( int k=0 ; k<3 ; k++ ) EXPECT_GE( EnvTriangle::PlaneValue( n , x , p[k] ) , -1e-5f );
		// Orientation: no piece's normal opposes the triangle's.
		for( const std::vector< EnvTriangle > *list : { &back , &front } ) for( const EnvTriangle &p : *list ) EXPECT_GE( EnvPoint::Dot( p.normal() , t.normal() ) , -1e-6f );
		// A plane in general position leaves one vertex alone on its side. That side gets one
		// triangle and the other a quad cut in two, hence three pieces; a plane exactly through a
		// vertex would give two, but random draws practically never hit one.
		if( back.size() && front.size() ){ crossings++ ; EXPECT_EQ( back.size()+front.size() , 3u ); }
	}
	// Without enough real crossings the loop would mostly see whole triangles, and the piece count
	// above would hardly be tested.
	EXPECT_GT( crossings , 100 );
}

TEST( Simplex , SplitHandCases )
{
	const EnvTriangle t( EnvPoint( 0.f , 0.f , 0.f ) , EnvPoint( 2.f , 0.f , 0.f ) , EnvPoint( 0.f , 2.f , 0.f ) );
	const EnvPoint ex( 1.f , 0.f , 0.f );
	// At x = 1 the plane cuts the triangle at (1,0,0) and (1,1,0): the back quad becomes two
	// triangles and the front corner one. At x = 0 two vertices lie on the plane and the third
	// decides for front; at x = 2 the other two decide for back.
	struct Case { float x ; std::size_t back , front; };
	// A plane through vertex 2 and the opposite edge's midpoint gives two pieces;
	// a plane through an edge or outside keeps the triangle whole; a plane
	// containing the triangle sends it to back.
	const Case cases[] = { { 1.f , 2 , 1 } , { 0.f , 0 , 1 } , { 2.f , 1 , 0 } , { -1.f , 0 , 1 } , { 3.f , 1 , 0 } };
	for( const Case &c : cases )
	{
		std::vector< EnvTriangle > back , front;
		t.split( ex , c.x , back , front );
		EXPECT_EQ( back.size() , c.back ) << c.x;
		EXPECT_EQ( front.size() , c.front ) << c.x;
	}
	{
		// Through vertex 2 only: two pieces of area 1 each.
		std::vector< EnvTriangle > back , front;
		// The plane is x = y. The vertices have plane values 0, 2 and -2, so the cut runs from the
		// vertex at the origin to (1,1,0), halving the area of 2.
		t.split( EnvPoint( 1.f , -1.f , 0.f ) , 0.f , back , front );
		ASSERT_EQ( back.size()+front.size() , 2u );
		for( const std::vector< EnvTriangle > *list : { &back , &front } ) for( const EnvTriangle &p : *list ) EXPECT_NEAR( p.measure() , 1.f , 1e-6f );
	}
	{
		std::vector< EnvTriangle > back , front;
		t.split( EnvPoint( 0.f , 0.f , 1.f ) , 0.f , back , front );
		EXPECT_EQ( back.size() , 1u );
		EXPECT_TRUE( front.empty() );
	}
	{
		// A segment: [q,p1] on p1's side first, then [p0,q].
		const Segment s( EnvPoint( 0.f , 0.f , 0.f ) , EnvPoint( 4.f , 0.f , 0.f ) );
		std::vector< Segment > back , front;
		s.split( ex , 1.f , back , front );
		ASSERT_EQ( back.size() , 1u );
		ASSERT_EQ( front.size() , 1u );
		// The end points have plane values -1 and 3, so the cut is at a quarter of the length, x =
		// 1. These numbers are exact in float, which allows exact comparison, and both pieces keep
		// the segment's direction.
		EXPECT_EQ( back[0][0] , EnvPoint( 0.f , 0.f , 0.f ) );
		EXPECT_EQ( back[0][1] , EnvPoint( 1.f , 0.f , 0.f ) );
		EXPECT_EQ( front[0][0] , EnvPoint( 1.f , 0.f , 0.f ) );
		EXPECT_EQ( front[0][1] , EnvPoint( 4.f , 0.f , 0.f ) );
	}
	{
		// Points: negative to back, on the plane to front.
		std::vector< PointSimplex > back , front;
		PointSimplex( EnvPoint( 0.5f , 0.f , 0.f ) ).split( ex , 1.f , back , front );
		// A point on the plane goes to front, whereas a triangle lying in the plane goes to back;
		// callers cannot assume one rule for all dimensions.
		PointSimplex( EnvPoint( 1.f , 0.f , 0.f ) ).split( ex , 1.f , back , front );
		EXPECT_EQ( back.size() , 1u );
		EXPECT_EQ( front.size() , 1u );
	}
	{
		// Non-finite vertices compare on neither side: the triangle goes whole to back.
		const float nan = std::nanf( "" );
		std::vector< EnvTriangle > back , front;
		EnvTriangle( EnvPoint( nan , 0.f , 0.f ) , EnvPoint( nan , 1.f , 0.f ) , EnvPoint( nan , 0.f , 1.f ) ).split( ex , 0.f , back , front );
		EXPECT_EQ( back.size() , 1u );
		EXPECT_TRUE( front.empty() );
	}
}

TEST( Simplex , RayIntersection )
{
	const EnvTriangle t( EnvPoint( 0.f , 0.f , 1.f ) , EnvPoint( 1.f , 0.f , 1.f ) , EnvPoint( 0.f , 1.f , 1.f ) );
	// The hit parameter t is measured in multiples of d, so doubling d halves it, and a negative
	// value still counts as a hit. The weights follow vertex order: (.25,.25,1) is .5, .25 and .25
	// of vertices 0, 1 and 2.
	struct Case { EnvPoint o , d ; bool hit ; float t , b0 , b1 , b2; };
	const Case cases[] =
	{
		{ EnvPoint( .25f , .25f , 0.f ) , EnvPoint( 0.f , 0.f , 1.f ) , true , 1.f , .5f , .25f , .25f } ,
		{ EnvPoint( .25f , .25f , 3.f ) , EnvPoint( 0.f , 0.f , 1.f ) , true , -2.f , .5f , .25f , .25f } ,	// behind the origin
		{ EnvPoint( .25f , .25f , 0.f ) , EnvPoint( 0.f , 0.f , 2.f ) , true , .5f , .5f , .25f , .25f } ,
		{ EnvPoint( .5f , 0.f , 0.f ) , EnvPoint( 0.f , 0.f , 1.f ) , true , 1.f , .5f , .5f , 0.f } ,	// on an edge
		{ EnvPoint( 1.f , 0.f , 0.f ) , EnvPoint( 0.f , 0.f , 1.f ) , true , 1.f , 0.f , 1.f , 0.f } ,	// on a vertex
		{ EnvPoint( .75f , .75f , 0.f ) , EnvPoint( 0.f , 0.f , 1.f ) , false , 0.f , 0.f , 0.f , 0.f } ,
		{ EnvPoint( .25f , .25f , 0.f ) , EnvPoint( 1.f , 0.f , 0.f ) , false , 0.f , 0.f , 0.f , 0.f } ,	// parallel
	};
	for( const Case &c : cases )
	{
		float s , b[3];
		ASSERT_EQ( t.intersect( c.o , c.d , s , b ) , c.hit );
		// On a miss s and b may never have been written, so they must not be read.
		if( !c.hit ) continue;
		EXPECT_FLOAT_EQ( s , c.t );
		EXPECT_NEAR( b[0] , c.b0 , 1e-6f );
		EXPECT_NEAR( b[1] , c.b1 , 1e-6f );
		EXPECT_NEAR( b[2] , c.b2 , 1e-6f );
	}
	// A degenerate triangle is never hit.
	float s , b[3];
	// The ray passes through (.5,0,1), a point on the collapsed triangle, so only its zero normal
	// can rule out the hit.
	EXPECT_FALSE( EnvTriangle( EnvPoint( 0.f , 0.f , 1.f ) , EnvPoint( 1.f , 0.f , 1.f ) , EnvPoint( 2.f , 0.f , 1.f ) ).intersect( EnvPoint( .5f , 0.f , 0.f ) , EnvPoint( 0.f , 0.f , 1.f ) , s , b ) );
}

TEST( Simplex , IsInteriorMatchesAnalyticShapes )
{
	struct Shape { EnvelopeMeshData mesh ; bool cube; };
	std::vector< Shape > shapes;
	shapes.push_back( { CubeEnvelope( .2f , .8f ) , true } );
	shapes.push_back( { SphereEnvelope( EnvPoint( .5f , .5f , .5f ) , .35f , 24 , 32 ) , false } );
	std::mt19937 rng( 11 );
	std::uniform_real_distribution< float > u( 0.f , 1.f );
	// The shape is copied on each pass, so flipping it leaves the stored outward-facing mesh
	// untouched.
	for( bool flip : { false , true } ) for( Shape shape : shapes )
	{
		if( flip ) shape.mesh.flip();
		std::vector< EnvTriangle > triangles;
		std::vector< EnvPoint > normals;
		// Normals are taken from the mesh after any flip and pushed in step with the triangles,
		// since the inside test pairs them by index.
		for( std::size_t i=0 ; i<shape.mesh.triangles.size() ; i++ ) triangles.push_back( shape.mesh[i] ) , normals.push_back( shape.mesh[i].normal() );
		int tested = 0;
		for( int i=0 ; i<2000 ; i++ )
		{
			const EnvPoint p( u( rng ) , u( rng ) , u( rng ) );
			const double q[] = { p[0] , p[1] , p[2] } , c[] = { .5 , .5 , .5 };
			// Signed distance, negative inside. Points near the surface are skipped below because
			// the facets deviate from the true sphere by about 0.003, within the 4e-3 band.
			const double dist = shape.cube ? BoxDistance( q , .2 , .8 ) : SphereDistance( q , c , .35 );
			// The sphere mesh lies within 0.35 * (1 - cos(pi/24)) of the sphere.
			if( std::fabs( dist )<( shape.cube ? 1e-4 : 4e-3 ) ) continue;
			tested++;
			// Flipping turns the normals inwards, which swaps inside and outside: at the centre
			// the distance is negative, so the expected answer is true unflipped and false
			// flipped.
			EXPECT_EQ( EnvTriangle::IsInterior( p , triangles , normals ) , ( dist<0 )!=flip ) << p;
		}
		// Ensures the skipped band near the surface has not swallowed the sample.
		EXPECT_GT( tested , 1800 );
	}
}

TEST( Simplex , Errors )
{
	const std::vector< EnvTriangle > none;
	const std::vector< EnvPoint > noNormals;
	// The statement runs in a child process, so the exit it provokes does not end the test
	// program, and the message is matched against the child's stderr.
	EXPECT_EXIT( EnvTriangle::IsInterior( EnvPoint( 0.f , 0.f , 0.f ) , none , noNormals ) , ::testing::ExitedWithCode( 1 ) , "No simplices provided" );
	const std::vector< EnvTriangle > one( 1 , EnvTriangle( EnvPoint( 0.f , 0.f , 0.f ) , EnvPoint( 3.f , 0.f , 0.f ) , EnvPoint( 0.f , 3.f , 0.f ) ) );
	const std::vector< EnvPoint > oneNormal( 1 , one[0].normal() );
	// The query point is the triangle's centroid, so it lies exactly on the surface, where neither
	// inside nor outside applies.
	EXPECT_EXIT( EnvTriangle::IsInterior( EnvPoint( 1.f , 1.f , 0.f ) , one , oneNormal ) , ::testing::ExitedWithCode( 1 ) , "point is on simplex" );

	const std::vector< EnvPoint > vertices( 3 );
	struct Case { EnvIndex t ; const char *message; };
	// With three vertices, 3 is the first index past the end, and -1 checks that a negative index
	// is caught and printed with its sign.
	const Case cases[] = { { EnvIndex( 0 , 1 , 3 ) , "Simplex index out of range: 3 / 3" } , { EnvIndex( -1 , 1 , 2 ) , "Simplex index out of range: -1 / 3" } };
	for( const Case &c : cases )
	{
		// The valid triangle comes first, so a check of the first entry alone would not pass.
		const std::vector< EnvIndex > triangles = { EnvIndex( 0 , 1 , 2 ) , c.t };
		// The extra parentheses keep the commas of the template argument list from splitting the
		// macro's arguments.
		EXPECT_EXIT( ( IndexedSimplicialComplex< float , 3 , 2 , int >( vertices , triangles ) ) , ::testing::ExitedWithCode( 1 ) , c.message );
	}
	// A permuted index triple shows that corners are looked up through the indices in their stored
	// order, not taken in vertex order.
	const std::vector< EnvIndex > good = { EnvIndex( 2 , 0 , 1 ) };
	const std::vector< EnvPoint > v = { EnvPoint( 1.f , 0.f , 0.f ) , EnvPoint( 2.f , 0.f , 0.f ) , EnvPoint( 3.f , 0.f , 0.f ) };
	IndexedSimplicialComplex< float , 3 , 2 , int > complex( v , good );
	ASSERT_EQ( complex.size() , 1u );
	EXPECT_EQ( complex[0][0] , v[2] );
	EXPECT_EQ( complex[0][2] , v[1] );
}
