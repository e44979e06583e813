// The tree file: byte for byte on a tiny tree, the size of a larger one,
// equal files for equal trees (no addresses in the records), and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_evaluation_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an
	// empty string, which fails the comparisons on the first file's size. The extra parentheses
	// stop the line from being parsed as a function declaration.
	std::string ReadFile( const std::string &path )
	{
		std::ifstream in( path , std::ios::binary );
		return std::string( ( std::istreambuf_iterator< char >( in ) ) , std::istreambuf_iterator< char >() );
	}
	std::string TempPath( const char *name ){ return ::testing::TempDir() + name; }

	// Builds the expected file image value by value in native byte order, with no padding except
	// what is put explicitly.
	struct Bytes
	{
		std::string s;
		// The argument's type decides how many bytes are appended, hence the explicit casts at the
		// calls.
		template< typename T > void put( T v ){ s.append( reinterpret_cast< const char * >( &v ) , sizeof(T) ); }
		// One node takes 32 bytes: 8 for depth and offsets, 16 for two 64-bit fields, 4 for the
		// index and 4 for flags and padding.
		void record( std::uint16_t depth , int x , int y , int z , bool children , std::int32_t index , unsigned char flags )
		{
			put( depth ) , put( (std::uint16_t)x ) , put( (std::uint16_t)y ) , put( (std::uint16_t)z );
			// The second field is just 0 or 1 for the presence of children, so a record does not
			// depend on where nodes lie in memory.
			put( (std::uint64_t)0 ) , put( (std::uint64_t)( children ? 1 : 0 ) );
			put( index ) , put( flags ) , put( (unsigned char)0 ) , put( (std::uint16_t)0 );
		}
	};
}

TEST( TreeFile , TinyTreeGolden )
{
	// The root and its eight children; child 7 spans the unit cube.
	Tree tree( 1 );
	// Must come before the coefficients are allocated, as their number is taken from the sorted
	// nodes.
	tree._sortAndReindex();
	DenseNodeData< float , UIntPack< 3 , 3 , 3 > > solution( tree._sortedNodes.size() );
	for( std::size_t i=0 ; i<solution.size() ; i++ ) solution[i] = 0.5f + i;
	FixedMatrix< float , 4 > T = FixedMatrix< float , 4 >::Identity();
	// T maps x to 2x - 1 on each axis, so its inverse is 0.5x + 0.5, exact in floats.
	for( int i=0 ; i<3 ; i++ ) T( i , i ) = 2 , T( i , 3 ) = -1;
	const std::string path = TempPath( "tiny.tree" );
	tree.writeTreeFile( path , T , solution );

	Bytes e;
	for( std::int32_t v : { 0 , 3 , 3 , 3 , 3 , 3 } ) e.put( v );
	for( std::int32_t v : { 9 , 0 , 1 , 0 } ) e.put( v );		// node count, max depth, depth offset, base depth
	e.record( 0 , 0 , 0 , 0 , true , -1 , 0 );
	// The bits of c are the child's offsets, so child 5 sits at (1,0,1).
	for( int c=0 ; c<8 ; c++ ) e.record( 1 , c&1 , (c>>1)&1 , (c>>2)&1 , false , c , c==7 ? FEMTreeNodeData::SpaceValid : 0 );
	// Depth d has 2^d + 1 slice starts: {0,0} for depth 0, since the root has index -1, and
	// {0,4,8} for depth 1.
	for( std::int32_t v : { 2 , 0 , 0 , 0 , 4 , 8 } ) e.put( v );	// levels, slice starts of depths 0 and 1
	// The inverse of T, column by column (its zeros may carry a sign).
	const FixedMatrix< float , 4 > inverse = T.inverse();
	for( int c=0 ; c<4 ; c++ ) for( int r=0 ; r<4 ; r++ )
	{
		// The value check accepts either sign of zero; the computed entry then goes into the image
		// so that the bytes match too.
		EXPECT_EQ( inverse( r , c ) , r==c ? ( r<3 ? 0.5f : 1.f ) : ( c==3 && r<3 ? 0.5f : 0.f ) );
		e.put( inverse( r , c ) );
	}
	e.put( (std::uint64_t)8 );
	for( int i=0 ; i<8 ; i++ ) e.put( 0.5f + i );

	const std::string bytes = ReadFile( path );
	// The parts add up to 456 bytes.
	EXPECT_EQ( bytes.size() , 24u + 16 + 9*32 + 4 + ( 2+3 )*4 + 64 + 8 + 4*8 );
	EXPECT_EQ( bytes , e.s );

	// The header names the signature: degree-2 Neumann.
	DenseNodeData< float , UIntPack< 8 , 8 , 8 > > neumann( tree._sortedNodes.size() );
	tree.writeTreeFile( path , T , neumann );
	const std::string header = ReadFile( path ).substr( 0 , 24 );
	std::int32_t h[6];
	std::memcpy( h , header.data() , 24 );
	EXPECT_EQ( std::vector< std::int32_t >( h , h+6 ) , std::vector< std::int32_t >( { 0 , 3 , 3 , 8 , 8 , 8 } ) );
	std::remove( path.c_str() );
}

TEST( TreeFile , SizeAndEqualFilesForEqualTrees )
{
	std::string files[2];
	std::size_t allNodes = 0 , sliceBytes = 0 , coefficients = 0;
	for( int run=0 ; run<2 ; run++ )
	{
		Tree tree( 1 );
		BuildTree< 6 >( tree , 2 , 5 , 0.3 , 17 );
		const auto solution = RandomCoefficients< 6 >( tree , 4 );
		const std::string path = TempPath( run ? "equal1.tree" : "equal0.tree" );
		tree.writeTreeFile( path , FixedMatrix< float , 4 >::Identity() , solution );
		files[run] = ReadFile( path );
		std::remove( path.c_str() );
		// Overwritten in each run, so the first file is measured against the second tree's counts;
		// this holds because both runs build with the same arguments.
		allNodes = tree.countAllNodes() , coefficients = solution.size() , sliceBytes = 0;
		for( int i=0 ; i<tree._sortedNodes.levels ; i++ ) sliceBytes += 4*( ( std::size_t( 1 )<<i ) + 1 );
	}
	EXPECT_EQ( files[0].size() , 24 + 16 + 32*allNodes + 4 + sliceBytes + 64 + 8 + 4*coefficients );
	// A plain comparison keeps a failure from printing both binary files.
	EXPECT_TRUE( files[0]==files[1] );
}

TEST( TreeFileDeathTest , FailuresAreFatal )
{
	Tree tree( 1 );
	BuildTree< 3 >( tree , 3 , 3 , 0 , 1 , false );
	const auto solution = RandomCoefficients< 3 >( tree , 1 );
	const FixedMatrix< float , 4 > I = FixedMatrix< float , 4 >::Identity();
	// This device opens normally but refuses the data as if the disk were full, so the write check
	// is reached. The missing directory below fails earlier, at opening.
	EXPECT_EXIT( tree.writeTreeFile( "/dev/full" , I , solution ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n +Failed to write tree file: /dev/full" );
	EXPECT_EXIT( tree.writeTreeFile( "/nonexistent-directory/t.tree" , I , solution ) , ::testing::ExitedWithCode( 1 ) , "Failed to open file for writing: /nonexistent-directory/t.tree" );
}
