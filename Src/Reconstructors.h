// The reconstruction driver: the parameters of one reconstruction and their
// repair, the frame that maps the samples into the unit cube, the intake of
// the samples into the tree, the progress lines, and the shared records of a
// reconstruction's result (implicit function, iso-surface options, envelope).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "UIntPack.h"
#include "RegularTree.h"
#include "FEMTree.h"
#include "FEMTree.NodeData.h"
#include "DataStream.h"
#include "Reconstructors.streams.h"
#include "Reconstructors.Envelope.h"
#include "Configurations.h"

namespace Sorvane
{

	namespace Reconstructor
	{
		// A depth setting that was not given (the option value -1).
		inline constexpr unsigned int UnsetDepth = std::numeric_limits< unsigned int >::max();
		// The deepest local depth a reconstruction may ask for: the finalised tree
		// keeps the unit cube two levels below its root, and a node's depth and
		// offsets must fit the node's 16-bit fields.
		inline constexpr unsigned int MaxReconstructionDepth = static_cast< unsigned int >( FEMTree< 3 , float >::MaxTreeDepth - 2 );

		///////////////////////////
		// Solution parameters   //
		///////////////////////////

		template< class Real >
		struct SolutionParameters
		{
			bool verbose = false;
			bool exact = false;
			bool showResidual = false;
			bool confidence = false;
			Real scale = (Real)1.1;
			Real lowDepthCutOff = (Real)0;
			Real width = (Real)0;
			Real samplesPerNode = (Real)1.5;
			Real cgAccuracy = (Real)1e-3;
			Real dataPullFactor = (Real)32;
			unsigned int depth = 8;
			unsigned int solveDepth = UnsetDepth;
			unsigned int baseDepth = UnsetDepth;
			unsigned int fullDepth = 5;
			unsigned int kernelDepth = UnsetDepth;
			unsigned int baseVCycles = 1;
			unsigned int iters = 8;
			unsigned int alignDir = 2;
			bool erode = true;

			// Derives the depth from the width, fills the depths that were not
			// given and brings the depths into order, warning for every clamp.
			void testAndSet( FixedMatrix< Real , 4 > unitCubeToModel );

			// The depth whose finest cells are no wider than `width`, for a frame whose
			// unit-cube-to-model transform has the given columns.
			static unsigned int DepthFromWidth( const FixedMatrix< Real , 4 > &unitCubeToModel , Real width );
		};

		namespace Poisson
		{
			template< class Real >
			struct SolutionParameters : public Reconstructor::SolutionParameters< Real >
			{
				Real pointWeight = (Real)0;
				Real valueInterpolationWeight = (Real)0;
				unsigned int envelopeDepth = UnsetDepth;

				void testAndSet( FixedMatrix< Real , 4 > unitCubeToModel );
			};

		}

		// The flags of the iso-surface extraction.
		struct IsoSurfaceOptions
		{
			bool linearFit = false;
			bool gradients = false;
			bool manifold = true;
			bool polygonMesh = false;
			bool gridCoordinates = false;
			bool density = false;
			bool verbose = false;
		};

		////////////////////////////
		// Reconstruction frame   //
		////////////////////////////

		inline constexpr unsigned int FrameCount = 9;

		// Nine unit directions: the axes, then the diagonals of the coordinate
		// planes (built before main, read-only afterwards).
		extern const std::array< Point< float , 3 > , FrameCount > FrameDirections;
		// Frame i: its first, second and third axis as direction indices; the
		// third axis is direction i and every frame is right-handed.
		inline constexpr std::array< std::array< unsigned int , 3 > , FrameCount > FrameAxes =
		{ {
			{ 1 , 2 , 0 } , { 2 , 0 , 1 } , { 0 , 1 , 2 } ,
			{ 2 , 6 , 3 } , { 7 , 1 , 4 } , { 0 , 8 , 5 } ,
			{ 3 , 2 , 6 } , { 1 , 4 , 7 } , { 5 , 0 , 8 }
		} };

