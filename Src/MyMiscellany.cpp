#include "MyMiscellany.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <sys/resource.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>
#include <omp.h>

namespace Sorvane
{
	namespace
	{
		const std::thread::id MainThreadID = std::this_thread::get_id();

		// Position of the bracket opening the one closed at `close`, or npos.
		std::size_t MatchBackward( const std::string &s , std::size_t close , char o , char c )
		{
			int depth = 0;
			for( std::size_t i=close+1 ; i-->0 ; )
			{
				if( s[i]==c ) depth++;
				else if( s[i]==o && --depth==0 ) return i;
			}
			return std::string::npos;
		}

		bool IsIdentifierChar( char c ){ return std::isalnum( (unsigned char)c ) || c=='_'; }

		// Replaces whole identifiers of `s` that are binding names by their
		// values, all in one pass (a value is never substituted again).
		std::string ReplaceIdentifiers( const std::string &s , const std::vector< std::pair< std::string , std::string > > &bindings )
		{
			std::string out;
			for( std::size_t i=0 ; i<s.size() ; )
			{
				if( IsIdentifierChar( s[i] ) )
				{
					std::size_t j = i;
					while( j<s.size() && IsIdentifierChar( s[j] ) ) j++;
					std::string identifier = s.substr( i , j-i );
					for( const auto &b : bindings ) if( b.first==identifier ){ identifier = b.second ; break; }
					out += identifier , i = j;
				}
				else out += s[i++];
			}
			return out;
		}

		std::string Trim( std::string s )
		{
			while( !s.empty() && s.front()==' ' ) s.erase( s.begin() );
			while( !s.empty() && s.back()==' ' ) s.pop_back();
			return s;
		}

		// Splits "[with A = x; B = y<z, w>]" bindings (g++; clang writes
		// "[A = x, B = y<z, w>]") into (name, value) pairs.
		std::vector< std::pair< std::string , std::string > > Bindings( const std::string &with , char separator )
		{
			std::vector< std::pair< std::string , std::string > > bindings;
			std::vector< std::string > items;
			int depth = 0;
			std::string current;
			for( char c : with )
			{
				if( c=='<' || c=='(' || c=='{' ) depth++;
				else if( c=='>' || c==')' || c=='}' ) depth--;
				if( c==separator && depth==0 ) items.push_back( current ) , current.clear();
				else current += c;
			}
			items.push_back( current );
			for( const std::string &item : items )
			{
				std::size_t eq = item.find( " = " );
				if( eq==std::string::npos ) continue;
				std::string lhs = Trim( item.substr( 0 , eq ) ) , rhs = Trim( item.substr( eq+3 ) );
				std::size_t nameStart = lhs.size();
				while( nameStart>0 && IsIdentifierChar( lhs[nameStart-1] ) ) nameStart--;
				bindings.emplace_back( lhs.substr( nameStart ) , rhs );
			}
			return bindings;
		}

		// Drops the return type and parameter list of a plain signature.
		std::string QualifiedName( const std::string &signature )
		{
			std::string s = Trim( signature );
			// Trailing qualifiers after the parameter list.
			for( const char *q : { " const" , " volatile" , " &&" , " &" , " noexcept" } )
			{
				std::string qs( q );
				while( s.size()>qs.size() && s.compare( s.size()-qs.size() , qs.size() , qs )==0 ) s = Trim( s.substr( 0 , s.size()-qs.size() ) );
			}
			std::size_t nameEnd = s.size();
			if( !s.empty() && s.back()==')' )
			{
				std::size_t open = MatchBackward( s , s.size()-1 , '(' , ')' );
				if( open!=std::string::npos ) nameEnd = open;
			}
			std::string head = Trim( s.substr( 0 , nameEnd ) );
			// A parenthesised declarator, as in a function returning a function
			// pointer ("int (* Sorvane::f())(int)"): the name is inside.
			if( !head.empty() && head.back()==')' )
			{
				std::size_t open = MatchBackward( head , head.size()-1 , '(' , ')' );
				if( open!=std::string::npos && head.find( "operator" )==std::string::npos ) return QualifiedName( head.substr( open+1 , head.size()-open-2 ) );
			}
			// The name starts after the last blank outside brackets, unless that
			// blank belongs to an operator name ("operator bool", "operator new").
			std::size_t op = head.rfind( "operator" );
			std::size_t limit = op!=std::string::npos ? op : head.size();
			int depth = 0;
			std::size_t start = 0;
			for( std::size_t i=0 ; i<limit ; i++ )
			{
				char c = head[i];
				if( c=='<' || c=='(' ) depth++;
				else if( c=='>' || c==')' ) depth--;
				else if( c==' ' && depth==0 ) start = i+1;
			}
			std::string name = head.substr( start );
			// Pointer or reference return types leave their sign in front.
			while( !name.empty() && ( name.front()=='*' || name.front()=='&' ) ) name.erase( name.begin() );
			return name;
		}
	}

