// The sample-driven fields (density, normals, colours) and the screening
// constraints built on many threads, in every parallel mode, agree with the
// one-thread result within float rounding (node creation order differs, so
// nodes are matched by cell).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_samples_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using NormalField8 = SparseNodeData< Point3 , UIntPack< 8 , 8 , 8 > >;
	using Color = SampleAuxData< AuxKindColor >::Type;
	using CellKey = std::tuple< int , int , int , int >;

	// The cell stands for the node across trees; nodeIndex would not do, since it follows creation
	// order, which differs between runs.
	CellKey KeyOf( const Node *n ){ return CellKey( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ); }

	// ThreadSanitizer does not see libgomp's barriers, so the OpenMP modes run
	// only without it; the task mode exercises the same code under it.
#if defined( __SANITIZE_THREAD__ )
	constexpr bool WithOpenMP = false;
#else
	constexpr bool WithOpenMP = true;
#endif

	// Initialised with braces in this order, as in { 8 , ThreadPool::OpenMP , ThreadPool::Static
	// }, so reordering the fields breaks the lists in both tests.
	struct Settings
	{
		unsigned int threads;
		ThreadPool::ParallelType type;
		ThreadPool::ScheduleType schedule;
	};

	// Runs with the settings and restores the global ones.
	template< typename F >
	void With( const Settings &s , F &&f )
	{
		// The chunk size is saved too although Settings has no field for it: every run, serial or
		// parallel, uses 7, so it is never what sets two results apart.
		const unsigned int threads = ThreadPool::threadCount;
		const ThreadPool::ParallelType type = ThreadPool::parallelType;
		const ThreadPool::ScheduleType schedule = ThreadPool::scheduleType;
		const std::size_t chunk = ThreadPool::chunkSize;
		ThreadPool::threadCount = s.threads , ThreadPool::parallelType = s.type , ThreadPool::scheduleType = s.schedule , ThreadPool::chunkSize = 7;
		f();
		ThreadPool::threadCount = threads , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = chunk;
	}

	// What one build leaves behind, copied out by cell and value, so that it stays usable after
	// the build's tree and fields are gone.
	struct Result
	{
		std::map< CellKey , Point3 > normals;
		std::map< CellKey , float > density;
		// The accumulated colour and its weight are kept apart rather than divided, so the test
		// can hold the weight to equality and the colour to a tolerance.
		std::map< CellKey , std::pair< Point< double , 3 > , double > > colours;
		// The infos' points per node: the approximate one's, and the exact one's in range order.
		std::map< CellKey , std::vector< DualPointInfo< 3 , float , float , 0 > > > approximate , exact;
		Point< float , 2 > depthSums;
		float weightSum = 0;
		std::size_t nodes = 0;
		// Node indices: all distinct and below the counter; how many of those
		// below it no node holds (children lost to another thread's leave gaps).
		bool indicesDistinct = false;
		// Counter minus nodes visited: a counter of 100 with 97 nodes gives 3. The initial -1 is a
		// value no build with distinct indices below the counter can give.
		long long indexGaps = -1;
	};

	// Tree, fields and infos are all created and read inside With, so the whole build runs under
	// the given settings; only r leaves the lambda.
	Result Build( const Settings &settings )
	{
		Result r;
		With( settings , [&]( void )
		{
			Tree tree( settings.threads );
			SampledPoints s = SamplePoints( tree , SphereSamples( 1500 , 0.3f , 21 ) , 6 );
			std::unique_ptr< Density > density( tree.createDensityEstimator( s.samples , 5 , 1.5f ) );
			ProjectiveData< Point< float , 2 > , float > stats;
			// Writes the normalised direction, e.g. (0, 3, 4) becomes (0, 0.6, 0.8). A zero normal
			// returns false before the division and leaves n untouched.
			auto unit = []( const NoAuxData &d , Point3 &n ){ const float l = Point3::Length( d.first ) ; if( l==0 ) return false ; n = d.first/l ; return true; };
			const NormalField8 normals = tree.setInterpolatedDataField( Point3() , UIntPack< 8 , 8 , 8 >() , s.samples , s.data , density.get() , 0 , 6 , 0.f , stats , unit , []( const NoAuxData & ){ return 0.f; } );
			Tree::AuxDataField< Color > colours;
			// The colour is twice the sample's position, (0.25, 0.5, 0.75) giving (0.5, 1, 1.5),
			// so samples at different places carry different colours and a mixed-up index would
			// show.
			tree.updateExtrapolatedDataField( Color() , colours , s.samples.size() , [&]( std::size_t i ){ return s.samples[i]; } , [&]( std::size_t i ){ const Point3 p = s.samples[i].sample.data ; return Color( p*2.f ); } );
			std::unique_ptr< ApproximateInfo > approximate( Tree::createApproximatePointInterpolationInfo( tree , s.samples , ConstraintDual( 0.5f , 2.f ) , SystemDual( 2.f ) , 6 ) );
			// Copies of the samples: several per node, each node's spread over the
			// blocks in which the exact info groups them.
			Tree::SampleVector copies;
			// Whole passes over the samples, so two copies of one sample lie s.samples.size()
			// entries apart. The factor cycles through 1, 2, 3, 4 (pass 5 scales by 2), which
			// makes neighbouring copies differ. This r hides the Result within the loop.
			for( int r=0 ; r<30 ; r++ ) for( const NodeAndPointSample< 3 , float > &p : s.samples ){ copies.push_back( p ) ; copies.back().sample *= 1.f + float( r%4 ); }
			std::unique_ptr< ExactInfo > exact( Tree::createExactPointInterpolationInfo( tree , copies , ConstraintDual( 0.5f , 2.f ) , SystemDual( 2.f ) ) );
			std::vector< int > indices;
			// One walk over the finished tree gathers everything. A node without a value or point
			// gets no map entry, because operator[] runs only after a successful find or inside a
			// non-empty range; the map sizes therefore count the nodes that hold data.
			tree._root.processNodes( [&]( const Node *n )
			{
				r.nodes++;
				indices.push_back( n->nodeData.nodeIndex );
				std::size_t begin , end;
				approximate->range( n , begin , end );
				for( std::size_t i=begin ; i<end ; i++ ) r.approximate[ KeyOf( n ) ].push_back( approximate->point( i ) );
				exact->range( n , begin , end );
				for( std::size_t i=begin ; i<end ; i++ ) r.exact[ KeyOf( n ) ].push_back( exact->point( i ) );
				if( const Point3 *v = normals.find( n ) ) r.normals[ KeyOf( n ) ] = *v;
				if( const float *v = density->find( n ) ) r.density[ KeyOf( n ) ] = *v;
				if( const auto *c = colours.find( n ) ) r.colours[ KeyOf( n ) ] = { c->data.first , c->weight };
			} );
			r.depthSums = stats.data , r.weightSum = stats.weight;
			// Sorting puts duplicates side by side and the extremes at the ends: {0, 1, 3} under a
			// counter of 4 passes with one gap, {0, 1, 1} fails.
			std::sort( indices.begin() , indices.end() );
			r.indicesDistinct = std::adjacent_find( indices.begin() , indices.end() )==indices.end() && !indices.empty() && indices.front()>=0 && indices.back()<tree._nodeCount.load();
			// Both sides are made signed first, so a counter below the node count would come out
			// negative instead of wrapping.
			r.indexGaps = static_cast< long long >( tree._nodeCount.load() ) - static_cast< long long >( indices.size() );
		} );
		return r;
	}
}

