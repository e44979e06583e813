// The reconstruction's own streams: the input sample adaptors (splitting
// input vertices into samples, transforming samples), the transformed output
// stream of level-set vertices, and the per-thread vertex and polygon stores
// of the mesh output (in memory or in anonymous temporary files).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DataStream.h"
#include "Geometry.h"
#include "MyMiscellany.h"

namespace Sorvane
{
	namespace Reconstructor
	{
		/////////////////////////
		// Transform checking  //
		/////////////////////////

		// The transformed streams apply affine maps with an invertible linear
		// part only; anything else would silently turn samples and gradients
		// into not-a-number values, so it is refused.
		template< class Real , unsigned int Dim >
		void CheckAffineTransform( const FixedMatrix< Real , Dim+1 > &M )
		{
			for( unsigned int c=0 ; c<=Dim ; c++ ) for( unsigned int r=0 ; r<=Dim ; r++ )
				if( !std::isfinite( M(r,c) ) ) SV_ERROR( "Transform has a non-finite entry" );
			for( unsigned int c=0 ; c<=Dim ; c++ ) if( M(Dim,c)!=( c==Dim ? (Real)1 : (Real)0 ) )
				SV_ERROR( "Transform is not affine: its last row must be (0, ..., 0, 1)" );
			FixedMatrix< Real , Dim > A;
			for( unsigned int c=0 ; c<Dim ; c++ ) for( unsigned int r=0 ; r<Dim ; r++ ) A(r,c) = M(r,c);
			Real det = A.determinant();
			bool singular = !( det!=0 ) || !std::isfinite( det );
			if( !singular )
			{
				FixedMatrix< Real , Dim > inv = A.inverse();
				for( unsigned int c=0 ; c<Dim ; c++ ) for( unsigned int r=0 ; r<Dim ; r++ ) if( !std::isfinite( inv(r,c) ) ) singular = true;
			}
			if( singular ) SV_ERROR( "Transform is singular: its linear part cannot be inverted" );
		}

		// The matrix that carries normals (and gradients) along with an affine
		// map M: |det M|^(1/Dim) * A^{-T}, A the linear part of M.
		template< class Real , unsigned int Dim >
		FixedMatrix< Real , Dim > NormalTransform( const FixedMatrix< Real , Dim+1 > &M )
		{
			FixedMatrix< Real , Dim > A;
			for( unsigned int c=0 ; c<Dim ; c++ ) for( unsigned int r=0 ; r<Dim ; r++ ) A(r,c) = M(r,c);
			FixedMatrix< Real , Dim > inv = A.inverse();
			Real det = M.determinant();
			Real s = (Real)std::pow( (double)std::fabs( det ) , 1./Dim );
			FixedMatrix< Real , Dim > N;
			for( unsigned int r=0 ; r<Dim ; r++ ) for( unsigned int c=0 ; c<Dim ; c++ ) N(r,c) = s * inv(c,r);
			return N;
		}

		// p -> A p + t, summed term by term in the working precision.
		template< class Real , unsigned int Dim >
		Point< Real , Dim > ApplyAffine( const FixedMatrix< Real , Dim+1 > &M , const Point< Real , Dim > &p )
		{
			Point< Real , Dim > q;
			for( unsigned int r=0 ; r<Dim ; r++ )
			{
				Real sum = 0;
				for( unsigned int c=0 ; c<Dim ; c++ ) sum += p[c] * M(r,c);
				q[r] = sum + M(r,Dim);
			}
			return q;
		}

		template< class Real , unsigned int Dim >
		Point< Real , Dim > ApplyLinear( const FixedMatrix< Real , Dim > &N , const Point< Real , Dim > &n )
		{
			Point< Real , Dim > q;
			for( unsigned int r=0 ; r<Dim ; r++ )
			{
				Real sum = 0;
				for( unsigned int c=0 ; c<Dim ; c++ ) sum += n[c] * N(r,c);
				q[r] = sum;
			}
			return q;
		}

		///////////////////////////
		// Input sample adaptors //
		///////////////////////////

		namespace Internal
		{
			template< class Real , unsigned int Dim >
			bool IsFinite( const Point< Real , Dim > &p )
			{
				for( unsigned int d=0 ; d<Dim ; d++ ) if( !std::isfinite( p[d] ) ) return false;
				return true;
			}
		}

