/*
 * Reads and writes PLY files, ascii or binary in either byte order, through one object that holds
 * the header and a byte buffer. A reader parses the header on opening; the caller then binds
 * properties to offsets in its records and takes the elements in file order. A writer gathers
 * counts and properties, calls header_complete, selects each element with put_element_setup, puts
 * its items, and closes. Values change type by way of PlyValue, while a plan built for the current
 * element lets native binary items of matching types be copied as bytes. Write buffers go to a
 * worker thread once a file outgrows one buffer.
 */
#include "PlyFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "WorkerThread.h"

namespace Sorvane
{
	// The position in this table is the type code, so its order must match PlyTypeSizes and
	// CanonicalTypes, which are indexed the same way. Entries 11 to 20 are second names for the
	// types at 1 to 10: int32 at 15 has size 4 and maps to 3, the entry of int.
	const char * const PlyTypeNames[ PLY_TYPE_COUNT ] =
	{
		"invalid" ,
		"char" , "short" , "int" , "longlong" , "uchar" , "ushort" , "uint" , "ulonglong" , "float" , "double" ,
		"int8" , "uint8" , "int16" , "uint16" , "int32" , "uint32" , "int64" , "uint64" , "float32" , "float64"
	};
	// Entry 0 has size 0, which marks the invalid type: _readBinaryValue refuses a value of no
	// bytes, and _maxItems counts it as one byte.
	const int PlyTypeSizes[ PLY_TYPE_COUNT ] = { 0 , 1 , 2 , 4 , 8 , 1 , 2 , 4 , 8 , 4 , 8 , 1 , 1 , 2 , 2 , 4 , 4 , 8 , 8 , 4 , 8 };

	namespace
	{
		// Each alias behaves as the older code of its size and signedness.
		const int CanonicalTypes[ PLY_TYPE_COUNT ] = { 0 , 1 , 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 , 10 , 1 , 5 , 2 , 6 , 3 , 7 , 4 , 8 , 9 , 10 };
		// Gives -1 outside the table and 0 for the invalid type. Code that compares two types for
		// a direct copy therefore also tests for a result above 0 or calls ValidType; otherwise
		// two invalid types would count as equal.
		inline int Canonical( int type ){ return ( type>=0 && type<PLY_TYPE_COUNT ) ? CanonicalTypes[type] : -1; }
		inline bool ValidType( int type ){ return type>=1 && type<PLY_TYPE_COUNT; }
		inline int TypeSize( int type ){ return ( type>=0 && type<PLY_TYPE_COUNT ) ? PlyTypeSizes[type] : 0; }

		// Both _getWords and _getItemWords take their line limit from here, so a line is split the
		// same way whichever of them reads it. It is also the lower bound of the read buffer.
		const std::size_t LineBufferSize = 4096;
		const std::size_t IOBufferSize = 1<<20;
		// Binary list arrays longer than this grow while they are read, so that
		// a count the file does not back allocates no more than the data read.
		const std::size_t ListChunk = 1<<16;

		// The three From functions fill all forms of a value at once, so that a later store can
		// pick the one its type needs without knowing where the value came from. Here -1 becomes i
		// = -1, u = 4294967295, ull = 2^64-1 and d = -1.0.
		inline PlyValue FromSigned( std::int64_t v )
		{
			PlyValue p;
			p.i = (std::int32_t)v , p.u = (std::uint32_t)v , p.ll = v , p.ull = (std::uint64_t)v , p.d = (double)v;
			return p;
		}
		// A 32-bit value of 2^31 or more turns negative in i: 3000000000 gives -1294967296. The
		// list code relies on this, since it rejects a count whose signed form is below zero.
		inline PlyValue FromUnsigned( std::uint64_t v )
		{
			PlyValue p;
			p.i = (std::int32_t)(std::uint32_t)v , p.u = (std::uint32_t)v , p.ll = (std::int64_t)v , p.ull = v , p.d = (double)v;
			return p;
		}
		// Converting an out-of-range real straight to an integer is undefined in C++, hence the
		// clamps. The u form is the low 32 bits of the clamped 64-bit value, not a conversion of
		// its own.
		inline PlyValue FromReal( double v )
		{
			PlyValue p;
			p.i = ClampToInt32( v ) , p.ll = ClampToInt64( v ) , p.u = (std::uint32_t)(std::uint64_t)p.ll , p.ull = ClampToUInt64( v ) , p.d = v;
			return p;
		}

		// Decodes / encodes a value of a valid canonical type at an address (possibly unaligned).
		inline PlyValue DecodeRaw( const void *address , int canonical )
		{
			// The default case stands for double, so an alias or an invalid code passed here would
			// read 8 bytes; callers translate through CanonicalTypes first.
			switch( canonical )
			{
				case PLY_CHAR:      { std::int8_t   v ; std::memcpy( &v , address , 1 ) ; return FromSigned( v ); }
				case PLY_SHORT:     { std::int16_t  v ; std::memcpy( &v , address , 2 ) ; return FromSigned( v ); }
				case PLY_INT:       { std::int32_t  v ; std::memcpy( &v , address , 4 ) ; return FromSigned( v ); }
				case PLY_LONGLONG:  { std::int64_t  v ; std::memcpy( &v , address , 8 ) ; return FromSigned( v ); }
				case PLY_UCHAR:     { std::uint8_t  v ; std::memcpy( &v , address , 1 ) ; return FromUnsigned( v ); }
				case PLY_USHORT:    { std::uint16_t v ; std::memcpy( &v , address , 2 ) ; return FromUnsigned( v ); }
				case PLY_UINT:      { std::uint32_t v ; std::memcpy( &v , address , 4 ) ; return FromUnsigned( v ); }
				case PLY_ULONGLONG: { std::uint64_t v ; std::memcpy( &v , address , 8 ) ; return FromUnsigned( v ); }
				case PLY_FLOAT:     { float         v ; std::memcpy( &v , address , 4 ) ; return FromReal( v ); }
				default:            { double        v ; std::memcpy( &v , address , 8 ) ; return FromReal( v ); }
			}
		}
		// The narrow types keep only the low bits of i or u, without a range check: 300 stored as
		// uchar becomes 44.
		inline void EncodeRaw( void *address , int canonical , const PlyValue &p )
		{
			switch( canonical )
			{
				case PLY_CHAR:      { std::int8_t   v = (std::int8_t)p.i   ; std::memcpy( address , &v , 1 ) ; break; }
				case PLY_SHORT:     { std::int16_t  v = (std::int16_t)p.i  ; std::memcpy( address , &v , 2 ) ; break; }
				case PLY_INT:       { std::int32_t  v = p.i                ; std::memcpy( address , &v , 4 ) ; break; }
				case PLY_LONGLONG:  { std::int64_t  v = p.ll               ; std::memcpy( address , &v , 8 ) ; break; }
				case PLY_UCHAR:     { std::uint8_t  v = (std::uint8_t)p.u  ; std::memcpy( address , &v , 1 ) ; break; }
				case PLY_USHORT:    { std::uint16_t v = (std::uint16_t)p.u ; std::memcpy( address , &v , 2 ) ; break; }
				case PLY_UINT:      { std::uint32_t v = p.u                ; std::memcpy( address , &v , 4 ) ; break; }
				case PLY_ULONGLONG: { std::uint64_t v = p.ull              ; std::memcpy( address , &v , 8 ) ; break; }
				case PLY_FLOAT:     { float         v = (float)p.d         ; std::memcpy( address , &v , 4 ) ; break; }
				default:            { double        v = p.d                ; std::memcpy( address , &v , 8 ) ; break; }
			}
		}

		inline void ReverseBytes( char *bytes , int size ){ std::reverse( bytes , bytes+size ); }

		// The signed 32-bit form of a list count, with the usual count types inline.
		inline std::int32_t CountValue( const char *address , int canonical )
		{
			// A uint count of 2^31 or more comes out negative from the cast. The n>=0 tests of the
			// callers then send it to the general path, which reports it.
			switch( canonical )
			{
				case PLY_INT:   { std::int32_t v ; std::memcpy( &v , address , 4 ) ; return v; }
				case PLY_UINT:  { std::uint32_t v ; std::memcpy( &v , address , 4 ) ; return (std::int32_t)v; }
				case PLY_UCHAR: return (unsigned char)*address;
				default: return DecodeRaw( address , canonical ).i;
			}
		}

