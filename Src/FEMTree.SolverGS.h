// The relaxation and conjugate-gradient cores of one depth, written against the
// sparse-matrix operations (rows, rowSize, begin, end, multiply, gsIteration)
// and against callables that build a run of matrix rows and colour a run of
// nodes. The tree's depth solvers hand in the slice-matrix builder and the
// multi-colour ordering; the cores own the buffers, the weights, the
// schedule, the timings and the residual norms.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "SparseMatrix.h"
#include "ConjugateGradient.h"
#include "FEMTree.SolverTypes.h"
#include "FEMTree.SolverSchedule.h"
#include "FEMTree.SolverCycles.h"

namespace Sorvane
{
	namespace SolverDetail
	{
		using ColourLists = std::vector< std::vector< std::size_t > >;

		// Pointed at a counter (by a bench), the sliced relaxation adds to it the
		// bytes each sweep streams: per row with entries its entries, its
		// right-hand side, its reciprocal diagonal and its unknown. Left unset,
		// nothing is counted.
		inline std::atomic< std::uint64_t > *RelaxedBytes = nullptr;

		template< typename Matrix >
		std::uint64_t RelaxedRowBytes( const Matrix &M , std::size_t r0 , std::size_t r1 )
		{
			std::uint64_t entryBytes = 0 , rows = 0;
			for( std::size_t k=r0 ; k<r1 ; k++ )
			{
				const std::size_t n = M.rowSize( k );
				if constexpr( requires{ M.rowBytes( k ); } ) entryBytes += M.rowBytes( k );
				else entryBytes += n*sizeof( *M.begin( k ) );
				rows += n>0;
			}
			return entryBytes + rows*3*sizeof( float );
		}

		// Σ over the rows of the right-hand side squared (optional) and of the
		// residual (M x)_r - rhs_r squared, each square a float product of the dot
		// functor added in double, per-thread partial sums added in thread order.
		// The same over the rows [r0, r1), added to the two sums.
		template< typename Matrix , typename Dot >
		void ResidualRowSums( const Matrix &M , std::size_t r0 , std::size_t r1 , const float *x , const float *rhs , Dot dot , double *rhsSum , double &residualSum )
		{
			for( std::size_t k=r0 ; k<r1 ; k++ )
			{
				float a = 0;
				ForEachRowEntry( M , k , [&]( long long c , float v ){ a += x[c] * v; } );
				const float r = a - rhs[k];
				if( rhsSum ) *rhsSum += dot( rhs[k] , rhs[k] );
				residualSum += dot( r , r );
			}
		}
		template< typename Matrix , typename Dot >
		void ResidualSums( const Matrix &M , const float *x , const float *rhs , Dot dot , double *rhsSum , double &residualSum )
		{
			const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
			std::vector< PerThreadSum< double > > partB( threads ) , partR( threads );
			ThreadPool::ParallelFor( 0 , M.rows() , [&]( unsigned int t , std::size_t k )
			{
				ResidualRowSums( M , k , k+1 , x , rhs , dot , rhsSum ? &partB[t].value : nullptr , partR[t].value );
			} , threads );
			for( unsigned int t=0 ; t<threads ; t++ )
			{
				if( rhsSum ) *rhsSum += partB[t].value;
				residualSum += partR[t].value;
			}
		}

		// rhs[i - nb] = constraints[i] - rhs[i - nb] over [nb, ne), then the
		// reciprocal diagonal of every row with entries times its node's weight.
		// The same over the rows [r0, r1) of the block starting at node nb.
		template< typename Matrix , typename Weights >
		void FinishRowRun( const Matrix &M , std::size_t nb , std::size_t r0 , std::size_t r1 , const float *constraints , float *rhs , float *diagR , const Weights &weights )
		{
			for( std::size_t k=r0 ; k<r1 ; k++ ) rhs[k] = constraints[nb+k] - rhs[k];
			if( diagR ) for( std::size_t k=r0 ; k<r1 ; k++ ) if( M.rowSize( k )>0 ) diagR[k] = weights( static_cast< int >( nb+k ) ) * diagR[k];
		}
		template< typename Matrix , typename Weights >
		void FinishRows( const Matrix &M , std::size_t nb , std::size_t ne , const float *constraints , float *rhs , float *diagR , const Weights &weights )
		{
			// A pass too light to be worth a parallel loop.
			FinishRowRun( M , nb , 0 , ne-nb , constraints , rhs , diagR , weights );
		}
	}

	// A block builder that fills a block's rows in runs, so that the runs can be
	// spread over a team: prepare( b , nb , ne , M ) sizes block b's matrix on
	// the calling thread, rows( thread , b , nb , r0 , r1 , M , diagR , rhs )
	// fills rows [r0, r1) (as build does) on the given thread of the team.
	// Different runs of one block may be filled at once.
	template< typename B , typename Matrix >
	concept RowRunBuilder = requires( B &b , Matrix &M , float *p , std::int64_t blk , int n , std::size_t r , unsigned int t )
	{
		b.prepare( blk , n , n , M );
		b.rows( t , blk , n , r , r , M , p , p );
	};

	// A colourer that also colours a block on the calling thread alone, giving
	// the same lists: colourHere( nb , ne , lists ). A team's thread may then
	// colour the next run's blocks beside the current run's passes.
	template< typename C >
	concept HereColourer = requires( C &c , int n , std::vector< std::vector< std::size_t > > &lists ){ c.colourHere( n , n , lists ); };

	// Where the rows of a depth lie: position( i ) gives the three integer offsets
	// of node i, and a row's entries only reach nodes at most `reach` offsets
	// away along every axis (the colouring rests on the same bound). With it the
	// sliced solver orders the pieces of its colour passes by what they touch
	// instead of ending every pass at a barrier.
	template< typename Position >
	struct RowGeometry
	{
		Position position;
		int reach;
	};

	namespace SolverDetail
	{
		// The colour classes of one block cut into pieces along axis 0: piece k
		// holds rows[ begin[k] , begin[k+1] ) and claims [xLo[k], xHi[k]], which
		// holds its rows; a class's claims cover the whole axis (the first from
		// far below, the last to far above, each up to the next one's first row),
		// and both bounds grow with k. Colour c owns pieces [ first[c] ,
		// first[c+1] ). The block's rows lie in [zMin, zMax] along axis 2.
		struct ColourPieces
		{
			// Far enough that a reach added or taken keeps it in range.
			static constexpr int Far = std::numeric_limits< int >::max()/4;
			std::vector< std::size_t > rows , begin , first;
			std::vector< int > xLo , xHi;
			int zMin = 0 , zMax = -1;
			std::vector< int > x;
			std::vector< std::size_t > count;

