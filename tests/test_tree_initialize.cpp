// Tree initialisation: sample intake against an independent cell oracle,
// rejection of unusable samples, the temporary-root frame, the refinement
// form and the depth limit of 16-bit offsets.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "FEMTree.Initialize.h"
#include "test_femtree_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using SorvaneTest::ExpectConsistent;

namespace
{
	using Tree = FEMTree< 3 , float >;
	using Node = Tree::FEMTreeNode;
	using Initializer = FEMTreeInitializer< 3 , float >;
	using P3 = Point< float , 3 >;

	// Vector-backed stand-in for an oriented-sample input stream.
	template< typename Data=void >
	struct VectorSampleStream
	{
		std::vector< P3 > positions , normals;
		std::vector< Point< float > > data;
		std::size_t next = 0;
		int resets = 0;
		std::size_t reads = 0;

		void add( P3 p , P3 n ){ positions.push_back( p ) , normals.push_back( n ); }
		bool read( P3 &p , P3 &n )
		{
			if( next>=positions.size() ) return false;
			p = positions[next] , n = normals[next] , next++ , reads++;
			return true;
		}
		bool read( P3 &p , P3 &n , Point< float > &d )
		{
			if( next>=positions.size() ) return false;
			d = data[next];
			return read( p , n );
		}
		void reset( void ){ next = 0 , resets++; }
	};

	struct Received { Node *node; P3 p , n; };

	// The cell of depth d holding p in the unit-cube frame, centre ties going to
	// the lower cell: o = ceil(p*2^d)-1, and 0 at p = 0.
	int OracleOffset( float p , int d ){ return std::max( 0 , (int)std::ceil( (double)p * std::ldexp( 1.0 , d ) ) - 1 ); }
}

TEST( TreeInitialize , SamplesLandInTheirCells )
{
	const float nan = std::numeric_limits< float >::quiet_NaN() , inf = std::numeric_limits< float >::infinity();
	VectorSampleStream<> stream;
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< float > u( 0 , 1 );
	std::uniform_int_distribution< int > grid( 0 , 32 );
	std::vector< bool > usable;
	// Random positions, positions on cell boundaries and centres of every depth
	// (ties), the cube's faces and corners.
	for( int s=0 ; s<3000 ; s++ )
	{
		P3 p;
		for( int d=0 ; d<3 ; d++ ) p[d] = s%3 ? u( rng ) : grid( rng ) / 32.f;
		stream.add( p , P3( u( rng )-0.5f , 1.f , 0.f ) ) , usable.push_back( true );
	}
	stream.add( P3( 1.f , 1.f , 1.f ) , P3( 0.f , 0.f , 1.f ) ) , usable.push_back( true );
	stream.add( P3( 0.f , 0.f , 0.f ) , P3( 0.f , 0.f , -1.f ) ) , usable.push_back( true );
	stream.add( P3( 0.5f , 0.5f , 0.5f ) , P3( 1e-18f , 0.f , 0.f ) ) , usable.push_back( true );
	// Unusable normals: zero, infinite, NaN, squares that overflow.
	for( P3 n : { P3( 0.f , 0.f , 0.f ) , P3( inf , 0.f , 0.f ) , P3( 0.f , nan , 0.f ) , P3( 0.f , 0.f , -inf ) , P3( 1e20f , 0.f , 0.f ) , P3( 0.f , 1e-30f , 0.f ) } )
		stream.add( P3( 0.3f , 0.3f , 0.3f ) , n ) , usable.push_back( false );
	// Positions outside the cube, or not finite.
	for( P3 p : { P3( 1.0000001f , 0.5f , 0.5f ) , P3( 0.5f , -1e-7f , 0.5f ) , P3( nan , 0.5f , 0.5f ) , P3( 0.5f , 0.5f , nan ) , P3( inf , 0.5f , 0.5f ) , P3( 0.5f , -inf , 0.5f ) } )
		stream.add( p , P3( 0.f , 1.f , 0.f ) ) , usable.push_back( false );

	for( int depth : { 1 , 4 , 7 } )
	{
		Tree tree( 1 );
		std::vector< Received > received;
		P3 normal;
		stream.reads = 0 , stream.resets = 0;
		const std::size_t count = Initializer::Initialize( *tree._spaceRoot , stream , normal , depth , tree._firstAllocator() , tree._nodeInitializer ,
			[&]( Node &node , const P3 &p , P3 &n ){ received.push_back( { &node , p , n } ) ; return true; } );

		std::size_t expectedCount = 0;
		for( bool b : usable ) expectedCount += b;
		EXPECT_EQ( count , expectedCount );
		EXPECT_EQ( stream.reads , stream.positions.size() );
		EXPECT_EQ( stream.resets , 1 );
		EXPECT_EQ( stream.next , 0u );

		ASSERT_EQ( received.size() , expectedCount );
		std::size_t r = 0;
		for( std::size_t s=0 ; s<stream.positions.size() ; s++ ) if( usable[s] )
		{
			const Received &rec = received[r++];
			ASSERT_EQ( rec.p , stream.positions[s] );
			ASSERT_EQ( rec.n , stream.normals[s] );
			int d , off[3];
			tree.depthAndOffset( rec.node , d , off );
			ASSERT_EQ( d , depth );
			for( int k=0 ; k<3 ; k++ ) ASSERT_EQ( off[k] , OracleOffset( rec.p[k] , depth ) ) << "sample " << s << " axis " << k;
		}
		ExpectConsistent( tree._root );
		EXPECT_EQ( tree._spaceRoot->depth , 1 );
		EXPECT_EQ( tree._spaceRoot->parent , &tree._root );
		for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( tree._spaceRoot->offset[k] , 1 );
		// Every created node got the next index from the tree's counter.
		EXPECT_EQ( (std::size_t)tree._nodeCount.load() , tree.countAllNodes() );
	}
}

