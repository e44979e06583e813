// Sparse matrices: products, reciprocal diagonals and colour sweeps against
// dense arithmetic, the fixed forms' storage reuse, transpose and product
// edge cases, the packed rows against the general form, and the fatal size
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "SparseMatrix.h"
#include "FEMTree.SolverGS.h"
#include "test_thread_util.h"

using namespace Sorvane;

namespace
{
	using Matrix = SparseMatrix< float , int , 0 >;
	using Entry = MatrixEntry< float , int >;

	template< std::size_t N >
	void SetRow( SparseMatrix< float , int , N > &m , std::size_t r , const std::vector< Entry > &entries )
	{
		m.setRowSize( r , entries.size() );
		for( std::size_t i=0 ; i<entries.size() ; i++ ) m[r][i] = entries[i];
	}

	// Random rows with columns in [0,columns), some repeated, some rows empty.
	Matrix RandomMatrix( std::size_t rows , int columns , std::mt19937 &rng )
	{
		Matrix m;
		m.resize( rows );
		std::uniform_int_distribution< int > col( 0 , columns-1 ) , len( 0 , 5 );
		std::uniform_real_distribution< float > val( -1.f , 1.f );
		for( std::size_t r=0 ; r<rows ; r++ )
		{
			std::vector< Entry > e( (std::size_t)len( rng ) );
			for( Entry &x : e ) x = { col( rng ) , val( rng ) };
			SetRow( m , r , e );
		}
		return m;
	}

	std::vector< std::vector< double > > Dense( const Matrix &m , std::size_t columns )
	{
		std::vector< std::vector< double > > d( m.rows() , std::vector< double >( columns , 0. ) );
		for( std::size_t r=0 ; r<m.rows() ; r++ ) for( const Entry *e=m.begin( r ) ; e!=m.end( r ) ; e++ ) d[r][ e->column ] += e->value;
		return d;
	}

	// x after a forward then a backward sweep over the colours, one row after
	// the other, each row's sum in its entries' order.
	template< std::size_t N >
	std::vector< float > NaiveColourSweeps( const SparseMatrix< float , int , N > &m , const std::vector< std::vector< std::size_t > > &colours , const std::vector< float > &diagR , const std::vector< float > &b , std::vector< float > x )
	{
		const std::size_t C = colours.size();
		for( bool forward : { true , false } ) for( std::size_t k=0 ; k<C ; k++ ) for( std::size_t i : colours[ forward ? k : C-1-k ] )
		{
			float t = b[i];
			for( const Entry *e=m.begin( i ) ; e!=m.end( i ) ; e++ ) t = t - x[ std::size_t( e->column ) ] * e->value;
			x[i] = x[i] + t * diagR[i];
		}
		return x;
	}
}

TEST( SparseMatrix , MultiplyWithFlagsMatchesDenseProduct )
{
	std::mt19937 rng( 3 );
	Matrix m = RandomMatrix( 40 , 30 , rng );
	SetRow( m , 7 , {} );
	std::vector< float > in( 30 ) , base( 40 );
	for( float &x : in ) x = std::uniform_real_distribution< float >( -2 , 2 )( rng );
	for( float &x : base ) x = std::uniform_real_distribution< float >( -2 , 2 )( rng );
	const auto d = Dense( m , 30 );
	for( char flags : { char(0) , char(1) , char(2) , char(3) } )
	{
		std::vector< float > out = base;
		m.multiply( in.data() , out.data() , flags );
		for( std::size_t r=0 ; r<40 ; r++ )
		{
			double s = 0;
			for( int c=0 ; c<30 ; c++ ) s += d[r][c]*in[c];
			if( flags & 2 ) s = -s;
			if( flags & 1 ) s += base[r];
			EXPECT_NEAR( out[r] , s , 1e-5 ) << "row " << r << " flags " << int(flags);
		}
		// An empty row: 0 in the plain product, unchanged when adding.
		EXPECT_EQ( out[7] , ( flags & 1 ) ? base[7] : 0.f );
	}
}

