// The finite-element integrators against an independent oracle: Gauss-Legendre
// quadrature of products of 1-D basis functions (and their derivatives) taken
// from point evaluation, combined into the 3-D tensor-product integrals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "FEMIntegrator.h"

using namespace Sorvane;

namespace
{
	// \int_0^1 phi1^(j1) phi2^(j2) by 3-point Gauss-Legendre on every cell of the
	// finer depth (exact for the piecewise polynomials of degree <= 4 involved).
	template< unsigned int S1 , unsigned int S2 >
	double Quadrature1D( int d1 , int o1 , int j1 , int d2 , int o2 , int j2 )
	{
		const int D = std::max( d1 , d2 ) , n = 1<<D;
		const double h = 1. / n;
		static const double t[] = { 0.5 - std::sqrt( 15. )/10 , 0.5 , 0.5 + std::sqrt( 15. )/10 };
		static const double w[] = { 5./18 , 8./18 , 5./18 };
		// Only the cells of the first function's support (cells o1-1 .. o1+1 of its depth) can contribute.
		const int begin = std::max( 0 , ( o1-1 ) << ( D-d1 ) ) , end = std::min( n , ( o1+2 ) << ( D-d1 ) );
		double sum = 0;
		for( int c=begin ; c<end ; c++ ) for( int q=0 ; q<3 ; q++ )
		{
			const double x = ( c + t[q] ) * h;
			sum += w[q] * h * BSplineEvaluationData< S1 >::FunctionValue( d1 , o1 , x , j1 ) * BSplineEvaluationData< S2 >::FunctionValue( d2 , o2 , x , j2 );
		}
		return sum;
	}

	// Dense cache of the 1-D integrals of one depth relation over offset ranges
	// that reach beyond the valid offsets on both sides.
	template< unsigned int S1 , unsigned int D1 , unsigned int S2 , unsigned int D2 >
	struct Oracle1D
	{
		int d1 , d2 , b1 , e1 , b2 , e2;
		std::vector< double > values;
		Oracle1D( int d1 , int d2 ) : d1(d1) , d2(d2)
		{
			b1 = -3 , e1 = ( 1<<d1 ) + 3 , b2 = -3 , e2 = ( 1<<d2 ) + 3;
			values.resize( (size_t)( e1-b1 ) * ( e2-b2 ) * ( D1+1 ) * ( D2+1 ) );
			// Functions further apart than a few offsets cannot overlap: those stay 0.
			for( int o1=b1 ; o1<e1 ; o1++ ) for( int o2=b2 ; o2<e2 ; o2++ )
			{
				const int near = d2>d1 ? o2-2*o1 : ( d2<d1 ? 2*o2-o1 : o2-o1 );
				if( near<-8 || near>8 ) continue;
				for( unsigned int j1=0 ; j1<=D1 ; j1++ ) for( unsigned int j2=0 ; j2<=D2 ; j2++ )
					values[ _index( o1 , o2 , j1 , j2 ) ] = Quadrature1D< S1 , S2 >( d1 , o1 , j1 , d2 , o2 , j2 );
			}
		}
		size_t _index( int o1 , int o2 , unsigned int j1 , unsigned int j2 ) const { return ( ( (size_t)( o1-b1 )*( e2-b2 ) + ( o2-b2 ) )*( D1+1 ) + j1 )*( D2+1 ) + j2; }
		double operator()( int o1 , int o2 , unsigned int j1 , unsigned int j2 ) const
		{
			if( o1<b1 || o1>=e1 || o2<b2 || o2>=e2 ) return 0.;
			return values[ _index( o1 , o2 , j1 , j2 ) ];
		}
	};

	enum class Kind { System , Divergence , Support };

	// The three oracles of one integrator at depth d: same depth, first function
	// coarser (parent-child) and second function coarser (child-parent).
	template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD >
	struct Oracle3D
	{
		Oracle1D< FS , FD , CS , CD > same , parentChild;
		Oracle1D< FS , FD , CS , CD > childParent;
		Oracle3D( int d ) : same( d , d ) , parentChild( std::max( d-1 , 0 ) , d ) , childParent( d , std::max( d-1 , 0 ) ) {}

