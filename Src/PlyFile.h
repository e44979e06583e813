// The PLY 1.0 file model: type codes, property and element descriptions, and
// PlyFile, which reads or writes one file's header and items (ascii and both
// binary byte orders) and keeps the properties and elements a caller skips.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "MyMiscellany.h"

namespace Sorvane
{
	// Scalar type codes; 11 to 20 are aliases of the older code of the same
	// size and signedness and differ only in the name.
	enum PlyScalarType : int
	{
		PLY_INVALID   =  0 ,
		PLY_CHAR      =  1 ,
		PLY_SHORT     =  2 ,
		PLY_INT       =  3 ,
		PLY_LONGLONG  =  4 ,
		PLY_UCHAR     =  5 ,
		PLY_USHORT    =  6 ,
		PLY_UINT      =  7 ,
		PLY_ULONGLONG =  8 ,
		PLY_FLOAT     =  9 ,
		PLY_DOUBLE    = 10 ,
		PLY_INT_8     = 11 ,
		PLY_UINT_8    = 12 ,
		PLY_INT_16    = 13 ,
		PLY_UINT_16   = 14 ,
		PLY_INT_32    = 15 ,
		PLY_UINT_32   = 16 ,
		PLY_INT_64    = 17 ,
		PLY_UINT_64   = 18 ,
		PLY_FLOAT_32  = 19 ,
		PLY_FLOAT_64  = 20 ,
		PLY_TYPE_COUNT = 21
	};

	// Body encodings. PLY_BINARY_NATIVE is only a request when creating a
	// file; a file object holds the machine's own code instead.
	enum PlyFileType : int
	{
		PLY_ASCII         = 1 ,
		PLY_BINARY_BE     = 2 ,
		PLY_BINARY_LE     = 3 ,
		PLY_BINARY_NATIVE = 4
	};

	// Header names and byte sizes, indexed by type code (entry 0 "invalid", 0).
	extern const char * const PlyTypeNames[ PLY_TYPE_COUNT ];
	extern const int PlyTypeSizes[ PLY_TYPE_COUNT ];

	// The code of the machine's byte order (PLY_BINARY_LE or PLY_BINARY_BE).
	int PlyNativeFileType( void );

	// True when the name ends in ".ply", in any letter case ("scan.PLY").
	bool HasPlyExtension( const std::string &fileName );

	// Conversions of a real to an integer that clamp to the target's range
	// (not-a-number gives 0), where a plain cast would be undefined.
	inline std::int32_t ClampToInt32( double v )
	{
		if( !( v==v ) ) return 0;
		if( v<=-2147483648. ) return INT32_MIN;
		if( v>= 2147483647. ) return INT32_MAX;
		return (std::int32_t)v;
	}
	inline std::int64_t ClampToInt64( double v )
	{
		if( !( v==v ) ) return 0;
		if( v<=-9223372036854775808. ) return INT64_MIN;
		if( v>= 9223372036854775808. ) return INT64_MAX;
		return (std::int64_t)v;
	}
	inline std::uint64_t ClampToUInt64( double v )
	{
		if( !( v==v ) || v<=-1. ) return 0;
		if( v>=18446744073709551616. ) return UINT64_MAX;
		return (std::uint64_t)v;
	}

	// Where one value lives in the file (its type there) and in a caller's
	// record (its type there and its byte offset). For a list, offset is where
	// the pointer to the malloc'd item array lies and count_* describe the count.
	struct PlyProperty
	{
		std::string name;
		int disk_type = PLY_INVALID;
		int memory_type = PLY_INVALID;
		int offset = 0;
		int list = 0;
		int count_disk_type = PLY_INVALID;
		int count_memory_type = PLY_INVALID;
		int count_offset = 0;

		PlyProperty( void ){}
		PlyProperty( const std::string &n , int diskType , int memoryType , int off , int isList=0 , int countDiskType=0 , int countMemoryType=0 , int countOffset=0 )
			: name( n ) , disk_type( diskType ) , memory_type( memoryType ) , offset( off ) , list( isList ) , count_disk_type( countDiskType ) , count_memory_type( countMemoryType ) , count_offset( countOffset ){}
	};

