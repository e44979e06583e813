// The repair of the solution parameters: depth defaults and clamps with their
// exact warnings, the width-to-depth arithmetic, the depth bound of the tree,
// and the fallbacks of a non-positive density target or data pull factor.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Reconstructors.h"
#include "test_reconstructor_util.h"

using namespace Sorvane;
using Params = Reconstructor::Poisson::SolutionParameters< float >;
using Matrix = FixedMatrix< float , 4 >;
using SorvaneTest::WarningMessages;

namespace
{
	const unsigned int Unset = Reconstructor::UnsetDepth;

	// Repairs the parameters and returns the warning messages printed.
	std::vector< std::string > Repair( Params &params , const Matrix &unitCubeToModel = Matrix::Identity() )
	{
		// Works for parameters that can be repaired, changing them in place. A fatal depth ends
		// the process inside testAndSet, so the death tests call that directly.
		testing::internal::CaptureStderr();
		params.testAndSet( unitCubeToModel );
		return WarningMessages( testing::internal::GetCapturedStderr() );
	}

	// The unit-cube-to-model transform of the frame around the box with scale
	// 1.1 and the identity rotation.
	Matrix BoxFrame( SorvaneTest::Point3 min , SorvaneTest::Point3 max )
	{
		Reconstructor::FrameExtents extents;
		for( int c=0 ; c<8 ; c++ )
		{
			// Bit d of c picks the side on axis d: c = 5, binary 101, gives the corner (max, min,
			// max).
			SorvaneTest::Point3 p;
			for( int d=0 ; d<3 ; d++ ) p[d] = ( c>>d )&1 ? max[d] : min[d];
			extents.add( p );
		}
		// ExtentsToUnitCube maps the model into the cube, while testAndSet and DepthFromWidth take
		// the opposite direction, hence the inverse. A unit box gets a frame of edge 1.1.
		return Reconstructor::ExtentsToUnitCube( extents , 1.1f , 2 ).inverse();
	}
}

