// Evaluation of a solution on the finalised tree of a depth-10 sphere (random
// coefficients): the folding of the coarse coefficients (and, apart, the
// prolongations it runs), values at 10^6 points near the surface, values and
// gradients at every leaf corner, and a 256^3 grid of samples on the depth-8
// tree of the same samples (and, apart, the whole up-sampled grid of depth 8,
// which the samples make plane by plane instead), each beside the ceiling of
// its output: a fresh array of as many values from the same allocation,
// filled by the same team (for the folding, also the same passes reading the
// node table alone; for the grid, also planes of vectorised adds in cache,
// its arithmetic's ceiling). A grid's release (delete[], the caller's) is
// timed apart. Each prints items per second on 1, 4, 8 and all threads (the
// hardware count, or `--threads N`), best of `--repeat N` runs (5), with the
// speed-up over one thread and its goal of 0.6 times the thread count.
// `--benchmark_filter` picks the parts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#define SORVANE_TREE_INTAKE_HELPERS_ONLY
#include "bench_tree_intake.cpp"
#include "bench_ceiling.h"

namespace
{
	using namespace Sorvane;
	using SorvaneBench::Tree;
	using SorvaneBench::TreeNode;
	using SorvaneBench::Point3;
	constexpr unsigned int S = 5;	// degree 1, Neumann: the program's default
	using Sigs = UIntPack< S , S , S >;
	using NormalField = SparseNodeData< Point3 , UIntPack< 6 , 6 , 6 > >;
	struct NoInterpolation : public Tree::InterpolationInfo< float , 0 >{ void _remapIndices( const int * , std::size_t ) override {} };

	unsigned int Repeats = 5;

