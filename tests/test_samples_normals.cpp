// The normal field: per-depth shares of a sample's splat, clamping and the
// cut-off, the depth statistics, and the samples that never reach the field.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "test_samples_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using NormalField6 = SparseNodeData< Point3 , UIntPack< 6 , 6 , 6 > >;

	bool UnitNormal( const NoAuxData &d , Point3 &n )
	{
		const float l = Point3::Length( d.first );
		if( l==0 ) return false;
		n = d.first / l;
		return true;
	}

	struct Fixture
	{
		Tree tree{ 2 };
		SampledPoints s;
		std::unique_ptr< Density > density;
		Fixture( void )
		{
			s = SamplePoints( tree , SphereSamples( 600 , 0.3f , 5 ) , 6 );
			density.reset( tree.createDensityEstimator( s.samples , 5 , 1.f ) );
		}
		// Splats the samples; the statistics come back through the reference.
		NormalField6 splat( const Samples &samples , const std::vector< NoAuxData > &data , int minDepth , int maxDepth , float cutOff , float bias , ProjectiveData< Point< float , 2 > , float > &stats )
		{
			return tree.setInterpolatedDataField( Point3() , UIntPack< 6 , 6 , 6 >() , samples , data , density.get() , minDepth , maxDepth , cutOff , stats , UnitNormal , [bias]( const NoAuxData & ){ return bias; } );
		}
		// The field's total per local depth, times the cell volume of that depth.
		std::vector< Point3 > massPerDepth( const NormalField6 &field )
		{
			std::vector< Point3 > mass( 10 );
			tree._root.processNodes( [&]( const Node *n )
			{
				if( const Point3 *v = field.find( n ) )
				{
					const int d = tree._localDepth( n );
					mass[d] += *v * (float)std::pow( 0.125 , d );
				}
			} );
			return mass;
		}
	};
}

TEST( NormalField , SharesOfOneSampleAcrossDepths )
{
	Fixture f;
	// A sample well inside the cube, with weight 2 and the normal (0.6, 0, 0.8).
	Samples one( 1 , f.s.samples[11] );
	one[0].sample.data *= 2.f , one[0].sample.weight *= 2.f;
	std::vector< NoAuxData > data( 1 );
	data[0].first = Point3( 0.6f , 0.f , 0.8f ) * 2.f * one[0].sample.weight;
	ProjectiveData< Point< float , 2 > , float > stats;
	f.splat( one , data , 0 , 8 , -100.f , 0.f , stats );
	ASSERT_EQ( stats.weight , 2.f );
	const float depth0 = stats.data[0] / stats.weight , dw = stats.data[1] / stats.weight;
	ASSERT_GT( depth0 , 3.f );
	ASSERT_LT( depth0 , 8.f );

	// ( min , max , cut-off , target depth ) -> the expected share of every depth.
	struct Case { int minDepth , maxDepth ; float cutOff , depth ; std::vector< std::pair< int , double > > shares; };
	const Case cases[] =
	{
		{ 0 , 8 , -100.f , 5.3f , { { 6 , 0.3 } , { 5 , 0.7 } } } ,
		{ 0 , 8 , -100.f , 3.f , { { 3 , 1. } } } ,
		{ 2 , 6 , -100.f , -15.f , { { 2 , 1. } } } ,    // below the minimum: all at the minimum
		{ 2 , 6 , -100.f , 25.f , { { 6 , 1. } } } ,     // above the maximum: all at the maximum
		{ 4 , 4 , -100.f , 6.7f , { { 4 , 1. } } } ,
		{ 2 , 6 , -100.f , 2.5f , { { 3 , 0.5 } , { 2 , 0.5 } } } ,   // between the minimum and the next depth
		{ 0 , 8 , 5.5f , 5.3f , {} } ,                    // below the cut-off: nothing
	};
	for( const Case &c : cases )
	{
		const NormalField6 field = f.splat( one , data , c.minDepth , c.maxDepth , c.cutOff , c.depth - depth0 , stats );
		const std::vector< Point3 > mass = f.massPerDepth( field );
		for( int d=0 ; d<10 ; d++ )
		{
			double share = 0;
			for( auto &s : c.shares ) if( s.first==d ) share = s.second;
			// Each depth receives share x density weight x w x unit normal, per unit volume.
			for( int a=0 ; a<3 ; a++ ) ExpectClose( mass[d][a] , share * dw * 2. * ( a==0 ? 0.6 : a==2 ? 0.8 : 0. ) , dw*2. , "depth " + std::to_string( d ) + " target " + std::to_string( c.depth ) );
		}
		EXPECT_EQ( stats.weight , 2.f );
		if( c.shares.empty() ){ EXPECT_EQ( stats.data[0] , -2.f ) ; EXPECT_EQ( stats.data[1] , 0.f ) ; EXPECT_EQ( field.size() , 0u ); }
		else{ EXPECT_NEAR( stats.data[0] , 2*c.depth , 1e-4 ) ; EXPECT_EQ( stats.data[1] , 2*dw ); }
	}
}

