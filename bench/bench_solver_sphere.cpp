// The whole solve of a screened sphere with the reconstruction's settings (one
// cascadic cycle, 8 Gauss-Seidel iterations, one slice per block): 10^6
// samples at depth 10 by default (--samples=N, --depth=D, --threads=N for
// "all", --repeat=N solves per thread count, the best one counted, --counts=4,8
// for the thread counts besides one). Builds the tree, density, normal field and
// screening points once, then solves on one, four and all threads, printing the driver's per-depth timing and residual
// lines, each solve's time summed over the depths per stage (constraints,
// system set-up, relaxation), and the speed-ups over one thread; then
// extracts the last solution's iso-surface on one thread and on all threads.
// Beside each solve it measures the machine's read ceiling (a plain parallel
// sum over a buffer far larger than the caches, on the same team, best of a
// few passes) and prints the bytes per second the relaxation streams from its
// rows and row vectors against it.
// Like the program, the bench runs with OpenMP's passive waiting unless
// OMP_WAIT_POLICY is set.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "FEMTree.h"
#include "FEMTree.Initialize.h"
#include "FEMTree.LevelSet.3D.h"

using namespace Sorvane;

namespace
{
	using Tree = FEMTree< 3 , float >;
	using Node = Tree::FEMTreeNode;
	using Point3 = Point< float , 3 >;
	using Data = SampleData< AuxKindNone >;
	constexpr unsigned int S = 8 , NS = SignatureOf< S >::NormalS , Degree = FEMSignature< S >::Degree;
	using Sigs = UIntPack< S , S , S >;
	using ConstraintDual = Reconstructor::Poisson::ConstraintDual< 3 , float >;
	using SystemDual = Reconstructor::Poisson::SystemDual< 3 , float >;

	struct SphereStream
	{
		std::mt19937 rng{ 1 };
		std::normal_distribution< float > g{ 0.f , 1.f };
		std::size_t count , left;
		explicit SphereStream( std::size_t n ) : count( n ) , left( n ){}
		void reset( void ){ rng.seed( 1 ) , g.reset() , left = count; }
		bool read( Point3 &p , Point3 &n )
		{
			if( !left ) return false;
			left--;
			do{ for( int d=0 ; d<3 ; d++ ) n[d] = g( rng ); } while( Point3::SquareNorm( n )<1e-6f );
			n /= Point3::Length( n );
			for( int d=0 ; d<3 ; d++ ) p[d] = 0.5f + 0.3f*n[d];
			return true;
		}
	};
}

