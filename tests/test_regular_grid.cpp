// Regular grids: samples equal the sum over all depths of coefficient times
// 1-D B-spline products at the sample positions (cell centres and corners),
// the stencil path of the up-sampling equals the evaluators' path, 64-bit
// sizes, the same bits as point-by-point sums, the runs of planes the loops
// share out, and the grid file's bytes and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
#include "test_thread_util.h"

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

// Point by point as the prolongation is defined: a fine point whose parent is
// interior on every axis sums its child stencil's terms in window order, any
// other the integrator's weights of the coarse nodes in the box in window
// order; both add the float sum to the fine value. The vectorised runs must
// give the same bits, over full and partial boxes of both parities.
template< unsigned int S >
std::vector< float > ReferenceUpSample( const int lowBegin[3] , const int lowEnd[3] , const int highBegin[3] , const int highEnd[3] , int k , const std::vector< float > &low , std::vector< float > high , bool useStencils )
{
	constexpr int Degree = (int)FEMSignature< S >::Degree , n = Degree+1 , W = Degree==2 ? 1 : 0;
	const int lo[2] = { Degree==2 ? -1 : 0 , 0 } , hi[2] = { 0 , 1 };
	FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > > F;
	F.setDepth( k );
	typename FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > >::DownSampleStencils stencils;
	F.setStencils( stencils );
	const int interiorBegin = Degree==2 ? 3 : 2 , interiorEnd = Degree==2 ? ( 1<<( k-1 ) )-3 : ( 1<<( k-1 ) )-1;
	int ls[3] , hs[3];
	for( int a=0 ; a<3 ; a++ ) ls[a] = lowEnd[a]-lowBegin[a] , hs[a] = highEnd[a]-highBegin[a];
	int h[3];
	for( h[2]=highBegin[2] ; h[2]<highEnd[2] ; h[2]++ ) for( h[1]=highBegin[1] ; h[1]<highEnd[1] ; h[1]++ ) for( h[0]=highBegin[0] ; h[0]<highEnd[0] ; h[0]++ )
	{
		int p[3] , start[3] , end[3] , c = 0;
		bool interior = useStencils;
		for( int a=0 ; a<3 ; a++ )
		{
			const int b = h[a]&1;
			p[a] = h[a]>>1 , c |= b<<a , start[a] = lo[b]+W , end[a] = hi[b]+W+1;
			interior = interior && lowBegin[a]<=p[a]-W+start[a] && p[a]-W+end[a]<lowEnd[a] && interiorBegin<=p[a] && p[a]<interiorEnd;
		}
		float sum = 0;
		int w[3] , q[3];
		for( w[0]=start[0] ; w[0]<end[0] ; w[0]++ ) for( w[1]=start[1] ; w[1]<end[1] ; w[1]++ ) for( w[2]=start[2] ; w[2]<end[2] ; w[2]++ )
		{
			bool in = true;
			for( int a=0 ; a<3 ; a++ ) q[a] = p[a]+w[a]-W , in = in && q[a]>=lowBegin[a] && q[a]<lowEnd[a];
			if( !interior && !in ) continue;
			const float weight = interior ? (float)stencils[c][ ( w[0]*n + w[1] )*n + w[2] ] : (float)F.upSampleCoefficient( q , h );
			sum += weight * low[ ( q[0]-lowBegin[0] ) + ls[0]*( ( q[1]-lowBegin[1] ) + ls[1]*( q[2]-lowBegin[2] ) ) ];
		}
		high[ ( h[0]-highBegin[0] ) + hs[0]*( ( h[1]-highBegin[1] ) + hs[1]*( h[2]-highBegin[2] ) ) ] += sum;
	}
	return high;
}

