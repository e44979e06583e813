// Auxiliary data gathered at a point: a constant field returns the constant
// with the chain's total weight; missing nodes and mixed dimensions are fatal.
#include <gtest/gtest.h>

#include <random>

#include "test_evaluation_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Color = DirectSum< float , Point< float , 3 > >;
	using Dynamic = DirectSum< float , Point< float > >;
	template< typename Data > using Field = SparseNodeData< ProjectiveData< Data , float > , UIntPack< 0 , 0 , 0 > >;
	using DataEvaluator = FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
}

TEST( EvaluationData , ConstantFieldGivesTheConstant )
{
	Tree tree( 1 );
	BuildTree< 6 >( tree , 2 , 5 , 0.4 , 8 );
	std::mt19937 rng( 2 );
	std::uniform_real_distribution< float > u( 0.25f , 2.f );
	const Point< float , 3 > C( 0.25f , -1.5f , 3.f );
	Field< Color > field;
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ ) if( u( rng )<1.5f )
	{
		const float w = u( rng );
		ProjectiveData< Color , float > *e = field.getOrCreate( tree._sortedNodes.treeNodes[i] );
		e->data = Color( C*w ) , e->weight = w;
	}
	const int D = tree._maxDepth;
	DataEvaluator evaluator( D );
	Tree::_DataEvaluationKey key;
	key.set( D+tree._depthOffset );
	std::uniform_real_distribution< float > p01( 0.f , 1.f );
	for( int i=0 ; i<200 ; i++ )
	{
		const Point3 p( p01( rng ) , p01( rng ) , p01( rng ) );
		const TreeNode *leaf = tree.locateLeaf( p );
		key.getNeighbors( leaf );
		// Each node of the chain weighs its data by its cell indicator (1 here).
		double weight = 0;
		for( const TreeNode *n=leaf ; n ; n=n->parent ) if( tree._localDepth( n )>=0 && tree._isValidFEMNode( n ) ) if( auto e = field.find( n ) ) weight += e->weight;
		ProjectiveData< Color , float > accumulator;
		tree._accumulate( field , p , tree._localDepth( leaf ) , evaluator , key , accumulator );
		EXPECT_NEAR( accumulator.weight , weight , 1e-5*weight );
		if( weight>0 ){ for( int a=0 ; a<3 ; a++ ) EXPECT_NEAR( accumulator.value().first[a] , C[a] , 1e-5 ); }
		// Depth 0 alone: the unit-cube node only.
		ProjectiveData< Color , float > top;
		tree._accumulate( field , p , 0 , evaluator , key , top );
		const auto e0 = field.find( tree._spaceRoot );
		EXPECT_FLOAT_EQ( top.weight , e0 && tree._isValidFEMNode( tree._spaceRoot ) ? e0->weight : 0.f );
	}
}

TEST( EvaluationDataDeathTest , MissingNodeAndMixedDimensionsAreFatal )
{
	Tree tree( 1 );
	BuildTree< 6 >( tree , 5 , 5 , 0 , 1 , false );
	Field< Color > colors;
	DataEvaluator evaluator( 6 );
	Tree::_DataEvaluationKey key;
	key.set( 7 );
	const Point3 p( 0.5f , 0.25f , 0.75f );
	const TreeNode *leaf = tree.locateLeaf( p );
	ASSERT_EQ( leaf->depth , 7 );
	key.getNeighbors( leaf->parent );
	ProjectiveData< Color , float > a;
	EXPECT_EXIT( tree._accumulate( colors , p , 5 , evaluator , key , a ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*_accumulate\n +Point is not centered on a node: \\( 0.5 , 0.25 , 0.75 \\) 0 @ 7\n" );

	Field< Dynamic > dynamic;
	ProjectiveData< Dynamic , float > *e = dynamic.getOrCreate( tree._spaceRoot );
	e->data = Dynamic( Point< float >( 3 ) ) , e->weight = 1;
	key.getNeighbors( leaf );
	ProjectiveData< Dynamic , float > b( Dynamic( Point< float >( 2 ) ) , 0.f );
	EXPECT_EXIT( tree._accumulate( dynamic , p , 5 , evaluator , key , b ) , ::testing::ExitedWithCode( 1 ) , "Dimensions don't match: " );
}