		// The leading decimal integer of a word as a signed 32-bit value that
		// saturates; 0 when the word does not start with a number.
		std::int32_t LeadingInt32( const char *word )
		{
			errno = 0;
			// For a number beyond 64 bits strtoll returns its own limit, so the comparisons below
			// still give INT32_MAX for 99999999999999999999. The word 12.7 gives 12.
			long long v = std::strtoll( word , nullptr , 10 );
			if( v<INT32_MIN ) return INT32_MIN;
			if( v>INT32_MAX ) return INT32_MAX;
			return (std::int32_t)v;
		}
	}

	int PlyNativeFileType( void )
	{
		// Stores a 16-bit 1 and looks at its first byte: a 1 there means that the low byte comes
		// first. The local static is computed once, even when threads arrive together.
		static const int native = []( void ){ const std::uint16_t one = 1 ; unsigned char low ; std::memcpy( &low , &one , 1 ) ; return low ? (int)PLY_BINARY_LE : (int)PLY_BINARY_BE; }();
		return native;
	}

	bool HasPlyExtension( const std::string &fileName )
	{
		// Keeps the pointer below inside the string. The name .ply alone, four characters long,
		// passes.
		if( fileName.size()<4 ) return false;
		const char *ext = fileName.c_str() + fileName.size() - 4;
		// The casts matter, since tolower of a negative char is undefined.
		return ext[0]=='.' && std::tolower( (unsigned char)ext[1] )=='p' && std::tolower( (unsigned char)ext[2] )=='l' && std::tolower( (unsigned char)ext[3] )=='y';
	}

	// Reads a value from a record in memory; store_item is the inverse. Both accept the alias
	// codes and report an invalid type before they touch the address.
	PlyValue get_stored_item( const void *address , int type )
	{
		if( !ValidType( type ) ) SV_ERROR( "Bad type: " , type );
		return DecodeRaw( address , CanonicalTypes[type] );
	}

	void store_item( void *address , int type , const PlyValue &value )
	{
		if( !ValidType( type ) ) SV_ERROR( "Bad type: " , type );
		EncodeRaw( address , CanonicalTypes[type] , value );
	}

	namespace
	{
		inline bool IsDigit( char c ){ return c>='0' && c<='9'; }

		// A real from a word given by its bounds, as strtod reads the word: a
		// plain decimal that from_chars takes whole comes straight from the
		// buffer (both round correctly, so the values agree to the bit);
		// anything else (hexadecimal, "inf", trailing text, out of range)
		// gets the C library's reading of a zero-terminated copy.
		inline double AsciiReal( const char *begin , const char *end )
		{
			// The word must hold at least one character, because *begin is read at once. Of 0x10
			// from_chars takes only the 0, so r.ptr is not the end and strtod gives 16; a word
			// with a leading plus or the word inf goes to strtod without a try.
			const char *p = begin + ( *begin=='-' );
			if( p<end && ( IsDigit( *p ) || *p=='.' ) )
			{
				double v;
				const std::from_chars_result r = std::from_chars( begin , end , v );
				if( r.ec==std::errc() && r.ptr==end ) return v;
			}
			const std::string word( begin , end );
			return std::strtod( word.c_str() , nullptr );
		}

		// get_ascii_item of a word given by its bounds. Integers read as
		// strtoll and strtoull read them, the leading digits, so a number
		// from_chars takes (it stops where they stop) is the same number;
		// anything else takes get_ascii_item on a zero-terminated copy.
		PlyValue AsciiValue( const char *begin , const char *end , int type )
		{
			if( type>=1 && type<PLY_TYPE_COUNT && begin<end )
			{
				const char *p = begin + ( *begin=='-' );
				const bool digits = p<end && IsDigit( *p );
				switch( CanonicalTypes[type] )
				{
					case PLY_CHAR: case PLY_SHORT: case PLY_INT: case PLY_UCHAR: case PLY_USHORT: case PLY_UINT:
					{
						long long v;
						// Leaves the switch for the zero-terminated copy at the bottom. There a
						// number too long for 64 bits saturates in LeadingInt32, and a word
						// without digits gives 0.
						if( !digits || std::from_chars( begin , end , v ).ec!=std::errc() ) break;
						const std::int32_t i = v<INT32_MIN ? INT32_MIN : v>INT32_MAX ? INT32_MAX : (std::int32_t)v;
						return CanonicalTypes[type]==PLY_UINT ? FromUnsigned( (std::uint32_t)i ) : FromSigned( i );
					}
					case PLY_LONGLONG:
					{
						long long v;
						// The same way out leads to an error here: get_ascii_item reports a 64-bit
						// integer that overflows or has no digits.
						if( !digits || std::from_chars( begin , end , v ).ec!=std::errc() ) break;
						return FromSigned( v );
					}
					case PLY_ULONGLONG:
					{
						unsigned long long v;
						if( !digits || *begin=='-' || std::from_chars( begin , end , v ).ec!=std::errc() ) break;
						return FromUnsigned( v );
					}
					default: return FromReal( AsciiReal( begin , end ) );
				}
			}
			const std::string word( begin , end );
			return get_ascii_item( word.c_str() , type );
		}
	}

	PlyValue get_ascii_item( const char *word , int type )
	{
		if( !ValidType( type ) ) SV_ERROR( "Bad type: " , type );
		switch( CanonicalTypes[type] )
		{
			case PLY_CHAR: case PLY_SHORT: case PLY_INT: case PLY_UCHAR: case PLY_USHORT:
				return FromSigned( LeadingInt32( word ) );
			case PLY_UINT:
				return FromUnsigned( (std::uint32_t)LeadingInt32( word ) );
			case PLY_LONGLONG:
			{
				char *end;
				errno = 0;
				long long v = std::strtoll( word , &end , 10 );
				// end==word means that no digit was taken. Text after the digits is accepted, so
				// 12abc gives 12.
				if( end==word || errno==ERANGE ) SV_ERROR( "Not a 64-bit integer: " , word );
				return FromSigned( v );
			}
			case PLY_ULONGLONG:
			{
				// strtoull would read a negative number modulo 2^64
				if( word[0]=='-' ) SV_ERROR( "Not an unsigned 64-bit integer: " , word );
				char *end;
				errno = 0;
				unsigned long long v = std::strtoull( word , &end , 10 );
				if( end==word || errno==ERANGE ) SV_ERROR( "Not an unsigned 64-bit integer: " , word );
				return FromUnsigned( v );
			}
			default:
				return FromReal( std::strtod( word , nullptr ) );
		}
	}

	const char *write_scalar_type( int code )
	{
		if( !ValidType( code ) ) SV_ERROR( "Bad data code: " , code );
		// The name belongs to the code as given, so an alias stays an alias in the header: code 15
		// gives int32, code 3 gives int.
		return PlyTypeNames[code];
	}

	int get_prop_type( const std::string &name )
	{
		// Starts at 1, so that the word invalid in a header is not taken for a type name. The
		// match is exact, capitals included.
		for( int t=1 ; t<PLY_TYPE_COUNT ; t++ ) if( name==PlyTypeNames[t] ) return t;
		return PLY_INVALID;
	}

	//////////////////////
	// Object and files //
	//////////////////////

	// Writes whole buffers on a worker thread, one at a time; the caller
	// leaves a buffer alone until wait returns.
	class PlyFile::_Transfer
	{
	public:
		_Transfer( std::FILE *file ) : _file( file )
		{
			struct stat st;
			const int fd = fileno( file );
			// Only a regular file has its descriptor kept. For a pipe or a device _fd stays -1,
			// and the job does the plain write and nothing more.
			if( fd>=0 && ::fstat( fd , &st )==0 && S_ISREG( st.st_mode ) ) _fd = fd;
		}
		// The next job overwrites _written, and with it an earlier failure, so _flushWrite calls
		// wait before each start.
		void start( const char *data , std::size_t size )
		{
			_worker.run( [this,data,size]( void )
			{
				_written = std::fwrite( data , 1 , size , _file )==size;
				// Each buffer starts on its way to the disk here: otherwise a rename
				// over an older output sends the whole file at once and waits for it.
				if( _fd>=0 && _written )
				{
					// The stream is unbuffered, so the descriptor already stands behind the bytes
					// just written. After a second buffer of 1048576 bytes end is 2097152 and the
					// range begins at 1048576. The flag starts the writeback without waiting for
					// it to finish.
					const off_t end = ::lseek( _fd , 0 , SEEK_CUR );
					if( end>=(off_t)size ) ::sync_file_range( _fd , end-(off_t)size , (off_t)size , SYNC_FILE_RANGE_WRITE );
				}
			} );
		}
		// Waits for the last write started; whether it wrote everything (true
		// before the first start).
		bool wait( void )
		{
			// The worker sets _written, so it may be read only after this wait.
			_worker.wait();
			return _written;
		}
		// A new writer thread, or null when none can be started (a tight
		// address-space limit, say): the caller then writes its bytes itself.
		static std::unique_ptr< _Transfer > Start( std::FILE *file )
		{
			try{ return std::make_unique< _Transfer >( file ); }
			catch( const std::system_error & ){ return nullptr; }
		}
	private:
		std::FILE *const _file;
		// The descriptor of a regular file, else -1.
		int _fd = -1;
		bool _written = true;
		// Declared last and so destroyed first: the thread is done before the members its job uses
		// go away.
		WorkerThread _worker;
	};

