// Evaluation of the solution against brute force: every stencil entry of the
// per-depth tables, point values of the threaded evaluator and all four
// corner-value forms as sums of coefficient times 1-D B-spline products over
// the nodes of the depths each form covers; closed forms of the bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "Configurations.h"
#include "test_evaluation_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// The fixture holds no state: a test body reads only TypeParam::S, so one body runs once for
	// each signature in the list below.
	template< typename Config >
	struct EvaluationTest : public ::testing::Test {};
	using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
	// Signatures must be a ::testing::Types list, which is what ConfigListAs repacks the
	// configurations into.
	TYPED_TEST_SUITE( EvaluationTest , Signatures );

	// Every entry of a stencil of W^3 functions of depth fd from first offset s,
	// at the point x (value, and with order 1 the three partial derivatives).
	template< unsigned int S , typename Entry >
	void ExpectStencil( const Entry *stencil , int W , int s , int fd , const double x[3] , bool zero , const char *what )
	{
		// The first axis varies slowest. With W=3, the function at i=1, j=0, l=2 sits at entry
		// (1*3+0)*3+2 = 11.
		for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int l=0 ; l<W ; l++ )
		{
			const int f[] = { s+i , s+j , s+l };
			double v[3] , g[3];
			// With `zero` set, Basis1D is not called at all, so the depth fd=-1 that comes with
			// depth 0 never reaches the basis evaluation.
			for( int a=0 ; a<3 ; a++ ) v[a] = zero ? 0 : Basis1D< S >( fd , f[a] , x[a] , 0 ) , g[a] = zero ? 0 : Basis1D< S >( fd , f[a] , x[a] , 1 );
			const double expected[] = { v[0]*v[1]*v[2] , g[0]*v[1]*v[2] , v[0]*g[1]*v[2] , v[0]*v[1]*g[2] };
			const Entry &e = stencil[ ( i*W + j )*W + l ];
			// First derivatives grow like 2^fd, and the tolerance grows with them: 1e-9 at fd=-1,
			// 64e-9 at fd=5. Values share the same bound.
			const double scale = 1e-9 * std::ldexp( 1. , fd+1 );
			// A table of values alone stores plain doubles; one with first derivatives stores four
			// components per entry, the value and then the x, y and z partials.
			if constexpr( std::is_same_v< Entry , double > ) EXPECT_NEAR( e , expected[0] , scale ) << what << " entry " << ( i*W + j )*W + l;
			else for( int r=0 ; r<4 ; r++ ) EXPECT_NEAR( e[r] , expected[r] , scale ) << what << " entry " << ( i*W + j )*W + l << " component " << r;
		}
	}

	// Rebuilds each table from Basis1D at the cell nearest the middle of its depth. The first
	// offset passed to ExpectStencil has to match the one the table was filled from, otherwise
	// right numbers are compared with the wrong functions.
	template< unsigned int S , unsigned int D >
	void CheckAllStencils( int maxDepth )
	{
		using Evaluator = Tree::_Evaluator< UIntPack< S , S , S > , D >;
		constexpr int Degree = FEMSignature< S >::Degree;
		// W functions per axis are non-zero inside a cell, and the wide tables take one more on
		// either side. For cell o, degree 1 gives o..o+1 and wide o-1..o+2; degree 2 gives
		// o-1..o+1 and wide o-2..o+2.
		constexpr int W = Degree+1 , WW = Degree+3 , Narrow = Degree==2 ? -1 : 0 , Wide = Degree==2 ? -2 : -1;
		Evaluator evaluator;
		evaluator.set( maxDepth+2 );
		// Setting again with a smaller depth leaves exactly that many records.
		evaluator.set( maxDepth );
		// These two are assertions because the loop below indexes the records by depth. A failed
		// ASSERT leaves this helper only, and the calling test goes on with its next call.
		ASSERT_EQ( evaluator.maxDepth , maxDepth );
		ASSERT_NE( evaluator.pointEvaluator , nullptr );
		EXPECT_EQ( evaluator.pointEvaluator->maxDepth , maxDepth );
		for( int d=0 ; d<=maxDepth ; d++ )
		{
			const auto &st = evaluator.stencilsByDepth[d];
			const double r = std::ldexp( 1. , -d );
			// Offset of the middle cell: 16 of 32 at depth 5. Shifting left and then right also
			// gives 0 at depth 0, where 1<<(d-1) would shift by a negative count.
			const int o = ( 1<<d )>>1;
			const double centre[] = { ( o+0.5 )*r , ( o+0.5 )*r , ( o+0.5 )*r };
			ExpectStencil< S >( st.centre.get() , W , o+Narrow , d , centre , false , "centre" );
			for( int k=0 ; k<8 ; k++ )
			{
				// Bit 0 of k picks the side in x, bit 1 in y and bit 2 in z, so k=5 is the corner
				// at (o+1, o, o+1) in cell units.
				const double x[] = { ( o+( k&1 ) )*r , ( o+( (k>>1)&1 ) )*r , ( o+( (k>>2)&1 ) )*r };
				ExpectStencil< S >( st.corner[k].get() , W , o+Narrow , d , x , false , "corner" );
				ExpectStencil< S >( st.wideCorner[k].get() , WW , o+Wide , d , x , false , "wideCorner" );
			}
			for( int c=0 ; c<8 ; c++ )
			{
				const int C[] = { o+( c&1 ) , o+( (c>>1)&1 ) , o+( (c>>2)&1 ) };
				// One first offset serves the three axes only when C agrees; test per axis through a cube of C's.
				if( !( C[0]==C[1] && C[1]==C[2] ) ) continue;
				// The cell's parent has half its offset. At depth 5, c=7 gives C=17 and P=8, so
				// functions of depth 4 around offset 8 are evaluated at 17.5/32 on each axis.
				const int P = C[0]>>1;
				const double x[] = { ( C[0]+0.5 )*r , ( C[1]+0.5 )*r , ( C[2]+0.5 )*r };
				// Depth 0 has no parent depth: its parent stencils stay zero.
				ExpectStencil< S >( st.childCentre[c].get() , W , P+Narrow , d-1 , x , d==0 , "childCentre" );
				// Corners are those of the cell at its own depth, spacing r, while the functions
				// still belong to the parent's depth.
				for( int k=0 ; k<8 ; k++ )
				{
					const double y[] = { ( C[0]+( k&1 ) )*r , ( C[1]+( (k>>1)&1 ) )*r , ( C[2]+( (k>>2)&1 ) )*r };
					ExpectStencil< S >( st.childCorner[c][k].get() , W , P+Narrow , d-1 , y , d==0 , "childCorner" );
					ExpectStencil< S >( st.wideChildCorner[c][k].get() , WW , P+Wide , d-1 , y , d==0 , "wideChildCorner" );
				}
			}
		}
	}
}

