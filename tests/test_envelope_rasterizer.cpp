// Rasterisation: every marked cell meets its triangle and every cell the
// triangle crosses is marked (separating-axis oracle), in all three
// thread-safety modes; area is conserved; the clip's edge cases; the fatal
// messages; and the envelope refinement of a tree below the grid depth.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "test_envelope_util.h"
#include "test_finalize_util.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace
{
	using Raster = Rasterizer< float , 3 >;
	using CellList = Raster::SimplexList;

	// Adapts a plain list of triangles to the interface the rasteriser reads. A triangle's
	// position in the list is the index that comes back as the first half of each grid entry.
	struct TriangleSet : public SimplicialComplex< float , 3 , 2 >
	{
		std::vector< EnvTriangle > triangles;
		std::size_t size( void ) const override { return triangles.size(); }
		EnvTriangle operator[]( std::size_t i ) const override { return triangles[i]; }
	};

	// Widened to double so that sums over many small pieces don't gather float rounding.
	double Area( const EnvTriangle &t ){ return (double)t.measure(); }

	TriangleSet RandomTriangles( unsigned int seed , std::size_t count )
	{
		TriangleSet set;
		std::mt19937 rng( seed );
		// Anchors reach .1 beyond the unit cube and the other two corners lie up to .3 away per
		// axis, so the set can mix inside, straddling and outside triangles.
		std::uniform_real_distribution< float > c( -.1f , 1.1f ) , o( -.3f , .3f );
		for( std::size_t i=0 ; i<count ; i++ )
		{
			const EnvPoint p( c( rng ) , c( rng ) , c( rng ) );
			set.triangles.push_back( EnvTriangle( p , p + EnvPoint( o( rng ) , o( rng ) , o( rng ) ) , p + EnvPoint( o( rng ) , o( rng ) , o( rng ) ) ) );
		}
		return set;
	}

	// Testing the corners is enough because the cube is convex. Only such triangles must keep
	// their full area; others may lose some to clipping.
	bool InsideCube( const EnvTriangle &t ){ for( int k=0 ; k<3 ; k++ ) for( int d=0 ; d<3 ; d++ ) if( t[k][d]<0 || t[k][d]>1 ) return false ; return true; }

	// Checks the grid against the oracle; returns the per-triangle area in the grid.
	std::vector< double > CheckGrid( const Raster::Grid< CellList > &grid , const TriangleSet &set , int depth )
	{
		const int res = 1<<depth;
		// Indexed by triangle, summing over the cells and over the several pieces one triangle may
		// leave in a cell.
		std::vector< double > area( set.size() , 0 );
		for( int z=0 ; z<res ; z++ ) for( int y=0 ; y<res ; y++ ) for( int x=0 ; x<res ; x++ )
		{
			double lo[3] , hi[3];
			CellBox( depth , x , y , z , lo , hi );
			// A set, because a triangle can be listed more than once in a cell when its clipped
			// part is split into pieces.
			std::set< int > marked;
			for( const auto &entry : grid( x , y , z ) )
			{
				marked.insert( entry.first );
				// EXPECT rather than ASSERT throughout this function: the ASSERT macros return
				// without a value and so need a void function.
				EXPECT_GT( entry.second.measure() , 0.f );
				area[ entry.first ] += Area( entry.second );
				// Pieces lie in their cell.
				for( int k=0 ; k<3 ; k++ ) for( int d=0 ; d<3 ; d++ )
				{
					EXPECT_GE( entry.second[k][d] , lo[d]-1e-6 );
					EXPECT_LE( entry.second[k][d] , hi[d]+1e-6 );
				}
			}
			for( std::size_t i=0 ; i<set.size() ; i++ )
			{
				// The two directions use different margins. A marked cell need only meet the
				// triangle within 1e-6, while an unmarked one fails only if the triangle reaches
				// more than about 1e-5 into it. A triangle that merely grazes a cell face may
				// therefore go either way, which absorbs float rounding.
				const bool m = marked.count( (int)i )>0;
				if( m ) EXPECT_TRUE( BoxTriangleOverlap( lo , hi , 1e-6 , set[i] ) ) << "cell " << x << " " << y << " " << z << " triangle " << i;
				else EXPECT_FALSE( BoxTriangleOverlap( lo , hi , -1e-5 , set[i] ) ) << "cell " << x << " " << y << " " << z << " triangle " << i;
			}
		}
		return area;
	}
}

