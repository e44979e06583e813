// Sample intake: records, weights and sums against an independent cell-key
// oracle, the samples that are dropped (and the one warning for those outside
// the cube), the small closed cases, the auxiliary sums and the renumbering.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Reconstructors.h"
#include "test_reconstructor_util.h"
#include "test_thread_util.h"

using namespace Sorvane;
using SorvaneTest::Point3;
using Tree = FEMTree< 3 , float >;
using Params = Reconstructor::Poisson::SolutionParameters< float >;

namespace
{
	const float NaN = std::numeric_limits< float >::quiet_NaN() , Inf = std::numeric_limits< float >::infinity();

	// Runs one intake in its constructor and keeps everything the tests look at. The records hold
	// pointers to nodes of the tree, so tree and records live together here. AuxData comes from
	// the class, not from deduction, so the constructor can expand it twice: one vector of values
	// and one default per auxiliary type.
	template< class ... AuxData >
	struct Intake
	{
		using Stages = Reconstructor::Poisson::SolverStages< float , 3 , AuxData ... >;
		Tree tree;
		std::vector< NodeAndPointSample< 3 , float > > samples;
		std::vector< typename Stages::SampleData > data;
		std::uint64_t count = 0;
		std::string err;

		// No frame is fitted and the parameters are not repaired: positions are read as unit-cube
		// coordinates, and depth and confidence reach ReadSamples exactly as given.
		Intake( const SorvaneTest::OrientedSamples &input , unsigned int depth , bool confidence , const std::vector< AuxData > & ... aux , const AuxData & ... auxDefault )
		{
			SorvaneTest::SampleVectorStream< AuxData ... > stream( input , aux ... );
			Params params;
			params.depth = depth , params.confidence = confidence;
			// GoogleTest allows one stderr capture at a time, so this one has to end before the
			// next Intake is built.
			testing::internal::CaptureStderr();
			count = Stages::ReadSamples( tree , stream , params , samples , data , auxDefault ... );
			err = testing::internal::GetCapturedStderr();
			EXPECT_EQ( stream.next , 0u ) << "the stream is left rewound";
		}
		// The record's cell at its local depth.
		std::tuple< int , int , int , int > cell( std::size_t i ) const
		{
			int d , off[3];
			tree.depthAndOffset( samples[i].node , d , off );
			return { d , off[0] , off[1] , off[2] };
		}
	};

	// The cell of depth D holding p, computed from p alone: floor(p 2^D), except
	// that a point on a cell's lower face belongs to the cell below (the cells'
	// faces are their parents' centres), and 0 stays in cell 0.
	int CellKey( float p , unsigned int D )
	{
		// Scaling a float by a power of two is exact in double, so the comparison of f with x
		// below detects a point on a face without a tolerance.
		const double x = (double)p * (double)( 1u<<D );
		const double f = std::floor( x );
		// At D = 4, p = 0.51 gives x = 8.16 and cell 8, while p = 0.5 gives exactly 8 and so cell
		// 7. The same step puts p = 1 into cell 15, the last one, instead of a cell 16 that does
		// not exist.
		return static_cast< int >( f==x && x>0 ? f-1 : f );
	}

	// The sum of squares is formed in float on purpose: a finite normal of length 3e19 squares to
	// 9e38, beyond the largest float, and counts as unusable. A NaN component fails s>0.
	bool Usable( Point3 n ){ const float s = n[0]*n[0] + n[1]*n[1] + n[2]*n[2] ; return s>0 && std::isfinite( s ); }
	// Both faces belong to the cube. The range test is negated as a whole because comparisons with
	// NaN are false, so a NaN coordinate ends up outside.
	bool InCube( Point3 p ){ for( int d=0 ; d<3 ; d++ ) if( !( p[d]>=0 && p[d]<=1 ) ) return false ; return true; }
}

