// Iso-vertex placement on an edge (closed forms, clamping, the fits) and the
// polygon output with its minimal-area triangulation (brute force for n <= 9).
#include <gtest/gtest.h>

#include <random>

#include "test_level_set_util.h"

using namespace Sorvane;
using namespace SorvaneTest;
using E = NoDataExtractor;

namespace
{
	E::_EdgeEnds Ends( float fa , float fb , float ga=0 , float gb=0 , float length=1 )
	{
		E::_EdgeEnds e;
		e.fa = fa , e.fb = fb , e.axis = 0 , e.length = length;
		e.ga[0] = ga , e.gb[0] = gb;
		return e;
	}
	double Parameter( const E::_EdgeEnds &e , bool nonLinear , float iso=0 ){ return E::GetIsoVertex( e , nonLinear , iso ); }
}

TEST( LevelSetVertices , EdgeParameter )
{
	// Linear interpolation.
	EXPECT_DOUBLE_EQ( Parameter( Ends( -1 , 3 ) , false ) , 0.25 );
	EXPECT_DOUBLE_EQ( Parameter( Ends( 2 , -2 ) , false , 1 ) , 0.25 );
	// The exact quadratic: f(t) = -1 + 2t^2 has f'(0) = 0, f'(1) = 4 and its root at 1/sqrt(2).
	EXPECT_NEAR( Parameter( Ends( -1 , 1 , 0 , 4 ) , true ) , 1/std::sqrt( 2. ) , 1e-7 );
	// Two roots in [0,1] (0 and 1/2 of q = -t + 2t^2): their mean.
	EXPECT_DOUBLE_EQ( Parameter( Ends( 0 , 1 , -1 , 3 ) , true ) , 0.25 );
	// Opposite slopes that cancel: the fit degenerates to the linear parameter.
	EXPECT_DOUBLE_EQ( Parameter( Ends( -1 , 3 , 1 , -1 ) , true ) , 0.25 );
	// The slopes are scaled by the edge length.
	EXPECT_NEAR( Parameter( Ends( -1 , 1 , 0 , 8 , 0.5f ) , true ) , 1/std::sqrt( 2. ) , 1e-7 );
}

TEST( LevelSetVertices , ClampingCountsBadRoots )
{
	E::badRootCount = 0;
	const double cases[][2] = { { -0.5 , 0 } , { 0 , 0 } , { 0.5 , 0.5 } , { 1 , 1 } , { 1.5 , 1 } };
	for( const auto &c : cases ){ double t = c[0] ; E::_CountAndClamp( t ) ; EXPECT_EQ( t , c[1] ); }
	EXPECT_EQ( E::badRootCount.load() , 4u );
	double t = std::nan( "" );
	E::_CountAndClamp( t );
	EXPECT_TRUE( std::isnan( t ) );
	EXPECT_EQ( E::badRootCount.load() , 4u );
}

TEST( LevelSetVerticesDeathTest , NotAZeroCrossing )
{
	EXPECT_EXIT( Parameter( Ends( 0.5f , 0.5f ) , false ) , testing::ExitedWithCode( 1 ) , "GetIsoVertex\n +Not a zero-crossing root: 0.5 0.5" );
}

