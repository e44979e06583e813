// The octree node: depth, integer offsets, parent and a contiguous block of
// 2^Dim children, plus a small per-node record. Children are created all at
// once, either single-threaded or published by compare-and-swap so several
// threads may race to refine the same node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "MyMiscellany.h"
#include "Allocator.h"
#include "BinaryStream.h"
#include "UIntPack.h"

namespace Sorvane
{
	// Per-node record of the finite-element tree: the node's index into every
	// node-indexed array and a byte of flags.
	class FEMTreeNodeData
	{
	public:
		enum Flags : unsigned char
		{
			SpaceValid         = 0x01 ,
			FEMValid           = 0x02 ,
			CoefficientValid   = 0x04 ,
			DirichletLeaf      = 0x08 ,
			DirichletSupported = 0x10 ,
			// 0x20 is unused.
			GhostChildren      = 0x40 ,
			Scratch            = 0x80
		};

		int nodeIndex = -1;
		unsigned char flags = 0;

		// Reads are relaxed atomic loads, so they may overlap the atomic
		// updates of passes where threads share nodes.
		bool getFlag( unsigned char f ) const { return ( std::atomic_ref< unsigned char >( const_cast< unsigned char & >( flags ) ).load( std::memory_order_relaxed ) & f )!=0; }

		// Plain read-modify-writes, for nodes only one thread touches.
		void setFlag  ( unsigned char f ){ flags |= f; }
		void clearFlag( unsigned char f ){ flags &= static_cast< unsigned char >( ~f ); }
		void setFlag  ( unsigned char f , bool value ){ if( value ) setFlag( f ) ; else clearFlag( f ); }

		// Atomic bit operations, for flag bytes that several threads may change at once.
		void setFlagAtomic  ( unsigned char f ){ std::atomic_ref< unsigned char >( flags ).fetch_or ( f , std::memory_order_relaxed ); }
		void clearFlagAtomic( unsigned char f ){ std::atomic_ref< unsigned char >( flags ).fetch_and( static_cast< unsigned char >( ~f ) , std::memory_order_relaxed ); }
	};

	template< typename Node , typename LeftRadii , typename RightRadii > struct NeighborKey;

	template< unsigned int Dim , class NodeData , class DepthAndOffsetType >
	struct RegularTreeNode
	{
		static constexpr unsigned int ChildCount = 1u<<Dim;
		// Offsets of depth d run over [0,2^d): the deepest depth whose offsets fit the offset type.
		static constexpr int MaxDepth = std::numeric_limits< DepthAndOffsetType >::digits;
		// Size of one node record in the tree file, which holds three-dimensional nodes only.
		static constexpr std::size_t RecordSize = 32;
		static constexpr bool HasRecord = Dim==3 && sizeof(DepthAndOffsetType)==2 && std::is_same_v< NodeData , FEMTreeNodeData >;

		DepthAndOffsetType depth;
		DepthAndOffsetType offset[Dim];
		RegularTreeNode *parent;
		// Null for a leaf, else the first of 2^Dim contiguous children. Atomic so that
		// concurrent refinement publishes complete children and readers see them whole.
		std::atomic< RegularTreeNode * > children;
		NodeData nodeData;

		template< typename LeftRadii , typename RightRadii >
		using NeighborKey = Sorvane::NeighborKey< RegularTreeNode , LeftRadii , RightRadii >;

		RegularTreeNode( void ) : depth(0) , parent(nullptr) , children(nullptr)
		{
			for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = 0;
		}
		RegularTreeNode( const RegularTreeNode & ) = delete;
		RegularTreeNode &operator = ( const RegularTreeNode & ) = delete;
		// Releasing a subtree is the owner's job. Trivial, so that freeing the
		// allocator's blocks does not walk every node.
		~RegularTreeNode( void ) = default;

		//////////////////
		// Node queries //
		//////////////////
		bool isLeaf( void ) const { return children.load( std::memory_order_acquire )==nullptr; }
		bool hasChildren( void ) const { return !isLeaf(); }

		// Position within the parent's block: bit d is the low bit of offset[d].
		int childIndex( void ) const
		{
			int c = 0;
			for( unsigned int d=0 ; d<Dim ; d++ ) c |= ( offset[d] & 1 )<<d;
			return c;
		}

		void depthAndOffset( int &d , int off[Dim] ) const
		{
			d = depth;
			for( unsigned int dd=0 ; dd<Dim ; dd++ ) off[dd] = offset[dd];
		}

