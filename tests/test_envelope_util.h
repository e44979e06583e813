// Helpers shared by the envelope tests: cube and sphere envelope meshes,
// an exact-arithmetic-free but conservative box-triangle overlap test (the
// separating-axis theorem in long double, with the box grown or shrunk by a
// margin), and inside tests that do not use the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <cmath>
#include <vector>

#include "Simplex.h"
#include "Rasterizer.h"
#include "FEMTree.Initialize.h"
#include "Reconstructors.Envelope.h"
#include "test_finalize_util.h"

namespace SorvaneTest
{
	using EnvPoint = Sorvane::Point< float , 3 >;
	using EnvTriangle = Sorvane::Simplex< float , 3 , 2 >;
	using EnvIndex = Sorvane::SimplexIndex< 2 , int >;
	using GeometryInit = Sorvane::FEMTreeInitializer< 3 , float >;

	struct EnvelopeMeshData
	{
		std::vector< EnvPoint > vertices;
		std::vector< EnvIndex > triangles;
		EnvTriangle operator[]( std::size_t i ) const { return EnvTriangle( vertices[ triangles[i][0] ] , vertices[ triangles[i][1] ] , vertices[ triangles[i][2] ] ); }
		void flip( void ){ for( EnvIndex &t : triangles ) std::swap( t[1] , t[2] ); }
	};

	// The box [lo,hi]^3, two triangles per face, normals outwards.
	inline EnvelopeMeshData CubeEnvelope( float lo , float hi )
	{
		EnvelopeMeshData m;
		for( int i=0 ; i<8 ; i++ ) m.vertices.push_back( EnvPoint( (i&1) ? hi : lo , (i&2) ? hi : lo , (i&4) ? hi : lo ) );
		// Each face as a quad (a,b,c,d) counter-clockwise seen from outside.
		const int quads[6][4] = { { 0 , 4 , 6 , 2 } , { 1 , 3 , 7 , 5 } , { 0 , 1 , 5 , 4 } , { 2 , 6 , 7 , 3 } , { 0 , 2 , 3 , 1 } , { 4 , 5 , 7 , 6 } };
		for( const auto &q : quads ) m.triangles.push_back( EnvIndex( q[0] , q[1] , q[2] ) ) , m.triangles.push_back( EnvIndex( q[0] , q[2] , q[3] ) );
		return m;
	}

	// A latitude-longitude sphere, 2 * slices * (stacks-1) triangles, normals outwards.
	inline EnvelopeMeshData SphereEnvelope( EnvPoint center , float radius , int stacks , int slices )
	{
		EnvelopeMeshData m;
		const double pi = std::acos( -1.0 );
		m.vertices.push_back( center + EnvPoint( 0.f , 0.f , -radius ) );
		for( int i=1 ; i<stacks ; i++ )
		{
			const double theta = pi * i / stacks;
			for( int j=0 ; j<slices ; j++ )
			{
				const double phi = 2*pi * j / slices;
				m.vertices.push_back( center + EnvPoint( (float)( radius*std::sin( theta )*std::cos( phi ) ) , (float)( radius*std::sin( theta )*std::sin( phi ) ) , (float)( -radius*std::cos( theta ) ) ) );
			}
		}
		m.vertices.push_back( center + EnvPoint( 0.f , 0.f , radius ) );
		const int top = (int)m.vertices.size()-1;
		auto ring = [&]( int i , int j ){ return 1 + (i-1)*slices + ( (j%slices)+slices )%slices; };
		for( int j=0 ; j<slices ; j++ ) m.triangles.push_back( EnvIndex( 0 , ring( 1 , j+1 ) , ring( 1 , j ) ) );
		for( int i=1 ; i<stacks-1 ; i++ ) for( int j=0 ; j<slices ; j++ )
		{
			m.triangles.push_back( EnvIndex( ring( i , j ) , ring( i , j+1 ) , ring( i+1 , j+1 ) ) );
			m.triangles.push_back( EnvIndex( ring( i , j ) , ring( i+1 , j+1 ) , ring( i+1 , j ) ) );
		}
		for( int j=0 ; j<slices ; j++ ) m.triangles.push_back( EnvIndex( ring( stacks-1 , j ) , ring( stacks-1 , j+1 ) , top ) );
		return m;
	}

