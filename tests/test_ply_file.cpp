// PlyFile: names, headers (read and written), item bodies in the three
// encodings, value conversions, kept properties and elements, and hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>

#include "PlyFile.h"
#include "test_ply_util.h"

using namespace Sorvane;
using PlyTest::ScratchDir;
using PlyTest::WriteFile;
using PlyTest::ReadFile;

namespace
{
	// The element names are copied out even when the open fails and null comes back, so callers
	// must test the pointer and not the list. The file type and version stay in locals; a test
	// that needs the type reads file_type from the object. The caller deletes the returned object.
	PlyFile *OpenRead( const std::string &name , std::vector< std::string > *names=nullptr )
	{
		std::vector< std::string > elementNames;
		int fileType;
		float version;
		PlyFile *ply = PlyFile::open_for_reading( name , elementNames , fileType , version );
		if( names ) *names = elementNames;
		return ply;
	}

	// Null comes back when the file cannot be created, as with a missing folder. The version lands
	// in a local and is dropped. The caller owns the object, and deleting it closes the file, so a
	// test must delete or close it before it reads the bytes back.
	PlyFile *OpenWrite( const std::string &name , const std::vector< std::string > &elements , int fileType )
	{
		float version;
		return PlyFile::open_for_writing( name , elements , fileType , version );
	}

	// Builds a file from header lines and a body.
	std::string Header( const std::string &format , const std::string &rest ){ return "ply\nformat " + format + " 1.0\n" + rest + "end_header\n"; }
}

TEST( PlyFile , TypeTablesAndNames )
{
	// A type's code is its index here. Codes 11 to 20 are second spellings of 1 to 10 in a
	// different order: uint8 is 12 while uchar is 5, both one byte. The two are not folded
	// together, so a header written with one spelling is read back with the same one.
	const char *names[] = { "invalid" , "char" , "short" , "int" , "longlong" , "uchar" , "ushort" , "uint" , "ulonglong" , "float" , "double" , "int8" , "uint8" , "int16" , "uint16" , "int32" , "uint32" , "int64" , "uint64" , "float32" , "float64" };
	const int sizes[] = { 0 , 1 , 2 , 4 , 8 , 1 , 2 , 4 , 8 , 4 , 8 , 1 , 1 , 2 , 2 , 4 , 4 , 8 , 8 , 4 , 8 };
	for( int t=0 ; t<PLY_TYPE_COUNT ; t++ )
	{
		EXPECT_STREQ( PlyTypeNames[t] , names[t] );
		EXPECT_EQ( PlyTypeSizes[t] , sizes[t] );
		EXPECT_EQ( get_prop_type( names[t] ) , t ) << names[t];
	}
	// Type names match by exact case. An unknown name gives 0, the code of "invalid", and is not
	// an error at this point.
	EXPECT_EQ( get_prop_type( "Float" ) , 0 );
	EXPECT_EQ( PLY::Type< float >() , 9 );
	EXPECT_EQ( PLY::Type< unsigned char >() , 5 );
	EXPECT_EQ( PLY::Type< char >() , 1 );
	EXPECT_EQ( PLY::Type< int >() , 3 );
	EXPECT_EQ( PLY::Type< unsigned int >() , 7 );
	EXPECT_EQ( PLY::Type< double >() , 10 );
	// EXPECT_EXIT runs the statement in a child process, so the exit leaves this run alive, and
	// matches the pattern against the child's stderr. The pattern also fixes the layout of an
	// error: a line with the [ERROR] tag, a second line, then the message behind eight blanks.
	EXPECT_EXIT( PLY::Type< short >() , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n        Unrecognized scalar type: short" );
	// This ties the tests to a little-endian host. Later bodies are raw copies of memory placed
	// under a binary_little_endian header, which is right on such a host alone.
	EXPECT_EQ( PlyNativeFileType() , PLY_BINARY_LE );
}

TEST( PlyFile , FileNamesAndExtension )
{
	// The dot belongs to the extension, which is why "ply" and "aply" fail while the bare ".ply"
	// passes. Letter case does not matter, and the extension must end the name, so "a.plyx" fails.
	struct { const char *name ; bool ply; } cases[] = { { "a.ply" , true } , { "scan.PLY" , true } , { "x.Ply" , true } , { ".ply" , true } , { "ply" , false } , { "mesh" , false } , { "a.plyx" , false } , { "aply" , false } };
	for( auto c : cases ) EXPECT_EQ( HasPlyExtension( c.name ) , c.ply ) << c.name;

	ScratchDir dir;
	// Created name, then the name it lands on.
	struct { const char *given , *actual; } files[] = { { "mesh" , "mesh.ply" } , { "mesh.PLY" , "mesh.PLY" } , { "a.ply" , "a.ply" } , { "ply" , "ply.ply" } };
	// Reading back by the given name, not the actual one, shows that opening for reading completes
	// a name the same way as opening for writing: "mesh" finds mesh.ply. "ply" has no dot and so
	// becomes ply.ply.
	for( auto f : files )
	{
		PlyFile *ply = OpenWrite( dir.file( f.given ) , { "vertex" } , PLY_ASCII );
		ASSERT_TRUE( ply );
		ply->header_complete();
		delete ply;
		EXPECT_TRUE( std::filesystem::exists( dir.file( f.actual ) ) ) << f.given;
		PlyFile *in = OpenRead( dir.file( f.given ) );
		EXPECT_TRUE( in ) << f.given;
		delete in;
	}
	// An extension in capitals counts as present, so no second one may be added behind it.
	EXPECT_FALSE( std::filesystem::exists( dir.file( "mesh.PLY.ply" ) ) );
	// A file that does not exist gives null and lets the program go on, unlike a malformed header,
	// which ends it.
	EXPECT_EQ( OpenRead( dir.file( "missing" ) ) , nullptr );
}

TEST( PlyFile , WritingReplacesWhatTheFileHeld )
{
	// An empty file is written into as it is, a longer one is cut to the new
	// bytes, and a new one gets the permissions fopen would give it.
	ScratchDir dir;
	const std::string expected = "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n";
	// A null "before" means that the file does not exist yet, while an empty string means that it
	// exists with no bytes. The two must stay apart, since the permission check below applies to
	// the first alone.
	struct { const char *name ; const char *before; } cases[] = { { "new.ply" , nullptr } , { "empty.ply" , "" } , { "longer.ply" , "ply\nformat ascii 1.0\ncomment an older and much longer file than the new one\nelement vertex 0\nend_header\n" } };
	// The new file's mode depends on the process mask. With 022 fixed here, fopen's 0666 becomes
	// 0644 whatever the user's own setting is. The old mask is kept to be restored after the loop,
	// because it applies to the whole process.
	const mode_t mask = ::umask( 022 );
	for( auto c : cases )
	{
		const std::string name = dir.file( c.name );
		if( c.before ) WriteFile( name , c.before );
		PlyFile *ply = OpenWrite( name , { "vertex" } , PLY_ASCII );
		ASSERT_TRUE( ply ) << c.name;
		ply->element_count( "vertex" , 0 );
		ply->header_complete();
		// Closing and then deleting must work together: the destructor runs on an object whose
		// file is already closed.
		ply->close();
		delete ply;
		EXPECT_EQ( ReadFile( name ) , expected ) << c.name;
		// The other two files were made by WriteFile before the open, so their modes say nothing
		// about the writer.
		if( !c.before ){ EXPECT_EQ( std::filesystem::status( name ).permissions() , std::filesystem::perms( 0644 ) ) << c.name; }
	}
	::umask( mask );
	EXPECT_EQ( OpenWrite( dir.file( "missing/folder.ply" ) , { "vertex" } , PLY_ASCII ) , nullptr );
}

TEST( PlyFile , HeaderBytesOfTheExample )
{
	ScratchDir dir;
	PlyFile *ply = OpenWrite( dir.file( "h.ply" ) , { "vertex" , "face" } , PLY_BINARY_NATIVE );
	ASSERT_TRUE( ply );
	// The native request is resolved to a concrete byte order, and that order is what the header
	// names.
	EXPECT_EQ( ply->file_type , PLY_BINARY_LE );
	ply->element_count( "vertex" , 8 );
	// The offsets 0, 4 and 8 are places in the caller's record. They steer put_element and leave
	// no trace in the header, where the order of the calls decides the order of the properties.
	for( int d=0 ; d<3 ; d++ ) ply->describe_property( "vertex" , PlyProperty( std::string( 1 , "xyz"[d] ) , PLY_FLOAT , PLY_FLOAT , 4*d ) );
	ply->element_count( "face" , 6 );
	// The arguments run: name, item type on disk, item type in memory, offset of the array
	// pointer, list flag, count type on disk, count type in memory, offset of the count. Here an
	// int count sits at 0 and the pointer at 8, after four bytes of padding. The header puts the
	// count type before the item type, the reverse of this order.
	ply->describe_property( "face" , PlyProperty( "vertex_indices" , PLY_INT , PLY_INT , 8 , 1 , PLY_INT , PLY_INT , 0 ) );
	ply->header_complete();
	delete ply;
	EXPECT_EQ( ReadFile( dir.file( "h.ply" ) ) , "ply\nformat binary_little_endian 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float z\nelement face 6\nproperty list int int vertex_indices\nend_header\n" );

	// Other encodings, comments, obj_info, a big count.
	struct { int type ; const char *format; } formats[] = { { PLY_ASCII , "ascii" } , { PLY_BINARY_BE , "binary_big_endian" } , { PLY_BINARY_LE , "binary_little_endian" } };
	for( auto f : formats )
	{
		ply = OpenWrite( dir.file( "g.ply" ) , { "e" } , f.type );
		ply->comments.push_back( "made by hand" );
		ply->obj_info.push_back( "x" );
		// The count exceeds 2^32, so it comes out right only if it stays in 64 bits all the way
		// from the argument to the header text.
		ply->element_count( "e" , 5000000000ull );
		// The disk type alone reaches the header, in its own spelling: PLY_UINT_8 gives "uint8"
		// although the memory type is PLY_UCHAR.
		ply->describe_property( "e" , PlyProperty( "q" , PLY_UINT_8 , PLY_UCHAR , 0 ) );
		ply->header_complete();
		delete ply;
		EXPECT_EQ( ReadFile( dir.file( "g.ply" ) ) , std::string( "ply\nformat " ) + f.format + " 1.0\ncomment made by hand\nobj_info x\nelement e 5000000000\nproperty uint8 q\nend_header\n" );
	}
}

TEST( PlyFile , WriterErrors )
{
	ScratchDir dir;
	EXPECT_EXIT( { PlyFile *p = OpenWrite( dir.file( "a" ) , { "v" } , 0 ) ; p->header_complete(); } , ::testing::ExitedWithCode( 1 ) , "Bad file type: 0" );
	// Valid codes end at 20, so 21 is the first one past the table and must be refused before it
	// is used as an index into the names.
	EXPECT_EXIT( { PlyFile *p = OpenWrite( dir.file( "a" ) , { "v" } , PLY_ASCII ) ; p->describe_property( "v" , PlyProperty( "x" , 21 , PLY_FLOAT , 0 ) ) ; p->header_complete(); } , ::testing::ExitedWithCode( 1 ) , "Bad data code: 21" );
	EXPECT_EXIT( { PlyFile *p = OpenWrite( dir.file( "a" ) , { "v" } , PLY_ASCII ) ; p->element_count( "w" , 1 ); } , ::testing::ExitedWithCode( 1 ) , "Can't find element 'w'" );
	EXPECT_EXIT( { PlyFile *p = OpenWrite( dir.file( "a" ) , { "v" } , PLY_ASCII ) ; p->put_element_setup( "w" ); } , ::testing::ExitedWithCode( 1 ) , "Can't find element 'w'" );
	// An unknown element in describe_property is only a warning.
	EXPECT_EXIT( { PlyFile *p = OpenWrite( dir.file( "a" ) , { "v" } , PLY_ASCII ) ; p->describe_property( "w" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , 0 ) ) ; p->header_complete() ; delete p ; std::exit( p ? 0 : 2 ); } , ::testing::ExitedWithCode( 0 ) , "\\[WARNING\\][^\n]*\n[^\n]*\n          Can't find element 'w'" );
	// A record whose list count is negative is not written.
	auto negative = [&]( void )
	{
		PlyFile *p = OpenWrite( dir.file( "a" ) , { "f" } , PLY_BINARY_LE );
		p->element_count( "f" , 1 );
		p->describe_property( "f" , PlyProperty( "l" , PLY_INT , PLY_INT , 8 , 1 , PLY_INT , PLY_INT , 0 ) );
		p->header_complete();
		p->put_element_setup( "f" );
		// The comma between these braces stands outside any parentheses, so as a direct argument
		// of EXPECT_EXIT it would split the statement in two. Inside the lambda it does no harm.
		// The null pointer also means that the count has to be judged before an item is touched.
		struct { int n ; int *v; } face = { -2 , nullptr };
		p->put_element( &face );
	};
	EXPECT_EXIT( negative() , ::testing::ExitedWithCode( 1 ) , "Negative list count" );
}