TEST( Rasterizer , MarksExactlyTheCrossedCellsInEveryMode )
{
	const TriangleSet set = RandomTriangles( 7 , 40 );
	const int depth = 3;
	struct Mode { unsigned int type , lockDepth; };
	// The mutex mode runs at lock depth 0 and at 3, which equals the grid depth and is the largest
	// value accepted.
	const Mode modes[] = { { Raster::ThreadSafety::MUTEXES , 0 } , { Raster::ThreadSafety::MUTEXES , 3 } , { Raster::ThreadSafety::MAP_REDUCE , 0 } , { Raster::ThreadSafety::SINGLE_THREADED , 0 } };
	std::vector< double > reference;
	for( const Mode &mode : modes )
	{
		SCOPED_TRACE( mode.type );
		const Raster::Grid< CellList > grid = Raster::Rasterize( set , depth , Raster::ThreadSafety( mode.type , mode.lockDepth ) );
		// CheckGrid walks 1<<3 = 8 cells per axis, so a wrong resolution has to stop the test
		// before it indexes the grid.
		ASSERT_EQ( grid.res[0] , 8u );
		const std::vector< double > area = CheckGrid( grid , set , depth );
		// Area is conserved for triangles inside the cube and equal across modes.
		for( std::size_t i=0 ; i<set.size() ; i++ ) if( InsideCube( set[i] ) ){ EXPECT_NEAR( area[i] , Area( set[i] ) , 1e-5 ); }
		// The first mode sets the reference. Comparing the later ones with it also covers
		// triangles that stick out of the cube, whose expected area is not known in advance.
		if( reference.empty() ) reference = area;
		else{ for( std::size_t i=0 ; i<set.size() ; i++ ) EXPECT_NEAR( area[i] , reference[i] , 1e-6 ); }
	}
}

TEST( Rasterizer , ClipAndPlacementEdgeCases )
{
	auto rasterize = [&]( const EnvTriangle &t , int depth )
	{
		TriangleSet set;
		set.triangles.push_back( t );
		return Raster::Rasterize( set , depth , Raster::ThreadSafety( Raster::ThreadSafety::SINGLE_THREADED ) );
	};
	auto entries = [&]( const Raster::Grid< CellList > &grid )
	{
		// Counts stored pieces, not cells or triangles, so a triangle crossing several cells
		// counts several times.
		std::size_t n = 0;
		for( std::size_t i=0 ; i<grid.size() ; i++ ) n += grid[i].size();
		return n;
	};
	// Wholly outside; in the face z = 0 (clipped away); zero area.
	EXPECT_EQ( entries( rasterize( EnvTriangle( EnvPoint( 1.2f , .1f , .1f ) , EnvPoint( 1.5f , .1f , .1f ) , EnvPoint( 1.2f , .4f , .1f ) ) , 2 ) ) , 0u );
	EXPECT_EQ( entries( rasterize( EnvTriangle( EnvPoint( .1f , .1f , 0.f ) , EnvPoint( .6f , .1f , 0.f ) , EnvPoint( .1f , .6f , 0.f ) ) , 2 ) ) , 0u );
	// These points lie on the diagonal x = y = z well inside the cube, so only the missing area
	// can keep them out.
	EXPECT_EQ( entries( rasterize( EnvTriangle( EnvPoint( .1f , .1f , .1f ) , EnvPoint( .2f , .2f , .2f ) , EnvPoint( .3f , .3f , .3f ) ) , 2 ) ) , 0u );
	{
		// In the face z = 1: kept, in the last layer of cells.
		const Raster::Grid< CellList > grid = rasterize( EnvTriangle( EnvPoint( .1f , .1f , 1.f ) , EnvPoint( .6f , .1f , 1.f ) , EnvPoint( .1f , .6f , 1.f ) ) , 2 );
		EXPECT_GT( entries( grid ) , 0u );
		double area = 0;
		for( unsigned int z=0 ; z<4 ; z++ ) for( unsigned int y=0 ; y<4 ; y++ ) for( unsigned int x=0 ; x<4 ; x++ ) for( const auto &e : grid( x , y , z ) ){ EXPECT_EQ( z , 3u ) ; area += Area( e.second ); }
		// Both legs are .5 long, so the area is .5*.5/2 = .125. Matching it shows that no piece
		// was lost or stored twice along the cell borders.
		EXPECT_NEAR( area , .125 , 1e-6 );
	}
	{
		// In one cell: stored there only, unsplit.
		const EnvTriangle t( EnvPoint( .3f , .3f , .3f ) , EnvPoint( .4f , .3f , .3f ) , EnvPoint( .3f , .4f , .35f ) );
		// Cells are .25 wide at depth 2 and every coordinate lies between .3 and .4, which puts
		// the triangle in cell ( 1 , 1 , 1 ).
		const Raster::Grid< CellList > grid = rasterize( t , 2 );
		ASSERT_EQ( entries( grid ) , 1u );
		ASSERT_EQ( grid( 1 , 1 , 1 ).size() , 1u );
		// Exact equality is intended: a triangle within one cell must keep its corners and their
		// order, with no rounding from clipping.
		for( int k=0 ; k<3 ; k++ ) EXPECT_EQ( grid( 1 , 1 , 1 )[0].second[k] , t[k] );
	}
	{
		// Crossing the cube's face x = 1: only the inside part, half the area.
		const EnvTriangle t( EnvPoint( .9f , .1f , .1f ) , EnvPoint( 1.1f , .1f , .1f ) , EnvPoint( .9f , .1f , .3f ) );
		const Raster::Grid< CellList > grid = rasterize( t , 3 );
		double area = 0;
		for( std::size_t i=0 ; i<grid.size() ; i++ ) for( const auto &e : grid[i] ) area += Area( e.second );
		// The plane x = 1 halves the leg from .9 to 1.1 and cuts off a similar corner with a
		// quarter of the area, so .015 of the original .02 remains.
		EXPECT_NEAR( area , Area( t )*0.75 , 1e-6 );
	}
}

