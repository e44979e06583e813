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

		// Treats a subtree as a tree of its own for the guard's lifetime: the
		// node is detached from its parent and renumbered from depth 0. On exit,
		// also by an exception, the node's depth and offsets are restored and
		// re-derived for the whole subtree (so nodes created meanwhile are placed
		// correctly too) and the parent is re-attached. The form over a tree works
		// on its space root and also runs with the depth offset set to 0.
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
		// deeper than the base depth, cleared otherwise.
		void _setGhostFlags( unsigned char mask , _DepthPredicate refine );
		// Below clipDepth, a node's children become ghosts unless one of them, or a
		// node below one of them, has data.
		template< typename HasDataFunctor >
		void _clipTree( const HasDataFunctor &hasData , int clipDepth );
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
		int _getFullDepth( const FEMTreeNode *node , int maxDepth , const long long begin[Dim] , const long long end[Dim] ) const;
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
		// A zeroed array of count values; a count that cannot be allocated is fatal.
		static Real *_AllocateGrid( std::uint64_t count );

		// Tree file: the header (real type, dimension, signatures), the tree, and
		// the whole file with the model-to-unit-cube frame and the solution.
		template< unsigned int ... FEMSigs >
		static bool WriteParameter( BinaryStream &stream );
		bool write( BinaryStream &stream ) const;
		template< unsigned int ... FEMSigs >
		void writeTreeFile( const std::string &fileName , const FixedMatrix< Real , 4 > &unitCubeToModel , const DenseNodeData< Real , UIntPack< FEMSigs ... > > &solution ) const;
	};

	/////////////////////
	// SortedTreeNodes //
	/////////////////////

	template< unsigned int Dim >
	void SortedTreeNodes< Dim >::clear( void )
	{
		if( sliceStart )
		{
			for( int d=0 ; d<levels ; d++ ) delete[] sliceStart[d];
			delete[] sliceStart;
		}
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
	void SortedTreeNodes< Dim >::set( TreeNode &root , std::vector< int > &map )
	{
		clear();
		levels = static_cast< int >( root.depth ) + root.maxDepth() + 1;

		sliceStart = new int*[ levels ];
		for( int d=0 ; d<levels ; d++ )
		{
			sliceStart[d] = new int[ (1<<d)+1 ];
			for( int s=0 ; s<=(1<<d) ; s++ ) sliceStart[d][s] = 0;
		}

		// Count the active nodes per depth and slice.
		root.processNodes( [&]( const TreeNode *node ){ if( IsActiveNode< Dim >( node ) ) sliceStart[ node->depth ][ node->offset[Dim-1]+1 ]++; } );

		// Prefix sums over depths, then slices.
		int total = 0;
		for( int d=0 ; d<levels ; d++ )
		{
			sliceStart[d][0] = total;
			for( int s=0 ; s<(1<<d) ; s++ ) sliceStart[d][s+1] += sliceStart[d][s];
			total = sliceStart[d][ 1<<d ];
		}

		// Place in pre-order: each slice's start advances as its nodes are placed.
		treeNodes = total ? new TreeNode*[ total ] : nullptr;
		root.processNodes( [&]( TreeNode *node ){ if( IsActiveNode< Dim >( node ) ) treeNodes[ sliceStart[ node->depth ][ node->offset[Dim-1] ]++ ] = node; } );

		// Each start now holds the next slice's start: shift back by one.
		for( int d=0 ; d<levels ; d++ )
		{
			for( int s=(1<<d) ; s>=1 ; s-- ) sliceStart[d][s] = sliceStart[d][s-1];
			sliceStart[d][0] = d ? sliceStart[d-1][ 1<<(d-1) ] : 0;
		}

		map.assign( static_cast< std::size_t >( total ) , -1 );
		for( int i=0 ; i<total ; i++ )
		{
			if( treeNodes[i]->nodeData.nodeIndex>=0 ) map[i] = treeNodes[i]->nodeData.nodeIndex;
			treeNodes[i]->nodeData.nodeIndex = i;
		}
	}

	///////////////////////
	// _SubtreeRootGuard //
	///////////////////////

	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::_SubtreeRootGuard::_SubtreeRootGuard( FEMTreeNode &node ) : _node( node ) , _tree( nullptr ) , _depthOffset( 0 )
	{
		_detach();
	}

	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::_SubtreeRootGuard::_SubtreeRootGuard( FEMTree &tree ) : _node( *tree._spaceRoot ) , _tree( &tree ) , _depthOffset( tree._depthOffset )
	{
		_detach();
		tree._depthOffset = 0;
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_SubtreeRootGuard::_detach( void )
	{
		_parent = _node.parent;
		_depth = _node.depth;
		for( unsigned int d=0 ; d<Dim ; d++ ) _offset[d] = _node.offset[d];
		_node.parent = nullptr;
		int zero[Dim];
		for( unsigned int d=0 ; d<Dim ; d++ ) zero[d] = 0;
		_node.setDepthAndOffset( 0 , zero );
	}

	template< unsigned int Dim , class Real >
	FEMTree< Dim , Real >::_SubtreeRootGuard::~_SubtreeRootGuard( void )
	{
		if( _tree ) _tree->_depthOffset = _depthOffset;
		// Re-derives every depth and offset of the subtree from the saved ones;
		// a subtree grown past the representable depth is refused there.
		_node.setDepthAndOffset( _depth , _offset );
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
		_releaseNodes( _root );
		for( Allocator< FEMTreeNode > *allocator : nodeAllocators ){ allocator->reset() ; delete allocator; }
		nodeAllocators.clear();
		_sortedNodes.clear();
		_root.children.store( nullptr );
		_root.parent = nullptr;
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_releaseNodes( FEMTreeNode &node )
	{
		FEMTreeNode *c = node.children.load( std::memory_order_acquire );
		if( !c ) return;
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
		_root.setDepthAndOffset( 0 , zero );
		_spaceRoot = &_root;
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
		if( depth<0 ) for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = -1;
		else if( _depthOffset ) for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = static_cast< int >( node->offset[d] ) - ( 1<<( node->depth-1 ) );
		else for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = node->offset[d];
	}

	template< unsigned int Dim , class Real >
	const typename FEMTree< Dim , Real >::FEMTreeNode *FEMTree< Dim , Real >::locateLeaf( Point< Real , Dim > p ) const
	{
		for( unsigned int d=0 ; d<Dim ; d++ ) if( !( p[d]>=0 && p[d]<=1 ) ) return nullptr;
		Point< Real , Dim > center;
		for( unsigned int d=0 ; d<Dim ; d++ ) center[d] = (Real)0.5;
		Real width = 1;
		const FEMTreeNode *node = _spaceRoot;
		const FEMTreeNode *c;
		while( ( c = node->children.load( std::memory_order_acquire ) ) )
		{
			int cIndex = 0;
			for( unsigned int d=0 ; d<Dim ; d++ ) if( p[d]>center[d] ) cIndex |= 1<<d;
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
		return const_cast< FEMTreeNode * >( static_cast< const FEMTree * >( this )->locateLeaf( p ) );
	}

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_resetNodeIndices( unsigned char mask ){ _resetNodeIndicesRecursive( _root , mask ); }

	template< unsigned int Dim , class Real >
	void FEMTree< Dim , Real >::_resetNodeIndices( FEMTreeNode &node , unsigned char mask ){ _resetNodeIndicesRecursive( node , mask ); }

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

	template< unsigned int Dim , class Real >
	int FEMTree< Dim , Real >::getFullDepth( int depth , const int begin[Dim] , const int end[Dim] ) const
	{
		for( unsigned int d=0 ; d<Dim ; d++ )
		{
			if( end[d]<begin[d] ) SV_ERROR( "Bad bounds [" , d , "]: " , begin[d] , " <= " , end[d] );
			if( begin[d]<0 ) SV_ERROR( "Start bound cannot be negative [" , d , "]: 0 <= " , begin[d] );
			if( static_cast< long long >( end[d] )>( 1ll<<depth ) ) SV_ERROR( "End bound cannot exceed resolution [" , d , "]: " , end[d] , " <=" , ( 1ll<<depth ) );
		}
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
				const long long l = 2ll*off[dd] + ( (i>>dd) & 1 );
				overlaps = ( l-1 )*width<end[dd] && ( l+1 )*width>begin[dd];
			}
			if( overlaps ) return d;
		}
		return INT_MAX;
	}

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
		if( d>=0 ) for( unsigned int dd=0 ; dd<Dim ; dd++ ) if( off[dd]<-1 || off[dd]>(1<<d) ) return 0;
		std::size_t count = _refineNode( node , nodeAllocator );
		FEMTreeNode *c = node.children.load( std::memory_order_acquire );
		for( unsigned int i=0 ; i<ChildCount ; i++ ) count += _refineToDepth( c[i] , nodeAllocator , depth );
		return count;
	}

	template< unsigned int Dim , class Real >
	template< typename RefinePredicate >
	std::size_t FEMTree< Dim , Real >::_refineBySupport( Allocator< FEMTreeNode > *nodeAllocator , RefinePredicate &&refine )
	{
		std::size_t count = 0;
		FEMTreeNode *c = _root.children.load( std::memory_order_acquire );
		if( c ) for( unsigned int i=0 ; i<ChildCount ; i++ ) count += _refineBySupport( c[i] , nodeAllocator , refine );
		return count;
	}

	template< unsigned int Dim , class Real >
	template< typename RefinePredicate >
	std::size_t FEMTree< Dim , Real >::_refineBySupport( FEMTreeNode &node , Allocator< FEMTreeNode > *nodeAllocator , RefinePredicate &refine )
	{
		int d , off[Dim];
		depthAndOffset( &node , d , off );
		bool passes = d<0;
		if( !passes && refine( d+1 ) )
			for( unsigned int i=0 ; i<ChildCount && !passes ; i++ )
			{
				bool inside = true;
				for( unsigned int dd=0 ; dd<Dim ; dd++ )
				{
					const int l = 2*off[dd] + ( (i>>dd) & 1 );
					if( l<-1 || l>(1<<(d+1)) ) inside = false;
				}
				passes = inside;
			}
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
		static constexpr unsigned int Width = LeftRadius + RightRadius + 1;
		using Window = StaticWindow< FEMTreeNode * , UIntPack< Width , Width , Width > >;

		int maxDepth = 0;
		for( std::size_t i=0 ; i<nodeCount ; i++ ) maxDepth = std::max< int >( maxDepth , nodes[i]->depth );

		std::vector< NeighborKey > neighborKeys( ThreadPool::threadCount );
		for( NeighborKey &key : neighborKeys ) key.set( maxDepth );

		// Post-order over a subtree: children's subtrees first, then the node.
		auto processSubtree = [&]( FEMTreeNode *node ){ node->processNodesPostOrder( [&]( FEMTreeNode *n ){ nodeProcessor( n ); } ); };

		ThreadPool::ParallelFor( 0 , nodeCount , [&]( unsigned int thread , std::size_t i )
		{
			Window window;
			neighborKeys[thread].getCoveringNeighbors( nodes[i] , window );
			for( unsigned int j=0 ; j<Width*Width*Width ; j++ ) if( FEMTreeNode *node = window.data[j] )
			{
				if( processSubtrees ) processSubtree( node );
				else nodeProcessor( node );
			}
		} );
	}

}

