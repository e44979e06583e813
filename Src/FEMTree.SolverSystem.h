// Bodies of the tree-level depth solvers and of `solveSystem`: each fills the
// depth's stencils and hands its core (FEMTree.SolverGS.h, FEMTree.SolverMG.h,
// FEMTree.SolverDriver.h) callables over the slice matrices, the system and
// restriction matrices, the transfers and the multi-colour ordering.
#pragma once

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include "FEMTree.h"
#include "FEMTree.SolverGS.h"
#include "FEMTree.SolverMG.h"
#include "FEMTree.SolverDriver.h"

namespace Sorvane
{
	// Relaxes the whole depth as one matrix instead of passing a ring of blocks over it. The
	// stencils are filled once here and captured by reference, so the callable that builds the
	// matrix reuses them. They are locals of this call, which is enough because the core's result
	// is returned directly and the callables are not kept here.
	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Dot , typename Weights , typename InterpolationInfoType >
	int FEMTree< Dim , Real >::_solveFullSystemGS( UIntPack< S , S , S > tag , const _SystemIntegrator< S > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , bool forward , Weights weights , _SolverStats &stats , bool norms , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		using Matrix = SparseMatrix< Real , int , _SliceRowSize< S > >;
		stats.setupTime = stats.relaxTime = 0;
		typename _SystemIntegrator< S >::CCStencil ccStencil;
		typename _SystemIntegrator< S >::PCStencils pcStencils;
		// The stencil calls take no depth, so F must already stand at `depth` when this method is
		// entered. F is const here; in `solveSystem` the driver moves it through `Ops::setDepth`.
		F.setCCStencil( ccStencil );
		F.template setStencils< 1 >( pcStencils );
		// A negative depth has no nodes, so the node table is not asked for it. The requested
		// iteration count is returned as if it had been done, and the norms are zeroed only if
		// they were asked for.
		if( depth<0 )
		{
			if( norms ) stats.rhsSquareNorm = stats.residualSquareNormBefore = stats.residualSquareNormAfter = 0;
			return iters;
		}
		const int begin = nodesBegin( depth ) , end = nodesEnd( depth );
		return FullDepthGaussSeidel< Matrix >( begin , end ,
			[&]( Matrix &M , Real *diagR , Real *rhs ){ _getSliceMatrixAndProlongationConstraints( tag , F , M , diagR , evaluator , depth , begin , end , prolongedSolution , rhs , ccStencil , pcStencils , interpolationInfo ); } ,
			[&]( std::vector< std::vector< std::size_t > > &lists ){ _setMultiColorIndices( tag , begin , end , lists ); } ,
			weights , solution , constraints , iters , forward , dot , stats , norms );
	}

