// The run's outputs: the tree and grid files of a solved sphere read back to
// the solver's values, the mesh output's PLY variants over a fixed mesh, the
// grid's memory bound, and failed writes that leave no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include <sys/stat.h>

#include "Configurations.h"
#include "Sorvane.Outputs.h"
#include "test_pipeline_util.h"
#include "test_ply_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// What the outputs read of an implicit function, over a fixture's tree.
	template< unsigned int S >
	struct ImplicitView
	{
		const Tree &tree;
		const DenseNodeData< float , UIntPack< S , S , S > > &solution;
		FixedMatrix< float , 4 > unitCubeToInput;
	};

	// A frame that is neither the identity nor a pure scale.
	FixedMatrix< float , 4 > SomeFrame( void )
	{
		FixedMatrix< float , 4 > T = FixedMatrix< float , 4 >::Identity();
		T( 0 , 0 ) = 2.f , T( 1 , 1 ) = 2.f , T( 2 , 2 ) = 2.f , T( 0 , 1 ) = 0.5f;
		T( 0 , 3 ) = 5.f , T( 1 , 3 ) = -1.f , T( 2 , 3 ) = 0.25f;
		return T;
	}

	std::vector< std::string > Files( const std::filesystem::path &dir )
	{
		std::vector< std::string > names;
		for( const auto &e : std::filesystem::directory_iterator( dir ) ) names.push_back( e.path().filename().string() );
		return names;
	}

	template< typename T > T At( const std::string &bytes , std::size_t offset ){ T v ; std::memcpy( &v , bytes.data()+offset , sizeof(T) ) ; return v; }

	template< typename Config > struct ApplicationOutputs : public ::testing::Test {};
	using Signatures = ::testing::Types< SignatureOf< 3 > , SignatureOf< 7 > >;
	TYPED_TEST_SUITE( ApplicationOutputs , Signatures );
}

// The tree file: header with the signature, the coefficients of the solve and
// the inverse of the frame. The grid file: the solution at the cell centres
// (brute force over the basis), and a transform that carries the grid index
// into the input's frame.
TYPED_TEST( ApplicationOutputs , TreeAndGridReadBackToTheSolution )
{
	constexpr unsigned int S = TypeParam::S;
	using Fixture = PipelineSphere< TypeParam >;
	Fixture f( 4 , 2 , 600 );
	const auto x = f.solve( Fixture::DefaultSolverInfo() );
	const ImplicitView< S > implicit{ f.tree , x , SomeFrame() };
	PlyTest::ScratchDir dir;

	Application::WriteTree< S >( implicit , dir.file( "sphere.tree" ) );
	const std::string tree = PlyTest::ReadFile( dir.file( "sphere.tree" ) );
	ASSERT_GT( tree.size() , 24u + 64u + 8u + 4*x.size() );
	const std::int32_t header[] = { 0 , 3 , 3 , (std::int32_t)S , (std::int32_t)S , (std::int32_t)S };
	EXPECT_EQ( 0 , std::memcmp( tree.data() , header , sizeof(header) ) );
	const std::size_t coefficients = tree.size() - 4*x.size();
	EXPECT_EQ( At< std::uint64_t >( tree , coefficients-8 ) , x.size() );
	for( std::size_t i=0 ; i<x.size() ; i++ ) ASSERT_EQ( At< float >( tree , coefficients+4*i ) , x[i] ) << i;
	const FixedMatrix< float , 4 > inverse = SomeFrame().inverse();
	for( int i=0 ; i<16 ; i++ ) EXPECT_EQ( At< float >( tree , coefficients-8-64+4*i ) , inverse.coords[i/4][i%4] ) << i;

	for( bool primal : { false , true } )
	{
		ResourceMonitor monitor;
		Application::WriteGrid< S >( implicit , dir.file( "sphere.grid" ) , primal , false , monitor );
		const std::string grid = PlyTest::ReadFile( dir.file( "sphere.grid" ) );
		std::istringstream text( grid );
		std::string g , one , type;
		unsigned int res[3];
		FixedMatrix< float , 4 > M;
		text >> g >> one >> type >> res[0] >> res[1] >> res[2];
		for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ ) text >> M( r , c );
		text.get();
		const unsigned int R = ( 1u<<f.tree._maxDepth ) + ( primal ? 1 : 0 );
		ASSERT_EQ( g+one+type , "G31FLOAT" );
		for( unsigned int r : res ) ASSERT_EQ( r , R );
		const std::size_t body = (std::size_t)text.tellg();
		ASSERT_EQ( grid.size() , body + 4*(std::size_t)R*R*R );
		const double step = primal ? 1./( R-1 ) : 1./R , shift = primal ? 0. : 0.5/R;
		for( unsigned int i : { 0u , R/3 , R/2 , R-1 } ) for( unsigned int j : { 0u , R/2 } ) for( unsigned int k : { R/4 , R-1 } )
		{
			const Point3 unit( (float)( i*step+shift ) , (float)( j*step+shift ) , (float)( k*step+shift ) );
			const float value = At< float >( grid , body + 4*( ( (std::size_t)k*R + j )*R + i ) );
			EXPECT_NEAR( value , f.evaluate( x , unit ) , 1e-4 ) << i << " " << j << " " << k << ( primal ? " primal" : "" );
			const Point3 model = SomeFrame() * unit , mapped = M * Point3( (float)i , (float)j , (float)k );
			for( int d=0 ; d<3 ; d++ ) EXPECT_NEAR( mapped[d] , model[d] , 1e-5 ) << d;
		}
	}
	EXPECT_EQ( Files( dir.path ).size() , 2u );
}

