// The folded coarse values of the point evaluation and the evaluator
// constructor that makes them. They prolong with FEMTree::_upSample (the
// restriction and prolongation of node vectors), so this header is included
// once that is part of the tree; until then the threaded evaluator is built
// from coarse values folded by the caller.
#pragma once

#include "FEMTree.h"

namespace Sorvane
{
	template< unsigned int Dim , class Real >
	template< typename T , unsigned int ... FEMSigs >
	DenseNodeData< T , UIntPack< FEMSigs ... > > FEMTree< Dim , Real >::coarseCoefficients( const DenseNodeData< T , UIntPack< FEMSigs ... > > &coefficients ) const
	{
		constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
		// Every node above the maximum depth; the deepest nodes need no entry.
		const int n = _maxDepth>0 ? nodesEnd( _maxDepth-1 ) : ( _maxDepth==0 ? nodesBegin( 0 ) : 0 );
		DenseNodeData< T , UIntPack< FEMSigs ... > > coarse( (std::size_t)std::max< int >( n , 0 ) );
		if( n>0 ) ThreadPool::ParallelFor( nodesBegin( 0 ) , n , [&]( unsigned int , std::size_t i ){ coarse[i] = coefficients[i]; } );
		FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > > F;
		// Each depth then holds all coarser depths prolonged to it.
		for( int d=1 ; d<_maxDepth ; d++ ) _upSample( UIntPack< FEMSigs ... >() , F , d , coarse._data + nodesBegin( d-1 ) , coarse._data + nodesBegin( d ) );
		return coarse;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	FEMTree< Dim , Real >::ThreadedEvaluator< FEMSigs ... >::ThreadedEvaluator( FEMTree *tree , const Coefficients *coefficients , int threads ) : _tree( tree ) , _coefficients( coefficients )
	{
		_tree->template _setFEMValidityFlags< FEMSigs ... >();
		_pointKeys.resize( threads<1 ? 1 : threads );
		_coarseCoefficients = _tree->coarseCoefficients( *_coefficients );
		_setUp();
	}
}
