// Shared helpers of the tests that run the program: a run with its status
// and both outputs, a scratch folder of input files, small PLY inputs, and
// the check of one "[ERROR]" block.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace ProgramTest
{
	struct Outcome { int status ; std::string out , err; };

	inline std::string Quote( const std::string &s )
	{
		std::string q = "'";
		for( char c : s ) q += c=='\'' ? std::string( "'\\''" ) : std::string( 1 , c );
		return q + "'";
	}

	inline std::string Slurp( const std::filesystem::path &p ){ std::ifstream f( p ) ; std::stringstream s ; s << f.rdbuf() ; return s.str(); }

	// Standard input comes from stdinFile when one is named. The program runs
	// without a wait policy of the caller's, so it takes its own re-execution.
	inline Outcome Execute( const std::vector< std::string > &args , const std::string &stdinFile = std::string() )
	{
		static int counter = 0;
		const std::filesystem::path dir = std::filesystem::temp_directory_path() / ( "sorvane_program_test_" + std::to_string( getpid() ) + "_" + std::to_string( counter++ ) );
		std::filesystem::create_directories( dir );
		std::string command = "env -u OMP_WAIT_POLICY " + Quote( SORVANE_BINARY );
		for( const std::string &a : args ) command.append( " " ).append( Quote( a ) );
		if( !stdinFile.empty() ) command.append( " < " ).append( Quote( stdinFile ) );
		command.append( " > " ).append( Quote( ( dir / "out" ).string() ) ).append( " 2> " ).append( Quote( ( dir / "err" ).string() ) );
		int raw = std::system( command.c_str() );
		Outcome run{ WIFEXITED( raw ) ? WEXITSTATUS( raw ) : -1 , Slurp( dir / "out" ) , Slurp( dir / "err" ) };
		std::filesystem::remove_all( dir );
		return run;
	}

	inline int Count( const std::string &text , const std::string &what )
	{
		int n = 0;
		for( std::size_t p=text.find( what ) ; p!=std::string::npos ; p=text.find( what , p+1 ) ) n++;
		return n;
	}

	// A scratch folder of input files for one test.
	struct Inputs
	{
		std::filesystem::path dir;
		Inputs( void )
		{
			static int counter = 0;
			dir = std::filesystem::temp_directory_path() / ( "sorvane_program_inputs_" + std::to_string( getpid() ) + "_" + std::to_string( counter++ ) );
			std::filesystem::create_directories( dir );
		}
		~Inputs( void ){ std::error_code ec ; std::filesystem::remove_all( dir , ec ); }
		std::string write( const std::string &name , const std::string &bytes ) const
		{
			const std::string path = ( dir / name ).string();
			std::ofstream( path , std::ios::binary ) << bytes;
			return path;
		}
		std::string path( const std::string &name ) const { return ( dir / name ).string(); }
	};

	inline std::string AsciiPly( const std::string &properties , const std::string &rows , int count )
	{
		std::string s = "ply\nformat ascii 1.0\nelement vertex " + std::to_string( count ) + "\n";
		std::istringstream names( properties );
		for( std::string n ; names >> n ; ) s += "property float " + n + "\n";
		return s + "end_header\n" + rows;
	}

	// One "[ERROR]" block whose message line is the given one.
	inline ::testing::AssertionResult OneError( const Outcome &run , const std::string &message )
	{
		if( run.status!=1 ) return ::testing::AssertionFailure() << "status " << run.status << "\n" << run.err;
		const std::size_t at = run.err.find( "[ERROR] " );
		if( at==std::string::npos || Count( run.err , "[ERROR] " )!=1 ) return ::testing::AssertionFailure() << run.err;
		const std::string block = run.err.substr( at );
		if( Count( block , "\n" )!=3 || block.find( "\n        " + message )==std::string::npos ) return ::testing::AssertionFailure() << run.err;
		return ::testing::AssertionSuccess();
	}
}
