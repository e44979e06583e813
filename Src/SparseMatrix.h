// Row-compressed sparse matrices of the linear systems: rows of (column, value)
// entries, read by the solvers through a small row interface. N = 0 gives each
// row its own allocation of any length; N > 0 keeps rows of at most N entries
// in one block that is reused whenever the matrix is rebuilt with no more rows.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MyMiscellany.h"

namespace Sorvane
{
	template< class T , class IndexType >
	struct MatrixEntry
	{
		// A signed offset from the start of the vector the matrix is applied to.
		IndexType column;
		T value;
	};

	template< class T , class ConstIterator >
	struct SparseMatrixInterface
	{
		static constexpr char ADD_TO_OUTPUT = 1;
		static constexpr char NEGATE_PRODUCT = 2;

		virtual ConstIterator begin( std::size_t row ) const = 0;
		virtual ConstIterator end( std::size_t row ) const = 0;
		virtual std::size_t rows( void ) const = 0;
		virtual std::size_t rowSize( std::size_t row ) const = 0;

		// out = (+/-) M in, or out += (+/-) M in with ADD_TO_OUTPUT.
		void multiply( const T *in , T *out , char flags=0 ) const;
		// One float per row: 1/(sum of the row's entries in its own column), 0 when that sum is 0.
		void setDiagonalR( T *reciprocalDiagonal ) const;
		// One multi-colour Gauss-Seidel sweep of M x = b; rows of one colour must not couple.
		void gsIteration( const std::vector< std::vector< std::size_t > > &colourLists , const T *reciprocalDiagonal , const T *b , T *x , bool forward ) const;
	protected:
		// Matrices are never deleted through the interface.
		~SparseMatrixInterface( void ) = default;
	};

	template< class T , class IndexType , std::size_t N >
	struct SparseMatrix final : public SparseMatrixInterface< T , const MatrixEntry< T , IndexType > * >
	{
		using Entry = MatrixEntry< T , IndexType >;
		static_assert( std::is_trivially_copyable_v< Entry > , "Matrix entries are plain records" );

		// N = 0: one array per row (null while empty), separately allocated or
		// carved from a thread's block (see setPooledRowSize); N > 0: one block of
		// reservedRows x N entries.
		std::conditional_t< N==0 , Entry ** , Entry * > rowEntries = nullptr;
		std::size_t rowCount = 0;
		std::size_t *entryCounts = nullptr;
		std::size_t reservedRows = 0;

		SparseMatrix( void ) = default;
		SparseMatrix( const SparseMatrix & ) = delete;
		SparseMatrix &operator = ( const SparseMatrix & ) = delete;
		SparseMatrix( SparseMatrix &&m ) noexcept { _swap( m ); }
		SparseMatrix &operator = ( SparseMatrix &&m ) noexcept { _swap( m ) ; return *this; }
		~SparseMatrix( void ){ _release(); }

		const Entry *begin( std::size_t row ) const override
		{
			if constexpr( N==0 ) return rowEntries[row];
			else return rowEntries + row*N;
		}
		const Entry *end( std::size_t row ) const override { return begin( row ) + entryCounts[row]; }
		std::size_t rows( void ) const override { return rowCount; }
		std::size_t rowSize( std::size_t row ) const override { return entryCounts[row]; }

		// The writable entries of a row (room for rowSize entries, or N in the fixed forms).
		Entry *operator[]( std::size_t row ) const { return const_cast< Entry * >( begin( row ) ); }

		// Sets the number of rows; every row becomes empty.
		void resize( std::size_t count );
		// Sets a row's size: the N = 0 form gives the row count zeroed entries, the
		// fixed forms only record the size.
		void setRowSize( std::size_t row , std::size_t count );

		// N = 0 only. Builders that fill many short rows in parallel take them from
		// per-thread blocks: one allocation per row (and one release per row when
		// the matrix goes) costs more than filling it. preparePools comes after
		// resize and before the loop; setPooledRowSize gives the row room for
		// `count` entries, not zeroed, from the block of `thread` (< threads).
		// Distinct rows and threads may call it at once.
		void preparePools( std::size_t threads );
		Entry *setPooledRowSize( std::size_t row , std::size_t count , std::size_t thread );

		// The transpose with the given number of rows (at least 1 + the largest
		// column), and the product this * other; the solvers use them on N = 0.
		SparseMatrix transpose( std::size_t outputRows ) const;
		SparseMatrix operator * ( const SparseMatrix &other ) const;

	protected:
		// A thread's blocks of pooled rows; padded so that threads do not share a line.
		struct alignas( 64 ) _RowPool
		{
			std::vector< Entry * > blocks;
			Entry *next = nullptr;
			std::size_t left = 0 , nextBlock = 1024;
		};
		_RowPool *_pools = nullptr;
		std::size_t _poolCount = 0;
		// Per row, 1 when its array lies in a pool block (not released on its own).
		unsigned char *_pooledRows = nullptr;

