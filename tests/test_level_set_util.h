// Shared fixtures of the level-set extraction tests: analytic implicit
// functions and the corner source that samples them, hand-built trees
// (uniform, adaptive, 2:1 balanced, with a raised root), in-memory mesh
// streams, and mesh checks (closedness, orientation, edge-manifoldness, Euler
// characteristic) that the end-to-end tests of the whole program reuse.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "FEMTree.LevelSet.3D.h"

namespace SorvaneTest
{
	using Tree = Sorvane::FEMTree< 3 , float >;
	using TreeNode = Tree::FEMTreeNode;
	using Point3 = Sorvane::Point< float , 3 >;

	///////////////////////
	// Analytic functions //
	///////////////////////
	struct ImplicitField
	{
		std::function< double ( const double p[3] ) > value;
		std::function< void ( const double p[3] , double g[3] ) > gradient;
	};

	inline ImplicitField SphereField( double cx , double cy , double cz , double r )
	{
		ImplicitField f;
		f.value = [=]( const double p[3] ){ return std::sqrt( (p[0]-cx)*(p[0]-cx) + (p[1]-cy)*(p[1]-cy) + (p[2]-cz)*(p[2]-cz) ) - r; };
		f.gradient = [=]( const double p[3] , double g[3] )
		{
			const double d[3] = { p[0]-cx , p[1]-cy , p[2]-cz };
			const double l = std::max( 1e-12 , std::sqrt( d[0]*d[0]+d[1]*d[1]+d[2]*d[2] ) );
			for( int i=0 ; i<3 ; i++ ) g[i] = d[i]/l;
		};
		return f;
	}

	// Torus around the z axis through (0.5,0.5,0.5): tube radius r, centre radius R.
	inline ImplicitField TorusField( double R , double r )
	{
		ImplicitField f;
		f.value = [=]( const double p[3] )
		{
			const double x = p[0]-0.5 , y = p[1]-0.5 , z = p[2]-0.5;
			const double q = std::sqrt( x*x + y*y ) - R;
			return std::sqrt( q*q + z*z ) - r;
		};
		f.gradient = [=]( const double p[3] , double g[3] )
		{
			const double x = p[0]-0.5 , y = p[1]-0.5 , z = p[2]-0.5;
			const double rho = std::max( 1e-12 , std::sqrt( x*x + y*y ) ) , q = rho - R;
			const double l = std::max( 1e-12 , std::sqrt( q*q + z*z ) );
			g[0] = q/l * x/rho , g[1] = q/l * y/rho , g[2] = z/l;
		};
		return f;
	}

	// n . p - c.
	inline ImplicitField PlaneField( double nx , double ny , double nz , double c )
	{
		ImplicitField f;
		f.value = [=]( const double p[3] ){ return nx*p[0] + ny*p[1] + nz*p[2] - c; };
		f.gradient = [=]( const double * , double g[3] ){ g[0] = nx , g[1] = ny , g[2] = nz; };
		return f;
	}

	// Values of random sign on the lattice of the given depth (never 0), positive
	// on the cube's boundary so that the surface is closed; zero gradient.
	inline ImplicitField RandomSignField( int depth , std::uint32_t seed )
	{
		ImplicitField f;
		f.value = [=]( const double p[3] )
		{
			for( int i=0 ; i<3 ; i++ ) if( p[i]<=0 || p[i]>=1 ) return 1.0;
			std::uint64_t h = seed * 0x9E3779B97F4A7C15ull;
			for( int i=0 ; i<3 ; i++ ) h = ( h ^ static_cast< std::uint64_t >( std::llround( p[i]*( 1<<depth ) ) ) ) * 0xBF58476D1CE4E5B9ull , h ^= h>>31;
			const double u = static_cast< double >( h>>11 ) / static_cast< double >( 1ull<<53 );
			return u<0.5 ? -0.25-u : u+0.25;
		};
		f.gradient = []( const double * , double g[3] ){ g[0] = g[1] = g[2] = 0; };
		return f;
	}

	// The corner source of an analytic function: its value (and gradient) at the
	// exact corner position; counts the evaluations.
	struct AnalyticCorners
	{
		const Tree &tree;
		ImplicitField field;
		// One counter per worker, a cache line each: one shared counter made the
		// corner passes of many threads slower than those of one.
		struct Evaluations
		{
			struct alignas( 64 ) Slot { std::atomic< std::size_t > count{ 0 }; };
			Slot slots[64];
			std::size_t load( void ) const { std::size_t n = 0 ; for( const Slot &s : slots ) n += s.count.load() ; return n; }
			void add( unsigned int thread ){ slots[ thread%64 ].count.fetch_add( 1 , std::memory_order_relaxed ); }
		} evaluations;
		AnalyticCorners( const Tree &t , ImplicitField f ) : tree( t ) , field( std::move( f ) ){}
		void setDepth( int , bool ){}
		void cornerValue( unsigned int thread , const TreeNode *node , unsigned int corner , bool , float &value , Point3 *gradient )
		{
			evaluations.add( thread );
			int d , off[3];
			tree.depthAndOffset( node , d , off );
			double p[3];
			for( int i=0 ; i<3 ; i++ ) p[i] = static_cast< double >( off[i] + ( ( corner>>i ) & 1 ) ) / ( 1<<d );
			value = static_cast< float >( field.value( p ) );
			if( gradient )
			{
				double g[3];
				field.gradient( p , g );
				for( int i=0 ; i<3 ; i++ ) (*gradient)[i] = static_cast< float >( g[i] );
			}
		}
	};