TEST( NormalField , StatisticsAndEntriesStayInsideTheCube )
{
	Fixture f;
	ProjectiveData< Point< float , 2 > , float > stats;
	const NormalField6 field = f.splat( f.s.samples , f.s.data , 0 , 6 , 0.f , 0.f , stats );
	// Per-sample depths and weights read back from the estimator.
	Tree::DensityKey key;
	key.set( f.tree._depthOffset + 6 );
	double weight = 0 , depth = 0 , dw = 0;
	for( const NodeAndPointSample< 3 , float > &s : f.s.samples )
	{
		const Point3 p = s.sample.data / s.sample.weight;
		float d , w;
		f.tree._getSampleDepthAndWeight( *f.density , f.tree._densityDescend( *f.density , p ) , p , key , d , w );
		weight += s.sample.weight , depth += s.sample.weight*d , dw += s.sample.weight*w;
	}
	EXPECT_EQ( stats.weight , (float)weight );
	ExpectClose( stats.data[0] , depth , depth , "depth sum" );
	ExpectClose( stats.data[1] , dw , dw , "weight sum" );
	f.tree._root.processNodes( [&]( const Node *n ){ if( field.find( n ) ){ EXPECT_TRUE( f.tree._isValidSpaceNode( n ) && IsActiveNode< 3 >( n ) ); } } );

	// No samples: an empty field and empty statistics.
	const NormalField6 empty = f.splat( Samples() , {} , 0 , 6 , 0.f , 0.f , stats );
	EXPECT_EQ( empty.size() , 0u );
	EXPECT_EQ( stats.weight , 0.f );
	EXPECT_EQ( stats.data[0] , 0.f );
	EXPECT_EQ( stats.data[1] , 0.f );
}

