// The mesh output's write: the vertex and polygon stores of an extraction
// (4*10^6 vertices and 8*10^6 triangles written from every thread, in
// temporary files or in memory) written as one binary PLY file, with the
// stores read as they offer (runs of vertices from all sub-stores at once,
// polygons as their records) and through their one-at-a-time reads only. Prints seconds, best of rounds
// in which each job runs once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "DataStream.h"
#include "Ply.h"
#include "Reconstructors.streams.h"
#include "../tests/test_ply_util.h"

using namespace Sorvane;
using PlyTest::SingleReads;

namespace
{
	using Clock = std::chrono::steady_clock;
	using P3 = Point< float , 3 >;
	using Factory = PLY::Compositions::Pos;

	template< bool InCore >
	void Run( const char *label , std::size_t vertexCount , int rounds )
	{
		using VertexStore = Reconstructor::OutputInputFactoryTypeStream< float , 3 , Factory , InCore >;
		VertexStore vertices( Factory() , []( const P3 &p , const P3 & , const float & ){ return p; } );
		Reconstructor::OutputInputFaceStream< 2 , InCore > polygons;
		const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
		// Each thread writes a strip of a grid: two triangles per vertex.
		ThreadPool::ParallelFor( 0 , vertexCount , [&]( unsigned int t , std::size_t i )
		{
			const std::size_t a = vertices.write( t , P3( (float)i , (float)( i%1000 ) , (float)( i/1000 ) ) , P3() , 0.f );
			polygons.write( t , std::vector< int >{ (int)a , (int)( ( a+1 )%vertexCount ) , (int)( ( a+1000 )%vertexCount ) } );
			polygons.write( t , std::vector< int >{ (int)a , (int)( ( a+1000 )%vertexCount ) , (int)( ( a+999 )%vertexCount ) } );
		} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 4096 );

		const std::string name = ( std::filesystem::temp_directory_path() / ( "sorvane_bench_mesh_" + std::to_string( ::getpid() ) + ".ply" ) ).string();
		SingleReads< P3 > single( vertices );
		SingleReads< std::vector< int > > singlePolygons( polygons );
		// The whole mesh, and its vertices alone.
		auto write = [&]( bool runs , bool faces )
		{
			InputDataStream< P3 > &v = runs ? static_cast< InputDataStream< P3 > & >( vertices ) : single;
			InputDataStream< std::vector< int > > &p = runs ? static_cast< InputDataStream< std::vector< int > > & >( polygons ) : singlePolygons;
			PLY::Write( name , Factory() , vertices.size() , faces ? polygons.size() : 0 , v , p , PLY_BINARY_NATIVE , {} );
		};
		double best[4] = { 1e30 , 1e30 , 1e30 , 1e30 };
		for( int r=0 ; r<rounds ; r++ ) for( int j=0 ; j<4 ; j++ )
		{
			// A new file each time: replacing the last one costs a wait of its own.
			std::filesystem::remove( name );
			Clock::time_point t = Clock::now();
			write( !( j&1 ) , j<2 );
			best[j] = std::min( best[j] , std::chrono::duration< double >( Clock::now()-t ).count() );
		}
		std::filesystem::remove( name );
		std::printf( "%-15s %zu vertices, %zu polygons, %u threads\n" , label , vertices.size() , polygons.size() , threads );
		std::printf( "  mesh:          runs %.3f s, single reads %.3f s\n" , best[0] , best[1] );
		std::printf( "  vertices only: runs %.3f s, single reads %.3f s\n" , best[2] , best[3] );
	}
}

int main( void )
{
	const std::size_t vertexCount = 4000000;
	Run< false >( "temporary files" , vertexCount , 5 );
	Run< true >( "in memory" , vertexCount , 5 );
	return 0;
}
