// Shared fixtures of the tests that run whole reconstructions: the solver and
// result types of a configuration, small parameter sets, one call of the
// solve over an oriented sample set (with auxiliary values of one kind).
#pragma once

#include <memory>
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
}
