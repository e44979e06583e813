// The body of one reconstruction (samples to implicit function) and of the
// iso-surface extraction of its result. Only the per-signature units include
// this header; everyone else sees the extern declarations of Reconstructors.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Configurations.h"
#include "Reconstructors.h"
#include "FEMIntegrator.h"
#include "FEMTree.Evaluation.h"
#include "FEMTree.LevelSet.3D.h"

namespace Sorvane
{
	namespace Reconstructor
	{
		namespace Poisson
		{
			// The name the negative-weight warning gives for the solve of a configuration.
			template< unsigned int S , class ... AuxData >
			std::string SolveFunctionName( void )
			{
				std::string aux;
				// With an empty pack the fold over || is false, so a solve without auxiliary data
				// leaves this text empty and the name ends right after the signature pack.
				if constexpr( ( std::is_same_v< AuxData , Point< float > > || ... ) ) aux = ",struct Sorvane::Point<float>";
				else if constexpr( ( std::is_same_v< AuxData , Point< float , 3 > > || ... ) ) aux = ",struct Sorvane::Point<float,3>";
				const std::string s = std::to_string( S );
				return "Sorvane::Reconstructor::Poisson::Solver<float,3,struct Sorvane::UIntPack<" + s + "," + s + "," + s + ">" + aux + " >::Solve";
			}

