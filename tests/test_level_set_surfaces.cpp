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
