// The reconstruction frame: the nine directions and frames, closed-form
// transforms of small sample sets, the geometry every frame must have
// (a right-handed similarity that puts the samples in the cube), the frame
// pass with its stream resets, and the fatal errors of degenerate input.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Reconstructors.h"
#include "test_reconstructor_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using SorvaneTest::Point3;
using Matrix = FixedMatrix< float , 4 >;

namespace
{
	Point3 Apply( const Matrix &M , Point3 p ){ return Reconstructor::ApplyAffine< float , 3 >( M , p ); }

	Matrix Fit( const std::vector< Point3 > &points , float scale , unsigned int alignDir )
	{
		Reconstructor::FrameExtents extents;
		for( const Point3 &p : points ) extents.add( p );
		return Reconstructor::ExtentsToUnitCube( extents , scale , alignDir );
	}

	std::vector< Point3 > BoxCorners( Point3 min , Point3 max )
	{
		std::vector< Point3 > corners;
		for( int c=0 ; c<8 ; c++ )
		{
			Point3 p;
			for( int d=0 ; d<3 ; d++ ) p[d] = ( c>>d )&1 ? max[d] : min[d];
			corners.push_back( p );
		}
		return corners;
	}

	Point3 Cross( Point3 a , Point3 b ){ return Point3( a[1]*b[2]-a[2]*b[1] , a[2]*b[0]-a[0]*b[2] , a[0]*b[1]-a[1]*b[0] ); }
}

TEST( ReconstructionFrame , DirectionsAndFramesAreRightHanded )
{
	const float s = Reconstructor::FrameDirections[3][0];
	EXPECT_EQ( std::bit_cast< std::uint32_t >( s ) , 0x3F3504F3u );
	EXPECT_EQ( Reconstructor::FrameDirections[6][1] , -s );
	for( unsigned int d=0 ; d<Reconstructor::FrameCount ; d++ )
		EXPECT_NEAR( Point3::Length( Reconstructor::FrameDirections[d] ) , 1.f , 1e-7f ) << d;
	for( unsigned int f=0 ; f<Reconstructor::FrameCount ; f++ )
	{
		const auto &axes = Reconstructor::FrameAxes[f];
		EXPECT_EQ( axes[2] , f );
		const Point3 a = Reconstructor::FrameDirections[ axes[0] ] , b = Reconstructor::FrameDirections[ axes[1] ] , c = Reconstructor::FrameDirections[ axes[2] ];
		EXPECT_NEAR( Point3::Dot( a , b ) , 0.f , 1e-7f ) << f;
		const Point3 axb = Cross( a , b );
		for( int d=0 ; d<3 ; d++ ) EXPECT_NEAR( axb[d] , c[d] , 1e-6f ) << "frame " << f;
	}
}

