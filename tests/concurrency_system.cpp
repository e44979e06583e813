// The assembly's parallel passes under many threads against one thread: the
// atomic scatter of the divergence constraints and the gathered restricted
// integral constraints (equal up to the order of float additions), the
// per-row matrix builders with their per-thread row blocks and the
// transpose's atomic row counts (equal exactly), in both parallel modes and
// schedules, and with a zero thread count; and bit for bit, at every depth,
// the system, restriction and slice matrices with their prolongation
// constraints and diagonals, the restricted constraints and the transfers,
// and the slice matrices of single-slice blocks in one reused matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "test_system_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Divergence = FEMIntegrator::Constraint< UIntPack< 6 , 6 , 6 > , UIntPack< 1 , 1 , 1 > , UIntPack< 6 , 6 , 6 > , UIntPack< 0 , 0 , 0 > , 3 >;
	using Sigs = UIntPack< 6 , 6 , 6 >;

	struct Results
	{
		std::vector< float > divergence , restricted;
		std::vector< std::vector< MatrixEntry< float , int > > > rows , transposed;
	};

	// The OpenMP runtime is not instrumented for ThreadSanitizer, whose runs
	// take the task-based mode only.
	std::vector< ThreadPool::ParallelType > ParallelTypes( void )
	{
#ifdef __SANITIZE_THREAD__
		return { ThreadPool::Async };
#else
		return { ThreadPool::OpenMP , ThreadPool::Async };
#endif
	}

	Results Assemble( Tree &tree , const NormalField &field , const std::vector< float > &solution )
	{
		Results r;
		const std::size_t n = tree._sortedNodes.size();
		Divergence F;
		F._weights[0][4][0] = F._weights[1][2][0] = F._weights[2][1][0] = 1.;
		r.divergence.assign( n , 0.f );
		tree._addFEMConstraints( Sigs() , Sigs() , F , field , r.divergence.data() , tree._maxDepth );
		FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > system( { 0.5 , 1. } );
		r.restricted.assign( n , 0.f );
		for( int d=1 ; d<=tree._maxDepth ; d++ )
		{
			system.setDepth( d );
			tree._updateRestrictedIntegralConstraints( Sigs() , system , d , solution.data() , r.restricted.data() );
		}
		const SparseMatrix< float , int , 0 > M = tree.systemMatrix( Sigs() , system , tree._maxDepth , std::make_tuple( (PointInfoDouble *)nullptr ) );
		const SparseMatrix< float , int , 0 > T = tree.downSampleMatrix( Sigs() , tree._maxDepth ).transpose( M.rows() );
		for( std::size_t i=0 ; i<M.rows() ; i++ ) r.rows.emplace_back( M.begin( i ) , M.end( i ) );
		for( std::size_t i=0 ; i<T.rows() ; i++ ) r.transposed.emplace_back( T.begin( i ) , T.end( i ) );
		return r;
	}

	void Expect( const Results &a , const Results &b )
	{
		ASSERT_EQ( a.divergence.size() , b.divergence.size() );
		for( std::size_t i=0 ; i<a.divergence.size() ; i++ ) EXPECT_NEAR( a.divergence[i] , b.divergence[i] , 1e-5*( 1+std::fabs( a.divergence[i] ) ) );
		for( std::size_t i=0 ; i<a.restricted.size() ; i++ ) EXPECT_NEAR( a.restricted[i] , b.restricted[i] , 1e-5*( 1+std::fabs( a.restricted[i] ) ) );
		ASSERT_EQ( a.rows.size() , b.rows.size() );
		for( std::size_t i=0 ; i<a.rows.size() ; i++ )
		{
			ASSERT_EQ( a.rows[i].size() , b.rows[i].size() );
			for( std::size_t k=0 ; k<a.rows[i].size() ; k++ ){ EXPECT_EQ( a.rows[i][k].column , b.rows[i][k].column ) ; EXPECT_EQ( a.rows[i][k].value , b.rows[i][k].value ); }
		}
		ASSERT_EQ( a.transposed.size() , b.transposed.size() );
		for( std::size_t i=0 ; i<a.transposed.size() ; i++ )
		{
			ASSERT_EQ( a.transposed[i].size() , b.transposed[i].size() );
			for( std::size_t k=0 ; k<a.transposed[i].size() ; k++ ){ EXPECT_EQ( a.transposed[i][k].column , b.transposed[i][k].column ) ; EXPECT_EQ( a.transposed[i][k].value , b.transposed[i][k].value ); }
		}
	}
}

