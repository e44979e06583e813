// Small helpers of the PLY and vertex factory tests (and the mesh-write
// bench): a scratch directory, whole-file reads and writes, and a stream
// that offers its single reads alone.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <unistd.h>

#include "DataStream.h"

namespace PlyTest
{
	// A stream's single reads only, hiding the runs a store offers.
	template< typename Data >
	struct SingleReads : public Sorvane::InputDataStream< Data >
	{
		using Sorvane::InputDataStream< Data >::read;
		explicit SingleReads( Sorvane::InputDataStream< Data > &s ) : stream( s ){}
		void reset( void ) override { stream.reset(); }
		bool read( Data &d ) override { return stream.read( d ); }
		Sorvane::InputDataStream< Data > &stream;
	};

	// A fresh directory under the system's temporary directory, removed with the object.
	struct ScratchDir
	{
		std::filesystem::path path;
		ScratchDir( void )
		{
			std::random_device rd;
			path = std::filesystem::temp_directory_path() / ( "sorvane_ply_test_" + std::to_string( ::getpid() ) + "_" + std::to_string( rd() ) );
			std::filesystem::create_directories( path );
		}
		~ScratchDir( void ){ std::error_code ec ; std::filesystem::remove_all( path , ec ); }
		std::string file( const std::string &name ) const { return ( path / name ).string(); }
	};

	inline void WriteFile( const std::string &name , const std::string &bytes )
	{
		std::ofstream out( name , std::ios::binary );
		out.write( bytes.data() , (std::streamsize)bytes.size() );
	}

	inline std::string ReadFile( const std::string &name )
	{
		std::ifstream in( name , std::ios::binary );
		return std::string( std::istreambuf_iterator< char >( in ) , std::istreambuf_iterator< char >() );
	}

	template< typename T > std::string Bytes( const T &v ){ return std::string( (const char *)&v , sizeof(T) ); }
}