TEST( SparseMatrix , ReciprocalDiagonal )
{
	Matrix m;
	m.resize( 5 );
	SetRow( m , 0 , { { 0 , 4.f } , { 1 , 1.f } } );
	SetRow( m , 1 , { { 0 , 1.f } , { 1 , 2.f } , { 1 , 3.f } } );	// two diagonal entries: 1/5
	SetRow( m , 2 , { { 2 , 1.f } , { 2 , -1.f } } );				// sums to 0
	SetRow( m , 3 , { { 0 , 1.f } } );								// no diagonal entry
	SetRow( m , 4 , {} );
	std::vector< float > r( 5 , -7.f );
	m.setDiagonalR( r.data() );
	EXPECT_EQ( r[0] , (float)( 1./4. ) );
	EXPECT_EQ( r[1] , (float)( 1./5. ) );
	EXPECT_EQ( r[2] , 0.f );
	EXPECT_EQ( r[3] , 0.f );
	EXPECT_EQ( r[4] , 0.f );
}

TEST( SparseMatrix , ColouredGaussSeidelSweeps )
{
	// 1-D Laplacian-like tridiagonal system, red-black colouring; repeated
	// symmetric sweeps converge to the dense solution.
	const std::size_t n = 21;
	SparseMatrix< float , int , 27 > m;
	m.resize( n );
	for( std::size_t i=0 ; i<n ; i++ )
	{
		std::vector< Entry > e{ { (int)i , 4.f } };
		if( i>0 ) e.push_back( { (int)i-1 , -1.f } );
		if( i+1<n ) e.push_back( { (int)i+1 , -1.f } );
		SetRow( m , i , e );
	}
	std::vector< std::vector< std::size_t > > colours( 2 );
	for( std::size_t i=0 ; i<n ; i++ ) colours[i%2].push_back( i );
	std::vector< float > diagR( n ) , b( n ) , x( n , 0.f );
	m.setDiagonalR( diagR.data() );
	for( std::size_t i=0 ; i<n ; i++ ) b[i] = (float)std::sin( 0.3*i );

	// No colours, or empty lists, change nothing.
	m.gsIteration( {} , diagR.data() , b.data() , x.data() , true );
	m.gsIteration( { {} , {} } , diagR.data() , b.data() , x.data() , false );
	EXPECT_EQ( x , std::vector< float >( n , 0.f ) );

	// One forward sweep by hand: colour 0 from the old values, colour 1 sees them.
	std::vector< double > expect( n , 0. );
	for( int c=0 ; c<2 ; c++ ) for( std::size_t i : colours[c] )
	{
		double t = b[i];
		if( i>0 ) t += expect[i-1];
		if( i+1<n ) t += expect[i+1];
		expect[i] = t/4;
	}
	m.gsIteration( colours , diagR.data() , b.data() , x.data() , true );
	for( std::size_t i=0 ; i<n ; i++ ) EXPECT_NEAR( x[i] , expect[i] , 1e-6 );

	for( int it=0 ; it<60 ; it++ )
	{
		m.gsIteration( colours , diagR.data() , b.data() , x.data() , true );
		m.gsIteration( colours , diagR.data() , b.data() , x.data() , false );
	}
	std::vector< float > r( n );
	m.multiply( x.data() , r.data() );
	for( std::size_t i=0 ; i<n ; i++ ) EXPECT_NEAR( r[i] , b[i] , 1e-5 );

	// A row with reciprocal diagonal 0 keeps its value.
	diagR[5] = 0 , x[5] = 123.f;
	m.gsIteration( colours , diagR.data() , b.data() , x.data() , true );
	EXPECT_EQ( x[5] , 123.f );
}

