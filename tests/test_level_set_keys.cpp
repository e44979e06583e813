// Element keys and the cell index data of slices and slabs, against brute-force
// geometry: keys (and indices) are equal exactly when the elements are.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>

#include "test_level_set_util.h"

using namespace Sorvane;
using namespace SorvaneTest;
using Cube = HyperCube::Cube< 3 >;
using Key = LevelSetExtraction::Key< 3 >;
using KeyGen = LevelSetExtraction::KeyGenerator< 3 >;

namespace
{
	// A corner point of depth d at the finest resolution 2^M.
	using Pt = std::array< long long , 3 >;
	template< unsigned int K >
	std::set< Pt > ElementPoints( int d , const int off[3] , typename Cube::template Element< K > e , int M )
	{
		std::set< Pt > s;
		for( unsigned int j=0 ; j<(1u<<K) ; j++ )
		{
			const unsigned int c = Cube::ElementCorner( e , j ).index;
			Pt p;
			for( int i=0 ; i<3 ; i++ ) p[i] = static_cast< long long >( off[i] + ( ( c>>i ) & 1 ) )<<( M-d );
			s.insert( p );
		}
		return s;
	}
}

TEST( LevelSetKeys , ExamplesAndText )
{
	const KeyGen g( 2 );
	const int off[3] = { 1 , 0 , 1 };
	const Key edge = g.elementKey( 1 , off , Cube::Element< 1 >( 9u ) ) , face = g.elementKey( 1 , off , Cube::Element< 2 >( 3u ) );
	EXPECT_EQ( edge , Key( 8 , 5 , 16 ) );
	EXPECT_EQ( face , Key( 16 , 5 , 13 ) );
	EXPECT_EQ( g.toString( edge ) , "(2,[0,2],4)/4" );
	EXPECT_EQ( g.toString( face ) , "(4,[0,2],[2,4])/4" );
	EXPECT_EQ( edge.toString() , "(8,5,16)" );
	EXPECT_EQ( Key().toString() , "(4294967295,4294967295,4294967295)" );
	EXPECT_FALSE( Key().isSet() );
	// At the key depth itself: middle coordinates 4o+3, corners 4o and 4o+4.
	const int o2[3] = { 2 , 1 , 3 };
	EXPECT_EQ( g.elementKey( 2 , o2 , Cube::Element< 1 >( 0u ) ) , Key( 11 , 4 , 12 ) );
	EXPECT_EQ( g.elementKey( 2 , o2 , Cube::Element< 1 >( 11u ) ) , Key( 11 , 8 , 16 ) );
	const std::uint32_t key2[2] = { 7 , 9 };
	EXPECT_EQ( g( 2 , 3 , key2 ) , Key( 7 , 9 , 12 ) );
	EXPECT_EQ( g( 1 , 3 , key2 ) , Key( 7 , 9 , 24 ) );
	EXPECT_EQ( Key::Hasher()( Key( 1 , 2 , 4 ) ) , 7u );
}

TEST( LevelSetKeysDeathTest , BoundaryKeyDepth )
{
	const KeyGen g( 2 );
	const std::uint32_t key2[2] = { 0 , 0 };
	EXPECT_EXIT( g( 3 , 0 , key2 ) , testing::ExitedWithCode( 1 ) , "Depth cannot exceed max depth: 3 <= 2" );
}

