// Boundary slices: matching a plane's quadtree with the octree cells beside it.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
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

	// A uniform tree, or one refined near the field's zero set and balanced.
	void CaseTree( Tree &tree , bool adaptive , int depth , const ImplicitField &field )
	{
		if( adaptive ) BuildTree( tree , depth , NearSurface( field , 1.0 ) , true );
		else UniformTree( tree , depth );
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
	using SliceExtractor2 = NoDataExtractor::SliceExtractor;
	using SliceRecordValues = SliceExtractor2::SliceValues;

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

	using Key2 = Sorvane::LevelSetExtraction::Key< 2 >;
	using Cube = Sorvane::HyperCube::Cube< 3 >;
	using Square = Sorvane::HyperCube::Cube< 2 >;

	// The iso-structure of the record's plane, by marching squares over its
	// quadtree with the field's values: an edge split by a finer square takes the
	// key of the one half that carries a vertex, or pairs the vertices of both
	// halves; a square with children keeps no segments of its own but collects
	// its leaves' under its key. Every map of every depth names every vertex and
	// pair.
	void AnalyticTopology( const ImplicitField &field , unsigned int slice , unsigned int sliceDepth , int maxKeyDepth , float isoValue , Record &record )
	{
		const SliceTree &q = record.tree;
		const double z = static_cast< double >( slice ) / ( 1u<<sliceDepth );
		std::map< std::tuple< int , int , int > , const SliceNode * > nodes;
		q._spaceRoot->processNodes( [&]( const SliceNode *n ){ int d , off[2] ; q.depthAndOffset( n , d , off ) ; nodes[ { d , off[0] , off[1] } ] = n; } );
		auto refined = [&]( int d , int x , int y ){ auto it = nodes.find( { d , x , y } ) ; return it!=nodes.end() && it->second->children.load(); };
		auto value = [&]( int d , int x , int y ){ const double p[3] = { static_cast< double >( x ) / ( 1<<d ) , static_cast< double >( y ) / ( 1<<d ) , z } ; return static_cast< float >( field.value( p ) ); };
		std::map< std::pair< std::uint32_t , std::uint32_t > , int > vertexIndex;
		std::vector< std::pair< Key2 , Key2 > > pairs;
		// The edge from lattice point (x,y) of depth d one step along the axis.
		std::function< Key2 ( int , int , int , int ) > edge = [&]( int d , int axis , int x , int y ) -> Key2
		{
			const bool split = axis==0 ? refined( d , x , y-1 ) || refined( d , x , y ) : refined( d , x-1 , y ) || refined( d , x , y );
			if( split )
			{
				const Key2 k0 = edge( d+1 , axis , 2*x , 2*y ) , k1 = edge( d+1 , axis , 2*x+( axis==0 ) , 2*y+( axis==1 ) );
				if( k0.isSet()!=k1.isSet() ) return k0.isSet() ? k0 : k1;
				if( k0.isSet() ) pairs.emplace_back( k0 , k1 );
				return Key2();
			}
			const float fa = value( d , x , y ) , fb = value( d , x+( axis==0 ) , y+( axis==1 ) );
			if( ( fa<isoValue )==( fb<isoValue ) ) return Key2();
			const unsigned int s = static_cast< unsigned int >( maxKeyDepth-d+2 );
			auto mid = [&]( int o ){ return ( ( ( static_cast< std::uint32_t >( o+1 )<<s ) + ( static_cast< std::uint32_t >( o )<<s ) )>>1 ) + 1; };
			const Key2 key = axis==0 ? Key2( mid( x ) , static_cast< std::uint32_t >( y )<<s ) : Key2( static_cast< std::uint32_t >( x )<<s , mid( y ) );
			if( vertexIndex.count( { key[0] , key[1] } ) ) return key;
			// The placement of the three-dimensional pass, in its precision.
			const float w = static_cast< float >( 1.0 / ( 1<<d ) );
			double t = static_cast< double >( ( isoValue-fa ) / ( fb-fa ) );
			t = std::min( 1. , std::max( 0. , t ) );
			Sorvane::Point< float , 2 > p;
			p[axis] = static_cast< float >( static_cast< double >( w )*t + ( axis==0 ? x : y )*w );
			p[1-axis] = ( axis==0 ? y : x )*w;
			vertexIndex[ { key[0] , key[1] } ] = static_cast< int >( record.vertexPositions.size() );
			record.vertexPositions.push_back( p );
			return key;
		};
		const Sorvane::LevelSetExtraction::KeyGenerator< 3 > keys( maxKeyDepth );
		std::map< const SliceNode * , std::vector< SliceExtractor2::IsoEdge > > segments;
		for( std::size_t d=0 ; d<record.sliceValues.size() ; d++ )
		{
			SliceRecordValues &v = record.sliceValues[d];
			const int begin = v.cellIndexData.nodeOffset , n = static_cast< int >( v.cellIndexData.size() );
			v.edgeKeys.assign( 4*n , Key2() );
			v.faceEdges.assign( n , {} );
			for( int i=0 ; i<n ; i++ )
			{
				const SliceNode *node = q._sortedNodes.treeNodes[ begin+i ];
				int nd , off[2];
				q.depthAndOffset( node , nd , off );
				Key2 edgeKeys[4];
				for( unsigned int e=0 ; e<4 ; e++ )
				{
					const unsigned int c0 = Square::ElementCorner( Square::Element< 1 >( e ) , 0 ).index , c1 = Square::ElementCorner( Square::Element< 1 >( e ) , 1 ).index;
					edgeKeys[e] = edge( nd , ( c0^c1 )==1 ? 0 : 1 , off[0]+( std::min( c0 , c1 ) & 1 ) , off[1]+( std::min( c0 , c1 )>>1 ) );
					v.edgeKeys[ v.cellIndexData.edgeIndex( begin+i , e ) ] = edgeKeys[e];
				}
				// A square with children has its list, empty or not.
				if( node->children.load() ){ segments[node] ; continue; }
				unsigned int m = 0;
				for( unsigned int c=0 ; c<4 ; c++ ) if( v.cornerValues[ v.cellIndexData.cornerIndex( begin+i , c ) ]<isoValue ) m |= 1u<<c;
				SliceExtractor2::FaceIsoEdges &fe = v.faceEdges[ v.cellIndexData.faceIndex( begin+i ) ];
				fe.count = 0;
				for( int r=0 ; Sorvane::MarchingSquaresSegments[m][r]!=-1 ; r+=2 )
				{
					const Key2 a = edgeKeys[ Sorvane::MarchingSquaresSegments[m][r] ] , b = edgeKeys[ Sorvane::MarchingSquaresSegments[m][r+1] ];
					if( !a.isSet() || !b.isSet() ) throw std::runtime_error( "segment without vertex" );
					fe.edges[ fe.count++ ] = SliceExtractor2::IsoEdge( a , b );
				}
				// Every ancestor collects the leaf's segments.
				for( const SliceNode *a=node->parent ; a ; a=a->parent ) for( int k=0 ; k<fe.count ; k++ ) segments[a].push_back( fe.edges[k] );
			}
		}
		for( std::size_t d=0 ; d<record.sliceValues.size() ; d++ )
		{
			SliceRecordValues &v = record.sliceValues[d];
			for( const auto &[node,list] : segments )
			{
				int nd , off[2];
				q.depthAndOffset( node , nd , off );
				if( nd!=static_cast< int >( d ) ) continue;
				const int off3[3] = { off[0] , off[1] , 0 };
				const auto key = keys.elementKey( nd , off3 , Cube::Element< 2 >( Sorvane::HyperCube::LOW , 0 ) );
				v.faceEdgeMap[ Key2( key[0] , key[1] ) ] = list;
			}
			for( const auto &[k,i] : vertexIndex ) v.edgeVertexMap[ Key2( k.first , k.second ) ] = i;
			for( const auto &[a,b] : pairs ) v.vertexPairMap[a] = b , v.vertexPairMap[b] = a;
		}
	}

	// Fresh tables of slice t at depth d, as the driver sets them up.
	template< typename X=NoDataExtractor >
	std::vector< typename X::SlabValues > SliceTables( const Tree &tree , int d , int t , bool gradients )
	{
		std::vector< typename X::SlabValues > slabValues( d+1 );
		auto &v = slabValues[d];
		v.sliceValues( t ).cellIndexData.set( tree._sortedNodes , d+tree._depthOffset , X::_GlobalIndex( tree , d , t ) );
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
		CaseTree( tree , c.adaptive , c.depth , sphere );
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
		CaseTree( tree , c.adaptive , c.depth , c.field );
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

namespace
{
	struct Range
	{
		unsigned int slabDepth = 0 , slabStart = 0 , slabEnd = 1;
		const Record *back = nullptr , *front = nullptr;
		const std::vector< std::vector< float > > *backDerivatives = nullptr , *frontDerivatives = nullptr;
		bool copyTopology = false;
	};

	Mesh ExtractRange( const Tree &tree , const ImplicitField &field , const Range &r , const ExtractOptions &o , NoDataExtractor::Stats *stats=nullptr )
	{
		AnalyticCorners corners( tree , field );
		VertexStream vs;
		FaceStream fs;
		Sorvane::DenseNodeData< float , Sorvane::UIntPack< 6 , 6 , 6 > > coefficients( 1 );
		const std::vector< std::vector< float > > none;
		const auto st = NoDataExtractor::Extract( Sorvane::UIntPack< 6 , 6 , 6 >() , Sorvane::UIntPack< 2 >() , Sorvane::UIntPack< 0 >() , tree , o.maxKeyDepth<0 ? tree._maxDepth : o.maxKeyDepth ,
			static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , coefficients , o.isoValue , r.slabDepth , r.slabStart , r.slabEnd , vs , fs , static_cast< unsigned char >( 0 ) ,
			o.nonLinearFit , o.gradients , o.addBarycenter , o.polygonMesh , o.flipOrientation , r.back , r.front ,
			r.backDerivatives ? *r.backDerivatives : none , r.frontDerivatives ? *r.frontDerivatives : none , r.copyTopology , corners );
		if( stats ) *stats = st;
		return Mesh{ std::move( vs.vertices ) , std::move( fs.faces ) };
	}

	// The polygons as position loops, each rotated to start at its smallest
	// position, sorted: vertices are merged by position.
	using Loop = std::vector< std::array< float , 3 > >;
	std::vector< Loop > PositionLoops( const std::vector< const Mesh * > &meshes )
	{
		std::vector< Loop > loops;
		for( const Mesh *m : meshes ) for( const auto &f : m->faces )
		{
			Loop l;
			for( int v : f ) l.push_back( { m->vertices[v].position[0] , m->vertices[v].position[1] , m->vertices[v].position[2] } );
			std::rotate( l.begin() , std::min_element( l.begin() , l.end() ) , l.end() );
			loops.push_back( l );
		}
		std::sort( loops.begin() , loops.end() );
		return loops;
	}

	// The full record of the plane z = slice / 2^sliceDepth of the tree.
	void PlaneRecord( const Tree &tree , const ImplicitField &field , unsigned int slice , unsigned int sliceDepth , Record &record , std::vector< std::vector< float > > &derivatives , float isoValue=0 )
	{
		AnalyticRecord( tree , field , slice , sliceDepth , record , derivatives );
		AnalyticTopology( field , slice , sliceDepth , tree._maxDepth , isoValue , record );
	}
}

// Cutting the cube at a plane into two slab ranges stitched to the plane's
// record, the two meshes together are the whole cube's mesh.
TEST( BoundarySliceSweep , SplitAtAPlaneAndMergedGivesTheWholeMesh )
{
	struct Case { const char *name; bool adaptive; int depth; unsigned int slice; ImplicitField field; bool copyTopology , nonLinearFit; };
	const Case cases[] =
	{
		{ "uniform sphere, aligned" , false , 4 , 8 , SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) , true , false } ,
		{ "uniform sphere, aligned, computed" , false , 4 , 8 , SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) , false , false } ,
		{ "uniform torus, not aligned" , false , 4 , 7 , TorusField( 0.25 , 0.1 ) , true , false } ,
		{ "uniform torus, not aligned, computed" , false , 4 , 7 , TorusField( 0.25 , 0.1 ) , false , false } ,
		{ "adaptive sphere, aligned" , true , 5 , 16 , SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) , true , false } ,
		{ "adaptive sphere, aligned, computed with fitted vertices" , true , 5 , 16 , SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) , false , true } ,
		{ "adaptive sphere, not aligned" , true , 5 , 13 , SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) , true , false } ,
		{ "adaptive torus, aligned" , true , 5 , 16 , TorusField( 0.25 , 0.1 ) , true , false } ,
		{ "adaptive torus, not aligned" , true , 5 , 15 , TorusField( 0.25 , 0.1 ) , true , false } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		Tree tree;
		CaseTree( tree , c.adaptive , c.depth , c.field );
		ExtractOptions o;
		o.polygonMesh = true , o.nonLinearFit = c.nonLinearFit , o.gradients = c.nonLinearFit;
		const Mesh whole = Extract( tree , c.field , o );
		ASSERT_TRUE( Analyse( whole ).closed );

		Record record;
		std::vector< std::vector< float > > derivatives;
		PlaneRecord( tree , c.field , c.slice , c.depth , record , derivatives );
		ASSERT_FALSE( record.vertexPositions.empty() );
		Range a , b;
		a.slabDepth = b.slabDepth = c.depth;
		a.slabEnd = b.slabStart = c.slice , b.slabEnd = 1u<<c.depth;
		a.front = b.back = &record;
		a.frontDerivatives = b.backDerivatives = &derivatives;
		a.copyTopology = b.copyTopology = c.copyTopology;
		const Mesh low = ExtractRange( tree , c.field , a , o ) , high = ExtractRange( tree , c.field , b , o );
		EXPECT_FALSE( low.faces.empty() );
		EXPECT_FALSE( high.faces.empty() );
		EXPECT_EQ( PositionLoops( { &low , &high } ) , PositionLoops( { &whole } ) );
		// Each side ends on the plane: its open edges all lie there.
		for( const Mesh *m : { &low , &high } )
		{
			std::map< std::pair< int , int > , int > uses;
			for( const auto &f : m->faces ) for( std::size_t i=0 ; i<f.size() ; i++ ) uses[ { std::min( f[i] , f[ (i+1)%f.size() ] ) , std::max( f[i] , f[ (i+1)%f.size() ] ) } ]++;
			const float z = static_cast< float >( c.slice ) / static_cast< float >( 1<<c.depth );
			for( const auto &[e,n] : uses ) if( n!=2 )
			{
				EXPECT_EQ( m->vertices[ e.first ].position[2] , z );
				EXPECT_EQ( m->vertices[ e.second ].position[2] , z );
			}
		}
	}
}

