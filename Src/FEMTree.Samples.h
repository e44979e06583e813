// Turning the samples in the tree into fields and screening data: the kernel
// density estimate, the normal field, the auxiliary-data field, the
// interpolation points and the screening terms of the right-hand side and of
// the multigrid hand-over between depths (the matrix rows' terms come with the
// system assembly).
// Included by FEMTree.h after the class; not meant to be included on its own.
#pragma once

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "Configurations.h"

namespace Sorvane
{
	///////////////////////
	// Density estimator //
	///////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int DensityDegree >
	struct FEMTree< Dim , Real >::DensityEstimator final : public SparseNodeData< Real , UIntPack< 3*DensityDegree , 3*DensityDegree , 3*DensityDegree > >
	{
		// The target number of samples per node at which a sample's depth is read.
		Real samplesPerNode = 0;
		// The deepest local depth splatted and evaluated.
		int kernelDepth = 0;
		// Of the sampled set in the volume: 1 for a surface.
		int coDimension = 1;
	};

	template< unsigned int Dim , class Real >
	float FEMTree< Dim , Real >::_densityKernelScaleAt( Point< float , 3 > p )
	{
		double w[3][3];
		for( int a=0 ; a<3 ; a++ ) QuadraticSplineWeights( p[a] , w[a] );
		double W[3][3][3] , A[3][3][3] = {};
		for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ ) W[i][j][k] = ( ( 1.*w[0][i] )*w[1][j] )*w[2][k];
		// Only the offsets of the middle plane (first coordinate 0) of the 5x5x5
		// window are summed; the constant this gives is the system's own.
		for( int ox=-2 ; ox<=2 ; ox++ ) for( int oy=-2 ; oy<=2 ; oy++ ) for( int oz=-2 ; oz<=2 ; oz++ )
		{
			if( ox!=0 ) continue;
			for( int i=-1 ; i<=1 ; i++ ) for( int j=-1 ; j<=1 ; j++ ) for( int k=-1 ; k<=1 ; k++ )
			{
				const int q[] = { ox+i , oy+j , oz+k };
				if( q[0]<-1 || q[0]>1 || q[1]<-1 || q[1]>1 || q[2]<-1 || q[2]>1 ) continue;
				A[ q[0]+1 ][ q[1]+1 ][ q[2]+1 ] += W[i+1][j+1][k+1];
			}
		}
		double S = 0;
		for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ ) S += W[i][j][k]*A[i][j][k];
		return (float)( 1. / S );
	}

	template< unsigned int Dim , class Real >
	float FEMTree< Dim , Real >::densityKernelScale( void )
	{
		static const float scale = []( void )
		{
			float sum = 0;
			for( int i=0 ; i<10 ; i++ ) for( int j=0 ; j<10 ; j++ ) for( int k=0 ; k<10 ; k++ )
				sum += _densityKernelScaleAt( Point< float , 3 >( (float)i*0.1f + 0.05f , (float)j*0.1f + 0.05f , (float)k*0.1f + 0.05f ) );
			return sum / 1000.f;
		}();
		return scale;
	}

	template< unsigned int Dim , class Real >
	typename FEMTree< Dim , Real >::template DensityEstimator< 2 > *FEMTree< Dim , Real >::createDensityEstimator( const SampleVector &samples , int kernelDepth , Real samplesPerNode )
	{
		const int height = Internal::ParallelMaxDepth( *_spaceRoot );
		kernelDepth = std::max< int >( 0 , std::min< int >( kernelDepth , height ) );
		DensityEstimator< 2 > *density = new DensityEstimator< 2 >();
		density->samplesPerNode = samplesPerNode;
		density->kernelDepth = kernelDepth;
		density->coDimension = 1;
		_updateDensityEstimator< 1 , 2 >( *density , samples , 0 , kernelDepth , height );
		return density;
	}

	namespace SamplesInternal
	{
		// A sample that can reach a field: a node, a positive finite weight and a
		// mean position inside the unit cube (non-finite coordinates are outside).
		template< unsigned int Dim , class Real >
		bool InUnitCube( const Point< Real , Dim > &p )
		{
			for( unsigned int d=0 ; d<Dim ; d++ ) if( !( p[d]>=0 && p[d]<=1 ) ) return false;
			return true;
		}
		// Whether the parallel loop runs on more than one thread.
		using NodeDataInternal::ParallelLoops;

		// table[i] = fill for i in [begin,end), in parallel blocks.
		template< typename Table , typename T >
		void ParallelFill( Table &table , std::size_t begin , std::size_t end , const T &fill )
		{
			constexpr std::size_t BlockSize = 1<<16;
			if( begin>=end ) return;
			ThreadPool::ParallelFor( 0 , ( end - begin + BlockSize - 1 ) / BlockSize , [&]( unsigned int , std::size_t b )
			{
				for( std::size_t i=begin+b*BlockSize ; i<std::min< std::size_t >( end , begin+(b+1)*BlockSize ) ; i++ ) table[i] = fill;
			} );
		}

		// Grows a table that no other thread reads meanwhile to at least n
		// elements, the new ones copied from fill in parallel.
		template< typename Table , typename T >
		void GrowFilled( Table &table , std::size_t n , const T &fill )
		{
			const std::size_t old = table.size();
			if( n<=old ) return;
			table.resizeUnfilled( n , ParallelLoops() );
			ParallelFill( table , old , n , fill );
		}

		// A flat per-node table, its elements written in parallel on creation: a
		// std::vector would first touch every page of it on the calling thread.
		template< typename T >
		class FilledTable
		{
			static_assert( std::is_trivially_copyable_v< T > && std::is_trivially_destructible_v< T > , "Elements are written, never constructed" );
		public:
			FilledTable( void ) = default;
			FilledTable( std::size_t n , const T &fill ) : FilledTable( n ){ ParallelFill( _data , 0 , n , fill ); }
			// A table whose elements the caller writes before any is read.
			static FilledTable Unfilled( std::size_t n ){ return FilledTable( n ); }
			// The table whose element i is make( i ), written in parallel blocks.
			template< typename Make >
			static FilledTable Made( std::size_t n , const Make &make )
			{
				constexpr std::size_t BlockSize = 1<<16;
				FilledTable table( n );
				ThreadPool::ParallelFor( 0 , ( n + BlockSize - 1 ) / BlockSize , [&]( unsigned int , std::size_t b )
				{
					for( std::size_t i=b*BlockSize ; i<std::min< std::size_t >( n , (b+1)*BlockSize ) ; i++ ) table._data[i] = make( i );
				} );
				return table;
			}
			FilledTable( FilledTable &&t ) noexcept : _data( t._data ) , _size( t._size ){ t._data = nullptr , t._size = 0; }
			FilledTable &operator = ( FilledTable &&t ) noexcept { std::swap( _data , t._data ) ; std::swap( _size , t._size ) ; return *this; }
			FilledTable( const FilledTable & ) = delete;
			FilledTable &operator = ( const FilledTable & ) = delete;
			~FilledTable( void ){ std::free( _data ); }

			std::size_t size( void ) const { return _size; }
			T &operator[]( std::size_t i ){ return _data[i]; }
			const T &operator[]( std::size_t i ) const { return _data[i]; }
			T *begin( void ){ return _data; }
			T *end( void ){ return _data + _size; }
			const T *begin( void ) const { return _data; }
			const T *end( void ) const { return _data + _size; }
		private:
			explicit FilledTable( std::size_t n ) : _data( n ? AllocateHugePageAligned< T >( n ) : nullptr ) , _size( n )
			{
				if( n && ParallelLoops() ) AdviseHugePages( _data , n*sizeof( T ) );
			}
			T *_data = nullptr;
			std::size_t _size = 0;
		};

		// f( t , begin , end ) over consecutive runs of [0,count), handed out one
		// run at a time: a task stays in one region of sorted work, so threads
		// seldom share nodes, entries or their cache lines, and the runs are
		// short enough to balance the load. On one thread: in index order.
		template< typename F >
		void ParallelRuns( std::size_t count , unsigned int threads , F &&f )
		{
			constexpr std::size_t RunsPerThread = 32 , MinRun = 256;
			if( !count ) return;
			const std::size_t run = std::max< std::size_t >( MinRun , ( count + RunsPerThread*threads - 1 ) / ( RunsPerThread*threads ) );
			ThreadPool::ParallelFor( 0 , ( count + run - 1 ) / run , [&]( unsigned int t , std::size_t r ){ f( t , r*run , std::min< std::size_t >( count , (r+1)*run ) ); } , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		}

		// The indices 0..n-1 ordered by key( i ) (an unsigned 32-bit value), ties
		// in index order: a radix sort of 8 bits a pass, each pass counting per
		// block of indices and then scattering every block, in order, in parallel.
		template< typename Key >
		FilledTable< std::size_t > StableOrderByKey( std::size_t n , const Key &key )
		{
			constexpr std::size_t Bins = 256 , MinBlock = 1<<14;
			const std::size_t threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
			const std::size_t blocks = std::max< std::size_t >( 1 , std::min< std::size_t >( 4*threads , n/MinBlock ) );
			auto blockBegin = [&]( std::size_t b ){ return n*b/blocks; };
			// Every element of the tables is written before it is read: the keys'
			// pass writes order and keys, each scatter all of its targets.
			FilledTable< std::size_t > order = FilledTable< std::size_t >::Unfilled( n ) , scratch = FilledTable< std::size_t >::Unfilled( n );
			FilledTable< std::uint32_t > keys = FilledTable< std::uint32_t >::Unfilled( n ) , scratchKeys = FilledTable< std::uint32_t >::Unfilled( n );
			std::vector< std::uint32_t > blockMax( blocks , 0 );
			std::vector< std::size_t > offsets( blocks*Bins );
			// The keys, with the first pass's counts.
			ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
			{
				std::size_t *count = &offsets[ b*Bins ];
				std::fill( count , count+Bins , std::size_t(0) );
				std::uint32_t m = 0;
				for( std::size_t i=blockBegin( b ) ; i<blockBegin( b+1 ) ; i++ )
				{
					const std::uint32_t k = key( i );
					order[i] = i , keys[i] = k , m = std::max< std::uint32_t >( m , k );
					count[ k & ( Bins-1 ) ]++;
				}
				blockMax[b] = m;
			} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
			const std::uint32_t maxKey = n ? *std::max_element( blockMax.begin() , blockMax.end() ) : 0;
			for( unsigned int shift=0 ; shift<32 && ( maxKey>>shift ) ; shift+=8 )
			{
				if( shift ) ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
				{
					std::size_t *count = &offsets[ b*Bins ];
					std::fill( count , count+Bins , std::size_t(0) );
					for( std::size_t i=blockBegin( b ) ; i<blockBegin( b+1 ) ; i++ ) count[ ( keys[i]>>shift ) & ( Bins-1 ) ]++;
				} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
				// Bin by bin, block by block: the blocks' starts in each bin.
				std::size_t start = 0;
				for( std::size_t bin=0 ; bin<Bins ; bin++ ) for( std::size_t b=0 ; b<blocks ; b++ ){ const std::size_t c = offsets[ b*Bins+bin ] ; offsets[ b*Bins+bin ] = start ; start += c; }
				// The last pass leaves the keys unread.
				const bool last = shift+8>=32 || !( maxKey>>(shift+8) );
				ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
				{
					std::size_t *next = &offsets[ b*Bins ];
					if( last ) for( std::size_t i=blockBegin( b ) ; i<blockBegin( b+1 ) ; i++ ) scratch[ next[ ( keys[i]>>shift ) & ( Bins-1 ) ]++ ] = order[i];
					else for( std::size_t i=blockBegin( b ) ; i<blockBegin( b+1 ) ; i++ )
					{
						const std::size_t o = next[ ( keys[i]>>shift ) & ( Bins-1 ) ]++;
						scratch[o] = order[i] , scratchKeys[o] = keys[i];
					}
				} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
				std::swap( order , scratch ) , std::swap( keys , scratchKeys );
			}
			return order;
		}

		// Entry numbers in index order for the marked indices (others untouched):
		// counts per block, their prefix sums, then the numbering. Returns the count.
		template< typename Marks , typename Table >
		std::size_t NumberMarked( const Marks &marks , Table &indices , int first=0 )
		{
			const std::size_t n = marks.size() , blockSize = 1<<16 , blocks = ( n + blockSize - 1 ) / blockSize;
			std::vector< int > blockStart( blocks+1 , 0 );
			ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
			{
				// Counted in a local: neighbouring blocks' counts share a cache line.
				int count = 0;
				for( std::size_t i=b*blockSize ; i<std::min< std::size_t >( n , (b+1)*blockSize ) ; i++ ) count += marks[i];
				blockStart[b+1] = count;
			} );
			for( std::size_t b=0 ; b<blocks ; b++ ) blockStart[b+1] += blockStart[b];
			ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
			{
				int e = first + blockStart[b];
				for( std::size_t i=b*blockSize ; i<std::min< std::size_t >( n , (b+1)*blockSize ) ; i++ ) if( marks[i] ) indices[i] = e++;
			} );
			return static_cast< std::size_t >( blockStart[blocks] );
		}

		template< unsigned int Dim , class Real >
		bool IsUsableSample( const NodeAndPointSample< Dim , Real > &s )
		{
			const Real w = s.sample.weight;
			return s.node && w>0 && std::isfinite( w ) && InUnitCube< Dim , Real >( s.sample.data / w );
		}
	}

	template< unsigned int Dim , class Real >
	template< unsigned int CoDim , unsigned int DensityDegree >
	void FEMTree< Dim , Real >::updateDensityEstimator( DensityEstimator< DensityDegree > &density , const SampleVector &samples , int minSplatDepth , int maxSplatDepth )
	{
		const int height = Internal::ParallelMaxDepth( *_spaceRoot );
		maxSplatDepth = std::max< int >( 0 , std::min< int >( maxSplatDepth , height ) );
		minSplatDepth = std::max< int >( 0 , std::min< int >( minSplatDepth , height ) );
		if( minSplatDepth>maxSplatDepth ) SV_ERROR( "Minimum splat depth exceeds maximum splat depth" );
		_updateDensityEstimator< CoDim , DensityDegree >( density , samples , minSplatDepth , maxSplatDepth , height );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int CoDim , unsigned int DensityDegree >
	void FEMTree< Dim , Real >::_updateDensityEstimator( DensityEstimator< DensityDegree > &density , const SampleVector &samples , int minSplatDepth , int maxSplatDepth , int height )
	{
		static_assert( Dim==3 && DensityDegree==2 , "The density is a degree-2 field in three dimensions" );
		_SubtreeRootGuard guard( *this );

		// Node index -> the sample held by that node (one record per node).
		SamplesInternal::FilledTable< int > sampleMap( static_cast< std::size_t >( std::max< int >( _nodeCount.load() , 0 ) ) , -1 );
		ThreadPool::ParallelFor( 0 , samples.size() , [&]( unsigned int , std::size_t i )
		{
			const NodeAndPointSample< Dim , Real > &s = samples[i];
			if( !SamplesInternal::IsUsableSample( s ) ) return;
			const int idx = s.node->nodeData.nodeIndex;
			if( idx>=0 && static_cast< std::size_t >( idx )<sampleMap.size() ) sampleMap[idx] = static_cast< int >( i );
		} );

		// Depth first: each node with samples below it splats their mean position
		// and total weight at every depth between the two splat depths. The sums
		// run in parallel per subtree of a split depth, then above it; the splats
		// are recorded and made afterwards, as they create nodes.
		struct Splat{ FEMTreeNode *node ; Point< Real , Dim > position ; Real weight; };
		using Sum = ProjectiveData< Point< Real , Dim > , Real >;
		auto record = [&]( FEMTreeNode *node , Sum &r , std::vector< Splat > &splats )
		{
			const int idx = node->nodeData.nodeIndex;
			if( idx>=0 && static_cast< std::size_t >( idx )<sampleMap.size() && sampleMap[idx]!=-1 ) r += samples[ sampleMap[idx] ].sample;
			const int d = static_cast< int >( node->depth );
			if( d>=minSplatDepth && d<=maxSplatDepth && r.weight>0 ) splats.push_back( Splat{ node , r.data / r.weight , r.weight } );
		};
		auto below = [&]( auto &self , FEMTreeNode *node , std::vector< Splat > &splats ) -> Sum
		{
			Sum r;
			if( FEMTreeNode *c = node->children.load( std::memory_order_acquire ) ) for( unsigned int j=0 ; j<ChildCount ; j++ ) r += self( self , c+j , splats );
			record( node , r , splats );
			return r;
		};
		const int split = std::min< int >( height , 5 );
		std::vector< FEMTreeNode * > subtrees;
		_spaceRoot->processNodes( [&]( FEMTreeNode *node ){ if( node->depth<split ) return true ; subtrees.push_back( node ) ; return false; } );
		std::vector< std::vector< Splat > > splatLists( subtrees.size()+1 );
		std::vector< Sum > sums( subtrees.size() );
		// Each task fills a list on its own stack and moves it in at the end: the
		// lists' headers share cache lines, and a push onto one bounces them.
		ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t i ){ std::vector< Splat > splats ; sums[i] = below( below , subtrees[i] , splats ) ; splatLists[i] = std::move( splats ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		// The walk above visits the subtrees in the order they were collected.
		std::size_t next = 0;
		auto above = [&]( auto &self , FEMTreeNode *node ) -> Sum
		{
			if( node->depth>=split ) return sums[ next++ ];
			Sum r;
			if( FEMTreeNode *c = node->children.load( std::memory_order_acquire ) ) for( unsigned int j=0 ; j<ChildCount ; j++ ) r += self( self , c+j );
			record( node , r , splatLists.back() );
			return r;
		};
		above( above , _spaceRoot );
		// The passes below walk the lists in their order, a list a task: a list's
		// splats are neighbours in the tree, and nothing is copied.
		auto forEachSplat = [&]( unsigned int threads , auto &&f )
		{
			ThreadPool::ParallelFor( 0 , splatLists.size() , [&]( unsigned int t , std::size_t l ){ for( const Splat &splat : splatLists[l] ) f( t , splat ); } , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		};

		// One allocator per thread: no more threads than the tree has allocators.
		const unsigned int threads = _creatingThreadCount();
		std::vector< DensityKey > keys( threads );
		for( DensityKey &key : keys ) key.set( maxSplatDepth );
		auto allocator = [&]( unsigned int t ){ return nodeAllocators.empty() ? nullptr : nodeAllocators[t]; };
		// 1. The windows' nodes, created lock-free, each thread numbering its new
		// nodes from runs of its own rather than one shared counter per node.
		std::vector< _RunNodeInitializer< (int)FEMTreeNode::ChildCount > > initializers( threads , _RunNodeInitializer< (int)FEMTreeNode::ChildCount >( *this ) );
		forEachSplat( threads , [&]( unsigned int t , const Splat &splat ){ keys[t].template getNeighbors< true >( splat.node , allocator( t ) , initializers[t] ); } );
		// 2. The entries of every window node, made at once rather than one by one
		// under the container's lock.
		const std::size_t nodeCount = static_cast< std::size_t >( std::max< int >( _nodeCount.load() , 0 ) );
		SamplesInternal::FilledTable< unsigned char > touched( nodeCount , 0 );
		forEachSplat( threads , [&]( unsigned int t , const Splat &splat )
		{
			const typename DensityKey::NeighborType &window = keys[t].getNeighbors( splat.node );
			for( std::size_t e=0 ; e<DensityKey::NeighborType::Size ; e++ ) if( const FEMTreeNode *n = window.data[e] )
				if( n->nodeData.nodeIndex>=0 && static_cast< std::size_t >( n->nodeData.nodeIndex )<nodeCount )
				{
					// Mostly marked already by a neighbouring splat: read before writing.
					std::atomic_ref< unsigned char > mark( touched[ n->nodeData.nodeIndex ] );
					if( !mark.load( std::memory_order_relaxed ) ) mark.store( 1 , std::memory_order_relaxed );
				}
		} );
		SamplesInternal::GrowFilled( density._indices , nodeCount , -1 );
		const std::size_t oldEntries = density._data.size();
		// Only the touched nodes without an entry get one.
		struct NewMarks
		{
			const SamplesInternal::FilledTable< unsigned char > &touched;
			const decltype( density._indices ) &indices;
			std::size_t size( void ) const { return touched.size(); }
			int operator[]( std::size_t i ) const { return touched[i] && indices[i]==-1; }
		};
		const std::size_t entries = oldEntries + SamplesInternal::NumberMarked( NewMarks{ touched , density._indices } , density._indices , static_cast< int >( oldEntries ) );
		SamplesInternal::GrowFilled( density._data , entries , Real(0) );
		// 3. The splats themselves, into existing entries.
		forEachSplat( threads , [&]( unsigned int t , const Splat &splat ){ _splatDensityWeight( allocator( t ) , density , splat.node , splat.position , keys[t] , splat.weight ); } );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int DensityDegree >
	void FEMTree< Dim , Real >::_splatDensityWeight( Allocator< FEMTreeNode > *nodeAllocator , DensityEstimator< DensityDegree > &density , FEMTreeNode *node , Point< Real , Dim > position , DensityKey &key , Real weight )
	{
		const typename DensityKey::NeighborType &window = key.template getNeighbors< true >( node , nodeAllocator , _nodeInitializer );
		int d , off[Dim];
		depthAndOffset( node , d , off );
		const Real h = (Real)( 1. / (double)( 1<<d ) );
		double w[Dim][3];
		for( unsigned int a=0 ; a<Dim ; a++ ) QuadraticSplineWeights( ( position[a] - (Real)off[a]*h ) / h , w[a] );
		const double c = (double)( densityKernelScale() * weight );
		for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ ) if( FEMTreeNode *n = window.data[ ( i*3 + j )*3 + k ] )
		{
			const Real v = (Real)( ( ( c*w[0][i] )*w[1][j] )*w[2][k] );
			Atomic< Real >::Add( *density.getOrCreate( n ) , v );
		}
	}

	template< unsigned int Dim , class Real >
	template< unsigned int DensityDegree >
	Real FEMTree< Dim , Real >::_getSampleDensity( const DensityEstimator< DensityDegree > &density , const FEMTreeNode *node , Point< Real , Dim > position , DensityKey &key ) const
	{
		const typename DensityKey::NeighborType &window = key.getNeighbors( node );
		int d , off[Dim];
		depthAndOffset( node , d , off );
		const Real h = (Real)( 1. / std::pow( 2. , (double)d ) );
		double w[Dim][3];
		for( unsigned int a=0 ; a<Dim ; a++ ) QuadraticSplineWeights( ( position[a] - (Real)off[a]*h ) / h , w[a] );
		Real v = 0;
		for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ ) if( const FEMTreeNode *n = window.data[ ( i*3 + j )*3 + k ] )
			if( const Real *value = density.find( n ) ) v += (Real)( (double)*value * ( ( ( 1.*w[0][i] )*w[1][j] )*w[2][k] ) );
		return v;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int DensityDegree >
	void FEMTree< Dim , Real >::_getSampleDepthAndWeight( const DensityEstimator< DensityDegree > &density , const FEMTreeNode *node , Point< Real , Dim > position , DensityKey &key , Real &depth , Real &weight ) const
	{
		const Real target = density.samplesPerNode;
		const int k = (int)Dim - density.coDimension;
		while( _localDepth( node )>density.kernelDepth ) node = node->parent;
		Real v = _getSampleDensity( density , node , position , key );
		if( v>=target ) depth = (Real)( (double)std::log( v/target ) / ( std::log( 2. ) * k ) + _localDepth( node ) );
		else
		{
			// Climb until the density reaches the target, and interpolate the
			// crossing logarithmically between the last two depths.
			Real prev = v;
			while( v<target && _localDepth( node )!=0 )
			{
				prev = v;
				node = node->parent;
				v = _getSampleDensity( density , node , position , key );
			}
			depth = std::log( v/target ) / std::log( v/prev ) + (Real)_localDepth( node );
		}
		weight = (Real)std::pow( (double)(Real)( 1. / std::pow( 2. , (double)_localDepth( node ) ) ) , (double)k ) / v;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int DensityDegree >
	const typename FEMTree< Dim , Real >::FEMTreeNode *FEMTree< Dim , Real >::_densityDescend( const DensityEstimator< DensityDegree > &density , Point< Real , Dim > p ) const
	{
		const FEMTreeNode *node = _spaceRoot;
		Point< Real , Dim > center;
		for( unsigned int d=0 ; d<Dim ; d++ ) center[d] = (Real)0.5;
		Real width = 1;
		while( _localDepth( node )<density.kernelDepth )
		{
			const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			if( !c || !c->parent || node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) break;
			int cIndex = 0;
			for( unsigned int d=0 ; d<Dim ; d++ ) if( p[d]>center[d] ) cIndex |= 1<<d;
			width /= 2;
			for( unsigned int d=0 ; d<Dim ; d++ )
				if( cIndex & (1<<d) ) center[d] += width/2;
				else                  center[d] -= width/2;
			node = c + cIndex;
		}
		return node;
	}

	//////////////////
	// Normal field //
	//////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int DensityDegree , typename Data , unsigned int ... DataSigs >
	SparseNodeData< Point< Real , Dim > , UIntPack< DataSigs ... > > FEMTree< Dim , Real >::_setInterpolatedDataField( Point< Real , Dim > zero , const SampleVector &samples , const std::vector< Data > &sampleData , const DensityEstimator< DensityDegree > *density , int minDepth , int maxDepth , Real depthCutOff , ProjectiveData< Point< Real , 2 > , Real > &sampleDepthAndWeight , _CallableRef< bool ( const Data & , Point< Real , Dim > & , Real & ) > sampleFunctor )
	{
		static_assert( Dim==3 , "The normal field is three-dimensional" );
		if( !density ) SV_ERROR( "The normal field needs a density estimate" );
		if( sampleData.size()<samples.size() ) SV_ERROR( "Fewer sample data than samples: " , sampleData.size() , " < " , samples.size() );
		minDepth = std::max< int >( minDepth , 0 );
		SparseNodeData< Point< Real , Dim > , UIntPack< DataSigs ... > > dataField;
		sampleDepthAndWeight = ProjectiveData< Point< Real , 2 > , Real >();
		{
			_SubtreeRootGuard guard( *this );
			// One allocator per thread: no more threads than the tree has allocators.
			const unsigned int threads = _creatingThreadCount();
			std::vector< DensityKey > keys( threads );
			for( DensityKey &key : keys ) key.set( std::max< int >( maxDepth , density->kernelDepth ) );
			std::vector< Real > weightSums( threads , 0 );
			std::vector< Point< Real , 2 > > depthSums( threads );

			// Samples in the order of their nodes (the tree's pre-order after the
			// intake): neighbouring samples share windows and cache lines. The
			// order changes only the rounding of the sums and the node indices.
			// Samples without a node (index -1) first.
			const SamplesInternal::FilledTable< std::size_t > order = SamplesInternal::StableOrderByKey( samples.size() , [&]( std::size_t i ){ return static_cast< std::uint32_t >( ( samples[i].node ? samples[i].node->nodeData.nodeIndex : -1 ) + 1 ); } );

			// 1. Per sample: its depths and shares; the nodes of both windows are
			// created (lock-free), so that the tree is complete afterwards.
			struct Splat{ _DensitySplat target ; Point< Real , Dim > position , normal; };
			SamplesInternal::FilledTable< Splat > splats( samples.size() , Splat{} );
			std::vector< _RunNodeInitializer< (int)FEMTreeNode::ChildCount > > initializers( threads , _RunNodeInitializer< (int)FEMTreeNode::ChildCount >( *this ) );
			SamplesInternal::ParallelRuns( samples.size() , threads , [&]( unsigned int t , std::size_t begin , std::size_t end )
			{
				// The thread's sums, kept in registers over the run: in the same order.
				Real weightSum = weightSums[t];
				Point< Real , 2 > depthSum = depthSums[t];
				Allocator< FEMTreeNode > *nodeAllocator = nodeAllocators.empty() ? nullptr : nodeAllocators[t];
				auto &initializer = initializers[t];
				for( std::size_t j=begin ; j<end ; j++ )
				{
					const std::size_t i = order[j];
					const NodeAndPointSample< Dim , Real > &s = samples[i];
					const Real w = s.sample.weight;
					if( !( w>0 ) || !s.node ) continue;
					const Point< Real , Dim > p = s.sample.data / w;
					if( !std::isfinite( w ) || !SamplesInternal::InUnitCube< Dim , Real >( p ) ){ SV_WARNING( "Point sample is out of bounds" ) ; continue; }
					const Data d = sampleData[i] / w;
					Point< Real , Dim > n;
					Real bias = 0;
					if( !sampleFunctor( d , n , bias ) ) continue;
					// A normal that is not finite and non-zero, or a non-finite bias, never reaches the field.
					bool finite = std::isfinite( bias ) , vanishes = true;
					for( unsigned int a=0 ; a<Dim ; a++ ) finite &= (bool)std::isfinite( n[a] ) , vanishes &= n[a]==0;
					if( !finite ){ SV_WARNING( "Point sample is out of bounds" ) ; continue; }
					if( vanishes ) continue;
					weightSum += w;
					Splat &splat = splats[j];
					splat.target = _densitySplatTarget( nodeAllocator , initializer , *density , depthCutOff , p , keys[t] , minDepth , maxDepth , bias );
					splat.position = p , splat.normal = n * w;
					depthSum += Point< Real , 2 >( w*splat.target.depth , w*splat.target.weight );
					if( FEMTreeNode *node = splat.target.node )
					{
						keys[t].template getNeighbors< true >( node , nodeAllocator , initializer );
						if( std::fabs( 1.-splat.target.alpha )>1e-6 ) keys[t].template getNeighbors< true >( node->parent , nodeAllocator , initializer );
					}
				}
				weightSums[t] = weightSum , depthSums[t] = depthSum;
			} );
			for( unsigned int t=0 ; t<threads ; t++ ) sampleDepthAndWeight.data += depthSums[t] , sampleDepthAndWeight.weight += weightSums[t];

			// 2. The entries of every active node a splat touches, made at once in
			// node order rather than one by one under the container's lock.
			for( DensityKey &key : keys ) key.set( std::max< int >( maxDepth , density->kernelDepth ) );
			const std::size_t nodeCount = static_cast< std::size_t >( std::max< int >( _nodeCount.load() , 0 ) );
			SamplesInternal::FilledTable< unsigned char > touched( nodeCount , 0 );
			auto forEachShare = [&]( const Splat &splat , auto &&f )
			{
				if( !splat.target.node ) return;
				f( splat.target.node , splat.target.alpha );
				if( std::fabs( 1.-splat.target.alpha )>1e-6 ) f( splat.target.node->parent , 1.-splat.target.alpha );
			};
			SamplesInternal::ParallelRuns( splats.size() , threads , [&]( unsigned int t , std::size_t begin , std::size_t end )
			{
				for( std::size_t j=begin ; j<end ; j++ ) forEachShare( splats[j] , [&]( const FEMTreeNode *node , double )
				{
					const typename DensityKey::NeighborType &window = keys[t].getNeighbors( node );
					// Mostly marked already by a neighbouring sample: read before writing.
					for( std::size_t e=0 ; e<DensityKey::NeighborType::Size ; e++ ) if( IsActiveNode< Dim >( window.data[e] ) )
					{
						std::atomic_ref< unsigned char > mark( touched[ window.data[e]->nodeData.nodeIndex ] );
						if( !mark.load( std::memory_order_relaxed ) ) mark.store( 1 , std::memory_order_relaxed );
					}
				} );
			} );
			SamplesInternal::GrowFilled( dataField._indices , nodeCount , -1 );
			SamplesInternal::GrowFilled( dataField._data , SamplesInternal::NumberMarked( touched , dataField._indices ) , zero );

			// 3. The splats themselves, into existing entries.
			SamplesInternal::ParallelRuns( splats.size() , threads , [&]( unsigned int t , std::size_t begin , std::size_t end )
			{
				for( std::size_t j=begin ; j<end ; j++ )
				{
					const Splat &splat = splats[j];
					forEachShare( splat , [&]( const FEMTreeNode *node , double share )
					{
						_splatValueInWindow( node , splat.position , _densitySplatValue( node , share , splat.target.weight , splat.normal ) , dataField , keys[t] );
					} );
				}
			} );
		}
		return dataField;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int DensityDegree , typename Initializer >
	typename FEMTree< Dim , Real >::_DensitySplat FEMTree< Dim , Real >::_densitySplatTarget( Allocator< FEMTreeNode > *nodeAllocator , Initializer &initializer , const DensityEstimator< DensityDegree > &density , Real depthCutOff , Point< Real , Dim > position , DensityKey &densityKey , int minDepth , int maxDepth , Real bias )
	{
		_DensitySplat splat;
		FEMTreeNode *node = const_cast< FEMTreeNode * >( _densityDescend( density , position ) );
		Real depth , dw;
		_getSampleDepthAndWeight( density , node , position , densityKey , depth , dw );
		depth += bias;
		if( depthCutOff>depth ) return splat;
		splat.depth = depth , splat.weight = dw;

		// Written so that a depth that is not a number goes to the minimum depth.
		Real x = depth;
		if( !( x>=(Real)minDepth ) ) x = (Real)minDepth;
		if( x>(Real)maxDepth ) x = (Real)maxDepth;
		int top = (int)std::ceil( x );
		// The share of the finer depth top; the rest goes one depth coarser.
		double alpha = 1. - (double)( (Real)top - x );
		if( top<=minDepth ) top = minDepth , alpha = 1.;
		else if( top>maxDepth ) top = maxDepth , alpha = 1.;

		while( _localDepth( node )>top ) node = node->parent;
		while( _localDepth( node )<top )
		{
			if( !node->children.load( std::memory_order_acquire ) ) node->_initChildren_s( nodeAllocator , initializer );
			int d , off[Dim];
			depthAndOffset( node , d , off );
			const Real width = (Real)( 1. / std::pow( 2. , (double)d ) );
			int cIndex = 0;
			for( unsigned int a=0 ; a<Dim ; a++ ) if( position[a]>( (Real)off[a] + (Real)0.5 )*width ) cIndex |= 1<<a;
			node = node->children.load( std::memory_order_acquire ) + cIndex;
		}
		splat.node = node , splat.alpha = alpha;
		return splat;
	}

	template< unsigned int Dim , class Real >
	Point< Real , Dim > FEMTree< Dim , Real >::_densitySplatValue( const FEMTreeNode *node , double share , Real densityWeight , Point< Real , Dim > value ) const
	{
		const double h = std::pow( 2. , -(double)_localDepth( node ) );
		const Real c = (Real)std::pow( h , 3. );
		Point< Real , Dim > v;
		for( unsigned int a=0 ; a<Dim ; a++ ) v[a] = ( ( densityWeight*value[a] ) / c )*(Real)share;
		return v;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... DataSigs >
	void FEMTree< Dim , Real >::_splatValueInWindow( const FEMTreeNode *node , Point< Real , Dim > position , Point< Real , Dim > value , SparseNodeData< Point< Real , Dim > , UIntPack< DataSigs ... > > &dataField , DensityKey &key ) const
	{
		const typename DensityKey::NeighborType &window = key.getNeighbors( node );
		int d , off[Dim];
		depthAndOffset( node , d , off );
		const Real h = (Real)( 1. / std::pow( 2. , (double)d ) );
		double w[Dim][3];
		for( unsigned int a=0 ; a<Dim ; a++ ) QuadraticSplineWeights( ( position[a] - (Real)off[a]*h ) / h , w[a] );
		for( int i=0 ; i<3 ; i++ ) for( int j=0 ; j<3 ; j++ ) for( int k=0 ; k<3 ; k++ )
		{
			const FEMTreeNode *n = window.data[ ( i*3 + j )*3 + k ];
			if( !IsActiveNode< Dim >( n ) ) continue;
			const Real b = (Real)( ( w[0][i]*w[1][j] )*w[2][k] );
			Point< Real , Dim > &entry = *dataField.find( n );
			for( unsigned int a=0 ; a<Dim ; a++ ) Atomic< Real >::Add( entry[a] , b*value[a] );
		}
	}

	/////////////////////////
	// Auxiliary data field //
	/////////////////////////

	template< unsigned int Dim , class Real >
	template< typename Value >
	void FEMTree< Dim , Real >::_updateExtrapolatedDataField( Value zero , AuxDataField< Value > &dataField , std::size_t count , _CallableRef< NodeAndPointSample< Dim , Real > ( std::size_t ) > sampleAccessor , _CallableRef< Value ( std::size_t ) > dataAccessor )
	{
		using Accumulator = AuxDataAccumulator< Value >;
		using Entry = ProjectiveData< typename Accumulator::Type , double >;
		const Entry zeroEntry( Accumulator::Convert( zero ) , 0. );
		ThreadPool::ParallelFor( 0 , count , [&]( unsigned int , std::size_t i )
		{
			const NodeAndPointSample< Dim , Real > s = sampleAccessor( i );
			const Real w = s.sample.weight;
			const Point< Real , Dim > p = w!=0 ? s.sample.data / w : s.sample.data;
			if( !std::isfinite( w ) || !SamplesInternal::InUnitCube< Dim , Real >( p ) ){ SV_WARNING( "Point is out of bounds" ) ; return; }
			if( !s.node ) return;
			const typename Accumulator::Type v = Accumulator::Convert( dataAccessor( i ) );
			// The node and each ancestor down to the space root; ghosts get nothing
			// but the walk goes on above them. 4^d is exact in double at every depth.
			for( const FEMTreeNode *n = s.node ; n && _localDepth( n )>=0 ; n = n->parent )
			{
				if( !IsActiveNode< Dim >( n ) ) continue;
				const double scale = std::pow( std::pow( 2. , (double)_localDepth( n ) ) , 2. );
				Atomic< Entry >::Add( *dataField.getOrCreate( n , zeroEntry ) , Entry( v*scale , (double)w*scale ) );
			}
		} );
	}

	///////////////////////////////
	// Point-interpolation infos //
	///////////////////////////////

	template< unsigned int Dim , class Real >
	template< typename T , unsigned int PointD , typename ConstraintDual , typename SystemDual >
	struct FEMTree< Dim , Real >::ExactPointInterpolationInfo : public InterpolationInfo< T , PointD >
	{
		using Point = DualPointInfo< Dim , Real , T , PointD >;
		// Per node index the half-open range of its points.
		struct Range{ int first , second; };
		SamplesInternal::FilledTable< Range > _pointRanges;
		SamplesInternal::FilledTable< Point > _points;
		bool _fixesConstant = true;
		ConstraintDual _constraintDual;
		SystemDual _systemDual;

		ExactPointInterpolationInfo( ConstraintDual constraintDual , SystemDual systemDual ) : _constraintDual( constraintDual ) , _systemDual( systemDual ){}

		void range( const FEMTreeNode *node , std::size_t &begin , std::size_t &end ) const override
		{
			const int idx = node ? node->nodeData.nodeIndex : -1;
			if( idx>=0 && static_cast< std::size_t >( idx )<_pointRanges.size() ) begin = static_cast< std::size_t >( _pointRanges[idx].first ) , end = static_cast< std::size_t >( _pointRanges[idx].second );
			else begin = end = 0;
		}
		double systemDual( std::size_t , double v ) const override { return _systemDual( Sorvane::Point< Real , Dim >() , v ); }
		T systemDual( std::size_t , T v ) const override { return _systemDual( Sorvane::Point< Real , Dim >() , v ); }
		T constraintValue( std::size_t ) const override { return _constraintDual( Sorvane::Point< Real , Dim >() ); }
		Point &point( std::size_t i ) override { return _points[i]; }
		const Point &point( std::size_t i ) const override { return _points[i]; }
		bool fixesConstant( void ) const override { return _fixesConstant; }
		void _remapIndices( const int *map , std::size_t n ) override
		{
			_pointRanges = SamplesInternal::FilledTable< Range >::Made( n , [&]( std::size_t i ){ return map[i]>=0 && static_cast< std::size_t >( map[i] )<_pointRanges.size() ? _pointRanges[ map[i] ] : Range{ 0 , 0 }; } );
		}

		void _init( const FEMTree &tree , const SampleVector &samples );
	};

	template< unsigned int Dim , class Real >
	template< typename T , unsigned int PointD , typename ConstraintDual , typename SystemDual >
	void FEMTree< Dim , Real >::ExactPointInterpolationInfo< T , PointD , ConstraintDual , SystemDual >::_init( const FEMTree &tree , const SampleVector &samples )
	{
		const std::size_t nodeCount = static_cast< std::size_t >( std::max< int >( tree._nodeCount.load() , 0 ) );
		auto inRange = [&]( const FEMTreeNode *n ){ return n->nodeData.nodeIndex>=0 && static_cast< std::size_t >( n->nodeData.nodeIndex )<nodeCount; };
		auto qualifies = [&]( const FEMTreeNode *n ){ return IsActiveNode< Dim >( n ) && tree._isValidSpaceNode( n ); };
		// A node whose children take part holds its points through them.
		auto isInterior = [&]( const FEMTreeNode *n ){ const FEMTreeNode *c = n->children.load( std::memory_order_acquire ) ; return c && qualifies( c ); };
		auto checked = [&]( const FEMTreeNode *node ) -> Range &
		{
			if( !inRange( node ) ) SV_ERROR( "Node index beyond the node count: " , node->nodeData.nodeIndex , " >= " , nodeCount );
			return _pointRanges[ node->nodeData.nodeIndex ];
		};
		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );

		// Leaves own consecutive blocks in depth-first order; an interior node's
		// range is the union of its children's. The samples are first grouped by
		// the cell of a split level holding their node (in sample order within a
		// cell); then each subtree of that level counts its own samples per leaf,
		// places its ranges in one walk from its start and writes its points, on
		// one task and with no other task touching its entries.
		constexpr int SplitLevel = 5;
		constexpr std::size_t Cells = std::size_t(1)<<( Dim*SplitLevel );
		// The cell of the split level holding a qualifying node, -1 above it.
		auto cellOf = [&]( const FEMTreeNode *n ) -> long long
		{
			int d , off[Dim];
			tree.depthAndOffset( n , d , off );
			if( d<SplitLevel ) return -1;
			std::size_t c = 0;
			for( unsigned int a=0 ; a<Dim ; a++ ) c |= static_cast< std::size_t >( off[a]>>( d-SplitLevel ) )<<( a*SplitLevel );
			return static_cast< long long >( c );
		};
		// Per sample its first qualifying node on the way up (null for none).
		auto qualifyingOf = [&]( std::size_t i ) -> const FEMTreeNode *
		{
			if( !SamplesInternal::IsUsableSample( samples[i] ) ) return nullptr;
			const FEMTreeNode *n = samples[i].node;
			while( n && !qualifies( n ) ) n = n->parent;
			return n;
		};

		// Per sample the index of that node (-1 for none) and its group: its
		// cell, or Cells above the split level. Counted per fixed block of
		// samples, so that the blocks' shares of each group follow in order.
		const std::size_t sampleCount = samples.size();
		constexpr std::size_t MinBlock = 1<<14;
		const std::size_t blocks = std::max< std::size_t >( 1 , std::min< std::size_t >( 4*threads , sampleCount/MinBlock ) );
		auto blockBegin = [&]( std::size_t b ){ return sampleCount*b/blocks; };
		_pointRanges = SamplesInternal::FilledTable< Range >( nodeCount , Range{ 0 , 0 } );
		SamplesInternal::FilledTable< int > qualifying = SamplesInternal::FilledTable< int >::Unfilled( sampleCount ) , group = SamplesInternal::FilledTable< int >::Unfilled( sampleCount );
		std::vector< std::vector< int > > blockCounts( blocks );
		constexpr std::size_t Ahead = 16;
		ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
		{
			std::vector< int > &counts = blockCounts[b];
			counts.assign( Cells+1 , 0 );
			const std::size_t end = blockBegin( b+1 );
			for( std::size_t i=blockBegin( b ) ; i<end ; i++ )
			{
				// The sample nodes lie anywhere in memory: each fetched well ahead,
				// its parent (whose flags decide whether it takes part) after it.
				if( i+2*Ahead<end ) __builtin_prefetch( samples[ i+2*Ahead ].node );
				if( i+Ahead<end ) if( const FEMTreeNode *n = samples[ i+Ahead ].node ) __builtin_prefetch( n->parent );
				qualifying[i] = group[i] = -1;
				const FEMTreeNode *n = qualifyingOf( i );
				if( !n ) continue;
				if( !inRange( n ) ) SV_ERROR( "Sample node index beyond the node count: " , n->nodeData.nodeIndex , " >= " , nodeCount );
				const long long c = cellOf( n );
				qualifying[i] = n->nodeData.nodeIndex , group[i] = c<0 ? static_cast< int >( Cells ) : static_cast< int >( c );
				counts[ group[i] ]++;
			}
		} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		// Per group its start; per block and group the block's start in it.
		std::vector< int > groupStart( Cells+2 , 0 );
		{
			constexpr std::size_t Chunk = 1<<10;
			ThreadPool::ParallelFor( 0 , ( Cells+1+Chunk-1 )/Chunk , [&]( unsigned int , std::size_t k )
			{
				for( std::size_t c=k*Chunk ; c<std::min< std::size_t >( Cells+1 , (k+1)*Chunk ) ; c++ )
				{
					int sum = 0;
					for( std::vector< int > &counts : blockCounts ){ const int x = counts[c] ; counts[c] = sum ; sum += x; }
					groupStart[c+1] = sum;
				}
			} );
			for( std::size_t c=0 ; c<=Cells ; c++ ) groupStart[c+1] += groupStart[c];
		}
		const std::size_t qualifyingCount = static_cast< std::size_t >( groupStart[Cells+1] );
		SamplesInternal::FilledTable< int > grouped = SamplesInternal::FilledTable< int >::Unfilled( qualifyingCount );
		ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
		{
			std::vector< int > &next = blockCounts[b];
			for( std::size_t i=blockBegin( b ) ; i<blockBegin( b+1 ) ; i++ ) if( const int g = group[i] ; g>=0 ) grouped[ static_cast< std::size_t >( groupStart[g] + next[g]++ ) ] = static_cast< int >( i );
		} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
		auto groupSize = [&]( std::size_t g ){ return groupStart[g+1] - groupStart[g]; };
		// Per node the count of its samples (the range's end, its start 0 until
		// placed); those above the split level are counted here, the others by
		// their subtree's task.
		for( int k=groupStart[Cells] ; k<groupStart[Cells+1] ; k++ ) _pointRanges[ qualifying[ grouped[k] ] ].second++;
		// The placed points are all written below; those past them stay empty.
		_points = SamplesInternal::FilledTable< Point >::Unfilled( sampleCount );
		SamplesInternal::ParallelFill( _points , qualifyingCount , sampleCount , Point() );

		const T constraint = _constraintDual( Sorvane::Point< Real , Dim >() );
		const Real scale = (Real)std::pow( 2. , (double)tree._maxDepth );
		// The points of a group, through the cursors of their leaves' ranges.
		auto writePoints = [&]( std::size_t g )
		{
			for( int k=groupStart[g] ; k<groupStart[g+1] ; k++ )
			{
				if( k+static_cast< int >( Ahead )<groupStart[g+1] ) __builtin_prefetch( &samples[ grouped[ k+Ahead ] ] );
				const NodeAndPointSample< Dim , Real > &s = samples[ grouped[k] ];
				const Real w = s.sample.weight;
				Point &p = _points[ _pointRanges[ qualifying[ grouped[k] ] ].second++ ];
				p.position = s.sample.data;
				p.dualValue = constraint * w;
				p.position /= w;
				p.dualValue /= w;
				p.weight = w * scale;
				p.dualValue = p.weight * p.dualValue;
			}
		};

		// A sample at a node that is not a placed leaf (one with children that
		// take part, or below a ghost) leaves the counts short.
		std::atomic< bool > short_( false );
		// Above the split, serially: the sizes bottom up (an interior node's own
		// count is dropped), then the offsets top down; a leaf's range becomes the
		// cursor of its samples, reset to its start.
		auto sizeOf = [&]( const FEMTreeNode *node , int level ){ if( level==SplitLevel ) return groupSize( cellOf( node ) ) ; const Range &r = _pointRanges[ node->nodeData.nodeIndex ] ; return r.second - r.first; };
		auto sizeAbove = [&]( auto &self , const FEMTreeNode *node , int level ) -> int
		{
			if( level==SplitLevel ) return sizeOf( node , level );
			Range &r = checked( node );
			if( !isInterior( node ) ) return r.second;
			if( r.second ) short_ = true;
			const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			int size = 0;
			for( unsigned int j=0 ; j<ChildCount ; j++ ) size += self( self , c+j , level+1 );
			return ( r = Range{ 0 , size } ).second;
		};
		if( static_cast< std::size_t >( sizeAbove( sizeAbove , tree._spaceRoot , 0 ) )!=qualifyingCount ) short_ = true;
		struct Start{ const FEMTreeNode *node ; int offset; };
		std::vector< Start > starts;
		auto placeAbove = [&]( auto &self , const FEMTreeNode *node , int offset , int level ) -> void
		{
			if( level==SplitLevel ){ starts.push_back( Start{ node , offset } ) ; return; }
			Range &r = _pointRanges[ node->nodeData.nodeIndex ];
			if( !isInterior( node ) ){ r = Range{ offset , offset } ; return; }
			r = Range{ offset , offset + r.second };
			const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			for( unsigned int j=0 ; j<ChildCount ; j++ ){ const int size = sizeOf( c+j , level+1 ) ; self( self , c+j , offset , level+1 ) ; offset += size; }
		};
		placeAbove( placeAbove , tree._spaceRoot , 0 , 0 );
		if( !short_ ) writePoints( Cells );
		// Below it, one depth-first walk per subtree with a running offset; it
		// returns the end of the node's range.
		auto placeBelow = [&]( auto &self , const FEMTreeNode *node , int offset ) -> int
		{
			Range &r = checked( node );
			if( !isInterior( node ) ){ const int end = offset + r.second ; r = Range{ offset , offset } ; return end; }
			if( r.second ) short_.store( true , std::memory_order_relaxed );
			const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			// The children's entries lie anywhere in the table, and their own
			// children anywhere in memory: fetched together, ahead of the walk.
			for( unsigned int j=0 ; j<ChildCount ; j++ )
			{
				if( inRange( c+j ) ) __builtin_prefetch( &_pointRanges[ c[j].nodeData.nodeIndex ] , 1 );
				if( const FEMTreeNode *g = c[j].children.load( std::memory_order_relaxed ) ) for( unsigned int k=0 ; k<ChildCount ; k+=2 ) __builtin_prefetch( g+k );
			}
			int end = offset;
			for( unsigned int j=0 ; j<ChildCount ; j++ ) end = self( self , c+j , end );
			r = Range{ offset , end };
			return end;
		};
		ThreadPool::ParallelFor( 0 , starts.size() , [&]( unsigned int , std::size_t i )
		{
			const std::size_t g = static_cast< std::size_t >( cellOf( starts[i].node ) );
			for( int k=groupStart[g] ; k<groupStart[g+1] ; k++ )
			{
				if( k+static_cast< int >( Ahead )<groupStart[g+1] ) __builtin_prefetch( &qualifying[ grouped[ k+Ahead ] ] );
				_pointRanges[ qualifying[ grouped[k] ] ].second++;
			}
			if( placeBelow( placeBelow , starts[i].node , starts[i].offset ) - starts[i].offset!=groupSize( g ) ) short_.store( true , std::memory_order_relaxed );
			else writePoints( g );
		} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );

		// Points live at the leaves of the ranges: a sample node whose children
		// take part would fill past its block, one below a node whose children
		// do not is never placed. The first such sample is named.
		if( short_ )
		{
			auto placed = [&]( const FEMTreeNode *q )
			{
				if( isInterior( q ) ) return false;
				for( const FEMTreeNode *n=q ; n!=tree._spaceRoot ; n=n->parent ) if( !n->parent || !isInterior( n->parent ) ) return false;
				return true;
			};
			for( std::size_t i=0 ; i<sampleCount ; i++ ) if( const FEMTreeNode *q = qualifyingOf( i ) ; q && !placed( q ) )
				SV_ERROR( "Exact interpolation needs the samples at leaves: a sample's node has active children (node " , q->nodeData.nodeIndex , ")" );
			SV_ERROR( "Exact interpolation needs the samples at leaves: a sample's node has active children" );
		}
	}

	template< unsigned int Dim , class Real >
	template< typename T , unsigned int PointD , typename ConstraintDual , typename SystemDual >
	struct FEMTree< Dim , Real >::ApproximatePointInterpolationInfo : public InterpolationInfo< T , PointD >
	{
		using Point = DualPointInfo< Dim , Real , T , PointD >;
		SparseNodeData< Point , UIntPack< 0 , 0 , 0 > > _points;
		bool _fixesConstant = true;
		ConstraintDual _constraintDual;
		SystemDual _systemDual;

		ApproximatePointInterpolationInfo( ConstraintDual constraintDual , SystemDual systemDual ) : _constraintDual( constraintDual ) , _systemDual( systemDual ){}

		void range( const FEMTreeNode *node , std::size_t &begin , std::size_t &end ) const override
		{
			const long long e = _points.index( node );
			if( e<0 ) begin = end = 0;
			else begin = static_cast< std::size_t >( e ) , end = static_cast< std::size_t >( e )+1;
		}
		double systemDual( std::size_t , double v ) const override { return _systemDual( Sorvane::Point< Real , Dim >() , v ); }
		T systemDual( std::size_t , T v ) const override { return _systemDual( Sorvane::Point< Real , Dim >() , v ); }
		T constraintValue( std::size_t ) const override { return _constraintDual( Sorvane::Point< Real , Dim >() ); }
		Point &point( std::size_t i ) override { return _points.at( i ); }
		const Point &point( std::size_t i ) const override { return _points.at( i ); }
		bool fixesConstant( void ) const override { return _fixesConstant; }
		void _remapIndices( const int *map , std::size_t n ) override { _points._remapIndices( map , n ); }
	};

	template< unsigned int Dim , class Real >
	template< typename ConstraintDual , typename SystemDual >
	typename FEMTree< Dim , Real >::template ExactPointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual > *FEMTree< Dim , Real >::createExactPointInterpolationInfo( const FEMTree &tree , const SampleVector &samples , ConstraintDual constraintDual , SystemDual systemDual )
	{
		ExactPointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual > *info = new ExactPointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual >( constraintDual , systemDual );
		info->_fixesConstant = true;
		info->_init( tree , samples );
		return info;
	}

	template< unsigned int Dim , class Real >
	template< typename ConstraintDual , typename SystemDual >
	typename FEMTree< Dim , Real >::template ApproximatePointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual > *FEMTree< Dim , Real >::createApproximatePointInterpolationInfo( const FEMTree &tree , const SampleVector &samples , ConstraintDual constraintDual , SystemDual systemDual , int depth )
	{
		ApproximatePointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual > *info = new ApproximatePointInterpolationInfo< Real , 0 , ConstraintDual , SystemDual >( constraintDual , systemDual );
		info->_fixesConstant = true;
		SparseNodeData< DualPoint , UIntPack< 0 , 0 , 0 > > points;
		tree._densifyInterpolationInfoAndSetDualConstraints( points , samples , constraintDual , depth , 1 );
		info->_points = std::move( points );
		return info;
	}

	template< unsigned int Dim , class Real >
	template< typename ConstraintDual >
	void FEMTree< Dim , Real >::_densifyInterpolationInfoAndSetDualConstraints( SparseNodeData< DualPoint , UIntPack< 0 , 0 , 0 > > &points , const SampleVector &samples , ConstraintDual constraintDual , int depth , int exponent ) const
	{
		const Real constraint = constraintDual( Point< Real , Dim >() );
		// Each usable sample goes to its first active node on the way up.
		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
		std::vector< const FEMTreeNode * > target( samples.size() , nullptr );
		// One thread's largest index on a line of its own: every sample updates it.
		std::vector< ThreadValue< int > > maxIndex( threads , ThreadValue< int >{ std::max< int >( _nodeCount.load() , 0 )-1 } );
		ThreadPool::ParallelFor( 0 , samples.size() , [&]( unsigned int t , std::size_t i )
		{
			const NodeAndPointSample< Dim , Real > &s = samples[i];
			if( !SamplesInternal::IsUsableSample( s ) ) return;
			const FEMTreeNode *n = s.node;
			while( n && !IsActiveNode< Dim >( n ) ) n = n->parent;
			if( !n ) return;
			if( n->nodeData.nodeIndex<0 ) SV_ERROR( "Node has no index: " , n->nodeData.nodeIndex );
			maxIndex[t].value = std::max< int >( maxIndex[t].value , n->nodeData.nodeIndex );
			target[i] = n;
		} , threads );
		int largest = -1;
		for( const ThreadValue< int > &m : maxIndex ) largest = std::max< int >( largest , m.value );
		const std::size_t tableSize = static_cast< std::size_t >( largest + 1 );
		auto slot = [&]( const FEMTreeNode *node ) -> long long
		{
			const int idx = node->nodeData.nodeIndex;
			return idx>=0 && static_cast< std::size_t >( idx )<tableSize ? idx : -1;
		};

		// Which nodes hold an entry: those with samples, and every active node
		// with a child that holds one, below nodes whose children are not ghosts.
		SamplesInternal::FilledTable< unsigned char > has( tableSize , 0 );
		ThreadPool::ParallelFor( 0 , samples.size() , [&]( unsigned int , std::size_t i ){ if( target[i] ) std::atomic_ref< unsigned char >( has[ target[i]->nodeData.nodeIndex ] ).store( 1 , std::memory_order_relaxed ); } , threads );
		auto descend = []( const FEMTreeNode *node ){ return node->children.load( std::memory_order_acquire ) && !node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ); };
		auto holds = [&]( const FEMTreeNode *node ){ const long long i = slot( node ) ; return i>=0 && has[i]; };
		Internal::ParallelPostOrder( *_spaceRoot , descend , [&]( const FEMTreeNode *node )
		{
			if( !descend( node ) || !IsActiveNode< Dim >( node ) || holds( node ) ) return;
			const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			for( unsigned int j=0 ; j<ChildCount ; j++ ) if( holds( c+j ) ){ has[ node->nodeData.nodeIndex ] = 1 ; return; }
		} );

		// Entries numbered in node order.
		SamplesInternal::GrowFilled( points._indices , tableSize , -1 );
		const std::size_t entries = SamplesInternal::NumberMarked( has , points._indices );
		SamplesInternal::GrowFilled( points._data , entries , DualPoint() );
		std::vector< const FEMTreeNode * > entryNode( entries , nullptr );

		// The samples of each entry, summed in sample order.
		std::vector< int > first( entries+1 , 0 );
		ThreadPool::ParallelFor( 0 , samples.size() , [&]( unsigned int , std::size_t i ){ if( target[i] ) std::atomic_ref< int >( first[ points._indices[ target[i]->nodeData.nodeIndex ]+1 ] ).fetch_add( 1 , std::memory_order_relaxed ); } , threads );
		for( std::size_t e=0 ; e<entries ; e++ ) first[e+1] += first[e];
		std::vector< int > fill( first.begin() , first.end()-1 ) , order( static_cast< std::size_t >( first[entries] ) );
		ThreadPool::ParallelFor( 0 , samples.size() , [&]( unsigned int , std::size_t i )
		{
			if( !target[i] ) return;
			const int e = points._indices[ target[i]->nodeData.nodeIndex ];
			order[ std::atomic_ref< int >( fill[e] ).fetch_add( 1 , std::memory_order_relaxed ) ] = static_cast< int >( i );
		} , threads );
		ThreadPool::ParallelFor( 0 , entries , [&]( unsigned int , std::size_t e )
		{
			if( first[e]==first[e+1] ) return;
			std::sort( order.begin()+first[e] , order.begin()+first[e+1] );
			DualPoint &p = points._data[e];
			for( int k=first[e] ; k<first[e+1] ; k++ )
			{
				const NodeAndPointSample< Dim , Real > &s = samples[ order[k] ];
				p.position += s.sample.data;
				p.weight += s.sample.weight;
				p.dualValue += constraint * s.sample.weight;
			}
			entryNode[e] = target[ order[ first[e] ] ];
		} , threads );

		// Post-order: every active node gets the sums of the subtrees below it,
		// added to its own points, so those of a node with children are not lost
		// to its ancestors.
		Internal::ParallelPostOrder( *_spaceRoot , descend , [&]( const FEMTreeNode *node )
		{
			if( !descend( node ) || !holds( node ) ) return;
			const int e = points._indices[ node->nodeData.nodeIndex ];
			entryNode[e] = node;
			const FEMTreeNode *c = node->children.load( std::memory_order_acquire );
			DualPoint sum;
			bool any = false;
			for( unsigned int j=0 ; j<ChildCount ; j++ ) if( holds( c+j ) ){ sum += points._data[ points._indices[ c[j].nodeData.nodeIndex ] ] ; any = true; }
			if( any ) points._data[e] += sum;
		} );

		ThreadPool::ParallelFor( 0 , entries , [&]( unsigned int , std::size_t i )
		{
			DualPoint &p = points._data[i];
			if( p.weight!=0 )
			{
				p.position /= p.weight;
				p.dualValue /= p.weight;
			}
			const FEMTreeNode *node = entryNode[i];
			if( !IsActiveNode< Dim >( node ) ) return;
			const int e = exponent*_localDepth( node ) - ( exponent-1 )*depth;
			if( e>=0 ) p.weight *= (Real)std::pow( 2. , (double)e );
			else       p.weight /= (Real)std::pow( 2. , (double)-e );
			p.dualValue = p.weight * p.dualValue;
		} , threads );
	}

	///////////////////////////////
	// Interpolation constraints //
	///////////////////////////////

	namespace SamplesInternal
	{
		template< unsigned int ... FEMSigs >
		struct SignatureOf
		{
			static constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
			static_assert( sizeof...(FEMSigs)==3 && ( ( FEMSigs==S ) && ... ) , "The same signature on every axis" );
			static constexpr unsigned int Degree = FEMSignature< S >::Degree;
		};
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_addInterpolationConstraints( DenseNodeData< Real , UIntPack< FEMSigs ... > > &constraints , int maxDepth , const InterpolationInfo< Real , 0 > *info ) const
	{
		using Sig = SamplesInternal::SignatureOf< FEMSigs ... >;
		constexpr unsigned int S = Sig::S , Degree = Sig::Degree;
		using Key = PointSupportKey< Degree >;
		using State = FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > >;
		if( !info ) return;
		const_cast< FEMTree * >( this )->_setFEMValidityFlags( UIntPack< FEMSigs ... >() );
		const int depth = std::min< int >( maxDepth , _maxDepth );
		// Nothing to add, and no evaluator to build, above the unit cube.
		if( depth<0 ) return;
		const FEMIntegrator::PointEvaluator< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > > evaluator( depth );
		const unsigned int zero[] = { 0 , 0 , 0 };
		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
		for( int d=0 ; d<=depth ; d++ )
		{
			std::vector< Key > keys( threads );
			for( Key &key : keys ) key.set( depth+_depthOffset );
			ThreadPool::ParallelFor( nodesBegin( d ) , nodesEnd( d ) , [&]( unsigned int t , std::size_t i )
			{
				const FEMTreeNode *node = _sortedNodes.treeNodes[i];
				if( !IsActiveNode< Dim >( node ) || !node->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) ) return;
				std::size_t begin , end;
				info->range( node , begin , end );
				if( begin==end ) return;
				const typename Key::NeighborType &window = keys[t].getNeighbors( node );
				int nd , off[Dim];
				depthAndOffset( node , nd , off );
				State state;
				for( std::size_t p=begin ; p<end ; p++ )
				{
					const DualPoint &dp = info->point( p );
					evaluator.initEvaluationState( Point< double , 3 >( dp.position ) , nd , off , state );
					for( std::size_t e=0 ; e<Key::NeighborType::Size ; e++ )
					{
						const FEMTreeNode *m = window.data[e];
						if( !_isValidFEMNode( m ) || m->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) continue;
						int md , moff[Dim];
						depthAndOffset( m , md , moff );
						Atomic< Real >::Add( constraints[ m->nodeData.nodeIndex ] , (Real)state.value( moff , zero ) * dp.dualValue );
					}
				}
			} );
		}
	}

	////////////////////////////////
	// Point values across depths //
	////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_setPointValuesFromProlongedSolution( int highDepth , const PointEvaluator< UIntPack< FEMSigs ... >::First_ > &evaluator , const Real *prolongedSolution , InterpolationInfo< Real , 0 > *info ) const
	{
		using Sig = SamplesInternal::SignatureOf< FEMSigs ... >;
		using Key = PointSupportKey< Sig::Degree >;
		if( !info || highDepth<=0 || highDepth>_maxDepth ) return;
		if( highDepth-1>evaluator.maxDepth ) SV_ERROR( "Point evaluator too shallow: " , evaluator.maxDepth , " < " , highDepth-1 );
		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
		std::vector< Key > keys( threads );
		for( Key &key : keys ) key.set( _depthOffset+highDepth-1 );
		ThreadPool::ParallelFor( nodesBegin( highDepth ) , nodesEnd( highDepth ) , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *node = _sortedNodes.treeNodes[i];
			// Every cell inside the unit cube: under Dirichlet boundaries a cell at
			// the wall carries no function of its own but its points still feel
			// the coarser solution through its neighbours' functions.
			if( !IsActiveNode< Dim >( node ) || !node->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) ) return;
			std::size_t begin , end;
			info->range( node , begin , end );
			for( std::size_t p=begin ; p<end ; p++ )
			{
				keys[t].getNeighbors( node->parent );
				DualPoint &dp = info->point( p );
				const Real v = _parentDepthValue< Sig::S >( dp.position , keys[t] , node , evaluator , prolongedSolution );
				dp.dualValue = dp.weight * info->systemDual( p , v );
			}
		} , threads );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Key >
	Real FEMTree< Dim , Real >::_parentDepthValue( Point< Real , Dim > p , Key &key , const FEMTreeNode *node , const PointEvaluator< S > &evaluator , const Real *coefficients ) const
	{
		static constexpr unsigned int Degree = FEMSignature< S >::Degree;
		const unsigned int zero[] = { 0 , 0 , 0 };
		const FEMTreeNode *parent = node->parent;
		int pd , poff[Dim];
		depthAndOffset( parent , pd , poff );
		FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Degree , Degree , Degree > > state;
		evaluator.initEvaluationState( Point< double , 3 >( p ) , pd , poff , state );
		const typename Key::NeighborType &window = key.windows[ parent->depth ];
		Real value = 0;
		for( std::size_t e=0 ; e<Key::NeighborType::Size ; e++ )
		{
			const FEMTreeNode *m = window.data[e];
			if( !_isValidFEMNode( m ) ) continue;
			int md , moff[Dim];
			depthAndOffset( m , md , moff );
			value += (Real)state.value( moff , zero ) * coefficients[ m->nodeData.nodeIndex ];
		}
		return value;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Key >
	Real FEMTree< Dim , Real >::_childDepthValue( Point< Real , Dim > p , Key &key , const FEMTreeNode *node , const PointEvaluator< S > &evaluator , const Real *coefficients ) const
	{
		static constexpr unsigned int Degree = FEMSignature< S >::Degree;
		const unsigned int zero[] = { 0 , 0 , 0 };
		int d , off[Dim];
		depthAndOffset( node , d , off );
		const Real width = (Real)( 1. / std::pow( 2. , (double)d ) );
		// Ties go to the upper child.
		int c = 0;
		for( unsigned int a=0 ; a<Dim ; a++ ) if( p[a]>=( (Real)off[a] + (Real)0.5 )*width ) c |= 1<<a;
		typename Key::NeighborType childWindow;
		if( key.windows[ node->depth ].data[ Key::CenterIndex ] ) key.getChildNeighbors( c , node->depth , childWindow );
		int childOffset[Dim];
		for( unsigned int a=0 ; a<Dim ; a++ ) childOffset[a] = 2*off[a] + ( ( c>>a ) & 1 );
		FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Degree , Degree , Degree > > state;
		evaluator.initEvaluationState( Point< double , 3 >( p ) , d+1 , childOffset , state );
		Real value = 0;
		for( std::size_t e=0 ; e<Key::NeighborType::Size ; e++ )
		{
			const FEMTreeNode *m = childWindow.data[e];
			if( !_isValidFEMNode( m ) ) continue;
			int md , moff[Dim];
			depthAndOffset( m , md , moff );
			value += (Real)state.value( moff , zero ) * coefficients[ m->nodeData.nodeIndex ];
		}
		return value;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_updateRestrictedInterpolationConstraints( const PointEvaluator< UIntPack< FEMSigs ... >::First_ > &evaluator , int highDepth , const Real *solution , Real *cumulativeConstraints , const InterpolationInfo< Real , 0 > *info ) const
	{
		using Sig = SamplesInternal::SignatureOf< FEMSigs ... >;
		constexpr unsigned int S = Sig::S , Degree = Sig::Degree;
		using Key = PointSupportKey< Degree >;
		// Beyond the deepest depth there is no finer solution to carry.
		if( !info || highDepth<=0 || highDepth>_maxDepth ) return;
		if( highDepth>evaluator.maxDepth ) SV_ERROR( "Point evaluator too shallow: " , evaluator.maxDepth , " < " , highDepth );
		const unsigned int zero[] = { 0 , 0 , 0 };
		const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
		std::vector< Key > keys( threads );
		for( Key &key : keys ) key.set( _depthOffset+highDepth-1 );
		ThreadPool::ParallelFor( nodesBegin( highDepth-1 ) , nodesEnd( highDepth-1 ) , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *node = _sortedNodes.treeNodes[i];
			if( !IsActiveNode< Dim >( node ) || !node->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) ) return;
			const typename Key::NeighborType &window = keys[t].getNeighbors( node );
			std::size_t begin , end;
			info->range( node , begin , end );
			if( begin==end ) return;
			int d , off[Dim];
			depthAndOffset( node , d , off );
			FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Degree , Degree , Degree > > state;
			for( std::size_t p=begin ; p<end ; p++ )
			{
				const DualPoint &dp = info->point( p );
				evaluator.initEvaluationState( Point< double , 3 >( dp.position ) , d , off , state );
				const Real v = _childDepthValue< S >( dp.position , keys[t] , node , evaluator , solution );
				const Real s = dp.weight * info->systemDual( p , v );
				for( std::size_t e=0 ; e<Key::NeighborType::Size ; e++ )
				{
					const FEMTreeNode *m = window.data[e];
					if( !_isValidFEMNode( m ) ) continue;
					int md , moff[Dim];
					depthAndOffset( m , md , moff );
					Atomic< Real >::Add( cumulativeConstraints[ m->nodeData.nodeIndex ] , (Real)state.value( moff , zero ) * s );
				}
			}
		} , threads );
	}

	// Explicit instantiations: the sample-driven fields once, the screening terms
	// per signature (FEMTree.Samples.cpp, FEMTree.Samples.Interpolation.cpp).
	using SamplesTree = FEMTree< 3 , float >;
	using SamplesConstraintDual = Reconstructor::Poisson::ConstraintDual< 3 , float >;
	using SamplesSystemDual = Reconstructor::Poisson::SystemDual< 3 , float >;
	using ExactInterpolationInfo = SamplesTree::ExactPointInterpolationInfo< float , 0 , SamplesConstraintDual , SamplesSystemDual >;
	using ApproximateInterpolationInfo = SamplesTree::ApproximatePointInterpolationInfo< float , 0 , SamplesConstraintDual , SamplesSystemDual >;

#define SORVANE_SAMPLES_DENSITY_INSTANCES_( PREFIX ) \
	PREFIX void SamplesTree::updateDensityEstimator< 1 , 2 >( SamplesTree::DensityEstimator< 2 > & , const SamplesTree::SampleVector & , int , int ); \
	PREFIX void SamplesTree::_updateDensityEstimator< 1 , 2 >( SamplesTree::DensityEstimator< 2 > & , const SamplesTree::SampleVector & , int , int , int ); \
	PREFIX void SamplesTree::_splatDensityWeight< 2 >( Allocator< SamplesTree::FEMTreeNode > * , SamplesTree::DensityEstimator< 2 > & , SamplesTree::FEMTreeNode * , Point< float , 3 > , SamplesTree::DensityKey & , float ); \
	PREFIX float SamplesTree::_getSampleDensity< 2 >( const SamplesTree::DensityEstimator< 2 > & , const SamplesTree::FEMTreeNode * , Point< float , 3 > , SamplesTree::DensityKey & ) const; \
	PREFIX void SamplesTree::_getSampleDepthAndWeight< 2 >( const SamplesTree::DensityEstimator< 2 > & , const SamplesTree::FEMTreeNode * , Point< float , 3 > , SamplesTree::DensityKey & , float & , float & ) const; \
	PREFIX const SamplesTree::FEMTreeNode *SamplesTree::_densityDescend< 2 >( const SamplesTree::DensityEstimator< 2 > & , Point< float , 3 > ) const; \
	PREFIX ExactInterpolationInfo *SamplesTree::createExactPointInterpolationInfo< SamplesConstraintDual , SamplesSystemDual >( const SamplesTree & , const SamplesTree::SampleVector & , SamplesConstraintDual , SamplesSystemDual ); \
	PREFIX ApproximateInterpolationInfo *SamplesTree::createApproximatePointInterpolationInfo< SamplesConstraintDual , SamplesSystemDual >( const SamplesTree & , const SamplesTree::SampleVector & , SamplesConstraintDual , SamplesSystemDual , int ); \
	PREFIX void SamplesTree::_densifyInterpolationInfoAndSetDualConstraints< SamplesConstraintDual >( SparseNodeData< SamplesTree::DualPoint , UIntPack< 0 , 0 , 0 > > & , const SamplesTree::SampleVector & , SamplesConstraintDual , int , int ) const;

// The normal field is of degree 2: one instance per degree-2 signature and data kind.
#define SORVANE_SAMPLES_NORMAL_INSTANCES_1_( NS , Kind , PREFIX )
#define SORVANE_SAMPLES_NORMAL_INSTANCES_2_( NS , Kind , PREFIX ) \
	PREFIX SparseNodeData< Point< float , 3 > , UIntPack< NS , NS , NS > > SamplesTree::_setInterpolatedDataField< 2 , SampleData< AuxKind##Kind > , NS , NS , NS >( Point< float , 3 > , const SamplesTree::SampleVector & , const std::vector< SampleData< AuxKind##Kind > > & , const SamplesTree::DensityEstimator< 2 > * , int , int , float , ProjectiveData< Point< float , 2 > , float > & , SamplesTree::_CallableRef< bool ( const SampleData< AuxKind##Kind > & , Point< float , 3 > & , float & ) > );

#define SORVANE_SAMPLES_AUX_INSTANCES_None_( PREFIX )
#define SORVANE_SAMPLES_AUX_INSTANCES_Dynamic_( PREFIX ) \
	PREFIX void SamplesTree::_updateExtrapolatedDataField< SampleAuxData< AuxKindDynamic >::Type >( SampleAuxData< AuxKindDynamic >::Type , SamplesTree::AuxDataField< SampleAuxData< AuxKindDynamic >::Type > & , std::size_t , SamplesTree::_CallableRef< NodeAndPointSample< 3 , float > ( std::size_t ) > , SamplesTree::_CallableRef< SampleAuxData< AuxKindDynamic >::Type ( std::size_t ) > );
#define SORVANE_SAMPLES_AUX_INSTANCES_Color_( PREFIX ) \
	PREFIX void SamplesTree::_updateExtrapolatedDataField< SampleAuxData< AuxKindColor >::Type >( SampleAuxData< AuxKindColor >::Type , SamplesTree::AuxDataField< SampleAuxData< AuxKindColor >::Type > & , std::size_t , SamplesTree::_CallableRef< NodeAndPointSample< 3 , float > ( std::size_t ) > , SamplesTree::_CallableRef< SampleAuxData< AuxKindColor >::Type ( std::size_t ) > );

#define SORVANE_SAMPLES_INTERPOLATION_INSTANCES_( S , PREFIX ) \
	PREFIX void SamplesTree::_addInterpolationConstraints< S , S , S >( DenseNodeData< float , UIntPack< S , S , S > > & , int , const SamplesTree::InterpolationInfo< float , 0 > * ) const; \
	PREFIX void SamplesTree::_setPointValuesFromProlongedSolution< S , S , S >( int , const SamplesTree::PointEvaluator< S > & , const float * , SamplesTree::InterpolationInfo< float , 0 > * ) const; \
	PREFIX void SamplesTree::_updateRestrictedInterpolationConstraints< S , S , S >( const SamplesTree::PointEvaluator< S > & , int , const float * , float * , const SamplesTree::InterpolationInfo< float , 0 > * ) const;

#define SORVANE_SAMPLES_NORMAL_( Degree , Boundary , S , NS , Kind ) SORVANE_SAMPLES_NORMAL_INSTANCES_##Degree##_( NS , Kind , SORVANE_SAMPLES_PREFIX_ )
#define SORVANE_SAMPLES_AUX_( Kind ) SORVANE_SAMPLES_AUX_INSTANCES_##Kind##_( SORVANE_SAMPLES_PREFIX_ )
#define SORVANE_SAMPLES_INTERPOLATION_( Degree , Boundary , S , NS ) SORVANE_SAMPLES_INTERPOLATION_INSTANCES_( S , SORVANE_SAMPLES_PREFIX_ )
// All instances with the given prefix (extern template or template).
#define SORVANE_SAMPLES_FIELD_INSTANCES \
	SORVANE_SAMPLES_DENSITY_INSTANCES_( SORVANE_SAMPLES_PREFIX_ ) \
	SORVANE_FOR_EACH_CONFIGURATION( SORVANE_SAMPLES_NORMAL_ ) \
	SORVANE_FOR_EACH_AUX_KIND( SORVANE_SAMPLES_AUX_ )
#define SORVANE_SAMPLES_INTERPOLATION_INSTANCES SORVANE_FOR_EACH_SIGNATURE( SORVANE_SAMPLES_INTERPOLATION_ )

#define SORVANE_SAMPLES_PREFIX_ extern template
	SORVANE_SAMPLES_FIELD_INSTANCES
	SORVANE_SAMPLES_INTERPOLATION_INSTANCES
#undef SORVANE_SAMPLES_PREFIX_
}