// The flat key table against a map, round after round of one table: keys of a
// plane whose coordinates' exclusive or repeats, tables grown and emptied, edge
// lists appended to (a slot reused after a clear starts empty), misses, and
// values of run-time dimension put back in slots they held before.
TEST( LevelSetKeys , KeyTableMatchesAMapAcrossGrowthAndClears )
{
	using Edges = std::vector< std::pair< int , int > >;
	LevelSetExtraction::KeyTable< Edges > table;
	std::mt19937 rng( 5 );
	std::map< std::array< std::uint32_t , 3 > , Edges > previous;
	auto key = []( const std::array< std::uint32_t , 3 > &a ){ return Key( a[0] , a[1] , a[2] ); };
	for( int round=0 ; round<40 ; round++ )
	{
		SCOPED_TRACE( "round " + std::to_string( round ) );
		table.clear();
		EXPECT_EQ( table.size() , 0u );
		for( const auto &[k,v] : previous ) ASSERT_EQ( table.get( key( k ) ) , nullptr );
		std::map< std::array< std::uint32_t , 3 > , Edges > oracle;
		const int inserts = round%4==3 ? 3000 : static_cast< int >( rng()%200 );
		const std::uint32_t spread = round%2 ? 64 : 8;
		for( int i=0 ; i<inserts ; i++ )
		{
			const std::array< std::uint32_t , 3 > k = { static_cast< std::uint32_t >( rng()%spread )*4 , static_cast< std::uint32_t >( rng()%spread )*4+1 , 12 };
			const std::pair< int , int > e( i , round );
			table[ key( k ) ].push_back( e );
			oracle[k].push_back( e );
		}
		ASSERT_EQ( table.size() , oracle.size() );
		EXPECT_LE( 2*table.size() , table.capacity() );
		for( const auto &[k,v] : oracle )
		{
			const Edges *got = table.get( key( k ) );
			ASSERT_NE( got , nullptr );
			EXPECT_EQ( *got , v );
			EXPECT_EQ( &table.at( key( k ) ) , got );
		}
		for( std::uint32_t x=0 ; x<8 ; x++ ) EXPECT_EQ( table.get( Key( x*4 , x*4+1 , 16 ) ) , nullptr );
		std::size_t visited = 0;
		table.forEach( [&]( const Key &k , const Edges &v ){ visited++ ; EXPECT_EQ( oracle.at( { k[0] , k[1] , k[2] } ) , v ); } );
		EXPECT_EQ( visited , oracle.size() );
		previous = std::move( oracle );
	}
	EXPECT_THROW( table.at( Key( 1 , 2 , 3 ) ) , std::out_of_range );

	LevelSetExtraction::KeyTable< Point< float > > points;
	for( int round=0 ; round<3 ; round++ )
	{
		points.clear();
		for( std::uint32_t i=0 ; i<100 ; i++ )
		{
			Point< float > p( 2 );
			p[0] = static_cast< float >( i ) , p[1] = static_cast< float >( round );
			points[ Key( i*4 , 0 , 0 ) ] = p;
		}
		for( std::uint32_t i=0 ; i<100 ; i++ ) EXPECT_EQ( points.at( Key( i*4 , 0 , 0 ) )[1] , static_cast< float >( round ) );
	}
}

// Every edge and face of every cell of depths 0..M: equal keys exactly for
// equal point sets (so a parent edge and its child halves differ).
TEST( LevelSetKeys , EqualExactlyForEqualElements )
{
	const int M = 3;
	const KeyGen g( M );
	std::map< Key , std::set< Pt > , bool(*)( const Key & , const Key & ) > seen( []( const Key &a , const Key &b ){ return std::lexicographical_compare( a.coordinates , a.coordinates+3 , b.coordinates , b.coordinates+3 ); } );
	std::map< std::set< Pt > , Key > byPoints;
	for( int d=0 ; d<=M ; d++ ) for( int x=0 ; x<(1<<d) ; x++ ) for( int y=0 ; y<(1<<d) ; y++ ) for( int z=0 ; z<(1<<d) ; z++ )
	{
		const int off[3] = { x , y , z };
		auto add = [&]( const Key &k , const std::set< Pt > &pts )
		{
			auto it = seen.find( k );
			if( it==seen.end() ) seen.emplace( k , pts );
			else ASSERT_EQ( it->second , pts ) << k.toString();
			auto jt = byPoints.find( pts );
			if( jt==byPoints.end() ) byPoints.emplace( pts , k );
			else ASSERT_EQ( jt->second , k );
		};
		for( unsigned int e=0 ; e<12 ; e++ ) add( g.elementKey( d , off , Cube::Element< 1 >( e ) ) , ElementPoints< 1 >( d , off , Cube::Element< 1 >( e ) , M ) );
		for( unsigned int f=0 ; f<6 ; f++ ) add( g.elementKey( d , off , Cube::Element< 2 >( f ) ) , ElementPoints< 2 >( d , off , Cube::Element< 2 >( f ) , M ) );
	}
	EXPECT_EQ( seen.size() , byPoints.size() );
}

