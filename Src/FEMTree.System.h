// Finite-element system assembly and multigrid transfer: restriction and
// prolongation of node vectors, the support and prolongation weights, the
// matrix of one depth and of runs of nodes with their screening terms and
// prolongation constraints, the restriction matrix, the restricted integral
// constraints and the divergence right-hand side.
//
// Interior nodes take their integrals from stencils filled once per depth for a
// node in the middle of the depth; nodes near the boundary of the cube ask the
// integrator per pair. Both paths give the same numbers up to float rounding.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "Configurations.h"

namespace Sorvane
{
	namespace SystemDetail
	{
		// Adds to a float shared with other threads (compare-and-exchange loop).
		template< typename Real >
		inline void AddAtomic( Real &destination , Real value )
		{
			std::atomic_ref< Real > d( destination );
			Real old = d.load( std::memory_order_relaxed );
			while( !d.compare_exchange_weak( old , old + value , std::memory_order_relaxed ) );
		}

		// lo <= o < 2^d - hiDelta on every axis, at a non-negative depth.
		inline bool InRange( int d , const int off[3] , int lo , int hiDelta )
		{
			if( d<0 ) return false;
			const int hi = ( 1<<d ) - hiDelta;
			for( int k=0 ; k<3 ; k++ ) if( off[k]<lo || off[k]>=hi ) return false;
			return true;
		}

		// The interior test of the system windows: the whole (2D+1)^3 window of
		// the node has its support inside the cube.
		template< unsigned int Degree >
		inline bool SystemInterior( int d , const int off[3] ){ return Degree==1 ? InRange( d , off , 2 , 1 ) : InRange( d , off , 3 , 3 ); }

		// Per-thread tables get at least one entry, whatever the thread setting.
		inline std::size_t ThreadSlots( void ){ return std::max< std::size_t >( 1 , ThreadPool::threadCount ); }

		// Items per loop chunk below which a pass runs on one thread, by the
		// weight of one item: waking the team for a short pass (the coarse depths)
		// costs more than the pass, and a loaded machine wakes it late.
		enum PassWeight : std::size_t { HeavyItems = 8 , MediumItems = 64 , LightItems = 512 };
		// Rows per task of a slice-matrix pass.
		constexpr std::size_t SliceRunRows = 16;

		// The threads of a pass over `items`: one when they are fewer than
		// `chunks` of the loop's chunks.
		inline unsigned int PassThreads( PassWeight chunks , std::size_t items )
		{
			return items<(std::size_t)chunks * std::max< std::size_t >( 1 , ThreadPool::chunkSize ) ? 1u : ThreadPool::threadCount;
		}

		// Whether a pass over `items` runs on the calling thread alone.
		inline bool SerialPass( PassWeight chunks , std::size_t items )
		{
			return PassThreads( chunks , items )<2 || ( ThreadPool::parallelType!=ThreadPool::OpenMP && ThreadPool::parallelType!=ThreadPool::Async );
		}

		// ThreadPool::ParallelFor over [begin, end), on PassThreads.
		template< typename F >
		inline void ParallelPass( PassWeight chunks , std::size_t begin , std::size_t end , F &&f )
		{
			if( begin>=end ) return;
			ThreadPool::ParallelFor( begin , end , std::forward< F >( f ) , PassThreads( chunks , end-begin ) );
		}

		// Gives a row room for `count` entries: from the thread's pool in the
		// matrices of any row length (their pools prepared), in the block otherwise.
		template< typename Real , std::size_t N >
		inline MatrixEntry< Real , int > *SetRowSize( SparseMatrix< Real , int , N > &M , std::size_t row , std::size_t count , unsigned int thread )
		{
			if constexpr( N==0 ) return M.setPooledRowSize( row , count , thread );
			else{ M.setRowSize( row , count ) ; return M[row]; }
		}
		// A row's entries written whole, into either form of matrix.
		template< class Real , std::size_t N >
		inline void SetRow( SparseMatrix< Real , int , N > &M , std::size_t row , const MatrixEntry< Real , int > *entries , std::size_t count , unsigned int thread )
		{
			MatrixEntry< Real , int > *out = SetRowSize( M , row , count , thread );
			if( count ) std::memcpy( static_cast< void * >( out ) , entries , sizeof( MatrixEntry< Real , int > )*count );
		}
		template< class Real , std::size_t N >
		inline void SetRow( PackedSparseMatrix< Real , N > &M , std::size_t row , const MatrixEntry< Real , int > *entries , std::size_t count , unsigned int ){ M.setRow( row , entries , count ); }
		template< class Real , std::size_t N >
		inline Real FirstRowValue( const SparseMatrix< Real , int , N > &M , std::size_t row ){ return M.rowSize( row ) ? M.begin( row )->value : (Real)0; }
		template< class Real , std::size_t N >
		inline Real FirstRowValue( const PackedSparseMatrix< Real , N > &M , std::size_t row ){ return M.firstValue( row ); }

		// Dot product of a double stencil value with a float field value, in float.
		inline float Dot( const Point< double , 3 > &s , const Point< float , 3 > &v )
		{
			return ( ( 0.f + (float)s[0]*v[0] ) + (float)s[1]*v[1] ) + (float)s[2]*v[2];
		}
		// The same with the stencil value already in float.
		inline float Dot( const Point< float , 3 > &s , const Point< float , 3 > &v )
		{
			return ( ( 0.f + s[0]*v[0] ) + s[1]*v[1] ) + s[2]*v[2];
		}
	}

	// The interior restriction weights: entry (x,y,z) is the coefficient of the
	// fine function at 2q-1+(x,y,z) in the expansion of a coarse function q lying
	// in the middle of the coarser depth. W = Degree + 2 per axis.
	template< unsigned int Degree >
	void SetRestrictionStencil( const BaseFEMIntegrator::RestrictionProlongation< UIntPack< Degree , Degree , Degree > > &rp , double *stencil )
	{
		constexpr int W = (int)Degree + 2;
		const int h = StencilCenter( rp.depth );
		const int q[] = { h/2 , h/2 , h/2 };
		int c[3];
		for( int x=0 ; x<W ; x++ ) for( int y=0 ; y<W ; y++ ) for( int z=0 ; z<W ; z++ )
		{
			c[0] = h-1+x , c[1] = h-1+y , c[2] = h-1+z;
			stencil[ ( x*W + y )*W + z ] = rp.upSampleCoefficient( q , c );
		}
	}

