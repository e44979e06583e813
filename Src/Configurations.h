// The one list of the configurations Sorvane is built for. Every explicit
// instantiation (extern and definition), every test over signatures and the
// program's dispatch expand these lists; no signature is written by hand
// anywhere else.
#pragma once

#include <type_traits>
#include "UIntPack.h"

// The signatures, one entry each: ( degree , boundary , S , normal-field S )
// with boundary 1 free, 2 Dirichlet, 3 Neumann, S = 3 * degree + boundary - 1,
// and the normal field always of degree 2 under the same boundary. This is
// the only place they are written.
#define SORVANE_SIGNATURE_LIST_( X , A ) \
	X( 1 , 1 , 3 , 6 , A ) \
	X( 1 , 2 , 4 , 8 , A ) \
	X( 1 , 3 , 5 , 7 , A ) \
	X( 2 , 1 , 6 , 6 , A ) \
	X( 2 , 2 , 7 , 8 , A ) \
	X( 2 , 3 , 8 , 7 , A )

// The kinds of auxiliary per-point data carried to the mesh. None: no data;
// Dynamic: a run-time length vector of floats; Color: an RGB colour.
#define SORVANE_AUX_KIND_LIST_( X , A ) \
	X( None , A ) \
	X( Dynamic , A ) \
	X( Color , A )

// X( degree , boundary , S , normal-field S ) for every signature.
#define SORVANE_FOR_EACH_SIGNATURE( X ) SORVANE_SIGNATURE_LIST_( SORVANE_APPLY_SIGNATURE_ , X )
#define SORVANE_APPLY_SIGNATURE_( Degree , Boundary , S , NS , X ) X( Degree , Boundary , S , NS )

// The B-spline degrees of the signatures, each once, for the instances that
// depend on the degree alone (checked against the signatures below).
#define SORVANE_DEGREE_LIST_( X , A ) \
	X( 1 , A ) \
	X( 2 , A )

// X( degree ) for every degree in use.
#define SORVANE_FOR_EACH_DEGREE( X ) SORVANE_DEGREE_LIST_( SORVANE_APPLY_DEGREE_ , X )
#define SORVANE_APPLY_DEGREE_( Degree , X ) X( Degree )
#define SORVANE_DEGREE_IS_( Degree , D ) || (D)==Degree

// X( degree , boundary , S , normal-field S ) for the one signature whose S is
// given: the instantiation unit of one signature names its S and takes the
// rest from the list (an S not in the list does not compile).
#define SORVANE_SIGNATURE( S , X ) X( ::Sorvane::SignatureOf< S >::Degree , ::Sorvane::SignatureOf< S >::Boundary , S , ::Sorvane::SignatureOf< S >::NormalS )

// X( kind ) for every auxiliary-data kind.
#define SORVANE_FOR_EACH_AUX_KIND( X ) SORVANE_AUX_KIND_LIST_( SORVANE_APPLY_AUX_KIND_ , X )
#define SORVANE_APPLY_AUX_KIND_( Kind , X ) X( Kind )

// X( degree , boundary , S , normal-field S , kind ) for all eighteen
// configurations, signature-major.
#define SORVANE_FOR_EACH_CONFIGURATION( X ) SORVANE_SIGNATURE_LIST_( SORVANE_SIGNATURE_WITH_KINDS_ , X )
#define SORVANE_SIGNATURE_WITH_KINDS_( Degree , Boundary , S , NS , X ) \
	SORVANE_AUX_KIND_LIST_( SORVANE_APPLY_CONFIGURATION_ , ( Degree , Boundary , S , NS , X ) )
#define SORVANE_APPLY_CONFIGURATION_( Kind , Args ) SORVANE_APPLY_CONFIGURATION_2_( Kind , SORVANE_UNPACK_ Args )
#define SORVANE_UNPACK_( ... ) __VA_ARGS__
#define SORVANE_APPLY_CONFIGURATION_2_( ... ) SORVANE_APPLY_CONFIGURATION_3_( __VA_ARGS__ )
#define SORVANE_APPLY_CONFIGURATION_3_( Kind , Degree , Boundary , S , NS , X ) X( Degree , Boundary , S , NS , Kind )

