// The front of a reconstruction on 10^6 exact samples of a sphere: the frame
// pass (with the parameter check) and the intake into the tree at depth 10
// through the transformed stream, reported as samples per second and peak
// memory; then the same stages at 1, 4, 8 and all threads (`--threads N` for
// all), split into the frame, the intake's descents and merge, its pre-order
// numbering and the tree's release, with the speed-up over one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Reconstructors.h"

namespace
{
	using namespace Sorvane;
	using Point3 = Point< float , 3 >;
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;

	// Holds the samples in memory, so that repeated passes cost no generation. Once read() has
	// returned false it keeps doing so until reset().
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
				// A uniform z with a uniform angle gives points uniform in area on the sphere.
				// z=0.6, for example, gives a circle of radius rho=0.8. The clamp keeps rounding
				// from putting a negative number under the root.
				const double z = 2.*( engine()/4294967296. ) - 1. , phi = 2.*pi*( engine()/4294967296. ) , rho = std::sqrt( std::max( 0. , 1.-z*z ) );
				const Point3 n( (float)( rho*std::cos( phi ) ) , (float)( rho*std::sin( phi ) ) , (float)z );
				// Centre (3,-2,5) and radius 10 place the input well outside the unit cube, so the
				// frame has a real shift and scale to find: normal (0,0,1) gives position
				// (3,-2,15).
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

	// Built on the first call and shared afterwards, read position included. The benchmarks never
	// call reset() themselves, so they rely on the stages to rewind the stream.
	SphereStream &Samples( void ){ static SphereStream stream( 1000000 ) ; return stream; }

	void BM_FramePass( benchmark::State &state )
	{
		SphereStream &stream = Samples();
		for( auto _ : state )
		{
			// Fresh in each iteration, so that nothing FitFrame leaves in its arguments carries
			// over to the next.
			Reconstructor::Poisson::SolutionParameters< float > params;
			FixedMatrix< float , 4 > unitCubeToInput;
			benchmark::DoNotOptimize( Stages::FitFrame( stream , params , unitCubeToInput ) );
		}
		state.SetItemsProcessed( state.iterations() * (int64_t)stream.positions.size() );
	}

	void BM_Intake( benchmark::State &state )
	{
		SphereStream &stream = Samples();
		// Overwritten in each iteration; the counters show the last one.
		std::size_t records = 0 , nodes = 0 , peak = 0;
		for( auto _ : state )
		{
			ResourceMonitor monitor;
			monitor.reset();
			Reconstructor::Poisson::SolutionParameters< float > params;
			params.depth = 10;
			// Local to the iteration, so the reported time covers the tree's destruction as well
			// as the frame pass and the intake.
			FEMTree< 3 , float > tree;
			FixedMatrix< float , 4 > unitCubeToInput;
			const FixedMatrix< float , 4 > P = Stages::FitFrame( stream , params , unitCubeToInput );
			Reconstructor::TransformedInputOrientedSampleStream< float , 3 > unitCubeStream( P , stream );
			std::vector< NodeAndPointSample< 3 , float > > samples;
			std::vector< Stages::SampleData > data;
			benchmark::DoNotOptimize( Stages::ReadSamples( tree , unitCubeStream , params , samples , data ) );
			// Taken while the tree and the samples are still alive, since they are gone at the
			// closing brace.
			records = samples.size() , nodes = tree.countAllNodes() , peak = monitor.sampledPeakBytes();
		}
		state.SetItemsProcessed( state.iterations() * (int64_t)stream.positions.size() );
		state.counters[ "records" ] = (double)records;
		state.counters[ "nodes" ] = (double)nodes;
		state.counters[ "peakMB" ] = (double)peak / ( 1<<20 );
	}

	// The largest thread count to run. main may replace it from the command line before the
	// benchmarks start.
	unsigned int AllThreads = HardwareThreadCount();

	// Seconds of each part of the front at one thread count.
	struct FrontSeconds { double frame = 0 , intake = 0 , numbering = 0 , release = 0; };