	////////////////////////
	// Hand-built trees   //
	////////////////////////
	// The cell of a node in the unit cube: low corner and width.
	inline void CellBounds( const Tree &tree , const TreeNode *node , double low[3] , double &width )
	{
		int d , off[3];
		tree.depthAndOffset( node , d , off );
		width = 1.0 / ( 1<<d );
		for( int i=0 ; i<3 ; i++ ) low[i] = off[i]*width;
	}

	// Refines the space root down while refine( low , width , localDepth ) holds,
	// optionally balances 2:1 across faces, edges and corners, optionally raises
	// the root above the unit cube, and numbers the nodes (sorted table,
	// SpaceValid flags) as the finalised tree would be.
	inline void BuildTree( Tree &tree , int maxDepth , const std::function< bool ( const double low[3] , double width , int depth ) > &refine , bool balance , bool raise=false )
	{
		std::function< void ( TreeNode & ) > grow = [&]( TreeNode &node )
		{
			const int d = tree._localDepth( &node );
			if( d>=maxDepth ) return;
			double low[3] , w;
			CellBounds( tree , &node , low , w );
			if( !refine( low , w , d ) ) return;
			if( node.isLeaf() ) node._initChildren( tree._firstAllocator() , tree._nodeInitializer );
			for( int c=0 ; c<8 ; c++ ) grow( node.children.load()[c] );
		};
		grow( *tree._spaceRoot );
		if( balance )
		{
			using Key = Sorvane::NeighborKey< TreeNode , Sorvane::UIntPack< 1 , 1 , 1 > , Sorvane::UIntPack< 1 , 1 , 1 > >;
			bool changed = true;
			while( changed )
			{
				changed = false;
				std::vector< TreeNode * > leaves;
				tree._spaceRoot->processNodes( [&]( TreeNode *n ){ if( n->isLeaf() ) leaves.push_back( n ); } );
				Key key;
				key.set( maxDepth+tree._depthOffset+1 );
				for( TreeNode *leaf : leaves )
				{
					if( tree._localDepth( leaf )<=0 ) continue;
					// A same-depth neighbour with grandchildren forces a split.
					const auto &w = key.getNeighbors( leaf );
					bool split = false;
					for( int i=0 ; i<27 && !split ; i++ ) if( w[i] && w[i]!=leaf && w[i]->children.load() )
					{
						const TreeNode *c = w[i]->children.load();
						for( int j=0 ; j<8 && !split ; j++ ) if( c[j].children.load() ) split = true;
					}
					if( split ){ leaf->_initChildren( tree._firstAllocator() , tree._nodeInitializer ) ; changed = true; }
				}
			}
		}
		if( raise ){ tree._raiseRoot() ; tree._init(); }
		tree._sortAndReindex();
	}

	inline void UniformTree( Tree &tree , int depth ){ BuildTree( tree , depth , []( const double * , double , int ){ return true; } , false ); }

	// Refines the cells within `band` cell widths of the field's zero set.
	inline std::function< bool ( const double low[3] , double width , int depth ) > NearSurface( const ImplicitField &field , double band , int minDepth=1 )
	{
		return [=]( const double low[3] , double width , int depth )
		{
			if( depth<minDepth ) return true;
			const double c[3] = { low[0]+width/2 , low[1]+width/2 , low[2]+width/2 };
			return std::fabs( field.value( c ) ) < band*width;
		};
	}

	//////////////////
	// Mesh streams //
	//////////////////
	struct MeshVertex { Point3 position , gradient ; float density; };

	struct VertexStream
	{
		std::mutex mutex;
		std::vector< MeshVertex > vertices;
		std::size_t write( unsigned int , const Point3 &p , const Point3 &g , float d )
		{
			std::lock_guard< std::mutex > lock( mutex );
			vertices.push_back( { p , g , d } );
			return vertices.size()-1;
		}
		template< typename Data >
		std::size_t write( unsigned int t , const Point3 &p , const Point3 &g , float d , const Data & ){ return write( t , p , g , d ); }
	};