	struct PlyStoredProperty
	{
		PlyProperty prop;
		bool store = false;
	};

	struct PlyElement
	{
		std::string name;
		std::size_t count = 0;
		std::vector< PlyStoredProperty > properties;
		int other_offset = -1;
		int other_size = 0;
	};

	// The layout of the blocks that keep an element's unbound properties.
	struct PlyOtherProperties
	{
		std::string name;
		int size = 0;
		std::vector< PlyProperty > properties;
	};

	// An element read whole; the item blocks are malloc'd and owned by the file object.
	struct PlyOtherElement
	{
		std::string name;
		std::vector< void * > items;
		PlyOtherProperties other_properties;
	};

	// A value in its five forms, through which every type converts to every other.
	struct PlyValue
	{
		std::int32_t i = 0;
		std::uint32_t u = 0;
		std::int64_t ll = 0;
		std::uint64_t ull = 0;
		double d = 0;
	};

	// Value codecs of records and ascii words (fatal "Bad type: " on a code outside 1..20).
	PlyValue get_stored_item( const void *address , int type );
	void store_item( void *address , int type , const PlyValue &value );
	PlyValue get_ascii_item( const char *word , int type );
	// The header name of a code; fatal "Bad data code: " outside 1..20.
	const char *write_scalar_type( int code );
	// The code of a header name (exact, case-sensitive), 0 when none matches.
	int get_prop_type( const std::string &name );

#if defined( __GNUC__ ) && !defined( __clang__ )
#pragma GCC diagnostic push
	// The inline item paths, inlined where a record's type is known, keep
	// branches for other layouts (never taken there) that draw bounds warnings.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
	class PlyFile
	{
	public:
		std::FILE *file = nullptr;
		int file_type = PLY_ASCII;
		float version = 1.f;
		std::vector< PlyElement > elements;
		std::vector< std::string > comments;
		std::vector< std::string > obj_info;
		PlyElement *current_element = nullptr;
		std::vector< PlyOtherElement > other_elements;

		PlyFile( const PlyFile & ) = delete;
		PlyFile &operator = ( const PlyFile & ) = delete;
		~PlyFile( void );

