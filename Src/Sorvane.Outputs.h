// The outputs of one run: the tree file, the grid file and the mesh. Every
// output is written under a temporary name beside it and moved into place
// once complete, so that a failed run leaves no partial file behind.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DataStream.h"
#include "Geometry.h"
#include "MyMiscellany.h"
#include "Ply.h"
#include "Reconstructors.h"
#include "Reconstructors.streams.h"
#include "RegularGrid.h"
#include "VertexFactory.h"

namespace Sorvane
{
	namespace Application
	{
		////////////////////////////
		// Unfinished output files //
		////////////////////////////

		namespace Internal
		{
			struct PendingOutputs
			{
				std::mutex mutex;
				std::vector< std::string > paths;
				static PendingOutputs &Get( void ){ static PendingOutputs *pending = new PendingOutputs() ; return *pending; }
			};

			// Run by a fatal error: removes every output still under its temporary name.
			inline void RemovePendingOutputs( void )
			{
				PendingOutputs &pending = PendingOutputs::Get();
				std::lock_guard< std::mutex > lock( pending.mutex );
				for( const std::string &p : pending.paths ) ::unlink( p.c_str() );
				pending.paths.clear();
			}
		}

		// One output file. A regular file (or a new name) is written under a
		// temporary name in the same folder and renamed into place by commit();
		// until then a fatal error, or the destructor, removes it. A name that
		// is not a regular file (a device such as /dev/null or /dev/full, a
		// FIFO) is written directly: there is nothing to rename over it.
		struct OutputFile
		{
			// Fails with `createFailure` and the name when the folder takes no new
			// file. The temporary name ends in `suffix` too (a writer may add its
			// own otherwise).
			OutputFile( const std::string &name , const char *createFailure , const std::string &suffix=std::string() ) : _name( name )
			{
				struct stat s;
				if( !::stat( name.c_str() , &s ) && !S_ISREG( s.st_mode ) ){ _path = name ; return; }
				// A link to a file is followed, so the link itself stays.
				std::error_code ec;
				std::filesystem::path target = std::filesystem::path( name );
				if( std::filesystem::is_symlink( target , ec ) )
				{
					std::filesystem::path resolved = std::filesystem::canonical( target , ec );
					if( !ec ) target = resolved;
				}
				_target = target.string();
				std::vector< char > pattern( _target.begin() , _target.end() );
				const std::string unique = ".SV_XXXXXX" + suffix;
				pattern.insert( pattern.end() , unique.c_str() , unique.c_str()+unique.size()+1 );
				// Made and registered under the lock, so that a fatal error on
				// another thread cannot miss it; the error below is raised outside
				// the lock, which the cleanup takes.
				int fd;
				{
					Internal::PendingOutputs &pending = Internal::PendingOutputs::Get();
					std::lock_guard< std::mutex > lock( pending.mutex );
					fd = ::mkstemps( pattern.data() , (int)suffix.size() );
					if( fd>=0 ) pending.paths.push_back( pattern.data() );
				}
				if( fd<0 ) SV_ERROR( createFailure , name );
				SetFatalErrorCleanup( Internal::RemovePendingOutputs );
				_path = pattern.data();
				_temporary = true;
				// mkstemp makes the file private; the output gets the usual permissions.
				const mode_t mask = ::umask( 0 );
				::umask( mask );
				::fchmod( fd , 0666 & ~mask );
				::close( fd );
			}
			OutputFile( const OutputFile & ) = delete;
			OutputFile &operator = ( const OutputFile & ) = delete;
			~OutputFile( void ){ if( _temporary ){ _forget() ; ::unlink( _path.c_str() ); } }

			// The name the writer opens.
			const std::string &path( void ) const { return _path; }
			const std::string &name( void ) const { return _name; }

			// The complete file takes the output's name.
			void commit( void )
			{
				if( !_temporary ) return;
				if( std::rename( _path.c_str() , _target.c_str() ) ) SV_ERROR( "Failed to move the written file into place: " , _name );
				_forget();
				_temporary = false;
			}
		protected:
			std::string _name , _target , _path;
			bool _temporary = false;

			void _forget( void )
			{
				Internal::PendingOutputs &pending = Internal::PendingOutputs::Get();
				std::lock_guard< std::mutex > lock( pending.mutex );
				pending.paths.erase( std::remove( pending.paths.begin() , pending.paths.end() , _path ) , pending.paths.end() );
			}
		};

		///////////////
		// Grid file //
		///////////////

		// The samples per axis of the grid at the given depth.
		inline std::uint64_t GridResolution( int depth , bool primal ){ return ( std::uint64_t(1)<<depth ) + ( primal ? 1 : 0 ); }

