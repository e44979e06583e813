// The kernel density estimate: the kernel scale, the splat weights, the
// sample depth and weight read from it, and the frame guard around filling it.
#include <cmath>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "test_femtree_util.h"
#include "test_samples_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// The quadratic B-spline weights in closed form.
	double Quadratic( double t , int i ){ return i==0 ? ( 1-t )*( 1-t )/2 : i==1 ? 0.75 - ( t-0.5 )*( t-0.5 ) : t*t/2; }
}

TEST( DensityEstimator , KernelScaleIsTheMeanInverseSelfOverlap )
{
	// Bit-exact, and the closed form: only the first coordinate matters and the
	// 27-term sum collapses to the sum of the squared weights along it.
	EXPECT_EQ( Tree::densityKernelScale() , 1.8246958f );
	double mean = 0;
	for( int i=0 ; i<10 ; i++ )
	{
		const double t = (float)i*0.1f + 0.05f;
		double s = 0;
		for( int a=0 ; a<3 ; a++ ) s += Quadratic( t , a )*Quadratic( t , a );
		mean += 1/s;
		for( float y : { 0.05f , 0.55f , 0.95f } ) EXPECT_NEAR( Tree::_densityKernelScaleAt( Point3( (float)t , y , 0.35f ) ) , 1/s , 1e-6 );
	}
	// The single-precision sum of 1000 terms drifts in the sixth digit.
	EXPECT_NEAR( Tree::densityKernelScale() , mean/10 , 1e-5 );
	double w[3];
	for( float t : { 0.f , 0.3f , 0.5f , 1.f } ){ QuadraticSplineWeights( t , w ) ; EXPECT_DOUBLE_EQ( w[0]+w[1]+w[2] , 1. ); }
}

TEST( DensityEstimator , OneSampleSplatsTheScaledWeightOverItsWindow )
{
	// One sample of weight 2.5 far from the walls: at every splat depth its 27
	// neighbours receive scale x weight x the tensor quadratic weights.
	Tree tree( 2 );
	const Point3 p( 0.41f , 0.47f , 0.56f );
	SampledPoints s = SamplePoints( tree , PointsAt( { p } ) , 5 , { 2.5f } );
	std::unique_ptr< Density > density( tree.createDensityEstimator( s.samples , 4 , 1.f ) );
	ASSERT_EQ( density->kernelDepth , 4 );
	for( int d=2 ; d<=4 ; d++ )
	{
		const CellMap cells( tree );
		const int n = 1<<d;
		int cell[3];
		for( int a=0 ; a<3 ; a++ ) cell[a] = (int)( p[a]*n );
		double sum = 0;
		for( int i=-1 ; i<=1 ; i++ ) for( int j=-1 ; j<=1 ; j++ ) for( int k=-1 ; k<=1 ; k++ )
		{
			// The tree frame sits one level above the unit cube.
			const Node *node = cells.at( d+1 , cell[0]+i+n , cell[1]+j+n , cell[2]+k+n );
			ASSERT_NE( node , nullptr );
			const float *v = density->find( node );
			ASSERT_NE( v , nullptr );
			double expected = Tree::densityKernelScale()*2.5;
			const int r[] = { i , j , k };
			for( int a=0 ; a<3 ; a++ ) expected *= Quadratic( p[a]*n - cell[a] , r[a]+1 );
			EXPECT_NEAR( *v , expected , 1e-5*expected ) << d;
			sum += *v;
		}
		EXPECT_NEAR( sum , Tree::densityKernelScale()*2.5 , 1e-5 ) << d;
	}
}