	PlyFile::PlyFile( std::FILE *fp , bool writing ) : file( fp ) , _writing( writing )
	{
		// This object buffers; the C library's buffer would only add a copy and
		// hide write errors until the file is closed.
		std::setvbuf( file , nullptr , _IONBF , 0 );
		_line.resize( LineBufferSize );
		std::size_t bufferSize = IOBufferSize;
		if( !writing )
		{
			// Only a regular file has a size that bounds what can still be read. For a pipe
			// _sizeKnown is not set here, and _maxItems then gives no bound.
			struct stat st;
			if( fstat( fileno( file ) , &st )==0 && S_ISREG( st.st_mode ) ) _sizeKnown = true , _fileSize = (std::uint64_t)st.st_size;
			// A small file needs no large buffer.
			if( _sizeKnown ) bufferSize = (std::size_t)std::clamp< std::uint64_t >( _fileSize+1 , LineBufferSize , IOBufferSize );
		}
		// A file of 100 bytes gets a buffer of 4096, one of 5000 gets 5001. From 1048575 bytes on,
		// for an unknown size and for writing it is 1048576.
		_buffer.resize( bufferSize );
	}

	// Closes a file the caller left open and frees what get_other_element kept. The writer thread
	// has to end before fclose, because its job uses the same stream.
	PlyFile::~PlyFile( void )
	{
		// While a failure unwinds, the file is only closed: there is no one to tell.
		if( file && std::uncaught_exceptions() ){ _transfer.reset() ; std::fclose( file ) ; file = nullptr; }
		if( file ) close();
		// Kept blocks hold the addresses of their lists' item arrays; those go with them.
		for( PlyOtherElement &e : other_elements ) for( void *item : e.items ) if( item )
		{
			// The arrays hang from the block by the addresses stored at p.offset. A list that was
			// empty or not reached has a null there, which free accepts.
			for( const PlyProperty &p : e.other_properties.properties ) if( p.list )
			{
				void *array;
				std::memcpy( &array , (char *)item + p.offset , sizeof(void *) );
				std::free( array );
			}
			std::free( item );
		}
	}

	void PlyFile::close( void )
	{
		if( !file ) return;
		std::FILE *fp = file;
		if( _writing )
		{
			// The order matters: the remaining bytes are handed over first, then the last transfer
			// is waited for, and only then may this thread flush and close the stream.
			_flushWrite( true );
			if( _transfer )
			{
				const bool written = _transfer->wait();
				_transfer.reset();
				if( !written ) _writeFailed();
			}
			// Cleared before the steps that can fail, so that the destructor does not close the
			// same stream a second time.
			file = nullptr;
			if( std::fflush( fp )!=0 || std::ferror( fp ) ){ std::fclose( fp ) ; SV_ERROR( "Failed to write ply file" ); }
			if( std::fclose( fp )!=0 ) SV_ERROR( "Failed to close ply file" );
		}
		else
		{
			file = nullptr;
			std::fclose( fp );
		}
	}

	PlyElement *PlyFile::find_element( const std::string &name )
	{
		// Of two elements with the same name the first is found.
		for( PlyElement &e : elements ) if( e.name==name ) return &e;
		return nullptr;
	}

	/////////////
	// Reading //
	/////////////

	bool PlyFile::_fill( void )
	{
		// Overwrites the buffer from its start, so it may be called only when _begin equals _end;
		// an unread rest would be lost. _consumed counts the bytes taken from the file, not those
		// handed on, which is why _maxItems subtracts what still lies in the buffer.
		if( _eof || !file ) return false;
		_begin = 0;
		_end = std::fread( _buffer.data() , 1 , _buffer.size() , file );
		_consumed += _end;
		if( !_end ){ _eof = true ; if( std::ferror( file ) ) _readError = true; }
		return _end>0;
	}

	bool PlyFile::_readBytes( void *destination , std::size_t size )
	{
		char *dst = (char *)destination;
		while( size )
		{
			// A value may straddle the buffer's end: with 3 bytes left of an 8-byte double the
			// loop copies 3, refills and copies 5. When this returns false, part of the
			// destination may already be written.
			if( _begin==_end && !_fill() ) return false;
			std::size_t n = std::min( size , _end-_begin );
			std::memcpy( dst , _buffer.data()+_begin , n );
			_begin += n , dst += n , size -= n;
		}
		return true;
	}

	// Hands out whole items where they lie in the buffer, without a copy, so the pointer holds
	// only until the next refill. Fewer items than maxItems is a normal answer and the caller asks
	// again. Null comes with a count of 0: no further whole item, a read error, or an item size of
	// zero or beyond the buffer.
	const char *PlyFile::get_binary_items( std::size_t itemBytes , std::size_t maxItems , std::size_t &count )
	{
		count = 0;
		if( !itemBytes || !maxItems || itemBytes>_buffer.size() || _writing ) return nullptr;
		while( _end-_begin<itemBytes )
		{
			if( _eof || !file ) return nullptr;
			std::size_t left = _end-_begin;
			// The cut item at the buffer's end moves to the front and the read appends to it: with
			// 5 bytes left of a 12-byte item, new bytes go in at position 5.
			if( left && _begin ) std::memmove( _buffer.data() , _buffer.data()+_begin , left );
			_begin = 0 , _end = left;
			std::size_t n = std::fread( _buffer.data()+_end , 1 , _buffer.size()-_end , file );
			_consumed += n;
			if( !n ){ _eof = true ; if( std::ferror( file ) ) _readError = true ; return nullptr; }
			_end += n;
		}
		// With 100 bytes present and 12-byte items, 8 items are handed out and 4 bytes stay for
		// the next call.
		count = std::min( maxItems , ( _end-_begin )/itemBytes );
		const char *items = _buffer.data()+_begin;
		_begin += count*itemBytes;
		return items;
	}

	// Splits one line in place: blanks become zero bytes and _words points into _line, so the
	// words hold only until the next call. With keepText the text is copied before the split,
	// because header comments need their blanks. At the end of the file, as on a blank line, there
	// are no words.
	void PlyFile::_getWords( bool keepText )
	{
		_words.clear();
		_wordIndex = 0;
		_lineText.clear();
		// As a 4096-byte line read: at most 4095 characters, the line end included.
		std::size_t n = 0;
		char *line = _line.data();
		while( n<LineBufferSize-1 )
		{
			if( _begin==_end && !_fill() ) break;
			std::size_t avail = std::min( _end-_begin , LineBufferSize-1-n );
			const char *src = _buffer.data()+_begin;
			const char *nl = (const char *)std::memchr( src , '\n' , avail );
			std::size_t take = nl ? (std::size_t)( nl-src )+1 : avail;
			std::memcpy( line+n , src , take );
			n += take , _begin += take;
			if( nl ) break;
		}
		line[n] = 0;
		// Of a longer line, the 4095th character reads as a blank.
		if( n==LineBufferSize-1 ) line[LineBufferSize-2] = ' ';
		std::size_t len = 0;
		for( ; line[len] ; len++ )
		{
			char &c = line[len];
			if( c=='\t' || c=='\r' ) c = ' ';
			else if( c=='\n' ){ c = 0 ; break; }
		}
		if( keepText ) _lineText.assign( line , len );
		for( std::size_t i=0 ; i<len ; )
		{
			while( i<len && line[i]==' ' ) i++;
			if( i==len ) break;
			_words.push_back( line+i );
			while( i<len && line[i]!=' ' ) i++;
			line[i] = 0;
			i++;
		}
	}

