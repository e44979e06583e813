// The inputs of a run and the choice of its configuration: extension rules,
// the transform file, the envelope, the point streams of every input kind
// (in memory or not, from a file or a pipe), the data kind from the PLY
// header and the signature dispatch over the configuration list.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <sys/stat.h>

#include "Configurations.h"
#include "Reconstructors.Envelope.h"
#include "Sorvane.Dispatch.h"
#include "Sorvane.Inputs.h"
#include "test_ply_util.h"

using namespace Sorvane;
using namespace Sorvane::Application;

namespace
{
	using PN = VertexFactory::Factory< float , VertexFactory::PositionFactory< float , 3 > , VertexFactory::NormalFactory< float , 3 > >;

	// A PLY file of float vertex properties, in the given format.
	std::string PlyBytes( const std::string &format , const std::vector< std::string > &names , const std::vector< std::vector< float > > &rows , const std::string &extraElements="" )
	{
		// The vertex count comes from the rows, and each row should hold one value per name.
		// Elements declared through extraElements get no data here: the caller appends their
		// records after the vertex rows.
		std::string s = "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string( rows.size() ) + "\n";
		for( const std::string &n : names ) s += "property float " + n + "\n";
		s += extraElements + "end_header\n";
		for( const std::vector< float > &r : rows )
		{
			// std::to_string writes six decimals, so 1e-3f becomes 0.001000. Test values must
			// survive that rounding to compare equal after reading.
			if( format=="ascii" ){ for( float v : r ) s += std::to_string( v ) + " " ; s += "\n"; }
			else for( float v : r )
			{
				std::string b = PlyTest::Bytes( v );
				// Swapping the outer and the inner pair reverses the four bytes, b0 b1 b2 b3 to b3
				// b2 b1 b0. This takes Bytes to give little-endian order.
				if( format=="binary_big_endian" ) std::swap( b[0] , b[3] ) , std::swap( b[1] , b[2] );
				s += b;
			}
		}
		return s;
	}

	const std::vector< std::string > XYZN = { "x" , "y" , "z" , "nx" , "ny" , "nz" };
	// Each row follows the column order of XYZN: three position values, then three of the normal.
	// The values are chosen to come back exactly from text with six decimals as well as from
	// binary.
	const std::vector< std::vector< float > > Rows = { { 0.5f , -1.25f , 2.f , 0.f , 0.f , 1.f } , { 3.f , 4.f , -5.5f , 1.f , 0.f , 0.f } , { 1e-3f , 7.f , 8.f , 0.f , -1.f , 0.f } };

	template< class Factory >
	std::vector< typename Factory::VertexType > ReadAll( InputDataStream< typename Factory::VertexType > &stream , const Factory &factory )
	{
		std::vector< typename Factory::VertexType > all;
		// The factory makes the record that read() fills, and the same one is reused for the whole
		// pass. Reading goes on to the end of the stream, so the caller must reset it before
		// another pass.
		typename Factory::VertexType v = factory.makeVertex();
		while( stream.read( v ) ) all.push_back( v );
		return all;
	}

	void ExpectRows( const std::vector< PN::VertexType > &read , const std::string &label )
	{
		// A wrong count leaves this helper at once, which keeps the loop below from indexing past
		// the records read. The calling test itself carries on.
		ASSERT_EQ( read.size() , Rows.size() ) << label;
		for( std::size_t i=0 ; i<Rows.size() ; i++ ) for( unsigned int k=0 ; k<3 ; k++ )
		{
			EXPECT_EQ( read[i].get<0>()[k] , Rows[i][k] ) << label << " row " << i;
			EXPECT_EQ( read[i].get<1>()[k] , Rows[i][3+k] ) << label << " row " << i;
		}
	}

	// A pattern for the start of a fatal report: the line with the tag, one further line, then the
	// message indented by eight spaces, the width of the tag and its blank. Tests append the
	// expected message to it.
	const char *ErrorBlock = "\\[ERROR\\][^\n]*\n[^\n]*\n        ";
}

