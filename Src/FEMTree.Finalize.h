// Finalising the tree for multigrid: raising the root, completing the tree,
// Dirichlet marks, ghost flags and clipping, the approximate prolongation's
// neighbourhoods, the validity flags and the final renumbering.
// Included by FEMTree.h after the class; not meant to be included on its own.
#pragma once

namespace Sorvane
{
	////////////////////
	// Validity flags //
	////////////////////

	template< unsigned int Dim , class Real >
	bool FEMTree< Dim , Real >::_isValidSpaceNode( const FEMTreeNode *node ) const
	{
		if( !node ) return false;
		int d , off[Dim];
		depthAndOffset( node , d , off );
		if( d<0 ) return false;
		for( unsigned int dd=0 ; dd<Dim ; dd++ ) if( off[dd]<0 || off[dd]>=(1<<d) ) return false;
		return true;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	bool FEMTree< Dim , Real >::_carriesFEMFunction( UIntPack< FEMSigs ... > , const FEMTreeNode *node ) const
	{
		static_assert( sizeof...(FEMSigs)==Dim , "One signature per dimension" );
		if( !IsActiveNode< Dim >( node ) ) return false;
		int d , off[Dim];
		depthAndOffset( node , d , off );
		if( d<0 ) return false;
		const int begin[] = { FEMSignature< FEMSigs >::OffsetBegin ... };
		const int endDelta[] = { FEMSignature< FEMSigs >::OffsetEndDelta ... };
		for( unsigned int dd=0 ; dd<Dim ; dd++ ) if( off[dd]<begin[dd] || off[dd]>=(1<<d)+endDelta[dd] ) return false;
		return true;
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_setSpaceValidityFlags( void ) const
	{
		const std::size_t n = _sortedNodes.size();
		ThreadPool::ParallelFor( 0 , n , [&]( unsigned int , std::size_t i )
		{
			FEMTreeNode *node = _sortedNodes.treeNodes[i];
			node->nodeData.setFlag( FEMTreeNodeData::SpaceValid , _isValidSpaceNode( node ) );
		} );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_setFEMValidityFlags( UIntPack< FEMSigs ... > )
	{
		_setValidityFlags( UIntPack< FEMSigs ... >() , UIntPack< FEMSigs ... >() , FEMTreeNodeData::FEMValid );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_setCoefficientValidityFlags( UIntPack< FEMSigs ... > )
	{
		_setValidityFlags( UIntPack< FEMSigs ... >() , UIntPack< FEMSigs ... >() , FEMTreeNodeData::CoefficientValid );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs , unsigned int ... CoefficientSigs >
	void FEMTree< Dim , Real >::_setValidityFlags( UIntPack< FEMSigs ... > , UIntPack< CoefficientSigs ... > , unsigned char bits )
	{
		static_assert( sizeof...(FEMSigs)==Dim && sizeof...(CoefficientSigs)==Dim , "One signature per dimension" );
		const int fem[] = { static_cast< int >( FEMSigs ) ... } , coefficient[] = { static_cast< int >( CoefficientSigs ) ... };
		// The pass runs under the lock and the signatures are stored after it, so a
		// caller that finds a signature current also finds its bits current.
		std::lock_guard< std::mutex > lock( _validityMutex );
		bool femCurrent = !( bits & FEMTreeNodeData::FEMValid ) , coefficientCurrent = !( bits & FEMTreeNodeData::CoefficientValid );
		if( !femCurrent ){ femCurrent = true ; for( unsigned int d=0 ; d<Dim ; d++ ) femCurrent &= _femValiditySignature[d]==fem[d]; }
		if( !coefficientCurrent ){ coefficientCurrent = true ; for( unsigned int d=0 ; d<Dim ; d++ ) coefficientCurrent &= _coefficientValiditySignature[d]==coefficient[d]; }
		if( femCurrent && coefficientCurrent ) return;
		// The pass is bound by the reads of the nodes: one pass for both bits, and
		// a byte already right is not written.
		ThreadPool::ParallelForBlocks( _sortedNodes.size() , Internal::SortedNodeBlock , [&]( std::size_t begin , std::size_t end )
		{
			for( std::size_t i=begin ; i<end ; i++ )
			{
				FEMTreeNode *node = _sortedNodes.treeNodes[i];
				unsigned char set = 0 , clear = 0;
				if( !femCurrent ) ( _carriesFEMFunction( UIntPack< FEMSigs ... >() , node ) ? set : clear ) |= FEMTreeNodeData::FEMValid;
				if( !coefficientCurrent ) ( _carriesFEMFunction( UIntPack< CoefficientSigs ... >() , node ) ? set : clear ) |= FEMTreeNodeData::CoefficientValid;
				// Only this task writes the node's byte, but others read it meanwhile (a
				// child's activity is its parent's ghost bit): atomic bit operations.
				const unsigned char flags = std::atomic_ref< unsigned char >( node->nodeData.flags ).load( std::memory_order_relaxed );
				if( ( flags & set )!=set ) node->nodeData.setFlagAtomic( set );
				if( flags & clear ) node->nodeData.clearFlagAtomic( clear );
			}
		} );
		if( !femCurrent ) for( unsigned int d=0 ; d<Dim ; d++ ) _femValiditySignature[d] = fem[d];
		if( !coefficientCurrent ) for( unsigned int d=0 ; d<Dim ; d++ ) _coefficientValiditySignature[d] = coefficient[d];
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	std::size_t FEMTree< Dim , Real >::countFEMNodesAtDepth( UIntPack< FEMSigs ... > , int depth ) const
	{
		std::size_t count = 0;
		_root.processNodes( [&]( const FEMTreeNode *node )
		{
			if( _localDepth( node )==depth && _carriesFEMFunction( UIntPack< FEMSigs ... >() , node ) && !node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) count++;
		} );
		return count;
	}

	//////////////
	// Clipping //
	//////////////

	template< unsigned int Dim , class Real >
	template< typename HasDataFunctor >
	int FEMTree< Dim , Real >::_clipTree( const HasDataFunctor &hasData , int clipDepth , unsigned char belowMask )
	{
		// The subtrees of the clip depth are disjoint: one task each, no locks.
		std::vector< FEMTreeNode * > nodes;
		int deepest = _root.depth;
		_root.processNodes( [&]( FEMTreeNode *node )
		{
			const int d = _localDepth( node );
			deepest = std::max< int >( deepest , node->depth );
			if( d==clipDepth ) nodes.push_back( node );
			return d<clipDepth;
		} );

		// One post-order walk per subtree decides each node's data and its ghost
		// bit: a node leads to data when it has data or a child leads to some, so
		// the test is skipped once a child does. Every child is visited, also once
		// the value is known. Below a node without an index nothing propagates: its
		// descendants are judged by their own test alone.
		const std::size_t nodeCount = static_cast< std::size_t >( std::max< int >( _nodeCount.load() , 0 ) );
		std::vector< int > depths( nodes.size() );
		auto clip = [&]( auto &self , FEMTreeNode *node , bool propagate , int &deep ) -> bool
		{
			const bool indexed = node->nodeData.nodeIndex!=-1;
			if( indexed && static_cast< std::size_t >( node->nodeData.nodeIndex )>=nodeCount ) SV_ERROR( "Node index beyond the node count: " , node->nodeData.nodeIndex , " >= " , nodeCount );
			const bool p = propagate && indexed;
			bool any = false;
			if( FEMTreeNode *c = node->children.load( std::memory_order_acquire ) )
			{
				for( unsigned int j=0 ; j<ChildCount ; j++ )
				{
					c[j].nodeData.flags &= belowMask;
					any = self( self , c+j , p , deep ) || any;
				}
				node->nodeData.setFlag( FEMTreeNodeData::GhostChildren , !any );
			}
			else deep = std::max< int >( deep , node->depth );
			if( !indexed ) return false;
			return ( p && any ) || hasData( node );
		};
		// Subtrees differ widely in size and the heavy ones sit side by side: one
		// subtree per task.
		// Each task keeps its deepest leaf on its own stack: the tasks' slots share
		// cache lines, and a write per leaf would bounce them between threads.
		ThreadPool::ParallelFor( 0 , nodes.size() , [&]( unsigned int , std::size_t i ){ int deep = nodes[i]->depth ; clip( clip , nodes[i] , true , deep ) ; depths[i] = deep; } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		for( int d : depths ) deepest = std::max< int >( deepest , d );
		return deepest - _root.depth;
	}

	/////////////////
	// Re-indexing //
	/////////////////

	template< unsigned int Dim , class Real >
	std::vector< int > FEMTree< Dim , Real >::_sortAndReindex( void )
	{
		std::vector< int > map;
		// Inactive nodes get index -1, the active ones (those of the table) their
		// SpaceValid bit, in the walk that places the nodes: a node's activity is
		// its parent's bit, which the visit does not touch.
		_sortedNodes.set( _root , map , [&]( FEMTreeNode *node )
		{
			if( !IsActiveNode< Dim >( node ) ) node->nodeData.nodeIndex = -1;
			else node->nodeData.setFlag( FEMTreeNodeData::SpaceValid , _isValidSpaceNode( node ) );
		} );
		// The table has one level per depth of the tree.
		_maxDepth = _sortedNodes.levels - 1 - _depthOffset;
		return map;
	}

	template< unsigned int Dim , class Real >
	template< typename ... InterpolationInfos , typename ... NodeData >
	std::vector< int > FEMTree< Dim , Real >::_sortAndRemap( std::tuple< InterpolationInfos * ... > interpolationInfo , std::tuple< NodeData * ... > nodeData )
	{
		std::vector< int > map = _sortAndReindex();
		auto remap = [&]( auto *container ){ if( container ) container->_remapIndices( map.data() , map.size() ); };
		std::apply( [&]( auto * ... containers ){ ( remap( containers ) , ... ); } , nodeData );
		std::apply( [&]( auto * ... infos ){ ( remap( infos ) , ... ); } , interpolationInfo );
		for( unsigned int d=0 ; d<Dim ; d++ ) _femValiditySignature[d] = _coefficientValiditySignature[d] = -1;
		return map;
	}

	///////////////////////
	// Dirichlet marking //
	///////////////////////

	namespace Internal
	{
		// Neighbour-key shapes of the Dirichlet passes by degree: the base pass
		// looks at offsets 0..+1 (degree 1) or -1..+1 (degree 2) around a node, the
		// non-base pass at -1..0 or -1..+1.
		template< unsigned int D > struct DirichletRadii;
		template<> struct DirichletRadii< 1 >{ static constexpr unsigned int BaseLeft = 0 , BaseRight = 1 , NonBaseLeft = 1 , NonBaseRight = 0; };
		template<> struct DirichletRadii< 2 >{ static constexpr unsigned int BaseLeft = 1 , BaseRight = 1 , NonBaseLeft = 1 , NonBaseRight = 1; };
	}

	template< unsigned int Dim , class Real >
	template< unsigned int D >
	void FEMTree< Dim , Real >::_markBaseDirichletElements( void )
	{
		static_assert( Dim==3 , "Dirichlet marking is three-dimensional" );
		using Radii = Internal::DirichletRadii< D >;
		using Key = typename FEMTreeNode::template NeighborKey< UIntPack< Radii::BaseLeft , Radii::BaseLeft , Radii::BaseLeft > , UIntPack< Radii::BaseRight , Radii::BaseRight , Radii::BaseRight > >;

		std::vector< FEMTreeNode * > nodes;
		_root.processNodes( [&]( FEMTreeNode *node )
		{
			const int d = _localDepth( node );
			if( d==_baseDepth && node->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) ) nodes.push_back( node );
			return d<_baseDepth;
		} );
		if( nodes.empty() ) return;

		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
		std::vector< Key > keys( threads );
		for( Key &key : keys ) key.set( _depthOffset+_baseDepth );
		// Tasks meet on shared nodes, but only set DirichletSupported and clear
		// GhostChildren, each as an atomic bit operation.
		ThreadPool::ParallelFor( 0 , nodes.size() , [&]( unsigned int thread , std::size_t i )
		{
			Key &key = keys[thread];
			key.getStrictNeighbors( nodes[i] );
			for( int d=0 ; d<=_baseDepth ; d++ )
			{
				const typename Key::NeighborType &window = key.windows[ d+_depthOffset ];
				for( std::size_t j=0 ; j<Key::NeighborType::Size ; j++ ) if( FEMTreeNode *node = window[j] )
				{
					// Test first: most bytes already hold the bit, and a read does not contend.
					if( node->parent && node->parent->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) node->parent->nodeData.clearFlagAtomic( FEMTreeNodeData::GhostChildren );
					if( !node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) node->nodeData.setFlagAtomic( FEMTreeNodeData::DirichletSupported );
				}
			}
		} , threads );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int D >
	void FEMTree< Dim , Real >::_markNonBaseDirichletElements( void )
	{
		static_assert( Dim==3 , "Dirichlet marking is three-dimensional" );
		using Radii = Internal::DirichletRadii< D >;
		using Key = typename FEMTreeNode::template NeighborKey< UIntPack< Radii::NonBaseLeft , Radii::NonBaseLeft , Radii::NonBaseLeft > , UIntPack< Radii::NonBaseRight , Radii::NonBaseRight , Radii::NonBaseRight > >;
		using Window = typename Key::NeighborType;

		std::vector< FEMTreeNode * > nodes;
		_collectBaseDepthNodes( &_root , nodes );
		if( nodes.empty() ) return;

		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
		std::vector< Key > keys( threads );
		// Sized by the tree itself, so a stale _maxDepth cannot leave a node beyond the key.
		const int keyDepth = _root.maxDepth();
		for( Key &key : keys ) key.set( keyDepth );

		// Each task writes the nodes of its own base-depth subtree only; the flag
		// bytes of neighbours in other subtrees are read meanwhile, so the writes
		// are atomic bit operations.
		struct Mark
		{
			Key &key;
			Window window;
			void operator()( FEMTreeNode *node )
			{
				if( node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) return;
				_CoveringNeighbors( key , node , window );
				bool supported = false;
				for( std::size_t j=0 ; j<Window::Size && !supported ; j++ ) if( window[j] && window[j]->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) ) supported = true;
				if( supported ) node->nodeData.setFlagAtomic( FEMTreeNodeData::DirichletSupported );
				else            node->nodeData.clearFlagAtomic( FEMTreeNodeData::DirichletSupported );
				if( FEMTreeNode *c = node->children.load( std::memory_order_acquire ) ) for( unsigned int j=0 ; j<ChildCount ; j++ ) (*this)( c+j );
			}
		};
		ThreadPool::ParallelFor( 0 , nodes.size() , [&]( unsigned int thread , std::size_t i )
		{
			Mark mark{ keys[thread] , Window() };
			mark( nodes[i] );
		} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
	}

	template< unsigned int Dim , class Real >
	template< typename NeighborKey >
	void FEMTree< Dim , Real >::_CoveringNeighbors( NeighborKey &key , const FEMTreeNode *node , typename NeighborKey::NeighborType &window )
	{
		// The tree does not change during the pass, so a window centred on the
		// node (and its ancestors' windows) is current: the plain lookup suffices
		// and saves re-deriving every non-full window up to the root.
		constexpr int L = static_cast< int >( NeighborKey::LeftRadius ) , W = static_cast< int >( NeighborKey::Width );
		key.getNeighbors( node );
		// Child-index bit of the ancestor of each depth, per axis.
		int parity[Dim][ 8*sizeof( node->depth )+2 ] = {};
		{
			const FEMTreeNode *n = node;
			for( int d=node->depth ; d>0 && n->parent ; d-- , n=n->parent )
			{
				const int c = n->childIndex();
				for( unsigned int k=0 ; k<Dim ; k++ ) parity[k][d] = ( c>>k ) & 1;
			}
		}
		for( int i0=0 ; i0<W ; i0++ ) for( int i1=0 ; i1<W ; i1++ ) for( int i2=0 ; i2<W ; i2++ )
		{
			int r[] = { i0-L , i1-L , i2-L };
			FEMTreeNode *result = nullptr;
			for( int d=node->depth ; d>=0 ; d-- )
			{
				if( FEMTreeNode *n = key.windows[d]( r[0]+L , r[1]+L , r[2]+L ) ){ result = n ; break; }
				// The same position one depth up, relative to the ancestor there.
				for( unsigned int k=0 ; k<Dim ; k++ ) r[k] = ( r[k] + parity[k][d] )>>1;
			}
			window( i0 , i1 , i2 ) = result;
		}
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_collectBaseDepthNodes( FEMTreeNode *node , std::vector< FEMTreeNode * > &nodes ) const
	{
		if( _localDepth( node )==_baseDepth ) nodes.push_back( node );
		_collectBaseDepthChildren( node , nodes );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_collectBaseDepthChildren( FEMTreeNode *node , std::vector< FEMTreeNode * > &nodes ) const
	{
		// Nothing below the base depth can be collected.
		if( _localDepth( node )>=_baseDepth ) return;
		FEMTreeNode *c = node->children.load( std::memory_order_acquire );
		if( !c ) return;
		for( unsigned int j=0 ; j<ChildCount ; j++ )
		{
			if( _localDepth( c+j )==_baseDepth ) nodes.push_back( c+j );
			_collectBaseDepthChildren( c+j , nodes );
		}
	}

	/////////////////////////////////////
	// Approximate-prolongation support //
	/////////////////////////////////////

	template< unsigned int Dim , class Real >
	unsigned int FEMTree< Dim , Real >::_creatingThreadCount( void ) const
	{
		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
		if( nodeAllocators.empty() ) return threads;
		return static_cast< unsigned int >( std::min< std::size_t >( threads , nodeAllocators.size() ) );
	}

	namespace Internal
	{
		// Creates the node's window and makes every window node's parent non-ghost.
		template< typename NeighborKey , typename Node , typename Initializer >
		void SupportApproximateProlongation( NeighborKey &key , Allocator< Node > *nodeAllocator , Initializer &initializer , Node *node )
		{
			const typename NeighborKey::NeighborType &window = key.template getNeighbors< true >( node , nodeAllocator , initializer );
			// Most parents are clear already: test first, so the atomic write (and
			// its cache-line traffic) is only paid for a change.
			for( std::size_t j=0 ; j<NeighborKey::NeighborType::Size ; j++ )
				if( Node *n = window[j] ) if( n->parent && n->parent->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) n->parent->nodeData.clearFlagAtomic( FEMTreeNodeData::GhostChildren );
		}
	}

	template< unsigned int Dim , class Real >
	template< typename NeighborKey >
	void FEMTree< Dim , Real >::_supportApproximateProlongation( NeighborKey &key , Allocator< FEMTreeNode > *nodeAllocator , FEMTreeNode *node )
	{
		Internal::SupportApproximateProlongation( key , nodeAllocator , _nodeInitializer , node );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int D >
	void FEMTree< Dim , Real >::_supportApproximateProlongation( void )
	{
		static_assert( Dim==3 && D==2 , "The approximate prolongation is supported for degree 2" );
		using Key = typename FEMTreeNode::template NeighborKey< UIntPack< 2 , 2 , 2 > , UIntPack< 2 , 2 , 2 > >;
		if( _maxDepth-1<=_baseDepth ) return;

		// One allocator per thread: the loop runs on no more threads than the tree has allocators.
		const unsigned int threads = _creatingThreadCount();
		std::vector< Key > keys( threads );
		for( Key &key : keys ) key.set( _depthOffset+_maxDepth-1 );
		// New nodes draw their indices from per-thread runs: one shared counter
		// bumped for every new node is the loop's hot spot. Unused run ends are
		// gaps, as the indices of children lost to a concurrent creation already
		// are; the renumbering after finalisation closes them.
		std::vector< _RunNodeInitializer< 1024 > > initializers( threads , _RunNodeInitializer< 1024 >( *this ) );

		std::vector< FEMTreeNode * > nodes;
		// Fine to coarse: nodes activated at one depth make their parents eligible at the next.
		for( int d=_maxDepth-1 ; d>_baseDepth ; d-- )
		{
			// The walk down to depth d, in pre-order: the levels above a split depth
			// by one walk, the subtrees there in parallel, their lists joined in order.
			auto collect = [&]( FEMTreeNode *root , std::vector< FEMTreeNode * > &list )
			{
				root->processNodes( [&]( FEMTreeNode *node )
				{
					const int nd = _localDepth( node );
					if( nd==d && node->hasChildren() && !node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) list.push_back( node );
					return nd<d;
				} );
			};
			constexpr int SplitDepth = 4;
			nodes.clear();
			if( d<=SplitDepth ) collect( &_root , nodes );
			else
			{
				std::vector< FEMTreeNode * > tops;
				_root.processNodes( [&]( FEMTreeNode *node ){ if( _localDepth( node )<SplitDepth ) return true ; tops.push_back( node ) ; return false; } );
				std::vector< std::vector< FEMTreeNode * > > lists( tops.size() );
				// Each task fills a list on its own stack and moves it in at the end: the
				// lists' headers share cache lines, and a push onto one bounces them.
				ThreadPool::ParallelFor( 0 , tops.size() , [&]( unsigned int , std::size_t i ){ std::vector< FEMTreeNode * > list ; collect( tops[i] , list ) ; lists[i] = std::move( list ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
				for( const std::vector< FEMTreeNode * > &list : lists ) nodes.insert( nodes.end() , list.begin() , list.end() );
			}
			ThreadPool::ParallelFor( 0 , nodes.size() , [&]( unsigned int thread , std::size_t i )
			{
				Internal::SupportApproximateProlongation( keys[thread] , nodeAllocators.empty() ? nullptr : nodeAllocators[thread] , initializers[thread] , nodes[i] );
			} , threads );
		}
	}

	//////////////////////////
	// Finalisation passes  //
	//////////////////////////

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_raiseRoot( void )
	{
		while( _depthOffset<2 )
		{
			Allocator< FEMTreeNode > *allocator = _firstAllocator();
			FEMTreeNode *level = allocator ? allocator->newElements( ChildCount ) : new FEMTreeNode[ ChildCount ];
			for( unsigned int i=0 ; i<ChildCount ; i++ )
			{
				level[i].parent = nullptr;
				level[i].children.store( nullptr );
				level[i].depth = 0;
				for( unsigned int d=0 ; d<Dim ; d++ ) level[i].offset[d] = static_cast< unsigned short >( ( i>>d ) & 1 );
				level[i].nodeData.flags = 0;
				_nodeInitializer( level[i] );
			}
			FEMTreeNode *c = _root.children.load( std::memory_order_acquire );
			if( !c ) SV_ERROR( "Expected children" );
			// Below the new level the path to the space root turns to child 0: the old
			// space root's children move there, the old space root stays as a leaf.
			if( FEMTreeNode *g = c[ChildCount-1].children.load( std::memory_order_acquire ) )
			{
				for( unsigned int i=0 ; i<ChildCount ; i++ ) g[i].parent = c;
				c[0].children.store( g );
				c[ChildCount-1].children.store( nullptr );
			}
			// The old level's nodes all move one cell up on every axis. Node data
			// is keyed by index, so each index and flag byte goes to the node that
			// now covers its old cell: the old space root's to the new space root,
			// those of its (leaf) siblings to the children of the other new nodes,
			// which the completion to the base depth would create anyway.
			for( unsigned int i=0 ; i<ChildCount-1 ; i++ ) if( !c[i].hasChildren() || i==0 )
			{
				level[i]._initChildren( allocator , _nodeInitializer );
				std::swap( level[i].children.load()[ ChildCount-1-i ].nodeData , c[i].nodeData );
			}
			std::swap( c[0].nodeData , c[ChildCount-1].nodeData );
			for( unsigned int i=0 ; i<ChildCount ; i++ ) c[i].parent = level + ( ChildCount-1 );
			level[ChildCount-1].children.store( c );
			for( unsigned int i=0 ; i<ChildCount ; i++ ) level[i].parent = &_root;
			_root.children.store( level );
			_depthOffset++;
		}
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_setDirichletLeaves( _NodePredicate dirichletLeaf )
	{
		_spaceRoot->processLeaves( [&]( FEMTreeNode *node ){ node->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf , dirichletLeaf( node ) ); } );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_pushDownDirichletLeaves( void )
	{
		_spaceRoot->processNodes( [&]( FEMTreeNode *node )
		{
			FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			if( !c || !node->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) ) return;
			for( unsigned int i=0 ; i<ChildCount ; i++ ) c[i].nodeData.setFlag( FEMTreeNodeData::DirichletLeaf );
			node->nodeData.clearFlag( FEMTreeNodeData::DirichletLeaf );
		} );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_pullUpDirichletLeaves( void )
	{
		_spaceRoot->processNodesPostOrder( [&]( FEMTreeNode *node )
		{
			const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			if( !c ) return;
			bool any = false;
			for( unsigned int i=0 ; i<ChildCount ; i++ ) any |= c[i].nodeData.getFlag( FEMTreeNodeData::DirichletLeaf );
			node->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf , any );
		} );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_inheritDirichletLeaves( int firstNewIndex )
	{
		// Pre-order: a parent's bit is final before its children read it. The
		// space root hands down its own bit.
		_spaceRoot->processNodes( [&]( FEMTreeNode *node )
		{
			if( node->nodeData.nodeIndex<firstNewIndex ) return;
			const FEMTreeNode *source = node==_spaceRoot ? node : node->parent;
			node->nodeData.setFlag( FEMTreeNodeData::DirichletLeaf , source->nodeData.getFlag( FEMTreeNodeData::DirichletLeaf ) );
		} );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_setGhostFlags( unsigned char mask , _DepthPredicate refine , int lastDepth )
	{
		// Pre-order: a node is masked before its children flag it. The levels down
		// to a split depth run serially; below it each subtree root's descendants
		// write only inside the subtree, one task per subtree.
		auto set = [&]( FEMTreeNode *node )
		{
			node->nodeData.flags &= mask;
			// The root has no parent to flag.
			if( !node->parent ) return;
			const int d = _localDepth( node );
			node->parent->nodeData.setFlag( FEMTreeNodeData::GhostChildren , !refine( d ) && d>_baseDepth );
		};
		constexpr int SplitDepth = 6;
		std::vector< FEMTreeNode * > subtrees;
		_root.processNodes( [&]( FEMTreeNode *node )
		{
			set( node );
			if( _localDepth( node )>=lastDepth ) return false;
			if( node->depth<SplitDepth ) return true;
			subtrees.push_back( node );
			return false;
		} );
		ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i ){ subtrees[i]->processChildNodes( [&]( FEMTreeNode *node ){ set( node ) ; return _localDepth( node )<lastDepth; } ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_finalizeTree( bool hasDirichlet , unsigned int degree , int baseDepth , _DepthPredicate refine , _NodePredicate hasData , _NodePredicate dirichletLeaf )
	{
		if( degree!=1 && degree!=2 ) SV_ERROR( "Only B-Splines of degree 1 - 2 are supported" );
		if( baseDepth<0 ) SV_ERROR( "Base depth cannot be negative: " , baseDepth );
		_baseDepth = baseDepth;
		_raiseRoot();
		_init();
		if( hasDirichlet ) _setDirichletLeaves( dirichletLeaf );
		_refineToDepth( _firstAllocator() , _baseDepth );
		_refineBySupport( _firstAllocator() , refine );
		if( hasDirichlet )
		{
			_pushDownDirichletLeaves();
			_pullUpDirichletLeaves();
			if( degree==1 ) _markBaseDirichletElements< 1 >();
			else            _markBaseDirichletElements< 2 >();
		}
		// The flags every node keeps through the ghost pass: the scratch bit, and
		// the Dirichlet marks when there are any.
		constexpr unsigned char Kept = FEMTreeNodeData::Scratch;
		constexpr unsigned char KeptWithDirichlet = Kept | FEMTreeNodeData::DirichletLeaf | FEMTreeNodeData::DirichletSupported;
		// The clipping rewrites every ghost bit below the base depth: the ghost pass
		// stops there, and the clipping's walk masks the nodes below it.
		const unsigned char mask = hasDirichlet ? KeptWithDirichlet : Kept;
		_setGhostFlags( mask , refine , _baseDepth );
		// The cheap depth test first; the has-data test walks a subtree.
		const int height = _clipTree( [&]( const FEMTreeNode *node ){ return refine( _localDepth( node ) ) || hasData( node ); } , _baseDepth , mask );
		_maxDepth = height - _depthOffset;
		const int firstNewIndex = _nodeCount.load();
		_supportApproximateProlongation< 2 >();
		if( hasDirichlet ) _inheritDirichletLeaves( firstNewIndex );
		// Without Dirichlet leaves the ghost pass cleared every Dirichlet bit and new
		// nodes start without flags: the non-base pass would find no leaf to mark
		// from and nothing to clear.
		if( hasDirichlet ) for( int pass=0 ; pass<2 ; pass++ )
		{
			if( degree==1 ) _markNonBaseDirichletElements< 1 >();
			else            _markNonBaseDirichletElements< 2 >();
		}
	}
}
