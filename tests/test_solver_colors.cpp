// Multi-colour node ordering: the colour of given offsets, and on random
// adaptive trees of every signature the lists against a brute-force oracle
// (exactly the accepted nodes, ascending, relative to the start) and the
// property the relaxation relies on: no two nodes of one colour share a row.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "Configurations.h"
#include "FEMTree.h"
#include "test_femtree_util.h"
#include "test_solver_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Lists = std::vector< std::vector< std::size_t > >;

	int PositiveMod( int a , int k ){ return ( ( a%k )+k )%k; }
}

TEST( MultiColor , ColoursOfGivenOffsets )
{
	struct Case { unsigned int degree ; int x , y , z ; unsigned int colour; };
	const Case cases[] =
	{
		{ 1 , 0 , 0 , 0 , 0 } , { 1 , 2 , 0 , 0 , 0 } , { 1 , 1 , 1 , 1 , 7 } , { 1 , 1 , 0 , 1 , 5 } ,
		{ 1 , -1 , -1 , -1 , 7 } , { 1 , -1 , 0 , 0 , 1 } , { 1 , -2 , 3 , 0 , 2 } ,
		{ 2 , 0 , 0 , 0 , 0 } , { 2 , 3 , 0 , 0 , 0 } , { 2 , 0 , 3 , 3 , 0 } , { 2 , 1 , 2 , 0 , 7 } , { 2 , 2 , 2 , 2 , 26 } ,
		{ 2 , -1 , -1 , -1 , 26 } , { 2 , -1 , 0 , 0 , 2 } , { 2 , 0 , -2 , 0 , 3 } , { 2 , 0 , 0 , -4 , 18 } ,
	};
	for( const Case &c : cases )
	{
		const int off[] = { c.x , c.y , c.z };
		EXPECT_EQ( Tree::_MultiColor( c.degree , off ) , c.colour ) << c.degree << ": " << c.x << " " << c.y << " " << c.z;
	}
	// The eight corners of a 2x2x2 block get eight different colours.
	std::vector< bool > seen( 8 , false );
	for( int i=0 ; i<8 ; i++ )
	{
		const int off[] = { 5+( i&1 ) , 2+( ( i>>1 )&1 ) , 9+( ( i>>2 )&1 ) };
		const unsigned int c = Tree::_MultiColor( 1 , off );
		ASSERT_LT( c , 8u );
		EXPECT_FALSE( seen[c] );
		seen[c] = true;
	}
}

template< typename Config >
class MultiColorTrees : public ::testing::Test {};
using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
TYPED_TEST_SUITE( MultiColorTrees , Signatures );

