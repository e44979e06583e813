// The interpolation infos: the merged points of the approximate form, the
// depth-first ranges of the exact form, re-keying after a renumbering, and
// the exact form's refusal of samples at nodes with active children.
#include <cmath>
#include <map>
#include <memory>
#include <numeric>

#include <gtest/gtest.h>

#include "test_samples_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

TEST( InterpolationInfo , ApproximateMergesTheSamplesOfEachNode )
{
	// Weights 1 at x = 0.55 and 3 at x = 0.95 share their node of local depth 1.
	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , PointsAt( { Point3( 0.55f , 0.3f , 0.2f ) , Point3( 0.95f , 0.3f , 0.2f ) } ) , 3 , { 1.f , 3.f } );
	ASSERT_EQ( s.samples.size() , 2u );
	std::unique_ptr< ApproximateInfo > info( Tree::createApproximatePointInterpolationInfo( tree , s.samples , ConstraintDual( 0.5f , 3.f ) , SystemDual( 3.f ) , 3 ) );
	const Node *node = s.samples[0].node->parent->parent;
	ASSERT_EQ( node , s.samples[1].node->parent->parent );
	std::size_t begin , end;
	info->range( node , begin , end );
	ASSERT_EQ( end , begin+1 );
	const DualPointInfo< 3 , float , float , 0 > &p = info->point( begin );
	EXPECT_FLOAT_EQ( p.position[0] , 0.85f );
	EXPECT_FLOAT_EQ( p.position[1] , 0.3f );
	EXPECT_EQ( p.weight , 8.f );
	EXPECT_EQ( p.dualValue , 8.f*0.5f*3.f );
	// Every active node on the samples' paths holds one point: weight 4 x 2^d
	// at the shared ancestors, 1 x 8 and 3 x 8 at the leaves.
	EXPECT_EQ( info->_points.size() , 2u + 2u + 1u + 1u );
	info->range( tree._spaceRoot , begin , end );
	EXPECT_EQ( info->point( begin ).weight , 4.f );
	info->range( s.samples[1].node , begin , end );
	EXPECT_EQ( info->point( begin ).weight , 24.f );
	info->range( &tree._root , begin , end );
	EXPECT_EQ( begin , end );
	// The duals ignore the point index; the constant is fixed.
	EXPECT_EQ( info->constraintValue( 0 ) , 1.5f );
	EXPECT_EQ( info->constraintValue( 4 ) , 1.5f );
	EXPECT_EQ( info->systemDual( 3 , 2.f ) , 6.f );
	EXPECT_EQ( info->systemDual( 1 , 2. ) , 6. );
	EXPECT_TRUE( info->fixesConstant() );

	// A node holding points and children without any keeps its points in its
	// ancestors' sums.
	Tree refined( 2 );
	SampledPoints r = SamplePoints( refined , PointsAt( { Point3( 0.55f , 0.3f , 0.2f ) , Point3( 0.95f , 0.3f , 0.2f ) } ) , 3 , { 1.f , 3.f } );
	r.samples[0].node->_initChildren( refined._firstAllocator() , refined._nodeInitializer );
	std::unique_ptr< ApproximateInfo > kept( Tree::createApproximatePointInterpolationInfo( refined , r.samples , ConstraintDual( 0.5f , 3.f ) , SystemDual( 3.f ) , 3 ) );
	kept->range( refined._spaceRoot , begin , end );
	EXPECT_EQ( kept->point( begin ).weight , 4.f );
	EXPECT_FLOAT_EQ( kept->point( begin ).position[0] , 0.85f );

	// Weight 0 adds nothing; no samples give no points.
	Samples zero = s.samples;
	zero[1].sample.weight = 0;
	std::unique_ptr< ApproximateInfo > lighter( Tree::createApproximatePointInterpolationInfo( tree , zero , ConstraintDual( 0.5f , 3.f ) , SystemDual( 3.f ) , 3 ) );
	EXPECT_EQ( lighter->_points.size() , 4u );
	std::unique_ptr< ApproximateInfo > none( Tree::createApproximatePointInterpolationInfo( tree , Samples() , ConstraintDual( 0.5f , 3.f ) , SystemDual( 3.f ) , 3 ) );
	EXPECT_EQ( none->_points.size() , 0u );
}

