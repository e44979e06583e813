// Evaluation from many threads: the threaded evaluator and the corner values
// (whose window tables are built by the first callers, concurrently) give the
// serial results, and the grid samples do not depend on the thread settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "Configurations.h"
#include "test_thread_util.h"
#include "test_evaluation_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	constexpr unsigned int Threads = 4;
}

TEST( ConcurrencyEvaluation , ThreadedPointsAndCornersEqualSerial )
{
	ThreadPoolSettings settings;
	using Sigs = UIntPack< 6 , 6 , 6 >;
	Tree tree( 1 );
	BuildTree< 6 >( tree , 2 , 5 , 0.3 , 4 );
	const auto coefficients = RandomCoefficients< 6 >( tree , 1 );
	const auto coarse = RandomCoefficients< 6 >( tree , 2 );
	const std::vector< float > coarseCopy( coarse._data , coarse._data+coarse.size() );
	ThreadPool::parallelType = ThreadPool::Async , ThreadPool::threadCount = Threads;
	Tree::ThreadedEvaluator< 6 , 6 , 6 > evaluator( &tree , &coefficients , Threads );
	Tree::_Evaluator< Sigs , 1 > cornerEvaluator;
	cornerEvaluator.set( tree._maxDepth );

	std::mt19937 rng( 5 );
	std::uniform_real_distribution< float > u( 0.f , 1.f );
	std::vector< Point3 > points( 4000 );
	for( Point3 &p : points ) p = Point3( u( rng ) , u( rng ) , u( rng ) );
	std::vector< const TreeNode * > leaves;
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ ) if( tree._sortedNodes.treeNodes[i]->isLeaf() && tree._localDepth( tree._sortedNodes.treeNodes[i] )>=0 ) leaves.push_back( tree._sortedNodes.treeNodes[i] );

	std::vector< Tree::_WideEvaluationKey< Sigs > > wideKeys( Threads );
	std::vector< Tree::_PointEvaluationKey< Sigs > > pointKeys( Threads );
	for( auto &k : wideKeys ) k.set( tree._maxDepth+tree._depthOffset );
	for( auto &k : pointKeys ) k.set( tree._maxDepth+tree._depthOffset );
	auto corners = [&]( unsigned int thread , std::size_t i , float out[5] )
	{
		wideKeys[thread].getNeighbors( leaves[i] ) , pointKeys[thread].getNeighbors( leaves[i] );
		const auto w = tree._getWideCornerValues< true >( wideKeys[thread] , leaves[i] , (int)( i%8 ) , coefficients._data , coarseCopy.data() , cornerEvaluator , true );
		out[0] = w.first , out[1] = w.second[0] , out[2] = w.second[1] , out[3] = w.second[2];
		out[4] = tree._getCornerValues< false >( pointKeys[thread] , leaves[i] , (int)( i%8 ) , coefficients._data , coarseCopy.data() , cornerEvaluator , tree._maxDepth , false );
	};

	std::vector< float > parallel( points.size() ) , parallelCorners( 5*leaves.size() );
	ThreadPool::parallelType = ThreadPool::Async , ThreadPool::threadCount = Threads;
	ThreadPool::ParallelFor( 0 , points.size() , [&]( unsigned int thread , std::size_t i ){ parallel[i] = evaluator.value( points[i] , (int)thread ); } );
	ThreadPool::ParallelFor( 0 , leaves.size() , [&]( unsigned int thread , std::size_t i ){ corners( thread , i , &parallelCorners[5*i] ); } );

	float serialCorner[5];
	for( std::size_t i=0 ; i<points.size() ; i++ ) ASSERT_EQ( parallel[i] , evaluator.value( points[i] , 0 ) ) << "point " << i;
	for( std::size_t i=0 ; i<leaves.size() ; i++ )
	{
		corners( 0 , i , serialCorner );
		for( int r=0 ; r<5 ; r++ ) ASSERT_EQ( parallelCorners[5*i+r] , serialCorner[r] ) << "leaf " << i;
	}
}

// Each folded value sums its terms in one order, whatever the thread count.
template< typename Config >
struct ConcurrencyCoarseCoefficients : public ::testing::Test {};
using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
TYPED_TEST_SUITE( ConcurrencyCoarseCoefficients , Signatures );

TYPED_TEST( ConcurrencyCoarseCoefficients , IndependentOfThreads )
{
	constexpr unsigned int S = TypeParam::S;
	ThreadPoolSettings settings;
	Tree tree( 1 );
	BuildTree< S >( tree , 2 , 5 , 0.3 , 8 );
	const auto coefficients = RandomCoefficients< S >( tree , 9 );
	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
	const auto serial = tree.coarseCoefficients( coefficients );
	ThreadPool::parallelType = ThreadPool::Async , ThreadPool::threadCount = Threads;
	const auto parallel = tree.coarseCoefficients( coefficients );
	ASSERT_EQ( parallel.size() , serial.size() );
	for( std::size_t i=0 ; i<serial.size() ; i++ ) ASSERT_EQ( parallel[i] , serial[i] ) << "node " << i;
}

