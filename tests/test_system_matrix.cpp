// Matrices of the system: the matrix of one depth against direct integration
// through a brute-force neighbour map (so interior rows, built from the
// stencil, are checked against the integrator too), symmetry, constants in
// the kernel, one screening point against its closed form, the slice rows and
// their coupling with a coarser solution, the restriction matrix, and the
// restricted integral constraints.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_system_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Entry = MatrixEntry< float , int >;
	using NoInfo = PointInfoDouble;

	// Marks every k-th accepted node of the depths from `from` on DirichletSupported.
	std::size_t MarkDirichlet( Tree &tree , int k , int from=0 )
	{
		// seen runs on across depths instead of restarting, so with k = 5 the 1st, 6th and 11th
		// accepted nodes are marked in traversal order. The returned count lets a caller make sure
		// that something was marked.
		std::size_t marked = 0 , seen = 0;
		for( int d=from ; d<=tree._maxDepth ; d++ ) for( Node *n : DepthNodes( tree , d ) )
			if( Accepted( tree , n ) && ( seen++ % k )==0 ){ n->nodeData.setFlag( FEMTreeNodeData::DirichletSupported ) ; marked++; }
		return marked;
	}

	// Reads the node's flags directly, so callers with a neighbour that may be absent test
	// Accepted first.
	bool Dirichlet( const Node *n ){ return n->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ); }

	// The expected row of node (brute force): the diagonal, then the accepted
	// non-Dirichlet neighbours in window order, values from the integrator.
	template< unsigned int S , typename System >
	std::vector< Entry > ExpectedRow( Tree &tree , const LocalCells &cells , const System &F , const Node *node , int columnOffset )
	{
		constexpr int D = (int)FEMSignature< S >::Degree;
		std::vector< Entry > row;
		// A node that takes no part, or is held by the Dirichlet condition, keeps its row in the
		// matrix, but the row is empty.
		if( !Accepted( tree , node ) || Dirichlet( node ) ) return row;
		int d , o[3];
		tree.depthAndOffset( node , d , o );
		// The diagonal leads the row, ahead of window order; other tests here read the first entry
		// of a row as its diagonal.
		row.push_back( { node->nodeData.nodeIndex - columnOffset , (float)F.ccIntegrate( o , o ) } );
		for( int a=-D ; a<=D ; a++ ) for( int b=-D ; b<=D ; b++ ) for( int c=-D ; c<=D ; c++ )
		{
			// The centre was already stored as the first entry and must not appear twice.
			if( !a && !b && !c ) continue;
			const int q[] = { o[0]+a , o[1]+b , o[2]+c };
			const Node *n = cells.at( d , q[0] , q[1] , q[2] );
			// A Dirichlet neighbour is dropped from the row as well, so rows and columns are
			// removed alike and the matrix stays symmetric. Columns count from columnOffset, the
			// first node of the block being checked.
			if( Accepted( tree , n ) && !Dirichlet( n ) ) row.push_back( { n->nodeData.nodeIndex - columnOffset , (float)F.ccIntegrate( q , o ) } );
		}
		return row;
	}

	// Compares entries position by position, so the order within a row matters too. The tolerance
	// is absolute for small values and relative for large ones; a tolerance of 0 demands equality.
	template< typename M >
	void ExpectRow( const M &m , std::size_t r , const std::vector< Entry > &expect , double tolerance , const char *what )
	{
		// Stops before the loop when the lengths differ, since indexing by the expected length
		// could read past the end of the row.
		ASSERT_EQ( m.rowSize( r ) , expect.size() ) << what << " row " << r;
		const Entry *e = m.begin( r );
		for( std::size_t k=0 ; k<expect.size() ; k++ )
		{
			EXPECT_EQ( e[k].column , expect[k].column ) << what << " row " << r << " entry " << k;
			EXPECT_NEAR( e[k].value , expect[k].value , tolerance*( 1+std::fabs( expect[k].value ) ) ) << what << " row " << r << " entry " << k;
		}
	}
}

template< typename Config > struct SystemMatrix : public ::testing::Test {};
TYPED_TEST_SUITE( SystemMatrix , Signatures );