	// Changes the global ThreadPool settings and leaves them changed; BM_FrontByThreads saves and
	// restores them.
	FrontSeconds Front( unsigned int threads )
	{
		ThreadPool::parallelType = ThreadPool::OpenMP;
		ThreadPool::threadCount = threads;
		SphereStream &stream = Samples();
		FrontSeconds s;
		Reconstructor::Poisson::SolutionParameters< float > params;
		params.depth = 10;
		// On the heap, so that its release can be timed on its own with the delete below.
		FEMTree< 3 , float > *tree = new FEMTree< 3 , float >();
		FixedMatrix< float , 4 > unitCubeToInput;
		double t = WallTime();
		const FixedMatrix< float , 4 > P = Stages::FitFrame( stream , params , unitCubeToInput );
		s.frame = WallTime()-t;
		Reconstructor::TransformedInputOrientedSampleStream< float , 3 > unitCubeStream( P , stream );
		std::vector< NodeAndPointSample< 3 , float > > samples;
		std::vector< Stages::SampleData > data;
		t = WallTime();
		Stages::ReadSamples( *tree , unitCubeStream , params , samples , data );
		const double read = WallTime()-t;
		// The numbering is idempotent: timed again on its own, and taken out of the intake.
		t = WallTime();
		Stages::NumberNodesInPreOrder( *tree );
		s.numbering = WallTime()-t;
		// With 1.50 s for the whole read and 0.10 s for the repeated numbering, the intake is
		// given as 1.40 s.
		s.intake = read - s.numbering;
		t = WallTime();
		delete tree;
		s.release = WallTime()-t;
		return s;
	}

	void BM_FrontByThreads( benchmark::State &state )
	{
		std::vector< unsigned int > counts;
		// Keeps the counts strictly ascending and within AllThreads: 6 gives 1, 4, 6, while 8
		// gives 1, 4, 8 with no second 8.
		for( unsigned int c : { 1u , 4u , 8u , AllThreads } ) if( c<=AllThreads && ( counts.empty() || c>counts.back() ) ) counts.push_back( c );
		const unsigned int savedThreads = ThreadPool::threadCount;
		const ThreadPool::ParallelType savedType = ThreadPool::parallelType;
		std::vector< FrontSeconds > runs;
		for( auto _ : state )
		{
			runs.clear();
			for( unsigned int c : counts )
			{
				// Best of three: the machine is shared.
				FrontSeconds best = Front( c );
				for( int r=1 ; r<3 ; r++ )
				{
					const FrontSeconds f = Front( c );
					// Each part keeps its own minimum, so one row of figures may combine different
					// rounds.
					best.frame = std::min( best.frame , f.frame ) , best.intake = std::min( best.intake , f.intake );
					best.numbering = std::min( best.numbering , f.numbering ) , best.release = std::min( best.release , f.release );
				}
				runs.push_back( best );
			}
		}
		ThreadPool::threadCount = savedThreads , ThreadPool::parallelType = savedType;
		std::printf( "\nFront of 10^6 sphere samples at depth 10, best of 3\n  %-22s" , "part" );
		for( unsigned int c : counts ) std::printf( " %6u thr. %7s" , c , "speed-up" );
		std::printf( "\n" );
		auto row = [&]( const char *name , double FrontSeconds::*part )
		{
			std::printf( "  %-22s" , name );
			// The speed-up is the first run's time over this one's: 2.0 s against 0.5 s prints
			// 4.00x. A part timed at zero prints 0 rather than dividing by it.
			for( const FrontSeconds &r : runs ) std::printf( " %10.3fs %6.2fx" , r.*part , r.*part>0 ? runs.front().*part / ( r.*part ) : 0. );
			std::printf( "\n" );
		};
		row( "frame" , &FrontSeconds::frame );
		row( "intake (no numbering)" , &FrontSeconds::intake );
		row( "pre-order numbering" , &FrontSeconds::numbering );
		row( "tree release" , &FrontSeconds::release );
	}
}

BENCHMARK( BM_FramePass )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_Intake )->Unit( benchmark::kMillisecond );
// A single iteration already runs the front three times at each thread count, so the library must
// not add more to fill its minimum time.
BENCHMARK( BM_FrontByThreads )->Unit( benchmark::kMillisecond )->Iterations( 1 );

int main( int argc , char **argv )
{
	int out = 1;
	for( int i=1 ; i<argc ; i++ )
	{
		// Takes the option and its value out of argv, because the library would reject them as
		// unrecognized. The other arguments move down to close the gap: `--threads 4
		// --benchmark_list_tests` leaves only the second option, at index 1. Text that is not a
		// number counts as 1 thread.
		if( !std::strcmp( argv[i] , "--threads" ) && i+1<argc ){ AllThreads = (unsigned int)std::max( 1 , std::atoi( argv[++i] ) ) ; continue; }
		argv[out++] = argv[i];
	}
	argc = out;
	benchmark::Initialize( &argc , argv );
	if( benchmark::ReportUnrecognizedArguments( argc , argv ) ) return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
