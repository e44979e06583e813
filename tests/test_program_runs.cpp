// Whole runs of the program: hostile inputs and outputs, each an "[ERROR]"
// block with status 1 that leaves no file in the output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_level_set_util.h"
#include "test_program_util.h"

using namespace ProgramTest;

namespace
{
	std::vector< std::string > FilesIn( const std::filesystem::path &dir )
	{
		std::vector< std::string > names;
		for( const auto &e : std::filesystem::directory_iterator( dir ) ) names.push_back( e.path().filename().string() );
		return names;
	}

	const std::string Points = AsciiPly( "x y z nx ny nz" , "0 0 0 0 0 1\n1 0 0 1 0 0\n0 1 0 0 1 0\n" , 3 );
}

TEST( ProgramRuns , HostileInputsLeaveNoOutput )
{
	Inputs inputs;
	const std::string good = inputs.write( "points.ply" , Points );
	std::string binary = "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nend_header\n";
	binary += std::string( 4*24-10 , '\0' );
	const std::string full = inputs.path( "full.tree" );
	std::filesystem::create_symlink( "/dev/full" , full );
	const std::string fullMesh = inputs.path( "full.ply" );
	std::filesystem::create_symlink( "/dev/full" , fullMesh );
	struct Case { std::vector< std::string > args ; std::string message; };
	const Case cases[] =
	{
		{ { "--in" , inputs.path( "missing.ply" ) } , "Failed to open ply file for reading: " + inputs.path( "missing.ply" ) },
		{ { "--in" , inputs.path( "missing.txt" ) } , "Failed to open file for reading: " + inputs.path( "missing.txt" ) },
		{ { "--in" , inputs.write( "garbage.ply" , "this is not a ply file\n" ) } , "Failed to open ply file for reading: " },
		{ { "--in" , inputs.write( "cut.ply" , binary ) } , "Element 'vertex' declares 4 items, more than the file holds" },
		{ { "--in" , good , "--xForm" , inputs.write( "singular.xf" , "1 0 0 0 1 0 0 0 0 0 1 0 0 0 0 1" ) } , "Transform is singular" },
		{ { "--in" , inputs.write( "empty.txt" , "" ) } , "No samples: " },
		{ { "--in" , inputs.write( "nan.txt" , "nan nan nan 0 0 1\nnan 0 0 1 0 0\n" ) } , "No samples: " },
		{ { "--in" , good , "--depth" , "20" } , "Depth exceeds the deepest depth the tree can hold: 20 > 14" },
		// A full disk, through a link named like the output, and a missing folder.
		{ { "--in" , good , "--depth" , "5" , "--tree" , full } , "Failed to write tree file: " + full },
		{ { "--in" , good , "--depth" , "5" , "--out" , fullMesh } , "Failed to write" },
		{ { "--in" , good , "--depth" , "5" , "--out" , inputs.path( "out/missing/mesh.ply" ) } , "Could not create ply file for writing: " + inputs.path( "out/missing/mesh.ply" ) },
		{ { "--in" , good , "--depth" , "5" , "--tree" , inputs.path( "out/missing/t.tree" ) } , "Failed to open file for writing: " + inputs.path( "out/missing/t.tree" ) },
		// A grid deeper than memory is refused before anything is read.
		{ { "--in" , good , "--grid" , inputs.path( "out/grid" ) , "--depth" , "14" } , "The grid at depth 14 needs " },
#if !defined( __SANITIZE_ADDRESS__ )
		// The sanitizer's own address space exceeds any small limit.
		{ { "--in" , good , "--grid" , inputs.path( "out/grid" ) , "--depth" , "9" , "--maxMemory" , "1" } , "The grid at depth 9 needs " },
#endif
	};
	std::filesystem::create_directories( inputs.dir / "out" );
	for( const Case &c : cases )
	{
		// Rows that name no output get a mesh and a tree file in the folder.
		std::vector< std::string > args = c.args;
		args.insert( args.end() , { "--parallel" , "2" } );
		const bool named = std::find( args.begin() , args.end() , "--out" )!=args.end() || std::find( args.begin() , args.end() , "--tree" )!=args.end() || std::find( args.begin() , args.end() , "--grid" )!=args.end();
		if( !named ) args.insert( args.end() , { "--out" , inputs.path( "out/mesh.ply" ) , "--tree" , inputs.path( "out/sphere.tree" ) } );
		std::string label;
		for( const std::string &a : args ) label += a + " ";
		const Outcome run = Execute( args );
		EXPECT_TRUE( OneError( run , c.message ) ) << label;
		const std::vector< std::string > left = FilesIn( inputs.dir / "out" );
		EXPECT_TRUE( left.empty() ) << label << ( left.empty() ? "" : left[0] );
		for( const std::string &f : left ) std::filesystem::remove_all( inputs.dir / "out" / f );
	}
}

