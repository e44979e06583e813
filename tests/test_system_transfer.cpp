// Restriction and prolongation of node vectors: the child-range tables, the
// prolongation against a brute-force neighbour map on adaptive trees with
// ghost and invalid nodes, adjointness of the two, the vector variant, and on
// a complete tree the coarse and the prolonged fine expansions agreeing at
// random points.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "test_system_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

// Pins the child-range and coupling tables to literal values, then compares the transfers with
// slow direct sums for each signature configuration. The typed tests walk the depths from 1 to the
// deepest and move coefficients between depth d-1 and depth d. Their buffers span the whole node
// table and are passed shifted to a depth's first node, so results can be read back by nodeIndex.
// Only nodes that pass Accepted enter the sums, and the first typed test also requires the
// rejected ones to keep their starting value.
TEST( SystemTransfer , ChildTablesAreTheListedOnes )
{
	// Each set bit of c doubles the list: bit 0 adds 4, bit 1 adds 2 and bit 2 adds 1, so c=5
	// gives 0, 1, 4, 5. Shorter rows are zero-filled, which is why the comparison stops at n1[c].
	const unsigned int d1[8][8] = { { 0 } , { 0 , 4 } , { 0 , 2 } , { 0 , 2 , 4 , 6 } , { 0 , 1 } , { 0 , 1 , 4 , 5 } , { 0 , 1 , 2 , 3 } , { 0 , 1 , 2 , 3 , 4 , 5 , 6 , 7 } };
	const unsigned int n1[8] = { 1 , 2 , 2 , 4 , 2 , 4 , 4 , 8 };
	// Every row is the first one shifted by 9, 3 and 1 for bits 0, 1 and 2 of c: c=5 starts at
	// 9+1=10 and c=7 at 9+3+1=13.
	const unsigned int d2[8][8] =
	{
		{ 0 , 1 , 3 , 4 , 9 , 10 , 12 , 13 } , { 9 , 10 , 12 , 13 , 18 , 19 , 21 , 22 } , { 3 , 4 , 6 , 7 , 12 , 13 , 15 , 16 } , { 12 , 13 , 15 , 16 , 21 , 22 , 24 , 25 } ,
		{ 1 , 2 , 4 , 5 , 10 , 11 , 13 , 14 } , { 10 , 11 , 13 , 14 , 19 , 20 , 22 , 23 } , { 4 , 5 , 7 , 8 , 13 , 14 , 16 , 17 } , { 13 , 14 , 16 , 17 , 22 , 23 , 25 , 26 }
	};
	const auto &t1 = Tree::_UpSampleChildRanges< 1 >();
	const auto &t2 = Tree::_UpSampleChildRanges< 2 >();
	for( int c=0 ; c<8 ; c++ )
	{
		ASSERT_EQ( t1.count[c] , n1[c] );
		for( unsigned int j=0 ; j<n1[c] ; j++ ) EXPECT_EQ( t1.entries[c][j] , d1[c][j] ) << c;
		ASSERT_EQ( t2.count[c] , 8u );
		for( unsigned int j=0 ; j<8 ; j++ ) EXPECT_EQ( t2.entries[c][j] , d2[c][j] ) << c;
	}
	// The coupling lists of the slice matrices: 27 down to 8 positions (degree 1), 64 (degree 2).
	const unsigned int c1[] = { 27 , 18 , 18 , 12 , 18 , 12 , 12 , 8 };
	// Each set bit of c cuts one factor from 3 to 2: 3*3*3=27, 3*3*2=18, 3*2*2=12, 2*2*2=8.
	for( int c=0 ; c<8 ; c++ ) EXPECT_EQ( Tree::_CoarserCouplingRanges< 1 >().count[c] , c1[c] );
	for( int c=0 ; c<8 ; c++ ) EXPECT_EQ( Tree::_CoarserCouplingRanges< 2 >().count[c] , 64u );
	EXPECT_EQ( Tree::_CoarserCouplingRanges< 1 >().entries[7][0] , 13u );
}

