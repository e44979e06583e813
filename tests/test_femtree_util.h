// Helpers shared by the tree-core tests: random refinement, uniform sorted
// trees, pre-order lists and the parent/child consistency check.
#pragma once

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "FEMTree.h"

namespace SorvaneTest
{
	using Tree = Sorvane::FEMTree< 3 , float >;
	using TreeNode = Tree::FEMTreeNode;

	// Refines leaves at random (each with probability p) down to a tree depth.
	inline void RandomRefine( Tree &tree , TreeNode &node , int maxDepth , double p , std::mt19937 &rng )
	{
		if( node.depth>=maxDepth ) return;
		std::uniform_real_distribution< double > u( 0 , 1 );
		if( node.isLeaf() && u( rng )<p ) node._initChildren( tree._firstAllocator() , tree._nodeInitializer );
		if( TreeNode *c = node.children.load() ) for( int i=0 ; i<8 ; i++ ) RandomRefine( tree , c[i] , maxDepth , p , rng );
	}

	// A raised tree complete to a local depth, sorted, with the given base depth.
	inline void UniformSortedTree( Tree &tree , int localDepth , int baseDepth )
	{
		tree._raiseRoot();
		tree._init();
		tree._refineToDepth( tree._firstAllocator() , localDepth );
		tree._sortAndReindex();
		tree._baseDepth = baseDepth;
	}

	inline std::vector< TreeNode * > PreOrder( TreeNode &root )
	{
		std::vector< TreeNode * > nodes;
		root.processNodes( [&]( TreeNode *n ){ nodes.push_back( n ); } );
		return nodes;
	}

	// Every child sits where the child rule puts it.
	inline void ExpectConsistent( const TreeNode &root )
	{
		root.processNodes( [&]( const TreeNode *n )
		{
			if( const TreeNode *c = n->children.load() ) for( int i=0 ; i<8 ; i++ )
			{
				ASSERT_EQ( c[i].parent , n );
				ASSERT_EQ( c[i].depth , n->depth+1 );
				for( int d=0 ; d<3 ; d++ ) ASSERT_EQ( c[i].offset[d] , 2*n->offset[d] + ( (i>>d) & 1 ) );
			}
		} );
	}
}
