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
#define SV_SYSTEM( Degree , Boundary , S , NS ) BENCHMARK( SystemSetDepth< S > ) SV_DEPTHS;
#define SV_DIVERGENCE( Degree , Boundary , S , NS ) BENCHMARK( DivergenceSetDepth< S , NS > ) SV_DEPTHS;
#define SV_SUPPORT( Degree , Boundary , S , NS ) BENCHMARK( SupportSetDepth< S > ) SV_DEPTHS;
SORVANE_FOR_EACH_SIGNATURE( SV_SYSTEM )
SORVANE_FOR_EACH_SIGNATURE( SV_DIVERGENCE )
SORVANE_FOR_EACH_SIGNATURE( SV_SUPPORT )

BENCHMARK_MAIN();
