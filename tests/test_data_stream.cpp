// Leaf streams, multi-streams, the index-ordered merge, converters and the
// mesh-output vertex and polygon stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "DataStream.h"
#include "Ply.h"
#include "Reconstructors.streams.h"
#include "VertexFactory.h"

using namespace Sorvane;
namespace VF = Sorvane::VertexFactory;

namespace
{
	using P3 = Point< float , 3 >;
	using Polygon = std::vector< int >;
	using PositionNormalFactory = VF::Factory< float , VF::PositionFactory< float , 3 > , VF::NormalFactory< float , 3 > >;
	using PositionDataFactory = VF::Factory< float , VF::PositionFactory< float , 3 > , VF::DynamicFactory< float > >;

	// Makes n scalar float properties named d0, d1 and so on, so DataFactory( 3 ) holds d0, d1 and
	// d2. CheckDynamicData relies on the records of such a factory having one value per property.
	VF::DynamicFactory< float > DataFactory( unsigned int n )
	{
		std::vector< PlyProperty > properties;
		for( unsigned int i=0 ; i<n ; i++ )
		{
			std::string name = "d";
			name += std::to_string( i );
			properties.emplace_back( name , PLY_FLOAT , PLY_FLOAT , 0 );
		}
		return VF::DynamicFactory< float >( properties );
	}

	// Returns the bytes from the start of the file up to the current position, so the caller must
	// have left fp at the end, as it is after a write. A call from the middle of the file would
	// give only a prefix.
	std::vector< unsigned char > FileBytes( std::FILE *fp )
	{
		std::fflush( fp );
		long end = std::ftell( fp );
		std::vector< unsigned char > bytes( end );
		std::fseek( fp , 0 , SEEK_SET );
		// EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
		// compile in a function that returns a vector.
		EXPECT_EQ( std::fread( bytes.data() , 1 , bytes.size() , fp ) , bytes.size() );
		// Back to the end, so that a later write appends and a second call measures the whole file
		// again. C also demands a reposition between a read and a following write on one update
		// stream.
		std::fseek( fp , 0 , SEEK_END );
		return bytes;
	}

	// A scratch path removed with the object.
	struct ScratchPath
	{
		std::string name;
		// Only builds the name; no file is created here. The process id keeps test processes that
		// run at the same time from sharing a path.
		ScratchPath( const std::string &base ){ name = ( std::filesystem::temp_directory_path() / ( "sv_streams_" + std::to_string( getpid() ) + "_" + base ) ).string(); }
		// The result is ignored, so an object whose file was never written is destroyed without
		// complaint.
		~ScratchPath( void ){ std::remove( name.c_str() ); }
	};

	void Truncate( std::FILE *fp , long size )
	{
		// Bytes still in the buffer must reach the file before the cut; flushed later, they would
		// make it longer again.
		std::fflush( fp );
		// A failed ASSERT leaves only this helper. The test that called it goes on with the file
		// at its old length.
		ASSERT_EQ( ftruncate( fileno( fp ) , size ) , 0 );
	}

	template< typename ... Data >
	std::size_t Drain( InputDataStream< Data ... > &stream , Data& ... data )
	{
		std::size_t n = 0;
		while( stream.read( data ... ) ) n++;
		return n;
	}
}

//////////////////
// Leaf streams //
//////////////////

TEST( VectorBackedStreams , EmptyAndEndAndReset )
{
	std::vector< Polygon > empty;
	// With no records the very first read is already the end, and a reset does not change that.
	VectorBackedInputDataStream< Polygon > in( empty );
	Polygon p;
	EXPECT_FALSE( in.read( p ) );
	in.reset();
	EXPECT_FALSE( in.read( p ) );

	std::vector< Polygon > two = { { 1 , 2 } , { 3 } };
	VectorBackedInputDataStream< Polygon > in2( two );
	EXPECT_TRUE( in2.read( p ) ) ; EXPECT_EQ( p , two[0] );
	// The thread-indexed read moves the same cursor as the plain one: it yields two[1] because the
	// plain read before it has taken two[0].
	EXPECT_TRUE( in2.read( 0 , p ) ) ; EXPECT_EQ( p , two[1] );
	EXPECT_FALSE( in2.read( p ) );
	// The end is a lasting state: a further read fails again and does not wrap round to the first
	// record. Only the reset below makes two[0] readable again.
	EXPECT_FALSE( in2.read( p ) );
	in2.reset();
	EXPECT_TRUE( in2.read( p ) ) ; EXPECT_EQ( p , two[0] );
}

TEST( VectorBackedStreams , WriteResults )
{
	std::vector< Polygon > polygons;
	VectorBackedOutputDataStream< Polygon > out( polygons );
	EXPECT_EQ( out.write( Polygon{ 1 } ) , 0u );
	// There is one vector behind this stream, so the thread index 3 picks nothing: the record is
	// appended and gets the next position, 1.
	EXPECT_EQ( out.write( 3 , Polygon{ 2 } ) , 1u );
	// An empty polygon is a record like the others and takes position 2.
	EXPECT_EQ( out.write( Polygon{} ) , 2u );
	EXPECT_EQ( out.size() , 3u );

	// The indexed form returns the index it is given; size counts records.
	std::vector< std::pair< std::size_t , float > > records;
	VectorBackedOutputIndexedDataStream< float > indexed( records );
	EXPECT_EQ( indexed.write( 7 , 1.f ) , 7u );
	EXPECT_EQ( indexed.write( 3 , 2.f ) , 3u );
	EXPECT_EQ( indexed.size() , 2u );

	// Reading back gives the pairs in the order they were written, 7 before 3. The leaf stream
	// does not sort, so putting indices in order is left to the merge, which expects them
	// increasing within each sub-stream.
	VectorBackedInputIndexedDataStream< float > back( records );
	std::size_t i ; float f;
	ASSERT_TRUE( back.read( i , f ) ) ; EXPECT_EQ( i , 7u ) ; EXPECT_EQ( f , 1.f );
	ASSERT_TRUE( back.read( i , f ) ) ; EXPECT_EQ( i , 3u ) ; EXPECT_EQ( f , 2.f );
	EXPECT_FALSE( back.read( i , f ) );
}

