// Hypercube elements and the marching-squares table: every table checked
// against the literal lists and against the corner geometry it stands for.
#include <gtest/gtest.h>

#include <set>

#include "MarchingCubes.h"

using namespace Sorvane;
using namespace Sorvane::HyperCube;
using C3 = Cube< 3 >;
using C2 = Cube< 2 >;

namespace
{
	// The corner positions (bit d of a corner index = axis d) an element spans.
	template< unsigned int D , unsigned int K >
	std::set< unsigned int > CornerSet( typename Cube< D >::template Element< K > e )
	{
		std::set< unsigned int > s;
		// An element spanning K axes has 2^K corners; the set drops their order, which the literal
		// tables below check instead.
		for( unsigned int j=0 ; j<(1u<<K) ; j++ ) s.insert( Cube< D >::ElementCorner( e , j ).index );
		return s;
	}
}

TEST( MarchingCubes , CountsAndLiteralDirections )
{
	// The cube's counts add up to 27 = 3^3, one element for each choice of LOW, ACROSS or HIGH on
	// three axes.
	EXPECT_EQ( C3::ElementCount< 0 >() , 8u );
	EXPECT_EQ( C3::ElementCount< 1 >() , 12u );
	EXPECT_EQ( C3::ElementCount< 2 >() , 6u );
	EXPECT_EQ( C3::ElementCount< 3 >() , 1u );
	EXPECT_EQ( C2::ElementCount< 1 >() , 4u );
	EXPECT_EQ( C2::ElementCount< 2 >() , 1u );
	const int L = LOW , A = ACROSS , H = HIGH;
	// Rows are grouped by the last axis: LOW edges 0 to 3, those running across z at 4 to 7, HIGH
	// at 8 to 11. Row 5, {H,L,A}, is fixed at x=1, y=0 and runs along z, hence its corners 1 and
	// 5.
	const int edges[12][3] = { {A,L,L} , {L,A,L} , {H,A,L} , {A,H,L} , {L,L,A} , {H,L,A} , {L,H,A} , {H,H,A} , {A,L,H} , {L,A,H} , {H,A,H} , {A,H,H} };
	const unsigned int edgeCorners[12][2] = { {0,1} , {0,2} , {1,3} , {2,3} , {0,4} , {1,5} , {2,6} , {3,7} , {4,5} , {4,6} , {5,7} , {6,7} };
	const int faces[6][3] = { {A,A,L} , {A,L,A} , {L,A,A} , {H,A,A} , {A,H,A} , {A,A,H} };
	const unsigned int faceCorners[6][4] = { {0,1,2,3} , {0,1,4,5} , {0,2,4,6} , {1,3,5,7} , {2,3,6,7} , {4,5,6,7} };
	for( unsigned int e=0 ; e<12 ; e++ )
	{
		Direction d[3];
		C3::Element< 1 >( e ).directions( d );
		for( int i=0 ; i<3 ; i++ ) EXPECT_EQ( d[i] , edges[e][i] ) << "edge " << e;
		for( unsigned int j=0 ; j<2 ; j++ ) EXPECT_EQ( C3::ElementCorner( C3::Element< 1 >( e ) , j ).index , edgeCorners[e][j] );
	}
	for( unsigned int f=0 ; f<6 ; f++ )
	{
		Direction d[3];
		C3::Element< 2 >( f ).directions( d );
		for( int i=0 ; i<3 ; i++ ) EXPECT_EQ( d[i] , faces[f][i] ) << "face " << f;
		for( unsigned int j=0 ; j<4 ; j++ ) EXPECT_EQ( C3::ElementCorner( C3::Element< 2 >( f ) , j ).index , faceCorners[f][j] );
	}
	const int squareEdges[4][2] = { {A,L} , {L,A} , {H,A} , {A,H} };
	const unsigned int squareEdgeCorners[4][2] = { {0,1} , {0,2} , {1,3} , {2,3} };
	for( unsigned int e=0 ; e<4 ; e++ )
	{
		Direction d[2];
		C2::Element< 1 >( e ).directions( d );
		EXPECT_EQ( d[0] , squareEdges[e][0] );
		EXPECT_EQ( d[1] , squareEdges[e][1] );
		for( unsigned int j=0 ; j<2 ; j++ ) EXPECT_EQ( C2::ElementCorner( C2::Element< 1 >( e ) , j ).index , squareEdgeCorners[e][j] );
	}
	// Corner index = x + 2y + 4z.
	for( unsigned int c=0 ; c<8 ; c++ )
	{
		Direction d[3];
		C3::Element< 0 >( c ).directions( d );
		for( int i=0 ; i<3 ; i++ ) EXPECT_EQ( d[i] , ( ( c>>i ) & 1 ) ? HIGH : LOW );
	}
}

