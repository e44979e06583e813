// Finalisation for multigrid: raising the root, the completions, clipping,
// re-indexing of the handed containers against an oracle keyed by node
// pointer, the plain and envelope forms end to end, empty and depth-0 trees,
// and the node statistics of a sampled sphere.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_finalize_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	bool ChildRuleHolds( const Node &root )
	{
		bool ok = true;
		root.processNodes( [&]( const Node *n )
		{
			if( const Node *c = n->children.load() ) for( int i=0 ; i<8 ; i++ )
			{
				ok &= c[i].parent==n && c[i].depth==n->depth+1;
				for( int d=0 ; d<3 ; d++ ) ok &= c[i].offset[d]==2*n->offset[d] + ( (i>>d) & 1 );
			}
		} );
		return ok;
	}

	// A raised tree (depth offset 2) complete to local depth `depth` around the cube.
	void CompleteTree( Tree &tree , int depth )
	{
		tree._raiseRoot();
		tree._init();
		tree._refineToDepth( tree._firstAllocator() , depth );
	}

	Node *NodeAt( Tree &tree , int localDepth , int x , int y , int z )
	{
		CellMap cells( tree );
		const int g = localDepth + tree._depthOffset;
		const int shift = 1<<( g-1 );
		return cells.at( g , x+shift , y+shift , z+shift );
	}

	bool Active( const Node *n ){ return IsActiveNode< 3 >( n ); }

	void Refine( Tree &tree , Node &node ){ node._initChildren( tree._firstAllocator() , tree._nodeInitializer ); }

	void FinalizeWithBaseDepth( int baseDepth )
	{
		Tree tree( 1 );
		NormalField normals;
		tree.finalizeForMultigrid< 2 , 1 >( baseDepth , FullDepth{ 0 } , HasNormal{ &normals } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals ) );
	}
}

////////////
// Raising //
////////////

TEST( Finalize , RaisingAddsOneLevelAndMovesTheSpaceRootsChildren )
{
	for( std::size_t allocators : { std::size_t(0) , std::size_t(2) } )
	{
		Tree tree( allocators );
		// The sampled part lies below the space root only.
		Refine( tree , *tree._spaceRoot );
		Refine( tree , tree._spaceRoot->children.load()[3] );
		Node *oldSpaceRoot = tree._spaceRoot;
		Node *formerChild0 = tree._root.children.load();
		ASSERT_EQ( oldSpaceRoot->nodeData.nodeIndex , 8 );
		ASSERT_EQ( formerChild0->nodeData.nodeIndex , 1 );
		Node *grandChildren = oldSpaceRoot->children.load();
		const int n = tree._nodeCount.load();
		const std::size_t all = tree.countAllNodes();
		// Index and flags of every cell of the old level, each flag byte distinct.
		std::map< std::array< int , 4 > , std::pair< int , unsigned char > > before;
		for( int i=0 ; i<8 ; i++ )
		{
			Node &old = formerChild0[i];
			old.nodeData.flags = (unsigned char)( 0x80 | i );
			int d , off[3];
			tree.depthAndOffset( &old , d , off );
			before[ { d , off[0] , off[1] , off[2] } ] = { old.nodeData.nodeIndex , old.nodeData.flags };
		}

		tree._raiseRoot();
		tree._init();
		EXPECT_EQ( tree._depthOffset , 2 );
		// The new level, and children for the seven new nodes that cover old cells.
		EXPECT_EQ( tree.countAllNodes() , all+64 );
		Node *c = tree._root.children.load();
		for( int i=0 ; i<8 ; i++ ) EXPECT_EQ( c[i].nodeData.nodeIndex , n+i );
		// Node data is keyed by index: each old cell keeps its index and flags.
		std::size_t found = 0;
		tree._root.processNodes( [&]( const Node *node )
		{
			int d , off[3];
			tree.depthAndOffset( node , d , off );
			auto it = before.find( { d , off[0] , off[1] , off[2] } );
			if( it==before.end() ) return;
			found++;
			EXPECT_EQ( node->nodeData.nodeIndex , it->second.first );
			EXPECT_EQ( node->nodeData.flags , it->second.second );
		} );
		EXPECT_EQ( found , 8u );
		EXPECT_EQ( tree._spaceRoot->nodeData.nodeIndex , 8 );
		EXPECT_GE( oldSpaceRoot->nodeData.nodeIndex , n+8 );
		EXPECT_EQ( tree._spaceRoot , c[7].children.load() + 0 );
		EXPECT_EQ( tree._spaceRoot , formerChild0 );
		EXPECT_EQ( tree._spaceRoot->children.load() , grandChildren );
		EXPECT_TRUE( oldSpaceRoot->isLeaf() );
		EXPECT_EQ( oldSpaceRoot->parent , c+7 );
		EXPECT_TRUE( ChildRuleHolds( tree._root ) );
		int d , off[3];
		tree.depthAndOffset( tree._spaceRoot , d , off );
		EXPECT_EQ( d , 0 );
		for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( off[k] , 0 );
		// The old space root now lies one cell above the cube on every axis.
		tree.depthAndOffset( oldSpaceRoot , d , off );
		EXPECT_EQ( d , 0 );
		for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( off[k] , 1 );

		// Already two levels above the cube: nothing happens.
		tree._raiseRoot();
		EXPECT_EQ( tree._depthOffset , 2 );
		EXPECT_EQ( tree.countAllNodes() , all+64 );
	}
}

