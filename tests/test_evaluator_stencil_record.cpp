/*
 * Checks the shape of a freshly built stencil record for degrees 1 and 2: each array must have the
 * expected length and hold only zeros. Pointers to the narrow arrays are gathered before the wide
 * ones, so a position in the list tells which length applies.
 */
#include <gtest/gtest.h>

#include "FEMIntegrator.h"

using namespace Sorvane;

namespace
{
	template< unsigned int Degree >
	void CheckRecord( std::size_t cell , std::size_t wide )
	{
		using Record = EvaluatorStencilRecord< Degree >;
		Record record;
		std::vector< const std::vector< double > * > arrays;
		arrays.push_back( &record.cellCenter );
		for( auto &a : record.childCenter ) arrays.push_back( &a );
		for( auto &a : record.corner ) arrays.push_back( &a );
		for( auto &c : record.childCorner ) for( auto &a : c ) arrays.push_back( &a );
		const std::size_t narrow = arrays.size();
		for( auto &a : record.wideCorner ) arrays.push_back( &a );
		for( auto &c : record.childWideCorner ) for( auto &a : c ) arrays.push_back( &a );

		// Narrow arrays number 1+8+8+64 = 81 and wide ones 8+64 = 72.
		ASSERT_EQ( arrays.size() , 153u );
		EXPECT_EQ( narrow , 81u );
		for( std::size_t i=0 ; i<arrays.size() ; i++ )
		{
			EXPECT_EQ( arrays[i]->size() , i<narrow ? cell : wide ) << "array " << i;
			for( double v : *arrays[i] ) EXPECT_EQ( v , 0. );
		}
	}
}

TEST( EvaluatorStencilRecord , ShapesAndZeroStartPerDegree )
{
	CheckRecord< 1 >( 2*2*2 , 4*4*4 );
	CheckRecord< 2 >( 3*3*3 , 5*5*5 );
}
