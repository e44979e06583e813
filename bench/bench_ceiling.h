// A kernel of the machine's own ceilings, shared by bench_ceiling and the
// benches that print a ceiling beside their figures.
#pragma once

#include <algorithm>
#include <chrono>

namespace SorvaneBench
{
	// Vectorised multiply-adds over two arrays held in the first-level cache:
	// bound by the core's arithmetic throughput, which hardware threads on one
	// core share (a chain of dependent operations, bound by latency, leaves the
	// other thread room).
	inline float VectorAdds( unsigned int seed , long long rounds )
	{
		constexpr int N = 2048;
		alignas( 64 ) float a[N] , b[N];
		for( int i=0 ; i<N ; i++ ) a[i] = 1.f + 1e-6f*(float)( i+seed ) , b[i] = 1e-7f*(float)i;
		for( long long r=0 ; r<rounds ; r++ ) for( int i=0 ; i<N ; i++ ) a[i] = a[i]*0.9999f + b[i];
		return a[ seed%N ];
	}

	// The rounds of VectorAdds that take about the seconds on this thread now.
	inline long long VectorAddRounds( double seconds )
	{
		constexpr long long Trial = 20000;
		const auto start = std::chrono::steady_clock::now();
		volatile float sink = VectorAdds( 0 , Trial );
		(void)sink;
		const double perRound = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count() / Trial;
		return std::max( 1LL , (long long)( seconds / std::max( perRound , 1e-12 ) ) );
	}
}
