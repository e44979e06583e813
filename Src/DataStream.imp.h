// Implementations of the file-backed leaves, the index-ordered merge and the
// point readers declared in DataStream.h.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <type_traits>
#include <sys/stat.h>

namespace Sorvane
{
	////////////////////////////
	// Polygon file streams   //
	////////////////////////////

	inline void FileBackedInputDataStream< std::vector< int > >::reset( void )
	{
		if( std::fseek( _fp , 0 , SEEK_SET ) ) SV_ERROR( "Failed to rewind file" );
		_reader.clear();
	}

	inline bool FileBackedInputDataStream< std::vector< int > >::read( std::vector< int > &polygon )
	{
		std::uint32_t n;
		if( !_reader.read( &n , sizeof(n) ) ) return false;
		polygon.resize( n );
		if( n && !_reader.read( polygon.data() , sizeof(int)*n ) ) SV_ERROR( "Failed to read polygon from file" );
		return true;
	}

	inline std::size_t FileBackedInputDataStream< std::vector< int > >::readRecords( std::vector< char > &bytes , std::size_t maxPolygons , std::uint32_t &largest )
	{
		std::size_t polygons = 0;
		while( polygons<maxPolygons && _reader.want( sizeof(std::uint32_t) ) )
		{
			// The whole records in the block go in one copy.
			const char *begin = _reader.bytes();
			const std::size_t available = _reader.available();
			std::size_t size = 0;
			while( polygons<maxPolygons && available-size>=sizeof(std::uint32_t) )
			{
				std::uint32_t n;
				std::memcpy( &n , begin+size , sizeof(n) );
				const std::size_t record = sizeof(n) + sizeof(int)*(std::size_t)n;
				if( available-size<record ) break;
				largest = std::max( largest , n );
				size += record , polygons++;
			}
			if( !size )
			{
				// A record larger than the block: the block grows to hold it.
				std::uint32_t n;
				std::memcpy( &n , begin , sizeof(n) );
				if( !_reader.want( sizeof(n) + sizeof(int)*(std::size_t)n ) ) SV_ERROR( "Failed to read polygon from file" );
				continue;
			}
			bytes.insert( bytes.end() , begin , begin+size );
			_reader.take( size );
		}
		return polygons;
	}

	inline std::size_t FileBackedOutputDataStream< std::vector< int > >::write( const std::vector< int > &polygon )
	{
		std::uint32_t n = (std::uint32_t)polygon.size();
		std::fwrite( &n , sizeof(n) , 1 , _fp );
		if( n ) std::fwrite( polygon.data() , sizeof(int) , n , _fp );
		return _size++;
	}

	/////////////////////////////////
	// Indexed vertex file streams //
	/////////////////////////////////

	template< typename Factory >
	FileBackedInputIndexedFactoryTypeStream< Factory >::FileBackedInputIndexedFactoryTypeStream( std::FILE *fp , const Factory &factory )
		: _fp( fp ) , _reader( fp ) , _factory( factory ) , _buffer( nullptr ) , _bufferSize( factory.bufferSize() )
	{
		_buffer = new char[ std::max< std::size_t >( _bufferSize , 1 ) ];
	}

	template< typename Factory >
	FileBackedInputIndexedFactoryTypeStream< Factory >::~FileBackedInputIndexedFactoryTypeStream( void ){ delete[] _buffer; }

	template< typename Factory >
	void FileBackedInputIndexedFactoryTypeStream< Factory >::reset( void )
	{
		if( std::fseek( _fp , 0 , SEEK_SET ) ) SV_ERROR( "Failed to rewind file" );
		_reader.clear();
	}

	template< typename Factory >
	bool FileBackedInputIndexedFactoryTypeStream< Factory >::read( std::size_t &index , Vertex &v )
	{
		if( !_reader.read( &index , sizeof(index) ) ) return false;
		if( _bufferSize && !_reader.read( _buffer , _bufferSize ) ) return false;
		_factory.fromBuffer( _buffer , v );
		return true;
	}

