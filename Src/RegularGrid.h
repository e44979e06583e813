// The grid file: a short text header (dimension, element count and type
// name, resolutions, the 4x4 grid-to-world transform row by row) followed by
// the raw samples, x fastest. Every write and the close are checked.
#pragma once

#include <cstdint>
#include <string>

#include "Geometry.h"

namespace Sorvane
{
	template< typename Real , unsigned int Dim > struct RegularGrid;

	template<>
	struct RegularGrid< float , 3 >
	{
		// The element-type names of grid headers, in the order signed char,
		// unsigned char, int, unsigned int, float, double.
		static const std::string TypeNames[6];
		static const std::string &TypeName( void ){ return TypeNames[4]; }

		// The number of samples of a grid, in 64 bits.
		static std::uint64_t SampleCount( const unsigned int res[3] ){ return (std::uint64_t)res[0] * (std::uint64_t)res[1] * (std::uint64_t)res[2]; }

		static void Write( std::string fileName , const unsigned int res[3] , const float *values , const FixedMatrix< float , 4 > &gridToWorld );
	};
}