TEST( ConcurrencySystem , ManyThreadsAgreeWithOne )
{
	ThreadPoolSettings restore;
	Tree tree( 1 );
	NormalField field;
	SphereTree< 2 >( tree , field , 5 , 2 , 400 );
	const std::vector< float > solution = UniformValues( tree._sortedNodes.size() , 1 );

	ThreadPool::parallelType = ThreadPool::None;
	ThreadPool::threadCount = 1;
	const Results serial = Assemble( tree , field , solution );
	for( ThreadPool::ParallelType type : ParallelTypes() ) for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
	{
		ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = 7 , ThreadPool::threadCount = 8;
		Expect( serial , Assemble( tree , field , solution ) );
	}
	// Per-thread tables have a slot even with no threads set.
	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 0;
	Expect( serial , Assemble( tree , field , solution ) );
}

// Per signature, the divergence constraints' scatter on many threads against
// one thread (equal up to the order of float additions): a field on every
// depth and windows meeting ghosts, the runs of nodes below one ancestor cut
// by chunks of one and of seven nodes, and mostly whole in chunks of 256.
template< typename Config > struct ConcurrencyDivergence : public ::testing::Test {};
TYPED_TEST_SUITE( ConcurrencyDivergence , Signatures );

TYPED_TEST( ConcurrencyDivergence , ScatterOnManyThreadsAgreesWithOne )
{
	constexpr unsigned int FS = TypeParam::S , CS = TypeParam::NormalS , Degree = TypeParam::Degree;
	using Field = SparseNodeData< Point3 , UIntPack< CS , CS , CS > >;
	ThreadPoolSettings restore;
	Tree tree( 1 );
	NormalField sphere;
	SphereTree< Degree >( tree , sphere , 6 , 2 , 3000 );
	ASSERT_GT( MarkGhosts( tree , 5 ) , 0u );
	tree._setCoefficientValidityFlags( UIntPack< CS , CS , CS >() );
	Field field;
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	for( int d=0 ; d<=tree._maxDepth ; d++ ) for( Node *n : DepthNodes( tree , d ) )
		if( IsActiveNode< 3 >( n ) && n->nodeData.getFlag( FEMTreeNodeData::CoefficientValid ) ) *field.getOrCreate( n ) = Point3( u( rng ) , u( rng ) , u( rng ) );
	auto constraints = [&]( void )
	{
		FEMIntegrator::Constraint< UIntPack< FS , FS , FS > , UIntPack< 1 , 1 , 1 > , UIntPack< CS , CS , CS > , UIntPack< 0 , 0 , 0 > , 3 > F;
		F._weights[0][4][0] = F._weights[1][2][0] = F._weights[2][1][0] = 1.;
		std::vector< float > c( tree._sortedNodes.size() , 0.f );
		tree._addFEMConstraints( UIntPack< FS , FS , FS >() , UIntPack< CS , CS , CS >() , F , field , c.data() , tree._maxDepth );
		return c;
	};
	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
	const std::vector< float > serial = constraints();
	for( ThreadPool::ParallelType type : ParallelTypes() ) for( std::size_t chunk : { (std::size_t)1 , (std::size_t)7 , (std::size_t)256 } )
	{
		ThreadPool::parallelType = type , ThreadPool::scheduleType = ThreadPool::Dynamic , ThreadPool::chunkSize = chunk , ThreadPool::threadCount = 6;
		const std::vector< float > parallel = constraints();
		ASSERT_EQ( serial.size() , parallel.size() );
		for( std::size_t i=0 ; i<serial.size() ; i++ ) ASSERT_NEAR( serial[i] , parallel[i] , 1e-5*( 1+std::fabs( serial[i] ) ) ) << "node " << i << " chunk " << chunk;
	}
}

namespace
{
	using Entries = std::vector< std::vector< MatrixEntry< float , int > > >;

	template< typename Matrix >
	void AppendRows( const Matrix &M , Entries &rows )
	{
		for( std::size_t i=0 ; i<M.rows() ; i++ ) rows.emplace_back( M.begin( i ) , M.end( i ) );
	}

	// Everything built per depth, kept as raw floats so that equal means equal bits.
	struct DepthResults
	{
		Entries system , restriction , slices;
		std::vector< float > sliceDiagonals , sliceConstraints , restricted , up , down;
	};

	using SliceMatrix = SparseMatrix< float , int , Tree::_SliceRowSize< 6 > >;

	// A ghosted sphere with two screening points and a coarser solution x.
	struct ScreenedSphere
	{
		Tree tree;
		NormalField field;
		PointInfoDouble info;
		std::vector< float > x;
		ScreenedSphere( unsigned int seed ) : tree( 1 )
		{
			GhostedSphereTree< 2 , Sigs >( tree , field , 400 );
			AddTwoPoints( tree , info );
			x = UniformValues( tree._sortedNodes.size() , seed );
		}
	};

