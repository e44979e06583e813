// The first stages of a reconstruction: the frame pass with the parameter
// check, and the intake of the samples into the tree, merging the samples of
// each finest node into one weighted record. Included by Reconstructors.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>
#if defined( __linux__ )
#include <sys/mman.h>
#endif

#include "MyMiscellany.h"
#include "Geometry.h"
#include "DataStream.h"
#include "FEMTree.h"
#include "FEMTree.Initialize.h"
#include "NestedVector.h"
#include "Reconstructors.streams.h"

namespace Sorvane
{
	namespace Reconstructor
	{
		namespace Poisson
		{
			// The stages that no finite-element signature changes, shared by every
			// Solver of the same auxiliary-data kind.
			template< class Real , unsigned int Dim , class ... AuxData >
			struct SolverStages
			{
				static_assert( sizeof...(AuxData)<=1 , "At most one kind of auxiliary data" );
				using Node = typename FEMTree< Dim , Real >::FEMTreeNode;
				using SampleStream = InputDataStream< Point< Real , Dim > , Point< Real , Dim > , AuxData ... >;
				// The weighted normal sum and, with auxiliary data, the weighted data sum.
				using SampleData = DirectSum< Real , Point< Real , Dim > , DirectSum< Real , AuxData ... > >;
				using Sample = NodeAndPointSample< Dim , Real >;

				// Node index -> 1 + the index of the node's record, 0 for none. Blocks
				// of fresh zero pages (huge where granted) that never move: the serial
				// merge grows it with no fill, no copy and few page faults.
				class NodeToSample
				{
				public:
					NodeToSample( void ) = default;
					NodeToSample( const NodeToSample & ) = delete;
					NodeToSample &operator = ( const NodeToSample & ) = delete;
					~NodeToSample( void ){ for( int *b : _blocks ) if( b ) _Release( b ); }

					// The index's entry; its block is made when missing.
					int &operator[]( std::size_t index )
					{
						const std::size_t b = index>>LogBlock;
						if( b>=_blocks.size() ) _blocks.resize( b+1 , nullptr );
						if( !_blocks[b] ) _blocks[b] = _Allocate();
						return _blocks[b][ index & ( BlockSize-1 ) ];
					}
					// The index's entry, null while its block is not made.
					const int *find( std::size_t index ) const
					{
						const std::size_t b = index>>LogBlock;
						return b<_blocks.size() && _blocks[b] ? _blocks[b] + ( index & ( BlockSize-1 ) ) : nullptr;
					}

				private:
					// Eight MB a block: at least three whole huge pages.
					static constexpr unsigned int LogBlock = 21;
					static constexpr std::size_t BlockSize = std::size_t(1)<<LogBlock , BlockBytes = BlockSize*sizeof( int );
					std::vector< int * > _blocks;

					static int *_Allocate( void )
					{
#if defined( __linux__ )
						void *m = mmap( nullptr , BlockBytes , PROT_READ | PROT_WRITE , MAP_PRIVATE | MAP_ANONYMOUS , -1 , 0 );
						if( m==MAP_FAILED ) throw std::bad_alloc();
						AdviseHugePages( m , BlockBytes );
						return static_cast< int * >( m );
#else
						int *m = static_cast< int * >( std::calloc( BlockSize , sizeof( int ) ) );
						if( !m ) throw std::bad_alloc();
						return m;
#endif
					}
					static void _Release( int *b )
					{
#if defined( __linux__ )
						munmap( b , BlockBytes );
#else
						std::free( b );
#endif
					}
				};

				// Merges each accepted sample into the record of its node.
				struct SolveSampleKernel
				{
					const SolutionParameters< Real > &params;
					NodeToSample &nodeToSample;
					std::vector< Sample > &samples;
					std::vector< SampleData > &sampleData;