	// Gives the words of the next line as bounds, not as zero-terminated strings. The spans lead
	// into the read buffer, or into _line on the slow way, so an item must be converted before the
	// next line is read.
	void PlyFile::_getItemWords( void )
	{
		_spans.clear();
		_wordIndex = 0;
		// A line that lies whole in the buffer is split where it lies; one
		// that does not (the buffer's end, a line too long) is read by
		// _getWords, whose rules these are.
		const char *line = _buffer.data()+_begin;
		const char *nl = (const char *)std::memchr( line , '\n' , std::min( _end-_begin , LineBufferSize-1 ) );
		if( !nl )
		{
			_getWords();
			for( char *w : _words ) _spans.push_back( { w , w+std::strlen( w ) } );
			return;
		}
		_begin += (std::size_t)( nl-line )+1;
		// A zero byte ends the line's text.
		const char *end = (const char *)std::memchr( line , 0 , (std::size_t)( nl-line ) );
		if( !end ) end = nl;
		auto blank = []( char c ){ return c==' ' || c=='\t' || c=='\r'; };
		for( const char *p=line ; ; )
		{
			while( p<end && blank( *p ) ) p++;
			if( p==end ) break;
			const char *w = p;
			while( p<end && !blank( *p ) ) p++;
			_spans.push_back( { w , p } );
		}
	}

	// Returns false when the first word is not ply or the format line is unusable, and
	// open_for_reading turns that into null; the other faults it finds are reported as errors. A
	// blank line or the end of the file stops the loop just as end_header does.
	bool PlyFile::_readHeader( void )
	{
		_getWords( true );
		if( _words.empty() || std::strcmp( _words[0] , "ply" ) ) return false;
		bool haveFormat = false;
		for( ;; )
		{
			_getWords( true );
			if( _words.empty() ) break;
			const char *keyword = _words[0];
			const std::size_t count = _words.size();
			if( !std::strcmp( keyword , "format" ) )
			{
				if( count!=3 ) return false;
				if     ( !std::strcmp( _words[1] , "ascii" ) ) file_type = PLY_ASCII;
				else if( !std::strcmp( _words[1] , "binary_big_endian" ) ) file_type = PLY_BINARY_BE;
				else if( !std::strcmp( _words[1] , "binary_little_endian" ) ) file_type = PLY_BINARY_LE;
				else return false;
				version = (float)std::strtod( _words[2] , nullptr );
				haveFormat = true;
			}
			else if( !std::strcmp( keyword , "element" ) )
			{
				if( count<3 ) SV_ERROR( "Element line without a name and a count in ply header: " , _lineText );
				// A count is digits only: a sign would be taken modulo 2^64.
				const char *w = _words[2];
				if( !std::isdigit( (unsigned char)w[0] ) ) SV_ERROR( "Element count is not a number in ply header: " , _lineText );
				errno = 0;
				unsigned long long c = std::strtoull( w , nullptr , 10 );
				if( errno==ERANGE ) SV_ERROR( "Element count does not fit in 64 bits in ply header: " , _lineText );
				PlyElement e;
				e.name = _words[1];
				e.count = (std::size_t)c;
				elements.push_back( std::move( e ) );
			}
			else if( !std::strcmp( keyword , "property" ) )
			{
				if( elements.empty() ) SV_ERROR( "Property before any element in ply header: " , _lineText );
				PlyStoredProperty p;
				if( count>=2 && !std::strcmp( _words[1] , "list" ) )
				{
					if( count<5 ) SV_ERROR( "List property line without count type, item type and name in ply header: " , _lineText );
					// An unknown type name becomes PLY_INVALID and raises no error yet; that comes
					// when a value of the type is read.
					p.prop.count_disk_type = get_prop_type( _words[2] );
					p.prop.disk_type = get_prop_type( _words[3] );
					p.prop.name = _words[4];
					p.prop.list = 1;
				}
				else
				{
					if( count<3 ) SV_ERROR( "Property line without a type and a name in ply header: " , _lineText );
					p.prop.disk_type = get_prop_type( _words[1] );
					p.prop.name = _words[2];
				}
				// A property belongs to the element line last seen, and the order kept here is the
				// order of the values in each item.
				elements.back().properties.push_back( std::move( p ) );
			}
			else if( !std::strcmp( keyword , "comment" ) || !std::strcmp( keyword , "obj_info" ) )
			{
				// The text after the keyword, without the blanks that follow it.
				std::size_t start = _lineText.find_first_not_of( ' ' ) + std::strlen( keyword );
				// A line with nothing after the keyword gives npos, which the min turns into the
				// length, so substr yields an empty text.
				start = std::min( _lineText.find_first_not_of( ' ' , start ) , _lineText.size() );
				( keyword[0]=='c' ? comments : obj_info ).push_back( _lineText.substr( start ) );
			}
			else if( !std::strcmp( keyword , "end_header" ) ) break;
		}
		if( !haveFormat ) SV_ERROR( "Ply header without a format line" );
		for( PlyElement &e : elements )
		{
			// Nothing is bound and no block is kept until get_property or set_other_properties
			// asks for it. An item read in this state is consumed and dropped.
			e.other_offset = -1;
			for( PlyStoredProperty &p : e.properties ) p.store = false;
		}
		return true;
	}

	PlyFile *PlyFile::open_for_reading( std::string fileName , std::vector< std::string > &elementNames , int &fileType , float &version )
	{
		if( !HasPlyExtension( fileName ) ) fileName += ".ply";
		std::FILE *fp = std::fopen( fileName.c_str() , "rb" );
		if( !fp ) return nullptr;
		PlyNativeFileType();
		// Owned from here on, so a refused header also closes the file.
		std::unique_ptr< PlyFile > ply( new PlyFile( fp , false ) );
		if( !ply->_readHeader() ) return nullptr;
		elementNames.clear();
		for( const PlyElement &e : ply->elements ) elementNames.push_back( e.name );
		fileType = ply->file_type;
		version = ply->version;
		return ply.release();
	}

	// Gives an upper bound for the items the rest of the file can hold, so that a header count is
	// refused before a caller reserves memory for it.
	std::size_t PlyFile::_maxItems( const PlyElement &element ) const
	{
		if( !_sizeKnown ) return SIZE_MAX;
		// With 1048576 bytes taken from the file and 1048000 of them still in the buffer, 576 have
		// been delivered.
		std::uint64_t delivered = _consumed - ( _end-_begin );
		std::uint64_t remaining = _fileSize>delivered ? _fileSize-delivered : 0;
		// An ascii item is a line with at least one character; lines are separated.
		if( file_type==PLY_ASCII ) return (std::size_t)( ( remaining+1 )/2 );
		// A type the reader does not know cannot be read at all; counted as one
		// byte it still bounds the count by the file, so that no header count
		// drives an allocation the file cannot back.
		std::uint64_t minBytes = 0;
		// A list adds only the size of its count, since it may be empty. A vertex of three floats
		// takes 12 bytes, so 1200 remaining bytes allow 100 vertices.
		for( const PlyStoredProperty &p : element.properties ) minBytes += std::max( TypeSize( p.prop.list ? p.prop.count_disk_type : p.prop.disk_type ) , 1 );
		// Items without properties hold no bytes.
		if( !minBytes ) return SIZE_MAX;
		return (std::size_t)( remaining/minBytes );
	}

	void PlyFile::_checkCount( const PlyElement &element ) const
	{
		if( element.count>_maxItems( element ) ) SV_ERROR( "Element '" , element.name , "' declares " , element.count , " items, more than the file holds" );
	}

	// An unknown element gives an empty result and leaves count as it was. An element without
	// properties gives an empty result too, but sets count.
	std::vector< PlyProperty > PlyFile::get_element_description( const std::string &elementName , std::size_t &count )
	{
		std::vector< PlyProperty > properties;
		PlyElement *e = find_element( elementName );
		if( !e ) return properties;
		_checkCount( *e );
		count = e->count;
		for( const PlyStoredProperty &p : e->properties ) properties.push_back( p.prop );
		return properties;
	}

	// Binds a property of the file to a place in the caller's record, and must be called before
	// the element's items are read. The disk types stay as the header gave them. A result of 0
	// says that the element or the property is absent; nothing will then be written to that place.
	int PlyFile::get_property( const std::string &elementName , const PlyProperty &prop )
	{
		_invalidatePlan();
		PlyElement *e = find_element( elementName );
		if( !e ) return 0;
		current_element = e;
		for( PlyStoredProperty &p : e->properties ) if( p.prop.name==prop.name )
		{
			// A list read into a scalar's place (or the reverse) would write an
			// address where a value lies.
			if( ( p.prop.list!=0 )!=( prop.list!=0 ) ) SV_ERROR( "Property '" , prop.name , "' of element '" , elementName , "' is " , p.prop.list ? "a list" : "not a list" , " in the file" );
			p.prop.memory_type = prop.memory_type;
			p.prop.offset = prop.offset;
			p.prop.count_memory_type = prop.count_memory_type;
			p.prop.count_offset = prop.count_offset;
			p.store = true;
			return 1;
		}
		return 0;
	}

