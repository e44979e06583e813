// One whole reconstruction and its extraction: 10^6 samples of a sphere at
// depth 10 by default (--samples=N, --depth=D, --threads=N for "all"), degree
// 2 with Neumann boundaries and screening 4. Runs on 1, 4, 8 and all threads
// and prints the stage table of the whole pipeline: the seconds of every
// stage line of the solve and of the extraction on each thread count, and the
// speed-up from one thread to each (the goal is 0.6 x the thread count end to
// end). The peak memory is the process's, so it grows from run to run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Reconstructors.h"

using namespace Sorvane;

namespace
{
	using Point3 = Point< float , 3 >;
	constexpr unsigned int S = 8;
	using Solver = Reconstructor::Poisson::Solver< float , 3 , UIntPack< S , S , S > >;

	struct SampleStream : public InputDataStream< Point3 , Point3 >
	{
		using InputDataStream< Point3 , Point3 >::read;
		const std::vector< Point3 > &positions , &normals;
		std::size_t next = 0;
		SampleStream( const std::vector< Point3 > &p , const std::vector< Point3 > &n ) : positions( p ) , normals( n ){}
		void reset( void ) override { next = 0; }
		bool read( Point3 &p , Point3 &n ) override
		{
			if( next>=positions.size() ) return false;
			p = positions[next] , n = normals[next] , next++;
			return true;
		}
	};

	// Counts what the extraction writes, without a lock.
	struct VertexCounter : public OutputDataStream< Point3 , Point3 , float >
	{
		std::atomic< std::size_t > count{ 0 };
		std::size_t size( void ) const override { return count.load(); }
		std::size_t write( unsigned int , const Point3 & , const Point3 & , const float & ) override { return count++; }
		std::size_t write( const Point3 & , const Point3 & , const float & ) override { return count++; }
	};
	struct PolygonCounter : public OutputDataStream< std::vector< int > >
	{
		std::atomic< std::size_t > count{ 0 };
		std::size_t size( void ) const override { return count.load(); }
		std::size_t write( unsigned int , const std::vector< int > & ) override { return count++; }
		std::size_t write( const std::vector< int > & ) override { return count++; }
	};

	struct Run
	{
		unsigned int threads = 1;
		double solve = 0 , extract = 0 , peakMB = 0;
		// Stage label and seconds, in the order the lines came.
		std::vector< std::pair< std::string , double > > stages;
	};

	// The stage lines "label: T (s), ..." of a verbose run; the extraction's
	// "A / B / ...: a / b / ... (s)" gives one stage per part.
	void ParseStages( const std::string &text , Run &run )
	{
		auto trim = []( std::string t )
		{
			const std::size_t b = t.find_first_not_of( "# " );
			return b==std::string::npos ? std::string() : t.substr( b );
		};
		auto split = []( const std::string &t )
		{
			std::vector< std::string > parts;
			for( std::size_t b=0 ; ; )
			{
				const std::size_t e = t.find( " / " , b );
				parts.push_back( t.substr( b , e==std::string::npos ? std::string::npos : e-b ) );
				if( e==std::string::npos ) return parts;
				b = e+3;
			}
		};
		std::istringstream in( text );
		for( std::string line ; std::getline( in , line ) ; )
		{
			const std::size_t s = line.find( " (s)" );
			if( s==std::string::npos ) continue;
			const std::size_t colon = line.rfind( ": " , s );
			if( colon==std::string::npos ) continue;
			const std::string label = trim( line.substr( 0 , colon ) ) , values = line.substr( colon+2 , s-colon-2 );
			const std::vector< std::string > labels = split( label ) , numbers = split( values );
			if( labels.size()!=numbers.size() ) continue;
			for( std::size_t i=0 ; i<labels.size() ; i++ ) run.stages.emplace_back( labels.size()>1 ? "extraction: " + labels[i] : labels[i] , std::atof( numbers[i].c_str() ) );
		}
	}

	Run Reconstruct( const std::vector< Point3 > &positions , const std::vector< Point3 > &normals , unsigned int depth , unsigned int threads )
	{
		ThreadPool::threadCount = threads;
		std::printf( "=== %u thread%s ===\n" , threads , threads==1 ? "" : "s" );
		std::fflush( stdout );
		Reconstructor::Poisson::SolutionParameters< float > params;
		params.depth = depth , params.pointWeight = 4.f , params.verbose = true;
		SampleStream stream( positions , normals );
		Run run;
		run.threads = threads;
		// The stage lines go to std::cout; the solver's depth lines still print.
		std::ostringstream lines;
		std::streambuf *console = std::cout.rdbuf( lines.rdbuf() );
		double t = WallTime();
		std::unique_ptr< Solver::Result > implicit( Solver::Solve( stream , params , nullptr , nullptr ) );
		run.solve = WallTime() - t;
		Reconstructor::IsoSurfaceOptions options;
		options.verbose = true;
		VertexCounter vertices;
		PolygonCounter polygons;
		t = WallTime();
		implicit->extractIsoSurface( vertices , polygons , options );
		run.extract = WallTime() - t;
		std::cout.rdbuf( console );
		implicit.reset();
		ParseStages( lines.str() , run );
		run.peakMB = (double)PeakResidentBytes() / (1<<20);
		std::printf( "solve %.2f (s), extraction %.2f (s), total %.2f (s), peak %.1f (MB)\n" , run.solve , run.extract , run.solve+run.extract , run.peakMB );
		std::fflush( stdout );
		return run;
	}