TEST( ApplicationInputs , FileExtension )
{
	// The extension is the last non-empty piece between dots, in its original case. Trailing and
	// doubled dots are skipped, and a slash does not end the search, so "dir.v2/points" gives
	// "v2/points".
	const std::pair< const char * , const char * > cases[] =
	{
		{ "points.ply" , "ply" } , { "points.PLY" , "PLY" } , { "points.ply." , "ply" } , { "points..ply" , "ply" } ,
		{ "scan.ply.txt" , "txt" } , { "points" , "points" } , { ".ply" , "ply" } , { "" , "" } , { "..." , "" } ,
		{ "dir.v2/points" , "v2/points" } , { "a.b.bnpts" , "bnpts" } ,
	};
	for( const auto &[ name , extension ] : cases ) EXPECT_EQ( GetFileExtension( name ) , extension ) << name;
	// A name without a dot is its own extension, so a file named "ply" is PLY input.
	for( const char *name : { "a.ply" , "a.PLY" , "a.Ply" , "a.ply." , "a..ply" , "ply" } ) EXPECT_TRUE( IsPlyName( name ) ) << name;
	// The extension has to match as a whole, so "plyx" fails, and only the last one counts, so
	// "scan.ply.txt" is not PLY.
	for( const char *name : { "scan.ply.txt" , "points" , "" , "a.plyx" } ) EXPECT_FALSE( IsPlyName( name ) ) << name;
}

TEST( ApplicationInputs , TransformFile )
{
	PlyTest::ScratchDir dir;
	const std::string name = dir.file( "xform.txt" );
	// Column by column: the 13th to 15th numbers are the translation.
	PlyTest::WriteFile( name , "1 0 0 0\n0 2 0 0\n0 0 1 0\n5 -1 0.5 1\n" );
	// Counting from zero, number n of the file lands in row n%4 and column n/4. The 5 is number 12
	// and so becomes M(0,3).
	FixedMatrix< float , 4 > M = ReadTransform( name.c_str() );
	const float expected[4][4] = { { 1 , 0 , 0 , 5 } , { 0 , 2 , 0 , -1 } , { 0 , 0 , 1 , 0.5f } , { 0 , 0 , 0 , 1 } };
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_EQ( M(r,c) , expected[r][c] ) << r << "," << c;
	// The point (1,1,1) is scaled to (1,2,1) and then moved by (5,-1,0.5), which gives (6,1,1.5).
	// Reading rows as columns would lose the translation.
	Point< float , 3 > p = Reconstructor::ApplyAffine< float , 3 >( M , Point< float , 3 >( 1.f , 1.f , 1.f ) );
	EXPECT_EQ( p[0] , 6.f );
	EXPECT_EQ( p[1] , 1.f );
	EXPECT_EQ( p[2] , 1.5f );

	// Line breaks carry no meaning; text after the sixteenth number is ignored.
	PlyTest::WriteFile( name , "  1\n0\n\n0 0 0 2 0 0 0 0 1 0 5 -1\t0.5\n1 and then some words 7 8\n" );
	M = ReadTransform( name.c_str() );
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_EQ( M(r,c) , expected[r][c] ) << r << "," << c;

	// A missing file warns and leaves the identity.
	::testing::internal::CaptureStderr();
	M = ReadTransform( dir.file( "missing.txt" ).c_str() );
	const std::string err = ::testing::internal::GetCapturedStderr();
	// rfind with position 0 matches only at the very start, so this checks that nothing was
	// printed ahead of the warning.
	EXPECT_EQ( err.rfind( "[WARNING] " , 0 ) , 0u ) << err;
	EXPECT_NE( err.find( "\n          Could not read x-form from: " + dir.file( "missing.txt" ) + "\n" ) , std::string::npos ) << err;
	for( unsigned int r=0 ; r<4 ; r++ ) for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_EQ( M(r,c) , r==c ? 1.f : 0.f );
}