			template< class Real , unsigned int Dim , unsigned int ... FEMSigs , class ... AuxData >
			typename Solver< Real , Dim , UIntPack< FEMSigs ... > , AuxData ... >::Result *Solver< Real , Dim , UIntPack< FEMSigs ... > , AuxData ... >::Solve( SampleStream &sampleStream , SolutionParameters< Real > params , AuxData ... auxDefault , const EnvelopeMesh< Real , Dim > *envelope , InputDataStream< Point< Real , Dim > , Real > * )
			{
				// The body relies on both limits: the name above spells out float and 3, and the
				// signature packs below are written with exactly three entries.
				static_assert( std::is_same_v< Real , float > && Dim==3 , "The reconstruction is built for float in three dimensions" );
				constexpr unsigned int S = UIntPack< FEMSigs ... >::First_;
				static_assert( ( ( FEMSigs==S ) && ... ) , "One signature in every dimension" );
				using Config = SignatureOf< S >;
				constexpr unsigned int NS = Config::NormalS , Degree = Config::Degree;
				using Tree = FEMTree< Dim , Real >;
				using Node = typename Tree::FEMTreeNode;
				using Sigs = UIntPack< S , S , S >;
				using NormalSigs = UIntPack< NS , NS , NS >;
				using NormalField = SparseNodeData< Point< Real , Dim > , NormalSigs >;
				using InterpolationInfo = typename Tree::template InterpolationInfo< Real , 0 >;
				using Sample = typename Stages::Sample;
				constexpr bool HasAux = sizeof...(AuxData)!=0;

				// 1. The result.
				Result *result = new Result( auxDefault ... );
				// The tree lives inside the result, so every later stage fills the object that is
				// returned. The function keeps no other owner of the raw pointer, and the caller
				// takes it over.
				Tree &tree = result->tree;

				// 2. The value-interpolation weight (no value samples are read).
				if( params.valueInterpolationWeight<0 )
				{
					::Sorvane::Internal::EmitWarning( FormatMessageBlock( "[WARNING]" , __FILE__ , __LINE__ , SolveFunctionName< S , AuxData ... >() , Progress( ProgressLine::NegativeValueInterpolationWeight ).text ) );
					// params is a by-value copy, so the correction stays inside this call and the
					// caller's record keeps its negative weight.
					params.valueInterpolationWeight = 0;
				}

				// 3. The run's monitor and containers.
				ResourceMonitor monitor;
				// Starts with zero weight and is filled while the normals are splatted in step 7.
				// Its mean is printed there and also scales the screening weight in step 10.
				ProjectiveData< Point< Real , 2 > , Real > depthAndWeight( Point< Real , 2 >() , (Real)0 );
				EnvelopeDesignators designators;
				std::vector< Sample > samples;
				std::vector< SampleData > sampleData;
				monitor.reset();

				// 4. The frame and the parameter check, then 5. the intake.
				std::uint64_t framePoints;
				const FixedMatrix< Real , Dim+1 > modelToUnitCube = Stages::FitFrame( sampleStream , params , result->unitCubeToInput , framePoints , auxDefault ... );
				Stages::ReserveSamples( samples , sampleData , static_cast< std::size_t >( framePoints ) );
				// Applies modelToUnitCube to what it reads from sampleStream, so the intake and
				// all later stages see unit-cube positions. Only unitCubeToInput leads back to the
				// input frame, at extraction.
				TransformedInputOrientedSampleStream< Real , Dim , AuxData ... > unitCubeStream( modelToUnitCube , sampleStream );
				// The intake, the density and the normal field each work in the space
				// root's own frame: one frame around all three spares the tree walks
				// that would leave it and enter it again between them.
				std::optional< typename Tree::_SubtreeRootGuard > spaceFrame;
				spaceFrame.emplace( tree );
				const std::uint64_t inputPoints = Stages::ReadSamples( tree , unitCubeStream , params , samples , sampleData , auxDefault ... );
				PrintInputPointsLine( params.verbose , inputPoints , samples.size() );
				PrintStageLine( params.verbose , ProgressLine::ReadInput , monitor );

				// Read only after the parameter check of step 4, because testAndSet fills in
				// depths that were not given and lowers those out of order. Taken earlier, an
				// unset marker could reach the tree calls.
				const int depth = static_cast< int >( params.depth ) , baseDepth = static_cast< int >( params.baseDepth ) , fullDepth = static_cast< int >( params.fullDepth );

				// 6. The density.
				monitor.reset();
				// The estimator has to exist before the normals are splatted, since step 7 takes
				// it as an argument. It stays in the result because the extraction can use it too.
				// If no kernel depth was given, testAndSet chose it from the depth: 10 gives 8,
				// and 2 gives 0.
				result->densityEstimator = tree.createDensityEstimator( samples , static_cast< int >( params.kernelDepth ) , params.samplesPerNode );
				PrintStageLine( params.verbose , ProgressLine::KernelDensity , monitor );

				// 7. The normal field, negated.
				monitor.reset();
				// Held by a pointer so that the field can be released right after the divergence,
				// well before the solve, which no longer needs it.
				std::unique_ptr< NormalField > normalField( new NormalField() );
				{
					NormalField field = tree.setInterpolatedDataField( Point< Real , Dim >() , NormalSigs() , samples , sampleData , result->densityEstimator , baseDepth , depth , params.lowDepthCutOff , depthAndWeight , NormalizeSampleNormal , ZeroSampleValue );
					*normalField = std::move( field );
				}
				// The guard ends here because the following stages work on the whole tree, such as
				// the scaling that starts at tree._root. If an earlier stage throws, the
				// optional's destructor ends it instead.
				spaceFrame.reset();
				// Each index is handled by one iteration that changes only its own entry, so the
				// loop needs no lock. It has to run before the envelope and the divergence read
				// the field.
				ThreadPool::ParallelFor( 0 , normalField->size() , [&]( unsigned int , std::size_t i ){ NegateNormal( (*normalField)[i] ); } );
				PrintStageLine( params.verbose , ProgressLine::NormalField , monitor );
				// value() divides the accumulated sum by its weight, which gives the mean depth in
				// [0] and the mean sample weight in [1]. The third number printed below is that
				// mean weight times the number of input points.
				const Point< Real , 2 > pointDepthAndWeight = depthAndWeight.value();
				if( params.verbose ) std::cout << Progress( ProgressLine::PointDepth ).text << pointDepthAndWeight[0] << " / " << pointDepthAndWeight[1] << " / " << (Real)inputPoints*pointDepthAndWeight[1] << std::endl;

				// 8. The envelope (prints its own line).
				if( envelope ) designators = SetEnvelopeConstraints( tree , envelope , modelToUnitCube , *normalField , params.baseDepth , params.envelopeDepth , params.erode , params.verbose , monitor );

				// 9. The auxiliary data, each entry weighted by the pull factor to its depth.
				if constexpr( HasAux )
				{
					monitor.reset();
					result->auxData = new typename Result::AuxDataField();
					// Both callbacks receive the same index, so samples and sampleData must still
					// run in parallel here. get<1>() picks the auxiliary part of an entry, the
					// part beside the normal.
					tree.updateExtrapolatedDataField( DirectSum< Real , AuxData ... >( auxDefault ... ) , *result->auxData , samples.size() ,
						[&]( std::size_t i ){ return samples[i]; } , [&]( std::size_t i ){ return sampleData[i].template get<1>(); } );
					// The factor is applied once per level, so deeper entries outweigh coarser
					// ones wherever both reach a point. With a factor of 32, an entry two levels
					// deeper counts 32*32 = 1024 times as much, and the coarse one matters mainly
					// where no finer data exists.
					const DataScaling< typename Result::AuxDataField > scaling{ tree , *result->auxData , params.dataPullFactor };
					// The root is scaled on its own and the call below takes the rest of the tree
					// from there. Data and weight must grow together, as only their ratio is used
					// later.
					scaling.scale( &tree._root );
					SolveScaleDataByDepth( &tree._root , scaling );
					PrintStageLine( params.verbose , ProgressLine::AuxData , monitor );
				}
				// Assigning an empty vector gives the memory back, which clear() would not do. The
				// samples themselves stay, as steps 10 and 16 still read them.
				sampleData = std::vector< SampleData >();

				// 10. The screening points.
				std::unique_ptr< InterpolationInfo > info;
				// With a weight of zero info stays null, and that null pointer is what the
				// finalisation and the solver receive. Step 13 repeats this test, so it never
				// passes on a null info.
				if( params.pointWeight>0 )
				{
					monitor.reset();
					// Scaling by the mean sample weight ties the strength of the screening to the
					// density of the data: a point weight of 4 and a mean weight of 0.5 give w =
					// 2. Constraint and system must get the same w, since they are the two sides
					// of one penalty that pulls the solution towards 0.5 at the samples.
					const Real w = params.pointWeight * pointDepthAndWeight[1];
					if( params.exact ) info.reset( Tree::createExactPointInterpolationInfo( tree , samples , ConstraintDual< Dim , Real >( (Real)0.5 , w ) , SystemDual< Dim , Real >( w ) ) );
					else info.reset( Tree::createApproximatePointInterpolationInfo( tree , samples , ConstraintDual< Dim , Real >( (Real)0.5 , w ) , SystemDual< Dim , Real >( w ) , depth ) );
					PrintStageLine( params.verbose , ProgressLine::PointInterpolation , monitor );
				}

				// 11. The finalisation; every per-node container follows the renumbering.
				{
					monitor.reset();
					// The predicate below captures this plain pointer, so normalField must stay
					// alive until the finalisation has returned.
					const NormalField *normals = normalField.get();
					// The bound is inclusive: with a full depth of 5 the answer is true at depth 5
					// and false at depth 6.
					auto refine = [fullDepth]( int d ){ return d<=fullDepth; };
					auto hasData = [normals]( const Node *node ){ return normals->hasNonZeroNormal( node ); };
					// Collects pointers to the data stored per node. A container left out of this
					// tuple would still be indexed by the old node numbers after the finalisation,
					// so a new per-node field must be added here. The extra arguments let the
					// envelope designators join when there are some.
					auto containers = [&]( auto ... extra )
					{
						if constexpr( HasAux ) return std::make_tuple( normalField.get() , result->densityEstimator , result->auxData , extra ... );
						else return std::make_tuple( normalField.get() , result->densityEstimator , extra ... );
					};
					// The designators stay empty without an envelope, and then the tree is
					// finalised with no Dirichlet leaves. When present they are used twice: as the
					// predicate that marks leaves, and as one more container to renumber.
					if( designators.size() ) tree.template finalizeForMultigrid< 2 , Degree >( baseDepth , refine , hasData , EnvelopeDirichletLeaf( designators ) , std::make_tuple( info.get() ) , containers( &designators ) );
					else tree.template finalizeForMultigrid< 2 , Degree >( baseDepth , refine , hasData , std::make_tuple( info.get() ) , containers() );
					PrintStageLine( params.verbose , ProgressLine::FinalizedTree , monitor );
				}

				// 12. The divergence of the normal field.
				monitor.reset();
				// Allocated only now because it is a dense array over the nodes, and the
				// finalisation above is what settles their number and order.
				DenseNodeData< Real , Sigs > constraints = tree.makeDenseNodeData( Sigs() );
				{
					FEMIntegrator::Constraint< Sigs , UIntPack< 1 , 1 , 1 > , NormalSigs , UIntPack< 0 , 0 , 0 > , Dim > divergence;
					// Component d of the field is paired with the first derivative along axis d,
					// which makes the sum a divergence. The middle index is 2 to the power 2-d, so
					// axes 0, 1 and 2 use 4, 2 and 1. The last index is 0 as the field itself is
					// not differentiated.
					divergence._weights[0][4][0] = divergence._weights[1][2][0] = divergence._weights[2][1][0] = 1.;
					tree._addFEMConstraints( Sigs() , NormalSigs() , divergence , *normalField , constraints._data , depth );
				}
				PrintStageLine( params.verbose , ProgressLine::FEMConstraints , monitor );
				// The divergence was the last reader of the normals, so their memory is free
				// before the solver needs its own.
				normalField.reset();

				// 13. The screening part of the right-hand side.
				if( params.pointWeight>0 )
				{
					monitor.reset();
					// Adds to the divergence already in constraints instead of replacing it, so it
					// must come after step 12 and before the solve.
					tree._addInterpolationConstraints( constraints , depth , info.get() );
					PrintStageLine( params.verbose , ProgressLine::PointConstraints , monitor );
				}

				// 14. Statistics.
				if( params.verbose )
				{
					// The count visits every node of the tree, so it is done only when the line is
					// going to be printed.
					const NodeCounts counts = CountNodes( tree );
					std::cout << Progress( ProgressLine::NodeCounts ).text << counts.all << " / " << counts.active << " / " << counts.ghost << " / " << counts.dirichletSupported << std::endl;
					std::cout << Progress( ProgressLine::MemoryUsage ).text << float( (double)CurrentResidentBytes() / (1<<20) ) << " MB" << std::endl;
				}

				// 15. The solve.
				{
					monitor.reset();
					typename Tree::SolverInfo solverInfo;
					solverInfo.iters = IterationPolicy( static_cast< int >( params.iters ) );
					solverInfo.cgAccuracy = (double)params.cgAccuracy;
					solverInfo.verbose = params.verbose;
					solverInfo.showResidual = params.showResidual;
					solverInfo.residualTable = 0;
					solverInfo.slicesPerBlock = 1;
					solverInfo.baseVCycles = static_cast< int >( params.baseVCycles );
					// The weights are 0 for products of values and 1 for products of gradients,
					// which leaves the plain Laplace operator. The screening term is not part of F
					// and reaches the solver through info.
					FEMIntegrator::System< Sigs , UIntPack< 1 , 1 , 1 > > F( { 0. , 1. } );
					// Solves from the base depth up to solveDepth, which testAndSet keeps at or
					// below the depth of the tree. Nodes deeper than solveDepth can therefore
					// exist without being solved for.
					DenseNodeData< Real , Sigs > solution = tree.solveSystem( Sigs() , F , constraints , baseDepth , static_cast< int >( params.solveDepth ) , solverInfo , std::make_tuple( info.get() ) );
					result->solution.swap( solution );
					PrintStageLine( params.verbose , ProgressLine::LinearSystem , monitor );
					// Neither the screening data nor the right-hand side is read after the solve,
					// so both go before the evaluation below allocates its arrays.
					info.reset();
					constraints = DenseNodeData< Real , Sigs >();
				}

				// 16. The iso-value: the weighted mean of the solution at the samples.
				{
					monitor.reset();
					const WeightedSums sums = SampleValueSums( tree , result->solution , samples );
					const double V = sums.values , W = sums.weights;
					// Without a sample of positive weight there is no level to extract.
					if( !( W>0 ) ) SV_ERROR( "No sample of positive weight: the iso-value is undefined (" , V , " / " , W , ")" );
					// Divided in double and rounded once. Screening only pulls towards 0.5, so the
					// level is measured and not assumed: V = 50.2 and W = 100 give an iso-value of
					// 0.502.
					result->isoValue = (Real)( V / W );
					PrintStageLine( params.verbose , ProgressLine::GotAverage , monitor );
					if( params.verbose ) std::cout << Progress( ProgressLine::IsoValue ).text << result->isoValue << " = " << V << " / " << W << std::endl;
				}

				// 17. Done.
				samples = std::vector< Sample >();
				// Only working data is dropped here. Tree, density, auxiliary data, solution and
				// iso-value stay in the result because the extraction reads them.
				designators = EnvelopeDesignators();
				return result;
			}

