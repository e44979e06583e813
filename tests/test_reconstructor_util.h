// Shared fixtures of the reconstruction-driver tests: exact oriented samples of
// analytic shapes (sphere, torus) from a fully specified generator, their
// signed distances, a vector-backed sample stream, and warning capture.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DataStream.h"
#include "Geometry.h"

namespace SorvaneTest
{
	using Point3 = Sorvane::Point< float , 3 >;

	struct OrientedSamples
	{
		std::vector< Point3 > positions , normals;
		std::size_t size( void ) const { return positions.size(); }
		void add( Point3 p , Point3 n ){ positions.push_back( p ) , normals.push_back( n ); }
	};

	// Uniform reals in [0,1) from the raw mt19937 sequence, which the standard
	// fixes bit for bit (the distributions it leaves to the library).
	struct UnitRandom
	{
		std::mt19937 engine;
		explicit UnitRandom( unsigned int seed ) : engine( seed ){}
		double operator()( void ){ return (double)engine() / 4294967296.; }
	};

	// Points uniformly distributed on the sphere of the given centre and radius,
	// with exact outward unit normals.
	inline OrientedSamples SphereSamples( std::size_t count , Point3 centre , double radius , unsigned int seed=1 )
	{
		OrientedSamples s;
		UnitRandom random( seed );
		const double pi = std::acos( -1. );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			const double z = 2.*random() - 1. , phi = 2.*pi*random() , rho = std::sqrt( std::max( 0. , 1.-z*z ) );
			const double n[] = { rho*std::cos( phi ) , rho*std::sin( phi ) , z };
			Point3 p , q;
			for( int d=0 ; d<3 ; d++ ) q[d] = (float)n[d] , p[d] = (float)( centre[d] + radius*n[d] );
			s.add( p , q );
		}
		return s;
	}
	inline double SphereDistance( Point3 p , Point3 centre , double radius )
	{
		double r2 = 0;
		for( int d=0 ; d<3 ; d++ ) r2 += ( (double)p[d]-centre[d] ) * ( (double)p[d]-centre[d] );
		return std::sqrt( r2 ) - radius;
	}

	// Points uniformly distributed (by area) on the torus around the z-axis
	// through the centre, with tube radius r around the circle of radius R.
	inline OrientedSamples TorusSamples( std::size_t count , Point3 centre , double R , double r , unsigned int seed=1 )
	{
		OrientedSamples s;
		UnitRandom random( seed );
		const double pi = std::acos( -1. );
		while( s.size()<count )
		{
			const double u = 2.*pi*random() , v = 2.*pi*random();
			// The area element is proportional to R + r cos v.
			if( random()*( R+r )>R + r*std::cos( v ) ) continue;
			const double n[] = { std::cos( v )*std::cos( u ) , std::cos( v )*std::sin( u ) , std::sin( v ) };
			const double c[] = { R*std::cos( u ) , R*std::sin( u ) , 0 };
			Point3 p , q;
			for( int d=0 ; d<3 ; d++ ) q[d] = (float)n[d] , p[d] = (float)( centre[d] + c[d] + r*n[d] );
			s.add( p , q );
		}
		return s;
	}
	inline double TorusDistance( Point3 p , Point3 centre , double R , double r )
	{
		const double x = (double)p[0]-centre[0] , y = (double)p[1]-centre[1] , z = (double)p[2]-centre[2];
		const double a = std::sqrt( x*x + y*y ) - R;
		return std::sqrt( a*a + z*z ) - r;
	}

	// A sample stream over given positions and normals, with optional auxiliary
	// values of one kind (one per sample).
	template< class ... AuxData >
	struct SampleVectorStream : public Sorvane::InputDataStream< Point3 , Point3 , AuxData ... >
	{
		using Sorvane::InputDataStream< Point3 , Point3 , AuxData ... >::read;
		const std::vector< Point3 > &positions , &normals;
		std::tuple< const std::vector< AuxData > * ... > aux;
		std::size_t next = 0 , reads = 0 , resets = 0;

		SampleVectorStream( const std::vector< Point3 > &p , const std::vector< Point3 > &n , const std::vector< AuxData > & ... a ) : positions( p ) , normals( n ) , aux( &a ... ){}
		explicit SampleVectorStream( const OrientedSamples &s , const std::vector< AuxData > & ... a ) : SampleVectorStream( s.positions , s.normals , a ... ){}
		void reset( void ) override { next = 0 , resets++; }
		bool read( Point3 &p , Point3 &n , AuxData & ... a ) override
		{
			if( next>=positions.size() ) return false;
			p = positions[next] , n = normals[next];
			_assign( std::index_sequence_for< AuxData ... >() , a ... );
			next++ , reads++;
			return true;
		}
	private:
		template< std::size_t ... I >
		void _assign( std::index_sequence< I ... > , AuxData & ... a ){ ( ( a = ( *std::get< I >( aux ) )[next] ) , ... ); }
	};

	// The message lines of every warning block in a captured standard error.
	inline std::vector< std::string > WarningMessages( const std::string &err )
	{
		std::vector< std::string > lines , messages;
		std::size_t start = 0;
		while( start<err.size() )
		{
			std::size_t end = err.find( '\n' , start );
			if( end==std::string::npos ) end = err.size();
			lines.push_back( err.substr( start , end-start ) );
			start = end+1;
		}
		for( std::size_t i=0 ; i+2<lines.size() ; i++ ) if( lines[i].rfind( "[WARNING]" , 0 )==0 )
		{
			const std::string indent( 10 , ' ' );
			if( lines[i+2].rfind( indent , 0 )==0 ) messages.push_back( lines[i+2].substr( indent.size() ) );
		}
		return messages;
	}
}