TEST( FinalizeDeathTest , RaisingARootWithoutChildren )
{
	EXPECT_EXIT(
	{
		Tree tree( 1 );
		tree._root.children.store( nullptr );
		tree._raiseRoot();
	} , testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n +Expected children" );
}

TEST( FinalizeDeathTest , TreeTooDeepForTheRaisedLevel )
{
	// Sampled to local depth 15, the raised tree would need offsets at depth 17,
	// which the 16-bit offsets cannot hold: a clear error, never wrapped offsets.
	auto finalizeDeepTree = []( void )
	{
		Tree tree( 1 );
		NormalField normals;
		SampleSet samples;
		samples.positions.push_back( Point3( 0.3f , 0.6f , 0.9f ) );
		samples.normals.push_back( Point3( 0.f , 0.f , 1.f ) );
		SampleIntoTree( tree , samples , 15 , normals );
		tree.finalizeForMultigrid< 2 , 2 >( 1 , FullDepth{ 1 } , HasNormal{ &normals } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals ) );
	};
	EXPECT_EXIT( finalizeDeepTree() , testing::ExitedWithCode( 1 ) , "Node depth exceeds the range of the node offsets: 17 > 16" );
}

TEST( FinalizeDeathTest , NegativeBaseDepth )
{
	EXPECT_EXIT( FinalizeWithBaseDepth( -1 ) , testing::ExitedWithCode( 1 ) , "Base depth cannot be negative: -1" );
}

/////////////////
// Completions //
/////////////////

