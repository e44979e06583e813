// The depth solvers' cores on a small sliced test system: sliced Gauss-Seidel
// bitwise equal to plain weighted sweeps over the blocks in sweep order (every
// block size, both directions, 1 and 8 threads, the residual norms of the
// whole depth), the full-depth form, and conjugate gradients of a depth.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "FEMTree.SolverGS.h"
#include "test_solver_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	const auto Dot = []( float a , float b ){ return a*b; };

	// The system's weights as the solvers' weight object.
	struct Weights
	{
		const SlicedSystem &sys;
		float operator()( int i ) const { return sys.w[ std::size_t( i ) ]; }
	};

	// The block builder the solver gets: rows and diagonal, prolongation constraints in rhs.
	struct BlockBuilder
	{
		const SlicedSystem &sys;
		const SlicedGSSchedule &s;
		void operator()( std::int64_t blk , int nb , int ne , TestSparseMatrix &M , float *diagR , float *rhs ) const
		{
			std::vector< float > r , d;
			sys.block( s , blk , M , r , d );
			EXPECT_EQ( M.rows() , std::size_t( ne-nb ) );
			for( int k=0 ; k<ne-nb ; k++ ) diagR[k] = d[ std::size_t( k ) ] , rhs[k] = sys.p[ std::size_t( nb+k ) ];
		}
	};

	std::vector< float > RandomVector( std::size_t n , unsigned int seed )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< float > u( -1 , 1 );
		std::vector< float > v( n );
		for( float &x : v ) x = u( rng );
		return v;
	}

	double Total( const std::map< std::int64_t , double > &m ){ double s = 0 ; for( const auto &[ k , v ] : m ) s += v ; return s; }
}

TEST( SlicedGaussSeidel , EqualsWeightedSweepsOverTheBlocks )
{
	// Degree 1 and 2 over the slice ranges of free (block -1 for degree 2) and
	// Dirichlet (block 1 first for degree 1 with c = 1) signatures.
	struct Range { int degree , sliceBegin , sliceEnd; };
	const Range ranges[] = { { 1 , 0 , 9 } , { 1 , 1 , 8 } , { 2 , -1 , 9 } , { 2 , 0 , 8 } };
	// Every case on one thread; on eight threads (tiny parallel loops, so slow on
	// a busy machine) the cases with two iterations.
	for( const Range &r : ranges ) for( unsigned int c : { 1u , 2u , 3u , 7u } ) for( int iters : { 0 , 1 , 2 , 5 } )
		for( bool forward : { false , true } ) for( unsigned int threads : { 1u , 8u } )
		{
			if( threads>1 && iters!=2 ) continue;
			SCOPED_TRACE( testing::Message() << "degree " << r.degree << " slices " << r.sliceBegin << ".." << r.sliceEnd << " c " << c << " iters " << iters << " forward " << forward << " threads " << threads );
			ThreadCountGuard guard( threads );
			const SlicedSystem sys( r.degree , r.sliceBegin , r.sliceEnd , 4 , 11+c );
			const SlicedGSSchedule s = SlicedGSSchedule::Make( unsigned( r.degree ) , r.sliceBegin , r.sliceEnd , c , iters , true , forward );
			const std::vector< float > x0 = RandomVector( sys.cells.size() , 3 );

			std::vector< float > xs = x0;
			FEMTreeSolverStats stats;
			stats.constraintsTime = 7;
			int colourCalls = 0;
			const int result = SlicedGaussSeidel< TestSparseMatrix >( s ,
				[&]( std::int64_t blk ){ return std::make_pair( sys.nBegin( s , blk ) , sys.nEnd( s , blk ) ); } ,
				BlockBuilder{ sys , s } ,
				[&]( int nb , int ne , std::vector< std::vector< std::size_t > > &lists )
				{
					colourCalls++;
					for( const auto &l : lists ) EXPECT_TRUE( l.empty() );   // emptied before a refill
					// The block of that node range (an empty block gets empty lists).
					for( std::int64_t blk=s.firstBlock ; blk<s.endBlock ; blk++ ) if( sys.nBegin( s , blk )==nb && sys.nEnd( s , blk )==ne ){ lists = sys.colours( s , blk ) ; return; }
					ADD_FAILURE() << "no block " << nb << " " << ne;
				} ,
				Weights{ sys } , xs.data() , sys.b.data() , Dot , stats );
			EXPECT_EQ( result , iters );
			EXPECT_EQ( colourCalls , iters>0 ? int( s.blockCount ) : 0 );
			EXPECT_EQ( stats.constraintsTime , 7 );
			EXPECT_GE( stats.setupTime , 0 );
			EXPECT_GE( stats.relaxTime , 0 );

			// Naive: iters sweeps, each over all blocks in sweep order.
			std::vector< float > xn = x0;
			std::map< std::int64_t , double > before , after;
			double rhs = 0;
			for( std::int64_t q=0 ; q<s.blockCount ; q++ ) before[ s.block( q ) ] = sys.blockResidual( s , s.block( q ) , xn );
			for( std::size_t i=0 ; i<sys.cells.size() ; i++ ) rhs += double( ( sys.b[i]-sys.p[i] )*( sys.b[i]-sys.p[i] ) );
			for( int it=0 ; it<iters ; it++ ) for( std::int64_t q=0 ; q<s.blockCount ; q++ ) sys.naiveRelax( s , s.block( q ) , xn , forward );
			for( std::int64_t q=0 ; q<s.blockCount ; q++ ) after[ s.block( q ) ] = sys.blockResidual( s , s.block( q ) , xn );

			for( std::size_t i=0 ; i<xs.size() ; i++ ) ASSERT_EQ( xs[i] , xn[i] ) << "node " << i;
			if( iters ){ EXPECT_NE( xn , x0 ); }
			EXPECT_NEAR( stats.rhsSquareNorm , rhs , 1e-9*rhs );
			EXPECT_NEAR( stats.residualSquareNormBefore , Total( before ) , 1e-9*Total( before ) );
			EXPECT_NEAR( stats.residualSquareNormAfter , Total( after ) , 1e-9*Total( before ) );
			if( !iters ){ EXPECT_EQ( stats.residualSquareNormAfter , stats.residualSquareNormBefore ); }
			else EXPECT_LT( stats.residualSquareNormAfter , stats.residualSquareNormBefore );
		}
}

