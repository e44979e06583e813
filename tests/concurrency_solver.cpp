// The solvers' parallel paths under many threads and both loop back-ends:
// colour lists independent of the thread settings, multi-colour Gauss-Seidel
// on a tree's depth with the real colour lists (rows of one colour updated at
// once must not touch each other's unknowns), sliced Gauss-Seidel with
// overlapping colour passes, and conjugate gradients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "ConjugateGradient.h"
#include "FEMTree.h"
#include "FEMTree.SolverGS.h"
#include "SparseMatrix.h"
#include "test_solver_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	const std::vector< ThreadPool::ParallelType > LoopTypes = ConcurrencyLoopTypes();

	struct ParallelTypeGuard
	{
		ThreadPool::ParallelType saved;
		explicit ParallelTypeGuard( ThreadPool::ParallelType t ) : saved( ThreadPool::parallelType ){ ThreadPool::parallelType = t; }
		~ParallelTypeGuard( void ){ ThreadPool::parallelType = saved; }
	};

	// Rows coupling the accepted nodes of [begin, end) with their same-depth
	// neighbours within `degree` on every axis, diagonally dominant.
	TestSparseMatrix DepthMatrix( const Tree &tree , int begin , int end , int degree )
	{
		std::map< std::tuple< int , int , int > , int > at;
		for( int i=begin ; i<end ; i++ )
		{
			int d , off[3];
			tree.depthAndOffset( tree._sortedNodes.treeNodes[i] , d , off );
			at[ { off[0] , off[1] , off[2] } ] = i-begin;
		}
		TestSparseMatrix M( std::size_t( end-begin ) );
		for( const auto &[ key , r ] : at )
		{
			float sum = 0;
			for( int dx=-degree ; dx<=degree ; dx++ ) for( int dy=-degree ; dy<=degree ; dy++ ) for( int dz=-degree ; dz<=degree ; dz++ )
			{
				if( !dx && !dy && !dz ) continue;
				auto it = at.find( { std::get< 0 >( key )+dx , std::get< 1 >( key )+dy , std::get< 2 >( key )+dz } );
				if( it==at.end() ) continue;
				const float v = -1.f / float( 1 + std::abs( dx ) + std::abs( dy ) + std::abs( dz ) );
				M.add( std::size_t( r ) , it->second , v );
				sum -= v;
			}
			M.add( std::size_t( r ) , r , sum + 1.f );
		}
		return M;
	}

	// The test system's blocks whole: rows and diagonal, prolongation constraints in rhs.
	struct WholeBlocks
	{
		const SlicedSystem &sys;
		const SlicedGSSchedule &s;
		void operator()( std::int64_t blk , int nb , int , TestSparseMatrix &M , float *diagR , float *rhs ) const
		{
			std::vector< float > r , d;
			sys.block( s , blk , M , r , d );
			for( std::size_t k=0 ; k<M.rows() ; k++ ) diagR[k] = d[k] , rhs[k] = sys.p[ std::size_t( nb )+k ];
		}
	};
	// A builder whose rows the team fills in runs; it keeps how often each row was filled.
	struct Runs
	{
		const SlicedSystem &sys;
		const SlicedGSSchedule &s;
		// Per block: the whole block's rows, built once, and how often each row was filled.
		std::map< std::int64_t , TestSparseMatrix > blocks;
		std::map< std::int64_t , std::vector< float > > diagonals;
		std::map< std::int64_t , std::vector< int > > fills;
		void prepare( std::int64_t blk , int nb , int ne , TestSparseMatrix &M )
		{
			std::vector< float > r;
			sys.block( s , blk , blocks[blk] , r , diagonals[blk] );
			fills[blk].assign( std::size_t( ne-nb ) , 0 );
			M = TestSparseMatrix( std::size_t( ne-nb ) );
		}
		void rows( unsigned int , std::int64_t blk , int nb , std::size_t r0 , std::size_t r1 , TestSparseMatrix &M , float *diagR , float *rhs )
		{
			for( std::size_t k=r0 ; k<r1 ; k++ )
			{
				M.rowEntries[k] = blocks.at( blk ).rowEntries[k];
				diagR[k] = diagonals.at( blk )[k] , rhs[k] = sys.p[ std::size_t( nb )+k ];
				fills.at( blk )[k]++;
			}
		}
	};
	// The colour classes of the block over nodes [nb, ne).
	struct BlockColours
	{
		const SlicedSystem &sys;
		const SlicedGSSchedule &s;
		void operator()( int nb , int ne , std::vector< std::vector< std::size_t > > &lists ) const
		{
			for( std::int64_t blk=s.firstBlock ; blk<s.endBlock ; blk++ ) if( sys.nBegin( s , blk )==nb && sys.nEnd( s , blk )==ne ){ lists = sys.colours( s , blk ) ; return; }
		}
	};
}

