// The finite-element octree: node ownership and indexing, the frame of the
// unit cube inside the tree (space root and depth offset), the table of active
// nodes sorted by depth and slice, node statistics and the basic refinement
// passes that later stages build on.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "UIntPack.h"
#include "Allocator.h"
#include "RegularTree.h"
#include "FEMTree.NodeData.h"
#include "BSplineEvaluationData.h"
#include "FEMIntegrator.h"
#include "FEMTree.Samples.Types.h"
#include "FEMTree.SolverTypes.h"
#include "FEMTree.SolverSchedule.h"
#include "SparseMatrix.h"
#include "BinaryStream.h"
#include "FEMTree.EvaluationStencils.h"

namespace Sorvane
{
	// True for a node that takes part in the system: it has a parent and the
	// parent does not mark its children as ghosts. The root never is.
	template< unsigned int Dim >
	inline bool IsActiveNode( const RegularTreeNode< Dim , FEMTreeNodeData , unsigned short > *node )
	{
		return node && node->parent && !node->parent->nodeData.getFlag( FEMTreeNodeData::GhostChildren );
	}

	// The active nodes ordered by depth, then by the last offset coordinate (the
	// slice), then in the tree's pre-order, with per-depth slice-start tables.
	template< unsigned int Dim >
	struct SortedTreeNodes
	{
		using TreeNode = RegularTreeNode< Dim , FEMTreeNodeData , unsigned short >;

		// sliceStart[d][s]: first position of the nodes of depth d in slice s;
		// sliceStart[d][2^d] is one past the last node of depth d.
		int **sliceStart = nullptr;
		int levels = 0;
		TreeNode **treeNodes = nullptr;

		SortedTreeNodes( void ) = default;
		SortedTreeNodes( const SortedTreeNodes & ) = delete;
		SortedTreeNodes &operator = ( const SortedTreeNodes & ) = delete;
		~SortedTreeNodes( void ){ clear(); }

		void clear( void );

		int begin( int depth ) const { return sliceStart[depth][0]; }
		int end  ( int depth ) const { return sliceStart[depth][ 1<<depth ]; }
		int begin( int depth , int slice ) const { return sliceStart[depth][slice]; }
		int end  ( int depth , int slice ) const { return sliceStart[depth][slice+1]; }
		// Total number of nodes in the table.
		std::size_t size( void ) const { return levels ? static_cast< std::size_t >( sliceStart[levels-1][ 1<<(levels-1) ] ) : 0; }
		// Number of nodes of a depth; the depth must lie in [0,levels).
		int size( int depth ) const;
		int size( int depth , int slice ) const { return end( depth , slice ) - begin( depth , slice ); }
		TreeNode *operator[]( std::size_t i ) const { return treeNodes[i]; }

		// Rebuilds the table from the tree below root (of depth 0) and renumbers
		// its nodes to their positions; map[i] receives the old index of the node
		// now at position i (-1 where the old index was negative).
		void set( TreeNode &root , std::vector< int > &map );
		// The same, with visit( node ) called once on every node below root (root
		// included) in the walk that places them, before the renumbering. A call
		// may write its own node (not its index while the node is active) and
		// must leave every node's activity as it is; the calls of disjoint
		// subtrees run at once.
		template< typename Visit >
		void set( TreeNode &root , std::vector< int > &map , const Visit &visit );
	};

	template< unsigned int Dim , class Real >
	class FEMTree
	{
	public:
		using FEMTreeNode = RegularTreeNode< Dim , FEMTreeNodeData , unsigned short >;
		static constexpr unsigned int ChildCount = FEMTreeNode::ChildCount;
		// Deepest tree depth whose offsets the node's offset type can hold.
		static constexpr int MaxTreeDepth = FEMTreeNode::MaxDepth;
		// Nodes per block of the per-thread allocators.
		static constexpr std::size_t AllocatorBlockSize = 4096;

		// Gives a new node the next node index.
		struct _NodeInitializer
		{
			FEMTree *femTree;
			explicit _NodeInitializer( FEMTree &tree ) : femTree( &tree ){}
			int operator()( FEMTreeNode &node ) const { return node.nodeData.nodeIndex = femTree->_nodeCount.fetch_add( 1 ); }
		};

		// One thread's initializer: gives new nodes indices from runs of `Run`
		// taken from the tree's counter, so that threads creating nodes at once
		// rarely meet on it. Children are made a set at a time in child order, so
		// runs of one set (ChildCount) keep each set's indices consecutive. Each
		// lies on a cache line of its own: the threads' initializers sit side by
		// side in a vector and every new node writes one.
		template< int Run >
		struct alignas( 64 ) _RunNodeInitializer
		{
			std::atomic< int > *count;
			int next = 0 , end = 0;
			explicit _RunNodeInitializer( FEMTree &tree ) : count( &tree._nodeCount ){}
			int operator()( FEMTreeNode &node )
			{
				if( next==end ) next = count->fetch_add( Run ) , end = next + Run;
				return node.nodeData.nodeIndex = next++;
			}
		};

		// Treats a subtree as a tree of its own for the guard's lifetime: the
		// node is detached from its parent and renumbered from depth 0. On exit,
		// also by an exception, the node's depth and offsets are restored and
		// re-derived for the whole subtree (so nodes created meanwhile are placed
		// correctly too) and the parent is re-attached. The form over a tree works
		// on its space root and also runs with the depth offset set to 0. A node
		// that already is the root of its own frame (inside another guard) is
		// left as it is: its subtree holds those depths and offsets already.
		class _SubtreeRootGuard
		{
		public:
			explicit _SubtreeRootGuard( FEMTreeNode &node );
			explicit _SubtreeRootGuard( FEMTree &tree );
			~_SubtreeRootGuard( void );
			_SubtreeRootGuard( const _SubtreeRootGuard & ) = delete;
			_SubtreeRootGuard &operator = ( const _SubtreeRootGuard & ) = delete;
		private:
			void _detach( void );
			FEMTreeNode &_node;
			FEMTreeNode *_parent;
			int _depth;
			int _offset[Dim];
			FEMTree *_tree;
			int _depthOffset;
			bool _framed = false;
		};

		// A non-owning reference to a callable, so that the finalisation's passes are
		// compiled once whatever predicate types the callers hand in.
		template< typename Signature > class _CallableRef;
		template< typename R , typename ... Args >
		class _CallableRef< R ( Args ... ) >
		{
		public:
			template< typename F > requires ( !std::is_same_v< std::remove_cvref_t< F > , _CallableRef > )
			_CallableRef( F &&f ) : _object( const_cast< void * >( static_cast< const void * >( std::addressof( f ) ) ) ) ,
				_call( []( void *object , Args ... args ) -> R { return ( *static_cast< std::remove_reference_t< F > * >( object ) )( std::forward< Args >( args ) ... ); } ){}
			R operator()( Args ... args ) const { return _call( _object , std::forward< Args >( args ) ... ); }
		private:
			void *_object;
			R ( *_call )( void * , Args ... );
		};
		using _DepthPredicate = _CallableRef< bool ( int ) >;
		using _NodePredicate = _CallableRef< bool ( const FEMTreeNode * ) >;

