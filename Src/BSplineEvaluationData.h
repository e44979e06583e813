// The 1-D B-spline bases of the finite-element system: exact integer element
// sets of the folded basis functions, exact integrals of their products across
// depths, the per-depth integral tables read by the integrators, and the
// per-depth evaluators of the basis at cell centres, corners and children.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "MyMiscellany.h"
#include "Polynomial.h"
#include "Configurations.h"

namespace Sorvane
{
	enum BoundaryType : int
	{
		BOUNDARY_FREE = 0 ,
		BOUNDARY_DIRICHLET = 1 ,
		BOUNDARY_NEUMANN = 2
	};

	// Deepest depth the exact tables accept: 2^depth must be a 32-bit int.
	constexpr int BSplineMaxDepth = 30;

	// Degree, boundary type and valid offsets of a finite-element signature
	// (S = 3 x degree + boundary type; S = 0 is the degree-0 cell indicator).
	template< unsigned int S >
	struct FEMSignature
	{
		static_assert( S==0 || ( S>=3 && S<=8 ) , "[ERROR] Unsupported finite-element signature" );
		static constexpr unsigned int Degree = S / 3;
		static constexpr BoundaryType BType = (BoundaryType)( S % 3 );
		// The plain function of offset o covers the cells o-LeftExtent .. o+RightExtent-1.
		static constexpr int LeftExtent = Degree==0 ? 0 : 1;
		static constexpr int RightExtent = Degree==0 ? 1 : (int)Degree;
		// Valid offsets at depth d: OffsetBegin .. 2^d + OffsetEndDelta - 1
		static constexpr int OffsetBegin = S==4 ? 1 : ( S==6 ? -1 : 0 );
		static constexpr int OffsetEndDelta = ( S==3 || S==5 || S==6 ) ? 1 : 0;

		static int Begin( int ){ return OffsetBegin; }
		static int End( int depth ){ return ( 1<<depth ) + OffsetEndDelta; }
		static bool IsValidOffset( int depth , int offset )
		{
			if( depth<0 || depth>BSplineMaxDepth ) return false;
			return offset>=OffsetBegin && offset<( 1<<depth ) + OffsetEndDelta;
		}
		// The whole plain support lies inside [0,1] (no boundary folding applies).
		static bool IsInterior( int depth , int offset )
		{
			if( depth<0 || depth>BSplineMaxDepth ) return false;
			return offset-LeftExtent>=0 && offset+RightExtent<=( 1<<depth );
		}
	};

	/////////////////////////
	// B-spline elements  //
	/////////////////////////

	template< unsigned int Degree >
	struct BSplineElementCoefficients
	{
		int coeffs[Degree+1];
		BSplineElementCoefficients( void ){ for( unsigned int k=0 ; k<=Degree ; k++ ) coeffs[k] = 0; }
		int &operator[]( int k ){ return coeffs[k]; }
		const int &operator[]( int k ) const { return coeffs[k]; }
	};

	// One basis function at one resolution: per cell the integer weights of the
	// B-spline components (coefficient k weights component Degree-k), with one
	// common denominator.
	template< unsigned int Degree >
	struct BSplineElements : public std::vector< BSplineElementCoefficients< Degree > >
	{
		int denominator;

		BSplineElements( void ) : denominator(1) {}
		// The folded basis function of the given offset at resolution res
		BSplineElements( int res , int offset , BoundaryType bType );

		// The same function at twice the resolution
		void upSample( BSplineElements &high ) const;
		// The derivative with respect to the cells' local coordinate
		void differentiate( BSplineElements< (Degree>0 ? Degree-1 : 0) > &d ) const requires ( Degree>0 );

		// Adds the plain function at offset q with the given sign; returns whether it touched a cell
		bool _addPlain( int q , int sign );
		// Adds the image at q, then its translates walking away from the interval
		void _addLeft( int q , bool negate );
		void _addRight( int q , bool negate );

		// Calls add( q , sign ) for the plain function and every image the
		// boundary rule adds at resolution res; add returns whether the image
		// touched a cell of [0,res), which ends each walk of translates.
		template< typename Add >
		static void _Fold( int res , int offset , BoundaryType bType , Add add );
		// Whether the plain function at offset q touches a cell of [0,res)
		static bool _Touches( int q , int res )
		{
			const int first = q - ( Degree==0 ? 0 : 1 );
			return first+(int)Degree>=0 && first<res;
		}
	};

	// The folded function of (res, offset, boundary) on the span of cells its
	// images touch: cell c of the function is elements[c-begin]. At deep depths
	// this is a few cells instead of 2^depth.
	template< unsigned int Degree >
	struct BSplineElementSpan
	{
		int begin;
		BSplineElements< Degree > elements;
		BSplineElementSpan( void ) : begin(0) {}
		BSplineElementSpan( int res , int offset , BoundaryType bType );
		void upSample( void ){ BSplineElements< Degree > high ; elements.upSample( high ) ; elements = std::move( high ) ; begin *= 2; }
	};

	////////////////////////////////////
	// Integrals of B-spline products //
	////////////////////////////////////

	template< unsigned int S1 , unsigned int S2 >
	struct BSplineIntegrationData
	{
		using Sig1 = FEMSignature< S1 >;
		using Sig2 = FEMSignature< S2 >;
		static constexpr unsigned int Degree1 = Sig1::Degree , Degree2 = Sig2::Degree;

		// \int_0^1 (d/dx)^D1 phi1 * (d/dx)^D2 phi2 for phi1 of S1 at (depth1,offset1)
		// and phi2 of S2 at (depth2,offset2), exact up to the final rounding.
		template< unsigned int D1 , unsigned int D2 >
		static double Dot( int depth1 , int offset1 , int depth2 , int offset2 );

		// table[i*(G2+1)+j] = \int_0^1 component(G1-i) * component(G2-j)
		template< unsigned int G1 , unsigned int G2 >
		static void ComponentProductIntegrals( double table[(G1+1)*(G2+1)] );

		// Offset classes of the first function as key, with partners of the second
		// signature at the same or the next finer depth: the key offsets whose
		// partners may reach an end of [0,1] get a class each, all others share
		// the interior class.
		static constexpr int FirstInterior = Sig1::LeftExtent + (int)Degree2;
		static constexpr int BoundaryClasses = FirstInterior - Sig1::OffsetBegin;
		static constexpr int Classes = 2*BoundaryClasses + 1;
		static int LastInterior( int depth ){ return ( 1<<depth ) - Sig1::RightExtent - (int)Degree2; }
		static int OffsetClass( int depth , int offset )
		{
			if( offset<FirstInterior ) return offset - Sig1::OffsetBegin;
			const int e = LastInterior( depth );
			if( offset<=e ) return BoundaryClasses;
			return BoundaryClasses + 1 + ( offset - e - 1 );
		}
		static int ClassRepresentative( int depth , int k )
		{
			if( k<BoundaryClasses ) return Sig1::OffsetBegin + k;
			if( k==BoundaryClasses ) return FirstInterior;
			return LastInterior( depth ) + 1 + ( k - BoundaryClasses - 1 );
		}

