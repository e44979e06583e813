// Finite-element integrators: 3-D integrals of products of tensor-product
// B-spline basis functions (and their derivatives) for one depth and the two
// neighbouring depth relations, the up-sampling coefficients between depths,
// the per-depth stencils of interior nodes, and the point evaluator that gives
// the basis values of a node's neighbourhood at an arbitrary point.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "UIntPack.h"
#include "Polynomial.h"
#include "BSplineEvaluationData.h"
#include "RegularTree.h"

namespace Sorvane
{
	////////////////////////////////////////
	// Piece tables and point evaluation  //
	////////////////////////////////////////

	// Per depth, the polynomial pieces of the functions touching either end of
	// [0,1] and of one interior function; every other interior function is a
	// translate of the latter, so the table grows with the depth, not with 2^depth.
	template< unsigned int FEMSig , unsigned int D >
	struct BSplinePieceTable
	{
		// The degree follows from the signature alone. D is how many derivative orders are stored
		// beside the values, and an order above the degree is rejected at compile time.
		static constexpr unsigned int Degree = FEMSignature< FEMSig >::Degree;
		static_assert( D<=Degree , "[ERROR] Derivative order exceeds the degree" );
		// Number of functions kept at each end of [0,1], and the size of the left and right
		// arrays. The ranges chosen in set() have exactly this length: for degree 2 the left one
		// is -1, 0, 1.
		static constexpr int EndFunctions = (int)Degree + 1;
		using Pieces = BSplinePieces< Degree , D >;

		// Everything needed to evaluate a basis function at one depth. On a shallow grid the left
		// and right ranges overlap and hold the same function twice, which is harmless because
		// both copies are built by the same FunctionPieces call.
		struct Entry
		{
			Pieces left[EndFunctions];		// functions leftBegin .. leftEnd-1
			Pieces right[EndFunctions];		// functions rightBegin .. rightEnd-1
			Pieces interior;				// function centre
			// The End bounds are exclusive. Function c is at left[c-leftBegin] when c<leftEnd, at
			// right[c-rightBegin] when c>=rightBegin, and is otherwise a translate of the function
			// centre.
			int leftBegin , leftEnd , rightBegin , rightEnd , centre , depth;
			double width;
		};

		unsigned int maxDepth = 0;
		// Owned array of maxDepth+1 entries indexed by depth, or null when nothing is set.
		// maxDepth is 0 both for an empty table and for one holding depth 0, so only this pointer
		// tells the two apart.
		Entry *entries = nullptr;

		BSplinePieceTable( void ) = default;
		// Copying is disabled because a member-wise copy would make two tables delete the same
		// array.
		BSplinePieceTable( const BSplinePieceTable & ) = delete;
		BSplinePieceTable &operator = ( const BSplinePieceTable & ) = delete;
		// The source is left empty, so its destructor deletes a null pointer.
		BSplinePieceTable( BSplinePieceTable &&t ) noexcept : maxDepth( t.maxDepth ) , entries( t.entries ){ t.maxDepth = 0 , t.entries = nullptr; }
		// Swapping hands the old array to t, whose destructor or next set() frees it. Nothing is
		// allocated, and self-assignment leaves the table unchanged.
		BSplinePieceTable &operator = ( BSplinePieceTable &&t ) noexcept { std::swap( maxDepth , t.maxDepth ) ; std::swap( entries , t.entries ) ; return *this; }
		~BSplinePieceTable( void ){ clear(); }

		// May be called repeatedly: after the first call the pointer is null and delete[] does
		// nothing.
		void clear( void ){ delete[] entries ; entries = nullptr ; maxDepth = 0; }
		void set( unsigned int maxDepth );

		// The pieces of function offset at depth, with derivative orders 0..D
		static Pieces FunctionPieces( int depth , int offset );
	};

	// One piece table per axis, all built to the same maximum depth. The axis index is not checked
	// and must be 0, 1 or 2.
	template< unsigned int FEMSig , unsigned int D >
	struct BSplinePieceTables
	{
		BSplinePieceTable< FEMSig , D > tables[3];
		BSplinePieceTable< FEMSig , D > &operator[]( int d ){ return tables[d]; }
		const BSplinePieceTable< FEMSig , D > &operator[]( int d ) const { return tables[d]; }
		void set( unsigned int maxDepth ){ for( int d=0 ; d<3 ; d++ ) tables[d].set( maxDepth ); }
	};

	namespace BaseFEMIntegrator
	{
		// Access to an evaluated point without knowing the signature or the derivative bound. Both
		// methods take one function offset and one derivative order per axis.
		template< unsigned int Dim >
		struct PointEvaluatorState
		{
			virtual double value( const int offset[] , const unsigned int derivative[] ) const = 0;
			virtual double partialValue( const int offset[] , const unsigned int derivative[] ) const = 0;
		protected:
			// Protected and non-virtual: a state cannot be deleted through this base, so whoever
			// creates it must destroy it by its concrete type.
			~PointEvaluatorState( void ) = default;
		};
	}

	namespace FEMIntegrator
	{
		template< typename TSignatures , typename TDerivatives > struct PointEvaluatorState;
		template< typename TSignatures , typename TDerivatives > struct PointEvaluator;

		// The values (and derivatives up to Ds) at one point of the Degree+1
		// functions per axis that overlap a node's cell.
		template< unsigned int S , unsigned int Ds >
		struct PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Ds , Ds , Ds > > : public BaseFEMIntegrator::PointEvaluatorState< 3 >
		{
			// Degree+1 functions per axis overlap a cell, which sizes the values array. For degree
			// 2 and cell 5, Shift is 1 and the functions are 4, 5 and 6.
			static constexpr unsigned int Degree = FEMSignature< S >::Degree;
			static_assert( Ds<=Degree , "[ERROR] Derivative order exceeds the degree" );
			// The first overlapping function of cell o is o - Shift.
			static constexpr int Shift = Degree==2 ? 1 : 0;

			// The node's cell, filled by initEvaluationState. Function offsets passed to value()
			// are absolute, and _factor makes them relative to this one.
			int offset[3] = { 0 , 0 , 0 };
			// values[axis][i][k]: k-th derivative of function offset[axis]+i-Shift
			double values[3][Degree+1][Ds+1] = {};

			double value( const int functionOffset[] , const unsigned int derivative[] ) const override
			{
				// The product is grouped as (axis 2 * axis 1) * axis 0. partialValue() times the
				// axis 2 factor is grouped differently, so the two may differ by rounding in the
				// last bits.
				return _factor( 2 , functionOffset[2] , derivative[2] ) * _factor( 1 , functionOffset[1] , derivative[1] ) * _factor( 0 , functionOffset[0] , derivative[0] );
			}
			// The product over axes 0 and 1; the caller multiplies in axis 2.
			double partialValue( const int functionOffset[] , const unsigned int derivative[] ) const override
			{
				return _factor( 0 , functionOffset[0] , derivative[0] ) * _factor( 1 , functionOffset[1] , derivative[1] );
			}