	template< typename Factory >
	FileBackedOutputIndexedFactoryTypeStream< Factory >::FileBackedOutputIndexedFactoryTypeStream( std::FILE *fp , const Factory &factory )
		: _size( 0 ) , _fp( fp ) , _factory( factory ) , _buffer( nullptr ) , _bufferSize( factory.bufferSize() )
	{
		_buffer = new char[ std::max< std::size_t >( _bufferSize , 1 ) ];
	}

	template< typename Factory >
	FileBackedOutputIndexedFactoryTypeStream< Factory >::~FileBackedOutputIndexedFactoryTypeStream( void ){ delete[] _buffer; }

	template< typename Factory >
	std::size_t FileBackedOutputIndexedFactoryTypeStream< Factory >::write( const std::size_t &index , const Vertex &v )
	{
		std::fwrite( &index , sizeof(index) , 1 , _fp );
		_factory.toBuffer( v , _buffer );
		if( _bufferSize ) std::fwrite( _buffer , 1 , _bufferSize , _fp );
		return _size++;
	}

	///////////////////////////
	// Index-ordered merge   //
	///////////////////////////

	template< typename Data >
	InterleavedMultiInputIndexedDataStream< Data >::InterleavedMultiInputIndexedDataStream( const std::vector< InputDataStream< std::size_t , Data > * > &streams )
		: _multiStream( streams ) , _pending( streams.size() ) , _firstRead( true ){}

	template< typename Data >
	void InterleavedMultiInputIndexedDataStream< Data >::reset( void )
	{
		_multiStream.reset();
		_firstRead = true;
	}

	template< typename Data >
	bool InterleavedMultiInputIndexedDataStream< Data >::read( Data &d )
	{
		if( _pending.empty() ) return false;
		if( _firstRead )
		{
			for( unsigned int k=0 ; k<_pending.size() ; k++ )
			{
				// A copy of the caller's record gives run-time sized parts the
				// caller's dimension (built afresh: assignment would keep the old one).
				std::destroy_at( &_pending[k].data );
				std::construct_at( &_pending[k].data , d );
				_pending[k].index = 0;
				_pending[k].stream = k;
				_pending[k].valid = _multiStream.read( k , _pending[k].index , _pending[k].data );
			}
			_window.clear();
			_window.resize( _WindowSize , d );
			_slots.assign( _WindowSize , _Empty );
			_repeats.clear();
			_slot = _WindowSize , _repeat = 0;
			_firstRead = false;
		}
		for( ;; )
		{
			for( ; _slot<_WindowSize ; _slot++ )
			{
				unsigned char &state = _slots[_slot];
				if( state==_Held ){ state = _Given ; d = _window[_slot] ; return true; }
				if( state==_Given && _repeat<_repeats.size() && _repeats[_repeat].first==_base+_slot ){ d = _repeats[_repeat++].second ; return true; }
				state = _Empty;
			}
			if( !_fillWindow() ) return false;
		}
	}

	// Deals the pending records of the next window into its slots; false when
	// every sub-stream is done.
	template< typename Data >
	bool InterleavedMultiInputIndexedDataStream< Data >::_fillWindow( void )
	{
		bool any = false;
		for( const _Entry &e : _pending ) if( e.valid && ( !any || e.index<_base ) ) _base = e.index , any = true;
		if( !any ) return false;
		_repeats.clear();
		_repeat = 0;
		const std::size_t last = _base + std::min< std::size_t >( _WindowSize-1 , SIZE_MAX-_base );
		for( _Entry &e : _pending )
			// A sub-stream going back below the window waits for the next one.
			while( e.valid && e.index>=_base && e.index<=last )
			{
				const std::size_t s = e.index-_base;
				if( _slots[s]==_Held ) _repeats.emplace_back( e.index , e.data );
				else _window[s] = e.data , _slots[s] = _Held;
				e.valid = _multiStream.read( e.stream , e.index , e.data );
			}
		std::stable_sort( _repeats.begin() , _repeats.end() , []( const auto &a , const auto &b ){ return a.first<b.first; } );
		_slot = 0;
		return true;
	}

