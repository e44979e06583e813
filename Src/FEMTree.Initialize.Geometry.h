// Envelope geometry of the tree initialiser: refinement of a subtree along the
// envelope's triangles, and the classification of every node as interior,
// boundary or exterior by flooding from the cells the surface crosses.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "FEMTree.Initialize.h"

namespace Sorvane
{
	namespace Internal
	{
		// Designator stores that several threads may make to one entry.
		template< typename Designator >
		inline void StoreDesignator( Designator *designators , int index , Designator value )
		{
			// The same entry may get this store from several threads, always with one value per
			// pass, so order doesn't matter and relaxed is enough. While such stores may run,
			// plain reads of the table would be a data race, so readers wait until the parallel
			// loop is over.
			std::atomic_ref< Designator >( designators[index] ).store( value , std::memory_order_relaxed );
		}
	}

	// Works from coarse to fine in unit-cube coordinates: the triangles are rasterized into a grid
	// of 2^R cells per axis, each occupied cell gets a tree node at depth R, and the pieces in it
	// are cut further down to depth M. Every sample pairs one depth-M node with the triangle
	// pieces inside it, each tagged with the index of its source triangle.
	template< unsigned int Dim , class Real >
	void FEMTreeInitializer< Dim , Real >::Initialize( FEMTreeNode &node , const std::vector< Point< Real , Dim > > &vertices , const std::vector< SimplexIndex< Dim-1 , int > > &simplices , unsigned int regularGridDepth , unsigned int maxDepth , std::vector< GeometrySample > &geometrySamples , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , typename FEMTree< Dim , Real >::_NodeInitializer &initializer )
	{
		static_assert( Dim==3 , "Envelopes are three-dimensional" );
		using RasterizerType = Rasterizer< Real , Dim >;
		const unsigned int R = regularGridDepth , M = maxDepth;
		if( M<R ) SV_ERROR( "Regular grid depth cannot excceed maximum depth: " , R , " <= " , M );
		_CheckDepth( node.depth , static_cast< int >( M ) );

		IndexedSimplicialComplex< Real , Dim , Dim-1 , int > complex( vertices , simplices );
		typename RasterizerType::template Grid< GeometrySimplexList > grid = RasterizerType::Rasterize( complex , R , typename RasterizerType::ThreadSafety( RasterizerType::ThreadSafety::MUTEXES , R ) );

		std::vector< std::size_t > cells;
		for( std::size_t i=0 ; i<grid.size() ; i++ ) if( grid[i].size() ) cells.push_back( i );
		const Real w = (Real)1 / (Real)( 1u<<R );
		auto cellCenter = [&]( std::size_t i )
		{
			const unsigned int res = 1u<<R;
			// Undoes the grid's linear index, in which the first axis runs fastest. With R=2 and
			// i=27, res is 4 and idx becomes 3, 2, 1, so the centre is (0.875, 0.625, 0.375). The
			// product res*res is formed in size_t so that it can't wrap in 32 bits.
			const unsigned int idx[] = { static_cast< unsigned int >( i%res ) , static_cast< unsigned int >( ( i/res )%res ) , static_cast< unsigned int >( i/( static_cast< std::size_t >( res )*res ) ) };
			Point< Real , Dim > c;
			for( unsigned int d=0 ; d<Dim ; d++ ) c[d] = ( (Real)idx[d] + (Real)0.5 ) * w;
			return c;
		};
		Allocator< FEMTreeNode > *firstAllocator = nodeAllocators.size() ? nodeAllocators[0] : nullptr;

		// With equal depths a grid cell is already a final node, so its piece list becomes the
		// sample data as it stands and no cutting is needed.
		if( R==M )
		{
			geometrySamples.resize( cells.size() );
			for( std::size_t i=0 ; i<cells.size() ; i++ )
			{
				geometrySamples[i].node = _Descend( node , cellCenter( cells[i] ) , static_cast< int >( M ) , firstAllocator , initializer );
				geometrySamples[i].data = grid[ cells[i] ];
			}
			return;
		}

		// The cell nodes first, on this thread, so each task below creates nodes
		// only inside its own cell.
		std::vector< FEMTreeNode * > cellNodes( cells.size() );
		for( std::size_t i=0 ; i<cells.size() ; i++ ) cellNodes[i] = _Descend( node , cellCenter( cells[i] ) , static_cast< int >( R ) , firstAllocator , initializer );

		// Each task creates nodes only below its own cell node, so it collects
		// its cell's samples on its own; they are joined in cell order.
		std::vector< std::vector< GeometrySample > > cellSamples( cells.size() );
		const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
		// The thread number indexes nodeAllocators inside the loop, so no more threads may run
		// than there are allocators. An empty list sets no limit, because a null allocator is
		// passed then.
		const unsigned int taskThreads = nodeAllocators.empty() ? threads : static_cast< unsigned int >( std::min< std::size_t >( threads , nodeAllocators.size() ) );
		// Per thread: the (node, triangle, piece) triples of the current cell.
		struct Piece { FEMTreeNode *node ; int triangle ; GeometryTriangle piece; };
		std::vector< std::vector< Piece > > threadPieces( taskThreads );
		std::vector< std::vector< std::pair< std::uint64_t , std::uint32_t > > > threadOrder( taskThreads );

		// Cuts a piece down the tree to depth M (recursion bounded by M).
		auto insert = [&]( auto &self , FEMTreeNode *n , int triangle , const GeometryTriangle &piece , Allocator< FEMTreeNode > *allocator , std::vector< Piece > &pieces ) -> void
		{
			// Only depth-M nodes receive pieces. A piece found degenerate is dropped here, so a
			// node reached by nothing else yields no sample even though it now exists in the tree.
			if( n->depth==M )
			{
				if( !RasterizerType::_IsDegenerate( piece ) ) pieces.push_back( Piece{ n , triangle , piece } );
				return;
			}
			// Children are created only where a piece arrives. The leaf test needs no lock because
			// no other task works below this cell node.
			if( n->isLeaf() ) n->_initChildren( allocator , initializer );
			const Real width = (Real)1 / (Real)( 1u<<n->depth );
			Point< Real , Dim > center;
			for( unsigned int d=0 ; d<Dim ; d++ ) center[d] = ( (Real)n->offset[d] + (Real)0.5 ) * width;
			typename RasterizerType::OctantPieces octants;
			RasterizerType::_SplitAtCenter( piece , center , octants );
			FEMTreeNode *c = n->children.load( std::memory_order_acquire );
			// The bin number of a split piece is used directly as the child index, so
			// _SplitAtCenter has to number the octants in the order in which the children are
			// stored.
			for( unsigned int b=0 ; b<ChildCount ; b++ ) for( std::size_t i=0 ; i<octants.pieces.size() ; i++ ) if( octants.bins[i]==b )
				self( self , c+b , triangle , octants.pieces[i] , allocator , pieces );
		};

		ThreadPool::ParallelFor( 0 , cells.size() , [&]( unsigned int thread , std::size_t i )
		{
			Allocator< FEMTreeNode > *allocator = nodeAllocators.size() ? nodeAllocators[thread] : nullptr;
			std::vector< Piece > &pieces = threadPieces[thread];
			pieces.clear();
			for( const std::pair< int , GeometryTriangle > &entry : grid[ cells[i] ] )
			{
				const GeometryTriangle &piece = entry.second;
				// The deepest level at which one cell holds the whole piece.
				unsigned int s = 0;
				// Compares the integer cell coordinates of the three corners one level deeper each
				// time. Corners with x from 0.26 to 0.30 and equal y and z share a cell at scales
				// 2, 4, 8 and 16, but at 32 they give 8 and 9, so s stops at 4.
				while( s<M )
				{
					const Real scale = (Real)( 1u<<(s+1) );
					bool same = true;
					for( unsigned int k=1 ; k<Dim && same ; k++ ) for( unsigned int d=0 ; d<Dim ; d++ )
						if( static_cast< long long >( piece[k][d]*scale )!=static_cast< long long >( piece[0][d]*scale ) ) same = false;
					if( !same ) break;
					s++;
				}
				FEMTreeNode *start = cellNodes[i];
				// Starting at the deepest enclosing node skips splits that would leave the piece
				// whole. When s isn't below the grid cell's depth, the cell node itself is the
				// start.
				if( s>start->depth ) start = _Descend( *cellNodes[i] , piece.center() , static_cast< int >( s ) , allocator , initializer );
				// A centroid on the cell's closed boundary can still leave it in float arithmetic.
				if( !start ) start = cellNodes[i];
				insert( insert , start , entry.first , piece , allocator , pieces );
			}
			// One sample per node, nodes in offset order, pieces in insertion order:
			// sorted as (offsets, position) keys rather than moving the pieces.
			std::vector< std::pair< std::uint64_t , std::uint32_t > > &order = threadOrder[thread];
			order.resize( pieces.size() );
			for( std::size_t j=0 ; j<pieces.size() ; j++ )
			{
				const FEMTreeNode *n = pieces[j].node;
				// All pieces sit at depth M, so the offsets alone identify the node. Offsets (3,
				// 2, 1) give 1<<32 | 2<<16 | 3, which sorts by the third axis first. The first two
				// offsets must stay below 65536, or their fields would overlap and different nodes
				// could share a key.
				order[j].first = ( static_cast< std::uint64_t >( n->offset[2] )<<32 ) | ( static_cast< std::uint64_t >( n->offset[1] )<<16 ) | n->offset[0];
				order[j].second = static_cast< std::uint32_t >( j );
			}
			// The position is the second half of the key, so pieces of one node keep their
			// insertion order and the result doesn't vary from run to run.
			std::sort( order.begin() , order.end() );
			std::vector< GeometrySample > &samples = cellSamples[i];
			for( std::size_t j=0 ; j<order.size() ; )
			{
				// Finds the end k of the run of equal keys that starts at j. The copy loop below
				// then moves j up to k, which is what advances the outer loop.
				std::size_t k = j;
				while( k<order.size() && order[k].first==order[j].first ) k++;
				samples.emplace_back();
				samples.back().node = pieces[ order[j].second ].node;
				samples.back().data.reserve( k-j );
				for( ; j<k ; j++ ) samples.back().data.emplace_back( pieces[ order[j].second ].triangle , pieces[ order[j].second ].piece );
			}
		} , taskThreads );

		std::size_t total = geometrySamples.size();
		for( const std::vector< GeometrySample > &samples : cellSamples ) total += samples.size();
		geometrySamples.reserve( total );
		// Joining by cell rather than by thread keeps the sample order independent of how the
		// cells were scheduled.
		for( std::vector< GeometrySample > &samples : cellSamples ) for( GeometrySample &sample : samples ) geometrySamples.push_back( std::move( sample ) );
	}

