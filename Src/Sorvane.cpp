// The Sorvane command-line program.
#include <cstdio>

#include "CmdLineParser.h"
#include "MyMiscellany.h"
#include "Sorvane.Dispatch.h"
#include "Sorvane.Execute.h"

using namespace Sorvane;

namespace
{
	// Copies the loop settings from the command line; values the loop cannot
	// run with are replaced by the defaults.
	void ApplyParallelSettings( void )
	{
		using namespace Options;
		if( Parallel.value<ThreadPool::OpenMP || Parallel.value>ThreadPool::None )
		{
			SV_WARNING( "Parallel type should be in [0,2]: " , Parallel.value , ", using " , (int)ThreadPool::OpenMP );
			Parallel.value = ThreadPool::OpenMP;
		}
		if( Schedule.value<ThreadPool::Static || Schedule.value>ThreadPool::Dynamic )
		{
			SV_WARNING( "Schedule type should be in [0,1]: " , Schedule.value , ", using " , (int)ThreadPool::Dynamic );
			Schedule.value = ThreadPool::Dynamic;
		}
		if( ChunkSize.value<=0 )
		{
			SV_WARNING( "Chunk size should be positive: " , ChunkSize.value , ", using " , 128 );
			ChunkSize.value = 128;
		}
		ThreadPool::parallelType = (ThreadPool::ParallelType)Parallel.value;
		ThreadPool::scheduleType = (ThreadPool::ScheduleType)Schedule.value;
		ThreadPool::chunkSize = (std::size_t)ChunkSize.value;
	}
}

int main( int argc , char *argv[] )
{
	using namespace Options;
	PreferPassiveThreadWaiting( argv );
	const double startCPU = CPUTime() , startWall = WallTime();
	CmdLineParse( argc-1 , argv+1 , Table );
	if( MaxMemory.value>0 ) SetMemoryLimitGB( MaxMemory.value );
	ApplyParallelSettings();
	if( !In.isSet )
	{
		// An empty argument vector is possible with execve; name the program then.
		PrintUsage( argc>0 && argv[0] ? argv[0] : "Sorvane" );
		return 0;
	}
	if( !PointWeight.isSet ) PointWeight.value = 2.f * (float)Degree.value;

	// A PLY input is opened once for its header here and again by the run;
	// a pipe cannot be, so it is refused rather than read as empty.
	if( Application::IsPlyName( In.value ) && !Application::IsSeekableInput( In.value ) )
		SV_ERROR( "PLY input must be a file that can be read more than once, not a pipe or a device: " , In.value );
	const Application::InputKind input = Application::ChooseInputKind( In.value , Colors.isSet );
	const Application::Signature signature = Application::ChooseSignature( BType.value , Degree.value );
	Application::Dispatch( signature , input , [&]< unsigned int S , Application::AuxKind Kind >( const auto &auxFactory )
	{
		Application::Execute< float , 3 , S >( auxFactory );
	} );

	if( Performance.isSet )
	{
		// Processor time by the platform's own clock rate.
		const double cpu = CPUTime() - startCPU , wall = WallTime() - startWall;
		std::printf( "Time (Wall/CPU): %.2f / %.2f\n" , wall , cpu );
		std::printf( "Peak Memory (MB): %d\n" , (int)( PeakResidentBytes()>>20 ) );
	}
	return 0;
}
