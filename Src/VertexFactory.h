// Vertex factories: descriptions of a vertex record's values for the PLY
// reader and writer, the plain point files and the packed form of the
// temporary files. Components describe one part (position, normal, colour,
// value, run-time data, nothing); Factory chains parts into one vertex.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Geometry.h"
#include "MyMiscellany.h"
#include "PlyFile.h"

namespace Sorvane
{
	// The vertex of the empty factory: holds nothing.
	template< class Real >
	struct EmptyVectorType
	{
		// Each operator returns the object itself or a copy and ignores its argument, so
		// arithmetic written for any vertex type also compiles for an empty part. Even a division
		// by zero changes nothing.
		EmptyVectorType &operator += ( const EmptyVectorType & ){ return *this; }
		EmptyVectorType &operator -= ( const EmptyVectorType & ){ return *this; }
		EmptyVectorType &operator *= ( Real ){ return *this; }
		EmptyVectorType &operator /= ( Real ){ return *this; }
		EmptyVectorType operator + ( const EmptyVectorType & ) const { return *this; }
		EmptyVectorType operator - ( const EmptyVectorType & ) const { return *this; }
		EmptyVectorType operator * ( Real ) const { return *this; }
		EmptyVectorType operator / ( Real ) const { return *this; }
	};

	namespace VertexFactory
	{
		// The type of one value in a file as the factories see it. 6 to 13 are
		// the sized forms; 6/0, 7/1, 10/2 and 11/3 behave alike.
		enum FileScalarType : int
		{
			// VertexIO matches these codes after a cast to unsigned int. A new code needs a case
			// in ReadBinary, WriteBinary and WriteASCII, or it ends in their default error.
			CHAR    =  0 ,
			UCHAR   =  1 ,
			INT     =  2 ,
			UINT    =  3 ,
			FLOAT   =  4 ,
			DOUBLE  =  5 ,
			INT_8   =  6 ,
			UINT_8  =  7 ,
			INT_16  =  8 ,
			UINT_16 =  9 ,
			INT_32  = 10 ,
			UINT_32 = 11 ,
			INT_64  = 12 ,
			UINT_64 = 13
		};

		// File type code to PLY code (through PLY::Type, so the types the PLY
		// writer cannot name are fatal) and back.
		int ToPlyType( FileScalarType type );
		FileScalarType FromPlyType( int plyType );

		// One value of a given file type, in the machine's byte order.
		template< class Real >
		struct VertexIO
		{
			// Takes as many bytes from the file as the file type has, then converts to Real. A
			// short read returns false and leaves value as it was.
			static bool ReadBinary( std::FILE *fp , FileScalarType type , Real &value )
			{
				// The argument matters only for its type: get( (std::int16_t)0 ) makes v a
				// two-byte variable, whose zero fread then overwrites.
				auto get = [&]( auto v ) -> bool
				{
					if( std::fread( &v , sizeof(v) , 1 , fp )!=1 ) return false;
					value = (Real)v;
					return true;
				};
				switch( (unsigned int)type )
				{
					// Signed char is spelled out because plain char may be unsigned. The byte 0xff
					// has to come back as -1 here and as 255 in the next case.
					case CHAR: case INT_8:    return get( (signed char)0 );
					case UCHAR: case UINT_8:  return get( (unsigned char)0 );
					case INT: case INT_32:    return get( (std::int32_t)0 );
					case UINT: case UINT_32:  return get( (std::uint32_t)0 );
					case FLOAT:               return get( (float)0 );
					case DOUBLE:              return get( (double)0 );
					case INT_16:              return get( (std::int16_t)0 );
					case UINT_16:             return get( (std::uint16_t)0 );
					case INT_64:              return get( (std::int64_t)0 );
					case UINT_64:             return get( (std::uint64_t)0 );
					default: SV_ERROR( "Unrecognized type: " , (unsigned int)type );
				}
			}

			static void WriteBinary( std::FILE *fp , FileScalarType type , Real value )
			{
				auto put = [&]( auto v ){ std::fwrite( &v , sizeof(v) , 1 , fp ); };
				switch( (unsigned int)type )
				{
					// Signed and unsigned bytes share a case because only the low eight bits are
					// stored. A -1 becomes 0xff, which ReadBinary returns as -1 for CHAR and 255
					// for UCHAR. Values beyond a byte wrap: 300 is stored as 300 - 256 = 44.
					case CHAR: case INT_8: case UCHAR: case UINT_8: put( (std::uint8_t)( ClampToInt32( value ) & 0xff ) ) ; break;
					case INT: case INT_32:   put( ClampToInt32( value ) ) ; break;
					// Goes through 64 bits because a value such as 3000000000 is above the largest
					// int32, 2147483647, yet fits the 32 bits kept by the mask.
					case UINT: case UINT_32: put( (std::uint32_t)( ClampToInt64( value ) & 0xffffffff ) ) ; break;
					case FLOAT:              put( (float)value ) ; break;
					case DOUBLE:             put( (double)value ) ; break;
					case INT_16: case UINT_16: put( (std::uint16_t)( ClampToInt32( value ) & 0xffff ) ) ; break;
					case INT_64:             put( ClampToInt64( value ) ) ; break;
					// Has a conversion of its own because the upper half of the unsigned 64-bit
					// range does not fit a signed 64-bit integer.
					case UINT_64:            put( ClampToUInt64( value ) ) ; break;
					default: SV_ERROR( "Unrecongized type: " , (unsigned int)type );
				}
			}