	// Computes one normal per triangle from the uncut simplices and hands over to the overload
	// that takes normals. Pieces cut from a triangle later look up its normal by triangle index.
	template< unsigned int Dim , class Real >
	typename FEMTreeInitializer< Dim , Real >::GeometryDesignators FEMTreeInitializer< Dim , Real >::GetGeometryNodeDesignators( FEMTreeNode *node , const std::vector< Point< Real , Dim > > &vertices , const std::vector< SimplexIndex< Dim-1 , int > > &simplices , unsigned int regularGridDepth , unsigned int maxDepth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , typename FEMTree< Dim , Real >::_NodeInitializer &initializer )
	{
		IndexedSimplicialComplex< Real , Dim , Dim-1 , int > complex( vertices , simplices );
		std::vector< Point< Real , Dim > > normals( simplices.size() );
		ThreadPool::ParallelFor( 0 , simplices.size() , [&]( unsigned int , std::size_t i ){ normals[i] = complex[i].normal(); } );
		return _GetGeometryNodeDesignators( node , vertices , simplices , normals , regularGridDepth , maxDepth , nodeAllocators , initializer );
	}

	// Runs in passes that depend on each other: refine the tree, size the table, mark BOUNDARY
	// nodes, seed from the free faces of sample nodes, flood, reconcile parents with children,
	// then hand types down. While seeding and flooding run in parallel the table is only read;
	// candidates go to per-thread lists, which commit applies on one thread.
	template< unsigned int Dim , class Real >
	typename FEMTreeInitializer< Dim , Real >::GeometryDesignators FEMTreeInitializer< Dim , Real >::_GetGeometryNodeDesignators( FEMTreeNode *node , const std::vector< Point< Real , Dim > > &vertices , const std::vector< SimplexIndex< Dim-1 , int > > &simplices , const std::vector< Point< Real , Dim > > &normals , unsigned int regularGridDepth , unsigned int maxDepth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , typename FEMTree< Dim , Real >::_NodeInitializer &initializer )
	{
		static_assert( Dim==3 , "Envelopes are three-dimensional" );
		using NeighborKey = typename FEMTreeNode::template NeighborKey< UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > >;
		using Window = typename NeighborKey::NeighborType;
		if( normals.size()!=simplices.size() ) SV_ERROR( "Expected one normal per simplex: " , normals.size() , " != " , simplices.size() );

		// Held until the function returns. The ancestor walk below ends only at a null parent and
		// the neighbour search climbs to depth 0, so node has to act as the top of its tree
		// throughout.
		typename FEMTree< Dim , Real >::_SubtreeRootGuard guard( *node );
		std::vector< GeometrySample > samples;
		Initialize( *node , vertices , simplices , regularGridDepth , maxDepth , samples , nodeAllocators , initializer );

		int maxIndex = -1;
		node->processNodes( [&]( const FEMTreeNode *n ){ maxIndex = std::max< int >( maxIndex , n->nodeData.nodeIndex ); } );
		// Sized after Initialize, since that call adds nodes, and by the highest index rather than
		// the node count, because nodeIndex is the subscript. The later passes rely on the entries
		// starting as UNKNOWN.
		GeometryDesignators designators( static_cast< std::size_t >( maxIndex+1 ) );
		GeometryNodeType *types = designators._data;
		auto type = [&]( const FEMTreeNode *n ){ return types[ n->nodeData.nodeIndex ]; };

		// Boundary: the sample nodes and all their ancestors up to the subtree's top.
		ThreadPool::ParallelFor( 0 , samples.size() , [&]( unsigned int , std::size_t i )
		{
			// Marking the whole parent chain sets up the rule the flood depends on: a node that
			// isn't BOUNDARY has no sample anywhere below it, so its cube can be given a single
			// type.
			for( const FEMTreeNode *n=samples[i].node ; n ; n=n->parent ) Internal::StoreDesignator( types , n->nodeData.nodeIndex , BOUNDARY );
		} );

		const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
		// A key keeps the windows of the last node it was asked about, so threads can't share one.
		// Its depth has to reach maxDepth, the level of the sample nodes.
		std::vector< NeighborKey > keys( threads );
		for( NeighborKey &key : keys ) key.set( static_cast< int >( maxDepth ) );
		std::vector< ThreadList< FEMTreeNode * > > interiorLists( threads ) , exteriorLists( threads );

		// Window positions of the six face neighbours: axis k at 0 or 2, the others at 1.
		auto facePosition = [&]( unsigned int k , int side )
		{
			// For example, k=0 with side 1 gives (2, 1, 1), and k=2 with side -1 gives (1, 1, 0).
			int p[] = { 1 , 1 , 1 };
			p[k] = 1 + side;
			return Window::Index( p[0] , p[1] , p[2] );
		};
		// The neighbour at the node's depth, else the finest existing node covering its place.
		auto coveringFaceNeighbor = [&]( NeighborKey &key , const FEMTreeNode *n , std::size_t position ) -> FEMTreeNode *
		{
			// Needs a preceding getNeighbors( n ) on the same key, which fills the windows of n
			// and its ancestors. Siblings are created together, so a missing neighbour lies
			// outside n's parent, and the parent's window at the same position covers the place.
			// The result is null when that place is outside the tree.
			for( int d=n->depth ; d>=0 ; d-- ) if( FEMTreeNode *m = key.windows[d][position] ) return m;
			return nullptr;
		};

		// Seeds: the side of each face of a sample node, tested on the node's pieces.
		std::vector< ThreadList< GeometryTriangle > > threadPieces( threads );
		std::vector< ThreadList< Point< Real , Dim > > > threadNormals( threads );
		ThreadPool::ParallelFor( 0 , samples.size() , [&]( unsigned int thread , std::size_t i )
		{
			const FEMTreeNode *n = samples[i].node;
			NeighborKey &key = keys[thread];
			const Window &window = key.getNeighbors( n );
			std::vector< GeometryTriangle > &pieces = threadPieces[thread];
			std::vector< Point< Real , Dim > > &pieceNormals = threadNormals[thread];
			pieces.clear() , pieceNormals.clear();
			for( const std::pair< int , GeometryTriangle > &entry : samples[i].data ) pieces.push_back( entry.second ) , pieceNormals.push_back( normals[ entry.first ] );
			const Real width = (Real)1 / (Real)( 1u<<n->depth );
			Point< Real , Dim > center;
			for( unsigned int d=0 ; d<Dim ; d++ ) center[d] = ( (Real)n->offset[d] + (Real)0.5 ) * width;
			for( unsigned int k=0 ; k<Dim ; k++ ) for( int side : { -1 , 1 } )
			{
				const std::size_t position = facePosition( k , side );
				FEMTreeNode *m = window[position];
				// A neighbour that carries geometry has its type already, so the costlier inside
				// test is skipped.
				if( m && type( m )==BOUNDARY ) continue;
				Point< Real , Dim > q = center;
				// Moves the query point to the centre of the face. At depth 2 with offset 1 the
				// cell centre is 0.375 and the width 0.25, so side 1 gives 0.5.
				q[k] += (Real)side * width / 2;
				const bool inside = GeometryTriangle::IsInterior( q , pieces , pieceNormals );
				FEMTreeNode *target = m ? m : coveringFaceNeighbor( key , n , position );
				// The target may be a coarser node and may be listed by several faces or threads;
				// commit sorts out the duplicates.
				if( target && type( target )==UNKNOWN ) ( inside ? interiorLists : exteriorLists )[thread].push_back( target );
			}
		} );

		std::vector< FEMTreeNode * > interiorFrontier , exteriorFrontier;
		// Applies the collected candidates and appends each newly typed node to its frontier. The
		// UNKNOWN test lets a node in once however often it was listed. Interior lists are handled
		// first, so a node found in both kinds of list becomes INTERIOR.
		auto commit = [&]( void )
		{
			for( const std::vector< FEMTreeNode * > &list : interiorLists ) for( FEMTreeNode *n : list )
			{
				if( type( n )==BOUNDARY ) SV_ERROR( "Interior node has geometry" );
				if( type( n )==UNKNOWN ){ types[ n->nodeData.nodeIndex ] = INTERIOR ; interiorFrontier.push_back( n ); }
			}
			for( const std::vector< FEMTreeNode * > &list : exteriorLists ) for( FEMTreeNode *n : list )
			{
				if( type( n )==BOUNDARY ) SV_ERROR( "Exterior node has geometry" );
				if( type( n )==UNKNOWN ){ types[ n->nodeData.nodeIndex ] = EXTERIOR ; exteriorFrontier.push_back( n ); }
			}
		};
		commit();

		// Flood through face neighbours; every round commits at least one unknown
		// node, so the rounds are bounded by the node count. Small frontiers are
		// not worth waking the other threads for.
		constexpr std::size_t SerialFrontier = 512;
		while( true )
		{
			for( unsigned int t=0 ; t<threads ; t++ ) interiorLists[t].clear() , exteriorLists[t].clear();
			auto spread = [&]( const std::vector< FEMTreeNode * > &frontier , std::vector< ThreadList< FEMTreeNode * > > &lists )
			{
				ThreadPool::ParallelFor( 0 , frontier.size() , [&]( unsigned int thread , std::size_t i )
				{
					NeighborKey &key = keys[thread];
					key.getNeighbors( frontier[i] );
					for( unsigned int k=0 ; k<Dim ; k++ ) for( int side : { -1 , 1 } )
					{
						// A neighbour that has children is typed at this depth and not entered;
						// its descendants get the type in the inheritance pass.
						FEMTreeNode *m = coveringFaceNeighbor( key , frontier[i] , facePosition( k , side ) );
						if( m && type( m )==UNKNOWN ) lists[thread].push_back( m );
					}
				} , frontier.size()<SerialFrontier ? 1 : threads );
			};
			spread( interiorFrontier , interiorLists );
			spread( exteriorFrontier , exteriorLists );
			bool empty = true;
			for( unsigned int t=0 ; t<threads ; t++ ) if( interiorLists[t].size() || exteriorLists[t].size() ) empty = false;
			if( empty ) break;
			// commit appends, so the old frontiers must go first, yet not before both spreads have
			// read them. Left in place, they would be expanded again in every round.
			interiorFrontier.clear() , exteriorFrontier.clear();
			commit();
		}

		// Consistency: a node with children summarises them.
		std::size_t inconsistencies = 0;
		// Children come before their parent, so a correction made low in the tree is seen by each
		// level above it.
		node->processNodesPostOrder( [&]( const FEMTreeNode *n )
		{
			const FEMTreeNode *c = n->children.load( std::memory_order_acquire );
			if( !c ) return;
			unsigned int i = 0 , e = 0 , b = 0;
			for( unsigned int j=0 ; j<ChildCount ; j++ ) switch( type( c+j ) )
			{
				case INTERIOR: i++ ; break;
				case EXTERIOR: e++ ; break;
				case BOUNDARY: b++ ; break;
				default: break;
			}
			GeometryNodeType &t = types[ n->nodeData.nodeIndex ];
			// A node whose children are all UNKNOWN matches no branch and keeps the type the flood
			// gave it. Filling in an UNKNOWN parent isn't counted; only replacing a contradicting
			// type is.
			if( b || ( i && e ) ){ if( t==INTERIOR || t==EXTERIOR ) inconsistencies++ ; t = BOUNDARY; }
			else if( i==ChildCount ){ if( t==BOUNDARY || t==EXTERIOR ) inconsistencies++ ; t = INTERIOR; }
			else if( e==ChildCount ){ if( t==BOUNDARY || t==INTERIOR ) inconsistencies++ ; t = EXTERIOR; }
			else if( i ){ if( t==EXTERIOR ) inconsistencies++ ; t = BOUNDARY; }
			else if( e ){ if( t==INTERIOR ) inconsistencies++ ; t = BOUNDARY; }
		} );
		if( inconsistencies ) SV_WARNING( "Adjusted designator inconsistencies: " , inconsistencies );

		// Inheritance: unknown nodes take their parent's designator.
		node->processChildNodes( [&]( const FEMTreeNode *n ){ if( type( n )==UNKNOWN ) types[ n->nodeData.nodeIndex ] = type( n->parent ); } );

		// This is also where an envelope that yields no samples ends up: without seeds nothing is
		// flooded, the top stays UNKNOWN and so do the leaves that inherit from it.
		node->processNodesPostOrder( [&]( const FEMTreeNode *n ){ if( n->isLeaf() && type( n )==UNKNOWN ) SV_ERROR( "Leaf node is unknown" ); } );
		return designators;
	}