	///////////////////
	// Point readers //
	///////////////////

	namespace Internal
	{
		// True when the factory's binary form of a vertex is byte for byte its
		// packed form (every value a float), probed on a vertex of values no
		// other file type could reproduce.
		template< typename Factory >
		bool BinaryFormIsPacked( const Factory &factory )
		{
			if( !factory.isStaticallyAllocated() ) return false;
			std::size_t size = factory.bufferSize();
			if( !size || size%sizeof(float) ) return false;
			std::vector< float > packed( size/sizeof(float) );
			for( std::size_t i=0 ; i<packed.size() ; i++ ) packed[i] = 1234.5678f + 0.3125f*(float)i;
			typename Factory::VertexType v = factory.makeVertex();
			factory.fromBuffer( (const char *)packed.data() , v );
			std::vector< char > written( size + 64 , 0 );
			std::FILE *mem = fmemopen( written.data() , written.size() , "wb" );
			if( !mem ) return false;
			factory.writeBinary( mem , v );
			long n = std::ftell( mem );
			std::fclose( mem );
			return n==(long)size && !std::memcmp( written.data() , packed.data() , size );
		}

		// True when a vertex in memory is byte for byte its packed form, so
		// that unpacking is a plain copy.
		template< typename Factory >
		bool PackedFormIsRecord( const Factory &factory )
		{
			using Vertex = typename Factory::VertexType;
			if constexpr( !std::is_trivially_copyable_v< Vertex > ) return false;
			else
			{
				std::size_t size = factory.bufferSize();
				if( !factory.isStaticallyAllocated() || size!=sizeof(Vertex) || size%sizeof(float) ) return false;
				std::vector< float > packed( size/sizeof(float) );
				for( std::size_t i=0 ; i<packed.size() ; i++ ) packed[i] = 1234.5678f + 0.3125f*(float)i;
				Vertex v = factory.makeVertex();
				factory.fromBuffer( (const char *)packed.data() , v );
				return !std::memcmp( (const void *)&v , packed.data() , size );
			}
		}
	}

	namespace Internal
	{
		// True when the factory's text reader takes one number per float of
		// the packed form, in the packed form's order (a factory of doubles
		// takes half as many): numbers parsed into floats are then the packed
		// form.
		template< typename Factory >
		bool TextFormIsPackedFloats( const Factory &factory )
		{
			if( !factory.isStaticallyAllocated() ) return false;
			const std::size_t size = factory.bufferSize();
			if( !size || size%sizeof(float) ) return false;
			const std::size_t n = size/sizeof(float);
			std::string text;
			for( std::size_t i=0 ; i<=n ; i++ ) text += std::to_string( i+1 ) + " ";
			std::FILE *mem = fmemopen( text.data() , text.size() , "r" );
			if( !mem ) return false;
			typename Factory::VertexType v = factory.makeVertex();
			double next = 0;
			const bool read = factory.readASCII( mem , v ) && std::fscanf( mem , " %lf" , &next )==1 && next==(double)( n+1 );
			std::fclose( mem );
			if( !read ) return false;
			std::vector< float > packed( n );
			factory.toBuffer( v , (char *)packed.data() );
			for( std::size_t i=0 ; i<n ; i++ ) if( packed[i]!=(float)( i+1 ) ) return false;
			return true;
		}
	}

