// Whole reconstructions through the solve: the progress lines a verbose run
// prints (which, in which order, in which form) and the silence of a quiet
// one, the iso-value against a brute-force evaluation, the auxiliary-data
// field against the input points of each cell, and the fatal error of a run
// without samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "test_reconstructor_solve_util.h"
#include "test_samples_util.h"
#include "test_envelope_util.h"
#include "test_thread_util.h"

using namespace SorvaneTest;
using Sorvane::Reconstructor::ProgressLine;
using Color = Sorvane::Point< float , 3 >;

namespace
{
	std::vector< std::string > Lines( const std::string &text )
	{
		std::vector< std::string > lines;
		std::istringstream stream( text );
		for( std::string line ; std::getline( stream , line ) ; ) lines.push_back( line );
		return lines;
	}

	// The progress line a printed line starts with, if any.
	const Sorvane::Reconstructor::ProgressLineInfo *LabelOf( const std::string &line )
	{
		for( const auto &info : Sorvane::Reconstructor::ProgressLines ) if( line.rfind( info.text , 0 )==0 ) return &info;
		return nullptr;
	}

	// What follows the label, as a pattern.
	std::string TailPattern( ProgressLine line )
	{
		const std::string real = "-?[0-9.]+(e[-+][0-9]+)?" , count = "[0-9]+" , fixed = "[0-9]+\\.[0-9]";
		switch( line )
		{
			case ProgressLine::InputPoints: return count + " / " + count;
			case ProgressLine::PointDepth: return real + " / " + real + " / " + real;
			case ProgressLine::NodeCounts: return count + " / " + count + " / " + count + " / " + count;
			case ProgressLine::MemoryUsage: return real + " MB";
			case ProgressLine::IsoValue: return real + " = " + real + " / " + real;
			default: return fixed + " \\(s\\), " + fixed + " \\(MB\\) / " + fixed + " \\(MB\\)";
		}
	}

	Color SampleColor( std::size_t i ){ return Color( float( i%7 )*30.f , float( i%5 )*50.f , float( i%11 )*20.f ); }
	std::vector< Color > Colors( std::size_t n ){ std::vector< Color > c ; for( std::size_t i=0 ; i<n ; i++ ) c.push_back( SampleColor( i ) ) ; return c; }

	const Point3 Centre( 0.5f , 0.5f , 0.5f );
}

// Every combination of envelope, colours and screening: exactly the table's
// lines, in its order, each in its form; only the solver's own report lies
// between the memory line and the solve line.
TEST( ReconstructionSolve , ProgressLinesOfAVerboseRun )
{
	const OrientedSamples sphere = SphereSamples( 1500 , Centre , 0.3 , 3 );
	const std::vector< Color > colors = Colors( sphere.size() );
	// Inside the unit cube once the frame maps the samples' box [0.2,0.8] onto its middle.
	const Envelope cube = Mesh( CubeEnvelope( 0.18f , 0.82f ) );
	for( bool envelope : { false , true } ) for( bool aux : { false , true } ) for( float pointWeight : { 0.f , 4.f } )
	{
		const SolveParams params = SmallParams( 5 , pointWeight , true );
		testing::internal::CaptureStdout();
		if( aux ) Reconstruct< 3 , Color >( sphere , params , envelope ? &cube : nullptr , colors , Color() );
		else Reconstruct< 3 >( sphere , params , envelope ? &cube : nullptr );
		const std::vector< std::string > lines = Lines( testing::internal::GetCapturedStdout() );

		std::vector< ProgressLine > printed;
		bool betweenMemoryAndSolve = false;
		for( const std::string &line : lines )
		{
			const auto *info = LabelOf( line );
			if( !info )
			{
				EXPECT_TRUE( betweenMemoryAndSolve ) << "unexpected line: " << line;
				continue;
			}
			printed.push_back( info->line );
			betweenMemoryAndSolve = info->line==ProgressLine::MemoryUsage;
			EXPECT_TRUE( std::regex_match( line.substr( std::string( info->text ).size() ) , std::regex( TailPattern( info->line ) ) ) ) << line;
		}
		EXPECT_EQ( printed , Sorvane::Reconstructor::VerboseProgressLines( envelope , aux , pointWeight ) ) << "envelope " << envelope << " aux " << aux << " point weight " << pointWeight;
	}
}

// A quiet run prints nothing on standard output; a negative value-interpolation
// weight still warns, naming the instance's solve.
TEST( ReconstructionSolve , QuietRunAndNegativeValueWeight )
{
	const OrientedSamples sphere = SphereSamples( 800 , Centre , 0.3 , 5 );
	SolveParams params = SmallParams( 4 , 2.f );
	params.valueInterpolationWeight = -1.f;
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	Reconstruct< 3 , Color >( sphere , params , nullptr , Colors( sphere.size() ) , Color() );
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ( testing::internal::GetCapturedStdout() , "" );

	const std::vector< std::string > lines = Lines( err );
	const std::string indent( 10 , ' ' );
	std::size_t found = 0;
	for( std::size_t i=0 ; i+2<lines.size() ; i++ ) if( lines[i+2]==indent + "Negative value interpolation weight clamped to zero" )
	{
		found++;
		EXPECT_EQ( lines[i].rfind( "[WARNING] " , 0 ) , 0u ) << lines[i];
		EXPECT_NE( lines[i].find( "Reconstructors" ) , std::string::npos ) << lines[i];
		EXPECT_EQ( lines[i+1] , indent + "Sorvane::Reconstructor::Poisson::Solver<float,3,struct Sorvane::UIntPack<3,3,3>,struct Sorvane::Point<float,3> >::Solve" );
	}
	EXPECT_EQ( found , 1u ) << err;
}

