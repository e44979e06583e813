// The envelope stage of a reconstruction: no envelope does nothing; without
// erosion the designators are the classification's, in the model frame through
// the transform; erosion forces inside exactly the base cells next to a node
// with a normal (brute-force neighbourhoods); the exterior leaves become
// Dirichlet leaves for every signature; the stage line and fatal messages.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "Configurations.h"
#include "test_envelope_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

TEST( EnvelopeConstraints , NoEnvelopeDoesNothing )
{
	Scene scene;
	const std::size_t nodes = scene.tree.countAllNodes();
	::testing::internal::CaptureStdout();
	const Designators d = scene.run( nullptr , 3 , 5 , true , FixedMatrix< float , 4 >::Identity() , true );
	EXPECT_EQ( ::testing::internal::GetCapturedStdout() , "" );
	EXPECT_EQ( d.size() , 0u );
	EXPECT_EQ( scene.tree.countAllNodes() , nodes );
}

TEST( EnvelopeConstraints , WithoutErosionTheClassificationStands )
{
	const EnvelopeMeshData sphere = SphereEnvelope( EnvPoint( .5f , .5f , .5f ) , .35f , 14 , 20 );
	const EnvelopeMesh< float , 3 > mesh = Mesh( sphere );

	// The same classification, made by hand on an identical tree.
	Scene reference;
	GeometryInit::Initialize( *reference.tree._spaceRoot , 3 , []( int , const int * ){ return true; } , reference.tree._firstAllocator() , reference.tree._nodeInitializer );
	const Designators expected = GeometryInit::GetGeometryNodeDesignators( reference.tree._spaceRoot , sphere.vertices , sphere.triangles , 3 , 5 , reference.tree.nodeAllocators , reference.tree._nodeInitializer );

	Scene scene;
	::testing::internal::CaptureStdout();
	const Designators d = scene.run( &mesh , 3 , 5 , false , FixedMatrix< float , 4 >::Identity() , true );
	const std::string out = ::testing::internal::GetCapturedStdout();
	EXPECT_EQ( out.rfind( "#               Initialized envelope constraints: " , 0 ) , 0u ) << out;
	EXPECT_EQ( out.back() , '\n' );
	EXPECT_EQ( scene.leafTypes( d ) , reference.leafTypes( expected ) );
	// Every cell of depth 3 exists.
	std::size_t base = 0;
	scene.tree._spaceRoot->processNodes( [&]( const Node *n ){ if( scene.tree._localDepth( n )==3 ) base++; } );
	EXPECT_EQ( base , 512u );

	// The envelope in a model frame twice as large, mapped back by the transform.
	EnvelopeMesh< float , 3 > large = mesh;
	for( EnvPoint &p : large.vertices ) p = p*2.f + EnvPoint( 1.f , -3.f , 0.f );
	FixedMatrix< float , 4 > xForm = FixedMatrix< float , 4 >::Identity();
	for( int i=0 ; i<3 ; i++ ) xForm( i , i ) = .5f;
	xForm( 0 , 3 ) = -.5f , xForm( 1 , 3 ) = 1.5f;
	Scene mapped;
	EXPECT_EQ( mapped.leafTypes( mapped.run( &large , 3 , 5 , false , xForm ) ) , reference.leafTypes( expected ) );
}

TEST( EnvelopeConstraints , ErosionForcesTheBaseCellsNextToNormals )
{
	// An envelope that cuts through the samples, so that erosion has work on both sides.
	const EnvelopeMeshData cube = CubeEnvelope( .35f , .62f );
	const EnvelopeMesh< float , 3 > mesh = Mesh( cube );
	for( unsigned int baseDepth : { 3u , 4u } )
	{
		SCOPED_TRACE( baseDepth );
		Scene plain , eroded;
		const std::map< CellKey , int > classified = plain.leafTypes( plain.run( &mesh , baseDepth , 5 , false ) );
		const Designators d = eroded.run( &mesh , baseDepth , 5 , true );

		// Brute force: the base node (stored depth baseDepth) above the covering
		// node of each of the 27 same-depth cells around every node with a normal.
		Tree &tree = eroded.tree;
		const CellMap cells( tree );
		std::set< const Node * > forced;
		tree._spaceRoot->processNodes( [&]( const Node *n )
		{
			const Point3 *v = eroded.normals.find( n );
			if( !v || Point3::SquareNorm( *v )==0 ) return;
			for( int dx=-1 ; dx<=1 ; dx++ ) for( int dy=-1 ; dy<=1 ; dy++ ) for( int dz=-1 ; dz<=1 ; dz++ )
				if( const Node *m = cells.covering( n->depth , n->offset[0]+dx , n->offset[1]+dy , n->offset[2]+dz ) )
				{
					while( m->depth>baseDepth ) m = m->parent;
					forced.insert( m );
				}
		} );
		std::size_t forcedBase = 0 , keptBase = 0;
		tree._spaceRoot->processNodes( [&]( const Node *n )
		{
			if( n->depth!=baseDepth ) return true;
			const bool isForced = forced.count( n )>0;
			( isForced ? forcedBase : keptBase )++;
			n->processLeaves( [&]( const Node *l )
			{
				const int type = d[ l->nodeData.nodeIndex ];
				if( isForced ) EXPECT_EQ( type , GeometryInit::INTERIOR );
				else EXPECT_EQ( type , classified.at( Key( l ) ) );
			} );
			return false;
		} );
		EXPECT_GT( forcedBase , 0u );
		EXPECT_GT( keptBase , 0u );
		// Nodes with children summarise their children.
		tree._spaceRoot->processNodes( [&]( const Node *n )
		{
			const Node *c = n->children.load();
			if( !c ) return;
			int i = 0 , e = 0;
			for( int j=0 ; j<8 ; j++ ) i += d[ c[j].nodeData.nodeIndex ]==GeometryInit::INTERIOR , e += d[ c[j].nodeData.nodeIndex ]==GeometryInit::EXTERIOR;
			EXPECT_EQ( d[ n->nodeData.nodeIndex ] , i==8 ? GeometryInit::INTERIOR : e==8 ? GeometryInit::EXTERIOR : GeometryInit::BOUNDARY );
		} );
	}
	{
		// Base depth 1: the space root is the only base node, so everything is inside.
		Scene scene;
		const Designators d = scene.run( &mesh , 1 , 4 , true );
		scene.tree._spaceRoot->processNodes( [&]( const Node *n ){ EXPECT_EQ( d[ n->nodeData.nodeIndex ] , GeometryInit::INTERIOR ); } );
	}
}