TEST( MarchingCubes , CompositionRoundTrips )
{
	// Elements are numbered in blocks by their direction along the last axis, and the co-index
	// counts inside a block. For edges the LOW and ACROSS blocks hold four each, so HIGH with
	// co-index 3 is 4+4+3 = 11; for faces the blocks hold 1, 4 and 1, which puts HIGH at 5.
	EXPECT_EQ( C3::Element< 1 >( HIGH , 3 ).index , 11u );
	EXPECT_EQ( C3::Element< 1 >( ACROSS , 2 ).index , 6u );
	EXPECT_EQ( C3::Element< 2 >( LOW , 0 ).index , 0u );
	EXPECT_EQ( C3::Element< 2 >( ACROSS , 0 ).index , 1u );
	EXPECT_EQ( C3::Element< 2 >( HIGH , 0 ).index , 5u );
	auto roundTrip = [&]< unsigned int D , unsigned int K >()
	{
		for( unsigned int i=0 ; i<Cube< D >::template ElementCount< K >() ; i++ )
		{
			const typename Cube< D >::template Element< K > e( i );
			EXPECT_EQ( typename Cube< D >::template Element< K >( e.direction() , e.coIndex() ).index , i );
		}
	};
	roundTrip.template operator()< 3 , 0 >() , roundTrip.template operator()< 3 , 1 >() , roundTrip.template operator()< 3 , 2 >() , roundTrip.template operator()< 3 , 3 >();
	roundTrip.template operator()< 2 , 0 >() , roundTrip.template operator()< 2 , 1 >() , roundTrip.template operator()< 2 , 2 >();
}

TEST( MarchingCubesDeathTest , BadDirection )
{
	// A corner cannot run across an axis, so ACROSS is refused for K=0. The " +" in the pattern is
	// a regular expression for one or more spaces and absorbs the indentation.
	EXPECT_EXIT( C3::Element< 0 >( ACROSS , 0 ) , testing::ExitedWithCode( 1 ) , "Sorvane::HyperCube::Cube<3>::Element<0>::_setElement\n +Bad direction: 1" );
	EXPECT_EXIT( C3::Element< 2 >( static_cast< Direction >( 3 ) , 0 ) , testing::ExitedWithCode( 1 ) , "Sorvane::HyperCube::Cube<3>::Element<2>::_setElement\n +Bad direction: 3" );
}