			// One axis's contribution. Every function outside the stored range misses the cell, so
			// its factor is exactly 0. For degree 2 and cell 5, function 4 gives r=0 while
			// function 7 gives r=3 and returns 0. An order k above Ds also returns 0, because the
			// state does not hold it.
			double _factor( int axis , int f , unsigned int k ) const
			{
				const int r = f - offset[axis] + Shift;
				if( r<0 || r>(int)Degree || k>Ds ) return 0.;
				return values[axis][r][k];
			}
		};

		// Holds the piece tables for depths 0..maxDepth and turns a point into a
		// PointEvaluatorState. Evaluation only reads the tables, so one evaluator can fill many
		// states.
		template< unsigned int S , unsigned int D >
		struct PointEvaluator< UIntPack< S , S , S > , UIntPack< D , D , D > >
		{
			static constexpr unsigned int Degree = FEMSignature< S >::Degree;
			using Table = BSplinePieceTable< S , D >;

			// Kept as given, even when negative. In that case the tables stay empty and
			// initEvaluationState must not be called, since it indexes the entries without a
			// check.
			int maxDepth;
			// One table per axis. They share the signature and the depth, so their contents are
			// equal.
			Table tables[3];

			// A negative maximum depth builds nothing: it would otherwise be taken
			// as an unsigned depth of about four billion.
			PointEvaluator( int maxDepth ) : maxDepth( maxDepth )
			{
				if( maxDepth<0 ) return;
				for( int d=0 ; d<3 ; d++ ) tables[d].set( (unsigned int)maxDepth );
			}
			PointEvaluator( const PointEvaluator & ) = delete;
			PointEvaluator &operator = ( const PointEvaluator & ) = delete;
			// The tables' own destructors clear them once more, which does nothing the second
			// time.
			~PointEvaluator( void ){ for( int d=0 ; d<3 ; d++ ) tables[d].clear(); }

			// Fills the state for the node of the given depth and offsets; the point
			// must lie in the node's cell and depth must lie in [0,maxDepth].
			template< typename Real , unsigned int Ds >
			void initEvaluationState( Point< Real , 3 > p , int depth , const int offset[3] , PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Ds , Ds , Ds > > &state ) const
			{
				// The loop below reads derivative orders 0..Ds from pieces that hold orders 0..D,
				// so a larger Ds would read past them.
				static_assert( Ds<=D , "[ERROR] The state keeps more derivatives than the evaluator holds" );
				constexpr int Shift = PointEvaluatorState< UIntPack< S , S , S > , UIntPack< Ds , Ds , Ds > >::Shift;
				// Stored first so that _factor can later map absolute function offsets to the rows
				// filled below.
				for( int a=0 ; a<3 ; a++ ) state.offset[a] = offset[a];
				for( int a=0 ; a<3 ; a++ )
				{
					// Unchecked access: depth has to be within the range the table was built for.
					const typename Table::Entry &e = tables[a].entries[depth];
					for( int i=0 ; i<=(int)Degree ; i++ )
					{
						// c is the function and q the piece of it that covers this cell. As c
						// moves right by one, the cell falls one piece earlier in its support. For
						// degree 2 and cell 5, function 4 covers cells 3..5 and uses its last
						// piece, q=2, while function 6 covers 5..7 and uses q=0.
						const int c = offset[a] + i - Shift , q = (int)Degree - i;
						double x = (double)p[a];
						const typename Table::Pieces *pieces;
						// End functions have their own pieces and are evaluated at x directly. An
						// interior function borrows those of the centre function, so x is moved by
						// the distance between the two. At depth 3 with centre 3, function 5
						// shifts x by (3-5)/8 = -0.25. Where the end ranges overlap the left one
						// wins, with the same pieces.
						if( c<e.leftEnd ) pieces = e.left + ( c - e.leftBegin );
						else if( c<e.rightBegin ) pieces = &e.interior , x += ( e.centre - c ) * e.width;
						else pieces = e.right + ( c - e.rightBegin );
						// Piece q is a separate polynomial for each derivative order, so each
						// derivative is a plain polynomial evaluation. The translation of x leaves
						// the derivatives unchanged because it does not rescale x.
						for( unsigned int k=0 ; k<=Ds ; k++ ) state.values[a][i][k] = (*pieces)[q][k]( x );
					}
				}
			}
		};
	}

	/////////////////
	// Integrators //
	/////////////////

	// Windows of the functions that can overlap a centred function, from the
	// supports (o-L,o+R) of the two degrees (offsets relative to the centred
	// function, or to the child's parent across depths).
	template< unsigned int Degree1 , unsigned int Degree2 >
	struct FEMIntegratorWindows
	{
		// The windows depend on the degrees alone, so signature Degree*3 supplies the extents for
		// each degree. The second function overlaps the first when o2+R2 > o1-L1 and o2-L2 <
		// o1+R1; both inequalities are strict because supports that only touch at an end have a
		// zero integral.
		static constexpr int L1 = FEMSignature< Degree1*3 >::LeftExtent , R1 = FEMSignature< Degree1*3 >::RightExtent;
		static constexpr int L2 = FEMSignature< Degree2*3 >::LeftExtent , R2 = FEMSignature< Degree2*3 >::RightExtent;
		// Rounds towards minus infinity, where plain integer division rounds towards zero: -5
		// gives -3, not -2. The ceiling of n/2 is obtained below as -FloorDiv2( -n ).
		static constexpr int FloorDiv2( int n ){ return n>=0 ? n/2 : -( (-n+1)/2 ); }
		// Same depth: second-function offsets o+SameStart .. o+SameStart+SameWidth-1
		static constexpr int SameStart = -L1 - R2 + 1;
		// Counts the offsets from -L1-R2+1 to R1+L2-1. With L=1 and R=2 on both sides the window
		// starts at -2 and is 5 wide, covering -2..2.
		static constexpr int SameWidth = L1 + R1 + L2 + R2 - 1;
		// First function at the parent depth, second at the child depth: parent
		// offsets meeting either of the children 2h and 2h+1, relative to h.
		static constexpr int ParentChildStart = FloorDiv2( -L2 - 2*R1 ) + 1;
		// In child units parent p spans (2p-2L1, 2p+2R1). The lower bound comes from child 2h and
		// the upper one from child 2h+1, so one window serves both. With L=1 and R=2 on both sides
		// the start is floor(-5/2)+1 = -2 and the end is ceil(5/2)-1 = 2.
		static constexpr int ParentChildEnd = -FloorDiv2( -( 1 + R2 + 2*L1 ) ) - 1;
		static constexpr int ParentChildWidth = ParentChildEnd - ParentChildStart + 1;
		// First function at the child depth, second at the parent depth.
		static constexpr int ChildParentStart = FloorDiv2( -L1 - 2*R2 ) + 1;
		// The same bounds with the roles of the two degrees exchanged, since here the second
		// function is the coarse one.
		static constexpr int ChildParentEnd = -FloorDiv2( -( 1 + R1 + 2*L2 ) ) - 1;
		static constexpr int ChildParentWidth = ChildParentEnd - ChildParentStart + 1;
	};

