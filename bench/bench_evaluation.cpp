// Evaluation of a solution on the finalised tree of a depth-10 sphere (random
// coefficients): the folding of the coarse coefficients, values at 10^6
// points near the surface, values and gradients at every leaf corner, and a
// 256^3 grid of samples (on the depth-8 tree of the same samples). Each prints points per second on one thread and on all
// threads (the hardware count, or `--threads N`), and the speed-up.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#define SORVANE_TREE_INTAKE_HELPERS_ONLY
#include "bench_tree_intake.cpp"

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

	// Seconds of a pass run with the given thread count.
	template< typename Pass >
	double Timed( unsigned int threads , Pass &&pass )
	{
		const unsigned int saved = ThreadPool::threadCount;
		ThreadPool::threadCount = threads;
		const double start = WallTime();
		pass();
		const double seconds = WallTime() - start;
		ThreadPool::threadCount = saved;
		return seconds;
	}

	void Report( const char *what , double items , double one , double all )
	{
		std::printf( "%s: %.3g points/s on 1 thread, %.3g points/s on %u threads, speed-up %.2f (goal %.1f)\n" ,
			what , items/one , items/all , ThreadPool::threadCount , one/all , 0.6*ThreadPool::threadCount );
	}

	void BM_Evaluation( benchmark::State &state )
	{
		ThreadPool::parallelType = ThreadPool::OpenMP;
		const unsigned int threads = ThreadPool::threadCount;
		for( auto _ : state )
		{
			std::unique_ptr< Tree > tree = SphereTree( 10 );
			const auto coefficients = RandomCoefficients( *tree );
			std::printf( "Depth-10 sphere tree: %zu nodes, maximum depth %d\n" , tree->_sortedNodes.size() , tree->_maxDepth );

			// Points within a few finest cells of the surface.
			std::vector< Point3 > points( 1000000 );
			{
				std::mt19937 rng( 7 );
				std::normal_distribution< float > g( 0.f , 1.f );
				for( Point3 &p : points )
				{
					Point3 n;
					do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-6f );
					n /= Point3::Length( n );
					p = Point3( 0.5f , 0.5f , 0.5f ) + n*( 0.35f + 0.002f*g( rng ) );
				}
			}
			// The evaluator's set-up: the coarser depths folded into each depth.
			auto fold = [&]{ benchmark::DoNotOptimize( tree->coarseCoefficients( coefficients ) ); };
			Report( "Coarse folding (nodes as points)" , (double)tree->_sortedNodes.size() , Timed( 1 , fold ) , Timed( threads , fold ) );
			Tree::ThreadedEvaluator< S , S , S > evaluator( tree.get() , &coefficients , (int)threads );
			std::vector< float > values( points.size() );
			auto evaluate = [&]{ ThreadPool::ParallelFor( 0 , points.size() , [&]( unsigned int t , std::size_t i ){ values[i] = evaluator.value( points[i] , (int)t ); } ); };
			Report( "Point values" , (double)points.size() , Timed( 1 , evaluate ) , Timed( threads , evaluate ) );

			// Every corner of every leaf, with gradients, through the wide windows.
			std::vector< const TreeNode * > leaves;
			for( std::size_t i=0 ; i<tree->_sortedNodes.size() ; i++ )
			{
				const TreeNode *n = tree->_sortedNodes.treeNodes[i];
				if( n->isLeaf() && tree->_localDepth( n )>=0 ) leaves.push_back( n );
			}
			Tree::_Evaluator< Sigs , 1 > cornerEvaluator;
			cornerEvaluator.set( tree->_maxDepth );
			std::vector< Tree::_WideEvaluationKey< Sigs > > keys( threads );
			for( auto &k : keys ) k.set( tree->_maxDepth + tree->_depthOffset );
			// One cache line per thread: adjacent sums would make every corner a
			// write to a line the other threads are writing too.
			struct alignas( 64 ) Sum{ float value = 0; };
			std::vector< Sum > sums( threads );
			auto corners = [&]
			{
				ThreadPool::ParallelFor( 0 , leaves.size() , [&]( unsigned int t , std::size_t i )
				{
					keys[t].getNeighbors( leaves[i] );
					int d , o[3];
					tree->depthAndOffset( leaves[i] , d , o );
					bool interior = d>0;
					for( int a=0 ; a<3 ; a++ ) interior = interior && ( o[a]>>1 )>=1 && ( o[a]>>1 )<( 1<<( d-1 ) );
					float sum = 0;
					for( int k=0 ; k<8 ; k++ ) sum += tree->_getWideCornerValues< true >( keys[t] , leaves[i] , k , coefficients._data , coefficients._data , cornerEvaluator , interior ).first;
					sums[t].value += sum;
				} );
			};
			Report( "Leaf corner values and gradients" , 8.*leaves.size() , Timed( 1 , corners ) , Timed( threads , corners ) );
			tree.reset();

			std::unique_ptr< Tree > gridTree = SphereTree( 8 );
			const auto gridCoefficients = RandomCoefficients( *gridTree );
			int res = 0;
			auto grid = [&]{ delete[] gridTree->regularGridEvaluate( gridCoefficients , res , false ); };
			const double one = Timed( 1 , grid ) , all = Timed( threads , grid );
			std::printf( "Grid of the depth-%d tree: %d^3 samples\n" , gridTree->_maxDepth , res );
			Report( "Grid samples (up-sampling included)" , (double)res*res*res , one , all );
		}
	}
	BENCHMARK( BM_Evaluation )->Unit( benchmark::kSecond )->Iterations( 1 );
}

int main( int argc , char **argv )
{
	if( const unsigned int threads = SorvaneBench::TakeThreadsFlag( argc , argv ) ) Sorvane::ThreadPool::threadCount = threads;
	return SorvaneBench::RunBenchmarks( argc , argv );
}
