// A thread that runs jobs handed to it one after another, so that a caller
// can overlap its own work with them (file transfers, encoding).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "MyMiscellany.h"

namespace Sorvane
{
	// A thread of its own that runs the jobs handed to it one at a time, in
	// order, while the caller goes on with other work. An exception thrown by
	// a job is rethrown by the next call that waits.
	class WorkerThread
	{
	public:
		// Throws std::system_error when no thread can be started.
		WorkerThread( void );
		// Finishes the job under way first.
		~WorkerThread( void );
		WorkerThread( const WorkerThread & ) = delete;
		WorkerThread &operator = ( const WorkerThread & ) = delete;

		// Waits for the last job, then starts this one.
		void run( std::function< void ( void ) > job );
		// Waits for the last job.
		void wait( void );
	private:
		void _run( void );
		std::mutex _mutex;
		std::condition_variable _changed;
		std::function< void ( void ) > _job;
		bool _pending = false , _stop = false;
		// From the hand-over to the end of a job, a fatal error on the main
		// thread must not run static destructors under it.
		std::optional< Internal::ActiveLoop > _active;
		std::exception_ptr _error;
		// Last, so that it starts after everything it uses.
		std::thread _thread;
	};
}