	void PlyFile::_readBinaryValue( int type , PlyValue &value )
	{
		if( type<0 || type>=PLY_TYPE_COUNT ) SV_ERROR( "Bad type: " , type );
		char bytes[8];
		int size = PlyTypeSizes[type];
		// The invalid type, of size 0, fails here along with a file that ends too early.
		if( !size || !_readBytes( bytes , size ) ) SV_ERROR( "fread() failed -- aborting: " , PlyTypeNames[type] );
		if( size>1 && file_type!=PlyNativeFileType() ) ReverseBytes( bytes , size );
		value = DecodeRaw( bytes , CanonicalTypes[type] );
	}

	// One item is one line. A blank line has no words and is reported like the end of the file.
	void PlyFile::_ascii_get_element( void *record )
	{
		if( !current_element ) SV_ERROR( "No element is being read" );
		_getItemWords();
		if( _spans.empty() ) SV_ERROR( "Unexpected end of file" );
		_readItem( record , true );
	}

	// Each of the two pointers names the current element while its plan allows that quick way and
	// is null otherwise, so put_elements needs a single comparison.
	void PlyFile::_updatePlan( void )
	{
		_buildPlan();
		_simpleItem = _plan.simple ? current_element : nullptr;
		_listItem = _plan.inlineList ? current_element : nullptr;
	}

	// Decides how items of the current element can be moved. A quick way needs binary data in the
	// machine's byte order and equal disk and memory types; otherwise _readItem and the general
	// part of _putElement go value by value. The plan depends on the bindings, so the functions
	// that change them call _invalidatePlan.
	void PlyFile::_buildPlan( void )
	{
		_planDirty = false;
		_plan = _Plan();
		_plan.element = current_element;
		if( !current_element || file_type==PLY_ASCII || file_type!=PlyNativeFileType() ) return;
		const PlyElement &e = *current_element;
		// When bound values are dropped or a block is kept, the record is no image of the item and
		// bytes cannot simply be copied.
		if( _dropBound || ( !_writing && e.other_offset!=-1 ) ) return;
		if( e.properties.size()==1 && e.properties[0].prop.list )
		{
			const PlyStoredProperty &sp = e.properties[0];
			const PlyProperty &p = sp.prop;
			if( sp.store && ValidType( p.count_disk_type ) && ValidType( p.count_memory_type ) && ValidType( p.disk_type ) && Canonical( p.disk_type )==Canonical( p.memory_type ) )
			{
				_plan.singleList = true;
				_plan.countCanonical = Canonical( p.count_disk_type );
				_plan.countSize = PlyTypeSizes[ p.count_disk_type ];
				_plan.countMemoryCanonical = Canonical( p.count_memory_type );
				_plan.countOffset = p.count_offset;
				_plan.itemSize = PlyTypeSizes[ p.disk_type ];
				_plan.offset = p.offset;
				const int c = _plan.countCanonical;
				// The inline way takes the count as an int without conversion, so only an int in
				// memory with a uchar, int or uint on disk qualifies.
				_plan.inlineList = _plan.countMemoryCanonical==PLY_INT && ( c==PLY_UCHAR || c==PLY_INT || c==PLY_UINT );
				_plan.intList = Canonical( p.memory_type )==PLY_INT;
			}
			return;
		}
		int itemOffset = 0;
		for( const PlyStoredProperty &sp : e.properties )
		{
			const PlyProperty &p = sp.prop;
			if( p.list || !ValidType( p.disk_type ) ) return;
			const int size = PlyTypeSizes[p.disk_type];
			if( sp.store )
			{
				if( Canonical( p.disk_type )!=Canonical( p.memory_type ) ) return;
				// Fields that are neighbours both in the item and in the record join into one run.
				// Floats x, y, z at 0, 4, 8 on both sides give {0,0,12}; a normal at 12 in the
				// item but at 16 in the record starts a second run, {12,16,12}.
				if( !_plan.runs.empty() && _plan.runs.back().item+_plan.runs.back().size==itemOffset && _plan.runs.back().record+_plan.runs.back().size==p.offset ) _plan.runs.back().size += size;
				else _plan.runs.push_back( { itemOffset , p.offset , size } );
			}
			else if( _writing ) return;
			// In reading, an unbound property has no run, yet its bytes count here, so they are
			// skipped. In writing its value would have to come from a kept block, so there is no
			// plan.
			itemOffset += size;
		}
		// The quick ways copy an item in one stretch of the buffer. A larger one would make
		// put_elements flush again and again without ever finding room.
		if( itemOffset>(int)_buffer.size() ) return;
		_plan.itemBytes = (std::size_t)itemOffset;
		_plan.simple = true;
	}

	void PlyFile::_copyEachRun( char *destination , const char *source , bool toRecord ) const
	{
		for( const _Run &r : _plan.runs )
		{
			if( toRecord ) _copy( destination + r.record , source + r.item , (std::size_t)r.size );
			else           _copy( destination + r.item , source + r.record , (std::size_t)r.size );
		}
	}

	void PlyFile::_allocationFailed( std::size_t bytes ){ SV_ERROR( "Failed to allocate " , bytes , " bytes" ); }

	// Tries the quick ways and leaves the rest to _readItem. A quick way moves _begin only once it
	// has succeeded, so _readItem finds the item from its first byte.
	void PlyFile::_binaryGetElement( void *record )
	{
		if( !current_element ) SV_ERROR( "No element is being read" );
		// _updatePlan clears _planDirty and records the element, so a second entry for the same
		// item does not take this branch again.
		if( _planDirty || _plan.element!=current_element )
		{
			_updatePlan();
			// The inline path of the header, now that the plan is known.
			if( _plan.simple || _plan.inlineList ) return _binary_get_element( record );
		}
		// An item cut by the buffer's end fails this test and goes to _readItem, which refills in
		// the middle of it.
		if( _plan.simple && _end-_begin>=_plan.itemBytes )
		{
			_copyRuns( (char *)record , _buffer.data()+_begin , true );
			_begin += _plan.itemBytes;
			return;
		}
		if( _plan.singleList && _end-_begin>=_plan.countSize )
		{
			// Short lists that lie whole in the buffer; anything else (a long
			// list, the end of the buffer, a bad count) takes the general path.
			const char *item = _buffer.data()+_begin;
			const std::int32_t n = CountValue( item , _plan.countCanonical );
			// A uchar count of 3 with int items needs 1+12 bytes. For a negative n the product is
			// meaningless, but the next line tests n before it uses bytes.
			const std::size_t bytes = (std::size_t)n * _plan.itemSize;
			if( n>=0 && n<=(std::int32_t)ListChunk && _end-_begin>=_plan.countSize+bytes )
			{
				if( _plan.countCanonical==_plan.countMemoryCanonical ) std::memcpy( (char *)record + _plan.countOffset , item , _plan.countSize );
				else EncodeRaw( (char *)record + _plan.countOffset , _plan.countMemoryCanonical , DecodeRaw( item , _plan.countCanonical ) );
				// An empty list stores a null address, so the field can be passed to free either
				// way. The array comes from malloc and belongs to the caller from here on.
				void *items = nullptr;
				if( n )
				{
					items = std::malloc( bytes );
					if( !items ) SV_ERROR( "Failed to allocate " , bytes , " bytes" );
					std::memcpy( items , item + _plan.countSize , bytes );
				}
				std::memcpy( (char *)record + _plan.offset , &items , sizeof(void *) );
				_begin += _plan.countSize + bytes;
				return;
			}
		}
		_readItem( record , false );
	}

