// Time for one setDepth of the finite-element integrators (system, divergence
// and support weights) at depths 8 and 10; later stages refill them per depth.
#include <benchmark/benchmark.h>

#include "FEMIntegrator.h"

using namespace Sorvane;

namespace
{
	template< unsigned int S >
	void SystemSetDepth( benchmark::State &state )
	{
		FEMIntegrator::System< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
		for( auto _ : state ) system.setDepth( (int)state.range( 0 ) );
	}

	// Divergence of a normal field of signature N against solution functions of S.
	template< unsigned int S , unsigned int N >
	void DivergenceSetDepth( benchmark::State &state )
	{
		FEMIntegrator::Constraint< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > , UIntPack< N , N , N > , UIntPack< 0 , 0 , 0 > , 3 > divergence;
		divergence._weights[0][4][0] = divergence._weights[1][2][0] = divergence._weights[2][1][0] = 1;
		for( auto _ : state ) divergence.setDepth( (int)state.range( 0 ) );
	}

	template< unsigned int S >
	void SupportSetDepth( benchmark::State &state )
	{
		FEMIntegrator::ScalarConstraint< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > support( { 1. } );
		for( auto _ : state ) support.setDepth( (int)state.range( 0 ) );
	}
}

#define SV_DEPTHS ->Arg( 8 )->Arg( 10 )->Unit( benchmark::kMicrosecond )
BENCHMARK( SystemSetDepth< 3 > ) SV_DEPTHS;
BENCHMARK( SystemSetDepth< 4 > ) SV_DEPTHS;
BENCHMARK( SystemSetDepth< 5 > ) SV_DEPTHS;
BENCHMARK( SystemSetDepth< 6 > ) SV_DEPTHS;
BENCHMARK( SystemSetDepth< 7 > ) SV_DEPTHS;
BENCHMARK( SystemSetDepth< 8 > ) SV_DEPTHS;
BENCHMARK( DivergenceSetDepth< 3 , 6 > ) SV_DEPTHS;
BENCHMARK( DivergenceSetDepth< 4 , 8 > ) SV_DEPTHS;
BENCHMARK( DivergenceSetDepth< 5 , 7 > ) SV_DEPTHS;
BENCHMARK( DivergenceSetDepth< 6 , 6 > ) SV_DEPTHS;
BENCHMARK( DivergenceSetDepth< 7 , 8 > ) SV_DEPTHS;
BENCHMARK( DivergenceSetDepth< 8 , 7 > ) SV_DEPTHS;
BENCHMARK( SupportSetDepth< 3 > ) SV_DEPTHS;
BENCHMARK( SupportSetDepth< 6 > ) SV_DEPTHS;

BENCHMARK_MAIN();
