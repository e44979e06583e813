// Growing the octree before any finite-element work: inserting oriented
// samples at a per-sample depth, and refining a subtree by a predicate. Both
// treat the given node, for the duration of the call, as the root of a tree
// whose cell is the unit cube.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "Allocator.h"
#include "RegularTree.h"
#include "FEMTree.h"
#include "Simplex.h"
#include "Rasterizer.h"

namespace Sorvane
{
	template< unsigned int Dim , class Real >
	struct FEMTreeInitializer
	{
		using FEMTreeNode = RegularTreeNode< Dim , FEMTreeNodeData , unsigned short >;
		static constexpr unsigned int ChildCount = FEMTreeNode::ChildCount;

		// One byte per node against the envelope.
		enum GeometryNodeType : unsigned char
		{
			UNKNOWN  = 0 ,	// not classified
			INTERIOR = 1 ,	// inside, opposite to the triangles' normals
			BOUNDARY = 2 ,	// the surface passes through, or the children disagree
			EXTERIOR = 3	// outside, where the normals point
		};

		// Inserts every sample with a usable normal and a position in the unit
		// cube at the depth the depth functor (or the fixed depth) gives it, and
		// hands it with its node to the kernel: kernel( node , position , normal )
		// -> bool. Reads the stream to its end and rewinds it. Returns the number
		// of samples the kernel accepted. The stream offers read( position , normal )
		// -> bool and reset().
		template< typename InputStream , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
		static std::size_t Initialize( FEMTreeNode &node , InputStream &stream , Point< Real , Dim > &normal , DepthFunctorOrInt &&depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer , Kernel &&kernel );

		// The same for samples carrying auxiliary data: the stream offers
		// read( position , normal , data ) -> bool, each sample's data is read into
		// a record of the given value's kind and the kernel receives a copy of it:
		// kernel( node , position , normal , data ) -> bool.
		template< typename InputStream , typename AuxData , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
		static std::size_t Initialize( FEMTreeNode &node , InputStream &stream , Point< Real , Dim > &normal , AuxData data , DepthFunctorOrInt &&depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer , Kernel &&kernel );

		// The same insertion with the descents spread over threads: the stream is
		// read in batches, the nodes of a batch's samples are found (and created)
		// in parallel, allocator t and initializer t serving thread t (plain
		// arrays when there are no allocators), then the kernel sees the batch's
		// samples in input order. The next batch is read, and the previous one
		// handed to the kernel, each by one task while a batch descends: the
		// stream and the kernel are called one call at a time, in input order,
		// but not always on the calling thread, and the kernel must not walk the
		// tree (other tasks are adding nodes). The tree and the kernel's calls are
		// those of the serial form; only the order in which nodes are created,
		// and so the indices the initializers give them, differ. The depth
		// functor runs on many threads at once.
		template< typename InputStream , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
		static std::size_t InitializeInBatches( FEMTreeNode &node , InputStream &stream , DepthFunctorOrInt &&depth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , std::vector< NodeInitializer > &initializers , Kernel &&kernel );
		template< typename InputStream , typename AuxData , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
		static std::size_t InitializeInBatches( FEMTreeNode &node , InputStream &stream , AuxData data , DepthFunctorOrInt &&depth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , std::vector< NodeInitializer > &initializers , Kernel &&kernel );
		// Samples read per batch.
		static constexpr std::size_t IntakeBatch = std::size_t(1)<<16;

		// Subdivides the subtree wherever the node's depth (relative to the node)
		// is below maxDepth and refine( depth , offset ) holds; existing children
		// stay. Returns the number of nodes created.
		template< typename RefinePredicate , typename NodeInitializer >
		static std::size_t Initialize( FEMTreeNode &node , int maxDepth , RefinePredicate &&refine , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer );

		// The node of the given depth containing p, below a node whose cell is
		// taken in the unit-cube frame of its own depth and offsets, creating the
		// missing children on the way. Null when p is not in [0,1]^Dim (non-finite
		// coordinates included). A coordinate equal to a cell centre goes to the
		// lower child. Concurrent descents may share nodes: children are then
		// published by compare-and-swap.
		template< bool Concurrent=false , typename NodeInitializer >
		static FEMTreeNode *_Descend( FEMTreeNode &node , const Point< Real , Dim > &p , int depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer );

		// True for a normal whose squared length (summed in the working precision)
		// is positive and finite.
		static bool _IsUsableNormal( const Point< Real , Dim > &normal )
		{
			Real squareLength = 0;
			for( unsigned int d=0 ; d<Dim ; d++ ) squareLength += normal[d]*normal[d];
			return squareLength>0 && std::isfinite( squareLength );
		}

	protected:
		// Refuses an insertion depth whose offsets the tree cannot represent.
		static void _CheckDepth( int baseDepth , int depth )
		{
			if( baseDepth+depth>FEMTreeNode::MaxDepth ) SV_ERROR( "Node depth exceeds the range of the node offsets: " , baseDepth+depth , " > " , FEMTreeNode::MaxDepth );
		}

		template< typename InputStream , typename AuxDataPtr , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
		static std::size_t _Initialize( FEMTreeNode &node , InputStream &stream , Point< Real , Dim > &normal , AuxDataPtr data , DepthFunctorOrInt &depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer , Kernel &kernel );

		template< typename InputStream , typename AuxDataPtr , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
		static std::size_t _InitializeInBatches( FEMTreeNode &node , InputStream &stream , AuxDataPtr data , DepthFunctorOrInt &depth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , std::vector< NodeInitializer > &initializers , Kernel &kernel );

		template< typename RefinePredicate , typename NodeInitializer >
		static std::size_t _Refine( FEMTreeNode &node , int baseDepth , int maxDepth , RefinePredicate &refine , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer );

	public:
		// Envelope geometry: refinement along the envelope and node designators
		// (three-dimensional; bodies in FEMTree.Initialize.Geometry.h).
		using GeometryTriangle = Simplex< Real , Dim , Dim-1 >;
		using GeometrySimplexList = std::vector< std::pair< int , GeometryTriangle > >;
		using GeometrySample = NodeSample< Dim , GeometrySimplexList >;
		using GeometryDesignators = DenseNodeData< GeometryNodeType , UIntPack< 0 , 0 , 0 > >;
		// Refines the subtree of node, which the caller treats as a depth-0 root,
		// along the triangles: rasterised at regularGridDepth, then cut down to
		// maxDepth. Each node at maxDepth holding pieces of positive area gets one
		// geometry sample; their order depends on timing. Allocator t serves
		// thread t (plain arrays when there are none).
		static void Initialize( FEMTreeNode &node , const std::vector< Point< Real , Dim > > &vertices , const std::vector< SimplexIndex< Dim-1 , int > > &simplices , unsigned int regularGridDepth , unsigned int maxDepth , std::vector< GeometrySample > &geometrySamples , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , typename FEMTree< Dim , Real >::_NodeInitializer &initializer );
		// Refines along the envelope (as above) and classifies every node of the
		// subtree as interior, boundary or exterior; one entry per node index up
		// to the largest in the subtree. The triangles' normals point outwards.
		static GeometryDesignators GetGeometryNodeDesignators( FEMTreeNode *node , const std::vector< Point< Real , Dim > > &vertices , const std::vector< SimplexIndex< Dim-1 , int > > &simplices , unsigned int regularGridDepth , unsigned int maxDepth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , typename FEMTree< Dim , Real >::_NodeInitializer &initializer );
		// The same with one normal per triangle given.
		static GeometryDesignators _GetGeometryNodeDesignators( FEMTreeNode *node , const std::vector< Point< Real , Dim > > &vertices , const std::vector< SimplexIndex< Dim-1 , int > > &simplices , const std::vector< Point< Real , Dim > > &normals , unsigned int regularGridDepth , unsigned int maxDepth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , typename FEMTree< Dim , Real >::_NodeInitializer &initializer );
		// Re-derives, children first, the designators of the nodes with indexed
		// children above the (unsigned) depth limit: interior or exterior when all
		// eight children are, boundary otherwise. Unindexed nodes are left alone; a
		// node taken as a leaf must not be unknown.
		static void PullGeometryNodeDesignatorsFromFiner( const FEMTreeNode *node , GeometryDesignators &designators , int maxDepth=-1 );
	};