TEST( PlyFile , FullDiskIsAnError )
{
	// On Linux a write to /dev/full fails with "no space left on device", which gives a full disk
	// without filling one. Other systems lack the device, so the test is skipped there.
	if( !std::filesystem::exists( "/dev/full" ) ) GTEST_SKIP() << "no /dev/full";
	ScratchDir dir;
	// The link gives the device a name that ends in .ply. The bare path has no extension, and the
	// writer would add one and create a different file.
	std::filesystem::create_symlink( "/dev/full" , dir.path / "full.ply" );
	const std::string name = dir.file( "full.ply" );
	// A header alone stays in the buffer until the file is closed.
	EXPECT_EXIT( { PlyFile *p = OpenWrite( name , { "v" } , PLY_ASCII ) ; p->header_complete() ; delete p ; std::exit( 0 ); } , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\]" );
	// Many binary items overflow the buffer while they are written.
	EXPECT_EXIT(
		{
			PlyFile *p = OpenWrite( name , { "v" } , PLY_BINARY_LE );
			p->element_count( "v" , 1<<20 );
			p->describe_property( "v" , PlyProperty( "x" , PLY_DOUBLE , PLY_DOUBLE , 0 ) );
			p->header_complete();
			p->put_element_setup( "v" );
			double x = 1;
			for( int i=0 ; i<(1<<20) ; i++ ) p->put_element( &x );
			delete p;
			std::exit( 0 );
		} , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n        Failed to write binary item" );
}

TEST( PlyFile , HeaderParsing )
{
	ScratchDir dir;
	const std::string name = dir.file( "h.ply" );
	// The header mixes CRLF with plain line ends and tabs with blanks. The unknown keyword
	// "frobnicate" has to be passed over without ending the header. The type "Float" is unknown
	// too, but its property must stay in the list, because dropping it would shift the columns of
	// the body.
	WriteFile( name ,
		"ply\r\n"
		"format\tascii 2.5\r\n"
		"comment   made by hand  \n"
		"comment\r\n"
		"obj_info x\n"
		"frobnicate 1 2\n"
		"element vertex 2\n"
		"property float x\n"
		"property\tuint8 q\n"
		"property Float w\n"
		"element face 0\n"
		"property list uchar int vertex_indices\n"
		"end_header\n"
		"1 2 3\n4 5 6\n" );
	std::vector< std::string > names;
	int fileType = 0;
	float version = 0;
	PlyFile *ply = PlyFile::open_for_reading( name , names , fileType , version );
	ASSERT_TRUE( ply );
	EXPECT_EQ( fileType , PLY_ASCII );
	// A version other than 1.0 is reported as it stands and does not stop the open.
	EXPECT_FLOAT_EQ( version , 2.5f );
	EXPECT_EQ( names , ( std::vector< std::string >{ "vertex" , "face" } ) );
	// Blanks between the keyword and the text are dropped and those at the end are kept. A bare
	// "comment" line gives an empty string, not nothing, so the number of comments is preserved.
	EXPECT_EQ( ply->comments , ( std::vector< std::string >{ "made by hand  " , "" } ) );
	EXPECT_EQ( ply->obj_info , ( std::vector< std::string >{ "x" } ) );
	// Seeded with a value the header does not contain, so that a count left unset would show.
	std::size_t count = 99;
	std::vector< PlyProperty > props = ply->get_element_description( "vertex" , count );
	EXPECT_EQ( count , 2u );
	ASSERT_EQ( props.size() , 3u );
	EXPECT_EQ( props[0].name , "x" );
	EXPECT_EQ( props[0].disk_type , PLY_FLOAT );
	EXPECT_EQ( props[1].disk_type , 12 );
	// An unknown type name does not fail the header. It fails when an item is read, as the "Bad
	// type: 0" case further down shows.
	EXPECT_EQ( props[2].disk_type , 0 );
	props = ply->get_element_description( "face" , count );
	EXPECT_EQ( count , 0u );
	ASSERT_EQ( props.size() , 1u );
	EXPECT_EQ( props[0].list , 1 );
	EXPECT_EQ( props[0].count_disk_type , 5 );
	EXPECT_EQ( props[0].disk_type , 3 );
	// For an element the file lacks, the list is empty and the count argument is left alone. A
	// caller must therefore look at the list, not at the count, to learn whether the element
	// exists.
	count = 7;
	EXPECT_TRUE( ply->get_element_description( "edge" , count ).empty() );
	EXPECT_EQ( count , 7u );
	// A property that the file lacks gives 0 and no error, so callers can ask for optional ones.
	EXPECT_EQ( ply->get_property( "vertex" , PlyProperty( "nx" , PLY_FLOAT , PLY_FLOAT , 0 ) ) , 0 );
	// The request names double for the disk type as well, against the float in the header. Memory
	// type and offset are taken from the request, but the disk type has to stay the file's: with
	// double, a binary read would consume eight bytes where four were written.
	EXPECT_EQ( ply->get_property( "vertex" , PlyProperty( "x" , PLY_DOUBLE , PLY_DOUBLE , 16 ) ) , 1 );
	EXPECT_EQ( ply->elements[0].properties[0].prop.disk_type , PLY_FLOAT );	// the file's type wins
	EXPECT_EQ( ply->elements[0].properties[0].prop.memory_type , PLY_DOUBLE );
	EXPECT_EQ( ply->elements[0].properties[0].prop.offset , 16 );
	delete ply;

	// An empty line ends the header: what follows is body text.
	WriteFile( name , "ply\nformat ascii 1.0\nelement v 1\n\nproperty float x\nend_header\n" );
	ply = OpenRead( name );
	ASSERT_TRUE( ply );
	// The property line stands after the empty line, so it belongs to the body and "v" has no
	// properties.
	EXPECT_TRUE( ply->get_element_description( "v" , count ).empty() );
	delete ply;

	// Not PLY headers: opening gives none.
	const char *notPly[] = { "" , "plyx\nformat ascii 1.0\nend_header\n" , "ply\nformat ascii 1.0 extra\nend_header\n" , "ply\nformat ascii\nend_header\n" , "ply\nformat text 1.0\nend_header\n" };
	// Null means that the file is not recognised as PLY: a wrong first word, or a format line with
	// an extra word, no version or an unknown encoding. A header with no format line at all is a
	// different case and ends the program, as do the other malformed headers below.
	for( const char *text : notPly ){ WriteFile( name , text ) ; EXPECT_EQ( OpenRead( name ) , nullptr ) << text; }
}

TEST( PlyFile , LongLinesAreSplit )
{
	ScratchDir dir;
	const std::string name = dir.file( "l.ply" );
	// 4094 characters are read whole; of a longer line the 4095th reads as a blank.
	std::string comment( 4094-8 , 'a' );
	// The 8 taken off is the length of "comment " with its blank, so the two whole lines have 4094
	// and 4100 characters.
	std::string longer( 4100-8 , 'b' );
	WriteFile( name , "ply\nformat ascii 1.0\ncomment " + comment + "\ncomment " + longer + "\nend_header\n" );
	PlyFile *ply = OpenRead( name );
	ASSERT_TRUE( ply );
	ASSERT_EQ( ply->comments.size() , 2u );
	// The line end of a 4094-character line is the place that reads as a blank.
	EXPECT_TRUE( ply->comments[0]==comment + " " );
	// Of the 4100 characters the first 4094 are kept, 8 for the keyword and 4086 of the text, and
	// the 4095th turns into the blank. The remaining five letters become a line of their own,
	// which is passed over like an unknown keyword. That is why there are still two comments.
	EXPECT_TRUE( ply->comments[1]==std::string( 4094-8 , 'b' ) + " " );
	delete ply;
}

TEST( PlyFile , MalformedHeadersAreFatal )
{
	ScratchDir dir;
	const std::string name = dir.file( "m.ply" );
	// A count must begin with a digit, so "+1" is refused just like "-1" and "abc". The 20-digit
	// count is a number, but it lies above 2^64-1 = 18446744073709551615, and so it gets a message
	// of its own instead of wrapping to a small value.
	struct { const char *text , *message; } cases[] =
	{
		{ "ply\nformat ascii 1.0\nproperty float x\nelement v 1\nend_header\n1\n" , "Property before any element in ply header" } ,
		{ "ply\nformat ascii 1.0\nelement v\nend_header\n" , "Element line without a name and a count" } ,
		{ "ply\nformat ascii 1.0\nelement v 1\nproperty float\nend_header\n" , "Property line without a type and a name" } ,
		{ "ply\nformat ascii 1.0\nelement v 1\nproperty list uchar int\nend_header\n" , "List property line without count type, item type and name" } ,
		{ "ply\nelement v 1\nproperty float x\nend_header\n1\n" , "Ply header without a format line" } ,
		{ "ply\nformat ascii 1.0\nelement v -1\nend_header\n" , "Element count is not a number" } ,
		{ "ply\nformat ascii 1.0\nelement v +1\nend_header\n" , "Element count is not a number" } ,
		{ "ply\nformat ascii 1.0\nelement v abc\nend_header\n" , "Element count is not a number" } ,
		{ "ply\nformat ascii 1.0\nelement v 99999999999999999999\nend_header\n" , "Element count does not fit in 64 bits" } ,
	};
	for( auto c : cases )
	{
		WriteFile( name , c.text );
		// The message is pasted into a regular expression, so a new case whose text has
		// parentheses or other special characters must escape them.
		EXPECT_EXIT( OpenRead( name ) , ::testing::ExitedWithCode( 1 ) , std::string( "\\[ERROR\\][^\n]*\n[^\n]*\n        " ) + c.message ) << c.text;
	}
	// Characters after the count's digits are ignored; a count of 0 is valid.
	WriteFile( name , "ply\nformat ascii 1.0\nelement v 2xyz\nproperty float x\nelement w 0\nproperty float y\nend_header\n1\n2\n" );
	PlyFile *ply = OpenRead( name );
	ASSERT_TRUE( ply );
	std::size_t count;
	ply->get_element_description( "v" , count );
	EXPECT_EQ( count , 2u );
	ply->get_element_description( "w" , count );
	EXPECT_EQ( count , 0u );
	delete ply;
}

TEST( PlyFile , CountsTheFileCannotHoldAreFatal )
{
	ScratchDir dir;
	const std::string name = dir.file( "c.ply" );
	// Three floats make exactly one vertex of 12 bytes.
	float xyz[] = { 1 , 2 , 3 };
	// The first two bodies hold 12 bytes for 10^12 and for 2 vertices. The ascii one has 4
	// characters, while three one-digit values with separators take at least 5. A face needs at
	// least the one byte of its count, so 5 bytes cannot hold 2^64-1 of them.
	struct { std::string text ; const char *element; } cases[] =
	{
		{ Header( "binary_little_endian" , "element vertex 1000000000000\nproperty float x\nproperty float y\nproperty float z\n" ) + std::string( (const char *)xyz , 12 ) , "vertex" } ,
		{ Header( "binary_little_endian" , "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n" ) + std::string( (const char *)xyz , 12 ) , "vertex" } ,
		{ Header( "ascii" , "element vertex 3\nproperty float x\n" ) + "1\n2\n" , "vertex" } ,
		{ Header( "binary_little_endian" , "element face 18446744073709551615\nproperty list uchar int vertex_indices\n" ) + std::string( 5 , '\0' ) , "face" } ,
		// No end_header: the header ends at the end of the file, with no room for items.
		{ "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n" , "vertex" } ,
	};
	for( auto &c : cases )
	{
		WriteFile( name , c.text );
		std::string element = c.element;
		// The check runs before the count reaches the caller, who would typically size an array
		// with it.
		EXPECT_EXIT( { PlyFile *p = OpenRead( name ) ; std::size_t n ; p->get_element_description( element , n ); } , ::testing::ExitedWithCode( 1 ) , "Element '" + element + "' declares [0-9]+ items, more than the file holds" );
		// The same check has to guard this path on its own, since here the count comes straight
		// from the element table without a call to get_element_description.
		EXPECT_EXIT( { PlyFile *p = OpenRead( name ) ; p->get_other_element( element , p->elements[0].count ); } , ::testing::ExitedWithCode( 1 ) , "more than the file holds" );
	}
	// A count that the file does hold passes.
	WriteFile( name , Header( "binary_little_endian" , "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n" ) + std::string( (const char *)xyz , 12 ) );
	// The body is exactly as long as one vertex needs, so this pins the limit: a count that uses
	// up the file to its last byte is accepted.
	PlyFile *ply = OpenRead( name );
	std::size_t n = 0;
	EXPECT_EQ( ply->get_element_description( "vertex" , n ).size() , 3u );
	EXPECT_EQ( n , 1u );
	delete ply;
}

namespace
{
	// One 8-byte slot per type code 1..20 (slot t-1), read and written as the same type.
	struct AllTypes { unsigned char slot[20][8]; };

	// The slot is cleared first because the round trip compares all 8 bytes, and a narrow type
	// fills fewer. The copy goes through memcpy since the slots are plain bytes with no alignment
	// promised for T.
	template< typename T > void Put( AllTypes &r , int type , T v ){ std::memset( r.slot[type-1] , 0 , 8 ) ; std::memcpy( r.slot[type-1] , &v , sizeof(T) ); }

	// Extreme and ordinary values of every type that survive all three encodings
	// (ascii floats keep six significant digits; ascii uint words saturate at 2^31-1).
	std::vector< AllTypes > AllTypesItems( void )
	{
		// Item 0 holds the lowest values, item 1 the highest and item 2 ordinary ones. Floats and
		// doubles use values that six digits carry exactly through text, such as 12345.5.
		std::vector< AllTypes > items( 3 );
		for( int k=0 ; k<3 ; k++ )
		{
			AllTypes &r = items[k];
			// Each loop takes a code and its second spelling. The pairs are not a fixed distance
			// apart: int8 is 11 for char's 1, but int16 is 13 for short's 2.
			for( int t : { 1 , 11 } ) Put< std::int8_t >( r , t , k==0 ? INT8_MIN : k==1 ? INT8_MAX : -7 );
			for( int t : { 2 , 13 } ) Put< std::int16_t >( r , t , k==0 ? INT16_MIN : k==1 ? INT16_MAX : 1234 );
			for( int t : { 3 , 15 } ) Put< std::int32_t >( r , t , k==0 ? INT32_MIN : k==1 ? INT32_MAX : -99 );
			for( int t : { 4 , 17 } ) Put< std::int64_t >( r , t , k==0 ? INT64_MIN : k==1 ? INT64_MAX : 123456789012345ll );
			for( int t : { 5 , 12 } ) Put< std::uint8_t >( r , t , k==0 ? 0 : k==1 ? 255 : 128 );
			for( int t : { 6 , 14 } ) Put< std::uint16_t >( r , t , k==0 ? 0 : k==1 ? 65535 : 4321 );
			for( int t : { 7 , 16 } ) Put< std::uint32_t >( r , t , k==0 ? 0u : k==1 ? 2147483647u : 77u );
			for( int t : { 8 , 18 } ) Put< std::uint64_t >( r , t , k==0 ? 0ull : k==1 ? UINT64_MAX : 9876543210ull );
			for( int t : { 9 , 19 } ) Put< float >( r , t , k==0 ? -1.5f : k==1 ? 1e30f : 0.25f );
			for( int t : { 10 , 20 } ) Put< double >( r , t , k==0 ? -2.75 : k==1 ? 1e-300 : 12345.5 );
		}
		return items;
	}
}

TEST( PlyFile , EveryTypeRoundTripsInEveryEncoding )
{
	ScratchDir dir;
	const std::vector< AllTypes > items = AllTypesItems();
	for( int fileType : { PLY_ASCII , PLY_BINARY_BE , PLY_BINARY_LE } )
	{
		const std::string name = dir.file( fileType==PLY_ASCII ? "ascii.ply" : fileType==PLY_BINARY_BE ? "be.ply" : "le.ply" );
		PlyFile *ply = OpenWrite( name , { "e" } , fileType );
		ply->element_count( "e" , items.size() );
		// Slot t-1 starts at byte 8*(t-1), so int (code 3) lies at 16. Disk and memory types are
		// equal, which leaves the encoding itself as the thing under test.
		for( int t=1 ; t<=20 ; t++ ) ply->describe_property( "e" , PlyProperty( std::string( PlyTypeNames[t] ) , t , t , 8*(t-1) ) );
		ply->header_complete();
		ply->put_element_setup( "e" );
		for( const AllTypes &r : items ) ply->put_element( &r );
		delete ply;

		ply = OpenRead( name );
		ASSERT_TRUE( ply );
		EXPECT_EQ( ply->file_type , fileType );
		std::size_t count;
		std::vector< PlyProperty > props = ply->get_element_description( "e" , count );
		ASSERT_EQ( props.size() , 20u );
		for( int t=1 ; t<=20 ; t++ )
		{
			EXPECT_EQ( props[t-1].disk_type , t );
			EXPECT_EQ( ply->get_property( "e" , PlyProperty( std::string( PlyTypeNames[t] ) , t , t , 8*(t-1) ) ) , 1 );
		}
		for( const AllTypes &expected : items )
		{
			AllTypes r;
			// get_element writes as many bytes as the memory type has. The rest of each slot must
			// be zero already, or comparing 8 bytes would fail for the narrow types.
			std::memset( &r , 0 , sizeof(r) );
			ply->get_element( &r );
			for( int t=1 ; t<=20 ; t++ ) EXPECT_EQ( std::memcmp( r.slot[t-1] , expected.slot[t-1] , 8 ) , 0 ) << "type " << PlyTypeNames[t] << " in file type " << fileType;
		}
		delete ply;
	}
}

TEST( PlyFile , ListsRoundTripInEveryEncoding )
{
	ScratchDir dir;
	struct Rec { int n ; int pad ; void *items; };
	// (count type, item type) pairs; memory: int count, items of the item type.
	struct { int countType , itemType; } pairs[] = { { PLY_UCHAR , PLY_INT } , { PLY_INT , PLY_FLOAT } , { PLY_USHORT , PLY_DOUBLE } , { PLY_UINT_8 , PLY_INT_16 } };
	for( int fileType : { PLY_ASCII , PLY_BINARY_BE , PLY_BINARY_LE } ) for( auto pr : pairs )
	{
		const std::string name = dir.file( "l.ply" );
		std::vector< std::vector< double > > lists = { { 1 , -2 , 3 } , {} , { 7 } };
		const int memSize = PlyTypeSizes[pr.itemType];
		PlyFile *ply = OpenWrite( name , { "f" } , fileType );
		ply->element_count( "f" , lists.size() );
		ply->describe_property( "f" , PlyProperty( "l" , pr.itemType , pr.itemType , 8 , 1 , pr.countType , PLY_INT , 0 ) );
		ply->header_complete();
		ply->put_element_setup( "f" );
		for( auto &l : lists )
		{
			std::vector< char > items( l.size()*memSize );
			// Both the integer and the real form are set, so that store_item finds a proper value
			// whether the item type is an integer or a real one.
			for( std::size_t j=0 ; j<l.size() ; j++ ){ PlyValue v ; v.i = (int)l[j] , v.d = l[j] ; store_item( items.data() + j*memSize , pr.itemType , v ); }
			Rec r = { (int)l.size() , 0 , items.data() };
			ply->put_element( &r );
		}
		delete ply;

		ply = OpenRead( name );
		std::size_t count;
		ASSERT_EQ( ply->get_element_description( "f" , count ).size() , 1u );
		// The memory type is double here, whatever the file holds, so that one comparison serves
		// all four item types. The array that comes back is therefore laid out as doubles and not
		// as the item type that was written.
		ASSERT_EQ( ply->get_property( "f" , PlyProperty( "l" , pr.itemType , PLY_DOUBLE , 8 , 1 , pr.countType , PLY_INT , 0 ) ) , 1 );
		for( auto &l : lists )
		{
			// Count and pointer start with wrong values. An empty list must overwrite both, giving
			// 0 and null, and must not leave the old pointer for the caller to free.
			Rec r = { -1 , 0 , (void *)&r };
			ply->get_element( &r );
			ASSERT_EQ( r.n , (int)l.size() );
			if( l.empty() ){ EXPECT_EQ( r.items , nullptr ); }
			for( std::size_t j=0 ; j<l.size() ; j++ ) EXPECT_EQ( ( (double *)r.items )[j] , l[j] );
			// get_element allocates a new array for each non-empty list and the caller frees it.
			// For an empty list this is free of null, which does nothing.
			std::free( r.items );
		}
		delete ply;
	}
}

TEST( PlyFile , ConversionTable )
{
	auto from = []( int type , double v ) -> PlyValue
	{
		// Encode v into a record of the type, then decode it.
		unsigned char bytes[8] = {};
		PlyValue p;
		// Each value is rounded to 64 bits first and then cut to 32. A direct conversion of a
		// negative double to an unsigned type is undefined, whereas -1 as a 64-bit integer becomes
		// 4294967295 when it is cut.
		p.i = (std::int32_t)std::llround( v ) , p.u = (std::uint32_t)(std::int64_t)std::llround( v ) , p.ll = std::llround( v ) , p.ull = (std::uint64_t)std::llround( v ) , p.d = v;
		store_item( bytes , type , p );
		return get_stored_item( bytes , type );
	};
	// Decoding: signed, unsigned, 64-bit and real sources into the five forms.
	PlyValue v = from( PLY_SHORT , -1 );
	// A signed source is sign-extended into the 64-bit form, and the unsigned forms wrap from
	// there: -1 becomes 2^32-1 and 2^64-1.
	EXPECT_EQ( v.i , -1 ) ; EXPECT_EQ( v.u , 4294967295u ) ; EXPECT_EQ( v.ll , -1 ) ; EXPECT_EQ( v.ull , UINT64_MAX ) ; EXPECT_EQ( v.d , -1 );
	v = from( PLY_UINT , 4000000000. );
	// 4000000000 lies above 2^31-1, so the signed 32-bit form wraps to 4000000000 - 2^32 =
	// -294967296. The wider forms keep the value.
	EXPECT_EQ( v.i , (std::int32_t)-294967296 ) ; EXPECT_EQ( v.u , 4000000000u ) ; EXPECT_EQ( v.ll , 4000000000ll ) ; EXPECT_EQ( v.ull , 4000000000ull ) ; EXPECT_EQ( v.d , 4000000000. );
	{
		unsigned char bytes[8];
		std::int64_t big = 0x123456789ll;
		std::memcpy( bytes , &big , 8 );
		v = get_stored_item( bytes , PLY_INT_64 );
		// The value has nine hex digits, and the 32-bit forms keep the lower eight. A 64-bit
		// integer source is cut in this way, where a real source of the same size would be
		// clamped.
		EXPECT_EQ( v.i , 0x23456789 ) ; EXPECT_EQ( v.u , 0x23456789u ) ; EXPECT_EQ( v.ll , big ) ; EXPECT_EQ( v.d , (double)big );
		std::uint64_t ubig = UINT64_MAX;
		std::memcpy( bytes , &ubig , 8 );
		v = get_stored_item( bytes , PLY_ULONGLONG );
		EXPECT_EQ( v.ll , -1 ) ; EXPECT_EQ( v.ull , UINT64_MAX ) ; EXPECT_EQ( v.u , 0xffffffffu );
		float f = -2.7f;
		std::memcpy( bytes , &f , 4 );
		v = get_stored_item( bytes , PLY_FLOAT );
		// Reals are cut toward zero, so -2.7 gives -2. The two unsigned forms then differ: u is
		// the wrapped 2^32-2, while ull stops at 0.
		EXPECT_EQ( v.i , -2 ) ; EXPECT_EQ( v.ll , -2 ) ; EXPECT_EQ( v.u , 4294967294u ) ; EXPECT_EQ( v.ull , 0u ) ; EXPECT_EQ( v.d , (double)f );
	}
	// Encoding narrows by keeping low bits, never clamps.
	auto encode = []( int type , const PlyValue &p ){ unsigned char bytes[8] = {} ; store_item( bytes , type , p ) ; return get_stored_item( bytes , type ); };
	PlyValue real = PlyValue();
	// 300 is 256 + 44, so a one-byte type keeps 44. The float case takes d instead and keeps the
	// fraction, rounded to float precision.
	real.d = 300.7 , real.i = 300 , real.u = 300 , real.ll = 300 , real.ull = 300;
	EXPECT_EQ( encode( PLY_UCHAR , real ).u , 44u );
	EXPECT_EQ( encode( PLY_CHAR , real ).i , 44 );
	EXPECT_EQ( encode( PLY_FLOAT , real ).d , (double)300.7f );
	{
		unsigned char bytes[8] = {};
		std::int32_t minusOne = -1;
		std::memcpy( bytes , &minusOne , 4 );
		PlyValue p = get_stored_item( bytes , PLY_INT );
		EXPECT_EQ( encode( PLY_UINT , p ).u , 4294967295u );
		EXPECT_EQ( encode( PLY_UCHAR , p ).u , 255u );
		EXPECT_EQ( encode( PLY_USHORT , p ).u , 65535u );
	}

	// Reals that do not fit an integer form clamp; not-a-number gives 0.
	struct { double d ; std::int32_t i ; std::uint32_t u ; std::int64_t ll ; std::uint64_t ull; } clamps[] =
	{
		{  1e300 , INT32_MAX , 0xffffffffu , INT64_MAX , UINT64_MAX } ,
		{ -1e300 , INT32_MIN , 0u , INT64_MIN , 0u } ,
		{ std::numeric_limits< double >::quiet_NaN() , 0 , 0u , 0 , 0u } ,
		{ 3e9 , INT32_MAX , 3000000000u , 3000000000ll , 3000000000ull } ,
		{ -5.5 , -5 , 4294967291u , -5 , 0u } ,
	};
	// The 32-bit unsigned form equals the low 32 bits of the signed 64-bit one in each row: -5.5
	// gives -5 and so 4294967291, 1e300 gives 2^63-1 and so 0xffffffff, and -1e300 gives -2^63 and
	// so 0. The signed 32-bit form clamps at its own limits, as 3e9 shows.
	for( auto c : clamps )
	{
		unsigned char bytes[8];
		std::memcpy( bytes , &c.d , 8 );
		PlyValue p = get_stored_item( bytes , PLY_DOUBLE );
		EXPECT_EQ( p.i , c.i ) << c.d;
		EXPECT_EQ( p.u , c.u ) << c.d;
		EXPECT_EQ( p.ll , c.ll ) << c.d;
		EXPECT_EQ( p.ull , c.ull ) << c.d;
	}

	// Ascii words.
	EXPECT_EQ( get_ascii_item( "abc" , PLY_INT ).i , 0 );
	// Words for types of up to 32 bits are read leniently: the leading number counts, the rest is
	// ignored, and a word without a number gives 0.
	EXPECT_EQ( get_ascii_item( "-17xyz" , PLY_SHORT ).i , -17 );
	// Even an unsigned 32-bit type takes its word through the signed range. 3000000000 stops at
	// 2^31-1, and "-1" further down wraps to 2^32-1. A file with larger values in an ascii uint
	// column loses them, whereas the 64-bit type keeps the number.
	EXPECT_EQ( get_ascii_item( "3000000000" , PLY_UINT ).u , 2147483647u );
	EXPECT_EQ( get_ascii_item( "3000000000" , PLY_UINT_64 ).ull , 3000000000ull );
	EXPECT_EQ( get_ascii_item( "99999999999" , PLY_INT ).i , INT32_MAX );
	EXPECT_EQ( get_ascii_item( "-1" , PLY_UINT ).u , 4294967295u );
	EXPECT_EQ( get_ascii_item( "-9223372036854775808" , PLY_INT_64 ).ll , INT64_MIN );
	EXPECT_EQ( get_ascii_item( "18446744073709551615" , PLY_ULONGLONG ).ull , UINT64_MAX );
	EXPECT_DOUBLE_EQ( get_ascii_item( "2.5e3" , PLY_FLOAT ).d , 2500. );
	EXPECT_EQ( get_ascii_item( "1e300" , PLY_DOUBLE ).i , INT32_MAX );
	EXPECT_EQ( get_ascii_item( "nan" , PLY_FLOAT ).i , 0 );
	EXPECT_EQ( get_ascii_item( "x" , PLY_DOUBLE ).d , 0. );
	// The 64-bit types are strict where the narrower ones are lenient: a word that is no number or
	// does not fit ends the program.
	EXPECT_EXIT( get_ascii_item( "abc" , PLY_INT_64 ) , ::testing::ExitedWithCode( 1 ) , "Not a 64-bit integer: abc" );
	EXPECT_EXIT( get_ascii_item( "99999999999999999999" , PLY_LONGLONG ) , ::testing::ExitedWithCode( 1 ) , "Not a 64-bit integer" );
	// A minus sign is refused for the unsigned 64-bit type. It does not wrap as it does for uint.
	EXPECT_EXIT( get_ascii_item( "-1" , PLY_UINT_64 ) , ::testing::ExitedWithCode( 1 ) , "Not an unsigned 64-bit integer: -1" );
	EXPECT_EXIT( get_ascii_item( "1" , 0 ) , ::testing::ExitedWithCode( 1 ) , "Bad type: 0" );
	// The null pointer makes the order visible: the type code has to be checked before any byte is
	// written, and in the same way before any byte is read in the next case.
	EXPECT_EXIT( store_item( nullptr , 21 , PlyValue() ) , ::testing::ExitedWithCode( 1 ) , "Bad type: 21" );
	EXPECT_EXIT( get_stored_item( nullptr , -1 ) , ::testing::ExitedWithCode( 1 ) , "Bad type: -1" );
}

TEST( PlyFile , ByteOrderAndAsciiFormat )
{
	ScratchDir dir;
	const std::string name = dir.file( "b.ply" );
	// The float 1 is 0x3F800000, so the two byte orders are mirror images. The explicit length of
	// 4 is needed because the strings contain zero bytes, at which a plain C string would end,
	// right at the start for the little-endian one.
	struct { int type ; std::string body; } orders[] = { { PLY_BINARY_BE , std::string( "\x3F\x80\x00\x00" , 4 ) } , { PLY_BINARY_LE , std::string( "\x00\x00\x80\x3F" , 4 ) } , { PLY_ASCII , "1 \n" } };
	for( auto &o : orders )
	{
		PlyFile *ply = OpenWrite( name , { "v" } , o.type );
		ply->element_count( "v" , 1 );
		ply->describe_property( "v" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , 0 ) );
		ply->header_complete();
		ply->put_element_setup( "v" );
		float one = 1;
		ply->put_element( &one );
		delete ply;
		const std::string file = ReadFile( name );
		EXPECT_EQ( file.substr( file.size()-o.body.size() ) , o.body );
		ply = OpenRead( name );
		std::size_t n;
		ply->get_element_description( "v" , n );
		ply->get_property( "v" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , 0 ) );
		float x = 0;
		ply->get_element( &x );
		EXPECT_EQ( x , 1.f );
		delete ply;
	}

	// Ascii: six significant digits, each value followed by a blank, each item a line.
	PlyFile *ply = OpenWrite( name , { "v" } , PLY_ASCII );
	ply->element_count( "v" , 2 );
	ply->describe_property( "v" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , 0 ) );
	ply->describe_property( "v" , PlyProperty( "c" , PLY_UCHAR , PLY_FLOAT , 4 ) );
	// The record below has x at 0, c at 4, the count at 8 and the pointer at 16, the last pushed
	// there by the padding int. The items are ints in memory and int64 in the header.
	ply->describe_property( "v" , PlyProperty( "l" , PLY_INT_64 , PLY_INT , 16 , 1 , PLY_UCHAR , PLY_INT , 8 ) );
	ply->header_complete();
	ply->put_element_setup( "v" );
	struct { float x , c ; int n ; int pad ; int *items; } r;
	int items[] = { -3 , 4 };
	r = { 0.1f , 300.7f , 2 , 0 , items };
	ply->put_element( &r );
	r = { 1234567.f , -1.f , 0 , 0 , nullptr };
	ply->put_element( &r );
	delete ply;
	const std::string file = ReadFile( name );
	// Ascii integers print the whole 32-bit form, unlike binary values, which keep the low bits.
	EXPECT_EQ( file.substr( file.find( "end_header\n" )+11 ) , "0.1 300 2 -3 4 \n1.23457e+06 4294967295 0 \n" );
}

