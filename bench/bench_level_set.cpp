// Iso-surface extraction of an analytic sphere and torus on adaptive trees of
// depth 10 (cells within one width of the surface refined), through the
// analytic corner source: vertices per second, the time of each stage, and the
// speed-up from one thread to all threads.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "../tests/test_level_set_util.h"

namespace
{
	using namespace SorvaneTest;
	constexpr int Depth = 10;

	struct Timing { double seconds ; std::size_t vertices , faces ; NoDataExtractor::Stats stats; };

	Timing Run( const Tree &tree , const ImplicitField &field , unsigned int threads )
	{
		Sorvane::ThreadPool::threadCount = threads;
		NoDataExtractor::Stats stats;
		const double start = Sorvane::WallTime();
		const Mesh mesh = Extract( tree , field , ExtractOptions{} , &stats );
		return { Sorvane::WallTime() - start , mesh.vertices.size() , mesh.faces.size() , stats };
	}

	void Report( const char *name , const char *what , unsigned int threads , const Timing &t )
	{
		std::printf( "%s, %s (%u threads): %.3f s, %zu vertices, %zu faces, %.3g vertices/s; %s\n" , name , what , threads , t.seconds , t.vertices , t.faces , t.vertices / t.seconds , t.stats.toString().c_str() );
	}

	void Benchmark( benchmark::State &state , const char *name , const ImplicitField &field )
	{
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		const unsigned int all = Sorvane::HardwareThreadCount();
		Tree tree;
		BuildTree( tree , Depth , NearSurface( field , 1.0 , 2 ) , false );
		std::printf( "%s: depth-%d tree of %zu nodes\n" , name , Depth , tree._sortedNodes.size() );
		for( auto _ : state )
		{
			const Timing one = Run( tree , field , 1 ) , many = Run( tree , field , all );
			Report( name , "one thread" , 1 , one );
			Report( name , "all threads" , all , many );
			std::printf( "%s: speed-up %.2f on %u threads (%.2f x the thread count; goal 0.6)\n" , name , one.seconds / many.seconds , all , one.seconds / many.seconds / all );
			state.counters[ "speedup" ] = one.seconds / many.seconds;
		}
		Sorvane::ThreadPool::threadCount = all;
	}

	void BM_SphereExtraction( benchmark::State &state ){ Benchmark( state , "Sphere" , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) ); }
	void BM_TorusExtraction( benchmark::State &state ){ Benchmark( state , "Torus" , TorusField( 0.25 , 0.1 ) ); }
	BENCHMARK( BM_SphereExtraction )->Unit( benchmark::kMillisecond )->Iterations( 1 );
	BENCHMARK( BM_TorusExtraction )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

BENCHMARK_MAIN();