		// The screening term's point data, seen by the tree only as something to
		// re-key when the nodes are renumbered; the screening subsystem derives its
		// exact and approximate forms from it.
		template< typename T , unsigned int PointD >
		struct InterpolationInfo
		{
			// The half-open range of the indices of the points the node holds.
			virtual void range( const FEMTreeNode *node , std::size_t &begin , std::size_t &end ) const = 0;
			virtual double systemDual( std::size_t i , double v ) const = 0;
			virtual T systemDual( std::size_t i , T v ) const = 0;
			virtual T constraintValue( std::size_t i ) const = 0;
			virtual DualPointInfo< Dim , Real , T , PointD > &point( std::size_t i ) = 0;
			virtual const DualPointInfo< Dim , Real , T , PointD > &point( std::size_t i ) const = 0;
			// The screening term pins the constant component of the solution.
			virtual bool fixesConstant( void ) const = 0;
			virtual ~InterpolationInfo( void ) = default;
			// map[i] is the old index of the node now numbered i, or -1.
			virtual void _remapIndices( const int *map , std::size_t n ) = 0;
		};

		std::vector< Allocator< FEMTreeNode > * > nodeAllocators;
		std::atomic< int > _nodeCount;
		_NodeInitializer _nodeInitializer;
		FEMTreeNode _root;
		FEMTreeNode *_spaceRoot;
		SortedTreeNodes< Dim > _sortedNodes;
		int _maxDepth;
		int _depthOffset;
		int _baseDepth;
		int _femValiditySignature[Dim];
		int _coefficientValiditySignature[Dim];
		// Guards both validity caches and their flag passes.
		std::mutex _validityMutex;

		// One node allocator per hardware thread.
		FEMTree( void );
		// The given number of node allocators; with none, children are plain arrays.
		explicit FEMTree( std::size_t allocatorCount );
		~FEMTree( void );
		FEMTree( const FEMTree & ) = delete;
		FEMTree &operator = ( const FEMTree & ) = delete;

		// Recomputes depths and offsets from the root and finds the space root.
		void _init( void );

		// The first per-thread allocator, or none.
		Allocator< FEMTreeNode > *_firstAllocator( void ) const { return nodeAllocators.size() ? nodeAllocators[0] : nullptr; }

		////////////////////////////
		// Depths and local frame //
		////////////////////////////
		int _localDepth( const FEMTreeNode *node ) const { return static_cast< int >( node->depth ) - _depthOffset; }
		// Local depth, and local offsets ((-1,...) above the space root).
		void depthAndOffset( const FEMTreeNode *node , int &depth , int offset[Dim] ) const;

		// The leaf whose cell contains a point of the unit cube; null outside it
		// (a non-finite coordinate is outside).
		FEMTreeNode *locateLeaf( Point< Real , Dim > p );
		const FEMTreeNode *locateLeaf( Point< Real , Dim > p ) const;

		int nodesBegin( int localDepth ) const { return _sortedNodes.begin( localDepth+_depthOffset ); }
		int nodesEnd  ( int localDepth ) const { return _sortedNodes.end  ( localDepth+_depthOffset ); }

		// A zeroed entry per position of the sorted node table.
		template< unsigned int ... FEMSigs >
		DenseNodeData< Real , UIntPack< FEMSigs ... > > makeDenseNodeData( UIntPack< FEMSigs ... > ) const
		{
			return DenseNodeData< Real , UIntPack< FEMSigs ... > >( _sortedNodes.size() );
		}

		// Renumbers the nodes in pre-order from the current node counter and ANDs
		// their flags with the mask: the whole tree, or the subtree of a node.
		void _resetNodeIndices( unsigned char mask );
		void _resetNodeIndices( FEMTreeNode &node , unsigned char mask );

		////////////////
		// Statistics //
		////////////////
		std::size_t countAllNodes( void ) const { return countAllNodes( _root ); }
		std::size_t countAllNodes( const FEMTreeNode &node ) const;
		std::size_t countActiveNodes( void ) const { return countActiveNodes( _root ); }
		std::size_t countActiveNodes( const FEMTreeNode &node ) const;
		std::size_t countGhostNodes( void ) const { return countGhostNodes( _root ); }
		std::size_t countGhostNodes( const FEMTreeNode &node ) const;
		std::size_t countDirichletSupportedNodes( void ) const { return countDirichletSupportedNodes( _root ); }
		std::size_t countDirichletSupportedNodes( const FEMTreeNode &node ) const;

		// The smallest local depth of a leaf whose refinement would touch the box
		// [begin,end) given at resolution 2^depth: the tree is complete over the
		// box down to that depth. -1 for a root without children.
		int getFullDepth( int depth , const int begin[Dim] , const int end[Dim] ) const;
		// The same over the subtree of a node, the box given at resolution 2^maxDepth.
		int _getFullDepth( const FEMTreeNode *node , int maxDepth , const long long begin[Dim] , const long long end[Dim] ) const;

		///////////////////////
		// Refinement passes //
		///////////////////////
		// Refines every node above the space root, and every node within one cell
		// of the unit cube (local offsets -1..2^d), down to local depth `depth`.
		// Returns the number of nodes created.
		std::size_t _refineToDepth( Allocator< FEMTreeNode > *nodeAllocator , int depth );
		// Refines every node above the space root, and every node one of whose
		// would-be children lies within one cell of the unit cube at a local depth
		// the predicate (of a local depth) accepts. Returns the number of nodes created.
		template< typename RefinePredicate >
		std::size_t _refineBySupport( Allocator< FEMTreeNode > *nodeAllocator , RefinePredicate &&refine );
		// The same with the predicate "local depth <= depth".
		std::size_t _refineBySupport( Allocator< FEMTreeNode > *nodeAllocator , int depth ){ return _refineBySupport( nodeAllocator , [depth]( int d ){ return d<=depth; } ); }

		//////////////////////////////////
		// Neighbouring-leaf processing //
		//////////////////////////////////
		// Hands every node of the 3x3x3 neighbourhood of each given node to the
		// processor: the same-depth neighbour, else the finest existing node that
		// covers that cell. With processSubtrees, every node of that node's subtree
		// instead, children's subtrees before the node. Entries are not made unique,
		// so the processor must give the same result however often and in whatever
		// order (and concurrency) it is applied.
		template< unsigned int LeftRadius , unsigned int RightRadius , typename NodeProcessor >
		void processNeighboringLeaves( FEMTreeNode **nodes , std::size_t nodeCount , NodeProcessor &&nodeProcessor , bool processSubtrees ) const;