template< typename Config > struct SystemTransfer : public ::testing::Test {};
TYPED_TEST_SUITE( SystemTransfer , Signatures );

TYPED_TEST( SystemTransfer , ProlongationMatchesBruteForceAndRestrictionIsItsAdjoint )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	SphereTree< Degree >( tree , normals , 5 , 2 , 300 );
	ASSERT_GT( MarkGhosts( tree , 7 ) , 0u );
	tree._setFEMValidityFlags( Sigs() );
	LocalCells cells( tree );
	FEMIntegrator::RestrictionProlongation< Sigs > rp;
	std::mt19937 rng( 11 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	const std::size_t n = tree._sortedNodes.size();
	std::vector< float > x( n ) , y( n );
	for( float &v : x ) v = u( rng );
	for( float &v : y ) v = u( rng );

	std::size_t ghosts = 0 , invalid = 0 , interior = 0;
	for( int d=1 ; d<=tree._maxDepth ; d++ )
	{
		const int lo = tree.nodesBegin( d-1 ) , hi = tree.nodesBegin( d );
		// Accumulation: the output starts at 1.
		std::vector< float > Py( n , 1.f ) , Rx( n , 1.f );
		tree._upSample( Sigs() , rp , d , y.data()+lo , Py.data()+hi );
		tree._downSample( Sigs() , rp , d , x.data()+hi , Rx.data()+lo );
		// The direct sum below calls upSampleCoefficient itself, so the evaluator is set to the
		// fine depth here.
		rp.setDepth( d );
		double xPy = 0 , Rxy = 0;
		for( Node *f : DepthNodes( tree , d ) )
		{
			const int i = f->nodeData.nodeIndex;
			// The comparison is exact because a rejected node must not receive even a zero-sized
			// rounding change.
			if( !Accepted( tree , f ) ){ EXPECT_EQ( Py[i] , 1.f ) ; invalid++ ; continue; }
			int fd , fo[3];
			tree.depthAndOffset( f , fd , fo );
			double expect = 0;
			// Five coarse positions per axis, centred on the halved fine offset. For a fine offset
			// of 5 they are 0 to 4, while children running from 2*o-1 to 2*o+Degree need only 2
			// and 3 at degree 2.
			for( int a=-2 ; a<=2 ; a++ ) for( int b=-2 ; b<=2 ; b++ ) for( int c=-2 ; c<=2 ; c++ )
			{
				const int q[] = { ( fo[0]>>1 )+a , ( fo[1]>>1 )+b , ( fo[2]>>1 )+c };
				const Node *p = cells.at( d-1 , q[0] , q[1] , q[2] );
				if( p && !IsActiveNode< 3 >( p ) ) ghosts++;
				if( Accepted( tree , p ) ) expect += rp.upSampleCoefficient( q , fo ) * y[ p->nodeData.nodeIndex ];
			}
			int pd , po[3];
			tree.depthAndOffset( f->parent , pd , po );
			// Only the first axis is tested. With degree 1 a parent at depth 2 counts for po[0]=2
			// alone; in the other case a parent at depth 3 counts for 3 and 4.
			if( Degree==1 ? ( pd>=2 && po[0]>=2 && po[0]<(1<<pd)-1 ) : ( pd>=3 && po[0]>=3 && po[0]<(1<<pd)-3 ) ) interior++;
			EXPECT_NEAR( Py[i]-1.f , expect , 2e-5 ) << "depth " << d;
			xPy += (double)x[i] * ( Py[i]-1. );
		}
		for( Node *p : DepthNodes( tree , d-1 ) )
		{
			const int i = p->nodeData.nodeIndex;
			if( !Accepted( tree , p ) ) EXPECT_EQ( Rx[i] , 1.f );
			else Rxy += ( Rx[i]-1. ) * y[i];
		}
		// Adjointness means the fine product of x with the prolonged y equals the coarse product
		// of the restricted x with y. The starting 1 was subtracted in both sums, and the
		// tolerance grows with the value: a product of 50 allows 0.0051.
		EXPECT_NEAR( xPy , Rxy , 1e-4*( 1+std::fabs( xPy ) ) ) << "depth " << d;

		// The vector variant, exactly the float variant component by component.
		std::vector< float > Py0( n , 0.f );
		std::vector< Point3 > vy( n ) , vPy( n );
		// Doubling and negation are exact in binary floating point, so the components can be
		// compared with EXPECT_EQ. This relies on Py0 starting at zero, since a start of 1 would
		// not scale with the input.
		for( std::size_t i=0 ; i<n ; i++ ) vy[i] = Point3( y[i] , 2*y[i] , -y[i] );
		tree._upSample( Sigs() , rp , d , y.data()+lo , Py0.data()+hi );
		tree._upSample( Sigs() , rp , d , vy.data()+lo , vPy.data()+hi );
		for( int i=hi ; i<tree.nodesEnd( d ) ; i++ )
		{
			EXPECT_EQ( vPy[i][0] , Py0[i] );
			EXPECT_EQ( vPy[i][1] , 2*Py0[i] );
			EXPECT_EQ( vPy[i][2] , -Py0[i] );
		}
	}
	// These counters keep the test from passing without having met ghosts, interior parents and
	// rejected nodes.
	EXPECT_GT( ghosts , 0u );
	EXPECT_GT( interior , 0u );
	EXPECT_GT( invalid , 0u );

	// High depth 0 touches nothing.
	std::vector< float > out( n , 3.f );
	tree._upSample( Sigs() , rp , 0 , y.data() , out.data() );
	tree._downSample( Sigs() , rp , 0 , x.data() , out.data() );
	EXPECT_EQ( out , std::vector< float >( n , 3.f ) );
}

