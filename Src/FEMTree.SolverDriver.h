// The multigrid driver of a solve: depth clamps, the solution reset or warm
// start, the per-node buffers that carry the coupling between depths, the
// cycles, the depth steps and the residual table. The tree's `solveSystem`
// hands in an operations object that reaches the assembly, the transfers and
// the depth solvers:
//   int maxDepth() , baseDepth()                         the tree's depths
//   int begin( d ) , end( d )                            node-index range of local depth d
//   bool clampDepths( int &minDepth , int &maxDepth )    the tree's clamps and warnings
//   void refreshFlags()                                  FEM validity flags of the signature
//   void setDepth( d )                                   set the system integrator to depth d
//   SORWeights supportWeights() , prolongationWeights()  (node-indexed arrays, when asked)
//   void restrictIntegral( d , solution , restricted )     coupling of depth d's solution into d - 1
//   void restrictInterpolation( d , solution , restricted )
//   void downSample( d , fineAtD , coarseAtDm1 )         restriction of depth d's values, accumulating
//   void upSample( d , coarseAtDm1 , fineAtD )           prolongation into depth d, accumulating
//   void setPointValues( d , prolonged )                 interpolation points of depth d from the coarser solution
//   void regularMG( d , solution , rhs , iters , stats )
//   int slicedGS( d , solution , prolonged , rhs , iters , forward , weights , stats )
//   int cg( d , solution , prolonged , rhs , iters , stats )
//   void residualGS( d , solution , prolonged , rhs , stats )   0 iterations, norms, weight 1
//   void report( cycle , d , stats , residualLine , iterations )
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "MyMiscellany.h"
#include "FEMTree.NodeData.h"
#include "FEMTree.SolverTypes.h"
#include "FEMTree.SolverCycles.h"

