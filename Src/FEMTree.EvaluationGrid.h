// The solution on a regular grid: the coefficients of all depths rewritten as
// one dense grid of coefficients of a single depth (level by level, each
// level's node coefficients plus the prolongation of the previous level), and
// the samples of that expansion at the cell centres or corners of the depth.
// Sizes and positions are 64-bit throughout. Included by FEMTree.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace Sorvane
{
	namespace FEMTreeEvaluation
	{
		// Loops over less work than this run on the calling thread: a parallel
		// loop costs a whole scheduling quantum whenever one of its threads has
		// to wait for a core, far more than these loops take on one thread.
		inline unsigned int GridThreads( std::uint64_t work ){ return work<( std::uint64_t(1)<<17 ) ? 1u : ThreadPool::threadCount; }

		// Zeroes the arrays in blocks, all in one parallel loop, so that their
		// pages are first touched by many threads.
		template< typename Real >
		void ZeroGrids( Real *const *grids , const std::uint64_t *counts , std::size_t gridCount )
		{
			constexpr std::uint64_t Block = std::uint64_t(1)<<16;
			std::vector< std::uint64_t > firstBlock( gridCount+1 , 0 );
			for( std::size_t g=0 ; g<gridCount ; g++ ) firstBlock[g+1] = firstBlock[g] + ( counts[g]+Block-1 )/Block;
			const std::uint64_t total = firstBlock[gridCount]*Block;
			ThreadPool::ParallelFor( 0 , (std::size_t)firstBlock[gridCount] , [&]( unsigned int , std::size_t b )
			{
				const std::size_t g = (std::size_t)( std::upper_bound( firstBlock.begin() , firstBlock.end() , (std::uint64_t)b ) - firstBlock.begin() ) - 1;
				const std::uint64_t begin = ( b-firstBlock[g] )*Block , end = std::min< std::uint64_t >( counts[g] , begin+Block );
				std::fill( grids[g]+begin , grids[g]+end , (Real)0 );
			} , GridThreads( total ) , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
		}

		// The prolongation of a coarse grid into a fine one (fine depth
		// highDepth), added to the fine values or, without add, assigned to them.
		template< unsigned int S , typename Real >
		void UpSampleGrid( const int lowBegin[3] , const int lowEnd[3] , const int highBegin[3] , const int highEnd[3] , int highDepth , const Real *lowValues , Real *highValues , bool useStencils , bool add )
		{
			constexpr int Degree = (int)FEMSignature< S >::Degree;
			// Window width n and shift W: coarse index q sits at window position q-p+W.
			constexpr int n = Degree+1 , W = Degree==2 ? 1 : 0;
			static const int lo[2] = { Degree==2 ? -1 : 0 , 0 } , hi[2] = { 0 , 1 };
			if( highDepth<1 ) return;

			using Prolongation = FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > >;
			Prolongation F;
			F.setDepth( highDepth );
			typename Prolongation::DownSampleStencils stencils;
			F.setStencils( stencils );

			int lowSize[3] , highSize[3];
			for( unsigned int a=0 ; a<3 ; a++ ) lowSize[a] = std::max< int >( 0 , lowEnd[a]-lowBegin[a] ) , highSize[a] = std::max< int >( 0 , highEnd[a]-highBegin[a] );
			const std::int64_t lowStride[] = { 1 , lowSize[0] , (std::int64_t)lowSize[0]*lowSize[1] };
			const std::int64_t highStride[] = { 1 , highSize[0] , (std::int64_t)highSize[0]*highSize[1] };

			// Per child corner, the used window positions with their stencil entries
			// (in Real, as they are used) and coarse offsets relative to the parent's
			// base position.
			struct ChildList{ unsigned int count ; Real weight[n*n*n] ; std::int64_t elementOffset[n*n*n]; } lists[8];
			for( int c=0 ; c<8 ; c++ )
			{
				ChildList &list = lists[c];
				list.count = 0;
				int start[3] , end[3];
				for( unsigned int a=0 ; a<3 ; a++ ){ const int b = ( c>>a )&1 ; start[a] = lo[b]+W , end[a] = hi[b]+W+1; }
				for( int i=start[0] ; i<end[0] ; i++ ) for( int j=start[1] ; j<end[1] ; j++ ) for( int k=start[2] ; k<end[2] ; k++ )
				{
					list.weight[ list.count ] = (Real)stencils[c][ ( i*n + j )*n + k ];
					list.elementOffset[ list.count ] = ( i-W-lowBegin[0] )*lowStride[0] + ( j-W-lowBegin[1] )*lowStride[1] + ( k-W-lowBegin[2] )*lowStride[2];
					list.count++;
				}
			}
			// Parents that may take the stencils (k the fine depth).
			const int interiorBegin = Degree==2 ? 3 : 2;
			const int interiorEnd = Degree==2 ? ( 1<<( highDepth-1 ) ) - 3 : ( 1<<( highDepth-1 ) ) - 1;
			if( !highSize[0] || !highSize[1] || !highSize[2] ) return;

			// Per axis and fine index: the parent, the child bit, whether the axis
			// allows the stencils, and per window position whether the coarse index
			// is used and lies in the box, with its 1-D up-sampling weight.
			struct Axis{ std::vector< int > parent , bit ; std::vector< char > interior , used ; std::vector< double > weight; };
			Axis axes[3];
			for( unsigned int a=0 ; a<3 ; a++ )
			{
				Axis &x = axes[a];
				const std::size_t size = (std::size_t)highSize[a];
				x.parent.resize( size ) , x.bit.resize( size ) , x.interior.resize( size ) , x.used.resize( size*n ) , x.weight.resize( size*n );
				for( int i=0 ; i<highSize[a] ; i++ )
				{
					const int h = highBegin[a] + i , p = h>>1 , b = h&1 , start = lo[b]+W , end = hi[b]+W+1;
					x.parent[i] = p , x.bit[i] = b;
					// The coarse index one past the last used one must lie in the box too.
					x.interior[i] = useStencils && lowBegin[a]<=p-W+start && p-W+end<lowEnd[a] && interiorBegin<=p && p<interiorEnd;
					for( int w=0 ; w<n ; w++ )
					{
						const int q = p+w-W;
						const bool used = w>=start && w<end && q>=lowBegin[a] && q<lowEnd[a];
						x.used[ (std::size_t)i*n+w ] = used;
						x.weight[ (std::size_t)i*n+w ] = used ? F._upSampleEvaluators[a].value( q , h ) : 0.;
					}
				}
			}
			// Per child bit along x, the run [begin, end) (step 2) of fine x indices of
			// that bit taking the stencils; their parents are consecutive.
			int runBegin[2] = { 0 , 0 } , runEnd[2] = { 0 , 0 };
			for( int b=0 ; b<2 ; b++ )
			{
				int first = -1 , last = -1;
				for( int i=0 ; i<highSize[0] ; i++ ) if( axes[0].bit[i]==b && axes[0].interior[i] ){ if( first<0 ) first = i ; last = i; }
				bool whole = first>=0;
				for( int i=first ; whole && i<=last ; i+=2 ) whole = axes[0].interior[i];
				if( whole ) runBegin[b] = first , runEnd[b] = last+2;
			}
			const std::int64_t lowOrigin = lowBegin[0]*lowStride[0] + lowBegin[1]*lowStride[1] + lowBegin[2]*lowStride[2];

			// One iteration per z slab, x innermost, so that threads write apart (x
			// slabs would share every cache line of the fine grid). A fine point sums
			// its terms in list order (stencils) or window order (x, y, z; the weight
			// the product x·(y·z) of the 1-D weights), whatever the thread count. The
			// stencil runs go term by term over a whole run, which the compiler
			// vectorises without changing any sum.
			const unsigned int threads = FEMTreeEvaluation::GridThreads( (std::uint64_t)highSize[0]*highSize[1]*highSize[2] );
			ThreadPool::ParallelFor( 0 , (std::size_t)highSize[2] , [&]( unsigned int , std::size_t iz )
			{
				std::vector< Real > run( (std::size_t)highSize[0]/2 + 1 );
				const std::int64_t lowZ = axes[2].parent[iz]*lowStride[2] , highZ = (std::int64_t)iz*highStride[2];
				double yz[n*n];
				bool yzUsed[n*n];
				for( int iy=0 ; iy<highSize[1] ; iy++ )
				{
					const std::int64_t lowYZ = lowZ + axes[1].parent[iy]*lowStride[1];
					Real *row = highValues + highZ + (std::int64_t)iy*highStride[1];
					const bool interiorYZ = axes[1].interior[iy] && axes[2].interior[iz];
					for( int wy=0 ; wy<n ; wy++ ) for( int wz=0 ; wz<n ; wz++ )
					{
						yz[wy*n+wz] = axes[1].weight[ (std::size_t)iy*n+wy ] * axes[2].weight[ iz*n+wz ];
						yzUsed[wy*n+wz] = axes[1].used[ (std::size_t)iy*n+wy ] && axes[2].used[ iz*n+wz ];
					}
					if( interiorYZ ) for( int b=0 ; b<2 ; b++ ) if( runEnd[b]>runBegin[b] )
					{
						const ChildList &list = lists[ b | ( axes[1].bit[iy]<<1 ) | ( axes[2].bit[iz]<<2 ) ];
						const std::size_t count = (std::size_t)( runEnd[b]-runBegin[b] )/2;
						const Real *base = lowValues + lowYZ + axes[0].parent[ runBegin[b] ];
						std::fill( run.begin() , run.begin()+count , (Real)0 );
						for( unsigned int e=0 ; e<list.count ; e++ ) FEMTreeEvaluation::AddScaled( run.data() , base + list.elementOffset[e] , list.weight[e] , count );
						for( std::size_t j=0 ; j<count ; j++ ) row[ runBegin[b] + 2*j ] = add ? row[ runBegin[b] + 2*j ] + run[j] : run[j];
					}
					for( int ix=0 ; ix<highSize[0] ; ix++ )
					{
						if( interiorYZ && ix>=runBegin[ axes[0].bit[ix] ] && ix<runEnd[ axes[0].bit[ix] ] ) continue;
						const std::int64_t lowX = lowYZ - lowOrigin + axes[0].parent[ix] - W*( lowStride[0] + lowStride[1] + lowStride[2] );
						Real sum = 0;
						for( int wx=0 ; wx<n ; wx++ ) if( axes[0].used[ (std::size_t)ix*n+wx ] )
						{
							const double vx = axes[0].weight[ (std::size_t)ix*n+wx ];
							for( int wy=0 ; wy<n ; wy++ ) for( int wz=0 ; wz<n ; wz++ ) if( yzUsed[wy*n+wz] )
								sum += (Real)( vx * yz[wy*n+wz] ) * lowValues[ lowX + wx + wy*lowStride[1] + wz*lowStride[2] ];
						}
						row[ix] = add ? row[ix] + sum : sum;
					}
				}
			} , threads , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
		}
	}

	template< unsigned int Dim , class Real >
	Real *FEMTree< Dim , Real >::_AllocateGrid( std::uint64_t count , bool zero )
	{
		if( count>std::numeric_limits< std::size_t >::max()/sizeof(Real) ) SV_ERROR( "Grid too large to allocate: " , count , " values" );
		Real *values = nullptr;
		try{ values = new Real[ (std::size_t)count ]; }
		catch( const std::bad_alloc & ){ SV_ERROR( "Failed to allocate grid of " , count , " values" ); }
		FEMTreeEvaluation::AdviseHugePages( values , (std::size_t)count*sizeof(Real) );
		if( zero ) FEMTreeEvaluation::ZeroGrids( &values , &count , 1 );
		return values;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	bool FEMTree< Dim , Real >::_outsideBasisRange( UIntPack< FEMSigs ... > , const FEMTreeNode *node ) const
	{
		constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
		if( !node ) return true;
		int d , off[Dim];
		depthAndOffset( node , d , off );
		if( d<0 ) return true;
		for( unsigned int a=0 ; a<Dim ; a++ ) if( !FEMSignature< S >::IsValidOffset( d , off[a] ) ) return true;
		return false;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	Real *FEMTree< Dim , Real >::regularGridUpSample( const DenseNodeData< Real , UIntPack< FEMSigs ... > > &coefficients , const int begin[Dim] , const int end[Dim] , int depth ) const
	{
		static_assert( Dim==3 , "Regular grids are three-dimensional" );
		constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
		constexpr unsigned int Degree = FEMSignature< S >::Degree;
		// A fine index with bit b takes the coarse indices p+lo[b] .. p+hi[b].
		static const int lo[2] = { Degree==2 ? -1 : 0 , 0 } , hi[2] = { 0 , 1 };
		const int D = depth<=0 ? _maxDepth : depth;

		struct Level{ int begin[Dim] , end[Dim] , size[Dim] ; std::int64_t stride[Dim]; };
		std::vector< Level > levels( D+1 );
		auto finish = []( Level &l )
		{
			for( unsigned int a=0 ; a<Dim ; a++ ) l.size[a] = std::max< int >( 0 , l.end[a]-l.begin[a] );
			l.stride[0] = 1 , l.stride[1] = l.size[0] , l.stride[2] = (std::int64_t)l.size[0]*l.size[1];
		};
		for( unsigned int a=0 ; a<Dim ; a++ ) levels[D].begin[a] = begin[a] , levels[D].end[a] = end[a];
		finish( levels[D] );
		for( int k=D ; k>=1 ; k-- ) for( unsigned int a=0 ; a<Dim ; a++ )
		{
			const int fb = levels[k].begin[a] , fe = levels[k].end[a];
			levels[k-1].begin[a] = std::max< int >( FEMSignature< S >::Begin( k-1 ) , ( fb>>1 ) + lo[ fb&1 ] );
			levels[k-1].end[a] = std::min< int >( FEMSignature< S >::End( k-1 ) , ( fe>>1 ) + 1 + hi[ fe&1 ] );
			if( a==Dim-1 ) finish( levels[k-1] );
		}
		auto count = []( const Level &l ){ return (std::uint64_t)l.size[0] * (std::uint64_t)l.size[1] * (std::uint64_t)l.size[2]; };

		// The node coefficients of depth k at their offsets, assigned or added.
		// Each offset holds at most one node, so the order does not matter. The
		// nodes lie scattered in memory: blocks of them per iteration, with the
		// nodes a few iterations ahead prefetched, keep many misses in flight.
		auto addNodes = [&]( int k , Real *grid , bool add )
		{
			if( k>_maxDepth ) return;
			const Level &l = levels[k];
			const std::size_t first = (std::size_t)nodesBegin( k ) , last = (std::size_t)nodesEnd( k );
			if( first>=last ) return;
			constexpr std::size_t Block = 2048 , Ahead = 16;
			FEMTreeNode *const *nodes = _sortedNodes.treeNodes;
			const Real *values = coefficients._data;
			ThreadPool::ParallelFor( 0 , ( last-first+Block-1 )/Block , [&]( unsigned int , std::size_t b )
			{
				const std::size_t bBegin = first + b*Block , bEnd = std::min< std::size_t >( last , bBegin+Block );
				for( std::size_t i=bBegin ; i<bEnd ; i++ )
				{
					if( i+Ahead<bEnd ) SystemDetail::Prefetch( nodes[ i+Ahead ] );
					const FEMTreeNode *node = nodes[i];
					if( _outsideBasisRange( UIntPack< FEMSigs ... >() , node ) ) continue;
					int d , off[Dim];
					depthAndOffset( node , d , off );
					std::int64_t position = 0;
					bool inside = true;
					for( unsigned int a=0 ; a<Dim ; a++ )
					{
						inside = inside && off[a]>=l.begin[a] && off[a]<l.end[a];
						position += (std::int64_t)( off[a]-l.begin[a] ) * l.stride[a];
					}
					if( inside ) grid[position] = add ? grid[position] + values[i] : values[i];
				}
			} , FEMTreeEvaluation::GridThreads( 8*(std::uint64_t)( last-first ) ) , ThreadPool::parallelType , ThreadPool::Static , 1 );
		};
		// Level k is the prolongation of level k-1, assigned (so no level needs
		// zeroing but the first, and a level's pages are first touched by the
		// threads that fill it), plus its nodes' coefficients: the same bits as
		// the coefficients plus the prolongation, as the addition commutes.
		std::unique_ptr< Real[] > grid( _AllocateGrid( count( levels[0] ) , true ) );
		addNodes( 0 , grid.get() , false );
		for( int k=1 ; k<=D ; k++ )
		{
			std::unique_ptr< Real[] > fine( _AllocateGrid( count( levels[k] ) , false ) );
			FEMTreeEvaluation::UpSampleGrid< S >( levels[k-1].begin , levels[k-1].end , levels[k].begin , levels[k].end , k , grid.get() , fine.get() , true , false );
			grid = std::move( fine );
			addNodes( k , grid.get() , true );
		}
		return grid.release();
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_RegularGridUpSample( UIntPack< FEMSigs ... > , const int lowBegin[Dim] , const int lowEnd[Dim] , const int highBegin[Dim] , const int highEnd[Dim] , int highDepth , const Real *lowValues , Real *highValues , bool useStencils )
	{
		static_assert( Dim==3 , "Regular grids are three-dimensional" );
		FEMTreeEvaluation::UpSampleGrid< UIntPack< FEMSigs ... >::First_ >( lowBegin , lowEnd , highBegin , highEnd , highDepth , lowValues , highValues , useStencils , true );
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	Real *FEMTree< Dim , Real >::regularGridEvaluate( const DenseNodeData< Real , UIntPack< FEMSigs ... > > &coefficients , int &res , bool primal ) const
	{
		static_assert( Dim==3 , "Regular grids are three-dimensional" );
		constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
		constexpr int Degree = (int)FEMSignature< S >::Degree;
		const int d = _maxDepth;
		const int B = FEMSignature< S >::Begin( d ) , E = FEMSignature< S >::End( d );
		const std::int64_t R = E-B;
		const int begin[] = { B , B , B } , end[] = { E , E , E };
		Real *grid = regularGridUpSample( coefficients , begin , end , d );

		res = primal ? ( 1<<d ) + 1 : ( 1<<d );
		const std::uint64_t r = (std::uint64_t)res , count = r*r*r;
		// Every sample is assigned below: no zeroing.
		Real *values = _AllocateGrid( count , false );

		typename BSplineEvaluationData< S >::template CenterEvaluator< 0 >::Evaluator centerEvaluator;
		typename BSplineEvaluationData< S >::template CornerEvaluator< 0 >::Evaluator cornerEvaluator;
		centerEvaluator.set( d ) , cornerEvaluator.set( d );
		const EvaluationData::CenterEvaluator &center = centerEvaluator;
		const EvaluationData::CornerEvaluator &corner = cornerEvaluator;
		auto v = [&]( int f , int m ){ return primal ? corner.value( f , m , 0 ) : center.value( f , m , 0 ); };

		// Functions m+s .. m+s+n-1 can be non-zero at sample m.
		const int s = Degree==2 ? -1 : 0;
		const int n = primal ? Degree : Degree+1;
		const int m = ( 1<<d )>>1;
		std::vector< Real > weights( n*n*n );
		std::vector< std::int64_t > offsets( n*n*n );
		for( int i=0 ; i<n ; i++ ) for( int j=0 ; j<n ; j++ ) for( int k=0 ; k<n ; k++ )
		{
			weights[ ( i*n + j )*n + k ] = (Real)( ( ( 1.0 * v( m+s+i , m ) ) * v( m+s+j , m ) ) * v( m+s+k , m ) );
			offsets[ ( i*n + j )*n + k ] = ( s+i-B ) + ( s+j-B )*R + ( s+k-B )*R*R;
		}
		auto inside = [&]( int a ){ return B<=a+s && a+s+n<E; };

		// One row of x per iteration: no divisions per sample, and threads write
		// whole rows. The interior run [B-s, E-s-n) of a row is summed term by
		// term over the run, which the compiler vectorises; each sample still
		// sums its terms in window order.
		ThreadPool::ParallelFor( 0 , (std::size_t)( r*r ) , [&]( unsigned int , std::size_t row )
		{
			const int a[] = { 0 , (int)( row%r ) , (int)( row/r ) };
			const bool interiorYZ = inside( a[1] ) && inside( a[2] );
			const std::int64_t rowBase = (std::int64_t)a[1]*R + (std::int64_t)a[2]*R*R;
			Real *out = values + row*r;
			const int xBegin = interiorYZ ? std::clamp( B-s , 0 , res ) : 0 , xEnd = interiorYZ ? std::clamp( E-s-n , xBegin , res ) : 0;
			if( xEnd>xBegin )
			{
				std::fill( out+xBegin , out+xEnd , (Real)0 );
				for( int e=0 ; e<n*n*n ; e++ ) FEMTreeEvaluation::AddScaled( out+xBegin , grid + rowBase + offsets[e] + xBegin , weights[e] , (std::size_t)( xEnd-xBegin ) );
			}
			for( int x=0 ; x<res ; x++ )
			{
				if( x>=xBegin && x<xEnd ) continue;
				const std::int64_t base = rowBase + x;
				Real sum = 0;
				for( int i=0 ; i<n ; i++ )
				{
					const int fx = x+s+i;
					if( fx<B || fx>=E ) continue;
					const double px = 1.0 * v( fx , x );
					for( int j=0 ; j<n ; j++ )
					{
						const int fy = a[1]+s+j;
						if( fy<B || fy>=E ) continue;
						const double pxy = px * v( fy , a[1] );
						for( int k=0 ; k<n ; k++ )
						{
							const int fz = a[2]+s+k;
							if( fz<B || fz>=E ) continue;
							const double prod = pxy * v( fz , a[2] );
							sum = sum + (Real)prod * grid[ base + ( s+i-B ) + ( s+j-B )*R + ( s+k-B )*R*R ];
						}
					}
				}
				out[x] = sum;
			}
		} , FEMTreeEvaluation::GridThreads( count ) );
		delete[] grid;
		return values;
	}
}
