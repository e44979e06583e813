// The iso-surface extractor: a sweep along z over all depths of the tree at
// once, with per-depth tables of two slices and two slabs, iso-vertices on
// crossed edges, marching-squares segments on faces, loops per leaf cell and
// polygon (or minimal-area triangle) output.
//
// The implicit function enters through a corner source, the object that gives
// the value (and gradient) of the function at a corner of a leaf cell:
//   void setDepth( int localDepth , bool gradients );
//       called on the extracting thread before each corner pass of a depth;
//   void cornerValue( unsigned int thread , const TreeNode *node , unsigned int cubeCorner ,
//                     bool isInterior , float &value , Point< float , 3 > *gradient );
//       called by worker `thread` (below ThreadPool::threadCount) for a leaf;
//       writes the gradient only when `gradient` is not null.
// A density estimator or data field given to the extractor is sampled through
// the same object:
//   float sampleDepth( const DensityEstimator & , const TreeNode *node , Point< float , 3 > p , DensityKey &key );
//   void accumulateData( const DataField & , Point< float , 3 > p , int localDepth , DataKey &key , ProjectiveData< Data , float > &acc );
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FEMTree.LevelSet.h"
#include "FEMTree.LevelSet.2D.h"
#include "DataStream.h"
#include "Polynomial.h"

namespace Sorvane
{
	template< unsigned int HasData , typename Real , unsigned int Dim , typename Data > struct _LevelSetExtractor;

	// Cut a 3-D polygon into triangles of least total area.
	struct MinimalAreaTriangulation
	{
		using Triangle = std::array< int , 3 >;
		const Point< float , 3 > *_points = nullptr;
		int _count = 0;
		std::vector< float > _minArea;
		std::vector< int > _split;
		// Memo of the sub-polygons already solved: a NaN area leaves the split
		// unset, so the split alone cannot tell "solved" from "unknown".
		std::vector< unsigned char > _known;

		void triangulate( const std::vector< Point< float , 3 > > &points , std::vector< Triangle > &triangles )
		{
			triangles.clear();
			const int n = static_cast< int >( points.size() );
			if( n<3 ) return;
			if( n==3 ){ triangles.push_back( { 0 , 1 , 2 } ) ; return; }
			if( n==4 )
			{
				const float a = _SquareArea( points[0] , points[1] , points[2] ) + _SquareArea( points[2] , points[3] , points[0] );
				const float b = _SquareArea( points[0] , points[1] , points[3] ) + _SquareArea( points[3] , points[1] , points[2] );
				if( a>b ) triangles.push_back( { 0 , 1 , 3 } ) , triangles.push_back( { 3 , 1 , 2 } );
				else triangles.push_back( { 0 , 1 , 2 } ) , triangles.push_back( { 2 , 3 , 0 } );
				return;
			}
			_points = points.data() , _count = n;
			_minArea.assign( static_cast< std::size_t >( n )*n , -1.f );
			_split.assign( static_cast< std::size_t >( n )*n , -1 );
			_known.assign( static_cast< std::size_t >( n )*n , 0 );
			_minimalArea( 1 , 0 );
			const int m = _split[ n*1 + 0 ];
			if( m!=-1 )
			{
				triangles.push_back( { 1 , m , 0 } );
				_addTriangles( 1 , m , triangles );
				_addTriangles( m , n , triangles );
			}
			_minArea.clear() , _split.clear() , _known.clear();
			_points = nullptr , _count = 0;
		}

		static float _SquareArea( const Point< float , 3 > &p1 , const Point< float , 3 > &p2 , const Point< float , 3 > &p3 )
		{
			const Point< float , 3 > u = p2 - p1 , v = p3 - p1;
			float uu = 0 , vv = 0 , uv = 0;
			for( int d=0 ; d<3 ; d++ ) uu += u[d]*u[d];
			for( int d=0 ; d<3 ; d++ ) vv += v[d]*v[d];
			for( int d=0 ; d<3 ; d++ ) uv += u[d]*v[d];
			return ( vv*uu - uv*uv ) * 0.25f;
		}

		float _minimalArea( int i , int j )
		{
			const int n = _count;
			const int e = n*i + j;
			if( _known[e] ) return _minArea[e];
			const int jj = j>=i ? j : j+n;
			if( jj==i || jj==i+1 ){ _known[e] = 1 ; _minArea[e] = 0 ; return 0; }
			float best = FLT_MAX;
			int split = -1;
			for( int k=i+1 ; k<jj ; k++ )
			{
				const int km = k%n , jm = jj%n;
				const float a = _SquareArea( _points[i] , _points[km] , _points[jm] );
				const float t = a>=0 ? std::sqrt( a ) : ( a<0 ? 0.f : a );
				if( _minArea[ n*i+km ]>=0 )
				{
					float s = t + _minArea[ n*i+km ];
					if( s<=best )
					{
						s += _minimalArea( km , jm );
						if( s<best ) best = s , split = km;
					}
				}
				else
				{
					float s = t + _minimalArea( km , jm );
					if( s<=best )
					{
						s += _minimalArea( i , km );
						if( s<best ) best = s , split = km;
					}
				}
			}
			_minArea[e] = best , _split[e] = split , _known[e] = 1;
			return best;
		}

		void _addTriangles( int i , int j , std::vector< Triangle > &triangles )
		{
			const int n = _count;
			while( true )
			{
				if( j<i ) j += n;
				if( j==i || j==i+1 ) return;
				const int m = _split[ n*i + ( j%n ) ];
				if( m==-1 ) return;
				triangles.push_back( { i , m , j%n } );
				_addTriangles( i , m , triangles );
				i = m;
			}
		}
	};

	template< unsigned int HasData , typename Data >
	struct _LevelSetExtractor< HasData , float , 3 , Data >
	{
		static_assert( HasData<=1 , "HasData is 0 or 1" );
		using Tree = FEMTree< 3 , float >;
		using TreeNode = Tree::FEMTreeNode;
		using Key = LevelSetExtraction::Key< 3 >;
		using KeyGenerator = LevelSetExtraction::KeyGenerator< 3 >;
		using Cube = HyperCube::Cube< 3 >;
		using Square = HyperCube::Cube< 2 >;
		using Point3 = Point< float , 3 >;
		using IsoVertex = std::conditional_t< HasData!=0 , DirectSum< float , Point3 , Point3 , float , Data > , DirectSum< float , Point3 , Point3 , float > >;
		using OneRingKey = NeighborKey< TreeNode , UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > >;
		using DataKey = NeighborKey< TreeNode , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
		// A key map split by key into shards: the merges of one table run as one
		// task per shard, and a shard's entries arrive in the order of its lists,
		// so every key ends as it would in one map. The shards are flat tables
		// kept from slice to slice: a merge allocates no node and a reset frees none.
		template< typename Value >
		struct KeyMap
		{
			static constexpr unsigned int Shards = 8;
			using Map = LevelSetExtraction::KeyTable< Value >;
			Map shards[Shards];

