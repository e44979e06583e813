// Per-node data addressed by the nodes' indices: dense arrays with one entry
// per node, and sparse tables holding entries only for nodes that got data.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>
#if defined( __linux__ )
#include <sys/mman.h>
#endif

#include "MyMiscellany.h"
#include "UIntPack.h"
#include "NestedVector.h"
#include "RegularTree.h"

namespace Sorvane
{
	template< typename T , typename Pack > struct _SparseOrDenseNodeData;
	template< typename T , typename Pack > struct DenseNodeData;
	template< typename T , typename Pack > struct SparseNodeData;

	// The signature pack only tells containers of different bases apart.
	template< typename T , unsigned int ... Sigs >
	struct _SparseOrDenseNodeData< T , UIntPack< Sigs ... > >
	{
		using Node = RegularTreeNode< sizeof...(Sigs) , FEMTreeNodeData , unsigned short >;

		virtual std::size_t size( void ) const = 0;
		virtual T *getOrCreate( const Node *node ) = 0;
		virtual const T &at( std::size_t idx ) const = 0;
		virtual T &at( std::size_t idx ) = 0;
		virtual const T *find( const Node *node ) const = 0;
		virtual T *find( const Node *node ) = 0;
		virtual long long index( const Node *node ) const = 0;

		const T &operator[]( std::size_t idx ) const { return at( idx ); }
		T &operator[]( std::size_t idx ){ return at( idx ); }
	protected:
		// Destroyed through their own types only.
		virtual ~_SparseOrDenseNodeData( void ) = default;
	};

	namespace NodeDataInternal
	{
		// Arrays of plain values this long are allocated unwritten, asked onto huge
		// pages and first written by the pool: one thread touching every new page
		// faults them one by one under a lock of the kernel.
		inline constexpr std::size_t PooledFillSize = std::size_t(1)<<18;
		template< typename T >
		inline constexpr bool PlainValue = std::is_trivially_default_constructible_v< T > && std::is_trivially_copy_assignable_v< T > && std::is_trivially_destructible_v< T >;

		// Whether a parallel loop runs on more than one thread.
		inline bool ParallelLoops( void ){ return ThreadPool::threadCount>1 && ThreadPool::parallelType!=ThreadPool::None; }
		inline bool PooledFill( std::size_t n ){ return n>=PooledFillSize && ParallelLoops(); }

		// Faults the pages of [begin, begin+bytes) in on the pool, a huge page's
		// span per task: the kernel zeroes each new page on the thread that faults
		// it. Only a hint: where it is refused the first write faults them.
		inline void PrefaultOnThePool( void *begin , std::size_t bytes )
		{
#if defined( __linux__ ) && defined( MADV_POPULATE_WRITE )
			constexpr std::uintptr_t Page = 4096;
			const std::uintptr_t b = ( reinterpret_cast< std::uintptr_t >( begin ) + Page - 1 ) & ~( Page - 1 );
			const std::uintptr_t e = ( reinterpret_cast< std::uintptr_t >( begin ) + bytes ) & ~( Page - 1 );
			if( e<=b ) return;
			const std::uintptr_t first = b & ~( HugePageBytes - 1 );
			const std::size_t spans = ( e - first + HugePageBytes - 1 ) / HugePageBytes;
			ThreadPool::ParallelFor( 0 , spans , [&]( unsigned int , std::size_t s )
			{
				const std::uintptr_t sb = std::max< std::uintptr_t >( b , first + s*HugePageBytes ) , se = std::min< std::uintptr_t >( e , first + (s+1)*HugePageBytes );
				if( se>sb ) (void)madvise( reinterpret_cast< void * >( sb ) , se-sb , MADV_POPULATE_WRITE );
			} , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
#else
			(void)begin , (void)bytes;
#endif
		}

		// v becomes n copies of value; a long vector is first faulted in by the
		// pool, on huge pages, so that the serial fill only writes.
		template< typename T >
		void AssignOnThePool( std::vector< T > &v , std::size_t n , const T &value )
		{
			if( PooledFill( n ) && v.capacity()<n )
			{
				v = std::vector< T >();
				v.reserve( n );
				AdviseHugePages( v.data() , n*sizeof( T ) );
				PrefaultOnThePool( v.data() , n*sizeof( T ) );
			}
			v.assign( n , value );
		}

		// n entries, entry i set to value( i ), by the pool for a long array of plain values.
		template< typename T , typename Value >
		T *NewFilled( std::size_t n , const Value &value )
		{
			if( !n ) return nullptr;
			if constexpr( PlainValue< T > ) if( PooledFill( n ) )
			{
				T *data = new T[n];
				AdviseHugePages( data , n*sizeof( T ) );
				ThreadPool::ParallelFor( 0 , n , [&]( unsigned int , std::size_t i ){ data[i] = value( i ); } );
				return data;
			}
			T *data = new T[n]();
			ThreadPool::ParallelFor( 0 , n , [&]( unsigned int , std::size_t i ){ data[i] = value( i ); } );
			return data;
		}

		// n zero entries.
		template< typename T >
		T *NewZeroed( std::size_t n )
		{
			if( !n ) return nullptr;
			if constexpr( PlainValue< T > ) if( PooledFill( n ) )
			{
				T *data = new T[n];
				AdviseHugePages( data , n*sizeof( T ) );
				// Blocks of entries per task: the loop's call per entry would cost more than the writes.
				constexpr std::size_t Block = std::size_t(1)<<14;
				ThreadPool::ParallelForBlocks( n , Block , [&]( std::size_t begin , std::size_t end ){ std::fill( data+begin , data+end , T() ); } );
				return data;
			}
			return new T[n]();
		}
	}

