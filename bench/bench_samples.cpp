// The density estimate and the normal field of 10^6 samples of a sphere at
// depth 10 (kernel depth 8, the program's default for that depth), on one
// thread and on all threads, with the speed-up between them. The density's
// accumulation and splats run on the calling thread; only its sample map is
// parallel. The normal field splats in parallel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#define SORVANE_TREE_INTAKE_HELPERS_ONLY
#include "bench_tree_intake.cpp"

namespace
{
	constexpr std::size_t SampleCount = 1000000;
	constexpr int Depth = 10;
	constexpr int KernelDepth = 8;

	using Tree = SorvaneBench::Tree;
	using Point3 = SorvaneBench::Point3;
	using Data = Sorvane::SampleData< Sorvane::AuxKindNone >;
	using NormalField = Sorvane::SparseNodeData< Point3 , Sorvane::UIntPack< 6 , 6 , 6 > >;

	SorvaneBench::MemorySampleStream SphereSamples( std::size_t count )
	{
		SorvaneBench::MemorySampleStream stream;
		std::mt19937 rng( 3 );
		std::normal_distribution< float > g( 0.f , 1.f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			Point3 n;
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-6f );
			n /= Point3::Length( n );
			stream.positions.push_back( Point3( 0.5f , 0.5f , 0.5f ) + n*0.4f );
			stream.normals.push_back( n );
		}
		return stream;
	}

	struct Times{ double density = 0 , normals = 0 , guard = 0; std::size_t nodes = 0; };

	Times RunOnce( SorvaneBench::MemorySampleStream &stream , unsigned int threads )
	{
		Sorvane::ThreadPool::threadCount = threads;
		std::unique_ptr< Tree > tree( new Tree() );
		std::vector< SorvaneBench::NodeSample > nodeSamples;
		SorvaneBench::BuildTreeFromSamples( *tree , stream , Depth , nodeSamples );
		Tree::SampleVector samples( nodeSamples.size() );
		std::vector< Data > data( nodeSamples.size() );
		for( std::size_t i=0 ; i<nodeSamples.size() ; i++ )
		{
			samples[i].node = nodeSamples[i].node;
			samples[i].sample = Sorvane::ProjectiveData< Point3 , float >( nodeSamples[i].position , nodeSamples[i].weight );
			data[i].first = nodeSamples[i].normal;
		}
		Times t;
		double start = Sorvane::WallTime();
		std::unique_ptr< Tree::DensityEstimator< 2 > > density( tree->createDensityEstimator( samples , KernelDepth , 1.5f ) );
		t.density = Sorvane::WallTime() - start;
		Sorvane::ProjectiveData< Sorvane::Point< float , 2 > , float > stats;
		start = Sorvane::WallTime();
		NormalField normals = tree->setInterpolatedDataField( Point3() , Sorvane::UIntPack< 6 , 6 , 6 >() , samples , data , density.get() , 0 , Depth , 0.f , stats ,
			[]( const Data &d , Point3 &n ){ const float l = Point3::Length( d.first ) ; if( l==0 ) return false ; n = d.first/l ; return true; } , []( const Data & ){ return 0.f; } );
		t.normals = Sorvane::WallTime() - start;
		t.nodes = tree->countAllNodes();
		// The frame change around both calls re-derives every node's depth and offsets.
		start = Sorvane::WallTime();
		{ Tree::_SubtreeRootGuard guard( *tree ); }
		t.guard = Sorvane::WallTime() - start;
		return t;
	}

	void BM_SampleFields( benchmark::State &state )
	{
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		// SORVANE_BENCH_THREADS overrides "all threads", e.g. on a busy machine.
		const char *env = std::getenv( "SORVANE_BENCH_THREADS" );
		const unsigned int all = env ? (unsigned int)std::max( 1 , std::atoi( env ) ) : Sorvane::ThreadPool::threadCount;
		SorvaneBench::MemorySampleStream stream = SphereSamples( SampleCount );
		Times one , many;
		for( auto _ : state )
		{
			one = RunOnce( stream , 1 );
			many = RunOnce( stream , all );
		}
		Sorvane::ThreadPool::threadCount = all;
		std::printf( "Density estimate of %zu sphere samples at depth %d (kernel depth %d): %.3f s on 1 thread, %.3f s on %u threads, speed-up %.2f\n" , SampleCount , Depth , KernelDepth , one.density , many.density , all , one.density/many.density );
		std::printf( "Normal field: %.3f s on 1 thread, %.3f s on %u threads, speed-up %.2f (%.2f x the thread count); %zu nodes after both\n" , one.normals , many.normals , all , one.normals/many.normals , one.normals/many.normals/all , many.nodes );
		std::printf( "Serial part of both: setting and restoring the unit-cube frame over the final tree takes %.3f s\n" , one.guard );
	}
	BENCHMARK( BM_SampleFields )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

BENCHMARK_MAIN();