	// Whether the triangle meets the box [lo-margin,hi+margin]^3 (a negative
	// margin shrinks the box): the separating-axis test with the box's three
	// axes, the triangle's normal and the nine edge cross products.
	inline bool BoxTriangleOverlap( const double lo[3] , const double hi[3] , double margin , const EnvTriangle &t )
	{
		using L = long double;
		L c[3] , h[3] , v[3][3];
		for( int d=0 ; d<3 ; d++ ) c[d] = ( (L)lo[d] + (L)hi[d] )/2 , h[d] = ( (L)hi[d] - (L)lo[d] )/2 + margin;
		for( int d=0 ; d<3 ; d++ ) if( h[d]<0 ) return false;
		for( int k=0 ; k<3 ; k++ ) for( int d=0 ; d<3 ; d++ ) v[k][d] = (L)t[k][d] - c[d];
		auto separated = [&]( const L a[3] )
		{
			L p[3];
			for( int k=0 ; k<3 ; k++ ) p[k] = a[0]*v[k][0] + a[1]*v[k][1] + a[2]*v[k][2];
			const L r = h[0]*std::fabs( a[0] ) + h[1]*std::fabs( a[1] ) + h[2]*std::fabs( a[2] );
			const L mn = std::min( { p[0] , p[1] , p[2] } ) , mx = std::max( { p[0] , p[1] , p[2] } );
			return mn>r || mx<-r;
		};
		for( int d=0 ; d<3 ; d++ ){ L a[3] = { 0 , 0 , 0 } ; a[d] = 1 ; if( separated( a ) ) return false; }
		L e[3][3];
		for( int k=0 ; k<3 ; k++ ) for( int d=0 ; d<3 ; d++ ) e[k][d] = v[(k+1)%3][d] - v[k][d];
		{
			L n[3] = { e[0][1]*e[1][2]-e[0][2]*e[1][1] , e[0][2]*e[1][0]-e[0][0]*e[1][2] , e[0][0]*e[1][1]-e[0][1]*e[1][0] };
			if( separated( n ) ) return false;
		}
		for( int d=0 ; d<3 ; d++ ) for( int k=0 ; k<3 ; k++ )
		{
			L axis[3] = { 0 , 0 , 0 } , a[3];
			axis[d] = 1;
			a[0] = axis[1]*e[k][2]-axis[2]*e[k][1] , a[1] = axis[2]*e[k][0]-axis[0]*e[k][2] , a[2] = axis[0]*e[k][1]-axis[1]*e[k][0];
			if( a[0]==0 && a[1]==0 && a[2]==0 ) continue;
			if( separated( a ) ) return false;
		}
		return true;
	}

	// The cell (x,y,z) at depth d as a box.
	inline void CellBox( int d , int x , int y , int z , double lo[3] , double hi[3] )
	{
		const double w = 1.0 / ( 1<<d );
		const int i[] = { x , y , z };
		for( int k=0 ; k<3 ; k++ ) lo[k] = i[k]*w , hi[k] = ( i[k]+1 )*w;
	}

	// Signed distance to a box (negative inside) and to a sphere.
	inline double BoxDistance( const double p[3] , double lo , double hi )
	{
		double outside = 0 , inside = -1e30;
		for( int d=0 ; d<3 ; d++ )
		{
			const double q = std::max( lo-p[d] , p[d]-hi );
			outside += q>0 ? q*q : 0;
			inside = std::max( inside , q );
		}
		return outside>0 ? std::sqrt( outside ) : inside;
	}
	inline double SphereDistance( const double p[3] , const double c[3] , double r )
	{
		double s = 0;
		for( int d=0 ; d<3 ; d++ ) s += ( p[d]-c[d] )*( p[d]-c[d] );
		return std::sqrt( s ) - r;
	}

	// The node's cell centre and width in the frame of the node's stored depth
	// below the given root depth (the unit cube at rootDepth).
	template< typename Node >
	inline double CellCenter( const Node *n , int rootDepth , double center[3] )
	{
		const int d = n->depth - rootDepth;
		const double w = 1.0 / ( 1<<d );
		for( int k=0 ; k<3 ; k++ ) center[k] = ( ( n->offset[k] - ( rootDepth ? ( (long long)1<<( n->depth-1 ) ) : 0 ) ) + 0.5 )*w;
		return w;
	}

	using Sorvane::Reconstructor::Poisson::EnvelopeMesh;
	using Sorvane::Reconstructor::Poisson::SetEnvelopeConstraints;
	using CellKey = std::uint64_t;
	inline CellKey Key( const Node *n ){ return CellMap::Key( n->depth , n->offset[0] , n->offset[1] , n->offset[2] ); }

	inline EnvelopeMesh< float , 3 > Mesh( const EnvelopeMeshData &m ){ EnvelopeMesh< float , 3 > mesh ; mesh.vertices = m.vertices , mesh.simplices = m.triangles ; return mesh; }

	// A sampled sphere of radius 0.2 around the cube's centre, normals summed
	// at the samples' nodes, ready for the envelope stage.
	struct Scene
	{
		Tree tree;
		NormalField normals;
		explicit Scene( int depth=5 , std::size_t count=400 , std::size_t allocators=2 ) : tree( allocators )
		{
			SampleSet samples = SphereSamples( count , .2f , 3 );
			SampleIntoTree( tree , samples , depth , normals );
		}
		Designators run( const EnvelopeMesh< float , 3 > *mesh , unsigned int baseDepth , unsigned int envelopeDepth , bool erode , const Sorvane::FixedMatrix< float , 4 > &xForm=Sorvane::FixedMatrix< float , 4 >::Identity() , bool verbose=false )
		{
			Sorvane::ResourceMonitor monitor;
			return SetEnvelopeConstraints( tree , mesh , xForm , normals , baseDepth , envelopeDepth , erode , verbose , monitor );
		}
		// Cell key -> designator of every leaf below the space root.
		std::map< CellKey , int > leafTypes( const Designators &d )
		{
			std::map< CellKey , int > types;
			tree._spaceRoot->processLeaves( [&]( const Node *n ){ types[ Key( n ) ] = d[ n->nodeData.nodeIndex ]; } );
			return types;
		}
	};
}
