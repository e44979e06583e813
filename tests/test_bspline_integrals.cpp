// Exact 1-D product integrals and the per-depth integral tables, checked
// against quadrature of an independently built folded basis and against the
// closed forms of the basis.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "BSplineEvaluationData.h"
#include "test_bspline_oracle.h"

using namespace Sorvane;

namespace
{
	// An empty tag that carries two signatures and two derivative orders as a type, so that test
	// cases can be kept in a type list.
	template< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 > struct Pair {};

	// Every signature pair and derivative pair the integrators use, per
	// signature: the system, the divergence with the normal field (both ways)
	// and the support weights against the degree-0 basis.
	template< typename C > using PairsOf = ConfigList<
		Pair< C::S , C::S , 0 , 0 > , Pair< C::S , C::S , 0 , 1 > , Pair< C::S , C::S , 1 , 0 > , Pair< C::S , C::S , 1 , 1 > ,
		Pair< C::S , C::NormalS , 0 , 0 > , Pair< C::S , C::NormalS , 1 , 0 > , Pair< C::NormalS , C::S , 0 , 0 > , Pair< C::NormalS , C::S , 0 , 1 > ,
		Pair< C::S , 0 , 0 , 0 > , Pair< 0 , C::S , 0 , 0 > >;

	using UsedPairs = ExpandConfigs< PairsOf , AllSignatures >;

	// Calls f once per type in the list, in list order, with a default-made value of that type.
	// The values hold no data; f reads the template arguments off their type.
	template< typename List , typename F >
	void ForEach( F f ){ [&]< typename ... Cases >( ConfigList< Cases ... > ){ ( f( Cases{} ) , ... ); }( List{} ); }

	constexpr int MaxTestDepth = 6;

	// Dot of every valid pair whose relative position lies in the window or up to
	// three positions beyond it, against quadrature of the folded oracle basis.
	template< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 >
	int CheckDotAgainstOracle( int d , bool child , std::ostringstream &log )
	{
		using Data = BSplineIntegrationData< S1 , S2 >;
		const int d2 = child ? d+1 : d;
		const int ws = child ? Data::ChildWindowStart : Data::SameWindowStart , we = child ? Data::ChildWindowEnd : Data::SameWindowEnd;
		// The second functions are sampled once per call and reused for every first function. Both
		// operands are sampled with the finer depth d2 as last argument, so that their samples
		// match up in Integral.
		std::map< int , BSplineOracle::Sampled > second;
		for( int o2=FEMSignature< S2 >::Begin( d2 ) ; o2<FEMSignature< S2 >::End( d2 ) ; o2++ ) second.emplace( o2 , BSplineOracle::Sampled( S2 , d2 , o2 , D2 , d2 ) );
		int failures = 0;
		for( int o1=FEMSignature< S1 >::Begin( d ) ; o1<FEMSignature< S1 >::End( d ) ; o1++ )
		{
			const BSplineOracle::Sampled first( S1 , d , o1 , D1 , d2 );
			// A parent at o1 has its children around 2*o1 at the next depth, so window positions
			// are counted from there: for o1 = 7, child 13 is position -1.
			const int base = child ? 2*o1 : o1;
			for( auto &[ o2 , f2 ] : second )
			{
				// Pairs up to three positions beyond the window stay in the check, since the
				// window is right only if the integrals next to it vanish. Pairs farther off are
				// skipped to save time.
				if( o2-base<ws-3 || o2-base>we+3 ) continue;
				const double expected = BSplineOracle::Integral( first , f2 );
				const double got = Data::template Dot< D1 , D2 >( d , o1 , d2 , o2 );
				// The tolerance is absolute for integrals up to 1 in size and relative above that,
				// because derivative products grow with depth. Written as a negation, the test
				// also counts a NaN as a failure.
				if( !( std::fabs( got-expected )<=1e-11*std::max( 1. , std::fabs( expected ) ) ) )
				{
					if( failures++<5 ) log << "Dot<" << S1 << "," << S2 << "," << D1 << "," << D2 << ">(" << d << "," << o1 << "," << d2 << "," << o2 << ") = " << got << " , quadrature " << expected << "\n";
				}
			}
		}
		return failures;
	}
}

TEST( BSplineDot , MatchesQuadratureOfFoldedBasisForEveryPairAndDepth )
{
	ForEach< UsedPairs >( [&]( auto c )
	{
		// The inner lambda is called at once with the tag, which lets the compiler deduce the four
		// template arguments from its type.
		[&]< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 >( Pair< S1 , S2 , D1 , D2 > )
		{
			for( int d=0 ; d<=MaxTestDepth ; d++ ) for( bool child : { false , true } )
			{
				std::ostringstream log;
				const int failures = CheckDotAgainstOracle< S1 , S2 , D1 , D2 >( d , child , log );
				EXPECT_EQ( failures , 0 ) << log.str();
			}
		}( c );
	} );
}