	std::string TrimFunctionName( const std::string &prettyFunction )
	{
		std::string s = prettyFunction;
		std::vector< std::pair< std::string , std::string > > bindings;
		std::size_t with = s.rfind( " [with " );
		if( with!=std::string::npos && s.back()==']' )
		{
			bindings = Bindings( s.substr( with+7 , s.size()-with-8 ) , ';' );
			s = s.substr( 0 , with );
		}
		else if( s.back()==']' && ( with = s.rfind( " [" ) )!=std::string::npos && s.find( " = " , with )!=std::string::npos )
		{
			bindings = Bindings( s.substr( with+2 , s.size()-with-3 ) , ',' );
			s = s.substr( 0 , with );
		}
		std::string name;
		// A lambda reports as "<enclosing function>::<lambda>" (clang: the
		// call operator of an anonymous class inside the enclosing function).
		std::size_t lambda = s.find( "::<lambda" );
		if( lambda==std::string::npos ) lambda = s.find( "::(anonymous class)::operator()" );
		if( lambda!=std::string::npos ) name = QualifiedName( s.substr( 0 , lambda ) ) + "::<lambda>";
		else name = QualifiedName( s );
		name = ReplaceIdentifiers( name , bindings );

		// House style: "Point<float, 3>" as "Point<float,3>", "operator=" as "operator =".
		std::string out;
		for( std::size_t i=0 ; i<name.size() ; i++ )
		{
			if( name[i]==',' && i+1<name.size() && name[i+1]==' ' ){ out += ','; i++; continue; }
			out += name[i];
		}
		std::size_t op = out.rfind( "operator" );
		if( op!=std::string::npos && op+8<out.size() && !IsIdentifierChar( out[op+8] ) && out[op+8]!=' ' ) out = out.substr( 0 , op+8 ) + " " + out.substr( op+8 );
		return out;
	}

	bool IsMainThread( void ){ return std::this_thread::get_id()==MainThreadID; }

	namespace Internal
	{
		namespace
		{
			std::atomic_flag ErrorReported = ATOMIC_FLAG_INIT;
			std::atomic< std::thread::id > ErrorReporter{};
			// Multi-threaded loops currently running; while one is, other
			// threads may be using objects that static destructors would free.
			std::atomic< int > ActiveLoops( 0 );
			std::atomic< void (*)( void ) > FatalErrorCleanup( nullptr );
		}

		void EmitWarning( const std::string &block ){ std::cerr << ( block + "\n" ) << std::flush; }

		void EmitError( const std::string &block )
		{
			if( ErrorReported.test_and_set() )
			{
				// A report from the exit path of the first one (an at-exit
				// function or a static destructor) must not wait for itself.
				if( ErrorReporter.load()==std::this_thread::get_id() ) std::_Exit( EXIT_FAILURE );
				// Any other thread waits here for the process to end.
				for( ;; ) std::this_thread::sleep_for( std::chrono::seconds( 1 ) );
			}
			ErrorReporter = std::this_thread::get_id();
			// One insertion, so that concurrent warnings cannot split the block.
			std::cerr << ( block + "\n" ) << std::flush;
			std::cout.flush();
			std::fflush( nullptr );
			if( void (*cleanup)( void ) = FatalErrorCleanup.exchange( nullptr ) ) cleanup();
			// Static destructors must not run while other threads may still use
			// the objects they destroy: the normal exit path is only taken by the
			// main thread outside multi-threaded loops.
			if( IsMainThread() && !ActiveLoops.load() ) std::exit( EXIT_FAILURE );
			std::_Exit( EXIT_FAILURE );
		}