	struct FaceStream
	{
		std::mutex mutex;
		std::vector< std::vector< int > > faces;
		std::size_t write( unsigned int , const std::vector< int > &f )
		{
			std::lock_guard< std::mutex > lock( mutex );
			faces.push_back( f );
			return faces.size()-1;
		}
	};

	// Streams with one buffer per worker, as the program's are: no lock between
	// workers (a shared lock would be what a timing measures). A vertex takes
	// its index from one counter; on one thread both keep the writing order.
	struct BufferedVertexStream
	{
		std::atomic< std::size_t > count{ 0 };
		std::vector< std::vector< std::pair< std::size_t , MeshVertex > > > buffers;
		BufferedVertexStream( void ) : buffers( std::max< unsigned int >( Sorvane::ThreadPool::threadCount , 1 ) ){}
		std::size_t write( unsigned int t , const Point3 &p , const Point3 &g , float d )
		{
			const std::size_t i = count.fetch_add( 1 , std::memory_order_relaxed );
			buffers.at( t ).push_back( { i , { p , g , d } } );
			return i;
		}
		std::vector< MeshVertex > take( void )
		{
			std::vector< MeshVertex > vertices( count.load() );
			for( auto &b : buffers ){ for( const auto &[i,v] : b ) vertices[i] = v ; b.clear(); }
			return vertices;
		}
	};
	struct BufferedFaceStream
	{
		std::vector< std::vector< std::vector< int > > > buffers;
		BufferedFaceStream( void ) : buffers( std::max< unsigned int >( Sorvane::ThreadPool::threadCount , 1 ) ){}
		std::size_t write( unsigned int t , const std::vector< int > &f ){ buffers.at( t ).push_back( f ) ; return buffers[t].size()-1; }
		std::vector< std::vector< int > > take( void )
		{
			std::vector< std::vector< int > > faces;
			for( auto &b : buffers ){ faces.insert( faces.end() , std::make_move_iterator( b.begin() ) , std::make_move_iterator( b.end() ) ) ; b.clear(); }
			return faces;
		}
	};

	// The streams the program hands the extractor, into memory: the vertex
	// record (position, gradient, density[, data]) and the polygons.
	template< typename ... Data >
	struct MeshOutputVertices : public Sorvane::OutputDataStream< Point3 , Point3 , float , Data ... >
	{
		using Sorvane::OutputDataStream< Point3 , Point3 , float , Data ... >::write;
		std::vector< MeshVertex > vertices;
		std::vector< std::tuple< Data ... > > data;
		std::size_t size( void ) const override { return vertices.size(); }
		std::size_t write( const Point3 &p , const Point3 &g , const float &d , const Data & ... x ) override
		{
			vertices.push_back( { p , g , d } );
			data.emplace_back( x ... );
			return vertices.size()-1;
		}
	};
	struct MeshOutputFaces : public Sorvane::OutputDataStream< std::vector< int > >
	{
		using Sorvane::OutputDataStream< std::vector< int > >::write;
		std::vector< std::vector< int > > faces;
		std::size_t size( void ) const override { return faces.size(); }
		std::size_t write( const std::vector< int > &f ) override { faces.push_back( f ) ; return faces.size()-1; }
	};

	struct Mesh
	{
		std::vector< MeshVertex > vertices;
		std::vector< std::vector< int > > faces;
	};

	struct ExtractOptions
	{
		bool nonLinearFit = false , gradients = false , addBarycenter = true , polygonMesh = false , flipOrientation = false;
		int maxKeyDepth = -1;
		float isoValue = 0;
	};

	using NoDataExtractor = Sorvane::_LevelSetExtractor< 0 , float , 3 , unsigned char >;

	// Whole-cube extraction of the field on the tree (signature S's degree decides
	// the interior test only).
	template< unsigned int S = 6 >
	inline Mesh Extract( const Tree &tree , const ImplicitField &field , const ExtractOptions &o={} , NoDataExtractor::Stats *stats=nullptr )
	{
		AnalyticCorners corners( tree , field );
		BufferedVertexStream vs;
		BufferedFaceStream fs;
		Sorvane::DenseNodeData< float , Sorvane::UIntPack< S , S , S > > coefficients( 1 );
		const std::vector< std::vector< float > > none;
		auto st = NoDataExtractor::Extract( Sorvane::UIntPack< S , S , S >() , Sorvane::UIntPack< 2 >() , Sorvane::UIntPack< 0 >() , tree , o.maxKeyDepth<0 ? tree._maxDepth : o.maxKeyDepth ,
			static_cast< const void * >( nullptr ) , static_cast< const void * >( nullptr ) , coefficients , o.isoValue , 0u , 0u , 1u , vs , fs , static_cast< unsigned char >( 0 ) ,
			o.nonLinearFit , o.gradients , o.addBarycenter , o.polygonMesh , o.flipOrientation , nullptr , nullptr , none , none , false , corners );
		if( stats ) *stats = st;
		return Mesh{ vs.take() , fs.take() };
	}