TYPED_TEST( MultiColorTrees , ListsHoldTheAcceptedNodesAndNoColourSharesARow )
{
	using Sigs = typename TypeParam::Sigs;
	constexpr int D = TypeParam::Degree;
	constexpr unsigned int K = D+1 , Colours = K*K*K;
	for( unsigned int seed : { 1u , 2u , 3u } )
	{
		Tree tree( 1 );
		RandomSortedTree( tree , seed , 4 , 0.45 );
		tree._setFEMValidityFlags( Sigs() );
		for( int d=0 ; d<=tree._maxDepth ; d++ )
		{
			const int begin = tree.nodesBegin( d ) , end = tree.nodesEnd( d );
			Lists lists;
			{
				ThreadCountGuard guard( 1 );
				tree._setMultiColorIndices( Sigs() , begin , end , lists );
			}
			Lists lists8;
			{
				ThreadCountGuard guard( 8 );
				tree._setMultiColorIndices( Sigs() , begin , end , lists8 );
			}
			Lists here;
			{
				ThreadCountGuard guard( 8 );
				tree._setMultiColorIndices( Sigs() , begin , end , here , true );
			}
			ASSERT_EQ( lists.size() , Colours );
			EXPECT_EQ( lists , lists8 ) << "the lists do not depend on the thread count";
			EXPECT_EQ( lists , here ) << "the lists made on one thread of a team are the same";

			// Brute force: every accepted node once, in its colour, ascending.
			std::vector< int > colourOf( end-begin , -1 );
			for( unsigned int c=0 ; c<Colours ; c++ ) for( std::size_t k=0 ; k<lists[c].size() ; k++ )
			{
				if( k ){ EXPECT_LT( lists[c][k-1] , lists[c][k] ); }
				ASSERT_LT( lists[c][k] , std::size_t( end-begin ) );
				EXPECT_EQ( colourOf[ lists[c][k] ] , -1 );
				colourOf[ lists[c][k] ] = int( c );
			}
			std::map< std::tuple< int , int , int > , int > colourAt;
			for( int i=begin ; i<end ; i++ )
			{
				const TreeNode *node = tree._sortedNodes.treeNodes[i];
				const bool accepted = IsActiveNode< 3 >( node ) && tree._carriesFEMFunction( Sigs() , node );
				int nd , off[3];
				tree.depthAndOffset( node , nd , off );
				if( !accepted ){ EXPECT_EQ( colourOf[i-begin] , -1 ) ; continue; }
				const int expected = PositiveMod( off[0] , K ) + int( K )*PositiveMod( off[1] , K ) + int( K*K )*PositiveMod( off[2] , K );
				EXPECT_EQ( colourOf[i-begin] , expected );
				colourAt[ { off[0] , off[1] , off[2] } ] = colourOf[i-begin];
			}
			// No node of the same colour inside another's (2D+1)^3 window.
			for( const auto &[ key , c ] : colourAt )
				for( int dx=-D ; dx<=D ; dx++ ) for( int dy=-D ; dy<=D ; dy++ ) for( int dz=-D ; dz<=D ; dz++ )
				{
					if( !dx && !dy && !dz ) continue;
					auto it = colourAt.find( { std::get< 0 >( key )+dx , std::get< 1 >( key )+dy , std::get< 2 >( key )+dz } );
					if( it!=colourAt.end() ){ EXPECT_NE( it->second , c ); }
				}
		}
	}
}

TYPED_TEST( MultiColorTrees , RangesEmptyRangesGhostsAndAppending )
{
	using Sigs = typename TypeParam::Sigs;
	constexpr unsigned int K = TypeParam::Degree+1 , Colours = K*K*K;
	Tree tree( 1 );
	RandomSortedTree( tree , 7 , 3 , 0.5 );
	const int d = 2;

	// An empty range: C empty lists.
	Lists lists;
	tree._setMultiColorIndices( Sigs() , tree.nodesBegin( d ) , tree.nodesBegin( d ) , lists );
	ASSERT_EQ( lists.size() , Colours );
	for( const auto &l : lists ) EXPECT_TRUE( l.empty() );

	// A sub-range starting at a slice: indices relative to that start.
	const int start = tree.sliceNodesBegin( d , 1 ) , end = tree.sliceNodesBegin( d , 3 );
	Lists whole , part;
	tree._setMultiColorIndices( Sigs() , tree.nodesBegin( d ) , tree.nodesEnd( d ) , whole );
	tree._setMultiColorIndices( Sigs() , start , end , part );
	std::size_t count = 0;
	for( unsigned int c=0 ; c<Colours ; c++ )
	{
		std::vector< std::size_t > expected;
		for( std::size_t i : whole[c] ) if( int( i )+tree.nodesBegin( d )>=start && int( i )+tree.nodesBegin( d )<end ) expected.push_back( i+tree.nodesBegin( d )-start );
		EXPECT_EQ( part[c] , expected );
		count += part[c].size();
		if( !part[c].empty() && part[c][0]==0 ){ EXPECT_TRUE( tree._isValidFEMNode( tree._sortedNodes.treeNodes[start] ) ); }
	}
	EXPECT_GT( count , 0u );

	// Existing lists are appended to.
	Lists twice = part;
	tree._setMultiColorIndices( Sigs() , start , end , twice );
	for( unsigned int c=0 ; c<Colours ; c++ ) EXPECT_EQ( twice[c].size() , 2*part[c].size() );

	// Ghost nodes get no colour.
	for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i++ ) tree._sortedNodes.treeNodes[i]->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren , true );
	Lists ghosts;
	tree._setMultiColorIndices( Sigs() , tree.nodesBegin( d ) , tree.nodesEnd( d ) , ghosts );
	for( const auto &l : ghosts ) EXPECT_TRUE( l.empty() );
}

