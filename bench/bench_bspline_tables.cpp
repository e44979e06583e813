// Time to fill the per-depth B-spline tables (one integrator's worth of
// integral tables, and the evaluators) when moved to depths 8 and 10.
#include <benchmark/benchmark.h>

#include "BSplineEvaluationData.h"

using namespace Sorvane;

namespace
{
	// The three tables of one axis of the system (Laplacian) integrator of S
	template< unsigned int S >
	void SystemTables( benchmark::State &state )
	{
		const int depth = (int)state.range( 0 );
		typename BSplineIntegrationData< S , S >::template IntegralTable< 1 , 1 > same;
		typename BSplineIntegrationData< S , S >::template ChildIntegralTable< 1 , 1 > parentChild , childParent;
		for( auto _ : state )
		{
			same.set( depth ) , parentChild.set( depth-1 ) , childParent.set( depth-1 );
			benchmark::DoNotOptimize( same.values[0][0][0][0] + parentChild.values[1][1][0][0] + childParent.values[0][1][0][0] );
		}
	}

	// The three tables of one axis of the divergence integrator of solution S and normal-field N
	template< unsigned int S , unsigned int N >
	void DivergenceTables( benchmark::State &state )
	{
		const int depth = (int)state.range( 0 );
		typename BSplineIntegrationData< S , N >::template IntegralTable< 1 , 0 > same;
		typename BSplineIntegrationData< S , N >::template ChildIntegralTable< 1 , 0 > parentChild;
		typename BSplineIntegrationData< N , S >::template ChildIntegralTable< 0 , 1 > childParent;
		for( auto _ : state )
		{
			same.set( depth ) , parentChild.set( depth-1 ) , childParent.set( depth-1 );
			benchmark::DoNotOptimize( same.values[0][0][0][0] + parentChild.values[1][0][0][0] + childParent.values[0][1][0][0] );
		}
	}

	// The three tables of one axis of the support-weight integrator of S
	template< unsigned int S >
	void SupportTables( benchmark::State &state )
	{
		const int depth = (int)state.range( 0 );
		typename BSplineIntegrationData< S , 0 >::template IntegralTable< 0 , 0 > same;
		typename BSplineIntegrationData< S , 0 >::template ChildIntegralTable< 0 , 0 > parentChild;
		typename BSplineIntegrationData< 0 , S >::template ChildIntegralTable< 0 , 0 > childParent;
		for( auto _ : state )
		{
			same.set( depth ) , parentChild.set( depth-1 ) , childParent.set( depth-1 );
			benchmark::DoNotOptimize( same.values[0][0][0][0] + parentChild.values[0][0][0][0] + childParent.values[0][0][0][0] );
		}
	}

	// One axis of the solution evaluator's records at a depth: centre, corner and both child evaluators
	template< unsigned int S >
	void Evaluators( benchmark::State &state )
	{
		const int depth = (int)state.range( 0 );
		typename BSplineEvaluationData< S >::template CenterEvaluator< 1 >::Evaluator center;
		typename BSplineEvaluationData< S >::template CornerEvaluator< 1 >::Evaluator corner;
		typename BSplineEvaluationData< S >::template CenterEvaluator< 1 >::ChildEvaluator childCenter;
		typename BSplineEvaluationData< S >::template CornerEvaluator< 1 >::ChildEvaluator childCorner;
		typename BSplineEvaluationData< S >::UpSampleEvaluator upSample;
		for( auto _ : state )
		{
			center.set( depth ) , corner.set( depth ) , childCenter.set( depth-1 ) , childCorner.set( depth-1 ) , upSample.set( depth-1 );
			benchmark::DoNotOptimize( center.table[0][0][0] + corner.table[0][0][0] + childCenter.table[0][0][0] + childCorner.table[0][0][0] + upSample.table[0][0] );
		}
	}
}

#define SV_DEPTHS ->Arg( 8 )->Arg( 10 )->Unit( benchmark::kMicrosecond )
#define SV_SYSTEM( Degree , Boundary , S , NS ) BENCHMARK( SystemTables< S > ) SV_DEPTHS;
#define SV_DIVERGENCE( Degree , Boundary , S , NS ) BENCHMARK( DivergenceTables< S , NS > ) SV_DEPTHS;
#define SV_SUPPORT( Degree , Boundary , S , NS ) BENCHMARK( SupportTables< S > ) SV_DEPTHS;
#define SV_EVALUATORS( Degree , Boundary , S , NS ) BENCHMARK( Evaluators< S > ) SV_DEPTHS;
SORVANE_FOR_EACH_SIGNATURE( SV_SYSTEM )
SORVANE_FOR_EACH_SIGNATURE( SV_DIVERGENCE )
SORVANE_FOR_EACH_SIGNATURE( SV_SUPPORT )
SORVANE_FOR_EACH_SIGNATURE( SV_EVALUATORS )

BENCHMARK_MAIN();