TEST( SlicedGaussSeidel , WithoutNormsTheNormFieldsStayAndOneBlockIsTheFullDepth )
{
	const SlicedSystem sys( 2 , 0 , 9 , 4 , 5 );
	const int n = int( sys.cells.size() );
	const std::vector< float > x0 = RandomVector( sys.cells.size() , 8 );
	auto colourAll = [&]( const SlicedGSSchedule &s ){ return [&sys , &s]( int , int , std::vector< std::vector< std::size_t > > &lists ){ lists = sys.colours( s , s.firstBlock ); }; };

	// A block as large as the depth: one block, relaxed iters times.
	const SlicedGSSchedule one = SlicedGSSchedule::Make( 2 , 0 , 9 , 64 , 3 , false , true );
	ASSERT_EQ( one.blockCount , 1 );
	std::vector< float > xs = x0;
	FEMTreeSolverStats stats;
	stats.rhsSquareNorm = 1 , stats.residualSquareNormBefore = 2 , stats.residualSquareNormAfter = 3 , stats.setupTime = stats.relaxTime = -1;
	SlicedGaussSeidel< TestSparseMatrix >( one , [&]( std::int64_t ){ return std::make_pair( 0 , n ); } , BlockBuilder{ sys , one } , colourAll( one ) ,
		Weights{ sys } , xs.data() , sys.b.data() , Dot , stats );
	EXPECT_EQ( stats.rhsSquareNorm , 1 ); EXPECT_EQ( stats.residualSquareNormBefore , 2 ); EXPECT_EQ( stats.residualSquareNormAfter , 3 );
	EXPECT_GE( stats.setupTime , 0 ); EXPECT_GE( stats.relaxTime , 0 );

	// The full-depth form gives the same, with and without norms.
	std::vector< float > xf = x0;
	FEMTreeSolverStats fullStats;
	const int result = FullDepthGaussSeidel< TestSparseMatrix >( 0 , n ,
		[&]( TestSparseMatrix &M , float *diagR , float *rhs ){ BlockBuilder{ sys , one }( one.firstBlock , 0 , n , M , diagR , rhs ); } ,
		[&]( std::vector< std::vector< std::size_t > > &lists ){ lists = sys.colours( one , one.firstBlock ); } ,
		Weights{ sys } , xf.data() , sys.b.data() , 3 , true , Dot , fullStats , true );
	EXPECT_EQ( result , 3 );
	EXPECT_EQ( xf , xs );
	EXPECT_LT( fullStats.residualSquareNormAfter , fullStats.residualSquareNormBefore );

	// Zero sweeps: the solution stays, the two residuals agree.
	std::vector< float > xz = x0;
	FEMTreeSolverStats zeroStats;
	EXPECT_EQ( ( FullDepthGaussSeidel< TestSparseMatrix >( 0 , n ,
		[&]( TestSparseMatrix &M , float *diagR , float *rhs ){ BlockBuilder{ sys , one }( one.firstBlock , 0 , n , M , diagR , rhs ); } ,
		[&]( std::vector< std::vector< std::size_t > > &lists ){ lists = sys.colours( one , one.firstBlock ); } ,
		TrivialSORWeights() , xz.data() , sys.b.data() , 0 , false , Dot , zeroStats , true ) ) , 0 );
	EXPECT_EQ( xz , x0 );
	EXPECT_EQ( zeroStats.residualSquareNormAfter , zeroStats.residualSquareNormBefore );
	EXPECT_GT( zeroStats.rhsSquareNorm , 0 );
}

