// Divergence constraints against brute force on a complete tree: the sum over
// field nodes of V_j . (integral of grad phi_i times psi_j), by quadrature.
// Field values two or more depths coarser than a node reach it prolonged with
// the system's own prolongation, so the right-hand side is the exact integral
// only where the field's basis is the system's (S = 6); the oracle models
// that prolongation and pins the difference. Also: a field on the finest depth
// alone, the container forms agree, the depth limit, the Dirichlet pass, and
// depth 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "test_system_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	template< unsigned int FS , unsigned int CS >
	using Divergence = FEMIntegrator::Constraint< UIntPack< FS , FS , FS > , UIntPack< 1 , 1 , 1 > , UIntPack< CS , CS , CS > , UIntPack< 0 , 0 , 0 > , 3 >;

	template< unsigned int FS , unsigned int CS >
	void SetDivergenceWeights( Divergence< FS , CS > &F ){ F._weights[0][4][0] = F._weights[1][2][0] = F._weights[2][1][0] = 1.; }

	// Brute-force right-hand side. For each axis the 1-D factor of the pair
	// (system function d,o with derivative der; field function k,q) is the exact
	// integral, or, with model set and k < d-1, the integral against the field
	// function prolonged to depth d-1 with the system's up-sampling coefficients.
	template< unsigned int FS , unsigned int CS >
	struct RightHandSide
	{
		ProductIntegrals integrals;
		std::map< std::tuple< int , int , int , int , int , bool > , double > cache;

		// The 1-D expansion of field function (k,q) at depth m through the system's two-scale relation.
		static std::map< int , double > Prolong( int k , int q , int m )
		{
			std::map< int , double > c{ { q , 1. } };
			for( int e=k ; e<m ; e++ )
			{
				typename BSplineEvaluationData< FS >::UpSampleEvaluator up;
				up.set( e );
				std::map< int , double > next;
				for( auto [p,w] : c ) for( int f=2*p-2 ; f<=2*p+3 ; f++ ) if( double v = up.value( p , f ) ) next[f] += w*v;
				c = next;
			}
			return c;
		}
		double factor( int d , int o , int der , int k , int q , bool model )
		{
			const auto key = std::make_tuple( d , o , der , k , q , model );
			auto it = cache.find( key );
			if( it!=cache.end() ) return it->second;
			double v = 0;
			if( !model || k>=d-1 ) v = integrals( (int)FS , d , o , der , (int)CS , k , q , 0 );
			else for( auto [f,w] : Prolong( k , q , d-1 ) ) if( FEMSignature< CS >::IsValidOffset( d-1 , f ) ) v += w * integrals( (int)FS , d , o , der , (int)CS , d-1 , f , 0 );
			cache[key] = v;
			return v;
		}
		// Sum over the field of V_j . I(i,j), and the sum of the terms' sizes.
		std::pair< double , double > operator()( Tree &tree , const Node *node , const std::vector< std::pair< const Node * , Point3 > > &field , bool model )
		{
			int d , o[3];
			tree.depthAndOffset( node , d , o );
			double sum = 0 , size = 0;
			for( const auto &[n,v] : field )
			{
				int k , q[3];
				tree.depthAndOffset( n , k , q );
				// Supports [o-1,o+D] / 2^d and [q-1,q+2] / 2^k must overlap on every axis.
				bool overlap = true;
				for( int a=0 ; a<3 && overlap ; a++ ) overlap = std::ldexp( o[a]-1. , -d )<std::ldexp( q[a]+2. , -k ) && std::ldexp( q[a]-1. , -k )<std::ldexp( o[a]+(double)FEMSignature< FS >::Degree , -d );
				if( !overlap ) continue;
				for( int c=0 ; c<3 ; c++ )
				{
					double g = 1;
					for( int a=0 ; a<3 ; a++ ) g *= factor( d , o[a] , a==c ? 1 : 0 , k , q[a] , model );
					sum += g*v[c] , size += std::fabs( g*v[c] );
				}
			}
			return { sum , size };
		}
	};
}

template< typename Config > struct SystemConstraints : public ::testing::Test {};
TYPED_TEST_SUITE( SystemConstraints , Signatures );