		// Relative positions of the overlapping partners: o2-o1 (same depth) and o2-2*o1 (child)
		static constexpr int SameWindowStart = -Sig1::LeftExtent - Sig2::RightExtent + 1;
		static constexpr int SameWindowEnd = Sig1::RightExtent + Sig2::LeftExtent - 1;
		static constexpr int SameWindowSize = SameWindowEnd - SameWindowStart + 1;
		static constexpr int ChildWindowStart = -2*Sig1::LeftExtent - Sig2::RightExtent + 1;
		static constexpr int ChildWindowEnd = 2*Sig1::RightExtent + Sig2::LeftExtent - 1;
		static constexpr int ChildWindowSize = ChildWindowEnd - ChildWindowStart + 1;

		// Integrals of a depth-d function of S1 against the depth-d functions of S2
		template< unsigned int D1 , unsigned int D2 >
		struct IntegralTable
		{
			int depth;
			double values[D1+1][D2+1][Classes][SameWindowSize];

			IntegralTable( void );
			void set( int depth );
			double dot( int offset1 , int offset2 , int derivative1 , int derivative2 ) const
			{
				if( !Sig1::IsValidOffset( depth , offset1 ) || !Sig2::IsValidOffset( depth , offset2 ) ) return 0.;
				const int w = offset2 - offset1 - SameWindowStart;
				if( w<0 || w>=SameWindowSize ) return 0.;
				if( (unsigned int)derivative1>D1 || (unsigned int)derivative2>D2 ) return 0.;
				return values[derivative1][derivative2][ OffsetClass( depth , offset1 ) ][w];
			}
		};

		// Integrals of a depth-d function of S1 against the depth-(d+1) functions of S2
		template< unsigned int D1 , unsigned int D2 >
		struct ChildIntegralTable
		{
			int depth;
			double values[D1+1][D2+1][Classes][ChildWindowSize];

			ChildIntegralTable( void );
			void set( int depth );
			double dot( int offset1 , int offset2 , int derivative1 , int derivative2 ) const
			{
				if( !Sig1::IsValidOffset( depth , offset1 ) || !Sig2::IsValidOffset( depth+1 , offset2 ) ) return 0.;
				const int w = offset2 - 2*offset1 - ChildWindowStart;
				if( w<0 || w>=ChildWindowSize ) return 0.;
				if( (unsigned int)derivative1>D1 || (unsigned int)derivative2>D2 ) return 0.;
				return values[derivative1][derivative2][ OffsetClass( depth , offset1 ) ][w];
			}
		};
	};

	///////////////////////////////
	// B-spline evaluation data  //
	///////////////////////////////

	// Polynomial pieces (absolute coordinate) of one basis function on the
	// Degree+1 cells of its support, left to right, for derivative orders 0..D.
	template< unsigned int Degree , unsigned int D >
	struct BSplinePieces
	{
		Polynomial< Degree > pieces[Degree+1][D+1];
		Polynomial< Degree > *operator[]( int cell ){ return pieces[cell]; }
		const Polynomial< Degree > *operator[]( int cell ) const { return pieces[cell]; }
	};

	struct EvaluationData
	{
		struct CenterEvaluator
		{
			virtual double value( int fIdx , int cIdx , int d ) const = 0;
			virtual void set( int depth ) = 0;
			virtual ~CenterEvaluator( void ){}
		};
		struct CornerEvaluator
		{
			virtual double value( int fIdx , int cIdx , int d ) const = 0;
			virtual void set( int depth ) = 0;
			virtual ~CornerEvaluator( void ){}
		};
		struct UpSampleEvaluator
		{
			virtual double value( int pIdx , int cIdx ) const = 0;
			virtual void set( int depth ) = 0;
			virtual ~UpSampleEvaluator( void ){}
		};
	};

	template< unsigned int S >
	struct BSplineEvaluationData
	{
		using Sig = FEMSignature< S >;
		static_assert( S>=3 && S<=8 , "[ERROR] Evaluation data need a signature of degree 1 or 2" );
		static constexpr unsigned int Degree = Sig::Degree;
		static constexpr BoundaryType BType = Sig::BType;

		static int Begin( int depth ){ return Sig::Begin( depth ); }
		static int End( int depth ){ return Sig::End( depth ); }
		static bool IsValidOffset( int depth , int offset ){ return Sig::IsValidOffset( depth , offset ); }

		// Offset classes of the evaluators: L left, one interior, R right
		static constexpr int LeftClasses = Degree==1 ? ( BType==BOUNDARY_DIRICHLET ? 0 : 1 ) : ( BType==BOUNDARY_FREE ? 2 : 1 );
		static constexpr int RightClasses = LeftClasses;
		static constexpr int Classes = LeftClasses + 1 + RightClasses;
		static int OffsetClass( int depth , int offset )
		{
			const int b = Begin( depth ) , e = End( depth );
			if( offset-b<LeftClasses ) return offset - b;
			if( offset<e-RightClasses ) return LeftClasses;
			return LeftClasses + 1 + ( offset - ( e - RightClasses ) );
		}
		static int ClassRepresentative( int depth , int k )
		{
			if( k<=LeftClasses ) return Begin( depth ) + k;
			return End( depth ) - RightClasses + ( k - LeftClasses - 1 );
		}

		// Pieces of function offset at depth; D = 0 (values only) or D = Degree
		template< unsigned int D >
		static BSplinePieces< Degree , D > FunctionPieces( int depth , int offset );
		// The derivative-th derivative at x of function offset at depth (0 outside [0,1])
		static double FunctionValue( int depth , int offset , double x , int derivative );
		// Integer weights (denominator 2^Degree) of the children 2p-1 .. 2p+Degree of
		// parent p, with the boundary reflections applied
		static void UpSampleCoefficients( int depth , int parentOffset , int coefficients[Degree+2] );