TEST( PlyFile , AsciiItems )
{
	ScratchDir dir;
	const std::string name = dir.file( "a.ply" );
	struct Face { int n ; int pad ; int *v; };
	// An ascii item is a line. The two extra 9s after the first face are dropped with the rest of
	// that line and not taken as the next count. The leading tab and the carriage return in the
	// last line count as blanks.
	WriteFile( name , Header( "ascii" , "element face 3\nproperty list uchar int vertex_indices\n" ) + "3 0 1 2 9 9\n0\n\t4 5 6 7 8\r\n" );
	PlyFile *ply = OpenRead( name );
	std::size_t n;
	ply->get_element_description( "face" , n );
	ASSERT_EQ( ply->get_property( "face" , PlyProperty( "vertex_indices" , PLY_INT , PLY_INT , 8 , 1 , PLY_UCHAR , PLY_INT , 0 ) ) , 1 );
	Face f = { -1 , 0 , nullptr };
	ply->get_element( &f );
	ASSERT_EQ( f.n , 3 );
	EXPECT_EQ( std::vector< int >( f.v , f.v+3 ) , ( std::vector< int >{ 0 , 1 , 2 } ) );
	std::free( f.v );
	f.v = (int *)&f;
	ply->get_element( &f );
	EXPECT_EQ( f.n , 0 );
	EXPECT_EQ( f.v , nullptr );
	ply->get_element( &f );
	ASSERT_EQ( f.n , 4 );
	EXPECT_EQ( std::vector< int >( f.v , f.v+4 ) , ( std::vector< int >{ 5 , 6 , 7 , 8 } ) );
	std::free( f.v );
	delete ply;
}