			// Puts one space before the number and nothing after it, so successive values stay
			// apart and the caller must end the line itself.
			static void WriteASCII( std::FILE *fp , FileScalarType type , Real value )
			{
				switch( (unsigned int)type )
				{
					// Keeps the low byte and then takes it as signed, so the text shows the number
					// a binary round trip would give: 200 is printed as -56.
					case CHAR:    std::fprintf( fp , " %d"   , (int)(signed char)( ClampToInt32( value ) & 0xff ) ) ; break;
					case INT_8:   std::fprintf( fp , " %hhd" , (signed char)( ClampToInt32( value ) & 0xff ) ) ; break;
					case UCHAR:   std::fprintf( fp , " %u"   , (unsigned int)(unsigned char)( ClampToInt32( value ) & 0xff ) ) ; break;
					case UINT_8:  std::fprintf( fp , " %hhu" , (unsigned char)( ClampToInt32( value ) & 0xff ) ) ; break;
					case INT: case INT_32:   std::fprintf( fp , " %d" , (int)ClampToInt32( value ) ) ; break;
					case UINT: case UINT_32: std::fprintf( fp , " %u" , (unsigned int)( ClampToInt64( value ) & 0xffffffff ) ) ; break;
					// Both types share the fixed notation with six decimals, so 0.5 is printed as
					// 0.500000.
					case FLOAT: case DOUBLE: std::fprintf( fp , " %f" , (double)value ) ; break;
					case INT_16:  std::fprintf( fp , " %hd" , (short)( ClampToInt32( value ) & 0xffff ) ) ; break;
					case UINT_16: std::fprintf( fp , " %hu" , (unsigned short)( ClampToInt32( value ) & 0xffff ) ) ; break;
					case INT_64:  std::fprintf( fp , " %lld" , (long long)ClampToInt64( value ) ) ; break;
					case UINT_64: std::fprintf( fp , " %llu" , (unsigned long long)ClampToUInt64( value ) ) ; break;
					default: SV_ERROR( "Unrecongized type: " , (unsigned int)type );
				}
			}
		};

		// The interface of every factory. Factories are values held as their
		// concrete class: the destructor is protected and not virtual.
		template< class Vertex , class FactoryType >
		struct _Factory
		{
			using VertexType = Vertex;

			// Gives a vertex of the shape that the read and buffer methods expect. This matters
			// for run-time lists, whose vertex must already have the right dimension before it is
			// read into.
			virtual VertexType makeVertex( void ) const = 0;
			// Separate from the write count because a part may accept more than one name for a
			// value: a colour offers six properties to read but writes three.
			virtual unsigned int plyReadPropertyCount( void ) const = 0;
			virtual unsigned int plyWritePropertyCount( void ) const = 0;
			// The flags follow the index order of plyReadProperty, one for each read property. The
			// answer is whether the properties found are enough to fill the vertex.
			virtual bool plyValidReadProperties( const bool *flags ) const = 0;
			// The offset in the returned property counts bytes in the packed form made by
			// toBuffer. The static variants below count bytes in the vertex object instead, and
			// the two can differ in a composite.
			virtual PlyProperty plyReadProperty( unsigned int idx ) const = 0;
			virtual PlyProperty plyWriteProperty( unsigned int idx ) const = 0;
			// On false the vertex may be partly filled, since values are stored one by one as they
			// are read.
			virtual bool readASCII( std::FILE *fp , VertexType &v ) const = 0;
			virtual bool readBinary( std::FILE *fp , VertexType &v ) const = 0;
			virtual void writeASCII( std::FILE *fp , const VertexType &v ) const = 0;
			virtual void writeBinary( std::FILE *fp , const VertexType &v ) const = 0;
			// The number of bytes toBuffer writes and fromBuffer reads, which the caller's buffer
			// must hold. It is counted in Real and not in file types, so packing does not round
			// values to the file's precision.
			virtual std::size_t bufferSize( void ) const = 0;
			virtual void toBuffer( const VertexType &v , char *buffer ) const = 0;
			virtual void fromBuffer( const char *buffer , VertexType &v ) const = 0;
			// True when the values lie inside the vertex object itself, so that the offsets of the
			// static properties can be used. One part with a run-time size makes a whole composite
			// answer false.
			virtual bool isStaticallyAllocated( void ) const = 0;
			virtual PlyProperty plyStaticReadProperty( unsigned int idx ) const = 0;
			virtual PlyProperty plyStaticWriteProperty( unsigned int idx ) const = 0;
			virtual bool operator == ( const FactoryType &factory ) const = 0;
			bool operator != ( const FactoryType &factory ) const { return !( *this==factory ); }
		protected:
			~_Factory( void ) = default;
		};

