#pragma once

// The record of a two-dimensional extraction of one slice plane, as the
// three-dimensional extractor reads it to stitch a slab range to that plane.

#include <vector>

#include "FEMTree.h"
#include "Geometry.h"
#include "MyMiscellany.h"

namespace Sorvane
{
	template< unsigned int HasData , typename Real , unsigned int Dim , typename Data > struct _LevelSetExtractor;

	template<>
	struct _LevelSetExtractor< 1 , float , 2 , Point< float , 2 > >
	{
		using Tree = FEMTree< 2 , float >;
		using TreeNode = Tree::FEMTreeNode;

		// The slots of the squares, edges and corners of the quadtree cells of one
		// depth, indexed by nodeIndex - nodeOffset (one square, four edges, four
		// corners per node). The record comes from the caller: every look-up is
		// checked.
		struct CellIndexData
		{
			int nodeOffset = 0;
			std::vector< int > faces , edges , corners;

			std::size_t size( void ) const { return faces.size(); }
			int faceIndex  ( int nodeIndex ) const { return faces  [ _node( nodeIndex ) ]; }
			int edgeIndex  ( int nodeIndex , unsigned int e ) const { return edges  [ 4*_node( nodeIndex ) + e ]; }
			int cornerIndex( int nodeIndex , unsigned int c ) const { return corners[ 4*_node( nodeIndex ) + c ]; }
		private:
			std::size_t _node( int nodeIndex ) const
			{
				const long long n = static_cast< long long >( nodeIndex ) - nodeOffset;
				if( n<0 || static_cast< std::size_t >( n )>=faces.size() || edges.size()<4*faces.size() || corners.size()<4*faces.size() )
					SV_ERROR( "Slice node outside the cell index data: " , nodeIndex , " - " , nodeOffset , " / " , faces.size() );
				return static_cast< std::size_t >( n );
			}
		};

		// The tables of one depth of the plane. Without gradients cornerGradients
		// is empty.
		struct SliceValues
		{
			CellIndexData cellIndexData;
			std::vector< float > cornerValues;
			std::vector< Point< float , 2 > > cornerGradients;
		};

		struct TreeSliceValuesAndVertexPositions
		{
			Tree tree;
			std::vector< SliceValues > sliceValues;
			std::vector< Point< float , 2 > > vertexPositions;
		};
	};
}