namespace
{
	// The meshes as one, their vertices merged by position.
	Mesh MergeByPosition( const std::vector< const Mesh * > &meshes )
	{
		Mesh merged;
		std::map< std::array< float , 3 > , int > index;
		for( const Mesh *m : meshes ) for( const auto &f : m->faces )
		{
			std::vector< int > g;
			for( int v : f )
			{
				const Point3 &p = m->vertices[v].position;
				auto it = index.emplace( std::array< float , 3 >{ p[0] , p[1] , p[2] } , static_cast< int >( merged.vertices.size() ) );
				if( it.second ) merged.vertices.push_back( m->vertices[v] );
				g.push_back( it.first->second );
			}
			merged.faces.push_back( g );
		}
		return merged;
	}
}

// A plane between the slices of the coarse leaves it crosses: each range keeps
// its part of those leaves, and the two parts close up on the plane.
TEST( BoundarySliceSweep , CoarseLeavesCutByThePlaneCloseUp )
{
	Tree tree;
	// Depth 3 everywhere, depth 4 where x < 1/2: the plane 9/16 lies on the
	// slices of depth 4 only.
	BuildTree( tree , 4 , []( const double low[3] , double , int d ){ return d<3 || low[0]<0.5; } , true );
	const ImplicitField sphere = SphereField( 0.5 , 0.5 , 0.5 , 0.3 );
	ExtractOptions o;
	o.polygonMesh = true;
	const MeshReport whole = Analyse( Extract( tree , sphere , o ) );
	ASSERT_TRUE( whole.closed );

	Record record;
	std::vector< std::vector< float > > derivatives;
	PlaneRecord( tree , sphere , 9 , 4 , record , derivatives );
	Range a , b;
	a.slabDepth = b.slabDepth = 4;
	a.slabEnd = b.slabStart = 9 , b.slabEnd = 16;
	a.front = b.back = &record;
	a.frontDerivatives = b.backDerivatives = &derivatives;
	a.copyTopology = b.copyTopology = true;
	const Mesh low = ExtractRange( tree , sphere , a , o ) , high = ExtractRange( tree , sphere , b , o );
	const MeshReport merged = Analyse( MergeByPosition( { &low , &high } ) );
	EXPECT_TRUE( merged.closed );
	EXPECT_TRUE( merged.oriented );
	EXPECT_EQ( merged.euler , 2 );
	EXPECT_EQ( merged.components , 1u );
	// The cut leaves are triangulated differently, the volume barely changes.
	EXPECT_NEAR( merged.signedVolume , whole.signedVolume , 0.01*std::fabs( whole.signedVolume ) );
	// No vertex of either side lies beyond the plane.
	for( const auto &v : low.vertices ) EXPECT_LE( v.position[2] , 9/16.f );
	for( const auto &v : high.vertices ) EXPECT_GE( v.position[2] , 9/16.f );
}

