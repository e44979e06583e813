// Many threads writing through the index-tagging streams and the mesh-output
// stores at once, then the index-ordered merge (and the stores' runs, read
// from all sub-stores in parallel) reading everything back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "DataStream.h"
#include "Reconstructors.streams.h"
#include "VertexFactory.h"

using namespace Sorvane;
namespace VF = Sorvane::VertexFactory;

namespace
{
	using P3 = Point< float , 3 >;
	constexpr unsigned int Threads = 8;
	constexpr unsigned int PerThread = 20000;

	template< typename F >
	void RunThreads( unsigned int threads , F f )
	{
		std::vector< std::thread > pool;
		for( unsigned int t=0 ; t<threads ; t++ ) pool.emplace_back( f , t );
		for( std::thread &th : pool ) th.join();
	}

	// Sets the loop's thread count for the stores built in a scope.
	struct ThreadCountScope
	{
		unsigned int saved;
		ThreadCountScope( unsigned int n ) : saved( ThreadPool::threadCount ){ ThreadPool::threadCount = std::max( saved , n ); }
		~ThreadCountScope( void ){ ThreadPool::threadCount = saved; }
	};
}

TEST( ConcurrentStreams , TaggedWritesMergeToEveryIndexOnce )
{
	// Record = (writing thread, sequence number within the thread).
	using Record = std::pair< unsigned int , unsigned int >;
	std::vector< std::vector< std::pair< std::size_t , Record > > > vectors( Threads );
	std::vector< OutputDataStream< std::size_t , Record > * > writers;
	std::vector< InputDataStream< std::size_t , Record > * > readers;
	for( auto &v : vectors )
	{
		writers.push_back( new VectorBackedOutputIndexedDataStream< Record >( v ) );
		readers.push_back( new VectorBackedInputIndexedDataStream< Record >( v ) );
	}
	DeInterleavedMultiOutputIndexedDataStream< Record > out( writers );
	InterleavedMultiInputIndexedDataStream< Record > in( readers );

	// returned[t][k]: the index handed to thread t's k-th record.
	std::vector< std::vector< std::size_t > > returned( Threads , std::vector< std::size_t >( PerThread ) );
	RunThreads( Threads , [&]( unsigned int t ){ for( unsigned int k=0 ; k<PerThread ; k++ ) returned[t][k] = out.write( t , Record( t , k ) ); } );
	EXPECT_EQ( out.size() , (std::size_t)Threads*PerThread );

	for( int pass=0 ; pass<2 ; pass++ )
	{
		in.reset();
		std::vector< std::size_t > position( (std::size_t)Threads*PerThread , SIZE_MAX );
		Record r;
		std::size_t n = 0;
		std::vector< unsigned int > next( Threads , 0 );
		while( in.read( r ) )
		{
			ASSERT_LT( r.first , Threads );
			// Each thread's records come out in the order it wrote them, at
			// the index it was given.
			ASSERT_EQ( r.second , next[r.first] );
			ASSERT_EQ( returned[r.first][r.second] , n );
			next[r.first]++ , n++;
		}
		EXPECT_EQ( n , (std::size_t)Threads*PerThread );
	}
	for( auto *w : writers ) delete w;
	for( auto *r : readers ) delete r;
}

