// The records the multigrid driver and its depth solvers share: the solver
// parameters with their iteration-count policy, the per-depth statistics, the
// relaxation weights, and the console lines of a solve.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "UIntPack.h"
#include "FEMTree.NodeData.h"

namespace Sorvane
{
	// The iteration count of one depth step, as a constant or as a function of
	// the depth, the leg and the cycle.
	struct IterationPolicy
	{
		int value = 1;
		std::function< int ( int ) > depthFunction;
		std::function< int ( bool , int ) > legDepthFunction;
		std::function< int ( int , bool , int ) > cycleLegDepthFunction;
		// 0 constant, 1 depthFunction, 2 legDepthFunction, 3 cycleLegDepthFunction.
		int mode = 0;

		IterationPolicy( void ) = default;
		IterationPolicy( int v ) : value( v ) , mode( 0 ){}
		// Copies keep their functions: a policy assigned from another stays usable
		// in both places.
		IterationPolicy( const IterationPolicy & ) = default;
		IterationPolicy( IterationPolicy && ) = default;
		IterationPolicy &operator = ( const IterationPolicy & ) = default;
		IterationPolicy &operator = ( IterationPolicy && ) = default;

		// An empty function of the selected mode throws std::bad_function_call.
		int operator()( int cycle , bool descending , int depth ) const
		{
			switch( mode )
			{
				case 0: return value;
				case 1: return depthFunction( depth );
				case 2: return legDepthFunction( descending , depth );
				case 3: return cycleLegDepthFunction( cycle , descending , depth );
				default: return 0;
			}
		}
	};

	// The parameters of one solve (FEMTree::SolverInfo). A default record holds
	// the defaults; the reconstruction assigns the fields it sets.
	struct FEMTreeSolverInfo
	{
		bool wShapedCycles = false;
		int cgMaxDepth = 0;
		bool cascadicDescent = true;
		int slicesPerBlock = 1;
		bool computeSupportWeights = false;
		bool computeProlongationWeights = false;
		// Called with (support weight, prolongation weight).
		std::function< float ( float , float ) > descentWeightFunction = []( float , float ){ return 1.f; };
		std::function< float ( float , float ) > ascentWeightFunction = []( float , float ){ return 1.f; };
		IterationPolicy iters = 1;
		int cycleCount = 1;
		double cgAccuracy = 0.;
		bool resetSolution = true;
		int baseVCycles = 1;
		bool verbose = false;
		bool showResidual = false;
		// 0 none, 1 after the last cycle, 2 after every cycle.
		int residualTable = 0;
	};

	// The figures of one depth step (FEMTree::_SolverStats); one record serves
	// every depth of a solve.
	struct FEMTreeSolverStats
	{
		double constraintsTime = 0;
		double setupTime = 0;
		double relaxTime = 0;
		double rhsSquareNorm = 0;
		double residualSquareNormBefore = 0;
		double residualSquareNormAfter = 0;
	};

	// The driver's dot product of two values: a single-precision product.
	struct SolverFloatDot
	{
		float operator()( float a , float b ) const { return a*b; }
	};

	// Relaxation weight of a node: the weight function of its support and
	// prolongation weights (1 where an array is empty). A copy duplicates both
	// arrays and the function.
	template< unsigned int ... FEMSigs >
	struct SORWeights
	{
		DenseNodeData< float , UIntPack< FEMSigs ... > > supportWeights;
		DenseNodeData< float , UIntPack< FEMSigs ... > > prolongationWeights;
		std::function< float ( float , float ) > weightFunction;

		float operator()( int i ) const
		{
			const float s = supportWeights.size() ? supportWeights[i] : 1.f;
			const float p = prolongationWeights.size() ? prolongationWeights[i] : 1.f;
			return weightFunction( s , p );
		}
	};

	// Weight 1 for every node.
	struct TrivialSORWeights
	{
		float operator()( int ) const { return 1.f; }
	};

	// The timing line of a depth step: label "Cycle[c] Depth[d/M]:\t" (fields of
	// two where M or the cycle count reach 10), then the three times, the peak
	// memory in MB and the depth's node count.
	std::string SolverTimingLine( int cycle , int depth , int maxDepth , int cycleCount , const FEMTreeSolverStats &stats , int peakMB , unsigned long long nodeCount );
	// The residual line of a depth step: indentation by the depth above the base
	// depth, the solver's label, the three norms, their ratio and the count.
	std::string SolverResidualLine( int depth , int baseDepth , int cgMaxDepth , int baseVCycles , const FEMTreeSolverStats &stats , int iterations );
	// One line of the residual table: the 1-based cycle, then one relative
	// residual per depth (base depth first).
	std::string SolverResidualTableLine( int cycle , const std::vector< double > &relativeResiduals );
}
