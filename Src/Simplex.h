// The small geometry kernel of the envelope: simplices (points, segments,
// triangles) with their normal, measure, plane split and ray intersection, the
// inside test against a set of oriented triangles, and triangle sets, plain
// or indexed over a vertex array. All arithmetic is in the simplex's precision.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"

namespace Sorvane
{
	// A list of at most N values held inline, for the pieces of a split; going
	// past N is a fatal error, never a write outside the list.
	template< typename T , unsigned int N >
	struct FixedList
	{
		static_assert( std::is_trivially_copyable_v< T > && std::is_trivially_destructible_v< T > , "Fixed lists hold plain values" );

		// Raw storage: the values need no construction before they are pushed.
		FixedList( void ) = default;
		FixedList( const FixedList &list ) : _count( list._count ){ std::memcpy( _storage , list._storage , sizeof(T)*_count ); }
		FixedList &operator = ( const FixedList &list ){ _count = list._count ; std::memcpy( _storage , list._storage , sizeof(T)*_count ) ; return *this; }

		void push_back( const T &value )
		{
			if( _count>=N ) SV_ERROR( "Too many pieces: " , _count+1 , " > " , N );
			new ( _storage + sizeof(T)*_count ) T( value );
			_count++;
		}
		void clear( void ){ _count = 0; }
		std::size_t size( void ) const { return _count; }
		bool empty( void ) const { return _count==0; }
		T *begin( void ){ return std::launder( reinterpret_cast< T * >( _storage ) ); }
		const T *begin( void ) const { return std::launder( reinterpret_cast< const T * >( _storage ) ); }
		T *end( void ){ return begin()+_count; }
		const T *end( void ) const { return begin()+_count; }
		T &operator[]( std::size_t i ){ return begin()[i]; }
		const T &operator[]( std::size_t i ) const { return begin()[i]; }
	private:
		alignas( T ) unsigned char _storage[ sizeof(T)*N ];
		unsigned int _count = 0;
	};

	// K+1 vertex indices of a K-simplex, in order.
	template< unsigned int K , typename Index >
	struct SimplexIndex
	{
		Index idx[K+1];

		SimplexIndex( void ){ for( unsigned int k=0 ; k<=K ; k++ ) idx[k] = 0; }
		template< typename ... Indices , typename = std::enable_if_t< sizeof...(Indices)==K+1 > >
		SimplexIndex( Indices ... indices ) : idx{ (Index)indices ... } {}

		Index &operator[]( unsigned int k ){ return idx[k]; }
		const Index &operator[]( unsigned int k ) const { return idx[k]; }
	};

	// K+1 vertices in order; the order fixes the orientation.
	template< class Real , unsigned int Dim , unsigned int K >
	struct Simplex
	{
		Point< Real , Dim > p[K+1];

		Simplex( void ){}
		template< typename ... Points , typename = std::enable_if_t< sizeof...(Points)==K+1 && ( std::is_same_v< Points , Point< Real , Dim > > && ... ) > >
		Simplex( const Points & ... points ) : p{ points ... } {}

		Point< Real , Dim > &operator[]( unsigned int k ){ return p[k]; }
		const Point< Real , Dim > &operator[]( unsigned int k ) const { return p[k]; }

		// (p1-p0) x (p2-p0): its length is twice the area.
		Point< Real , Dim > normal( void ) const requires ( Dim==3 && K==2 )
		{
			const Point< Real , Dim > e1 = p[1]-p[0] , e2 = p[2]-p[0];
			return Point< Real , Dim >( e1[1]*e2[2] - e1[2]*e2[1] , e1[2]*e2[0] - e1[0]*e2[2] , e1[0]*e2[1] - e1[1]*e2[0] );
		}

		// The squared K-volume, from the Gram determinant of the edges from p0.
		Real squaredMeasure( void ) const
		{
			if constexpr( K==0 ) return 1;
			else
			{
				FixedMatrix< Real , K > gram;
				Point< Real , Dim > e[K];
				for( unsigned int k=0 ; k<K ; k++ ) e[k] = p[k+1]-p[0];
				for( unsigned int i=0 ; i<K ; i++ ) for( unsigned int j=0 ; j<K ; j++ ) gram( i , j ) = Point< Real , Dim >::Dot( e[i] , e[j] );
				Real factorial = 1;
				for( unsigned int k=2 ; k<=K ; k++ ) factorial *= (Real)k;
				return gram.determinant() / ( factorial*factorial );
			}
		}
		Real measure( void ) const { return (Real)std::sqrt( squaredMeasure() ); }

