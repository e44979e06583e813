// Small value types: fixed and run-time dimension points, direct sums of
// values, projective (weighted) data and small square matrices.
#pragma once

#include <cmath>
#include <cstring>
#include <ostream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "MyMiscellany.h"

namespace Sorvane
{
	// Point<Real,Dim> has a fixed dimension; Point<Real> a run-time one.
	template< class Real , unsigned int ... Dims > struct Point;

	// Each binary operator copies the left operand and applies the matching compound operator, so
	// the arithmetic itself lives in +=, -=, *= and /=. A new operation should follow the same
	// pattern to keep both forms in step.
	template< class Real , unsigned int Dim >
	struct Point< Real , Dim >
	{
		Real coords[Dim];

		Point( void ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] = 0; }
		// Takes part in overload resolution only for exactly Dim arithmetic arguments, so a wrong
		// count fails to compile and a point with another Real goes to the explicit conversion
		// below. The casts are needed because braces reject narrowing, such as a double given to a
		// float point. With Dim 1 this is also an implicit conversion from a number.
		template< typename ... Reals , typename = std::enable_if_t< sizeof...(Reals)==Dim && (std::is_arithmetic_v< Reals > && ...) > >
		Point( Reals ... values ) : coords{ (Real)values ... } {}
		// Explicit because the cast may lose precision, as from double to float.
		template< class Real2 >
		explicit Point( const Point< Real2 , Dim > &p ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] = (Real)p.coords[d]; }

		static constexpr unsigned int Dimension( void ){ return Dim; }
		Real &operator[]( unsigned int d ){ return coords[d]; }
		const Real &operator[]( unsigned int d ) const { return coords[d]; }

		Point &operator += ( const Point &p ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] += p.coords[d] ; return *this; }
		Point &operator -= ( const Point &p ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] -= p.coords[d] ; return *this; }
		// The factor is passed by value, so p *= p[0] scales every coordinate by the old p[0],
		// even though coords[0] changes first.
		Point &operator *= ( Real s ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] *= s ; return *this; }
		Point &operator /= ( Real s ){ for( unsigned int d=0 ; d<Dim ; d++ ) coords[d] /= s ; return *this; }
		Point operator + ( const Point &p ) const { Point q = *this ; return q += p; }
		Point operator - ( const Point &p ) const { Point q = *this ; return q -= p; }
		Point operator - ( void ) const { Point q = *this ; return q *= (Real)-1; }
		Point operator * ( Real s ) const { Point q = *this ; return q *= s; }
		Point operator / ( Real s ) const { Point q = *this ; return q /= s; }
		// As a friend defined in the class it is no template of its own, so the factor may
		// convert: 2*p works for a point of doubles.
		friend Point operator * ( Real s , const Point &p ){ return p*s; }
		// Exact comparison without tolerance: coordinates that differ by rounding are unequal, and
		// a point holding a NaN is unequal even to itself.
		bool operator == ( const Point &p ) const { for( unsigned int d=0 ; d<Dim ; d++ ) if( coords[d]!=p.coords[d] ) return false ; return true; }
		bool operator != ( const Point &p ) const { return !( *this==p ); }

		static Real Dot( const Point &p , const Point &q ){ Real dot = 0 ; for( unsigned int d=0 ; d<Dim ; d++ ) dot += p.coords[d]*q.coords[d] ; return dot; }
		static Real SquareNorm( const Point &p ){ return Dot( p , p ); }
		// The root is cast back to Real, so an integer point gets a truncated length: (1,1) gives
		// 1.
		static Real Length( const Point &p ){ return (Real)std::sqrt( SquareNorm( p ) ); }
	};

	// Right-handed: (1,0,0) x (0,1,0) gives (0,0,1), and swapping the arguments flips the sign.
	// Parallel inputs give zero, so check the length before normalizing.
	template< class Real >
	Point< Real , 3 > CrossProduct( const Point< Real , 3 > &p , const Point< Real , 3 > &q )
	{
		return Point< Real , 3 >( p[1]*q[2]-p[2]*q[1] , p[2]*q[0]-p[0]*q[2] , p[0]*q[1]-p[1]*q[0] );
	}

	template< class Real , unsigned int Dim >
	std::ostream &operator << ( std::ostream &stream , const Point< Real , Dim > &p )
	{
		stream << "( ";
		for( unsigned int d=0 ; d<Dim ; d++ ){ if( d ) stream << " , "; stream << p.coords[d]; }
		return stream << " )";
	}

	// A point whose number of components is known only at run time. The empty
	// point (dimension 0) stands for "not yet set" in assignment and sums.
	template< class Real >
	struct Point< Real >
	{
		// Owned by this point and null while dim is 0. The two fields must change together, since
		// the loops and copies trust dim as the array's length.
		Real *coordinates = nullptr;
		unsigned int dim = 0;

		Point( void ){}
		// The trailing () zeroes the array. Explicit, so that a plain number does not silently
		// turn into a point of that many zeros.
		explicit Point( unsigned int d ) : dim( d ){ if( d ) coordinates = new Real[d](); }
		// Copies raw bytes, so Real must be trivially copyable. An empty source allocates nothing.
		Point( const Point &p ) : dim( p.dim ){ if( dim ){ coordinates = new Real[dim] ; std::memcpy( coordinates , p.coordinates , sizeof(Real)*dim ); } }
		// Takes over the array and empties the source, whose destructor then deletes null instead
		// of the array now owned here. Being noexcept lets std::vector move points rather than
		// copy them when it grows.
		Point( Point &&p ) noexcept : coordinates( p.coordinates ) , dim( p.dim ){ p.coordinates = nullptr , p.dim = 0; }
		~Point( void ){ delete[] coordinates ; coordinates = nullptr; }

		Point &operator = ( const Point &p )
		{
			// Only an empty target adopts the dimension of p. A sized one keeps its array and
			// demands an equal dimension, so assigning an empty point to it is reported as a
			// mismatch too.
			if( !dim )
			{
				delete[] coordinates;
				coordinates = nullptr;
				dim = p.dim;
				if( dim ) coordinates = new Real[dim];
			}
			else if( dim!=p.dim ) SV_ERROR( "Dimensions don't match: " , dim , " != " , p.dim );
			// Equal pointers mean self-assignment, where memcpy would be given overlapping ranges.
			if( dim && coordinates!=p.coordinates ) std::memcpy( coordinates , p.coordinates , sizeof(Real)*dim );
			return *this;
		}
		Point &operator = ( Point &&p )
		{
			// An empty target swaps, which leaves the source empty. A sized target goes through
			// the copy assignment instead, so that the dimension check still applies; the source
			// then keeps its values.
			if( !dim ){ std::swap( coordinates , p.coordinates ) ; std::swap( dim , p.dim ) ; return *this; }
			return *this = (const Point &)p;
		}

		unsigned int dimension( void ) const { return dim; }
		Real &operator[]( unsigned int d ){ return coordinates[d]; }
		const Real &operator[]( unsigned int d ) const { return coordinates[d]; }

		Point &operator += ( const Point &p )
		{
			// Lets a sum start from a default point: the first term sets both the dimension and
			// the values.
			if( !dim ) return *this = p;
			if( dim!=p.dim ) SV_ERROR( "Dimensions don't match: " , dim , " != " , p.dim );
			for( unsigned int d=0 ; d<dim ; d++ ) coordinates[d] += p.coordinates[d];
			return *this;
		}
		// Going through the negated copy makes an empty target come out right: empty minus (1,2)
		// becomes (-1,-2), not (1,2). The price is a temporary array per call.
		Point &operator -= ( const Point &p ){ return *this += -p; }
		Point &operator *= ( Real s ){ for( unsigned int d=0 ; d<dim ; d++ ) coordinates[d] *= s ; return *this; }
		Point &operator /= ( Real s ){ for( unsigned int d=0 ; d<dim ; d++ ) coordinates[d] /= s ; return *this; }
		// The compound operator returns a reference, so the result is copied out of q: two
		// allocations for each use. In inner loops prefer the compound forms.
		Point operator + ( const Point &p ) const { Point q = *this ; return q += p; }
		Point operator - ( const Point &p ) const { Point q = *this ; return q -= p; }
		Point operator - ( void ) const { Point q = *this ; return q *= (Real)-1; }
		Point operator * ( Real s ) const { Point q = *this ; return q *= s; }
		Point operator / ( Real s ) const { Point q = *this ; return q /= s; }
		friend Point operator * ( Real s , const Point &p ){ return p*s; }
	};

	template< class Real >
	std::ostream &operator << ( std::ostream &stream , const Point< Real > &p )
	{
		stream << "( ";
		for( unsigned int d=0 ; d<p.dim ; d++ ){ if( d ) stream << " , "; stream << p.coordinates[d]; }
		return stream << " )";
	}

	// A record of values of the part types in order, combined part by part.
	// Parts are plain members laid one after another (no std::tuple), so the
	// byte offsets of records of points and floats are fixed and gap-free.
	template< class Real , class ... Parts > struct DirectSum;

	// Ends the recursion over the parts: every operation is a no-op, so the general case can
	// always forward to its rest.
	template< class Real >
	struct DirectSum< Real >
	{
		static constexpr unsigned int Size = 0;
		DirectSum &operator += ( const DirectSum & ){ return *this; }
		DirectSum &operator -= ( const DirectSum & ){ return *this; }
		DirectSum &operator *= ( Real ){ return *this; }
		DirectSum &operator /= ( Real ){ return *this; }
		DirectSum operator + ( const DirectSum & ) const { return *this; }
		DirectSum operator - ( const DirectSum & ) const { return *this; }
		DirectSum operator * ( Real ) const { return *this; }
		DirectSum operator / ( Real ) const { return *this; }
	};

	template< class Real , class First , class ... Rest >
	struct DirectSum< Real , First , Rest ... >
	{
		static constexpr unsigned int Size = 1 + sizeof...(Rest);
		// The tuple only serves to look up the I-th type and is never stored. An index past the
		// last part fails to compile.
		template< unsigned int I > using PartType = std::tuple_element_t< I , std::tuple< First , Rest ... > >;

		First first;
		// Without the attribute the empty end of the chain would take up space. For parts
		// Point<float,3> and float the record is 12+4 = 16 bytes; otherwise the last link would
		// grow to 8 bytes and the record to 20.
		[[no_unique_address]] DirectSum< Real , Rest ... > rest;

		// The parentheses value-initialize, so a plain float part starts at 0 rather than
		// undefined.
		DirectSum( void ) : first() , rest(){}
		DirectSum( const First &f , const Rest & ... r ) : first( f ) , rest( r ... ){}

		// Peels one part per step: get<2> on the record is get<1> on rest and get<0> on the rest
		// of that. The branch must be if constexpr, as the two returns have different types and
		// I-1 would wrap around at 0.
		template< unsigned int I >
		PartType< I > &get( void ){ if constexpr( I==0 ) return first ; else return rest.template get< I-1 >(); }
		template< unsigned int I >
		const PartType< I > &get( void ) const { if constexpr( I==0 ) return first ; else return rest.template get< I-1 >(); }

		// Each part applies its own operator, so a run-time point that is still empty takes over
		// the other record's part.
		DirectSum &operator += ( const DirectSum &s ){ first += s.first ; rest += s.rest ; return *this; }
		DirectSum &operator -= ( const DirectSum &s ){ first -= s.first ; rest -= s.rest ; return *this; }
		DirectSum &operator *= ( Real s ){ first *= s ; rest *= s ; return *this; }
		DirectSum &operator /= ( Real s ){ first /= s ; rest /= s ; return *this; }
		DirectSum operator + ( const DirectSum &s ) const { DirectSum t = *this ; return t += s; }
		DirectSum operator - ( const DirectSum &s ) const { DirectSum t = *this ; return t -= s; }
		DirectSum operator * ( Real s ) const { DirectSum t = *this ; return t *= s; }
		DirectSum operator / ( Real s ) const { DirectSum t = *this ; return t /= s; }
		friend DirectSum operator * ( Real s , const DirectSum &d ){ return d*s; }
	};

	// A value with a weight that is divided out when read.
	template< class Data , class Real >
	struct ProjectiveData
	{
		// Holds the value already multiplied by its weight; the constructor stores it as given.
		// Values 10 with weight 1 and 20 with weight 3 are stored as 10 and 60, and their sum
		// reads as 70/4 = 17.5.
		Data data;
		Real weight;

		ProjectiveData( void ) : data() , weight( 0 ){}
		ProjectiveData( const Data &d , Real w ) : data( d ) , weight( w ){}

		// A weight of exactly 0 gives data*0 rather than a division by zero.
		Data value( void ) const { return weight!=0 ? data/weight : data*weight; }
		// Implicit, so each use as Data divides anew and drops the weight. Accumulate in
		// ProjectiveData and convert at the end.
		operator Data( void ) const { return value(); }

		ProjectiveData &operator += ( const ProjectiveData &p ){ data += p.data ; weight += p.weight ; return *this; }
		ProjectiveData &operator -= ( const ProjectiveData &p ){ data -= p.data ; weight -= p.weight ; return *this; }
		// Scales data and weight alike, so for nonzero s the value read stays the same up to
		// rounding; only its influence in later sums changes.
		ProjectiveData &operator *= ( Real s ){ data *= s ; weight *= s ; return *this; }
		ProjectiveData &operator /= ( Real s ){ data /= s ; weight /= s ; return *this; }
		ProjectiveData operator + ( const ProjectiveData &p ) const { ProjectiveData q = *this ; return q += p; }
		ProjectiveData operator - ( const ProjectiveData &p ) const { ProjectiveData q = *this ; return q -= p; }
		ProjectiveData operator * ( Real s ) const { ProjectiveData q = *this ; return q *= s; }
		ProjectiveData operator / ( Real s ) const { ProjectiveData q = *this ; return q /= s; }
	};

	// N x N matrix stored by columns: row r, column c lives at c*N + r.
	template< class Real , unsigned int N >
	struct FixedMatrix
	{
		// The first index is the column, the reverse of operator()( r , c ). subDeterminant also
		// takes the column first.
		Real coords[N][N];	// coords[c][r]

		FixedMatrix( void ){ for( unsigned int c=0 ; c<N ; c++ ) for( unsigned int r=0 ; r<N ; r++ ) coords[c][r] = 0; }
		static FixedMatrix Identity( void ){ FixedMatrix m ; for( unsigned int i=0 ; i<N ; i++ ) m.coords[i][i] = 1 ; return m; }

		Real &operator()( unsigned int r , unsigned int c ){ return coords[c][r]; }
		const Real &operator()( unsigned int r , unsigned int c ) const { return coords[c][r]; }

		// Determinant of the minor without column c and row r.
		Real subDeterminant( unsigned int c , unsigned int r ) const
		{
			FixedMatrix< Real , N-1 > minor;
			// _c and _r count only the kept columns and rows, which packs the minor without gaps:
			// for N = 3 and c = 1, columns 0 and 2 land in 0 and 1.
			for( unsigned int cc=0 , _c=0 ; cc<N ; cc++ ) if( cc!=c )
			{
				for( unsigned int rr=0 , _r=0 ; rr<N ; rr++ ) if( rr!=r ) minor.coords[_c][_r++] = coords[cc][rr];
				_c++;
			}
			return minor.determinant();
		}

		// Expansion along row 0 with alternating signs.
		Real determinant( void ) const
		{
			// if constexpr also ends the template recursion: determinant and subDeterminant call
			// each other with N one smaller, down to the closed 2 x 2 form. The work grows like
			// N!, so this suits small N only.
			if constexpr( N==1 ) return coords[0][0];
			else if constexpr( N==2 ) return coords[0][0]*coords[1][1] - coords[0][1]*coords[1][0];
			else
			{
				Real det = 0;
				for( unsigned int i=0 ; i<N ; i++ )
				{
					if( i&1 ) det -= coords[i][0] * subDeterminant( i , 0 );
					else      det += coords[i][0] * subDeterminant( i , 0 );
				}
				return det;
			}
		}

		// Adjugate over determinant; a singular matrix gives non-finite entries.
		FixedMatrix inverse( void ) const
		{
			// inv( i , j ) is row i, column j, while subDeterminant( i , j ) drops column i and
			// row j. This swap is the adjugate's transpose, so no separate step is needed. For
			// rows (1,2) and (3,4), d is -2 and inv( 0 , 1 ) is -2/-2 = 1. Real must be a floating
			// type, as integer division would truncate.
			FixedMatrix inv;
			Real d = determinant();
			for( unsigned int i=0 ; i<N ; i++ ) for( unsigned int j=0 ; j<N ; j++ )
				inv( i , j ) = ( ( (i+j)&1 ) ? -subDeterminant( i , j ) : subDeterminant( i , j ) ) / d;
			return inv;
		}

		FixedMatrix transpose( void ) const
		{
			FixedMatrix t;
			for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ ) t( c , r ) = (*this)( r , c );
			return t;
		}

		FixedMatrix operator * ( const FixedMatrix &m ) const
		{
			// A separate result, so a matrix may be multiplied by itself. The product applies m
			// first and this matrix second.
			FixedMatrix p;
			for( unsigned int r=0 ; r<N ; r++ ) for( unsigned int c=0 ; c<N ; c++ )
			{
				Real sum = 0;
				for( unsigned int k=0 ; k<N ; k++ ) sum += (*this)( r , k ) * m( k , c );
				p( r , c ) = sum;
			}
			return p;
		}

		// Linear action on an N-vector.
		Point< Real , N > operator * ( const Point< Real , N > &p ) const
		{
			Point< Real , N > q;
			for( unsigned int r=0 ; r<N ; r++ ){ Real sum = 0 ; for( unsigned int c=0 ; c<N ; c++ ) sum += (*this)( r , c ) * p[c] ; q[r] = sum; }
			return q;
		}

		// Affine action on an (N-1)-point: the last column is the translation.
		template< unsigned int M = N , typename = std::enable_if_t< (M>1) > >
		Point< Real , M-1 > operator * ( const Point< Real , M-1 > &p ) const
		{
			// Treats p as having a further coordinate 1 and ignores the last row, so there is no
			// perspective division. With N = 4, identity axes and last column (5,0,0), the point
			// (1,2,3) goes to (6,2,3). Directions would be shifted as well, so do not pass them
			// here.
			Point< Real , N-1 > q;
			for( unsigned int r=0 ; r<N-1 ; r++ )
			{
				Real sum = 0;
				for( unsigned int c=0 ; c<N-1 ; c++ ) sum += (*this)( r , c ) * p[c];
				q[r] = sum + (*this)( r , N-1 );
			}
			return q;
		}
	};

	template< class Real >
	struct FixedMatrix< Real , 0 >{ Real determinant( void ) const { return 1; } };
}