TEST( SolverConcurrency , ColourListsAndSweepsDoNotDependOnTheThreads )
{
	Tree tree( 1 );
	RandomSortedTree( tree , 21 , 4 , 0.5 );
	const int d = 4;
	const int begin = tree.nodesBegin( d ) , end = tree.nodesEnd( d );
	for( int degree : { 1 , 2 } )
	{
		std::vector< std::vector< std::size_t > > serial;
		{
			ThreadCountGuard guard( 1 );
			if( degree==1 ) tree._setMultiColorIndices( UIntPack< 3 , 3 , 3 >() , begin , end , serial );
			else            tree._setMultiColorIndices( UIntPack< 6 , 6 , 6 >() , begin , end , serial );
		}
		const TestSparseMatrix M = DepthMatrix( tree , begin , end , degree );
		std::vector< float > diagR( M.rows() ) , b( M.rows() , 1.f ) , x0( M.rows() , 0.f );
		M.setDiagonalR( diagR.data() );
		for( bool forward : { true , false } )
		{
			std::vector< float > expected = x0;
			{
				ThreadCountGuard guard( 1 );
				ParallelTypeGuard typeGuard( ThreadPool::None );
				for( int it=0 ; it<3 ; it++ ) M.gsIteration( serial , diagR.data() , b.data() , expected.data() , forward );
			}
			for( ThreadPool::ParallelType type : LoopTypes ) for( int repeat=0 ; repeat<2 ; repeat++ )
			{
				ThreadCountGuard guard( 8 );
				ParallelTypeGuard typeGuard( type );
				std::vector< std::vector< std::size_t > > lists;
				if( degree==1 ) tree._setMultiColorIndices( UIntPack< 3 , 3 , 3 >() , begin , end , lists );
				else            tree._setMultiColorIndices( UIntPack< 6 , 6 , 6 >() , begin , end , lists );
				ASSERT_EQ( lists , serial );
				std::vector< float > x = x0;
				for( int it=0 ; it<3 ; it++ ) M.gsIteration( lists , diagR.data() , b.data() , x.data() , forward );
				ASSERT_EQ( x , expected );
			}
		}
	}
}

// The regular multigrid's level loops run on teams of any size: batched
// sweeps, products, transposes and diagonals come out as on one thread.
TEST( SolverConcurrency , LevelLoopsOnAnyTeamGiveTheSerialResults )
{
	Tree tree( 1 );
	RandomSortedTree( tree , 23 , 4 , 0.6 );
	const int d = 4 , begin = tree.nodesBegin( d ) , end = tree.nodesEnd( d );
	std::vector< std::vector< std::size_t > > lists;
	tree._setMultiColorIndices( UIntPack< 6 , 6 , 6 >() , begin , end , lists );
	const TestSparseMatrix T = DepthMatrix( tree , begin , end , 2 );
	SparseMatrix< float , int , 0 > M;
	M.resize( T.rows() );
	for( std::size_t r=0 ; r<T.rows() ; r++ )
	{
		M.setRowSize( r , T.rowSize( r ) );
		for( std::size_t k=0 ; k<T.rowSize( r ) ; k++ ) M[r][k] = { T.begin( r )[k].column , T.begin( r )[k].value };
	}
	const std::size_t n = M.rows();
	std::vector< float > b( n ) , y( n );
	for( std::size_t i=0 ; i<n ; i++ ) b[i] = float( int( i*7919%23 ) - 11 );
	std::vector< float > diagR( n ) , expected( n , 0.f ) , product( n );
	SparseMatrix< float , int , 0 > transposed;
	{
		ParallelTypeGuard typeGuard( ThreadPool::None );
		M.setDiagonalR( diagR.data() );
		for( bool forward : { true , false , true } ) M.gsIteration( lists , diagR.data() , b.data() , expected.data() , forward );
		M.multiply( expected.data() , product.data() );
		transposed = M.transpose( n );
	}
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int team : { 1u , 2u , 3u , 8u } )
	{
		ThreadCountGuard guard( 8 );
		ParallelTypeGuard typeGuard( type );
		std::vector< float > r( n ) , x( n , 0.f );
		M.setDiagonalR( r.data() , team );
		ASSERT_EQ( r , diagR );
		M.gsIteration( lists , diagR.data() , b.data() , x.data() , true , 1 , team );
		M.gsIteration( lists , diagR.data() , b.data() , x.data() , false , 1 , team );
		M.gsIteration( lists , diagR.data() , b.data() , x.data() , true , 1 , team );
		ASSERT_EQ( x , expected ) << team;
		// Batched: three forward sweeps in one call are three calls of one.
		std::vector< float > one( n , 0.f ) , batched( n , 0.f );
		for( int k=0 ; k<3 ; k++ ) M.gsIteration( lists , diagR.data() , b.data() , one.data() , true , 1 , 1 );
		M.gsIteration( lists , diagR.data() , b.data() , batched.data() , true , 3 , team );
		ASSERT_EQ( batched , one ) << team;
		M.multiply( expected.data() , y.data() , 0 , team );
		ASSERT_EQ( y , product );
		const SparseMatrix< float , int , 0 > t = M.transpose( n , team );
		ASSERT_EQ( t.rows() , transposed.rows() );
		for( std::size_t i=0 ; i<n ; i++ )
		{
			ASSERT_EQ( t.rowSize( i ) , transposed.rowSize( i ) );
			for( std::size_t k=0 ; k<t.rowSize( i ) ; k++ ) ASSERT_TRUE( t[i][k].column==transposed[i][k].column && t[i][k].value==transposed[i][k].value );
		}
	}
}

