// System assembly on a sphere of 10^6 oriented samples at depth 10 (the
// program's default signature: degree 1, Neumann): the divergence constraints
// of all depths, and per depth the system matrix, the restricted integral
// constraints and the restriction matrix, each timed with one thread and with
// all threads (the hardware count, or `--threads N`), printed with the
// speed-up.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <tuple>
#include <vector>

#define SORVANE_TREE_INTAKE_HELPERS_ONLY
#include "bench_tree_intake.cpp"

namespace
{
	constexpr std::size_t SampleCount = 1000000;
	constexpr int Depth = 10;
	constexpr int BaseDepth = 5;
	constexpr unsigned int S = 5 , NS = 7;
	using Sigs = Sorvane::UIntPack< S , S , S >;
	using NormalSigs = Sorvane::UIntPack< NS , NS , NS >;
	using NormalField = Sorvane::SparseNodeData< SorvaneBench::Point3 , NormalSigs >;
	struct NoInterpolation : public SorvaneBench::Tree::InterpolationInfo< float , 0 >
	{
		void _remapIndices( const int * , std::size_t ) override {}
	};
	// The screening interface with no points: the matrices carry the integrals only.
	struct NoScreening
	{
		struct Record { SorvaneBench::Point3 position ; float weight , dualValue; };
		void range( const SorvaneBench::TreeNode * , std::size_t &begin , std::size_t &end ) const { begin = end = 0; }
		double systemDual( std::size_t , double v ) const { return v; }
		const Record &point( std::size_t ) const { static const Record r{}; return r; }
	};
	using Divergence = Sorvane::FEMIntegrator::Constraint< Sigs , Sorvane::UIntPack< 1 , 1 , 1 > , NormalSigs , Sorvane::UIntPack< 0 , 0 , 0 > , 3 >;
	using System = Sorvane::FEMIntegrator::System< Sigs , Sorvane::UIntPack< 1 , 1 , 1 > >;

	SorvaneBench::MemorySampleStream SphereSamples( std::size_t count )
	{
		SorvaneBench::MemorySampleStream stream;
		std::mt19937 rng( 3 );
		std::normal_distribution< float > g( 0.f , 1.f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			SorvaneBench::Point3 n;
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( SorvaneBench::Point3::SquareNorm( n )<1e-6f );
			n /= SorvaneBench::Point3::Length( n );
			SorvaneBench::Point3 p;
			for( int d=0 ; d<3 ; d++ ) p[d] = 0.5f + 0.4f*n[d];
			stream.positions.push_back( p ) , stream.normals.push_back( n );
		}
		return stream;
	}

	// Seconds of one call with the given thread count.
	template< typename F >
	double Time( unsigned int threads , F &&f )
	{
		Sorvane::ThreadPool::threadCount = threads;
		const double start = Sorvane::WallTime();
		f();
		return Sorvane::WallTime() - start;
	}

	// "All threads": the hardware count, or `--threads N`.
	unsigned int AllThreads = Sorvane::HardwareThreadCount();

	void BM_SystemAssembly( benchmark::State &state )
	{
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		const unsigned int all = AllThreads;
		for( auto _ : state )
		{
			SorvaneBench::Tree tree;
			NormalField normals;
			{
				SorvaneBench::MemorySampleStream stream = SphereSamples( SampleCount );
				std::vector< SorvaneBench::NodeSample > samples;
				SorvaneBench::BuildTreeFromSamples( tree , stream , Depth , samples );
				for( const SorvaneBench::NodeSample &s : samples ) *normals.getOrCreate( s.node ) += s.normal;
			}
			tree.finalizeForMultigrid< 2 , 1 >( BaseDepth , []( int d ){ return d<=BaseDepth; } ,
				[&]( const SorvaneBench::TreeNode *node ){ return normals.hasNonZeroNormal( node ); } ,
				std::make_tuple( (NoInterpolation *)nullptr ) , std::make_tuple( &normals ) );
			const std::size_t n = tree._sortedNodes.size();
			std::printf( "Sphere of %zu samples at depth %d: %zu nodes, %u threads\n" , SampleCount , Depth , n , all );

			Divergence F;
			F._weights[0][4][0] = F._weights[1][2][0] = F._weights[2][1][0] = 1.;
			std::vector< float > constraints( n );
			double t1 = Time( 1 , [&]{ tree._addFEMConstraints( Sigs() , NormalSigs() , F , normals , constraints.data() , Depth ); } );
			double tn = Time( all , [&]{ tree._addFEMConstraints( Sigs() , NormalSigs() , F , normals , constraints.data() , Depth ); } );
			std::printf( "Divergence constraints, all depths: %.3f s / %.3f s, speed-up %.2f (%.2f x threads)\n" , t1 , tn , t1/tn , t1/tn/all );

			System system( { 0. , 1. } );
			std::vector< float > solution( n , 1.f ) , restricted( n );
			double m1 = 0 , mn = 0 , r1 = 0 , rn = 0 , d1 = 0 , dn = 0;
			std::printf( "depth  nodes      matrix 1 / all (s)   speed-up  restricted 1 / all (s) speed-up  restriction 1 / all (s) speed-up\n" );
			for( int d=0 ; d<=tree._maxDepth ; d++ )
			{
				double a , b , c , e , f , g;
				a = Time( 1 , [&]{ benchmark::DoNotOptimize( tree.systemMatrix( Sigs() , system , d , std::make_tuple( (NoScreening *)nullptr ) ) ); } );
				b = Time( all , [&]{ benchmark::DoNotOptimize( tree.systemMatrix( Sigs() , system , d , std::make_tuple( (NoScreening *)nullptr ) ) ); } );
				system.setDepth( d );
				c = Time( 1 , [&]{ tree._updateRestrictedIntegralConstraints( Sigs() , system , d , solution.data() , restricted.data() ); } );
				e = Time( all , [&]{ tree._updateRestrictedIntegralConstraints( Sigs() , system , d , solution.data() , restricted.data() ); } );
				f = Time( 1 , [&]{ benchmark::DoNotOptimize( tree.downSampleMatrix( Sigs() , d ) ); } );
				g = Time( all , [&]{ benchmark::DoNotOptimize( tree.downSampleMatrix( Sigs() , d ) ); } );
				m1 += a , mn += b , r1 += c , rn += e , d1 += f , dn += g;
				std::printf( "%5d  %9d  %8.3f / %8.3f   %6.2f    %8.3f / %8.3f  %6.2f    %8.3f / %8.3f  %6.2f\n" , d , tree.nodesEnd( d )-tree.nodesBegin( d ) ,
					a , b , a/b , c , e , c>0 && e>0 ? c/e : 0. , f , g , f>0 && g>0 ? f/g : 0. );
			}
			std::printf( "All depths: system matrices %.3f / %.3f s, speed-up %.2f (%.2f x threads); restricted constraints %.2f x threads; restriction matrices %.2f x threads\n" ,
				m1 , mn , m1/mn , m1/mn/all , r1/rn/all , d1/dn/all );
		}
		Sorvane::ThreadPool::threadCount = all;
	}
	BENCHMARK( BM_SystemAssembly )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

int main( int argc , char **argv )
{
	if( const unsigned int threads = SorvaneBench::TakeThreadsFlag( argc , argv ) ) AllThreads = threads;
	return SorvaneBench::RunBenchmarks( argc , argv );
}