namespace
{
	// The same kind of tag as Pair. D1 and D2 are now the highest orders the table stores, and
	// Child chooses between partners at the same depth and one depth finer.
	template< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 , bool Child > struct TableCase {};

	template< typename C > using TablesOf = ConfigList<
		TableCase< C::S , C::S , 1 , 1 , false > , TableCase< C::S , C::S , 1 , 1 , true > ,
		TableCase< C::S , C::NormalS , 1 , 0 , false > , TableCase< C::S , C::NormalS , 1 , 0 , true > , TableCase< C::NormalS , C::S , 0 , 1 , true > ,
		TableCase< C::S , 0 , 0 , 0 , false > , TableCase< C::S , 0 , 0 , 0 , true > , TableCase< 0 , C::S , 0 , 0 , true > >;
	using UsedTables = ExpandConfigs< TablesOf , AllSignatures >;

	// Turns run-time derivative orders into the template arguments Dot needs. The compile-time
	// conditions keep orders above D1 or D2 from being instantiated. Orders with no branch give
	// NAN, which compares unequal to everything and so makes the caller report a failure.
	template< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 >
	double DotAny( int j1 , int j2 , int d1 , int o1 , int d2 , int o2 )
	{
		using Data = BSplineIntegrationData< S1 , S2 >;
		if( j1==0 && j2==0 ) return Data::template Dot< 0 , 0 >( d1 , o1 , d2 , o2 );
		if constexpr( D2>0 ) if( j1==0 && j2==1 ) return Data::template Dot< 0 , 1 >( d1 , o1 , d2 , o2 );
		if constexpr( D1>0 ) if( j1==1 && j2==0 ) return Data::template Dot< 1 , 0 >( d1 , o1 , d2 , o2 );
		if constexpr( D1>0 && D2>0 ) return Data::template Dot< 1 , 1 >( d1 , o1 , d2 , o2 );
		return NAN;
	}

	// Every lookup, valid or not, in the window or up to three positions beyond it,
	// against Dot: the same value bit for bit, or 0 for invalid offsets.
	template< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 , bool Child , typename Table >
	int CheckTable( const Table &table , int d , std::ostringstream &log )
	{
		using Data = BSplineIntegrationData< S1 , S2 >;
		const int d2 = Child ? d+1 : d;
		const int ws = Child ? Data::ChildWindowStart : Data::SameWindowStart , we = Child ? Data::ChildWindowEnd : Data::SameWindowEnd;
		int failures = 0;
		// Two offsets on either side of the valid range are included, and the partners below may
		// be invalid too. Such lookups must give 0 even where Dot itself is not asked.
		for( int o1=FEMSignature< S1 >::Begin( d )-2 ; o1<FEMSignature< S1 >::End( d )+2 ; o1++ )
		{
			const int base = Child ? 2*o1 : o1;
			for( int o2=base+ws-3 ; o2<=base+we+3 ; o2++ ) for( int j1=0 ; j1<=(int)D1 ; j1++ ) for( int j2=0 ; j2<=(int)D2 ; j2++ )
			{
				const bool valid = FEMSignature< S1 >::IsValidOffset( d , o1 ) && FEMSignature< S2 >::IsValidOffset( d2 , o2 );
				const double expected = valid ? DotAny< S1 , S2 , D1 , D2 >( j1 , j2 , d , o1 , d2 , o2 ) : 0.;
				const double got = table.dot( o1 , o2 , j1 , j2 );
				// The comparison is exact on purpose: a table lookup stands in for a call of Dot,
				// so not even a rounding difference is accepted.
				if( got!=expected && failures++<5 )
					log << ( Child ? "Child" : "" ) << "IntegralTable<" << S1 << "," << S2 << "><" << D1 << "," << D2 << "> depth " << d << " dot(" << o1 << "," << o2 << "," << j1 << "," << j2 << ") = " << got << " , Dot " << expected << "\n";
			}
		}
		return failures;
	}
}

TEST( BSplineIntegralTables , EveryLookupEqualsDotAtEveryDepth )
{
	ForEach< UsedTables >( [&]( auto c )
	{
		[&]< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 , bool Child >( TableCase< S1 , S2 , D1 , D2 , Child > )
		{
			using Data = BSplineIntegrationData< S1 , S2 >;
			using Table = std::conditional_t< Child , typename Data::template ChildIntegralTable< D1 , D2 > , typename Data::template IntegralTable< D1 , D2 > >;
			// One table object serves all depths of the loop, so a refill must also overwrite or
			// mask what the previous depth left.
			Table table;
			// Deepening, then refilling shallower depths over deeper contents
			for( int d : { 0 , 1 , 2 , 3 , 4 , 5 , 6 , 2 , 0 } )
			{
				table.set( d );
				std::ostringstream log;
				const int failures = CheckTable< S1 , S2 , D1 , D2 , Child >( table , d , log );
				EXPECT_EQ( failures , 0 ) << log.str();
			}
		}( c );
	} );
}