TEST( SampleIntake , RecordsMatchAnIndependentCellKeyOracle )
{
	// Samples around and beyond the cube, with every kind of unusable normal.
	SorvaneTest::UnitRandom random( 3 );
	SorvaneTest::OrientedSamples input;
	for( int i=0 ; i<4000 ; i++ )
	{
		// With random() in the unit interval, x and y run from -0.1 to 1.1 and z from 0.35 to
		// 0.65, so z never takes a sample out of the cube.
		Point3 p( (float)( 1.2*random()-0.1 ) , (float)( 1.2*random()-0.1 ) , (float)( 0.3*random()+0.35 ) );
		Point3 n( (float)( 2*random()-1 ) , (float)( 2*random()-1 ) , (float)( 2*random()-1 ) );
		// The cycle of 41 spoils five residues, 98 samples each out of 4000. Cases 0, 1, 2 and 4
		// make the normal unusable; case 3 leaves the normal alone and makes the position count as
		// outside, so the warning checked below always has something to report.
		switch( i%41 ){ case 0: n = Point3() ; break ; case 1: n[1] = NaN ; break ; case 2: n[2] = Inf ; break ; case 3: p[0] = NaN ; break ; case 4: n = Point3( 1e30f , 0.f , 0.f ) ; break ; }
		input.add( p , n );
	}
	for( bool confidence : { false , true } ) for( unsigned int depth : { 0u , 3u , 6u } )
	{
		struct Expected { float weight = 0 ; Point3 position , normal; };
		std::map< std::tuple< int , int , int , int > , Expected > oracle;
		std::uint64_t accepted = 0 , outside = 0;
		for( std::size_t i=0 ; i<input.size() ; i++ )
		{
			const Point3 p = input.positions[i] , n = input.normals[i];
			// The normal is tested before the position: a sample with an unusable normal is
			// dropped silently even when it also lies outside the cube, and must not enter the
			// outside count.
			if( !Usable( n ) ) continue;
			if( !InCube( p ) ){ outside++ ; continue; }
			accepted++;
			const float length = (float)std::sqrt( n[0]*n[0] + n[1]*n[1] + n[2]*n[2] );
			const float w = confidence ? length : 1.f;
			Expected &e = oracle[ { (int)depth , CellKey( p[0] , depth ) , CellKey( p[1] , depth ) , CellKey( p[2] , depth ) } ];
			// Sums, not means. With confidence the division by the length and the weight cancel,
			// so the raw normals are added; without it unit normals are added.
			e.weight += w , e.position += p*w , e.normal += ( n/length )*w;
		}
		Intake<> intake( input , depth , confidence );
		const std::string label = std::string( confidence ? "confidence" : "unit weights" ) + " at depth " + std::to_string( depth );
		EXPECT_EQ( intake.count , accepted ) << label;
		ASSERT_EQ( intake.samples.size() , oracle.size() ) << label;
		ASSERT_EQ( intake.data.size() , intake.samples.size() ) << label;
		EXPECT_LE( intake.samples.size() , intake.count ) << label;
		// Equal sizes, no key seen twice and no key unknown to the oracle together make records
		// and cells match one to one, in whatever order the records come.
		std::map< std::tuple< int , int , int , int > , int > seen;
		for( std::size_t i=0 ; i<intake.samples.size() ; i++ )
		{
			const auto key = intake.cell( i );
			EXPECT_EQ( seen[key]++ , 0 ) << label << ": two records of one node";
			ASSERT_TRUE( oracle.count( key ) ) << label;
			const Expected &e = oracle[key];
			// Rounding errors grow with the number of summed samples, so the bound follows the
			// weight: a cell of weight 2000 may differ by 0.2. The normal sum is measured against
			// the weight too, since its own length can shrink by cancellation.
			const float tolerance = 1e-4f * std::max( 1.f , e.weight );
			EXPECT_GT( intake.samples[i].sample.weight , 0.f );
			EXPECT_NEAR( intake.samples[i].sample.weight , e.weight , tolerance ) << label;
			for( int d=0 ; d<3 ; d++ )
			{
				EXPECT_NEAR( intake.samples[i].sample.data[d] , e.position[d] , tolerance ) << label;
				EXPECT_NEAR( intake.data[i].first[d] , e.normal[d] , tolerance ) << label;
			}
		}
		// Dropped for their position: counted and reported once.
		const std::vector< std::string > warnings = SorvaneTest::WarningMessages( intake.err );
		ASSERT_EQ( warnings.size() , 1u ) << intake.err;
		EXPECT_EQ( warnings[0] , "Dropped samples outside the unit cube: " + std::to_string( outside ) );
	}
}