TEST( SolutionParameters , DepthRulesAndTheirWarnings )
{
	struct Case
	{
		const char *name;
		// Edits a default-constructed Params, so a case states just what departs from the
		// defaults.
		std::function< void ( Params & ) > set;
		unsigned int depth , solve , full , base , kernel , envelope;
		std::vector< std::string > warnings;
	};
	// An unset depth follows another without a warning: solve takes depth, base takes full,
	// envelope takes base, and kernel takes depth-2 but not below 0 (8 gives 6, 3 gives 1, 2 gives
	// 0). Clamps act on values already repaired: in the case with five warnings base 10 is cut to
	// the full depth 8, and envelope 2 is then raised to that 8 and not to 10.
	const std::vector< Case > cases =
	{
		{ "defaults" , []( Params & ){} , 8 , 8 , 5 , 5 , 6 , 5 , {} } ,
		{ "kernel default at depth 0" , []( Params &p ){ p.depth = 0 , p.fullDepth = Unset; } , 0 , 0 , 0 , 0 , 0 , 0 , {} } ,
		{ "kernel default at depth 2" , []( Params &p ){ p.depth = 2 , p.fullDepth = Unset; } , 2 , 2 , 2 , 2 , 0 , 2 , {} } ,
		{ "kernel default at depth 3, default full depth clamped" , []( Params &p ){ p.depth = 3; } , 3 , 3 , 3 , 3 , 1 , 3 ,
			{ "Full depth cannot exceed system depth: 5 <= 3" } } ,
		{ "solve depth above depth" , []( Params &p ){ p.solveDepth = 10; } , 8 , 8 , 5 , 5 , 6 , 5 ,
			{ "Solution depth cannot exceed system depth: 10 <= 8" } } ,
		{ "solve depth -2 is no unset value" , []( Params &p ){ p.solveDepth = (unsigned int)-2; } , 8 , 8 , 5 , 5 , 6 , 5 ,
			{ "Solution depth cannot exceed system depth: 4294967294 <= 8" } } ,
		{ "full depth bounded by the solve depth" , []( Params &p ){ p.solveDepth = 4; } , 8 , 4 , 4 , 4 , 6 , 4 ,
			{ "Full depth cannot exceed system depth: 5 <= 4" } } ,
		{ "base depth above full depth" , []( Params &p ){ p.baseDepth = 6; } , 8 , 8 , 5 , 5 , 6 , 5 ,
			{ "Base depth must be smaller than full depth: 6 <= 5" } } ,
		{ "base depth equal to full depth" , []( Params &p ){ p.baseDepth = 5; } , 8 , 8 , 5 , 5 , 6 , 5 , {} } ,
		{ "kernel depth above depth" , []( Params &p ){ p.kernelDepth = 9; } , 8 , 8 , 5 , 5 , 8 , 5 ,
			{ "Kernel depth cannot exceed system depth: 9 <= 8" } } ,
		{ "envelope depth above depth" , []( Params &p ){ p.envelopeDepth = 9; } , 8 , 8 , 5 , 5 , 6 , 8 ,
			{ "Envelope depth cannot exceed system depth:  9 <= 8" } } ,
		{ "envelope depth below base depth" , []( Params &p ){ p.envelopeDepth = 3; } , 8 , 8 , 5 , 5 , 6 , 5 ,
			{ "Envelope depth cannot be less than base depth: 3 >= 5" } } ,
		{ "several clamps in rule order" , []( Params &p ){ p.solveDepth = 12 , p.fullDepth = 9 , p.baseDepth = 10 , p.kernelDepth = 11 , p.envelopeDepth = 2; } , 8 , 8 , 8 , 8 , 8 , 8 ,
			{ "Solution depth cannot exceed system depth: 12 <= 8" , "Full depth cannot exceed system depth: 9 <= 8" , "Base depth must be smaller than full depth: 10 <= 8" ,
			  "Kernel depth cannot exceed system depth: 11 <= 8" , "Envelope depth cannot be less than base depth: 2 >= 8" } } ,
		{ "width overrides depth and the rules follow it" , []( Params &p ){ p.width = 0.25f; } , 3 , 3 , 3 , 3 , 1 , 3 ,
			{ "Full depth cannot exceed system depth: 5 <= 3" } } ,
	};
	for( const Case &c : cases )
	{
		Params p;
		c.set( p );
		const std::vector< std::string > warnings = Repair( p );
		// The whole list is compared, so an extra warning or a changed order fails, and an empty
		// list demands silence.
		EXPECT_EQ( warnings , c.warnings ) << c.name;
		EXPECT_EQ( p.depth , c.depth ) << c.name;
		EXPECT_EQ( p.solveDepth , c.solve ) << c.name;
		EXPECT_EQ( p.fullDepth , c.full ) << c.name;
		EXPECT_EQ( p.baseDepth , c.base ) << c.name;
		EXPECT_EQ( p.kernelDepth , c.kernel ) << c.name;
		EXPECT_EQ( p.envelopeDepth , c.envelope ) << c.name;
		// The invariants the later stages rely on.
		EXPECT_TRUE( p.baseDepth<=p.fullDepth && p.fullDepth<=p.solveDepth && p.solveDepth<=p.depth ) << c.name;
		// Holds for every case whatever its input, so a new row is also checked against the
		// ordering of the depths and not just its own numbers.
		EXPECT_TRUE( p.kernelDepth<=p.depth && p.baseDepth<=p.envelopeDepth && p.envelopeDepth<=p.depth ) << c.name;
	}
}

