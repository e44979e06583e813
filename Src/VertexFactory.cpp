/*
 * Translates scalar type tags to PLY type codes and back, compiles the float form of VertexIO, and
 * checks the memory layout of composed vertex records. The two translations are plain switches
 * that pass an unlisted value to SV_ERROR. The layout checks run entirely at compile time, so a
 * composition that gains padding stops the build.
 */
#include "VertexFactory.h"

namespace Sorvane
{
	namespace VertexFactory
	{
		// Tags that name the same C++ type get the same code: UCHAR and UINT_8 both ask for
		// unsigned char, INT and INT_32 both for int. Going through FromPlyType afterwards
		// therefore cannot restore both tags of such a pair.
		int ToPlyType( FileScalarType type )
		{
			switch( (unsigned int)type )
			{
				case CHAR:    return PLY::Type< char >();
				case UCHAR:   return PLY::Type< unsigned char >();
				case INT:     return PLY::Type< int >();
				case UINT:    return PLY::Type< unsigned int >();
				case FLOAT:   return PLY::Type< float >();
				case DOUBLE:  return PLY::Type< double >();
				case INT_8:   return PLY::Type< signed char >();
				case UINT_8:  return PLY::Type< unsigned char >();
				case INT_16:  return PLY::Type< short >();
				case UINT_16: return PLY::Type< unsigned short >();
				case INT_32:  return PLY::Type< int >();
				case UINT_32: return PLY::Type< unsigned int >();
				case INT_64:  return PLY::Type< long long >();
				case UINT_64: return PLY::Type< unsigned long long >();
				default: SV_ERROR( "Unrecognized type: " , (unsigned int)type );
			}
		}

		// The sized float codes fold into FLOAT and DOUBLE, while the sized integer codes keep
		// tags of their own.
		FileScalarType FromPlyType( int plyType )
		{
			switch( plyType )
			{
				case PLY_CHAR:     return CHAR;
				case PLY_INT:      return INT;
				case PLY_UCHAR:    return UCHAR;
				case PLY_UINT:     return UINT;
				case PLY_FLOAT:    case PLY_FLOAT_32: return FLOAT;
				case PLY_DOUBLE:   case PLY_FLOAT_64: return DOUBLE;
				case PLY_INT_8:    return INT_8;
				case PLY_UINT_8:   return UINT_8;
				case PLY_INT_16:   return INT_16;
				case PLY_UINT_16:  return UINT_16;
				case PLY_INT_32:   return INT_32;
				case PLY_UINT_32:  return UINT_32;
				case PLY_INT_64:   return INT_64;
				case PLY_UINT_64:  return UINT_64;
				default: SV_ERROR( "Unrecognized type: " , plyType );
			}
		}

		template struct VertexIO< float >;

		// The static property descriptions address a record's bytes directly:
		// the parts of every statically allocated composition must lie back to
		// back, 12 bytes per point and 4 per value, with nothing between them.
		namespace
		{
			using Pos = PositionFactory< float , 3 >;
			using Nrm = NormalFactory< float , 3 >;
			using Val = ValueFactory< float >;
			using Col = RGBColorFactory< float >;

			// Sizes lists the expected bytes of each part in order. Part k must start at the sum
			// of the sizes before it, and the record must end at the total: 12, 4, 12 requires
			// offsets 0, 12, 16 and 28 bytes.
			template< class F , std::size_t ... Sizes >
			constexpr bool Packed( void )
			{
				constexpr std::size_t sizes[] = { Sizes ... };
				std::size_t offsets[ sizeof...(Sizes) ] = {};
				std::size_t total = 0;
				for( std::size_t k=0 ; k<sizeof...(Sizes) ; k++ ) offsets[k] = total , total += sizes[k];
				if( sizeof( typename F::VertexType )!=total ) return false;
				bool ok = true;
				// RecordOffset takes its index as a template argument, which a loop variable
				// cannot supply, so the index sequence expands the comparisons instead.
				[&]< std::size_t ... I >( std::index_sequence< I ... > ){ ok = ( ( F::template RecordOffset< I >()==offsets[I] ) && ... ); }( std::make_index_sequence< sizeof...(Sizes) >() );
				return ok;
			}

			static_assert( Packed< Factory< float , Pos , Nrm > , 12 , 12 >() );
			static_assert( Packed< Factory< float , Nrm , Col > , 12 , 12 >() );
			// The nested factory counts as one part of 24 bytes; the check above covers its inner
			// layout.
			static_assert( Packed< Factory< float , Pos , Factory< float , Nrm , Col > > , 12 , 24 >() );
			static_assert( Packed< Factory< float , Pos , Val > , 12 , 4 >() );
			static_assert( Packed< Factory< float , Pos , Nrm , Val > , 12 , 12 , 4 >() );
			static_assert( Packed< Factory< float , Pos , Col > , 12 , 12 >() );
			static_assert( Packed< Factory< float , Pos , Nrm , Col > , 12 , 12 , 12 >() );
			static_assert( Packed< Factory< float , Pos , Val , Col > , 12 , 4 , 12 >() );
			static_assert( Packed< Factory< float , Pos , Nrm , Val , Col > , 12 , 12 , 4 , 12 >() );
		}
	}
}