// One sample record of weight 2 (two input points in one cell): the iso-value
// is the solution at its position, V = 2 f(p) and W = 2 on the line.
template< unsigned int S >
void ExpectIsoValueOfOneSample( void )
{
	OrientedSamples two;
	const Point3 p( 0.3f , 0.6f , 0.45f );
	two.add( p , Point3( 0.f , 0.f , 1.f ) ) , two.add( p , Point3( 0.f , 0.f , 1.f ) );
	SolveParams params = SmallParams( 4 , 4.f , true );
	params.scale = 0;
	testing::internal::CaptureStdout();
	auto implicit = Reconstruct< S >( two , params , nullptr );
	const std::vector< std::string > lines = Lines( testing::internal::GetCapturedStdout() );
	const double f = EvaluateBruteForce< S >( implicit->tree , implicit->solution , p );
	EXPECT_NEAR( implicit->isoValue , f , 1e-5*( 1 + std::fabs( f ) ) ) << "S " << S;
	ASSERT_FALSE( lines.empty() );
	const std::string &last = lines.back();
	std::smatch m;
	ASSERT_TRUE( std::regex_match( last , m , std::regex( "Iso-Value: (\\S+) = (\\S+) / 2" ) ) ) << last;
	std::ostringstream iso;
	iso << implicit->isoValue;
	EXPECT_EQ( m[1].str() , iso.str() );
	EXPECT_NEAR( std::stod( m[2].str() ) , 2*f , 1e-4*( 1 + std::fabs( f ) ) );
}

TEST( ReconstructionSolve , IsoValueOfOneSample )
{
	ExpectIsoValueOfOneSample< 3 >();
	ExpectIsoValueOfOneSample< 7 >();
}

// The iso-value's sums run over fixed runs of samples: the same bits on 1, 3
// and 8 threads under a dynamic schedule of single iterations (which hands
// samples to threads by timing), within rounding of the plain serial sums,
// and the driver's iso-value is their quotient. The weights (normal lengths,
// with confidence) span twelve decades, so that the double sums round and
// their order shows.
TEST( ReconstructionSolve , IsoValueIndependentOfThreads )
{
	constexpr unsigned int S = 5;
	using Solver = SolverOf< S >;
	OrientedSamples sphere = SphereSamples( 20000 , Centre , 0.3 , 9 );
	UnitRandom random( 4 );
	for( Point3 &n : sphere.normals ) n *= (float)std::pow( 10. , 12.*random() - 6. );
	SolveParams params = SmallParams( 6 , 4.f );
	params.scale = 0 , params.confidence = true;
	ThreadPoolSettings restore;
	Sorvane::ThreadPool::parallelType = Sorvane::ThreadPool::OpenMP;
	Sorvane::ThreadPool::scheduleType = Sorvane::ThreadPool::Dynamic , Sorvane::ThreadPool::chunkSize = 1;
	Sorvane::ThreadPool::threadCount = 4;
	const std::unique_ptr< ImplicitOf< S > > implicit = Reconstruct< S >( sphere , params , nullptr );

	// The sample records again, their nodes those of the solved tree.
	Tree fresh;
	SampleVectorStream<> stream( sphere );
	std::vector< Solver::Stages::Sample > samples;
	std::vector< Solver::SampleData > data;
	Solver::ReadSamples( fresh , stream , params , samples , data );
	ASSERT_GT( samples.size() , 2*Solver::SumChunk );
	for( auto &s : samples ) s.node = implicit->tree.locateLeaf( s.sample.data / s.sample.weight );

	std::vector< Solver::WeightedSums > sums;
	for( unsigned int threads : { 1u , 3u , 8u } )
	{
		Sorvane::ThreadPool::threadCount = threads;
		sums.push_back( Solver::SampleValueSums( implicit->tree , implicit->solution , samples ) );
		EXPECT_EQ( sums.back().values , sums[0].values ) << threads << " threads";
		EXPECT_EQ( sums.back().weights , sums[0].weights ) << threads << " threads";
	}
	EXPECT_EQ( implicit->isoValue , (float)( sums[0].values / sums[0].weights ) );

	// Records of weight 0, negative or NaN count for nothing, wherever they are.
	{
		std::vector< Solver::Stages::Sample > more = samples;
		for( float w : { 0.f , -1.f , std::nanf( "" ) } ) for( std::size_t at : { std::size_t(0) , Solver::SumChunk-1 , more.size()/2 } )
		{
			Solver::Stages::Sample bad = samples[at];
			bad.sample.weight = w;
			more.insert( more.begin() + (std::ptrdiff_t)at , bad );
		}
		const Solver::WeightedSums withBad = Solver::SampleValueSums( implicit->tree , implicit->solution , more );
		EXPECT_EQ( withBad.values , sums[0].values );
		EXPECT_EQ( withBad.weights , sums[0].weights );
	}

	double V = 0 , W = 0;
	{
		Tree::ThreadedEvaluator< S , S , S > evaluator( &implicit->tree , &implicit->solution , 1 );
		for( const auto &s : samples )
		{
			const float w = s.sample.weight;
			W += (double)w , V += (double)( evaluator.value( s.sample.data / w , 0 , s.node ) * w );
		}
	}
	EXPECT_NEAR( sums[0].weights , W , 1e-12*W );
	EXPECT_NEAR( sums[0].values , V , 1e-12*std::fabs( V ) );
}

