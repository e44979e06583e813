// The binary, ASCII and PLY point readers over the three input vertex types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DataStream.h"
#include "Ply.h"
#include "VertexFactory.h"

using namespace Sorvane;
namespace VF = Sorvane::VertexFactory;
namespace fs = std::filesystem;

namespace
{
	using P3 = Point< float , 3 >;
	using PN  = VF::Factory< float , VF::PositionFactory< float , 3 > , VF::NormalFactory< float , 3 > >;
	using PNC = VF::Factory< float , VF::PositionFactory< float , 3 > , VF::Factory< float , VF::NormalFactory< float , 3 > , VF::RGBColorFactory< float > > >;
	using PND = VF::Factory< float , VF::PositionFactory< float , 3 > , VF::Factory< float , VF::NormalFactory< float , 3 > , VF::DynamicFactory< float > > >;

	// A scratch file removed with the object.
	struct ScratchFile
	{
		fs::path path;
		ScratchFile( const std::string &name )
		{
			// The constructor chooses a name but creates no file. The process id keeps test
			// programs running side by side apart, and the counter keeps objects of one process
			// apart. The given name goes last, so its extension survives and a test can look for
			// it in an error message.
			static int counter = 0;
			path = fs::temp_directory_path() / ( "sv_readers_" + std::to_string( getpid() ) + "_" + std::to_string( counter++ ) + "_" + name );
		}
		// The error_code overload keeps the destructor from throwing, also when nothing was
		// written at this path. A death test's child leaves through exit, which does not unwind
		// the stack, so the file stays there for the parent.
		~ScratchFile( void ){ std::error_code ec ; fs::remove( path , ec ); }
		std::string name( void ) const { return path.string(); }
		// The stream is a temporary, so it is flushed and closed when this statement ends, and a
		// reader may open the file straight after. Writing again replaces the contents, and binary
		// mode keeps "\r\n" and zero bytes as they are.
		void write( const std::string &bytes ) const { std::ofstream( path , std::ios::binary ) << bytes; }
	};

