// PLY::ReadVertexHeader, PLY::ReadPolygons and PLY::Write over crafted files,
// in-memory streams and the mesh-output stores.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include "DataStream.h"
#include "Ply.h"
#include "Reconstructors.streams.h"
#include "test_ply_util.h"

using namespace Sorvane;
using namespace Sorvane::PLY::Compositions;
using PlyTest::ScratchDir;
using PlyTest::WriteFile;
using PlyTest::ReadFile;
using PlyTest::SingleReads;

namespace
{
	using P3 = Point< float , 3 >;
	// The format word that a file written as PLY_BINARY_NATIVE carries in its header. Deriving it
	// from PlyNativeFileType lets the exact header comparisons hold on machines of either byte
	// order.
	const std::string Binary = std::string( "binary_" ) + ( PlyNativeFileType()==PLY_BINARY_LE ? "little" : "big" ) + "_endian";

	// Two properties laid out at run time. Their order fixes the indices used below: [0] is
	// quality, [1] is label.
	Dyn QualityAndLabel( void ){ return Dyn( { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "label" , PLY_UCHAR , PLY_UCHAR , 0 ) } ); }

	// Writes a mesh through PLY::Write from two vectors. SIZE_MAX means "use the vector's own
	// size"; any other count is passed on as given, so a test can promise more records than the
	// streams hold and check how the writer fails.
	template< class F >
	void WriteMesh( const std::string &name , const F &factory , const std::vector< typename F::VertexType > &vertices , const std::vector< std::vector< int > > &polygons , int fileType , std::size_t vertexCount=SIZE_MAX , std::size_t polygonCount=SIZE_MAX )
	{
		VectorBackedInputDataStream< typename F::VertexType > vStream( vertices );
		VectorBackedInputDataStream< std::vector< int > > pStream( polygons );
		PLY::Write( name , factory , vertexCount==SIZE_MAX ? vertices.size() : vertexCount , polygonCount==SIZE_MAX ? polygons.size() : polygonCount , vStream , pStream , fileType , {} );
	}

	// Four ASCII vertex rows of x, y and z. A header placed in front of it must declare three
	// scalar vertex properties, and four vertices unless the mismatch is what is being tested.
	const std::string TetraBody = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
}