TEST( DensityEstimator , AnUpdateAddsToTheEntriesItHasAndAppendsNewOnes )
{
	// A second splat of the same samples doubles every entry and adds none; one
	// of samples elsewhere keeps those entries and numbers its new ones after them.
	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , PointsAt( { Point3( 0.3f , 0.3f , 0.3f ) , Point3( 0.32f , 0.35f , 0.3f ) , Point3( 0.8f , 0.75f , 0.7f ) } ) , 5 , { 1.f , 2.f , 0.5f } );
	Samples near( s.samples.begin() , s.samples.begin()+2 ) , far( s.samples.begin()+2 , s.samples.end() );
	std::unique_ptr< Density > density( tree.createDensityEstimator( near , 4 , 1.f ) );
	std::map< const Node * , float > first;
	tree._root.processNodes( [&]( const Node *n ){ if( const float *v = density->find( n ) ) first[n] = *v; } );
	const std::size_t entries = density->size();
	ASSERT_EQ( entries , first.size() );
	tree.updateDensityEstimator< 1 , 2 >( *density , near , 0 , 4 );
	EXPECT_EQ( density->size() , entries );
	for( const auto &[ node , v ] : first ) EXPECT_NEAR( *density->find( node ) , 2*v , 1e-6f*v );
	tree.updateDensityEstimator< 1 , 2 >( *density , far , 0 , 4 );
	EXPECT_GT( density->size() , entries );
	std::size_t added = 0;
	tree._root.processNodes( [&]( const Node *n )
	{
		const long long e = density->index( n );
		if( e<0 ) return;
		auto it = first.find( n );
		// The windows overlap only at the coarse depths.
		if( it==first.end() ){ EXPECT_GE( e , (long long)entries ) ; added++; }
		else EXPECT_LT( e , (long long)entries );
	} );
	EXPECT_EQ( entries + added , density->size() );
}

TEST( DensityEstimator , KernelDepthIsClampedToTheTreeHeight )
{
	struct Case { int requested , expected; } cases[] = { { -1 , 0 } , { -7 , 0 } , { 0 , 0 } , { 3 , 3 } , { 4 , 4 } , { 99 , 4 } };
	for( const Case &c : cases )
	{
		Tree tree( 2 );
		SampledPoints s = SamplePoints( tree , SphereSamples( 50 , 0.3f , 2 ) , 4 );
		std::unique_ptr< Density > density( tree.createDensityEstimator( s.samples , c.requested , 2.f ) );
		EXPECT_EQ( density->kernelDepth , c.expected ) << c.requested;
		EXPECT_EQ( density->samplesPerNode , 2.f );
		EXPECT_EQ( density->coDimension , 1 );
	}
	// No children below the space root: only it is splatted, and depths are read at 0.
	Tree tree( 2 );
	Samples one( 1 );
	one[0].node = tree._spaceRoot , one[0].sample = ProjectiveData< Point3 , float >( Point3( 0.5f , 0.5f , 0.5f ) , 1.f );
	std::unique_ptr< Density > density( tree.createDensityEstimator( one , 5 , 1.f ) );
	EXPECT_EQ( density->kernelDepth , 0 );
	EXPECT_EQ( density->size() , 1u );
	EXPECT_NE( density->find( tree._spaceRoot ) , nullptr );
}

TEST( DensityEstimator , TheGuardRestoresEveryNodeItCreated )
{
	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , SphereSamples( 300 , 0.35f , 4 ) , 5 );
	const std::size_t before = tree.countAllNodes();
	Node *spaceRoot = tree._spaceRoot , *parent = spaceRoot->parent;
	const int depthOffset = tree._depthOffset;
	std::unique_ptr< Density > density( tree.createDensityEstimator( s.samples , 5 , 1.f ) );
	EXPECT_GT( tree.countAllNodes() , before );
	EXPECT_EQ( tree._depthOffset , depthOffset );
	EXPECT_EQ( tree._spaceRoot , spaceRoot );
	EXPECT_EQ( spaceRoot->parent , parent );
	// Every node, old or new, sits where a fresh derivation from the root puts it.
	ExpectConsistent( tree._root );
	EXPECT_EQ( tree._root.depth , 0 );
}