TEST( SolverConcurrency , ConjugateGradientsOnManyThreads )
{
	const std::size_t n = 200;
	const std::vector< double > A = RandomSPD( n , 5. , 9 );
	const TestSparseMatrix M = FromDense( A , n );
	std::vector< float > b( n );
	for( std::size_t i=0 ; i<n ; i++ ) b[i] = float( int( i%7 ) - 3 );
	const std::vector< double > expected = DenseSolve( A , std::vector< double >( b.begin() , b.end() ) );
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int threads : { 3u , 8u } )
	{
		ThreadCountGuard guard( threads );
		ParallelTypeGuard typeGuard( type );
		std::vector< float > x( n , 0.f );
		SolveCG( SPDFunctor< TestSparseMatrix >( M , false ) , n , b.data() , 1000 , x.data() , 1e-6 , []( float a , float c ){ return a*c; } );
		double err = 0 , norm = 0;
		for( std::size_t i=0 ; i<n ; i++ ) err += ( x[i]-expected[i] )*( x[i]-expected[i] ) , norm += expected[i]*expected[i];
		EXPECT_LT( std::sqrt( err/norm ) , 1e-3 ) << threads << " threads";
	}
}

// Sliced Gauss-Seidel whose colour passes overlap, each piece waiting only for
// the pieces within reach of its rows: bitwise the sweeps one block and one
// colour after another, on grids wide enough to cut every colour into pieces.
TEST( SolverConcurrency , OverlappedPassesGiveTheSweepsInOrder )
{
	const auto dot = []( float a , float b ){ return a*b; };
	for( int degree : { 1 , 2 } )
	{
		const SlicedSystem sys( degree , degree==2 ? -1 : 0 , 7 , 48 , 5 );
		const auto weights = [&]( int i ){ return sys.w[ std::size_t( i ) ]; };
		const auto position = [&]( std::size_t i ){ return sys.cells[i]; };
		for( unsigned int c : { 1u , 2u } ) for( bool forward : { false , true } )
		{
			const SlicedGSSchedule s = SlicedGSSchedule::Make( unsigned( degree ) , sys.sliceBegin , sys.sliceEnd , c , 3 , true , forward );
			auto nodes = [&]( std::int64_t blk ){ return std::make_pair( sys.nBegin( s , blk ) , sys.nEnd( s , blk ) ); };
			const WholeBlocks build{ sys , s };
			const BlockColours colour{ sys , s };
			std::vector< float > expected( sys.cells.size() , 0.f );
			for( int it=0 ; it<3 ; it++ ) for( std::int64_t q=0 ; q<s.blockCount ; q++ ) sys.naiveRelax( s , s.block( q ) , expected , forward );
			for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int threads : { 3u , 16u } )
			{
				SCOPED_TRACE( testing::Message() << "degree " << degree << " c " << c << " forward " << forward << " type " << type << " threads " << threads );
				ThreadCountGuard guard( threads );
				ParallelTypeGuard typeGuard( type );
				FEMTreeSolverStats stats;
				std::vector< float > x( sys.cells.size() , 0.f );
				SlicedGaussSeidel< TestSparseMatrix >( s , nodes , build , colour , weights , x.data() , sys.b.data() , dot , stats , RowGeometry< decltype( position ) >{ position , degree } );
				for( std::size_t i=0 ; i<x.size() ; i++ ) ASSERT_EQ( x[i] , expected[i] ) << "node " << i;
			}
		}
	}
}