	// Rebuilds the designators of coarser nodes from their children, bottom-up and in place. Nodes
	// at maxDepth, and nodes without indexed children, are the source values and must already be
	// known.
	template< unsigned int Dim , class Real >
	void FEMTreeInitializer< Dim , Real >::PullGeometryNodeDesignatorsFromFiner( const FEMTreeNode *node , GeometryDesignators &designators , int maxDepth )
	{
		// The tree may hold nodes whose index is unset or beyond the table, so every access is
		// checked first.
		auto indexed = [&]( const FEMTreeNode *n ){ return n->nodeData.nodeIndex>=0 && static_cast< std::size_t >( n->nodeData.nodeIndex )<designators.size(); };
		// Recursion bounded by the tree's depth.
		auto pull = [&]( auto &self , const FEMTreeNode *n ) -> void
		{
			if( !indexed( n ) ) return;
			const FEMTreeNode *c = n->children.load( std::memory_order_acquire );
			// The unsigned comparison turns a negative maxDepth into a huge limit: -1 becomes
			// 4294967295, and the pull then starts from the leaves. Only the first child's index
			// decides whether the children are used at all.
			if( static_cast< unsigned int >( n->depth )<static_cast< unsigned int >( maxDepth ) && c && indexed( c ) )
			{
				bool interior = true , exterior = true;
				for( unsigned int i=0 ; i<ChildCount ; i++ )
				{
					// The child has to be finished before its designator is read on the next step.
					self( self , c+i );
					// A child past the table keeps its (unread) place out of the summary.
					const GeometryNodeType t = indexed( c+i ) ? designators[ c[i].nodeData.nodeIndex ] : UNKNOWN;
					interior &= t==INTERIOR , exterior &= t==EXTERIOR;
				}
				// Only full agreement gives INTERIOR or EXTERIOR. Seven INTERIOR children and one
				// EXTERIOR or UNKNOWN child give BOUNDARY. The node's earlier value is overwritten
				// without being read.
				designators[ n->nodeData.nodeIndex ] = interior ? INTERIOR : ( exterior ? EXTERIOR : BOUNDARY );
			}
			else if( designators[ n->nodeData.nodeIndex ]==UNKNOWN ) SV_ERROR( "Should not have unknown nodes" );
		};
		pull( pull , node );
	}
}