TEST( Finalize , CompletionMargins )
{
	// Base depth 0: only the nodes above the space root are refined.
	{
		Tree tree( 1 );
		tree._raiseRoot();
		tree._init();
		tree._refineToDepth( tree._firstAllocator() , 0 );
		std::size_t atZero = 0;
		tree._root.processNodes( [&]( const Node *n ){ if( tree._localDepth( n )==0 ) atZero++; if( tree._localDepth( n )==-1 ){ EXPECT_TRUE( n->hasChildren() ); } } );
		EXPECT_EQ( atZero , 64u );
		EXPECT_EQ( tree._spaceRoot->isLeaf() , true );
	}
	// Full depth 0: nothing at local depth 0 or deeper gets children.
	{
		Tree tree( 1 );
		tree._raiseRoot();
		tree._init();
		tree._refineBySupport( tree._firstAllocator() , FullDepth{ 0 } );
		tree._root.processNodes( [&]( const Node *n ){ if( tree._localDepth( n )>=0 ){ EXPECT_TRUE( n->isLeaf() ); } } );
	}
	// Full depth 2: nodes at local offsets -1 and 2^d pass, -2 does not.
	{
		Tree tree( 1 );
		tree._raiseRoot();
		tree._init();
		tree._refineBySupport( tree._firstAllocator() , FullDepth{ 2 } );
		EXPECT_TRUE ( NodeAt( tree , 0 , -1 , 0 , 0 )->hasChildren() );
		EXPECT_TRUE ( NodeAt( tree , 0 ,  1 , 1 , 1 )->hasChildren() );
		EXPECT_FALSE( NodeAt( tree , 0 , -2 , 0 , 0 )->hasChildren() );
		EXPECT_TRUE ( NodeAt( tree , 1 ,  2 , -1 , 0 )->hasChildren() );
		EXPECT_TRUE ( NodeAt( tree , 2 ,  0 , 0 , 0 )->isLeaf() );   // local depth 2 is the limit
		EXPECT_EQ( NodeAt( tree , 2 , 0 , 0 , 0 )!=nullptr , true );
		EXPECT_EQ( NodeAt( tree , 2 , 4 , -1 , 4 )!=nullptr , true );
		EXPECT_EQ( NodeAt( tree , 2 , 5 , 0 , 0 )!=nullptr , true );   // a sibling in the margin's parent
		EXPECT_EQ( NodeAt( tree , 2 , 6 , 0 , 0 ) , nullptr );
	}
}

//////////////
// Clipping //
//////////////

namespace
{
	// Raised tree complete to local depth 3; the node at local (0,0,0) of depth 3
	// is refined twice along child 0 and one of its siblings once.
	struct ClipFixture
	{
		Tree tree{ 1 };
		NormalField normals;
		Node *n3 , *sibling , *c4 , *g5 , *c4Other;
		ClipFixture( void )
		{
			CompleteTree( tree , 3 );
			n3 = NodeAt( tree , 3 , 0 , 0 , 0 );
			sibling = n3+1;
			Refine( tree , *n3 );
			c4 = n3->children.load();
			c4Other = c4+3;
			Refine( tree , *c4 );
			Refine( tree , *c4Other );
			g5 = c4->children.load()+5;
			Refine( tree , *sibling );
		}
		void clip( int fullDepth , int clipDepth )
		{
			const FullDepth refine{ fullDepth };
			const HasNormal has{ &normals };
			tree._clipTree( [&]( const Node *n ){ return refine( tree._localDepth( n ) ) || has( n ); } , clipDepth );
		}
	};
}

TEST( Finalize , ClipKeepsSiblingGroupsThatLeadToData )
{
	const float NaN = std::numeric_limits< float >::quiet_NaN();
	struct Case { Point3 normal ; bool data; };
	for( const Case &c : { Case{ Point3( 0.f , 1.f , 0.f ) , true } , Case{ Point3( NaN , 0.f , 0.f ) , true } , Case{ Point3( 0.f , 0.f , 0.f ) , false } } )
	{
		ClipFixture f;
		*f.normals.getOrCreate( f.g5 ) = c.normal;
		// Dirichlet marks play no part.
		f.c4Other->nodeData.setFlag( (unsigned char)( FEMTreeNodeData::DirichletLeaf | FEMTreeNodeData::DirichletSupported ) );
		f.clip( 2 , 1 );
		// The depth-3 group of n3 is deeper than the full depth: it stays active
		// only through the normal below g5.
		EXPECT_EQ( Active( f.n3 ) , c.data );
		EXPECT_EQ( Active( f.sibling ) , c.data );
		EXPECT_EQ( Active( f.c4 ) , c.data );
		EXPECT_EQ( Active( f.c4Other ) , c.data );
		EXPECT_EQ( Active( f.g5 ) , c.data );
		// Siblings without data keep their own children ghosts.
		EXPECT_TRUE( f.sibling->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) );
		EXPECT_TRUE( f.c4Other->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) );
		EXPECT_EQ( f.c4->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) , !c.data );
		// At and above the full depth every node stays active.
		f.tree._root.processNodes( [&]( const Node *n ){ if( n->parent && f.tree._localDepth( n )<=2 ){ EXPECT_TRUE( Active( n ) ); } } );
	}
}

