// Ascii PLY bodies against the C library: items read from a large random
// file equal the words converted one by one with get_ascii_item (strtod,
// strtoll), and items written are byte for byte the text of the printf
// formats ("%g ", "%d ", ...).
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "PlyFile.h"
#include "test_ply_util.h"

using namespace Sorvane;
using PlyTest::ScratchDir;
using PlyTest::WriteFile;
using PlyTest::ReadFile;

namespace
{
	// A file type and the record type it is read into or written from; each
	// value has an 8-byte slot in the record.
	struct Column { int disk , memory; };
	// Column k sits at byte 8*k of the record, and its row number also gives the property name and
	// the place of its word on the line. Adding or reordering rows is safe only because these are
	// all derived from k. Several pairs differ in kind, such as PLY_FLOAT into PLY_INT, so that
	// conversion is tested as well as parsing.
	const Column Columns[] =
	{
		{ PLY_FLOAT , PLY_FLOAT } , { PLY_DOUBLE , PLY_DOUBLE } , { PLY_INT , PLY_INT } , { PLY_UINT , PLY_UINT } ,
		{ PLY_CHAR , PLY_INT } , { PLY_UCHAR , PLY_FLOAT } , { PLY_SHORT , PLY_DOUBLE } , { PLY_USHORT , PLY_INT } ,
		{ PLY_INT_64 , PLY_LONGLONG } , { PLY_UINT_64 , PLY_ULONGLONG } , { PLY_FLOAT_32 , PLY_DOUBLE } , { PLY_INT_32 , PLY_FLOAT } ,
		{ PLY_DOUBLE , PLY_FLOAT } , { PLY_FLOAT , PLY_INT } ,
	};
	// With 14 rows the scalars fill bytes 0 to 111, the list count is at 112, the array address at
	// 120, and a record is 128 bytes.
	constexpr std::size_t ColumnCount = sizeof(Columns)/sizeof(Columns[0]);
	// After the scalars: a list of float read into double (count at ListCount, array address at ListItems).
	constexpr int ListCount = 8*ColumnCount , ListItems = ListCount+8 , RecordSize = ListItems+8;

	std::string ColumnName( std::size_t k ){ std::string name( 1 , 'p' ) ; name += std::to_string( k ) ; return name; }

	// Judged on the file type alone, which decides whether a column gets words from real() or from
	// integer().
	bool IsReal( int type ){ return type==PLY_FLOAT || type==PLY_DOUBLE || type==PLY_FLOAT_32 || type==PLY_FLOAT_64; }