		// Splits input vertices (position, normal) into samples. Vertices whose
		// position is not finite are dropped; their number is reported once.
		template< class Real , unsigned int Dim >
		struct InputOrientedSampleStream : public InputDataStream< Point< Real , Dim > , Point< Real , Dim > >
		{
			using InputVertex = DirectSum< Real , Point< Real , Dim > , Point< Real , Dim > >;

			InputOrientedSampleStream( InputDataStream< InputVertex > &stream , const InputVertex &vertex ) : _stream( stream ) , _vertex( vertex ){}
			void reset( void ) override { _stream.reset() ; _dropped = 0; }
			bool read( unsigned int thread , Point< Real , Dim > &p , Point< Real , Dim > &n ) override
			{
				std::lock_guard< std::mutex > lock( this->_mutex );
				return _read( [&]( void ){ return _stream.read( thread , _vertex ); } , p , n );
			}
			bool read( Point< Real , Dim > &p , Point< Real , Dim > &n ) override
			{
				return _read( [&]( void ){ return _stream.read( _vertex ); } , p , n );
			}
			std::size_t dropped( void ) const { return _dropped; }
		protected:
			InputDataStream< InputVertex > &_stream;
			InputVertex _vertex;
			std::size_t _dropped = 0;
			bool _warned = false;

			template< typename ReadFunction >
			bool _read( ReadFunction f , Point< Real , Dim > &p , Point< Real , Dim > &n )
			{
				while( f() )
				{
					if( !Internal::IsFinite( _vertex.template get<0>() ) ){ _dropped++ ; continue; }
					p = _vertex.template get<0>();
					n = _vertex.template get<1>();
					return true;
				}
				if( _dropped && !_warned ){ _warned = true ; SV_WARNING( "Ignored samples with non-finite positions: " , _dropped ); }
				return false;
			}
		};

		// Splits input vertices (position, (normal, data)) into samples with
		// data, dropping those whose position is not finite (reported once).
		template< class Real , unsigned int Dim , class AuxData >
		struct InputOrientedSampleWithDataStream : public InputDataStream< Point< Real , Dim > , Point< Real , Dim > , AuxData >
		{
			using InputVertex = DirectSum< Real , Point< Real , Dim > , DirectSum< Real , Point< Real , Dim > , AuxData > >;

			InputOrientedSampleWithDataStream( InputDataStream< InputVertex > &stream , const InputVertex &vertex ) : _stream( stream ) , _vertex( vertex ){}
			void reset( void ) override { _stream.reset() ; _dropped = 0; }
			bool read( unsigned int thread , Point< Real , Dim > &p , Point< Real , Dim > &n , AuxData &data ) override
			{
				std::lock_guard< std::mutex > lock( this->_mutex );
				return _read( [&]( void ){ return _stream.read( thread , _vertex ); } , p , n , data );
			}
			bool read( Point< Real , Dim > &p , Point< Real , Dim > &n , AuxData &data ) override
			{
				return _read( [&]( void ){ return _stream.read( _vertex ); } , p , n , data );
			}
			std::size_t dropped( void ) const { return _dropped; }
		protected:
			InputDataStream< InputVertex > &_stream;
			InputVertex _vertex;
			std::size_t _dropped = 0;
			bool _warned = false;

			template< typename ReadFunction >
			bool _read( ReadFunction f , Point< Real , Dim > &p , Point< Real , Dim > &n , AuxData &data )
			{
				while( f() )
				{
					if( !Internal::IsFinite( _vertex.template get<0>() ) ){ _dropped++ ; continue; }
					p = _vertex.template get<0>();
					n = _vertex.template get<1>().template get<0>();
					data = _vertex.template get<1>().template get<1>();
					return true;
				}
				if( _dropped && !_warned ){ _warned = true ; SV_WARNING( "Ignored samples with non-finite positions: " , _dropped ); }
				return false;
			}
		};