int main( int argc , char **argv )
{
	PreferPassiveThreadWaiting( argv );
	std::size_t samples = 1000000;
	int depth = 10;
	unsigned int all = HardwareThreadCount();
	int repeat = 1;
	std::vector< unsigned int > counts;
	for( int a=1 ; a<argc ; a++ )
	{
		const std::string arg = argv[a];
		if( arg.rfind( "--samples=" , 0 )==0 ) samples = std::stoul( arg.substr( 10 ) );
		else if( arg.rfind( "--depth=" , 0 )==0 ) depth = std::stoi( arg.substr( 8 ) );
		else if( arg.rfind( "--threads=" , 0 )==0 ) all = std::max( 1u , (unsigned int)std::stoul( arg.substr( 10 ) ) );
		else if( arg.rfind( "--repeat=" , 0 )==0 ) repeat = std::max( 1 , std::stoi( arg.substr( 9 ) ) );
		else if( arg.rfind( "--counts=" , 0 )==0 )
		{
			// The thread counts to solve on, 1 first whatever is given.
			counts.assign( 1 , 1u );
			std::size_t at = 9;
			while( at<arg.size() )
			{
				const std::size_t comma = std::min( arg.find( ',' , at ) , arg.size() );
				const unsigned int n = (unsigned int)std::stoul( arg.substr( at , comma-at ) );
				if( n>1 ) counts.push_back( n ) , all = std::max( all , n );
				at = comma+1;
			}
		}
	}
	const int baseDepth = std::min( 5 , depth );
	ThreadPool::parallelType = ThreadPool::OpenMP;
	ThreadPool::threadCount = all;
	const double t0 = WallTime();
	Tree tree;
	Tree::SampleVector points;
	std::vector< Data > data;
	{
		// One merged sample per node, as the intake does.
		std::unordered_map< const Node * , std::size_t > index;
		SphereStream stream( samples );
		Point3 normal;
		FEMTreeInitializer< 3 , float >::Initialize( *tree._spaceRoot , stream , normal , depth , tree._firstAllocator() , tree._nodeInitializer ,
			[&]( Node &node , const Point3 &p , Point3 &n )
			{
				auto it = index.find( &node );
				if( it==index.end() )
				{
					it = index.emplace( &node , points.size() ).first;
					points.emplace_back() , data.emplace_back();
					points.back().node = &node;
				}
				points[ it->second ].sample += ProjectiveData< Point3 , float >( p , 1.f );
				data[ it->second ].first += n;
				return true;
			} );
		tree._nodeCount = 0;
		tree._resetNodeIndices( 0xFF );
	}
	std::unique_ptr< Tree::DensityEstimator< 2 > > density( tree.createDensityEstimator( points , depth-2 , 1.5f ) );
	ProjectiveData< Point< float , 2 > , float > stats;
	auto unit = []( const Data &d , Point3 &n ){ const float l = Point3::Length( d.first ) ; if( !( l>0 ) ) return false ; n = d.first / l ; return true; };
	SparseNodeData< Point3 , UIntPack< NS , NS , NS > > normals = tree.setInterpolatedDataField( Point3() , UIntPack< NS , NS , NS >() , points , data , density.get() , 0 , depth , 0.f , stats , unit , []( const Data & ){ return 0.f; } );
	std::unique_ptr< Tree::ExactPointInterpolationInfo< float , 0 , ConstraintDual , SystemDual > > info( Tree::createExactPointInterpolationInfo( tree , points , ConstraintDual( 0.5f , 4.f ) , SystemDual( 4.f ) ) );
	tree.finalizeForMultigrid< 2 , Degree >( baseDepth , [=]( int d ){ return d<=baseDepth; } , [&]( const Node *n ){ return normals.hasNonZeroNormal( n ); } , std::make_tuple( info.get() ) , std::make_tuple( &normals ) );
	DenseNodeData< float , Sigs > constraints = tree.makeDenseNodeData( Sigs() );
	FEMIntegrator::Constraint< Sigs , UIntPack< 1 , 1 , 1 > , UIntPack< NS , NS , NS > , UIntPack< 0 , 0 , 0 > , 3 > div;
	div._weights[0][4][0] = div._weights[1][2][0] = div._weights[2][1][0] = 1.;
	tree._addFEMConstraints( Sigs() , UIntPack< NS , NS , NS >() , div , normals , constraints._data , tree._maxDepth );
	tree._addInterpolationConstraints( constraints , tree._maxDepth , info.get() );
	std::printf( "%zu samples (%zu nodes with samples) at depth %d, base depth %d, %zu tree nodes; set-up %.2f s\n" , samples , points.size() , depth , baseDepth , tree._sortedNodes.size() , WallTime()-t0 );

	FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0. , 1. } );
	Tree::SolverInfo solver;
	solver.cascadicDescent = true , solver.cycleCount = 1 , solver.resetSolution = true , solver.iters = 8 , solver.cgAccuracy = 1e-3 , solver.baseVCycles = 1 , solver.slicesPerBlock = 1;
	solver.verbose = solver.showResidual = true;
	DenseNodeData< float , Sigs > x;
	// One run's total and its stages summed over the depths, read back from the driver's timing lines.
	struct Figures { double total = 0 , constraints = 0 , system = 0 , relax = 0 , bytes = 0; };
	std::atomic< std::uint64_t > relaxedBytes{ 0 };
	SolverDetail::RelaxedBytes = &relaxedBytes;
	auto solve = [&]( unsigned int threads )
	{
		ThreadPool::threadCount = threads;
		Figures f;
		relaxedBytes = 0;
		std::fflush( stdout );
		std::FILE *capture = std::tmpfile();
		const int saved = dup( fileno( stdout ) );
		if( !capture || saved<0 || dup2( fileno( capture ) , fileno( stdout ) )<0 ){ std::fprintf( stderr , "cannot capture the solver's lines\n" ) ; std::exit( 1 ); }
		const double t = WallTime();
		x = tree.solveSystem( Sigs() , F , constraints , baseDepth , tree._maxDepth , solver , std::make_tuple( (Tree::InterpolationInfo< float , 0 > *)info.get() ) );
		f.total = WallTime() - t;
		f.bytes = (double)relaxedBytes.load();
		std::fflush( stdout );
		dup2( saved , fileno( stdout ) ) , close( saved );
		std::rewind( capture );
		char line[1024];
		while( std::fgets( line , sizeof( line ) , capture ) )
		{
			std::fputs( line , stdout );
			const char *at = std::strstr( line , "Solved in:" );
			double c , s , r;
			if( at && std::sscanf( at+10 , " %lf / %lf / %lf" , &c , &s , &r )==3 ) f.constraints += c , f.system += s , f.relax += r;
		}
		std::fclose( capture );
		std::printf( "solve on %u thread(s): %.2f s (constraints %.2f s, system %.2f s, relaxation %.2f s, other %.2f s; %zu coefficients)\n" ,
			threads , f.total , f.constraints , f.system , f.relax , f.total-f.constraints-f.system-f.relax , x.size() );
		return f;
	};
	if( counts.empty() )
	{
		counts.push_back( 1u );
		if( all>4 ) counts.push_back( 4u );
		if( all>1 ) counts.push_back( all );
	}
	// The read ceiling: 512 MiB, first touched by the team that sums it.
	std::vector< std::uint64_t > sweep( std::size_t( 1 )<<26 );
	constexpr std::size_t SweepChunks = 4096;
	const std::size_t chunk = sweep.size() / SweepChunks;
	ThreadPool::ParallelFor( 0 , SweepChunks , [&]( unsigned int , std::size_t c ){ for( std::size_t i=c*chunk ; i<(c+1)*chunk ; i++ ) sweep[i] = i; } , all );
	// The sums land here, so that no pass can be left out.
	volatile std::uint64_t sweepSum = 0;
	auto ceiling = [&]( unsigned int threads )
	{
		ThreadPool::threadCount = threads;
		double best = 0;
		for( int pass=0 ; pass<5 ; pass++ )
		{
			std::vector< PerThreadSum< std::uint64_t > > part( threads );
			const double t = WallTime();
			ThreadPool::ParallelFor( 0 , SweepChunks , [&]( unsigned int th , std::size_t c )
			{
				std::uint64_t s = 0;
				for( std::size_t i=c*chunk ; i<(c+1)*chunk ; i++ ) s += sweep[i];
				part[th].value += s;
			} , threads );
			best = std::max( best , (double)( sweep.size()*sizeof( std::uint64_t ) ) / ( WallTime()-t ) );
			for( const PerThreadSum< std::uint64_t > &p : part ) sweepSum = sweepSum + p.value;
		}
		return best;
	};
	std::vector< Figures > best( counts.size() );
	std::vector< double > ceilings( counts.size() , 0. );
	for( int r=0 ; r<repeat ; r++ ) for( std::size_t k=0 ; k<counts.size() ; k++ )
	{
		std::printf( "\n-- %u thread(s), run %d of %d\n" , counts[k] , r+1 , repeat );
		// Measured on both sides of the solve, as the machine's load may change while it runs.
		ceilings[k] = std::max( ceilings[k] , ceiling( counts[k] ) );
		const Figures f = solve( counts[k] );
		ceilings[k] = std::max( ceilings[k] , ceiling( counts[k] ) );
		if( r==0 || f.total<best[k].total ) best[k] = f;
	}
	SolverDetail::RelaxedBytes = nullptr;
	std::vector< std::uint64_t >().swap( sweep );
	std::printf( "\nbest of %d run(s) (the machine may be shared):\n%8s %9s %12s %9s %11s %9s %9s\n" , repeat , "threads" , "solve(s)" , "constraints" , "system" , "relaxation" , "speed-up" , "/threads" );
	for( std::size_t k=0 ; k<counts.size() ; k++ )
	{
		const double s = best[0].total / best[k].total;
		std::printf( "%8u %9.2f %12.2f %9.2f %11.2f %8.2fx %9.2f\n" , counts[k] , best[k].total , best[k].constraints , best[k].system , best[k].relax , s , s/counts[k] );
	}
	for( std::size_t k=1 ; k<counts.size() ; k++ )
		std::printf( "stage speed-ups on %u threads: system %.2fx, relaxation %.2fx\n" , counts[k] , best[0].system/best[k].system , best[0].relax/best[k].relax );
	// Bytes streamed per relaxation: each relaxed row's entries, right-hand side, reciprocal diagonal and unknown.
	std::printf( "relaxation against the read ceiling:\n%8s %11s %13s %13s %9s %16s\n" , "threads" , "read(GB)" , "relax(GB/s)" , "ceiling(GB/s)" , "share" , "ceiling speed-up" );
	for( std::size_t k=0 ; k<counts.size() ; k++ )
	{
		const double rate = best[k].relax>0 ? best[k].bytes / best[k].relax : 0;
		std::printf( "%8u %11.2f %13.2f %13.2f %8.0f%% %15.2fx\n" , counts[k] , best[k].bytes*1e-9 , rate*1e-9 , ceilings[k]*1e-9 , 100.*rate/ceilings[k] , ceilings[k]/ceilings[0] );
	}

	// The iso-surface of the solution at the samples' mean value, as the program extracts it.
	double iso = 0;
	{
		Tree::ThreadedEvaluator< S , S , S > evaluator( &tree , &x , (int)all );
		for( const auto &p : points ) iso += evaluator.value( p.sample.data / p.sample.weight , 0 , p.node );
		iso /= (double)points.size();
	}
	using Extractor = _LevelSetExtractor< 0 , float , 3 , unsigned char >;
	struct Vertices : public OutputDataStream< Point3 , Point3 , float >
	{
		std::atomic< std::size_t > count{ 0 };
		std::size_t size( void ) const override { return count; }
		std::size_t write( unsigned int , const Point3 & , const Point3 & , const float & ) override { return count++; }
		std::size_t write( const Point3 & , const Point3 & , const float & ) override { return count++; }
	};
	struct Faces : public OutputDataStream< std::vector< int > >
	{
		std::atomic< std::size_t > count{ 0 };
		std::size_t size( void ) const override { return count; }
		std::size_t write( unsigned int , const std::vector< int > & ) override { return count++; }
		std::size_t write( const std::vector< int > & ) override { return count++; }
	};
	const std::vector< std::vector< float > > none;
	const unsigned int extractCounts[2] = { 1u , all };
	double seconds[2] = { 0 , 0 };
	for( int r=0 ; r<2 ; r++ )
	{
		ThreadPool::threadCount = extractCounts[r];
		Vertices vertices;
		Faces faces;
		const double t = WallTime();
		const Extractor::Stats stats = Extractor::Extract( Sigs() , UIntPack< 2 >() , UIntPack< 0 >() , tree , tree._maxDepth , density.get() , nullptr , x , (float)iso , 0u , 0u , 1u ,
			vertices , faces , (unsigned char)0 , true , false , true , false , false , nullptr , nullptr , none , none , false );
		seconds[r] = WallTime() - t;
		std::printf( "extraction (%u thread(s)): %.2f s, %zu vertices, %zu faces; %s\n" , extractCounts[r] , seconds[r] , vertices.size() , faces.size() , stats.toString().c_str() );
	}
	std::printf( "extraction speed-up 1 -> %u threads: %.2fx\n" , all , seconds[0]/seconds[1] );
	return 0;
}
