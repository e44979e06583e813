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

	using Record = NoDataExtractor::TreeSliceValuesAndVertexPositions;
	using SliceRecordValues = NoDataExtractor::SliceExtractor::SliceValues;

	// The record of the plane z = slice / 2^sliceDepth from an analytic field:
	// at every depth, four corner slots of its own per quadtree node, the field's
	// value and x, y gradient there, and its z derivative as the across-plane one.
	void AnalyticRecord( const Tree &tree , const ImplicitField &field , unsigned int slice , unsigned int sliceDepth , Record &record , std::vector< std::vector< float > > &derivatives )
	{
		MirrorPlane( tree , record.tree , slice , sliceDepth );
		const SliceTree &q = record.tree;
		const int depths = q._sortedNodes.levels - q._depthOffset;
		record.sliceValues.resize( depths );
		derivatives.assign( depths , {} );
		for( int d=0 ; d<depths ; d++ )
		{
			SliceRecordValues &v = record.sliceValues[d];
			const int begin = q._sortedNodes.begin( d+q._depthOffset ) , end = q._sortedNodes.end( d+q._depthOffset );
			v.cellIndexData.nodeOffset = begin;
			for( int i=begin ; i<end ; i++ )
			{
				int qd , off[2];
				q.depthAndOffset( q._sortedNodes.treeNodes[i] , qd , off );
				v.cellIndexData.faces.push_back( i-begin );
				for( unsigned int c=0 ; c<4 ; c++ )
				{
					v.cellIndexData.edges.push_back( static_cast< int >( 4*(i-begin)+c ) );
					v.cellIndexData.corners.push_back( static_cast< int >( 4*(i-begin)+c ) );
					const double p[3] = { static_cast< double >( off[0] + ( c&1 ) ) / ( 1<<d ) , static_cast< double >( off[1] + ( c>>1 ) ) / ( 1<<d ) , static_cast< double >( slice ) / ( 1u<<sliceDepth ) };
					double g[3];
					field.gradient( p , g );
					v.cornerValues.push_back( static_cast< float >( field.value( p ) ) );
					v.cornerGradients.push_back( Sorvane::Point< float , 2 >( static_cast< float >( g[0] ) , static_cast< float >( g[1] ) ) );
					derivatives[d].push_back( static_cast< float >( g[2] ) );
				}
			}
		}
	}

	// Fresh tables of slice t at depth d, as the driver sets them up.
	std::vector< NoDataExtractor::SlabValues > SliceTables( const Tree &tree , int d , int t , bool gradients )
	{
		std::vector< NoDataExtractor::SlabValues > slabValues( d+1 );
		auto &v = slabValues[d];
		v.sliceValues( t ).cellIndexData.set( tree._sortedNodes , d+tree._depthOffset , NoDataExtractor::_GlobalIndex( tree , d , t ) );
		v.sliceValues( t ).reset( t , gradients );
		v.sliceScratch( t ).reset( v.sliceValues( t ).cellIndexData );
		return slabValues;
	}

	// The active leaves of depth d on either side of slice t.
	std::vector< const TreeNode * > SliceLeaves( const Tree &tree , int d , int t )
	{
		std::vector< const TreeNode * > leaves;
		tree._spaceRoot->processNodes( [&]( const TreeNode *n )
		{
			int nd , off[3];
			tree.depthAndOffset( n , nd , off );
			if( nd==d && !n->children.load() && ( off[2]==t || off[2]==t-1 ) ) leaves.push_back( n );
		} );
		return leaves;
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

// Corner values taken from a boundary slice at the plane's own depth give the
// same values, gradients and MC indices as evaluating the field there.
TEST( BoundarySliceCornerValues , MatchEvaluationOnAnAlignedPlane )
{
	struct Case { const char *name; bool adaptive; int depth; unsigned int slice; ImplicitField field; };
	const Case cases[] =
	{
		{ "uniform sphere" , false , 3 , 3 , SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) } ,
		{ "adaptive sphere" , true , 5 , 13 , SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) } ,
		{ "adaptive torus, midplane" , true , 5 , 16 , TorusField( 0.25 , 0.1 ) } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Tree tree;
		if( c.adaptive ) BuildTree( tree , c.depth , NearSurface( c.field , 1.0 ) , true );
		else UniformTree( tree , c.depth );
		Record record;
		std::vector< std::vector< float > > derivatives;
		AnalyticRecord( tree , c.field , c.slice , c.depth , record , derivatives );
		const Incidence incidence = NoDataExtractor::SetIncidence( tree , record.tree , 0 , c.slice , c.depth );
		const int d = c.depth , t = static_cast< int >( c.slice );
		for( const bool isBack : { true , false } )
		{
			auto expected = SliceTables( tree , d , t , true ) , actual = SliceTables( tree , d , t , true );
			AnalyticCorners corners( tree , c.field );
			if( t>0 ) NoDataExtractor::SetSliceCornerValuesAndMCIndices( tree , corners , 2 , 0.f , d , d , t , Sorvane::HyperCube::HIGH , expected );
			if( t<(1<<d) ) NoDataExtractor::SetSliceCornerValuesAndMCIndices( tree , corners , 2 , 0.f , d , d , t , Sorvane::HyperCube::LOW , expected );
			NoDataExtractor::OverwriteCornerValues( record , derivatives[d] , tree , d , c.slice , c.depth , isBack , actual , incidence );
			NoDataExtractor::SetMCIndices( tree , 0.f , d , t , actual );
			const auto &e = expected[d].sliceValues( t ) , &a = actual[d].sliceValues( t );
			const std::vector< const TreeNode * > leaves = SliceLeaves( tree , d , t );
			ASSERT_FALSE( leaves.empty() );
			int crossed = 0;
			for( const TreeNode *n : leaves )
			{
				const int i = n->nodeData.nodeIndex;
				EXPECT_EQ( a.mcIndices[ i-a.cellIndexData.nodeOffset ] , e.mcIndices[ i-e.cellIndexData.nodeOffset ] );
				const unsigned char mc = a.mcIndices[ i-a.cellIndexData.nodeOffset ];
				crossed += mc!=0 && mc!=15;
				for( int k=0 ; k<4 ; k++ )
				{
					const int q = a.cellIndexData.cornerIndices( i )[k];
					EXPECT_EQ( a.cornerValues[q] , e.cornerValues[q] );
					for( int j=0 ; j<3 ; j++ ) EXPECT_EQ( a.cornerGradients[q][j] , e.cornerGradients[q][j] );
				}
			}
			EXPECT_GT( crossed , 0 );
		}
	}
}

