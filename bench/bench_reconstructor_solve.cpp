// One whole reconstruction and its extraction: 10^6 samples of a sphere at
// depth 10 by default (--samples=N, --depth=D, --threads=N), degree 2 with
// Neumann boundaries and screening 4, as the program runs by default. Runs on
// all threads, then on one; prints every stage line of the solve and of the
// extraction, the time and peak memory of each run and the speed-up.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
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

	struct Run { double solve = 0 , extract = 0; };

	Run Reconstruct( const std::vector< Point3 > &positions , const std::vector< Point3 > &normals , unsigned int depth , unsigned int threads )
	{
		ThreadPool::threadCount = threads;
		std::printf( "=== %u thread%s ===\n" , threads , threads==1 ? "" : "s" );
		std::fflush( stdout );
		Reconstructor::Poisson::SolutionParameters< float > params;
		params.depth = depth , params.pointWeight = 4.f , params.verbose = true;
		SampleStream stream( positions , normals );
		Run run;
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
		std::printf( "solve %.2f (s), extraction %.2f (s), total %.2f (s), peak %.1f (MB)\n" , run.solve , run.extract , run.solve+run.extract , (double)PeakResidentBytes() / (1<<20) );
		std::fflush( stdout );
		return run;
	}
}

int main( int argc , char **argv )
{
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

	const Run parallel = Reconstruct( positions , normals , depth , all );
	const Run serial = Reconstruct( positions , normals , depth , 1 );
	const double speedUp = ( serial.solve+serial.extract ) / ( parallel.solve+parallel.extract );
	std::printf( "speed-up on %u threads: solve %.2f, extraction %.2f, total %.2f (goal %.2f)\n" , all , serial.solve/parallel.solve , serial.extract/parallel.extract , speedUp , 0.6*all );
	return 0;
}