TEST( SampleIntake , BoundariesAndUnusableNormals )
{
	const Point3 up( 0.f , 0.f , 1.f );
	// Two flags, because a sample can be neither taken nor outside: an unusable normal is dropped
	// without a warning.
	struct Case { const char *name ; Point3 p , n ; bool taken ; bool outside; };
	const std::vector< Case > cases =
	{
		{ "origin" , Point3( 0.f , 0.f , 0.f ) , up , true , false } ,
		{ "far corner" , Point3( 1.f , 1.f , 1.f ) , up , true , false } ,
		{ "just beyond the cube" , Point3( 1.0001f , 0.5f , 0.5f ) , up , false , true } ,
		{ "just below the cube" , Point3( 0.5f , -1e-7f , 0.5f ) , up , false , true } ,
		{ "NaN position" , Point3( 0.5f , NaN , 0.5f ) , up , false , true } ,
		{ "infinite position" , Point3( Inf , 0.5f , 0.5f ) , up , false , true } ,
		{ "zero normal" , Point3( 0.5f , 0.5f , 0.5f ) , Point3() , false , false } ,
		{ "NaN normal" , Point3( 0.5f , 0.5f , 0.5f ) , Point3( NaN , 0.f , 0.f ) , false , false } ,
		{ "infinite normal" , Point3( 0.5f , 0.5f , 0.5f ) , Point3( 0.f , -Inf , 0.f ) , false , false } ,
		{ "normal whose square overflows" , Point3( 0.5f , 0.5f , 0.5f ) , Point3( 0.f , 0.f , 3e19f ) , false , false } ,
		{ "zero normal outside" , Point3( 2.f , 0.5f , 0.5f ) , Point3() , false , false } ,
	};
	for( const Case &c : cases )
	{
		// A fresh input and tree for each case tie the count and the warning to this one sample.
		SorvaneTest::OrientedSamples input;
		input.add( c.p , c.n );
		Intake<> intake( input , 4 , false );
		EXPECT_EQ( intake.count , c.taken ? 1u : 0u ) << c.name;
		EXPECT_EQ( intake.samples.size() , c.taken ? 1u : 0u ) << c.name;
		EXPECT_EQ( SorvaneTest::WarningMessages( intake.err ).size() , c.outside ? 1u : 0u ) << c.name << ": " << intake.err;
		if( c.taken )
		{
			const auto [ d , x , y , z ] = intake.cell( 0 );
			EXPECT_EQ( d , 4 ) << c.name;
			// For the origin the expected index is 0 on every axis, for the far corner 15.
			EXPECT_EQ( x , CellKey( c.p[0] , 4 ) ) << c.name;
			EXPECT_EQ( y , CellKey( c.p[1] , 4 ) ) << c.name;
			EXPECT_EQ( z , CellKey( c.p[2] , 4 ) ) << c.name;
		}
	}
}

TEST( SampleIntake , MergedRecordsInOneNode )
{
	// At depth 5 both points fall into cell (16,16,16): the coordinates times 32 lie between 16.32
	// and 16.8.
	const Point3 p1( 0.51f , 0.52f , 0.52f ) , p2( 0.515f , 0.525f , 0.525f );
	{
		SorvaneTest::OrientedSamples input;
		input.add( p1 , Point3( 0.f , 2.f , 0.f ) );
		input.add( p2 , Point3( 1.f , 0.f , 0.f ) );
		Intake<> intake( input , 5 , false );
		ASSERT_EQ( intake.samples.size() , 1u );
		EXPECT_EQ( intake.count , 2u );
		// Without confidence both samples weigh 1 and their normals are scaled to unit length, so
		// the length 2 of the first leaves no trace in the sums. The results are exact, hence
		// plain equality.
		EXPECT_EQ( intake.samples[0].sample.weight , 2.f );
		EXPECT_EQ( intake.samples[0].sample.data , p1 + p2 );
		EXPECT_EQ( intake.data[0].first , Point3( 1.f , 1.f , 0.f ) );
	}
	{
		// With confidence the weights are the lengths as read: 3 and 1.
		SorvaneTest::OrientedSamples input;
		input.add( p1 , Point3( 0.f , 3.f , 0.f ) );
		input.add( p2 , Point3( 0.f , 0.f , -1.f ) );
		Intake<> intake( input , 5 , true );
		ASSERT_EQ( intake.samples.size() , 1u );
		EXPECT_EQ( intake.samples[0].sample.weight , 4.f );
		// Compared within a few units in the last place, because the weighted sum may be rounded
		// differently here and in the intake.
		for( int d=0 ; d<3 ; d++ ) EXPECT_FLOAT_EQ( intake.samples[0].sample.data[d] , 3.f*p1[d] + p2[d] );
		EXPECT_EQ( intake.data[0].first , Point3( 0.f , 3.f , -1.f ) );
	}
	{
		// Opposite normals cancel; the weight stays.
		SorvaneTest::OrientedSamples input;
		input.add( p1 , Point3( 0.f , 0.f , 1.f ) );
		input.add( p2 , Point3( 0.f , 0.f , -1.f ) );
		Intake<> intake( input , 5 , false );
		ASSERT_EQ( intake.samples.size() , 1u );
		EXPECT_EQ( intake.samples[0].sample.weight , 2.f );
		// Normals are screened sample by sample, not after summing, so a record can have a zero
		// normal sum and a positive weight.
		EXPECT_EQ( intake.data[0].first , Point3() );
	}
	{
		// Depth 0: everything in the unit-cube node itself.
		SorvaneTest::OrientedSamples input = SorvaneTest::SphereSamples( 50 , Point3( 0.5f , 0.5f , 0.5f ) , 0.3 );
		Intake<> intake( input , 0 , false );
		ASSERT_EQ( intake.samples.size() , 1u );
		// The record points at the unit cube's own node, from which the serial reference further
		// down also starts its insertion.
		EXPECT_EQ( intake.samples[0].node , intake.tree._spaceRoot );
		EXPECT_EQ( intake.samples[0].sample.weight , 50.f );
	}
	{
		SorvaneTest::OrientedSamples none;
		Intake<> intake( none , 6 , false );
		EXPECT_EQ( intake.count , 0u );
		EXPECT_TRUE( intake.samples.empty() && intake.data.empty() );
		// With no samples there is no warning about zero dropped ones either.
		EXPECT_TRUE( intake.err.empty() );
	}
}