	// One row per stage (in the order of the one-thread run), one column per
	// thread count, then the speed-up from one thread to each count.
	void PrintTable( const std::vector< Run > &runs )
	{
		std::vector< std::string > names;
		for( const Run &r : runs ) for( const auto &s : r.stages ) if( std::find( names.begin() , names.end() , s.first )==names.end() ) names.push_back( s.first );
		auto seconds = []( const Run &r , const std::string &name )
		{
			double t = 0;
			for( const auto &s : r.stages ) if( s.first==name ) t += s.second;
			return t;
		};
		std::printf( "\n%-46s" , "stage (s)" );
		for( const Run &r : runs ) std::printf( " %8u" , r.threads );
		for( std::size_t i=1 ; i<runs.size() ; i++ ) std::printf( "  1->%-4u" , runs[i].threads );
		std::printf( "\n" );
		auto row = [&]( const std::string &name , auto value , const char *format )
		{
			std::printf( "%-46s" , name.c_str() );
			for( const Run &r : runs ) std::printf( format , value( r ) );
			for( std::size_t i=1 ; i<runs.size() ; i++ )
			{
				const double a = value( runs[0] ) , b = value( runs[i] );
				if( b>0 && a>0 ) std::printf( "  %7.2f" , a/b );
				else std::printf( "  %7s" , "-" );
			}
			std::printf( "\n" );
		};
		for( const std::string &name : names ) row( name , [&]( const Run &r ){ return seconds( r , name ); } , " %8.1f" );
		row( "solve (wall)" , []( const Run &r ){ return r.solve; } , " %8.2f" );
		row( "extraction (wall)" , []( const Run &r ){ return r.extract; } , " %8.2f" );
		row( "total (wall)" , []( const Run &r ){ return r.solve+r.extract; } , " %8.2f" );
		std::printf( "%-46s" , "goal: 0.6 x threads" );
		for( const Run &r : runs ) std::printf( " %8.1f" , 0.6*r.threads );
		std::printf( "\n%-46s" , "peak memory of the process so far (MB)" );
		for( const Run &r : runs ) std::printf( " %8.0f" , r.peakMB );
		std::printf( "\n" );
	}
}

int main( int argc , char **argv )
{
	// As the program does: spinning workers would hold every barrier on a busy machine.
	PreferPassiveThreadWaiting( argv );
	std::size_t count = 1000000;
	unsigned int depth = 10 , all = HardwareThreadCount();
	for( int a=1 ; a<argc ; a++ )
	{
		const std::string arg = argv[a];
		if( arg.rfind( "--samples=" , 0 )==0 ) count = std::stoul( arg.substr( 10 ) );
		else if( arg.rfind( "--depth=" , 0 )==0 ) depth = (unsigned int)std::stoul( arg.substr( 8 ) );
		else if( arg.rfind( "--threads=" , 0 )==0 ) all = std::max( 1u , (unsigned int)std::stoul( arg.substr( 10 ) ) );
	}
	ThreadPool::parallelType = ThreadPool::OpenMP;

	// Uniform on the unit sphere around the origin, exact outward normals.
	std::vector< Point3 > positions( count ) , normals( count );
	std::mt19937 engine( 1 );
	auto uniform = [&]( void ){ return (double)engine() / 4294967296.; };
	const double pi = std::acos( -1. );
	for( std::size_t i=0 ; i<count ; i++ )
	{
		const double z = 2.*uniform() - 1. , phi = 2.*pi*uniform() , rho = std::sqrt( std::max( 0. , 1.-z*z ) );
		normals[i] = Point3( (float)( rho*std::cos( phi ) ) , (float)( rho*std::sin( phi ) ) , (float)z );
		positions[i] = normals[i];
	}
	std::printf( "%zu samples, depth %u, signature %u\n" , count , depth , S );

	std::vector< unsigned int > counts = { 1 , 4 , 8 , all };
	counts.erase( std::remove_if( counts.begin() , counts.end() , [all]( unsigned int n ){ return n>all; } ) , counts.end() );
	std::sort( counts.begin() , counts.end() );
	counts.erase( std::unique( counts.begin() , counts.end() ) , counts.end() );
	std::vector< Run > runs;
	for( unsigned int n : counts ) runs.push_back( Reconstruct( positions , normals , depth , n ) );
	PrintTable( runs );
	return 0;
}
