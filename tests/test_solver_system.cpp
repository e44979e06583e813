// The tree-level solvers on real systems: the Galerkin matrices of the regular
// multigrid against the assembled coarser systems, V-cycles on a complete tree,
// the depth solvers against a dense solve, and the whole solve of a sphere.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Configurations.h"
#include "test_system_util.h"
#include "test_pipeline_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Dense = std::vector< std::vector< double > >;
	template< std::size_t N >
	Dense ToDense( const SparseMatrix< float , int , N > &M , std::size_t columns )
	{
		Dense D( M.rows() , std::vector< double >( columns , 0. ) );
		for( std::size_t r=0 ; r<M.rows() ; r++ ) for( auto e=M.begin( r ) ; e!=M.end( r ) ; e++ ) D[r][ (std::size_t)e->column ] += e->value;
		return D;
	}
	void ExpectDenseNear( const Dense &A , const Dense &B , double relative , const std::string &what )
	{
		ASSERT_EQ( A.size() , B.size() ) << what;
		double scale = 0;
		for( const auto &row : B ) for( double v : row ) scale = std::max( scale , std::fabs( v ) );
		// No function at this depth (Dirichlet at depth 0): both vanish.
		if( scale==0 ) scale = 1e-12;
		for( std::size_t r=0 ; r<A.size() ; r++ ) for( std::size_t c=0 ; c<A[r].size() ; c++ ) EXPECT_NEAR( A[r][c] , B[r][c] , relative*scale ) << what << " (" << r << "," << c << ")";
	}
	// The residual lines "...: |b| -> |r before| -> |r after| (ratio) [k]" of a captured solve.
	struct ResidualLine { double rhs , before , after; };
	std::vector< ResidualLine > ResidualLines( const std::string &out )
	{
		std::vector< ResidualLine > lines;
		std::istringstream in( out );
		std::string line;
		while( std::getline( in , line ) )
		{
			const std::size_t colon = line.find( ": " );
			ResidualLine r;
			if( colon!=std::string::npos && std::sscanf( line.c_str()+colon , ": %le -> %le -> %le" , &r.rhs , &r.before , &r.after )==3 ) lines.push_back( r );
		}
		return lines;
	}
}

template< typename Config > struct SolverSystem : public ::testing::Test {};
TYPED_TEST_SUITE( SolverSystem , Signatures );

// On complete depths without screening the coarse system is the Galerkin
// product of the finer one: R_d A_d R_dᵀ = A_{d-1}, both through the sparse
// products the regular multigrid uses and through a plain dense sum.
TYPED_TEST( SolverSystem , GalerkinProductIsTheCoarserSystem )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	using Sigs = UIntPack< S , S , S >;
	using NoInfo = Tree::InterpolationInfo< float , 0 >;
	Tree tree( 1 );
	NormalField normals;
	CompleteTree< Degree >( tree , normals , 3 );
	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0.25 , 1. } );
	for( int d=3 ; d>=1 ; d-- )
	{
		const SparseMatrix< float , int , 0 > A = tree.systemMatrix( Sigs() , F , d , std::make_tuple( (NoInfo *)nullptr ) );
		const SparseMatrix< float , int , 0 > coarse = tree.systemMatrix( Sigs() , F , d-1 , std::make_tuple( (NoInfo *)nullptr ) );
		const SparseMatrix< float , int , 0 > R = tree.downSampleMatrix( Sigs() , d );
		const SparseMatrix< float , int , 0 > P = R.transpose( A.rows() );
		const SparseMatrix< float , int , 0 > G = ( R * A ) * P;
		const std::size_t nc = coarse.rows() , nf = A.rows();
		ASSERT_EQ( R.rows() , nc );
		const Dense expected = ToDense( coarse , nc );
		ExpectDenseNear( ToDense( G , nc ) , expected , 2e-5 , "sparse product, depth " + std::to_string( d ) );

		const Dense Rd = ToDense( R , nf ) , Ad = ToDense( A , nf );
		Dense RA( nc , std::vector< double >( nf , 0. ) ) , RAR( nc , std::vector< double >( nc , 0. ) );
		for( std::size_t i=0 ; i<nc ; i++ ) for( std::size_t k=0 ; k<nf ; k++ ) if( Rd[i][k]!=0 ) for( std::size_t j=0 ; j<nf ; j++ ) RA[i][j] += Rd[i][k]*Ad[k][j];
		for( std::size_t i=0 ; i<nc ; i++ ) for( std::size_t j=0 ; j<nc ; j++ ) for( std::size_t k=0 ; k<nf ; k++ ) if( Rd[j][k]!=0 ) RAR[i][j] += RA[i][k]*Rd[j][k];
		ExpectDenseNear( RAR , expected , 2e-5 , "dense product, depth " + std::to_string( d ) );
	}
}