	// Relaxes the depth through a ring of blocks. The schedule fixes which block is handled when;
	// the callables built below supply each block's node range, matrix rows and colour classes,
	// and the core joins them. All of them refer to locals of this call, so none may be kept after
	// it returns.
	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Dot , typename Weights , typename InterpolationInfoType >
	int FEMTree< Dim , Real >::_solveSlicedSystemGS( UIntPack< S , S , S > tag , const _SystemIntegrator< S > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , bool forward , unsigned int blockSize , Weights weights , _SolverStats &stats , bool norms , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		// This must come before the schedule is made, because a block size of 0 is a fatal error
		// there. Here it means that the whole depth is relaxed at once.
		if( !blockSize ) return _solveFullSystemGS( tag , F , evaluator , depth , solution , prolongedSolution , constraints , dot , iters , forward , Weights( weights ) , stats , norms , interpolationInfo );
		// Each row is relaxed many times while its block is in the ring: packed rows move fewer bytes.
		using Matrix = PackedSparseMatrix< Real , _SliceRowSize< S > >;
		// The iteration count is checked while the schedule is made, before keys or stencils are
		// set up.
		const SlicedGSSchedule schedule = _slicedGSSchedule( tag , depth , blockSize , iters , norms , forward );
		typename _SystemIntegrator< S >::CCStencil ccStencil;
		typename _SystemIntegrator< S >::PCStencils pcStencils;
		F.setCCStencil( ccStencil );
		F.template setStencils< 1 >( pcStencils );
		// Gives a block's half-open node range. lastSlice is inclusive, hence the +1. With 4
		// slices per block and slices [2,11), block 0 holds slices 2 and 3 and ends where slice 4
		// begins, while block 2 holds slices 8 to 10 and ends where slice 11 would begin.
		auto nodes = [&]( std::int64_t b )
		{
			return std::make_pair( sliceNodesBegin( depth , static_cast< int >( schedule.firstSlice( b ) ) ) , sliceNodesBegin( depth , static_cast< int >( schedule.lastSlice( b )+1 ) ) );
		};
		// A block's rows in runs, each thread with its own key.
		std::vector< _Key< 1 , 1 > > keys( SystemDetail::ThreadSlots() );
		// Every key is set for this depth up front, so the row code can use keys[t] without first
		// checking whether that thread has been here before.
		for( _Key< 1 , 1 > &key : keys ) key.set( depth+_depthOffset );
		// Each slot's matrix is given room for the largest block at once: grown
		// block by block it would be reallocated, and its new pages faulted in,
		// for most blocks of the depth's first half.
		std::size_t largest = 0;
		for( std::int64_t b=schedule.firstBlock ; b<schedule.endBlock ; b++ )
		{
			const std::pair< int , int > r = nodes( b );
			// The test keeps an empty or inverted range from being cast to a huge unsigned size.
			// If no block has nodes, `largest` stays 0.
			if( r.second>r.first ) largest = std::max< std::size_t >( largest , static_cast< std::size_t >( r.second-r.first ) );
		}
		// Sizing and filling are separate calls: `prepare` sets the row count of a block's matrix,
		// after which `rows` can fill runs of it from several threads. The members are mostly
		// references, so copying the struct copies no stencils and no keys.
		struct Rows
		{
			const FEMTree &tree;
			const _SystemIntegrator< S > &F;
			const PointEvaluator< S > &evaluator;
			const Real *prolongedSolution;
			const typename _SystemIntegrator< S >::CCStencil &ccStencil;
			const typename _SystemIntegrator< S >::PCStencils &pcStencils;
			const InterpolationInfoType *info;
			// Indexed by the thread number given to `rows`. Calls running at the same time must
			// pass different numbers, each below the size of this vector, or they would share a
			// key.
			std::vector< _Key< 1 , 1 > > &keys;
			std::size_t largest;
			void prepare( std::int64_t , int nBegin , int nEnd , Matrix &M ) const
			{
				// The same capacity is asked for whichever block takes the slot, so a small block
				// followed by a larger one needs no further growth.
				M.reserve( largest );
				// The row count is the exact size of this block, not the reserved one. An inverted
				// node range is treated as empty, since a negative difference would turn into a
				// huge unsigned count.
				M.resize( static_cast< std::size_t >( std::max( nEnd-nBegin , 0 ) ) );
			}
			// Fills only the run given by r0 and r1, with the stencils shared read-only between
			// threads and the key taken from slot t. The matrix must have been through `prepare`
			// for the same block first.
			void rows( unsigned int t , std::int64_t , int nBegin , std::size_t r0 , std::size_t r1 , Matrix &M , Real *diagR , Real *rhs ) const
			{
				tree.template _sliceMatrixRows< S >( F , M , diagR , evaluator , nBegin , r0 , r1 , prolongedSolution , rhs , ccStencil , pcStencils , info , keys[t] );
			}
		} rows{ *this , F , evaluator , prolongedSolution , ccStencil , pcStencils , std::get< 0 >( interpolationInfo ) , keys , largest };
		// A block's colour classes, on a team or on the calling thread alone.
		struct Colours
		{
			const FEMTree &tree;
			void operator()( int nBegin , int nEnd , std::vector< std::vector< std::size_t > > &lists ) const { tree._setMultiColorIndices( UIntPack< S , S , S >() , nBegin , nEnd , lists ); }
			// The extra `true` keeps the colouring on the calling thread, for use where a team is
			// already running. The validity flags have to be current by then, which is why they
			// are refreshed below before the core starts.
			void colourHere( int nBegin , int nEnd , std::vector< std::vector< std::size_t > > &lists ) const { tree._setMultiColorIndices( UIntPack< S , S , S >() , nBegin , nEnd , lists , true ); }
		};
		// Current before any block is coloured on a team's thread.
		const_cast< FEMTree * >( this )->_setFEMValidityFlags( tag );
		// Read for every row as a block is cut into pieces: inlined, not behind a std::function.
		auto position = [&]( std::size_t i )
		{
			// The index counts nodes in the tree's sorted order, the same numbering the block
			// ranges use, and not rows within a block.
			const FEMTreeNode *node = _sortedNodes.treeNodes[i];
			return std::array< int , 3 >{ static_cast< int >( node->offset[0] ) , static_cast< int >( node->offset[1] ) , static_cast< int >( node->offset[2] ) };
		};
		// The degree goes along with the node positions because it sets how far apart two nodes
		// can be and still be coupled. The number returned is the one the core reports, passed on
		// unchanged.
		return SlicedGaussSeidel< Matrix >( schedule , nodes , rows , Colours{ *this } ,
			weights , solution , constraints , dot , stats ,
			RowGeometry< decltype( position ) >{ position , static_cast< int >( FEMSignature< S >::Degree ) } );
	}