			static std::uint64_t Hash( const Key &k ){ return Map::Hash( k ); }
			static unsigned int ShardOf( std::uint64_t h ){ return static_cast< unsigned int >( h>>61 ); }
			static unsigned int ShardOf( const Key &k ){ return ShardOf( Hash( k ) ); }
			static_assert( Shards==8 , "ShardOf keeps the top three bits" );
			Value &operator[]( const Key &k ){ const std::uint64_t h = Hash( k ) ; return shards[ ShardOf( h ) ].insert( k , h ); }
			Value &at( const Key &k ){ return shards[ ShardOf( k ) ].at( k ); }
			const Value &at( const Key &k ) const { return shards[ ShardOf( k ) ].at( k ); }
			// The value of k, or null.
			const Value *get( const Key &k ) const { return get( k , Hash( k ) ); }
			const Value *get( const Key &k , std::uint64_t h ) const { return shards[ ShardOf( h ) ].get( k , h ); }
			template< typename V > void insert_or_assign( const Key &k , V &&v ){ (*this)[k] = std::forward< V >( v ); }
			std::size_t size( void ) const { std::size_t n = 0 ; for( const Map &m : shards ) n += m.size() ; return n; }
			void clear( void ){ for( Map &m : shards ) m.clear(); }
		};

		// Iso-vertex roots clamped to the end of their edge during the last extraction.
		static inline std::atomic< std::uint64_t > badRootCount{ 0 };
		// When set, the driver appends "stage depth index" for every pass it runs at
		// a depth (a test aid; the driver's thread only).
		static inline std::vector< std::string > *_StageTrace = nullptr;

		struct Stats
		{
			double cornersTime = 0 , verticesTime = 0 , edgesTime = 0 , surfaceTime = 0 , setTableTime = 0;
			std::string toString( void ) const
			{
				std::stringstream stream;
				stream << std::fixed << std::setprecision( 1 );
				stream << "Corners / Vertices / Edges / Surface / Set Table: " << cornersTime << " / " << verticesTime << " / " << edgesTime << " / " << surfaceTime << " / " << setTableTime << " (s)";
				return stream.str();
			}
		};

		using IsoEdge = LevelSetExtraction::IsoEdge< 3 >;
		using FaceIsoEdges = LevelSetExtraction::FaceIsoEdges< 3 >;

		using VertexEntry = std::pair< int , IsoVertex >;

		//////////////////////////
		// Atomic table helpers //
		//////////////////////////
		// Flags and "same value" stores shared by workers go through relaxed atomics.
		static unsigned char _Load( const unsigned char *flags , std::size_t i ){ return std::atomic_ref< unsigned char >( const_cast< unsigned char & >( flags[i] ) ).load( std::memory_order_acquire ); }
		static void _Store( unsigned char *flags , std::size_t i ){ std::atomic_ref< unsigned char >( flags[i] ).store( 1 , std::memory_order_release ); }
		static bool _Claim( unsigned char *flags , std::size_t i )
		{
			unsigned char expected = 0;
			return std::atomic_ref< unsigned char >( flags[i] ).compare_exchange_strong( expected , 1 , std::memory_order_acq_rel );
		}
		static void _StoreKey( Key &dst , const Key &src ){ for( int d=0 ; d<3 ; d++ ) std::atomic_ref< std::uint32_t >( dst.coordinates[d] ).store( src.coordinates[d] , std::memory_order_relaxed ); }
		static Key _LoadKey( const Key &src )
		{
			Key k;
			for( int d=0 ; d<3 ; d++ ) k.coordinates[d] = std::atomic_ref< std::uint32_t >( const_cast< std::uint32_t & >( src.coordinates[d] ) ).load( std::memory_order_relaxed );
			return k;
		}
		static void _StoreFloat( float &dst , float v ){ std::atomic_ref< float >( dst ).store( v , std::memory_order_relaxed ); }
		static float _LoadFloat( const float &src ){ return std::atomic_ref< float >( const_cast< float & >( src ) ).load( std::memory_order_relaxed ); }

		static unsigned int _ThreadCount( void ){ return std::max< unsigned int >( ThreadPool::threadCount , 1 ); }
		static std::size_t _Lists( void ){ return static_cast< std::size_t >( _ThreadCount() )*KeyMap< Key >::Shards; }
		// Worker t's key of a pass, set up by the worker itself on its first node:
		// the extracting thread allocates no windows between passes.
		// A one-ring key deeper than asked serves as well (its windows reach the
		// depth); the data chain reads as deep as its key is set.
		template< typename K > static K &_KeyAt( std::vector< K > &keys , unsigned int t , int depth )
		{
			K &k = keys[t];
			if( std::is_same_v< K , OneRingKey > ? k.depth<depth : k.depth!=depth ) k.set( depth );
			return k;
		}
		struct _SweepBuffers;
		// The buffers of the sweep the calling thread drives, if any.
		static inline thread_local _SweepBuffers *_sweepBuffers = nullptr;
		// A pass's per-thread buffers: the sweep's `pool` if a sweep runs, else `own`.
		template< typename T > static std::vector< T > &_PassBuffers( std::vector< T > &own , std::vector< T > _SweepBuffers::*pool );
		template< typename Body >
		static void _ParallelFor( std::size_t begin , std::size_t end , Body &&body ){ LevelSetExtraction::ParallelForNodes( begin , end , std::forward< Body >( body ) ); }

		///////////////////////////
		// Slice and slab tables //
		///////////////////////////
		// The lists of map `map` (0 edge vertices, 1 face segments, 2 vertex pairs) of one table emptied.
		template< typename ScratchT >
		static void _ClearLists( ScratchT &scratch , unsigned int map )
		{
			if( map==0 ) for( auto &l : scratch.edgeVertexLists ) l.clear();
			else if( map==1 ) for( auto &l : scratch.faceEdgeLists ) l.clear();
			else for( auto &l : scratch.vertexPairLists ) l.clear();
		}
		// Emptying a table's maps, one shard of one map per task.
		static constexpr unsigned int _MapShardTasks = 3*KeyMap< Key >::Shards;
		static void _ClearMapShard( KeyMap< std::vector< IsoEdge > > &faceEdgeMap , KeyMap< VertexEntry > &edgeVertexMap , KeyMap< Key > &vertexPairMap , unsigned int k )
		{
			const unsigned int map = k / KeyMap< Key >::Shards , shard = k % KeyMap< Key >::Shards;
			if( map==0 ) edgeVertexMap.shards[shard].clear();
			else if( map==1 ) faceEdgeMap.shards[shard].clear();
			else vertexPairMap.shards[shard].clear();
		}
		struct SliceValues
		{
			struct Scratch
			{
				std::vector< std::vector< std::pair< Key , std::vector< IsoEdge > > > > faceEdgeLists;
				std::vector< std::vector< std::pair< Key , VertexEntry > > > edgeVertexLists;
				std::vector< std::vector< std::pair< Key , Key > > > vertexPairLists;
				unsigned char *cornerSet = nullptr , *edgeSet = nullptr , *faceSet = nullptr;

