// The extraction driver: the order of its stages over depths, its checks and
// warning, and the reproducers of the faults it guards against (stale keys,
// endless loop walks, degenerate trees, NaN values, oversized vertex counts,
// repeated corner evaluations).
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>

#include "Configurations.h"
#include "test_level_set_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;
using E = NoDataExtractor;

namespace
{
	std::vector< std::string > Trace( const Tree &tree , const ImplicitField &f )
	{
		std::vector< std::string > trace;
		E::_StageTrace = &trace;
		Extract( tree , f );
		E::_StageTrace = nullptr;
		return trace;
	}
	std::vector< std::string > Only( const std::vector< std::string > &trace , const std::string &stage )
	{
		std::vector< std::string > out;
		for( const std::string &s : trace ) if( s.rfind( stage+" " , 0 )==0 ) out.push_back( s.substr( stage.size()+1 ) );
		return out;
	}
	size_t Count( const std::string &text , const std::string &what )
	{
		size_t n = 0;
		for( size_t p=text.find( what ) ; p!=std::string::npos ; p=text.find( what , p+1 ) ) n++;
		return n;
	}
}

// Tree depth 2, full depth 1: the merges and slab set-ups of the sweep, as
// (depth, index) pairs in order.
TEST( LevelSetDriver , StageOrderForDepthTwoFullDepthOne )
{
	Tree tree;
	BuildTree( tree , 2 , []( const double low[3] , double , int d ){ return d==0 || ( low[0]==0 && low[1]==0 && low[2]==0 ); } , false );
	ASSERT_EQ( tree._maxDepth , 2 );
	const std::vector< std::string > trace = Trace( tree , SphereField( 0.3 , 0.3 , 0.3 , 0.2 ) );
	const std::vector< std::string > merges = [&](){ std::vector< std::string > m ; for( const std::string &s : trace ) if( s.rfind( "Merge" , 0 )==0 ) m.push_back( s ) ; return m; }();
	EXPECT_EQ( merges , ( std::vector< std::string >{
		"MergeSlice 2 0" , "MergeSlice 1 0" ,
		"MergeSlice 2 1" , "MergeXSlice 2 0" ,
		"MergeSlice 2 2" , "MergeSlice 1 1" , "MergeXSlice 2 1" , "MergeXSlice 1 0" ,
		"MergeSlice 2 3" , "MergeXSlice 2 2" ,
		"MergeSlice 2 4" , "MergeSlice 1 2" , "MergeXSlice 2 3" , "MergeXSlice 1 1" } ) );
	EXPECT_EQ( Only( trace , "SlabTables" ) , ( std::vector< std::string >{ "2 0" , "1 0" , "2 1" , "2 2" , "1 1" , "2 3" } ) );
	EXPECT_EQ( Only( trace , "SlabPolygons" ) , ( std::vector< std::string >{ "2 0" , "2 1" , "1 0" , "2 2" , "2 3" , "1 1" } ) );
	EXPECT_EQ( Only( trace , "SliceCorners" ) , Only( trace , "SliceTables" ) );
	EXPECT_EQ( Only( trace , "XSliceVertices" ) , Only( trace , "SlabPolygons" ) );
	// Copies from finer depths run only below the tree depth: the edge stages
	// visit depth 1 after depth 2 within one step.
	EXPECT_EQ( Only( trace , "SliceEdges" ) , Only( trace , "SliceTables" ) );
	// Every stage of a step precedes the polygons of that step.
	const auto firstPolygons = std::find( trace.begin() , trace.end() , "SlabPolygons 2 0" );
	const auto slice1Merge = std::find( trace.begin() , trace.end() , "MergeSlice 2 1" );
	EXPECT_LT( slice1Merge , firstPolygons );
}

TEST( LevelSetDriver , StatsText )
{
	E::Stats s;
	EXPECT_EQ( s.toString() , "Corners / Vertices / Edges / Surface / Set Table: 0.0 / 0.0 / 0.0 / 0.0 / 0.0 (s)" );
	s.cornersTime = 0.51 , s.verticesTime = 1.0 , s.edgesTime = 2.34 , s.surfaceTime = 0.06 , s.setTableTime = 3.0;
	EXPECT_EQ( s.toString() , "Corners / Vertices / Edges / Surface / Set Table: 0.5 / 1.0 / 2.3 / 0.1 / 3.0 (s)" );
}