		ActiveLoop::ActiveLoop( void ){ ActiveLoops++; }
		ActiveLoop::~ActiveLoop( void ){ ActiveLoops--; }
	}

	void SetFatalErrorCleanup( void (*cleanup)( void ) ){ Internal::FatalErrorCleanup = cleanup; }

	////////////////////
	// Platform layer //
	////////////////////

	std::size_t CurrentResidentBytes( void )
	{
		// Second field of statm: resident pages. Read without stdio, so the
		// sampler allocates nothing and needs no stream at exit.
		int fd = ::open( "/proc/self/statm" , O_RDONLY | O_CLOEXEC );
		if( fd<0 ) return 0;
		char buffer[128];
		ssize_t n = ::read( fd , buffer , sizeof(buffer)-1 );
		::close( fd );
		if( n<=0 ) return 0;
		buffer[n] = 0;
		char *end = nullptr;
		std::strtoull( buffer , &end , 10 );
		if( end==buffer ) return 0;
		const char *field = end;
		unsigned long long resident = std::strtoull( field , &end , 10 );
		if( end==field ) return 0;
		return (std::size_t)resident * (std::size_t)sysconf( _SC_PAGESIZE );
	}

	std::size_t PeakResidentBytes( void )
	{
		struct rusage usage;
		if( getrusage( RUSAGE_SELF , &usage ) ) return 0;
		return (std::size_t)usage.ru_maxrss * 1024;
	}

	void PreferPassiveThreadWaiting( char *argv[] )
	{
		if( std::getenv( "OMP_WAIT_POLICY" ) ) return;
		if( setenv( "OMP_WAIT_POLICY" , "PASSIVE" , 1 )!=0 ) return;
		// A short spin (about 0.2 ms) before sleeping, so that a team meets the
		// next short loop awake; the GNU runtime drops it when its threads
		// outnumber the cores it may use.
		if( !std::getenv( "GOMP_SPINCOUNT" ) ) setenv( "GOMP_SPINCOUNT" , "20000" , 1 );
		char *none[] = { nullptr };
		execv( "/proc/self/exe" , argv ? argv : none );
	}

	void SetMemoryLimitGB( int gigabytes )
	{
		struct rlimit limit;
		rlim_t bytes = (rlim_t)gigabytes << 30;
		limit.rlim_cur = limit.rlim_max = bytes;
		if( gigabytes<=0 ) return;
		if( setrlimit( RLIMIT_AS , &limit ) ) SV_WARNING( "Failed to set memory limit" );
	}

	double WallTime( void )
	{
		struct timeval t;
		gettimeofday( &t , nullptr );
		return (double)t.tv_sec + (double)( t.tv_usec/1000 ) / 1000.;
	}

	double CPUTime( void ){ return (double)std::clock() / CLOCKS_PER_SEC; }

	unsigned int HardwareThreadCount( void ){ return std::max< unsigned int >( 1 , std::thread::hardware_concurrency() ); }

	///////////////////
	// Parallel loop //
	///////////////////

	const std::vector< std::string > ThreadPool::ParallelNames = { "open mp" , "async" , "none" };
	const std::vector< std::string > ThreadPool::ScheduleNames = { "static" , "dynamic" };
	constinit ThreadPool::ParallelType ThreadPool::parallelType = ThreadPool::None;
	constinit ThreadPool::ScheduleType ThreadPool::scheduleType = ThreadPool::Dynamic;
	constinit std::size_t ThreadPool::chunkSize = 128;
	unsigned int ThreadPool::threadCount = HardwareThreadCount();