		// Maps sample positions by an affine transform M and normals by
		// |det M|^(1/3) (A^{-1})^T; auxiliary data pass unchanged.
		template< class Real , unsigned int Dim , class ... AuxData >
		struct TransformedInputOrientedSampleStream : public InputDataStream< Point< Real , Dim > , Point< Real , Dim > , AuxData ... >
		{
			TransformedInputOrientedSampleStream( const FixedMatrix< Real , Dim+1 > &M , InputDataStream< Point< Real , Dim > , Point< Real , Dim > , AuxData ... > &stream )
				: _stream( &stream ) , _M( M )
			{
				CheckAffineTransform< Real , Dim >( M );
				_N = NormalTransform< Real , Dim >( M );
			}
			void reset( void ) override { _stream->reset(); }
			bool read( unsigned int thread , Point< Real , Dim > &p , Point< Real , Dim > &n , AuxData& ... data ) override
			{
				if( !_stream->read( thread , p , n , data ... ) ) return false;
				_transform( p , n );
				return true;
			}
			bool read( Point< Real , Dim > &p , Point< Real , Dim > &n , AuxData& ... data ) override
			{
				if( !_stream->read( p , n , data ... ) ) return false;
				_transform( p , n );
				return true;
			}
		protected:
			InputDataStream< Point< Real , Dim > , Point< Real , Dim > , AuxData ... > *_stream;
			FixedMatrix< Real , Dim+1 > _M;
			FixedMatrix< Real , Dim > _N;
			void _transform( Point< Real , Dim > &p , Point< Real , Dim > &n ) const
			{
				p = ApplyAffine< Real , Dim >( _M , p );
				n = ApplyLinear< Real , Dim >( _N , n );
			}
		};

		///////////////////////////////////////
		// Transformed level-set vertex stream //
		///////////////////////////////////////

		// Maps level-set vertices from the unit cube to the output frame:
		// positions by M, gradients by |det M|^(1/3) (A^{-1})^T.
		template< class Real , unsigned int Dim , class ... Data >
		struct TransformedOutputLevelSetVertexStream : public OutputDataStream< Point< Real , Dim > , Point< Real , Dim > , Real , Data ... >
		{
			using Stream = OutputDataStream< Point< Real , Dim > , Point< Real , Dim > , Real , Data ... >;

			TransformedOutputLevelSetVertexStream( const FixedMatrix< Real , Dim+1 > &M , Stream &stream ) : _stream( stream ) , _M( M )
			{
				CheckAffineTransform< Real , Dim >( M );
				_G = NormalTransform< Real , Dim >( M );
			}
			std::size_t size( void ) const override { return _stream.size(); }
			std::size_t write( unsigned int thread , const Point< Real , Dim > &p , const Point< Real , Dim > &g , const Real &density , const Data& ... data ) override
			{
				return _stream.write( thread , ApplyAffine< Real , Dim >( _M , p ) , ApplyLinear< Real , Dim >( _G , g ) , density , data ... );
			}
			std::size_t write( const Point< Real , Dim > &p , const Point< Real , Dim > &g , const Real &density , const Data& ... data ) override
			{
				return _stream.write( ApplyAffine< Real , Dim >( _M , p ) , ApplyLinear< Real , Dim >( _G , g ) , density , data ... );
			}
		protected:
			Stream &_stream;
			FixedMatrix< Real , Dim+1 > _M;
			FixedMatrix< Real , Dim > _G;
		};

		// The vertex conversions in front of the transformed stream: the
		// extraction's data come wrapped in a one-part direct sum. Colours go to
		// the mesh as bytes, so they are clamped to [0,255] here rather than
		// wrapped around when narrowed.
		template< class Real , unsigned int Dim , class AuxData >
		std::tuple< Point< Real , Dim > , Point< Real , Dim > , Real , AuxData > UnwrapLevelSetVertexData( const std::tuple< Point< Real , Dim > , Point< Real , Dim > , Real , DirectSum< Real , AuxData > > &v )
		{
			AuxData data = std::get<3>( v ).template get<0>();
			if constexpr( std::is_same_v< AuxData , Point< Real , 3 > > ) for( unsigned int c=0 ; c<3 ; c++ ) data[c] = std::clamp< Real >( data[c] , (Real)0 , (Real)255 );
			return std::tuple< Point< Real , Dim > , Point< Real , Dim > , Real , AuxData >( std::get<0>( v ) , std::get<1>( v ) , std::get<2>( v ) , data );
		}

