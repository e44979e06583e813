// Row-compressed sparse matrices of the linear systems: rows of (column, value)
// entries, read by the solvers through a small row interface. N = 0 gives each
// row its own allocation of any length; N > 0 keeps rows of at most N entries
// in one block that is reused whenever the matrix is rebuilt with no more rows.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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

		// out = (+/-) M in, or out += (+/-) M in with ADD_TO_OUTPUT (on at most `threads`).
		void multiply( const T *in , T *out , char flags=0 , unsigned int threads=ThreadPool::threadCount ) const;
		// One float per row: 1/(sum of the row's entries in its own column), 0 when that sum is 0.
		void setDiagonalR( T *reciprocalDiagonal , unsigned int threads=ThreadPool::threadCount ) const;
		// `sweeps` multi-colour Gauss-Seidel sweeps of M x = b on one team of at
		// most `threads`; rows of one colour must not couple. The result does not
		// depend on the team.
		void gsIteration( const std::vector< std::vector< std::size_t > > &colourLists , const T *reciprocalDiagonal , const T *b , T *x , bool forward , unsigned int sweeps=1 , unsigned int threads=ThreadPool::threadCount ) const;
	protected:
		// Matrices are never deleted through the interface.
		~SparseMatrixInterface( void ) = default;
	};

	// Gauss-Seidel updates of the rows rows[j], j in [jBegin, jEnd), of one
	// colour (no row reads another's unknown):
	// x_i += ( b_i - sum over the row, in order, of x_column * value ) * reciprocalDiagonal_i.
	// Four rows at a time: their sums are independent chains the processor
	// overlaps, each one added in its row's order.
	template< class Matrix , class T >
	void GaussSeidelRows( const Matrix &M , const std::size_t *rows , std::size_t jBegin , std::size_t jEnd , const T *reciprocalDiagonal , const T *b , T *x )
	{
		std::size_t j = jBegin;
		for( ; j+4<=jEnd ; j+=4 )
		{
			const std::size_t i0 = rows[j] , i1 = rows[j+1] , i2 = rows[j+2] , i3 = rows[j+3];
			const auto e0 = M.begin( i0 ) , e1 = M.begin( i1 ) , e2 = M.begin( i2 ) , e3 = M.begin( i3 );
			const std::size_t n0 = static_cast< std::size_t >( M.end( i0 )-e0 ) , n1 = static_cast< std::size_t >( M.end( i1 )-e1 );
			const std::size_t n2 = static_cast< std::size_t >( M.end( i2 )-e2 ) , n3 = static_cast< std::size_t >( M.end( i3 )-e3 );
			const std::size_t n = std::min( std::min( n0 , n1 ) , std::min( n2 , n3 ) );
			T t0 = b[i0] , t1 = b[i1] , t2 = b[i2] , t3 = b[i3];
			for( std::size_t k=0 ; k<n ; k++ )
			{
				t0 = t0 - x[ e0[k].column ] * e0[k].value;
				t1 = t1 - x[ e1[k].column ] * e1[k].value;
				t2 = t2 - x[ e2[k].column ] * e2[k].value;
				t3 = t3 - x[ e3[k].column ] * e3[k].value;
			}
			for( std::size_t k=n ; k<n0 ; k++ ) t0 = t0 - x[ e0[k].column ] * e0[k].value;
			for( std::size_t k=n ; k<n1 ; k++ ) t1 = t1 - x[ e1[k].column ] * e1[k].value;
			for( std::size_t k=n ; k<n2 ; k++ ) t2 = t2 - x[ e2[k].column ] * e2[k].value;
			for( std::size_t k=n ; k<n3 ; k++ ) t3 = t3 - x[ e3[k].column ] * e3[k].value;
			x[i0] = x[i0] + t0 * reciprocalDiagonal[i0];
			x[i1] = x[i1] + t1 * reciprocalDiagonal[i1];
			x[i2] = x[i2] + t2 * reciprocalDiagonal[i2];
			x[i3] = x[i3] + t3 * reciprocalDiagonal[i3];
		}
		for( ; j<jEnd ; j++ )
		{
			const std::size_t i = rows[j];
			T t = b[i];
			for( auto e=M.begin( i ) , last=M.end( i ) ; e!=last ; e++ ) t = t - x[ e->column ] * e->value;
			x[i] = x[i] + t * reciprocalDiagonal[i];
		}
	}

	// One colour class of one matrix: its rows are relaxed at once.
	template< class Matrix , class T >
	struct GaussSeidelPass
	{
		const Matrix *matrix;
		const std::vector< std::size_t > *rows;
		const T *reciprocalDiagonal , *b;
		T *x;
	};

	// Relaxes the passes in order, the rows of each in parallel pieces; one
	// parallel team serves all of them.
	template< class Matrix , class T >
	void RunGaussSeidelPasses( const std::vector< GaussSeidelPass< Matrix , T > > &passes , unsigned int teamThreads=ThreadPool::threadCount )
	{
		// Rows per piece: enough work to outweigh taking it from the queue and
		// waiting at the pass's barrier; a pass of one piece runs on one thread.
		static constexpr std::size_t PieceRows = 32 , PiecesPerThread = 4;
		const unsigned int threads = std::max< unsigned int >( 1 , teamThreads );
		std::vector< std::size_t > pieces( passes.size() );
		for( std::size_t p=0 ; p<passes.size() ; p++ )
		{
			const std::size_t n = passes[p].rows->size();
			pieces[p] = threads<2 ? ( n ? 1 : 0 ) : std::min< std::size_t >( ( n+PieceRows-1 ) / PieceRows , PiecesPerThread*threads );
		}
		ThreadPool::ParallelPhases( pieces , [&]( unsigned int , std::size_t p , std::size_t k )
		{
			const GaussSeidelPass< Matrix , T > &pass = passes[p];
			const std::size_t n = pass.rows->size();
			GaussSeidelRows( *pass.matrix , pass.rows->data() , n*k/pieces[p] , n*(k+1)/pieces[p] , pass.reciprocalDiagonal , pass.b , pass.x );
		} , threads );
	}

	// Appends the colour passes of one multi-colour sweep (backwards over the colours unless forward).
	template< class Matrix , class T >
	void AppendGaussSeidelSweep( std::vector< GaussSeidelPass< Matrix , T > > &passes , const Matrix &M , const std::vector< std::vector< std::size_t > > &colourLists , const T *reciprocalDiagonal , const T *b , T *x , bool forward )
	{
		const std::size_t colours = colourLists.size();
		for( std::size_t k=0 ; k<colours ; k++ )
		{
			const std::vector< std::size_t > &list = colourLists[ forward ? k : colours-1-k ];
			if( !list.empty() ) passes.push_back( { &M , &list , reciprocalDiagonal , b , x } );
		}
	}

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
		// Fixed forms only: room for `count` rows, so that no later resize up to
		// that many allocates. Growing empties the matrix; the new block is not
		// touched here, so its pages are first touched by the threads filling rows.
		void reserve( std::size_t count );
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
		// column; its loops on at most `threads`), and the product this * other;
		// the solvers use them on N = 0.
		SparseMatrix transpose( std::size_t outputRows , unsigned int threads=ThreadPool::threadCount ) const;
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
		// f( first , last ) over [0, count) in blocks, on many threads when there
		// are several blocks: the row tables of large matrices are zeroed and
		// released that way, sharing the first touch of their pages.
		template< typename F > static void _InBlocks( std::size_t count , F &&f );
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
	void SparseMatrixInterface< T , ConstIterator >::multiply( const T *in , T *out , char flags , unsigned int threads ) const
	{
		ThreadPool::ParallelFor( 0 , rows() , [&]( unsigned int , std::size_t i )
		{
			T s = 0;
			for( ConstIterator e=begin( i ) , last=end( i ) ; e!=last ; e++ ) s = s + in[ e->column ] * e->value;
			if( flags & NEGATE_PRODUCT ) s = -s;
			if( flags & ADD_TO_OUTPUT ) out[i] = out[i] + s;
			else out[i] = s;
		} , threads );
	}

	template< class T , class ConstIterator >
	void SparseMatrixInterface< T , ConstIterator >::setDiagonalR( T *reciprocalDiagonal , unsigned int threads ) const
	{
		ThreadPool::ParallelFor( 0 , rows() , [&]( unsigned int , std::size_t i )
		{
			T d = 0;
			for( ConstIterator e=begin( i ) , last=end( i ) ; e!=last ; e++ ) if( (long long)e->column==(long long)i ) d = d + e->value;
			if( d!=0 ) d = (T)( 1. / (double)d );
			reciprocalDiagonal[i] = d;
		} , threads );
	}

	template< class T , class ConstIterator >
	void SparseMatrixInterface< T , ConstIterator >::gsIteration( const std::vector< std::vector< std::size_t > > &colourLists , const T *reciprocalDiagonal , const T *b , T *x , bool forward , unsigned int sweeps , unsigned int threads ) const
	{
		std::vector< GaussSeidelPass< SparseMatrixInterface , T > > passes;
		for( unsigned int s=0 ; s<sweeps ; s++ ) AppendGaussSeidelSweep( passes , *this , colourLists , reciprocalDiagonal , b , x , forward );
		RunGaussSeidelPasses( passes , threads );
	}

	template< class T , class IndexType , std::size_t N >
	template< typename F >
	void SparseMatrix< T , IndexType , N >::_InBlocks( std::size_t count , F &&f )
	{
		constexpr std::size_t Block = 1<<15;
		if( count<=Block ){ if( count ) f( (std::size_t)0 , count ) ; return; }
		ThreadPool::ParallelForBlocks( count , Block , f );
	}

	template< class T , class IndexType , std::size_t N >
	void SparseMatrix< T , IndexType , N >::_release( void )
	{
		if constexpr( N==0 )
		{
			// A matrix of pooled rows only holds its pools' blocks.
			if( rowEntries ) _InBlocks( rowCount , [&]( std::size_t first , std::size_t last )
			{
				for( std::size_t r=first ; r<last ; r++ ) if( !_pooledRows || !_pooledRows[r] ) delete[] rowEntries[r];
			} );
			std::size_t blocks = 0;
			for( std::size_t p=0 ; p<_poolCount ; p++ ) blocks += _pools[p].blocks.size();
			// Freeing a few blocks is not worth waking the threads.
			if( _poolCount>1 && blocks>=64 ) ThreadPool::ParallelFor( 0 , _poolCount , [&]( unsigned int , std::size_t p ){ for( Entry *block : _pools[p].blocks ) delete[] block; } ,
				ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
			else for( std::size_t p=0 ; p<_poolCount ; p++ ) for( Entry *block : _pools[p].blocks ) delete[] block;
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
		if( rowCount )
		{
			_pooledRows = new unsigned char[rowCount];
			_InBlocks( rowCount , [&]( std::size_t first , std::size_t last ){ std::memset( _pooledRows+first , 0 , last-first ); } );
		}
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
				entryCounts = new std::size_t[count];
				rowEntries = new Entry*[count];
				_InBlocks( count , [&]( std::size_t first , std::size_t last )
				{
					std::fill( entryCounts+first , entryCounts+last , (std::size_t)0 );
					std::fill( rowEntries+first , rowEntries+last , nullptr );
				} );
			}
		}
		else
		{
			reserve( count );
			rowCount = count;
			if( count ) std::fill( entryCounts , entryCounts+count , (std::size_t)0 );
		}
	}

	template< class T , class IndexType , std::size_t N >
	void SparseMatrix< T , IndexType , N >::reserve( std::size_t count )
	{
		if constexpr( N==0 ) SV_ERROR( "Only fixed-size rows are reserved" );
		else
		{
			if( count<=reservedRows ) return;
			delete[] entryCounts;
			delete[] rowEntries;
			entryCounts = nullptr , rowEntries = nullptr , reservedRows = 0 , rowCount = 0;
			entryCounts = new std::size_t[count];
			rowEntries = new Entry[ count*N ];
			reservedRows = count;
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
	SparseMatrix< T , IndexType , N > SparseMatrix< T , IndexType , N >::transpose( std::size_t outputRows , unsigned int threads ) const
	{
		const std::size_t needed = _columns();
		if( outputRows<needed ) SV_ERROR( "Prescribed output dimension too low: " , outputRows , " < " , needed );
		SparseMatrix t;
		t.resize( outputRows );
		ThreadPool::ParallelFor( 0 , rowCount , [&]( unsigned int , std::size_t i )
		{
			for( const Entry *e=begin( i ) ; e!=end( i ) ; e++ ) std::atomic_ref< std::size_t >( t.entryCounts[ e->column ] ).fetch_add( 1 , std::memory_order_relaxed );
		} , threads );
		ThreadPool::ParallelFor( 0 , outputRows , [&]( unsigned int , std::size_t r )
		{
			const std::size_t n = t.entryCounts[r];
			t.entryCounts[r] = 0;
			t.setRowSize( r , n );
			t.entryCounts[r] = 0;
		} , threads );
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

	// Rows of at most N entries kept for relaxation: each row's values and its
	// columns' 16-bit offsets from the row index in two arrays (6 bytes an
	// entry, not 8), a row with an offset beyond 16 bits in full entries. The
	// entries of a row are read in the order they were set.
	template< class T , std::size_t N >
	struct PackedSparseMatrix
	{
		static_assert( N>0 && N<( std::size_t(1)<<31 ) , "Packed rows have a fixed bound" );
		using Entry = MatrixEntry< T , int >;
		using Offset = std::int16_t;

		PackedSparseMatrix( void ) = default;
		PackedSparseMatrix( const PackedSparseMatrix & ) = delete;
		PackedSparseMatrix &operator = ( const PackedSparseMatrix & ) = delete;
		PackedSparseMatrix( PackedSparseMatrix &&m ) noexcept { _swap( m ); }
		PackedSparseMatrix &operator = ( PackedSparseMatrix &&m ) noexcept { _swap( m ) ; return *this; }
		~PackedSparseMatrix( void ){ _release(); }

		std::size_t rows( void ) const { return _rowCount; }
		std::size_t rowSize( std::size_t row ) const { return _counts[row] & _CountMask; }
		bool packed( std::size_t row ) const { return !( _counts[row] & _WideFlag ); }
		// The bytes one pass over the row reads from its entries.
		std::size_t rowBytes( std::size_t row ) const { return rowSize( row ) * ( packed( row ) ? sizeof( T )+sizeof( Offset ) : sizeof( Entry ) ); }

		// Room for `count` rows, so that no later resize up to that many allocates.
		// Growing empties the matrix; the new arrays are not touched here, so their
		// pages are first touched by the threads setting rows.
		void reserve( std::size_t count )
		{
			if( count<=_reservedRows ) return;
			_release();
			_counts = new std::uint32_t[count];
			_values = new T[ count*N ];
			_offsets = new Offset[ count*N ];
			_wide = new Entry[ count*N ];
			_reservedRows = count;
		}
		// Sets the number of rows; every row becomes empty.
		void resize( std::size_t count )
		{
			reserve( count );
			_rowCount = count;
			if( count ) std::fill( _counts , _counts+count , std::uint32_t( 0 ) );
		}
		// Sets a row from `count` entries (columns relative to the same origin as
		// the row index); distinct rows may be set at once.
		void setRow( std::size_t row , const Entry *entries , std::size_t count )
		{
			if( row>=_rowCount ) SV_ERROR( "Row is out of bounds: 0 <= " , row , " < " , _rowCount );
			if( count>N ) SV_ERROR( "Row size larger than max row size: " , count , " < " , N );
			bool fits = true;
			for( std::size_t k=0 ; k<count ; k++ )
			{
				const long long d = (long long)entries[k].column - (long long)row;
				fits &= d>=std::numeric_limits< Offset >::min() && d<=std::numeric_limits< Offset >::max();
			}
			if( fits )
			{
				T *v = _values + row*N;
				Offset *o = _offsets + row*N;
				for( std::size_t k=0 ; k<count ; k++ ) v[k] = entries[k].value , o[k] = (Offset)( (long long)entries[k].column - (long long)row );
				_counts[row] = (std::uint32_t)count;
			}
			else
			{
				std::memcpy( static_cast< void * >( _wide + row*N ) , entries , sizeof( Entry )*count );
				_counts[row] = (std::uint32_t)count | _WideFlag;
			}
		}
		// The row's first value (its diagonal, as the rows are written), 0 when empty.
		T firstValue( std::size_t row ) const
		{
			if( !rowSize( row ) ) return (T)0;
			return packed( row ) ? _values[ row*N ] : _wide[ row*N ].value;
		}
		// f( column , value ) over the row's entries in order.
		template< typename F >
		void forEach( std::size_t row , F &&f ) const
		{
			const std::size_t n = rowSize( row );
			if( packed( row ) )
			{
				const T *v = _values + row*N;
				const Offset *o = _offsets + row*N;
				const long long r = (long long)row;
				for( std::size_t k=0 ; k<n ; k++ ) f( (long long)( r + o[k] ) , v[k] );
			}
			else
			{
				const Entry *e = _wide + row*N;
				for( std::size_t k=0 ; k<n ; k++ ) f( (long long)e[k].column , e[k].value );
			}
		}
		const T *values( std::size_t row ) const { return _values + row*N; }
		const Offset *offsets( std::size_t row ) const { return _offsets + row*N; }

	protected:
		static constexpr std::uint32_t _WideFlag = std::uint32_t(1)<<31 , _CountMask = _WideFlag-1;
		std::uint32_t *_counts = nullptr;
		T *_values = nullptr;
		Offset *_offsets = nullptr;
		Entry *_wide = nullptr;
		std::size_t _rowCount = 0 , _reservedRows = 0;

		void _release( void )
		{
			delete[] _counts , delete[] _values , delete[] _offsets , delete[] _wide;
			_counts = nullptr , _values = nullptr , _offsets = nullptr , _wide = nullptr;
			_rowCount = _reservedRows = 0;
		}
		void _swap( PackedSparseMatrix &m ) noexcept
		{
			std::swap( _counts , m._counts ) , std::swap( _values , m._values ) , std::swap( _offsets , m._offsets ) , std::swap( _wide , m._wide );
			std::swap( _rowCount , m._rowCount ) , std::swap( _reservedRows , m._reservedRows );
		}
	};

	// f( column , value ) over a row's entries in order, for either form.
	template< class Matrix , typename F >
	void ForEachRowEntry( const Matrix &M , std::size_t row , F &&f )
	{
		for( auto e=M.begin( row ) , last=M.end( row ) ; e!=last ; e++ ) f( (long long)e->column , e->value );
	}
	template< class T , std::size_t N , typename F >
	void ForEachRowEntry( const PackedSparseMatrix< T , N > &M , std::size_t row , F &&f ){ M.forEach( row , std::forward< F >( f ) ); }

	// The same updates as GaussSeidelRows over packed rows, bitwise: each row's
	// sum in its order, four packed rows at a time.
	template< class T , std::size_t N >
	void GaussSeidelRows( const PackedSparseMatrix< T , N > &M , const std::size_t *rows , std::size_t jBegin , std::size_t jEnd , const T *reciprocalDiagonal , const T *b , T *x )
	{
		auto single = [&]( std::size_t i )
		{
			T t = b[i];
			M.forEach( i , [&]( long long c , T v ){ t = t - x[c] * v; } );
			x[i] = x[i] + t * reciprocalDiagonal[i];
		};
		std::size_t j = jBegin;
		for( ; j+4<=jEnd ; j+=4 )
		{
			const std::size_t i0 = rows[j] , i1 = rows[j+1] , i2 = rows[j+2] , i3 = rows[j+3];
			if( !M.packed( i0 ) || !M.packed( i1 ) || !M.packed( i2 ) || !M.packed( i3 ) ){ single( i0 ) , single( i1 ) , single( i2 ) , single( i3 ) ; continue; }
			const T *v0 = M.values( i0 ) , *v1 = M.values( i1 ) , *v2 = M.values( i2 ) , *v3 = M.values( i3 );
			const std::int16_t *o0 = M.offsets( i0 ) , *o1 = M.offsets( i1 ) , *o2 = M.offsets( i2 ) , *o3 = M.offsets( i3 );
			// Each row's unknowns from its own index.
			const T *x0 = x+i0 , *x1 = x+i1 , *x2 = x+i2 , *x3 = x+i3;
			const std::size_t n0 = M.rowSize( i0 ) , n1 = M.rowSize( i1 ) , n2 = M.rowSize( i2 ) , n3 = M.rowSize( i3 );
			const std::size_t n = std::min( std::min( n0 , n1 ) , std::min( n2 , n3 ) );
			T t0 = b[i0] , t1 = b[i1] , t2 = b[i2] , t3 = b[i3];
			for( std::size_t k=0 ; k<n ; k++ )
			{
				t0 = t0 - x0[ o0[k] ] * v0[k];
				t1 = t1 - x1[ o1[k] ] * v1[k];
				t2 = t2 - x2[ o2[k] ] * v2[k];
				t3 = t3 - x3[ o3[k] ] * v3[k];
			}
			for( std::size_t k=n ; k<n0 ; k++ ) t0 = t0 - x0[ o0[k] ] * v0[k];
			for( std::size_t k=n ; k<n1 ; k++ ) t1 = t1 - x1[ o1[k] ] * v1[k];
			for( std::size_t k=n ; k<n2 ; k++ ) t2 = t2 - x2[ o2[k] ] * v2[k];
			for( std::size_t k=n ; k<n3 ; k++ ) t3 = t3 - x3[ o3[k] ] * v3[k];
			x[i0] = x[i0] + t0 * reciprocalDiagonal[i0];
			x[i1] = x[i1] + t1 * reciprocalDiagonal[i1];
			x[i2] = x[i2] + t2 * reciprocalDiagonal[i2];
			x[i3] = x[i3] + t3 * reciprocalDiagonal[i3];
		}
		for( ; j<jEnd ; j++ ) single( rows[j] );
	}

	extern template struct SparseMatrixInterface< float , const MatrixEntry< float , int > * >;
	extern template struct SparseMatrix< float , int , 0 >;
	extern template struct SparseMatrix< float , int , 27 >;
	extern template struct SparseMatrix< float , int , 125 >;
	extern template struct PackedSparseMatrix< float , 27 >;
	extern template struct PackedSparseMatrix< float , 125 >;
}
