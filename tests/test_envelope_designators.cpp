// Node designators against an envelope: on trees around cube and sphere
// envelopes, every leaf away from the surface carries what an analytic inside
// test of its cell says, boundary leaves meet the surface, inward normals swap
// the sides; the pull from finer nodes; and the fatal messages.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_envelope_util.h"
#include "test_finalize_util.h"
#include "test_femtree_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	struct Shape
	{
		const char *name;
		EnvelopeMeshData mesh;
		bool cube;
		// Signed distance of a point to the analytic shape, and how far the mesh may stray from it.
		double distance( const double p[3] ) const
		{
			const double c[] = { .5 , .5 , .5 };
			return cube ? BoxDistance( p , .3 , .7 ) : SphereDistance( p , c , .3 );
		}
		double tolerance( void ) const { return cube ? 1e-6 : .3*( 1-std::cos( std::acos( -1.0 )/16 ) ); }
	};
	std::vector< Shape > Shapes( void )
	{
		return { { "cube" , CubeEnvelope( .3f , .7f ) , true } , { "sphere" , SphereEnvelope( EnvPoint( .5f , .5f , .5f ) , .3f , 16 , 24 ) , false } };
	}

	// Refines a fresh tree's unit cube to R and classifies it against the mesh.
	Designators Classify( Tree &tree , const EnvelopeMeshData &mesh , unsigned int R , unsigned int M )
	{
		GeometryInit::Initialize( *tree._spaceRoot , (int)R , []( int , const int * ){ return true; } , tree._firstAllocator() , tree._nodeInitializer );
		return GeometryInit::GetGeometryNodeDesignators( tree._spaceRoot , mesh.vertices , mesh.triangles , R , M , tree.nodeAllocators , tree._nodeInitializer );
	}

	// Leaves: the analytic side away from the surface; boundary leaves at depth M meeting the mesh.
	void CheckLeaves( Tree &tree , const Designators &designators , const Shape &shape , unsigned int M , bool flipped )
	{
		std::size_t checked = 0;
		tree._spaceRoot->processLeaves( [&]( const Node *n )
		{
			ASSERT_LT( (std::size_t)n->nodeData.nodeIndex , designators.size() );
			const auto type = designators[ n->nodeData.nodeIndex ];
			double c[3];
			const double w = CellCenter( n , 1 , c );
			ASSERT_NE( type , GeometryInit::UNKNOWN );
			if( type==GeometryInit::BOUNDARY )
			{
				EXPECT_EQ( tree._localDepth( n ) , (int)M );
				double lo[3] , hi[3];
				for( int d=0 ; d<3 ; d++ ) lo[d] = c[d]-w/2 , hi[d] = c[d]+w/2;
				bool meets = false;
				for( std::size_t i=0 ; i<shape.mesh.triangles.size() && !meets ; i++ ) meets = BoxTriangleOverlap( lo , hi , 1e-6 , shape.mesh[i] );
				EXPECT_TRUE( meets );
				return;
			}
			const double dist = shape.distance( c );
			if( std::fabs( dist )<=w*std::sqrt( 3.0 )/2 + shape.tolerance() ) return;
			checked++;
			const bool inside = ( dist<0 )!=flipped;
			EXPECT_EQ( type , inside ? GeometryInit::INTERIOR : GeometryInit::EXTERIOR ) << shape.name << " cell at " << c[0] << " " << c[1] << " " << c[2] << " width " << w;
		} );
		EXPECT_GT( checked , 20u );
		EXPECT_EQ( designators[ tree._spaceRoot->nodeData.nodeIndex ] , GeometryInit::BOUNDARY );
		// Nodes with children summarise them.
		tree._spaceRoot->processNodes( [&]( const Node *n )
		{
			const Node *ch = n->children.load();
			if( !ch ) return;
			int i = 0 , e = 0;
			for( int j=0 ; j<8 ; j++ ) i += designators[ ch[j].nodeData.nodeIndex ]==GeometryInit::INTERIOR , e += designators[ ch[j].nodeData.nodeIndex ]==GeometryInit::EXTERIOR;
			EXPECT_EQ( designators[ n->nodeData.nodeIndex ] , i==8 ? GeometryInit::INTERIOR : e==8 ? GeometryInit::EXTERIOR : GeometryInit::BOUNDARY );
		} );
	}
}

TEST( Designators , LeavesMatchTheAnalyticInsideTest )
{
	struct Depths { unsigned int R , M; };
	for( const Shape &s : Shapes() ) for( Depths depths : { Depths{ 2 , 4 } , Depths{ 3 , 5 } , Depths{ 4 , 4 } } ) for( bool flip : { false , true } )
	{
		SCOPED_TRACE( std::string( s.name ) + " M=" + std::to_string( depths.M ) + ( flip ? " inward" : "" ) );
		Shape shape = s;
		if( flip ) shape.mesh.flip();
		Tree tree( 2 );
		const Designators designators = Classify( tree , shape.mesh , depths.R , depths.M );
		// One entry per index up to the largest in the subtree.
		int maxIndex = -1;
		tree._spaceRoot->processNodes( [&]( const Node *n ){ maxIndex = std::max( maxIndex , n->nodeData.nodeIndex ); } );
		EXPECT_EQ( designators.size() , (std::size_t)maxIndex+1 );
		ExpectConsistent( *tree._spaceRoot );
		CheckLeaves( tree , designators , s , depths.M , flip );
	}
}

