// Auxiliary data gathered at a point: a constant field returns the constant
// with the chain's total weight, on the faces of the cube too; the mesh's
// double-precision corner source takes the same nodes; missing nodes and
// mixed dimensions are fatal.
#include <gtest/gtest.h>

#include <random>

#include "test_evaluation_util.h"
#include "Reconstructors.Solve.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Color = DirectSum< float , Point< float , 3 > >;
	using Dynamic = DirectSum< float , Point< float > >;
	template< typename Data > using Field = SparseNodeData< ProjectiveData< Data , float > , UIntPack< 0 , 0 , 0 > >;
	using DataEvaluator = FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
	// The reconstruction's field (double entries) and the mesh's corner source over it.
	using DoubleField = SparseNodeData< ProjectiveData< DirectSum< double , Point< double , 3 > > , double > , UIntPack< 0 , 0 , 0 > >;
	using Corners = Reconstructor::ImplicitCorners< 4 , Color , DoubleField >;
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
		for( const TreeNode *n=leaf ; n ; n=n->parent ) if( tree._localDepth( n )>=0 && IsActiveNode< 3 >( n ) ) if( auto e = field.find( n ) ) weight += e->weight;
		ProjectiveData< Color , float > accumulator;
		tree._accumulate( field , p , tree._localDepth( leaf ) , evaluator , key , accumulator );
		EXPECT_NEAR( accumulator.weight , weight , 1e-5*weight );
		if( weight>0 ){ for( int a=0 ; a<3 ; a++ ) EXPECT_NEAR( accumulator.value().first[a] , C[a] , 1e-5 ); }
		// Depth 0 alone: the unit-cube node only.
		ProjectiveData< Color , float > top;
		tree._accumulate( field , p , 0 , evaluator , key , top );
		const auto e0 = field.find( tree._spaceRoot );
		EXPECT_FLOAT_EQ( top.weight , e0 ? e0->weight : 0.f );
	}
}

// The field is piecewise constant whatever the system's signature: with the
// validity of degree-1 Dirichlet current, which drops every node on a face of
// the cube, the cells on the faces and in the corners still give their data.
TEST( EvaluationData , FaceCellsKeepTheirDataUnderDirichletDegreeOne )
{
	Tree tree( 1 );
	BuildTree< 4 >( tree , 2 , 5 , 0.5 , 3 , false );
	const Point< float , 3 > C( 10.f , 20.f , 30.f );
	Field< Color > field;
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
	{
		const TreeNode *n = tree._sortedNodes.treeNodes[i];
		if( tree._localDepth( n )<0 || !tree._isValidSpaceNode( n ) ) continue;
		ProjectiveData< Color , float > *e = field.getOrCreate( n );
		e->data = Color( C*2.f ) , e->weight = 2.f;
	}
	DataEvaluator evaluator( tree._maxDepth );
	Tree::_DataEvaluationKey key;
	key.set( tree._maxDepth+tree._depthOffset );
	const float lo = 1e-3f , mid = 0.5f + 1e-3f , hi = 1.f - 1e-3f;
	const Point3 points[] = { Point3( lo , lo , lo ) , Point3( lo , mid , mid ) , Point3( mid , lo , mid ) , Point3( mid , mid , hi ) , Point3( hi , hi , lo ) , Point3( mid , mid , mid ) };
	for( const Point3 &p : points )
	{
		const TreeNode *leaf = tree.locateLeaf( p );
		key.getNeighbors( leaf );
		ProjectiveData< Color , float > accumulator;
		tree._accumulate( field , p , tree._localDepth( leaf ) , evaluator , key , accumulator );
		// Every node of the chain from the unit cube down to the leaf counts once.
		EXPECT_FLOAT_EQ( accumulator.weight , 2.f*( tree._localDepth( leaf )+1 ) ) << p;
		for( int a=0 ; a<3 ; a++ ) EXPECT_NEAR( accumulator.value().first[a] , C[a] , 1e-4 ) << p;
	}
}

// The corner source of the mesh output sums in double what _accumulate sums
// in float, over the same nodes (ghosts and face cells of degree-1 Dirichlet
// included), and leaves the accumulator alone where nothing has weight.
TEST( EvaluationData , CornerSourceTakesTheSameNodes )
{
	Tree tree( 1 );
	BuildTree< 4 >( tree , 2 , 5 , 0.5 , 11 );
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< float > u( 0.25f , 2.f ) , v( -3.f , 3.f );
	Field< Color > floats;
	DoubleField doubles;
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ ) if( u( rng )<1.2f )
	{
		const TreeNode *n = tree._sortedNodes.treeNodes[i];
		const float w = u( rng );
		const Point3 d( v( rng ) , v( rng ) , v( rng ) );
		ProjectiveData< Color , float > *f = floats.getOrCreate( n );
		f->data = Color( d*w ) , f->weight = w;
		auto *e = doubles.getOrCreate( n );
		e->data = DirectSum< double , Point< double , 3 > >( Point< double , 3 >( d*w ) ) , e->weight = w;
	}
	const DenseNodeData< float , UIntPack< 4 , 4 , 4 > > none;
	const Corners corners( tree , none , true );
	DataEvaluator evaluator( tree._maxDepth );
	Tree::_DataEvaluationKey key;
	key.set( tree._maxDepth+tree._depthOffset );
	std::uniform_real_distribution< float > p01( 0.f , 1.f );
	for( int i=0 ; i<300 ; i++ )
	{
		const Point3 p = i<8 ? Point3( (float)( i&1 ) , (float)( (i>>1)&1 ) , (float)( (i>>2)&1 ) )*0.999f + Point3( 5e-4f , 5e-4f , 5e-4f ) : Point3( p01( rng ) , p01( rng ) , p01( rng ) );
		const TreeNode *leaf = tree.locateLeaf( p );
		key.getNeighbors( leaf );
		const int depth = tree._localDepth( leaf );
		ProjectiveData< Color , float > single;
		tree._accumulate( floats , p , depth , evaluator , key , single );
		const Color marker( Point3( 7.f , 7.f , 7.f ) );
		ProjectiveData< Color , float > doubled( marker , 0.f );
		corners.accumulateData( doubles , p , depth , key , doubled );
		if( single.weight==0 )
		{
			EXPECT_EQ( doubled.weight , 0.f ) << p;
			for( int a=0 ; a<3 ; a++ ) EXPECT_EQ( doubled.data.first[a] , 7.f ) << p;
			continue;
		}
		EXPECT_EQ( doubled.weight , 1.f ) << p;
		for( int a=0 ; a<3 ; a++ ) EXPECT_NEAR( doubled.data.first[a] , single.value().first[a] , 1e-4 ) << p;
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
	const DenseNodeData< float , UIntPack< 4 , 4 , 4 > > none;
	const Corners corners( tree , none , true );
	DoubleField doubles;
	EXPECT_EXIT( corners.accumulateData( doubles , p , 5 , key , a ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*accumulateData\n +Point is not centered on a node: \\( 0.5 , 0.25 , 0.75 \\) @ 7\n" );

	Field< Dynamic > dynamic;
	ProjectiveData< Dynamic , float > *e = dynamic.getOrCreate( tree._spaceRoot );
	e->data = Dynamic( Point< float >( 3 ) ) , e->weight = 1;
	key.getNeighbors( leaf );
	ProjectiveData< Dynamic , float > b( Dynamic( Point< float >( 2 ) ) , 0.f );
	EXPECT_EXIT( tree._accumulate( dynamic , p , 5 , evaluator , key , b ) , ::testing::ExitedWithCode( 1 ) , "Dimensions don't match: " );
}