TEST( LevelSetDriverDeathTest , MaxKeyDepth )
{
	Tree tree;
	UniformTree( tree , 3 );
	ExtractOptions o;
	o.maxKeyDepth = 2;
	EXPECT_EXIT( Extract( tree , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) , o ) , testing::ExitedWithCode( 1 ) , "Max key depth has to be at least tree depth: 3 <= 2" );
	// Equal depths, and a finer key lattice, give the same mesh.
	o.maxKeyDepth = 3;
	const auto a = Canonical( Extract( tree , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) , o ) );
	o.maxKeyDepth = 6;
	EXPECT_TRUE( Canonical( Extract( tree , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) , o ) )==a );
}

// Corner values on the plane z = 1/2 are exactly the iso-value: every vertex
// there is clamped, and one warning reports the total.
TEST( LevelSetDriver , BadRootWarning )
{
	Tree tree;
	UniformTree( tree , 2 );
	ExtractOptions o;
	o.addBarycenter = false;
	testing::internal::CaptureStderr();
	const Mesh mesh = Extract( tree , PlaneField( 0 , 0 , 1 , 0.5 ) , o );
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ( Count( err , "bad average roots: " ) , 1u );
	EXPECT_NE( err.find( "bad average roots: " + std::to_string( E::badRootCount.load() ) ) , std::string::npos );
	EXPECT_EQ( E::badRootCount.load() , mesh.vertices.size() );
	for( const MeshVertex &v : mesh.vertices ) EXPECT_EQ( v.position[2] , 0.5f );
	EXPECT_EQ( Count( err , "[WARNING]" ) , 1u );
	testing::internal::CaptureStderr();
	Extract( tree , PlaneField( 0 , 0 , 1 , 0.4 ) );
	EXPECT_EQ( testing::internal::GetCapturedStderr() , "" );
	EXPECT_EQ( E::badRootCount.load() , 0u );
}

// Every corner point of the leaves is evaluated once, however many leaves,
// depths and threads share it.
TEST( LevelSetDriver , EachCornerEvaluatedOnce )
{
	const ImplicitField f = SphereField( 0.47 , 0.5 , 0.52 , 0.3 );
	for( bool adaptive : { false , true } )
	{
		Tree tree;
		if( adaptive ) BuildTree( tree , 5 , NearSurface( f , 1.0 , 2 ) , false );
		else UniformTree( tree , 4 );
		std::set< std::array< long long , 3 > > points;
		const int M = tree._maxDepth;
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			const TreeNode *n = tree._sortedNodes.treeNodes[i];
			if( !n->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) || !n->isLeaf() ) continue;
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			for( int c=0 ; c<8 ; c++ ) points.insert( { ( off[0]+( c&1 ) )*1ll<<( M-d ) , ( off[1]+( (c>>1)&1 ) )*1ll<<( M-d ) , ( off[2]+( c>>2 ) )*1ll<<( M-d ) } );
		}
		AnalyticCorners corners( tree , f );
		VertexStream vs;
		FaceStream fs;
		DenseNodeData< float , UIntPack< 6 , 6 , 6 > > coefficients( 1 );
		const std::vector< std::vector< float > > none;
		E::Extract( UIntPack< 6 , 6 , 6 >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , M , static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , coefficients , 0.f , 0u , 0u , 1u , vs , fs , static_cast< unsigned char >( 0 ) , false , false , true , false , false , nullptr , nullptr , none , none , false , corners );
		EXPECT_EQ( corners.evaluations.load() , points.size() ) << ( adaptive ? "adaptive" : "uniform" );
	}
}

