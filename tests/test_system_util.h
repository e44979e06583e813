// Shared fixtures of the system-assembly tests: finalised sphere and complete
// trees, local-offset node lookup, brute-force basis values and 1-D product
// integrals from the independent B-spline oracle, and a stand-in for the
// screening term's interpolation info holding a few weighted points.
#pragma once

#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Configurations.h"
#include "test_finalize_util.h"
#include "test_bspline_oracle.h"

namespace SorvaneTest
{
	using Signatures = Sorvane::ConfigListAs< Sorvane::AllSignatures , ::testing::Types >::type;

	// A sphere sampled at `depth`, finalised with the given base depth: complete
	// to the base depth, adaptive below it with ghost (clipped) nodes.
	template< unsigned int Degree >
	inline void SphereTree( Tree &tree , NormalField &normals , int depth , int baseDepth , std::size_t samples=300 , unsigned int seed=1 , int normalDepth=-1 )
	{
		SampleSet s = SphereSamples( samples , 0.3f , seed );
		SampleIntoTree( tree , s , depth , normals , normalDepth );
		tree.finalizeForMultigrid< 2 , Degree >( baseDepth , FullDepth{ baseDepth } , HasNormal{ &normals } , std::make_tuple( (RecordingInterpolationInfo *)nullptr ) , std::make_tuple( &normals ) );
	}

	// Every node of local depth <= depth around the cube, all active.
	template< unsigned int Degree >
	inline void CompleteTree( Tree &tree , NormalField &normals , int depth ){ SphereTree< Degree >( tree , normals , depth , depth , 20 ); }

	inline void LocalOffsets( const Tree &tree , const Node *node , int &d , int off[3] ){ tree.depthAndOffset( node , d , off ); }

	// (local depth, local offsets) -> node, null where the tree has none.
	struct LocalCells
	{
		const Tree &tree;
		CellMap cells;
		explicit LocalCells( Tree &t ) : tree( t ) , cells( t ){}
		Node *at( int d , int x , int y , int z ) const
		{
			const int g = d + tree._depthOffset;
			const int shift = tree._depthOffset ? 1<<( g-1 ) : 0;
			return cells.at( g , x+shift , y+shift , z+shift );
		}
	};

	// Marks every k-th node with children at local depths 1 .. maxDepth-1 as
	// having ghost children, so that windows meet ghosts that still sit in the
	// node table; returns the number marked.
	inline std::size_t MarkGhosts( Tree &tree , int k )
	{
		std::size_t marked = 0 , seen = 0;
		for( int d=1 ; d<tree._maxDepth ; d++ ) for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i++ )
		{
			Node *n = tree._sortedNodes.treeNodes[i];
			if( n->hasChildren() && ( seen++ % k )==0 ){ n->nodeData.setFlag( Sorvane::FEMTreeNodeData::GhostChildren ) ; marked++; }
		}
		return marked;
	}

	inline bool Accepted( const Tree &tree , const Node *n ){ return tree._isValidFEMNode( n ); }

	// The nodes of a local depth in table order.
	inline std::vector< Node * > DepthNodes( const Tree &tree , int d )
	{
		std::vector< Node * > nodes;
		for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i++ ) nodes.push_back( tree._sortedNodes.treeNodes[i] );
		return nodes;
	}

	// Brute-force 1-D integrals of products of basis functions (or derivatives)
	// of two signatures at any two depths, by Gauss quadrature on the finer cells.
	struct ProductIntegrals
	{
		std::map< std::tuple< int , int , int , int , int , int , int , int > , double > cache;
		double operator()( int s1 , int d1 , int o1 , int j1 , int s2 , int d2 , int o2 , int j2 )
		{
			const auto key = std::make_tuple( s1 , d1 , o1 , j1 , s2 , d2 , o2 , j2 );
			auto it = cache.find( key );
			if( it!=cache.end() ) return it->second;
			const int D = std::max( d1 , d2 );
			const double v = BSplineOracle::Integral( BSplineOracle::Sampled( s1 , d1 , o1 , j1 , D ) , BSplineOracle::Sampled( s2 , d2 , o2 , j2 , D ) );
			cache[key] = v;
			return v;
		}
	};

	// The value at p of the 3-D basis function of signature s.
	inline double Basis3( int s , int d , const int o[3] , const double p[3] )
	{
		return BSplineOracle::Basis( s , d , o[0] , 0 , p[0] ) * BSplineOracle::Basis( s , d , o[1] , 0 , p[1] ) * BSplineOracle::Basis( s , d , o[2] , 0 , p[2] );
	}

	// Interpolation points held by every node whose cell contains them, with the
	// system dual W * v.
	struct PointInfoDouble
	{
		struct Record { Point3 position ; float weight , dualValue; };
		std::vector< Record > points;
		std::map< const Node * , std::pair< std::size_t , std::size_t > > ranges;
		float W = 1.f;

		// Points must be added in the order of their cells' first points.
		void add( Tree &tree , Point3 p , float weight , float dualValue=0 )
		{
			const std::size_t i = points.size();
			points.push_back( { p , weight , dualValue } );
			for( const Node *n = tree.locateLeaf( p ) ; n ; n = n->parent )
			{
				auto it = ranges.find( n );
				if( it==ranges.end() ) ranges[n] = { i , i+1 };
				else it->second.second = i+1;
			}
		}
		void range( const Node *node , std::size_t &begin , std::size_t &end ) const
		{
			auto it = ranges.find( node );
			if( it==ranges.end() ) begin = end = 0;
			else begin = it->second.first , end = it->second.second;
		}
		double systemDual( std::size_t , double v ) const { return (double)W * v; }
		float systemDual( std::size_t , float v ) const { return W * v; }
		const Record &point( std::size_t i ) const { return points[i]; }
	};

	// The assembly tests' tree: a sphere at depth 5 over base depth 2 with ghost
	// children, the validity flags of the signatures set.
	template< unsigned int Degree , typename Sigs >
	inline void GhostedSphereTree( Tree &tree , NormalField &normals , std::size_t samples )
	{
		SphereTree< Degree >( tree , normals , 5 , 2 , samples );
		MarkGhosts( tree , 7 );
		tree._setFEMValidityFlags( Sigs() );
	}

	// Two weighted screening points off the sphere's symmetry planes.
	inline void AddTwoPoints( Tree &tree , PointInfoDouble &info )
	{
		info.add( tree , Point3( 0.31f , 0.52f , 0.77f ) , 0.5f , 0.25f );
		info.add( tree , Point3( 0.62f , 0.21f , 0.44f ) , 1.5f , -0.5f );
	}

	// n values uniform in [-1, 1) from the seed.
	inline std::vector< float > UniformValues( std::size_t n , unsigned int seed )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< float > u( -1.f , 1.f );
		std::vector< float > v( n );
		for( float &x : v ) x = u( rng );
		return v;
	}
}
