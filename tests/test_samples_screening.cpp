// The screening terms against brute force on small finalised trees, for every
// signature: the right-hand side, the point values handed between depths in
// both directions, and the coarser depths' share of a node's constraint.
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Configurations.h"
#include "test_samples_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

// Compares each screening routine with a plain sum over all nodes of a depth and all points in its
// cells. Functions and points are found independently of the neighbour windows, so a wrong window
// offset or a skipped node shows up as a difference. The tests share one small tree, its exact
// points in f.info and one random coefficient per node. GoogleTest builds a new fixture for each
// test, so duals overwritten in one test do not reach the next.
template< typename Config >
class Screening : public ::testing::Test
{
protected:
	static constexpr unsigned int S = Config::S , Degree = Config::Degree;
	using Sigs = typename Config::Sigs;

	// Must stay declared ahead of evaluator: members are initialised in declaration order, and
	// evaluator's initialiser reads f.tree._maxDepth.
	ScreeningFixture f{ 4 , 11 };
	std::vector< float > coefficients;

	void SetUp( void ) override
	{
		// The flags depend on the signature, so they are set here for each configuration, before
		// any test asks which nodes carry a function.
		f.tree._setFEMValidityFlags( Sigs() );
		key.set( f.tree._depthOffset + f.tree._maxDepth );
		std::mt19937 rng( 3 );
		std::uniform_real_distribution< float > u( -1.f , 1.f );
		// Coefficients are looked up by nodeIndex across all depths in one array, so a routine
		// reading the wrong depth picks up unrelated random values instead of zeros. The fixed
		// seed keeps failures repeatable.
		coefficients.resize( f.tree._sortedNodes.size() );
		for( float &c : coefficients ) c = u( rng );
	}
	using Key = typename Node::template NeighborKey< UIntPack< Degree , Degree , Degree > , UIntPack< Degree , Degree , Degree > >;
	using Info = Tree::InterpolationInfo< float , 0 >;
	// Width of a row's window.
	static constexpr int W = 2*Degree+1;
	const typename Tree::template PointEvaluator< S > evaluator{ f.tree._maxDepth };
	// Neighbour windows down to the finest depth.
	Key key;

	// The approximate screening points of the fixture's samples, at its weight.
	std::unique_ptr< ApproximateInfo > approximateInfo( void )
	{
		return std::unique_ptr< ApproximateInfo >( Tree::createApproximatePointInterpolationInfo( f.tree , f.points.samples , ConstraintDual( ScreeningFixture::Target , ScreeningFixture::Weight ) , SystemDual( ScreeningFixture::Weight ) , f.tree._maxDepth ) );
	}
	// Replaces only the stored duals; positions and weights stay. Random values of both signs are
	// unrelated to the points' weights, so a routine that recomputed a dual instead of reading the
	// stored one would not match.
	template< typename I > static void SetRandomDuals( I &info , std::mt19937 &rng )
	{
		std::uniform_real_distribution< float > u( -2.f , 2.f );
		for( std::size_t i=0 ; i<info._points.size() ; i++ ) info.point( i ).dualValue = u( rng );
	}
	bool carries( const Node *n ) const { return f.tree._carriesFEMFunction( Sigs() , n ); }
	// Sum over the functions of a depth of coefficient x value at p.
	double expansion( int depth , const Point3 &p ) const
	{
		// Each product is formed in float, as the basis value is cast first, while the sum runs in
		// double so that adding over a whole depth brings in little rounding of its own.
		double v = 0;
		for( const Node *m : NodesAtDepth( f.tree , depth ) ) if( carries( m ) ) v += (float)BasisValue< S >( f.tree , m , p ) * coefficients[ m->nodeData.nodeIndex ];
		return v;
	}
	// Visits cells by ValidCell and not by carries, so points in cells without a function of their
	// own are included. An inner node's exact range is the union of its children's, so the same
	// point turns up again at every depth where a valid cell holds it. Only f.info is walked,
	// never the approximate points.
	template< typename F > void forPointsOfCells( int depth , F &&visit ) const
	{
		for( const Node *n : NodesAtDepth( f.tree , depth ) ) if( ValidCell( n ) )
		{
			std::size_t begin , end;
			f.info->range( n , begin , end );
			for( std::size_t i=begin ; i<end ; i++ ) visit( n , i );
		}
	}
};
using SignatureTypes = ConfigListAs< AllSignatures , ::testing::Types >::type;
// Each test below is instantiated once per signature. The fixture is then a dependent base class,
// which is why its members are reached through this-> and its constants and types through
// TestFixture::.
TYPED_TEST_SUITE( Screening , SignatureTypes );

