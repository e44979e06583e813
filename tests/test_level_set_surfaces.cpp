// End-to-end extraction of analytic surfaces on hand-built trees: closed,
// consistently oriented meshes of the right topology.
#include <gtest/gtest.h>

#include "test_level_set_util.h"

using namespace SorvaneTest;

// Builds octrees by hand, samples an implicit field on them and checks the extracted mesh without
// solving for anything. Shapes with known topology are judged through the mesh report: closedness,
// orientation, Euler characteristic, components. Adaptive trees and random signs are also checked
// against a list of crossed leaf edges worked out from the tree and the field alone, so that a
// missing or doubled vertex shows up. The last test takes a single-threaded mesh as reference and
// repeats the extraction under other thread pool settings, which are global and are put back when
// the test ends.
TEST( LevelSetSurfaces , SphereOnUniformTree )
{
	Tree tree;
	UniformTree( tree , 4 );
	const Mesh mesh = Extract( tree , SphereField( 0.5 , 0.5 , 0.5 , 0.3 ) );
	const MeshReport r = Analyse( mesh );
	EXPECT_TRUE( r.closed );
	EXPECT_TRUE( r.oriented );
	EXPECT_EQ( r.euler , 2 );
	EXPECT_EQ( r.components , 1u );
	std::printf( "V %zu F %zu vol %g\n" , r.vertices , r.faces , r.signedVolume );
}

namespace
{
	struct Case
	{
		const char *name;
		std::function< ImplicitField ( void ) > field;
		// For a closed connected orientable surface this is 2-2g: 2 for the spheres, 0 for the
		// tori.
		long long euler;
		int depth;
		// The uniform cases ignore balance and raise, because only BuildTree receives them.
		bool adaptive , balance , raise , nonLinear;
	};
}

TEST( LevelSetSurfaces , AnalyticShapes )
{
	const std::vector< Case > cases =
	{
		{ "sphere uniform" , [](){ return SphereField( 0.5 , 0.5 , 0.5 , 0.3 ); } , 2 , 4 , false , false , false , false } ,
		{ "sphere adaptive" , [](){ return SphereField( 0.47 , 0.52 , 0.5 , 0.31 ); } , 2 , 6 , true , false , false , false } ,
		{ "sphere balanced" , [](){ return SphereField( 0.47 , 0.52 , 0.5 , 0.31 ); } , 2 , 6 , true , true , false , true } ,
		{ "sphere raised" , [](){ return SphereField( 0.5 , 0.5 , 0.5 , 0.3 ); } , 2 , 5 , true , true , true , true } ,
		{ "torus uniform" , [](){ return TorusField( 0.25 , 0.1 ); } , 0 , 5 , false , false , false , false } ,
		{ "torus adaptive" , [](){ return TorusField( 0.25 , 0.1 ); } , 0 , 6 , true , false , false , true } ,
		{ "torus balanced" , [](){ return TorusField( 0.26 , 0.11 ); } , 0 , 6 , true , true , false , false } ,
	};
	for( const Case &c : cases )
	{
		SCOPED_TRACE( c.name );
		const ImplicitField f = c.field();
		Tree tree;
		if( c.adaptive ) BuildTree( tree , c.depth , NearSurface( f , 1.0 , 2 ) , c.balance , c.raise );
		else UniformTree( tree , c.depth );
		ExtractOptions o;
		o.nonLinearFit = c.nonLinear;
		const MeshReport r = Analyse( Extract( tree , f , o ) );
		EXPECT_TRUE( r.closed );
		EXPECT_TRUE( r.oriented );
		EXPECT_TRUE( r.edgeManifold );
		EXPECT_FALSE( r.degenerateFace );
		EXPECT_EQ( r.euler , c.euler );
		// The Euler characteristic adds up over components, so a sphere with a stray torus would
		// still give 2+0=2; the count rules that out.
		EXPECT_EQ( r.components , 1u );
		// Reversing all faces at once keeps neighbours consistent but negates the volume, so the
		// sign pins down which way the surface faces.
		EXPECT_LT( r.signedVolume , 0 );
	}
}

namespace
{
	// Exact leaf-edge geometry at the finest resolution: (axis, fixed coordinates, begin, end).
	struct Edge { int axis ; long long a , b , lo , hi; auto operator<=>( const Edge & ) const = default; };