	PN MakePN( void ){ return PN( VF::PositionFactory< float , 3 >() , VF::NormalFactory< float , 3 >() ); }
	PNC MakePNC( void ){ return PNC( VF::PositionFactory< float , 3 >() , VF::Factory< float , VF::NormalFactory< float , 3 > , VF::RGBColorFactory< float > >( VF::NormalFactory< float , 3 >() , VF::RGBColorFactory< float >() ) ); }
	PND MakePND( void )
	{
		// These properties give the factory its data channels at run time. Their names and order
		// must agree with the ExtraHeader overload for PND, since the body of a PLY file carries
		// values without names.
		std::vector< PlyProperty > properties = { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "confidence" , PLY_FLOAT , PLY_FLOAT , 0 ) };
		return PND( VF::PositionFactory< float , 3 >() , VF::Factory< float , VF::NormalFactory< float , 3 > , VF::DynamicFactory< float > >( VF::NormalFactory< float , 3 >() , VF::DynamicFactory< float >( properties ) ) );
	}

	// Extra PLY header lines of each factory beyond the six position and normal properties.
	std::string ExtraHeader( const PN & ){ return ""; }
	// The channels are single bytes in the file, although TestVertex fills them through the packed
	// form as floats. The lines must follow the order in which the factory writes the values.
	std::string ExtraHeader( const PNC & ){ return "property uchar red\nproperty uchar green\nproperty uchar blue\n"; }
	std::string ExtraHeader( const PND & ){ return "property float quality\nproperty float confidence\n"; }

	// Vertex i has values that all three file forms hold exactly: quarters,
	// and small integers for the colour channels.
	template< typename Factory >
	typename Factory::VertexType TestVertex( const Factory &factory , unsigned int i )
	{
		std::vector< float > packed( factory.bufferSize()/sizeof(float) );
		// For i=1, k=2 this is (31+14)%200 = 45 plus 0.25*2, so 45.5. For k=6 the quarter is
		// dropped and (31+42)%200 = 73 remains. The remainder is at most 199, so a colour channel
		// fits in one byte.
		for( std::size_t k=0 ; k<packed.size() ; k++ ) packed[k] = (float)( ( i*31 + k*7 )%200 ) + ( k<6 ? 0.25f*(float)( k%4 ) : 0.f );
		// The vertex comes from the factory rather than from a default constructor because the
		// number of data values in a PND vertex is known at run time. fromBuffer then fills that
		// ready-made vertex.
		typename Factory::VertexType v = factory.makeVertex();
		factory.fromBuffer( (const char *)packed.data() , v );
		return v;
	}

	template< typename Factory >
	std::vector< char > Packed( const Factory &factory , const typename Factory::VertexType &v )
	{
		// Tests compare vertices through these bytes, which makes the comparison exact to the bit:
		// two NaNs with the same bits are equal, while 0 and -0 differ. It also needs no equality
		// operator on the vertex types.
		std::vector< char > bytes( factory.bufferSize() );
		factory.toBuffer( v , bytes.data() );
		return bytes;
	}

	// The bytes of one vertex in the binary or text form, through the factory's writers.
	template< typename Factory >
	std::string Encode( const Factory &factory , const typename Factory::VertexType &v , bool binary )
	{
		char *data = nullptr ; std::size_t size = 0;
		std::FILE *mem = open_memstream( &data , &size );
		// The comma operator puts the line end under the else together with the text, so a binary
		// record gets no extra byte after it.
		if( binary ) factory.writeBinary( mem , v );
		else factory.writeASCII( mem , v ) , std::fputc( '\n' , mem );
		// The memory stream guarantees data and size after a flush or close, so it must be closed
		// before they are read. The buffer then belongs to the caller, who has to free it. The
		// explicit size matters because binary records may contain zero bytes.
		std::fclose( mem );
		std::string s( data , size );
		std::free( data );
		return s;
	}

	enum class Reader { Binary , ASCII , PLYBinary , PLYASCII };
	const char *ReaderName( Reader r ){ return r==Reader::Binary ? "binary" : r==Reader::ASCII ? "ascii" : r==Reader::PLYBinary ? "ply binary" : "ply ascii"; }

	// A file holding `count` vertices of which the last one is cut short
	// (binary and text) or which has one vertex more in its body than its
	// header declares (PLY).
	template< typename Factory >
	std::string FileContents( const Factory &factory , Reader reader , unsigned int count , bool shortLast )
	{
		std::string body;
		// With count 3 and shortLast a PLY body gets 4 vertices while the header still says 3, so
		// the reader has to stop at the declared count and not at the end of the file. For the two
		// headerless forms the cut record is appended below instead.
		unsigned int written = count + ( shortLast && ( reader==Reader::PLYBinary || reader==Reader::PLYASCII ) ? 1 : 0 );
		for( unsigned int i=0 ; i<written ; i++ ) body += Encode( factory , TestVertex( factory , i ) , reader==Reader::Binary || reader==Reader::PLYBinary );
		// Thirteen bytes hold three floats and one byte of the fourth, so the cut falls inside a
		// number as well as inside the record. The smallest record here, position and normal, has
		// 24 bytes.
		if( shortLast && reader==Reader::Binary ) body += Encode( factory , TestVertex( factory , count ) , true ).substr( 0 , 13 );
		// Four numbers are fewer than the six that even the smallest factory needs, so the text
		// ends within a vertex.
		if( shortLast && reader==Reader::ASCII ) body += "1 2 3 4\n";
		if( reader==Reader::Binary || reader==Reader::ASCII ) return body;
		std::string header = "ply\nformat ";
		header += reader==Reader::PLYBinary ? "binary_little_endian" : "ascii";
		header += " 1.0\nelement vertex " + std::to_string( count ) + "\n";
		header += "property float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\n";
		// Overload resolution on the factory type picks the extra lines. They come after the
		// normal because Encode writes position, normal and then the rest.
		header += ExtraHeader( factory );
		header += "end_header\n";
		return header + body;
	}

	// Returns the reader behind its base class, so CheckReaders can treat the file forms alike.
	// Both PLY values fall to the default case, because the header of the file says whether its
	// body is text or binary. The caller owns the stream.
	template< typename Factory >
	std::unique_ptr< InputDataStream< typename Factory::VertexType > > Open( Reader reader , const std::string &name , const Factory &factory )
	{
		using V = typename Factory::VertexType;
		switch( reader )
		{
			case Reader::Binary: return std::unique_ptr< InputDataStream< V > >( new BinaryInputDataStream< Factory >( name.c_str() , factory ) );
			case Reader::ASCII:  return std::unique_ptr< InputDataStream< V > >( new ASCIIInputDataStream< Factory >( name.c_str() , factory ) );
			default:             return std::unique_ptr< InputDataStream< V > >( new PLYInputDataStream< Factory >( name.c_str() , factory ) );
		}
	}

	// Collects the vertices from the stream's current position to its end, so a caller who wants
	// the whole file again must reset first. One vertex object is reused for the reads, and each
	// result is copied out as bytes before the next read overwrites it.
	template< typename Factory >
	std::vector< std::vector< char > > ReadAll( InputDataStream< typename Factory::VertexType > &stream , const Factory &factory )
	{
		std::vector< std::vector< char > > all;
		typename Factory::VertexType v = factory.makeVertex();
		while( stream.read( v ) ) all.push_back( Packed( factory , v ) );
		// The end must hold: asking once more after the first false must not produce a vertex, for
		// example from the leftover of a short record.
		EXPECT_FALSE( stream.read( v ) );
		return all;
	}

	template< typename Factory >
	void CheckReaders( const Factory &factory , const char *factoryName )
	{
		struct Case { const char *name ; unsigned int count ; bool shortLast; };
		// A cut record does not count: "short last record" must give 3 vertices, and "only a short
		// record" must look like an empty input although the file has bytes in it.
		const Case cases[] = { { "empty" , 0 , false } , { "three" , 3 , false } , { "short last record" , 3 , true } , { "only a short record" , 0 , true } };
		for( Reader reader : { Reader::Binary , Reader::ASCII , Reader::PLYBinary , Reader::PLYASCII } ) for( const Case &c : cases )
		{
			SCOPED_TRACE( std::string( factoryName ) + " / " + ReaderName( reader ) + " / " + c.name );
			ScratchFile file( "points.ply" );
			file.write( FileContents( factory , reader , c.count , c.shortLast ) );
			auto stream = Open( reader , file.name() , factory );
			std::vector< std::vector< char > > first = ReadAll( *stream , factory );
			// This has to be an assertion that leaves the function, since the comparisons below
			// index first up to c.count.
			ASSERT_EQ( first.size() , c.count );
			for( unsigned int i=0 ; i<c.count ; i++ ) EXPECT_EQ( first[i] , Packed( factory , TestVertex( factory , i ) ) ) << "vertex " << i;
			stream->reset();
			EXPECT_EQ( ReadAll( *stream , factory ) , first );
			// The thread-indexed read is the same stream, under the lock.
			stream->reset();
			typename Factory::VertexType v = factory.makeVertex();
			// Without vertices there is no first[0] to compare with, hence the guard. Taking a
			// single record here also leaves the stream part way through for the reset that
			// follows when there are several.
			if( c.count ){ ASSERT_TRUE( stream->read( 0 , v ) ) ; EXPECT_EQ( Packed( factory , v ) , first[0] ); }
			// A reset part way through starts again at the first record.
			stream->reset();
			EXPECT_EQ( ReadAll( *stream , factory ) , first );
		}
	}
}

TEST( PointReaders , ThreeReadersTimesThreeFactories )
{
	CheckReaders( MakePN() , "position, normal" );
	CheckReaders( MakePNC() , "position, normal, colour" );
	CheckReaders( MakePND() , "position, normal, data" );
}

TEST( PointReaders , BinaryColourRecordsAreTwentySevenBytes )
{
	PNC factory = MakePNC();
	ScratchFile file( "colors.bnpts" );
	std::string contents = FileContents( factory , Reader::Binary , 2 , false );
	// Six floats and three colour bytes make 6*4 + 3 = 27 bytes, without padding between or after
	// them, so two records take 54. Colours written as floats would give 36 bytes a record.
	EXPECT_EQ( contents.size() , 54u );
	file.write( contents );
	BinaryInputDataStream< PNC > stream( file.name().c_str() , factory );
	EXPECT_EQ( ReadAll( stream , factory ).size() , 2u );
}

namespace
{
	// The factory's own text reader (the C library's scan of each number)
	// is the oracle for the block parser.
	std::vector< std::vector< char > > ReadWithFactory( const std::string &name , const PN &factory )
	{
		// Stops at the first vertex that cannot be read in full, as ReadAll does, so a partial
		// last vertex is left out of both lists and they can be compared directly.
		std::vector< std::vector< char > > all;
		std::FILE *fp = std::fopen( name.c_str() , "r" );
		PN::VertexType v;
		while( factory.readASCII( fp , v ) ) all.push_back( Packed( factory , v ) );
		std::fclose( fp );
		return all;
	}
}