TEST( ReconstructionFrame , ClosedFormTransforms )
{
	const unsigned int Automatic = 9 , Unset = Reconstructor::UnsetDepth;
	const std::vector< Point3 > box = BoxCorners( { 0.f , 0.f , 0.f } , { 2.f , 1.f , 1.f } );
	const std::vector< Point3 > segment = { { 0.f , 0.f , 0.f } , { 1.f , 1.f , 0.f } };
	const std::vector< Point3 > cube = BoxCorners( { 0.f , 0.f , 0.f } , { 1.f , 1.f , 1.f } );
	const std::vector< Point3 > flat = { { 0.f , 0.f , 0.f } , { 1.f , 0.f , 0.f } , { 0.f , 1.f , 0.f } , { 1.f , 1.f , 0.f } };
	struct Case
	{
		const char *name;
		const std::vector< Point3 > &samples;
		float scale;
		unsigned int alignDir;
		std::vector< std::pair< Point3 , Point3 > > maps;
	};
	const std::vector< Case > cases =
	{
		{ "box, identity frame" , box , 1.1f , 2 , { { { 0 , 0 , 0 } , { 0.0454545f , 0.2727273f , 0.2727273f } } , { { 2 , 1 , 1 } , { 0.9545455f , 0.7272727f , 0.7272727f } } } } ,
		{ "box, frame 0" , box , 1.1f , 0 , { { { 0 , 0 , 0 } , { 0.2727273f , 0.2727273f , 0.0454545f } } , { { 2 , 1 , 1 } , { 0.7272727f , 0.7272727f , 0.9545455f } } } } ,
		{ "segment, automatic" , segment , 1.1f , Automatic , { { { 0 , 0 , 0 } , { 0.5f , 0.5f , 0.0454545f } } , { { 1 , 1 , 0 } , { 0.5f , 0.5f , 0.9545455f } } } } ,
		{ "segment, option -1" , segment , 1.1f , Unset , { { { 0 , 0 , 0 } , { 0.5f , 0.5f , 0.0454545f } } , { { 1 , 1 , 0 } , { 0.5f , 0.5f , 0.9545455f } } } } ,
		// Directions 3 to 8 tie at sqrt(2); 3 wins, and the exchange of axes puts
		// the frame's second axis (direction 6) third.
		{ "cube corners, automatic" , cube , 1.1f , Automatic , { { { 1 , 0 , 0 } , { 0.5f , 0.1785882f , 0.9545455f } } , { { 0 , 1 , 0 } , { 0.5f , 0.1785882f , 0.0454545f } } } } ,
		{ "box, scale 0.5" , box , 0.5f , 2 , { { { 0 , 0 , 0 } , { -0.5f , 0.f , 0.f } } , { { 2 , 1 , 1 } , { 1.5f , 1.f , 1.f } } } } ,
		{ "flat samples" , flat , 1.1f , 2 , { { { 0 , 0 , 0 } , { 0.0454545f , 0.0454545f , 0.5f } } , { { 1 , 1 , 0 } , { 0.9545455f , 0.9545455f , 0.5f } } } } ,
	};
	for( const Case &c : cases )
	{
		const Matrix P = Fit( c.samples , c.scale , c.alignDir );
		for( const auto &[ from , to ] : c.maps )
		{
			const Point3 q = Apply( P , from );
			for( int d=0 ; d<3 ; d++ ) EXPECT_NEAR( q[d] , to[d] , 2e-6f ) << c.name << " coordinate " << d;
		}
		for( int r=0 ; r<3 ; r++ ) EXPECT_EQ( P( 3 , r ) , 0.f ) << c.name;
		EXPECT_EQ( P( 3 , 3 ) , 1.f ) << c.name;
	}
}

TEST( ReconstructionFrame , EveryFrameIsARightHandedSimilarityIntoTheCube )
{
	SorvaneTest::UnitRandom random( 7 );
	std::vector< Point3 > points;
	for( int i=0 ; i<200 ; i++ ) points.push_back( Point3( (float)( 3*random()-1 ) , (float)( 0.5*random()+2 ) , (float)( 2*random() ) ) );
	for( unsigned int alignDir=0 ; alignDir<=Reconstructor::FrameCount ; alignDir++ ) for( float scale : { 1.f , 1.1f , 2.f } )
	{
		const Matrix P = Fit( points , scale , alignDir );
		FixedMatrix< float , 3 > L;
		for( int r=0 ; r<3 ; r++ ) for( int c=0 ; c<3 ; c++ ) L( r , c ) = P( r , c );
		// L = Q / W with Q a rotation: L^T L = I / W^2 and det L > 0.
		const FixedMatrix< float , 3 > G = L.transpose() * L;
		const float inverseW2 = G( 0 , 0 );
		for( int r=0 ; r<3 ; r++ ) for( int c=0 ; c<3 ; c++ ) EXPECT_NEAR( G( r , c ) , r==c ? inverseW2 : 0.f , 1e-5f*inverseW2 ) << alignDir;
		EXPECT_GT( L.determinant() , 0.f ) << alignDir;
		Point3 lo( 2.f , 2.f , 2.f ) , hi( -1.f , -1.f , -1.f );
		for( const Point3 &p : points )
		{
			const Point3 q = Apply( P , p );
			for( int d=0 ; d<3 ; d++ ) lo[d] = std::min( lo[d] , q[d] ) , hi[d] = std::max( hi[d] , q[d] );
		}
		float widest = 0;
		for( int d=0 ; d<3 ; d++ )
		{
			EXPECT_GE( lo[d] , -1e-6f ) << alignDir;
			EXPECT_LE( hi[d] , 1.f+1e-6f ) << alignDir;
			// Every axis of the box is centred in the cube.
			EXPECT_NEAR( lo[d]+hi[d] , 1.f , 1e-5f ) << alignDir << " axis " << d;
			widest = std::max( widest , hi[d]-lo[d] );
		}
		EXPECT_NEAR( widest , 1.f/scale , 1e-5f ) << alignDir;
		// The automatic choice puts the largest extent on the third axis.
		if( alignDir==Reconstructor::FrameCount ){ EXPECT_NEAR( hi[2]-lo[2] , 1.f/scale , 1e-5f ); }
	}
}