		// Per direction the smallest and largest projection of the samples.
		struct FrameExtents
		{
			std::array< std::pair< float , float > , FrameCount > range;
			// The samples taken in, NaN ones included.
			std::uint64_t count = 0;

			FrameExtents( void ){ range.fill( { std::numeric_limits< float >::infinity() , -std::numeric_limits< float >::infinity() } ); }
			float extent( unsigned int d ) const { return range[d].second - range[d].first; }
			// True while no projection has been taken in.
			bool empty( void ) const { for( const auto &r : range ) if( r.first<=r.second ) return false ; return true; }
			// A NaN projection changes nothing.
			void add( const Point< float , 3 > &p )
			{
				for( unsigned int d=0 ; d<FrameCount ; d++ )
				{
					const Point< float , 3 > &dir = FrameDirections[d];
					float v = ( ( p[0]*dir[0] + 0.f ) + p[1]*dir[1] ) + p[2]*dir[2];
					if( v<range[d].first ) range[d].first = v;
					if( v>range[d].second ) range[d].second = v;
				}
				count++;
			}
			// Takes in the extents of later samples: the same ranges, to the bit, as
			// adding those samples one by one (an equal value never replaces one).
			void merge( const FrameExtents &e )
			{
				for( unsigned int d=0 ; d<FrameCount ; d++ )
				{
					if( e.range[d].first<range[d].first ) range[d].first = e.range[d].first;
					if( e.range[d].second>range[d].second ) range[d].second = e.range[d].second;
				}
				count += e.count;
			}
		};

		// The extents of the positions read( p ) -> bool gives until it fails. One
		// task reads the next batch while the others project the current one in
		// chunks, merged in order: the extents of a serial pass, on any thread count.
		template< typename Read >
		FrameExtents ExtentsInBatches( Read &&read )
		{
			constexpr std::size_t Batch = std::size_t(1)<<16 , Chunk = std::size_t(1)<<12 , Chunks = Batch/Chunk;
			std::vector< Point< float , 3 > > positions[2] = { std::vector< Point< float , 3 > >( Batch ) , std::vector< Point< float , 3 > >( Batch ) };
			std::array< FrameExtents , Chunks > chunks;
			FrameExtents extents;
			bool more = true;
			auto fill = [&]( std::vector< Point< float , 3 > > &batch )
			{
				std::size_t n = 0;
				while( n<Batch && ( more = read( batch[n] ) ) ) n++;
				return n;
			};
			std::size_t n = fill( positions[0] );
			for( unsigned int b=0 ; n ; b^=1 )
			{
				const std::vector< Point< float , 3 > > &current = positions[b];
				const bool reading = more;
				std::size_t next = 0;
				const std::size_t c = ( n+Chunk-1 ) / Chunk;
				ThreadPool::ParallelFor( 0 , c+1 , [&]( unsigned int , std::size_t j )
				{
					if( !j ){ if( reading ) next = fill( positions[b^1] ) ; return; }
					FrameExtents e;
					for( std::size_t i=(j-1)*Chunk ; i<std::min( n , j*Chunk ) ; i++ ) e.add( current[i] );
					chunks[j-1] = e;
				} , ThreadPool::threadCount , ThreadPool::parallelType , ThreadPool::Dynamic , 1 );
				for( std::size_t k=0 ; k<c ; k++ ) extents.merge( chunks[k] );
				n = next;
			}
			return extents;
		}

		// Maps the axis-aligned box into the unit cube: centred, its largest edge
		// times `scale` spanning the cube's edge, and, when asked, the axes exchanged
		// so that the largest edge lies on the third.
		FixedMatrix< float , 4 > BoxToUnitCube( Point< float , 3 > min , Point< float , 3 > max , float scale , bool exchangeAxes );
		// The model-to-unit-cube transform of the frame `alignDir` names (0-8), or
		// of the frame of the largest extent (9 or more). No samples, or samples whose
		// box has no positive finite width, are fatal errors.
		FixedMatrix< float , 4 > ExtentsToUnitCube( const FrameExtents &extents , float scale , unsigned int alignDir );