		namespace Internal
		{
			// For a point the Dim overloads are the more specialised match and give its coordinate
			// array. A bare scalar falls to the last two, which give its own address, so that
			// FixedFactory can treat it as an array of one.
			template< class Real , unsigned int Dim > Real *Values( Point< Real , Dim > &p ){ return p.coords; }
			template< class Real , unsigned int Dim > const Real *Values( const Point< Real , Dim > &p ){ return p.coords; }
			template< class Real > Real *Values( Real &v ){ return &v; }
			template< class Real > const Real *Values( const Real &v ){ return &v; }

			// Reads one decimal number in the text form; false when none is there.
			template< class Real >
			bool ReadASCIIValue( std::FILE *fp , Real &value )
			{
				double d;
				// Comparing with 1 covers both failures: 0 for text that is not a number and EOF
				// at the end of the file. Leading white space, line ends included, is skipped.
				if( std::fscanf( fp , " %lf" , &d )!=1 ) return false;
				value = (Real)d;
				return true;
			}

			// A part of Dim values of one file type in a fixed record (a point or a single value).
			// Traits give the names and the read index to value mapping.
			template< class Real , unsigned int Dim , class Vertex , class Traits , class Derived >
			struct FixedFactory : public _Factory< Vertex , Derived >
			{
				// One type serves the whole part. It steers the binary forms, the text output and
				// the PLY properties; text input does not look at it.
				FileScalarType fileType;
				// True when file and memory both hold floats, so that the part moves in a single
				// fread or fwrite. The test on Real is needed: with Real double, a FLOAT file
				// value has 4 bytes but sizeof(Real) is 8, and the values must be converted one by
				// one.
				bool rawCopy;

				FixedFactory( FileScalarType type ) : fileType( type ) , rawCopy( type==FLOAT && std::is_same_v< Real , float > ){}

				Vertex makeVertex( void ) const override { return Vertex(); }
				unsigned int plyReadPropertyCount( void ) const override { return Traits::ReadCount; }
				unsigned int plyWritePropertyCount( void ) const override { return Dim; }
				bool plyValidReadProperties( const bool *flags ) const override { return Traits::Valid( flags ); }
				PlyProperty plyReadProperty( unsigned int idx ) const override
				{
					if( idx>=Traits::ReadCount ) SV_ERROR( "read property out of bounds" );
					// ToPlyType gives the type in the file and PLY::Type the type in memory. With
					// float colours, read index 4 is "g", its value index is 4 mod 3 = 1, and its
					// offset is 4 * 1 = 4 bytes, the same as for "green" at index 1.
					return PlyProperty( Traits::ReadName( idx ) , ToPlyType( fileType ) , PLY::Type< Real >() , (int)( sizeof(Real) * Traits::ValueIndex( idx ) ) );
				}
				PlyProperty plyWriteProperty( unsigned int idx ) const override
				{
					if( idx>=Dim ) SV_ERROR( "write property out of bounds" );
					// Takes the first Dim read names, so a colour is written as red, green and
					// blue and not under the short names. The value index is idx itself here.
					return PlyProperty( Traits::ReadName( idx ) , ToPlyType( fileType ) , PLY::Type< Real >() , (int)( sizeof(Real) * idx ) );
				}
				PlyProperty plyStaticReadProperty( unsigned int idx ) const override
				{
					if( idx>=Traits::ReadCount ) SV_ERROR( "read property out of bounds" );
					// A single part has the same offsets packed and in memory, so the ordinary
					// property serves. The two forms part ways only in Factory, which adds a
					// different starting offset for each.
					return plyReadProperty( idx );
				}
				PlyProperty plyStaticWriteProperty( unsigned int idx ) const override
				{
					if( idx>=Dim ) SV_ERROR( "write property out of bounds" );
					return plyWriteProperty( idx );
				}
				bool readASCII( std::FILE *fp , Vertex &v ) const override
				{
					Real *values = Values( v );
					for( unsigned int d=0 ; d<Dim ; d++ ) if( !ReadASCIIValue( fp , values[d] ) ) return false;
					return true;
				}
				bool readBinary( std::FILE *fp , Vertex &v ) const override
				{
					Real *values = Values( v );
					// Fewer than Dim values read counts as failure, in line with the loop below,
					// which stops at the first value that cannot be read.
					if( rawCopy ) return std::fread( values , sizeof(Real) , Dim , fp )==Dim;
					for( unsigned int d=0 ; d<Dim ; d++ ) if( !VertexIO< Real >::ReadBinary( fp , fileType , values[d] ) ) return false;
					return true;
				}
				void writeASCII( std::FILE *fp , const Vertex &v ) const override
				{
					const Real *values = Values( v );
					for( unsigned int d=0 ; d<Dim ; d++ ) VertexIO< Real >::WriteASCII( fp , fileType , values[d] );
				}
				void writeBinary( std::FILE *fp , const Vertex &v ) const override
				{
					const Real *values = Values( v );
					if( rawCopy ) std::fwrite( values , sizeof(Real) , Dim , fp );
					else for( unsigned int d=0 ; d<Dim ; d++ ) VertexIO< Real >::WriteBinary( fp , fileType , values[d] );
				}
				// Independent of the file type: a float colour of type UCHAR takes 3 bytes in a
				// binary file but 4 * 3 = 12 bytes in the packed form.
				std::size_t bufferSize( void ) const override { return sizeof(Real)*Dim; }
				void toBuffer( const Vertex &v , char *buffer ) const override { std::memcpy( buffer , Values( v ) , sizeof(Real)*Dim ); }
				void fromBuffer( const char *buffer , Vertex &v ) const override { std::memcpy( Values( v ) , buffer , sizeof(Real)*Dim ); }
				bool isStaticallyAllocated( void ) const override { return true; }
				// The names and the number of values are fixed by the class and rawCopy follows
				// from the file type, so comparing the type is enough.
				bool operator == ( const Derived &factory ) const override { return fileType==factory.fileType; }
				// Two concrete factories compare through this exact match: the member
				// alone, declared in this base, matches a==b and its reversed b==a
				// equally well.
				friend bool operator == ( const Derived &a , const Derived &b ){ return a.operator==( b ); }
			};