			// Packs the samples of positive weight into flat arrays, evaluates the solution at all
			// of them in one batch, and sums value times weight and weight. Both sums are zero
			// when no sample counts, which the caller must check before dividing.
			template< class Real , unsigned int Dim , unsigned int ... FEMSigs , class ... AuxData >
			typename Solver< Real , Dim , UIntPack< FEMSigs ... > , AuxData ... >::WeightedSums Solver< Real , Dim , UIntPack< FEMSigs ... > , AuxData ... >::SampleValueSums( FEMTree< Dim , Real > &tree , const DenseNodeData< Real , UIntPack< FEMSigs ... > > &solution , const std::vector< typename Stages::Sample > &samples )
			{
				using Tree = FEMTree< Dim , Real >;
				using TreeNode = typename Tree::FEMTreeNode;
				const unsigned int threads = std::max< unsigned int >( ThreadPool::threadCount , 1 );
				// The samples that count, in sample order: counted per block, then
				// written from the block's start, all in parallel.
				constexpr std::size_t Block = std::size_t(1)<<14;
				// Rounds up, so a last partial block is included: 40000 samples make 3 blocks of
				// at most 16384. No samples make no blocks, and start then holds a single 0.
				const std::size_t blocks = ( samples.size() + Block - 1 ) / Block;
				std::vector< std::size_t > start( blocks+1 , 0 );
				ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
				{
					std::size_t c = 0;
					for( std::size_t i=b*Block ; i<std::min( samples.size() , (b+1)*Block ) ; i++ ) if( samples[i].sample.weight>0 ) c++;
					// Block b stores its count one slot ahead, so that the running sum below turns
					// the slots into start positions. Each block writes a different slot, so the
					// threads do not collide.
					start[b+1] = c;
				} , threads );
				// Counts of 5, 3 and 4 become the starts 0, 5, 8 and 12. The last entry is the
				// total.
				for( std::size_t b=0 ; b<blocks ; b++ ) start[b+1] += start[b];
				const std::size_t count = start[blocks];
				// Left unwritten until the loop below: a serial zero fill (and its page
				// faults) would be the longest part of this stage on many threads.
				struct Free { void operator()( void *p ) const { std::free( p ); } };
				// The argument only names the element type and is not read. Elements are never
				// constructed, so each must be written before it is read, and the memory goes back
				// through free, not delete.
				auto array = [&]< typename T >( T * ){ std::unique_ptr< T[] , Free > a( AllocateHugePageAligned< T >( count ) ) ; if( threads>1 ) AdviseHugePages( a.get() , count*sizeof( T ) ) ; return a; };
				const auto points = array( (Point< Real , Dim > *)nullptr );
				const auto nodes = array( (const TreeNode **)nullptr );
				const auto weights = array( (Real *)nullptr ) , values = array( (Real *)nullptr );
				ThreadPool::ParallelFor( 0 , blocks , [&]( unsigned int , std::size_t b )
				{
					std::size_t j = start[b];
					for( std::size_t i=b*Block ; i<std::min( samples.size() , (b+1)*Block ) ; i++ )
					{
						const typename Stages::Sample &s = samples[i];
						// This must be the same test as in the counting loop. If the two differed,
						// a block would run into its neighbour's range or leave entries unwritten.
						// Both reject a NaN weight.
						if( !( s.sample.weight>0 ) ) continue;
						// The sample stores its position multiplied by its weight, so dividing
						// gives the mean position. Points at x = 0.2 and 0.4 with weight 1 each
						// are stored as 0.6 with weight 2, and come out as 0.3.
						points[j] = s.sample.data / s.sample.weight , nodes[j] = s.node , weights[j] = s.sample.weight;
						j++;
					}
				} , threads );
				{
					typename Tree::template ThreadedEvaluator< FEMSigs ... > evaluator( &tree , &solution , static_cast< int >( threads ) );
					evaluator.values( points.get() , nodes.get() , count , values.get() );
				}
				// The chunk bounds depend on the count and not on the number of threads. Together
				// with the ordered addition at the end this keeps the rounding of the sums the
				// same for any thread count.
				const std::size_t chunks = ( count + SumChunk - 1 ) / SumChunk;
				std::vector< WeightedSums > partial( chunks );
				ThreadPool::ParallelFor( 0 , chunks , [&]( unsigned int , std::size_t c )
				{
					WeightedSums sum;
					for( std::size_t j=c*SumChunk ; j<std::min( count , (c+1)*SumChunk ) ; j++ )
					{
						const Real w = weights[j];
						sum.weights += (double)w;
						// The product is formed in float and only then widened. Widening the
						// factors first would change the last digits of the iso-value.
						sum.values += (double)( values[j] * w );
					}
					partial[c] = sum;
				} , threads );
				WeightedSums total;
				// Added serially in chunk order. Adding in the order the threads finish would make
				// the result vary between runs.
				for( const WeightedSums &sum : partial ) total.values += sum.values , total.weights += sum.weights;
				return total;
			}
		}

