// Shared fixtures of the sample-field and screening tests: sampled trees with
// merged node samples, finalised small trees with a screening info, and
// brute-force basis evaluation for the oracles.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "test_finalize_util.h"

namespace SorvaneTest
{
	using Samples = Tree::SampleVector;
	using NoAux = Sorvane::AuxKindNone;
	using NoAuxData = Sorvane::SampleData< NoAux >;
	using Density = Tree::DensityEstimator< 2 >;
	using ConstraintDual = Sorvane::Reconstructor::Poisson::ConstraintDual< 3 , float >;
	using SystemDual = Sorvane::Reconstructor::Poisson::SystemDual< 3 , float >;
	using ExactInfo = Tree::ExactPointInterpolationInfo< float , 0 , ConstraintDual , SystemDual >;
	using ApproximateInfo = Tree::ApproximatePointInterpolationInfo< float , 0 , ConstraintDual , SystemDual >;

	struct SampledPoints
	{
		Samples samples;
		std::vector< NoAuxData > data;
	};

	// Inserts the points at the depth and merges those of one node into one
	// sample (weighted position sum, weight; weighted normal sum), as the tree
	// intake does; weights default to 1. The tree is renumbered in pre-order.
	inline SampledPoints SamplePoints( Tree &tree , SampleSet set , int depth , const std::vector< float > &weights={} )
	{
		SampledPoints s;
		std::map< Node * , std::size_t > index;
		std::size_t next = 0;
		Point3 normal;
		Sorvane::FEMTreeInitializer< 3 , float >::Initialize( *tree._spaceRoot , set , normal , depth , tree._firstAllocator() , tree._nodeInitializer ,
			[&]( Node &node , const Point3 &p , Point3 &n )
			{
				const float w = next<weights.size() ? weights[next] : 1.f;
				next++;
				auto it = index.find( &node );
				if( it==index.end() )
				{
					it = index.emplace( &node , s.samples.size() ).first;
					s.samples.emplace_back();
					s.samples.back().node = &node;
					s.data.emplace_back();
				}
				s.samples[ it->second ].sample += Sorvane::ProjectiveData< Point3 , float >( p*w , w );
				s.data[ it->second ].first += n*w;
				return true;
			} );
		tree._nodeCount = 0;
		tree._resetNodeIndices( 0xFF );
		return s;
	}

	inline SampleSet PointsAt( const std::vector< Point3 > &positions , Point3 normal=Point3( 0.f , 0.f , 1.f ) )
	{
		SampleSet s;
		s.positions = positions;
		s.normals.assign( positions.size() , normal );
		return s;
	}

	// The basis function of signature S of a node (local depth and offsets) at p.
	template< unsigned int S >
	double BasisValue( const Tree &tree , const Node *node , const Point3 &p )
	{
		int d , off[3];
		tree.depthAndOffset( node , d , off );
		double v = 1;
		for( int a=0 ; a<3 ; a++ ) v *= Sorvane::BSplineEvaluationData< S >::FunctionValue( d , off[a] , (double)p[a] , 0 );
		return v;
	}