				Scratch( void ) : faceEdgeLists( _Lists() ) , edgeVertexLists( _Lists() ) , vertexPairLists( _Lists() ){}
				Scratch( const Scratch & ) = delete;
				Scratch &operator = ( const Scratch & ) = delete;
				~Scratch( void ){ _free(); }

				void reset( const LevelSetExtraction::SliceCellIndexData< 3 > &cellIndices ){ for( unsigned int m=0 ; m<3 ; m++ ) _ClearLists( *this , m ) ; resetFlags( cellIndices ); }
				// All but the lists.
				void resetFlags( const LevelSetExtraction::SliceCellIndexData< 3 > &cellIndices )
				{
					_free();
					if( cellIndices.cornerCount() ) cornerSet = new unsigned char[ cellIndices.cornerCount() ]();
					if( cellIndices.edgeCount() ) edgeSet = new unsigned char[ cellIndices.edgeCount() ]();
					if( cellIndices.faceCount() ) faceSet = new unsigned char[ cellIndices.faceCount() ]();
				}
			private:
				void _free( void ){ delete[] cornerSet , delete[] edgeSet , delete[] faceSet ; cornerSet = edgeSet = faceSet = nullptr; }
			};

			LevelSetExtraction::SliceCellIndexData< 3 > cellIndexData;
			float *cornerValues = nullptr;
			Point3 *cornerGradients = nullptr;
			Key *edgeKeys = nullptr;
			FaceIsoEdges *faceEdges = nullptr;
			unsigned char *mcIndices = nullptr;
			KeyMap< std::vector< IsoEdge > > faceEdgeMap;
			KeyMap< VertexEntry > edgeVertexMap;
			KeyMap< Key > vertexPairMap;
			int _cornerCapacity = 0 , _edgeCapacity = 0 , _faceCapacity = 0 , _nodeCapacity = 0;
			int slice = -1;

			SliceValues( void ) = default;
			SliceValues( const SliceValues & ) = delete;
			SliceValues &operator = ( const SliceValues & ) = delete;
			~SliceValues( void )
			{
				_cornerCapacity = _edgeCapacity = _faceCapacity = _nodeCapacity = 0;
				delete[] cornerValues , delete[] cornerGradients , delete[] edgeKeys , delete[] faceEdges , delete[] mcIndices;
			}

			void reset( int s , bool keepGradients ){ clearMaps() ; resetTables( s , keepGradients ); }
			void clearMaps( void ){ for( unsigned int k=0 ; k<_MapShardTasks ; k++ ) clearMapShard( k ); }
			void clearMapShard( unsigned int k ){ _ClearMapShard( faceEdgeMap , edgeVertexMap , vertexPairMap , k ); }
			// All but the maps.
			void resetTables( int s , bool keepGradients )
			{
				slice = s;
				const int nodes = static_cast< int >( cellIndexData.size );
				const int corners = static_cast< int >( cellIndexData.cornerCount() );
				const int edges = static_cast< int >( cellIndexData.edgeCount() );
				const int faces = static_cast< int >( cellIndexData.faceCount() );
				if( _nodeCapacity<nodes ){ _nodeCapacity = nodes ; delete[] mcIndices ; mcIndices = new unsigned char[ nodes ]; }
				if( _cornerCapacity<corners )
				{
					_cornerCapacity = corners;
					delete[] cornerValues , delete[] cornerGradients;
					cornerValues = new float[ corners ];
					cornerGradients = keepGradients ? new Point3[ corners ] : nullptr;
				}
				if( _edgeCapacity<edges ){ _edgeCapacity = edges ; delete[] edgeKeys ; edgeKeys = new Key[ edges ]; }
				// Every key of the slice starts unset, so no key of an earlier slice of
				// the same parity can be read as this slice's.
				else for( int i=0 ; i<edges ; i++ ) edgeKeys[i] = Key();
				if( _faceCapacity<faces ){ _faceCapacity = faces ; delete[] faceEdges ; faceEdges = new FaceIsoEdges[ faces ]; }
			}

			void mergeFaceEdgeLists( std::vector< std::vector< std::pair< Key , std::vector< IsoEdge > > > > &lists ){ _MergeFaceEdgeLists( faceEdgeMap , lists ); }
			void mergeEdgeVertexLists( std::vector< std::vector< std::pair< Key , VertexEntry > > > &lists ){ _MergeEdgeVertexLists( edgeVertexMap , lists ); }
			void mergeVertexPairLists( std::vector< std::vector< std::pair< Key , Key > > > &lists ){ _MergeVertexPairLists( vertexPairMap , lists ); }

			// Appends the segments of the node's face on this slice (from the face
			// record, or from the face map when finer cells subdivide it).
			template< typename FaceKeyFunctor >
			void addIsoEdges( const KeyGenerator &keyGenerator , const FaceKeyFunctor &faceKey , const Tree &tree , const Scratch &scratch , const TreeNode *leaf , int sliceIndex , std::vector< IsoEdge > &edges , bool oriented ) const;
		};

		struct XSliceValues
		{
			struct Scratch
			{
				std::vector< std::vector< std::pair< Key , std::vector< IsoEdge > > > > faceEdgeLists;
				std::vector< std::vector< std::pair< Key , VertexEntry > > > edgeVertexLists;
				std::vector< std::vector< std::pair< Key , Key > > > vertexPairLists;
				unsigned char *edgeSet = nullptr , *faceSet = nullptr;

				Scratch( void ) : faceEdgeLists( _Lists() ) , edgeVertexLists( _Lists() ) , vertexPairLists( _Lists() ){}
				Scratch( const Scratch & ) = delete;
				Scratch &operator = ( const Scratch & ) = delete;
				~Scratch( void ){ _free(); }

				void reset( const LevelSetExtraction::SlabCellIndexData< 3 > &cellIndices ){ for( unsigned int m=0 ; m<3 ; m++ ) _ClearLists( *this , m ) ; resetFlags( cellIndices ); }
				// All but the lists.
				void resetFlags( const LevelSetExtraction::SlabCellIndexData< 3 > &cellIndices )
				{
					_free();
					if( cellIndices.edgeCount() ) edgeSet = new unsigned char[ cellIndices.edgeCount() ]();
					if( cellIndices.faceCount() ) faceSet = new unsigned char[ cellIndices.faceCount() ]();
				}
			private:
				void _free( void ){ delete[] edgeSet , delete[] faceSet ; edgeSet = faceSet = nullptr; }
			};

			LevelSetExtraction::SlabCellIndexData< 3 > cellIndexData;
			Key *edgeKeys = nullptr;
			FaceIsoEdges *faceEdges = nullptr;
			KeyMap< std::vector< IsoEdge > > faceEdgeMap;
			KeyMap< VertexEntry > edgeVertexMap;
			KeyMap< Key > vertexPairMap;
			int _edgeCapacity = 0 , _faceCapacity = 0;
			int slab = -1;

			XSliceValues( void ) = default;
			XSliceValues( const XSliceValues & ) = delete;
			XSliceValues &operator = ( const XSliceValues & ) = delete;
			~XSliceValues( void ){ _edgeCapacity = _faceCapacity = 0 ; delete[] edgeKeys , delete[] faceEdges; }