			template< typename Position >
			void build( const ColourLists &lists , std::size_t nb , const Position &position , std::size_t pieceRows , std::size_t maxPieces )
			{
				rows.clear() , begin.assign( 1 , 0 ) , first.assign( 1 , 0 ) , xLo.clear() , xHi.clear();
				zMin = std::numeric_limits< int >::max() , zMax = std::numeric_limits< int >::min();
				for( const std::vector< std::size_t > &list : lists )
				{
					const std::size_t n = list.size();
					if( n )
					{
						// The class's rows by axis 0 (a counting sort), then cut into runs of equal size.
						x.resize( n );
						int lo = std::numeric_limits< int >::max() , hi = std::numeric_limits< int >::min();
						for( std::size_t j=0 ; j<n ; j++ )
						{
							const auto p = position( nb + list[j] );
							x[j] = static_cast< int >( p[0] );
							lo = std::min( lo , x[j] ) , hi = std::max( hi , x[j] );
							zMin = std::min( zMin , static_cast< int >( p[2] ) ) , zMax = std::max( zMax , static_cast< int >( p[2] ) );
						}
						count.assign( static_cast< std::size_t >( static_cast< std::int64_t >( hi )-lo ) + 2 , 0 );
						for( std::size_t j=0 ; j<n ; j++ ) count[ static_cast< std::size_t >( x[j]-lo )+1 ]++;
						for( std::size_t v=1 ; v<count.size() ; v++ ) count[v] += count[v-1];
						const std::size_t r0 = rows.size();
						rows.resize( r0+n );
						for( std::size_t j=0 ; j<n ; j++ ) rows[ r0 + count[ static_cast< std::size_t >( x[j]-lo ) ]++ ] = list[j];
						const std::size_t pieces = std::min< std::size_t >( ( n+pieceRows-1 ) / pieceRows , maxPieces );
						for( std::size_t k=0 ; k<pieces ; k++ )
						{
							const std::size_t j0 = n*k/pieces , j1 = n*(k+1)/pieces;
							xLo.push_back( k ? static_cast< int >( position( nb + rows[r0+j0] )[0] ) : -Far );
							xHi.push_back( k+1<pieces ? static_cast< int >( position( nb + rows[r0+j1] )[0] ) : Far );
							begin.push_back( r0+j1 );
						}
					}
					first.push_back( xLo.size() );
				}
			}
		};

		// A team kept across the task runs of a depth: thread 0 drives the steps
		// and runs each task run with whichever threads of the team have joined
		// it, the others wait between runs (spinning a little, then asleep). A
		// thread late for a run is not waited for: the run's owned tasks are
		// taken by the others, and the run ends when the threads in it leave.
		class RunTeam
		{
		public:
			// Thread t>0 of the team until finish(): joins each run it sees open.
			void serve( unsigned int t )
			{
				std::uint32_t seen = 0;
				for( ;; )
				{
					const std::uint32_t g = ThreadPool::SpinThenWait( _generation , SpinRounds , [&]( std::uint32_t v ){ return v!=seen; } );
					seen = g;
					if( _stop.load( std::memory_order_acquire ) ) return;
					// Counted in before the run is seen open, so that run() either waits
					// for this thread or this thread sees the run closed.
					_active.fetch_add( 1 , std::memory_order_seq_cst );
					if( _open.load( std::memory_order_seq_cst )==g ) (*_job)( t );
					if( _active.fetch_sub( 1 , std::memory_order_seq_cst )==1 ) _active.notify_one();
				}
			}
			// On thread 0: job( t ) on this thread (t = 0) and on the threads that join;
			// returns once every thread that joined has left it.
			template< typename Job >
			void run( Job &&job )
			{
				const std::function< void ( unsigned int ) > f = std::forward< Job >( job );
				_job = &f;
				const std::uint32_t g = _generation.load( std::memory_order_relaxed )+1;
				_open.store( g , std::memory_order_seq_cst );
				_generation.store( g , std::memory_order_release );
				_generation.notify_all();
				// Closed and left by every thread before f goes, also if it throws here.
				std::exception_ptr error;
				try{ f( 0 ); }
				catch( ... ){ error = std::current_exception(); }
				_open.store( 0 , std::memory_order_seq_cst );
				ThreadPool::SpinThenWait( _active , SpinRounds , []( unsigned int a ){ return !a; } , std::memory_order_seq_cst );
				if( error ) std::rethrow_exception( error );
			}
			// body() on this thread as thread 0 of a team of `threads`, the others
			// serving its runs until it returns or throws (rethrown once all left).
			template< typename Body >
			void drive( unsigned int threads , ThreadPool::ParallelType type , Body &&body )
			{
				std::exception_ptr error;
				ThreadPool::ParallelFor( 0 , threads , [&]( unsigned int , std::size_t t )
				{
					if( t ){ serve( static_cast< unsigned int >( t ) ) ; return; }
					try{ body(); }
					catch( ... ){ error = std::current_exception(); }
					finish();
				} , threads , type , ThreadPool::Static , 1 );
				if( error ) std::rethrow_exception( error );
			}
			// On thread 0: lets the other threads leave serve().
			void finish( void )
			{
				_stop.store( true , std::memory_order_release );
				_generation.store( _generation.load( std::memory_order_relaxed )+1 , std::memory_order_release );
				_generation.notify_all();
			}
		private:
			// A few pause rounds only: on a loaded host a spinning thread keeps the
			// core from the threads still in the run (a longer spin cost more there).
			static constexpr unsigned int SpinRounds = 32;
			const std::function< void ( unsigned int ) > *_job = nullptr;
			std::atomic< std::uint32_t > _generation{ 0 } , _open{ 0 };
			std::atomic< unsigned int > _active{ 0 };
			std::atomic< bool > _stop{ false };
		};

		// One colour class of one block in a step's run of passes.
		template< typename Matrix >
		struct PiecePass
		{
			const Matrix *matrix;
			const ColourPieces *pieces;
			std::size_t colour;
			const float *reciprocalDiagonal , *b;
			float *x;
		};

		// The passes of one or more steps in order, their pieces as tasks: the
		// result is bitwise that of the passes one after another. A piece waits
		// for the pieces whose claims lie within the reach of its own claim, of
		// the earlier passes whose blocks lie within reach along axis 2, but only
		// of those passes no later pass stands between: a pass m after q and
		// within reach of both q and p waits for q's pieces near every point
		// where p's and q's claims meet (the claims of m cover the axis), and p
		// waits for m's piece there, so p's wait for q is implied.
		template< typename Matrix >
		struct PiecePassRunner
		{
			std::vector< PiecePass< Matrix > > passes;
			// The first pass of each block's sweep, in order.
			std::vector< std::size_t > groupBegin;
			// Per pass: its first task, and the earlier passes it waits for directly.
			std::vector< std::size_t > firstTask , taskPass;
			std::vector< std::vector< std::size_t > > near;
			std::vector< std::pair< int , int > > cover;