TEST( SampleIntake , AuxiliaryDataAreSummedWithTheWeights )
{
	// At depth 4 the first two points share cell 3 on every axis (3.2 and 3.216), and the third is
	// alone in cell 12. The normals' lengths make the weights 2, 1 and 4 under confidence.
	const Point3 p1( 0.2f , 0.2f , 0.2f ) , p2( 0.201f , 0.2f , 0.2f ) , p3( 0.8f , 0.8f , 0.8f );
	SorvaneTest::OrientedSamples input;
	input.add( p1 , Point3( 2.f , 0.f , 0.f ) );
	input.add( p2 , Point3( 0.f , 1.f , 0.f ) );
	input.add( p3 , Point3( 0.f , 0.f , 4.f ) );
	{
		const std::vector< Point3 > colours = { Point3( 10.f , 20.f , 30.f ) , Point3( 1.f , 2.f , 3.f ) , Point3( 5.f , 5.f , 5.f ) };
		Intake< Point3 > intake( input , 4 , true , colours , Point3() );
		ASSERT_EQ( intake.samples.size() , 2u );
		// 2*(10,20,30) + 1*(1,2,3) = (21,42,63); the lone third sample gives 4*(5,5,5).
		EXPECT_EQ( intake.data[0].rest.first.first , Point3( 21.f , 42.f , 63.f ) );
		EXPECT_EQ( intake.data[1].rest.first.first , Point3( 20.f , 20.f , 20.f ) );
	}
	{
		using Dynamic = Point< float >;
		auto make = []( float a , float b ){ Dynamic v( 2 ) ; v[0] = a , v[1] = b ; return v; };
		const std::vector< Dynamic > values = { make( 1.f , -1.f ) , make( 3.f , 0.5f ) , make( 7.f , 8.f ) };
		// The length of a dynamic vector is known only at run time, so the default passed here
		// carries the dimension 2. Without confidence the weights are 1 and the first record sums
		// to (1+3, -1+0.5).
		Intake< Dynamic > intake( input , 4 , false , values , Dynamic( 2 ) );
		ASSERT_EQ( intake.samples.size() , 2u );
		const Dynamic &a = intake.data[0].rest.first.first , &b = intake.data[1].rest.first.first;
		ASSERT_EQ( a.dim , 2u );
		EXPECT_EQ( a[0] , 4.f );
		EXPECT_EQ( a[1] , -0.5f );
		EXPECT_EQ( b[0] , 7.f );
		EXPECT_EQ( b[1] , 8.f );
	}
}

