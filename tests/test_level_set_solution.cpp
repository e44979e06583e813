// The extractor over real solutions: the corner source's values and gradients
// against brute-force sums of the basis, a plane reproduced by the basis cut
// exactly, and a solved sphere extracted end to end (closed, oriented, genus
// 0, near the samples, the same for every thread setting), with sampling
// depths and auxiliary data at its vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Configurations.h"
#include "FEMTree.LevelSet.3D.h"
#include "test_evaluation_util.h"
#include "test_level_set_util.h"
#include "test_pipeline_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	template< typename Config >
	struct LevelSetSolution : public ::testing::Test {};
	using Signatures = ConfigListAs< AllSignatures , ::testing::Types >::type;
	TYPED_TEST_SUITE( LevelSetSolution , Signatures );

	using Color = DirectSum< float , Point< float , 3 > >;
	using Dynamic = DirectSum< float , Point< float > >;
	template< typename Data > using Extractor = _LevelSetExtractor< 1 , float , 3 , Data >;

	struct Flags { bool nonLinearFit = true , gradients = false , addBarycenter = true , polygonMesh = false; };

	// The program's call: the whole cube, no boundary slices.
	template< unsigned int HasData , typename Data , unsigned int S , typename ... StreamData >
	Mesh ExtractSolution( const Tree &tree , const DenseNodeData< float , UIntPack< S , S , S > > &x , float iso , const Flags &o , const Density *density , const typename _LevelSetExtractor< HasData , float , 3 , Data >::template SolutionDataField< 0 > *field , const Data &zero , MeshOutputVertices< StreamData ... > &vertices )
	{
		MeshOutputFaces faces;
		const std::vector< std::vector< float > > none;
		_LevelSetExtractor< HasData , float , 3 , Data >::Extract( UIntPack< S , S , S >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , tree._maxDepth , density , field , x , iso , 0u , 0u , 1u ,
			vertices , faces , zero , o.nonLinearFit , o.gradients , o.addBarycenter , o.polygonMesh , false , nullptr , nullptr , none , none , false );
		return Mesh{ vertices.vertices , std::move( faces.faces ) };
	}
	// The kind without data, with the null arguments written as the program writes them.
	template< unsigned int S >
	Mesh ExtractSolution( const Tree &tree , const DenseNodeData< float , UIntPack< S , S , S > > &x , float iso , const Flags &o={} )
	{
		MeshOutputVertices<> vertices;
		MeshOutputFaces faces;
		const std::vector< std::vector< float > > none;
		_LevelSetExtractor< 0 , float , 3 , unsigned char >::Extract( UIntPack< S , S , S >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , tree._maxDepth , nullptr , nullptr , x , iso , 0u , 0u , 1u ,
			vertices , faces , (unsigned char)0 , o.nonLinearFit , o.gradients , o.addBarycenter , o.polygonMesh , false , nullptr , nullptr , none , none , false );
		return Mesh{ std::move( vertices.vertices ) , std::move( faces.faces ) };
	}
}