		// Reading. Returns null when the file cannot be opened or is not a PLY
		// file; a header that is malformed past its first line is a fatal error.
		static PlyFile *open_for_reading( std::string fileName , std::vector< std::string > &elementNames , int &fileType , float &version );
		// The named element's properties in header order and its item count
		// (left unchanged, with an empty list, when the element is missing).
		std::vector< PlyProperty > get_element_description( const std::string &elementName , std::size_t &count );
		// Binds the memory side of the element's property of the same name; 0 when there is none.
		int get_property( const std::string &elementName , const PlyProperty &prop );
		PlyElement *find_element( const std::string &name );
		// Reads the next item of the current element into the record.
		void _ascii_get_element( void *record );
		void _binary_get_element( void *record )
		{
			// Fixed-size items whose values need no conversion come straight
			// from the buffer; everything else takes the general path.
			if( current_element==_simpleItem && _simpleItem && _end-_begin>=_plan.itemBytes )
			{
				const char *item = _buffer.data()+_begin;
				_begin += _plan.itemBytes;
				_copyRuns( (char *)record , item , true );
				return;
			}
			if( current_element==_listItem && _listItem && _end-_begin>=_plan.countSize )
			{
				const char *item = _buffer.data()+_begin;
				const std::int32_t n = _inlineCount( item );
				const std::size_t bytes = (std::size_t)n * _plan.itemSize;
				if( n>=0 && n<=_ShortList && _end-_begin>=_plan.countSize+bytes )
				{
					void *items = nullptr;
					if( n )
					{
						items = std::malloc( bytes );
						if( !items ) _allocationFailed( bytes );
						_copy( (char *)items , item+_plan.countSize , bytes );
					}
					std::memcpy( (char *)record + _plan.countOffset , &n , sizeof(n) );
					std::memcpy( (char *)record + _plan.offset , &items , sizeof(void *) );
					_begin += _plan.countSize + bytes;
					return;
				}
			}
			_binaryGetElement( record );
		}
		// Whole items of the current binary element as they lie in the file:
		// up to maxItems items of itemBytes bytes each, in the file's byte
		// order. When the buffer holds no whole item it is refilled, a partial
		// item kept at its front. The bytes stay valid until the next call on
		// this object. count is 0 at the end of the data and when an item is
		// larger than the buffer; the item-by-item path then reports (or reads)
		// what is left.
		const char *get_binary_items( std::size_t itemBytes , std::size_t maxItems , std::size_t &count );
		// Either of the two above, by file type.
		void get_element( void *record ){ if( file_type==PLY_ASCII ) _ascii_get_element( record ) ; else _binary_get_element( record ); }
		// The next item of an element made of one list of int (the faces of a
		// mesh, bound with int items) read into a vector, without the item
		// array of get_element; false, with nothing read, when the item needs
		// the general path.
		bool _get_int_list( std::vector< int > &list )
		{
			if( file_type==PLY_ASCII ) return false;
			if( !_planReady() ) _updatePlan();
			if( !_plan.inlineList || !_plan.intList || _end-_begin<_plan.countSize ) return false;
			const char *item = _buffer.data()+_begin;
			const std::int32_t n = _inlineCount( item );
			const std::size_t bytes = (std::size_t)n * sizeof(int);
			if( n<0 || n>_ShortList || _end-_begin<_plan.countSize+bytes ) return false;
			list.resize( (std::size_t)n );
			if( n ) _copy( (char *)list.data() , item+_plan.countSize , bytes );
			_begin += _plan.countSize + bytes;
			return true;
		}
		// How many items of a declared count may be allocated before they are
		// read: all when the file's size bounds the count, else a chunk (the
		// rest grows while read).
		std::size_t _reservable( std::size_t count ) const { return _sizeKnown ? count : std::min< std::size_t >( count , 1<<16 ); }
		bool set_other_properties( const std::string &elementName , PlyOtherProperties &otherProperties );
		std::vector< PlyOtherElement > &get_other_element( const std::string &elementName , std::size_t count );
		// Reads and drops the items of every element before the named one, so
		// that the named element's items come next, and makes it the current
		// element; false when it is missing. (Callers that want one element
		// must step over those listed before it.)
		bool skip_elements_before( const std::string &elementName );

		// Writing.
		static PlyFile *open_for_writing( std::string fileName , const std::vector< std::string > &elementNames , int fileType , float &version );
		void element_count( const std::string &elementName , std::size_t count );
		void describe_property( const std::string &elementName , const PlyProperty &prop );
		void header_complete( void );
		void put_element_setup( const std::string &elementName );
		void put_element( const void *record )
		{
			// Items that the plan copies go straight into the buffer.
			if( current_element==_simpleItem && _simpleItem && _buffer.size()-_end>=_plan.itemBytes )
			{
				char *item = _buffer.data()+_end;
				_end += _plan.itemBytes;
				_copyRuns( item , (const char *)record , false );
				return;
			}
			if( current_element==_listItem && _listItem )
			{
				std::int32_t n;
				std::memcpy( &n , (const char *)record + _plan.countOffset , sizeof(n) );
				const std::size_t bytes = (std::size_t)n * _plan.itemSize;
				const char *items;
				std::memcpy( &items , (const char *)record + _plan.offset , sizeof(const char *) );
				if( n>=0 && n<=_ShortList && ( items || !n ) && _buffer.size()-_end>=_plan.countSize+bytes )
				{
					char *item = _buffer.data()+_end;
					if( _plan.countSize==1 ) *item = (char)(unsigned char)n;
					else std::memcpy( item , &n , sizeof(n) );
					if( n ) _copy( item+_plan.countSize , items , bytes );
					_end += _plan.countSize + bytes;
					return;
				}
			}
			_putElement( record );
		}

		// count records lying stride bytes apart, written as put_element
		// writes each (the loop over many is cheaper than many calls).
		void put_elements( const void *records , std::size_t count , std::size_t stride );
		// Whole items of the current binary element as they lie in the file,
		// in the file's byte order (the counterpart of get_binary_items).
		void put_binary_items( const void *bytes , std::size_t size ){ _writeBytes( bytes , size ); }