		template< unsigned int D >
		struct CenterEvaluator
		{
			struct Evaluator : public EvaluationData::CenterEvaluator
			{
				static constexpr int WindowStart = -1 , WindowSize = (int)Degree + 1;
				int depth;
				double table[D+1][Classes][WindowSize];
				Evaluator( void );
				double value( int fIdx , int cIdx , int d ) const override;
				void set( int depth ) override;
			};
			struct ChildEvaluator : public EvaluationData::CenterEvaluator
			{
				static constexpr int WindowStart = -2 , WindowSize = 2*(int)Degree + 2;
				int depth;
				double table[D+1][Classes][WindowSize];
				ChildEvaluator( void );
				double value( int fIdx , int cIdx , int d ) const override;
				void set( int depth ) override;
			};
		};

		template< unsigned int D >
		struct CornerEvaluator
		{
			struct Evaluator : public EvaluationData::CornerEvaluator
			{
				static constexpr int WindowStart = -1 , WindowSize = (int)Degree + 2;
				int depth;
				double table[D+1][Classes][WindowSize];
				Evaluator( void );
				double value( int fIdx , int cIdx , int d ) const override;
				void set( int depth ) override;
			};
			struct ChildEvaluator : public EvaluationData::CornerEvaluator
			{
				static constexpr int WindowStart = -2 , WindowSize = 2*(int)Degree + 3;
				int depth;
				double table[D+1][Classes][WindowSize];
				ChildEvaluator( void );
				double value( int fIdx , int cIdx , int d ) const override;
				void set( int depth ) override;
			};
		};

		struct UpSampleEvaluator : public EvaluationData::UpSampleEvaluator
		{
			static constexpr int WindowStart = -1 , WindowSize = (int)Degree + 2;
			int depth;
			double table[Classes][WindowSize];
			UpSampleEvaluator( void );
			double value( int pIdx , int cIdx ) const override;
			void set( int depth ) override;
		};

		// Derivative at a corner. Degree-1 functions have kinks there; they get the
		// mean of the two one-sided derivatives (the function taken as 0 outside
		// [0,1]), which is translation invariant and mirror symmetric, so one
		// interior class serves every interior function.
		static double _DerivativeAtCorner( int depth , int offset , double x , double halfCell );
	};

	// The degree-0 data basis: the indicator of cell o; only up-sampling here.
	template<>
	struct BSplineEvaluationData< 0 >
	{
		using Sig = FEMSignature< 0 >;
		static constexpr unsigned int Degree = 0;
		static constexpr BoundaryType BType = BOUNDARY_FREE;
		static int Begin( int depth ){ return Sig::Begin( depth ); }
		static int End( int depth ){ return Sig::End( depth ); }
		static bool IsValidOffset( int depth , int offset ){ return Sig::IsValidOffset( depth , offset ); }
		static double FunctionValue( int depth , int offset , double x , int derivative );

		struct UpSampleEvaluator : public EvaluationData::UpSampleEvaluator
		{
			static constexpr int WindowStart = 0 , WindowSize = 2;
			int depth;
			double table[WindowSize];
			UpSampleEvaluator( void ) : depth(0) { table[0] = table[1] = 0; }
			double value( int pIdx , int cIdx ) const override;
			void set( int depth ) override;
		};
	};

	// Per-depth records of one centre and one corner evaluator per dimension
	template< unsigned int S , unsigned int D >
	struct BSplineEvaluators
	{
		struct Dimension
		{
			typename BSplineEvaluationData< S >::template CenterEvaluator< D >::Evaluator centerEvaluator;
			typename BSplineEvaluationData< S >::template CornerEvaluator< D >::Evaluator cornerEvaluator;
		};
		Dimension dimensions[3];
	};
	template< unsigned int S , unsigned int D >
	struct BSplineChildEvaluators
	{
		struct Dimension
		{
			typename BSplineEvaluationData< S >::template CenterEvaluator< D >::ChildEvaluator centerEvaluator;
			typename BSplineEvaluationData< S >::template CornerEvaluator< D >::ChildEvaluator cornerEvaluator;
		};
		Dimension dimensions[3];
	};
}

namespace Sorvane
{
	////////////////////
	// Implementation //
	////////////////////

	template< unsigned int Degree >
	template< typename Add >
	void BSplineElements< Degree >::_Fold( int res , int offset , BoundaryType bType , Add add )
	{
		if( res<=0 ) return;
		auto walk = [&]( int q , int sign , int step ){ while( add( q , sign ) ) q += step; };
		if constexpr( Degree==0 ){ add( offset , 1 ) ; return; }
		else
		{
			// The end-node hat and its odd mirror image cancel
			if( Degree==1 && bType==BOUNDARY_DIRICHLET && offset%res==0 ) return;
			add( offset , 1 );
			if( bType==BOUNDARY_FREE ) return;
			walk( offset-2*res , 1 , -2*res ) , walk( offset+2*res , 1 , 2*res );
			const int sign = bType==BOUNDARY_DIRICHLET ? -1 : 1;
			if constexpr( Degree==1 )
			{
				// An end-node hat is its own mirror image
				if( offset%res ) walk( -offset , sign , -2*res ) , walk( 2*res-offset , sign , 2*res );
			}
			else walk( -offset-1 , sign , -2*res ) , walk( 2*res-offset-1 , sign , 2*res );
		}
	}

	template< unsigned int Degree >
	BSplineElements< Degree >::BSplineElements( int res , int offset , BoundaryType bType ) : denominator(1)
	{
		if( res<=0 ) return;
		this->resize( res );
		_Fold( res , offset , bType , [this]( int q , int sign ){ return _addPlain( q , sign ); } );
	}

	template< unsigned int Degree >
	BSplineElementSpan< Degree >::BSplineElementSpan( int res , int offset , BoundaryType bType ) : begin(0)
	{
		struct Image { int q , sign; };
		Image images[64];
		int count = 0 , lo = INT_MAX , hi = INT_MIN;
		const int left = Degree==0 ? 0 : 1;
		BSplineElements< Degree >::_Fold( res , offset , bType , [&]( int q , int sign )
		{
			if( !BSplineElements< Degree >::_Touches( q , res ) ) return false;
			if( count==64 ) SV_ERROR( "Too many B-spline images" );
			images[count++] = Image{ q , sign };
			lo = std::min( lo , std::max( q-left , 0 ) ) , hi = std::max( hi , std::min( q-left+(int)Degree , res-1 ) );
			return true;
		} );
		if( !count ) return;
		begin = lo;
		elements.resize( hi-lo+1 );
		for( int i=0 ; i<count ; i++ ) elements._addPlain( images[i].q-lo , images[i].sign );
	}