namespace Sorvane
{
	// A signature as a type, for typed tests and compile-time dispatch.
	template< unsigned int TDegree , unsigned int TBoundary , unsigned int TS , unsigned int TNormalS >
	struct SignatureConfig
	{
		static constexpr unsigned int Degree = TDegree;
		static constexpr unsigned int Boundary = TBoundary;
		static constexpr unsigned int S = TS;
		static constexpr unsigned int NormalS = TNormalS;
		using Sigs = UIntPack< TS , TS , TS >;
		using NormalSigs = UIntPack< TNormalS , TNormalS , TNormalS >;
	};

	template< typename ... Configs > struct ConfigList {};

#define SORVANE_SIGNATURE_CONFIG_( Degree , Boundary , S , NS ) , SignatureConfig< Degree , Boundary , S , NS >
	namespace ConfigDetail
	{
		template< typename Dummy , typename ... Configs > struct Drop { using type = ConfigList< Configs ... >; };
	}
	// All signatures as one type list, in the order of the X-macro.
	using AllSignatures = typename ConfigDetail::Drop< void SORVANE_FOR_EACH_SIGNATURE( SORVANE_SIGNATURE_CONFIG_ ) >::type;
#undef SORVANE_SIGNATURE_CONFIG_

	namespace ConfigDetail
	{
		template< unsigned int S , typename List > struct Find;
		template< unsigned int S > struct Find< S , ConfigList<> > { static_assert( S!=S , "Not a signature in the configuration list" ); };
		template< unsigned int S , typename C , typename ... Cs > struct Find< S , ConfigList< C , Cs ... > >
			: std::conditional_t< C::S==S , std::type_identity< C > , Find< S , ConfigList< Cs ... > > > {};

		constexpr bool DegreeListed( unsigned int d ){ return false SORVANE_DEGREE_LIST_( SORVANE_DEGREE_IS_ , d ); }
		template< typename ... Cs > constexpr bool DegreesListed( ConfigList< Cs ... > ){ return ( DegreeListed( Cs::Degree ) && ... ); }
	}
	// The entry of the list with the given S.
	template< unsigned int S > using SignatureOf = typename ConfigDetail::Find< S , AllSignatures >::type;

	static_assert( ConfigDetail::DegreesListed( AllSignatures() ) , "Every signature's degree belongs in the degree list" );

	namespace ConfigDetail
	{
		template< typename ... Lists > struct Join { using type = ConfigList<>; };
		template< typename ... A > struct Join< ConfigList< A ... > > { using type = ConfigList< A ... >; };
		template< typename ... A , typename ... B , typename ... Lists > struct Join< ConfigList< A ... > , ConfigList< B ... > , Lists ... > : Join< ConfigList< A ... , B ... > , Lists ... > {};
		template< template< typename > class Of , typename List > struct Expand;
		template< template< typename > class Of , typename ... Configs > struct Expand< Of , ConfigList< Configs ... > > : Join< Of< Configs > ... > {};
	}
	// The lists Of< Config > of every entry, joined in list order (e.g. the
	// cases a test runs for each signature).
	template< template< typename > class Of , typename List > using ExpandConfigs = typename ConfigDetail::Expand< Of , List >::type;
	// Lists joined into one.
	template< typename ... Lists > using JoinConfigs = typename ConfigDetail::Join< Lists ... >::type;

	// Calls f.template operator()< Config >() for every entry, in list order.
	template< typename ... Configs , typename F >
	void ForEachConfig( ConfigList< Configs ... > , F &&f ){ ( f.template operator()< Configs >() , ... ); }

	// Maps a ConfigList onto another variadic template (e.g. ::testing::Types).
	template< typename List , template< typename ... > class To > struct ConfigListAs;
	template< typename ... Configs , template< typename ... > class To >
	struct ConfigListAs< ConfigList< Configs ... > , To > { using type = To< Configs ... >; };
}