// Children 0 and 7 cover both child parities on every axis; the mixed children
// reuse the same per-axis factors.
TYPED_TEST( EvaluationTest , StencilEntriesAreBasisProducts )
{
	// Both layouts are covered: 0 derivatives tabulates values alone, 1 adds the gradient.
	CheckAllStencils< TypeParam::S , 0 >( 5 );
	CheckAllStencils< TypeParam::S , 1 >( 5 );
}

// A point value has three parts: functions of the containing active node's depth, those one depth
// finer, and the depth above with folded coefficients that stand for all coarser ones. The oracle
// adds the same three parts in double precision.
TYPED_TEST( EvaluationTest , ThreadedEvaluatorMatchesBruteForce )
{
	constexpr unsigned int S = TypeParam::S;
	Tree tree( 1 );
	BuildTree< S >( tree , 2 , 5 , 0.35 , 7+S );
	auto coefficients = RandomCoefficients< S >( tree , 11 );
	Tree::ThreadedEvaluator< S , S , S > evaluator( &tree , &coefficients , 2 );
	const NodeMap map( tree );
	// The folding is done here independently of the tree's own code, so an error in the
	// evaluator's coarse values is not repeated in the expected ones.
	const std::vector< float > folded = FoldCoarse< S >( tree , map , coefficients._data );

	std::mt19937 rng( 3 );
	std::uniform_real_distribution< float > u( 0.f , 1.f );
	std::vector< Point3 > points;
	for( int i=0 ; i<400 ; i++ ) points.push_back( Point3( u( rng ) , u( rng ) , u( rng ) ) );
	// Faces of the cube (moved inside) and centre planes (the lower child).
	points.push_back( Point3( 0.f , 1.f , 0.3f ) ) , points.push_back( Point3( 0.5f , 0.25f , 0.75f ) ) , points.push_back( Point3( 0.125f , 1.f , 0.f ) );

	for( const Point3 &p0 : points )
	{
		Point3 p = p0;
		// The oracle has to sum where the evaluator does, and the evaluator gets p0 unmoved and
		// shifts face points itself. Here (0, 1, 0.3) becomes (1e-6, 0.999999, 0.3).
		for( int a=0 ; a<3 ; a++ ) if( p[a]==0 ) p[a] = 1e-6f ; else if( p[a]==1 ) p[a] = 0.999999f;
		// The leaf found may lie below ghost children, so the climb that follows stops at the
		// closest active ancestor, whose depth decides which three depths are summed.
		const TreeNode *node = tree.locateLeaf( p );
		while( !IsActiveNode< 3 >( node ) ) node = node->parent;
		const int d = tree._localDepth( node );
		const double x[] = { p[0] , p[1] , p[2] };
		auto fem = [&]( const TreeNode *n ){ return tree._isValidFEMNode( n ); };
		BruteSum sum;
		AddDepth< S >( tree , map , coefficients._data , d , x , fem , false , sum );
		// Depth 0 has no coarser term. For d>0 the folded values already hold the depths above
		// d-1, so adding d-2 as well would count it twice.
		if( d>0 ) AddDepth< S >( tree , map , folded.data() , d-1 , x , fem , false , sum );
		// Finer functions of neighbouring nodes can reach into this cell. AddDepth returns at once
		// when d+1 is past the maximum depth.
		AddDepth< S >( tree , map , coefficients._data , d+1 , x , fem , false , sum );
		ExpectClose( sum.value , evaluator.value( p0 , (int)( points.size()%2 ) ) , sum.magnitude , "point value" );
	}
}

