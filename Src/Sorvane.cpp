// The Sorvane command-line program.
#include <cstdio>

#include "CmdLineParser.h"
#include "MyMiscellany.h"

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
	CmdLineParse( argc-1 , argv+1 , Table );
	if( MaxMemory.value>0 ) SetMemoryLimitGB( MaxMemory.value );
	ApplyParallelSettings();
	if( !In.isSet )
	{
		// An empty argument vector is possible with execve; name the program then.
		PrintUsage( argc>0 && argv[0] ? argv[0] : "Sorvane" );
		return 0;
	}
	SV_ERROR( "Reconstruction is not available in this build yet" );
}
