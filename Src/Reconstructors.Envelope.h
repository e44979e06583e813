// The envelope stage of a reconstruction: the tree is completed to the base
// depth, refined along the envelope and every node classified against it;
// unless erosion is off, every base cell near a sample's normal is then forced
// inside, so that none of its leaves becomes a Dirichlet leaf.
#pragma once

#include <atomic>
#include <cstddef>
#include <iostream>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "Simplex.h"
#include "FEMTree.h"
#include "FEMTree.Initialize.h"

namespace Sorvane
{
	namespace Reconstructor
	{
		namespace Poisson
		{
			// A closed triangle mesh, wound with its normals pointing outwards, in
			// the frame of the input points.
			template< class Real , unsigned int Dim >
			struct EnvelopeMesh
			{
				std::vector< Point< Real , Dim > > vertices;
				std::vector< SimplexIndex< Dim-1 , int > > simplices;
			};

			using EnvelopeDesignators = FEMTreeInitializer< 3 , float >::GeometryDesignators;

			// The finalisation's Dirichlet-leaf test for a designator table: a
			// leaf indexed in the table and designated exterior.
			struct EnvelopeDirichletLeaf
			{
				const EnvelopeDesignators *designators;
				explicit EnvelopeDirichletLeaf( const EnvelopeDesignators &d ) : designators( &d ){}
				bool operator()( const FEMTree< 3 , float >::FEMTreeNode *node ) const
				{
					const long long i = designators->index( node );
					return i>=0 && (*designators)[ static_cast< std::size_t >( i ) ]==FEMTreeInitializer< 3 , float >::EXTERIOR;
				}
			};

			// Runs on the sampled tree (depth offset 1) after the normal field is
			// splatted. Without an envelope nothing happens and the table is empty.
			// The envelope is mapped by the affine part of modelToUnitCube;
			// envelopeDepth must lie in [baseDepth,depth]. The normal field offers
			// find( node ) -> pointer to the node's normal or null. With verbose the
			// stage line ends with the monitor's report; the monitor is reset first.
			template< typename NormalField >
			EnvelopeDesignators SetEnvelopeConstraints( FEMTree< 3 , float > &tree , const EnvelopeMesh< float , 3 > *envelope , const FixedMatrix< float , 4 > &modelToUnitCube , const NormalField &normalField , unsigned int baseDepth , unsigned int envelopeDepth , bool erode , bool verbose , ResourceMonitor &monitor )
			{
				using Initializer = FEMTreeInitializer< 3 , float >;
				using Node = FEMTree< 3 , float >::FEMTreeNode;
				EnvelopeDesignators designators;
				if( !envelope ) return designators;
				monitor.reset();

				Initializer::Initialize( *tree._spaceRoot , static_cast< int >( baseDepth ) , []( int , const int * ){ return true; } , tree._firstAllocator() , tree._nodeInitializer );

				std::vector< Point< float , 3 > > vertices( envelope->vertices.size() );
				for( std::size_t i=0 ; i<vertices.size() ; i++ ) vertices[i] = modelToUnitCube * envelope->vertices[i];

				designators = Initializer::GetGeometryNodeDesignators( tree._spaceRoot , vertices , envelope->simplices , baseDepth , envelopeDepth , tree.nodeAllocators , tree._nodeInitializer );

				if( erode )
				{
					// Base nodes: the first nodes of stored depth baseDepth below the space root.
					std::vector< Node * > baseNodes;
					tree._spaceRoot->processNodes( [&]( Node *n )
					{
						if( n->depth==baseDepth ){ baseNodes.push_back( n ) ; return false; }
						return true;
					} );

					// One byte per node; each task marks only inside its own subtree,
					// the relaxed atomics keep neighbouring bytes and tasks apart.
					std::vector< unsigned char > marks( static_cast< std::size_t >( std::max< int >( tree._nodeCount.load() , 0 ) ) , 0 );
					auto marked = [&]( const Node *n )
					{
						const int i = n->nodeData.nodeIndex;
						return i>=0 && static_cast< std::size_t >( i )<marks.size() && std::atomic_ref< unsigned char >( marks[i] ).load( std::memory_order_relaxed );
					};
					std::vector< std::size_t > counts( baseNodes.size() , 0 );
					ThreadPool::ParallelFor( 0 , baseNodes.size() , [&]( unsigned int , std::size_t b )
					{
						baseNodes[b]->processNodes( [&]( const Node *n )
						{
							const int i = n->nodeData.nodeIndex;
							if( i<0 || static_cast< std::size_t >( i )>=marks.size() ) return;
							const Point< float , 3 > *normal = normalField.find( n );
							if( normal && !( Point< float , 3 >::SquareNorm( *normal )==0 ) )
							{
								std::atomic_ref< unsigned char >( marks[i] ).store( 1 , std::memory_order_relaxed );
								counts[b]++;
							}
						} );
					} );

					std::vector< std::vector< Node * > > lists( baseNodes.size() );
					ThreadPool::ParallelFor( 0 , baseNodes.size() , [&]( unsigned int , std::size_t b )
					{
						lists[b].reserve( counts[b] );
						baseNodes[b]->processNodes( [&]( Node *n )
						{
							if( marked( n ) ) lists[b].push_back( n );
							n->nodeData.clearFlagAtomic( FEMTreeNodeData::Scratch );
						} );
					} );
					std::size_t total = 0;
					for( std::size_t c : counts ) total += c;
					std::vector< Node * > dataNodes;
					dataNodes.reserve( total );
					for( const std::vector< Node * > &list : lists ) dataNodes.insert( dataNodes.end() , list.begin() , list.end() );

					// Flags the base cell (or the coarser node) covering each neighbour.
					tree.processNeighboringLeaves< 1 , 1 >( dataNodes.data() , dataNodes.size() , [&]( Node *n )
					{
						while( n->depth>baseDepth ) n = n->parent;
						n->nodeData.setFlagAtomic( FEMTreeNodeData::Scratch );
					} , false );

					ThreadPool::ParallelFor( 0 , baseNodes.size() , [&]( unsigned int , std::size_t b )
					{
						if( !baseNodes[b]->nodeData.getFlag( FEMTreeNodeData::Scratch ) ) return;
						baseNodes[b]->processNodes( [&]( const Node *n ){ if( designators.index( n )>=0 ) designators[ n->nodeData.nodeIndex ] = Initializer::INTERIOR; } );
					} );
					ThreadPool::ParallelFor( 0 , baseNodes.size() , [&]( unsigned int , std::size_t b ){ Initializer::PullGeometryNodeDesignatorsFromFiner( baseNodes[b] , designators , -1 ); } );
					Initializer::PullGeometryNodeDesignatorsFromFiner( tree._spaceRoot , designators , static_cast< int >( baseDepth ) );
				}
				if( verbose ) std::cout << "#               Initialized envelope constraints: " << monitor.report() << std::endl;
				return designators;
			}
		}
	}
}