// The full depth read from the sorted table by depths against the tree's own
// walk: trees with their shallowest leaves under ghost children (absent from
// the table), raised roots, and boxes of slab ranges, on one and many threads.
TEST( LevelSetDriver , FullDepthMatchesTheTreeWalk )
{
	ThreadPoolSettings restore;
	// Depth 4 everywhere but under the first depth-2 cell, which stops at 3.
	const auto shallowCorner = []( const double low[3] , double width , int depth ){ return depth<3 || !( low[0]<0.25 && low[1]<0.25 && low[2]<0.25 && width<0.25 ); };
	struct Case { const char *name ; bool raise , ghost; };
	const Case cases[] = { { "adaptive" , false , false } , { "ghost" , false , true } , { "raised" , true , false } , { "raised ghost" , true , true } };
	for( const Case &c : cases )
	{
		Tree tree;
		BuildTree( tree , 4 , shallowCorner , false , c.raise );
		if( c.ghost )
		{
			for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
			{
				TreeNode *n = tree._sortedNodes.treeNodes[i];
				int d , off[3];
				tree.depthAndOffset( n , d , off );
				if( d==2 && !off[0] && !off[1] && !off[2] ) n->nodeData.setFlag( FEMTreeNodeData::GhostChildren , true );
			}
			tree._sortAndReindex();
		}
		// The shallow corner decides it, under ghost children too (the table alone
		// would give 4); a raised root's outer leaves give 0.
		const int all[3] = { 0 , 0 , 0 } , one[3] = { 1 , 1 , 1 };
		EXPECT_EQ( E::_FullDepth( tree , 0 , all , one ) , c.raise ? 0 : 3 ) << c.name;
		const int boxes[][3] = { { 0 , 0 , 1 } , { 1 , 0 , 2 } , { 2 , 1 , 3 } , { 2 , 2 , 4 } , { 3 , 0 , 1 } , { 4 , 5 , 6 } };
		for( const auto &b : boxes ) for( ThreadPool::ParallelType type : { ThreadPool::None , ThreadPool::OpenMP } )
		{
			ThreadPool::parallelType = type , ThreadPool::threadCount = 4;
			const int r = 1<<b[0] , begin[3] = { 0 , 0 , b[1] } , end[3] = { r , r , b[2] };
			EXPECT_EQ( E::_FullDepth( tree , b[0] , begin , end ) , tree.getFullDepth( b[0] , begin , end ) ) << c.name << " box " << b[0] << " [" << b[1] << "," << b[2] << ")";
		}
	}
}