	template< typename Factory >
	BinaryInputDataStream< Factory >::BinaryInputDataStream( const char *fileName , const Factory &factory )
		: _factory( factory ) , _fp( nullptr ) , _fileName( fileName ) , _blockRead( false ) , _copyRecords( false ) , _recordSize( 0 ) , _blockBegin( 0 ) , _blockEnd( 0 )
	{
		_fp = std::fopen( fileName , "rb" );
		if( !_fp ) SV_ERROR( "Failed to open file for reading: " , fileName );
		_blockRead = Internal::BinaryFormIsPacked( _factory );
		_copyRecords = _blockRead && Internal::PackedFormIsRecord( _factory );
		if( _blockRead )
		{
			_recordSize = _factory.bufferSize();
			_block.resize( std::max< std::size_t >( 1 , (1<<20)/_recordSize ) * _recordSize );
		}
	}

	template< typename Factory >
	BinaryInputDataStream< Factory >::~BinaryInputDataStream( void ){ if( _fp ) std::fclose( _fp ); }

	template< typename Factory >
	void BinaryInputDataStream< Factory >::reset( void )
	{
		if( std::fseek( _fp , 0 , SEEK_SET ) ) SV_ERROR( "Failed to rewind the input for another pass (the input must be a seekable file): " , _fileName );
		std::clearerr( _fp );
		_blockBegin = _blockEnd = 0;
	}

	template< typename Factory >
	bool BinaryInputDataStream< Factory >::_fillBlock( void )
	{
		// Keep a partial record at the end of the block for the next fill.
		std::size_t left = _blockEnd - _blockBegin;
		if( left ) std::memmove( _block.data() , _block.data() + _blockBegin , left );
		_blockBegin = 0 , _blockEnd = left;
		_blockEnd += std::fread( _block.data() + _blockEnd , 1 , _block.size() - _blockEnd , _fp );
		return _blockEnd - _blockBegin >= _recordSize;
	}

	// A reader ends at the first vertex it cannot read; a failed read (a
	// directory, an I/O error) must not pass for the end of the points.
	template< typename Factory >
	bool BinaryInputDataStream< Factory >::read( Vertex &v )
	{
		if( !_blockRead )
		{
			if( _factory.readBinary( _fp , v ) ) return true;
			if( std::ferror( _fp ) ) SV_ERROR( "Failed to read from file: " , _fileName );
			return false;
		}
		if( _blockEnd - _blockBegin < _recordSize && !_fillBlock() ){ if( std::ferror( _fp ) ) SV_ERROR( "Failed to read from file: " , _fileName ) ; return false; }
		// The copy form has _recordSize==sizeof(Vertex); a fixed size lets it inline.
		if( _copyRecords ) std::memcpy( (void *)&v , _block.data() + _blockBegin , sizeof(Vertex) );
		else _factory.fromBuffer( _block.data() + _blockBegin , v );
		_blockBegin += _recordSize;
		return true;
	}

	template< typename Factory >
	ASCIIInputDataStream< Factory >::ASCIIInputDataStream( const char *fileName , const Factory &factory )
		: _factory( factory ) , _fp( nullptr ) , _fileName( fileName ) , _fastParse( false ) , _textBegin( 0 ) , _textEnd( 0 ) , _eof( false )
	{
		_fp = std::fopen( fileName , "r" );
		if( !_fp ) SV_ERROR( "Failed to open file for reading: " , fileName );
		_fastParse = Internal::TextFormIsPackedFloats( _factory );
		if( _fastParse )
		{
			_values.resize( _factory.bufferSize()/sizeof(float) );
			_text.resize( 1<<20 );
		}
	}

	template< typename Factory >
	ASCIIInputDataStream< Factory >::~ASCIIInputDataStream( void ){ if( _fp ) std::fclose( _fp ); }

	template< typename Factory >
	void ASCIIInputDataStream< Factory >::reset( void )
	{
		if( std::fseek( _fp , 0 , SEEK_SET ) ) SV_ERROR( "Failed to rewind the input for another pass (the input must be a seekable file): " , _fileName );
		std::clearerr( _fp );
		_textBegin = _textEnd = 0;
		_eof = false;
	}

