// Shared fixtures of the end-to-end tests: a sphere sample set taken through
// the intake, the density, the normal field and the screening points to a
// finalised tree with its right-hand side, solved by the multigrid driver, and
// a brute-force evaluation of the solution.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Configurations.h"
#include "test_samples_util.h"

namespace SorvaneTest
{
	// The reconstruction's weights: a Laplacian system, the normals' divergence,
	// screening points pulled to 1/2.
	template< typename Config >
	struct PipelineSphere
	{
		static constexpr unsigned int S = Config::S , NS = Config::NormalS , Degree = Config::Degree;
		using Sigs = Sorvane::UIntPack< S , S , S >;
		using Normals = Sorvane::SparseNodeData< Point3 , Sorvane::UIntPack< NS , NS , NS > >;
		using System = Sorvane::FEMIntegrator::System< Sigs , Sorvane::UIntPack< 1 , 1 , 1 > >;
		using Divergence = Sorvane::FEMIntegrator::Constraint< Sigs , Sorvane::UIntPack< 1 , 1 , 1 > , Sorvane::UIntPack< NS , NS , NS > , Sorvane::UIntPack< 0 , 0 , 0 > , 3 >;
		using Info = Tree::InterpolationInfo< float , 0 >;
		static constexpr float Radius = 0.2f , Target = 0.5f;

		Tree tree{ 2 };
		SampledPoints points;
		Normals normals;
		std::unique_ptr< ExactInfo > info;
		// Kept (and renumbered with the tree) for the sampling depths at the mesh's vertices.
		std::unique_ptr< Density > density;
		System F{ { 0. , 1. } };
		Sorvane::DenseNodeData< float , Sigs > constraints;
		int depth , baseDepth;

		struct HasData
		{
			const Normals *normals;
			bool operator()( const Node *node ) const { return normals->hasNonZeroNormal( node ); }
		};
		static bool UnitNormal( const NoAuxData &d , Point3 &n )
		{
			const float l = Point3::Length( d.first );
			if( !( l>0 ) ) return false;
			n = d.first / l;
			return true;
		}

		// count samples on the sphere at the given depth, complete to baseDepth;
		// screening weight 0 drops the points.
		PipelineSphere( int depth_ , int baseDepth_ , std::size_t count , float pointWeight=4.f , unsigned int seed=7 ) : depth( depth_ ) , baseDepth( baseDepth_ )
		{
			points = SamplePoints( tree , SphereSamples( count , Radius , seed ) , depth );
			density.reset( tree.createDensityEstimator( points.samples , depth-2 , 1.5f ) );
			Sorvane::ProjectiveData< Sorvane::Point< float , 2 > , float > stats;
			normals = tree.setInterpolatedDataField( Point3() , Sorvane::UIntPack< NS , NS , NS >() , points.samples , points.data , density.get() , 0 , depth , 0.f , stats , UnitNormal , []( const NoAuxData & ){ return 0.f; } );
			if( pointWeight>0 ) info.reset( Tree::createExactPointInterpolationInfo( tree , points.samples , ConstraintDual( Target , pointWeight ) , SystemDual( pointWeight ) ) );
			tree.finalizeForMultigrid< 2 , Degree >( baseDepth , FullDepth{ baseDepth } , HasData{ &normals } , std::make_tuple( info.get() ) , std::make_tuple( &normals , density.get() ) );

			constraints = tree.makeDenseNodeData( Sigs() );
			Divergence div;
			div._weights[0][4][0] = div._weights[1][2][0] = div._weights[2][1][0] = 1.;
			tree._addFEMConstraints( Sigs() , Sorvane::UIntPack< NS , NS , NS >() , div , normals , constraints._data , tree._maxDepth );
			if( info ) tree._addInterpolationConstraints( constraints , tree._maxDepth , info.get() );
		}
		std::tuple< Info * > interpolation( void ){ return std::make_tuple( (Info *)info.get() ); }

		// A coarser solution to couple depth d with: values in [-0.1, 0.1) at
		// depth d-1 from the seed, zeros elsewhere; the screening points of depth
		// d get their values from it.
		std::vector< float > coarserSolution( int d , const typename Tree::template PointEvaluator< S > &evaluator , unsigned int seed )
		{
			std::vector< float > prolonged( tree._sortedNodes.size() , 0.f );
			std::mt19937 rng( seed );
			std::uniform_real_distribution< float > u( -0.1f , 0.1f );
			for( int i=tree.nodesBegin( d-1 ) ; i<tree.nodesEnd( d-1 ) ; i++ ) prolonged[i] = u( rng );
			tree.template _setPointValuesFromProlongedSolution< S , S , S >( d , evaluator , prolonged.data() , info.get() );
			return prolonged;
		}

		// The finest depth made ready to relax: validity flags set, the system at
		// that depth, and a coarser solution (from the seed) to couple it with.
		struct FinestDepth
		{
			int d;
			typename Tree::template PointEvaluator< S > evaluator;
			std::vector< float > prolonged;
			FinestDepth( PipelineSphere &f , unsigned int seed ) : d( f.tree._maxDepth ) , evaluator( d )
			{
				f.tree._setFEMValidityFlags( Sigs() );
				prolonged = f.coarserSolution( d , evaluator , seed );
				f.F.setDepth( d );
			}
		};

		// The driver's defaults as the reconstruction sets them.
		static Tree::SolverInfo DefaultSolverInfo( void )
		{
			Tree::SolverInfo s;
			s.cascadicDescent = true , s.cycleCount = 1 , s.resetSolution = true , s.iters = 8 , s.cgAccuracy = 1e-3 , s.baseVCycles = 1 , s.slicesPerBlock = 1 , s.cgMaxDepth = 0;
			return s;
		}
		Sorvane::DenseNodeData< float , Sigs > solve( const Tree::SolverInfo &s ){ return tree.solveSystem( Sigs() , F , constraints , baseDepth , tree._maxDepth , s , interpolation() ); }

		// The iso-value: the mean of the solution over (a spread of at most 100 of) the samples.
		double isoValue( const Sorvane::DenseNodeData< float , Sigs > &x ) const
		{
			const std::size_t step = std::max< std::size_t >( 1 , points.samples.size()/100 );
			double iso = 0;
			std::size_t count = 0;
			for( std::size_t i=0 ; i<points.samples.size() ; i+=step , count++ ) iso += evaluate( x , points.samples[i].sample.data / points.samples[i].sample.weight );
			return iso / (double)count;
		}
		double evaluate( const Sorvane::DenseNodeData< float , Sigs > &x , const Point3 &p ) const { return EvaluateBruteForce< S >( tree , x , p ); }
	};
}
