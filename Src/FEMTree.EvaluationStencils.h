// Per-depth evaluation tables of the solution: the 1-D B-spline evaluators of
// every depth, the basis products (stencils) of one interior reference node
// per depth at its centre and corners, and the point evaluator. FEMTree names
// the evaluator FEMTree::_Evaluator< UIntPack< S , S , S > , D >.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "UIntPack.h"
#include "BSplineEvaluationData.h"
#include "FEMIntegrator.h"

namespace Sorvane
{
	namespace FEMTreeEvaluation
	{
		// For a neighbour window of width W (x slowest, z fastest), the entries
		// whose functions can be non-zero at corner k of the node (own depth) and
		// at corner k of child c of the parent (the parent's window).
		template< unsigned int W >
		struct CornerWindowTable
		{
			static constexpr unsigned int N = W*W*W;
			std::uint32_t cornerCount[8];
			std::uint32_t childCornerCount[8][8];
			std::uint32_t cornerIndices[8][N];
			std::uint32_t childCornerIndices[8][8][N];

			CornerWindowTable( void ){ set(); }
			void set( void )
			{
				for( unsigned int k=0 ; k<8 ; k++ )
				{
					const unsigned int kb[] = { k&1 , (k>>1)&1 , (k>>2)&1 };
					cornerCount[k] = 0;
					for( unsigned int i=kb[0] ; i<=kb[0]+W-2 ; i++ ) for( unsigned int j=kb[1] ; j<=kb[1]+W-2 ; j++ ) for( unsigned int l=kb[2] ; l<=kb[2]+W-2 ; l++ )
						cornerIndices[k][ cornerCount[k]++ ] = ( i*W + j )*W + l;
					for( unsigned int c=0 ; c<8 ; c++ )
					{
						const unsigned int cb[] = { c&1 , (c>>1)&1 , (c>>2)&1 };
						unsigned int s[3] , e[3];
						for( int a=0 ; a<3 ; a++ )
						{
							s[a] = ( kb[a] && cb[a] ) ? 1 : 0;
							e[a] = ( !kb[a] && !cb[a] ) ? W-1 : W;
						}
						childCornerCount[k][c] = 0;
						for( unsigned int i=s[0] ; i<e[0] ; i++ ) for( unsigned int j=s[1] ; j<e[1] ; j++ ) for( unsigned int l=s[2] ; l<e[2] ; l++ )
							childCornerIndices[k][c][ childCornerCount[k][c]++ ] = ( i*W + j )*W + l;
					}
				}
			}
		};

		// The stencils of one depth: 153 owned, zeroed windows. An entry is the
		// value (order 0) or the value and the three partial derivatives (order 1).
		template< unsigned int Degree , unsigned int D >
		struct DepthStencils
		{
			static_assert( D<=1 , "Stencils hold values or values and gradients" );
			static constexpr unsigned int Width = Degree+1 , WideWidth = Degree+3;
			static constexpr std::size_t Size = Width*Width*Width , WideSize = WideWidth*WideWidth*WideWidth;
			using Entry = std::conditional_t< D==0 , double , std::array< double , 4 > >;
			using Stencil = std::unique_ptr< Entry[] >;

			Stencil centre;
			Stencil childCentre[8];
			Stencil corner[8];
			Stencil childCorner[8][8];		// [child][corner]
			Stencil wideCorner[8];
			Stencil wideChildCorner[8][8];	// [child][corner]

			DepthStencils( void )
			{
				centre = std::make_unique< Entry[] >( Size );
				for( int c=0 ; c<8 ; c++ ) childCentre[c] = std::make_unique< Entry[] >( Size );
				for( int k=0 ; k<8 ; k++ ) corner[k] = std::make_unique< Entry[] >( Size );
				for( int c=0 ; c<8 ; c++ ) for( int k=0 ; k<8 ; k++ ) childCorner[c][k] = std::make_unique< Entry[] >( Size );
				for( int k=0 ; k<8 ; k++ ) wideCorner[k] = std::make_unique< Entry[] >( WideSize );
				for( int c=0 ; c<8 ; c++ ) for( int k=0 ; k<8 ; k++ ) wideChildCorner[c][k] = std::make_unique< Entry[] >( WideSize );
			}
		};

		template< typename Pack , unsigned int D > struct Evaluator;