	template< typename Factory >
	bool ASCIIInputDataStream< Factory >::_refill( void )
	{
		if( _eof ) return false;
		std::size_t left = _textEnd - _textBegin;
		if( left ) std::memmove( _text.data() , _text.data() + _textBegin , left );
		_textBegin = 0 , _textEnd = left;
		// A token longer than the buffer grows it.
		if( _textEnd==_text.size() ) _text.resize( _text.size()*2 );
		std::size_t n = std::fread( _text.data() + _textEnd , 1 , _text.size() - _textEnd , _fp );
		if( !n ) _eof = true;
		_textEnd += n;
		return n!=0;
	}

	namespace Internal
	{
		inline bool IsCSpace( int c ){ return c==' ' || c=='\n' || c=='\t' || c=='\r' || c=='\v' || c=='\f'; }
		inline bool IsCDigit( int c ){ return c>='0' && c<='9'; }
		inline bool IsCXDigit( int c ){ return IsCDigit( c ) || ( c>='a' && c<='f' ) || ( c>='A' && c<='F' ); }
		inline int CLower( int c ){ return ( c>='A' && c<='Z' ) ? c-'A'+'a' : c; }
	}

	// The character `offset` places past the read position (refilling the
	// buffer as needed), EOF past the end of the file.
	template< typename Factory >
	int ASCIIInputDataStream< Factory >::_peek( std::size_t offset )
	{
		while( _textBegin+offset>=_textEnd ) if( !_refill() ) return EOF;
		return (unsigned char)_text[ _textBegin+offset ];
	}

	// A number is what the factory's text reader, fscanf( " %lf" ), takes:
	// the longest run of characters that starts a number, converted by
	// strtod. Most numbers are a decimal followed by white space, taken by
	// from_chars straight from the buffer (both round correctly, so the
	// values agree to the bit); the rest goes through _scanNumber.
	template< typename Factory >
	bool ASCIIInputDataStream< Factory >::_nextNumber( double &value )
	{
		for( ;; )
		{
			while( _textBegin<_textEnd && Internal::IsCSpace( _text[_textBegin] ) ) _textBegin++;
			if( _textBegin<_textEnd ) break;
			if( !_refill() ) return false;
		}
		const char *begin = _text.data() + _textBegin , *end = _text.data() + _textEnd;
		const char *p = begin;
		// from_chars takes no plus sign, and would read "nan(...)" and "inf"
		// where the C library's scan stops sooner: only a digit or a point
		// after the sign goes this way.
		if( *p=='+' || *p=='-' ) p++;
		if( p<end && ( Internal::IsCDigit( *p ) || *p=='.' ) )
		{
			const char *from = *begin=='+' ? p : begin;
			std::from_chars_result r = std::from_chars( from , end , value );
			if( r.ec==std::errc() && ( r.ptr<end ? Internal::IsCSpace( *r.ptr ) : _eof ) )
			{
				_textBegin += (std::size_t)( r.ptr - begin );
				return true;
			}
		}
		return _scanNumber( value );
	}