namespace
{
	using P3 = Point< float , 3 >;

	// A fixed tetrahedron written from two threads, as the extraction writes:
	// each vertex gets the index the store hands out, the faces use them.
	// Vertex k: position corner k, gradient (k,1,0), density k+0.5, data k.
	template< class ... Aux >
	struct Tetrahedron
	{
		std::function< std::tuple< Aux ... > ( int ) > data;
		int failAfter = -1;

		void extractIsoSurface( OutputDataStream< P3 , P3 , float , Aux ... > &vertices , OutputDataStream< std::vector< int > > &polygons , Reconstructor::IsoSurfaceOptions ) const
		{
			const P3 corners[] = { P3( 0 , 0 , 0 ) , P3( 1 , 0 , 0 ) , P3( 0 , 1 , 0 ) , P3( 0 , 0 , 1 ) };
			int index[4];
			for( int k : { 2 , 0 , 3 , 1 } )
			{
				std::apply( [&]( const Aux & ... a ){ index[k] = (int)vertices.write( (unsigned int)( k%2 ) , corners[k] , P3( (float)k , 1.f , 0.f ) , k+0.5f , a ... ); } , data( k ) );
				if( k==failAfter ) SV_ERROR( "Extraction stopped" );
			}
			const int faces[4][3] = { { 0 , 2 , 1 } , { 0 , 1 , 3 } , { 0 , 3 , 2 } , { 1 , 2 , 3 } };
			for( int t=0 ; t<4 ; t++ ) polygons.write( (unsigned int)( t%2 ) , { index[ faces[t][0] ] , index[ faces[t][1] ] , index[ faces[t][2] ] } );
		}
	};

	Tetrahedron<> Plain( void ){ return Tetrahedron<>{ []( int ){ return std::tuple<>(); } }; }
	Tetrahedron< P3 > Coloured( void ){ return Tetrahedron< P3 >{ []( int k ){ return std::tuple< P3 >( P3( 10.f*k , 20.f*k , 255.f ) ); } }; }
	Tetrahedron< Point< float > > WithValues( void )
	{
		return Tetrahedron< Point< float > >{ []( int k ){ Point< float > p( 2 ) ; p[0] = (float)k ; p[1] = -2.f*k ; return std::tuple< Point< float > >( p ); } };
	}
	VertexFactory::DynamicFactory< float > ValuesFactory( void )
	{
		return VertexFactory::DynamicFactory< float >( { PlyProperty( "confidence" , PLY_UCHAR , PLY_UCHAR , 0 ) , PlyProperty( "quality" , PLY_DOUBLE , PLY_DOUBLE , 0 ) } );
	}

	std::string Header( const std::string &format , const std::string &properties )
	{
		std::string h = "ply\nformat " + format + " 1.0\nelement vertex 4\n";
		std::istringstream in( properties );
		for( std::string t , n ; in >> t >> n ; ) h += "property " + t + " " + n + "\n";
		return h + "element face 4\nproperty list int int vertex_indices\nend_header\n";
	}

	template< class Mesh , class ... AuxFactory >
	std::string Written( const Mesh &mesh , bool gradients , bool density , bool inCore , bool ascii , const std::string &name , const AuxFactory & ... aux )
	{
		const Reconstructor::IsoSurfaceOptions options;
		Application::WriteMesh( gradients , density , inCore , &mesh , &options , name , ascii , std::string() , aux ... );
		return PlyTest::ReadFile( Application::MeshFileName( name ) );
	}
}