		////////////////////
		// Validity flags //
		////////////////////
		// The node's cell lies inside the unit cube (no flag is read).
		bool _isValidSpaceNode( const FEMTreeNode *node ) const;
		// Support test: the node is active and carries a basis function of the
		// signatures, its local offsets lying in their valid ranges. This decides
		// the FEMValid and CoefficientValid bits.
		template< unsigned int ... FEMSigs >
		bool _carriesFEMFunction( UIntPack< FEMSigs ... > , const FEMTreeNode *node ) const;
		// Flag check: the node is active and carries FEMValid, i.e. passes the
		// support test of the signature the FEMValid bits were last set for.
		bool _isValidFEMNode( const FEMTreeNode *node ) const
		{
			return IsActiveNode< Dim >( node ) && node->nodeData.getFlag( FEMTreeNodeData::FEMValid );
		}
		// Rewrites SpaceValid of every node of the sorted table (in parallel).
		void _setSpaceValidityFlags( void ) const;
		// Make FEMValid (CoefficientValid) current for the signatures: the flags are
		// recomputed over the sorted table unless they already are, and the cached
		// signature is published only once the bits are written. Call from one
		// thread, outside any parallel loop that reads the bits.
		template< unsigned int ... FEMSigs >
		void _setFEMValidityFlags( UIntPack< FEMSigs ... > = UIntPack< FEMSigs ... >() );
		template< unsigned int ... FEMSigs >
		void _setCoefficientValidityFlags( UIntPack< FEMSigs ... > = UIntPack< FEMSigs ... >() );
		// Those of `bits` at once, in one pass over the nodes when both are stale.
		template< unsigned int ... FEMSigs , unsigned int ... CoefficientSigs >
		void _setValidityFlags( UIntPack< FEMSigs ... > , UIntPack< CoefficientSigs ... > , unsigned char bits=FEMTreeNodeData::FEMValid|FEMTreeNodeData::CoefficientValid );
		// Nodes of the whole tree at the local depth that pass the support test and
		// are not DirichletSupported.
		template< unsigned int ... FEMSigs >
		std::size_t countFEMNodesAtDepth( UIntPack< FEMSigs ... > , int depth ) const;

		//////////////////
		// Finalisation //
		//////////////////
		// Turns the sampled tree into the tree the solver works on: two levels above
		// the unit cube, complete to the base depth (and as far as the refinement
		// predicate of a local depth asks), nodes without data below the base depth
		// clipped into ghosts, the approximate prolongation's neighbourhoods present,
		// and the active nodes renumbered to their positions in the sorted table.
		// Every container of the tuples (pointers, null ones skipped; anything with
		// _remapIndices( const int *map , std::size_t n )) is re-keyed; the map from
		// new to old indices is returned. Predicates take a local depth (refinement)
		// or a const node pointer (has-data, Dirichlet leaf); the has-data predicate
		// is called from several threads at once.
		template< unsigned int ProlongationDegree , unsigned int D , typename RefinePredicate , typename HasDataPredicate , typename ... InterpolationInfos , typename ... NodeData >
		std::vector< int > finalizeForMultigrid( int baseDepth , RefinePredicate &&refine , HasDataPredicate &&hasData , std::tuple< InterpolationInfos * ... > interpolationInfo , std::tuple< NodeData * ... > nodeData )
		{
			return _finalizeForMultigrid< 0 , ProlongationDegree , D >( baseDepth , refine , hasData , []( const FEMTreeNode * ){ return false; } , interpolationInfo , nodeData );
		}
		// The envelope form: leaves the Dirichlet-leaf predicate accepts hold the
		// solution at zero, and the nodes whose functions they touch are marked.
		template< unsigned int ProlongationDegree , unsigned int D , typename RefinePredicate , typename HasDataPredicate , typename DirichletLeafPredicate , typename ... InterpolationInfos , typename ... NodeData >
		std::vector< int > finalizeForMultigrid( int baseDepth , RefinePredicate &&refine , HasDataPredicate &&hasData , DirichletLeafPredicate &&dirichletLeaf , std::tuple< InterpolationInfos * ... > interpolationInfo , std::tuple< NodeData * ... > nodeData )
		{
			return _finalizeForMultigrid< 1 , ProlongationDegree , D >( baseDepth , refine , hasData , dirichletLeaf , interpolationInfo , nodeData );
		}

		template< unsigned int HasDirichlet , unsigned int ProlongationDegree , unsigned int D , typename RefinePredicate , typename HasDataPredicate , typename DirichletLeafPredicate , typename ... InterpolationInfos , typename ... NodeData >
		std::vector< int > _finalizeForMultigrid( int baseDepth , RefinePredicate &&refine , HasDataPredicate &&hasData , DirichletLeafPredicate &&dirichletLeaf , std::tuple< InterpolationInfos * ... > interpolationInfo , std::tuple< NodeData * ... > nodeData )
		{
			static_assert( HasDirichlet<=1 , "The finalisation has a plain and an envelope form" );
			static_assert( ProlongationDegree==2 , "The approximate prolongation is supported for degree 2" );
			static_assert( D==1 || D==2 , "Only B-Splines of degree 1 - 2 are supported" );
			_finalizeTree( HasDirichlet!=0 , D , baseDepth , _DepthPredicate( refine ) , _NodePredicate( hasData ) , _NodePredicate( dirichletLeaf ) );
			return _sortAndRemap( interpolationInfo , nodeData );
		}

		// Steps of the finalisation before the renumbering (the non-template core).
		void _finalizeTree( bool hasDirichlet , unsigned int degree , int baseDepth , _DepthPredicate refine , _NodePredicate hasData , _NodePredicate dirichletLeaf );
		// Adds levels above the root until the depth offset is at least 2; the old
		// space root's children move to the new space root.
		void _raiseRoot( void );
		// Sets DirichletLeaf on the space root's leaves the predicate accepts and clears it on the others.
		void _setDirichletLeaves( _NodePredicate dirichletLeaf );
		// Moves DirichletLeaf from every node with children onto its children, top down.
		void _pushDownDirichletLeaves( void );
		// Sets DirichletLeaf on a node with children exactly when a leaf below has it.
		void _pullUpDirichletLeaves( void );
		// Nodes indexed from `firstNewIndex` on take the DirichletLeaf bit of their parent.
		void _inheritDirichletLeaves( int firstNewIndex );
		// Every node's flags &= mask; its parent's GhostChildren is set when the
		// refinement predicate rejects the node's local depth and that depth is
		// deeper than the base depth, cleared otherwise. Nodes deeper than the
		// local depth lastDepth are left alone.
		void _setGhostFlags( unsigned char mask , _DepthPredicate refine , int lastDepth=INT_MAX );
		// Below clipDepth, a node's children become ghosts unless one of them, or a
		// node below one of them, has data; the nodes below clipDepth first get
		// flags &= belowMask. hasData must not read ghost bits: they change during
		// the pass. Returns the levels below the root to its deepest node.
		template< typename HasDataFunctor >
		int _clipTree( const HasDataFunctor &hasData , int clipDepth , unsigned char belowMask=0xFF );
		// Rebuilds the sorted table over the active nodes, renumbers them, gives -1
		// to the inactive ones, sets SpaceValid, re-keys the containers (node data
		// first, then the interpolation info) and invalidates both validity caches.
		template< typename ... InterpolationInfos , typename ... NodeData >
		std::vector< int > _sortAndRemap( std::tuple< InterpolationInfos * ... > interpolationInfo , std::tuple< NodeData * ... > nodeData );
		// The non-template part of _sortAndRemap before the containers are re-keyed.
		std::vector< int > _sortAndReindex( void );

		// Marks the neighbourhoods of the Dirichlet leaves at the base depth, and of
		// their ancestors, DirichletSupported and makes them active.
		template< unsigned int D > void _markBaseDirichletElements( void );
		// Recomputes DirichletSupported at and below the base depth from the
		// Dirichlet leaves among each node's covering neighbours.
		template< unsigned int D > void _markNonBaseDirichletElements( void );
		// From fine to coarse, makes the 5x5x5 same-depth neighbourhood of every
		// node with active children present and active, creating missing nodes.
		template< unsigned int D > void _supportApproximateProlongation( void );
		// The per-node step of the above with a thread's key, allocator and the node initializer.
		template< typename NeighborKey >
		void _supportApproximateProlongation( NeighborKey &key , Allocator< FEMTreeNode > *nodeAllocator , FEMTreeNode *node );
		// Appends, in pre-order, every node of the subtree whose local depth is the base depth.
		void _collectBaseDepthNodes( FEMTreeNode *node , std::vector< FEMTreeNode * > &nodes ) const;