namespace
{
	template< bool InCore >
	void StoresUnderManyThreads( void )
	{
		ThreadCountScope scope( Threads );
		using Factory = VF::Factory< float , VF::PositionFactory< float , 3 > , VF::ValueFactory< float > >;
		using V = Factory::VertexType;
		Factory factory( ( VF::PositionFactory< float , 3 >() ) , VF::ValueFactory< float >() );
		Reconstructor::OutputInputFactoryTypeStream< float , 3 , Factory , InCore > vertices( factory , []( const P3 &p , const P3 & , const float &d ){ return V( p , d ); } );
		Reconstructor::OutputInputFaceStream< 2 , InCore > polygons;
		// The extraction writes through the transformed stream.
		FixedMatrix< float , 4 > M = FixedMatrix< float , 4 >::Identity();
		M(0,3) = 1.f;
		Reconstructor::TransformedOutputLevelSetVertexStream< float , 3 > transformed( M , vertices );

		const unsigned int perThread = PerThread/4;
		RunThreads( Threads , [&]( unsigned int t )
		{
			for( unsigned int k=0 ; k<perThread ; k++ )
			{
				std::size_t a = transformed.write( t , P3( (float)t , (float)k , 0.f ) , P3() , (float)( t*perThread+k ) );
				std::size_t b = transformed.write( t , P3( (float)t , (float)k , 1.f ) , P3() , (float)( t*perThread+k ) );
				polygons.write( t , std::vector< int >{ (int)a , (int)b , (int)t } );
			}
		} );
		const std::size_t total = 2ull*Threads*perThread;
		ASSERT_EQ( vertices.size() , total );
		ASSERT_EQ( polygons.size() , (std::size_t)Threads*perThread );

		std::vector< V > back;
		vertices.reset();
		V v;
		while( vertices.read( v ) ) back.push_back( v );
		ASSERT_EQ( back.size() , total );
		// Every polygon's indices name the vertices written for it.
		polygons.reset();
		std::vector< int > p;
		std::size_t count = 0;
		unsigned int lastThread = 0;
		while( polygons.read( p ) )
		{
			ASSERT_EQ( p.size() , 3u );
			unsigned int t = (unsigned int)p[2];
			ASSERT_GE( t , lastThread ) << "polygons come back grouped by thread";
			lastThread = t;
			const V &a = back[ p[0] ] , &b = back[ p[1] ];
			EXPECT_EQ( a.get<0>()[0] , (float)t + 1.f );
			EXPECT_EQ( a.get<0>()[2] , 0.f );
			EXPECT_EQ( b.get<0>()[2] , 1.f );
			EXPECT_EQ( a.get<0>()[1] , b.get<0>()[1] );
			EXPECT_EQ( a.get<1>() , b.get<1>() );
			count++;
		}
		EXPECT_EQ( count , (std::size_t)Threads*perThread );

		// Runs read from all sub-stores at once give the merge's sequence,
		// whatever their length, and stop at its end; a reset starts again.
		for( std::size_t run : { (std::size_t)1 , (std::size_t)7 , (std::size_t)4096 , total , total+5 } )
		{
			vertices.reset();
			std::vector< V > runs( total+run , V() );
			std::size_t got = 0;
			while( std::size_t n = vertices.readBlock( runs.data()+got , run ) )
			{
				got += n;
				if( n<run ) break;
			}
			ASSERT_EQ( got , total ) << "runs of " << run;
			EXPECT_EQ( vertices.readBlock( runs.data() , run ) , 0u );
			for( std::size_t i=0 ; i<total ; i++ ) if( runs[i].get<0>()!=back[i].get<0>() || runs[i].get<1>()!=back[i].get<1>() ){ ADD_FAILURE() << "vertex " << i << " of runs of " << run ; break; }
		}

		// Locked reads of the merge from several threads hand out every vertex once.
		vertices.reset();
		std::vector< std::vector< float > > seen( Threads );
		RunThreads( Threads , [&]( unsigned int t ){ V w ; while( vertices.read( t , w ) ) seen[t].push_back( w.get<1>() ); } );
		std::vector< float > all;
		for( auto &s : seen ) all.insert( all.end() , s.begin() , s.end() );
		std::sort( all.begin() , all.end() );
		ASSERT_EQ( all.size() , total );
		for( std::size_t i=0 ; i<total ; i++ ) EXPECT_EQ( all[i] , (float)( i/2 ) );
	}
}

TEST( ConcurrentStreams , InMemoryStoresUnderManyThreads ){ StoresUnderManyThreads< true >(); }
TEST( ConcurrentStreams , TemporaryFileStoresUnderManyThreads ){ StoresUnderManyThreads< false >(); }

TEST( ConcurrentStreams , LockedBaseWritesFromManyThreads )
{
	std::vector< std::vector< int > > polygons;
	VectorBackedOutputDataStream< std::vector< int > > out( polygons );
	RunThreads( Threads , [&]( unsigned int t ){ for( unsigned int k=0 ; k<2000 ; k++ ) out.write( t , std::vector< int >{ (int)t , (int)k } ); } );
	ASSERT_EQ( polygons.size() , (std::size_t)Threads*2000 );
	std::vector< unsigned int > next( Threads , 0 );
	for( const auto &p : polygons ){ ASSERT_EQ( (unsigned int)p[1] , next[p[0]] ) ; next[p[0]]++; }
}

TEST( ConcurrentStreams , SampleAdaptorsUnderLockedReads )
{
	// Threads share one input chain through the thread-indexed reads: every
	// sample comes out once, whole, and the non-finite ones never.
	using V = Reconstructor::InputOrientedSampleStream< float , 3 >::InputVertex;
	const unsigned int count = 40000;
	std::vector< V > vertices;
	for( unsigned int i=0 ; i<count ; i++ )
	{
		float x = ( i%7==3 ) ? std::numeric_limits< float >::infinity() : (float)i;
		vertices.push_back( V( P3( x , (float)i , -(float)i ) , P3( 0 , 0 , (float)i ) ) );
	}
	VectorBackedInputDataStream< V > source( vertices );
	Reconstructor::InputOrientedSampleStream< float , 3 > samples( source , V() );
	FixedMatrix< float , 4 > M = FixedMatrix< float , 4 >::Identity();
	M(1,3) = 1.f;
	Reconstructor::TransformedInputOrientedSampleStream< float , 3 > transformed( M , samples );

	std::vector< std::vector< unsigned int > > seen( Threads );
	RunThreads( Threads , [&]( unsigned int t )
	{
		P3 p , n;
		while( transformed.read( t , p , n ) )
		{
			unsigned int i = (unsigned int)p[0];
			// Position and normal of one sample belong together.
			if( p[1]!=(float)i+1.f || p[2]!=-(float)i || n[2]!=(float)i ){ ADD_FAILURE() << "torn sample " << i ; return; }
			seen[t].push_back( i );
		}
	} );
	std::vector< unsigned int > all;
	for( auto &s : seen ) all.insert( all.end() , s.begin() , s.end() );
	std::sort( all.begin() , all.end() );
	std::vector< unsigned int > expected;
	for( unsigned int i=0 ; i<count ; i++ ) if( i%7!=3 ) expected.push_back( i );
	EXPECT_EQ( all , expected );
	EXPECT_EQ( samples.dropped() , count - expected.size() );
}