namespace
{
	// The shipped sphere's points: x y z nx ny nz per point.
	std::vector< float > SpherePoints( void )
	{
		const std::string bytes = Slurp( std::string( SORVANE_SAMPLE_DIR ) + "/sphere.ply" );
		const std::string end = "end_header\n";
		const std::size_t body = bytes.find( end ) + end.size();
		std::vector< float > v( ( bytes.size()-body )/4 );
		std::memcpy( v.data() , bytes.data()+body , v.size()*4 );
		return v;
	}

	std::string Number( float f ){ char buffer[32] ; std::snprintf( buffer , sizeof(buffer) , "%.9g" , f ) ; return buffer; }

	std::string PlyHeader( const std::string &format , std::size_t count , const std::string &extra=std::string() )
	{
		std::string h = "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string( count ) + "\n";
		for( const char *n : { "x" , "y" , "z" , "nx" , "ny" , "nz" } ) h += std::string( "property float " ) + n + "\n";
		return h + extra + "end_header\n";
	}

	// Text rows of the points, each followed by `suffix`.
	std::string AsText( const std::vector< float > &v , const std::string &suffix=std::string() )
	{
		std::string s;
		for( std::size_t i=0 ; i<v.size() ; i+=6 )
		{
			for( int k=0 ; k<6 ; k++ ) s += Number( v[i+k] ) + ( k<5 ? " " : "" );
			s += suffix + "\n";
		}
		return s;
	}
	std::string AsBinary( const std::vector< float > &v , bool swap )
	{
		std::string s( (const char *)v.data() , v.size()*4 );
		if( swap ) for( std::size_t i=0 ; i<s.size() ; i+=4 ){ std::swap( s[i] , s[i+3] ) ; std::swap( s[i+1] , s[i+2] ); }
		return s;
	}

	// An ASCII PLY mesh: the vertex properties (name, type), the vertex rows
	// and the faces.
	struct AsciiMesh
	{
		std::vector< std::pair< std::string , std::string > > properties;
		std::vector< std::vector< double > > rows;
		SorvaneTest::Mesh mesh;
	};
	AsciiMesh ReadAsciiMesh( const std::string &path )
	{
		AsciiMesh m;
		std::istringstream in( Slurp( path ) );
		std::string line , element;
		std::size_t vertices = 0 , faces = 0;
		while( std::getline( in , line ) && line!="end_header" )
		{
			std::istringstream l( line );
			std::string word , type , name;
			l >> word;
			if( word=="element" ){ std::size_t n ; l >> element >> n ; ( element=="vertex" ? vertices : faces ) = n; }
			else if( word=="property" && element=="vertex" ){ l >> type >> name ; m.properties.emplace_back( name , type ); }
		}
		for( std::size_t i=0 ; i<vertices ; i++ )
		{
			std::vector< double > row( m.properties.size() );
			for( double &x : row ) in >> x;
			m.rows.push_back( row );
			m.mesh.vertices.push_back( { SorvaneTest::Point3( (float)row[0] , (float)row[1] , (float)row[2] ) , SorvaneTest::Point3() , 0.f } );
		}
		for( std::size_t i=0 ; i<faces ; i++ )
		{
			std::size_t n = 0;
			in >> n;
			std::vector< int > f( n );
			for( int &x : f ) in >> x;
			m.mesh.faces.push_back( f );
		}
		return m;
	}

	// One closed, oriented surface of the sphere's genus, outward, with every
	// vertex within the tolerance of the unit sphere.
	::testing::AssertionResult UnitSphereMesh( const SorvaneTest::Mesh &mesh , double tolerance )
	{
		const SorvaneTest::MeshReport r = SorvaneTest::Analyse( mesh );
		if( !r.faces || !r.closed || !r.oriented || r.euler!=2 || r.components!=1 )
			return ::testing::AssertionFailure() << r.faces << " faces, closed " << r.closed << ", oriented " << r.oriented << ", Euler characteristic " << r.euler << ", components " << r.components;
		for( const auto &v : mesh.vertices )
		{
			const double radius = SorvaneTest::Point3::Length( v.position );
			if( std::fabs( radius-1 )>tolerance ) return ::testing::AssertionFailure() << "vertex at radius " << radius;
		}
		if( !( r.signedVolume>3.5 && r.signedVolume<4.6 ) ) return ::testing::AssertionFailure() << "enclosed volume " << r.signedVolume;
		return ::testing::AssertionSuccess();
	}

	// The iso-value a verbose run reports.
	double IsoValue( const std::string &out )
	{
		const std::size_t at = out.find( "Iso-Value: " );
		return at==std::string::npos ? std::nan( "" ) : std::atof( out.c_str()+at+11 );
	}

