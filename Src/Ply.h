// The three ways the rest of the system uses PLY files: which vertex
// properties an input holds, reading a mesh (the envelope), and writing the
// reconstructed mesh from the output streams.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DataStream.h"
#include "MyMiscellany.h"
#include "PlyFile.h"
#include "VertexFactory.h"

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

			ply->put_element_setup( "vertex" );
			std::vector< char > buffer( isStatic ? 0 : factory.bufferSize() );
			for( std::size_t i=0 ; i<vertexNum ; i++ )
			{
				Vertex v = factory.makeVertex();
				if( !vertexStream.read( v ) ) SV_ERROR( "Failed to read vertex " , i , " / " , vertexNum );
				if( isStatic ) ply->put_element( &v );
				else
				{
					factory.toBuffer( v , buffer.data() );
					ply->put_element( buffer.data() );
				}
			}

			ply->put_element_setup( "face" );
			std::vector< int > polygon;
			for( std::size_t i=0 ; i<polygonNum ; i++ )
			{
				if( !polygonStream.read( polygon ) ) SV_ERROR( "Failed to read polygon " , i , " / " , polygonNum );
				if( polygon.size()>(std::size_t)INT_MAX ) SV_ERROR( "Polygon " , i , " has more vertices than can be represented using " , IndexTypeName() );
				Face face;
				face.nr_vertices = (int)polygon.size();
				face.vertices = polygon.data();
				ply->put_element( &face );
			}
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