			void clear( void ){ passes.clear() , groupBegin.clear(); }
			void append( const Matrix &M , const ColourPieces &pieces , const float *diagR , const float *b , float *x , bool forward )
			{
				const std::size_t colours = pieces.first.size()-1 , p0 = passes.size();
				for( std::size_t k=0 ; k<colours ; k++ )
				{
					const std::size_t c = forward ? k : colours-1-k;
					if( pieces.first[c+1]>pieces.first[c] ) passes.push_back( { &M , &pieces , c , diagR , b , x } );
				}
				if( passes.size()>p0 ) groupBegin.push_back( p0 );
			}
			// The passes of the groups before group g that pass p (its first) waits for directly.
			void directWaits( std::size_t g , int reach )
			{
				const std::size_t p = groupBegin[g];
				const ColourPieces &cp = *passes[p].pieces;
				const int lo = cp.zMin-reach , hi = cp.zMax+reach;
				near[p].clear() , cover.clear();
				for( std::size_t h=g ; h-- > 0 ; )
				{
					const std::size_t q = ( h+1<groupBegin.size() ? groupBegin[h+1] : passes.size() ) - 1;
					const ColourPieces &cq = *passes[q].pieces;
					if( cq.zMin>hi || cq.zMax<lo ) continue;
					bool shadowed = false;
					for( const std::pair< int , int > &c : cover ) shadowed |= cq.zMin<=c.second && cq.zMax>=c.first;
					if( !shadowed ) near[p].push_back( q );
					cover.emplace_back( cq.zMin-reach , cq.zMax+reach );
					// Once the later groups' reaches cover p's, every earlier group within p's reach is shadowed.
					std::sort( cover.begin() , cover.end() );
					std::int64_t reached = static_cast< std::int64_t >( lo )-1;
					for( const std::pair< int , int > &c : cover ) if( c.first<=reached+1 ) reached = std::max< std::int64_t >( reached , c.second );
					if( reached>=hi ) break;
				}
			}
			// Numbers the pieces of the passes as tasks and finds each pass's direct waits.
			void order( int reach )
			{
				const std::size_t P = passes.size();
				firstTask.assign( 1 , 0 ) , taskPass.clear();
				if( near.size()<P ) near.resize( P );
				for( std::size_t g=0 , p=0 ; p<P ; p++ )
				{
					const ColourPieces &cp = *passes[p].pieces;
					const std::size_t n = cp.first[ passes[p].colour+1 ] - cp.first[ passes[p].colour ];
					firstTask.push_back( firstTask.back()+n );
					taskPass.insert( taskPass.end() , n , p );
					// Within a block's sweep the pass before stands between this one and all earlier ones.
					if( g<groupBegin.size() && groupBegin[g]==p ) directWaits( g++ , reach );
					else near[p].assign( 1 , p-1 );
				}
			}
			std::size_t tasks( void ) const { return firstTask.back(); }
			std::size_t piece( std::size_t task ) const { const PiecePass< Matrix > &pass = passes[ taskPass[task] ] ; return pass.pieces->first[ pass.colour ] + ( task-firstTask[ taskPass[task] ] ); }
			// Calls after( j ) for the tasks that task waits for directly (after order).
			template< typename After >
			void waits( std::size_t task , int reach , After &&after ) const
			{
				const ColourPieces &cp = *passes[ taskPass[task] ].pieces;
				const std::size_t k = piece( task );
				const int lo = cp.xLo[k]-reach , hi = cp.xHi[k]+reach;
				for( std::size_t q : near[ taskPass[task] ] )
				{
					const ColourPieces &cq = *passes[q].pieces;
					const std::size_t f = cq.first[ passes[q].colour ] , e = cq.first[ passes[q].colour+1 ];
					// The pieces of pass q whose claims meet [lo, hi] form one run.
					const std::size_t j0 = static_cast< std::size_t >( std::lower_bound( cq.xHi.begin()+static_cast< std::ptrdiff_t >( f ) , cq.xHi.begin()+static_cast< std::ptrdiff_t >( e ) , lo ) - cq.xHi.begin() );
					const std::size_t j1 = static_cast< std::size_t >( std::upper_bound( cq.xLo.begin()+static_cast< std::ptrdiff_t >( f ) , cq.xLo.begin()+static_cast< std::ptrdiff_t >( e ) , hi ) - cq.xLo.begin() );
					for( std::size_t j=j0 ; j<j1 ; j++ ) after( firstTask[q] + ( j-f ) );
				}
			}
			void run( int reach , unsigned int threads , std::size_t fillerCount=0 , const std::function< void ( unsigned int , std::size_t ) > &filler={} )
			{
				order( reach );
				auto relax = [&]( std::size_t task )
				{
					const PiecePass< Matrix > &pass = passes[ taskPass[task] ];
					const std::size_t k = piece( task );
					GaussSeidelRows( *pass.matrix , pass.pieces->rows.data() , pass.pieces->begin[k] , pass.pieces->begin[k+1] , pass.reciprocalDiagonal , pass.b , pass.x );
				};
				runOwned( reach , threads , fillerCount , filler , relax );
			}

			// Per task: free, taken, or ended; and the tasks each thread owns, in order.
			enum : std::uint8_t { Free , Taken , Ended };
			std::unique_ptr< std::atomic< std::uint8_t >[] > state;
			std::size_t stateSize = 0;
			std::vector< std::vector< std::size_t > > owned , ownDeps;
			// Set, the task runs go to this team instead of a parallel loop each.
			RunTeam *kept = nullptr;