// The serial build must number its nodes without gaps. The parallel ones are held only to distinct
// indices, since lost children may leave holes.
TEST( SamplesConcurrency , FieldsMatchTheOneThreadResult )
{
	const Result serial = Build( { 1 , ThreadPool::None , ThreadPool::Static } );
	EXPECT_TRUE( serial.indicesDistinct );
	EXPECT_EQ( serial.indexGaps , 0 );
	// The last entry asks for 8 threads with the None type: the tree is made for 8 threads while
	// the pool's loops are set to None.
	const Settings settings[] = { { 8 , ThreadPool::OpenMP , ThreadPool::Static } , { 8 , ThreadPool::OpenMP , ThreadPool::Dynamic } , { 6 , ThreadPool::Async , ThreadPool::Dynamic } , { 8 , ThreadPool::None , ThreadPool::Static } };
	for( const Settings &s : settings )
	{
		if( s.type==ThreadPool::OpenMP && !WithOpenMP ) continue;
		const Result r = Build( s );
		EXPECT_EQ( r.nodes , serial.nodes );
		EXPECT_TRUE( r.indicesDistinct );
		// Equal sizes plus finding every serial key prove the key sets equal; the loop alone would
		// miss extra cells in r.
		ASSERT_EQ( r.normals.size() , serial.normals.size() );
		for( const auto &[ key , v ] : serial.normals )
		{
			auto it = r.normals.find( key );
			// Must be fatal: the next line dereferences the iterator.
			ASSERT_NE( it , r.normals.end() );
			// The tolerance is absolute near zero and relative for large values: 1e-4 at v = 0,
			// 1e-3 at |v| = 9.
			for( int a=0 ; a<3 ; a++ ) EXPECT_NEAR( it->second[a] , v[a] , 1e-4*( 1 + std::fabs( v[a] ) ) );
		}
		// The density's splats meet in other orders: float rounding only.
		ASSERT_EQ( r.density.size() , serial.density.size() );
		for( const auto &[ key , v ] : serial.density )
		{
			auto it = r.density.find( key );
			ASSERT_NE( it , r.density.end() );
			EXPECT_NEAR( it->second , v , 1e-5*( 1 + std::fabs( v ) ) );
		}
		ASSERT_EQ( r.colours.size() , serial.colours.size() );
		for( const auto &[ key , v ] : serial.colours )
		{
			auto it = r.colours.find( key );
			ASSERT_NE( it , r.colours.end() );
			EXPECT_EQ( it->second.second , v.second );
			for( int a=0 ; a<3 ; a++ ) EXPECT_NEAR( it->second.first[a] , v.first[a] , 1e-9*( 1 + std::fabs( v.first[a] ) ) );
		}
		// Every node's points are summed in sample order whatever the threads: bitwise.
		for( const auto *infos : { &serial.approximate , &serial.exact } )
		{
			// The address tells which serial map the loop is on, and so picks its counterpart in
			// r.
			const auto &other = infos==&serial.approximate ? r.approximate : r.exact;
			ASSERT_EQ( other.size() , infos->size() );
			for( const auto &[ key , points ] : *infos )
			{
				auto it = other.find( key );
				ASSERT_NE( it , other.end() );
				ASSERT_EQ( it->second.size() , points.size() );
				for( std::size_t i=0 ; i<points.size() ; i++ )
				{
					EXPECT_EQ( it->second[i].position , points[i].position );
					EXPECT_EQ( it->second[i].weight , points[i].weight );
					EXPECT_EQ( it->second[i].dualValue , points[i].dualValue );
				}
			}
		}
		EXPECT_NEAR( r.depthSums[0] , serial.depthSums[0] , 1e-5*std::fabs( serial.depthSums[0] ) );
		EXPECT_NEAR( r.depthSums[1] , serial.depthSums[1] , 1e-5*std::fabs( serial.depthSums[1] ) );
		EXPECT_EQ( r.weightSum , serial.weightSum );
	}
}