	template< unsigned int Degree >
	bool BSplineElements< Degree >::_addPlain( int q , int sign )
	{
		const int cells = (int)this->size();
		const int first = q - FEMSignature< 3*Degree >::LeftExtent;
		bool touched = false;
		for( int k=0 ; k<=(int)Degree ; k++ ) if( first+k>=0 && first+k<cells ) (*this)[first+k][k] += sign , touched = true;
		return touched;
	}

	template< unsigned int Degree >
	void BSplineElements< Degree >::_addLeft( int q , bool negate )
	{
		const int cells = (int)this->size();
		if( !cells ) return;
		while( _addPlain( q , negate ? -1 : 1 ) ) q -= 2*cells;
	}

	template< unsigned int Degree >
	void BSplineElements< Degree >::_addRight( int q , bool negate )
	{
		const int cells = (int)this->size();
		if( !cells ) return;
		while( _addPlain( q , negate ? -1 : 1 ) ) q += 2*cells;
	}

	template< unsigned int Degree >
	void BSplineElements< Degree >::upSample( BSplineElements &high ) const
	{
		// Past this the common denominator would wrap and the values turn meaningless
		if( denominator>( INT_MAX>>Degree ) ) SV_ERROR( "B-spline element denominator overflows: " , denominator );
		const size_t n = this->size();
		high.clear();
		high.resize( 2*n );
		high.denominator = denominator<<Degree;
		for( size_t c=0 ; c<n ; c++ )
		{
			const BSplineElementCoefficients< Degree > &e = (*this)[c];
			BSplineElementCoefficients< Degree > &l = high[2*c] , &r = high[2*c+1];
			if constexpr( Degree==0 ) l[0] = r[0] = e[0];
			else if constexpr( Degree==1 )
			{
				l[0] = e[0] + e[1] , l[1] = 2*e[1];
				r[0] = 2*e[0] , r[1] = e[0] + e[1];
			}
			else if constexpr( Degree==2 )
			{
				l[0] = e[0] + 3*e[1] , l[1] = 3*e[1] + e[2] , l[2] = e[1] + 3*e[2];
				r[0] = 3*e[0] + e[1] , r[1] = e[0] + 3*e[1] , r[2] = 3*e[1] + e[2];
			}
			else static_assert( Degree<=2 , "[ERROR] Up-sampling is defined for degrees 0 to 2" );
		}
	}

	template< unsigned int Degree >
	void BSplineElements< Degree >::differentiate( BSplineElements< (Degree>0 ? Degree-1 : 0) > &d ) const requires ( Degree>0 )
	{
		d.clear();
		d.resize( this->size() );
		d.denominator = denominator;
		for( size_t c=0 ; c<this->size() ; c++ ) for( unsigned int k=0 ; k<Degree ; k++ ) d[c][k] = (*this)[c][k] - (*this)[c][k+1];
	}

	namespace Internal
	{
		template< unsigned int Degree >
		void UpSampleElements( BSplineElements< Degree > &e , int times )
		{
			for( int t=0 ; t<times ; t++ ){ BSplineElements< Degree > high ; e.upSample( high ) ; e = std::move( high ); }
		}

		// First and one-past-last cells with a non-zero coefficient (first==end when empty)
		template< unsigned int Degree >
		void SupportRange( const BSplineElements< Degree > &e , int &first , int &end )
		{
			first = end = 0;
			const int n = (int)e.size();
			int c = 0;
			for( ; c<n ; c++ ){ bool nz = false ; for( unsigned int k=0 ; k<=Degree ; k++ ) if( e[c][k] ) nz = true ; if( nz ) break; }
			if( c==n ) return;
			first = c;
			for( c=n-1 ; c>=first ; c-- ){ bool nz = false ; for( unsigned int k=0 ; k<=Degree ; k++ ) if( e[c][k] ) nz = true ; if( nz ) break; }
			end = c+1;
		}
	}

	namespace Internal
	{
		// Evaluators also index the next finer depth
		inline void CheckEvaluatorDepth( int d ){ if( d<0 || d+1>BSplineMaxDepth ) SV_ERROR( "B-spline depth out of range: " , d ); }
	}

	template< unsigned int S1 , unsigned int S2 >
	template< unsigned int G1 , unsigned int G2 >
	void BSplineIntegrationData< S1 , S2 >::ComponentProductIntegrals( double table[(G1+1)*(G2+1)] )
	{
		for( unsigned int i=0 ; i<=G1 ; i++ ) for( unsigned int j=0 ; j<=G2 ; j++ )
			table[i*(G2+1)+j] = ( Polynomial< G1 >::BSplineComponent( G1-i ) * Polynomial< G2 >::BSplineComponent( G2-j ) ).integral( 0. , 1. );
	}

