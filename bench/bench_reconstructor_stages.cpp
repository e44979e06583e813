// The serial front of a reconstruction on 10^6 exact samples of a sphere: the
// frame pass (with the parameter check) and the intake into the tree at depth
// 10 through the transformed stream, reported as samples per second and peak
// memory. Both stages run on the calling thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "Reconstructors.h"

namespace
{
	using namespace Sorvane;
	using Point3 = Point< float , 3 >;
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;

	struct SphereStream : public InputDataStream< Point3 , Point3 >
	{
		using InputDataStream< Point3 , Point3 >::read;
		std::vector< Point3 > positions , normals;
		std::size_t next = 0;
		explicit SphereStream( std::size_t count )
		{
			std::mt19937 engine( 1 );
			const double pi = std::acos( -1. );
			for( std::size_t i=0 ; i<count ; i++ )
			{
				const double z = 2.*( engine()/4294967296. ) - 1. , phi = 2.*pi*( engine()/4294967296. ) , rho = std::sqrt( std::max( 0. , 1.-z*z ) );
				const Point3 n( (float)( rho*std::cos( phi ) ) , (float)( rho*std::sin( phi ) ) , (float)z );
				normals.push_back( n ) , positions.push_back( Point3( 3.f , -2.f , 5.f ) + n*10.f );
			}
		}
		void reset( void ) override { next = 0; }
		bool read( Point3 &p , Point3 &n ) override
		{
			if( next>=positions.size() ) return false;
			p = positions[next] , n = normals[next] , next++;
			return true;
		}
	};

	SphereStream &Samples( void ){ static SphereStream stream( 1000000 ) ; return stream; }

	void BM_FramePass( benchmark::State &state )
	{
		SphereStream &stream = Samples();
		for( auto _ : state )
		{
			Reconstructor::Poisson::SolutionParameters< float > params;
			FixedMatrix< float , 4 > unitCubeToInput;
			benchmark::DoNotOptimize( Stages::FitFrame( stream , params , unitCubeToInput ) );
		}
		state.SetItemsProcessed( state.iterations() * (int64_t)stream.positions.size() );
	}

	void BM_Intake( benchmark::State &state )
	{
		SphereStream &stream = Samples();
		std::size_t records = 0 , nodes = 0 , peak = 0;
		for( auto _ : state )
		{
			ResourceMonitor monitor;
			monitor.reset();
			Reconstructor::Poisson::SolutionParameters< float > params;
			params.depth = 10;
			FEMTree< 3 , float > tree;
			FixedMatrix< float , 4 > unitCubeToInput;
			const FixedMatrix< float , 4 > P = Stages::FitFrame( stream , params , unitCubeToInput );
			Reconstructor::TransformedInputOrientedSampleStream< float , 3 > unitCubeStream( P , stream );
			std::vector< NodeAndPointSample< 3 , float > > samples;
			std::vector< Stages::SampleData > data;
			benchmark::DoNotOptimize( Stages::ReadSamples( tree , unitCubeStream , params , samples , data ) );
			records = samples.size() , nodes = tree.countAllNodes() , peak = monitor.sampledPeakBytes();
		}
		state.SetItemsProcessed( state.iterations() * (int64_t)stream.positions.size() );
		state.counters[ "records" ] = (double)records;
		state.counters[ "nodes" ] = (double)nodes;
		state.counters[ "peakMB" ] = (double)peak / ( 1<<20 );
	}
}

BENCHMARK( BM_FramePass )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_Intake )->Unit( benchmark::kMillisecond );
BENCHMARK_MAIN();
