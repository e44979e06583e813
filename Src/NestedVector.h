// A growable table that never moves its elements: a fixed radix tree of
// blocks, 2^LogSize elements per leaf block and L levels above the leaves.
// Readers index any position below a size they have read without locking
// while other threads grow the table: every level fills its new children
// before it publishes its larger size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "MyMiscellany.h"

namespace Sorvane
{
	template< typename T , unsigned int L , unsigned int LogSize=20 >
	class NestedVector
	{
		static_assert( LogSize*(L+1)<64 , "Capacity must fit in 64 bits" );
		using Child = NestedVector< T , L-1 , LogSize >;
	public:
		static constexpr std::uint64_t Slots = std::uint64_t(1)<<LogSize;
		static constexpr std::uint64_t ChildCapacity = std::uint64_t(1)<<( LogSize*L );
		static constexpr std::uint64_t Capacity = std::uint64_t(1)<<( LogSize*(L+1) );

		NestedVector( void ) : _size(0)
		{
			// Zeroed lazily by the system: an untouched child array costs no resident memory.
			_children = static_cast< Child ** >( std::calloc( Slots , sizeof( Child * ) ) );
			if( !_children ) throw std::bad_alloc();
		}
		NestedVector( const NestedVector & ) = delete;
		NestedVector &operator = ( const NestedVector & ) = delete;
		~NestedVector( void )
		{
			if( _children )
			{
				std::uint64_t s = _size.load();
				for( std::uint64_t i=0 ; i<s ; i++ ) delete _children[i];
				std::free( _children );
			}
		}

		std::uint64_t size( void ) const
		{
			std::uint64_t a = _size.load();
			if( !a ) return 0;
			return (a-1)*ChildCapacity + _children[a-1]->size();
		}

		// Makes the table at least n long, new elements copied from fill; never shrinks.
		std::uint64_t resize( std::uint64_t n , const T &fill=T() ){ return _resize< true >( n , fill ); }
		// The same without writing the new elements, for a table no other thread
		// reads yet: the caller writes every new element before sharing it (in
		// parallel, where a serial fill would dominate).
		std::uint64_t resizeUnfilled( std::uint64_t n ){ return _resize< false >( n , T() ); }

		T &operator[]( std::uint64_t i ){ return (*_children[ i>>( LogSize*L ) ])[ i & ( ChildCapacity-1 ) ]; }
		const T &operator[]( std::uint64_t i ) const { return (*_children[ i>>( LogSize*L ) ])[ i & ( ChildCapacity-1 ) ]; }

		// Exchanges the contents; not synchronised with readers or writers.
		void swap( NestedVector &v )
		{
			std::uint64_t s = v._size.exchange( _size.load() );
			_size.exchange( s );
			std::swap( _children , v._children );
		}

	protected:
		template< typename , unsigned int , unsigned int > friend class NestedVector;
		std::mutex _mutex;
		std::atomic< std::uint64_t > _size;
		Child **_children;

		template< bool Fill >
		std::uint64_t _resize( std::uint64_t n , const T &fill )
		{
			if( n>Capacity ) SV_ERROR( "Resize size exceeds max size, considering increasing nesting: " , n , " > " , Capacity );
			// Long enough already (the common case of lookups that grow on demand):
			// no lock, since every element below a published size is written.
			if( const std::uint64_t sz = size() ; n<=sz ) return sz;
			std::uint64_t needed = ( n + ChildCapacity - 1 ) / ChildCapacity;
			if( !needed || needed<_size.load() ) return size();
			std::lock_guard< std::mutex > lock( _mutex );
			std::uint64_t s = _size.load();
			if( s<needed )
			{
				if( s ) _children[s-1]->template _resize< Fill >( ChildCapacity , fill );
				for( std::uint64_t i=s ; i<needed ; i++ )
				{
					_children[i] = new Child();
					_children[i]->template _resize< Fill >( i+1<needed ? ChildCapacity : n - i*ChildCapacity , fill );
				}
				_size.exchange( needed );
			}
			else if( s==needed ) _children[s-1]->template _resize< Fill >( n - (s-1)*ChildCapacity , fill );
			return size();
		}
	};

	// Leaf level: one block of 2^LogSize elements.
	template< typename T , unsigned int LogSize >
	class NestedVector< T , 0 , LogSize >
	{
	public:
		static constexpr std::uint64_t Capacity = std::uint64_t(1)<<LogSize;

		// Elements of scalar types are left uninitialised, record types default-constructed.
		NestedVector( void ) : _size(0) , _data( new T[ Capacity ] ){}
		NestedVector( const NestedVector & ) = delete;
		NestedVector &operator = ( const NestedVector & ) = delete;
		~NestedVector( void ){ delete[] _data; }

		std::uint64_t size( void ) const { return _size.load(); }

		std::uint64_t resize( std::uint64_t n , const T &fill=T() ){ return _resize< true >( n , fill ); }
		std::uint64_t resizeUnfilled( std::uint64_t n ){ return _resize< false >( n , T() ); }

		T &operator[]( std::uint64_t i ){ return _data[i]; }
		const T &operator[]( std::uint64_t i ) const { return _data[i]; }

		void swap( NestedVector &v )
		{
			std::uint64_t s = v._size.exchange( _size.load() );
			_size.exchange( s );
			std::swap( _data , v._data );
		}

	protected:
		template< typename , unsigned int , unsigned int > friend class NestedVector;
		std::mutex _mutex;
		std::atomic< std::uint64_t > _size;
		T *_data;

		template< bool Fill >
		std::uint64_t _resize( std::uint64_t n , const T &fill )
		{
			if( n>Capacity ) SV_ERROR( "Resize size exceeds max size, considering increasing nesting: " , n , " > " , Capacity );
			if( const std::uint64_t sz = _size.load() ; n<=sz ) return sz;
			std::lock_guard< std::mutex > lock( _mutex );
			std::uint64_t s = _size.load();
			if( s<n )
			{
				if constexpr( Fill ) for( std::uint64_t i=s ; i<n ; i++ ) _data[i] = fill;
				_size.exchange( n );
			}
			return _size.load();
		}
	};
}

namespace Sorvane
{
	// The per-node index and data tables, compiled once in RegularTree.cpp.
	extern template class NestedVector< int , 2 , 20 >;
	extern template class NestedVector< float , 2 , 20 >;
}
