// Vertex factories: type codes, single values in files, the components and
// the composite's chaining of indices and offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "VertexFactory.h"

using namespace Sorvane;
using namespace Sorvane::VertexFactory;

namespace
{
	using Pos = PositionFactory< float , 3 >;
	using Nrm = NormalFactory< float , 3 >;
	using Val = ValueFactory< float >;
	using Col = RGBColorFactory< float >;
	using Dyn = DynamicFactory< float >;

	// The bytes written by a function to a temporary file.
	template< typename F > std::string Written( F f )
	{
		// tmpfile opens in binary update mode, so line ends reach the string untranslated, and
		// fclose deletes the file. The callback must leave the file position at the end of what it
		// wrote, because ftell below takes that position as the size.
		std::FILE *fp = std::tmpfile();
		f( fp );
		std::fflush( fp );
		long size = std::ftell( fp );
		// The standard requires a repositioning between writing and reading the same stream, and
		// reading has to start from the first byte.
		std::rewind( fp );
		std::string bytes( size , '\0' );
		// Empty output skips the read and returns an empty string. The byte count is checked so
		// that a short read shows up here rather than as a puzzling mismatch in the caller.
		if( size ){ EXPECT_EQ( std::fread( bytes.data() , 1 , size , fp ) , (std::size_t)size ); }
		std::fclose( fp );
		return bytes;
	}

	// A temporary file holding the bytes, rewound.
	std::FILE *Holding( const std::string &bytes )
	{
		// The caller owns the returned stream and has to fclose it, which also removes the file.
		std::FILE *fp = std::tmpfile();
		std::fwrite( bytes.data() , 1 , bytes.size() , fp );
		std::rewind( fp );
		return fp;
	}

	using Point3 = Point< float , 3 >;

	// Both values are floats in memory, but the label takes one byte on disk. A vertex therefore
	// packs to 4+4 = 8 bytes in a buffer and to 4+1 = 5 bytes in a binary file. The offsets passed
	// here are both 0; the factory works out its own, and the label is expected at 4.
	Dyn QualityAndLabel( void ){ return Dyn( { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "label" , PLY_UCHAR , PLY_UCHAR , 0 ) } ); }
}

TEST( VertexFactory , TypeCodeConversions )
{
	// Indexed by file type code, with -1 where the conversion ends the process with the text at
	// the same index in fatal. The mapping is not one to one: codes 1 and 7 both give PLY 5, and
	// PLY 5 converts back to 1, so code 7 does not survive the round trip.
	const int toPly[] = { 1 , 5 , 3 , 7 , 9 , 10 , -1 , 5 , -1 , -1 , 3 , 7 , -1 , -1 };
	const char *fatal[] = { "" , "" , "" , "" , "" , "" , "signed char" , "" , "short" , "unsigned short" , "" , "" , "long long" , "unsigned long long" };
	for( int t=0 ; t<14 ; t++ )
	{
		// EXPECT_EXIT runs its statement in a child process, so the loop goes on after a fatal
		// code. The text is a pattern searched for in the child's stderr, not a full match.
		if( toPly[t]>=0 ){ EXPECT_EQ( ToPlyType( (FileScalarType)t ) , toPly[t] ) << t; }
		else EXPECT_EXIT( ToPlyType( (FileScalarType)t ) , ::testing::ExitedWithCode( 1 ) , std::string( "Unrecognized scalar type: " ) + fatal[t] ) << t;
	}
	EXPECT_EXIT( ToPlyType( (FileScalarType)14 ) , ::testing::ExitedWithCode( 1 ) , "Unrecognized type: 14" );
	// The message prints the code as an unsigned 32-bit number, so -1 appears as 2^32-1.
	EXPECT_EXIT( ToPlyType( (FileScalarType)-1 ) , ::testing::ExitedWithCode( 1 ) , "Unrecognized type: 4294967295" );

	// PLY code -> file type, -1 for the fatal ones.
	const int fromPly[] = { -1 , 0 , -1 , 2 , -1 , 1 , -1 , 3 , -1 , 4 , 5 , 6 , 7 , 8 , 9 , 10 , 11 , 12 , 13 , 4 , 5 , -1 };
	// The range takes in 0 and 21, the codes just outside the accepted 1 to 20, so both ends of
	// the table are tested as fatal.
	for( int p=0 ; p<=21 ; p++ )
	{
		if( fromPly[p]>=0 ){ EXPECT_EQ( FromPlyType( p ) , fromPly[p] ) << p; }
		else EXPECT_EXIT( FromPlyType( p ) , ::testing::ExitedWithCode( 1 ) , "Unrecognized type: " + std::to_string( p ) ) << p;
	}
}

