// Shared fixtures of the finalisation tests: sampled trees with a normal field,
// a recording interpolation info, the reconstruction's predicates, and a naive
// (depth, offset) -> node map for brute-force neighbourhood oracles.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "FEMTree.Initialize.h"

namespace SorvaneTest
{
	using Tree = Sorvane::FEMTree< 3 , float >;
	using Node = Tree::FEMTreeNode;
	using Point3 = Sorvane::Point< float , 3 >;
	using NormalField = Sorvane::SparseNodeData< Point3 , Sorvane::UIntPack< 6 , 6 , 6 > >;
	using Designators = Sorvane::DenseNodeData< Sorvane::FEMTreeInitializer< 3 , float >::GeometryNodeType , Sorvane::UIntPack< 0 , 0 , 0 > >;

	// Records every re-keying it is asked for.
	struct RecordingInterpolationInfo : public Tree::InterpolationInfo< float , 0 >
	{
		int calls = 0;
		std::vector< int > map;
		void _remapIndices( const int *m , std::size_t n ) override { calls++ ; map.assign( m , m+n ); }
		// Holds no points.
		Sorvane::DualPointInfo< 3 , float , float , 0 > none;
		void range( const Node * , std::size_t &begin , std::size_t &end ) const override { begin = end = 0; }
		double systemDual( std::size_t , double v ) const override { return v; }
		float systemDual( std::size_t , float v ) const override { return v; }
		float constraintValue( std::size_t ) const override { return 0; }
		Sorvane::DualPointInfo< 3 , float , float , 0 > &point( std::size_t ) override { return none; }
		const Sorvane::DualPointInfo< 3 , float , float , 0 > &point( std::size_t ) const override { return none; }
		bool fixesConstant( void ) const override { return false; }
	};

	struct SampleSet
	{
		std::vector< Point3 > positions , normals;
		std::size_t next = 0;
		bool read( Point3 &p , Point3 &n )
		{
			if( next>=positions.size() ) return false;
			p = positions[next] , n = normals[next] , next++;
			return true;
		}
		void reset( void ){ next = 0; }
	};