	void ThreadPool::ParallelFor( std::size_t begin , std::size_t end , const std::function< void ( unsigned int , std::size_t ) > &iterationFunction , unsigned int numThreads , ParallelType pType , ScheduleType schedule , std::size_t chunkSize )
	{
		if( begin>=end ) return;
		// The settings are validated where the command line is applied; a
		// caller's zero chunk is still kept from dividing by zero.
		if( !chunkSize ) chunkSize = 1;
		const std::size_t range = end - begin;
		// Ceiling divisions written so that no sum can wrap around.
		auto CeilDiv = []( std::size_t a , std::size_t b ){ return a/b + ( a%b ? 1 : 0 ); };
		std::size_t chunks = CeilDiv( range , chunkSize );

		if( pType==None || numThreads<2 || ( pType!=OpenMP && pType!=Async ) )
		{
			for( std::size_t i=begin ; i<end ; i++ ) iterationFunction( 0 , i );
			return;
		}

		// range <= (numThreads-1)*chunkSize, without the product overflowing.
		if( CeilDiv( range , numThreads-1 )<=chunkSize )
		{
			chunkSize = CeilDiv( range , numThreads );
			numThreads = (unsigned int)CeilDiv( range , chunkSize );
			chunks = numThreads;
		}

		Internal::ActiveLoop activeLoop;
		std::atomic< std::size_t > index( 0 );
		auto ChunkFunction = [&]( unsigned int thread , std::size_t chunk )
		{
			// Locals, so that the opaque call per index does not force reloads.
			const std::function< void ( unsigned int , std::size_t ) > &f = iterationFunction;
			const std::size_t cBegin = begin + chunk*chunkSize , cEnd = cBegin + std::min< std::size_t >( chunkSize , end-cBegin );
			for( std::size_t i=cBegin ; i<cEnd ; i++ ) f( thread , i );
		};
		auto StaticThreadFunction = [&]( unsigned int thread )
		{
			for( std::size_t chunk=thread ; chunk<chunks ; chunk+=numThreads ) ChunkFunction( thread , chunk );
		};
		auto DynamicThreadFunction = [&]( unsigned int thread )
		{
			std::size_t chunk;
			while( ( chunk=index.fetch_add( 1 ) )<chunks ) ChunkFunction( thread , chunk );
		};
		const bool isStatic = schedule==Static;

		if( pType==OpenMP )
		{
			long long K = (long long)chunks;
			if( isStatic )
			{
#pragma omp parallel for num_threads( numThreads ) schedule( static , 1 )
				for( long long c=0 ; c<K ; c++ ) ChunkFunction( (unsigned int)omp_get_thread_num() , (std::size_t)c );
			}
			else
			{
#pragma omp parallel for num_threads( numThreads ) schedule( dynamic , 1 )
				for( long long c=0 ; c<K ; c++ ) ChunkFunction( (unsigned int)omp_get_thread_num() , (std::size_t)c );
			}
			return;
		}

		// One list for the process, never destroyed: no static destructor can
		// run while tasks that a fatal report left behind still use it.
		static std::vector< std::future< void > > &futures = *new std::vector< std::future< void > >();
		futures.resize( numThreads-1 );
		// The tasks use this frame: every started task has ended before the
		// frame is left, also when a task or the calling thread throws.
		std::exception_ptr callerException;
		unsigned int started = 0;
		try
		{
			for( unsigned int t=1 ; t<numThreads ; t++ , started++ )
			{
				if( isStatic ) futures[t-1] = std::async( std::launch::async , StaticThreadFunction , t );
				else           futures[t-1] = std::async( std::launch::async , DynamicThreadFunction , t );
			}
			if( isStatic ) StaticThreadFunction( 0 );
			else           DynamicThreadFunction( 0 );
		}
		catch( ... ){ callerException = std::current_exception(); }
		for( unsigned int t=0 ; t<started ; t++ ) futures[t].wait();
		if( callerException ) std::rethrow_exception( callerException );
		for( unsigned int t=0 ; t<started ; t++ ) futures[t].get();
	}