namespace
{
	struct PoolSettings
	{
		unsigned int threads = ThreadPool::threadCount;
		ThreadPool::ParallelType type = ThreadPool::parallelType;
		ThreadPool::ScheduleType schedule = ThreadPool::scheduleType;
		std::size_t chunk = ThreadPool::chunkSize , grain = LevelSetExtraction::MinNodesPerThread;
		// Every worker takes part, however small the range.
		PoolSettings( void ){ LevelSetExtraction::MinNodesPerThread = 1; }
		~PoolSettings( void ){ ThreadPool::threadCount = threads , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = chunk ; LevelSetExtraction::MinNodesPerThread = grain; }
	};

	// The numbering of one slice or slab: per node record, per kind.
	struct Numbering
	{
		std::vector< std::vector< int > > indices[3];
		std::size_t counts[3];
		bool operator == ( const Numbering &n ) const { for( int k=0 ; k<3 ; k++ ) if( indices[k]!=n.indices[k] || counts[k]!=n.counts[k] ) return false ; return true; }
	};

	template< typename Data > Numbering Read( const Data &data );

	template< bool Slab >
	Numbering Number( const Tree &tree , int depth , int s )
	{
		using Data = std::conditional_t< Slab , LevelSetExtraction::SlabCellIndexData< 3 > , LevelSetExtraction::SliceCellIndexData< 3 > >;
		Data data;
		data.set( tree._sortedNodes , depth , s );
		return Read( data );
	}

	template< typename Data >
	Numbering Read( const Data &data )
	{
		Numbering n;
		for( std::size_t r=0 ; r<data.size ; r++ )
		{
			n.indices[0].push_back( { data._first[r] } );
			n.indices[1].push_back( std::vector< int >( data._second+4*r , data._second+4*r+4 ) );
			n.indices[2].push_back( std::vector< int >( data._third+4*r , data._third+4*r+4 ) );
		}
		for( int k=0 ; k<3 ; k++ ) n.counts[k] = data._count[2-k];
		return n;
	}