	struct GridFile
	{
		unsigned int res = 0;
		double M[4][4];
		std::vector< float > values;
		bool read( const std::string &bytes )
		{
			std::istringstream text( bytes );
			std::string g , one , type;
			unsigned int r[3];
			text >> g >> one >> type >> r[0] >> r[1] >> r[2];
			for( int i=0 ; i<4 ; i++ ) for( int j=0 ; j<4 ; j++ ) text >> M[i][j];
			text.get();
			res = r[0];
			const std::size_t body = (std::size_t)text.tellg() , n = (std::size_t)res*res*res;
			if( g!="G3" || r[1]!=res || r[2]!=res || bytes.size()!=body+4*n ) return false;
			values.resize( n );
			std::memcpy( values.data() , bytes.data()+body , 4*n );
			return true;
		}
		double radius( unsigned int i , unsigned int j , unsigned int k ) const
		{
			double r2 = 0;
			for( int d=0 ; d<3 ; d++ ){ const double x = M[d][0]*i + M[d][1]*j + M[d][2]*k + M[d][3] ; r2 += x*x; }
			return std::sqrt( r2 );
		}
	};

	// The solution separates the inside of the unit sphere from its outside at
	// the iso-value: above it well inside, below it well outside.
	::testing::AssertionResult SeparatesTheSphere( const GridFile &grid , double iso )
	{
		std::size_t inside = 0 , outside = 0;
		for( unsigned int k=0 ; k<grid.res ; k++ ) for( unsigned int j=0 ; j<grid.res ; j++ ) for( unsigned int i=0 ; i<grid.res ; i++ )
		{
			const double r = grid.radius( i , j , k ) , v = grid.values[ ( (std::size_t)k*grid.res + j )*grid.res + i ];
			if( r<0.75 ){ inside++ ; if( !( v>iso ) ) return ::testing::AssertionFailure() << "value " << v << " at radius " << r << ", iso-value " << iso; }
			if( r>1.25 ){ outside++ ; if( !( v<iso ) ) return ::testing::AssertionFailure() << "value " << v << " at radius " << r << ", iso-value " << iso; }
		}
		if( !inside || !outside ) return ::testing::AssertionFailure() << inside << " samples inside, " << outside << " outside";
		return ::testing::AssertionSuccess();
	}
}

// Every configuration at depth 5: the signature in the tree file's header,
// a solution that separates the inside of the sphere from its outside, and a
// closed mesh near the sphere. The data kinds come from extra PLY properties
// (carried to the mesh under their names and types) and from --colors on text.
TEST( ProgramRuns , EveryConfigurationSolvesTheSphere )
{
	Inputs inputs;
	const std::vector< float > sphere = SpherePoints();
	const std::string plain = inputs.write( "sphere.ply" , PlyHeader( "binary_little_endian" , sphere.size()/6 ) + AsBinary( sphere , false ) );
	const std::string dynamic = inputs.write( "data.ply" , PlyHeader( "ascii" , sphere.size()/6 , "property uchar confidence\nproperty float quality\n" ) + AsText( sphere , " 200 0.25" ) );
	const std::string colour = inputs.write( "colour.txt" , AsText( sphere , " 10 20 30" ) );
	for( int kind=0 ; kind<3 ; kind++ ) for( int degree=1 ; degree<=2 ; degree++ ) for( int bType=1 ; bType<=3 ; bType++ )
	{
		const int S = 3*degree + bType - 1;
		const std::string label = "kind " + std::to_string( kind ) + " degree " + std::to_string( degree ) + " bType " + std::to_string( bType );
		std::vector< std::string > args = { "--in" , kind==0 ? plain : kind==1 ? dynamic : colour , "--tree" , inputs.path( "sphere.tree" ) , "--grid" , inputs.path( "sphere.grid" ) , "--out" , inputs.path( "mesh.ply" ) , "--ascii" , "--depth" , "5" , "--degree" , std::to_string( degree ) , "--bType" , std::to_string( bType ) , "--parallel" , "2" , "--verbose" };
		if( kind==2 ) args.push_back( "--colors" );
		const Outcome run = Execute( args );
		ASSERT_EQ( run.status , 0 ) << label << run.err;
		EXPECT_EQ( run.err , "" ) << label;

		const std::string tree = Slurp( inputs.path( "sphere.tree" ) );
		ASSERT_GE( tree.size() , 24u ) << label;
		const std::int32_t header[] = { 0 , 3 , 3 , S , S , S };
		EXPECT_EQ( 0 , std::memcmp( tree.data() , header , sizeof(header) ) ) << label;

		GridFile grid;
		ASSERT_TRUE( grid.read( Slurp( inputs.path( "sphere.grid" ) ) ) ) << label;
		EXPECT_EQ( grid.res , 32u ) << label;
		EXPECT_TRUE( SeparatesTheSphere( grid , IsoValue( run.out ) ) ) << label;

		const AsciiMesh mesh = ReadAsciiMesh( inputs.path( "mesh.ply" ) );
		EXPECT_TRUE( UnitSphereMesh( mesh.mesh , 0.05 ) ) << label;
		using Properties = std::vector< std::pair< std::string , std::string > >;
		Properties expected = { { "x" , "float" } , { "y" , "float" } , { "z" , "float" } };
		std::vector< double > data;
		if( kind==1 ) expected.insert( expected.end() , { { "confidence" , "uchar" } , { "quality" , "float" } } ) , data = { 200 , 0.25 };
		if( kind==2 ) expected.insert( expected.end() , { { "red" , "uchar" } , { "green" , "uchar" } , { "blue" , "uchar" } } ) , data = { 10 , 20 , 30 };
		EXPECT_EQ( mesh.properties , expected ) << label;
		// Constant data in, the same data out at every vertex, to the rounding of their type.
		std::size_t wrong = 0;
		for( const auto &row : mesh.rows ) for( std::size_t k=0 ; k<data.size() && row.size()==3+data.size() ; k++ ) if( !( std::fabs( row[3+k]-data[k] )<=( data[k]>1 ? 1. : 1e-4 ) ) ){ wrong++ ; break; }
		EXPECT_EQ( wrong , 0u ) << label;
	}
}