	void ThreadPool::ParallelPhases( const std::vector< std::size_t > &sizes , const std::function< void ( unsigned int , std::size_t , std::size_t ) > &iterationFunction , unsigned int numThreads , ParallelType pType )
	{
		std::size_t largest = 0;
		for( std::size_t n : sizes ) largest = std::max( largest , n );
		if( !largest ) return;
		if( pType==None || numThreads<2 || largest<2 || ( pType!=OpenMP && pType!=Async ) )
		{
			for( std::size_t p=0 ; p<sizes.size() ; p++ ) for( std::size_t i=0 ; i<sizes[p] ; i++ ) iterationFunction( 0 , p , i );
			return;
		}
		if( pType!=OpenMP )
		{
			for( std::size_t p=0 ; p<sizes.size() ; p++ )
				ParallelFor( 0 , sizes[p] , [&]( unsigned int t , std::size_t i ){ iterationFunction( t , p , i ); } , numThreads , pType , Dynamic , 1 );
			return;
		}
		// No more threads than the widest phase has iterations: fewer to wait for at each barrier.
		if( largest<numThreads ) numThreads = (unsigned int)largest;
		Internal::ActiveLoop activeLoop;
		const std::function< void ( unsigned int , std::size_t , std::size_t ) > &f = iterationFunction;
#pragma omp parallel num_threads( numThreads )
		{
			const unsigned int thread = (unsigned int)omp_get_thread_num();
			for( std::size_t p=0 ; p<sizes.size() ; p++ )
			{
				const long long n = (long long)sizes[p];
				// The loop's implicit barrier ends the phase.
#pragma omp for schedule( dynamic , 1 )
				for( long long i=0 ; i<n ; i++ ) f( thread , p , (std::size_t)i );
			}
		}
	}

	void ThreadPool::ParallelTasks( std::size_t count , const std::function< void ( std::size_t , const std::function< void ( std::size_t ) > & ) > &dependencies , const std::function< void ( unsigned int , std::size_t ) > &task , unsigned int numThreads , ParallelType pType )
	{
		ParallelTasks( count , dependencies , task , 0 , []( unsigned int , std::size_t ){} , numThreads , pType );
	}

