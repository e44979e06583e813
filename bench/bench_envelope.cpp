// Envelope refinement and classification of a sphere envelope of about 10^5
// triangles (radius 0.3 around the cube's centre) on a tree complete to depth
// 5, refined along the envelope to depth 10: seconds per run with one thread
// and with all threads, and the speed-up between them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "FEMTree.Initialize.h"

namespace
{
	using Tree = Sorvane::FEMTree< 3 , float >;
	using Initializer = Sorvane::FEMTreeInitializer< 3 , float >;
	using Point3 = Sorvane::Point< float , 3 >;
	using Index = Sorvane::SimplexIndex< 2 , int >;

	constexpr unsigned int BaseDepth = 5;
	constexpr unsigned int EnvelopeDepth = 10;
	// These give 2*224 cap triangles and 222*224*2 between the rings, 99904 in all.
	constexpr int Stacks = 224 , Slices = 224;

	// A closed UV sphere in one shared vertex list: the lower pole is vertex 0, then come Stacks-1
	// rings of Slices vertices going up in z, then the upper pole.
	struct Sphere
	{
		std::vector< Point3 > vertices;
		std::vector< Index > triangles;
		Sphere( void )
		{
			const double pi = std::acos( -1.0 ) , r = 0.3;
			vertices.push_back( Point3( .5f , .5f , (float)( .5-r ) ) );
			for( int i=1 ; i<Stacks ; i++ ) for( int j=0 ; j<Slices ; j++ )
			{
				const double t = pi*i/Stacks , p = 2*pi*j/Slices;
				vertices.push_back( Point3( (float)( .5+r*std::sin( t )*std::cos( p ) ) , (float)( .5+r*std::sin( t )*std::sin( p ) ) , (float)( .5-r*std::cos( t ) ) ) );
			}
			vertices.push_back( Point3( .5f , .5f , (float)( .5+r ) ) );
			const int top = (int)vertices.size()-1;
			// Ring i runs from 1 to Stacks-1. The modulo closes the seam: ring( 1 , 224 ) is
			// vertex 1 again, and ring( 223 , 0 ) is 49729, 224 before the upper pole at 49953.
			auto ring = [&]( int i , int j ){ return 1 + (i-1)*Slices + j%Slices; };
			// The ring vertices are taken in reverse here so that this cap faces outward like the
			// other triangles.
			for( int j=0 ; j<Slices ; j++ ) triangles.push_back( Index( 0 , ring( 1 , j+1 ) , ring( 1 , j ) ) );
			for( int i=1 ; i<Stacks-1 ; i++ ) for( int j=0 ; j<Slices ; j++ )
			{
				triangles.push_back( Index( ring( i , j ) , ring( i , j+1 ) , ring( i+1 , j+1 ) ) );
				triangles.push_back( Index( ring( i , j ) , ring( i+1 , j+1 ) , ring( i+1 , j ) ) );
			}
			for( int j=0 ; j<Slices ; j++ ) triangles.push_back( Index( ring( Stacks-1 , j ) , ring( Stacks-1 , j+1 ) , top ) );
		}
	};

	// Seconds of one refinement and classification with the given thread count.
	double Classify( const Sphere &sphere , unsigned int threads , std::size_t &nodes )
	{
		// This setting is global and stays in force after the return.
		Sorvane::ThreadPool::threadCount = threads;
		// Refinement adds nodes, so each run starts from its own tree; building it to the base
		// depth stays outside the timed span.
		Tree tree;
		Initializer::Initialize( *tree._spaceRoot , (int)BaseDepth , []( int , const int * ){ return true; } , tree._firstAllocator() , tree._nodeInitializer );
		const double start = Sorvane::WallTime();
		Initializer::GeometryDesignators designators = Initializer::GetGeometryNodeDesignators( tree._spaceRoot , sphere.vertices , sphere.triangles , BaseDepth , EnvelopeDepth , tree.nodeAllocators , tree._nodeInitializer );
		// Taken before the designators and the tree are destroyed, so freeing them is not counted.
		const double seconds = Sorvane::WallTime() - start;
		nodes = designators.size();
		return seconds;
	}

	// The library's own time for this benchmark covers both runs and their tree building; the
	// printed seconds cover only the span timed in Classify.
	void BM_EnvelopeClassification( benchmark::State &state )
	{
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		const unsigned int all = Sorvane::HardwareThreadCount();
		const Sphere sphere;
		double one = 0 , many = 0;
		std::size_t nodes = 0;
		for( auto _ : state )
		{
			one += Classify( sphere , 1 , nodes );
			many += Classify( sphere , all , nodes );
		}
		Sorvane::ThreadPool::threadCount = all;
		one /= state.iterations() , many /= state.iterations();
		state.counters[ "triangles" ] = (double)sphere.triangles.size();
		state.counters[ "nodes" ] = (double)nodes;
		std::printf( "Envelope rasterisation and classification, %zu triangles, base depth %u, envelope depth %u (%zu nodes): 1 thread %.3f s, %u threads %.3f s, speed-up %.2fx\n" ,
			sphere.triangles.size() , BaseDepth , EnvelopeDepth , nodes , one , all , many , one/many );
	}
	// One iteration already holds a run at each thread count, so the averages are single
	// measurements.
	BENCHMARK( BM_EnvelopeClassification )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

BENCHMARK_MAIN();