		// One pass over the stream, from where it stands to its end; `count`, when
		// given, receives the number of samples read.
		inline FixedMatrix< float , 4 > SamplesToUnitCube( InputDataStream< Point< float , 3 > , Point< float , 3 > > &stream , Point< float , 3 > normal , float scale , unsigned int alignDir , std::uint64_t *count=nullptr )
		{
			const FrameExtents extents = ExtentsInBatches( [&]( Point< float , 3 > &p ){ return stream.read( p , normal ); } );
			if( count ) *count = extents.count;
			return ExtentsToUnitCube( extents , scale , alignDir );
		}

		template< class AuxData >
		FixedMatrix< float , 4 > SamplesToUnitCube( InputDataStream< Point< float , 3 > , Point< float , 3 > , AuxData > &stream , Point< float , 3 > normal , AuxData data , float scale , unsigned int alignDir , std::uint64_t *count=nullptr )
		{
			const FrameExtents extents = ExtentsInBatches( [&]( Point< float , 3 > &p ){ return stream.read( p , normal , data ); } );
			if( count ) *count = extents.count;
			return ExtentsToUnitCube( extents , scale , alignDir );
		}

		////////////////////
		// Progress lines //
		////////////////////

		// The lines of a reconstruction in the order they are printed. Line 1 is
		// the warning's message; the others go to standard output under `verbose`.
		enum class ProgressLine : unsigned int
		{
			NegativeValueInterpolationWeight = 1 ,
			InputPoints , ReadInput , KernelDensity , NormalField , PointDepth ,
			Envelope , AuxData , PointInterpolation , FinalizedTree , FEMConstraints ,
			PointConstraints , NodeCounts , MemoryUsage , LinearSystem , GotAverage , IsoValue
		};

		struct ProgressLineInfo
		{
			// When the line appears (under `verbose` for all but the warning).
			enum Condition { Always , NegativeWeight , WithEnvelope , WithAuxData , WithPointWeight };
			ProgressLine line;
			const char *text;
			Condition condition;
			// Followed by the monitor's report.
			bool stage;
		};

		inline constexpr std::array< ProgressLineInfo , 17 > ProgressLines =
		{ {
			{ ProgressLine::NegativeValueInterpolationWeight , "Negative value interpolation weight clamped to zero" , ProgressLineInfo::NegativeWeight , false } ,
			{ ProgressLine::InputPoints , "Input Points / Samples: " , ProgressLineInfo::Always , false } ,
			{ ProgressLine::ReadInput , "# Read input into tree: " , ProgressLineInfo::Always , true } ,
			{ ProgressLine::KernelDensity , "#   Got kernel density: " , ProgressLineInfo::Always , true } ,
			{ ProgressLine::NormalField , "#     Got normal field: " , ProgressLineInfo::Always , true } ,
			{ ProgressLine::PointDepth , "Point depth / Point weight / Estimated measure: " , ProgressLineInfo::Always , false } ,
			{ ProgressLine::Envelope , "#               Initialized envelope constraints: " , ProgressLineInfo::WithEnvelope , true } ,
			{ ProgressLine::AuxData , "#         Got aux data: " , ProgressLineInfo::WithAuxData , true } ,
			{ ProgressLine::PointInterpolation , "#Initialized point interpolation constraints: " , ProgressLineInfo::WithPointWeight , true } ,
			{ ProgressLine::FinalizedTree , "#       Finalized tree: " , ProgressLineInfo::Always , true } ,
			{ ProgressLine::FEMConstraints , "#  Set FEM constraints: " , ProgressLineInfo::Always , true } ,
			{ ProgressLine::PointConstraints , "#Set point constraints: " , ProgressLineInfo::WithPointWeight , true } ,
			{ ProgressLine::NodeCounts , "All Nodes / Active Nodes / Ghost Nodes / Dirichlet Supported Nodes: " , ProgressLineInfo::Always , false } ,
			{ ProgressLine::MemoryUsage , "Memory Usage: " , ProgressLineInfo::Always , false } ,
			{ ProgressLine::LinearSystem , "# Linear system solved: " , ProgressLineInfo::Always , true } ,
			{ ProgressLine::GotAverage , "Got average: " , ProgressLineInfo::Always , true } ,
			{ ProgressLine::IsoValue , "Iso-Value: " , ProgressLineInfo::Always , false }
		} };