TEST( VertexFactory , SingleValuesInFiles )
{
	// The conversion drops the fraction towards zero: -1.5 becomes -1, whose two's complement byte
	// is FF. Rounding down to -2 would give FE.
	EXPECT_EQ( Written( []( std::FILE *fp ){ VertexIO< float >::WriteBinary( fp , CHAR , -1.5f ); } ) , "\xFF" );
	float v = 7;
	std::FILE *fp = Holding( "\xFF" );
	EXPECT_TRUE( VertexIO< float >::ReadBinary( fp , CHAR , v ) );
	EXPECT_EQ( v , -1.f );
	// The file holds a single byte and the first read used it up. Rewinding lets the same byte be
	// read as unsigned, giving 255 instead of -1. There is no rewind before the third read, so
	// that one meets the end of the file and must leave v alone.
	std::rewind( fp );
	EXPECT_TRUE( VertexIO< float >::ReadBinary( fp , UCHAR , v ) );
	EXPECT_EQ( v , 255.f );
	EXPECT_FALSE( VertexIO< float >::ReadBinary( fp , UCHAR , v ) );
	EXPECT_EQ( v , 255.f );
	std::fclose( fp );
	// A double needs 8 bytes; with 4 left the read fails and the value stays.
	fp = Holding( std::string( 4 , '\0' ) );
	v = 3;
	EXPECT_FALSE( VertexIO< float >::ReadBinary( fp , DOUBLE , v ) );
	EXPECT_EQ( v , 3.f );
	std::fclose( fp );

	// Every code round-trips a value it can hold, in its own size.
	const int sizes[] = { 1 , 1 , 4 , 4 , 4 , 8 , 1 , 1 , 2 , 2 , 4 , 4 , 8 , 8 };
	// The values are picked so that a wrong width or signedness would change them: 200 does not
	// fit a signed byte, -70000 does not fit 16 bits, 3e9 lies above INT32_MAX and 1e18 needs 64
	// bits. The large ones are whole numbers as floats, so no fraction is lost on the way.
	const float values[] = { -100 , 200 , -70000 , 3e9f , 0.1f , -0.25f , -5 , 250 , -30000 , 60000 , 123456 , 4e9f , -1e15f , 1e18f };
	for( int t=0 ; t<14 ; t++ )
	{
		std::string bytes = Written( [&]( std::FILE *f ){ VertexIO< float >::WriteBinary( f , (FileScalarType)t , values[t] ); } );
		EXPECT_EQ( (int)bytes.size() , sizes[t] ) << t;
		fp = Holding( bytes );
		float r = 0;
		EXPECT_TRUE( VertexIO< float >::ReadBinary( fp , (FileScalarType)t , r ) );
		EXPECT_EQ( r , values[t] ) << t;
		std::fclose( fp );
	}

	// Values an integer type cannot hold clamp rather than being undefined.
	auto int32Of = []( float x ){ std::string b = Written( [&]( std::FILE *f ){ VertexIO< float >::WriteBinary( f , INT , x ); } ) ; std::int32_t i ; std::memcpy( &i , b.data() , 4 ) ; return i; };
	EXPECT_EQ( int32Of( 1e30f ) , INT32_MAX );
	EXPECT_EQ( int32Of( -1e30f ) , INT32_MIN );
	// NaN lies on neither side of the range, so there is no bound to clamp it to; the expected
	// result is 0.
	EXPECT_EQ( int32Of( std::numeric_limits< float >::quiet_NaN() ) , 0 );

	// In text a value is led by its separating space, so a record starts with a space and has none
	// at its end. Floats are printed with six decimals.
	EXPECT_EQ( Written( []( std::FILE *f ){ VertexIO< float >::WriteASCII( f , FLOAT , 0.5f ); } ) , " 0.500000" );
	// In the text form the unsigned codes wrap: 300.7 is cut to 300, and 300-256 = 44. By the same
	// rule -1 becomes 2^16-1 = 65535 for UINT_16 and 2^32-1 for UINT below.
	EXPECT_EQ( Written( []( std::FILE *f ){ VertexIO< float >::WriteASCII( f , UCHAR , 300.7f ); } ) , " 44" );
	EXPECT_EQ( Written( []( std::FILE *f ){ VertexIO< float >::WriteASCII( f , INT_8 , -1.f ); } ) , " -1" );
	EXPECT_EQ( Written( []( std::FILE *f ){ VertexIO< float >::WriteASCII( f , UINT_16 , -1.f ); } ) , " 65535" );
	EXPECT_EQ( Written( []( std::FILE *f ){ VertexIO< float >::WriteASCII( f , UINT , -1.f ); } ) , " 4294967295" );
	EXPECT_EQ( Written( []( std::FILE *f ){ VertexIO< float >::WriteASCII( f , INT_64 , -3.f ); } ) , " -3" );
	EXPECT_EXIT( VertexIO< float >::WriteASCII( stdout , (FileScalarType)14 , 1.f ) , ::testing::ExitedWithCode( 1 ) , "Unrecongized type: 14" );
	EXPECT_EXIT( VertexIO< float >::WriteBinary( stdout , (FileScalarType)14 , 1.f ) , ::testing::ExitedWithCode( 1 ) , "Unrecongized type: 14" );
	EXPECT_EXIT( { float x ; VertexIO< float >::ReadBinary( stdin , (FileScalarType)14 , x ); } , ::testing::ExitedWithCode( 1 ) , "Unrecognized type: 14" );
}