		// The solution's corner source with the auxiliary data gathered in double
		// precision: the entries carry the pull factor to the power of their depth,
		// which overflows a float, and only their ratio reaches the vertex.
		template< unsigned int S , typename Data , typename AuxField >
		struct ImplicitCorners : public LevelSetExtraction::SolutionCorners< S , Data , 2 , AuxField >
		{
			using Base = LevelSetExtraction::SolutionCorners< S , Data , 2 , AuxField >;
			using Base::Base;

			// Sums the entries the chain of nodes offers at p, divides by their total weight while
			// still in double, and hands a finished float value to acc.
			template< typename DataKey >
			void accumulateData( const AuxField &field , Point< float , 3 > p , int localDepth , DataKey &key , ProjectiveData< Data , float > &acc ) const
			{
				typename AuxDataAccumulator< Data >::Type sum;
				double weight = 0;
				// The first entry is assigned and later ones are added. That way sum takes its
				// dimension from the data, which matters for points whose dimension is known only
				// at run time.
				bool any = false;
				// The same nodes as FEMTree::_accumulate: the field's own cells, not the system's functions.
				const int missing = this->tree._visitDataChain( field , p , localDepth , *this->dataEvaluator , key , [&]( const auto &entry , double w )
				{
					if( any ) sum += entry.data * w;
					else sum = entry.data * w , any = true;
					weight += entry.weight * w;
				} );
				if( missing>=0 ) SV_ERROR( "Point is not centered on a node: " , p , " @ " , missing );
				// Without any weight there is nothing to divide by, and acc stays as the caller
				// passed it.
				if( !any || weight==0 ) return;
				// With a pull factor of 32 an entry at depth 26 weighs about 2 to the power 130,
				// beyond the range of a float, yet this quotient is of the size of the input data
				// again.
				sum /= weight;
				acc.data = ToFloat( sum );
				// The value is already normalised, so a weight of 1 makes a later division by the
				// weight leave it unchanged. acc is overwritten here, not added to.
				acc.weight = 1;
			}