TEST( TreeInitialize , PathsGetAllEightChildrenAndRefinedRegionsAreReused )
{
	Tree tree( 1 );
	VectorSampleStream<> stream;
	stream.add( P3( 0.1f , 0.2f , 0.3f ) , P3( 1.f , 0.f , 0.f ) );
	P3 normal;
	auto accept = []( Node & , const P3 & , P3 & ){ return true; };
	Initializer::Initialize( *tree._spaceRoot , stream , normal , 3 , tree._firstAllocator() , tree._nodeInitializer , accept );
	EXPECT_EQ( tree.countAllNodes() , 9u + 3*8 );

	// A shallower and an equally deep sample in the refined region create nothing.
	stream.add( P3( 0.11f , 0.21f , 0.31f ) , P3( 1.f , 0.f , 0.f ) );
	Initializer::Initialize( *tree._spaceRoot , stream , normal , 3 , tree._firstAllocator() , tree._nodeInitializer , accept );
	Initializer::Initialize( *tree._spaceRoot , stream , normal , 2 , tree._firstAllocator() , tree._nodeInitializer , accept );
	EXPECT_EQ( tree.countAllNodes() , 9u + 3*8 );
	EXPECT_EQ( tree._nodeCount.load() , 9 + 3*8 );
}

// A depth at or above the node's own returns the node itself; the depth
// functor sees each position; only samples the kernel accepts are counted.
TEST( TreeInitialize , DepthFunctorAndKernelResult )
{
	Tree tree( 0 );
	VectorSampleStream<> stream;
	for( int i=0 ; i<10 ; i++ ) stream.add( P3( i/10.f , 0.5f , 0.5f ) , P3( 0.f , 0.f , 1.f ) );
	P3 normal;
	std::vector< std::pair< Node * , float > > received;
	const std::size_t count = Initializer::Initialize( *tree._spaceRoot , stream , normal ,
		[]( const P3 &p ){ return p[0]<0.5f ? 0 : 2; } , tree._firstAllocator() , tree._nodeInitializer ,
		[&]( Node &node , const P3 &p , P3 & ){ received.push_back( { &node , p[0] } ) ; return p[0]<0.75f; } );
	EXPECT_EQ( count , 8u );
	ASSERT_EQ( received.size() , 10u );
	for( auto [ node , x ] : received )
	{
		if( x<0.5f ) EXPECT_EQ( node , tree._spaceRoot );
		else EXPECT_EQ( node->depth , 3 );
	}
	ExpectConsistent( tree._root );
}