TEST( VertexFactory , Components )
{
	Col color;
	// Read index i is channel i mod 3, in both offset sets.
	const char *names[] = { "red" , "green" , "blue" , "r" , "g" , "b" };
	// The long and short names of a channel share one float. Index 4 is "g": 4%3 = 1, so it lands
	// at byte 4, the same place as "green" at index 1.
	for( unsigned int i=0 ; i<6 ; i++ )
	{
		EXPECT_EQ( color.plyReadProperty( i ).name , names[i] );
		EXPECT_EQ( color.plyReadProperty( i ).offset , (int)( 4*(i%3) ) );
		EXPECT_EQ( color.plyStaticReadProperty( i ).offset , (int)( 4*(i%3) ) );
		EXPECT_EQ( color.plyReadProperty( i ).disk_type , PLY_UCHAR );
		EXPECT_EQ( color.plyReadProperty( i ).memory_type , PLY_FLOAT );
	}
	EXPECT_EQ( color.plyWriteProperty( 2 ).name , "blue" );
	// The pattern pins the three-line layout of an error: the tag with the rest of its line, a
	// line containing the class name, then the message indented by eight spaces. The [^\n]* pieces
	// keep a part from matching across a line end.
	EXPECT_EXIT( color.plyReadProperty( 6 ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*RGBColorFactory[^\n]*\n        read property out of bounds" );
	// Index 3 is valid for reading but not for writing, since the short names are accepted as
	// input only and output has just three properties.
	EXPECT_EXIT( color.plyWriteProperty( 3 ) , ::testing::ExitedWithCode( 1 ) , "write property out of bounds" );
	EXPECT_EXIT( color.plyStaticWriteProperty( 3 ) , ::testing::ExitedWithCode( 1 ) , "write property out of bounds" );

	// Found flags red green blue r g b.
	struct { bool flags[6] ; bool valid; } colorCases[] =
	{
		{ { 0 , 0 , 0 , 1 , 1 , 1 } , true } , { { 1 , 0 , 1 , 0 , 1 , 0 } , true } , { { 1 , 1 , 1 , 0 , 0 , 0 } , true } ,
		{ { 1 , 1 , 0 , 0 , 0 , 0 } , false } , { { 0 , 0 , 0 , 0 , 0 , 0 } , false } , { { 1 , 1 , 0 , 1 , 1 , 0 } , false } ,
	};
	// A channel counts as found under either name, and all three channels are needed. Red, blue
	// and g pass as a mixture, while red, green, r and g fail although four flags are set, because
	// blue is absent under both names.
	for( auto &c : colorCases ) EXPECT_EQ( color.plyValidReadProperties( c.flags ) , c.valid );

	Pos position;
	EXPECT_EQ( position.plyReadPropertyCount() , 3u );
	EXPECT_EQ( position.plyReadProperty( 2 ).name , "z" );
	EXPECT_EQ( position.plyReadProperty( 2 ).offset , 8 );
	EXPECT_TRUE( position.rawCopy );
	// With doubles on disk and floats in memory the bytes have to be converted, so a position can
	// no longer be copied as one block.
	EXPECT_FALSE( Pos( DOUBLE ).rawCopy );
	EXPECT_EXIT( position.plyReadProperty( 3 ) , ::testing::ExitedWithCode( 1 ) , "read property out of bounds" );
	// The text is the one ToPlyType gives for a type that has no PLY code, raised when a property
	// has to name its disk type.
	EXPECT_EXIT( Pos( INT_16 ).plyReadProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "Unrecognized scalar type: short" );
	EXPECT_TRUE( position==Pos( FLOAT ) );
	EXPECT_FALSE( position==Pos( DOUBLE ) );
	EXPECT_EQ( Nrm().plyWriteProperty( 1 ).name , "ny" );
	EXPECT_EQ( Val().plyReadProperty( 0 ).name , "value" );
	EXPECT_EQ( Val().bufferSize() , 4u );

	EmptyFactory< float > empty;
	EXPECT_EQ( empty.plyReadPropertyCount() , 0u );
	EXPECT_EQ( empty.bufferSize() , 0u );
	// With no properties there are no flags to look at, so a null array is accepted.
	EXPECT_TRUE( empty.plyValidReadProperties( nullptr ) );
	EXPECT_TRUE( empty==EmptyFactory< float >() );
	EmptyVectorType< float > e = empty.makeVertex();
	// A vertex without properties needs no bytes, so the read succeeds whatever stdin holds.
	EXPECT_TRUE( empty.readBinary( stdin , e ) );
	EXPECT_EXIT( empty.plyReadProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "read property out of bounds" );
	EXPECT_EXIT( empty.plyStaticReadProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "read property out of bounds" );
	EXPECT_EXIT( empty.plyWriteProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "write property out of bounds" );
	EXPECT_EXIT( empty.plyStaticWriteProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "write property out of bounds" );
}

TEST( VertexFactory , DynamicFactory )
{
	Dyn mixed = QualityAndLabel();
	// One byte-sized property is enough to clear allFloat. The buffer size does not depend on
	// this, as memory holds floats in either case.
	EXPECT_FALSE( mixed.allFloat );
	EXPECT_EQ( mixed.bufferSize() , 8u );
	EXPECT_EQ( mixed.plyReadProperty( 1 ).name , "label" );
	EXPECT_EQ( mixed.plyReadProperty( 1 ).disk_type , PLY_UCHAR );
	EXPECT_EQ( mixed.plyReadProperty( 1 ).offset , 4 );
	Point< float > v = mixed.makeVertex();
	ASSERT_EQ( v.dim , 2u );
	EXPECT_EQ( v[0] , 0.f );
	v[0] = 0.75f , v[1] = 200;
	const std::string binary = Written( [&]( std::FILE *fp ){ mixed.writeBinary( fp , v ); } );
	EXPECT_EQ( binary.size() , 5u );
	std::FILE *fp = Holding( binary );
	// The number of values is known only at run time, so a vertex to be read into has to come from
	// makeVertex, which gives it two slots.
	Point< float > r = mixed.makeVertex();
	EXPECT_TRUE( mixed.readBinary( fp , r ) );
	EXPECT_EQ( r[0] , 0.75f );
	EXPECT_EQ( r[1] , 200.f );
	std::fclose( fp );
	EXPECT_EQ( Written( [&]( std::FILE *f ){ mixed.writeASCII( f , v ); } ) , " 0.750000 200" );
	// Static properties describe offsets inside the vertex object itself, which a vertex sized at
	// run time cannot offer. The ordinary property calls still work because they give offsets into
	// the packed buffer.
	EXPECT_EXIT( mixed.plyStaticReadProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "does not support static allocation" );
	EXPECT_EXIT( mixed.plyStaticWriteProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "does not support static allocation" );
	EXPECT_EXIT( mixed.plyReadProperty( 2 ) , ::testing::ExitedWithCode( 1 ) , "read property out of bounds" );
	bool flags[2] = { true , false };
	EXPECT_FALSE( mixed.plyValidReadProperties( flags ) );
	flags[1] = true;
	EXPECT_TRUE( mixed.plyValidReadProperties( flags ) );

	// allFloat goes by the converted file type, so another PLY code for the same 32-bit float
	// counts as well.
	EXPECT_TRUE( Dyn( { PlyProperty( "quality" , PLY_FLOAT_32 , PLY_FLOAT , 0 ) } ).allFloat );
	Dyn none( std::vector< PlyProperty >{} );
	// With no properties there is none that is not a float, so the flag is true.
	EXPECT_TRUE( none.allFloat );
	EXPECT_EQ( none.bufferSize() , 0u );
	EXPECT_EQ( none.makeVertex().dim , 0u );
	EXPECT_TRUE( none.plyValidReadProperties( nullptr ) );

	// A list property is left out with one warning.
	::testing::internal::CaptureStderr();
	Dyn skipped( { PlyProperty( "a" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "vertex_indices" , PLY_INT , PLY_INT , 0 , 1 , PLY_UCHAR , PLY_INT , 0 ) , PlyProperty( "b" , PLY_DOUBLE , PLY_DOUBLE , 0 ) } );
	const std::string warnings = ::testing::internal::GetCapturedStderr();
	EXPECT_NE( warnings.find( "[WARNING]" ) , std::string::npos );
	EXPECT_NE( warnings.find( "List property not supported: vertex_indices" ) , std::string::npos );
	// The search starts at index 1, so it proves two things at once: the output begins with the
	// tag, and the tag does not occur a second time.
	EXPECT_EQ( warnings.find( "[WARNING]" , 1 ) , std::string::npos );
	// The properties after the skipped list close up, so "b" moves from index 2 to index 1.
	ASSERT_EQ( skipped.namesAndTypes.size() , 2u );
	EXPECT_EQ( skipped.namesAndTypes[0] , ( std::pair< std::string , FileScalarType >( "a" , FLOAT ) ) );
	EXPECT_EQ( skipped.namesAndTypes[1] , ( std::pair< std::string , FileScalarType >( "b" , DOUBLE ) ) );

	// PLY code 2 is one of the codes FromPlyType rejects, so the constructor itself ends the
	// process.
	EXPECT_EXIT( Dyn( { PlyProperty( "s" , PLY_SHORT , PLY_SHORT , 0 ) } ) , ::testing::ExitedWithCode( 1 ) , "Unrecognized type: 2" );
	// The sized 16-bit code is accepted on the way in, but the stored INT_16 has no PLY code to go
	// back to. Construction succeeds and the exit comes only when a property is requested.
	Dyn sized( { PlyProperty( "s" , PLY_INT_16 , PLY_INT_16 , 0 ) } );
	EXPECT_EQ( sized.namesAndTypes[0].second , INT_16 );
	EXPECT_EXIT( sized.plyReadProperty( 0 ) , ::testing::ExitedWithCode( 1 ) , "Unrecognized scalar type: short" );

	// Equality: same names and types in the same order.
	EXPECT_TRUE( mixed==QualityAndLabel() );
	// The three cases differ from mixed in one respect at a time: the case of a letter in a name,
	// then a type, then the number of properties.
	EXPECT_FALSE( mixed==Dyn( { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "Label" , PLY_UCHAR , PLY_UCHAR , 0 ) } ) );
	EXPECT_FALSE( mixed==Dyn( { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "label" , PLY_CHAR , PLY_CHAR , 0 ) } ) );
	EXPECT_FALSE( mixed==none );

	// Packing a vertex of another dimension would overrun the buffer.
	EXPECT_EXIT( { char b[8] ; mixed.toBuffer( Point< float >( 3 ) , b ); } , ::testing::ExitedWithCode( 1 ) , "Dimensions don't match" );
}

