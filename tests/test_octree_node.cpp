/*
 * Checks tree nodes, the block allocator that supplies them and the byte records they are written
 * as, against values worked out by hand or gathered by a second route. Most tests grow a tree
 * through _initChildren, whose initializer numbers children as they are made, so nodeIndex reveals
 * creation order and also keys the tables that compare traversals. Nodes taken from an Allocator
 * live in its blocks and go with them, while children made without one must be freed by the test.
 * Fatal errors are checked in death tests, which expect exit code 1 and a message giving the
 * refused value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "test_octree_node_random_tree.h"

using namespace Sorvane;
using SorvaneTest::Node;
using SorvaneTest::CountingInitializer;
using SorvaneTest::RandomTree;
using SorvaneTest::FreePlainSubtree;

namespace
{
	// Collects the bytes written, counting them the way the file stream does.
	struct MemoryStream : public BinaryStream
	{
		std::vector< unsigned char > bytes;
		// One entry per call, so a test can check how the output was split into writes as well as
		// its content.
		std::vector< std::size_t > writes;
		bool read( void * , std::size_t ) override { return false; }
		bool write( const void *buffer , std::size_t size ) override
		{
			// The counter is the base's, but each override has to advance it; the record test
			// compares it with the bytes collected.
			ioBytes += size;
			writes.push_back( size );
			const unsigned char *b = static_cast< const unsigned char * >( buffer );
			bytes.insert( bytes.end() , b , b+size );
			return true;
		}
	};

}

TEST( OctreeNode , FreshNodeAndRecordLayout )
{
	Node n;
	EXPECT_EQ( n.depth , 0 );
	for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( n.offset[d] , 0 );
	EXPECT_EQ( n.parent , nullptr );
	EXPECT_EQ( n.children.load() , nullptr );
	EXPECT_EQ( n.nodeData.flags , 0 );
	// The record buffers further down are 32 bytes too, and eight siblings make a 256-byte write.
	EXPECT_EQ( sizeof( Node ) , 32u );
	EXPECT_EQ( Node::MaxDepth , 16 );
}

TEST( OctreeNode , ChildCreationNumbersChildren )
{
	Allocator< Node > allocator ; allocator.set( 4096 );
	CountingInitializer init;
	Node root;
	// The root takes number 0 itself, which is why child c is expected to carry 1+c.
	root.nodeData.nodeIndex = init.next++;
	// At depth 3 offsets run from 0 to 7, so these three are in range.
	int off[] = { 3 , 5 , 6 };
	root.setDepthAndOffset( 3 , off );
	EXPECT_TRUE( root._initChildren( &allocator , init ) );
	for( int c=0 ; c<8 ; c++ )
	{
		const Node &ch = root.children[c];
		EXPECT_EQ( ch.parent , &root );
		EXPECT_EQ( ch.depth , 4 );
		// Bit d of the child number picks the upper half along axis d. Child 5, binary 101, of
		// offsets 3, 5, 6 gets 7, 10, 13.
		for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( ch.offset[d] , 2*off[d] + ( ( c>>d ) & 1 ) );
		EXPECT_EQ( ch.nodeData.nodeIndex , 1+c );
		EXPECT_EQ( ch.childIndex() , c );
		EXPECT_TRUE( ch.isLeaf() );
	}
	// The height is counted from the node down: a root placed at depth 3 with one level of
	// children gives 1, not 4.
	EXPECT_EQ( root.maxDepth() , 1 );
	EXPECT_EQ( root.children[0].maxDepth() , 0 );
	root.children[5]._initChildren( &allocator , init );
	EXPECT_EQ( root.maxDepth() , 2 );

	// Renumbering from the root puts every descendant back on the child rule.
	int zero[] = { 0 , 0 , 0 };
	root.setDepthAndOffset( 0 , zero );
	// Child 5 of a root at zero has offsets 1, 0, 1; its child 6, binary 110, then has 2*1+0=2,
	// 2*0+1=1 and 2*1+1=3.
	const Node &g = root.children[5].children[6];
	EXPECT_EQ( g.depth , 2 );
	EXPECT_EQ( g.offset[0] , 2 );
	EXPECT_EQ( g.offset[1] , 1 );
	EXPECT_EQ( g.offset[2] , 3 );
}

TEST( OctreeNode , PlainArrayChildrenAreReplaced )
{
	CountingInitializer init;
	Node root;
	// With a null allocator the children come from a plain array that the node can replace, unlike
	// a piece of a shared block.
	root._initChildren( nullptr , init );
	Node *first = root.children;
	root._initChildren( nullptr , init );   // frees the first set (leak checkers see it)
	EXPECT_NE( root.children.load() , nullptr );
	// The root took no number, so the first set used 0 to 7 and the replacement starts at 8.
	EXPECT_EQ( root.children[0].nodeData.nodeIndex , 8 );
	(void)first;
	// No allocator owns these nodes, so the last set has to be released by hand.
	FreePlainSubtree( root );
}

TEST( OctreeNode , AllocatorBlocks )
{
	Allocator< Node > allocator;
	// Setting the size reserves nothing; the first block appears with the first request.
	allocator.set( 4096 );
	EXPECT_EQ( allocator.memory.size() , 0u );
	Node *first = allocator.newElements( 8 );
	EXPECT_EQ( allocator.memory.size() , 1u );
	Node *last = first;
	// 512 requests of 8 use up the 4096 elements exactly, so the last one starts at element 4088
	// and the next request must open a second block.
	for( int i=1 ; i<512 ; i++ ) last = allocator.newElements( 8 );
	EXPECT_EQ( last , first + 4096 - 8 );
	EXPECT_EQ( allocator.memory.size() , 1u );
	EXPECT_EQ( allocator.remains , 0u );
	Node *next = allocator.newElements( 8 );
	EXPECT_EQ( allocator.memory.size() , 2u );
	EXPECT_EQ( next , allocator.memory[1] );

	// A request that does not fit the rest of a block starts the next one.
	allocator.set( 20 );
	Node *a = allocator.newElements( 8 );
	Node *b = allocator.newElements( 8 );
	// Two requests leave 4 of the 20 elements, too few for 8. The block found at memory[1] also
	// shows that set() dropped the earlier blocks, so pointers into them are no longer valid here.
	Node *c = allocator.newElements( 8 );
	EXPECT_EQ( b , a+8 );
	EXPECT_EQ( c , allocator.memory[1] );
	allocator.reset();
	EXPECT_EQ( allocator.memory.size() , 0u );
	EXPECT_EQ( allocator.blockSize , 0u );
}

// Blocks cut from the huge-page slabs: a size that leaves a slab's tail
// unused, one that fills a slab exactly, and one larger than a slab. The
// blocks of several slabs must be constructed, apart and whole.
TEST( OctreeNode , AllocatorBlocksAcrossSlabs )
{
	for( std::size_t blockSize : { std::size_t(3000) , ( std::size_t(1)<<21 )/sizeof( Node ) , std::size_t(70000) } )
	{
		SCOPED_TRACE( blockSize );
		Allocator< Node > allocator;
		allocator.set( blockSize );
		// Enough blocks for several slabs of 2^21 bytes. With 32-byte nodes, 3000 elements take
		// 96000 bytes, 21 fit in a slab and 3*(21+1)=66 are requested; 65536 elements give 6
		// blocks and 70000 give 3.
		const std::size_t blocks = 3*( ( std::size_t(1)<<21 )/( blockSize*sizeof( Node ) ) + 1 );
		std::vector< Node * > firsts;
		for( std::size_t b=0 ; b<blocks ; b++ )
		{
			Node *block = allocator.newElements( blockSize );
			firsts.push_back( block );
			// Checked before the block is stamped, so the elements must come from the allocator
			// already constructed.
			for( std::size_t i=0 ; i<blockSize ; i++ ) ASSERT_TRUE( block[i].depth==0 && !block[i].parent && block[i].isLeaf() && block[i].nodeData.nodeIndex==-1 ) << "block " << b << ", element " << i;
			// The stamp is the block's number; a later block that overlapped this one would
			// replace it, which the last loop looks for at both ends of each block.
			for( std::size_t i=0 ; i<blockSize ; i++ ) block[i].nodeData.nodeIndex = (int)b;
		}
		ASSERT_EQ( allocator.memory.size() , blocks );
		std::vector< Node * > sorted = firsts;
		// Slabs may lie at any addresses, so the blocks are ordered by address first; neighbours
		// at least blockSize apart cannot overlap.
		std::sort( sorted.begin() , sorted.end() );
		for( std::size_t b=1 ; b<blocks ; b++ ) EXPECT_GE( sorted[b]-sorted[b-1] , (std::ptrdiff_t)blockSize );
		// No block wrote over another.
		for( std::size_t b=0 ; b<blocks ; b++ ) EXPECT_TRUE( firsts[b][0].nodeData.nodeIndex==(int)b && firsts[b][blockSize-1].nodeData.nodeIndex==(int)b ) << "block " << b;
		allocator.reset();
		EXPECT_EQ( allocator.memory.size() , 0u );
	}
}

TEST( OctreeNodeDeathTest , Fatal )
{
	EXPECT_EXIT( { Allocator< Node > a ; a.set( 4 ) ; a.newElements( 8 ); } , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n.*Allocator.*newElements\n *elements bigger than block-size: 8 > 4" );

	// Offsets are 16-bit: depth 16 is the deepest whose offsets fit, a 17th level is refused.
	EXPECT_EXIT(
		{
			Allocator< Node > a ; a.set( 4096 );
			CountingInitializer init;
			Node root;
			Node *n = &root;
			for( int d=0 ; d<16 ; d++ ){ n->_initChildren( &a , init ) ; n = n->children+7; }
			if( n->depth!=16 || n->offset[0]!=65535 ) std::exit( 2 );
			n->_initChildren_s( &a , init );
		} ,
		::testing::ExitedWithCode( 1 ) , "\\[ERROR\\].*\n.*_initChildren_s\n *Node depth exceeds the range of the node offsets: 17 > 16" );
	// Depth and offsets are checked separately: the first call below fails on depth though its
	// offsets are zero, the second on an offset at a valid depth. Depth 3 allows 0 to 7, so 8 is
	// the smallest refused value.
	auto setDepth = []( int depth , int x , int y , int z ){ Node n ; int off[] = { x , y , z } ; n.setDepthAndOffset( depth , off ); };
	EXPECT_EXIT( setDepth( 17 , 0 , 0 , 0 ) , ::testing::ExitedWithCode( 1 ) , "Node depth exceeds the range of the node offsets: 17 > 16" );
	EXPECT_EXIT( setDepth( 3 , 0 , 8 , 0 ) , ::testing::ExitedWithCode( 1 ) , "Node offset out of range at depth 3: 8" );
}

TEST( OctreeNode , Traversals )
{
	RandomTree tree;
	tree.build( 7 , 4 );

	// Pre-order by processNodes and by nextNode agree.
	std::vector< const Node * > byNext;
	// Called without a node, nextNode starts at the root itself, and it returns null after the
	// last node, which ends the loop.
	for( const Node *n=tree.root.nextNode() ; n ; n=tree.root.nextNode( n ) ) byNext.push_back( n );
	ASSERT_EQ( byNext.size() , tree.nodes.size() );
	for( size_t i=0 ; i<byNext.size() ; i++ ) EXPECT_EQ( byNext[i] , tree.nodes[i] );

	// Parents come before children; siblings in child order.
	std::vector< int > position( tree.nodes.size() );
	// Position is indexed by nodeIndex, so the tree's indices must run from 0 to size-1 without
	// gaps.
	for( size_t i=0 ; i<tree.nodes.size() ; i++ ) tree.nodes[i]->nodeData.flags = 0 , position[ tree.nodes[i]->nodeData.nodeIndex ] = (int)i;
	for( const Node *n : tree.nodes ) if( n->children ) for( int c=0 ; c<8 ; c++ )
	{
		EXPECT_LT( position[ n->nodeData.nodeIndex ] , position[ n->children[c].nodeData.nodeIndex ] );
		if( c ){ EXPECT_LT( position[ n->children[c-1].nodeData.nodeIndex ] , position[ n->children[c].nodeData.nodeIndex ] ); }
	}

	// Leaves: the leaves of the pre-order, in that order, also through nextLeaf.
	std::vector< const Node * > leaves , leavesNext;
	tree.root.processLeaves( [&]( const Node *n ){ leaves.push_back( n ); } );
	for( const Node *n=tree.root.nextLeaf() ; n ; n=tree.root.nextLeaf( n ) ) leavesNext.push_back( n );
	std::vector< const Node * > expected;
	for( const Node *n : tree.nodes ) if( !n->children ) expected.push_back( n );
	EXPECT_EQ( leaves , expected );
	EXPECT_EQ( leavesNext , expected );

	// Post-order: every child before its parent, children in order.
	std::vector< int > post( tree.nodes.size() ) ; int k = 0;
	// Stores each node's rank in the visit, so the order can be tested by comparing numbers
	// instead of by a second traversal.
	tree.root.processNodesPostOrder( [&]( const Node *n ){ post[ n->nodeData.nodeIndex ] = k++; } );
	EXPECT_EQ( k , (int)tree.nodes.size() );
	for( const Node *n : tree.nodes ) if( n->children ) for( int c=0 ; c<8 ; c++ )
	{
		EXPECT_LT( post[ n->children[c].nodeData.nodeIndex ] , post[ n->nodeData.nodeIndex ] );
		if( c ){ EXPECT_LT( post[ n->children[c-1].nodeData.nodeIndex ] , post[ n->children[c].nodeData.nodeIndex ] ); }
	}

	// Children only; a visitor returning false prunes the descent.
	size_t childCount = 0;
	tree.root.processChildNodes( [&]( const Node * ){ childCount++; } );
	// All descendants are visited, not just the direct children; only the root is left out.
	EXPECT_EQ( childCount , tree.nodes.size()-1 );
	size_t shallow = 0 , expectedShallow = 0;
	// A node at depth 2 is still counted before its visitor returns false, and only its children
	// are skipped, hence the bound depth<=2 in the expected count.
	tree.root.processNodes( [&]( const Node *n ){ shallow++ ; return n->depth<2; } );
	for( const Node *n : tree.nodes ) if( n->depth<=2 ) expectedShallow++;
	EXPECT_EQ( shallow , expectedShallow );

	// Iterating a subtree stays inside it.
	Node *sub = tree.root.children+3;
	size_t inSub = 0 , expectedSub = 0;
	// The node it is called on bounds the walk: after the last descendant of child 3 it must end
	// rather than go on to child 4.
	for( Node *n=sub->nextNode() ; n ; n=sub->nextNode( n ) ) inSub++;
	sub->processNodes( [&]( Node * ){ expectedSub++; } );
	EXPECT_EQ( inSub , expectedSub );
}

TEST( OctreeNode , Flags )
{
	FEMTreeNodeData d;
	d.setFlag( FEMTreeNodeData::Scratch );
	d.setFlagAtomic( FEMTreeNodeData::GhostChildren );
	// Scratch is 0x80 and GhostChildren 0x40. The plain and the atomic setters change the same
	// bits.
	EXPECT_EQ( d.flags , 0xC0 );
	EXPECT_TRUE( d.getFlag( FEMTreeNodeData::GhostChildren ) );
	d.clearFlagAtomic( FEMTreeNodeData::Scratch );
	// Clearing a flag that is not set must leave the others alone.
	d.clearFlag( FEMTreeNodeData::SpaceValid );
	EXPECT_EQ( d.flags , 0x40 );
	d.setFlag( FEMTreeNodeData::DirichletLeaf , true );
	d.setFlag( FEMTreeNodeData::GhostChildren , false );
	EXPECT_EQ( d.flags , 0x08 );
	// These five flags fill the low five bits without a gap, leaving 0x40 and 0x80 to the two used
	// above.
	EXPECT_EQ( FEMTreeNodeData::SpaceValid | FEMTreeNodeData::FEMValid | FEMTreeNodeData::CoefficientValid | FEMTreeNodeData::DirichletLeaf | FEMTreeNodeData::DirichletSupported , 0x1F );
}

// Record bytes: every field at its place, padding zero even when the node's
// own memory held garbage there.
TEST( OctreeNode , RecordsAndWriteOrder )
{
	alignas( Node ) unsigned char storage[ sizeof( Node ) ];
	// The constructor need not touch padding, so 0xAB may survive there; a record copied straight
	// from memory could then differ from the zero bytes expected.
	std::memset( storage , 0xAB , sizeof( storage ) );
	Node *n = new ( storage ) Node();
	n->depth = 0x0102;
	n->offset[0] = 0x0304 , n->offset[1] = 0x0506 , n->offset[2] = 0x0708;
	// Only a bit pattern, never followed: it shows that a non-null parent is still written as
	// zero.
	n->parent = reinterpret_cast< Node * >( std::uintptr_t( 0x1122334455667788ull ) );
	n->nodeData.nodeIndex = -2;
	n->nodeData.flags = 0x99;
	unsigned char record[32];
	Node::WriteRecord( *n , record );
	unsigned char expected[32] = {};
	// Depth and the three offsets fill the first eight bytes. Each value has two different bytes,
	// so a swapped field or byte would show.
	std::uint16_t u16[4] = { 0x0102 , 0x0304 , 0x0506 , 0x0708 };
	// The parent link carries no address.
	std::uint64_t parent = 0 , children = 0;
	std::int32_t index = -2;
	std::memcpy( expected , u16 , 8 );
	std::memcpy( expected+8 , &parent , 8 );
	std::memcpy( expected+16 , &children , 8 );
	std::memcpy( expected+24 , &index , 4 );
	// Flags sit at byte 28; bytes 29 to 31 stay zero as padding.
	expected[28] = 0x99;
	EXPECT_EQ( 0 , std::memcmp( record , expected , 32 ) );
	// Removes the made-up address before the destructor runs. That call must be explicit, because
	// the node was built by placement new in a local buffer.
	n->parent = nullptr;
	n->~Node();

	// Subtree order: own record, then each node's children block, depth first.
	RandomTree tree;
	tree.build( 3 , 3 );
	MemoryStream stream;
	tree.root.write( stream );
	std::vector< const Node * > order{ &tree.root };
	auto visit = [&]( auto &&self , const Node *m ) -> void
	{
		if( !m->children ) return;
		for( int c=0 ; c<8 ; c++ ) order.push_back( m->children+c );
		// A second loop, since all eight siblings are written as one block before the first of
		// them is descended into.
		for( int c=0 ; c<8 ; c++ ) self( self , m->children+c );
	};
	visit( visit , &tree.root );
	ASSERT_EQ( stream.bytes.size() , 32*order.size() );
	EXPECT_EQ( stream.ioBytes , stream.bytes.size() );
	EXPECT_EQ( stream.writes[0] , 32u );
	// The root is written alone; each later write is one block of eight 32-byte records.
	for( size_t i=1 ; i<stream.writes.size() ; i++ ) EXPECT_EQ( stream.writes[i] , 256u );
	for( size_t i=0 ; i<order.size() ; i++ )
	{
		Node::WriteRecord( *order[i] , record );
		EXPECT_EQ( 0 , std::memcmp( record , stream.bytes.data()+32*i , 32 ) ) << "record " << i;
		// Bytes 16 to 23 hold the children link. Only zero or nonzero matters here: nonzero tells
		// a reader that a block of children follows for this node.
		std::uint64_t link ; std::memcpy( &link , stream.bytes.data()+32*i+16 , 8 );
		EXPECT_EQ( link!=0 , order[i]->children!=nullptr );
		EXPECT_EQ( stream.bytes[32*i+29] | stream.bytes[32*i+30] | stream.bytes[32*i+31] , 0 );
	}
}

TEST( OctreeNode , FileStreamCountsBytes )
{
	std::FILE *f = std::tmpfile();
	ASSERT_NE( f , nullptr );
	FileStream stream( f );
	int v = 7;
	EXPECT_TRUE( stream.write( v ) );
	double w = 2.5;
	EXPECT_TRUE( stream.write( &w , sizeof(w) ) );
	EXPECT_EQ( stream.ioBytes , sizeof(int)+sizeof(double) );
	// Switching from writing to reading on one C stream needs a reposition, and the reads must
	// start at the first byte.
	std::rewind( f );
	int rv = 0 ; double rw = 0;
	EXPECT_TRUE( stream.read( rv ) );
	EXPECT_TRUE( stream.read( &rw , sizeof(rw) ) );
	EXPECT_EQ( rv , 7 );
	EXPECT_EQ( rw , 2.5 );
	// Both values are used up, so a read at the end of the file must report failure.
	EXPECT_FALSE( stream.read( rv ) );
	std::fclose( f );
}

// The slice trees' two-dimensional node follows the same child rule and height.
TEST( OctreeNode , TwoDimensionalNode )
{
	using Node2 = RegularTreeNode< 2 , FEMTreeNodeData , unsigned short >;
	Allocator< Node2 > allocator ; allocator.set( 4096 );
	int next = 0;
	// Numbers are given in creation order and the root gets none: its children take 0 to 3 and the
	// children of child 3 take 4 to 7.
	auto init = [&]( Node2 &n ){ return n.nodeData.nodeIndex = next++; };
	Node2 root;
	EXPECT_EQ( root.maxDepth() , 0 );
	root._initChildren( &allocator , init );
	root.children[3]._initChildren( &allocator , init );
	EXPECT_EQ( root.maxDepth() , 2 );
	EXPECT_EQ( Node2::ChildCount , 4u );
	const Node2 &g = root.children[3].children[2];
	EXPECT_EQ( g.depth , 2 );
	// Child 3, binary 11, has offsets 1, 1; its child 2, binary 10, gets 2*1+0=2 and 2*1+1=3.
	EXPECT_EQ( g.offset[0] , 2 );
	EXPECT_EQ( g.offset[1] , 3 );
	EXPECT_EQ( g.nodeData.nodeIndex , 6 );
	int count = 0;
	root.processNodes( [&]( const Node2 * ){ count++; } );
	// The root, its four children and four grandchildren.
	EXPECT_EQ( count , 9 );
}