TEST( BSplineIntegralTables , UnfilledTablesReadAsZero )
{
	// Integrators leave their child tables unset at depth 0; reads must be defined.
	BSplineIntegrationData< 6 , 6 >::ChildIntegralTable< 1 , 1 > child;
	BSplineIntegrationData< 8 , 0 >::IntegralTable< 0 , 0 > same;
	for( int o1=-2 ; o1<=2 ; o1++ ) for( int o2=-4 ; o2<=5 ; o2++ )
	{
		// These tables are read without any call of set. The offsets include negative ones and
		// partners outside the child window.
		for( int j1=0 ; j1<=1 ; j1++ ) for( int j2=0 ; j2<=1 ; j2++ ) EXPECT_EQ( child.dot( o1 , o2 , j1 , j2 ) , 0. );
		EXPECT_EQ( same.dot( o1 , o2 , 0 , 0 ) , 0. );
	}
}

TEST( BSplineIntegralTables , ShapesOfEveryIntegratorTable )
{
	// { classes , same-depth window , child window } of the key-partner pair
	struct Shape { int classes , same , child; };
	// Reads the compile-time sizes of a signature pair into plain integers, so that the checks can
	// be written as rows of numbers.
	auto shape = []< unsigned int S1 , unsigned int S2 >( void ){ using D = BSplineIntegrationData< S1 , S2 > ; return Shape{ D::Classes , D::SameWindowSize , D::ChildWindowSize }; };
	auto expect = [&]( Shape s , int classes , int same , int child , const char *name )
	{
		EXPECT_EQ( s.classes , classes ) << name;
		// A same-depth size of 0 in a row means that the pair's same-depth window is not checked;
		// it does not say that the window is empty.
		if( same ){ EXPECT_EQ( s.same , same ) << name; }
		EXPECT_EQ( s.child , child ) << name;
	};
	// System tables
	expect( shape.operator()< 3 , 3 >() , 5 , 3 , 5 , "(3,3)" );
	expect( shape.operator()< 5 , 5 >() , 5 , 3 , 5 , "(5,5)" );
	expect( shape.operator()< 4 , 4 >() , 3 , 3 , 5 , "(4,4)" );
	// A degree-2 function spans three cells, so same-depth partners overlap it at positions -2 to
	// 2, five in all, and children at -3 to 4, eight in all.
	expect( shape.operator()< 6 , 6 >() , 9 , 5 , 8 , "(6,6)" );
	expect( shape.operator()< 7 , 7 >() , 7 , 5 , 8 , "(7,7)" );
	expect( shape.operator()< 8 , 8 >() , 7 , 5 , 8 , "(8,8)" );
	// Divergence tables and their swapped child tables
	expect( shape.operator()< 3 , 6 >() , 7 , 4 , 6 , "(3,6)" );
	expect( shape.operator()< 6 , 3 >() , 7 , 0 , 7 , "(6,3)" );
	expect( shape.operator()< 4 , 8 >() , 5 , 4 , 6 , "(4,8)" );
	expect( shape.operator()< 8 , 4 >() , 5 , 0 , 7 , "(8,4)" );
	expect( shape.operator()< 5 , 7 >() , 7 , 4 , 6 , "(5,7)" );
	expect( shape.operator()< 7 , 5 >() , 5 , 0 , 7 , "(7,5)" );
	expect( shape.operator()< 7 , 8 >() , 7 , 5 , 8 , "(7,8)" );
	expect( shape.operator()< 8 , 7 >() , 7 , 5 , 8 , "(8,7)" );
	// Support-weight tables
	expect( shape.operator()< 3 , 0 >() , 3 , 2 , 4 , "(3,0)" );
	expect( shape.operator()< 4 , 0 >() , 1 , 2 , 4 , "(4,0)" );
	expect( shape.operator()< 6 , 0 >() , 5 , 3 , 6 , "(6,0)" );
	expect( shape.operator()< 7 , 0 >() , 3 , 3 , 6 , "(7,0)" );
	// A single cell splits in two at the next depth and meets three child hats, at its ends and
	// its middle. For degree 2 below it meets four children, -1 to 2.
	expect( shape.operator()< 0 , 3 >() , 3 , 0 , 3 , "(0,3)" );
	expect( shape.operator()< 0 , 4 >() , 3 , 0 , 3 , "(0,4)" );
	expect( shape.operator()< 0 , 6 >() , 5 , 0 , 4 , "(0,6)" );
	expect( shape.operator()< 0 , 8 >() , 5 , 0 , 4 , "(0,8)" );
	// Two orders times two orders times 9 classes times 5 positions make 180 values. The next two
	// are 2*2*3*5 = 60 and 2*2*9*8 = 288, so the storage does not grow with depth.
	EXPECT_EQ( sizeof( BSplineIntegrationData< 6 , 6 >::IntegralTable< 1 , 1 >::values ) , 180*sizeof(double) );
	EXPECT_EQ( sizeof( BSplineIntegrationData< 4 , 4 >::ChildIntegralTable< 1 , 1 >::values ) , 60*sizeof(double) );
	EXPECT_EQ( sizeof( BSplineIntegrationData< 6 , 6 >::ChildIntegralTable< 1 , 1 >::values ) , 288*sizeof(double) );
}

