// Element keys of the level-set extraction (names of edges and faces on a
// fine lattice, equal exactly for geometrically equal elements) and the cell
// index data that numbers the elements of one slice or slab densely.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "MarchingCubes.h"
#include "FEMTree.h"
#include "RegularTree.NeighborKey.h"

namespace Sorvane
{
	namespace LevelSetExtraction
	{
		// Workers for the extraction's many short loops (a finest slice runs about a
		// dozen, one after another). A loop ends when its chunks are done, not when
		// every worker has arrived: a team barrier waits for each woken thread to
		// get a processor, which on a busy machine costs more than the loop. The
		// caller is worker 0 and takes chunks too; a late worker finds none left.
		struct LoopWorkers
		{
			using ChunkFunction = void (*)( const void *context , unsigned int thread , std::size_t begin , std::size_t end );
			// Chunks of `chunk` indices of [begin,end) on up to `threads` threads.
			// Runs on the calling thread alone inside another loop of these workers,
			// or while a loop of another thread holds them.
			static void Run( std::size_t begin , std::size_t end , std::size_t chunk , unsigned int threads , ChunkFunction function , const void *context );
		};

		// The pool's parallel loop over a range of nodes, on no more threads than
		// the range keeps busy: a slice at a coarse depth holds few nodes, and
		// waking every worker for them costs more than the work. (Stress tests set 1.)
		// With OpenMP as the pool's type, the loop runs on the workers above.
		inline std::size_t MinNodesPerThread = 256;
		// Rows of a table one task ranks: the tables of a step rank in blocks of
		// rows, each block starting from the owners counted before it.
		inline std::size_t RankRowsPerBlock = 512;
		// Nodes in a chunk of a node loop, at most (and no more than the pool's
		// chunk size): a worker that is late or preempted leaves the rest one
		// chunk to wait for, the last one it took. A slab's few thousand nodes in
		// the pool's chunks of 128 were a few chunks per thread.
		inline std::size_t MaxNodesPerChunk = 64;
		// `chunk` 0 takes the node loops' chunks.
		template< typename Body >
		void _ParallelForChunks( std::size_t begin , std::size_t end , Body &&body , std::size_t grain , std::size_t chunk )
		{
			if( begin>=end ) return;
			const std::size_t range = end-begin;
			grain = std::max< std::size_t >( grain , 1 );
			const std::size_t wanted = ( range + grain-1 ) / grain;
			const unsigned int threads = static_cast< unsigned int >( std::min< std::size_t >( std::max< unsigned int >( ThreadPool::threadCount , 1 ) , wanted ) );
			if( ThreadPool::parallelType!=ThreadPool::OpenMP || threads<2 ){ ThreadPool::ParallelFor( begin , end , body , threads ) ; return; }
			if( !chunk )
			{
				chunk = std::max< std::size_t >( std::min< std::size_t >( ThreadPool::chunkSize , MaxNodesPerChunk ) , 1 );
				if( ( range + threads-2 ) / ( threads-1 )<=chunk ) chunk = ( range + threads-1 ) / threads;
			}
			using B = std::remove_reference_t< Body >;
			LoopWorkers::Run( begin , end , chunk , threads , []( const void *context , unsigned int t , std::size_t b , std::size_t e )
			{
				B &f = *const_cast< B * >( static_cast< const B * >( context ) );
				for( std::size_t i=b ; i<e ; i++ ) f( t , i );
			} , static_cast< const void * >( &body ) );
		}
		template< typename Body >
		void ParallelForNodes( std::size_t begin , std::size_t end , Body &&body , std::size_t grain=MinNodesPerThread ){ _ParallelForChunks( begin , end , std::forward< Body >( body ) , grain , 0 ); }
		// A loop over tasks of uneven cost (blocks of rows, map shards, table
		// resets), a task per claim: a step has about a hundred, and the pool's
		// even chunks of them left one worker finishing its last chunk of ten
		// while the others had nothing to take.
		template< typename Body >
		void ParallelForTasks( std::size_t begin , std::size_t end , Body &&body ){ _ParallelForChunks( begin , end , std::forward< Body >( body ) , 1 , 1 ); }

