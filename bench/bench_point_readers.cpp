// Reading 10^6 oriented points through the binary PLY, ASCII PLY, ASCII text
// and packed binary readers, beside raw reads of the same bytes: block reads
// for the binary files, a plain std::from_chars loop over the numbers for the
// text files; and writing them as ASCII PLY beside a plain std::to_chars loop
// that formats the same numbers the same way.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "DataStream.h"
#include "Ply.h"
#include "VertexFactory.h"

using namespace Sorvane;
namespace VF = Sorvane::VertexFactory;

namespace
{
	using PN = VF::Factory< float , VF::PositionFactory< float , 3 > , VF::NormalFactory< float , 3 > >;
	constexpr std::size_t PointCount = 1000000;

	PN Factory( void ){ return PN( VF::PositionFactory< float , 3 >() , VF::NormalFactory< float , 3 >() ); }

	// Every input file is derived from the one `values` array, so a reader and its baseline see
	// the same numbers. The destructor deletes the files.
	struct Files
	{
		std::string ply , asciiPly , text , packed , written;
		// Six floats a point, position before normal: point i starts at index 6*i.
		std::vector< float > values;
		std::size_t asciiHeader = 0;
		Files( void )
		{
			// The process id keeps the files of two simultaneous runs apart.
			std::string base = ( std::filesystem::temp_directory_path() / ( "sv_bench_points_" + std::to_string( getpid() ) ) ).string();
			ply = base + ".ply" , asciiPly = base + "_ascii.ply" , text = base + ".txt" , packed = base + ".bnpts" , written = base + "_written.ply";
			values.resize( PointCount*6 );
			unsigned int seed = 12345;
			// A linear congruential step modulo 2^32; the fixed seed gives the same points on each
			// run. The upper 24 bits fit a float exactly: 2^23 over 2^24 is 0.5, which maps to 0,
			// and the range is [-1,1). The normals are therefore not of unit length.
			for( float &v : values ){ seed = seed*1664525u + 1013904223u ; v = (float)( seed>>8 ) / (float)( 1u<<24 ) * 2.f - 1.f; }

			std::FILE *fp = std::fopen( packed.c_str() , "wb" );
			std::fwrite( values.data() , sizeof(float) , values.size() , fp );
			std::fclose( fp );

			fp = std::fopen( ply.c_str() , "wb" );
			std::fprintf( fp , "ply\nformat binary_little_endian 1.0\nelement vertex %zu\n" , PointCount );
			// Declared in the order of `values`, so that the array can go out below in one call as
			// the body. The bytes are in host order, which has to be little-endian to agree with
			// the header.
			for( const char *name : { "x" , "y" , "z" , "nx" , "ny" , "nz" } ) std::fprintf( fp , "property float %s\n" , name );
			std::fprintf( fp , "end_header\n" );
			std::fwrite( values.data() , sizeof(float) , values.size() , fp );
			std::fclose( fp );

			fp = std::fopen( text.c_str() , "w" );
			for( std::size_t i=0 ; i<PointCount ; i++ )
			{
				const float *v = values.data() + 6*i;
				// %g keeps six significant digits, so the text holds rounded values: 0.12345678
				// becomes 0.123457.
				std::fprintf( fp , "%g %g %g %g %g %g\n" , v[0] , v[1] , v[2] , v[3] , v[4] , v[5] );
			}
			std::fclose( fp );

			// The ASCII PLY file as the writer makes it.
			std::vector< PN::VertexType > vertices = Vertices();
			std::vector< std::vector< int > > none;
			VectorBackedInputDataStream< PN::VertexType > vStream( vertices );
			VectorBackedInputDataStream< std::vector< int > > pStream( none );
			PLY::Write( asciiPly , Factory() , vertices.size() , 0 , vStream , pStream , PLY_ASCII , {} );
			const std::string contents = Contents( asciiPly );
			// `end_header` and its line end are 11 characters, so the offset lands on the first
			// number, where FromCharsLoop has to start.
			asciiHeader = contents.find( "end_header\n" ) + 11;
		}
		~Files( void ){ for( const std::string *n : { &ply , &asciiPly , &text , &packed , &written } ) std::remove( n->c_str() ); }