		// Height of the subtree: 0 for a leaf.
		int maxDepth( void ) const
		{
			const RegularTreeNode *c = children.load( std::memory_order_acquire );
			if( !c ) return 0;
			int m = 0;
			for( unsigned int i=0 ; i<ChildCount ; i++ ){ int dd = c[i].maxDepth() ; if( dd>m ) m = dd; }
			return m+1;
		}

		// Sets this node's depth and offsets and renumbers the whole subtree below.
		void setDepthAndOffset( int d , const int off[Dim] )
		{
			if( d<0 || d>MaxDepth ) SV_ERROR( "Node depth exceeds the range of the node offsets: " , d , " > " , MaxDepth );
			for( unsigned int dd=0 ; dd<Dim ; dd++ ) if( off[dd]<0 || static_cast< long long >( off[dd] )>=( 1ll<<d ) )
				SV_ERROR( "Node offset out of range at depth " , d , ": " , off[dd] );
			depth = static_cast< DepthAndOffsetType >( d );
			for( unsigned int dd=0 ; dd<Dim ; dd++ ) offset[dd] = static_cast< DepthAndOffsetType >( off[dd] );
			RegularTreeNode *c = children.load( std::memory_order_acquire );
			if( c )
			{
				int _off[Dim];
				for( unsigned int i=0 ; i<ChildCount ; i++ )
				{
					for( unsigned int dd=0 ; dd<Dim ; dd++ ) _off[dd] = 2*off[dd] + ( (i>>dd) & 1 );
					c[i].setDepthAndOffset( d+1 , _off );
				}
			}
		}

		////////////////////
		// Child creation //
		////////////////////

		// Creates the 2^Dim children (not thread-safe). Without an allocator the
		// children are a plain array, replacing (and freeing) a previous plain array.
		// The initializer is any callable taking each new node by reference, in child
		// order (the tree's node initializer gives it the next node index).
		template< typename Initializer >
		bool _initChildren( Allocator< RegularTreeNode > *nodeAllocator , Initializer &&initializer )
		{
			// Offsets of a deeper level would not fit the offset type: refuse rather than wrap.
			if( static_cast< int >( depth )+1>MaxDepth ) SV_ERROR( "Node depth exceeds the range of the node offsets: " , static_cast< int >( depth )+1 , " > " , MaxDepth );
			RegularTreeNode *c;
			if( nodeAllocator ) c = nodeAllocator->newElements( ChildCount );
			else
			{
				RegularTreeNode *old = children.load( std::memory_order_relaxed );
				if( old ) delete[] old;
				children.store( nullptr , std::memory_order_relaxed );
				c = new ( std::nothrow ) RegularTreeNode[ ChildCount ];
			}
			if( !c ) SV_ERROR( "Failed to initialize children" );
			_setChildren( c , initializer );
			children.store( c , std::memory_order_release );
			return true;
		}

		// Thread-safe child creation: the children are complete before one
		// compare-and-swap publishes them. Returns false when another thread's
		// children were installed first (then this call's block is released or,
		// from an allocator, abandoned).
		template< typename Initializer >
		bool _initChildren_s( Allocator< RegularTreeNode > *nodeAllocator , Initializer &&initializer )
		{
			// Offsets of a deeper level would not fit the offset type: refuse rather than wrap.
			if( static_cast< int >( depth )+1>MaxDepth ) SV_ERROR( "Node depth exceeds the range of the node offsets: " , static_cast< int >( depth )+1 , " > " , MaxDepth );
			RegularTreeNode *c = nodeAllocator ? nodeAllocator->newElements( ChildCount ) : new ( std::nothrow ) RegularTreeNode[ ChildCount ];
			if( !c ) SV_ERROR( "Failed to initialize children" );
			_setChildren( c , initializer );
			RegularTreeNode *expected = nullptr;
			if( children.compare_exchange_strong( expected , c , std::memory_order_acq_rel , std::memory_order_acquire ) ) return true;
			if( !nodeAllocator ) delete[] c;
			return false;
		}

		////////////////
		// Traversals //
		////////////////
		// A visitor returning bool stops the descent below a node when it returns false.