// V-cycles of the regular multigrid on a complete tree: the first cuts the
// residual of a random right-hand side by a large factor, none raises it; the
// norms agree with a direct evaluation.
TYPED_TEST( SolverSystem , RegularMultigridVCyclesConverge )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	using Sigs = UIntPack< S , S , S >;
	using Info = Tree::InterpolationInfo< float , 0 >;
	Tree tree( 1 );
	NormalField normals;
	CompleteTree< Degree >( tree , normals , 4 );
	ASSERT_EQ( tree._baseDepth , 4 );
	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0.05 , 1. } );
	const Tree::PointEvaluator< S > evaluator( 4 );
	tree._setFEMValidityFlags( Sigs() );
	std::vector< float > x( tree._sortedNodes.size() , 0.f ) , b( x.size() , 0.f );
	std::mt19937 rng( 9 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	for( int i=tree.nodesBegin( 4 ) ; i<tree.nodesEnd( 4 ) ; i++ ) if( tree._isValidFEMNode( tree._sortedNodes.treeNodes[i] ) ) b[i] = u( rng );
	FEMTreeSolverStats stats;
	double previous = 0 , rhs = 0;
	double initial = 0;
	for( int cycle=0 ; cycle<4 ; cycle++ )
	{
		tree._solveRegularMG( Sigs() , F , evaluator , 4 , x.data() , b.data() , SolverFloatDot() , 1 , 2 , stats , true , 1e-6 , std::make_tuple( (Info *)nullptr ) );
		const double before = std::sqrt( stats.residualSquareNormBefore ) , after = std::sqrt( stats.residualSquareNormAfter );
		rhs = std::sqrt( stats.rhsSquareNorm );
		if( cycle ){ EXPECT_NEAR( before , previous , 1e-5*rhs ); }
		if( !cycle ){ initial = before ; EXPECT_LT( after , 0.2*before ); }
		else{ EXPECT_LT( after , before + 1e-5*rhs ) << "cycle " << cycle; }
		previous = after;
	}
	// Pointwise Gauss-Seidel smooths degree 2 less well: a factor 10 over four cycles.
	EXPECT_LT( previous , 0.1*initial );
	// The last norm against the assembled matrix.
	const SparseMatrix< float , int , 0 > A = tree.systemMatrix( Sigs() , F , 4 , std::make_tuple( (Info *)nullptr ) );
	double r2 = 0;
	const int first = tree.nodesBegin( 4 );
	for( std::size_t r=0 ; r<A.rows() ; r++ )
	{
		double a = 0;
		for( auto e=A.begin( r ) ; e!=A.end( r ) ; e++ ) a += e->value * x[ first+e->column ];
		r2 += ( a-b[ first+r ] )*( a-b[ first+r ] );
	}
	// Single-precision sums: equal up to rounding relative to the right-hand side.
	EXPECT_NEAR( std::sqrt( r2 ) , previous , 1e-5*rhs );
	EXPECT_DEATH( tree._solveRegularMG( Sigs() , F , evaluator , 5 , x.data() , b.data() , SolverFloatDot() , 1 , 2 , stats , false , 1e-6 , std::make_tuple( (Info *)nullptr ) ) ,
		"Regular MG depth cannot exceed base depth: 5 <= 4" );
}