	template< unsigned int S1 , unsigned int S2 >
	template< unsigned int D1 , unsigned int D2 >
	double BSplineIntegrationData< S1 , S2 >::Dot( int depth1 , int offset1 , int depth2 , int offset2 )
	{
		static_assert( D1<=1 && D2<=1 && D1<=Degree1 && D2<=Degree2 , "[ERROR] Derivative order exceeds the degree" );
		if( depth1<0 || depth2<0 || depth1>BSplineMaxDepth || depth2>BSplineMaxDepth ) SV_ERROR( "B-spline depths out of range: " , depth1 , " , " , depth2 );
		const int maxDepth = std::max( depth1 , depth2 );
		const int k = depth1<depth2 ? depth2-depth1 : depth1-depth2;

		BSplineElementSpan< Degree1 > s1;
		BSplineElementSpan< Degree2 > s2;
		if( Sig1::IsInterior( depth1 , offset1 ) && Sig2::IsInterior( depth2 , offset2 ) )
		{
			// Translation invariance: place both in a window spanning the coarser support
			if( depth1<depth2 )
			{
				s1.elements = BSplineElements< Degree1 >( (int)Degree1+1 , Sig1::LeftExtent , BOUNDARY_FREE );
				Internal::UpSampleElements( s1.elements , k );
				s2.elements = BSplineElements< Degree2 >( ( (int)Degree1+1 )<<k , offset2 - ( ( offset1 - Sig1::LeftExtent )<<k ) , BOUNDARY_FREE );
			}
			else
			{
				s2.elements = BSplineElements< Degree2 >( (int)Degree2+1 , Sig2::LeftExtent , BOUNDARY_FREE );
				Internal::UpSampleElements( s2.elements , k );
				s1.elements = BSplineElements< Degree1 >( ( (int)Degree2+1 )<<k , offset1 - ( ( offset2 - Sig2::LeftExtent )<<k ) , BOUNDARY_FREE );
			}
		}
		else
		{
			// Boundary functions: the folded sets at the finer depth. Only the cells
			// the images touch are held; the cells left out are zero.
			s1 = BSplineElementSpan< Degree1 >( 1<<depth1 , offset1 , Sig1::BType );
			s2 = BSplineElementSpan< Degree2 >( 1<<depth2 , offset2 , Sig2::BType );
			for( int t=0 ; t<k ; t++ ) if( depth1<depth2 ) s1.upSample() ; else s2.upSample();
		}
		const BSplineElements< Degree1 > &b1 = s1.elements;
		const BSplineElements< Degree2 > &b2 = s2.elements;

		int first1 , end1 , first2 , end2;
		Internal::SupportRange( b1 , first1 , end1 );
		Internal::SupportRange( b2 , first2 , end2 );
		if( first1==end1 || first2==end2 ) return 0.;
		first1 += s1.begin , end1 += s1.begin , first2 += s2.begin , end2 += s2.begin;
		if( !( first1<end2 && first2<end1 ) ) return 0.;
		if( !b1.denominator || !b2.denominator ) SV_ERROR( "Zero B-spline element denominator" );

		// Differentiation with respect to the local coordinate, formed per cell:
		// coefficient i of the derivative is e[i]-e[i+1]
		constexpr unsigned int G1 = Degree1-D1 , G2 = Degree2-D2;
		long long sums[G1+1][G2+1];
		for( unsigned int i=0 ; i<=G1 ; i++ ) for( unsigned int j=0 ; j<=G2 ; j++ ) sums[i][j] = 0;
		const int start = std::max( first1 , first2 ) , end = std::min( end1 , end2 );
		for( int c=start ; c<end ; c++ )
		{
			const BSplineElementCoefficients< Degree1 > &e1 = b1[c-s1.begin];
			const BSplineElementCoefficients< Degree2 > &e2 = b2[c-s2.begin];
			long long a[G1+1] , b[G2+1];
			for( unsigned int i=0 ; i<=G1 ; i++ ) a[i] = D1 ? (long long)e1[i] - e1[i+D1] : e1[i];
			for( unsigned int j=0 ; j<=G2 ; j++ ) b[j] = D2 ? (long long)e2[j] - e2[j+D2] : e2[j];
			for( unsigned int i=0 ; i<=G1 ; i++ ) for( unsigned int j=0 ; j<=G2 ; j++ ) sums[i][j] += a[i] * b[j];
		}

		double table[(G1+1)*(G2+1)];
		ComponentProductIntegrals< G1 , G2 >( table );
		double result = 0;
		for( unsigned int i=0 ; i<=G1 ; i++ ) for( unsigned int j=0 ; j<=G2 ; j++ ) result += (double)sums[i][j] * table[i*(G2+1)+j];
		result /= b1.denominator;
		result /= b2.denominator;
		// Chain rule of the depth scaling: cells of width 2^-maxDepth, each derivative scales by 2^maxDepth
		return std::ldexp( result , maxDepth*( (int)D1 + (int)D2 - 1 ) );
	}

	namespace Internal
	{
		// Dot with run-time derivative orders up to (D1,D2)
		template< unsigned int S1 , unsigned int S2 , unsigned int D1 , unsigned int D2 >
		double DotUpTo( int j1 , int j2 , int depth1 , int offset1 , int depth2 , int offset2 )
		{
			static_assert( D1<=1 && D2<=1 , "[ERROR] Integral tables hold derivative orders 0 and 1" );
			using Data = BSplineIntegrationData< S1 , S2 >;
			if( j1==0 && j2==0 ) return Data::template Dot< 0 , 0 >( depth1 , offset1 , depth2 , offset2 );
			if constexpr( D2>=1 ) if( j1==0 && j2==1 ) return Data::template Dot< 0 , D2 >( depth1 , offset1 , depth2 , offset2 );
			if constexpr( D1>=1 ) if( j1==1 && j2==0 ) return Data::template Dot< D1 , 0 >( depth1 , offset1 , depth2 , offset2 );
			if constexpr( D1>=1 && D2>=1 ) if( j1==1 && j2==1 ) return Data::template Dot< D1 , D2 >( depth1 , offset1 , depth2 , offset2 );
			return 0.;
		}
	}

	template< unsigned int S1 , unsigned int S2 >
	template< unsigned int D1 , unsigned int D2 >
	BSplineIntegrationData< S1 , S2 >::IntegralTable< D1 , D2 >::IntegralTable( void ) : depth(0)
	{
		for( unsigned int j1=0 ; j1<=D1 ; j1++ ) for( unsigned int j2=0 ; j2<=D2 ; j2++ ) for( int k=0 ; k<Classes ; k++ ) for( int w=0 ; w<SameWindowSize ; w++ ) values[j1][j2][k][w] = 0;
	}

	template< unsigned int S1 , unsigned int S2 >
	template< unsigned int D1 , unsigned int D2 >
	void BSplineIntegrationData< S1 , S2 >::IntegralTable< D1 , D2 >::set( int d )
	{
		if( d<0 || d>BSplineMaxDepth ) SV_ERROR( "B-spline depth out of range: " , d );
		depth = d;
		for( int k=0 ; k<Classes ; k++ )
		{
			const int r = ClassRepresentative( d , k );
			for( int w=0 ; w<SameWindowSize ; w++ ) for( unsigned int j1=0 ; j1<=D1 ; j1++ ) for( unsigned int j2=0 ; j2<=D2 ; j2++ )
				values[j1][j2][k][w] = Internal::DotUpTo< S1 , S2 , D1 , D2 >( j1 , j2 , d , r , d , r+SameWindowStart+w );
		}
	}

	template< unsigned int S1 , unsigned int S2 >
	template< unsigned int D1 , unsigned int D2 >
	BSplineIntegrationData< S1 , S2 >::ChildIntegralTable< D1 , D2 >::ChildIntegralTable( void ) : depth(0)
	{
		for( unsigned int j1=0 ; j1<=D1 ; j1++ ) for( unsigned int j2=0 ; j2<=D2 ; j2++ ) for( int k=0 ; k<Classes ; k++ ) for( int w=0 ; w<ChildWindowSize ; w++ ) values[j1][j2][k][w] = 0;
	}