	/////////////////
	// Mesh checks //
	/////////////////
	struct MeshReport
	{
		std::size_t vertices = 0 , edges = 0 , faces = 0;
		long long euler = 0;           // V - E + F over the vertices faces use
		bool closed = true;            // every edge is used by exactly two faces
		bool oriented = true;          // every directed edge is used at most once
		bool edgeManifold = true;      // no edge is used by more than two faces
		bool degenerateFace = false;   // a face repeats a vertex or has fewer than three
		std::size_t components = 0;    // connected components of the face graph
		double signedVolume = 0;       // of the closed surface, by the divergence theorem
	};

	inline MeshReport Analyse( const Mesh &mesh )
	{
		MeshReport r;
		std::map< std::pair< int , int > , int > directed;
		std::set< int > used;
		for( const auto &f : mesh.faces )
		{
			if( f.size()<3 ) r.degenerateFace = true;
			for( std::size_t i=0 ; i<f.size() ; i++ )
			{
				used.insert( f[i] );
				for( std::size_t j=i+1 ; j<f.size() ; j++ ) if( f[i]==f[j] ) r.degenerateFace = true;
				directed[ { f[i] , f[ (i+1)%f.size() ] } ]++;
			}
			for( std::size_t i=1 ; i+1<f.size() ; i++ )
			{
				const Point3 &a = mesh.vertices[ f[0] ].position , &b = mesh.vertices[ f[i] ].position , &c = mesh.vertices[ f[i+1] ].position;
				r.signedVolume += ( a[0]*( b[1]*c[2]-b[2]*c[1] ) - a[1]*( b[0]*c[2]-b[2]*c[0] ) + a[2]*( b[0]*c[1]-b[1]*c[0] ) ) / 6.;
			}
		}
		std::map< std::pair< int , int > , int > undirected;
		for( const auto &[e,c] : directed )
		{
			if( c>1 ) r.oriented = false;
			undirected[ { std::min( e.first , e.second ) , std::max( e.first , e.second ) } ] += c;
		}
		for( const auto &[e,c] : undirected )
		{
			if( c!=2 ) r.closed = false;
			if( c>2 ) r.edgeManifold = false;
			if( c==2 && !( directed.count( { e.second , e.first } ) && directed.count( e ) ) ) r.oriented = false;
		}
		r.vertices = used.size() , r.edges = undirected.size() , r.faces = mesh.faces.size();
		r.euler = static_cast< long long >( r.vertices ) - static_cast< long long >( r.edges ) + static_cast< long long >( r.faces );
		// Components by union-find over the face vertices.
		std::vector< int > parent( mesh.vertices.size() );
		for( std::size_t i=0 ; i<parent.size() ; i++ ) parent[i] = static_cast< int >( i );
		std::function< int ( int ) > find = [&]( int x ){ return parent[x]==x ? x : parent[x] = find( parent[x] ); };
		for( const auto &f : mesh.faces ) for( std::size_t i=1 ; i<f.size() ; i++ ) parent[ find( f[i] ) ] = find( f[0] );
		std::set< int > roots;
		for( int v : used ) roots.insert( find( v ) );
		r.components = roots.size();
		return r;
	}

	// The mesh with its vertices sorted by position and the faces renumbered,
	// rotated to start at their smallest index and sorted: equal for meshes that
	// differ only in the order of their writes.
	inline std::pair< std::vector< std::array< float , 3 > > , std::vector< std::vector< int > > > Canonical( const Mesh &mesh )
	{
		std::vector< int > order( mesh.vertices.size() );
		for( std::size_t i=0 ; i<order.size() ; i++ ) order[i] = static_cast< int >( i );
		auto pos = [&]( int i ){ const Point3 &p = mesh.vertices[i].position ; return std::array< float , 3 >{ p[0] , p[1] , p[2] }; };
		std::stable_sort( order.begin() , order.end() , [&]( int a , int b ){ return pos( a )<pos( b ); } );
		std::vector< int > rank( order.size() );
		std::vector< std::array< float , 3 > > positions;
		for( std::size_t i=0 ; i<order.size() ; i++ ) rank[ order[i] ] = static_cast< int >( i ) , positions.push_back( pos( order[i] ) );
		std::vector< std::vector< int > > faces;
		for( const auto &f : mesh.faces )
		{
			std::vector< int > g;
			for( int v : f ) g.push_back( rank[v] );
			std::rotate( g.begin() , std::min_element( g.begin() , g.end() ) , g.end() );
			faces.push_back( g );
		}
		std::sort( faces.begin() , faces.end() );
		return { positions , faces };
	}
}
