// Message blocks: their shape, how parts are written, the trimmed function
// names, and how a fatal report ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Geometry.h"
#include "MyMiscellany.h"
#include "WorkerThread.h"

using namespace Sorvane;

namespace
{
	// Splits at each newline and keeps what follows the last one, even when empty: text ending in
	// a newline yields a final empty string, which the warning test counts.
	std::vector< std::string > Lines( const std::string &text )
	{
		std::vector< std::string > lines;
		std::size_t start = 0;
		for( std::size_t nl ; ( nl=text.find( '\n' , start ) )!=std::string::npos ; start = nl+1 ) lines.push_back( text.substr( start , nl-start ) );
		lines.push_back( text.substr( start ) );
		return lines;
	}

	// The third line of a block, without its indentation.
	template< typename ... Parts >
	std::string MessageOf( const char *opening , const Parts & ... parts )
	{
		std::string block = FormatMessageBlock( "[ERROR]" , "f.cpp" , 1 , "g" , opening , parts ... );
		// The tag "[ERROR]" plus one space is 8 characters, and that is the indentation removed
		// here. Taking the last line works only while the message itself has no newline.
		return Lines( block ).back().substr( 8 );
	}
}

TEST( MessageBlock , ShapeOfErrorAndWarningBlocks )
{
	// Continuation lines are indented by the width of the tag and its space, 8 columns for an
	// error and 10 for the warning below, so the text lines up under the location.
	std::string error = FormatMessageBlock( "[ERROR]" , "/src/Src/File.cpp" , 42 , "Sorvane::f" , "Something failed: " , 3 );
	EXPECT_EQ( error , "[ERROR] /src/Src/File.cpp (Line 42)\n        Sorvane::f\n        Something failed: 3" );

	std::string warning = FormatMessageBlock( "[WARNING]" , "a.cpp" , 7 , "Sorvane::CmdLineParse" , "Invalid option: " , "--foo" );
	EXPECT_EQ( warning , "[WARNING] a.cpp (Line 7)\n          Sorvane::CmdLineParse\n          Invalid option: --foo" );

	// Only the opening text: indentation and that text, no trailing newline.
	EXPECT_EQ( Lines( FormatMessageBlock( "[ERROR]" , "a.cpp" , 1 , "f" , "Just this" ) ).back() , "        Just this" );
}

TEST( MessageBlock , PartFormats )
{
	// Floats print with up to six significant digits and no trailing zeros, switching to exponent
	// form for very small or large values: 123456789 becomes 1.23457e+08.
	EXPECT_EQ( MessageOf( "" , 1.5f , " " , 32.f , " " , 0.001f , " " , 0.0000001f , " " , 123456789.f ) , "1.5 32 0.001 1e-07 1.23457e+08" );
	EXPECT_EQ( MessageOf( "v=" , -1 ) , "v=-1" );
	EXPECT_EQ( MessageOf( "" , std::numeric_limits< unsigned int >::max() ) , "4294967295" );
	EXPECT_EQ( MessageOf( "" , (std::size_t)18446744073709551615ull ) , "18446744073709551615" );
	// Percent sequences in a message are ordinary text and must come through unchanged.
	EXPECT_EQ( MessageOf( "100%s done %d" ) , "100%s done %d" );
	EXPECT_EQ( MessageOf( "Can't find element '" , std::string( "vertex" ) , "'" , std::string() ) , "Can't find element 'vertex'" );
	EXPECT_EQ( MessageOf( "Point is not centered on a node: " , Point< float , 3 >( 1.f , 0.5f , -2.f ) , " " , 3u , " " , -4 ) , "Point is not centered on a node: ( 1 , 0.5 , -2 ) 3 -4" );
	EXPECT_EQ( MessageOf( "Dimensions don't match: " , 3u , " != " , 4u ) , "Dimensions don't match: 3 != 4" );
}