TEST( Finalize , ClipWithoutDataStopsAtTheFullDepth )
{
	ClipFixture f;
	Node *clipNode = NodeAt( f.tree , 1 , 1 , 1 , 1 );
	clipNode->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren );   // status above the clip depth is not touched
	f.clip( 2 , 1 );
	EXPECT_TRUE( clipNode->parent->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) );
	EXPECT_FALSE( clipNode->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) );
	clipNode->processChildNodes( [&]( const Node *n )
	{
		const int d = f.tree._localDepth( n );
		if( n->hasChildren() ){ EXPECT_EQ( n->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) , d>=2 ) << d; }
	} );

	// Full depth equal to the clip depth: every group below is decided by the normals alone.
	ClipFixture g;
	*g.normals.getOrCreate( g.g5 ) = Point3( 1.f , 0.f , 0.f );
	g.clip( 1 , 1 );
	g.tree._root.processNodes( [&]( const Node *n )
	{
		const int d = g.tree._localDepth( n );
		if( d<2 ) return;
		bool leadsToData = false;
		n->parent->processChildNodes( [&]( const Node *m ){ leadsToData |= m==g.g5; } );
		EXPECT_EQ( Active( n ) , leadsToData ) << d;
	} );

	// A data test of the node alone (not of its subtree): the propagation must
	// visit every child even below a node that has data itself, or the groups
	// that lead to the deeper data are lost.
	ClipFixture k;
	k.tree._clipTree( [&]( const Node *n ){ return n==k.n3 || n==k.g5; } , 1 );
	EXPECT_TRUE( Active( k.n3 ) );
	EXPECT_TRUE( Active( k.c4 ) );
	EXPECT_TRUE( Active( k.c4Other ) );
	EXPECT_TRUE( Active( k.g5 ) );
	EXPECT_TRUE( k.c4Other->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) );
	EXPECT_TRUE( k.sibling->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) );

	// A clip depth no node reaches collects nothing.
	ClipFixture h;
	const std::vector< unsigned char > before = FlagSnapshot( h.tree );
	h.clip( 0 , 9 );
	EXPECT_EQ( FlagSnapshot( h.tree ) , before );
}

//////////////////
// Re-indexing  //
//////////////////

namespace
{
	// A node's cell: local depth and offsets, which raising the root keeps; the
	// root, which has none, by a depth of its own.
	using Cell = std::array< int , 4 >;
	Cell CellOf( const Tree &tree , const Node *n )
	{
		if( !n->parent ) return { -100 , 0 , 0 , 0 };
		int d , o[3];
		tree.depthAndOffset( n , d , o );
		return { d , o[0] , o[1] , o[2] };
	}

	// Every entry of the containers, keyed by the cell of its node.
	struct Oracle
	{
		std::map< Cell , Point3 > normals;
		std::map< Cell , float > density;
		std::map< Cell , int > designator , oldIndex;
	};
}