	protected:
		// Threads a node-creating parallel pass may use: one allocator each.
		unsigned int _creatingThreadCount( void ) const;
		void _collectBaseDepthChildren( FEMTreeNode *node , std::vector< FEMTreeNode * > &nodes ) const;
		// For each position of the key's window around node: the node of that depth
		// there, else the finest existing node covering it, else null.
		template< typename NeighborKey >
		static void _CoveringNeighbors( NeighborKey &key , const FEMTreeNode *node , typename NeighborKey::NeighborType &window );
		void _construct( std::size_t allocatorCount );
		void _releaseNodes( FEMTreeNode &node );
		void _resetNodeIndicesRecursive( FEMTreeNode &node , unsigned char mask );
		std::size_t _refineToDepth( FEMTreeNode &node , Allocator< FEMTreeNode > *nodeAllocator , int depth );
		template< typename RefinePredicate >
		std::size_t _refineBySupport( FEMTreeNode &node , Allocator< FEMTreeNode > *nodeAllocator , RefinePredicate &refine );
		// Creates a node's children (single-threaded) unless it has them; returns the number created.
		std::size_t _refineNode( FEMTreeNode &node , Allocator< FEMTreeNode > *nodeAllocator );

	public:
		// Solution evaluation, corner values, grid and tree files
		template< typename Pack , unsigned int D > using _Evaluator = FEMTreeEvaluation::Evaluator< Pack , D >;
		// Keys of the point values and point corner values (the cell's functions:
		// 2x2x2 or 3x3x3) and of the wide corner values (4x4x4 or 5x5x5).
		template< typename Pack > using _PointEvaluationKey = typename FEMTreeNode::template NeighborKey< UIntPack< FEMSignature< Pack::First_ >::Degree==2 ? 1 : 0 , FEMSignature< Pack::First_ >::Degree==2 ? 1 : 0 , FEMSignature< Pack::First_ >::Degree==2 ? 1 : 0 > , UIntPack< 1 , 1 , 1 > >;
		template< typename Pack > using _WideEvaluationKey = typename FEMTreeNode::template NeighborKey< UIntPack< FEMSignature< Pack::First_ >::Degree==2 ? 2 : 1 , FEMSignature< Pack::First_ >::Degree==2 ? 2 : 1 , FEMSignature< Pack::First_ >::Degree==2 ? 2 : 1 > , UIntPack< 2 , 2 , 2 > >;
		using _DataEvaluationKey = typename FEMTreeNode::template NeighborKey< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
		// Value, or value and gradient (with respect to the unit-cube coordinates).
		template< bool Gradients > using _CornerResult = std::conditional_t< Gradients , std::pair< Real , Point< Real , Dim > > , Real >;

		template< unsigned int ... FEMSigs > struct ThreadedEvaluator;

		// Each depth's coefficients plus the prolongation of all coarser depths,
		// for the nodes above the maximum depth.
		template< typename T , unsigned int ... FEMSigs >
		DenseNodeData< T , UIntPack< FEMSigs ... > > coarseCoefficients( const DenseNodeData< T , UIntPack< FEMSigs ... > > &coefficients ) const;
		// The solution at a point inside a leaf, from the leaf's depth, the folded
		// coarse values of its parent's depth and its children's depth. The key is
		// filled for the node; coordinates 0 and 1 are moved inside the cube.
		template< unsigned int ... FEMSigs >
		Real _getValues( _PointEvaluationKey< UIntPack< FEMSigs ... > > &neighborKey , const FEMTreeNode *node , Point< Real , Dim > &p , const Real *solution , const Real *coarseSolution , const _Evaluator< UIntPack< FEMSigs ... > , 0 > &evaluator , int maxDepth ) const;
		// The solution (and gradient) at corner k of a node, from its own depth,
		// the coarse values at its parent's depth and its child k's depth.
		template< bool Gradients , unsigned int ... FEMSigs >
		_CornerResult< Gradients > _getCornerValues( const _PointEvaluationKey< UIntPack< FEMSigs ... > > &neighborKey , const FEMTreeNode *node , int corner , const Real *coefficients , const Real *coarseCoefficients , const _Evaluator< UIntPack< FEMSigs ... > , 1 > &evaluator , int maxDepth , bool isInterior ) const;
		template< bool Gradients , unsigned int ... FEMSigs >
		_CornerResult< Gradients > _getWideCornerValues( const _WideEvaluationKey< UIntPack< FEMSigs ... > > &neighborKey , const FEMTreeNode *node , int corner , const Real *coefficients , const Real *coarseCoefficients , const _Evaluator< UIntPack< FEMSigs ... > , 1 > &evaluator , bool isInterior ) const;
		template< bool Wide , bool Gradients , unsigned int S , typename Key >
		_CornerResult< Gradients > _cornerValues( const Key &neighborKey , const FEMTreeNode *node , int corner , const Real *coefficients , const Real *coarseCoefficients , const _Evaluator< UIntPack< S , S , S > , 1 > &evaluator , int maxDepth , bool isInterior ) const;
		// Adds to the accumulator the data of the nodes holding the point at local
		// depths 0..maxDepth, each weighted by its cell indicator at the point.
		template< typename Data >
		void _accumulate( const SparseNodeData< ProjectiveData< Data , Real > , UIntPack< 0 , 0 , 0 > > &dataField , Point< Real , Dim > p , int maxDepth , const FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > &dataEvaluator , _DataEvaluationKey &neighborKey , ProjectiveData< Data , Real > &accumulator ) const;
		// The walk behind it, for any entry type: hands add( entry , w ) every active
		// node in the cube with an entry, w its cell indicator at the point in
		// double. Returns the tree depth at which the key has no node, or -1.
		template< typename Entry , typename Add >
		int _visitDataChain( const SparseNodeData< Entry , UIntPack< 0 , 0 , 0 > > &dataField , Point< Real , Dim > p , int maxDepth , const FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > &dataEvaluator , const _DataEvaluationKey &neighborKey , Add &&add ) const;

		// The node carries no basis function of the signature (null, above the
		// unit cube, or an offset outside the signature's range).
		template< unsigned int ... FEMSigs >
		bool _outsideBasisRange( UIntPack< FEMSigs ... > , const FEMTreeNode *node ) const;
		// The solution as the coefficients of one depth over the box [begin,end)
		// of function indices (x fastest); depth <= 0: the maximum depth. The
		// caller frees the result with delete[].
		template< unsigned int ... FEMSigs >
		Real *regularGridUpSample( const DenseNodeData< Real , UIntPack< FEMSigs ... > > &coefficients , const int begin[Dim] , const int end[Dim] , int depth=0 ) const;
		// Adds the prolongation of a coarse grid to a fine grid of depth highDepth;
		// useStencils = false takes the evaluators' path everywhere.
		template< unsigned int ... FEMSigs >
		static void _RegularGridUpSample( UIntPack< FEMSigs ... > , const int lowBegin[Dim] , const int lowEnd[Dim] , const int highBegin[Dim] , const int highEnd[Dim] , int highDepth , const Real *lowValues , Real *highValues , bool useStencils=true );
		// The solution at the res^3 cell centres (res = 2^maxDepth) or corners
		// (res = 2^maxDepth+1) of the maximum depth, x fastest; freed with delete[].
		template< unsigned int ... FEMSigs >
		Real *regularGridEvaluate( const DenseNodeData< Real , UIntPack< FEMSigs ... > > &coefficients , int &res , bool primal ) const;
		// An array of count values, zeroed unless the caller assigns every one;
		// a count that cannot be allocated is fatal.
		static Real *_AllocateGrid( std::uint64_t count , bool zero=true );