// The depth solvers on the finest depth of a screened sphere tree, against a
// dense solve of that depth's system with the coarser solution's coupling:
// many Gauss-Seidel sweeps (sliced with blocks of 1 and 3 slices, and the whole
// depth at once) and conjugate gradients converge to the same coefficients.
TYPED_TEST( SolverSystem , DepthSolversReachTheDenseSolution )
{
	constexpr unsigned int S = TypeParam::S;
	using Fixture = PipelineSphere< TypeParam >;
	Fixture f( 4 , 2 , 200 );
	Tree &tree = f.tree;
	using Sigs = typename Fixture::Sigs;
	const int d = tree._maxDepth;
	const typename Tree::template PointEvaluator< S > evaluator( d );
	tree._setFEMValidityFlags( Sigs() );
	// A coarser solution to couple with, and its prolongation to depth d-1.
	const std::vector< float > prolonged = f.coarserSolution( d , evaluator , 4 );

	f.F.setDepth( d );
	const SparseMatrix< float , int , 0 > A = tree.systemMatrix( Sigs() , f.F , d , f.interpolation() );
	// The right-hand side the solvers see: constraints minus the coupling, from one full-depth build.
	typename Tree::template _SystemIntegrator< S >::CCStencil cc;
	typename Tree::template _SystemIntegrator< S >::PCStencils pc;
	f.F.setCCStencil( cc );
	f.F.template setStencils< 1 >( pc );
	SparseMatrix< float , int , Tree::template _SliceRowSize< S > > M;
	const int first = tree.nodesBegin( d ) , n = tree.nodesEnd( d ) - first;
	std::vector< float > coupling( n );
	tree._getSliceMatrixAndProlongationConstraints( Sigs() , f.F , M , nullptr , evaluator , d , first , first+n , prolonged.data() , coupling.data() , cc , pc , f.interpolation() );
	// Dense solve over the rows with entries (Gaussian elimination with pivoting).
	std::vector< int > rows;
	for( int r=0 ; r<n ; r++ ) if( A.rowSize( r ) ) rows.push_back( r );
	const std::size_t m = rows.size();
	ASSERT_GT( m , 0u );
	std::vector< int > position( n , -1 );
	for( std::size_t k=0 ; k<m ; k++ ) position[ rows[k] ] = (int)k;
	Dense K( m , std::vector< double >( m+1 , 0. ) );
	for( std::size_t k=0 ; k<m ; k++ )
	{
		for( auto e=A.begin( rows[k] ) ; e!=A.end( rows[k] ) ; e++ ) if( position[ e->column ]>=0 ) K[k][ position[ e->column ] ] += e->value;
		K[k][m] = f.constraints[ first+rows[k] ] - coupling[ rows[k] ];
	}
	for( std::size_t c=0 ; c<m ; c++ )
	{
		std::size_t p = c;
		for( std::size_t r=c+1 ; r<m ; r++ ) if( std::fabs( K[r][c] )>std::fabs( K[p][c] ) ) p = r;
		std::swap( K[c] , K[p] );
		for( std::size_t r=c+1 ; r<m ; r++ ) if( K[r][c]!=0 ){ const double s = K[r][c]/K[c][c] ; for( std::size_t j=c ; j<=m ; j++ ) K[r][j] -= s*K[c][j]; }
	}
	std::vector< double > exact( m );
	for( std::size_t c=m ; c-->0 ; ){ double s = K[c][m] ; for( std::size_t j=c+1 ; j<m ; j++ ) s -= K[c][j]*exact[j] ; exact[c] = s/K[c][c]; }
	double scale = 0;
	for( double v : exact ) scale = std::max( scale , std::fabs( v ) );
	ASSERT_GT( scale , 0. );

	auto check = [&]( const std::vector< float > &x , const std::string &what )
	{
		for( std::size_t k=0 ; k<m ; k++ ) EXPECT_NEAR( x[ first+rows[k] ] , exact[k] , 2e-3*scale ) << what << " row " << rows[k];
	};
	FEMTreeSolverStats stats;
	SORWeights< S , S , S > unit;
	unit.weightFunction = []( float , float ){ return 1.f; };
	for( unsigned int block : { 1u , 3u , 0u } )
	{
		std::vector< float > x( tree._sortedNodes.size() , 0.f );
		const int k = tree._solveSystemGS( Sigs() , f.F , evaluator , d , x.data() , prolonged.data() , f.constraints._data , SolverFloatDot() , 400 , true , block , unit , stats , true , f.interpolation() );
		EXPECT_EQ( k , 400 );
		EXPECT_LT( stats.residualSquareNormAfter , 1e-8*stats.residualSquareNormBefore );
		check( x , "Gauss-Seidel, block " + std::to_string( block ) );
	}
	std::vector< float > x( tree._sortedNodes.size() , 0.f );
	const int k = tree._solveSystemCG( Sigs() , f.F , evaluator , d , x.data() , prolonged.data() , f.constraints._data , SolverFloatDot() , 2000 , stats , true , 1e-7 , f.interpolation() );
	EXPECT_GT( k , 0 );
	EXPECT_LE( (std::size_t)k , m );
	check( x , "conjugate gradients" );
	// A negative depth: no work, zero norms, the iterations back.
	EXPECT_EQ( tree._solveFullSystemGS( Sigs() , f.F , evaluator , -1 , x.data() , prolonged.data() , f.constraints._data , SolverFloatDot() , 5 , true , TrivialSORWeights() , stats , true , f.interpolation() ) , 5 );
	EXPECT_EQ( stats.residualSquareNormAfter , 0. );
}

