// Messages, the parallel loop, the resource monitor and the small platform
// layer (memory counters, memory limit, clocks) every other component uses.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Sorvane
{
	////////////////////
	// Message blocks //
	////////////////////

	// Reduces a compiler function signature (__PRETTY_FUNCTION__) to
	// "namespace::class<args>::function", template parameters substituted.
	std::string TrimFunctionName( const std::string &prettyFunction );

	namespace Internal
	{
		inline void WriteParts( std::ostream & ){}
		template< typename Part , typename ... Parts >
		void WriteParts( std::ostream &stream , const Part &part , const Parts & ... parts )
		{
			stream << part;
			WriteParts( stream , parts ... );
		}
		// Writes the block to standard error; for errors, ends the process.
		void EmitWarning( const std::string &block );
		[[noreturn]] void EmitError( const std::string &block );
		// Marks, while it lives, a stretch in which other threads may be using
		// objects that static destructors would free: a fatal error on the
		// main thread then ends the process without running them.
		struct ActiveLoop
		{
			ActiveLoop( void );
			~ActiveLoop( void );
			ActiveLoop( const ActiveLoop & ) = delete;
			ActiveLoop &operator = ( const ActiveLoop & ) = delete;
		};
	}

	template< typename ... Parts >
	std::string FormatMessageBlock( const std::string &tag , const std::string &file , int line , const std::string &function , const char *opening , const Parts & ... parts )
	{
		std::ostringstream stream;
		const std::string indent( tag.size()+1 , ' ' );
		stream << tag << " " << file << " (Line " << line << ")" << "\n";
		stream << indent << function << "\n";
		stream << indent << opening;
		Internal::WriteParts( stream , parts ... );
		return stream.str();
	}

	template< typename ... Parts >
	[[noreturn]] void ReportError( const char *file , int line , const char *function , const char *opening , const Parts & ... parts )
	{
		Internal::EmitError( FormatMessageBlock( "[ERROR]" , file , line , TrimFunctionName( function ) , opening , parts ... ) );
	}

	template< typename ... Parts >
	void ReportWarning( const char *file , int line , const char *function , const char *opening , const Parts & ... parts )
	{
		Internal::EmitWarning( FormatMessageBlock( "[WARNING]" , file , line , TrimFunctionName( function ) , opening , parts ... ) );
	}

	// True on the thread that ran static initialisation (the main thread).
	bool IsMainThread( void );

	// A function run once by a fatal error, after its block is printed and
	// before the process ends (on whichever thread reported it): the program
	// removes its unfinished output files there. One at a time; null for none.
	void SetFatalErrorCleanup( void (*cleanup)( void ) );

// Fatal error: writes the "[ERROR]" block and ends the process with status 1.
#define SV_ERROR( ... ) ::Sorvane::ReportError( __FILE__ , __LINE__ , __PRETTY_FUNCTION__ , __VA_ARGS__ )
// Warning: writes the "[WARNING]" block and returns.
#define SV_WARNING( ... ) ::Sorvane::ReportWarning( __FILE__ , __LINE__ , __PRETTY_FUNCTION__ , __VA_ARGS__ )

	////////////////////
	// Platform layer //
	////////////////////

	// Current resident set of the process in bytes (0 when unknown).
	std::size_t CurrentResidentBytes( void );
	// Largest resident set the kernel recorded for the process, in bytes.
	std::size_t PeakResidentBytes( void );
	// Limits the process's address space to the given number of gigabytes;
	// warns "Failed to set memory limit" when the limit cannot be set.
	void SetMemoryLimitGB( int gigabytes );
	// OpenMP's workers spin at every barrier by default. With more runnable
	// threads than free cores a descheduled worker then holds each barrier for
	// a scheduler tick, and the many short parallel loops of a reconstruction
	// run far slower than on one thread. The runtime reads its wait policy once,
	// when it is loaded, so unless the caller chose one, this re-executes the
	// program with passive waiting after a short spin (GOMP_SPINCOUNT, unless
	// set): a team woken for every one of many short loops costs more than the
	// loops. It returns only if the policy was already set or the program
	// cannot be re-executed (which costs speed, nothing else).
	void PreferPassiveThreadWaiting( char *argv[] );
	// Wall-clock seconds (time of day, millisecond resolution).
	double WallTime( void );
	// Processor seconds used by the process.
	double CPUTime( void );
	// Hardware thread count, never less than 1.
	unsigned int HardwareThreadCount( void );

	///////////////////
	// Parallel loop //
	///////////////////

	struct ThreadPool
	{
		enum ParallelType : int
		{
			OpenMP ,
			Async ,
			None
		};
		enum ScheduleType : int
		{
			Static ,
			Dynamic
		};
		static const std::vector< std::string > ParallelNames;
		static const std::vector< std::string > ScheduleNames;

		// Constant-initialised, so no static initialiser can see them unset.
		static constinit ParallelType parallelType;
		static constinit ScheduleType scheduleType;
		static constinit std::size_t chunkSize;
		static unsigned int threadCount;

		static void ParallelFor
		(
			std::size_t begin , std::size_t end ,
			const std::function< void ( unsigned int , std::size_t ) > &iterationFunction ,
			unsigned int numThreads = threadCount ,
			ParallelType pType = parallelType ,
			ScheduleType schedule = scheduleType ,
			std::size_t chunkSize = ThreadPool::chunkSize
		);

		// One round of a spin-wait: tells the processor the thread only waits.
		static void Pause( void )
		{
#if defined( __x86_64__ ) || defined( __i386__ )
			__builtin_ia32_pause();
#endif
		}
		// Waits until done( value of a ) holds: `spins` pause rounds, then asleep on
		// a (whose writers notify). Returns the value that ended the wait.
		template< typename T , typename Done >
		static T SpinThenWait( const std::atomic< T > &a , unsigned int spins , Done &&done , std::memory_order order = std::memory_order_acquire )
		{
			for( unsigned int s=0 ; ; s++ )
			{
				const T v = a.load( order );
				if( done( v ) ) return v;
				if( s<spins ) Pause();
				else a.wait( v , order );
			}
		}

		// [0, count) in blocks of `block` items, f( begin , end ) per block, each
		// block claimed on its own: a call per item would cost more than its work,
		// and chunks of many blocks leave a long loop fewer chunks than threads.
		template< typename F >
		static void ParallelForBlocks( std::size_t count , std::size_t block , F &&f , unsigned int numThreads = threadCount )
		{
			if( !count ) return;
			ParallelFor( 0 , count/block + ( count%block ? 1 : 0 ) , [&]( unsigned int , std::size_t b ){ f( b*block , std::min< std::size_t >( count , (b+1)*block ) ); } , numThreads , parallelType , scheduleType , 1 );
		}

		// Phases 0 .. sizes.size()-1 in order, phase p a dynamically scheduled
		// parallel loop over [0, sizes[p]) whose iterations all end before the
		// next phase starts. OpenMP keeps one team for all phases (a barrier
		// between phases instead of a new loop for each); the other back-ends
		// run one ParallelFor per phase.
		static void ParallelPhases
		(
			const std::vector< std::size_t > &sizes ,
			const std::function< void ( unsigned int , std::size_t , std::size_t ) > &iterationFunction ,
			unsigned int numThreads = threadCount ,
			ParallelType pType = parallelType
		);

		// Tasks 0 .. count-1 run by a team as they become ready. Before task i
		// runs, dependencies( i , after ) calls after( j ) for every task j < i that
		// must have ended first; the task then sees all of j's writes. It may be
		// called more than once for a task, on any thread, also while it runs for
		// another task, and must call after() the same way each time. Tasks are
		// taken lowest first and a waiting one leaves its thread free, so the
		// lowest unfinished task only waits on finished ones and the team never
		// deadlocks. OpenMP and Async run a team; a single thread and None run the
		// tasks in order on the calling thread. A task's exception
		// is rethrown once all tasks have ended (the first one, if several). A
		// dependency on a task not below i is a fatal error.
		static void ParallelTasks
		(
			std::size_t count ,
			const std::function< void ( std::size_t , const std::function< void ( std::size_t ) > & ) > &dependencies ,
			const std::function< void ( unsigned int , std::size_t ) > &task ,
			unsigned int numThreads = threadCount ,
			ParallelType pType = parallelType
		);

		// The same, with fillers 0 .. fillerCount-1 beside the ordered tasks:
		// independent work that a worker runs once every ordered task is handed
		// out and none is ready. A filler must
		// not depend on a task nor a task on a filler; all end before the call
		// returns. A single thread and None run the tasks, then the fillers.
		static void ParallelTasks
		(
			std::size_t count ,
			const std::function< void ( std::size_t , const std::function< void ( std::size_t ) > & ) > &dependencies ,
			const std::function< void ( unsigned int , std::size_t ) > &task ,
			std::size_t fillerCount ,
			const std::function< void ( unsigned int , std::size_t ) > &filler ,
			unsigned int numThreads = threadCount ,
			ParallelType pType = parallelType
		);
	};

	// One thread's vector, on cache lines of its own: threads pushing at once
	// onto their own vectors of one array would otherwise bounce the lines
	// that neighbouring headers share.
	template< typename T >
	struct alignas( 64 ) ThreadList : public std::vector< T >{};
	// One thread's value (a partial sum, a running maximum), on a cache line of
	// its own for the same reason.
	template< typename T >
	struct alignas( 64 ) ThreadValue
	{
		T value{};
	};

	// What the threads of a team share when its work may throw and it runs
	// fillers: the first exception, rethrown once every thread has ended, and
	// the fillers 0 .. count-1, each handed out once to whichever thread asks.
	class TeamWork
	{
	public:
		explicit TeamWork( std::size_t fillerCount ) : _fillerCount( fillerCount ){}
		// Keeps the exception being handled if it is the first; call it in a catch block.
		void keep( void )
		{
			std::lock_guard< std::mutex > lock( _mutex );
			if( !_exception ) _exception = std::current_exception();
		}
		// Runs one filler if any is left, keeping its exception; false once all are taken.
		template< typename Filler >
		bool runFiller( unsigned int thread , const Filler &filler )
		{
			if( _next.load( std::memory_order_relaxed )>=_fillerCount ) return false;
			const std::size_t k = _next.fetch_add( 1 , std::memory_order_relaxed );
			if( k>=_fillerCount ) return false;
			try{ filler( thread , k ); }
			catch( ... ){ keep(); }
			return true;
		}
		void rethrow( void ) const { if( _exception ) std::rethrow_exception( _exception ); }
	private:
		const std::size_t _fillerCount;
		std::atomic< std::size_t > _next{ 0 };
		std::mutex _mutex;
		std::exception_ptr _exception;
	};

	//////////////////////
	// Resource monitor //
	//////////////////////

	class ResourceMonitor
	{
	public:
		ResourceMonitor( void );
		~ResourceMonitor( void );
		ResourceMonitor( const ResourceMonitor & ) = delete;
		ResourceMonitor &operator = ( const ResourceMonitor & ) = delete;

		void reset( void );
		std::string report( void ) const;
		// The report's text for the given figures: "S (s), M (MB) / P (MB)",
		// fixed notation with one decimal, 1 MB = 2^20 bytes.
		static std::string Report( double seconds , std::uint64_t sampledPeakBytes , std::uint64_t processPeakBytes );
		// Largest sampled working set since construction or the last reset.
		std::size_t sampledPeakBytes( void ) const { return _peakBytes; }
	private:
		static void _Sample( ResourceMonitor *monitor , unsigned int periodMS );
		std::thread _sampler;
		std::mutex _mutex;
		double _startTime;
		std::atomic< bool > _running;
		std::atomic< std::uint64_t > _peakBytes;
		std::atomic< bool > _stop;
	};
}
