// libFuzzer target for the three point readers, each against the factory's
// own read loop: the binary reader against readBinary, the text reader
// against readASCII, the PLY reader against the file object's item-by-item
// reads. Any difference in the vertices delivered, or in whether a fatal
// error ends the reading, aborts. Not part of the CMake build; build with clang:
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -ISrc \
//     fuzz/point_readers_fuzz.cpp Src/PlyFile.cpp Src/VertexFactory.cpp \
//     Src/WorkerThread.cpp -o point_readers_fuzz
//   ./point_readers_fuzz -max_total_time=60 -detect_leaks=0 -rss_limit_mb=1024 fuzz/corpus/point_readers_fuzz
// The first byte of an input picks the reader and the vertex type, the rest
// is the file. Fatal errors throw here, as in the PLY target.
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
#include "VertexFactory.h"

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
namespace VF = Sorvane::VertexFactory;

namespace
{
	using Pos = VF::PositionFactory< float , 3 >;
	using Nrm = VF::NormalFactory< float , 3 >;
	using PN  = VF::Factory< float , Pos , Nrm >;
	using PNC = VF::Factory< float , Pos , VF::Factory< float , Nrm , VF::RGBColorFactory< float > > >;
	using PND = VF::Factory< float , Pos , VF::Factory< float , Nrm , VF::DynamicFactory< float > > >;
	using PN64 = VF::Factory< double , VF::PositionFactory< double , 3 > , VF::NormalFactory< double , 3 > >;

	PN MakePN( void ){ return PN( Pos() , Nrm() ); }
	// Positions as doubles in the file: the binary readers convert.
	PN MakePNDouble( void ){ return PN( Pos( VF::DOUBLE ) , Nrm( VF::UCHAR ) ); }
	PNC MakePNC( void ){ return PNC( Pos() , VF::Factory< float , Nrm , VF::RGBColorFactory< float > >( Nrm() , VF::RGBColorFactory< float >() ) ); }
	PND MakePND( void )
	{
		std::vector< PlyProperty > properties = { PlyProperty( "quality" , PLY_FLOAT , PLY_FLOAT , 0 ) , PlyProperty( "confidence" , PLY_UCHAR , PLY_FLOAT , 0 ) };
		return PND( Pos() , VF::Factory< float , Nrm , VF::DynamicFactory< float > >( Nrm() , VF::DynamicFactory< float >( properties ) ) );
	}
	PN64 MakePN64( void ){ return PN64( VF::PositionFactory< double , 3 >() , VF::NormalFactory< double , 3 >() ); }

	std::string TempName( void )
	{
		return ( std::filesystem::temp_directory_path() / ( "sorvane_point_readers_fuzz_" + std::to_string( ::getpid() ) + ".ply" ) ).string();
	}

	// What a reader delivered: the packed vertices, and whether a fatal
	// error ended it (before or after the last of them).
	struct Delivery
	{
		std::vector< std::vector< char > > vertices;
		bool failed = false;
		bool operator == ( const Delivery &d ) const { return failed==d.failed && vertices==d.vertices; }
	};

	// Each read is taken whole, then a few more after the first that fails,
	// which must go on from where the factory's loop would.
	template< typename Factory , typename Read >
	void Collect( const Factory &factory , Delivery &delivery , Read read )
	{
		try
		{
			unsigned int misses = 0;
			for( std::size_t n=0 ; n<100000 && misses<3 ; n++ )
			{
				typename Factory::VertexType v = factory.makeVertex();
				if( !read( v ) ){ misses++ ; delivery.vertices.emplace_back() ; continue; }
				std::vector< char > bytes( factory.bufferSize() );
				factory.toBuffer( v , bytes.data() );
				delivery.vertices.push_back( std::move( bytes ) );
			}
		}
		catch( const FatalError & ){ delivery.failed = true; }
	}

	template< typename Factory >
	void CompareBinary( const std::string &name , const Factory &factory )
	{
		Delivery stream , oracle;
		try
		{
			BinaryInputDataStream< Factory > reader( name.c_str() , factory );
			Collect( factory , stream , [&]( typename Factory::VertexType &v ){ return reader.read( v ); } );
		}
		catch( const FatalError & ){ stream.failed = true; }
		std::FILE *fp = std::fopen( name.c_str() , "rb" );
		if( !fp ) std::abort();
		Collect( factory , oracle , [&]( typename Factory::VertexType &v ){ return factory.readBinary( fp , v ); } );
		std::fclose( fp );
		if( !( stream==oracle ) ) std::abort();
	}

