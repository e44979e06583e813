// The envelope's parallel loops against serial runs: rasterisation in the
// three thread-safety modes, the refinement and classification, and the
// envelope stage with erosion (shared marks, Scratch bits set from several
// tasks at once).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "test_envelope_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// Writes the pool's global settings, which stay in force for every later loop until the next
	// call; a count of 0 or 1 also turns the pool off instead of running Async with one task.
	void UseThreads( unsigned int threads ){ ThreadPool::parallelType = threads>1 ? ThreadPool::Async : ThreadPool::None , ThreadPool::threadCount = threads; }

	using Raster = Rasterizer< float , 3 >;

	// (cell, triangle) -> summed piece area; the order within cells depends on timing.
	std::map< std::pair< std::size_t , int > , double > Contents( const Raster::Grid< Raster::SimplexList > &grid )
	{
		std::map< std::pair< std::size_t , int > , double > contents;
		// Summing by key makes the result independent of the order of pieces within a cell, and
		// merges several pieces of one triangle there. Cells without pieces get no entry.
		for( std::size_t c=0 ; c<grid.size() ; c++ ) for( const auto &e : grid[c] ) contents[ { c , e.first } ] += e.second.measure();
		return contents;
	}
	void ExpectSame( const std::map< std::pair< std::size_t , int > , double > &a , const std::map< std::pair< std::size_t , int > , double > &b )
	{
		// This must stop the function on a mismatch: the loop below tests only a's end, so a
		// shorter b would have j run past its end.
		ASSERT_EQ( a.size() , b.size() );
		for( auto i=a.begin() , j=b.begin() ; i!=a.end() ; i++ , j++ )
		{
			ASSERT_EQ( i->first , j->first );
			// Keys must match exactly, but areas added up in another order can round differently,
			// hence the tolerance.
			EXPECT_NEAR( i->second , j->second , 1e-9 );
		}
	}
}

TEST( EnvelopeConcurrency , RasterizerModesMatchSerial )
{
	ThreadPoolSettings settings;
	const EnvelopeMeshData sphere = SphereEnvelope( EnvPoint( .5f , .5f , .5f ) , .4f , 30 , 40 );
	IndexedSimplicialComplex< float , 3 , 2 , int > complex( sphere.vertices , sphere.triangles );
	UseThreads( 1 );
	const auto serial = Contents( Raster::Rasterize( complex , 4 , Raster::ThreadSafety( Raster::ThreadSafety::SINGLE_THREADED ) ) );
	// Each type runs three times, since a race may show up under some task timings and not others.
	for( int repeat=0 ; repeat<3 ; repeat++ ) for( unsigned int type : { 0u , 1u } )
	{
		UseThreads( 8 );
		ExpectSame( Contents( Raster::Rasterize( complex , 4 , Raster::ThreadSafety( type , type==0 ? 2 : 0 ) ) ) , serial );
	}
}

TEST( EnvelopeConcurrency , ClassificationMatchesOneThread )
{
	ThreadPoolSettings settings;
	const EnvelopeMeshData sphere = SphereEnvelope( EnvPoint( .5f , .5f , .5f ) , .3f , 16 , 24 );
	// Each call builds its own tree, so no nodes or flags carry over from one thread count to the
	// next.
	auto classify = [&]( unsigned int threads )
	{
		UseThreads( threads );
		Tree tree( threads );
		GeometryInit::Initialize( *tree._spaceRoot , 2 , []( int , const int * ){ return true; } , tree._firstAllocator() , tree._nodeInitializer );
		const Designators d = GeometryInit::GetGeometryNodeDesignators( tree._spaceRoot , sphere.vertices , sphere.triangles , 2 , 5 , tree.nodeAllocators , tree._nodeInitializer );
		std::map< CellKey , int > types;
		// Designators are indexed by node index, which parallel refinement hands out in no fixed
		// order, so they are re-keyed by cell before trees are compared.
		tree._spaceRoot->processNodes( [&]( const Node *n ){ types[ Key( n ) ] = d[ n->nodeData.nodeIndex ]; } );
		return types;
	};
	const auto serial = classify( 1 );
	// Map equality covers the set of cells too, so a node created in only one of the runs also
	// fails.
	for( int repeat=0 ; repeat<3 ; repeat++ ) EXPECT_EQ( classify( 8 ) , serial );
}

TEST( EnvelopeConcurrency , ErosionMatchesOneThread )
{
	ThreadPoolSettings settings;
	const EnvelopeMesh< float , 3 > mesh = Mesh( CubeEnvelope( .35f , .62f ) );
	// The mesh is shared and const, while the scene is rebuilt per call, so marks left by one run
	// cannot reach the next.
	auto run = [&]( unsigned int threads )
	{
		UseThreads( threads );
		Scene scene( 5 , 400 , threads );
		const Designators d = scene.run( &mesh , 3 , 5 , true );
		std::map< CellKey , int > types;
		scene.tree._spaceRoot->processNodes( [&]( const Node *n ){ types[ Key( n ) ] = d[ n->nodeData.nodeIndex ]; } );
		return types;
	};
	const auto serial = run( 1 );
	for( int repeat=0 ; repeat<3 ; repeat++ ) EXPECT_EQ( run( 8 ) , serial );
}
