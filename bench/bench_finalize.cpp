// Finalisation for multigrid of the intake benchmark's tree: 10^6 uniformly
// random oriented samples at depth 10, normals summed per sample node, then
// the plain finalisation with base and full depth 5, reported in seconds.
// Uniform samples fill the volume, so the approximate prolongation's 5x5x5
// neighbourhoods multiply the node count: the run needs several gigabytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <tuple>
#include <vector>

#define SORVANE_TREE_INTAKE_HELPERS_ONLY
#include "bench_tree_intake.cpp"

namespace
{
	constexpr std::size_t SampleCount = 1000000;
	constexpr int Depth = 10;
	constexpr int BaseDepth = 5;
	constexpr int FullDepth = 5;

	using NormalField = Sorvane::SparseNodeData< SorvaneBench::Point3 , Sorvane::UIntPack< 6 , 6 , 6 > >;
	struct NoInterpolation : public SorvaneBench::Tree::InterpolationInfo< float , 0 >
	{
		void _remapIndices( const int * , std::size_t ) override {}
	};

	struct Run
	{
		SorvaneBench::Tree tree;
		NormalField normals;
	};

	void BM_FinalizeForMultigrid( benchmark::State &state )
	{
		// The program's default parallel loop.
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		SorvaneBench::MemorySampleStream stream = SorvaneBench::UniformSamples( SampleCount , 1 );
		std::vector< SorvaneBench::NodeSample > samples;
		double seconds = 0;
		std::size_t before = 0 , all = 0 , active = 0 , ghost = 0;
		for( auto _ : state )
		{
			state.PauseTiming();
			Run *run = new Run();
			SorvaneBench::Tree *tree = &run->tree;
			NormalField *normals = &run->normals;
			SorvaneBench::BuildTreeFromSamples( *tree , stream , Depth , samples );
			for( const SorvaneBench::NodeSample &s : samples ) *normals->getOrCreate( s.node ) += s.normal;
			before = tree->countAllNodes();
			state.ResumeTiming();

			const double start = Sorvane::WallTime();
			std::vector< int > map = tree->finalizeForMultigrid< 2 , 2 >( BaseDepth ,
				[]( int d ){ return d<=FullDepth; } ,
				[&]( const SorvaneBench::TreeNode *node ){ return normals->hasNonZeroNormal( node ); } ,
				std::make_tuple( (NoInterpolation *)nullptr ) , std::make_tuple( normals ) );
			seconds += Sorvane::WallTime() - start;

			state.PauseTiming();
			all = tree->countAllNodes() , active = tree->countActiveNodes() , ghost = tree->countGhostNodes();
			delete run;
			state.ResumeTiming();
		}
		const double perRun = seconds / state.iterations();
		state.counters[ "nodes" ] = (double)all;
		state.counters[ "active" ] = (double)active;
		std::printf( "Finalisation of the depth-%d tree of %zu samples (%zu nodes before, %u threads): %.3f s per run; All / Active / Ghost Nodes: %zu / %zu / %zu\n" ,
			Depth , SampleCount , before , Sorvane::ThreadPool::threadCount , perRun , all , active , ghost );
	}
	BENCHMARK( BM_FinalizeForMultigrid )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

BENCHMARK_MAIN();
