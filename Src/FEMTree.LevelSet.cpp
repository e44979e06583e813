#include "FEMTree.LevelSet.h"

#include <atomic>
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
			struct _Loop
			{
				std::size_t begin = 0 , end = 0 , chunk = 1 , chunks = 0;
				unsigned int threads = 1;
				LoopWorkers::ChunkFunction function = nullptr;
				const void *context = nullptr;
				std::atomic< std::size_t > next{ 0 } , done{ 0 };
				std::mutex errorMutex;
				std::exception_ptr error;

				// Takes chunks until none is left.
				void work( unsigned int thread )
				{
					for( std::size_t c=next.fetch_add( 1 , std::memory_order_relaxed ) ; c<chunks ; c=next.fetch_add( 1 , std::memory_order_relaxed ) )
					{
						const std::size_t b = begin + c*chunk , e = std::min< std::size_t >( b+chunk , end );
						try{ function( context , thread , b , e ); }
						catch( ... ){ std::lock_guard< std::mutex > lock( errorMutex ) ; if( !error ) error = std::current_exception(); }
						done.fetch_add( 1 , std::memory_order_release );
					}
				}
			};

			inline void _Pause( void )
			{
#if defined( __x86_64__ ) || defined( __i386__ )
				__builtin_ia32_pause();
#else
				std::this_thread::yield();
#endif
			}

			thread_local bool _InLoop = false;

			// Never destroyed: sleeping workers outlive the static destructors.
			struct _Workers
			{
				// A worker spins this many pauses for the next loop before it sleeps:
				// the loops of a slice follow one another within microseconds.
				static constexpr int Spin = 1000;
				std::mutex run;                 // one loop at a time
				std::mutex publish;             // guards `loop`
				std::shared_ptr< _Loop > loop;
				std::atomic< std::uint64_t > epoch{ 0 };
				unsigned int count = 0;         // workers started, beside the caller

				void grow( unsigned int workers )
				{
					for( ; count<workers ; count++ ) std::thread( [this]( unsigned int index ){ _work( index ); } , count+1 ).detach();
				}
				void start( const std::shared_ptr< _Loop > &l )
				{
					{
						std::lock_guard< std::mutex > lock( publish );
						loop = l;
					}
					epoch.fetch_add( 1 , std::memory_order_acq_rel );
					epoch.notify_all();
				}
			private:
				void _work( unsigned int index )
				{
					_InLoop = true;
					std::uint64_t seen = 0;
					while( true )
					{
						std::uint64_t e = epoch.load( std::memory_order_acquire );
						for( int s=0 ; e==seen && s<Spin ; s++ ) _Pause() , e = epoch.load( std::memory_order_acquire );
						if( e==seen ){ epoch.wait( seen , std::memory_order_acquire ) ; continue; }
						seen = e;
						std::shared_ptr< _Loop > l;
						{
							std::lock_guard< std::mutex > lock( publish );
							l = loop;
						}
						if( l && index<l->threads ) l->work( index );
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
			std::shared_ptr< _Loop > loop = std::make_shared< _Loop >();
			loop->begin = begin , loop->end = end , loop->chunk = chunk , loop->chunks = ( end-begin + chunk-1 ) / chunk;
			loop->threads = threads , loop->function = function , loop->context = context;
			Internal::ActiveLoop activeLoop;
			workers.start( loop );
			_InLoop = true;
			loop->work( 0 );
			_InLoop = false;
			// Only chunks already taken are waited for.
			for( unsigned int s=0 ; loop->done.load( std::memory_order_acquire )<loop->chunks ; s++ )
				if( s<64 ) _Pause();
				else std::this_thread::yield();
			// Later loops must not reach this one's context through a slow worker.
			{
				std::lock_guard< std::mutex > lock( workers.publish );
				workers.loop.reset();
			}
			if( loop->error ) std::rethrow_exception( loop->error );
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
			scratch._zeroOut( size );
		}

		template< bool Slab >
		void _CellIndexData< Slab >::_claim( const SortedTreeNodes< 3 > &sNodes , const typename ConstNeighborKey::NeighborType &window , std::size_t i )
		{
			using Cube = HyperCube::Cube< 3 >;
			(void)sNodes;
			const int local = static_cast< int >( i ) - nodeOffset;
			// Claims the element when the node is its owner (no active sharing cell at a
			// smaller position) and writes the owner's slot into every sharing cell.
			auto process = [&]< unsigned int K >( typename Cube::template Element< K > e , unsigned int k , int *flags , int *target , int stride )
			{
				const unsigned int p = Cube::IncidentCellIndex( e );
				for( unsigned int j=0 ; j<p ; j++ ) if( IsActiveNode< 3 >( window[ Cube::IncidentCellWindowIndex( e , j ) ] ) ) return;
				const int slot = stride*local + static_cast< int >( k );
				flags[slot] = 1;
				for( unsigned int j=0 ; j<Cube::template IncidentCellCount< K >() ; j++ )
				{
					const TreeNode *c = window[ Cube::IncidentCellWindowIndex( e , j ) ];
					if( IsActiveNode< 3 >( c ) ) target[ stride*( c->nodeData.nodeIndex-nodeOffset ) + static_cast< int >( Cube::CoincidentCoIndex( e , j ) ) ] = slot;
				}
			};
			if constexpr( Slab )
			{
				for( unsigned int k=0 ; k<4 ; k++ ) process.template operator()< 1 >( Cube::Element< 1 >( HyperCube::ACROSS , k ) , k , scratch.cornerFlags , _third , 4 );
				for( unsigned int k=0 ; k<4 ; k++ ) process.template operator()< 2 >( Cube::Element< 2 >( HyperCube::ACROSS , k ) , k , scratch.edgeFlags , _second , 4 );
				process.template operator()< 3 >( Cube::Element< 3 >( 0u ) , 0 , scratch.faceFlags , _first , 1 );
			}
			else
			{
				const HyperCube::Direction dir = static_cast< int >( i )<_middle ? HyperCube::HIGH : HyperCube::LOW;
				for( unsigned int k=0 ; k<4 ; k++ ) process.template operator()< 0 >( Cube::Element< 0 >( dir , k ) , k , scratch.cornerFlags , _third , 4 );
				for( unsigned int k=0 ; k<4 ; k++ ) process.template operator()< 1 >( Cube::Element< 1 >( dir , k ) , k , scratch.edgeFlags , _second , 4 );
				process.template operator()< 2 >( Cube::Element< 2 >( dir , 0 ) , 0 , scratch.faceFlags , _first , 1 );
			}
		}

		template< bool Slab >
		void _CellIndexData< Slab >::_rank( void )
		{
			// An element's index is the rank of its owner's slot.
			auto count = []( int *flags , std::size_t n )
			{
				std::size_t c = 0;
				for( std::size_t i=0 ; i<n ; i++ ) if( flags[i] ) flags[i] = static_cast< int >( c++ );
				return c;
			};
			if( !size ) return;
			_count[0] = count( scratch.cornerFlags , 4*size );
			_count[1] = count( scratch.edgeFlags , 4*size );
			_count[2] = count( scratch.faceFlags , size );
		}

		template< bool Slab >
		void _CellIndexData< Slab >::_remap( std::size_t r )
		{
			for( int k=0 ; k<4 ; k++ ) _third[4*r+k] = scratch.cornerFlags[ _third[4*r+k] ];
			for( int k=0 ; k<4 ; k++ ) _second[4*r+k] = scratch.edgeFlags[ _second[4*r+k] ];
			_first[r] = scratch.faceFlags[ _first[r] ];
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

		void SetCellIndexData( const SortedTreeNodes< 3 > &sNodes , const std::vector< CellIndexTask > &tasks )
		{
			if( tasks.empty() ) return;
			// Row offsets of the tasks in the joint range of their nodes.
			std::vector< std::size_t > starts( tasks.size()+1 , 0 );
			int maxDepth = 0;
			for( std::size_t t=0 ; t<tasks.size() ; t++ )
			{
				const CellIndexTask &task = tasks[t];
				if( ( task.slice==nullptr )==( task.slab==nullptr ) ) SV_ERROR( "Expected exactly one table per task" );
				if( task.slice ) task.slice->_begin( sNodes , task.depth , task.index );
				else task.slab->_begin( sNodes , task.depth , task.index );
				starts[t+1] = starts[t] + ( task.slice ? task.slice->size : task.slab->size );
				maxDepth = std::max< int >( maxDepth , task.depth );
			}
			const std::size_t total = starts.back();
			if( !total ) return;
			auto taskOf = [&]( std::size_t g ){ return static_cast< std::size_t >( std::upper_bound( starts.begin() , starts.end() , g ) - starts.begin() ) - 1; };

			using ConstNeighborKey = _CellIndexData< false >::ConstNeighborKey;
			const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
			std::vector< ConstNeighborKey > keys( threads );
			for( auto &k : keys ) k.set( maxDepth );

			ParallelForNodes( 0 , total , [&]( unsigned int th , std::size_t g )
			{
				const std::size_t t = taskOf( g );
				const CellIndexTask &task = tasks[t];
				const int offset = task.slice ? task.slice->nodeOffset : task.slab->nodeOffset;
				const std::size_t i = static_cast< std::size_t >( offset ) + ( g - starts[t] );
				const auto &window = keys[th].getNeighbors( sNodes.treeNodes[i] );
				if( task.slice ) task.slice->_claim( sNodes , window , i );
				else task.slab->_claim( sNodes , window , i );
			} );
			// One table per thread: the ranks are sequential within a table.
			ParallelForNodes( 0 , tasks.size() , [&]( unsigned int , std::size_t t )
			{
				if( tasks[t].slice ) tasks[t].slice->_rank();
				else tasks[t].slab->_rank();
			} , 1 );
			ParallelForNodes( 0 , total , [&]( unsigned int , std::size_t g )
			{
				const std::size_t t = taskOf( g );
				if( tasks[t].slice ) tasks[t].slice->_remap( g - starts[t] );
				else tasks[t].slab->_remap( g - starts[t] );
			} );
		}
	}
}
