// The three ways the rest of the system uses PLY files: which vertex
// properties an input holds, reading a mesh (the envelope), and writing the
// reconstructed mesh from the output streams.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "DataStream.h"
#include "MyMiscellany.h"
#include "PlyFile.h"
#include "VertexFactory.h"
#include "WorkerThread.h"

namespace Sorvane
{
	namespace PLY
	{
		// Polygons are lists of int vertex indices.
		inline const char *IndexTypeName( void ){ return "int"; }

		// The record of one face: a count and the address of its index array.
		struct Face
		{
			int nr_vertices = 0;
			int *vertices = nullptr;
		};
		static_assert( offsetof( Face , nr_vertices )==0 && offsetof( Face , vertices )==8 , "the face record is a count at byte 0 and an address at byte 8" );

		inline PlyProperty FaceProperty( void ){ return PlyProperty( "vertex_indices" , PLY_INT , PLY_INT , (int)offsetof( Face , vertices ) , 1 , PLY_INT , PLY_INT , (int)offsetof( Face , nr_vertices ) ); }

		// Marks, for every read property of the factory, whether the file's
		// "vertex" element has a property of its name; file properties that no
		// read property names are appended to unprocessed. Returns the file type.
		template< class VertexFactory >
		int ReadVertexHeader( std::string fileName , const VertexFactory &factory , bool *readFlags , std::vector< PlyProperty > &unprocessedProperties , std::size_t &vNum )
		{
			std::vector< std::string > elementNames;
			int fileType;
			float version;
			std::unique_ptr< PlyFile > ply( PlyFile::open_for_reading( fileName , elementNames , fileType , version ) );
			if( !ply ) SV_ERROR( "Failed to open ply file for reading: " , fileName );
			std::vector< PlyProperty > properties = ply->get_element_description( "vertex" , vNum );
			if( properties.empty() ) SV_ERROR( "Failed to get element description: vertex" );

			const unsigned int count = factory.plyReadPropertyCount();
			std::vector< std::string > names( count );
			for( unsigned int i=0 ; i<count ; i++ )
			{
				readFlags[i] = false;
				names[i] = factory.isStaticallyAllocated() ? factory.plyStaticReadProperty( i ).name : factory.plyReadProperty( i ).name;
			}
			for( const PlyProperty &p : properties )
			{
				bool found = false;
				for( unsigned int i=0 ; i<count ; i++ ) if( names[i]==p.name ) readFlags[i] = found = true;
				if( !found ) unprocessedProperties.push_back( p );
			}
			return fileType;
		}

