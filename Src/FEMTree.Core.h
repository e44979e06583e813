// The tree core's member bodies: the sorted node table, node ownership and
// indexing, the local frame, node statistics and the basic refinement passes.
// Included by FEMTree.h after the class; not meant to be included on its own.
#pragma once

namespace Sorvane
{
	namespace Internal
	{
		// Nodes per task of a pass over the sorted table: a task per few nodes makes
		// the threads queue on the loop's counter.
		inline constexpr std::size_t SortedNodeBlock = std::size_t(1)<<12;

		// Levels below the node to its deepest descendant (0 for a leaf): the top
		// levels serially, the subtrees below them in parallel.
		template< typename Node >
		int ParallelMaxDepth( const Node &node )
		{
			// With eight children per node, level 5 holds at most 8^5 = 32768 subtrees, enough
			// tasks to spread over the threads while the serial walk stays short.
			constexpr int SplitLevel = 5;
			std::vector< const Node * > subtrees;
			int top = 0;
			auto walk = [&]( auto &self , const Node *n , int level ) -> void
			{
				const Node *c = n->children.load( std::memory_order_acquire );
				// The level is recorded before the leaf test, so branches that end above the split
				// still count. A leaf at the split level is covered here too and needs no task.
				if( level>top ) top = level;
				if( !c ) return;
				if( level==SplitLevel ){ subtrees.push_back( n ) ; return; }
				for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) self( self , c+i , level+1 );
			};
			walk( walk , &node , 0 );
			// One slot per subtree keeps the tasks from sharing a result; the maximum is taken
			// serially afterwards. A subtree 3 levels deep below the split gives 5+3 = 8.
			std::vector< int > depths( subtrees.size() , 0 );
			ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i ){ depths[i] = subtrees[i]->maxDepth(); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
			for( int d : depths ) top = std::max< int >( top , SplitLevel+d );
			return top;
		}