	// Common entry for both Gauss-Seidel forms: it only forwards, and the block size decides
	// further down. For example, 0 leads to the whole-depth matrix and 4 to blocks of four slices.
	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Dot , typename Weights , typename InterpolationInfoType >
	int FEMTree< Dim , Real >::_solveSystemGS( UIntPack< S , S , S > tag , const _SystemIntegrator< S > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , bool forward , unsigned int blockSize , Weights weights , _SolverStats &stats , bool norms , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		return _solveSlicedSystemGS( tag , F , evaluator , depth , solution , prolongedSolution , constraints , dot , iters , forward , blockSize , Weights( weights ) , stats , norms , interpolationInfo );
	}

	// Solves one depth by conjugate gradients on a matrix of the whole depth. The callable passes
	// a null diagonal pointer, since this core takes only the matrix and the right-hand side. As
	// with Gauss-Seidel, F must already stand at `depth` because the stencil calls are not told
	// it.
	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Dot , typename InterpolationInfoType >
	int FEMTree< Dim , Real >::_solveSystemCG( UIntPack< S , S , S > tag , const _SystemIntegrator< S > &F , const PointEvaluator< S > &evaluator , int depth , Real *solution , const Real *prolongedSolution , const Real *constraints , Dot dot , int iters , _SolverStats &stats , bool norms , double accuracy , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		using Matrix = SparseMatrix< Real , int , _SliceRowSize< S > >;
		// The table's range check comes before anything is allocated.
		const int begin = nodesBegin( depth ) , end = nodesEnd( depth );
		typename _SystemIntegrator< S >::CCStencil ccStencil;
		typename _SystemIntegrator< S >::PCStencils pcStencils;
		F.setCCStencil( ccStencil );
		F.template setStencils< 1 >( pcStencils );
		// May be null when there is no interpolation term. The null test in the call below then
		// reports the constant as not fixed, without touching the pointer.
		const InterpolationInfoType *info = std::get< 0 >( interpolationInfo );
		return DepthConjugateGradients< S , Matrix >( depth , begin , end ,
			[&]( Matrix &M , Real *rhs ){ _getSliceMatrixAndProlongationConstraints( tag , F , M , nullptr , evaluator , depth , begin , end , prolongedSolution , rhs , ccStencil , pcStencils , interpolationInfo ); } ,
			solution , constraints , iters , accuracy , info && info->fixesConstant() , F.vanishesOnConstants() , dot , stats , norms );
	}

	// Solves on the regular part of the tree. The system matrix is assembled once, at the base
	// depth, and the coarser levels are derived by the core through the down-sampling callable.
	// `solution` and `constraints` are arrays over the whole tree; the shift by nodesBegin( B )
	// below makes entry 0 the first base-depth node.
	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Dot , typename InterpolationInfoType >
	void FEMTree< Dim , Real >::_solveRegularMG( UIntPack< S , S , S > tag , _SystemIntegrator< S > &F , const PointEvaluator< S > & , int depth , Real *solution , const Real *constraints , Dot dot , int vCycles , int iters , _SolverStats &stats , bool norms , double accuracy , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		// The hierarchy starts at the base depth and goes down to coarser levels, so a finer depth
		// cannot be served by it.
		if( depth>_baseDepth ) SV_ERROR( "Regular MG depth cannot exceed base depth: " , depth , " <= " , _baseDepth );
		const InterpolationInfoType *info = std::get< 0 >( interpolationInfo );
		const int B = _baseDepth;
		// The clock starts before the flags are refreshed, so that refresh counts as set-up time
		// too.
		const double setupStart = WallTime();
		// Current before a level is coloured on this thread alone.
		const_cast< FEMTree * >( this )->_setFEMValidityFlags( tag );
		// Assembled at the base depth even if `depth` is coarser. The matrix is then moved into
		// the core, so `A` must not be read after that call.
		SparseMatrix< Real , int , 0 > A = systemMatrix( tag , F , B , interpolationInfo );
		// Held in a local until the multigrid call returns and then added to the set-up time in
		// `stats`, so that the assembly is counted once.
		const double assembly = WallTime() - setupStart;
		RegularMultigrid< S >( B , depth , std::move( A ) ,
			[&]( int d ){ return downSampleMatrix( tag , d ); } ,
			[&]( int d , std::vector< std::vector< std::size_t > > &lists )
			{
				// A coarse level's few nodes: coloured faster here than by a woken team.
				static constexpr int TeamNodes = 1<<16;
				// The last argument keeps the colouring on this thread. The comparison is strict:
				// a level of 65535 nodes is coloured here, one of 65536 by a team.
				_setMultiColorIndices( tag , nodesBegin( d ) , nodesEnd( d ) , lists , nodesEnd( d )-nodesBegin( d )<TeamNodes );
			} ,
			solution + nodesBegin( B ) , constraints + nodesBegin( B ) , dot , vCycles , iters , stats , norms , accuracy , info && info->fixesConstant() , F.vanishesOnConstants() );
		// The set-up includes the base depth's assembly.
		stats.setupTime += assembly;
	}