		// The positions [0,count+items) of a loop, with `items` extra positions
		// spread evenly among `count`: a run of them would fall to one worker.
		struct Spread
		{
			std::size_t items , spacing;
			Spread( std::size_t count , std::size_t items ) : items( items ) , spacing( items ? std::max< std::size_t >( ( count+items ) / items , 1 ) : 1 ){}
			bool extra( std::size_t u , std::size_t &j ) const { if( items && u%spacing==0 && u/spacing<items ){ j = u/spacing ; return true; } return false; }
			std::size_t index( std::size_t u ) const { return u - std::min< std::size_t >( items , ( u+spacing-1 ) / spacing ); }
		};

		using CellNode = RegularTreeNode< 3 , FEMTreeNodeData , unsigned short >;
		// Active and inside the unit cube.
		inline bool IsActiveCell( const CellNode *node ){ return IsActiveNode< 3 >( node ) && node->nodeData.getFlag( FEMTreeNodeData::SpaceValid ); }
		// No active children: no children, or the children are ghosts.
		inline bool IsLeafCell( const CellNode *node ){ return node->isLeaf() || node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ); }
		inline bool IsActiveLeaf( const CellNode *node ){ return IsActiveCell( node ) && IsLeafCell( node ); }
		// Active with active children.
		inline bool IsFinerCell( const CellNode *node ){ return IsActiveNode< 3 >( node ) && !IsLeafCell( node ); }

		// What the extractor's passes over a slab read from a leaf's neighbour
		// window, found once per leaf: bit c (0-7) is set when the leaf owns cube
		// corner c (it is the first active leaf of the slab's cells sharing the
		// corner), bit 8+f when the cell across face f has active children.
		struct NeighborBits
		{
			using Window = NeighborKey< CellNode , UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > >::NeighborType;
			static std::uint32_t Owner( unsigned int c ){ return 1u<<c; }
			static std::uint32_t Finer( unsigned int f ){ return 1u<<( 8+f ); }
			static std::uint32_t Of( const Window &window );
			// A slab's table of them, one entry per node position from `first` on:
			// the bits in the low word, the position + 1 above as the entry's tag.
			struct Table { int depth = 0 , slab = 0 , first = 0 ; std::uint64_t *entries = nullptr; };
			static std::uint64_t Entry( std::size_t i , std::uint32_t bits ){ return ( static_cast< std::uint64_t >( i+1 )<<32 ) | bits; }
		};

		template< unsigned int Dim > struct Key;

		template<>
		struct Key< 3 >
		{
			std::uint32_t coordinates[3];

			// All bits set: the unset key.
			Key( void ){ coordinates[0] = coordinates[1] = coordinates[2] = ~std::uint32_t(0); }
			Key( std::uint32_t x , std::uint32_t y , std::uint32_t z ){ coordinates[0] = x , coordinates[1] = y , coordinates[2] = z; }

			std::uint32_t &operator[]( int i ){ return coordinates[i]; }
			const std::uint32_t &operator[]( int i ) const { return coordinates[i]; }
			bool operator == ( const Key &k ) const { return coordinates[0]==k.coordinates[0] && coordinates[1]==k.coordinates[1] && coordinates[2]==k.coordinates[2]; }
			bool operator != ( const Key &k ) const { return !( *this==k ); }
			bool isSet( void ) const { return *this!=Key(); }

			std::string toString( void ) const
			{
				std::stringstream stream;
				stream << "(" << coordinates[0] << "," << coordinates[1] << "," << coordinates[2] << ")";
				return stream.str();
			}

			struct Hasher
			{
				std::size_t operator()( const Key &k ) const { return static_cast< std::size_t >( k.coordinates[0] ^ k.coordinates[1] ^ k.coordinates[2] ); }
			};
		};

		// The key of an element of a slice plane: x and y at the resolution of the
		// three-dimensional keys.
		template<>
		struct Key< 2 >
		{
			std::uint32_t coordinates[2];

			Key( void ){ coordinates[0] = coordinates[1] = ~std::uint32_t(0); }
			Key( std::uint32_t x , std::uint32_t y ){ coordinates[0] = x , coordinates[1] = y; }

