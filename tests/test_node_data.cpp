#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "FEMTree.NodeData.h"
#include "Geometry.h"
#include "test_octree_node_random_tree.h"
#include "test_thread_util.h"

using namespace Sorvane;
using SorvaneTest::Node;
using SorvaneTest::RandomTree;

namespace
{
	using Normals = SparseNodeData< Point< float , 3 > , UIntPack< 6 , 6 , 6 > >;
	using Densities = SparseNodeData< float , UIntPack< 6 , 6 , 6 > >;
	using Designators = DenseNodeData< unsigned char , UIntPack< 0 , 0 , 0 > >;

	// Renumbers the tree's nodes in a random order, leaving some without an index,
	// and returns the new-to-old map.
	std::vector< int > Renumber( RandomTree &tree , std::mt19937 &rng )
	{
		std::vector< Node * > order = tree.nodes;
		std::shuffle( order.begin() , order.end() , rng );
		std::vector< int > map;
		for( Node *n : order )
		{
			if( rng()%7==0 ){ n->nodeData.nodeIndex = -1 ; continue; }
			map.push_back( n->nodeData.nodeIndex );
			n->nodeData.nodeIndex = (int)map.size()-1;
		}
		// New nodes, and an old index far beyond every table.
		map.push_back( -1 );
		map.push_back( 1<<24 );
		return map;
	}
}

TEST( SparseNodeData , LookupsAndCreation )
{
	Normals normals;
	Node a , b;
	a.nodeData.nodeIndex = 5;
	b.nodeData.nodeIndex = 2000000;
	EXPECT_EQ( normals.size() , 0u );
	EXPECT_EQ( normals.find( &a ) , nullptr );
	EXPECT_EQ( normals._indices.size() , 0u );          // find never grows the table
	EXPECT_EQ( normals.index( nullptr ) , -1 );

	Point< float , 3 > *pa = normals.getOrCreate( &a );
	EXPECT_EQ( normals.size() , 1u );
	EXPECT_EQ( normals.index( &a ) , 0 );
	EXPECT_EQ( (*pa)[0] , 0.f );
	EXPECT_EQ( normals._indices.size() , 6u );
	EXPECT_EQ( normals.find( &b ) , nullptr );
	// The first index just past the table: no entry, and no growth.
	Node edge;
	edge.nodeData.nodeIndex = 6;
	EXPECT_EQ( normals.find( &edge ) , nullptr );
	EXPECT_EQ( normals.index( &edge ) , -1 );
	EXPECT_EQ( normals._indices.size() , 6u );

	Point< float , 3 > *pb = normals.getOrCreate( &b , Point< float , 3 >( 1.f , 2.f , 3.f ) );
	EXPECT_EQ( normals.index( &b ) , 1 );
	EXPECT_EQ( normals.at( 1 )[2] , 3.f );
	EXPECT_EQ( normals.getOrCreate( &a ) , pa );         // existing entry, not a new one
	EXPECT_EQ( normals.getOrCreate( &b , Point< float , 3 >( 9.f , 9.f , 9.f ) ) , pb );
	EXPECT_EQ( normals.size() , 2u );
	EXPECT_EQ( (*pb)[0] , 1.f );

	Node unindexed;
	EXPECT_EQ( normals.find( &unindexed ) , nullptr );
	EXPECT_EQ( normals.index( &unindexed ) , -1 );

	// Moving swaps both tables.
	Normals moved( std::move( normals ) );
	EXPECT_EQ( moved.size() , 2u );
	EXPECT_EQ( normals.size() , 0u );
	EXPECT_EQ( moved.find( &b ) , pb );
	EXPECT_EQ( normals.find( &b ) , nullptr );
}

