// The regular multigrid on the B-spline systems of every signature: on
// complete depths, matrices assembled entry by entry from the system
// integrator and restrictions from the up-sampling coefficients. The Galerkin
// product of the finer matrix equals the coarser assembled matrix, and
// V-cycles with the tree's colour order reduce the residual by a large factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "Configurations.h"
#include "FEMIntegrator.h"
#include "FEMTree.h"
#include "FEMTree.SolverMG.h"
#include "test_solver_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	template< unsigned int S >
	struct CompleteLevels
	{
		static constexpr int Degree = int( FEMSignature< S >::Degree );
		static int Begin( int d ){ return FEMSignature< S >::Begin( d ); }
		static int Count( int d ){ return int( SolverFunctionsPerAxis< S >( d ) ); }
		static int Index( int d , const int o[3] ){ const int n = Count( d ) , b = Begin( d ) ; return ( o[0]-b ) + n*( ( o[1]-b ) + n*( o[2]-b ) ); }
		static void Offsets( int d , int i , int o[3] ){ const int n = Count( d ) ; o[0] = Begin( d ) + i%n , o[1] = Begin( d ) + ( i/n )%n , o[2] = Begin( d ) + i/( n*n ); }
		static bool Valid( int d , const int o[3] ){ for( int k=0 ; k<3 ; k++ ) if( !FEMSignature< S >::IsValidOffset( d , o[k] ) ) return false ; return true; }

		// The system matrix of a complete depth from the integrator.
		static TestSparseMatrix System( BaseFEMIntegrator::System< UIntPack< Degree , Degree , Degree > > &F , int d )
		{
			F.depth = d;
			F._initForDepth();
			const int n = Count( d );
			TestSparseMatrix A( std::size_t( n*n*n ) );
			for( int i=0 ; i<n*n*n ; i++ )
			{
				int o[3] , q[3];
				Offsets( d , i , o );
				for( int dz=-Degree ; dz<=Degree ; dz++ ) for( int dy=-Degree ; dy<=Degree ; dy++ ) for( int dx=-Degree ; dx<=Degree ; dx++ )
				{
					q[0] = o[0]+dx , q[1] = o[1]+dy , q[2] = o[2]+dz;
					if( Valid( d , q ) ) A.add( std::size_t( i ) , Index( d , q ) , float( F.ccIntegrate( o , q ) ) );
				}
			}
			return A;
		}
		// Level d to d - 1: entry (parent, child) the up-sampling coefficient.
		static TestSparseMatrix Restriction( int d )
		{
			FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > > rp;
			rp.setDepth( d );
			const int n = Count( d-1 );
			TestSparseMatrix R( std::size_t( n*n*n ) );
			for( int p=0 ; p<n*n*n ; p++ )
			{
				int o[3] , c[3];
				Offsets( d-1 , p , o );
				const int w = Degree+2;
				for( int dz=-w ; dz<=w ; dz++ ) for( int dy=-w ; dy<=w ; dy++ ) for( int dx=-w ; dx<=w ; dx++ )
				{
					c[0] = 2*o[0]+dx , c[1] = 2*o[1]+dy , c[2] = 2*o[2]+dz;
					if( !Valid( d , c ) ) continue;
					const double v = rp.upSampleCoefficient( o , c );
					if( v!=0 ) R.add( std::size_t( p ) , Index( d , c ) , float( v ) );
				}
			}
			return R;
		}
		static void Colours( int d , std::vector< std::vector< std::size_t > > &lists )
		{
			const int n = Count( d );
			lists.assign( std::size_t( ( Degree+1 )*( Degree+1 )*( Degree+1 ) ) , {} );
			for( int i=0 ; i<n*n*n ; i++ ){ int o[3] ; Offsets( d , i , o ) ; lists[ FEMTree< 3 , float >::_MultiColor( unsigned( Degree ) , o ) ].push_back( std::size_t( i ) ); }
		}
	};

	double Residual( const TestSparseMatrix &A , const std::vector< float > &x , const std::vector< float > &b )
	{
		std::vector< float > Ax( b.size() );
		A.multiply( x.data() , Ax.data() );
		double s = 0;
		for( std::size_t i=0 ; i<b.size() ; i++ ) s += double( Ax[i]-b[i] )*double( Ax[i]-b[i] );
		return s;
	}
}

template< typename Config >
class RegularMultigridFEM : public ::testing::Test {};
using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
TYPED_TEST_SUITE( RegularMultigridFEM , Signatures );

TYPED_TEST( RegularMultigridFEM , GalerkinMatricesAndVCycles )
{
	constexpr unsigned int S = TypeParam::S;
	using L = CompleteLevels< S >;
	const int B = 3;

	// Without screening the coarse matrix is the Galerkin product of the finer one.
	FEMIntegrator::System< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > > laplacian( { 0. , 1. } );
	for( int d=1 ; d<=B ; d++ )
	{
		const TestSparseMatrix A = L::System( laplacian , d ) , Ac = L::System( laplacian , d-1 ) , R = L::Restriction( d );
		const TestSparseMatrix G = ( R * A ) * R.transpose( A.rows() );
		ASSERT_EQ( G.rows() , Ac.rows() );
		// Tolerance relative to the finer matrix (a coarse one may vanish: degree 2, Neumann, depth 0).
		double scale = 0;
		for( std::size_t i=0 ; i<A.rows() ; i++ ) for( const TestEntry *e=A.begin( i ) ; e!=A.end( i ) ; e++ ) scale = std::max( scale , double( std::fabs( e->value ) ) );
		for( std::size_t i=0 ; i<G.rows() ; i++ )
		{
			std::vector< double > g( Ac.rows() , 0. ) , a( Ac.rows() , 0. );
			for( const TestEntry *e=G.begin( i ) ; e!=G.end( i ) ; e++ ) g[ std::size_t( e->column ) ] += e->value;
			for( const TestEntry *e=Ac.begin( i ) ; e!=Ac.end( i ) ; e++ ) a[ std::size_t( e->column ) ] += e->value;
			for( std::size_t j=0 ; j<g.size() ; j++ ) ASSERT_NEAR( g[j] , a[j] , 1e-5*scale ) << "S " << S << " depth " << d << " row " << i << " column " << j;
		}
	}

	// A screened system: three V(2,2)-cycles cut the residual norm by more than ten.
	FEMIntegrator::System< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > > screened( { 4. , 1. } );
	TestSparseMatrix A = L::System( screened , B );
	const std::size_t n = A.rows();
	std::mt19937 rng( S );
	std::uniform_real_distribution< float > u( -1 , 1 );
	std::vector< float > b( n ) , x( n , 0.f );
	for( float &v : b ) v = u( rng );
	const double before = Residual( A , x , b );
	FEMTreeSolverStats stats;
	RegularMultigrid< S >( B , B , TestSparseMatrix( A ) , []( int d ){ return L::Restriction( d ); } , []( int d , std::vector< std::vector< std::size_t > > &lists ){ L::Colours( d , lists ); } ,
		x.data() , b.data() , []( float p , float q ){ return p*q; } , 3 , 2 , stats , true , 1e-6 , false , screened.vanishesOnConstants() );
	EXPECT_NEAR( stats.residualSquareNormBefore , before , 1e-6*before );
	EXPECT_NEAR( stats.residualSquareNormAfter , Residual( A , x , b ) , 1e-6*before );
	EXPECT_LT( stats.residualSquareNormAfter , 1e-2*before ) << "S " << S;
}