	template< typename Factory >
	void CompareText( const std::string &name , const Factory &factory )
	{
		Delivery stream , oracle;
		try
		{
			ASCIIInputDataStream< Factory > reader( name.c_str() , factory );
			Collect( factory , stream , [&]( typename Factory::VertexType &v ){ return reader.read( v ); } );
		}
		catch( const FatalError & ){ stream.failed = true; }
		std::FILE *fp = std::fopen( name.c_str() , "r" );
		if( !fp ) std::abort();
		Collect( factory , oracle , [&]( typename Factory::VertexType &v ){ return factory.readASCII( fp , v ); } );
		std::fclose( fp );
		if( !( stream==oracle ) ) std::abort();
	}

	// The PLY reader's set-up, then its items one get_element at a time.
	template< typename Factory >
	void ReadItemByItem( const std::string &name , const Factory &factory , Delivery &delivery )
	{
		try
		{
			std::vector< std::string > elements;
			int fileType;
			float version;
			std::unique_ptr< PlyFile > ply( PlyFile::open_for_reading( name , elements , fileType , version ) );
			if( !ply ) throw FatalError();
			std::size_t count = 0;
			bool found = false;
			for( const std::string &e : elements ) if( e=="vertex" )
			{
				if( ply->get_element_description( e , count ).empty() ) throw FatalError();
				found = true;
				const bool isStatic = factory.isStaticallyAllocated();
				std::unique_ptr< bool[] > flags( new bool[ std::max< unsigned int >( factory.plyReadPropertyCount() , 1 ) ] );
				for( unsigned int i=0 ; i<factory.plyReadPropertyCount() ; i++ ) flags[i] = ply->get_property( e , isStatic ? factory.plyStaticReadProperty( i ) : factory.plyReadProperty( i ) )!=0;
				if( !factory.plyValidReadProperties( flags.get() ) ) throw FatalError();
			}
			if( !found || !ply->skip_elements_before( "vertex" ) ) throw FatalError();
			ply->current_element = ply->find_element( "vertex" );
			std::vector< char > buffer( factory.bufferSize() );
			std::size_t n = 0;
			Collect( factory , delivery , [&]( typename Factory::VertexType &v )
			{
				if( n==count ) return false;
				n++;
				if( factory.isStaticallyAllocated() ) ply->get_element( &v );
				else{ ply->get_element( buffer.data() ) ; factory.fromBuffer( buffer.data() , v ); }
				return true;
			} );
		}
		catch( const FatalError & ){ delivery.failed = true; }
	}

	template< typename Factory >
	void ComparePLY( const std::string &name , const Factory &factory )
	{
		Delivery stream , oracle;
		try
		{
			PLYInputDataStream< Factory > reader( name.c_str() , factory );
			Collect( factory , stream , [&]( typename Factory::VertexType &v ){ return reader.read( v ); } );
			// A second pass gives the same vertices.
			Delivery again;
			reader.reset();
			Collect( factory , again , [&]( typename Factory::VertexType &v ){ return reader.read( v ); } );
			if( !( again==stream ) ) std::abort();
		}
		catch( const FatalError & ){ stream.failed = true; }
		ReadItemByItem( name , factory , oracle );
		if( !( stream==oracle ) ) std::abort();
	}

	template< typename Factory >
	void Compare( int reader , const std::string &name , const Factory &factory )
	{
		switch( reader )
		{
			case 0: CompareBinary( name , factory ) ; break;
			case 1: CompareText( name , factory ) ; break;
			default: ComparePLY( name , factory ) ; break;
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data , std::size_t size )
{
	static const std::string name = TempName();
	if( !size ) return 0;
	{
		std::FILE *fp = std::fopen( name.c_str() , "wb" );
		if( !fp ) return 0;
		std::fwrite( data+1 , 1 , size-1 , fp );
		std::fclose( fp );
	}
	const int reader = data[0]%3 , type = ( data[0]/3 )%5;
	switch( type )
	{
		case 0: Compare( reader , name , MakePN() ) ; break;
		case 1: Compare( reader , name , MakePNC() ) ; break;
		case 2: Compare( reader , name , MakePND() ) ; break;
		case 3: Compare( reader , name , MakePN64() ) ; break;
		default: Compare( reader , name , MakePNDouble() ) ; break;
	}
	return 0;
}