// Four forms are compared: point and wide, each with and without the gradient. Each one runs
// through the evaluators and, for interior cells, through the stencil tables too.
TYPED_TEST( EvaluationTest , CornerValuesMatchBruteForceInEveryForm )
{
	constexpr unsigned int S = TypeParam::S;
	constexpr unsigned int Degree = FEMSignature< S >::Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	BuildTree< S >( tree , 3 , 5 , 0.3 , 5+S );
	auto coefficients = RandomCoefficients< S >( tree , 21 );
	// Independent random values, not folded ones: the functions under test just read this array at
	// depth d-1, and a mix-up with `coefficients` changes the sum.
	auto coarse = RandomCoefficients< S >( tree , 22 );
	const NodeMap map( tree );
	Tree::_Evaluator< Sigs , 1 > evaluator;
	evaluator.set( tree._maxDepth );
	Tree::_PointEvaluationKey< Sigs > pointKey;
	Tree::_WideEvaluationKey< Sigs > wideKey;
	// The keys count depth from the tree's root and the evaluator from the unit cube, hence the
	// added _depthOffset.
	pointKey.set( tree._maxDepth+tree._depthOffset ) , wideKey.set( tree._maxDepth+tree._depthOffset );

	std::size_t interiorNodes = 0;
	// A spread of leaves over all depths.
	const int step = std::max< int >( 1 , (int)tree._sortedNodes.size()/1500 );
	for( int i=0 ; i<(int)tree._sortedNodes.size() ; i+=step )
	{
		const TreeNode *node = tree._sortedNodes.treeNodes[i];
		int d , o[3];
		tree.depthAndOffset( node , d , o );
		// Corner values are defined for leaves inside the cube. Nodes above it have negative
		// depth, and a node with children would set off the leaf warning.
		if( d<0 || node->children.load() || !tree._isValidSpaceNode( node ) ) continue;
		// Both keys must hold this node's neighbours before the corner calls below, which take
		// their coefficients through them.
		pointKey.getNeighbors( node ) , wideKey.getNeighbors( node );
		// The slice corner pass's interior rule: on the parent's offsets.
		bool interior = false;
		if( node->parent )
		{
			int pd , po[3];
			tree.depthAndOffset( node->parent , pd , po );
			interior = pd>=0;
			// Tables are filled at a middle cell, so they fit only where no function cut by the
			// boundary takes part. At pd=2 degree 1 accepts parent offsets 1 to 3, degree 2 only 1
			// and 2.
			for( int a=0 ; a<3 ; a++ ) interior = interior && po[a]>=1 && po[a]<( 1<<pd ) - ( Degree==2 ? 1 : 0 );
		}
		interiorNodes += interior;
		for( int k=0 ; k<8 ; k++ )
		{
			const double x[] = { std::ldexp( o[0]+( k&1 ) , -d ) , std::ldexp( o[1]+( (k>>1)&1 ) , -d ) , std::ldexp( o[2]+( (k>>2)&1 ) , -d ) };
			auto active = []( const TreeNode *n ){ return IsActiveNode< 3 >( n ); };
			BruteSum point , wide;
			for( bool all : { false , true } )
			{
				BruteSum &sum = all ? wide : point;
				// At a corner, a degree-1 hat centred one cell away has value 0 but a mean slope
				// of half its full one. The point form leaves such hats out and the wide form
				// keeps them, so the values agree while the gradients differ.
				AddDepth< S >( tree , map , coefficients._data , d , x , active , !all && Degree==1 , sum );
				if( d>0 ) AddDepth< S >( tree , map , coarse._data , d-1 , x , active , !all && Degree==1 , sum );
				AddDepth< S >( tree , map , coefficients._data , d+1 , x , active , !all && Degree==1 , sum );
			}
			for( bool useStencils : { false , true } )
			{
				if( useStencils && !interior ) continue;
				const auto pg = tree._getCornerValues< true >( pointKey , node , k , coefficients._data , coarse._data , evaluator , tree._maxDepth , useStencils );
				const float pv = tree._getCornerValues< false >( pointKey , node , k , coefficients._data , coarse._data , evaluator , tree._maxDepth , useStencils );
				const auto wg = tree._getWideCornerValues< true >( wideKey , node , k , coefficients._data , coarse._data , evaluator , useStencils );
				const float wv = tree._getWideCornerValues< false >( wideKey , node , k , coefficients._data , coarse._data , evaluator , useStencils );
				// Exact equality: asking for the gradient must not change how the value itself is
				// summed.
				EXPECT_EQ( pg.first , pv );
				EXPECT_EQ( wg.first , wv );
				SCOPED_TRACE( ::testing::Message() << "depth " << d << " offsets " << o[0] << " " << o[1] << " " << o[2] << " corner " << k << ( useStencils ? " stencils" : " evaluators" ) );
				ExpectClose( point.value , pv , point.magnitude , "point value" );
				ExpectClose( wide.value , wv , wide.magnitude , "wide value" );
				for( int a=0 ; a<3 ; a++ )
				{
					ExpectClose( point.gradient[a] , pg.second[a] , point.magnitude , useStencils ? "point gradient (stencils)" : "point gradient" );
					ExpectClose( wide.gradient[a] , wg.second[a] , wide.magnitude , useStencils ? "wide gradient (stencils)" : "wide gradient" );
				}
			}
		}
	}
	// Without an interior node the stencil branch would never run and the test would pass without
	// checking it.
	EXPECT_GT( interiorNodes , 0u );
}