	// Binds the tree, the integrator and the solver settings into one `Ops` object and lets the
	// driver run the depths through it. The driver names a depth and hands over plain arrays;
	// `Ops` adds the signature, evaluator, dot product and interpolation data that each tree
	// method needs. The result is left in `solution`.
	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Dot , typename InterpolationInfoType >
	void FEMTree< Dim , Real >::solveSystem( UIntPack< S , S , S > , _SystemIntegrator< S > &F , const DenseNodeData< Real , UIntPack< S , S , S > > &constraints , DenseNodeData< Real , UIntPack< S , S , S > > &solution , Dot dot , int minDepth , int maxDepth , const SolverInfo &info , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		using Weights = SORWeights< S , S , S >;
		const FEMTree &tree = *this;
		InterpolationInfoType *iInfo = std::get< 0 >( interpolationInfo );
		// Built for the depths the clamped maximum depth reaches.
		const PointEvaluator< S > evaluator( std::min( maxDepth , _maxDepth ) );
		// Clamped like the evaluator's depth, so a request for depth 12 on a tree of depth 9 is
		// reported against 9.
		const int reportDepth = std::min( maxDepth , _maxDepth );
		// F and `info` are held by reference and must outlive the object, which holds here because
		// it is used only within this call. F also carries the current depth as state: `setDepth`
		// has to run before a solve at that depth, and the calls on one `Ops` object therefore
		// cannot be spread over different depths at the same time.
		struct Ops
		{
			const FEMTree &tree;
			_SystemIntegrator< S > &F;
			const PointEvaluator< S > &evaluator;
			Dot dot;
			const SolverInfo &info;
			std::tuple< InterpolationInfoType * > interpolationInfo;
			// The same pointer as in the tuple above, so anything changed through it is seen by
			// the solvers that receive the tuple. It may be null.
			InterpolationInfoType *iInfo;
			int reportDepth;

			int maxDepth( void ) const { return tree._maxDepth; }
			int baseDepth( void ) const { return tree._baseDepth; }
			int begin( int d ) const { return tree.nodesBegin( d ); }
			int end( int d ) const { return tree.nodesEnd( d ); }
			// Both bounds are references: the driver's own values are changed, and the returned
			// flag is passed on.
			bool clampDepths( int &minD , int &maxD ) const { return tree._clampSolverDepths( minD , maxD ); }
			// The tree is held as const while the refresh needs a mutable one, so a solve that is
			// const to its caller still updates the tree's flags.
			void refreshFlags( void ){ const_cast< FEMTree & >( tree )._setFEMValidityFlags( UIntPack< S , S , S >() ); }
			void setDepth( int d ){ F.setDepth( d ); }
			DenseNodeData< Real , UIntPack< S , S , S > > supportWeights( void ){ return tree.supportWeights( UIntPack< S , S , S >() ); }
			DenseNodeData< Real , UIntPack< S , S , S > > prolongationWeights( void ){ return tree.prolongationWeights( UIntPack< S , S , S >() ); }
			void restrictIntegral( int d , const Real *x , Real *restricted ){ tree._updateRestrictedIntegralConstraints( UIntPack< S , S , S >() , F , d , x , restricted ); }
			void restrictInterpolation( int d , const Real *x , Real *restricted ){ tree.template _updateRestrictedInterpolationConstraints< S , S , S >( evaluator , d , x , restricted , iInfo ); }
			// The transfers take the integrator's own restriction-prolongation operator, so both
			// directions use the same one. Source comes before destination here and in `upSample`.
			void downSample( int d , const Real *fine , Real *coarse ){ tree._downSample( UIntPack< S , S , S >() , F.restrictionProlongation() , d , fine , coarse ); }
			void upSample( int d , const Real *coarse , Real *fine ){ tree._upSample( UIntPack< S , S , S >() , F.restrictionProlongation() , d , coarse , fine ); }
			// Takes the prolonged solution, not the depth's own unknowns. The evaluator must cover
			// depth d, which it does up to the clamped maximum depth.
			void setPointValues( int d , const Real *prolonged ){ tree.template _setPointValuesFromProlongedSolution< S , S , S >( d , evaluator , prolonged , iInfo ); }
			// Two different counts are passed on: the V-cycles come from the solver settings,
			// while `iters` comes from the driver for this call.
			void regularMG( int d , Real *x , const Real *rhs , int iters , _SolverStats &stats )
			{
				tree._solveRegularMG( UIntPack< S , S , S >() , F , evaluator , d , x , rhs , dot , info.baseVCycles , iters , stats , info.showResidual , info.cgAccuracy , interpolationInfo );
			}
			// The weights arrive by value and are moved on. A slicesPerBlock of 0 reaches the
			// whole-depth solver through this same call.
			int slicedGS( int d , Real *x , const Real *prolonged , const Real *rhs , int iters , bool forward , Weights weights , _SolverStats &stats )
			{
				return tree._solveSystemGS( UIntPack< S , S , S >() , F , evaluator , d , x , prolonged , rhs , dot , iters , forward , static_cast< unsigned int >( info.slicesPerBlock ) , std::move( weights ) , stats , info.showResidual , interpolationInfo );
			}
			int cg( int d , Real *x , const Real *prolonged , const Real *rhs , int iters , _SolverStats &stats )
			{
				return tree._solveSystemCG( UIntPack< S , S , S >() , F , evaluator , d , x , prolonged , rhs , dot , iters , stats , info.showResidual , info.cgAccuracy , interpolationInfo );
			}
			// Measures residuals without relaxing: the iteration count is 0 and norms are forced
			// on, whatever `showResidual` says. With 10 blocks and reach 1 the schedule has 11
			// steps, and block b is set up in step b and measured in step b+1, once its upper or
			// lower neighbour has been set up. No weights are needed, hence the trivial ones.
			void residualGS( int d , Real *x , const Real *prolonged , const Real *rhs , _SolverStats &stats )
			{
				tree._solveSlicedSystemGS( UIntPack< S , S , S >() , F , evaluator , d , x , prolonged , rhs , dot , 0 , false , static_cast< unsigned int >( info.slicesPerBlock ) , TrivialSORWeights() , stats , true , interpolationInfo );
			}
			void report( int c , int d , const _SolverStats &stats , bool residualLine , int iterations ){ tree._reportDepth( UIntPack< S , S , S >() , info , c , d , reportDepth , stats , residualLine , iterations ); }
		} ops{ tree , F , evaluator , dot , info , interpolationInfo , iInfo , reportDepth };
		// `Ops` is passed as a named object because its non-const members change F as the depths
		// advance.
		MultigridSolve( ops , info , constraints , solution , minDepth , maxDepth );
	}