// Rows of a colour are relaxed several at a time and in parallel pieces: the
// result must be bitwise that of one row after the other, each row's sum in
// its entries' order, for rows of unequal lengths and colours of any size.
TEST( SparseMatrix , ColourSweepsEqualRowByRowUpdates )
{
	SorvaneTest::ThreadPoolSettings settings;
	ThreadPool::parallelType = ThreadPool::OpenMP;
	const std::size_t C = 3;
	for( std::size_t n : { 1u , 4u , 7u , 13u , 70u , 900u } ) for( unsigned int threads : { 1u , 8u } )
	{
		std::mt19937 rng( static_cast< unsigned int >( n ) );
		std::uniform_real_distribution< float > u( -1 , 1 );
		std::uniform_int_distribution< std::size_t > length( 0 , 12 ) , column( 0 , n-1 );
		// Row i has colour i mod C and reads only other colours' unknowns besides its own.
		SparseMatrix< float , int , 16 > m;
		m.resize( n );
		std::vector< std::vector< std::size_t > > colours( C );
		for( std::size_t i=0 ; i<n ; i++ )
		{
			std::vector< Entry > e{ { (int)i , 8.f + u( rng ) } };
			for( std::size_t k=length( rng ) ; k>0 ; k-- ){ const std::size_t j = column( rng ) ; if( j%C!=i%C ) e.push_back( { (int)j , u( rng ) } ); }
			SetRow( m , i , e );
			colours[i%C].push_back( i );
		}
		std::vector< float > diagR( n ) , b( n ) , x( n );
		m.setDiagonalR( diagR.data() );
		for( std::size_t i=0 ; i<n ; i++ ) b[i] = u( rng ) , x[i] = u( rng );
		const std::vector< float > expect = NaiveColourSweeps( m , colours , diagR , b , x );
		ThreadPool::threadCount = threads;
		m.gsIteration( colours , diagR.data() , b.data() , x.data() , true );
		m.gsIteration( colours , diagR.data() , b.data() , x.data() , false );
		for( std::size_t i=0 ; i<n ; i++ ) ASSERT_EQ( x[i] , expect[i] ) << "rows " << n << " threads " << threads << " row " << i;
	}
}

// Packed rows hold 16-bit offsets from their row: a row whose offsets all fit
// is packed, one with an offset beyond is kept whole, and either reads back
// its entries in order.
TEST( PackedSparseMatrix , RowsPackWhileTheirOffsetsFitSixteenBits )
{
	PackedSparseMatrix< float , 27 > m;
	m.resize( 32770 );
	struct Case { std::size_t row; std::vector< Entry > entries; bool packed; };
	const std::vector< Case > cases =
	{
		{ 0 , { { 0 , 2.f } , { 32767 , -1.f } } , true } ,
		{ 1 , { { 1 , 2.f } , { 32769 , -1.f } } , false } ,
		{ 32768 , { { 32768 , 3.f } , { 0 , 0.5f } } , true } ,
		{ 32769 , { { 32769 , 3.f } , { 5 , 0.5f } , { 0 , 0.25f } } , false } ,
		{ 7 , { { -20 , 1.f } , { 7 , 4.f } } , true } ,
		{ 9 , { { std::numeric_limits< int >::max() , 1.f } , { std::numeric_limits< int >::min() , 4.f } } , false } ,
		{ 11 , {} , true } ,
	};
	for( const Case &c : cases ) m.setRow( c.row , c.entries.data() , c.entries.size() );
	for( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "row " << c.row );
		EXPECT_EQ( m.packed( c.row ) , c.packed );
		EXPECT_EQ( m.rowSize( c.row ) , c.entries.size() );
		EXPECT_EQ( m.rowBytes( c.row ) , c.entries.size()*( c.packed ? 6u : 8u ) );
		EXPECT_EQ( m.firstValue( c.row ) , c.entries.empty() ? 0.f : c.entries[0].value );
		std::vector< Entry > read;
		ForEachRowEntry( m , c.row , [&]( long long column , float value ){ read.push_back( { (int)column , value } ); } );
		ASSERT_EQ( read.size() , c.entries.size() );
		for( std::size_t k=0 ; k<read.size() ; k++ ) EXPECT_TRUE( read[k].column==c.entries[k].column && read[k].value==c.entries[k].value ) << "entry " << k;
	}
	// Rows never set are empty; a resize empties every row and keeps the arrays.
	EXPECT_EQ( m.rowSize( 2 ) , 0u );
	m.resize( 12 );
	for( std::size_t r=0 ; r<12 ; r++ ) EXPECT_EQ( m.rowSize( r ) , 0u );
}