TEST( SampleIntake , NodesAreRenumberedInPreOrder )
{
	SorvaneTest::OrientedSamples input = SorvaneTest::SphereSamples( 3000 , Point3( 0.5f , 0.5f , 0.5f ) , 0.4 );
	Intake<> intake( input , 5 , false );
	// An independent pre-order walk: a node, then its children's subtrees in child order.
	int expected = 0;
	bool inOrder = true;
	// A lambda cannot name itself, so it receives itself as its first argument to recurse.
	auto walk = [&]( auto &&self , const Tree::FEMTreeNode *node ) -> void
	{
		// The counter advances on a mismatch too, so after the walk it still equals the number of
		// nodes visited, which the checks below rely on.
		if( node->nodeData.nodeIndex!=expected++ ) inOrder = false;
		if( const Tree::FEMTreeNode *c = node->children.load() ) for( unsigned int i=0 ; i<Tree::ChildCount ; i++ ) self( self , c+i );
	};
	walk( walk , &intake.tree._root );
	EXPECT_TRUE( inOrder );
	EXPECT_EQ( (std::size_t)expected , intake.tree.countAllNodes() );
	EXPECT_EQ( intake.tree._nodeCount.load() , expected );
	// Every record sits at the sample depth.
	for( std::size_t i=0 ; i<intake.samples.size() ; i++ ) EXPECT_EQ( std::get< 0 >( intake.cell( i ) ) , 5 );
}

TEST( SampleIntake , FrameThenIntakeAsTheDriverRunsThem )
{
	// A sphere far from the origin, normals of length 2 read with confidence:
	// the frame's similarity keeps normal lengths, so every sample weighs 2.
	const Point3 centre( 120.f , -40.f , 7.f );
	const double radius = 25.;
	SorvaneTest::OrientedSamples input = SorvaneTest::SphereSamples( 20000 , centre , radius , 5 );
	for( Point3 &n : input.normals ) n *= 2.f;
	SorvaneTest::SampleVectorStream<> stream( input );
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 >;
	Params params;
	params.confidence = true , params.depth = 6;
	Tree tree;
	FixedMatrix< float , 4 > unitCubeToInput;
	const FixedMatrix< float , 4 > modelToUnitCube = Stages::FitFrame( stream , params , unitCubeToInput );
	// FitFrame has already read the same stream once for the extents; this wrapper applies the
	// resulting matrix to a second reading, which therefore needs the stream back at its start.
	Reconstructor::TransformedInputOrientedSampleStream< float , 3 > unitCubeStream( modelToUnitCube , stream );
	std::vector< NodeAndPointSample< 3 , float > > samples;
	std::vector< Stages::SampleData > data;
	testing::internal::CaptureStderr();
	const std::uint64_t count = Stages::ReadSamples( tree , unitCubeStream , params , samples , data );
	// An empty capture together with the full count shows that the fitted frame leaves no sample
	// outside the unit cube.
	EXPECT_EQ( testing::internal::GetCapturedStderr() , "" );
	EXPECT_EQ( count , input.size() );
	double weight = 0;
	// The sphere's diameter enlarged by 1.1, divided among the 2^6 cells of an edge: 55/64, about
	// 0.86 input units.
	const double cell = 2.*radius*1.1 / 64;
	for( std::size_t i=0 ; i<samples.size() ; i++ )
	{
		weight += samples[i].sample.weight;
		// A record's mean position, mapped back, lies on the sphere up to its cell.
		const Point3 mean = Reconstructor::ApplyAffine< float , 3 >( unitCubeToInput , samples[i].sample.data / samples[i].sample.weight );
		EXPECT_LT( std::fabs( SorvaneTest::SphereDistance( mean , centre , radius ) ) , cell ) << i;
		// The normal sum points away from the centre.
		const Point3 n = data[i].first , r = mean - centre;
		// The cosine must exceed 0.9, an angle below about 26 degrees. n is in unit-cube axes and
		// r in input axes, so a frame that turned the axes noticeably would fail here as well.
		EXPECT_GT( Point3::Dot( n , r ) , 0.9f * Point3::Length( n ) * Point3::Length( r ) ) << i;
	}
	EXPECT_NEAR( weight , 2.*input.size() , 1e-3*input.size() );
}