TEST( DensityEstimator , DepthAndWeightFromTheDensity )
{
	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , SphereSamples( 400 , 0.3f , 9 ) , 5 );
	std::unique_ptr< Density > density( tree.createDensityEstimator( s.samples , 4 , 1.f ) );
	Tree::DensityKey key;
	key.set( tree._depthOffset + 5 );
	const Point3 p = s.samples[7].sample.data / s.samples[7].sample.weight;
	const Node *node = tree._densityDescend( *density , p );
	ASSERT_EQ( tree._localDepth( node ) , 4 );
	const float v = tree._getSampleDensity( *density , node , p , key );
	ASSERT_GT( v , 0.f );

	// The target met exactly: the depth is the kernel depth, the weight the squared width over v.
	float depth , weight;
	density->samplesPerNode = v;
	tree._getSampleDepthAndWeight( *density , s.samples[7].node , p , key , depth , weight );
	EXPECT_EQ( depth , 4.f );
	EXPECT_EQ( weight , (float)( 1./256 ) / v );

	// Above the density: finer than the kernel depth by log_4( v/t ).
	density->samplesPerNode = v/16;
	tree._getSampleDepthAndWeight( *density , node , p , key , depth , weight );
	EXPECT_NEAR( depth , 6.f , 1e-5 );

	// Slightly below: the crossing lies between the parent's depth and the kernel depth.
	density->samplesPerNode = v*1.01f;
	tree._getSampleDepthAndWeight( *density , node , p , key , depth , weight );
	const float parentDensity = tree._getSampleDensity( *density , node->parent , p , key );
	ASSERT_GT( parentDensity , v*1.01f );
	EXPECT_GT( depth , 3.f );
	EXPECT_LT( depth , 4.f );
	EXPECT_NEAR( depth , 3 + std::log( parentDensity/( v*1.01f ) ) / std::log( parentDensity/v ) , 1e-5 );
	EXPECT_EQ( weight , (float)( 1./64 ) / parentDensity );

	// Never reached: the climb ends at the space root.
	density->samplesPerNode = 1e30f;
	tree._getSampleDepthAndWeight( *density , node , p , key , depth , weight );
	EXPECT_LT( depth , 0.f );
	EXPECT_EQ( weight , 1.f / tree._getSampleDensity( *density , tree._spaceRoot , p , key ) );
}

TEST( DensityEstimator , UnusableSamplesAddNothing )
{
	// Weight 0, non-finite weights and positions never reach the field.
	Tree tree( 2 ) , reference( 2 );
	SampledPoints s = SamplePoints( tree , SphereSamples( 80 , 0.3f , 3 ) , 4 );
	SampledPoints r = SamplePoints( reference , SphereSamples( 80 , 0.3f , 3 ) , 4 );
	const float nan = std::nanf( "" ) , inf = INFINITY;
	const ProjectiveData< Point3 , float > bad[] = { { Point3( 0.4f , 0.4f , 0.4f ) , 0.f } , { Point3( 0.4f , 0.4f , 0.4f ) , -1.f } , { Point3( 0.4f , 0.4f , 0.4f ) , inf } , { Point3( 0.4f , 0.4f , 0.4f ) , nan } , { Point3( nan , 0.4f , 0.4f ) , 1.f } , { Point3( 0.4f , inf , 0.4f ) , 1.f } };
	for( std::size_t i=0 ; i<std::size( bad ) ; i++ ) s.samples[i].sample = bad[i] , r.samples[i].node = nullptr;
	std::unique_ptr< Density > a( tree.createDensityEstimator( s.samples , 4 , 1.f ) ) , b( reference.createDensityEstimator( r.samples , 4 , 1.f ) );
	const std::vector< Node * > na = AllNodes( tree ) , nb = AllNodes( reference );
	ASSERT_EQ( na.size() , nb.size() );
	for( std::size_t i=0 ; i<na.size() ; i++ )
	{
		const float *x = a->find( na[i] ) , *y = b->find( nb[i] );
		ASSERT_EQ( x==nullptr , y==nullptr );
		if( x ){ ASSERT_TRUE( std::isfinite( *x ) ) ; EXPECT_EQ( *x , *y ); }
	}
}

TEST( DensityEstimatorDeathTest , MinimumAboveMaximumIsFatal )
{
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , SphereSamples( 20 , 0.3f , 1 ) , 4 );
	Density density;
	auto run = [&]( void ){ tree.updateDensityEstimator< 1 , 2 >( density , s.samples , 3 , 1 ); };
	EXPECT_EXIT( run() , testing::ExitedWithCode( 1 ) , "^\\[ERROR\\] [^\n]*\n {8}Sorvane::FEMTree<3,float>::updateDensityEstimator[^\n]*\n {8}Minimum splat depth exceeds maximum splat depth\n$" );
}
