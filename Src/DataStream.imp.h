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
	}

	inline bool FileBackedInputDataStream< std::vector< int > >::read( std::vector< int > &polygon )
	{
		std::uint32_t n;
		if( std::fread( &n , sizeof(n) , 1 , _fp )!=1 ) return false;
		polygon.resize( n );
		if( n && std::fread( polygon.data() , sizeof(int) , n , _fp )!=n ) SV_ERROR( "Failed to read polygon from file" );
		return true;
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
		: _fp( fp ) , _factory( factory ) , _buffer( nullptr ) , _bufferSize( factory.bufferSize() )
	{
		_buffer = new char[ std::max< std::size_t >( _bufferSize , 1 ) ];
	}

	template< typename Factory >
	FileBackedInputIndexedFactoryTypeStream< Factory >::~FileBackedInputIndexedFactoryTypeStream( void ){ delete[] _buffer; }

	template< typename Factory >
	void FileBackedInputIndexedFactoryTypeStream< Factory >::reset( void )
	{
		if( std::fseek( _fp , 0 , SEEK_SET ) ) SV_ERROR( "Failed to rewind file" );
	}

	template< typename Factory >
	bool FileBackedInputIndexedFactoryTypeStream< Factory >::read( std::size_t &index , Vertex &v )
	{
		if( std::fread( &index , sizeof(index) , 1 , _fp )!=1 ) return false;
		if( _bufferSize && std::fread( _buffer , 1 , _bufferSize , _fp )!=_bufferSize ) return false;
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
		: _multiStream( streams ) , _heap( streams.size() ) , _firstRead( true ){}

	template< typename Data >
	void InterleavedMultiInputIndexedDataStream< Data >::reset( void )
	{
		_multiStream.reset();
		_firstRead = true;
	}

	template< typename Data >
	bool InterleavedMultiInputIndexedDataStream< Data >::read( Data &d )
	{
		if( _heap.empty() ) return false;
		if( _firstRead )
		{
			for( unsigned int k=0 ; k<_heap.size() ; k++ )
			{
				// A copy of the caller's record gives run-time sized parts the
				// caller's dimension (built afresh: assignment would keep the old one).
				std::destroy_at( &_heap[k].data );
				std::construct_at( &_heap[k].data , d );
				_heap[k].index = 0;
				_heap[k].stream = k;
				_heap[k].valid = _multiStream.read( k , _heap[k].index , _heap[k].data );
			}
			std::make_heap( _heap.begin() , _heap.end() , _RanksBelow );
			_firstRead = false;
		}
		if( _heap.size()>1 ) std::pop_heap( _heap.begin() , _heap.end() , _RanksBelow );
		_Entry &e = _heap.back();
		if( !e.valid )
		{
			if( _heap.size()>1 ) std::push_heap( _heap.begin() , _heap.end() , _RanksBelow );
			return false;
		}
		d = e.data;
		e.valid = _multiStream.read( e.stream , e.index , e.data );
		if( _heap.size()>1 ) std::push_heap( _heap.begin() , _heap.end() , _RanksBelow );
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
		std::size_t size = _factory.bufferSize();
		_fastParse = _factory.isStaticallyAllocated() && size && !( size%sizeof(float) );
		if( _fastParse )
		{
			_values.resize( size/sizeof(float) );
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

	template< typename Factory >
	bool ASCIIInputDataStream< Factory >::_nextNumber( double &value )
	{
		auto IsSpace = []( char c ){ return c==' ' || c=='\n' || c=='\t' || c=='\r' || c=='\v' || c=='\f'; };
		// Skip white space.
		for( ;; )
		{
			while( _textBegin<_textEnd && IsSpace( _text[_textBegin] ) ) _textBegin++;
			if( _textBegin<_textEnd ) break;
			if( !_refill() ) return false;
		}
		// Make sure the whole token is in the buffer.
		std::size_t end = _textBegin;
		for( ;; )
		{
			while( end<_textEnd && !IsSpace( _text[end] ) ) end++;
			if( end<_textEnd || _eof ) break;
			std::size_t offset = end - _textBegin;
			if( !_refill() ) { end = _textEnd ; break; }
			end = _textBegin + offset;
		}
		const char *begin = _text.data() + _textBegin , *tokenEnd = _text.data() + end;
		const char *p = begin;
		if( *p=='+' && p+1<tokenEnd && p[1]!='-' && p[1]!='+' ) p++;
		std::from_chars_result r = std::from_chars( p , tokenEnd , value );
		if( r.ec==std::errc() && r.ptr==tokenEnd ){ _textBegin = end ; return true; }
		// Anything from_chars does not take whole (hexadecimal, out of range,
		// trailing text) gets the C library's reading of the number.
		std::string token( begin , tokenEnd );
		char *stop = nullptr;
		value = std::strtod( token.c_str() , &stop );
		std::size_t used = (std::size_t)( stop - token.c_str() );
		if( !used ) return false;
		_textBegin += used;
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
		: _factory( factory ) , _fileName( fileName ) , _ply( nullptr ) , _vertexCount( 0 ) , _verticesRead( 0 ) , _static( factory.isStaticallyAllocated() ) ,
		  _bulk( false ) , _copyWhole( false ) , _itemBytes( 0 ) , _blockNext( nullptr ) , _blockEnd( nullptr )
	{
		if( _factory.bufferSize() ) _buffer.resize( _factory.bufferSize() );
		reset();
	}

	template< typename Factory >
	PLYInputDataStream< Factory >::~PLYInputDataStream( void ){ delete _ply; }

	template< typename Factory >
	void PLYInputDataStream< Factory >::reset( void )
	{
		_bulk = _copyWhole = false;
		_fields.clear();
		_blockNext = _blockEnd = nullptr;
		if( _ply )
		{
			delete _ply;
			_ply = nullptr;
			// Opening a pipe or FIFO again would wait for a new writer or give
			// other data, never the same records.
			struct stat s;
			if( !stat( _fileName.c_str() , &s ) && !S_ISREG( s.st_mode ) )
				SV_ERROR( "Failed to rewind the input for another pass (the input must be a seekable file): " , _fileName );
		}
		int fileType;
		float version;
		_elementNames.clear();
		_ply = PlyFile::open_for_reading( _fileName , _elementNames , fileType , version );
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
			bool *flags = new bool[ std::max< unsigned int >( propertyCount , 1 ) ];
			for( unsigned int i=0 ; i<propertyCount ; i++ )
			{
				PlyProperty property = _static ? _factory.plyStaticReadProperty( i ) : _factory.plyReadProperty( i );
				flags[i] = _ply->get_property( name , property )!=0;
			}
			bool valid = _factory.plyValidReadProperties( flags );
			delete[] flags;
			if( !valid ) SV_ERROR( "Failed to validate properties in file" );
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
			_copyWhole = _static && _fields.size()==1 && _fields[0].kind==_FieldKind::Copy && _fields[0].record==0 && _fields[0].size==(int)sizeof(Vertex);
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
		if constexpr( std::is_trivially_copyable_v< Vertex > ) if( _copyWhole ){ std::memcpy( (void *)&v , item , sizeof(Vertex) ) ; return; }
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