			void reset( int s ){ clearMaps() ; resetTables( s ); }
			void clearMaps( void ){ for( unsigned int k=0 ; k<_MapShardTasks ; k++ ) clearMapShard( k ); }
			void clearMapShard( unsigned int k ){ _ClearMapShard( faceEdgeMap , edgeVertexMap , vertexPairMap , k ); }
			// All but the maps.
			void resetTables( int s )
			{
				slab = s;
				const int edges = static_cast< int >( cellIndexData.edgeCount() );
				const int faces = static_cast< int >( cellIndexData.faceCount() );
				if( _edgeCapacity<edges ){ _edgeCapacity = edges ; delete[] edgeKeys ; edgeKeys = new Key[ edges ]; }
				else for( int i=0 ; i<edges ; i++ ) edgeKeys[i] = Key();
				if( _faceCapacity<faces ){ _faceCapacity = faces ; delete[] faceEdges ; faceEdges = new FaceIsoEdges[ faces ]; }
			}

			void mergeFaceEdgeLists( std::vector< std::vector< std::pair< Key , std::vector< IsoEdge > > > > &lists ){ _MergeFaceEdgeLists( faceEdgeMap , lists ); }
			void mergeEdgeVertexLists( std::vector< std::vector< std::pair< Key , VertexEntry > > > &lists ){ _MergeEdgeVertexLists( edgeVertexMap , lists ); }
			void mergeVertexPairLists( std::vector< std::vector< std::pair< Key , Key > > > &lists ){ _MergeVertexPairLists( vertexPairMap , lists ); }
		};

		struct SlabValues
		{
			XSliceValues _xSliceValues[2];
			SliceValues _sliceValues[2];
			typename SliceValues::Scratch _sliceScratch[2];
			typename XSliceValues::Scratch _xSliceScratch[2];
			// Per slab parity, the neighbour bits of the slab's leaves (_LeafBits).
			std::vector< std::uint64_t > _neighborBits[2];

			SliceValues &sliceValues( int s ){ return _sliceValues[s&1]; }
			const SliceValues &sliceValues( int s ) const { return _sliceValues[s&1]; }
			XSliceValues &xSliceValues( int s ){ return _xSliceValues[s&1]; }
			const XSliceValues &xSliceValues( int s ) const { return _xSliceValues[s&1]; }
			typename SliceValues::Scratch &sliceScratch( int s ){ return _sliceScratch[s&1]; }
			const typename SliceValues::Scratch &sliceScratch( int s ) const { return _sliceScratch[s&1]; }
			typename XSliceValues::Scratch &xSliceScratch( int s ){ return _xSliceScratch[s&1]; }
			const typename XSliceValues::Scratch &xSliceScratch( int s ) const { return _xSliceScratch[s&1]; }
			// The bits table of slab s with room for `count` nodes; grown on the
			// extracting thread only, before a pass.
			std::uint64_t *neighborBits( int s , std::size_t count )
			{
				std::vector< std::uint64_t > &bits = _neighborBits[s&1];
				if( bits.size()<count ) bits.resize( count , 0 );
				return bits.data();
			}
		};

		// A table's map entries go on one list per thread and key shard (list
		// t*Shards+shard): a merge task reads its own shard's entries alone.
		static constexpr unsigned int _ListsPerThread = KeyMap< Key >::Shards;
		template< typename List , typename Value >
		static void _Push( std::vector< List > &lists , unsigned int t , const Key &k , Value &&v ){ lists[ t*_ListsPerThread + KeyMap< Key >::ShardOf( k ) ].emplace_back( k , std::forward< Value >( v ) ); }
		// A pair of vertices joins each key to the other, on each key's shard.
		static void _PushPair( std::vector< std::vector< std::pair< Key , Key > > > &lists , unsigned int t , const Key &k0 , const Key &k1 ){ _Push( lists , t , k0 , k1 ) ; _Push( lists , t , k1 , k0 ); }
		// The entries of shard `shard`, in the order of the threads' lists.
		static void _MergeFaceEdgeLists( KeyMap< std::vector< IsoEdge > > &map , const std::vector< std::vector< std::pair< Key , std::vector< IsoEdge > > > > &lists , unsigned int shard )
		{
			typename KeyMap< std::vector< IsoEdge > >::Map &m = map.shards[shard];
			for( std::size_t l=shard ; l<lists.size() ; l+=_ListsPerThread ) for( const auto &entry : lists[l] )
			{
				std::vector< IsoEdge > &edges = m[ entry.first ];
				edges.insert( edges.end() , entry.second.begin() , entry.second.end() );
			}
		}
		static void _MergeEdgeVertexLists( KeyMap< VertexEntry > &map , const std::vector< std::vector< std::pair< Key , VertexEntry > > > &lists , unsigned int shard )
		{
			typename KeyMap< VertexEntry >::Map &m = map.shards[shard];
			for( std::size_t l=shard ; l<lists.size() ; l+=_ListsPerThread ) for( const auto &entry : lists[l] ) m[ entry.first ] = entry.second;
		}
		static void _MergeVertexPairLists( KeyMap< Key > &map , const std::vector< std::vector< std::pair< Key , Key > > > &lists , unsigned int shard )
		{
			typename KeyMap< Key >::Map &m = map.shards[shard];
			for( std::size_t l=shard ; l<lists.size() ; l+=_ListsPerThread ) for( const auto &entry : lists[l] ) m[ entry.first ] = entry.second;
		}
		template< typename Map , typename List >
		static void _MergeLists( Map &map , std::vector< List > &lists , void ( *merge )( Map & , const std::vector< List > & , unsigned int ) )
		{
			for( unsigned int s=0 ; s<Map::Shards ; s++ ) merge( map , lists , s );
			for( auto &l : lists ) l.clear();
		}
		static void _MergeFaceEdgeLists( KeyMap< std::vector< IsoEdge > > &map , std::vector< std::vector< std::pair< Key , std::vector< IsoEdge > > > > &lists ){ _MergeLists( map , lists , &_MergeFaceEdgeLists ); }
		static void _MergeEdgeVertexLists( KeyMap< VertexEntry > &map , std::vector< std::vector< std::pair< Key , VertexEntry > > > &lists ){ _MergeLists( map , lists , &_MergeEdgeVertexLists ); }
		static void _MergeVertexPairLists( KeyMap< Key > &map , std::vector< std::vector< std::pair< Key , Key > > > &lists ){ _MergeLists( map , lists , &_MergeVertexPairLists ); }