// Relaxing packed rows, four at a time and in parallel pieces, is bitwise the
// general form's sweeps and one row after the other, with packed and whole
// rows mixed in one colour; the residual sums read the same entries.
TEST( PackedSparseMatrix , SweepsAndResidualsEqualTheGeneralForm )
{
	SorvaneTest::ThreadPoolSettings settings;
	ThreadPool::parallelType = ThreadPool::OpenMP;
	const std::size_t C = 3 , Far = 70000;
	for( std::size_t n : { 1u , 5u , 13u , 70u , 900u } ) for( unsigned int threads : { 1u , 8u } )
	{
		std::mt19937 rng( static_cast< unsigned int >( n+threads ) );
		std::uniform_real_distribution< float > u( -1 , 1 );
		std::uniform_int_distribution< std::size_t > length( 0 , 20 ) , column( 0 , n-1 ) , farColumn( n , n+Far-1 ) , kind( 0 , 9 );
		// Row i has colour i mod C and reads its own unknown, other colours' and
		// unknowns past the rows (some beyond 16 bits of offset).
		SparseMatrix< float , int , 27 > general;
		PackedSparseMatrix< float , 27 > packed;
		general.resize( n ) , packed.resize( n );
		std::vector< std::vector< std::size_t > > colours( C );
		std::size_t wide = 0;
		for( std::size_t i=0 ; i<n ; i++ )
		{
			std::vector< Entry > e{ { (int)i , 8.f + u( rng ) } };
			const bool far = kind( rng )<3;
			for( std::size_t k=length( rng ) ; k>0 && e.size()<27 ; k-- )
			{
				const std::size_t j = far && kind( rng )<2 ? farColumn( rng ) : column( rng );
				if( j>=n || j%C!=i%C ) e.push_back( { (int)j , u( rng ) } );
			}
			SetRow( general , i , e );
			packed.setRow( i , e.data() , e.size() );
			wide += !packed.packed( i );
			colours[i%C].push_back( i );
		}
		if( n>=70 ){ EXPECT_GT( wide , 0u ); EXPECT_LT( wide , n ); }
		std::vector< float > diagR( n ) , b( n ) , x( n+Far );
		general.setDiagonalR( diagR.data() );
		for( std::size_t i=0 ; i<n ; i++ ) b[i] = u( rng );
		for( float &v : x ) v = u( rng );
		const std::vector< float > expect = NaiveColourSweeps( general , colours , diagR , b , x );
		std::vector< float > viaGeneral = x;
		ThreadPool::threadCount = threads;
		general.gsIteration( colours , diagR.data() , b.data() , viaGeneral.data() , true );
		general.gsIteration( colours , diagR.data() , b.data() , viaGeneral.data() , false );
		for( bool forward : { true , false } )
		{
			std::vector< GaussSeidelPass< PackedSparseMatrix< float , 27 > , float > > passes;
			AppendGaussSeidelSweep( passes , packed , colours , diagR.data() , b.data() , x.data() , forward );
			RunGaussSeidelPasses( passes );
		}
		for( std::size_t i=0 ; i<n ; i++ )
		{
			ASSERT_EQ( x[i] , expect[i] ) << "rows " << n << " threads " << threads << " row " << i;
			ASSERT_EQ( viaGeneral[i] , expect[i] ) << "rows " << n << " threads " << threads << " row " << i;
		}
		double rp = 0 , rg = 0 , bp = 0 , bg = 0;
		const auto dot = []( float p , float q ){ return p*q; };
		SolverDetail::ResidualRowSums( packed , 0 , n , x.data() , b.data() , dot , &bp , rp );
		SolverDetail::ResidualRowSums( general , 0 , n , x.data() , b.data() , dot , &bg , rg );
		EXPECT_EQ( rp , rg );
		EXPECT_EQ( bp , bg );
		// Two bytes an entry fewer in packed rows.
		std::size_t packedEntries = 0;
		for( std::size_t i=0 ; i<n ; i++ ) if( packed.packed( i ) ) packedEntries += packed.rowSize( i );
		EXPECT_EQ( SolverDetail::RelaxedRowBytes( packed , 0 , n ) , SolverDetail::RelaxedRowBytes( general , 0 , n ) - 2*packedEntries );
	}
}