		const Oracle1D< FS , FD , CS , CD > &table( int type ) const { return type==0 ? same : ( type==1 ? parentChild : childParent ); }

		// Expected component c of the integral
		double expected( Kind kind , int type , const int o1[3] , const int o2[3] , int c ) const
		{
			const Oracle1D< FS , FD , CS , CD > &t = table( type );
			switch( kind )
			{
				case Kind::System:
				{
					double sum = 0;
					for( int a=0 ; a<3 ; a++ )
					{
						double p = 1;
						for( int k=0 ; k<3 ; k++ ) p *= t( o1[k] , o2[k] , k==a , k==a );
						sum += p;
					}
					return sum;
				}
				case Kind::Divergence:
				{
					double p = 1;
					for( int k=0 ; k<3 ; k++ ) p *= t( o1[k] , o2[k] , k==c , 0 );
					return p;
				}
				case Kind::Support:
				default:
				{
					double p = 1;
					for( int k=0 ; k<3 ; k++ ) p *= t( o1[k] , o2[k] , 0 , 0 );
					return p;
				}
			}
		}
	};

	// Integrals are sums of products of values of size ~ 2^(+-d); compare relative to that scale.
	double Tolerance( int d ){ return 1e-12 * std::pow( 2. , 3*d ); }

	// Partner offsets along one axis worth trying for a first offset o1: the
	// window of overlapping functions with one more on each side.
	std::vector< int > Partners( int type , int o1 )
	{
		std::vector< int > p;
		if( type==0 ) for( int o=o1-4 ; o<=o1+4 ; o++ ) p.push_back( o );
		else if( type==1 ) for( int o=2*o1-5 ; o<=2*o1+6 ; o++ ) p.push_back( o );
		else { const int h = o1>=0 ? o1/2 : -( (-o1+1)/2 ); for( int o=h-4 ; o<=h+4 ; o++ ) p.push_back( o ); }
		return p;
	}

	template< typename Integrator , unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD , unsigned int CDim >
	void CheckIntegrator( Integrator &integrator , Kind kind , int maxDepth )
	{
		std::mt19937 rng( 1234 + FS*10 + CS );
		for( int d=0 ; d<=maxDepth ; d++ )
		{
			integrator.setDepth( d );
			Oracle3D< FS , FD , CS , CD > oracle( d );
			for( int type=0 ; type<3 ; type++ )
			{
				if( d==0 && type!=0 ) continue;	// no parent depth
				const int firstDepth = type==1 ? d-1 : d;
				const int lo = -2 , hi = ( 1<<firstDepth ) + 2;
				auto check = [&]( const int o1[3] , const int o2[3] )
				{
					Point< double , CDim > v = type==0 ? integrator.ccIntegrate( o1 , o2 ) : ( type==1 ? integrator.pcIntegrate( o1 , o2 ) : integrator.cpIntegrate( o1 , o2 ) );
					for( unsigned int c=0 ; c<CDim ; c++ )
					{
						const double e = oracle.expected( kind , type , o1 , o2 , (int)c );
						if( std::fabs( v[c]-e )>Tolerance( d ) )
						{
							ADD_FAILURE() << "depth " << d << " type " << type << " component " << c << " offsets (" << o1[0] << "," << o1[1] << "," << o1[2] << ") (" << o2[0] << "," << o2[1] << "," << o2[2] << "): " << v[c] << " != " << e;
							return false;
						}
					}
					return true;
				};
				if( d<=2 )
				{
					// Every pair of overlapping (and just-not-overlapping) functions
					int o1[3] , o2[3];
					for( o1[0]=lo ; o1[0]<hi ; o1[0]++ ) for( o1[1]=lo ; o1[1]<hi ; o1[1]++ ) for( o1[2]=lo ; o1[2]<hi ; o1[2]++ )
					{
						const std::vector< int > p0 = Partners( type , o1[0] ) , p1 = Partners( type , o1[1] ) , p2 = Partners( type , o1[2] );
						for( int a : p0 ) for( int b : p1 ) for( int c : p2 )
						{
							o2[0] = a , o2[1] = b , o2[2] = c;
							if( !check( o1 , o2 ) ) return;
						}
					}
				}
				else
				{
					// Every 1-D pair along each axis, the other axes random near each other
					for( int axis=0 ; axis<3 ; axis++ ) for( int o=lo ; o<hi ; o++ ) for( int q : Partners( type , o ) )
					{
						int o1[3] , o2[3];
						for( int k=0 ; k<3 ; k++ )
						{
							o1[k] = std::uniform_int_distribution< int >( lo , hi-1 )( rng );
							const std::vector< int > p = Partners( type , o1[k] );
							o2[k] = p[ std::uniform_int_distribution< size_t >( 0 , p.size()-1 )( rng ) ];
						}
						o1[axis] = o , o2[axis] = q;
						if( !check( o1 , o2 ) ) return;
					}
				}
			}
		}
	}