TEST( VectorBackedStreams , DynamicRecordsCopyIntoCallersDimension )
{
	std::vector< Point< float > > data( 2 , Point< float >( 3 ) );
	data[1][2] = 5.f;
	VectorBackedInputDataStream< Point< float > > in( data );
	// Two targets for the same stream: one without a dimension, which has to take 3 from the
	// record, and one that already has room for the three values.
	Point< float > empty , three( 3 );
	ASSERT_TRUE( in.read( empty ) );
	EXPECT_EQ( empty.dim , 3u );
	ASSERT_TRUE( in.read( three ) );
	EXPECT_EQ( three[2] , 5.f );
	// Different pointers show that the values were copied. With shared storage, a change to the
	// record read would also change the vector behind the stream.
	EXPECT_NE( three.coordinates , data[1].coordinates );
}

TEST( PolygonFileStreams , RoundTripWithEmptyPolygon )
{
	std::FILE *fp = std::tmpfile();
	ASSERT_TRUE( fp );
	// The empty polygon sits between two others, so a reader that took a count of 0 for the end of
	// the file would lose the last one. The negative index checks that values are stored signed.
	const std::vector< Polygon > polygons = { { 0 , 1 , 2 } , {} , { 7 , -1 , 4 , 9 } };
	FileBackedOutputDataStream< Polygon > out( fp );
	for( std::size_t i=0 ; i<polygons.size() ; i++ ) EXPECT_EQ( out.write( polygons[i] ) , i );
	EXPECT_EQ( out.size() , polygons.size() );

	// Reader and writer share one FILE and so one file position. The test opened fp and closes it
	// itself.
	FileBackedInputDataStream< Polygon > in( fp );
	for( int pass=0 ; pass<2 ; pass++ )
	{
		// Needed on the first pass too, since the writes left the position at the end of the file.
		in.reset();
		// One polygon serves all reads and is never cleared here, so each read must replace its
		// content. The empty record would otherwise still show the three indices read before it.
		Polygon p = { 42 };
		for( const Polygon &expected : polygons ){ ASSERT_TRUE( in.read( p ) ) ; EXPECT_EQ( p , expected ); }
		EXPECT_FALSE( in.read( p ) );
	}
	std::fclose( fp );
}

TEST( PolygonFileStreams , CutBetweenRecordsEndsNormally )
{
	std::FILE *fp = std::tmpfile();
	FileBackedOutputDataStream< Polygon > out( fp );
	out.write( Polygon{ 0 , 1 , 2 } );
	out.write( Polygon{ 3 , 4 , 5 } );
	// A triangle takes 4 bytes of count and 3*4 bytes of indices, 16 in all, so this cut removes
	// the second record whole. The reader meets the end where a count would start, and that is an
	// ordinary end of the stream.
	Truncate( fp , 16 );
	FileBackedInputDataStream< Polygon > in( fp );
	in.reset();
	Polygon p;
	EXPECT_TRUE( in.read( p ) );
	EXPECT_FALSE( in.read( p ) );
	std::fclose( fp );
}

