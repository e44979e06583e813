// Tree core on raised trees (depth offset 2 or more, as the finalisation
// leaves them): the refinement passes reach local offsets -1 and 2^d but not
// -2 or 2^d+1, and the full depth of a tree with leaves above local depth -1.
// With depth offset 1 none of these nodes exist, so only raised trees show them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_finalize_util.h"

using namespace SorvaneTest;

namespace
{
	// Local depth and offsets from the cell a node covers, computed from its
	// global depth and offsets: with depth offset k >= 1 the root spans
	// [-2^(k-1),2^(k-1)] on each axis of the unit-cube frame.
	struct Local { int depth; int off[3]; };
	Local OracleLocal( const Node *n , int k )
	{
		Local l;
		l.depth = n->depth - k;
		for( int a=0 ; a<3 ; a++ )
		{
			if( l.depth<0 ){ l.off[a] = -1 ; continue; }
			const double low = -std::ldexp( 1.0 , k-1 ) + std::ldexp( 1.0 , k ) * n->offset[a] / std::ldexp( 1.0 , n->depth );
			l.off[a] = static_cast< int >( std::floor( low * std::ldexp( 1.0 , l.depth ) ) );
		}
		return l;
	}

	void Refine( Tree &tree , Node &node ){ node._initChildren( tree._firstAllocator() , tree._nodeInitializer ); }

	// A new tree raised to depth offset k: by the finalisation's own raise for
	// 2, by building the path to the space root (child 7, then child 0) otherwise.
	void Raise( Tree &tree , int k )
	{
		if( k==2 ) tree._raiseRoot();
		else
		{
			Node *n = tree._root.children.load() + 7;
			for( int i=1 ; i<k ; i++ ){ Refine( tree , *n ) ; n = n->children.load(); }
			tree._depthOffset = k;
		}
		tree._init();
		ASSERT_EQ( tree._depthOffset , k );
		ASSERT_EQ( tree._spaceRoot->depth , k );
		for( int a=0 ; a<3 ; a++ ) ASSERT_EQ( tree._spaceRoot->offset[a] , 1<<( k-1 ) );
	}

	void RandomRefine( Tree &tree , Node &node , int maxDepth , double p , std::mt19937 &rng )
	{
		if( node.depth>=maxDepth ) return;
		std::uniform_real_distribution< double > u( 0 , 1 );
		if( node.isLeaf() && u( rng )<p ) Refine( tree , node );
		if( Node *c = node.children.load() ) for( int i=0 ; i<8 ; i++ ) RandomRefine( tree , c[i] , maxDepth , p , rng );
	}

	struct Fixture
	{
		std::string name;
		std::function< void ( Tree & ) > build;
		int depthOffset;
	};

	std::vector< Fixture > Fixtures( void )
	{
		return
		{
			{ "raised 2" , []( Tree &t ){ Raise( t , 2 ); } , 2 },
			{ "raised 3" , []( Tree &t ){ Raise( t , 3 ); } , 3 },
			{ "raised 4" , []( Tree &t ){ Raise( t , 4 ); } , 4 },
			// Sampled first, raised afterwards, as the reconstruction does it.
			{ "sampled, raised 2" , []( Tree &t )
				{
					SampleSet samples = SphereSamples( 300 , 0.45f );
					NormalField normals;
					SampleIntoTree( t , samples , 4 , normals );
					t._raiseRoot();
					t._init();
				} , 2 },
		};
	}