// The points in every input form, read from the file or from memory, give
// the same tree file and, in serial mode, the same mesh bytes whether the
// mesh waited in memory or in temporary files (--inCore); the mesh name gets
// its ".ply".
TEST( ProgramRuns , EveryInputFormGivesTheSameSolution )
{
	Inputs inputs;
	const std::vector< float > sphere = SpherePoints();
	const std::size_t n = sphere.size()/6;
	const std::string forms[] =
	{
		inputs.write( "le.ply" , PlyHeader( "binary_little_endian" , n ) + AsBinary( sphere , false ) ) ,
		inputs.write( "be.ply" , PlyHeader( "binary_big_endian" , n ) + AsBinary( sphere , true ) ) ,
		inputs.write( "ascii.ply" , PlyHeader( "ascii" , n ) + AsText( sphere ) ) ,
		inputs.write( "points.txt" , AsText( sphere ) ) ,
		inputs.write( "points.bnpts" , AsBinary( sphere , false ) ) ,
	};
	std::string first;
	for( const std::string &in : forms ) for( bool inCore : { false , true } )
	{
		std::vector< std::string > args = { "--in" , in , "--tree" , inputs.path( "sphere.tree" ) , "--out" , inputs.path( "mesh" ) , "--depth" , "5" , "--parallel" , "2" };
		if( inCore ) args.push_back( "--inCore" );
		const Outcome run = Execute( args );
		ASSERT_EQ( run.status , 0 ) << in << run.err;
		const std::string files = Slurp( inputs.path( "sphere.tree" ) ) + Slurp( inputs.path( "mesh.ply" ) );
		if( first.empty() ) first = files;
		EXPECT_TRUE( files==first ) << in << ( inCore ? " in core" : "" );
	}
}

// The transform maps the points; the outputs come back in the input file's
// coordinates, so a translation by 5 leaves the grid about the same place.
TEST( ProgramRuns , TransformedInputKeepsTheInputFrame )
{
	Inputs inputs;
	const std::vector< float > sphere = SpherePoints();
	const std::string in = inputs.write( "sphere.ply" , PlyHeader( "binary_little_endian" , sphere.size()/6 ) + AsBinary( sphere , false ) );
	const std::string translate = inputs.write( "translate.xf" , "1 0 0 0\n0 1 0 0\n0 0 1 0\n5 0 0 1\n" );
	GridFile grids[2];
	for( int moved=0 ; moved<2 ; moved++ )
	{
		std::vector< std::string > args = { "--in" , in , "--grid" , inputs.path( "sphere.grid" ) , "--depth" , "5" , "--parallel" , "2" , "--verbose" };
		if( moved ) args.insert( args.end() , { "--xForm" , translate } );
		const Outcome run = Execute( args );
		ASSERT_EQ( run.status , 0 ) << run.err;
		ASSERT_TRUE( grids[moved].read( Slurp( inputs.path( "sphere.grid" ) ) ) );
		EXPECT_TRUE( SeparatesTheSphere( grids[moved] , IsoValue( run.out ) ) ) << moved;
	}
	for( int i=0 ; i<4 ; i++ ) for( int j=0 ; j<4 ; j++ ) EXPECT_NEAR( grids[0].M[i][j] , grids[1].M[i][j] , 1e-4 ) << i << " " << j;
	for( std::size_t i=0 ; i<grids[0].values.size() ; i++ ) ASSERT_NEAR( grids[0].values[i] , grids[1].values[i] , 1e-3 ) << i;
}
