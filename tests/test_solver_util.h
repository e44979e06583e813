// Helpers shared by the solver tests: a small row-compressed test matrix with
// the operations the solvers call on a sparse matrix (rows, rowSize, begin,
// end, multiply, setDiagonalR, gsIteration), dense oracles, and a guard that
// sets the parallel loop's thread count for a scope, random sorted trees.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <cstddef>
#include <random>
#include <vector>

#include "MyMiscellany.h"
#include "FEMTree.h"
#include "test_femtree_util.h"
#include "FEMTree.SolverSchedule.h"

namespace SorvaneTest
{
	struct TestEntry
	{
		int column;
		float value;
	};

	// Rows of (column, value) in the order they were added; columns are offsets
	// from the vector the matrix is applied to and may lie outside [0, rows).
	struct TestSparseMatrix
	{
		std::vector< std::vector< TestEntry > > rowEntries;

		TestSparseMatrix( void ) = default;
		explicit TestSparseMatrix( std::size_t n ) : rowEntries( n ){}

		std::size_t rows( void ) const { return rowEntries.size(); }
		std::size_t rowSize( std::size_t r ) const { return rowEntries[r].size(); }
		const TestEntry *begin( std::size_t r ) const { return rowEntries[r].data(); }
		const TestEntry *end( std::size_t r ) const { return rowEntries[r].data() + rowEntries[r].size(); }
		void add( std::size_t r , int c , float v ){ rowEntries[r].push_back( { c , v } ); }

		// flags: 1 adds to out, 2 negates the product; on at most `threads`.
		void multiply( const float *in , float *out , char flags=0 , unsigned int threads=Sorvane::ThreadPool::threadCount ) const
		{
			Sorvane::ThreadPool::ParallelFor( 0 , rows() , [&]( unsigned int , std::size_t i )
			{
				float s = 0;
				for( const TestEntry *e=begin( i ) ; e!=end( i ) ; e++ ) s += in[ e->column ] * e->value;
				if( flags & 2 ) s = -s;
				if( flags & 1 ) out[i] += s;
				else out[i] = s;
			} , threads );
		}

		void setDiagonalR( float *diagonalR , unsigned int=1 ) const
		{
			for( std::size_t i=0 ; i<rows() ; i++ )
			{
				float d = 0;
				for( const TestEntry *e=begin( i ) ; e!=end( i ) ; e++ ) if( e->column==static_cast< int >( i ) ) d += e->value;
				if( d!=0 ) d = static_cast< float >( 1. / d );
				diagonalR[i] = d;
			}
		}

		TestSparseMatrix transpose( std::size_t outputRows , unsigned int=1 ) const
		{
			TestSparseMatrix T( outputRows );
			for( std::size_t i=0 ; i<rows() ; i++ ) for( const TestEntry *e=begin( i ) ; e!=end( i ) ; e++ ) T.add( std::size_t( e->column ) , int( i ) , e->value );
			return T;
		}
		TestSparseMatrix operator * ( const TestSparseMatrix &other ) const
		{
			TestSparseMatrix P( rows() );
			for( std::size_t i=0 ; i<rows() ; i++ )
			{
				std::map< int , float > sums;
				for( const TestEntry *a=begin( i ) ; a!=end( i ) ; a++ ) for( const TestEntry *c=other.begin( std::size_t( a->column ) ) ; c!=other.end( std::size_t( a->column ) ) ; c++ ) sums[ c->column ] += a->value * c->value;
				for( const auto &[ j , v ] : sums ) P.add( i , j , v );
			}
			return P;
		}

		// Multi-colour sweeps: colours ascending when forward, rows of a colour in parallel on at most `threads`.
		void gsIteration( const std::vector< std::vector< std::size_t > > &colours , const float *diagonalR , const float *b , float *x , bool forward , unsigned int sweeps=1 , unsigned int threads=Sorvane::ThreadPool::threadCount ) const
		{
			const std::size_t C = colours.size();
			for( unsigned int s=0 ; s<sweeps ; s++ ) for( std::size_t k=0 ; k<C ; k++ )
			{
				const std::vector< std::size_t > &list = colours[ forward ? k : C-1-k ];
				Sorvane::ThreadPool::ParallelFor( 0 , list.size() , [&]( unsigned int , std::size_t p )
				{
					const std::size_t i = list[p];
					float t = b[i];
					for( const TestEntry *e=begin( i ) ; e!=end( i ) ; e++ ) t -= x[ e->column ] * e->value;
					x[i] += t * diagonalR[i];
				} , threads );
			}
		}
	};