					bool operator()( Node &node , Point< Real , Dim > p , Point< Real , Dim > &n , AuxData ... data )
					{
						Real length = 0;
						for( unsigned int d=0 ; d<Dim ; d++ ) length += n[d]*n[d];
						length = (Real)std::sqrt( length );
						n /= length;
						const Real weight = params.confidence ? length : (Real)1;

						const int index = node.nodeData.nodeIndex;
						int &slot = nodeToSample[ static_cast< std::size_t >( index ) ];
						if( !slot )
						{
							slot = static_cast< int >( samples.size() )+1;
							Sample sample;
							sample.node = &node;
							sample.sample = ProjectiveData< Point< Real , Dim > , Real >( p*weight , weight );
							samples.push_back( sample );
							sampleData.push_back( SampleData( n*weight , DirectSum< Real , AuxData ... >( ( data*weight ) ... ) ) );
						}
						else
						{
							samples[slot-1].sample += ProjectiveData< Point< Real , Dim > , Real >( p*weight , weight );
							sampleData[slot-1] += SampleData( n*weight , DirectSum< Real , AuxData ... >( ( data*weight ) ... ) );
						}
						return true;
					}

					// Asks for the node's entry ahead of its sample.
					void prefetch( const Node &node ) const
					{
						const int index = node.nodeData.nodeIndex;
						if( index>=0 ) if( const int *entry = nodeToSample.find( static_cast< std::size_t >( index ) ) ) __builtin_prefetch( entry );
					}
				};

				// Each thread numbers its new nodes from runs of the tree's counter.
				using RunNodeInitializer = typename FEMTree< Dim , Real >::template _RunNodeInitializer< 4096 >;

				// Resets the stream, fits the model-to-unit-cube transform (the identity
				// unless `scale` is above 0), stores its inverse, resets the stream again
				// and repairs the parameters for that inverse. Returns the transform.
				static FixedMatrix< Real , Dim+1 > FitFrame( SampleStream &stream , SolutionParameters< Real > &params , FixedMatrix< Real , Dim+1 > &unitCubeToInput , const AuxData & ... auxTemplate )
				{
					std::uint64_t count;
					return FitFrame( stream , params , unitCubeToInput , count , auxTemplate ... );
				}
				// The same, setting `count` to the samples the fit read (0 when it reads none).
				static FixedMatrix< Real , Dim+1 > FitFrame( SampleStream &stream , SolutionParameters< Real > &params , FixedMatrix< Real , Dim+1 > &unitCubeToInput , std::uint64_t &count , const AuxData & ... auxTemplate )
				{
					stream.reset();
					count = 0;
					FixedMatrix< Real , Dim+1 > modelToUnitCube = FixedMatrix< Real , Dim+1 >::Identity();
					if( params.scale>0 ) modelToUnitCube = SamplesToUnitCube( stream , Point< Real , Dim >() , auxTemplate ... , params.scale , params.alignDir , &count );
					unitCubeToInput = modelToUnitCube.inverse();
					stream.reset();
					params.testAndSet( unitCubeToInput );
					return modelToUnitCube;
				}

				// Records are at most the points, and far fewer where a dense scan puts
				// many points in one cell: the room made ahead stops here, and beyond it
				// the lists grow as they fill.
				static constexpr std::size_t MaxReservedSamples = std::size_t(1)<<21;

				// Room for n records (at most MaxReservedSamples) before the intake, so
				// that the serial merge neither moves the lists nor faults their pages
				// in: on more than one thread the pool faults them in first, on huge pages.
				static void ReserveSamples( std::vector< Sample > &samples , std::vector< SampleData > &sampleData , std::size_t n )
				{
					n = std::min( n , MaxReservedSamples );
					samples.reserve( n ) , sampleData.reserve( n );
					if( !NodeDataInternal::PooledFill( n ) ) return;
					const std::size_t sampleBytes = samples.capacity()*sizeof( Sample ) , dataBytes = sampleData.capacity()*sizeof( SampleData );
					AdviseHugePages( samples.data() , sampleBytes ) , AdviseHugePages( sampleData.data() , dataBytes );
					NodeDataInternal::PrefaultOnThePool( samples.data() , sampleBytes );
					NodeDataInternal::PrefaultOnThePool( sampleData.data() , dataBytes );
				}

