// Shared fixtures of the tests that run whole reconstructions: the solver and
// result types of a configuration, small parameter sets, one call of the
// solve over an oriented sample set (with auxiliary values of one kind).
#pragma once

#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "Reconstructors.h"
#include "test_reconstructor_util.h"

namespace SorvaneTest
{
	using SolveParams = Sorvane::Reconstructor::Poisson::SolutionParameters< float >;
	using Envelope = Sorvane::Reconstructor::Poisson::EnvelopeMesh< float , 3 >;
	template< unsigned int S , class ... Aux > using SolverOf = Sorvane::Reconstructor::Poisson::Solver< float , 3 , Sorvane::UIntPack< S , S , S > , Aux ... >;
	template< unsigned int S , class ... Aux > using ImplicitOf = Sorvane::Reconstructor::Implicit< float , 3 , Sorvane::UIntPack< S , S , S > , Aux ... >;

	// The program's settings at a small depth: screening 2 x degree unless given.
	inline SolveParams SmallParams( unsigned int depth , float pointWeight , bool verbose=false )
	{
		SolveParams p;
		p.depth = depth , p.pointWeight = pointWeight , p.verbose = verbose;
		return p;
	}

	// One reconstruction of the samples; the auxiliary values (one per sample)
	// and their zero come in the kind's type.
	template< unsigned int S , class ... Aux >
	std::unique_ptr< ImplicitOf< S , Aux ... > > Reconstruct( const OrientedSamples &samples , const SolveParams &params , const Envelope *envelope , const std::vector< Aux > & ... aux , const Aux & ... zero )
	{
		SampleVectorStream< Aux ... > stream( samples , aux ... );
		return std::unique_ptr< ImplicitOf< S , Aux ... > >( SolverOf< S , Aux ... >::Solve( stream , params , zero ... , envelope , nullptr ) );
	}

	// The vertices (position, gradient, density[, data]) and polygons an
	// extraction writes, in the order of their indices.
	template< class ... Aux >
	struct MeshVertices : public Sorvane::OutputDataStream< Point3 , Point3 , float , Aux ... >
	{
		std::vector< Point3 > positions , gradients;
		std::vector< float > densities;
		std::vector< std::tuple< Aux ... > > data;
		std::size_t size( void ) const override { return positions.size(); }
		std::size_t write( const Point3 &p , const Point3 &g , const float &d , const Aux & ... a ) override
		{
			positions.push_back( p ) , gradients.push_back( g ) , densities.push_back( d ) , data.emplace_back( a ... );
			return positions.size()-1;
		}
	};
	struct MeshPolygons : public Sorvane::OutputDataStream< std::vector< int > >
	{
		std::vector< std::vector< int > > polygons;
		std::size_t size( void ) const override { return polygons.size(); }
		std::size_t write( const std::vector< int > &p ) override { polygons.push_back( p ) ; return polygons.size()-1; }
	};

	// The width of a finest cell in the input frame of a result.
	template< class Result >
	double FinestCellWidth( const Result &implicit )
	{
		Sorvane::FixedMatrix< float , 3 > A;
		for( int r=0 ; r<3 ; r++ ) for( int c=0 ; c<3 ; c++ ) A( r , c ) = implicit.unitCubeToInput( r , c );
		return std::cbrt( std::fabs( (double)A.determinant() ) ) / (double)( 1<<implicit.tree._maxDepth );
	}
}