// The waits of a whole schedule's passes in one task run, against brute force:
// every two pieces with rows within reach of each other (a row reading the
// other's unknown), the later waits for the earlier through its chain of
// direct waits. Sparse slices leave colour classes with stretches of axis 0
// empty, where a later pass has no piece to wait through.
TEST( SlicedGaussSeidel , PieceWaitsCoverEveryConflict )
{
	struct Case { int degree; unsigned int c; float fill; };
	for( const Case &k : { Case{ 1 , 1 , -0.6f } , Case{ 2 , 1 , -0.6f } , Case{ 2 , 2 , 0.5f } , Case{ 2 , 1 , 0.f } } ) for( bool forward : { false , true } )
	{
		SCOPED_TRACE( testing::Message() << "degree " << k.degree << " c " << k.c << " fill " << k.fill << " forward " << forward );
		const SlicedSystem sys( k.degree , 0 , 12 , 14 , 31 , k.fill );
		const SlicedGSSchedule s = SlicedGSSchedule::Make( unsigned( k.degree ) , sys.sliceBegin , sys.sliceEnd , k.c , 3 , false , forward );
		// Small pieces, so that a class has many.
		SchedulePieces all( sys , s , 5 );
		SolverDetail::PiecePassRunner< TestSparseMatrix > &runner = all.runner;
		const std::vector< float > &unknowns = all.unknowns;
		runner.order( k.degree );
		const std::size_t T = runner.tasks();
		// Per task, the nodes of its rows; then every task it waits for, directly or not.
		std::vector< std::vector< std::size_t > > nodes( T );
		for( std::size_t t=0 ; t<T ; t++ )
		{
			const auto &pass = runner.passes[ runner.taskPass[t] ];
			const std::size_t nb = std::size_t( pass.x-unknowns.data() ) , j = runner.piece( t );
			for( std::size_t r=pass.pieces->begin[j] ; r<pass.pieces->begin[j+1] ; r++ ) nodes[t].push_back( nb+pass.pieces->rows[r] );
		}
		std::vector< std::vector< bool > > waited( T , std::vector< bool >( T , false ) );
		for( std::size_t t=0 ; t<T ; t++ ) runner.waits( t , k.degree , [&]( std::size_t j )
		{
			ASSERT_LT( j , t );
			waited[t][j] = true;
			for( std::size_t i=0 ; i<j ; i++ ) if( waited[j][i] ) waited[t][i] = true;
		} );
		ASSERT_GT( runner.passes.size() , 100u );
		std::size_t conflicts = 0;
		for( std::size_t t=0 ; t<T ; t++ ) for( std::size_t i=0 ; i<t ; i++ ) if( runner.taskPass[i]!=runner.taskPass[t] )
		{
			bool near = false;
			for( std::size_t a : nodes[t] ) for( std::size_t b : nodes[i] )
			{
				bool within = true;
				for( int d=0 ; d<3 ; d++ ) within &= std::abs( sys.cells[a][d]-sys.cells[b][d] )<=k.degree;
				near |= within;
			}
			if( !near ) continue;
			conflicts++;
			ASSERT_TRUE( waited[t][i] ) << "task " << t << " does not wait for task " << i;
		}
		EXPECT_GT( conflicts , T );
	}
}

