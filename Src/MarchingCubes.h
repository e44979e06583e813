// Elements of the D-dimensional unit cube (corners, edges, faces, the cell),
// their directions along each axis, the incidence relations between cells
// that share an element, and the marching-squares segment table. The
// extractor uses the cube (D = 3) for cells and the square (D = 2) for a
// cell's cross-section at a slice.
#pragma once

#include <cstdint>

#include "MyMiscellany.h"

namespace Sorvane
{
	namespace HyperCube
	{
		// Where an element lies along one axis of its cube.
		enum Direction : int { LOW=0 , ACROSS=1 , HIGH=2 };

		// N(D,K): the number of K-elements of the D-cube.
		constexpr unsigned int ElementNum( int D , int K )
		{
			if( K<0 || K>D ) return 0;
			if( D==0 ) return 1;
			return ElementNum( D-1 , K ) + ElementNum( D-1 , K-1 ) + ElementNum( D-1 , K );
		}

		namespace Internal
		{
			// The per-axis directions of element `index` of dimension K of the D-cube.
			constexpr void Directions( int D , int K , unsigned int index , int dirs[] )
			{
				if( D==0 ) return;
				const unsigned int a = ElementNum( D-1 , K ) , b = ElementNum( D-1 , K-1 );
				if( index<a ){ dirs[D-1] = LOW ; Directions( D-1 , K , index , dirs ); }
				else if( index<a+b ){ dirs[D-1] = ACROSS ; Directions( D-1 , K-1 , index-a , dirs ); }
				else { dirs[D-1] = HIGH ; Directions( D-1 , K , index-a-b , dirs ); }
			}
			// The index of the element with the given per-axis directions.
			constexpr unsigned int FromDirections( int D , const int dirs[] )
			{
				if( D==0 ) return 0;
				int K = 0;
				for( int d=0 ; d<D ; d++ ) if( dirs[d]==ACROSS ) K++;
				const unsigned int sub = FromDirections( D-1 , dirs );
				if( dirs[D-1]==LOW ) return sub;
				if( dirs[D-1]==ACROSS ) return ElementNum( D-1 , K ) + sub;
				return ElementNum( D-1 , K ) + ElementNum( D-1 , K-1 ) + sub;
			}
			constexpr bool Contains( int D , int KO , unsigned int outer , int KI , unsigned int inner )
			{
				int o[4]={} , i[4]={};
				Directions( D , KO , outer , o ) , Directions( D , KI , inner , i );
				for( int d=0 ; d<D ; d++ ) if( o[d]!=ACROSS && o[d]!=i[d] ) return false;
				return true;
			}
			constexpr unsigned int ElementCorner( int D , int K , unsigned int e , unsigned int j )
			{
				int dirs[4]={};
				Directions( D , K , e , dirs );
				int r = 0;
				for( int d=0 ; d<D ; d++ ) if( dirs[d]==ACROSS ){ dirs[d] = ( ( j>>r ) & 1 ) ? HIGH : LOW ; r++; }
				return FromDirections( D , dirs );
			}
			constexpr unsigned int ContainingElement( int D , int K , unsigned int e , unsigned int k )
			{
				int dirs[4]={};
				Directions( D , K , e , dirs );
				unsigned int r = 0;
				for( int d=0 ; d<D ; d++ ) if( dirs[d]!=ACROSS ){ if( r==k ){ dirs[d] = ACROSS ; break; } r++; }
				return FromDirections( D , dirs );
			}
			constexpr unsigned int IncidentCellIndex( int D , int K , unsigned int e )
			{
				int dirs[4]={};
				Directions( D , K , e , dirs );
				unsigned int j = 0 , r = 0;
				for( int d=0 ; d<D ; d++ ) if( dirs[d]!=ACROSS ){ if( dirs[d]==LOW ) j |= 1u<<r ; r++; }
				return j;
			}
			// The window entry (3x3x3, x slowest) of the j-th cell sharing e.
			constexpr unsigned int IncidentCellWindowIndex( int K , unsigned int e , unsigned int j )
			{
				int dirs[3]={};
				Directions( 3 , K , e , dirs );
				int off[3]={};
				unsigned int r = 0;
				for( int d=0 ; d<3 ; d++ ) if( dirs[d]!=ACROSS )
				{
					const bool high = ( j>>r ) & 1;
					off[d] = high ? ( dirs[d]==LOW ? 0 : 1 ) : ( dirs[d]==LOW ? -1 : 0 );
					r++;
				}
				return 9*(off[0]+1) + 3*(off[1]+1) + (off[2]+1);
			}
			constexpr unsigned int CoincidentElement( int D , int K , unsigned int e , unsigned int j )
			{
				int dirs[4]={};
				Directions( D , K , e , dirs );
				unsigned int r = 0;
				for( int d=0 ; d<D ; d++ ) if( dirs[d]!=ACROSS ){ dirs[d] = ( ( j>>r ) & 1 ) ? LOW : HIGH ; r++; }
				return FromDirections( D , dirs );
			}
			// The index within the (D-1)-cube obtained by dropping the last axis.
			constexpr unsigned int CoIndex( int D , int K , unsigned int e )
			{
				const unsigned int a = ElementNum( D-1 , K ) , b = ElementNum( D-1 , K-1 );
				if( e<a ) return e;
				if( e<a+b ) return e-a;
				return e-a-b;
			}
		}