TEST( Rasterizer , Errors )
{
	TriangleSet set;
	set.triangles.push_back( EnvTriangle( EnvPoint( .1f , .1f , .1f ) , EnvPoint( .6f , .1f , .1f ) , EnvPoint( .1f , .6f , .1f ) ) );
	// Depth 0 is fatal even though this triangle lies inside the cube. The expected text is a
	// regular expression, hence the escaped parentheses.
	EXPECT_EXIT( Raster::Rasterize( set , 0 , Raster::ThreadSafety( Raster::ThreadSafety::SINGLE_THREADED ) ) , ::testing::ExitedWithCode( 1 ) , "Simplex is not in unit cube: \\( 0.1 , 0.1 , 0.1 \\) , \\( 0.6 , 0.1 , 0.1 \\) , \\( 0.1 , 0.6 , 0.1 \\)" );
	EXPECT_EXIT( Raster::Rasterize( set , 2 , Raster::ThreadSafety( Raster::ThreadSafety::MUTEXES , 3 ) ) , ::testing::ExitedWithCode( 1 ) , "Lock depth cannot excceed depth: 3 <= 2" );
	EXPECT_EXIT( Raster::Rasterize( set , 2 , Raster::ThreadSafety( 3 , 0 ) ) , ::testing::ExitedWithCode( 1 ) , "Unrecognized thread safety type: 3" );
}

namespace
{
	// Runs the envelope refinement on a fresh tree's space root as a depth-0 root.
	struct EnvelopeRefinement
	{
		// The samples point at nodes of this tree, so the two are kept together and share one
		// lifetime.
		Tree tree;
		std::vector< GeometryInit::GeometrySample > samples;
		EnvelopeRefinement( const EnvelopeMeshData &mesh , unsigned int R , unsigned int M ) : tree( 2 )
		{
			// Lets the space root count as depth 0 while the refinement runs. The guard ends with
			// the constructor, after which the same nodes report a depth one larger.
			Tree::_SubtreeRootGuard guard( *tree._spaceRoot );
			GeometryInit::Initialize( *tree._spaceRoot , mesh.vertices , mesh.triangles , R , M , samples , tree.nodeAllocators , tree._nodeInitializer );
			// Has to run while the guard is alive: here a sample node's depth is M, afterwards it
			// is M+1.
			for( const auto &s : samples ) EXPECT_EQ( s.node->depth , M );
		}
	};