		std::vector< PN::VertexType > Vertices( void ) const
		{
			std::vector< PN::VertexType > vertices( PointCount );
			// Holds only while VertexType is exactly the position and normal floats, packed in
			// that order. A larger type would read into the next point and, at the last one, past
			// the end of `values`.
			for( std::size_t i=0 ; i<PointCount ; i++ ) std::memcpy( (void *)&vertices[i] , values.data() + 6*i , sizeof(PN::VertexType) );
			return vertices;
		}
		static std::string Contents( const std::string &name )
		{
			std::FILE *fp = std::fopen( name.c_str() , "rb" );
			std::string s;
			char block[1<<16];
			std::size_t n;
			while( ( n=std::fread( block , 1 , sizeof(block) , fp ) ) ) s.append( block , n );
			std::fclose( fp );
			return s;
		}
	};

	// Benchmark functions receive only the State, so they reach the files through this pointer.
	// main sets it before the benchmarks run, and the object lives until main returns.
	Files *TheFiles = nullptr;

	// The bytes of a file in 1 MiB block reads, each byte touched.
	std::size_t RawRead( const std::string &name )
	{
		std::vector< char > block( 1<<20 );
		std::FILE *fp = std::fopen( name.c_str() , "rb" );
		// The sum takes one byte in 64, 16384 for a full block, so it adds little to the cost of
		// the read. Returning it gives DoNotOptimize a value that depends on the data.
		std::size_t n , sum = 0;
		while( ( n=std::fread( block.data() , 1 , block.size() , fp ) ) ) for( std::size_t i=0 ; i<n ; i+=64 ) sum += (unsigned char)block[i];
		std::fclose( fp );
		return sum;
	}

	// The whole file read, then every number after the first `skip` bytes
	// parsed with std::from_chars.
	double FromCharsLoop( const std::string &name , std::size_t skip=0 )
	{
		std::FILE *fp = std::fopen( name.c_str() , "rb" );
		std::fseek( fp , 0 , SEEK_END );
		long size = std::ftell( fp );
		std::fseek( fp , 0 , SEEK_SET );
		std::vector< char > text( size );
		if( std::fread( text.data() , 1 , size , fp )!=(std::size_t)size ) std::abort();
		std::fclose( fp );
		const char *p = text.data() + skip , *end = text.data() + size;
		double sum = 0 , v;
		// std::from_chars does not skip leading white space, so each turn first steps over blanks
		// and line ends. The line end after the last number brings p to `end`, the normal way out.
		while( p<end )
		{
			while( p<end && ( *p==' ' || *p=='\n' ) ) p++;
			if( p==end ) break;
			std::from_chars_result r = std::from_chars( p , end , v );
			if( r.ec!=std::errc() ) break;
			sum += v , p = r.ptr;
		}
		return sum;
	}

	// Reads through the stream interface, as the reconstruction does. The
	// consumer only folds one word of each vertex in (an integer xor, so that
	// no floating-point dependency chain is timed in place of the reader).
	std::uint32_t ReadAll( InputDataStream< PN::VertexType > &stream )
	{
		PN::VertexType v;
		std::uint32_t sum = 0;
		std::size_t n = 0;
		while( stream.read( v ) )
		{
			std::uint32_t bits;
			std::memcpy( &bits , &v.get<0>()[0] , sizeof(bits) );
			sum ^= bits , n++;
		}
		// A reader that stops early or returns extra vertices would report a false rate, so a
		// wrong count ends the program.
		if( n!=PointCount ) std::abort();
		return sum;
	}