TEST( ReconstructionFrame , NaNCoordinatesLeaveTheExtentsAlone )
{
	const float nan = std::numeric_limits< float >::quiet_NaN();
	std::vector< Point3 > box = BoxCorners( { 0.f , 0.f , 0.f } , { 2.f , 1.f , 1.f } );
	const Matrix P = Fit( box , 1.1f , 9 );
	box.push_back( Point3( nan , 0.5f , 0.5f ) );
	box.push_back( Point3( 0.5f , 0.5f , nan ) );
	const Matrix Q = Fit( box , 1.1f , 9 );
	for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ ) EXPECT_EQ( P( r , c ) , Q( r , c ) );
}

TEST( ReconstructionFrame , FramePassReadsOnlyWithAPositiveScale )
{
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;
	const SorvaneTest::OrientedSamples samples = SorvaneTest::SphereSamples( 100 , Point3( 10.f , -3.f , 2.f ) , 4. );
	for( float scale : { 0.f , -1.f , std::numeric_limits< float >::quiet_NaN() , 1.1f } )
	{
		SorvaneTest::SampleVectorStream<> stream( samples );
		Reconstructor::Poisson::SolutionParameters< float > params;
		params.scale = scale;
		Matrix unitCubeToInput;
		const Matrix P = Stages::FitFrame( stream , params , unitCubeToInput );
		EXPECT_EQ( stream.resets , 2u ) << scale;
		EXPECT_EQ( stream.next , 0u ) << scale;
		// The check ran on the copy: the unset depths now have their defaults.
		EXPECT_EQ( params.kernelDepth , 6u ) << scale;
		EXPECT_EQ( params.solveDepth , 8u ) << scale;
		const Matrix I = P * unitCubeToInput;
		if( scale>0 )
		{
			EXPECT_EQ( stream.reads , samples.size() );
			for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ ) EXPECT_NEAR( I( r , c ) , r==c ? 1.f : 0.f , 1e-5f );
			for( std::size_t i=0 ; i<samples.size() ; i++ )
			{
				const Point3 q = Apply( P , samples.positions[i] );
				for( int d=0 ; d<3 ; d++ ) EXPECT_TRUE( q[d]>0.04f && q[d]<0.96f ) << q[d];
			}
		}
		else
		{
			EXPECT_EQ( stream.reads , 0u ) << scale;
			for( int r=0 ; r<4 ; r++ ) for( int c=0 ; c<4 ; c++ )
			{
				EXPECT_EQ( P( r , c ) , r==c ? 1.f : 0.f );
				EXPECT_EQ( unitCubeToInput( r , c ) , r==c ? 1.f : 0.f );
			}
		}
	}
}