TEST( Finalize , ReindexingRemapsEveryHandedContainer )
{
	for( bool envelope : { false , true } )
	{
		Tree tree( 2 );
		NormalField normals;
		SampleSet samples = SphereSamples( 400 , 0.3f , 7 );
		SampleIntoTree( tree , samples , 5 , normals , 4 );   // normals above the samples: deep groups become ghosts
		// A density stand-in, a field not handed over, designators, the screening info.
		SparseNodeData< float , UIntPack< 0 , 0 , 0 > > density , kept;
		Designators designators( tree._nodeCount.load() );
		RecordingInterpolationInfo info;
		Oracle oracle;
		tree._root.processNodes( [&]( Node *n )
		{
			const int i = n->nodeData.nodeIndex;
			const Cell cell = CellOf( tree , n );
			oracle.oldIndex[cell] = i;
			if( i%3==0 ){ *density.getOrCreate( n ) = float( i ) + 0.5f ; oracle.density[cell] = float( i ) + 0.5f; }
			if( i%5==0 ) *kept.getOrCreate( n ) = float( i );
			designators[i] = (FEMTreeInitializer< 3 , float >::GeometryNodeType)( i%4 );
			oracle.designator[cell] = i%4;
			if( const Point3 *p = normals.find( n ) ) oracle.normals[cell] = *p;
		} );
		const int oldCount = tree._nodeCount.load();

		std::vector< int > map;
		if( envelope ) map = tree.finalizeForMultigrid< 2 , 2 >( 2 , FullDepth{ 2 } , HasNormal{ &normals } , ExteriorLeaf{ &designators } , std::make_tuple( &info ) , std::make_tuple( &normals , &density , &designators ) );
		else           map = tree.finalizeForMultigrid< 2 , 1 >( 2 , FullDepth{ 2 } , HasNormal{ &normals } , std::make_tuple( &info ) , std::make_tuple( &normals , &density , (Designators *)nullptr ) );

		const std::size_t active = tree.countActiveNodes();
		ASSERT_EQ( map.size() , active );
		ASSERT_EQ( tree._sortedNodes.size() , active );
		EXPECT_EQ( info.calls , 1 );
		EXPECT_EQ( info.map , map );
		EXPECT_EQ( tree._root.nodeData.nodeIndex , -1 );

		std::set< int > reachableOld;
		for( std::size_t i=0 ; i<active ; i++ )
		{
			const Node *n = tree._sortedNodes[i];
			const Cell cell = CellOf( tree , n );
			ASSERT_EQ( n->nodeData.nodeIndex , (int)i );
			auto it = oracle.oldIndex.find( cell );
			// Nodes made by the finalisation carry indices no container knows.
			const int old = it==oracle.oldIndex.end() ? -1 : it->second;
			if( old>=0 ){ ASSERT_EQ( map[i] , old ) ; reachableOld.insert( old ); }
			else ASSERT_GE( map[i] , oldCount );
			// Entries follow their nodes; new nodes have none.
			auto nIt = oracle.normals.find( cell );
			const Point3 *p = normals.find( n );
			ASSERT_EQ( p!=nullptr , nIt!=oracle.normals.end() );
			if( p ){ for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( (*p)[d] , nIt->second[d] ); }
			auto dIt = oracle.density.find( cell );
			const float *v = density.find( n );
			ASSERT_EQ( v!=nullptr , dIt!=oracle.density.end() );
			if( v ){ EXPECT_EQ( *v , dIt->second ); }
			if( envelope ){ EXPECT_EQ( (int)designators[i] , old>=0 ? oracle.designator.at( cell ) : 0 ); }
		}
		if( envelope ) EXPECT_EQ( designators.size() , active );
		else EXPECT_EQ( designators.size() , (std::size_t)oldCount );   // passed as null: left alone
		// Ghosts and the root: index -1, their old entries unreachable.
		std::size_t ghostsWithEntries = 0;
		tree._root.processNodes( [&]( const Node *n )
		{
			if( Active( n ) ) return;
			const Cell cell = CellOf( tree , n );
			ghostsWithEntries += oracle.density.count( cell );
			EXPECT_EQ( n->nodeData.nodeIndex , -1 );
			auto it = oracle.oldIndex.find( cell );
			if( it!=oracle.oldIndex.end() ){ EXPECT_EQ( reachableOld.count( it->second ) , 0u ); }
		} );
		EXPECT_GT( ghostsWithEntries , 10u );
		// A field not handed over keeps the old indexing: its entries still sit at the old indices.
		for( auto &[ node , old ] : oracle.oldIndex ) if( old%5==0 )
		{
			ASSERT_LT( (std::size_t)old , kept._indices.size() );
			EXPECT_EQ( kept._data[ kept._indices[old] ] , float( old ) );
		}
		// The space bits are current and both validity caches invalid.
		for( std::size_t i=0 ; i<active ; i++ ) EXPECT_EQ( tree._sortedNodes[i]->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) , tree._isValidSpaceNode( tree._sortedNodes[i] ) );
		for( int d=0 ; d<3 ; d++ ){ EXPECT_EQ( tree._femValiditySignature[d] , -1 ); EXPECT_EQ( tree._coefficientValiditySignature[d] , -1 ); }
		EXPECT_EQ( tree._depthOffset , 2 );
		EXPECT_EQ( tree._baseDepth , 2 );
		EXPECT_EQ( tree._maxDepth , tree._root.maxDepth() - 2 );
		EXPECT_TRUE( ChildRuleHolds( tree._root ) );
	}
}