TEST( PlyFile , TruncatedAndLyingBodiesAreFatal )
{
	ScratchDir dir;
	const std::string name = dir.file( "t.ply" );
	// Exit code 0 is kept for a body that reads without an error. A case that should fail but does
	// not thus shows up as a wrong code instead of hanging or passing.
	auto readAll = [&]( const std::string &element , int items , const PlyProperty &bind )
	{
		PlyFile *p = OpenRead( name );
		std::size_t n;
		p->get_element_description( element , n );
		p->get_property( element , bind );
		// The record has room for either binding: a float at 0, or a count at 0 with a pointer at
		// 8, which is why it is aligned to 8.
		alignas( 8 ) char record[64] = {};
		for( int i=0 ; i<items ; i++ ) p->get_element( record );
		std::exit( 0 );
	};
	const PlyProperty x( "x" , PLY_FLOAT , PLY_FLOAT , 0 );
	const PlyProperty list( "l" , PLY_INT , PLY_INT , 8 , 1 , PLY_INT , PLY_INT , 0 );
	const std::string lists = "element f 1\nproperty list int int l\n";
	auto bytes = []( std::initializer_list< std::int32_t > values ){ std::string s ; for( std::int32_t v : values ) s += PlyTest::Bytes( v ) ; return s; };
	// These counts pass the check on what the file can hold, so the error has to come from reading
	// the items. Values that are not bound must be present too: the missing y and the short
	// unbound list both fail although x alone was asked for. An unsigned count of 3000000000 turns
	// negative in the int count and is refused. An empty line in an ascii body ends the data, even
	// with more lines after it.
	struct { std::string text ; const char *element ; int items ; PlyProperty bind ; const char *message; } cases[] =
	{
		{ Header( "ascii" , "element v 2\nproperty float x\nproperty float y\n" ) + "1 2\n3\n" , "v" , 2 , x , "Too few values in an item of element 'v'" } ,
		{ Header( "ascii" , "element v 2\nproperty float x\n" ) + "1\n\n2\n" , "v" , 2 , x , "Unexpected end of file" } ,
		{ Header( "ascii" , lists ) + "3 1 2\n" , "f" , 1 , list , "Too few values in an item of element 'f'" } ,
		{ Header( "ascii" , lists ) + "-1 5\n" , "f" , 1 , list , "Negative list count in element 'f': -1" } ,
		{ Header( "ascii" , "element v 1\nproperty Float x\n" ) + "1\n" , "v" , 1 , x , "Bad type: 0" } ,
		{ Header( "binary_little_endian" , "element v 1\nproperty float x\nproperty list uchar float l\n" ) + std::string( 4 , '\0' ) + "\x02" + std::string( 6 , '\0' ) , "v" , 1 , x , "fread\\(\\) failed -- aborting: float" } ,
		{ Header( "binary_little_endian" , "element v 1\nproperty Float x\n" ) + std::string( 4 , '\0' ) , "v" , 1 , x , "fread\\(\\) failed -- aborting: invalid" } ,
		{ Header( "binary_little_endian" , lists ) + bytes( { -5 } ) , "f" , 1 , list , "Negative list count in element 'f': -5" } ,
		{ Header( "binary_little_endian" , "element f 1\nproperty list uint int l\n" ) + bytes( { (std::int32_t)3000000000u , 1 } ) , "f" , 1 , list , "Negative list count" } ,
		// A count of 2^31-1 items backed by two: the array grows as it is read, so the
		// file runs out long before any large allocation.
		{ Header( "binary_little_endian" , lists ) + bytes( { INT32_MAX , 1 , 2 } ) , "f" , 1 , list , "fread\\(\\) failed -- aborting: int" } ,
		{ Header( "binary_big_endian" , lists ) + std::string( "\x7f\xff\xff\xff" , 4 ) + bytes( { 1 } ) , "f" , 1 , list , "fread\\(\\) failed -- aborting: int" } ,
	};
	for( auto &c : cases )
	{
		WriteFile( name , c.text );
		EXPECT_EXIT( readAll( c.element , c.items , c.bind ) , ::testing::ExitedWithCode( 1 ) , std::string( "\\[ERROR\\][^\n]*\n[^\n]*\n        " ) + c.message ) << c.text;
	}
}