		// Reads the vertices and polygons of a mesh; elements other than
		// "vertex" and "face" are read through and dropped.
		template< class VertexFactory >
		void ReadPolygons( std::string fileName , const VertexFactory &factory , std::vector< typename VertexFactory::VertexType > &vertices , std::vector< std::vector< int > > &polygons , int &fileType , std::vector< std::string > &comments )
		{
			using Vertex = typename VertexFactory::VertexType;
			std::vector< std::string > elementNames;
			float version;
			std::unique_ptr< PlyFile > ply( PlyFile::open_for_reading( fileName , elementNames , fileType , version ) );
			if( !ply ) SV_ERROR( "Could not create ply file for reading: " , fileName );
			for( const std::string &c : ply->comments ) comments.push_back( c );

			for( const std::string &name : elementNames )
			{
				std::size_t count = 0;
				std::vector< PlyProperty > properties = ply->get_element_description( name , count );
				if( properties.empty() ) SV_ERROR( "Could not read element properties: " , name );
				if( name=="vertex" )
				{
					const bool isStatic = factory.isStaticallyAllocated();
					for( unsigned int i=0 ; i<factory.plyReadPropertyCount() ; i++ ) ply->get_property( name , isStatic ? factory.plyStaticReadProperty( i ) : factory.plyReadProperty( i ) );
					// Bound by what the file holds (get_element_description); grown as read.
					vertices.clear();
					vertices.reserve( ply->_reservable( count ) );
					if( isStatic ) for( std::size_t i=0 ; i<count ; i++ )
					{
						vertices.push_back( factory.makeVertex() );
						ply->get_element( &vertices.back() );
					}
					else
					{
						// Values the file lacks keep the defaults of a new vertex.
						std::vector< char > defaults( factory.bufferSize() ) , buffer( factory.bufferSize() );
						factory.toBuffer( factory.makeVertex() , defaults.data() );
						for( std::size_t i=0 ; i<count ; i++ )
						{
							buffer = defaults;
							ply->get_element( buffer.data() );
							Vertex v = factory.makeVertex();
							factory.fromBuffer( buffer.data() , v );
							vertices.push_back( std::move( v ) );
						}
					}
				}
				else if( name=="face" )
				{
					if( !ply->get_property( name , FaceProperty() ) ) SV_ERROR( "Element 'face' has no property 'vertex_indices'" );
					// The caller's polygons keep their storage for the new ones; the
					// list grows as faces are read.
					if( polygons.size()>count ) polygons.resize( count );
					polygons.reserve( ply->_reservable( count ) );
					for( std::size_t i=0 ; i<count ; i++ )
					{
						if( i==polygons.size() ) polygons.emplace_back();
						std::vector< int > &polygon = polygons[i];
						if( ply->_get_int_list( polygon ) ) continue;
						Face face;
						// The index array is ours once read, however the item ends.
						struct Release{ Face &f ; ~Release( void ){ std::free( f.vertices ); } } release{ face };
						ply->get_element( &face );
						polygon.assign( face.vertices , face.vertices + face.nr_vertices );
					}
				}
				else ply->get_other_element( name , count );
			}
		}