TEST( SolutionParameters , WarningBlocksNameTheRecordsFunctions )
{
	Params p;
	// One violation for each of the two functions that do the repair: the solve depth is handled
	// in the general record, the envelope depth in the Poisson one, which reports second.
	p.solveDepth = 10 , p.envelopeDepth = 9;
	testing::internal::CaptureStderr();
	p.testAndSet( Matrix::Identity() );
	const std::string err = testing::internal::GetCapturedStderr();
	const std::string base = "[WARNING] " , indent( 10 , ' ' );
	// If there is no warning at all, first is npos and first+1 wraps to 0; the second search then
	// fails as well, so the one assertion below covers both.
	const std::size_t first = err.find( base ) , second = err.find( base , first+1 );
	ASSERT_NE( second , std::string::npos ) << err;
	auto lines = [&]( std::size_t at )
	{
		std::vector< std::string > l;
		// Cuts out the three lines of a block: the header with file and line, the function name,
		// and the message.
		for( int i=0 ; i<3 ; i++ ){ std::size_t e = err.find( '\n' , at ) ; l.push_back( err.substr( at , e-at ) ) ; at = e+1; }
		return l;
	};
	const std::vector< std::string > a = lines( first ) , b = lines( second );
	EXPECT_NE( a[0].find( "Reconstructors" ) , std::string::npos ) << a[0];
	EXPECT_NE( a[0].find( " (Line " ) , std::string::npos ) << a[0];
	EXPECT_EQ( a[1] , indent + "Sorvane::Reconstructor::SolutionParameters<float>::testAndSet" );
	EXPECT_EQ( a[2] , indent + "Solution depth cannot exceed system depth: 10 <= 8" );
	EXPECT_EQ( b[1] , indent + "Sorvane::Reconstructor::Poisson::SolutionParameters<float>::testAndSet" );
	// The two spaces after the colon belong to the expected text.
	EXPECT_EQ( b[2] , indent + "Envelope depth cannot exceed system depth:  9 <= 8" );
}

TEST( SolutionParameters , DepthFromWidth )
{
	struct Case { float width ; Matrix frame ; unsigned int depth; };
	const Matrix cube = BoxFrame( { 0.f , 0.f , 0.f } , { 1.f , 1.f , 1.f } );
	const Matrix far = BoxFrame( { 1000.f , 1000.f , 1000.f } , { 1001.f , 1001.f , 1001.f } );
	// The depth is the rounded-up base-2 logarithm of the longest frame column over the width, and
	// at least 0. Width 0.3 gives log2(3.33) = 1.74, so 2; the cube frame gives log2(1.1/0.01) =
	// 6.78, so 7; the far frame gives log2(1732/0.01) = 17.4, so 18. Widths of 1 and above need no
	// subdivision.
	const std::vector< Case > cases =
	{
		// Single-precision logarithms of powers of two lie just above the whole
		// number, so 0.5 and 0.25 ask for one level more than their exact value.
		{ 0.5f , Matrix::Identity() , 2 } ,
		{ 0.25f , Matrix::Identity() , 3 } ,
		{ 0.3f , Matrix::Identity() , 2 } ,
		{ 1.f , Matrix::Identity() , 0 } ,
		{ 7.f , Matrix::Identity() , 0 } ,
		{ 0.01f , cube , 7 } ,
		// The translation column (about 1732 long) decides the depth.
		{ 0.01f , far , 18 } ,
	};
	for( const Case &c : cases ) EXPECT_EQ( Params::DepthFromWidth( c.frame , c.width ) , c.depth ) << c.width;
	// The cube's edge is 1.1 in the samples' units.
	EXPECT_NEAR( cube( 0 , 0 ) , 1.1f , 1e-6f );
	// The box centre 1000.5 less half the enlarged edge, 0.55.
	EXPECT_NEAR( far( 0 , 3 ) , 999.95f , 1e-2f );

	// A width that is not above 0, NaN included, leaves the depth alone.
	for( float width : { 0.f , -1.f , std::numeric_limits< float >::quiet_NaN() } )
	{
		Params p;
		p.depth = 6 , p.width = width;
		Repair( p );
		EXPECT_EQ( p.depth , 6u ) << width;
	}
	// The same width through the full repair: the derived 7 replaces the default depth 8, which
	// shows that testAndSet hands its matrix on to the width rule.
	Params p;
	p.width = 0.01f;
	Repair( p , cube );
	EXPECT_EQ( p.depth , 7u );
}

