// Streams of records: how samples come in and how mesh vertices and polygons
// go out. A record is a fixed list of values passed to read/write as separate
// arguments. The thread-indexed forms of read and write let the threads of a
// parallel loop share one stream object; the plain forms take no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "PlyFile.h"

namespace Sorvane
{
	///////////////////////////
	// The stream interfaces //
	///////////////////////////

	template< typename ... Data >
	struct InputDataStream
	{
		InputDataStream( void ) = default;
		InputDataStream( const InputDataStream & ) = delete;
		InputDataStream &operator = ( const InputDataStream & ) = delete;
		virtual ~InputDataStream( void ) = default;

		// Rewinds so that the next read delivers the first record again.
		virtual void reset( void ) = 0;
		// Locked read, safe from any thread; the thread index is only a hint
		// that composite streams use to pick a sub-stream.
		virtual bool read( unsigned int /*thread*/ , Data& ... data )
		{
			std::lock_guard< std::mutex > lock( _mutex );
			return read( data ... );
		}
		// Unlocked read: stores the next record and returns true, or returns
		// false when no record is left.
		virtual bool read( Data& ... data ) = 0;
	protected:
		std::mutex _mutex;
	};

	template< typename ... Data >
	struct OutputDataStream
	{
		OutputDataStream( void ) = default;
		OutputDataStream( const OutputDataStream & ) = delete;
		OutputDataStream &operator = ( const OutputDataStream & ) = delete;
		virtual ~OutputDataStream( void ) = default;

		// Number of records written so far.
		virtual std::size_t size( void ) const = 0;
		// Locked write, safe from any thread.
		virtual std::size_t write( unsigned int /*thread*/ , const Data& ... data )
		{
			std::lock_guard< std::mutex > lock( _mutex );
			return write( data ... );
		}
		// Unlocked write; the result is the record's position, a running count
		// or the index the record carries, as each stream states.
		virtual std::size_t write( const Data& ... data ) = 0;
	protected:
		std::mutex _mutex;
	};

	// A stream that also hands out runs of records at once: the mesh's vertex
	// store, which fills a run from its sub-stores in parallel. Runs follow
	// one another from the first record after a reset; runs and single reads
	// are not mixed between two resets.
	template< typename Data >
	struct BlockInputDataStream
	{
		virtual ~BlockInputDataStream( void ) = default;
		// The next records into records[0, count): how many were stored, fewer
		// than count only at the end or when a record is missing.
		virtual std::size_t readBlock( Data *records , std::size_t count ) = 0;
	};

	// A polygon stream that also hands out its polygons as the bytes of
	// binary face records in the machine's byte order, a 32-bit count then
	// that many 32-bit indices: what the mesh's polygon store holds. Records
	// and single reads are not mixed between two resets.
	struct PolygonRecordStream
	{
		virtual ~PolygonRecordStream( void ) = default;
		// Appends the records of up to maxPolygons polygons to bytes; returns
		// how many, fewer only at the end. largest is set to the largest count among them.
		virtual std::size_t readRecords( std::vector< char > &bytes , std::size_t maxPolygons , std::uint32_t &largest ) = 0;
	};

	//////////////////////////
	// Vector-backed leaves //
	//////////////////////////

	template< typename Data >
	struct VectorBackedInputDataStream : public InputDataStream< Data >
	{
		using InputDataStream< Data >::read;
		VectorBackedInputDataStream( const std::vector< Data > &data ) : _data( data ) , _current( 0 ){}
		void reset( void ) override { _current = 0; }
		bool read( Data &d ) override
		{
			if( _current>=_data.size() ) return false;
			_Copy( d , _data[ _current++ ] );
			return true;
		}
	protected:
		const std::vector< Data > &_data;
		std::size_t _current;
	private:
		// Short lists of plain values (polygons) are copied element by element:
		// the library call an assignment makes costs more than the copy.
		template< typename T >
		static void _Copy( T &destination , const T &source ){ destination = source; }
		template< typename T , typename = std::enable_if_t< std::is_trivially_copyable_v< T > > >
		static void _Copy( std::vector< T > &destination , const std::vector< T > &source )
		{
			const std::size_t n = source.size();
			if( destination.size()!=n ) destination.resize( n );
			T *d = destination.data();
			const T *s = source.data();
			for( std::size_t i=0 ; i<n ; i++ ) d[i] = s[i];
		}
	};

