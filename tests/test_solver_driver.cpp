// The multigrid driver's bookkeeping on a recording stand-in for the tree's
// operations: the order of the depth steps and transfers, which right-hand
// side each depth solver gets (the constraints minus the restricted coupling
// of finer depths), the prolonged coarser solution, warm starts, the solver
// chosen per depth, the relaxation weights of each leg, the residual table,
// and an empty depth range (one zero per node from the returning form).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "FEMTree.SolverDriver.h"

using namespace Sorvane;

namespace
{
	using Data = DenseNodeData< float , UIntPack< 3 , 3 , 3 > >;
	using Weights = SORWeights< 3 , 3 , 3 >;

	// Local depths -1 .. 3, depth d holding d + 2 nodes; base depth 1.
	struct FakeOps
	{
		int Dmax = 3 , Dbase = 1;
		std::vector< std::string > events;
		// Right-hand sides handed to the depth solvers, by depth (last call).
		std::vector< std::vector< float > > rhsSeen = std::vector< std::vector< float > >( 4 );
		std::vector< std::vector< float > > prolongedSeen = std::vector< std::vector< float > >( 4 );
		const float *constraints = nullptr;

		int maxDepth( void ) const { return Dmax; }
		int baseDepth( void ) const { return Dbase; }
		int begin( int d ) const { int b = 0 ; for( int e=-1 ; e<d ; e++ ) b += e+2 ; return b; }
		int end( int d ) const { return begin( d ) + d + 2; }
		bool clampDepths( int &minDepth , int &maxDepth ) const { if( maxDepth>Dmax ) maxDepth = Dmax ; if( minDepth>maxDepth ) return false ; if( minDepth<Dbase ) minDepth = Dbase ; return true; }
		void refreshFlags( void ){ events.push_back( "flags" ); }
		void setDepth( int ){}
		Data supportWeights( void ){ Data w( std::size_t( end( Dmax ) ) ) ; for( std::size_t i=0 ; i<w.size() ; i++ ) w[i] = 0.5f ; return w; }
		Data prolongationWeights( void ){ return Data(); }
		void add( const std::string &e ){ events.push_back( e ); }
		std::string name( const char *tag , int d ){ std::ostringstream s ; s << tag << " " << d ; return s.str(); }

		// Each coarse node takes the sum of the finer depth's solution.
		void restrictIntegral( int d , const float *x , float *restricted )
		{
			add( name( "restrict" , d ) );
			float s = 0;
			for( int i=begin( d ) ; i<end( d ) ; i++ ) s += x[i];
			for( int i=begin( d-1 ) ; i<end( d-1 ) ; i++ ) restricted[i] += s;
		}
		void restrictInterpolation( int , const float * , float * ){}
		void downSample( int d , const float *fine , float *coarse ){ add( name( "down" , d ) ) ; for( int j=0 ; j<d+1 ; j++ ) coarse[j] += fine[0]; }
		void upSample( int d , const float *coarse , float *fine ){ add( name( "up" , d ) ) ; for( int j=0 ; j<d+2 ; j++ ) fine[j] += 2*coarse[0]; }
		void setPointValues( int d , const float * ){ add( name( "points" , d ) ); }
		void see( int d , const float *x , const float *prolonged , const float *rhs )
		{
			(void)x;
			rhsSeen[d].assign( rhs+begin( d ) , rhs+end( d ) );
			if( prolonged && d>0 ) prolongedSeen[d-1].assign( prolonged+begin( d-1 ) , prolonged+end( d-1 ) );
		}
		void regularMG( int d , float *x , const float *rhs , int iters , FEMTreeSolverStats & )
		{
			add( name( "MG" , d ) + " x" + std::to_string( iters ) + ( rhs==constraints ? " constraints" : "" ) );
			see( d , x , nullptr , rhs );
			for( int i=begin( d ) ; i<end( d ) ; i++ ) x[i] = rhs[i];
		}
		int slicedGS( int d , float *x , const float *prolonged , const float *rhs , int iters , bool forward , Weights w , FEMTreeSolverStats & )
		{
			std::ostringstream s;
			s << "GS " << d << " x" << iters << ( forward ? " up" : " down" ) << " w" << w( begin( d ) ) << ( rhs==constraints ? " constraints" : "" );
			add( s.str() );
			see( d , x , prolonged , rhs );
			for( int i=begin( d ) ; i<end( d ) ; i++ ) x[i] = rhs[i] + 0.5f;
			return iters + 100;
		}
		int cg( int d , float *x , const float *prolonged , const float *rhs , int , FEMTreeSolverStats & ){ add( name( "CG" , d ) ) ; see( d , x , prolonged , rhs ) ; return 7; }
		void residualGS( int d , float * , const float * , const float * , FEMTreeSolverStats &stats ){ add( name( "residual" , d ) ) ; stats.residualSquareNormAfter = 4.*d; }
		void report( int c , int d , const FEMTreeSolverStats & , bool residualLine , int k ){ std::ostringstream s ; s << "report " << c << " " << d << ( residualLine ? "" : "-" ) << " [" << k << "]" ; add( s.str() ); }
	};