TEST( SparseNodeData , RemapAgainstPointerOracle )
{
	std::mt19937 rng( 5 );
	RandomTree tree;
	tree.build( 21 , 4 );
	Densities density;
	std::map< const Node * , float > oracle;
	for( Node *n : tree.nodes ) if( rng()%3 )
	{
		float v = float( rng()%100000 );
		*density.getOrCreate( n ) = v;
		oracle[n] = v;
	}
	const std::size_t entries = density.size();
	std::vector< int > map = Renumber( tree , rng );
	density._remapIndices( map.data() , map.size() );
	EXPECT_EQ( density.size() , entries );                  // the data are untouched
	EXPECT_EQ( density._indices.size() , map.size() );
	for( Node *n : tree.nodes )
	{
		const float *v = density.find( n );
		auto it = oracle.find( n );
		if( n->nodeData.nodeIndex<0 || it==oracle.end() ) EXPECT_EQ( v , nullptr );
		else{ ASSERT_NE( v , nullptr ) ; EXPECT_EQ( *v , it->second ); }
	}
	Node fresh;
	fresh.nodeData.nodeIndex = (int)map.size()-2;   // map -1
	EXPECT_EQ( density.find( &fresh ) , nullptr );
	fresh.nodeData.nodeIndex = (int)map.size()-1;   // map beyond the old table
	EXPECT_EQ( density.find( &fresh ) , nullptr );
}

TEST( DenseNodeData , RemapCopyAndLookups )
{
	std::mt19937 rng( 9 );
	RandomTree tree;
	tree.build( 4 , 4 );
	Designators designators( tree.nodes.size() - 3 );         // the last nodes lie outside
	std::map< const Node * , unsigned char > oracle;
	for( Node *n : tree.nodes ) if( unsigned char *d = designators.find( n ) )
	{
		*d = 1 + rng()%3;
		oracle[n] = *d;
	}
	EXPECT_EQ( oracle.size() , tree.nodes.size()-3 );
	EXPECT_EQ( designators.index( nullptr ) , -1 );
	const Node *last = *std::max_element( tree.nodes.begin() , tree.nodes.end() , []( const Node *a , const Node *b ){ return a->nodeData.nodeIndex<b->nodeData.nodeIndex; } );
	EXPECT_EQ( designators.find( last ) , nullptr );

	Designators copy( designators );
	EXPECT_EQ( copy.size() , designators.size() );
	EXPECT_NE( copy._data , designators._data );

	std::vector< int > map = Renumber( tree , rng );
	designators._remapIndices( map.data() , map.size() );
	EXPECT_EQ( designators.size() , map.size() );
	for( Node *n : tree.nodes ) if( n->nodeData.nodeIndex>=0 )
	{
		auto it = oracle.find( n );
		EXPECT_EQ( designators[ n->nodeData.nodeIndex ] , it==oracle.end() ? 0 : it->second );
	}
	EXPECT_EQ( designators[ map.size()-1 ] , 0 );
	EXPECT_EQ( designators[ map.size()-2 ] , 0 );

	Designators empty;
	Designators emptyCopy( empty );
	EXPECT_EQ( emptyCopy.size() , 0u );
	EXPECT_EQ( emptyCopy._data , nullptr );

	DenseNodeData< float , UIntPack< 3 , 3 , 3 > > zeros( 4 );
	for( std::size_t i=0 ; i<4 ; i++ ) EXPECT_EQ( zeros[i] , 0.f );
}

// The index table's remap runs in blocks inside the table's leaves of 2^20
// entries: a long table ending past a leaf and in mid-block, serially and on
// eight threads, maps every new index to its old entry, and new nodes, old
// indices beyond the table and old indices without entry to none.
TEST( SparseNodeData , LongRemapAcrossLeaves )
{
	SorvaneTest::ThreadPoolSettings restore;
	const std::size_t leaf = std::size_t(1)<<20 , n = 2*leaf + 12345;
	for( const auto &[ type , threads ] : { std::pair{ ThreadPool::None , 1u } , std::pair{ ThreadPool::OpenMP , 8u } } )
	{
		ThreadPool::parallelType = type , ThreadPool::threadCount = threads;
		Densities density;
		// Old index j has entry j/2 when j is even, none when it is odd.
		density._indices.resize( n , -1 );
		for( std::size_t j=0 ; j<n ; j+=2 ) density._indices[j] = (int)( j/2 );
		// New index i: old (5i+1) mod n, except every 9th (new) and every 17th (beyond the old table).
		const std::size_t m = n+31;
		std::vector< int > map( m );
		for( std::size_t i=0 ; i<m ; i++ ) map[i] = i%9==0 ? -1 : i%17==0 ? (int)( n+i ) : (int)( ( 5*i+1 )%n );
		density._remapIndices( map.data() , m );
		ASSERT_EQ( density._indices.size() , m );
		std::size_t wrong = 0;
		for( std::size_t i=0 ; i<m ; i++ )
		{
			const int old = map[i];
			const int expected = old>=0 && (std::size_t)old<n && old%2==0 ? old/2 : -1;
			if( density._indices[i]!=expected ) wrong++;
		}
		EXPECT_EQ( wrong , 0u ) << threads << " threads";
	}
}

