#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NestedVector.h"

using namespace Sorvane;

TEST( NestedVector , GrowthAndIndexing )
{
	NestedVector< int , 2 , 20 > v;
	EXPECT_EQ( v.size() , 0u );
	EXPECT_EQ( v.resize( 0 , 5 ) , 0u );
	EXPECT_EQ( v.size() , 0u );

	EXPECT_EQ( v.resize( 1 , 7 ) , 1u );
	EXPECT_EQ( v[0] , 7 );

	// Crossing a leaf boundary: two leaves under one middle level.
	EXPECT_EQ( v.resize( 1048577 , 9 ) , 1048577u );
	EXPECT_EQ( v[0] , 7 );
	EXPECT_EQ( v[1] , 9 );
	EXPECT_EQ( v[1048575] , 9 );
	EXPECT_EQ( v[1048576] , 9 );

	// Smaller requests change nothing.
	EXPECT_EQ( v.resize( 10 , 1 ) , 1048577u );
	EXPECT_EQ( v[5] , 9 );

	// Elements never move while the table grows.
	int *p = &v[1048576];
	*p = -3;
	v.resize( 3*1048576 + 17 , 4 );
	EXPECT_EQ( &v[1048576] , p );
	EXPECT_EQ( v[1048576] , -3 );
	EXPECT_EQ( v.size() , 3u*1048576 + 17 );
	EXPECT_EQ( v[3*1048576+16] , 4 );

	// Unfilled growth keeps the elements below the old size and writes none of
	// the new ones; a filled growth after it fills only beyond its size.
	NestedVector< int , 2 , 20 > u;
	u.resize( 5 , 2 );
	EXPECT_EQ( u.resizeUnfilled( 2*1048576 + 3 ) , 2u*1048576 + 3 );
	EXPECT_EQ( u.resizeUnfilled( 7 ) , 2u*1048576 + 3 );
	EXPECT_EQ( u[4] , 2 );
	u[1048576] = 8 , u[2*1048576+2] = 6;
	u.resize( 2*1048576 + 5 , 1 );
	EXPECT_EQ( u[1048576] , 8 );
	EXPECT_EQ( u[2*1048576+2] , 6 );
	EXPECT_EQ( u[2*1048576+3] , 1 );
	EXPECT_EQ( u[2*1048576+4] , 1 );
}

// Random growth steps against a std::vector with the same fills.
TEST( NestedVector , AgainstVector )
{
	std::mt19937 rng( 11 );
	NestedVector< std::uint32_t , 1 , 20 > v;
	std::vector< std::uint32_t > oracle;
	for( int step=0 ; step<12 ; step++ )
	{
		std::size_t n = oracle.size() + std::uniform_int_distribution< std::size_t >( 0 , 600000 )( rng );
		if( step==5 ) n = oracle.size()/2;    // a shrinking request
		std::uint32_t fill = rng();
		EXPECT_EQ( v.resize( n , fill ) , std::max( n , oracle.size() ) );
		if( n>oracle.size() ) oracle.resize( n , fill );
		for( int k=0 ; k<200 ; k++ )
		{
			std::size_t i = std::uniform_int_distribution< std::size_t >( 0 , oracle.size()-1 )( rng );
			ASSERT_EQ( v[i] , oracle[i] ) << i;
		}
	}
	ASSERT_EQ( v.size() , oracle.size() );
	for( std::size_t i=0 ; i<oracle.size() ; i+=997 ) ASSERT_EQ( v[i] , oracle[i] );
}

TEST( NestedVector , Swap )
{
	NestedVector< double , 2 , 20 > a , b;
	a.resize( 3 , 1.5 );
	b.resize( 1048580 , -2.0 );
	double *pb = &b[1048579];
	a.swap( b );
	EXPECT_EQ( a.size() , 1048580u );
	EXPECT_EQ( b.size() , 3u );
	EXPECT_EQ( &a[1048579] , pb );
	EXPECT_EQ( a[0] , -2.0 );
	EXPECT_EQ( b[2] , 1.5 );
}

// The size checks, on their failing side only: no huge allocation is made.
TEST( NestedVectorDeathTest , CapacityExceeded )
{
	auto top = [](){ NestedVector< int , 2 , 20 > v ; v.resize( ( std::uint64_t(1)<<60 ) + 1 , 0 ); };
	EXPECT_EXIT( top() , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n *[^\n]*NestedVector[^\n]*resize\n *Resize size exceeds max size, considering increasing nesting: 1152921504606846977 > 1152921504606846976" );
	auto leaf = [](){ NestedVector< int , 0 , 20 > v ; v.resize( 1048577 , 0 ); };
	EXPECT_EXIT( leaf() , ::testing::ExitedWithCode( 1 ) , "Resize size exceeds max size, considering increasing nesting: 1048577 > 1048576" );
	auto middle = [](){ NestedVector< int , 1 , 20 > v ; v.resize( ( std::uint64_t(1)<<40 ) + 1 , 0 ); };
	EXPECT_EXIT( middle() , ::testing::ExitedWithCode( 1 ) , "Resize size exceeds max size, considering increasing nesting: 1099511627777 > 1099511627776" );
}

// Elements of a type with a destructor are constructed with their block and
// destroyed with it; trivially copyable ones are only ever written. Small
// leaves (16 elements) make the fills cross many blocks.
TEST( NestedVector , RecordElementsAcrossLeaves )
{
	NestedVector< std::string , 2 , 4 > strings;
	strings.resize( 5 , "first" );
	strings.resize( 70 , std::string( 40 , 'x' ) );    // longer than a short string: heap-held
	EXPECT_EQ( strings.size() , 70u );
	EXPECT_EQ( strings[4] , "first" );
	EXPECT_EQ( strings[5] , std::string( 40 , 'x' ) );
	EXPECT_EQ( strings[69] , std::string( 40 , 'x' ) );
	strings[17] = "changed";
	strings.resize( 300 , "last" );
	EXPECT_EQ( strings[17] , "changed" );
	EXPECT_EQ( strings[299] , "last" );

	struct Record{ float x = 1.f , y = 2.f ; int n = 3; };
	NestedVector< Record , 1 , 4 > records;
	records.resize( 40 , Record{ 4.f , 5.f , 6 } );
	for( std::size_t i=0 ; i<40 ; i++ ) ASSERT_TRUE( records[i].x==4.f && records[i].y==5.f && records[i].n==6 ) << i;
}

// Unfilled growth asking for huge pages, written from several threads, keeps
// what was below the old size and holds what the threads wrote.
TEST( NestedVector , UnfilledGrowthWithHugePages )
{
	NestedVector< int , 2 , 20 > v;
	v.resize( 1000 , 7 );
	const std::size_t n = 3*1048576 + 11;
	EXPECT_EQ( v.resizeUnfilled( n , true ) , n );
	std::vector< std::thread > threads;
	for( unsigned int t=0 ; t<4 ; t++ ) threads.emplace_back( [&,t](){ for( std::size_t i=1000+t ; i<n ; i+=4 ) v[i] = static_cast< int >( i ); } );
	for( std::thread &t : threads ) t.join();
	EXPECT_EQ( v[999] , 7 );
	for( std::size_t i=1000 ; i<n ; i+=4099 ) ASSERT_EQ( v[i] , static_cast< int >( i ) );
	EXPECT_EQ( v[n-1] , static_cast< int >( n-1 ) );
}