	// Words of every form the readers meet: plain decimals of all lengths,
	// exponents, hexadecimal, infinities and not-a-numbers, subnormals, out
	// of range values, signs, and numbers followed by other text.
	struct Words
	{
		// The seed is fixed and the words, blanks and line ends are drawn from this one generator,
		// so an added draw changes the rest of the file.
		std::mt19937_64 random{ 2024 };
		// The format is argument 2 for the attribute because the implicit this counts as argument
		// 1.
		std::string format( const char *f , ... ) __attribute__(( format( printf , 2 , 3 ) ))
		{
			char text[128];
			va_list args;
			va_start( args , f );
			std::vsnprintf( text , sizeof(text) , f , args );
			va_end( args );
			return text;
		}
		// Random bits rather than a random value, so exponents of every size turn up, along with
		// subnormals, infinities and not-a-numbers.
		double anyDouble( void ){ std::uint64_t bits = random() ; double d ; std::memcpy( &d , &bits , sizeof(d) ) ; return d; }
		std::string real( void )
		{
			const double u = std::uniform_real_distribution< double >( -2 , 2 )( random );
			switch( random()%16 )
			{
				case 0: return format( "%g" , u );
				case 1: return format( "%.9g" , (double)(float)u );
				case 2: return format( "%.17g" , anyDouble() );
				case 3: return format( "%e" , u*1e-300 );
				case 4: return format( "%a" , u );
				// At most 2e-310 in size, hence below DBL_MIN and subnormal.
				case 5: return format( "%.20g" , u*1e-310 );
				// The modulus must equal the number of strings. Some of these are only partly
				// numbers: strtod reads "1.5e+" as 1.5 because the exponent has no digits, and
				// gives 0 for "." and "abc".
				case 6: { const char *s[] = { "inf" , "-inf" , "nan" , "-nan" , "INF" , "infinity" , "nan(0x12)" , "1e400" , "-1e-400" , "1e" , "1.5e+" , "." , "-" , "abc" , "+.5" , "0x" } ; return s[ random()%16 ]; }
				case 7: return format( "+%g" , std::fabs( u ) );
				case 8: return format( "%gabc" , u );
				case 9: return format( "%.3f" , u*1e5 );
				case 10: return format( "%.0f." , u*1e3 );
				// Between 30 and 49 zeros before the last digit: more digits than a 64-bit integer
				// holds, yet the nearest double is exactly 1.
				case 11: return "1." + std::string( 30 + random()%20 , '0' ) + "1";
				case 12: return format( "%.8e" , (double)(float)anyDouble() );
				case 13: return format( ".%d" , (int)( random()%100000 ) );
				case 14: return format( "%ld" , (long)( random()%2000001 ) - 1000000 );
				default: return format( "%.6g" , u*std::pow( 10. , (double)( random()%40 ) - 20 ) );
			}
		}
		std::string integer( int type )
		{
			const std::int64_t v = (std::int64_t)random();
			// One word in eight carries a trailing letter, so reading has to stop at the end of
			// the digits.
			if( type==PLY_INT_64 ) return random()%8 ? format( "%" PRId64 , v ) : format( "%" PRId64 "x" , v>>7 );
			if( type==PLY_UINT_64 ) return random()%8 ? format( "%" PRIu64 , (std::uint64_t)v ) : format( "+%" PRIu64 , (std::uint64_t)v>>9 );
			switch( random()%10 )
			{
				// A full 64-bit value for a column of 32 bits or fewer, so it is usually out of
				// range.
				case 0: return format( "%" PRId64 , v );
				case 1: return format( "%d" , (int)v );
				// From -299 to 299, which straddles the limits of the 8-bit types.
				case 2: return format( "%d" , (int)( v%300 ) );
				// A negative remainder yields two signs, such as "+-5", which strtoll takes for no
				// number at all.
				case 3: return format( "+%d" , (int)( v%70000 ) );
				case 4: { const char *s[] = { "abc" , "-" , "1e3" , "0x10" , "12abc" , "-0" , "99999999999999999999" , "-99999999999999999999" , "3.7" , "+-2" } ; return s[ random()%10 ]; }
				default: return format( "%d" , (int)( v%100000 ) );
			}
		}
		// The carriage return in the last entry stands inside a line, where it must count as a
		// blank and not as the end of the line.
		std::string blank( void ){ const char *s[] = { " " , " " , " " , "  " , "\t" , " \t " , "\r " } ; return s[ random()%7 ]; }
	};

	// The record of one line, word by word through get_ascii_item and
	// store_item: the reading the fast path must reproduce.
	void ReferenceRecord( const std::vector< std::string > &words , char *record , std::vector< double > &list )
	{
		// Values of 4 bytes leave half of their slot untouched, and the address slot is not filled
		// here at all. Zeroing makes these bytes comparable with memcmp.
		std::memset( record , 0 , RecordSize );
		for( std::size_t k=0 ; k<ColumnCount ; k++ ) store_item( record + 8*k , Columns[k].memory , get_ascii_item( words[k].c_str() , Columns[k].disk ) );
		// The word after the scalars is the list's count, and the n words after that are its
		// items.
		const int n = get_ascii_item( words[ColumnCount].c_str() , PLY_UCHAR ).i;
		list.clear();
		// Each item is converted as a float and then stored as a double, the same two types the
		// test gives for property l.
		for( int j=0 ; j<n ; j++ ){ double d ; store_item( &d , PLY_DOUBLE , get_ascii_item( words[ColumnCount+1+j].c_str() , PLY_FLOAT ) ) ; list.push_back( d ); }
		std::memcpy( record + ListCount , &n , sizeof(n) );
	}
}

