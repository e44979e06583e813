/*
 * Creates a temporary file that has no name once open, for a stream to write and read back, and
 * closes it on destruction if owned.
 */
#include "Reconstructors.streams.h"

#include <cstdlib>
#include <stdio.h>
#include <unistd.h>

namespace Sorvane
{
	namespace Reconstructor
	{
		FileBackedReadWriteStream::FileDescription::FileDescription( const std::string &tempDir )
		{
			std::string dir = tempDir;
			if( dir.empty() )
			{
				const char *env = std::getenv( "TMPDIR" );
				dir = ( env && *env ) ? env : "/tmp";
			}
			// A lone "/" is kept; "/tmp/" becomes "/tmp".
			if( dir.size()>1 && dir.back()=='/' ) dir.pop_back();
			std::string pattern = dir + "/SV_XXXXXX";
			// mkstemp replaces the X's in place, so it needs a writable, null-terminated copy.
			std::vector< char > name( pattern.begin() , pattern.end() );
			name.push_back( 0 );
			int fd = mkstemp( name.data() );
			if( fd<0 ) SV_ERROR( "Failed to open temporary file" );
			// Anonymous from now on: the file goes away when it is closed.
			unlink( name.data() );
			fp = fdopen( fd , "w+b" );
			// No FILE has taken over the descriptor yet, so fclose cannot release it.
			if( !fp ){ close( fd ) ; SV_ERROR( "Failed to open temporary file" ); }
			owned = true;
		}

		FileBackedReadWriteStream::FileDescription::~FileDescription( void )
		{
			if( owned && fp ) std::fclose( fp );
			fp = nullptr;
		}
	}
}
