// Small random adaptive octrees built directly from the node type, with a
// naive (depth, offset) -> node map to check tree queries against.
#pragma once

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "RegularTree.h"

namespace SorvaneTest
{
	using Node = Sorvane::RegularTreeNode< 3 , Sorvane::FEMTreeNodeData , unsigned short >;

	struct CountingInitializer
	{
		int next = 0;
		int operator()( Node &node ){ node.nodeData.nodeIndex = next++ ; return node.nodeData.nodeIndex; }
	};

	// Frees children made without an allocator (plain arrays), deepest first.
	inline void FreePlainSubtree( Node &node )
	{
		Node *c = node.children;
		if( !c ) return;
		for( int i=0 ; i<8 ; i++ ) FreePlainSubtree( c[i] );
		node.children = nullptr;
		delete[] c;
	}

	inline std::uint64_t CellKey( int depth , int x , int y , int z )
	{
		return ( std::uint64_t( depth )<<48 ) | ( std::uint64_t( x )<<32 ) | ( std::uint64_t( y )<<16 ) | std::uint64_t( z );
	}

	struct RandomTree
	{
		Sorvane::Allocator< Node > allocator;
		CountingInitializer initializer;
		Node root;
		std::vector< Node * > nodes;   // pre-order
		std::unordered_map< std::uint64_t , Node * > cells;

		RandomTree( void ){ allocator.set( 4096 ); root.nodeData.nodeIndex = initializer.next++; }

		// Refines every node with a probability that falls with depth, always the
		// first levels so that most windows are mixed.
		void build( unsigned int seed , int maxDepth , double p=0.55 , int fullDepth=1 )
		{
			std::mt19937 rng( seed );
			std::uniform_real_distribution< double > u( 0 , 1 );
			std::vector< Node * > stack{ &root };
			while( !stack.empty() )
			{
				Node *n = stack.back() ; stack.pop_back();
				if( n->depth<maxDepth && ( n->depth<fullDepth || u( rng )<p ) )
				{
					n->_initChildren( &allocator , initializer );
					for( int c=7 ; c>=0 ; c-- ) stack.push_back( n->children+c );
				}
			}
			index();
		}

		void index( void )
		{
			nodes.clear() ; cells.clear();
			root.processNodes( [&]( Node *n ){ nodes.push_back( n ) ; cells[ CellKey( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ] = n; } );
		}

		Node *at( int depth , int x , int y , int z ) const
		{
			if( depth<0 ) return nullptr;
			int r = 1<<depth;
			if( x<0 || y<0 || z<0 || x>=r || y>=r || z>=r ) return nullptr;
			auto it = cells.find( CellKey( depth , x , y , z ) );
			return it==cells.end() ? nullptr : it->second;
		}

		// The finest existing node containing the cell (depth, x, y, z), or null outside the root.
		Node *covering( int depth , int x , int y , int z ) const
		{
			int r = 1<<depth;
			if( x<0 || y<0 || z<0 || x>=r || y>=r || z>=r ) return nullptr;
			for( ; depth>=0 ; depth-- , x>>=1 , y>>=1 , z>>=1 ) if( Node *n = at( depth , x , y , z ) ) return n;
			return nullptr;
		}
	};
}