TYPED_TEST( SystemConstraints , MatchBruteForceOnACompleteTree )
{
	constexpr unsigned int FS = TypeParam::S , CS = TypeParam::NormalS , Degree = TypeParam::Degree;
	using Field = SparseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	Tree tree( 1 );
	NormalField sphere;
	// Depth 4, so that parents at depth 3 pass the interior tests of the
	// parent-child stencils as well.
	CompleteTree< Degree >( tree , sphere , 4 );
	tree._setCoefficientValidityFlags( UIntPack< CS , CS , CS >() );
	Divergence< FS , CS > F;
	SetDivergenceWeights( F );

	// Random vectors on a random fifth of the nodes that carry a field function, at every depth.
	std::mt19937 rng( 4 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	Field field;
	std::vector< std::pair< const Node * , Point3 > > values;
	for( int d=0 ; d<=tree._maxDepth ; d++ ) for( Node *n : DepthNodes( tree , d ) ) if( IsActiveNode< 3 >( n ) && n->nodeData.getFlag( FEMTreeNodeData::CoefficientValid ) && ( d<3 || u( rng )<-0.7f ) )
	{
		const Point3 v( u( rng ) , u( rng ) , u( rng ) );
		*field.getOrCreate( n ) = v;
		values.push_back( { n , v } );
	}
	const std::size_t n = tree._sortedNodes.size();
	std::vector< float > constraints( n , 0.f );
	tree._addFEMConstraints( UIntPack< FS , FS , FS >() , UIntPack< CS , CS , CS >() , F , field , constraints.data() , tree._maxDepth );

	RightHandSide< FS , CS > oracle;
	double maxDifference = 0 , maxValue = 0;
	std::size_t checked = 0;
	for( int d=0 ; d<=tree._maxDepth ; d++ ) for( Node *node : DepthNodes( tree , d ) )
	{
		const int i = node->nodeData.nodeIndex;
		if( !Accepted( tree , node ) ){ EXPECT_EQ( constraints[i] , 0.f ) ; continue; }
		// Every node of the coarser depths, a third of the finest.
		if( d==tree._maxDepth && i%3 ) continue;
		const auto [model , size] = oracle( tree , node , values , true );
		EXPECT_NEAR( constraints[i] , model , 1e-5*( 1+size ) ) << "depth " << d << " node " << i;
		const double exact = oracle( tree , node , values , false ).first;
		maxDifference = std::max( maxDifference , std::fabs( exact-model ) ) , maxValue = std::max( maxValue , std::fabs( exact ) );
		checked++;
	}
	EXPECT_GT( checked , 0u );
	// The pinned difference: none where the field's basis is the system's.
	if( FS==CS ){ EXPECT_LT( maxDifference , 1e-9 ); }
	else{ EXPECT_GT( maxDifference , 1e-3*maxValue ); }
	std::printf( "S = %u: largest departure of the right-hand side from the exact integral %.3g (largest value %.3g)\n" , FS , maxDifference , maxValue );
}

namespace
{
	// Random vectors on about half of the nodes of depths first..last that
	// carry a field function, kept in the field and listed for the oracle.
	template< typename Field >
	void RandomField( Tree &tree , int first , int last , unsigned int seed , Field &field , std::vector< std::pair< const Node * , Point3 > > &values )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< float > u( -1.f , 1.f );
		for( int d=first ; d<=last ; d++ ) for( Node *n : DepthNodes( tree , d ) ) if( IsActiveNode< 3 >( n ) && n->nodeData.getFlag( FEMTreeNodeData::CoefficientValid ) && u( rng )<0.f )
		{
			const Point3 v( u( rng ) , u( rng ) , u( rng ) );
			*field.getOrCreate( n ) = v;
			values.push_back( { n , v } );
		}
	}
}

TYPED_TEST( SystemConstraints , MatchBruteForceOnAnAdaptiveTree )
{
	// An adaptive sphere tree: windows that cross a parent's or grandparent's
	// edge meet missing and ghost nodes. With the field on the two finest
	// depths alone, every term of those depths is an exact integral.
	constexpr unsigned int FS = TypeParam::S , CS = TypeParam::NormalS , Degree = TypeParam::Degree;
	using Field = SparseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	Tree tree( 1 );
	NormalField sphere;
	SphereTree< Degree >( tree , sphere , 5 , 2 , 150 , 3 );
	tree._setCoefficientValidityFlags( UIntPack< CS , CS , CS >() );
	const int D = tree._maxDepth;
	ASSERT_EQ( D , 5 );
	Field field;
	std::vector< std::pair< const Node * , Point3 > > values;
	RandomField( tree , D-1 , D , 6 , field , values );
	std::vector< float > constraints( tree._sortedNodes.size() , 0.f );
	Divergence< FS , CS > F;
	SetDivergenceWeights( F );
	tree._addFEMConstraints( UIntPack< FS , FS , FS >() , UIntPack< CS , CS , CS >() , F , field , constraints.data() , D );
	RightHandSide< FS , CS > oracle;
	std::size_t checked = 0;
	for( int d=D-1 ; d<=D ; d++ ) for( Node *node : DepthNodes( tree , d ) ) if( Accepted( tree , node ) )
	{
		const auto [exact , size] = oracle( tree , node , values , false );
		EXPECT_NEAR( constraints[ node->nodeData.nodeIndex ] , exact , 1e-5*( 1+size ) ) << "depth " << d << " node " << node->nodeData.nodeIndex;
		checked++;
	}
	EXPECT_GT( checked , 100u );
}