////////////////////
// Whole passes   //
////////////////////

TEST( Finalize , PlainFormClearsAllDirichletMarks )
{
	Tree tree( 1 );
	NormalField normals;
	SampleSet samples = SphereSamples( 200 , 0.25f , 3 );
	SampleIntoTree( tree , samples , 4 , normals );
	int k = 0;
	tree._root.processNodes( [&]( Node *n ){ if( ( k++ )%3==0 ) n->nodeData.setFlag( (unsigned char)( FEMTreeNodeData::DirichletLeaf | FEMTreeNodeData::DirichletSupported | FEMTreeNodeData::Scratch ) ); } );
	tree.finalizeForMultigrid< 2 , 2 >( 1 , FullDepth{ 1 } , HasNormal{ &normals } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals ) );
	std::size_t scratch = 0;
	tree._root.processNodes( [&]( const Node *n )
	{
		EXPECT_FALSE( n->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) );
		EXPECT_FALSE( n->nodeData.getFlag( (unsigned char)( FEMTreeNodeData::FEMValid | FEMTreeNodeData::CoefficientValid | 0x20 ) ) );
		scratch += n->nodeData.getFlag( FEMTreeNodeData::Scratch );
	} );
	EXPECT_EQ( tree.countDirichletSupportedNodes() , 0u );
	EXPECT_GT( scratch , 0u );   // the driver's mark survives
}

TEST( Finalize , EnvelopeFormWithoutExteriorLeavesMarksNothing )
{
	for( int variant=0 ; variant<2 ; variant++ )
	{
		Tree tree( 1 );
		NormalField normals;
		SampleSet samples = SphereSamples( 200 , 0.25f , 5 );
		SampleIntoTree( tree , samples , 4 , normals );
		// No leaf exterior, or exterior everywhere but the table too short to reach any leaf.
		Designators designators( variant==0 ? tree._nodeCount.load() : 9 );
		for( std::size_t i=0 ; i<designators.size() ; i++ ) designators[i] = variant==0 ? FEMTreeInitializer< 3 , float >::INTERIOR : FEMTreeInitializer< 3 , float >::EXTERIOR;
		// Stale marks on leaves are cleared by the Dirichlet-leaf pass.
		int k = 0;
		tree._spaceRoot->processLeaves( [&]( Node *n ){ if( ( k++ )%4==0 ) n->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf ); } );
		tree.finalizeForMultigrid< 2 , 1 >( 2 , FullDepth{ 1 } , HasNormal{ &normals } , ExteriorLeaf{ &designators } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals , &designators ) );
		tree._root.processNodes( [&]( const Node *n ){ EXPECT_FALSE( n->nodeData.getFlag( (unsigned char)( FEMTreeNodeData::DirichletLeaf | FEMTreeNodeData::DirichletSupported ) ) ); } );
	}
}