// Checks each depth's matrix against rows integrated one pair at a time, then looks up the mirror
// of each entry. Ghost and Dirichlet nodes are put in first, so the comparison also covers rows
// and columns that must be left out.
TYPED_TEST( SystemMatrix , RowsMatchDirectIntegrationAndAreSymmetric )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	SphereTree< Degree >( tree , normals , 5 , 2 , 300 );
	MarkGhosts( tree , 7 );
	tree._setFEMValidityFlags( Sigs() );
	ASSERT_GT( MarkDirichlet( tree , 5 ) , 0u );
	LocalCells cells( tree );
	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0.25 , 1. } );
	std::size_t interiorRows = 0;
	for( int d=0 ; d<=tree._maxDepth ; d++ )
	{
		// A null point-info pointer leaves the screening term out, so the entries are pure
		// integrals.
		const SparseMatrix< float , int , 0 > M = tree.systemMatrix( Sigs() , F , d , std::make_tuple( (NoInfo *)nullptr ) );
		const int first = tree.nodesBegin( d );
		ASSERT_EQ( M.rows() , (std::size_t)( tree.nodesEnd( d )-first ) );
		for( Node *node : DepthNodes( tree , d ) )
		{
			const std::size_t r = node->nodeData.nodeIndex - first;
			ExpectRow( M , r , ExpectedRow< S >( tree , cells , F , node , first ) , 1e-5 , "system" );
			int nd , o[3];
			tree.depthAndOffset( node , nd , o );
			// Counts the nodes that pass the interior range test for their degree. The final check
			// on this count shows that stencil-built rows were among those compared.
			if( Degree==1 ? SystemDetail::InRange( nd , o , 2 , 1 ) : SystemDetail::InRange( nd , o , 3 , 3 ) ) interiorRows++;
		}
		// Symmetric: every entry (r,c) has its mirror (c,r) with the same value.
		for( std::size_t r=0 ; r<M.rows() ; r++ ) for( const Entry *e=M.begin( r ) ; e!=M.end( r ) ; e++ )
		{
			bool found = false;
			// Rows and columns are both numbered from the depth's first node, so a column can be
			// used directly as a row index.
			for( const Entry *f=M.begin( e->column ) ; f!=M.end( e->column ) ; f++ ) if( f->column==(int)r ){ found = true ; EXPECT_NEAR( f->value , e->value , 1e-5*( 1+std::fabs( e->value ) ) ); }
			EXPECT_TRUE( found );
		}
	}
	EXPECT_GT( interiorRows , 0u );
}

TYPED_TEST( SystemMatrix , ConstantsAreInTheKernelWithoutScreening )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	// Constants lie in the span of the free and Neumann bases only.
	if( TypeParam::Boundary==2 ) GTEST_SKIP();
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	// On a complete tree no neighbour inside the cube is missing, so a row sees all the functions
	// that overlap its own. These sum to 1, and its entries must therefore sum to 0.
	CompleteTree< Degree >( tree , normals , 3 );
	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0. , 1. } );
	EXPECT_TRUE( F.vanishesOnConstants() );
	const SparseMatrix< float , int , 0 > M = tree.systemMatrix( Sigs() , F , 3 , std::make_tuple( (NoInfo *)nullptr ) );
	// The output starts at 1, so a row that multiply failed to write would not pass as zero.
	std::vector< float > ones( M.rows() , 1.f ) , out( M.rows() , 1.f );
	M.multiply( ones.data() , out.data() );
	double scale = 0;
	// The largest diagonal sets the scale for float rounding in the row sums; empty rows have no
	// diagonal to read.
	for( std::size_t r=0 ; r<M.rows() ; r++ ) if( M.rowSize( r ) ) scale = std::max( scale , (double)M.begin( r )->value );
	for( std::size_t r=0 ; r<M.rows() ; r++ ) if( M.rowSize( r ) ){ EXPECT_NEAR( out[r] , 0. , 1e-5*scale ) << r; }
}