TYPED_TEST( SystemConstraints , FieldOnTheFinestDepthAloneWithDirichletNodes )
{
	// No coarser depth holds a value, so nothing is gathered or prolonged, and
	// every depth is finished with the same-depth and scattered terms; the
	// Dirichlet nodes of all depths still end at zero.
	constexpr unsigned int FS = TypeParam::S , CS = TypeParam::NormalS , Degree = TypeParam::Degree;
	using Field = SparseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	Tree tree( 1 );
	NormalField sphere;
	SphereTree< Degree >( tree , sphere , 5 , 2 , 150 , 3 );
	tree._setFEMValidityFlags( UIntPack< FS , FS , FS >() );
	tree._setCoefficientValidityFlags( UIntPack< CS , CS , CS >() );
	const int D = tree._maxDepth;
	Field field;
	std::vector< std::pair< const Node * , Point3 > > values;
	RandomField( tree , D , D , 9 , field , values );
	const std::size_t n = tree._sortedNodes.size();
	for( std::size_t i=0 ; i<n ; i+=5 ) if( Accepted( tree , tree._sortedNodes.treeNodes[i] ) ) tree._sortedNodes.treeNodes[i]->nodeData.setFlag( FEMTreeNodeData::DirichletSupported );
	std::vector< float > constraints( n , 0.f );
	Divergence< FS , CS > F;
	SetDivergenceWeights( F );
	tree._addFEMConstraints( UIntPack< FS , FS , FS >() , UIntPack< CS , CS , CS >() , F , field , constraints.data() , D );
	RightHandSide< FS , CS > oracle;
	std::vector< std::size_t > checked( D+1 , 0 );
	for( int d=0 ; d<=D ; d++ ) for( Node *node : DepthNodes( tree , d ) ) if( Accepted( tree , node ) )
	{
		const int i = node->nodeData.nodeIndex;
		if( node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ){ EXPECT_EQ( constraints[i] , 0.f ) << "depth " << d << " node " << i ; continue; }
		// A third of the finest depth.
		if( d==D && i%3 ) continue;
		const auto [exact , size] = oracle( tree , node , values , false );
		EXPECT_NEAR( constraints[i] , exact , 1e-5*( 1+size ) ) << "depth " << d << " node " << i;
		checked[d]++;
	}
	for( int d=1 ; d<=D ; d++ ) EXPECT_GT( checked[d] , 0u ) << "depth " << d;
}

TYPED_TEST( SystemConstraints , SphereFieldDepartureFromTheExactIntegral )
{
	// The sphere's normals splatted half at the finest depth and half two
	// depths coarser; reports how far the assembled right-hand side of the
	// finest depth lies from the exact integral, and checks it is exact for S = 6.
	constexpr unsigned int FS = TypeParam::S , CS = TypeParam::NormalS , Degree = TypeParam::Degree;
	using Field = SparseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	Tree tree( 1 );
	NormalField sphere;
	CompleteTree< Degree >( tree , sphere , 4 );
	tree._setCoefficientValidityFlags( UIntPack< CS , CS , CS >() );
	SampleSet samples = SphereSamples( 200 , 0.3f , 7 );
	Field field;
	for( std::size_t s=0 ; s<samples.positions.size() ; s++ )
	{
		const Node *leaf = tree.locateLeaf( samples.positions[s] );
		while( tree._localDepth( leaf )>( s%2 ? 4 : 2 ) ) leaf = leaf->parent;
		*field.getOrCreate( leaf ) += samples.normals[s];
	}
	std::vector< std::pair< const Node * , Point3 > > values;
	for( int d=0 ; d<=tree._maxDepth ; d++ ) for( Node *n : DepthNodes( tree , d ) ) if( const Point3 *v = field.find( n ) ) values.push_back( { n , *v } );
	Divergence< FS , CS > F;
	SetDivergenceWeights( F );
	std::vector< float > constraints( tree._sortedNodes.size() , 0.f );
	tree._addFEMConstraints( UIntPack< FS , FS , FS >() , UIntPack< CS , CS , CS >() , F , field , constraints.data() , tree._maxDepth );
	RightHandSide< FS , CS > oracle;
	double difference = 0 , norm = 0;
	for( Node *node : DepthNodes( tree , 4 ) ) if( Accepted( tree , node ) )
	{
		const double exact = oracle( tree , node , values , false ).first , got = constraints[ node->nodeData.nodeIndex ];
		difference += ( got-exact )*( got-exact ) , norm += exact*exact;
	}
	const double relative = std::sqrt( difference/norm );
	std::printf( "S = %u: relative L2 departure from the exact integral at depth 4: %.3g\n" , FS , relative );
	if( FS==CS ){ EXPECT_LT( relative , 1e-5 ); }
}