namespace
{
	using Color = Sorvane::DirectSum< float , Point3 >;
	using ColorExtractor = Sorvane::_LevelSetExtractor< 1 , float , 3 , Color >;
	struct Density {};
	struct ColorField {};
	// The density of a vertex is the depth of the leaf found for it, its colour
	// that leaf's centre.
	struct LeafSampler
	{
		void setDepth( int , bool ){}
		void cornerValue( unsigned int , const TreeNode * , unsigned int , bool , float &value , Point3 * ){ value = 0; }
		template< typename Key > float sampleDepth( const Density & , const TreeNode *node , Point3 , Key & ){ return static_cast< float >( node->depth ); }
		template< typename Key > void accumulateData( const ColorField & , Point3 p , int , Key & , Sorvane::ProjectiveData< Color , float > &acc ){ acc.data.template get<0>() += p ; acc.weight += 1; }
	};
	struct ColorVertexStream
	{
		std::vector< std::tuple< Point3 , Point3 , float , Point3 > > vertices;
		std::size_t write( unsigned int , const Point3 &p , const Point3 &g , float d , const Color &c ){ vertices.emplace_back( p , g , d , c.template get<0>() ) ; return vertices.size()-1; }
	};

	// The plane z = 1/2 of the depth-1 cube: one segment in the square at the
	// origin between the vertices on two of its edges, a square with count -1,
	// two with none, a third vertex nothing refers to, a collected list and a
	// pair under keys of their own.
	struct HandRecord
	{
		Tree tree;
		Record record;
		std::vector< std::vector< float > > derivatives;
		Incidence incidence;
		const Key2 kA{ 4 , 3 } , kB{ 3 , 4 } , kFace{ 3 , 3 };
		HandRecord( void )
		{
			UniformTree( tree , 1 );
			AnalyticRecord( tree , PlaneField( 0 , 0 , 1 , 0.5 ) , 1 , 1 , record , derivatives );
			record.vertexPositions = { { 0.5f , 0.3f } , { 0.3f , 0.5f } , { 0.9f , 0.9f } };
			for( SliceRecordValues &v : record.sliceValues ) v.edgeKeys.assign( 4*v.cellIndexData.size() , Key2() ) , v.faceEdges.assign( v.cellIndexData.size() , {} );
			SliceRecordValues &v = record.sliceValues[1];
			const int q0 = v.cellIndexData.nodeOffset;
			// An edge two squares share carries the same key in both.
			v.edgeKeys[ v.cellIndexData.edgeIndex( q0 , 2 ) ] = v.edgeKeys[ v.cellIndexData.edgeIndex( q0+1 , 1 ) ] = kA;
			v.edgeKeys[ v.cellIndexData.edgeIndex( q0 , 3 ) ] = v.edgeKeys[ v.cellIndexData.edgeIndex( q0+2 , 0 ) ] = kB;
			v.faceEdges[ v.cellIndexData.faceIndex( q0 ) ].count = 1;
			v.faceEdges[ v.cellIndexData.faceIndex( q0 ) ].edges[0] = SliceExtractor2::IsoEdge( kA , kB );
			v.faceEdges[ v.cellIndexData.faceIndex( q0+2 ) ].count = 0;
			v.faceEdges[ v.cellIndexData.faceIndex( q0+3 ) ].count = 0;
			v.edgeVertexMap = { { kA , 0 } , { kB , 1 } };
			v.faceEdgeMap[ kFace ] = { SliceExtractor2::IsoEdge( kB , kA ) };
			v.vertexPairMap[ kA ] = kB;
			incidence = NoDataExtractor::SetIncidence( tree , record.tree , 0 , 1 , 1 );
		}
		// The octree cells below (first) and above (second) quadtree child c.
		const TreeNode *cell( int c , bool above ) const { return TreeChild( tree , { c + ( above ? 4 : 0 ) } ); }
	};