		// Tree file: the header (real type, dimension, signatures), the tree, and
		// the whole file with the model-to-unit-cube frame and the solution.
		template< unsigned int ... FEMSigs >
		static bool WriteParameter( BinaryStream &stream );
		bool write( BinaryStream &stream ) const;
		template< unsigned int ... FEMSigs >
		void writeTreeFile( const std::string &fileName , const FixedMatrix< Real , 4 > &unitCubeToModel , const DenseNodeData< Real , UIntPack< FEMSigs ... > > &solution ) const;

		// Point samples, density and data fields, screening constraints
	public:
		using SampleVector = std::vector< NodeAndPointSample< Dim , Real > >;
		using DualPoint = DualPointInfo< Dim , Real , Real , 0 >;
		// 3x3x3 windows: the density reads and every degree-2 splat.
		using DensityKey = typename FEMTreeNode::template NeighborKey< UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > >;
		// The same-depth functions overlapping a node's cell: o..o+1 (degree 1), o-1..o+1 (degree 2).
		template< unsigned int Degree >
		using PointSupportKey = typename FEMTreeNode::template NeighborKey< UIntPack< Degree/2 , Degree/2 , Degree/2 > , UIntPack< 1 , 1 , 1 > >;
		// The same-depth functions overlapping a node's function: a row's window.
		template< unsigned int Degree >
		using RowWindow = StaticWindow< FEMTreeNode * , UIntPack< 2*Degree+1 , 2*Degree+1 , 2*Degree+1 > >;
		template< unsigned int S >
		using PointEvaluator = FEMIntegrator::PointEvaluator< UIntPack< S , S , S > , UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > >;

		// The kernel density estimate: one float per touched node, a degree-2 field.
		template< unsigned int DensityDegree > struct DensityEstimator;
		template< typename T , unsigned int PointD , typename ConstraintDual , typename SystemDual > struct ExactPointInterpolationInfo;
		template< typename T , unsigned int PointD , typename ConstraintDual , typename SystemDual > struct ApproximatePointInterpolationInfo;

		// The mean over the unit cell of the inverse self-overlap of the splat kernel.
		static float densityKernelScale( void );
		static float _densityKernelScaleAt( Point< float , 3 > p );
		// The kernel depth is clamped to [0,height of the space root]; the caller owns the result.
		DensityEstimator< 2 > *createDensityEstimator( const SampleVector &samples , int kernelDepth , Real samplesPerNode );
		template< unsigned int CoDim , unsigned int DensityDegree >
		void updateDensityEstimator( DensityEstimator< DensityDegree > &density , const SampleVector &samples , int minSplatDepth , int maxSplatDepth );
		// The same for a space root of the given height (levels below it), with
		// the splat depths already clamped to [0,height].
		template< unsigned int CoDim , unsigned int DensityDegree >
		void _updateDensityEstimator( DensityEstimator< DensityDegree > &density , const SampleVector &samples , int minSplatDepth , int maxSplatDepth , int height );
		template< unsigned int DensityDegree >
		void _splatDensityWeight( Allocator< FEMTreeNode > *nodeAllocator , DensityEstimator< DensityDegree > &density , FEMTreeNode *node , Point< Real , Dim > position , DensityKey &key , Real weight );
		template< unsigned int DensityDegree >
		Real _getSampleDensity( const DensityEstimator< DensityDegree > &density , const FEMTreeNode *node , Point< Real , Dim > position , DensityKey &key ) const;
		template< unsigned int DensityDegree >
		void _getSampleDepthAndWeight( const DensityEstimator< DensityDegree > &density , const FEMTreeNode *node , Point< Real , Dim > position , DensityKey &key , Real &depth , Real &weight ) const;
		// The deepest active node at or above the kernel depth containing the position.
		template< unsigned int DensityDegree >
		const FEMTreeNode *_densityDescend( const DensityEstimator< DensityDegree > &density , Point< Real , Dim > position ) const;

		// The normal field: every sample's normal splatted at the depth its density
		// gives it. The functor maps ( data , normal& , bias& ) -> bool; the depth
		// statistics receive ( sum w*depth , sum w*density weight ; sum w ).
		template< unsigned int ... DataSigs , unsigned int DensityDegree , typename Data , typename SampleFunctor >
		SparseNodeData< Point< Real , Dim > , UIntPack< DataSigs ... > > setInterpolatedDataField( Point< Real , Dim > zero , UIntPack< DataSigs ... > , const SampleVector &samples , const std::vector< Data > &sampleData , const DensityEstimator< DensityDegree > *density , int minDepth , int maxDepth , Real depthCutOff , ProjectiveData< Point< Real , 2 > , Real > &sampleDepthAndWeight , SampleFunctor &&sampleFunctor )
		{
			return _setInterpolatedDataField< DensityDegree , Data , DataSigs ... >( zero , samples , sampleData , density , minDepth , maxDepth , depthCutOff , sampleDepthAndWeight , _CallableRef< bool ( const Data & , Point< Real , Dim > & , Real & ) >( sampleFunctor ) );
		}
		// The conversion maps ( data , normal& ) -> bool, the bias data -> depth offset.
		template< unsigned int ... DataSigs , unsigned int DensityDegree , typename Data , typename ConversionFunctor , typename BiasFunctor >
		SparseNodeData< Point< Real , Dim > , UIntPack< DataSigs ... > > setInterpolatedDataField( Point< Real , Dim > zero , UIntPack< DataSigs ... > sigs , const SampleVector &samples , const std::vector< Data > &sampleData , const DensityEstimator< DensityDegree > *density , int minDepth , int maxDepth , Real depthCutOff , ProjectiveData< Point< Real , 2 > , Real > &sampleDepthAndWeight , ConversionFunctor &&conversion , BiasFunctor &&bias )
		{
			auto functor = [&]( const Data &data , Point< Real , Dim > &n , Real &b ){ if( !conversion( data , n ) ) return false ; b = (Real)bias( data ) ; return true; };
			return setInterpolatedDataField( zero , sigs , samples , sampleData , density , minDepth , maxDepth , depthCutOff , sampleDepthAndWeight , functor );
		}
		template< unsigned int DensityDegree , typename Data , unsigned int ... DataSigs >
		SparseNodeData< Point< Real , Dim > , UIntPack< DataSigs ... > > _setInterpolatedDataField( Point< Real , Dim > zero , const SampleVector &samples , const std::vector< Data > &sampleData , const DensityEstimator< DensityDegree > *density , int minDepth , int maxDepth , Real depthCutOff , ProjectiveData< Point< Real , 2 > , Real > &sampleDepthAndWeight , _CallableRef< bool ( const Data & , Point< Real , Dim > & , Real & ) > sampleFunctor );
		// Where a sample's normal goes: the node of the finer depth (null when the
		// sample is cut off), the finer depth's share, the depth and density weight.
		struct _DensitySplat
		{
			FEMTreeNode *node = nullptr;
			double alpha = 1.;
			Real depth = -1 , weight = 0;
		};
		// Reads the sample's depth from the density and brings the node to the
		// finer of its two depths, creating the nodes on the way down.
		template< unsigned int DensityDegree , typename Initializer >
		_DensitySplat _densitySplatTarget( Allocator< FEMTreeNode > *nodeAllocator , Initializer &initializer , const DensityEstimator< DensityDegree > &density , Real depthCutOff , Point< Real , Dim > position , DensityKey &densityKey , int minDepth , int maxDepth , Real bias );
		// The value a share of the sample's weighted normal puts at a node: per unit cell volume.
		Point< Real , Dim > _densitySplatValue( const FEMTreeNode *node , double share , Real densityWeight , Point< Real , Dim > value ) const;
		// Adds the value around the node with the quadratic weights, into the
		// entries of the active neighbours, which must exist.
		template< unsigned int ... DataSigs >
		void _splatValueInWindow( const FEMTreeNode *node , Point< Real , Dim > position , Point< Real , Dim > value , SparseNodeData< Point< Real , Dim > , UIntPack< DataSigs ... > > &dataField , DensityKey &key ) const;

