// Boundary slices: matching a plane's quadtree with the octree cells beside it.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_level_set_util.h"

using namespace SorvaneTest;

namespace
{
	using Extractor = NoDataExtractor;
	using SliceTree = Sorvane::FEMTree< 2 , float >;
	using SliceNode = SliceTree::FEMTreeNode;
	using Incidence = std::vector< std::pair< int , int > >;

	// The slice range [start,end] of an octree node at sliceDepth.
	void SliceRange( const Tree &tree , const TreeNode *node , unsigned int sliceDepth , int &depth , int off[3] , long long &start , long long &end )
	{
		tree.depthAndOffset( node , depth , off );
		start = static_cast< long long >( off[2] ) << ( sliceDepth-depth );
		end = static_cast< long long >( off[2]+1 ) << ( sliceDepth-depth );
	}

	// The quadtree of the plane: one node for every (depth, x, y) of an octree
	// cell that touches the plane, refined where such a cell is.
	void MirrorPlane( const Tree &tree , SliceTree &sliceTree , unsigned int slice , unsigned int sliceDepth )
	{
		std::function< void ( const std::vector< const TreeNode * > & , SliceNode & ) > mirror = [&]( const std::vector< const TreeNode * > &nodes , SliceNode &sNode )
		{
			std::vector< const TreeNode * > lower[4] , upper[4];
			bool refine = false;
			for( const TreeNode *n : nodes ) if( n->children.load() && !n->nodeData.getFlag( Sorvane::FEMTreeNodeData::GhostChildren ) )
			{
				refine = true;
				int d , off[3];
				long long start , end;
				SliceRange( tree , n , sliceDepth , d , off , start , end );
				const long long mid = ( start+end )/2;
				for( int c=0 ; c<4 ; c++ )
				{
					if( slice<=mid ) lower[c].push_back( n->children.load()+c );
					if( slice>=mid ) upper[c].push_back( n->children.load()+c+4 );
				}
			}
			if( !refine ) return;
			sNode._initChildren( sliceTree._firstAllocator() , sliceTree._nodeInitializer );
			for( int c=0 ; c<4 ; c++ )
			{
				std::vector< const TreeNode * > next = lower[c];
				next.insert( next.end() , upper[c].begin() , upper[c].end() );
				mirror( next , sNode.children.load()[c] );
			}
		};
		mirror( { tree._spaceRoot } , *sliceTree._spaceRoot );
		sliceTree._sortAndReindex();
	}

	// Brute force: every active octree node touching the plane is entered at the
	// quadtree node of its depth and x, y offsets.
	Incidence NaiveIncidence( const Tree &tree , const SliceTree &sliceTree , int minDepth , unsigned int slice , unsigned int sliceDepth )
	{
		Incidence incidence( sliceTree._sortedNodes.size() , { -1 , -1 } );
		std::map< std::tuple< int , int , int > , int > quad;
		sliceTree._spaceRoot->processNodes( [&]( const SliceNode *n )
		{
			int d , off[2];
			sliceTree.depthAndOffset( n , d , off );
			quad[ { d , off[0] , off[1] } ] = n->nodeData.nodeIndex;
		} );
		// Only the space root's cells lie in the unit cube.
		std::vector< const TreeNode * > nodes;
		tree._spaceRoot->processNodes( [&]( const TreeNode *n ){ nodes.push_back( n ); } );
		for( const TreeNode *n : nodes )
		{
			int d , off[3];
			long long start , end;
			SliceRange( tree , n , sliceDepth , d , off , start , end );
			if( d<minDepth || slice<start || slice>end ) continue;
			const int q = quad.at( { d , off[0] , off[1] } );
			if( slice!=start ) incidence[q].first = n->nodeData.nodeIndex;
			if( slice!=end ) incidence[q].second = n->nodeData.nodeIndex;
		}
		return incidence;
	}

	const SliceNode *SliceChild( const SliceTree &sliceTree , std::initializer_list< int > path )
	{
		const SliceNode *n = sliceTree._spaceRoot;
		for( int c : path ) n = n->children.load()+c;
		return n;
	}
	const TreeNode *TreeChild( const Tree &tree , std::initializer_list< int > path )
	{
		const TreeNode *n = tree._spaceRoot;
		for( int c : path ) n = n->children.load()+c;
		return n;
	}
}

TEST( BoundarySliceIncidence , MatchesBruteForceOnUniformAndAdaptiveTrees )
{
	struct Case { const char *name; bool adaptive; int depth; unsigned int sliceDepth , slice; int minDepth; };
	const Case cases[] =
	{
		{ "uniform, slice 0" , false , 3 , 3 , 0 , 0 } ,
		{ "uniform, far plane" , false , 3 , 3 , 8 , 0 } ,
		{ "uniform, midplane" , false , 3 , 3 , 4 , 0 } ,
		{ "uniform, not aligned at coarse depths" , false , 3 , 3 , 3 , 0 } ,
		{ "uniform, plane finer than the tree" , false , 3 , 5 , 13 , 0 } ,
		{ "uniform, coarse cells left out" , false , 3 , 3 , 5 , 2 } ,
		{ "adaptive, midplane" , true , 5 , 5 , 16 , 0 } ,
		{ "adaptive, not aligned" , true , 5 , 5 , 11 , 1 } ,
		{ "adaptive, through the sphere's cap" , true , 5 , 6 , 49 , 0 } ,
	};
	const ImplicitField sphere = SphereField( 0.5 , 0.5 , 0.5 , 0.3 );
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Tree tree;
		if( c.adaptive ) BuildTree( tree , c.depth , NearSurface( sphere , 1.0 ) , true );
		else UniformTree( tree , c.depth );
		SliceTree sliceTree;
		MirrorPlane( tree , sliceTree , c.slice , c.sliceDepth );
		const Incidence incidence = Extractor::SetIncidence( tree , sliceTree , c.minDepth , c.slice , c.sliceDepth );
		EXPECT_EQ( incidence , NaiveIncidence( tree , sliceTree , c.minDepth , c.slice , c.sliceDepth ) );
		int entries = 0;
		for( const auto &e : incidence )
		{
			if( c.slice==0 ){ EXPECT_EQ( e.first , -1 ); }
			if( c.slice==( 1u<<c.sliceDepth ) ){ EXPECT_EQ( e.second , -1 ); }
			entries += ( e.first!=-1 ) + ( e.second!=-1 );
		}
		EXPECT_GT( entries , 0 );
	}
}