		Point< Real , Dim > center( void ) const
		{
			Point< Real , Dim > c;
			for( unsigned int k=0 ; k<=K ; k++ ) c += p[k];
			return c / (Real)( K+1 );
		}

		// Value of a point against the plane n.p = x, summed in a fixed order.
		static Real PlaneValue( const Point< Real , Dim > &n , Real x , const Point< Real , Dim > &q )
		{
			Real v = 0;
			for( unsigned int d=0 ; d<Dim ; d++ ) v += n[d]*q[d];
			return v - x;
		}

		// Cuts the simplex by the plane n.p = x, appending the pieces on the
		// negative side to back and the others to front. Pieces keep the
		// orientation; zero-measure pieces are not removed. Non-finite values
		// compare as neither side, so such a simplex goes whole to back.
		// Any list with push_back receives the pieces.
		template< typename List >
		void split( const Point< Real , Dim > &n , Real x , List &back , List &front ) const
		{
			if constexpr( K==0 )
			{
				if( PlaneValue( n , x , p[0] )<0 ) back.push_back( *this );
				else                               front.push_back( *this );
			}
			else
			{
				Real values[K+1];
				bool positive = false , negative = false;
				for( unsigned int k=0 ; k<=K ; k++ )
				{
					values[k] = PlaneValue( n , x , p[k] );
					if( values[k]>0 ) positive = true;
					if( values[k]<0 ) negative = true;
				}
				if( !positive ){ back.push_back( *this ) ; return; }
				if( !negative ){ front.push_back( *this ) ; return; }

				// The last pair, in (0,1),(0,2),...,(1,2),... order, with strictly opposite signs.
				unsigned int a = 0 , b = 0;
				for( unsigned int i=0 ; i<=K ; i++ ) for( unsigned int j=i+1 ; j<=K ; j++ ) if( values[i]*values[j]<0 ) a = i , b = j;
				const Real s = values[a] / ( values[a]-values[b] );
				const Point< Real , Dim > q = p[a]*( (Real)1-s ) + p[b]*s;

				// A (K-1)-simplex splits into at most K pieces per side.
				FixedList< Simplex< Real , Dim , K-1 > , K > facetBack , facetFront;
				for( unsigned int e : { a , b } )
				{
					Simplex< Real , Dim , K-1 > facet;
					for( unsigned int k=0 , _k=0 ; k<=K ; k++ ) if( k!=e ) facet[_k++] = p[k];
					facetBack.clear() , facetFront.clear();
					facet.split( n , x , facetBack , facetFront );
					auto lift = [&]( const Simplex< Real , Dim , K-1 > &piece )
					{
						Simplex s;
						for( unsigned int k=0 , _k=0 ; k<=K ; k++ ) s[k] = k==e ? q : piece[_k++];
						return s;
					};
					for( const Simplex< Real , Dim , K-1 > &piece : facetBack  ) back .push_back( lift( piece ) );
					for( const Simplex< Real , Dim , K-1 > &piece : facetFront ) front.push_back( lift( piece ) );
				}
			}
		}

		// Intersection of the line o + t d with the triangle: t (possibly
		// negative) and the barycentric weights of the hit, which lies on the
		// triangle when no weight is negative.
		bool intersect( const Point< Real , Dim > &o , const Point< Real , Dim > &d , Real &t , Real barycentric[3] ) const requires ( Dim==3 && K==2 )
		{
			const Point< Real , Dim > n = normal();
			Real den = 0;
			for( unsigned int c=0 ; c<Dim ; c++ ) den += n[c]*d[c];
			if( den==0 ) return false;
			t = Point< Real , Dim >::Dot( p[0]-o , n ) / den;
			const Point< Real , Dim > q = o + d*t - p[0] , e1 = p[1]-p[0] , e2 = p[2]-p[0];
			const Real g00 = Point< Real , Dim >::Dot( e1 , e1 ) , g01 = Point< Real , Dim >::Dot( e1 , e2 ) , g11 = Point< Real , Dim >::Dot( e2 , e2 );
			const Real r1 = Point< Real , Dim >::Dot( q , e1 ) , r2 = Point< Real , Dim >::Dot( q , e2 );
			const Real det = g00*g11 - g01*g01;
			const Real b1 = (  g11*r1 - g01*r2 ) / det;
			const Real b2 = ( -g01*r1 + g00*r2 ) / det;
			barycentric[0] = (Real)1 - b1 - b2 , barycentric[1] = b1 , barycentric[2] = b2;
			// Written so that NaN weights (a degenerate triangle) are no hit.
			return barycentric[0]>=0 && barycentric[1]>=0 && barycentric[2]>=0;
		}

