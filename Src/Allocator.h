// Block allocator for tree nodes: hands out runs of constructed elements from
// blocks that live until reset. Not thread-safe: one allocator per thread.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "MyMiscellany.h"

namespace Sorvane
{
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
			for( T *block : memory ) delete[] block;
			memory.clear();
			blockSize = index = remains = 0;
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
					T *block = new ( std::nothrow ) T[ blockSize ];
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
	};
}