		inline const ProgressLineInfo &Progress( ProgressLine line ){ return ProgressLines[ static_cast< unsigned int >( line )-1 ]; }

		// The standard-output lines of a verbose run, in order. A NaN point weight
		// counts as not positive.
		std::vector< ProgressLine > VerboseProgressLines( bool envelope , bool auxData , float pointWeight );

		// Prints a stage line: the label and the monitor's report.
		inline void PrintStageLine( bool verbose , ProgressLine line , const ResourceMonitor &monitor )
		{
			if( verbose ) std::cout << Progress( line ).text << monitor.report() << std::endl;
		}
		inline void PrintInputPointsLine( bool verbose , std::uint64_t inputPoints , std::uint64_t samples )
		{
			if( verbose ) std::cout << Progress( ProgressLine::InputPoints ).text << inputPoints << " / " << samples << std::endl;
		}

		// The node counts of the statistics line: all nodes, active ones, ghosts
		// (every node that is not active, the root included) and those marked
		// Dirichlet-supported. One pass, the deeper subtrees counted in parallel.
		struct NodeCounts
		{
			std::uint64_t all = 0 , active = 0 , ghost = 0 , dirichletSupported = 0;
			NodeCounts &operator += ( const NodeCounts &c ){ all += c.all , active += c.active , ghost += c.ghost , dirichletSupported += c.dirichletSupported ; return *this; }
		};
		NodeCounts CountNodes( const FEMTree< 3 , float > &tree );

		///////////////////////////
		// The implicit function //
		///////////////////////////

		// The result of a reconstruction, owned by the caller of the solve: the
		// tree, one coefficient per node, the iso-value, the sampling density per
		// node and, with auxiliary data, the data per node and their zero.
		template< class Real , unsigned int Dim , class FEMSigPack , class ... AuxData > struct Implicit;

		// The fields every kind shares, in their order.
		template< class Real , unsigned int Dim , class FEMSigPack , class ... AuxData > struct _ImplicitFields;
		template< class Real , unsigned int Dim , unsigned int ... FEMSigs , class ... AuxData >
		struct _ImplicitFields< Real , Dim , UIntPack< FEMSigs ... > , AuxData ... >
		{
			static_assert( sizeof...(AuxData)<=1 , "At most one kind of auxiliary data" );
			using Tree = FEMTree< Dim , Real >;
			using DensityEstimator = typename Tree::template DensityEstimator< 2 >;
			// The data accumulate in double precision (their depth factors overflow a float).
			template< typename ... A > struct _Field { using type = SparseNodeData< ProjectiveData< DirectSum< Real > , Real > , UIntPack< FEMSigs*0 ... > >; };
			template< typename A > struct _Field< A > { using type = typename Tree::template AuxDataField< DirectSum< Real , A > >; };
			using AuxDataField = typename _Field< AuxData ... >::type;

			FixedMatrix< Real , Dim+1 > unitCubeToInput = FixedMatrix< Real , Dim+1 >::Identity();
			Tree tree;
			DenseNodeData< Real , UIntPack< FEMSigs ... > > solution;
			Real isoValue = 0;
			DensityEstimator *densityEstimator = nullptr;
			// Stays null without auxiliary data.
			AuxDataField *auxData = nullptr;