TEST( MarchingCubes , IncidenceTables )
{
	// Literal lists.
	const unsigned int edgeIncident[12] = { 3 , 3 , 2 , 2 , 3 , 2 , 1 , 0 , 1 , 1 , 0 , 0 };
	const unsigned int faceIncident[6] = { 1 , 1 , 1 , 0 , 0 , 0 };
	// Window numbers address a 3x3x3 block as 9x+3y+z, so the cube itself is 13. Here x is the
	// slowest axis, whereas in a corner index it is the lowest bit. Face 3, at high x, is shared
	// with 13+9 = 22.
	const unsigned int faceWindows[6][2] = { {12,13} , {10,13} , {4,13} , {13,22} , {13,16} , {13,14} };
	const unsigned int edgeWindows[12][4] = { {9,12,10,13} , {3,12,4,13} , {12,21,13,22} , {12,15,13,16} , {1,10,4,13} , {10,19,13,22} , {4,13,7,16} , {13,22,16,25} , {10,13,11,14} , {4,13,5,14} , {13,22,14,23} , {13,16,14,17} };
	const unsigned int faceNeighbor[6] = { 12 , 10 , 4 , 22 , 16 , 14 };
	// The values agree with the cross product of a face's two axes in order: face 1 gives x cross
	// z = -y, which points out at low y, while face 0 gives +z at low z, which points in.
	const bool outward[6] = { false , true , false , true , false , true };
	// The face fixed on the later axis comes first, so pairs are not sorted: edge 6 is {L,H,A} and
	// lists face 4 (high y) before face 2 (low x).
	const unsigned int containing[12][2] = { {0,1} , {0,2} , {0,3} , {0,4} , {1,2} , {1,3} , {4,2} , {4,3} , {5,1} , {5,2} , {5,3} , {5,4} };
	// Face 1 is the low-y side of the cube but the high-y side of the neighbour at lower y, hence
	// co-index 3 from slot 0 and 0 from slot 1.
	const unsigned int faceCoincident[6][2] = { {0,0} , {3,0} , {2,1} , {2,1} , {3,0} , {0,0} };
	for( unsigned int c=0 ; c<8 ; c++ ) EXPECT_EQ( C3::IncidentCellIndex( C3::Element< 0 >( c ) ) , 7-c );
	for( unsigned int e=0 ; e<12 ; e++ )
	{
		const C3::Element< 1 > E( e );
		EXPECT_EQ( C3::IncidentCellIndex( E ) , edgeIncident[e] );
		for( unsigned int j=0 ; j<4 ; j++ ) EXPECT_EQ( C3::IncidentCellWindowIndex( E , j ) , edgeWindows[e][j] ) << e << " " << j;
		for( unsigned int k=0 ; k<2 ; k++ ) EXPECT_EQ( C3::ContainingElement( E , k ).index , containing[e][k] );
	}
	for( unsigned int f=0 ; f<6 ; f++ )
	{
		const C3::Element< 2 > F( f );
		EXPECT_EQ( C3::IncidentCellIndex( F ) , faceIncident[f] );
		for( unsigned int j=0 ; j<2 ; j++ ) EXPECT_EQ( C3::IncidentCellWindowIndex( F , j ) , faceWindows[f][j] );
		for( unsigned int j=0 ; j<2 ; j++ ) EXPECT_EQ( C3::CoincidentCoIndex( F , j ) , faceCoincident[f][j] );
		EXPECT_EQ( C3::FaceNeighborWindowIndex( F ) , faceNeighbor[f] );
		EXPECT_EQ( C3::OutwardOriented( F ) , outward[f] );
	}
	EXPECT_EQ( C3::IncidentCellWindowIndex( C3::Element< 3 >( 0u ) , 0 ) , 13u );
	// From slot j the shared point is corner 7-j of that cell, whatever c is, and the co-index
	// keeps its x and y bits: slot 5 sees corner 2, and 3-(5%4) = 2.
	for( unsigned int c=0 ; c<8 ; c++ ) for( unsigned int j=0 ; j<8 ; j++ ) EXPECT_EQ( C3::CoincidentCoIndex( C3::Element< 0 >( c ) , j ) , 3-( j%4 ) );
	const unsigned int sliceEdgeCo[12][4] = { {3,0,3,0} , {2,1,2,1} , {2,1,2,1} , {3,0,3,0} , {3,2,1,0} , {3,2,1,0} , {3,2,1,0} , {3,2,1,0} , {3,0,3,0} , {2,1,2,1} , {2,1,2,1} , {3,0,3,0} };
	for( unsigned int e=0 ; e<12 ; e++ ) for( unsigned int j=0 ; j<4 ; j++ ) EXPECT_EQ( C3::CoincidentCoIndex( C3::Element< 1 >( e ) , j ) , sliceEdgeCo[e][j] );
}