	// The offset a stencil is centred on: floor(2^d/2), and that rounded down to
	// an even number for the stencils across depths.
	inline int StencilCenter( int depth ){ return depth>0 ? ( 1<<depth )>>1 : 0; }
	// Clearing the lowest bit makes the centre the even child of its parent, so centre and
	// centre+1 are siblings. Only depth 1 is affected, where 1 becomes 0; at depth 3 the centre is
	// already 4.
	inline int StencilChildCenter( int depth ){ return StencilCenter( depth ) & ~1; }

	namespace BaseFEMIntegrator
	{
		template< typename TDegreePack > struct RestrictionProlongation;
		template< typename TDegreePack , typename CDegreePack , unsigned int CDim > struct Constraint;
		template< typename TDegreePack > struct System;

		// Degree-level interface to the up-sampling coefficients. setDepth must come first,
		// because it has the derived class prepare the tables that upSampleCoefficient and
		// setStencils read.
		template< unsigned int Degree >
		struct RestrictionProlongation< UIntPack< Degree , Degree , Degree > >
		{
			// The parents of children 2h, 2h+1: h+Start .. h+Start+Width-1
			static constexpr int DownSampleStart = Degree==2 ? -1 : 0;
			// The window covers the parents of both children of a pair, so a parent that does not
			// contribute to one of them still has a slot. For degree 2 the parents of children 2h
			// and 2h+1 are h-1, h and h+1.
			static constexpr int DownSampleWidth = Degree==2 ? 3 : ( Degree==1 ? 2 : 1 );
			using DownSampleWindow = DynamicWindow< double , UIntPack< DownSampleWidth , DownSampleWidth , DownSampleWidth > >;
			// One window for each of the eight children of a node, indexed x+2y+4z. Within a
			// window the last axis varies fastest.
			struct DownSampleStencils
			{
				DownSampleWindow stencils[8];
				DownSampleWindow &operator[]( int c ){ return stencils[c]; }
				const DownSampleWindow &operator[]( int c ) const { return stencils[c]; }
			};

			// The finer of the two depths
			int depth = 0;

			virtual void _initForDepth( void ) = 0;
			// parentOffset is at depth-1 and childOffset at depth.
			virtual double upSampleCoefficient( const int parentOffset[3] , const int childOffset[3] ) const = 0;

			// depth is stored before the hook runs because _initForDepth reads it.
			void setDepth( int d ){ depth = d ; _initForDepth(); }
			// Requires a depth of at least 1, because at depth 0 there is no parent level and the
			// evaluators are not set.
			void setStencils( DownSampleStencils &stencils ) const;
		protected:
			~RestrictionProlongation( void ) = default;
		};

		// Degree-level interface to vector-valued integrals of a first basis (Degree1) against a
		// second (Degree2). Derived classes supply the integrals at one depth and across depths,
		// and this class samples them into stencils around a central node. Call setDepth before
		// integrating or filling a stencil.
		template< unsigned int Degree1 , unsigned int Degree2 , unsigned int CDim >
		struct Constraint< UIntPack< Degree1 , Degree1 , Degree1 > , UIntPack< Degree2 , Degree2 , Degree2 > , CDim >
		{
			using Windows = FEMIntegratorWindows< Degree1 , Degree2 >;
			// The starts are relative offsets of the window's first function. They may differ
			// between the directions even though the width does not: with L1=R1=L2=1 and R2=2,
			// PCStart is -1 and CPStart is -2.
			static constexpr int CCStart = Windows::SameStart , CCWidth = Windows::SameWidth;
			static constexpr int PCStart = Windows::ParentChildStart;
			static constexpr int CPStart = Windows::ChildParentStart;
			// CCStencil is the storage for all three directions, so the code is valid only if
			// their windows are equally wide.
			static_assert( Windows::ParentChildWidth==CCWidth && Windows::ChildParentWidth==CCWidth , "[ERROR] Stencils of one integrator share their width" );

			// One window of W^3 values, index (i*W+j)*W+k, owned on the heap and zeroed.
			struct CCStencil
			{
				static constexpr unsigned int Width = CCWidth;
				// The cast makes the whole product use std::size_t instead of int.
				static constexpr std::size_t Size = (std::size_t)CCWidth * CCWidth * CCWidth;
				Point< double , CDim > *data;
				CCStencil( void ) : data( new Point< double , CDim >[Size] ){}
				// The stencil owns data, so a copy would lead to a double delete. ChildStencils
				// cannot be copied either, because it contains stencils.
				CCStencil( const CCStencil & ) = delete;
				CCStencil &operator = ( const CCStencil & ) = delete;
				~CCStencil( void ){ delete[] data; }
				Point< double , CDim > &operator[]( std::size_t i ){ return data[i]; }
				const Point< double , CDim > &operator[]( std::size_t i ) const { return data[i]; }
				// Same layout as the flat index, with the last axis fastest. For a width of 5,
				// (1,2,3) is element (1*5+2)*5+3 = 38. The indices are window positions
				// 0..Width-1, not function offsets.
				Point< double , CDim > &operator()( int i , int j , int k ){ return data[ ( i*CCWidth + j )*CCWidth + k ]; }
				const Point< double , CDim > &operator()( int i , int j , int k ) const { return data[ ( i*CCWidth + j )*CCWidth + k ]; }
			};
			// Eight stencils by child index x+2y+4z
			struct ChildStencils
			{
				CCStencil stencils[8];
				CCStencil &operator[]( int c ){ return stencils[c]; }
				const CCStencil &operator[]( int c ) const { return stencils[c]; }
			};
			using PCStencils = ChildStencils;
			using CPStencils = ChildStencils;

			int depth = 0;

			virtual void _initForDepth( void ) = 0;
			// Both offsets are at depth.
			virtual Point< double , CDim > ccIntegrate( const int off1[3] , const int off2[3] ) const = 0;
			// off1 is at depth-1 and off2 at depth. Like cpIntegrate, it needs a depth of at least
			// 1.
			virtual Point< double , CDim > pcIntegrate( const int off1[3] , const int off2[3] ) const = 0;
			// off1 is at depth and off2 at depth-1: the first argument is still the first basis,
			// whichever function is coarser.
			virtual Point< double , CDim > cpIntegrate( const int off1[3] , const int off2[3] ) const = 0;
			// Returns a reference to an object inside this integrator, valid as long as the
			// integrator lives. Setting the integrator's depth does not set the depth of the
			// returned object, so call setDepth on it separately.
			virtual RestrictionProlongation< UIntPack< Degree1 , Degree1 , Degree1 > > &solutionRestrictionProlongation( void ) = 0;
			virtual RestrictionProlongation< UIntPack< Degree2 , Degree2 , Degree2 > > &constraintRestrictionProlongation( void ) = 0;