TEST( PointReaders , TextParsingMatchesTheCLibrary )
{
	PN factory = MakePN();
	// No expected values are listed. Each text is read by the stream and by the factory's scan,
	// and the results must agree byte for byte. In "1 2 3 4 5 6.5abc 7 ..." both should give one
	// point ending in 6.5 and then stop at the letters.
	const std::vector< std::string > texts =
	{
		"1 2\n3\n4\t 5  6\n" ,                       // a point spans lines
		"1 2 3 4 5 6 7 8 9 10 11 12\r\n" ,          // two points share a line
		"+1 -2 3e2 4E-2 .5 6.\n" ,                   // signs, exponents, bare points
		"1 2 3 4 5 x 7 8 9 10 11 12\n" ,             // text that is not a number ends it
		"1 2 3 4 5 6.5abc 7 8 9 10 11 12\n" ,        // trailing text after a number
		"0x1p3 2 3 4 5 6\n" ,                        // hexadecimal
		"1e999 -1e999 1e-999 inf -inf 6\n" ,         // out of range, infinities
		"1 2 3 4 5 -\n" ,                            // a lone sign
		"1 2 3 4 5 +-6\n" ,
		"   \n\n  " ,                                // white space only
		"0.1 0.2 0.30000000000000004 1e-40 3.4028235e38 3.4028236e38" , // rounding to float, no final line end
	};
	for( const std::string &text : texts )
	{
		SCOPED_TRACE( text );
		ScratchFile file( "text.txt" );
		file.write( text );
		ASCIIInputDataStream< PN > stream( file.name().c_str() , factory );
		EXPECT_EQ( ReadAll( stream , factory ) , ReadWithFactory( file.name() , factory ) );
	}
}

TEST( PointReaders , TokensAcrossBufferBoundaries )
{
	// Over a mebibyte of text, with one very long number straddling the
	// block boundary and a longer-than-a-block run of white space.
	PN factory = MakePN();
	// The first loop ends at 1048570 bytes, so the long number starts six characters before the
	// mebibyte boundary at 1048576 and its digits run across it. Changing the form of the numbers
	// or the loop's limit moves that start, and the number may then no longer straddle the
	// boundary.
	std::string text;
	unsigned int i = 0;
	while( text.size()<( 1u<<20 ) - 7 ) text += std::to_string( i++ % 1000 ) + ".125 ";
	text += "1." + std::string( 40 , '0' ) + "1 ";
	// The blanks run from offset 1048614 to 2097193 and so also pass the second mebibyte boundary
	// at 2097152. A reader has to refill while it is still looking for the start of a number.
	text += std::string( ( 1u<<20 ) + 3 , ' ' );
	while( text.size()<( 5u<<19 ) ) text += std::to_string( i++ % 977 ) + "e-1\n";
	// The text stops right after a digit, so the last number is ended by the end of the file and
	// not by a blank.
	text += "1 2 3 4 5 6";
	ScratchFile file( "long.txt" );
	file.write( text );
	ASCIIInputDataStream< PN > stream( file.name().c_str() , factory );
	std::vector< std::vector< char > > expected = ReadWithFactory( file.name() , factory );
	// Guards against two equally short lists passing as equal. About 22150 points lie before the
	// long run of blanks, so more than 30000 shows that the factory's scan got past it.
	EXPECT_GT( expected.size() , 30000u );
	EXPECT_EQ( ReadAll( stream , factory ) , expected );
	stream.reset();
	EXPECT_EQ( ReadAll( stream , factory ) , expected );
}

TEST( PointReaders , PLYSkipsUnboundPropertiesAndEarlierElements )
{
	PN factory = MakePN();
	ScratchFile file( "extra.ply" );
	file.write(
		"ply\nformat ascii 1.0\n"
		"element face 1\nproperty list uchar int vertex_indices\n"
		"element vertex 2\nproperty float x\nproperty float quality\nproperty float y\nproperty float z\n"
		"property float nx\nproperty float ny\nproperty float nz\nproperty uchar label\n"
		"end_header\n"
		"3 0 1 2\n"
		"1 99 2 3 4 5 6 7\n"
		"-1 98 -2 -3 -4 -5 -6 8\n" );
	PLYInputDataStream< PN > stream( file.name().c_str() , factory );
	for( int pass=0 ; pass<2 ; pass++ )
	{
		// The reset before the first read must change nothing. In the second pass it has to bring
		// the stream back to the first vertex, behind the header and the face line.
		stream.reset();
		PN::VertexType v;
		ASSERT_TRUE( stream.read( v ) );
		// The line "1 99 2 3 4 5 6 7" has quality 99 between x and y and label 7 at the end. A
		// reader that went by position instead of by name would give (1,99,2) here.
		EXPECT_EQ( v.get<0>() , P3( 1 , 2 , 3 ) );
		EXPECT_EQ( v.get<1>() , P3( 4 , 5 , 6 ) );
		ASSERT_TRUE( stream.read( v ) );
		EXPECT_EQ( v.get<0>() , P3( -1 , -2 , -3 ) );
		EXPECT_FALSE( stream.read( v ) );
	}
}