			template< unsigned int Dim , const char * const *Names >
			struct PlainTraits
			{
				static constexpr unsigned int ReadCount = Dim;
				static const char *ReadName( unsigned int idx ){ return Names[idx]; }
				static unsigned int ValueIndex( unsigned int idx ){ return idx; }
				// Without alternative names each value has just one property that can supply it,
				// so a single missing flag makes the part invalid.
				static bool Valid( const bool *flags ){ for( unsigned int d=0 ; d<Dim ; d++ ) if( !flags[d] ) return false ; return true; }
			};

			// These arrays are template arguments of PlainTraits. Being inline gives them external
			// linkage, so that the factories are the same types in every source file that includes
			// this header.
			inline constexpr const char *PositionNames[] = { "x" , "y" , "z" };
			inline constexpr const char *NormalNames[] = { "nx" , "ny" , "nz" };
			inline constexpr const char *ValueNames[] = { "value" };
			// The order carries meaning: entries i and i+3 name the same channel, and the first
			// three are the names used for writing.
			inline constexpr const char *ColorNames[] = { "red" , "green" , "blue" , "r" , "g" , "b" };

			// A colour is read as red/green/blue or r/g/b: read index i is channel i mod 3.
			struct ColorTraits
			{
				static constexpr unsigned int ReadCount = 6;
				static const char *ReadName( unsigned int idx ){ return ColorNames[idx]; }
				static unsigned int ValueIndex( unsigned int idx ){ return idx%3; }
				// Either name is enough for a channel, so a mix such as red, g and blue is
				// accepted, while a file with neither blue nor b is not.
				static bool Valid( const bool *flags ){ for( unsigned int c=0 ; c<3 ; c++ ) if( !flags[c] && !flags[c+3] ) return false ; return true; }
			};
		}

		template< class Real , unsigned int Dim >
		struct PositionFactory final : public Internal::FixedFactory< Real , Dim , Point< Real , Dim > , Internal::PlainTraits< Dim , Internal::PositionNames > , PositionFactory< Real , Dim > >
		{
			// PositionNames has three entries, and a fourth coordinate would index past its end.
			static_assert( Dim>=1 && Dim<=3 , "positions have one to three coordinates" );
			PositionFactory( FileScalarType type=FLOAT ) : Internal::FixedFactory< Real , Dim , Point< Real , Dim > , Internal::PlainTraits< Dim , Internal::PositionNames > , PositionFactory< Real , Dim > >( type ){}
		};

		template< class Real , unsigned int Dim >
		struct NormalFactory final : public Internal::FixedFactory< Real , Dim , Point< Real , Dim > , Internal::PlainTraits< Dim , Internal::NormalNames > , NormalFactory< Real , Dim > >
		{
			static_assert( Dim>=1 && Dim<=3 , "normals have one to three coordinates" );
			NormalFactory( FileScalarType type=FLOAT ) : Internal::FixedFactory< Real , Dim , Point< Real , Dim > , Internal::PlainTraits< Dim , Internal::NormalNames > , NormalFactory< Real , Dim > >( type ){}
		};

		// The vertex is a bare Real and not a point of dimension one, so a composite hands out
		// this part as a plain number.
		template< class Real >
		struct ValueFactory final : public Internal::FixedFactory< Real , 1 , Real , Internal::PlainTraits< 1 , Internal::ValueNames > , ValueFactory< Real > >
		{
			ValueFactory( FileScalarType type=FLOAT ) : Internal::FixedFactory< Real , 1 , Real , Internal::PlainTraits< 1 , Internal::ValueNames > , ValueFactory< Real > >( type ){}
		};

