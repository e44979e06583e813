// The solvers' parallel kernels on one thread and on all threads: conjugate
// gradients (50 iterations) and sliced Gauss-Seidel (one slice per block, 8
// iterations, residual norms) on a 27-point system over a 64³ grid sliced
// along z, and the multi-colour ordering of a complete depth-6 tree level.
// Prints seconds, residual reductions and the speed-up from 1 thread to all
// threads (--threads=N sets "all"; the hardware's count by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "FEMTree.h"
#include "FEMTree.SolverGS.h"

using namespace Sorvane;

namespace
{
	struct Entry { int column ; float value; };

	// Row-compressed matrix with the operations the solver cores call.
	struct CSR
	{
		// Starts with a single 0 so that an empty matrix has zero rows; with no offset at all,
		// size()-1 would wrap around.
		std::vector< std::size_t > start{ 0 };
		std::vector< Entry > entries;
		std::size_t rows( void ) const { return start.size()-1; }
		std::size_t rowSize( std::size_t r ) const { return start[r+1]-start[r]; }
		const Entry *begin( std::size_t r ) const { return entries.data()+start[r]; }
		const Entry *end( std::size_t r ) const { return entries.data()+start[r+1]; }
		// Bit 0 of flags adds to out instead of overwriting it. Each row writes only its own
		// out[i], so rows need no locking, but in and out must not overlap.
		void multiply( const float *in , float *out , char flags=0 ) const
		{
			ThreadPool::ParallelFor( 0 , rows() , [&]( unsigned int , std::size_t i )
			{
				float s = 0;
				for( const Entry *e=begin( i ) ; e!=end( i ) ; e++ ) s += in[ e->column ] * e->value;
				out[i] = ( flags & 1 ) ? out[i]+s : s;
			} );
		}
		// Colours run one after another and the rows of one colour in parallel, so no two rows in
		// a list may be coupled: one thread would read an unknown another is writing. A backward
		// pass takes the colours in reverse.
		void gsIteration( const std::vector< std::vector< std::size_t > > &colours , const float *diagR , const float *b , float *x , bool forward ) const
		{
			for( std::size_t k=0 ; k<colours.size() ; k++ )
			{
				const std::vector< std::size_t > &list = colours[ forward ? k : colours.size()-1-k ];
				ThreadPool::ParallelFor( 0 , list.size() , [&]( unsigned int , std::size_t p )
				{
					const std::size_t i = list[p];
					float t = b[i];
					for( const Entry *e=begin( i ) ; e!=end( i ) ; e++ ) t -= x[ e->column ] * e->value;
					// t had the whole row subtracted, diagonal included, so it is the row's
					// residual and the update is added. With diagonal 2, x 1, b 6 and no
					// neighbours, t is 4 and x becomes 1+4*0.5 = 3.
					x[i] += t * diagR[i];
				} );
			}
		}
	};

	constexpr int Res = 64;
	// z varies slowest, so slice z is the contiguous range from z*4096 up to (z+1)*4096.
	inline int Index( int x , int y , int z ){ return x + Res*( y + Res*z ); }