// A plane between the slices of a coarse depth fills the slice just below it
// (back) or just above it (front) with the values on the plane.
TEST( BoundarySliceCornerValues , UnalignedPlaneUsesTheNeighbouringCoarseSlice )
{
	Tree tree;
	UniformTree( tree , 3 );
	const ImplicitField field = PlaneField( 0.3 , 0.2 , 1.0 , 0.5 );
	Record record;
	std::vector< std::vector< float > > derivatives;
	AnalyticRecord( tree , field , 3 , 3 , record , derivatives );
	const Incidence incidence = NoDataExtractor::SetIncidence( tree , record.tree , 0 , 3 , 3 );
	for( const auto &side : { std::pair< bool , int >( true , 1 ) , std::pair< bool , int >( false , 2 ) } )
	{
		// Plain names, not a structured binding: the lambda below captures them.
		const bool isBack = side.first;
		const int t = side.second;
		auto tables = SliceTables( tree , 2 , t , true );
		NoDataExtractor::OverwriteCornerValues( record , derivatives[2] , tree , 2 , 3 , 3 , isBack , tables , incidence );
		const auto &v = tables[2].sliceValues( t );
		tree._spaceRoot->processNodes( [&]( const TreeNode *n )
		{
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			if( d!=2 || off[2]!=1 ) return;
			for( int k=0 ; k<4 ; k++ )
			{
				const int q = v.cellIndexData.cornerIndices( n->nodeData.nodeIndex )[k];
				const double p[3] = { ( off[0] + ( k&1 ) )/4.0 , ( off[1] + ( k>>1 ) )/4.0 , 3/8.0 };
				EXPECT_EQ( v.cornerValues[q] , static_cast< float >( field.value( p ) ) );
				EXPECT_EQ( v.cornerGradients[q][2] , 1.f );
				EXPECT_TRUE( tables[2].sliceScratch( t ).cornerSet[q] );
			}
		} );
	}
}