// The frame pass reads in batches and projects them in parallel chunks: over
// several batches, the last one short, on one thread and on many, the ranges
// are those of adding the points one by one, to the bit (NaN coordinates
// change nothing), and the count is that of every point read.
TEST( ReconstructionFrame , BatchedExtentsAreThoseOfOnePass )
{
	const float nan = std::numeric_limits< float >::quiet_NaN();
	SorvaneTest::UnitRandom random( 5 );
	std::vector< Point3 > points;
	for( std::size_t i=0 ; i<( std::size_t(5)<<15 )+123 ; i++ ) points.push_back( Point3( (float)random() , (float)random() , (float)random() ) );
	// Extremes in the second batch and in the short last one, NaNs around them.
	points[70000] = Point3( -3.f , 4.f , -3.f ) , points[points.size()-2] = Point3( 5.f , -5.f , 5.f );
	for( std::size_t i : { std::size_t(3) , std::size_t(65536) , points.size()-1 } ) points[i] = Point3( nan , 9.f , nan );

	Reconstructor::FrameExtents serial;
	for( const Point3 &p : points ) serial.add( p );
	auto bits = []( const Reconstructor::FrameExtents &e )
	{
		std::vector< std::uint32_t > b;
		for( const auto &r : e.range ) b.push_back( std::bit_cast< std::uint32_t >( r.first ) ) , b.push_back( std::bit_cast< std::uint32_t >( r.second ) );
		return b;
	};
	SorvaneTest::ThreadPoolSettings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP;
	for( unsigned int threads : { 1u , 8u } )
	{
		ThreadPool::threadCount = threads;
		std::size_t next = 0;
		const Reconstructor::FrameExtents batched = Reconstructor::ExtentsInBatches( [&]( Point3 &p ){ if( next==points.size() ) return false ; p = points[next++] ; return true; } );
		EXPECT_TRUE( bits( batched )==bits( serial ) ) << threads << " threads";
		EXPECT_EQ( batched.count , points.size() ) << threads << " threads";
		EXPECT_EQ( next , points.size() );
	}
	// Through the frame pass: the count of the samples it read, none without a scale.
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;
	const SorvaneTest::OrientedSamples samples = SorvaneTest::SphereSamples( 1000 , Point3( 1.f , 2.f , 3.f ) , 2. );
	for( float scale : { 1.1f , 0.f } )
	{
		SorvaneTest::SampleVectorStream<> stream( samples );
		Reconstructor::Poisson::SolutionParameters< float > params;
		params.scale = scale;
		Matrix unitCubeToInput;
		std::uint64_t count = 7;
		Stages::FitFrame( stream , params , unitCubeToInput , count );
		EXPECT_EQ( count , scale>0 ? samples.size() : 0u ) << scale;
	}
}

// The room made ahead of the intake follows the frame pass's point count up
// to a bound: a scan of 10^9 points must not fault in records for each.
TEST( ReconstructionFrame , RoomForRecordsIsBounded )
{
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;
	SorvaneTest::ThreadPoolSettings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP;
	for( unsigned int threads : { 1u , 4u } ) for( std::size_t n : { std::size_t(0) , std::size_t(1000) , Stages::MaxReservedSamples , std::size_t(1)<<30 } )
	{
		ThreadPool::threadCount = threads;
		std::vector< Stages::Sample > samples;
		std::vector< Stages::SampleData > sampleData;
		Stages::ReserveSamples( samples , sampleData , n );
		const std::size_t expected = std::min( n , Stages::MaxReservedSamples );
		EXPECT_GE( samples.capacity() , expected ) << n;
		EXPECT_LT( samples.capacity() , expected+64 ) << n;
		EXPECT_GE( sampleData.capacity() , expected ) << n;
		EXPECT_LT( sampleData.capacity() , expected+64 ) << n;
		EXPECT_TRUE( samples.empty() && sampleData.empty() );
	}
}

