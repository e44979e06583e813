/*
 * Passes jobs one at a time to a single thread through a slot guarded by a mutex. The caller's
 * run() waits until the slot is free, and the thread then executes the job with the mutex
 * released. An exception is kept until wait() rethrows it, so run() can throw before taking the
 * new job.
 */
#include "WorkerThread.h"

#include <utility>

namespace Sorvane
{
	WorkerThread::WorkerThread( void ) : _thread( &WorkerThread::_run , this ){}

	WorkerThread::~WorkerThread( void )
	{
		{
			std::lock_guard< std::mutex > lock( _mutex );
			_stop = true;
		}
		_changed.notify_all();
		_thread.join();
	}

	void WorkerThread::run( std::function< void ( void ) > job )
	{
		wait();
		std::lock_guard< std::mutex > lock( _mutex );
		_job = std::move( job );
		_active.emplace();
		_pending = true;
		_changed.notify_all();
	}

	void WorkerThread::wait( void )
	{
		std::unique_lock< std::mutex > lock( _mutex );
		_changed.wait( lock , [&]{ return !_pending; } );
		if( _error ) std::rethrow_exception( std::exchange( _error , nullptr ) );
	}

	void WorkerThread::_run( void )
	{
		std::unique_lock< std::mutex > lock( _mutex );
		for( ;; )
		{
			_changed.wait( lock , [&]{ return _pending || _stop; } );
			// Testing _pending and not _stop lets a job already handed over run before the thread
			// ends.
			if( !_pending ) return;
			std::function< void ( void ) > job = std::move( _job );
			lock.unlock();
			std::exception_ptr error;
			try{ job(); }
			catch( ... ){ error = std::current_exception(); }
			lock.lock();
			if( error && !_error ) _error = error;
			_active.reset();
			_pending = false;
			_changed.notify_all();
		}
	}
}