			// Each thread owns the same stretch of axis 0 in every pass (the pieces of a
			// class split evenly over the team in order), so that the unknowns and rows
			// it relaxes are mostly the ones it relaxed and read in the passes before.
			// A thread takes its own tasks in order as they become ready, fills the gaps
			// with fillers, and only after a while takes the lowest task nobody has
			// taken: that one waits on ended or running tasks only, so the run ends
			// even if the team has fewer threads than asked for.
			template< typename Relax >
			void runOwned( int reach , unsigned int threads , std::size_t fillerCount , const std::function< void ( unsigned int , std::size_t ) > &filler , Relax &relax )
			{
				const std::size_t count = tasks();
				if( stateSize<count ) state.reset( new std::atomic< std::uint8_t >[ count ] ) , stateSize = count;
				for( std::size_t i=0 ; i<count ; i++ ) state[i].store( Free , std::memory_order_relaxed );
				if( owned.size()<threads ) owned.resize( threads ) , ownDeps.resize( threads );
				for( unsigned int t=0 ; t<threads ; t++ ) owned[t].clear();
				for( std::size_t p=0 ; p<passes.size() ; p++ )
				{
					const std::size_t n = firstTask[p+1]-firstTask[p];
					for( std::size_t i=0 ; i<n ; i++ ) owned[ i*threads/n ].push_back( firstTask[p]+i );
				}
				std::atomic< std::size_t > lowest( 0 );
				TeamWork team( fillerCount );
				auto ready = [&]( std::size_t task , std::memory_order order=std::memory_order_acquire )
				{
					bool r = true;
					waits( task , reach , [&]( std::size_t j ){ r = r && state[j].load( order )==Ended; } );
					return r;
				};
				auto take = [&]( std::size_t task ){ std::uint8_t f = Free ; return state[task].compare_exchange_strong( f , Taken , std::memory_order_relaxed ); };
				// Idle threads sleep on epoch, which moves when a task ends and one sleeps.
				std::atomic< std::uint32_t > epoch( 0 );
				std::atomic< unsigned int > sleepers( 0 );
				auto finish = [&]( std::size_t task )
				{
					try{ relax( task ); }
					catch( ... ){ team.keep(); }
					state[task].store( Ended , std::memory_order_seq_cst );
					if( sleepers.load( std::memory_order_seq_cst ) ){ epoch.fetch_add( 1 , std::memory_order_seq_cst ) ; epoch.notify_all(); }
				};
				// The lowest free task: everything below it has ended or is running.
				auto lowestFree = [&]( void )
				{
					std::size_t j = lowest.load( std::memory_order_relaxed );
					while( j<count && state[j].load( std::memory_order_relaxed )!=Free ) j++;
					for( std::size_t l=lowest.load( std::memory_order_relaxed ) ; l<j && !lowest.compare_exchange_weak( l , j , std::memory_order_relaxed ) ; );
					return j;
				};
				// Pause rounds a thread waits on its own task before it takes another's or
				// sleeps: short, as on a loaded host a spinning thread holds a core that a
				// preempted one needs (256 rounds cost far more there than they saved).
				static constexpr unsigned int Patience = 16;
				// Down the waits from task d, the first task not taken: it, if every task it
				// waits for has ended, else count. A thread whose own task waits on a piece
				// nobody has taken takes that piece (or the free one it waits on), as its
				// owner is late: the lowest free task may lie far behind it.
				static constexpr int ChaseLinks = 4;
				auto blocker = [&]( std::size_t d )
				{
					for( int link=0 ; link<ChaseLinks ; link++ )
					{
						if( state[d].load( std::memory_order_relaxed )!=Free ) return count;
						std::size_t u = count;
						waits( d , reach , [&]( std::size_t j ){ if( u==count && state[j].load( std::memory_order_acquire )!=Ended ) u = j; } );
						if( u==count ) return d;
						d = u;
					}
					return count;
				};
				auto worker = [&]( unsigned int t )
				{
					const std::vector< std::size_t > &mine = owned[t];
					std::vector< std::size_t > &deps = ownDeps[t];
					std::size_t at = 0 , depAt = 0;
					bool listed = false;
					for( unsigned int spins=0 ; ; )
					{
						while( at<mine.size() && state[ mine[at] ].load( std::memory_order_relaxed )!=Free ) at++ , listed = false;
						if( at<mine.size() )
						{
							const std::size_t task = mine[at];
							if( !listed ){ deps.clear() , waits( task , reach , [&]( std::size_t j ){ deps.push_back( j ); } ) , depAt = 0 , listed = true; }
							while( depAt<deps.size() && state[ deps[depAt] ].load( std::memory_order_acquire )==Ended ) depAt++;
							if( depAt==deps.size() )
							{
								if( take( task ) ) finish( task );
								at++ , listed = false , spins = 0;
								continue;
							}
						}
						if( team.runFiller( t , filler ) ){ spins = 0 ; continue; }
						if( ++spins<Patience ){ ThreadPool::Pause() ; continue; }
						if( at<mine.size() )
						{
							const std::size_t b = blocker( deps[depAt] );
							if( b<count && take( b ) ){ finish( b ) ; spins = 0 ; continue; }
						}
						const std::size_t j = lowestFree();
						if( j==count ) break;
						if( ready( j ) && take( j ) ){ finish( j ) ; spins = 0 ; continue; }
						// Asleep until a task ends: a preempted thread's neighbours give up its core.
						const std::uint32_t e = epoch.load( std::memory_order_seq_cst );
						sleepers.fetch_add( 1 , std::memory_order_seq_cst );
						// Sequentially consistent against finish's store and load: either this
						// sees the task ended or finish sees the sleeper (no fence: TSan lacks it).
						const std::size_t k = lowestFree();
						constexpr std::memory_order Sc = std::memory_order_seq_cst;
						if( k<count && !ready( k , Sc ) && !( at<mine.size() && ready( mine[at] , Sc ) ) ) epoch.wait( e , Sc );
						sleepers.fetch_sub( 1 , std::memory_order_seq_cst );
						spins = Patience/2;
					}
					while( team.runFiller( t , filler ) );
				};
				if( kept ) kept->run( worker );
				else ThreadPool::ParallelFor( 0 , threads , [&]( unsigned int , std::size_t t ){ worker( static_cast< unsigned int >( t ) ); } , threads , ThreadPool::parallelType , ThreadPool::Static , 1 );
				team.rethrow();
			}
		};

		// The set-up runs of a task run's blocks, each block's runs cut into one
		// stretch per thread. A thread handed a filler takes the next run of its own
		// stretches, block by block, and only then one of another's: its key's
		// windows stay current from one run to the next, where runs handed out in
		// order to whichever thread asks land far apart. With as many fillers as
		// runs, every filler finds one.
		struct RunShares
		{
			struct alignas( 64 ) Share { std::atomic< std::size_t > next{ 0 }; std::size_t end = 0; };
			std::unique_ptr< Share[] > shares;
			std::size_t capacity = 0 , blocks = 0;
			unsigned int threads = 1;