	// Sample node cells by (x,y,z) at depth M below the space root (stored depth M+1).
	std::map< std::array< int , 3 > , const GeometryInit::GeometrySample * > SampleCells( const EnvelopeRefinement &r )
	{
		// The values point into r.samples, so the map is usable only while r lives and its samples
		// are left alone.
		std::map< std::array< int , 3 > , const GeometryInit::GeometrySample * > cells;
		for( const auto &s : r.samples )
		{
			std::array< int , 3 > c;
			// Removes the offset of the unit cube within the full tree. For M = 2 the stored depth
			// is 3, so 1<<2 = 4 is subtracted and offsets 4 to 7 become cells 0 to 3.
			for( int d=0 ; d<3 ; d++ ) c[d] = s.node->offset[d] - ( 1<<( s.node->depth-1 ) );
			// A failed insertion would mean that two samples share one cell.
			EXPECT_TRUE( cells.emplace( c , &s ).second );
		}
		return cells;
	}
}

TEST( Rasterizer , EnvelopeRefinementFollowsTheSurface )
{
	const EnvelopeMeshData sphere = SphereEnvelope( EnvPoint( .5f , .5f , .5f ) , .3f , 10 , 14 );
	double total = 0;
	// The sphere spans about .2 to .8, so nothing is clipped by the cube and the samples must add
	// up to this whole area.
	for( std::size_t i=0 ; i<sphere.triangles.size() ; i++ ) total += Area( sphere[i] );
	struct Depths { unsigned int R , M; };
	// With R = M the grid cells are already the finest; the other pairs split triangles further
	// below the grid, by three and two levels.
	for( Depths depths : { Depths{ 2 , 2 } , Depths{ 1 , 4 } , Depths{ 2 , 4 } } )
	{
		SCOPED_TRACE( depths.M );
		EnvelopeRefinement r( sphere , depths.R , depths.M );
		const auto cells = SampleCells( r );
		double area = 0;
		const int res = 1<<depths.M;
		for( int z=0 ; z<res ; z++ ) for( int y=0 ; y<res ; y++ ) for( int x=0 ; x<res ; x++ )
		{
			double lo[3] , hi[3];
			CellBox( depths.M , x , y , z , lo , hi );
			auto it = cells.find( { x , y , z } );
			bool meets = false , crosses = false;
			for( std::size_t i=0 ; i<sphere.triangles.size() ; i++ )
			{
				meets |= BoxTriangleOverlap( lo , hi , 1e-6 , sphere[i] );
				crosses |= BoxTriangleOverlap( lo , hi , -1e-5 , sphere[i] );
			}
			// A cell without a sample must not be clearly crossed, and one with a sample must at
			// least touch the surface. Near misses between the two margins are accepted either
			// way.
			if( it==cells.end() ){ EXPECT_FALSE( crosses ) << x << " " << y << " " << z ; continue; }
			EXPECT_TRUE( meets ) << x << " " << y << " " << z;
			for( const auto &e : it->second->data ){ EXPECT_GT( e.second.measure() , 0.f ) ; area += Area( e.second ); }
		}
		EXPECT_NEAR( area , total , 1e-4*total );
	}
	{
		// With R = M the samples follow the grid's cell order, each with its cell's list.
		EnvelopeRefinement r( sphere , 2 , 2 );
		// Rasterises the same mesh separately to get the cell order and list sizes the samples
		// should reproduce.
		IndexedSimplicialComplex< float , 3 , 2 , int > complex( sphere.vertices , sphere.triangles );
		const Raster::Grid< CellList > grid = Raster::Rasterize( complex , 2 , Raster::ThreadSafety( Raster::ThreadSafety::SINGLE_THREADED ) );
		std::size_t s = 0;
		for( std::size_t i=0 ; i<grid.size() ; i++ ) if( grid[i].size() )
		{
			ASSERT_LT( s , r.samples.size() );
			// x runs fastest, then y, then z, with 4 cells per axis: i = 27 gives ( 3 , 2 , 1 ).
			const int c[] = { (int)( i%4 ) , (int)( ( i/4 )%4 ) , (int)( i/16 ) };
			for( int d=0 ; d<3 ; d++ ) EXPECT_EQ( r.samples[s].node->offset[d] - ( 1<<( r.samples[s].node->depth-1 ) ) , c[d] );
			EXPECT_EQ( r.samples[s].data.size() , grid[i].size() );
			s++;
		}
		// Catches surplus samples beyond the last occupied cell, which the loop would not visit.
		EXPECT_EQ( s , r.samples.size() );
	}
	EXPECT_EXIT( EnvelopeRefinement( sphere , 3 , 2 ) , ::testing::ExitedWithCode( 1 ) , "Regular grid depth cannot excceed maximum depth: 3 <= 2" );
}
