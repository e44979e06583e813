// Integrator stencils: every entry equals the integrator's own integral for an
// interior node away from the stencil's centre (translation invariance), plus
// the closed forms of the degree-1 system and the support weights.
#include <gtest/gtest.h>

#include <cmath>

#include "FEMIntegrator.h"

using namespace Sorvane;

namespace
{
	constexpr int Depth = 5;	// 32 cells: room for interior nodes far from the centre
	// An interior node (and interior parent) other than the stencil's own centre
	const int Node[] = { 9 , 12 , 21 };
	// Doubling these gives children 10..11, 14..15 and 20..21 at depth 5, so each parent and each
	// of its eight children keeps clear of the cube's faces.
	const int Parent[] = { 5 , 7 , 10 };	// at depth Depth-1

	// Stencil entries and direct integrals both pass through this conversion, so the checks
	// compare doubles component by component.
	template< typename T > double Component( const T &v , int c ){ return v[c]; }

	// Fills the same-depth, parent-child and, on request, child-parent stencils once, then
	// recomputes each entry by direct integration at nodes that are not the stencil's centre.
	// Agreement shows that an entry depends on the relative offset alone. The template argument of
	// setStencils picks the direction: 1 fills the stencils with the parent first, 0 those with
	// the child first.
	template< typename Integrator >
	void CheckConstraintStencils( Integrator &integrator , bool childParent )
	{
		using Base = typename Integrator::Base;
		constexpr int W = Base::CCWidth;
		// The call stands inside decltype and is not evaluated, so it is harmless before setDepth;
		// just the component count of its result type is used.
		constexpr unsigned int CDim = decltype( integrator.ccIntegrate( Node , Node ) )::Dimension();
		// The fills and integrals that follow take no depth argument, so the depth has to be set
		// before them.
		integrator.setDepth( Depth );
		typename Base::CCStencil cc;
		integrator.setCCStencil( cc );
		typename Base::PCStencils pc;
		integrator.template setStencils< 1 >( pc );
		typename Base::CPStencils cp;
		if( childParent ) integrator.template setStencils< 0 >( cp );
		int nbr[3];
		for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
		{
			// The first axis varies slowest: with W = 4 the window position (1,2,3) becomes
			// (1*4+2)*4+3 = 27.
			const int idx = ( i*W + j )*W + k;
			// Window position 0 lies CCStart away from the node. With CCStart = -2 and W = 4, the
			// first axis runs over the offsets 7, 8, 9, 10 around node 9.
			nbr[0] = Node[0] + Base::CCStart + i , nbr[1] = Node[1] + Base::CCStart + j , nbr[2] = Node[2] + Base::CCStart + k;
			for( unsigned int c=0 ; c<CDim ; c++ ) ASSERT_NEAR( Component( cc[idx] , c ) , Component( integrator.ccIntegrate( Node , nbr ) , c ) , 1e-13 ) << idx;
			for( int ch=0 ; ch<8 ; ch++ )
			{
				// Bit 0 of ch selects the upper child on the first axis, bit 1 on the second and
				// bit 2 on the third. For ch = 5 the child of (5,7,10) is (11,14,21).
				const int child[] = { 2*Parent[0] + ( ch&1 ) , 2*Parent[1] + ( (ch>>1)&1 ) , 2*Parent[2] + ( (ch>>2)&1 ) };
				int p[3];
				p[0] = Parent[0] + Base::PCStart + i , p[1] = Parent[1] + Base::PCStart + j , p[2] = Parent[2] + Base::PCStart + k;
				// The parent is the first argument here, so it indexes the integrator's first
				// basis and the child indexes the second.
				for( unsigned int c=0 ; c<CDim ; c++ ) ASSERT_NEAR( Component( pc[ch][idx] , c ) , Component( integrator.pcIntegrate( p , child ) , c ) , 1e-13 ) << ch << " " << idx;
				if( !childParent ) continue;
				// With the roles swapped the parent comes from the second basis, whose degree may
				// differ, so the window has its own start.
				p[0] = Parent[0] + Base::CPStart + i , p[1] = Parent[1] + Base::CPStart + j , p[2] = Parent[2] + Base::CPStart + k;
				for( unsigned int c=0 ; c<CDim ; c++ ) ASSERT_NEAR( Component( cp[ch][idx] , c ) , Component( integrator.cpIntegrate( child , p ) , c ) , 1e-13 ) << ch << " " << idx;
			}
		}
	}