TEST( PlyFile , KeptProperties )
{
	ScratchDir dir;
	const std::string name = dir.file( "k.ply" );
	std::string body;
	// The values follow the header's order and their C++ types set their widths: 8 + 1 + 4 + 2 + 4
	// + 4 + 4 = 27 bytes. The short 2 is the list's count for the two floats after it.
	body += PlyTest::Bytes( 2.5 ) + PlyTest::Bytes( (std::uint8_t)7 ) + PlyTest::Bytes( (std::int32_t)-9 ) + PlyTest::Bytes( (std::uint16_t)2 ) + PlyTest::Bytes( 1.5f ) + PlyTest::Bytes( -0.5f ) + PlyTest::Bytes( 3.f );
	WriteFile( name , Header( "binary_little_endian" , "element e 1\nproperty double a\nproperty uchar b\nproperty int c\nproperty list ushort float d\nproperty float kept\n" ) + body );
	PlyFile *ply = OpenRead( name );
	std::size_t n;
	ply->get_element_description( "e" , n );
	// "kept" is bound to the record at byte 8; the other four go to the block.
	ASSERT_EQ( ply->get_property( "e" , PlyProperty( "kept" , PLY_FLOAT , PLY_FLOAT , 8 ) ) , 1 );
	// The block collects what has not been bound so far, so get_property must be called for the
	// wanted properties before this.
	PlyOtherProperties other;
	ASSERT_TRUE( ply->set_other_properties( "e" , other ) );
	// The block is laid out by size with the largest first: a 8, the pointer to d's array 8, c 4,
	// d's count 2, b 1, which makes 23. Members fall on their natural alignment without gaps, and
	// nothing is added at the end.
	EXPECT_EQ( other.size , 23 );
	EXPECT_EQ( ply->elements[0].other_size , 23 );
	// This is the place of the block's pointer in the caller's record. Anything bound to the
	// record must stay clear of these first eight bytes, which is why "kept" goes to 8.
	EXPECT_EQ( ply->elements[0].other_offset , 0 );
	ASSERT_EQ( other.properties.size() , 4u );
	// The list stays in the file's order a, b, c, d, while the offsets follow the layout by size.
	// An index here must not be taken for a position in the block.
	EXPECT_EQ( other.properties[0].offset , 0 );		// a
	EXPECT_EQ( other.properties[3].offset , 8 );		// d's array
	EXPECT_EQ( other.properties[2].offset , 16 );		// c
	EXPECT_EQ( other.properties[3].count_offset , 20 );	// d's count
	EXPECT_EQ( other.properties[1].offset , 22 );		// b
	// A kept count has the file's own type, so it must be read as 16 bits. Reading it as an int
	// would take in b as well.
	EXPECT_EQ( other.properties[3].count_memory_type , PLY_USHORT );
	struct { char *block ; float kept; } record = { nullptr , 0 };
	ply->get_element( &record );
	EXPECT_EQ( record.kept , 3.f );
	ASSERT_TRUE( record.block );
	double a ; std::int32_t c ; std::uint16_t count ; float *d;
	std::memcpy( &a , record.block , 8 );
	std::memcpy( &d , record.block+8 , 8 );
	std::memcpy( &c , record.block+16 , 4 );
	std::memcpy( &count , record.block+20 , 2 );
	EXPECT_EQ( a , 2.5 );
	EXPECT_EQ( c , -9 );
	EXPECT_EQ( count , 2 );
	EXPECT_EQ( (unsigned char)record.block[22] , 7 );
	EXPECT_EQ( d[0] , 1.5f );
	EXPECT_EQ( d[1] , -0.5f );
	// The block and the list inside it are two allocations and both belong to the caller. Freeing
	// the block alone would leave the array behind.
	std::free( d );
	std::free( record.block );
	delete ply;

	EXPECT_EXIT( { PlyFile *p = OpenRead( name ) ; PlyOtherProperties o ; std::exit( p->set_other_properties( "w" , o ) ? 2 : 0 ); } , ::testing::ExitedWithCode( 0 ) , "\\[WARNING\\][^\n]*\n[^\n]*\n          Can't find element 'w'" );
	EXPECT_EXIT( { PlyFile *p = OpenRead( name ) ; p->get_other_element( "w" , 1 ); } , ::testing::ExitedWithCode( 1 ) , "Can't find element 'w'" );
}