	template< unsigned int Dim , class Real >
	template< bool Concurrent , typename NodeInitializer >
	typename FEMTreeInitializer< Dim , Real >::FEMTreeNode *FEMTreeInitializer< Dim , Real >::_Descend( FEMTreeNode &node , const Point< Real , Dim > &p , int depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer )
	{
		// Written so that a NaN coordinate fails the test too.
		for( unsigned int d=0 ; d<Dim ; d++ ) if( !( p[d]>=0 && p[d]<=1 ) ) return nullptr;
		const int startDepth = node.depth;
		if( startDepth>=depth ) return &node;

		Real width = (Real)1 / (Real)( 1<<startDepth );
		Point< Real , Dim > center;
		for( unsigned int d=0 ; d<Dim ; d++ ) center[d] = ( (Real)node.offset[d] + (Real)0.5 ) * width;

		FEMTreeNode *current = &node;
		for( int dd=startDepth ; dd<depth ; dd++ )
		{
			if( current->isLeaf() )
			{
				if constexpr( Concurrent ) current->_initChildren_s( nodeAllocator , initializer );
				else current->_initChildren( nodeAllocator , initializer );
			}
			int cIndex = 0;
			for( unsigned int d=0 ; d<Dim ; d++ ) if( center[d]<p[d] ) cIndex |= 1<<d;
			width /= 2;
			for( unsigned int d=0 ; d<Dim ; d++ )
				if( cIndex & (1<<d) ) center[d] += width/2;
				else                  center[d] -= width/2;
			current = current->children.load( std::memory_order_acquire ) + cIndex;
		}
		return current;
	}

	template< unsigned int Dim , class Real >
	template< typename InputStream , typename AuxDataPtr , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
	std::size_t FEMTreeInitializer< Dim , Real >::_Initialize( FEMTreeNode &node , InputStream &stream , Point< Real , Dim > &normal , AuxDataPtr data , DepthFunctorOrInt &depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer , Kernel &kernel )
	{
		// The real depth of the node bounds how deep samples may go below it.
		const int baseDepth = node.depth;
		std::size_t count = 0;
		{
			typename FEMTree< Dim , Real >::_SubtreeRootGuard guard( node );
			Point< Real , Dim > p;
			auto read = [&]( void )
			{
				if constexpr( std::is_same_v< AuxDataPtr , std::nullptr_t > ) return stream.read( p , normal );
				else return stream.read( p , normal , *data );
			};
			while( read() )
			{
				if( !_IsUsableNormal( normal ) ) continue;
				int d;
				if constexpr( std::is_integral_v< std::remove_cvref_t< DepthFunctorOrInt > > ) d = static_cast< int >( depth );
				else d = depth( p );
				_CheckDepth( baseDepth , d );
				FEMTreeNode *leaf = _Descend( node , p , d , nodeAllocator , initializer );
				if( !leaf ) continue;
				bool accepted;
				if constexpr( std::is_same_v< AuxDataPtr , std::nullptr_t > ) accepted = kernel( *leaf , p , normal );
				else accepted = kernel( *leaf , p , normal , std::remove_pointer_t< AuxDataPtr >( *data ) );
				if( accepted ) count++;
			}
			stream.reset();
		}
		return count;
	}

	template< unsigned int Dim , class Real >
	template< typename InputStream , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
	std::size_t FEMTreeInitializer< Dim , Real >::Initialize( FEMTreeNode &node , InputStream &stream , Point< Real , Dim > &normal , DepthFunctorOrInt &&depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer , Kernel &&kernel )
	{
		return _Initialize( node , stream , normal , nullptr , depth , nodeAllocator , initializer , kernel );
	}

	template< unsigned int Dim , class Real >
	template< typename InputStream , typename AuxData , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
	std::size_t FEMTreeInitializer< Dim , Real >::Initialize( FEMTreeNode &node , InputStream &stream , Point< Real , Dim > &normal , AuxData data , DepthFunctorOrInt &&depth , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer , Kernel &&kernel )
	{
		return _Initialize( node , stream , normal , &data , depth , nodeAllocator , initializer , kernel );
	}