// The intake descends in parallel batches and numbers the nodes in parallel:
// on 1, 3 and 8 threads and across several batches, the same tree (every
// node's depth, offsets, index and flags in pre-order), the same records in
// the same order and the same bits as the serial insertion with the kernel,
// followed by a serial renumbering. Weights of many magnitudes (confidence)
// and colours make the sums' order show.
TEST( SampleIntake , ParallelIntakeMatchesTheSerialOne )
{
	using Color = Point< float , 3 >;
	using Stages = Reconstructor::Poisson::SolverStages< float , 3 , Color >;
	// Two full batches and a partial third, so that records are merged across batch borders and
	// the last batch is a short one.
	SorvaneTest::OrientedSamples input = SorvaneTest::SphereSamples( 2*FEMTreeInitializer< 3 , float >::IntakeBatch + 777 , Point3( 0.5f , 0.5f , 0.5f ) , 0.35 , 6 );
	SorvaneTest::UnitRandom random( 8 );
	std::vector< Color > colors;
	// The factors run from 0.01 to 100. Float addition is not associative, so with such mixed
	// magnitudes a changed order of summation shows up in the last bits.
	for( Point3 &n : input.normals ) n *= (float)std::pow( 10. , 4.*random() - 2. ) , colors.push_back( Color( (float)random() , (float)random() , 255.f*(float)random() ) );
	Params params;
	params.depth = 6 , params.confidence = true;

	Tree reference;
	std::vector< NodeAndPointSample< 3 , float > > samples;
	std::vector< Stages::SampleData > data;
	{
		// The map serves the kernel only while it inserts, so it may end with this block; the
		// kernel appends its records to the outer samples and data.
		Stages::NodeToSample nodeToSample;
		Stages::SolveSampleKernel kernel{ params , nodeToSample , samples , data };
		SorvaneTest::SampleVectorStream< Color > stream( input , colors );
		Point3 normal;
		FEMTreeInitializer< 3 , float >::Initialize( *reference._spaceRoot , stream , normal , Color() , 6 , reference._firstAllocator() , reference._nodeInitializer , kernel );
		// The count is cleared before the renumbering, so that the indices start again from 0
		// instead of continuing after those given during insertion.
		reference._nodeCount.store( 0 );
		reference._resetNodeIndices( (unsigned char)0xFF );
	}
	using Record = std::tuple< int , int , int , int , int , unsigned char >;
	auto nodes = []( const Tree &tree )
	{
		std::vector< Record > records;
		// The walk starts at _root and reads the nodes' raw depth and offsets, not the unit cube's
		// local ones, so nodes outside the unit cube are compared too.
		tree._root.processNodes( [&]( const Tree::FEMTreeNode *n ){ records.emplace_back( n->depth , n->offset[0] , n->offset[1] , n->offset[2] , n->nodeData.nodeIndex , n->nodeData.flags ); } );
		return records;
	};
	// Comparing bytes is stricter than ==: it tells 0 from -0 and accepts identical NaNs.
	auto bits = []( const auto &value ){ return std::vector< unsigned char >( (const unsigned char *)&value , (const unsigned char *)&value + sizeof(value) ); };
	const std::vector< Record > expected = nodes( reference );

	SorvaneTest::ThreadPoolSettings restore;
	ThreadPool::parallelType = ThreadPool::OpenMP;
	for( unsigned int threads : { 1u , 3u , 8u } )
	{
		ThreadPool::threadCount = threads;
		Intake< Color > intake( input , 6 , true , colors , Color() );
		EXPECT_EQ( intake.count , input.size() );
		// Compared inside EXPECT_TRUE, so a failure reports the thread count and not two complete
		// node lists.
		EXPECT_TRUE( nodes( intake.tree )==expected ) << threads << " threads";
		EXPECT_EQ( intake.tree._nodeCount.load() , reference._nodeCount.load() );
		ASSERT_EQ( intake.samples.size() , samples.size() );
		ASSERT_EQ( intake.data.size() , data.size() );
		std::size_t differ = 0;
		for( std::size_t i=0 ; i<samples.size() ; i++ )
		{
			// The two runs have separate trees, so their node pointers never match; the index
			// stands for the node, which is meaningful because the node lists were compared above.
			if( intake.samples[i].node->nodeData.nodeIndex!=samples[i].node->nodeData.nodeIndex ) differ++;
			else if( bits( intake.samples[i].sample.data )!=bits( samples[i].sample.data ) || bits( intake.samples[i].sample.weight )!=bits( samples[i].sample.weight ) ) differ++;
			else if( bits( intake.data[i].get<0>() )!=bits( data[i].get<0>() ) || bits( intake.data[i].get<1>().first )!=bits( data[i].get<1>().first ) ) differ++;
		}
		EXPECT_EQ( differ , 0u ) << threads << " threads";
	}
}
