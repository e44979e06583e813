// Evaluation of the solution: values at points inside leaves (three depths of
// functions: the leaf's, its parent's through the folded coarse values, and
// its children's), values and gradients at node corners, the threaded point
// evaluator, and auxiliary data gathered at a point. Included by FEMTree.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Configurations.h"
#include "NestedVector.h"

namespace Sorvane
{
	namespace FEMTreeEvaluation
	{
		// new T[count] for many threads to fill, on huge pages, freed by delete[].
		// 2 MiB more are asked for and never touched, so that the huge page
		// holding the array's end lies whole inside the mapping: else up to 2 MiB
		// at the end stay small pages, each a fault with zeroing on first touch
		// and a slower release, all on the threads that write the end last.
		template< typename T >
		T *NewHugePageArray( std::size_t count )
		{
			// Constructed entries would touch the padding too.
			const std::size_t pad = std::is_trivially_default_constructible_v< T > && count>=2*HugePageBytes/sizeof(T) ? ( HugePageBytes+sizeof(T)-1 )/sizeof(T) : 0;
			if( count>std::numeric_limits< std::size_t >::max()/sizeof(T)-pad ) throw std::bad_alloc();
			T *data = new T[ count+pad ];
			AdviseHugePages( data , ( count+pad )*sizeof(T) );
			return data;
		}

		// out[i] = out[i] + w·in[i] over n entries that do not overlap.
		template< typename Real >
		inline void AddScaled( Real *__restrict out , const Real *__restrict in , Real w , std::size_t n ){ for( std::size_t i=0 ; i<n ; i++ ) out[i] = out[i] + w*in[i]; }
		// out[i] = 0 + w·in[i]: the first term of a sum that starts at zero, with
		// the bits of zeroing then AddScaled (the zero turns -0 into +0) in one pass.
		template< typename Real >
		inline void SetScaled( Real *__restrict out , const Real *__restrict in , Real w , std::size_t n ){ for( std::size_t i=0 ; i<n ; i++ ) out[i] = (Real)0 + w*in[i]; }