		template< unsigned int D >
		struct Cube
		{
			template< unsigned int K >
			static constexpr unsigned int ElementCount( void ){ return ElementNum( D , K ); }
			static constexpr unsigned int CornerCount = ElementNum( D , 0 );

			template< unsigned int K >
			struct Element
			{
				static_assert( K<=D , "Element dimension exceeds the cube's" );
				unsigned int index;

				constexpr Element( void ) : index(0){}
				constexpr explicit Element( unsigned int i ) : index(i){}
				// The element with the given direction along the last axis and index
				// within the (D-1)-cube; fails on a direction that is not LOW, ACROSS
				// or HIGH, and on ACROSS for a corner.
				Element( Direction dir , unsigned int coIndex ){ _setElement( dir , coIndex ); }

				Direction direction( void ) const
				{
					constexpr unsigned int a = ElementNum( D-1 , K ) , b = ElementNum( D-1 , K-1 );
					return index<a ? LOW : ( index<a+b ? ACROSS : HIGH );
				}
				unsigned int coIndex( void ) const { return Internal::CoIndex( D , K , index ); }
				void directions( Direction dirs[D] ) const;
				bool operator == ( const Element &e ) const { return index==e.index; }
				bool operator != ( const Element &e ) const { return index!=e.index; }

				void _setElement( Direction dir , unsigned int coIndex )
				{
					// Counts folded at compile time: this runs per element in the extractor's passes.
					constexpr unsigned int a = ElementNum( D-1 , K ) , b = ElementNum( D-1 , static_cast< int >( K )-1 );
					if constexpr( K==0 )
					{
						if( dir==LOW ) index = coIndex;
						else if( dir==HIGH ) index = a + coIndex;
						else _BadDirection( dir );
					}
					else
					{
						if( dir==LOW ) index = coIndex;
						else if( dir==ACROSS ) index = a + coIndex;
						else if( dir==HIGH ) index = a + b + coIndex;
						else _BadDirection( dir );
					}
				}
			private:
				[[noreturn]] static void _BadDirection( Direction dir );
			};

			// Along every axis the outer element spans or has the inner's direction.
			template< unsigned int KO , unsigned int KI >
			static bool Contains( Element< KO > outer , Element< KI > inner );
			// The j-th corner of e, j in [0,2^K).
			template< unsigned int K >
			static Element< 0 > ElementCorner( Element< K > e , unsigned int j );
			// The k-th (K+1)-element containing e, k in [0,D-K).
			template< unsigned int K >
			static Element< K+1 > ContainingElement( Element< K > e , unsigned int k );
			template< unsigned int K >
			static constexpr unsigned int IncidentCellCount( void ){ return 1u<<(D-K); }
			// Position of the cell itself among the cells sharing e.
			template< unsigned int K >
			static unsigned int IncidentCellIndex( Element< K > e );
			// Window entry (3x3x3) of the j-th cell sharing e (D = 3 only).
			template< unsigned int K >
			static unsigned int IncidentCellWindowIndex( Element< K > e , unsigned int j );
			// The element of the j-th sharing cell that coincides with e, and its index
			// within the (D-1)-cube.
			template< unsigned int K >
			static Element< K > CoincidentElement( Element< K > e , unsigned int j );
			template< unsigned int K >
			static unsigned int CoincidentCoIndex( Element< K > e , unsigned int j );
			// Window entry of the cell across face f (D = 3 only).
			static unsigned int FaceNeighborWindowIndex( Element< D-1 > f );
			// The face's own frame agrees with the cell's outward normal.
			static bool OutwardOriented( Element< D-1 > f );
			// The element's own marching index: bit j is bit ElementCorner(e,j) of mcIndex.
			template< unsigned int K >
			static unsigned int ElementMCIndex( Element< K > e , unsigned int mcIndex )
			{
				unsigned int m = 0;
				for( unsigned int j=0 ; j<(1u<<K) ; j++ ) if( mcIndex & ( 1u<<ElementCorner( e , j ).index ) ) m |= 1u<<j;
				return m;
			}
		};

		// Fills the lookup tables. The tables are computed at compile time, so
		// this only touches them; it is idempotent and safe from any thread.
		void InitializeTables( void );
	}

	// Per square mcIndex: up to two (from-edge, to-edge) segments, then -1.
	extern const int MarchingSquaresSegments[16][5];
}

#include "MarchingCubes.inl"