// The folded coarse values against an explicit prolongation, one entry per
// node above the maximum depth: adaptive trees with ghost subtrees, a complete
// one, a single depth below the root (the depth-0 coefficients unchanged) and
// the root alone (nothing to fold).
TYPED_TEST( EvaluationTest , CoarseCoefficientsMatchExplicitProlongation )
{
	constexpr unsigned int S = TypeParam::S;
	struct Case { int full , maxDepth ; double p ; bool ghosts ; unsigned int seed; };
	const Case cases[] = { { 2 , 5 , 0.35 , true , 3 } , { 1 , 4 , 0.5 , true , 4 } , { 3 , 3 , 0 , false , 5 } , { 1 , 1 , 0 , false , 6 } , { 0 , 0 , 0 , false , 7 } };
	for( const Case &c : cases )
	{
		SCOPED_TRACE( ::testing::Message() << "tree to depth " << c.maxDepth << ", complete to " << c.full );
		Tree tree( 1 );
		BuildTree< S >( tree , c.full , c.maxDepth , c.p , c.seed+S , c.ghosts );
		// Random refinement may stop short of the wanted depth, and the entry counts below depend
		// on reaching it.
		ASSERT_EQ( tree._maxDepth , c.maxDepth );
		const auto coefficients = RandomCoefficients< S >( tree , c.seed );
		const NodeMap map( tree );
		const std::vector< float > folded = FoldCoarse< S >( tree , map , coefficients._data );
		const auto coarse = tree.coarseCoefficients( coefficients );
		// Nodes are sorted by depth, so the result covers a prefix ending with depth maxDepth-1.
		// For the root alone that prefix is just the nodes above the cube.
		const int n = tree._maxDepth>0 ? tree.nodesEnd( tree._maxDepth-1 ) : tree.nodesBegin( 0 );
		ASSERT_EQ( coarse.size() , (std::size_t)n );
		for( int i=0 ; i<tree.nodesBegin( 0 ) ; i++ ) EXPECT_EQ( coarse[i] , 0.f ) << "node " << i << " above the cube";
		// Indices below this belong to depth 0 or above and receive nothing from a coarser depth,
		// so they are compared exactly.
		const int exact = tree._maxDepth>0 ? tree.nodesEnd( 0 ) : 0;
		for( int i=tree.nodesBegin( 0 ) ; i<n ; i++ )
		{
			// Depth 0 is a copy; deeper sums are float against double.
			if( i<exact ) EXPECT_EQ( coarse[i] , coefficients[i] ) << "node " << i;
			else EXPECT_NEAR( coarse[i] , folded[i] , 2e-6*( 1+std::fabs( folded[i] ) ) ) << "node " << i;
		}
	}
}