			void reset( const std::vector< std::size_t > &runs , unsigned int teamThreads )
			{
				threads = std::max< unsigned int >( 1 , teamThreads ) , blocks = runs.size();
				if( capacity<blocks*threads ) shares.reset( new Share[ blocks*threads ] ) , capacity = blocks*threads;
				for( std::size_t f=0 ; f<blocks ; f++ ) for( unsigned int t=0 ; t<threads ; t++ )
				{
					Share &share = shares[ f*threads+t ];
					share.next.store( runs[f]*t/threads , std::memory_order_relaxed ) , share.end = runs[f]*(t+1)/threads;
				}
			}
			// Block and run within it for thread t; false once every run is taken.
			bool claim( unsigned int t , std::size_t &block , std::size_t &run )
			{
				for( unsigned int u=0 ; u<threads ; u++ ) for( std::size_t f=0 ; f<blocks ; f++ )
				{
					Share &share = shares[ f*threads + ( t+u )%threads ];
					if( share.next.load( std::memory_order_relaxed )>=share.end ) continue;
					const std::size_t i = share.next.fetch_add( 1 , std::memory_order_relaxed );
					if( i<share.end ){ block = f , run = i ; return true; }
				}
				return false;
			}
		};

		// Stands for "no geometry": the passes of a step end at barriers.
		struct NoRowGeometry {};
	}