namespace Sorvane
{
	// Solves in place; false (solution untouched) when the clamped depth range is empty.
	template< typename Ops , unsigned int ... FEMSigs >
	bool MultigridSolve( Ops &ops , const FEMTreeSolverInfo &info , const DenseNodeData< float , UIntPack< FEMSigs ... > > &constraints ,
		DenseNodeData< float , UIntPack< FEMSigs ... > > &solution , int minDepth , int maxDepth )
	{
		if( !ops.clampDepths( minDepth , maxDepth ) ) return false;
		const int Dmax = ops.maxDepth() , Dbase = ops.baseDepth();
		ops.refreshFlags();
		const std::size_t count = static_cast< std::size_t >( ops.end( Dmax ) );
		if( info.resetSolution ) solution = DenseNodeData< float , UIntPack< FEMSigs ... > >( count );
		else if( solution.size()!=count ) SV_ERROR( "Solution is the wrong size: " , solution.size() , " != " , count );

		const std::size_t N = static_cast< std::size_t >( std::max( 0 , ops.end( Dmax-1 ) ) );
		// Faulted in by the pool: one thread touching every new page waits on the kernel's lock.
		std::vector< float > working , prolonged , restricted;
		NodeDataInternal::AssignOnThePool( working , N , 0.f ) , NodeDataInternal::AssignOnThePool( prolonged , N , 0.f );
		if( MultigridCycles::NeedsRestrictedConstraints( info ) ) NodeDataInternal::AssignOnThePool( restricted , N , 0.f );
		std::vector< double > constraintNorms;
		float *x = solution._data;
		const float *b = constraints._data;
		const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
		// Blocks of entries per task: a call per entry would cost more than its work.
		auto overDepth = [&]( int d , auto &&body )
		{
			constexpr std::size_t Block = std::size_t(1)<<12;
			const std::size_t begin = static_cast< std::size_t >( ops.begin( d ) ) , end = static_cast< std::size_t >( ops.end( d ) );
			if( end>begin ) ThreadPool::ParallelForBlocks( end-begin , Block , [&]( std::size_t first , std::size_t last ){ for( std::size_t i=begin+first ; i<begin+last ; i++ ) body( i ); } , threads );
		};

		auto setDepthConstraints = [&]( int d )
		{
			if( d>=Dmax ) return;
			if( !restricted.empty() ) overDepth( d , [&]( std::size_t i ){ working[i] = b[i] - restricted[i]; } );
			else overDepth( d , [&]( std::size_t i ){ working[i] = b[i]; } );
		};
		auto rhsOf = [&]( int d ) -> const float * { return d>=Dmax ? b : working.data(); };
		auto restrictToCoarser = [&]( int d )
		{
			if( d<=Dbase || restricted.empty() ) return;
			overDepth( d-1 , [&]( std::size_t i ){ restricted[i] = 0; } );
			ops.setDepth( d );
			ops.restrictIntegral( d , x , restricted.data() );
			ops.restrictInterpolation( d , x , restricted.data() );
			if( d<Dmax ) ops.downSample( d , restricted.data()+ops.begin( d ) , restricted.data()+ops.begin( d-1 ) );
		};
		auto prolongToFiner = [&]( int d )
		{
			if( d>=Dmax || d<Dbase ) return;
			if( d==Dbase ) overDepth( d , [&]( std::size_t i ){ prolonged[i] = x[i]; } );
			else
			{
				overDepth( d , [&]( std::size_t i ){ prolonged[i] = 0; } );
				ops.setDepth( d );
				ops.upSample( d , prolonged.data()+ops.begin( d-1 ) , prolonged.data()+ops.begin( d ) );
				overDepth( d , [&]( std::size_t i ){ prolonged[i] += x[i]; } );
			}
			if( Dbase<d+1 && d+1<=Dmax ) ops.setPointValues( d+1 , prolonged.data() );
		};

		if( info.residualTable )
		{
			constraintNorms.assign( static_cast< std::size_t >( Dmax+1 ) , 0. );
			for( int d=Dbase ; d<=maxDepth ; d++ ) for( int i=ops.begin( d ) ; i<ops.end( d ) ; i++ ) constraintNorms[d] += static_cast< double >( b[i]*b[i] );
		}
		if( !info.resetSolution ) for( int d=Dbase ; d<maxDepth ; d++ ) prolongToFiner( d );
		SORWeights< FEMSigs ... > weights;
		if( info.computeSupportWeights ) weights.supportWeights = ops.supportWeights();
		if( info.computeProlongationWeights ) weights.prolongationWeights = ops.prolongationWeights();
		FEMTreeSolverStats stats;

		using SetDepthConstraints = decltype( setDepthConstraints );
		using RhsOf = decltype( rhsOf );
		using RestrictToCoarser = decltype( restrictToCoarser );
		using ProlongToFiner = decltype( prolongToFiner );
		struct Visitor
		{
			Ops &ops;
			const FEMTreeSolverInfo &info;
			SORWeights< FEMSigs ... > &weights;
			FEMTreeSolverStats &stats;
			float *x;
			std::vector< float > &prolonged;
			std::vector< double > &constraintNorms;
			int Dbase , minDepth , maxDepth;
			SetDepthConstraints &setDepthConstraints;
			RhsOf &rhsOf;
			RestrictToCoarser &restrictToCoarser;
			ProlongToFiner &prolongToFiner;

			void leg( int , bool descending ){ weights.weightFunction = descending ? info.descentWeightFunction : info.ascentWeightFunction; }
			void restrictOnly( int , int d ){ ops.setDepth( d ) ; restrictToCoarser( d ); }
			void depthStep( int c , int d , bool descending , bool residualLine )
			{
				stats.constraintsTime = 0;
				const int iters = info.iters( c , descending , d );
				double t = WallTime();
				ops.setDepth( d );
				setDepthConstraints( d );
				stats.constraintsTime += WallTime() - t;
				int k = iters;
				if( d==Dbase ){ if( info.baseVCycles ) ops.regularMG( Dbase , x , rhsOf( d ) , iters , stats ); }
				else if( d>info.cgMaxDepth ) k = ops.slicedGS( d , x , prolonged.data() , rhsOf( d ) , iters , !descending , SORWeights< FEMSigs ... >( weights ) , stats );
				else k = ops.cg( d , x , prolonged.data() , rhsOf( d ) , iters , stats );
				t = WallTime();
				if( descending ) restrictToCoarser( d );
				else prolongToFiner( d );
				stats.constraintsTime += WallTime() - t;
				ops.report( c , d , stats , residualLine , k );
			}
			void residualTable( int c )
			{
				std::vector< double > table( static_cast< std::size_t >( maxDepth+1 ) , 0. );
				for( int d=maxDepth ; d>=minDepth ; d-- )
				{
					ops.setDepth( d );
					setDepthConstraints( d );
					ops.residualGS( d , x , prolonged.data() , rhsOf( d ) , stats );
					restrictToCoarser( d );
					table[d] = std::sqrt( stats.residualSquareNormAfter / constraintNorms[d] );
				}
				std::vector< double > row;
				for( int d=Dbase ; d<=maxDepth ; d++ ) row.push_back( table[d] );
				std::fputs( SolverResidualTableLine( c , row ).c_str() , stdout );
			}
		} visitor{ ops , info , weights , stats , x , prolonged , constraintNorms , Dbase , minDepth , maxDepth , setDepthConstraints , rhsOf , restrictToCoarser , prolongToFiner };
		MultigridCycles::Run( info , minDepth , maxDepth , Dbase , visitor );
		return true;
	}

	// The returning form: a fresh solution, one zero per node when there is no
	// depth to solve.
	template< typename Ops , unsigned int ... FEMSigs >
	DenseNodeData< float , UIntPack< FEMSigs ... > > MultigridSolve( Ops &ops , const FEMTreeSolverInfo &info , const DenseNodeData< float , UIntPack< FEMSigs ... > > &constraints , int minDepth , int maxDepth )
	{
		DenseNodeData< float , UIntPack< FEMSigs ... > > solution;
		if( !MultigridSolve( ops , info , constraints , solution , minDepth , maxDepth ) ) solution = DenseNodeData< float , UIntPack< FEMSigs ... > >( static_cast< std::size_t >( ops.end( ops.maxDepth() ) ) );
		return solution;
	}
}