	// Brute-force oracle: geometric identity of the elements, ownership by the
	// smallest sharing position among the active cells of the depth, indices
	// as the rank of the owner's slot.
	template< bool Slab >
	void CheckNumbering( const Tree &tree , int depth , int s , const Numbering &n )
	{
		const int *starts = tree._sortedNodes.sliceStart[depth];
		const int res = 1<<depth;
		auto clamp = [&]( int v ){ return std::min( std::max( v , 0 ) , res ); };
		const int begin = Slab ? starts[ clamp( s ) ] : starts[ clamp( s-1 ) ] , end = starts[ clamp( s+1 ) ];
		ASSERT_EQ( n.indices[0].size() , static_cast< std::size_t >( end-begin ) );
		// All active cells of this depth, by offset.
		std::map< std::array< int , 3 > , int > cells;
		for( int i=tree._sortedNodes.begin( depth ) ; i<tree._sortedNodes.end( depth ) ; i++ )
		{
			const TreeNode *c = tree._sortedNodes.treeNodes[i];
			cells[ { c->offset[0] , c->offset[1] , c->offset[2] } ] = i;
		}
		for( int kind=0 ; kind<3 ; kind++ )
		{
			// kind 0: face (slice) / cell (slab); 1: edges / side faces; 2: corners / cross edges.
			std::map< std::set< Pt > , std::set< int > > indicesOf;
			std::set< int > ownerSlots;
			std::map< std::set< Pt > , int > ownerSlotOf;
			for( int i=begin ; i<end ; i++ )
			{
				const TreeNode *node = tree._sortedNodes.treeNodes[i];
				const int off[3] = { node->offset[0] , node->offset[1] , node->offset[2] };
				const HyperCube::Direction dir = node->offset[2]==s ? HyperCube::LOW : HyperCube::HIGH;
				const int count = kind==0 ? 1 : 4;
				for( int k=0 ; k<count ; k++ )
				{
					std::set< Pt > pts;
					unsigned int incident = 0;
					std::vector< std::array< int , 3 > > sharing;
					auto gather = [&]< unsigned int K >( typename Cube::template Element< K > e )
					{
						pts = ElementPoints< K >( depth , off , e , depth );
						incident = Cube::template IncidentCellCount< K >();
						for( unsigned int j=0 ; j<incident ; j++ )
						{
							const unsigned int w = Cube::IncidentCellWindowIndex( e , j );
							sharing.push_back( { off[0]+int( w/9 )-1 , off[1]+int( (w/3)%3 )-1 , off[2]+int( w%3 )-1 } );
						}
					};
					if( Slab )
					{
						if( kind==0 ) gather.template operator()< 3 >( Cube::Element< 3 >( 0u ) );
						else if( kind==1 ) gather.template operator()< 2 >( Cube::Element< 2 >( HyperCube::ACROSS , k ) );
						else gather.template operator()< 1 >( Cube::Element< 1 >( HyperCube::ACROSS , k ) );
					}
					else
					{
						if( kind==0 ) gather.template operator()< 2 >( Cube::Element< 2 >( dir , 0 ) );
						else if( kind==1 ) gather.template operator()< 1 >( Cube::Element< 1 >( dir , k ) );
						else gather.template operator()< 0 >( Cube::Element< 0 >( dir , k ) );
					}
					const int index = n.indices[kind][i-begin][k];
					ASSERT_GE( index , 0 );
					ASSERT_LT( static_cast< std::size_t >( index ) , n.counts[kind] );
					indicesOf[pts].insert( index );
					// The owner: the first sharing position holding an active cell.
					for( const auto &o : sharing )
					{
						auto it = cells.find( o );
						if( it==cells.end() ) continue;
						ownerSlotOf.emplace( pts , it->second );
						break;
					}
				}
			}
			// Equal exactly for equal elements, and dense.
			std::set< int > all;
			for( const auto &entry : indicesOf ){ EXPECT_EQ( entry.second.size() , 1u ) ; all.insert( *entry.second.begin() ); }
			EXPECT_EQ( all.size() , indicesOf.size() );
			EXPECT_EQ( all.size() , n.counts[kind] );
			if( !all.empty() ){ EXPECT_EQ( *all.rbegin() , static_cast< int >( all.size() )-1 ); }
			// Elements are numbered in the order of their owners in the node table.
			std::vector< std::pair< int , int > > ownerAndIndex;
			for( const auto &entry : ownerSlotOf ) ownerAndIndex.push_back( { entry.second , *indicesOf[entry.first].begin() } );
			std::sort( ownerAndIndex.begin() , ownerAndIndex.end() );
			for( std::size_t j=1 ; j<ownerAndIndex.size() ; j++ )
			{
				if( ownerAndIndex[j].first>ownerAndIndex[j-1].first ){ EXPECT_LT( ownerAndIndex[j-1].second , ownerAndIndex[j].second ); }
			}
		}
	}
}