namespace Sorvane
{
	namespace MessageTest
	{
		std::string Free( int , char ** ){ return TrimFunctionName( __PRETTY_FUNCTION__ ); }

		// Each function that yields a name expands __PRETTY_FUNCTION__ in its own body, since the
		// text describes the function enclosing it. The two template parameters give the trimmed
		// name class arguments to fill in.
		template< unsigned int Dim , class Real >
		struct Tree
		{
			// The return type carries its own "::" and template brackets ahead of the function
			// name, so trimming cannot stop at the first of either. That type also leaves no room
			// for the result, hence the output parameter.
			template< class Data >
			static const std::vector< Real > &_accumulate( const Data & , std::string &name ){ static std::vector< Real > v ; name = TrimFunctionName( __PRETTY_FUNCTION__ ) ; return v; }
			Tree &operator = ( const Tree & ){ return *this; }
			std::string assignName( void ){ return TrimFunctionName( __PRETTY_FUNCTION__ ); }
			operator bool( void ) const { return true; }
			std::string lambdaName( void ) const
			{
				auto f = [&]( unsigned int , std::size_t ){ return TrimFunctionName( __PRETTY_FUNCTION__ ); };
				return f( 0 , 0 );
			}
		};
	}
}

TEST( MessageBlock , TrimFunctionNameOnCompilerTexts )
{
	// Texts as g++ renders __PRETTY_FUNCTION__.
	struct Case { const char *pretty , *trimmed; };
	// Expected names drop the return type, parameter list and qualifiers, put the bindings into
	// the class arguments, and remove spaces after commas. A binding used only elsewhere vanishes:
	// in the _accumulate row Dim and Real become <3,float>, while D = double, found only in the
	// parameters, leaves no trace. Operators gain a space before their symbol.
	const Case cases[] =
	{
		{ "void Sorvane::CmdLineParse(int, char**, Sorvane::CmdLineReadable**)" , "Sorvane::CmdLineParse" },
		{ "Sorvane::Point<T>& Sorvane::Point<T>::operator=(const Sorvane::Point<T>&) [with T = float]" , "Sorvane::Point<float>::operator =" },
		{ "Sorvane::Point<T>& Sorvane::Point<T>::operator+=(const Sorvane::Point<T>&) [with T = float]" , "Sorvane::Point<float>::operator +=" },
		{ "static const std::vector<int>& Sorvane::FEMTree<Dim, Real>::_accumulate(const D&, int) [with D = double; unsigned int Dim = 3; Real = float]" , "Sorvane::FEMTree<3,float>::_accumulate" },
		{ "Real* Sorvane::FEMTree<Dim, Real>::ptr() const [with unsigned int Dim = 3; Real = float]" , "Sorvane::FEMTree<3,float>::ptr" },
		{ "Sorvane::FEMTree<Dim, Real>::operator bool() const [with unsigned int Dim = 3; Real = float]" , "Sorvane::FEMTree<3,float>::operator bool" },
		{ "void Sorvane::FEMTree<Dim, Real>::operator()(int) [with unsigned int Dim = 3; Real = float]" , "Sorvane::FEMTree<3,float>::operator ()" },
		{ "Sorvane::FEMTree<Dim, Real>::~FEMTree() [with unsigned int Dim = 3; Real = float]" , "Sorvane::FEMTree<3,float>::~FEMTree" },
		{ "std::map<int, std::vector<float> > Sorvane::FEMTree<Dim, Real>::m() [with unsigned int Dim = 3; Real = float]" , "Sorvane::FEMTree<3,float>::m" },
		{ "Sorvane::FEMTree<3, float>::lam()::<lambda(unsigned int, size_t)>" , "Sorvane::FEMTree<3,float>::lam::<lambda>" },
		{ "int (* Sorvane::fp())(int)" , "Sorvane::fp" },
		{ "void Sorvane::{anonymous}::anon()" , "Sorvane::{anonymous}::anon" },
		// Bindings are substituted once: a value naming another parameter stays.
		{ "void Sorvane::S<A, B>::f() [with A = B; B = int]" , "Sorvane::S<B,int>::f" },
		{ "int main()" , "main" },
		// clang's forms: bindings in "[A = x, B = y]", a lambda as an anonymous class
		{ "static void Sorvane::FEMTree<3, float>::_accumulate(const D &, int) [Dim = 3, Real = float, D = double]" , "Sorvane::FEMTree<3,float>::_accumulate" },
		{ "auto Sorvane::FEMTree<3, float>::lam()::(anonymous class)::operator()(unsigned int, size_t) const [Dim = 3, Real = float]" , "Sorvane::FEMTree<3,float>::lam::<lambda>" },
		{ "int &Sorvane::Point<float, 3>::operator[](int)" , "Sorvane::Point<float,3>::operator []" },
	};
	for( const Case &c : cases ) EXPECT_EQ( TrimFunctionName( c.pretty ) , c.trimmed ) << c.pretty;

	// And on what this compiler produces here.
	using Tree = MessageTest::Tree< 3 , float >;
	std::string name;
	// The argument makes Data double, which must not show up in the expected name.
	Tree::_accumulate( 1.0 , name );
	EXPECT_EQ( name , "Sorvane::MessageTest::Tree<3,float>::_accumulate" );
	EXPECT_EQ( MessageTest::Free( 0 , nullptr ) , "Sorvane::MessageTest::Free" );
	EXPECT_EQ( Tree().assignName() , "Sorvane::MessageTest::Tree<3,float>::assignName" );
	EXPECT_EQ( Tree().lambdaName() , "Sorvane::MessageTest::Tree<3,float>::lambdaName::<lambda>" );
}