	// The C library's scan of one number, character by character: an
	// optional sign; "nan", "inf" or "infinity" in any case; else digits with
	// at most one point, an "e" after a digit and a sign right after it, or
	// after "0x" hexadecimal digits, a point and a "p" exponent. The scan
	// stops at the first character that cannot continue the number and
	// leaves it for the next read; a mismatch inside "nan" or "inf" is
	// consumed with the characters before it. The scan fails when it holds
	// only a sign, only a "0x", or nothing strtod can convert.
	template< typename Factory >
	bool ASCIIInputDataStream< Factory >::_scanNumber( double &value )
	{
		std::size_t i = 0;
		auto fail = [&]( std::size_t consumed ){ _textBegin += consumed ; return false; };
		// A named value: each character must follow, in any case.
		auto expect = [&]( const char *letters ) -> bool
		{
			for( ; *letters ; letters++ )
			{
				const int c = _peek( i );
				if( c==EOF ) return false;
				i++;
				if( Internal::CLower( c )!=*letters ) return false;
			}
			return true;
		};
		int c = _peek( i );
		std::size_t signs = 0;
		if( c=='+' || c=='-' )
		{
			signs = 1;
			c = _peek( ++i );
			if( c==EOF ) return fail( i );
		}
		bool named = false;
		if( Internal::CLower( c )=='n' )
		{
			i++;
			if( !expect( "an" ) ) return fail( i );
			named = true;
		}
		else if( Internal::CLower( c )=='i' )
		{
			i++;
			if( !expect( "nf" ) ) return fail( i );
			if( Internal::CLower( _peek( i ) )=='i' )
			{
				i++;
				if( !expect( "nity" ) ) return fail( i );
			}
			named = true;
		}
		if( !named )
		{
			bool hex = false , gotDigit = false , gotDot = false , gotE = false;
			int exponent = 'e';
			if( c=='0' )
			{
				c = _peek( ++i );
				if( Internal::CLower( c )=='x' ) hex = true , exponent = 'p' , c = _peek( ++i );
				else gotDigit = true;
			}
			for( ; c!=EOF ; c = _peek( ++i ) )
			{
				if( Internal::IsCDigit( c ) ) gotDigit = true;
				else if( hex && !gotE && Internal::IsCXDigit( c ) ) gotDigit = true;
				else if( gotE && ( c=='-' || c=='+' ) && Internal::CLower( _text[ _textBegin+i-1 ] )==exponent ) ;
				else if( gotDigit && !gotE && Internal::CLower( c )==exponent ) gotE = gotDot = true;
				else if( !gotDot && c=='.' ) gotDot = true;
				else break;
			}
			if( i==signs || ( hex && i==signs+2 ) ) return fail( i );
		}
		const std::string token( _text.data() + _textBegin , i );
		char *stop = nullptr;
		const double d = std::strtod( token.c_str() , &stop );
		if( stop==token.c_str() ) return fail( i );
		value = d;
		_textBegin += i;
		return true;
	}

	template< typename Factory >
	bool ASCIIInputDataStream< Factory >::read( Vertex &v )
	{
		if( !_fastParse )
		{
			if( _factory.readASCII( _fp , v ) ) return true;
			if( std::ferror( _fp ) ) SV_ERROR( "Failed to read from file: " , _fileName );
			return false;
		}
		for( std::size_t i=0 ; i<_values.size() ; i++ )
		{
			double value;
			if( !_nextNumber( value ) ){ if( std::ferror( _fp ) ) SV_ERROR( "Failed to read from file: " , _fileName ) ; return false; }
			_values[i] = (float)value;
		}
		_factory.fromBuffer( (const char *)_values.data() , v );
		return true;
	}

	template< typename Factory >
	PLYInputDataStream< Factory >::PLYInputDataStream( const char *fileName , const Factory &factory )
		: _factory( factory ) , _fileName( fileName ) , _vertexCount( 0 ) , _verticesRead( 0 ) , _static( factory.isStaticallyAllocated() ) ,
		  _bulk( false ) , _copyWhole( false ) , _itemBytes( 0 ) , _copyOffset( 0 ) , _blockNext( nullptr ) , _blockEnd( nullptr )
	{
		if( _factory.bufferSize() ) _buffer.resize( _factory.bufferSize() );
		reset();
	}

	template< typename Factory >
	PLYInputDataStream< Factory >::~PLYInputDataStream( void ) = default;