	// The general reader: ascii lines, the other byte order, type conversions and kept blocks. A
	// bound property goes to the record, an unbound one to the block if the element keeps one, and
	// otherwise the value goes nowhere. It is consumed in each case, so that the next property
	// starts at the right place.
	void PlyFile::_readItem( void *record , bool ascii )
	{
		PlyElement &e = *current_element;
		const bool swap = !ascii && file_type!=PlyNativeFileType();
		char *block = nullptr;
		const bool keep = e.other_offset!=-1;
		if( keep )
		{
			// Zeroed, so that a block whose item fails part way holds no stray addresses.
			block = (char *)std::calloc( std::max( e.other_size , 1 ) , 1 );
			if( !block ) SV_ERROR( "Failed to allocate " , e.other_size , " bytes" );
			// Linked before the values are read: if one of them fails, the destructor can still
			// find and free the block of a kept element.
			std::memcpy( (char *)record + e.other_offset , &block , sizeof(char *) );
		}
		auto nextWord = [&]( void ) -> const _Span &
		{
			if( _wordIndex>=_spans.size() ) SV_ERROR( "Too few values in an item of element '" , e.name , "'" );
			return _spans[ _wordIndex++ ];
		};
		auto readValue = [&]( int type , PlyValue &v )
		{
			if( ascii ){ const _Span &w = nextWord() ; v = AsciiValue( w.begin , w.end , type ); }
			else _readBinaryValue( type , v );
		};
		auto isReal = []( int type ){ const int c = Canonical( type ) ; return c==PLY_FLOAT || c==PLY_DOUBLE; };
		// Reads a value of the file's type straight into a record of the same
		// (canonical) type.
		auto readDirect = [&]( char *dst , int size )
		{
			if( !_readBytes( dst , size ) ) return false;
			if( swap && size>1 ) ReverseBytes( dst , size );
			return true;
		};

		for( const PlyStoredProperty &sp : e.properties )
		{
			const PlyProperty &p = sp.prop;
			// Reading an element whole drops bound values: the record is then only the block's slot.
			const bool toRecord = sp.store && !_dropBound;
			const bool stored = toRecord || ( !sp.store && keep );
			char *base = toRecord ? (char *)record : block;
			if( !p.list )
			{
				// Equal canonical types need no PlyValue: the bytes go straight to their place and
				// are reversed there if the byte orders differ. The test above 0 keeps the invalid
				// type out.
				if( !ascii && stored && Canonical( p.disk_type )>0 && Canonical( p.disk_type )==Canonical( p.memory_type ) )
				{
					if( !readDirect( base + p.offset , PlyTypeSizes[p.disk_type] ) ) SV_ERROR( "fread() failed -- aborting: " , PlyTypeNames[p.disk_type] );
				}
				else if( ascii && isReal( p.disk_type ) && ( !stored || isReal( p.memory_type ) ) )
				{
					// A real word read into a real (or dropped) needs none of the integer forms.
					const _Span &w = nextWord();
					if( !stored ) continue;
					const double d = AsciiReal( w.begin , w.end );
					if( Canonical( p.memory_type )==PLY_FLOAT ){ const float f = (float)d ; std::memcpy( base + p.offset , &f , sizeof(f) ); }
					else std::memcpy( base + p.offset , &d , sizeof(d) );
				}
				else
				{
					PlyValue v;
					readValue( p.disk_type , v );
					if( stored ) store_item( base + p.offset , p.memory_type , v );
				}
				continue;
			}

			PlyValue c;
			readValue( p.count_disk_type , c );
			if( stored ) store_item( base + p.count_offset , p.count_memory_type , c );
			const std::int32_t n = c.i;
			if( n<0 ) SV_ERROR( "Negative list count in element '" , e.name , "': " , n );
			// Tested before anything is allocated, so a count of a billion on a short line
			// reserves no memory.
			if( ascii && (std::size_t)n>_spans.size()-_wordIndex ) SV_ERROR( "Too few values in an item of element '" , e.name , "'" );
			if( !stored )
			{
				// The values of an unwanted list must still be read, as the next property lies
				// behind them.
				PlyValue v;
				for( std::int32_t j=0 ; j<n ; j++ ) readValue( p.disk_type , v );
				continue;
			}
			if( !n ){ void *null = nullptr ; std::memcpy( base + p.offset , &null , sizeof(void *) ) ; continue; }
			if( !ValidType( p.memory_type ) ) SV_ERROR( "Bad type: " , p.memory_type );
			const std::size_t memSize = PlyTypeSizes[p.memory_type];
			const bool direct = !ascii && Canonical( p.disk_type )>0 && Canonical( p.disk_type )==Canonical( p.memory_type );
			// For 200000 binary items the array starts at 65536 and grows to 131072, then 200000,
			// each step only after the part before it has been read. Ascii words are known to be
			// present, so there the full size is taken at once.
			std::size_t capacity = ascii ? (std::size_t)n : std::min( (std::size_t)n , ListChunk );
			// Owned here until stored, so that no failure on the way leaks it.
			std::unique_ptr< char , void (*)( void * ) > items( (char *)std::malloc( capacity*memSize ) , std::free );
			if( !items ) SV_ERROR( "Failed to allocate " , capacity*memSize , " bytes" );
			for( std::size_t j=0 ; j<(std::size_t)n ; )
			{
				if( j==capacity )
				{
					capacity = std::min( (std::size_t)n , capacity*2 );
					char *grown = (char *)std::realloc( items.get() , capacity*memSize );
					if( !grown ) SV_ERROR( "Failed to allocate " , capacity*memSize , " bytes" );
					// realloc has already disposed of the old memory, so the owner lets it go
					// without freeing it. Had realloc failed, the old array would still be owned
					// and freed on the way out.
					items.release();
					items.reset( grown );
				}
				if( direct )
				{
					std::size_t chunk = capacity-j;
					if( !_readBytes( items.get() + j*memSize , chunk*memSize ) ) SV_ERROR( "fread() failed -- aborting: " , PlyTypeNames[p.disk_type] );
					if( swap && memSize>1 ) for( std::size_t k=0 ; k<chunk ; k++ ) ReverseBytes( items.get() + (j+k)*memSize , (int)memSize );
					j += chunk;
				}
				else
				{
					PlyValue v;
					readValue( p.disk_type , v );
					store_item( items.get() + j*memSize , p.memory_type , v );
					j++;
				}
			}
			char *array = items.release();
			std::memcpy( base + p.offset , &array , sizeof(char *) );
		}
	}

	// Lays out a block for the properties that are not bound at this point, so the get_property
	// calls have to come first. The kept values have the same types in memory as on disk.
	bool PlyFile::set_other_properties( const std::string &elementName , PlyOtherProperties &otherProperties )
	{
		_invalidatePlan();
		PlyElement *e = find_element( elementName );
		if( !e ){ SV_WARNING( "Can't find element '" , elementName , "'" ) ; return false; }
		current_element = e;
		e->other_offset = 0;
		int size = 0;
		// Placing fields by falling size aligns each without padding. For an unbound uchar, a
		// double and a list with a uchar count, in that order, the double lies at 0, the list's
		// address at 8, the uchar at 16 and the count at 17; the size is 18.
		for( int a : { 8 , 4 , 2 , 1 } ) for( PlyStoredProperty &sp : e->properties ) if( !sp.store )
		{
			PlyProperty &p = sp.prop;
			p.memory_type = p.disk_type;
			p.count_memory_type = p.count_disk_type;
			if( p.list )
			{
				if( a==(int)sizeof(void *) ) p.offset = size , size += (int)sizeof(void *);
				if( TypeSize( p.count_disk_type )==a ) p.count_offset = size , size += a;
			}
			else if( TypeSize( p.disk_type )==a ) p.offset = size , size += a;
		}
		e->other_size = size;
		otherProperties.size = size;
		otherProperties.properties.clear();
		for( const PlyStoredProperty &sp : e->properties ) if( !sp.store ) otherProperties.properties.push_back( sp.prop );
		// With nothing left over, no block is allocated per item.
		if( otherProperties.properties.empty() ) e->other_offset = -1;
		return true;
	}

	// Reads a whole element and keeps its unbound values, one block per item. The result lists the
	// elements kept so far, the new one last. The blocks belong to this object and are freed with
	// it.
	std::vector< PlyOtherElement > &PlyFile::get_other_element( const std::string &elementName , std::size_t count )
	{
		_invalidatePlan();
		PlyElement *e = find_element( elementName );
		if( !e ) SV_ERROR( "Can't find element '" , elementName , "'" );
		if( count>_maxItems( *e ) ) SV_ERROR( "Element '" , e->name , "' declares " , count , " items, more than the file holds" );
		other_elements.emplace_back();
		PlyOtherElement &other = other_elements.back();
		other.name = elementName;
		set_other_properties( elementName , other.other_properties );
		// Binary items without properties hold no bytes: there is nothing to read or keep.
		if( file_type!=PLY_ASCII && e->properties.empty() ) return other_elements;
		_dropBound = true;
		for( std::size_t i=0 ; i<count ; i++ )
		{
			// The slot plays the part of the record: other_offset is 0, so _readItem writes the
			// block's address right into it.
			other.items.push_back( nullptr );
			get_element( &other.items.back() );
		}
		_dropBound = false;
		_invalidatePlan();
		return other_elements;
	}