TEST( SparseMatrix , FixedFormReusesItsBlock )
{
	SparseMatrix< float , int , 27 > m;
	m.resize( 10 );
	const Entry *block = m.begin( 0 );
	SetRow( m , 3 , std::vector< Entry >( 27 , Entry{ 1 , 2.f } ) );
	EXPECT_EQ( m.rowSize( 3 ) , 27u );
	m.resize( 4 );
	EXPECT_EQ( m.reservedRows , 10u );
	EXPECT_EQ( m.rows() , 4u );
	EXPECT_EQ( m.rowSize( 3 ) , 0u );
	m.resize( 10 );
	EXPECT_EQ( m.begin( 0 ) , block );
	for( std::size_t r=0 ; r<10 ; r++ ) EXPECT_EQ( m.rowSize( r ) , 0u );
	m.resize( 11 );
	EXPECT_EQ( m.reservedRows , 11u );

	// Room reserved ahead: resizes up to it keep the block; growing empties the matrix.
	SetRow( m , 10 , { { 0 , 1.f } } );
	m.reserve( 5 );
	EXPECT_EQ( m.reservedRows , 11u );
	EXPECT_EQ( m.rows() , 11u );
	EXPECT_EQ( m.rowSize( 10 ) , 1u );
	m.reserve( 40 );
	EXPECT_EQ( m.reservedRows , 40u );
	EXPECT_EQ( m.rows() , 0u );
	const Entry *reserved = m.begin( 0 );
	for( std::size_t count : { 40u , 1u , 0u , 39u } )
	{
		m.resize( count );
		EXPECT_EQ( m.begin( 0 ) , reserved );
		EXPECT_EQ( m.reservedRows , 40u );
		for( std::size_t r=0 ; r<count ; r++ ) EXPECT_EQ( m.rowSize( r ) , 0u );
		if( count ) SetRow( m , count-1 , std::vector< Entry >( 27 , Entry{ 2 , 3.f } ) );
	}

	// Arrays of fixed-form matrices start empty.
	std::vector< SparseMatrix< float , int , 125 > > window( 3 );
	for( auto &w : window ) EXPECT_EQ( w.rows() , 0u );
}

TEST( SparseMatrix , RowsOfTheUnboundedForm )
{
	Matrix m;
	m.resize( 3 );
	m.setRowSize( 1 , 4 );
	for( const Entry *e=m.begin( 1 ) ; e!=m.end( 1 ) ; e++ ){ EXPECT_EQ( e->column , 0 ) ; EXPECT_EQ( e->value , 0.f ); }
	m.setRowSize( 1 , 0 );
	EXPECT_EQ( m.begin( 1 ) , nullptr );
	EXPECT_EQ( m.rowSize( 1 ) , 0u );

	// A move hands the rows over.
	SetRow( m , 2 , { { 2 , 5.f } } );
	Matrix n = std::move( m );
	EXPECT_EQ( n.rows() , 3u );
	EXPECT_EQ( n.begin( 2 )->value , 5.f );
	EXPECT_EQ( m.rows() , 0u );
}