	// Runs one refinement pass over each fixture and checks every node against
	// `rule` (local depth and offsets -> must have children): nodes the rule
	// selects have children, the others have exactly the children they had.
	template< typename Pass , typename Rule >
	void CheckPass( const char *what , int t , Pass &&pass , Rule &&rule )
	{
		for( const Fixture &f : Fixtures() )
		{
			Tree tree( 1 );
			f.build( tree );
			std::set< const Node * > hadChildren;
			tree._root.processNodes( [&]( const Node *n ){ if( n->hasChildren() ) hadChildren.insert( n ); } );
			const std::size_t before = tree.countAllNodes();

			const std::size_t created = pass( tree );
			EXPECT_EQ( created , tree.countAllNodes() - before ) << what << " " << f.name << " t=" << t;

			// The pass starts at the root's children and descends only into the
			// nodes it refines.
			std::set< const Node * > reached;
			tree._root.processNodes( [&]( const Node *n )
			{
				if( n->parent==&tree._root || ( reached.count( n->parent ) && rule( OracleLocal( n->parent , f.depthOffset ) ) ) ) reached.insert( n );
			} );

			// The fixture must hold the cells on both sides of each bound.
			bool seen[4] = {};  // -2, -1, 2^d, 2^d+1 at a depth below t
			bool ok = true;
			tree._root.processNodes( [&]( const Node *n )
			{
				const Local l = OracleLocal( n , f.depthOffset );
				if( l.depth>=0 && l.depth<t ) for( int a=0 ; a<3 ; a++ )
				{
					const int o = l.off[a] , r = 1<<l.depth;
					seen[0] |= o==-2 , seen[1] |= o==-1 , seen[2] |= o==r , seen[3] |= o==r+1;
				}
				const bool expected = ( reached.count( n ) && rule( l ) ) || hadChildren.count( n );
				if( n->hasChildren()!=expected && ok )
				{
					ok = false;
					ADD_FAILURE() << what << " " << f.name << " t=" << t << ": node at local depth " << l.depth << " offsets "
						<< l.off[0] << " " << l.off[1] << " " << l.off[2] << ( expected ? " not refined" : " refined" );
				}
			} );
			if( t>=2 ){ for( int s=0 ; s<4 ; s++ ) EXPECT_TRUE( seen[s] ) << f.name << " bound case " << s; }
			EXPECT_EQ( pass( tree ) , 0u ) << what << " " << f.name << " second pass";
			EXPECT_EQ( tree._spaceRoot->depth , f.depthOffset );
		}
	}
}

TEST( FEMTreeRaised , RefineToDepthReachesOneCellOutside )
{
	for( int t : { 0 , 1 , 2 , 3 } )
		CheckPass( "refineToDepth" , t , [t]( Tree &tree ){ return tree._refineToDepth( tree._firstAllocator() , t ); } , [t]( const Local &l )
		{
			if( l.depth>=t ) return false;
			if( l.depth<0 ) return true;
			for( int a=0 ; a<3 ; a++ ) if( l.off[a]<-1 || l.off[a]>( 1<<l.depth ) ) return false;
			return true;
		} );
}

TEST( FEMTreeRaised , RefineBySupportReachesOneCellOutside )
{
	// Refined when above the space root, or when some would-be child is wanted
	// and lies within one cell of the cube on every axis.
	auto rule = []( const Local &l , const std::function< bool ( int ) > &wanted )
	{
		if( l.depth<0 ) return true;
		if( !wanted( l.depth+1 ) ) return false;
		const int r = 1<<( l.depth+1 );
		for( int i=0 ; i<8 ; i++ )
		{
			bool inside = true;
			for( int a=0 ; a<3 ; a++ ){ const int c = 2*l.off[a] + ( (i>>a) & 1 ) ; inside &= c>=-1 && c<=r; }
			if( inside ) return true;
		}
		return false;
	};
	for( int t : { 0 , 1 , 2 , 3 } )
	{
		auto wanted = [t]( int d ){ return d<=t; };
		CheckPass( "refineBySupport" , t+1 , [t]( Tree &tree ){ return tree._refineBySupport( tree._firstAllocator() , t ); } ,
			[&]( const Local &l ){ return rule( l , wanted ); } );
	}
	// A predicate with a gap: nothing is wanted at local depth 2, so the pass
	// stops at depth 1 whatever deeper depths would allow.
	{
		auto wanted = []( int d ){ return d!=2; };
		CheckPass( "refineBySupport gap" , 2 , [&]( Tree &tree ){ return tree._refineBySupport( tree._firstAllocator() , wanted ); } ,
			[&]( const Local &l ){ return rule( l , wanted ); } );
	}
}