	// Sliced Gauss-Seidel over the blocks of a schedule. nodes( b ) gives the
	// node range [nb, ne) of block b; build( b , nb , ne , M , diagR , rhs ) fills
	// the block's rows (columns relative to nb), reciprocal diagonal and
	// prolongation constraints; colour( nb , ne , lists ) appends the block's
	// colour classes. Relaxes solution in place; returns the iteration count.
	// With a RowGeometry the pieces of a step's passes wait only for the pieces
	// they touch (with more than one thread of OpenMP or Async); the result is
	// the same. A RowRunBuilder's blocks are then filled by the team in the gaps
	// of the passes of the run of steps before theirs (their matrices kept
	// resident beside the relaxed ones), and the set-up time is the team's time
	// spent on them.
	template< typename Matrix , typename NodeRange , typename Builder , typename Colourer , typename Weights , typename Dot , typename Geometry >
	int SlicedGaussSeidel( const SlicedGSSchedule &schedule , NodeRange &&nodes , Builder &&build , Colourer &&colour , const Weights &weights ,
		float *solution , const float *constraints , Dot dot , FEMTreeSolverStats &stats , const Geometry &geometry )
	{
		constexpr bool HasGeometry = !std::is_same_v< Geometry , SolverDetail::NoRowGeometry >;
		constexpr bool RowRuns = RowRunBuilder< std::remove_cvref_t< Builder > , Matrix >;
		// Pieces of at least PieceRows rows, at most PiecesPerThread per thread and colour class.
		static constexpr std::size_t PieceRows = 32 , PiecesPerThread = 4;
		// Rows per run of a block's set-up: short, as a run delays the pass piece its thread waits for.
		static constexpr std::size_t SetUpRows = 8;
		const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
		const bool dataflow = HasGeometry && threads>1 && ( ThreadPool::parallelType==ThreadPool::OpenMP || ThreadPool::parallelType==ThreadPool::Async );
		const bool ahead = RowRuns && dataflow;
		// Ahead, the passes of StepsPerRun steps go in one task run: a step's
		// passes start while the last step's end, and the team starts and joins
		// once per run. A run fills the blocks of the next run's steps.
		static constexpr std::int64_t StepsPerRun = 4;
		const std::int64_t runSteps = ahead ? StepsPerRun : 1;
		// The matrix slots hold the blocks a run relaxes and the next run's, which
		// it fills; with norms also the blocks whose residual after the next run
		// measures.
		const bool deferAfter = ahead && schedule.norms;
		const std::int64_t ring = ahead ? std::max< std::int64_t >( 1 , std::min< std::int64_t >( schedule.blockCount , schedule.slots+2*runSteps-1+( deferAfter ? runSteps : 0 ) ) ) : schedule.slots;
		auto slotOf = [ring]( std::int64_t b ){ return static_cast< std::size_t >( SlicedGSSchedule::Mod( b , ring ) ); };
		// The colour sets of a run's blocks are all built before it runs; colouring
		// ahead, the run also colours the next run's blocks (and holds their sets).
		constexpr bool ColoursHere = HereColourer< std::remove_cvref_t< Colourer > >;
		const bool colourAhead = ColoursHere && ahead;
		const std::int64_t colourRing = schedule.colourSets ? std::min< std::int64_t >( schedule.blockCount , schedule.colourSets+runSteps-1+( colourAhead ? runSteps : 0 ) ) : 0;
		auto colourOf = [colourRing]( std::int64_t b ){ return static_cast< std::size_t >( SlicedGSSchedule::Mod( b , colourRing ) ); };
		std::vector< SolverDetail::ColourPieces > pieceSets( dataflow ? static_cast< std::size_t >( colourRing ) : 0 );
		SolverDetail::PiecePassRunner< Matrix > runner;
		using SolverDetail::ColourLists;
		stats.setupTime = stats.relaxTime = 0;
		std::vector< Matrix > matrices( static_cast< std::size_t >( ring ) );
		std::vector< ColourLists > colourSets( static_cast< std::size_t >( colourRing ) );
		// The block each colour set was last built for.
		std::vector< std::int64_t > colouredBlock( static_cast< std::size_t >( colourRing ) , std::numeric_limits< std::int64_t >::min() );
		double rhsSum = 0 , before = 0 , after = 0;

		std::size_t maxNodes = 0;
		for( std::int64_t b=schedule.firstBlock ; b<schedule.endBlock ; b++ )
		{
			const std::pair< int , int > r = nodes( b );
			if( r.second>r.first ) maxNodes = std::max< std::size_t >( maxNodes , static_cast< std::size_t >( r.second-r.first ) );
		}
		if( maxNodes>static_cast< std::size_t >( std::numeric_limits< int >::max() ) ) SV_ERROR( "more entries in a block than can be indexed in " , 4 , " bytes" );
		std::vector< std::vector< float > > diagR( matrices.size() , std::vector< float >( maxNodes ) ) , rhs( matrices.size() , std::vector< float >( maxNodes ) );
		// Per thread, the seconds spent on set-up runs inside the relaxation's task runs.
		std::vector< PerThreadSum< double > > setUpBusy( threads ) , normBusy( threads );
		// Rows per run of a residual measured beside the relaxation, and the runs' partial sums.
		static constexpr std::size_t ResidualRows = 64;
		struct RunSums { double rhs = 0 , before = 0 , after = 0; };
		std::vector< RunSums > runSums;
		// Counting, each slot's bytes per sweep, added up as its rows are filled.
		std::atomic< std::uint64_t > *const counter = SolverDetail::RelaxedBytes;
		std::vector< std::atomic< std::uint64_t > > slotBytes( counter ? matrices.size() : 0 );

		struct Visitor
		{
			const SlicedGSSchedule &s;
			NodeRange &nodes;
			Builder &build;
			Colourer &colour;
			const Weights &weights;
			float *solution;
			const float *constraints;
			Dot dot;
			FEMTreeSolverStats &stats;
			std::vector< Matrix > &matrices;
			std::vector< ColourLists > &colourSets;
			std::vector< std::vector< float > > &diagR , &rhs;
			double &rhsSum , &before , &after;
			const Geometry &geometry;
			const bool dataflow , ahead;
			const unsigned int threads;
			std::vector< SolverDetail::ColourPieces > &pieceSets;
			SolverDetail::PiecePassRunner< Matrix > &runner;
			std::vector< PerThreadSum< double > > &setUpBusy , &normBusy;
			std::vector< RunSums > &runSums;
			const bool deferAfter;
			decltype( slotOf ) slotIndex;
			decltype( colourOf ) colourIndex;
			const std::int64_t runSteps;
			std::atomic< std::uint64_t > *const counter;
			std::vector< std::atomic< std::uint64_t > > &slotBytes;
			double relaxStart = 0;
			// The step's relaxations, run together at the end of the group.
			std::vector< GaussSeidelPass< Matrix , float > > passes;
			// Sweep position of the next set-up, and the blocks whose rows the next task run fills.
			std::int64_t position = 0 , step = 0;
			std::vector< std::int64_t > fills;
			// Blocks whose residual after their relaxations is measured in the next task run
			// (their reads lie beyond every later write), and those the run after measures.
			std::vector< std::int64_t > afterRun , afterLater;
			// Per filler block: its first run of fillers.
			std::vector< std::size_t > fillerBegin;
			const bool colourAhead;
			std::vector< std::int64_t > &colouredBlock;
			// The blocks the next run colours, coloured in this run's fillers.
			std::vector< std::int64_t > colourFills;
			// The next run's set-up runs, by thread.
			SolverDetail::RunShares runShares;
			std::vector< std::size_t > fillRuns;

			// Rows [r0, r1) of block b, right-hand side and weighted diagonal included.
			void rowRun( unsigned int thread , std::int64_t b , std::size_t r0 , std::size_t r1 )
			{
				if constexpr( RowRuns )
				{
					const std::size_t k = slotIndex( b );
					const int nb = nodes( b ).first;
					build.rows( thread , b , nb , r0 , r1 , matrices[k] , diagR[k].data() , rhs[k].data() );
					SolverDetail::FinishRowRun( matrices[k] , static_cast< std::size_t >( nb ) , r0 , r1 , constraints , rhs[k].data() , diagR[k].data() , weights );
					if( counter ) slotBytes[k].fetch_add( SolverDetail::RelaxedRowBytes( matrices[k] , r0 , r1 ) , std::memory_order_relaxed );
				}
			}
			// Block b's rows now, its runs spread over a parallel loop.
			void buildNow( std::int64_t b )
			{
				const std::size_t k = slotIndex( b );
				const std::pair< int , int > r = nodes( b );
				const std::size_t nb = static_cast< std::size_t >( r.first ) , ne = static_cast< std::size_t >( std::max( r.first , r.second ) );
				if constexpr( RowRuns )
				{
					build.prepare( b , r.first , r.second , matrices[k] );
					if( counter ) slotBytes[k] = 0;
					const std::size_t runs = ( ne-nb+SetUpRows-1 ) / SetUpRows;
					ThreadPool::ParallelFor( 0 , runs , [&]( unsigned int t , std::size_t j ){ rowRun( t , b , j*SetUpRows , std::min( ne-nb , (j+1)*SetUpRows ) ); } , runs>1 ? threads : 1u );
				}
				else
				{
					build( b , r.first , r.second , matrices[k] , diagR[k].data() , rhs[k].data() );
					SolverDetail::FinishRows( matrices[k] , nb , ne , constraints , rhs[k].data() , diagR[k].data() , weights );
					if( counter ) slotBytes[k] = SolverDetail::RelaxedRowBytes( matrices[k] , 0 , ne-nb );
				}
			}
			void residualBefore( std::int64_t b )
			{
				const std::size_t k = slotIndex( b );
				SolverDetail::ResidualSums( matrices[k] , solution+nodes( b ).first , rhs[k].data() , dot , &rhsSum , before );
			}
			void setUp( std::int64_t b )
			{
				const double t0 = WallTime();
				// Ahead, only the first run's blocks are built here; the others were filled in the run before.
				if( !ahead ) buildNow( b );
				else if( position==0 ) for( std::int64_t u=0 ; u<std::min( runSteps , s.blockCount ) ; u++ ) buildNow( s.block( u ) );
				stats.setupTime += WallTime() - t0;
				// Ahead, a block's residual before is measured as its rows are filled: the run
				// that fills them writes only nodes its rows do not reach.
				if( s.norms && !ahead ) residualBefore( b );
				else if( s.norms && position==0 ) for( std::int64_t u=0 ; u<std::min( runSteps , s.blockCount ) ; u++ ) residualBefore( s.block( u ) );
				position++;
			}
			void relaxBegin( void )
			{
				if( step%runSteps ) return;
				passes.clear() , runner.clear();
				if constexpr( RowRuns ) if( ahead )
				{
					const double t0 = WallTime();
					fills.clear();
					for( std::int64_t u=step+runSteps ; u<std::min( step+2*runSteps , s.blockCount ) ; u++ )
					{
						const std::int64_t b = s.block( u );
						const std::pair< int , int > q = nodes( b );
						build.prepare( b , q.first , q.second , matrices[ slotIndex( b ) ] );
						if( counter ) slotBytes[ slotIndex( b ) ] = 0;
						fills.push_back( b );
					}
					afterRun.swap( afterLater ) , afterLater.clear();
					stats.setupTime += WallTime() - t0;
				}
				colourFills.clear();
				// The schedule colours the block at sweep position t - normReach in step t.
				if( colourAhead && s.iters>0 ) for( std::int64_t t=step+runSteps ; t<std::min( step+2*runSteps , s.steps ) ; t++ )
				{
					const std::int64_t p0 = t - s.normReach;
					if( p0>=0 && p0<s.blockCount ) colourFills.push_back( s.block( p0 ) );
				}
				relaxStart = WallTime();
			}
			void colour_( std::int64_t b )
			{
				if( colourAhead && colouredBlock[ colourIndex( b ) ]==b ) return;
				colourBlock( b , false );
			}
			void colourBlock( std::int64_t b , bool here )
			{
				const std::size_t c = colourIndex( b );
				ColourLists &set = colourSets[c];
				for( auto &l : set ) l.clear();
				const std::pair< int , int > r = nodes( b );
				if constexpr( ColoursHere ){ if( here ) colour.colourHere( r.first , r.second , set ) ; else colour( r.first , r.second , set ); }
				else colour( r.first , r.second , set );
				if constexpr( HasGeometry ) if( dataflow )
					pieceSets[c].build( set , static_cast< std::size_t >( r.first ) , geometry.position , PieceRows , PiecesPerThread*threads );
				colouredBlock[c] = b;
			}
			void relax( std::int64_t g )
			{
				const std::size_t k = slotIndex( g ) , c = colourIndex( g );
				if( counter ) counter->fetch_add( slotBytes[k].load( std::memory_order_relaxed ) , std::memory_order_relaxed );
				if( dataflow ) runner.append( matrices[k] , pieceSets[c] , diagR[k].data() , rhs[k].data() , solution + nodes( g ).first , s.forward );
				else AppendGaussSeidelSweep( passes , matrices[k] , colourSets[c] , diagR[k].data() , rhs[k].data() , solution + nodes( g ).first , s.forward );
			}
			void relaxEnd( void )
			{
				step++;
				if( step%runSteps && step<s.steps ) return;
				// Busy seconds of set-up runs, and of norm runs (counted in neither figure, as outside the runs).
				double busy = 0 , normShare = 0;
				if constexpr( HasGeometry ) if( dataflow )
				{
					// Fillers: the colouring of the next run's blocks (first, as each is long),
					// the runs of the residual after of the blocks whose relaxations the last
					// run ended, then the runs of the next run's blocks' rows (with their
					// residual before).
					const std::size_t colourCount = colourFills.size();
					fillerBegin.assign( 1 , 0 );
					for( std::size_t k=0 ; k<colourCount ; k++ ) fillerBegin.push_back( k+1 );
					for( std::int64_t a : afterRun ) fillerBegin.push_back( fillerBegin.back() + ( matrices[ slotIndex( a ) ].rows()+ResidualRows-1 ) / ResidualRows );
					for( std::int64_t b : fills ) fillerBegin.push_back( fillerBegin.back() + ( rowCount( b )+SetUpRows-1 ) / SetUpRows );
					const std::size_t fillers = fillerBegin.back() , afters = colourCount+afterRun.size();
					if( s.norms ) runSums.assign( fillers , RunSums() );
					fillRuns.clear();
					for( std::size_t f=0 ; f<fills.size() ; f++ ) fillRuns.push_back( fillerBegin[afters+f+1]-fillerBegin[afters+f] );
					runShares.reset( fillRuns , threads );
					if( fillers )
					{
						runner.run( geometry.reach , threads , fillers , [&]( unsigned int t , std::size_t j )
						{
							const std::size_t g = static_cast< std::size_t >( std::upper_bound( fillerBegin.begin() , fillerBegin.end() , j ) - fillerBegin.begin() ) - 1;
							const std::size_t i = j-fillerBegin[g];
							if( g<colourCount ){ colourBlock( colourFills[g] , true ) ; return; }
							const auto t0 = std::chrono::steady_clock::now();
							if( g<afters )
							{
								const std::int64_t a = afterRun[g-colourCount];
								const std::size_t k = slotIndex( a ) , an = matrices[k].rows();
								SolverDetail::ResidualRowSums( matrices[k] , i*ResidualRows , std::min( an , (i+1)*ResidualRows ) , solution + nodes( a ).first , rhs[k].data() , dot , nullptr , runSums[j].after );
								normBusy[t].value += std::chrono::duration< double >( std::chrono::steady_clock::now() - t0 ).count();
								return;
							}
							// This filler stands for any one of the set-up runs: the thread's own next one.
							std::size_t f = 0 , run = 0;
							if( !runShares.claim( t , f , run ) ) return;
							const std::int64_t b = fills[f];
							const std::size_t r0 = run*SetUpRows , r1 = std::min( rowCount( b ) , (run+1)*SetUpRows ) , jr = fillerBegin[afters+f] + run;
							rowRun( t , b , r0 , r1 );
							setUpBusy[t].value += std::chrono::duration< double >( std::chrono::steady_clock::now() - t0 ).count();
							if( s.norms )
							{
								const auto t1 = std::chrono::steady_clock::now();
								const std::size_t k = slotIndex( b );
								SolverDetail::ResidualRowSums( matrices[k] , r0 , r1 , solution + nodes( b ).first , rhs[k].data() , dot , &runSums[jr].rhs , runSums[jr].before );
								normBusy[t].value += std::chrono::duration< double >( std::chrono::steady_clock::now() - t1 ).count();
							}
						} );
					}
					else runner.run( geometry.reach , threads );
					for( PerThreadSum< double > &p : setUpBusy ) busy += p.value , p.value = 0;
					for( PerThreadSum< double > &p : normBusy ) normShare += p.value , p.value = 0;
					// Added in run order, not in the order the team ended them.
					for( const RunSums &r : runSums ) rhsSum += r.rhs , before += r.before , after += r.after;
					runSums.clear() , fills.clear() , afterRun.clear() , colourFills.clear();
				}
				if( !dataflow ) RunGaussSeidelPasses( passes );
				// The set-up's share of the run: its busy time spread over the team.
				const double wall = WallTime() - relaxStart , setUp = std::min( wall , busy / threads );
				stats.setupTime += setUp;
				stats.relaxTime += std::max( 0. , wall - setUp - normShare / threads );
			}
			std::size_t rowCount( std::int64_t b ){ const std::pair< int , int > q = nodes( b ) ; return static_cast< std::size_t >( std::max( 0 , q.second-q.first ) ); }
			void residualAfter( std::int64_t q )
			{
				if( deferAfter ){ afterLater.push_back( q ) ; return; }
				measureAfter( q );
			}
			void measureAfter( std::int64_t q )
			{
				const std::size_t k = slotIndex( q );
				SolverDetail::ResidualSums( matrices[k] , solution + nodes( q ).first , rhs[k].data() , dot , nullptr , after );
			}
		};
		// The schedule calls colour(); forward it to the member that does not clash with the callable's name.
		struct Forward
		{
			Visitor &v;
			void setUp( std::int64_t b ){ v.setUp( b ); }
			void relaxBegin( void ){ v.relaxBegin(); }
			void colour( std::int64_t b ){ v.colour_( b ); }
			void relax( std::int64_t b ){ v.relax( b ); }
			void relaxEnd( void ){ v.relaxEnd(); }
			void residualAfter( std::int64_t b ){ v.residualAfter( b ); }
		};
		Visitor visitor{ schedule , nodes , build , colour , weights , solution , constraints , dot , stats , matrices , colourSets , diagR , rhs , rhsSum , before , after ,
			geometry , dataflow , ahead , threads , pieceSets , runner , setUpBusy , normBusy , runSums , deferAfter , slotOf , colourOf , runSteps , counter , slotBytes , 0. , {} , 0 , 0 , {} , {} , {} , {} , colourAhead , colouredBlock , {} , {} , {} };
		// Past the first task run, a step of a depth run ahead with colours made
		// ahead calls no parallel loop but its task run: the steps after the first
		// run go on one team kept for the depth.
		const std::int64_t split = std::min( runSteps , schedule.steps );
		if( ahead && colourAhead && split<schedule.steps )
		{
			schedule.run( Forward{ visitor } , 0 , split );
			SolverDetail::RunTeam team;
			runner.kept = &team;
			team.drive( threads , ThreadPool::parallelType , [&]{ schedule.run( Forward{ visitor } , split , schedule.steps ); } );
			runner.kept = nullptr;
		}
		else schedule.run( Forward{ visitor } );
		// The last run's blocks, whose relaxations have all ended.
		for( std::int64_t q : visitor.afterRun ) visitor.measureAfter( q );
		for( std::int64_t q : visitor.afterLater ) visitor.measureAfter( q );
		if( schedule.norms ) stats.rhsSquareNorm = rhsSum , stats.residualSquareNormBefore = before , stats.residualSquareNormAfter = after;
		return static_cast< int >( schedule.iters );
	}