	// Reads through the elements from the first one of the header, so the file must still stand at
	// the start of its data. An unknown name is refused before anything is read.
	bool PlyFile::skip_elements_before( const std::string &elementName )
	{
		_invalidatePlan();
		if( !find_element( elementName ) ) return false;
		for( PlyElement &e : elements )
		{
			if( e.name==elementName ){ current_element = &e ; return true; }
			_checkCount( e );
			std::vector< bool > store( e.properties.size() );
			// The bindings are set aside for the skipping and put back afterwards. With nothing
			// stored and no block kept, the null record passed below is not written to.
			for( std::size_t i=0 ; i<e.properties.size() ; i++ ) store[i] = e.properties[i].store , e.properties[i].store = false;
			const int otherOffset = e.other_offset;
			e.other_offset = -1;
			current_element = &e;
			if( file_type==PLY_ASCII || !e.properties.empty() ) for( std::size_t i=0 ; i<e.count ; i++ ) get_element( nullptr );
			for( std::size_t i=0 ; i<e.properties.size() ; i++ ) e.properties[i].store = store[i];
			e.other_offset = otherOffset;
			_invalidatePlan();
		}
		return true;
	}

	/////////////
	// Writing //
	/////////////

	namespace
	{
		// fopen( name , "wb" ), except that a file that is already empty (the
		// temporary a run writes its output into) is not truncated: on ext4 a
		// truncation to zero makes the file's close start the writeback of all
		// it holds, and wait on the disk for it.
		std::FILE *OpenTruncated( const std::string &fileName )
		{
			const int fd = ::open( fileName.c_str() , O_WRONLY | O_CREAT | O_CLOEXEC , 0666 );
			if( fd<0 ) return nullptr;
			struct stat st;
			if( ::fstat( fd , &st )!=0 || ( S_ISREG( st.st_mode ) && st.st_size>0 && ::ftruncate( fd , 0 )!=0 ) ){ ::close( fd ) ; return nullptr; }
			// Unlike fopen, fdopen does not truncate for this mode. On success the stream owns the
			// descriptor; on failure it is still ours to close.
			std::FILE *fp = ::fdopen( fd , "wb" );
			if( !fp ) ::close( fd );
			return fp;
		}
	}

	// Writes nothing yet. Counts, properties and comments gather in the object until
	// header_complete turns them into text, so they must be set before that call.
	PlyFile *PlyFile::open_for_writing( std::string fileName , const std::vector< std::string > &elementNames , int fileType , float &version )
	{
		if( !HasPlyExtension( fileName ) ) fileName += ".ply";
		std::FILE *fp = OpenTruncated( fileName );
		if( !fp ) return nullptr;
		PlyFile *ply = new PlyFile( fp , true );
		ply->file_type = fileType==PLY_BINARY_NATIVE ? PlyNativeFileType() : fileType;
		for( const std::string &name : elementNames ){ PlyElement e ; e.name = name ; ply->elements.push_back( std::move( e ) ); }
		ply->version = 1.f;
		version = 1.f;
		return ply;
	}

	void PlyFile::element_count( const std::string &elementName , std::size_t count )
	{
		PlyElement *e = find_element( elementName );
		if( !e ) SV_ERROR( "Can't find element '" , elementName , "'" );
		e->count = count;
	}

	// The order of the calls is the order in the header and in each item. prop gives both sides:
	// the types in the file, and the types and offsets in the records.
	void PlyFile::describe_property( const std::string &elementName , const PlyProperty &prop )
	{
		_invalidatePlan();
		PlyElement *e = find_element( elementName );
		if( !e ){ SV_WARNING( "Can't find element '" , elementName , "'" ) ; return; }
		PlyStoredProperty p;
		p.prop = prop;
		p.store = true;
		e->properties.push_back( p );
	}

	void PlyFile::_writeFailed( void ) const
	{
		if( file_type==PLY_ASCII ) SV_ERROR( "fprintf() failed -- aborting" );
		else SV_ERROR( "Failed to write binary item" );
	}

	// Empties the buffer, with a second thread as soon as one buffer is not enough. The caller
	// fills _buffer while _spare is being written, so one write at most is under way and the file
	// keeps its order. The buffers may trade places here, so a pointer into _buffer must be taken
	// anew after a call.
	void PlyFile::_flushWrite( bool last )
	{
		if( !_end || !file ) return;
		const std::size_t n = _end;
		// Reset before the write, so that close does not send the same bytes again after a
		// failure.
		_end = 0;
		// A file written in one buffer needs no second thread.
		if( !_transfer && !last )
		{
			_transfer = _Transfer::Start( file );
			if( _transfer ) _spare.resize( _buffer.size() );
		}
		if( !_transfer )
		{
			if( std::fwrite( _buffer.data() , 1 , n , file )!=n ) _writeFailed();
			return;
		}
		// The buffer written before this one, and this one handed over.
		if( !_transfer->wait() ) _writeFailed();
		// The full buffer becomes _spare, which the worker reads; the new _buffer is the one whose
		// write has just been confirmed.
		std::swap( _buffer , _spare );
		_transfer->start( _spare.data() , n );
	}

	void PlyFile::_writeBytes( const void *source , std::size_t size )
	{
		if( _buffer.size()-_end<size ) _flushWrite();
		// Too large for the buffer, so it goes straight to the file. The flush above has emptied
		// the buffer, and the wait lets the worker finish, so these bytes land behind the earlier
		// ones.
		if( size>_buffer.size() )
		{
			if( _transfer && !_transfer->wait() ) _writeFailed();
			if( std::fwrite( source , 1 , size , file )!=size ) SV_ERROR( "Failed to write binary item" );
			return;
		}
		std::memcpy( _buffer.data()+_end , source , size );
		_end += size;
	}

	void PlyFile::_writeText( const char *text ){ _writeBytes( text , std::strlen( text ) ); }

	// The header passes through the same buffer as the items, so this call has to precede the
	// first of them.
	void PlyFile::header_complete( void )
	{
		std::string header = "ply\n";
		switch( file_type )
		{
			case PLY_ASCII:     header += "format ascii 1.0\n" ; break;
			case PLY_BINARY_BE: header += "format binary_big_endian 1.0\n" ; break;
			case PLY_BINARY_LE: header += "format binary_little_endian 1.0\n" ; break;
			default: SV_ERROR( "Bad file type: " , file_type );
		}
		for( const std::string &c : comments ) header += "comment " + c + "\n";
		for( const std::string &o : obj_info ) header += "obj_info " + o + "\n";
		for( const PlyElement &e : elements )
		{
			header += "element " + e.name + " " + std::to_string( (unsigned long long)e.count ) + "\n";
			for( const PlyStoredProperty &sp : e.properties )
			{
				const PlyProperty &p = sp.prop;
				if( p.list ) header += std::string( "property list " ) + write_scalar_type( p.count_disk_type ) + " " + write_scalar_type( p.disk_type ) + " " + p.name + "\n";
				else header += std::string( "property " ) + write_scalar_type( p.disk_type ) + " " + p.name + "\n";
			}
		}
		header += "end_header\n";
		_writeBytes( header.data() , header.size() );
	}

	// Only selects the element. The caller keeps to the header's order of elements and to the
	// declared counts; neither is checked here.
	void PlyFile::put_element_setup( const std::string &elementName )
	{
		_invalidatePlan();
		PlyElement *e = find_element( elementName );
		if( !e ) SV_ERROR( "Can't find element '" , elementName , "'" );
		current_element = e;
	}

	void PlyFile::_writeBinaryValue( const PlyValue &value , int type )
	{
		if( !ValidType( type ) ) SV_ERROR( "Bad type: " , type );
		char bytes[8];
		const int size = PlyTypeSizes[type];
		EncodeRaw( bytes , CanonicalTypes[type] , value );
		if( size>1 && file_type!=PlyNativeFileType() ) ReverseBytes( bytes , size );
		_writeBytes( bytes , size );
	}