			_ImplicitFields( void ) = default;
			_ImplicitFields( const _ImplicitFields & ) = delete;
			_ImplicitFields &operator = ( const _ImplicitFields & ) = delete;
			~_ImplicitFields( void )
			{
				delete densityEstimator ; densityEstimator = nullptr;
				delete auxData ; auxData = nullptr;
				solution = DenseNodeData< Real , UIntPack< FEMSigs ... > >();
			}
		};

		template< class Real , unsigned int Dim , unsigned int ... FEMSigs >
		struct Implicit< Real , Dim , UIntPack< FEMSigs ... > > : public _ImplicitFields< Real , Dim , UIntPack< FEMSigs ... > >
		{
			Implicit( void ) = default;
			// Writes the iso-surface: vertices (position, gradient, density) in the
			// input frame (or finest-grid coordinates) and polygons of their indices.
			void extractIsoSurface( OutputDataStream< Point< Real , Dim > , Point< Real , Dim > , Real > &vertexStream , OutputDataStream< std::vector< int > > &polygonStream , IsoSurfaceOptions options ) const;
		};

		template< class Real , unsigned int Dim , unsigned int ... FEMSigs , class AuxData >
		struct Implicit< Real , Dim , UIntPack< FEMSigs ... > , AuxData > : public _ImplicitFields< Real , Dim , UIntPack< FEMSigs ... > , AuxData >
		{
			AuxData auxDefault;

			explicit Implicit( const AuxData &defaultAux ) : auxDefault( defaultAux ){}
			// The same with the data of every vertex.
			void extractIsoSurface( OutputDataStream< Point< Real , Dim > , Point< Real , Dim > , Real , AuxData > &vertexStream , OutputDataStream< std::vector< int > > &polygonStream , IsoSurfaceOptions options ) const;
		};

		extern template struct SolutionParameters< float >;
		namespace Poisson{ extern template struct SolutionParameters< float >; }
	}
}

#include "Reconstructors.Parameters.h"
#include "Reconstructors.Intake.h"

// The solve and the extraction of every configuration are built in the unit
// of its signature (Reconstructors.S<n>.cpp), with the three kinds of
// auxiliary data.
#define SORVANE_RECONSTRUCTOR_AUX_TYPE_None_
#define SORVANE_RECONSTRUCTOR_AUX_TYPE_Dynamic_ , ::Sorvane::Point< float >
#define SORVANE_RECONSTRUCTOR_AUX_TYPE_Color_ , ::Sorvane::Point< float , 3 >
#define SORVANE_RECONSTRUCTOR_KIND_( Kind , S ) \
	SORVANE_RECONSTRUCTOR_PREFIX_ struct ::Sorvane::Reconstructor::Poisson::Solver< float , 3 , ::Sorvane::UIntPack< S , S , S > SORVANE_RECONSTRUCTOR_AUX_TYPE_##Kind##_ >; \
	SORVANE_RECONSTRUCTOR_PREFIX_ struct ::Sorvane::Reconstructor::Implicit< float , 3 , ::Sorvane::UIntPack< S , S , S > SORVANE_RECONSTRUCTOR_AUX_TYPE_##Kind##_ >;
#define SORVANE_RECONSTRUCTOR_SIGNATURE_( Degree , Boundary , S , NS ) SORVANE_AUX_KIND_LIST_( SORVANE_RECONSTRUCTOR_KIND_ , S )
#define SORVANE_RECONSTRUCTOR_CONFIGURATION_( Degree , Boundary , S , NS , Kind ) SORVANE_RECONSTRUCTOR_KIND_( Kind , S )

#define SORVANE_RECONSTRUCTOR_PREFIX_ extern template
SORVANE_FOR_EACH_CONFIGURATION( SORVANE_RECONSTRUCTOR_CONFIGURATION_ )
#undef SORVANE_RECONSTRUCTOR_PREFIX_