		// Whether p lies on the inner side (opposite to the normals) of the
		// nearest triangle along the ray from p towards the centroid of the
		// largest triangle. normals[j] belongs to simplices[j].
		static bool IsInterior( const Point< Real , Dim > &q , const std::vector< Simplex > &simplices , const std::vector< Point< Real , Dim > > &normals ) requires ( Dim==3 && K==2 )
		{
			if( simplices.empty() ) SV_ERROR( "No simplices provided" );
			std::size_t chosen = 0;
			Real bestMeasure = 0;
			for( std::size_t j=0 ; j<simplices.size() ; j++ )
			{
				const Real m = simplices[j].squaredMeasure();
				if( m>bestMeasure ) bestMeasure = m , chosen = j;
			}
			Point< Real , Dim > c;
			for( unsigned int d=0 ; d<Dim ; d++ ) c[d] = ( ( (Real)0 + simplices[chosen][0][d] ) + simplices[chosen][1][d] + simplices[chosen][2][d] ) / (Real)3;
			const Point< Real , Dim > v = c - q;
			const Real squareDist = Point< Real , Dim >::SquareNorm( v );
			if( squareDist==0 ) SV_ERROR( "point is on simplex" );
			const Real dist = (Real)std::sqrt( squareDist );
			const Point< Real , Dim > u = v / dist;
			bool interior = Point< Real , Dim >::Dot( u , normals[chosen] ) * dist > 0;
			Real best = dist;
			for( std::size_t j=0 ; j<simplices.size() ; j++ )
			{
				Real t , b[3];
				if( simplices[j].intersect( q , u , t , b ) && t<best ) best = t , interior = Point< Real , Dim >::Dot( u , normals[j] ) * t > 0;
			}
			return interior;
		}
	};

	// An abstract set of K-simplices.
	template< class Real , unsigned int Dim , unsigned int K >
	struct SimplicialComplex
	{
		virtual ~SimplicialComplex( void ) = default;
		virtual std::size_t size( void ) const = 0;
		virtual Simplex< Real , Dim , K > operator[]( std::size_t i ) const = 0;
	};

	// Simplices as index records into a vertex array; owns neither array. The
	// indices are checked once, on construction, so lookups need no test.
	template< class Real , unsigned int Dim , unsigned int K , typename Index >
	struct IndexedSimplicialComplex : public SimplicialComplex< Real , Dim , K >
	{
		IndexedSimplicialComplex( const std::vector< Point< Real , Dim > > &vertices , const std::vector< SimplexIndex< K , Index > > &simplices ) : _vertices( vertices ) , _simplices( simplices )
		{
			CheckIndices( vertices.size() , simplices );
		}

		// Fatal on an index outside [0,vertexCount).
		static void CheckIndices( std::size_t vertexCount , const std::vector< SimplexIndex< K , Index > > &simplices )
		{
			for( const SimplexIndex< K , Index > &s : simplices ) for( unsigned int k=0 ; k<=K ; k++ )
				if( s[k]<0 || static_cast< std::size_t >( s[k] )>=vertexCount ) SV_ERROR( "Simplex index out of range: " , s[k] , " / " , vertexCount );
		}

		std::size_t size( void ) const override { return _simplices.size(); }
		Simplex< Real , Dim , K > operator[]( std::size_t i ) const override
		{
			Simplex< Real , Dim , K > s;
			for( unsigned int k=0 ; k<=K ; k++ ) s[k] = _vertices[ _simplices[i][k] ];
			return s;
		}
	protected:
		const std::vector< Point< Real , Dim > > &_vertices;
		const std::vector< SimplexIndex< K , Index > > &_simplices;
	};
}