TEST( PlyMesh , ReadVertexHeader )
{
	ScratchDir dir;
	const std::string name = dir.file( "scan.PLY" );
	// The first six values of the row belong to the position and the normal. The seventh has no
	// place in that factory, so its property has to come back through the unprocessed list.
	WriteFile( name , "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nproperty uchar quality\nend_header\n1 2 3 4 5 6 7\n" );
	PosNrm pn{ Pos() , Nrm() };
	// One flag per property the factory can read: three for the position, three for the normal.
	bool flags[6];
	std::vector< PlyProperty > unprocessed;
	std::size_t count = 0;
	EXPECT_EQ( PLY::ReadVertexHeader( name , pn , flags , unprocessed , count ) , PLY_ASCII );
	EXPECT_EQ( count , 1u );
	for( bool f : flags ) EXPECT_TRUE( f );
	ASSERT_EQ( unprocessed.size() , 1u );
	EXPECT_EQ( unprocessed[0].name , "quality" );
	EXPECT_EQ( unprocessed[0].disk_type , PLY_UCHAR );

	// A part read under two names: the flag of the name the file uses is set.
	WriteFile( name , "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar g\nproperty uchar blue\nend_header\n1 2 3 4 5 6\n" );
	PosCol pc{ Pos() , Col() };
	// Three position flags, then six for the colour, because each channel can be read under a long
	// or a short name.
	bool colorFlags[9];
	// The list still holds "quality" from the first call. Emptying it makes the final check speak
	// for this file alone.
	unprocessed.clear();
	PLY::ReadVertexHeader( name , pc , colorFlags , unprocessed , count );
	// After x, y and z come the long names, then the short ones. The file has red, g and blue, so
	// red=1, green=0, blue=1, then r=0, g=1, b=0.
	const bool expected[] = { 1 , 1 , 1 , 1 , 0 , 1 , 0 , 1 , 0 };
	for( int i=0 ; i<9 ; i++ ) EXPECT_EQ( colorFlags[i] , expected[i] ) << i;
	// One name per channel is enough, even when a file mixes long and short names.
	EXPECT_TRUE( pc.plyValidReadProperties( colorFlags ) );
	EXPECT_TRUE( unprocessed.empty() );

	WriteFile( name , "ply\nformat ascii 1.0\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n" );
	// The error ends the process, so the call runs in a death test. The pattern spans three output
	// lines: the [ERROR] line, one naming the function, and the message indented by eight spaces.
	// Using [^\n]* keeps each part on its own line.
	EXPECT_EXIT( PLY::ReadVertexHeader( name , pn , flags , unprocessed , count ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*ReadVertexHeader[^\n]*\n        Failed to get element description: vertex" );
	EXPECT_EXIT( PLY::ReadVertexHeader( dir.file( "none.ply" ) , pn , flags , unprocessed , count ) , ::testing::ExitedWithCode( 1 ) , "Failed to open ply file for reading: .*none.ply" );
}

TEST( PlyMesh , ReadPolygons )
{
	ScratchDir dir;
	const std::string name = dir.file( "envelope.ply" );
	// An element before "vertex" and one after "face" are stepped over.
	WriteFile( name , "ply\nformat ascii 1.0\ncomment first\nelement material 2\nproperty float x\nproperty uchar k\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\ncomment second\n"
		"element face 2\nproperty list uchar int vertex_indices\nproperty uchar c\nelement edge 1\nproperty int a\nproperty int b\nend_header\n"
		"9 9\n8 8\n" + TetraBody + "3 0 1 2 5\n4 0 1 2 3 6\n0 1\n" );
	std::vector< P3 > vertices;
	std::vector< std::vector< int > > polygons;
	// Starts with an entry of the caller's, to show that the file's comments are appended and do
	// not replace what is there.
	std::vector< std::string > comments = { "mine" };
	int fileType = 0;
	PLY::ReadPolygons( name , Pos() , vertices , polygons , fileType , comments );
	EXPECT_EQ( fileType , PLY_ASCII );
	EXPECT_EQ( comments , ( std::vector< std::string >{ "mine" , "first" , "second" } ) );
	ASSERT_EQ( vertices.size() , 4u );
	EXPECT_EQ( vertices[0] , P3( 0 , 0 , 0 ) );
	EXPECT_EQ( vertices[3] , P3( 0 , 0 , 1 ) );
	// The trailing 5 and 6 of the face rows are values of the property c. They must be consumed
	// without ending up among the indices, or the next row would be read from the wrong place.
	EXPECT_EQ( polygons , ( std::vector< std::vector< int > >{ { 0 , 1 , 2 } , { 0 , 1 , 2 , 3 } } ) );

	// The run-time data path: a value the file lacks keeps the new vertex's default.
	WriteFile( name , "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\nproperty float quality\nend_header\n1 2 3 0.5\n4 5 6 0.25\n" );
	std::vector< PosDyn::VertexType > data;
	// This file has neither a label property nor a face element, and the read must still return
	// normally.
	PLY::ReadPolygons( name , PosDyn( Pos() , QualityAndLabel() ) , data , polygons , fileType , comments );
	ASSERT_EQ( data.size() , 2u );
	EXPECT_EQ( data[1].get< 0 >() , P3( 4 , 5 , 6 ) );
	EXPECT_EQ( data[1].get< 1 >()[0] , 0.25f );
	EXPECT_EQ( data[1].get< 1 >()[1] , 0.f );
}

TEST( PlyMesh , ReadPolygonsRejectsBadFiles )
{
	ScratchDir dir;
	const std::string name = dir.file( "bad.ply" );
	// Reads the file into fresh containers. The exit with code 0 is reached only if ReadPolygons
	// returns, so a bad file that gets accepted fails the expected exit code of 1.
	auto read = [&]( void ){ std::vector< P3 > v ; std::vector< std::vector< int > > p ; std::vector< std::string > c ; int t ; PLY::ReadPolygons( name , Pos() , v , p , t , c ); std::exit( 0 ); };
	const std::string vertex = "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n";
	// Each case pairs a whole file with the message it must cause. The faults lie in different
	// places: some in the header alone, others only against the body, such as 400 declared
	// vertices over four rows, or a face row "3 0 1" whose count promises three indices and
	// delivers two.
	struct { std::string text , message; } cases[] =
	{
		{ "ply\nformat ascii 1.0\n" + vertex + "element face 1\nproperty list uchar int corners\nend_header\n" + TetraBody + "3 0 1 2\n" , "Element 'face' has no property 'vertex_indices'" } ,
		{ "ply\nformat ascii 1.0\n" + vertex + "element face 1\nproperty uchar c\nend_header\n" + TetraBody + "3\n" , "Element 'face' has no property 'vertex_indices'" } ,
		{ "ply\nformat ascii 1.0\nelement empty 1\n" + vertex + "end_header\n" + TetraBody , "Could not read element properties: empty" } ,
		// The file's shape wins over the reader's: a scalar vertex_indices, or a listed coordinate.
		{ "ply\nformat ascii 1.0\n" + vertex + "element face 1\nproperty int vertex_indices\nend_header\n" + TetraBody + "3\n" , "Property 'vertex_indices' of element 'face' is not a list in the file" } ,
		{ "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty list uchar float z\nend_header\n0 0 1 0\n" , "Property 'z' of element 'vertex' is a list in the file" } ,
		{ "ply\nformat ascii 1.0\nelement vertex 400\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + TetraBody , "Element 'vertex' declares 400 items, more than the file holds" } ,
		{ "ply\nformat ascii 1.0\n" + vertex + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + TetraBody + "3 0 1\n" , "Too few values in an item of element 'face'" } ,
		{ "ply\nformat ascii 1.0\n" + vertex + "element face 2\nproperty list uchar int vertex_indices\nend_header\n" + TetraBody + "3 0 1 2\n" , "Unexpected end of file" } ,
	};
	for( auto &c : cases )
	{
		WriteFile( name , c.text );
		// The message is spliced into a regular expression, so a new case must escape any special
		// characters in its text. The file's text is printed on failure to tell the cases apart.
		EXPECT_EXIT( read() , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n        " + c.message ) << c.text;
	}
	// With the file gone, the same lambda covers the failure to open it.
	std::filesystem::remove( name );
	EXPECT_EXIT( read() , ::testing::ExitedWithCode( 1 ) , "Could not create ply file for reading: .*bad.ply" );
}

TEST( PlyMesh , WriteHeaderAndAsciiBody )
{
	ScratchDir dir;
	const std::string name = dir.file( "m.ply" );
	// 0.1f and 1234567.f are chosen for the ASCII check: at six significant digits the second
	// becomes 1.23457e+06, while the binary file must keep it exactly.
	std::vector< P3 > vertices = { P3( 0.1f , 2 , 3 ) , P3( 1234567.f , 0 , -1 ) , P3( 0 , 1 , 0 ) };
	std::vector< std::vector< int > > polygons = { { 0 , 1 , 2 } , { 2 , 1 , 0 , 1 } };
	WriteMesh( name , Pos() , vertices , polygons , PLY_BINARY_NATIVE );
	const std::string file = ReadFile( name );
	const std::string header = "ply\nformat " + Binary + " 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nelement face 2\nproperty list int int vertex_indices\nend_header\n";
	// This has to be an ASSERT, since the size and offset computations below mean nothing if the
	// header differs.
	ASSERT_EQ( file.substr( 0 , header.size() ) , header );
	// Three vertices of 12 bytes make 36. Each polygon is a 4-byte count followed by 4-byte
	// indices: 4*4=16 bytes for the triangle and 5*4=20 for the quad, so the body is 72 bytes.
	EXPECT_EQ( file.size() , header.size() + 3*12 + 4*4 + 5*4 );
	float x;
	// Skipping one 12-byte vertex lands on the x of the second. The bytes are copied because the
	// header's length gives no guarantee that this offset is aligned for a float.
	std::memcpy( &x , file.data()+header.size()+12 , 4 );
	EXPECT_EQ( x , 1234567.f );

	WriteMesh( name , Pos() , vertices , polygons , PLY_ASCII );
	// In ASCII every value is followed by a space, the last one of a row included. The expected
	// text depends on that blank before each newline.
	EXPECT_EQ( ReadFile( name ) , "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nelement face 2\nproperty list int int vertex_indices\nend_header\n"
		"0.1 2 3 \n1.23457e+06 0 -1 \n0 1 0 \n3 0 1 2 \n4 2 1 0 1 \n" );

	// Nothing to write is still a valid file.
	WriteMesh( name , PosNrm( Pos() , Nrm() ) , {} , {} , PLY_ASCII );
	// Both elements stay in the header with a count of 0, and all their properties are still
	// described.
	EXPECT_EQ( ReadFile( name ) , "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nelement face 0\nproperty list int int vertex_indices\nend_header\n" );
	std::vector< PosNrm::VertexType > none;
	std::vector< std::vector< int > > noPolygons;
	std::vector< std::string > comments;
	int fileType;
	PLY::ReadPolygons( name , PosNrm( Pos() , Nrm() ) , none , noPolygons , fileType , comments );
	EXPECT_TRUE( none.empty() );
	EXPECT_TRUE( noPolygons.empty() );
}

namespace
{
	// Writes five vertices, set by fill( vertex , index ), and three polygons, then reads them
	// back with the same factory and compares. The factory decides both the layout on disk and the
	// way vertices are compared.
	template< class F , class Fill >
	void RoundTrip( const F &factory , Fill fill , int fileType )
	{
		ScratchDir dir;
		const std::string name = dir.file( "r.PLY" );
		std::vector< typename F::VertexType > vertices;
		// Vertices come from the factory because fill may index into run-time properties. Whatever
		// fill leaves alone keeps the value makeVertex gave it, and that must survive the trip as
		// well.
		for( int i=0 ; i<5 ; i++ ){ vertices.push_back( factory.makeVertex() ) ; fill( vertices.back() , i ); }
		// The empty list checks that a polygon with a count of 0 is kept as a record and not
		// dropped.
		std::vector< std::vector< int > > polygons = { { 0 , 1 , 2 } , { 1 , 2 , 3 , 4 } , {} };
		WriteMesh( name , factory , vertices , polygons , fileType );
		std::vector< typename F::VertexType > back;
		std::vector< std::vector< int > > backPolygons;
		std::vector< std::string > comments;
		int type = 0;
		PLY::ReadPolygons( name , factory , back , backPolygons , type , comments );
		// PLY_BINARY_NATIVE is only a request to the writer. The header names a concrete byte
		// order, and that is what the reader reports.
		EXPECT_EQ( type , fileType==PLY_BINARY_NATIVE ? PlyNativeFileType() : fileType );
		EXPECT_EQ( backPolygons , polygons );
		ASSERT_EQ( back.size() , vertices.size() );
		// Vertices are compared as the bytes the factory serialises, which works for static and
		// run-time layouts alike. It is also stricter than ==, which cannot tell -0 from 0, and
		// -1.25f*0 is -0.
		std::vector< char > a( factory.bufferSize() ) , b( factory.bufferSize() );
		for( std::size_t i=0 ; i<back.size() ; i++ )
		{
			factory.toBuffer( vertices[i] , a.data() );
			factory.toBuffer( back[i] , b.data() );
			EXPECT_EQ( a , b ) << "vertex " << i << " in file type " << fileType;
		}
	}
}

TEST( PlyMesh , WriteThenReadRoundTrips )
{
	// Values that survive six significant digits and unsigned 8-bit colours.
	auto position = []( P3 &p , int i ){ p = P3( 0.5f*i , -1.25f*i , 3.f+i ); };
	for( int fileType : { PLY_ASCII , PLY_BINARY_BE , PLY_BINARY_LE , PLY_BINARY_NATIVE } )
	{
		RoundTrip( PosNrmValCol( Pos() , Nrm() , Val() , Col() ) , [&]( PosNrmValCol::VertexType &v , int i )
		{
			position( v.get< 0 >() , i );
			v.get< 1 >() = P3( 1 , 0 , -(float)i );
			v.get< 2 >() = 0.125f*i;
			// With i from 0 to 4 the channels stay within 0 to 255 (40*4=160), and 255 itself
			// tests the upper end.
			v.get< 3 >() = P3( (float)i , 255 , 40.f*i );
		} , fileType );
		RoundTrip( PosNrmValDyn( Pos() , Nrm() , Val() , QualityAndLabel() ) , [&]( PosNrmValDyn::VertexType &v , int i )
		{
			position( v.get< 0 >() , i );
			v.get< 2 >() = -2.f*i;
			// The label runs from 250 down to 246, values that fit an unsigned byte but would turn
			// negative in a signed one.
			v.get< 3 >()[0] = 0.75f*i , v.get< 3 >()[1] = (float)( 250-i );
		} , fileType );
		RoundTrip( Pos() , [&]( P3 &p , int i ){ position( p , i ); } , fileType );
	}
}

namespace
{
	// The file PLY::Write should make, written record by record through
	// PlyFile::put_element.
	template< class F >
	std::string ItemByItemFile( const std::string &name , const F &factory , const std::vector< typename F::VertexType > &vertices , const std::vector< std::vector< int > > &polygons , int fileType )
	{
		float version;
		{
			// The inner scope destroys the PlyFile before ReadFile runs. Without it, output still
			// held in buffers could be absent from the bytes returned.
			std::unique_ptr< PlyFile > ply( PlyFile::open_for_writing( name , { "vertex" , "face" } , fileType , version ) );
			// Decides two things that must agree: which property descriptions go into the header,
			// and whether put_element gets the vertex itself or its serialised buffer.
			// Descriptions of one layout used with data in the other would read the wrong offsets.
			const bool isStatic = factory.isStaticallyAllocated();
			// The order of calls matters: count and properties of each element first, then
			// header_complete, then the records of each element after its own put_element_setup,
			// in the order of the header.
			ply->element_count( "vertex" , vertices.size() );
			for( unsigned int i=0 ; i<factory.plyWritePropertyCount() ; i++ ) ply->describe_property( "vertex" , isStatic ? factory.plyStaticWriteProperty( i ) : factory.plyWriteProperty( i ) );
			ply->element_count( "face" , polygons.size() );
			ply->describe_property( "face" , PLY::FaceProperty() );
			ply->header_complete();
			ply->put_element_setup( "vertex" );
			std::vector< char > buffer( factory.bufferSize() );
			for( const typename F::VertexType &v : vertices )
			{
				// A static layout is read straight from the vertex object. Otherwise the vertex is
				// first packed into the buffer, which is reused for every record.
				if( isStatic ) ply->put_element( &v );
				else{ factory.toBuffer( v , buffer.data() ) ; ply->put_element( buffer.data() ); }
			}
			ply->put_element_setup( "face" );
			for( const std::vector< int > &p : polygons )
			{
				PLY::Face f;
				// The Face borrows the polygon's storage for this one call. The cast is needed
				// because its pointer is not const; for an empty polygon the pointer may be null,
				// with a count of 0.
				f.nr_vertices = (int)p.size() , f.vertices = const_cast< int * >( p.data() );
				ply->put_element( &f );
			}
		}
		return ReadFile( name );
	}
}

TEST( PlyMesh , LargeMeshesAreWrittenAsRecordByRecord )
{
	// Several blocks of records and buffers of bytes: polygons of 0 to 9
	// indices and one longer than a short list, in every encoding, for a
	// static and a dynamic vertex layout.
	ScratchDir dir;
	const int vertexCount = 40000 , polygonCount = 50000;
	std::vector< std::vector< int > > polygons( polygonCount );
	// Polygon i gets i%10 indices starting at 7*i, so polygon 12 is { 84 , 85 }. The modulo keeps
	// each index below vertexCount.
	for( int i=0 ; i<polygonCount ; i++ ) for( int k=0 ; k<i%10 ; k++ ) polygons[i].push_back( ( 7*i+k )%vertexCount );
	// Polygon 20000 would be empty, as 20000%10 is 0. It becomes a single record of 70000 indices
	// in the midst of short ones.
	polygons[20000].assign( 70000 , 3 );
	for( int fileType : { PLY_ASCII , PLY_BINARY_BE , PLY_BINARY_LE } )
	{
		SCOPED_TRACE( fileType );
		std::vector< P3 > points( vertexCount );
		for( int i=0 ; i<vertexCount ; i++ ) points[i] = P3( 0.5f*i , -1.f*i , 2.f );
		WriteMesh( dir.file( "a.ply" ) , Pos() , points , polygons , fileType );
		// Both files come from the same data and are compared byte for byte, so values that ASCII
		// rounds do no harm here.
		EXPECT_EQ( ReadFile( dir.file( "a.ply" ) ) , ItemByItemFile( dir.file( "b.ply" ) , Pos() , points , polygons , fileType ) );

		const PosNrmValDyn factory( Pos() , Nrm() , Val() , QualityAndLabel() );
		std::vector< PosNrmValDyn::VertexType > vertices;
		for( int i=0 ; i<vertexCount ; i++ )
		{
			vertices.push_back( factory.makeVertex() );
			vertices.back().get< 0 >() = P3( (float)i , 1 , 2 );
			vertices.back().get< 2 >() = -0.25f*i;
			// i%200 keeps the label within the range of its uchar property.
			vertices.back().get< 3 >()[0] = 0.5f*i , vertices.back().get< 3 >()[1] = (float)( i%200 );
		}
		WriteMesh( dir.file( "c.ply" ) , factory , vertices , polygons , fileType );
		EXPECT_EQ( ReadFile( dir.file( "c.ply" ) ) , ItemByItemFile( dir.file( "d.ply" ) , factory , vertices , polygons , fileType ) );
	}
}

TEST( PlyMesh , AStreamsExceptionLeavesNoJobBehind )
{
	// The vertex stream throws while the writer's worker is still busy with
	// the block before (held up by a slow pipe): the worker's job must end
	// before the blocks it reads are freed (AddressSanitizer checks that).
	struct Throwing : public InputDataStream< P3 >
	{
		using InputDataStream< P3 >::read;
		// The number of points delivered so far, which also serves as the x of the next one.
		std::size_t i = 0;
		void reset( void ) override { i = 0; }
		bool read( P3 &p ) override
		{
			// 11*16384+1=180225 points are delivered and the next read throws. That is far short
			// of the 1<<20 points the writer is told to expect, so the exception arrives in the
			// middle of the vertices.
			if( i==11*16384+1 ) throw std::runtime_error( "stream failed" );
			p = P3( (float)i , 0 , 0 ) , i++;
			return true;
		}
	};
	ScratchDir dir;
	const std::string name = dir.file( "slow.ply" );
	// Opening a named pipe blocks until its other end is opened too, so the reader needs a thread
	// of its own.
	ASSERT_EQ( ::mkfifo( name.c_str() , 0600 ) , 0 );
	std::thread reader( [&]( void )
	{
		std::FILE *fp = std::fopen( name.c_str() , "rb" );
		// Taking at most 4096 bytes before each pause keeps the pipe full and the writing side
		// waiting. The loop ends when fread returns 0, which at a pipe's end means the writer has
		// closed it.
		char bytes[1<<12];
		while( std::fread( bytes , 1 , sizeof(bytes) , fp ) ) std::this_thread::sleep_for( std::chrono::microseconds( 50 ) );
		std::fclose( fp );
	} );
	Throwing vertices;
	std::vector< std::vector< int > > none;
	VectorBackedInputDataStream< std::vector< int > > polygons( none );
	EXPECT_THROW( PLY::Write( name , Pos() , 1<<20 , 0 , vertices , polygons , PLY_BINARY_NATIVE , {} ) , std::runtime_error );
	// Returns only once the reader has seen the end of the pipe, so it also shows that the file
	// was closed while the exception unwound. A thread still joinable at its destruction would
	// terminate the program.
	reader.join();
}

TEST( PlyMesh , WriteFailures )
{
	ScratchDir dir;
	const std::string name = dir.file( "w.ply" );
	std::vector< P3 > four( 4 );
	std::vector< std::vector< int > > one = { { 0 , 1 , 2 } };
	// More vertices than int indices can address: fails before the file exists.
	EXPECT_EXIT( WriteMesh( name , Pos() , four , one , PLY_ASCII , (std::size_t)INT_MAX+1 ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*Write[^\n]*\n        more vertices than can be represented using int" );
	// The death test ran in a child process, but the directory is shared, so a file created there
	// would be visible here.
	EXPECT_FALSE( std::filesystem::exists( name ) );
	// INT_MAX itself is an allowed count, so this failure comes from the stream: vertices 0 to 3
	// are read and number 4 is missing.
	EXPECT_EXIT( WriteMesh( name , Pos() , four , one , PLY_BINARY_NATIVE , (std::size_t)INT_MAX ) , ::testing::ExitedWithCode( 1 ) , "Failed to read vertex 4 / 2147483647" );
	EXPECT_EXIT( WriteMesh( name , Pos() , four , one , PLY_BINARY_NATIVE , 100 ) , ::testing::ExitedWithCode( 1 ) , "Failed to read vertex 4 / 100" );
	// The number in the message counts from zero: after polygon 0 the stream is empty, so polygon
	// 1 is the one reported.
	EXPECT_EXIT( WriteMesh( name , Pos() , four , one , PLY_ASCII , 4 , 3 ) , ::testing::ExitedWithCode( 1 ) , "Failed to read polygon 1 / 3" );
	// Streams that run dry several blocks in.
	std::vector< P3 > many( 20000 );
	std::vector< std::vector< int > > faces( 20000 , { 0 , 1 , 2 } );
	EXPECT_EXIT( WriteMesh( name , Pos() , many , faces , PLY_BINARY_NATIVE , 30000 ) , ::testing::ExitedWithCode( 1 ) , "Failed to read vertex 20000 / 30000" );
	EXPECT_EXIT( WriteMesh( name , Pos() , many , faces , PLY_BINARY_NATIVE , 20000 , 20001 ) , ::testing::ExitedWithCode( 1 ) , "Failed to read polygon 20000 / 20001" );
	EXPECT_EXIT( WriteMesh( dir.file( "no/such/dir/m.ply" ) , Pos() , four , one , PLY_ASCII ) , ::testing::ExitedWithCode( 1 ) , "Could not create ply file for writing: .*m.ply" );

	// A full disk is an error, whatever the size of the mesh.
	if( std::filesystem::exists( "/dev/full" ) )
	{
		// On Linux, writes to /dev/full fail with "no space left". The link gives that device a
		// .ply name inside the scratch directory.
		std::filesystem::create_symlink( "/dev/full" , dir.path / "full.ply" );
		// Four vertices can fit in a buffer, so the failure may show only when the data is
		// flushed. The exit with code 0 turns an unreported error into a failed test.
		EXPECT_EXIT( { WriteMesh( dir.file( "full.ply" ) , Pos() , four , one , PLY_ASCII ) ; std::exit( 0 ); } , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\]" );
		// 200000 points of 12 bytes are 2.4 MB, enough to meet the error while vertices are still
		// being written.
		std::vector< P3 > many( 200000 );
		EXPECT_EXIT( { WriteMesh( dir.file( "full.ply" ) , Pos() , many , one , PLY_BINARY_NATIVE ) ; std::exit( 0 ); } , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\]" );
	}
}

namespace
{
	// The mesh written from the stores (runs of vertices, polygons as their
	// records) and through their single reads: the same bytes, for a mesh of
	// several blocks written by three threads in turn.
	template< bool InCore , class F , typename Convert >
	void CheckStoreWrites( const F &factory , Convert convert , int fileType )
	{
		using Store = Reconstructor::OutputInputFactoryTypeStream< float , 3 , F , InCore >;
		// The convert function turns the position, the second point and the scalar passed to write
		// into the factory's vertex type.
		Store vertices( factory , convert );
		Reconstructor::OutputInputFaceStream< 2 , InCore > polygons;
		// "Threads" are sub-store indices here: a single loop does all the writing. The count is
		// capped by the number of sub-stores that exist.
		const unsigned int threads = std::min< unsigned int >( 3 , vertices.subStores() );
		const std::size_t count = 70000 + 11;
		for( std::size_t i=0 ; i<count ; i++ )
		{
			// Spreads the records unevenly over the sub-stores. For i=7 and three threads,
			// 7/5+49=50 and 50%3=2.
			const unsigned int t = (unsigned int)( ( i/5 + i*i )%threads );
			// The store returns the vertex's index, which the polygons use. It should not be
			// assumed to equal i.
			const std::size_t a = vertices.write( t , P3( (float)i , 0.5f*(float)i , -(float)i ) , P3( 1.f , (float)t , 0.f ) , 0.25f*(float)i );
			// Every third step adds a triangle, 70011/3=23337 in all. The modulo wraps indices at
			// the end: for a=70010 the other two are 0 and 6.
			if( i%3==0 ) polygons.write( t , std::vector< int >{ (int)a , (int)( ( a+1 )%count ) , (int)( ( a+7 )%count ) } );
		}
		ScratchDir dir;
		SingleReads< typename F::VertexType > single( vertices );
		SingleReads< std::vector< int > > singlePolygons( polygons );
		PLY::Write( dir.file( "runs.ply" ) , factory , count , polygons.size() , vertices , polygons , fileType , {} );
		// Reads the same stores a second time, so each write has to start from their first record
		// again. The failure checks below rely on this too.
		PLY::Write( dir.file( "single.ply" ) , factory , count , polygons.size() , single , singlePolygons , fileType , {} );
		EXPECT_EQ( ReadFile( dir.file( "runs.ply" ) ) , ReadFile( dir.file( "single.ply" ) ) ) << ( InCore ? "in memory, " : "temporary files, " ) << "file type " << fileType;
		// Stores that hold fewer records than asked for fail at their end.
		EXPECT_EXIT( PLY::Write( dir.file( "short.ply" ) , factory , count+1 , 0 , vertices , polygons , fileType , {} ) , ::testing::ExitedWithCode( 1 ) , "Failed to read vertex 70011 / 70012" );
		// One polygon more than the 23337 stored is requested, so the missing one has the
		// zero-based number 23337.
		EXPECT_EXIT( PLY::Write( dir.file( "short.ply" ) , factory , count , polygons.size()+1 , vertices , polygons , fileType , {} ) , ::testing::ExitedWithCode( 1 ) , "Failed to read polygon 23337 / 23338" );
	}

	// Runs the check above for three kinds of vertex. The two templates share a name and are told
	// apart by their number of arguments.
	template< bool InCore >
	void CheckStoreWrites( int fileType )
	{
		CheckStoreWrites< InCore >( Pos() , []( const P3 &p , const P3 & , const float & ){ return p; } , fileType );
		CheckStoreWrites< InCore >( PosNrmVal( Pos() , Nrm() , Val() ) , []( const P3 &p , const P3 &g , const float &d ){ return PosNrmVal::VertexType( p , g , d ); } , fileType );
		// A factory without a fixed layout converts each vertex to its record.
		const Dyn dyn( { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "label" , PLY_UCHAR , PLY_UCHAR , 0 ) } );
		// The run-time part needs its size of 2 given explicitly. Quality takes the scalar; label
		// takes g[1], which the caller set to the sub-store index, so it is at most 2 and fits a
		// uchar.
		CheckStoreWrites< InCore >( PosDyn( Pos() , dyn ) , []( const P3 &p , const P3 &g , const float &d ){ Point< float > data( 2 ) ; data[0] = d , data[1] = g[1] ; return PosDyn::VertexType( p , data ); } , fileType );
	}
}

TEST( PlyMesh , StoresWriteTheSameBytesInRunsAsOneByOne )
{
	for( int fileType : { (int)PLY_BINARY_NATIVE , (int)PLY_ASCII } )
	{
		CheckStoreWrites< true >( fileType );
		CheckStoreWrites< false >( fileType );
	}
}

TEST( PlyMesh , ReadPolygonsIntoUsedListsAcrossBufferBoundaries )
{
	// Faces of every length from 0 to 9 and one longer than the short lists
	// read inline, with uchar and int counts, in both byte orders, several
	// buffers long; read into lists that already hold other polygons.
	ScratchDir dir;
	const std::string name = dir.file( "big.ply" );
	const int vertexCount = 1000 , faceCount = 150000;
	std::vector< std::vector< int > > faces( faceCount );
	// Face i has i%10 indices in steps of 7, so face 12 is { 12 , 19 }.
	for( int i=0 ; i<faceCount ; i++ ) for( int k=0 ; k<i%10 ; k++ ) faces[i].push_back( ( i+7*k )%vertexCount );
	faces[ faceCount/2 ].assign( 70000 , 3 );
	// The byte order this machine does not use, so that the reader has to swap both counts and
	// indices.
	const int swapped = PlyNativeFileType()==PLY_BINARY_LE ? PLY_BINARY_BE : PLY_BINARY_LE;
	for( int countType : { (int)PLY_UCHAR , (int)PLY_INT } ) for( int fileType : { (int)PLY_BINARY_NATIVE , swapped } )
	{
		// A uchar count can state at most 255, so the long face is cut to that length.
		if( countType==PLY_UCHAR ) faces[ faceCount/2 ].resize( 255 );
		std::vector< std::string > names = { "vertex" , "face" };
		float version;
		std::unique_ptr< PlyFile > ply( PlyFile::open_for_writing( name , names , fileType , version ) );
		ply->element_count( "vertex" , vertexCount );
		for( int d=0 ; d<3 ; d++ ) ply->describe_property( "vertex" , Pos().plyStaticWriteProperty( d ) );
		ply->element_count( "face" , faceCount );
		PlyProperty faceProperty = PLY::FaceProperty();
		// Only the type of the count in the file changes; the Face records passed to put_element
		// stay the same.
		faceProperty.count_disk_type = countType;
		ply->describe_property( "face" , faceProperty );
		ply->header_complete();
		ply->put_element_setup( "vertex" );
		for( int i=0 ; i<vertexCount ; i++ ){ P3 p( (float)i , 0 , 1 ) ; ply->put_element( &p ); }
		ply->put_element_setup( "face" );
		for( std::vector< int > &f : faces ){ PLY::Face face ; face.nr_vertices = (int)f.size() , face.vertices = f.data() ; ply->put_element( &face ); }
		// Closes the file before it is read back. Otherwise the end of the data might still be in
		// a buffer.
		ply.reset();

		std::vector< P3 > vertices( 5 );
		// A hundred lists more than the file has faces, and too few vertices above: the read must
		// both shrink and grow its outputs.
		std::vector< std::vector< int > > polygons( faceCount+100 );
		// Old lists have 0 to 12 entries, longer or shorter than the new ones. List 12 goes from
		// twelve entries to two. No index is -1, so any leftover shows up in the comparison.
		for( std::size_t i=0 ; i<polygons.size() ; i++ ) polygons[i].assign( i%13 , -1 );
		std::vector< std::string > comments;
		int readType;
		PLY::ReadPolygons( name , Pos() , vertices , polygons , readType , comments );
		EXPECT_EQ( readType , fileType==PLY_BINARY_NATIVE ? PlyNativeFileType() : fileType );
		ASSERT_EQ( vertices.size() , (std::size_t)vertexCount );
		EXPECT_EQ( vertices[vertexCount-1] , P3( (float)( vertexCount-1 ) , 0 , 1 ) );
		ASSERT_EQ( polygons.size() , faces.size() );
		// Mismatches are counted so that a broken reader gives one failure instead of up to
		// 150000.
		std::size_t bad = 0;
		for( int i=0 ; i<faceCount ; i++ ) if( polygons[i]!=faces[i] ) bad++;
		EXPECT_EQ( bad , 0u ) << "count type " << countType << ", file type " << fileType;
	}
}

TEST( PlyMesh , ReadPolygonsFromAPipeAllocatesOnlyWhatArrives )
{
	// A pipe has no size to bound the declared count by: a lying count must
	// end in an error, not in an allocation of what it claims.
	ScratchDir dir;
	const std::string name = dir.file( "pipe.ply" );
	ASSERT_EQ( ::mkfifo( name.c_str() , 0600 ) , 0 );
	// Everything runs in the child process, including the writer thread, because the expected
	// error ends the process that reads.
	EXPECT_EXIT(
	{
		std::thread writer( [&]( void )
		{
			// Blocks until ReadPolygons opens the other end, which is why the writer has its own
			// thread.
			std::FILE *fp = std::fopen( name.c_str() , "wb" );
			std::fputs( ( "ply\nformat " + Binary + " 1.0\nelement vertex 1000000000000\nproperty float x\nproperty float y\nproperty float z\nend_header\n" ).c_str() , fp );
			// Two complete vertices, after which the pipe closes. The header claims 1000000000000
			// of them, which at 12 bytes each would be 12 TB.
			const float p[6] = { 1 , 2 , 3 , 4 , 5 , 6 };
			std::fwrite( p , sizeof(float) , 6 , fp );
			std::fclose( fp );
		} );
		writer.detach();
		std::vector< P3 > vertices;
		std::vector< std::vector< int > > polygons;
		std::vector< std::string > comments;
		int fileType;
		PLY::ReadPolygons( name , Pos() , vertices , polygons , fileType , comments );
		std::exit( 0 );
	} , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\]" );
}
