// Intake and finalisation for multigrid, stage by stage, of 10^6 oriented
// samples at depth 10: on a sphere, on a torus and uniform in the volume.
// Normals are summed per sample node, then the plain finalisation with base
// and full depth 5 runs its steps in the library's order, each timed. Every
// shape runs at 1, 4, 8 and all threads (the hardware count, or
// `--threads N`), with the pool's OpenMP loop; the figures printed are seconds
// per stage, the speed-ups over one thread, and the resident growth per node.
// Without Dirichlet leaves the plain finalisation has no non-base Dirichlet
// pass. `--points N` and `--depth D` change the sample count and depth.
// Uniform volume samples make the approximate prolongation's 5x5x5
// neighbourhoods multiply the node count: that run needs several gigabytes at
// the default size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#define SORVANE_TREE_INTAKE_HELPERS_ONLY
#include "bench_tree_intake.cpp"

namespace
{
	std::size_t SampleCount = 1000000;
	int Depth = 10;
	unsigned int AllThreads = Sorvane::HardwareThreadCount();
	constexpr int BaseDepth = 5;
	constexpr int FullDepth = 5;

	using Tree = SorvaneBench::Tree;
	using NormalField = Sorvane::SparseNodeData< SorvaneBench::Point3 , Sorvane::UIntPack< 6 , 6 , 6 > >;

	struct Run
	{
		Tree tree;
		NormalField normals;
	};

	struct Stages
	{
		std::vector< std::string > names;
		std::vector< double > seconds;
		double last = 0;
		void start( void ){ last = Sorvane::WallTime(); }
		void lap( const char *name ){ const double now = Sorvane::WallTime() ; names.push_back( name ) , seconds.push_back( now-last ) ; last = now; }
	};

	struct Figures
	{
		Stages stages;
		std::size_t intakeNodes = 0 , nodes = 0 , active = 0;
		double intakeBytes = 0 , bytes = 0;
	};