namespace
{
	struct ClosedForm { const char *name; double got , expected; };
	void ExpectClosedForms( const std::vector< ClosedForm > &forms )
	{
		// Absolute tolerance for small expected values, relative for large ones, so that integrals
		// scaled by 2^d are not held to more digits than they have.
		for( const ClosedForm &f : forms ) EXPECT_NEAR( f.got , f.expected , 1e-13*std::max( 1. , std::fabs( f.expected ) ) ) << f.name;
	}
	template< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 >
	double Dot( int d1 , int o1 , int d2 , int o2 ){ return BSplineIntegrationData< S1 , S2 >::template Dot< D1 , D2 >( d1 , o1 , d2 , o2 ); }
}

TEST( BSplineDot , ClosedFormsOfStiffnessAndMassIntegrals )
{
	// Offset 7 of 16 cells keeps the function and its tested partners clear of the boundary
	// images. With cell width ir = 1/r, a product of two values scales with ir, of two slopes with
	// r, and of one value and one slope not at all.
	const int d = 4 , o = 7;
	const double r = 16 , ir = 1./16;
	std::vector< ClosedForm > f;
	// Degree-2 interior stiffness 2^d (1,-1/3,-1/6,0) under every boundary type
	const double stiff2[] = { 1 , -1./3 , -1./6 , 0 };
	// At m = 3 the supports only touch, so the integral is 0. S 7 uses partners on the left
	// instead of the right, which also tests the symmetry.
	for( int m=0 ; m<=3 ; m++ )
	{
		f.push_back( { "stiffness 6" , Dot<6,6,1,1>( d , o , d , o+m ) , r*stiff2[m] } );
		f.push_back( { "stiffness 7" , Dot<7,7,1,1>( d , o , d , o-m ) , r*stiff2[m] } );
		f.push_back( { "stiffness 8" , Dot<8,8,1,1>( d , o , d , o+m ) , r*stiff2[m] } );
	}
	const double stiff1[] = { 2 , -1 , 0 };
	// A hat has slope r and -r over two cells of width 1/r, so its own stiffness is 2*r*r/r = 2r.
	// A neighbour shares one cell with opposite slopes, which gives -r.
	for( int m=0 ; m<=2 ; m++ ) for( double v : { Dot<3,3,1,1>( d , o , d , o+m ) , Dot<4,4,1,1>( d , o , d , o-m ) , Dot<5,5,1,1>( d , o , d , o+m ) } ) f.push_back( { "stiffness 1" , v , r*stiff1[m] } );
	// Parent-child stiffness
	const double pc2[] = { -1./24 , -5./24 , -1./8 , 3./8 , 3./8 , -1./8 , -5./24 , -1./24 };
	// The eight factors sum to 0: the child functions add up to a constant, whose derivative is
	// zero.
	for( int m=-3 ; m<=4 ; m++ ) f.push_back( { "parent-child stiffness 6" , Dot<6,6,1,1>( d , o , d+1 , 2*o+m ) , 2*r*pc2[m+3] } );
	const double pc1[] = { -0.5 , 0 , 1 , 0 , -0.5 };
	// The child on the parent's peak gives 2*(2r*r)/(2r) = 2r. Children at m = -1 and 1 lie on a
	// straight stretch of the parent, so their rising and falling halves cancel. At m = -2 and 2
	// only half of the child overlaps, which gives -r.
	for( int m=-2 ; m<=2 ; m++ ) f.push_back( { "parent-child stiffness 3" , Dot<3,3,1,1>( d , o , d+1 , 2*o+m ) , 2*r*pc1[m+2] } );
	// Mixed orders
	const double mixed6[] = { 1./24 , 5./12 , 0 , -5./12 , -1./24 };
	const double mixed36[] = { 1./6 , 0.5 , -0.5 , -1./6 , 0 };
	for( int m=-2 ; m<=2 ; m++ )
	{
		f.push_back( { "(6,6) (1,0)" , Dot<6,6,1,0>( d , o , d , o+m ) , mixed6[m+2] } );
		// Moving the derivative to the other factor flips the sign. This holds without an end term
		// because interior functions are zero at 0 and 1.
		f.push_back( { "(6,6) (0,1)" , Dot<6,6,0,1>( d , o , d , o+m ) , -mixed6[m+2] } );
		// The degree-1 function is centred on a node and the degree-2 one on a cell, so the
		// overlap runs from -2 to 1 and is not symmetric in m; at m = 2 the supports no longer
		// meet.
		f.push_back( { "(3,6) (1,0)" , Dot<3,6,1,0>( d , o , d , o+m ) , mixed36[m+2] } );
	}
	// The four mass factors sum to 1, since the degree-2 functions add up to 1 and the hat's whole
	// integral is one cell width.
	const double mass48[] = { 1./24 , 11./24 , 11./24 , 1./24 } , deriv48[] = { 1./6 , 0.5 , -0.5 , -1./6 };
	for( int m=-2 ; m<=1 ; m++ )
	{
		f.push_back( { "(4,8) (0,0)" , Dot<4,8,0,0>( d , o , d , o+m ) , ir*mass48[m+2] } );
		f.push_back( { "(4,8) (1,0)" , Dot<4,8,1,0>( d , o , d , o+m ) , deriv48[m+2] } );
	}
	// Interior self integrals
	f.push_back( { "mass 6" , Dot<6,6,0,0>( d , o , d , o ) , ir*11./20 } );
	f.push_back( { "mass 3" , Dot<3,3,0,0>( d , o , d , o ) , ir*2./3 } );
	// The integral of f*f' is half the change of f*f, which is 0 for a function that vanishes at
	// both ends of its support.
	f.push_back( { "(7,7) (0,1) interior" , Dot<7,7,0,1>( d , o , d , o ) , 0 } );
	f.push_back( { "(5,5) (1,0) interior" , Dot<5,5,1,0>( d , o , d , o ) , 0 } );
	const double pcMass[] = { 49./160 , 101./160 , 101./160 , 49./160 };
	for( int c=1 ; c<=4 ; c++ ) f.push_back( { "(6,6) parent-child mass" , Dot<6,6,0,0>( 2 , 1 , 3 , c ) , pcMass[c-1]/8 } );
	// Boundary functions: offset 0 with itself at depth d
	f.push_back( { "S6 offset 0 mass" , Dot<6,6,0,0>( d , 0 , d , 0 ) , ir/2 } );
	// Cell 0 holds the middle piece minus the mirrored end piece: 9/20+1/20-2*13/120 = 17/60. Cell
	// 1 adds 1/20, which makes 1/3. For S 8 the cross term is added instead, 43/60+1/20 = 23/30,
	// and without an image S 6 has 1/2.
	f.push_back( { "S7 offset 0 mass" , Dot<7,7,0,0>( d , 0 , d , 0 ) , ir/3 } );
	f.push_back( { "S8 offset 0 mass" , Dot<8,8,0,0>( d , 0 , d , 0 ) , ir*23./30 } );
	f.push_back( { "S3 offset 0 mass" , Dot<3,3,0,0>( d , 0 , d , 0 ) , ir/3 } );
	f.push_back( { "S5 offset 0 mass" , Dot<5,5,0,0>( d , 0 , d , 0 ) , ir/3 } );
	f.push_back( { "S4 offset 0 mass" , Dot<4,4,0,0>( d , 0 , d , 0 ) , 0 } );
	f.push_back( { "S6 offset 0 stiffness" , Dot<6,6,1,1>( d , 0 , d , 0 ) , r*2./3 } );
	f.push_back( { "S8 offset 0 stiffness" , Dot<8,8,1,1>( d , 0 , d , 0 ) , r*2./3 } );
	// In cell 0 the Dirichlet slope is 2-3u in units of r, whose square integrates to 1; the end
	// piece in cell 1 adds 1/3. For Neumann the slope is -u and both cells give 1/3, hence 2/3.
	f.push_back( { "S7 offset 0 stiffness" , Dot<7,7,1,1>( d , 0 , d , 0 ) , r*4./3 } );
	f.push_back( { "S3 offset 0 stiffness" , Dot<3,3,1,1>( d , 0 , d , 0 ) , r } );
	f.push_back( { "S5 offset 16 stiffness" , Dot<5,5,1,1>( d , 16 , d , 16 ) , r } );
	f.push_back( { "S4 offset 0 stiffness" , Dot<4,4,1,1>( d , 0 , d , 0 ) , 0 } );
	f.push_back( { "S4 offset 16 with offset 15" , Dot<4,4,1,1>( d , 16 , d , 15 ) , 0 } );
	// This equals -f(0)*f(0)/2, as the function has died out before x = 1. With f(0) = 1 for S 3,
	// S 5 and S 8 it is -1/2, with f(0) = 1/2 for S 6 it is -1/8, and with f(0) = 0 for S 7 it is
	// 0.
	f.push_back( { "S3 offset 0 (0,1)" , Dot<3,3,0,1>( d , 0 , d , 0 ) , -0.5 } );
	f.push_back( { "S5 offset 0 (0,1)" , Dot<5,5,0,1>( d , 0 , d , 0 ) , -0.5 } );
	f.push_back( { "S8 offset 0 (0,1)" , Dot<8,8,0,1>( d , 0 , d , 0 ) , -0.5 } );
	f.push_back( { "S6 offset 0 (0,1)" , Dot<6,6,0,1>( d , 0 , d , 0 ) , -1./8 } );
	f.push_back( { "S7 offset 0 (0,1)" , Dot<7,7,0,1>( d , 0 , d , 0 ) , 0 } );
	f.push_back( { "S4 offset 1 (0,1)" , Dot<4,4,0,1>( d , 0 , d , 0 ) , 0 } );
	// Depth 2 and shallower
	f.push_back( { "depth 2 Dirichlet" , Dot<7,7,1,1>( 2 , 0 , 2 , 0 ) , 16./3 } );
	// The same boundary factors as at depth 4, now with r = 4: 4*2/3 = 8/3. Offset -1 keeps one
	// end piece in the domain, which gives 4*1/3.
	f.push_back( { "depth 2 Neumann" , Dot<8,8,1,1>( 2 , 0 , 2 , 0 ) , 8./3 } );
	f.push_back( { "depth 2 free" , Dot<6,6,1,1>( 2 , 0 , 2 , 0 ) , 8./3 } );
	f.push_back( { "depth 2 free offset -1" , Dot<6,6,1,1>( 2 , -1 , 2 , -1 ) , 4./3 } );
	// At depth 0 the folded Neumann function is the constant 1, so its slope is zero.
	f.push_back( { "depth 0 Neumann" , Dot<8,8,1,1>( 0 , 0 , 0 , 0 ) , 0 } );
	// At depth 0 the folded Dirichlet function is 2x(1-x). Its slope 2-4x squared integrates to
	// 4/3, and on the next line the integral of the slope itself is 0.
	f.push_back( { "depth 0 Dirichlet" , Dot<7,7,1,1>( 0 , 0 , 0 , 0 ) , 4./3 } );
	f.push_back( { "depth 0 <8,7,0,1>" , Dot<8,7,0,1>( 0 , 0 , 0 , 0 ) , 0 } );
	f.push_back( { "<4,8,1,0> same depth" , Dot<4,8,1,0>( 2 , 1 , 2 , 0 ) , 2./3 } );
	f.push_back( { "<4,8,1,0> child" , Dot<4,8,1,0>( 2 , 1 , 3 , 0 ) , 0.5 } );
	f.push_back( { "boundary parent-child Dirichlet" , Dot<7,7,1,1>( 1 , 0 , 2 , 0 ) , 2 } );
	f.push_back( { "boundary parent-child Neumann" , Dot<8,8,1,1>( 1 , 0 , 2 , 0 ) , 1 } );
	f.push_back( { "boundary parent-child free" , Dot<6,6,1,1>( 1 , 0 , 2 , 0 ) , 2./3 } );
	ExpectClosedForms( f );
}

