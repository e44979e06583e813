// Shared fixtures of the evaluation tests: random adaptive trees with ghost
// subtrees, random coefficients, and brute-force sums of coefficient times
// the product of 1-D B-spline values over the nodes of chosen depths.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "FEMTree.h"

namespace SorvaneTest
{
	using Tree = Sorvane::FEMTree< 3 , float >;
	using TreeNode = Tree::FEMTreeNode;
	using Point3 = Sorvane::Point< float , 3 >;

	// A tree complete to local depth `full` (one cell around the unit cube
	// included, as finalisation leaves it), leaves refined at random down to local depth `maxDepth`, and,
	// with ghosts, some nodes' children marked as ghosts. Sorted and indexed,
	// FEMValid set for the signature.
	template< unsigned int S >
	void BuildTree( Tree &tree , int full , int maxDepth , double p , unsigned int seed , bool ghosts=true )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( 0 , 1 );
		// Two levels above the unit cube, so the cells on both sides of it exist.
		tree._raiseRoot();
		tree._init();
		tree._refineBySupport( tree._firstAllocator() , full );
		auto refine = [&]( auto &&self , TreeNode &node ) -> void
		{
			if( tree._localDepth( &node )>=maxDepth ) return;
			if( node.isLeaf() && tree._isValidSpaceNode( &node ) && u( rng )<p ) node._initChildren( tree._firstAllocator() , tree._nodeInitializer );
			if( TreeNode *c = node.children.load() ) for( int i=0 ; i<8 ; i++ ) self( self , c[i] );
		};
		refine( refine , *tree._spaceRoot );
		if( ghosts ) tree._root.processNodes( [&]( TreeNode *n )
		{
			if( n->children.load() && tree._localDepth( n )>=2 && u( rng )<0.1 ) n->nodeData.setFlag( Sorvane::FEMTreeNodeData::GhostChildren );
		} );
		tree._sortAndReindex();
		tree._setFEMValidityFlags< S , S , S >();
	}

	// Uniform values in [-1,1] on the nodes that carry a function, 0 elsewhere.
	template< unsigned int S >
	Sorvane::DenseNodeData< float , Sorvane::UIntPack< S , S , S > > RandomCoefficients( const Tree &tree , unsigned int seed )
	{
		Sorvane::DenseNodeData< float , Sorvane::UIntPack< S , S , S > > c( tree._sortedNodes.size() );
		std::mt19937 rng( seed );
		std::uniform_real_distribution< float > u( -1.f , 1.f );
		for( std::size_t i=0 ; i<c.size() ; i++ ) c[i] = tree._isValidFEMNode( tree._sortedNodes.treeNodes[i] ) ? u( rng ) : 0.f;
		return c;
	}

	// The 1-D value (derivative 0) or first derivative of function f of depth
	// d at x; degree-1 derivatives at kinks are the mean of the one-sided ones,
	// the function taken as 0 outside [0,1].
	template< unsigned int S >
	double Basis1D( int d , int f , double x , int derivative )
	{
		using Data = Sorvane::BSplineEvaluationData< S >;
		if( derivative==0 || Sorvane::FEMSignature< S >::Degree==2 ) return Data::FunctionValue( d , f , x , derivative );
		const double h = std::ldexp( 1. , -d-3 );
		return ( Data::FunctionValue( d , f , x-h , 1 ) + Data::FunctionValue( d , f , x+h , 1 ) ) / 2;
	}

	struct BruteSum
	{
		double value = 0 , gradient[3] = { 0 , 0 , 0 } , magnitude = 0;
	};

	// The sorted nodes by local depth and offsets.
	struct NodeMap
	{
		std::unordered_map< std::uint64_t , const TreeNode * > nodes;
		static std::uint64_t Key( int d , const int o[3] ){ return ( std::uint64_t( d+1 )<<48 ) | ( std::uint64_t( o[0]+2 )<<32 ) | ( std::uint64_t( o[1]+2 )<<16 ) | std::uint64_t( o[2]+2 ); }
		explicit NodeMap( const Tree &tree )
		{
			for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
			{
				const TreeNode *n = tree._sortedNodes.treeNodes[i];
				int d , o[3];
				tree.depthAndOffset( n , d , o );
				if( d>=0 ) nodes[ Key( d , o ) ] = n;
			}
		}
		const TreeNode *at( int d , const int o[3] ) const { auto it = nodes.find( Key( d , o ) ) ; return it==nodes.end() ? nullptr : it->second; }
	};

	// Sum over the sorted nodes of local depth d that pass `accept` of
	// values[index] times the product of the 1-D factors at x; with
	// nonZeroOnly, only functions whose value at x is non-zero. Every node
	// within three offsets of x is visited, more than any support reaches.
	template< unsigned int S , typename Accept >
	void AddDepth( const Tree &tree , const NodeMap &map , const float *values , int d , const double x[3] , Accept accept , bool nonZeroOnly , BruteSum &sum )
	{
		if( d<0 || d>tree._maxDepth ) return;
		int c[3];
		for( int a=0 ; a<3 ; a++ ) c[a] = (int)std::floor( std::ldexp( x[a] , d ) );
		int o[3];
		for( o[0]=c[0]-3 ; o[0]<=c[0]+3 ; o[0]++ ) for( o[1]=c[1]-3 ; o[1]<=c[1]+3 ; o[1]++ ) for( o[2]=c[2]-3 ; o[2]<=c[2]+3 ; o[2]++ )
		{
			const TreeNode *n = map.at( d , o );
			if( !n || !accept( n ) ) continue;
			double v[3] , g[3];
			for( int a=0 ; a<3 ; a++ ) v[a] = Basis1D< S >( d , o[a] , x[a] , 0 ) , g[a] = Basis1D< S >( d , o[a] , x[a] , 1 );
			if( nonZeroOnly && !( v[0]!=0 && v[1]!=0 && v[2]!=0 ) ) continue;
			const double cf = values[ n->nodeData.nodeIndex ];
			sum.value += cf*v[0]*v[1]*v[2];
			sum.gradient[0] += cf*g[0]*v[1]*v[2] , sum.gradient[1] += cf*v[0]*g[1]*v[2] , sum.gradient[2] += cf*v[0]*v[1]*g[2];
			sum.magnitude += std::fabs( cf ) * ( std::fabs( v[0]*v[1]*v[2] ) + std::fabs( g[0]*v[1]*v[2] ) + std::fabs( v[0]*g[1]*v[2] ) + std::fabs( v[0]*v[1]*g[2] ) );
		}
	}

	// Folded coarse values by explicit prolongation: each depth below the
	// maximum holds its own coefficients plus the depth above's folded values
	// times the 1-D up-sampling weights, over the FEMValid nodes.
	template< unsigned int S >
	std::vector< float > FoldCoarse( const Tree &tree , const NodeMap &map , const float *coefficients )
	{
		std::vector< float > folded( coefficients , coefficients+tree._sortedNodes.size() );
		Sorvane::FEMIntegrator::RestrictionProlongation< Sorvane::UIntPack< S , S , S > > F;
		for( int d=1 ; d<tree._maxDepth ; d++ )
		{
			F.setDepth( d );
			for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i++ )
			{
				const TreeNode *n = tree._sortedNodes.treeNodes[i];
				if( !tree._isValidFEMNode( n ) ) continue;
				int dd , o[3] , q[3];
				tree.depthAndOffset( n , dd , o );
				double sum = 0;
				for( q[0]=(o[0]>>1)-2 ; q[0]<=(o[0]>>1)+2 ; q[0]++ ) for( q[1]=(o[1]>>1)-2 ; q[1]<=(o[1]>>1)+2 ; q[1]++ ) for( q[2]=(o[2]>>1)-2 ; q[2]<=(o[2]>>1)+2 ; q[2]++ )
				{
					const TreeNode *m = map.at( d-1 , q );
					if( tree._isValidFEMNode( m ) ) sum += F.upSampleCoefficient( q , o ) * folded[ m->nodeData.nodeIndex ];
				}
				folded[i] += (float)sum;
			}
		}
		return folded;
	}

	// Float sums against double oracles: relative to the sum of the terms' sizes.
	inline void ExpectClose( double expected , double actual , double magnitude , const char *what )
	{
		EXPECT_NEAR( expected , actual , 2e-6*( magnitude+1 ) ) << what;
	}
}
