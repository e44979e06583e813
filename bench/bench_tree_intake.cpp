// Octree intake: 10^6 oriented samples inserted at depth 10 (uniform in the
// volume, and on a sphere and a torus), reported as samples and nodes per
// second and memory per node, and a 3x3x3 neighbour-window sweep over every
// node of the volume tree, reported as nodes per second. The intake is serial;
// `--threads N` sets the pool's thread count as in the other tree benchmarks.
//
// The tree-building helpers below are meant for the later tree benchmarks too:
// another benchmark can define SORVANE_TREE_INTAKE_HELPERS_ONLY and include
// this file to get them without this program's benchmarks and main.
#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FEMTree.Initialize.h"

namespace SorvaneBench
{
	using Tree = Sorvane::FEMTree< 3 , float >;
	using TreeNode = Tree::FEMTreeNode;
	using Point3 = Sorvane::Point< float , 3 >;

	// In-memory oriented samples behind the input stream's read/reset.
	struct MemorySampleStream
	{
		std::vector< Point3 > positions , normals;
		std::size_t next = 0;
		bool read( Point3 &p , Point3 &n )
		{
			if( next>=positions.size() ) return false;
			p = positions[next] , n = normals[next] , next++;
			return true;
		}
		void reset( void ){ next = 0; }
	};

	// Positions uniform in the unit cube, normals uniform on the sphere.
	inline MemorySampleStream UniformSamples( std::size_t count , unsigned int seed=0 )
	{
		MemorySampleStream stream;
		stream.positions.resize( count ) , stream.normals.resize( count );
		std::mt19937 rng( seed );
		std::uniform_real_distribution< float > u( 0.f , 1.f );
		std::normal_distribution< float > g( 0.f , 1.f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			for( int d=0 ; d<3 ; d++ ) stream.positions[i][d] = u( rng );
			Point3 n;
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )==0 );
			stream.normals[i] = n;
		}
		return stream;
	}

	// Points on a sphere (radius 0.3) or a torus (radii 0.3 and 0.1) around the
	// cube's centre, outward normals.
	inline MemorySampleStream SurfaceSamples( std::size_t count , bool torus , unsigned int seed=0 )
	{
		MemorySampleStream stream;
		stream.positions.resize( count ) , stream.normals.resize( count );
		std::mt19937 rng( seed );
		std::normal_distribution< float > g( 0.f , 1.f );
		std::uniform_real_distribution< float > u( 0.f , 6.2831853f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			Point3 p , n;
			if( torus )
			{
				const float a = u( rng ) , b = u( rng );
				n = Point3( std::cos( a )*std::cos( b ) , std::sin( a )*std::cos( b ) , std::sin( b ) );
				p = Point3( ( 0.3f + 0.1f*std::cos( b ) )*std::cos( a ) , ( 0.3f + 0.1f*std::cos( b ) )*std::sin( a ) , 0.1f*std::sin( b ) );
			}
			else
			{
				do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-12f );
				n /= Point3::Length( n );
				p = n * 0.3f;
			}
			for( int d=0 ; d<3 ; d++ ) p[d] += 0.5f;
			stream.positions[i] = p , stream.normals[i] = n;
		}
		return stream;
	}

	enum class Shape { Volume , Sphere , Torus };
	inline const char *ShapeName( Shape shape ){ return shape==Shape::Volume ? "volume" : shape==Shape::Sphere ? "sphere" : "torus"; }
	inline MemorySampleStream Samples( Shape shape , std::size_t count ){ return shape==Shape::Volume ? UniformSamples( count , 1 ) : SurfaceSamples( count , shape==Shape::Torus , 1 ); }

	// Removes "--threads N" from the arguments (before Google Benchmark sees
	// them) and returns N; 0 when absent.
	inline unsigned int TakeThreadsFlag( int &argc , char **argv )
	{
		unsigned int threads = 0;
		int out = 1;
		for( int i=1 ; i<argc ; i++ )
		{
			if( !std::strcmp( argv[i] , "--threads" ) && i+1<argc ){ threads = (unsigned int)std::max( 1 , std::atoi( argv[++i] ) ) ; continue; }
			argv[out++] = argv[i];
		}
		argc = out;
		return threads;
	}

	// Google Benchmark's main, once the program has taken its own flags out.
	inline int RunBenchmarks( int argc , char **argv )
	{
		benchmark::Initialize( &argc , argv );
		if( benchmark::ReportUnrecognizedArguments( argc , argv ) ) return 1;
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
		return 0;
	}

	// One accumulated sample per node, as the reconstruction keeps them.
	struct NodeSample
	{
		TreeNode *node;
		Point3 position , normal;
		float weight;
	};

	// Reads the stream into the tree at the given depth with a kernel that
	// normalises the normal and accumulates position, weight and normal per node,
	// then renumbers the tree in pre-order. Returns the accepted sample count.
	inline std::size_t BuildTreeFromSamples( Tree &tree , MemorySampleStream &stream , int depth , std::vector< NodeSample > &samples )
	{
		std::vector< int > slotOfNode;
		samples.clear();
		Point3 normal;
		const std::size_t count = Sorvane::FEMTreeInitializer< 3 , float >::Initialize( *tree._spaceRoot , stream , normal , depth , tree._firstAllocator() , tree._nodeInitializer ,
			[&]( TreeNode &node , const Point3 &p , Point3 &n )
			{
				const float length = Point3::Length( n );
				n /= length;
				const int index = node.nodeData.nodeIndex;
				if( index>=(int)slotOfNode.size() ) slotOfNode.resize( index+1 , -1 );
				int &slot = slotOfNode[index];
				if( slot<0 ){ slot = (int)samples.size() ; samples.push_back( { &node , p , n , 1.f } ); }
				else
				{
					NodeSample &s = samples[slot];
					s.position += p , s.normal += n , s.weight += 1.f;
				}
				return true;
			} );
		tree._nodeCount = 0;
		tree._resetNodeIndices( 0xFF );
		return count;
	}
}

