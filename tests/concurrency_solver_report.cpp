// The node count of the solver's depth line, summed over blocks of the depth's
// nodes on many threads under both loop back-ends: every run gives the whole
// tree's count of that depth.
#include <gtest/gtest.h>

#include <string>

#include "FEMTree.h"
#include "test_femtree_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

TEST( ConcurrencySolverReport , DepthLineNodeCountOnManyThreads )
{
	ThreadPoolSettings settings;
	Tree tree( 1 );
	// 2^6+1 functions per axis at the finest depth: many blocks of nodes.
	UniformSortedTree( tree , 6 , 2 );
	Tree::_SolverStats stats;
	Tree::SolverInfo info;
	info.verbose = true;
	ThreadPool::threadCount = 8;
	for( ThreadPool::ParallelType type : ConcurrencyLoopTypes() ) for( int run=0 ; run<4 ; run++ ) for( int d=4 ; d<=6 ; d++ )
	{
		ThreadPool::parallelType = type;
		testing::internal::CaptureStdout();
		tree._reportDepth( UIntPack< 3 , 3 , 3 >() , info , 0 , d , 6 , stats , false , 0 );
		const std::string out = testing::internal::GetCapturedStdout();
		const std::string nodes = "\tNodes: " + std::to_string( tree.countFEMNodesAtDepth( UIntPack< 3 , 3 , 3 >() , d ) ) + "\n";
		ASSERT_GE( out.size() , nodes.size() ) << out;
		EXPECT_EQ( out.substr( out.size()-nodes.size() ) , nodes ) << "depth " << d << ", loop type " << (int)type;
	}
}