TEST( SparseNodeData , HasNonZeroNormal )
{
	RandomTree tree;
	tree.build( 1 , 5 , 0.0 , 5 );       // complete to depth 5
	Normals normals;
	Node *deep = tree.at( 5 , 17 , 3 , 30 );
	ASSERT_NE( deep , nullptr );
	// Zero normals anywhere do not count.
	for( Node *n : tree.nodes ) if( n->depth==3 ) normals.getOrCreate( n );
	EXPECT_FALSE( normals.hasNonZeroNormal( &tree.root ) );
	*normals.getOrCreate( deep ) = Point< float , 3 >( 0.f , 0.f , -1e-30f );
	for( const Node *n=deep ; n ; n=n->parent ) EXPECT_TRUE( normals.hasNonZeroNormal( n ) );
	EXPECT_FALSE( normals.hasNonZeroNormal( tree.at( 5 , 17 , 3 , 31 ) ) );
	EXPECT_FALSE( normals.hasNonZeroNormal( tree.at( 1 , 0 , 0 , 0 ) ) );
	Node *other = tree.at( 4 , 0 , 0 , 0 );
	*normals.getOrCreate( other ) = Point< float , 3 >( std::numeric_limits< float >::quiet_NaN() , 0.f , 0.f );
	EXPECT_TRUE( normals.hasNonZeroNormal( tree.at( 1 , 0 , 0 , 0 ) ) );
}

TEST( SparseNodeDataDeathTest , NodeWithoutIndex )
{
	auto create = [](){ Densities d ; Node n ; d.getOrCreate( &n ); };
	EXPECT_EXIT( create() , ::testing::ExitedWithCode( 1 ) , "Node has no index: -1" );
}

// Long tables of plain values are zeroed and remapped by the pool on huge
// pages, short ones and those on one thread as before: on both sides of the
// length bound, serially and on eight threads, a new table is zero, a remap
// copies every mapped entry and zeroes the new and out-of-range ones, and a
// vector filled after the pool faulted it in holds its copies.
TEST( DenseNodeData , LongTablesZeroAndRemapOnThePool )
{
	SorvaneTest::ThreadPoolSettings restore;
	const std::size_t bound = NodeDataInternal::PooledFillSize;
	for( const auto &[ type , threads ] : { std::pair{ ThreadPool::None , 1u } , std::pair{ ThreadPool::OpenMP , 8u } } )
		for( std::size_t n : { bound-1 , bound+5 } )
		{
			ThreadPool::parallelType = type , ThreadPool::threadCount = threads;
			DenseNodeData< double , UIntPack< 0 , 0 , 0 > > data( n );
			ASSERT_EQ( data.size() , n );
			EXPECT_EQ( std::count( data._data , data._data+n , 0. ) , (std::ptrdiff_t)n ) << n << " entries, " << threads << " threads";
			for( std::size_t i=0 ; i<n ; i++ ) data._data[i] = (double)i + 0.5;
			// New entry i holds old entry (7i+3) mod n, except every 11th (new) and every 13th (beyond the old table).
			const std::size_t m = n+17;
			std::vector< int > map( m );
			for( std::size_t i=0 ; i<m ; i++ ) map[i] = i%11==0 ? -1 : i%13==0 ? (int)( n+i ) : (int)( ( 7*i+3 )%n );
			data._remapIndices( map.data() , m );
			ASSERT_EQ( data.size() , m );
			std::size_t wrong = 0;
			for( std::size_t i=0 ; i<m ; i++ ) if( data._data[i]!=( map[i]>=0 && (std::size_t)map[i]<n ? (double)map[i] + 0.5 : 0. ) ) wrong++;
			EXPECT_EQ( wrong , 0u ) << n << " entries, " << threads << " threads";
			// The renumbering map's fill: faulted in by the pool, then n copies, over a used vector too.
			std::vector< int > filled = { 1 , 2 , 3 };
			NodeDataInternal::AssignOnThePool( filled , n , -1 );
			EXPECT_EQ( filled.size() , n );
			EXPECT_EQ( std::count( filled.begin() , filled.end() , -1 ) , (std::ptrdiff_t)n ) << n << " entries, " << threads << " threads";
		}
}