	template< unsigned int S , unsigned int N >
	void CheckSignature( void )
	{
		{
			FEMIntegrator::System< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
			CheckIntegrator< decltype( system._scalarConstraint ) , S , 1 , S , 1 , 1 >( system._scalarConstraint , Kind::System , 5 );
		}
		{
			FEMIntegrator::Constraint< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > , UIntPack< N , N , N > , UIntPack< 0 , 0 , 0 > , 3 > divergence;
			divergence._weights[0][4][0] = divergence._weights[1][2][0] = divergence._weights[2][1][0] = 1.;
			CheckIntegrator< decltype( divergence ) , S , 1 , N , 0 , 3 >( divergence , Kind::Divergence , 5 );
		}
		{
			FEMIntegrator::ScalarConstraint< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > support( { 1. } );
			CheckIntegrator< decltype( support ) , S , 0 , 0 , 0 , 1 >( support , Kind::Support , 5 );
		}
	}
}

namespace
{
	template< typename C > struct FEMIntegratorSignatures : public ::testing::Test {};
	using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
	TYPED_TEST_SUITE( FEMIntegratorSignatures , Signatures );
}

TYPED_TEST( FEMIntegratorSignatures , AgreesWithQuadrature ){ CheckSignature< TypeParam::S , TypeParam::NormalS >(); }

// The system through its own interface gives the scalar constraint's integrals.
TEST( FEMIntegrator , SystemClosedForms )
{
	FEMIntegrator::System< UIntPack< 3 , 3 , 3 > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
	EXPECT_TRUE( system.vanishesOnConstants() );
	for( int d=1 ; d<=5 ; d++ )
	{
		system.setDepth( d );
		for( int o=1 ; o<( 1<<d ) ; o++ )
		{
			const int off[] = { o , o , o };
			EXPECT_NEAR( system.ccIntegrate( off , off ) , 8. / ( 3 * ( 1<<d ) ) , 1e-13 ) << "depth " << d << " offset " << o;
		}
	}
	FEMIntegrator::System< UIntPack< 6 , 6 , 6 > , UIntPack< 1 , 1 , 1 > > screened( { 1. , 1. } );
	EXPECT_FALSE( screened.vanishesOnConstants() );
	FEMIntegrator::System< UIntPack< 6 , 6 , 6 > , UIntPack< 1 , 1 , 1 > > undefined( { std::nan( "" ) , 1. } );
	EXPECT_FALSE( undefined.vanishesOnConstants() );
}