	// The 27-point system of the whole grid, rows of nodes [nb, ne) with columns relative to nb.
	void Rows( int nb , int ne , CSR &M , float *diagR )
	{
		M.start.assign( 1 , 0 ) , M.entries.clear();
		for( int i=nb ; i<ne ; i++ )
		{
			const int x = i%Res , y = ( i/Res )%Res , z = i/( Res*Res );
			// The diagonal is 0.5 plus the magnitudes of the row's other entries, which keeps the
			// full symmetric system positive definite, as conjugate gradients require. An interior
			// row gets 0.5 + 6 + 12/2 + 8/3, about 15.17.
			float diag = 0.5f;
			for( int dz=-1 ; dz<=1 ; dz++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dx=-1 ; dx<=1 ; dx++ )
			{
				if( !dx && !dy && !dz ) continue;
				if( x+dx<0 || x+dx>=Res || y+dy<0 || y+dy>=Res || z+dz<0 || z+dz>=Res ) continue;
				const float v = -1.f / float( std::abs( dx )+std::abs( dy )+std::abs( dz ) );
				// Neighbours in the slice before nb get negative columns and those after the block
				// get columns past its end, so the vector a block is applied to must be readable
				// on both sides.
				M.entries.push_back( { Index( x+dx , y+dy , z+dz )-nb , v } );
				diag -= v;
			}
			M.entries.push_back( { i-nb , diag } );
			if( diagR ) diagR[i-nb] = 1.f / diag;
			M.start.push_back( M.entries.size() );
		}
	}
	// The colour is the parity of the three grid coordinates, e.g. (1,0,1) gives 1+4 = 5. Distinct
	// nodes of one colour are at least two steps apart on some axis, beyond the stencil's reach of
	// one.
	void Colours( int nb , int ne , std::vector< std::vector< std::size_t > > &lists )
	{
		lists.resize( 8 );
		for( int i=nb ; i<ne ; i++ )
		{
			const int x = i%Res , y = ( i/Res )%Res , z = i/( Res*Res );
			lists[ std::size_t( ( x&1 ) + 2*( y&1 ) + 4*( z&1 ) ) ].push_back( std::size_t( i-nb ) );
		}
	}

	constexpr int N = Res*Res*Res;
	// "All threads": --threads=N, the hardware's count by default.
	unsigned int AllThreads = HardwareThreadCount();
	std::vector< float > Rhs( N , 1.f );
	// Fastest seconds per run, and the last residual reduction, by name and thread count.
	std::map< std::string , std::map< unsigned int , double > > Seconds;
	std::map< std::string , double > Reduction;

	template< typename Run >
	void Measure( benchmark::State &state , const std::string &name , Run run )
	{
		const unsigned int saved = ThreadPool::threadCount;
		// A negative argument is resolved here, not at registration, because the benchmarks are
		// registered before main reads --threads.
		ThreadPool::threadCount = state.range( 0 )<0 ? AllThreads : static_cast< unsigned int >( state.range( 0 ) );
		ThreadPool::parallelType = ThreadPool::OpenMP;
		double best = 1e30;
		for( auto _ : state )
		{
			const auto t0 = std::chrono::steady_clock::now();
			run();
			best = std::min( best , std::chrono::duration< double >( std::chrono::steady_clock::now() - t0 ).count() );
		}
		// The library may call a benchmark repeatedly while it settles the iteration count; the
		// last call's value stays. If "all" is 1, both arguments share this key.
		Seconds[name][ ThreadPool::threadCount ] = best;
		ThreadPool::threadCount = saved;
	}

	void BM_ConjugateGradients( benchmark::State &state )
	{
		CSR M;
		Rows( 0 , N , M , nullptr );
		Measure( state , "conjugate gradients" , [&]
		{
			// Allocated inside the timed run so that each solve starts from zero.
			std::vector< float > x( N , 0.f );
			SolveCG( SPDFunctor< CSR >( M , false ) , N , Rhs.data() , 50 , x.data() , 0. , []( float a , float b ){ return a*b; } );
			benchmark::DoNotOptimize( x.data() );
		} );
	}