	template< typename Data >
	struct VectorBackedOutputDataStream : public OutputDataStream< Data >
	{
		using OutputDataStream< Data >::write;
		VectorBackedOutputDataStream( std::vector< Data > &data ) : _data( data ){}
		std::size_t size( void ) const override { return _data.size(); }
		std::size_t write( const Data &d ) override
		{
			std::size_t n = _data.size();
			_data.push_back( d );
			return n;
		}
	protected:
		std::vector< Data > &_data;
	};

	template< typename Data >
	struct VectorBackedInputIndexedDataStream : public InputDataStream< std::size_t , Data >
	{
		using InputDataStream< std::size_t , Data >::read;
		VectorBackedInputIndexedDataStream( const std::vector< std::pair< std::size_t , Data > > &data ) : _data( data ) , _current( 0 ){}
		void reset( void ) override { _current = 0; }
		bool read( std::size_t &index , Data &d ) override
		{
			if( _current>=_data.size() ) return false;
			index = _data[_current].first;
			d = _data[_current].second;
			_current++;
			return true;
		}
	protected:
		const std::vector< std::pair< std::size_t , Data > > &_data;
		std::size_t _current;
	};

	template< typename Data >
	struct VectorBackedOutputIndexedDataStream : public OutputDataStream< std::size_t , Data >
	{
		using OutputDataStream< std::size_t , Data >::write;
		VectorBackedOutputIndexedDataStream( std::vector< std::pair< std::size_t , Data > > &data ) : _data( data ){}
		std::size_t size( void ) const override { return _data.size(); }
		// Returns the index given, not the position.
		std::size_t write( const std::size_t &index , const Data &d ) override
		{
			_data.emplace_back( index , d );
			return index;
		}
	protected:
		std::vector< std::pair< std::size_t , Data > > &_data;
	};

	////////////////////////
	// File-backed leaves //
	////////////////////////
	// None of them owns its file. Records are raw machine-order values with
	// nothing between fields or records.

	template< typename Data > struct FileBackedInputDataStream;
	template< typename Data > struct FileBackedOutputDataStream;

	// The readers take their file a block at a time: one fread per block, not
	// two per record, which the serial copy of a mesh into its file pays for.
	struct FileBlockReader
	{
		explicit FileBlockReader( std::FILE *fp ) : _fp( fp ){}
		// After the file was rewound: nothing of the old position is kept.
		void clear( void ){ _next = _end = 0; }
		// The next n bytes, or false when fewer are left in the file.
		bool read( void *out , std::size_t n )
		{
			if( _end-_next<n && !_fill( n ) ) return false;
			std::memcpy( out , _block.data()+_next , n );
			_next += n;
			return true;
		}
		// At least n unread bytes in the block (false when fewer are left in
		// the file), then the unread bytes and taking some of them.
		bool want( std::size_t n ){ return _end-_next>=n || _fill( n ); }
		const char *bytes( void ) const { return _block.data()+_next; }
		std::size_t available( void ) const { return _end-_next; }
		void take( std::size_t n ){ _next += n; }
	private:
		static constexpr std::size_t BlockSize = 1<<16;
		std::FILE *_fp;
		std::vector< char > _block;
		std::size_t _next = 0 , _end = 0;
		bool _fill( std::size_t n )
		{
			if( _next ) std::memmove( _block.data() , _block.data()+_next , _end-_next );
			_end -= _next , _next = 0;
			if( _block.size()<std::max( n , BlockSize ) ) _block.resize( std::max( n , BlockSize ) );
			while( _end<n )
			{
				const std::size_t got = std::fread( _block.data()+_end , 1 , _block.size()-_end , _fp );
				if( !got ) return false;
				_end += got;
			}
			return true;
		}
	};

