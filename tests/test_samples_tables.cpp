// The per-node scratch tables of the sample fields: filled in parallel blocks,
// on one thread and on several, at sizes around the block boundaries.
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "test_samples_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

TEST( SampleTables , FilledAndGrownAtEverySize )
{
	ThreadPoolSettings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP;
	const std::size_t block = std::size_t(1)<<16;
	for( unsigned int threads : { 1u , 3u , 8u } ) for( std::size_t n : { std::size_t(0) , std::size_t(1) , block-1 , block , block+1 , 3*block+5 , ( std::size_t(1)<<20 )+3 } )
	{
		ThreadPool::threadCount = threads;
		SamplesInternal::FilledTable< int > table( n , -5 );
		ASSERT_EQ( table.size() , n );
		std::size_t wrong = 0;
		for( std::size_t i=0 ; i<n ; i++ ) wrong += table[i]!=-5;
		EXPECT_EQ( wrong , 0u ) << threads << " threads, " << n << " elements";

		// Growing keeps the old elements and fills exactly the new ones.
		NestedVector< int , 2 , 20 > grown;
		grown.resize( 7 , 2 );
		SamplesInternal::GrowFilled( grown , n+7 , 9 );
		ASSERT_EQ( grown.size() , n+7 );
		wrong = 0;
		for( std::size_t i=0 ; i<7 ; i++ ) wrong += grown[i]!=2;
		for( std::size_t i=7 ; i<n+7 ; i++ ) wrong += grown[i]!=9;
		EXPECT_EQ( wrong , 0u ) << threads << " threads, " << n << " elements";
	}

	// Moves hand the elements over.
	SamplesInternal::FilledTable< unsigned char > a( 100 , 1 ) , b;
	b = std::move( a );
	EXPECT_EQ( b.size() , 100u );
	EXPECT_EQ( b[99] , 1 );
	EXPECT_EQ( a.size() , 0u );
}