			std::uint32_t &operator[]( int i ){ return coordinates[i]; }
			const std::uint32_t &operator[]( int i ) const { return coordinates[i]; }
			bool operator == ( const Key &k ) const { return coordinates[0]==k.coordinates[0] && coordinates[1]==k.coordinates[1]; }
			bool operator != ( const Key &k ) const { return !( *this==k ); }
			bool isSet( void ) const { return *this!=Key(); }

			struct Hasher
			{
				std::size_t operator()( const Key &k ) const { return static_cast< std::size_t >( k.coordinates[0] ^ ( static_cast< std::size_t >( k.coordinates[1] )<<16 ) ); }
			};
		};

		// One segment of the iso-curve on a face, from the vertex on first's edge to
		// the one on second's.
		template< unsigned int Dim >
		struct IsoEdge
		{
			Key< Dim > first , second;
			IsoEdge( void ){}
			IsoEdge( Key< Dim > f , Key< Dim > s ) : first( f ) , second( s ){}
		};

		// The segments of one face; count -1 marks a face without its own.
		template< unsigned int Dim >
		struct FaceIsoEdges
		{
			IsoEdge< Dim > edges[2];
			int count = -1;
		};

		// A hash table of 3-D keys without a heap node per entry: keys and values in
		// one array, probed linearly. Emptying it starts a new generation and frees
		// nothing, so a table refilled slice after slice allocates only while it
		// grows, and a value left in a slot (an edge list) keeps its room for the
		// next key that lands there. There is no erase. A table has a cache line
		// of its own: the shards of a split table fill on different threads.
		template< typename Value >
		struct alignas( 64 ) KeyTable
		{
			struct Slot
			{
				Key< 3 > key;
				std::uint32_t stamp = 0; // the slot is in use when it holds the table's stamp
				Value value{};
			};

			// The key's hash: the top bits pick a shard of a split table, the low
			// ones the slot. (The coordinates' exclusive or collides for every
			// pair x^y on a plane.)
			static std::uint64_t Hash( const Key< 3 > &k )
			{
				std::uint64_t h = ( static_cast< std::uint64_t >( k[0] )<<32 | k[1] ) ^ ( static_cast< std::uint64_t >( k[2] )*0x9E3779B97F4A7C15ull );
				h ^= h>>30 , h *= 0xBF58476D1CE4E5B9ull;
				h ^= h>>27 , h *= 0x94D049BB133111EBull;
				return h ^ ( h>>31 );
			}

			const Value *get( const Key< 3 > &k ) const { return get( k , Hash( k ) ); }
			const Value *get( const Key< 3 > &k , std::uint64_t h ) const
			{
				if( !_size ) return nullptr;
				for( std::size_t i=h & _mask ; ; i=( i+1 ) & _mask )
				{
					const Slot &s = _slots[i];
					if( s.stamp!=_stamp ) return nullptr;
					if( s.key==k ) return &s.value;
				}
			}
			Value *get( const Key< 3 > &k ){ return const_cast< Value * >( std::as_const( *this ).get( k ) ); }
			// The value of k, inserted empty if k is new.
			Value &operator[]( const Key< 3 > &k ){ return insert( k , Hash( k ) ); }
			Value &insert( const Key< 3 > &k , std::uint64_t h )
			{
				if( 2*( _size+1 )>_slots.size() ) _grow();
				std::size_t i = h & _mask;
				for( ; _slots[i].stamp==_stamp ; i=( i+1 ) & _mask ) if( _slots[i].key==k ) return _slots[i].value;
				Slot &s = _slots[i];
				s.key = k , s.stamp = _stamp , _size++;
				// A value assignable only from its own shape (a point of run-time
				// dimension) is built anew.
				if constexpr( requires( Value &v ){ v.clear(); } ) s.value.clear();
				else std::destroy_at( &s.value ) , std::construct_at( &s.value );
				return s.value;
			}
			Value &at( const Key< 3 > &k ){ Value *v = get( k ) ; if( !v ) throw std::out_of_range( "KeyTable::at" ) ; return *v; }
			const Value &at( const Key< 3 > &k ) const { const Value *v = get( k ) ; if( !v ) throw std::out_of_range( "KeyTable::at" ) ; return *v; }
			std::size_t size( void ) const { return _size; }
			// The slots in use, in no particular order.
			template< typename F > void forEach( F &&f ) const { if( _size ) for( const Slot &s : _slots ) if( s.stamp==_stamp ) f( s.key , s.value ); }
			void clear( void )
			{
				if( !_size ) return;
				_size = 0;
				if( ++_stamp==0 ){ for( Slot &s : _slots ) s.stamp = 0 ; _stamp = 1; }
			}
			std::size_t capacity( void ) const { return _slots.size(); }
		private:
			std::vector< Slot > _slots;
			std::size_t _mask = 0 , _size = 0;
			std::uint32_t _stamp = 1;