			void setDepth( int d ){ depth = d ; _initForDepth(); }
			void setCCStencil( CCStencil &stencil ) const;
			// ParentChild = 1: pcIntegrate( parent , child ); 0: cpIntegrate( child , parent )
			template< unsigned int ParentChild > void setStencils( ChildStencils &stencils ) const;
		protected:
			~Constraint( void ) = default;
		};

		// Scalar counterpart of Constraint with the same basis on both sides. Swapping the two
		// functions then gives the same kind of integral, so one parent-child direction is enough.
		template< unsigned int Degree >
		struct System< UIntPack< Degree , Degree , Degree > >
		{
			using Windows = FEMIntegratorWindows< Degree , Degree >;
			static constexpr int CCStart = Windows::SameStart , CCWidth = Windows::SameWidth;
			static constexpr int PCStart = Windows::ParentChildStart;
			static_assert( Windows::ParentChildWidth==CCWidth , "[ERROR] Stencils of one integrator share their width" );

			struct CCStencil
			{
				static constexpr unsigned int Width = CCWidth;
				static constexpr std::size_t Size = (std::size_t)CCWidth * CCWidth * CCWidth;
				double *data;
				// The parentheses zero the array; new double[Size] alone would leave it
				// uninitialised.
				CCStencil( void ) : data( new double[Size]() ){}
				CCStencil( const CCStencil & ) = delete;
				CCStencil &operator = ( const CCStencil & ) = delete;
				~CCStencil( void ){ delete[] data; }
				double &operator[]( std::size_t i ){ return data[i]; }
				const double &operator[]( std::size_t i ) const { return data[i]; }
				double &operator()( int i , int j , int k ){ return data[ ( i*CCWidth + j )*CCWidth + k ]; }
				const double &operator()( int i , int j , int k ) const { return data[ ( i*CCWidth + j )*CCWidth + k ]; }
			};
			// Eight stencils by child index x+2y+4z, each running over the parent-depth functions
			// that can overlap that child.
			struct PCStencils
			{
				CCStencil stencils[8];
				CCStencil &operator[]( int c ){ return stencils[c]; }
				const CCStencil &operator[]( int c ) const { return stencils[c]; }
			};

			int depth = 0;

			virtual void _initForDepth( void ) = 0;
			virtual double ccIntegrate( const int off1[3] , const int off2[3] ) const = 0;
			virtual double pcIntegrate( const int off1[3] , const int off2[3] ) const = 0;
			// Tells whether the form is zero when one of its functions is constant, that is,
			// whether it has no value-times-value term.
			virtual bool vanishesOnConstants( void ) const = 0;
			virtual RestrictionProlongation< UIntPack< Degree , Degree , Degree > > &restrictionProlongation( void ) = 0;

			void setDepth( int d ){ depth = d ; _initForDepth(); }
			void setCCStencil( CCStencil &stencil ) const;
			// Only the parent-child direction exists for the system.
			template< unsigned int ParentChild > void setStencils( PCStencils &stencils ) const;
		protected:
			// Protected and non-virtual, so a system cannot be deleted through this base.
			~System( void ) = default;
		};
	}

	namespace FEMIntegrator
	{
		template< typename TSignatures > struct RestrictionProlongation;
		template< typename TSignatures , typename TDerivatives , typename CSignatures , typename CDerivatives , unsigned int CDim > struct Constraint;
		template< typename TSignatures , typename TDerivatives , typename CSignatures , typename CDerivatives > struct ScalarConstraint;
		template< typename TSignatures , typename TDerivatives > struct System;

		template< unsigned int S >
		struct RestrictionProlongation< UIntPack< S , S , S > > : public BaseFEMIntegrator::RestrictionProlongation< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > >
		{
			// One evaluator per axis, set to the parent depth, which is one less than this->depth.
			typename BSplineEvaluationData< S >::UpSampleEvaluator _upSampleEvaluators[3];

			void _initForDepth( void ) override;
			double upSampleCoefficient( const int parentOffset[3] , const int childOffset[3] ) const override
			{
				// The basis is a tensor product, so the 3-D coefficient is the product of the
				// three 1-D ones.
				return _upSampleEvaluators[0].value( parentOffset[0] , childOffset[0] ) * ( _upSampleEvaluators[1].value( parentOffset[1] , childOffset[1] ) * _upSampleEvaluators[2].value( parentOffset[2] , childOffset[2] ) );
			}
		};