TEST( Finalize , EnvelopeFormMarksTheExterior )
{
	// Leaves of the upper half (z >= 1/2) are exterior. After the finalisation the
	// Dirichlet leaves are exactly the leaves of the upper half within the cube.
	Tree tree( 1 );
	NormalField normals;
	SampleSet samples = SphereSamples( 300 , 0.2f , 9 );
	SampleIntoTree( tree , samples , 4 , normals );
	Designators designators( tree._nodeCount.load() );
	tree._spaceRoot->processLeaves( [&]( const Node *n )
	{
		int d , off[3];
		tree.depthAndOffset( n , d , off );
		if( 2*off[2]>=(1<<d) ) designators[ n->nodeData.nodeIndex ] = FEMTreeInitializer< 3 , float >::EXTERIOR;
	} );
	tree.finalizeForMultigrid< 2 , 2 >( 2 , FullDepth{ 2 } , HasNormal{ &normals } , ExteriorLeaf{ &designators } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals , &designators ) );
	tree._spaceRoot->processNodes( [&]( const Node *n )
	{
		int d , off[3];
		tree.depthAndOffset( n , d , off );
		const bool upper = 2*off[2]>=(1<<d);
		if( n->isLeaf() ){ EXPECT_EQ( n->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) , upper ) << d << " " << off[2]; }
	} );
	EXPECT_TRUE( tree._spaceRoot->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) );
	EXPECT_GT( tree.countDirichletSupportedNodes() , 0u );
	// Above the base depth the marks are the base pass's and survive the ghost
	// pass: a node is marked exactly when it lies within one cell (degree 2) of
	// the ancestor of a base-depth node that carries DirichletLeaf.
	std::vector< const Node * > baseMarked;
	tree._root.processNodes( [&]( const Node *n ){ if( tree._localDepth( n )==2 && n->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) ) baseMarked.push_back( n ); } );
	ASSERT_FALSE( baseMarked.empty() );
	std::size_t aboveMarked = 0;
	tree._root.processNodes( [&]( const Node *n )
	{
		const int d = tree._localDepth( n );
		if( d>=2 ) return;
		bool expected = false;
		if( d>=0 ) for( const Node *b : baseMarked )
		{
			bool near = true;
			for( int k=0 ; k<3 ; k++ ) near &= std::abs( (int)n->offset[k] - ( (int)b->offset[k]>>( b->depth-n->depth ) ) )<=1;
			expected |= near;
		}
		EXPECT_EQ( n->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) , expected ) << d;
		aboveMarked += expected;
	} );
	EXPECT_GT( aboveMarked , 1u );
	// The lower half well away from the boundary plane is not supported.
	tree._spaceRoot->processNodes( [&]( const Node *n )
	{
		int d , off[3];
		tree.depthAndOffset( n , d , off );
		if( d>=2 && Active( n ) && 4*( off[2]+2 )<(1<<d) ){ EXPECT_FALSE( n->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) << d; }
	} );
}