// A leaf's neighbour bits, read once per slab in place of its window, against
// a naive map of the cells by depth and offset: the corner owner is the first
// active leaf (y, then x, ascending) of the slab's four cells at the corner,
// and a face is finer where the same-depth cell across it has active children.
// The cached entry of a position serves that position only.
TEST( LevelSetDriver , LeafNeighbourBitsMatchANaiveMap )
{
	const ImplicitField f = SphereField( 0.45 , 0.52 , 0.5 , 0.28 );
	for( bool raise : { false , true } )
	{
		Tree tree;
		BuildTree( tree , 5 , NearSurface( f , 0.7 , 1 ) , false , raise );
		std::map< std::array< int , 4 > , const TreeNode * > cells;
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			const TreeNode *n = tree._sortedNodes.treeNodes[i];
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			cells[ { d , off[0] , off[1] , off[2] } ] = n;
		}
		auto at = [&]( int d , int x , int y , int z ) -> const TreeNode * { auto it = cells.find( { d , x , y , z } ) ; return it==cells.end() ? nullptr : it->second; };
		E::OneRingKey key;
		key.set( tree._maxDepth + tree._depthOffset );
		std::size_t leaves = 0 , owners = 0 , finer = 0;
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			const TreeNode *n = tree._sortedNodes.treeNodes[i];
			if( !E::_IsActiveLeaf( n ) ) continue;
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			std::uint32_t expected = 0;
			for( unsigned int c=0 ; c<8 ; c++ )
			{
				const int cx = c&1 , cy = (c>>1)&1;
				const TreeNode *owner = nullptr;
				for( int dy=cy-1 ; dy<=cy && !owner ; dy++ ) for( int dx=cx-1 ; dx<=cx && !owner ; dx++ )
				{
					const TreeNode *m = at( d , off[0]+dx , off[1]+dy , off[2] );
					if( m && E::_IsActiveLeaf( m ) ) owner = m;
				}
				if( owner==n ) expected |= 1u<<c;
			}
			for( unsigned int face=0 ; face<6 ; face++ )
			{
				// The face's normal axis is the one its corners agree on.
				int o[3] = { 0 , 0 , 0 };
				for( int a=0 ; a<3 ; a++ )
				{
					int sum = 0;
					for( unsigned int j=0 ; j<4 ; j++ ) sum += ( E::Cube::ElementCorner( E::Cube::Element< 2 >( face ) , j ).index>>a ) & 1;
					if( sum==0 ) o[a] = -1;
					else if( sum==4 ) o[a] = 1;
				}
				const TreeNode *m = at( d , off[0]+o[0] , off[1]+o[1] , off[2]+o[2] );
				if( m && E::_IsFiner( m ) ) expected |= 1u<<( 8+face );
			}
			EXPECT_EQ( E::_NeighborBits( key.getNeighbors( n ) ) , expected ) << "node " << i << " at depth " << d << ( raise ? ", raised root" : "" );
			// A table entry of another position is replaced, a matching one read back.
			std::uint64_t entry = ( static_cast< std::uint64_t >( i+2 )<<32 ) | ~expected;
			EXPECT_EQ( E::_LeafBits( &entry , static_cast< int >( i ) , i , n , key ) , expected );
			entry = ( static_cast< std::uint64_t >( i+1 )<<32 ) | ( expected ^ 1u );
			EXPECT_EQ( E::_LeafBits( &entry , static_cast< int >( i ) , i , n , key ) , expected ^ 1u );
			leaves++ , owners += std::popcount( expected & 0xFFu ) , finer += std::popcount( expected>>8 );
		}
		// The fixture has owned corners, shared corners and finer faces.
		EXPECT_GT( owners , 0u );
		EXPECT_LT( owners , 8*leaves );
		EXPECT_GT( finer , 0u );
	}
}

namespace
{
	// Corner values that name their evaluator, so that a corner evaluated by
	// another owner changes the table.
	struct OwnerCorners
	{
		void setDepth( int , bool ){}
		void cornerValue( unsigned int , const TreeNode *node , unsigned int corner , bool , float &value , Point3 *gradient )
		{
			value = static_cast< float >( node->nodeData.nodeIndex*8 + static_cast< int >( corner ) );
			if( gradient ) *gradient = Point3( value , -value , 1.f );
		}
	};

	// The depths where slice s of the finest depth is a slice, finest first.
	template< typename F >
	void SliceWalk( const Tree &tree , int s , F &&f ){ for( int d=tree._maxDepth , i=s ; d>=0 ; d-- , i>>=1 ){ f( d , i ) ; if( i & 1 ) break; } }

	std::vector< E::SlabValues > CornerTables( const Tree &tree , int s , bool gradients )
	{
		std::vector< E::SlabValues > v( tree._maxDepth+1 );
		SliceWalk( tree , s , [&]( int d , int i )
		{
			E::SliceValues &t = v[d].sliceValues( i );
			t.cellIndexData.set( tree._sortedNodes , d+tree._depthOffset , E::_GlobalIndex( tree , d , i ) );
			t.reset( i , gradients );
			v[d].sliceScratch( i ).reset( t.cellIndexData );
		} );
		return v;
	}
}

