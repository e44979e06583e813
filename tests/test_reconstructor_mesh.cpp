// Reconstructions taken through the iso-surface extraction, against analytic
// shapes: closed, edge-manifold meshes of the right genus close to the
// surface, an error that falls with the depth, one mesh for every thread
// count, the output frames, the per-vertex fields and the report lines.
#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_reconstructor_solve_util.h"
#include "test_level_set_util.h"
#include "test_thread_util.h"

using namespace SorvaneTest;
using Sorvane::Reconstructor::IsoSurfaceOptions;
using Color = Sorvane::Point< float , 3 >;

namespace
{
	template< class ... Aux >
	struct Extracted
	{
		MeshVertices< Aux ... > vertices;
		MeshPolygons polygons;
		SorvaneTest::Mesh mesh( void ) const
		{
			SorvaneTest::Mesh m;
			for( std::size_t i=0 ; i<vertices.size() ; i++ ) m.vertices.push_back( { vertices.positions[i] , vertices.gradients[i] , vertices.densities[i] } );
			m.faces = polygons.polygons;
			return m;
		}
	};

	template< class Result , class ... Aux >
	void ExtractInto( const Result &implicit , Extracted< Aux ... > &out , IsoSurfaceOptions options={} ){ implicit.extractIsoSurface( out.vertices , out.polygons , options ); }

	struct Distances { double mean = 0 , max = 0; };
	template< class ... Aux >
	Distances DistancesTo( const MeshVertices< Aux ... > &v , const std::function< double ( Point3 ) > &distance )
	{
		Distances d;
		for( const Point3 &p : v.positions ){ const double e = std::fabs( distance( p ) ) ; d.mean += e , d.max = std::max( d.max , e ); }
		d.mean /= (double)std::max< std::size_t >( v.size() , 1 );
		return d;
	}

	const Point3 SphereCentre( 1.f , -2.f , 0.5f );
	constexpr double SphereRadius = 1.5;
	double ToSphere( Point3 p ){ return SphereDistance( p , SphereCentre , SphereRadius ); }
	const Point3 TorusCentre( 0.f , 0.f , 0.f );
	constexpr double TorusR = 1. , Torusr = 0.4;
	double ToTorus( Point3 p ){ return TorusDistance( p , TorusCentre , TorusR , Torusr ); }
}

// Exact samples (3 10^4, enough to cover the surface at depth 8 and cheaper
// to solve than 10^5) of a sphere and a torus at depth 8 give closed, oriented,
// edge-manifold meshes of Euler characteristic 2 and 0, within a quarter of a
// finest cell of the surface on average and one cell at most; the sphere's
// error is larger at depth 6.
TEST( ReconstructionMesh , AnalyticShapesAtDepthEight )
{
	struct Shape { const char *name; OrientedSamples samples; std::function< double ( Point3 ) > distance; long long euler; };
	const std::vector< Shape > shapes =
	{
		{ "sphere" , SphereSamples( 30000 , SphereCentre , SphereRadius , 1 ) , ToSphere , 2 } ,
		{ "torus" , TorusSamples( 30000 , TorusCentre , TorusR , Torusr , 2 ) , ToTorus , 0 }
	};
	for( const Shape &shape : shapes )
	{
		auto implicit = Reconstruct< 8 >( shape.samples , SmallParams( 8 , 4.f ) , nullptr );
		Extracted<> out;
		ExtractInto( *implicit , out );
		const MeshReport report = Analyse( out.mesh() );
		EXPECT_TRUE( report.closed ) << shape.name;
		EXPECT_TRUE( report.edgeManifold ) << shape.name;
		EXPECT_TRUE( report.oriented ) << shape.name;
		EXPECT_FALSE( report.degenerateFace ) << shape.name;
		EXPECT_EQ( report.components , 1u ) << shape.name;
		EXPECT_EQ( report.euler , shape.euler ) << shape.name;

		const double cell = FinestCellWidth( *implicit );
		const Distances d = DistancesTo( out.vertices , shape.distance );
		EXPECT_LE( d.mean , 0.25*cell ) << shape.name << " cell " << cell;
		EXPECT_LE( d.max , cell ) << shape.name << " cell " << cell;

		if( shape.euler==2 )
		{
			auto coarse = Reconstruct< 8 >( shape.samples , SmallParams( 6 , 4.f ) , nullptr );
			Extracted<> coarseOut;
			ExtractInto( *coarse , coarseOut );
			EXPECT_GT( DistancesTo( coarseOut.vertices , shape.distance ).mean , d.mean );
		}
	}
}

// The thread count sizes tables but changes nothing in the serial mode: the
// same mesh after sorting.
TEST( ReconstructionMesh , SameMeshForEveryThreadCount )
{
	ThreadPoolSettings restore;
	const OrientedSamples sphere = SphereSamples( 3000 , SphereCentre , SphereRadius , 4 );
	auto run = [&]( Sorvane::ThreadPool::ParallelType type , unsigned int threads )
	{
		Sorvane::ThreadPool::parallelType = type , Sorvane::ThreadPool::threadCount = threads;
		auto implicit = Reconstruct< 6 >( sphere , SmallParams( 5 , 4.f ) , nullptr );
		Extracted<> out;
		ExtractInto( *implicit , out );
		return out.mesh();
	};
	const SorvaneTest::Mesh reference = run( Sorvane::ThreadPool::None , 1 );
	ASSERT_GT( reference.faces.size() , 100u );
	for( unsigned int threads : { 2u , 5u , 8u } ) EXPECT_EQ( Canonical( run( Sorvane::ThreadPool::None , threads ) ) , Canonical( reference ) ) << threads << " threads";
}