		// Merge task `task` of one table: shard task%Shards of map task/Shards.
		static constexpr unsigned int _MergeTasks = 3*KeyMap< Key >::Shards;
		template< typename Values , typename ScratchT >
		static void _MergeMap( Values &values , ScratchT &scratch , unsigned int task )
		{
			const unsigned int map = task / KeyMap< Key >::Shards , shard = task % KeyMap< Key >::Shards;
			if( map==0 ) _MergeEdgeVertexLists( values.edgeVertexMap , scratch.edgeVertexLists , shard );
			else if( map==1 ) _MergeFaceEdgeLists( values.faceEdgeMap , scratch.faceEdgeLists , shard );
			else _MergeVertexPairLists( values.vertexPairMap , scratch.vertexPairLists , shard );
		}
		// The list entries of maps [first,end) of one table.
		template< typename ScratchT >
		static std::size_t _MergeEntries( const ScratchT &scratch , unsigned int first=0 , unsigned int end=3 )
		{
			std::size_t entries = 0;
			if( first<=0 && 0<end ) for( const auto &l : scratch.edgeVertexLists ) entries += l.size();
			if( first<=1 && 1<end ) for( const auto &l : scratch.faceEdgeLists ) entries += l.size();
			if( first<=2 && 2<end ) for( const auto &l : scratch.vertexPairLists ) entries += l.size();
			return entries;
		}
		using _SliceMerge = std::pair< SliceValues * , typename SliceValues::Scratch * >;
		using _SlabMerge = std::pair< XSliceValues * , typename XSliceValues::Scratch * >;
		// The merges of a step as tasks, one per shard of a map: maps
		// [sliceMaps.first,sliceMaps.second) of the slice tables and
		// [slabMaps.first,slabMaps.second) of the slab tables. The maps of all
		// tables merged at a step are disjoint, and so are the shards of a map:
		// the tasks run in any order and on any threads, each shard by one task in
		// its lists' order, so every map ends as a merge of the tables one after
		// another leaves it. The lists are emptied when their table is reset.
		struct _MergeTasksOf
		{
			const std::vector< _SliceMerge > &slices;
			const std::vector< _SlabMerge > &slabs;
			std::pair< unsigned int , unsigned int > sliceMaps{ 0 , 3 } , slabMaps{ 0 , 3 };

			// Task j is shard j/units of (table, map) unit j%units: the shards of the
			// large maps (a finest table's) lie spread over the range, not in a run.
			unsigned int sliceMapCount( void ) const { return sliceMaps.second-sliceMaps.first; }
			unsigned int slabMapCount( void ) const { return slabMaps.second-slabMaps.first; }
			std::size_t units( void ) const { return slices.size()*sliceMapCount() + slabs.size()*slabMapCount(); }
			std::size_t size( void ) const { return units()*KeyMap< Key >::Shards; }
			std::size_t entries( void ) const
			{
				std::size_t e = 0;
				for( const auto &m : slices ) e += _MergeEntries( *m.second , sliceMaps.first , sliceMaps.second );
				for( const auto &m : slabs ) e += _MergeEntries( *m.second , slabMaps.first , slabMaps.second );
				return e;
			}
			void operator()( std::size_t j ) const
			{
				const std::size_t u = units() , unit = j%u;
				const unsigned int shard = static_cast< unsigned int >( j/u );
				const std::size_t s = slices.size()*sliceMapCount();
				if( unit<s ) _MergeMap( *slices[ unit/sliceMapCount() ].first , *slices[ unit/sliceMapCount() ].second , static_cast< unsigned int >( sliceMaps.first + unit%sliceMapCount() )*KeyMap< Key >::Shards + shard );
				else _MergeMap( *slabs[ (unit-s)/slabMapCount() ].first , *slabs[ (unit-s)/slabMapCount() ].second , static_cast< unsigned int >( slabMaps.first + (unit-s)%slabMapCount() )*KeyMap< Key >::Shards + shard );
			}
			// As a pass of its own.
			void run( void ) const
			{
				// Starting workers costs more than merging a few entries: small merges
				// (most of them, on the slices of coarse depths) run on the calling thread.
				// A finest slice's few thousand entries cost the caller about a
				// millisecond, with every worker waiting.
				const std::size_t n = size();
				if( entries()<_AsyncMergeSize ){ for( std::size_t j=0 ; j<n ; j++ ) (*this)( j ) ; return; }
				LevelSetExtraction::ParallelForTasks( 0 , n , [&]( unsigned int , std::size_t j ){ (*this)( j ); } );
			}
		};
		static void _MergeTables( const std::vector< _SliceMerge > &slices , const std::vector< _SlabMerge > &slabs ){ _MergeTasksOf{ slices , slabs }.run(); }
		// Merges of fewer list entries run on the calling thread (tests lower it).
		static inline std::size_t _AsyncMergeSize = 512;
		// One table merged, its lists emptied.
		static void MergeSliceTables( std::vector< SlabValues > &slabValues , int depth , int slice )
		{
			_MergeTables( { _SliceMerge( &slabValues[depth].sliceValues( slice ) , &slabValues[depth].sliceScratch( slice ) ) } , {} );
			for( unsigned int m=0 ; m<3 ; m++ ) _ClearLists( slabValues[depth].sliceScratch( slice ) , m );
		}
		static void MergeXSliceTables( std::vector< SlabValues > &slabValues , int depth , int slab )
		{
			_MergeTables( {} , { _SlabMerge( &slabValues[depth].xSliceValues( slab ) , &slabValues[depth].xSliceScratch( slab ) ) } );
			for( unsigned int m=0 ; m<3 ; m++ ) _ClearLists( slabValues[depth].xSliceScratch( slab ) , m );
		}

		//////////////////
		// Cell queries //
		//////////////////
		static bool _IsActiveCell( const TreeNode *node ){ return LevelSetExtraction::IsActiveCell( node ); }
		static bool _IsLeaf( const TreeNode *node ){ return LevelSetExtraction::IsLeafCell( node ); }
		static bool _HasActiveChildren( const TreeNode *node ){ return node && !_IsLeaf( node ); }
		static bool _IsActiveLeaf( const TreeNode *node ){ return LevelSetExtraction::IsActiveLeaf( node ); }
		static bool _IsFiner( const TreeNode *node ){ return LevelSetExtraction::IsFinerCell( node ); }

		static std::uint32_t _OwnerBit( unsigned int c ){ return LevelSetExtraction::NeighborBits::Owner( c ); }
		static std::uint32_t _FinerBit( unsigned int f ){ return LevelSetExtraction::NeighborBits::Finer( f ); }
		static std::uint32_t _NeighborBits( const typename OneRingKey::NeighborType &window ){ return LevelSetExtraction::NeighborBits::Of( window ); }
		// The bits of the leaf at position i of a slab whose nodes start at `first`:
		// each slab keeps a table of them tagged with the position, filled by the
		// claims of the cell index data (or else by the first pass that visits the
		// leaf) and read by the later passes, which then look up no window of their
		// own. A worker alone visits a position in a pass.
		static std::uint32_t _LeafBits( std::uint64_t *table , int first , std::size_t i , const TreeNode *node , OneRingKey &key )
		{
			std::uint64_t &entry = table[ i - static_cast< std::size_t >( first ) ];
			if( ( entry>>32 )==static_cast< std::uint64_t >( i+1 ) ) return static_cast< std::uint32_t >( entry );
			const std::uint32_t bits = _NeighborBits( key.getNeighbors( node ) );
			entry = LevelSetExtraction::NeighborBits::Entry( i , bits );
			return bits;
		}