	Data Constraints( const FakeOps &ops )
	{
		Data b( std::size_t( ops.end( ops.Dmax ) ) );
		for( std::size_t i=0 ; i<b.size() ; i++ ) b[i] = float( i+1 );
		return b;
	}

	std::string Joined( const std::vector< std::string > &events )
	{
		std::string s;
		for( const std::string &e : events ) s += ( s.empty() ? "" : " | " ) + e;
		return s;
	}
}

TEST( MultigridDriver , OneCascadicCycleFromZero )
{
	FakeOps ops;
	const Data b = Constraints( ops );
	ops.constraints = b._data;
	FEMTreeSolverInfo info;
	info.iters = 8;
	Data x;
	ASSERT_TRUE( MultigridSolve( ops , info , b , x , 0 , 5 ) );
	EXPECT_EQ( Joined( ops.events ) , "flags | MG 1 x8 | points 2 | report 0 1 [8] | GS 2 x8 up w1 | up 2 | points 3 | report 0 2 [108] | GS 3 x8 up w1 constraints | report 0 3 [108]" );
	ASSERT_EQ( x.size() , std::size_t( ops.end( 3 ) ) );
	// Every working right-hand side equals the constraints (nothing restricted).
	for( int d=1 ; d<=2 ; d++ ) for( int i=ops.begin( d ) ; i<ops.end( d ) ; i++ ) EXPECT_EQ( ops.rhsSeen[d][ std::size_t( i-ops.begin( d ) ) ] , b[ std::size_t( i ) ] );
	// The prolonged solution of depth 2 seen by depth 3: the up-sampled depth 1 plus depth 2's own.
	for( int i=ops.begin( 2 ) ; i<ops.end( 2 ) ; i++ ) EXPECT_EQ( ops.prolongedSeen[2][ std::size_t( i-ops.begin( 2 ) ) ] , 2*x[ std::size_t( ops.begin( 1 ) ) ] + x[ std::size_t( i ) ] );
	// Depths below the base stay zero after the reset.
	for( int i=0 ; i<ops.begin( 1 ) ; i++ ) EXPECT_EQ( x[ std::size_t( i ) ] , 0.f );
}

TEST( MultigridDriver , SecondCycleRestrictsTheFinerSolutions )
{
	FakeOps ops;
	const Data b = Constraints( ops );
	ops.constraints = b._data;
	FEMTreeSolverInfo info;
	info.cycleCount = 2;
	info.iters = 1;
	Data x;
	MultigridSolve( ops , info , b , x , 1 , 3 );
	EXPECT_EQ( Joined( ops.events ) , "flags | MG 1 x1 | points 2 | report 0 1 [1] | GS 2 x1 up w1 | up 2 | points 3 | report 0 2 [101] | GS 3 x1 up w1 constraints | report 0 3 [101]"
		" | restrict 3 | restrict 2 | down 2 | MG 1 x1 | points 2 | report 1 1 [1] | GS 2 x1 up w1 | up 2 | points 3 | report 1 2 [101] | GS 3 x1 up w1 constraints | report 1 3 [101]" );
	// Cycle 1 of depth 1: the constraints minus the coupling of depths 2 and 3
	// (restricted into depth 1 directly and through depth 2), from cycle 0's solution.
	float s2 = 0 , s3 = 0;
	for( int i=ops.begin( 2 ) ; i<ops.end( 2 ) ; i++ ) s2 += b[ std::size_t( i ) ] + 0.5f;
	for( int i=ops.begin( 3 ) ; i<ops.end( 3 ) ; i++ ) s3 += b[ std::size_t( i ) ] + 0.5f;
	for( int i=ops.begin( 1 ) ; i<ops.end( 1 ) ; i++ ) EXPECT_FLOAT_EQ( ops.rhsSeen[1][ std::size_t( i-ops.begin( 1 ) ) ] , b[ std::size_t( i ) ] - ( s2 + s3 ) );
}