		template< class Real , unsigned int Dim , class AuxData >
		using LevelSetVertexDataConverter = OutputDataStreamConverter
		<
			std::tuple< Point< Real , Dim > , Point< Real , Dim > , Real , AuxData > ,
			std::tuple< Point< Real , Dim > , Point< Real , Dim > , Real , DirectSum< Real , AuxData > >
		>;

		///////////////////////////
		// Mesh-output stores    //
		///////////////////////////

		// The number of per-thread sub-stores: the hardware thread count, but
		// never less than one (the count may read 0) nor fewer than the
		// parallel loop's threads, which index the sub-stores.
		inline unsigned int SubStoreCount( unsigned int hardwareThreads )
		{
			return std::max( { 1u , hardwareThreads , ThreadPool::threadCount } );
		}
		inline unsigned int SubStoreCount( void ){ return SubStoreCount( std::thread::hardware_concurrency() ); }

		struct FileBackedReadWriteStream
		{
			// An anonymous temporary file, open for reading and writing and
			// removed from the directory as soon as it is created. It lies in
			// tempDir when given, else in $TMPDIR, else in /tmp.
			struct FileDescription
			{
				std::FILE *fp = nullptr;
				bool owned = false;

				FileDescription( const std::string &tempDir = std::string() );
				~FileDescription( void );
				FileDescription( const FileDescription & ) = delete;
				FileDescription &operator = ( const FileDescription & ) = delete;
			};
		};