	// Convenience form that returns the solution and supplies the default dot product. The
	// interpolation data and the integrator are still the caller's, and F is left at whatever
	// depth the solve last set.
	template< unsigned int Dim , class Real >
	template< unsigned int S , typename InterpolationInfoType >
	DenseNodeData< Real , UIntPack< S , S , S > > FEMTree< Dim , Real >::solveSystem( UIntPack< S , S , S > tag , _SystemIntegrator< S > &F , const DenseNodeData< Real , UIntPack< S , S , S > > &constraints , int minDepth , int maxDepth , const SolverInfo &info , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		// Starts out empty, and is still empty after the call if the solve had nothing to do; the
		// size test below relies on that.
		DenseNodeData< Real , UIntPack< S , S , S > > solution;
		solveSystem( tag , F , constraints , solution , SolverFloatDot() , minDepth , maxDepth , info , interpolationInfo );
		// Nothing to solve: one zero per node rather than an empty solution.
		if( !solution.size() ) solution = DenseNodeData< Real , UIntPack< S , S , S > >( static_cast< std::size_t >( nodesEnd( _maxDepth ) ) );
		return solution;
	}

	// The solvers' tree-level members of one signature over the screening points
	// of the samples, compiled in FEMTree.Solver.S<S>.cpp.
#define SORVANE_SOLVER_SYSTEM_INSTANCES( PREFIX , S )																								\
	PREFIX void FEMTree< 3 , float >::solveSystem< S , SolverFloatDot , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >( UIntPack< S , S , S > , FEMTree< 3 , float >::_SystemIntegrator< S > & , const DenseNodeData< float , UIntPack< S , S , S > > & , DenseNodeData< float , UIntPack< S , S , S > > & , SolverFloatDot , int , int , const FEMTreeSolverInfo & , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	PREFIX DenseNodeData< float , UIntPack< S , S , S > > FEMTree< 3 , float >::solveSystem< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >( UIntPack< S , S , S > , FEMTree< 3 , float >::_SystemIntegrator< S > & , const DenseNodeData< float , UIntPack< S , S , S > > & , int , int , const FEMTreeSolverInfo & , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	PREFIX void FEMTree< 3 , float >::_solveRegularMG< S , SolverFloatDot , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >( UIntPack< S , S , S > , FEMTree< 3 , float >::_SystemIntegrator< S > & , const FEMTree< 3 , float >::PointEvaluator< S > & , int , float * , const float * , SolverFloatDot , int , int , FEMTreeSolverStats & , bool , double , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	PREFIX int FEMTree< 3 , float >::_solveSystemCG< S , SolverFloatDot , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >( UIntPack< S , S , S > , const FEMTree< 3 , float >::_SystemIntegrator< S > & , const FEMTree< 3 , float >::PointEvaluator< S > & , int , float * , const float * , const float * , SolverFloatDot , int , FEMTreeSolverStats & , bool , double , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	SORVANE_SOLVER_GS_INSTANCES_( PREFIX , S , SORWeights< S , S , S > )																			\
	SORVANE_SOLVER_GS_INSTANCES_( PREFIX , S , TrivialSORWeights )
// The weights type is taken as variadic arguments because SORWeights< S , S , S > contains commas,
// which the preprocessor would read as separate arguments. __VA_ARGS__ puts the type back
// together. The macro above may use this one before its definition, since expansion happens only
// at the use further down.
#define SORVANE_SOLVER_GS_INSTANCES_( PREFIX , S , ... )																								\
	PREFIX int FEMTree< 3 , float >::_solveFullSystemGS< S , SolverFloatDot , __VA_ARGS__ , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >( UIntPack< S , S , S > , const FEMTree< 3 , float >::_SystemIntegrator< S > & , const FEMTree< 3 , float >::PointEvaluator< S > & , int , float * , const float * , const float * , SolverFloatDot , int , bool , __VA_ARGS__ , FEMTreeSolverStats & , bool , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	PREFIX int FEMTree< 3 , float >::_solveSlicedSystemGS< S , SolverFloatDot , __VA_ARGS__ , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >( UIntPack< S , S , S > , const FEMTree< 3 , float >::_SystemIntegrator< S > & , const FEMTree< 3 , float >::PointEvaluator< S > & , int , float * , const float * , const float * , SolverFloatDot , int , bool , unsigned int , __VA_ARGS__ , FEMTreeSolverStats & , bool , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	PREFIX int FEMTree< 3 , float >::_solveSystemGS< S , SolverFloatDot , __VA_ARGS__ , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >( UIntPack< S , S , S > , const FEMTree< 3 , float >::_SystemIntegrator< S > & , const FEMTree< 3 , float >::PointEvaluator< S > & , int , float * , const float * , const float * , SolverFloatDot , int , bool , unsigned int , __VA_ARGS__ , FEMTreeSolverStats & , bool , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;
// Stays defined after this header, so that a source file can expand it to emit the code of a
// signature.
#define SORVANE_SOLVER_SYSTEM_DEFINITION( Degree , Boundary , S , NS ) SORVANE_SOLVER_SYSTEM_INSTANCES( template , S )
// `extern template` stops including files from instantiating these members themselves, so each
// signature listed needs exactly one explicit definition in the program or linking fails.
#define SORVANE_SOLVER_SYSTEM_EXTERN_( Degree , Boundary , S , NS ) SORVANE_SOLVER_SYSTEM_INSTANCES( extern template , S )
	// Only the float tree in three dimensions with these dot, weights and interpolation types is
	// covered; other combinations are instantiated from the bodies above where they are used.
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_SOLVER_SYSTEM_EXTERN_ )
#undef SORVANE_SOLVER_SYSTEM_EXTERN_
}