TEST( MessageBlock , WarningIsWrittenAndReturns )
{
	testing::internal::CaptureStderr();
	SV_WARNING( "Careful: " , 2.5f );
	std::string err = testing::internal::GetCapturedStderr();
	std::vector< std::string > lines = Lines( err );
	ASSERT_EQ( lines.size() , 4u ) << err;	// three lines and the final newline
	// Searching backwards from position 0 can match only at the start, so this is a prefix test.
	EXPECT_EQ( lines[0].rfind( "[WARNING] " , 0 ) , 0u );
	// Only the file name is compared, because the directory and line number vary with the build
	// and with edits.
	EXPECT_NE( lines[0].find( "test_messages.cpp (Line " ) , std::string::npos );
	// TEST expands to a class named after the suite and the test, with the body in TestBody;
	// renaming this test changes the expected text.
	EXPECT_EQ( lines[1] , "          MessageBlock_WarningIsWrittenAndReturns_Test::TestBody" );
	EXPECT_EQ( lines[2] , "          Careful: 2.5" );
	EXPECT_EQ( lines[3] , "" );
}

namespace
{
	// The whole of standard error must be exactly one error block.
	std::string OneErrorBlock( const std::string &message ){ return "^\\[ERROR\\] [^\n]* \\(Line [0-9]+\\)\n {8}[^\n]+\n {8}" + message + "\n$"; }

	void ReportFromWorker( void )
	{
		std::thread worker( []{ SV_ERROR( "Worker failed: " , 7 ); } );
		worker.join();
		// Reached only if the report returned; status 0 then fails the ExitedWithCode( 1 ) check.
		// The other helpers that end in exit( 0 ) rely on the same trick.
		std::exit( 0 );
	}

	void ReportFromTwoThreadsAtOnce( void )
	{
		// Acts as a start gate: each thread adds one and spins until both have arrived, so the two
		// reports begin as close together as possible and exactly one block may come out.
		std::atomic< int > ready( 0 );
		auto Body = [&]( void )
		{
			ready++;
			while( ready.load()<2 ) ;
			SV_ERROR( "Both failed: " , "x" );
		};
		std::thread a( Body ) , b( Body );
		a.join() , b.join();
		std::exit( 0 );
	}