namespace
{
	// readValue[i] is the index of the float within the part that read property i fills. Writing
	// needs no such table, as write property i takes float i. size is the packed size in bytes,
	// which for colours is smaller than the read count suggests.
	struct PartLayout { std::vector< const char * > read , write ; std::vector< unsigned int > readValue ; unsigned int size ; int diskType; };

	// The parts as the component tables describe them: names, value indices, packed sizes.
	PartLayout Layout( char part )
	{
		switch( part )
		{
			case 'P': return { { "x" , "y" , "z" } , { "x" , "y" , "z" } , { 0 , 1 , 2 } , 12 , PLY_FLOAT };
			case 'N': return { { "nx" , "ny" , "nz" } , { "nx" , "ny" , "nz" } , { 0 , 1 , 2 } , 12 , PLY_FLOAT };
			case 'V': return { { "value" } , { "value" } , { 0 } , 4 , PLY_FLOAT };
			// Six readable names fill three floats, hence the repeated indices and a size of 12
			// rather than 24.
			case 'C': return { { "red" , "green" , "blue" , "r" , "g" , "b" } , { "red" , "green" , "blue" } , { 0 , 1 , 2 , 0 , 1 , 2 } , 12 , PLY_UCHAR };
			// This is the part 'D', matching QualityAndLabel. One disk type per part cannot
			// describe it, so CheckComposition makes an exception for the label. A new part letter
			// needs its own case, or it ends up here.
			default:  return { { "quality" , "label" } , { "quality" , "label" } , { 0 , 1 } , 8 , PLY_FLOAT };
		}
	}