TEST( MultigridDriver , SolverPerDepthWeightsPerLegAndTheResidualTable )
{
	FakeOps ops;
	const Data b = Constraints( ops );
	ops.constraints = b._data;
	FEMTreeSolverInfo info;
	info.cascadicDescent = false , info.cgMaxDepth = 2 , info.baseVCycles = 0 , info.residualTable = 1 , info.computeSupportWeights = true;
	info.descentWeightFunction = []( float s , float ){ return 4*s; };
	info.ascentWeightFunction = []( float s , float ){ return 6*s; };
	info.iters.mode = 1 , info.iters.depthFunction = []( int d ){ return 10*d; };
	Data x;
	testing::internal::CaptureStdout();
	MultigridSolve( ops , info , b , x , 1 , 3 );
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ( Joined( ops.events ) ,
		// Descend: GS at 3 with the descent weights, CG at 2, base depth unrelaxed without its residual line.
		"flags | GS 3 x30 down w2 constraints | restrict 3 | report 0 3 [130] | CG 2 | restrict 2 | down 2 | report 0 2 [7] | report 0 1- [10]"
		// Ascend with the ascent weights.
		" | points 2 | report 0 1 [10] | CG 2 | up 2 | points 3 | report 0 2 [7] | GS 3 x30 up w3 constraints | report 0 3 [130]"
		// The residual table: every depth from the top, restricting as it goes.
		" | residual 3 | restrict 3 | residual 2 | restrict 2 | down 2 | residual 1" );
	// Table entries sqrt( 4d / |b_d|² ) for depths 1 .. 3.
	std::ostringstream expected;
	char buffer[64];
	expected << "  1";
	for( int d=1 ; d<=3 ; d++ )
	{
		double n = 0;
		for( int i=ops.begin( d ) ; i<ops.end( d ) ; i++ ) n += double( b[ std::size_t( i ) ]*b[ std::size_t( i ) ] );
		std::snprintf( buffer , sizeof( buffer ) , "\t%.4e" , std::sqrt( 4.*d/n ) );
		expected << buffer;
	}
	expected << "\n";
	EXPECT_EQ( out , expected.str() );
}

TEST( MultigridDriver , WarmStartAndEmptyRanges )
{
	FakeOps ops;
	const Data b = Constraints( ops );
	ops.constraints = b._data;
	FEMTreeSolverInfo info;
	info.resetSolution = false;
	Data x( std::size_t( ops.end( 3 ) ) );
	for( std::size_t i=0 ; i<x.size() ; i++ ) x[i] = 1.f;
	MultigridSolve( ops , info , b , x , 1 , 3 );
	// The given solution is prolonged first, and restricted on the first descent.
	EXPECT_EQ( Joined( ops.events ) , "flags | points 2 | up 2 | points 3 | restrict 3 | restrict 2 | down 2 | MG 1 x1 | points 2 | report 0 1 [1] | GS 2 x1 up w1 | up 2 | points 3 | report 0 2 [101] | GS 3 x1 up w1 constraints | report 0 3 [101]" );

	// An empty range: nothing happens to the given solution; the returning form hands back one zero per node.
	FakeOps empty;
	Data y( 3 );
	y[0] = 5.f;
	EXPECT_FALSE( MultigridSolve( empty , info , b , y , 3 , 2 ) );
	EXPECT_EQ( y.size() , 3u );
	EXPECT_EQ( y[0] , 5.f );
	EXPECT_TRUE( empty.events.empty() );
	FEMTreeSolverInfo fresh;
	const Data z = MultigridSolve( empty , fresh , b , 4 , 3 );
	ASSERT_EQ( z.size() , std::size_t( empty.end( 3 ) ) );
	for( std::size_t i=0 ; i<z.size() ; i++ ) EXPECT_EQ( z[i] , 0.f );
}

TEST( MultigridDriverDeathTest , WarmStartWithAWrongSizedSolution )
{
	FakeOps ops;
	const Data b = Constraints( ops );
	FEMTreeSolverInfo info;
	info.resetSolution = false;
	EXPECT_EXIT( ( MultigridSolve( ops , info , b , 1 , 3 ) ) , ::testing::ExitedWithCode( 1 ) , "Solution is the wrong size: 0 != 15" );
}