			void _grow( void )
			{
				std::vector< Slot > old( std::max< std::size_t >( 2*_slots.size() , 16 ) );
				old.swap( _slots );
				_mask = _slots.size()-1;
				for( Slot &s : old ) if( s.stamp==_stamp )
				{
					std::size_t i = Hash( s.key ) & _mask;
					while( _slots[i].stamp==_stamp ) i = ( i+1 ) & _mask;
					_slots[i].key = s.key , _slots[i].stamp = _stamp , _slots[i].value = std::move( s.value );
				}
			}
		};

		template< unsigned int Dim > struct KeyGenerator;

		template<>
		struct KeyGenerator< 3 >
		{
			int maxDepth;

			explicit KeyGenerator( int maxDepth ) : maxDepth( maxDepth ){}

			Key< 3 > elementKey( int depth , const int offset[3] , HyperCube::Cube< 3 >::Element< 2 > f ) const { return _elementKey< 2 >( depth , offset , f ); }
			Key< 3 > elementKey( int depth , const int offset[3] , HyperCube::Cube< 3 >::Element< 1 > e ) const { return _elementKey< 1 >( depth , offset , e ); }

			// The 3-D key of a 2-D key of slice `slice` at `depth`.
			Key< 3 > operator()( int depth , int slice , const std::uint32_t key2[2] ) const
			{
				if( depth>maxDepth ) SV_ERROR( "Depth cannot exceed max depth: " , depth , " <= " , maxDepth );
				Key< 3 > key;
				key[0] = key2[0] , key[1] = key2[1];
				key[2] = static_cast< std::uint32_t >( slice )<<( maxDepth-depth+2 );
				return key;
			}

			// The key in units of the finest cells: a corner coordinate as a position,
			// a middle coordinate as the element's extent.
			std::string toString( const Key< 3 > &key ) const
			{
				std::stringstream stream;
				stream << "(";
				for( int i=0 ; i<3 ; i++ )
				{
					if( i ) stream << ",";
					const std::uint32_t c = key[i];
					if( !( c & 1 ) ) stream << ( c>>2 );
					else
					{
						std::uint32_t v = c>>1;
						int d = maxDepth;
						while( v && !( v & 1 ) ) v >>= 1 , d--;
						stream << "[" << ( ( ( v-1 )>>1 )<<( maxDepth-d ) ) << "," << ( ( ( v+1 )>>1 )<<( maxDepth-d ) ) << "]";
					}
				}
				stream << ")/" << ( 1<<maxDepth );
				return stream.str();
			}
		private:
			template< unsigned int K >
			Key< 3 > _elementKey( int depth , const int offset[3] , HyperCube::Cube< 3 >::Element< K > e ) const
			{
				const unsigned int s = static_cast< unsigned int >( maxDepth-depth+2 );
				HyperCube::Direction dirs[3];
				e.directions( dirs );
				Key< 3 > key;
				for( int d=0 ; d<3 ; d++ )
				{
					const std::uint32_t o = static_cast< std::uint32_t >( offset[d] );
					if( dirs[d]==HyperCube::LOW ) key[d] = o<<s;
					else if( dirs[d]==HyperCube::HIGH ) key[d] = ( o+1 )<<s;
					else key[d] = ( ( ( ( o+1 )<<s ) + ( o<<s ) )>>1 ) + 1;
				}
				return key;
			}
		};

