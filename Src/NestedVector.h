// A growable table that never moves its elements: a fixed radix tree of
// blocks, 2^LogSize elements per leaf block and L levels above the leaves.
// Readers index any position below a size they have read without locking
// while other threads grow the table: every level fills its new children
// before it publishes its larger size.
#pragma once

#include <atomic>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#if defined( __linux__ )
#include <sys/mman.h>
#endif

#include "MyMiscellany.h"

namespace Sorvane
{
	// Large tables filled by many threads at once fault their small pages one
	// by one under a lock of the kernel; huge pages take a 512th of the faults.
	inline constexpr std::size_t HugePageBytes = std::size_t(1)<<21;

	// Asks for huge pages over the whole huge pages inside [begin, begin+bytes),
	// before they are first written. Only advice: where it is refused the pages
	// stay small, nothing else changes.
	inline void AdviseHugePages( void *begin , std::size_t bytes )
	{
#if defined( __linux__ ) && defined( MADV_HUGEPAGE )
		const std::uintptr_t b = ( reinterpret_cast< std::uintptr_t >( begin ) + HugePageBytes - 1 ) / HugePageBytes * HugePageBytes;
		const std::uintptr_t e = ( reinterpret_cast< std::uintptr_t >( begin ) + bytes ) / HugePageBytes * HugePageBytes;
		if( b<e ) (void)madvise( reinterpret_cast< void * >( b ) , e-b , MADV_HUGEPAGE );
#else
		(void)begin , (void)bytes;
#endif
	}

	// Memory for n elements, aligned to huge pages when it spans one; released with std::free.
	template< typename T >
	T *AllocateHugePageAligned( std::size_t n )
	{
		const std::size_t bytes = std::max< std::size_t >( n*sizeof( T ) , 1 );
		const std::size_t alignment = std::max< std::size_t >( alignof( T ) , bytes>=HugePageBytes ? HugePageBytes : alignof( std::max_align_t ) );
		void *memory = std::aligned_alloc( alignment , ( bytes + alignment - 1 ) / alignment * alignment );
		if( !memory ) throw std::bad_alloc();
		return static_cast< T * >( memory );
	}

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
		// parallel, where a serial fill would dominate; then hugePages asks for
		// huge pages under the new elements).
		std::uint64_t resizeUnfilled( std::uint64_t n , bool hugePages=false ){ return _resize< false >( n , T() , hugePages ); }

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
		std::uint64_t _resize( std::uint64_t n , const T &fill , bool hugePages=false )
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
				if( s ) _children[s-1]->template _resize< Fill >( ChildCapacity , fill , hugePages );
				for( std::uint64_t i=s ; i<needed ; i++ )
				{
					_children[i] = new Child();
					_children[i]->template _resize< Fill >( i+1<needed ? ChildCapacity : n - i*ChildCapacity , fill , hugePages );
				}
				_size.exchange( needed );
			}
			else if( s==needed ) _children[s-1]->template _resize< Fill >( n - (s-1)*ChildCapacity , fill , hugePages );
			return size();
		}
	};

	// Leaf level: one block of 2^LogSize elements.
	template< typename T , unsigned int LogSize >
	class NestedVector< T , 0 , LogSize >
	{
	public:
		static constexpr std::uint64_t Capacity = std::uint64_t(1)<<LogSize;

		// Elements of trivially copyable types are left uninitialised (their pages
		// untouched until written), others default-constructed.
		NestedVector( void ) : _size(0) , _data( _Allocate() ){}
		NestedVector( const NestedVector & ) = delete;
		NestedVector &operator = ( const NestedVector & ) = delete;
		~NestedVector( void ){ _Free( _data ); }

		std::uint64_t size( void ) const { return _size.load(); }

		std::uint64_t resize( std::uint64_t n , const T &fill=T() ){ return _resize< true >( n , fill ); }
		std::uint64_t resizeUnfilled( std::uint64_t n , bool hugePages=false ){ return _resize< false >( n , T() , hugePages ); }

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

		static constexpr bool _Trivial = std::is_trivially_copyable_v< T > && std::is_trivially_destructible_v< T >;

		static T *_Allocate( void )
		{
			T *data = AllocateHugePageAligned< T >( Capacity );
			if constexpr( !_Trivial )
			{
				try{ std::uninitialized_default_construct_n( data , Capacity ); }
				catch( ... ){ std::free( data ) ; throw; }
			}
			return data;
		}
		static void _Free( T *data )
		{
			if( !data ) return;
			if constexpr( !_Trivial ) std::destroy_n( data , Capacity );
			std::free( data );
		}

		template< bool Fill >
		std::uint64_t _resize( std::uint64_t n , const T &fill , bool hugePages=false )
		{
			if( n>Capacity ) SV_ERROR( "Resize size exceeds max size, considering increasing nesting: " , n , " > " , Capacity );
			if( const std::uint64_t sz = _size.load() ; n<=sz ) return sz;
			std::lock_guard< std::mutex > lock( _mutex );
			std::uint64_t s = _size.load();
			if( s<n )
			{
				// Trivial elements beyond the size were never written: their pages are untouched.
				if constexpr( _Trivial ) if( hugePages ) AdviseHugePages( _data + s , ( n-s )*sizeof( T ) );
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