// Both sides of a slice in one call set its tables as the two one-sided calls
// one after another do: every corner has the same owner, the same hand-downs
// reach the coarser slices, and the cases agree, on one thread or many.
TEST( LevelSetDriver , BothSidesCornerPassMatchesOneSideAfterTheOther )
{
	ThreadPoolSettings restore;
	const std::size_t grain = LevelSetExtraction::MinNodesPerThread;
	Tree tree;
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< double > u( 0 , 1 );
	BuildTree( tree , 4 , [&]( const double * , double , int d ){ return d<1 || u( rng )<0.55; } , false );
	const int D = tree._maxDepth;
	const float iso = static_cast< float >( tree._sortedNodes.size()*4 );
	for( const int s : { 0 , 4 , 7 , 8 , 12 , 1<<D } ) for( const bool gradients : { false , true } )
	{
		SCOPED_TRACE( "slice " + std::to_string( s ) + ( gradients ? ", gradients" : "" ) );
		ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
		OwnerCorners corners;
		auto expected = CornerTables( tree , s , gradients );
		SliceWalk( tree , s , [&]( int d , int i )
		{
			if( i>0 ) E::SetSliceCornerValuesAndMCIndices( tree , corners , 2 , iso , d , 0 , i , HyperCube::HIGH , expected );
			if( i<(1<<d) ) E::SetSliceCornerValuesAndMCIndices( tree , corners , 2 , iso , d , 0 , i , HyperCube::LOW , expected );
		} );
		for( const unsigned int threads : { 1u , 8u } )
		{
			ThreadPool::threadCount = threads , ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::chunkSize = 1;
			LevelSetExtraction::MinNodesPerThread = 1;
			auto actual = CornerTables( tree , s , gradients );
			SliceWalk( tree , s , [&]( int d , int i ){ E::SetSliceCornerValuesAndMCIndicesBothSides( tree , corners , 2 , iso , d , 0 , i , actual ); } );
			std::size_t set = 0;
			SliceWalk( tree , s , [&]( int d , int i )
			{
				const E::SliceValues &e = expected[d].sliceValues( i ) , &a = actual[d].sliceValues( i );
				const auto &es = expected[d].sliceScratch( i ) , &as = actual[d].sliceScratch( i );
				ASSERT_EQ( a.cellIndexData.cornerCount() , e.cellIndexData.cornerCount() ) << "depth " << d;
				for( std::size_t q=0 ; q<e.cellIndexData.cornerCount() ; q++ )
				{
					ASSERT_EQ( as.cornerSet[q] , es.cornerSet[q] ) << "depth " << d << ", corner " << q;
					if( !es.cornerSet[q] ) continue;
					set++;
					EXPECT_EQ( a.cornerValues[q] , e.cornerValues[q] ) << "depth " << d << ", corner " << q << ", " << threads << " threads";
					if( gradients ){ for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( a.cornerGradients[q][k] , e.cornerGradients[q][k] ); }
				}
				for( std::size_t r=0 ; r<e.cellIndexData.size ; r++ )
				{
					const TreeNode *n = tree._sortedNodes.treeNodes[ e.cellIndexData.nodeOffset + static_cast< int >( r ) ];
					if( n && E::_IsActiveLeaf( n ) ){ EXPECT_EQ( a.mcIndices[r] , e.mcIndices[r] ) << "depth " << d << ", node " << n->nodeData.nodeIndex; }
				}
			} );
			EXPECT_GT( set , 0u );
		}
	}
	LevelSetExtraction::MinNodesPerThread = grain;
}

// A tree that is only its space root: one cell, extracted at depth 0.
TEST( LevelSetDriver , SingleCellTree )
{
	Tree tree;
	tree._sortAndReindex();
	ASSERT_EQ( tree._maxDepth , 0 );
	E::Stats stats;
	const Mesh empty = Extract( tree , SphereField( 0.5 , 0.5 , 0.5 , 0.2 ) , {} , &stats );
	EXPECT_TRUE( empty.faces.empty() );
	const Mesh quad = Extract( tree , PlaneField( 0.1 , 0.2 , 1 , 0.5 ) );
	EXPECT_EQ( quad.vertices.size() , 4u );
	EXPECT_EQ( quad.faces.size() , 2u );
}

TEST( LevelSetDriverDeathTest , NonFiniteCornerOnCrossedEdge )
{
	Tree tree;
	UniformTree( tree , 2 );
	ImplicitField f = PlaneField( 0 , 0 , 1 , 0.3 );
	// The corner (1/2,1/2,1/4) lies below the plane's iso-value; as a NaN it is
	// "not below", so its edge down to z = 0 is crossed.
	f.value = []( const double p[3] ){ return ( p[0]==0.5 && p[1]==0.5 && p[2]==0.25 ) ? std::nan( "" ) : p[2]-0.3; };
	EXPECT_EXIT( Extract( tree , f ) , testing::ExitedWithCode( 1 ) , "Non-finite iso-vertex between corner values: " );
}