		// The bytes the grid step holds at its peak: the coefficients up-sampled
		// to the finest depth (a few functions wider than the grid) and the
		// samples. Saturates instead of wrapping around.
		inline std::uint64_t GridBytes( int depth , bool primal )
		{
			if( depth<0 ) depth = 0;
			if( depth>20 ) return std::numeric_limits< std::uint64_t >::max();
			const std::uint64_t r = GridResolution( depth , primal ) , u = ( std::uint64_t(1)<<depth ) + 3;
			return sizeof(float) * ( r*r*r + u*u*u );
		}

		// What the process can hold: the machine's memory, or less under an
		// address-space limit (--maxMemory).
		inline std::uint64_t MemoryAvailableBytes( void )
		{
			const long pages = ::sysconf( _SC_PHYS_PAGES ) , pageSize = ::sysconf( _SC_PAGE_SIZE );
			std::uint64_t bytes = ( pages>0 && pageSize>0 ) ? (std::uint64_t)pages * (std::uint64_t)pageSize : std::numeric_limits< std::uint64_t >::max();
			struct rlimit limit;
			if( !::getrlimit( RLIMIT_AS , &limit ) && limit.rlim_cur!=RLIM_INFINITY ) bytes = std::min< std::uint64_t >( bytes , (std::uint64_t)limit.rlim_cur );
			return bytes;
		}

		// A grid that cannot be held is refused before anything is allocated.
		inline void CheckGridFits( int depth , bool primal , std::uint64_t available=MemoryAvailableBytes() )
		{
			const std::uint64_t bytes = GridBytes( depth , primal );
			if( bytes>available )
			{
				if( depth>20 ) SV_ERROR( "The grid at depth " , depth , " cannot be held in memory" );
				SV_ERROR( "The grid at depth " , depth , " needs " , bytes>>20 , " MB, more than the " , available>>20 , " MB available" );
			}
		}

		// The grid-to-model transform: T times the map from grid indices to the
		// unit cube (cell centres, or corners when primal).
		inline FixedMatrix< float , 4 > GridToModel( const FixedMatrix< float , 4 > &unitCubeToModel , int res , bool primal )
		{
			FixedMatrix< float , 4 > G;
			const float m = primal ? (float)( 1. / ( res-1 ) ) : (float)( 1. / res );
			const float t = primal ? 0.f : (float)( 0.5 / res );
			for( unsigned int i=0 ; i<3 ; i++ ) G.coords[i][i] = m , G.coords[3][i] = t;
			G.coords[3][3] = 1.f;
			return unitCubeToModel * G;
		}

		// The solution on the regular grid of the tree's finest depth, with the
		// transform into the input's frame. Times the evaluation only.
		template< unsigned int S , class ImplicitT >
		void WriteGrid( const ImplicitT &implicit , const std::string &fileName , bool primal , bool verbose , ResourceMonitor &monitor )
		{
			CheckGridFits( implicit.tree._maxDepth , primal );
			monitor.reset();
			int res = 0;
			std::unique_ptr< float[] > values( implicit.tree.template regularGridEvaluate< S , S , S >( implicit.solution , res , primal ) );
			if( verbose ) std::cout << "Got grid: " << monitor.report() << std::endl;
			const unsigned int resolutions[] = { (unsigned int)res , (unsigned int)res , (unsigned int)res };
			OutputFile file( fileName , "Failed to open grid file for writing: " );
			RegularGrid< float , 3 >::Write( file.path() , resolutions , values.get() , GridToModel( implicit.unitCubeToInput , res , primal ) );
			file.commit();
		}

		///////////////
		// Tree file //
		///////////////

		template< unsigned int S , class ImplicitT >
		void WriteTree( const ImplicitT &implicit , const std::string &fileName )
		{
			OutputFile file( fileName , "Failed to open file for writing: " );
			implicit.tree.template writeTreeFile< S , S , S >( file.path() , implicit.unitCubeToInput , implicit.solution );
			file.commit();
		}

		/////////////////
		// Mesh output //
		/////////////////

		// ".ply" is appended unless the name ends in it (case matters).
		inline std::string MeshFileName( const std::string &name )
		{
			const std::string suffix = ".ply";
			if( name.size()>=suffix.size() && name.compare( name.size()-suffix.size() , suffix.size() , suffix )==0 ) return name;
			return name + suffix;
		}

