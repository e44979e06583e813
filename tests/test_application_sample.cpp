// The sample the repository ships: the generator makes it again, and it holds
// what it claims (unit-sphere points with their outward unit normals).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <filesystem>
#include <sys/wait.h>

#include "test_ply_util.h"

namespace
{
	std::string HeaderOf( unsigned int count )
	{
		return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string( count ) + "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\nend_header\n";
	}
	const std::string Header = HeaderOf( 8000 );

	// Copies what follows the header as 4-byte floats; memcpy puts no alignment demand on the
	// string's bytes. bytes must be at least headerSize long, or the unsigned subtraction wraps. A
	// tail shorter than one float is dropped.
	std::vector< float > Values( const std::string &bytes , std::size_t headerSize )
	{
		std::vector< float > v( ( bytes.size()-headerSize )/4 );
		if( !v.empty() ) std::memcpy( v.data() , bytes.data()+headerSize , v.size()*4 );
		return v;
	}

	// Makes one shell word of a path that may hold spaces. The text must not contain a single
	// quote itself, since that would end the quoting early.
	std::string Quote( const std::string &s ){ std::string q( 1 , '\'' ) ; q += s ; q += '\'' ; return q; }

	// Only the program path is quoted here; arguments goes to the shell as written, so callers
	// quote their own paths. A run that did not exit normally gives -1, which differs from both
	// expected codes, 0 and 1.
	int RunGenerator( const std::string &arguments ){ int raw = std::system( ( Quote( SORVANE_MAKE_SAMPLE ) + " " + arguments + " 2>/dev/null" ).c_str() ) ; return WIFEXITED( raw ) ? WEXITSTATUS( raw ) : -1; }
}

TEST( ApplicationSample , ShippedSphereIsWhatTheGeneratorWrites )
{
	const std::string shipped = PlyTest::ReadFile( std::string( SORVANE_SAMPLE_DIR ) + "/sphere.ply" );
	ASSERT_EQ( shipped.substr( 0 , Header.size() ) , Header );
	// Six 4-byte floats make 24 bytes a point, so 192000 bytes follow the header and v holds 48000
	// values. The loops below index up to 6*7999+5 = 47999 on the strength of this.
	ASSERT_EQ( shipped.size() , Header.size() + 8000*24 );
	const std::vector< float > v = Values( shipped , Header.size() );

	PlyTest::ScratchDir dir;
	ASSERT_EQ( RunGenerator( Quote( dir.file( "sphere.ply" ) ) ) , 0 );
	const std::string made = PlyTest::ReadFile( dir.file( "sphere.ply" ) );
	ASSERT_EQ( made.size() , shipped.size() );
	EXPECT_EQ( made.substr( 0 , Header.size() ) , Header );
	const std::vector< float > w = Values( made , Header.size() );
	for( std::size_t i=0 ; i<v.size() ; i++ ) ASSERT_NEAR( v[i] , w[i] , 1e-6 ) << i;

	// On the unit sphere, normals outward and of unit length, and spread
	// evenly: every octant holds an eighth of the points.
	int octants[8] = {};
	for( std::size_t i=0 ; i<8000 ; i++ )
	{
		const float *p = &v[6*i] , *n = &v[6*i+3];
		ASSERT_NEAR( std::sqrt( p[0]*p[0] + p[1]*p[1] + p[2]*p[2] ) , 1. , 1e-6 ) << i;
		for( int k=0 ; k<3 ; k++ ) ASSERT_EQ( n[k] , p[k] ) << i;
		// One sign bit per axis: a point with x>0, y<=0, z>0 lands in octant 1|0|4 = 5.
		octants[ ( p[0]>0 ) | ( p[1]>0 )<<1 | ( p[2]>0 )<<2 ]++;
	}
	for( int o=0 ; o<8 ; o++ ) EXPECT_NEAR( octants[o] , 1000 , 30 ) << o;
}

TEST( ApplicationSample , GeneratorShapesAndArguments )
{
	PlyTest::ScratchDir dir;
	ASSERT_EQ( RunGenerator( Quote( dir.file( "torus.ply" ) ) + " torus 500" ) , 0 );
	const std::string torus = PlyTest::ReadFile( dir.file( "torus.ply" ) );
	const std::string header = HeaderOf( 500 );
	ASSERT_EQ( torus.substr( 0 , header.size() ) , header );
	const std::vector< float > v = Values( torus , header.size() );
	ASSERT_EQ( v.size() , 500u*6 );
	for( std::size_t i=0 ; i<500 ; i++ )
	{
		// Distance 0.25 from the core circle, the normal pointing away from it.
		const float *p = &v[6*i] , *n = &v[6*i+3];
		// rho is the distance from the z axis, and the core circle has radius 1 in the plane z=0.
		// For p = (1.25,0,0), rho is 1.25, the distance hypot(0.25,0) = 0.25, the nearest core
		// point c = (1,0,0) and the normal (1,0,0).
		const double rho = std::sqrt( p[0]*p[0] + p[1]*p[1] );
		EXPECT_NEAR( std::hypot( rho-1. , p[2] ) , 0.25 , 1e-6 ) << i;
		const double c[3] = { p[0]/rho , p[1]/rho , 0 };
		for( int k=0 ; k<3 ; k++ ) EXPECT_NEAR( n[k] , ( p[k]-c[k] ) / 0.25 , 1e-5 ) << i;
	}

	const std::string bad = Quote( dir.file( "bad.ply" ) );
	for( const std::string &arguments : { std::string() , bad + " cube" , bad + " sphere 0" , bad + " sphere 12x" , std::string( "/nonexistent-dir/x.ply" ) } )
		EXPECT_EQ( RunGenerator( arguments ) , 1 ) << arguments;
	// The rejected calls must also leave no output file behind, not even an empty one.
	EXPECT_FALSE( std::filesystem::exists( dir.file( "bad.ply" ) ) );
}