// The incidence tables recomputed from geometry: the j-th sharing cell, at the
// window offset the table gives, really contains the element, and the
// coincident element is the same point set seen from that cell.
TEST( MarchingCubes , IncidenceMatchesGeometry )
{
	auto check = [&]< unsigned int K >()
	{
		for( unsigned int e=0 ; e<C3::ElementCount< K >() ; e++ )
		{
			const C3::Element< K > E( e );
			std::set< std::array< int , 3 > > points;
			for( unsigned int c : CornerSet< 3 , K >( E ) ) points.insert( { int( c&1 ) , int( (c>>1)&1 ) , int( c>>2 ) } );
			bool selfFound = false;
			for( unsigned int j=0 ; j<C3::IncidentCellCount< K >() ; j++ )
			{
				const unsigned int w = C3::IncidentCellWindowIndex( E , j );
				// Undoes 9x+3y+z and recentres each axis to -1, 0 or 1: window 21 becomes
				// (1,0,-1).
				const int o[3] = { int( w/9 )-1 , int( (w/3)%3 )-1 , int( w%3 )-1 };
				if( w==13 ){ EXPECT_EQ( j , C3::IncidentCellIndex( E ) ) ; selfFound = true; }
				std::set< std::array< int , 3 > > seen;
				// The offset brings the other cell's corners into this cube's frame. Edge 0 in
				// slot 0 is seen from window 9, offset (0,-1,-1), as edge 11 with ends (0,1,1) and
				// (1,1,1), which shift back to (0,0,0) and (1,0,0).
				for( unsigned int c : CornerSet< 3 , K >( C3::CoincidentElement( E , j ) ) ) seen.insert( { int( c&1 )+o[0] , int( (c>>1)&1 )+o[1] , int( c>>2 )+o[2] } );
				EXPECT_EQ( seen , points ) << "K " << K << " e " << e << " j " << j;
			}
			EXPECT_TRUE( selfFound );
			// Contains agrees with the corner sets.
			for( unsigned int c=0 ; c<8 ; c++ ) EXPECT_EQ( C3::Contains( E , C3::Element< 0 >( c ) ) , ( CornerSet< 3 , K >( E ).count( c )==1 ) );
		}
	};
	check.template operator()< 0 >() , check.template operator()< 1 >() , check.template operator()< 2 >() , check.template operator()< 3 >();
	// The faces containing an edge contain its corners and are distinct.
	for( unsigned int e=0 ; e<12 ; e++ )
	{
		const C3::Element< 1 > E( e );
		const auto f0 = C3::ContainingElement( E , 0 ) , f1 = C3::ContainingElement( E , 1 );
		EXPECT_NE( f0.index , f1.index );
		for( unsigned int c : CornerSet< 3 , 1 >( E ) ) EXPECT_TRUE( C3::Contains( f0 , C3::Element< 0 >( c ) ) && C3::Contains( f1 , C3::Element< 0 >( c ) ) );
	}
}

TEST( MarchingCubes , ElementMCIndex )
{
	// Corner j of the element supplies bit j of the result. Edge 5 has corners 1 and 5, and 32
	// sets only bit 5, giving 2; face 2 has corners 0, 2, 4, 6, and 80 sets bits 4 and 6, giving
	// 4+8 = 12.
	EXPECT_EQ( C3::ElementMCIndex( C3::Element< 1 >( 5u ) , 32 ) , 2u );
	EXPECT_EQ( C3::ElementMCIndex( C3::Element< 2 >( 2u ) , 80 ) , 12u );
	EXPECT_EQ( C3::ElementMCIndex( C3::Element< 2 >( 0u ) , 165 ) , 5u );
	EXPECT_EQ( C3::ElementMCIndex( C3::Element< 2 >( 5u ) , 165 ) , 10u );
	for( unsigned int m=0 ; m<256 ; m++ )
	{
		EXPECT_EQ( C3::ElementMCIndex( C3::Element< 2 >( 0u ) , m ) , m & 15 );
		EXPECT_EQ( C3::ElementMCIndex( C3::Element< 2 >( 5u ) , m ) , m>>4 );
	}
}