		// Per node of a range, the square elements it owns: bits 0-3 the square's
		// corners, 4-7 its edges, 8 its face.
		template< unsigned int CornerFlags , unsigned int EdgeFlags >
		struct _Scratch
		{
			std::uint16_t *owned = nullptr;
			std::size_t capacity = 0;

			_Scratch( void ) = default;
			_Scratch( const _Scratch & ) = delete;
			_Scratch &operator = ( const _Scratch & ) = delete;
			~_Scratch( void ){ _free(); }

			// Room for `count` rows, each written by its own node's claim.
			void _reserve( std::size_t count )
			{
				if( capacity<count )
				{
					_free();
					owned = new std::uint16_t[ count ];
					capacity = count;
				}
				if( count && !owned ) SV_ERROR( "Traying to zero out null pointer" );
			}
			static constexpr std::uint16_t CornerBit( unsigned int k ){ return static_cast< std::uint16_t >( 1u<<k ); }
			static constexpr std::uint16_t EdgeBit( unsigned int k ){ return static_cast< std::uint16_t >( 1u<<( 4+k ) ); }
			static constexpr std::uint16_t FaceBit = 1u<<8;
		private:
			void _free( void ){ delete[] owned ; owned = nullptr ; capacity = 0; }
		};

		// The common numbering of slices (square = the cells' slice face) and slabs
		// (square = the cells' cross-section: corners stand for the cross edges,
		// edges for the side faces, the face for the cell).
		template< bool Slab >
		struct _CellIndexData
		{
			using TreeNode = RegularTreeNode< 3 , FEMTreeNodeData , unsigned short >;
			using ConstNeighborKey = NeighborKey< TreeNode , UIntPack< 1 , 1 , 1 > , UIntPack< 1 , 1 , 1 > >;

			int *_first = nullptr;   // one per node
			int *_second = nullptr;  // four per node, by square edge
			int *_third = nullptr;   // four per node, by square corner
			std::size_t _count[3] = { 0 , 0 , 0 }; // square corners, square edges, square face
			std::size_t size = 0 , capacity = 0;
			int nodeOffset = 0;
			_Scratch< 2 , 2 > scratch;

			_CellIndexData( void ) = default;
			_CellIndexData( const _CellIndexData & ) = delete;
			_CellIndexData &operator = ( const _CellIndexData & ) = delete;
			~_CellIndexData( void ){ _free(); }

			void resize( std::size_t count )
			{
				_count[0] = _count[1] = _count[2] = 0;
				if( capacity<count )
				{
					_free();
					_first = new int[ count ] , _second = new int[ 4*count ] , _third = new int[ 4*count ];
					for( std::size_t i=0 ; i<count ; i++ ) _first[i] = -1;
					for( std::size_t i=0 ; i<4*count ; i++ ) _second[i] = _third[i] = -1;
					capacity = count;
				}
				size = count;
			}

			// Numbers the elements of slice (slab) s at tree depth `depth`.
			void _set( const SortedTreeNodes< 3 > &sNodes , int depth , int s );

			// The steps of _set, so that several tables can share each parallel pass:
			// _begin sizes the table for slice (slab) s; _own records which elements
			// of its square node i owns, given the node's window as cells (no active
			// sharing cell at a smaller position); _assign then numbers the owned
			// elements of node i from next[] on (advancing it) and writes the indices
			// into the records of the cells sharing them.
			void _begin( const SortedTreeNodes< 3 > &sNodes , int depth , int s );
			std::uint16_t _own( const int *cells , std::size_t i );
			void _assign( const int *cells , std::size_t i , std::uint16_t owned , std::size_t next[3] );
			// A window as the claims read it: each entry's node index, Inactive where
			// the entry is not an active node.
			static constexpr int Inactive = std::numeric_limits< int >::min();
			static void _Cells( const typename ConstNeighborKey::NeighborType &window , int cells[27] );
			int _middle = 0;
		private:
			void _free( void ){ delete[] _first , delete[] _second , delete[] _third ; _first = _second = _third = nullptr ; capacity = 0; }
		};