		template< unsigned int S , unsigned int D >
		struct Evaluator< UIntPack< S , S , S > , D >
		{
			static_assert( D<=1 , "The evaluator tabulates values or values and first derivatives" );
			static constexpr unsigned int Degree = FEMSignature< S >::Degree;
			// First function offset of the narrow and wide windows, relative to the cell.
			static constexpr int NarrowStart = Degree==2 ? -1 : 0 , WideStart = Degree==2 ? -2 : -1;
			using DepthStencils = FEMTreeEvaluation::DepthStencils< Degree , D >;
			using DepthEvaluators = BSplineEvaluators< S , D >;
			using DepthChildEvaluators = BSplineChildEvaluators< S , D >;
			using PointEvaluator = FEMIntegrator::PointEvaluator< UIntPack< S , S , S > , UIntPack< D , D , D > >;
			using Entry = typename DepthStencils::Entry;

			std::unique_ptr< DepthStencils[] > stencilsByDepth;
			std::unique_ptr< DepthEvaluators[] > evaluatorsByDepth;
			std::unique_ptr< DepthChildEvaluators[] > childEvaluatorsByDepth;
			std::unique_ptr< PointEvaluator > pointEvaluator;
			// Records exist for depths 0..maxDepth (-1: never set).
			int maxDepth = -1;

			Evaluator( void ) = default;
			Evaluator( const Evaluator & ) = delete;
			Evaluator &operator = ( const Evaluator & ) = delete;
			Evaluator( Evaluator && ) = default;
			Evaluator &operator = ( Evaluator && ) = default;
			~Evaluator( void )
			{
				pointEvaluator.reset();
				stencilsByDepth.reset();
				evaluatorsByDepth.reset();
				childEvaluatorsByDepth.reset();
			}

			// Builds everything anew for local depths 0..maxDepth (non-negative).
			void set( int maxDepth );
			void _setBSplineEvaluators( int maxDepth );

			// Per axis the value and first derivative of function f (of depth d, or of
			// d-1 with the child evaluators) at cell n's corner b (b = -1: the centre).
			static void _axisFactors( const Evaluator &evaluator , int d , const int f[3] , const int n[3] , const int b[3] , bool useChildEvaluators , double factors[6] ) requires ( D>=1 );
			static void _axisValues( const Evaluator &evaluator , int d , const int f[3] , const int n[3] , const int b[3] , bool useChildEvaluators , double values[3] );

			// One stencil over W^3 functions from first offset s (per axis) evaluated
			// at cell n, its corner k (-1: centre), with own or child evaluators.
			void _fillStencil( Entry *stencil , int W , const int s[3] , int d , const int n[3] , int k , bool useChildEvaluators ) const;
		};

		template< unsigned int S , unsigned int D >
		void Evaluator< UIntPack< S , S , S > , D >::_setBSplineEvaluators( int maxDepth )
		{
			for( int a=0 ; a<3 ; a++ )
			{
				for( int d=0 ; d<=maxDepth ; d++ )
				{
					evaluatorsByDepth[d].dimensions[a].centerEvaluator.set( d );
					evaluatorsByDepth[d].dimensions[a].cornerEvaluator.set( d );
				}
				for( int d=1 ; d<=maxDepth ; d++ )
				{
					childEvaluatorsByDepth[d].dimensions[a].centerEvaluator.set( d-1 );
					childEvaluatorsByDepth[d].dimensions[a].cornerEvaluator.set( d-1 );
				}
			}
		}

		template< unsigned int S , unsigned int D >
		void Evaluator< UIntPack< S , S , S > , D >::_axisValues( const Evaluator &evaluator , int d , const int f[3] , const int n[3] , const int b[3] , bool useChildEvaluators , double values[3] )
		{
			for( int a=0 ; a<3 ; a++ )
			{
				const int q = b[a]==-1 ? n[a] : n[a] + b[a];
				if( useChildEvaluators )
				{
					const auto &e = evaluator.childEvaluatorsByDepth[d].dimensions[a];
					values[a] = b[a]==-1 ? e.centerEvaluator.value( f[a] , q , 0 ) : e.cornerEvaluator.value( f[a] , q , 0 );
				}
				else
				{
					const auto &e = evaluator.evaluatorsByDepth[d].dimensions[a];
					values[a] = b[a]==-1 ? e.centerEvaluator.value( f[a] , q , 0 ) : e.cornerEvaluator.value( f[a] , q , 0 );
				}
			}
		}