namespace
{
	using DualPoint = DualPointInfo< 3 , float , float , 0 >;

	// The approximate merge done the plain way: per-sample sums in sample order,
	// post-order sums of the children that hold points, then the normalisation
	// and the depth weights.
	std::map< const Node * , DualPoint > NaiveMerge( const Tree &tree , const Samples &samples , float constraint )
	{
		std::map< const Node * , DualPoint > points;
		for( const NodeAndPointSample< 3 , float > &s : samples )
		{
			if( !s.node || !( s.sample.weight>0 ) ) continue;
			const Node *n = s.node;
			while( n && !IsActiveNode< 3 >( n ) ) n = n->parent;
			if( !n ) continue;
			DualPoint &p = points[n];
			p.position += s.sample.data , p.weight += s.sample.weight , p.dualValue += constraint*s.sample.weight;
		}
		auto accumulate = [&]( auto &self , const Node *node ) -> void
		{
			const Node *c = node->children.load();
			if( !c || node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) return;
			DualPoint sum;
			bool any = false;
			for( int j=0 ; j<8 ; j++ ){ self( self , c+j ) ; if( points.count( c+j ) ){ sum += points[c+j] ; any = true; } }
			if( any && IsActiveNode< 3 >( node ) ) points[node] += sum;
		};
		accumulate( accumulate , tree._spaceRoot );
		for( auto &[ node , p ] : points )
		{
			if( p.weight!=0 ) p.position /= p.weight , p.dualValue /= p.weight;
			p.weight *= (float)std::pow( 2. , (double)tree._localDepth( node ) );
			p.dualValue = p.weight * p.dualValue;
		}
		return points;
	}
}

TEST( InterpolationInfo , ApproximateMatchesThePlainMergeBitwise )
{
	ThreadPoolSettings restore;
	Tree tree( 8 );
	SampledPoints s = SamplePoints( tree , SphereSamples( 600 , 0.35f , 5 ) , 5 );
	for( std::size_t i=0 ; i<s.samples.size() ; i++ ) s.samples[i].sample *= 0.25f + float( i%7 );
	// A sample node with children, a ghost subtree holding samples, and an
	// unusable sample.
	s.samples[3].node->_initChildren( tree._firstAllocator() , tree._nodeInitializer );
	s.samples[10].node->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
	s.samples[20].node->parent->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
	s.samples[30].sample.weight = -1.f;
	const std::map< const Node * , DualPoint > expected = NaiveMerge( tree , s.samples , 0.5f*3.f );
	for( unsigned int threads : { 1u , 8u } )
	{
		ThreadPool::threadCount = threads;
		std::unique_ptr< ApproximateInfo > info( Tree::createApproximatePointInterpolationInfo( tree , s.samples , ConstraintDual( 0.5f , 3.f ) , SystemDual( 3.f ) , 5 ) );
		EXPECT_EQ( info->_points.size() , expected.size() );
		tree._root.processNodes( [&]( const Node *n )
		{
			std::size_t begin , end;
			info->range( n , begin , end );
			auto it = expected.find( n );
			ASSERT_EQ( end-begin , it==expected.end() ? 0u : 1u );
			if( it==expected.end() ) return;
			EXPECT_EQ( info->point( begin ).position , it->second.position );
			EXPECT_EQ( info->point( begin ).weight , it->second.weight );
			EXPECT_EQ( info->point( begin ).dualValue , it->second.dualValue );
		} );
	}
}