TEST( PolygonFileStreamsDeathTest , CutInsideIndicesIsFatal )
{
	// The statement runs in a child process, so the exit ends only the child. The cut at 12 bytes
	// keeps the count 3 and two of the three indices: the count promises data that are not there,
	// and read exits with code 1 instead of returning false. The pattern wants three lines on the
	// error output, the last one indented by eight spaces.
	EXPECT_EXIT(
	{
		std::FILE *fp = std::tmpfile();
		FileBackedOutputDataStream< Polygon > out( fp );
		out.write( Polygon{ 0 , 1 , 2 } );
		Truncate( fp , 12 );
		FileBackedInputDataStream< Polygon > in( fp );
		in.reset();
		Polygon p;
		in.read( p );
	} , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*\n        Failed to read polygon from file" );
}

// A pipe cannot seek, so the rewind inside reset fails and must end the process with code 1. If
// the pipe itself cannot be made, the child exits with 2, which fails the check instead of passing
// it for the wrong reason.
TEST( FileStreamsDeathTest , ResetOfAPipeIsFatal )
{
	// A second pass over a pipe would silently be empty.
	EXPECT_EXIT(
	{
		int fds[2];
		if( pipe( fds ) ) std::exit( 2 );
		std::FILE *fp = fdopen( fds[0] , "rb" );
		FileBackedInputDataStream< Polygon > in( fp );
		in.reset();
	} , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\].*\n.*\n.*Failed to rewind" );
}

TEST( IndexedVertexFileStreams , RoundTripAndShortRecord )
{
	// The extra parentheses around the first argument keep this from being parsed as the
	// declaration of a function named factory.
	PositionNormalFactory factory( ( VF::PositionFactory< float , 3 >() ) , VF::NormalFactory< float , 3 >() );
	using V = PositionNormalFactory::VertexType;
	std::FILE *fp = std::tmpfile();
	FileBackedOutputIndexedFactoryTypeStream< PositionNormalFactory > out( fp , factory );
	// The indices have gaps, which separates the two numbers in play: the stored index (4, 9, 11)
	// and the value write returns, the running record count (0, 1, 2).
	const std::vector< std::size_t > indices = { 4 , 9 , 11 };
	for( std::size_t i=0 ; i<indices.size() ; i++ )
		EXPECT_EQ( out.write( indices[i] , V( P3( (float)i , 1.f , 2.f ) , P3( 0.f , 0.f , -(float)i ) ) ) , i );
	EXPECT_EQ( out.size() , 3u );
	// Each record is an 8-byte index and six floats, 32 bytes, with no padding between them. The
	// cuts further down are computed from this size.
	EXPECT_EQ( FileBytes( fp ).size() , 3u*( 8+24 ) );

	FileBackedInputIndexedFactoryTypeStream< PositionNormalFactory > in( fp , factory );
	for( int pass=0 ; pass<2 ; pass++ )
	{
		in.reset();
		std::size_t index ; V v;
		for( std::size_t i=0 ; i<indices.size() ; i++ )
		{
			ASSERT_TRUE( in.read( index , v ) );
			EXPECT_EQ( index , indices[i] );
			EXPECT_EQ( v.get<0>() , P3( (float)i , 1.f , 2.f ) );
			EXPECT_EQ( v.get<1>() , P3( 0.f , 0.f , -(float)i ) );
		}
		EXPECT_FALSE( in.read( index , v ) );
	}

	// A record cut anywhere ends the stream at the previous record, quietly.
	for( long cut : { 2*32L + 4 , 2*32L + 8 + 23 } )
	{
		// The first cut, 68 bytes, falls inside the index of the third record. The second, 95
		// bytes, is longer than the first, so ftruncate grows the file again with zero bytes and
		// leaves the third record one byte short of 96. In both cases two whole records remain.
		Truncate( fp , cut );
		in.reset();
		std::size_t index ; V v;
		std::size_t n = 0;
		while( in.read( index , v ) ) n++;
		EXPECT_EQ( n , 2u ) << "cut at " << cut;
	}
	std::fclose( fp );
}

TEST( IndexedVertexFileStreams , ExactBytes )
{
	// Position (1, 2, 3) as index 5: 8 bytes of index and three floats.
	VF::PositionFactory< float , 3 > factory;
	std::FILE *fp = std::tmpfile();
	FileBackedOutputIndexedFactoryTypeStream< VF::PositionFactory< float , 3 > > out( fp , factory );
	out.write( 5 , P3( 1.f , 2.f , 3.f ) );
	// Pins the file layout for a little-endian machine: the index 5 in eight bytes, low byte
	// first, then the floats. 1.0 has the bit pattern 0x3F800000 and so is stored as 00 00 80 3F.
	const std::vector< unsigned char > expected = { 0x05,0,0,0,0,0,0,0 , 0,0,0x80,0x3F , 0,0,0,0x40 , 0,0,0x40,0x40 };
	EXPECT_EQ( FileBytes( fp ) , expected );
	std::fclose( fp );

	fp = std::tmpfile();
	FileBackedOutputDataStream< Polygon > polygons( fp );
	polygons.write( Polygon{ 0 , 1 , 2 } );
	// A 32-bit count followed by 32-bit indices, the 16 bytes a triangle takes in the truncation
	// tests above.
	const std::vector< unsigned char > expectedPolygon = { 3,0,0,0 , 0,0,0,0 , 1,0,0,0 , 2,0,0,0 };
	EXPECT_EQ( FileBytes( fp ) , expectedPolygon );
	std::fclose( fp );
}

////////////////////////
// Composite streams  //
////////////////////////

TEST( MultiStreams , SequentialReadSkipsEmptySubStreamsAndResets )
{
	// One empty sub-stream lies between two filled ones and one comes last. The first must not end
	// the sequence early, and the last must not yield an extra record.
	std::vector< std::vector< Polygon > > data = { { { 0 } , { 1 } } , {} , { { 2 } } , {} };
	std::vector< VectorBackedInputDataStream< Polygon > * > leaves;
	std::vector< InputDataStream< Polygon > * > streams;
	// Each leaf is held twice: as a base pointer in the list the multi-stream takes, and under its
	// own type so that the test can delete it at the end.
	for( auto &d : data ) leaves.push_back( new VectorBackedInputDataStream< Polygon >( d ) ) , streams.push_back( leaves.back() );
	MultiInputDataStream< Polygon > multi( streams );
	for( int pass=0 ; pass<2 ; pass++ )
	{
		multi.reset();
		Polygon p;
		for( int i=0 ; i<3 ; i++ ){ ASSERT_TRUE( multi.read( p ) ) ; EXPECT_EQ( p , Polygon{ i } ); }
		EXPECT_FALSE( multi.read( p ) );
		// Once the last sub-stream is exhausted, further reads keep failing until the reset at the
		// top of the next pass.
		EXPECT_FALSE( multi.read( p ) );
	}
	// The thread-indexed read takes one sub-stream only.
	multi.reset();
	Polygon p;
	// Sub-stream 2 gives its only record at once, although sub-stream 0 has not been read. The
	// next call fails while other sub-streams still hold records, because this form does not move
	// on to a neighbour.
	EXPECT_TRUE( multi.read( 2 , p ) ) ; EXPECT_EQ( p , Polygon{ 2 } );
	EXPECT_FALSE( multi.read( 2 , p ) );
	for( auto *l : leaves ) delete l;
}

TEST( MultiStreams , OutputCountsAcrossThreads )
{
	std::vector< std::vector< Polygon > > data( 3 );
	std::vector< VectorBackedOutputDataStream< Polygon > * > leaves;
	std::vector< OutputDataStream< Polygon > * > streams;
	for( auto &d : data ) leaves.push_back( new VectorBackedOutputDataStream< Polygon >( d ) ) , streams.push_back( leaves.back() );
	MultiOutputDataStream< Polygon > multi( streams );
	// The value returned counts the records over all sub-streams, not the place within one: thread
	// 2 gets 0 and then 2, because the write between them took 1.
	EXPECT_EQ( multi.write( 2 , Polygon{ 0 } ) , 0u );
	// Without a thread index the record goes to sub-stream 0, as the sizes below confirm.
	EXPECT_EQ( multi.write( Polygon{ 1 } ) , 1u );
	EXPECT_EQ( multi.write( 2 , Polygon{ 2 } ) , 2u );
	EXPECT_EQ( multi.size() , 3u );
	EXPECT_EQ( data[0].size() , 1u );
	EXPECT_EQ( data[1].size() , 0u );
	EXPECT_EQ( data[2].size() , 2u );
	for( auto *l : leaves ) delete l;
}

namespace
{
	// Per-thread indexed vectors with a tagging stream over them and a merge
	// reading them back.
	template< typename Data >
	struct TaggedStore
	{
		// One vector of (index, payload) pairs for each thread. The leaf streams refer to these
		// vectors, so the outer vector must not be resized once they exist.
		std::vector< std::vector< std::pair< std::size_t , Data > > > vectors;
		std::vector< OutputDataStream< std::size_t , Data > * > writers;
		std::vector< InputDataStream< std::size_t , Data > * > readers;
		DeInterleavedMultiOutputIndexedDataStream< Data > *out;
		InterleavedMultiInputIndexedDataStream< Data > *in;

		// All n vectors are made before any stream. The readers are attached while the vectors are
		// still empty and see what the writers append later, because both work on the same vector.
		TaggedStore( unsigned int n ) : vectors( n )
		{
			for( auto &v : vectors )
			{
				writers.push_back( new VectorBackedOutputIndexedDataStream< Data >( v ) );
				readers.push_back( new VectorBackedInputIndexedDataStream< Data >( v ) );
			}
			// The two composite streams come last, since they are built from the complete lists of
			// leaves.
			out = new DeInterleavedMultiOutputIndexedDataStream< Data >( writers );
			in = new InterleavedMultiInputIndexedDataStream< Data >( readers );
		}
		~TaggedStore( void )
		{
			// The composites go before the leaves they were built on. The struct owns everything
			// through raw pointers, so it must not be copied: both copies would delete the same
			// streams.
			delete in , delete out;
			for( auto *w : writers ) delete w;
			for( auto *r : readers ) delete r;
		}
		// Gives one full pass of the merge. The reset comes first, so each call starts from the
		// first record, however far an earlier one got, and picks up what was written since.
		std::vector< Data > readAll( void )
		{
			std::vector< Data > all;
			Data d{};
			in->reset();
			while( in->read( d ) ) all.push_back( d );
			// Asks once more after the end, to check that the merge stays finished.
			EXPECT_FALSE( in->read( d ) );
			return all;
		}
	};
}

TEST( IndexOrderedMerge , AlternatingThreadsComeBackInIndexOrder )
{
	TaggedStore< std::size_t > store( 2 );
	std::vector< std::size_t > returned;
	// The tagging stream hands out one index across all threads, so thread 0 stores the indices 0,
	// 2, 4 and so on, and thread 1 the odd ones. The payload 100+i differs from the index i, so
	// the test would notice if one were returned for the other.
	for( std::size_t i=0 ; i<10 ; i++ ) returned.push_back( store.out->write( (unsigned int)( i%2 ) , 100+i ) );
	for( std::size_t i=0 ; i<10 ; i++ ) EXPECT_EQ( returned[i] , i );
	EXPECT_EQ( store.out->size() , 10u );
	std::vector< std::size_t > all = store.readAll();
	ASSERT_EQ( all.size() , 10u );
	for( std::size_t i=0 ; i<10 ; i++ ) EXPECT_EQ( all[i] , 100+i );
}

TEST( IndexOrderedMerge , EmptyOneAndUnequalSubStreams )
{
	// Entry i of threadOfRecord is the thread that writes record i, which is also the index the
	// record is tagged with. In the last case thread 0 holds the indices 0 and 3 and thread 1
	// holds 1 and 2, so the merge has to change streams, stay there for two records and come back.
	struct Case { const char *name ; std::vector< unsigned int > threadOfRecord ; unsigned int threads; };
	const std::vector< Case > cases =
	{
		{ "all empty" , {} , 4 } ,
		{ "one sub-stream" , { 0 , 0 , 0 , 0 } , 1 } ,
		{ "unequal lengths" , { 2 , 2 , 0 , 2 , 2 , 2 , 2 , 1 , 2 , 2 } , 4 } ,
		{ "only the last thread" , { 3 , 3 , 3 } , 4 } ,
		{ "interleaved 0,3 / 1,2" , { 0 , 1 , 1 , 0 } , 2 } ,
	};
	for( const Case &c : cases )
	{
		TaggedStore< std::size_t > store( c.threads );
		for( std::size_t i=0 ; i<c.threadOfRecord.size() ; i++ ) store.out->write( c.threadOfRecord[i] , 1000+i );
		// The second pass shows that reset restores the merge's own state as well as the leaves.
		for( int pass=0 ; pass<2 ; pass++ )
		{
			std::vector< std::size_t > all = store.readAll();
			ASSERT_EQ( all.size() , c.threadOfRecord.size() ) << c.name;
			for( std::size_t i=0 ; i<all.size() ; i++ ) EXPECT_EQ( all[i] , 1000+i ) << c.name;
		}
	}
}

// Sub-streams of given (index, payload) records, increasing within each: the
// merge must give every record in index order, a repeated index in
// sub-stream order, as a stable sort of all records by index does. The
// cases span many windows of consecutive indices, leave most of a window
// empty, and reach the top of the index range.
TEST( IndexOrderedMerge , AgreesWithASortOfAllRecords )
{
	using Records = std::vector< std::pair< std::size_t , std::size_t > >;
	// Deals count records over the streams. Record i has index first+i*step, so the indices
	// increase within each stream as the merge requires; with step 5000 and first 7 they are 7,
	// 5007, 10007. The payload is i, so it identifies the record.
	auto dealt = []( std::size_t count , unsigned int streams , std::size_t step , std::size_t first )
	{
		std::vector< Records > r( streams );
		unsigned int seed = 12345;
		// A fixed linear congruential generator, so the deal is the same in each run. Its unsigned
		// arithmetic wraps by definition, and the shift drops the low bits, which repeat with
		// short periods in such generators.
		for( std::size_t i=0 ; i<count ; i++ ){ seed = seed*1103515245u + 12345u ; r[ ( seed>>16 )%streams ].emplace_back( first + i*step , i ); }
		return r;
	};
	// Payloads are unique within a case, so comparing them also checks how ties are ordered. For
	// the repeated indices the expected sequence is 0, 1, 2, 4, 7, 5, 3, 6: index 3 gives 1 and 2
	// from the first stream, then 4, then 7. In the last case SIZE_MAX is the index of a real
	// record, so a merge may not take that value as its sign for an empty stream.
	struct Case { const char *name ; std::vector< Records > streams; };
	std::vector< Case > cases =
	{
		{ "dense, many windows" , dealt( 20000 , 5 , 1 , 0 ) } ,
		{ "one record a window" , dealt( 50 , 3 , 5000 , 7 ) } ,
		{ "gaps and runs" , { { { 0 , 0 } , { 1 , 1 } , { 4095 , 2 } , { 4096 , 3 } , { 9000 , 4 } } , { { 2 , 5 } , { 4097 , 6 } , { 100000 , 7 } } } } ,
		{ "repeated indices" , { { { 0 , 0 } , { 3 , 1 } , { 3 , 2 } , { 5000 , 3 } } , { { 3 , 4 } , { 4 , 5 } , { 5000 , 6 } } , { { 3 , 7 } } } } ,
		{ "top of the range" , { { { SIZE_MAX-3 , 0 } , { SIZE_MAX-1 , 1 } } , { { 10 , 2 } , { SIZE_MAX-2 , 3 } , { SIZE_MAX , 4 } } } } ,
	};
	for( const Case &c : cases )
	{
		Records all;
		// The records are joined in stream order, so the stable sort below leaves equal indices in
		// that order, which is the tie rule the merge must follow. An unstable sort would make the
		// expected result arbitrary.
		for( const Records &r : c.streams ) all.insert( all.end() , r.begin() , r.end() );
		std::stable_sort( all.begin() , all.end() , []( const auto &a , const auto &b ){ return a.first<b.first; } );
		std::vector< InputDataStream< std::size_t , std::size_t > * > readers;
		for( const Records &r : c.streams ) readers.push_back( new VectorBackedInputIndexedDataStream< std::size_t >( r ) );
		InterleavedMultiInputIndexedDataStream< std::size_t > in( readers );
		for( int pass=0 ; pass<2 ; pass++ )
		{
			in.reset();
			std::vector< std::size_t > got;
			std::size_t d = 0;
			while( in.read( d ) ) got.push_back( d );
			EXPECT_FALSE( in.read( d ) ) << c.name;
			ASSERT_EQ( got.size() , all.size() ) << c.name;
			// ASSERT stops at the first difference; one misplaced record in the dense case could
			// otherwise report thousands of failures.
			for( std::size_t i=0 ; i<all.size() ; i++ ) ASSERT_EQ( got[i] , all[i].second ) << c.name << " at " << i;
		}
		for( auto *r : readers ) delete r;
	}
}

TEST( IndexOrderedMerge , DynamicDataTakeTheCallersDimension )
{
	TaggedStore< Point< float > > store( 3 );
	// Five records over three threads leave sub-streams of length 2, 2 and 1, so the merge runs
	// past the end of one while the others still have records.
	for( unsigned int i=0 ; i<5 ; i++ ){ Point< float > p( 2 ) ; p[0] = (float)i , p[1] = -(float)i ; store.out->write( i%3 , p ); }
	// The target has the dimension of the records from the start. The later pass uses one without
	// a dimension and must reach the same 2.
	Point< float > d( 2 );
	store.in->reset();
	for( unsigned int i=0 ; i<5 ; i++ )
	{
		ASSERT_TRUE( store.in->read( d ) );
		EXPECT_EQ( d.dim , 2u );
		EXPECT_EQ( d[0] , (float)i );
		EXPECT_EQ( d[1] , -(float)i );
	}
	EXPECT_FALSE( store.in->read( d ) );

	// A later pass may read into a record of its own making.
	store.in->reset();
	Point< float > fresh;
	ASSERT_TRUE( store.in->read( fresh ) );
	EXPECT_EQ( fresh.dim , 2u );
}

TEST( Converter , UnwrapsDataForBothWrites )
{
	using To = std::tuple< P3 , P3 , float , Point< float > >;
	// A target that records what arrives and through which overload, so that the test can see what
	// the converter passes on.
	struct Target : public OutputDataStream< P3 , P3 , float , Point< float > >
	{
		std::vector< std::pair< unsigned int , To > > records;
		std::size_t size( void ) const override { return records.size(); }
		// Returns ten times the count, a value that no counting stream would give. The 10 and 20
		// expected below can therefore only be the target's own result handed back by the
		// converter.
		std::size_t write( unsigned int t , const P3 &p , const P3 &g , const float &d , const Point< float > &a ) override { records.emplace_back( t , To( p , g , d , a ) ) ; return 10*records.size(); }
		// The thread 99 marks records that came in without a thread index. If the converter turned
		// a plain write into a threaded one, another number would show up here.
		std::size_t write( const P3 &p , const P3 &g , const float &d , const Point< float > &a ) override { return write( 99 , p , g , d , a ); }
	} target;
	Reconstructor::LevelSetVertexDataConverter< float , 3 , Point< float > > converter( target , Reconstructor::UnwrapLevelSetVertexData< float , 3 , Point< float > > );

	Point< float > a( 2 ) ; a[0] = 1.5f , a[1] = -2.f;
	// The converter's input carries the data wrapped in a DirectSum, while the target takes the
	// bare Point.
	DirectSum< float , Point< float > > wrapped( a );
	EXPECT_EQ( converter.write( 3 , P3( 1 , 2 , 3 ) , P3( 4 , 5 , 6 ) , 7.f , wrapped ) , 10u );
	EXPECT_EQ( converter.write( P3( 0 , 0 , 1 ) , P3( 0 , 1 , 0 ) , 0.5f , wrapped ) , 20u );
	EXPECT_EQ( converter.size() , 2u );
	ASSERT_EQ( target.records.size() , 2u );
	EXPECT_EQ( target.records[0].first , 3u );
	EXPECT_EQ( target.records[1].first , 99u );
	const To &r = target.records[0].second;
	EXPECT_EQ( std::get<0>( r ) , P3( 1 , 2 , 3 ) );
	EXPECT_EQ( std::get<1>( r ) , P3( 4 , 5 , 6 ) );
	EXPECT_EQ( std::get<2>( r ) , 7.f );
	ASSERT_EQ( std::get<3>( r ).dim , 2u );
	EXPECT_EQ( std::get<3>( r )[0] , 1.5f );
	EXPECT_EQ( std::get<3>( r )[1] , -2.f );
	// The record kept by the target has storage of its own, so it does not depend on a or on the
	// wrapper staying alive.
	EXPECT_NE( std::get<3>( r ).coordinates , a.coordinates );
}

////////////////////////
// Mesh-output stores //
////////////////////////

TEST( MeshOutputStores , AtLeastOneSubStore )
{
	EXPECT_GE( Reconstructor::SubStoreCount( 0 ) , 1u );
	EXPECT_GE( Reconstructor::SubStoreCount( 0 ) , ThreadPool::threadCount );
	EXPECT_GE( Reconstructor::SubStoreCount( 5 ) , 5u );
	// Nothing else may stand in for a hardware count of 0.
	unsigned int saved = ThreadPool::threadCount;
	// The thread count is process-wide state, so it is saved first and put back before the result
	// is checked. With no threads counted and no minimum asked for, the answer still has to be 1,
	// because a write without a thread index needs a sub-store to go to.
	ThreadPool::threadCount = 0;
	unsigned int alone = Reconstructor::SubStoreCount( 0 );
	ThreadPool::threadCount = saved;
	EXPECT_EQ( alone , 1u );
	Reconstructor::OutputInputFaceStream< 2 , true > faces;
	EXPECT_GE( faces.subStores() , 1u );
}

namespace
{
	using PositionStore = VF::PositionFactory< float , 3 >;

	// Records the stores hand back, for comparing the two forms.
	template< bool InCore >
	std::pair< std::vector< P3 > , std::vector< Polygon > > RunStores( unsigned int threads )
	{
		// The function given to the store turns the written position, gradient and value into the
		// stored vertex; here it keeps the position and drops the rest.
		Reconstructor::OutputInputFactoryTypeStream< float , 3 , PositionStore , InCore > vertices( PositionStore() , []( const P3 &p , const P3 & , const float & ){ return p; } );
		Reconstructor::OutputInputFaceStream< 2 , InCore > polygons;
		// The stores size themselves from ThreadPool::threadCount, so the caller must raise it
		// before this runs. The thread indices below go up to threads-1 and need a sub-store each.
		EXPECT_GE( vertices.subStores() , threads );
		// Thread t writes the vertices i with i%threads==t in a scrambled order of threads.
		std::vector< std::size_t > indices;
		for( unsigned int i=0 ; i<20 ; i++ )
		{
			// For three threads 7 leaves the remainder 1, so t runs 0, 1, 2, 0 and so on, and
			// consecutive vertices land in different sub-stores.
			unsigned int t = ( i*7 )%threads;
			std::size_t index = vertices.write( t , P3( (float)i , 0.f , 0.f ) , P3() , 0.f );
			indices.push_back( index );
			// Round brackets pick the vector constructor that repeats a value: i%4 copies of the
			// vertex index. So i=0 gives an empty polygon and i=3 gives { 3 , 3 , 3 }. The thread
			// differs from the vertex's thread for most i, since polygons may name vertices that
			// another thread wrote.
			polygons.write( ( i*2 )%threads , Polygon( i%4 , (int)index ) );
		}
		EXPECT_EQ( vertices.size() , 20u );
		EXPECT_EQ( polygons.size() , 20u );

		std::pair< std::vector< P3 > , std::vector< Polygon > > result;
		for( int pass=0 ; pass<2 ; pass++ )
		{
			std::vector< P3 > vs;
			std::vector< Polygon > ps;
			// Turns both stores from writing to reading. The second pass checks that they can be
			// read again from the start with the same result.
			vertices.reset() , polygons.reset();
			P3 v ; Polygon p;
			while( vertices.read( v ) ) vs.push_back( v );
			while( polygons.read( p ) ) ps.push_back( p );
			// On the second pass result still holds what the first one read; it is overwritten
			// only after this comparison.
			if( pass ){ EXPECT_EQ( vs , result.first ) ; EXPECT_EQ( ps , result.second ); }
			result = { vs , ps };
		}
		// The index a write returned is the vertex's place in the read-back.
		for( std::size_t i=0 ; i<indices.size() ; i++ ) EXPECT_EQ( result.first[ indices[i] ] , P3( (float)i , 0.f , 0.f ) );
		return result;
	}
}

TEST( MeshOutputStores , InMemoryAndTemporaryFilesAgree )
{
	unsigned int saved = ThreadPool::threadCount;
	// Set before the stores are built inside RunStores, because they take their number of
	// sub-stores from it.
	ThreadPool::threadCount = std::max< unsigned int >( saved , 3 );
	auto memory = RunStores< true >( 3 );
	auto files = RunStores< false >( 3 );
	ThreadPool::threadCount = saved;
	EXPECT_EQ( memory.first , files.first );
	EXPECT_EQ( memory.second , files.second );
	ASSERT_EQ( memory.first.size() , 20u );
	// Vertices come back in index order whichever thread wrote them, whereas the polygons below do
	// not.
	for( unsigned int i=0 ; i<20 ; i++ ) EXPECT_EQ( memory.first[i] , P3( (float)i , 0.f , 0.f ) );
	// Polygons come back grouped by writing thread: thread 0's first.
	ASSERT_EQ( memory.second.size() , 20u );
	// Thread 0 wrote the polygons for i = 0, 3, 6 and so on. The first has 0%4 entries, none, and
	// the second has three copies of the vertex index 3.
	EXPECT_EQ( memory.second[0] , Polygon() );
	EXPECT_EQ( memory.second[1] , Polygon( 3 , 3 ) );
}

namespace
{
	// A store that was never written to must still allow the reset, and its first read must be the
	// end. For the file form this means rewinding empty files without a fatal error.
	template< bool InCore >
	void CheckEmptyStores( void )
	{
		Reconstructor::OutputInputFactoryTypeStream< float , 3 , PositionStore , InCore > vertices( PositionStore() , []( const P3 &p , const P3 & , const float & ){ return p; } );
		Reconstructor::OutputInputFaceStream< 2 , InCore > polygons;
		EXPECT_EQ( vertices.size() , 0u );
		EXPECT_EQ( polygons.size() , 0u );
		vertices.reset() , polygons.reset();
		P3 v ; Polygon p;
		EXPECT_FALSE( vertices.read( v ) );
		EXPECT_FALSE( polygons.read( p ) );
	}

	template< bool InCore >
	void CheckPolygonOrderAndEmptyPolygon( void )
	{
		Reconstructor::OutputInputFaceStream< 2 , InCore > polygons;
		// A write returns the polygon's place in its sub-store; the size counts all.
		EXPECT_EQ( polygons.write( 1 , Polygon{ 1 , 1 } ) , 0u );
		// The second 0 in a row: sub-store 0 starts its own count although sub-store 1 already has
		// a polygon. MultiOutputDataStream, by contrast, returns the count over all its
		// sub-streams.
		EXPECT_EQ( polygons.write( 0 , Polygon{} ) , 0u );
		EXPECT_EQ( polygons.write( 1 , Polygon{ 3 , 3 , 3 } ) , 1u );
		// Without a thread index the polygon goes to sub-store 0, behind the empty one, hence the
		// place 1.
		EXPECT_EQ( polygons.write( Polygon{ 4 } ) , 1u );
		EXPECT_EQ( polygons.size() , 4u );
		polygons.reset();
		// Sub-store 0 comes first and then sub-store 1, each in the order written, so the first
		// polygon written is the third one read.
		const std::vector< Polygon > expected = { {} , { 4 } , { 1 , 1 } , { 3 , 3 , 3 } };
		// Starts with content because the first polygon read is the empty one, which has to clear
		// it.
		Polygon p = { 9 };
		for( const Polygon &e : expected ){ ASSERT_TRUE( polygons.read( p ) ) ; EXPECT_EQ( p , e ); }
		EXPECT_FALSE( polygons.read( p ) );
		// The thread-indexed read takes that sub-store only.
		polygons.reset();
		ASSERT_TRUE( polygons.read( 1 , p ) ) ; EXPECT_EQ( p , ( Polygon{ 1 , 1 } ) );
	}

	template< bool InCore >
	void CheckDynamicData( void )
	{
		using Factory = PositionDataFactory;
		using V = Factory::VertexType;
		Factory factory( VF::PositionFactory< float , 3 >() , DataFactory( 3 ) );
		// The additional type argument adds a fourth value to write, the dynamic data, which the
		// function below joins to the position.
		Reconstructor::OutputInputFactoryTypeStream< float , 3 , Factory , InCore , Point< float > > store
		(
			factory ,
			[]( const P3 &p , const P3 & , const float & , const Point< float > &a ){ return V( p , a ); }
		);
		std::vector< Point< float > > written;
		for( unsigned int i=0 ; i<6 ; i++ )
		{
			Point< float > a( 3 );
			// Multiples of 0.25 are exact in float, so the comparison after the round trip can
			// demand equality. For i=2 and k=1 the value is 0.25*7 = 1.75.
			for( unsigned int k=0 ; k<3 ; k++ ) a[k] = 0.25f*(float)( i*3+k );
			written.push_back( a );
			store.write( i%2 , P3( (float)i , 0.f , 0.f ) , P3() , 0.f , a );
		}
		store.reset();
		std::vector< V > back;
		// makeVertex gives the data part its three values before the first read, since a
		// default-constructed dynamic Point has no dimension.
		V v = factory.makeVertex();
		while( store.read( v ) ) back.push_back( v );
		ASSERT_EQ( back.size() , 6u );
		for( unsigned int i=0 ; i<6 ; i++ )
		{
			EXPECT_EQ( back[i].get<0>() , P3( (float)i , 0.f , 0.f ) );
			ASSERT_EQ( back[i].get<1>().dim , 3u );
			for( unsigned int k=0 ; k<3 ; k++ ) EXPECT_EQ( back[i].get<1>()[k] , written[i][k] );
			// The same v is read into six times, so each vertex kept in back must have its own
			// storage; shared storage would make the earlier ones show the last values read.
			if( i ){ EXPECT_NE( back[i].get<1>().coordinates , back[i-1].get<1>().coordinates ); }
		}
	}
}

// Each of these tests runs the same check for the in-memory form, true, and the temporary-file
// form, false, so both are held to one behaviour.
TEST( MeshOutputStores , EmptyStores ){ CheckEmptyStores< true >() ; CheckEmptyStores< false >(); }
TEST( MeshOutputStores , PolygonOrderAndEmptyPolygon ){ CheckPolygonOrderAndEmptyPolygon< true >() ; CheckPolygonOrderAndEmptyPolygon< false >(); }
TEST( MeshOutputStores , DynamicDataRoundTrip ){ CheckDynamicData< true >() ; CheckDynamicData< false >(); }

namespace
{
	// Exposes a temporary-file store's per-thread files.
	struct InspectableVertexStore : public Reconstructor::OutputInputFactoryTypeStream< float , 3 , PositionStore , false >
	{
		InspectableVertexStore( void ) : Reconstructor::OutputInputFactoryTypeStream< float , 3 , PositionStore , false >( PositionStore() , []( const P3 &p , const P3 & , const float & ){ return p; } ){}
		// Lends the FILE that the store keeps for thread t. The caller must not close it, and has
		// to leave its position at the end, as FileBytes does, or the next write would overwrite
		// earlier records.
		std::FILE *file( unsigned int t ) const { return _files[t]->fp; }
	};
	struct InspectableFaceStore : public Reconstructor::OutputInputFaceStream< 2 , false >
	{
		std::FILE *file( unsigned int t ) const { return _files[t]->fp; }
	};
}

TEST( MeshOutputStores , TemporaryFileBytes )
{
	unsigned int saved = ThreadPool::threadCount;
	// The test writes from threads 0 and 1 and so needs at least two files, also on a machine that
	// reports one thread. The stores keep the files they were built with, so the count can be
	// restored right after their construction.
	ThreadPool::threadCount = std::max< unsigned int >( saved , 2 );
	InspectableVertexStore vertices;
	InspectableFaceStore faces;
	ThreadPool::threadCount = saved;
	// Thread 1 takes the indices 0 to 4 first, so the only vertex of thread 0 gets index 5, which
	// is the first byte expected in its file.
	for( int i=0 ; i<5 ; i++ ) vertices.write( 1 , P3() , P3() , 0.f );
	// The nines for gradient and value must not show up in the file, because this store keeps the
	// position alone.
	EXPECT_EQ( vertices.write( 0 , P3( 1.f , 2.f , 3.f ) , P3( 9.f , 9.f , 9.f ) , 9.f ) , 5u );
	const std::vector< unsigned char > expected = { 0x05,0,0,0,0,0,0,0 , 0,0,0x80,0x3F , 0,0,0,0x40 , 0,0,0x40,0x40 };
	EXPECT_EQ( FileBytes( vertices.file( 0 ) ) , expected );
	// Each record is 8 bytes of index and 12 bytes of position.
	EXPECT_EQ( FileBytes( vertices.file( 1 ) ).size() , 5u*20 );

	faces.write( 0 , Polygon{ 0 , 1 , 2 } );
	const std::vector< unsigned char > expectedPolygon = { 3,0,0,0 , 0,0,0,0 , 1,0,0,0 , 2,0,0,0 };
	EXPECT_EQ( FileBytes( faces.file( 0 ) ) , expectedPolygon );
}

TEST( TemporaryFiles , LieAnonymouslyInTheGivenDirectory )
{
	namespace fs = std::filesystem;
	// The process id keeps parallel runs apart. The check for an empty directory would fail if
	// another run put files there.
	fs::path dir = fs::temp_directory_path() / ( "sv_tempdir_test_" + std::to_string( getpid() ) );
	fs::create_directories( dir );
	{
		// The inner block ends the life of the file before the directory is removed.
		Reconstructor::FileBackedReadWriteStream::FileDescription file( dir.string() );
		ASSERT_TRUE( file.fp );
		EXPECT_TRUE( file.owned );
		// Unlinked at once: the directory stays empty, the file still works.
		EXPECT_TRUE( fs::is_empty( dir ) );
		EXPECT_EQ( std::fwrite( "abc" , 1 , 3 , file.fp ) , 3u );
		// C requires a reposition between writing and reading the same stream, quite apart from
		// having to get back to the first byte.
		EXPECT_EQ( std::fseek( file.fp , 0 , SEEK_SET ) , 0 );
		char back[3];
		EXPECT_EQ( std::fread( back , 1 , 3 , file.fp ) , 3u );
		EXPECT_EQ( std::memcmp( back , "abc" , 3 ) , 0 );
	}
	// Stores hand their directory to every file.
	{
		Reconstructor::OutputInputFaceStream< 2 , false > faces( dir.string() );
		// One polygon written and read back shows that the files are in working order while the
		// directory still looks empty.
		faces.write( Polygon{ 1 , 2 , 3 } );
		faces.reset();
		Polygon p;
		EXPECT_TRUE( faces.read( p ) );
		EXPECT_TRUE( fs::is_empty( dir ) );
	}
	fs::remove_all( dir );
}

TEST( TemporaryFilesDeathTest , MissingDirectoryIsFatal )
{
	// The parent directories do not exist, so no file can be opened there. The second line of the
	// message has to name FileDescription, and the process must exit with code 1 instead of going
	// on with a null file.
	EXPECT_EXIT(
	{
		Reconstructor::FileBackedReadWriteStream::FileDescription file( "/nonexistent-sv-dir/really/not/here" );
	} , ::testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n[^\n]*FileDescription[^\n]*\n        Failed to open temporary file" );
}

TEST( MeshOutputStores , FeedTheMeshWriterInIndexOrder )
{
	// Vertices and triangles written from several threads through the
	// transformed stream come out of the mesh file with every triangle naming
	// the vertices written for it.
	using Factory = PLY::Compositions::PosNrmVal;
	using V = Factory::VertexType;
	unsigned int saved = ThreadPool::threadCount;
	ThreadPool::threadCount = std::max< unsigned int >( saved , 3 );
	Factory factory{ VF::PositionFactory< float , 3 >() , VF::NormalFactory< float , 3 >() , VF::ValueFactory< float >() };
	// This factory stores a normal and a value as well, so the function passes on all three parts.
	Reconstructor::OutputInputFactoryTypeStream< float , 3 , Factory , false > vertices( factory , []( const P3 &p , const P3 &g , const float &d ){ return V( p , g , d ); } );
	Reconstructor::OutputInputFaceStream< 2 , false > polygons;
	ThreadPool::threadCount = saved;
	FixedMatrix< float , 4 > M = FixedMatrix< float , 4 >::Identity();
	// Scales by 2 and then shifts the third axis by 1, so the vertex (k, 0, 0) becomes (2k, 0, 1).
	M(0,0) = M(1,1) = M(2,2) = 2.f , M(2,3) = 1.f;
	Reconstructor::TransformedOutputLevelSetVertexStream< float , 3 > transformed( M , vertices );
	for( unsigned int k=0 ; k<12 ; k++ )
	{
		unsigned int t = ( k*5 )%3;
		// The index comes back through the transforming stream from the store beneath it. It is
		// cast to int because polygons hold int indices.
		int a = (int)transformed.write( t , P3( (float)k , 0 , 0 ) , P3( 0 , 0 , 1 ) , 0.5f );
		int b = (int)transformed.write( t , P3( (float)k , 1 , 0 ) , P3( 0 , 0 , 1 ) , 0.5f );
		int c = (int)transformed.write( t , P3( (float)k , 0 , 1 ) , P3( 0 , 0 , 1 ) , 0.5f );
		// Polygons are read back grouped by thread while vertices are ordered by index, so the
		// triangles in the file do not follow k. That is why the checks below look at each
		// triangle by its own three corners and not by its place.
		polygons.write( t , Polygon{ a , b , c } );
	}
	ScratchPath file( "mesh.ply" );
	// Both rounds write from the same two stores, so the second needs them to start again from the
	// first record; otherwise the counts of 36 and 12 could not hold twice.
	for( int fileType : { PLY_ASCII , PLY_BINARY_NATIVE } )
	{
		PLY::Write( file.name , factory , vertices.size() , polygons.size() , vertices , polygons , fileType , {} );
		std::vector< P3 > positions;
		std::vector< Polygon > faces;
		int type;
		std::vector< std::string > comments;
		PLY::ReadPolygons( file.name , VF::PositionFactory< float , 3 >() , positions , faces , type , comments );
		ASSERT_EQ( positions.size() , 36u );
		ASSERT_EQ( faces.size() , 12u );
		for( const Polygon &f : faces )
		{
			ASSERT_EQ( f.size() , 3u );
			const P3 &a = positions[f[0]] , &b = positions[f[1]] , &c = positions[f[2]];
			// The corners were written one unit apart and the matrix doubles this. A triangle that
			// named a vertex of another k would show a difference along the first axis.
			EXPECT_EQ( b - a , P3( 0 , 2 , 0 ) );
			EXPECT_EQ( c - a , P3( 0 , 0 , 2 ) );
			// The second coordinate stays 0 and the shift shows up in the third, so the position
			// was transformed exactly once.
			EXPECT_EQ( a[1] , 0.f ) ; EXPECT_EQ( a[2] , 1.f );
		}
	}
}