// One table of every variant: the header's properties in their order and
// types, the same bytes whether the records waited in memory or in temporary
// files, and the record sizes of the binary body.
TEST( ApplicationMesh , HeaderOfEveryVariant )
{
	const std::string pos = "float x float y float z " , nrm = "float nx float ny float nz " , val = "float value " , col = "uchar red uchar green uchar blue" , dyn = "uchar confidence double quality";
	struct Case { int kind ; bool gradients , density ; std::string properties ; std::size_t record; };
	const Case cases[] =
	{
		{ 0 , false , false , pos , 12 } , { 0 , true , false , pos+nrm , 24 } , { 0 , false , true , pos+val , 16 } , { 0 , true , true , pos+nrm+val , 28 } ,
		{ 1 , false , false , pos+col , 15 } , { 1 , true , true , pos+nrm+val+col , 31 } , { 1 , false , true , pos+val+col , 19 } ,
		{ 2 , false , false , pos+dyn , 21 } , { 2 , true , false , pos+nrm+dyn , 33 } , { 2 , true , true , pos+nrm+val+dyn , 37 } ,
	};
	PlyTest::ScratchDir dir;
	for( const Case &c : cases ) for( bool ascii : { false , true } )
	{
		const std::string label = std::to_string( c.kind ) + ( c.gradients ? " gradients" : "" ) + ( c.density ? " density" : "" ) + ( ascii ? " ascii" : " binary" );
		std::string bytes[2];
		for( bool inCore : { false , true } )
		{
			const std::string name = dir.file( "mesh" );
			if( c.kind==0 ) bytes[inCore] = Written( Plain() , c.gradients , c.density , inCore , ascii , name );
			else if( c.kind==1 ) bytes[inCore] = Written( Coloured() , c.gradients , c.density , inCore , ascii , name , VertexFactory::RGBColorFactory< float >() );
			else bytes[inCore] = Written( WithValues() , c.gradients , c.density , inCore , ascii , name , ValuesFactory() );
		}
		EXPECT_EQ( bytes[0] , bytes[1] ) << label;
		const std::string header = Header( ascii ? "ascii" : "binary_little_endian" , c.properties );
		ASSERT_EQ( bytes[1].substr( 0 , header.size() ) , header ) << label;
		if( !ascii ){ EXPECT_EQ( bytes[1].size() , header.size() + 4*c.record + 4*16 ) << label; }
	}
	// Only the mesh itself is left: the name got its suffix, no temporary remains.
	EXPECT_EQ( Files( dir.path ) , std::vector< std::string >{ "mesh.ply" } );
}

// The file's vertex i is the one that received index i, and the faces refer
// to file positions: read back, every face holds the corners it was given.
TEST( ApplicationMesh , VerticesInIndexOrderAndFacesMatch )
{
	PlyTest::ScratchDir dir;
	for( bool inCore : { false , true } )
	{
		const std::string name = dir.file( inCore ? "core.ply" : "files.ply" );
		Written( Plain() , true , true , inCore , false , name );
		std::vector< PLY::Compositions::PosNrmVal::VertexType > vertices;
		std::vector< std::vector< int > > faces;
		std::vector< std::string > comments;
		int fileType;
		const PLY::Compositions::PosNrmVal factory{ PLY::Compositions::Pos() , PLY::Compositions::Nrm() , PLY::Compositions::Val() };
		PLY::ReadPolygons( name , factory , vertices , faces , fileType , comments );
		ASSERT_EQ( vertices.size() , 4u );
		ASSERT_EQ( faces.size() , 4u );
		// Vertex of corner k: gradient (k,1,0), density k+0.5.
		auto corner = [&]( int i ){ return (int)vertices[i].get<1>()[0]; };
		for( std::size_t i=0 ; i<4 ; i++ ) EXPECT_EQ( vertices[i].get<2>() , corner( (int)i )+0.5f );
		const int expected[4][3] = { { 0 , 2 , 1 } , { 0 , 1 , 3 } , { 0 , 3 , 2 } , { 1 , 2 , 3 } };
		// Thread 0 wrote faces 0 and 2, thread 1 faces 1 and 3; thread 0's come first.
		const int order[] = { 0 , 2 , 1 , 3 };
		for( int t=0 ; t<4 ; t++ ) for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( corner( faces[t][k] ) , expected[ order[t] ][k] ) << inCore << " " << t;
	}
}

TEST( ApplicationMesh , NameGetsPlySuffix )
{
	EXPECT_EQ( Application::MeshFileName( "a" ) , "a.ply" );
	EXPECT_EQ( Application::MeshFileName( "a.ply" ) , "a.ply" );
	EXPECT_EQ( Application::MeshFileName( "a.PLY" ) , "a.PLY.ply" );
	EXPECT_EQ( Application::MeshFileName( "" ) , ".ply" );
}