// On a linear field the linear fit is exact; on a quadratic field the
// non-linear fit with exact gradients is.
TEST( LevelSetVertices , PositionsOnAnalyticFields )
{
	Tree tree;
	UniformTree( tree , 3 );
	const ImplicitField plane = PlaneField( 0.3 , 0.5 , 0.8 , 0.61 );
	for( const MeshVertex &v : Extract( tree , plane ).vertices )
		EXPECT_NEAR( 0.3*v.position[0] + 0.5*v.position[1] + 0.8*v.position[2] , 0.61 , 1e-6 );
	ImplicitField quadric;
	quadric.value = []( const double p[3] ){ return (p[0]-0.45)*(p[0]-0.45) + (p[1]-0.5)*(p[1]-0.5) + (p[2]-0.55)*(p[2]-0.55) - 0.09; };
	quadric.gradient = []( const double p[3] , double g[3] ){ g[0] = 2*(p[0]-0.45) , g[1] = 2*(p[1]-0.5) , g[2] = 2*(p[2]-0.55); };
	// Without centre vertices every vertex lies on a crossed edge.
	ExtractOptions o;
	o.nonLinearFit = true , o.gradients = true , o.addBarycenter = false;
	const Mesh mesh = Extract( tree , quadric , o );
	ASSERT_FALSE( mesh.vertices.empty() );
	double linearError = 0;
	for( const MeshVertex &v : mesh.vertices )
	{
		const double p[3] = { v.position[0] , v.position[1] , v.position[2] };
		EXPECT_NEAR( quadric.value( p ) , 0 , 1e-6 );
		// The gradient is interpolated from the corner gradients.
		EXPECT_GT( std::fabs( v.gradient[0] ) + std::fabs( v.gradient[1] ) + std::fabs( v.gradient[2] ) , 0.f );
		EXPECT_EQ( v.density , 1.f );
	}
	o.nonLinearFit = o.gradients = false;
	for( const MeshVertex &v : Extract( tree , quadric , o ).vertices )
	{
		const double p[3] = { v.position[0] , v.position[1] , v.position[2] };
		linearError = std::max( linearError , std::fabs( quadric.value( p ) ) );
		EXPECT_EQ( v.gradient[0] , 0.f );
	}
	EXPECT_GT( linearError , 1e-4 );
}

///////////////////////////////////
// Minimal-area triangulation    //
///////////////////////////////////
namespace
{
	float Area( const std::vector< Point3 > &p , int a , int b , int c )
	{
		const float s = MinimalAreaTriangulation::_SquareArea( p[a] , p[b] , p[c] );
		return s>=0 ? std::sqrt( s ) : 0.f;
	}
	// The least total area over every triangulation of the sub-polygon i..j (indices mod n).
	double BruteForce( const std::vector< Point3 > &p , int i , int j )
	{
		const int n = static_cast< int >( p.size() );
		if( j-i<2 ) return 0;
		double best = 1e300;
		for( int k=i+1 ; k<j ; k++ ) best = std::min( best , Area( p , i%n , k%n , j%n ) + BruteForce( p , i , k ) + BruteForce( p , k , j ) );
		return best;
	}
	// The triangles form a triangulation of the polygon: n-2 of them, each
	// diagonal shared by two, each polygon side used once.
	void ExpectTriangulation( const std::vector< MinimalAreaTriangulation::Triangle > &tris , int n )
	{
		ASSERT_EQ( tris.size() , static_cast< std::size_t >( n-2 ) );
		std::map< std::pair< int , int > , int > uses;
		for( const auto &t : tris ) for( int k=0 ; k<3 ; k++ ) uses[ { std::min( t[k] , t[(k+1)%3] ) , std::max( t[k] , t[(k+1)%3] ) } ]++;
		for( int k=0 ; k<n ; k++ ) EXPECT_EQ( ( uses[ { std::min( k , (k+1)%n ) , std::max( k , (k+1)%n ) } ] ) , 1 );
		for( const auto &[e,c] : uses ) EXPECT_LE( c , 2 );
	}
}

TEST( LevelSetTriangulation , LeastAreaAgainstBruteForce )
{
	std::mt19937 rng( 3 );
	std::uniform_real_distribution< float > u( -1 , 1 );
	for( int n=4 ; n<=9 ; n++ ) for( int trial=0 ; trial<40 ; trial++ )
	{
		std::vector< Point3 > p( n );
		// A wobbly loop around the z axis, as iso-loops are.
		for( int k=0 ; k<n ; k++ )
		{
			const double a = 2*M_PI*k/n;
			p[k] = Point3( static_cast< float >( std::cos( a ) ) + 0.3f*u( rng ) , static_cast< float >( std::sin( a ) ) + 0.3f*u( rng ) , 0.8f*u( rng ) );
		}
		std::vector< MinimalAreaTriangulation::Triangle > tris;
		MinimalAreaTriangulation().triangulate( p , tris );
		ExpectTriangulation( tris , n );
		if( n==4 )
		{
			// Four points compare the sums of squared areas of the two diagonals.
			const float a = MinimalAreaTriangulation::_SquareArea( p[0] , p[1] , p[2] ) + MinimalAreaTriangulation::_SquareArea( p[2] , p[3] , p[0] );
			const float b = MinimalAreaTriangulation::_SquareArea( p[0] , p[1] , p[3] ) + MinimalAreaTriangulation::_SquareArea( p[3] , p[1] , p[2] );
			EXPECT_EQ( tris[0] , ( a>b ? MinimalAreaTriangulation::Triangle{ 0 , 1 , 3 } : MinimalAreaTriangulation::Triangle{ 0 , 1 , 2 } ) );
			continue;
		}
		double total = 0;
		for( const auto &t : tris ) total += Area( p , t[0] , t[1] , t[2] );
		// The recursion runs from point 1 around to point 0.
		EXPECT_NEAR( total , BruteForce( p , 1 , n ) , 1e-5 ) << "n " << n << " trial " << trial;
	}
}