		template< unsigned int Dim > struct SliceCellIndexData;
		template< unsigned int Dim > struct SlabCellIndexData;

		template<>
		struct SliceCellIndexData< 3 > : public _CellIndexData< false >
		{
			const int *faceIndices( void ) const { return _first; }
			const int *edgeIndices( void ) const { return _second; }
			const int *cornerIndices( void ) const { return _third; }
			const int *faceIndices( int nodeIndex ) const { return _first + ( nodeIndex-nodeOffset ); }
			const int *edgeIndices( int nodeIndex ) const { return _second + 4*( nodeIndex-nodeOffset ); }
			const int *cornerIndices( int nodeIndex ) const { return _third + 4*( nodeIndex-nodeOffset ); }
			std::size_t cornerCount( void ) const { return _count[0]; }
			std::size_t edgeCount( void ) const { return _count[1]; }
			std::size_t faceCount( void ) const { return _count[2]; }
			void set( const SortedTreeNodes< 3 > &sNodes , int depth , int slice ){ _set( sNodes , depth , slice ); }
		};

		template<>
		struct SlabCellIndexData< 3 > : public _CellIndexData< true >
		{
			const int *cellIndices( void ) const { return _first; }
			const int *faceIndices( void ) const { return _second; }
			const int *edgeIndices( void ) const { return _third; }
			const int *cellIndices( int nodeIndex ) const { return _first + ( nodeIndex-nodeOffset ); }
			const int *faceIndices( int nodeIndex ) const { return _second + 4*( nodeIndex-nodeOffset ); }
			const int *edgeIndices( int nodeIndex ) const { return _third + 4*( nodeIndex-nodeOffset ); }
			std::size_t edgeCount( void ) const { return _count[0]; }
			std::size_t faceCount( void ) const { return _count[1]; }
			std::size_t cellCount( void ) const { return _count[2]; }
			void set( const SortedTreeNodes< 3 > &sNodes , int depth , int slab ){ _set( sNodes , depth , slab ); }
		};

		extern template struct _CellIndexData< false >;
		extern template struct _CellIndexData< true >;

		// Numbers the elements of several slices and slabs of a tree at once, in
		// two parallel passes over all their nodes: one table at a time leaves
		// most threads idle on the few nodes of a slice.
		struct CellIndexTask
		{
			_CellIndexData< false > *slice = nullptr; // exactly one of slice and slab
			_CellIndexData< true > *slab = nullptr;
			int depth = 0 , index = 0;
			// f( table ) on whichever of the two is set.
			template< typename F > decltype( auto ) on( F &&f ) const { if( slice ) return f( *slice ) ; else return f( *slab ); }
		};
		// The windows of the claims kept from one call to the next: a sweep's node
		// is claimed in two steps (its slab lies in two slices' tables), and the
		// second reads the window the first looked up. Per depth and slab parity,
		// an entry per node of the slab, tagged with the node's position.
		struct ClaimWindows
		{
			struct Entry { std::size_t tag = 0 ; int cells[27]; };
			std::vector< std::vector< Entry > > slots;
			// Per node of the last call, its entry (reused from call to call).
			std::vector< const int * > cellsOf;
		};
		// `sized` (when given) runs items [0,sizedCount) on the workers once every
		// table's size and counts are set, beside the ranking: they may read those,
		// not the indices. (The sweep resets the tables they size there.)
		// The claims also fill the neighbour bits of the active leaves of the slabs
		// of `bitTables` (tree depths and slab offsets) when a window is looked up;
		// `early` items [0,earlyCount), which need nothing of the tables, run among them.
		void SetCellIndexData( const SortedTreeNodes< 3 > &sNodes , const std::vector< CellIndexTask > &tasks , std::size_t sizedCount=0 , const std::function< void ( std::size_t ) > &sized={} , ClaimWindows *windows=nullptr , const std::vector< NeighborBits::Table > &bitTables={} , std::size_t earlyCount=0 , const std::function< void ( std::size_t ) > &early={} );
	}
}
