#include "FEMTree.LevelSet.h"

#include <atomic>
#include <bit>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace Sorvane
{
	namespace LevelSetExtraction
	{
		namespace
		{
			thread_local bool _InLoop = false;

			// The one loop the workers serve. Its chunks are split into one share per
			// thread, so that the passes over a slab one after another find each part
			// of it on the thread that touched it last: a thread takes its own share
			// from the front, then helps with the others' from their back. A share's
			// word holds the loop's generation and the share's [front,back) chunks, so
			// a worker that wakes late claims nothing once the generation has moved
			// on, and nobody takes a lock to join a loop. The plain fields are written
			// before the generation is published and rewritten only after every chunk
			// is done; a worker reads them only after claiming a chunk.
			struct _Loop
			{
				static constexpr unsigned int ChunkBits = 20 , GenerationBits = 64-2*ChunkBits;
				static constexpr std::uint64_t ChunkMask = ( std::uint64_t(1)<<ChunkBits ) - 1 , GenerationMask = ( std::uint64_t(1)<<GenerationBits ) - 1;
				static constexpr std::size_t MaxChunks = ChunkMask;
				// Threads beyond this many help without a share of their own.
				static constexpr unsigned int MaxShares = 64;

				struct alignas( 64 ) Share { std::atomic< std::uint64_t > word{ 0 }; };
				Share shares[MaxShares];
				std::atomic< unsigned int > shareCount{ 0 } , threads{ 0 };
				alignas( 64 ) std::atomic< std::size_t > done{ 0 };
				std::size_t begin = 0 , end = 0 , chunk = 1 , chunks = 0;
				LoopWorkers::ChunkFunction function = nullptr;
				const void *context = nullptr;
				std::mutex errorMutex;
				std::exception_ptr error;

				static std::uint64_t Pack( std::uint64_t generation , std::uint64_t front , std::uint64_t back ){ return ( ( generation & GenerationMask )<<( 2*ChunkBits ) ) | ( front<<ChunkBits ) | back; }

				// Claims a chunk of share k of generation `generation`, from its front or
				// its back; false once the share is empty or belongs to another loop.
				bool claim( unsigned int k , std::uint64_t generation , bool front , std::size_t &c )
				{
					std::atomic< std::uint64_t > &word = shares[k].word;
					std::uint64_t w = word.load( std::memory_order_acquire );
					while( true )
					{
						const std::uint64_t f = ( w>>ChunkBits ) & ChunkMask , b = w & ChunkMask;
						if( ( w>>( 2*ChunkBits ) )!=( generation & GenerationMask ) || f>=b ) return false;
						const std::uint64_t n = front ? w + ( std::uint64_t(1)<<ChunkBits ) : w-1;
						if( word.compare_exchange_weak( w , n , std::memory_order_acq_rel , std::memory_order_acquire ) ){ c = static_cast< std::size_t >( front ? f : b-1 ) ; return true; }
					}
				}

				// Takes chunks of generation `generation` until none is left.
				void work( unsigned int thread , std::uint64_t generation )
				{
					// Read before the first claim; a successful claim shows it was this loop's.
					if( thread>=threads.load( std::memory_order_relaxed ) ) return;
					const unsigned int count = shareCount.load( std::memory_order_relaxed );
					if( !count || count>MaxShares ) return;
					auto run = [&]( std::size_t c )
					{
						// Read while this chunk holds the loop open: once it is counted done the
						// caller may set up the next loop.
						const std::size_t b = begin + c*chunk , e = std::min< std::size_t >( b+chunk , end ) , total = chunks;
						try{ function( context , thread , b , e ); }
						catch( ... ){ std::lock_guard< std::mutex > lock( errorMutex ) ; if( !error ) error = std::current_exception(); }
						// The last chunk wakes the caller if it went to sleep on the loop's end.
						if( done.fetch_add( 1 , std::memory_order_release )+1==total ) done.notify_all();
					};
					std::size_t c;
					const unsigned int own = thread % count;
					if( thread<count ) while( claim( own , generation , true , c ) ) run( c );
					for( unsigned int j=1 ; j<=count ; j++ )
					{
						const unsigned int k = ( own+j ) % count;
						while( claim( k , generation , false , c ) ) run( c );
					}
				}
			};

			// Never destroyed: sleeping workers outlive the static destructors.
			struct _Workers
			{
				// A worker spins this many pauses (a quarter of a millisecond here, near
				// what the OpenMP workers spin) for the next loop before it sleeps: most
				// loops of a slice follow one another within microseconds, but the
				// caller's work between some takes longer, and a woken worker comes late
				// to the loop. At a tenth of this the extraction took 4% longer.
				static constexpr unsigned int Spin = 10000;
				std::mutex run;                 // one loop at a time
				_Loop loop;
				std::atomic< std::uint64_t > epoch{ 0 };
				unsigned int count = 0;         // workers started, beside the caller

				void grow( unsigned int workers )
				{
					for( ; count<workers ; count++ ) std::thread( [this]( unsigned int index ){ _work( index ); } , count+1 ).detach();
				}
			private:
				void _work( unsigned int index )
				{
					_InLoop = true;
					std::uint64_t seen = 0;
					while( true )
					{
						seen = ThreadPool::SpinThenWait( epoch , Spin , [&]( std::uint64_t e ){ return e!=seen; } );
						loop.work( index , seen );
					}
				}
			};
			_Workers &_TheWorkers( void ){ static _Workers &workers = *new _Workers(); return workers; }
		}

		void LoopWorkers::Run( std::size_t begin , std::size_t end , std::size_t chunk , unsigned int threads , ChunkFunction function , const void *context )
		{
			if( begin>=end ) return;
			chunk = std::max< std::size_t >( chunk , 1 );
			_Workers &workers = _TheWorkers();
			std::unique_lock< std::mutex > running( workers.run , std::defer_lock );
			if( threads<2 || _InLoop || !running.try_lock() )
			{
				for( std::size_t b=begin ; b<end ; b+=chunk ) function( context , 0 , b , std::min< std::size_t >( b+chunk , end ) );
				return;
			}
			workers.grow( threads-1 );
			// The chunk count fits its bits.
			while( ( end-begin + chunk-1 ) / chunk>_Loop::MaxChunks ) chunk *= 2;
			const std::size_t chunks = ( end-begin + chunk-1 ) / chunk;
			_Loop &loop = workers.loop;
			loop.begin = begin , loop.end = end , loop.chunk = chunk , loop.chunks = chunks , loop.function = function , loop.context = context;
			loop.error = nullptr;
			loop.done.store( 0 , std::memory_order_relaxed );
			loop.threads.store( threads , std::memory_order_relaxed );
			const std::uint64_t generation = workers.epoch.load( std::memory_order_relaxed ) + 1;
			// Shares of consecutive chunks, equal to within one; the rest of the words
			// keep an earlier generation and give nothing.
			const unsigned int shares = static_cast< unsigned int >( std::min< std::size_t >( std::min< unsigned int >( threads , _Loop::MaxShares ) , chunks ) );
			loop.shareCount.store( shares , std::memory_order_relaxed );
			for( unsigned int k=0 ; k<shares ; k++ )
				loop.shares[k].word.store( _Loop::Pack( generation , ( chunks*k ) / shares , ( chunks*(k+1) ) / shares ) , std::memory_order_release );
			Internal::ActiveLoop activeLoop;
			workers.epoch.store( generation , std::memory_order_release );
			workers.epoch.notify_all();
			_InLoop = true;
			loop.work( 0 , generation );
			_InLoop = false;
			// Only chunks already taken are waited for. A wait longer than a spin is
			// a worker that lost its processor while holding a chunk: sleeping leaves
			// this processor idle for the scheduler to hand it, where spinning or
			// yielding keeps it busy for nothing. A shorter spin had the last chunk
			// of many loops wake a sleeping caller.
			ThreadPool::SpinThenWait( loop.done , _Workers::Spin , [&]( std::size_t d ){ return d>=chunks; } );
			if( loop.error )
			{
				std::exception_ptr error = loop.error;
				loop.error = nullptr;
				std::rethrow_exception( error );
			}
		}

		template< bool Slab >
		void _CellIndexData< Slab >::_begin( const SortedTreeNodes< 3 > &sNodes , int depth , int s )
		{
			const int res = 1<<depth;
			auto clamp = [res]( int v ){ return std::min< int >( std::max< int >( v , 0 ) , res ); };
			const int *starts = sNodes.sliceStart[depth];
			const int begin = Slab ? starts[ clamp( s ) ] : starts[ clamp( s-1 ) ];
			const int end = starts[ clamp( s+1 ) ];
			// Slice: the nodes before `middle` lie behind the slice (it is their front face).
			_middle = Slab ? begin : starts[ clamp( s ) ];
			nodeOffset = begin;
			resize( static_cast< std::size_t >( end-begin ) );
			// Each row written by its own node's claim.
			scratch._reserve( size );
		}

		template< bool Slab >
		void _CellIndexData< Slab >::_Cells( const typename ConstNeighborKey::NeighborType &window , int cells[27] )
		{
			for( unsigned int w=0 ; w<27 ; w++ ) cells[w] = IsActiveNode< 3 >( window[w] ) ? window[w]->nodeData.nodeIndex : Inactive;
		}

		std::uint32_t NeighborBits::Of( const Window &window )
		{
			using Cube = HyperCube::Cube< 3 >;
			constexpr unsigned int Center = 13;
			std::uint32_t bits = 0;
			for( unsigned int c=0 ; c<8 ; c++ ) for( unsigned int j=0 ; j<8 ; j++ )
			{
				const unsigned int w = Cube::IncidentCellWindowIndex( Cube::Element< 0 >( c ) , j );
				// Only the cells of the slab itself.
				if( w%3!=1 || !IsActiveLeaf( window[w] ) ) continue;
				if( w==Center ) bits |= Owner( c );
				break;
			}
			for( unsigned int f=0 ; f<6 ; f++ ) if( IsFinerCell( window[ Cube::FaceNeighborWindowIndex( Cube::Element< 2 >( f ) ) ] ) ) bits |= Finer( f );
			return bits;
		}

		namespace
		{
			using Cube = HyperCube::Cube< 3 >;
			// The elements of a node's square, in numbering order: the owner of an
			// element is the active sharing cell at the smallest position.
			template< bool Slab , typename F >
			void _ForEachSquareElement( HyperCube::Direction dir , F &&f )
			{
				using Scratch = _Scratch< 2 , 2 >;
				if constexpr( Slab )
				{
					for( unsigned int k=0 ; k<4 ; k++ ) f( Cube::Element< 1 >( HyperCube::ACROSS , k ) , 0 , k , Scratch::CornerBit( k ) );
					for( unsigned int k=0 ; k<4 ; k++ ) f( Cube::Element< 2 >( HyperCube::ACROSS , k ) , 1 , k , Scratch::EdgeBit( k ) );
					f( Cube::Element< 3 >( 0u ) , 2 , 0 , Scratch::FaceBit );
				}
				else
				{
					for( unsigned int k=0 ; k<4 ; k++ ) f( Cube::Element< 0 >( dir , k ) , 0 , k , Scratch::CornerBit( k ) );
					for( unsigned int k=0 ; k<4 ; k++ ) f( Cube::Element< 1 >( dir , k ) , 1 , k , Scratch::EdgeBit( k ) );
					f( Cube::Element< 2 >( dir , 0 ) , 2 , 0 , Scratch::FaceBit );
				}
			}
		}

		template< bool Slab >
		std::uint16_t _CellIndexData< Slab >::_own( const int *cells , std::size_t i )
		{
			const HyperCube::Direction dir = Slab ? HyperCube::ACROSS : ( static_cast< int >( i )<_middle ? HyperCube::HIGH : HyperCube::LOW );
			std::uint16_t owned = 0;
			_ForEachSquareElement< Slab >( dir , [&]< unsigned int K >( typename Cube::template Element< K > e , unsigned int , unsigned int , std::uint16_t bit )
			{
				const unsigned int p = Cube::IncidentCellIndex( e );
				for( unsigned int j=0 ; j<p ; j++ ) if( cells[ Cube::IncidentCellWindowIndex( e , j ) ]!=Inactive ) return;
				owned |= bit;
			} );
			scratch.owned[ i - static_cast< std::size_t >( nodeOffset ) ] = owned;
			return owned;
		}

		template< bool Slab >
		void _CellIndexData< Slab >::_assign( const int *cells , std::size_t i , std::uint16_t owned , std::size_t next[3] )
		{
			const HyperCube::Direction dir = Slab ? HyperCube::ACROSS : ( static_cast< int >( i )<_middle ? HyperCube::HIGH : HyperCube::LOW );
			int *targets[3] = { _third , _second , _first };
			_ForEachSquareElement< Slab >( dir , [&]< unsigned int K >( typename Cube::template Element< K > e , unsigned int kind , unsigned int , std::uint16_t bit )
			{
				if( !( owned & bit ) ) return;
				const int index = static_cast< int >( next[kind]++ );
				const int stride = kind==2 ? 1 : 4;
				int *target = targets[kind];
				for( unsigned int j=0 ; j<Cube::template IncidentCellCount< K >() ; j++ )
				{
					const int c = cells[ Cube::IncidentCellWindowIndex( e , j ) ];
					if( c!=Inactive ) target[ stride*( c-nodeOffset ) + static_cast< int >( Cube::CoincidentCoIndex( e , j ) ) ] = index;
				}
			} );
		}

		template< bool Slab >
		void _CellIndexData< Slab >::_set( const SortedTreeNodes< 3 > &sNodes , int depth , int s )
		{
			CellIndexTask task;
			if constexpr( Slab ) task.slab = this;
			else task.slice = this;
			task.depth = depth , task.index = s;
			SetCellIndexData( sNodes , { task } );
		}

		template struct _CellIndexData< false >;
		template struct _CellIndexData< true >;

		namespace
		{
			// Blocks of rows of the tables of a step. The claims count each block's
			// owned elements on the fly; a prefix over the blocks of a table gives
			// each block its first indices, and the blocks then number their rows
			// apart, as one count over the table would.
			struct _RankBlocks
			{
				struct Block { std::size_t task = 0 , r0 = 0 , r1 = 0 ; std::atomic< std::size_t > counts[3] = { 0 , 0 , 0 }; };
				// Counts of a thread's current block of one table, added to the block
				// when the thread leaves it: few atomic adds, on separate lines.
				struct alignas( 64 ) Pending { std::size_t block = NoBlock , counts[3] = { 0 , 0 , 0 }; };
				static constexpr std::size_t NoBlock = ~std::size_t(0);

				std::size_t rows = 1;
				std::vector< std::size_t > blockStarts;
				std::unique_ptr< Block[] > blocks;
				std::size_t blockCount = 0 , taskCount = 0;
				std::vector< Pending > pending;

				_RankBlocks( const std::vector< CellIndexTask > &tasks , const std::vector< std::size_t > &starts , unsigned int threads ) : rows( std::max< std::size_t >( RankRowsPerBlock , 1 ) ) , blockStarts( tasks.size()+1 , 0 ) , taskCount( tasks.size() )
				{
					for( std::size_t t=0 ; t<tasks.size() ; t++ ) blockStarts[t+1] = blockStarts[t] + ( starts[t+1]-starts[t] + rows-1 ) / rows;
					blockCount = blockStarts.back();
					blocks.reset( new Block[ blockCount ] );
					for( std::size_t t=0 ; t<tasks.size() ; t++ ) for( std::size_t b=blockStarts[t] ; b<blockStarts[t+1] ; b++ )
						blocks[b].task = t , blocks[b].r0 = ( b-blockStarts[t] )*rows , blocks[b].r1 = std::min< std::size_t >( blocks[b].r0+rows , starts[t+1]-starts[t] );
					pending.resize( static_cast< std::size_t >( threads )*tasks.size() );
				}
				void add( unsigned int thread , std::size_t t , std::size_t r , std::uint16_t owned )
				{
					Pending &p = pending[ thread*taskCount + t ];
					const std::size_t b = blockStarts[t] + r/rows;
					if( p.block!=b ){ flush( p ) ; p.block = b; }
					// A nibble's bit count from a table: without a popcount instruction in
					// the target, std::popcount is a library call for every claim.
					constexpr unsigned char Bits[16] = { 0 , 1 , 1 , 2 , 1 , 2 , 2 , 3 , 1 , 2 , 2 , 3 , 2 , 3 , 3 , 4 };
					p.counts[0] += Bits[ owned & 0x0Fu ];
					p.counts[1] += Bits[ ( owned>>4 ) & 0x0Fu ];
					p.counts[2] += ( owned>>8 ) & 1u;
				}
				void flush( Pending &p )
				{
					if( p.block!=NoBlock ) for( int k=0 ; k<3 ; k++ ) blocks[ p.block ].counts[k].fetch_add( p.counts[k] , std::memory_order_relaxed );
					p.block = NoBlock , p.counts[0] = p.counts[1] = p.counts[2] = 0;
				}
				// After the claims: the counts become each block's first indices and
				// the tables' counts.
				void prefix( const std::vector< CellIndexTask > &tasks )
				{
					for( Pending &p : pending ) flush( p );
					for( std::size_t t=0 ; t<tasks.size() ; t++ )
					{
						std::size_t next[3] = { 0 , 0 , 0 };
						for( std::size_t b=blockStarts[t] ; b<blockStarts[t+1] ; b++ )
							for( int k=0 ; k<3 ; k++ ){ const std::size_t c = blocks[b].counts[k].load( std::memory_order_relaxed ) ; blocks[b].counts[k].store( next[k] , std::memory_order_relaxed ) ; next[k] += c; }
						std::size_t *count = tasks[t].on( []( auto &table ){ return table._count; } );
						for( int k=0 ; k<3 ; k++ ) count[k] = next[k];
					}
				}
			};
		}

		void SetCellIndexData( const SortedTreeNodes< 3 > &sNodes , const std::vector< CellIndexTask > &tasks , std::size_t sizedCount , const std::function< void ( std::size_t ) > &sized , ClaimWindows *windows , const std::vector< NeighborBits::Table > &bitTables , std::size_t earlyCount , const std::function< void ( std::size_t ) > &early )
		{
			auto runSized = [&](){ ParallelForTasks( 0 , earlyCount+sizedCount , [&]( unsigned int , std::size_t j ){ if( j<earlyCount ) early( j ) ; else sized( j-earlyCount ); } ); };
			if( tasks.empty() ) return runSized();
			// Row offsets of the tasks in the joint range of their nodes.
			std::vector< std::size_t > starts( tasks.size()+1 , 0 );
			int maxDepth = 0;
			for( std::size_t t=0 ; t<tasks.size() ; t++ )
			{
				const CellIndexTask &task = tasks[t];
				if( ( task.slice==nullptr )==( task.slab==nullptr ) ) SV_ERROR( "Expected exactly one table per task" );
				task.on( [&]( auto &table ){ table._begin( sNodes , task.depth , task.index ); } );
				starts[t+1] = starts[t] + task.on( []( auto &table ){ return table.size; } );
				maxDepth = std::max< int >( maxDepth , task.depth );
			}
			const std::size_t total = starts.back();
			if( !total ) return runSized();

			// The claims visit each node once for all the tables of its depth that
			// hold it (a step's slice and slab tables overlap): one window per node.
			// A claim depends on the window alone, so the order of tables is free.
			struct Segment { int depth , begin , end , z ; std::vector< std::size_t > tasks; };
			std::vector< Segment > segments;
			std::vector< std::size_t > segmentOf( tasks.size() , 0 );
			{
				std::vector< std::size_t > order( tasks.size() );
				for( std::size_t t=0 ; t<tasks.size() ; t++ ) order[t] = t;
				auto range = [&]( std::size_t t )
				{
					const int b = tasks[t].on( []( auto &table ){ return table.nodeOffset; } );
					return std::pair< int , int >( b , b + static_cast< int >( starts[t+1]-starts[t] ) );
				};
				std::sort( order.begin() , order.end() , [&]( std::size_t a , std::size_t b ){ return std::make_pair( tasks[a].depth , range( a ).first )<std::make_pair( tasks[b].depth , range( b ).first ); } );
				for( std::size_t t : order )
				{
					const auto r = range( t );
					if( r.first>=r.second ) continue;
					if( segments.empty() || segments.back().depth!=tasks[t].depth || segments.back().end<r.first ) segments.push_back( Segment{ tasks[t].depth , r.first , r.second , sNodes.treeNodes[ r.first ]->offset[2] , {} } );
					Segment &g = segments.back();
					g.end = std::max< int >( g.end , r.second );
					g.tasks.push_back( t );
					segmentOf[t] = segments.size()-1;
				}
			}
			std::vector< std::size_t > segmentStarts( segments.size()+1 , 0 );
			for( std::size_t k=0 ; k<segments.size() ; k++ ) segmentStarts[k+1] = segmentStarts[k] + static_cast< std::size_t >( segments[k].end - segments[k].begin );
			const std::size_t segmentNodes = segmentStarts.back();

			// Kept windows only where a call reaches at most two slabs of a depth:
			// two slabs of one parity would share entries within the pass.
			if( windows )
			{
				std::vector< std::pair< int , int > > zRange( static_cast< std::size_t >( sNodes.levels ) , std::pair< int , int >( INT_MAX , INT_MIN ) );
				for( const Segment &g : segments )
				{
					std::pair< int , int > &r = zRange[ g.depth ];
					r.first = std::min< int >( r.first , g.z );
					r.second = std::max< int >( r.second , sNodes.treeNodes[ g.end-1 ]->offset[2] );
				}
				for( const auto &r : zRange ) if( r.first<=r.second && r.second-r.first>1 ) windows = nullptr;
			}
			if( windows )
			{
				if( windows->slots.size()<2*static_cast< std::size_t >( sNodes.levels ) ) windows->slots.resize( 2*static_cast< std::size_t >( sNodes.levels ) );
				for( const Segment &g : segments )
					for( int z=g.z ; z<=sNodes.treeNodes[ g.end-1 ]->offset[2] ; z++ )
					{
						std::vector< ClaimWindows::Entry > &slot = windows->slots[ 2*static_cast< std::size_t >( g.depth ) + ( z&1 ) ];
						const std::size_t count = static_cast< std::size_t >( sNodes.sliceStart[ g.depth ][z+1] - sNodes.sliceStart[ g.depth ][z] );
						if( slot.size()<count ) slot.resize( count );
					}
			}
			// The claims' windows, read again when the owners number their elements:
			// the kept entries, or a window per node of this call.
			std::vector< int > ownCells;
			std::vector< const int * > localCellsOf;
			if( !windows ) ownCells.resize( 27*segmentNodes );
			std::vector< const int * > &cellsOf = windows ? windows->cellsOf : localCellsOf;
			if( cellsOf.size()<segmentNodes ) cellsOf.resize( segmentNodes );

			using ConstNeighborKey = _CellIndexData< false >::ConstNeighborKey;
			const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
			std::vector< ConstNeighborKey > keys( threads );
			_RankBlocks blocks( tasks , starts , threads );

			const Spread earlyItems( segmentNodes , earlyCount );
			ParallelForNodes( 0 , segmentNodes+earlyCount , [&]( unsigned int th , std::size_t u )
			{
				std::size_t j;
				if( earlyItems.extra( u , j ) ){ early( j ) ; return; }
				const std::size_t g = earlyItems.index( u );
				const std::size_t k = static_cast< std::size_t >( std::upper_bound( segmentStarts.begin() , segmentStarts.end() , g ) - segmentStarts.begin() ) - 1;
				const Segment &segment = segments[k];
				const int i = segment.begin + static_cast< int >( g - segmentStarts[k] );
				// The node's slab from the depth's slab starts: a kept window is read
				// without touching the node.
				const int *sliceStart = sNodes.sliceStart[ segment.depth ];
				int z = segment.z;
				while( i>=sliceStart[z+1] ) z++;
				auto lookUp = [&]( int cells[27] )
				{
					// Each worker sets up its own key (no windows allocated by the caller).
					ConstNeighborKey &key = keys[th];
					if( key.depth!=maxDepth ) key.set( maxDepth );
					const typename ConstNeighborKey::NeighborType &window = key.getNeighbors( sNodes.treeNodes[i] );
					_CellIndexData< false >::_Cells( window , cells );
					if( IsActiveLeaf( window[13] ) ) for( const NeighborBits::Table &table : bitTables ) if( table.depth==segment.depth && table.slab==z )
						table.entries[ i - table.first ] = NeighborBits::Entry( static_cast< std::size_t >( i ) , NeighborBits::Of( window ) );
				};
				const int *cells;
				if( windows )
				{
					ClaimWindows::Entry &entry = windows->slots[ 2*static_cast< std::size_t >( segment.depth ) + ( z&1 ) ][ static_cast< std::size_t >( i - sliceStart[z] ) ];
					if( entry.tag!=static_cast< std::size_t >( i )+1 ){ lookUp( entry.cells ) ; entry.tag = static_cast< std::size_t >( i )+1; }
					cells = entry.cells;
				}
				else
				{
					int *own = &ownCells[ 27*g ];
					lookUp( own );
					cells = own;
				}
				cellsOf[g] = cells;
				for( std::size_t t : segment.tasks )
				{
					const CellIndexTask &task = tasks[t];
					const int offset = task.on( []( auto &table ){ return table.nodeOffset; } );
					if( i<offset || static_cast< std::size_t >( i-offset )>=starts[t+1]-starts[t] ) continue;
					const std::uint16_t owned = task.on( [&]( auto &table ){ return table._own( cells , static_cast< std::size_t >( i ) ); } );
					blocks.add( th , t , static_cast< std::size_t >( i-offset ) , owned );
				}
			} );
			blocks.prefix( tasks );
			// The owners number their elements block by block, beside the work that
			// needs only the tables' sizes and counts.
			const Spread sizedItems( blocks.blockCount , sizedCount );
			ParallelForTasks( 0 , sizedCount+blocks.blockCount , [&]( unsigned int , std::size_t u )
			{
				std::size_t j;
				if( sizedItems.extra( u , j ) ){ sized( j ) ; return; }
				_RankBlocks::Block &block = blocks.blocks[ sizedItems.index( u ) ];
				std::size_t next[3];
				for( int k=0 ; k<3 ; k++ ) next[k] = block.counts[k].load( std::memory_order_relaxed );
				const std::size_t t = block.task;
				const Segment &segment = segments[ segmentOf[t] ];
				tasks[t].on( [&]( auto &table )
				{
					for( std::size_t r=block.r0 ; r<block.r1 ; r++ )
					{
						const std::uint16_t owned = table.scratch.owned[r];
						if( !owned ) continue;
						const std::size_t i = static_cast< std::size_t >( table.nodeOffset ) + r;
						table._assign( cellsOf[ segmentStarts[ segmentOf[t] ] + ( i - static_cast< std::size_t >( segment.begin ) ) ] , i , owned , next );
					}
				} );
			} );
		}
	}
}