namespace
{
	// The block colours, also on a team's thread alone, counting the blocks
	// coloured and those coloured on a team's thread.
	struct CountedColours
	{
		BlockColours colours;
		std::atomic< int > &coloured , &here;
		void operator()( int nb , int ne , std::vector< std::vector< std::size_t > > &lists ) const { coloured++ , colours( nb , ne , lists ); }
		void colourHere( int nb , int ne , std::vector< std::vector< std::size_t > > &lists ) const { here++ , (*this)( nb , ne , lists ); }
	};

	// The sliced relaxation of the system with a builder whose rows the team fills
	// in runs, on every loop type and thread count given: bitwise the sweeps in
	// order, every row filled once, the norms those of whole blocks. With
	// colourHere the team also colours the next run's blocks: each block is
	// coloured once, and with a team and several runs some on a team's thread.
	void ExpectRowRunsGiveTheSweeps( const SlicedSystem &sys , unsigned int c , int iters , bool norms , bool forward , std::initializer_list< unsigned int > threadCounts , bool colourHere=false )
	{
		const auto dot = []( float a , float b ){ return a*b; };
		const auto weights = [&]( int i ){ return sys.w[ std::size_t( i ) ]; };
		const auto position = [&]( std::size_t i ){ return sys.cells[i]; };
		const SlicedGSSchedule s = SlicedGSSchedule::Make( unsigned( sys.degree ) , sys.sliceBegin , sys.sliceEnd , c , iters , norms , forward );
		auto nodes = [&]( std::int64_t blk ){ return std::make_pair( sys.nBegin( s , blk ) , sys.nEnd( s , blk ) ); };
		const WholeBlocks whole{ sys , s };
		const BlockColours colour{ sys , s };
		std::vector< float > expected( sys.cells.size() , 0.f );
		for( int it=0 ; it<iters ; it++ ) for( std::int64_t q=0 ; q<s.blockCount ; q++ ) sys.naiveRelax( s , s.block( q ) , expected , forward );
		FEMTreeSolverStats reference;
		{
			std::vector< float > x( sys.cells.size() , 0.f );
			SlicedGaussSeidel< TestSparseMatrix >( s , nodes , whole , colour , weights , x.data() , sys.b.data() , dot , reference );
		}
		for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int threads : threadCounts )
		{
			SCOPED_TRACE( testing::Message() << "degree " << sys.degree << " c " << c << " norms " << norms << " iters " << iters << " type " << type << " threads " << threads );
			ThreadCountGuard guard( threads );
			ParallelTypeGuard typeGuard( type );
			FEMTreeSolverStats stats;
			Runs runs{ sys , s , {} , {} , {} };
			std::vector< float > x( sys.cells.size() , 0.f );
			std::atomic< int > coloured( 0 ) , here( 0 );
			if( colourHere ) SlicedGaussSeidel< TestSparseMatrix >( s , nodes , runs , CountedColours{ colour , coloured , here } , weights , x.data() , sys.b.data() , dot , stats , RowGeometry< decltype( position ) >{ position , sys.degree } );
			else SlicedGaussSeidel< TestSparseMatrix >( s , nodes , runs , colour , weights , x.data() , sys.b.data() , dot , stats , RowGeometry< decltype( position ) >{ position , sys.degree } );
			for( std::size_t i=0 ; i<x.size() ; i++ ) ASSERT_EQ( x[i] , expected[i] ) << "node " << i;
			if( colourHere )
			{
				EXPECT_EQ( coloured.load() , s.blockCount );
				if( threads>1 && s.steps>8 ){ EXPECT_GT( here.load() , 0 ); }
			}
			ASSERT_EQ( runs.fills.size() , std::size_t( s.blockCount ) );
			for( const auto &blockFills : runs.fills ) for( std::size_t k=0 ; k<blockFills.second.size() ; k++ ) ASSERT_EQ( blockFills.second[k] , 1 ) << "block " << blockFills.first << " row " << k;
			if( norms )
			{
				EXPECT_NEAR( stats.rhsSquareNorm , reference.rhsSquareNorm , 1e-9*reference.rhsSquareNorm );
				EXPECT_NEAR( stats.residualSquareNormBefore , reference.residualSquareNormBefore , 1e-9*reference.residualSquareNormBefore );
				EXPECT_NEAR( stats.residualSquareNormAfter , reference.residualSquareNormAfter , 1e-6*reference.residualSquareNormBefore );
			}
			EXPECT_GE( stats.setupTime , 0. );
			EXPECT_GE( stats.relaxTime , 0. );
		}
	}
}