	template< unsigned int Dim , class Real >
	template< unsigned int Degree >
	const typename FEMTree< Dim , Real >::template _UpSampleTable< Degree > &FEMTree< Dim , Real >::_UpSampleChildRanges( void )
	{
		// Degree 1: window offsets 0..1 from the parent, degree 2: -1..1.
		static const _UpSampleTable< Degree > table( Degree==1 ? std::initializer_list< int >{ 0 , 0 , 0 , 1 } : std::initializer_list< int >{ 0 , 1 , 1 , 2 } );
		return table;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int Degree >
	const typename FEMTree< Dim , Real >::template _CouplingTable< Degree > &FEMTree< Dim , Real >::_CoarserCouplingRanges( void )
	{
		static const _CouplingTable< Degree > table( Degree==1 ? std::initializer_list< int >{ 0 , 2 , 1 , 2 } : std::initializer_list< int >{ 0 , 3 , 1 , 4 } );
		return table;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int Degree , typename Key >
	void FEMTree< Dim , Real >::_SystemWindowOf( Key &key , const FEMTreeNode *node , RowWindow< Degree > &window )
	{
		// Degree 1: the 3x3x3 window itself; degree 2: derived from the parent's.
		if constexpr( Degree==1 ) window = key.getNeighbors( node );
		else if( node->parent ) Key::template DeriveChildWindow< 1 , 1 , 2 , 2 >( key.getNeighbors( node->parent ) , node->childIndex() , window );
		else{ window.clear() ; window[ RowWindow< Degree >::Size/2 ] = const_cast< FEMTreeNode * >( node ); }
	}

	/////////////////////////////////////////
	// Restriction and prolongation        //
	/////////////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int S >
	void FEMTree< Dim , Real >::_downSample( UIntPack< S , S , S > , _RestrictionProlongation< S > &rp , int highDepth , const Real *in , Real *out ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		constexpr int W = (int)Degree + 2;
		using Key = std::conditional_t< Degree==1 , _Key< 1 , 1 > , _Key< 1 , 2 > >;
		const int lowDepth = highDepth-1;
		if( lowDepth<0 ) return;
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( Key &key : keys ) key.set( lowDepth+_depthOffset );
		rp.setDepth( highDepth );
		double stencil[W*W*W];
		SetRestrictionStencil< Degree >( rp , stencil );
		const int lowBegin = nodesBegin( lowDepth ) , highBegin = nodesBegin( highDepth );

		SystemDetail::ParallelPass( SystemDetail::MediumItems , lowBegin , nodesEnd( lowDepth ) , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *node = _sortedNodes.treeNodes[i];
			if( !_isValidFEMNode( node ) ) return;
			int d , p[3];
			depthAndOffset( node , d , p );
			_Window< W > children;
			typename Key::NeighborType &neighbors = keys[t].getNeighbors( node );
			if( neighbors[ Key::CenterIndex ] ) Key::template DeriveChildWindow< Key::LeftRadius , Key::RightRadius , 1 , W-2 >( neighbors , 0 , children );
			// Summed in a register, as in _upSample.
			Real o = out[ i-lowBegin ];
			if( SystemDetail::SystemInterior< Degree >( d , p ) )
			{
				for( int k=0 ; k<W*W*W ; k++ ) if( _isValidFEMNode( children[k] ) ) o += (Real)stencil[k] * in[ children[k]->nodeData.nodeIndex - highBegin ];
			}
			else
			{
				int c[3];
				for( int k=0 ; k<W*W*W ; k++ ) if( _isValidFEMNode( children[k] ) )
				{
					int cd;
					depthAndOffset( children[k] , cd , c );
					o += (Real)rp.upSampleCoefficient( p , c ) * in[ children[k]->nodeData.nodeIndex - highBegin ];
				}
			}
			out[ i-lowBegin ] = o;
		} );
	}

	namespace SystemDetail
	{
		constexpr std::size_t Ahead = 8;

		// A prefetch the compiler keeps: g++ 12 drops some __builtin_prefetch
		// calls in inlined loop bodies.
		inline void Prefetch( const void *p )
		{
#if defined( __GNUC__ ) && defined( __x86_64__ )
			asm volatile( "prefetcht0 (%0)" : : "r"( p ) );
#else
			__builtin_prefetch( p );
#endif
		}

		// ParallelPass with the body inlined over blocks of the loop's chunk size,
		// calling prefetch( t , i ) before item i on thread t: the nodes of a depth lie scattered
		// in memory, and fetching those some items ahead keeps many misses in
		// flight where each item would otherwise wait for its own.
		// `items` (the range's length by default) decides the threads.
		template< typename Prefetch , typename F >
		inline void PrefetchedPass( PassWeight chunks , std::size_t begin , std::size_t end , Prefetch &&prefetch , F &&f , std::size_t items=0 )
		{
			if( begin>=end ) return;
			const std::size_t block = std::max< std::size_t >( 1 , ThreadPool::chunkSize );
			ThreadPool::ParallelFor( 0 , ( end-begin+block-1 )/block , [&]( unsigned int t , std::size_t b )
			{
				const std::size_t first = begin + b*block , last = std::min< std::size_t >( end , first+block );
				for( std::size_t i=first ; i<last ; i++ ){ prefetch( t , i ) ; f( t , i ); }
			} , PassThreads( chunks , items ? items : end-begin ) , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
		}
	}

	template< unsigned int Dim , class Real >
	template< typename C , unsigned int S >
	void FEMTree< Dim , Real >::_upSample( UIntPack< S , S , S > , _RestrictionProlongation< S > &rp , int highDepth , const C *in , C *out ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		using Key = std::conditional_t< Degree==1 , _Key< 0 , 1 > , _Key< 1 , 1 > >;
		using Stencils = typename _RestrictionProlongation< S >::DownSampleStencils;
		constexpr unsigned int WindowSize = Key::NeighborType::Size;
		const int lowDepth = highDepth-1;
		if( lowDepth<0 ) return;
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( Key &key : keys ) key.set( lowDepth+_depthOffset );
		rp.setDepth( highDepth );
		Stencils stencils;
		rp.setStencils( stencils );
		const _UpSampleTable< Degree > &table = _UpSampleChildRanges< Degree >();
		// The interior weights as the sums use them.
		Real weights[8][WindowSize];
		for( int c=0 ; c<8 ; c++ ) for( unsigned int e=0 ; e<WindowSize ; e++ ) weights[c][e] = (Real)stencils[c][e];
		const int lowBegin = nodesBegin( lowDepth ) , highBegin = nodesBegin( highDepth );

		// Parent after parent: the parent's window and coarse values serve all
		// its children, which lie in two slices of the finer depth.
		const std::size_t lowEnd = (std::size_t)nodesEnd( lowDepth );
		FEMTreeNode *const *nodes = _sortedNodes.treeNodes;
		// Each parent three steps ahead, its children two steps, and its window
		// (through a key of its own, running ahead) and outputs one step.
		std::vector< Key > aheadKeys( keys.size() );
		for( Key &key : aheadKeys ) key.set( lowDepth+_depthOffset );
		// The windows the prefetch looked up, kept per thread by item (in 2A
		// slots: item i+A is looked up before item i is passed) so that the pass
		// reads them back instead of looking the parent up a second time.
		constexpr std::size_t Slots = 2*SystemDetail::Ahead;
		struct alignas( 64 ) AheadWindows{ typename Key::NeighborType window[Slots] ; std::size_t item[Slots]; };
		std::vector< AheadWindows > aheadWindows( keys.size() );
		for( AheadWindows &a : aheadWindows ) std::fill( a.item , a.item+Slots , ~std::size_t(0) );
		auto prefetch = [&]( unsigned int t , std::size_t i )
		{
			constexpr std::size_t A = SystemDetail::Ahead;
			if( i+3*A<lowEnd ) SystemDetail::Prefetch( nodes[ i+3*A ] );
			if( i+2*A<lowEnd ) if( const FEMTreeNode *children = nodes[ i+2*A ]->children )
			{
				const char *b = reinterpret_cast< const char * >( children );
				for( std::size_t o=0 ; o<sizeof( FEMTreeNode )*ChildCount ; o+=64 ) SystemDetail::Prefetch( b+o );
			}
			if( i+A<lowEnd ) if( const FEMTreeNode *n = nodes[ i+A ] ) if( const FEMTreeNode *children = n->children ) if( !n->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) )
			{
				const typename Key::NeighborType &window = aheadKeys[t].getNeighbors( n );
				for( unsigned int e=0 ; e<WindowSize ; e++ ) if( window[e] ) SystemDetail::Prefetch( window[e] );
				AheadWindows &a = aheadWindows[t];
				a.window[ ( i+A )%Slots ] = window , a.item[ ( i+A )%Slots ] = i+A;
				SystemDetail::Prefetch( out + ( children[0].nodeData.nodeIndex - highBegin ) );
				SystemDetail::Prefetch( out + ( children[ChildCount-1].nodeData.nodeIndex - highBegin ) );
			}
		};
		// The children decide whether the team wakes: about 0.1 µs each.
		const int highEnd = nodesEnd( highDepth );
		const std::size_t highCount = (std::size_t)( highEnd - highBegin );
		// A child by the boundary: its coefficients from the offsets, added to o in window order.
		auto boundarySum = [&]( const FEMTreeNode *node , unsigned int c , const typename Key::NeighborType &neighbors , C o )
		{
			int d , f[3] , qo[3];
			depthAndOffset( node , d , f );
			for( unsigned int j=0 ; j<table.count[c] ; j++ )
			{
				const FEMTreeNode *q = neighbors[ table.entries[c][j] ];
				if( !_isValidFEMNode( q ) ) continue;
				int qd;
				depthAndOffset( q , qd , qo );
				o += in[ q->nodeData.nodeIndex - lowBegin ] * (Real)rp.upSampleCoefficient( qo , f );
			}
			return o;
		};
		// Per thread, the children of the parents passed.
		std::vector< ThreadValue< std::size_t > > reached( keys.size() );
		SystemDetail::PrefetchedPass( SystemDetail::MediumItems , lowBegin , lowEnd , prefetch , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *parent = nodes[i];
			const FEMTreeNode *children = parent->children;
			if( !children || parent->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) return;
			// The children of the finer depth's table that carry a function; the
			// others are left as they are.
			unsigned int take = 0 , listed = 0;
			for( unsigned int c=0 ; c<ChildCount ; c++ )
			{
				const int k = children[c].nodeData.nodeIndex;
				if( k<highBegin || k>=highEnd || nodes[k]!=children+c ) continue;
				listed++;
				if( children[c].nodeData.getFlag( FEMTreeNodeData::FEMValid ) ) take |= 1u<<c;
			}
			reached[t].value += listed;
			if( !take ) return;
			const AheadWindows &a = aheadWindows[t];
			const typename Key::NeighborType &neighbors = a.item[ i%Slots ]==i ? a.window[ i%Slots ] : keys[t].getNeighbors( parent );
			int pd , p[3];
			depthAndOffset( parent , pd , p );
			if( SystemDetail::SystemInterior< Degree >( pd , p ) )
			{
				C values[WindowSize];
				bool valid[WindowSize];
				for( unsigned int e=0 ; e<WindowSize ; e++ )
				{
					const FEMTreeNode *q = neighbors[e];
					valid[e] = _isValidFEMNode( q );
					if( valid[e] ) values[e] = in[ q->nodeData.nodeIndex - lowBegin ];
				}
				for( unsigned int c=0 ; c<ChildCount ; c++ )
				{
					const FEMTreeNode *node = children + c;
					if( !( ( take>>c )&1u ) ) continue;
					// Summed in a register: the stores through `out` would otherwise repeat
					// for every term, as `in` might alias it.
					C &destination = out[ node->nodeData.nodeIndex - highBegin ];
					C o = destination;
					for( unsigned int j=0 ; j<table.count[c] ; j++ )
					{
						const unsigned int e = table.entries[c][j];
						if( valid[e] ) o += values[e] * weights[c][e];
					}
					destination = o;
				}
			}
			else for( unsigned int c=0 ; c<ChildCount ; c++ ) if( ( take>>c )&1u )
			{
				C &destination = out[ children[c].nodeData.nodeIndex - highBegin ];
				destination = boundarySum( children+c , c , neighbors , destination );
			}
		} , highCount );

		// The nodes whose parents are missing from the coarser depth's table
		// (below ghost children): one at a time.
		std::size_t count = 0;
		for( const ThreadValue< std::size_t > &r : reached ) count += r.value;
		if( count<highCount ) SystemDetail::ParallelPass( SystemDetail::LightItems , (std::size_t)highBegin , (std::size_t)highBegin+highCount , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *node = nodes[i];
			const FEMTreeNode *parent = node->parent;
			if( !_isValidFEMNode( node ) ) return;
			const int k = parent->nodeData.nodeIndex;
			if( k>=lowBegin && (std::size_t)k<lowEnd && nodes[k]==parent ) return;
			const int c = node->childIndex();
			const typename Key::NeighborType &neighbors = keys[t].getNeighbors( parent );
			int pd , p[3];
			depthAndOffset( parent , pd , p );
			C o = out[ i-highBegin ];
			if( SystemDetail::SystemInterior< Degree >( pd , p ) )
			{
				for( unsigned int j=0 ; j<table.count[c] ; j++ )
				{
					const unsigned int e = table.entries[c][j];
					const FEMTreeNode *q = neighbors[e];
					if( _isValidFEMNode( q ) ) o += in[ q->nodeData.nodeIndex - lowBegin ] * weights[c][e];
				}
			}
			else o = boundarySum( node , c , neighbors , o );
			out[ i-highBegin ] = o;
		} );
	}

	/////////////////////////////////////////
	// Support and prolongation weights    //
	/////////////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int S >
	DenseNodeData< Real , UIntPack< S , S , S > > FEMTree< Dim , Real >::supportWeights( UIntPack< S , S , S > ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		constexpr int W = (int)Degree + 1;
		using Key = _Key< 1 , 1 >;
		const_cast< FEMTree * >( this )->template _setFEMValidityFlags< S , S , S >();
		FEMIntegrator::ScalarConstraint< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > F( { 1. } );
		DenseNodeData< Real , UIntPack< S , S , S > > weights = makeDenseNodeData( UIntPack< S , S , S >() );
		typename decltype( F )::Base::Base::CCStencil stencil;
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( int e=0 ; e<=_maxDepth ; e++ )
		{
			for( Key &key : keys ) key.set( e+_depthOffset );
			F.setDepth( e );
			F.setCCStencil( stencil );
			SystemDetail::ParallelPass( SystemDetail::MediumItems , nodesBegin( e ) , nodesEnd( e ) , [&]( unsigned int t , std::size_t i )
			{
				const FEMTreeNode *node = _sortedNodes.treeNodes[i];
				if( !_isValidFEMNode( node ) ) return;
				int d , o[3];
				depthAndOffset( node , d , o );
				// The cells o-1 .. o+W-2: positions 0 .. W-1 of the 3x3x3 window.
				const typename Key::NeighborType &window = keys[t].getNeighbors( node );
				const bool interior = Degree==1 ? SystemDetail::InRange( d , o , 1 , 0 ) : SystemDetail::InRange( d , o , 1 , 1 );
				double total = 0 , inside = 0;
				int q[3];
				for( int a=0 ; a<W ; a++ ) for( int b=0 ; b<W ; b++ ) for( int c=0 ; c<W ; c++ )
				{
					double v;
					if( interior ) v = stencil[ ( a*W + b )*W + c ][0];
					else
					{
						q[0] = o[0]+a-1 , q[1] = o[1]+b-1 , q[2] = o[2]+c-1;
						v = F.ccIntegrate( o , q )[0];
					}
					total += v;
					if( _isValidSpaceNode( window( a , b , c ) ) ) inside += v;
				}
				// A vanishing support integral gives weight 0, not NaN.
				weights[i] = total!=0 ? (Real)( inside / total ) : (Real)0;
			} );
		}
		return weights;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S >
	DenseNodeData< Real , UIntPack< S , S , S > > FEMTree< Dim , Real >::prolongationWeights( UIntPack< S , S , S > ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		constexpr int W = (int)Degree + 2;
		using Key = std::conditional_t< Degree==1 , _Key< 1 , 1 > , _Key< 1 , 2 > >;
		DenseNodeData< Real , UIntPack< S , S , S > > weights = makeDenseNodeData( UIntPack< S , S , S >() );
		const_cast< FEMTree * >( this )->template _setFEMValidityFlags< S , S , S >();
		FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > > rp;
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( Key &key : keys ) key.set( _maxDepth+_depthOffset-1 );
		SystemDetail::ParallelPass( SystemDetail::LightItems , nodesBegin( _maxDepth ) , nodesEnd( _maxDepth ) , [&]( unsigned int , std::size_t i ){ weights[i] = 0; } );
		for( int e=0 ; e<_maxDepth ; e++ )
		{
			rp.setDepth( e+1 );
			double stencil[W*W*W];
			SetRestrictionStencil< Degree >( rp , stencil );
			SystemDetail::ParallelPass( SystemDetail::MediumItems , nodesBegin( e ) , nodesEnd( e ) , [&]( unsigned int t , std::size_t i )
			{
				const FEMTreeNode *node = _sortedNodes.treeNodes[i];
				if( !_isValidFEMNode( node ) ) return;
				int d , o[3];
				depthAndOffset( node , d , o );
				_Window< W > children;
				typename Key::NeighborType &neighbors = keys[t].getNeighbors( node );
				if( neighbors[ Key::CenterIndex ] ) Key::template DeriveChildWindow< Key::LeftRadius , Key::RightRadius , 1 , W-2 >( neighbors , 0 , children );
				const bool interior = SystemDetail::SystemInterior< Degree >( d , o );
				double total = 0 , inside = 0;
				int q[3];
				for( int a=0 ; a<W ; a++ ) for( int b=0 ; b<W ; b++ ) for( int c=0 ; c<W ; c++ )
				{
					q[0] = 2*o[0]-1+a , q[1] = 2*o[1]-1+b , q[2] = 2*o[2]-1+c;
					if( !FEMSignature< S >::IsValidOffset( d+1 , q[0] ) || !FEMSignature< S >::IsValidOffset( d+1 , q[1] ) || !FEMSignature< S >::IsValidOffset( d+1 , q[2] ) ) continue;
					const double v = interior ? stencil[ ( a*W + b )*W + c ] : rp.upSampleCoefficient( o , q );
					total += v;
					if( _isValidFEMNode( children( a , b , c ) ) ) inside += v;
				}
				weights[i] = total!=0 ? (Real)( inside / total ) : (Real)0;
			} );
		}
		return weights;
	}

	/////////////////////////////////////////
	// Screening terms of matrix rows      //
	/////////////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int Degree , typename State >
	void FEMTree< Dim , Real >::_addPointInterpolationMatrixTermsWindow( int begin0 , int begin1 , int end0 , int end1 , const int ( &offset )[3] , int ( &scratch )[3] , const State &state , double factor , const int ( &delta )[3] , Real *rowTerms , const RowWindow< Degree > &neighbors ) const
	{
		constexpr int W = 2*(int)Degree + 1;
		static const unsigned int zeros[] = { 0 , 0 , 0 };
		const float f = (float)factor;
		for( int i=begin0 ; i<end0 ; i++ ) for( int j=begin1 ; j<end1 ; j++ )
		{
			scratch[0] = offset[0] - (int)Degree + i , scratch[1] = offset[1] - (int)Degree + j;
			const float a = (float)( state.partialValue( scratch , zeros ) * f );
			for( int k=0 ; k<=(int)Degree ; k++ )
			{
				const int e = ( i*W + j )*W + delta[2] + 1 + k;
				if( _isValidFEMNode( neighbors[e] ) ) rowTerms[e] += (Real)( a * state.values[2][k][0] );
			}
		}
	}

	template< unsigned int Dim , class Real >
	template< bool WithValue , unsigned int S , typename InterpolationInfoType >
	Real FEMTree< Dim , Real >::_pointInterpolationTerms( const RowWindow< FEMSignature< S >::Degree > &neighbors , Real *rowTerms , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const
	{
		constexpr int D = (int)FEMSignature< S >::Degree , W = 2*D + 1;
		const FEMTreeNode *node = neighbors[ ( D*W + D )*W + D ];
		int depth , o[3] , scratch[3];
		depthAndOffset( node , depth , o );
		static const unsigned int zeros[] = { 0 , 0 , 0 };
		// The derivatives' state holds the same values as the value-only one: with
		// the value term, one evaluation per point serves both.
		using State = std::conditional_t< WithValue , FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< D , D , D > > , FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > > >;
		State state;
		// Degree 1: the cells at -1..0 (positions 0,1); degree 2: -1..1 (positions 1..3).
		const int first = D==1 ? 0 : 1 , last = D==1 ? 1 : 3;
		Real result = 0;
		for( int i=first ; i<=last ; i++ ) for( int j=first ; j<=last ; j++ ) for( int k=first ; k<=last ; k++ )
		{
			const FEMTreeNode *cell = neighbors[ ( i*W + j )*W + k ];
			if( !IsActiveNode< Dim >( cell ) || !cell->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) ) continue;
			const int delta[] = { i-D , j-D , k-D };
			const int c[] = { o[0]+delta[0] , o[1]+delta[1] , o[2]+delta[2] };
			std::size_t b , e;
			info->range( cell , b , e );
			for( std::size_t t=b ; t<e ; t++ )
			{
				const auto &p = info->point( t );
				evaluator.initEvaluationState( Point< double , 3 >( p.position[0] , p.position[1] , p.position[2] ) , depth , c , state );
				const double value = state.value( o , zeros );
				const double s = (double)p.weight * info->systemDual( t , (double)(float)value );
				_addPointInterpolationMatrixTermsWindow< D >( delta[0]+1 , delta[1]+1 , delta[0]+D+2 , delta[1]+D+2 , o , scratch , state , s , delta , rowTerms , neighbors );
				if constexpr( WithValue ) result += (Real)value * p.dualValue;
			}
		}
		return result;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename InterpolationInfoType >
	void FEMTree< Dim , Real >::_addPointInterpolationMatrixTerms( const RowWindow< FEMSignature< S >::Degree > &neighbors , Real *rowTerms , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const
	{
		if( info ) _pointInterpolationTerms< false , S >( neighbors , rowTerms , evaluator , info );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename InterpolationInfoType >
	Real FEMTree< Dim , Real >::_addPointInterpolationTermsAndConstraint( const RowWindow< FEMSignature< S >::Degree > &neighbors , Real *rowTerms , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const
	{
		constexpr int D = (int)FEMSignature< S >::Degree , W = 2*D + 1;
		if( !info ) return 0;
		// The point-value term of a node outside the FEM space is 0.
		if( !_isValidFEMNode( neighbors[ ( D*W + D )*W + D ] ) ) return _pointInterpolationTerms< false , S >( neighbors , rowTerms , evaluator , info );
		return _pointInterpolationTerms< true , S >( neighbors , rowTerms , evaluator , info );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename InterpolationInfoType >
	Real FEMTree< Dim , Real >::_pointValueConstraint( const RowWindow< FEMSignature< S >::Degree > &neighbors , const FEMTreeNode *node , const PointEvaluator< S > &evaluator , const InterpolationInfoType *info ) const
	{
		constexpr int D = (int)FEMSignature< S >::Degree , W = 2*D + 1;
		if( !info || !_isValidFEMNode( node ) ) return 0;
		int depth , o[3];
		depthAndOffset( node , depth , o );
		static const unsigned int zeros[] = { 0 , 0 , 0 };
		FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< D , D , D > > state;
		const int first = D==1 ? 0 : 1 , last = D==1 ? 1 : 3;
		Real result = 0;
		for( int i=first ; i<=last ; i++ ) for( int j=first ; j<=last ; j++ ) for( int k=first ; k<=last ; k++ )
		{
			const FEMTreeNode *cell = neighbors[ ( i*W + j )*W + k ];
			if( !IsActiveNode< Dim >( cell ) || !cell->nodeData.getFlag( FEMTreeNodeData::SpaceValid ) ) continue;
			int cd , c[3];
			depthAndOffset( cell , cd , c );
			std::size_t b , e;
			info->range( cell , b , e );
			for( std::size_t t=b ; t<e ; t++ )
			{
				const auto &p = info->point( t );
				evaluator.initEvaluationState( Point< double , 3 >( p.position[0] , p.position[1] , p.position[2] ) , cd , c , state );
				result += (Real)state.value( o , zeros ) * p.dualValue;
			}
		}
		return result;
	}

	/////////////////////////////////////////
	// Matrix rows, system and slices      //
	/////////////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename Matrix , typename InterpolationInfoType >
	Real FEMTree< Dim , Real >::_fillMatrixRow( const _SystemIntegrator< S > &F , const RowWindow< FEMSignature< S >::Degree > *parentWindow , const RowWindow< FEMSignature< S >::Degree > &window , std::size_t row , Matrix &M , unsigned int thread , int columnOffset , const typename _SystemIntegrator< S >::PCStencils &pcStencils , const typename _SystemIntegrator< S >::CCStencil &ccStencil , const PointEvaluator< S > &evaluator , const Real *prolongedSolution , const InterpolationInfoType *info ) const
	{
		constexpr int D = (int)FEMSignature< S >::Degree , W = 2*D + 1 , Size = W*W*W , Centre = Size/2;
		const FEMTreeNode *node = window[Centre];
		if( node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ){ SystemDetail::SetRow( M , row , static_cast< const MatrixEntry< Real , int > * >( nullptr ) , 0 , thread ) ; return 0; }
		int d , o[3];
		depthAndOffset( node , d , o );
		Real coupling = 0;
		Real screen[Size];
		for( int p=0 ; p<Size ; p++ ) screen[p] = 0;
		if( prolongedSolution && d>0 )
		{
			const Real pointValue = _addPointInterpolationTermsAndConstraint< S >( window , screen , evaluator , info );
			coupling = pointValue + _coarserSolutionCoupling< S >( F , *parentWindow , node , prolongedSolution , pcStencils[ node->childIndex() ] );
		}
		else _addPointInterpolationMatrixTerms< S >( window , screen , evaluator , info );

		const bool interior = SystemDetail::SystemInterior< D >( d , o );

		MatrixEntry< Real , int > entries[Size];
		int count = 0;
		auto accepted = [&]( const FEMTreeNode *n ){ return _isValidFEMNode( n ) && !n->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ); };
		if( interior )
		{
			entries[count++] = { node->nodeData.nodeIndex - columnOffset , (Real)( (double)screen[Centre] + ccStencil[Centre] ) };
			for( int p=0 ; p<Size ; p++ ) if( p!=Centre && accepted( window[p] ) )
				entries[count++] = { window[p]->nodeData.nodeIndex - columnOffset , (Real)( (double)screen[p] + ccStencil[p] ) };
		}
		else
		{
			entries[count++] = { node->nodeData.nodeIndex - columnOffset , (Real)F.ccIntegrate( o , o ) + screen[Centre] };
			int q[3];
			for( int a=0 ; a<W ; a++ ) for( int b=0 ; b<W ; b++ ) for( int c=0 ; c<W ; c++ )
			{
				const int p = ( a*W + b )*W + c;
				if( p==Centre || !accepted( window[p] ) ) continue;
				q[0] = o[0]+a-D , q[1] = o[1]+b-D , q[2] = o[2]+c-D;
				entries[count++] = { window[p]->nodeData.nodeIndex - columnOffset , (Real)F.ccIntegrate( q , o ) + screen[p] };
			}
		}
		SystemDetail::SetRow( M , row , entries , (std::size_t)count , thread );
		return coupling;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename InterpolationInfoType >
	SparseMatrix< Real , int , 0 > FEMTree< Dim , Real >::systemMatrix( UIntPack< S , S , S > , _SystemIntegrator< S > &F , int depth , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		using Key = _Key< 1 , 1 >;
		const_cast< FEMTree * >( this )->template _setFEMValidityFlags< S , S , S >();
		if( depth<0 || depth>_maxDepth ) SV_ERROR( "System depth out of bounds: 0 <= " , depth , " <= " , _maxDepth );
		SparseMatrix< Real , int , 0 > M;
		F.setDepth( depth );
		PointEvaluator< S > evaluator( depth );
		typename _SystemIntegrator< S >::CCStencil ccStencil;
		F.setCCStencil( ccStencil );
		typename _SystemIntegrator< S >::PCStencils pcStencils;
		// The table's range check comes first.
		const int count = _sortedNodes.size( depth+_depthOffset ) , first = _sortedNodes.begin( depth+_depthOffset ) , end = first + count;
		M.resize( (std::size_t)( end-first ) );
		M.preparePools( SystemDetail::ThreadSlots() );
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( Key &key : keys ) key.set( depth+_depthOffset );
		const InterpolationInfoType *info = std::get< 0 >( interpolationInfo );
		SystemDetail::ParallelPass( SystemDetail::HeavyItems , first , end , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *node = _sortedNodes.treeNodes[i];
			if( !_isValidFEMNode( node ) ) return;
			// Degree 1 reads the key's window in place.
			if constexpr( Degree==1 ) _fillMatrixRow< S >( F , nullptr , keys[t].getNeighbors( node ) , i-first , M , t , first , pcStencils , ccStencil , evaluator , nullptr , info );
			else
			{
				RowWindow< Degree > window;
				_SystemWindowOf< Degree >( keys[t] , node , window );
				_fillMatrixRow< S >( F , nullptr , window , i-first , M , t , first , pcStencils , ccStencil , evaluator , nullptr , info );
			}
		} );
		return M;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S >
	Real FEMTree< Dim , Real >::_coarserSolutionCoupling( const _SystemIntegrator< S > &F , const RowWindow< FEMSignature< S >::Degree > &parentWindow , const FEMTreeNode *node , const Real *prolongedSolution , const typename _SystemIntegrator< S >::CCStencil &pcStencil ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		int d , o[3];
		depthAndOffset( node , d , o );
		if( d<1 ) return 0;
		int pd , po[3];
		depthAndOffset( node->parent , pd , po );
		const bool interior = SystemDetail::SystemInterior< Degree >( pd , po );
		const int c = node->childIndex();
		const _CouplingTable< Degree > &table = _CoarserCouplingRanges< Degree >();
		Real sum = 0;
		int qo[3];
		for( unsigned int j=0 ; j<table.count[c] ; j++ )
		{
			const unsigned int p = table.entries[c][j];
			const FEMTreeNode *q = parentWindow[p];
			if( !_isValidFEMNode( q ) ) continue;
			if( interior ) sum += (Real)pcStencil[p] * prolongedSolution[ q->nodeData.nodeIndex ];
			else
			{
				int qd;
				depthAndOffset( q , qd , qo );
				sum += (Real)F.pcIntegrate( qo , o ) * prolongedSolution[ q->nodeData.nodeIndex ];
			}
		}
		return sum;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename InterpolationInfoType >
	int FEMTree< Dim , Real >::_getSliceMatrixAndProlongationConstraints( UIntPack< S , S , S > , const _SystemIntegrator< S > &F , SparseMatrix< Real , int , _SliceRowSize< S > > &M , Real *diagonalR , const PointEvaluator< S > &evaluator , int depth , int nBegin , int nEnd , const Real *prolongedSolution , Real *prolongationConstraints , const typename _SystemIntegrator< S >::CCStencil &ccStencil , const typename _SystemIntegrator< S >::PCStencils &pcStencils , std::tuple< InterpolationInfoType * > interpolationInfo ) const
	{
		using Key = _Key< 1 , 1 >;
		const std::size_t count = (std::size_t)std::max( nEnd-nBegin , 0 );
		M.resize( count );
		if( !count ) return 1;
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( Key &key : keys ) key.set( depth+_depthOffset );
		const InterpolationInfoType *info = std::get< 0 >( interpolationInfo );
		const std::size_t runs = ( count+SystemDetail::SliceRunRows-1 ) / SystemDetail::SliceRunRows;
		const std::size_t threads = SystemDetail::PassThreads( SystemDetail::HeavyItems , count )<2 ? 1 : std::min< std::size_t >( SystemDetail::ThreadSlots() , runs );
		auto fill = [&]( unsigned int t , std::size_t j )
		{
			const std::size_t r0 = j*SystemDetail::SliceRunRows , r1 = std::min( count , r0+SystemDetail::SliceRunRows );
			_sliceMatrixRows< S >( F , M , diagonalR , evaluator , nBegin , r0 , r1 , prolongedSolution , prolongationConstraints , ccStencil , pcStencils , info , keys[t] );
		};
		if( threads<2 ){ for( std::size_t j=0 ; j<runs ; j++ ) fill( 0 , j ) ; return 1; }
		// A block of slices is a few hundred microseconds of work. Each thread
		// takes the short runs of its own share in order (its key's windows stay
		// current from one run to the next, and its rows lie where it wrote the
		// last block's), then helps with the others' shares, so that a thread
		// waking late finds its share taken.
		struct alignas( 64 ) Share { std::atomic< std::size_t > next; std::size_t end; };
		std::vector< Share > shares( threads );
		for( std::size_t k=0 ; k<threads ; k++ ) shares[k].next = runs*k/threads , shares[k].end = runs*(k+1)/threads;
		ThreadPool::ParallelFor( 0 , threads , [&]( unsigned int t , std::size_t k )
		{
			for( std::size_t i=0 ; i<threads ; i++ )
			{
				Share &share = shares[ (k+i)%threads ];
				for( std::size_t j ; ( j=share.next.fetch_add( 1 , std::memory_order_relaxed ) )<share.end ; ) fill( t , j );
			}
		} , (unsigned int)threads , ThreadPool::parallelType , ThreadPool::Static , 1 );
		return 1;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename InterpolationInfoType , typename SliceMatrix >
	void FEMTree< Dim , Real >::_sliceMatrixRows( const _SystemIntegrator< S > &F , SliceMatrix &M , Real *diagonalR , const PointEvaluator< S > &evaluator , int nBegin , std::size_t rowBegin , std::size_t rowEnd , const Real *prolongedSolution , Real *prolongationConstraints , const typename _SystemIntegrator< S >::CCStencil &ccStencil , const typename _SystemIntegrator< S >::PCStencils &pcStencils , const InterpolationInfoType *info , _Key< 1 , 1 > &key ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		for( std::size_t i=rowBegin ; i<rowEnd ; i++ )
		{
			const FEMTreeNode *node = _sortedNodes.treeNodes[ nBegin+i ];
			if( !_isValidFEMNode( node ) )
			{
				if( prolongationConstraints ) prolongationConstraints[i] = 0;
				continue;
			}
			Real coupling;
			// Fixed-size rows: no per-thread pool is used.
			constexpr unsigned int t = 0;
			if constexpr( Degree==1 )
			{
				// The key's own windows, not copies: the parent's first, so that the
				// node's lookup finds it current and leaves it in place.
				const RowWindow< Degree > &parentWindow = node->parent ? key.getNeighbors( node->parent ) : key.getNeighbors( node );
				const RowWindow< Degree > &window = key.getNeighbors( node );
				coupling = _fillMatrixRow< S >( F , &parentWindow , window , i , M , t , nBegin , pcStencils , ccStencil , evaluator , prolongedSolution , info );
			}
			else
			{
				RowWindow< Degree > parentWindow , window;
				// Only the coarser solution's coupling reads the parent's window.
				if( prolongedSolution && node->parent ) _SystemWindowOf< Degree >( key , node->parent , parentWindow );
				_SystemWindowOf< Degree >( key , node , window );
				coupling = _fillMatrixRow< S >( F , &parentWindow , window , i , M , t , nBegin , pcStencils , ccStencil , evaluator , prolongedSolution , info );
			}
			if( prolongationConstraints ) prolongationConstraints[i] = coupling;
			if( diagonalR )
			{
				// Divided in double; a zero diagonal gives 0, as the reciprocal diagonal of a matrix does.
				const Real diagonal = SystemDetail::FirstRowValue( M , i );
				if( node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) || diagonal==0 ) diagonalR[i] = 0;
				else diagonalR[i] = (Real)( 1. / (double)diagonal );
			}
		}
	}

	/////////////////////////////////////////
	// Restriction matrix                  //
	/////////////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int S >
	SparseMatrix< Real , int , 0 > FEMTree< Dim , Real >::downSampleMatrix( UIntPack< S , S , S > , int highDepth ) const
	{
		const_cast< FEMTree * >( this )->template _setFEMValidityFlags< S , S , S >();
		return _downSampleMatrix( UIntPack< S , S , S >() , highDepth , [this]( const FEMTreeNode *node ){ return _localDepth( node )<_baseDepth || !node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ); } );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int S , typename NodeFilter >
	SparseMatrix< Real , int , 0 > FEMTree< Dim , Real >::_downSampleMatrix( UIntPack< S , S , S > , int highDepth , NodeFilter filter ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		constexpr int W = (int)Degree + 2;
		using Key = std::conditional_t< Degree==1 , _Key< 1 , 1 > , _Key< 1 , 2 > >;
		SparseMatrix< Real , int , 0 > M;
		const int lowDepth = highDepth-1;
		if( lowDepth<0 ) return M;
		const int count = _sortedNodes.size( lowDepth+_depthOffset ) , first = _sortedNodes.begin( lowDepth+_depthOffset ) , end = first + count;
		// Past the finest depth there are no children (and no table level to read).
		const int childFirst = highDepth+_depthOffset<_sortedNodes.levels ? nodesBegin( highDepth ) : 0;
		M.resize( (std::size_t)( end-first ) );
		M.preparePools( SystemDetail::ThreadSlots() );
		typename BSplineEvaluationData< S >::UpSampleEvaluator evaluators[3];
		for( int k=0 ; k<3 ; k++ ) evaluators[k].set( lowDepth );
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( Key &key : keys ) key.set( lowDepth+_depthOffset );
		double stencil[W*W*W];
		{
			const int c = StencilCenter( lowDepth );
			for( int a=0 ; a<W ; a++ ) for( int b=0 ; b<W ; b++ ) for( int e=0 ; e<W ; e++ )
				stencil[ ( a*W + b )*W + e ] = ( ( 1. * evaluators[0].value( c , 2*c-1+a ) ) * evaluators[1].value( c , 2*c-1+b ) ) * evaluators[2].value( c , 2*c-1+e );
		}
		auto used = [&]( const FEMTreeNode *node ){ return _isValidFEMNode( node ) && filter( node ); };
		SystemDetail::ParallelPass( SystemDetail::HeavyItems , first , end , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *node = _sortedNodes.treeNodes[i];
			if( !used( node ) ) return;
			const std::size_t r = i-first;
			int d , o[3];
			depthAndOffset( node , d , o );
			_Window< W > children;
			typename Key::NeighborType &neighbors = keys[t].getNeighbors( node );
			if( neighbors[ Key::CenterIndex ] ) Key::template DeriveChildWindow< Key::LeftRadius , Key::RightRadius , 1 , W-2 >( neighbors , 0 , children );
			std::size_t reserve = 0;
			for( int j=0 ; j<W*W*W ; j++ ) if( _isValidFEMNode( children[j] ) ) reserve++;
			MatrixEntry< Real , int > *row = M.setPooledRowSize( r , reserve , t );
			M.entryCounts[r] = 0;
			if( SystemDetail::SystemInterior< Degree >( d , o ) )
			{
				for( int j=0 ; j<W*W*W ; j++ ) if( used( children[j] ) ) row[ M.entryCounts[r]++ ] = { children[j]->nodeData.nodeIndex - childFirst , (Real)stencil[j] };
			}
			else
			{
				double v[3][W];
				for( int k=0 ; k<3 ; k++ ) for( int m=0 ; m<W ; m++ ) v[k][m] = evaluators[k].value( o[k] , 2*o[k]-1+m );
				for( int a=0 ; a<W ; a++ ) for( int b=0 ; b<W ; b++ ) for( int c=0 ; c<W ; c++ )
				{
					const FEMTreeNode *child = children( a , b , c );
					if( used( child ) ) row[ M.entryCounts[r]++ ] = { child->nodeData.nodeIndex - childFirst , (Real)( ( ( 1. * v[0][a] ) * v[1][b] ) * v[2][c] ) };
				}
			}
		} );
		return M;
	}

	/////////////////////////////////////////
	// Restricted integral constraints     //
	/////////////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int S >
	void FEMTree< Dim , Real >::_updateRestrictedIntegralConstraints( UIntPack< S , S , S > , const _SystemIntegrator< S > &F , int highDepth , const Real *solution , Real *constraints ) const
	{
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		constexpr int W = 2*(int)Degree + 1;
		using Key = _Key< 1 , 1 >;
		if( highDepth<=0 ) return;
		typename _SystemIntegrator< S >::PCStencils stencils;
		F.template setStencils< 1 >( stencils );
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		for( Key &key : keys ) key.set( _depthOffset+highDepth-1 );
		constexpr int Size = W*W*W;
		// Gathered per coarse node: the fine nodes whose parents lie in its window
		// are those meeting it, and no two tasks write one entry.
		SystemDetail::ParallelPass( SystemDetail::HeavyItems , nodesBegin( highDepth-1 ) , nodesEnd( highDepth-1 ) , [&]( unsigned int t , std::size_t i )
		{
			const FEMTreeNode *q = _sortedNodes.treeNodes[i];
			if( !_isValidFEMNode( q ) ) return;
			RowWindow< Degree > window;
			_SystemWindowOf< Degree >( keys[t] , q , window );
			int qd , qo[3] , pd , po[3] , d , o[3];
			depthAndOffset( q , qd , qo );
			Real sum = 0;
			for( int j=0 ; j<Size ; j++ )
			{
				const FEMTreeNode *parent = window[j];
				const FEMTreeNode *children = parent ? parent->children.load( std::memory_order_acquire ) : nullptr;
				if( !children ) continue;
				// q's position in the parent's window mirrors the parent's in q's.
				const int k = Size-1-j;
				depthAndOffset( parent , pd , po );
				const bool interior = SystemDetail::SystemInterior< Degree >( pd , po );
				for( unsigned int c=0 ; c<ChildCount ; c++ )
				{
					const FEMTreeNode *node = children + c;
					if( !_isValidFEMNode( node ) ) continue;
					double v;
					if( interior ) v = stencils[c][k];
					else
					{
						depthAndOffset( node , d , o );
						v = F.pcIntegrate( qo , o );
					}
					sum += (Real)v * solution[ node->nodeData.nodeIndex ];
				}
			}
			constraints[ q->nodeData.nodeIndex ] += sum;
		} );
	}

	/////////////////////////////////////////
	// Divergence constraints              //
	/////////////////////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int FS , unsigned int CS , typename Coefficients >
	void FEMTree< Dim , Real >::_addFEMConstraints( UIntPack< FS , FS , FS > , UIntPack< CS , CS , CS > , _DivergenceIntegrator< FS , CS > &F , const Coefficients &coefficients , Real *constraints , int maxDepth ) const
	{
		constexpr unsigned int FD = FEMSignature< FS >::Degree;
		constexpr int W = FD==1 ? 4 : 5 , Size = W*W*W;
		using Key = _Key< 1 , 1 >;
		using Stencil = typename _DivergenceIntegrator< FS , CS >::CCStencil;
		using ChildStencils = typename _DivergenceIntegrator< FS , CS >::ChildStencils;
		using Table = _ChildOverlapTable< W >;
		using Vector = Point< Real , 3 >;
		const_cast< FEMTree * >( this )->_setValidityFlags( UIntPack< FS , FS , FS >() , UIntPack< CS , CS , CS >() );
		maxDepth = std::min< int >( maxDepth , _maxDepth );

		// Per child corner, the parent-window positions of the coarse functions
		// meeting the child's: coarse FS functions for the scatter, coarse CS
		// functions for the gather.
		static const Table pcOverlap( FD==1 ? std::initializer_list< int >{ 0 , 2 , 1 , 3 } : std::initializer_list< int >{ 0 , 3 , 1 , 4 } );
		static const Table cpOverlap( FD==1 ? std::initializer_list< int >{ 0 , 3 , 1 , 3 } : std::initializer_list< int >{ 0 , 3 , 1 , 4 } );

		// Same-depth window: the node at position 2 (offsets -2..W-3). Scatter
		// window: the parent at position 1 (degree 1) or 2; gather window: the
		// parent's same-depth window.
		auto scatterWindow = [&]( Key &key , const FEMTreeNode *parent , _Window< W > &window )
		{
			constexpr int L = FD==1 ? 1 : 2;
			if( !parent->parent ){ window.clear() ; window( L , L , L ) = const_cast< FEMTreeNode * >( parent ) ; return; }
			Key::template DeriveChildWindow< 1 , 1 , L , W-1-L >( key.getNeighbors( parent->parent ) , parent->childIndex() , window );
		};

		// The table is sorted by z-slice, then in pre-order, so the nodes of one
		// slice below one grandparent follow one another (up to 16). Each thread
		// keeps the nodes of the block their same-depth windows cover, with their
		// values looked up once: 7x7x4 nodes (8x8x5 at degree 2) for the lot,
		// where a block per parent would take 5x5x5 (6x6x6) for every 4. The
		// source is the grandparent, or the parent or the node itself at the top
		// of the tree (S levels up). Entry (I,J,K) is the node at x offset I-2
		// from the source's first descendant, likewise y, and z offset K-2 from
		// the slice.
		constexpr int GX = W+3 , BSize = GX*GX*W;
		struct alignas( 64 ) Block
		{
			const FEMTreeNode *source = nullptr;
			int z = -1;
			const FEMTreeNode *nodes[BSize];
			const Vector *values[BSize];
		};
		// Per source level S, the block entry of each same-depth window position,
		// from the entry of the node's window corner.
		using WindowBlocks = std::array< std::array< unsigned short , Size > , 3 >;
		const WindowBlocks windowBlocks = []( void )
		{
			WindowBlocks block{};
			for( int l=0 ; l<3 ; l++ ) for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
				block[l][ ( i*W + j )*W + k ] = (unsigned short)( ( i*( (1<<l)+W-1 ) + j )*W + k );
			return block;
		}();
		// The block entries of the same-depth window of node (in slice z), entry w
		// at base+window[w]: the block is filled first if it does not hold them.
		// value( n ) is the value of an active node n carrying a CS function.
		struct BlockWindow{ int base ; const unsigned short *window; };
		auto blockWindow = [&]( Block &block , Key &key , const FEMTreeNode *node , int z , auto &&value ) -> BlockWindow
		{
			const FEMTreeNode *parent = node->parent;
			const int S = !parent ? 0 : !parent->parent ? 1 : 2 , SX = (1<<S)+W-1;
			const FEMTreeNode *source = S==0 ? node : S==1 ? parent : parent->parent;
			// The node's offsets below the source.
			const int c = S ? node->childIndex() : 0 , pcIndex = S==2 ? parent->childIndex() : 0;
			const int r[] = { ( ( pcIndex&1 )<<1 ) + ( c&1 ) , ( ( (pcIndex>>1)&1 )<<1 ) + ( (c>>1)&1 ) , ( ( (pcIndex>>2)&1 )<<1 ) + ( (c>>2)&1 ) } , rz = r[2];
			if( block.source!=source || block.z!=z )
			{
				block.source = source;
				block.z = z;
				for( int b=0 ; b<BSize ; b++ ) block.nodes[b] = nullptr;
				// A node without a parent meets itself alone.
				if( !S ) block.nodes[ ( 2*SX + 2 )*W + 2 ] = node;
				else
				{
					const typename Key::NeighborType &sw = key.getNeighbors( source );
					// Descendant m spans block entries [I,I+size) x [J,J+size) x
					// [K,K+size) at the node's depth; those of the node's depth
					// inside the block are put there.
					auto put = [&]( auto &&self , const FEMTreeNode *m , int size , int I , int J , int K ) -> void
					{
						if( I+size<=0 || I>=SX || J+size<=0 || J>=SX || K+size<=0 || K>=W ) return;
						if( size==1 ){ block.nodes[ ( I*SX + J )*W + K ] = m ; return; }
						const FEMTreeNode *children = m->children.load( std::memory_order_acquire );
						if( !children ) return;
						const int h = size>>1;
						for( int ch=0 ; ch<8 ; ch++ ) self( self , children+ch , h , I + ( ch&1 )*h , J + ( (ch>>1)&1 )*h , K + ( (ch>>2)&1 )*h );
					};
					const int span = 1<<S;
					for( int a=0 ; a<3 ; a++ ) for( int b=0 ; b<3 ; b++ ) for( int e=0 ; e<3 ; e++ )
						if( const FEMTreeNode *n = sw[ ( a*3 + b )*3 + e ] ) put( put , n , span , ( a-1 )*span + 2 , ( b-1 )*span + 2 , ( e-1 )*span + 2 - rz );
				}
				for( int b=0 ; b<BSize ; b++ )
				{
					const FEMTreeNode *n = block.nodes[b];
					block.values[b] = IsActiveNode< Dim >( n ) && n->nodeData.getFlag( FEMTreeNodeData::CoefficientValid ) ? value( n ) : nullptr;
				}
			}
			return { ( r[0]*SX + r[1] )*W , windowBlocks[S].data() };
		};

		// The coarsest depth below maxDepth holding a field value (maxDepth if
		// none): the gathers of the depths up to it meet no value, and the field
		// prolonged from the coarser depths is zero down to it.
		int valueDepth = std::max< int >( maxDepth , 0 );
		for( int d=0 ; d<maxDepth && valueDepth==maxDepth ; d++ )
		{
			std::atomic< bool > found( false );
			SystemDetail::ParallelPass( SystemDetail::LightItems , nodesBegin( d ) , nodesEnd( d ) , [&]( unsigned int , std::size_t i )
			{
				if( !found.load( std::memory_order_relaxed ) && coefficients.find( _sortedNodes.treeNodes[i] ) ) found.store( true , std::memory_order_relaxed );
			} );
			if( found.load() ) valueDepth = d;
		}
		// The depths from which the gathers meet values.
		const int gatherDepth = valueDepth+1;

		const std::size_t bufferSize = maxDepth>0 ? (std::size_t)nodesEnd( maxDepth-1 ) : 0;
		std::vector< Key > keys( SystemDetail::ThreadSlots() );
		std::vector< Block > blocks( SystemDetail::ThreadSlots() );

		// First pass: same-depth terms, and the scatter of every field value into
		// the constraints of the coarser FS functions meeting it.
		{
			struct alignas( 64 ) ScatterCache
			{
				const FEMTreeNode *parent = nullptr;
				_Window< W > window;
				bool interior = false;
			};
			std::vector< ScatterCache > scatters( SystemDetail::ThreadSlots() );
			// On many threads the terms of the nodes of one slice below one
			// great-grandparent (consecutive in the table, up to 64) are summed per
			// thread first: their parents' windows overlap, so each coarse entry they
			// meet takes one atomic add instead of one per node (the atomic adds held
			// the pass back). Slot ((X*AX + Y)*W + k) is the coarse node at x offset
			// X-L from the great-grandparent's first grandchild, likewise y, and
			// window z position k from the parent.
			constexpr int AX = W+3 , ASize = AX*AX*W;
			struct alignas( 64 ) ScatterSums
			{
				const FEMTreeNode *source = nullptr;
				int z = -1 , used = 0;
				int index[ASize];
				unsigned short slots[ASize];
				Real sum[ASize];
				ScatterSums( void ){ for( int s=0 ; s<ASize ; s++ ) index[s] = -1; }
				void flush( Real *destination )
				{
					for( int u=0 ; u<used ; u++ )
					{
						const int s = slots[u];
						SystemDetail::AddAtomic( destination[ index[s] ] , sum[s] );
						index[s] = -1;
					}
					used = 0 , source = nullptr;
				}
			};
			static const std::array< unsigned short , Size > sumSlots = []( void )
			{
				std::array< unsigned short , Size > slot{};
				for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ ) slot[ ( i*W + j )*W + k ] = (unsigned short)( ( i*AX + j )*W + k );
				return slot;
			}();
			std::vector< ScatterSums > sums( SystemDetail::ThreadSlots() );
			// Faulted in by the pool: one thread zeroing the new pages would fault them one by one.
			std::vector< Real > finerConstraints;
			NodeDataInternal::AssignOnThePool( finerConstraints , bufferSize , (Real)0 );
			auto fieldValue = [&]( const FEMTreeNode *n ){ return coefficients.find( n ); };
			for( int d=maxDepth ; d>=0 ; d-- )
			{
				Stencil ccStencil;
				ChildStencils pcStencils;
				F.setDepth( d );
				F.setCCStencil( ccStencil );
				// No parent-child integrals exist at depth 0, and no scatter runs there.
				if( d>0 ) F.template setStencils< 1 >( pcStencils );
				// The products are taken in float: the stencils converted once.
				std::vector< Vector > cc( Size ) , pc( d>0 ? 8*Size : 0 );
				for( int w=0 ; w<Size ; w++ ) for( int k=0 ; k<3 ; k++ ) cc[w][k] = (Real)ccStencil[w][k];
				if( d>0 ) for( int c=0 ; c<8 ; c++ ) for( int w=0 ; w<Size ; w++ ) for( int k=0 ; k<3 ; k++ ) pc[ c*Size+w ][k] = (Real)pcStencils[c][w][k];
				for( Key &key : keys ) key.set( d+_depthOffset );
				for( Block &block : blocks ) block.source = nullptr;
				for( ScatterCache &scatter : scatters ) scatter.parent = nullptr;
				// Below the gathers' first depth the node's value is final here: the
				// gather's zero sum is added and the Dirichlet zero applied.
				const bool last = d<gatherDepth;
				// One thread adds in node order without atomics, as the atomic adds do there.
				const bool serial = SystemDetail::SerialPass( SystemDetail::HeavyItems , (std::size_t)( nodesEnd( d ) - nodesBegin( d ) ) );
				SystemDetail::ParallelPass( SystemDetail::HeavyItems , nodesBegin( d ) , nodesEnd( d ) , [&]( unsigned int t , std::size_t i )
				{
					const FEMTreeNode *node = _sortedNodes.treeNodes[i];
					if( d<maxDepth ) constraints[i] += finerConstraints[i];
					if( !IsActiveNode< Dim >( node ) ) return;
					int nd , o[3] , q[3];
					depthAndOffset( node , nd , o );
					Block &block = blocks[t];
					const BlockWindow bw = blockWindow( block , keys[t] , node , o[2] , fieldValue );
					if( node->nodeData.getFlag( FEMTreeNodeData::FEMValid ) )
					{
						const bool interior = FD==1 ? SystemDetail::InRange( nd , o , 3 , 2 ) : SystemDetail::InRange( nd , o , 3 , 3 );
						Real sum = constraints[i];
						if( interior )
						{
							for( int w=0 ; w<Size ; w++ ) if( const Vector *v = block.values[ bw.base+bw.window[w] ] ) sum += SystemDetail::Dot( cc[w] , *v );
						}
						else for( int w=0 ; w<Size ; w++ ) if( const Vector *v = block.values[ bw.base+bw.window[w] ] )
						{
							int qd;
							depthAndOffset( block.nodes[ bw.base+bw.window[w] ] , qd , q );
							sum += SystemDetail::Dot( F.ccIntegrate( o , q ) , *v );
						}
						if( last )
						{
							if( d>0 ) sum += (Real)0;
							if( node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) sum *= 0;
						}
						constraints[i] = sum;
					}
					if( d>0 && node->nodeData.getFlag( FEMTreeNodeData::CoefficientValid ) )
					{
						const Vector *v = block.values[ bw.base+bw.window[ ( 2*W + 2 )*W + 2 ] ];
						// A NaN component counts as non-zero.
						if( !v || ( (*v)[0]==0 && (*v)[1]==0 && (*v)[2]==0 ) ) return;
						const FEMTreeNode *parent = node->parent;
						ScatterCache &scatter = scatters[t];
						if( scatter.parent!=parent )
						{
							scatterWindow( keys[t] , parent , scatter.window );
							int pd , po[3];
							depthAndOffset( parent , pd , po );
							scatter.interior = FD==1 ? SystemDetail::InRange( pd , po , 2 , 2 ) : SystemDetail::InRange( pd , po , 3 , 3 );
							scatter.parent = parent;
						}
						const int c = node->childIndex();
						const Vector *stencil = pc.data() + c*Size;
						ScatterSums *sum = nullptr;
						int sumBase = 0;
						if( !serial && parent->parent && parent->parent->parent )
						{
							sum = &sums[t];
							const FEMTreeNode *source = parent->parent->parent;
							if( sum->source!=source || sum->z!=o[2] )
							{
								sum->flush( finerConstraints.data() );
								sum->source = source , sum->z = o[2];
							}
							const int p = parent->childIndex() , g = parent->parent->childIndex();
							sumBase = ( ( ( (g&1)<<1 ) + ( p&1 ) )*AX + ( ( ( (g>>1)&1 )<<1 ) + ( (p>>1)&1 ) ) )*W;
						}
						for( unsigned int j=0 ; j<pcOverlap.count[c] ; j++ )
						{
							const unsigned int w = pcOverlap.entries[c][j];
							const FEMTreeNode *n = scatter.window[w];
							// Nodes outside the node table (ghosts) have no entry to receive the term;
							// a slot already in use holds a node of the table.
							const int s = sum ? sumBase + sumSlots[w] : -1;
							if( ( !sum || sum->index[s]<0 ) && ( !n || n->nodeData.nodeIndex<0 ) ) continue;
							Real term;
							if( scatter.interior ) term = SystemDetail::Dot( stencil[w] , *v );
							else
							{
								int qd;
								depthAndOffset( n , qd , q );
								term = SystemDetail::Dot( F.pcIntegrate( q , o ) , *v );
							}
							if( serial ) finerConstraints[ n->nodeData.nodeIndex ] += term;
							else if( sum )
							{
								if( sum->index[s]<0 ) sum->index[s] = n->nodeData.nodeIndex , sum->sum[s] = term , sum->slots[ sum->used++ ] = (unsigned short)s;
								else sum->sum[s] += term;
							}
							else SystemDetail::AddAtomic( finerConstraints[ n->nodeData.nodeIndex ] , term );
						}
					}
				} );
				for( ScatterSums &sum : sums ) sum.flush( finerConstraints.data() );
				if( d>0 && d<maxDepth ) _downSample( UIntPack< FS , FS , FS >() , F.solutionRestrictionProlongation() , d , finerConstraints.data()+nodesBegin( d ) , finerConstraints.data()+nodesBegin( d-1 ) );
			}
		}

		// Second pass: the field values of the coarser depths, gathered, prolonged
		// down depth by depth and met in the window around the node's parent.
		if( gatherDepth<=maxDepth )
		{
			// From the first depth holding values on: the coarser ones are zero.
			const std::size_t first = (std::size_t)nodesBegin( valueDepth );
			// Faulted in by the pool, as the finer constraints are.
			std::vector< Vector > prolonged;
			NodeDataInternal::AssignOnThePool( prolonged , bufferSize-first , Vector() );
			SystemDetail::ParallelPass( SystemDetail::LightItems , first , bufferSize , [&]( unsigned int , std::size_t i )
			{
				if( const Vector *v = coefficients.find( _sortedNodes.treeNodes[i] ) ) prolonged[i-first] += *v;
			} );
			for( int d=valueDepth+1 ; d<maxDepth ; d++ ) _upSample( UIntPack< FS , FS , FS >() , F.solutionRestrictionProlongation() , d , prolonged.data()+( nodesBegin( d-1 )-first ) , prolonged.data()+( nodesBegin( d )-first ) );
			auto prolongedValue = [&]( const FEMTreeNode *n ){ return &prolonged[ n->nodeData.nodeIndex-first ]; };
			for( int d=gatherDepth ; d<=maxDepth ; d++ )
			{
				ChildStencils cpStencils;
				F.setDepth( d );
				F.template setStencils< 0 >( cpStencils );
				std::vector< Vector > cp( 8*Size );
				for( int c=0 ; c<8 ; c++ ) for( int w=0 ; w<Size ; w++ ) for( int k=0 ; k<3 ; k++ ) cp[ c*Size+w ][k] = (Real)cpStencils[c][w][k];
				for( Key &key : keys ) key.set( d-1+_depthOffset );
				for( Block &block : blocks ) block.source = nullptr;
				SystemDetail::ParallelPass( SystemDetail::HeavyItems , nodesBegin( d ) , nodesEnd( d ) , [&]( unsigned int t , std::size_t i )
				{
					const FEMTreeNode *node = _sortedNodes.treeNodes[i];
					if( !_isValidFEMNode( node ) ) return;
					const FEMTreeNode *parent = node->parent;
					int nd , o[3] , pd , po[3] , q[3];
					depthAndOffset( node , nd , o );
					depthAndOffset( parent , pd , po );
					Block &block = blocks[t];
					const BlockWindow bw = blockWindow( block , keys[t] , parent , po[2] , prolongedValue );
					const bool interior = FD==1 ? SystemDetail::InRange( pd , po , 3 , 2 ) : SystemDetail::InRange( pd , po , 3 , 3 );
					const int c = node->childIndex();
					const Vector *stencil = cp.data() + c*Size;
					Real sum = 0;
					for( unsigned int j=0 ; j<cpOverlap.count[c] ; j++ )
					{
						const unsigned int w = cpOverlap.entries[c][j];
						const Vector *v = block.values[ bw.base+bw.window[w] ];
						if( !v ) continue;
						if( interior ) sum += SystemDetail::Dot( stencil[w] , *v );
						else
						{
							int qd;
							depthAndOffset( block.nodes[ bw.base+bw.window[w] ] , qd , q );
							sum += SystemDetail::Dot( F.cpIntegrate( o , q ) , *v );
						}
					}
					// This pass writes the node last: the Dirichlet zero is applied here.
					Real r = constraints[i] + sum;
					if( node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) r *= 0;
					constraints[i] = r;
				} );
			}
		}

		// The Dirichlet zero on the depths the passes above do not reach.
		if( _maxDepth>=0 && maxDepth<_maxDepth )
			ThreadPool::ParallelFor( nodesBegin( std::max< int >( maxDepth+1 , 0 ) ) , nodesEnd( _maxDepth ) , [&]( unsigned int , std::size_t i )
			{
				const FEMTreeNode *node = _sortedNodes.treeNodes[i];
				if( _isValidFEMNode( node ) && node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) constraints[i] *= 0;
			} );
	}
}

namespace Sorvane
{
	namespace SystemDetail
	{
		// The normal field's signature of each system signature.
		template< unsigned int S > struct NormalSignatureOf;
#define SORVANE_SYSTEM_NORMAL_SIGNATURE_( Degree , Boundary , S , NS ) template<> struct NormalSignatureOf< S >{ static constexpr unsigned int Value = NS; };
		SORVANE_FOR_EACH_SIGNATURE( SORVANE_SYSTEM_NORMAL_SIGNATURE_ )
#undef SORVANE_SYSTEM_NORMAL_SIGNATURE_
	}

	// The assembly's instances of one signature, compiled in FEMTree.System.S<S>.cpp.
	// The matrix builders take the interpolation info as a template parameter and
	// are instantiated by their callers.
#define SORVANE_SYSTEM_FIELD_INSTANCE_( PREFIX , S , Container )																					\
	PREFIX void FEMTree< 3 , float >::_addFEMConstraints< S , SystemDetail::NormalSignatureOf< S >::Value , Container >							\
		( UIntPack< S , S , S > , UIntPack< SystemDetail::NormalSignatureOf< S >::Value , SystemDetail::NormalSignatureOf< S >::Value , SystemDetail::NormalSignatureOf< S >::Value > ,	\
		  FEMTree< 3 , float >::_DivergenceIntegrator< S , SystemDetail::NormalSignatureOf< S >::Value > & , const Container & , float * , int ) const;
#define SORVANE_SYSTEM_NORMALS_( Kind , S ) Kind< Point< float , 3 > , UIntPack< SystemDetail::NormalSignatureOf< S >::Value , SystemDetail::NormalSignatureOf< S >::Value , SystemDetail::NormalSignatureOf< S >::Value > >
#define SORVANE_SYSTEM_INSTANCES( PREFIX , S )																										\
	PREFIX void FEMTree< 3 , float >::_downSample< S >( UIntPack< S , S , S > , FEMTree< 3 , float >::_RestrictionProlongation< S > & , int , const float * , float * ) const;	\
	PREFIX void FEMTree< 3 , float >::_upSample< float , S >( UIntPack< S , S , S > , FEMTree< 3 , float >::_RestrictionProlongation< S > & , int , const float * , float * ) const;	\
	PREFIX void FEMTree< 3 , float >::_upSample< Point< float , 3 > , S >( UIntPack< S , S , S > , FEMTree< 3 , float >::_RestrictionProlongation< S > & , int , const Point< float , 3 > * , Point< float , 3 > * ) const;	\
	PREFIX DenseNodeData< float , UIntPack< S , S , S > > FEMTree< 3 , float >::supportWeights< S >( UIntPack< S , S , S > ) const;				\
	PREFIX DenseNodeData< float , UIntPack< S , S , S > > FEMTree< 3 , float >::prolongationWeights< S >( UIntPack< S , S , S > ) const;			\
	PREFIX SparseMatrix< float , int , 0 > FEMTree< 3 , float >::downSampleMatrix< S >( UIntPack< S , S , S > , int ) const;						\
	PREFIX void FEMTree< 3 , float >::_updateRestrictedIntegralConstraints< S >( UIntPack< S , S , S > , const FEMTree< 3 , float >::_SystemIntegrator< S > & , int , const float * , float * ) const;	\
	SORVANE_SYSTEM_FIELD_INSTANCE_( PREFIX , S , SORVANE_SYSTEM_NORMALS_( SparseNodeData , S ) )												\
	SORVANE_SYSTEM_FIELD_INSTANCE_( PREFIX , S , SORVANE_SYSTEM_NORMALS_( DenseNodeData , S ) )													\
	SORVANE_SYSTEM_FIELD_INSTANCE_( PREFIX , S , SORVANE_SYSTEM_NORMALS_( _SparseOrDenseNodeData , S ) )

// The matrix builders and screening terms over the screening points the tree's
// samples give (InterpolationInfo< float , 0 >); other info types are
// instantiated by their callers.
#define SORVANE_SYSTEM_INFO_INSTANCES( PREFIX , S )																									\
	PREFIX void FEMTree< 3 , float >::_addPointInterpolationMatrixTerms< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >			\
		( const FEMTree< 3 , float >::RowWindow< FEMSignature< S >::Degree > & , float * , const FEMTree< 3 , float >::PointEvaluator< S > & , const FEMTree< 3 , float >::InterpolationInfo< float , 0 > * ) const;	\
	PREFIX float FEMTree< 3 , float >::_pointValueConstraint< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >						\
		( const FEMTree< 3 , float >::RowWindow< FEMSignature< S >::Degree > & , const FEMTree< 3 , float >::FEMTreeNode * , const FEMTree< 3 , float >::PointEvaluator< S > & , const FEMTree< 3 , float >::InterpolationInfo< float , 0 > * ) const;	\
	PREFIX float FEMTree< 3 , float >::_addPointInterpolationTermsAndConstraint< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >			\
		( const FEMTree< 3 , float >::RowWindow< FEMSignature< S >::Degree > & , float * , const FEMTree< 3 , float >::PointEvaluator< S > & , const FEMTree< 3 , float >::InterpolationInfo< float , 0 > * ) const;	\
	PREFIX SparseMatrix< float , int , 0 > FEMTree< 3 , float >::systemMatrix< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >			\
		( UIntPack< S , S , S > , FEMTree< 3 , float >::_SystemIntegrator< S > & , int , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	PREFIX int FEMTree< 3 , float >::_getSliceMatrixAndProlongationConstraints< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > >		\
		( UIntPack< S , S , S > , const FEMTree< 3 , float >::_SystemIntegrator< S > & , SparseMatrix< float , int , FEMTree< 3 , float >::_SliceRowSize< S > > & , float * , const FEMTree< 3 , float >::PointEvaluator< S > & , int , int , int , const float * , float * ,	\
		  const typename FEMTree< 3 , float >::_SystemIntegrator< S >::CCStencil & , const typename FEMTree< 3 , float >::_SystemIntegrator< S >::PCStencils & , std::tuple< FEMTree< 3 , float >::InterpolationInfo< float , 0 > * > ) const;	\
	PREFIX void FEMTree< 3 , float >::_sliceMatrixRows< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > , SparseMatrix< float , int , FEMTree< 3 , float >::_SliceRowSize< S > > >								\
		( const FEMTree< 3 , float >::_SystemIntegrator< S > & , SparseMatrix< float , int , FEMTree< 3 , float >::_SliceRowSize< S > > & , float * , const FEMTree< 3 , float >::PointEvaluator< S > & , int , std::size_t , std::size_t , const float * , float * ,	\
		  const typename FEMTree< 3 , float >::_SystemIntegrator< S >::CCStencil & , const typename FEMTree< 3 , float >::_SystemIntegrator< S >::PCStencils & , const FEMTree< 3 , float >::InterpolationInfo< float , 0 > * , FEMTree< 3 , float >::_Key< 1 , 1 > & ) const;	\
	PREFIX void FEMTree< 3 , float >::_sliceMatrixRows< S , FEMTree< 3 , float >::InterpolationInfo< float , 0 > , PackedSparseMatrix< float , FEMTree< 3 , float >::_SliceRowSize< S > > >								\
		( const FEMTree< 3 , float >::_SystemIntegrator< S > & , PackedSparseMatrix< float , FEMTree< 3 , float >::_SliceRowSize< S > > & , float * , const FEMTree< 3 , float >::PointEvaluator< S > & , int , std::size_t , std::size_t , const float * , float * ,	\
		  const typename FEMTree< 3 , float >::_SystemIntegrator< S >::CCStencil & , const typename FEMTree< 3 , float >::_SystemIntegrator< S >::PCStencils & , const FEMTree< 3 , float >::InterpolationInfo< float , 0 > * , FEMTree< 3 , float >::_Key< 1 , 1 > & ) const;
// Everything of one signature, in FEMTree.System.S<S>.cpp.
#define SORVANE_SYSTEM_SIGNATURE_DEFINITION( Degree , Boundary , S , NS ) SORVANE_SYSTEM_INSTANCES( template , S ) SORVANE_SYSTEM_INFO_INSTANCES( template , S )

#define SORVANE_SYSTEM_EXTERN_( Degree , Boundary , S , NS ) SORVANE_SYSTEM_INSTANCES( extern template , S ) SORVANE_SYSTEM_INFO_INSTANCES( extern template , S )
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_SYSTEM_EXTERN_ )
#undef SORVANE_SYSTEM_EXTERN_
}
