// The extractor over a tree's solution: the corner source that evaluates the
// solution coefficients at cell corners (with the coarser depths folded in
// once), samples the density estimator and gathers the auxiliary data, and
// the extraction entry that builds it. Included by FEMTree.LevelSet.3D.h.
#pragma once

#include <memory>
#include <vector>

namespace Sorvane
{
	namespace LevelSetExtraction
	{
		// Corner values, sampling depths and data of the solution of signature S.
		// setDepth runs on the extracting thread; the other calls come from the
		// workers, each with its own thread index and keys.
		template< unsigned int S , typename Data , unsigned int DensityDegree , typename DataField >
		struct SolutionCorners
		{
			using Tree = FEMTree< 3 , float >;
			using TreeNode = Tree::FEMTreeNode;
			using Sigs = UIntPack< S , S , S >;
			using Coefficients = DenseNodeData< float , Sigs >;
			using Evaluator = Tree::_Evaluator< Sigs , 1 >;
			using PointKey = Tree::_PointEvaluationKey< Sigs >;
			using WideKey = Tree::_WideEvaluationKey< Sigs >;
			using DataEvaluator = FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;
			static constexpr unsigned int Degree = FEMSignature< S >::Degree;

			const Tree &tree;
			const Coefficients &coefficients;
			Coefficients coarseCoefficients;
			bool folded = false;
			// One per depth asked for, each over all depths of the tree.
			std::vector< std::unique_ptr< Evaluator > > evaluators;
			const Evaluator *evaluator = nullptr;
			bool gradients = false;
			std::vector< PointKey > pointKeys;
			std::vector< WideKey > wideKeys;
			std::unique_ptr< DataEvaluator > dataEvaluator;

			SolutionCorners( const Tree &t , const Coefficients &c , bool withData ) : tree( t ) , coefficients( c )
			{
				if( withData ) dataEvaluator = std::make_unique< DataEvaluator >( std::max< int >( tree._maxDepth , 0 ) );
			}
			SolutionCorners( const SolutionCorners & ) = delete;
			SolutionCorners &operator = ( const SolutionCorners & ) = delete;

			void setDepth( int depth , bool withGradients )
			{
				if( depth<0 || depth>tree._maxDepth ) SV_ERROR( "Corner depth out of range: " , depth , " not in [0," , tree._maxDepth , "]" );
				// Folded on first use, after the extractor has flagged the valid nodes.
				if( !folded ){ coarseCoefficients = tree.coarseCoefficients( coefficients ) ; folded = true; }
				if( evaluators.size()<static_cast< std::size_t >( tree._maxDepth+1 ) ) evaluators.resize( tree._maxDepth+1 );
				if( !evaluators[depth] ){ evaluators[depth] = std::make_unique< Evaluator >() ; evaluators[depth]->set( tree._maxDepth ); }
				evaluator = evaluators[depth].get();
				gradients = withGradients;
				// Keys reach every depth, so a thread's cached windows survive from pass to pass.
				const std::size_t threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
				const int keyDepth = tree._maxDepth + tree._depthOffset;
				if( _wide() )
				{
					if( wideKeys.size()<threads ){ wideKeys.resize( threads ) ; for( auto &k : wideKeys ) if( k.depth!=keyDepth ) k.set( keyDepth ); }
				}
				else if( pointKeys.size()<threads ){ pointKeys.resize( threads ) ; for( auto &k : pointKeys ) if( k.depth!=keyDepth ) k.set( keyDepth ); }
			}

			void cornerValue( unsigned int thread , const TreeNode *node , unsigned int cubeCorner , bool isInterior , float &value , Point< float , 3 > *gradient )
			{
				const float *x = coefficients._data , *coarse = coarseCoefficients._data;
				const int corner = static_cast< int >( cubeCorner );
				if( gradient && _wide() )
				{
					WideKey &key = wideKeys[thread];
					key.getNeighbors( node );
					const auto r = tree.template _getWideCornerValues< true >( key , node , corner , x , coarse , *evaluator , isInterior );
					value = r.first , *gradient = r.second;
					return;
				}
				PointKey &key = pointKeys[thread];
				key.getNeighbors( node );
				if( gradient )
				{
					const auto r = tree.template _getCornerValues< true >( key , node , corner , x , coarse , *evaluator , tree._maxDepth , isInterior );
					value = r.first , *gradient = r.second;
				}
				else value = tree.template _getCornerValues< false >( key , node , corner , x , coarse , *evaluator , tree._maxDepth , isInterior );
			}

			template< typename DensityEstimator , typename DensityKey >
			float sampleDepth( const DensityEstimator &density , const TreeNode *node , Point< float , 3 > p , DensityKey &key ) const
			{
				float depth , weight;
				tree._getSampleDepthAndWeight( density , node , p , key , depth , weight );
				return depth;
			}

			template< typename DataKey >
			void accumulateData( const DataField &field , Point< float , 3 > p , int localDepth , DataKey &key , ProjectiveData< Data , float > &acc ) const
			{
				if( !dataEvaluator ) SV_ERROR( "No data evaluator for the data field" );
				tree._accumulate( field , p , localDepth , *dataEvaluator , key , acc );
			}