		// The output vertex: position, then the gradient and the density when
		// asked, then the auxiliary data; a bare position factory when that is all.
		template< bool Gradients , bool Density , class ... AuxFactory >
		auto MakeOutputFactory( const AuxFactory & ... auxFactory )
		{
			using namespace VertexFactory;
			using Pos = PositionFactory< float , 3 >;
			using Nrm = NormalFactory< float , 3 >;
			using Val = ValueFactory< float >;
			const Pos pos( FLOAT );
			const Nrm nrm( FLOAT );
			const Val val( FLOAT );
			if constexpr( !Gradients && !Density && sizeof...(AuxFactory)==0 ) return pos;
			else if constexpr( Gradients && Density ) return Factory< float , Pos , Nrm , Val , AuxFactory ... >( pos , nrm , val , auxFactory ... );
			else if constexpr( Gradients ) return Factory< float , Pos , Nrm , AuxFactory ... >( pos , nrm , auxFactory ... );
			else if constexpr( Density ) return Factory< float , Pos , Val , AuxFactory ... >( pos , val , auxFactory ... );
			else return Factory< float , Pos , AuxFactory ... >( pos , auxFactory ... );
		}

		// The parts of an extraction vertex that the output keeps.
		template< class Vertex , bool Gradients , bool Density , class ... AuxData >
		Vertex ToOutputVertex( const Point< float , 3 > &p , const Point< float , 3 > &g , const float &density , const AuxData & ... data )
		{
			if constexpr( std::is_same_v< Vertex , Point< float , 3 > > ){ (void)g ; (void)density ; return p; }
			else if constexpr( Gradients && Density ) return Vertex( p , g , density , data ... );
			else if constexpr( Gradients ){ (void)density ; return Vertex( p , g , data ... ); }
			else if constexpr( Density ){ (void)g ; return Vertex( p , density , data ... ); }
			else { (void)g ; (void)density ; return Vertex( p , data ... ); }
		}

		// Extracts the iso-surface of the implicit function into the vertex and
		// polygon stores (in memory, or in temporary files) and writes them as
		// one PLY file: ASCII, or binary in the machine's byte order.
		template< bool InCore , bool Gradients , bool Density , class ImplicitT , class ... AuxFactory >
		void ExtractAndWriteMesh( const ImplicitT *implicit , const Reconstructor::IsoSurfaceOptions *options , std::string fileName , bool ascii , const std::string &tempDir , const AuxFactory & ... auxFactory )
		{
			const auto factory = MakeOutputFactory< Gradients , Density >( auxFactory ... );
			using Factory = std::remove_const_t< decltype( factory ) >;
			using Vertex = typename Factory::VertexType;
			using VertexStore = Reconstructor::OutputInputFactoryTypeStream< float , 3 , Factory , InCore , typename AuxFactory::VertexType ... >;
			using PolygonStore = Reconstructor::OutputInputFaceStream< 2 , InCore >;

			OutputFile file( MeshFileName( fileName ) , "Could not create ply file for writing: " , ".ply" );
			VertexStore vertices( factory , ToOutputVertex< Vertex , Gradients , Density , typename AuxFactory::VertexType ... > , tempDir );
			PolygonStore polygons( tempDir );
			const Reconstructor::IsoSurfaceOptions copy = *options;
			implicit->extractIsoSurface( static_cast< OutputDataStream< Point< float , 3 > , Point< float , 3 > , float , typename AuxFactory::VertexType ... > & >( vertices ) , static_cast< OutputDataStream< std::vector< int > > & >( polygons ) , copy );

			const std::vector< std::string > comments;
			const std::size_t polygonCount = polygons.size() , vertexCount = vertices.size();
			PLY::Write( file.path() , factory , vertexCount , polygonCount , static_cast< InputDataStream< Vertex > & >( vertices ) , static_cast< InputDataStream< std::vector< int > > & >( polygons ) , ascii ? PLY_ASCII : PLY_BINARY_NATIVE , comments );
			file.commit();
		}

		// The writer of the flags' variant. The auxiliary-data factory (none in
		// the kind without data) is copied into the output's factory.
		template< class ImplicitT , class ... AuxFactory >
		void WriteMesh( bool gradients , bool density , bool inCore , const ImplicitT *implicit , const Reconstructor::IsoSurfaceOptions *options , std::string fileName , bool ascii , const std::string &tempDir , const AuxFactory & ... auxFactory )
		{
			auto write = [&]< bool InCore , bool Density , bool Gradients >( void )
			{
				ExtractAndWriteMesh< InCore , Gradients , Density >( implicit , options , fileName , ascii , tempDir , auxFactory ... );
			};
			if( inCore )
			{
				if( density ){ if( gradients ) write.template operator()< true , true , true >() ; else write.template operator()< true , true , false >(); }
				else         { if( gradients ) write.template operator()< true , false , true >() ; else write.template operator()< true , false , false >(); }
			}
			else
			{
				if( density ){ if( gradients ) write.template operator()< false , true , true >() ; else write.template operator()< false , true , false >(); }
				else         { if( gradients ) write.template operator()< false , false , true >() ; else write.template operator()< false , false , false >(); }
			}
		}
	}
}
