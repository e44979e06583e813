/*
 * Writes a three-dimensional float grid to disk, text header first and raw samples after it, with
 * one success flag that stops further output at the first failure and is reported only once the
 * file has been closed.
 */
#include "RegularGrid.h"

#include <cstdio>

#include "MyMiscellany.h"

namespace Sorvane
{
	const std::string RegularGrid< float , 3 >::TypeNames[6] = { "CHAR" , "UNSIGNED_CHAR" , "INT" , "UNSIGNED_INT" , "FLOAT" , "DOUBLE" };

	void RegularGrid< float , 3 >::Write( std::string fileName , const unsigned int res[3] , const float *values , const FixedMatrix< float , 4 > &gridToWorld )
	{
		std::FILE *file = std::fopen( fileName.c_str() , "wb" );
		if( !file ) SV_ERROR( "Failed to open grid file for writing: " , fileName );
		bool ok = std::fprintf( file , "G%d\n" , 3 )>=0 && std::fprintf( file , "%d %s\n" , 1 , TypeName().c_str() )>=0;
		for( int i=0 ; i<3 && ok ; i++ ) ok = std::fprintf( file , "%u%s" , res[i] , i==2 ? "\n" : " " )>=0;
		for( int i=0 ; i<4 && ok ; i++ ) for( int j=0 ; j<4 && ok ; j++ ) ok = std::fprintf( file , "%f%s" , (double)gridToWorld( i , j ) , j==3 ? "\n" : " " )>=0;
		const std::uint64_t count = SampleCount( res );
		// A zero resolution makes count 0, so the file ends after the header and values is not
		// read; for 2x3x4 fwrite must report 24 elements.
		if( ok && count ) ok = std::fwrite( values , sizeof(float) , (std::size_t)count , file )==count;
		// A full disk may show only when the buffers are flushed.
		if( std::fclose( file )!=0 ) ok = false;
		if( !ok ) SV_ERROR( "Failed to write grid file: " , fileName );
	}
}