// On a complete tree, the parent-depth term with the folded coarse values
// stands for every coarser depth.
TYPED_TEST( EvaluationTest , FoldedCoarseValuesCarryAllCoarserDepths )
{
	constexpr unsigned int S = TypeParam::S;
	Tree tree( 1 );
	// Complete to depth 4 with no random refinement or ghosts, so each point falls in a depth-4
	// cell. Its own depth plus folded depth 3 must then equal the plain sum over depths 0 to 4.
	BuildTree< S >( tree , 4 , 4 , 0 , 1 , false );
	const auto coefficients = RandomCoefficients< S >( tree , 31 );
	const NodeMap map( tree );
	// No threads asked for: one key.
	Tree::ThreadedEvaluator< S , S , S > evaluator( &tree , &coefficients , 0 );
	ASSERT_EQ( evaluator._pointKeys.size() , 1u );
	std::mt19937 rng( 2 );
	std::uniform_real_distribution< float > u( 0.f , 1.f );
	auto fem = [&]( const TreeNode *n ){ return tree._isValidFEMNode( n ); };
	for( int i=0 ; i<300 ; i++ )
	{
		const Point3 p( u( rng ) , u( rng ) , u( rng ) );
		const double x[] = { p[0] , p[1] , p[2] };
		BruteSum sum;
		for( int d=0 ; d<=tree._maxDepth ; d++ ) AddDepth< S >( tree , map , coefficients._data , d , x , fem , false , sum );
		ExpectClose( sum.value , evaluator.value( p , 0 ) , 4*sum.magnitude , "point value over all depths" );
	}
}