		// Computes the integrals from 1-D tables. Derivative weights are written to _weights
		// first; setDepth then builds the tables and condenses the weights into _terms, and
		// _integral loops over those terms. A change to _weights takes effect only at the next
		// setDepth.
		template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD , unsigned int CDim >
		struct Constraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > , CDim >
			: public BaseFEMIntegrator::Constraint< UIntPack< FEMSignature< FS >::Degree , FEMSignature< FS >::Degree , FEMSignature< FS >::Degree > , UIntPack< FEMSignature< CS >::Degree , FEMSignature< CS >::Degree , FEMSignature< CS >::Degree > , CDim >
		{
			static constexpr unsigned int FDegree = FEMSignature< FS >::Degree , CDegree = FEMSignature< CS >::Degree;
			// Number of derivative multi-indices with an order of 0..FD on each axis: 8 for FD=1.
			// They are numbered in base FD+1 with axis 0 as the leading digit.
			static constexpr unsigned int FDerivatives = ( FD+1 )*( FD+1 )*( FD+1 );
			static constexpr unsigned int CDerivatives = ( CD+1 )*( CD+1 )*( CD+1 );
			using Base = BaseFEMIntegrator::Constraint< UIntPack< FDegree , FDegree , FDegree > , UIntPack< CDegree , CDegree , CDegree > , CDim >;
			using SameDepthTable = typename BSplineIntegrationData< FS , CS >::template IntegralTable< FD , CD >;
			using ParentChildTable = typename BSplineIntegrationData< FS , CS >::template ChildIntegralTable< FD , CD >;
			using ChildParentTable = typename BSplineIntegrationData< CS , FS >::template ChildIntegralTable< CD , FD >;
			// With one basis and one derivative bound on both sides the two child
			// tables hold the same numbers: one is filled and read for both.
			static constexpr bool SharedChildTables = FS==CS && FD==CD;

			// One pair of derivative multi-indices with its non-zero components. Grouping by pair
			// means the three 1-D integrals are computed once and then shared by all components.
			struct _Term
			{
				unsigned int firstDerivatives , secondDerivatives;
				std::vector< std::pair< int , double > > componentWeights;
			};

			// _weights[c][i][j]: weight, in component c, of derivative multi-index i
			// of the first function against multi-index j of the second.
			double _weights[CDim][FDerivatives][CDerivatives];
			RestrictionProlongation< UIntPack< FS , FS , FS > > _solutionRestrictionProlongation;
			RestrictionProlongation< UIntPack< CS , CS , CS > > _constraintRestrictionProlongation;
			// Derived from _weights by _initForDepth. Until that has run the list is empty and
			// _integral adds nothing.
			std::vector< _Term > _terms;
			// The three axes use the same signatures and hence the same numbers:
			// one set of tables serves all of them.
			struct _Tables
			{
				// Set at the current depth, whereas the two tables below are set at the parent
				// depth and are left alone at depth 0.
				SameDepthTable sameDepth;
				ParentChildTable parentChild;
				// Built with the bases exchanged, so that the coarse function, here from the
				// second basis, is again the first argument. It stays unset when SharedChildTables
				// is true.
				ChildParentTable childParent;
			} _tables;

			// Zeroes every weight, so code that fills in a form needs to write only its non-zero
			// entries.
			Constraint( void );

			void _initForDepth( void ) override;
			Point< double , CDim > ccIntegrate( const int off1[3] , const int off2[3] ) const override { return _integral( 0 , off1 , off2 ); }
			Point< double , CDim > pcIntegrate( const int off1[3] , const int off2[3] ) const override { return _integral( 1 , off1 , off2 ); }
			Point< double , CDim > cpIntegrate( const int off1[3] , const int off2[3] ) const override { return _integral( 2 , off1 , off2 ); }
			BaseFEMIntegrator::RestrictionProlongation< UIntPack< FDegree , FDegree , FDegree > > &solutionRestrictionProlongation( void ) override { return _solutionRestrictionProlongation; }
			BaseFEMIntegrator::RestrictionProlongation< UIntPack< CDegree , CDegree , CDegree > > &constraintRestrictionProlongation( void ) override { return _constraintRestrictionProlongation; }

			// type 0: both at depth; 1: first at depth-1, second at depth; 2: first at depth, second at depth-1
			Point< double , CDim > _integral( int type , const int off1[3] , const int off2[3] ) const;
		};

		// A one-component constraint that weights the products of equal derivatives by their total
		// order. The constructor fills the weights, but setDepth is still needed before
		// integrating.
		template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD >
		struct ScalarConstraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > >
			: public Constraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > , 1 >
		{
			// The weights are written at position [x][x], one multi-index used for both bases, so
			// both must number their derivatives the same way.
			static_assert( FD==CD , "[ERROR] Scalar constraints take one derivative order for both bases" );
			using Base = Constraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > , 1 >;

			// weights[k]: weight of derivative order k (missing entries are 0, extra ones ignored)
			ScalarConstraint( const std::initializer_list< double > &weights );

			// Adds weights[0] for the current multi-index, then recurses into the next order along
			// each axis. multiIndex is scratch space and is restored before returning.
			void _derivativeWeightKernel( unsigned int multiIndex[3] , const double *weights , unsigned int remaining );
		};

		// Forwards to a ScalarConstraint that has the same signature and derivative bound on both
		// sides. Its child tables are therefore shared and only one is built.
		template< unsigned int S , unsigned int D >
		struct System< UIntPack< S , S , S > , UIntPack< D , D , D > > : public BaseFEMIntegrator::System< UIntPack< FEMSignature< S >::Degree , FEMSignature< S >::Degree , FEMSignature< S >::Degree > >
		{
			static constexpr unsigned int Degree = FEMSignature< S >::Degree;
			using Base = BaseFEMIntegrator::System< UIntPack< Degree , Degree , Degree > >;
			ScalarConstraint< UIntPack< S , S , S > , UIntPack< D , D , D > , UIntPack< S , S , S > , UIntPack< D , D , D > > _scalarConstraint;

			System( const std::initializer_list< double > &weights ) : _scalarConstraint( weights ){}

			// The inner constraint has its own depth field, which has to be updated before its
			// tables are rebuilt.
			void _initForDepth( void ) override { _scalarConstraint.depth = this->depth ; _scalarConstraint._initForDepth(); }
			double ccIntegrate( const int off1[3] , const int off2[3] ) const override { return _scalarConstraint.ccIntegrate( off1 , off2 )[0]; }
			double pcIntegrate( const int off1[3] , const int off2[3] ) const override { return _scalarConstraint.pcIntegrate( off1 , off2 )[0]; }
			// Derivatives of a constant vanish, so only the weight of value times value, at
			// multi-index 0 for both functions, can contribute. The constructor sets that weight,
			// so the answer is available before setDepth.
			bool vanishesOnConstants( void ) const override { return _scalarConstraint._weights[0][0][0]==0.; }
			BaseFEMIntegrator::RestrictionProlongation< UIntPack< Degree , Degree , Degree > > &restrictionProlongation( void ) override { return _scalarConstraint.solutionRestrictionProlongation(); }
		};
	}

	////////////////////
	// Implementation //
	////////////////////

	template< unsigned int FEMSig , unsigned int D >
	typename BSplinePieceTable< FEMSig , D >::Pieces BSplinePieceTable< FEMSig , D >::FunctionPieces( int depth , int offset )
	{
		// For degree 0, an offset outside 0..2^depth-1 returns these pieces just as they were
		// default-constructed.
		Pieces pieces;
		if constexpr( Degree==0 )
		{
			// The cell indicator: the constant 1 on its one cell
			if( offset>=0 && offset<( 1<<depth ) ) pieces[0][0].coefficients[0] = 1.;
		}
		else if constexpr( D==0 || D==Degree ) pieces = BSplineEvaluationData< FEMSig >::template FunctionPieces< D >( depth , offset );
		else
		{
			// For a D strictly between 0 and the degree, all orders up to the degree are computed
			// and the higher ones dropped. With degree 2 and D=1, the second derivative is
			// discarded.
			const BSplinePieces< Degree , Degree > all = BSplineEvaluationData< FEMSig >::template FunctionPieces< Degree >( depth , offset );
			for( unsigned int c=0 ; c<=Degree ; c++ ) for( unsigned int k=0 ; k<=D ; k++ ) pieces[c][k] = all[c][k];
		}
		return pieces;
	}