	template< unsigned int S1 , unsigned int S2 >
	template< unsigned int D1 , unsigned int D2 >
	void BSplineIntegrationData< S1 , S2 >::ChildIntegralTable< D1 , D2 >::set( int d )
	{
		if( d<0 || d+1>BSplineMaxDepth ) SV_ERROR( "B-spline depth out of range: " , d );
		depth = d;
		for( int k=0 ; k<Classes ; k++ )
		{
			const int r = ClassRepresentative( d , k );
			for( int w=0 ; w<ChildWindowSize ; w++ ) for( unsigned int j1=0 ; j1<=D1 ; j1++ ) for( unsigned int j2=0 ; j2<=D2 ; j2++ )
				values[j1][j2][k][w] = Internal::DotUpTo< S1 , S2 , D1 , D2 >( j1 , j2 , d , r , d+1 , 2*r+ChildWindowStart+w );
		}
	}

	template< unsigned int S >
	template< unsigned int D >
	BSplinePieces< BSplineEvaluationData< S >::Degree , D > BSplineEvaluationData< S >::FunctionPieces( int depth , int offset )
	{
		static_assert( D<=Degree , "[ERROR] Derivative order exceeds the degree" );
		BSplinePieces< Degree , D > pieces;
		if( depth<0 || depth>BSplineMaxDepth ) return pieces;
		const int res = 1<<depth;
		const double width = std::ldexp( 1. , -depth );
		const BSplineElementSpan< Degree > span( res , offset , BType );
		for( int i=0 ; i<=(int)Degree ; i++ )
		{
			const int c = offset - 1 + i;
			if( c<0 || c>=res ) continue;
			Polynomial< Degree > p;
			if( c>=span.begin && c<span.begin+(int)span.elements.size() )
			{
				const BSplineElementCoefficients< Degree > &e = span.elements[c-span.begin];
				for( int k=0 ; k<=(int)Degree ; k++ ) if( e[k] ) p += Polynomial< Degree >::BSplineComponent( Degree-k ) * (double)e[k];
			}
			p = p.scale( width ).shift( c*width ) / (double)span.elements.denominator;
			pieces.pieces[i][0] = p;
			for( unsigned int j=1 ; j<=D ; j++ )
			{
				Polynomial< Degree > q;
				const Polynomial< (Degree>0 ? Degree-1 : 0) > dp = pieces.pieces[i][j-1].derivative();
				for( unsigned int m=0 ; m<Degree ; m++ ) q.coefficients[m] = dp.coefficients[m];
				pieces.pieces[i][j] = q;
			}
		}
		return pieces;
	}

	template< unsigned int S >
	double BSplineEvaluationData< S >::FunctionValue( int depth , int offset , double x , int derivative )
	{
		if( !( x>=0 && x<=1 ) ) return 0.;
		if( !IsValidOffset( depth , offset ) ) return 0.;
		if( derivative<0 || derivative>(int)Degree ) return 0.;
		const int res = 1<<depth;
		int c = (int)std::floor( x * res );
		if( c<0 ) c = 0;
		if( c>res-1 ) c = res-1;
		const int r = c - offset;
		if( r<-1 || r>(int)Degree-1 ) return 0.;
		const BSplinePieces< Degree , Degree > pieces = FunctionPieces< Degree >( depth , offset );
		const Polynomial< Degree > &p = pieces.pieces[r+1][derivative];
		if constexpr( Degree==1 ) return p.coefficients[0] + x*p.coefficients[1];
		else return p.coefficients[0] + x*p.coefficients[1] + x*x*p.coefficients[2];
	}

	template< unsigned int S >
	void BSplineEvaluationData< S >::UpSampleCoefficients( int depth , int parentOffset , int coefficients[Degree+2] )
	{
		for( int i=0 ; i<(int)Degree+2 ; i++ ) coefficients[i] = 0;
		if( depth<0 || depth+1>BSplineMaxDepth ) return;
		const int n = 1<<depth , m = 2*n;
		const int weights[] = { 1 , (int)Degree+1 , Degree==1 ? 1 : 3 , 1 };
		auto Mod = []( int a , int b ){ int r = a % b ; return r<0 ? r+b : r; };
		const bool reflect = BType!=BOUNDARY_FREE , negate = BType==BOUNDARY_DIRICHLET;
		int q = parentOffset , sign = 1;
		if( reflect )
		{
			q = Mod( q , 2*n );
			if constexpr( Degree==2 ){ if( q>=n ) q = 2*n-1-q , sign = negate ? -sign : sign; }
			else                     { if( q>n  ) q = 2*n-q   , sign = negate ? -sign : sign; }
		}
		for( int t=0 ; t<(int)Degree+2 ; t++ )
		{
			int k = 2*q - 1 + t , s = sign;
			bool mirrored = false;
			if( reflect )
			{
				k = Mod( k , 2*m );
				if constexpr( Degree==2 ){ if( k>=m ) k = 2*m-1-k , mirrored = true; }
				else                     { if( k>m  ) k = 2*m-k   , mirrored = true; }
				// A parent on an end corner is its own mirror image
				if constexpr( Degree==1 ) if( mirrored && q%n==0 ) continue;
				if( mirrored && negate ) s = -s;
			}
			const int idx = k - 2*q + 1;
			if( idx>=0 && idx<(int)Degree+2 ) coefficients[idx] += s * weights[t];
		}
	}

	template< unsigned int S >
	double BSplineEvaluationData< S >::_DerivativeAtCorner( int depth , int offset , double x , double halfCell )
	{
		if constexpr( Degree==1 ) return ( FunctionValue( depth , offset , x-halfCell , 1 ) + FunctionValue( depth , offset , x+halfCell , 1 ) ) * 0.5;
		else return FunctionValue( depth , offset , x , 1 );
	}

	// Evaluators

	template< unsigned int S >
	template< unsigned int D >
	BSplineEvaluationData< S >::CenterEvaluator< D >::Evaluator::Evaluator( void ) : depth(0)
	{
		for( unsigned int j=0 ; j<=D ; j++ ) for( int k=0 ; k<Classes ; k++ ) for( int w=0 ; w<WindowSize ; w++ ) table[j][k][w] = 0;
	}
	template< unsigned int S >
	template< unsigned int D >
	void BSplineEvaluationData< S >::CenterEvaluator< D >::Evaluator::set( int d )
	{
		Internal::CheckEvaluatorDepth( d );
		depth = d;
		const double res = std::ldexp( 1. , d );
		for( int k=0 ; k<Classes ; k++ )
		{
			const int r = ClassRepresentative( d , k );
			for( int w=0 ; w<WindowSize ; w++ ) for( unsigned int j=0 ; j<=D ; j++ )
				table[j][k][w] = FunctionValue( d , r , ( r + WindowStart + w + 0.5 ) / res , j );
		}
	}
	template< unsigned int S >
	template< unsigned int D >
	double BSplineEvaluationData< S >::CenterEvaluator< D >::Evaluator::value( int fIdx , int cIdx , int d ) const
	{
		if( cIdx<0 || cIdx>=( 1<<depth ) || !IsValidOffset( depth , fIdx ) || (unsigned int)d>D ) return 0.;
		const int w = cIdx - fIdx - WindowStart;
		if( w<0 || w>=WindowSize ) return 0.;
		return table[d][ OffsetClass( depth , fIdx ) ][w];
	}

