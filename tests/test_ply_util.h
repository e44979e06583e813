// Small helpers of the PLY and vertex factory tests: a scratch directory and
// whole-file reads and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <unistd.h>

namespace PlyTest
{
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