	template< typename Matrix , typename NodeRange , typename Builder , typename Colourer , typename Weights , typename Dot >
	int SlicedGaussSeidel( const SlicedGSSchedule &schedule , NodeRange &&nodes , Builder &&build , Colourer &&colour , const Weights &weights ,
		float *solution , const float *constraints , Dot dot , FEMTreeSolverStats &stats )
	{
		return SlicedGaussSeidel< Matrix >( schedule , nodes , build , colour , weights , solution , constraints , dot , stats , SolverDetail::NoRowGeometry() );
	}

	// Gauss-Seidel over a whole depth [begin, end) with one matrix: build( M ,
	// diagR , rhs ) fills the depth's rows, reciprocal diagonal and prolongation
	// constraints, colour( lists ) its colour classes. Returns iters.
	template< typename Matrix , typename Builder , typename Colourer , typename Weights , typename Dot >
	int FullDepthGaussSeidel( int begin , int end , Builder &&build , Colourer &&colour , const Weights &weights , float *solution , const float *constraints ,
		int iters , bool forward , Dot dot , FEMTreeSolverStats &stats , bool norms )
	{
		stats.setupTime = stats.relaxTime = 0;
		const std::size_t nb = static_cast< std::size_t >( begin ) , ne = static_cast< std::size_t >( std::max( begin , end ) );
		Matrix M;
		const double t0 = WallTime();
		std::vector< float > diagR( ne-nb ) , rhs( ne-nb );
		build( M , diagR.data() , rhs.data() );
		SolverDetail::FinishRows( M , nb , ne , constraints , rhs.data() , diagR.data() , weights );
		stats.setupTime += WallTime() - t0;
		SolverDetail::ColourLists lists;
		colour( lists );
		float *x = solution + nb;
		double rhsSum = 0 , before = 0 , after = 0;
		if( norms ) SolverDetail::ResidualSums( M , x , rhs.data() , dot , &rhsSum , before );
		const double t2 = WallTime();
		std::vector< GaussSeidelPass< Matrix , float > > passes;
		for( int i=0 ; i<iters ; i++ )
		{
			passes.clear();
			AppendGaussSeidelSweep( passes , M , lists , diagR.data() , rhs.data() , x , forward );
			RunGaussSeidelPasses( passes );
		}
		stats.relaxTime += WallTime() - t2;
		if( norms )
		{
			SolverDetail::ResidualSums( M , x , rhs.data() , dot , nullptr , after );
			stats.rhsSquareNorm = rhsSum , stats.residualSquareNormBefore = before , stats.residualSquareNormAfter = after;
		}
		return iters;
	}