TYPED_TEST( Screening , ConstraintsAreDualTimesBasisValueSums )
{
	constexpr unsigned int S = TestFixture::S;
	Tree &tree = this->f.tree;
	// The three limits cover no depth at all, a limit inside the tree, and one past its end: 99 is
	// cut to tree._maxDepth by the std::min below, while -1 leaves the loop without a pass, so
	// expected and scale stay 0.
	for( int maxDepth : { -1 , 2 , 99 } )
	{
		DenseNodeData< float , typename TestFixture::Sigs > constraints = tree.makeDenseNodeData( typename TestFixture::Sigs() );
		tree._addInterpolationConstraints( constraints , maxDepth , this->f.info );
		std::vector< double > expected( constraints.size() , 0. );
		double scale = 0;
		for( int d=0 ; d<=std::min( maxDepth , tree._maxDepth ) ; d++ ) this->forPointsOfCells( d , [&]( const Node * , std::size_t i )
		{
			const DualPointInfo< 3 , float , float , 0 > &p = this->f.info->point( i );
			// Points meet only functions of their own cell's depth d, and functions flagged
			// DirichletSupported get nothing. The comma keeps the update of scale under the same
			// condition as the sum.
			for( const Node *m : NodesAtDepth( tree , d ) ) if( this->carries( m ) && !HasFlag( m , FEMTreeNodeData::DirichletSupported ) )
				expected[ m->nodeData.nodeIndex ] += (float)BasisValue< S >( tree , m , p.position ) * p.dualValue , scale = std::max( scale , (double)p.dualValue );
		} );
		for( std::size_t i=0 ; i<expected.size() ; i++ ) ExpectClose( constraints[i] , expected[i] , scale , "node " + std::to_string( i ) + " max depth " + std::to_string( maxDepth ) );
		if( maxDepth<0 ){ EXPECT_EQ( scale , 0. ); }
	}
}

TYPED_TEST( Screening , ProlongedValuesReachEveryCellOfTheDepth )
{
	Tree &tree = this->f.tree;
	const float sentinel = 12345.f;
	std::size_t wallPoints = 0;
	for( int h=1 ; h<=tree._maxDepth ; h++ )
	{
		// Refilled before every depth, so a point still holding the sentinel was not written by
		// this call. 12345 is exact in float, which lets the check after the loop use plain
		// equality.
		for( std::size_t i=0 ; i<this->f.info->_points.size() ; i++ ) this->f.info->point( i ).dualValue = sentinel;
		tree.template _setPointValuesFromProlongedSolution< TestFixture::S , TestFixture::S , TestFixture::S >( h , this->evaluator , this->coefficients.data() , this->f.info );
		std::vector< bool > updated( this->f.info->_points.size() , false );
		this->forPointsOfCells( h , [&]( const Node *n , std::size_t i )
		{
			const DualPointInfo< 3 , float , float , 0 > &p = this->f.info->point( i );
			// The direct coarse expansion; the stored dual is weight x W x it.
			const double v = this->expansion( h-1 , p.position );
			// The tolerance follows weight x W and not the expected value, because coefficients of
			// both signs can cancel to nearly zero.
			ExpectClose( p.dualValue , p.weight * ScreeningFixture::Weight * v , p.weight * ScreeningFixture::Weight , "depth " + std::to_string( h ) );
			// Counts points whose cell has no valid function. They still need the coarser
			// solution's value, and a pass that went only through nodes with functions would miss
			// them.
			if( !HasFlag( n , FEMTreeNodeData::FEMValid ) ) wallPoints++;
			updated[i] = true;
		} );
		for( std::size_t i=0 ; i<updated.size() ; i++ ) if( !updated[i] ){ EXPECT_EQ( this->f.info->point( i ).dualValue , sentinel ); }
	}
	// Under Dirichlet degree 1 the wall cells carry no function of their own.
	if( TestFixture::S==4 ){ EXPECT_GT( wallPoints , 0u ); }
	else{ EXPECT_EQ( wallPoints , 0u ); }

	// Nothing happens for depth 0 or without an info.
	this->f.info->point( 0 ).dualValue = sentinel;
	tree.template _setPointValuesFromProlongedSolution< TestFixture::S , TestFixture::S , TestFixture::S >( 0 , this->evaluator , this->coefficients.data() , this->f.info );
	tree.template _setPointValuesFromProlongedSolution< TestFixture::S , TestFixture::S , TestFixture::S >( 2 , this->evaluator , this->coefficients.data() , nullptr );
	EXPECT_EQ( this->f.info->point( 0 ).dualValue , sentinel );
}