			static Data ToFloat( const DirectSum< double , Point< double , 3 > > &v ){ return Data( Point< float , 3 >( (float)v.first[0] , (float)v.first[1] , (float)v.first[2] ) ); }
			static Data ToFloat( const DirectSum< double , Point< double > > &v )
			{
				// The dimension is taken from the sum, as the type does not carry it.
				Point< float > f( v.first.dim );
				for( unsigned int k=0 ; k<v.first.dim ; k++ ) f[k] = (float)v.first[k];
				return Data( f );
			}
		};

		// The frame vertices are written in: the input frame, or finest-grid
		// coordinates (one unit per cell of the deepest level).
		inline FixedMatrix< float , 4 > IsoSurfaceFrame( const FEMTree< 3 , float > &tree , const FixedMatrix< float , 4 > &unitCubeToInput , bool gridCoordinates )
		{
			if( !gridCoordinates ) return unitCubeToInput;
			unsigned int h = 0;
			// A space root without children leaves h at 0, and the scale is then 1. Otherwise h is
			// the largest depth found below the children plus one for the children's own level.
			if( const auto *c = tree._spaceRoot->children.load( std::memory_order_acquire ) )
			{
				int m = 0;
				for( unsigned int i=0 ; i<FEMTree< 3 , float >::FEMTreeNode::ChildCount ; i++ ) m = std::max( m , c[i].maxDepth() );
				h = static_cast< unsigned int >( m ) + 1;
			}
			FixedMatrix< float , 4 > M = FixedMatrix< float , 4 >::Identity();
			// With h = 10 the factor is 1024, so a unit-cube coordinate of 0.25 is written as 256.
			// The shift needs h below 32.
			for( unsigned int d=0 ; d<3 ; d++ ) M( d , d ) = (float)( 1u<<h );
			return M;
		}