// No usable sample: the solve stops with a fatal error instead of handing on a
// level that is not a number.
TEST( ReconstructionSolveDeath , NoSampleOfPositiveWeight )
{
	OrientedSamples flat;
	flat.add( Point3( 0.5f , 0.5f , 0.5f ) , Point3( 0.f , 0.f , 0.f ) );
	flat.add( Point3( 0.4f , 0.5f , 0.5f ) , Point3( 0.f , 0.f , 0.f ) );
	SolveParams params = SmallParams( 4 , 4.f );
	params.scale = 0;
	EXPECT_EXIT( Reconstruct< 3 >( flat , params , nullptr ) , testing::ExitedWithCode( 1 ) , "No sample of positive weight" );
}

// The auxiliary-data entry of a cell at local depth l is the sum over the
// input points in that cell of w a (4F)^l (sum) and w (4F)^l (weight); the
// cell of a point at depth l is floor( p 2^l ).
template< class Aux >
void ExpectAuxDataField( const std::vector< Aux > &values , const Aux &zero , float pullFactor )
{
	const OrientedSamples sphere = SphereSamples( values.size() , Centre , 0.3 , 11 );
	SolveParams params = SmallParams( 4 , 0.f );
	params.scale = 0;
	params.dataPullFactor = pullFactor;
	auto implicit = Reconstruct< 3 , Aux >( sphere , params , nullptr , values , zero );
	ASSERT_NE( implicit->auxData , nullptr );
	const Tree &tree = implicit->tree;

	using Key = std::tuple< int , int , int , int >;
	std::map< Key , std::pair< std::vector< double > , double > > expected;
	unsigned int dim = 3;
	if constexpr( std::is_same_v< Aux , Sorvane::Point< float > > ) dim = zero.dim;
	for( std::size_t i=0 ; i<sphere.size() ; i++ ) for( int l=0 ; l<=4 ; l++ )
	{
		const double s = std::pow( 4.*pullFactor , (double)l );
		int c[3];
		for( int d=0 ; d<3 ; d++ ) c[d] = (int)std::floor( (double)sphere.positions[i][d] * ( 1<<l ) );
		auto &e = expected[ Key( l , c[0] , c[1] , c[2] ) ];
		e.first.resize( dim , 0. );
		for( unsigned int k=0 ; k<dim ; k++ ) e.first[k] += values[i][k]*s;
		e.second += s;
	}

	std::size_t checked = 0;
	for( int d=0 ; d<=tree._maxDepth ; d++ ) for( int i=tree.nodesBegin( d ) ; i<tree.nodesEnd( d ) ; i++ )
	{
		const Node *n = tree._sortedNodes.treeNodes[i];
		int l , off[3];
		tree.depthAndOffset( n , l , off );
		const auto *entry = implicit->auxData->find( n );
		const auto it = expected.find( Key( l , off[0] , off[1] , off[2] ) );
		bool inCube = l>=0;
		for( int k=0 ; k<3 ; k++ ) if( off[k]<0 || off[k]>=( 1<<std::max( l , 0 ) ) ) inCube = false;
		if( !inCube ) continue;
		if( it==expected.end() ){ EXPECT_EQ( entry , nullptr ) << "depth " << l ; continue; }
		ASSERT_NE( entry , nullptr ) << "depth " << l;
		EXPECT_NEAR( entry->weight , it->second.second , 1e-6*it->second.second );
		for( unsigned int k=0 ; k<dim ; k++ ) EXPECT_NEAR( entry->data.template get<0>()[k] , it->second.first[k] , 1e-5*it->second.second*255 );
		checked++;
	}
	EXPECT_GE( checked , 8u ) << "the children of the unit cube at least";
}

TEST( ReconstructionSolve , AuxiliaryDataFieldPerCell )
{
	for( float pullFactor : { 1.f , 32.f } ) ExpectAuxDataField( Colors( 600 ) , Color() , pullFactor );
	std::vector< Sorvane::Point< float > > dynamic;
	for( std::size_t i=0 ; i<400 ; i++ ){ Sorvane::Point< float > v( 2 ) ; v[0] = float( i%13 ) , v[1] = -float( i%3 ) ; dynamic.push_back( v ); }
	ExpectAuxDataField( dynamic , Sorvane::Point< float >( 2 ) , 32.f );
}
