// The assembly's parallel passes under many threads against one thread: the
// atomic scatter of the divergence constraints and the gathered restricted
// integral constraints (equal up to the order of float additions), the
// per-row matrix builders with their per-thread row blocks and the
// transpose's atomic row counts (equal exactly), in both parallel modes and
// schedules, and with a zero thread count.
#include <gtest/gtest.h>

#include <cmath>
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
	std::mt19937 rng( 1 );
	std::uniform_real_distribution< float > u( -1.f , 1.f );
	std::vector< float > solution( tree._sortedNodes.size() );
	for( float &v : solution ) v = u( rng );

	ThreadPool::parallelType = ThreadPool::None;
	ThreadPool::threadCount = 1;
	const Results serial = Assemble( tree , field , solution );
	// The OpenMP runtime is not instrumented for ThreadSanitizer, whose runs
	// take the task-based mode only.
#ifdef __SANITIZE_THREAD__
	const std::vector< ThreadPool::ParallelType > types{ ThreadPool::Async };
#else
	const std::vector< ThreadPool::ParallelType > types{ ThreadPool::OpenMP , ThreadPool::Async };
#endif
	for( ThreadPool::ParallelType type : types ) for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
	{
		ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = 7 , ThreadPool::threadCount = 8;
		Expect( serial , Assemble( tree , field , solution ) );
	}
	// Per-thread tables have a slot even with no threads set.
	ThreadPool::parallelType = ThreadPool::None , ThreadPool::threadCount = 0;
	Expect( serial , Assemble( tree , field , solution ) );
}