	void BM_SlicedGaussSeidel( benchmark::State &state )
	{
		const SlicedGSSchedule s = SlicedGSSchedule::Make( 1 , 0 , Res , 1 , 8 , true , false );
		Measure( state , "sliced Gauss-Seidel" , [&]
		{
			std::vector< float > x( N , 0.f );
			FEMTreeSolverStats stats;
			// Block b covers slice b, e.g. b=2 gives nodes 8192 to 12287. Rows are assembled
			// inside the callback, so the timing includes assembly.
			SlicedGaussSeidel< CSR >( s , []( std::int64_t b ){ return std::make_pair( int( b )*Res*Res , int( b+1 )*Res*Res ); } ,
				[]( std::int64_t , int nb , int ne , CSR &M , float *diagR , float *rhs ){ Rows( nb , ne , M , diagR ) ; for( int i=0 ; i<ne-nb ; i++ ) rhs[i] = 0; } ,
				[]( int nb , int ne , std::vector< std::vector< std::size_t > > &lists ){ Colours( nb , ne , lists ); } ,
				TrivialSORWeights() , x.data() , Rhs.data() , []( float a , float b ){ return a*b; } , stats );
			// The stats hold squared norms, so the root of their ratio is the reduction of the
			// norm itself: 1e-4 becomes 1e-2.
			Reduction["sliced Gauss-Seidel"] = std::sqrt( stats.residualSquareNormAfter / stats.residualSquareNormBefore );
			benchmark::DoNotOptimize( x.data() );
		} );
	}

	void BM_MultiColorOrdering( benchmark::State &state )
	{
		// Built on the first call, outside the timing, and kept for later calls and thread counts.
		static FEMTree< 3 , float > *tree = nullptr;
		if( !tree )
		{
			tree = new FEMTree< 3 , float >( 1 );
			tree->_raiseRoot();
			tree->_init();
			tree->_refineToDepth( tree->_firstAllocator() , 6 );
			tree->_sortAndReindex();
		}
		Measure( state , "multi-colour ordering" , [&]
		{
			std::vector< std::vector< std::size_t > > lists;
			tree->_setMultiColorIndices( UIntPack< 6 , 6 , 6 >() , tree->nodesBegin( 6 ) , tree->nodesEnd( 6 ) , lists );
			benchmark::DoNotOptimize( lists.data() );
		} );
	}

	// 1 thread, then all threads (-1).
	void Threads( benchmark::internal::Benchmark *b ){ b->Arg( 1 ) ; b->Arg( -1 ); }
}

// Wall time is what counts here, since the main thread's CPU time would miss the work of the other
// threads.
BENCHMARK( BM_ConjugateGradients )->Apply( Threads )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_SlicedGaussSeidel )->Apply( Threads )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_MultiColorOrdering )->Apply( Threads )->UseRealTime()->Unit( benchmark::kMillisecond );

int main( int argc , char **argv )
{
	// The flag is removed before the library sees the arguments, as it would be reported as
	// unrecognized. Stepping a back rechecks the argument that moved into the slot.
	for( int a=1 ; a<argc ; a++ ) if( std::string( argv[a] ).rfind( "--threads=" , 0 )==0 )
	{
		AllThreads = std::max( 1u , (unsigned int)std::stoul( std::string( argv[a] ).substr( 10 ) ) );
		for( int b=a ; b+1<argc ; b++ ) argv[b] = argv[b+1];
		argc-- , a--;
	}
	benchmark::Initialize( &argc , argv );
	if( benchmark::ReportUnrecognizedArguments( argc , argv ) ) return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	std::printf( "\n%d unknowns (64^3, 27-point rows); ordering: one complete depth-6 level\n" , N );
	for( const auto &[ name , byThreads ] : Seconds )
	{
		for( const auto &[ threads , seconds ] : byThreads ) std::printf( "  %-22s %3u threads %9.2f ms\n" , name.c_str() , threads , seconds*1e3 );
		if( byThreads.size()>1 )
		{
			// The map is sorted by thread count, so its first entry is the one-thread run and its
			// last the largest count. 80 ms against 20 ms on 8 threads prints 4.00x and 0.50.
			const unsigned int all = byThreads.rbegin()->first;
			const double speedUp = byThreads.begin()->second / byThreads.rbegin()->second;
			std::printf( "  %-22s speed-up 1 -> %u threads: %.2fx (%.2f x thread count)\n" , name.c_str() , all , speedUp , speedUp/all );
		}
	}
	for( const auto &[ name , r ] : Reduction ) std::printf( "  %-22s residual reduction after 8 iterations: %.3e\n" , name.c_str() , r );
	return 0;
}