TEST( SparseMatrix , PooledRows )
{
	// Rows from two threads' pools, long enough to need several blocks, a row
	// given a separate array again, a pooled row replacing a separate one, a
	// move, a rebuild and the transpose: every row keeps its own entries (and
	// the sanitiser builds see every array released once).
	Matrix m;
	const std::size_t rows = 2000;
	m.resize( rows );
	m.setRowSize( 5 , 2 );
	m.preparePools( 2 );
	auto fill = [&]( std::size_t r ){ Entry *e = m.setPooledRowSize( r , r%7 , r%2 ) ; for( std::size_t k=0 ; k<r%7 ; k++ ) e[k] = { (int)k , float( r*10+k ) }; };
	for( std::size_t r=0 ; r<rows ; r++ ) fill( r );
	m.setRowSize( 3 , 1 );
	m[3][0] = { 0 , -1.f };
	fill( 5 );
	EXPECT_EQ( m.setPooledRowSize( 4 , 0 , 1 ) , nullptr );
	Matrix n = std::move( m );
	for( std::size_t r=0 ; r<rows ; r++ )
	{
		const std::size_t size = r==3 ? 1 : r==4 ? 0 : r%7;
		ASSERT_EQ( n.rowSize( r ) , size ) << r;
		if( r==3 ){ EXPECT_EQ( n.begin( r )->value , -1.f ); continue; }
		for( std::size_t k=0 ; k<size ; k++ ){ EXPECT_EQ( n.begin( r )[k].column , (int)k ) ; EXPECT_EQ( n.begin( r )[k].value , float( r*10+k ) ); }
	}
	const Matrix t = n.transpose( 7 );
	const auto dn = Dense( n , 7 ) , dt = Dense( t , rows );
	for( std::size_t r=0 ; r<rows ; r++ ) for( std::size_t c=0 ; c<7 ; c++ ) EXPECT_EQ( (float)dt[c][r] , (float)dn[r][c] );
	// A rebuild drops the pools; they can be prepared again.
	n.resize( 2 );
	n.preparePools( 1 );
	n.setPooledRowSize( 1 , 3 , 0 )[2] = { 1 , 4.f };
	EXPECT_EQ( n.begin( 1 )[2].value , 4.f );
}

TEST( SparseMatrix , TransposeAndProduct )
{
	std::mt19937 rng( 5 );
	Matrix a = RandomMatrix( 12 , 9 , rng ) , b = RandomMatrix( 9 , 7 , rng );
	SetRow( a , 0 , { { 8 , 1.f } } );	// largest column 8
	const Matrix t = a.transpose( 9 );
	EXPECT_EQ( t.rows() , 9u );
	const auto da = Dense( a , 9 ) , dt = Dense( t , 12 );
	for( std::size_t r=0 ; r<12 ; r++ ) for( std::size_t c=0 ; c<9 ; c++ ) EXPECT_EQ( (float)dt[c][r] , (float)da[r][c] );
	// Transposing twice lists every row by ascending column.
	const Matrix tt = t.transpose( 12 );
	for( std::size_t r=0 ; r<12 ; r++ )
	{
		EXPECT_EQ( tt.rowSize( r ) , a.rowSize( r ) );
		EXPECT_TRUE( std::is_sorted( tt.begin( r ) , tt.end( r ) , []( const Entry &x , const Entry &y ){ return x.column<y.column; } ) );
	}

	const Matrix p = a * b;
	const auto db = Dense( b , 7 ) , dp = Dense( p , 7 );
	for( std::size_t r=0 ; r<12 ; r++ ) for( std::size_t c=0 ; c<7 ; c++ )
	{
		double s = 0;
		for( std::size_t k=0 ; k<9 ; k++ ) s += da[r][k]*db[k][c];
		EXPECT_NEAR( dp[r][c] , s , 1e-5 );
	}

	// Cancelling products keep their zero entry; an empty left factor gives empty rows.
	Matrix x , y;
	x.resize( 1 ) , y.resize( 2 );
	SetRow( x , 0 , { { 0 , 1.f } , { 1 , 1.f } } );
	SetRow( y , 0 , { { 0 , 2.f } } );
	SetRow( y , 1 , { { 0 , -2.f } } );
	const Matrix z = x * y;
	ASSERT_EQ( z.rowSize( 0 ) , 1u );
	EXPECT_EQ( z.begin( 0 )->value , 0.f );
	Matrix empty;
	empty.resize( 3 );
	const Matrix e = empty * y;
	EXPECT_EQ( e.rows() , 3u );
	for( std::size_t r=0 ; r<3 ; r++ ) EXPECT_EQ( e.rowSize( r ) , 0u );
	EXPECT_EQ( empty.transpose( 0 ).rows() , 0u );
	EXPECT_EQ( empty.transpose( 4 ).rows() , 4u );
}