TEST( ApplicationInputsDeathTest , TransformFileFaults )
{
	PlyTest::ScratchDir dir;
	// The first three inputs are one number short, empty, and broken by a word. In the perspective
	// case the fourth number lands in the bottom row, M(3,0)=0.5. The first singular matrix has
	// the parallel columns (1,0,0) and (2,0,0); the second is all zero but for its corner.
	const std::pair< const char * , const char * > cases[] =
	{
		{ "1 0 0 0 0 1 0 0 0 0 1 0 5 0 0" , "Failed to read xform" } ,
		{ "" , "Failed to read xform" } ,
		{ "1 0 0 0 0 1 0 0 0 0 one 0 5 0 0 1" , "Failed to read xform" } ,
		// A perspective row would be silently dropped by the affine map.
		{ "1 0 0 0.5 0 1 0 0 0 0 1 0 5 0 0 1" , "Transform is not affine" } ,
		{ "1 0 0 0 0 1 0 0 0 0 1 0 5 0 0 2" , "Transform is not affine" } ,
		// Normals and the inverse map back to the input need an invertible map.
		{ "1 0 0 0 2 0 0 0 0 0 1 0 0 0 0 1" , "Transform is singular" } ,
		{ "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1" , "Transform is singular" } ,
		{ "1 0 0 0 0 1 0 0 0 0 nan 0 0 0 0 1" , "Transform has a non-finite entry" } ,
	};
	int i = 0;
	for( const auto &[ text , message ] : cases )
	{
		const std::string name = dir.file( "xform" + std::to_string( i++ ) + ".txt" );
		PlyTest::WriteFile( name , text );
		// EXPECT_EXIT runs the call in a child process, so the exit with code 1 ends that child
		// while the loop goes on to the next case.
		EXPECT_EXIT( ReadTransform( name.c_str() ) , ::testing::ExitedWithCode( 1 ) , std::string( ErrorBlock ) + message ) << text;
	}
}

TEST( ApplicationInputs , EnvelopeReadsPositionsOfTrianglesAndFollowsTheTransform )
{
	PlyTest::ScratchDir dir;
	const std::string name = dir.file( "envelope.ply" );
	// Four corners, each followed by a normal and a seventh value named red. The reader has to
	// skip these by the header, as only the first three values may reach the envelope.
	const std::vector< std::vector< float > > rows = { { 0 , 0 , 0 , 0 , 0 , 1 , 9 } , { 1 , 0 , 0 , 0 , 0 , 1 , 9 } , { 0 , 1 , 0 , 0 , 0 , 1 , 9 } , { 0 , 0 , 1 , 0 , 0 , 1 , 9 } };
	std::string bytes = PlyBytes( "ascii" , { "x" , "y" , "z" , "nx" , "ny" , "nz" , "red" } , rows , "element face 2\nproperty list uchar int vertex_indices\n" );
	// The two face records match the face element declared above: a corner count, then the
	// indices. They must come after all vertex rows.
	bytes += "3 0 2 1\n3 0 1 3\n";
	PlyTest::WriteFile( name , bytes );

	Reconstructor::Poisson::EnvelopeMesh< float , 3 > envelope;
	ReadEnvelope( name.c_str() , nullptr , envelope );
	ASSERT_EQ( envelope.vertices.size() , 4u );
	ASSERT_EQ( envelope.simplices.size() , 2u );
	for( std::size_t i=0 ; i<4 ; i++ ) for( unsigned int k=0 ; k<3 ; k++ ) EXPECT_EQ( envelope.vertices[i][k] , rows[i][k] );
	// The corners keep the order of the file, since reordering them could flip a triangle's
	// orientation.
	const int triangles[2][3] = { { 0 , 2 , 1 } , { 0 , 1 , 3 } };
	for( unsigned int t=0 ; t<2 ; t++ ) for( unsigned int k=0 ; k<3 ; k++ ) EXPECT_EQ( envelope.simplices[t][k] , triangles[t][k] );

	FixedMatrix< float , 4 > M = FixedMatrix< float , 4 >::Identity();
	// Entry (0,3) is the translation along x, so (0,1,0) should arrive as (5,1,0) with y and z
	// unchanged.
	M(0,3) = 5.f;
	Reconstructor::Poisson::EnvelopeMesh< float , 3 > moved;
	ReadEnvelope( name.c_str() , &M , moved );
	ASSERT_EQ( moved.vertices.size() , 4u );
	for( std::size_t i=0 ; i<4 ; i++ ) for( unsigned int k=0 ; k<3 ; k++ ) EXPECT_EQ( moved.vertices[i][k] , rows[i][k] + ( k==0 ? 5.f : 0.f ) );
}