		// The node's parent lies away from the unit cube's boundary by the support
		// of the degree's functions.
		static bool _IsInteriorParent( const Tree &tree , const TreeNode *node , unsigned int degree )
		{
			const TreeNode *p = node ? node->parent : nullptr;
			if( !p ) return false;
			int d , off[3];
			tree.depthAndOffset( p , d , off );
			if( d<0 ) return false;
			const int res = 1<<d;
			for( int i=0 ; i<3 ; i++ )
			{
				if( degree==1 ){ if( off[i]<1 || off[i]>=res ) return false; }
				else if( off[i]<1 || off[i]>=res-1 ) return false;
			}
			return true;
		}

		// The [begin,end) positions of the nodes of local depth d with local z offset z.
		static std::pair< int , int > _SlabRange( const Tree &tree , int d , int z )
		{
			const int g = d + tree._depthOffset;
			const int shift = tree._depthOffset ? ( 1<<( g-1 ) ) : 0;
			const int res = 1<<g;
			auto clamp = [res]( int v ){ return std::min< int >( std::max< int >( v , 0 ) , res ); };
			const int *starts = tree._sortedNodes.sliceStart[g];
			return { starts[ clamp( shift+z ) ] , starts[ clamp( shift+z+1 ) ] };
		}
		static int _GlobalIndex( const Tree &tree , int d , int i ){ return tree._depthOffset>0 ? i + ( 1<<( d+tree._depthOffset-1 ) ) : i; }
		// The tree's full depth over the box, as getFullDepth gives it: the tree's
		// walk visits every node on one thread, this one the sorted table's
		// depths, shallow first, each in parallel, until no deeper node can lower it.
		static int _FullDepth( const Tree &tree , int depth , const int begin[3] , const int end[3] );

		/////////////////////////////
		// Corner values and cases //
		/////////////////////////////
		template< typename CornerSource >
		static void SetSliceCornerValuesAndMCIndices( const Tree &tree , CornerSource &corners , unsigned int degree , float isoValue , int depth , int fullDepth , int slice , HyperCube::Direction side , std::vector< SlabValues > &slabValues );
		// Both sides of a slice (the sides that exist), as the two calls above one
		// after another would set them, in three passes instead of four.
		template< typename CornerSource >
		static void SetSliceCornerValuesAndMCIndicesBothSides( const Tree &tree , CornerSource &corners , unsigned int degree , float isoValue , int depth , int fullDepth , int slice , std::vector< SlabValues > &slabValues );
		template< typename CornerSource > struct _CornerPass;

		////////////////////////////
		// Iso-vertex computation //
		////////////////////////////
		struct _EdgeEnds
		{
			float fa , fb;
			Point3 ga , gb;
			int axis;       // axis the edge runs along
			float length;   // in unit-cube coordinates
		};
		// Slice-edge form: square edge e of the node's face on the slice.
		template< typename CornerSource , typename DensityEstimator , typename DataField >
		static bool GetIsoVertex( const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , OneRingKey &densityKey , DataKey &dataKey , const TreeNode *node , int edgeIndex , int side , const SliceValues &sValues , IsoVertex &vertex , const Data &zeroData );
		// Cross-edge form: the z-parallel edge at square corner c, from slice zLow to zHigh.
		template< typename CornerSource , typename DensityEstimator , typename DataField >
		static bool GetIsoVertex( const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , OneRingKey &densityKey , DataKey &dataKey , const TreeNode *node , int cornerIndex , float zLow , float zHigh , const SliceValues &backValues , const SliceValues &frontValues , IsoVertex &vertex , const Data &zeroData );
		// The edge parameter of the root (the fits shared by both forms).
		static double GetIsoVertex( const _EdgeEnds &ends , bool nonLinearFit , float isoValue );
		static void _CountAndClamp( double &t );
		template< typename CornerSource , typename DensityEstimator , typename DataField >
		static void _FinishVertex( const Tree &tree , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , OneRingKey &densityKey , DataKey &dataKey , const TreeNode *node , _EdgeEnds ends , double t , Point3 position , Point3 center , IsoVertex &vertex , const Data &zeroData );

		template< typename VertexStream >
		static int _WriteVertex( unsigned int thread , VertexStream &stream , const IsoVertex &v )
		{
			std::size_t index;
			if constexpr( HasData!=0 ) index = stream.write( thread , v.template get<0>() , v.template get<1>() , v.template get<2>() , v.template get<3>() );
			else index = stream.write( thread , v.template get<0>() , v.template get<1>() , v.template get<2>() );
			if( index>static_cast< std::size_t >( INT_MAX ) ) SV_ERROR( "Vertex index exceeds the 32-bit range: " , index );
			return static_cast< int >( index );
		}

		/////////////////////////
		// Iso-vertices passes //
		/////////////////////////
		template< typename CornerSource , typename DensityEstimator , typename DataField , typename VertexStream >
		static void SetSliceIsoVertices( const KeyGenerator &keyGenerator , const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , int depth , int fullDepth , int slice , HyperCube::Direction dir , VertexStream &vertexStream , std::vector< SlabValues > &slabValues , const Data &zeroData );
		template< typename CornerSource , typename DensityEstimator , typename DataField , typename VertexStream >
		static void SetSliceIsoVerticesBothSides( const KeyGenerator &keyGenerator , const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , int depth , int fullDepth , int slice , VertexStream &vertexStream , std::vector< SlabValues > &slabValues , const Data &zeroData )
		{
			if( slice>0 ) SetSliceIsoVertices( keyGenerator , tree , nonLinearFit , gradients , sampler , densityEstimator , dataField , isoValue , depth , fullDepth , slice , HyperCube::HIGH , vertexStream , slabValues , zeroData );
			if( slice<(1<<depth) ) SetSliceIsoVertices( keyGenerator , tree , nonLinearFit , gradients , sampler , densityEstimator , dataField , isoValue , depth , fullDepth , slice , HyperCube::LOW , vertexStream , slabValues , zeroData );
		}
		template< typename CornerSource , typename DensityEstimator , typename DataField , typename VertexStream >
		static void SetXSliceIsoVertices( const KeyGenerator &keyGenerator , const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , int depth , int minDepth , int slab , float zLow , float zHigh , VertexStream &vertexStream , std::vector< SlabValues > &slabValues , const Data &zeroData );

		// The four cells sharing edge e at the window's depth are not all active cells.
		static bool _Exposed( const typename OneRingKey::NeighborType &window , Cube::Element< 1 > e )
		{
			for( unsigned int j=0 ; j<4 ; j++ ) if( !_IsActiveCell( window[ Cube::IncidentCellWindowIndex( e , j ) ] ) ) return true;
			return false;
		}

