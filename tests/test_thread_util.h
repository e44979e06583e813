// Test helper: the parallel loop's settings, restored when the test scope ends,
// so a test may change the mode, schedule, chunk size or thread count freely.
#pragma once

#include <cstddef>
#include <vector>

#include "MyMiscellany.h"

namespace SorvaneTest
{
	struct ThreadPoolSettings
	{
		Sorvane::ThreadPool::ParallelType type = Sorvane::ThreadPool::parallelType;
		Sorvane::ThreadPool::ScheduleType schedule = Sorvane::ThreadPool::scheduleType;
		std::size_t chunk = Sorvane::ThreadPool::chunkSize;
		unsigned int threads = Sorvane::ThreadPool::threadCount;
		~ThreadPoolSettings( void )
		{
			Sorvane::ThreadPool::parallelType = type , Sorvane::ThreadPool::scheduleType = schedule;
			Sorvane::ThreadPool::chunkSize = chunk , Sorvane::ThreadPool::threadCount = threads;
		}
	};

	// The loop back-ends a concurrency test runs: ThreadSanitizer sees only the
	// std::async back-end's synchronisation, so under it only that one.
	inline std::vector< Sorvane::ThreadPool::ParallelType > ConcurrencyLoopTypes( void )
	{
#if defined( __SANITIZE_THREAD__ )
		return { Sorvane::ThreadPool::Async };
#else
		return { Sorvane::ThreadPool::OpenMP , Sorvane::ThreadPool::Async };
#endif
	}
}