// The term lists the instances build from their weights.
TEST( FEMIntegrator , TermLists )
{
	struct Term { unsigned int i , j ; std::vector< std::pair< int , double > > weights; };
	auto terms = []( const auto &integrator )
	{
		std::vector< Term > t;
		for( const auto &term : integrator._terms ) t.push_back( Term{ term.firstDerivatives , term.secondDerivatives , term.componentWeights } );
		return t;
	};
	using W = std::vector< std::pair< int , double > >;

	FEMIntegrator::Constraint< UIntPack< 4 , 4 , 4 > , UIntPack< 1 , 1 , 1 > , UIntPack< 8 , 8 , 8 > , UIntPack< 0 , 0 , 0 > , 3 > divergence;
	divergence._weights[0][4][0] = divergence._weights[1][2][0] = divergence._weights[2][1][0] = 1.;
	EXPECT_TRUE( divergence._terms.empty() );	// weights take effect at the next depth change
	divergence.setDepth( 3 );
	divergence.setDepth( 3 );	// rebuilt, not appended to
	std::vector< Term > t = terms( divergence );
	ASSERT_EQ( t.size() , 3u );
	EXPECT_EQ( t[0].i , 1u ) ; EXPECT_EQ( t[0].j , 0u ) ; EXPECT_EQ( t[0].weights , ( W{ { 2 , 1. } } ) );
	EXPECT_EQ( t[1].i , 2u ) ; EXPECT_EQ( t[1].j , 0u ) ; EXPECT_EQ( t[1].weights , ( W{ { 1 , 1. } } ) );
	EXPECT_EQ( t[2].i , 4u ) ; EXPECT_EQ( t[2].j , 0u ) ; EXPECT_EQ( t[2].weights , ( W{ { 0 , 1. } } ) );

	FEMIntegrator::System< UIntPack< 7 , 7 , 7 > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
	system.setDepth( 2 );
	t = terms( system._scalarConstraint );
	ASSERT_EQ( t.size() , 3u );
	const unsigned int diagonal[] = { 1 , 2 , 4 };
	for( int k=0 ; k<3 ; k++ ){ EXPECT_EQ( t[k].i , diagonal[k] ) ; EXPECT_EQ( t[k].j , diagonal[k] ) ; EXPECT_EQ( t[k].weights , ( W{ { 0 , 1. } } ) ); }

	// Weights by derivative order spread over the multi-indices of that order
	FEMIntegrator::ScalarConstraint< UIntPack< 5 , 5 , 5 > , UIntPack< 1 , 1 , 1 > , UIntPack< 5 , 5 , 5 > , UIntPack< 1 , 1 , 1 > > screened( { 2. , 3. , 7. } );
	for( unsigned int i=0 ; i<8 ; i++ ) for( unsigned int j=0 ; j<8 ; j++ )
	{
		const double e = i!=j ? 0. : ( i==0 ? 2. : ( i==1 || i==2 || i==4 ? 3. : 0. ) );
		EXPECT_EQ( screened._weights[0][i][j] , e ) << i << " " << j;
	}

	FEMIntegrator::ScalarConstraint< UIntPack< 3 , 3 , 3 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > support( { 1. } );
	support.setDepth( 1 );
	t = terms( support );
	ASSERT_EQ( t.size() , 1u );
	EXPECT_EQ( t[0].i , 0u ) ; EXPECT_EQ( t[0].j , 0u ) ; EXPECT_EQ( t[0].weights , ( W{ { 0 , 1. } } ) );
}

// Integrators whose weights make no term integrate to zero everywhere.
TEST( FEMIntegrator , WeightsWithoutTermsGiveZero )
{
	using Support = FEMIntegrator::ScalarConstraint< UIntPack< 6 , 6 , 6 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
	Support empty( {} ) , negative( { -1. } ) , undefined( { std::nan( "" ) } );
	for( Support *s : { &empty , &negative , &undefined } )
	{
		s->setDepth( 2 );
		EXPECT_TRUE( s->_terms.empty() );
		const int o1[] = { 1 , 1 , 1 } , o2[] = { 1 , 1 , 1 };
		EXPECT_EQ( s->ccIntegrate( o1 , o2 )[0] , 0. );
		// Without terms nothing is looked up, so even a wrong type is harmless.
		EXPECT_EQ( s->_integral( 3 , o1 , o2 )[0] , 0. );
	}
}