		void _release( void );
		void _swap( SparseMatrix &m ) noexcept
		{
			std::swap( rowEntries , m.rowEntries );
			std::swap( rowCount , m.rowCount );
			std::swap( entryCounts , m.entryCounts );
			std::swap( reservedRows , m.reservedRows );
			std::swap( _pools , m._pools );
			std::swap( _poolCount , m._poolCount );
			std::swap( _pooledRows , m._pooledRows );
		}
		// 1 + the largest column, 0 without entries.
		std::size_t _columns( void ) const;
	};

	////////////////////
	// Implementation //
	////////////////////

	template< class T , class ConstIterator >
	void SparseMatrixInterface< T , ConstIterator >::multiply( const T *in , T *out , char flags ) const
	{
		ThreadPool::ParallelFor( 0 , rows() , [&]( unsigned int , std::size_t i )
		{
			T s = 0;
			for( ConstIterator e=begin( i ) ; e!=end( i ) ; e++ ) s = s + in[ e->column ] * e->value;
			if( flags & NEGATE_PRODUCT ) s = -s;
			if( flags & ADD_TO_OUTPUT ) out[i] = out[i] + s;
			else out[i] = s;
		} );
	}

	template< class T , class ConstIterator >
	void SparseMatrixInterface< T , ConstIterator >::setDiagonalR( T *reciprocalDiagonal ) const
	{
		ThreadPool::ParallelFor( 0 , rows() , [&]( unsigned int , std::size_t i )
		{
			T d = 0;
			for( ConstIterator e=begin( i ) ; e!=end( i ) ; e++ ) if( (long long)e->column==(long long)i ) d = d + e->value;
			if( d!=0 ) d = (T)( 1. / (double)d );
			reciprocalDiagonal[i] = d;
		} );
	}

	template< class T , class ConstIterator >
	void SparseMatrixInterface< T , ConstIterator >::gsIteration( const std::vector< std::vector< std::size_t > > &colourLists , const T *reciprocalDiagonal , const T *b , T *x , bool forward ) const
	{
		const std::size_t colours = colourLists.size();
		for( std::size_t k=0 ; k<colours ; k++ )
		{
			const std::vector< std::size_t > &list = colourLists[ forward ? k : colours-1-k ];
			ThreadPool::ParallelFor( 0 , list.size() , [&]( unsigned int , std::size_t j )
			{
				const std::size_t i = list[j];
				T t = b[i];
				for( ConstIterator e=begin( i ) ; e!=end( i ) ; e++ ) t = t - x[ e->column ] * e->value;
				x[i] = x[i] + t * reciprocalDiagonal[i];
			} );
		}
	}

	template< class T , class IndexType , std::size_t N >
	void SparseMatrix< T , IndexType , N >::_release( void )
	{
		if constexpr( N==0 )
		{
			if( rowEntries ) for( std::size_t r=0 ; r<rowCount ; r++ ) if( !_pooledRows || !_pooledRows[r] ) delete[] rowEntries[r];
			for( std::size_t p=0 ; p<_poolCount ; p++ ) for( Entry *block : _pools[p].blocks ) delete[] block;
		}
		delete[] _pools;
		delete[] _pooledRows;
		_pools = nullptr , _pooledRows = nullptr , _poolCount = 0;
		delete[] rowEntries;
		delete[] entryCounts;
		rowEntries = nullptr;
		entryCounts = nullptr;
		rowCount = 0;
		reservedRows = 0;
	}

	template< class T , class IndexType , std::size_t N >
	void SparseMatrix< T , IndexType , N >::preparePools( std::size_t threads )
	{
		if constexpr( N!=0 ) SV_ERROR( "Only rows of any length come from pools" );
		if( _poolCount ) SV_ERROR( "Row pools are already prepared" );
		threads = std::max< std::size_t >( threads , 1 );
		_pools = new _RowPool[threads];
		_poolCount = threads;
		if( rowCount ) _pooledRows = new unsigned char[rowCount]();
	}

	template< class T , class IndexType , std::size_t N >
	typename SparseMatrix< T , IndexType , N >::Entry *SparseMatrix< T , IndexType , N >::setPooledRowSize( std::size_t row , std::size_t count , std::size_t thread )
	{
		if constexpr( N!=0 ){ SV_ERROR( "Only rows of any length come from pools" ) ; return nullptr; }
		else
		{
			if( row>=rowCount ) SV_ERROR( "Row is out of bounds: 0 <= " , row , " < " , rowCount );
			if( thread>=_poolCount ) SV_ERROR( "Thread has no row pool: " , thread , " >= " , _poolCount );
			if( !_pooledRows[row] ) delete[] rowEntries[row];
			rowEntries[row] = nullptr;
			_pooledRows[row] = 1;
			entryCounts[row] = count;
			if( !count ) return nullptr;
			_RowPool &pool = _pools[thread];
			if( pool.left<count )
			{
				// Blocks grow, so small matrices waste little and large ones allocate rarely.
				const std::size_t size = std::max< std::size_t >( pool.nextBlock , count );
				pool.nextBlock = std::min< std::size_t >( 2*pool.nextBlock , (std::size_t)1<<16 );
				pool.next = new Entry[size];
				pool.blocks.push_back( pool.next );
				pool.left = size;
			}
			Entry *entries = pool.next;
			pool.next += count , pool.left -= count;
			rowEntries[row] = entries;
			return entries;
		}
	}