TEST( Designators , PullFromFiner )
{
	Tree tree( 1 );
	GeometryInit::Initialize( *tree._spaceRoot , 2 , []( int , const int * ){ return true; } , tree._firstAllocator() , tree._nodeInitializer );
	Designators designators( tree._nodeCount.load() );
	// Leaves of child 0 of the space root exterior, the rest interior.
	Node *c = tree._spaceRoot->children.load();
	tree._spaceRoot->processLeaves( [&]( const Node *n ){ designators[ n->nodeData.nodeIndex ] = n->parent==c ? GeometryInit::EXTERIOR : GeometryInit::INTERIOR; } );
	GeometryInit::PullGeometryNodeDesignatorsFromFiner( tree._spaceRoot , designators );
	EXPECT_EQ( designators[ c[0].nodeData.nodeIndex ] , GeometryInit::EXTERIOR );
	for( int i=1 ; i<8 ; i++ ) EXPECT_EQ( designators[ c[i].nodeData.nodeIndex ] , GeometryInit::INTERIOR );
	EXPECT_EQ( designators[ tree._spaceRoot->nodeData.nodeIndex ] , GeometryInit::BOUNDARY );

	// A depth limit (stored depth 2) stops above the leaves: child 0 keeps what it has.
	designators[ c[0].nodeData.nodeIndex ] = GeometryInit::INTERIOR;
	GeometryInit::PullGeometryNodeDesignatorsFromFiner( tree._spaceRoot , designators , 2 );
	EXPECT_EQ( designators[ tree._spaceRoot->nodeData.nodeIndex ] , GeometryInit::INTERIOR );

	// Unindexed nodes are skipped; a node whose children are unindexed keeps its designator.
	const int saved = c[1].nodeData.nodeIndex;
	c[1].nodeData.nodeIndex = -1;
	GeometryInit::PullGeometryNodeDesignatorsFromFiner( &c[1] , designators );
	c[1].nodeData.nodeIndex = saved;
	Node *g = c[2].children.load();
	std::vector< int > savedChildren;
	for( int i=0 ; i<8 ; i++ ) savedChildren.push_back( g[i].nodeData.nodeIndex ) , g[i].nodeData.nodeIndex = -1;
	designators[ c[2].nodeData.nodeIndex ] = GeometryInit::EXTERIOR;
	GeometryInit::PullGeometryNodeDesignatorsFromFiner( &c[2] , designators );
	EXPECT_EQ( designators[ c[2].nodeData.nodeIndex ] , GeometryInit::EXTERIOR );
	for( int i=0 ; i<8 ; i++ ) g[i].nodeData.nodeIndex = savedChildren[i];

	// A leaf still unknown is fatal.
	designators[ g[3].nodeData.nodeIndex ] = GeometryInit::UNKNOWN;
	EXPECT_EXIT( GeometryInit::PullGeometryNodeDesignatorsFromFiner( tree._spaceRoot , designators ) , ::testing::ExitedWithCode( 1 ) , "Should not have unknown nodes" );
}

TEST( Designators , Errors )
{
	const EnvelopeMeshData outside = CubeEnvelope( 1.2f , 1.6f );
	EXPECT_EXIT( { Tree tree( 1 ) ; Classify( tree , outside , 2 , 3 ); } , ::testing::ExitedWithCode( 1 ) , "Leaf node is unknown" );
	EXPECT_EXIT( { Tree tree( 1 ) ; Classify( tree , EnvelopeMeshData() , 2 , 3 ); } , ::testing::ExitedWithCode( 1 ) , "Leaf node is unknown" );
	const EnvelopeMeshData cube = CubeEnvelope( .3f , .7f );
	EXPECT_EXIT( { Tree tree( 1 ) ; Classify( tree , cube , 0 , 3 ); } , ::testing::ExitedWithCode( 1 ) , "Simplex is not in unit cube: " );
	EXPECT_EXIT( { Tree tree( 1 ) ; Classify( tree , cube , 3 , 2 ); } , ::testing::ExitedWithCode( 1 ) , "Regular grid depth cannot excceed maximum depth: 3 <= 2" );
	EnvelopeMeshData broken = cube;
	broken.triangles[5][1] = 8;
	EXPECT_EXIT( { Tree tree( 1 ) ; Classify( tree , broken , 2 , 3 ); } , ::testing::ExitedWithCode( 1 ) , "Simplex index out of range: 8 / 8" );

	// Degenerate triangles (repeated vertices, NaN) are skipped, not fatal.
	EnvelopeMeshData degenerate = cube;
	degenerate.vertices.push_back( EnvPoint( std::nanf( "" ) , .5f , .5f ) );
	degenerate.triangles.push_back( EnvIndex( 0 , 0 , 0 ) );
	degenerate.triangles.push_back( EnvIndex( 8 , 1 , 2 ) );
	Tree tree( 1 );
	const Designators designators = Classify( tree , degenerate , 2 , 4 );
	const Shape shape{ "cube" , cube , true };
	CheckLeaves( tree , designators , shape , 4 , false );
}