TEST( LevelSetCellIndexData , DenseOwnedAndIndependentOfScheduling )
{
	PoolSettings restore;
	Tree tree;
	std::mt19937 rng( 5 );
	std::uniform_real_distribution< double > u( 0 , 1 );
	BuildTree( tree , 3 , [&]( const double * , double , int d ){ return d<1 || u( rng )<0.6; } , false );
	const int D = tree._sortedNodes.levels-1;
	for( int depth=0 ; depth<=D ; depth++ ) for( int s=0 ; s<=(1<<depth) ; s++ )
	{
		SCOPED_TRACE( "depth " + std::to_string( depth ) + " index " + std::to_string( s ) );
		ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
		const Numbering slice = Number< false >( tree , depth , s );
		CheckNumbering< false >( tree , depth , s , slice );
		Numbering slab;
		if( s<(1<<depth) ){ slab = Number< true >( tree , depth , s ) ; CheckNumbering< true >( tree , depth , s , slab ); }
		if( depth==D ) for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::Async , ThreadPool::None } )
			for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
			{
				ThreadPool::threadCount = 8 , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = 1;
				EXPECT_TRUE( Number< false >( tree , depth , s )==slice );
				if( s<(1<<depth) ){ EXPECT_TRUE( Number< true >( tree , depth , s )==slab ); }
			}
		if( s<(1<<depth) ){ for( std::size_t r=0 ; r<slab.indices[0].size() ; r++ ) EXPECT_EQ( slab.indices[0][r][0] , static_cast< int >( r ) ); }
	}
}

// The sweep numbers the tables of a step together: slices and slabs of
// several depths (and empty ranges) in one pass must each come out as if
// numbered alone, whatever the pool does.
TEST( LevelSetCellIndexData , BatchedTablesMatchSingleTables )
{
	PoolSettings restore;
	Tree tree;
	std::mt19937 rng( 11 );
	std::uniform_real_distribution< double > u( 0 , 1 );
	BuildTree( tree , 4 , [&]( const double low[3] , double , int d ){ return d<1 || ( low[2]<0.7 && u( rng )<0.6 ); } , false );
	const int D = tree._sortedNodes.levels-1;
	struct Table { bool slab ; int depth , s; };
	std::vector< Table > tables;
	for( int depth=1 ; depth<=D ; depth++ )
	{
		const int s = ( ( 1<<depth )*3 )/4;
		tables.push_back( { false , depth , s } ) , tables.push_back( { true , depth , s } );
		tables.push_back( { false , depth , 1<<depth } );   // the last slice, beyond the refined part
	}
	ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
	std::vector< Numbering > alone;
	for( const Table &t : tables ) alone.push_back( t.slab ? Number< true >( tree , t.depth , t.s ) : Number< false >( tree , t.depth , t.s ) );
	// Ranked in blocks of one row, of a few rows (blocks ending inside a
	// table), and of whole tables.
	const std::size_t defaultRows = LevelSetExtraction::RankRowsPerBlock;
	for( std::size_t rows : { std::size_t(1) , std::size_t(7) , defaultRows } )
	for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::Async , ThreadPool::None } )
		for( ThreadPool::ScheduleType schedule : { ThreadPool::Static , ThreadPool::Dynamic } )
		{
			SCOPED_TRACE( "rows " + std::to_string( rows ) + " type " + std::to_string( type ) + " schedule " + std::to_string( schedule ) );
			LevelSetExtraction::RankRowsPerBlock = rows;
			ThreadPool::threadCount = 8 , ThreadPool::parallelType = type , ThreadPool::scheduleType = schedule , ThreadPool::chunkSize = 3;
			std::vector< LevelSetExtraction::SliceCellIndexData< 3 > > slices( tables.size() );
			std::vector< LevelSetExtraction::SlabCellIndexData< 3 > > slabs( tables.size() );
			// Tables that held a larger range before are reused, as in the sweep.
			for( std::size_t i=0 ; i<tables.size() ; i++ ) slices[i].set( tree._sortedNodes , D , 1 ) , slabs[i].set( tree._sortedNodes , D , 1 );
			std::vector< LevelSetExtraction::CellIndexTask > tasks;
			for( std::size_t i=0 ; i<tables.size() ; i++ )
			{
				LevelSetExtraction::CellIndexTask task;
				if( tables[i].slab ) task.slab = &slabs[i];
				else task.slice = &slices[i];
				task.depth = tables[i].depth , task.index = tables[i].s;
				tasks.push_back( task );
			}
			// The work that runs beside the ranking (one item per table) runs once
			// and already sees the table's final size and counts.
			std::vector< int > runs( tables.size() , 0 );
			std::vector< std::array< std::size_t , 4 > > seen( tables.size() );
			auto sizeAndCounts = [&]( std::size_t i )
			{
				const LevelSetExtraction::_CellIndexData< false > *slice = &slices[i];
				const LevelSetExtraction::_CellIndexData< true > *slab = &slabs[i];
				return tables[i].slab ? std::array< std::size_t , 4 >{ slab->size , slab->_count[0] , slab->_count[1] , slab->_count[2] } : std::array< std::size_t , 4 >{ slice->size , slice->_count[0] , slice->_count[1] , slice->_count[2] };
			};
			LevelSetExtraction::SetCellIndexData( tree._sortedNodes , tasks , tables.size() , [&]( std::size_t i ){ runs[i]++ , seen[i] = sizeAndCounts( i ); } );
			for( std::size_t i=0 ; i<tables.size() ; i++ )
			{
				SCOPED_TRACE( "table " + std::to_string( i ) );
				EXPECT_TRUE( ( tables[i].slab ? Read( slabs[i] ) : Read( slices[i] ) )==alone[i] );
				EXPECT_EQ( runs[i] , 1 );
				EXPECT_TRUE( seen[i]==sizeAndCounts( i ) );
			}
		}
	LevelSetExtraction::RankRowsPerBlock = defaultRows;
}