TEST( PointReadersDeathTest , OpeningAndValidationFailures )
{
	PN factory = MakePN();
	const std::string missing = ( fs::temp_directory_path() / "sv-no-such-points-file" ).string();
	// The message field is the tail of a regular expression and not plain text, so characters
	// special to the expression syntax have to be escaped or meant as such.
	struct Case { const char *name ; const char *contents ; const char *message; };
	const Case plyCases[] =
	{
		{ "no normals" , "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n1 2 3\n" , "Failed to validate properties in file" } ,
		{ "no vertex element" , "ply\nformat ascii 1.0\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n" , "Could not find data in ply file" } ,
		{ "vertex element without properties" , "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n" , "Failed to get description for \"vertex\"" } ,
		{ "not a ply file" , "points 1 2 3\n" , "Failed to open ply file for reading: [^\n]*bad.ply" } ,
	};
	for( const Case &c : plyCases )
	{
		SCOPED_TRACE( c.name );
		ScratchFile file( "bad.ply" );
		file.write( c.contents );
		// The constructor runs in a child process that must exit with code 1. The pattern asks for
		// three lines in a row: the error tag, a line naming the class, and the message indented
		// by eight spaces. Using [^\n]* keeps each part within its own line.
		EXPECT_EXIT( PLYInputDataStream< PN >( file.name().c_str() , factory ) , ::testing::ExitedWithCode( 1 ) , std::string( "\\[ERROR\\][^\n]*\n[^\n]*PLYInputDataStream[^\n]*\n        " ) + c.message );
	}
	// The message names the file as given, even when ".ply" was tried too.
	EXPECT_EXIT( PLYInputDataStream< PN >( missing.c_str() , factory ) , ::testing::ExitedWithCode( 1 ) , "Failed to open ply file for reading: [^\n]*sv-no-such-points-file\n" );
	EXPECT_EXIT( ASCIIInputDataStream< PN >( missing.c_str() , factory ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*ASCIIInputDataStream[^\n]*\n        Failed to open file for reading: [^\n]*sv-no-such-points-file" );
	EXPECT_EXIT( BinaryInputDataStream< PN >( missing.c_str() , factory ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*BinaryInputDataStream[^\n]*\n        Failed to open file for reading: [^\n]*sv-no-such-points-file" );
}

TEST( PointReadersDeathTest , ReadErrorsAreNotTheEndOfTheInput )
{
	// A directory opens for reading but every read of it fails: that is no
	// empty point set.
	const fs::path dir = fs::temp_directory_path() / ( "sv_readers_dir_" + std::to_string( getpid() ) );
	// The directory is made in the parent before the first child starts and removed after the last
	// one, so the children below share it.
	fs::create_directories( dir );
	const std::string name = dir.string();
	const char *regex = "\\[ERROR\\][^\n]*\n[^\n]*InputDataStream[^\n]*::read[^\n]*\n        Failed to read from file: [^\n]*sv_readers_dir_";
	// If the read returns, whatever its result, the child exits with 0 and the expectation of code
	// 1 fails. That is how a read error mistaken for the end of the input shows up. The vertex is
	// taken by value because the callers pass temporaries.
	auto ReadOne = []( auto &&stream , auto v ){ stream.read( v ); std::exit( 0 ); };
	EXPECT_EXIT( ReadOne( ASCIIInputDataStream< PN >( name.c_str() , MakePN() ) , PN::VertexType() ) , ::testing::ExitedWithCode( 1 ) , regex );
	// The data part of this vertex needs its size from the factory, so it comes from makeVertex,
	// while the fixed vertices in the other calls are default constructed.
	EXPECT_EXIT( ReadOne( ASCIIInputDataStream< PND >( name.c_str() , MakePND() ) , MakePND().makeVertex() ) , ::testing::ExitedWithCode( 1 ) , regex );
	EXPECT_EXIT( ReadOne( BinaryInputDataStream< PN >( name.c_str() , MakePN() ) , PN::VertexType() ) , ::testing::ExitedWithCode( 1 ) , regex );
	EXPECT_EXIT( ReadOne( BinaryInputDataStream< PNC >( name.c_str() , MakePNC() ) , PNC::VertexType() ) , ::testing::ExitedWithCode( 1 ) , regex );
	fs::remove_all( dir );
}

namespace
{
	// The name is the same for each call within a process, so the tests using it unlink it before
	// mkfifo, which fails on an existing name, and again when they are done.
	std::string FifoName( void ){ return ( fs::temp_directory_path() / ( "sv_fifo_" + std::to_string( getpid() ) + ".ply" ) ).string(); }

	// Serves `contents` once through a FIFO and reads it with a reader, then
	// asks for a second pass.
	template< typename Stream >
	void ReadFifoTwice( const std::string &name , const std::string &contents )
	{
		// Opening a FIFO blocks until its other end is opened too, so writing from this same
		// thread would hang before the reader exists. The thread refers to name and contents by
		// reference; both outlive it because it is joined below.
		std::thread writer( [&]( void ){ std::FILE *fp = std::fopen( name.c_str() , "wb" ) ; std::fwrite( contents.data() , 1 , contents.size() , fp ) ; std::fclose( fp ); } );
		PN factory = MakePN();
		Stream stream( name.c_str() , factory );
		PN::VertexType v;
		while( stream.read( v ) );
		// The reads above have drained the FIFO, so the writer can finish and the join returns. It
		// comes before the reset, which is expected to end the process; should the reset return
		// instead, the death test fails for lack of an exit.
		writer.join();
		stream.reset();
	}
}

TEST( PointReadersDeathTest , SecondPassOverAFifoIsFatal )
{
	const std::string name = FifoName();
	unlink( name.c_str() );
	ASSERT_EQ( mkfifo( name.c_str() , 0600 ) , 0 );
	const std::string text = "1 2 3 4 5 6\n";
	const std::string ply = "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nend_header\n" + text;
	EXPECT_EXIT( ReadFifoTwice< ASCIIInputDataStream< PN > >( name , text ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n        Failed to rewind the input for another pass" );
	// Twenty-four zero bytes are one whole record of six floats, so the first pass has a complete
	// vertex to read and the failure comes from the rewind.
	EXPECT_EXIT( ReadFifoTwice< BinaryInputDataStream< PN > >( name , std::string( 24 , '\0' ) ) , ::testing::ExitedWithCode( 1 ) , "Failed to rewind the input for another pass" );
	EXPECT_EXIT( ReadFifoTwice< PLYInputDataStream< PN > >( name , ply ) , ::testing::ExitedWithCode( 1 ) , "Failed to rewind the input for another pass" );
	unlink( name.c_str() );
}

namespace
{
	using PND64 = VF::Factory< double , VF::PositionFactory< double , 3 > , VF::NormalFactory< double , 3 > >;
	// Position and normal in double precision, without the run-time data channels that PND has.
	PND64 MakePND64( void ){ return PND64( VF::PositionFactory< double , 3 >() , VF::NormalFactory< double , 3 >() ); }

	// A binary PLY file written value by value: element "vertex" with the
	// given properties (file type per name), a face element before it and
	// one after it.
	struct BinaryPLY
	{
		bool bigEndian;
		// The second member of each pair is a PLY type number. It indexes PlyTypeSizes and
		// PlyTypeNames and also tells Value which range to use.
		std::vector< std::pair< std::string , int > > properties;
		// The count the header declares. contents can be told to write a different number of
		// vertices, which is how the truncated files are made.
		std::size_t count;

		// Value k of vertex i, held exactly by every integer type it is written
		// as; the reals have fractions that float cannot hold exactly.
		static double Value( std::size_t i , std::size_t k , int type )
		{
			// For i=1, k=2 the base is 37+22 = 59: unsigned types store 59, signed ones 59-48 =
			// 11, and reals 1.1 plus 1e-7. The remainder stays within 0..96, and so within -48..48
			// after the shift, which fits the one-byte types.
			const long long base = (long long)( ( i*37 + k*11 )%97 );
			switch( type )
			{
				case PLY_UCHAR: case PLY_USHORT: case PLY_UINT: case PLY_UINT_8: return (double)base;
				case PLY_CHAR: case PLY_SHORT: case PLY_INT: case PLY_INT_16: return (double)( base-48 );
				default: return (double)( base-48 ) * 0.1 + (double)i * 1e-7;
			}
		}
		void put( std::string &out , double value , int type ) const
		{
			char bytes[8];
			const int size = PlyTypeSizes[type];
			store_item( bytes , type , get_stored_item( &value , PLY_DOUBLE ) );
			// The bytes are in the machine's order at this point and are turned round when the
			// file wants the other one. On a little-endian machine that happens for bigEndian
			// true. Only the first size bytes take part, since the rest of the buffer is unset.
			if( bigEndian!=( PlyNativeFileType()==PLY_BINARY_BE ) ) std::reverse( bytes , bytes+size );
			out.append( bytes , size );
		}
		std::string contents( std::size_t bodyItems ) const
		{
			std::string s = std::string( "ply\nformat " ) + ( bigEndian ? "binary_big_endian" : "binary_little_endian" ) + " 1.0\n";
			s += "element face 2\nproperty list uchar int vertex_indices\n";
			s += "element vertex " + std::to_string( count ) + "\n";
			for( const auto &p : properties ) s += std::string( "property " ) + PlyTypeNames[p.second] + " " + p.first + "\n";
			s += "element edge 1\nproperty int vertex1\nproperty int vertex2\n";
			s += "end_header\n";
			// The faces give the reader an element to skip first. Each takes 1 + 3*4 = 13 bytes,
			// 26 for both, and the truncation test depends on this amount.
			for( int f=0 ; f<2 ; f++ ){ put( s , 3 , PLY_UCHAR ) ; for( int j=0 ; j<3 ; j++ ) put( s , j , PLY_INT ); }
			for( std::size_t i=0 ; i<bodyItems ; i++ ) for( std::size_t k=0 ; k<properties.size() ; k++ ) put( s , Value( i , k , properties[k].second ) , properties[k].second );
			// The edge is written only behind a complete vertex element. Otherwise its 8 bytes
			// would stand where missing vertex data should be and could be read as such.
			if( bodyItems==count ){ put( s , 0 , PLY_INT ) ; put( s , 1 , PLY_INT ); }
			return s;
		}
	};

	// The records the file object gives item by item, bound as the reader binds them.
	template< typename Factory >
	std::vector< std::vector< char > > ReadItemByItem( const std::string &name , const Factory &factory )
	{
		std::vector< std::string > names;
		int fileType;
		float version;
		std::unique_ptr< PlyFile > ply( PlyFile::open_for_reading( name , names , fileType , version ) );
		std::size_t count = 0;
		ply->get_element_description( "vertex" , count );
		const bool isStatic = factory.isStaticallyAllocated();
		// Properties are bound before the first item is read. A statically allocated factory
		// describes places within the vertex itself, the other kind places within the packed
		// buffer, and the target given to get_element below has to match that choice.
		for( unsigned int i=0 ; i<factory.plyReadPropertyCount() ; i++ ) ply->get_property( "vertex" , isStatic ? factory.plyStaticReadProperty( i ) : factory.plyReadProperty( i ) );
		// The faces come before the vertices in the file and have to be passed over, or the first
		// get_element would start on face data.
		ply->skip_elements_before( "vertex" );
		std::vector< char > buffer( factory.bufferSize() );
		std::vector< std::vector< char > > all;
		for( std::size_t n=0 ; n<count ; n++ )
		{
			typename Factory::VertexType v = factory.makeVertex();
			ply->get_element( isStatic ? (void *)&v : (void *)buffer.data() );
			if( !isStatic ) factory.fromBuffer( buffer.data() , v );
			all.push_back( Packed( factory , v ) );
		}
		return all;
	}

	template< typename Factory >
	void CheckBlockReads( const Factory &factory , const char *factoryName , const std::vector< std::pair< std::string , int > > &extra )
	{
		using Props = std::vector< std::pair< std::string , int > >;
		// For the factories without extra columns, "floats" gives 24*50003 = 1200072 bytes of
		// vertices against a buffer of 1048576. The "one item" case is the opposite end, a body
		// far smaller than a block.
		struct Case { const char *name ; Props properties ; std::size_t count; };
		// Item sizes of 24, 27, 48 and 37 bytes; bodies a little over the
		// file object's 1 MiB buffer, so that a refill carries a partial item.
		const Case cases[] =
		{
			{ "floats" , { { "x" , PLY_FLOAT } , { "y" , PLY_FLOAT } , { "z" , PLY_FLOAT } , { "nx" , PLY_FLOAT } , { "ny" , PLY_FLOAT } , { "nz" , PLY_FLOAT } } , 50003 } ,
			{ "unbound between" , { { "x" , PLY_FLOAT } , { "label" , PLY_UCHAR } , { "y" , PLY_FLOAT } , { "z" , PLY_FLOAT } , { "w" , PLY_SHORT } , { "nx" , PLY_FLOAT } , { "ny" , PLY_FLOAT } , { "nz" , PLY_FLOAT } } , 40001 } ,
			{ "doubles" , { { "x" , PLY_DOUBLE } , { "y" , PLY_DOUBLE } , { "z" , PLY_FLOAT_64 } , { "nx" , PLY_DOUBLE } , { "ny" , PLY_DOUBLE } , { "nz" , PLY_DOUBLE } } , 22501 } ,
			{ "integers and reordered" , { { "nz" , PLY_INT } , { "z" , PLY_SHORT } , { "t" , PLY_DOUBLE } , { "y" , PLY_UCHAR } , { "x" , PLY_CHAR } , { "ny" , PLY_UINT } , { "nx" , PLY_FLOAT } , { "s" , PLY_UINT_8 } } , 30011 } ,
			{ "one item" , { { "x" , PLY_FLOAT } , { "y" , PLY_FLOAT } , { "z" , PLY_FLOAT } , { "nx" , PLY_FLOAT } , { "ny" , PLY_FLOAT } , { "nz" , PLY_FLOAT } } , 1 } ,
		};
		for( const Case &c : cases ) for( bool bigEndian : { false , true } )
		{
			SCOPED_TRACE( std::string( factoryName ) + " / " + c.name + ( bigEndian ? " / big endian" : " / little endian" ) );
			BinaryPLY file{ bigEndian , c.properties , c.count };
			// The extra columns go behind the case's own ones, so the colour and data factories
			// find the properties they need whatever the order of the first six.
			file.properties.insert( file.properties.end() , extra.begin() , extra.end() );
			ScratchFile scratch( "block.ply" );
			scratch.write( file.contents( c.count ) );
			const std::vector< std::vector< char > > expected = ReadItemByItem( scratch.name() , factory );
			// Checks the reference list itself before it is used, so that a reader and a reference
			// that both stop early cannot agree with each other.
			ASSERT_EQ( expected.size() , c.count );
			PLYInputDataStream< Factory > stream( scratch.name().c_str() , factory );
			EXPECT_EQ( ReadAll( stream , factory ) , expected );
			// A reset part way through a block gives the same records again.
			stream.reset();
			typename Factory::VertexType v = factory.makeVertex();
			// Half the count plus one stays within the file: 25002 reads of 50003 vertices, and
			// one read when there is a single vertex.
			for( std::size_t i=0 ; i<c.count/2+1 ; i++ ) ASSERT_TRUE( stream.read( v ) );
			stream.reset();
			EXPECT_EQ( ReadAll( stream , factory ) , expected );
		}
	}
}

TEST( PointReaders , PLYBlockReadsMatchItemByItemReads )
{
	CheckBlockReads( MakePN() , "position, normal" , {} );
	CheckBlockReads( MakePND64() , "double position, normal" , {} );
	// Green is a float in the file while red and blue are bytes, so the channels of one colour
	// need different conversions. The expected values come from the item-by-item read, and no
	// rounding rule has to be repeated here.
	CheckBlockReads( MakePNC() , "position, normal, colour" , { { "red" , PLY_UCHAR } , { "green" , PLY_FLOAT } , { "blue" , PLY_UINT_8 } } );
	CheckBlockReads( MakePND() , "position, normal, data" , { { "quality" , PLY_FLOAT } , { "confidence" , PLY_DOUBLE } } );
}

TEST( PointReadersDeathTest , TruncatedBinaryPLYBodies )
{
	PN factory = MakePN();
	BinaryPLY file{ false , { { "x" , PLY_FLOAT } , { "y" , PLY_FLOAT } , { "z" , PLY_FLOAT } , { "nx" , PLY_FLOAT } , { "ny" , PLY_FLOAT } , { "nz" , PLY_FLOAT } } , 5000 };
	// Reads every vertex the stream gives; exits 2 if the short body passed for the end.
	auto ReadThrough = [&]( const std::string &name , const std::string &contents , bool fifo )
	{
		// Left empty for a plain file, where no writer is needed. Joining an empty thread would
		// throw, so the join below has the same condition.
		std::thread writer;
		if( fifo ) writer = std::thread( [&]( void ){ std::FILE *fp = std::fopen( name.c_str() , "wb" ) ; std::fwrite( contents.data() , 1 , contents.size() , fp ) ; std::fclose( fp ); } );
		PLYInputDataStream< PN > stream( name.c_str() , factory );
		PN::VertexType v;
		while( stream.read( v ) );
		if( fifo ) writer.join();
		std::exit( 2 );
	};
	// The pattern names the type that could not be read, so it tells a failure in the middle of
	// the vertex data from the count check made on opening. The parentheses are escaped to be
	// matched literally.
	const std::string readFailure = "\\[ERROR\\][^\n]*\n[^\n]*\n        fread\\(\\) failed -- aborting: float";
	const std::string fifo = FifoName();
	unlink( fifo.c_str() );
	// One FIFO serves both byte orders: each child opens it anew and starts its own writer thread.
	ASSERT_EQ( mkfifo( fifo.c_str() , 0600 ) , 0 );
	for( bool bigEndian : { false , true } )
	{
		SCOPED_TRACE( bigEndian ? "big endian" : "little endian" );
		file.bigEndian = bigEndian;
		ScratchFile scratch( "short.ply" );
		// Far too short: the header's count is checked against the file's size when it is opened.
		scratch.write( file.contents( 4000 ) );
		// Vertices take 24 bytes here, so 4000 of them fill 96000 of the 120000 bytes that the
		// header's 5000 stand for. The short header and the faces come nowhere near closing that
		// gap.
		EXPECT_EXIT( ReadThrough( scratch.name() , "" , false ) , ::testing::ExitedWithCode( 1 ) , "Element 'vertex' declares 5000 items, more than the file holds" );
		// Short by part of the last item, which the bytes of the element
		// before it hide from that check; and the same through a FIFO, which
		// has no size.
		const std::string contents = file.contents( 4999 ) + std::string( 13 , '\0' );
		// The body has 4999*24 + 13 = 119989 vertex bytes, 11 fewer than declared. The 26 bytes of
		// the two faces more than make up for those 11, so a check on the file's size lets it pass
		// and the shortage appears on reading.
		scratch.write( contents );
		EXPECT_EXIT( ReadThrough( scratch.name() , "" , false ) , ::testing::ExitedWithCode( 1 ) , readFailure );
		EXPECT_EXIT( ReadThrough( fifo , contents , true ) , ::testing::ExitedWithCode( 1 ) , readFailure );
	}
	unlink( fifo.c_str() );
}

namespace
{
	// A PLY "vertex" element written value by value, in any of the three
	// encodings, with one property the factory does not bind.
	struct PlyColumn { std::string name ; int type ; };

	// Each row holds one vertex in the order of the columns, the unbound one included, and must
	// have at least as many values as there are columns. The values are kept as doubles and
	// converted to the column's type on writing.
	std::string PLYWithColumns( const std::vector< PlyColumn > &columns , const std::vector< std::vector< double > > &rows , int fileType )
	{
		std::string s = "ply\nformat ";
		s += fileType==PLY_ASCII ? "ascii" : fileType==PLY_BINARY_BE ? "binary_big_endian" : "binary_little_endian";
		s += " 1.0\nelement vertex " + std::to_string( rows.size() ) + "\n";
		for( const PlyColumn &c : columns ) s += std::string( "property " ) + PlyTypeNames[c.type] + " " + c.name + "\n";
		s += "end_header\n";
		for( const std::vector< double > &row : rows )
		{
			for( std::size_t k=0 ; k<columns.size() ; k++ )
			{
				// Seventeen significant digits bring a double back exactly, so the text form loses
				// nothing. The continue keeps text values away from the byte handling below, where
				// fileType can then only be one of the two binary orders.
				if( fileType==PLY_ASCII ){ char text[64] ; std::snprintf( text , sizeof(text) , "%.17g " , row[k] ) ; s += text ; continue; }
				char bytes[8];
				const int size = PlyTypeSizes[ columns[k].type ];
				store_item( bytes , columns[k].type , get_stored_item( &row[k] , PLY_DOUBLE ) );
				if( fileType!=PlyNativeFileType() ) std::reverse( bytes , bytes+size );
				s.append( bytes , size );
			}
			if( fileType==PLY_ASCII ) s += "\n";
		}
		return s;
	}

	// Columns of each factory, in its packed order, with their file types.
	std::vector< PlyColumn > Columns( const PN & ){ return { { "x" , PLY_FLOAT } , { "y" , PLY_FLOAT } , { "z" , PLY_FLOAT } , { "nx" , PLY_FLOAT } , { "ny" , PLY_FLOAT } , { "nz" , PLY_FLOAT } }; }
	// Extends the list for position and normal, so the first six columns stay the same for the
	// three factories and a place such as 3 means "before nx" in each of them.
	std::vector< PlyColumn > Columns( const PNC & ){ std::vector< PlyColumn > c = Columns( MakePN() ) ; c.insert( c.end() , { { "red" , PLY_UCHAR } , { "green" , PLY_UCHAR } , { "blue" , PLY_UCHAR } } ) ; return c; }
	std::vector< PlyColumn > Columns( const PND & ){ std::vector< PlyColumn > c = Columns( MakePN() ) ; c.insert( c.end() , { { "quality" , PLY_FLOAT } , { "confidence" , PLY_FLOAT } } ) ; return c; }

	template< typename Factory >
	void CheckUnboundColumn( const Factory &factory , const char *factoryName )
	{
		struct Place { const char *name ; std::size_t position ; int type; };
		const std::vector< PlyColumn > bound = Columns( factory );
		// Leading columns of every size, one in the middle of the vertex, one at its end.
		const Place places[] =
		{
			{ "leading float" , 0 , PLY_FLOAT } , { "leading double" , 0 , PLY_DOUBLE } , { "leading uchar" , 0 , PLY_UCHAR } , { "leading int" , 0 , PLY_INT } ,
			{ "between z and nx" , 3 , PLY_FLOAT } , { "after the normal" , 6 , PLY_USHORT } , { "last" , bound.size() , PLY_DOUBLE } ,
		};
		// Five rows keep the values small enough for a byte: colours reach at most 10*4 + 8 = 48
		// and the unbound column 204.
		const std::size_t count = 5;
		for( const Place &place : places ) for( int fileType : { (int)PLY_BINARY_LE , (int)PLY_BINARY_BE , (int)PLY_ASCII } )
		{
			SCOPED_TRACE( std::string( factoryName ) + " / " + place.name + " / " + ( fileType==PLY_ASCII ? "ascii" : fileType==PLY_BINARY_BE ? "big endian" : "little endian" ) );
			std::vector< PlyColumn > columns = bound;
			columns.insert( columns.begin() + (std::ptrdiff_t)place.position , PlyColumn{ "q" , place.type } );
			std::vector< std::vector< double > > rows( count );
			std::vector< std::vector< char > > expected;
			for( std::size_t i=0 ; i<count ; i++ )
			{
				std::vector< float > packed( bound.size() );
				// For i=2, k=3 this gives 23.5. Colour channels get no half because their file
				// type holds whole numbers. These values are exact in float, so the packed bytes
				// can be compared directly.
				for( std::size_t k=0 ; k<bound.size() ; k++ ) packed[k] = bound[k].type==PLY_UCHAR ? (float)( 10*i + k ) : (float)( 10*i + k ) + 0.5f;
				rows[i].assign( packed.begin() , packed.end() );
				// The extra value goes to the same index as its column above, or the values after
				// it would land under the wrong names. At 200 and more it lies above the bound
				// values, so reading it into a bound property shows in the comparison.
				rows[i].insert( rows[i].begin() + (std::ptrdiff_t)place.position , (double)( 200 + i ) );
				// The two pointers delimit the raw bytes of the floats. This relies on the packed
				// form of these factories being one float for each bound column, in the order
				// given by Columns.
				expected.emplace_back( (const char *)packed.data() , (const char *)packed.data() + factory.bufferSize() );
			}
			ScratchFile file( "column.ply" );
			file.write( PLYWithColumns( columns , rows , fileType ) );
			PLYInputDataStream< Factory > stream( file.name().c_str() , factory );
			EXPECT_EQ( ReadAll( stream , factory ) , expected );
		}
	}
}

TEST( PointReaders , PLYUnboundPropertyAnywhereInTheVertex )
{
	CheckUnboundColumn( MakePN() , "position, normal" );
	CheckUnboundColumn( MakePNC() , "position, normal, colour" );
	CheckUnboundColumn( MakePND() , "position, normal, data" );
}

namespace
{
	// A header count the file cannot back must end in an error before any
	// allocation it would size; the address space is limited so that one
	// would fail (not under the sanitizers, which reserve far more).
	void LimitAddressSpace( void )
	{
#if !defined( __SANITIZE_ADDRESS__ ) && !defined( __SANITIZE_THREAD__ )
		struct rlimit limit;
		// The limit is 2 GiB. Lowering the hard limit as well cannot be undone by an ordinary
		// process, so this must be called inside the child of a death test and not in the test
		// program itself.
		limit.rlim_cur = limit.rlim_max = (rlim_t)2 << 30;
		setrlimit( RLIMIT_AS , &limit );
#endif
	}
}

TEST( PointReadersDeathTest , CountsOfUnknownTypesAreBoundedByTheFile )
{
	// The element field is the name expected in the error message, and lines holds the header
	// lines with the word COUNT where the number goes.
	struct Header { const char *name ; const char *element ; std::string lines; };
	const std::string unknownVertex = "property foo x\nproperty foo y\nproperty foo z\nproperty foo nx\nproperty foo ny\nproperty foo nz\n";
	const Header headers[] =
	{
		{ "unknown scalar types" , "vertex" , "element vertex COUNT\n" + unknownVertex } ,
		{ "unknown list count type" , "face" , "element face COUNT\nproperty list foo int vertex_indices\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\n" } ,
	};
	for( const Header &h : headers ) for( const char *count : { "1000000000" , "100000000000000000" } ) for( const char *format : { "binary_little_endian" , "ascii" } )
	{
		SCOPED_TRACE( std::string( h.name ) + " / " + count + " / " + format );
		std::string lines = h.lines;
		lines.replace( lines.find( "COUNT" ) , 5 , count );
		ScratchFile file( "count.ply" );
		// The body is 64 characters for the text and the binary form alike, far too little for
		// either count. Since the size of a "foo" value is not known, the check cannot rest on the
		// sizes of the declared types alone.
		file.write( std::string( "ply\nformat " ) + format + " 1.0\n" + lines + "end_header\n" + std::string( 64 , '1' ) );
		const std::string message = std::string( "\\[ERROR\\][^\n]*\n[^\n]*\n        Element '" ) + h.element + "' declares " + count + " items, more than the file holds\n";
		EXPECT_EXIT( { LimitAddressSpace() ; PLYInputDataStream< PN > stream( file.name().c_str() , MakePN() ); } , ::testing::ExitedWithCode( 1 ) , message );
		// The polygon reader gets the same file and has to refuse it with the same message. Like
		// the stream above, it runs under the address limit, which is set before anything else in
		// the child.
		EXPECT_EXIT(
		{
			LimitAddressSpace();
			const PLY::Compositions::Pos position;
			std::vector< P3 > vertices;
			std::vector< std::vector< int > > polygons;
			std::vector< std::string > comments;
			int fileType;
			PLY::ReadPolygons( file.name() , position , vertices , polygons , fileType , comments );
		} , ::testing::ExitedWithCode( 1 ) , message );
	}
}

namespace
{
	// Every read of the stream and of the factory's own loop, failures
	// included, with what they delivered: after a partial number the next
	// read must start where the C library's scan left off.
	template< typename Read >
	std::vector< std::pair< bool , std::vector< char > > > Reads( const PN &factory , Read read )
	{
		std::vector< std::pair< bool , std::vector< char > > > all;
		// The number of attempts is fixed and the loop goes on after a failure, unlike
		// ReadWithFactory. Two readers that fail on the same token but stop at different
		// characters would differ in a later attempt.
		for( int k=0 ; k<8 ; k++ )
		{
			PN::VertexType v( P3( -7 , -7 , -7 ) , P3( -7 , -7 , -7 ) );
			const bool ok = read( v );
			// After a failed read an empty list stands in for the vertex, so whatever a reader
			// left in v does not count. What must agree is which attempts succeed and the bytes of
			// those that do.
			all.emplace_back( ok , ok ? Packed( factory , v ) : std::vector< char >() );
		}
		return all;
	}
}

TEST( PointReaders , PartialNumbersAreReadAsTheCLibraryReadsThem )
{
	PN factory = MakePN();
	const char *tokens[] =
	{
		"1e" , "1E+" , "1.5E-" , "0x1p" , "0x" , "0xg" , "0X1P+" , "0x.p" , "0x.8" , "-0x" , "0xp1" , "00x1" , "0xe+5" , "0x1p1f" ,
		"inf" , "-nan" , "nan(1)" , "infinity" , "infin" , "in" , "INFx" , "+i" , "-n" ,
		"+-1" , "1,5" , "1e+-2" , "1ee" , "1.5.5" , "..5" , ".e1" , "+.e" , "." , "-" , "e5" , "12e3e4" , "1e-400" , "1e400" ,
	};
	for( const char *token : tokens ) for( int place=0 ; place<3 ; place++ )
	{
		// The token opens a point, closes one, or ends the file.
		std::string text = place==0 ? std::string( token ) + " 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n" : place==1 ? std::string( "1 2 3 4 5 " ) + token + " 7 8 9 10 11 12 13\n" : std::string( "1 2 3 4 5 6 7 8 9 10 11 " ) + token;
		SCOPED_TRACE( text );
		ScratchFile file( "token.txt" );
		file.write( text );
		// The stream and the factory's scan have separate handles on the file and so separate
		// positions. The order in which the two Reads calls below are evaluated therefore makes no
		// difference.
		ASCIIInputDataStream< PN > stream( file.name().c_str() , factory );
		std::FILE *fp = std::fopen( file.name().c_str() , "r" );
		ASSERT_TRUE( fp );
		EXPECT_EQ( Reads( factory , [&]( PN::VertexType &v ){ return stream.read( v ); } ) , Reads( factory , [&]( PN::VertexType &v ){ return factory.readASCII( fp , v ); } ) );
		std::fclose( fp );
	}
}

TEST( PointReaders , TextReaderOfDoubleVertices )
{
	// Six doubles make the packed form of twelve floats: the text reader
	// must still take six numbers a vertex.
	const PND64 factory = MakePND64();
	ScratchFile file( "doubles.txt" );
	// The last value needs double precision: as a float 12.000000000001 would round to 12, so
	// passing through float on the way would be noticed.
	file.write( "1 2 3 4 5 6 7 8 9 10 11 12.000000000001\n" );
	ASCIIInputDataStream< PND64 > stream( file.name().c_str() , factory );
	std::vector< std::vector< char > > expected;
	std::FILE *fp = std::fopen( file.name().c_str() , "r" );
	PND64::VertexType v;
	while( factory.readASCII( fp , v ) ) expected.push_back( Packed( factory , v ) );
	std::fclose( fp );
	// Twelve numbers make two vertices of six. A reader that took twelve numbers for one vertex
	// would give a single one.
	EXPECT_EQ( expected.size() , 2u );
	EXPECT_EQ( ReadAll( stream , factory ) , expected );
}

TEST( PointReaders , TextReaderMatchesTheCLibraryOnALargeRandomFile )
{
	// Numbers of every form the block parse takes or hands to the C
	// library's scan, over several buffer refills; the values must agree to the bit.
	std::mt19937_64 random( 99 );
	// Turns 64 random bits into a double, so huge, tiny, infinite and NaN values turn up as well
	// as ordinary ones. It draws from the same seeded generator as the rest, which keeps the file
	// the same from run to run.
	auto any = [&]( void ){ std::uint64_t bits = random() ; double d ; std::memcpy( &d , &bits , sizeof(d) ) ; return d; };
	// The lengths of these two lists, 12 and 7, are written out as the divisors below and have to
	// be changed along with them.
	const char *named[] = { "inf" , "-inf" , "nan" , "-nan" , "1e400" , "-1e-400" , "INFINITY" , "5." , ".5" , "-.5e-3" , "0x1.8p3" , "1E+5" };
	const char *blanks[] = { " " , "\n" , "\t" , "  " , "\r\n" , " \v " , "\f" };
	std::string text;
	char word[128];
	for( int i=0 ; i<240000 ; i++ )
	{
		const double u = std::uniform_real_distribution< double >( -2 , 2 )( random );
		switch( random()%12 )
		{
			case 0: std::snprintf( word , sizeof(word) , "%.17g" , any() ) ; break;
			case 1: std::snprintf( word , sizeof(word) , "%.9g" , (double)(float)u ) ; break;
			// Products this small lie below the normal range of float, so the conversion ends in a
			// subnormal value or zero.
			case 2: std::snprintf( word , sizeof(word) , "%e" , u*1e-40 ) ; break;
			case 3: std::snprintf( word , sizeof(word) , "%a" , u ) ; break;
			case 4: std::snprintf( word , sizeof(word) , "+%g" , std::fabs( u ) ) ; break;
			case 5: std::snprintf( word , sizeof(word) , "%s" , named[ random()%12 ] ) ; break;
			// Printing 0 with a zero-padded width of 20 to 49 gives that many zeros, for example
			// "1." followed by 20 zeros and a 1. The digits go far beyond what a double can hold.
			case 6: std::snprintf( word , sizeof(word) , "1.%0*d1" , (int)( 20 + random()%30 ) , 0 ) ; break;
			case 7: std::snprintf( word , sizeof(word) , "%.20g" , u*1e-310 ) ; break;
			default: std::snprintf( word , sizeof(word) , "%g" , u ) ; break;
		}
		text += word;
		// Each separator has at least one blank, so two words cannot run together into one number.
		text += blanks[ random()%7 ];
	}
	ASSERT_GT( text.size() , 3u<<20 );
	PN factory = MakePN();
	ScratchFile file( "random.txt" );
	file.write( text );
	ASCIIInputDataStream< PN > stream( file.name().c_str() , factory );
	const std::vector< std::vector< char > > expected = ReadWithFactory( file.name() , factory );
	// There are 240000 words and each must count as one number, six to a vertex, which makes
	// 40000. A smaller result would mean that the factory's scan had stopped early and the
	// comparison below covered just part of the file.
	EXPECT_EQ( expected.size() , 40000u );
	EXPECT_EQ( ReadAll( stream , factory ) , expected );
}