	template< unsigned int Dim , class Real >
	template< typename InputStream , typename AuxDataPtr , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
	std::size_t FEMTreeInitializer< Dim , Real >::_InitializeInBatches( FEMTreeNode &node , InputStream &stream , AuxDataPtr data , DepthFunctorOrInt &depth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , std::vector< NodeInitializer > &initializers , Kernel &kernel )
	{
		constexpr bool HasData = !std::is_same_v< AuxDataPtr , std::nullptr_t >;
		using Data = std::conditional_t< HasData , std::remove_pointer_t< AuxDataPtr > , char >;
		const int baseDepth = node.depth;
		unsigned int threads = std::min< unsigned int >( std::max( 1u , ThreadPool::threadCount ) , (unsigned int)initializers.size() );
		if( !nodeAllocators.empty() ) threads = std::min< unsigned int >( threads , (unsigned int)nodeAllocators.size() );
		if( !threads ) SV_ERROR( "No node initializer" );
		std::size_t count = 0;
		{
			typename FEMTree< Dim , Real >::_SubtreeRootGuard guard( node );
			// A cache line to each batch's header: the descents read one while the
			// reader and the merger write the others.
			struct alignas( 64 ) Batch
			{
				std::vector< Point< Real , Dim > > positions , normals;
				std::vector< Data > auxData;
				std::vector< FEMTreeNode * > leaves;
				std::size_t n = 0;
			};
			// Three batches in flight: one merged, one descended, one read.
			Batch batches[3];
			for( Batch &b : batches )
			{
				b.positions.resize( IntakeBatch ) , b.normals.resize( IntakeBatch ) , b.leaves.resize( IntakeBatch );
				if constexpr( HasData ) b.auxData.assign( IntakeBatch , *data );
			}
			bool more = true;
			// The reading and the merging count in locals and write the batch (and
			// `more`, `count`) once: a store per sample would share its cache line
			// with the batch that every other thread is descending.
			auto read = [&]( Batch &b )
			{
				std::size_t n = 0;
				bool m = true;
				Point< Real , Dim > *positions = b.positions.data() , *normals = b.normals.data();
				for( ; n<IntakeBatch ; n++ )
				{
					if constexpr( HasData ) m = stream.read( positions[n] , normals[n] , b.auxData[n] );
					else m = stream.read( positions[n] , normals[n] );
					if( !m ) break;
				}
				b.n = n , more = m;
			};
			auto descend = [&]( Batch &b , unsigned int t , std::size_t i )
			{
				b.leaves[i] = nullptr;
				if( !_IsUsableNormal( b.normals[i] ) ) return;
				int d;
				if constexpr( std::is_integral_v< std::remove_cvref_t< DepthFunctorOrInt > > ) d = static_cast< int >( depth );
				else d = depth( b.positions[i] );
				_CheckDepth( baseDepth , d );
				b.leaves[i] = _Descend< true >( node , b.positions[i] , d , nodeAllocators.empty() ? nullptr : nodeAllocators[t] , initializers[t] );
			};
			auto merge = [&]( Batch &b )
			{
				// The merging is serial and its loads miss the cache (the leaves were
				// made on other threads, the kernel's own tables are indexed by node):
				// the nodes ahead are fetched early, and a kernel that says how lets
				// its entries for them be fetched a little later.
				constexpr std::size_t NodeAhead = 16 , EntryAhead = 8;
				const std::size_t n = b.n;
				FEMTreeNode * const *leaves = b.leaves.data();
				std::size_t accepted = 0;
				for( std::size_t i=0 ; i<n ; i++ )
				{
					if( i+NodeAhead<n && leaves[i+NodeAhead] ) __builtin_prefetch( leaves[i+NodeAhead] );
					if constexpr( requires{ kernel.prefetch( *leaves[i] ); } ) if( i+EntryAhead<n && leaves[i+EntryAhead] ) kernel.prefetch( *leaves[i+EntryAhead] );
					if( !leaves[i] ) continue;
					bool a;
					if constexpr( HasData ) a = kernel( *leaves[i] , b.positions[i] , b.normals[i] , Data( b.auxData[i] ) );
					else a = kernel( *leaves[i] , b.positions[i] , b.normals[i] );
					if( a ) accepted++;
				}
				count += accepted;
			};

			// Step s descends batch s while one task merges batch s-1 and another
			// reads batch s+1: the stream and the kernel stay serial, in input
			// order, but no longer hold up the descents.
			constexpr std::size_t DescentChunk = 1024;
			read( batches[0] );
			for( std::size_t s=0 ; ; s++ )
			{
				Batch &current = batches[s%3] , &next = batches[(s+1)%3];
				Batch *previous = s ? &batches[(s+2)%3] : nullptr;
				const bool reading = more;
				if( !current.n && !( previous && previous->n ) && !reading ) break;
				// The batch read two steps ago has been merged; a batch not read stays empty.
				if( !reading ) next.n = 0;
				const std::size_t chunks = ( current.n + DescentChunk - 1 ) / DescentChunk;
				ThreadPool::ParallelFor( 0 , chunks+2 , [&]( unsigned int t , std::size_t j )
				{
					if( j==0 ){ if( previous ) merge( *previous ) ; return; }
					if( j==1 ){ if( reading ) read( next ) ; return; }
					const std::size_t begin = (j-2)*DescentChunk , end = std::min( current.n , begin+DescentChunk );
					for( std::size_t i=begin ; i<end ; i++ ) descend( current , t , i );
				} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
				if( previous ) previous->n = 0;
			}
			stream.reset();
		}
		return count;
	}

	template< unsigned int Dim , class Real >
	template< typename InputStream , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
	std::size_t FEMTreeInitializer< Dim , Real >::InitializeInBatches( FEMTreeNode &node , InputStream &stream , DepthFunctorOrInt &&depth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , std::vector< NodeInitializer > &initializers , Kernel &&kernel )
	{
		return _InitializeInBatches( node , stream , nullptr , depth , nodeAllocators , initializers , kernel );
	}

	template< unsigned int Dim , class Real >
	template< typename InputStream , typename AuxData , typename DepthFunctorOrInt , typename NodeInitializer , typename Kernel >
	std::size_t FEMTreeInitializer< Dim , Real >::InitializeInBatches( FEMTreeNode &node , InputStream &stream , AuxData data , DepthFunctorOrInt &&depth , const std::vector< Allocator< FEMTreeNode > * > &nodeAllocators , std::vector< NodeInitializer > &initializers , Kernel &&kernel )
	{
		return _InitializeInBatches( node , stream , &data , depth , nodeAllocators , initializers , kernel );
	}

	template< unsigned int Dim , class Real >
	template< typename RefinePredicate , typename NodeInitializer >
	std::size_t FEMTreeInitializer< Dim , Real >::Initialize( FEMTreeNode &node , int maxDepth , RefinePredicate &&refine , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer )
	{
		const int baseDepth = node.depth;
		typename FEMTree< Dim , Real >::_SubtreeRootGuard guard( node );
		return _Refine( node , baseDepth , maxDepth , refine , nodeAllocator , initializer );
	}

	template< unsigned int Dim , class Real >
	template< typename RefinePredicate , typename NodeInitializer >
	std::size_t FEMTreeInitializer< Dim , Real >::_Refine( FEMTreeNode &node , int baseDepth , int maxDepth , RefinePredicate &refine , Allocator< FEMTreeNode > *nodeAllocator , NodeInitializer &initializer )
	{
		const int depth = node.depth;
		int offset[Dim];
		for( unsigned int d=0 ; d<Dim ; d++ ) offset[d] = node.offset[d];
		if( !( depth<maxDepth && refine( depth , offset ) ) ) return 0;
		std::size_t count = 0;
		if( node.isLeaf() )
		{
			_CheckDepth( baseDepth , depth+1 );
			node._initChildren( nodeAllocator , initializer );
			count += ChildCount;
		}
		FEMTreeNode *c = node.children.load( std::memory_order_acquire );
		for( unsigned int i=0 ; i<ChildCount ; i++ ) count += _Refine( c[i] , baseDepth , maxDepth , refine , nodeAllocator , initializer );
		return count;
	}
}

#include "FEMTree.Initialize.Geometry.h"