		// Colours are read and written as the numbers they are (no scaling).
		template< class Real >
		struct RGBColorFactory final : public Internal::FixedFactory< Real , 3 , Point< Real , 3 > , Internal::ColorTraits , RGBColorFactory< Real > >
		{
			// With the default type the file holds one byte a channel while memory holds a Real,
			// so rawCopy is false and VertexIO converts each channel.
			RGBColorFactory( FileScalarType type=UCHAR ) : Internal::FixedFactory< Real , 3 , Point< Real , 3 > , Internal::ColorTraits , RGBColorFactory< Real > >( type ){}
		};

		// A run-time list of named scalar values (the extra vertex properties of an input file).
		template< class Real >
		struct DynamicFactory final : public _Factory< Point< Real > , DynamicFactory< Real > >
		{
			using VertexType = Point< Real >;
			// Derived from namesAndTypes by _setAllFloat. Whoever changes the list must refresh
			// this flag, because the binary methods choose between the block copy and the typed
			// loop by it.
			bool allFloat = true;
			// Position d in this list is also the index of the value in the vertex, in the file
			// record and in the packed buffer.
			std::vector< std::pair< std::string , FileScalarType > > namesAndTypes;

			DynamicFactory( void ){}
			DynamicFactory( const std::vector< PlyProperty > &properties )
			{
				for( const PlyProperty &p : properties )
				{
					// A skipped list takes no index. From a float, a list and a uchar property the
					// factory keeps two entries, and the uchar has index 1.
					if( p.list ){ SV_WARNING( "List property not supported: " , p.name ) ; continue; }
					// Keeps the type the value has in the file, not the one in memory, because
					// VertexIO needs it to know how many bytes to read or write.
					namesAndTypes.emplace_back( p.name , FromPlyType( p.disk_type ) );
				}
				_setAllFloat();
			}
			DynamicFactory( const DynamicFactory &f ) : allFloat( f.allFloat ) , namesAndTypes( f.namesAndTypes ){}
			DynamicFactory &operator = ( const DynamicFactory &f ){ allFloat = f.allFloat , namesAndTypes = f.namesAndTypes ; return *this; }
			~DynamicFactory( void ){}

			unsigned int size( void ) const { return (unsigned int)namesAndTypes.size(); }

			VertexType makeVertex( void ) const override { return VertexType( size() ); }
			unsigned int plyReadPropertyCount( void ) const override { return size(); }
			unsigned int plyWritePropertyCount( void ) const override { return size(); }
			bool plyValidReadProperties( const bool *flags ) const override { for( unsigned int i=0 ; i<size() ; i++ ) if( !flags[i] ) return false ; return true; }
			PlyProperty plyReadProperty( unsigned int idx ) const override
			{
				if( idx>=size() ) SV_ERROR( "read property out of bounds" );
				// The offset is into the packed buffer, where the values lie side by side as Real.
				// With Real float, index 2 is at byte 8 whatever its file type.
				return PlyProperty( namesAndTypes[idx].first , ToPlyType( namesAndTypes[idx].second ) , PLY::Type< Real >() , (int)( sizeof(Real)*idx ) );
			}
			PlyProperty plyWriteProperty( unsigned int idx ) const override
			{
				if( idx>=size() ) SV_ERROR( "write property out of bounds" );
				return PlyProperty( namesAndTypes[idx].first , ToPlyType( namesAndTypes[idx].second ) , PLY::Type< Real >() , (int)( sizeof(Real)*idx ) );
			}
			// The values are reached through the vertex's coordinates pointer, so no fixed offset
			// from the start of the vertex exists. Callers are to check isStaticallyAllocated
			// first and use the packed form when it is false.
			PlyProperty plyStaticReadProperty( unsigned int ) const override { SV_ERROR( "does not support static allocation" ); }
			PlyProperty plyStaticWriteProperty( unsigned int ) const override { SV_ERROR( "does not support static allocation" ); }
			bool readASCII( std::FILE *fp , VertexType &v ) const override
			{
				// The dimension of the vertex sets how many numbers are taken, so v should come
				// from makeVertex of this factory. One with dimension 0 reads nothing and
				// succeeds.
				for( unsigned int d=0 ; d<v.dim ; d++ ) if( !Internal::ReadASCIIValue( fp , v[d] ) ) return false;
				return true;
			}
			bool readBinary( std::FILE *fp , VertexType &v ) const override
			{
				// The block read holds only if the file type of each value and Real are both
				// float. For an empty list fread returns 0, which equals v.dim, so that counts as
				// success.
				if( allFloat && std::is_same_v< Real , float > ) return std::fread( v.coordinates , sizeof(Real) , v.dim , fp )==v.dim;
				// Here d indexes both the vertex and the type list, which requires v to have
				// size() values, as makeVertex gives it.
				for( unsigned int d=0 ; d<v.dim ; d++ ) if( !VertexIO< Real >::ReadBinary( fp , namesAndTypes[d].second , v[d] ) ) return false;
				return true;
			}
			void writeASCII( std::FILE *fp , const VertexType &v ) const override
			{
				for( unsigned int d=0 ; d<v.dim ; d++ ) VertexIO< Real >::WriteASCII( fp , namesAndTypes[d].second , v[d] );
			}
			void writeBinary( std::FILE *fp , const VertexType &v ) const override
			{
				if( allFloat && std::is_same_v< Real , float > ) std::fwrite( v.coordinates , sizeof(Real) , v.dim , fp );
				else for( unsigned int d=0 ; d<v.dim ; d++ ) VertexIO< Real >::WriteBinary( fp , namesAndTypes[d].second , v[d] );
			}
			std::size_t bufferSize( void ) const override { return sizeof(Real)*namesAndTypes.size(); }
			// A vertex of another dimension would overrun the buffer or the vertex.
			void toBuffer( const VertexType &v , char *buffer ) const override
			{
				if( v.dim!=size() ) SV_ERROR( "Dimensions don't match: " , v.dim , " != " , size() );
				// An empty vertex may have no array, and memcpy must not be given a null pointer
				// even for zero bytes.
				if( v.dim ) std::memcpy( buffer , v.coordinates , sizeof(Real)*v.dim );
			}
			void fromBuffer( const char *buffer , VertexType &v ) const override
			{
				if( v.dim!=size() ) SV_ERROR( "Dimensions don't match: " , v.dim , " != " , size() );
				if( v.dim ) std::memcpy( v.coordinates , buffer , sizeof(Real)*v.dim );
			}
			bool isStaticallyAllocated( void ) const override { return false; }
			bool operator == ( const DynamicFactory &f ) const override
			{
				// Names and types must agree in the same order: the same properties listed in
				// another order give a different record. The flag allFloat follows from the list
				// and needs no test.
				if( namesAndTypes.size()!=f.namesAndTypes.size() ) return false;
				for( std::size_t i=0 ; i<namesAndTypes.size() ; i++ ) if( namesAndTypes[i]!=f.namesAndTypes[i] ) return false;
				return true;
			}
		private:
			// Starts from true, so an empty list counts as all float; one entry of another type is
			// enough to clear it.
			void _setAllFloat( void ){ allFloat = true ; for( const auto &nt : namesAndTypes ) if( nt.second!=FLOAT ) allFloat = false; }
		};

