// The density estimate, the normal field and the point-interpolation infos
// (approximate, the program's default, and exact) of 10^6 samples of a sphere
// at depth 10 (kernel depth 8, the program's default for that depth), on 1, 4,
// 8 and all threads, with the speed-ups over one thread: each stage the best of
// three rounds over the thread counts in turn (the infos of five runs each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
	// Runs of each info per thread count, the best reported.
	constexpr int InfoRuns = 5;
	// Rounds of the whole bench, the thread counts in turn.
	constexpr int FieldRuns = 3;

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

	struct Times{ double density = 0 , normals = 0 , approximate = 0 , exact = 0 , guard = 0; std::size_t nodes = 0 , points = 0; };
	using ConstraintDual = Sorvane::Reconstructor::Poisson::ConstraintDual< 3 , float >;
	using SystemDual = Sorvane::Reconstructor::Poisson::SystemDual< 3 , float >;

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
		// The infos leave the tree as it is: the best of a few runs, on a clock
		// finer than WallTime's, so that a busy machine's stalls (a page fault
		// waiting for huge-page compaction costs up to 0.1 s) rarely decide it.
		auto now = []{ return std::chrono::duration< double >( std::chrono::steady_clock::now().time_since_epoch() ).count(); };
		for( int r=0 ; r<InfoRuns ; r++ )
		{
			start = now();
			{
				std::unique_ptr< Tree::InterpolationInfo< float , 0 > > info( Tree::createApproximatePointInterpolationInfo( *tree , samples , ConstraintDual( 0.5f , 4.f ) , SystemDual( 4.f ) , Depth ) );
				const double seconds = now() - start;
				t.approximate = r ? std::min( t.approximate , seconds ) : seconds;
				std::size_t begin , end;
				info->range( tree->_spaceRoot , begin , end );
				t.points = end-begin;
			}
			start = now();
			delete Tree::createExactPointInterpolationInfo( *tree , samples , ConstraintDual( 0.5f , 4.f ) , SystemDual( 4.f ) );
			const double seconds = now() - start;
			t.exact = r ? std::min( t.exact , seconds ) : seconds;
		}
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
		std::vector< unsigned int > counts;
		for( unsigned int c : { 1u , 4u , 8u , all } ) if( c<=all && ( counts.empty() || c>counts.back() ) ) counts.push_back( c );
		std::vector< Times > times;
		// The fields change the tree, so each round builds it again; the thread
		// counts take turns, and each stage keeps its best round.
		for( auto _ : state ) for( int round=0 ; round<FieldRuns ; round++ ) for( std::size_t i=0 ; i<counts.size() ; i++ )
		{
			const Times t = RunOnce( stream , counts[i] );
			if( !round ){ times.push_back( t ) ; continue; }
			for( double Times::*field : { &Times::density , &Times::normals , &Times::approximate , &Times::exact , &Times::guard } ) times[i].*field = std::min( times[i].*field , t.*field );
		}
		Sorvane::ThreadPool::threadCount = all;
		std::printf( "%zu sphere samples at depth %d (kernel depth %d); %zu nodes after the fields; each stage the best of %d rounds\n" , SampleCount , Depth , KernelDepth , times[0].nodes , FieldRuns );
		std::printf( "  %-28s" , "stage" );
		for( unsigned int c : counts ) std::printf( " %7u thr. %7s" , c , "speed-up" );
		std::printf( "\n" );
		auto row = [&]( const char *name , double Times::*field )
		{
			std::printf( "  %-28s" , name );
			for( std::size_t i=0 ; i<counts.size() ; i++ ) std::printf( " %11.4fs %6.2fx" , times[i].*field , times[0].*field/times[i].*field );
			std::printf( " (%.2f x the thread count at %u)\n" , times[0].*field/times.back().*field/counts.back() , counts.back() );
		};
		row( "density estimate" , &Times::density );
		row( "normal field" , &Times::normals );
		row( "approximate interpolation" , &Times::approximate );
		row( "exact interpolation" , &Times::exact );
		for( const Times &t : times ) if( t.nodes!=times[0].nodes || t.points!=times[0].points ) std::printf( "  node or point counts differ between thread counts: %zu/%zu vs %zu/%zu\n" , t.nodes , t.points , times[0].nodes , times[0].points );
		std::printf( "Serial parts left (each about a millisecond or less here): in the density the sums above the split depth and the starts of the per-subtree splat lists; in the exact infos the levels above the split depth (sizes, then offsets), the running sum of the 2^15 split cells' sample counts and the samples held above the split depth (counted and written in order, usually none); in every stage the prefix sums of the entry numbering (per block of 2^16 nodes, per entry for the approximate infos) and the walks above the split depth. The unit-cube frame guard around density and normals (parallel, memory bound) takes %.3f s on 1 thread, %.3f s on %u\n" , times[0].guard , times.back().guard , counts.back() );
	}
	BENCHMARK( BM_SampleFields )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

BENCHMARK_MAIN();