	// The writer's numbers formatted as it formats them ("%g" and a blank,
	// a line end a vertex) with std::to_chars into a 1 MiB buffer, written with fwrite.
	std::size_t ToCharsLoop( const std::string &name , const std::vector< float > &values )
	{
		std::FILE *fp = std::fopen( name.c_str() , "wb" );
		std::vector< char > buffer( 1<<20 );
		// The blank and the line end after a number are stored without a check of their own; the
		// 256 bytes kept free past `limit` leave room for them.
		char *out = buffer.data() , *limit = out + buffer.size() - 256;
		std::size_t total = 0;
		for( std::size_t i=0 ; i<values.size() ; i++ )
		{
			out = std::to_chars( out , limit , (double)values[i] , std::chars_format::general , 6 ).ptr;
			*out++ = ' ';
			if( i%6==5 ) *out++ = '\n';
			if( out>=limit ){ total += std::fwrite( buffer.data() , 1 , out-buffer.data() , fp ) ; out = buffer.data(); }
		}
		total += std::fwrite( buffer.data() , 1 , out-buffer.data() , fp );
		std::fclose( fp );
		return total;
	}

	// Called after the timing loop, when the iteration count is complete. The library turns the
	// total into items_per_second, which Reporter collects.
	void SetRate( benchmark::State &state ){ state.SetItemsProcessed( (int64_t)( state.iterations()*PointCount ) ); }
}

static void BM_RawPackedBinary( benchmark::State &state ){ for( auto _ : state ) benchmark::DoNotOptimize( RawRead( TheFiles->packed ) ) ; SetRate( state ); }
static void BM_PackedBinaryReader( benchmark::State &state )
{
	PN factory = Factory();
	// The stream is built inside the loop, so its construction is timed and each iteration starts
	// at the first point; the factory is built once, outside the timing.
	for( auto _ : state ){ BinaryInputDataStream< PN > stream( TheFiles->packed.c_str() , factory ) ; benchmark::DoNotOptimize( ReadAll( stream ) ); }
	SetRate( state );
}
static void BM_RawBinaryPLY( benchmark::State &state ){ for( auto _ : state ) benchmark::DoNotOptimize( RawRead( TheFiles->ply ) ) ; SetRate( state ); }
static void BM_BinaryPLYReader( benchmark::State &state )
{
	PN factory = Factory();
	for( auto _ : state ){ PLYInputDataStream< PN > stream( TheFiles->ply.c_str() , factory ) ; benchmark::DoNotOptimize( ReadAll( stream ) ); }
	SetRate( state );
}
static void BM_FromCharsText( benchmark::State &state ){ for( auto _ : state ) benchmark::DoNotOptimize( FromCharsLoop( TheFiles->text ) ) ; SetRate( state ); }
static void BM_ASCIIReader( benchmark::State &state )
{
	PN factory = Factory();
	for( auto _ : state ){ ASCIIInputDataStream< PN > stream( TheFiles->text.c_str() , factory ) ; benchmark::DoNotOptimize( ReadAll( stream ) ); }
	SetRate( state );
}

// Without the skip the loop would stop at once on the word `ply`, and only the file read would be
// timed.
static void BM_FromCharsASCIIPLY( benchmark::State &state ){ for( auto _ : state ) benchmark::DoNotOptimize( FromCharsLoop( TheFiles->asciiPly , TheFiles->asciiHeader ) ) ; SetRate( state ); }
static void BM_ASCIIPLYReader( benchmark::State &state )
{
	PN factory = Factory();
	for( auto _ : state ){ PLYInputDataStream< PN > stream( TheFiles->asciiPly.c_str() , factory ) ; benchmark::DoNotOptimize( ReadAll( stream ) ); }
	SetRate( state );
}
static void BM_ToCharsASCIIPLY( benchmark::State &state ){ for( auto _ : state ) benchmark::DoNotOptimize( ToCharsLoop( TheFiles->written , TheFiles->values ) ) ; SetRate( state ); }
static void BM_ASCIIPLYWriter( benchmark::State &state )
{
	// Made before the loop so that the copying is not timed. The two streams are rebuilt in each
	// iteration because a write consumes them.
	const std::vector< PN::VertexType > vertices = TheFiles->Vertices();
	const std::vector< std::vector< int > > none;
	for( auto _ : state )
	{
		VectorBackedInputDataStream< PN::VertexType > vStream( vertices );
		VectorBackedInputDataStream< std::vector< int > > pStream( none );
		PLY::Write( TheFiles->written , Factory() , vertices.size() , 0 , vStream , pStream , PLY_ASCII , {} );
	}
	SetRate( state );
}

