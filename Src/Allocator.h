// Block allocator for tree nodes: hands out runs of constructed elements from
// blocks that live until reset. Not thread-safe: one allocator per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#if defined( __linux__ )
#include <sys/mman.h>
#endif

#include "MyMiscellany.h"

namespace Sorvane
{
	namespace AllocatorDetail
	{
		inline constexpr std::size_t SlabAlignment = std::size_t(1)<<21;

		// Fresh memory of `bytes` (a multiple of SlabAlignment), aligned to it
		// and advised for huge pages: passes over a large tree load nodes from
		// all over its blocks, and on small pages nearly every such load also
		// misses the TLB. Null when the memory is refused. Only advice: where
		// huge pages are refused the slab works the same on small ones.
		inline void *MapSlab( std::size_t bytes )
		{
#if defined( __linux__ ) && defined( MADV_HUGEPAGE )
			void *mapped = mmap( nullptr , bytes+SlabAlignment , PROT_READ | PROT_WRITE , MAP_PRIVATE | MAP_ANONYMOUS , -1 , 0 );
			if( mapped==MAP_FAILED ) return nullptr;
			const std::uintptr_t m = reinterpret_cast< std::uintptr_t >( mapped );
			const std::uintptr_t begin = ( m + SlabAlignment - 1 ) & ~( SlabAlignment-1 );
			if( begin>m ) munmap( mapped , begin-m );
			if( const std::size_t tail = m + bytes + SlabAlignment - ( begin+bytes ) ) munmap( reinterpret_cast< void * >( begin+bytes ) , tail );
			(void)madvise( reinterpret_cast< void * >( begin ) , bytes , MADV_HUGEPAGE );
			return reinterpret_cast< void * >( begin );
#else
			return ::operator new( bytes , std::align_val_t( SlabAlignment ) , std::nothrow );
#endif
		}

		inline void UnmapSlab( void *slab , std::size_t bytes )
		{
#if defined( __linux__ ) && defined( MADV_HUGEPAGE )
			munmap( slab , bytes );
#else
			(void)bytes;
			::operator delete( slab , std::align_val_t( SlabAlignment ) );
#endif
		}
	}

	template< class T >
	class Allocator
	{
	public:
		std::size_t blockSize = 0;
		std::size_t index = 0;
		std::size_t remains = 0;
		std::vector< T * > memory;

		Allocator( void ) = default;
		Allocator( const Allocator & ) = delete;
		Allocator &operator = ( const Allocator & ) = delete;
		~Allocator( void ){ reset(); }

		void reset( void )
		{
			for( T *block : memory ) std::destroy_n( block , blockSize );
			for( void *slab : _slabs ) AllocatorDetail::UnmapSlab( slab , _slabBytes() );
			memory.clear() , _slabs.clear();
			blockSize = index = remains = 0;
			_slabRoom = 0;
		}

		void set( std::size_t size )
		{
			reset();
			blockSize = size;
			index = static_cast< std::size_t >( -1 );
			remains = 0;
		}

		T *newElements( std::size_t n=1 )
		{
			if( n>blockSize ) SV_ERROR( "elements bigger than block-size: " , n , " > " , blockSize );
			if( remains<n )
			{
				// The tail of the current block is abandoned; blocks are reused after nothing but a reset,
				// so a new block is needed whenever the current one is the last.
				if( index+1==memory.size() )
				{
					T *block = _newBlock();
					if( !block ) SV_ERROR( "Failed to allocate memory" );
					memory.push_back( block );
				}
				index++;
				remains = blockSize;
			}
			T *elements = memory[index] + ( blockSize-remains );
			remains -= n;
			return elements;
		}

	protected:
		// Blocks are cut from slabs of whole huge pages, as many as fit one
		// huge page (or one block per slab of the pages it needs), each block
		// constructed, and so first touched, when it is first handed out.
		std::vector< void * > _slabs;
		std::size_t _slabRoom = 0;

		std::size_t _blockBytes( void ) const { return blockSize*sizeof(T); }
		std::size_t _slabBytes( void ) const { return ( _blockBytes() + AllocatorDetail::SlabAlignment - 1 ) / AllocatorDetail::SlabAlignment * AllocatorDetail::SlabAlignment; }

		T *_newBlock( void )
		{
			if( _slabRoom<_blockBytes() )
			{
				void *slab = AllocatorDetail::MapSlab( _slabBytes() );
				if( !slab ) return nullptr;
				_slabs.push_back( slab );
				_slabRoom = _slabBytes();
			}
			T *block = reinterpret_cast< T * >( static_cast< char * >( _slabs.back() ) + ( _slabBytes()-_slabRoom ) );
			_slabRoom -= _blockBytes();
			std::uninitialized_default_construct_n( block , blockSize );
			return block;
		}
	};
}