TEST( FEMIntegratorDeathTest , UndefinedIntegrationType )
{
	FEMIntegrator::System< UIntPack< 3 , 3 , 3 > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
	system.setDepth( 2 );
	const int off[] = { 1 , 1 , 1 };
	EXPECT_EXIT( system._scalarConstraint._integral( 3 , off , off ) , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*_integral\n *Undefined integration type" );
	EXPECT_EXIT( system._scalarConstraint._integral( -1 , off , off ) , ::testing::ExitedWithCode( 1 ) , "Undefined integration type" );
}

// Up-sampling preserves the represented function: a parent equals the sum of
// its children weighted by upSampleCoefficient, checked pointwise in 3-D.
template< unsigned int S >
void CheckUpSampling( void )
{
	std::mt19937 rng( 77 + S );
	std::uniform_real_distribution< double > u( 0. , 1. );
	FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > > rp;
	auto value = []( int d , int o , double x ){ return BSplineEvaluationData< S >::FunctionValue( d , o , x , 0 ); };
	for( int d=1 ; d<=4 ; d++ )
	{
		rp.setDepth( d );
		const int pn = 1<<( d-1 ) , cn = 1<<d;
		for( int trial=0 ; trial<60 ; trial++ )
		{
			int p[3];
			for( int k=0 ; k<3 ; k++ ) p[k] = std::uniform_int_distribution< int >( -2 , pn+1 )( rng );
			const double x[] = { u( rng ) , u( rng ) , u( rng ) };
			const double parent = value( d-1 , p[0] , x[0] ) * value( d-1 , p[1] , x[1] ) * value( d-1 , p[2] , x[2] );
			double sum = 0;
			int c[3];
			for( c[0]=-2 ; c[0]<=cn+2 ; c[0]++ ) for( c[1]=-2 ; c[1]<=cn+2 ; c[1]++ ) for( c[2]=-2 ; c[2]<=cn+2 ; c[2]++ )
			{
				const double w = rp.upSampleCoefficient( p , c );
				if( w!=0 ) sum += w * value( d , c[0] , x[0] ) * value( d , c[1] , x[1] ) * value( d , c[2] , x[2] );
			}
			ASSERT_NEAR( sum , parent , 1e-12 ) << "depth " << d << " parent (" << p[0] << "," << p[1] << "," << p[2] << ")";
		}
	}
}

TEST( FEMIntegrator , UpSamplingPreservesFunctions )
{
	CheckUpSampling< 0 >();
	CheckUpSampling< 3 >();
	CheckUpSampling< 4 >();
	CheckUpSampling< 5 >();
	CheckUpSampling< 6 >();
	CheckUpSampling< 7 >();
	CheckUpSampling< 8 >();
}

TEST( FEMIntegrator , UpSampleCoefficientClosedForms )
{
	FEMIntegrator::RestrictionProlongation< UIntPack< 3 , 3 , 3 > > rp;
	rp.setDepth( 4 );
	const double f[] = { 0.5 , 1. , 0.5 };
	const int p[] = { 3 , 4 , 5 };
	for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
	{
		const int c[] = { 2*p[0]-1+i , 2*p[1]-1+j , 2*p[2]-1+k };
		EXPECT_EQ( rp.upSampleCoefficient( p , c ) , f[i]*f[j]*f[k] );
	}
	// Not a child of the parent along one axis
	const int far[] = { 2*p[0]+2 , 2*p[1] , 2*p[2] };
	EXPECT_EQ( rp.upSampleCoefficient( p , far ) , 0. );
}

// At depth 0 there is no parent depth: the child tables were never filled for
// one, and reading them must still give defined numbers (zero from construction).
TEST( FEMIntegrator , ParentDepthReadsAtDepthZeroAreDefined )
{
	FEMIntegrator::Constraint< UIntPack< 7 , 7 , 7 > , UIntPack< 1 , 1 , 1 > , UIntPack< 8 , 8 , 8 > , UIntPack< 0 , 0 , 0 > , 3 > divergence;
	divergence._weights[0][4][0] = divergence._weights[1][2][0] = divergence._weights[2][1][0] = 1.;
	divergence.setDepth( 0 );
	const int zero[] = { 0 , 0 , 0 };
	EXPECT_EQ( divergence.pcIntegrate( zero , zero ) , ( Point< double , 3 >() ) );
	EXPECT_EQ( divergence.cpIntegrate( zero , zero ) , ( Point< double , 3 >() ) );
}
