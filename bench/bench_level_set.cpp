// Iso-surface extraction of an analytic sphere and torus on adaptive trees of
// depth 10 (cells within one width of the surface refined), through the
// analytic corner source: vertices per second, the time of each stage, and the
// speed-up from one thread to 4, 8 and all threads. Each figure is the best of
// SORVANE_BENCH_REPEATS runs (default 3): the machine may be shared.
// SORVANE_BENCH_THREADS (a comma list, "1,4,15") replaces the thread counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/test_level_set_util.h"

namespace
{
	using namespace SorvaneTest;
	constexpr int Depth = 10;

	struct Timing { double seconds ; std::size_t vertices , faces ; NoDataExtractor::Stats stats; };

	unsigned int Repeats( void )
	{
		const char *r = std::getenv( "SORVANE_BENCH_REPEATS" );
		const int n = r ? std::atoi( r ) : 3;
		return n>0 ? static_cast< unsigned int >( n ) : 1u;
	}

	Timing Run( const Tree &tree , const ImplicitField &field , unsigned int threads )
	{
		Sorvane::ThreadPool::threadCount = threads;
		Timing best{ -1 , 0 , 0 , {} };
		for( unsigned int r=0 ; r<Repeats() ; r++ )
		{
			NoDataExtractor::Stats stats;
			const double start = Sorvane::WallTime();
			const Mesh mesh = Extract( tree , field , ExtractOptions{} , &stats );
			const double seconds = Sorvane::WallTime() - start;
			if( best.seconds<0 || seconds<best.seconds ) best = { seconds , mesh.vertices.size() , mesh.faces.size() , stats };
		}
		return best;
	}

	// The analytic corner source alone, once per corner of every leaf: the
	// share of the extraction that the real evaluator's values replace.
	double CornerSourceTime( const Tree &tree , const ImplicitField &field )
	{
		AnalyticCorners corners( tree , field );
		const double start = Sorvane::WallTime();
		float sum = 0;
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || node->children.load() ) continue;
			for( unsigned int c=0 ; c<8 ; c++ ){ float v ; corners.cornerValue( 0 , node , c , false , v , nullptr ) ; sum += v; }
		}
		benchmark::DoNotOptimize( sum );
		return Sorvane::WallTime() - start;
	}

	void Report( const char *name , unsigned int threads , const Timing &t , const Timing &one )
	{
		std::printf( "%s, %2u threads: %.3f s, %zu vertices, %zu faces, %.3g vertices/s, speed-up %.2f (%.2f x the thread count; goal 0.6); %s\n" ,
			name , threads , t.seconds , t.vertices , t.faces , t.vertices / t.seconds , one.seconds / t.seconds , one.seconds / t.seconds / threads , t.stats.toString().c_str() );
	}

	void Benchmark( benchmark::State &state , const char *name , const ImplicitField &field )
	{
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		const unsigned int all = Sorvane::HardwareThreadCount();
		Tree tree;
		BuildTree( tree , Depth , NearSurface( field , 1.0 , 2 ) , false );
		std::printf( "%s: depth-%d tree of %zu nodes; best of %u runs\n" , name , Depth , tree._sortedNodes.size() , Repeats() );
		std::printf( "%s: analytic corner source, 8 corners of every leaf on one thread: %.3f s\n" , name , CornerSourceTime( tree , field ) );
		std::vector< unsigned int > counts{ 1 };
		for( unsigned int n : { 4u , 8u } ) if( all>n ) counts.push_back( n );
		if( all>1 ) counts.push_back( all );
		if( const char *list = std::getenv( "SORVANE_BENCH_THREADS" ) )
		{
			counts.clear();
			for( const char *c=list ; *c ; )
			{
				char *next;
				const long n = std::strtol( c , &next , 10 );
				if( next==c ) break;
				if( n>0 ) counts.push_back( static_cast< unsigned int >( n ) );
				c = *next ? next+1 : next;
			}
			if( counts.empty() ) counts.push_back( 1 );
		}
		for( auto _ : state )
		{
			// Speed-ups are against the first count (1 unless the list says otherwise).
			const Timing first = Run( tree , field , counts[0] );
			Report( name , counts[0] , first , first );
			for( std::size_t c=1 ; c<counts.size() ; c++ )
			{
				const Timing t = Run( tree , field , counts[c] );
				Report( name , counts[c] , t , first );
				if( counts[c]==all ) state.counters[ "speedup" ] = first.seconds / t.seconds;
			}
		}
		Sorvane::ThreadPool::threadCount = all;
	}

	void BM_SphereExtraction( benchmark::State &state ){ Benchmark( state , "Sphere" , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) ); }
	void BM_TorusExtraction( benchmark::State &state ){ Benchmark( state , "Torus" , TorusField( 0.25 , 0.1 ) ); }
	BENCHMARK( BM_SphereExtraction )->Unit( benchmark::kMillisecond )->Iterations( 1 );
	BENCHMARK( BM_TorusExtraction )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

BENCHMARK_MAIN();