// A builder whose rows the team fills in runs, the next run's blocks in the
// gaps of the current run's passes: still bitwise the sweeps in order (a run
// filled late, or a matrix slot refilled while still relaxed, changes the
// result), the residual norms those of the builder that fills whole blocks,
// and every row filled exactly once per block. The same with the next run's
// blocks coloured by the team (a colour set rebuilt while still relaxed, or
// used before it is built, changes the result).
TEST( SolverConcurrency , RowRunsFilledAheadGiveTheSweepsInOrder )
{
	for( int degree : { 1 , 2 } )
	{
		const SlicedSystem sys( degree , degree==2 ? -1 : 0 , 9 , 40 , 11 );
		for( unsigned int c : { 1u , 3u } ) for( bool norms : { false , true } ) for( int iters : { 1 , 3 } ) for( bool here : { false , true } ) ExpectRowRunsGiveTheSweeps( sys , c , iters , norms , c==1 , { 1u , 3u , 16u } , here );
	}
}

// Sweeps over many more blocks than the solver keeps resident, on sparse slices
// whose colour classes leave stretches of axis 0 empty: the passes of several
// steps share one task run and their pieces wait only for the passes no later
// one stands between, yet the result is the sweeps in order.
TEST( SolverConcurrency , LongSweepsOverSparseSlicesGiveTheSweepsInOrder )
{
	for( int degree : { 1 , 2 } )
	{
		const SlicedSystem sys( degree , 0 , 37 , 20 , 23 , -0.4f );
		for( unsigned int c : { 1u , 2u } ) for( int iters : { 2 , 5 } ) for( bool norms : { false , true } ) for( bool here : { false , true } ) ExpectRowRunsGiveTheSweeps( sys , c , iters , norms , iters==2 , { 3u , 16u } , here );
	}
}

#if !defined( __SANITIZE_THREAD__ )
// Each thread of the team owns the same stretch of every pass and waits for its
// own pieces; called inside a parallel loop, whose nested team may run the
// owners one after another, a thread takes the others' pieces lowest first and
// the run still ends, bitwise the sweeps in order.
TEST( SolverConcurrency , ATeamSmallerThanAskedStillEndsTheSweeps )
{
	const auto dot = []( float a , float b ){ return a*b; };
	const SlicedSystem sys( 2 , -1 , 7 , 48 , 5 );
	const auto weights = [&]( int i ){ return sys.w[ std::size_t( i ) ]; };
	const auto position = [&]( std::size_t i ){ return sys.cells[i]; };
	const SlicedGSSchedule s = SlicedGSSchedule::Make( 2u , sys.sliceBegin , sys.sliceEnd , 1 , 3 , false , false );
	auto nodes = [&]( std::int64_t blk ){ return std::make_pair( sys.nBegin( s , blk ) , sys.nEnd( s , blk ) ); };
	const WholeBlocks build{ sys , s };
	const BlockColours colour{ sys , s };
	std::vector< float > expected( sys.cells.size() , 0.f );
	for( int it=0 ; it<3 ; it++ ) for( std::int64_t q=0 ; q<s.blockCount ; q++ ) sys.naiveRelax( s , s.block( q ) , expected , false );
	ThreadCountGuard guard( 6 );
	ParallelTypeGuard typeGuard( ThreadPool::OpenMP );
	// Also with rows filled and blocks coloured by the team: the depth's later
	// task runs then go on a team kept for the depth, whose threads may never join.
	std::vector< std::vector< float > > xs( 4 , std::vector< float >( sys.cells.size() , 0.f ) );
	std::atomic< int > coloured( 0 ) , here( 0 );
	ASSERT_GT( s.steps , 8 );
	ThreadPool::ParallelFor( 0 , 4 , [&]( unsigned int , std::size_t k )
	{
		FEMTreeSolverStats stats;
		if( k<2 ) SlicedGaussSeidel< TestSparseMatrix >( s , nodes , build , colour , weights , xs[k].data() , sys.b.data() , dot , stats , RowGeometry< decltype( position ) >{ position , 2 } );
		else
		{
			Runs runs{ sys , s , {} , {} , {} };
			SlicedGaussSeidel< TestSparseMatrix >( s , nodes , runs , CountedColours{ colour , coloured , here } , weights , xs[k].data() , sys.b.data() , dot , stats , RowGeometry< decltype( position ) >{ position , 2 } );
		}
	} , 4 , ThreadPool::OpenMP , ThreadPool::Static , 1 );
	for( const std::vector< float > &x : xs ) for( std::size_t i=0 ; i<x.size() ; i++ ) ASSERT_EQ( x[i] , expected[i] ) << "node " << i;
}
#endif