	template< typename Factory >
	void PLYInputDataStream< Factory >::reset( void )
	{
		_bulk = _copyWhole = false;
		_fields.clear();
		_blockNext = _blockEnd = nullptr;
		if( _ply )
		{
			_ply.reset();
			// Opening a pipe or FIFO again would wait for a new writer or give
			// other data, never the same records.
			struct stat s;
			if( !stat( _fileName.c_str() , &s ) && !S_ISREG( s.st_mode ) )
				SV_ERROR( "Failed to rewind the input for another pass (the input must be a seekable file): " , _fileName );
		}
		int fileType;
		float version;
		_elementNames.clear();
		_ply.reset( PlyFile::open_for_reading( _fileName , _elementNames , fileType , version ) );
		if( !_ply ) SV_ERROR( "Failed to open ply file for reading: " , _fileName );

		bool foundVertices = false;
		for( const std::string &name : _elementNames ) if( name=="vertex" )
		{
			std::size_t count = 0;
			std::vector< PlyProperty > description = _ply->get_element_description( name , count );
			if( description.empty() ) SV_ERROR( "Failed to get description for \"" , name , "\"" );
			foundVertices = true;
			_vertexCount = count;
			_verticesRead = 0;

			unsigned int propertyCount = _factory.plyReadPropertyCount();
			std::unique_ptr< bool[] > flags( new bool[ std::max< unsigned int >( propertyCount , 1 ) ] );
			for( unsigned int i=0 ; i<propertyCount ; i++ )
			{
				PlyProperty property = _static ? _factory.plyStaticReadProperty( i ) : _factory.plyReadProperty( i );
				flags[i] = _ply->get_property( name , property )!=0;
			}
			if( !_factory.plyValidReadProperties( flags.get() ) ) SV_ERROR( "Failed to validate properties in file" );
		}
		if( !foundVertices ) SV_ERROR( "Could not find data in ply file" );
		// Elements listed before "vertex" are stepped over so that its items come next.
		if( !_ply->skip_elements_before( "vertex" ) ) SV_ERROR( "Could not find data in ply file" );
		_ply->current_element = _ply->find_element( "vertex" );
		_setUpBulk();
	}

	namespace Internal
	{
		// Each PLY type code as the older code of its size and signedness.
		inline int PlyCanonicalType( int type )
		{
			static const int canonical[ PLY_TYPE_COUNT ] = { 0 , 1 , 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 , 10 , 1 , 5 , 2 , 6 , 3 , 7 , 4 , 8 , 9 , 10 };
			return ( type>=1 && type<PLY_TYPE_COUNT ) ? canonical[type] : 0;
		}
	}

	// The block path takes the values the item-by-item path would: a value
	// whose file and record types agree is copied (its bytes reversed when
	// the file's byte order is not the machine's), any other is converted
	// as the file object converts it. Items holding a list or a type the
	// file object cannot read keep the item-by-item path.
	template< typename Factory >
	void PLYInputDataStream< Factory >::_setUpBulk( void )
	{
		if( _ply->file_type==PLY_ASCII ) return;
		const PlyElement *e = _ply->current_element;
		if( !e || e->other_offset!=-1 ) return;
		const bool swap = _ply->file_type!=PlyNativeFileType();
		int itemOffset = 0;
		std::vector< _Field > fields;
		for( const PlyStoredProperty &sp : e->properties )
		{
			const PlyProperty &p = sp.prop;
			const int disk = Internal::PlyCanonicalType( p.disk_type );
			if( p.list || !disk ) return;
			const int size = PlyTypeSizes[ p.disk_type ];
			if( sp.store )
			{
				const int memory = Internal::PlyCanonicalType( p.memory_type );
				if( !memory ) return;
				_Field f;
				f.item = itemOffset , f.record = p.offset , f.size = size;
				f.diskType = disk , f.memoryType = memory , f.swap = swap && size>1;
				f.kind = disk!=memory ? _FieldKind::Convert : f.swap ? _FieldKind::SwapCopy : _FieldKind::Copy;
				// Neighbouring copies make one run.
				if( f.kind==_FieldKind::Copy && !fields.empty() )
				{
					_Field &last = fields.back();
					if( last.kind==_FieldKind::Copy && last.item+last.size==f.item && last.record+last.size==f.record ){ last.size += f.size ; itemOffset += size ; continue; }
				}
				fields.push_back( f );
			}
			itemOffset += size;
		}
		_fields = std::move( fields );
		_itemBytes = (std::size_t)itemOffset;
		_bulk = _itemBytes>0;
		if constexpr( std::is_trivially_copyable_v< Vertex > )
		{
			_copyWhole = _static && _fields.size()==1 && _fields[0].kind==_FieldKind::Copy && _fields[0].record==0 && _fields[0].size==(int)sizeof(Vertex);
			// Properties before the first bound one (an index, a time stamp) put the vertex further into the item.
			_copyOffset = _copyWhole ? (std::size_t)_fields[0].item : 0;
		}
	}

