// The value types of the sample-driven fields and of the screening term:
// node samples, interpolation points and their duals, the quadratic splat
// weights, and atomic single- and double-precision additions into records.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "RegularTree.h"

namespace Sorvane
{
	// The input points that fell into one node: their weighted position sum
	// and total weight. A sample vector holds at most one record per node.
	template< unsigned int Dim , class Real >
	struct NodeAndPointSample
	{
		RegularTreeNode< Dim , FEMTreeNodeData , unsigned short > *node = nullptr;
		ProjectiveData< Point< Real , Dim > , Real > sample;
	};

	// One interpolation point of the screening term.
	template< unsigned int Dim , class Real , class T , unsigned int PointD >
	struct DualPointInfo
	{
		static_assert( PointD==0 , "Interpolation points carry values only" );
		Point< Real , Dim > position;
		Real weight = 0;
		T dualValue = 0;

		DualPointInfo &operator += ( const DualPointInfo &p ){ position += p.position ; weight += p.weight ; dualValue += p.dualValue ; return *this; }
	};

	namespace Reconstructor
	{
		namespace Poisson
		{
			// The screening target: the constraint value is target x weight.
			template< unsigned int Dim , class Real >
			struct ConstraintDual
			{
				Real target , weight;
				ConstraintDual( Real t=0 , Real w=0 ) : target( t ) , weight( w ){}
				Real operator()( const Point< Real , Dim > & ) const { return target*weight; }
			};

			// The screening weight: the system dual of a value v is weight x v.
			template< unsigned int Dim , class Real >
			struct SystemDual
			{
				Real weight;
				SystemDual( Real w=0 ) : weight( w ){}
				Real operator()( const Point< Real , Dim > & , Real v ) const { return weight*v; }
				double operator()( const Point< Real , Dim > & , double v ) const { return (double)weight*v; }
			};
		}
	}

	// The weights of the three degree-2 B-splines centred on the cells at -1, 0
	// and +1 of a point at relative position t in its cell; they sum to 1.
	inline void QuadraticSplineWeights( float t , double w[3] )
	{
		const double x = (double)t;
		w[0] = ( 1. - x ) * ( 1. - x ) * 0.5;
		w[1] = ( ( ( x - 1. ) + 2. ) * ( 1. - x ) + ( ( 1. - x ) + 1. ) * x ) * 0.5;
		w[2] = x * 0.5 * x;
	}

	// Atomic additions, one machine word at a time: a record of several words is
	// consistent only once every thread adding into it is done.
	template< typename T > struct Atomic;

	template<>
	struct Atomic< float >
	{
		static void Add( float &a , float b )
		{
			std::atomic_ref< float > r( a );
			float old = r.load( std::memory_order_relaxed );
			while( !r.compare_exchange_weak( old , old+b , std::memory_order_relaxed , std::memory_order_relaxed ) );
		}
	};

	template<>
	struct Atomic< double >
	{
		static void Add( double &a , double b )
		{
			std::atomic_ref< double > r( a );
			double old = r.load( std::memory_order_relaxed );
			while( !r.compare_exchange_weak( old , old+b , std::memory_order_relaxed , std::memory_order_relaxed ) );
		}
	};

	template< class Real , unsigned int Dim >
	struct Atomic< Point< Real , Dim > >
	{
		static void Add( Point< Real , Dim > &a , const Point< Real , Dim > &b ){ for( unsigned int d=0 ; d<Dim ; d++ ) Atomic< Real >::Add( a[d] , b[d] ); }
	};

	template< class Real >
	struct Atomic< Point< Real > >
	{
		static void Add( Point< Real > &a , const Point< Real > &b )
		{
			if( a.dim!=b.dim ) SV_ERROR( "Sizes don't match: " , a.dim , " != " , b.dim );
			for( unsigned int d=0 ; d<a.dim ; d++ ) Atomic< Real >::Add( a[d] , b[d] );
		}
	};

	template< class Real >
	struct Atomic< DirectSum< Real > >
	{
		static void Add( DirectSum< Real > & , const DirectSum< Real > & ){}
	};

	template< class Real , class First , class ... Rest >
	struct Atomic< DirectSum< Real , First , Rest ... > >
	{
		static void Add( DirectSum< Real , First , Rest ... > &a , const DirectSum< Real , First , Rest ... > &b )
		{
			Atomic< First >::Add( a.first , b.first );
			Atomic< DirectSum< Real , Rest ... > >::Add( a.rest , b.rest );
		}
	};

	// The weight first, then the data.
	template< class Data , class Real >
	struct Atomic< ProjectiveData< Data , Real > >
	{
		static void Add( ProjectiveData< Data , Real > &a , const ProjectiveData< Data , Real > &b )
		{
			Atomic< Real >::Add( a.weight , b.weight );
			Atomic< Data >::Add( a.data , b.data );
		}
	};

	// The auxiliary part of a sample's data record, per auxiliary-data kind, and
	// the sample's whole record: the weighted normal sum, then that part.
	template< typename Kind > struct SampleAuxData;
	struct AuxKindNone{};
	struct AuxKindDynamic{};
	struct AuxKindColor{};
	template<> struct SampleAuxData< AuxKindNone    >{ using Type = DirectSum< float >; };
	template<> struct SampleAuxData< AuxKindDynamic >{ using Type = DirectSum< float , Point< float > >; };
	template<> struct SampleAuxData< AuxKindColor   >{ using Type = DirectSum< float , Point< float , 3 > >; };
	template< typename Kind > using SampleData = DirectSum< float , Point< float , 3 > , typename SampleAuxData< Kind >::Type >;

	// The auxiliary-data field accumulates in double precision: its entries
	// carry factors 4^d (and the driver's pull factor f^d) that overflow a float
	// at the deepest depths. AuxDataAccumulator< V >::Type is the double form of
	// an auxiliary value V, Convert turns a V into it.
	template< typename V > struct AuxDataAccumulator;
	template<>
	struct AuxDataAccumulator< DirectSum< float , Point< float > > >
	{
		using Type = DirectSum< double , Point< double > >;
		static Type Convert( const DirectSum< float , Point< float > > &v )
		{
			Type t;
			t.first = Point< double >( v.first.dim );
			for( unsigned int d=0 ; d<v.first.dim ; d++ ) t.first[d] = v.first[d];
			return t;
		}
	};
	template<>
	struct AuxDataAccumulator< DirectSum< float , Point< float , 3 > > >
	{
		using Type = DirectSum< double , Point< double , 3 > >;
		static Type Convert( const DirectSum< float , Point< float , 3 > > &v ){ return Type( Point< double , 3 >( v.first ) ); }
	};
}