// The order the batch of points is visited in: Morton codes of the depth-20
// cells, ties by index, against a plain sort, on points spread out, crowded
// into a few cells (the large buckets and their parts), repeated, and on or
// past the cube's faces; on one thread and on several.
TEST( EvaluationCellOrder , MatchesPlainSortByCodeThenIndex )
{
	// Bit b of axis a lands at bit 3b+a, 60 bits in all. Cell (1,2,0) sets bits 0 and 4, which
	// gives code 17.
	auto code = []( const Point3 &p )
	{
		std::uint64_t c = 0;
		for( int a=0 ; a<3 ; a++ )
		{
			const double x = std::ldexp( (double)p[a] , 20 );
			// Clamping comes before the cast, since converting a negative double to an unsigned
			// integer is undefined. Points at or below 0 go to cell 0, those at or past 1 to the
			// last cell.
			const std::uint64_t cell = x>0 ? (std::uint64_t)std::min< double >( x , (double)( ( 1u<<20 ) - 1 ) ) : 0;
			for( int b=0 ; b<20 ; b++ ) c |= ( ( cell>>b )&1 )<<( 3*b+a );
		}
		return c;
	};
	std::mt19937 rng( 21 );
	std::uniform_real_distribution< float > u( 0.f , 1.f ) , near( 0.f , 1e-3f ) , tiny( 0.f , 1e-5f ) , wide( -0.5f , 1.5f );
	std::vector< Point3 > points;
	for( int i=0 ; i<20000 ; i++ ) points.push_back( Point3( u( rng ) , u( rng ) , u( rng ) ) );
	for( int i=0 ; i<6000 ; i++ ) points.push_back( Point3( 0.3f+near( rng ) , 0.6f+near( rng ) , 0.2f+near( rng ) ) );
	// A width of 1e-5 spans about ten cells per axis, fewer cells than the 3000 points, so some
	// distinct points share a code and their order rests on the index.
	for( int i=0 ; i<3000 ; i++ ) points.push_back( Point3( 0.7f+tiny( rng ) , 0.1f+tiny( rng ) , 0.9f+tiny( rng ) ) );
	for( int i=0 ; i<4000 ; i++ ) points.push_back( Point3( 0.5f+u( rng )/16 , 0.25f+u( rng )/16 , 0.125f+u( rng )/16 ) );
	for( int i=0 ; i<2000 ; i++ ) points.push_back( points[ rng()%points.size() ] );
	for( int i=0 ; i<2000 ; i++ ) points.push_back( Point3( wide( rng ) , wide( rng ) , i%2 ? 1.f : 0.f ) );
	std::shuffle( points.begin() , points.end() , rng );
	std::vector< std::size_t > expected( points.size() );
	for( std::size_t i=0 ; i<expected.size() ; i++ ) expected[i] = i;
	std::vector< std::uint64_t > codes( points.size() );
	for( std::size_t i=0 ; i<points.size() ; i++ ) codes[i] = code( points[i] );
	// Comparing the index on equal codes leaves a single valid order, so an unstable sort is
	// enough.
	std::sort( expected.begin() , expected.end() , [&]( std::size_t a , std::size_t b ){ return codes[a]<codes[b] || ( codes[a]==codes[b] && a<b ); } );
	for( unsigned int threads : { 1u , 4u } ) for( std::size_t count : { std::size_t( 0 ) , std::size_t( 1 ) , points.size() } )
	{
		ThreadPoolSettings settings;
		ThreadPool::parallelType = threads>1 ? ThreadPool::Async : ThreadPool::None;
		const std::unique_ptr< std::size_t[] > order = FEMTreeEvaluation::CellOrder( points.data() , count , threads );
		if( count<points.size() )
		{
			// With one point the order can only be 0; with none, the check is that the call
			// returns.
			if( count ){ EXPECT_EQ( order[0] , 0u ); }
			continue;
		}
		// Stops at the first mismatch, as one misplaced index would usually shift many that
		// follow.
		for( std::size_t i=0 ; i<count ; i++ ) ASSERT_EQ( order[i] , expected[i] ) << "position " << i << " on " << threads << " threads";
	}
}