	// Points on a sphere of the given radius around the cube's centre, outward normals.
	inline SampleSet SphereSamples( std::size_t count , float radius , unsigned int seed=1 )
	{
		SampleSet s;
		std::mt19937 rng( seed );
		std::normal_distribution< float > g( 0.f , 1.f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			Point3 n;
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-6f );
			n /= Point3::Length( n );
			Point3 p;
			for( int d=0 ; d<3 ; d++ ) p[d] = 0.5f + radius*n[d];
			s.positions.push_back( p ) , s.normals.push_back( n );
		}
		return s;
	}

	// Points on a torus around the cube's centre (axis z), outward normals.
	inline SampleSet TorusSamples( std::size_t count , float major , float minor , unsigned int seed=1 )
	{
		SampleSet s;
		std::mt19937 rng( seed );
		std::uniform_real_distribution< float > u( 0.f , 6.2831853f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			const float a = u( rng ) , b = u( rng );
			const Point3 n( std::cos( a )*std::cos( b ) , std::sin( a )*std::cos( b ) , std::sin( b ) );
			Point3 p;
			p[0] = 0.5f + ( major + minor*std::cos( b ) )*std::cos( a );
			p[1] = 0.5f + ( major + minor*std::cos( b ) )*std::sin( a );
			p[2] = 0.5f + minor*std::sin( b );
			s.positions.push_back( p ) , s.normals.push_back( n );
		}
		return s;
	}

	// Positions uniform in the unit cube, normals uniform on the sphere.
	inline SampleSet VolumeSamples( std::size_t count , unsigned int seed=1 )
	{
		SampleSet s;
		std::mt19937 rng( seed );
		std::uniform_real_distribution< float > u( 0.f , 1.f );
		std::normal_distribution< float > g( 0.f , 1.f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			Point3 p , n;
			for( int d=0 ; d<3 ; d++ ) p[d] = u( rng );
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-6f );
			s.positions.push_back( p ) , s.normals.push_back( n / Point3::Length( n ) );
		}
		return s;
	}

	// Inserts the samples at the depth, renumbers the tree in pre-order as the
	// reconstruction does, and sums the normals into the field at the sample's
	// node or its ancestor of the given local depth.
	inline void SampleIntoTree( Tree &tree , SampleSet &samples , int depth , NormalField &normals , int normalDepth=-1 )
	{
		std::vector< std::pair< Node * , Point3 > > splats;
		Point3 normal;
		Sorvane::FEMTreeInitializer< 3 , float >::Initialize( *tree._spaceRoot , samples , normal , depth , tree._firstAllocator() , tree._nodeInitializer ,
			[&]( Node &node , const Point3 & , Point3 &n ){ splats.push_back( { &node , n } ) ; return true; } );
		tree._nodeCount = 0;
		tree._resetNodeIndices( 0xFF );
		for( auto &s : splats )
		{
			Node *n = s.first;
			if( normalDepth>=0 ) while( tree._localDepth( n )>normalDepth ) n = n->parent;
			*normals.getOrCreate( n ) += s.second;
		}
	}

	// The reconstruction's predicates: complete and active down to the full depth;
	// data where the normal field has a non-zero (or NaN) vector in the subtree.
	struct FullDepth
	{
		int fullDepth;
		bool operator()( int d ) const { return d<=fullDepth; }
	};
	struct HasNormal
	{
		const NormalField *normals;
		bool operator()( const Node *node ) const { return normals->hasNonZeroNormal( node ); }
	};
	struct ExteriorLeaf
	{
		const Designators *designators;
		bool operator()( const Node *node ) const
		{
			const int i = node->nodeData.nodeIndex;
			return i>=0 && static_cast< std::size_t >( i )<designators->size() && (*designators)[i]==Sorvane::FEMTreeInitializer< 3 , float >::EXTERIOR;
		}
	};

	inline std::vector< Node * > AllNodes( Tree &tree )
	{
		std::vector< Node * > nodes;
		tree._root.processNodes( [&]( Node *n ){ nodes.push_back( n ); } );
		return nodes;
	}

	// Global (depth, offsets) -> node, for brute-force neighbourhood oracles.
	struct CellMap
	{
		std::unordered_map< std::uint64_t , Node * > cells;
		static std::uint64_t Key( int depth , int x , int y , int z ){ return ( std::uint64_t( depth )<<48 ) | ( std::uint64_t( x )<<32 ) | ( std::uint64_t( y )<<16 ) | std::uint64_t( z ); }
		explicit CellMap( Tree &tree ){ tree._root.processNodes( [&]( Node *n ){ cells[ Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ) ] = n; } ); }
		Node *at( int depth , int x , int y , int z ) const
		{
			const int r = 1<<depth;
			if( depth<0 || x<0 || y<0 || z<0 || x>=r || y>=r || z>=r ) return nullptr;
			auto it = cells.find( Key( depth , x , y , z ) );
			return it==cells.end() ? nullptr : it->second;
		}
		// The node of that cell, else the finest existing node covering it.
		Node *covering( int depth , int x , int y , int z ) const
		{
			const int r = 1<<depth;
			if( depth<0 || x<0 || y<0 || z<0 || x>=r || y>=r || z>=r ) return nullptr;
			for( int d=depth ; d>=0 ; d-- ) if( Node *n = at( d , x>>( depth-d ) , y>>( depth-d ) , z>>( depth-d ) ) ) return n;
			return nullptr;
		}
	};

	// The flag byte of every node, in pre-order.
	inline std::vector< unsigned char > FlagSnapshot( Tree &tree )
	{
		std::vector< unsigned char > flags;
		tree._root.processNodes( [&]( const Node *n ){ flags.push_back( n->nodeData.flags ); } );
		return flags;
	}

	// The sorted table as the plain serial build makes it: two pre-order walks,
	// slices filled in visiting order.
	struct SerialSortedTable
	{
		std::vector< std::vector< int > > sliceStart;
		std::vector< const Node * > nodes;
		std::vector< int > map;
		explicit SerialSortedTable( Node &root )
		{
			const int levels = static_cast< int >( root.depth ) + root.maxDepth() + 1;
			sliceStart.resize( levels );
			for( int d=0 ; d<levels ; d++ ) sliceStart[d].assign( (1<<d)+1 , 0 );
			root.processNodes( [&]( const Node *n ){ if( Sorvane::IsActiveNode< 3 >( n ) ) sliceStart[ n->depth ][ n->offset[2]+1 ]++; } );
			int total = 0;
			for( int d=0 ; d<levels ; d++ )
			{
				sliceStart[d][0] = total;
				for( int s=0 ; s<(1<<d) ; s++ ) sliceStart[d][s+1] += sliceStart[d][s];
				total = sliceStart[d][ 1<<d ];
			}
			nodes.resize( total );
			std::vector< std::vector< int > > next = sliceStart;
			root.processNodes( [&]( const Node *n ){ if( Sorvane::IsActiveNode< 3 >( n ) ) nodes[ next[ n->depth ][ n->offset[2] ]++ ] = n; } );
			for( const Node *n : nodes ) map.push_back( n->nodeData.nodeIndex>=0 ? n->nodeData.nodeIndex : -1 );
		}
	};
}