	template< class T , class IndexType , std::size_t N >
	void SparseMatrix< T , IndexType , N >::resize( std::size_t count )
	{
		if constexpr( N==0 )
		{
			_release();
			rowCount = count;
			if( count )
			{
				entryCounts = new std::size_t[count]();
				rowEntries = new Entry*[count]();
			}
		}
		else
		{
			if( count>reservedRows )
			{
				delete[] entryCounts;
				delete[] rowEntries;
				entryCounts = nullptr , rowEntries = nullptr , reservedRows = 0;
				entryCounts = new std::size_t[count];
				rowEntries = new Entry[ count*N ];
				reservedRows = count;
			}
			rowCount = count;
			for( std::size_t r=0 ; r<count ; r++ ) entryCounts[r] = 0;
		}
	}

	template< class T , class IndexType , std::size_t N >
	void SparseMatrix< T , IndexType , N >::setRowSize( std::size_t row , std::size_t count )
	{
		if( row>=rowCount ) SV_ERROR( "Row is out of bounds: 0 <= " , row , " < " , rowCount );
		if constexpr( N==0 )
		{
			if( _pooledRows && _pooledRows[row] ) _pooledRows[row] = 0;
			else delete[] rowEntries[row];
			rowEntries[row] = nullptr;
			if( count )
			{
				rowEntries[row] = new Entry[count];
				std::memset( static_cast< void * >( rowEntries[row] ) , 0 , sizeof( Entry )*count );
			}
		}
		else if( count>N ) SV_ERROR( "Row size larger than max row size: " , count , " < " , N );
		entryCounts[row] = count;
	}

	template< class T , class IndexType , std::size_t N >
	std::size_t SparseMatrix< T , IndexType , N >::_columns( void ) const
	{
		long long columns = 0;
		for( std::size_t r=0 ; r<rowCount ; r++ ) for( const Entry *e=begin( r ) ; e!=end( r ) ; e++ ) if( (long long)e->column+1>columns ) columns = (long long)e->column+1;
		return (std::size_t)columns;
	}

	template< class T , class IndexType , std::size_t N >
	SparseMatrix< T , IndexType , N > SparseMatrix< T , IndexType , N >::transpose( std::size_t outputRows ) const
	{
		const std::size_t needed = _columns();
		if( outputRows<needed ) SV_ERROR( "Prescribed output dimension too low: " , outputRows , " < " , needed );
		SparseMatrix t;
		t.resize( outputRows );
		ThreadPool::ParallelFor( 0 , rowCount , [&]( unsigned int , std::size_t i )
		{
			for( const Entry *e=begin( i ) ; e!=end( i ) ; e++ ) std::atomic_ref< std::size_t >( t.entryCounts[ e->column ] ).fetch_add( 1 , std::memory_order_relaxed );
		} );
		ThreadPool::ParallelFor( 0 , outputRows , [&]( unsigned int , std::size_t r )
		{
			const std::size_t n = t.entryCounts[r];
			t.entryCounts[r] = 0;
			t.setRowSize( r , n );
			t.entryCounts[r] = 0;
		} );
		for( std::size_t i=0 ; i<rowCount ; i++ ) for( const Entry *e=begin( i ) ; e!=end( i ) ; e++ )
		{
			const std::size_t r = (std::size_t)e->column;
			t[r][ t.entryCounts[r]++ ] = Entry{ (IndexType)i , e->value };
		}
		return t;
	}

	template< class T , class IndexType , std::size_t N >
	SparseMatrix< T , IndexType , N > SparseMatrix< T , IndexType , N >::operator * ( const SparseMatrix &other ) const
	{
		const std::size_t aColumns = _columns() , bColumns = other._columns();
		if( other.rowCount<aColumns ) SV_ERROR( "Matrix sizes do not support multiplication " , rowCount , " x " , aColumns , " * " , other.rowCount , " x " , bColumns );
		SparseMatrix p;
		p.resize( rowCount );
		ThreadPool::ParallelFor( 0 , rowCount , [&]( unsigned int , std::size_t i )
		{
			std::unordered_map< IndexType , T > row;
			for( const Entry *a=begin( i ) ; a!=end( i ) ; a++ ) for( const Entry *c=other.begin( a->column ) ; c!=other.end( a->column ) ; c++ )
			{
				auto it = row.find( c->column );
				if( it==row.end() ) row.emplace( c->column , a->value * c->value );
				else it->second = it->second + a->value * c->value;
			}
			p.setRowSize( i , row.size() );
			p.entryCounts[i] = 0;
			for( const std::pair< const IndexType , T > &e : row ) p[i][ p.entryCounts[i]++ ] = Entry{ e.first , e.second };
		} );
		return p;
	}

	extern template struct SparseMatrixInterface< float , const MatrixEntry< float , int > * >;
	extern template struct SparseMatrix< float , int , 0 >;
	extern template struct SparseMatrix< float , int , 27 >;
	extern template struct SparseMatrix< float , int , 125 >;
}