		template< class Real >
		struct EmptyFactory final : public _Factory< EmptyVectorType< Real > , EmptyFactory< Real > >
		{
			using VertexType = EmptyVectorType< Real >;
			VertexType makeVertex( void ) const override { return VertexType(); }
			unsigned int plyReadPropertyCount( void ) const override { return 0; }
			unsigned int plyWritePropertyCount( void ) const override { return 0; }
			// Nothing is required, so the flags are not looked at. In a composite this part moves
			// the flag pointer on by 0.
			bool plyValidReadProperties( const bool * ) const override { return true; }
			// With a property count of 0 no index is valid. Factory passes over this part, since
			// idx<0 cannot hold for an unsigned index.
			PlyProperty plyReadProperty( unsigned int ) const override { SV_ERROR( "read property out of bounds" ); }
			PlyProperty plyWriteProperty( unsigned int ) const override { SV_ERROR( "write property out of bounds" ); }
			PlyProperty plyStaticReadProperty( unsigned int ) const override { SV_ERROR( "read property out of bounds" ); }
			PlyProperty plyStaticWriteProperty( unsigned int ) const override { SV_ERROR( "write property out of bounds" ); }
			// Reports success without touching the file, so that the chain of reads in a composite
			// goes on to the next part.
			bool readASCII( std::FILE * , VertexType & ) const override { return true; }
			bool readBinary( std::FILE * , VertexType & ) const override { return true; }
			void writeASCII( std::FILE * , const VertexType & ) const override {}
			void writeBinary( std::FILE * , const VertexType & ) const override {}
			// The part after this one starts at the same packed offset.
			std::size_t bufferSize( void ) const override { return 0; }
			void toBuffer( const VertexType & , char * ) const override {}
			void fromBuffer( const char * , VertexType & ) const override {}
			bool isStaticallyAllocated( void ) const override { return true; }
			bool operator == ( const EmptyFactory & ) const override { return true; }
		};

		namespace Internal
		{
			// Byte offset of part I inside a direct sum (parts are plain members:
			// first, then the rest).
			template< class Sum , unsigned int I >
			constexpr std::size_t DirectSumOffset( void )
			{
				// Walks down the nested sums: part 0 starts its sum, and part 2 lies at the offset
				// of rest plus the offset of rest inside that rest.
				if constexpr( I==0 ) return 0;
				else
				{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
					// Being constexpr, the offset is fixed at compile time from the real layout,
					// padding included. The warning is silenced because offsetof is formally
					// guaranteed only for standard-layout types.
					constexpr std::size_t restOffset = offsetof( Sum , rest );
#pragma GCC diagnostic pop
					return restOffset + DirectSumOffset< decltype( Sum::rest ) , I-1 >();
				}
			}
		}

		// The factory of a vertex made of the parts' vertices, in order.
		template< class Real , class ... Factories >
		struct Factory final : public _Factory< DirectSum< Real , typename Factories::VertexType ... > , Factory< Real , Factories ... > >
		{
			using VertexType = DirectSum< Real , typename Factories::VertexType ... >;
			static constexpr unsigned int Size = sizeof...( Factories );
			static_assert( Size>=1 , "a composite needs parts" );