	// Runs four independent blocks for one pair of signatures: vector constraints, support
	// weights, the system and the restriction. Each block builds its own integrator, so no depth
	// or weight carries over from one to the next.
	template< unsigned int S , unsigned int N >
	void CheckSignature( void )
	{
		{
			FEMIntegrator::Constraint< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > , UIntPack< N , N , N > , UIntPack< 0 , 0 , 0 > , 3 > divergence;
			// Component c of the field is paired with the first derivative along axis c: the
			// middle index is 4 for the first axis, 2 for the second and 1 for the third. Other
			// weights are not set here.
			divergence._weights[0][4][0] = divergence._weights[1][2][0] = divergence._weights[2][1][0] = 1.;
			// A fatal assertion inside the helper returns from the helper alone, so the blocks
			// below still run after a mismatch.
			CheckConstraintStencils( divergence , true );
		}
		{
			// No derivatives and a single weight of 1: each entry is the integral of the function
			// over one cell.
			FEMIntegrator::ScalarConstraint< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > support( { 1. } );
			support.setDepth( Depth );
			using Base = typename decltype( support )::Base::Base;
			constexpr int W = Base::CCWidth;
			typename Base::CCStencil cc;
			support.setCCStencil( cc );
			int nbr[3];
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
			{
				nbr[0] = Node[0] + Base::CCStart + i , nbr[1] = Node[1] + Base::CCStart + j , nbr[2] = Node[2] + Base::CCStart + k;
				// These integrals are small, for S = 3 just 1/(8*2^15), about 3.8e-6, so the
				// absolute tolerance is tighter than in the other blocks.
				ASSERT_NEAR( cc[ ( i*W + j )*W + k ][0] , support.ccIntegrate( Node , nbr )[0] , 1e-15 );
			}
		}
		{
			// The weight is 0 for the product of values and 1 for the product of gradients, which
			// leaves the pure Laplacian.
			FEMIntegrator::System< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
			using Base = typename decltype( system )::Base;
			constexpr int W = Base::CCWidth;
			system.setDepth( Depth );
			typename Base::CCStencil cc;
			typename Base::PCStencils pc;
			system.setCCStencil( cc );
			system.template setStencils< 1 >( pc );
			int nbr[3] , p[3];
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
			{
				const int idx = ( i*W + j )*W + k;
				nbr[0] = Node[0] + Base::CCStart + i , nbr[1] = Node[1] + Base::CCStart + j , nbr[2] = Node[2] + Base::CCStart + k;
				ASSERT_NEAR( cc[idx] , system.ccIntegrate( Node , nbr ) , 1e-13 );
				p[0] = Parent[0] + Base::PCStart + i , p[1] = Parent[1] + Base::PCStart + j , p[2] = Parent[2] + Base::PCStart + k;
				for( int ch=0 ; ch<8 ; ch++ )
				{
					const int child[] = { 2*Parent[0] + ( ch&1 ) , 2*Parent[1] + ( (ch>>1)&1 ) , 2*Parent[2] + ( (ch>>2)&1 ) };
					ASSERT_NEAR( pc[ch][idx] , system.pcIntegrate( p , child ) , 1e-13 ) << ch << " " << idx;
				}
			}
		}
		{
			FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > > rp;
			using Base = BaseFEMIntegrator::RestrictionProlongation< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > >;
			constexpr int W = Base::DownSampleWidth;
			rp.setDepth( Depth );
			typename Base::DownSampleStencils stencils;
			rp.setStencils( stencils );
			int p[3];
			for( int ch=0 ; ch<8 ; ch++ )
			{
				const int child[] = { 2*Parent[0] + ( ch&1 ) , 2*Parent[1] + ( (ch>>1)&1 ) , 2*Parent[2] + ( (ch>>2)&1 ) };
				double sum = 0;
				for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
				{
					p[0] = Parent[0] + Base::DownSampleStart + i , p[1] = Parent[1] + Base::DownSampleStart + j , p[2] = Parent[2] + Base::DownSampleStart + k;
					const double v = stencils[ch][ ( i*W + j )*W + k ];
					// The comparison is exact: the stencil must hold the very double that the
					// direct call returns.
					ASSERT_EQ( v , rp.upSampleCoefficient( p , child ) );
					sum += v;
				}
				// The window holds every parent the child belongs to
				double total = 0;
				int q[3];
				// Seven parents per axis enclose the whole window with room to spare, so a nonzero
				// coefficient just outside it would make total differ from sum.
				for( q[0]=Parent[0]-3 ; q[0]<=Parent[0]+3 ; q[0]++ ) for( q[1]=Parent[1]-3 ; q[1]<=Parent[1]+3 ; q[1]++ ) for( q[2]=Parent[2]-3 ; q[2]<=Parent[2]+3 ; q[2]++ )
					total += rp.upSampleCoefficient( q , child );
				// The two sums add their terms in different orders, so a few units in the last
				// place are allowed.
				EXPECT_DOUBLE_EQ( sum , total ) << "child " << ch << ": the window misses a parent";
			}
		}
	}
}