	template< typename X , typename Stream , typename Sampler , typename DensityT , typename DataT , typename Zero >
	std::vector< typename X::SlabValues > Import( const HandRecord &h , Stream &stream , Sampler &sampler , const DensityT *density , const DataT *data , const Zero &zero , int minDepth=1 )
	{
		auto tables = SliceTables< X >( h.tree , 1 , 1 , true );
		// Flags from an earlier slice must not survive the import.
		auto &scratch = tables[1].sliceScratch( 1 );
		for( std::size_t i=0 ; i<tables[1].sliceValues( 1 ).cellIndexData.edgeCount() ; i++ ) scratch.edgeSet[i] = 1;
		const Sorvane::LevelSetExtraction::KeyGenerator< 3 > keys( 1 );
		X::CopyIsoStructure( keys , h.record , h.tree , minDepth , 1u , 1u , [&]( int d ) -> typename X::SliceValues & { return tables[d].sliceValues( 1 ); } , [&]( int d ) -> typename X::SliceValues::Scratch & { return tables[d].sliceScratch( 1 ); } ,
			h.incidence , stream , true , sampler , density , data , zero );
		return tables;
	}
}

TEST( BoundarySliceImport , CopiesVerticesKeysSegmentsAndMapsOfAHandMadeRecord )
{
	const HandRecord h;
	VertexStream stream;
	LeafSampler sampler;
	const auto tables = Import< NoDataExtractor >( h , stream , sampler , static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , static_cast< unsigned char >( 0 ) );
	const auto &V = tables[1].sliceValues( 1 );
	const auto &S = tables[1].sliceScratch( 1 );
	// Every vertex once, in order, on the plane, without gradient, density 1.
	ASSERT_EQ( stream.vertices.size() , 3u );
	for( int i=0 ; i<3 ; i++ )
	{
		EXPECT_EQ( stream.vertices[i].position , Point3( h.record.vertexPositions[i][0] , h.record.vertexPositions[i][1] , 0.5f ) );
		EXPECT_EQ( stream.vertices[i].gradient , Point3() );
		EXPECT_EQ( stream.vertices[i].density , 1.f );
	}
	using Key3 = NoDataExtractor::Key;
	auto key3 = []( const Key2 &k ){ return Key3( k[0] , k[1] , 4 ); };
	for( const bool above : { false , true } )
	{
		// Both cells beside the origin's square take its two keys and its segment.
		const int n = h.cell( 0 , above )->nodeData.nodeIndex;
		const int *ei = V.cellIndexData.edgeIndices( n );
		for( int e=0 ; e<4 ; e++ ) EXPECT_EQ( S.edgeSet[ ei[e] ] , e>=2 );
		EXPECT_EQ( V.edgeKeys[ ei[2] ] , key3( h.kA ) );
		EXPECT_EQ( V.edgeKeys[ ei[3] ] , key3( h.kB ) );
		const int f = V.cellIndexData.faceIndices( n )[0];
		EXPECT_TRUE( S.faceSet[f] );
		ASSERT_EQ( V.faceEdges[f].count , 1 );
		EXPECT_EQ( V.faceEdges[f].edges[0].first , key3( h.kA ) );
		EXPECT_EQ( V.faceEdges[f].edges[0].second , key3( h.kB ) );
		// Count -1 leaves the face unset; count 0 sets it without segments.
		EXPECT_FALSE( S.faceSet[ V.cellIndexData.faceIndices( h.cell( 1 , above )->nodeData.nodeIndex )[0] ] );
		const int f2 = V.cellIndexData.faceIndices( h.cell( 2 , above )->nodeData.nodeIndex )[0];
		EXPECT_TRUE( S.faceSet[f2] );
		EXPECT_EQ( V.faceEdges[f2].count , 0 );
	}
	ASSERT_EQ( V.edgeVertexMap.size() , 2u );
	EXPECT_EQ( V.edgeVertexMap.at( key3( h.kB ) ).first , 1 );
	const Point3 p = V.edgeVertexMap.at( key3( h.kB ) ).second.get<0>();
	EXPECT_EQ( p , Point3( 0.3f , 0.5f , 0.5f ) );
	ASSERT_EQ( V.faceEdgeMap.at( key3( h.kFace ) ).size() , 1u );
	EXPECT_EQ( V.faceEdgeMap.at( key3( h.kFace ) )[0].first , key3( h.kB ) );
	EXPECT_EQ( V.vertexPairMap.at( key3( h.kA ) ) , key3( h.kB ) );
}