TEST( Finalize , EmptyAndDepthZeroTrees )
{
	// No samples at all: a well-defined tree complete to the base depth.
	for( int baseDepth : { 0 , 2 } )
	{
		Tree tree( 1 );
		NormalField normals;
		RecordingInterpolationInfo info;
		std::vector< int > map = tree.finalizeForMultigrid< 2 , 2 >( baseDepth , FullDepth{ 0 } , HasNormal{ &normals } , std::make_tuple( &info ) , std::make_tuple( &normals ) );
		EXPECT_EQ( tree._depthOffset , 2 );
		EXPECT_EQ( map.size() , tree.countActiveNodes() );
		EXPECT_EQ( info.map.size() , map.size() );
		EXPECT_EQ( tree._maxDepth , baseDepth );
		std::size_t spaceValid = 0;
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ ) spaceValid += tree._sortedNodes[i]->nodeData.getFlag( FEMTreeNodeData::SpaceValid );
		std::size_t cells = 0;
		for( int d=0 ; d<=baseDepth ; d++ ) cells += (std::size_t)1<<( 3*d );
		EXPECT_EQ( spaceValid , cells );
		if( baseDepth==0 ){ EXPECT_EQ( tree.countAllNodes() , 73u ); }
		tree._setFEMValidityFlags( UIntPack< 4 , 4 , 4 >() );
		EXPECT_EQ( tree.countFEMNodesAtDepth( UIntPack< 4 , 4 , 4 >() , 0 ) , 0u );
	}
	// Samples at depth 0 land in the space root itself; after raising, their
	// normal sum is still the space root's and the node moved beside it has none.
	{
		Tree tree( 1 );
		NormalField normals;
		SampleSet samples = SphereSamples( 20 , 0.3f );
		SampleIntoTree( tree , samples , 0 , normals );
		ASSERT_TRUE( tree._spaceRoot->isLeaf() );
		Node *sampled = tree._spaceRoot;
		ASSERT_NE( normals.find( sampled ) , nullptr );
		const Point3 sum = *normals.find( sampled );
		ASSERT_GT( Point3::SquareNorm( sum ) , 0.f );
		std::vector< int > map = tree.finalizeForMultigrid< 2 , 1 >( 0 , FullDepth{ 0 } , HasNormal{ &normals } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals ) );
		EXPECT_EQ( map.size() , 72u );
		EXPECT_EQ( tree.countAllNodes() , 73u );
		EXPECT_FALSE( tree._isValidSpaceNode( sampled ) );
		EXPECT_EQ( normals.find( sampled ) , nullptr );
		ASSERT_NE( normals.find( tree._spaceRoot ) , nullptr );
		for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( (*normals.find( tree._spaceRoot ))[d] , sum[d] );
		EXPECT_TRUE( normals.hasNonZeroNormal( tree._spaceRoot ) );
	}
}

TEST( Finalize , NodeStatisticsOfASampledSphere )
{
	Tree tree( 2 );
	NormalField normals;
	SampleSet samples = SphereSamples( 2000 , 0.3f , 11 );
	// Normals one level above the samples, as a density-chosen splat depth puts them.
	SampleIntoTree( tree , samples , 6 , normals , 5 );
	tree.finalizeForMultigrid< 2 , 2 >( 3 , FullDepth{ 3 } , HasNormal{ &normals } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals ) );

	const std::size_t all = tree.countAllNodes() , active = tree.countActiveNodes() , ghost = tree.countGhostNodes() , dirichlet = tree.countDirichletSupportedNodes();
	std::ostringstream line;
	line << "All Nodes / Active Nodes / Ghost Nodes / Dirichlet Supported Nodes: " << all << " / " << active << " / " << ghost << " / " << dirichlet;
	std::printf( "%s\n" , line.str().c_str() );

	// Brute force over the tree.
	std::size_t bfAll = 0 , bfActive = 0;
	tree._root.processNodes( [&]( const Node *n ){ bfAll++ ; bfActive += n->parent && !n->parent->nodeData.getFlag( FEMTreeNodeData::GhostChildren ); } );
	EXPECT_EQ( all , bfAll );
	EXPECT_EQ( active , bfActive );
	EXPECT_EQ( active+ghost , all );
	EXPECT_EQ( active , tree._sortedNodes.size() );
	EXPECT_EQ( dirichlet , 0u );
	EXPECT_GT( ghost , 1u );
	EXPECT_EQ( line.str().rfind( "All Nodes / Active Nodes / Ghost Nodes / Dirichlet Supported Nodes: " , 0 ) , 0u );
}