namespace
{
	// A vertex stream whose indices no longer fit a 32-bit int.
	struct HugeVertexStream
	{
		std::size_t write( unsigned int , const Point3 & , const Point3 & , float ){ return std::size_t( 1 )<<31; }
	};
}

TEST( LevelSetDriverDeathTest , VertexIndexBeyond32Bits )
{
	Tree tree;
	UniformTree( tree , 2 );
	AnalyticCorners corners( tree , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) );
	HugeVertexStream vs;
	FaceStream fs;
	DenseNodeData< float , UIntPack< 6 , 6 , 6 > > coefficients( 1 );
	const std::vector< std::vector< float > > none;
	EXPECT_EXIT( E::Extract( UIntPack< 6 , 6 , 6 >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , 2 , static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , coefficients , 0.f , 0u , 0u , 1u , vs , fs , static_cast< unsigned char >( 0 ) , false , false , true , false , false , nullptr , nullptr , none , none , false , corners ) ,
		testing::ExitedWithCode( 1 ) , "Vertex index exceeds the 32-bit range: 2147483648" );
}

namespace
{
	// The tables of one depth-1 slab, set up as the driver does.
	struct SlabFixture
	{
		Tree tree;
		std::vector< E::SlabValues > slabValues;
		SlabFixture( void ) : slabValues( 2 )
		{
			UniformTree( tree , 1 );
			E::SlabValues &v = slabValues[1];
			for( int s=0 ; s<=1 ; s++ )
			{
				v.sliceValues( s ).cellIndexData.set( tree._sortedNodes , 1+tree._depthOffset , E::_GlobalIndex( tree , 1 , s ) );
				v.sliceValues( s ).reset( s , false );
				v.sliceScratch( s ).reset( v.sliceValues( s ).cellIndexData );
			}
			v.xSliceValues( 0 ).cellIndexData.set( tree._sortedNodes , 1+tree._depthOffset , E::_GlobalIndex( tree , 1 , 0 ) );
			v.xSliceValues( 0 ).reset( 0 );
			v.xSliceScratch( 0 ).reset( v.xSliceValues( 0 ).cellIndexData );
		}
	};
}

// Reset gives every edge key of the slice the unset key, also when the array
// is reused; a flagged half without a key counts as carrying no vertex.
TEST( LevelSetDriver , NoStaleEdgeKeys )
{
	SlabFixture fx;
	E::SliceValues &slice = fx.slabValues[1].sliceValues( 0 );
	ASSERT_GT( slice.cellIndexData.edgeCount() , 0u );
	for( std::size_t j=0 ; j<slice.cellIndexData.edgeCount() ; j++ ) slice.edgeKeys[j] = LevelSetExtraction::Key< 3 >( 1 , 2 , 3 );
	const LevelSetExtraction::Key< 3 > *array = slice.edgeKeys;
	slice.reset( 2 , false );
	EXPECT_EQ( slice.edgeKeys , array );
	for( std::size_t j=0 ; j<slice.cellIndexData.edgeCount() ; j++ ) EXPECT_FALSE( slice.edgeKeys[j].isSet() );
	slice.reset( 0 , false );

	// Depth 0 (the space root, subdivided) over the depth-1 slice 0: one half of
	// the root's edge 0 is flagged without a key, the other carries key K.
	std::vector< E::SlabValues > &sv = fx.slabValues;
	const Tree &tree = fx.tree;
	sv[0].sliceValues( 0 ).cellIndexData.set( tree._sortedNodes , tree._depthOffset , E::_GlobalIndex( tree , 0 , 0 ) );
	sv[0].sliceValues( 0 ).reset( 0 , false );
	sv[0].sliceScratch( 0 ).reset( sv[0].sliceValues( 0 ).cellIndexData );
	const TreeNode *children = tree._spaceRoot->children.load();
	E::SliceValues &fine = sv[1].sliceValues( 0 );
	const int j0 = fine.cellIndexData.edgeIndices( children[0].nodeData.nodeIndex )[0] , j1 = fine.cellIndexData.edgeIndices( children[1].nodeData.nodeIndex )[0];
	const LevelSetExtraction::Key< 3 > K( 7 , 0 , 0 );
	sv[1].sliceScratch( 0 ).edgeSet[j0] = 1;
	sv[1].sliceScratch( 0 ).edgeSet[j1] = 1 , fine.edgeKeys[j1] = K;
	E::CopyFinerSliceIsoEdgeKeys( tree , 0 , 0 , 0 , HyperCube::LOW , sv );
	const int j = sv[0].sliceValues( 0 ).cellIndexData.edgeIndices( tree._spaceRoot->nodeData.nodeIndex )[0];
	EXPECT_EQ( sv[0].sliceScratch( 0 ).edgeSet[j] , 1 );
	EXPECT_EQ( sv[0].sliceValues( 0 ).edgeKeys[j] , K );
	for( const auto &list : sv[0].sliceScratch( 0 ).vertexPairLists ) EXPECT_TRUE( list.empty() );
}

