// The auxiliary-data field: the per-depth sums over a node and its ancestors,
// the size check of dynamic values, out-of-cube samples and the deepest depth.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "test_samples_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Color = SampleAuxData< AuxKindColor >::Type;
	using Dynamic = SampleAuxData< AuxKindDynamic >::Type;
	using ColorField = Tree::AuxDataField< Color >;
	using DynamicField = Tree::AuxDataField< Dynamic >;

	// The number of components is fixed at run time by the length of the list, so two values add
	// up only when their lists are equally long.
	Dynamic DynamicValue( std::initializer_list< float > values )
	{
		Dynamic v;
		// The point has to get its size here, before the loop writes by index.
		v.first = Point< float >( (unsigned int)values.size() );
		unsigned int i = 0;
		for( float x : values ) v.first[i++] = x;
		return v;
	}
}

// One sample adds to its own node and to each ancestor down to depth 0, scaled by 4^d: weights 64,
// 16, 4 and 1 for depths 3 to 0.
TEST( AuxDataField , OneColourSampleAtDepthThree )
{
	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , PointsAt( { Point3( 0.3f , 0.6f , 0.8f ) } ) , 3 );
	ASSERT_EQ( tree._localDepth( s.samples[0].node ) , 3 );
	ColorField field;
	const Color colour( Point3( 0.2f , 0.4f , 0.6f ) );
	tree.updateExtrapolatedDataField( Color() , field , 1 , [&]( std::size_t i ){ return s.samples[i]; } , [&]( std::size_t ){ return colour; } );
	ASSERT_EQ( field.size() , 4u );
	const Node *n = s.samples[0].node;
	for( int d=3 ; d>=0 ; d-- , n=n->parent )
	{
		const auto *e = field.find( n );
		ASSERT_NE( e , nullptr ) << d;
		// Powers of four are exact in binary floating point, so weight and data are compared for
		// equality; only the quotient from value() needs a tolerance.
		EXPECT_EQ( e->weight , std::pow( 4. , d ) );
		const Point< double , 3 > value = e->value().first;
		for( int a=0 ; a<3 ; a++ ){ EXPECT_EQ( e->data.first[a] , std::pow( 4. , d )*colour.first[a] ) ; EXPECT_NEAR( value[a] , colour.first[a] , 1e-7 ); }
	}
	EXPECT_EQ( field.find( n ) , nullptr );   // above the space root

	// A ghost on the path receives nothing; the walk goes on above it.
	ColorField ghosted;
	// The flag sits on the depth-1 node and makes its children ghosts, so the depth-2 entry is
	// missing while depths 3, 1 and 0 remain: three entries.
	s.samples[0].node->parent->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
	tree.updateExtrapolatedDataField( Color() , ghosted , 1 , [&]( std::size_t i ){ return s.samples[i]; } , [&]( std::size_t ){ return colour; } );
	EXPECT_EQ( ghosted.find( s.samples[0].node->parent ) , nullptr );
	EXPECT_NE( ghosted.find( s.samples[0].node ) , nullptr );
	EXPECT_NE( ghosted.find( s.samples[0].node->parent->parent ) , nullptr );
	EXPECT_EQ( ghosted.size() , 3u );
}