TEST( BoundarySliceCornerValuesDeathTest , BadTablesAndRecordsAreFatal )
{
	const std::string block = "\\[ERROR\\][^\n]*FEMTree.LevelSet[^\n]*\n +[^\n]*\n +";
	Tree tree;
	UniformTree( tree , 2 );
	const ImplicitField field = PlaneField( 0 , 0 , 1 , 0.4 );
	const auto run = [&]( int t , bool gradients , const std::function< void ( Record & , Incidence & ) > &spoil )
	{
		Record record;
		std::vector< std::vector< float > > derivatives;
		AnalyticRecord( tree , field , 2 , 2 , record , derivatives );
		Incidence incidence = NoDataExtractor::SetIncidence( tree , record.tree , 0 , 2 , 2 );
		spoil( record , incidence );
		auto tables = SliceTables( tree , 2 , t , gradients );
		NoDataExtractor::OverwriteCornerValues( record , derivatives[2] , tree , 2 , 2 , 2 , true , tables , incidence );
		std::exit( 0 );
	};
	const auto none = []( Record & , Incidence & ){};
	EXPECT_EXIT( run( 2 , true , none ) , testing::ExitedWithCode( 0 ) , "" );
	// The table of the other parity does not hold slice 2.
	EXPECT_EXIT( run( 1 , true , none ) , testing::ExitedWithCode( 1 ) , block + "Invalid slice: 2 @ 2 : -1" );
	EXPECT_EXIT( run( 2 , false , []( Record &r , Incidence & ){ for( auto &v : r.sliceValues ) v.cornerGradients.clear(); } ) , testing::ExitedWithCode( 0 ) , "" );
	EXPECT_EXIT( run( 2 , true , []( Record &r , Incidence & ){ for( auto &v : r.sliceValues ) v.cornerGradients.clear(); } ) , testing::ExitedWithCode( 1 ) , block + "Epxected slice gradients" );
	// Record fields from the caller are checked before they index anything.
	EXPECT_EXIT( run( 2 , true , []( Record &r , Incidence & ){ r.sliceValues[2].cellIndexData.corners[5] = 1<<20; } ) , testing::ExitedWithCode( 1 ) , block + "Boundary corner slot out of range: 1048576 / 64" );
	EXPECT_EXIT( run( 2 , true , []( Record &r , Incidence & ){ r.sliceValues[2].cellIndexData.faces.pop_back(); } ) , testing::ExitedWithCode( 1 ) , block + "Slice node outside the cell index data: " );
	EXPECT_EXIT( run( 2 , true , []( Record & , Incidence &i ){ i.back().first = 0; } ) , testing::ExitedWithCode( 1 ) , block + "Incidence names a node outside the slice: 0 not in " );
	EXPECT_EXIT( run( 2 , true , []( Record &r , Incidence & ){ r.sliceValues.resize( 2 ); } ) , testing::ExitedWithCode( 1 ) , block + "No boundary slice values at depth: 2" );
}

// Where the octree has leaves beside a coarse slice that the plane's cells do
// not reach, their corners were never set: reading them is an error, not a
// read of uninitialised values.
TEST( BoundarySliceCornerValuesDeathTest , CornersTheBoundaryDidNotReachAreFatal )
{
	Tree tree;
	// The plane z = 3/8 crosses the refined depth-1 cell at the origin; above the
	// midplane a refined cell at x = 1/2 has leaves whose corners on z = 1/2 the
	// plane's cells do not share.
	BuildTree( tree , 2 , []( const double low[3] , double , int d ){ return d==0 || ( d==1 && low[0]==0 && low[1]==0 && low[2]==0 ) || ( d==1 && low[0]==0.5 && low[1]==0 && low[2]==0.5 ); } , false );
	const ImplicitField field = PlaneField( 0 , 0 , 1 , 0.3 );
	Record record;
	std::vector< std::vector< float > > derivatives;
	AnalyticRecord( tree , field , 3 , 3 , record , derivatives );
	const Incidence incidence = NoDataExtractor::SetIncidence( tree , record.tree , 0 , 3 , 3 );
	auto tables = SliceTables( tree , 2 , 2 , false );
	// The front boundary at 3/8 rounds up to slice 2 at depth 2.
	NoDataExtractor::OverwriteCornerValues( record , derivatives[2] , tree , 2 , 3 , 3 , false , tables , incidence );
	EXPECT_EXIT( NoDataExtractor::SetMCIndices( tree , 0.f , 2 , 2 , tables ) , testing::ExitedWithCode( 1 ) , "Corner value not set: " );
}