		template< unsigned int S , unsigned int D >
		void Evaluator< UIntPack< S , S , S > , D >::_axisFactors( const Evaluator &evaluator , int d , const int f[3] , const int n[3] , const int b[3] , bool useChildEvaluators , double factors[6] ) requires ( D>=1 )
		{
			for( int a=0 ; a<3 ; a++ )
			{
				const int q = b[a]==-1 ? n[a] : n[a] + b[a];
				auto get = [&]( const EvaluationData::CenterEvaluator &center , const EvaluationData::CornerEvaluator &corner )
				{
					if( b[a]==-1 ) factors[2*a] = center.value( f[a] , q , 0 ) , factors[2*a+1] = center.value( f[a] , q , 1 );
					else           factors[2*a] = corner.value( f[a] , q , 0 ) , factors[2*a+1] = corner.value( f[a] , q , 1 );
				};
				if( useChildEvaluators ){ const auto &e = evaluator.childEvaluatorsByDepth[d].dimensions[a] ; get( e.centerEvaluator , e.cornerEvaluator ); }
				else                    { const auto &e = evaluator.evaluatorsByDepth[d].dimensions[a] ; get( e.centerEvaluator , e.cornerEvaluator ); }
			}
		}

		template< unsigned int S , unsigned int D >
		void Evaluator< UIntPack< S , S , S > , D >::_fillStencil( Entry *stencil , int W , const int s[3] , int d , const int n[3] , int k , bool useChildEvaluators ) const
		{
			const int b[] = { k<0 ? -1 : ( k&1 ) , k<0 ? -1 : ( (k>>1)&1 ) , k<0 ? -1 : ( (k>>2)&1 ) };
			int f[3];
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int l=0 ; l<W ; l++ )
			{
				f[0] = s[0]+i , f[1] = s[1]+j , f[2] = s[2]+l;
				Entry &e = stencil[ ( i*W + j )*W + l ];
				if constexpr( D==0 )
				{
					double v[3];
					_axisValues( *this , d , f , n , b , useChildEvaluators , v );
					e = ( v[0]*v[1] )*v[2];
				}
				else
				{
					double v[6];
					_axisFactors( *this , d , f , n , b , useChildEvaluators , v );
					e[0] = v[0]*v[2]*v[4] , e[1] = v[1]*v[2]*v[4] , e[2] = v[0]*v[3]*v[4] , e[3] = v[0]*v[2]*v[5];
				}
			}
		}

		template< unsigned int S , unsigned int D >
		void Evaluator< UIntPack< S , S , S > , D >::set( int maxDepth )
		{
			// Each field is released first and set only once its replacement is
			// complete, so a failed set leaves an evaluator that can be destroyed.
			this->maxDepth = -1;
			pointEvaluator.reset();
			stencilsByDepth.reset();
			evaluatorsByDepth.reset();
			childEvaluatorsByDepth.reset();
			const std::size_t count = (std::size_t)maxDepth + 1;
			stencilsByDepth = std::make_unique< DepthStencils[] >( count );
			evaluatorsByDepth = std::make_unique< DepthEvaluators[] >( count );
			childEvaluatorsByDepth = std::make_unique< DepthChildEvaluators[] >( count );
			_setBSplineEvaluators( maxDepth );

			constexpr int W = (int)DepthStencils::Width , WW = (int)DepthStencils::WideWidth;
			for( int d=0 ; d<=maxDepth ; d++ )
			{
				DepthStencils &st = stencilsByDepth[d];
				const int o = ( 1<<d )>>1;
				const int cell[] = { o , o , o };
				const int narrow[] = { o+NarrowStart , o+NarrowStart , o+NarrowStart };
				const int wide[] = { o+WideStart , o+WideStart , o+WideStart };
				_fillStencil( st.centre.get() , W , narrow , d , cell , -1 , false );
				for( int k=0 ; k<8 ; k++ ) _fillStencil( st.corner[k].get() , W , narrow , d , cell , k , false );
				for( int k=0 ; k<8 ; k++ ) _fillStencil( st.wideCorner[k].get() , WW , wide , d , cell , k , false );
				for( int c=0 ; c<8 ; c++ )
				{
					// Child cell C and its parent floor(C/2), per axis.
					const int C[] = { o + ( c&1 ) , o + ( (c>>1)&1 ) , o + ( (c>>2)&1 ) };
					const int P[] = { C[0]>>1 , C[1]>>1 , C[2]>>1 };
					const int pNarrow[] = { P[0]+NarrowStart , P[1]+NarrowStart , P[2]+NarrowStart };
					const int pWide[] = { P[0]+WideStart , P[1]+WideStart , P[2]+WideStart };
					_fillStencil( st.childCentre[c].get() , W , pNarrow , d , C , -1 , true );
					for( int k=0 ; k<8 ; k++ ) _fillStencil( st.childCorner[c][k].get() , W , pNarrow , d , C , k , true );
					for( int k=0 ; k<8 ; k++ ) _fillStencil( st.wideChildCorner[c][k].get() , WW , pWide , d , C , k , true );
				}
			}
			pointEvaluator = std::make_unique< PointEvaluator >( maxDepth );
			this->maxDepth = maxDepth;
		}
	}
}