			// Degree 1 needs the wider window for its gradients: the hats whose value
			// vanishes at a corner still have slopes there.
			bool _wide( void ) const { return Degree==1 && gradients; }
		};
	}

	// Defined out of the class: an inline body would be instantiated, with the
	// whole sweep, in every unit that calls it despite the extern instances.
	template< unsigned int HasData , typename Data >
	template< unsigned int S , unsigned int DensityDegree , unsigned int DataSig >
	typename _LevelSetExtractor< HasData , float , 3 , Data >::Stats _LevelSetExtractor< HasData , float , 3 , Data >::Extract
	(
		UIntPack< S , S , S > sigs , UIntPack< DensityDegree > densityDegree , UIntPack< DataSig > dataSig ,
		const Tree &tree , int maxKeyDepth , const std::type_identity_t< typename Tree::template DensityEstimator< DensityDegree > > *densityEstimator , const std::type_identity_t< SolutionDataField< DataSig > > *dataField ,
		const DenseNodeData< float , UIntPack< S , S , S > > &coefficients , float isoValue , unsigned int slabDepth , unsigned int slabStart , unsigned int slabEnd ,
		VertexOutputStream &vertexStream , FaceOutputStream &faceStream , const Data &zeroData ,
		bool nonLinearFit , bool gradients , bool addBarycenter , bool polygonMesh , bool flipOrientation ,
		const TreeSliceValuesAndVertexPositions *backSlice , const TreeSliceValuesAndVertexPositions *frontSlice ,
		const std::vector< std::vector< float > > &backSliceDerivatives , const std::vector< std::vector< float > > &frontSliceDerivatives , bool copyTopology
	)
	{
		static_assert( DataSig==0 , "The data field is sampled with constant B-splines" );
		const SolutionDataField< DataSig > *field = HasData!=0 ? dataField : nullptr;
		LevelSetExtraction::SolutionCorners< S , Data , DensityDegree , SolutionDataField< DataSig > > corners( tree , coefficients , field!=nullptr );
		return Extract( sigs , densityDegree , dataSig , tree , maxKeyDepth , densityEstimator , field , coefficients , isoValue , slabDepth , slabStart , slabEnd ,
			vertexStream , faceStream , zeroData , nonLinearFit , gradients , addBarycenter , polygonMesh , flipOrientation ,
			backSlice , frontSlice , backSliceDerivatives , frontSliceDerivatives , copyTopology , corners );
	}

	// The extraction over a solution, compiled once per signature and data kind
	// in FEMTree.LevelSet.S<S>.cpp.
#define SORVANE_LEVEL_SET_KIND_INSTANCE_( PREFIX , S , HasData , Data ) \
	PREFIX _LevelSetExtractor< HasData , float , 3 , Data >::Stats _LevelSetExtractor< HasData , float , 3 , Data >::Extract< S , 2 , 0 >( \
		UIntPack< S , S , S > , UIntPack< 2 > , UIntPack< 0 > , const FEMTree< 3 , float > & , int , const FEMTree< 3 , float >::DensityEstimator< 2 > * , \
		const _LevelSetExtractor< HasData , float , 3 , Data >::SolutionDataField< 0 > * , const DenseNodeData< float , UIntPack< S , S , S > > & , float , unsigned int , unsigned int , unsigned int , \
		_LevelSetExtractor< HasData , float , 3 , Data >::VertexOutputStream & , _LevelSetExtractor< HasData , float , 3 , Data >::FaceOutputStream & , const Data & , \
		bool , bool , bool , bool , bool , \
		const _LevelSetExtractor< HasData , float , 3 , Data >::TreeSliceValuesAndVertexPositions * , const _LevelSetExtractor< HasData , float , 3 , Data >::TreeSliceValuesAndVertexPositions * , \
		const std::vector< std::vector< float > > & , const std::vector< std::vector< float > > & , bool );
#define SORVANE_LEVEL_SET_INSTANCES( PREFIX , S ) \
	SORVANE_LEVEL_SET_KIND_INSTANCE_( PREFIX , S , 0 , unsigned char ) \
	SORVANE_LEVEL_SET_KIND_INSTANCE_( PREFIX , S , 1 , SORVANE_UNPACK_( DirectSum< float , Point< float > > ) ) \
	SORVANE_LEVEL_SET_KIND_INSTANCE_( PREFIX , S , 1 , SORVANE_UNPACK_( DirectSum< float , Point< float , 3 > > ) )
#define SORVANE_LEVEL_SET_DEFINITION( Degree , Boundary , S , NS ) SORVANE_LEVEL_SET_INSTANCES( template , S )
#define SORVANE_LEVEL_SET_EXTERN_( Degree , Boundary , S , NS ) SORVANE_LEVEL_SET_INSTANCES( extern template , S )
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_LEVEL_SET_EXTERN_ )
#undef SORVANE_LEVEL_SET_EXTERN_
}
