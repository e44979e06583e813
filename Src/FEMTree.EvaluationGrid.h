// The solution on a regular grid: the coefficients of all depths rewritten as
// one dense grid of coefficients of a single depth (level by level, each
// level's node coefficients plus the prolongation of the previous level), and
// the samples of that expansion at the cell centres or corners of the depth.
// Sizes and positions are 64-bit throughout. Included by FEMTree.h.
#pragma once

#include <algorithm>
#include <atomic>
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

		// Planes [0, count) shared out among workers as runs of consecutive
		// planes: each worker starts on its own equal run and takes its planes
		// in order; one that runs out takes the upper half of the longest run
		// left. A worker so makes again the coarse planes it starts from only
		// when it starts or steals (a few times per loop, not once per block),
		// and a worker late to its core has its run taken by the others.
		class GridRuns
		{
			// The shortest run that is split; the thief takes the shorter half.
			// A run of two is split too: the thief's new start costs less than
			// the plane it takes off the owner's end, now that no plane of the
			// grid costs several times the others.
			static constexpr std::uint64_t MinSteal = 2;
			// begin<<32 | end; the owner moves begin up, a thief moves end down.
			struct alignas( 64 ) Run{ std::atomic< std::uint64_t > range{ 0 }; };
			std::unique_ptr< Run[] > _runs;
			unsigned int _workers;
			static std::uint64_t _Pack( std::uint64_t begin , std::uint64_t end ){ return ( begin<<32 ) | end; }
		public:
			GridRuns( std::size_t count , unsigned int workers ) : _runs( new Run[ std::max( 1u , workers ) ] ) , _workers( std::max( 1u , workers ) )
			{
				if( count>=( std::uint64_t(1)<<32 ) ) SV_ERROR( "Too many grid planes: " , count );
				for( unsigned int w=0 ; w<_workers ; w++ ) _runs[w].range.store( _Pack( (std::uint64_t)count*w/_workers , (std::uint64_t)count*(w+1)/_workers ) , std::memory_order_relaxed );
			}
			unsigned int workers( void ) const { return _workers; }

			// The next plane of worker w, false when no plane is left to anyone.
			bool next( unsigned int w , std::size_t &plane )
			{
				std::atomic< std::uint64_t > &own = _runs[w].range;
				std::uint64_t r = own.load( std::memory_order_acquire );
				while( ( r>>32 )<( r&0xffffffffu ) )
					if( own.compare_exchange_weak( r , r + ( std::uint64_t(1)<<32 ) , std::memory_order_acq_rel , std::memory_order_acquire ) ){ plane = (std::size_t)( r>>32 ) ; return true; }
				// Out of planes: no other worker writes this run until it holds planes again.
				for( ;; )
				{
					unsigned int victim = _workers;
					std::uint64_t longest = 0 , v = 0;
					for( unsigned int i=0 ; i<_workers ; i++ )
					{
						const std::uint64_t x = _runs[i].range.load( std::memory_order_acquire ) , b = x>>32 , e = x&0xffffffffu;
						if( b<e && e-b>longest ) longest = e-b , victim = i , v = x;
					}
					if( victim==_workers ) return false;
					const std::uint64_t b = v>>32 , e = v&0xffffffffu;
					// Left to their owners: the thief's new start would cost more than it takes off the end.
					if( longest<MinSteal ) return false;
					const std::uint64_t middle = e - ( e-b )/2;
					if( _runs[victim].range.compare_exchange_strong( v , _Pack( b , middle ) , std::memory_order_acq_rel , std::memory_order_acquire ) )
					{
						own.store( _Pack( middle+1 , e ) , std::memory_order_release );
						plane = (std::size_t)middle;
						return true;
					}
				}
			}
		};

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
		// highDepth): the tables are set up once, then any fine z plane can be
		// made on its own, assigned or added to what the plane holds. A plane's
		// bits do not depend on which planes are made with it, so the whole box
		// and a plane made alone agree.
		template< unsigned int S , typename Real >
		class GridUpSampler
		{
			static constexpr int Degree = (int)FEMSignature< S >::Degree;
			// Window width n and shift W: coarse index q sits at window position q-p+W.
			static constexpr int n = Degree+1 , W = Degree==2 ? 1 : 0;
			// Per child corner, the used window positions with their stencil entries
			// (in Real, as they are used), their window z positions and their
			// offsets in a coarse plane relative to the parent's base position.
			struct ChildList{ unsigned int count ; Real weight[n*n*n] ; int lowPlane[n*n*n] ; std::int64_t elementOffset[n*n*n]; };
			// Per axis and fine index: the parent, the child bit, whether the axis
			// allows the stencils, and per window position whether the coarse index
			// is used and lies in the box, with its 1-D up-sampling weight.
			struct Axis{ std::vector< int > parent , bit ; std::vector< char > interior , used ; std::vector< double > weight; };

			bool _active = false;
			int _highSize[3] = { 0 , 0 , 0 } , _lowBegin[3] = { 0 , 0 , 0 };
			std::int64_t _lowStride[3] = { 0 , 0 , 0 } , _highStride[3] = { 0 , 0 , 0 } , _lowOrigin = 0;
			ChildList _lists[8];
			Axis _axes[3];
			// Per child bit along x, the run [begin, end) (step 2) of fine x indices of
			// that bit taking the stencils; their parents are consecutive.
			int _runBegin[2] = { 0 , 0 } , _runEnd[2] = { 0 , 0 };
			// The fine x indices outside both runs, in order.
			std::vector< int > _outsideRuns;
			// Whether each run's points have the same x weights and used window
			// positions, bit for bit: the rows of boundary y or z then take the
			// runs too.
			bool _uniformRuns = false;
		public:
			GridUpSampler( const int lowBegin[3] , const int lowEnd[3] , const int highBegin[3] , const int highEnd[3] , int highDepth , bool useStencils )
			{
				static const int lo[2] = { Degree==2 ? -1 : 0 , 0 } , hi[2] = { 0 , 1 };
				if( highDepth<1 ) return;

				using Prolongation = FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > >;
				Prolongation F;
				F.setDepth( highDepth );
				typename Prolongation::DownSampleStencils stencils;
				F.setStencils( stencils );

				int lowSize[3];
				for( unsigned int a=0 ; a<3 ; a++ ) lowSize[a] = std::max< int >( 0 , lowEnd[a]-lowBegin[a] ) , _highSize[a] = std::max< int >( 0 , highEnd[a]-highBegin[a] ) , _lowBegin[a] = lowBegin[a];
				_lowStride[0] = 1 , _lowStride[1] = lowSize[0] , _lowStride[2] = (std::int64_t)lowSize[0]*lowSize[1];
				_highStride[0] = 1 , _highStride[1] = _highSize[0] , _highStride[2] = (std::int64_t)_highSize[0]*_highSize[1];

				for( int c=0 ; c<8 ; c++ )
				{
					ChildList &list = _lists[c];
					list.count = 0;
					int start[3] , end[3];
					for( unsigned int a=0 ; a<3 ; a++ ){ const int b = ( c>>a )&1 ; start[a] = lo[b]+W , end[a] = hi[b]+W+1; }
					for( int i=start[0] ; i<end[0] ; i++ ) for( int j=start[1] ; j<end[1] ; j++ ) for( int k=start[2] ; k<end[2] ; k++ )
					{
						list.weight[ list.count ] = (Real)stencils[c][ ( i*n + j )*n + k ];
						list.lowPlane[ list.count ] = k;
						list.elementOffset[ list.count ] = ( i-W-lowBegin[0] )*_lowStride[0] + ( j-W-lowBegin[1] )*_lowStride[1];
						list.count++;
					}
				}
				// Parents that may take the stencils (k the fine depth).
				const int interiorBegin = Degree==2 ? 3 : 2;
				const int interiorEnd = Degree==2 ? ( 1<<( highDepth-1 ) ) - 3 : ( 1<<( highDepth-1 ) ) - 1;
				if( !_highSize[0] || !_highSize[1] || !_highSize[2] ) return;
				_active = true;

				for( unsigned int a=0 ; a<3 ; a++ )
				{
					Axis &x = _axes[a];
					const std::size_t size = (std::size_t)_highSize[a];
					x.parent.resize( size ) , x.bit.resize( size ) , x.interior.resize( size ) , x.used.resize( size*n ) , x.weight.resize( size*n );
					for( int i=0 ; i<_highSize[a] ; i++ )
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
				for( int b=0 ; b<2 ; b++ )
				{
					int first = -1 , last = -1;
					for( int i=0 ; i<_highSize[0] ; i++ ) if( _axes[0].bit[i]==b && _axes[0].interior[i] ){ if( first<0 ) first = i ; last = i; }
					bool whole = first>=0;
					for( int i=first ; whole && i<=last ; i+=2 ) whole = _axes[0].interior[i];
					if( whole ) _runBegin[b] = first , _runEnd[b] = last+2;
				}
				for( int i=0 ; i<_highSize[0] ; i++ ) if( !( i>=_runBegin[ _axes[0].bit[i] ] && i<_runEnd[ _axes[0].bit[i] ] ) ) _outsideRuns.push_back( i );
				_uniformRuns = true;
				for( int b=0 ; b<2 ; b++ ) for( int i=_runBegin[b] ; i<_runEnd[b] ; i+=2 )
				{
					const std::size_t f = (std::size_t)_runBegin[b]*n , e = (std::size_t)i*n;
					_uniformRuns = _uniformRuns && !std::memcmp( &_axes[0].weight[e] , &_axes[0].weight[f] , sizeof(double)*n ) && !std::memcmp( &_axes[0].used[e] , &_axes[0].used[f] , n );
				}
				_lowOrigin = lowBegin[0]*_lowStride[0] + lowBegin[1]*_lowStride[1];
			}

			// False when there is nothing to make (fine depth below 1, or an empty box).
			bool active( void ) const { return _active; }
			std::size_t planes( void ) const { return (std::size_t)_highSize[2]; }
			std::size_t planeSize( void ) const { return (std::size_t)_highSize[0]*_highSize[1]; }
			// The scratch entries that plane() needs.
			std::size_t scratchSize( void ) const { return 2*( (std::size_t)_highSize[0]/2 + 1 ); }

			// Fine plane iz of the box (plane points to its first value), x
			// innermost, from the coarse grid held whole.
			void plane( std::size_t iz , const Real *lowValues , Real *plane , bool add , Real *scratch ) const
			{
				this->plane( iz , [&]( int q ){ return lowValues + ( q-_lowBegin[2] )*_lowStride[2]; } , plane , add , scratch );
			}
			// The same from coarse planes one at a time: lowPlane( q ) gives the
			// coarse plane of z index q, asked for in increasing q, at most two for
			// one fine plane; all of them are read after the last is given.
			// A fine point sums its terms in list order (stencils) or window order
			// (x, y, z; the weight the product x·(y·z) of the 1-D weights). The
			// stencil runs go term by term over a whole run, which the compiler
			// vectorises without changing any sum.
			template< typename LowPlane , typename = std::enable_if_t< !std::is_convertible_v< LowPlane , const Real * > > >
			void plane( std::size_t iz , LowPlane &&lowPlane , Real *plane , bool add , Real *scratch ) const
			{
				// Assigning or adding fixed at compile time keeps the stores' loops free of it.
				if( add ) _plane< true >( iz , lowPlane , plane , scratch );
				else      _plane< false >( iz , lowPlane , plane , scratch );
			}
		private:
			template< bool add , typename LowPlane >
			void _plane( std::size_t iz , LowPlane &lowPlane , Real *plane , Real *scratch ) const
			{
				const Real *lowPlanes[n];
				for( int w=0 ; w<n ; w++ ) lowPlanes[w] = _axes[2].used[ iz*n+w ] ? lowPlane( _axes[2].parent[iz]+w-W ) : nullptr;
				double yz[n*n];
				bool yzUsed[n*n];
				for( int iy=0 ; iy<_highSize[1] ; iy++ )
				{
					const std::int64_t lowY = _axes[1].parent[iy]*_lowStride[1];
					Real *row = plane + (std::int64_t)iy*_highStride[1];
					const bool interiorYZ = _axes[1].interior[iy] && _axes[2].interior[iz];
					for( int wy=0 ; wy<n ; wy++ ) for( int wz=0 ; wz<n ; wz++ )
					{
						yz[wy*n+wz] = _axes[1].weight[ (std::size_t)iy*n+wy ] * _axes[2].weight[ iz*n+wz ];
						yzUsed[wy*n+wz] = _axes[1].used[ (std::size_t)iy*n+wy ] && _axes[2].used[ iz*n+wz ];
					}
					const bool runs = interiorYZ || _uniformRuns;
					if( runs )
					{
						// Each bit's run summed into its own half of the scratch, then
						// stored; two runs of one length side by side are stored
						// interleaved, in one pass the compiler vectorises.
						Real *sums[2] = { scratch , scratch + scratchSize()/2 };
						for( int b=0 ; b<2 ; b++ ) if( _runEnd[b]>_runBegin[b] )
						{
							const std::size_t count = (std::size_t)( _runEnd[b]-_runBegin[b] )/2;
							if( interiorYZ )
							{
								const ChildList &list = _lists[ b | ( _axes[1].bit[iy]<<1 ) | ( _axes[2].bit[iz]<<2 ) ];
								const std::int64_t base = lowY + _axes[0].parent[ _runBegin[b] ];
								SetScaled( sums[b] , lowPlanes[ list.lowPlane[0] ] + base + list.elementOffset[0] , list.weight[0] , count );
								for( unsigned int e=1 ; e<list.count ; e++ ) AddScaled( sums[b] , lowPlanes[ list.lowPlane[e] ] + base + list.elementOffset[e] , list.weight[e] , count );
								continue;
							}
							// A boundary row: the points' own terms in window order, the
							// x weights those of every point of the run.
							const int ix = _runBegin[b];
							const std::int64_t lowX = lowY - _lowOrigin + _axes[0].parent[ix] - W*( _lowStride[0] + _lowStride[1] );
							bool first = true;
							for( int wx=0 ; wx<n ; wx++ ) if( _axes[0].used[ (std::size_t)ix*n+wx ] )
							{
								const double vx = _axes[0].weight[ (std::size_t)ix*n+wx ];
								for( int wy=0 ; wy<n ; wy++ ) for( int wz=0 ; wz<n ; wz++ ) if( yzUsed[wy*n+wz] )
								{
									const Real *in = lowPlanes[wz] + lowX + wx + wy*_lowStride[1];
									if( first ) SetScaled( sums[b] , in , (Real)( vx * yz[wy*n+wz] ) , count ) , first = false;
									else AddScaled( sums[b] , in , (Real)( vx * yz[wy*n+wz] ) , count );
								}
							}
							if( first ) std::fill( sums[b] , sums[b]+count , (Real)0 );
						}
						const int first = _runBegin[0]<_runBegin[1] ? 0 : 1;
						if( _runEnd[0]>_runBegin[0] && _runEnd[1]>_runBegin[1] && _runBegin[1-first]==_runBegin[first]+1 && _runEnd[1-first]==_runEnd[first]+1 )
						{
							const std::size_t count = (std::size_t)( _runEnd[first]-_runBegin[first] )/2;
							const Real *__restrict even = sums[first] , *__restrict odd = sums[1-first];
							Real *__restrict out = row + _runBegin[first];
							for( std::size_t j=0 ; j<count ; j++ )
							{
								out[2*j  ] = add ? out[2*j  ] + even[j] : even[j];
								out[2*j+1] = add ? out[2*j+1] + odd[j] : odd[j];
							}
						}
						else for( int b=0 ; b<2 ; b++ ) if( _runEnd[b]>_runBegin[b] )
						{
							const std::size_t count = (std::size_t)( _runEnd[b]-_runBegin[b] )/2;
							for( std::size_t j=0 ; j<count ; j++ ) row[ _runBegin[b] + 2*j ] = add ? row[ _runBegin[b] + 2*j ] + sums[b][j] : sums[b][j];
						}
					}
					const std::size_t others = runs ? _outsideRuns.size() : (std::size_t)_highSize[0];
					for( std::size_t o=0 ; o<others ; o++ )
					{
						const int ix = runs ? _outsideRuns[o] : (int)o;
						const std::int64_t lowX = lowY - _lowOrigin + _axes[0].parent[ix] - W*( _lowStride[0] + _lowStride[1] );
						Real sum = 0;
						for( int wx=0 ; wx<n ; wx++ ) if( _axes[0].used[ (std::size_t)ix*n+wx ] )
						{
							const double vx = _axes[0].weight[ (std::size_t)ix*n+wx ];
							for( int wy=0 ; wy<n ; wy++ ) for( int wz=0 ; wz<n ; wz++ ) if( yzUsed[wy*n+wz] )
								sum += (Real)( vx * yz[wy*n+wz] ) * lowPlanes[wz][ lowX + wx + wy*_lowStride[1] ];
						}
						row[ix] = add ? row[ix] + sum : sum;
					}
				}
			}

		public:
			// The whole fine box, one z plane per iteration so that threads write
			// apart (x slabs would share every cache line of the fine grid); then
			// plane( iz , values ) on each plane while it is still in cache.
			void operator()( const Real *lowValues , Real *highValues , bool add ) const { (*this)( lowValues , highValues , add , []( std::size_t , Real * ){} ); }
			template< typename Then >
			void operator()( const Real *lowValues , Real *highValues , bool add , Then &&then ) const
			{
				if( !_active ) return;
				const unsigned int threads = GridThreads( (std::uint64_t)planeSize()*planes() );
				const std::size_t scratch = scratchSize();
				std::vector< Real > scratches( (std::size_t)std::max( 1u , threads )*scratch );
				ThreadPool::ParallelFor( 0 , planes() , [&]( unsigned int t , std::size_t iz )
				{
					Real *values = highValues + (std::int64_t)iz*_highStride[2];
					plane( iz , lowValues , values , add , scratches.data() + (std::size_t)t*scratch );
					then( iz , values );
				} , threads , ThreadPool::parallelType , ThreadPool::scheduleType , 1 );
			}
		};

		// The boxes of the levels 0..D of an up-sampling to depth D: level D the
		// box asked for, each coarser one the box its finer one reads, clamped
		// to the signature's function range.
		struct GridLevel
		{
			int begin[3] , end[3] , size[3];
			std::int64_t stride[3];
			std::uint64_t count( void ) const { return (std::uint64_t)size[0] * (std::uint64_t)size[1] * (std::uint64_t)size[2]; }
		};
		template< unsigned int S >
		std::vector< GridLevel > GridLevels( const int begin[3] , const int end[3] , int D )
		{
			constexpr unsigned int Degree = FEMSignature< S >::Degree;
			// A fine index with bit b takes the coarse indices p+lo[b] .. p+hi[b].
			static const int lo[2] = { Degree==2 ? -1 : 0 , 0 } , hi[2] = { 0 , 1 };
			std::vector< GridLevel > levels( D+1 );
			auto finish = []( GridLevel &l )
			{
				for( unsigned int a=0 ; a<3 ; a++ ) l.size[a] = std::max< int >( 0 , l.end[a]-l.begin[a] );
				l.stride[0] = 1 , l.stride[1] = l.size[0] , l.stride[2] = (std::int64_t)l.size[0]*l.size[1];
			};
			for( unsigned int a=0 ; a<3 ; a++ ) levels[D].begin[a] = begin[a] , levels[D].end[a] = end[a];
			finish( levels[D] );
			for( int k=D ; k>=1 ; k-- )
			{
				for( unsigned int a=0 ; a<3 ; a++ )
				{
					const int fb = levels[k].begin[a] , fe = levels[k].end[a];
					levels[k-1].begin[a] = std::max< int >( FEMSignature< S >::Begin( k-1 ) , ( fb>>1 ) + lo[ fb&1 ] );
					levels[k-1].end[a] = std::min< int >( FEMSignature< S >::End( k-1 ) , ( fe>>1 ) + 1 + hi[ fe&1 ] );
				}
				finish( levels[k-1] );
			}
			return levels;
		}

		// The node coefficients of depth k at their offsets in the level's grid,
		// assigned or added. Each offset holds at most one node, so the order does
		// not matter. Nodes [first, last) of the sorted table, all of local depth
		// k; the nodes lie scattered in memory, so those a few ahead are
		// prefetched.
		template< unsigned int S , typename Tree , typename Real >
		void AddNodeRange( const Tree &tree , const Real *values , const GridLevel &l , int k , std::size_t first , std::size_t last , Real *grid , bool add )
		{
			constexpr std::size_t Ahead = 16;
			const auto *const *nodes = tree._sortedNodes.treeNodes;
			// The local offsets, as depthAndOffset gives them at local depth k.
			const int shift = tree._depthOffset ? 1<<( k+tree._depthOffset-1 ) : 0;
			for( std::size_t i=first ; i<last ; i++ )
			{
				if( i+Ahead<last ) SystemDetail::Prefetch( nodes[ i+Ahead ] );
				const auto *node = nodes[i];
				// What _outsideBasisRange tests, with one look at the node.
				if( !node ) continue;
				std::int64_t position = 0;
				bool inside = true;
				for( unsigned int a=0 ; a<3 ; a++ )
				{
					const int off = (int)node->offset[a] - shift;
					inside = inside && FEMSignature< S >::IsValidOffset( k , off ) && off>=l.begin[a] && off<l.end[a];
					position += (std::int64_t)( off-l.begin[a] ) * l.stride[a];
				}
				if( inside ) grid[position] = add ? grid[position] + values[i] : values[i];
			}
		}

		// The nodes of depth k of the plane of function index z alone: the sorted
		// table holds the nodes of a depth slice by slice along z.
		template< unsigned int S , typename Tree , typename Real >
		void AddPlaneNodes( const Tree &tree , const Real *values , const GridLevel &l , int k , int z , Real *plane , bool add )
		{
			if( k>tree._maxDepth ) return;
			const int depth = k + tree._depthOffset;
			const int slice = z + ( tree._depthOffset ? 1<<( depth-1 ) : 0 );
			if( depth<0 || slice<0 || slice>=( 1<<depth ) ) return;
			// The plane is the grid with z fixed: its z term is taken off.
			AddNodeRange< S >( tree , values , l , k , (std::size_t)tree._sortedNodes.begin( depth , slice ) , (std::size_t)tree._sortedNodes.end( depth , slice ) , plane - (std::int64_t)( z-l.begin[2] )*l.stride[2] , add );
		}

		// The up-sampled grid of level `last` of the levels (the caller frees it).
		// Level k is the prolongation of level k-1, assigned (so no level needs
		// zeroing but the first, and a level's pages are first touched by the
		// threads that fill it), plus its nodes' coefficients, added plane by
		// plane right after the plane is made: the same bits as the coefficients
		// plus the prolongation, as the addition commutes.
		template< unsigned int S , typename Tree , typename Real >
		Real *UpSampleLevels( const Tree &tree , const Real *values , const std::vector< GridLevel > &levels , int last )
		{
			std::unique_ptr< Real[] > grid( Tree::_AllocateGrid( levels[0].count() , true ) );
			if( tree._maxDepth>=0 ) AddNodeRange< S >( tree , values , levels[0] , 0 , (std::size_t)tree.nodesBegin( 0 ) , (std::size_t)tree.nodesEnd( 0 ) , grid.get() , false );
			for( int k=1 ; k<=last ; k++ )
			{
				const GridLevel &l = levels[k];
				std::unique_ptr< Real[] > fine( Tree::_AllocateGrid( l.count() , false ) );
				GridUpSampler< S , Real >( levels[k-1].begin , levels[k-1].end , l.begin , l.end , k , true )( grid.get() , fine.get() , false , [&]( std::size_t iz , Real *plane )
				{
					AddPlaneNodes< S >( tree , values , l , k , (int)iz+l.begin[2] , plane , true );
				} );
				grid = std::move( fine );
			}
			return grid.release();
		}

		// The levels first..top of an up-sampling made plane by plane as they are
		// asked for, from the grid of level first-1 held whole (none when first
		// is 0): a plane of level k is the prolongation of the two or fewer
		// planes of level k-1 it reads, plus its nodes' coefficients, so no level
		// from first on is ever held whole. Each thread keeps, per level, a ring
		// of the last planes it made; a plane has the same bits however it was
		// reached, so threads, runs and rings change no value.
		template< unsigned int S , typename Tree , typename Real >
		class GridPlanes
		{
			// Levels whose whole grid holds fewer values than this are made whole:
			// making them again in every block would cost more than it saves.
			static constexpr std::uint64_t SmallLevel = std::uint64_t(1)<<12;
			const Tree &_tree;
			const Real *_values;
			const std::vector< GridLevel > &_levels;
			int _first , _top;
			std::unique_ptr< Real[] > _whole;
			// Index k-max(first,1): the prolongation into level k.
			std::vector< std::unique_ptr< GridUpSampler< S , Real > > > _upSamplers;
			const GridUpSampler< S , Real > &_upSampler( int k ) const { return *_upSamplers[ k-std::max( _first , 1 ) ]; }
			std::size_t _planeSize( int k ) const { return (std::size_t)_levels[k].size[0]*_levels[k].size[1]; }
		public:
			// One thread's rings, levels first..top, and each level's scratch.
			struct Ring{ std::unique_ptr< Real[] > planes ; int slots = 0 ; std::int64_t begin = 0 , end = 0 ; std::vector< Real > scratch; };
			using Rings = std::vector< Ring >;

			GridPlanes( const Tree &tree , const Real *values , const std::vector< GridLevel > &levels , int top ) : _tree( tree ) , _values( values ) , _levels( levels ) , _top( top )
			{
				_first = 0;
				while( _first<top && levels[_first].count()<SmallLevel ) _first++;
				if( _first>=1 ) _whole.reset( UpSampleLevels< S >( tree , values , levels , _first-1 ) );
				for( int k=std::max( _first , 1 ) ; k<=top ; k++ ) _upSamplers.emplace_back( new GridUpSampler< S , Real >( levels[k-1].begin , levels[k-1].end , levels[k].begin , levels[k].end , k , true ) );
			}

			// The calling thread's rings: topSlots planes of the top level (none
			// when its planes are only made into the caller's memory), two of the
			// others, allocated (and first touched) by the thread that uses them.
			Rings rings( int topSlots ) const
			{
				Rings rings( _top-_first+1 );
				for( int k=_first ; k<=_top ; k++ )
				{
					Ring &ring = rings[k-_first];
					ring.slots = k<_top ? 2 : topSlots;
					if( ring.slots ) ring.planes.reset( new Real[ (std::size_t)ring.slots*_planeSize( k ) ] );
					if( k>=1 ) ring.scratch.resize( _upSampler( k ).scratchSize() );
				}
				return rings;
			}

			// Plane iz of the box of level k (first <= k <= top), made into plane.
			void make( Rings &rings , int k , std::int64_t iz , Real *plane ) const
			{
				const GridLevel &l = _levels[k];
				if( !_planeSize( k ) ) return;
				if( k==0 ) std::fill( plane , plane+_planeSize( k ) , (Real)0 );
				else
				{
					const GridLevel &low = _levels[k-1];
					auto lowPlane = [&]( int q ) -> const Real *
					{
						const std::int64_t j = q-low.begin[2];
						return k-1<_first ? _whole.get() + j*low.stride[2] : get( rings , k-1 , j );
					};
					_upSampler( k ).plane( (std::size_t)iz , lowPlane , plane , false , rings[k-_first].scratch.data() );
				}
				AddPlaneNodes< S >( _tree , _values , l , k , (int)iz+l.begin[2] , plane , k>=1 );
			}

			// Plane iz of level k from the thread's ring, made if it is not there.
			// Asked for in increasing iz (a fresh start at any other), so a ring
			// of the planes one fine plane reads is enough.
			// Kept out of line: inlined into the sample loop it costs that loop speed.
			__attribute__(( noinline )) const Real *get( Rings &rings , int k , std::int64_t iz ) const
			{
				Ring &ring = rings[k-_first];
				Real *plane = ring.planes.get() + (std::size_t)( iz%ring.slots )*_planeSize( k );
				if( iz>=ring.begin && iz<ring.end ) return plane;
				if( iz!=ring.end ) ring.begin = ring.end = iz;
				make( rings , k , iz , plane );
				ring.end = iz+1 , ring.begin = std::max< std::int64_t >( ring.begin , ring.end-ring.slots );
				return plane;
			}
		};
	}

	template< unsigned int Dim , class Real >
	Real *FEMTree< Dim , Real >::_AllocateGrid( std::uint64_t count , bool zero )
	{
		if( count>std::numeric_limits< std::size_t >::max()/sizeof(Real) ) SV_ERROR( "Grid too large to allocate: " , count , " values" );
		Real *values = nullptr;
		try{ values = FEMTreeEvaluation::NewHugePageArray< Real >( (std::size_t)count ); }
		catch( const std::bad_alloc & ){ SV_ERROR( "Failed to allocate grid of " , count , " values" ); }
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
		const int D = depth<=0 ? _maxDepth : depth;
		const std::vector< FEMTreeEvaluation::GridLevel > levels = FEMTreeEvaluation::GridLevels< S >( begin , end , D );
		const FEMTreeEvaluation::GridPlanes< S , FEMTree , Real > planes( *this , coefficients._data , levels , D );
		// The planes of depth D are made straight into the returned grid, in
		// runs of consecutive planes, so that its pages are first touched by
		// the thread that fills them, apart from the other threads' pages.
		const FEMTreeEvaluation::GridLevel &l = levels[D];
		Real *values = _AllocateGrid( l.count() , false );
		const std::size_t count = (std::size_t)std::max( 0 , l.size[2] );
		FEMTreeEvaluation::GridRuns runs( count , FEMTreeEvaluation::GridThreads( l.count() ) );
		ThreadPool::ParallelFor( 0 , runs.workers() , [&]( unsigned int , std::size_t w )
		{
			typename FEMTreeEvaluation::GridPlanes< S , FEMTree , Real >::Rings rings = planes.rings( 0 );
			for( std::size_t iz ; runs.next( (unsigned int)w , iz ) ; ) planes.make( rings , D , (std::int64_t)iz , values + (std::int64_t)iz*l.stride[2] );
		} , runs.workers() , ThreadPool::parallelType , ThreadPool::Static , 1 );
		return values;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_RegularGridUpSample( UIntPack< FEMSigs ... > , const int lowBegin[Dim] , const int lowEnd[Dim] , const int highBegin[Dim] , const int highEnd[Dim] , int highDepth , const Real *lowValues , Real *highValues , bool useStencils )
	{
		static_assert( Dim==3 , "Regular grids are three-dimensional" );
		FEMTreeEvaluation::GridUpSampler< UIntPack< FEMSigs ... >::First_ , Real >( lowBegin , lowEnd , highBegin , highEnd , highDepth , useStencils )( lowValues , highValues , true );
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
			offsets[ ( i*n + j )*n + k ] = ( s+i-B ) + ( s+j-B )*R;
		}
		auto inside = [&]( int a ){ return B<=a+s && a+s+n<E; };
		// The 1-D values of the other samples, v(m+s+i, m) at m*n+i (0 outside
		// [B,E)), fetched once instead of per sample.
		std::vector< double > sampleValues( (std::size_t)res*n , 0. );
		for( int x=0 ; x<res ; x++ ) for( int i=0 ; i<n ; i++ ) if( x+s+i>=B && x+s+i<E ) sampleValues[ (std::size_t)x*n+i ] = v( x+s+i , x );

		// One row of x: no divisions per sample. planes[k] is the coefficient
		// plane of function index z+s+k (null outside [B,E)). The interior run
		// [B-s, E-s-n) of a row is summed term by term over the run, which the
		// compiler vectorises; each sample still sums its terms in window order.
		// The rows of a boundary y or z take the run too when the run's x
		// values are the same at every sample of it (bit for bit): their terms'
		// weights are then those of the samples' own products, in their order,
		// so the run changes no bit of them. Such rows are few, but a boundary
		// z is a whole plane, which summed sample by sample holds up the loop.
		const int runBegin = std::clamp( B-s , 0 , res ) , runEnd = std::clamp( E-s-n , runBegin , res );
		bool uniformRun = runEnd>runBegin;
		for( int x=runBegin ; uniformRun && x<runEnd ; x++ ) uniformRun = !std::memcmp( &sampleValues[ (std::size_t)x*n ] , &sampleValues[ (std::size_t)runBegin*n ] , sizeof(double)*n );
		// The terms of sample (x,y,z) in window order, skipping the functions
		// outside [B,E): term(k, weight, offset in the plane of z+s+k), the
		// weight the double product of the three 1-D values made a Real.
		auto forEachTerm = [&]( int x , int y , int z , auto &&term )
		{
			for( int i=0 ; i<n ; i++ )
			{
				const int fx = x+s+i;
				if( fx<B || fx>=E ) continue;
				const double px = 1.0 * sampleValues[ (std::size_t)x*n+i ];
				for( int j=0 ; j<n ; j++ )
				{
					const int fy = y+s+j;
					if( fy<B || fy>=E ) continue;
					const double pxy = px * sampleValues[ (std::size_t)y*n+j ];
					for( int k=0 ; k<n ; k++ )
					{
						const int fz = z+s+k;
						if( fz<B || fz>=E ) continue;
						term( k , (Real)( pxy * sampleValues[ (std::size_t)z*n+k ] ) , ( s+i-B ) + (std::int64_t)( s+j-B )*R );
					}
				}
			}
		};
		auto evaluateRow = [&]( int y , int z , const Real *const *planes , Real *out )
		{
			const bool interiorYZ = inside( y ) && inside( z );
			const std::int64_t rowBase = (std::int64_t)y*R;
			const bool run = interiorYZ || uniformRun;
			const int xBegin = run ? runBegin : 0 , xEnd = run ? runEnd : 0;
			if( xEnd>xBegin && interiorYZ )
			{
				FEMTreeEvaluation::SetScaled( out+xBegin , planes[0] + rowBase + offsets[0] + xBegin , weights[0] , (std::size_t)( xEnd-xBegin ) );
				for( int e=1 ; e<n*n*n ; e++ ) FEMTreeEvaluation::AddScaled( out+xBegin , planes[ e%n ] + rowBase + offsets[e] + xBegin , weights[e] , (std::size_t)( xEnd-xBegin ) );
			}
			else if( xEnd>xBegin )
			{
				// The terms the samples' own sums take, over the whole run.
				bool first = true;
				forEachTerm( runBegin , y , z , [&]( int k , Real w , std::int64_t offset )
				{
					const Real *in = planes[k] + rowBase + offset + xBegin;
					if( first ) FEMTreeEvaluation::SetScaled( out+xBegin , in , w , (std::size_t)( xEnd-xBegin ) ) , first = false;
					else FEMTreeEvaluation::AddScaled( out+xBegin , in , w , (std::size_t)( xEnd-xBegin ) );
				} );
				if( first ) std::fill( out+xBegin , out+xEnd , (Real)0 );
			}
			// The samples before the run, then those after it.
			const int ranges[2][2] = { { 0 , xBegin } , { xEnd , res } };
			for( const auto &range : ranges ) for( int x=range[0] ; x<range[1] ; x++ )
			{
				const std::int64_t base = rowBase + x;
				Real sum = 0;
				forEachTerm( x , y , z , [&]( int k , Real w , std::int64_t offset ){ sum = sum + w * planes[k][ base + offset ]; } );
				out[x] = sum;
			}
		};

		// No level from the first big one on is held whole: each block of
		// sample planes makes the coefficient planes of depth d it reads, one
		// after the other in a ring of n planes, and those make the planes of
		// the coarser levels they read in rings of their own, with the same bits
		// as the whole grids. Only a few planes per level and block are made
		// twice; the runs of sample planes (split again only when a worker runs
		// out) keep a thread that waits for its core from holding up the rest.
		const std::vector< FEMTreeEvaluation::GridLevel > levels = FEMTreeEvaluation::GridLevels< S >( begin , end , d );
		const FEMTreeEvaluation::GridPlanes< S , FEMTree , Real > coefficientPlanes( *this , coefficients._data , levels , d );
		FEMTreeEvaluation::GridRuns runs( (std::size_t)res , FEMTreeEvaluation::GridThreads( count ) );
		ThreadPool::ParallelFor( 0 , runs.workers() , [&]( unsigned int , std::size_t w )
		{
			typename FEMTreeEvaluation::GridPlanes< S , FEMTree , Real >::Rings rings = coefficientPlanes.rings( n );
			const Real *planes[3] = { nullptr , nullptr , nullptr };
			for( std::size_t z ; runs.next( (unsigned int)w , z ) ; )
			{
				for( int k=0 ; k<n ; k++ )
				{
					const std::int64_t j = (std::int64_t)z+s+k-B;
					planes[k] = j>=0 && j<R ? coefficientPlanes.get( rings , d , j ) : nullptr;
				}
				for( int y=0 ; y<res ; y++ ) evaluateRow( y , (int)z , planes , values + ( (std::uint64_t)z*r + (std::uint64_t)y )*r );
			}
		} , runs.workers() , ThreadPool::parallelType , ThreadPool::Static , 1 );
		return values;
	}
}