		// The indices of the points sorted by the Morton code of their depth-Bits
		// cells (ties by index): bucketed by the leading bits in parallel, then
		// each bucket sorted. Points outside the unit cube go to its faces.
		template< typename Real >
		std::unique_ptr< std::size_t[] > CellOrder( const Point< Real , 3 > *points , std::size_t count , unsigned int threads )
		{
			constexpr int Bits = 20 , BucketBits = 12;
			constexpr std::size_t Buckets = std::size_t(1)<<BucketBits;
			struct Entry{ std::uint64_t code ; std::size_t index; };
			auto code = [&]( std::size_t i )
			{
				std::uint64_t c = 0;
				std::uint32_t cell[3];
				for( int a=0 ; a<3 ; a++ )
				{
					// The product by a power of two is exact: ldexp's value, without its call.
					const double x = (double)points[i][a] * (double)( std::uint64_t(1)<<Bits );
					cell[a] = x>0 ? (std::uint32_t)std::min< double >( x , (double)( ( 1u<<Bits ) - 1 ) ) : 0u;
				}
				// Bit b of axis a goes to bit 3b+a.
				auto spread = []( std::uint64_t v )
				{
					v = ( v | ( v<<32 ) ) & 0x1f00000000ffffull;
					v = ( v | ( v<<16 ) ) & 0x1f0000ff0000ffull;
					v = ( v | ( v<<8 ) ) & 0x100f00f00f00f00full;
					v = ( v | ( v<<4 ) ) & 0x10c30c30c30c30c3ull;
					v = ( v | ( v<<2 ) ) & 0x1249249249249249ull;
					return v;
				};
				c = spread( cell[0] ) | ( spread( cell[1] )<<1 ) | ( spread( cell[2] )<<2 );
				return c;
			};
			threads = std::max( 1u , threads );
			// Per block of points, its count in each bucket; then each block scatters
			// into its own ranges, so the buckets keep the index order.
			const std::size_t blocks = std::min< std::size_t >( threads , std::max< std::size_t >( 1 , count/4096 ) );
			// Left unset: every entry is written below, by many threads.
			std::unique_ptr< Entry[] > entries( new Entry[count] ) , sorted( new Entry[count] );
			AdviseHugePages( entries.get() , count*sizeof(Entry) ) , AdviseHugePages( sorted.get() , count*sizeof(Entry) );
			std::vector< std::size_t > counts( blocks*Buckets , 0 );
			auto blockRange = [&]( std::size_t b ){ return std::make_pair( count*b/blocks , count*(b+1)/blocks ); };
			ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
			{
				const auto [ first , last ] = blockRange( b );
				for( std::size_t i=first ; i<last ; i++ )
				{
					entries[i] = Entry{ code( i ) , i };
					counts[ b*Buckets + ( entries[i].code>>( 3*Bits-BucketBits ) ) ]++;
				}
			} , threads , ThreadPool::parallelType , ThreadPool::Static , 1 );
			std::vector< std::size_t > bucketBegin( Buckets+1 , 0 );
			{
				std::size_t total = 0;
				for( std::size_t k=0 ; k<Buckets ; k++ )
				{
					bucketBegin[k] = total;
					for( std::size_t b=0 ; b<blocks ; b++ ){ const std::size_t c = counts[ b*Buckets+k ] ; counts[ b*Buckets+k ] = total ; total += c; }
				}
				bucketBegin[Buckets] = total;
			}
			ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
			{
				const auto [ first , last ] = blockRange( b );
				for( std::size_t i=first ; i<last ; i++ ) sorted[ counts[ b*Buckets + ( entries[i].code>>( 3*Bits-BucketBits ) ) ]++ ] = entries[i];
			} , threads , ThreadPool::parallelType , ThreadPool::Static , 1 );
			std::unique_ptr< std::size_t[] > order( new std::size_t[count] );
			AdviseHugePages( order.get() , count*sizeof(std::size_t) );
			// A bucket holds its entries in index order. A large one is counted
			// out again by the next bits (in index order still), then each part
			// sorted by code alone, stably: the order of codes, then indices.
			static constexpr int SubBits = 12;
			static constexpr std::size_t SubBuckets = std::size_t(1)<<SubBits , Large = 256;
			std::vector< std::vector< Entry > > scratch( threads );
			std::vector< std::vector< std::uint32_t > > subCounts( threads );
			auto byCode = []( const Entry &a , const Entry &b ){ return a.code<b.code; };
			auto insertionSort = [&]( Entry *first , Entry *last )
			{
				for( Entry *e=first+1 ; e<last ; e++ )
				{
					const Entry x = *e;
					Entry *f = e;
					for( ; f>first && byCode( x , *(f-1) ) ; f-- ) *f = *(f-1);
					*f = x;
				}
			};
			ThreadPool::ParallelFor( 0 , Buckets , [&]( unsigned int t , std::size_t k )
			{
				Entry *first = sorted.get() + bucketBegin[k] , *last = sorted.get() + bucketBegin[k+1];
				const std::size_t size = (std::size_t)( last-first );
				const Entry *result = first;
				if( size<Large ) std::stable_sort( first , last , byCode );
				else
				{
					std::vector< Entry > &out = scratch[t];
					std::vector< std::uint32_t > &begin = subCounts[t];
					out.resize( std::max( out.size() , size ) ) , begin.assign( SubBuckets+1 , 0 );
					auto sub = []( const Entry &e ){ return (std::size_t)( e.code>>( 3*Bits-BucketBits-SubBits ) ) & ( SubBuckets-1 ); };
					for( const Entry *e=first ; e<last ; e++ ) begin[ sub( *e )+1 ]++;
					for( std::size_t j=0 ; j<SubBuckets ; j++ ) begin[j+1] += begin[j];
					for( const Entry *e=first ; e<last ; e++ ) out[ begin[ sub( *e ) ]++ ] = *e;
					// begin[j] now ends sub-bucket j.
					for( std::size_t j=0 , b=0 ; j<SubBuckets ; b=begin[j++] )
					{
						const std::size_t n = begin[j]-b;
						if( n>32 ) std::stable_sort( out.data()+b , out.data()+begin[j] , byCode );
						else if( n>1 ) insertionSort( out.data()+b , out.data()+begin[j] );
					}
					result = out.data();
				}
				for( std::size_t i=0 ; i<size ; i++ ) order[ bucketBegin[k]+i ] = result[i].index;
			} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 16 );
			return order;
		}
	}

	////////////////////////
	// Values at a point //
	////////////////////////

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	Real FEMTree< Dim , Real >::_getValues( _PointEvaluationKey< UIntPack< FEMSigs ... > > &neighborKey , const FEMTreeNode *node , Point< Real , Dim > &p , const Real *solution , const Real *coarseSolution , const _Evaluator< UIntPack< FEMSigs ... > , 0 > &evaluator , int maxDepth ) const
	{
		static_assert( Dim==3 , "Evaluation is three-dimensional" );
		constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
		using Key = _PointEvaluationKey< UIntPack< FEMSigs ... > >;
		using Window = typename Key::NeighborType;
		using State = FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > >;
		static const unsigned int zero[] = { 0 , 0 , 0 };

		if( node->children.load( std::memory_order_acquire ) && !node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) && _localDepth( node )+1<=maxDepth )
			SV_WARNING( "getValue assumes leaf node" );

		Real value = 0;
		for( unsigned int a=0 ; a<Dim ; a++ )
		{
			if( p[a]==0 ) p[a] = (Real)1e-6;
			else if( p[a]==1 ) p[a] = (Real)0.999999;
		}

		// Climb to the nearest active node; the root never is one.
		int d = _localDepth( node );
		while( !IsActiveNode< Dim >( node ) )
		{
			if( !node->parent ) return value;
			node = node->parent , d--;
		}
		if( d<0 ) return value;

		const Point< double , 3 > q( p );
		auto accumulate = [&]( const Window &window , const State &state , const Real *coefficients )
		{
			for( std::size_t i=0 ; i<Window::Size ; i++ )
			{
				const FEMTreeNode *n = window[i];
				if( !_isValidFEMNode( n ) ) continue;
				int dd , off[Dim];
				depthAndOffset( n , dd , off );
				value += (Real)state.value( off , zero ) * coefficients[ n->nodeData.nodeIndex ];
			}
		};
		auto setState = [&]( int depth , State &state )
		{
			int start[Dim];
			for( unsigned int a=0 ; a<Dim ; a++ ) start[a] = (int)( std::ldexp( 1. , depth ) * q[a] );
			evaluator.pointEvaluator->initEvaluationState( q , depth , start , state );
		};

		const Window &window = neighborKey.windows[ node->depth ];
		{
			State state;
			setState( d , state );
			accumulate( window , state , solution );
		}
		if( d>0 )
		{
			State state;
			setState( d-1 , state );
			accumulate( neighborKey.windows[ node->depth-1 ] , state , coarseSolution );
		}
		if( d<_maxDepth )
		{
			int dd , off[Dim];
			depthAndOffset( node , dd , off );
			const Real width = (Real)1. / (Real)( 1<<d );
			int childIndex = 0;
			for( unsigned int a=0 ; a<Dim ; a++ ) if( p[a]>( (Real)off[a] + (Real)0.5 )*width ) childIndex |= 1<<a;
			if( window[ Key::CenterIndex ] )
			{
				Window childWindow;
				if( Key::getChildNeighbors( window , childIndex , childWindow ) )
				{
					State state;
					setState( d+1 , state );
					accumulate( childWindow , state , solution );
				}
			}
		}
		return value;
	}

	////////////////////////////
	// Values at node corners //
	////////////////////////////

	template< unsigned int Dim , class Real >
	template< bool Gradients , unsigned int ... FEMSigs >
	typename FEMTree< Dim , Real >::template _CornerResult< Gradients > FEMTree< Dim , Real >::_getCornerValues( const _PointEvaluationKey< UIntPack< FEMSigs ... > > &neighborKey , const FEMTreeNode *node , int corner , const Real *coefficients , const Real *coarseCoefficients , const _Evaluator< UIntPack< FEMSigs ... > , 1 > &evaluator , int maxDepth , bool isInterior ) const
	{
		if( node->children.load( std::memory_order_acquire ) && !node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) && _localDepth( node )+1<=maxDepth )
			SV_WARNING( "getValue assumes leaf node" );
		return _cornerValues< false , Gradients , UIntPack< FEMSigs ... >::First_ >( neighborKey , node , corner , coefficients , coarseCoefficients , evaluator , maxDepth , isInterior );
	}

	template< unsigned int Dim , class Real >
	template< bool Gradients , unsigned int ... FEMSigs >
	typename FEMTree< Dim , Real >::template _CornerResult< Gradients > FEMTree< Dim , Real >::_getWideCornerValues( const _WideEvaluationKey< UIntPack< FEMSigs ... > > &neighborKey , const FEMTreeNode *node , int corner , const Real *coefficients , const Real *coarseCoefficients , const _Evaluator< UIntPack< FEMSigs ... > , 1 > &evaluator , bool isInterior ) const
	{
		return _cornerValues< true , Gradients , UIntPack< FEMSigs ... >::First_ >( neighborKey , node , corner , coefficients , coarseCoefficients , evaluator , _maxDepth , isInterior );
	}

	template< unsigned int Dim , class Real >
	template< bool Wide , bool Gradients , unsigned int S , typename Key >
	typename FEMTree< Dim , Real >::template _CornerResult< Gradients > FEMTree< Dim , Real >::_cornerValues( const Key &neighborKey , const FEMTreeNode *node , int corner , const Real *coefficients , const Real *coarseCoefficients , const _Evaluator< UIntPack< S , S , S > , 1 > &evaluator , int , bool isInterior ) const
	{
		static_assert( Dim==3 , "Evaluation is three-dimensional" );
		using Evaluator = _Evaluator< UIntPack< S , S , S > , 1 >;
		using Window = typename Key::NeighborType;
		constexpr unsigned int W = Key::Width;
		static const FEMTreeEvaluation::CornerWindowTable< W > table;
		constexpr unsigned int Components = Gradients ? 4 : 1;

		Real result[4] = { 0 , 0 , 0 , 0 };
		int d , o[Dim];
		depthAndOffset( node , d , o );
		const int k[] = { corner&1 , (corner>>1)&1 , (corner>>2)&1 };

		// A term takes the stencils only where they hold: its functions and the
		// reference node's at the same window positions all lie in the interior
		// offset class, whose 1-D values depend on relative positions alone.
		// (Near the faces a window may reach a boundary function the reference
		// does not, e.g. for Dirichlet signatures at shallow depths.)
		constexpr int WindowStart = -(int)Key::LeftRadius;
		using Data = BSplineEvaluationData< S >;
		auto interiorWindow = [&]( int depth , const int first[Dim] , const int reference[Dim] )
		{
			if( depth<0 ) return false;
			const int lo = Data::Begin( depth ) + Data::LeftClasses , hi = Data::End( depth ) - Data::RightClasses;
			for( unsigned int a=0 ; a<Dim ; a++ )
				if( first[a]<lo || first[a]+(int)W>hi || reference[a]<lo || reference[a]+(int)W>hi ) return false;
			return true;
		};
		auto stencilTerm = [&]( int depth , int functionDepth , const int cell[Dim] , int child )
		{
			if( !isInterior ) return false;
			// The window's first function and the reference's, for the cell at
			// `depth` (own and child terms) or for its parent (parent term).
			const int R = ( 1<<depth )>>1;
			int first[Dim] , reference[Dim];
			for( unsigned int a=0 ; a<Dim ; a++ )
			{
				if( functionDepth==depth ) first[a] = cell[a] + WindowStart , reference[a] = R + WindowStart;
				else first[a] = ( cell[a]>>1 ) + WindowStart , reference[a] = ( ( R + ( ( child>>a )&1 ) )>>1 ) + WindowStart;
			}
			return interiorWindow( functionDepth , first , reference );
		};

		// Weight of one contributing function, from a stencil entry or from the
		// 1-D evaluators (functions of depth ed, or ed-1 with the child ones).
		auto add = [&]( const FEMTreeNode *m , const std::array< double , 4 > *entry , int ed , const int n[Dim] , bool child , const Real *values )
		{
			double w[4];
			if( entry ) for( unsigned int r=0 ; r<4 ; r++ ) w[r] = (*entry)[r];
			else
			{
				int md , f[Dim];
				depthAndOffset( m , md , f );
				if constexpr( Gradients )
				{
					double v[6];
					Evaluator::_axisFactors( evaluator , ed , f , n , k , child , v );
					w[0] = v[0]*v[2]*v[4] , w[1] = v[1]*v[2]*v[4] , w[2] = v[0]*v[3]*v[4] , w[3] = v[0]*v[2]*v[5];
				}
				else
				{
					double v[3];
					Evaluator::_axisValues( evaluator , ed , f , n , k , child , v );
					w[0] = v[0]*v[1]*v[2];
				}
			}
			const Real c = values[ m->nodeData.nodeIndex ];
			for( unsigned int r=0 ; r<Components ; r++ ) result[r] += (Real)w[r] * c;
		};
		auto stencils = [&]( int depth ) -> const typename Evaluator::DepthStencils & { return evaluator.stencilsByDepth[depth]; };

		// Own depth
		const Window &window = neighborKey.windows[ node->depth ];
		const bool ownStencils = stencilTerm( d , d , o , 0 );
		for( unsigned int i=0 ; i<table.cornerCount[corner] ; i++ )
		{
			const unsigned int w = table.cornerIndices[corner][i];
			const FEMTreeNode *m = window[w];
			if( !IsActiveNode< Dim >( m ) ) continue;
			const std::array< double , 4 > *entry = nullptr;
			if( ownStencils ) entry = Wide ? &stencils( d ).wideCorner[corner][w] : &stencils( d ).corner[corner][w];
			add( m , entry , d , o , false , coefficients );
		}
		// Parent depth, through the coarse values
		if( d>0 )
		{
			const FEMTreeNode *parent = node->parent;
			const int c = (int)( node - parent->children.load( std::memory_order_acquire ) );
			const Window &parentWindow = neighborKey.windows[ parent->depth ];
			const bool parentStencils = stencilTerm( d , d-1 , o , c );
			for( unsigned int i=0 ; i<table.childCornerCount[corner][c] ; i++ )
			{
				const unsigned int w = table.childCornerIndices[corner][c][i];
				const FEMTreeNode *m = parentWindow[w];
				if( !IsActiveNode< Dim >( m ) ) continue;
				const std::array< double , 4 > *entry = nullptr;
				if( parentStencils ) entry = Wide ? &stencils( d ).wideChildCorner[c][corner][w] : &stencils( d ).childCorner[c][corner][w];
				add( m , entry , d , o , true , coarseCoefficients );
			}
		}
		// Child depth: the window around child `corner`, which shares the corner
		if( d<_maxDepth && window[ Key::CenterIndex ] )
		{
			Window childWindow;
			if( Key::getChildNeighbors( window , corner , childWindow ) )
			{
				const int n[] = { 2*o[0]+k[0] , 2*o[1]+k[1] , 2*o[2]+k[2] };
				const bool childStencils = stencilTerm( d+1 , d+1 , n , 0 );
				for( unsigned int i=0 ; i<table.cornerCount[corner] ; i++ )
				{
					const unsigned int w = table.cornerIndices[corner][i];
					const FEMTreeNode *m = childWindow[w];
					if( !IsActiveNode< Dim >( m ) ) continue;
					const std::array< double , 4 > *entry = nullptr;
					if( childStencils ) entry = Wide ? &stencils( d+1 ).wideCorner[corner][w] : &stencils( d+1 ).corner[corner][w];
					add( m , entry , d+1 , n , false , coefficients );
				}
			}
		}
		if constexpr( Gradients ) return _CornerResult< Gradients >( result[0] , Point< Real , Dim >( result[1] , result[2] , result[3] ) );
		else return result[0];
	}

	///////////////////////////
	// Threaded point values //
	///////////////////////////

	template< unsigned int Dim , class Real >
	template< typename T , unsigned int ... FEMSigs >
	DenseNodeData< T , UIntPack< FEMSigs ... > > FEMTree< Dim , Real >::coarseCoefficients( const DenseNodeData< T , UIntPack< FEMSigs ... > > &coefficients ) const
	{
		constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
		// Every node above the maximum depth; the deepest nodes need no entry.
		const int n = _maxDepth>0 ? nodesEnd( _maxDepth-1 ) : ( _maxDepth==0 ? nodesBegin( 0 ) : 0 );
		DenseNodeData< T , UIntPack< FEMSigs ... > > coarse;
		if( n>0 )
		{
			// Left unset by the allocation and written in blocks by many threads,
			// which so share the page faults of the first touch: the nodes above
			// depth 0 get zero, the rest their coefficients (with a maximum depth
			// of 0 every entry lies above depth 0).
			constexpr std::size_t Block = 1<<14;
			const std::size_t size = (std::size_t)n , zeroEnd = std::min< std::size_t >( size , (std::size_t)std::max< int >( nodesBegin( 0 ) , 0 ) );
			coarse._data = FEMTreeEvaluation::NewHugePageArray< T >( size ) , coarse._size = size;
			ThreadPool::ParallelForBlocks( size , Block , [&]( std::size_t first , std::size_t last )
			{
				const std::size_t middle = std::clamp( zeroEnd , first , last );
				std::fill( coarse._data+first , coarse._data+middle , T() );
				std::copy( coefficients._data+middle , coefficients._data+last , coarse._data+middle );
			} );
		}
		FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > > F;
		// Each depth then holds all coarser depths prolonged to it.
		for( int d=1 ; d<_maxDepth ; d++ ) _upSample( UIntPack< S , S , S >() , F , d , coarse._data + nodesBegin( d-1 ) , coarse._data + nodesBegin( d ) );
		return coarse;
	}


	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	struct FEMTree< Dim , Real >::ThreadedEvaluator
	{
		using Sigs = UIntPack< FEMSigs ... >;
		using Coefficients = DenseNodeData< Real , Sigs >;
		using Key = _PointEvaluationKey< Sigs >;

		FEMTree *_tree;
		std::vector< Key > _pointKeys;
		_Evaluator< Sigs , 0 > _evaluator;
		const Coefficients *_coefficients;
		Coefficients _coarseCoefficients;

		ThreadedEvaluator( FEMTree *tree , const Coefficients *coefficients , int threads ) : _tree( tree ) , _coefficients( coefficients )
		{
			_tree->template _setFEMValidityFlags< FEMSigs ... >();
			_pointKeys.resize( threads<1 ? 1 : threads );
			_coarseCoefficients = _tree->coarseCoefficients( *_coefficients );
			_setUp();
		}
		ThreadedEvaluator( const ThreadedEvaluator & ) = delete;
		ThreadedEvaluator &operator = ( const ThreadedEvaluator & ) = delete;
		~ThreadedEvaluator( void )
		{
			_coarseCoefficients = Coefficients();
			_evaluator = _Evaluator< Sigs , 0 >();
			_pointKeys.clear();
		}

		// The solution at a point of the unit cube, on the given thread; node is
		// the leaf containing the point, or null to look it up.
		Real value( Point< Real , Dim > p , int thread , const FEMTreeNode *node=nullptr )
		{
			if( !node )
			{
				node = _tree->locateLeaf( p );
				if( !node ) SV_ERROR( "Point is outside the unit cube: " , p );
			}
			Key &key = _pointKeys[thread];
			key.getNeighbors( node );
			return _tree->_getValues( key , node , p , _coefficients->_data , _coarseCoefficients._data , _evaluator , _tree->_maxDepth );
		}

		// The solution at count points of the unit cube, out[i] at points[i],
		// each the value that `value` gives. The points are visited in the order
		// of their cells, so that each thread walks nearby nodes and its key
		// keeps most of its windows from one point to the next.
		void values( const Point< Real , Dim > *points , std::size_t count , Real *out ){ values( points , nullptr , count , out ); }

		// The same with the leaf of each point given: nodes[i] as `value` takes
		// it (null to look it up); no nodes at all when nodes is null.
		void values( const Point< Real , Dim > *points , const FEMTreeNode *const *nodes , std::size_t count , Real *out )
		{
			const unsigned int threads = std::min< unsigned int >( std::max( 1u , ThreadPool::threadCount ) , (unsigned int)_pointKeys.size() );
			const std::unique_ptr< std::size_t[] > order = FEMTreeEvaluation::CellOrder( points , count , threads );
			// Runs of the order per chunk: a thread takes nearby points together.
			ThreadPool::ParallelFor( 0 , count , [&]( unsigned int t , std::size_t i ){ const std::size_t j = order[i] ; out[j] = value( points[j] , (int)t , nodes ? nodes[j] : nullptr ); } ,
				threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1024 );
		}

		void _setUp( void )
		{
			_evaluator.set( _tree->_maxDepth );
			for( Key &key : _pointKeys ) key.set( _tree->_maxDepth + _tree->_depthOffset );
		}
	};

	////////////////////////////
	// Auxiliary data at point //
	////////////////////////////

	template< unsigned int Dim , class Real >
	template< typename Entry , typename Add >
	int FEMTree< Dim , Real >::_visitDataChain( const SparseNodeData< Entry , UIntPack< 0 , 0 , 0 > > &dataField , Point< Real , Dim > p , int maxDepth , const FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > &dataEvaluator , const _DataEvaluationKey &neighborKey , Add &&add ) const
	{
		static_assert( Dim==3 , "Evaluation is three-dimensional" );
		static const unsigned int zero[] = { 0 , 0 , 0 };
		FEMIntegrator::PointEvaluatorState< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > state;
		const Point< double , 3 > q( p );
		for( int i=_depthOffset ; i<=_depthOffset+maxDepth ; i++ )
		{
			const FEMTreeNode *n = i<=neighborKey.depth ? neighborKey.windows[i][0] : nullptr;
			if( !n ) return i;
			const int d = _localDepth( n );
			int cell[Dim];
			for( unsigned int a=0 ; a<Dim ; a++ ) cell[a] = (int)( std::ldexp( 1. , d ) * q[a] );
			dataEvaluator.initEvaluationState( q , d , cell , state );
			// The field is piecewise constant, not of the system's signature: a node
			// counts wherever its cell lies in the cube. The system's validity would
			// drop every cell on a face under degree-1 Dirichlet.
			if( !IsActiveNode< Dim >( n ) || !_isValidSpaceNode( n ) ) continue;
			const Entry *entry = dataField.find( n );
			if( !entry ) continue;
			int dd , off[Dim];
			depthAndOffset( n , dd , off );
			add( *entry , state.value( off , zero ) );
		}
		return -1;
	}

	template< unsigned int Dim , class Real >
	template< typename Data >
	void FEMTree< Dim , Real >::_accumulate( const SparseNodeData< ProjectiveData< Data , Real > , UIntPack< 0 , 0 , 0 > > &dataField , Point< Real , Dim > p , int maxDepth , const FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > > &dataEvaluator , _DataEvaluationKey &neighborKey , ProjectiveData< Data , Real > &accumulator ) const
	{
		const int missing = _visitDataChain( dataField , p , maxDepth , dataEvaluator , neighborKey , [&]( const ProjectiveData< Data , Real > &entry , double weight )
		{
			const Real w = (Real)weight;
			accumulator.data += entry.data * w;
			accumulator.weight += entry.weight * w;
		} );
		if( missing>=0 ) SV_ERROR( "Point is not centered on a node: " , p , " " , 0u , " @ " , missing );
	}

	// Per-signature instances, compiled once in FEMTree.Evaluation.S<S>.cpp.