	// Checks the composite against the concatenation of its (flattened) parts.
	template< class F >
	void CheckComposition( const F &f , const std::string &parts , unsigned int readCount , unsigned int writeCount , std::size_t bufferSize , bool isStatic )
	{
		// Many compositions share this function; the trace adds the part letters to a failure
		// message so that it can be told which one broke.
		SCOPED_TRACE( parts );
		EXPECT_EQ( f.plyReadPropertyCount() , readCount );
		EXPECT_EQ( f.plyWritePropertyCount() , writeCount );
		EXPECT_EQ( f.bufferSize() , bufferSize );
		EXPECT_EQ( f.isStaticallyAllocated() , isStatic );
		// Equal sizes mean the vertex has no padding, which is what lets the static offsets below
		// be compared with the buffer offsets.
		if( isStatic ){ EXPECT_EQ( sizeof( typename F::VertexType ) , bufferSize ); }
		// r and w count through the whole composite, while start is the byte at which the current
		// part begins. For "PNVC" the colours begin at read 7, write 7 and byte 28. Read 11 is
		// "g", the fifth colour name, at 28+4*1 = 32; write 8 is "green" and gives the same byte.
		unsigned int r = 0 , w = 0 , start = 0;
		for( char part : parts )
		{
			PartLayout s = Layout( part );
			for( std::size_t i=0 ; i<s.read.size() ; i++ , r++ )
			{
				PlyProperty p = f.plyReadProperty( r );
				EXPECT_EQ( p.name , s.read[i] ) << "read " << r;
				EXPECT_EQ( p.offset , (int)( start + 4*s.readValue[i] ) ) << "read " << r;
				EXPECT_EQ( p.memory_type , PLY_FLOAT );
				EXPECT_EQ( p.disk_type , part=='D' && i==1 ? PLY_UCHAR : s.diskType ) << "read " << r;
				// Asking for a static property that lies in a run-time part would end the test
				// process, so these calls are limited to static composites.
				if( isStatic ){ EXPECT_EQ( f.plyStaticReadProperty( r ).offset , p.offset ) << "static read " << r; }
			}
			for( std::size_t i=0 ; i<s.write.size() ; i++ , w++ )
			{
				PlyProperty p = f.plyWriteProperty( w );
				EXPECT_EQ( p.name , s.write[i] ) << "write " << w;
				EXPECT_EQ( p.offset , (int)( start + 4*i ) ) << "write " << w;
				if( isStatic ){ EXPECT_EQ( f.plyStaticWriteProperty( w ).offset , p.offset ) << "static write " << w; }
			}
			// The step is the packed size, not the number of reads: colours move r by six but
			// start by only 12 bytes.
			start += s.size;
		}
		// The loops have checked the names in Layout only; these totals tie that table to the
		// counts passed by the caller.
		EXPECT_EQ( r , readCount );
		EXPECT_EQ( w , writeCount );
	}
}