TEST( DepthConjugateGradients , SolvesTheDepthAgainstADenseSolve )
{
	const SlicedSystem sys( 1 , 0 , 5 , 3 , 2 );
	const int n = int( sys.cells.size() );
	// Rows without entries belong to nodes that appear in no other row and hold no constraint.
	auto empty = [&]( int i ){ return sys.A.rowSize( std::size_t( i ) )==0; };
	auto build = [&]( TestSparseMatrix &M , float *rhs )
	{
		M = TestSparseMatrix( std::size_t( n ) );
		for( int i=0 ; i<n ; i++ )
		{
			for( const TestEntry *e=sys.A.begin( std::size_t( i ) ) ; e!=sys.A.end( std::size_t( i ) ) ; e++ ) if( !empty( e->column ) ) M.add( std::size_t( i ) , e->column , e->value );
			rhs[i] = empty( i ) ? sys.b[ std::size_t( i ) ] : sys.p[ std::size_t( i ) ];
		}
	};
	std::vector< double > A( std::size_t( n*n ) , 0. ) , rhs( std::size_t( n ) , 0. );
	for( int i=0 ; i<n ; i++ )
	{
		if( empty( i ) ){ A[ std::size_t( i*n+i ) ] = 1 ; continue; }
		for( const TestEntry *e=sys.A.begin( std::size_t( i ) ) ; e!=sys.A.end( std::size_t( i ) ) ; e++ ) if( !empty( e->column ) ) A[ std::size_t( i*n+e->column ) ] += e->value;
		rhs[ std::size_t( i ) ] = sys.b[ std::size_t( i ) ] - sys.p[ std::size_t( i ) ];
	}
	const std::vector< double > expected = DenseSolve( A , rhs );

	std::vector< float > x( std::size_t( n ) , 0.f );
	FEMTreeSolverStats stats;
	const int k = DepthConjugateGradients< 3 , TestSparseMatrix >( 3 , 0 , n , build , x.data() , sys.b.data() , 1000 , 1e-3 , false , false , Dot , stats , true );
	std::size_t nonEmpty = 0;
	for( int i=0 ; i<n ; i++ ) if( !empty( i ) ) nonEmpty++;
	ASSERT_LT( nonEmpty , std::size_t( n ) );
	EXPECT_GT( k , 0 );
	EXPECT_LE( std::size_t( k ) , nonEmpty );
	for( int i=0 ; i<n ; i++ ) EXPECT_NEAR( x[ std::size_t( i ) ] , expected[ std::size_t( i ) ] , 1e-3*( 1+std::fabs( expected[ std::size_t( i ) ] ) ) ) << i;
	EXPECT_LT( stats.residualSquareNormAfter , 1e-6*stats.residualSquareNormBefore );

	// A negative count is cut to the non-empty rows; zero leaves the solution.
	std::vector< float > y( std::size_t( n ) , 0.f );
	EXPECT_LE( std::size_t( DepthConjugateGradients< 3 , TestSparseMatrix >( 3 , 0 , n , build , y.data() , sys.b.data() , -1 , 0. , false , false , Dot , stats , false ) ) , nonEmpty );
	std::vector< float > z( std::size_t( n ) , 0.25f );
	FEMTreeSolverStats zeroStats;
	EXPECT_EQ( ( DepthConjugateGradients< 3 , TestSparseMatrix >( 3 , 0 , n , build , z.data() , sys.b.data() , 0 , 1e-3 , false , false , Dot , zeroStats , true ) ) , 0 );
	EXPECT_EQ( z , std::vector< float >( std::size_t( n ) , 0.25f ) );
	EXPECT_EQ( zeroStats.residualSquareNormAfter , zeroStats.residualSquareNormBefore );
	// A depth whose rows are all empty calls no solver.
	EXPECT_EQ( ( DepthConjugateGradients< 3 , TestSparseMatrix >( 3 , 0 , n , []( TestSparseMatrix &M , float * ){ M = TestSparseMatrix( 0 ); } , z.data() , sys.b.data() , 10 , 1e-3 , false , false , Dot , zeroStats , false ) ) , 0 );
}