// The whole solve of a screened sphere with the reconstruction's settings: the
// residual of every depth falls, and the solution, whose gradient follows the
// outward normals, lies below its mean over the samples well inside the
// sphere and above it well outside.
TYPED_TEST( SolverSystem , SphereSolveSeparatesInsideFromOutside )
{
	using Fixture = PipelineSphere< TypeParam >;
	Fixture f( 5 , 3 , 1500 );
	Tree::SolverInfo info = Fixture::DefaultSolverInfo();
	info.showResidual = true;
	::testing::internal::CaptureStdout();
	const auto x = f.solve( info );
	const std::vector< ResidualLine > lines = ResidualLines( ::testing::internal::GetCapturedStdout() );
	ASSERT_EQ( x.size() , (std::size_t)f.tree.nodesEnd( f.tree._maxDepth ) );
	ASSERT_EQ( lines.size() , (std::size_t)( f.tree._maxDepth - f.baseDepth + 1 ) );
	for( std::size_t l=0 ; l<lines.size() ; l++ )
	{
		EXPECT_GT( lines[l].before , 0. ) << "depth " << f.baseDepth + (int)l;
		EXPECT_LT( lines[l].after , 0.5*lines[l].before ) << "depth " << f.baseDepth + (int)l;
	}
	const double iso = f.isoValue( x );
	std::mt19937 rng( 2 );
	std::normal_distribution< float > g( 0.f , 1.f );
	for( int k=0 ; k<20 ; k++ )
	{
		Point3 dir( g( rng ) , g( rng ) , g( rng ) );
		dir /= Point3::Length( dir );
		const Point3 inside = Point3( 0.5f , 0.5f , 0.5f ) + dir*( 0.5f*Fixture::Radius ) , outside = Point3( 0.5f , 0.5f , 0.5f ) + dir*( 1.25f*Fixture::Radius );
		EXPECT_LT( f.evaluate( x , inside ) , iso ) << "inside " << k;
		EXPECT_GT( f.evaluate( x , outside ) , iso ) << "outside " << k;
	}
}

// An empty depth range hands back one zero per node.
TYPED_TEST( SolverSystem , EmptyRangeReturnsZeros )
{
	using Fixture = PipelineSphere< TypeParam >;
	Fixture f( 4 , 2 , 200 );
	const auto x = f.tree.solveSystem( typename Fixture::Sigs() , f.F , f.constraints , 4 , 3 , Fixture::DefaultSolverInfo() , f.interpolation() );
	ASSERT_EQ( x.size() , (std::size_t)f.tree.nodesEnd( f.tree._maxDepth ) );
	for( std::size_t i=0 ; i<x.size() ; i++ ) EXPECT_EQ( x[i] , 0.f );
}

