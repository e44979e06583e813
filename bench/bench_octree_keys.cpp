// 3x3x3 neighbour-window sweep over every node of a depth-8 adaptive tree
// (refined along a sphere), nodes visited by depth, then z slice, then
// pre-order, as the per-depth passes visit them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "RegularTree.h"

using namespace Sorvane;
using Node = RegularTreeNode< 3 , FEMTreeNodeData , unsigned short >;

namespace
{
	// Numbers nodes in the order they are created. SphereTree's one instance keeps the running
	// count, so indices continue across refine calls.
	struct Initializer
	{
		int next = 0;
		int operator()( Node &n ){ return n.nodeData.nodeIndex = next++; }
	};

	struct SphereTree
	{
		// Declared before root, so it is destroyed after root.
		Allocator< Node > allocator;
		Initializer initializer;
		Node root;
		std::vector< Node * > sorted;

		explicit SphereTree( int maxDepth )
		{
			allocator.set( 4096 );
			// The root is not made by _initChildren, so it takes index 0 here, before refine
			// numbers any child.
			root.nodeData.nodeIndex = initializer.next++;
			refine( &root , maxDepth );
			std::vector< Node * > preOrder;
			root.processNodes( [&]( Node *n ){ preOrder.push_back( n ); } );
			sorted = preOrder;
			// Stability keeps pre-order among nodes of equal depth and z offset; an unstable sort
			// would lose that third key.
			std::stable_sort( sorted.begin() , sorted.end() , []( const Node *a , const Node *b ){ return a->depth!=b->depth ? a->depth<b->depth : a->offset[2]<b->offset[2]; } );
		}

		// Refines cells that the sphere of radius 0.3 about the centre passes through.
		void refine( Node *n , int maxDepth )
		{
			if( n->depth>=maxDepth ) return;
			double w = 1.0 / ( 1<<n->depth ) , dMin = 0 , dMax = 0;
			for( int d=0 ; d<3 ; d++ )
			{
				// Interval relative to the centre: at depth 2, offset 3 gives lo 0.25 and hi 0.5,
				// hence near 0.25 and far 0.5. An interval containing the centre has near 0.
				double lo = n->offset[d]*w - 0.5 , hi = lo + w;
				double near = lo>0 ? lo : ( hi<0 ? hi : 0 ) , far = std::max( std::fabs( lo ) , std::fabs( hi ) );
				dMin += near*near , dMax += far*far;
			}
			// Cells wholly outside or inside the sphere stay leaves. With near 0.25 on all axes,
			// the least distance is 0.433, so no split.
			if( std::sqrt( dMin )>0.3 || std::sqrt( dMax )<0.3 ) return;
			n->_initChildren( &allocator , initializer );
			for( int c=0 ; c<8 ; c++ ) refine( n->children+c , maxDepth );
		}
	};

	SphereTree &Tree( void ){ static SphereTree tree( 8 ) ; return tree; }
}

static void BM_NeighborSweep3( benchmark::State &state )
{
	SphereTree &tree = Tree();
	Node::NeighborKey< UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > > key;
	// Matches the depth passed to SphereTree in Tree(); change both together.
	key.set( 8 );
	std::size_t nonNull = 0;
	for( auto _ : state )
	{
		for( Node *n : tree.sorted )
		{
			auto &w = key.getNeighbors( n );
			// Using an entry of the window keeps the lookup from being optimized away.
			nonNull += w[0]!=nullptr;
		}
		benchmark::DoNotOptimize( nonNull );
	}
	state.SetItemsProcessed( state.iterations()*tree.sorted.size() );
	state.counters[ "nodes/s" ] = benchmark::Counter( double( state.iterations()*tree.sorted.size() ) , benchmark::Counter::kIsRate );
}
BENCHMARK( BM_NeighborSweep3 )->Unit( benchmark::kMillisecond );

int main( int argc , char **argv )
{
	// The first Tree() call builds the tree, so construction stays outside the timed loop.
	std::printf( "Depth-8 adaptive tree: %zu nodes\n" , Tree().sorted.size() );
	benchmark::Initialize( &argc , argv );
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