namespace
{
	using Fixed27 = SparseMatrix< float , int , 27 >;
	using Fixed125 = SparseMatrix< float , int , 125 >;
	template< typename M > void OutOfBoundsRow( void ){ M m ; m.resize( 2 ) ; m.setRowSize( 2 , 1 ); }
	template< typename M , std::size_t N > void OversizedRow( void ){ M m ; m.resize( 1 ) ; m.setRowSize( 0 , N ) ; m.setRowSize( 0 , N+1 ); }
	void ShortTranspose( void ){ Matrix m ; m.resize( 1 ) ; SetRow( m , 0 , { { 4 , 1.f } } ) ; m.transpose( 5 ) ; m.transpose( 4 ); }
	void MismatchedProduct( void )
	{
		Matrix a , b;
		a.resize( 2 );
		b.resize( 2 );
		SetRow( a , 0 , { { 2 , 1.f } } );
		SetRow( b , 1 , { { 4 , 1.f } } );
		Matrix c = a * b;
	}
}

TEST( SparseMatrixDeathTest , SizeChecks )
{
	EXPECT_EXIT( OutOfBoundsRow< Matrix >() , testing::ExitedWithCode( 1 ) , "\\[ERROR\\][^\n]*\n +Sorvane::SparseMatrix<float,int,0>::setRowSize\n +Row is out of bounds: 0 <= 2 < 2" );
	EXPECT_EXIT( OutOfBoundsRow< Fixed27 >() , testing::ExitedWithCode( 1 ) , "Sorvane::SparseMatrix<float,int,27>::setRowSize\n +Row is out of bounds: 0 <= 2 < 2" );
	EXPECT_EXIT( OutOfBoundsRow< Fixed125 >() , testing::ExitedWithCode( 1 ) , "Sorvane::SparseMatrix<float,int,125>::setRowSize\n +Row is out of bounds: 0 <= 2 < 2" );
	EXPECT_EXIT( ( OversizedRow< Fixed27 , 27 >() ) , testing::ExitedWithCode( 1 ) , "Sorvane::SparseMatrix<float,int,27>::setRowSize\n +Row size larger than max row size: 28 < 27" );
	EXPECT_EXIT( ( OversizedRow< Fixed125 , 125 >() ) , testing::ExitedWithCode( 1 ) , "Sorvane::SparseMatrix<float,int,125>::setRowSize\n +Row size larger than max row size: 126 < 125" );
	EXPECT_EXIT( ( []{ PackedSparseMatrix< float , 27 > m ; m.resize( 2 ) ; const Entry e[28] = {} ; m.setRow( 1 , e , 28 ); }() ) , testing::ExitedWithCode( 1 ) , "Row size larger than max row size: 28 < 27" );
	EXPECT_EXIT( ( []{ PackedSparseMatrix< float , 27 > m ; m.resize( 2 ) ; m.setRow( 2 , nullptr , 0 ); }() ) , testing::ExitedWithCode( 1 ) , "Row is out of bounds: 0 <= 2 < 2" );
	EXPECT_EXIT( ShortTranspose() , testing::ExitedWithCode( 1 ) , "Sorvane::SparseMatrix<float,int,0>::transpose\n +Prescribed output dimension too low: 4 < 5" );
	EXPECT_EXIT( MismatchedProduct() , testing::ExitedWithCode( 1 ) , "Sorvane::SparseMatrix<float,int,0>::operator \\*\n +Matrix sizes do not support multiplication 2 x 3 \\* 2 x 5" );
}