TEST( NormalField , SamplesThatNeverReachTheField )
{
	Fixture f;
	const float nan = std::nanf( "" ) , inf = INFINITY;
	// ( mean position , weight , normal , warns )
	struct Case { Point3 p ; float w ; Point3 n ; bool warns; };
	const Case cases[] =
	{
		{ Point3( 1.f , 0.5f , 0.5f ) , 1.f , Point3( 0.f , 0.f , 1.f ) , false } ,      // on the wall: accepted
		{ Point3( 0.f , 0.f , 0.f ) , 1.f , Point3( 0.f , 0.f , 1.f ) , false } ,        // on the corner: accepted
		{ Point3( 1.0001f , 0.5f , 0.5f ) , 1.f , Point3( 0.f , 0.f , 1.f ) , true } ,
		{ Point3( 0.5f , -1e-6f , 0.5f ) , 1.f , Point3( 0.f , 0.f , 1.f ) , true } ,
		{ Point3( nan , 0.5f , 0.5f ) , 1.f , Point3( 0.f , 0.f , 1.f ) , true } ,
		{ Point3( 0.5f , 0.5f , inf ) , 1.f , Point3( 0.f , 0.f , 1.f ) , true } ,
		{ Point3( 0.5f , 0.5f , 0.5f ) , inf , Point3( 0.f , 0.f , 1.f ) , true } ,
		{ Point3( 0.5f , 0.5f , 0.5f ) , 1.f , Point3( nan , 0.f , 1.f ) , true } ,
		{ Point3( 0.5f , 0.5f , 0.5f ) , 1.f , Point3( 0.f , 0.f , 0.f ) , false } ,    // rejected by the conversion
		{ Point3( 0.5f , 0.5f , 0.5f ) , 0.f , Point3( 0.f , 0.f , 1.f ) , false } ,
		{ Point3( 0.5f , 0.5f , 0.5f ) , nan , Point3( 0.f , 0.f , 1.f ) , false } ,
	};
	for( const Case &c : cases )
	{
		Samples one( 1 , f.s.samples[3] );
		one[0].sample = ProjectiveData< Point3 , float >( c.p * c.w , c.w );
		std::vector< NoAuxData > data( 1 );
		data[0].first = c.n * c.w;
		ProjectiveData< Point< float , 2 > , float > stats;
		testing::internal::CaptureStderr();
		const NormalField6 field = f.splat( one , data , 0 , 6 , -100.f , 0.f , stats );
		const std::string err = testing::internal::GetCapturedStderr();
		const bool accepted = !c.warns && c.w==1.f && c.n[2]==1.f;
		EXPECT_EQ( err.find( "Point sample is out of bounds" )!=std::string::npos , c.warns ) << c.p << " " << c.w;
		EXPECT_EQ( err.find( "out of bounds" )==err.rfind( "out of bounds" ) , true );
		EXPECT_EQ( stats.weight , accepted ? 1.f : 0.f ) << c.p;
		EXPECT_EQ( field.size()>0 , accepted ) << c.p;
		for( std::size_t i=0 ; i<field.size() ; i++ ) for( int a=0 ; a<3 ; a++ ) EXPECT_TRUE( std::isfinite( field.at( i )[a] ) );
	}
}

// The samples are put in node order by a parallel radix sort: keys of one
// and of several passes, ties, and lengths of one block and of many give the
// order std::sort gives the ( key , index ) pairs.
TEST( NormalField , SampleOrderMatchesTheSerialSort )
{
	ThreadPoolSettings restore;
	std::mt19937 rng( 4 );
	for( std::uint32_t range : { 1u , 200u , 5000u , 1u<<31 } ) for( std::size_t n : { std::size_t(0) , std::size_t(5) , std::size_t(40000) , std::size_t(100003) } ) for( unsigned int threads : { 1u , 3u , 8u } )
	{
		ThreadPool::threadCount = threads;
		std::vector< std::uint32_t > keys( n );
		for( std::uint32_t &k : keys ) k = static_cast< std::uint32_t >( rng() % range );
		std::vector< std::pair< std::uint32_t , std::size_t > > expected( n );
		for( std::size_t i=0 ; i<n ; i++ ) expected[i] = std::pair< std::uint32_t , std::size_t >( keys[i] , i );
		std::sort( expected.begin() , expected.end() );
		const Sorvane::SamplesInternal::FilledTable< std::size_t > order = Sorvane::SamplesInternal::StableOrderByKey( n , [&]( std::size_t i ){ return keys[i]; } );
		ASSERT_EQ( order.size() , n );
		std::size_t mismatches = 0;
		for( std::size_t i=0 ; i<n ; i++ ) mismatches += order[i]!=expected[i].second;
		EXPECT_EQ( mismatches , 0u ) << n << " keys below " << range << " on " << threads << " threads";
	}
}