// Builds the same matrix with and without one weighted point, so their difference isolates the
// point's contribution to each entry.
TYPED_TEST( SystemMatrix , OneScreeningPointAddsItsClosedForm )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	CompleteTree< Degree >( tree , normals , 3 );
	tree._setFEMValidityFlags( Sigs() );
	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0. , 1. } );
	PointInfoDouble info;
	info.W = 3.f;
	const Point3 p( 0.3f , 0.55f , 0.8f );
	const float w = 0.75f;
	info.add( tree , p , w );
	// The coordinates are widened from the stored floats, so the basis is evaluated at the point
	// that was really added, not at the decimal 0.3.
	const double pd[] = { p[0] , p[1] , p[2] };
	for( int d=0 ; d<=3 ; d++ )
	{
		const SparseMatrix< float , int , 0 > plain = tree.systemMatrix( Sigs() , F , d , std::make_tuple( (NoInfo *)nullptr ) );
		const SparseMatrix< float , int , 0 > screened = tree.systemMatrix( Sigs() , F , d , std::make_tuple( &info ) );
		const int first = tree.nodesBegin( d );
		std::size_t touched = 0;
		for( std::size_t r=0 ; r<plain.rows() ; r++ )
		{
			// A point changes values but not the sparsity pattern, so both rows can be walked with
			// one index.
			ASSERT_EQ( plain.rowSize( r ) , screened.rowSize( r ) );
			if( !plain.rowSize( r ) ) continue;
			int nd , oi[3] , oj[3];
			tree.depthAndOffset( tree._sortedNodes.treeNodes[ first+r ] , nd , oi );
			const double bi = Basis3( (int)S , d , oi , pd );
			for( std::size_t k=0 ; k<plain.rowSize( r ) ; k++ )
			{
				const Entry &a = plain.begin( r )[k] , &b = screened.begin( r )[k];
				ASSERT_EQ( a.column , b.column );
				tree.depthAndOffset( tree._sortedNodes.treeNodes[ first+a.column ] , nd , oj );
				// The factor is w * W = 0.75 * 3 = 2.25, times the values at the point of the
				// row's and the column's functions.
				const double expect = w * info.W * bi * Basis3( (int)S , d , oj , pd );
				// The difference of two floats inherits the rounding of the larger plain value, so
				// the tolerance grows with it.
				EXPECT_NEAR( b.value - a.value , expect , 1e-5*( 1+std::fabs( a.value ) ) ) << "depth " << d << " row " << r << " entry " << k;
				if( expect!=0 ) touched++;
			}
		}
		// Degree-1 Dirichlet functions start at depth 1.
		if( tree.countFEMNodesAtDepth( Sigs() , d ) ){ EXPECT_GT( touched , 0u ); }
	}
}