namespace
{
	// The full depth from its definition, with the would-be children's corner
	// supports [(l-1)2^-(d+1), (l+1)2^-(d+1)) against the box in unit-cube coordinates.
	int ScanFullDepth( Tree &tree , int k , int depth , const int begin[3] , const int end[3] )
	{
		const int D = std::max( depth , tree._maxDepth+1 );
		int best = INT_MAX;
		tree._root.processLeaves( [&]( const Node *leaf )
		{
			const Local l = OracleLocal( leaf , k );
			const int cd = l.depth+1;
			if( cd>D ) return;
			if( cd<0 ){ best = std::min( best , l.depth ) ; return; }
			for( int i=0 ; i<8 ; i++ )
			{
				bool counts = true;
				for( int a=0 ; a<3 ; a++ )
				{
					// Both sides scaled by 2^(cd+depth).
					const long long c = 2ll*l.off[a] + ( (i>>a) & 1 );
					const long long sBox = 1ll<<cd , sCell = 1ll<<depth;
					counts &= ( c-1 )*sCell<end[a]*sBox && ( c+1 )*sCell>begin[a]*sBox;
				}
				if( counts ){ best = std::min( best , l.depth ) ; return; }
			}
		} );
		return best;
	}
}

TEST( FEMTreeRaised , FullDepthWithLeavesAboveTheSpaceRoot )
{
	// Leaves at local depth -2 or lower always count; leaves at -1 never touch
	// the cube (their would-be children sit at local offsets -2 and -1).
	struct Case { int k; bool refineRootChildren; int expected; };
	const Case cases[] =
	{
		{ 2 , false , 0 } ,
		{ 3 , false , -2 } ,
		{ 4 , false , -3 } ,
		{ 3 , true , 0 } ,
		{ 4 , true , -2 } ,
	};
	for( const Case &c : cases )
	{
		Tree tree( 1 );
		Raise( tree , c.k );
		if( c.refineRootChildren ) for( int i=0 ; i<8 ; i++ ) if( tree._root.children.load()[i].isLeaf() ) Refine( tree , tree._root.children.load()[i] );
		tree._maxDepth = tree._spaceRoot->maxDepth();
		for( int depth : { 0 , 2 } )
		{
			int b[] = { 0 , 0 , 0 } , e[] = { 1<<depth , 1<<depth , 1<<depth };
			EXPECT_EQ( tree.getFullDepth( depth , b , e ) , c.expected ) << "k=" << c.k << " refined " << c.refineRootChildren << " depth " << depth;
			EXPECT_EQ( ScanFullDepth( tree , c.k , depth , b , e ) , c.expected );
		}
	}

	// Random raised trees against the scan, over random boxes.
	for( int k : { 2 , 3 , 4 } ) for( unsigned int seed=1 ; seed<=2 ; seed++ )
	{
		std::mt19937 rng( seed*10+k );
		Tree tree( 1 );
		Raise( tree , k );
		RandomRefine( tree , tree._root , k+2 , 0.5 , rng );
		tree._maxDepth = tree._spaceRoot->maxDepth();
		for( int q=0 ; q<25 ; q++ )
		{
			const int depth = std::uniform_int_distribution< int >( 0 , 4 )( rng );
			int b[3] , e[3];
			for( int a=0 ; a<3 ; a++ )
			{
				std::uniform_int_distribution< int > r( 0 , 1<<depth );
				b[a] = r( rng ) , e[a] = r( rng );
				if( b[a]>e[a] ) std::swap( b[a] , e[a] );
			}
			ASSERT_EQ( tree.getFullDepth( depth , b , e ) , ScanFullDepth( tree , k , depth , b , e ) ) << "k=" << k << " seed " << seed << " query " << q;
		}
	}
}
