// Byte streams for the tree file: an abstract sink/source and its form over
// an open C file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Sorvane
{
	struct BinaryStream
	{
		// Running count of the bytes handed to write.
		std::uint64_t ioBytes = 0;

		virtual bool read( void *buffer , std::size_t size ) = 0;
		virtual bool write( const void *buffer , std::size_t size ) = 0;

		template< typename T > bool read ( T &value ){ return read( &value , sizeof(T) ); }
		template< typename T > bool write( const T &value ){ return write( &value , sizeof(T) ); }
	protected:
		~BinaryStream( void ) = default;
	};

	// Reads and writes an open C file; does not own it.
	struct FileStream : public BinaryStream
	{
		explicit FileStream( std::FILE *file ) : _file( file ){}
		bool read( void *buffer , std::size_t size ) override { return std::fread( buffer , 1 , size , _file )==size; }
		bool write( const void *buffer , std::size_t size ) override
		{
			ioBytes += size;
			return std::fwrite( buffer , 1 , size , _file )==size;
		}
		using BinaryStream::read;
		using BinaryStream::write;
	protected:
		std::FILE *_file;
	};
}