TYPED_TEST( Screening , RestrictedConstraintsCarryTheFinerValues )
{
	constexpr unsigned int S = TestFixture::S;
	Tree &tree = this->f.tree;
	for( int h=1 ; h<=tree._maxDepth ; h++ )
	{
		// Starts from zero for each h and is compared over its full length, so a contribution
		// written to a node outside depth h-1 fails as well.
		std::vector< float > constraints( tree._sortedNodes.size() , 0.f );
		tree.template _updateRestrictedInterpolationConstraints< S , S , S >( this->evaluator , h , this->coefficients.data() , constraints.data() , this->f.info );
		std::vector< double > expected( constraints.size() , 0. );
		double scale = 0;
		// The roles of the depths are swapped against prolongation: the solution is evaluated at
		// depth h, but the points are gathered from cells of depth h-1 and tested with that
		// depth's functions. The stored duals play no part in the expected sum.
		this->forPointsOfCells( h-1 , [&]( const Node * , std::size_t i )
		{
			const DualPointInfo< 3 , float , float , 0 > &p = this->f.info->point( i );
			// The direct fine expansion at the point.
			const double s = p.weight * ScreeningFixture::Weight * this->expansion( h , p.position );
			scale = std::max( scale , std::fabs( s ) + p.weight * ScreeningFixture::Weight );
			for( const Node *m : NodesAtDepth( tree , h-1 ) ) if( this->carries( m ) ) expected[ m->nodeData.nodeIndex ] += (float)BasisValue< S >( tree , m , p.position ) * s;
		} );
		// From h = 2 on, at least one point must have been visited, or the comparison would be
		// between zeros. For h = 1 the points would come from depth 0, and none are demanded
		// there.
		if( h>1 ){ ASSERT_GT( scale , 0. ) << h; }
		for( std::size_t i=0 ; i<expected.size() ; i++ ) ExpectClose( constraints[i] , expected[i] , scale , "node " + std::to_string( i ) + " depth " + std::to_string( h ) );
	}
}

TYPED_TEST( Screening , PointValueConstraintSumsTheStoredDuals )
{
	constexpr unsigned int S = TestFixture::S;
	Tree &tree = this->f.tree;
	std::mt19937 rng( 5 );
	this->SetRandomDuals( *this->f.info , rng );
	auto constraint = [&]( const Node *n , const Tree::InterpolationInfo< float , 0 > *info ){ return tree.template _pointValueConstraint< S >( this->key.getNeighbors( n ) , n , this->evaluator , info ); };
	for( int d=0 ; d<=tree._maxDepth ; d++ ) for( const Node *n : NodesAtDepth( tree , d ) )
	{
		const float value = constraint( n , this->f.info );
		double expected = 0;
		// A node that carries no function keeps the expected value 0, so the routine has to return
		// nothing for it even when points lie nearby.
		if( this->carries( n ) ) this->forPointsOfCells( d , [&]( const Node * , std::size_t i )
		{
			const DualPointInfo< 3 , float , float , 0 > &p = this->f.info->point( i );
			expected += (float)BasisValue< S >( tree , n , p.position ) * p.dualValue;
		} );
		ExpectClose( value , expected , 10. , "depth " + std::to_string( d ) );
	}
	// No info, no parent, or a ghost: nothing.
	EXPECT_EQ( constraint( NodesAtDepth( tree , 2 )[0] , nullptr ) , 0.f );
	EXPECT_EQ( constraint( &tree._root , this->f.info ) , 0.f );
	std::size_t ghosts = 0;
	tree._root.processNodes( [&]( const Node *g )
	{
		// The return skips just this node; the traversal goes on. Nodes above the space root have
		// a negative local depth, and those below _maxDepth lie beyond the depth the key was set
		// to. At most 20 ghosts are tried.
		if( !g->parent || IsActiveNode< 3 >( g ) || ghosts>=20 || tree._localDepth( g )>tree._maxDepth || tree._localDepth( g )<0 ) return;
		ghosts++;
		EXPECT_EQ( constraint( g , this->f.info ) , 0.f );
	} );
}