	// The leaf edges not split by an edge of a finer leaf: each crossed one
	// carries exactly one vertex.
	std::map< Edge , int > MinimalCrossedEdges( const Tree &tree , const ImplicitField &f )
	{
		const int M = tree._maxDepth;
		std::set< Edge > edges;
		for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
		{
			const TreeNode *n = tree._sortedNodes.treeNodes[i];
			if( !n->nodeData.getFlag( Sorvane::FEMTreeNodeData::SpaceValid ) || !n->isLeaf() ) continue;
			int d , off[3];
			tree.depthAndOffset( n , d , off );
			// The leaf's width in cells of the finest depth, which puts edges of all depths on one
			// integer lattice: with M=6, a leaf at depth 4 has w=4.
			const long long w = 1ll<<( M-d );
			for( int axis=0 ; axis<3 ; axis++ ) for( int c=0 ; c<4 ; c++ )
			{
				const int u = (axis+1)%3 , v = (axis+2)%3;
				long long p[3];
				// The two bits of c pick one of the four parallel edges. For axis 0, offsets
				// (1,2,3), w=4 and c=1, the edge lies at p[1]=12, p[2]=12 and runs from 4 to 8.
				p[u] = ( off[u] + ( c&1 ) )*w , p[v] = ( off[v] + ( c>>1 ) )*w;
				// Leaves of equal size that share an edge produce the same key, so the set holds
				// it once.
				edges.insert( { axis , p[u] , p[v] , off[axis]*w , ( off[axis]+1 )*w } );
			}
		}
		// Leaf edges by their line, to find those that a finer leaf edge splits.
		std::map< std::array< long long , 3 > , std::vector< Edge > > byLine;
		for( const Edge &e : edges ) byLine[ { e.axis , e.a , e.b } ].push_back( e );
		std::map< Edge , int > crossed;
		for( const Edge &e : edges )
		{
			bool split = false;
			// The strict length test keeps an edge from splitting itself. An edge [0,4] is dropped
			// if [0,2] lies on the same line, and the shorter one stays.
			for( const Edge &g : byLine[ { e.axis , e.a , e.b } ] ) if( g.lo>=e.lo && g.hi<=e.hi && ( g.hi-g.lo )<( e.hi-e.lo ) ){ split = true ; break; }
			if( split ) continue;
			double p0[3] , p1[3];
			const int u = (e.axis+1)%3 , v = (e.axis+2)%3;
			p0[u] = p1[u] = double( e.a )/( 1<<M ) , p0[v] = p1[v] = double( e.b )/( 1<<M );
			p0[e.axis] = double( e.lo )/( 1<<M ) , p1[e.axis] = double( e.hi )/( 1<<M );
			// Zero counts as positive, so a corner lying exactly on the surface still has one
			// definite side.
			if( ( f.value( p0 )<0 )!=( f.value( p1 )<0 ) ) crossed[e] = 0;
		}
		return crossed;
	}

	void ExpectOneVertexPerCrossedEdge( const Tree &tree , const ImplicitField &f , const Mesh &mesh )
	{
		std::map< Edge , int > crossed = MinimalCrossedEdges( tree , f );
		// Holds iterators into crossed, so counting through them updates that map; they stay valid
		// because nothing is inserted or erased afterwards.
		std::map< std::array< long long , 3 > , std::vector< std::map< Edge , int >::iterator > > byLine;
		for( auto it=crossed.begin() ; it!=crossed.end() ; it++ ) byLine[ { it->first.axis , it->first.a , it->first.b } ].push_back( it );
		const int M = tree._maxDepth;
		for( const MeshVertex &v : mesh.vertices )
		{
			long long q[3];
			bool onLattice[3];
			// Scaling by a power of two is exact in double, so the equality holds only for a true
			// lattice coordinate: with M=3, 0.375 gives 3 and passes, while 0.4 gives about 3.2
			// and fails.
			for( int i=0 ; i<3 ; i++ ){ const double s = double( v.position[i] )*( 1<<M ) ; q[i] = std::llround( s ) ; onLattice[i] = double( q[i] )==s; }
			int found = 0;
			for( int axis=0 ; axis<3 ; axis++ )
			{
				const int u = (axis+1)%3 , w = (axis+2)%3;
				if( !onLattice[u] || !onLattice[w] ) continue;
				const double x = double( v.position[axis] )*( 1<<M );
				// Both ends are included, so a vertex at the shared end of two crossed edges
				// counts for both.
				for( auto it : byLine[ { axis , q[u] , q[w] } ] ) if( x>=it->first.lo && x<=it->first.hi ){ it->second++ ; found++; }
			}
			EXPECT_GE( found , 1 ) << v.position[0] << " " << v.position[1] << " " << v.position[2];
		}
		for( const auto &[e,count] : crossed ) EXPECT_EQ( count , 1 ) << "axis " << e.axis << " at " << e.a << " " << e.b << " [" << e.lo << "," << e.hi << "]";
		// Catches what the counts miss: one vertex at the common end of two crossed edges gives
		// each a count of 1, yet leaves the mesh a vertex short.
		EXPECT_EQ( mesh.vertices.size() , crossed.size() );
	}

