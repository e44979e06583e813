#pragma once

// The record of a two-dimensional extraction of one slice plane, as the
// three-dimensional extractor reads it to stitch a slab range to that plane.

#include <unordered_map>
#include <vector>

#include "FEMTree.h"
#include "FEMTree.LevelSet.h"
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

		using Key = LevelSetExtraction::Key< 2 >;
		template< typename Value > using KeyMap = std::unordered_map< Key , Value , typename Key::Hasher >;

		using IsoEdge = LevelSetExtraction::IsoEdge< 2 >;
		using FaceIsoEdges = LevelSetExtraction::FaceIsoEdges< 2 >;

		// The tables of one depth of the plane. Without gradients cornerGradients
		// is empty. An edge key with x unset marks an edge without iso-vertex; the
		// maps hold, as in the three-dimensional tables, the segments of finer
		// squares under a coarser square's key, the vertex (an index into the
		// record's vertex positions) of every edge key, and the pairing of the
		// vertices on the two halves of a coarser edge.
		struct SliceValues
		{
			CellIndexData cellIndexData;
			std::vector< float > cornerValues;
			std::vector< Point< float , 2 > > cornerGradients;
			std::vector< Key > edgeKeys;
			std::vector< FaceIsoEdges > faceEdges;
			KeyMap< std::vector< IsoEdge > > faceEdgeMap;
			KeyMap< int > edgeVertexMap;
			KeyMap< Key > vertexPairMap;
		};

		struct TreeSliceValuesAndVertexPositions
		{
			Tree tree;
			std::vector< SliceValues > sliceValues;
			std::vector< Point< float , 2 > > vertexPositions;

			// The key of the edge that carries each vertex (unset for a vertex no map
			// names; the last key met wins).
			std::vector< Key > vertexKeys( void ) const
			{
				const std::size_t n = vertexPositions.size();
				std::vector< Key > keys( n );
				for( const SliceValues &values : sliceValues ) for( const auto &[key,v] : values.edgeVertexMap )
				{
					if( v<0 || static_cast< std::size_t >( v )>=n ) SV_ERROR( "Unexpected vertex index: " , v , " <= " , n );
					keys[v] = key;
				}
				return keys;
			}
		};
	};
}