TEST( SystemMatrixDeathTest , DepthOutOfBounds )
{
	auto build = []( int depth )
	{
		Tree tree( 1 );
		NormalField normals;
		SphereTree< 1 >( tree , normals , 8 , 1 , 10 );
		FEMIntegrator::System< UIntPack< 3 , 3 , 3 > , UIntPack< 1 , 1 , 1 > > F( { 0. , 1. } );
		// Exit code 2 matches none of the expected codes, so a tree of the wrong depth cannot pass
		// for a success or for the reported error.
		if( tree._maxDepth!=8 ) exit( 2 );
		tree.systemMatrix( UIntPack< 3 , 3 , 3 >() , F , depth , std::make_tuple( (NoInfo *)nullptr ) );
		exit( 0 );
	};
	// The upper bound is inclusive: the finest depth itself builds and the process reaches exit( 0
	// ).
	EXPECT_EXIT( build( 8 ) , testing::ExitedWithCode( 0 ) , "" );
	EXPECT_EXIT( build( 9 ) , testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*FEMTree.System[^\n]*\n +Sorvane::FEMTree<3,float>::systemMatrix\n +System depth out of bounds: 0 <= 9 <= 8" );
	EXPECT_EXIT( build( -1 ) , testing::ExitedWithCode( 1 ) , "System depth out of bounds: 0 <= -1 <= 8" );
	auto restriction = []( int depth )
	{
		Tree tree( 1 );
		NormalField normals;
		SphereTree< 1 >( tree , normals , 3 , 1 , 10 );
		// There is no exit after this call, so a plain return counts as a failure of the death
		// test.
		tree.downSampleMatrix( UIntPack< 3 , 3 , 3 >() , depth );
	};
	// The tree is built to depth 3. One past the finest depth is still allowed for this matrix, so
	// 5 is the first depth to be refused.
	EXPECT_EXIT( restriction( 5 ) , testing::ExitedWithCode( 1 ) , "bad depth: 0 <= 6 < 6" );
}

// Builds the rows for a run of slices and compares them with the same rows of the full system
// matrix. Constraints are recomputed from the coarser values in prolonged and from the screening
// points, and the reciprocal diagonal is checked per kind of node.
TYPED_TEST( SystemMatrix , SliceRowsCouplingAndReciprocalDiagonal )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	constexpr int D = (int)Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	GhostedSphereTree< Degree , Sigs >( tree , normals , 300 );
	MarkDirichlet( tree , 4 );
	LocalCells cells( tree );
	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0.25 , 1. } );
	PointInfoDouble info;
	AddTwoPoints( tree , info );
	const std::vector< float > prolonged = UniformValues( tree._sortedNodes.size() , 2 );
	std::size_t dirichletCoarse = 0;
	for( int d=0 ; d<=tree._maxDepth ; d++ )
	{
		// A run of slices from the middle of the depth, so that neighbours lie outside it.
		// (Slices are numbered by tree offsets; the cube starts at slice 2^(g-1).)
		const int g = d + tree._depthOffset , middle = ( 1<<( g-1 ) ) + ( ( 1<<d )>>1 );
		// With a depth offset of 1, depth 3 gives g = 4 and middle = 8+4 = 12, so the run starts
		// at slice 10. At depth 0 middle is 1, and the maximum keeps the start from falling before
		// the cube.
		const int nBegin = tree._sortedNodes.begin( g , std::max( 1<<( g-1 ) , middle-2 ) ) , nEnd = tree._sortedNodes.end( g , middle );
		// A Dirichlet-supported coarse neighbour for sure: the parent of a node of the run.
		for( int i=nBegin ; i<nEnd ; i++ ) if( Accepted( tree , tree._sortedNodes.treeNodes[i] ) && d>0 )
		{
			// The parent lies at depth d-1, whose rows have already been checked, so the new flag
			// affects just the coupling tested at this depth.
			Node *parent = tree._sortedNodes.treeNodes[i]->parent;
			if( Accepted( tree , parent ) ){ parent->nodeData.setFlag( FEMTreeNodeData::DirichletSupported ) ; break; }
		}
		const SparseMatrix< float , int , 0 > M = tree.systemMatrix( Sigs() , F , d , std::make_tuple( &info ) );
		typename Tree::template _SystemIntegrator< S >::CCStencil cc;
		typename Tree::template _SystemIntegrator< S >::PCStencils pc;
		// The integrator is shared by all depths of the loop, so it must be set to this one before
		// the stencils are filled.
		F.setDepth( d );
		F.setCCStencil( cc );
		// Depth 0 has no parents, so its parent-child stencils stay unfilled.
		if( d>0 ) F.template setStencils< 1 >( pc );
		typename Tree::template PointEvaluator< S > evaluator( d );
		const int first = tree.nodesBegin( d ) , count = nEnd-nBegin;
		SparseMatrix< float , int , Tree::_SliceRowSize< S > > slice;
		// The value 7 marks entries that the call leaves alone, which tells a skipped element from
		// one written as 0.
		std::vector< float > diagonalR( count , 7.f ) , constraints( count , 7.f );
		EXPECT_EQ( ( tree._getSliceMatrixAndProlongationConstraints( Sigs() , F , slice , diagonalR.data() , evaluator , d , nBegin , nEnd , prolonged.data() , constraints.data() , cc , pc , std::make_tuple( &info ) ) ) , 1 );
		ASSERT_EQ( slice.rows() , (std::size_t)count );
		for( int i=0 ; i<count ; i++ )
		{
			const Node *node = tree._sortedNodes.treeNodes[ nBegin+i ];
			// The system matrix's row, columns relative to the run.
			std::vector< Entry > expect( M.begin( nBegin+i-first ) , M.end( nBegin+i-first ) );
			// Columns move from the depth's first node to the run's first node. With nBegin =
			// first+5, column 2 becomes -3, so neighbours before the run have negative columns.
			for( Entry &e : expect ) e.column += first - nBegin;
			ExpectRow( slice , i , expect , 0 , "slice" );
			// A node that takes no part gets a zero constraint, but its reciprocal diagonal is not
			// written. A Dirichlet node gets zero in both.
			if( !Accepted( tree , node ) ){ EXPECT_EQ( constraints[i] , 0.f ) ; EXPECT_EQ( diagonalR[i] , 7.f ) ; continue; }
			if( Dirichlet( node ) ){ EXPECT_EQ( constraints[i] , 0.f ) ; EXPECT_EQ( diagonalR[i] , 0.f ) ; continue; }
			// A zero diagonal gives a reciprocal of 0 instead of a division by zero.
			EXPECT_EQ( diagonalR[i] , expect[0].value!=0 ? (float)( 1. / expect[0].value ) : 0.f );
			// Coupling: every accepted coarse neighbour, Dirichlet ones included,
			// plus the point values of the interpolation points near the node.
			int nd , o[3];
			tree.depthAndOffset( node , nd , o );
			double coupling = 0;
			if( d>0 )
			{
				int pd , po[3];
				tree.depthAndOffset( node->parent , pd , po );
				for( int a=-D ; a<=D ; a++ ) for( int b=-D ; b<=D ; b++ ) for( int c=-D ; c<=D ; c++ )
				{
					const int q[] = { po[0]+a , po[1]+b , po[2]+c };
					const Node *n = cells.at( d-1 , q[0] , q[1] , q[2] );
					if( !Accepted( tree , n ) ) continue;
					const double v = F.pcIntegrate( q , o );
					// Counts Dirichlet parents with a nonzero integral, so the check after the
					// loop shows that including them made a difference.
					if( Dirichlet( n ) && v!=0 ) dirichletCoarse++;
					// The integral is rounded to float before it is multiplied, while the sum
					// itself is kept in double.
					coupling += (float)v * prolonged[ n->nodeData.nodeIndex ];
				}
				for( const PointInfoDouble::Record &r : info.points )
				{
					// Only points in cells of this depth that take part count.
					const double p[] = { r.position[0] , r.position[1] , r.position[2] };
					// Truncation finds the cell that holds the point: a coordinate of 0.3 at depth
					// 3 gives 2.4, hence cell 2.
					const Node *cell = cells.at( d , (int)( p[0]*( 1<<d ) ) , (int)( p[1]*( 1<<d ) ) , (int)( p[2]*( 1<<d ) ) );
					if( IsActiveNode< 3 >( cell ) && cell->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) ) coupling += Basis3( (int)S , d , o , p ) * r.dualValue;
				}
			}
			EXPECT_NEAR( constraints[i] , coupling , 1e-5*( 1+std::fabs( coupling ) ) ) << "depth " << d << " row " << i;
		}
	}
	EXPECT_GT( dirichletCoarse , 0u );

	// An empty run.
	SparseMatrix< float , int , Tree::_SliceRowSize< S > > empty;
	typename Tree::template _SystemIntegrator< S >::CCStencil cc;
	typename Tree::template _SystemIntegrator< S >::PCStencils pc;
	typename Tree::template PointEvaluator< S > evaluator( 1 );
	// Begin equals end, so there are no rows. The null arrays and the unfilled stencils are
	// acceptable because nothing has to be read from or written to them.
	tree._getSliceMatrixAndProlongationConstraints( Sigs() , F , empty , nullptr , evaluator , 1 , tree.nodesBegin( 1 ) , tree.nodesBegin( 1 ) , nullptr , nullptr , cc , pc , std::make_tuple( (NoInfo *)nullptr ) );
	EXPECT_EQ( empty.rows() , 0u );
}