	void ReportInsideAsyncLoop( bool fromMainThread )
	{
		ThreadPool::ParallelFor( 0 , 1000 , [&]( unsigned int thread , std::size_t i )
		{
			// The flag selects whether thread index 0 or 2 reports, at iterations such as 5, 15 or
			// 25.
			if( ( fromMainThread ? thread==0 : thread==2 ) && i%10==5 ) SV_ERROR( "Loop failed" );
			// The pause stretches the loop so that other threads are likely to be still inside it
			// when the report comes.
			std::this_thread::sleep_for( std::chrono::microseconds( 50 ) );
		} , 4 , ThreadPool::Async , ThreadPool::Dynamic , 10 );
		std::exit( 0 );
	}

	// From a worker thread's job, and from the caller while a job runs.
	void ReportAroundWorkerJobs( bool fromJob )
	{
		// Static storage lets the job set the flag without capturing it. The caller spins on it
		// below, so its own report is made only once the job has started.
		static std::atomic< bool > running;
		WorkerThread worker;
		worker.run( [fromJob]( void )
		{
			running = true;
			if( fromJob ) SV_ERROR( "Job failed" );
			// Keeps the job busy for at least 200 ms, long enough to overlap the caller's report.
			for( int i=0 ; i<200 ; i++ ) std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		} );
		while( !running ) std::this_thread::yield();
		if( !fromJob ) SV_ERROR( "Caller failed" );
		worker.wait();
		std::exit( 0 );
	}

	// Right after a job is handed over, before the worker has taken it up:
	// the job already counts, so no exit handler runs under it.
	void ReportRightAfterAHandOver( void )
	{
		// The expected pattern covers all of standard error, so this line appearing there would
		// fail the match and reveal that handlers ran.
		std::atexit( []{ std::fputs( "exit handlers ran\n" , stderr ); } );
		WorkerThread worker;
		worker.run( []( void ){ std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) ); } );
		SV_ERROR( "Caller failed" );
	}

	// The handler is registered before the first report, so if exit handlers run it issues the
	// second one while the process is already ending. The test accepts only the first block.
	void ReportAgainWhileExiting( void )
	{
		std::atexit( []{ SV_ERROR( "Second report" ); } );
		SV_ERROR( "First report" );
	}
}

TEST( MessageBlockDeathTest , FatalReportEndsTheProcessWithOneBlock )
{
	// With this style each death test runs in a freshly started copy of the test program instead
	// of a bare fork, which matters because these bodies create threads.
	GTEST_FLAG_SET( death_test_style , "threadsafe" );
	EXPECT_EXIT( SV_ERROR( "Bad value: " , -3 , " > " , 2u ) , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Bad value: -3 > 2" ) );
	EXPECT_EXIT( ReportFromWorker() , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Worker failed: 7" ) );
	// The outcome depends on thread timing, so one run could miss a bad interleaving; repeating
	// raises the chance of meeting it.
	for( int r=0 ; r<5 ; r++ ) EXPECT_EXIT( ReportFromTwoThreadsAtOnce() , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Both failed: x" ) );
	EXPECT_EXIT( ReportInsideAsyncLoop( false ) , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Loop failed" ) );
	EXPECT_EXIT( ReportInsideAsyncLoop( true ) , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Loop failed" ) );
	EXPECT_EXIT( ReportAroundWorkerJobs( true ) , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Job failed" ) );
	EXPECT_EXIT( ReportAroundWorkerJobs( false ) , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Caller failed" ) );
	for( int r=0 ; r<5 ; r++ ) EXPECT_EXIT( ReportRightAfterAHandOver() , testing::ExitedWithCode( 1 ) , OneErrorBlock( "Caller failed" ) );
	// A report from the exit path of the first one must neither hang nor add a block.
	EXPECT_EXIT( ReportAgainWhileExiting() , testing::ExitedWithCode( 1 ) , OneErrorBlock( "First report" ) );
}