TEST( DepthConjugateGradients , ACompleteFreeDepthAddsTheMean )
{
	// Depth 0 of S = 3: 2³ functions. The graph Laplacian of the cube's corners
	// vanishes on constants; with all 8 rows the operator adds the mean and CG
	// solves (A + 11ᵀ/8) x = b.
	const int n = 8;
	std::vector< double > A( n*n , 0. );
	for( int i=0 ; i<n ; i++ ) for( int j=0 ; j<n ; j++ ) if( i!=j && std::popcount( unsigned( i^j ) )==1 ) A[i*n+j] = -1 , A[i*n+i] += 1;
	const TestSparseMatrix L = FromDense( A , n );
	std::vector< float > b( n );
	for( int i=0 ; i<n ; i++ ) b[i] = float( i ) - 3.f;
	auto build = [&]( TestSparseMatrix &M , float *rhs ){ M = L ; for( int i=0 ; i<n ; i++ ) rhs[i] = 0; };
	std::vector< double > Am = A;
	for( double &a : Am ) a += 1. / n;
	const std::vector< double > expected = DenseSolve( Am , std::vector< double >( b.begin() , b.end() ) );
	std::vector< float > x( n , 0.f );
	FEMTreeSolverStats stats;
	DepthConjugateGradients< 3 , TestSparseMatrix >( 0 , 0 , n , build , x.data() , b.data() , 100 , 1e-6 , false , true , Dot , stats , false );
	for( int i=0 ; i<n ; i++ ) EXPECT_NEAR( x[i] , expected[i] , 1e-4 ) << i;
	// A Dirichlet signature never adds the mean: the singular system is not made definite.
	EXPECT_FALSE( SolverAddsMean< 4 >( 0 , 0 , false , true ) );
}

TEST( SolverThreads , AThreadCountOfZeroRunsOnOneThread )
{
	// Per-thread tables are sized by max(1, thread count).
	const SlicedSystem sys( 1 , 0 , 6 , 3 , 4 );
	const SlicedGSSchedule s = SlicedGSSchedule::Make( 1 , 0 , 6 , 2 , 2 , true , true );
	auto solve = [&]( unsigned int threads , std::vector< float > &x , FEMTreeSolverStats &stats )
	{
		ThreadCountGuard guard( threads );
		SlicedGaussSeidel< TestSparseMatrix >( s , [&]( std::int64_t blk ){ return std::make_pair( sys.nBegin( s , blk ) , sys.nEnd( s , blk ) ); } ,
			BlockBuilder{ sys , s } ,
			[&]( int nb , int ne , std::vector< std::vector< std::size_t > > &lists ){ for( std::int64_t blk=s.firstBlock ; blk<s.endBlock ; blk++ ) if( sys.nBegin( s , blk )==nb && sys.nEnd( s , blk )==ne ) lists = sys.colours( s , blk ); } ,
			Weights{ sys } , x.data() , sys.b.data() , Dot , stats );
		const TestSparseMatrix M = FromDense( RandomSPD( 12 , 1. , 3 ) , 12 );
		std::vector< float > b( 12 , 1.f ) , z( 12 , 0.f );
		SolveCG( SPDFunctor< TestSparseMatrix >( M , true ) , 12 , b.data() , 20 , z.data() , 1e-5 , Dot );
		x.insert( x.end() , z.begin() , z.end() );
	};
	std::vector< float > x0 = RandomVector( sys.cells.size() , 1 ) , x1 = x0;
	FEMTreeSolverStats s0 , s1;
	solve( 0 , x0 , s0 );
	solve( 1 , x1 , s1 );
	EXPECT_EQ( x0 , x1 );
	EXPECT_EQ( s0.residualSquareNormAfter , s1.residualSquareNormAfter );

	Tree tree( 1 );
	RandomSortedTree( tree , 4 , 3 , 0.5 );
	std::vector< std::vector< std::size_t > > l0 , l1;
	{
		ThreadCountGuard guard( 0 );
		tree._setMultiColorIndices( UIntPack< 7 , 7 , 7 >() , tree.nodesBegin( 3 ) , tree.nodesEnd( 3 ) , l0 );
	}
	tree._setMultiColorIndices( UIntPack< 7 , 7 , 7 >() , tree.nodesBegin( 3 ) , tree.nodesEnd( 3 ) , l1 );
	EXPECT_EQ( l0 , l1 );
}