TEST( MultiColor , WithoutFEMFunctionsAndWithoutDepthOffset )
{
	// The Dirichlet degree-1 signature has no function at local depth 0.
	{
		Tree tree( 1 );
		RandomSortedTree( tree , 3 , 2 , 0.5 );
		Lists lists;
		tree._setMultiColorIndices( UIntPack< 4 , 4 , 4 >() , tree.nodesBegin( 0 ) , tree.nodesEnd( 0 ) , lists );
		ASSERT_EQ( lists.size() , 8u );
		for( const auto &l : lists ) EXPECT_TRUE( l.empty() );
	}
	// Depth offset 0: the tree's own offsets decide the colour.
	{
		Tree tree( 1 );
		tree._depthOffset = 0;
		tree._init();
		std::mt19937 rng( 5 );
		RandomRefine( tree , tree._root , 3 , 0.6 , rng );
		tree._sortAndReindex();
		const int d = 2;
		Lists lists;
		tree._setMultiColorIndices( UIntPack< 3 , 3 , 3 >() , tree.nodesBegin( d ) , tree.nodesEnd( d ) , lists );
		std::size_t count = 0;
		for( unsigned int c=0 ; c<8 ; c++ ) for( std::size_t i : lists[c] )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[ tree.nodesBegin( d )+int( i ) ];
			EXPECT_EQ( c , ( node->offset[0]&1u ) + 2u*( node->offset[1]&1u ) + 4u*( node->offset[2]&1u ) );
			count++;
		}
		EXPECT_EQ( count , std::size_t( tree.nodesEnd( d )-tree.nodesBegin( d ) ) );
	}
}

TYPED_TEST( MultiColorTrees , AppendedSubRangesOnManyThreads )
{
	// The lists are written in runs per stretch of nodes at offsets counted
	// beforehand: short ranges (fewer nodes than the team has stretches) and
	// lists holding entries already must come out as the whole depth's lists
	// cut to the range, after the entries there were.
	using Sigs = typename TypeParam::Sigs;
	constexpr unsigned int K = TypeParam::Degree+1 , Colours = K*K*K;
	Tree tree( 1 );
	RandomSortedTree( tree , 11 , 4 , 0.5 );
	const int d = 4 , nb = tree.nodesBegin( d ) , n = tree.nodesEnd( d ) - nb;
	ASSERT_GT( n , 200 );
	Lists whole;
	{
		ThreadCountGuard guard( 1 );
		tree._setMultiColorIndices( Sigs() , nb , nb+n , whole );
	}
	struct Range { int offset , size; };
	const Range ranges[] = { { 0 , 1 } , { 5 , 2 } , { 17 , 3 } , { 40 , 7 } , { 3 , 31 } , { 60 , 33 } , { 1 , n-1 } , { 0 , n } };
	for( unsigned int threads : { 1u , 3u , 8u } ) for( const Range &r : ranges )
	{
		const int start = nb + r.offset , end = start + r.size;
		Lists lists( Colours );
		for( unsigned int c=0 ; c<Colours ; c++ ) lists[c].assign( c%3 , std::size_t( 1000000+c ) );
		{
			ThreadCountGuard guard( threads );
			tree._setMultiColorIndices( Sigs() , start , end , lists );
		}
		ASSERT_EQ( lists.size() , Colours );
		for( unsigned int c=0 ; c<Colours ; c++ )
		{
			std::vector< std::size_t > expected( c%3 , std::size_t( 1000000+c ) );
			for( std::size_t i : whole[c] ) if( int( i )>=r.offset && int( i )<r.offset+r.size ) expected.push_back( i - std::size_t( r.offset ) );
			EXPECT_EQ( lists[c] , expected ) << threads << " threads, range " << r.offset << "+" << r.size << ", colour " << c;
		}
	}
}