	SorvaneBench::MemorySampleStream SphereSamples( std::size_t count , float radius )
	{
		SorvaneBench::MemorySampleStream stream;
		std::mt19937 rng( 3 );
		std::normal_distribution< float > g( 0.f , 1.f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			Point3 n;
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-6f );
			n /= Point3::Length( n );
			stream.positions.push_back( Point3( 0.5f , 0.5f , 0.5f ) + n*radius ) , stream.normals.push_back( n );
		}
		return stream;
	}

	// The finalised tree of the samples at the depth, FEMValid for S.
	std::unique_ptr< Tree > SphereTree( int depth )
	{
		SorvaneBench::MemorySampleStream stream = SphereSamples( 400000 , 0.35f );
		auto tree = std::make_unique< Tree >();
		NormalField normals;
		std::vector< SorvaneBench::NodeSample > samples;
		SorvaneBench::BuildTreeFromSamples( *tree , stream , depth , samples );
		for( const SorvaneBench::NodeSample &s : samples ) *normals.getOrCreate( s.node ) += s.normal;
		tree->finalizeForMultigrid< 2 , FEMSignature< S >::Degree >( 5 , []( int d ){ return d<=5; } ,
			[&]( const TreeNode *node ){ return normals.hasNonZeroNormal( node ); } ,
			std::make_tuple( (NoInterpolation *)nullptr ) , std::make_tuple( &normals ) );
		tree->_setFEMValidityFlags< S , S , S >();
		return tree;
	}

	DenseNodeData< float , Sigs > RandomCoefficients( const Tree &tree )
	{
		DenseNodeData< float , Sigs > c( tree._sortedNodes.size() );
		std::mt19937 rng( 1 );
		std::uniform_real_distribution< float > u( -1.f , 1.f );
		for( std::size_t i=0 ; i<c.size() ; i++ ) c[i] = u( rng );
		return c;
	}

	// A tree with its coefficients, built once for all the parts that use it.
	struct Fixture
	{
		std::unique_ptr< Tree > tree;
		DenseNodeData< float , Sigs > coefficients;
		explicit Fixture( int depth ) : tree( SphereTree( depth ) ) , coefficients( RandomCoefficients( *tree ) )
		{
			std::printf( "Depth-%d sphere tree: %zu nodes, maximum depth %d\n" , depth , tree->_sortedNodes.size() , tree->_maxDepth );
		}
	};
	Fixture &Depth10( void ){ static Fixture f( 10 ) ; return f; }
	Fixture &Depth8( void ){ static Fixture f( 8 ) ; return f; }

	// 1, 4, 8 and all threads, without repeats or counts above all.
	std::vector< unsigned int > ThreadCounts( void )
	{
		const unsigned int all = std::max( 1u , ThreadPool::threadCount );
		std::vector< unsigned int > counts;
		for( unsigned int t : { 1u , 4u , 8u , all } ) if( t<=all && std::find( counts.begin() , counts.end() , t )==counts.end() ) counts.push_back( t );
		return counts;
	}

	// Best seconds of the pass over the repeats at each thread count; prints
	// the rates and the speed-ups over one thread. after( c ), outside the
	// clock, follows each pass at the c-th thread count.
	template< typename Pass , typename After >
	std::vector< double > Measure( const char *what , double items , Pass &&pass , After &&after )
	{
		const unsigned int saved = ThreadPool::threadCount;
		const std::vector< unsigned int > counts = ThreadCounts();
		std::vector< double > best( counts.size() , 0 );
		for( std::size_t c=0 ; c<counts.size() ; c++ )
		{
			ThreadPool::threadCount = counts[c];
			for( unsigned int r=0 ; r<std::max( 1u , Repeats ) ; r++ )
			{
				// A clock finer than WallTime's milliseconds: these passes take a few.
				const auto start = std::chrono::steady_clock::now();
				pass();
				const double seconds = std::max( std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count() , 1e-6 );
				if( !r || seconds<best[c] ) best[c] = seconds;
				after( c );
			}
		}
		ThreadPool::threadCount = saved;
		std::printf( "%s (best of %u runs at each thread count):\n" , what , std::max( 1u , Repeats ) );
		for( std::size_t c=0 ; c<counts.size() ; c++ )
			std::printf( "  %2u threads: %9.3g items/s, %8.4f s, speed-up %5.2f (goal %4.1f)\n" , counts[c] , items/best[c] , best[c] , best[0]/best[c] , 0.6*counts[c] );
		std::fflush( stdout );
		return best;
	}
	template< typename Pass >
	std::vector< double > Measure( const char *what , double items , Pass &&pass ){ return Measure( what , items , pass , []( std::size_t ){} ); }

	// Seconds of delete[] on a grid, the best at each thread count.
	struct Release
	{
		std::vector< double > best = std::vector< double >( ThreadCounts().size() , 1e30 );
		void operator()( std::size_t c , float *&grid )
		{
			const auto start = std::chrono::steady_clock::now();
			delete[] grid;
			grid = nullptr;
			best[c] = std::min( best[c] , std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count() );
		}
	};

	void BM_Folding( benchmark::State &state )
	{
		Fixture &f = Depth10();
		Tree &tree = *f.tree;
		for( auto _ : state )
		{
			const std::vector< double > all = Measure( "Coarse folding (nodes as items)" , (double)tree._sortedNodes.size() , [&]{ benchmark::DoNotOptimize( tree.coarseCoefficients( f.coefficients ) ); } );
			// The prolongations alone, on a copy of the folded values (whose
			// result they then change, which costs no time).
			DenseNodeData< float , Sigs > coarse = tree.coarseCoefficients( f.coefficients );
			FEMIntegrator::RestrictionProlongation< Sigs > F;
			const std::vector< double > upSample = Measure( "  of which the prolongations (_upSample, nodes as items)" , (double)tree._sortedNodes.size() , [&]
			{
				for( int d=1 ; d<tree._maxDepth ; d++ ) tree._upSample( Sigs() , F , d , coarse._data + tree.nodesBegin( d-1 ) , coarse._data + tree.nodesBegin( d ) );
			} );
			// The ceilings: the folded values' fresh array filled in the folding's
			// blocks, and the prolongations' passes reading each parent and its
			// children and nothing else.
			const std::size_t size = (std::size_t)tree.nodesEnd( tree._maxDepth-1 );
			const std::vector< double > fill = Measure( "  ceiling: a fresh array of the folded values filled by the same team" , (double)tree._sortedNodes.size() , [&]
			{
				constexpr std::size_t Block = 1<<14;
				float *values = FEMTreeEvaluation::NewHugePageArray< float >( size );
				ThreadPool::ParallelFor( 0 , ( size+Block-1 )/Block , [&]( unsigned int , std::size_t b ){ std::fill( values+b*Block , values+std::min( size , b*Block+Block ) , 1.f ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
				benchmark::DoNotOptimize( values );
				delete[] values;
			} );
			struct alignas( 64 ) Sum{ std::size_t value = 0; };
			std::vector< Sum > sums( ThreadPool::threadCount );
			const std::vector< double > read = Measure( "  ceiling: the prolongations' passes reading the node table alone" , (double)tree._sortedNodes.size() , [&]
			{
				for( int d=1 ; d<tree._maxDepth ; d++ )
				{
					const std::size_t begin = (std::size_t)tree.nodesBegin( d-1 ) , end = (std::size_t)tree.nodesEnd( d-1 );
					const std::size_t block = ThreadPool::chunkSize , A = SystemDetail::Ahead;
					TreeNode *const *nodes = tree._sortedNodes.treeNodes;
					ThreadPool::ParallelFor( 0 , ( end-begin+block-1 )/block , [&]( unsigned int t , std::size_t b )
					{
						std::size_t sum = 0;
						// Prefetched as far ahead as the prolongations do.
						for( std::size_t i=begin+b*block ; i<std::min( end , begin+b*block+block ) ; i++ )
						{
							if( i+2*A<end ) SystemDetail::Prefetch( nodes[ i+2*A ] );
							if( i+A<end ) if( const TreeNode *children = nodes[ i+A ]->children ) for( std::size_t o=0 ; o<sizeof( TreeNode )*8 ; o+=64 ) SystemDetail::Prefetch( reinterpret_cast< const char * >( children )+o );
							if( const TreeNode *children = nodes[i]->children ) for( int c=0 ; c<8 ; c++ ) sum += (std::size_t)children[c].nodeData.nodeIndex + children[c].nodeData.flags;
						}
						sums[t].value += sum;
					} , SystemDetail::PassThreads( SystemDetail::MediumItems , (std::size_t)( tree.nodesEnd( d )-tree.nodesBegin( d ) ) ) , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
				}
			} );
			const std::vector< unsigned int > counts = ThreadCounts();
			for( std::size_t c=0 ; c<counts.size() ; c++ ) std::printf( "  %2u threads: prolongations %.0f%% of the folding; ceiling share: fill %.0f%% of the folding, node-table read %.0f%% of the prolongations\n" , counts[c] , 100.*upSample[c]/all[c] , 100.*fill[c]/all[c] , 100.*read[c]/upSample[c] );
		}
	}

	// Points within a few finest cells of the surface, in random order.
	std::vector< Point3 > SurfacePoints( std::size_t count )
	{
		std::vector< Point3 > points( count );
		std::mt19937 rng( 7 );
		std::normal_distribution< float > g( 0.f , 1.f );
		for( Point3 &p : points )
		{
			Point3 n;
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-6f );
			n /= Point3::Length( n );
			p = Point3( 0.5f , 0.5f , 0.5f ) + n*( 0.35f + 0.002f*g( rng ) );
		}
		return points;
	}

	void BM_Points( benchmark::State &state )
	{
		Fixture &f = Depth10();
		const std::vector< Point3 > points = SurfacePoints( 1000000 );
		const unsigned int threads = std::max( 1u , ThreadPool::threadCount );
		for( auto _ : state )
		{
			Tree::ThreadedEvaluator< S , S , S > evaluator( f.tree.get() , &f.coefficients , (int)threads );
			std::vector< float > values( points.size() );
			Measure( "Point values, one call per point in the given order" , (double)points.size() , [&]
			{
				ThreadPool::ParallelFor( 0 , points.size() , [&]( unsigned int t , std::size_t i ){ values[i] = evaluator.value( points[i] , (int)t ); } );
			} );
			std::vector< float > batch( points.size() );
			Measure( "Point values, all points in one call" , (double)points.size() , [&]{ evaluator.values( points.data() , points.size() , batch.data() ); } );
			if( std::memcmp( values.data() , batch.data() , values.size()*sizeof(float) ) ) std::printf( "  the two differ!\n" );
		}
	}

	void BM_Corners( benchmark::State &state )
	{
		Fixture &f = Depth10();
		Tree &tree = *f.tree;
		const unsigned int threads = std::max( 1u , ThreadPool::threadCount );
		for( auto _ : state )
		{
			// Every corner of every leaf, with gradients, through the wide windows.
			std::vector< const TreeNode * > leaves;
			for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
			{
				const TreeNode *n = tree._sortedNodes.treeNodes[i];
				if( n->isLeaf() && tree._localDepth( n )>=0 ) leaves.push_back( n );
			}
			Tree::_Evaluator< Sigs , 1 > cornerEvaluator;
			cornerEvaluator.set( tree._maxDepth );
			std::vector< Tree::_WideEvaluationKey< Sigs > > keys( threads );
			for( auto &k : keys ) k.set( tree._maxDepth + tree._depthOffset );
			// One cache line per thread: adjacent sums would make every corner a
			// write to a line the other threads are writing too.
			struct alignas( 64 ) Sum{ float value = 0; };
			std::vector< Sum > sums( threads );
			Measure( "Leaf corner values and gradients" , 8.*leaves.size() , [&]
			{
				ThreadPool::ParallelFor( 0 , leaves.size() , [&]( unsigned int t , std::size_t i )
				{
					keys[t].getNeighbors( leaves[i] );
					int d , o[3];
					tree.depthAndOffset( leaves[i] , d , o );
					bool interior = d>0;
					for( int a=0 ; a<3 ; a++ ) interior = interior && ( o[a]>>1 )>=1 && ( o[a]>>1 )<( 1<<( d-1 ) );
					float sum = 0;
					for( int k=0 ; k<8 ; k++ ) sum += tree._getWideCornerValues< true >( keys[t] , leaves[i] , k , f.coefficients._data , f.coefficients._data , cornerEvaluator , interior ).first;
					sums[t].value += sum;
				} );
			} );
		}
	}

	void BM_Grid( benchmark::State &state )
	{
		Fixture &f = Depth8();
		Tree &tree = *f.tree;
		for( auto _ : state )
		{
			int res = 0;
			const int d = tree._maxDepth , B = FEMSignature< S >::Begin( d ) , E = FEMSignature< S >::End( d );
			res = 1<<d;
			const double samples = (double)res*res*res;
			std::printf( "Grid of the depth-%d tree: %d^3 samples\n" , d , res );
			// The release of each grid is the caller's, outside the clock; its
			// time prints apart, with the speed-up it would leave.
			float *grid = nullptr;
			Release released , upReleased;
			const std::vector< double > all = Measure( "Grid samples (up-sampling to depth 7 included, depth 8 made plane by plane)" , samples , [&]{ grid = tree.regularGridEvaluate( f.coefficients , res , false ); } , [&]( std::size_t c ){ released( c , grid ); } );
			const int begin[] = { B , B , B } , end[] = { E , E , E };
			const std::vector< double > up = Measure( "  the whole up-sampled grid of depth 8 alone (samples as items)" , samples , [&]{ grid = tree.regularGridUpSample( f.coefficients , begin , end , d ); } , [&]( std::size_t c ){ upReleased( c , grid ); } );
			// The ceilings of an output: a fresh grid of as many values from the
			// same allocation, filled by the same team in equal runs of planes.
			auto ceiling = [&]( const char *what , int planes , std::uint64_t planeSize )
			{
				Release release;
				const std::uint64_t count = (std::uint64_t)planes*planeSize;
				return Measure( what , (double)count , [&]
				{
					grid = Tree::_AllocateGrid( count , false );
					const unsigned int workers = FEMTreeEvaluation::GridThreads( count );
					ThreadPool::ParallelFor( 0 , workers , [&]( unsigned int , std::size_t w )
					{
						std::fill( grid + (std::uint64_t)planes*w/workers*planeSize , grid + (std::uint64_t)planes*(w+1)/workers*planeSize , 1.f );
					} , workers , ThreadPool::parallelType , ThreadPool::Static , 1 );
					benchmark::DoNotOptimize( grid );
				} , [&]( std::size_t c ){ release( c , grid ); } );
			};
			const std::vector< double > allCeiling = ceiling( "  ceiling: a fresh grid of the samples' size filled by the same team" , res , (std::uint64_t)res*res );
			const std::vector< double > upCeiling = ceiling( "  ceiling: a fresh grid of the up-sampled grid's size filled by the same team" , E-B , (std::uint64_t)( E-B )*( E-B ) );
			// And of its arithmetic: as many planes of vectorised multiply-adds in
			// cache, claimed by the same team, some as long as the samples' on one thread.
			struct alignas( 64 ) Sum{ float value = 0; };
			std::vector< Sum > sums( ThreadPool::threadCount );
			const long long rounds = SorvaneBench::VectorAddRounds( all[0]/res );
			const std::vector< double > addsCeiling = Measure( "  ceiling: planes of vectorised adds in cache claimed by the same team (planes as items)" , (double)res , [&]
			{
				ThreadPool::ParallelFor( 0 , (std::size_t)res , [&]( unsigned int t , std::size_t z ){ sums[t].value += SorvaneBench::VectorAdds( (unsigned int)z , rounds ); } , FEMTreeEvaluation::GridThreads( samples ) , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
			} );
			const std::vector< unsigned int > counts = ThreadCounts();
			for( std::size_t c=0 ; c<counts.size() ; c++ )
			{
				std::printf( "  %2u threads: up-sampled grid alone %.0f%% of the samples' time; ceiling share %.0f%% of the samples', %.0f%% of the up-sampled grid's;" , counts[c] , 100.*up[c]/all[c] , 100.*allCeiling[c]/all[c] , 100.*upCeiling[c]/up[c] );
				std::printf( " the samples' speed-up %.0f%% of the adds'\n" , 100.*( all[0]/all[c] )/( addsCeiling[0]/addsCeiling[c] ) );
			}
			for( std::size_t c=0 ; c<counts.size() ; c++ )
				std::printf( "  %2u threads: release of the samples' grid %.2f ms (with it, speed-up %.2f), of the up-sampled grid %.2f ms\n" , counts[c] , 1e3*released.best[c] , ( all[0]+released.best[0] )/( all[c]+released.best[c] ) , 1e3*upReleased.best[c] );
		}
	}

	BENCHMARK( BM_Folding )->Unit( benchmark::kSecond )->Iterations( 1 );
	BENCHMARK( BM_Points )->Unit( benchmark::kSecond )->Iterations( 1 );
	BENCHMARK( BM_Corners )->Unit( benchmark::kSecond )->Iterations( 1 );
	BENCHMARK( BM_Grid )->Unit( benchmark::kSecond )->Iterations( 1 );
}

int main( int argc , char **argv )
{
	ThreadPool::parallelType = ThreadPool::OpenMP;
	if( const unsigned int threads = SorvaneBench::TakeThreadsFlag( argc , argv ) ) ThreadPool::threadCount = threads;
	int out = 1;
	for( int i=1 ; i<argc ; i++ )
	{
		if( !std::strcmp( argv[i] , "--repeat" ) && i+1<argc ){ Repeats = (unsigned int)std::max( 1 , std::atoi( argv[++i] ) ) ; continue; }
		argv[out++] = argv[i];
	}
	argc = out;
	return SorvaneBench::RunBenchmarks( argc , argv );
}