namespace
{
	// Leaves in pre-order own consecutive blocks, empty ones included; an inner
	// node's range is the union of its children's; each block lists its samples
	// in sample order; the points past the usable samples stay empty.
	void ExpectDepthFirstTiling( const Tree &tree , const Samples &samples , const ExactInfo &info )
	{
		const float scale = (float)std::pow( 2. , tree._maxDepth );
		std::map< const Node * , std::vector< std::size_t > > samplesOf;
		std::size_t usable = 0;
		for( std::size_t i=0 ; i<samples.size() ; i++ ) if( samples[i].node && samples[i].sample.weight>0 ) samplesOf[ samples[i].node ].push_back( i ) , usable++;
		std::size_t begin , end , next = 0;
		info.range( tree._spaceRoot , begin , end );
		EXPECT_EQ( begin , 0u );
		EXPECT_EQ( end , usable );
		tree._spaceRoot->processNodes( [&]( const Node *n )
		{
			info.range( n , begin , end );
			if( const Node *c = n->children.load() )
			{
				std::size_t b , e;
				info.range( c , b , e );
				EXPECT_EQ( b , begin );
				info.range( c+7 , b , e );
				EXPECT_EQ( e , end );
				return;
			}
			EXPECT_EQ( begin , next );
			const std::vector< std::size_t > &mine = samplesOf[n];
			ASSERT_EQ( end-begin , mine.size() );
			for( std::size_t k=0 ; k<mine.size() ; k++ )
			{
				const NodeAndPointSample< 3 , float > &sample = samples[ mine[k] ];
				const DualPointInfo< 3 , float , float , 0 > &p = info.point( begin+k );
				for( int a=0 ; a<3 ; a++ ) EXPECT_FLOAT_EQ( p.position[a] , sample.sample.data[a] / sample.sample.weight );
				EXPECT_EQ( p.weight , sample.sample.weight*scale );
				EXPECT_FLOAT_EQ( p.dualValue , p.weight*0.5f*2.f );
			}
			next = end;
		} );
		EXPECT_EQ( next , usable );
		ASSERT_EQ( info._points.size() , samples.size() );
		for( std::size_t k=usable ; k<samples.size() ; k++ ) EXPECT_EQ( info._points[k].weight , 0.f );
	}
}

TEST( InterpolationInfo , ExactRangesTileThePointsDepthFirst )
{
	ThreadPoolSettings restore;
	// Shallow and deep trees (the deep ones are placed in parallel subtrees),
	// on one thread and on many, with unusable samples among the deep ones; and
	// enough copies of the samples that each leaf's lie in every one of the
	// blocks they are grouped in.
	struct Case{ int depth ; unsigned int threads ; ThreadPool::ParallelType type ; bool unusable ; int copies; };
	for( const Case c : { Case{ 5 , 1 , ThreadPool::None , false , 1 } , Case{ 7 , 1 , ThreadPool::None , true , 1 } , Case{ 7 , 8 , ThreadPool::OpenMP , true , 1 } , Case{ 8 , 6 , ThreadPool::Async , false , 1 } , Case{ 7 , 8 , ThreadPool::OpenMP , true , 60 } } )
	{
		SCOPED_TRACE( testing::Message() << "depth " << c.depth << ", " << c.threads << " threads, " << c.copies << " copies" );
		ThreadPool::threadCount = c.threads , ThreadPool::parallelType = c.type , ThreadPool::chunkSize = 3;
		Tree tree( c.threads );
		SampledPoints s = SamplePoints( tree , SphereSamples( 1500 , 0.35f , 8 ) , c.depth );
		if( c.unusable ) s.samples[7].sample.weight = 0 , s.samples[40].node = nullptr;
		const std::size_t original = s.samples.size();
		for( int r=1 ; r<c.copies ; r++ ) for( std::size_t k=0 ; k<original ; k++ ){ s.samples.push_back( s.samples[k] ) ; s.samples.back().sample *= 1.f + float( r%3 ); }
		// Nodes holding several samples, interleaved with the others'.
		const std::size_t merged = s.samples.size();
		for( std::size_t k=0 ; k<merged ; k+=3 ){ s.samples.push_back( s.samples[k] ) ; s.samples.back().sample *= 1.f + float( k%4 ); }
		for( std::size_t k=0 ; k<merged ; k+=9 ) s.samples.push_back( s.samples[k] );
		std::unique_ptr< ExactInfo > info( Tree::createExactPointInterpolationInfo( tree , s.samples , ConstraintDual( 0.5f , 2.f ) , SystemDual( 2.f ) ) );
		ExpectDepthFirstTiling( tree , s.samples , *info );
	}
	ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;

	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , SphereSamples( 300 , 0.35f , 8 ) , 5 );
	std::unique_ptr< ExactInfo > info( Tree::createExactPointInterpolationInfo( tree , s.samples , ConstraintDual( 0.5f , 2.f ) , SystemDual( 2.f ) ) );
	std::size_t begin , end;

	// Renumbering: a permutation with a new node keeps every surviving node's range.
	const int count = tree._nodeCount.load();
	std::vector< const Node * > byIndex( count );
	tree._root.processNodes( [&]( const Node *n ){ byIndex[ n->nodeData.nodeIndex ] = n; } );
	std::vector< std::pair< std::size_t , std::size_t > > old( count );
	for( int i=0 ; i<count ; i++ ) info->range( byIndex[i] , old[i].first , old[i].second );
	std::vector< int > map( count+1 );
	for( int i=0 ; i<count ; i++ ) map[i+1] = count-1-i;
	map[0] = -1;
	const std::vector< DualPointInfo< 3 , float , float , 0 > > records( info->_points.begin() , info->_points.end() );
	info->_remapIndices( map.data() , map.size() );
	Node fresh;
	fresh.nodeData.nodeIndex = 0;
	info->range( &fresh , begin , end );
	EXPECT_EQ( begin , end );
	for( int i=0 ; i<count ; i++ )
	{
		Node moved;
		moved.nodeData.nodeIndex = i+1;
		info->range( &moved , begin , end );
		EXPECT_EQ( begin , old[ count-1-i ].first );
		EXPECT_EQ( end , old[ count-1-i ].second );
	}
	for( std::size_t i=0 ; i<records.size() ; i++ ){ EXPECT_EQ( info->point( i ).weight , records[i].weight ) ; EXPECT_EQ( info->point( i ).position , records[i].position ); }

	// No samples: every range is empty.
	std::unique_ptr< ExactInfo > none( Tree::createExactPointInterpolationInfo( tree , Samples() , ConstraintDual( 0.5f , 2.f ) , SystemDual( 2.f ) ) );
	none->range( tree._spaceRoot , begin , end );
	EXPECT_EQ( begin , end );
	EXPECT_EQ( none->_points.size() , 0u );
}