		inline void PrintIsoSurfaceLines( bool verbose , std::size_t vertices , std::size_t faces , const std::string &stats , const ResourceMonitor &monitor )
		{
			if( !verbose ) return;
			std::cout << "Vertices / Faces: " << (std::uint64_t)vertices << " / " << (std::uint64_t)faces << std::endl;
			std::cout << stats << std::endl;
			std::cout << "#            Got Faces: " << monitor.report() << std::endl;
		}

		// The iso-surface of a solved implicit function, written through a stream
		// that maps every vertex into the output frame as it is written.
		template< unsigned int S , class Result >
		void ExtractIsoSurface( const Result &implicit , OutputDataStream< Point< float , 3 > , Point< float , 3 > , float > &vertexStream , OutputDataStream< std::vector< int > > &polygonStream , IsoSurfaceOptions options )
		{
			using Extractor = _LevelSetExtractor< 0 , float , 3 , unsigned char >;
			const FEMTree< 3 , float > &tree = implicit.tree;
			// A null estimator tells the extractor to work without densities, so the option alone
			// decides whether an existing one is used.
			const typename Result::DensityEstimator *density = options.density ? implicit.densityEstimator : nullptr;
			ResourceMonitor monitor;
			std::string stats;
			{
				TransformedOutputLevelSetVertexStream< float , 3 > transformed( IsoSurfaceFrame( tree , implicit.unitCubeToInput , options.gridCoordinates ) , vertexStream );
				const std::vector< std::vector< float > > noKeys;
				const unsigned char zero = 0;
				// The extractor works in unit-cube coordinates and transformed maps each vertex on
				// its way out. Its flag asks for the non-linear fit, hence the negated linearFit,
				// and the null data field matches an extraction without vertex data.
				stats = Extractor::template Extract< S , 2 , 0 >( UIntPack< S , S , S >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , tree._maxDepth , density , (const typename Extractor::template SolutionDataField< 0 > *)nullptr , implicit.solution , implicit.isoValue , 0u , 0u , 1u , transformed , polygonStream , zero ,
					!options.linearFit , options.gradients , options.manifold , options.polygonMesh , false , nullptr , nullptr , noKeys , noKeys , false ).toString();
			}
			PrintIsoSurfaceLines( options.verbose , vertexStream.size() , polygonStream.size() , stats , monitor );
		}