TEST( ApplicationGrid , MemoryBound )
{
	const std::uint64_t GB = std::uint64_t(1)<<30;
	EXPECT_EQ( Application::GridBytes( 8 , false ) , 4u*( 256u*256*256 + 259u*259*259 ) );
	EXPECT_EQ( Application::GridBytes( 8 , true ) , 4u*( 257u*257*257 + 259u*259*259 ) );
	// Deep enough for the byte count itself to overflow: saturated.
	EXPECT_EQ( Application::GridBytes( 40 , false ) , std::numeric_limits< std::uint64_t >::max() );
	Application::CheckGridFits( 8 , true , GB );
	EXPECT_EXIT( Application::CheckGridFits( 10 , false , GB ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n +The grid at depth 10 needs 8[0-9]* MB, more than the 1024 MB available" );
	EXPECT_EXIT( Application::CheckGridFits( 40 , false , GB ) , ::testing::ExitedWithCode( 1 ) , "The grid at depth 40 cannot be held in memory" );
}

// A failure at any point leaves no file under the output's name or a
// temporary one, and an older file of that name as it was.
TEST( ApplicationOutputsDeathTest , FailedWritesLeaveNoFile )
{
	// The children fork from this process: no OpenMP pool may exist in it.
	ThreadPoolSettings settings;
	ThreadPool::parallelType = ThreadPool::None;
	PlyTest::ScratchDir dir;
	const Reconstructor::IsoSurfaceOptions options;
	// A finished output first: the cleanup is set from then on, and a later
	// failure to create a file must still end the process.
	Written( Plain() , false , false , true , false , dir.file( "first.ply" ) );
	std::filesystem::remove( dir.file( "first.ply" ) );
	const std::string name = dir.file( "mesh.ply" );
	PlyTest::WriteFile( name , "older" );
	for( bool inCore : { false , true } )
	{
		Tetrahedron<> failing = Plain();
		failing.failAfter = 3;
		EXPECT_EXIT( Application::WriteMesh( false , false , inCore , &failing , &options , name , false , std::string() ) , ::testing::ExitedWithCode( 1 ) , "Extraction stopped" );
		EXPECT_EQ( Files( dir.path ) , std::vector< std::string >{ "mesh.ply" } );
		EXPECT_EQ( PlyTest::ReadFile( name ) , "older" );
	}
	// A full disk: a link named like a mesh, to the device that is always full.
	const std::string full = dir.file( "full.ply" );
	std::filesystem::create_symlink( "/dev/full" , full );
	const Tetrahedron<> mesh = Plain();
	EXPECT_EXIT( Application::WriteMesh( false , false , true , &mesh , &options , full , false , std::string() ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\].*\n.*\n +Failed to write" );
	EXPECT_EXIT( Application::WriteMesh( false , false , true , &mesh , &options , dir.file( "missing/mesh.ply" ) , false , std::string() ) , ::testing::ExitedWithCode( 1 ) , "Could not create ply file for writing: " + dir.file( "missing/mesh.ply" ) );

	using Fixture = PipelineSphere< SignatureOf< 3 > >;
	Fixture f( 3 , 2 , 200 , 0.f );
	const auto x = f.solve( Fixture::DefaultSolverInfo() );
	const ImplicitView< 3 > implicit{ f.tree , x , FixedMatrix< float , 4 >::Identity() };
	EXPECT_EXIT( Application::WriteTree< 3 >( implicit , "/dev/full" ) , ::testing::ExitedWithCode( 1 ) , "Failed to write tree file: /dev/full" );
	EXPECT_EXIT( { ResourceMonitor m ; Application::WriteGrid< 3 >( implicit , "/dev/full" , false , false , m ); } , ::testing::ExitedWithCode( 1 ) , "Failed to write grid file: /dev/full" );
	EXPECT_EXIT( Application::WriteTree< 3 >( implicit , dir.file( "missing/t.tree" ) ) , ::testing::ExitedWithCode( 1 ) , "Failed to open file for writing: " + dir.file( "missing/t.tree" ) );
	EXPECT_EXIT( { ResourceMonitor m ; Application::WriteGrid< 3 >( implicit , dir.file( "missing/g.grid" ) , false , false , m ); } , ::testing::ExitedWithCode( 1 ) , "Failed to open grid file for writing: " + dir.file( "missing/g.grid" ) );
	std::vector< std::string > left = Files( dir.path );
	std::sort( left.begin() , left.end() );
	EXPECT_EQ( left , ( std::vector< std::string >{ "full.ply" , "mesh.ply" } ) );
}