	template< unsigned int FEMSig , unsigned int D >
	void BSplinePieceTable< FEMSig , D >::set( unsigned int maxDepth )
	{
		// Frees any earlier table first, so set() can be repeated. If the allocation below throws,
		// the table is left empty rather than pointing at freed memory.
		clear();
		// maxDepth+1 entries: a count that wraps around cannot be allocated
		if( maxDepth==std::numeric_limits< unsigned int >::max() ) throw std::bad_alloc();
		// The cast comes before the addition, so the count is computed in std::size_t. The
		// trailing parentheses value-initialise the entries.
		entries = new Entry[ (std::size_t)maxDepth + 1 ]();
		this->maxDepth = maxDepth;
		for( unsigned int j=0 ; j<=maxDepth ; j++ )
		{
			Entry &e = entries[j];
			// Number of cells per axis at depth j.
			const int n = 1<<j;
			e.depth = (int)j;
			e.width = 1. / n;
			// The ranges depend on how many functions a degree has: n for degree 0 (0..n-1), n+1
			// for degree 1 (0..n) and n+2 for degree 2 (-1..n). For degree 2 at depth 3, the left
			// range is -1..1, the right is 6..8 and the centre is 3, which stands for functions
			// 2..5.
			if constexpr( Degree==0 ) e.leftBegin = 0 , e.leftEnd = 1 , e.rightBegin = n-1 , e.rightEnd = n , e.centre = ( n-1 )>>1;
			else if constexpr( Degree==1 ) e.leftBegin = 0 , e.leftEnd = 2 , e.rightBegin = n-1 , e.rightEnd = n+1 , e.centre = n/2;
			else e.leftBegin = -1 , e.leftEnd = 2 , e.rightBegin = n-2 , e.rightEnd = n+1 , e.centre = ( n-1 )>>1;
			// On coarse grids the centre may itself touch an end. That does no harm, because the
			// end ranges then cover every function and the interior entry is not chosen.
			e.interior = FunctionPieces( (int)j , e.centre );
			for( int f=e.leftBegin ; f<e.leftEnd ; f++ ) e.left[ f-e.leftBegin ] = FunctionPieces( (int)j , f );
			for( int f=e.rightBegin ; f<e.rightEnd ; f++ ) e.right[ f-e.rightBegin ] = FunctionPieces( (int)j , f );
		}
	}

	namespace BaseFEMIntegrator
	{
		// Samples the coefficients around the central even child. At depth 3 with degree 2, e is
		// 4, the children per axis are 4 and 5, and the parents are 1, 2 and 3. The result applies
		// to interior nodes, whose functions are translates of these.
		template< unsigned int Degree >
		void RestrictionProlongation< UIntPack< Degree , Degree , Degree > >::setStencils( DownSampleStencils &stencils ) const
		{
			constexpr int W = DownSampleWidth;
			const int e = StencilChildCenter( depth );
			for( int c=0 ; c<8 ; c++ )
			{
				// Bits 0, 1 and 2 of c choose the odd child along x, y and z: c=5 at e=4 is child
				// (5,4,5).
				const int child[] = { e + ( c&1 ) , e + ( (c>>1)&1 ) , e + ( (c>>2)&1 ) };
				int parent[3];
				for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
				{
					// e is even, so e/2 is exactly the parent of both children on each axis.
					parent[0] = e/2 + DownSampleStart + i , parent[1] = e/2 + DownSampleStart + j , parent[2] = e/2 + DownSampleStart + k;
					stencils[c][ ( i*W + j )*W + k ] = upSampleCoefficient( parent , child );
				}
			}
		}

		// The central function is the first argument and the neighbour the second, so entry
		// (i,j,k) belongs to the second-basis function at centre+CCStart+(i,j,k). At shallow
		// depths the centre is itself near the boundary, and the values then do not describe an
		// interior node.
		template< unsigned int Degree1 , unsigned int Degree2 , unsigned int CDim >
		void Constraint< UIntPack< Degree1 , Degree1 , Degree1 > , UIntPack< Degree2 , Degree2 , Degree2 > , CDim >::setCCStencil( CCStencil &stencil ) const
		{
			constexpr int W = CCWidth;
			const int c = StencilCenter( depth );
			const int center[] = { c , c , c };
			int neighbor[3];
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
			{
				neighbor[0] = c + CCStart + i , neighbor[1] = c + CCStart + j , neighbor[2] = c + CCStart + k;
				stencil[ ( i*W + j )*W + k ] = ccIntegrate( center , neighbor );
			}
		}

		template< unsigned int Degree1 , unsigned int Degree2 , unsigned int CDim >
		template< unsigned int ParentChild >
		void Constraint< UIntPack< Degree1 , Degree1 , Degree1 > , UIntPack< Degree2 , Degree2 , Degree2 > , CDim >::setStencils( ChildStencils &stencils ) const
		{
			constexpr int W = CCWidth;
			// Both directions loop over coarse offsets around a fixed child. What differs is which
			// basis is the coarse one, and so where its window begins.
			constexpr int Start = ParentChild ? PCStart : CPStart;
			const int e = StencilChildCenter( depth );
			for( int c=0 ; c<8 ; c++ )
			{
				const int child[] = { e + ( c&1 ) , e + ( (c>>1)&1 ) , e + ( (c>>2)&1 ) };
				int parent[3];
				for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
				{
					parent[0] = e/2 + Start + i , parent[1] = e/2 + Start + j , parent[2] = e/2 + Start + k;
					// The first basis is the first argument in both calls, so the parent comes
					// first in one and second in the other. Swapping them would pair each offset
					// with the wrong basis and depth.
					if constexpr( ParentChild ) stencils[c][ ( i*W + j )*W + k ] = pcIntegrate( parent , child );
					else                        stencils[c][ ( i*W + j )*W + k ] = cpIntegrate( child , parent );
				}
			}
		}

		// Same walk as the constraint's version, storing one scalar per neighbour.
		template< unsigned int Degree >
		void System< UIntPack< Degree , Degree , Degree > >::setCCStencil( CCStencil &stencil ) const
		{
			constexpr int W = CCWidth;
			const int c = StencilCenter( depth );
			const int center[] = { c , c , c };
			int neighbor[3];
			for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
			{
				neighbor[0] = c + CCStart + i , neighbor[1] = c + CCStart + j , neighbor[2] = c + CCStart + k;
				stencil[ ( i*W + j )*W + k ] = ccIntegrate( center , neighbor );
			}
		}