		// Post-order over the nodes below root (root included): visit( n ) after
		// its children, which are walked only where descend( n ) holds. The
		// subtrees of a split level run in parallel, then the levels above them;
		// within each, the serial post-order is kept.
		template< typename Node , typename Descend , typename Visit >
		void ParallelPostOrder( Node &root , const Descend &descend , const Visit &visit )
		{
			// descend is asked twice for nodes above the split, once while collecting and once in
			// the final serial pass, and must answer the same both times although visits have run
			// in between. Where it holds, the node must have children, since the pointer is not
			// tested. visit must tolerate running at the same time in different subtrees.
			constexpr int SplitLevel = 5;
			std::vector< Node * > subtrees;
			auto collect = [&]( auto &self , Node *n , int level ) -> void
			{
				// A node at the split level is collected without asking descend; its own task asks
				// and visits it.
				if( level==SplitLevel ){ subtrees.push_back( n ) ; return; }
				if( descend( n ) ){ Node *c = n->children.load( std::memory_order_acquire ) ; for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) self( self , c+i , level+1 ); }
			};
			collect( collect , &root , 0 );
			auto post = [&]( auto &self , Node *n ) -> void
			{
				if( descend( n ) ){ Node *c = n->children.load( std::memory_order_acquire ) ; for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) self( self , c+i ); }
				visit( n );
			};
			ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i ){ post( post , subtrees[i] ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
			auto top = [&]( auto &self , Node *n , int level ) -> void
			{
				// These nodes were visited by the parallel pass. Their ancestors follow here,
				// which is why this pass comes after that loop: a visit may depend on results from
				// the children.
				if( level==SplitLevel ) return;
				if( descend( n ) ){ Node *c = n->children.load( std::memory_order_acquire ) ; for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) self( self , c+i , level+1 ); }
				visit( n );
			};
			top( top , &root , 0 );
		}

		// node.setDepthAndOffset( d , off ): the top levels serially, the subtrees
		// below them in parallel (disjoint, so no two tasks write one node). Where
		// the depth or offsets are out of range, the serial form refuses them.
		template< unsigned int Dim , typename Node >
		void ParallelSetDepthAndOffset( Node &node , int d , const int off[Dim] )
		{
			constexpr int SplitLevel = 5;
			// The depths written above the split, and the depth handed to each subtree, must all
			// fit within MaxDepth. The check on d comes first because the offset test shifts by d.
			bool inRange = d>=0 && d+SplitLevel<=Node::MaxDepth;
			for( unsigned int dd=0 ; dd<Dim && inRange ; dd++ ) inRange = off[dd]>=0 && static_cast< long long >( off[dd] )<( 1ll<<d );
			if( !inRange ) return node.setDepthAndOffset( d , off );
			struct Start { Node *node; int offset[Dim]; };
			std::vector< Start > subtrees;
			// Above the split the offsets are in range by construction.
			auto walk = [&]( auto &self , Node *n , int level , const int o[Dim] ) -> void
			{
				if( level==SplitLevel )
				{
					// The offsets are copied by value: o points into a stack array of the calling
					// level, which no longer exists when the tasks run. The node at the split
					// level is not written here, its task does that.
					Start s{ n , {} };
					for( unsigned int dd=0 ; dd<Dim ; dd++ ) s.offset[dd] = o[dd];
					subtrees.push_back( s );
					return;
				}
				n->depth = static_cast< std::remove_reference_t< decltype( n->depth ) > >( d+level );
				for( unsigned int dd=0 ; dd<Dim ; dd++ ) n->offset[dd] = static_cast< std::remove_reference_t< decltype( n->offset[0] ) > >( o[dd] );
				if( Node *c = n->children.load( std::memory_order_acquire ) ) for( unsigned int i=0 ; i<Node::ChildCount ; i++ )
				{
					int co[Dim];
					// Bit dd of the child index picks the upper half along axis dd. A parent at
					// offset 3 has children at 6 and 7.
					for( unsigned int dd=0 ; dd<Dim ; dd++ ) co[dd] = 2*o[dd] + ( ( i>>dd ) & 1 );
					self( self , c+i , level+1 , co );
				}
			};
			walk( walk , &node , 0 , off );
			ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i ){ subtrees[i].node->setDepthAndOffset( d+SplitLevel , subtrees[i].offset ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		}
	}

	/////////////////////
	// SortedTreeNodes //
	/////////////////////

	template< unsigned int Dim >
	void SortedTreeNodes< Dim >::clear( void )
	{
		if( sliceStart )
		{
			// levels tells how many per-depth arrays exist, so it is reset only after they are
			// freed.
			for( int d=0 ; d<levels ; d++ ) delete[] sliceStart[d];
			delete[] sliceStart;
		}
		// This frees the table of pointers; the nodes themselves belong to the tree.
		delete[] treeNodes;
		sliceStart = nullptr;
		treeNodes = nullptr;
		levels = 0;
	}

	template< unsigned int Dim >
	int SortedTreeNodes< Dim >::size( int depth ) const
	{
		if( depth<0 || depth>=levels ) SV_ERROR( "bad depth: 0 <= " , depth , " < " , levels );
		return end( depth ) - begin( depth );
	}

	template< unsigned int Dim >
	void SortedTreeNodes< Dim >::set( TreeNode &root , std::vector< int > &map ){ set( root , map , []( TreeNode * ){} ); }

	// A counting sort of the active nodes by depth, then by slice along the last axis, then by
	// pre-order. On return nodeIndex is the position in the table, and map[i] is the index node i
	// had before, or -1 if it had none. visit is called once for each node, inactive ones
	// included, while nodeIndex still has its old value, and it can run on several threads at
	// once.
	template< unsigned int Dim >
	template< typename Visit >
	void SortedTreeNodes< Dim >::set( TreeNode &root , std::vector< int > &map , const Visit &visit )
	{
		clear();
		// The levels are counted from depth 0 even if root lies deeper, so that node->depth can
		// index the tables directly.
		levels = static_cast< int >( root.depth ) + Internal::ParallelMaxDepth( root ) + 1;

		sliceStart = new int*[ levels ];
		for( int d=0 ; d<levels ; d++ )
		{
			// The extra entry closes the last slice: slice s of depth d takes the positions from
			// sliceStart[d][s] up to, but not including, sliceStart[d][s+1].
			sliceStart[d] = new int[ (1<<d)+1 ];
			for( int s=0 ; s<=(1<<d) ; s++ ) sliceStart[d][s] = 0;
		}

		// The nodes above a split depth are counted and placed serially; each
		// subtree of the split depth in parallel, into a run of its own in every
		// slice it covers. The runs follow the subtrees' pre-order, so every slice
		// keeps the serial pre-order. A subtree of depth k and slice z covers
		// 2^(d-k) slices of depth d, from z*2^(d-k): its table has 2^(L-k)-1
		// entries (L levels). The split is the deepest up to 6 whose tables stay
		// small.
		const int rootDepth = static_cast< int >( root.depth );
		int splitDepth = std::min< int >( levels-1 , std::max< int >( rootDepth , 6 ) );
		{
			std::vector< std::size_t > atDepth( static_cast< std::size_t >( splitDepth+1 ) , 0 );
			// Returning false stops the descent, so the nodes of the split depth are counted and
			// nothing below them is walked.
			root.processNodes( [&]( const TreeNode *node ){ atDepth[ node->depth ]++ ; return node->depth<splitDepth; } );
			// The bound is about 4 million table entries over all subtrees. With 12 levels and a
			// full octree, depth 6 would need 2^18 * 2^6 = 2^24 entries, so the split moves up to
			// depth 5, where 2^15 * 2^7 = 2^22 just fits.
			constexpr std::size_t TableBound = std::size_t(1)<<22;
			while( splitDepth>rootDepth && ( atDepth[splitDepth]<<( levels-splitDepth ) )>TableBound ) splitDepth--;
		}
		const int k = splitDepth;
		const std::size_t runs = ( std::size_t(1)<<( levels-k ) ) - 1;
		// Position of a node's slice in the table of its subtree, where the shallower depths come
		// first. For a subtree in slice 3, a node two levels down in slice 13 gets (4-1) +
		// (13-3*4) = 4.
		auto runIndex = [&]( const TreeNode *node , const TreeNode *subtree ) -> std::size_t
		{
			const int dk = node->depth - k;
			return ( ( std::size_t(1)<<dk ) - 1 ) + ( node->offset[Dim-1] - ( static_cast< std::size_t >( subtree->offset[Dim-1] )<<dk ) );
		};

		std::vector< TreeNode * > subtrees;
		root.processNodes( [&]( TreeNode *node )
		{
			// If root itself is at the split depth, it becomes the one subtree and the serial part
			// has nothing to count.
			if( node->depth==k ){ subtrees.push_back( node ) ; return false; }
			// Counts are stored one entry up, so that the prefix sums below turn them into starts
			// in place. An inactive node is left out of the table, but the walk goes on to its
			// children.
			if( IsActiveNode< Dim >( node ) ) sliceStart[ node->depth ][ node->offset[Dim-1]+1 ]++;
			return true;
		} );

		// Per subtree, the node count of each run; later the run's first position.
		std::vector< int > run( subtrees.size()*runs , 0 );
		// Each task writes only its own row of run, so the counts need no locking.
		ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i )
		{
			int *counts = run.data() + i*runs;
			const TreeNode *subtree = subtrees[i];
			subtree->processNodes( [&]( const TreeNode *node ){ if( IsActiveNode< Dim >( node ) ) counts[ runIndex( node , subtree ) ]++; } );
		} , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		for( std::size_t i=0 ; i<subtrees.size() ; i++ ) for( int d=k ; d<levels ; d++ )
		{
			// The subtree's slice z starts at z*2^dk on depth d: slice 3 covers slices 12 to 15
			// two levels down. Different subtrees may share slices, so these sums are made
			// serially.
			const int dk = d-k , first = static_cast< int >( subtrees[i]->offset[Dim-1] )<<dk;
			const int *counts = run.data() + i*runs + ( ( std::size_t(1)<<dk ) - 1 );
			for( int s=0 ; s<(1<<dk) ; s++ ) sliceStart[d][first+s+1] += counts[s];
		}

		// Prefix sums over depths, then slices.
		int total = 0;
		// Each depth starts where the previous one ended. One node at depth 0 and slices of 2 and
		// 3 nodes at depth 1 give {0,1} and {1,3,6}, and a total of 6.
		for( int d=0 ; d<levels ; d++ )
		{
			sliceStart[d][0] = total;
			for( int s=0 ; s<(1<<d) ; s++ ) sliceStart[d][s+1] += sliceStart[d][s];
			total = sliceStart[d][ 1<<d ];
		}

		// The runs' first positions, subtree after subtree within each slice.
		std::vector< int > next;
		{
			std::size_t slices = 0;
			for( int d=0 ; d<levels ; d++ ) slices += std::size_t(1)<<d;
			next.resize( slices );
			std::size_t j = 0;
			for( int d=0 ; d<levels ; d++ ) for( int s=0 ; s<(1<<d) ; s++ ) next[j++] = sliceStart[d][s];
		}
		// The slices of all depths lie in one array, 2^d-1 entries preceding depth d, so depth 2,
		// slice 1 is entry 3+1 = 4.
		auto slot = [&]( int d , int s ) -> int & { return next[ ( std::size_t(1)<<d ) - 1 + static_cast< std::size_t >( s ) ]; };
		for( std::size_t i=0 ; i<subtrees.size() ; i++ ) for( int d=k ; d<levels ; d++ )
		{
			const int dk = d-k , first = static_cast< int >( subtrees[i]->offset[Dim-1] )<<dk;
			int *r = run.data() + i*runs + ( ( std::size_t(1)<<dk ) - 1 );
			// Each count is swapped for the run's first position, and the slice's next position
			// moves past the run. If a slice starts at 10 and two subtrees have 3 and 2 nodes in
			// it, their runs start at 10 and 13. Entries above the split depth are not touched and
			// still hold the slice starts for the serial pass.
			for( int s=0 ; s<(1<<dk) ; s++ ){ const int c = r[s] ; r[s] = slot( d , first+s ) ; slot( d , first+s ) += c; }
		}

		// Place in pre-order: each slice's (run's) next position advances as its nodes are placed.
		// The table is first written by the pool: on huge pages, not a fault per small page.
		const bool pooled = total>0 && NodeDataInternal::ParallelLoops();
		// An empty table stays null; the loops over total below then have nothing to do.
		treeNodes = total ? new TreeNode*[ total ] : nullptr;
		if( pooled ) AdviseHugePages( treeNodes , static_cast< std::size_t >( total )*sizeof( TreeNode * ) );
		root.processNodes( [&]( TreeNode *node )
		{
			// The walk must stop at the same depth as the counting walk. Otherwise the subtrees'
			// nodes would be placed and visited twice, and the positions would run past their
			// slices.
			if( node->depth==k ) return false;
			if( IsActiveNode< Dim >( node ) ) treeNodes[ slot( node->depth , node->offset[Dim-1] )++ ] = node;
			visit( node );
			return true;
		} );
		ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i )
		{
			int *positions = run.data() + i*runs;
			TreeNode *subtree = subtrees[i];
			// The runs are disjoint, so tasks can write the shared table without locks. The
			// activity test has to give the same answer as during counting, or a run would
			// overflow into the next one.
			subtree->processNodes( [&]( TreeNode *node ){ if( IsActiveNode< Dim >( node ) ) treeNodes[ positions[ runIndex( node , subtree ) ]++ ] = node ; visit( node ); } );
		} , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );

		NodeDataInternal::AssignOnThePool( map , static_cast< std::size_t >( total ) , -1 );
		ThreadPool::ParallelForBlocks( static_cast< std::size_t >( total ) , Internal::SortedNodeBlock , [&]( std::size_t begin , std::size_t end )
		{
			for( std::size_t i=begin ; i<end ; i++ )
			{
				// The old index has to be saved before the next line overwrites it. A node that
				// had index 7 and now stands at position 2 gives map[2] = 7; a node without an
				// index leaves the -1 in place.
				if( treeNodes[i]->nodeData.nodeIndex>=0 ) map[i] = treeNodes[i]->nodeData.nodeIndex;
				treeNodes[i]->nodeData.nodeIndex = static_cast< int >( i );
			}
		} );
	}

	///////////////////////
	// _SubtreeRootGuard //
	///////////////////////

	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::_SubtreeRootGuard::_SubtreeRootGuard( FEMTreeNode &node ) : _node( node ) , _tree( nullptr ) , _depthOffset( 0 )
	{
		// With no tree given, the destructor restores only the node's link and frame and leaves
		// any depth offset alone.
		_detach();
	}

	// Makes the space root act as the root of the whole tree while the guard lives. The saved
	// offset is taken in the initializer list, before it is set to 0 here, so that local depths
	// match the re-derived node depths.
	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::_SubtreeRootGuard::_SubtreeRootGuard( FEMTree &tree ) : _node( *tree._spaceRoot ) , _tree( &tree ) , _depthOffset( tree._depthOffset )
	{
		_detach();
		tree._depthOffset = 0;
	}

	// Saves the node's parent, depth and offsets, then cuts it loose and moves its subtree to
	// depth 0, offset 0. The parent's children array is not changed, so the subtree can still be
	// reached from above, but with a different frame until the guard is gone.
	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_SubtreeRootGuard::_detach( void )
	{
		_parent = _node.parent;
		_depth = _node.depth;
		for( unsigned int d=0 ; d<Dim ; d++ ) _offset[d] = _node.offset[d];
		_node.parent = nullptr;
		// _framed is decided from the saved values and kept, because the destructor must skip its
		// pass in exactly the cases where this one is skipped.
		_framed = !_parent && _depth==0;
		for( unsigned int d=0 ; d<Dim ; d++ ) _framed = _framed && _offset[d]==0;
		// Children take their depth and offsets from their parent, so a subtree
		// whose root is at depth 0 and offset 0 needs no pass either way.
		if( _framed ) return;
		int zero[Dim];
		for( unsigned int d=0 ; d<Dim ; d++ ) zero[d] = 0;
		Internal::ParallelSetDepthAndOffset< Dim >( _node , 0 , zero );
	}


	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::_SubtreeRootGuard::~_SubtreeRootGuard( void )
	{
		if( _tree ) _tree->_depthOffset = _depthOffset;
		// Re-derives every depth and offset of the subtree from the saved ones;
		// a subtree grown past the representable depth is refused there.
		if( !_framed ) Internal::ParallelSetDepthAndOffset< Dim >( _node , _depth , _offset );
		_node.parent = _parent;
	}

	/////////////
	// FEMTree //
	/////////////

	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::FEMTree( void ) : _nodeInitializer( *this )
	{
		_construct( HardwareThreadCount() );
	}

	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::FEMTree( std::size_t allocatorCount ) : _nodeInitializer( *this )
	{
		_construct( allocatorCount );
	}

	// Builds the smallest valid tree: the root and one level of children. The children must exist
	// before _init(), which steps down _depthOffset = 1 level to find the space root and raises an
	// error if there is no child there.
	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_construct( std::size_t allocatorCount )
	{
		nodeAllocators.resize( allocatorCount );
		for( std::size_t i=0 ; i<allocatorCount ; i++ )
		{
			nodeAllocators[i] = new Allocator< FEMTreeNode >();
			nodeAllocators[i]->set( AllocatorBlockSize );
		}
		_nodeCount = 0;
		_root.parent = nullptr;
		_root.children.store( nullptr );
		_root.nodeData.flags = 0;
		_nodeInitializer( _root );
		_spaceRoot = &_root;
		_maxDepth = 0;
		_depthOffset = 1;
		_baseDepth = 0;
		_root._initChildren( _firstAllocator() , _nodeInitializer );
		_init();
		for( unsigned int d=0 ; d<Dim ; d++ ) _femValiditySignature[d] = _coefficientValiditySignature[d] = -1;
	}

	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::~FEMTree( void )
	{
		// Nodes from the allocators go with their blocks; only a tree built
		// without allocators owns its children arrays one by one.
		if( nodeAllocators.empty() ) _releaseNodes( _root );
		for( Allocator< FEMTreeNode > *allocator : nodeAllocators ){ allocator->reset() ; delete allocator; }
		nodeAllocators.clear();
		// The allocated nodes are already gone and the table's pointers dangle, but clear() frees
		// the arrays without following them.
		_sortedNodes.clear();
		// _root is a member and is destroyed after this body, so it must not keep a pointer to
		// children that have been freed.
		_root.children.store( nullptr );
		_root.parent = nullptr;
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_releaseNodes( FEMTreeNode &node )
	{
		FEMTreeNode *c = node.children.load( std::memory_order_acquire );
		if( !c ) return;
		// The children's subtrees go first, since they are reached through the array that is
		// deleted below.
		for( unsigned int i=0 ; i<ChildCount ; i++ ) _releaseNodes( c[i] );
		node.children.store( nullptr );
		// Children taken from the allocators belong to them.
		if( nodeAllocators.empty() ) delete[] c;
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_init( void )
	{
		int zero[Dim];
		for( unsigned int d=0 ; d<Dim ; d++ ) zero[d] = 0;
		Internal::ParallelSetDepthAndOffset< Dim >( _root , 0 , zero );
		_spaceRoot = &_root;
		// The first step takes the last child, the upper corner on every axis, and later steps
		// take the first. The space root thus has offset 2^(D-1) at its depth D: 1 at depth 1, 2
		// at depth 2. depthAndOffset() subtracts this shift, which leaves room for nodes on the
		// lower side of the unit cube.
		for( int i=0 ; i<_depthOffset ; i++ )
		{
			FEMTreeNode *c = _spaceRoot->children.load( std::memory_order_acquire );
			if( !c ) SV_ERROR( "Expected child node: " , i , " / " , _depthOffset );
			_spaceRoot = i==0 ? c + ( ChildCount-1 ) : c;
		}
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::depthAndOffset( const FEMTreeNode *node , int &depth , int offset[Dim] ) const
	{
		depth = _localDepth( node );
		// Nodes above the space root have no local offset and get -1 on every axis. Below it the
		// shift is 2^(depth-1): at node depth 3 a stored offset of 5 becomes 5-4 = 1, and 3
		// becomes -1, a cell outside the unit cube.
		if( depth<0 ) for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = -1;
		else if( _depthOffset ) for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = static_cast< int >( node->offset[d] ) - ( 1<<( node->depth-1 ) );
		else for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = node->offset[d];
	}

	template< unsigned int Dim , class Real >
	const typename FEMTree< Dim , Real >::FEMTreeNode *FEMTree< Dim , Real >::locateLeaf( Point< Real , Dim > p ) const
	{
		// Written as a negated range test so that a NaN coordinate is refused as well, since its
		// comparisons are false.
		for( unsigned int d=0 ; d<Dim ; d++ ) if( !( p[d]>=0 && p[d]<=1 ) ) return nullptr;
		Point< Real , Dim > center;
		for( unsigned int d=0 ; d<Dim ; d++ ) center[d] = (Real)0.5;
		Real width = 1;
		const FEMTreeNode *node = _spaceRoot;
		const FEMTreeNode *c;
		while( ( c = node->children.load( std::memory_order_acquire ) ) )
		{
			int cIndex = 0;
			// A point exactly on the center plane goes to the lower child, so a point on a shared
			// face has one definite leaf.
			for( unsigned int d=0 ; d<Dim ; d++ ) if( p[d]>center[d] ) cIndex |= 1<<d;
			// width is halved first, so the center moves by a quarter of the parent's width: from
			// 0.5 to 0.25 or 0.75 in the first step.
			width /= 2;
			for( unsigned int d=0 ; d<Dim ; d++ )
				if( cIndex & (1<<d) ) center[d] += width/2;
				else                  center[d] -= width/2;
			node = c + cIndex;
		}
		return node;
	}

	template< unsigned int Dim , class Real >
	typename FEMTree< Dim , Real >::FEMTreeNode *FEMTree< Dim , Real >::locateLeaf( Point< Real , Dim > p )
	{
		// The cast is valid because this overload is called on a non-const tree.
		return const_cast< FEMTreeNode * >( static_cast< const FEMTree * >( this )->locateLeaf( p ) );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_resetNodeIndices( unsigned char mask ){ _resetNodeIndicesRecursive( _root , mask ); }

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_resetNodeIndices( FEMTreeNode &node , unsigned char mask ){ _resetNodeIndicesRecursive( node , mask ); }

	// The initializer runs on the node first and the mask is applied after it, so whatever flags
	// it leaves are masked too. Bits set in mask survive; a mask of 0 clears them all.
	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_resetNodeIndicesRecursive( FEMTreeNode &node , unsigned char mask )
	{
		node.processNodes( [&]( FEMTreeNode *n ){ _nodeInitializer( *n ) ; n->nodeData.flags &= mask; } );
	}

	template< unsigned int Dim , class Real >
	std::size_t FEMTree< Dim , Real >::countAllNodes( const FEMTreeNode &node ) const
	{
		std::size_t count = 0;
		node.processNodes( [&]( const FEMTreeNode * ){ count++; } );
		return count;
	}

	template< unsigned int Dim , class Real >
	std::size_t FEMTree< Dim , Real >::countActiveNodes( const FEMTreeNode &node ) const
	{
		std::size_t count = 0;
		node.processNodes( [&]( const FEMTreeNode *n ){ if( IsActiveNode< Dim >( n ) ) count++; } );
		return count;
	}

	// Uses the exact opposite of the test in countActiveNodes(), so the two counts add up to
	// countAllNodes() for the same node.
	template< unsigned int Dim , class Real >
	std::size_t FEMTree< Dim , Real >::countGhostNodes( const FEMTreeNode &node ) const
	{
		std::size_t count = 0;
		node.processNodes( [&]( const FEMTreeNode *n ){ if( !IsActiveNode< Dim >( n ) ) count++; } );
		return count;
	}

	template< unsigned int Dim , class Real >
	std::size_t FEMTree< Dim , Real >::countDirichletSupportedNodes( const FEMTreeNode &node ) const
	{
		std::size_t count = 0;
		node.processNodes( [&]( const FEMTreeNode *n ){ if( n->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) count++; } );
		return count;
	}

	// Finds how deep the tree is completely refined around a box given in cells of the given
	// depth, with end exclusive. The result is the smallest local depth of a leaf whose missing
	// children would have support in the box. It is -1 if the root has no children, and INT_MAX if
	// no leaf limits the box.
	template< unsigned int Dim , class Real >
	int FEMTree< Dim , Real >::getFullDepth( int depth , const int begin[Dim] , const int end[Dim] ) const
	{
		for( unsigned int d=0 ; d<Dim ; d++ )
		{
			if( end[d]<begin[d] ) SV_ERROR( "Bad bounds [" , d , "]: " , begin[d] , " <= " , end[d] );
			if( begin[d]<0 ) SV_ERROR( "Start bound cannot be negative [" , d , "]: 0 <= " , begin[d] );
			if( static_cast< long long >( end[d] )>( 1ll<<depth ) ) SV_ERROR( "End bound cannot exceed resolution [" , d , "]: " , end[d] , " <=" , ( 1ll<<depth ) );
		}
		// The box is rescaled to a depth at least one below the deepest leaf, so the missing
		// children can be compared in whole cells. With depth 4 and _maxDepth 6 this is 7, and a
		// box of [3,5) becomes [24,40).
		const int maxDepth = std::max< int >( depth , _maxDepth+1 );
		long long _begin[Dim] , _end[Dim];
		for( unsigned int d=0 ; d<Dim ; d++ ) _begin[d] = static_cast< long long >( begin[d] )<<( maxDepth-depth ) , _end[d] = static_cast< long long >( end[d] )<<( maxDepth-depth );

		const FEMTreeNode *c = _root.children.load( std::memory_order_acquire );
		if( !c ) return -1;
		int fullDepth = INT_MAX;
		for( unsigned int i=0 ; i<ChildCount ; i++ ) fullDepth = std::min< int >( fullDepth , _getFullDepth( c+i , maxDepth , _begin , _end ) );
		return fullDepth;
	}

	template< unsigned int Dim , class Real >
	int FEMTree< Dim , Real >::_getFullDepth( const FEMTreeNode *node , int maxDepth , const long long begin[Dim] , const long long end[Dim] ) const
	{
		const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
		if( c )
		{
			int fullDepth = INT_MAX;
			for( unsigned int i=0 ; i<ChildCount ; i++ ) fullDepth = std::min< int >( fullDepth , _getFullDepth( c+i , maxDepth , begin , end ) );
			return fullDepth;
		}
		int d , off[Dim];
		depthAndOffset( node , d , off );
		// Also keeps the shift that gives width from being negative.
		if( d+1>maxDepth ) return INT_MAX;
		if( d+1<0 ) return d;
		// A would-be child counts when the support of its corner function,
		// [l-1,l+1) cells of the child's depth, overlaps the box on every axis.
		const long long width = 1ll<<( maxDepth-d-1 );
		for( unsigned int i=0 ; i<ChildCount ; i++ )
		{
			bool overlaps = true;
			for( unsigned int dd=0 ; dd<Dim && overlaps ; dd++ )
			{
				// With maxDepth 7, a leaf at depth 3 and offset 2 has width 8 and children l = 4
				// and 5. The support for l = 5 is [32,48), which overlaps a box of [24,40), so
				// that axis passes. Supports that merely touch the box do not count.
				const long long l = 2ll*off[dd] + ( (i>>dd) & 1 );
				overlaps = ( l-1 )*width<end[dd] && ( l+1 )*width>begin[dd];
			}
			if( overlaps ) return d;
		}
		// INT_MAX is neutral in the callers' minimum, so leaves away from the box have no effect.
		return INT_MAX;
	}

	// Returns the number of nodes created, 0 if the children were already there, so that the
	// refinement passes can add up their growth.
	template< unsigned int Dim , class Real >
	std::size_t FEMTree< Dim , Real >::_refineNode( FEMTreeNode &node , Allocator< FEMTreeNode > *nodeAllocator )
	{
		if( node.hasChildren() ) return 0;
		node._initChildren( nodeAllocator , _nodeInitializer );
		return ChildCount;
	}

	template< unsigned int Dim , class Real >
	std::size_t FEMTree< Dim , Real >::_refineToDepth( Allocator< FEMTreeNode > *nodeAllocator , int depth )
	{
		std::size_t count = 0;
		FEMTreeNode *c = _root.children.load( std::memory_order_acquire );
		if( c ) for( unsigned int i=0 ; i<ChildCount ; i++ ) count += _refineToDepth( c[i] , nodeAllocator , depth );
		return count;
	}

	template< unsigned int Dim , class Real >
	std::size_t FEMTree< Dim , Real >::_refineToDepth( FEMTreeNode &node , Allocator< FEMTreeNode > *nodeAllocator , int depth )
	{
		int d , off[Dim];
		depthAndOffset( &node , d , off );
		if( d>=depth ) return 0;
		// Keeps offsets -1 to 2^d, one cell beyond the cube on each side. Cutting here loses
		// nothing: the children of offset -2 are -4 and -3, and those of 2^d+1 start at 2^(d+1)+2,
		// so no descendant comes back into range. Above the space root the offsets are
		// placeholders and are not tested.
		if( d>=0 ) for( unsigned int dd=0 ; dd<Dim ; dd++ ) if( off[dd]<-1 || off[dd]>(1<<d) ) return 0;
		std::size_t count = _refineNode( node , nodeAllocator );
		FEMTreeNode *c = node.children.load( std::memory_order_acquire );
		// The walk continues even if the node already had children, so a partly refined tree is
		// completed to the requested depth.
		for( unsigned int i=0 ; i<ChildCount ; i++ ) count += _refineToDepth( c[i] , nodeAllocator , depth );
		return count;
	}

	template< unsigned int Dim , class Real >
	template< typename RefinePredicate >
	std::size_t FEMTree< Dim , Real >::_refineBySupport( Allocator< FEMTreeNode > *nodeAllocator , RefinePredicate &&refine )
	{
		std::size_t count = 0;
		FEMTreeNode *c = _root.children.load( std::memory_order_acquire );
		// refine is passed on as an lvalue, so one predicate object serves the whole recursion.
		if( c ) for( unsigned int i=0 ; i<ChildCount ; i++ ) count += _refineBySupport( c[i] , nodeAllocator , refine );
		return count;
	}

	template< unsigned int Dim , class Real >
	template< typename RefinePredicate >
	std::size_t FEMTree< Dim , Real >::_refineBySupport( FEMTreeNode &node , Allocator< FEMTreeNode > *nodeAllocator , RefinePredicate &refine )
	{
		int d , off[Dim];
		depthAndOffset( &node , d , off );
		// Nodes above the space root are refined without asking the predicate. Below, refine gets
		// the depth the children would have, and it must turn false at some depth: inside the cube
		// nothing else ends the recursion.
		bool passes = d<0;
		if( !passes && refine( d+1 ) )
			for( unsigned int i=0 ; i<ChildCount && !passes ; i++ )
			{
				bool inside = true;
				for( unsigned int dd=0 ; dd<Dim ; dd++ )
				{
					// At d = 1 the children may lie from -1 to 4. Offset 2 gives l = 4 and 5, of
					// which 4 passes; offset 3 gives 6 and 7, which both fail.
					const int l = 2*off[dd] + ( (i>>dd) & 1 );
					if( l<-1 || l>(1<<(d+1)) ) inside = false;
				}
				passes = inside;
			}
		// One child in range on every axis is enough, and _refineNode() then creates all of its
		// siblings with it.
		if( !passes ) return 0;
		std::size_t count = _refineNode( node , nodeAllocator );
		FEMTreeNode *c = node.children.load( std::memory_order_acquire );
		for( unsigned int i=0 ; i<ChildCount ; i++ ) count += _refineBySupport( c[i] , nodeAllocator , refine );
		return count;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int LeftRadius , unsigned int RightRadius , typename NodeProcessor >
	void FEMTree< Dim , Real >::processNeighboringLeaves( FEMTreeNode **nodes , std::size_t nodeCount , NodeProcessor &&nodeProcessor , bool processSubtrees ) const
	{
		static_assert( Dim==3 , "Neighbouring leaves are processed in three dimensions" );
		using NeighborKey = typename FEMTreeNode::template NeighborKey< UIntPack< LeftRadius , LeftRadius , LeftRadius > , UIntPack< RightRadius , RightRadius , RightRadius > >;
		// Radii of 1 and 1 give a width of 3 and a window of 27 entries.
		static constexpr unsigned int Width = LeftRadius + RightRadius + 1;
		using Window = StaticWindow< FEMTreeNode * , UIntPack< Width , Width , Width > >;

		// Each key is set up for the deepest input node, so that any of the nodes can be looked up
		// with it.
		int maxDepth = 0;
		for( std::size_t i=0 ; i<nodeCount ; i++ ) maxDepth = std::max< int >( maxDepth , nodes[i]->depth );

		// One key per thread, since the lookup works through the key and tasks on different
		// threads must not share it.
		std::vector< NeighborKey > neighborKeys( ThreadPool::threadCount );
		for( NeighborKey &key : neighborKeys ) key.set( maxDepth );

		// Post-order over a subtree: children's subtrees first, then the node.
		auto processSubtree = [&]( FEMTreeNode *node ){ node->processNodesPostOrder( [&]( FEMTreeNode *n ){ nodeProcessor( n ); } ); };

		ThreadPool::ParallelFor( 0 , nodeCount , [&]( unsigned int thread , std::size_t i )
		{
			Window window;
			neighborKeys[thread].getCoveringNeighbors( nodes[i] , window );
			// Empty window entries are skipped. Windows of nearby input nodes can overlap and
			// repeats are not filtered, so nodeProcessor must accept the same node more than once,
			// also from several threads at the same time.
			for( unsigned int j=0 ; j<Width*Width*Width ; j++ ) if( FEMTreeNode *node = window.data[j] )
			{
				if( processSubtrees ) processSubtree( node );
				else nodeProcessor( node );
			}
		} );
	}
}