TEST( PlyAscii , ReadingALargeRandomFileMatchesTheCLibrary )
{
	ScratchDir dir;
	const std::string name = dir.file( "random.ply" );
	const std::size_t lines = 40000;
	Words words;
	std::string header = "ply\nformat ascii 1.0\nelement vertex " + std::to_string( lines ) + "\n";
	for( std::size_t k=0 ; k<ColumnCount ; k++ ) header += std::string( "property " ) + PlyTypeNames[ Columns[k].disk ] + " " + ColumnName( k ) + "\n";
	header += "property list uchar float l\nend_header\n";
	std::string body;
	// The words are kept apart from the body text, so the reference never has to split a line
	// itself.
	std::vector< std::vector< std::string > > all( lines );
	for( std::size_t i=0 ; i<lines ; i++ )
	{
		std::vector< std::string > &line = all[i];
		for( std::size_t k=0 ; k<ColumnCount ; k++ ) line.push_back( IsReal( Columns[k].disk ) ? words.real() : words.integer( Columns[k].disk ) );
		// From 0 to 3 items, so empty lists are covered too.
		const int n = (int)( words.random()%4 );
		line.push_back( std::to_string( n ) );
		for( int j=0 ; j<n ; j++ ) line.push_back( words.real() );
		if( words.random()%2 ) body += words.blank();
		for( std::size_t w=0 ; w<line.size() ; w++ ) body += ( w ? words.blank() : "" ) + line[w];
		body += words.random()%3 ? "\n" : " \r\n";
	}
	// Guards the size that makes this a large file: the body must exceed 3 MiB, or 3145728 bytes.
	ASSERT_GT( body.size() , 3u<<20 );
	WriteFile( name , header + body );

	std::vector< std::string > names;
	int fileType;
	float version;
	std::unique_ptr< PlyFile > ply( PlyFile::open_for_reading( name , names , fileType , version ) );
	ASSERT_TRUE( ply );
	std::size_t count = 0;
	ply->get_element_description( "vertex" , count );
	ASSERT_EQ( count , lines );
	for( std::size_t k=0 ; k<ColumnCount ; k++ ) ASSERT_EQ( ply->get_property( "vertex" , PlyProperty( ColumnName( k ) , Columns[k].disk , Columns[k].memory , (int)( 8*k ) ) ) , 1 );
	// The item types come first, then the offset of the array address, the list flag, and the
	// types and offset of the count.
	ASSERT_EQ( ply->get_property( "vertex" , PlyProperty( "l" , PLY_FLOAT , PLY_DOUBLE , ListItems , 1 , PLY_UCHAR , PLY_INT , ListCount ) ) , 1 );
	char record[RecordSize] , expected[RecordSize];
	std::vector< double > expectedList;
	std::size_t mismatches = 0;
	for( std::size_t i=0 ; i<lines ; i++ )
	{
		std::memset( record , 0 , RecordSize );
		ply->get_element( record );
		double *items;
		std::memcpy( &items , record + ListItems , sizeof(items) );
		// The address differs from run to run and the reference holds zero there, so it is moved
		// out to items before the whole record is compared.
		std::memset( record + ListItems , 0 , sizeof(items) );
		ReferenceRecord( all[i] , expected , expectedList );
		int n;
		std::memcpy( &n , record + ListCount , sizeof(n) );
		// Bits compared, not values: not-a-numbers must agree too.
		const bool same = !std::memcmp( record , expected , RecordSize ) && (std::size_t)n==expectedList.size() && ( !n || !std::memcmp( items , expectedList.data() , n*sizeof(double) ) );
		// Each record's list is a separate array that the caller must release. For an empty list
		// the address may still be the null set by memset, which free accepts.
		std::free( items );
		// The counter moves only on a mismatch, so all of them are counted while only the first
		// five are printed.
		if( !same && mismatches++<5 )
		{
			std::string text;
			for( const std::string &w : all[i] ) text += w + " ";
			std::string columns;
			// Slots 0 to 13 are the columns and 14 is the list count. If no slot is named, the
			// list's items differ.
			for( int k=0 ; k<RecordSize ; k+=8 ) if( std::memcmp( record+k , expected+k , 8 ) ) { columns += ' ' ; columns += std::to_string( k/8 ); }
			ADD_FAILURE() << "line " << i << ": " << text << "(slots" << columns << ")";
		}
	}
	EXPECT_EQ( mismatches , 0u );
}