// With a density estimator and a data field the vertex's leaf is searched: the
// deepest leaf whose closed cell holds the key point, the lowest child on a
// tie; a vertex without key falls back to the space root.
TEST( BoundarySliceImport , DensityAndDataComeFromTheVertexLeaf )
{
	const HandRecord h;
	ColorVertexStream stream;
	LeafSampler sampler;
	const Density density;
	const ColorField field;
	Import< ColorExtractor >( h , stream , sampler , &density , &field , Color( Point3() ) );
	ASSERT_EQ( stream.vertices.size() , 3u );
	const TreeNode *leaf = h.cell( 0 , false ) , *root = h.tree._spaceRoot;
	const std::tuple< const TreeNode * , Point3 > expected[] = { { leaf , Point3( 0.25f , 0.25f , 0.25f ) } , { leaf , Point3( 0.25f , 0.25f , 0.25f ) } , { root , Point3( 0.5f , 0.5f , 0.5f ) } };
	for( int i=0 ; i<3 ; i++ )
	{
		EXPECT_EQ( std::get<1>( stream.vertices[i] ) , Point3() );
		EXPECT_EQ( std::get<2>( stream.vertices[i] ) , static_cast< float >( std::get<0>( expected[i] )->depth ) );
		EXPECT_EQ( std::get<3>( stream.vertices[i] ) , std::get<1>( expected[i] ) );
	}
}