// Intake below a deeper node: that node's cell is taken as the unit cube, and
// the nodes made meanwhile get their real depths and offsets afterwards.
TEST( TreeInitialize , SubtreeTopIsATemporaryRoot )
{
	Tree tree( 1 );
	tree._spaceRoot->_initChildren( tree._firstAllocator() , tree._nodeInitializer );
	tree._spaceRoot->children.load()[6]._initChildren( tree._firstAllocator() , tree._nodeInitializer );
	Node &top = tree._spaceRoot->children.load()[6].children.load()[3];
	const int depth = top.depth;
	const int off[] = { top.offset[0] , top.offset[1] , top.offset[2] };
	Node *parent = top.parent;

	VectorSampleStream<> stream;
	stream.add( P3( 0.9f , 0.1f , 0.6f ) , P3( 0.f , 1.f , 0.f ) );
	P3 normal;
	Node *leaf = nullptr;
	int depthInside = -1;
	Initializer::Initialize( top , stream , normal , 2 , tree._firstAllocator() , tree._nodeInitializer ,
		[&]( Node &node , const P3 & , P3 & ){ leaf = &node , depthInside = node.depth ; return true; } );
	EXPECT_EQ( depthInside , 2 );
	EXPECT_EQ( top.parent , parent );
	EXPECT_EQ( top.depth , depth );
	for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( top.offset[k] , off[k] );
	ASSERT_NE( leaf , nullptr );
	EXPECT_EQ( leaf->depth , depth+2 );
	// (0.9, 0.1, 0.6) of the top's cell: quarter cells 3, 0 and 2.
	const int expected[] = { 3 , 0 , 2 };
	for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( leaf->offset[k] , 4*off[k] + expected[k] );
	ExpectConsistent( tree._root );
}

TEST( TreeInitialize , AuxiliaryDataIsCopiedPerSample )
{
	Tree tree( 1 );
	VectorSampleStream< Point< float > > stream;
	for( int i=0 ; i<4 ; i++ )
	{
		stream.add( P3( 0.2f*i , 0.5f , 0.5f ) , P3( 1.f , 0.f , 0.f ) );
		Point< float > d( 2 );
		d[0] = (float)i , d[1] = 10.f*i;
		stream.data.push_back( d );
	}
	stream.normals[2] = P3( 0.f , 0.f , 0.f );
	P3 normal;
	std::vector< Point< float > > received;
	const std::size_t count = Initializer::Initialize( *tree._spaceRoot , stream , normal , Point< float >( 2 ) , 2 , tree._firstAllocator() , tree._nodeInitializer ,
		[&]( Node & , const P3 & , P3 & , Point< float > d )
		{
			received.push_back( d );
			d[0] = -1.f;   // the kernel's own copy
			return true;
		} );
	EXPECT_EQ( count , 3u );
	ASSERT_EQ( received.size() , 3u );
	const int expected[] = { 0 , 1 , 3 };
	for( int i=0 ; i<3 ; i++ )
	{
		ASSERT_EQ( received[i].dimension() , 2u );
		EXPECT_EQ( received[i][0] , (float)expected[i] );
		EXPECT_EQ( received[i][1] , 10.f*expected[i] );
	}
}

TEST( TreeInitialize , RefinementForm )
{
	auto always = []( int , const int * ){ return true; };
	{
		Tree tree( 1 );
		EXPECT_EQ( Initializer::Initialize( *tree._spaceRoot , 0 , always , tree._firstAllocator() , tree._nodeInitializer ) , 0u );
		EXPECT_EQ( Initializer::Initialize( *tree._spaceRoot , 2 , always , tree._firstAllocator() , tree._nodeInitializer ) , 72u );
		EXPECT_EQ( tree.countAllNodes() , 9u+72 );
		// Existing children stay and are not counted again.
		EXPECT_EQ( Initializer::Initialize( *tree._spaceRoot , 3 , always , tree._firstAllocator() , tree._nodeInitializer ) , 512u );
		ExpectConsistent( tree._root );
		EXPECT_EQ( tree._spaceRoot->depth , 1 );
	}
	// The predicate sees depths and offsets relative to the temporary root: refine
	// only cells touching the plane x = 0 down to depth 3.
	{
		Tree tree( 1 );
		std::size_t asked = 0;
		const std::size_t count = Initializer::Initialize( *tree._spaceRoot , 3 , [&]( int d , const int *off ){ asked++ ; EXPECT_GE( d , 0 ) ; EXPECT_LT( d , 3 ) ; return off[0]==0; } , tree._firstAllocator() , tree._nodeInitializer );
		// Depth d has 4^d such cells; each refined one makes 8.
		EXPECT_EQ( count , 8u*( 1+4+16 ) );
		tree._spaceRoot->processNodes( [&]( const Node *n )
		{
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			ASSERT_EQ( n->hasChildren() , d<3 && off[0]==0 );
		} );
	}
}

