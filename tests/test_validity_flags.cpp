// Node validity: the space test, the per-signature support test over local
// depths 0-3 and the margin around the unit cube, the flag-reading check, the
// cached setters, and the per-depth count of finite-element nodes.
#include <gtest/gtest.h>

#include <vector>

#include "test_finalize_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// A tree raised to depth offset 2 and complete to local depth `depth` within
	// one cell of the unit cube (so local offsets -2 .. 2^d+1 occur), sorted.
	void MarginTree( Tree &tree , int depth )
	{
		tree._raiseRoot();
		tree._init();
		tree._refineToDepth( tree._firstAllocator() , depth );
		std::vector< int > map = tree._sortAndReindex();
	}

	// Accepted local offsets per axis at local depth d, written out per signature.
	struct Range { unsigned int S ; int begin ; int endDelta ; int countDelta; };
	// begin .. 2^d + endDelta (inclusive); the count per axis is 2^d + countDelta.
	const Range Ranges[] =
	{
		{ 3 ,  0 ,  0 ,  1 } ,
		{ 4 ,  1 , -1 , -1 } ,
		{ 5 ,  0 ,  0 ,  1 } ,
		{ 6 , -1 ,  0 ,  2 } ,
		{ 7 ,  0 , -1 ,  0 } ,
		{ 8 ,  0 , -1 ,  0 } ,
	};

	template< unsigned int S >
	bool Carries( const Tree &tree , const Node *node ){ return tree._carriesFEMFunction( UIntPack< S , S , S >() , node ); }

	bool CarriesS( const Tree &tree , unsigned int S , const Node *node )
	{
		switch( S )
		{
			case 3: return Carries< 3 >( tree , node );
			case 4: return Carries< 4 >( tree , node );
			case 5: return Carries< 5 >( tree , node );
			case 6: return Carries< 6 >( tree , node );
			case 7: return Carries< 7 >( tree , node );
			default: return Carries< 8 >( tree , node );
		}
	}
}

TEST( ValidityFlags , SupportRangesAtLocalDepthsZeroToThree )
{
	Tree tree( 1 );
	MarginTree( tree , 4 );
	for( const Range &r : Ranges ) for( int d=0 ; d<=3 ; d++ )
	{
		std::size_t accepted = 0;
		tree._root.processNodes( [&]( const Node *n )
		{
			int nd , off[3];
			tree.depthAndOffset( n , nd , off );
			if( nd!=d ) return;
			bool expected = true;
			for( int k=0 ; k<3 ; k++ ) expected &= off[k]>=r.begin && off[k]<=(1<<d)+r.endDelta;
			ASSERT_EQ( CarriesS( tree , r.S , n ) , expected ) << "S=" << r.S << " d=" << d << " offsets " << off[0] << " " << off[1] << " " << off[2];
			if( expected ) accepted++;
		} );
		const std::size_t perAxis = (std::size_t)( (1<<d) + r.countDelta );
		EXPECT_EQ( accepted , perAxis*perAxis*perAxis ) << "S=" << r.S << " d=" << d;
	}

	// The corner cases spelled out.
	auto acceptsAxisOffsets = [&]( unsigned int S , int d , std::vector< int > offsets )
	{
		std::vector< int > got;
		tree._root.processNodes( [&]( const Node *n )
		{
			int nd , off[3];
			tree.depthAndOffset( n , nd , off );
			if( nd==d && off[1]==off[0] && off[2]==off[0] && CarriesS( tree , S , n ) ) got.push_back( off[0] );
		} );
		EXPECT_EQ( got , offsets ) << "S=" << S << " d=" << d;
	};
	acceptsAxisOffsets( 4 , 0 , {} );
	acceptsAxisOffsets( 4 , 1 , { 1 } );
	acceptsAxisOffsets( 6 , 0 , { -1 , 0 , 1 } );
	acceptsAxisOffsets( 3 , 0 , { 0 , 1 } );
	acceptsAxisOffsets( 5 , 0 , { 0 , 1 } );
	acceptsAxisOffsets( 7 , 0 , { 0 } );
	acceptsAxisOffsets( 8 , 0 , { 0 } );
}

TEST( ValidityFlags , SpaceTestGhostsAndNodesAboveTheSpaceRoot )
{
	Tree tree( 1 );
	MarginTree( tree , 2 );
	EXPECT_FALSE( tree._isValidSpaceNode( nullptr ) );
	EXPECT_FALSE( Carries< 6 >( tree , nullptr ) );

	// Above the space root every test fails, also for the widest signature.
	Node *above = tree._spaceRoot->parent;
	EXPECT_FALSE( tree._isValidSpaceNode( above ) );
	for( const Range &r : Ranges ) EXPECT_FALSE( CarriesS( tree , r.S , above ) );
	EXPECT_FALSE( tree._isValidSpaceNode( &tree._root ) );

	// One cell outside the cube: never space-valid; S = 6 accepts offsets -1 and
	// 2^d, S = 3 and 5 only 2^d.
	CellMap cells( tree );
	const int g = tree._spaceRoot->depth+1;          // local depth 1
	const int base = tree._spaceRoot->offset[0]*2;   // global offset of local offset 0
	Node *low = cells.at( g , base-1 , base , base ) , *high = cells.at( g , base+2 , base , base );
	ASSERT_TRUE( low && high );
	for( Node *n : { low , high } ) EXPECT_FALSE( tree._isValidSpaceNode( n ) );
	EXPECT_TRUE( Carries< 6 >( tree , low ) );
	EXPECT_TRUE( Carries< 6 >( tree , high ) );
	EXPECT_FALSE( Carries< 3 >( tree , low ) );
	EXPECT_TRUE( Carries< 3 >( tree , high ) );
	EXPECT_TRUE( Carries< 5 >( tree , high ) );
	EXPECT_FALSE( Carries< 7 >( tree , high ) );

	// A ghost inside the cube: space-valid, but carries no function.
	Node *inside = cells.at( g , base , base , base );
	inside->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
	EXPECT_TRUE( tree._isValidSpaceNode( inside ) );
	for( const Range &r : Ranges ) EXPECT_FALSE( CarriesS( tree , r.S , inside ) );

	// The space pass over the sorted table agrees with the test.
	inside->parent->nodeData.clearFlag( FEMTreeNodeData::GhostChildren );
	tree._setSpaceValidityFlags();
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
	{
		const Node *n = tree._sortedNodes[i];
		EXPECT_EQ( n->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) , tree._isValidSpaceNode( n ) );
	}
}