TEST( PlyFile , KeptElementsAndSkipping )
{
	ScratchDir dir;
	const std::string name = dir.file( "e.ply" );
	WriteFile( name , Header( "ascii" , "element edge 2\nproperty int a\nproperty list uchar int l\nelement vertex 1\nproperty float x\n" ) + "1 2 3 4\n5 0\n7.5\n" );
	PlyFile *ply = OpenRead( name );
	// The items are read from the file at once, so afterwards the file stands at the next element.
	// The reference points at a list held by the file object, which also owns the blocks and the
	// arrays in them. Nothing is freed here, and nothing may be used after the delete.
	std::vector< PlyOtherElement > &others = ply->get_other_element( "edge" , 2 );
	ASSERT_EQ( others.size() , 1u );
	EXPECT_EQ( others[0].name , "edge" );
	ASSERT_EQ( others[0].items.size() , 2u );
	// Block: l's array pointer at 0, a at 8, l's count at 12.
	EXPECT_EQ( others[0].other_properties.size , 13 );
	std::int32_t a ; int *l;
	std::memcpy( &a , (char *)others[0].items[1] + 8 , 4 );
	std::memcpy( &l , (char *)others[0].items[0] , 8 );
	EXPECT_EQ( a , 5 );
	EXPECT_EQ( l[0] , 3 );
	EXPECT_EQ( l[1] , 4 );	// freed with the kept element by the file object
	std::size_t n;
	ply->get_element_description( "vertex" , n );
	ply->get_property( "vertex" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , 0 ) );
	float x = 0;
	// This reads a vertex because the two edges have been consumed already. Elements lie one after
	// another, and get_element goes on from the current place.
	ply->get_element( &x );
	EXPECT_EQ( x , 7.5f );
	delete ply;

	// An element whose properties are all bound keeps nothing.
	ply = OpenRead( name );
	ply->get_property( "edge" , PlyProperty( "a" , PLY_INT , PLY_INT , 0 ) );
	ply->get_property( "edge" , PlyProperty( "l" , PLY_INT , PLY_INT , 8 , 1 , PLY_UCHAR , PLY_INT , 4 ) );
	PlyOtherProperties other;
	ply->set_other_properties( "edge" , other );
	// -1 says that there is no block. It has to differ from 0, which is a valid place at the start
	// of the record.
	EXPECT_EQ( ply->elements[0].other_offset , -1 );
	std::vector< PlyOtherElement > &kept = ply->get_other_element( "edge" , 2 );
	// There is still one entry for each item in the file, each of them null, so the number of
	// items is not lost when nothing is kept.
	ASSERT_EQ( kept[0].items.size() , 2u );
	EXPECT_EQ( kept[0].items[0] , nullptr );
	EXPECT_EQ( kept[0].items[1] , nullptr );
	delete ply;

	// Elements before "vertex" are stepped over, not read as vertices.
	ply = OpenRead( name );
	// The edges hold lists, so their length is not known ahead and they have to be gone through
	// item by item. True means that the file now stands at the first vertex.
	ASSERT_TRUE( ply->skip_elements_before( "vertex" ) );
	ply->get_property( "vertex" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , 0 ) );
	x = 0;
	ply->get_element( &x );
	EXPECT_EQ( x , 7.5f );
	// A name that the header does not have gives false, not an exit.
	EXPECT_FALSE( ply->skip_elements_before( "face" ) );
	delete ply;
}

