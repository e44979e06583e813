// libFuzzer target for the PLY header and body reader, and for writing back
// what was read. Built with clang by .ci/fuzz (-DSORVANE_FUZZ=ON), which runs
// it for a minute from the seeds in fuzz/corpus/ply_fuzz/; the first byte of
// an input picks the write format, the rest is the file.
// Fatal errors are the reader's answer to a bad file: here they throw instead
// of ending the process, so that the fuzzer goes on. Leak detection is off
// because an unwound fatal error leaves what the process would have freed at
// exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "DataStream.h"
#include "Ply.h"

namespace
{
	struct FatalError {};
}

// The foundation's message functions, replaced for the fuzzer.
namespace Sorvane
{
	std::string TrimFunctionName( const std::string &prettyFunction ){ return prettyFunction; }
	namespace Internal
	{
		void EmitWarning( const std::string & ){}
		[[noreturn]] void EmitError( const std::string & ){ throw FatalError(); }
		ActiveLoop::ActiveLoop( void ){}
		ActiveLoop::~ActiveLoop( void ){}
	}
}

using namespace Sorvane;

namespace
{
	std::string TempName( const char *suffix )
	{
		return ( std::filesystem::temp_directory_path() / ( "sorvane_ply_fuzz_" + std::to_string( ::getpid() ) + suffix ) ).string();
	}

	// A kept block and the item arrays of the lists it keeps.
	void FreeBlock( void *block , const PlyOtherProperties &other )
	{
		if( !block ) return;
		for( const PlyProperty &p : other.properties ) if( p.list ){ void *array ; std::memcpy( &array , (char *)block + p.offset , sizeof(void *) ) ; std::free( array ); }
		std::free( block );
	}

	// Reads every element item by item: "vertex" bound to positions, "face"
	// to its indices, the others kept whole.
	void ReadItems( const std::string &name )
	{
		std::vector< std::string > elements;
		int fileType;
		float version;
		std::unique_ptr< PlyFile > ply( PlyFile::open_for_reading( name , elements , fileType , version ) );
		if( !ply ) return;
		const PLY::Compositions::Pos position;
		for( const std::string &element : elements )
		{
			std::size_t count = 0;
			if( ply->get_element_description( element , count ).empty() ) return;
			if( element=="vertex" )
			{
				// Bound to a record that also keeps the unbound properties: the
				// block's address lands at byte 0, the position at 8.
				for( unsigned int i=0 ; i<3 ; i++ ){ PlyProperty p = position.plyStaticReadProperty( i ) ; p.offset += 8 ; ply->get_property( element , p ); }
				ply->get_property( element , PlyProperty( "nx" , PLY_FLOAT , PLY_FLOAT , 20 ) );
				PlyOtherProperties other;
				ply->set_other_properties( element , other );
				for( std::size_t i=0 ; i<count ; i++ )
				{
					struct { void *block ; float x , y , z , nx; } record = {};
					// The kept block is the caller's as soon as it is stored, even when the item then fails.
					try{ ply->get_element( &record ); }
					catch( const FatalError & ){ FreeBlock( record.block , other ) ; throw; }
					FreeBlock( record.block , other );
				}
			}
			else if( element=="face" )
			{
				ply->get_property( element , PLY::FaceProperty() );
				for( std::size_t i=0 ; i<count ; i++ )
				{
					PLY::Face face;
					try{ ply->get_element( &face ); }
					catch( const FatalError & ){ std::free( face.vertices ) ; throw; }
					std::free( face.vertices );
				}
			}
			else ply->get_other_element( element , count );
		}
	}

	// Reads the mesh, writes it in the encoding the first byte picks, reads it
	// back and requires the same mesh.
	void RoundTrip( const std::string &name , const std::string &copy , int fileType )
	{
		const PLY::Compositions::Pos position;
		std::vector< Point< float , 3 > > vertices , vertices2;
		std::vector< std::vector< int > > polygons , polygons2;
		std::vector< std::string > comments;
		int type;
		PLY::ReadPolygons( name , position , vertices , polygons , type , comments );
		VectorBackedInputDataStream< Point< float , 3 > > vStream( vertices );
		VectorBackedInputDataStream< std::vector< int > > pStream( polygons );
		PLY::Write( copy , position , vertices.size() , polygons.size() , vStream , pStream , fileType , comments );
		std::vector< std::string > comments2;
		PLY::ReadPolygons( copy , position , vertices2 , polygons2 , type , comments2 );
		if( polygons2!=polygons || vertices2.size()!=vertices.size() ) std::abort();
		// Binary copies keep every bit; ascii keeps six significant digits.
		if( fileType!=PLY_ASCII ) for( std::size_t i=0 ; i<vertices.size() ; i++ ) for( int d=0 ; d<3 ; d++ )
			if( vertices[i][d]!=vertices2[i][d] && !( vertices[i][d]!=vertices[i][d] && vertices2[i][d]!=vertices2[i][d] ) ) std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data , std::size_t size )
{
	static const std::string name = TempName( ".ply" ) , copy = TempName( "_copy.ply" );
	if( !size ) return 0;
	{
		std::FILE *fp = std::fopen( name.c_str() , "wb" );
		if( !fp ) return 0;
		std::fwrite( data+1 , 1 , size-1 , fp );
		std::fclose( fp );
	}
	try{ ReadItems( name ); }
	catch( const FatalError & ){}
	try{ RoundTrip( name , copy , 1 + data[0]%4 ); }
	catch( const FatalError & ){}
	return 0;
}