TEST( SolutionParametersDeathTest , DepthBeyondTheNodeOffsets )
{
	EXPECT_EQ( Reconstructor::MaxReconstructionDepth , 14u );
	{
		Params p;
		// The bound itself is allowed and passes without a warning. The unset full depth follows
		// to 14, and the kernel default is 14-2 = 12.
		p.depth = Reconstructor::MaxReconstructionDepth , p.fullDepth = Unset;
		EXPECT_TRUE( Repair( p ).empty() );
		EXPECT_EQ( p.depth , 14u );
		EXPECT_EQ( p.kernelDepth , 12u );
	}
	// Calls testAndSet without capturing stderr: EXPECT_EXIT matches its pattern against the child
	// process's stderr, and a capture would swallow the message.
	auto repairAt = []( unsigned int depth , float width , Matrix frame )
	{
		Params p;
		p.depth = depth , p.width = width;
		p.testAndSet( frame );
	};
	EXPECT_EXIT( repairAt( 15 , 0.f , Matrix::Identity() ) , testing::ExitedWithCode( 1 ) , "Depth exceeds the deepest depth the tree can hold: 15 > 14" );
	// --depth -1
	EXPECT_EXIT( repairAt( Unset , 0.f , Matrix::Identity() ) , testing::ExitedWithCode( 1 ) , "Depth exceeds the deepest depth the tree can hold: 4294967295 > 14" );
	// The given depth 8 would be fine, but the width overrides it, so the limit has to be applied
	// to the derived value as well.
	EXPECT_EXIT( repairAt( 8 , 0.01f , BoxFrame( { 1000.f , 1000.f , 1000.f } , { 1001.f , 1001.f , 1001.f } ) ) , testing::ExitedWithCode( 1 ) ,
		"Depth derived from the width exceeds the deepest depth the tree can hold: 18 > 14" );
	// The width asks for about 100 levels, since log2(1e30) is 99.7. The pattern stops before the
	// numbers.
	EXPECT_EXIT( repairAt( 8 , 1e-30f , Matrix::Identity() ) , testing::ExitedWithCode( 1 ) , "Depth derived from the width exceeds" );
}

TEST( SolutionParameters , UnusableDensityTargetAndPullFactorFallBack )
{
	const float nan = std::numeric_limits< float >::quiet_NaN() , inf = std::numeric_limits< float >::infinity();
	struct Case { float samplesPerNode , dataPullFactor ; std::vector< std::string > warnings; };
	// The rule is positive and finite, not a minimum: 0.25 and 0.5 lie below the defaults 1.5 and
	// 32 and are still kept.
	const std::vector< Case > cases =
	{
		{ 1.5f , 32.f , {} } ,
		{ 0.25f , 0.5f , {} } ,
		{ 0.f , 32.f , { "Samples per node must be positive and finite: 0 -> 1.5" } } ,
		{ -2.f , 32.f , { "Samples per node must be positive and finite: -2 -> 1.5" } } ,
		{ nan , 32.f , { "Samples per node must be positive and finite: nan -> 1.5" } } ,
		{ inf , 32.f , { "Samples per node must be positive and finite: inf -> 1.5" } } ,
		{ 1.5f , 0.f , { "Data pull factor must be positive and finite: 0 -> 32" } } ,
		{ 1.5f , -1.f , { "Data pull factor must be positive and finite: -1 -> 32" } } ,
		{ 1.5f , nan , { "Data pull factor must be positive and finite: nan -> 32" } } ,
	};
	for( const Case &c : cases )
	{
		Params p;
		p.samplesPerNode = c.samplesPerNode , p.dataPullFactor = c.dataPullFactor;
		EXPECT_EQ( Repair( p ) , c.warnings ) << c.samplesPerNode << " " << c.dataPullFactor;
		EXPECT_TRUE( p.samplesPerNode>0 && std::isfinite( p.samplesPerNode ) );
		EXPECT_TRUE( p.dataPullFactor>0 && std::isfinite( p.dataPullFactor ) );
		// Unchanged values can be compared only where nothing was replaced; a NaN input would not
		// even equal itself.
		if( c.warnings.empty() ){ EXPECT_EQ( p.samplesPerNode , c.samplesPerNode ) ; EXPECT_EQ( p.dataPullFactor , c.dataPullFactor ); }
	}
}