TEST( BSplineDot , IntegralsAgainstTheCellIndicators )
{
	const int d = 4 , o = 7;
	const double ir = 1./16;
	std::vector< ClosedForm > f;
	const double interior2[] = { 1./6 , 2./3 , 1./6 };
	// The third value has the operands the other way round, with the cell first, so the cell's
	// offset moves to the first argument.
	for( int m=-1 ; m<=1 ; m++ ) for( double v : { Dot<6,0,0,0>( d , o , d , o+m ) , Dot<7,0,0,0>( d , o , d , o+m ) , Dot<0,8,0,0>( d , o+m , d , o ) } ) f.push_back( { "degree 2 vs cells" , v , ir*interior2[m+1] } );
	for( int m=-1 ; m<=0 ; m++ ) for( double v : { Dot<3,0,0,0>( d , o , d , o+m ) , Dot<4,0,0,0>( d , o , d , o+m ) , Dot<0,5,0,0>( d , o+m , d , o ) } ) f.push_back( { "degree 1 vs cells" , v , ir*0.5 } );
	f.push_back( { "S6 offset 0 cell 0" , Dot<6,0,0,0>( d , 0 , d , 0 ) , ir*2./3 } );
	f.push_back( { "S6 offset 0 cell 1" , Dot<6,0,0,0>( d , 0 , d , 1 ) , ir/6 } );
	// The image takes away what the end piece has in cell 0: 2/3-1/6 = 1/2. For S 8 it is added,
	// 2/3+1/6 = 5/6.
	f.push_back( { "S7 offset 0 cell 0" , Dot<7,0,0,0>( d , 0 , d , 0 ) , ir/2 } );
	f.push_back( { "S7 offset 0 cell 1" , Dot<7,0,0,0>( d , 0 , d , 1 ) , ir/6 } );
	f.push_back( { "S8 offset 0 cell 0" , Dot<8,0,0,0>( d , 0 , d , 0 ) , ir*5./6 } );
	f.push_back( { "S8 offset 0 cell 1" , Dot<8,0,0,0>( d , 0 , d , 1 ) , ir/6 } );
	f.push_back( { "S3 offset 0 cell 0" , Dot<3,0,0,0>( d , 0 , d , 0 ) , ir/2 } );
	f.push_back( { "S5 offset 0 cell 0" , Dot<5,0,0,0>( d , 0 , d , 0 ) , ir/2 } );
	f.push_back( { "S4 offset 0 cell 0" , Dot<4,0,0,0>( d , 0 , d , 0 ) , 0 } );
	f.push_back( { "S6 offset -1 cell 0" , Dot<6,0,0,0>( d , -1 , d , 0 ) , ir/6 } );
	f.push_back( { "cell outside" , Dot<6,0,0,0>( d , 0 , d , -1 ) , 0 } );
	f.push_back( { "cell apart" , Dot<6,0,0,0>( d , o , d , o+2 ) , 0 } );
	// These are mean values over child cells, to be multiplied by the child width 1/8. The four
	// sum to 2 and so do the six, and 2/8 = 1/4 is the whole integral of a function at depth 2.
	const double child4[] = { 0.25 , 0.75 , 0.75 , 0.25 } , child7[] = { 1./24 , 7./24 , 2./3 , 2./3 , 7./24 , 1./24 };
	for( int c=0 ; c<4 ; c++ ) f.push_back( { "S4 offset 1 vs child cells" , Dot<4,0,0,0>( 2 , 1 , 3 , c ) , child4[c]/8 } );
	for( int c=0 ; c<6 ; c++ ) f.push_back( { "S7 offset 1 vs child cells" , Dot<7,0,0,0>( 2 , 1 , 3 , c ) , child7[c]/8 } );
	// A function's cell integrals sum to its whole integral
	double sum = 0;
	// Cells that the function does not reach add 0, so the sum over all 16 is its full integral,
	// one cell width.
	for( int c=0 ; c<16 ; c++ ) sum += Dot<8,0,0,0>( d , o , d , c );
	f.push_back( { "sum over cells" , sum , ir } );
	// Swapped operands
	for( int c=-1 ; c<=17 ; c++ ) f.push_back( { "swapped" , Dot<0,6,0,0>( d-1 , c/2 , d , c ) , Dot<6,0,0,0>( d , c , d-1 , c/2 ) } );
	ExpectClosedForms( f );
}