				// Reads the (unit-cube) sample stream into the tree below its space root
				// at depth `depth`, filling the sample and sample-data lists in input
				// order (the descents run in parallel, the merging serially), and
				// renumbers the tree's nodes in pre-order. Samples with a usable normal
				// that lie outside the unit cube are dropped and reported in one warning.
				// Returns the number of samples taken in.
				static std::uint64_t ReadSamples( FEMTree< Dim , Real > &tree , SampleStream &stream , const SolutionParameters< Real > &params , std::vector< Sample > &samples , std::vector< SampleData > &sampleData , const AuxData & ... auxDefault )
				{
					_InCubeStream inCube( stream );
					const int depth = static_cast< int >( params.depth );
					auto sampleDepth = [depth]( const Point< Real , Dim > & ){ return depth; };
					std::uint64_t count = 0;
					{
						NodeToSample nodeToSample;
						SolveSampleKernel kernel{ params , nodeToSample , samples , sampleData };
						std::vector< RunNodeInitializer > initializers( std::max< std::size_t >( 1 , tree.nodeAllocators.size() ) , RunNodeInitializer( tree ) );
						count = FEMTreeInitializer< Dim , Real >::InitializeInBatches( *tree._spaceRoot , inCube , AuxData( auxDefault ) ... , sampleDepth , tree.nodeAllocators , initializers , kernel );
					}
					if( inCube.dropped() ) SV_WARNING( "Dropped samples outside the unit cube: " , inCube.dropped() );

					NumberNodesInPreOrder( tree );
					return count;
				}