	template< typename T , unsigned int ... Sigs >
	struct DenseNodeData< T , UIntPack< Sigs ... > > : public _SparseOrDenseNodeData< T , UIntPack< Sigs ... > >
	{
		using Node = typename _SparseOrDenseNodeData< T , UIntPack< Sigs ... > >::Node;

		std::size_t _size = 0;
		T *_data = nullptr;

		DenseNodeData( void ) = default;
		// sz entries, all zero.
		explicit DenseNodeData( std::size_t sz ) : _size( sz ) , _data( NodeDataInternal::NewZeroed< T >( sz ) ){}
		DenseNodeData( const DenseNodeData &d ) : _size( d._size ) , _data( d._size ? new T[ d._size ] : nullptr )
		{
			for( std::size_t i=0 ; i<_size ; i++ ) _data[i] = d._data[i];
		}
		DenseNodeData( DenseNodeData &&d ) noexcept : _size( d._size ) , _data( d._data ){ d._size = 0 , d._data = nullptr; }
		DenseNodeData &operator = ( const DenseNodeData &d ){ if( this!=&d ){ DenseNodeData copy( d ) ; swap( copy ); } return *this; }
		DenseNodeData &operator = ( DenseNodeData &&d ) noexcept { swap( d ) ; return *this; }
		~DenseNodeData( void ){ delete[] _data ; _data = nullptr ; _size = 0; }

		void swap( DenseNodeData &d ) noexcept { std::swap( _size , d._size ) ; std::swap( _data , d._data ); }

		std::size_t size( void ) const override { return _size; }
		// The array must already cover the node.
		T *getOrCreate( const Node *node ) override { return _data + node->nodeData.nodeIndex; }
		const T &at( std::size_t idx ) const override { return _data[idx]; }
		T &at( std::size_t idx ) override { return _data[idx]; }
		const T *find( const Node *node ) const override { long long i = index( node ) ; return i<0 ? nullptr : _data + i; }
		T *find( const Node *node ) override { long long i = index( node ) ; return i<0 ? nullptr : _data + i; }
		long long index( const Node *node ) const override
		{
			if( !node || node->nodeData.nodeIndex<0 || static_cast< std::size_t >( node->nodeData.nodeIndex )>=_size ) return -1;
			return node->nodeData.nodeIndex;
		}

		T *operator()( const Node *node ){ return find( node ); }
		const T *operator()( const Node *node ) const { return find( node ); }

		// map[i] is the old index of the node now numbered i (-1 for a new node).
		void _remapIndices( const int *map , std::size_t n )
		{
			// Each entry is written once, from an entry that is only read.
			T *data = NodeDataInternal::NewFilled< T >( n , [&]( std::size_t i ){ return map[i]>=0 && static_cast< std::size_t >( map[i] )<_size ? _data[ map[i] ] : T(); } );
			delete[] _data;
			_data = data;
			_size = n;
		}
	};

	template< typename T , unsigned int ... Sigs >
	struct SparseNodeData< T , UIntPack< Sigs ... > > : public _SparseOrDenseNodeData< T , UIntPack< Sigs ... > >
	{
		using Node = typename _SparseOrDenseNodeData< T , UIntPack< Sigs ... > >::Node;

		std::mutex _insertionMutex;
		// Node index -> data index (-1: no entry).
		NestedVector< int , 2 , 20 > _indices;
		// Entries in order of creation.
		NestedVector< T , 2 , 20 > _data;