	// Conjugate gradients over a whole depth [begin, end) of signature S:
	// build( M , rhs ) fills the rows and the prolongation constraints. The
	// operator adds the mean when the depth is complete, nothing fixes the
	// constant and the system vanishes on constants. Returns the iterations done.
	template< unsigned int S , typename Matrix , typename Builder , typename Dot >
	int DepthConjugateGradients( int depth , int begin , int end , Builder &&build , float *solution , const float *constraints , int iters , double accuracy ,
		bool screeningFixesConstant , bool vanishesOnConstants , Dot dot , FEMTreeSolverStats &stats , bool norms )
	{
		const std::size_t nb = static_cast< std::size_t >( begin ) , ne = static_cast< std::size_t >( std::max( begin , end ) );
		Matrix M;
		stats.relaxTime = stats.setupTime = 0;
		const double t0 = WallTime();
		std::vector< float > rhs( ne-nb );
		build( M , rhs.data() );
		SolverDetail::FinishRows( M , nb , ne , constraints , rhs.data() , nullptr , TrivialSORWeights() );
		stats.setupTime = WallTime() - t0;
		const double t2 = WallTime();
		const double eps = SolverCGTolerance( accuracy , M.rows() );
		std::size_t nonEmpty = 0;
		for( std::size_t r=0 ; r<M.rows() ; r++ ) if( M.rowSize( r ) ) nonEmpty++;
		const bool addMean = SolverAddsMean< S >( depth , nonEmpty , screeningFixesConstant , vanishesOnConstants );
		float *x = solution + nb;
		double rhsSum = 0 , before = 0 , after = 0;
		if( norms ) SolverDetail::ResidualSums( M , x , rhs.data() , dot , &rhsSum , before );
		// A negative count widens to a huge one and is cut to the non-empty rows.
		const std::uint64_t k = std::min< std::uint64_t >( static_cast< std::uint64_t >( static_cast< std::int64_t >( iters ) ) , nonEmpty );
		int result = 0;
		if( k>0 ) result = static_cast< int >( SolveCG( SPDFunctor< Matrix >( M , addMean ) , M.rows() , rhs.data() , k , x , eps , dot ) );
		stats.relaxTime = WallTime() - t2;
		if( norms )
		{
			SolverDetail::ResidualSums( M , x , rhs.data() , dot , nullptr , after );
			stats.rhsSquareNorm = rhsSum , stats.residualSquareNormBefore = before , stats.residualSquareNormAfter = after;
		}
		return result;
	}
}