		template< unsigned int Degree >
		template< unsigned int ParentChild >
		void System< UIntPack< Degree , Degree , Degree > >::setStencils( PCStencils &stencils ) const
		{
			// ParentChild exists so that calls look the same as for Constraint; a value other than
			// 1 does not compile.
			static_assert( ParentChild==1 , "[ERROR] The system has parent-child stencils only" );
			constexpr int W = CCWidth;
			const int e = StencilChildCenter( depth );
			for( int c=0 ; c<8 ; c++ )
			{
				// The sibling pair e, e+1 on each axis, with x in the lowest bit of c.
				const int child[] = { e + ( c&1 ) , e + ( (c>>1)&1 ) , e + ( (c>>2)&1 ) };
				int parent[3];
				for( int i=0 ; i<W ; i++ ) for( int j=0 ; j<W ; j++ ) for( int k=0 ; k<W ; k++ )
				{
					parent[0] = e/2 + PCStart + i , parent[1] = e/2 + PCStart + j , parent[2] = e/2 + PCStart + k;
					stencils[c][ ( i*W + j )*W + k ] = pcIntegrate( parent , child );
				}
			}
		}
	}

	namespace FEMIntegrator
	{
		template< unsigned int S >
		void RestrictionProlongation< UIntPack< S , S , S > >::_initForDepth( void )
		{
			// The evaluators hold the parent depth; there is none above depth 0.
			if( this->depth<1 ) return;
			// After this the evaluators take parent offsets at depth-1 and child offsets at depth.
			for( int d=0 ; d<3 ; d++ ) _upSampleEvaluators[d].set( this->depth-1 );
		}

		template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD , unsigned int CDim >
		Constraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > , CDim >::Constraint( void )
		{
			for( unsigned int c=0 ; c<CDim ; c++ ) for( unsigned int i=0 ; i<FDerivatives ; i++ ) for( unsigned int j=0 ; j<CDerivatives ; j++ ) _weights[c][i][j] = 0.;
		}

		template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD , unsigned int CDim >
		void Constraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > , CDim >::_initForDepth( void )
		{
			const int d = this->depth;
			// Rebuilt on each call, so the tables always match the depth set last. Offsets given
			// to ccIntegrate are for this depth.
			_tables.sameDepth.set( d );
			if( d>0 )
			{
				// A child table is set by its coarser level, hence d-1. At depth 0 this is
				// skipped, and pcIntegrate and cpIntegrate must not be used.
				_tables.parentChild.set( d-1 );
				if constexpr( !SharedChildTables ) _tables.childParent.set( d-1 );
			}
			// Cleared first, as the terms would otherwise be added again, and counted twice, each
			// time the depth changes.
			_terms.clear();
			for( unsigned int i=0 ; i<FDerivatives ; i++ ) for( unsigned int j=0 ; j<CDerivatives ; j++ )
			{
				_Term term;
				term.firstDerivatives = i , term.secondDerivatives = j;
				// Only strictly positive weights make a term: zero, negative and NaN do not.
				for( unsigned int c=0 ; c<CDim ; c++ ) if( _weights[c][i][j]>0. ) term.componentWeights.push_back( std::pair< int , double >( (int)c , _weights[c][i][j] ) );
				// Pairs without a component are left out, so _integral does no work for them. A
				// gradient product with D=1 keeps 3 of the 64 pairs.
				if( term.componentWeights.size() ) _terms.push_back( std::move( term ) );
			}
		}

		template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD , unsigned int CDim >
		Point< double , CDim > Constraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > , CDim >::_integral( int type , const int off1[3] , const int off2[3] ) const
		{
			// Contributions are added to this point, so it relies on Point's default constructor
			// giving zeros. Without terms it is returned as it is.
			Point< double , CDim > result;
			for( const _Term &term : _terms )
			{
				// Splits the multi-index into one order per axis, undoing the numbering used in
				// _derivativeWeightKernel. For FD=1, 4 gives (1,0,0) and 6 gives (1,1,0).
				const unsigned int i[] = { term.firstDerivatives/( (FD+1)*(FD+1) ) , ( term.firstDerivatives/(FD+1) )%(FD+1) , term.firstDerivatives%(FD+1) };
				const unsigned int j[] = { term.secondDerivatives/( (CD+1)*(CD+1) ) , ( term.secondDerivatives/(CD+1) )%(CD+1) , term.secondDerivatives%(CD+1) };
				double integrals[3];
				switch( type )
				{
					case 0:
						for( int k=0 ; k<3 ; k++ ) integrals[k] = _tables.sameDepth.dot( off1[k] , off2[k] , (int)i[k] , (int)j[k] );
						break;
					case 1:
						for( int k=0 ; k<3 ; k++ ) integrals[k] = _tables.parentChild.dot( off1[k] , off2[k] , (int)i[k] , (int)j[k] );
						break;
					case 2:
						// The table holds the coarser (second) function as its first argument.
						if constexpr( SharedChildTables ) for( int k=0 ; k<3 ; k++ ) integrals[k] = _tables.parentChild.dot( off2[k] , off1[k] , (int)j[k] , (int)i[k] );
						else                              for( int k=0 ; k<3 ; k++ ) integrals[k] = _tables.childParent.dot( off2[k] , off1[k] , (int)j[k] , (int)i[k] );
						break;
					// ccIntegrate, pcIntegrate and cpIntegrate pass 0, 1 and 2. Another type would
					// leave integrals unset.
					default: SV_ERROR( "Undefined integration type" );
				}
				// The integrand separates by axis, so the 3-D integral is the product of three 1-D
				// integrals.
				const double value = integrals[0] * ( integrals[1] * integrals[2] );
				for( const std::pair< int , double > &cw : term.componentWeights ) result[ cw.first ] += value * cw.second;
			}
			return result;
		}

		template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD >
		ScalarConstraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > >::ScalarConstraint( const std::initializer_list< double > &weights )
		{
			// Padded to FD+1 orders with zeros, so a short list is well defined.
			double w[FD+1];
			for( unsigned int k=0 ; k<=FD ; k++ ) w[k] = 0.;
			// m is the number of weights used. With FD=1, the list {1,2,3} gives n=3 and m=2, and
			// the 3 is ignored.
			const std::size_t n = weights.size() , m = n<FD+1 ? n : FD+1;
			std::size_t k = 0;
			for( double v : weights ){ if( k==m ) break ; w[k++] = v; }
			// An empty list leaves all weights at zero. Returning here also keeps m-1 below from
			// wrapping around.
			if( !n ) return;
			unsigned int multiIndex[] = { 0 , 0 , 0 };
			// m-1 is the highest order given. It is at most FD, which keeps each entry of the
			// multi-index, and so the index into _weights, within bounds.
			_derivativeWeightKernel( multiIndex , w , (unsigned int)( m-1 ) );
		}