// Every corner of a spread of active leaves, at every depth, with the keys of
// three threads: the value (point window) and value with gradient (the wide
// window for degree 1) equal the sum over the nodes of the leaf's depth, its
// parent's (the coarser depths folded in) and its children's.
TYPED_TEST( LevelSetSolution , CornerValuesAndGradientsMatchBruteForce )
{
	constexpr unsigned int S = TypeParam::S;
	constexpr unsigned int Degree = FEMSignature< S >::Degree;
	using NoData = _LevelSetExtractor< 0 , float , 3 , unsigned char >;
	ThreadPoolSettings restore;
	ThreadPool::threadCount = 3;
	Tree tree( 1 );
	SorvaneTest::BuildTree< S >( tree , 2 , 4 , 0.35 , 11+S );
	const auto coefficients = RandomCoefficients< S >( tree , 3+S );
	const NodeMap map( tree );
	const std::vector< float > folded = FoldCoarse< S >( tree , map , coefficients._data );
	LevelSetExtraction::SolutionCorners< S , unsigned char , 2 , NoData::SolutionDataField< 0 > > corners( tree , coefficients , false );
	auto active = []( const TreeNode *n ){ return IsActiveNode< 3 >( n ); };

	std::size_t interior = 0 , boundary = 0;
	for( bool gradients : { false , true } ) for( int d=0 ; d<=tree._maxDepth ; d++ )
	{
		corners.setDepth( d , gradients );
		const int step = std::max< int >( 1 , ( tree.nodesEnd( d )-tree.nodesBegin( d ) )/300 );
		for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i+=step )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !NoData::_IsActiveLeaf( node ) ) continue;
			const bool isInterior = NoData::_IsInteriorParent( tree , node , Degree );
			( isInterior ? interior : boundary )++;
			int ld , o[3];
			tree.depthAndOffset( node , ld , o );
			for( unsigned int k=0 ; k<8 ; k++ )
			{
				const double x[] = { std::ldexp( o[0]+( k&1 ) , -d ) , std::ldexp( o[1]+( (k>>1)&1 ) , -d ) , std::ldexp( o[2]+( (k>>2)&1 ) , -d ) };
				BruteSum sum;
				AddDepth< S >( tree , map , coefficients._data , d , x , active , false , sum );
				if( d>0 ) AddDepth< S >( tree , map , folded.data() , d-1 , x , active , false , sum );
				AddDepth< S >( tree , map , coefficients._data , d+1 , x , active , false , sum );
				float value = NAN;
				Point3 gradient( NAN , NAN , NAN );
				corners.cornerValue( static_cast< unsigned int >( i%3 ) , node , k , isInterior , value , gradients ? &gradient : nullptr );
				SCOPED_TRACE( ::testing::Message() << "depth " << d << " offsets " << o[0] << " " << o[1] << " " << o[2] << " corner " << k << ( isInterior ? " interior" : " boundary" ) << ( gradients ? " with gradient" : "" ) );
				ExpectClose( sum.value , value , sum.magnitude , "value" );
				if( gradients ) for( int a=0 ; a<3 ; a++ ) ExpectClose( sum.gradient[a] , gradient[a] , sum.magnitude , "gradient" );
				else EXPECT_TRUE( std::isnan( gradient[0] ) ) << "gradient written without being asked for";
			}
		}
	}
	EXPECT_GT( interior , 0u );
	EXPECT_GT( boundary , 0u );
}

// The free bases reproduce x - c from coefficients at the base depth alone
// (the finer depths see them through the folded coarse values): every vertex
// of the adaptive finalised tree lies on the plane, with either fit, and the
// vertex gradients are the plane's normal.
TEST( LevelSetSolutionPlane , FreeBasesCutAPlaneExactly )
{
	auto run = [&]< unsigned int S >( void )
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		PipelineSphere< SignatureOf< S > > f( 5 , 3 , 600 , 0.f );
		const Tree &tree = f.tree;
		const double c = 0.4137;
		DenseNodeData< float , UIntPack< S , S , S > > x( tree._sortedNodes.size() );
		for( int i=tree.nodesBegin( f.baseDepth ) ; i<tree.nodesEnd( f.baseDepth ) ; i++ )
		{
			const TreeNode *n = tree._sortedNodes.treeNodes[i];
			int d , o[3];
			tree.depthAndOffset( n , d , o );
			// The functions' centres: the lattice points for hats, the cell centres for quadratics.
			if( tree._isValidFEMNode( n ) ) x[i] = static_cast< float >( ( o[0] + ( Degree==2 ? 0.5 : 0. ) ) / ( 1<<d ) - c );
		}
		for( bool nonLinear : { false , true } )
		{
			SCOPED_TRACE( ::testing::Message() << "S " << S << ( nonLinear ? " non-linear fit" : " linear fit" ) );
			Flags o;
			o.nonLinearFit = nonLinear , o.gradients = nonLinear;
			const Mesh mesh = ExtractSolution< S >( tree , x , 0.f , o );
			ASSERT_GT( mesh.faces.size() , 0u );
			for( const MeshVertex &v : mesh.vertices )
			{
				EXPECT_NEAR( v.position[0] , c , 2e-6 );
				if( nonLinear ){ EXPECT_NEAR( v.gradient[0] , 1 , 1e-4 ) ; EXPECT_NEAR( v.gradient[1] , 0 , 1e-4 ) ; EXPECT_NEAR( v.gradient[2] , 0 , 1e-4 ); }
			}
			const MeshReport r = Analyse( mesh );
			EXPECT_TRUE( r.oriented );
			EXPECT_EQ( r.components , 1u );
		}
	};
	run.template operator()< 3 >();
	run.template operator()< 6 >();
}