	// The solution at p by brute force: the sum over the valid functions of
	// coefficient x basis value.
	template< unsigned int S , typename Coefficients >
	double EvaluateBruteForce( const Tree &tree , const Coefficients &x , const Point3 &p )
	{
		double v = 0;
		for( int d=0 ; d<=tree._maxDepth ; d++ ) for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i++ )
		{
			const Node *n = tree._sortedNodes.treeNodes[i];
			if( tree._isValidFEMNode( n ) && x[i]!=0 ) v += x[i] * BasisValue< S >( tree , n , p );
		}
		return v;
	}

	// The active nodes of a local depth from the sorted table.
	inline std::vector< Node * > NodesAtDepth( const Tree &tree , int d )
	{
		std::vector< Node * > nodes;
		for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i++ ) nodes.push_back( tree._sortedNodes.treeNodes[i] );
		return nodes;
	}

	inline bool HasFlag( const Node *n , unsigned char f ){ return n && n->nodeData.getFlag( f ); }
	inline bool ValidFunction( const Node *n ){ return Sorvane::IsActiveNode< 3 >( n ) && HasFlag( n , Sorvane::FEMTreeNodeData::FEMValid ); }
	inline bool ValidCell( const Node *n ){ return Sorvane::IsActiveNode< 3 >( n ) && HasFlag( n , Sorvane::FEMTreeNodeData::SpaceValid ); }

	// A finalised tree over sphere samples and points near the walls, with an
	// exact screening info: the fixture of the screening-term oracles.
	struct ScreeningFixture
	{
		Tree tree{ 2 };
		SampledPoints points;
		NormalField normals;
		ExactInfo *info = nullptr;
		static constexpr float Target = 0.5f , Weight = 3.f;

		ScreeningFixture( int depth , unsigned int seed , std::size_t count=60 )
		{
			SampleSet set = SphereSamples( count , 0.3f , seed );
			// Points in the wall cells, where Dirichlet cells carry no function.
			for( const Point3 &p : { Point3( 0.01f , 0.5f , 0.5f ) , Point3( 0.99f , 0.02f , 0.6f ) , Point3( 0.3f , 0.97f , 0.004f ) } )
				set.positions.push_back( p ) , set.normals.push_back( Point3( 1.f , 0.f , 0.f ) );
			std::vector< float > weights;
			for( std::size_t i=0 ; i<set.positions.size() ; i++ ) weights.push_back( 1.f + float( i%3 ) );
			points = SamplePoints( tree , set , depth , weights );
			for( std::size_t i=0 ; i<points.samples.size() ; i++ ) *normals.getOrCreate( points.samples[i].node ) += points.data[i].first;
			info = Tree::createExactPointInterpolationInfo( tree , points.samples , ConstraintDual( Target , Weight ) , SystemDual( Weight ) );
			tree.finalizeForMultigrid< 2 , 2 >( 1 , FullDepth{ 1 } , HasNormal{ &normals } , std::make_tuple( info ) , std::make_tuple( &normals ) );
		}
		~ScreeningFixture( void ){ delete info; }
	};

	// Relative closeness for float sums of mixed order.
	inline void ExpectClose( double actual , double expected , double scale , const std::string &what )
	{
		EXPECT_NEAR( actual , expected , 1e-5*scale + 1e-5*std::fabs( expected ) ) << what;
	}

	// The screening terms of a node's matrix row by brute force: for every
	// neighbour M of the row's window that is a valid function, the sum over the
	// points held by the valid cells of the node's depth of
	// weight x system dual of phi_N(p), times phi_M(p). The oracle of
	// _addPointInterpolationMatrixTerms, whose window loop comes with the system
	// assembly; entries follow the window's index order.
	template< unsigned int S , typename Window >
	std::vector< double > BruteForceRowTerms( const Tree &tree , const Window &window , const Tree::InterpolationInfo< float , 0 > &info )
	{
		constexpr unsigned int Degree = Sorvane::FEMSignature< S >::Degree;
		constexpr int W = 2*Degree+1;
		const Node *node = window.data[ ( Degree*W + Degree )*W + Degree ];
		std::vector< double > terms( Window::Size , 0. );
		for( const Node *cell : NodesAtDepth( tree , tree._localDepth( node ) ) ) if( ValidCell( cell ) )
		{
			std::size_t begin , end;
			info.range( cell , begin , end );
			for( std::size_t i=begin ; i<end ; i++ )
			{
				const Sorvane::DualPointInfo< 3 , float , float , 0 > &p = info.point( i );
				const double s = p.weight * info.systemDual( i , BasisValue< S >( tree , node , p.position ) );
				for( std::size_t e=0 ; e<Window::Size ; e++ ) if( ValidFunction( window.data[e] ) ) terms[e] += s * BasisValue< S >( tree , window.data[e] , p.position );
			}
		}
		return terms;
	}
}