TEST( ApplicationInputsDeathTest , EnvelopeOfOtherPolygonsIsRefused )
{
	PlyTest::ScratchDir dir;
	const std::string name = dir.file( "quads.ply" );
	std::string bytes = PlyBytes( "ascii" , { "x" , "y" , "z" } , { { 0 , 0 , 0 } , { 1 , 0 , 0 } , { 1 , 1 , 0 } , { 0 , 1 , 0 } } , "element face 2\nproperty list uchar int vertex_indices\n" );
	// The first face is a valid triangle and the second has four corners, so a check of the first
	// face alone would let the file through.
	bytes += "3 0 1 2\n4 0 1 2 3\n";
	PlyTest::WriteFile( name , bytes );
	Reconstructor::Poisson::EnvelopeMesh< float , 3 > envelope;
	EXPECT_EXIT( ReadEnvelope( name.c_str() , nullptr , envelope ) , ::testing::ExitedWithCode( 1 ) , std::string( ErrorBlock ) + "Not a simplex\n" );
}

// Every input kind, with and without reading into memory first, delivers the
// same records, pass after pass.
TEST( ApplicationInputs , EveryInputKindReadsTheSameSamples )
{
	PlyTest::ScratchDir dir;
	// The samples once as text and once as bare floats; packed holds 3 rows of 6 floats, 72 bytes
	// without any header.
	std::string text , packed;
	for( const std::vector< float > &r : Rows )
	{
		for( float v : r ) text += std::to_string( v ) + ( &v==&r.back() ? "\n" : "  " ) , packed += PlyTest::Bytes( v );
	}
	// The name picks the reader for each file: the extension is matched without regard to case,
	// and a name without one is read as text. The three PLY files differ in the format their
	// headers declare.
	const std::pair< std::string , std::string > files[] =
	{
		{ "ascii.ply" , PlyBytes( "ascii" , XYZN , Rows ) } ,
		{ "little.ply" , PlyBytes( "binary_little_endian" , XYZN , Rows ) } ,
		{ "big.PLY" , PlyBytes( "binary_big_endian" , XYZN , Rows ) } ,
		{ "points.txt" , text } ,
		{ "points" , text } ,
		{ "points.BNPTS" , packed } ,
	};
	const PN factory{ VertexFactory::PositionFactory< float , 3 >() , VertexFactory::NormalFactory< float , 3 >() };
	for( const auto &[ file , bytes ] : files ) for( bool inCore : { false , true } )
	{
		const std::string label = file + ( inCore ? " in core" : "" );
		PlyTest::WriteFile( dir.file( file ) , bytes );
		InputPoints< PN > points( dir.file( file ).c_str() , factory , inCore );
		EXPECT_EQ( points.inCore() , inCore ) << label;
		// When the points are streamed the sample vector stays empty; only reading in core fills
		// it, with the three rows.
		EXPECT_EQ( points.samples.size() , inCore ? Rows.size() : 0u ) << label;
		ExpectRows( ReadAll( points.stream() , factory ) , label );
		// The first pass left the stream at its end, so without the reset the second would deliver
		// nothing.
		points.stream().reset();
		ExpectRows( ReadAll( points.stream() , factory ) , label + ", second pass" );
	}
}