		// Writes the mesh: vertexNum vertices read in index order from the
		// vertex stream, then polygonNum polygons. fileType 4 is the machine's
		// own binary byte order. Every write is checked.
		template< class VertexFactory >
		void Write( std::string fileName , const VertexFactory &factory , std::size_t vertexNum , std::size_t polygonNum , InputDataStream< typename VertexFactory::VertexType > &vertexStream , InputDataStream< std::vector< int > > &polygonStream , int fileType , const std::vector< std::string > &comments )
		{
			using Vertex = typename VertexFactory::VertexType;
			if( vertexNum>(std::size_t)INT_MAX ) SV_ERROR( "more vertices than can be represented using " , IndexTypeName() );
			float version;
			std::unique_ptr< PlyFile > ply( PlyFile::open_for_writing( fileName , { "vertex" , "face" } , fileType , version ) );
			if( !ply ) SV_ERROR( "Could not create ply file for writing: " , fileName );

			vertexStream.reset();
			polygonStream.reset();

			const bool isStatic = factory.isStaticallyAllocated();
			ply->element_count( "vertex" , vertexNum );
			for( unsigned int i=0 ; i<factory.plyWritePropertyCount() ; i++ ) ply->describe_property( "vertex" , isStatic ? factory.plyStaticWriteProperty( i ) : factory.plyWriteProperty( i ) );
			ply->element_count( "face" , polygonNum );
			ply->describe_property( "face" , FaceProperty() );
			for( const std::string &c : comments ) ply->comments.push_back( c );
			ply->header_complete();

			// Records go to the file in blocks: while the stream fills one block,
			// a worker thread hands the other to the file, so the caller's
			// stream and the file's encoding and writing overlap. Without a
			// worker thread the blocks are handed over in turn.
			const std::size_t block = 1<<14;
			std::vector< Vertex > vertices[2];
			std::vector< char > buffers[2];
			std::vector< std::vector< int > > polygons[2];
			std::vector< Face > faces[2];
			// Declared after the blocks, so that a caller's exception ends the
			// worker's job before they go.
			std::unique_ptr< WorkerThread > worker;
			try{ worker = std::make_unique< WorkerThread >(); }
			catch( const std::system_error & ){}
			auto handOver = [&]( std::function< void ( void ) > job ){ if( worker ) worker->run( std::move( job ) ) ; else job(); };
			// A failed read is reported once nothing else is writing.
			auto finish = [&]( void ){ if( worker ) worker->wait(); };

			ply->put_element_setup( "vertex" );
			{
				// A stream that reads runs of vertices (in parallel) is read in
				// larger blocks, so that each run gives every sub-store some work.
				BlockInputDataStream< Vertex > *runs = dynamic_cast< BlockInputDataStream< Vertex > * >( &vertexStream );
				const std::size_t vertexBlock = runs ? block<<2 : block;
				const std::size_t recordSize = isStatic ? sizeof(Vertex) : factory.bufferSize();
				const std::size_t n = std::min( vertexNum , vertexBlock );
				for( int b=0 ; b<2 ; b++ ) if( isStatic ) vertices[b].resize( n , factory.makeVertex() ) ; else buffers[b].resize( n*recordSize );
				std::vector< Vertex > staging;
				if( runs && !isStatic ) staging.resize( n , factory.makeVertex() );
				Vertex scratch = factory.makeVertex();
				for( std::size_t i=0 , b=0 ; i<vertexNum ; b^=1 )
				{
					const std::size_t count = std::min( vertexBlock , vertexNum-i );
					if( runs )
					{
						Vertex *records = isStatic ? vertices[b].data() : staging.data();
						const std::size_t got = runs->readBlock( records , count );
						if( got<count ){ finish() ; SV_ERROR( "Failed to read vertex " , i+got , " / " , vertexNum ); }
						if( !isStatic ) for( std::size_t k=0 ; k<count ; k++ ) factory.toBuffer( records[k] , buffers[b].data() + k*recordSize );
					}
					else for( std::size_t k=0 ; k<count ; k++ )
					{
						Vertex &v = isStatic ? vertices[b][k] : scratch;
						v = factory.makeVertex();
						if( !vertexStream.read( v ) ){ finish() ; SV_ERROR( "Failed to read vertex " , i+k , " / " , vertexNum ); }
						if( !isStatic ) factory.toBuffer( v , buffers[b].data() + k*recordSize );
					}
					const void *records = isStatic ? (const void *)vertices[b].data() : (const void *)buffers[b].data();
					handOver( [&ply,records,count,recordSize]( void ){ ply->put_elements( records , count , recordSize ); } );
					i += count;
				}
				finish();
			}

			ply->put_element_setup( "face" );
			// A store that holds the polygons as binary face records in the
			// machine's byte order hands them over as they are.
			PolygonRecordStream *records = ply->file_type==PlyNativeFileType() ? dynamic_cast< PolygonRecordStream * >( &polygonStream ) : nullptr;
			if( records )
			{
				std::vector< char > bytes[2];
				const std::size_t polygonBlock = block<<2;
				for( std::size_t i=0 , b=0 ; i<polygonNum ; b^=1 )
				{
					const std::size_t count = std::min( polygonBlock , polygonNum-i );
					std::uint32_t largest = 0;
					bytes[b].clear();
					const std::size_t got = records->readRecords( bytes[b] , count , largest );
					if( largest>(std::uint32_t)INT_MAX )
					{
						std::size_t k = 0;
						for( const char *r=bytes[b].data() ; ; k++ )
						{
							std::uint32_t n;
							std::memcpy( &n , r , sizeof(n) );
							if( n>(std::uint32_t)INT_MAX ) break;
							r += sizeof(n) + sizeof(int)*(std::size_t)n;
						}
						finish() ; SV_ERROR( "Polygon " , i+k , " has more vertices than can be represented using " , IndexTypeName() );
					}
					if( got<count ){ finish() ; SV_ERROR( "Failed to read polygon " , i+got , " / " , polygonNum ); }
					handOver( [&ply,&bytes=bytes[b]]( void ){ ply->put_binary_items( bytes.data() , bytes.size() ); } );
					i += count;
				}
				finish();
			}
			else
			{
				// The stream fills one block of polygons while the worker points
				// face records into the other.
				for( std::size_t i=0 , b=0 ; i<polygonNum ; b^=1 )
				{
					const std::size_t count = std::min( block , polygonNum-i );
					if( polygons[b].size()<count ) polygons[b].resize( count );
					for( std::size_t k=0 ; k<count ; k++ )
					{
						if( !polygonStream.read( polygons[b][k] ) ){ finish() ; SV_ERROR( "Failed to read polygon " , i+k , " / " , polygonNum ); }
						if( polygons[b][k].size()>(std::size_t)INT_MAX ){ finish() ; SV_ERROR( "Polygon " , i+k , " has more vertices than can be represented using " , IndexTypeName() ); }
					}
					handOver( [&ply,&polygons=polygons[b],&faces=faces[b],count]( void )
					{
						faces.resize( count );
						for( std::size_t k=0 ; k<count ; k++ ) faces[k].nr_vertices = (int)polygons[k].size() , faces[k].vertices = polygons[k].data();
						ply->put_elements( faces.data() , count , sizeof(Face) );
					} );
					i += count;
				}
				finish();
			}
			worker.reset();
			ply->close();
		}
	}