		// Deletes each sub-store's streams, file and records, the sub-stores in
		// parallel: closing a large temporary file frees its pages, a few
		// milliseconds each.
		template< class Readers , class Writers , class Vectors >
		void ReleaseSubStores( Readers &readers , Writers &writers , std::vector< FileBackedReadWriteStream::FileDescription * > &files , Vectors &vectors )
		{
			ThreadPool::ParallelFor( 0 , writers.size() , [&]( unsigned int , std::size_t t )
			{
				delete readers[t] , readers[t] = nullptr;
				delete writers[t] , writers[t] = nullptr;
				delete files[t] , files[t] = nullptr;
				typename Vectors::value_type().swap( vectors[t] );
			} , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		}

		// The vertex store: written with level-set vertices from many threads
		// (lock-free, one sub-store per thread), read back as vertices of the
		// factory's type in index order, one at a time or in runs whose
		// sub-stores are read in parallel.
		template< class Real , unsigned int Dim , class Factory , bool InCore , class ... AuxData >
		struct OutputInputFactoryTypeStream
			: public OutputDataStream< Point< Real , Dim > , Point< Real , Dim > , Real , AuxData ... >
			, public InputDataStream< typename Factory::VertexType >
			, public BlockInputDataStream< typename Factory::VertexType >
		{
			using Vertex = typename Factory::VertexType;
			using Converter = std::function< Vertex ( const Point< Real , Dim > & , const Point< Real , Dim > & , const Real & , const AuxData & ... ) >;

			OutputInputFactoryTypeStream( const Factory &factory , Converter converter , const std::string &tempDir = std::string() )
				: _converter( std::move( converter ) )
			{
				unsigned int n = SubStoreCount();
				_vectors.resize( n );
				_files.resize( n , nullptr );
				_writers.resize( n , nullptr );
				_readers.resize( n , nullptr );
				for( unsigned int t=0 ; t<n ; t++ )
				{
					if constexpr( InCore )
					{
						_writers[t] = new VectorBackedOutputIndexedDataStream< Vertex >( _vectors[t] );
						_readers[t] = new VectorBackedInputIndexedDataStream< Vertex >( _vectors[t] );
					}
					else
					{
						_files[t] = new FileBackedReadWriteStream::FileDescription( tempDir );
						_writers[t] = new FileBackedOutputIndexedFactoryTypeStream< Factory >( _files[t]->fp , factory );
						_readers[t] = new FileBackedInputIndexedFactoryTypeStream< Factory >( _files[t]->fp , factory );
					}
				}
				_out = new DeInterleavedMultiOutputIndexedDataStream< Vertex >( _writers );
				_in = new InterleavedMultiInputIndexedDataStream< Vertex >( _readers );
			}
			~OutputInputFactoryTypeStream( void )
			{
				delete _in;
				delete _out;
				ReleaseSubStores( _readers , _writers , _files , _vectors );
			}

			unsigned int subStores( void ) const { return (unsigned int)_writers.size(); }

			// Writing face.
			std::size_t size( void ) const override { return _out->size(); }
			std::size_t write( unsigned int thread , const Point< Real , Dim > &p , const Point< Real , Dim > &g , const Real &density , const AuxData& ... data ) override
			{
				return _out->write( thread , _converter( p , g , density , data ... ) );
			}
			std::size_t write( const Point< Real , Dim > &p , const Point< Real , Dim > &g , const Real &density , const AuxData& ... data ) override
			{
				return _out->write( _converter( p , g , density , data ... ) );
			}

			// Reading face.
			void reset( void ) override { _in->reset() ; _runStarted = _runBroken = false; }
			bool read( unsigned int thread , Vertex &v ) override { return _in->read( thread , v ); }
			bool read( Vertex &v ) override { return _in->read( v ); }

			// The records of indices [next, next+count) come from every sub-store
			// at once, each placed at its index: a sub-store holds increasing
			// indices and the indices of all of them are 0, 1, ... without a gap
			// (one counter numbers the writes). A run that breaks that stops the
			// reading (0 from then on).
			std::size_t readBlock( Vertex *records , std::size_t count ) override
			{
				if( !count || _runBroken ) return 0;
				const std::size_t n = _readers.size();
				if( !_runStarted )
				{
					// Copies of the caller's record give run-time sized parts their dimension.
					_pending.assign( n , _Pending{ records[0] , 0 , false } );
					ThreadPool::ParallelFor( 0 , n , [&]( unsigned int , std::size_t t ){ _pending[t].valid = _readers[t]->read( _pending[t].index , _pending[t].data ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
					_placed.assign( n , 0 );
					_last.assign( n , 0 );
					_next = 0 , _runStarted = true;
				}
				const std::size_t begin = _next , end = begin + std::min( count , SIZE_MAX-begin );
				std::atomic< bool > broken( false );
				ThreadPool::ParallelFor( 0 , n , [&]( unsigned int , std::size_t t )
				{
					_Pending &p = _pending[t];
					std::size_t placed = 0 , last = 0;
					while( p.valid && p.index<end )
					{
						if( p.index<begin ){ broken = true ; break; }
						records[ p.index-begin ] = p.data;
						placed++ , last = p.index;
						p.valid = _readers[t]->read( p.index , p.data );
						if( p.valid && p.index<=last ){ broken = true ; break; }
					}
					_placed[t] = placed , _last[t] = last;
				} , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
				std::size_t total = 0 , last = begin;
				bool more = false;
				for( std::size_t t=0 ; t<n ; t++ )
				{
					total += _placed[t] , more = more || _pending[t].valid;
					if( _placed[t] ) last = std::max( last , _last[t] );
				}
				// Every index of the run once: all of them, or a first part at the end.
				if( broken || ( total<end-begin && ( more || ( total && last-begin+1!=total ) ) ) ){ _runBroken = true ; return 0; }
				_next += total;
				return total;
			}
		protected:
			struct _Pending
			{
				Vertex data;
				std::size_t index;
				bool valid;
			};
			std::vector< _Pending > _pending;
			std::vector< std::size_t > _placed , _last;
			std::size_t _next = 0;
			bool _runStarted = false , _runBroken = false;

			DeInterleavedMultiOutputIndexedDataStream< Vertex > *_out = nullptr;
			InterleavedMultiInputIndexedDataStream< Vertex > *_in = nullptr;
			Converter _converter;
			std::vector< ThreadList< std::pair< std::size_t , Vertex > > > _vectors;
			std::vector< FileBackedReadWriteStream::FileDescription * > _files;
			std::vector< OutputDataStream< std::size_t , Vertex > * > _writers;
			std::vector< InputDataStream< std::size_t , Vertex > * > _readers;
		};

		// The polygon store: written from many threads (lock-free, one
		// sub-store per thread, no shared counter), read back grouped by the
		// writing thread, as polygons or as the bytes of their records.
		template< unsigned int FaceDim , bool InCore >
		struct OutputInputFaceStream
			: public OutputDataStream< std::vector< int > >
			, public InputDataStream< std::vector< int > >
			, public PolygonRecordStream
		{
			OutputInputFaceStream( const std::string &tempDir = std::string() )
			{
				unsigned int n = SubStoreCount();
				_vectors.resize( n );
				_files.resize( n , nullptr );
				_writers.resize( n , nullptr );
				_readers.resize( n , nullptr );
				for( unsigned int t=0 ; t<n ; t++ )
				{
					if constexpr( InCore )
					{
						_readers[t] = new VectorBackedInputDataStream< std::vector< int > >( _vectors[t] );
						_writers[t] = new VectorBackedOutputDataStream< std::vector< int > >( _vectors[t] );
					}
					else
					{
						_files[t] = new FileBackedReadWriteStream::FileDescription( tempDir );
						_readers[t] = new FileBackedInputDataStream< std::vector< int > >( _files[t]->fp );
						_writers[t] = new FileBackedOutputDataStream< std::vector< int > >( _files[t]->fp );
					}
				}
				_in = new MultiInputDataStream< std::vector< int > >( _readers );
			}
			~OutputInputFaceStream( void )
			{
				delete _in;
				ReleaseSubStores( _readers , _writers , _files , _vectors );
			}

			unsigned int subStores( void ) const { return (unsigned int)_writers.size(); }

			// Faces are numbered per sub-store only: one counter shared by all
			// writers is a contended atomic per face, which caps the threads'
			// face rate. Not to be called while faces are being written.
			std::size_t size( void ) const override
			{
				std::size_t count = 0;
				for( const OutputDataStream< std::vector< int > > *w : _writers ) count += w->size();
				return count;
			}
			// The polygon's position in sub-store `thread`.
			std::size_t write( unsigned int thread , const std::vector< int > &polygon ) override { return _writers[thread]->write( polygon ); }
			std::size_t write( const std::vector< int > &polygon ) override { return write( 0 , polygon ); }

			void reset( void ) override { _in->reset() ; _recordStore = 0 , _recordPolygon = 0; }
			// Reads sub-store `thread` only.
			bool read( unsigned int thread , std::vector< int > &polygon ) override { return _in->read( thread , polygon ); }
			bool read( std::vector< int > &polygon ) override { return _in->read( polygon ); }

			// The sub-stores in turn; a temporary file holds the records as they are.
			std::size_t readRecords( std::vector< char > &bytes , std::size_t maxPolygons , std::uint32_t &largest ) override
			{
				std::size_t polygons = 0;
				for( ; polygons<maxPolygons && _recordStore<_writers.size() ; )
				{
					std::size_t got = 0;
					if constexpr( InCore )
					{
						const std::vector< std::vector< int > > &store = _vectors[_recordStore];
						const std::size_t end = std::min( store.size() , _recordPolygon + ( maxPolygons-polygons ) );
						std::size_t size = 0;
						for( std::size_t i=_recordPolygon ; i<end ; i++ ) size += sizeof(std::uint32_t) + sizeof(int)*store[i].size();
						std::size_t at = bytes.size();
						bytes.resize( at+size );
						for( std::size_t i=_recordPolygon ; i<end ; i++ )
						{
							const std::uint32_t n = (std::uint32_t)store[i].size();
							largest = std::max( largest , n );
							std::memcpy( bytes.data()+at , &n , sizeof(n) );
							if( n ) std::memcpy( bytes.data()+at+sizeof(n) , store[i].data() , sizeof(int)*n );
							at += sizeof(n) + sizeof(int)*n;
						}
						got = end-_recordPolygon;
						_recordPolygon = end;
						if( _recordPolygon==store.size() ) _recordStore++ , _recordPolygon = 0;
					}
					else
					{
						got = static_cast< FileBackedInputDataStream< std::vector< int > > * >( _readers[_recordStore] )->readRecords( bytes , maxPolygons-polygons , largest );
						if( polygons+got<maxPolygons ) _recordStore++;
					}
					polygons += got;
				}
				return polygons;
			}
		protected:
			std::size_t _recordStore = 0 , _recordPolygon = 0;
			MultiInputDataStream< std::vector< int > > *_in = nullptr;
			std::vector< ThreadList< std::vector< int > > > _vectors;
			std::vector< FileBackedReadWriteStream::FileDescription * > _files;
			std::vector< InputDataStream< std::vector< int > > * > _readers;
			std::vector< OutputDataStream< std::vector< int > > * > _writers;
		};
	}
}