// A coarse basis function is a weighted sum of finer ones, so prolonged coefficients describe the
// same function. That needs the complete tree, as a missing child would drop its share of the sum.
TYPED_TEST( SystemTransfer , ProlongedExpansionIsTheCoarseFunction )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	CompleteTree< Degree >( tree , normals , 4 );
	tree._setFEMValidityFlags( Sigs() );
	FEMIntegrator::RestrictionProlongation< Sigs > rp;
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	const std::size_t n = tree._sortedNodes.size();
	for( int d=1 ; d<=tree._maxDepth ; d++ )
	{
		std::vector< float > y( n , 0.f ) , Py( n , 0.f );
		// Rejected coarse nodes keep a zero coefficient, matching the expansion, which skips them.
		for( int i=tree.nodesBegin( d-1 ) ; i<tree.nodesEnd( d-1 ) ; i++ ) if( Accepted( tree , tree._sortedNodes.treeNodes[i] ) ) y[i] = u( rng );
		tree._upSample( Sigs() , rp , d , y.data()+tree.nodesBegin( d-1 ) , Py.data()+tree.nodesBegin( d ) );
		// The fine expansion reproduces the coarse function everywhere in the cube.
		auto expansion = [&]( int e , const std::vector< float > &c , const double p[3] )
		{
			double v = 0;
			for( Node *node : DepthNodes( tree , e ) ) if( Accepted( tree , node ) )
			{
				int nd , o[3];
				tree.depthAndOffset( node , nd , o );
				v += c[ node->nodeData.nodeIndex ] * Basis3( (int)S , e , o , p );
			}
			return v;
		};
		std::uniform_real_distribution< double > pu( 0.001 , 0.999 );
		for( int k=0 ; k<6 ; k++ )
		{
			const double p[] = { pu( rng ) , pu( rng ) , pu( rng ) };
			EXPECT_NEAR( expansion( d , Py , p ) , expansion( d-1 , y , p ) , 1e-4 ) << "depth " << d;
		}
	}
}