// A pipe can be read only once: the points are taken into memory, so that
// every pass over them sees them all.
TEST( ApplicationInputs , PipedInputIsReadOnceIntoMemory )
{
	PlyTest::ScratchDir dir;
	const std::string fifo = dir.file( "points.txt" );
	ASSERT_EQ( mkfifo( fifo.c_str() , 0600 ) , 0 );
	// Nothing has the pipe open for writing yet, so the check must answer without waiting for a
	// writer.
	EXPECT_FALSE( IsSeekableInput( fifo.c_str() ) );
	// A path that does not exist is not taken for a pipe.
	EXPECT_TRUE( IsSeekableInput( dir.file( "missing" ).c_str() ) );
	std::string text;
	for( const std::vector< float > &r : Rows ){ for( float v : r ) text += std::to_string( v ) + " " ; text += "\n"; }
	// Opening a pipe for writing blocks until a reader opens it. The writer therefore needs its
	// own thread; on this one it would wait forever for the constructor below.
	std::thread writer( [&]( void ){ PlyTest::WriteFile( fifo , text ); } );
	const PN factory{ VertexFactory::PositionFactory< float , 3 >() , VertexFactory::NormalFactory< float , 3 >() };
	// Streaming is asked for, but the input cannot be rewound, so the constructor must switch to
	// memory by itself.
	InputPoints< PN > points( fifo.c_str() , factory , false );
	writer.join();
	EXPECT_TRUE( points.inCore() );
	ExpectRows( ReadAll( points.stream() , factory ) , "first pass" );
	points.stream().reset();
	ExpectRows( ReadAll( points.stream() , factory ) , "second pass" );
	// Releasing the stream must leave the samples in place, since they belong to points and are
	// still used afterwards.
	points.releaseStream();
	EXPECT_EQ( points.samples.size() , Rows.size() );
}