TEST( LevelSetTriangulation , TiesAndDegenerateInput )
{
	// Planar integer polygons: every triangulation has the same exact area.
	std::vector< MinimalAreaTriangulation::Triangle > tris;
	const std::vector< Point3 > square = { Point3( 0.f , 0.f , 0.f ) , Point3( 1.f , 0.f , 0.f ) , Point3( 1.f , 1.f , 0.f ) , Point3( 0.f , 1.f , 0.f ) };
	MinimalAreaTriangulation().triangulate( square , tris );
	EXPECT_EQ( tris , ( std::vector< MinimalAreaTriangulation::Triangle >{ { 0 , 1 , 2 } , { 2 , 3 , 0 } } ) );
	const std::vector< Point3 > pentagon = { Point3( 0.f , 0.f , 0.f ) , Point3( 2.f , 0.f , 0.f ) , Point3( 3.f , 2.f , 0.f ) , Point3( 1.f , 4.f , 0.f ) , Point3( -1.f , 2.f , 0.f ) };
	MinimalAreaTriangulation().triangulate( pentagon , tris );
	EXPECT_EQ( tris , ( std::vector< MinimalAreaTriangulation::Triangle >{ { 1 , 2 , 0 } , { 2 , 3 , 0 } , { 3 , 4 , 0 } } ) );
	// A NaN coordinate: no split is ever found, and the memo keeps this fast
	// even for long loops; four points take candidate A.
	std::vector< Point3 > loop( 16 );
	for( int k=0 ; k<16 ; k++ ) loop[k] = Point3( static_cast< float >( k ) , static_cast< float >( k*k ) , 0.f );
	loop[3][2] = std::nanf( "" );
	MinimalAreaTriangulation().triangulate( loop , tris );
	EXPECT_TRUE( tris.empty() );
	std::vector< Point3 > four = square;
	four[1][0] = std::nanf( "" );
	MinimalAreaTriangulation().triangulate( four , tris );
	EXPECT_EQ( tris , ( std::vector< MinimalAreaTriangulation::Triangle >{ { 0 , 1 , 2 } , { 2 , 3 , 0 } } ) );
}

namespace
{
	std::vector< E::VertexEntry > Polygon( const std::vector< Point3 > &points , int firstIndex=10 )
	{
		std::vector< E::VertexEntry > polygon;
		for( std::size_t j=0 ; j<points.size() ; j++ )
		{
			E::IsoVertex v;
			v.get<0>() = points[j] , v.get<1>() = Point3( 0.f , 0.f , static_cast< float >( j ) ) , v.get<2>() = static_cast< float >( j+1 );
			polygon.push_back( { firstIndex + static_cast< int >( j ) , v } );
		}
		return polygon;
	}
}