// The batched intake reads the next batch and hands the previous one to the
// kernel while a batch descends. Around the batch borders (none, one sample,
// a full batch, one over, three batches less one): every sample reaches the
// kernel once, in input order, one call at a time, at its own cell; rejected
// and unusable samples are not counted; the stream is read once and rewound.
TEST( TreeInitialize , BatchedIntakeAcrossBatchBorders )
{
	constexpr std::size_t B = Initializer::IntakeBatch;
	SorvaneTest::ThreadPoolSettings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP , ThreadPool::threadCount = 8;
	for( std::size_t size : { std::size_t(0) , std::size_t(1) , B , B+1 , 3*B-1 } )
	{
		Tree tree;
		VectorSampleStream<> stream;
		std::mt19937 engine( static_cast< unsigned int >( size ) );
		std::uniform_real_distribution< float > u( 0.f , 1.f );
		for( std::size_t i=0 ; i<size ; i++ ) stream.add( P3( u( engine ) , u( engine ) , u( engine ) ) , i%7==3 ? P3() : P3( (float)i , 0.f , 1.f ) );
		std::vector< Tree::_RunNodeInitializer< 4096 > > initializers( tree.nodeAllocators.size() , Tree::_RunNodeInitializer< 4096 >( tree ) );
		std::vector< std::size_t > order;
		std::atomic< int > inKernel = 0;
		bool overlapped = false , misplaced = false;
		const std::size_t count = Initializer::InitializeInBatches( *tree._spaceRoot , stream , 5 , tree.nodeAllocators , initializers , [&]( Node &node , const P3 &p , P3 &n )
		{
			if( inKernel.fetch_add( 1 )!=0 ) overlapped = true;
			// The sample's index travels in its normal's x.
			order.push_back( static_cast< std::size_t >( n[0] ) );
			for( int d=0 ; d<3 ; d++ ) if( node.offset[d]!=OracleOffset( p[d] , 5 ) ) misplaced = true;
			if( node.depth!=5 ) misplaced = true;
			inKernel.fetch_sub( 1 );
			return order.back()%5!=0;
		} );
		std::vector< std::size_t > expected;
		std::size_t accepted = 0;
		for( std::size_t i=0 ; i<size ; i++ ) if( i%7!=3 ){ expected.push_back( i ) ; if( i%5 ) accepted++; }
		EXPECT_FALSE( overlapped ) << size;
		EXPECT_FALSE( misplaced ) << size;
		EXPECT_TRUE( order==expected ) << size << " samples: " << order.size() << " calls";
		EXPECT_EQ( count , accepted ) << size;
		EXPECT_EQ( stream.reads , size ) << size;
		EXPECT_EQ( stream.next , 0u ) << size;
		ExpectConsistent( tree._root );
	}
}

// Samples may go as deep as 16-bit offsets reach (tree depth 16) and no deeper:
// the deeper request is refused before anything wraps.
TEST( TreeInitializeDeathTest , DepthBeyondOffsetRange )
{
	Tree tree( 1 );
	VectorSampleStream<> stream;
	stream.add( P3( 0.7f , 0.7f , 0.7f ) , P3( 1.f , 0.f , 0.f ) );
	P3 normal;
	Node *leaf = nullptr;
	Initializer::Initialize( *tree._spaceRoot , stream , normal , 15 , tree._firstAllocator() , tree._nodeInitializer , [&]( Node &n , const P3 & , P3 & ){ leaf = &n ; return true; } );
	ASSERT_NE( leaf , nullptr );
	EXPECT_EQ( leaf->depth , 16 );
	int d , off[3];
	tree.depthAndOffset( leaf , d , off );
	EXPECT_EQ( off[0] , OracleOffset( 0.7f , 15 ) );

	EXPECT_EXIT( Initializer::Initialize( *tree._spaceRoot , stream , normal , 16 , tree._firstAllocator() , tree._nodeInitializer , []( Node & , const P3 & , P3 & ){ return true; } ) ,
		::testing::ExitedWithCode( 1 ) , "Node depth exceeds the range of the node offsets: 17 > 16" );
	// One path of the corner cell, so the refusal comes after 16 levels of 8 nodes.
	EXPECT_EXIT( Initializer::Initialize( *tree._spaceRoot , 17 , []( int , const int *o ){ return !o[0] && !o[1] && !o[2]; } , tree._firstAllocator() , tree._nodeInitializer ) ,
		::testing::ExitedWithCode( 1 ) , "Node depth exceeds the range of the node offsets: " );
}