	void ThreadPool::ParallelTasks( std::size_t count , const std::function< void ( std::size_t , const std::function< void ( std::size_t ) > & ) > &dependencies , const std::function< void ( unsigned int , std::size_t ) > &task , std::size_t fillerCount , const std::function< void ( unsigned int , std::size_t ) > &filler , unsigned int numThreads , ParallelType pType )
	{
		if( !count && !fillerCount ) return;
		if( ( pType!=OpenMP && pType!=Async ) || numThreads<2 || count+fillerCount<2 )
		{
			for( std::size_t i=0 ; i<count ; i++ )
			{
				dependencies( i , [i]( std::size_t j ){ if( j>=i ) SV_ERROR( "Task " , i , " cannot wait for task " , j ); } );
				task( 0 , i );
			}
			for( std::size_t k=0 ; k<fillerCount ; k++ ) filler( 0 , k );
			return;
		}
		if( count+fillerCount<numThreads ) numThreads = (unsigned int)( count+fillerCount );
		Internal::ActiveLoop activeLoop;
		// A worker runs whichever task is ready, not the next index. A task whose
		// examination meets an unfinished dependency j is parked on j's list of
		// waiters; the thread that ends j examines its waiters again and runs the
		// lowest one that became ready, handing the rest to a shared pool. The
		// lowest unfinished task waits only on finished ones, so it is always
		// taken, ready or runnable: the team never deadlocks.
		static constexpr std::size_t NoWaiter = std::numeric_limits< std::size_t >::max() , Ended = NoWaiter-1;
		// head[j]: the first task parked on j, NoWaiter, or Ended once j has ended.
		std::unique_ptr< std::atomic< std::size_t >[] > head( new std::atomic< std::size_t >[ count ] );
		// nextWaiter[i]: the task parked after i on the same list; confirmed[i]: how
		// many of i's dependencies were seen ended (they stay ended). Both belong to
		// whichever thread holds i, and pass with it through the lists and the pool.
		std::unique_ptr< std::size_t[] > nextWaiter( new std::size_t[ count ] ) , confirmed( new std::size_t[ count ] );
		for( std::size_t i=0 ; i<count ; i++ ) head[i].store( NoWaiter , std::memory_order_relaxed ) , confirmed[i] = 0;
		std::atomic< std::size_t > next( 0 ) , ended( 0 );
		// Ready tasks lowest first; readyCount lets a worker look without the lock.
		std::mutex poolMutex;
		std::vector< std::size_t > pool;
		std::atomic< std::size_t > readyCount( 0 );
		// Idle workers sleep on epoch; it moves when the pool grows or the last task ends.
		std::atomic< std::uint32_t > epoch( 0 );
		std::atomic< unsigned int > sleepers( 0 );
		auto Wake = [&]( void )
		{
			if( sleepers.load( std::memory_order_seq_cst ) ){ epoch.fetch_add( 1 , std::memory_order_seq_cst ) ; epoch.notify_all(); }
		};
		// The first exception of a task or filler is rethrown once every one has
		// ended. A failed task still counts as ended, so that no waiter is left behind.
		TeamWork team( fillerCount );
		// True if every dependency of i has ended; otherwise i is parked (and
		// from then on belongs to the thread that ends the task it waits for).
		auto Examine = [&]( std::size_t i )
		{
			std::size_t calls = 0 , seen = confirmed[i];
			bool parked = false;
			try
			{
				dependencies( i , [&]( std::size_t j )
				{
					if( j>=i ) SV_ERROR( "Task " , i , " cannot wait for task " , j );
					if( parked || calls++<seen ) return;
					std::size_t h = head[j].load( std::memory_order_acquire );
					while( h!=Ended )
					{
						nextWaiter[i] = h , confirmed[i] = seen;
						if( head[j].compare_exchange_weak( h , i , std::memory_order_release , std::memory_order_acquire ) ){ parked = true ; return; }
					}
					seen++;
				} );
			}
			catch( ... )
			{
				// Its dependencies cannot be told: once no longer parked it ends unrun.
				team.keep();
				if( !parked ) confirmed[i] = NoWaiter;
				return !parked;
			}
			return !parked;
		};
		// Ends task i; of its waiters that became ready, returns the lowest and pools the others.
		std::vector< std::vector< std::size_t > > readyLists( numThreads );
		auto End = [&]( unsigned int thread , std::size_t i )
		{
			std::size_t w = head[i].exchange( Ended , std::memory_order_acq_rel );
			if( ended.fetch_add( 1 , std::memory_order_seq_cst )+1==count ) Wake();
			std::vector< std::size_t > &ready = readyLists[thread];
			ready.clear();
			while( w!=NoWaiter )
			{
				// Read before the examination, which may park w again.
				const std::size_t nw = nextWaiter[w];
				if( Examine( w ) ) ready.push_back( w );
				w = nw;
			}
			if( ready.empty() ) return NoWaiter;
			std::size_t lowest = 0;
			for( std::size_t k=1 ; k<ready.size() ; k++ ) if( ready[k]<ready[lowest] ) lowest = k;
			const std::size_t first = ready[lowest];
			if( ready.size()>1 )
			{
				{
					std::lock_guard< std::mutex > lock( poolMutex );
					for( std::size_t k=0 ; k<ready.size() ; k++ ) if( k!=lowest ){ pool.push_back( ready[k] ) ; std::push_heap( pool.begin() , pool.end() , std::greater<>() ); }
					readyCount.store( pool.size() , std::memory_order_seq_cst );
				}
				Wake();
			}
			return first;
		};
		auto TakeReady = [&]( void )
		{
			if( !readyCount.load( std::memory_order_relaxed ) ) return NoWaiter;
			std::lock_guard< std::mutex > lock( poolMutex );
			if( pool.empty() ) return NoWaiter;
			std::pop_heap( pool.begin() , pool.end() , std::greater<>() );
			const std::size_t i = pool.back();
			pool.pop_back();
			readyCount.store( pool.size() , std::memory_order_relaxed );
			return i;
		};
		auto Worker = [&]( unsigned int thread )
		{
			std::size_t current = NoWaiter;
			for( unsigned int spins=0 ; ; )
			{
				if( current==NoWaiter ) current = TakeReady();
				if( current==NoWaiter && next.load( std::memory_order_relaxed )<count )
				{
					const std::size_t i = next.fetch_add( 1 , std::memory_order_relaxed );
					if( i<count && Examine( i ) ) current = i;
					continue;
				}
				if( current!=NoWaiter )
				{
					if( confirmed[current]!=NoWaiter )
					{
						try{ task( thread , current ); }
						catch( ... ){ team.keep(); }
					}
					current = End( thread , current ) , spins = 0;
					continue;
				}
				if( team.runFiller( thread , filler ) ){ spins = 0 ; continue; }
				if( ended.load( std::memory_order_acquire )==count ) break;
				// Spin a little, then sleep until a task is pooled or the last one ends,
				// so that an idle worker takes no processor from the ones it waits for.
				if( ++spins<256 ){ Pause() ; continue; }
				const std::uint32_t e = epoch.load( std::memory_order_seq_cst );
				sleepers.fetch_add( 1 , std::memory_order_seq_cst );
				if( !readyCount.load( std::memory_order_seq_cst ) && ended.load( std::memory_order_seq_cst )!=count ) epoch.wait( e , std::memory_order_seq_cst );
				sleepers.fetch_sub( 1 , std::memory_order_seq_cst );
				spins = 0;
			}
			while( team.runFiller( thread , filler ) );
		};
		if( pType==OpenMP )
		{
#pragma omp parallel num_threads( numThreads )
			Worker( (unsigned int)omp_get_thread_num() );
		}
		else
		{
			std::vector< std::future< void > > futures;
			futures.reserve( numThreads-1 );
			std::exception_ptr startException;
			try{ for( unsigned int t=1 ; t<numThreads ; t++ ) futures.push_back( std::async( std::launch::async , Worker , t ) ); }
			catch( ... ){ startException = std::current_exception(); }
			// The calling thread takes tasks too, so they all get done even if a worker could not start.
			Worker( 0 );
			for( std::future< void > &f : futures ) f.wait();
			if( startException ) std::rethrow_exception( startException );
		}
		team.rethrow();
	}