	// The plain finalisation's steps, in the order finalizeForMultigrid takes them.
	Figures FinalizeByStages( SorvaneBench::Shape shape , unsigned int threads )
	{
		Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
		Sorvane::ThreadPool::threadCount = threads;
		SorvaneBench::MemorySampleStream stream = SorvaneBench::Samples( shape , SampleCount );
		std::vector< SorvaneBench::NodeSample > samples;
		Figures f;
		const double resident = (double)Sorvane::CurrentResidentBytes();
		Run *run = new Run();
		Tree &tree = run->tree;
		auto refine = []( int d ){ return d<=FullDepth; };
		auto hasData = [&]( const SorvaneBench::TreeNode *node ){ return run->normals.hasNonZeroNormal( node ); };
		Stages &s = f.stages;

		s.start();
		SorvaneBench::BuildTreeFromSamples( tree , stream , Depth , samples );
		for( const SorvaneBench::NodeSample &sample : samples ) *run->normals.getOrCreate( sample.node ) += sample.normal;
		s.lap( "intake (serial), normals" );
		f.intakeNodes = tree.countAllNodes();
		f.intakeBytes = (double)Sorvane::CurrentResidentBytes() - resident;

		s.start();
		tree._baseDepth = BaseDepth;
		tree._raiseRoot();
		tree._init();
		s.lap( "raise root, init" );
		tree._refineToDepth( tree._firstAllocator() , BaseDepth );
		tree._refineBySupport( tree._firstAllocator() , refine );
		s.lap( "complete to base/full depth" );
		tree._setGhostFlags( Sorvane::FEMTreeNodeData::Scratch , Tree::_DepthPredicate( refine ) );
		s.lap( "ghost flags" );
		tree._clipTree( [&]( const SorvaneBench::TreeNode *node ){ return refine( tree._localDepth( node ) ) || hasData( node ); } , BaseDepth );
		tree._maxDepth = Sorvane::Internal::ParallelMaxDepth( tree._root ) - tree._depthOffset;
		s.lap( "clip, max depth" );
		tree._supportApproximateProlongation< 2 >();
		s.lap( "approx. prolongation support" );

		// _sortAndReindex, step by step.
		std::vector< int > map;
		tree._sortedNodes.set( tree._root , map );
		tree._maxDepth = tree._sortedNodes.levels - 1 - tree._depthOffset;
		s.lap( "sorted node table" );
		{
			const int splitDepth = std::min< int >( tree._sortedNodes.levels-1 , 6 );
			auto unindex = [&]( SorvaneBench::TreeNode *node )
			{
				if( !Sorvane::IsActiveNode< 3 >( node ) ) node->nodeData.nodeIndex = -1;
				else node->nodeData.setFlag( Sorvane::FEMTreeNodeData::SpaceValid , tree._isValidSpaceNode( node ) );
			};
			std::vector< SorvaneBench::TreeNode * > subtrees;
			tree._root.processNodes( [&]( SorvaneBench::TreeNode *node )
			{
				if( node->depth==splitDepth ){ subtrees.push_back( node ) ; return false; }
				unindex( node );
				return true;
			} );
			Sorvane::ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i ){ subtrees[i]->processNodes( unindex ); } , Sorvane::ThreadPool::threadCount , Sorvane::ThreadPool::parallelType , Sorvane::ThreadPool::Dynamic , 1 );
		}
		s.lap( "unindex, space validity" );
		run->normals._remapIndices( map.data() , map.size() );
		s.lap( "remap normal field" );

		f.nodes = tree.countAllNodes() , f.active = tree.countActiveNodes();
		f.bytes = (double)Sorvane::CurrentResidentBytes() - resident;
		delete run;
		return f;
	}

	void BM_Finalize( benchmark::State &state , SorvaneBench::Shape shape )
	{
		std::vector< unsigned int > counts;
		for( unsigned int c : { 1u , 4u , 8u , AllThreads } ) if( c<=AllThreads && ( counts.empty() || c>counts.back() ) ) counts.push_back( c );
		std::vector< Figures > figures;
		for( auto _ : state ) for( unsigned int t : counts ) figures.push_back( FinalizeByStages( shape , t ) );

		const Figures &a = figures.front();
		std::printf( "\n%s samples: %zu at depth %d; %zu nodes after intake (%.1f B/node), %zu after finalisation (%zu active, %.1f B/node resident growth)\n" ,
			SorvaneBench::ShapeName( shape ) , SampleCount , Depth , a.intakeNodes , a.intakeBytes/(double)a.intakeNodes , a.nodes , a.active , a.bytes/(double)a.nodes );
		std::printf( "  %-30s" , "stage" );
		for( unsigned int c : counts ) std::printf( " %6u thr. %7s" , c , "speed-up" );
		std::printf( "\n" );
		std::vector< double > totals( figures.size() , 0. );
		for( std::size_t i=0 ; i<a.stages.names.size() ; i++ )
		{
			std::printf( "  %-30s" , a.stages.names[i].c_str() );
			for( std::size_t f=0 ; f<figures.size() ; f++ )
			{
				const double x = a.stages.seconds[i] , y = figures[f].stages.seconds[i];
				if( i ) totals[f] += y;
				std::printf( " %10.3fs %6.2fx" , y , y>0 ? x/y : 0. );
			}
			std::printf( "\n" );
		}
		std::printf( "  %-30s" , "finalisation" );
		for( std::size_t f=0 ; f<figures.size() ; f++ ) std::printf( " %10.3fs %6.2fx" , totals[f] , totals[f]>0 ? totals[0]/totals[f] : 0. );
		std::printf( " (goal %.1fx at %u)\n" , 0.6*counts.back() , counts.back() );
		for( const Figures &b : figures ) if( a.nodes!=b.nodes || a.active!=b.active ) std::printf( "  node counts differ between the runs: %zu/%zu vs %zu/%zu\n" , a.nodes , a.active , b.nodes , b.active );
		const double totalA = totals.front() , totalB = totals.back();
		state.counters[ "nodes" ] = (double)a.nodes;
		state.counters[ "speed-up" ] = totalB>0 ? totalA/totalB : 0.;
	}
	BENCHMARK_CAPTURE( BM_Finalize , sphere , SorvaneBench::Shape::Sphere )->Unit( benchmark::kMillisecond )->Iterations( 1 );
	BENCHMARK_CAPTURE( BM_Finalize , torus , SorvaneBench::Shape::Torus )->Unit( benchmark::kMillisecond )->Iterations( 1 );
	BENCHMARK_CAPTURE( BM_Finalize , volume , SorvaneBench::Shape::Volume )->Unit( benchmark::kMillisecond )->Iterations( 1 );

	// Removes "--name N" from the arguments and returns N, or the fallback.
	long long TakeFlag( int &argc , char **argv , const char *name , long long fallback )
	{
		int out = 1;
		for( int i=1 ; i<argc ; i++ )
		{
			if( !std::strcmp( argv[i] , name ) && i+1<argc ){ fallback = std::atoll( argv[++i] ) ; continue; }
			argv[out++] = argv[i];
		}
		argc = out;
		return fallback;
	}
}

int main( int argc , char **argv )
{
	if( const unsigned int threads = SorvaneBench::TakeThreadsFlag( argc , argv ) ) AllThreads = threads;
	SampleCount = static_cast< std::size_t >( std::max< long long >( 1 , TakeFlag( argc , argv , "--points" , (long long)SampleCount ) ) );
	Depth = static_cast< int >( std::max< long long >( 1 , TakeFlag( argc , argv , "--depth" , Depth ) ) );
	benchmark::Initialize( &argc , argv );
	if( benchmark::ReportUnrecognizedArguments( argc , argv ) ) return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