				// Numbers the tree's nodes 0, 1, ... in pre-order from its root, as a
				// serial walk would: the subtrees below a split level are counted in
				// parallel, the levels above walked serially to give each subtree its
				// first index, then the subtrees numbered in parallel.
				static void NumberNodesInPreOrder( FEMTree< Dim , Real > &tree )
				{
					constexpr int SplitLevel = 5;
					std::vector< Node * > subtrees;
					auto collect = [&]( auto &self , Node *n , int level ) -> void
					{
						if( level==SplitLevel ){ subtrees.push_back( n ) ; return; }
						if( Node *c = n->children.load( std::memory_order_acquire ) ) for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) self( self , c+i , level+1 );
					};
					collect( collect , &tree._root , 0 );
					std::vector< int > sizes( subtrees.size() , 0 ) , starts( subtrees.size() , 0 );
					// Counted on the task's stack: neighbouring sizes belong to tasks on
					// other threads, and a write per node would bounce their cache line.
					ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t k ){ int size = 0 ; subtrees[k]->processNodes( [&]( const Node * ){ size++; } ) ; sizes[k] = size; } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
					int next = 0;
					std::size_t k = 0;
					auto top = [&]( auto &self , Node *n , int level ) -> void
					{
						if( level==SplitLevel ){ starts[k] = next , next += sizes[k] , k++ ; return; }
						n->nodeData.nodeIndex = next++;
						if( Node *c = n->children.load( std::memory_order_acquire ) ) for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) self( self , c+i , level+1 );
					};
					top( top , &tree._root , 0 );
					ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t k )
					{
						int index = starts[k];
						subtrees[k]->processNodes( [&]( Node *n ){ n->nodeData.nodeIndex = index++; } );
					} , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
					tree._nodeCount.store( next );
				}

			protected:
				// Passes on only the samples that the tree would take: a usable normal
				// and a position in the closed unit cube (a NaN coordinate is outside).
				// Counts the samples it holds back for their position.
				struct _InCubeStream
				{
					explicit _InCubeStream( SampleStream &stream ) : _stream( stream ){}
					void reset( void ){ _stream.reset(); }
					bool read( Point< Real , Dim > &p , Point< Real , Dim > &n , AuxData & ... data )
					{
						while( _stream.read( p , n , data ... ) )
						{
							if( !FEMTreeInitializer< Dim , Real >::_IsUsableNormal( n ) ) return true;
							bool inside = true;
							for( unsigned int d=0 ; d<Dim ; d++ ) if( !( p[d]>=0 && p[d]<=1 ) ) inside = false;
							if( inside ) return true;
							_dropped++;
						}
						return false;
					}
					std::uint64_t dropped( void ) const { return _dropped; }
				private:
					SampleStream &_stream;
					std::uint64_t _dropped = 0;
				};
			};

			// The driver of one reconstruction; its stages are the members of SolverStages.
			template< class Real , unsigned int Dim , class FEMSigPack , class ... AuxData > struct Solver;

			template< class Real , unsigned int Dim , unsigned int ... FEMSigs , class ... AuxData >
			struct Solver< Real , Dim , UIntPack< FEMSigs ... > , AuxData ... > : public SolverStages< Real , Dim , AuxData ... >
			{
				static_assert( sizeof...(FEMSigs)==Dim , "One signature per dimension" );
				using Stages = SolverStages< Real , Dim , AuxData ... >;
				using typename Stages::SampleStream;
				using typename Stages::SampleData;
				using Result = Implicit< Real , Dim , UIntPack< FEMSigs ... > , AuxData ... >;

				// One reconstruction from the oriented samples (and, with auxiliary
				// data, their zero value), inside the envelope when one is given. The
				// stream of value samples is not read. The caller owns the result.
				static Result *Solve( SampleStream &samples , SolutionParameters< Real > params , AuxData ... auxDefault , const EnvelopeMesh< Real , Dim > *envelope , InputDataStream< Point< Real , Dim > , Real > *valueSamples );

				// The sums over the samples of positive weight w of value( p ) × w and
				// of w, where p is the sample's mean position. Summed in runs of
				// SumChunk samples in sample order and the runs in their order, so
				// the sums do not depend on the thread count or the schedule.
				struct WeightedSums { double values = 0 , weights = 0; };
				static constexpr std::size_t SumChunk = 1024;
				static WeightedSums SampleValueSums( FEMTree< Dim , Real > &tree , const DenseNodeData< Real , UIntPack< FEMSigs ... > > &solution , const std::vector< typename Stages::Sample > &samples );

				// The unit normal of a sample's (mean) normal sum; false for a zero sum.
				static bool NormalizeSampleNormal( const SampleData &data , Point< Real , Dim > &normal )
				{
					const Point< Real , Dim > &n = data.template get<0>();
					Real l = 0;
					for( unsigned int d=0 ; d<Dim ; d++ ) l += n[d]*n[d];
					l = (Real)std::sqrt( l );
					if( l==0 ) return false;
					normal = n / l;
					return true;
				}
				// No sample shifts its splat depth.
				static Real ZeroSampleValue( const SampleData & ){ return (Real)0; }
				static void NegateNormal( Point< Real , Dim > &normal ){ normal *= (Real)-1; }

				// Multiplies a node's data entry (sum and weight) by the pull factor
				// to the power of its local depth.
				template< typename Field >
				struct DataScaling
				{
					const FEMTree< Dim , Real > &tree;
					Field &field;
					Real pullFactor;
					void scale( const typename Stages::Node *node ) const
					{
						if( auto *entry = field.find( node ) ) *entry *= (double)(float)std::pow( (double)pullFactor , (double)tree._localDepth( node ) );
					}
				};
				// Scales the children of the node, each before its own subtree. Every
				// entry is scaled once by its own factor, so the subtrees below a split
				// level run in parallel.
				template< typename Field >
				static void SolveScaleDataByDepth( const typename Stages::Node *node , const DataScaling< Field > &state )
				{
					using Node = typename Stages::Node;
					constexpr int SplitLevel = 4;
					std::vector< const Node * > subtrees;
					auto top = [&]( auto &self , const Node *n , int level ) -> void
					{
						if( level==SplitLevel ){ subtrees.push_back( n ) ; return; }
						if( const Node *c = n->children.load( std::memory_order_acquire ) ) for( unsigned int i=0 ; i<Node::ChildCount ; i++ ){ state.scale( c+i ) ; self( self , c+i , level+1 ); }
					};
					top( top , node , 0 );
					ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int , std::size_t k ){ subtrees[k]->processChildNodes( [&]( const Node *n ){ state.scale( n ); } ); } , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
				}
			};
		}
	}
}