TEST( AuxDataField , OutOfCubeSamplesWarnOncePerSample )
{
	Tree tree( 2 );
	// A valid point builds the tree first. The copies below keep its node, so they differ only in
	// position and weight.
	SampledPoints s = SamplePoints( tree , PointsAt( { Point3( 0.5f , 0.5f , 0.5f ) } ) , 2 );
	// x = 1 is inside; 1.0001, a NaN and an infinite weight are not.
	Samples samples( 4 , s.samples[0] );
	samples[0].sample = ProjectiveData< Point3 , float >( Point3( 1.f , 0.5f , 0.5f ) , 1.f );
	// Positions are stored multiplied by the weight: 2.0002/2 gives x = 1.0001, and 1/2 gives 0.5
	// on the other axes.
	samples[1].sample = ProjectiveData< Point3 , float >( Point3( 2.0002f , 1.f , 1.f ) , 2.f );
	samples[2].sample = ProjectiveData< Point3 , float >( Point3( std::nanf( "" ) , 0.5f , 0.5f ) , 1.f );
	samples[3].sample = ProjectiveData< Point3 , float >( Point3( 0.5f , 0.5f , 0.5f ) , INFINITY );
	DynamicField field;
	testing::internal::CaptureStderr();
	tree.updateExtrapolatedDataField( DynamicValue( { 0.f , 0.f } ) , field , samples.size() , [&]( std::size_t i ){ return samples[i]; } , [&]( std::size_t ){ return DynamicValue( { 1.f , 2.f } ); } );
	const std::string err = testing::internal::GetCapturedStderr();
	std::size_t warnings = 0;
	for( std::size_t at=err.find( "Point is out of bounds" ) ; at!=std::string::npos ; at=err.find( "Point is out of bounds" , at+1 ) ) warnings++;
	EXPECT_EQ( warnings , 3u );
	const auto *e = field.find( s.samples[0].node );
	ASSERT_NE( e , nullptr );
	// Only the first sample counts: weight 1 times 4^2 at depth 2. Its second component sums to
	// 32, and 32/16 gives back 2.
	EXPECT_EQ( e->weight , 16. );
	EXPECT_EQ( e->data.first.dim , 2u );
	EXPECT_EQ( e->value().first[1] , 2. );
}

TEST( AuxDataField , TheDeepestDepthStaysFiniteUnderThePullFactor )
{
	// The deepest local depth the offsets allow, and the largest pull factor:
	// 4^d x 1000^d is far beyond a float but the entries hold it.
	Tree tree( 2 );
	// Tree depths include the offset, so it is subtracted to get the deepest local depth.
	const int depth = Tree::MaxTreeDepth - tree._depthOffset;
	SampledPoints s = SamplePoints( tree , PointsAt( { Point3( 0.123f , 0.456f , 0.789f ) } ) , depth , { 3.f } );
	ASSERT_EQ( tree._localDepth( s.samples[0].node ) , depth );
	ColorField field;
	const Color colour( Point3( 200.f , 100.f , 50.f ) );
	// The data must come already multiplied by the sample's weight of 3, so that 600/3 gives back
	// 200.
	tree.updateExtrapolatedDataField( Color() , field , 1 , [&]( std::size_t i ){ return s.samples[i]; } , [&]( std::size_t ){ return colour*3.f; } );
	double data = 0 , weight = 0;
	for( const Node *n=s.samples[0].node ; tree._localDepth( n )>=0 ; n=n->parent )
	{
		auto *e = field.find( n );
		ASSERT_NE( e , nullptr );
		// The driver's pull step, and the extraction's sum over the path.
		*e *= std::pow( 1000. , tree._localDepth( n ) );
		// The pull factor scales data and weight alike, so both grow hugely while their quotient
		// stays at 200.
		ASSERT_TRUE( std::isfinite( e->weight ) && std::isfinite( e->data.first[0] ) );
		data += e->data.first[0] , weight += e->weight;
		EXPECT_NEAR( e->value().first[0] , 200. , 1e-9 );
	}
	// This lies beyond the largest float, about 3.4e38, so the total really leaves the range of
	// single precision.
	EXPECT_GT( weight , 1e50 );
	EXPECT_NEAR( data/weight , 200. , 1e-9 );
}

TEST( AuxDataFieldDeathTest , DynamicSizesMustMatch )
{
	// The threadsafe style runs the test afresh in a new process instead of continuing from a
	// fork, which matters once threads exist.
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	Tree tree( 2 );
	SampledPoints s = SamplePoints( tree , PointsAt( { Point3( 0.5f , 0.5f , 0.5f ) } ) , 2 );
	DynamicField field;
	// The zero value has two components and the sample three, hence "2 != 3" in the expected
	// message.
	auto run = [&]( void ){ tree.updateExtrapolatedDataField( DynamicValue( { 0.f , 0.f } ) , field , 1 , [&]( std::size_t i ){ return s.samples[i]; } , [&]( std::size_t ){ return DynamicValue( { 1.f , 2.f , 3.f } ); } ); };
	EXPECT_EXIT( run() , testing::ExitedWithCode( 1 ) , "^\\[ERROR\\] [^\n]*\n {8}Sorvane::Atomic<[^\n]*>::Add\n {8}Sizes don't match: 2 != 3\n$" );
}