// Hats of degree 1 reproduce linear functions; the degree-2 free basis sums to one.
TEST( EvaluationClosedForms , HatsInterpolateLinearAndQuadraticsSumToOne )
{
	// Fills the finest depth from `coefficient` and passes each evaluated value to `check`: first
	// at random points with a null gradient, then at all corners of the depth-4 cells in the cube
	// with their gradient.
	auto run = [&]( auto config , auto coefficient , auto check )
	{
		// The signature travels in the argument's type, because a function parameter's value
		// cannot be used as a template argument.
		constexpr unsigned int S = decltype( config )::value;
		using Sigs = UIntPack< S , S , S >;
		Tree tree( 1 );
		BuildTree< S >( tree , 4 , 4 , 0 , 1 , false );
		const int D = tree._maxDepth;
		ASSERT_EQ( D , 4 );
		// Only depth D is assigned below. The closed forms hold because the remaining entries and
		// the whole of `coarse` contribute zero.
		DenseNodeData< float , Sigs > solution( tree._sortedNodes.size() ) , coarse( tree._sortedNodes.size() );
		for( int i=tree.nodesBegin( D ) ; i<tree.nodesEnd( D ) ; i++ )
		{
			const TreeNode *n = tree._sortedNodes.treeNodes[i];
			int d , o[3];
			tree.depthAndOffset( n , d , o );
			if( tree._isValidFEMNode( n ) ) solution[i] = coefficient( o , D );
		}
		Tree::_Evaluator< Sigs , 1 > evaluator;
		evaluator.set( D );
		Tree::_WideEvaluationKey< Sigs > key;
		key.set( D+tree._depthOffset );
		Tree::ThreadedEvaluator< S , S , S > points( &tree , &solution , 1 );
		std::mt19937 rng( 9 );
		std::uniform_real_distribution< float > u( 0.f , 1.f );
		for( int i=0 ; i<200 ; i++ )
		{
			Point3 p( u( rng ) , u( rng ) , u( rng ) );
			check( p , points.value( p , 0 ) , nullptr );
		}
		for( int i=tree.nodesBegin( D ) ; i<tree.nodesEnd( D ) ; i++ )
		{
			const TreeNode *n = tree._sortedNodes.treeNodes[i];
			if( !tree._isValidSpaceNode( n ) ) continue;
			int d , o[3];
			tree.depthAndOffset( n , d , o );
			key.getNeighbors( n );
			for( int k=0 ; k<8 ; k++ )
			{
				// The wide form is needed for the slope, which at a corner comes from hats whose
				// value there is 0. Stencils stay off because cells on the boundary are visited
				// too.
				const auto vg = tree._getWideCornerValues< true >( key , n , k , solution._data , coarse._data , evaluator , false );
				Point3 p( std::ldexp( o[0]+( k&1 ) , -d ) , std::ldexp( o[1]+( (k>>1)&1 ) , -d ) , std::ldexp( o[2]+( (k>>2)&1 ) , -d ) );
				check( p , vg.first , &vg.second );
			}
		}
	};
	// f(x) = 1 + 2x - 3y + 0.5z at the nodes of the hats; the slope at corners off the faces.
	run( std::integral_constant< unsigned int , 3 >() ,
		[]( const int o[3] , int D ){ return (float)( 1 + ( 2.*o[0] - 3.*o[1] + 0.5*o[2] )/( 1<<D ) ); } ,
		[]( const Point3 &p , float value , const Point3 *gradient )
		{
			// At D=4 the node (8,4,16) gets 1+(16-12+8)/16 = 1.75, the same as f(0.5, 0.25, 1),
			// and hats interpolate linearly in between.
			EXPECT_NEAR( value , 1 + 2*p[0] - 3*p[1] + 0.5*p[2] , 2e-6 );
			bool inside = true;
			for( int a=0 ; a<3 ; a++ ) inside = inside && p[a]>0 && p[a]<1;
			// On a face the hats count as 0 outside the cube, so the averaged slope there is not
			// that of f.
			if( gradient && inside ){ EXPECT_NEAR( (*gradient)[0] , 2 , 2e-5 ); EXPECT_NEAR( (*gradient)[1] , -3 , 2e-5 ); EXPECT_NEAR( (*gradient)[2] , 0.5 , 2e-5 ); }
		} );
	run( std::integral_constant< unsigned int , 6 >() ,
		[]( const int * , int ){ return 1.f; } ,
		[]( const Point3 & , float value , const Point3 *gradient )
		{
			EXPECT_NEAR( value , 1 , 2e-6 );
			// A constant sum has zero slope, and this is checked on the faces as well as inside.
			if( gradient ){ for( int a=0 ; a<3 ; a++ ) EXPECT_NEAR( (*gradient)[a] , 0 , 2e-5 ); }
		} );
}