#include "FEMTree.Finalize.h"
#include "FEMTree.Evaluation.h"
#include "FEMTree.EvaluationGrid.h"
#include "FEMTree.IO.h"

namespace Sorvane
{
	extern template struct SortedTreeNodes< 3 >;
	extern template class FEMTree< 3 , float >;

	// The finalisation's passes and the validity tests, instantiated in FEMTree.Finalize.cpp.
	extern template void FEMTree< 3 , float >::_markBaseDirichletElements< 1 >( void );
	extern template void FEMTree< 3 , float >::_markBaseDirichletElements< 2 >( void );
	extern template void FEMTree< 3 , float >::_markNonBaseDirichletElements< 1 >( void );
	extern template void FEMTree< 3 , float >::_markNonBaseDirichletElements< 2 >( void );
	extern template void FEMTree< 3 , float >::_supportApproximateProlongation< 2 >( void );
#define SORVANE_VALIDITY_EXTERN( S ) \
	extern template bool FEMTree< 3 , float >::_carriesFEMFunction< S , S , S >( UIntPack< S , S , S > , const FEMTree< 3 , float >::FEMTreeNode * ) const; \
	extern template void FEMTree< 3 , float >::_setFEMValidityFlags< S , S , S >( UIntPack< S , S , S > ); \
	extern template std::size_t FEMTree< 3 , float >::countFEMNodesAtDepth< S , S , S >( UIntPack< S , S , S > , int ) const;
	SORVANE_VALIDITY_EXTERN( 3 )
	SORVANE_VALIDITY_EXTERN( 4 )
	SORVANE_VALIDITY_EXTERN( 5 )
	SORVANE_VALIDITY_EXTERN( 6 )
	SORVANE_VALIDITY_EXTERN( 7 )
	SORVANE_VALIDITY_EXTERN( 8 )
#undef SORVANE_VALIDITY_EXTERN
#define SORVANE_EVALUATION_EXTERN( Degree , Boundary , S , NS ) SORVANE_EVALUATION_INSTANCES( extern template , S )
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_EVALUATION_EXTERN )
#undef SORVANE_EVALUATION_EXTERN
	extern template void FEMTree< 3 , float >::_setCoefficientValidityFlags< 6 , 6 , 6 >( UIntPack< 6 , 6 , 6 > );
	extern template void FEMTree< 3 , float >::_setCoefficientValidityFlags< 7 , 7 , 7 >( UIntPack< 7 , 7 , 7 > );
	extern template void FEMTree< 3 , float >::_setCoefficientValidityFlags< 8 , 8 , 8 >( UIntPack< 8 , 8 , 8 > );
}
