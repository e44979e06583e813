// Bodies of the linear solvers' FEMTree members: multi-colour ordering, the
// slice lookup and schedule of the sliced relaxation, and the depth report.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "Configurations.h"
#include "FEMTree.h"
#include "FEMTree.SolverCycles.h"

namespace Sorvane
{
	template< unsigned int Dim , class Real >
	unsigned int FEMTree< Dim , Real >::_MultiColor( unsigned int degree , const int offset[Dim] )
	{
		const int k = static_cast< int >( degree ) + 1;
		unsigned int colour = 0 , scale = 1;
		for( unsigned int d=0 ; d<Dim ; d++ , scale *= static_cast< unsigned int >( k ) )
		{
			int m = offset[d] % k;
			if( m<0 ) m += k;
			colour += static_cast< unsigned int >( m ) * scale;
		}
		return colour;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_setMultiColorIndices( UIntPack< FEMSigs ... > , int start , int end , std::vector< std::vector< std::size_t > > &indices , bool onThisThread ) const
	{
		static_assert( sizeof...(FEMSigs)==Dim , "One signature per dimension" );
		static constexpr unsigned int Degree = FEMSignature< UIntPack< FEMSigs ... >::First_ >::Degree;
		unsigned int colours = 1;
		for( unsigned int d=0 ; d<Dim ; d++ ) colours *= Degree+1;

		// The validity flags are the one piece of tree state the solvers refresh.
		if( !onThisThread ) const_cast< FEMTree * >( this )->_setFEMValidityFlags( UIntPack< FEMSigs ... >() );
		indices.resize( colours );
		if( end<=start ) return;

		auto colourOf = [&]( std::size_t i , unsigned int &colour )
		{
			const FEMTreeNode *node = _sortedNodes.treeNodes[i];
			if( !_isValidFEMNode( node ) ) return false;
			int d , off[Dim];
			depthAndOffset( node , d , off );
			colour = _MultiColor( Degree , off );
			return true;
		};

		const unsigned int threads = onThisThread ? 1u : std::max< unsigned int >( 1 , ThreadPool::threadCount );
		const std::size_t n = static_cast< std::size_t >( end-start );
		// Contiguous chunks, each writing its run of every colour at offsets
		// counted beforehand: the lists come out ascending whatever the team.
		const std::size_t chunks = std::min< std::size_t >( n , std::size_t( 4 )*threads );
		static constexpr unsigned char NoColour = 0xFF;
		static_assert( (Degree+1)*(Degree+1)*(Degree+1)<NoColour , "A colour fits in a byte" );
		std::vector< unsigned char > colourAt( n );
		// One counter row per chunk, each on cache lines of its own.
		struct alignas( 64 ) Counts { std::size_t count[ (Degree+1)*(Degree+1)*(Degree+1) ] = {}; };
		std::vector< Counts > counts( chunks );
		auto chunkBegin = [&]( std::size_t c ){ return n*c/chunks; };
		ThreadPool::ParallelFor( 0 , chunks , [&]( unsigned int , std::size_t c )
		{
			for( std::size_t j=chunkBegin( c ) ; j<chunkBegin( c+1 ) ; j++ )
			{
				unsigned int colour;
				if( colourOf( static_cast< std::size_t >( start )+j , colour ) ) colourAt[j] = static_cast< unsigned char >( colour ) , counts[c].count[colour]++;
				else colourAt[j] = NoColour;
			}
		} , chunks>1 ? threads : 1u );
		// Each chunk's count becomes the position of its first index in the colour's list.
		for( unsigned int colour=0 ; colour<colours ; colour++ )
		{
			std::size_t position = indices[colour].size();
			for( std::size_t c=0 ; c<chunks ; c++ )
			{
				const std::size_t k = counts[c].count[colour];
				counts[c].count[colour] = position;
				position += k;
			}
			indices[colour].resize( position );
		}
		ThreadPool::ParallelFor( 0 , chunks , [&]( unsigned int , std::size_t c )
		{
			std::size_t *next = counts[c].count;
			for( std::size_t j=chunkBegin( c ) ; j<chunkBegin( c+1 ) ; j++ ) if( colourAt[j]!=NoColour ) indices[ colourAt[j] ][ next[ colourAt[j] ]++ ] = j;
		} , chunks>1 ? threads : 1u );
	}

	template< unsigned int Dim , class Real >
	int FEMTree< Dim , Real >::sliceNodesBegin( int depth , int slice ) const
	{
		const int D = depth + _depthOffset;
		const long long slices = 1ll<<D;
		long long s = slice;
		if( _depthOffset ) s += slices>>1;
		if( s<0 ) s = 0;
		if( s>slices ) s = slices;
		// The table's range check of the depth applies.
		_sortedNodes.size( D );
		return _sortedNodes.sliceStart[D][s];
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	SlicedGSSchedule FEMTree< Dim , Real >::_slicedGSSchedule( UIntPack< FEMSigs ... > , int depth , unsigned int blockSize , int iters , bool norms , bool forward ) const
	{
		using Sig = FEMSignature< UIntPack< FEMSigs ... >::First_ >;
		return SlicedGSSchedule::Make( Sig::Degree , Sig::Begin( depth ) , Sig::End( depth ) , blockSize , iters , norms , forward );
	}

	template< unsigned int Dim , class Real >
	bool FEMTree< Dim , Real >::_clampSolverDepths( int &minDepth , int &maxDepth ) const
	{
		if( maxDepth>_maxDepth )
		{
			SV_WARNING( "Solver depth should not exceed maximum depth: " , maxDepth , " <= " , _maxDepth );
			maxDepth = _maxDepth;
		}
		if( minDepth>maxDepth ) return false;
		if( minDepth<_baseDepth )
		{
			SV_WARNING( "Minimum solver depth should not be smaller than base solver depth: " , minDepth , " >= " , _baseDepth );
			minDepth = _baseDepth;
		}
		return true;
	}

	template< unsigned int Dim , class Real >
	template< unsigned int ... FEMSigs >
	void FEMTree< Dim , Real >::_reportDepth( UIntPack< FEMSigs ... > , const SolverInfo &info , int cycle , int depth , int maxDepth , const _SolverStats &stats , bool residualLine , int iterations ) const
	{
		if( info.verbose )
		{
			const int peakMB = static_cast< int >( PeakResidentBytes()>>20 );
			// The depth's nodes are one range of the sorted table: counted there in
			// parallel, as a serial walk of the whole tree per line took seconds, and
			// from the FEM validity bits (made current here, as the solver has them),
			// as deciding each node's functions anew took most of the line's time.
			const_cast< FEMTree * >( this )->_setFEMValidityFlags( UIntPack< FEMSigs ... >() );
			std::atomic< unsigned long long > nodes{ 0 };
			const std::size_t begin = static_cast< std::size_t >( nodesBegin( depth ) ) , end = static_cast< std::size_t >( nodesEnd( depth ) ) , block = 1<<14;
			if( end>begin ) ThreadPool::ParallelFor( 0 , ( end-begin+block-1 )/block , [&]( unsigned int , std::size_t b )
			{
				unsigned long long n = 0;
				for( std::size_t i=begin+b*block ; i<std::min( end , begin+(b+1)*block ) ; i++ )
				{
					const FEMTreeNode *node = _sortedNodes.treeNodes[i];
					if( node && node->nodeData.getFlag( FEMTreeNodeData::FEMValid ) && !node->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) n++;
				}
				nodes += n;
			} );
			std::fputs( SolverTimingLine( cycle , depth , maxDepth , info.cycleCount , stats , peakMB , nodes.load() ).c_str() , stdout );
		}
		if( info.showResidual && residualLine )
			std::fputs( SolverResidualLine( depth , _baseDepth , info.cgMaxDepth , info.baseVCycles , stats , iterations ).c_str() , stdout );
	}
}