		SparseNodeData( void ) = default;
		SparseNodeData( const SparseNodeData & ) = delete;
		SparseNodeData &operator = ( const SparseNodeData & ) = delete;
		SparseNodeData( SparseNodeData &&d ){ _indices.swap( d._indices ) ; _data.swap( d._data ); }
		SparseNodeData &operator = ( SparseNodeData &&d ){ _indices.swap( d._indices ) ; _data.swap( d._data ) ; return *this; }
		// Members are destroyed in reverse order: the data table first, then the index table.
		~SparseNodeData( void ) = default;

		std::size_t size( void ) const override { return _data.size(); }

		T *getOrCreate( const Node *node ) override { return getOrCreate( node , T() ); }

		// The node's entry, appended from value when it has none. Thread-safe: the
		// entry is written before its index is published, and a second thread
		// asking for the same node re-checks under the insertion lock.
		T *getOrCreate( const Node *node , const T &value )
		{
			if( node->nodeData.nodeIndex<0 ) SV_ERROR( "Node has no index: " , node->nodeData.nodeIndex );
			const std::uint64_t idx = static_cast< std::uint64_t >( node->nodeData.nodeIndex );
			_indices.resize( idx+1 , -1 );
			std::atomic_ref< int > entry( _indices[idx] );
			int e = entry.load( std::memory_order_acquire );
			if( e==-1 )
			{
				std::lock_guard< std::mutex > lock( _insertionMutex );
				e = entry.load( std::memory_order_relaxed );
				if( e==-1 )
				{
					std::uint64_t d = _data.size();
					_data.resize( d+1 , value );
					e = static_cast< int >( d );
					entry.store( e , std::memory_order_release );
				}
			}
			return &_data[e];
		}

		const T &at( std::size_t idx ) const override { return _data[idx]; }
		T &at( std::size_t idx ) override { return _data[idx]; }

		const T *find( const Node *node ) const override { long long i = index( node ) ; return i<0 ? nullptr : &_data[i]; }
		T *find( const Node *node ) override { long long i = index( node ) ; return i<0 ? nullptr : &_data[i]; }

		long long index( const Node *node ) const override
		{
			if( !node || node->nodeData.nodeIndex<0 ) return -1;
			const std::uint64_t idx = static_cast< std::uint64_t >( node->nodeData.nodeIndex );
			if( idx>=_indices.size() ) return -1;
			return std::atomic_ref< int >( const_cast< int & >( _indices[idx] ) ).load( std::memory_order_acquire );
		}

		T *operator()( const Node *node ){ return find( node ); }
		const T *operator()( const Node *node ) const { return find( node ); }

		// Grows the index table to cover n node indices (new ones without entry).
		void reserve( std::size_t n ){ _indices.resize( n , -1 ); }

		// Rebuilds the index table after the nodes were renumbered: map[i] is the old
		// index of the node now numbered i (-1 for a new node). Entries are kept.
		void _remapIndices( const int *map , std::size_t n )
		{
			NestedVector< int , 2 , 20 > indices;
			indices.resizeUnfilled( n , NodeDataInternal::ParallelLoops() );
			const std::uint64_t oldSize = _indices.size();
			// Each entry is written once, from an entry that is only read.
			// Blocks of entries per task, each inside one leaf of the new table: a
			// task per few entries makes the threads queue on the loop's counter.
			constexpr std::size_t Block = std::size_t(1)<<14;
			static_assert( decltype( indices )::Slots % Block==0 , "A block lies in one leaf of the table" );
			ThreadPool::ParallelForBlocks( n , Block , [&]( std::size_t begin , std::size_t end )
			{
				int *out = &indices[begin];
				for( std::size_t i=begin ; i<end ; i++ ) out[i-begin] = map[i]>=0 && static_cast< std::uint64_t >( map[i] )<oldSize ? _indices[ map[i] ] : -1;
			} );
			_indices.swap( indices );
		}

		// True when the node, or any node below it, holds a vector with a
		// component that is non-zero or not a number.
		bool hasNonZeroNormal( const Node *node ) const
			requires requires( const T &t ){ { t[0] } -> std::convertible_to< float > ; T::Dimension(); }
		{
			if( const T *n = find( node ) )
				for( unsigned int d=0 ; d<T::Dimension() ; d++ ) if( (*n)[d]!=0 ) return true;   // NaN compares unequal too
			const Node *c = node->children.load( std::memory_order_acquire );
			if( c ) for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) if( hasNonZeroNormal( c+i ) ) return true;
			return false;
		}
	};
}