		// The auxiliary-data field: every sample's value v and weight w, times 4^d,
		// added into its node and each active ancestor of local depth d >= 0. The
		// sample accessor gives sample i, the data accessor its (weighted) value.
		template< typename Value >
		using AuxDataField = SparseNodeData< ProjectiveData< typename AuxDataAccumulator< Value >::Type , double > , UIntPack< 0 , 0 , 0 > >;
		template< typename Value , typename SampleAccessor , typename DataAccessor >
		void updateExtrapolatedDataField( Value zero , AuxDataField< Value > &dataField , std::size_t count , SampleAccessor &&sampleAccessor , DataAccessor &&dataAccessor )
		{
			_updateExtrapolatedDataField< Value >( zero , dataField , count , _CallableRef< NodeAndPointSample< Dim , Real > ( std::size_t ) >( [&]( std::size_t i ){ return NodeAndPointSample< Dim , Real >( sampleAccessor( i ) ); } ) , _CallableRef< Value ( std::size_t ) >( [&]( std::size_t i ){ return Value( dataAccessor( i ) ); } ) );
		}
		template< typename Value >
		void _updateExtrapolatedDataField( Value zero , AuxDataField< Value > &dataField , std::size_t count , _CallableRef< NodeAndPointSample< Dim , Real > ( std::size_t ) > sampleAccessor , _CallableRef< Value ( std::size_t ) > dataAccessor );

		// The screening points: one per sample (exact) or one merged point per node (approximate).
		template< typename ConstraintDual , typename SystemDual >
		static ExactPointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual > *createExactPointInterpolationInfo( const FEMTree &tree , const SampleVector &samples , ConstraintDual constraintDual , SystemDual systemDual );
		template< typename ConstraintDual , typename SystemDual >
		static ApproximatePointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual > *createApproximatePointInterpolationInfo( const FEMTree &tree , const SampleVector &samples , ConstraintDual constraintDual , SystemDual systemDual , int depth );
		template< typename ConstraintDual >
		void _densifyInterpolationInfoAndSetDualConstraints( SparseNodeData< DualPoint , UIntPack< 0 , 0 , 0 > > &points , const SampleVector &samples , ConstraintDual constraintDual , int depth , int exponent ) const;