namespace
{
	// Block rows filled in runs by the team, copied from the whole block built once.
	struct RowRunBlocks
	{
		const SlicedSystem &sys;
		const SlicedGSSchedule &s;
		std::map< std::int64_t , std::pair< TestSparseMatrix , std::vector< float > > > blocks;
		void prepare( std::int64_t blk , int nb , int ne , TestSparseMatrix &M )
		{
			std::vector< float > r;
			sys.block( s , blk , blocks[blk].first , r , blocks[blk].second );
			M = TestSparseMatrix( std::size_t( ne-nb ) );
		}
		void rows( unsigned int , std::int64_t blk , int nb , std::size_t r0 , std::size_t r1 , TestSparseMatrix &M , float *diagR , float *rhs ) const
		{
			for( std::size_t k=r0 ; k<r1 ; k++ ) M.rowEntries[k] = blocks.at( blk ).first.rowEntries[k] , diagR[k] = blocks.at( blk ).second[k] , rhs[k] = sys.p[ std::size_t( nb )+k ];
		}
	};

	struct RelaxedBytesGuard
	{
		std::atomic< std::uint64_t > count{ 0 };
		RelaxedBytesGuard( void ){ SolverDetail::RelaxedBytes = &count; }
		~RelaxedBytesGuard( void ){ SolverDetail::RelaxedBytes = nullptr; }
	};
}

TEST( SlicedGaussSeidel , CountsTheBytesOfEverySweepAndRelaxesAsWithoutCounting )
{
	// Per sweep of a block: its rows with entries, each its entries and three floats.
	// More blocks than matrix slots, so that slots are reused.
	const SlicedSystem sys( 2 , 0 , 28 , 4 , 17 );
	for( unsigned int c : { 1u , 3u } ) for( bool norms : { false , true } ) for( bool runs : { false , true } ) for( unsigned int threads : { 1u , 4u } )
	{
		SCOPED_TRACE( testing::Message() << "c " << c << " norms " << norms << " row runs " << runs << " threads " << threads );
		ThreadCountGuard guard( threads );
		const int iters = 3;
		const SlicedGSSchedule s = SlicedGSSchedule::Make( 2 , 0 , 28 , c , iters , norms , true );
		auto nodes = [&]( std::int64_t blk ){ return std::make_pair( sys.nBegin( s , blk ) , sys.nEnd( s , blk ) ); };
		auto colour = [&]( int nb , int ne , std::vector< std::vector< std::size_t > > &lists ){ for( std::int64_t blk=s.firstBlock ; blk<s.endBlock ; blk++ ) if( sys.nBegin( s , blk )==nb && sys.nEnd( s , blk )==ne ) lists = sys.colours( s , blk ); };
		const auto position = [&]( std::size_t i ){ return sys.cells[i]; };
		auto solve = [&]( std::vector< float > &x )
		{
			FEMTreeSolverStats stats;
			if( runs ) SlicedGaussSeidel< TestSparseMatrix >( s , nodes , RowRunBlocks{ sys , s , {} } , colour , Weights{ sys } , x.data() , sys.b.data() , Dot , stats , RowGeometry< decltype( position ) >{ position , 2 } );
			else SlicedGaussSeidel< TestSparseMatrix >( s , nodes , BlockBuilder{ sys , s } , colour , Weights{ sys } , x.data() , sys.b.data() , Dot , stats );
		};
		std::uint64_t expected = 0;
		for( std::int64_t q=0 ; q<s.blockCount ; q++ )
		{
			TestSparseMatrix M;
			std::vector< float > r , d;
			sys.block( s , s.block( q ) , M , r , d );
			for( std::size_t k=0 ; k<M.rows() ; k++ ) if( M.rowSize( k ) ) expected += iters*( M.rowSize( k )*sizeof( TestEntry ) + 3*sizeof( float ) );
		}
		std::vector< float > plain = RandomVector( sys.cells.size() , 2 ) , counted = plain;
		solve( plain );
		{
			RelaxedBytesGuard counter;
			solve( counted );
			EXPECT_EQ( counter.count , expected );
		}
		EXPECT_EQ( counted , plain );
	}
}