		///////////////////////
		// Iso-edges passes  //
		///////////////////////
		static void _PropagatePair( const TreeNode *node , Cube::Element< 1 > e , int depth , int fullDepth , int index , bool sliceEdge , const Key &k0 , const Key &k1 , unsigned int t , std::vector< SlabValues > &slabValues );
		static void CopyFinerSliceIsoEdgeKeys( const Tree &tree , int depth , int fullDepth , int slice , HyperCube::Direction dir , std::vector< SlabValues > &slabValues );
		static void CopyFinerXSliceIsoEdgeKeys( const Tree &tree , int depth , int fullDepth , int slab , std::vector< SlabValues > &slabValues );
		static void SetSliceIsoEdges( const KeyGenerator &keyGenerator , const Tree &tree , int depth , int fullDepth , int slice , HyperCube::Direction dir , std::vector< SlabValues > &slabValues );
		// `merges` (when given) run among the pass's nodes: merge tasks that read
		// no list the pass fills.
		static void SetXSliceIsoEdges( const KeyGenerator &keyGenerator , const Tree &tree , int depth , int fullDepth , int slab , std::vector< SlabValues > &slabValues , const _MergeTasksOf *merges=nullptr );

		//////////////
		// Polygons //
		//////////////
		// The key of a node's face; z faces beyond the swept range are keyed at its ends.
		struct ExtractFaceKeyKernel
		{
			const Tree &tree;
			const KeyGenerator &keyGenerator;
			int sweepDepth;
			unsigned int beginSlice , endSlice;
			Key operator()( const TreeNode *node , unsigned int face ) const
			{
				int d , off[3];
				tree.depthAndOffset( node , d , off );
				Key key = keyGenerator.elementKey( d , off , Cube::Element< 2 >( face ) );
				const unsigned int shift = static_cast< unsigned int >( keyGenerator.maxDepth - sweepDepth + 2 );
				if( face==0 && ( static_cast< unsigned int >( off[2] )<<( sweepDepth-d ) )<beginSlice ) key[2] = beginSlice<<shift;
				if( face==5 && ( static_cast< unsigned int >( off[2]+1 )<<( sweepDepth-d ) )>endSlice ) key[2] = endSlice<<shift;
				return key;
			}
		};

		template< typename FaceKeyFunctor , typename VertexStream , typename FaceStream >
		static void SetLevelSet( const KeyGenerator &keyGenerator , const FaceKeyFunctor &faceKey , const Tree &tree , int depth , int slab , const SliceValues &backValues , const SliceValues &frontValues , const XSliceValues &xValues , const typename SliceValues::Scratch &backScratch , const typename SliceValues::Scratch &frontScratch , const typename XSliceValues::Scratch &xScratch , VertexStream &vertexStream , FaceStream &faceStream , bool polygonMesh , bool addBarycenter , bool flipOrientation );

		// One slab's polygon pass: its slice and slab tables and its node range.
		struct _PolygonJob
		{
			int slab;
			const SliceValues &back , &front;
			const XSliceValues &x;
			const typename SliceValues::Scratch &backScratch , &frontScratch;
			const typename XSliceValues::Scratch &xScratch;
			std::pair< int , int > range;
		};
		template< typename FaceKeyFunctor , typename VertexStream , typename FaceStream >
		static void SetLevelSets( const KeyGenerator &keyGenerator , const FaceKeyFunctor &faceKey , const Tree &tree , const _PolygonJob *jobs , std::size_t jobCount , VertexStream &vertexStream , FaceStream &faceStream , bool polygonMesh , bool addBarycenter , bool flipOrientation );

		// A thread's buffers of the polygon pass, kept from leaf to leaf: otherwise
		// every leaf allocates its loops, polygons, triangles and faces anew.
		struct _PolygonScratch
		{
			std::vector< IsoEdge > edges;
			std::vector< std::vector< Key > > loops; // the first ones of a leaf in use
			std::vector< VertexEntry > polygon;
			std::vector< Point3 > points;
			std::vector< MinimalAreaTriangulation::Triangle > triangles;
			std::vector< int > face;
			MinimalAreaTriangulation triangulation;
		};
		// The per-thread keys and polygon buffers of a sweep, kept from pass to
		// pass. A pass's own would have their windows and buffers allocated by the
		// workers and all freed by the extracting thread as the pass ends, a dozen
		// times per step.
		struct _SweepBuffers
		{
			std::vector< OneRingKey > oneRing , densityRing;
			std::vector< _PolygonScratch > polygons;
			_SweepBuffers *outer;
			_SweepBuffers( void ) : outer( _sweepBuffers ){ _sweepBuffers = this; }
			~_SweepBuffers( void ){ _sweepBuffers = outer; }
			_SweepBuffers( const _SweepBuffers & ) = delete;
			_SweepBuffers &operator = ( const _SweepBuffers & ) = delete;
		};
		template< typename VertexStream , typename FaceStream >
		static void AddIsoPolygons( unsigned int thread , VertexStream &vertexStream , FaceStream &faceStream , const std::vector< VertexEntry > &polygon , bool polygonMesh , bool addBarycenter , _PolygonScratch &scratch );
		template< typename VertexStream , typename FaceStream >
		static void AddIsoPolygons( unsigned int thread , VertexStream &vertexStream , FaceStream &faceStream , const std::vector< VertexEntry > &polygon , bool polygonMesh , bool addBarycenter ){ _PolygonScratch scratch ; AddIsoPolygons( thread , vertexStream , faceStream , polygon , polygonMesh , addBarycenter , scratch ); }

		////////////
		// Driver //
		////////////
		// A two-dimensional extraction of a slice plane that a slab range can be
		// stitched to.
		using SliceExtractor = _LevelSetExtractor< 1 , float , 2 , Point< float , 2 > >;
		using TreeSliceValuesAndVertexPositions = typename SliceExtractor::TreeSliceValuesAndVertexPositions;

		// Matches every node of a plane's quadtree with the octree cells on either
		// side of the plane z = slice / 2^sliceDepth: entry [nodeIndex of the
		// quadtree node] is ( the cell whose high z face lies in the plane , the
		// cell whose low z face does ), both for a cell the plane crosses inside,
		// -1 for none or for cells coarser than minDepth. The slice tree is any
		// two-dimensional tree following the octree's conventions.
		// The MC indices of the leaves on one side (or both sides) of a slice from
		// the corner values already in its table.
		static void SetMCIndices( const Tree &tree , float isoValue , int depth , int slice , HyperCube::Direction side , std::vector< SlabValues > &slabValues );
		static void SetMCIndices( const Tree &tree , float isoValue , int depth , int slice , std::vector< SlabValues > &slabValues );

		// Copies the corner values (and gradients, with the across-plane
		// derivatives as z) of one depth of a boundary slice into the slice table
		// of that depth: the slice just below the plane for the back boundary, just
		// above it for the front.
		static void OverwriteCornerValues( const TreeSliceValuesAndVertexPositions &boundary , const std::vector< float > &derivatives , const Tree &tree , int depth , unsigned int slice , unsigned int sweepDepth , bool isBack , std::vector< SlabValues > &slabValues , const std::vector< std::pair< int , int > > &incidence );

		template< typename SliceTree >
		static std::vector< std::pair< int , int > > SetIncidence( const Tree &tree , const SliceTree &sliceTree , int minDepth , unsigned int slice , unsigned int sliceDepth );