// Pairs that lead back and forth without reaching a segment: the walk stops
// with the loop-closing error instead of running forever.
TEST( LevelSetDriverDeathTest , LoopWalkIsBounded )
{
	auto run = []( void )
	{
		SlabFixture fx;
		E::SlabValues &v = fx.slabValues[1];
		auto setAll = []( unsigned char *flags , std::size_t n ){ for( std::size_t i=0 ; i<n ; i++ ) flags[i] = 1; };
		for( int s=0 ; s<=1 ; s++ )
		{
			setAll( v.sliceScratch( s ).faceSet , v.sliceValues( s ).cellIndexData.faceCount() );
			for( std::size_t i=0 ; i<v.sliceValues( s ).cellIndexData.faceCount() ; i++ ) v.sliceValues( s ).faceEdges[i].count = 0;
		}
		setAll( v.xSliceScratch( 0 ).faceSet , v.xSliceValues( 0 ).cellIndexData.faceCount() );
		for( std::size_t i=0 ; i<v.xSliceValues( 0 ).cellIndexData.faceCount() ; i++ ) v.xSliceValues( 0 ).faceEdges[i].count = 0;
		const TreeNode *cell = fx.tree._sortedNodes.treeNodes[ fx.tree.nodesBegin( 1 ) ];
		const LevelSetExtraction::Key< 3 > a( 1 , 0 , 0 ) , b( 2 , 0 , 0 ) , c( 3 , 0 , 0 );
		auto &face = v.sliceValues( 0 ).faceEdges[ v.sliceValues( 0 ).cellIndexData.faceIndices( cell->nodeData.nodeIndex )[0] ];
		face.count = 1 , face.edges[0] = E::IsoEdge( b , a );
		v.sliceValues( 0 ).vertexPairMap[a] = c , v.sliceValues( 0 ).vertexPairMap[c] = a;
		const LevelSetExtraction::KeyGenerator< 3 > keys( 1 );
		const E::ExtractFaceKeyKernel faceKey{ fx.tree , keys , 1 , 0 , 2 };
		VertexStream vs;
		FaceStream fs;
		E::SetLevelSet( keys , faceKey , fx.tree , 1 , 0 , v.sliceValues( 0 ) , v.sliceValues( 1 ) , v.xSliceValues( 0 ) , v.sliceScratch( 0 ) , v.sliceScratch( 1 ) , v.xSliceScratch( 0 ) , vs , fs , false , true , false );
	};
	EXPECT_EXIT( run() , testing::ExitedWithCode( 1 ) , "Failed to close loop for node\\[" );
}