// The finder measures cells at the keys' resolution, also when the keys are
// finer than the tree: brute force over the leaves of an adaptive tree.
TEST( BoundarySliceImport , LeafFinderMatchesBruteForce )
{
	Tree tree;
	BuildTree( tree , 4 , NearSurface( SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) , 1.0 ) , true );
	std::vector< const TreeNode * > leaves;
	tree._spaceRoot->processNodes( [&]( const TreeNode *n ){ if( !n->children.load() ) leaves.push_back( n ); } );
	std::mt19937 random( 7 );
	for( const int maxKeyDepth : { 4 , 6 } )
	{
		SCOPED_TRACE( maxKeyDepth );
		const Sorvane::LevelSetExtraction::KeyGenerator< 3 > keys( maxKeyDepth );
		const std::uint32_t res = 1u<<( maxKeyDepth+2 );
		for( int trial=0 ; trial<300 ; trial++ )
		{
			// Points on the key lattice, a third of them on cell faces of depth 2.
			NoDataExtractor::Key k;
			for( int a=0 ; a<3 ; a++ ) k[a] = trial%3 ? static_cast< std::uint32_t >( random()%( res+1 ) ) : static_cast< std::uint32_t >( random()%5 )*( res/4 );
			int deepest = -1;
			for( const TreeNode *n : leaves )
			{
				int d , off[3];
				tree.depthAndOffset( n , d , off );
				const long long s = maxKeyDepth-d+2;
				bool in = true;
				for( int a=0 ; a<3 ; a++ ) in = in && ( static_cast< long long >( off[a] )<<s )<=k[a] && k[a]<=( static_cast< long long >( off[a]+1 )<<s );
				if( in ) deepest = std::max( deepest , d );
			}
			const TreeNode *found = NoDataExtractor::CopyIsoStructureLeafFinder( keys , tree , tree._spaceRoot , k );
			int d , off[3];
			tree.depthAndOffset( found , d , off );
			ASSERT_TRUE( !found->children.load() ) << k.toString();
			ASSERT_EQ( d , deepest ) << k.toString();
		}
	}
}

