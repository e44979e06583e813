#include "Ply.h"

namespace Sorvane
{
	namespace PLY
	{
#define SORVANE_PLY_WRITE( F ) template void Write< Compositions::F >( std::string , const Compositions::F & , std::size_t , std::size_t , InputDataStream< Compositions::F::VertexType > & , InputDataStream< std::vector< int > > & , int , const std::vector< std::string > & );
		SORVANE_PLY_WRITE( Pos )
		SORVANE_PLY_WRITE( PosNrm )
		SORVANE_PLY_WRITE( PosVal )
		SORVANE_PLY_WRITE( PosNrmVal )
		SORVANE_PLY_WRITE( PosCol )
		SORVANE_PLY_WRITE( PosNrmCol )
		SORVANE_PLY_WRITE( PosValCol )
		SORVANE_PLY_WRITE( PosNrmValCol )
		SORVANE_PLY_WRITE( PosDyn )
		SORVANE_PLY_WRITE( PosNrmDyn )
		SORVANE_PLY_WRITE( PosValDyn )
		SORVANE_PLY_WRITE( PosNrmValDyn )
#undef SORVANE_PLY_WRITE
		template void ReadPolygons< Compositions::Pos >( std::string , const Compositions::Pos & , std::vector< Compositions::Pos::VertexType > & , std::vector< std::vector< int > > & , int & , std::vector< std::string > & );
	}
}