	// The slice matrices of consecutive runs of depth d, run k being
	// [starts[k], starts[k+1]), built in one matrix and appended to r.
	void AppendSliceRuns( const Tree &tree , FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > &F , SliceMatrix &slice , int d , const std::vector< int > &starts , const std::vector< float > &x , const PointInfoDouble &info , DepthResults &r )
	{
		constexpr unsigned int S = 6;
		F.setDepth( d );
		typename Tree::template _SystemIntegrator< S >::CCStencil cc;
		typename Tree::template _SystemIntegrator< S >::PCStencils pc;
		F.setCCStencil( cc );
		if( d>0 ) F.template setStencils< 1 >( pc );
		const typename Tree::template PointEvaluator< S > evaluator( d );
		for( std::size_t k=0 ; k+1<starts.size() ; k++ )
		{
			const int b = starts[k] , e = starts[k+1];
			std::vector< float > diagonalR( e-b , 7.f ) , constraints( e-b , 7.f );
			tree._getSliceMatrixAndProlongationConstraints( Sigs() , F , slice , diagonalR.data() , evaluator , d , b , e , x.data() , constraints.data() , cc , pc , std::make_tuple( &info ) );
			AppendRows( slice , r.slices );
			r.sliceDiagonals.insert( r.sliceDiagonals.end() , diagonalR.begin() , diagonalR.end() );
			r.sliceConstraints.insert( r.sliceConstraints.end() , constraints.begin() , constraints.end() );
		}
	}

	DepthResults AssembleDepths( Tree &tree , const std::vector< float > &x , const PointInfoDouble &info )
	{
		DepthResults r;
		const std::size_t n = tree._sortedNodes.size();
		FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0.5 , 1. } );
		FEMIntegrator::RestrictionProlongation< Sigs > rp;
		r.restricted.assign( n , 0.f ) , r.up.assign( n , 0.f ) , r.down.assign( n , 0.f );
		SliceMatrix slice;
		for( int d=0 ; d<=tree._maxDepth ; d++ )
		{
			AppendRows( tree.systemMatrix( Sigs() , F , d , std::make_tuple( &info ) ) , r.system );
			AppendRows( tree.downSampleMatrix( Sigs() , d ) , r.restriction );
			const int b = tree.nodesBegin( d ) , e = tree.nodesEnd( d );
			AppendSliceRuns( tree , F , slice , d , { b , e } , x , info , r );
			if( d>0 )
			{
				tree._updateRestrictedIntegralConstraints( Sigs() , F , d , x.data() , r.restricted.data() );
				tree._upSample( Sigs() , rp , d , x.data()+tree.nodesBegin( d-1 ) , r.up.data()+b );
				tree._downSample( Sigs() , rp , d , x.data()+b , r.down.data()+tree.nodesBegin( d-1 ) );
			}
		}
		return r;
	}

	void ExpectSameBits( const std::vector< float > &a , const std::vector< float > &b , const char *what )
	{
		ASSERT_EQ( a.size() , b.size() ) << what;
		for( std::size_t i=0 ; i<a.size() ; i++ ) if( std::memcmp( &a[i] , &b[i] , sizeof( float ) ) ){ ADD_FAILURE() << what << " differ at " << i << ": " << a[i] << " vs " << b[i] ; return; }
	}

	void ExpectSameBits( const Entries &a , const Entries &b , const char *what )
	{
		ASSERT_EQ( a.size() , b.size() ) << what;
		for( std::size_t i=0 ; i<a.size() ; i++ )
		{
			ASSERT_EQ( a[i].size() , b[i].size() ) << what << " row " << i;
			for( std::size_t k=0 ; k<a[i].size() ; k++ )
				if( a[i][k].column!=b[i][k].column || std::memcmp( &a[i][k].value , &b[i][k].value , sizeof( float ) ) ){ ADD_FAILURE() << what << " row " << i << " entry " << k ; return; }
		}
	}

	void ExpectSameBits( const DepthResults &a , const DepthResults &b )
	{
		ExpectSameBits( a.system , b.system , "system matrices" );
		ExpectSameBits( a.restriction , b.restriction , "restriction matrices" );
		ExpectSameBits( a.slices , b.slices , "slice matrices" );
		ExpectSameBits( a.sliceDiagonals , b.sliceDiagonals , "slice diagonals" );
		ExpectSameBits( a.sliceConstraints , b.sliceConstraints , "prolongation constraints" );
		ExpectSameBits( a.restricted , b.restricted , "restricted constraints" );
		ExpectSameBits( a.up , b.up , "prolongations" );
		ExpectSameBits( a.down , b.down , "restrictions" );
	}
}