	// A dense matrix as a test matrix, zeros left out.
	inline TestSparseMatrix FromDense( const std::vector< double > &A , std::size_t n )
	{
		TestSparseMatrix M( n );
		for( std::size_t i=0 ; i<n ; i++ ) for( std::size_t j=0 ; j<n ; j++ ) if( A[i*n+j]!=0 ) M.add( i , static_cast< int >( j ) , static_cast< float >( A[i*n+j] ) );
		return M;
	}

	// Solves A x = b by Gaussian elimination with partial pivoting in double.
	inline std::vector< double > DenseSolve( std::vector< double > A , std::vector< double > b )
	{
		const std::size_t n = b.size();
		for( std::size_t k=0 ; k<n ; k++ )
		{
			std::size_t p = k;
			for( std::size_t i=k+1 ; i<n ; i++ ) if( std::fabs( A[i*n+k] )>std::fabs( A[p*n+k] ) ) p = i;
			for( std::size_t j=0 ; j<n ; j++ ) std::swap( A[k*n+j] , A[p*n+j] );
			std::swap( b[k] , b[p] );
			for( std::size_t i=k+1 ; i<n ; i++ )
			{
				const double f = A[i*n+k] / A[k*n+k];
				for( std::size_t j=k ; j<n ; j++ ) A[i*n+j] -= f * A[k*n+j];
				b[i] -= f * b[k];
			}
		}
		std::vector< double > x( n );
		for( std::size_t k=n ; k-->0 ; )
		{
			double s = b[k];
			for( std::size_t j=k+1 ; j<n ; j++ ) s -= A[k*n+j] * x[j];
			x[k] = s / A[k*n+k];
		}
		return x;
	}