		// The same with the data of every vertex, taken out of the extractor's
		// one-part direct sum on the way.
		template< unsigned int S , class Result , class AuxData >
		void ExtractIsoSurface( const Result &implicit , OutputDataStream< Point< float , 3 > , Point< float , 3 > , float , AuxData > &vertexStream , OutputDataStream< std::vector< int > > &polygonStream , IsoSurfaceOptions options )
		{
			using Data = DirectSum< float , AuxData >;
			using Extractor = _LevelSetExtractor< 1 , float , 3 , Data >;
			const FEMTree< 3 , float > &tree = implicit.tree;
			const typename Result::DensityEstimator *density = options.density ? implicit.densityEstimator : nullptr;
			ResourceMonitor monitor;
			std::string stats;
			{
				TransformedOutputLevelSetVertexStream< float , 3 , AuxData > transformed( IsoSurfaceFrame( tree , implicit.unitCubeToInput , options.gridCoordinates ) , vertexStream );
				// Vertices pass from the extractor to this converter, which unwraps the direct
				// sum, then to transformed, which maps the position, and last to the caller's
				// stream. The objects are declared in reverse, as each one needs the next.
				LevelSetVertexDataConverter< float , 3 , AuxData > converter( transformed , UnwrapLevelSetVertexData< float , 3 , AuxData > );
				const std::vector< std::vector< float > > noKeys;
				// Built from the default stored with the solve, so that auxiliary data of run-time
				// dimension starts with the right length.
				const Data zero( implicit.auxDefault );
				// Passed as the last argument of Extract so that vertex data is gathered by the
				// double-precision accumulateData above. The flag switches the data off if the
				// result has none.
				ImplicitCorners< S , Data , typename Result::AuxDataField > corners( tree , implicit.solution , implicit.auxData!=nullptr );
				stats = Extractor::Extract( UIntPack< S , S , S >() , UIntPack< 2 >() , UIntPack< 0 >() , tree , tree._maxDepth , density , implicit.auxData , implicit.solution , implicit.isoValue , 0u , 0u , 1u , converter , polygonStream , zero ,
					!options.linearFit , options.gradients , options.manifold , options.polygonMesh , false , nullptr , nullptr , noKeys , noKeys , false , corners ).toString();
			}
			PrintIsoSurfaceLines( options.verbose , vertexStream.size() , polygonStream.size() , stats , monitor );
		}

		template< class Real , unsigned int Dim , unsigned int ... FEMSigs >
		void Implicit< Real , Dim , UIntPack< FEMSigs ... > >::extractIsoSurface( OutputDataStream< Point< Real , Dim > , Point< Real , Dim > , Real > &vertexStream , OutputDataStream< std::vector< int > > &polygonStream , IsoSurfaceOptions options ) const
		{
			// The first signature can stand for all three because Solve refuses to compile with
			// mixed ones.
			ExtractIsoSurface< UIntPack< FEMSigs ... >::First_ >( *this , vertexStream , polygonStream , options );
		}

		template< class Real , unsigned int Dim , unsigned int ... FEMSigs , class AuxData >
		void Implicit< Real , Dim , UIntPack< FEMSigs ... > , AuxData >::extractIsoSurface( OutputDataStream< Point< Real , Dim > , Point< Real , Dim > , Real , AuxData > &vertexStream , OutputDataStream< std::vector< int > > &polygonStream , IsoSurfaceOptions options ) const
		{
			// Naming three template arguments selects the overload with vertex data, as the other
			// one has only two.
			ExtractIsoSurface< UIntPack< FEMSigs ... >::First_ , Implicit , AuxData >( *this , vertexStream , polygonStream , options );
		}
	}
}
