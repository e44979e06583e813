// Support and prolongation weights against brute force on adaptive trees with
// ghost and invalid nodes: support integrals by quadrature over the existing
// cells inside the cube, refinement shares by products of up-sampling
// coefficients over the admissible children.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_system_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

// Recomputes both weight arrays node by node as ratios, the part of a sum that the tree really
// covers over the whole sum, and compares them with the library's results. Support weights look at
// cells of the node's own depth, prolongation weights at children one depth finer, so the deepest
// level has none. A second test runs the weights and the constraint assembly on a tree with a
// single depth.
template< typename Config > struct SystemWeights : public ::testing::Test {};
TYPED_TEST_SUITE( SystemWeights , Signatures );

TYPED_TEST( SystemWeights , MatchBruteForce )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	// The signed copy matters for the loops that start at -1: compared with an unsigned degree, -1
	// would convert to a huge value and the body would never run.
	constexpr int D = (int)Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	SphereTree< Degree >( tree , normals , 5 , 2 , 200 );
	MarkGhosts( tree , 5 );
	LocalCells cells( tree );
	const DenseNodeData< float , Sigs > support = tree.supportWeights( Sigs() );
	const DenseNodeData< float , Sigs > prolongation = tree.prolongationWeights( Sigs() );
	ASSERT_EQ( support.size() , tree._sortedNodes.size() );
	ProductIntegrals integrals;
	std::size_t partial = 0 , full = 0 , partialChildren = 0;
	for( int e=0 ; e<=tree._maxDepth ; e++ )
	{
		typename BSplineEvaluationData< S >::UpSampleEvaluator up;
		// The evaluator relates depth e to e+1, so it is left unset at the deepest level, where
		// the loop continues before using it.
		if( e<tree._maxDepth ) up.set( e );
		for( Node *node : DepthNodes( tree , e ) )
		{
			const int i = node->nodeData.nodeIndex;
			if( !Accepted( tree , node ) ){ EXPECT_EQ( support[i] , 0.f ) ; EXPECT_EQ( prolongation[i] , 0.f ) ; continue; }
			int d , o[3];
			tree.depthAndOffset( node , d , o );
			double total = 0 , inside = 0;
			// The Degree+1 cells per axis run from o-1 to o+Degree-1, which is 8 cells at degree 1
			// and 27 at degree 2.
			for( int a=-1 ; a<D ; a++ ) for( int b=-1 ; b<D ; b++ ) for( int c=-1 ; c<D ; c++ )
			{
				const int q[] = { o[0]+a , o[1]+b , o[2]+c };
				double v = 1;
				for( int k=0 ; k<3 ; k++ ) v *= integrals( (int)S , e , o[k] , 0 , 0 , e , q[k] , 0 );
				total += v;
				if( tree._isValidSpaceNode( cells.at( e , q[0] , q[1] , q[2] ) ) ) inside += v;
			}
			const double s = total!=0 ? inside/total : 0;
			EXPECT_NEAR( support[i] , s , 1e-6 ) << "depth " << e;
			// Exact equality works here: when no contributing cell is missing, both sums add the
			// same values in the same order, so the quotient is exactly 1. Everything else, zero
			// included, counts as partial.
			if( s==1 ) full++;
			else partial++;

			if( e==tree._maxDepth ){ EXPECT_EQ( prolongation[i] , 0.f ) ; continue; }
			total = inside = 0;
			// Children run from 2*o-1 to 2*o+Degree on each axis, so o=3 at degree 2 covers 5 to
			// 8.
			for( int a=0 ; a<D+2 ; a++ ) for( int b=0 ; b<D+2 ; b++ ) for( int c=0 ; c<D+2 ; c++ )
			{
				const int q[] = { 2*o[0]-1+a , 2*o[1]-1+b , 2*o[2]-1+c };
				bool admissible = true;
				for( int k=0 ; k<3 ; k++ ) admissible &= FEMSignature< S >::IsValidOffset( e+1 , q[k] );
				// Offsets the signature does not admit are left out of both sums, so they do not
				// lower the share; an admissible child that the tree lacks or rejects does.
				if( !admissible ) continue;
				const double v = up.value( o[0] , q[0] ) * up.value( o[1] , q[1] ) * up.value( o[2] , q[2] );
				total += v;
				if( Accepted( tree , cells.at( e+1 , q[0] , q[1] , q[2] ) ) ) inside += v;
			}
			const double p = total!=0 ? inside/total : 0;
			EXPECT_NEAR( prolongation[i] , p , 1e-6 ) << "depth " << e;
			if( p>0 && p<1 ) partialChildren++;
		}
	}
	EXPECT_GT( full , 0u );
	EXPECT_GT( partial , 0u );
	EXPECT_GT( partialChildren , 0u );
}

TYPED_TEST( SystemWeights , TreeOfDepthZero )
{
	// Only the space root's depth: support weights there, no prolongation
	// weights, and the rest of the assembly has no finer depth to touch.
	constexpr unsigned int S = TypeParam::S , CS = TypeParam::NormalS;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	tree.finalizeForMultigrid< 2 , TypeParam::Degree >( 0 , FullDepth{ 0 } , HasNormal{ &normals } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals ) );
	ASSERT_EQ( tree._maxDepth , 0 );
	const DenseNodeData< float , Sigs > support = tree.supportWeights( Sigs() ) , prolongation = tree.prolongationWeights( Sigs() );
	for( std::size_t i=0 ; i<support.size() ; i++ )
	{
		const Node *node = tree._sortedNodes.treeNodes[i];
		EXPECT_EQ( prolongation[i] , 0.f );
		// The table can hold nodes of another local depth than 0, and they must stay at zero just
		// like rejected ones.
		if( tree._localDepth( node )!=0 || !Accepted( tree , node ) ){ EXPECT_EQ( support[i] , 0.f ); }
		else{ EXPECT_EQ( support[i] , 1.f ); }
	}
	SparseNodeData< Point3 , UIntPack< CS , CS , CS > > field;
	// Every node in the table gets a nonzero field value, not just those at depth 0, so the
	// assembly has data wherever it looks.
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ ) *field.getOrCreate( tree._sortedNodes.treeNodes[i] ) = Point3( 1.f , -2.f , 0.5f );
	FEMIntegrator::Constraint< Sigs , UIntPack< 1 , 1 , 1 > , UIntPack< CS , CS , CS > , UIntPack< 0 , 0 , 0 > , 3 > F;
	F._weights[0][4][0] = F._weights[1][2][0] = F._weights[2][1][0] = 1.;
	std::vector< float > constraints( tree._sortedNodes.size() , 0.f );
	tree._addFEMConstraints( Sigs() , UIntPack< CS , CS , CS >() , F , field , constraints.data() , 0 );
	// Only finiteness is checked, which catches a NaN or an infinity but does not pin the
	// constraint values.
	for( float c : constraints ) EXPECT_TRUE( std::isfinite( c ) );
	EXPECT_EQ( tree.downSampleMatrix( Sigs() , 0 ).rows() , 0u );
}