namespace
{
	// A depth-4 tree below a raised root, half of the nodes refined at random.
	void RandomRaisedTree( Tree &tree , unsigned int seed )
	{
		std::mt19937 rng( seed );
		std::uniform_real_distribution< double > u( 0 , 1 );
		BuildTree( tree , 4 , [&]( const double * , double , int d ){ return d<2 || u( rng )<0.5; } , false , true );
	}
}

// The sweep keeps the claims' windows from one step to the next (a slab lies
// in two steps' tables): the tables of every step, and of calls that reach more
// slabs of a depth than the kept windows serve, come out as if numbered alone.
TEST( LevelSetCellIndexData , KeptClaimWindowsMatchFreshLookUps )
{
	PoolSettings restore;
	Tree tree;
	RandomRaisedTree( tree , 17 );
	const int D = tree._sortedNodes.levels-1 , g0 = tree._depthOffset;
	struct Table { bool slab ; int depth , s; };
	// The sweep's steps over the depths below the root: slice s with slab s-1,
	// then a call with slices two slabs apart.
	std::vector< std::vector< Table > > calls;
	for( int s=0 ; s<=(1<<( D-g0 )) ; s++ )
	{
		std::vector< Table > step;
		for( int depth=g0+1 , k=D-g0-1 ; depth<=D ; depth++ , k-- ) if( ( s>>k )<<k==s )
		{
			const int shift = 1<<( depth-1 ) , i = s>>k;
			step.push_back( { false , depth , shift+i } );
			if( i>0 ) step.push_back( { true , depth , shift+i-1 } );
		}
		calls.push_back( step );
	}
	calls.push_back( { { false , D , ( 1<<( D-1 ) )+2 } , { false , D , ( 1<<( D-1 ) )+4 } } );
	calls.push_back( { { true , D , ( 1<<( D-1 ) )+3 } } );
	for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::None } )
	{
		SCOPED_TRACE( "type " + std::to_string( type ) );
		LevelSetExtraction::ClaimWindows windows;
		for( std::size_t c=0 ; c<calls.size() ; c++ )
		{
			const std::vector< Table > &tables = calls[c];
			ThreadPool::threadCount = 1 , ThreadPool::parallelType = ThreadPool::None;
			std::vector< Numbering > alone;
			for( const Table &t : tables ) alone.push_back( t.slab ? Number< true >( tree , t.depth , t.s ) : Number< false >( tree , t.depth , t.s ) );
			ThreadPool::threadCount = 8 , ThreadPool::parallelType = type , ThreadPool::chunkSize = 2;
			std::vector< LevelSetExtraction::SliceCellIndexData< 3 > > slices( tables.size() );
			std::vector< LevelSetExtraction::SlabCellIndexData< 3 > > slabs( tables.size() );
			std::vector< LevelSetExtraction::CellIndexTask > tasks( tables.size() );
			for( std::size_t i=0 ; i<tables.size() ; i++ )
			{
				if( tables[i].slab ) tasks[i].slab = &slabs[i];
				else tasks[i].slice = &slices[i];
				tasks[i].depth = tables[i].depth , tasks[i].index = tables[i].s;
			}
			LevelSetExtraction::SetCellIndexData( tree._sortedNodes , tasks , 0 , {} , &windows );
			for( std::size_t i=0 ; i<tables.size() ; i++ )
				EXPECT_TRUE( ( tables[i].slab ? Read( slabs[i] ) : Read( slices[i] ) )==alone[i] ) << "call " << c << ", table " << i;
		}
	}
}