TEST( ReconstructionFrameDeathTest , DegenerateInputIsFatal )
{
	const float nan = std::numeric_limits< float >::quiet_NaN() , inf = std::numeric_limits< float >::infinity();
	EXPECT_EXIT( Fit( {} , 1.1f , 9 ) , testing::ExitedWithCode( 1 ) , "No samples" );
	EXPECT_EXIT( Fit( {} , 1.1f , 2 ) , testing::ExitedWithCode( 1 ) , "No samples" );
	EXPECT_EXIT( Fit( { Point3( nan , nan , nan ) } , 1.1f , 9 ) , testing::ExitedWithCode( 1 ) , "No samples" );
	EXPECT_EXIT( Fit( { Point3( 1.f , 2.f , 3.f ) } , 1.1f , 9 ) , testing::ExitedWithCode( 1 ) , "Degenerate extent of the samples" );
	EXPECT_EXIT( Fit( { Point3( 1.f , 2.f , 3.f ) , Point3( 1.f , 2.f , 3.f ) } , 1.1f , 4 ) , testing::ExitedWithCode( 1 ) , "Degenerate extent of the samples" );
	EXPECT_EXIT( Fit( { Point3( 0.f , 0.f , 0.f ) , Point3( inf , 0.f , 0.f ) } , 1.1f , 2 ) , testing::ExitedWithCode( 1 ) , "Degenerate extent of the samples" );
	EXPECT_EXIT( Fit( { Point3( 0.f , 0.f , 0.f ) , Point3( 1.f , 0.f , 0.f ) } , inf , 2 ) , testing::ExitedWithCode( 1 ) , "Degenerate extent of the samples" );

	// Through the frame pass of a reconstruction.
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;
	auto fitEmpty = []( void )
	{
		SorvaneTest::OrientedSamples none;
		SorvaneTest::SampleVectorStream<> stream( none );
		Reconstructor::Poisson::SolutionParameters< float > params;
		Matrix unitCubeToInput;
		Stages::FitFrame( stream , params , unitCubeToInput );
	};
	EXPECT_EXIT( fitEmpty() , testing::ExitedWithCode( 1 ) , "No samples" );
}

TEST( AnalyticSamples , SphereAndTorusSamplesLieOnTheirShapes )
{
	const Point3 centre( 0.5f , 0.5f , 0.5f );
	const SorvaneTest::OrientedSamples sphere = SorvaneTest::SphereSamples( 20000 , centre , 0.3 , 11 );
	const double R = 0.3 , r = 0.1 , pi = std::acos( -1. );
	const SorvaneTest::OrientedSamples torus = SorvaneTest::TorusSamples( 100000 , centre , R , r , 11 );
	std::size_t outer = 0 , upper = 0;
	for( std::size_t i=0 ; i<sphere.size() ; i++ )
	{
		const Point3 p = sphere.positions[i] , n = sphere.normals[i];
		EXPECT_NEAR( SorvaneTest::SphereDistance( p , centre , 0.3 ) , 0. , 1e-6 );
		EXPECT_NEAR( Point3::Length( n ) , 1.f , 1e-6f );
		EXPECT_GT( Point3::Dot( n , p-centre ) , 0.299f );
		if( p[2]>centre[2] ) upper++;
	}
	for( std::size_t i=0 ; i<torus.size() ; i++ )
	{
		const Point3 p = torus.positions[i] , n = torus.normals[i];
		EXPECT_NEAR( SorvaneTest::TorusDistance( p , centre , R , r ) , 0. , 1e-6 );
		// The outward normal: the point minus r times it lies on the core circle.
		const Point3 core = p - n*(float)r - centre;
		EXPECT_NEAR( std::sqrt( core[0]*core[0] + core[1]*core[1] ) , R , 1e-6 );
		EXPECT_NEAR( core[2] , 0.f , 1e-6f );
		const double x = p[0]-centre[0] , y = p[1]-centre[1];
		if( std::sqrt( x*x + y*y )>R ) outer++;
	}
	// Uniform by area: half the sphere above its equator, and the outer half of
	// the torus holds (pi R + 2 r) / (2 pi R) of its area.
	EXPECT_NEAR( (double)upper / sphere.size() , 0.5 , 0.015 );
	EXPECT_NEAR( (double)outer / torus.size() , ( pi*R + 2*r ) / ( 2*pi*R ) , 0.006 );
	// The same seed gives the same samples.
	EXPECT_EQ( SorvaneTest::TorusSamples( 10 , centre , R , r , 11 ).positions , std::vector< Point3 >( torus.positions.begin() , torus.positions.begin()+10 ) );
}