TEST( ApplicationDispatch , DataKindFromTheInput )
{
	PlyTest::ScratchDir dir;
	struct Case { std::string file , bytes ; bool colors ; AuxKind kind ; std::vector< std::string > unclaimed; };
	const std::vector< float > row = { 0 , 0 , 0 , 0 , 0 , 1 , 2 , 3 };
	// For PLY names the header decides: the colour flag has no effect, the order of the properties
	// does not matter, and anything beyond positions and normals makes the kind dynamic, even a
	// lone "red". For other names the flag alone chooses between Color and None.
	const Case cases[] =
	{
		{ "plain.ply" , PlyBytes( "ascii" , XYZN , { row } ) , false , AuxKind::None , {} } ,
		{ "plain2.ply" , PlyBytes( "binary_little_endian" , XYZN , { row } ) , true , AuxKind::None , {} } ,
		{ "normals_first.ply" , PlyBytes( "ascii" , { "nx" , "ny" , "nz" , "x" , "y" , "z" } , { row } ) , false , AuxKind::None , {} } ,
		{ "extra.ply" , PlyBytes( "ascii" , { "x" , "y" , "value" , "z" , "nx" , "ny" , "nz" , "confidence" } , { row } ) , true , AuxKind::Dynamic , { "value" , "confidence" } } ,
		{ "colour.Ply" , PlyBytes( "ascii" , { "x" , "y" , "z" , "nx" , "ny" , "nz" , "red" } , { row } ) , false , AuxKind::Dynamic , { "red" } } ,
		{ "points.txt" , "0 0 0 0 0 1\n" , true , AuxKind::Color , {} } ,
		{ "points.txt" , "0 0 0 0 0 1\n" , false , AuxKind::None , {} } ,
		{ "points.bnpts" , "" , true , AuxKind::Color , {} } ,
		{ "scan.ply.txt" , "0 0 0 0 0 1\n" , false , AuxKind::None , {} } ,
	};
	for( const Case &c : cases )
	{
		PlyTest::WriteFile( dir.file( c.file ) , c.bytes );
		InputKind kind = ChooseInputKind( dir.file( c.file ).c_str() , c.colors );
		EXPECT_EQ( kind.kind , c.kind ) << c.file;
		std::vector< std::string > names;
		// The names are compared in header order, so "value" must precede "confidence" even though
		// other properties stand between them.
		for( const PlyProperty &p : kind.unclaimed ) names.push_back( p.name );
		EXPECT_EQ( names , c.unclaimed ) << c.file;
	}

	// Extra list properties make the dynamic kind too, whose factory then
	// drops them with a warning.
	std::string bytes = "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nproperty list uchar int tags\nend_header\n0 0 0 0 0 1 2 5 6\n";
	PlyTest::WriteFile( dir.file( "list.ply" ) , bytes );
	InputKind kind = ChooseInputKind( dir.file( "list.ply" ).c_str() , false );
	EXPECT_EQ( kind.kind , AuxKind::Dynamic );
	::testing::internal::CaptureStderr();
	// The factory warns while it is being constructed, so the capture has to start before this
	// line.
	VertexFactory::DynamicFactory< float > dynamic( kind.unclaimed );
	EXPECT_NE( ::testing::internal::GetCapturedStderr().find( "List property not supported: tags" ) , std::string::npos );
	// The list was the only unclaimed property; with it dropped the factory is left empty, though
	// the kind stays dynamic.
	EXPECT_EQ( dynamic.size() , 0u );
}

TEST( ApplicationDispatchDeathTest , PlyWithoutPositionsOrNormals )
{
	PlyTest::ScratchDir dir;
	const std::vector< float > row = { 0 , 0 , 0 , 0 , 0 };
	// The third header lacks both x and nx and must report the positions, which fixes the order of
	// the two tests. One missing component is enough to reject a whole triple.
	const std::pair< std::vector< std::string > , const char * > cases[] =
	{
		{ { "x" , "y" , "z" , "ny" , "nz" } , "Ply file does not contain normals\n" } ,
		{ { "x" , "y" , "z" , "value" , "red" } , "Ply file does not contain normals\n" } ,
		{ { "y" , "z" , "ny" , "nz" , "value" } , "Ply file does not contain positions\n" } ,
		{ { "x" , "y" , "nx" , "ny" , "nz" } , "Ply file does not contain positions\n" } ,
	};
	int i = 0;
	for( const auto &[ names , message ] : cases )
	{
		const std::string name = dir.file( "points" + std::to_string( i++ ) + ".ply" );
		PlyTest::WriteFile( name , PlyBytes( "ascii" , names , { row } ) );
		EXPECT_EXIT( ChooseInputKind( name.c_str() , false ) , ::testing::ExitedWithCode( 1 ) , std::string( ErrorBlock ) + message ) << message;
	}
	EXPECT_EXIT( ChooseInputKind( dir.file( "missing.ply" ).c_str() , false ) , ::testing::ExitedWithCode( 1 ) , "Failed to open ply file for reading: " );
}

TEST( ApplicationDispatch , SignatureFromBoundaryTypeAndDegree )
{
	// S = 3 degree + boundary - 1: free 3/6, Dirichlet 4/7, Neumann 5/8.
	for( int bType=1 ; bType<=3 ; bType++ ) for( int degree=1 ; degree<=2 ; degree++ )
	{
		Signature s = ChooseSignature( bType , degree );
		// The boundary part bType-1 stays within 0 to 2, so the six pairs give six different
		// values, 3 to 8. Both parts can be recovered: 7 is degree 7/3=2 and boundary 7%3+1=2.
		EXPECT_EQ( s.S , (unsigned int)( 3*degree+bType-1 ) ) << bType << " " << degree;
		EXPECT_EQ( s.degree , (unsigned int)degree );
		EXPECT_EQ( s.boundary , (unsigned int)bType );
	}
}