TEST( PlyFile , LargeBinaryBodiesAcrossBufferBoundaries )
{
	// Items of 21 bytes (an unbound double among bound floats) and faces of
	// varying length, many more than one buffer holds, in both byte orders.
	ScratchDir dir;
	const std::string name = dir.file( "big.ply" );
	// The vertices alone take 120000 * 21 = 2520000 bytes. 21 does not divide the 1 MiB buffer, so
	// some vertices are cut by a buffer's end. The number must stay a multiple of 8 for the size
	// formula below.
	const int n = 120000;
	for( int fileType : { PLY_BINARY_LE , PLY_BINARY_BE } )
	{
		struct Vertex { float x , y , z; };
		struct Face { int n ; int pad ; int *v; };
		PlyFile *ply = OpenWrite( name , { "vertex" , "face" } , fileType );
		ply->element_count( "vertex" , n );
		// In memory q is aligned to 8 bytes, so this struct has padding and is larger than 21
		// bytes. The file has none, which is why the properties are described by offsetof and not
		// by adding up their sizes.
		struct Written { float x ; double q ; float y , z ; unsigned char c; };
		ply->describe_property( "vertex" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , offsetof( Written , x ) ) );
		ply->describe_property( "vertex" , PlyProperty( "q" , PLY_DOUBLE , PLY_DOUBLE , offsetof( Written , q ) ) );
		ply->describe_property( "vertex" , PlyProperty( "y" , PLY_FLOAT , PLY_FLOAT , offsetof( Written , y ) ) );
		ply->describe_property( "vertex" , PlyProperty( "z" , PLY_FLOAT , PLY_FLOAT , offsetof( Written , z ) ) );
		ply->describe_property( "vertex" , PlyProperty( "c" , PLY_UCHAR , PLY_UCHAR , offsetof( Written , c ) ) );
		ply->element_count( "face" , n );
		ply->describe_property( "face" , PlyProperty( "vertex_indices" , PLY_INT , PLY_INT , 8 , 1 , PLY_UCHAR , PLY_INT , 0 ) );
		ply->header_complete();
		ply->put_element_setup( "vertex" );
		for( int i=0 ; i<n ; i++ ){ Written w = { (float)i , -1.0*i , 0.5f*i , -(float)i , (unsigned char)i } ; ply->put_element( &w ); }
		ply->put_element_setup( "face" );
		std::vector< int > indices( 8 );
		for( int i=0 ; i<n ; i++ )
		{
			for( int k=0 ; k<8 ; k++ ) indices[k] = i+k;
			Face f = { 1 + i%8 , 0 , indices.data() };
			ply->put_element( &f );
		}
		delete ply;
		// Face lengths run from 1 to 8 and repeat, so eight faces hold 36 indices of 4 bytes. The
		// formula adds the header, 21 bytes for each vertex, one count byte for each face and 4 *
		// 15000 * 36 = 2160000 bytes of indices.
		EXPECT_EQ( std::filesystem::file_size( name ) , ReadFile( name ).find( "end_header\n" )+11 + (std::size_t)n*21 + (std::size_t)n*1 + (std::size_t)4*( n/8*36 ) );

		ply = OpenRead( name );
		std::size_t count;
		ply->get_element_description( "vertex" , count );
		ASSERT_EQ( count , (std::size_t)n );
		// q and c are left unbound and no block is asked for, so their bytes must be stepped over.
		// If that went wrong by a single byte, y and z would be garbage from the first vertex on.
		ply->get_property( "vertex" , PlyProperty( "x" , PLY_FLOAT , PLY_FLOAT , 0 ) );
		ply->get_property( "vertex" , PlyProperty( "y" , PLY_FLOAT , PLY_FLOAT , 4 ) );
		ply->get_property( "vertex" , PlyProperty( "z" , PLY_FLOAT , PLY_FLOAT , 8 ) );
		// Mismatches are counted and checked once, since a check for each item could print 120000
		// failures. The exact comparison is sound because these whole and half numbers fit a float
		// without rounding.
		int bad = 0;
		for( int i=0 ; i<n ; i++ )
		{
			Vertex v = { -7 , -7 , -7 };
			ply->get_element( &v );
			if( v.x!=(float)i || v.y!=0.5f*i || v.z!=-(float)i ) bad++;
		}
		EXPECT_EQ( bad , 0 );
		ply->get_element_description( "face" , count );
		ply->get_property( "face" , PlyProperty( "vertex_indices" , PLY_INT , PLY_INT , 8 , 1 , PLY_UCHAR , PLY_INT , 0 ) );
		for( int i=0 ; i<n ; i++ )
		{
			Face f = { -1 , 0 , nullptr };
			ply->get_element( &f );
			if( f.n!=1+i%8 ) bad++;
			else for( int k=0 ; k<f.n ; k++ ) if( f.v[k]!=i+k ) bad++;
			std::free( f.v );
		}
		EXPECT_EQ( bad , 0 );
		delete ply;
	}
}