TEST( VertexFactory , TheFifteenCompositions )
{
	const Pos P;
	const Nrm N;
	const Val V;
	const Col C;
	const Dyn D = QualityAndLabel();
	// The number of properties in D. It adds k to both counts and 4*k to the buffer size, whatever
	// the disk types are.
	const unsigned int k = 2;
	CheckComposition( Factory< float , Pos , Nrm >( P , N )                                          , "PN"   ,  6 ,  6 , 24 , true );
	// Nesting must not show from outside: this composite and the flat one with the same letters
	// further down expect identical numbers. Reads are 3+3+6 = 12, writes 3+3+3 = 9, and the
	// buffer is 9*4 = 36 bytes.
	CheckComposition( Factory< float , Pos , Factory< float , Nrm , Col > >( P , { N , C } )          , "PNC"  , 12 ,  9 , 36 , true );
	CheckComposition( Factory< float , Nrm , Col >( N , C )                                          , "NC"   ,  9 ,  6 , 24 , true );
	CheckComposition( Factory< float , Pos , Factory< float , Nrm , Dyn > >( P , { N , D } )          , "PND"  , 6+k , 6+k , 24+4*k , false );
	CheckComposition( Factory< float , Nrm , Dyn >( N , D )                                          , "ND"   , 3+k , 3+k , 12+4*k , false );
	CheckComposition( Factory< float , Pos , Val >( P , V )                                          , "PV"   ,  4 ,  4 , 16 , true );
	CheckComposition( Factory< float , Pos , Nrm , Val >( P , N , V )                                , "PNV"  ,  7 ,  7 , 28 , true );
	CheckComposition( Factory< float , Pos , Col >( P , C )                                          , "PC"   ,  9 ,  6 , 24 , true );
	CheckComposition( Factory< float , Pos , Nrm , Col >( P , N , C )                                , "PNC"  , 12 ,  9 , 36 , true );
	CheckComposition( Factory< float , Pos , Val , Col >( P , V , C )                                , "PVC"  , 10 ,  7 , 28 , true );
	// The longest static case: 3+3+1+6 = 13 reads, 3+3+1+3 = 10 writes and 10*4 = 40 bytes.
	CheckComposition( Factory< float , Pos , Nrm , Val , Col >( P , N , V , C )                      , "PNVC" , 13 , 10 , 40 , true );
	CheckComposition( Factory< float , Pos , Dyn >( P , D )                                          , "PD"   , 3+k , 3+k , 12+4*k , false );
	CheckComposition( Factory< float , Pos , Nrm , Dyn >( P , N , D )                                , "PND"  , 6+k , 6+k , 24+4*k , false );
	CheckComposition( Factory< float , Pos , Val , Dyn >( P , V , D )                                , "PVD"  , 4+k , 4+k , 16+4*k , false );
	CheckComposition( Factory< float , Pos , Nrm , Val , Dyn >( P , N , V , D )                      , "PNVD" , 7+k , 7+k , 28+4*k , false );
}