// Unlike the test above, all runs share one tree, so entry i means the same node in each and the
// arrays compare by index.
TEST( SamplesConcurrency , ScreeningConstraintsMatchTheOneThreadResult )
{
	ScreeningFixture f( 5 , 13 , 400 );
	f.tree._setFEMValidityFlags( UIntPack< 7 , 7 , 7 >() );
	const Tree::PointEvaluator< 7 > evaluator( f.tree._maxDepth );
	std::vector< float > solution( f.tree._sortedNodes.size() );
	for( std::size_t i=0 ; i<solution.size() ; i++ ) solution[i] = std::sin( 0.37f*float( i ) );
	// The hand-over overwrites the duals the right-hand side reads: each run starts from the set-up ones.
	const std::vector< DualPointInfo< 3 , float , float , 0 > > setUp( f.info->_points.begin() , f.info->_points.end() );
	// Returns the constraints, the restricted constraints and the duals, in the order the std::get
	// calls below rely on.
	auto run = [&]( const Settings &s )
	{
		std::copy( setUp.begin() , setUp.end() , f.info->_points.begin() );
		std::vector< float > constraints( solution.size() , 0.f ) , restricted( solution.size() , 0.f );
		With( s , [&]( void )
		{
			DenseNodeData< float , UIntPack< 7 , 7 , 7 > > c = f.tree.makeDenseNodeData( UIntPack< 7 , 7 , 7 >() );
			f.tree._addInterpolationConstraints( c , f.tree._maxDepth , f.info );
			for( std::size_t i=0 ; i<c.size() ; i++ ) constraints[i] = c[i];
			for( int h=1 ; h<=f.tree._maxDepth ; h++ ) f.tree._updateRestrictedInterpolationConstraints< 7 , 7 , 7 >( evaluator , h , solution.data() , restricted.data() , f.info );
			// Has to stay last: run earlier, it would replace the duals before the constraints are
			// built from them.
			f.tree._setPointValuesFromProlongedSolution< 7 , 7 , 7 >( f.tree._maxDepth , evaluator , solution.data() , f.info );
		} );
		// Read after the hand-over, so these are the values it wrote and not the set-up ones.
		std::vector< float > duals;
		for( const DualPointInfo< 3 , float , float , 0 > &p : f.info->_points ) duals.push_back( p.dualValue );
		return std::make_tuple( constraints , restricted , duals );
	};
	const auto serial = run( { 1 , ThreadPool::None , ThreadPool::Static } );
	for( const Settings &s : { Settings{ 8 , ThreadPool::OpenMP , ThreadPool::Dynamic } , Settings{ 5 , ThreadPool::Async , ThreadPool::Static } , Settings{ 7 , ThreadPool::Async , ThreadPool::Dynamic } } )
	{
		if( s.type==ThreadPool::OpenMP && !WithOpenMP ) continue;
		const auto parallel = run( s );
		for( std::size_t i=0 ; i<solution.size() ; i++ )
		{
			EXPECT_NEAR( std::get< 0 >( parallel )[i] , std::get< 0 >( serial )[i] , 1e-4*( 1 + std::fabs( std::get< 0 >( serial )[i] ) ) );
			EXPECT_NEAR( std::get< 1 >( parallel )[i] , std::get< 1 >( serial )[i] , 1e-4*( 1 + std::fabs( std::get< 1 >( serial )[i] ) ) );
		}
		// Each point's value is written by one thread from the same sums.
		EXPECT_EQ( std::get< 2 >( parallel ) , std::get< 2 >( serial ) );
	}
}
