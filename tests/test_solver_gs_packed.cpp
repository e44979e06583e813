// The packed slice rows the sliced relaxation reads, written by the tree's row
// writer: for every signature, with the coarser solution's coupling and the
// screening points, the same entries in the same order, reciprocal diagonals
// and prolongation constraints as the general slice matrix of the depth.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Configurations.h"
#include "test_system_util.h"
#include "test_pipeline_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

template< typename Config > struct PackedSliceRows : public ::testing::Test {};
TYPED_TEST_SUITE( PackedSliceRows , Signatures );

TYPED_TEST( PackedSliceRows , EqualTheGeneralSliceMatrix )
{
	constexpr unsigned int S = TypeParam::S;
	using Fixture = PipelineSphere< TypeParam >;
	using Sigs = typename Fixture::Sigs;
	constexpr std::size_t N = Tree::template _SliceRowSize< S >;
	Fixture f( 5 , 2 , 400 );
	Tree &tree = f.tree;
	const typename Fixture::FinestDepth depth( f , 5 );
	const int d = depth.d;
	const auto &evaluator = depth.evaluator;
	const std::vector< float > &prolonged = depth.prolonged;
	typename Tree::template _SystemIntegrator< S >::CCStencil cc;
	typename Tree::template _SystemIntegrator< S >::PCStencils pc;
	f.F.setCCStencil( cc );
	f.F.template setStencils< 1 >( pc );
	// Two blocks of the depth: its first half and its second.
	const int b = tree.nodesBegin( d ) , e = tree.nodesEnd( d ) , m = ( b+e )/2;
	for( const auto &[ nb , ne ] : { std::pair< int , int >{ b , m } , std::pair< int , int >{ m , e } } )
	{
		const std::size_t n = std::size_t( ne-nb );
		SparseMatrix< float , int , N > general;
		std::vector< float > diagG( n , 7.f ) , rhsG( n , 7.f ) , diagP( n , 7.f ) , rhsP( n , 7.f );
		tree._getSliceMatrixAndProlongationConstraints( Sigs() , f.F , general , diagG.data() , evaluator , d , nb , ne , prolonged.data() , rhsG.data() , cc , pc , f.interpolation() );
		PackedSparseMatrix< float , N > packed;
		packed.resize( n );
		typename Tree::template _Key< 1 , 1 > key;
		key.set( d+tree._depthOffset );
		tree.template _sliceMatrixRows< S >( f.F , packed , diagP.data() , evaluator , nb , 0 , n , prolonged.data() , rhsP.data() , cc , pc , std::get< 0 >( f.interpolation() ) , key );
		std::size_t entries = 0;
		for( std::size_t r=0 ; r<n ; r++ )
		{
			ASSERT_EQ( packed.rowSize( r ) , general.rowSize( r ) ) << "row " << r;
			// Slice rows reach a few neighbours' rows: all packed at this size.
			EXPECT_TRUE( packed.packed( r ) ) << "row " << r;
			std::size_t k = 0;
			ForEachRowEntry( packed , r , [&]( long long column , float value )
			{
				const MatrixEntry< float , int > &g = general.begin( r )[k++];
				EXPECT_TRUE( column==g.column && std::memcmp( &value , &g.value , sizeof( float ) )==0 ) << "row " << r << " entry " << k-1;
			} );
			entries += k;
			EXPECT_EQ( std::memcmp( &diagP[r] , &diagG[r] , sizeof( float ) ) , 0 ) << "row " << r;
			EXPECT_EQ( std::memcmp( &rhsP[r] , &rhsG[r] , sizeof( float ) ) , 0 ) << "row " << r;
		}
		EXPECT_GT( entries , n );
	}
}
