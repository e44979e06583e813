// The driver's parallel stages under many threads of the pool (std::async
// tasks, which ThreadSanitizer sees): the intake's concurrent descents with
// their node creation races, the merge and the read that overlap them, and
// the pre-order numbering, against the same intake on one thread; the frame
// pass, whose read of the next batch overlaps the projection of the current.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "Reconstructors.h"
#include "test_reconstructor_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using SorvaneTest::Point3;

namespace
{
	using Tree = FEMTree< 3 , float >;
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;
	using Record = std::tuple< int , int , int , int , int >;

	struct Result
	{
		std::vector< Record > nodes;
		std::vector< std::tuple< int , float , float , float , float > > samples;
	};

	Result Intake( const SorvaneTest::OrientedSamples &input , unsigned int depth )
	{
		Tree tree;
		SorvaneTest::SampleVectorStream<> stream( input );
		Reconstructor::Poisson::SolutionParameters< float > params;
		params.depth = depth;
		std::vector< NodeAndPointSample< 3 , float > > samples;
		std::vector< Stages::SampleData > data;
		Stages::ReadSamples( tree , stream , params , samples , data );
		Result r;
		tree._root.processNodes( [&]( const Tree::FEMTreeNode *n ){ r.nodes.emplace_back( n->depth , n->offset[0] , n->offset[1] , n->offset[2] , n->nodeData.nodeIndex ); } );
		for( const auto &s : samples ) r.samples.emplace_back( s.node->nodeData.nodeIndex , s.sample.data[0] , s.sample.data[1] , s.sample.data[2] , s.sample.weight );
		return r;
	}
}

TEST( ConcurrentReconstructor , IntakeOnManyThreadsIsTheSerialOne )
{
	// Two batches of sphere points, then half a batch scattered in the cube: a
	// batch is merged while the next descends and the one after is read.
	SorvaneTest::OrientedSamples input = SorvaneTest::SphereSamples( 2*FEMTreeInitializer< 3 , float >::IntakeBatch , Point3( 0.5f , 0.5f , 0.5f ) , 0.3 , 2 );
	SorvaneTest::UnitRandom random( 3 );
	for( std::size_t i=0 ; i<FEMTreeInitializer< 3 , float >::IntakeBatch/2 ; i++ ) input.add( Point3( (float)random() , (float)random() , (float)random() ) , Point3( 0.f , 0.f , 1.f ) );
	SorvaneTest::ThreadPoolSettings restore;
	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
	const Result serial = Intake( input , 6 );
	ThreadPool::parallelType = ThreadPool::Async , ThreadPool::threadCount = 8;
	for( int run=0 ; run<3 ; run++ )
	{
		const Result parallel = Intake( input , 6 );
		EXPECT_TRUE( parallel.nodes==serial.nodes ) << "run " << run;
		EXPECT_TRUE( parallel.samples==serial.samples ) << "run " << run;
	}
}

TEST( ConcurrentReconstructor , FramePassOnManyThreadsIsTheSerialOne )
{
	SorvaneTest::OrientedSamples input = SorvaneTest::SphereSamples( 3*FEMTreeInitializer< 3 , float >::IntakeBatch + 5 , Point3( 2.f , -1.f , 0.5f ) , 3. , 4 );
	auto extents = [&]( void )
	{
		SorvaneTest::SampleVectorStream<> stream( input );
		Point3 normal;
		const Reconstructor::FrameExtents e = Reconstructor::ExtentsInBatches( [&]( Point3 &p ){ return stream.read( p , normal ); } );
		return std::make_tuple( e.range , e.count , stream.reads );
	};
	SorvaneTest::ThreadPoolSettings restore;
	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
	const auto serial = extents();
	EXPECT_EQ( std::get<1>( serial ) , input.size() );
	ThreadPool::parallelType = ThreadPool::Async , ThreadPool::threadCount = 8;
	for( int run=0 ; run<3 ; run++ ) EXPECT_TRUE( extents()==serial ) << "run " << run;
}
