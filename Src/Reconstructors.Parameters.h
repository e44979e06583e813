// The repair of the solution parameters: the depth from the finest cell width,
// the defaults of the depths that were not given and the clamps that bring
// them into order. Included by Reconstructors.h.
#pragma once

#include <cmath>

#include "MyMiscellany.h"
#include "Geometry.h"

namespace Sorvane
{
	namespace Reconstructor
	{
		template< class Real >
		unsigned int SolutionParameters< Real >::DepthFromWidth( const FixedMatrix< Real , 4 > &unitCubeToModel , Real width )
		{
			// The translation column counts too, so a frame far from the origin asks
			// for a deeper tree; kept as users' depths depend on it.
			Real maxSquareLength = 0;
			for( unsigned int c=0 ; c<4 ; c++ )
			{
				Real squareLength = 0;
				for( unsigned int r=0 ; r<4 ; r++ ) squareLength += unitCubeToModel( r , c ) * unitCubeToModel( r , c );
				if( squareLength>maxSquareLength ) maxSquareLength = squareLength;
			}
			const Real q = (Real)std::sqrt( maxSquareLength ) / width;
			const Real logQ = (Real)std::log( q );
			const double levels = (double)logQ / std::log( 2. );
			// A NaN quotient gives 0, as does any quotient below 0.
			const double depth = levels>0 ? std::ceil( levels ) : 0.;
			if( !( depth<=(double)UnsetDepth ) ) return UnsetDepth;
			return static_cast< unsigned int >( depth );
		}

		template< class Real >
		void SolutionParameters< Real >::testAndSet( FixedMatrix< Real , 4 > unitCubeToModel )
		{
			if( width>0 )
			{
				depth = DepthFromWidth( unitCubeToModel , width );
				if( depth>MaxReconstructionDepth ) SV_ERROR( "Depth derived from the width exceeds the deepest depth the tree can hold: " , depth , " > " , MaxReconstructionDepth , " (width " , width , ")" );
			}
			else if( depth>MaxReconstructionDepth ) SV_ERROR( "Depth exceeds the deepest depth the tree can hold: " , depth , " > " , MaxReconstructionDepth );

			// A non-positive or non-finite density target or pull factor would turn
			// every later depth and weight into NaN.
			if( !( samplesPerNode>0 && std::isfinite( samplesPerNode ) ) )
			{
				const Real fallback = SolutionParameters().samplesPerNode;
				SV_WARNING( "Samples per node must be positive and finite: " , samplesPerNode , " -> " , fallback );
				samplesPerNode = fallback;
			}
			if( !( dataPullFactor>0 && std::isfinite( dataPullFactor ) ) )
			{
				const Real fallback = SolutionParameters().dataPullFactor;
				SV_WARNING( "Data pull factor must be positive and finite: " , dataPullFactor , " -> " , fallback );
				dataPullFactor = fallback;
			}

			if( solveDepth>depth )
			{
				if( solveDepth!=UnsetDepth ) SV_WARNING( "Solution depth cannot exceed system depth: " , solveDepth , " <= " , depth );
				solveDepth = depth;
			}
			if( fullDepth>solveDepth )
			{
				if( fullDepth!=UnsetDepth ) SV_WARNING( "Full depth cannot exceed system depth: " , fullDepth , " <= " , solveDepth );
				fullDepth = solveDepth;
			}
			if( baseDepth>fullDepth )
			{
				if( baseDepth!=UnsetDepth ) SV_WARNING( "Base depth must be smaller than full depth: " , baseDepth , " <= " , fullDepth );
				baseDepth = fullDepth;
			}
			if( kernelDepth==UnsetDepth ) kernelDepth = depth>=3 ? depth-2 : 0;
			if( kernelDepth>depth )
			{
				SV_WARNING( "Kernel depth cannot exceed system depth: " , kernelDepth , " <= " , depth );
				kernelDepth = depth;
			}
		}

		namespace Poisson
		{
			template< class Real >
			void SolutionParameters< Real >::testAndSet( FixedMatrix< Real , 4 > unitCubeToModel )
			{
				Reconstructor::SolutionParameters< Real >::testAndSet( unitCubeToModel );
				if( envelopeDepth==UnsetDepth ) envelopeDepth = this->baseDepth;
				if( envelopeDepth>this->depth )
				{
					if( envelopeDepth!=UnsetDepth ) SV_WARNING( "Envelope depth cannot exceed system depth:  " , envelopeDepth , " <= " , this->depth );
					envelopeDepth = this->depth;
				}
				if( envelopeDepth<this->baseDepth )
				{
					SV_WARNING( "Envelope depth cannot be less than base depth: " , envelopeDepth , " >= " , this->baseDepth );
					envelopeDepth = this->baseDepth;
				}
			}
		}
	}
}