// The owned task run with some pieces far slower than the rest, so that the
// threads waiting on them go to sleep over and over: each piece starts only once
// every piece it waits for has ended, runs once, and the run ends (a sleeper
// that misses the end of the piece it named would hang it).
TEST( SolverConcurrency , SleepersAreWokenByThePiecesTheyWaitFor )
{
	const SlicedSystem sys( 2 , 0 , 10 , 24 , 31 , 0.f );
	const SlicedGSSchedule s = SlicedGSSchedule::Make( 2u , sys.sliceBegin , sys.sliceEnd , 1 , 3 , false , false );
	SchedulePieces all( sys , s , 64 );
	SolverDetail::PiecePassRunner< TestSparseMatrix > &runner = all.runner;
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int threads : { 4u , 16u } )
	{
		SCOPED_TRACE( testing::Message() << "type " << type << " threads " << threads );
		ThreadCountGuard guard( threads );
		ParallelTypeGuard typeGuard( type );
		runner.order( 2 );
		const std::size_t T = runner.tasks();
		ASSERT_GT( T , 20*threads );
		std::vector< std::atomic< int > > runs( T );
		std::atomic< std::size_t > early( 0 );
		auto relax = [&]( std::size_t task )
		{
			runner.waits( task , 2 , [&]( std::size_t j ){ if( runs[j].load( std::memory_order_acquire )!=2 ) early++; } );
			runs[task].fetch_add( 1 , std::memory_order_relaxed );
			if( task%13==0 ) std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
			runs[task].fetch_add( 1 , std::memory_order_release );
		};
		// Run by a parallel loop each, then several runs on one kept team.
		runner.runOwned( 2 , threads , 0 , {} , relax );
		EXPECT_EQ( early.load() , 0u );
		for( std::size_t t=0 ; t<T ; t++ ) ASSERT_EQ( runs[t].load() , 2 ) << "task " << t;
		SolverDetail::RunTeam team;
		runner.kept = &team;
		team.drive( threads , type , [&]
		{
			for( int r=0 ; r<3 ; r++ )
			{
				for( std::atomic< int > &n : runs ) n.store( 0 , std::memory_order_relaxed );
				runner.runOwned( 2 , threads , 0 , {} , relax );
				for( std::size_t j=0 ; j<T ; j++ ) if( runs[j].load()!=2 ) early += 1000;
			}
		} );
		runner.kept = nullptr;
		EXPECT_EQ( early.load() , 0u );
	}
}