	template< unsigned int S >
	template< unsigned int D >
	BSplineEvaluationData< S >::CenterEvaluator< D >::ChildEvaluator::ChildEvaluator( void ) : depth(0)
	{
		for( unsigned int j=0 ; j<=D ; j++ ) for( int k=0 ; k<Classes ; k++ ) for( int w=0 ; w<WindowSize ; w++ ) table[j][k][w] = 0;
	}
	template< unsigned int S >
	template< unsigned int D >
	void BSplineEvaluationData< S >::CenterEvaluator< D >::ChildEvaluator::set( int d )
	{
		Internal::CheckEvaluatorDepth( d );
		depth = d;
		const double res = std::ldexp( 1. , d+1 );
		for( int k=0 ; k<Classes ; k++ )
		{
			const int r = ClassRepresentative( d , k );
			for( int w=0 ; w<WindowSize ; w++ ) for( unsigned int j=0 ; j<=D ; j++ )
				table[j][k][w] = FunctionValue( d , r , ( 2*r + WindowStart + w + 0.5 ) / res , j );
		}
	}
	template< unsigned int S >
	template< unsigned int D >
	double BSplineEvaluationData< S >::CenterEvaluator< D >::ChildEvaluator::value( int fIdx , int cIdx , int d ) const
	{
		if( cIdx<0 || cIdx>=( 2<<depth ) || !IsValidOffset( depth , fIdx ) || (unsigned int)d>D ) return 0.;
		const int w = cIdx - 2*fIdx - WindowStart;
		if( w<0 || w>=WindowSize ) return 0.;
		return table[d][ OffsetClass( depth , fIdx ) ][w];
	}

	template< unsigned int S >
	template< unsigned int D >
	BSplineEvaluationData< S >::CornerEvaluator< D >::Evaluator::Evaluator( void ) : depth(0)
	{
		for( unsigned int j=0 ; j<=D ; j++ ) for( int k=0 ; k<Classes ; k++ ) for( int w=0 ; w<WindowSize ; w++ ) table[j][k][w] = 0;
	}
	template< unsigned int S >
	template< unsigned int D >
	void BSplineEvaluationData< S >::CornerEvaluator< D >::Evaluator::set( int d )
	{
		Internal::CheckEvaluatorDepth( d );
		depth = d;
		const double res = std::ldexp( 1. , d );
		for( int k=0 ; k<Classes ; k++ )
		{
			const int r = ClassRepresentative( d , k );
			for( int w=0 ; w<WindowSize ; w++ )
			{
				const double x = ( r + WindowStart + w ) / res;
				table[0][k][w] = FunctionValue( d , r , x , 0 );
				if constexpr( D>=1 ) table[1][k][w] = _DerivativeAtCorner( d , r , x , 0.5/res );
			}
		}
	}
	template< unsigned int S >
	template< unsigned int D >
	double BSplineEvaluationData< S >::CornerEvaluator< D >::Evaluator::value( int fIdx , int cIdx , int d ) const
	{
		if( cIdx<0 || cIdx>( 1<<depth ) || !IsValidOffset( depth , fIdx ) || (unsigned int)d>D ) return 0.;
		const int w = cIdx - fIdx - WindowStart;
		if( w<0 || w>=WindowSize ) return 0.;
		return table[d][ OffsetClass( depth , fIdx ) ][w];
	}

	template< unsigned int S >
	template< unsigned int D >
	BSplineEvaluationData< S >::CornerEvaluator< D >::ChildEvaluator::ChildEvaluator( void ) : depth(0)
	{
		for( unsigned int j=0 ; j<=D ; j++ ) for( int k=0 ; k<Classes ; k++ ) for( int w=0 ; w<WindowSize ; w++ ) table[j][k][w] = 0;
	}
	template< unsigned int S >
	template< unsigned int D >
	void BSplineEvaluationData< S >::CornerEvaluator< D >::ChildEvaluator::set( int d )
	{
		Internal::CheckEvaluatorDepth( d );
		depth = d;
		const double res = std::ldexp( 1. , d+1 );
		for( int k=0 ; k<Classes ; k++ )
		{
			const int r = ClassRepresentative( d , k );
			for( int w=0 ; w<WindowSize ; w++ )
			{
				const double x = ( 2*r + WindowStart + w ) / res;
				table[0][k][w] = FunctionValue( d , r , x , 0 );
				if constexpr( D>=1 ) table[1][k][w] = _DerivativeAtCorner( d , r , x , 0.5/res );
			}
		}
	}
	template< unsigned int S >
	template< unsigned int D >
	double BSplineEvaluationData< S >::CornerEvaluator< D >::ChildEvaluator::value( int fIdx , int cIdx , int d ) const
	{
		if( cIdx<0 || cIdx>( 2<<depth ) || !IsValidOffset( depth , fIdx ) || (unsigned int)d>D ) return 0.;
		const int w = cIdx - 2*fIdx - WindowStart;
		if( w<0 || w>=WindowSize ) return 0.;
		return table[d][ OffsetClass( depth , fIdx ) ][w];
	}

	template< unsigned int S >
	BSplineEvaluationData< S >::UpSampleEvaluator::UpSampleEvaluator( void ) : depth(0)
	{
		for( int k=0 ; k<Classes ; k++ ) for( int w=0 ; w<WindowSize ; w++ ) table[k][w] = 0;
	}
	template< unsigned int S >
	void BSplineEvaluationData< S >::UpSampleEvaluator::set( int d )
	{
		Internal::CheckEvaluatorDepth( d );
		depth = d;
		for( int k=0 ; k<Classes ; k++ )
		{
			if constexpr( S==3 ){ const double c[] = { 0.5 , 1. , 0.5 } ; for( int w=0 ; w<WindowSize ; w++ ) table[k][w] = c[w]; }
			else if constexpr( S==6 ){ const double c[] = { 0.25 , 0.75 , 0.75 , 0.25 } ; for( int w=0 ; w<WindowSize ; w++ ) table[k][w] = c[w]; }
			else
			{
				int c[Degree+2];
				UpSampleCoefficients( d , ClassRepresentative( d , k ) , c );
				for( int w=0 ; w<WindowSize ; w++ ) table[k][w] = c[w] * ( 1. / ( 1<<Degree ) );
			}
		}
	}
	template< unsigned int S >
	double BSplineEvaluationData< S >::UpSampleEvaluator::value( int pIdx , int cIdx ) const
	{
		if( !IsValidOffset( depth , pIdx ) || !IsValidOffset( depth+1 , cIdx ) ) return 0.;
		const int w = cIdx - 2*pIdx - WindowStart;
		if( w<0 || w>=WindowSize ) return 0.;
		return table[ OffsetClass( depth , pIdx ) ][w];
	}