	void PlyFile::_writeAsciiValue( const PlyValue &value , int type )
	{
		if( !ValidType( type ) ) SV_ERROR( "Bad type: " , type );
		// The text of "%d ", "%u ", "%lld ", "%llu " and "%g " (to_chars with
		// the general format and precision 6 is "%.6g"), formatted in the buffer.
		const std::size_t room = 64;
		if( _buffer.size()-_end<room ) _flushWrite();
		// limit leaves the last of the 64 bytes for the blank. The longest integers have 20
		// characters, so the room suffices. Reals keep six significant digits: 1234567 is written
		// as 1.23457e+06.
		char *text = _buffer.data()+_end , *limit = text+room-1;
		std::to_chars_result r;
		switch( CanonicalTypes[type] )
		{
			case PLY_CHAR: case PLY_SHORT: case PLY_INT:        r = std::to_chars( text , limit , value.i ) ; break;
			case PLY_UCHAR: case PLY_USHORT: case PLY_UINT:     r = std::to_chars( text , limit , value.u ) ; break;
			case PLY_LONGLONG:  r = std::to_chars( text , limit , (long long)value.ll ) ; break;
			case PLY_ULONGLONG: r = std::to_chars( text , limit , (unsigned long long)value.ull ) ; break;
			default:            r = std::to_chars( text , limit , value.d , std::chars_format::general , 6 ) ; break;
		}
		if( r.ec!=std::errc() ) SV_ERROR( "fprintf() failed -- aborting" );
		*r.ptr = ' ';
		_end += (std::size_t)( r.ptr+1-text );
	}

	// Writes count records that lie stride bytes apart, with loops of their own for two kinds of
	// plan. Other items go through put_element one at a time.
	void PlyFile::put_elements( const void *records , std::size_t count , std::size_t stride )
	{
		const char *record = (const char *)records;
		if( !count ) return;
		if( current_element && ( _planDirty || _plan.element!=current_element ) ) _updatePlan();
		if( current_element && current_element==_simpleItem && _plan.runs.size()==1 )
		{
			// Whole stretches of items between flushes (an item fits the buffer).
			const _Run r = _plan.runs[0];
			const std::size_t itemBytes = _plan.itemBytes;
			while( count )
			{
				// An empty buffer of 1048576 bytes takes 87381 items of 12 bytes in one stretch.
				// When not even one fits, the flush makes room and the loop tries again.
				const std::size_t n = std::min( count , ( _buffer.size()-_end )/itemBytes );
				if( !n ){ _flushWrite() ; continue; }
				char *item = _buffer.data()+_end;
				for( std::size_t i=0 ; i<n ; i++ , item+=itemBytes , record+=stride ) _copy( item + r.item , record + r.record , (std::size_t)r.size );
				_end += n*itemBytes , count -= n;
			}
			return;
		}
		if( current_element && current_element==_listItem )
		{
			// The plan and the buffer's end in locals: a store through the
			// buffer could otherwise be any of the members.
			const int countOffset = _plan.countOffset , offset = _plan.offset;
			const std::size_t countSize = _plan.countSize , itemSize = _plan.itemSize;
			char *out = _buffer.data()+_end , *limit = _buffer.data()+_buffer.size();
			for( ; count ; count-- , record+=stride )
			{
				std::int32_t n;
				const char *items;
				// Read as an int without conversion, since _buildPlan admits only int counts in
				// memory to this path.
				std::memcpy( &n , record + countOffset , sizeof(n) );
				std::memcpy( &items , record + offset , sizeof(items) );
				// A negative n wraps to a huge size here, but both tests below look at shortList
				// before they use bytes.
				const std::size_t bytes = (std::size_t)n * itemSize;
				const bool shortList = n>=0 && n<=_ShortList && ( items || !n );
				if( shortList && (std::size_t)( limit-out )<countSize+bytes )
				{
					// _end must be up to date before a call that flushes or writes. Afterwards out
					// and limit are taken again, because the buffers may have been exchanged.
					_end = out-_buffer.data();
					_flushWrite();
					out = _buffer.data()+_end , limit = _buffer.data()+_buffer.size();
				}
				if( !shortList || (std::size_t)( limit-out )<countSize+bytes )
				{
					// Long lists and bad records take the general path (which reports them).
					_end = out-_buffer.data();
					put_element( record );
					out = _buffer.data()+_end , limit = _buffer.data()+_buffer.size();
					continue;
				}
				// The count on disk is either a uchar or a 4-byte int or uint, which has the same
				// bits as n.
				if( countSize==1 ) *out = (char)(unsigned char)n;
				else std::memcpy( out , &n , sizeof(n) );
				if( n ) _copy( out+countSize , items , bytes );
				out += countSize + bytes;
			}
			_end = out-_buffer.data();
			return;
		}
		for( std::size_t i=0 ; i<count ; i++ , record+=stride ) put_element( record );
	}

	void PlyFile::_putElement( const void *record )
	{
		if( !current_element ) SV_ERROR( "No element is being written" );
		if( _planDirty || _plan.element!=current_element ) _updatePlan();
		if( _plan.simple )
		{
			if( _buffer.size()-_end<_plan.itemBytes ) _flushWrite();
			_copyRuns( _buffer.data()+_end , (const char *)record , false );
			_end += _plan.itemBytes;
			return;
		}
		if( _plan.singleList )
		{
			const char *count = (const char *)record + _plan.countOffset;
			const std::int32_t n = CountValue( count , _plan.countMemoryCanonical );
			const std::size_t bytes = (std::size_t)n * _plan.itemSize;
			// A negative count or a list that exceeds the buffer goes on to the general part,
			// which reports the one and writes the other past the buffer.
			if( n>=0 && _plan.countSize+bytes<=_buffer.size() )
			{
				if( _buffer.size()-_end<_plan.countSize+bytes ) _flushWrite();
				char *item = _buffer.data()+_end;
				if( _plan.countCanonical==_plan.countMemoryCanonical ) std::memcpy( item , count , _plan.countSize );
				else EncodeRaw( item , _plan.countCanonical , DecodeRaw( count , _plan.countMemoryCanonical ) );
				if( bytes )
				{
					const char *items;
					std::memcpy( &items , (const char *)record + _plan.offset , sizeof(const char *) );
					if( !items ) SV_ERROR( "No values for list '" , current_element->properties[0].prop.name , "' of element '" , current_element->name , "'" );
					std::memcpy( item + _plan.countSize , items , bytes );
				}
				_end += _plan.countSize + bytes;
				return;
			}
		}
		const PlyElement &e = *current_element;
		const bool ascii = file_type==PLY_ASCII;
		const bool swap = !ascii && file_type!=PlyNativeFileType();
		const char *other = nullptr;
		// The record holds the address of the block with its unbound values, in the layout that
		// set_other_properties made.
		if( e.other_offset>=0 ) std::memcpy( &other , (const char *)record + e.other_offset , sizeof(const char *) );
		auto writeValue = [&]( const PlyValue &v , int type ){ if( ascii ) _writeAsciiValue( v , type ) ; else _writeBinaryValue( v , type ); };
		auto writeDirect = [&]( const char *src , int size )
		{
			if( swap && size>1 ){ char bytes[8] ; std::memcpy( bytes , src , size ) ; ReverseBytes( bytes , size ) ; _writeBytes( bytes , size ); }
			else _writeBytes( src , size );
		};
		for( const PlyStoredProperty &sp : e.properties )
		{
			const PlyProperty &p = sp.prop;
			const char *base = sp.store ? (const char *)record : other;
			// An unbound property without a block, or a bound one with a null record, has nothing
			// to write.
			if( !base ) SV_ERROR( "No values for property '" , p.name , "' of element '" , e.name , "'" );
			if( !p.list )
			{
				if( !ascii && Canonical( p.disk_type )>0 && Canonical( p.disk_type )==Canonical( p.memory_type ) ) writeDirect( base + p.offset , PlyTypeSizes[p.disk_type] );
				else writeValue( get_stored_item( base + p.offset , p.memory_type ) , p.disk_type );
				continue;
			}
			const PlyValue c = get_stored_item( base + p.count_offset , p.count_memory_type );
			if( c.i<0 ) SV_ERROR( "Negative list count in element '" , e.name , "': " , c.i );
			writeValue( c , p.count_disk_type );
			if( !c.i ) continue;
			const char *items;
			std::memcpy( &items , base + p.offset , sizeof(const char *) );
			if( !items ) SV_ERROR( "No values for list '" , p.name , "' of element '" , e.name , "'" );
			if( !ValidType( p.memory_type ) ) SV_ERROR( "Bad type: " , p.memory_type );
			const int memSize = PlyTypeSizes[p.memory_type];
			// In the machine's byte order a matching array goes out in one piece; otherwise its
			// values are converted or reversed one by one.
			if( !ascii && !swap && Canonical( p.disk_type )==Canonical( p.memory_type ) ) _writeBytes( items , (std::size_t)c.i*memSize );
			else for( std::int32_t j=0 ; j<c.i ; j++ ) writeValue( get_stored_item( items + (std::size_t)j*memSize , p.memory_type ) , p.disk_type );
		}
		if( ascii ) _writeBytes( "\n" , 1 );
	}
}
