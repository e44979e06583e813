// The frame tables and transforms of the reconstruction, the progress-line
// selection, and the parameter records' instantiations.
#include "Reconstructors.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Sorvane
{
	namespace Reconstructor
	{
		namespace
		{
			// The order is a contract with FrameAxes, which names directions by index. Frame 3,
			// for instance, is { 2 , 6 , 3 }: z, then (s, t, 0), then (s, s, 0), which is
			// right-handed only while these entries keep their places.
			std::array< Point< float , 3 > , FrameCount > MakeFrameDirections( void )
			{
				const float root2 = (float)std::sqrt( 2. );
				const float s = 1.f / root2 , t = -1.f / root2;
				return
				{ {
					Point< float , 3 >( 1.f , 0.f , 0.f ) , Point< float , 3 >( 0.f , 1.f , 0.f ) , Point< float , 3 >( 0.f , 0.f , 1.f ) ,
					Point< float , 3 >( s , s , 0.f ) , Point< float , 3 >( s , 0.f , s ) , Point< float , 3 >( 0.f , s , s ) ,
					Point< float , 3 >( s , t , 0.f ) , Point< float , 3 >( s , 0.f , t ) , Point< float , 3 >( 0.f , s , t )
				} };
			}
		}

		const std::array< Point< float , 3 > , FrameCount > FrameDirections = MakeFrameDirections();

		NodeCounts CountNodes( const FEMTree< 3 , float > &tree )
		{
			using Node = FEMTree< 3 , float >::FEMTreeNode;
			auto add = []( NodeCounts &c , const Node *n )
			{
				c.all++;
				if( IsActiveNode< 3 >( n ) ) c.active++;
				else c.ghost++;
				if( n->nodeData.getFlag( FEMTreeNodeData::DirichletSupported ) ) c.dirichletSupported++;
			};
			// The nodes above the cut here, the subtrees at the cut one task each
			// (up to 8^4 of them below the unit cube).
			const int cut = std::max< int >( tree._depthOffset , 0 ) + 4;
			NodeCounts counts;
			std::vector< const Node * > subtrees;
			auto gather = [&]( auto &&self , const Node *n ) -> void
			{
				// Returns before add, because a node at the cut is left to its task together with
				// its descendants.
				if( n->depth>=cut ){ subtrees.push_back( n ) ; return; }
				add( counts , n );
				if( const Node *c = n->children.load( std::memory_order_acquire ) ) for( unsigned int i=0 ; i<Node::ChildCount ; i++ ) self( self , c+i );
			};
			gather( gather , &tree._root );
			// At least one slot, so that partial can be indexed even when the pool reports no
			// threads.
			const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
			std::vector< NodeCounts > partial( threads );
			// A task counts on its own stack: two threads' partial counts share a
			// cache line, and a write per node would bounce it between them.
			ThreadPool::ParallelFor( 0 , subtrees.size() , [&]( unsigned int t , std::size_t i )
			{
				NodeCounts c;
				subtrees[i]->processNodes( [&]( const Node *n ){ add( c , n ); } );
				partial[t] += c;
			} , threads , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
			for( const NodeCounts &c : partial ) counts += c;
			return counts;
		}

		FixedMatrix< float , 4 > BoxToUnitCube( Point< float , 3 > min , Point< float , 3 > max , float scale , bool exchangeAxes )
		{
			float edges[3];
			for( unsigned int d=0 ; d<3 ; d++ ) edges[d] = max[d] - min[d];
			float E = edges[0];
			if( edges[1]>E ) E = edges[1];
			if( edges[2]>E ) E = edges[2];
			const float W = E * scale;

			FixedMatrix< float , 4 > T = FixedMatrix< float , 4 >::Identity() , S = FixedMatrix< float , 4 >::Identity() , R = FixedMatrix< float , 4 >::Identity();
			// The offset moves the low corner of a cube of side W, centred on the box, to the
			// origin. An edge from 0 to 4 with W = 5 has its corner at -0.5, so it lands on 0.1 to
			// 0.9 after scaling.
			for( unsigned int d=0 ; d<3 ; d++ ) T( d , 3 ) = -( ( ( max[d] + min[d] ) * 0.5f ) - W * 0.5f );
			const float inverseWidth = (float)( 1. / (double)W );
			for( unsigned int d=0 ; d<3 ; d++ ) S( d , d ) = inverseWidth;
			if( exchangeAxes )
			{
				// k is the longest edge, the lowest index winning a tie. The rows take the axes in
				// cyclic order, which keeps the frame right-handed: k = 1 sends y to the third
				// axis, z to the first and x to the second.
				unsigned int k = 0;
				if( edges[1]>edges[0] ) k = 1;
				if( edges[2]>edges[k] ) k = 2;
				R = FixedMatrix< float , 4 >();
				R( 0 , (k+1)%3 ) = 1.f;
				R( 1 , (k+2)%3 ) = 1.f;
				R( 2 , k ) = 1.f;
				R( 3 , 3 ) = 1.f;
			}
			// Applied right to left: the translation is in model units, so it has to come before
			// the scaling.
			return R * S * T;
		}

		FixedMatrix< float , 4 > ExtentsToUnitCube( const FrameExtents &extents , float scale , unsigned int alignDir )
		{
			// Tests the ranges and not the count, since NaN samples raise the count but leave
			// every range inverted.
			if( extents.empty() ) SV_ERROR( "No samples: the reconstruction frame needs at least one sample with finite coordinates" );

			const bool automatic = alignDir>=FrameCount;
			unsigned int frame = alignDir;
			if( automatic )
			{
				frame = 0;
				// The strict comparison keeps the lowest direction among equal extents.
				for( unsigned int d=1 ; d<FrameCount ; d++ ) if( extents.extent( d )>extents.extent( frame ) ) frame = d;
			}
			const std::array< unsigned int , 3 > &axes = FrameAxes[frame];

			FixedMatrix< float , 4 > M;
			// The rows are the frame's axes, so M turns a point into its projections on them, the
			// same coordinates the ranges below are measured in.
			for( unsigned int r=0 ; r<3 ; r++ ) for( unsigned int c=0 ; c<3 ; c++ ) M( r , c ) = FrameDirections[ axes[r] ][c];
			M( 3 , 3 ) = 1.f;

			Point< float , 3 > min , max;
			for( unsigned int r=0 ; r<3 ; r++ ) min[r] = extents.range[ axes[r] ].first , max[r] = extents.range[ axes[r] ].second;

			// Samples at one point, or a scale that leaves no positive finite width,
			// would give a transform of infinities and NaNs.
			float E = 0;
			for( unsigned int r=0 ; r<3 ; r++ ) if( max[r]-min[r]>E ) E = max[r]-min[r];
			const float W = E * scale;
			// In an automatic frame the third edge is already the largest, so the exchange leaves
			// the axes alone unless another edge ties with it.
			FixedMatrix< float , 4 > P = BoxToUnitCube( min , max , scale , automatic ) * M;
			bool finite = W>0 && std::isfinite( W );
			// A positive finite W is not enough: at 1e-40 its inverse overflows a float to
			// infinity.
			for( unsigned int c=0 ; c<4 ; c++ ) for( unsigned int r=0 ; r<4 ; r++ ) if( !std::isfinite( P( r , c ) ) ) finite = false;
			if( finite && !( P.determinant()!=0 ) ) finite = false;
			if( !finite ) SV_ERROR( "Degenerate extent of the samples: largest extent " , E , " times scale " , scale , " gives no positive finite frame width" );
			return P;
		}

		std::vector< ProgressLine > VerboseProgressLines( bool envelope , bool auxData , float pointWeight )
		{
			std::vector< ProgressLine > lines;
			for( const ProgressLineInfo &info : ProgressLines )
			{
				bool shown = false;
				switch( info.condition )
				{
					case ProgressLineInfo::Always:          shown = true ; break;
					// This line is the warning's message, not part of the standard output, so it
					// is left out whatever the arguments.
					case ProgressLineInfo::NegativeWeight:  shown = false ; break;
					case ProgressLineInfo::WithEnvelope:    shown = envelope ; break;
					case ProgressLineInfo::WithAuxData:     shown = auxData ; break;
					case ProgressLineInfo::WithPointWeight: shown = pointWeight>0 ; break;
				}
				if( shown ) lines.push_back( info.line );
			}
			return lines;
		}

		// The header declares these instantiations extern, so the members defined in
		// Reconstructors.Parameters.h get their float code from here; without them other units
		// would fail to link.
		template struct SolutionParameters< float >;
		namespace Poisson{ template struct SolutionParameters< float >; }
	}
}