TEST( PlyFile , WholeItemsOfAnySizeFromLargeFiles )
{
	// A body of several buffers taken as whole items of awkward sizes: items
	// cut by a buffer's end come whole; an item larger than the 1 MiB buffer
	// gives none, and the item-by-item path reads on.
	ScratchDir dir;
	const std::string name = dir.file( "items.ply" );
	const std::size_t length = 3400017;
	std::string body( length , 0 );
	// The bytes vary with their position, so a lost, repeated or shifted stretch at a buffer's end
	// shows up in the final comparison.
	for( std::size_t i=0 ; i<length ; i++ ) body[i] = (char)( ( i*2654435761u )>>13 );
	// "w" declares ten one-byte items but five bytes follow the body. The check at the end depends
	// on that shortage.
	WriteFile( name , Header( "binary_little_endian" , "element v " + std::to_string( length ) + "\nproperty uchar b\nelement w 10\nproperty uchar c\n" ) + body + "12345" );
	for( std::size_t itemBytes : { (std::size_t)7 , (std::size_t)4099 , (std::size_t)70000 , (std::size_t)( 1<<20 )+5 } )
	{
		SCOPED_TRACE( itemBytes );
		PlyFile *ply = OpenRead( name );
		std::size_t count;
		ply->get_element_description( "v" , count );
		ply->get_property( "v" , PlyProperty( "b" , PLY_UCHAR , PLY_UCHAR , 0 ) );
		std::string read;
		std::size_t n;
		while( read.size()+itemBytes<=length )
		{
			// Consecutive one-byte items of "v" are taken together as larger items. The second
			// argument is the most that may be given, and n tells how many came, which can be
			// fewer. The bytes are copied into the string before the next call.
			const char *items = ply->get_binary_items( itemBytes , ( length-read.size() )/itemBytes , n );
			// Zero means that no whole item can be given. Without this exit the loop would not end
			// for the largest size, where nothing is ever read.
			if( !n ) break;
			read.append( items , n*itemBytes );
		}
		if( itemBytes>( 1<<20 ) ) EXPECT_TRUE( read.empty() );
		else EXPECT_EQ( read.size() , length/itemBytes*itemBytes );
		// Picks up exactly where the whole items stopped. With 7 bytes an item, 485716 of them
		// cover 3400012 bytes and five are left for this loop. With the largest size the whole
		// body comes through here.
		while( read.size()<length ){ unsigned char c ; ply->get_element( &c ) ; read.push_back( (char)c ); }
		EXPECT_TRUE( read==body );
		// The count check after the body knows where the file stands.
		EXPECT_EXIT( ply->get_element_description( "w" , count ) , ::testing::ExitedWithCode( 1 ) , "Element 'w' declares 10 items, more than the file holds" );
		delete ply;
	}
}
