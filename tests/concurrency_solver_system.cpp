// The tree's sliced Gauss-Seidel on many threads of both loop back-ends, the
// rows of each next block filled by the team while the current blocks relax:
// the same bits as on one thread, for every signature, block size and
// direction, with the coupling to a coarser solution and the screening points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Configurations.h"
#include "test_system_util.h"
#include "test_pipeline_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

template< typename Config > struct SolverSystemConcurrency : public ::testing::Test {};
TYPED_TEST_SUITE( SolverSystemConcurrency , Signatures );

TYPED_TEST( SolverSystemConcurrency , SlicedRelaxationIsBitwiseTheSameOnManyThreads )
{
	constexpr unsigned int S = TypeParam::S;
	using Fixture = PipelineSphere< TypeParam >;
	using Sigs = typename Fixture::Sigs;
	ThreadPoolSettings restore;
	Fixture f( 5 , 2 , 400 );
	Tree &tree = f.tree;
	const typename Fixture::FinestDepth depth( f , 5 );
	const int d = depth.d;
	const auto &evaluator = depth.evaluator;
	const std::vector< float > &prolonged = depth.prolonged;
	SORWeights< S , S , S > weights;
	weights.weightFunction = []( float , float ){ return 0.9f; };
	auto solve = [&]( unsigned int block , bool forward , FEMTreeSolverStats &stats )
	{
		std::vector< float > x( tree._sortedNodes.size() , 0.f );
		tree._solveSystemGS( Sigs() , f.F , evaluator , d , x.data() , prolonged.data() , f.constraints._data , SolverFloatDot() , 3 , forward , block , weights , stats , true , f.interpolation() );
		return x;
	};
	for( unsigned int block : { 1u , 2u } ) for( bool forward : { false , true } )
	{
		ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
		FEMTreeSolverStats serialStats;
		const std::vector< float > serial = solve( block , forward , serialStats );
		ASSERT_GT( serialStats.residualSquareNormBefore , 0. );
		for( ThreadPool::ParallelType type : ConcurrencyLoopTypes() ) for( unsigned int threads : { 7u } )
		{
			SCOPED_TRACE( testing::Message() << "block " << block << " forward " << forward << " type " << type << " threads " << threads );
			ThreadPool::parallelType = type , ThreadPool::threadCount = threads;
			FEMTreeSolverStats stats;
			const std::vector< float > x = solve( block , forward , stats );
			for( std::size_t i=0 ; i<x.size() ; i++ ) if( std::memcmp( &x[i] , &serial[i] , sizeof( float ) ) ){ ADD_FAILURE() << "node " << i << ": " << x[i] << " vs " << serial[i] ; break; }
			EXPECT_NEAR( stats.residualSquareNormAfter , serialStats.residualSquareNormAfter , 1e-6*serialStats.residualSquareNormBefore );
		}
	}
}
