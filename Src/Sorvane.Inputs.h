// The inputs of one run of the program: the name rules of the input file,
// the transform file, the oriented points as a stream (optionally read into
// memory first) and the envelope mesh.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "DataStream.h"
#include "Geometry.h"
#include "MyMiscellany.h"
#include "Ply.h"
#include "Reconstructors.streams.h"
#include "Simplex.h"
#include "VertexFactory.h"

namespace Sorvane
{
	namespace Application
	{
		// The last non-empty piece of the name split at every '.'; a name
		// without a dot is its own extension, and a name of dots only (or an
		// empty name) has none. Folders play no part.
		inline std::string GetFileExtension( const std::string &name )
		{
			std::size_t end = name.size();
			while( end>0 && name[end-1]=='.' ) end--;
			if( !end ) return std::string();
			std::size_t begin = name.rfind( '.' , end-1 );
			begin = begin==std::string::npos ? 0 : begin+1;
			return name.substr( begin , end-begin );
		}

		inline bool EqualIgnoringCase( const std::string &a , const std::string &b )
		{
			if( a.size()!=b.size() ) return false;
			for( std::size_t i=0 ; i<a.size() ; i++ )
			{
				auto lower = []( char c ){ return ( c>='A' && c<='Z' ) ? (char)( c-'A'+'a' ) : c; };
				if( lower( a[i] )!=lower( b[i] ) ) return false;
			}
			return true;
		}

		inline bool IsPlyName( const std::string &name ){ return EqualIgnoringCase( GetFileExtension( name ) , "ply" ); }

		// The input streams rewind or reopen their file for every pass over the
		// samples, which a pipe, a FIFO or a terminal cannot do. Names that do
		// not exist count as seekable: their stream reports the failure.
		inline bool IsSeekableInput( const char *fileName )
		{
			struct stat s;
			if( stat( fileName , &s ) ) return true;
			return S_ISREG( s.st_mode ) || S_ISDIR( s.st_mode ) || S_ISBLK( s.st_mode );
		}

		// Sixteen numbers, column by column. A missing file only warns and
		// leaves the identity; fewer than sixteen numbers, non-finite entries,
		// a bottom row other than (0,0,0,1) or a singular linear part are
		// fatal, since every sample and normal would be corrupted otherwise.
		inline FixedMatrix< float , 4 > ReadTransform( const char *fileName )
		{
			FixedMatrix< float , 4 > xForm = FixedMatrix< float , 4 >::Identity();
			std::FILE *fp = std::fopen( fileName , "r" );
			if( !fp )
			{
				SV_WARNING( "Could not read x-form from: " , fileName );
				return xForm;
			}
			for( unsigned int i=0 ; i<16 ; i++ )
			{
				float value;
				if( std::fscanf( fp , " %f " , &value )!=1 ){ std::fclose( fp ) ; SV_ERROR( "Failed to read xform" ); }
				xForm.coords[i/4][i%4] = value;
			}
			std::fclose( fp );
			Reconstructor::CheckAffineTransform< float , 3 >( xForm );
			return xForm;
		}

		// Reads an envelope (vertices and simplices, as the envelope mesh of
		// the reconstruction holds them): its positions only, other vertex
		// properties being ignored, and its triangles; mapped by the transform
		// when one is given, exactly as the samples are.
		template< class EnvelopeMesh >
		void ReadEnvelope( const char *fileName , const FixedMatrix< float , 4 > *xForm , EnvelopeMesh &envelope )
		{
			std::vector< std::vector< int > > polygons;
			std::vector< std::string > comments;
			int fileType;
			PLY::ReadPolygons( fileName , PLY::Compositions::Pos() , envelope.vertices , polygons , fileType , comments );
			envelope.simplices.resize( polygons.size() );
			for( std::size_t i=0 ; i<polygons.size() ; i++ )
			{
				if( polygons[i].size()!=3 ) SV_ERROR( "Not a simplex" );
				for( unsigned int k=0 ; k<3 ; k++ ) envelope.simplices[i][k] = polygons[i][k];
			}
			if( xForm ) for( Point< float , 3 > &v : envelope.vertices ) v = Reconstructor::ApplyAffine< float , 3 >( *xForm , v );
		}

		// The oriented points of `--in` as one stream of the input factory's
		// vertices, chosen by the name's extension: "bnpts" packed binary,
		// "ply" the vertex element of a PLY file, anything else text. Read into
		// memory first when asked, and always when the file cannot be read
		// twice (a pipe, a FIFO, a terminal), so that every pass sees it all.
		template< class InputFactory >
		struct InputPoints
		{
			using Vertex = typename InputFactory::VertexType;

			InputPoints( const char *fileName , const InputFactory &factory , bool inCore )
			{
				const std::string extension = GetFileExtension( fileName );
				if( EqualIgnoringCase( extension , "bnpts" ) ) _file = std::make_unique< BinaryInputDataStream< InputFactory > >( fileName , factory );
				else if( EqualIgnoringCase( extension , "ply" ) ) _file = std::make_unique< PLYInputDataStream< InputFactory > >( fileName , factory );
				else _file = std::make_unique< ASCIIInputDataStream< InputFactory > >( fileName , factory );
				_inCore = inCore || !IsSeekableInput( fileName );
				if( _inCore )
				{
					Vertex v = factory.makeVertex();
					while( _file->read( v ) ) samples.push_back( v );
					_file.reset();
					_memory = std::make_unique< VectorBackedInputDataStream< Vertex > >( samples );
				}
			}

			bool inCore( void ) const { return _inCore; }
			InputDataStream< Vertex > &stream( void ){ return _inCore ? static_cast< InputDataStream< Vertex > & >( *_memory ) : *_file; }
			// Closes the file or drops the stream over the samples; the samples stay.
			void releaseStream( void ){ _file.reset() ; _memory.reset(); }

			// The points read into memory (empty unless in core).
			std::vector< Vertex > samples;
		protected:
			bool _inCore = false;
			std::unique_ptr< InputDataStream< Vertex > > _file;
			std::unique_ptr< VectorBackedInputDataStream< Vertex > > _memory;
		};
	}
}
