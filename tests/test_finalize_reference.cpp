// The finalisation's results pinned across implementations: digests of the
// node tables, flags and indices of a few fixed trees (sphere, torus and
// volume samples; plain and envelope forms) under serial and parallel loop
// settings, and the sorted node table against the plain serial build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <tuple>
#include <vector>

#include "test_finalize_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	struct Digest
	{
		std::uint64_t h = 1469598103934665603ull;
		void add( std::int64_t v ){ for( int b=0 ; b<8 ; b++ ){ h ^= ( std::uint64_t( v )>>( 8*b ) ) & 0xFF ; h *= 1099511628211ull; } }
		void add( const Node *n ){ add( n->depth ) , add( n->offset[0] ) , add( n->offset[1] ) , add( n->offset[2] ) , add( n->nodeData.flags ) , add( n->nodeData.nodeIndex ); }
	};

	enum Shape { Sphere , Torus , Volume };
	enum Form { Plain , Envelope1 , Envelope2 };

	SampleSet Samples( Shape shape )
	{
		switch( shape )
		{
			case Sphere: return SphereSamples( 3000 , 0.3f , 5 );
			case Torus: return TorusSamples( 3000 , 0.25f , 0.1f , 6 );
			default: return VolumeSamples( 1500 , 7 );
		}
	}

	// Every node in pre-order, the sorted table with its slice starts, and the
	// returned map where it names a node that predates the call (nodes made in
	// parallel draw their indices in no fixed order).
	std::uint64_t FinalizedDigest( Shape shape , Form form )
	{
		Tree tree( 3 );
		NormalField normals;
		SampleSet samples = Samples( shape );
		SampleIntoTree( tree , samples , 6 , normals , 5 );
		Designators designators( tree._nodeCount.load() );
		tree._spaceRoot->processLeaves( [&]( const Node *n )
		{
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			if( 2*off[0]>=(1<<d) && 3*off[1]<(1<<d) ) designators[ n->nodeData.nodeIndex ] = FEMTreeInitializer< 3 , float >::EXTERIOR;
		} );
		const int oldCount = tree._nodeCount.load();
		const auto none = std::make_tuple( (RecordingInterpolationInfo *)nullptr );
		std::vector< int > map;
		switch( form )
		{
			case Plain: map = tree.finalizeForMultigrid< 2 , 2 >( 3 , FullDepth{ 3 } , HasNormal{ &normals } , none , std::make_tuple( &normals ) ) ; break;
			case Envelope1: map = tree.finalizeForMultigrid< 2 , 1 >( 2 , FullDepth{ 2 } , HasNormal{ &normals } , ExteriorLeaf{ &designators } , none , std::make_tuple( &normals , &designators ) ) ; break;
			case Envelope2: map = tree.finalizeForMultigrid< 2 , 2 >( 2 , FullDepth{ 3 } , HasNormal{ &normals } , ExteriorLeaf{ &designators } , none , std::make_tuple( &normals , &designators ) ) ; break;
		}
		Digest digest;
		tree._root.processNodes( [&]( const Node *n ){ digest.add( n ); } );
		const SortedTreeNodes< 3 > &sorted = tree._sortedNodes;
		digest.add( sorted.levels );
		for( int d=0 ; d<sorted.levels ; d++ ) for( int s=0 ; s<=(1<<d) ; s++ ) digest.add( sorted.sliceStart[d][s] );
		for( std::size_t i=0 ; i<sorted.size() ; i++ ) digest.add( sorted[i] );
		for( int m : map ) digest.add( m<oldCount ? m : -2 );
		digest.add( tree._maxDepth ) , digest.add( tree._depthOffset );
		return digest.h;
	}
}

// Computed with the serial implementation the finalisation had before it was
// parallelised; any change to nodes, flags or indices shows here. Since the
// raised root hands the old level's indices to the cells they belong to, the
// map entries of local depth 0 differ from that implementation's (all else is
// the same).
TEST( FinalizeReference , NodeTablesMatchTheRecordedDigests )
{
	struct Case { Shape shape; Form form; std::uint64_t digest; };
	const Case cases[] =
	{
		{ Sphere , Plain , 0x8ae8a4646149b04cull } ,
		{ Sphere , Envelope1 , 0x303067585e942d2cull } ,
		{ Sphere , Envelope2 , 0xfe57db688cba938cull } ,
		{ Torus , Plain , 0x92545a427849b944ull } ,
		{ Torus , Envelope2 , 0xf0a9eced01b6c554ull } ,
		{ Volume , Plain , 0x56078c7fcf713cb2ull } ,
		{ Volume , Envelope1 , 0x3dbffcc7fb081a78ull } ,
	};
	struct Setting { ThreadPool::ParallelType type; unsigned int threads; };
	const Setting settings[] = { { ThreadPool::None , 1 } , { ThreadPool::OpenMP , 4 } , { ThreadPool::Async , 3 } };
	ThreadPoolSettings restore;
	for( const Setting &setting : settings ) for( const Case &c : cases )
	{
		ThreadPool::parallelType = setting.type , ThreadPool::threadCount = setting.threads;
		const std::uint64_t digest = FinalizedDigest( c.shape , c.form );
		EXPECT_EQ( digest , c.digest ) << "shape " << c.shape << ", form " << c.form << ", " << setting.threads << " threads: 0x" << std::hex << digest;
	}
}

// Ghost children, negative indices and unbalanced subtrees: the table, the
// renumbering and the map equal the serial build's at every thread count.
TEST( FinalizeReference , SortedTableMatchesTheSerialBuild )
{
	ThreadPoolSettings restore;
	for( Shape shape : { Sphere , Torus , Volume } ) for( unsigned int threads : { 1u , 2u , 5u } )
	{
		ThreadPool::parallelType = threads>1 ? ThreadPool::OpenMP : ThreadPool::None , ThreadPool::threadCount = threads;
		Tree tree( 1 );
		NormalField normals;
		SampleSet samples = Samples( shape );
		SampleIntoTree( tree , samples , 6 , normals , 5 );
		tree._raiseRoot();
		tree._init();
		std::mt19937 rng( 11+shape );
		tree._root.processNodes( [&]( Node *n )
		{
			if( n->hasChildren() && rng()%9==0 ) n->nodeData.setFlag( FEMTreeNodeData::GhostChildren );
			if( rng()%7==0 ) n->nodeData.nodeIndex = -1 - static_cast< int >( rng()%3 );
		} );
		const SerialSortedTable reference( tree._root );
		std::vector< int > map;
		tree._sortedNodes.set( tree._root , map );
		const SortedTreeNodes< 3 > &sorted = tree._sortedNodes;
		ASSERT_EQ( sorted.levels , static_cast< int >( reference.sliceStart.size() ) );
		for( int d=0 ; d<sorted.levels ; d++ ) for( int s=0 ; s<=(1<<d) ; s++ ) ASSERT_EQ( sorted.sliceStart[d][s] , reference.sliceStart[d][s] ) << d << " " << s;
		ASSERT_EQ( sorted.size() , reference.nodes.size() );
		for( std::size_t i=0 ; i<sorted.size() ; i++ )
		{
			ASSERT_EQ( sorted[i] , reference.nodes[i] ) << i;
			ASSERT_EQ( sorted[i]->nodeData.nodeIndex , static_cast< int >( i ) );
		}
		EXPECT_EQ( map , reference.map ) << shape << " " << threads;
	}
}
