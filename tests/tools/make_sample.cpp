// Writes oriented points of a synthetic shape as a binary little-endian PLY
// file: x, y, z, nx, ny, nz as floats, outward unit normals. The points are
// deterministic (a Fibonacci lattice, no random numbers), so the file that
// the repository ships can be made again from this program.
//
//   sorvane_make_sample <out.ply> [sphere|torus] [points]
//
// sphere: radius 1 about the origin; torus: radii 1 and 0.25 about the z axis.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	const double Pi = 3.14159265358979323846;
	const double Golden = 0.61803398874989484820;

	// Position and normal of point i of n.
	void Sphere( std::size_t i , std::size_t n , double p[3] , double q[3] )
	{
		const double z = 1. - ( 2.*(double)i + 1. ) / (double)n;
		const double r = std::sqrt( std::max( 0. , 1.-z*z ) );
		const double a = 2. * Pi * std::fmod( (double)i * Golden , 1. );
		p[0] = q[0] = r * std::cos( a ) , p[1] = q[1] = r * std::sin( a ) , p[2] = q[2] = z;
	}

	void Torus( std::size_t i , std::size_t n , double p[3] , double q[3] )
	{
		const double R = 1. , r = 0.25;
		const double u = 2. * Pi * ( (double)i + 0.5 ) / (double)n;
		const double v = 2. * Pi * std::fmod( (double)i * Golden , 1. );
		q[0] = std::cos( v ) * std::cos( u ) , q[1] = std::cos( v ) * std::sin( u ) , q[2] = std::sin( v );
		p[0] = ( R + r*std::cos( v ) ) * std::cos( u ) , p[1] = ( R + r*std::cos( v ) ) * std::sin( u ) , p[2] = r * std::sin( v );
	}

	void PutFloat( std::vector< unsigned char > &out , double value )
	{
		const float f = (float)value;
		std::uint32_t bits;
		std::memcpy( &bits , &f , 4 );
		for( int b=0 ; b<4 ; b++ ) out.push_back( (unsigned char)( bits>>( 8*b ) ) );
	}
}

int main( int argc , char *argv[] )
{
	if( argc<2 || argc>4 )
	{
		std::fprintf( stderr , "Usage: %s <out.ply> [sphere|torus] [points]\n" , argc>0 ? argv[0] : "sorvane_make_sample" );
		return 1;
	}
	const std::string shape = argc>2 ? argv[2] : "sphere";
	if( shape!="sphere" && shape!="torus" ){ std::fprintf( stderr , "Unknown shape: %s\n" , shape.c_str() ) ; return 1; }
	char *end = nullptr;
	const unsigned long long n = argc>3 ? std::strtoull( argv[3] , &end , 10 ) : 8000ull;
	if( ( argc>3 && ( *end || !*argv[3] ) ) || n==0 || n>100000000ull ){ std::fprintf( stderr , "Bad point count\n" ) ; return 1; }

	const std::string header =
		"ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string( n ) + "\n"
		"property float x\nproperty float y\nproperty float z\n"
		"property float nx\nproperty float ny\nproperty float nz\nend_header\n";
	std::FILE *fp = std::fopen( argv[1] , "wb" );
	if( !fp ){ std::fprintf( stderr , "Cannot open %s for writing\n" , argv[1] ) ; return 1; }
	bool ok = std::fwrite( header.data() , 1 , header.size() , fp )==header.size();
	std::vector< unsigned char > block;
	for( std::size_t i=0 ; i<n && ok ; i++ )
	{
		double p[3] , q[3];
		if( shape=="sphere" ) Sphere( i , (std::size_t)n , p , q );
		else Torus( i , (std::size_t)n , p , q );
		for( int k=0 ; k<3 ; k++ ) PutFloat( block , p[k] );
		for( int k=0 ; k<3 ; k++ ) PutFloat( block , q[k] );
		if( block.size()>=1<<20 || i+1==n )
		{
			ok = std::fwrite( block.data() , 1 , block.size() , fp )==block.size();
			block.clear();
		}
	}
	if( std::fclose( fp ) ) ok = false;
	if( !ok ){ std::remove( argv[1] ) ; std::fprintf( stderr , "Failed to write %s\n" , argv[1] ) ; return 1; }
	return 0;
}