TEST( EvaluationMessages , LeafWarningOnEveryPointEvaluation )
{
	using Sigs = UIntPack< 6 , 6 , 6 >;
	Tree tree( 1 );
	BuildTree< 6 >( tree , 2 , 2 , 0 , 1 , false );
	auto coefficients = RandomCoefficients< 6 >( tree , 1 );
	Tree::_Evaluator< Sigs , 1 > evaluator;
	evaluator.set( tree._maxDepth );
	Tree::_PointEvaluationKey< Sigs > key;
	key.set( tree._maxDepth+tree._depthOffset );
	// The root cell of the cube has children in this tree, so it is not a leaf and the depth limit
	// alone decides whether the warning appears.
	const TreeNode *node = tree._spaceRoot;
	key.getNeighbors( node );
	::testing::internal::CaptureStderr();
	// The returned value is of no interest here, only what the call writes to stderr.
	tree._getCornerValues< false >( key , node , 0 , coefficients._data , coefficients._data , evaluator , tree._maxDepth , false );
	const std::string warned = ::testing::internal::GetCapturedStderr();
	EXPECT_NE( warned.find( "[WARNING]" ) , std::string::npos );
	EXPECT_NE( warned.find( "getValue assumes leaf node" ) , std::string::npos );
	// Within a depth limit the node's children exceed, nothing is said.
	::testing::internal::CaptureStderr();
	tree._getCornerValues< false >( key , node , 0 , coefficients._data , coefficients._data , evaluator , 0 , false );
	EXPECT_EQ( ::testing::internal::GetCapturedStderr() , "" );

	// A chain without an active node ends at the root with nothing to add.
	Tree::_Evaluator< Sigs , 0 > values;
	values.set( tree._maxDepth );
	Tree::_PointEvaluationKey< Sigs > pointKey;
	pointKey.set( tree._maxDepth+tree._depthOffset );
	pointKey.getNeighbors( &tree._root );
	Point3 p( 0.5f , 0.5f , 0.5f );
	EXPECT_EQ( tree._getValues( pointKey , &tree._root , p , coefficients._data , coefficients._data , values , 0 ) , 0.f );
}

TEST( EvaluationMessagesDeathTest , PointOutsideTheCubeIsFatal )
{
	Tree tree( 1 );
	BuildTree< 3 >( tree , 2 , 2 , 0 , 1 , false );
	auto coefficients = RandomCoefficients< 3 >( tree , 1 );
	Tree::ThreadedEvaluator< 3 , 3 , 3 > evaluator( &tree , &coefficients , 1 );
	// The statement runs in a child process, which must exit with code 1. The pattern expects the
	// [ERROR] line, one more line, then the indented message with the point's coordinates.
	EXPECT_EXIT( evaluator.value( Point3( 0.5f , 1.5f , 0.5f ) , 0 ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n +Point is outside the unit cube: \\( 0.5 , 1.5 , 0.5 \\)" );
}
