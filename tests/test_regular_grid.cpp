// Regular grids: samples equal the sum over all depths of coefficient times
// 1-D B-spline products at the sample positions (cell centres and corners),
// the stencil path of the up-sampling equals the evaluators' path, 64-bit
// sizes, and the grid file's bytes and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Configurations.h"
#include "RegularGrid.h"
#include "test_evaluation_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	template< typename Config >
	struct RegularGridTest : public ::testing::Test {};
	using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
	TYPED_TEST_SUITE( RegularGridTest , Signatures );

	std::string TempPath( const char *name ){ return ::testing::TempDir() + name; }
}

TYPED_TEST( RegularGridTest , SamplesEqualTheSumOverAllDepths )
{
	constexpr unsigned int S = TypeParam::S;
	Tree tree( 1 );
	BuildTree< S >( tree , 2 , 4 , 0.4 , 3+S );
	const auto coefficients = RandomCoefficients< S >( tree , 5 );
	const NodeMap map( tree );
	const int D = tree._maxDepth;
	auto fem = [&]( const TreeNode *n ){ return tree._isValidFEMNode( n ); };
	for( bool primal : { false , true } )
	{
		int res = 0;
		float *values = tree.regularGridEvaluate( coefficients , res , primal );
		ASSERT_EQ( res , primal ? ( 1<<D )+1 : ( 1<<D ) );
		for( int t=0 ; t<res*res*res ; t+=3 )
		{
			const int i[] = { t%res , ( t/res )%res , t/( res*res ) };
			double x[3];
			for( int a=0 ; a<3 ; a++ ) x[a] = primal ? std::ldexp( i[a] , -D ) : ( i[a]+0.5 )/( 1<<D );
			BruteSum sum;
			for( int d=0 ; d<=D ; d++ ) AddDepth< S >( tree , map , coefficients._data , d , x , fem , false , sum );
			ExpectClose( sum.value , values[t] , 4*sum.magnitude , primal ? "corner sample" : "centre sample" );
		}
		delete[] values;
	}
}

// The fast path (child stencils) against the evaluators everywhere, on a
// non-zero fine grid (the prolongation is added), over full and partial boxes.
TYPED_TEST( RegularGridTest , StencilPathEqualsEvaluatorPath )
{
	constexpr unsigned int S = TypeParam::S;
	using Sig = FEMSignature< S >;
	const int k = 6;
	std::mt19937 rng( 1 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	struct Box{ int begin[3] , end[3]; };
	const Box fullLow{ { Sig::Begin( k-1 ) , Sig::Begin( k-1 ) , Sig::Begin( k-1 ) } , { Sig::End( k-1 ) , Sig::End( k-1 ) , Sig::End( k-1 ) } };
	const Box fullHigh{ { Sig::Begin( k ) , Sig::Begin( k ) , Sig::Begin( k ) } , { Sig::End( k ) , Sig::End( k ) , Sig::End( k ) } };
	const Box partLow{ { 5 , 3 , 9 } , { 20 , 30 , 25 } } , partHigh{ { 12 , 4 , 20 } , { 40 , 60 , 50 } };
	for( const auto &boxes : { std::make_pair( fullLow , fullHigh ) , std::make_pair( partLow , partHigh ) } )
	{
		const Box &low = boxes.first , &high = boxes.second;
		auto count = []( const Box &b ){ return (std::size_t)( b.end[0]-b.begin[0] )*( b.end[1]-b.begin[1] )*( b.end[2]-b.begin[2] ); };
		std::vector< float > coarse( count( low ) ) , fine( count( high ) );
		for( float &v : coarse ) v = u( rng );
		for( float &v : fine ) v = u( rng );
		std::vector< float > fast = fine , slow = fine;
		Tree::_RegularGridUpSample( UIntPack< S , S , S >() , low.begin , low.end , high.begin , high.end , k , coarse.data() , fast.data() , true );
		Tree::_RegularGridUpSample( UIntPack< S , S , S >() , low.begin , low.end , high.begin , high.end , k , coarse.data() , slow.data() , false );
		std::size_t changed = 0;
		for( std::size_t i=0 ; i<fine.size() ; i++ )
		{
			ASSERT_NEAR( fast[i] , slow[i] , 1e-6f ) << "element " << i;
			changed += fast[i]!=fine[i];
		}
		EXPECT_GT( changed , fine.size()/2 );
	}
	// Depth 0 has no coarser level: nothing happens.
	std::vector< float > one{ 3.f };
	const int b[] = { 0 , 0 , 0 } , e[] = { 1 , 1 , 1 };
	Tree::_RegularGridUpSample( UIntPack< S , S , S >() , b , e , b , e , 0 , one.data() , one.data() );
	EXPECT_EQ( one[0] , 3.f );
}

TEST( RegularGridFile , SizesAreSixtyFourBit )
{
	const unsigned int res[] = { 2049 , 2049 , 2049 };
	EXPECT_EQ( ( RegularGrid< float , 3 >::SampleCount( res ) ) , 8602523649ull );
	EXPECT_EQ( ( RegularGrid< float , 3 >::TypeName() ) , "FLOAT" );
}

TEST( RegularGridFile , HeaderAndSamplesGolden )
{
	// The cell-centre grid-to-unit-cube transform of resolution 4.
	FixedMatrix< float , 4 > G;
	for( int i=0 ; i<3 ; i++ ) G( i , i ) = 0.25f , G( i , 3 ) = 0.125f;
	G( 3 , 3 ) = 1;
	const unsigned int res[] = { 4 , 4 , 4 };
	std::vector< float > values( 64 );
	for( int i=0 ; i<64 ; i++ ) values[i] = 0.5f*i - 3;
	const std::string path = TempPath( "grid_golden.grid" );
	RegularGrid< float , 3 >::Write( path , res , values.data() , G );
	std::ifstream in( path , std::ios::binary );
	const std::string bytes( ( std::istreambuf_iterator< char >( in ) ) , std::istreambuf_iterator< char >() );
	const std::string header = "G3\n1 FLOAT\n4 4 4\n"
		"0.250000 0.000000 0.000000 0.125000\n"
		"0.000000 0.250000 0.000000 0.125000\n"
		"0.000000 0.000000 0.250000 0.125000\n"
		"0.000000 0.000000 0.000000 1.000000\n";
	ASSERT_EQ( bytes.size() , header.size() + 64*sizeof(float) );
	EXPECT_EQ( bytes.substr( 0 , header.size() ) , header );
	EXPECT_EQ( 0 , std::memcmp( bytes.data()+header.size() , values.data() , 64*sizeof(float) ) );
	std::remove( path.c_str() );
}

TEST( RegularGridFileDeathTest , FailuresAreFatal )
{
	const unsigned int res[] = { 64 , 64 , 64 };
	std::vector< float > values( 64*64*64 , 1.f );
	const FixedMatrix< float , 4 > I = FixedMatrix< float , 4 >::Identity();
	using Grid = RegularGrid< float , 3 >;
	EXPECT_EXIT( Grid::Write( "/dev/full" , res , values.data() , I ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*RegularGrid[^\n]*\n[^\n]*\n +Failed to write grid file: /dev/full" );
	EXPECT_EXIT( Grid::Write( "/nonexistent-directory/g.grid" , res , values.data() , I ) , ::testing::ExitedWithCode( 1 ) , "Failed to open grid file for writing: /nonexistent-directory/g.grid" );
}