	// Instances of each signature, compiled once in its own unit
	// (BSplineEvaluationData.S<S>.cpp); PREFIX is "template" there and
	// "extern template" everywhere else.
#define SV_BSPLINE_EVALUATION_INSTANCES( PREFIX , S ) \
	PREFIX struct BSplineEvaluationData< S >; \
	PREFIX BSplinePieces< BSplineEvaluationData< S >::Degree , 0 > BSplineEvaluationData< S >::FunctionPieces< 0 >( int , int ); \
	PREFIX BSplinePieces< BSplineEvaluationData< S >::Degree , BSplineEvaluationData< S >::Degree > BSplineEvaluationData< S >::FunctionPieces< BSplineEvaluationData< S >::Degree >( int , int ); \
	PREFIX struct BSplineEvaluationData< S >::CenterEvaluator< 0 >::Evaluator; \
	PREFIX struct BSplineEvaluationData< S >::CenterEvaluator< 0 >::ChildEvaluator; \
	PREFIX struct BSplineEvaluationData< S >::CenterEvaluator< 1 >::Evaluator; \
	PREFIX struct BSplineEvaluationData< S >::CenterEvaluator< 1 >::ChildEvaluator; \
	PREFIX struct BSplineEvaluationData< S >::CornerEvaluator< 0 >::Evaluator; \
	PREFIX struct BSplineEvaluationData< S >::CornerEvaluator< 0 >::ChildEvaluator; \
	PREFIX struct BSplineEvaluationData< S >::CornerEvaluator< 1 >::Evaluator; \
	PREFIX struct BSplineEvaluationData< S >::CornerEvaluator< 1 >::ChildEvaluator;

#define SV_BSPLINE_DOT_INSTANCE( PREFIX , S1 , S2 , D1 , D2 ) \
	PREFIX double BSplineIntegrationData< S1 , S2 >::Dot< D1 , D2 >( int , int , int , int );
#define SV_BSPLINE_SAME_TABLE_INSTANCE( PREFIX , S1 , S2 , D1 , D2 ) \
	PREFIX struct BSplineIntegrationData< S1 , S2 >::IntegralTable< D1 , D2 >;
#define SV_BSPLINE_CHILD_TABLE_INSTANCE( PREFIX , S1 , S2 , D1 , D2 ) \
	PREFIX struct BSplineIntegrationData< S1 , S2 >::ChildIntegralTable< D1 , D2 >;

	// System (Laplacian) tables of S with itself
#define SV_BSPLINE_SYSTEM_INSTANCES( PREFIX , S ) \
	SV_BSPLINE_DOT_INSTANCE( PREFIX , S , S , 0 , 0 ) SV_BSPLINE_DOT_INSTANCE( PREFIX , S , S , 0 , 1 ) \
	SV_BSPLINE_DOT_INSTANCE( PREFIX , S , S , 1 , 0 ) SV_BSPLINE_DOT_INSTANCE( PREFIX , S , S , 1 , 1 ) \
	SV_BSPLINE_SAME_TABLE_INSTANCE( PREFIX , S , S , 1 , 1 ) SV_BSPLINE_CHILD_TABLE_INSTANCE( PREFIX , S , S , 1 , 1 )
	// Divergence tables of solution basis S with normal-field basis N
#define SV_BSPLINE_DIVERGENCE_TABLE_INSTANCES( PREFIX , S , N ) \
	SV_BSPLINE_SAME_TABLE_INSTANCE( PREFIX , S , N , 1 , 0 ) SV_BSPLINE_CHILD_TABLE_INSTANCE( PREFIX , S , N , 1 , 0 ) \
	SV_BSPLINE_CHILD_TABLE_INSTANCE( PREFIX , N , S , 0 , 1 )
	// Support-weight tables of S against the degree-0 basis
#define SV_BSPLINE_SUPPORT_INSTANCES( PREFIX , S ) \
	SV_BSPLINE_DOT_INSTANCE( PREFIX , S , 0 , 0 , 0 ) SV_BSPLINE_DOT_INSTANCE( PREFIX , 0 , S , 0 , 0 ) \
	SV_BSPLINE_SAME_TABLE_INSTANCE( PREFIX , S , 0 , 0 , 0 ) SV_BSPLINE_CHILD_TABLE_INSTANCE( PREFIX , S , 0 , 0 , 0 ) \
	SV_BSPLINE_CHILD_TABLE_INSTANCE( PREFIX , 0 , S , 0 , 0 )

	// Everything of one signature: S as the solution basis, with NS its normal field
#define SV_BSPLINE_SIGNATURE_INSTANCES( PREFIX , S , NS ) \
	SV_BSPLINE_EVALUATION_INSTANCES( PREFIX , S ) SV_BSPLINE_SYSTEM_INSTANCES( PREFIX , S ) \
	SV_BSPLINE_SUPPORT_INSTANCES( PREFIX , S ) SV_BSPLINE_DIVERGENCE_TABLE_INSTANCES( PREFIX , S , NS )
#define SV_BSPLINE_SIGNATURE_EXTERN( Degree , Boundary , S , NS ) SV_BSPLINE_SIGNATURE_INSTANCES( extern template , S , NS )
#define SV_BSPLINE_SIGNATURE_DEFINITION( Degree , Boundary , S , NS ) SV_BSPLINE_SIGNATURE_INSTANCES( template , S , NS )

	// A signature's unit leaves the declarations out: clang does not emit the
	// evaluators' virtual tables from a definition that follows a declaration.
#ifndef SV_BSPLINE_EVALUATION_DATA_INSTANTIATE
	SORVANE_FOR_EACH_SIGNATURE( SV_BSPLINE_SIGNATURE_EXTERN )
#endif
}