// The claims fill the neighbour bits of the active leaves of the slabs they
// are given from the windows they look up (kept windows are looked up once),
// leave other entries alone, and run the early items once each among them.
TEST( LevelSetCellIndexData , ClaimsFillNeighbourBitsAndRunEarlyItems )
{
	PoolSettings restore;
	Tree tree;
	RandomRaisedTree( tree , 23 );
	const int D = tree._sortedNodes.levels-1 , shift = 1<<( D-1 );
	using Bits = LevelSetExtraction::NeighborBits;
	constexpr std::uint64_t Untouched = ~std::uint64_t(0);
	for( bool kept : { false , true } ) for( ThreadPool::ParallelType type : { ThreadPool::OpenMP , ThreadPool::None } )
	{
		SCOPED_TRACE( std::string( kept ? "kept" : "fresh" ) + " windows, type " + std::to_string( type ) );
		ThreadPool::threadCount = 8 , ThreadPool::parallelType = type , ThreadPool::chunkSize = 2;
		LevelSetExtraction::ClaimWindows windows;
		// One table per slab of the finest depth, kept across the sweep's steps.
		std::map< int , std::vector< std::uint64_t > > entries;
		for( int s=shift ; s<=2*shift ; s++ )
		{
			LevelSetExtraction::SliceCellIndexData< 3 > slice;
			LevelSetExtraction::SlabCellIndexData< 3 > slab;
			std::vector< LevelSetExtraction::CellIndexTask > tasks( 1 );
			tasks[0].slice = &slice , tasks[0].depth = D , tasks[0].index = s;
			if( s>shift ){ tasks.emplace_back() ; tasks[1].slab = &slab , tasks[1].depth = D , tasks[1].index = s-1; }
			std::vector< Bits::Table > tables;
			for( int z : { s-1 , s } ) if( z>=shift && z<2*shift )
			{
				const int first = tree._sortedNodes.sliceStart[D][z] , count = tree._sortedNodes.sliceStart[D][z+1] - first;
				std::vector< std::uint64_t > &e = entries[z];
				if( e.empty() ) e.assign( static_cast< std::size_t >( count ) , Untouched );
				if( count ) tables.push_back( { D , z , first , e.data() } );
			}
			std::vector< int > early( 5 , 0 ) , sized( 2 , 0 );
			LevelSetExtraction::SetCellIndexData( tree._sortedNodes , tasks , sized.size() , [&]( std::size_t j ){ sized[j]++; } , kept ? &windows : nullptr , tables , early.size() , [&]( std::size_t j ){ early[j]++; } );
			EXPECT_EQ( early , std::vector< int >( early.size() , 1 ) ) << "slice " << s;
			EXPECT_EQ( sized , std::vector< int >( sized.size() , 1 ) ) << "slice " << s;
			LevelSetExtraction::_CellIndexData< false >::ConstNeighborKey key;
			key.set( D );
			for( const Bits::Table &t : tables ) for( int i=t.first ; i<tree._sortedNodes.sliceStart[D][t.slab+1] ; i++ )
			{
				const TreeNode *n = tree._sortedNodes.treeNodes[i];
				const std::uint64_t entry = t.entries[ i-t.first ];
				if( LevelSetExtraction::IsActiveLeaf( n ) ){ EXPECT_EQ( entry , Bits::Entry( static_cast< std::size_t >( i ) , Bits::Of( key.getNeighbors( n ) ) ) ) << "slice " << s << ", node " << i; }
				else EXPECT_EQ( entry , Untouched ) << "slice " << s << ", node " << i;
			}
		}
	}
}