		// Pre-order, depth first: the node, then each child's subtree in child order.
		template< typename Visitor > void processNodes( Visitor &&visitor )       { _ProcessNodes( this , visitor ); }
		template< typename Visitor > void processNodes( Visitor &&visitor ) const { _ProcessNodes( this , visitor ); }
		// The same, skipping the node itself.
		template< typename Visitor > void processChildNodes( Visitor &&visitor )       { _ProcessChildNodes( this , visitor ); }
		template< typename Visitor > void processChildNodes( Visitor &&visitor ) const { _ProcessChildNodes( this , visitor ); }
		// Leaves of the subtree, in pre-order.
		template< typename Visitor > void processLeaves( Visitor &&visitor )       { _ProcessLeaves( this , visitor ); }
		template< typename Visitor > void processLeaves( Visitor &&visitor ) const { _ProcessLeaves( this , visitor ); }
		// Post-order: each child's subtree in child order, then the node.
		template< typename Visitor > void processNodesPostOrder( Visitor &&visitor )       { _ProcessNodesPostOrder( this , visitor ); }
		template< typename Visitor > void processNodesPostOrder( Visitor &&visitor ) const { _ProcessNodesPostOrder( this , visitor ); }

		// Iteration in pre-order within the subtree rooted at this node:
		// nextNode( nullptr ) is this node; null after the last node.
		const RegularTreeNode *nextNode( const RegularTreeNode *current=nullptr ) const
		{
			if( !current ) return this;
			const RegularTreeNode *c = current->children.load( std::memory_order_acquire );
			if( c ) return c;
			return _nextBranch( current );
		}
		RegularTreeNode *nextNode( RegularTreeNode *current=nullptr ){ return const_cast< RegularTreeNode * >( static_cast< const RegularTreeNode * >( this )->nextNode( current ) ); }

		// The next node in pre-order that is not a descendant of current.
		const RegularTreeNode *nextBranch( const RegularTreeNode *current ) const { return _nextBranch( current ); }
		RegularTreeNode *nextBranch( RegularTreeNode *current ){ return const_cast< RegularTreeNode * >( static_cast< const RegularTreeNode * >( this )->_nextBranch( current ) ); }

		// Leaves in pre-order: nextLeaf( nullptr ) is the first leaf.
		const RegularTreeNode *nextLeaf( const RegularTreeNode *current=nullptr ) const
		{
			const RegularTreeNode *n = current ? _nextBranch( current ) : this;
			if( !n ) return nullptr;
			const RegularTreeNode *c;
			while( ( c = n->children.load( std::memory_order_acquire ) ) ) n = c;
			return n;
		}
		RegularTreeNode *nextLeaf( RegularTreeNode *current=nullptr ){ return const_cast< RegularTreeNode * >( static_cast< const RegularTreeNode * >( this )->nextLeaf( current ) ); }

		//////////////////
		// Tree records //
		//////////////////

		// The node's 32-byte record, written field by field (machine byte order),
		// with the padding zeroed: depth, offsets, parent link, children link,
		// node index, flags, three zero bytes. The links carry no addresses: the
		// parent link is 0 and the children link is 1 when children follow. (The
		// record members are templates so that an explicit instantiation of a
		// shape without records leaves them out under every compiler.)
		template< typename = void >
		static void WriteRecord( const RegularTreeNode &node , unsigned char record[RecordSize] ) requires HasRecord
		{
			std::memset( record , 0 , RecordSize );
			unsigned char *r = record;
			auto put = [&]( const auto &value ){ std::memcpy( r , &value , sizeof(value) ) ; r += sizeof(value); };
			put( node.depth );
			for( unsigned int d=0 ; d<Dim ; d++ ) put( node.offset[d] );
			put( static_cast< std::uint64_t >( 0 ) );
			put( static_cast< std::uint64_t >( node.children.load( std::memory_order_acquire ) ? 1 : 0 ) );
			put( static_cast< std::int32_t >( node.nodeData.nodeIndex ) );
			put( node.nodeData.flags );
		}

		// Writes this node's own record.
		// True when every byte was written.
		template< typename = void >
		bool writeRecord( BinaryStream &stream ) const requires HasRecord
		{
			unsigned char record[RecordSize];
			WriteRecord( *this , record );
			return stream.write( record , RecordSize );
		}

		// Writes this node's record, then, depth first, every children block of the
		// subtree as one run of 2^Dim records, a node's block before those of its
		// descendants and child 0's subtree before child 1's block.
		template< typename = void >
		bool write( BinaryStream &stream ) const requires HasRecord
		{
			return writeRecord( stream ) && _writeChildren( stream );
		}