	// A random symmetric positive definite matrix: G Gᵀ + shift·I.
	inline std::vector< double > RandomSPD( std::size_t n , double shift , unsigned int seed )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( -1 , 1 );
		std::vector< double > G( n*n ) , A( n*n , 0. );
		for( double &g : G ) g = u( rng );
		for( std::size_t i=0 ; i<n ; i++ ) for( std::size_t j=0 ; j<n ; j++ )
		{
			double s = 0;
			for( std::size_t k=0 ; k<n ; k++ ) s += G[i*n+k] * G[j*n+k];
			A[i*n+j] = s + ( i==j ? shift : 0. );
		}
		return A;
	}

	// A raised tree refined at random below a complete first level, sorted.
	inline void RandomSortedTree( Tree &tree , unsigned int seed , int localDepth , double p )
	{
		tree._raiseRoot();
		tree._init();
		tree._refineToDepth( tree._firstAllocator() , 1 );
		std::mt19937 rng( seed );
		RandomRefine( tree , *tree._spaceRoot , localDepth+tree._depthOffset , p , rng );
		tree._sortAndReindex();
	}

	using Sorvane::SlicedGSSchedule;

	// A sliced test system: slice s (sliceBegin <= s < sliceEnd) holds a random
	// subset of a small grid of (x, y) cells, nodes ordered by slice then cell.
	// Rows couple nodes within `degree` cells on every axis, so a block's rows
	// reach exactly `degree` slices each way.
	struct SlicedSystem
	{
		int degree , sliceBegin , sliceEnd , width;
		std::vector< int > sliceStart;             // node index of each slice's first node
		std::vector< std::array< int , 3 > > cells; // (x, y, slice) per node
		TestSparseMatrix A;
		std::vector< float > b;
		// Prolongation constraints subtracted from b, and per-node relaxation weights.
		std::vector< float > p , w;

		// A cell holds a node where a uniform draw in [-1, 1) falls below `fill`.
		SlicedSystem( int deg , int sBegin , int sEnd , int gridWidth , unsigned int seed , float fill=0.5f ) : degree( deg ) , sliceBegin( sBegin ) , sliceEnd( sEnd ) , width( gridWidth )
		{
			std::mt19937 rng( seed );
			std::uniform_real_distribution< float > u( -1 , 1 );
			std::map< std::array< int , 3 > , int > index;
			for( int s=sBegin ; s<sEnd ; s++ )
			{
				sliceStart.push_back( int( cells.size() ) );
				// One slice is left empty: its block has no rows.
				if( s==sBegin+1 ) continue;
				for( int y=0 ; y<width ; y++ ) for( int x=0 ; x<width ; x++ ) if( u( rng )<fill ){ index[ { x , y , s } ] = int( cells.size() ) ; cells.push_back( { x , y , s } ); }
			}
			sliceStart.push_back( int( cells.size() ) );
			A = TestSparseMatrix( cells.size() );
			for( std::size_t i=0 ; i<cells.size() ; i++ )
			{
				// Some rows are left empty, as for nodes the assembly leaves out.
				if( i%13==5 ) continue;
				float off = 0;
				for( int dz=-deg ; dz<=deg ; dz++ ) for( int dy=-deg ; dy<=deg ; dy++ ) for( int dx=-deg ; dx<=deg ; dx++ )
				{
					if( !dx && !dy && !dz ) continue;
					auto it = index.find( { cells[i][0]+dx , cells[i][1]+dy , cells[i][2]+dz } );
					if( it==index.end() ) continue;
					const float v = -0.5f - 0.1f*float( ( i + std::size_t( it->second ) )%5 );
					A.add( i , it->second , v );
					off += std::fabs( v );
				}
				A.add( i , int( i ) , off + 1.f + u( rng )*0.25f );
			}
			b.resize( cells.size() ) , p.resize( cells.size() ) , w.resize( cells.size() );
			for( float &v : b ) v = u( rng );
			for( float &v : p ) v = 0.25f*u( rng );
			for( float &v : w ) v = 1.f + 0.2f*u( rng );
		}
		int sliceNodesBegin( std::int64_t s ) const { return sliceStart[ std::clamp< std::int64_t >( s , sliceBegin , sliceEnd ) - sliceBegin ]; }
		int nBegin( const SlicedGSSchedule &sch , std::int64_t blk ) const { return sliceNodesBegin( sch.firstSlice( blk ) ); }
		int nEnd( const SlicedGSSchedule &sch , std::int64_t blk ) const { return sliceNodesBegin( sch.lastSlice( blk )+1 ); }

		// The block's rows with columns relative to its first node, its right-hand
		// side b - p and its reciprocal diagonal (unweighted).
		void block( const SlicedGSSchedule &sch , std::int64_t blk , TestSparseMatrix &M , std::vector< float > &rhs , std::vector< float > &diagR ) const
		{
			const int nb = nBegin( sch , blk ) , ne = nEnd( sch , blk );
			M = TestSparseMatrix( std::size_t( ne-nb ) );
			rhs.resize( std::size_t( ne-nb ) );
			for( int i=nb ; i<ne ; i++ ) rhs[ std::size_t( i-nb ) ] = b[i] - p[i];
			for( int i=nb ; i<ne ; i++ ) for( const TestEntry *e=A.begin( i ) ; e!=A.end( i ) ; e++ ) M.add( std::size_t( i-nb ) , e->column-nb , e->value );
			diagR.resize( std::size_t( ne-nb ) );
			M.setDiagonalR( diagR.data() );
			// A builder may leave any value for an empty row; it must not be weighted.
			for( std::size_t k=0 ; k<M.rows() ; k++ ) if( !M.rowSize( k ) ) diagR[k] = 0.5f;
		}
		std::vector< std::vector< std::size_t > > colours( const SlicedGSSchedule &sch , std::int64_t blk ) const
		{
			const int K = degree+1;
			std::vector< std::vector< std::size_t > > lists( std::size_t( K*K*K ) );
			for( int i=nBegin( sch , blk ) ; i<nEnd( sch , blk ) ; i++ )
			{
				auto m = [&]( int a ){ return ( ( a%K )+K )%K; };
				lists[ std::size_t( m( cells[i][0] ) + K*m( cells[i][1] ) + K*K*m( cells[i][2] ) ) ].push_back( std::size_t( i-nBegin( sch , blk ) ) );
			}
			return lists;
		}
		// The relaxation the solvers run on a block: weighted diagonal, one pass.
		void naiveRelax( const SlicedGSSchedule &sch , std::int64_t blk , std::vector< float > &x , bool forward ) const
		{
			TestSparseMatrix M;
			std::vector< float > rhs , diagR;
			block( sch , blk , M , rhs , diagR );
			for( std::size_t k=0 ; k<M.rows() ; k++ ) if( M.rowSize( k ) ) diagR[k] *= w[ std::size_t( nBegin( sch , blk ) )+k ];
			M.gsIteration( colours( sch , blk ) , diagR.data() , rhs.data() , x.data()+nBegin( sch , blk ) , forward );
		}
		// Squared residual of a block's rows.
		double blockResidual( const SlicedGSSchedule &sch , std::int64_t blk , const std::vector< float > &x ) const
		{
			double r2 = 0;
			for( int i=nBegin( sch , blk ) ; i<nEnd( sch , blk ) ; i++ )
			{
				float a = 0;
				for( const TestEntry *e=A.begin( i ) ; e!=A.end( i ) ; e++ ) a += x[ e->column ] * e->value;
				const float r = a - ( b[i] - p[i] );
				r2 += double( r*r );
			}
			return r2;
		}
	};

	// The pieces of every block of a sliced schedule of sys appended to one
	// runner, in the order the sliced solve relaxes them (at most pieceSize
	// nodes a piece), with the unknowns and the matrix they point at.
	struct SchedulePieces
	{
		std::map< std::int64_t , Sorvane::SolverDetail::ColourPieces > pieces;
		std::vector< float > unknowns;
		const TestSparseMatrix M;
		Sorvane::SolverDetail::PiecePassRunner< TestSparseMatrix > runner;

		SchedulePieces( const SlicedSystem &sys , const Sorvane::SlicedGSSchedule &s , std::size_t pieceSize ) : unknowns( sys.cells.size() )
		{
			struct Visitor
			{
				const SlicedSystem &sys;
				const Sorvane::SlicedGSSchedule &s;
				std::size_t pieceSize;
				SchedulePieces &all;
				void setUp( std::int64_t ){}
				void relaxBegin( void ){}
				void colour( std::int64_t b ){ all.pieces[b].build( sys.colours( s , b ) , std::size_t( sys.nBegin( s , b ) ) , [this]( std::size_t i ){ return sys.cells[i]; } , 2 , pieceSize ); }
				void relax( std::int64_t b ){ all.runner.append( all.M , all.pieces.at( b ) , nullptr , nullptr , all.unknowns.data()+sys.nBegin( s , b ) , s.forward ); }
				void relaxEnd( void ){}
				void residualAfter( std::int64_t ){}
			};
			s.run( Visitor{ sys , s , pieceSize , *this } );
		}
		// The runner points into the pieces and the unknowns.
		SchedulePieces( const SchedulePieces & ) = delete;
		SchedulePieces &operator=( const SchedulePieces & ) = delete;
	};

	// Sets the parallel loop's thread count for the guard's lifetime, with the
	// OpenMP loop (the default loop runs serially).
	struct ThreadCountGuard
	{
		unsigned int saved;
		Sorvane::ThreadPool::ParallelType savedType;
		explicit ThreadCountGuard( unsigned int count ) : saved( Sorvane::ThreadPool::threadCount ) , savedType( Sorvane::ThreadPool::parallelType )
		{
			Sorvane::ThreadPool::threadCount = count;
			Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		}
		~ThreadCountGuard( void ){ Sorvane::ThreadPool::threadCount = saved , Sorvane::ThreadPool::parallelType = savedType; }
		ThreadCountGuard( const ThreadCountGuard & ) = delete;
		ThreadCountGuard &operator = ( const ThreadCountGuard & ) = delete;
	};
}