		// The screening part of the right-hand side: sum over the points of dual x basis value.
		template< unsigned int ... FEMSigs >
		void _addInterpolationConstraints( DenseNodeData< Real , UIntPack< FEMSigs ... > > &constraints , int maxDepth , const InterpolationInfo< Real , 0 > *interpolationInfo ) const;
		// Stores, at the points of the nodes of highDepth, weight x system dual of
		// the prolonged coarser solution.
		template< unsigned int ... FEMSigs >
		void _setPointValuesFromProlongedSolution( int highDepth , const PointEvaluator< UIntPack< FEMSigs ... >::First_ > &evaluator , const Real *prolongedSolution , InterpolationInfo< Real , 0 > *interpolationInfo ) const;
		// Adds the screening coupling of the solution of highDepth into the cumulative
		// constraints of highDepth-1.
		template< unsigned int ... FEMSigs >
		void _updateRestrictedInterpolationConstraints( const PointEvaluator< UIntPack< FEMSigs ... >::First_ > &evaluator , int highDepth , const Real *solution , Real *cumulativeConstraints , const InterpolationInfo< Real , 0 > *interpolationInfo ) const;
		template< unsigned int S , typename Key >
		Real _parentDepthValue( Point< Real , Dim > p , Key &key , const FEMTreeNode *node , const PointEvaluator< S > &evaluator , const Real *coefficients ) const;
		template< unsigned int S , typename Key >
		Real _childDepthValue( Point< Real , Dim > p , Key &key , const FEMTreeNode *node , const PointEvaluator< S > &evaluator , const Real *coefficients ) const;
	public:
		// Linear solvers
		using SolverInfo = FEMTreeSolverInfo;
		using _SolverStats = FEMTreeSolverStats;
		// Colour of local offsets: (x mod k) + k(y mod k) + k²(z mod k), k = degree + 1,
		// with the non-negative remainder. Nodes of one colour never share a row.
		static unsigned int _MultiColor( unsigned int degree , const int offset[Dim] );
		// Splits the accepted nodes of positions [start, end) of one depth into
		// (degree + 1)^Dim colour lists of indices relative to start, each ascending;
		// existing lists are appended to. On this thread alone (a team's thread
		// may call it then), the caller has refreshed the validity flags.
		template< unsigned int ... FEMSigs >
		void _setMultiColorIndices( UIntPack< FEMSigs ... > , int start , int end , std::vector< std::vector< std::size_t > > &indices , bool onThisThread=false ) const;
		// First position of the nodes of local slice s at local depth d, clamped to the depth.
		int sliceNodesBegin( int depth , int slice ) const;
		// The sliced Gauss-Seidel schedule of a depth for the signature.
		template< unsigned int ... FEMSigs >
		SlicedGSSchedule _slicedGSSchedule( UIntPack< FEMSigs ... > , int depth , unsigned int blockSize , int iters , bool norms , bool forward ) const;
		// The driver's depth range: a maximum beyond the tree's is lowered and a
		// minimum below the base depth raised, each with its warning; false, and no
		// minimum warning, when the range is empty after the first clamp.
		bool _clampSolverDepths( int &minDepth , int &maxDepth ) const;
		// The driver's report of a depth step: the timing line (verbose) and the
		// residual line (showResidual and the leg asks for it), on standard output.
		template< unsigned int ... FEMSigs >
		void _reportDepth( UIntPack< FEMSigs ... > , const SolverInfo &info , int cycle , int depth , int maxDepth , const _SolverStats &stats , bool residualLine , int iterations ) const;
		// The depth solvers over the slice matrices (block size 0: the whole depth
		// at once), conjugate gradients of one depth, the regular multigrid of the
		// complete depths, and the driver; arrays are node-indexed.
		template< unsigned int S , typename Dot , typename Weights , typename InterpolationInfoType >
		int _solveSlicedSystemGS( UIntPack< S , S , S > , const BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , bool forward , unsigned int blockSize , Weights weights , _SolverStats &stats , bool norms , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		template< unsigned int S , typename Dot , typename Weights , typename InterpolationInfoType >
		int _solveSystemGS( UIntPack< S , S , S > , const BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , bool forward , unsigned int blockSize , Weights weights , _SolverStats &stats , bool norms , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		template< unsigned int S , typename Dot , typename Weights , typename InterpolationInfoType >
		int _solveFullSystemGS( UIntPack< S , S , S > , const BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , bool forward , Weights weights , _SolverStats &stats , bool norms , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		template< unsigned int S , typename Dot , typename InterpolationInfoType >
		int _solveSystemCG( UIntPack< S , S , S > , const BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , _SolverStats &stats , bool norms , double accuracy , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		template< unsigned int S , typename Dot , typename InterpolationInfoType >
		void _solveRegularMG( UIntPack< S , S , S > , BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *constraints , Dot dot , int vCycles , int iters , _SolverStats &stats , bool norms , double accuracy , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		template< unsigned int S , typename Dot , typename InterpolationInfoType >
		void solveSystem( UIntPack< S , S , S > , BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > > &F , const DenseNodeData< Real , UIntPack< S , S , S > > &constraints , DenseNodeData< Real , UIntPack< S , S , S > > &solution , Dot dot , int minDepth , int maxDepth , const SolverInfo &info , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		// A fresh solution; one zero per node when there is no depth to solve.
		template< unsigned int S , typename InterpolationInfoType >
		DenseNodeData< Real , UIntPack< S , S , S > > solveSystem( UIntPack< S , S , S > , BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > > &F , const DenseNodeData< Real , UIntPack< S , S , S > > &constraints , int minDepth , int maxDepth , const SolverInfo &info , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		// Finite-element system assembly and multigrid transfer
	public:
		template< unsigned int L , unsigned int R > using _Key = typename FEMTreeNode::template NeighborKey< UIntPack< L , L , L > , UIntPack< R , R , R > >;
		template< unsigned int W > using _Window = StaticWindow< FEMTreeNode * , UIntPack< W , W , W > >;
		template< unsigned int S > using _DegreePack = UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree >;
		template< unsigned int S > using _SystemIntegrator = BaseFEMIntegrator::System< _DegreePack< S > >;
		template< unsigned int S > using _RestrictionProlongation = BaseFEMIntegrator::RestrictionProlongation< _DegreePack< S > >;
		template< unsigned int FS , unsigned int CS > using _DivergenceIntegrator = BaseFEMIntegrator::Constraint< _DegreePack< FS > , _DegreePack< CS > , 3 >;
		// Row capacity of the slice matrices: a 3x3x3 or 5x5x5 window.
		template< unsigned int S > static constexpr std::size_t _SliceRowSize = FEMSignature< S >::Degree==1 ? 27 : 125;

		// Per child corner c (bit k: axis k), the positions of a W^3 window whose
		// coordinate on each axis lies in the range of the child's bit on that
		// axis, x slowest; ranges given as { lo0 , hi0 , lo1 , hi1 }, inclusive.
		template< unsigned int W >
		struct _ChildOverlapTable
		{
			unsigned int count[8];
			unsigned int entries[8][W*W*W];
			_ChildOverlapTable( std::initializer_list< int > ranges )
			{
				const int *r = ranges.begin();
				for( int c=0 ; c<8 ; c++ )
				{
					count[c] = 0;
					const int *x = r + 2*( c&1 ) , *y = r + 2*( (c>>1)&1 ) , *z = r + 2*( (c>>2)&1 );
					for( int i=x[0] ; i<=x[1] ; i++ ) for( int j=y[0] ; j<=y[1] ; j++ ) for( int k=z[0] ; k<=z[1] ; k++ ) entries[c][ count[c]++ ] = (unsigned int)( ( i*(int)W + j )*(int)W + k );
				}
			}
		};
		template< unsigned int Degree > using _UpSampleTable = _ChildOverlapTable< Degree+1 >;
		template< unsigned int Degree > using _CouplingTable = _ChildOverlapTable< 2*Degree+1 >;
		// The up-sampling's parent-window positions meeting a child (the parent
		// window holds offsets 0..1 for degree 1, -1..1 for degree 2).
		template< unsigned int Degree > static const _UpSampleTable< Degree > &_UpSampleChildRanges( void );
		// The coarse system functions of the parent's (2D+1)^3 window meeting a child's.
		template< unsigned int Degree > static const _CouplingTable< Degree > &_CoarserCouplingRanges( void );
		// The node's (2D+1)^3 window from a 3x3x3 key.
		template< unsigned int Degree , typename Key > static void _SystemWindowOf( Key &key , const FEMTreeNode *node , RowWindow< Degree > &window );

		// Restriction (fine to coarse) and prolongation (coarse to fine) of
		// per-node vectors; each adds into the block of its output depth. The
		// arrays point at the first entry of their depth's block.
		template< unsigned int S >
		void _downSample( UIntPack< S , S , S > , _RestrictionProlongation< S > &rp , int highDepth , const Real *in , Real *out ) const;
		template< typename C , unsigned int S >
		void _upSample( UIntPack< S , S , S > , _RestrictionProlongation< S > &rp , int highDepth , const C *in , C *out ) const;

		// Per node, the share of its support over existing cells inside the cube,
		// and the share of its refinement on children that take part in the system.
		template< unsigned int S > DenseNodeData< Real , UIntPack< S , S , S > > supportWeights( UIntPack< S , S , S > ) const;
		template< unsigned int S > DenseNodeData< Real , UIntPack< S , S , S > > prolongationWeights( UIntPack< S , S , S > ) const;

		// Screening terms of one row: the window step for one point, the row's
		// points, and the point-value term of a node's prolongation constraint.
		template< unsigned int Degree , typename State >
		void _addPointInterpolationMatrixTermsWindow( int begin0 , int begin1 , int end0 , int end1 , const int ( &offset )[3] , int ( &scratch )[3] , const State &state , double factor , const int ( &delta )[3] , Real *rowTerms , const RowWindow< Degree > &neighbors ) const;
		template< unsigned int S , typename InterpolationInfoType >
		void _addPointInterpolationMatrixTerms( const RowWindow< FEMSignature< S >::Degree > &neighbors , Real *rowTerms , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const;
		template< unsigned int S , typename InterpolationInfoType >
		Real _pointValueConstraint( const RowWindow< FEMSignature< S >::Degree > &neighbors , const FEMTreeNode *node , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const;
		// The screening terms of a row added to rowTerms; WithValue: also returns the point-value term (info not null).
		template< bool WithValue , unsigned int S , typename InterpolationInfoType >
		Real _pointInterpolationTerms( const RowWindow< FEMSignature< S >::Degree > &neighbors , Real *rowTerms , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const;
		// Both in one pass over the cells' points: the terms added to rowTerms, the point-value term returned.
		template< unsigned int S , typename InterpolationInfoType >
		Real _addPointInterpolationTermsAndConstraint( const RowWindow< FEMSignature< S >::Degree > &neighbors , Real *rowTerms , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const;

		// The matrix of one depth; rows and columns are node indices minus the depth's first.
		template< unsigned int S , typename InterpolationInfoType >
		SparseMatrix< Real , int , 0 > systemMatrix( UIntPack< S , S , S > , _SystemIntegrator< S > &F , int depth , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		// One row; with a prolonged coarser solution also returns the node's coupling with it.
		template< unsigned int S , typename Matrix , typename InterpolationInfoType >
		Real _fillMatrixRow( const _SystemIntegrator< S > &F , const RowWindow< FEMSignature< S >::Degree > *parentWindow , const RowWindow< FEMSignature< S >::Degree > &window , std::size_t row , Matrix &M , unsigned int thread , int columnOffset , const typename _SystemIntegrator< S >::PCStencils &pcStencils , const typename _SystemIntegrator< S >::CCStencil &ccStencil , const PointEvaluator< S > &evaluator , const Real *prolongedSolution , const InterpolationInfoType *info ) const;
		// The coupling with the prolonged coarser solution alone (the caller adds the point-value term).
		template< unsigned int S >
		Real _coarserSolutionCoupling( const _SystemIntegrator< S > &F , const RowWindow< FEMSignature< S >::Degree > &parentWindow , const FEMTreeNode *node , const Real *prolongedSolution , const typename _SystemIntegrator< S >::CCStencil &pcStencil ) const;
		// The rows of the nodes [nBegin,nEnd) of one depth (columns relative to
		// nBegin), optionally their reciprocal diagonals and prolongation constraints.
		template< unsigned int S , typename InterpolationInfoType >
		int _getSliceMatrixAndProlongationConstraints( UIntPack< S , S , S > , const _SystemIntegrator< S > &F , SparseMatrix< Real , int , _SliceRowSize< S > > &M , Real *diagonalR , const PointEvaluator< S > &evaluator , int depth , int nBegin , int nEnd , const Real *prolongedSolution , Real *prolongationConstraints , const typename _SystemIntegrator< S >::CCStencil &ccStencil , const typename _SystemIntegrator< S >::PCStencils &pcStencils , std::tuple< InterpolationInfoType * > interpolationInfo ) const;
		// Rows [rowBegin,rowEnd) of those, M sized by the caller, with the caller's
		// key (set to the depth): a run of a block's rows on one thread, into
		// either the general or the packed form of slice matrix.
		template< unsigned int S , typename InterpolationInfoType , typename SliceMatrix >
		void _sliceMatrixRows( const _SystemIntegrator< S > &F , SliceMatrix &M , Real *diagonalR , const PointEvaluator< S > &evaluator , int nBegin , std::size_t rowBegin , std::size_t rowEnd , const Real *prolongedSolution , Real *prolongationConstraints , const typename _SystemIntegrator< S >::CCStencil &ccStencil , const typename _SystemIntegrator< S >::PCStencils &pcStencils , const InterpolationInfoType *info , _Key< 1 , 1 > &key ) const;

		// The restriction from depth highDepth to highDepth-1 as a matrix (coarse rows, fine columns).
		template< unsigned int S > SparseMatrix< Real , int , 0 > downSampleMatrix( UIntPack< S , S , S > , int highDepth ) const;
		template< unsigned int S , typename NodeFilter > SparseMatrix< Real , int , 0 > _downSampleMatrix( UIntPack< S , S , S > , int highDepth , NodeFilter filter ) const;

		// Adds the coupling of the solution of depth highDepth into the constraints
		// of depth highDepth-1 (the integrator set to highDepth by the caller).
		template< unsigned int S >
		void _updateRestrictedIntegralConstraints( UIntPack< S , S , S > , const _SystemIntegrator< S > &F , int highDepth , const Real *solution , Real *constraints ) const;

		// Adds the divergence of the normal field to the constraints of the depths 0..maxDepth.
		template< unsigned int FS , unsigned int CS , typename Coefficients >
		void _addFEMConstraints( UIntPack< FS , FS , FS > , UIntPack< CS , CS , CS > , _DivergenceIntegrator< FS , CS > &F , const Coefficients &coefficients , Real *constraints , int maxDepth ) const;
	};
}

#include "FEMTree.Core.h"
#include "FEMTree.Finalize.h"
#include "FEMTree.Samples.h"
#include "FEMTree.Solver.h"
#include "FEMTree.System.h"
#include "FEMTree.Evaluation.h"
#include "FEMTree.EvaluationGrid.h"
#include "FEMTree.IO.h"
#include "FEMTree.SolverSystem.h"

namespace Sorvane
{
	extern template struct SortedTreeNodes< 3 >;
	extern template class FEMTree< 3 , float >;

	// The finalisation's passes and the validity tests, instantiated in
	// FEMTree.Finalize.cpp: the Dirichlet passes per degree, the validity tests
	// per signature (PREFIX "template" there, "extern template" elsewhere).
#define SORVANE_FINALIZE_DEGREE_INSTANCES( PREFIX , D ) \
	PREFIX void FEMTree< 3 , float >::_markBaseDirichletElements< D >( void ); \
	PREFIX void FEMTree< 3 , float >::_markNonBaseDirichletElements< D >( void );
#define SORVANE_FINALIZE_SIGNATURE_INSTANCES( PREFIX , S ) \
	PREFIX bool FEMTree< 3 , float >::_carriesFEMFunction< S , S , S >( UIntPack< S , S , S > , const FEMTree< 3 , float >::FEMTreeNode * ) const; \
	PREFIX void FEMTree< 3 , float >::_setFEMValidityFlags< S , S , S >( UIntPack< S , S , S > ); \
	PREFIX std::size_t FEMTree< 3 , float >::countFEMNodesAtDepth< S , S , S >( UIntPack< S , S , S > , int ) const; \
	PREFIX void FEMTree< 3 , float >::_setCoefficientValidityFlags< S , S , S >( UIntPack< S , S , S > );
#define SORVANE_FINALIZE_DEGREE_EXTERN( D ) SORVANE_FINALIZE_DEGREE_INSTANCES( extern template , D )
#define SORVANE_FINALIZE_SIGNATURE_EXTERN( Degree , Boundary , S , NS ) SORVANE_FINALIZE_SIGNATURE_INSTANCES( extern template , S )
	SORVANE_FOR_EACH_DEGREE( SORVANE_FINALIZE_DEGREE_EXTERN )
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_FINALIZE_SIGNATURE_EXTERN )
	// The prolongation is supported for the degree-2 normal field.
	extern template void FEMTree< 3 , float >::_supportApproximateProlongation< 2 >( void );

	// The solvers' per-signature members, instantiated in FEMTree.Solver.cpp.
#define SORVANE_SOLVER_EXTERN( Degree , Boundary , S , NS ) \
	extern template void FEMTree< 3 , float >::_setMultiColorIndices< S , S , S >( UIntPack< S , S , S > , int , int , std::vector< std::vector< std::size_t > > & , bool ) const; \
	extern template SlicedGSSchedule FEMTree< 3 , float >::_slicedGSSchedule< S , S , S >( UIntPack< S , S , S > , int , unsigned int , int , bool , bool ) const; \
	extern template void FEMTree< 3 , float >::_reportDepth< S , S , S >( UIntPack< S , S , S > , const FEMTreeSolverInfo & , int , int , int , const FEMTreeSolverStats & , bool , int ) const;
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_SOLVER_EXTERN )
#undef SORVANE_SOLVER_EXTERN
#define SORVANE_EVALUATION_EXTERN( Degree , Boundary , S , NS ) SORVANE_EVALUATION_INSTANCES( extern template , S )
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_EVALUATION_EXTERN )
#undef SORVANE_EVALUATION_EXTERN
}