TEST( InterpolationInfoDeathTest , ExactRefusesSamplesAtNodesWithActiveChildren )
{
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	ThreadPoolSettings restore;
	ThreadPool::threadCount = 4 , ThreadPool::parallelType = ThreadPool::Async;
	// Above and below the depth where the subtrees are placed in parallel.
	for( const int depth : { 4 , 7 } )
	{
		SCOPED_TRACE( testing::Message() << "depth " << depth );
		Tree tree( 4 );
		SampledPoints s = SamplePoints( tree , SphereSamples( 40 , 0.35f , 8 ) , depth );
		auto run = [&]( void ){ delete Tree::createExactPointInterpolationInfo( tree , s.samples , ConstraintDual( 0.5f , 2.f ) , SystemDual( 2.f ) ); };
		// The sample's node gets children after the intake.
		Node *node = s.samples[5].node;
		node->_initChildren( tree._firstAllocator() , tree._nodeInitializer );
		EXPECT_EXIT( run() , testing::ExitedWithCode( 1 ) , "Exact interpolation needs the samples at leaves: a sample's node has active children \\(node " + std::to_string( node->nodeData.nodeIndex ) + "\\)" );
		// Ghost children do not count.
		node->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
		std::unique_ptr< ExactInfo > info( Tree::createExactPointInterpolationInfo( tree , s.samples , ConstraintDual( 0.5f , 2.f ) , SystemDual( 2.f ) ) );
		std::size_t begin , end;
		info->range( node , begin , end );
		EXPECT_EQ( end-begin , 1u );
		// A sample in a subtree the placement never enters (its grandparent's
		// children are ghosts, its parent's are not) is refused too.
		Node *lost = s.samples[9].node;
		lost->parent->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
		EXPECT_EXIT( run() , testing::ExitedWithCode( 1 ) , "Exact interpolation needs the samples at leaves" );
	}
}