namespace
{
	template< typename C > struct StencilsSignatures : public ::testing::Test {};
	using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
	TYPED_TEST_SUITE( StencilsSignatures , Signatures );
}

TYPED_TEST( StencilsSignatures , MatchIntegrators ){ CheckSignature< TypeParam::S , TypeParam::NormalS >(); }

// The degree-1 free Laplacian stencil: 8/3 at the centre, 0 on faces, -1/6 on
// edges, -1/12 on corners (times 2^-d), summing to 0 because constants are in the kernel.
TEST( Stencils , LinearSystemClosedForm )
{
	FEMIntegrator::System< UIntPack< 3 , 3 , 3 > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
	using Base = BaseFEMIntegrator::System< UIntPack< 1 , 1 , 1 > >;
	static_assert( Base::CCWidth==3 && Base::CCStart==-1 && Base::PCStart==-1 );
	Base::CCStencil cc;
	for( int d=2 ; d<=6 ; d++ )
	{
		system.setDepth( d );
		system.setCCStencil( cc );
		double sum = 0;
		for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
		{
			// Counts the axes on which the entry is off centre: 0 is the centre, 1 a face, 2 an
			// edge, 3 a corner. There are 1, 6, 12 and 8 of them, and 8/3 + 0 - 12/6 - 8/12 = 0.
			const int away = ( i!=1 ) + ( j!=1 ) + ( k!=1 );
			const double e[] = { 8./3 , 0. , -1./6 , -1./12 };
			const double v = cc( i , j , k );
			// Two derivatives contribute 2^d each and the volume 2^(-3d), hence the factor 2^(-d).
			// At d = 2 the centre is (8/3)/4 = 2/3.
			EXPECT_NEAR( v , e[away] / ( 1<<d ) , 1e-15 ) << d << " " << i << j << k;
			sum += v;
		}
		EXPECT_NEAR( sum , 0. , 1e-14 );
	}
	// Deep down, child x = 1 does not meet the parent at window coordinate i = 0;
	// child x = 0 meets all three parents along that axis.
	Base::PCStencils pc;
	system.setDepth( 6 );
	system.setStencils< 1 >( pc );
	for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
	{
		// In child cells, child 2P+1 covers [2P,2P+2] and parent P-1 covers [2P-4,2P]. They share
		// a single point, so the integral is exactly 0. Child 2P covers [2P-1,2P+1] and overlaps
		// parents P-1, P and P+1.
		EXPECT_EQ( pc[1]( 0 , j , k ) , 0. );
		for( int i=0 ; i<3 ; i++ ) EXPECT_NE( pc[0]( i , j , k ) , 0. );
	}
}