// The signature only selects the interior test of the corner source; every
// signature extracts the same closed sphere.
template< typename Config > struct LevelSetSignatures : public testing::Test {};
using SignatureTypes = ConfigListAs< AllSignatures , ::testing::Types >::type;
TYPED_TEST_SUITE( LevelSetSignatures , SignatureTypes );
TYPED_TEST( LevelSetSignatures , SphereIsClosed )
{
	Tree tree;
	BuildTree( tree , 4 , NearSurface( SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) , 1.0 , 2 ) , false );
	ExtractOptions o;
	o.nonLinearFit = true;
	const MeshReport r = Analyse( Extract< TypeParam::S >( tree , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) , o ) );
	EXPECT_TRUE( r.closed && r.oriented );
	EXPECT_EQ( r.euler , 2 );
}

namespace
{
	// A stand-in data field and density estimator reached through the corner
	// source: the colour is the sampling point, the density its x.
	struct ColorField {};
	struct Density {};
	struct SampledCorners : public AnalyticCorners
	{
		using AnalyticCorners::AnalyticCorners;
		template< typename Key > float sampleDepth( const Density & , const TreeNode * , Point3 p , Key & ){ return p[0]; }
		template< typename Key , typename Data > void accumulateData( const ColorField & , Point3 p , int , Key & , ProjectiveData< Data , float > &acc )
		{
			acc.data.template get<0>() += p * 2.f;
			acc.weight += 2.f;
		}
	};
	template< typename Data >
	struct DataVertexStream
	{
		std::vector< std::pair< Point3 , Data > > vertices;
		std::mutex mutex;
		bool sampledDensity = false;
		std::size_t write( unsigned int , const Point3 &p , const Point3 & , float d , const Data &data )
		{
			std::lock_guard< std::mutex > lock( mutex );
			vertices.push_back( { p , data } );
			EXPECT_EQ( d , sampledDensity ? p[0] : 1.f );
			return vertices.size()-1;
		}
	};
}

TEST( LevelSetDriver , DataKinds )
{
	using Color = DirectSum< float , Point< float , 3 > >;
	using Dynamic = DirectSum< float , Point< float > >;
	Tree tree;
	UniformTree( tree , 3 );
	const ImplicitField sphere = SphereField( 0.5 , 0.5 , 0.5 , 0.3 );
	ExtractOptions o;
	o.addBarycenter = false;
	const std::size_t plain = Extract( tree , sphere , o ).vertices.size();
	DenseNodeData< float , UIntPack< 6 , 6 , 6 > > coefficients( 1 );
	const std::vector< std::vector< float > > none;
	{
		// Colour with a data field: the data is taken at the centre of the cell.
		SampledCorners corners( tree , sphere );
		DataVertexStream< Color > vs;
		vs.sampledDensity = true;
		FaceStream fs;
		const ColorField field;
		const Density density;
		_LevelSetExtractor< 1 , float , 3 , Color >::Extract( UIntPack< 6 , 6 , 6 >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , 3 , &density , &field , coefficients , 0.f , 0u , 0u , 1u , vs , fs , Color() , false , false , false , false , false , nullptr , nullptr , none , none , false , corners );
		ASSERT_EQ( vs.vertices.size() , plain );
		for( const auto &[p,c] : vs.vertices )
			for( int i=0 ; i<3 ; i++ )
			{
				// The centre of a cell of width 1/8 that has p on its boundary.
				const float v = c.get<0>()[i];
				EXPECT_NEAR( std::fmod( v*16 , 2.f ) , 1.f , 1e-4 );
				EXPECT_LE( std::fabs( v-p[i] ) , 1/16.f + 1e-6f );
			}
	}
	{
		// Dynamic data without a field: every vertex carries the empty vector.
		AnalyticCorners corners( tree , sphere );
		DataVertexStream< Dynamic > vs;
		FaceStream fs;
		_LevelSetExtractor< 1 , float , 3 , Dynamic >::Extract( UIntPack< 6 , 6 , 6 >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , 3 , static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , coefficients , 0.f , 0u , 0u , 1u , vs , fs , Dynamic() , false , false , true , false , false , nullptr , nullptr , none , none , false , corners );
		EXPECT_GT( vs.vertices.size() , plain );
		for( const auto &v : vs.vertices ) EXPECT_EQ( v.second.get<0>().dimension() , 0u );
	}
}
