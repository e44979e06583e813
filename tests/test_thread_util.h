// Test helper: the parallel loop's settings, restored when the test scope ends,
// so a test may change the mode, schedule, chunk size or thread count freely.
#pragma once

#include <cstddef>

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
}