// A team kept across task runs: every run ends only once the threads that
// joined it have left it, yet never waits for a thread that has not joined
// (one held back until many runs have ended must not stall them), and every
// thread leaves at finish, also one that never joined a run.
TEST( SolverConcurrency , AKeptTeamRunsWithTheThreadsThatJoin )
{
	for( ThreadPool::ParallelType type : LoopTypes ) for( unsigned int threads : { 2u , 5u , 16u } )
	{
		SCOPED_TRACE( testing::Message() << "type " << type << " threads " << threads );
		SolverDetail::RunTeam team;
		constexpr int Runs = 400 , HeldUntil = 200;
		std::atomic< int > inside( 0 ) , leftInside( 0 ) , ended( 0 );
		std::vector< int > joined( threads , 0 );
		ThreadPool::ParallelFor( 0 , threads , [&]( unsigned int , std::size_t t )
		{
			if( t )
			{
				// The last thread joins only late; it runs no job before then.
				if( t==threads-1 ) while( ended.load( std::memory_order_acquire )<HeldUntil ) std::this_thread::yield();
				team.serve( static_cast< unsigned int >( t ) );
				return;
			}
			for( int r=0 ; r<Runs ; r++ )
			{
				team.run( [&]( unsigned int u )
				{
					inside++;
					joined[u]++;
					if( r%37==0 ) std::this_thread::sleep_for( std::chrono::microseconds( 50 ) );
					inside--;
				} );
				if( inside.load() ) leftInside++;
				ended.store( r+1 , std::memory_order_release );
			}
			team.finish();
		} , threads , type , ThreadPool::Static , 1 );
		EXPECT_EQ( leftInside.load() , 0 );
		EXPECT_EQ( joined[0] , Runs );
		for( unsigned int t=1 ; t<threads ; t++ ) EXPECT_LE( joined[t] , Runs );
	}
}

// A run whose job throws on the driving thread still closes and waits for the
// threads in it before the error leaves: none may be left running the job.
TEST( SolverConcurrency , AKeptTeamRunThatThrowsWaitsForItsThreads )
{
	for( ThreadPool::ParallelType type : LoopTypes )
	{
		SCOPED_TRACE( testing::Message() << "type " << type );
		constexpr unsigned int Threads = 4;
		SolverDetail::RunTeam team;
		std::atomic< int > inside( 0 ) , leftInside( 0 ) , caught( 0 );
		team.drive( Threads , type , [&]
		{
			for( int r=0 ; r<20 ; r++ )
			{
				try
				{
					team.run( [&]( unsigned int u )
					{
						if( !u )
						{
							// Thrown while another thread is in the job, when one joins soon.
							for( int k=0 ; k<1000 && !inside.load() ; k++ ) std::this_thread::sleep_for( std::chrono::microseconds( 100 ) );
							throw std::runtime_error( "job" );
						}
						inside++;
						std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
						inside--;
					} );
				}
				catch( const std::runtime_error & ){ caught++; }
				if( inside.load() ) leftInside++;
			}
		} );
		EXPECT_EQ( caught.load() , 20 );
		EXPECT_EQ( leftInside.load() , 0 );
	}
}

// The set-up runs of a task run's blocks, claimed by a team in which every
// thread takes its own stretches first and then the others': each run of every
// block goes to exactly one claim, also for empty blocks and for blocks with
// fewer runs than threads, and a thread alone takes its own stretches in order.
TEST( SolverConcurrency , SetUpRunsAreEachClaimedOnce )
{
	const std::vector< std::size_t > runs{ 0 , 1 , 5 , 97 , 16 , 3 };
	SolverDetail::RunShares shares;
	{
		shares.reset( { 10 , 7 } , 3 );
		std::size_t f , r;
		std::vector< std::pair< std::size_t , std::size_t > > order;
		while( shares.claim( 1 , f , r ) ) order.emplace_back( f , r );
		const std::vector< std::pair< std::size_t , std::size_t > > expected{ {0,3},{0,4},{0,5},{1,2},{1,3},{0,6},{0,7},{0,8},{0,9},{1,4},{1,5},{1,6},{0,0},{0,1},{0,2},{1,0},{1,1} };
		EXPECT_EQ( order , expected );
	}
	for( unsigned int threads : { 1u , 4u , 16u } ) for( int repeat=0 ; repeat<20 ; repeat++ )
	{
		SCOPED_TRACE( testing::Message() << "threads " << threads );
		shares.reset( runs , threads );
		std::vector< std::vector< std::atomic< int > > > claimed( runs.size() );
		for( std::size_t f=0 ; f<runs.size() ; f++ ) claimed[f] = std::vector< std::atomic< int > >( runs[f] );
		std::vector< std::thread > team;
		for( unsigned int t=0 ; t<threads ; t++ ) team.emplace_back( [&,t]( void )
		{
			std::size_t f , r;
			while( shares.claim( t , f , r ) ) claimed[f][r].fetch_add( 1 , std::memory_order_relaxed );
		} );
		for( std::thread &t : team ) t.join();
		for( std::size_t f=0 ; f<runs.size() ; f++ ) for( std::size_t r=0 ; r<runs[f] ; r++ ) ASSERT_EQ( claimed[f][r].load() , 1 ) << "block " << f << " run " << r;
	}
}