TEST( LevelSetCellIndexData , ReuseAndEmptyRanges )
{
	Tree tree;
	BuildTree( tree , 3 , []( const double low[3] , double , int d ){ return d<2 || low[2]<0.25; } , false );
	// Local depth 3 exists only for z < 1/4: slices beyond are empty. The cell
	// index data takes the tree's own depths and offsets.
	const int g = 3 + tree._depthOffset , shift = tree._depthOffset ? 1<<( g-1 ) : 0;
	LevelSetExtraction::SliceCellIndexData< 3 > data;
	data.set( tree._sortedNodes , g , shift+8 );
	EXPECT_EQ( data.size , 0u );
	EXPECT_EQ( data.cornerCount()+data.edgeCount()+data.faceCount() , 0u );
	// Without tasks, or with empty tables only, the work beside the ranking still runs.
	{
		LevelSetExtraction::CellIndexTask empty;
		empty.slice = &data , empty.depth = g , empty.index = shift+8;
		for( const std::vector< LevelSetExtraction::CellIndexTask > &tasks : { std::vector< LevelSetExtraction::CellIndexTask >{} , std::vector< LevelSetExtraction::CellIndexTask >{ empty } } )
		{
			std::vector< int > runs( 3 , 0 );
			LevelSetExtraction::SetCellIndexData( tree._sortedNodes , tasks , runs.size() , [&]( std::size_t i ){ runs[i]++; } );
			EXPECT_EQ( runs , std::vector< int >( 3 , 1 ) );
		}
	}
	// A larger range, then a smaller one: the same result as a fresh object.
	data.set( tree._sortedNodes , g , shift+1 );
	const std::size_t big = data.size;
	data.set( tree._sortedNodes , g , shift );
	LevelSetExtraction::SliceCellIndexData< 3 > fresh;
	fresh.set( tree._sortedNodes , g , shift );
	ASSERT_LT( data.size , big );
	ASSERT_EQ( data.size , fresh.size );
	EXPECT_EQ( data.cornerCount() , fresh.cornerCount() );
	EXPECT_EQ( data.edgeCount() , fresh.edgeCount() );
	EXPECT_EQ( data.faceCount() , fresh.faceCount() );
	for( std::size_t r=0 ; r<data.size ; r++ )
	{
		EXPECT_EQ( data._first[r] , fresh._first[r] );
		for( int k=0 ; k<4 ; k++ ){ EXPECT_EQ( data._second[4*r+k] , fresh._second[4*r+k] ); EXPECT_EQ( data._third[4*r+k] , fresh._third[4*r+k] ); }
	}
	// Slice 0: only the slab in front of it; every face owned by its one cell.
	EXPECT_EQ( data.faceCount() , data.size );
}