		template< unsigned int FS , unsigned int FD , unsigned int CS , unsigned int CD >
		void ScalarConstraint< UIntPack< FS , FS , FS > , UIntPack< FD , FD , FD > , UIntPack< CS , CS , CS > , UIntPack< CD , CD , CD > >::_derivativeWeightKernel( unsigned int multiIndex[3] , const double *weights , unsigned int remaining )
		{
			// Axis 0 is the leading digit in base FD+1. For FD=1, (1,0,0) is 4, (0,1,0) is 2 and
			// (0,0,1) is 1.
			const unsigned int x = ( multiIndex[0]*(FD+1) + multiIndex[1] )*(FD+1) + multiIndex[2];
			// Added rather than assigned, because orders above 1 reach a mixed index by several
			// paths: (1,1,0) is visited twice and gets twice the weight. With weights {0,1} and
			// FD=1, indices 4, 2 and 1 each get 1, which is the dot product of the gradients.
			this->_weights[0][x][x] += weights[0];
			if( remaining ) for( int a=0 ; a<3 ; a++ )
			{
				multiIndex[a]++;
				// weights+1 and remaining-1 advance together, so weights[0] is the weight of the
				// current total order in each call.
				_derivativeWeightKernel( multiIndex , weights+1 , remaining-1 );
				multiIndex[a]--;
			}
		}
	}

	// The instances the system uses, compiled once: those of a signature in
	// FEMIntegrator.S<S>.cpp, the rest in FEMIntegrator.cpp (PREFIX "template"
	// there, "extern template" everywhere else).
#define SORVANE_FEM_INTEGRATOR_SIGNATURE_INSTANCES( PREFIX , S , D , N )																		\
	PREFIX struct BSplinePieceTable< S , 0 >;																									\
	PREFIX struct BSplinePieceTable< S , D >;																									\
	PREFIX struct FEMIntegrator::PointEvaluator< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > >;												\
	PREFIX struct FEMIntegrator::PointEvaluator< UIntPack< S , S , S > , UIntPack< D , D , D > >;												\
	PREFIX struct FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > >;											\
	PREFIX struct FEMIntegrator::PointEvaluatorState< UIntPack< S , S , S > , UIntPack< D , D , D > >;											\
	PREFIX struct FEMIntegrator::RestrictionProlongation< UIntPack< S , S , S > >;																\
	PREFIX struct FEMIntegrator::Constraint< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > , UIntPack< N , N , N > , UIntPack< 0 , 0 , 0 > , 3 >;	\
	PREFIX struct FEMIntegrator::Constraint< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > , UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > , 1 >;	\
	PREFIX struct FEMIntegrator::Constraint< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , 1 >;	\
	PREFIX struct FEMIntegrator::ScalarConstraint< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > , UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > >;	\
	PREFIX struct FEMIntegrator::ScalarConstraint< UIntPack< S , S , S > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;	\
	PREFIX struct FEMIntegrator::System< UIntPack< S , S , S > , UIntPack< 1 , 1 , 1 > >;

// Instantiating a class explicitly does not instantiate its member templates, so both directions
// of setStencils are named here separately.
#define SORVANE_FEM_INTEGRATOR_BASE_INSTANCES( PREFIX , A , B , CDim )																			\
	PREFIX struct BaseFEMIntegrator::Constraint< UIntPack< A , A , A > , UIntPack< B , B , B > , CDim >;										\
	PREFIX void BaseFEMIntegrator::Constraint< UIntPack< A , A , A > , UIntPack< B , B , B > , CDim >::setStencils< 0 >( ChildStencils & ) const;	\
	PREFIX void BaseFEMIntegrator::Constraint< UIntPack< A , A , A > , UIntPack< B , B , B > , CDim >::setStencils< 1 >( ChildStencils & ) const;

	// Per degree D: the base integrators of the system, of the divergence of the
	// degree-2 normal field (3 components) and of the degree-0 density.
#define SORVANE_FEM_INTEGRATOR_DEGREE_INSTANCES( PREFIX , D )																					\
	PREFIX struct BaseFEMIntegrator::RestrictionProlongation< UIntPack< D , D , D > >;															\
	PREFIX struct BaseFEMIntegrator::System< UIntPack< D , D , D > >;																			\
	PREFIX void BaseFEMIntegrator::System< UIntPack< D , D , D > >::setStencils< 1 >( PCStencils & ) const;									\
	SORVANE_FEM_INTEGRATOR_BASE_INSTANCES( PREFIX , D , 2 , 3 )																					\
	SORVANE_FEM_INTEGRATOR_BASE_INSTANCES( PREFIX , D , D , 1 )																					\
	SORVANE_FEM_INTEGRATOR_BASE_INSTANCES( PREFIX , D , 0 , 1 )

	// The degree-0 data basis
#define SORVANE_FEM_INTEGRATOR_DATA_INSTANCES( PREFIX )																							\
	PREFIX struct BSplinePieceTable< 0 , 0 >;																									\
	PREFIX struct FEMIntegrator::PointEvaluator< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;												\
	PREFIX struct FEMIntegrator::PointEvaluatorState< UIntPack< 0 , 0 , 0 > , UIntPack< 0 , 0 , 0 > >;											\
	PREFIX struct FEMIntegrator::RestrictionProlongation< UIntPack< 0 , 0 , 0 > >;																\
	PREFIX struct BaseFEMIntegrator::RestrictionProlongation< UIntPack< 0 , 0 , 0 > >;

// Adapters for the SORVANE_FOR_EACH_SIGNATURE and SORVANE_SIGNATURE lists, which pass four
// arguments. Boundary is not used; Degree becomes the derivative bound D, and NS the signature of
// the second basis in the three-component constraint.
#define SORVANE_FEM_INTEGRATOR_SIGNATURE_EXTERN( Degree , Boundary , S , NS ) SORVANE_FEM_INTEGRATOR_SIGNATURE_INSTANCES( extern template , S , Degree , NS )
// Must expand the same instance list as the extern form: an instance declared extern but defined
// nowhere fails at link time.
#define SORVANE_FEM_INTEGRATOR_SIGNATURE_DEFINITION( Degree , Boundary , S , NS ) SORVANE_FEM_INTEGRATOR_SIGNATURE_INSTANCES( template , S , Degree , NS )
// The degree-level instances are separate from the signature ones because signatures of equal
// degree share them, and each may be defined only once in the program.
#define SORVANE_FEM_INTEGRATOR_DEGREE_EXTERN( D ) SORVANE_FEM_INTEGRATOR_DEGREE_INSTANCES( extern template , D )
#define SORVANE_FEM_INTEGRATOR_DEGREE_DEFINITION( D ) SORVANE_FEM_INTEGRATOR_DEGREE_INSTANCES( template , D )

	// These declarations stop including units from instantiating the listed templates themselves;
	// they link to the single definitions instead. A new combination of arguments that is not
	// listed is still instantiated implicitly where it is used.
	SORVANE_FEM_INTEGRATOR_DATA_INSTANCES( extern template )
	SORVANE_FOR_EACH_DEGREE( SORVANE_FEM_INTEGRATOR_DEGREE_EXTERN )
	SORVANE_FOR_EACH_SIGNATURE( SORVANE_FEM_INTEGRATOR_SIGNATURE_EXTERN )
}
