// The tree file: a header naming the real type, the dimension and the
// signatures, the tree node by node with its slice tables, the model-to-unit-
// cube transform and the solution coefficients, all raw little-endian values.
// Node records carry no addresses, so equal trees give equal files. Every
// write and the close are checked. Included by FEMTree.h.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace Sorvane
{
	static_assert( std::endian::native==std::endian::little , "The tree file is written in little-endian byte order" );

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	bool FEMTree< Dim , Real >::WriteParameter( BinaryStream &stream )
	{
		std::int32_t realType;
		if constexpr( std::is_same_v< Real , float > ) realType = 0;
		else if constexpr( std::is_same_v< Real , double > ) realType = 1;
		else SV_ERROR( "Unrecognized real type" );
		const std::int32_t dimension = Dim , count = sizeof...(FEMSigs);
		const std::int32_t signatures[] = { (std::int32_t)FEMSigs ... };
		return stream.write( realType ) && stream.write( dimension ) && stream.write( count ) && stream.write( signatures , sizeof(signatures) );
	}

	template< unsigned int Dim , class Real >
	bool FEMTree< Dim , Real >::write( BinaryStream &stream ) const
	{
		const std::int32_t header[] = { _nodeCount.load() , _maxDepth , _depthOffset , _baseDepth };
		if( !stream.write( header , sizeof(header) ) ) return false;
		if( !_root.write( stream ) ) return false;
		const std::int32_t levels = _sortedNodes.levels;
		if( !stream.write( levels ) ) return false;
		for( int i=0 ; i<levels ; i++ ) if( !stream.write( _sortedNodes.sliceStart[i] , sizeof(int)*( ( (std::size_t)1<<i ) + 1 ) ) ) return false;
		return true;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::writeTreeFile( const std::string &fileName , const FixedMatrix< Real , 4 > &unitCubeToModel , const DenseNodeData< Real , UIntPack< FEMSigs ... > > &solution ) const
	{
		static_assert( sizeof(int)==4 , "Slice tables are written as 32-bit integers" );
		std::FILE *file = std::fopen( fileName.c_str() , "wb" );
		if( !file ) SV_ERROR( "Failed to open file for writing: " , fileName );
		FileStream stream( file );
		const FixedMatrix< Real , 4 > modelToUnitCube = unitCubeToModel.inverse();
		const std::uint64_t count = solution.size();
		bool ok = WriteParameter< FEMSigs ... >( stream ) && write( stream ) && stream.write( modelToUnitCube.coords , sizeof(modelToUnitCube.coords) ) && stream.write( count );
		if( ok && count ) ok = stream.write( solution._data , sizeof(Real)*count );
		// A full disk may show only when the buffers are flushed.
		if( std::fclose( file )!=0 ) ok = false;
		if( !ok ) SV_ERROR( "Failed to write tree file: " , fileName );
	}
}