TEST( ApplicationDispatchDeathTest , BoundaryTypeIsTestedBeforeTheDegree )
{
	// The first case has both arguments out of range and must name the boundary type. The last two
	// lie just above and just below the supported degrees, with a valid boundary type.
	const std::tuple< int , int , const char * > cases[] =
	{
		{ 0 , 3 , "Not a valid boundary type: 0\n" } ,
		{ 4 , 1 , "Not a valid boundary type: 4\n" } ,
		{ -1 , 1 , "Not a valid boundary type: -1\n" } ,
		{ 2 , 3 , "Only B-Splines of degree 1 - 2 are supported\n" } ,
		{ 1 , 0 , "Only B-Splines of degree 1 - 2 are supported\n" } ,
	};
	for( const auto &[ bType , degree , message ] : cases )
		EXPECT_EXIT( ChooseSignature( bType , degree ) , ::testing::ExitedWithCode( 1 ) , std::string( ErrorBlock ) + message ) << message;
}

// Every (signature, kind) reaches exactly its own instance, with the factory
// of its kind; the dynamic factory holds the unclaimed properties.
TEST( ApplicationDispatch , EveryConfigurationReachesItsInstance )
{
	std::vector< PlyProperty > unclaimed = { PlyProperty( "red" , PLY_UCHAR , PLY_FLOAT , 0 ) , PlyProperty( "value" , PLY_FLOAT , PLY_FLOAT , 4 ) };
	// Collects the template arguments that were really instantiated and called, to be counted
	// after the loops.
	std::set< std::pair< unsigned int , int > > seen;
	for( int bType=1 ; bType<=3 ; bType++ ) for( int degree=1 ; degree<=2 ; degree++ )
		for( AuxKind kind : { AuxKind::None , AuxKind::Dynamic , AuxKind::Color } )
		{
			const Signature signature = ChooseSignature( bType , degree );
			InputKind input;
			input.kind = kind;
			// Only the dynamic kind has properties left over; the other kinds go in with an empty
			// list.
			if( kind==AuxKind::Dynamic ) input.unclaimed = unclaimed;
			int calls = 0;
			// The chosen values arrive as template arguments, so this body is compiled for each
			// combination and the run-time signature and kind are compared with the constants of
			// the instance reached.
			Dispatch( signature , input , [&]< unsigned int S , AuxKind Kind >( const auto &factory )
			{
				calls++;
				seen.emplace( S , (int)Kind );
				EXPECT_EQ( S , signature.S );
				EXPECT_EQ( Kind , kind );
				using F = std::decay_t< decltype( factory ) >;
				// The extra parentheses keep the macro from splitting the expression at the comma
				// between the template arguments.
				EXPECT_TRUE( ( std::is_same_v< F , typename AuxFactoryOf< Kind >::type > ) );
				// The branch must be if constexpr: the body is instantiated for the other
				// factories too, and they need not have namesAndTypes.
				if constexpr( std::is_same_v< F , VertexFactory::DynamicFactory< float > > )
				{
					ASSERT_EQ( factory.size() , 2u );
					EXPECT_EQ( factory.namesAndTypes[0].first , "red" );
					EXPECT_EQ( factory.namesAndTypes[1].first , "value" );
				}
			} );
			// Fails both when no entry of the configuration list matches and when more than one
			// does.
			EXPECT_EQ( calls , 1 );
		}
	// Three boundary types, two degrees and three kinds make 18 pairs. A smaller set would mean
	// that two inputs shared an instance.
	EXPECT_EQ( seen.size() , 18u );
}