// The driver's other settings on the real system: W cycles, two cascadic
// cycles, non-cascadic descent, conjugate gradients at every depth, whole-depth
// Gauss-Seidel and the residual table all give a solution that separates
// inside from outside; a warm start from a solution starts close to it.
TYPED_TEST( SolverSystem , DriverSettingsOnTheSphere )
{
	using Fixture = PipelineSphere< TypeParam >;
	Fixture f( 4 , 2 , 600 );
	struct Case { const char *name ; void ( *set )( Tree::SolverInfo & ); };
	const Case cases[] =
	{
		{ "W cycles" , []( Tree::SolverInfo &s ){ s.wShapedCycles = true , s.cascadicDescent = false , s.cycleCount = 2; } } ,
		{ "two cascadic cycles" , []( Tree::SolverInfo &s ){ s.cycleCount = 2; } } ,
		{ "V cycle" , []( Tree::SolverInfo &s ){ s.cascadicDescent = false; } } ,
		{ "conjugate gradients" , []( Tree::SolverInfo &s ){ s.cgMaxDepth = 4 , s.iters = 40; } } ,
		{ "whole depths" , []( Tree::SolverInfo &s ){ s.slicesPerBlock = 0; } } ,
		{ "blocks of 3 slices, residual table" , []( Tree::SolverInfo &s ){ s.slicesPerBlock = 3 , s.residualTable = 1; } } ,
	};
	const Point3 centre( 0.5f , 0.5f , 0.5f ) , axis( 0.f , 0.f , 1.f );
	for( const Case &c : cases )
	{
		Tree::SolverInfo info = Fixture::DefaultSolverInfo();
		c.set( info );
		::testing::internal::CaptureStdout();
		const auto x = f.solve( info );
		const std::string out = ::testing::internal::GetCapturedStdout();
		if( info.residualTable ){ EXPECT_EQ( std::count( out.begin() , out.end() , '\n' ) , 1 ) << c.name; }
		const double iso = f.isoValue( x );
		EXPECT_LT( f.evaluate( x , centre ) , iso ) << c.name;
		EXPECT_LT( f.evaluate( x , centre + axis*( 0.5f*Fixture::Radius ) ) , iso ) << c.name;
		EXPECT_GT( f.evaluate( x , centre + axis*( 1.25f*Fixture::Radius ) ) , iso ) << c.name;
		EXPECT_GT( f.evaluate( x , centre - axis*( 1.25f*Fixture::Radius ) ) , iso ) << c.name;
	}

	// Warm start: the given solution's residual at the top depth is far below a cold start's.
	Tree::SolverInfo info = Fixture::DefaultSolverInfo();
	info.showResidual = true;
	::testing::internal::CaptureStdout();
	auto x = f.solve( info );
	const std::vector< ResidualLine > cold = ResidualLines( ::testing::internal::GetCapturedStdout() );
	info.resetSolution = false;
	::testing::internal::CaptureStdout();
	f.tree.solveSystem( typename Fixture::Sigs() , f.F , f.constraints , x , SolverFloatDot() , f.baseDepth , f.tree._maxDepth , info , f.interpolation() );
	const std::vector< ResidualLine > warm = ResidualLines( ::testing::internal::GetCapturedStdout() );
	ASSERT_EQ( cold.size() , warm.size() );
	ASSERT_FALSE( cold.empty() );
	EXPECT_LT( warm.back().before , 0.5*cold.back().before );
	// A warm start needs a solution of the tree's size.
	Sorvane::DenseNodeData< float , typename Fixture::Sigs > wrong( 3 );
	EXPECT_EXIT( f.tree.solveSystem( typename Fixture::Sigs() , f.F , f.constraints , wrong , SolverFloatDot() , f.baseDepth , f.tree._maxDepth , info , f.interpolation() ) ,
		::testing::ExitedWithCode( 1 ) , "Solution is the wrong size: 3 != " );
}