	// Polygon file: a 32-bit count, then that many 32-bit indices.
	template<>
	struct FileBackedInputDataStream< std::vector< int > > : public InputDataStream< std::vector< int > >
	{
		using InputDataStream< std::vector< int > >::read;
		FileBackedInputDataStream( std::FILE *fp ) : _fp( fp ) , _reader( fp ){}
		void reset( void ) override;
		bool read( std::vector< int > &polygon ) override;
		// The file's bytes of up to maxPolygons whole records, appended.
		std::size_t readRecords( std::vector< char > &bytes , std::size_t maxPolygons , std::uint32_t &largest );
	protected:
		std::FILE *_fp;
		FileBlockReader _reader;
	};

	template<>
	struct FileBackedOutputDataStream< std::vector< int > > : public OutputDataStream< std::vector< int > >
	{
		using OutputDataStream< std::vector< int > >::write;
		FileBackedOutputDataStream( std::FILE *fp ) : _size( 0 ) , _fp( fp ){}
		std::size_t size( void ) const override { return _size; }
		std::size_t write( const std::vector< int > &polygon ) override;
	protected:
		std::size_t _size;
		std::FILE *_fp;
	};

	// Indexed vertex file: an 8-byte index, then the vertex's packed form.
	template< typename Factory >
	struct FileBackedInputIndexedFactoryTypeStream : public InputDataStream< std::size_t , typename Factory::VertexType >
	{
		using Vertex = typename Factory::VertexType;
		using InputDataStream< std::size_t , Vertex >::read;
		FileBackedInputIndexedFactoryTypeStream( std::FILE *fp , const Factory &factory );
		~FileBackedInputIndexedFactoryTypeStream( void );
		void reset( void ) override;
		bool read( std::size_t &index , Vertex &v ) override;
	protected:
		std::FILE *_fp;
		FileBlockReader _reader;
		Factory _factory;
		char *_buffer;
		std::size_t _bufferSize;
	};

	template< typename Factory >
	struct FileBackedOutputIndexedFactoryTypeStream : public OutputDataStream< std::size_t , typename Factory::VertexType >
	{
		using Vertex = typename Factory::VertexType;
		using OutputDataStream< std::size_t , Vertex >::write;
		FileBackedOutputIndexedFactoryTypeStream( std::FILE *fp , const Factory &factory );
		~FileBackedOutputIndexedFactoryTypeStream( void );
		std::size_t size( void ) const override { return _size; }
		std::size_t write( const std::size_t &index , const Vertex &v ) override;
	protected:
		std::size_t _size;
		std::FILE *_fp;
		Factory _factory;
		char *_buffer;
		std::size_t _bufferSize;
	};

	///////////////////////
	// Composite streams //
	///////////////////////
	// None of them owns its sub-streams or target.

	// Reads the sub-streams one after the other; the thread-indexed read
	// reads sub-stream `thread` only.
	template< typename ... Data >
	struct MultiInputDataStream : public InputDataStream< Data ... >
	{
		MultiInputDataStream( const std::vector< InputDataStream< Data ... > * > &streams ) : _streams( streams ) , _current( 0 ){}
		void reset( void ) override
		{
			for( InputDataStream< Data ... > *s : _streams ) s->reset();
			_current = 0;
		}
		bool read( unsigned int thread , Data& ... data ) override { return _streams[thread]->read( data ... ); }
		bool read( Data& ... data ) override
		{
			while( _current<_streams.size() )
			{
				if( _streams[_current]->read( data ... ) ) return true;
				_current++;
			}
			return false;
		}
		std::size_t numStreams( void ) const { return _streams.size(); }
	protected:
		std::vector< InputDataStream< Data ... > * > _streams;
		unsigned int _current;
	};