		// The finest node below `node` whose closed cell contains the key point
		// (cells measured at the keys' resolution); on a midplane the deeper of the
		// two halves wins, ties keep the lower child.
		static const TreeNode *CopyIsoStructureLeafFinder( const KeyGenerator &keyGenerator , const Tree &tree , const TreeNode *node , const Key &key );

		// Imports the iso-vertices and iso-edges of a boundary slice into the slice
		// tables of its plane, from minDepth to the finer of the two trees' depths:
		// the record's vertices go to the stream (zero gradient), its keys become
		// the plane's keys, and cells paired through the incidence table take the
		// record's edge keys and segments. sliceValuesAt( d ) and sliceScratchAt( d )
		// give the plane's tables of depth d.
		template< typename SliceValuesAt , typename SliceScratchAt , typename VertexStream , typename CornerSource , typename DensityEstimator , typename DataField >
		static void CopyIsoStructure( const KeyGenerator &keyGenerator , const TreeSliceValuesAndVertexPositions &boundary , const Tree &tree , int minDepth , unsigned int slice , unsigned int sliceDepth , SliceValuesAt &&sliceValuesAt , SliceScratchAt &&sliceScratchAt , const std::vector< std::pair< int , int > > &incidence , VertexStream &vertexStream , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , const Data &zeroData );

		// The boundary slices of one extraction: the record, its derivatives and
		// its incidence table for the first (back) and the last (front) slice.
		struct _Boundary
		{
			const TreeSliceValuesAndVertexPositions *record = nullptr;
			const std::vector< std::vector< float > > *derivatives = nullptr;
			std::vector< std::pair< int , int > > incidence;
			bool isBack = true;
			// The depth of the record's quadtree below its space root.
			int depth = -1;
			const std::vector< float > &derivativesAt( int d ) const
			{
				static const std::vector< float > none;
				return d>=0 && static_cast< std::size_t >( d )<derivatives->size() ? (*derivatives)[d] : none;
			}
		};
		struct _Boundaries
		{
			_Boundary back , front;
			bool hasBack = false , hasFront = false , copyTopology = false;
			int fullDepth , sweepDepth;
			unsigned int beginSlice , endSlice;

			_Boundaries( const Tree &tree , const TreeSliceValuesAndVertexPositions *backSlice , const TreeSliceValuesAndVertexPositions *frontSlice , const std::vector< std::vector< float > > &backDerivatives , const std::vector< std::vector< float > > &frontDerivatives , bool copyTopology , int fullDepth , int sweepDepth , unsigned int beginSlice , unsigned int endSlice );
			// The record of slice s, if it has one.
			const _Boundary *at( unsigned int s ) const
			{
				if( hasBack && s==beginSlice ) return &back;
				if( hasFront && s==endSlice ) return &front;
				return nullptr;
			}
			// The slice of depth d that stands for slice s, or -1 for none: a back
			// slice rounds down, a front slice up.
			int sliceAtDepth( unsigned int s , int d ) const
			{
				const int k = sweepDepth - d;
				const unsigned int c = s>>k;
				if( ( c<<k )==s ) return static_cast< int >( c );
				if( hasBack && s==beginSlice ) return static_cast< int >( c );
				if( hasFront && s==endSlice ) return static_cast< int >( c+1 );
				return -1;
			}
		};
		// The corner stage of a slice with a boundary record.
		static void _BoundaryCorners( const _Boundaries &boundaries , const _Boundary &boundary , const Tree &tree , float isoValue , unsigned int s , std::vector< SlabValues > &slabValues );
		// The slice stage of an imported boundary slice.
		template< typename VertexStream , typename CornerSource , typename DensityEstimator , typename DataField >
		static void _ImportBoundarySlice( const KeyGenerator &keyGenerator , const _Boundaries &boundaries , const _Boundary &boundary , const Tree &tree , unsigned int s , std::vector< SlabValues > &slabValues , VertexStream &vertexStream , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , const Data &zeroData );

		template< unsigned int S , unsigned int DensityDegree , unsigned int DataSig , typename DensityEstimator , typename DataField , typename Coefficients , typename VertexStream , typename FaceStream , typename CornerSource >
		static Stats Extract
		(
			UIntPack< S , S , S > , UIntPack< DensityDegree > , UIntPack< DataSig > ,
			const Tree &tree , int maxKeyDepth , const DensityEstimator *densityEstimator , const DataField *dataField ,
			const Coefficients &coefficients , float isoValue , unsigned int slabDepth , unsigned int slabStart , unsigned int slabEnd ,
			VertexStream &vertexStream , FaceStream &faceStream , const Data &zeroData ,
			bool nonLinearFit , bool gradients , bool addBarycenter , bool polygonMesh , bool flipOrientation ,
			const TreeSliceValuesAndVertexPositions *backSlice , const TreeSliceValuesAndVertexPositions *frontSlice ,
			const std::vector< std::vector< float > > &backSliceDerivatives , const std::vector< std::vector< float > > &frontSliceDerivatives , bool copyTopology ,
			CornerSource &corners
		);

		// The streams the program hands the extractor, and the auxiliary-data field.
		using VertexOutputStream = std::conditional_t< HasData!=0 , OutputDataStream< Point3 , Point3 , float , Data > , OutputDataStream< Point3 , Point3 , float > >;
		using FaceOutputStream = OutputDataStream< std::vector< int > >;
		template< unsigned int DataSig > using SolutionDataField = SparseNodeData< ProjectiveData< Data , float > , UIntPack< DataSig , DataSig , DataSig > >;

		// The extraction of a solution: its corner values come from the
		// coefficients through the evaluator (FEMTree.LevelSet.Solution.h). The
		// density estimator and the data field take no part in deduction, so a
		// plain null fits them.
		template< unsigned int S , unsigned int DensityDegree , unsigned int DataSig >
		static Stats Extract
		(
			UIntPack< S , S , S > , UIntPack< DensityDegree > , UIntPack< DataSig > ,
			const Tree &tree , int maxKeyDepth , const std::type_identity_t< typename Tree::template DensityEstimator< DensityDegree > > *densityEstimator , const std::type_identity_t< SolutionDataField< DataSig > > *dataField ,
			const DenseNodeData< float , UIntPack< S , S , S > > &coefficients , float isoValue , unsigned int slabDepth , unsigned int slabStart , unsigned int slabEnd ,
			VertexOutputStream &vertexStream , FaceOutputStream &faceStream , const Data &zeroData ,
			bool nonLinearFit , bool gradients , bool addBarycenter , bool polygonMesh , bool flipOrientation ,
			const TreeSliceValuesAndVertexPositions *backSlice , const TreeSliceValuesAndVertexPositions *frontSlice ,
			const std::vector< std::vector< float > > &backSliceDerivatives , const std::vector< std::vector< float > > &frontSliceDerivatives , bool copyTopology
		);
	};
}

#include "FEMTree.LevelSet.3D.inl"
#include "FEMTree.LevelSet.Solution.h"