	struct PoolSettings
	{
		unsigned int threads = Sorvane::ThreadPool::threadCount;
		Sorvane::ThreadPool::ParallelType type = Sorvane::ThreadPool::parallelType;
		Sorvane::ThreadPool::ScheduleType schedule = Sorvane::ThreadPool::scheduleType;
		std::size_t chunk = Sorvane::ThreadPool::chunkSize , grain = Sorvane::LevelSetExtraction::MinNodesPerThread;
		// The member initialisers run before this body, so grain already holds the earlier value
		// when it is overwritten.
		PoolSettings( void ){ Sorvane::LevelSetExtraction::MinNodesPerThread = 1; }
		~PoolSettings( void ){ Sorvane::ThreadPool::threadCount = threads , Sorvane::ThreadPool::parallelType = type , Sorvane::ThreadPool::scheduleType = schedule , Sorvane::ThreadPool::chunkSize = chunk ; Sorvane::LevelSetExtraction::MinNodesPerThread = grain; }
	};
}

// Random signs at the lattice points: many small components, saddles and
// all the marching-squares cases, on uniform and adaptive trees.
TEST( LevelSetSurfaces , RandomSignsGiveClosedOrientedMeshes )
{
	struct TreeCase { const char *name ; int depth ; double p ; bool balance; };
	const std::vector< TreeCase > trees = { { "uniform" , 3 , 1.0 , false } , { "adaptive" , 4 , 0.4 , false } , { "balanced" , 4 , 0.4 , true } };
	for( const TreeCase &tc : trees ) for( std::uint32_t seed=1 ; seed<=4 ; seed++ )
	{
		SCOPED_TRACE( std::string( tc.name ) + " seed " + std::to_string( seed ) );
		Tree tree;
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( 0 , 1 );
		// The root is split whatever the draw. With p=1 each draw from [0,1) passes, which gives
		// the uniform tree.
		BuildTree( tree , tc.depth , [&]( const double * , double , int d ){ return d<1 || u( rng )<tc.p; } , tc.balance );
		// Needs the finished tree, since the signs are drawn for its maximum depth.
		const ImplicitField f = RandomSignField( tree._maxDepth , seed );
		// Loops as polygons, and triangles fanned around centres (a minimal-area
		// triangulation alone may use a diagonal of two cells twice).
		for( bool barycenter : { false , true } )
		{
			ExtractOptions o;
			o.addBarycenter = barycenter , o.polygonMesh = !barycenter;
			testing::internal::CaptureStderr();
			const Mesh mesh = Extract( tree , f , o );
			// Ends the capture begun above; googletest allows only one stderr capture at a time,
			// so each pass must close its own.
			const std::string err = testing::internal::GetCapturedStderr();
			EXPECT_EQ( err.find( "Invalid face: [" ) , std::string::npos );
			const MeshReport r = Analyse( mesh );
			EXPECT_TRUE( r.closed );
			EXPECT_TRUE( r.oriented );
			EXPECT_FALSE( r.degenerateFace );
			// Barycentres lie off the leaf edges, so the one-vertex-per-edge check applies only to
			// the polygon pass.
			if( barycenter ) EXPECT_TRUE( r.edgeManifold );
			else ExpectOneVertexPerCrossedEdge( tree , f , mesh );
		}
	}
}

TEST( LevelSetSurfaces , OneVertexPerCrossedEdgeOnAdaptiveSphere )
{
	const ImplicitField f = SphereField( 0.48 , 0.51 , 0.5 , 0.3 );
	for( bool balance : { false , true } )
	{
		Tree tree;
		BuildTree( tree , 5 , NearSurface( f , 1.0 , 2 ) , balance );
		ExtractOptions o;
		// An added centre vertex would match no crossed edge and would also break the size
		// comparison.
		o.addBarycenter = false;
		ExpectOneVertexPerCrossedEdge( tree , f , Extract( tree , f , o ) );
	}
}

// The mesh does not depend on how the passes are spread over threads.
TEST( LevelSetSurfaces , SameMeshForEveryParallelSetting )
{
	// Declared before any setting changes, so its destructor restores them even when an assertion
	// returns early.
	PoolSettings restore;
	const ImplicitField f = TorusField( 0.27 , 0.13 );
	Tree tree;
	BuildTree( tree , 3 , NearSurface( f , 1.0 , 1 ) , false );
	using namespace Sorvane;
	ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
	const auto reference = Canonical( Extract( tree , f ) );
	// Without this, empty meshes would compare equal and the loop would prove nothing.
	ASSERT_FALSE( reference.second.empty() );
	for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::Async , ThreadPool::None } )
		for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
			for( unsigned int threads : { 1u , 8u } )
			{
				ThreadPool::threadCount = threads , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = threads==8 ? 1 : 128;
				EXPECT_TRUE( Canonical( Extract( tree , f ) )==reference ) << ThreadPool::ParallelNames[type] << " " << ThreadPool::ScheduleNames[schedule] << " " << threads;
			}
}