	// Lock-free per-thread writes: thread t appends to sub-stream t.
	template< typename ... Data >
	struct MultiOutputDataStream : public OutputDataStream< Data ... >
	{
		MultiOutputDataStream( const std::vector< OutputDataStream< Data ... > * > &streams ) : _streams( streams ) , _size( 0 ){}
		std::size_t size( void ) const override { return (std::size_t)_size.load(); }
		std::size_t write( unsigned int thread , const Data& ... data ) override
		{
			std::size_t c = (std::size_t)_size.fetch_add( 1 );
			_streams[thread]->write( data ... );
			return c;
		}
		std::size_t write( const Data& ... data ) override { return write( 0 , data ... ); }
		std::size_t numStreams( void ) const { return _streams.size(); }
	protected:
		std::vector< OutputDataStream< Data ... > * > _streams;
		std::atomic< std::uint64_t > _size;
	};

	// Gives every record a global index from one atomic counter and stores
	// (index, record) in the writing thread's sub-stream. Each sub-stream thus
	// holds an increasing subsequence of the indices. The counter is the only
	// atomic a write touches, on a cache line of its own (the end of the
	// object is padded): every writing thread takes that line in turn.
	template< typename Data >
	struct DeInterleavedMultiOutputIndexedDataStream : public OutputDataStream< Data >
	{
		DeInterleavedMultiOutputIndexedDataStream( const std::vector< OutputDataStream< std::size_t , Data > * > &streams ) : _streams( streams ) , _index( 0 ){}
		std::size_t size( void ) const override { return (std::size_t)_index.load(); }
		std::size_t write( unsigned int thread , const Data &d ) override
		{
			std::size_t i = (std::size_t)_index.fetch_add( 1 );
			_streams[thread]->write( i , d );
			return i;
		}
		std::size_t write( const Data &d ) override { return write( 0 , d ); }
	protected:
		std::vector< OutputDataStream< std::size_t , Data > * > _streams;
		alignas( 64 ) std::atomic< std::uint64_t > _index;
	};

	// Merges per-thread indexed sub-streams (each increasing) into one stream
	// in increasing index order, holding one pending record per sub-stream.
	// Records are dealt into a window of consecutive indices, from the
	// smallest pending one on, and handed out slot by slot: a record costs a
	// copy into its slot instead of a heap's pop and push. A repeated index
	// waits beside the window and comes out right after the first.
	template< typename Data >
	struct InterleavedMultiInputIndexedDataStream : public InputDataStream< Data >
	{
		using InputDataStream< Data >::read;
		InterleavedMultiInputIndexedDataStream( const std::vector< InputDataStream< std::size_t , Data > * > &streams );
		void reset( void ) override;
		bool read( Data &d ) override;
	protected:
		struct _Entry
		{
			Data data;
			std::size_t index = 0;
			unsigned int stream = 0;
			bool valid = false;
		};
		static constexpr std::size_t _WindowSize = 1<<12;
		// Slot states: empty, holding a record, record handed out.
		enum : unsigned char { _Empty , _Held , _Given };
		bool _fillWindow( void );
		MultiInputDataStream< std::size_t , Data > _multiStream;
		std::vector< _Entry > _pending;
		std::vector< Data > _window;
		std::vector< unsigned char > _slots;
		std::vector< std::pair< std::size_t , Data > > _repeats;
		std::size_t _base = 0 , _slot = 0 , _repeat = 0;
		bool _firstRead;
	};

	// Converts each record on its way to the target stream.
	template< typename ToTuple , typename FromTuple > struct OutputDataStreamConverter;

	template< typename ... To , typename ... From >
	struct OutputDataStreamConverter< std::tuple< To ... > , std::tuple< From ... > > : public OutputDataStream< From ... >
	{
		using ConversionFunction = std::function< std::tuple< To ... > ( const std::tuple< From ... > & ) >;
		OutputDataStreamConverter( OutputDataStream< To ... > &stream , ConversionFunction converter ) : _stream( &stream ) , _converter( std::move( converter ) ){}
		std::size_t size( void ) const override { return _stream->size(); }
		std::size_t write( unsigned int thread , const From& ... data ) override
		{
			std::tuple< To ... > to = _converter( std::tuple< From ... >( data ... ) );
			return std::apply( [&]( const To& ... t ){ return _stream->write( thread , t ... ); } , to );
		}
		std::size_t write( const From& ... data ) override
		{
			std::tuple< To ... > to = _converter( std::tuple< From ... >( data ... ) );
			return std::apply( [&]( const To& ... t ){ return _stream->write( t ... ); } , to );
		}
	protected:
		OutputDataStream< To ... > *_stream;
		ConversionFunction _converter;
	};