			// Byte offset of part I inside the vertex record.
			template< unsigned int I > static constexpr std::size_t RecordOffset( void ){ return Internal::DirectSumOffset< VertexType , I >(); }

			// Copies the parts and then fills the counts and offsets, which depend on them.
			Factory( const Factories & ... factories ) : _factories( factories ... ){ _init(); }
			Factory( const Factory &f ) : _factories( f._factories ){ _init(); }
			// The offsets are worked out again because a run-time part may bring another number of
			// values, which shifts the packed start of the parts behind it.
			Factory &operator = ( const Factory &f ){ _factories = f._factories ; _init() ; return *this; }
			~Factory( void ){}

			template< unsigned int I > const auto &get( void ) const { return std::get< I >( _factories ); }

			VertexType makeVertex( void ) const override { return _makeVertex( std::make_index_sequence< Size >() ); }
			unsigned int plyReadPropertyCount( void ) const override { return _readCount; }
			unsigned int plyWritePropertyCount( void ) const override { return _writeCount; }
			bool plyValidReadProperties( const bool *flags ) const override { return _valid( flags , std::make_index_sequence< Size >() ); }
			PlyProperty plyReadProperty( unsigned int idx ) const override { return _plyReadProperty< 0 >( idx , 0 ); }
			PlyProperty plyWriteProperty( unsigned int idx ) const override { return _plyWriteProperty< 0 >( idx , 0 ); }
			bool readASCII( std::FILE *fp , VertexType &v ) const override { return _readASCII( fp , v , std::make_index_sequence< Size >() ); }
			bool readBinary( std::FILE *fp , VertexType &v ) const override { return _readBinary( fp , v , std::make_index_sequence< Size >() ); }
			void writeASCII( std::FILE *fp , const VertexType &v ) const override { _writeASCII( fp , v , std::make_index_sequence< Size >() ); }
			void writeBinary( std::FILE *fp , const VertexType &v ) const override { _writeBinary( fp , v , std::make_index_sequence< Size >() ); }
			// The last entry is where a further part would start, which is the packed length.
			std::size_t bufferSize( void ) const override { return _bufferOffsets[Size]; }
			void toBuffer( const VertexType &v , char *buffer ) const override { _toBuffer( v , buffer , std::make_index_sequence< Size >() ); }
			void fromBuffer( const char *buffer , VertexType &v ) const override { _fromBuffer( buffer , v , std::make_index_sequence< Size >() ); }
			bool isStaticallyAllocated( void ) const override { return _isStatic( std::make_index_sequence< Size >() ); }
			PlyProperty plyStaticReadProperty( unsigned int idx ) const override { return _plyStaticReadProperty< 0 >( idx ); }
			PlyProperty plyStaticWriteProperty( unsigned int idx ) const override { return _plyStaticWriteProperty< 0 >( idx ); }
			bool operator == ( const Factory &f ) const override { return _equal( f , std::make_index_sequence< Size >() ); }

		private:
			std::tuple< Factories ... > _factories;
			unsigned int _readCount = 0 , _writeCount = 0;
			// Start of each part's packed form, and the packed length last.
			std::size_t _bufferOffsets[ Size+1 ];

			void _init( void )
			{
				// Cleared first because the loop adds to the counts, and an assignment runs this
				// on an object whose counts are already filled.
				_readCount = _writeCount = 0;
				_bufferOffsets[0] = 0;
				unsigned int k = 0;
				// The comma fold visits the parts from left to right, so entry k is ready when
				// entry k+1 is built on it. For float positions and normals in 3D and an RGB
				// colour the offsets are 0, 12, 24 and 36, with 3+3+6 = 12 properties to read and
				// 3+3+3 = 9 to write.
				std::apply( [&]( const auto & ... f )
				{
					( ( _readCount += f.plyReadPropertyCount() , _writeCount += f.plyWritePropertyCount() , _bufferOffsets[k+1] = _bufferOffsets[k] + f.bufferSize() , k++ ) , ... );
				} , _factories );
			}

			// Asking the parts for their vertices, instead of default constructing the sum, gives
			// a run-time part its dimension.
			template< std::size_t ... I > VertexType _makeVertex( std::index_sequence< I ... > ) const { return VertexType( std::get< I >( _factories ).makeVertex() ... ); }