TEST( ValidityFlags , SettersCacheTheirSignature )
{
	// An empty table: the signature is stored and no node changes.
	{
		Tree tree( 1 );
		tree._setFEMValidityFlags< 3 , 3 , 3 >();
		EXPECT_EQ( tree._femValiditySignature[0] , 3 );
		EXPECT_EQ( tree._femValiditySignature[2] , 3 );
		tree._root.processNodes( [&]( const Node *n ){ EXPECT_FALSE( n->nodeData.getFlag( FEMTreeNodeData::FEMValid ) ); } );
	}

	Tree tree( 1 );
	MarginTree( tree , 3 );
	auto expectCurrent = [&]( auto sig , unsigned char flag )
	{
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			const Node *n = tree._sortedNodes[i];
			ASSERT_EQ( n->nodeData.getFlag( flag ) , tree._carriesFEMFunction( sig , n ) );
		}
	};

	tree._setFEMValidityFlags( UIntPack< 4 , 4 , 4 >() );
	expectCurrent( UIntPack< 4 , 4 , 4 >() , FEMTreeNodeData::FEMValid );
	// Once set, the flag check equals the support test.
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ ) ASSERT_EQ( tree._isValidFEMNode( tree._sortedNodes[i] ) , Carries< 4 >( tree , tree._sortedNodes[i] ) );

	// Same signature again: nothing is recomputed, even a bit altered meanwhile.
	Node *probe = tree._sortedNodes[ tree._sortedNodes.size()/2 ];
	const bool before = probe->nodeData.getFlag( FEMTreeNodeData::FEMValid );
	probe->nodeData.setFlag( FEMTreeNodeData::FEMValid , !before );
	tree._setFEMValidityFlags( UIntPack< 4 , 4 , 4 >() );
	EXPECT_EQ( probe->nodeData.getFlag( FEMTreeNodeData::FEMValid ) , !before );

	// Another signature recomputes; the coefficient cache is independent.
	tree._setFEMValidityFlags( UIntPack< 6 , 6 , 6 >() );
	expectCurrent( UIntPack< 6 , 6 , 6 >() , FEMTreeNodeData::FEMValid );
	tree._setCoefficientValidityFlags( UIntPack< 8 , 8 , 8 >() );
	expectCurrent( UIntPack< 8 , 8 , 8 >() , FEMTreeNodeData::CoefficientValid );
	expectCurrent( UIntPack< 6 , 6 , 6 >() , FEMTreeNodeData::FEMValid );
	EXPECT_EQ( tree._femValiditySignature[1] , 6 );
	EXPECT_EQ( tree._coefficientValiditySignature[1] , 8 );

	// Re-indexing invalidates both caches, so the same signature recomputes.
	probe->nodeData.flags ^= FEMTreeNodeData::FEMValid;
	std::tuple<> none;
	tree._sortAndRemap( none , none );
	for( int d=0 ; d<3 ; d++ ){ EXPECT_EQ( tree._femValiditySignature[d] , -1 ); EXPECT_EQ( tree._coefficientValiditySignature[d] , -1 ); }
	tree._setFEMValidityFlags( UIntPack< 6 , 6 , 6 >() );
	expectCurrent( UIntPack< 6 , 6 , 6 >() , FEMTreeNodeData::FEMValid );
}

TEST( ValidityFlags , FEMNodeCountPerDepthLeavesOutDirichletSupportedNodes )
{
	Tree tree( 1 );
	MarginTree( tree , 3 );
	for( int d=0 ; d<=3 ; d++ )
	{
		const std::size_t n = (std::size_t)( (1<<d)-1 );
		EXPECT_EQ( tree.countFEMNodesAtDepth( UIntPack< 4 , 4 , 4 >() , d ) , n*n*n );
		const std::size_t m = (std::size_t)( (1<<d)+2 );
		EXPECT_EQ( tree.countFEMNodesAtDepth( UIntPack< 6 , 6 , 6 >() , d ) , m*m*m );
	}
	// The count reads the test, not the bits, and skips DirichletSupported nodes.
	std::size_t marked = 0;
	tree._root.processNodes( [&]( Node *n ){ if( tree._localDepth( n )==2 && Carries< 7 >( tree , n ) && ( n->offset[0] & 1 ) ){ n->nodeData.setFlag( FEMTreeNodeData::DirichletSupported ) ; marked++; } } );
	EXPECT_EQ( marked , 32u );
	EXPECT_EQ( tree.countFEMNodesAtDepth( UIntPack< 7 , 7 , 7 >() , 2 ) , 64u-marked );
	EXPECT_EQ( tree.countFEMNodesAtDepth( UIntPack< 7 , 7 , 7 >() , 5 ) , 0u );
}