	// The twelve compositions of the mesh output's vertex, instantiated once
	// in Ply.cpp, with the envelope's position factory.
	namespace PLY
	{
		namespace Compositions
		{
			using Pos = VertexFactory::PositionFactory< float , 3 >;
			using Nrm = VertexFactory::NormalFactory< float , 3 >;
			using Val = VertexFactory::ValueFactory< float >;
			using Col = VertexFactory::RGBColorFactory< float >;
			using Dyn = VertexFactory::DynamicFactory< float >;

			using PosNrm       = VertexFactory::Factory< float , Pos , Nrm >;
			using PosVal       = VertexFactory::Factory< float , Pos , Val >;
			using PosNrmVal    = VertexFactory::Factory< float , Pos , Nrm , Val >;
			using PosCol       = VertexFactory::Factory< float , Pos , Col >;
			using PosNrmCol    = VertexFactory::Factory< float , Pos , Nrm , Col >;
			using PosValCol    = VertexFactory::Factory< float , Pos , Val , Col >;
			using PosNrmValCol = VertexFactory::Factory< float , Pos , Nrm , Val , Col >;
			using PosDyn       = VertexFactory::Factory< float , Pos , Dyn >;
			using PosNrmDyn    = VertexFactory::Factory< float , Pos , Nrm , Dyn >;
			using PosValDyn    = VertexFactory::Factory< float , Pos , Val , Dyn >;
			using PosNrmValDyn = VertexFactory::Factory< float , Pos , Nrm , Val , Dyn >;
		}

// The compositions compiled once, in Ply.cpp; PREFIX is "template" there and
// "extern template" here.
#define SORVANE_PLY_WRITE( PREFIX , F ) PREFIX void Write< Compositions::F >( std::string , const Compositions::F & , std::size_t , std::size_t , InputDataStream< Compositions::F::VertexType > & , InputDataStream< std::vector< int > > & , int , const std::vector< std::string > & );
#define SORVANE_PLY_INSTANCES( PREFIX )																				\
		SORVANE_PLY_WRITE( PREFIX , Pos ) SORVANE_PLY_WRITE( PREFIX , PosNrm ) SORVANE_PLY_WRITE( PREFIX , PosVal )				\
		SORVANE_PLY_WRITE( PREFIX , PosNrmVal ) SORVANE_PLY_WRITE( PREFIX , PosCol ) SORVANE_PLY_WRITE( PREFIX , PosNrmCol )		\
		SORVANE_PLY_WRITE( PREFIX , PosValCol ) SORVANE_PLY_WRITE( PREFIX , PosNrmValCol ) SORVANE_PLY_WRITE( PREFIX , PosDyn )	\
		SORVANE_PLY_WRITE( PREFIX , PosNrmDyn ) SORVANE_PLY_WRITE( PREFIX , PosValDyn ) SORVANE_PLY_WRITE( PREFIX , PosNrmValDyn )	\
		PREFIX void ReadPolygons< Compositions::Pos >( std::string , const Compositions::Pos & , std::vector< Compositions::Pos::VertexType > & , std::vector< std::vector< int > > & , int & , std::vector< std::string > & );
		SORVANE_PLY_INSTANCES( extern template )
	}
}