	protected:
		template< typename Initializer >
		void _setChildren( RegularTreeNode *c , Initializer &initializer )
		{
			for( unsigned int i=0 ; i<ChildCount ; i++ )
			{
				c[i].parent = this;
				c[i].children.store( nullptr , std::memory_order_relaxed );
				c[i].depth = static_cast< DepthAndOffsetType >( depth+1 );
				for( unsigned int d=0 ; d<Dim ; d++ ) c[i].offset[d] = static_cast< DepthAndOffsetType >( 2*offset[d] + ( (i>>d) & 1 ) );
				initializer( c[i] );
			}
		}

		// Next node in pre-order after current's subtree, staying inside this node's subtree.
		const RegularTreeNode *_nextBranch( const RegularTreeNode *current ) const
		{
			while( current && current!=this )
			{
				const RegularTreeNode *p = current->parent;
				if( !p ) return nullptr;
				const RegularTreeNode *c = p->children.load( std::memory_order_acquire );
				if( static_cast< std::size_t >( current-c )+1<ChildCount ) return current+1;
				current = p;
			}
			return nullptr;
		}

		template< typename = void >
		bool _writeChildren( BinaryStream &stream ) const requires HasRecord
		{
			const RegularTreeNode *c = children.load( std::memory_order_acquire );
			if( !c ) return true;
			unsigned char block[ RecordSize*ChildCount ];
			for( unsigned int i=0 ; i<ChildCount ; i++ ) WriteRecord( c[i] , block + i*RecordSize );
			if( !stream.write( block , sizeof(block) ) ) return false;
			for( unsigned int i=0 ; i<ChildCount ; i++ ) if( !c[i]._writeChildren( stream ) ) return false;
			return true;
		}

		template< typename NodePtr , typename Visitor >
		static bool _Visit( NodePtr node , Visitor &visitor )
		{
			if constexpr( std::is_same_v< decltype( visitor( node ) ) , bool > ) return visitor( node );
			else { visitor( node ) ; return true; }
		}
		template< typename NodePtr , typename Visitor >
		static void _ProcessNodes( NodePtr node , Visitor &visitor )
		{
			if( !_Visit( node , visitor ) ) return;
			_ProcessChildNodes( node , visitor );
		}
		template< typename NodePtr , typename Visitor >
		static void _ProcessChildNodes( NodePtr node , Visitor &visitor )
		{
			NodePtr c = node->children.load( std::memory_order_acquire );
			if( c ) for( unsigned int i=0 ; i<ChildCount ; i++ ) _ProcessNodes( c+i , visitor );
		}
		template< typename NodePtr , typename Visitor >
		static void _ProcessLeaves( NodePtr node , Visitor &visitor )
		{
			NodePtr c = node->children.load( std::memory_order_acquire );
			if( c ) for( unsigned int i=0 ; i<ChildCount ; i++ ) _ProcessLeaves( c+i , visitor );
			else _Visit( node , visitor );
		}
		template< typename NodePtr , typename Visitor >
		static void _ProcessNodesPostOrder( NodePtr node , Visitor &visitor )
		{
			NodePtr c = node->children.load( std::memory_order_acquire );
			if( c ) for( unsigned int i=0 ; i<ChildCount ; i++ ) _ProcessNodesPostOrder( c+i , visitor );
			_Visit( node , visitor );
		}
	};
}

#include "RegularTree.NeighborKey.h"

namespace Sorvane
{
	// The node types, their allocators and the neighbour keys in use, compiled
	// once in RegularTree.cpp.
	extern template struct RegularTreeNode< 3 , FEMTreeNodeData , unsigned short >;
	extern template struct RegularTreeNode< 2 , FEMTreeNodeData , unsigned short >;
	extern template class Allocator< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > >;
	extern template class Allocator< RegularTreeNode< 2 , FEMTreeNodeData , unsigned short > >;
	extern template struct NeighborKey< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
	extern template struct NeighborKey< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > , UIntPack< 0 , 0 , 0 > , UIntPack< 1 , 1 , 1 > >;
	extern template struct NeighborKey< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > , UIntPack< 1 , 1 , 1 > , UIntPack< 0 , 0 , 0 > >;
	extern template struct NeighborKey< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > , UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > >;
	extern template struct NeighborKey< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > , UIntPack< 1 , 1 , 1 > , UIntPack< 2 , 2 , 2 > >;
	extern template struct NeighborKey< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > , UIntPack< 2 , 2 , 2 > , UIntPack< 1 , 1 , 1 > >;
	extern template struct NeighborKey< RegularTreeNode< 3 , FEMTreeNodeData , unsigned short > , UIntPack< 2 , 2 , 2 > , UIntPack< 2 , 2 , 2 > >;
}
