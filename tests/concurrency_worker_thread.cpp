// The worker thread that overlaps PLY encoding and file transfers with the
// caller's work, and the PLY paths that use it, on files several buffers long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DataStream.h"
#include "MyMiscellany.h"
#include "Ply.h"
#include "WorkerThread.h"
#include "test_ply_util.h"

using namespace Sorvane;

// The jobs write order, worker and sameThread without a lock. That holds only because one thread
// runs them in turn and wait() returns after the last of them, before the caller reads the
// results.
TEST( WorkerThread , JobsRunInOrderOnOneOtherThread )
{
	std::vector< int > order;
	std::thread::id worker;
	bool sameThread = true;
	{
		WorkerThread w;
		// The index is captured by value because the loop moves on while the job may still be
		// pending; the other variables are shared by reference and outlive the worker.
		for( int i=0 ; i<200 ; i++ ) w.run( [&,i]( void )
		{
			// Job 0 records the thread's identity and the later jobs compare with it, so this
			// check depends on job 0 running first.
			if( i==0 ) worker = std::this_thread::get_id();
			else if( worker!=std::this_thread::get_id() ) sameThread = false;
			order.push_back( i );
		} );
		w.wait();
	}
	EXPECT_TRUE( sameThread );
	EXPECT_NE( worker , std::this_thread::get_id() );
	std::vector< int > expected( 200 );
	std::iota( expected.begin() , expected.end() , 0 );
	EXPECT_EQ( order , expected );
}

TEST( WorkerThread , BlocksHandedBackAndForth )
{
	// The caller fills one plain block while the worker reads the other, as
	// the PLY writer does; run and wait are the only synchronisation.
	const std::size_t blockSize = 4096 , blocks = 400;
	std::vector< std::uint64_t > data[2] = { std::vector< std::uint64_t >( blockSize ) , std::vector< std::uint64_t >( blockSize ) };
	std::uint64_t sum = 0 , expected = 0;
	{
		WorkerThread w;
		for( std::size_t i=0 , b=0 ; i<blocks ; i++ , b^=1 )
		{
			// Each value occurs once across all blocks, running from 0 to 1638399, so a block that
			// is refilled early or read twice changes the sum.
			for( std::size_t k=0 ; k<blockSize ; k++ ){ data[b][k] = i*blockSize+k ; expected += i*blockSize+k; }
			// The reference is bound to the current block at capture time, since b flips before
			// the job may have run. With two blocks, run() must not return before the previous job
			// ends: block 0 is refilled at i=2 while the job of i=1 reads block 1.
			w.run( [&sum,&block=data[b]]( void ){ for( std::uint64_t v : block ) sum += v; } );
		}
		w.wait();
	}
	EXPECT_EQ( sum , expected );
}

TEST( WorkerThread , AJobsExceptionReachesTheCallerAndTheWorkerGoesOn )
{
	WorkerThread w;
	w.run( []( void ){ throw std::runtime_error( "job failed" ); } );
	EXPECT_THROW( w.wait() , std::runtime_error );
	// Reported once; later jobs run as usual.
	EXPECT_NO_THROW( w.wait() );
	int ran = 0;
	w.run( [&]( void ){ ran++; } );
	w.run( []( void ){ throw std::logic_error( "second" ); } );
	// The failure of the previous job surfaces from this run(), and the job passed with it is
	// dropped, hence ran stays at 1.
	EXPECT_THROW( w.run( [&]( void ){ ran++; } ) , std::logic_error );
	w.wait();
	EXPECT_EQ( ran , 1 );
}

TEST( WorkerThread , DestructionFinishesTheJobUnderWay )
{
	std::atomic< bool > started( false );
	bool finished = false;
	{
		WorkerThread w;
		// The sleep keeps the job busy after the caller has seen started, so a destructor that did
		// not join would leave finished false.
		w.run( [&]( void ){ started = true ; std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) ) ; finished = true; } );
		while( !started ) std::this_thread::yield();
	}
	EXPECT_TRUE( finished );
}

TEST( WorkerThread , LargePlyFilesWrittenAndReadBack )
{
	// Files of several buffers go through the writer's worker and the
	// write-behind thread.
	using P3 = Point< float , 3 >;
	PlyTest::ScratchDir dir;
	const std::size_t vertexCount = 150000 , polygonCount = 100000;
	std::vector< P3 > vertices( vertexCount );
	// All coordinates, halves included, are exact in a float, so the comparison after reading
	// needs no tolerance.
	for( std::size_t i=0 ; i<vertexCount ; i++ ) vertices[i] = P3( (float)i , -(float)i , 0.5f*i );
	std::vector< std::vector< int > > polygons( polygonCount );
	// Polygons have 3 to 7 corners, so their records differ in length and need not line up with
	// buffer ends.
	for( std::size_t i=0 ; i<polygonCount ; i++ ) for( std::size_t k=0 ; k<3+i%5 ; k++ ) polygons[i].push_back( (int)( ( i+k )%vertexCount ) );
	for( int fileType : { PLY_BINARY_LE , PLY_BINARY_BE , PLY_ASCII } )
	{
		SCOPED_TRACE( fileType );
		const std::string name = dir.file( "big.ply" );
		VectorBackedInputDataStream< P3 > vStream( vertices );
		VectorBackedInputDataStream< std::vector< int > > pStream( polygons );
		const PLY::Compositions::Pos factory;
		PLY::Write( name , factory , vertexCount , polygonCount , vStream , pStream , fileType , {} );

		std::vector< P3 > readVertices;
		std::vector< std::vector< int > > readPolygons;
		std::vector< std::string > comments;
		int type;
		PLY::ReadPolygons( name , factory , readVertices , readPolygons , type , comments );
		ASSERT_EQ( readVertices.size() , vertexCount );
		// Mismatches are counted so that a broken file gives one failure and not up to 150000.
		std::size_t bad = 0;
		for( std::size_t i=0 ; i<vertexCount ; i++ ) if( !( readVertices[i]==vertices[i] ) ) bad++;
		EXPECT_EQ( bad , 0u );
		EXPECT_EQ( readPolygons , polygons );
	}
}