TEST( BSplineIntegralTables , InteriorAndBoundaryClassValues )
{
	const int d = 5;
	const double r = 32 , ir = 1./32;
	BSplineIntegrationData< 7 , 7 >::IntegralTable< 1 , 1 > t7;
	BSplineIntegrationData< 8 , 8 >::IntegralTable< 1 , 1 > t8;
	BSplineIntegrationData< 3 , 3 >::IntegralTable< 1 , 1 > t3;
	t7.set( d ) , t8.set( d ) , t3.set( d );
	// The interior class is stored at index BoundaryClasses, right behind the classes of the left
	// end, so the raw tables can be read there directly.
	const int interior7 = BSplineIntegrationData< 7 , 7 >::BoundaryClasses , interior3 = BSplineIntegrationData< 3 , 3 >::BoundaryClasses;
	const double stiff[] = { -1./6 , -1./3 , 1 , -1./3 , -1./6 } , mass[] = { 1./120 , 13./60 , 11./20 , 13./60 , 1./120 };
	// Window slot w stands for the partner at position w-2, so slot 2 is the function with itself.
	for( int w=0 ; w<5 ; w++ )
	{
		EXPECT_NEAR( t7.values[1][1][interior7][w] , r*stiff[w] , 1e-12 );
		EXPECT_NEAR( t7.values[0][0][interior7][w] , ir*mass[w] , 1e-15 );
		// Away from the ends the boundary type has no influence, so both tables must hold
		// identical numbers. Class 0 after the loop belongs to the left end, where the diagonal
		// differs: 4/3 against 2/3 times r.
		EXPECT_EQ( t7.values[1][1][interior7][w] , t8.values[1][1][interior7][w] );
	}
	EXPECT_NE( t7.values[1][1][0][2] , t8.values[1][1][0][2] );
	const double mass1[] = { 1./6 , 2./3 , 1./6 } , stiff1[] = { -1 , 2 , -1 };
	for( int w=0 ; w<3 ; w++ )
	{
		EXPECT_NEAR( t3.values[0][0][interior3][w] , ir*mass1[w] , 1e-15 );
		EXPECT_NEAR( t3.values[1][1][interior3][w] , r*stiff1[w] , 1e-12 );
	}
	// The 3-D Laplacian diagonal of an interior degree-1 function: 3 * K * M^2 = 8/(3*2^d)
	const double k = t3.dot( 9 , 9 , 1 , 1 ) , m = t3.dot( 9 , 9 , 0 , 0 );
	EXPECT_NEAR( 3*k*m*m , 8./( 3*r ) , 1e-15 );
	// Partners one beyond the window and invalid first offsets
	BSplineIntegrationData< 3 , 6 >::IntegralTable< 1 , 0 > t36;
	t36.set( d );
	// The window of (3,6) ends at position 1, so partner 12 of function 10 is one beyond it. For
	// (7,7) below it ends at 2, and partner 13 is likewise just outside.
	EXPECT_EQ( t36.dot( 10 , 12 , 1 , 0 ) , 0. );
	EXPECT_EQ( t7.dot( 10 , 13 , 1 , 1 ) , 0. );
	// At depth 5 the S 7 offsets end at 31. Partner 31 lies within the window of 32, so only the
	// check of the first offset can make this 0.
	EXPECT_EQ( t7.dot( 32 , 31 , 1 , 1 ) , 0. );
	EXPECT_EQ( t7.dot( 5 , 32 , 0 , 0 ) , 0. );
	BSplineIntegrationData< 4 , 4 >::IntegralTable< 1 , 1 > t4;
	t4.set( d );
	// Offset 0 is an end node and not a valid S 4 function; the two calls put it first as the key
	// and then as the partner.
	EXPECT_EQ( t4.dot( 0 , 1 , 1 , 1 ) , 0. );
	EXPECT_EQ( t4.dot( 1 , 0 , 1 , 1 ) , 0. );
	BSplineIntegrationData< 6 , 6 >::IntegralTable< 1 , 1 > t6;
	t6.set( d );
	// The free degree-2 basis starts at offset -1 and ends at 32 here. Offset -2 must read as 0,
	// while the two outermost valid functions must not.
	EXPECT_EQ( t6.dot( -2 , -1 , 1 , 1 ) , 0. );
	EXPECT_NE( t6.dot( -1 , -1 , 1 , 1 ) , 0. );
	EXPECT_NE( t6.dot( 32 , 32 , 0 , 0 ) , 0. );
	// At depth 0 no S = 4 function exists
	t4.set( 0 );
	for( int o1=-1 ; o1<=2 ; o1++ ) for( int o2=-1 ; o2<=2 ; o2++ ) EXPECT_EQ( t4.dot( o1 , o2 , 1 , 1 ) , 0. );
}