// The output frame: the input frame by default, finest-grid coordinates on
// request (the same vertices scaled, gradients of the unit cube); gradients
// keep their length under the similarity; densities are 1 unless asked for;
// triangles unless polygons are asked for.
TEST( ReconstructionMesh , FramesAndVertexFields )
{
	ThreadPoolSettings restore;
	Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::None;
	const OrientedSamples sphere = SphereSamples( 4000 , SphereCentre , SphereRadius , 6 );
	auto implicit = Reconstruct< 3 >( sphere , SmallParams( 5 , 2.f ) , nullptr );
	IsoSurfaceOptions model , grid;
	model.gradients = grid.gradients = true;
	grid.gridCoordinates = true , grid.density = true , grid.polygonMesh = true;
	Extracted<> inModel , inGrid;
	ExtractInto( *implicit , inModel , model );
	ExtractInto( *implicit , inGrid , grid );
	ASSERT_EQ( inModel.vertices.size() , inGrid.vertices.size() );
	ASSERT_GT( inModel.vertices.size() , 0u );

	const Sorvane::FixedMatrix< float , 4 > toUnitCube = implicit->unitCubeToInput.inverse();
	const float scale = float( 1<<implicit->tree._maxDepth );
	bool densityVaries = false;
	for( std::size_t i=0 ; i<inModel.vertices.size() ; i++ )
	{
		const Point3 u = toUnitCube * inModel.vertices.positions[i];
		for( int d=0 ; d<3 ; d++ ) EXPECT_NEAR( inGrid.vertices.positions[i][d] , u[d]*scale , 1e-3f*scale ) << i;
		EXPECT_NEAR( Point3::Length( inModel.vertices.gradients[i] ) , Point3::Length( inGrid.vertices.gradients[i] ) , 1e-4f*Point3::Length( inGrid.vertices.gradients[i] ) );
		EXPECT_GT( Point3::Length( inGrid.vertices.gradients[i] ) , 0.f );
		EXPECT_EQ( inModel.vertices.densities[i] , 1.f );
		EXPECT_GT( inGrid.vertices.densities[i] , 0.f );
		if( inGrid.vertices.densities[i]!=inGrid.vertices.densities[0] ) densityVaries = true;
	}
	EXPECT_TRUE( densityVaries );
	for( const auto &f : inModel.polygons.polygons ) EXPECT_EQ( f.size() , 3u );
	EXPECT_LE( inGrid.polygons.size() , inModel.polygons.size() );

	Extracted<> plain;
	ExtractInto( *implicit , plain );
	for( const Point3 &g : plain.vertices.gradients ) EXPECT_EQ( Point3::SquareNorm( g ) , 0.f );
}

// Samples of one colour (or one dynamic vector) give every vertex that value.
TEST( ReconstructionMesh , VertexDataFromTheSamples )
{
	const OrientedSamples sphere = SphereSamples( 3000 , SphereCentre , SphereRadius , 8 );
	const Color c( 10.f , 200.f , 30.f );
	{
		auto implicit = Reconstruct< 5 , Color >( sphere , SmallParams( 5 , 2.f ) , nullptr , std::vector< Color >( sphere.size() , c ) , Color() );
		Extracted< Color > out;
		ExtractInto( *implicit , out );
		ASSERT_GT( out.vertices.size() , 0u );
		for( const auto &[v] : out.vertices.data ) for( int d=0 ; d<3 ; d++ ) EXPECT_NEAR( v[d] , c[d] , 1e-3f*c[d] );
	}
	{
		Sorvane::Point< float > value( 2 );
		value[0] = 7.f , value[1] = -3.f;
		auto implicit = Reconstruct< 7 , Sorvane::Point< float > >( sphere , SmallParams( 5 , 2.f ) , nullptr , std::vector< Sorvane::Point< float > >( sphere.size() , value ) , Sorvane::Point< float >( 2 ) );
		Extracted< Sorvane::Point< float > > out;
		ExtractInto( *implicit , out );
		ASSERT_GT( out.vertices.size() , 0u );
		for( const auto &[v] : out.vertices.data ){ ASSERT_EQ( v.dim , 2u ) ; EXPECT_NEAR( v[0] , 7.f , 1e-4f ) ; EXPECT_NEAR( v[1] , -3.f , 1e-4f ); }
	}
}

// With verbose exactly the three report lines, after the extraction; without, nothing.
TEST( ReconstructionMesh , ReportLines )
{
	const OrientedSamples sphere = SphereSamples( 2000 , SphereCentre , SphereRadius , 9 );
	auto implicit = Reconstruct< 4 >( sphere , SmallParams( 4 , 2.f ) , nullptr );
	IsoSurfaceOptions quiet , verbose;
	verbose.verbose = true;
	Extracted<> a , b;
	testing::internal::CaptureStdout();
	ExtractInto( *implicit , a , quiet );
	EXPECT_EQ( testing::internal::GetCapturedStdout() , "" );
	testing::internal::CaptureStdout();
	ExtractInto( *implicit , b , verbose );
	const std::string out = testing::internal::GetCapturedStdout();
	const std::string fixed = "[0-9]+\\.[0-9]";
	const std::string expected = "Vertices / Faces: " + std::to_string( b.vertices.size() ) + " / " + std::to_string( b.polygons.size() ) + "\n"
		"Corners / Vertices / Edges / Surface / Set Table: " + fixed + " / " + fixed + " / " + fixed + " / " + fixed + " / " + fixed + " \\(s\\)\n"
		"#            Got Faces: " + fixed + " \\(s\\), " + fixed + " \\(MB\\) / " + fixed + " \\(MB\\)\n";
	EXPECT_TRUE( std::regex_match( out , std::regex( expected ) ) ) << out;
}