TEST( LevelSetPolygons , OutputForms )
{
	const std::vector< Point3 > square = { Point3( 0.f , 0.f , 0.f ) , Point3( 1.f , 0.f , 0.f ) , Point3( 1.f , 1.f , 0.f ) , Point3( 0.f , 1.f , 0.f ) };
	struct Case { std::vector< Point3 > points ; bool polygonMesh , barycenter ; std::vector< std::vector< int > > faces ; std::size_t newVertices; };
	const std::vector< Case > cases =
	{
		{ { square[0] , square[1] } , true , true , { { 11 , 10 } } , 0 } ,
		{ { square[0] , square[1] } , false , true , {} , 0 } ,
		{ { square[0] , square[1] , square[2] } , false , true , { { 12 , 11 , 10 } } , 0 } ,
		{ square , true , false , { { 13 , 12 , 11 , 10 } } , 0 } ,
		{ square , false , false , { { 12 , 11 , 10 } , { 10 , 13 , 12 } } , 0 } ,
		// Opposite vertices share no coordinate here, neighbours do: least area even with the barycentre on.
		{ { Point3( 0.f , 0.f , 0.f ) , Point3( 1.f , 0.f , 0.1f ) , Point3( 1.f , 1.f , 0.2f ) , Point3( 0.1f , 1.f , 0.3f ) } , false , true , { { 12 , 11 , 10 } , { 10 , 13 , 12 } } , 0 } ,
		// Vertices 0 and 2 share x = 0 (and z): fanned around the new vertex 0.
		{ { Point3( 0.f , 0.f , 0.f ) , Point3( 1.f , 0.5f , 0.f ) , Point3( 0.f , 1.f , 0.f ) , Point3( -1.f , 0.5f , 0.f ) } , false , true , { { 10 , 0 , 11 } , { 11 , 0 , 12 } , { 12 , 0 , 13 } , { 13 , 0 , 10 } } , 1 } ,
	};
	for( const Case &c : cases )
	{
		VertexStream vs;
		FaceStream fs;
		E::AddIsoPolygons( 0 , vs , fs , Polygon( c.points ) , c.polygonMesh , c.barycenter );
		EXPECT_EQ( fs.faces , c.faces );
		ASSERT_EQ( vs.vertices.size() , c.newVertices );
		if( c.newVertices )
		{
			// The centre is the plain mean of the records.
			EXPECT_FLOAT_EQ( vs.vertices[0].position[0] , 0.f );
			EXPECT_FLOAT_EQ( vs.vertices[0].position[1] , 0.5f );
			EXPECT_FLOAT_EQ( vs.vertices[0].gradient[2] , 1.5f );
			EXPECT_FLOAT_EQ( vs.vertices[0].density , 2.5f );
		}
	}
	// A pentagon: three faces, the first from the base split (1, m, 0) reversed.
	VertexStream vs;
	FaceStream fs;
	const std::vector< Point3 > pentagon = { Point3( 0.f , 0.f , 0.f ) , Point3( 2.f , 0.f , 0.3f ) , Point3( 3.f , 2.f , 0.f ) , Point3( 1.f , 4.f , 0.5f ) , Point3( -1.f , 2.f , 0.f ) };
	E::AddIsoPolygons( 0 , vs , fs , Polygon( pentagon , 0 ) , false , false );
	ASSERT_EQ( fs.faces.size() , 3u );
	EXPECT_EQ( fs.faces[0][0] , 0 );
	EXPECT_EQ( fs.faces[0][2] , 1 );

	// The polygon pass keeps a thread's buffers from leaf to leaf: one scratch
	// through every form, in both orders, gives each polygon the faces a fresh
	// call gives it.
	std::vector< std::pair< std::vector< Point3 > , bool > > forms;
	for( const Case &c : cases ) forms.emplace_back( c.points , c.polygonMesh );
	forms.emplace_back( pentagon , false );
	forms.emplace_back( pentagon , true );
	for( int order=0 ; order<2 ; order++ )
	{
		E::_PolygonScratch scratch;
		for( std::size_t k=0 ; k<forms.size() ; k++ )
		{
			const auto &[points,polygonMesh] = forms[ order ? forms.size()-1-k : k ];
			VertexStream v;
			FaceStream fresh , reused;
			E::AddIsoPolygons( 0 , v , fresh , Polygon( points ) , polygonMesh , false );
			E::AddIsoPolygons( 0 , v , reused , Polygon( points ) , polygonMesh , false , scratch );
			EXPECT_EQ( reused.faces , fresh.faces ) << "form " << k << ", order " << order;
		}
	}
}

TEST( LevelSetPolygonsDeathTest , TriangulationFailure )
{
	std::vector< Point3 > points( 6 );
	for( int k=0 ; k<6 ; k++ ) points[k] = Point3( static_cast< float >( k ) , static_cast< float >( k%2 ) , 0.f );
	points[2][1] = std::nanf( "" );
	VertexStream vs;
	FaceStream fs;
	EXPECT_EXIT( E::AddIsoPolygons( 0 , vs , fs , Polygon( points ) , false , false ) , testing::ExitedWithCode( 1 ) , "Minimal area triangulation failed:0 != 4" );
}