TEST( BoundarySliceImportDeathTest , BadRecordsAreFatal )
{
	const std::string block = "\\[ERROR\\][^\n]*FEMTree.LevelSet[^\n]*\n +[^\n]*\n +";
	const auto run = [&]( const std::function< void ( HandRecord & ) > &spoil , int minDepth=1 )
	{
		HandRecord h;
		spoil( h );
		VertexStream stream;
		LeafSampler sampler;
		Import< NoDataExtractor >( h , stream , sampler , static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , static_cast< unsigned char >( 0 ) , minDepth );
		std::exit( 0 );
	};
	const auto none = []( HandRecord & ){};
	EXPECT_EXIT( run( none ) , testing::ExitedWithCode( 0 ) , "" );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.record.sliceValues[1].edgeVertexMap[ h.kFace ] = 3; } ) , testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*FEMTree.LevelSet.2D[^\n]*\n +[^\n]*vertexKeys[^\n]*\n +Unexpected vertex index: 3 <= 3" );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.record.sliceValues[0].edgeVertexMap[ h.kFace ] = -1; } ) , testing::ExitedWithCode( 1 ) , block + "Unexpected vertex index: -1 <= 3" );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.record.sliceValues[1].faceEdges[0].count = 3; } ) , testing::ExitedWithCode( 1 ) , block + "Bad boundary segment count: 3" );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.record.sliceValues[1].cellIndexData.edges[1] = 16; } ) , testing::ExitedWithCode( 1 ) , block + "Boundary edge slot out of range: 16 / 16" );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.record.sliceValues[1].cellIndexData.faces[1] = -2; } ) , testing::ExitedWithCode( 1 ) , block + "Boundary face slot out of range: -2 / 4" );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.record.sliceValues[1].cellIndexData.faces.pop_back(); } ) , testing::ExitedWithCode( 1 ) , block + "Slice node outside the cell index data: " );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.incidence.back().second = 0; } ) , testing::ExitedWithCode( 1 ) , block + "Incidence names a node outside the slice: 0 not in " );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.incidence.pop_back(); } ) , testing::ExitedWithCode( 1 ) , block + "Incidence table too short: [0-9]+ < [0-9]+" );
	EXPECT_EXIT( run( []( HandRecord &h ){ h.record.sliceValues.resize( 1 ); } ) , testing::ExitedWithCode( 1 ) , block + "No boundary slice values at depth: 1" );
}

// Which passes the sweep runs at which depth around a plane that lies on no
// slice of the coarser depths.
TEST( BoundarySliceSweep , StagesAroundAnUnalignedPlane )
{
	const ImplicitField sphere = SphereField( 0.5 , 0.5 , 0.45 , 0.3 );
	auto stages = [&]( const Tree &tree , unsigned int slice , bool back , bool copyTopology )
	{
		Record record;
		std::vector< std::vector< float > > derivatives;
		PlaneRecord( tree , sphere , slice , tree._maxDepth , record , derivatives );
		std::vector< std::string > trace;
		NoDataExtractor::_StageTrace = &trace;
		Range r;
		r.slabDepth = tree._maxDepth , r.slabStart = back ? slice : 0 , r.slabEnd = back ? 1u<<tree._maxDepth : slice;
		( back ? r.back : r.front ) = &record;
		( back ? r.backDerivatives : r.frontDerivatives ) = &derivatives;
		r.copyTopology = copyTopology;
		ExtractRange( tree , sphere , r , {} );
		NoDataExtractor::_StageTrace = nullptr;
		return std::set< std::string >( trace.begin() , trace.end() );
	};
	{
		// Leaves of depths 3 to 5 around the plane 13/32.
		Tree tree;
		BuildTree( tree , 5 , NearSurface( sphere , 1.0 ) , true );
		const std::set< std::string > back = stages( tree , 13 , true , true ) , front = stages( tree , 13 , false , true );
		// The back plane stands for the slice below it at every coarser depth, the
		// front plane for the one above.
		for( const char *s : { "SliceTables 4 6" , "SliceTables 3 3" , "BoundaryCorners 5 13" } ) EXPECT_TRUE( back.count( s ) ) << s;
		for( const char *s : { "SliceTables 4 7" , "SliceTables 3 4" , "BoundaryCorners 5 13" } ) EXPECT_TRUE( front.count( s ) ) << s;
		// The coarse slabs the plane cuts take part on both sides: after the back
		// plane, and as the final slab's climb before the front plane.
		for( const char *s : { "SlabPolygons 4 6" , "SlabPolygons 3 3" } ) EXPECT_TRUE( back.count( s ) && front.count( s ) ) << s;
		EXPECT_TRUE( front.count( "SlabPolygons 5 12" ) );
		EXPECT_FALSE( front.count( "SlabPolygons 5 13" ) );
		EXPECT_FALSE( back.count( "SlabPolygons 5 12" ) );
		// An imported plane runs no vertex, edge or merge pass of its own.
		for( const std::set< std::string > *t : { &back , &front } )
		{
			EXPECT_TRUE( t->count( "ImportSlice 5 13" ) );
			for( const char *s : { "SliceVertices 5 13" , "SliceEdges 5 13" , "MergeSlice 5 13" , "SliceCorners 5 13" } ) EXPECT_FALSE( t->count( s ) ) << s;
		}
	}
	{
		// Computed in place, the plane runs the slice passes as any other.
		Tree tree;
		UniformTree( tree , 4 );
		for( const bool back : { true , false } )
		{
			const std::set< std::string > t = stages( tree , 7 , back , false );
			EXPECT_FALSE( t.count( "ImportSlice 4 7" ) );
			for( const char *s : { "BoundaryCorners 4 7" , "SliceVertices 4 7" , "SliceEdges 4 7" , "MergeSlice 4 7" } ) EXPECT_TRUE( t.count( s ) ) << s;
		}
	}
}