// Every segment joins two edges whose ends differ in sign, each crossed edge is
// used once, and the corners below the iso-value lie to the segment's right.
TEST( MarchingCubes , MarchingSquaresGeometry )
{
	const double mid[4][2] = { {0.5,0} , {0,0.5} , {1,0.5} , {0.5,1} };
	for( unsigned int m=0 ; m<16 ; m++ )
	{
		int segments = 0;
		// A multiset keeps duplicates, so an edge used by two segments would differ from the
		// crossed list below.
		std::multiset< int > used;
		for( int r=0 ; MarchingSquaresSegments[m][r]!=-1 ; r+=2 )
		{
			segments++;
			const int a = MarchingSquaresSegments[m][r] , b = MarchingSquaresSegments[m][r+1];
			used.insert( a ) , used.insert( b );
			auto right = [&]( unsigned int c )
			{
				const double px = c&1 , py = c>>1;
				// The sign of the cross product (b-a) x (p-a) tells the side, negative being
				// right. Going from edge 1 to edge 0, corner 0 gives 0.5*(-0.5) - (-0.5)*0 =
				// -0.25, so it lies on the right.
				return ( mid[b][0]-mid[a][0] )*( py-mid[a][1] ) - ( mid[b][1]-mid[a][1] )*( px-mid[a][0] ) < 0;
			};
			// In a saddle the other segment also cuts off a corner, so one segment alone cannot
			// separate the signs. In case 6 the segment from edge 0 to edge 1 has corner 3 on its
			// right although bit 3 is clear, so the equality used for other cases would fail.
			if( m==6 || m==9 )
			{
				// The corner the segment cuts off is above; both corners below are on its right.
				for( unsigned int c=0 ; c<4 ; c++ )
				{
					const bool common = C2::Contains( C2::Element< 1 >( a ) , C2::Element< 0 >( c ) ) && C2::Contains( C2::Element< 1 >( b ) , C2::Element< 0 >( c ) );
					if( common ){ EXPECT_FALSE( m & ( 1u<<c ) ) ; EXPECT_FALSE( right( c ) ); }
					if( m & ( 1u<<c ) ){ EXPECT_TRUE( right( c ) ) << "case " << m << " corner " << c; }
				}
			}
			else for( unsigned int c=0 ; c<4 ; c++ ) EXPECT_EQ( right( c ) , ( m & ( 1u<<c ) )!=0 ) << "case " << m << " corner " << c;
		}
		std::multiset< int > crossed;
		for( unsigned int e=0 ; e<4 ; e++ )
		{
			const unsigned int em = C2::ElementMCIndex( C2::Element< 1 >( e ) , m );
			// The edge's two corner bits give 1 or 2 exactly when its ends differ; 0 and 3 mean no
			// crossing.
			if( em==1 || em==2 ) crossed.insert( static_cast< int >( e ) );
		}
		EXPECT_EQ( used , crossed ) << "case " << m;
		EXPECT_EQ( segments , ( m==0 || m==15 ) ? 0 : ( m==6 || m==9 ) ? 2 : 1 );
		for( int r=0 ; r<5 ; r++ )
		{
			if( MarchingSquaresSegments[m][r]!=-1 ) continue;
			for( int q=r ; q<5 ; q++ ) EXPECT_EQ( MarchingSquaresSegments[m][q] , -1 );
			break;
		}
	}
	// The saddles join the two corners below through the middle.
	EXPECT_EQ( std::vector< int >( MarchingSquaresSegments[6] , MarchingSquaresSegments[6]+4 ) , ( std::vector< int >{ 0 , 1 , 3 , 2 } ) );
	// Edges 1 and 3 meet at corner 2, edges 2 and 0 at corner 1: those two are cut off, and
	// corners 0 and 3 stay joined.
	EXPECT_EQ( std::vector< int >( MarchingSquaresSegments[9] , MarchingSquaresSegments[9]+4 ) , ( std::vector< int >{ 1 , 3 , 2 , 0 } ) );
}