#define SORVANE_EVALUATION_INSTANCES( PREFIX , S ) \
	PREFIX float FEMTree< 3 , float >::_getValues< S , S , S >( FEMTree< 3 , float >::_PointEvaluationKey< UIntPack< S , S , S > > & , const FEMTree< 3 , float >::FEMTreeNode * , Point< float , 3 > & , const float * , const float * , const FEMTree< 3 , float >::_Evaluator< UIntPack< S , S , S > , 0 > & , int ) const; \
	PREFIX FEMTree< 3 , float >::_CornerResult< true > FEMTree< 3 , float >::_getCornerValues< true , S , S , S >( const FEMTree< 3 , float >::_PointEvaluationKey< UIntPack< S , S , S > > & , const FEMTree< 3 , float >::FEMTreeNode * , int , const float * , const float * , const FEMTree< 3 , float >::_Evaluator< UIntPack< S , S , S > , 1 > & , int , bool ) const; \
	PREFIX FEMTree< 3 , float >::_CornerResult< false > FEMTree< 3 , float >::_getCornerValues< false , S , S , S >( const FEMTree< 3 , float >::_PointEvaluationKey< UIntPack< S , S , S > > & , const FEMTree< 3 , float >::FEMTreeNode * , int , const float * , const float * , const FEMTree< 3 , float >::_Evaluator< UIntPack< S , S , S > , 1 > & , int , bool ) const; \
	PREFIX FEMTree< 3 , float >::_CornerResult< true > FEMTree< 3 , float >::_getWideCornerValues< true , S , S , S >( const FEMTree< 3 , float >::_WideEvaluationKey< UIntPack< S , S , S > > & , const FEMTree< 3 , float >::FEMTreeNode * , int , const float * , const float * , const FEMTree< 3 , float >::_Evaluator< UIntPack< S , S , S > , 1 > & , bool ) const; \
	PREFIX FEMTree< 3 , float >::_CornerResult< false > FEMTree< 3 , float >::_getWideCornerValues< false , S , S , S >( const FEMTree< 3 , float >::_WideEvaluationKey< UIntPack< S , S , S > > & , const FEMTree< 3 , float >::FEMTreeNode * , int , const float * , const float * , const FEMTree< 3 , float >::_Evaluator< UIntPack< S , S , S > , 1 > & , bool ) const; \
	PREFIX struct FEMTreeEvaluation::Evaluator< UIntPack< S , S , S > , 0 >; \
	PREFIX struct FEMTreeEvaluation::Evaluator< UIntPack< S , S , S > , 1 >; \
	PREFIX struct FEMTree< 3 , float >::ThreadedEvaluator< S , S , S >; \
	PREFIX DenseNodeData< float , UIntPack< S , S , S > > FEMTree< 3 , float >::coarseCoefficients< float , S , S , S >( const DenseNodeData< float , UIntPack< S , S , S > > & ) const; \
	PREFIX bool FEMTree< 3 , float >::_outsideBasisRange< S , S , S >( UIntPack< S , S , S > , const FEMTree< 3 , float >::FEMTreeNode * ) const; \
	PREFIX float *FEMTree< 3 , float >::regularGridUpSample< S , S , S >( const DenseNodeData< float , UIntPack< S , S , S > > & , const int [3] , const int [3] , int ) const; \
	PREFIX void FEMTree< 3 , float >::_RegularGridUpSample< S , S , S >( UIntPack< S , S , S > , const int [3] , const int [3] , const int [3] , const int [3] , int , const float * , float * , bool ); \
	PREFIX float *FEMTree< 3 , float >::regularGridEvaluate< S , S , S >( const DenseNodeData< float , UIntPack< S , S , S > > & , int & , bool ) const; \
	PREFIX bool FEMTree< 3 , float >::WriteParameter< S , S , S >( BinaryStream & ); \
	PREFIX void FEMTree< 3 , float >::writeTreeFile< S , S , S >( const std::string & , const FixedMatrix< float , 4 > & , const DenseNodeData< float , UIntPack< S , S , S > > & ) const;
}