// The solved sphere at its iso-value: one closed, consistently oriented
// sphere near the samples, the same for every thread count and parallel mode.
TYPED_TEST( LevelSetSolution , SolvedSphereGivesAClosedSphere )
{
	constexpr unsigned int S = TypeParam::S;
	using Fixture = PipelineSphere< TypeParam >;
	ThreadPoolSettings restore;
	Fixture f( 5 , 3 , 1500 );
	const auto x = f.solve( Fixture::DefaultSolverInfo() );
	const float iso = static_cast< float >( f.isoValue( x ) );
	ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
	const Mesh mesh = ExtractSolution< S >( f.tree , x , iso );
	const MeshReport r = Analyse( mesh );
	EXPECT_TRUE( r.closed );
	EXPECT_TRUE( r.oriented );
	EXPECT_TRUE( r.edgeManifold );
	EXPECT_FALSE( r.degenerateFace );
	// Dirichlet's zero boundary brings the solution back below the iso-value
	// near the faces of the cube: a second, outer sphere.
	const bool dirichlet = TypeParam::Boundary==2;
	const std::size_t shells = dirichlet ? 2 : 1;
	EXPECT_EQ( r.components , shells );
	EXPECT_EQ( r.euler , 2*static_cast< long long >( shells ) );
	const Point3 centre( 0.5f , 0.5f , 0.5f );
	const double cell = 1. / ( 1<<f.tree._maxDepth );
	std::size_t outer = 0;
	for( const MeshVertex &v : mesh.vertices )
	{
		const double r = Point3::Length( v.position - centre );
		if( r<1.25*Fixture::Radius ) EXPECT_NEAR( r , Fixture::Radius , cell ) << v.position;
		else outer++;
	}
	EXPECT_EQ( outer>0 , dirichlet );
	if( !dirichlet )
	{
		const double volume = 4./3*M_PI*std::pow( Fixture::Radius , 3 );
		EXPECT_NEAR( std::fabs( r.signedVolume ) , volume , 0.2*volume );
	}
	// The solution at the vertices, by brute force: the surface crosses the
	// radius through each within half a cell.
	for( std::size_t i=0 ; i<mesh.vertices.size() ; i+=7 )
	{
		const Point3 p = mesh.vertices[i].position , n = ( p - centre ) / Point3::Length( p - centre );
		const double below = f.evaluate( x , p - n*(float)( cell/2 ) ) - iso , above = f.evaluate( x , p + n*(float)( cell/2 ) ) - iso;
		EXPECT_LT( below*above , 0 ) << p;
	}

	// A loop starts where the merged tables start it, which the threads decide,
	// and barycentres and the triangulation's ties follow the start: compare
	// the loops themselves, to the bit.
	Flags loops;
	loops.addBarycenter = false , loops.polygonMesh = true;
	// No vertex of the solved sphere lands on an edge's end: a corner value or
	// an element index taken from a wrong table entry would put one there.
	using NoData = _LevelSetExtractor< 0 , float , 3 , unsigned char >;
	const auto reference = Canonical( ExtractSolution< S >( f.tree , x , iso , loops ) );
	EXPECT_EQ( NoData::badRootCount.load() , 0u );
	// Tables ranked in blocks of a few rows, so that blocks end inside the
	// tables of every step of the sweep.
	const std::size_t grain = LevelSetExtraction::MinNodesPerThread , rankRows = LevelSetExtraction::RankRowsPerBlock;
	LevelSetExtraction::MinNodesPerThread = 1 , LevelSetExtraction::RankRowsPerBlock = 5;
	for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::Async , ThreadPool::None } ) for( unsigned int threads : { 1u , 4u } )
	{
		ThreadPool::threadCount = threads , ThreadPool::parallelType = type , ThreadPool::chunkSize = 1;
		EXPECT_TRUE( Canonical( ExtractSolution< S >( f.tree , x , iso , loops ) )==reference ) << ThreadPool::ParallelNames[type] << " " << threads;
		EXPECT_EQ( NoData::badRootCount.load() , 0u ) << ThreadPool::ParallelNames[type] << " " << threads;
	}
	LevelSetExtraction::MinNodesPerThread = grain , LevelSetExtraction::RankRowsPerBlock = rankRows;
}