TYPED_TEST( RegularGridTest , UpSamplingMatchesPointByPointBitwise )
{
	constexpr unsigned int S = TypeParam::S;
	using Sig = FEMSignature< S >;
	std::mt19937 rng( 2 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	struct Case{ int k , lowBegin[3] , lowEnd[3] , highBegin[3] , highEnd[3]; };
	const int k = 6;
	const Case cases[] =
	{
		{ k , { Sig::Begin( k-1 ) , Sig::Begin( k-1 ) , Sig::Begin( k-1 ) } , { Sig::End( k-1 ) , Sig::End( k-1 ) , Sig::End( k-1 ) } , { Sig::Begin( k ) , Sig::Begin( k ) , Sig::Begin( k ) } , { Sig::End( k ) , Sig::End( k ) , Sig::End( k ) } } ,
		// Odd and even first fine indices, runs cut by the coarse box.
		{ k , { 5 , 3 , 9 } , { 20 , 30 , 25 } , { 12 , 4 , 20 } , { 40 , 60 , 50 } } ,
		{ k , { 2 , 1 , 1 } , { 31 , 12 , 30 } , { 3 , 1 , 7 } , { 61 , 22 , 58 } } ,
		// Fine depths where few or no parents are interior.
		{ 3 , { Sig::Begin( 2 ) , Sig::Begin( 2 ) , Sig::Begin( 2 ) } , { Sig::End( 2 ) , Sig::End( 2 ) , Sig::End( 2 ) } , { Sig::Begin( 3 ) , Sig::Begin( 3 ) , Sig::Begin( 3 ) } , { Sig::End( 3 ) , Sig::End( 3 ) , Sig::End( 3 ) } } ,
		{ 4 , { Sig::Begin( 3 ) , Sig::Begin( 3 ) , Sig::Begin( 3 ) } , { Sig::End( 3 ) , Sig::End( 3 ) , Sig::End( 3 ) } , { Sig::Begin( 4 ) , Sig::Begin( 4 ) , Sig::Begin( 4 ) } , { Sig::End( 4 ) , Sig::End( 4 ) , Sig::End( 4 ) } } ,
	};
	for( const Case &c : cases ) for( bool useStencils : { true , false } )
	{
		auto count = []( const int b[3] , const int e[3] ){ return (std::size_t)( e[0]-b[0] )*( e[1]-b[1] )*( e[2]-b[2] ); };
		std::vector< float > low( count( c.lowBegin , c.lowEnd ) ) , high( count( c.highBegin , c.highEnd ) );
		for( float &v : low ) v = u( rng );
		for( float &v : high ) v = u( rng );
		const std::vector< float > expected = ReferenceUpSample< S >( c.lowBegin , c.lowEnd , c.highBegin , c.highEnd , c.k , low , high , useStencils );
		Tree::_RegularGridUpSample( UIntPack< S , S , S >() , c.lowBegin , c.lowEnd , c.highBegin , c.highEnd , c.k , low.data() , high.data() , useStencils );
		for( std::size_t i=0 ; i<high.size() ; i++ ) ASSERT_EQ( high[i] , expected[i] ) << "element " << i << " at fine depth " << c.k << ( useStencils ? " with" : " without" ) << " stencils";
	}
}

// The up-sampled grid level by level as defined: each level's grid zeroed,
// its nodes' coefficients assigned, the coarser level's prolongation added.
// The grid made plane by plane in per-thread rings must give the same bits,
// over full and partial boxes (odd and even first indices), past the
// maximum depth, on one thread and on several.
TYPED_TEST( RegularGridTest , UpSampledGridEqualsLevelByLevelBitwise )
{
	constexpr unsigned int S = TypeParam::S;
	using Sig = FEMSignature< S >;
	constexpr int Degree = (int)Sig::Degree;
	ThreadPoolSettings settings;
	Tree tree( 1 );
	BuildTree< S >( tree , 3 , 6 , 0.3 , 21+S );
	const auto coefficients = RandomCoefficients< S >( tree , 22 );
	struct Case{ int depth , begin[3] , end[3]; };
	const int B = Sig::Begin( 6 ) , E = Sig::End( 6 );
	const Case cases[] = { { 6 , { B , B , B } , { E , E , E } } , { 6 , { 3 , 2 , 1 } , { E-1 , E , E-2 } } , { 7 , { 20 , 11 , 9 } , { 90 , 100 , 77 } } };
	auto reference = [&]( const Case &c )
	{
		const int lo[2] = { Degree==2 ? -1 : 0 , 0 } , hi[2] = { 0 , 1 };
		std::vector< std::array< int , 6 > > boxes( c.depth+1 );
		for( int a=0 ; a<3 ; a++ ) boxes[c.depth][a] = c.begin[a] , boxes[c.depth][a+3] = c.end[a];
		for( int k=c.depth ; k>=1 ; k-- ) for( int a=0 ; a<3 ; a++ )
		{
			const int fb = boxes[k][a] , fe = boxes[k][a+3];
			boxes[k-1][a] = std::max( Sig::Begin( k-1 ) , ( fb>>1 ) + lo[ fb&1 ] ) , boxes[k-1][a+3] = std::min( Sig::End( k-1 ) , ( fe>>1 ) + 1 + hi[ fe&1 ] );
		}
		auto size = [&]( int k , int a ){ return std::max( 0 , boxes[k][a+3]-boxes[k][a] ); };
		std::vector< float > low;
		for( int k=0 ; k<=c.depth ; k++ )
		{
			std::vector< float > grid( (std::size_t)size( k , 0 )*size( k , 1 )*size( k , 2 ) , 0.f );
			for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
			{
				const TreeNode *node = tree._sortedNodes.treeNodes[i];
				if( tree._outsideBasisRange( UIntPack< S , S , S >() , node ) ) continue;
				int d , o[3];
				tree.depthAndOffset( node , d , o );
				bool inside = d==k;
				for( int a=0 ; a<3 ; a++ ) inside = inside && o[a]>=boxes[k][a] && o[a]<boxes[k][a+3];
				if( inside ) grid[ ( o[0]-boxes[k][0] ) + (std::size_t)size( k , 0 )*( ( o[1]-boxes[k][1] ) + (std::size_t)size( k , 1 )*( o[2]-boxes[k][2] ) ) ] = coefficients[i];
			}
			if( k ) Tree::_RegularGridUpSample( UIntPack< S , S , S >() , boxes[k-1].data() , boxes[k-1].data()+3 , boxes[k].data() , boxes[k].data()+3 , k , low.data() , grid.data() );
			low = std::move( grid );
		}
		return low;
	};
	for( const Case &c : cases )
	{
		const std::vector< float > expected = reference( c );
		for( unsigned int threads : { 1u , 5u } )
		{
			ThreadPool::parallelType = threads>1 ? ThreadPool::Async : ThreadPool::None , ThreadPool::threadCount = threads;
			float *grid = tree.regularGridUpSample( coefficients , c.begin , c.end , c.depth );
			for( std::size_t i=0 ; i<expected.size() ; i++ ) ASSERT_EQ( grid[i] , expected[i] ) << "element " << i << " of the depth-" << c.depth << " box on " << threads << " threads";
			delete[] grid;
		}
	}
}

// Sample by sample from the whole coefficient grid: interior samples take the
// middle sample's weights in window order, the others the evaluators'. The
// depth-6 grid is sampled in blocks of planes on several threads, each block
// making the coefficient planes it reads: block edges must not change a bit.
TYPED_TEST( RegularGridTest , SamplesMatchSampleBySampleBitwise )
{
	constexpr unsigned int S = TypeParam::S;
	constexpr int Degree = (int)FEMSignature< S >::Degree;
	ThreadPoolSettings settings;
	Tree tree( 1 );
	BuildTree< S >( tree , 3 , 6 , 0.3 , 11+S );
	const auto coefficients = RandomCoefficients< S >( tree , 4 );
	const int d = tree._maxDepth , B = FEMSignature< S >::Begin( d ) , E = FEMSignature< S >::End( d ) , R = E-B;
	const int begin[] = { B , B , B } , end[] = { E , E , E };
	float *grid = tree.regularGridUpSample( coefficients , begin , end , d );
	for( unsigned int threads : { 1u , 5u } ) for( bool primal : { false , true } )
	{
		ThreadPool::parallelType = threads>1 ? ThreadPool::Async : ThreadPool::None , ThreadPool::threadCount = threads;
		typename BSplineEvaluationData< S >::template CenterEvaluator< 0 >::Evaluator center;
		typename BSplineEvaluationData< S >::template CornerEvaluator< 0 >::Evaluator corner;
		center.set( d ) , corner.set( d );
		auto v = [&]( int f , int m ){ return primal ? corner.value( f , m , 0 ) : center.value( f , m , 0 ); };
		const int s = Degree==2 ? -1 : 0 , n = primal ? Degree : Degree+1 , m = ( 1<<d )>>1;
		int res = 0;
		float *values = tree.regularGridEvaluate( coefficients , res , primal );
		for( int z=0 ; z<res ; z++ ) for( int y=0 ; y<res ; y++ ) for( int x=0 ; x<res ; x++ )
		{
			const int a[] = { x , y , z };
			bool interior = true;
			for( int i=0 ; i<3 ; i++ ) interior = interior && B<=a[i]+s && a[i]+s+n<E;
			float sum = 0;
			for( int i=0 ; i<n ; i++ ) for( int j=0 ; j<n ; j++ ) for( int k=0 ; k<n ; k++ )
			{
				const int f[] = { x+s+i , y+s+j , z+s+k };
				if( !interior && !( f[0]>=B && f[0]<E && f[1]>=B && f[1]<E && f[2]>=B && f[2]<E ) ) continue;
				const double weight = interior ? ( ( 1.0 * v( m+s+i , m ) ) * v( m+s+j , m ) ) * v( m+s+k , m ) : ( ( 1.0 * v( f[0] , x ) ) * v( f[1] , y ) ) * v( f[2] , z );
				sum = sum + (float)weight * grid[ ( f[0]-B ) + R*( ( f[1]-B ) + R*( f[2]-B ) ) ];
			}
			ASSERT_EQ( values[ x + res*( y + res*z ) ] , sum ) << ( primal ? "corner" : "centre" ) << " sample " << x << " " << y << " " << z << " on " << threads << " threads";
		}
		delete[] values;
	}
	delete[] grid;
}

// The runs of planes the grid loops share out, taken on one thread: one
// worker gets the planes in order; several get every plane once; a worker
// that starts while the others have not takes all but their last few planes.
TEST( RegularGridRuns , EveryPlaneOnce )
{
	auto drain = []( FEMTreeEvaluation::GridRuns &runs , unsigned int w , std::vector< int > &taken )
	{
		std::vector< std::size_t > planes;
		for( std::size_t p ; runs.next( w , p ) ; ) planes.push_back( p ) , taken.at( p )++;
		return planes;
	};
	struct Case{ std::size_t count ; unsigned int workers; };
	for( const Case &c : { Case{ 0 , 1 } , Case{ 0 , 8 } , Case{ 3 , 8 } , Case{ 7 , 1 } , Case{ 64 , 5 } , Case{ 257 , 8 } , Case{ 257 , 15 } } )
	{
		{
			FEMTreeEvaluation::GridRuns runs( c.count , 1 );
			std::vector< int > taken( c.count , 0 );
			const std::vector< std::size_t > planes = drain( runs , 0 , taken );
			ASSERT_EQ( planes.size() , c.count );
			for( std::size_t i=0 ; i<planes.size() ; i++ ) ASSERT_EQ( planes[i] , i );
		}
		FEMTreeEvaluation::GridRuns runs( c.count , c.workers );
		ASSERT_EQ( runs.workers() , c.workers );
		std::vector< int > taken( c.count , 0 );
		const std::size_t first = drain( runs , 0 , taken ).size();
		EXPECT_GE( first+2*( c.workers-1 ) , c.count ) << c.count << " planes, " << c.workers << " workers";
		for( unsigned int w=1 ; w<c.workers ; w++ ) drain( runs , w , taken );
		for( std::size_t p=0 ; p<c.count ; p++ ) ASSERT_EQ( taken[p] , 1 ) << "plane " << p << " of " << c.count << " on " << c.workers << " workers";
	}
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
