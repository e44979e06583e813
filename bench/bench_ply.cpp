// Binary PLY throughput: a mesh of 10^6 vertices and 2*10^6 triangles written
// with PLY::Write and read with PLY::ReadPolygons (and item by item through
// PlyFile), beside a raw fwrite/fread of the same bytes. Prints MB/s.
// ReadPolygons fills a list of lists: into new lists it pays one allocation
// per polygon, so the cost of those lists alone is printed beside it; Write
// reads its records from streams, whose cost alone is printed beside it.
// Every figure is the best of several rounds in which each job runs once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "DataStream.h"
#include "Ply.h"

using namespace Sorvane;

namespace
{
	using Clock = std::chrono::steady_clock;
	using P3 = Point< float , 3 >;

	// Timed jobs run in rounds, each job once a round, so that a slow spell
	// of the machine touches all of them alike; a job's figure is its best
	// round, in seconds. Before each run, its setup (not timed).
	struct Rounds
	{
		struct Job{ std::function< void ( void ) > run , setup ; double best = 1e30; };
		std::vector< Job > jobs;
		std::size_t add( std::function< void ( void ) > run , std::function< void ( void ) > setup=[]( void ){} ){ jobs.push_back( { std::move( run ) , std::move( setup ) } ) ; return jobs.size()-1; }
		void run( int rounds )
		{
			for( int r=0 ; r<rounds ; r++ ) for( Job &j : jobs )
			{
				j.setup();
				Clock::time_point t = Clock::now();
				j.run();
				j.best = std::min( j.best , std::chrono::duration< double >( Clock::now()-t ).count() );
			}
		}
		double operator[]( std::size_t i ) const { return jobs[i].best; }
	};

	// Every record read through the stream interface, as Write reads them
	// (not inlined, so that the calls stay virtual).
#if defined( __GNUC__ )
	__attribute__(( noinline ))
#endif
	std::size_t ReadStreams( InputDataStream< P3 > &vertexStream , InputDataStream< std::vector< int > > &triangleStream )
	{
		vertexStream.reset() , triangleStream.reset();
		P3 p;
		std::vector< int > t;
		std::size_t n = 0;
		while( vertexStream.read( p ) ) n++;
		while( triangleStream.read( t ) ) n += t.size();
		return n;
	}

	// The least a writer fed by those streams can cost: the same bytes
	// (header, then every record read through the interface) copied into a
	// 1 MB buffer written with fwrite, no checks.
#if defined( __GNUC__ )
	__attribute__(( noinline ))
#endif
	bool PlainWrite( const std::string &fileName , const std::string &header , InputDataStream< P3 > &vertexStream , InputDataStream< std::vector< int > > &triangleStream )
	{
		std::FILE *fp = std::fopen( fileName.c_str() , "wb" );
		if( !fp ) return false;
		std::setvbuf( fp , nullptr , _IONBF , 0 );
		const std::size_t size = 1<<20;
		std::vector< char > buffer( size );
		std::size_t end = header.size();
		std::memcpy( buffer.data() , header.data() , end );
		bool ok = true;
		auto room = [&]( std::size_t bytes ){ if( size-end<bytes ){ ok = ok && std::fwrite( buffer.data() , 1 , end , fp )==end ; end = 0; } };
		vertexStream.reset() , triangleStream.reset();
		P3 p;
		while( vertexStream.read( p ) ){ room( sizeof(p) ) ; std::memcpy( buffer.data()+end , &p , sizeof(p) ) ; end += sizeof(p); }
		std::vector< int > t;
		while( triangleStream.read( t ) )
		{
			const int n = (int)t.size();
			room( sizeof(n) + t.size()*sizeof(int) );
			std::memcpy( buffer.data()+end , &n , sizeof(n) );
			std::memcpy( buffer.data()+end+sizeof(n) , t.data() , t.size()*sizeof(int) );
			end += sizeof(n) + t.size()*sizeof(int);
		}
		ok = ok && std::fwrite( buffer.data() , 1 , end , fp )==end;
		return std::fclose( fp )==0 && ok;
	}

	void Report( const char *what , std::size_t bytes , double seconds , double raw )
	{
		const double mbs = bytes/seconds/1e6;
		if( raw>0 ) std::printf( "%-34s %9.1f MB/s  (%5.1f%% of raw)\n" , what , mbs , 100.*mbs/raw );
		else std::printf( "%-34s %9.1f MB/s\n" , what , mbs );
	}
}