// The data kinds on the solved sphere: the same surface; each vertex's
// sampling depth is finite and near the samples' depth; a field of one colour
// (and one vector) at varied weights gives every vertex that value, and an
// empty field the zero value.
TEST( LevelSetSolutionData , DensityAndDataAtTheVertices )
{
	constexpr unsigned int S = 6;
	using Fixture = PipelineSphere< SignatureOf< S > >;
	Fixture f( 5 , 3 , 1500 );
	const auto x = f.solve( Fixture::DefaultSolverInfo() );
	const float iso = static_cast< float >( f.isoValue( x ) );
	const Tree &tree = f.tree;
	// One thread, so that the barycentres come out the same every time.
	ThreadPoolSettings restore;
	ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
	const auto plain = Canonical( ExtractSolution< S >( tree , x , iso ) );

	MeshOutputVertices<> withDensity;
	ExtractSolution< 0 , unsigned char >( tree , x , iso , Flags{} , f.density.get() , nullptr , (unsigned char)0 , withDensity );
	ASSERT_FALSE( withDensity.vertices.empty() );
	float lo = FLT_MAX , hi = -FLT_MAX;
	for( const MeshVertex &v : withDensity.vertices )
	{
		ASSERT_TRUE( std::isfinite( v.density ) );
		lo = std::min( lo , v.density ) , hi = std::max( hi , v.density );
	}
	// The samples lie at depth 5; the kernel sits two depths above.
	EXPECT_GT( lo , 1.f );
	EXPECT_LT( hi , 8.f );
	EXPECT_LT( lo , hi );

	std::mt19937 rng( 5 );
	std::uniform_real_distribution< float > weight( 0.25f , 4.f );
	const Point< float , 3 > rgb( 0.2f , 0.6f , 0.9f );
	Extractor< Color >::SolutionDataField< 0 > colors , noColors;
	Point< float > vec( 2 );
	vec[0] = -1.5f , vec[1] = 3.f;
	Extractor< Dynamic >::SolutionDataField< 0 > vectors;
	for( std::size_t i=0 ; i<tree._sortedNodes.size() ; i++ )
	{
		const TreeNode *n = tree._sortedNodes.treeNodes[i];
		if( !tree._isValidFEMNode( n ) ) continue;
		const float w = weight( rng );
		auto *c = colors.getOrCreate( n );
		c->data = Color( rgb*w ) , c->weight = w;
		auto *v = vectors.getOrCreate( n );
		v->data = Dynamic( vec*w ) , v->weight = w;
	}
	// The accumulation starts from the zero value, which an empty field gives.
	const Color unset( Point< float , 3 >( -1.f , -1.f , -1.f ) );
	for( const auto *field : { &colors , &noColors } )
	{
		MeshOutputVertices< Color > out;
		const Mesh mesh = ExtractSolution< 1 , Color >( tree , x , iso , Flags{} , nullptr , field , field==&colors ? Color() : unset , out );
		EXPECT_TRUE( Canonical( mesh )==plain );
		const Point< float , 3 > expected = field==&colors ? rgb : unset.template get<0>();
		for( const auto &[data] : out.data ) for( int a=0 ; a<3 ; a++ ) ASSERT_NEAR( data.template get<0>()[a] , expected[a] , 1e-5 );
	}
	MeshOutputVertices< Dynamic > out;
	const Mesh mesh = ExtractSolution< 1 , Dynamic >( tree , x , iso , Flags{} , nullptr , &vectors , Dynamic( Point< float >( 2 ) ) , out );
	EXPECT_TRUE( Canonical( mesh )==plain );
	for( const auto &[data] : out.data )
	{
		ASSERT_EQ( data.template get<0>().dimension() , 2u );
		for( int a=0 ; a<2 ; a++ ) ASSERT_NEAR( data.template get<0>()[a] , vec[a] , 1e-5 );
	}
}