TYPED_TEST( SystemMatrix , RestrictionMatrixIsTheProductOfUpSampleCoefficients )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	// The number of children per axis that a parent reaches: 3 for degree 1, from 2o-1 to 2o+1,
	// and 4 for degree 2, from 2o-1 to 2o+2.
	constexpr int W = (int)Degree + 2;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	SphereTree< Degree >( tree , normals , 5 , 2 , 300 );
	MarkGhosts( tree , 7 );
	tree._setFEMValidityFlags( Sigs() );
	MarkDirichlet( tree , 5 );
	LocalCells cells( tree );
	// Dirichlet nodes drop out from the base depth on; at coarser depths they stay in the
	// restriction.
	auto used = [&]( const Node *n ){ return Accepted( tree , n ) && ( tree._localDepth( n )<tree._baseDepth || !Dirichlet( n ) ); };
	// Depth 0 has no coarser depth to restrict to, so the matrix has no rows.
	EXPECT_EQ( tree.downSampleMatrix( Sigs() , 0 ).rows() , 0u );
	// One past the finest depth: rows of the finest nodes, none with children.
	{
		const SparseMatrix< float , int , 0 > M = tree.downSampleMatrix( Sigs() , tree._maxDepth+1 );
		ASSERT_EQ( M.rows() , (std::size_t)( tree.nodesEnd( tree._maxDepth )-tree.nodesBegin( tree._maxDepth ) ) );
		for( std::size_t r=0 ; r<M.rows() ; r++ ) EXPECT_EQ( M.rowSize( r ) , 0u );
	}
	for( int d=1 ; d<=tree._maxDepth ; d++ )
	{
		const SparseMatrix< float , int , 0 > M = tree.downSampleMatrix( Sigs() , d );
		typename BSplineEvaluationData< S >::UpSampleEvaluator e;
		// The evaluator is set to the coarse depth, and value takes the parent's offset first and
		// the child's second.
		e.set( d-1 );
		const int first = tree.nodesBegin( d-1 ) , childFirst = tree.nodesBegin( d );
		ASSERT_EQ( M.rows() , (std::size_t)( tree.nodesEnd( d-1 )-first ) );
		for( Node *node : DepthNodes( tree , d-1 ) )
		{
			std::vector< Entry > expect;
			if( used( node ) )
			{
				int nd , o[3];
				tree.depthAndOffset( node , nd , o );
				for( int a=0 ; a<W ; a++ ) for( int b=0 ; b<W ; b++ ) for( int c=0 ; c<W ; c++ )
				{
					const int q[] = { 2*o[0]-1+a , 2*o[1]-1+b , 2*o[2]-1+c };
					const Node *child = cells.at( d , q[0] , q[1] , q[2] );
					// Rows are coarse nodes and columns are fine ones. An entry is kept even if
					// its product is 0, since the pattern follows the nodes and not the values.
					if( used( child ) ) expect.push_back( { child->nodeData.nodeIndex - childFirst , (float)( e.value( o[0] , q[0] ) * e.value( o[1] , q[1] ) * e.value( o[2] , q[2] ) ) } );
				}
			}
			ExpectRow( M , node->nodeData.nodeIndex - first , expect , 1e-6 , "restriction" );
		}
	}
}