TEST( EnvelopeConstraints , FatalMessages )
{
	const EnvelopeMesh< float , 3 > empty;
	EXPECT_EXIT( { Scene scene ; scene.run( &empty , 2 , 4 , true ); } , ::testing::ExitedWithCode( 1 ) , "Leaf node is unknown" );
	// With base depth 0 the envelope is rasterised over a single cell.
	const EnvelopeMesh< float , 3 > cube = Mesh( CubeEnvelope( .3f , .7f ) );
	EXPECT_EXIT( { Scene scene ; scene.run( &cube , 0 , 4 , false ); } , ::testing::ExitedWithCode( 1 ) , "Simplex is not in unit cube: \\( 0.3 , 0.3 , 0.3 \\)" );
	EnvelopeMesh< float , 3 > broken = cube;
	broken.simplices[0][2] = -4;
	EXPECT_EXIT( { Scene scene ; scene.run( &broken , 2 , 4 , false ); } , ::testing::ExitedWithCode( 1 ) , "Simplex index out of range: -4 / 8" );
}

// Exterior leaves become Dirichlet leaves whatever the signature (degree and boundary type).
template< typename Config >
class EnvelopeDirichlet : public ::testing::Test {};
using SignatureTypes = ConfigListAs< AllSignatures , ::testing::Types >::type;
TYPED_TEST_SUITE( EnvelopeDirichlet , SignatureTypes );

TYPED_TEST( EnvelopeDirichlet , ExteriorLeavesBecomeDirichletLeaves )
{
	const EnvelopeMesh< float , 3 > mesh = Mesh( SphereEnvelope( EnvPoint( .5f , .5f , .5f ) , .3f , 10 , 14 ) );
	Scene scene( 4 , 200 );
	Designators d = scene.run( &mesh , 2 , 4 , false );
	std::set< CellKey > exterior;
	scene.tree._spaceRoot->processLeaves( [&]( const Node *n ){ if( d[ n->nodeData.nodeIndex ]==GeometryInit::EXTERIOR ) exterior.insert( Key( n ) ); } );
	ASSERT_GT( exterior.size() , 0u );

	const auto none = std::make_tuple( (RecordingInterpolationInfo *)nullptr );
	scene.tree.template finalizeForMultigrid< 2 , TypeParam::Degree >( 2 , FullDepth{ 2 } , HasNormal{ &scene.normals } , Reconstructor::Poisson::EnvelopeDirichletLeaf( d ) , none , std::make_tuple( &scene.normals , &d ) );

	// A leaf is Dirichlet exactly when it lies in an old exterior leaf's cell:
	// local depth l and offsets o were stored as depth l+1 and offsets o+2^l.
	std::size_t dirichlet = 0;
	scene.tree._spaceRoot->processLeaves( [&]( const Node *n )
	{
		bool expected = false;
		for( const Node *a=n ; a!=scene.tree._spaceRoot->parent ; a=a->parent )
		{
			int local , off[3];
			scene.tree.depthAndOffset( a , local , off );
			if( exterior.count( CellMap::Key( local+1 , off[0]+( 1<<local ) , off[1]+( 1<<local ) , off[2]+( 1<<local ) ) ) ) expected = true;
		}
		EXPECT_EQ( n->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) , expected );
		dirichlet += expected;
	} );
	EXPECT_GT( dirichlet , 0u );
	EXPECT_GT( scene.tree.countDirichletSupportedNodes() , 0u );
}