// The small tree runs every grid loop on one thread; the larger one (a 64^3
// grid, with enough nodes and samples) takes the parallel loops too. The
// up-sampled grid alone too, each worker's rings over its runs of planes.
TEST( ConcurrencyEvaluation , GridSamplesIndependentOfThreads )
{
	ThreadPoolSettings settings;
	struct Case{ int full , maxDepth ; double p ; unsigned int seed; };
	for( const Case &c : { Case{ 2 , 4 , 0.4 , 6 } , Case{ 5 , 6 , 0.3 , 7 } } )
	{
		Tree tree( 1 );
		BuildTree< 8 >( tree , c.full , c.maxDepth , c.p , c.seed );
		const auto coefficients = RandomCoefficients< 8 >( tree , 3 );
		ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
		int res = 0;
		float *serial = tree.regularGridEvaluate( coefficients , res , false );
		ASSERT_EQ( res , 1<<c.maxDepth );
		const int B = FEMSignature< 8 >::Begin( c.maxDepth ) , E = FEMSignature< 8 >::End( c.maxDepth );
		const int begin[] = { B , B , B } , end[] = { E , E , E };
		const std::size_t count = (std::size_t)( E-B )*( E-B )*( E-B );
		float *serialUp = tree.regularGridUpSample( coefficients , begin , end , c.maxDepth );
		// Async tasks (the OpenMP runtime's own synchronisation is invisible to the
		// thread sanitizer); both schedules.
		for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
		{
			const ThreadPool::ScheduleType savedSchedule = ThreadPool::scheduleType;
			ThreadPool::parallelType = ThreadPool::Async , ThreadPool::threadCount = Threads , ThreadPool::scheduleType = schedule;
			int r = 0;
			float *values = tree.regularGridEvaluate( coefficients , r , false );
			ASSERT_EQ( r , res );
			ThreadPool::scheduleType = savedSchedule;
			for( int i=0 ; i<res*res*res ; i++ ) ASSERT_EQ( values[i] , serial[i] ) << "sample " << i << " of the depth-" << c.maxDepth << " grid";
			delete[] values;
			ThreadPool::scheduleType = schedule;
			float *up = tree.regularGridUpSample( coefficients , begin , end , c.maxDepth );
			ThreadPool::scheduleType = savedSchedule;
			for( std::size_t i=0 ; i<count ; i++ ) ASSERT_EQ( up[i] , serialUp[i] ) << "coefficient " << i << " of the depth-" << c.maxDepth << " grid";
			delete[] up;
		}
		delete[] serial;
		delete[] serialUp;
	}
}

// The runs of planes taken by many workers at once, some of them late (their
// runs then taken by the others): every plane goes to one worker only.
TEST( ConcurrencyEvaluation , GridRunsHandOutEveryPlaneOnce )
{
	ThreadPoolSettings settings;
	constexpr unsigned int Workers = 8;
	ThreadPool::parallelType = ThreadPool::Async , ThreadPool::threadCount = Workers;
	for( std::size_t count : { std::size_t( 5 ) , std::size_t( 257 ) , std::size_t( 4000 ) } ) for( int round=0 ; round<20 ; round++ )
	{
		FEMTreeEvaluation::GridRuns runs( count , Workers );
		std::vector< std::atomic< int > > taken( count );
		ThreadPool::ParallelFor( 0 , Workers , [&]( unsigned int , std::size_t w )
		{
			if( w%3==1 ) std::this_thread::sleep_for( std::chrono::microseconds( 50*( round%4 ) ) );
			for( std::size_t p ; runs.next( (unsigned int)w , p ) ; ) taken[p].fetch_add( 1 , std::memory_order_relaxed );
		} , Workers , ThreadPool::Async , ThreadPool::Static , 1 );
		for( std::size_t p=0 ; p<count ; p++ ) ASSERT_EQ( taken[p].load() , 1 ) << "plane " << p << " of " << count << ", round " << round;
	}
}

// The batch of points and the grid on 8 threads against one thread, bit for
// bit, on a tree large enough for the finest grid loops to run in parallel; the
// batch also equals the single calls, points outside the leaves' order and
// on the cube's faces included.
TEST( ConcurrencyEvaluation , EightThreadsEqualOneBitwise )
{
	ThreadPoolSettings settings;
	constexpr unsigned int Eight = 8;
	Tree tree( 1 );
	BuildTree< 5 >( tree , 5 , 6 , 0.5 , 12 );
	const auto coefficients = RandomCoefficients< 5 >( tree , 13 );
	std::mt19937 rng( 14 );
	std::uniform_real_distribution< float > u( 0.f , 1.f );
	std::vector< Point3 > points( 20000 );
	for( Point3 &p : points ) p = Point3( u( rng ) , u( rng ) , u( rng ) );
	points[0] = Point3( 0.f , 1.f , 0.5f ) , points[1] = Point3( 1.f , 1.f , 1.f ) , points[2] = points[3];

	auto run = [&]( ThreadPool::ParallelType type , unsigned int threads , std::vector< float > &batch , std::vector< float > &grid )
	{
		ThreadPool::parallelType = type , ThreadPool::threadCount = threads;
		Tree::ThreadedEvaluator< 5 , 5 , 5 > evaluator( &tree , &coefficients , (int)threads );
		batch.resize( points.size() );
		evaluator.values( points.data() , points.size() , batch.data() );
		if( threads==1 )
		{
			for( std::size_t i=0 ; i<points.size() ; i++ ) ASSERT_EQ( batch[i] , evaluator.value( points[i] , 0 ) ) << "point " << i;
		}
		int res = 0;
		float *values = tree.regularGridEvaluate( coefficients , res , true );
		grid.assign( values , values + (std::size_t)res*res*res );
		delete[] values;
	};
	std::vector< float > serialBatch , serialGrid , batch , grid;
	run( ThreadPool::None , 1 , serialBatch , serialGrid );
	run( ThreadPool::Async , Eight , batch , grid );
	ASSERT_EQ( serialGrid.size() , std::size_t( 65*65*65 ) );
	for( std::size_t i=0 ; i<points.size() ; i++ ) ASSERT_EQ( batch[i] , serialBatch[i] ) << "point " << i;
	for( std::size_t i=0 ; i<grid.size() ; i++ ) ASSERT_EQ( grid[i] , serialGrid[i] ) << "sample " << i;
}