TYPED_TEST( SystemConstraints , ContainersDepthLimitAndDirichletPass )
{
	constexpr unsigned int FS = TypeParam::S , CS = TypeParam::NormalS , Degree = TypeParam::Degree;
	using Sparse = SparseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	using Dense = DenseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	using Base = _SparseOrDenseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	Tree tree( 1 );
	NormalField sphere;
	SphereTree< Degree >( tree , sphere , 4 , 2 , 200 );
	tree._setFEMValidityFlags( UIntPack< FS , FS , FS >() );
	const std::size_t n = tree._sortedNodes.size();
	Sparse sparse;
	Dense dense( n );
	std::mt19937 rng( 8 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	for( std::size_t i=0 ; i<n ; i++ ) if( i%3 )
	{
		const Point3 v( u( rng ) , u( rng ) , u( rng ) );
		*sparse.getOrCreate( tree._sortedNodes.treeNodes[i] ) = v;
		dense[i] = v;
	}
	// Dense entries of nodes without a sparse value stay (0,0,0): zero vectors
	// scatter nothing, so both forms describe the same field.
	std::size_t dirichlet = 0;
	for( std::size_t i=0 ; i<n ; i+=7 ) if( Accepted( tree , tree._sortedNodes.treeNodes[i] ) ){ tree._sortedNodes.treeNodes[i]->nodeData.setFlag( FEMTreeNodeData::DirichletSupported ) ; dirichlet++; }
	ASSERT_GT( dirichlet , 0u );
	Divergence< FS , CS > F;
	SetDivergenceWeights( F );
	auto assemble = [&]( const auto &field , int maxDepth )
	{
		std::vector< float > c( n , 0.f );
		tree._addFEMConstraints( UIntPack< FS , FS , FS >() , UIntPack< CS , CS , CS >() , F , field , c.data() , maxDepth );
		return c;
	};
	const std::vector< float > a = assemble( sparse , tree._maxDepth );
	EXPECT_EQ( a , assemble( dense , tree._maxDepth ) );
	EXPECT_EQ( a , assemble( static_cast< const Base & >( sparse ) , tree._maxDepth ) );
	// A depth limit beyond the tree is clamped.
	EXPECT_EQ( a , assemble( sparse , tree._maxDepth+3 ) );
	std::size_t nonZero = 0;
	for( std::size_t i=0 ; i<n ; i++ )
	{
		const Node *node = tree._sortedNodes.treeNodes[i];
		if( Accepted( tree , node ) && node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) EXPECT_EQ( a[i] , 0.f );
		else if( a[i]!=0 ) nonZero++;
	}
	EXPECT_GT( nonZero , 0u );

	// A lower limit: deeper nodes get nothing.
	const int limit = tree._maxDepth-1;
	const std::vector< float > b = assemble( sparse , limit );
	for( int i=tree.nodesBegin( limit+1 ) ; i<tree.nodesEnd( tree._maxDepth ) ; i++ ) EXPECT_EQ( b[i] , 0.f );

	// Depth 0: only the same-depth terms of depth 0, no working buffers.
	const std::vector< float > c = assemble( sparse , 0 );
	for( int i=tree.nodesBegin( 1 ) ; i<tree.nodesEnd( tree._maxDepth ) ; i++ ) EXPECT_EQ( c[i] , 0.f );
}