TEST( BoundarySliceSweepDeathTest , UnsupportedPlanesAreFatal )
{
	const std::string block = "\\[ERROR\\][^\n]*FEMTree.LevelSet.3D[^\n]*\n +[^\n]*\n +";
	Tree tree;
	BuildTree( tree , 4 , []( const double low[3] , double , int d ){ return d<3 || low[0]<0.5; } , true );
	const ImplicitField sphere = SphereField( 0.5 , 0.5 , 0.5 , 0.3 );
	Record record;
	std::vector< std::vector< float > > derivatives;
	PlaneRecord( tree , sphere , 9 , 4 , record , derivatives );
	Range r;
	r.slabDepth = 4 , r.slabStart = 9 , r.slabEnd = 16 , r.back = &record , r.backDerivatives = &derivatives;
	// Computed in place, the plane's vertices on the leaves of depth 3 it cuts
	// would lie on their faces, not on the plane.
	EXPECT_EXIT( ExtractRange( tree , sphere , r , {} ) , testing::ExitedWithCode( 1 ) , block + "Boundary slice crosses leaves of depth 3 between its slices: copy its topology" );
	// The slice functions of an import only serve the range's ends.
	const NoDataExtractor::_Boundaries boundaries( tree , &record , nullptr , derivatives , derivatives , true , 1 , 4 , 9 , 16 );
	std::vector< NoDataExtractor::SlabValues > slabValues( 5 );
	VertexStream stream;
	AnalyticCorners corners( tree , sphere );
	EXPECT_EXIT( NoDataExtractor::_ImportBoundarySlice( NoDataExtractor::KeyGenerator( 4 ) , boundaries , boundaries.back , tree , 11 , slabValues , stream , false , corners , static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , static_cast< unsigned char >( 0 ) ) ,
		testing::ExitedWithCode( 1 ) , block + "Could not set coarse slice" );
	// A table the sweep has not set up for the plane is not filled.
	EXPECT_EXIT( NoDataExtractor::_ImportBoundarySlice( NoDataExtractor::KeyGenerator( 4 ) , boundaries , boundaries.back , tree , 9 , slabValues , stream , false , corners , static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , static_cast< unsigned char >( 0 ) ) ,
		testing::ExitedWithCode( 1 ) , block + "Invalid slice: 1 @ 1 : -1" );
}

// The plane's crossings follow its record, not the function being extracted:
// computed in place from the record's corner values or imported, the range's
// vertices on the plane are the record's.
TEST( BoundarySliceSweep , PlaneVerticesFollowTheRecord )
{
	Tree tree;
	UniformTree( tree , 4 );
	const ImplicitField sphere = SphereField( 0.5 , 0.5 , 0.45 , 0.3 ) , other = SphereField( 0.52 , 0.5 , 0.45 , 0.32 );
	Record record;
	std::vector< std::vector< float > > derivatives;
	PlaneRecord( tree , other , 8 , 4 , record , derivatives );
	std::set< std::array< float , 2 > > expected;
	for( const auto &p : record.vertexPositions ) expected.insert( { p[0] , p[1] } );
	for( const bool copyTopology : { false , true } )
	{
		SCOPED_TRACE( copyTopology );
		Range r;
		r.slabDepth = 4 , r.slabStart = 8 , r.slabEnd = 16 , r.back = &record , r.backDerivatives = &derivatives , r.copyTopology = copyTopology;
		const Mesh mesh = ExtractRange( tree , sphere , r , {} );
		std::set< std::array< float , 2 > > onPlane;
		for( const auto &f : mesh.faces ) for( int v : f ) if( mesh.vertices[v].position[2]==0.5f ) onPlane.insert( { mesh.vertices[v].position[0] , mesh.vertices[v].position[1] } );
		EXPECT_EQ( onPlane , expected );
	}
}
