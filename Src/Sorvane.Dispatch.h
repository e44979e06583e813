// The choice of the configuration a run uses: the auxiliary-data kind from
// the input file's vertex properties and --colors, the finite-element
// signature from --bType and --degree.
#pragma once

#include <string>
#include <vector>

#include "Configurations.h"
#include "MyMiscellany.h"
#include "Ply.h"
#include "PlyFile.h"
#include "Sorvane.Inputs.h"
#include "VertexFactory.h"

namespace Sorvane
{
	namespace Application
	{
#define SORVANE_AUX_KIND_ENUM_( Kind ) Kind ,
		enum struct AuxKind { SORVANE_FOR_EACH_AUX_KIND( SORVANE_AUX_KIND_ENUM_ ) };
#undef SORVANE_AUX_KIND_ENUM_

		// The auxiliary-data factory of each kind.
		template< AuxKind Kind > struct AuxFactoryOf;
		template<> struct AuxFactoryOf< AuxKind::None >{ using type = VertexFactory::EmptyFactory< float >; };
		template<> struct AuxFactoryOf< AuxKind::Dynamic >{ using type = VertexFactory::DynamicFactory< float >; };
		template<> struct AuxFactoryOf< AuxKind::Color >{ using type = VertexFactory::RGBColorFactory< float >; };

		struct InputKind
		{
			AuxKind kind = AuxKind::None;
			// The PLY vertex properties no position or normal claimed, in file order.
			std::vector< PlyProperty > unclaimed;
		};

		// PLY input: positions and normals must be there (positions tested
		// first), and any further vertex property makes the dynamic kind, list
		// properties included (they are dropped later, by the factory).
		// Other input: colour with --colors, else no data.
		inline InputKind ChooseInputKind( const char *fileName , bool colors )
		{
			InputKind choice;
			if( IsPlyName( fileName ) )
			{
				using Probe = PLY::Compositions::PosNrm;
				const Probe probe{ PLY::Compositions::Pos() , PLY::Compositions::Nrm() };
				bool found[6];
				std::size_t vertexCount;
				PLY::ReadVertexHeader( fileName , probe , found , choice.unclaimed , vertexCount );
				if( !probe.template get<0>().plyValidReadProperties( found ) ) SV_ERROR( "Ply file does not contain positions" );
				if( !probe.template get<1>().plyValidReadProperties( found+3 ) ) SV_ERROR( "Ply file does not contain normals" );
				choice.kind = choice.unclaimed.empty() ? AuxKind::None : AuxKind::Dynamic;
			}
			else choice.kind = colors ? AuxKind::Color : AuxKind::None;
			return choice;
		}

		struct Signature { unsigned int degree , boundary , S; };

		// The boundary type is tested before the degree. The signature is the
		// entry of the one list that matches, so nothing here restates it.
		inline Signature ChooseSignature( int bType , int degree )
		{
			if( bType<1 || bType>3 ) SV_ERROR( "Not a valid boundary type: " , bType );
			if( degree<1 || degree>2 ) SV_ERROR( "Only B-Splines of degree 1 - 2 are supported" );
			Signature signature{ 0 , 0 , 0 };
#define SORVANE_MATCH_SIGNATURE_( Degree , Boundary , S_ , NS ) if( (int)Degree==degree && (int)Boundary==bType ) signature = Signature{ Degree , Boundary , S_ };
			SORVANE_FOR_EACH_SIGNATURE( SORVANE_MATCH_SIGNATURE_ )
#undef SORVANE_MATCH_SIGNATURE_
			if( !signature.S ) SV_ERROR( "No configuration for boundary type " , bType , " and degree " , degree );
			return signature;
		}

		// Calls run.template operator()< S , Kind >( factory ) for the one
		// configuration that matches; the factory of the kind is built here.
		template< typename Run >
		void Dispatch( const Signature &signature , const InputKind &input , Run &&run )
		{
			bool dispatched = false;
#define SORVANE_DISPATCH_( Degree , Boundary , S_ , NS , Kind )											\
			if( !dispatched && signature.S==S_ && input.kind==AuxKind::Kind )								\
			{																							\
				dispatched = true;																		\
				if constexpr( AuxKind::Kind==AuxKind::Dynamic )											\
					run.template operator()< S_ , AuxKind::Kind >( VertexFactory::DynamicFactory< float >( input.unclaimed ) );	\
				else run.template operator()< S_ , AuxKind::Kind >( typename AuxFactoryOf< AuxKind::Kind >::type() );		\
			}
			SORVANE_FOR_EACH_CONFIGURATION( SORVANE_DISPATCH_ )
#undef SORVANE_DISPATCH_
			if( !dispatched ) SV_ERROR( "No configuration for signature " , signature.S );
		}
	}
}