// Support weights, S = 3: each of the eight cells next to the corner node
// holds one eighth of the function's integral 2^(-3d).
TEST( Stencils , SupportWeightClosedForm )
{
	FEMIntegrator::ScalarConstraint< UIntPack< 3 , 3 , 3 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > support( { 1. } );
	using Base = BaseFEMIntegrator::Constraint< UIntPack< 1 , 1 , 1 > , UIntPack< 0 , 0 , 0 > , 1 >;
	// A degree-1 function at corner o spans the cells o-1 and o, hence two cells starting at -1.
	static_assert( Base::CCWidth==2 && Base::CCStart==-1 );
	Base::CCStencil cc;
	for( int d=1 ; d<=6 ; d++ )
	{
		support.setDepth( d );
		support.setCCStencil( cc );
		// The flat index covers the whole 2x2x2 window. At d = 2 each entry is 1/(8*64) = 1/512.
		for( int i=0 ; i<8 ; i++ ) EXPECT_DOUBLE_EQ( cc[i][0] , 1. / ( 8. * ( 1<<( 3*d ) ) ) ) << d;
	}
	using Quadratic = BaseFEMIntegrator::Constraint< UIntPack< 2 , 2 , 2 > , UIntPack< 0 , 0 , 0 > , 1 >;
	static_assert( Quadratic::CCWidth==3 && Quadratic::CCStart==-1 );
}

TEST( Stencils , WindowShapes )
{
	using Linear = BaseFEMIntegrator::Constraint< UIntPack< 1 , 1 , 1 > , UIntPack< 2 , 2 , 2 > , 3 >;
	using Quadratic = BaseFEMIntegrator::Constraint< UIntPack< 2 , 2 , 2 > , UIntPack< 2 , 2 , 2 > , 3 >;
	// A degree-1 function at o covers [o-1,o+1] and a degree-2 one at q covers [q-1,q+2]. They
	// overlap for q-o from -2 to 1, which gives width 4 and start -2.
	static_assert( Linear::CCWidth==4 && Linear::CCStart==-2 && Linear::PCStart==-1 && Linear::CPStart==-2 );
	static_assert( Quadratic::CCWidth==5 && Quadratic::CCStart==-2 && Quadratic::PCStart==-2 && Quadratic::CPStart==-2 );
	static_assert( BaseFEMIntegrator::System< UIntPack< 2 , 2 , 2 > >::CCWidth==5 && BaseFEMIntegrator::System< UIntPack< 2 , 2 , 2 > >::CCStart==-2 );
	// A degree-1 parent p reaches children 2p-1 to 2p+1, so child 2P belongs to P alone and child
	// 2P+1 to P and P+1: two parents starting at 0.
	static_assert( BaseFEMIntegrator::RestrictionProlongation< UIntPack< 1 , 1 , 1 > >::DownSampleWidth==2 && BaseFEMIntegrator::RestrictionProlongation< UIntPack< 1 , 1 , 1 > >::DownSampleStart==0 );
	// A degree-2 parent p reaches children 2p-1 to 2p+2. Child 2P then belongs to P-1 and P, child
	// 2P+1 to P and P+1, so the shared window runs from -1 to 1.
	static_assert( BaseFEMIntegrator::RestrictionProlongation< UIntPack< 2 , 2 , 2 > >::DownSampleWidth==3 && BaseFEMIntegrator::RestrictionProlongation< UIntPack< 2 , 2 , 2 > >::DownSampleStart==-1 );
	EXPECT_EQ( Linear::CCStencil::Size , 64u );
	EXPECT_EQ( Quadratic::CCStencil::Size , 125u );
}