	//////////////////////
	// Resource monitor //
	//////////////////////

	ResourceMonitor::ResourceMonitor( void ) : _startTime( WallTime() ) , _running( false ) , _peakBytes( 0 ) , _stop( false )
	{
		_peakBytes.store( 0 );
		_stop.store( false );
		_sampler = std::thread( _Sample , this , 20u );
		_running = true;
	}

	ResourceMonitor::~ResourceMonitor( void )
	{
		if( _running )
		{
			_stop = true;
			_sampler.join();
		}
	}

	void ResourceMonitor::reset( void )
	{
		_startTime = WallTime();
		if( _running )
		{
			std::lock_guard< std::mutex > lock( _mutex );
			_peakBytes = 0;
		}
		else _peakBytes = 0;
	}

	std::string ResourceMonitor::report( void ) const { return Report( WallTime()-_startTime , _peakBytes.load() , PeakResidentBytes() ); }

	std::string ResourceMonitor::Report( double seconds , std::uint64_t sampledPeakBytes , std::uint64_t processPeakBytes )
	{
		std::ostringstream stream;
		stream.setf( std::ios::fixed );
		stream.precision( 1 );
		stream << seconds << " (s), ";
		stream << (double)sampledPeakBytes / (1<<20) << " (MB) / ";
		stream << (double)processPeakBytes / (1<<20) << " (MB)";
		return stream.str();
	}

	void ResourceMonitor::_Sample( ResourceMonitor *monitor , unsigned int periodMS )
	{
		do
		{
			auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( periodMS );
			while( std::chrono::steady_clock::now()<deadline ) std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
			std::uint64_t bytes = CurrentResidentBytes();
			if( monitor->_running )
			{
				std::lock_guard< std::mutex > lock( monitor->_mutex );
				if( monitor->_peakBytes<bytes ) monitor->_peakBytes = bytes;
			}
			else if( monitor->_peakBytes<bytes ) monitor->_peakBytes = bytes;
		}
		while( !monitor->_stop );
	}
}
