// System assembly on a sphere of 10^6 oriented samples at depth 10 (the
// program's default signature: degree 1, Neumann), each pass timed with 1, 4,
// 8 and all threads (the hardware count, or `--threads N`) and printed with its
// speed-up over one thread and that speed-up per thread:
// - the divergence constraints of all depths;
// - per depth, the system matrix, the restricted integral constraints and the
//   restriction matrix (a matrix's time includes its release);
// - the slice matrices the sliced Gauss-Seidel builds, one block per slice of
//   each of the finest depths, with the prolongation constraints and diagonal;
// - the coarse coefficients evaluation and extraction use (the prolongation of
//   every coarser depth, _upSample), in total and for the prolongations alone.
// Like the program, the bench runs with OpenMP's passive waiting unless
// OMP_WAIT_POLICY is set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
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
	using SliceMatrix = Sorvane::SparseMatrix< float , int , SorvaneBench::Tree::_SliceRowSize< S > >;
	using Evaluator = SorvaneBench::Tree::PointEvaluator< S >;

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
	double Time( unsigned int threads , const std::function< void ( void ) > &f )
	{
		Sorvane::ThreadPool::threadCount = threads;
		const auto start = std::chrono::steady_clock::now();
		f();
		return std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
	}

	// "All threads": the hardware count, or `--threads N`.
	unsigned int AllThreads = Sorvane::HardwareThreadCount();

	// 1, 4, 8 and all threads, as far as all reaches.
	std::vector< unsigned int > ThreadCounts( void )
	{
		std::vector< unsigned int > counts;
		for( unsigned int t : { 1u , 4u , 8u } ) if( t<AllThreads ) counts.push_back( t );
		counts.push_back( AllThreads );
		return counts;
	}

	// A pass's seconds per thread count, summed over the calls timed.
	struct Pass
	{
		std::string name;
		std::vector< double > seconds;
		void time( const std::vector< unsigned int > &counts , const std::function< void ( void ) > &f )
		{
			seconds.resize( counts.size() , 0. );
			for( std::size_t k=0 ; k<counts.size() ; k++ ) seconds[k] += Time( counts[k] , f );
		}
		void print( const std::vector< unsigned int > &counts ) const
		{
			if( seconds.size()!=counts.size() ) return;
			std::printf( "%-34s" , name.c_str() );
			for( std::size_t k=0 ; k<counts.size() ; k++ )
			{
				if( !k ) std::printf( " %8.3f s" , seconds[k] );
				else std::printf( " | %8.3f s %5.2fx %4.2f/t" , seconds[k] , seconds[0]/seconds[k] , seconds[0]/seconds[k]/counts[k] );
			}
			std::printf( "\n" );
		}
	};

	void PrintHeader( const std::vector< unsigned int > &counts )
	{
		std::printf( "%-34s" , "pass (threads)" );
		for( std::size_t k=0 ; k<counts.size() ; k++ )
		{
			if( !k ) std::printf( " %10u" , counts[k] );
			else std::printf( " | %10u  speed-up  ratio" , counts[k] );
		}
		std::printf( "\n" );
	}

	void BM_SystemAssembly( benchmark::State &state )
	{
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		const std::vector< unsigned int > counts = ThreadCounts();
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
			std::printf( "Sphere of %zu samples at depth %d: %zu nodes, %u threads\n" , SampleCount , Depth , n , AllThreads );

			Pass divergence{ "divergence constraints" , {} };
			{
				Divergence F;
				F._weights[0][4][0] = F._weights[1][2][0] = F._weights[2][1][0] = 1.;
				std::vector< float > constraints( n );
				divergence.time( counts , [&]{ tree._addFEMConstraints( Sigs() , NormalSigs() , F , normals , constraints.data() , Depth ); } );
			}

			System system( { 0. , 1. } );
			std::vector< float > solution( n , 1.f ) , restricted( n );
			Pass matrices{ "system matrices" , {} } , restrictedConstraints{ "restricted constraints" , {} } , restriction{ "restriction matrices" , {} };
			std::printf( "depth      nodes  matrix 1 / %u threads (s)  restricted 1 / %u  restriction 1 / %u\n" , AllThreads , AllThreads , AllThreads );
			for( int d=0 ; d<=tree._maxDepth ; d++ )
			{
				const std::vector< double > m0 = matrices.seconds , r0 = restrictedConstraints.seconds , x0 = restriction.seconds;
				matrices.time( counts , [&]{ benchmark::DoNotOptimize( tree.systemMatrix( Sigs() , system , d , std::make_tuple( (NoScreening *)nullptr ) ) ); } );
				system.setDepth( d );
				restrictedConstraints.time( counts , [&]{ tree._updateRestrictedIntegralConstraints( Sigs() , system , d , solution.data() , restricted.data() ); } );
				restriction.time( counts , [&]{ benchmark::DoNotOptimize( tree.downSampleMatrix( Sigs() , d ) ); } );
				auto delta = [&]( const Pass &p , const std::vector< double > &before , std::size_t k ){ return p.seconds[k] - ( before.empty() ? 0. : before[k] ); };
				const std::size_t last = counts.size()-1;
				std::printf( "%5d  %9d  %8.4f / %8.4f     %8.4f / %8.4f  %8.4f / %8.4f\n" , d , tree.nodesEnd( d )-tree.nodesBegin( d ) ,
					delta( matrices , m0 , 0 ) , delta( matrices , m0 , last ) , delta( restrictedConstraints , r0 , 0 ) , delta( restrictedConstraints , r0 , last ) ,
					delta( restriction , x0 , 0 ) , delta( restriction , x0 , last ) );
			}

			// The solver's slice matrices at the finest depths: one block per slice,
			// in a matrix that, as the solver's, is new for the depth and given room
			// for its largest block first.
			Pass slices{ "slice matrices, depths 8-10" , {} };
			{
				std::vector< float > prolonged( n , 1.f ) , diagonalR , rhs;
				for( int d=std::max( 0 , Depth-2 ) ; d<=tree._maxDepth ; d++ )
				{
					int largest = 0;
					for( int s=0 ; s<(1<<d) ; s++ ) largest = std::max( largest , tree.sliceNodesBegin( d , s+1 )-tree.sliceNodesBegin( d , s ) );
					system.setDepth( d );
					typename System::CCStencil ccStencil;
					typename System::PCStencils pcStencils;
					system.setCCStencil( ccStencil );
					system.template setStencils< 1 >( pcStencils );
					const Evaluator evaluator( d );
					diagonalR.resize( largest ) , rhs.resize( largest );
					slices.time( counts , [&]
					{
						SliceMatrix matrix;
						matrix.reserve( (std::size_t)largest );
						for( int s=0 ; s<(1<<d) ; s++ )
						{
							const int b = tree.sliceNodesBegin( d , s ) , e = tree.sliceNodesBegin( d , s+1 );
							tree._getSliceMatrixAndProlongationConstraints( Sigs() , system , matrix , diagonalR.data() , evaluator , d , b , e , prolonged.data() , rhs.data() , ccStencil , pcStencils , std::make_tuple( (NoScreening *)nullptr ) );
						}
					} );
				}
			}

			Pass coarse{ "coarse coefficients" , {} } , upSample{ "  of which prolongations" , {} };
			{
				Sorvane::DenseNodeData< float , Sigs > coefficients = tree.makeDenseNodeData( Sigs() );
				for( std::size_t i=0 ; i<n ; i++ ) coefficients[i] = (float)( i%7 );
				coarse.time( counts , [&]{ benchmark::DoNotOptimize( tree.coarseCoefficients( coefficients ) ); } );
				Sorvane::FEMIntegrator::RestrictionProlongation< Sigs > rp;
				upSample.time( counts , [&]{ for( int d=1 ; d<tree._maxDepth ; d++ ) tree._upSample( Sigs() , rp , d , coefficients._data + tree.nodesBegin( d-1 ) , restricted.data() + tree.nodesBegin( d ) ); } );
			}

			std::printf( "\nAll depths:\n" );
			PrintHeader( counts );
			for( const Pass *p : { &divergence , &matrices , &restrictedConstraints , &restriction , &slices , &coarse , &upSample } ) p->print( counts );
		}
		Sorvane::ThreadPool::threadCount = AllThreads;
	}
	BENCHMARK( BM_SystemAssembly )->Unit( benchmark::kMillisecond )->Iterations( 1 );
}

int main( int argc , char **argv )
{
	Sorvane::PreferPassiveThreadWaiting( argv );
	if( const unsigned int threads = SorvaneBench::TakeThreadsFlag( argc , argv ) ) AllThreads = threads;
	return SorvaneBench::RunBenchmarks( argc , argv );
}