		// Flushes and closes the file. A writer whose data could not all be
		// written (a full disk) ends the run with a fatal error.
		void close( void );

	private:
		PlyFile( std::FILE *fp , bool writing );

		bool _readHeader( void );
		// One header or ascii body line split into words (pointers into _line),
		// and the line's text for header lines.
		void _getWords( bool keepText=false );
		bool _fill( void );
		bool _readBytes( void *destination , std::size_t size );
		void _readBinaryValue( int type , PlyValue &value );
		void _writeBytes( const void *source , std::size_t size );
		void _writeText( const char *text );
		// Hands the filled buffer to the file; last: no more will follow.
		void _flushWrite( bool last=false );
		[[noreturn]] void _writeFailed( void ) const;
		void _writeBinaryValue( const PlyValue &value , int type );
		void _writeAsciiValue( const PlyValue &value , int type );
		std::size_t _maxItems( const PlyElement &element ) const;
		void _checkCount( const PlyElement &element ) const;
		void _readItem( void *record , bool ascii );

		// The items of an element made only of scalars whose file and record
		// types agree, in the machine's byte order, move as runs of bytes.
		struct _Run { int item , record , size; };
		struct _Plan
		{
			const PlyElement *element = nullptr;
			bool simple = false;
			std::size_t itemBytes = 0;
			std::vector< _Run > runs;
			// An element of one list whose items need no conversion (faces).
			bool singleList = false;
			int countCanonical = 0 , countMemoryCanonical = 0 , countOffset = 0 , offset = 0;
			std::size_t countSize = 0 , itemSize = 0;
			// Of those, the ones whose count is an int in the record and a
			// uchar, int or uint in the file (handled inline), and the ones
			// whose items are int.
			bool inlineList = false , intList = false;
		};
		// Lists up to this length whose bytes lie in the buffer are read inline.
		static constexpr std::int32_t _ShortList = 1<<16;
		void _updatePlan( void );
		void _buildPlan( void );
		void _invalidatePlan( void ){ _planDirty = true ; _simpleItem = _listItem = nullptr; }
		bool _planReady( void ) const { return !_planDirty && _plan.element==current_element; }
		// The element whose items the plan copies (or whose short lists it
		// reads) inline, null when none.
		const PlyElement *_simpleItem = nullptr , *_listItem = nullptr;
		std::int32_t _inlineCount( const char *item ) const
		{
			if( _plan.countSize==1 ) return (unsigned char)*item;
			std::int32_t n;
			std::memcpy( &n , item , sizeof(n) );
			return n;
		}
		// A copy of a few bytes as fixed-size moves (the last one overlapping),
		// which the compiler inlines, where a call to memcpy would cost more
		// than the copy.
#if defined( __GNUC__ )
		__attribute__(( always_inline ))
#endif
		static void _copy( char *destination , const char *source , std::size_t size )
		{
			if( size>=16 )
			{
				if( size>256 ){ std::memcpy( destination , source , size ) ; return; }
				for( std::size_t i=0 ; i+16<size ; i+=16 ) std::memcpy( destination+i , source+i , 16 );
				std::memcpy( destination+size-16 , source+size-16 , 16 );
			}
			else if( size>=8 ){ std::memcpy( destination , source , 8 ) ; std::memcpy( destination+size-8 , source+size-8 , 8 ); }
			else if( size>=4 ){ std::memcpy( destination , source , 4 ) ; std::memcpy( destination+size-4 , source+size-4 , 4 ); }
			else if( size ){ destination[0] = source[0] ; destination[size/2] = source[size/2] ; destination[size-1] = source[size-1]; }
		}
		// The plan's runs from an item to a record (reading) or back (writing);
		// one run (the common case) is copied in place.
#if defined( __GNUC__ )
		__attribute__(( always_inline ))
#endif
		void _copyRuns( char *destination , const char *source , bool toRecord ) const
		{
			if( _plan.runs.size()!=1 ) return _copyEachRun( destination , source , toRecord );
			const _Run r = _plan.runs[0];
			if( toRecord ) _copy( destination + r.record , source + r.item , (std::size_t)r.size );
			else           _copy( destination + r.item , source + r.record , (std::size_t)r.size );
		}
		void _copyEachRun( char *destination , const char *source , bool toRecord ) const;
		[[noreturn]] static void _allocationFailed( std::size_t bytes );
		void _binaryGetElement( void *record );
		void _putElement( const void *record );
		_Plan _plan;
		bool _planDirty = true;