	template< typename Factory >
	void PLYInputDataStream< Factory >::_convert( char *record , const char *item ) const
	{
		for( const _Field &f : _fields )
		{
			const char *source = item + f.item;
			char *destination = record + f.record;
			switch( f.kind )
			{
				case _FieldKind::Copy: std::memcpy( destination , source , (std::size_t)f.size ) ; break;
				case _FieldKind::SwapCopy: for( int k=0 ; k<f.size ; k++ ) destination[k] = source[ f.size-1-k ] ; break;
				case _FieldKind::Convert:
				{
					char bytes[8];
					if( f.swap ) for( int k=0 ; k<f.size ; k++ ) bytes[k] = source[ f.size-1-k ];
					else std::memcpy( bytes , source , (std::size_t)f.size );
					if( f.diskType==PLY_FLOAT && f.memoryType==PLY_DOUBLE ){ float v ; std::memcpy( &v , bytes , sizeof(v) ) ; double d = v ; std::memcpy( destination , &d , sizeof(d) ); }
					else if( f.diskType==PLY_DOUBLE && f.memoryType==PLY_FLOAT ){ double d ; std::memcpy( &d , bytes , sizeof(d) ) ; float v = (float)d ; std::memcpy( destination , &v , sizeof(v) ); }
					else store_item( destination , f.memoryType , get_stored_item( bytes , f.diskType ) );
					break;
				}
			}
		}
	}

	template< typename Factory >
	void PLYInputDataStream< Factory >::_deliver( const char *item , Vertex &v )
	{
		if constexpr( std::is_trivially_copyable_v< Vertex > ) if( _copyWhole ){ std::memcpy( (void *)&v , item + _copyOffset , sizeof(Vertex) ) ; return; }
		if( _static ) _convert( (char *)&v , item );
		else
		{
			_convert( _buffer.data() , item );
			_factory.fromBuffer( _buffer.data() , v );
		}
	}

	template< typename Factory >
	bool PLYInputDataStream< Factory >::read( Vertex &v )
	{
		if( _blockNext!=_blockEnd )
		{
			_deliver( _blockNext , v );
			_blockNext += _itemBytes;
			return true;
		}
		return _readNextBlock( v );
	}

	template< typename Factory >
	bool PLYInputDataStream< Factory >::_readNextBlock( Vertex &v )
	{
		if( _verticesRead>=_vertexCount ) return false;
		if( _bulk )
		{
			std::size_t count = 0;
			const char *items = _ply->get_binary_items( _itemBytes , _vertexCount-_verticesRead , count );
			// No whole item left in the file (a short body) or one too large
			// for a block: the item-by-item path below reports or reads it.
			if( count )
			{
				_verticesRead += count;
				_blockNext = items + _itemBytes , _blockEnd = items + count*_itemBytes;
				_deliver( items , v );
				return true;
			}
		}
		void *record = _static ? (void *)&v : (void *)_buffer.data();
		if( _ply->file_type==PLY_ASCII ) _ply->_ascii_get_element( record );
		else                             _ply->_binary_get_element( record );
		if( !_static ) _factory.fromBuffer( _buffer.data() , v );
		_verticesRead++;
		return true;
	}
}