int main( void )
{
	const std::size_t vertexCount = 1000000 , triangleCount = 2000000;
	std::vector< P3 > vertices( vertexCount );
	for( std::size_t i=0 ; i<vertexCount ; i++ ) vertices[i] = P3( (float)i , (float)( i%1000 ) , (float)( i/1000 ) );
	std::vector< std::vector< int > > triangles( triangleCount );
	for( std::size_t i=0 ; i<triangleCount ; i++ ){ int a = (int)( i/2 ) ; triangles[i] = { a , (int)( ( a+1 )%vertexCount ) , (int)( ( a+1000 )%vertexCount ) }; }

	const std::filesystem::path dir = std::filesystem::temp_directory_path();
	const std::string plyName = ( dir / ( "sorvane_bench_" + std::to_string( ::getpid() ) + ".ply" ) ).string();
	const std::string rawName = ( dir / ( "sorvane_bench_" + std::to_string( ::getpid() ) + ".raw" ) ).string();

	const PLY::Compositions::Pos factory;
	VectorBackedInputDataStream< P3 > vertexStream( vertices );
	VectorBackedInputDataStream< std::vector< int > > triangleStream( triangles );
	auto write = [&]( void ){ PLY::Write( plyName , factory , vertexCount , triangleCount , vertexStream , triangleStream , PLY_BINARY_NATIVE , {} ); };
	write();
	const std::size_t bytes = std::filesystem::file_size( plyName );

	// The same bytes, raw.
	std::vector< char > image( bytes );
	{
		std::FILE *fp = std::fopen( plyName.c_str() , "rb" );
		if( !fp || std::fread( image.data() , 1 , bytes , fp )!=bytes ){ std::fprintf( stderr , "cannot read back %s\n" , plyName.c_str() ) ; return 1; }
		std::fclose( fp );
	}
	auto rawWrite = [&]( void )
	{
		std::FILE *fp = std::fopen( rawName.c_str() , "wb" );
		if( !fp || std::fwrite( image.data() , 1 , bytes , fp )!=bytes || std::fclose( fp ) ){ std::fprintf( stderr , "raw write failed\n" ) ; std::exit( 1 ); }
	};
	std::vector< char > sink( bytes );
	auto rawRead = [&]( void )
	{
		std::FILE *fp = std::fopen( rawName.c_str() , "rb" );
		if( !fp || std::fread( sink.data() , 1 , bytes , fp )!=bytes ){ std::fprintf( stderr , "raw read failed\n" ) ; std::exit( 1 ); }
		std::fclose( fp );
	};
	rawWrite();

	std::vector< P3 > readVertices;
	std::vector< std::vector< int > > readFaces;
	auto readPolygons = [&]( void )
	{
		std::vector< std::string > comments;
		int fileType;
		PLY::ReadPolygons( plyName , factory , readVertices , readFaces , fileType , comments );
	};
	// Item by item through PlyFile, as the PLY point reader does: no per-polygon vectors.
	auto readItems = [&]( void )
	{
		std::vector< std::string > names;
		int fileType;
		float version;
		PlyFile *ply = PlyFile::open_for_reading( plyName , names , fileType , version );
		std::size_t n;
		ply->get_element_description( "vertex" , n );
		for( unsigned int i=0 ; i<3 ; i++ ) ply->get_property( "vertex" , factory.plyStaticReadProperty( i ) );
		P3 p;
		for( std::size_t i=0 ; i<n ; i++ ) ply->get_element( &p );
		ply->get_element_description( "face" , n );
		ply->get_property( "face" , PLY::FaceProperty() );
		PLY::Face f;
		for( std::size_t i=0 ; i<n ; i++ ){ ply->get_element( &f ) ; std::free( f.vertices ); }
		delete ply;
	};

	// Each write makes a new file: replacing an existing one costs the file
	// system a wait that depends on where its write-back of the old file
	// stands (tens of ms here), which neither writer controls.
	auto removeRaw = [&]( void ){ std::filesystem::remove( rawName ); };
	auto newLists = [&]( void ){ std::vector< P3 >().swap( readVertices ) ; std::vector< std::vector< int > >().swap( readFaces ); };
	const std::string header( image.data() , image.data() + ( std::string_view( image.data() , bytes ).find( "end_header\n" ) + 11 ) );
	Rounds rounds;
	const std::size_t jRawWrite = rounds.add( rawWrite , removeRaw ) , jRawRead = rounds.add( rawRead );
	const std::size_t jWrite = rounds.add( write , [&]( void ){ std::filesystem::remove( plyName ); } );
	const std::size_t jReadItems = rounds.add( readItems );
	// Into lists that already hold a mesh (their storage is reused), and into
	// new lists, as a program reads its input once (freeing the old lists is
	// not timed).
	const std::size_t jReadPolygonsReuse = rounds.add( readPolygons );
	const std::size_t jReadPolygons = rounds.add( readPolygons , newLists );
	// What new lists alone cost: the vertex list and one list of three ints
	// per triangle allocated and filled, no file read.
	const std::size_t jListsAlone = rounds.add( [&]( void )
	{
		readVertices.reserve( vertexCount );
		for( std::size_t i=0 ; i<vertexCount ; i++ ) readVertices.push_back( vertices[i] );
		readFaces.reserve( triangleCount );
		for( std::size_t i=0 ; i<triangleCount ; i++ ) readFaces.emplace_back( triangles[i].begin() , triangles[i].end() );
	} , newLists );
	// What the item arrays alone cost: one malloc'd array per face, filled and
	// freed, as get_element hands them to its caller.
	const std::size_t jArraysAlone = rounds.add( [&]( void )
	{
		std::size_t sum = 0;
		for( std::size_t i=0 ; i<triangleCount ; i++ )
		{
			int *a = (int *)std::malloc( 3*sizeof(int) );
			std::memcpy( a , triangles[i].data() , 3*sizeof(int) );
			sum += (std::size_t)a[2];
			std::free( a );
		}
		if( !sum ) std::printf( "no arrays\n" );
	} );
	// What Write's input alone costs: every record read from the two streams.
	const std::size_t jStreamsAlone = rounds.add( [&]( void ){ if( ReadStreams( vertexStream , triangleStream )!=vertexCount+3*triangleCount ) std::printf( "stream mismatch\n" ); } );
	const std::size_t jPlainWrite = rounds.add( [&]( void ){ if( !PlainWrite( rawName , header , vertexStream , triangleStream ) ){ std::fprintf( stderr , "plain write failed\n" ) ; std::exit( 1 ); } } , removeRaw );
	rounds.run( 9 );
	{
		std::FILE *fp = std::fopen( rawName.c_str() , "rb" );
		std::vector< char > plain( bytes+1 );
		if( !fp || std::fread( plain.data() , 1 , bytes+1 , fp )!=bytes || std::memcmp( plain.data() , image.data() , bytes ) ) std::printf( "plain write mismatch\n" );
		if( fp ) std::fclose( fp );
	}
	const double tRawWrite = rounds[jRawWrite] , tRawRead = rounds[jRawRead] , tWrite = rounds[jWrite] , tReadItems = rounds[jReadItems];
	const double tReadPolygonsReuse = rounds[jReadPolygonsReuse] , tReadPolygons = rounds[jReadPolygons] , tListsAlone = rounds[jListsAlone];
	const double tStreamsAlone = rounds[jStreamsAlone] , tPlainWrite = rounds[jPlainWrite] , tArraysAlone = rounds[jArraysAlone];
	const double rawW = bytes/tRawWrite/1e6 , rawR = bytes/tRawRead/1e6;

	std::printf( "Binary mesh: %zu vertices, %zu triangles, %zu bytes\n" , vertexCount , triangleCount , bytes );
	Report( "raw fwrite" , bytes , tRawWrite , 0 );
	Report( "PLY::Write (binary)" , bytes , tWrite , rawW );
	Report( "its input streams alone, no file" , bytes , tStreamsAlone , rawW );
	Report( "those streams, plain buffer+fwrite" , bytes , tPlainWrite , rawW );
	Report( "raw fread" , bytes , tRawRead , 0 );
	Report( "PlyFile items (binary)" , bytes , tReadItems , rawR );
	Report( "their face arrays alone, no file" , bytes , tArraysAlone , rawR );
	Report( "PLY::ReadPolygons (binary)" , bytes , tReadPolygons , rawR );
	Report( "PLY::ReadPolygons (reused lists)" , bytes , tReadPolygonsReuse , rawR );
	Report( "new lists alone, no file" , bytes , tListsAlone , rawR );
	readPolygons();
	if( readVertices.size()!=vertexCount || readFaces.size()!=triangleCount || readFaces.back()!=triangles.back() ) std::printf( "read back mismatch\n" );

	std::filesystem::remove( plyName );
	std::filesystem::remove( rawName );
	return 0;
}