namespace
{
	// The writer's text of a value as the C library prints it.
	std::string PrintfText( const PlyValue &v , int type )
	{
		char text[64];
		switch( type )
		{
			// The narrow types print the whole int, with no cut to 8 or 16 bits: 300 in a PLY_CHAR
			// column is expected as "300 ".
			case PLY_CHAR: case PLY_SHORT: case PLY_INT: case PLY_INT_8: case PLY_INT_16: case PLY_INT_32: std::snprintf( text , sizeof(text) , "%d " , v.i ) ; break;
			case PLY_UCHAR: case PLY_USHORT: case PLY_UINT: case PLY_UINT_8: case PLY_UINT_16: case PLY_UINT_32: std::snprintf( text , sizeof(text) , "%u " , v.u ) ; break;
			case PLY_LONGLONG: case PLY_INT_64: std::snprintf( text , sizeof(text) , "%lld " , (long long)v.ll ) ; break;
			case PLY_ULONGLONG: case PLY_UINT_64: std::snprintf( text , sizeof(text) , "%llu " , (unsigned long long)v.ull ) ; break;
			default: std::snprintf( text , sizeof(text) , "%g " , v.d ) ; break;
		}
		return text;
	}
}

TEST( PlyAscii , WrittenTextIsThePrintfText )
{
	ScratchDir dir;
	const std::string name = dir.file( "written.ply" );
	// Every value goes out through every column: reals of every size and
	// kind (subnormal, infinite, not-a-number of either sign, exact ties at
	// the sixth digit), and the integer forms they convert to.
	std::mt19937_64 random( 77 );
	// For the ties, "%g" keeps six digits and the C library rounds an exact half to even: 1234565
	// gives 1.23456e+06 but 1234575 gives 1.23458e+06. 999999.5 carries over into 1e+06. 1e-4
	// prints as 0.0001 while 1e-5 switches to 1e-05.
	std::vector< double > values = { 0. , -0. , 1. , -1. , 0.5 , 2.5 , 1234565. , 1234575. , 100000.5 , 100001.5 , 999999.5 , 9999995. , 1e-5 , 1e-4 , 0.0001234565 , 123456.7 ,
		DBL_MAX , -DBL_MAX , DBL_MIN , DBL_TRUE_MIN , -DBL_TRUE_MIN , FLT_MAX , FLT_MIN , FLT_TRUE_MIN , 2147483647. , 2147483648. , -2147483649. , 4294967296. , 9.3e18 , -9.3e18 , 1.9e19 ,
		std::numeric_limits< double >::infinity() , -std::numeric_limits< double >::infinity() , std::nan( "" ) , -std::nan( "" ) , std::nan( "0x5" ) };
	for( int i=0 ; i<20000 ; i++ )
	{
		std::uint64_t bits = random();
		double d;
		std::memcpy( &d , &bits , sizeof(d) );
		values.push_back( d );
		values.push_back( (double)(float)std::ldexp( (double)( random()%2000000 ) - 1e6 , (int)( random()%80 ) - 40 ) );
		// Seven digits before the point, so the last must be rounded away. One ending in 5 is an
		// exact tie, and an added 0.5 breaks it: 1234565.5 goes up to 1.23457e+06.
		values.push_back( (double)( random()%9000000 + 1000000 ) + ( random()%2 ? 0.5 : 0. ) );
		values.push_back( (double)(std::int64_t)random() );
	}

	struct Out { int disk , memory; };
	const Out columns[] =
	{
		{ PLY_DOUBLE , PLY_DOUBLE } , { PLY_FLOAT , PLY_FLOAT } , { PLY_FLOAT , PLY_DOUBLE } , { PLY_FLOAT_64 , PLY_FLOAT } ,
		{ PLY_INT , PLY_DOUBLE } , { PLY_UINT , PLY_DOUBLE } , { PLY_CHAR , PLY_DOUBLE } , { PLY_UCHAR , PLY_FLOAT } , { PLY_SHORT , PLY_DOUBLE } , { PLY_USHORT , PLY_DOUBLE } ,
		{ PLY_INT_64 , PLY_DOUBLE } , { PLY_UINT_64 , PLY_DOUBLE } , { PLY_INT_32 , PLY_INT } , { PLY_UINT_32 , PLY_INT } , { PLY_INT_64 , PLY_LONGLONG } , { PLY_UINT_64 , PLY_ULONGLONG } ,
	};
	const std::size_t n = sizeof(columns)/sizeof(columns[0]);
	std::vector< char > records( values.size()*8*n );
	std::string expected;
	for( std::size_t i=0 ; i<values.size() ; i++ )
	{
		for( std::size_t k=0 ; k<n ; k++ )
		{
			// Row i, column k of a packed table with 8*n = 128 bytes per row: i=2, k=3 starts at
			// byte 280. The property offsets and the stride given to put_elements must agree with
			// this.
			char *slot = records.data() + ( i*n + k )*8;
			std::uint64_t bits;
			std::memcpy( &bits , &values[i] , sizeof(bits) );
			// Integer records hold the value's bits too, so that all of their range is met.
			if( columns[k].memory==PLY_INT || columns[k].memory==PLY_LONGLONG || columns[k].memory==PLY_ULONGLONG ) std::memcpy( slot , &bits , 8 );
			else store_item( slot , columns[k].memory , get_stored_item( &values[i] , PLY_DOUBLE ) );
			// Read back from the slot rather than taken from values[i], so that a loss in storing,
			// such as double to float, is in the expected text as well.
			expected += PrintfText( get_stored_item( slot , columns[k].memory ) , columns[k].disk );
		}
		expected += "\n";
	}

	float version;
	std::unique_ptr< PlyFile > ply( PlyFile::open_for_writing( name , { "vertex" } , PLY_ASCII , version ) );
	ASSERT_TRUE( ply );
	ply->element_count( "vertex" , values.size() );
	for( std::size_t k=0 ; k<n ; k++ ) ply->describe_property( "vertex" , PlyProperty( ColumnName( k ) , columns[k].disk , columns[k].memory , (int)( 8*k ) ) );
	ply->header_complete();
	ply->put_element_setup( "vertex" );
	ply->put_elements( records.data() , values.size() , 8*n );
	// The file has to be closed before ReadFile, or text still buffered could be absent.
	ply->close();
	ply.reset();
	const std::string file = ReadFile( name );
	// 11 is the length of "end_header\n", so the body starts right after it.
	const std::string body = file.substr( file.find( "end_header\n" ) + 11 );
	// Equal lengths are required first: the search below has no bound of its own and relies on a
	// difference lying within both strings.
	ASSERT_EQ( body.size() , expected.size() );
	if( body!=expected )
	{
		std::size_t at = 0;
		while( body[at]==expected[at] ) at++;
		// On the first line no newline precedes the difference and rfind returns npos; from+1 then
		// wraps to 0, which is the start of that line.
		const std::size_t from = expected.rfind( '\n' , at );
		FAIL() << "first difference in line: " << expected.substr( from+1 , expected.find( '\n' , at )-from ) << " written: " << body.substr( from+1 , body.find( '\n' , at )-from );
	}
}