TEST( BSplineDot , ComponentProductIntegrals )
{
	// Each array holds (first degree + 1)*(second degree + 1) entries, with the first component as
	// the row.
	double t11[4] , t21[6] , t12[6] , t20[3] , t22[9] , t00[1];
	using Data = BSplineIntegrationData< 6 , 6 >;
	Data::ComponentProductIntegrals< 1 , 1 >( t11 );
	Data::ComponentProductIntegrals< 2 , 1 >( t21 );
	Data::ComponentProductIntegrals< 1 , 2 >( t12 );
	Data::ComponentProductIntegrals< 2 , 0 >( t20 );
	Data::ComponentProductIntegrals< 2 , 2 >( t22 );
	Data::ComponentProductIntegrals< 0 , 0 >( t00 );
	// The two degree-1 components are u and 1-u on the unit cell: a square integrates to 1/3 and
	// the cross product to 1/6.
	const double e11[] = { 1./3 , 1./6 , 1./6 , 1./3 };
	const double e21[] = { 1./8 , 1./24 , 1./3 , 1./3 , 1./24 , 1./8 };
	const double e20[] = { 1./6 , 2./3 , 1./6 };
	const double e22[] = { 1./20 , 13./120 , 1./120 , 13./120 , 9./20 , 13./120 , 1./120 , 13./120 , 1./20 };
	for( int i=0 ; i<4 ; i++ ) EXPECT_NEAR( t11[i] , e11[i] , 1e-15 );
	for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<2 ; j++ )
	{
		EXPECT_NEAR( t21[i*2+j] , e21[i*2+j] , 1e-15 );
		// Swapping the degrees must give the transposed table, so entry (j,i) here is compared
		// with entry (i,j) of the 2-by-1 case.
		EXPECT_NEAR( t12[j*3+i] , e21[i*2+j] , 1e-15 );
	}
	for( int i=0 ; i<3 ; i++ ) EXPECT_NEAR( t20[i] , e20[i] , 1e-15 );
	for( int i=0 ; i<9 ; i++ ) EXPECT_NEAR( t22[i] , e22[i] , 1e-15 );
	EXPECT_EQ( t00[0] , 1. );
}

TEST( BSplineDotDeathTest , DepthsBeyondTheTablesAreFatal )
{
	// The extra parentheses keep the commas between the template arguments from splitting the
	// macro's arguments.
	EXPECT_EXIT( ( BSplineIntegrationData< 6 , 6 >::Dot< 1 , 1 >( -1 , 0 , 0 , 0 ) ) , ::testing::ExitedWithCode( 1 ) , "B-spline depths out of range" );
	EXPECT_EXIT( ( BSplineIntegrationData< 3 , 0 >::Dot< 0 , 0 >( 31 , 0 , 31 , 0 ) ) , ::testing::ExitedWithCode( 1 ) , "B-spline depths out of range" );
	// The common denominator of 16 degree-2 up-samplings would wrap to 0
	EXPECT_EXIT( ( BSplineIntegrationData< 6 , 6 >::Dot< 0 , 0 >( 0 , 0 , 16 , 1 ) ) , ::testing::ExitedWithCode( 1 ) , "denominator overflows" );
}