	///////////////////
	// Point readers //
	///////////////////
	// One vertex of the factory per record. The readers own their file and
	// end at the first vertex the file cannot supply whole. A reset that
	// cannot rewind the input (a pipe, a FIFO) is a fatal error: a second
	// pass must never be silently empty.

	// Packed binary records of the factory's binary form.
	template< typename Factory >
	struct BinaryInputDataStream : public InputDataStream< typename Factory::VertexType >
	{
		using Vertex = typename Factory::VertexType;
		using InputDataStream< Vertex >::read;
		BinaryInputDataStream( const char *fileName , const Factory &factory );
		~BinaryInputDataStream( void );
		void reset( void ) override;
		bool read( Vertex &v ) override;
	protected:
		Factory _factory;
		std::FILE *_fp;
		std::string _fileName;
		// When the binary form equals the packed form, records are read in
		// blocks and unpacked from memory.
		bool _blockRead , _copyRecords;
		std::size_t _recordSize;
		std::vector< char > _block;
		std::size_t _blockBegin , _blockEnd;
		bool _fillBlock( void );
	};

	// Whitespace-separated decimal numbers, one per value, line ends being
	// white space like any other.
	template< typename Factory >
	struct ASCIIInputDataStream : public InputDataStream< typename Factory::VertexType >
	{
		using Vertex = typename Factory::VertexType;
		using InputDataStream< Vertex >::read;
		ASCIIInputDataStream( const char *fileName , const Factory &factory );
		~ASCIIInputDataStream( void );
		void reset( void ) override;
		bool read( Vertex &v ) override;
	protected:
		Factory _factory;
		std::FILE *_fp;
		std::string _fileName;
		// Fixed-layout vertices are parsed from a block buffer into the packed
		// form; others go through the factory's own text reader.
		bool _fastParse;
		std::vector< float > _values;
		std::vector< char > _text;
		std::size_t _textBegin , _textEnd;
		bool _eof;
		bool _nextNumber( double &value );
		bool _scanNumber( double &value );
		int _peek( std::size_t offset );
		bool _refill( void );
	};

	// The "vertex" element of a PLY file (ascii or binary). Each reset reopens
	// the file and parses its header again.
	template< typename Factory >
	struct PLYInputDataStream : public InputDataStream< typename Factory::VertexType >
	{
		using Vertex = typename Factory::VertexType;
		using InputDataStream< Vertex >::read;
		PLYInputDataStream( const char *fileName , const Factory &factory );
		~PLYInputDataStream( void );
		void reset( void ) override;
		bool read( Vertex &v ) override;
	protected:
		Factory _factory;
		std::string _fileName;
		std::unique_ptr< PlyFile > _ply;
		std::vector< std::string > _elementNames;
		std::vector< char > _buffer;
		std::size_t _vertexCount , _verticesRead;
		bool _static;
		// Binary items of fixed-size scalars are taken from the file in
		// blocks and converted from there, one value per bound property.
		enum struct _FieldKind { Copy , SwapCopy , Convert };
		struct _Field
		{
			_FieldKind kind;
			int item , record , size;
			int diskType , memoryType;
			bool swap;
		};
		bool _bulk , _copyWhole;
		std::vector< _Field > _fields;
		std::size_t _itemBytes;
		// Where the vertex's bytes start in an item copied whole.
		std::size_t _copyOffset;
		// The items of the current block not yet delivered (counted as read already).
		const char *_blockNext , *_blockEnd;
		void _setUpBulk( void );
		bool _readNextBlock( Vertex &v );
		void _deliver( const char *item , Vertex &v );
		void _convert( char *record , const char *item ) const;
	};
}

#include "DataStream.imp.h"