TEST( VertexFactory , CompositeWalksAndRecords )
{
	const Pos P;
	const Nrm N;
	const Col C;
	// Position, (normal, colour): read 6 is "red" and read 9 is "r", both at 24; write 8 is "blue" at 32.
	Factory< float , Pos , Factory< float , Nrm , Col > > pnc( P , { N , C } );
	EXPECT_EQ( pnc.plyReadProperty( 6 ).name , "red" );
	EXPECT_EQ( pnc.plyStaticReadProperty( 6 ).offset , 24 );
	EXPECT_EQ( pnc.plyReadProperty( 9 ).name , "r" );
	EXPECT_EQ( pnc.plyReadProperty( 9 ).offset , 24 );
	EXPECT_EQ( pnc.plyWriteProperty( 8 ).name , "blue" );
	EXPECT_EQ( pnc.plyStaticWriteProperty( 8 ).offset , 32 );
	EXPECT_EXIT( pnc.plyReadProperty( 12 ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*Factory[^\n]*\n        read property out of bounds" );
	EXPECT_EXIT( pnc.plyWriteProperty( 9 ) , ::testing::ExitedWithCode( 1 ) , "write property out of bounds" );
	EXPECT_EXIT( pnc.plyStaticWriteProperty( 9 ) , ::testing::ExitedWithCode( 1 ) , "write property out of bounds" );

	// Position, normal, value, data (k = 2).
	Factory< float , Pos , Nrm , ValueFactory< float > , Dyn > pnvd( P , N , ValueFactory< float >() , QualityAndLabel() );
	EXPECT_EQ( pnvd.plyReadProperty( 7 ).name , "quality" );
	// The data follows seven floats: 4*(3+3+1) = 28.
	EXPECT_EQ( pnvd.plyReadProperty( 7 ).offset , 28 );
	EXPECT_EXIT( pnvd.plyReadProperty( 9 ) , ::testing::ExitedWithCode( 1 ) , "read property out of bounds" );
	// Only an index that falls in the run-time part is fatal. Index 0 is answered by the position,
	// so the lookups that follow succeed on the same composite.
	EXPECT_EXIT( pnvd.plyStaticReadProperty( 7 ) , ::testing::ExitedWithCode( 1 ) , "does not support static allocation" );
	EXPECT_EQ( pnvd.plyStaticReadProperty( 0 ).name , "x" );
	EXPECT_EQ( pnvd.plyStaticReadProperty( 0 ).offset , 0 );
	EXPECT_TRUE( pnvd==decltype( pnvd )( pnvd ) );
	// The difference sits in the last part, and in the next check in the disk type of the second,
	// so a comparison that stopped at the first part would miss both.
	EXPECT_FALSE( pnvd==decltype( pnvd )( P , N , ValueFactory< float >() , Dyn( { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "labels" , PLY_UCHAR , PLY_UCHAR , 0 ) } ) ) );
	EXPECT_FALSE( pnvd==decltype( pnvd )( P , Nrm( DOUBLE ) , ValueFactory< float >() , QualityAndLabel() ) );

	// Packing and unpacking a record with run-time data.
	auto v = pnvd.makeVertex();
	ASSERT_EQ( v.get< 3 >().dim , 2u );
	v.get< 0 >() = Point< float , 3 >( 1 , 2 , 3 ) , v.get< 1 >() = Point< float , 3 >( 4 , 5 , 6 ) , v.get< 2 >() = 7 , v.get< 3 >()[0] = 8 , v.get< 3 >()[1] = 9;
	std::vector< char > buffer( pnvd.bufferSize() );
	pnvd.toBuffer( v , buffer.data() );
	// Nine floats are the whole buffer, 28+4*2 = 36 bytes. Copying them out avoids reading floats
	// through a char pointer, and the values 1 to 9 show that the parts follow one another without
	// gaps.
	float packed[9];
	std::memcpy( packed , buffer.data() , sizeof(packed) );
	for( int i=0 ; i<9 ; i++ ) EXPECT_EQ( packed[i] , (float)( i+1 ) );
	// fromBuffer needs a target whose run-time part already has its two slots, hence makeVertex
	// again.
	auto u = pnvd.makeVertex();
	pnvd.fromBuffer( buffer.data() , u );
	EXPECT_EQ( u.get< 1 >() , v.get< 1 >() );
	EXPECT_EQ( u.get< 3 >()[1] , 9.f );

	// Position, normal: validity and a short binary read.
	Factory< float , Pos , Nrm > pn( P , N );
	bool five[] = { 1 , 1 , 1 , 1 , 1 , 0 } , six[] = { 1 , 1 , 1 , 1 , 1 , 1 };
	EXPECT_FALSE( pn.plyValidReadProperties( five ) );
	EXPECT_TRUE( pn.plyValidReadProperties( six ) );
	float xyz[] = { 1 , 2 , 3 };
	// Twelve bytes hold the position but nothing of the normal, so the read fails at the second
	// part.
	std::FILE *fp = Holding( std::string( (const char *)xyz , 12 ) );
	auto w = pn.makeVertex();
	// Marker values that show whether the failed read touched the normal. The position is already
	// overwritten by then: a false result does not mean that the vertex is unchanged.
	w.get< 1 >() = Point< float , 3 >( 9 , 9 , 9 );
	EXPECT_FALSE( pn.readBinary( fp , w ) );
	EXPECT_EQ( w.get< 0 >() , ( Point3(  1 , 2 , 3  ) ) );
	EXPECT_EQ( w.get< 1 >() , ( Point3(  9 , 9 , 9  ) ) );
	std::fclose( fp );

	// Text form: line ends are white space; a letter stops the reader.
	fp = Holding( "1 2\n3\n4\t5  6\n" );
	auto t = pn.makeVertex();
	EXPECT_TRUE( pn.readASCII( fp , t ) );
	EXPECT_EQ( t.get< 0 >() , ( Point3(  1 , 2 , 3  ) ) );
	EXPECT_EQ( t.get< 1 >() , ( Point3(  4 , 5 , 6  ) ) );
	// Only the final line end is left, so there is no number to read and the result is false.
	EXPECT_FALSE( pn.readASCII( fp , t ) );
	std::fclose( fp );
	fp = Holding( "1 2 x" );
	Point< float , 3 > p( 7 , 7 , 7 );
	EXPECT_FALSE( P.readASCII( fp , p ) );
	// Values are stored as they are parsed: the first two are replaced, and the third keeps its 7
	// because the letter is not a number.
	EXPECT_EQ( p , ( Point3(  1 , 2 , 7  ) ) );
	std::fclose( fp );
	fp = Holding( "1 2 3 4 5 6 7 8 9" );
	auto c = pnc.makeVertex();
	EXPECT_TRUE( pnc.readASCII( fp , c ) );
	// The first get picks the nested normal and colour pair, the second the colour in it.
	EXPECT_EQ( c.get< 1 >().get< 1 >() , ( Point3(  7 , 8 , 9  ) ) );
	std::fclose( fp );

	// With colours the binary record is 27 bytes: the second starts at byte 27.
	auto colored = pnc.makeVertex();
	colored.get< 0 >() = Point< float , 3 >( 1 , 2 , 3 ) , colored.get< 1 >().get< 1 >() = Point< float , 3 >( 10 , 20 , 255 );
	// The x coordinate is changed between the two writes so that the records can be told apart. A
	// record is 12+12+3 = 27 bytes, as colours take one byte per channel on disk.
	const std::string two = Written( [&]( std::FILE *f ){ pnc.writeBinary( f , colored ) ; colored.get< 0 >()[0] = -1 ; pnc.writeBinary( f , colored ); } );
	ASSERT_EQ( two.size() , 54u );
	float x;
	// Byte 27 is not aligned for a float, so the value is copied out rather than read in place.
	std::memcpy( &x , two.data()+27 , 4 );
	EXPECT_EQ( x , -1.f );
	// The last byte of the first record is its blue channel. The cast is needed because a plain
	// char may be signed and would then compare as -1.
	EXPECT_EQ( (unsigned char)two[26] , 255 );
	fp = Holding( two );
	auto back = pnc.makeVertex();
	EXPECT_TRUE( pnc.readBinary( fp , back ) );
	EXPECT_EQ( back.get< 1 >().get< 1 >() , ( Point3(  10 , 20 , 255  ) ) );
	EXPECT_TRUE( pnc.readBinary( fp , back ) );
	EXPECT_EQ( back.get< 0 >()[0] , -1.f );
	// Two records were written, so the third read meets the end of the file.
	EXPECT_FALSE( pnc.readBinary( fp , back ) );
	std::fclose( fp );

	// Position, value, colour packs at bytes 0, 12 and 16.
	Factory< float , Pos , ValueFactory< float > , Col > pvc( P , ValueFactory< float >() , C );
	auto r = pvc.makeVertex();
	r.get< 0 >() = Point< float , 3 >( 1 , 2 , 3 ) , r.get< 1 >() = 4 , r.get< 2 >() = Point< float , 3 >( 5 , 6 , 7 );
	char bytes[28];
	pvc.toBuffer( r , bytes );
	float f[7];
	std::memcpy( f , bytes , 28 );
	for( int i=0 ; i<7 ; i++ ) EXPECT_EQ( f[i] , (float)( i+1 ) );
	// For a static composite the packed buffer is byte for byte the vertex in memory. This holds
	// only while the vertex has no padding and keeps its parts in declaration order.
	EXPECT_EQ( std::memcmp( bytes , &r , 28 ) , 0 );
}