BENCHMARK( BM_RawPackedBinary )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PackedBinaryReader )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_RawBinaryPLY )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_BinaryPLYReader )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_FromCharsText )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_ASCIIReader )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_FromCharsASCIIPLY )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_ASCIIPLYReader )->Unit( benchmark::kMillisecond );
// On wall-clock time like the writer it is compared with: a ratio of rates taken on different
// clocks would mean nothing.
BENCHMARK( BM_ToCharsASCIIPLY )->Unit( benchmark::kMillisecond )->UseRealTime();
// The writer encodes and writes on worker threads: its time is wall-clock time.
BENCHMARK( BM_ASCIIPLYWriter )->Unit( benchmark::kMillisecond )->UseRealTime();

namespace
{
	// Keeps the points-per-second figure of every run for the summary.
	struct Reporter : public benchmark::ConsoleReporter
	{
		std::map< std::string , double > rates;
		void ReportRuns( const std::vector< Run > &runs ) override
		{
			// One figure per benchmark: the median when repetitions are asked for.
			for( const Run &r : runs ) if( r.aggregate_name.empty() || r.aggregate_name=="median" )
			{
				auto it = r.counters.find( "items_per_second" );
				// Keyed by the function name alone, without suffixes such as /real_time, so that
				// main finds it by the plain name. A later entry replaces an earlier one, which
				// leaves the median when there are repetitions.
				if( it!=r.counters.end() ) rates[ r.run_name.function_name ] = it->second;
			}
			ConsoleReporter::ReportRuns( runs );
		}
	};
}

int main( int argc , char **argv )
{
	benchmark::Initialize( &argc , argv );
	// Built after Initialize, so that a --help run exits before the files are written.
	Files files;
	TheFiles = &files;
	Reporter reporter;
	benchmark::RunSpecifiedBenchmarks( &reporter );
	auto rate = [&]( const char *name ){ auto it = reporter.rates.find( name ) ; return it==reporter.rates.end() ? 0. : it->second; };
	// `reader` and `baseline` must match the registered function names exactly; a name with no
	// recorded rate, as after a filter, counts as 0.
	struct Line { const char *what , *reader , *baseline; double goal; };
	const Line lines[] =
	{
		{ "packed binary" , "BM_PackedBinaryReader" , "BM_RawPackedBinary" , 0.5 } ,
		{ "binary PLY" , "BM_BinaryPLYReader" , "BM_RawBinaryPLY" , 0.5 } ,
		{ "ASCII text" , "BM_ASCIIReader" , "BM_FromCharsText" , 0.5 } ,
		{ "ASCII PLY" , "BM_ASCIIPLYReader" , "BM_FromCharsASCIIPLY" , 0.5 } ,
		{ "ASCII PLY out" , "BM_ASCIIPLYWriter" , "BM_ToCharsASCIIPLY" , 0.5 } ,
	};
	std::printf( "\n%-14s %16s %16s %8s %6s\n" , "input" , "reader pts/s" , "baseline pts/s" , "ratio" , "goal" );
	for( const Line &l : lines )
	{
		double r = rate( l.reader ) , b = rate( l.baseline );
		// A reader at 4e6 points a second against a baseline at 1e7 gives 0.400, which is under
		// 0.5 and marked. A missing baseline prints a ratio of 0 and is marked too, without a
		// division by zero.
		std::printf( "%-14s %16.3e %16.3e %8.3f %6.2f%s\n" , l.what , r , b , b>0 ? r/b : 0. , l.goal , b>0 && r/b>=l.goal ? "" : "  (below goal)" );
	}
	benchmark::Shutdown();
	return 0;
}