#ifndef SORVANE_TREE_INTAKE_HELPERS_ONLY

namespace
{
	constexpr std::size_t SampleCount = 1000000;
	constexpr int Depth = 10;

	void BM_TreeIntake( benchmark::State &state , SorvaneBench::Shape shape )
	{
		SorvaneBench::MemorySampleStream stream = SorvaneBench::Samples( shape , SampleCount );
		std::vector< SorvaneBench::NodeSample > samples;
		std::size_t nodes = 0 , accepted = 0;
		double seconds = 0 , bytes = 0;
		for( auto _ : state )
		{
			state.PauseTiming();
			const std::size_t resident = Sorvane::CurrentResidentBytes();
			SorvaneBench::Tree *tree = new SorvaneBench::Tree();
			state.ResumeTiming();
			const double start = Sorvane::WallTime();
			accepted = SorvaneBench::BuildTreeFromSamples( *tree , stream , Depth , samples );
			seconds += Sorvane::WallTime() - start;
			state.PauseTiming();
			bytes = (double)Sorvane::CurrentResidentBytes() - (double)resident;
			nodes = tree->countAllNodes();
			delete tree;
			state.ResumeTiming();
		}
		state.counters[ "samples/s" ] = benchmark::Counter( (double)accepted * state.iterations() , benchmark::Counter::kIsRate );
		state.counters[ "nodes/s" ] = benchmark::Counter( (double)nodes * state.iterations() , benchmark::Counter::kIsRate );
		state.counters[ "nodes" ] = (double)nodes;
		state.counters[ "occupied" ] = (double)samples.size();
		const double perRun = seconds / state.iterations();
		std::printf( "Tree intake of %s samples at depth %d: %zu samples, %zu nodes, %.3f s per run: %.3g samples/s, %.3g nodes/s, %.1f B per node (resident growth, samples included)\n" ,
			SorvaneBench::ShapeName( shape ) , Depth , accepted , nodes , perRun , accepted / perRun , nodes / perRun , bytes / (double)nodes );
	}
	BENCHMARK_CAPTURE( BM_TreeIntake , volume , SorvaneBench::Shape::Volume )->Unit( benchmark::kMillisecond )->MinTime( 2.0 );
	BENCHMARK_CAPTURE( BM_TreeIntake , sphere , SorvaneBench::Shape::Sphere )->Unit( benchmark::kMillisecond )->MinTime( 2.0 );
	BENCHMARK_CAPTURE( BM_TreeIntake , torus , SorvaneBench::Shape::Torus )->Unit( benchmark::kMillisecond )->MinTime( 2.0 );

	// Nodes of the intake tree ordered by depth, then z slice, then pre-order,
	// as the per-depth passes visit them.
	struct IntakeTree
	{
		SorvaneBench::Tree tree;
		std::vector< SorvaneBench::TreeNode * > sorted;
		IntakeTree( void )
		{
			SorvaneBench::MemorySampleStream stream = SorvaneBench::UniformSamples( SampleCount , 1 );
			std::vector< SorvaneBench::NodeSample > samples;
			SorvaneBench::BuildTreeFromSamples( tree , stream , Depth , samples );
			tree._spaceRoot->processNodes( [&]( SorvaneBench::TreeNode *n ){ sorted.push_back( n ); } );
			std::stable_sort( sorted.begin() , sorted.end() , []( const SorvaneBench::TreeNode *a , const SorvaneBench::TreeNode *b ){ return a->depth!=b->depth ? a->depth<b->depth : a->offset[2]<b->offset[2]; } );
		}
	};

	void BM_NeighborSweep3( benchmark::State &state )
	{
		static IntakeTree intake;
		SorvaneBench::TreeNode::NeighborKey< Sorvane::UIntPack< 1 , 1 , 1 > , Sorvane::UIntPack< 1 , 1 , 1 > > key;
		key.set( intake.tree._spaceRoot->depth + Depth );
		std::size_t nonNull = 0;
		double seconds = 0;
		for( auto _ : state )
		{
			const double start = Sorvane::WallTime();
			for( SorvaneBench::TreeNode *n : intake.sorted )
			{
				auto &w = key.getNeighbors( n );
				nonNull += w[13]!=nullptr;
			}
			seconds += Sorvane::WallTime() - start;
			benchmark::DoNotOptimize( nonNull );
		}
		const double nodes = (double)intake.sorted.size();
		state.counters[ "nodes/s" ] = benchmark::Counter( nodes * state.iterations() , benchmark::Counter::kIsRate );
		std::printf( "3x3x3 neighbour sweep of the depth-%d intake tree: %.0f nodes, %.3f s per sweep: %.3g nodes/s\n" , Depth , nodes , seconds / state.iterations() , nodes * state.iterations() / seconds );
	}
	BENCHMARK( BM_NeighborSweep3 )->Unit( benchmark::kMillisecond );
}

int main( int argc , char **argv )
{
	if( const unsigned int threads = SorvaneBench::TakeThreadsFlag( argc , argv ) ) Sorvane::ThreadPool::threadCount = threads;
	return SorvaneBench::RunBenchmarks( argc , argv );
}

#endif
