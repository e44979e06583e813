// End-to-end extraction of analytic surfaces on hand-built trees: closed,
// consistently oriented meshes of the right topology.
#include <gtest/gtest.h>

#include "test_level_set_util.h"

using namespace SorvaneTest;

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
		long long euler;
		int depth;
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
		{ "torus adaptive" , [](){ return TorusField( 0.25 , 0.1 ); } , 0 , 7 , true , false , false , true } ,
		{ "torus balanced" , [](){ return TorusField( 0.26 , 0.11 ); } , 0 , 7 , true , true , false , false } ,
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
		EXPECT_EQ( r.components , 1u );
		EXPECT_LT( r.signedVolume , 0 );
	}
}