TEST( BoundarySliceIncidence , MidplaneOfACoarseCellLandsOnBothSides )
{
	Tree tree;
	UniformTree( tree , 1 );
	SliceTree sliceTree;
	MirrorPlane( tree , sliceTree , 1 , 1 );
	const Incidence incidence = Extractor::SetIncidence( tree , sliceTree , 0 , 1 , 1 );
	const int root = tree._spaceRoot->nodeData.nodeIndex;
	EXPECT_EQ( incidence[ sliceTree._spaceRoot->nodeData.nodeIndex ] , std::make_pair( root , root ) );
	for( int c=0 ; c<4 ; c++ )
		EXPECT_EQ( incidence[ SliceChild( sliceTree , { c } )->nodeData.nodeIndex ] , std::make_pair( TreeChild( tree , { c } )->nodeData.nodeIndex , TreeChild( tree , { c+4 } )->nodeData.nodeIndex ) );
}

TEST( BoundarySliceIncidence , GhostChildrenEndTheDescentAndDeeperSliceNodesStayUnset )
{
	Tree tree;
	UniformTree( tree , 2 );
	SliceTree sliceTree;
	MirrorPlane( tree , sliceTree , 1 , 2 );
	// The quadtree continues below a cell whose children turn into ghosts.
	TreeNode *ghostParent = const_cast< TreeNode * >( TreeChild( tree , { 1 } ) );
	ghostParent->nodeData.setFlag( Sorvane::FEMTreeNodeData::GhostChildren );
	const Incidence incidence = Extractor::SetIncidence( tree , sliceTree , 0 , 1 , 2 );
	EXPECT_EQ( incidence[ SliceChild( sliceTree , { 1 } )->nodeData.nodeIndex ].first , ghostParent->nodeData.nodeIndex );
	for( int c=0 ; c<4 ; c++ ) EXPECT_EQ( incidence[ SliceChild( sliceTree , { 1 , c } )->nodeData.nodeIndex ] , std::make_pair( -1 , -1 ) );
	EXPECT_NE( incidence[ SliceChild( sliceTree , { 0 , 0 } )->nodeData.nodeIndex ].first , -1 );
}

TEST( BoundarySliceIncidenceDeathTest , MismatchedTreesAreFatal )
{
	const std::string block = "\\[ERROR\\][^\n]*FEMTree.LevelSet.3D[^\n]*\n +[^\n]*\n +";
	Tree tree;
	UniformTree( tree , 2 );
	const auto run = [&]( const std::function< void ( SliceTree & ) > &spoil , unsigned int slice )
	{
		SliceTree sliceTree;
		MirrorPlane( tree , sliceTree , slice<=4 ? slice : 4 , 2 );
		spoil( sliceTree );
		Extractor::SetIncidence( tree , sliceTree , 0 , slice , 2 );
		std::exit( 0 );
	};
	const auto none = []( SliceTree & ){};
	EXPECT_EXIT( run( none , 2 ) , testing::ExitedWithCode( 0 ) , "" );
	EXPECT_EXIT( run( none , 5 ) , testing::ExitedWithCode( 1 ) , block + "Bad slice: 5 in \\[ 0 , 4 \\]" );
	EXPECT_EXIT( run( []( SliceTree &t ){ t._depthOffset++; } , 2 ) , testing::ExitedWithCode( 1 ) , block + "Depths do not match: 0 != -1" );
	EXPECT_EXIT( run( []( SliceTree &t ){ t._spaceRoot->children.load()[2].offset[1]--; } , 2 ) , testing::ExitedWithCode( 1 ) , block + "Offsets do not match\\[ 1\\]: 1 != 0" );
	EXPECT_EXIT( run( []( SliceTree &t ){ t._spaceRoot->children.load()[3].nodeData.nodeIndex = -1; } , 2 ) , testing::ExitedWithCode( 1 ) , block + "Expected valid slice node" );
	// A quadtree leaf where the octree goes on.
	EXPECT_EXIT( run( []( SliceTree &t ){ t._spaceRoot->children.load()[1].children.store( nullptr ); } , 2 ) , testing::ExitedWithCode( 1 ) ,
		block + "Expected slice children: \\( 1 , 0 , 0 \\) @ 1 <-> \\( 1 , 0 \\) @ 1 : [0-9]+ <-> [0-9]+" );
}