			template< std::size_t ... I > bool _valid( const bool *flags , std::index_sequence< I ... > ) const
			{
				const bool *f = flags;
				// The pointer moves on by a part's read count once that part is valid, so the next
				// part sees its own flags from index 0. With 3D positions, normals and colours the
				// parts start at flags 0, 3 and 6. The first invalid part ends the fold.
				return ( ( std::get< I >( _factories ).plyValidReadProperties( f ) ? ( f += std::get< I >( _factories ).plyReadPropertyCount() , true ) : false ) && ... );
			}
			// The && fold runs in part order, which is the order of the values in the file, and
			// stops at the first part that fails; later parts keep what they held.
			template< std::size_t ... I > bool _readASCII( std::FILE *fp , VertexType &v , std::index_sequence< I ... > ) const { return ( std::get< I >( _factories ).readASCII( fp , v.template get< I >() ) && ... ); }
			template< std::size_t ... I > bool _readBinary( std::FILE *fp , VertexType &v , std::index_sequence< I ... > ) const { return ( std::get< I >( _factories ).readBinary( fp , v.template get< I >() ) && ... ); }
			template< std::size_t ... I > void _writeASCII( std::FILE *fp , const VertexType &v , std::index_sequence< I ... > ) const { ( std::get< I >( _factories ).writeASCII( fp , v.template get< I >() ) , ... ); }
			template< std::size_t ... I > void _writeBinary( std::FILE *fp , const VertexType &v , std::index_sequence< I ... > ) const { ( std::get< I >( _factories ).writeBinary( fp , v.template get< I >() ) , ... ); }
			// The packed form has no padding between parts, so the places come from _bufferOffsets
			// and not from the layout of the vertex. The method below must use the same table to
			// undo this.
			template< std::size_t ... I > void _toBuffer( const VertexType &v , char *buffer , std::index_sequence< I ... > ) const { ( std::get< I >( _factories ).toBuffer( v.template get< I >() , buffer + _bufferOffsets[I] ) , ... ); }
			template< std::size_t ... I > void _fromBuffer( const char *buffer , VertexType &v , std::index_sequence< I ... > ) const { ( std::get< I >( _factories ).fromBuffer( buffer + _bufferOffsets[I] , v.template get< I >() ) , ... ); }
			template< std::size_t ... I > bool _isStatic( std::index_sequence< I ... > ) const { return ( std::get< I >( _factories ).isStaticallyAllocated() && ... ); }
			template< std::size_t ... I > bool _equal( const Factory &f , std::index_sequence< I ... > ) const { return ( ( std::get< I >( _factories )==std::get< I >( f._factories ) ) && ... ); }

			// Index i of the composite is index i - B(k) of the part k that holds it;
			// its offset is the part's own plus where the part begins.
			template< unsigned int I > PlyProperty _plyReadProperty( unsigned int idx , std::size_t offset ) const
			{
				// Reached when idx is past the total count. The test has to be if constexpr,
				// because std::get< Size > would not compile.
				if constexpr( I==Size ) SV_ERROR( "read property out of bounds" );
				else
				{
					const auto &f = std::get< I >( _factories );
					// With float positions and normals in 3D and an RGB colour, index 10 becomes
					// 10-3 = 7 and then 7-3 = 4. That is "g" with offset 4 in its part, and with
					// the colour's start of 24 its packed offset is 28.
					if( idx<f.plyReadPropertyCount() ){ PlyProperty p = f.plyReadProperty( idx ) ; p.offset += (int)offset ; return p; }
					return _plyReadProperty< I+1 >( idx - f.plyReadPropertyCount() , _bufferOffsets[I+1] );
				}
			}
			template< unsigned int I > PlyProperty _plyWriteProperty( unsigned int idx , std::size_t offset ) const
			{
				if constexpr( I==Size ) SV_ERROR( "write property out of bounds" );
				else
				{
					const auto &f = std::get< I >( _factories );
					// Same walk with the write counts: in that example index 7 becomes 4 and then
					// 1, which is "green", again at byte 24 + 4 = 28. Using the read counts here
					// would pick wrong parts behind a colour.
					if( idx<f.plyWritePropertyCount() ){ PlyProperty p = f.plyWriteProperty( idx ) ; p.offset += (int)offset ; return p; }
					return _plyWriteProperty< I+1 >( idx - f.plyWritePropertyCount() , _bufferOffsets[I+1] );
				}
			}
			template< unsigned int I > PlyProperty _plyStaticReadProperty( unsigned int idx ) const
			{
				if constexpr( I==Size ) SV_ERROR( "read property out of bounds" );
				else
				{
					const auto &f = std::get< I >( _factories );
					// The start of the part comes from the compiled layout of the vertex, so no
					// running offset is passed along. It may be larger than the packed start where
					// the compiler pads the record.
					if( idx<f.plyReadPropertyCount() ){ PlyProperty p = f.plyStaticReadProperty( idx ) ; p.offset += (int)RecordOffset< I >() ; return p; }
					return _plyStaticReadProperty< I+1 >( idx - f.plyReadPropertyCount() );
				}
			}
			template< unsigned int I > PlyProperty _plyStaticWriteProperty( unsigned int idx ) const
			{
				if constexpr( I==Size ) SV_ERROR( "write property out of bounds" );
				else
				{
					const auto &f = std::get< I >( _factories );
					// An index that falls in a run-time part ends in that part's error, so this is
					// for composites whose isStaticallyAllocated is true.
					if( idx<f.plyWritePropertyCount() ){ PlyProperty p = f.plyStaticWriteProperty( idx ) ; p.offset += (int)RecordOffset< I >() ; return p; }
					return _plyStaticWriteProperty< I+1 >( idx - f.plyWritePropertyCount() );
				}
			}
		};
	}
}