		bool _writing = false;
		bool _readError = false;
		bool _dropBound = false;
		bool _eof = false;
		// Buffer between the C file and the items, for reading or for writing
		// (not zeroed: only bytes read or written are looked at).
		struct _Bytes
		{
			std::unique_ptr< char[] > bytes;
			std::size_t count = 0;
			char *data( void ){ return bytes.get(); }
			const char *data( void ) const { return bytes.get(); }
			std::size_t size( void ) const { return count; }
			void resize( std::size_t n ){ bytes.reset( new char[n] ) ; count = n; }
		};
		_Bytes _buffer;
		std::size_t _begin = 0 , _end = 0;
		// A full write buffer goes to the file on a second thread (_Transfer)
		// while this one fills the other buffer (_spare).
		_Bytes _spare;
		class _Transfer;
		// Declared after the buffers, so that it ends before they go.
		std::unique_ptr< _Transfer > _transfer;
		// Known size of the file being read (0 when not a regular file) and the bytes taken from it so far.
		std::uint64_t _fileSize = 0 , _consumed = 0;
		bool _sizeKnown = false;
		// The current line and its words.
		std::vector< char > _line;
		std::vector< char * > _words;
		std::size_t _wordIndex = 0;
		// The words of an ascii item's line, by their bounds (in the read
		// buffer when the line lies there whole), and the reading of them.
		struct _Span { const char *begin , *end; };
		std::vector< _Span > _spans;
		void _getItemWords( void );
		std::string _lineText;
	};

#if defined( __GNUC__ ) && !defined( __clang__ )
#pragma GCC diagnostic pop
#endif

	namespace PLY
	{
		// Readable spellings of the scalar types, in place of the compiler's
		// run-time type names.
		template< typename T > const char *ScalarTypeName( void )
		{
			if      constexpr( std::is_same_v< T , bool               > ) return "bool";
			else if constexpr( std::is_same_v< T , char               > ) return "char";
			else if constexpr( std::is_same_v< T , signed char        > ) return "signed char";
			else if constexpr( std::is_same_v< T , unsigned char      > ) return "unsigned char";
			else if constexpr( std::is_same_v< T , short              > ) return "short";
			else if constexpr( std::is_same_v< T , unsigned short     > ) return "unsigned short";
			else if constexpr( std::is_same_v< T , int                > ) return "int";
			else if constexpr( std::is_same_v< T , unsigned int       > ) return "unsigned int";
			else if constexpr( std::is_same_v< T , long               > ) return "long";
			else if constexpr( std::is_same_v< T , unsigned long      > ) return "unsigned long";
			else if constexpr( std::is_same_v< T , long long          > ) return "long long";
			else if constexpr( std::is_same_v< T , unsigned long long > ) return "unsigned long long";
			else if constexpr( std::is_same_v< T , float              > ) return "float";
			else if constexpr( std::is_same_v< T , double             > ) return "double";
			else if constexpr( std::is_same_v< T , long double        > ) return "long double";
			else return "unknown type";
		}

		// The type code of a memory scalar type; the other types are fatal.
		template< typename T > int Type( void )
		{
			if      constexpr( std::is_same_v< T , char          > ) return PLY_CHAR;
			else if constexpr( std::is_same_v< T , unsigned char > ) return PLY_UCHAR;
			else if constexpr( std::is_same_v< T , int           > ) return PLY_INT;
			else if constexpr( std::is_same_v< T , unsigned int  > ) return PLY_UINT;
			else if constexpr( std::is_same_v< T , float         > ) return PLY_FLOAT;
			else if constexpr( std::is_same_v< T , double        > ) return PLY_DOUBLE;
			else SV_ERROR( "Unrecognized scalar type: " , ScalarTypeName< T >() );
		}
	}
}