// Spreads each fine node's solution value over its parent's neighbourhood, one pair at a time, and
// compares the result with the restricted update at each depth.
TYPED_TEST( SystemMatrix , RestrictedIntegralConstraintsMatchBruteForce )
{
	constexpr unsigned int S = TypeParam::S , Degree = TypeParam::Degree;
	constexpr int D = (int)Degree;
	using Sigs = UIntPack< S , S , S >;
	Tree tree( 1 );
	NormalField normals;
	SphereTree< Degree >( tree , normals , 5 , 2 , 300 );
	MarkGhosts( tree , 7 );
	tree._setFEMValidityFlags( Sigs() );
	LocalCells cells( tree );
	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0.25 , 1. } );
	const std::size_t n = tree._sortedNodes.size();
	const std::vector< float > solution = UniformValues( n , 9 );
	{
		std::vector< float > constraints( n , 2.f );
		F.setDepth( 0 );
		tree._updateRestrictedIntegralConstraints( Sigs() , F , 0 , solution.data() , constraints.data() );
		// Depth 0 has nothing coarser to pass values to, so the array must come back unchanged.
		EXPECT_EQ( constraints , std::vector< float >( n , 2.f ) );
	}
	for( int d=1 ; d<=tree._maxDepth ; d++ )
	{
		// Starting from 2 instead of 0 shows that the update adds to the existing constraints and
		// does not replace them.
		std::vector< float > constraints( n , 2.f );
		std::vector< double > expect( n , 2. );
		F.setDepth( d );
		tree._updateRestrictedIntegralConstraints( Sigs() , F , d , solution.data() , constraints.data() );
		for( Node *f : DepthNodes( tree , d ) ) if( Accepted( tree , f ) )
		{
			int fd , fo[3] , pd , po[3];
			tree.depthAndOffset( f , fd , fo );
			tree.depthAndOffset( f->parent , pd , po );
			for( int a=-D ; a<=D ; a++ ) for( int b=-D ; b<=D ; b++ ) for( int c=-D ; c<=D ; c++ )
			{
				const int q[] = { po[0]+a , po[1]+b , po[2]+c };
				const Node *p = cells.at( d-1 , q[0] , q[1] , q[2] );
				// The value goes to the coarse node p and is weighted by the solution at the fine
				// node f, the reverse of the coupling in the slice test.
				if( Accepted( tree , p ) ) expect[ p->nodeData.nodeIndex ] += (float)F.pcIntegrate( q , fo ) * solution[ f->nodeData.nodeIndex ];
			}
		}
		// All nodes are compared, not just those of depth d-1, so a stray write at another depth
		// would also be caught.
		for( std::size_t i=0 ; i<n ; i++ ) EXPECT_NEAR( constraints[i] , expect[i] , 1e-4*( 1+std::fabs( expect[i] ) ) ) << "depth " << d << " node " << i;
	}
}
