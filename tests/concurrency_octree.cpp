/*
 * Races eight threads against octree refinement, sparse per-node data, flag bytes and a growing
 * table, then checks the settled result on the main thread. RunThreads supplies the team and joins
 * it before returning, while StartLine holds threads back until the whole team is there. Nodes
 * take their indices from one atomic counter through AtomicInitializer, so duplicates reveal a
 * lost update. Since timing decides who creates what, the checks rest on what no interleaving may
 * change: cells, counts, distinct indices and stored values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "FEMTree.NodeData.h"
#include "NestedVector.h"
#include "test_octree_node_random_tree.h"

using namespace Sorvane;
using SorvaneTest::Node;
using SorvaneTest::RandomTree;
using SorvaneTest::FreePlainSubtree;

namespace
{
	// AtomicFlagBits gives each thread one bit of an unsigned char, so a count above eight would
	// shift bits out of the byte.
	constexpr unsigned int Threads = 8;

	// Numbers a node with the counter's value before the increment. Copies share the counter
	// through the pointer, so each thread can own one and still draw distinct indices.
	struct AtomicInitializer
	{
		std::atomic< int > *counter;
		int operator()( Node &n ){ n.nodeData.nodeIndex = counter->fetch_add( 1 ) ; return n.nodeData.nodeIndex; }
	};

	// The body is captured by reference, which holds because every thread is joined before return.
	// A failing ASSERT inside the body ends only that thread's call, not the test.
	template< typename Body >
	void RunThreads( Body body )
	{
		std::vector< std::thread > threads;
		for( unsigned int t=0 ; t<Threads ; t++ ) threads.emplace_back( [&,t](){ body( t ); } );
		for( auto &t : threads ) t.join();
	}

	// Spins until every thread has arrived, so the racing calls overlap.
	struct StartLine
	{
		// Never reset, so each race needs a fresh StartLine, and all threads must call wait or the
		// others spin forever.
		std::atomic< unsigned int > arrived{ 0 };
		void wait( void ){ arrived.fetch_add( 1 ) ; while( arrived.load()<Threads ) std::this_thread::yield(); }
	};


	// Keys depend on depth and offset only, so trees numbered in different orders still compare
	// equal.
	std::set< std::uint64_t > Cells( const Node &root )
	{
		std::set< std::uint64_t > cells;
		root.processNodes( [&]( const Node *n ){ cells.insert( SorvaneTest::CellKey( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ); } );
		return cells;
	}
}

// Many threads race to refine the same leaves: one set of children per leaf,
// complete when seen, with distinct indices; losers' plain arrays are freed.
TEST( ConcurrencyOctree , ChildCreationRace )
{
	// Many rounds: a lost race shows only when two threads meet on a leaf.
	for( int round=0 ; round<20 ; round++ )
	{
		// Odd rounds draw children from per-thread allocators; even rounds pass null and get plain
		// arrays, which must be freed at the end of the round.
		const int withAllocators = round & 1;
		std::vector< Allocator< Node > > allocators( Threads );
		for( auto &a : allocators ) a.set( 4096 );
		std::atomic< int > counter{ 0 };
		Node root;
		AtomicInitializer init{ &counter };
		root._initChildren( withAllocators ? &allocators[0] : nullptr , init );
		for( int c=0 ; c<8 ; c++ ) root.children[c]._initChildren( withAllocators ? &allocators[0] : nullptr , init );
		// Collected before the race starts, so the 64 depth-two leaves stay the fixed targets
		// while the tree grows beneath them.
		std::vector< Node * > leaves;
		root.processLeaves( [&]( Node *n ){ leaves.push_back( n ); } );

		std::atomic< int > wins{ 0 };
		StartLine start;
		RunThreads( [&]( unsigned int t )
		{
			AtomicInitializer myInit{ &counter };
			start.wait();
			for( std::size_t i=0 ; i<leaves.size() ; i++ )
			{
				// Starts are staggered by seven leaves: thread 0 begins at leaf 0, thread 1 at
				// leaf 7, so their paths overlap.
				Node *leaf = leaves[ ( i + t*7 ) % leaves.size() ];
				if( leaf->_initChildren_s( withAllocators ? &allocators[t] : nullptr , myInit ) ) wins.fetch_add( 1 );
				// Whoever won, the children are complete.
				Node *c = leaf->children;
				ASSERT_NE( c , nullptr );
				for( int k=0 ; k<8 ; k++ )
				{
					ASSERT_EQ( c[k].parent , leaf );
					ASSERT_EQ( c[k].depth , leaf->depth+1 );
					// Bit 0 of the child number picks the half along the first axis: a leaf at
					// offset 3 gives child 5 the offset 2*3+1 = 7.
					ASSERT_EQ( c[k].offset[0] , 2*leaf->offset[0] + ( k&1 ) );
					ASSERT_GE( c[k].nodeData.nodeIndex , 0 );
				}
			}
		} );
		EXPECT_EQ( wins.load() , (int)leaves.size() );
		// Only distinctness is required, not a gapless range. The root is left out because the
		// initializer never numbered it.
		std::set< int > indices;
		std::size_t count = 0;
		root.processChildNodes( [&]( Node *n ){ indices.insert( n->nodeData.nodeIndex ) ; count++; } );
		EXPECT_EQ( indices.size() , count );
		EXPECT_EQ( count , 8u + 64u + 512u );
		if( !withAllocators ) FreePlainSubtree( root );
	}
}

TEST( ConcurrencyOctree , GetOrCreateOnOneNode )
{
	SparseNodeData< float , UIntPack< 6 , 6 , 6 > > data;
	// One shared node and nodes whose indices cross several index-table blocks.
	Node shared;
	shared.nodeData.nodeIndex = 3*1048576 + 5;
	std::vector< Node > others( 2000 );
	// Indices run from 0 to 1999*1709 = 3416291, and none equals the shared node's 3145733.
	for( std::size_t i=0 ; i<others.size() ; i++ ) others[i].nodeData.nodeIndex = int( i*1709 );
	std::vector< float * > seen( Threads );
	std::vector< std::vector< float * > > seenOthers( Threads , std::vector< float * >( others.size() ) );
	StartLine start;
	RunThreads( [&]( unsigned int t )
	{
		start.wait();
		float *mine = nullptr;
		for( int r=0 ; r<200 ; r++ )
		{
			float *p = data.getOrCreate( &shared );
			if( !mine ) mine = p;
			ASSERT_EQ( p , mine );
			// All threads add to the same float, so a plain += could lose additions. The total of
			// 200*8 = 1600 is exact in a float.
			std::atomic_ref< float >( *p ).fetch_add( 1.f );
		}
		seen[t] = mine;
		for( std::size_t k=0 ; k<others.size() ; k++ )
		{
			// 7 shares no factor with 2000, so each thread visits every node once, in an order
			// shifted by 131 per thread.
			std::size_t i = ( k*7 + t*131 ) % others.size();
			// The initial value depends on the node alone, so it is the same whichever thread
			// creates the entry.
			seenOthers[t][i] = data.getOrCreate( &others[i] , float( i ) );
			ASSERT_EQ( *seenOthers[t][i] , float( i ) );
		}
	} );
	for( unsigned int t=1 ; t<Threads ; t++ ) EXPECT_EQ( seen[t] , seen[0] );
	for( unsigned int t=1 ; t<Threads ; t++ ) EXPECT_EQ( seenOthers[t] , seenOthers[0] );
	EXPECT_EQ( data.size() , 1u + others.size() );
	EXPECT_EQ( *seen[0] , float( 200*Threads ) );
	std::set< long long > dataIndices;
	dataIndices.insert( data.index( &shared ) );
	for( auto &o : others ) dataIndices.insert( data.index( &o ) );
	EXPECT_EQ( dataIndices.size() , 1u + others.size() );
	// 2001 distinct indices with minimum 0 and maximum 2000 leave no gaps.
	EXPECT_EQ( *dataIndices.begin() , 0 );
	EXPECT_EQ( *dataIndices.rbegin() , (long long)others.size() );
}

// Concurrent creating look-ups give the same tree as the same look-ups run serially.
TEST( ConcurrencyOctree , CreatingLookupsMatchSerialBuild )
{
	for( unsigned int seed : { 3u , 8u } )
	{
		RandomTree serial , parallel;
		serial.build( seed , 5 , 0.3 );
		parallel.build( seed , 5 , 0.3 );
		std::mt19937 rng( seed );
		std::vector< std::size_t > targets;
		for( int i=0 ; i<400 ; i++ ) targets.push_back( rng() % serial.nodes.size() );

		{
			Node::NeighborKey< UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > > key3;
			Node::NeighborKey< UIntPack< 2 , 2 , 2 > , UIntPack< 2 , 2 , 2 > > key5;
			key3.set( 5 ) , key5.set( 5 );
			for( std::size_t i=0 ; i<targets.size() ; i++ )
			{
				Node *n = serial.nodes[ targets[i] ];
				if( i%2 ) key5.getNeighbors< true >( n , &serial.allocator , serial.initializer );
				else      key3.getNeighbors< true >( n , &serial.allocator , serial.initializer );
			}
		}

		std::vector< Allocator< Node > > allocators( Threads );
		for( auto &a : allocators ) a.set( 4096 );
		// Continues from the numbering the build reached, so new nodes cannot repeat an existing
		// index.
		std::atomic< int > counter{ parallel.initializer.next };
		StartLine start;
		RunThreads( [&]( unsigned int t )
		{
			AtomicInitializer init{ &counter };
			Node::NeighborKey< UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > > key3;
			Node::NeighborKey< UIntPack< 2 , 2 , 2 > , UIntPack< 2 , 2 , 2 > > key5;
			key3.set( 5 ) , key5.set( 5 );
			start.wait();
			// Every thread walks all targets from a different start, so threads meet on nodes.
			for( std::size_t k=0 ; k<targets.size() ; k++ )
			{
				// With 400 targets, thread t starts at t*50. The parity of i, not k, picks the
				// key, so each target gets the same look-up as in the serial run.
				std::size_t i = ( k + t*targets.size()/Threads ) % targets.size();
				Node *n = parallel.nodes[ targets[i] ];
				if( i%2 ) key5.getNeighbors< true >( n , &allocators[t] , init );
				else      key3.getNeighbors< true >( n , &allocators[t] , init );
			}
		} );
		std::set< std::uint64_t > serialCells = Cells( serial.root ) , parallelCells = Cells( parallel.root );
		EXPECT_EQ( serialCells , parallelCells );
		// Guards against an empty test: the look-ups must really have added nodes.
		EXPECT_GT( serialCells.size() , serial.nodes.size() );
		std::set< int > indices;
		std::size_t count = 0;
		parallel.root.processNodes( [&]( Node *n ){ indices.insert( n->nodeData.nodeIndex ) ; count++; } );
		EXPECT_EQ( indices.size() , count );
	}
}

// Threads setting and clearing different bits of shared flag bytes.
TEST( ConcurrencyOctree , AtomicFlagBits )
{
	std::vector< FEMTreeNodeData > data( 512 );
	for( auto &d : data ) d.flags = FEMTreeNodeData::GhostChildren;
	RunThreads( [&]( unsigned int t )
	{
		const unsigned char bit = (unsigned char)( 1u<<t );
		for( int r=0 ; r<50 ; r++ ) for( auto &d : data )
		{
			d.setFlagAtomic( bit );
			// Thread 6 ends each turn by clearing its own bit, 0x40, so all bits but that one
			// remain: 0xBF. An update that overwrote a neighbour's bit would show here.
			if( t==6 ) d.clearFlagAtomic( bit );
			(void)d.getFlag( FEMTreeNodeData::Scratch );
		}
	} );
	for( auto &d : data ) EXPECT_EQ( d.flags , 0xBF );
}

// Two threads grow one table to different lengths while others read below the
// sizes they observe.
TEST( ConcurrencyOctree , NestedVectorGrowth )
{
	NestedVector< int , 2 , 20 > v;
	std::atomic< bool > done{ false };
	std::atomic< int > grown{ 0 };
	std::vector< std::thread > threads;
	for( int g=0 ; g<2 ; g++ ) threads.emplace_back( [&,g]()
	{
		// Lengths differ by thread: 1, 3, 7 for g=0 and 2, 5, 11 for g=1, so requests often fall
		// below what the other has reached.
		for( std::uint64_t n=1 ; n<=3*1048576 ; n = n*2+g+1 ) v.resize( n+g , 7 );
		v.resize( g ? 3*1048576+11 : 2*1048576 , 7 );
		grown.fetch_add( 1 );
	} );
	for( int r=0 ; r<3 ; r++ ) threads.emplace_back( [&,r]()
	{
		std::mt19937 rng( r );
		while( !done.load() )
		{
			// Read once per batch, so every index stays below a length already observed. Zero is
			// skipped because the modulo needs a nonzero divisor.
			std::uint64_t s = v.size();
			if( !s ) continue;
			for( int k=0 ; k<64 ; k++ ) ASSERT_EQ( v[ rng()%s ] , 7 );
			if( grown.load()==2 ) done = true;
		}
	} );
	for( auto &t : threads ) t.join();
	// The larger request wins whichever grower finishes last, so a shorter resize must not shrink
	// the table.
	EXPECT_EQ( v.size() , 3u*1048576+11 );
	for( std::uint64_t i=0 ; i<v.size() ; i+=4099 ) ASSERT_EQ( v[i] , 7 );
}

// A table already long enough answers without its lock, so lookups that grow
// on demand (the sparse index tables) never queue behind each other.
TEST( ConcurrencyOctree , LongEnoughTableTakesNoLock )
{
	// Makes the table's mutex accessible so the test can hold it itself.
	struct Probe : public NestedVector< int , 2 , 20 >{ using NestedVector< int , 2 , 20 >::_mutex; };
	Probe v;
	v.resize( 1000 , 3 );
	std::atomic< bool > returned{ false } , locked{ false } , released{ false };
	std::thread holder( [&]()
	{
		std::lock_guard< std::mutex > lock( v._mutex );
		locked = true;
		// Held until the resizes below returned; the bound only keeps a blocking
		// resize from hanging the test.
		for( int i=0 ; i<10000 && !returned.load() ; i++ ) std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		released = true;
	} );
	while( !locked.load() ) std::this_thread::yield();
	// Neither call needs growth, so both report the current length, 1000, even for a request of
	// 17, and the fill value 5 is not written.
	const std::uint64_t a = v.resize( 1000 , 5 ) , b = v.resize( 17 , 5 );
	// Must be read before returned is set, since that lets the holder release the lock. A resize
	// that blocked would return only after the holder gave up, making this false.
	const bool whileLocked = !released.load();
	returned = true;
	holder.join();
	EXPECT_TRUE( whileLocked );
	EXPECT_EQ( a , 1000u );
	EXPECT_EQ( b , 1000u );
	EXPECT_EQ( v[999] , 3 );
}