// Depth 0: the stencil is centred on offset 0 and entries whose functions do
// not exist there are 0; depth 1 centres the child stencils on offset 0.
TEST( Stencils , ShallowDepths )
{
	FEMIntegrator::Constraint< UIntPack< 3 , 3 , 3 > , UIntPack< 1 , 1 , 1 > , UIntPack< 6 , 6 , 6 > , UIntPack< 0 , 0 , 0 > , 3 > divergence;
	divergence._weights[0][4][0] = divergence._weights[1][2][0] = divergence._weights[2][1][0] = 1.;
	using Base = decltype( divergence )::Base;
	Base::CCStencil cc;
	divergence.setDepth( 0 );
	divergence.setCCStencil( cc );
	const int centre[] = { 0 , 0 , 0 };
	for( int i=0 ; i<4 ; i++ ) for( int j=0 ; j<4 ; j++ ) for( int k=0 ; k<4 ; k++ )
	{
		const int nbr[] = { i-2 , j-2 , k-2 };
		// Window position 0 is offset -2, where the depth-0 field has no function. The remaining
		// offsets -1, 0 and 1 are compared with the integrator.
		if( i==0 || j==0 || k==0 ) EXPECT_EQ( cc( i , j , k ) , ( Point< double , 3 >() ) );
		else EXPECT_EQ( cc( i , j , k ) , divergence.ccIntegrate( centre , nbr ) );
	}
	Base::PCStencils pc;
	divergence.setDepth( 1 );
	divergence.setStencils< 1 >( pc );
	for( int ch=0 ; ch<8 ; ch++ )
	{
		const int child[] = { ch&1 , (ch>>1)&1 , (ch>>2)&1 };
		for( int i=0 ; i<4 ; i++ ) for( int j=0 ; j<4 ; j++ ) for( int k=0 ; k<4 ; k++ )
		{
			const int parent[] = { i-1 , j-1 , k-1 };	// around parent 0
			// The parent offsets run from -1 to 2, past the single cell of depth 0, and the
			// stencil must still agree exactly with the integrator.
			EXPECT_EQ( pc[ch]( i , j , k ) , divergence.pcIntegrate( parent , child ) );
		}
	}
}

// At depth 3 the child stencils sit on children 4, 5 under parent 2: the
// degree-2 stencil of corner 5 holds the child (5,4,5) against parents 0..4.
TEST( Stencils , QuadraticSystemChildStencilAtDepthThree )
{
	FEMIntegrator::System< UIntPack< 6 , 6 , 6 > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
	using Base = BaseFEMIntegrator::System< UIntPack< 2 , 2 , 2 > >;
	Base::PCStencils pc;
	system.setDepth( 3 );
	system.setStencils< 1 >( pc );
	const int child[] = { 5 , 4 , 5 };
	for( int i=0 ; i<5 ; i++ ) for( int j=0 ; j<5 ; j++ ) for( int k=0 ; k<5 ; k++ )
	{
		// The window starts at parent 2 + PCStart = 2 - 2 = 0, so window indices and parent
		// offsets coincide.
		const int parent[] = { i , j , k };
		EXPECT_EQ( pc[5]( i , j , k ) , system.pcIntegrate( parent , child ) );
	}
}

// A refill at another depth leaves nothing of the previous one.
TEST( Stencils , RefillOverwrites )
{
	FEMIntegrator::System< UIntPack< 7 , 7 , 7 > , UIntPack< 1 , 1 , 1 > > system( { 0. , 1. } );
	using Base = BaseFEMIntegrator::System< UIntPack< 2 , 2 , 2 > >;
	Base::PCStencils reused , fresh;
	Base::CCStencil ccReused , ccFresh;
	system.setDepth( 6 );
	system.setStencils< 1 >( reused );
	system.setCCStencil( ccReused );
	// The same objects are filled again without being cleared. A fill that skipped entries or
	// added to them would leave depth-6 values behind.
	system.setDepth( 3 );
	system.setStencils< 1 >( reused );
	system.setCCStencil( ccReused );
	system.setStencils< 1 >( fresh );
	system.setCCStencil( ccFresh );
	// One index serves both kinds of stencil, since the same-depth and parent-child windows are
	// equally wide.
	for( size_t i=0 ; i<Base::CCStencil::Size ; i++ )
	{
		EXPECT_EQ( ccReused[i] , ccFresh[i] );
		for( int c=0 ; c<8 ; c++ ) EXPECT_EQ( reused[c][i] , fresh[c][i] );
	}
}