// Every pass gathers into entries of its own, so any thread count gives the
// same bits; one-item chunks keep even the coarse depths on many threads.
TEST( ConcurrencySystem , EveryDepthIsBitwiseTheSameOnEightThreads )
{
	ThreadPoolSettings restore;
	ScreenedSphere sphere( 4 );
	Tree &tree = sphere.tree;
	const PointInfoDouble &info = sphere.info;
	const std::vector< float > &x = sphere.x;

	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
	const DepthResults serial = AssembleDepths( tree , x , info );
	for( ThreadPool::ParallelType type : ParallelTypes() ) for( std::size_t chunk : { (std::size_t)1 , (std::size_t)128 } )
	{
		ThreadPool::parallelType = type , ThreadPool::scheduleType = ThreadPool::Dynamic , ThreadPool::chunkSize = chunk , ThreadPool::threadCount = 8;
		ExpectSameBits( serial , AssembleDepths( tree , x , info ) );
	}
}

// The solver's pattern: one matrix reused for the blocks of single slices,
// growing and shrinking, each block's runs shared out and taken over by the
// threads of a team that does not divide them evenly.
TEST( ConcurrencySystem , SliceBlocksInOneMatrixAreBitwiseTheSameOnManyThreads )
{
	ThreadPoolSettings restore;
	ScreenedSphere sphere( 5 );
	auto build = [&]( void )
	{
		Tree &tree = sphere.tree;
		DepthResults r;
		FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0.5 , 1. } );
		tree._setFEMValidityFlags( Sigs() );
		SliceMatrix slice;
		for( int d=0 ; d<=tree._maxDepth ; d++ )
		{
			std::vector< int > starts;
			for( int s=0 ; s<=(1<<d) ; s++ ) starts.push_back( tree.sliceNodesBegin( d , s ) );
			AppendSliceRuns( tree , F , slice , d , starts , sphere.x , sphere.info , r );
		}
		return r;
	};
	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 1;
	const DepthResults serial = build();
	ASSERT_GT( serial.slices.size() , 1000u );
	for( ThreadPool::ParallelType type : ParallelTypes() ) for( unsigned int threads : { 3u , 13u } )
	{
		ThreadPool::parallelType = type , ThreadPool::chunkSize = 1 , ThreadPool::threadCount = threads;
		const DepthResults parallel = build();
		ExpectSameBits( serial.slices , parallel.slices , "slice matrices" );
		ExpectSameBits( serial.sliceDiagonals , parallel.sliceDiagonals , "slice diagonals" );
		ExpectSameBits( serial.sliceConstraints , parallel.sliceConstraints , "prolongation constraints" );
	}
}

// Row tables of many blocks are zeroed, and pools of many blocks released, on
// many threads: every row of a large pooled matrix reads back, a rebuild
// leaves every row empty, and the sanitizers see each block freed once.
TEST( ConcurrencySystem , LargePooledMatrixBuildsAndReleasesOnManyThreads )
{
	ThreadPoolSettings restore;
	ThreadPool::parallelType = ParallelTypes()[0];
	ThreadPool::threadCount = 8 , ThreadPool::chunkSize = 64;
	constexpr std::size_t Rows = 100000;
	auto value = []( std::size_t r , std::size_t k ){ return (float)( r%97 ) + 0.25f*(float)k; };
	SparseMatrix< float , int , 0 > M;
	for( int round=0 ; round<2 ; round++ )
	{
		M.resize( Rows );
		for( std::size_t r=0 ; r<Rows ; r++ ) if( M.rowSize( r ) || M[r] ){ ADD_FAILURE() << "row " << r << " not empty after resize" ; break; }
		M.preparePools( ThreadPool::threadCount );
		ThreadPool::ParallelFor( 0 , Rows , [&]( unsigned int t , std::size_t r )
		{
			const std::size_t n = r%28;
			MatrixEntry< float , int > *row = M.setPooledRowSize( r , n , t );
			for( std::size_t k=0 ; k<n ; k++ ) row[k] = { (int)( ( r+k )%Rows ) , value( r , k ) };
		} );
		for( std::size_t r=0 ; r<Rows ; r++ )
		{
			ASSERT_EQ( M.rowSize( r ) , r%28 );
			for( std::size_t k=0 ; k<r%28 ; k++ ) if( M.begin( r )[k].column!=(int)( ( r+k )%Rows ) || M.begin( r )[k].value!=value( r , k ) ){ ADD_FAILURE() << "row " << r ; return; }
		}
	}
}