// The one pass over a window's points that a matrix row with a coarser
// solution takes: its terms and its point-value term bitwise those of the two
// passes, for every node (ghosts included) and both kinds of points.
TYPED_TEST( Screening , OnePassTermsAndConstraintMatchTheTwoPasses )
{
	constexpr unsigned int S = TestFixture::S;
	constexpr int W = TestFixture::W;
	Tree &tree = this->f.tree;
	const std::unique_ptr< ApproximateInfo > approximate = this->approximateInfo();
	std::mt19937 rng( 7 );
	this->SetRandomDuals( *this->f.info , rng );
	this->SetRandomDuals( *approximate , rng );
	// The casts give the list a single element type, the common base pointer; the null entry
	// checks that both routes agree on zero without an info.
	for( const typename TestFixture::Info *info : { (const typename TestFixture::Info *)this->f.info , (const typename TestFixture::Info *)approximate.get() , (const typename TestFixture::Info *)nullptr } )
	{
		std::size_t nonZero = 0;
		tree._root.processNodes( [&]( const Node *n )
		{
			if( tree._localDepth( n )<0 || tree._localDepth( n )>tree._maxDepth ) return;
			const auto &window = this->key.getNeighbors( n );
			std::vector< float > twoPasses( W*W*W , 0.f ) , onePass( W*W*W , 0.f );
			tree.template _addPointInterpolationMatrixTerms< S >( window , twoPasses.data() , this->evaluator , info );
			const float expected = tree.template _pointValueConstraint< S >( window , n , this->evaluator , info );
			const float value = tree.template _addPointInterpolationTermsAndConstraint< S >( window , onePass.data() , this->evaluator , info );
			// Comparing bit patterns is stricter than ==: it tells 0 from -0 and catches a changed
			// order of summation that shifts only the last bit.
			EXPECT_EQ( std::bit_cast< std::uint32_t >( value ) , std::bit_cast< std::uint32_t >( expected ) ) << tree._localDepth( n );
			for( int e=0 ; e<W*W*W ; e++ ) EXPECT_EQ( std::bit_cast< std::uint32_t >( onePass[e] ) , std::bit_cast< std::uint32_t >( twoPasses[e] ) ) << e;
			// Guards against a vacuous match: with an info, at least one node must have a non-zero
			// constraint.
			nonZero += expected!=0;
		} );
		if( info ){ EXPECT_GT( nonZero , 0u ); }
		else{ EXPECT_EQ( nonZero , 0u ); }
	}
}

// The screening terms of every row, with the exact and the approximate points:
// equal to the brute-force sums and symmetric (the entry of M in N's row is the
// entry of N in M's row).
TYPED_TEST( Screening , MatrixRowTermsAreSymmetricPointSums )
{
	constexpr unsigned int S = TestFixture::S;
	constexpr int W = TestFixture::W;
	Tree &tree = this->f.tree;
	const std::unique_ptr< ApproximateInfo > approximate = this->approximateInfo();
	for( const typename TestFixture::Info *info : { (const typename TestFixture::Info *)this->f.info , (const typename TestFixture::Info *)approximate.get() } )
	{
		// Rows are kept until every depth is done, because the symmetry check needs the row of the
		// neighbour as well as the node's own.
		std::map< const Node * , std::vector< float > > rows;
		std::size_t nonZero = 0;
		for( int d=0 ; d<=tree._maxDepth ; d++ ) for( const Node *n : NodesAtDepth( tree , d ) ) if( ValidFunction( n ) )
		{
			const auto &window = this->key.getNeighbors( n );
			std::vector< float > terms( W*W*W , 0.f );
			tree.template _addPointInterpolationMatrixTerms< S >( window , terms.data() , this->evaluator , info );
			const std::vector< double > expected = BruteForceRowTerms< S >( tree , window , *info );
			double scale = 0;
			for( double e : expected ) scale = std::max( scale , std::fabs( e ) );
			for( int e=0 ; e<W*W*W ; e++ )
			{
				ExpectClose( terms[e] , expected[e] , scale , "depth " + std::to_string( d ) + " entry " + std::to_string( e ) );
				if( terms[e]!=0 ) nonZero++;
			}
			rows[n] = terms;
		}
		EXPECT_GT( nonZero , 0u );
		for( const auto &[ n , terms ] : rows )
		{
			const auto &window = this->key.getNeighbors( n );
			for( int e=0 ; e<W*W*W ; e++ )
			{
				auto m = rows.find( window.data[e] );
				// Window entries without a stored row, such as an absent neighbour, have no
				// counterpart to compare with.
				if( m==rows.end() ) continue;
				const double scale = std::max( std::fabs( terms[e] ) , 1e-3f );
				// If M sits at entry e of N's window, N sits at the opposite offset in M's, which
				// is entry W^3-1-e. With W = 3 there are 27 entries and the centre 13 maps to
				// itself, while 14 maps to 12. The floor in scale keeps the tolerance at 1e-8 for
				// terms near zero; a term of 2 allows 2e-5.
				EXPECT_NEAR( terms[e] , m->second[ W*W*W-1-e ] , 1e-5*scale );
			}
		}
	}
	// No info, no terms.
	const Node *n = NodesAtDepth( tree , tree._maxDepth )[0];
	std::vector< float > terms( W*W*W , 0.f );
	// The info type is spelled out because it cannot be deduced from nullptr.
	tree.template _addPointInterpolationMatrixTerms< S , Tree::InterpolationInfo< float , 0 > >( this->key.getNeighbors( n ) , terms.data() , this->evaluator , nullptr );
	for( float t : terms ) EXPECT_EQ( t , 0.f );
}
