// Stress of the extraction's parallel passes and merges: many workers share
// corner slots, edge claims, coarser flags and keys; the mesh must be the one
// a single thread makes, and ThreadSanitizer must find no race.
#include <gtest/gtest.h>

#include <random>

#include "test_level_set_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	struct Settings
	{
		unsigned int threads = ThreadPool::threadCount;
		ThreadPool::ParallelType type = ThreadPool::parallelType;
		ThreadPool::ScheduleType schedule = ThreadPool::scheduleType;
		std::size_t chunk = ThreadPool::chunkSize , merge = NoDataExtractor::_AsyncMergeSize , grain = LevelSetExtraction::MinNodesPerThread;
		~Settings( void )
		{
			ThreadPool::threadCount = threads , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = chunk;
			NoDataExtractor::_AsyncMergeSize = merge;
			LevelSetExtraction::MinNodesPerThread = grain;
		}
	};
}

TEST( LevelSetConcurrency , ManyWorkersMakeTheSerialMesh )
{
	Settings restore;
	// Where a vertex starts two segments of one cell (random signs on an
	// unbalanced tree), which one a walk takes follows the merge's thread order:
	// there the vertices and the closedness are compared, elsewhere the mesh.
	struct Case { const char *name ; ImplicitField field ; int depth ; double p ; bool nonLinear , sameLoops; };
	const std::vector< Case > cases =
	{
		{ "random signs" , RandomSignField( 4 , 9 ) , 4 , 0.5 , false , false } ,
		{ "torus" , TorusField( 0.26 , 0.12 ) , 3 , 1.0 , true , true } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Tree tree;
		std::mt19937 rng( 4 );
		std::uniform_real_distribution< double > u( 0 , 1 );
		BuildTree( tree , c.depth , [&]( const double * , double , int d ){ return d<1 || u( rng )<c.p; } , false );
		ExtractOptions o;
		o.nonLinearFit = o.gradients = c.nonLinear;
		// Centre vertices follow the loops; loops as polygons keep the vertex set comparable.
		o.polygonMesh = !c.sameLoops;
		ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
		const auto reference = Canonical( Extract( tree , c.field , o ) );
		ASSERT_FALSE( reference.second.empty() );
		// Every merge on its two tasks, every worker on one node at a time.
		NoDataExtractor::_AsyncMergeSize = 0;
		LevelSetExtraction::MinNodesPerThread = 1;
		ThreadPool::threadCount = 8 , ThreadPool::parallelType = ThreadPool::Async , ThreadPool::chunkSize = 1;
		for( int round=0 ; round<2 ; round++ )
		{
			ThreadPool::scheduleType = round%2 ? ThreadPool::Static : ThreadPool::Dynamic;
			const Mesh mesh = Extract( tree , c.field , o );
			const auto canonical = Canonical( mesh );
			if( c.sameLoops ) EXPECT_TRUE( canonical==reference ) << "round " << round;
			else
			{
				EXPECT_EQ( canonical.first , reference.first ) << "round " << round;
				const MeshReport r = Analyse( mesh );
				EXPECT_TRUE( r.closed && r.oriented ) << "round " << round;
			}
		}
	}
}
