// One run of one configuration: banner and option echo, the inputs, the
// reconstruction and the outputs the options ask for.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "CmdLineParser.h"
#include "DataStream.h"
#include "Geometry.h"
#include "MyMiscellany.h"
#include "Reconstructors.h"
#include "Reconstructors.Envelope.h"
#include "Reconstructors.streams.h"
#include "Sorvane.Inputs.h"
#include "Sorvane.Outputs.h"
#include "VertexFactory.h"

namespace Sorvane
{
	namespace Application
	{
		inline const char *Version( void ){ return "18.60"; }

		// The banner's lines, each ended by a line break.
		inline std::string Banner( void )
		{
			const std::string stars = std::string( 61 , '*' ) + "\n";
			return stars + stars + "** Running Sorvane Reconstruction (Version " + Version() + ") **\n" + stars + stars;
		}

		// One line per option that was given, in the table's order: "\t--name
		// value", or "\t--name" when the value's text is empty.
		inline std::string OptionEcho( CmdLineReadable * const *table )
		{
			std::string echo;
			for( ; *table ; table++ ) if( (*table)->isSet )
			{
				const std::string value = (*table)->formatValue();
				echo.append( "\t--" ).append( (*table)->optionName );
				if( !value.empty() ) echo.append( " " ).append( value );
				echo.append( "\n" );
			}
			return echo;
		}

		// Each line goes out on its own, flushed, so that the banner shows
		// before a long run.
		inline void PrintLines( const std::string &text )
		{
			for( std::size_t begin=0 ; begin<text.size() ; )
			{
				std::size_t end = text.find( '\n' , begin );
				end = end==std::string::npos ? text.size() : end+1;
				std::fwrite( text.data()+begin , 1 , end-begin , stdout );
				std::fflush( stdout );
				begin = end;
			}
		}

		// The vertex the input file is read as: position and normal, then the
		// auxiliary data when the kind has any.
		template< class AuxFactory >
		struct InputFactoryOf
		{
			using Pos = VertexFactory::PositionFactory< float , 3 >;
			using Nrm = VertexFactory::NormalFactory< float , 3 >;
			static constexpr bool HasData = !std::is_same_v< AuxFactory , VertexFactory::EmptyFactory< float > >;
			using type = std::conditional_t< HasData , VertexFactory::Factory< float , Pos , VertexFactory::Factory< float , Nrm , AuxFactory > > , VertexFactory::Factory< float , Pos , Nrm > >;
			static type Make( const AuxFactory &auxFactory )
			{
				if constexpr( HasData ) return type( Pos() , VertexFactory::Factory< float , Nrm , AuxFactory >( Nrm() , auxFactory ) );
				else return type( Pos() , Nrm() );
			}
		};

		// The reconstruction's settings, copied from the options unchanged: the
		// depths' -1 becomes the unset depth, which the solve's own check fills.
		inline Reconstructor::Poisson::SolutionParameters< float > SolverParameters( void )
		{
			using namespace Options;
			Reconstructor::Poisson::SolutionParameters< float > p;
			p.verbose = Verbose.isSet , p.exact = ExactInterpolation.isSet , p.showResidual = ShowResidual.isSet , p.confidence = Confidence.isSet;
			p.scale = Scale.value , p.lowDepthCutOff = LowDepthCutOff.value , p.width = Width.value , p.samplesPerNode = SamplesPerNode.value;
			p.cgAccuracy = CGSolverAccuracy.value , p.dataPullFactor = DataX.value;
			p.depth = (unsigned int)Depth.value , p.solveDepth = (unsigned int)SolveDepth.value , p.baseDepth = (unsigned int)BaseDepth.value;
			p.fullDepth = (unsigned int)FullDepth.value , p.kernelDepth = (unsigned int)KernelDepth.value;
			p.baseVCycles = (unsigned int)BaseVCycles.value , p.iters = (unsigned int)Iters.value , p.alignDir = (unsigned int)AlignDir.value;
			p.erode = !NoErode.isSet;
			p.pointWeight = PointWeight.value , p.valueInterpolationWeight = 0.f , p.envelopeDepth = (unsigned int)EnvelopeDepth.value;
			return p;
		}

		inline Reconstructor::IsoSurfaceOptions ExtractionOptions( void )
		{
			using namespace Options;
			Reconstructor::IsoSurfaceOptions o;
			o.linearFit = LinearFit.isSet , o.gradients = Gradients.isSet , o.manifold = !NonManifold.isSet , o.polygonMesh = PolygonMesh.isSet;
			o.gridCoordinates = GridCoordinates.isSet , o.density = Density.isSet , o.verbose = Verbose.isSet;
			return o;
		}

		// The outputs of a solved run, in the input file's frame: the tree
		// file, the grid file, then the mesh; then the total line.
		template< unsigned int S , class ImplicitT , class AuxFactory >
		void WriteOutputs( ImplicitT &implicit , const FixedMatrix< float , 4 > &xForm , const Reconstructor::IsoSurfaceOptions &options , ResourceMonitor &monitor , double startTime , const AuxFactory &auxFactory )
		{
			using namespace Options;
			if( XForm.isSet ) implicit.unitCubeToInput = xForm.inverse() * implicit.unitCubeToInput;
			if( Tree.isSet ) WriteTree< S >( implicit , Tree.value );
			if( Grid.isSet ) WriteGrid< S >( implicit , Grid.value , PrimalGrid.isSet , Verbose.isSet , monitor );
			if( Out.isSet )
			{
				const std::string tempDir = TempDir.isSet && TempDir.value ? std::string( TempDir.value ) : std::string();
				if constexpr( InputFactoryOf< AuxFactory >::HasData ) WriteMesh( Gradients.isSet , Density.isSet , InCore.isSet , &implicit , &options , Out.value , ASCII.isSet , tempDir , auxFactory );
				else WriteMesh( Gradients.isSet , Density.isSet , InCore.isSet , &implicit , &options , Out.value , ASCII.isSet , tempDir );
			}
			if( Verbose.isSet ) std::cout << "#          Total Solve: " << WallTime()-startTime << " (s), " << ( PeakResidentBytes()>>20 ) << " (MB)" << std::endl;
		}

		// The run of configuration (S, aux kind). The streams, the envelope and
		// the input factory go right after the reconstruction; the points read
		// into memory stay until the implicit function is gone, and the
		// monitor, made first, goes last.
		template< class Real , unsigned int Dim , unsigned int S , class AuxFactory >
		void Execute( const AuxFactory &auxFactory )
		{
			static_assert( std::is_same_v< Real , float > && Dim==3 , "the program runs in three dimensions in single precision" );
			using namespace Options;
			using Factory = InputFactoryOf< AuxFactory >;

			if( Verbose.isSet ) PrintLines( Banner() + OptionEcho( Table ) );
			ResourceMonitor monitor;
			const Reconstructor::Poisson::SolutionParameters< Real > parameters = SolverParameters();
			const Reconstructor::IsoSurfaceOptions options = ExtractionOptions();
			const double startTime = WallTime();
			// A grid that cannot be held is known before the reconstruction
			// (unless the depth comes from --width); the grid step checks again.
			if( Grid.isSet && !( Width.value>0 ) && Depth.value>=0 ) CheckGridFits( Depth.value , PrimalGrid.isSet );

			const typename Factory::type inputFactory = Factory::Make( auxFactory );
			FixedMatrix< Real , Dim+1 > xForm = FixedMatrix< Real , Dim+1 >::Identity();
			if( XForm.isSet ) xForm = ReadTransform( XForm.value );
			monitor.reset();

			InputPoints< typename Factory::type > points( In.value , inputFactory , InCore.isSet );
			std::unique_ptr< Reconstructor::Poisson::EnvelopeMesh< Real , Dim > > envelope;
			if( Envelope.isSet )
			{
				envelope = std::make_unique< Reconstructor::Poisson::EnvelopeMesh< Real , Dim > >();
				ReadEnvelope( Envelope.value , XForm.isSet ? &xForm : nullptr , *envelope );
			}

			// The sample stream: the input's vertices split into samples, mapped
			// by the transform whenever --xForm is given (even when its file was
			// missing: the identity then).
			using Sigs = UIntPack< S , S , S >;
			if constexpr( Factory::HasData )
			{
				using AuxData = typename AuxFactory::VertexType;
				using Solver = Reconstructor::Poisson::Solver< Real , Dim , Sigs , AuxData >;
				std::unique_ptr< typename Solver::Result > implicit;
				{
					typename Factory::type::VertexType vertex = inputFactory.makeVertex();
					vertex.template get<1>().template get<1>() = auxFactory.makeVertex();
					Reconstructor::InputOrientedSampleWithDataStream< Real , Dim , AuxData > samples( points.stream() , vertex );
					std::unique_ptr< Reconstructor::TransformedInputOrientedSampleStream< Real , Dim , AuxData > > transformed;
					if( XForm.isSet ) transformed = std::make_unique< Reconstructor::TransformedInputOrientedSampleStream< Real , Dim , AuxData > >( xForm , samples );
					typename Solver::SampleStream &stream = transformed ? static_cast< typename Solver::SampleStream & >( *transformed ) : samples;
					implicit.reset( Solver::Solve( stream , parameters , auxFactory.makeVertex() , envelope.get() , nullptr ) );
				}
				points.releaseStream();
				envelope.reset();
				WriteOutputs< S >( *implicit , xForm , options , monitor , startTime , auxFactory );
			}
			else
			{
				using Solver = Reconstructor::Poisson::Solver< Real , Dim , Sigs >;
				std::unique_ptr< typename Solver::Result > implicit;
				{
					Reconstructor::InputOrientedSampleStream< Real , Dim > samples( points.stream() , inputFactory.makeVertex() );
					std::unique_ptr< Reconstructor::TransformedInputOrientedSampleStream< Real , Dim > > transformed;
					if( XForm.isSet ) transformed = std::make_unique< Reconstructor::TransformedInputOrientedSampleStream< Real , Dim > >( xForm , samples );
					typename Solver::SampleStream &stream = transformed ? static_cast< typename Solver::SampleStream & >( *transformed ) : samples;
					implicit.reset( Solver::Solve( stream , parameters , envelope.get() , nullptr ) );
				}
				points.releaseStream();
				envelope.reset();
				WriteOutputs< S >( *implicit , xForm , options , monitor , startTime , auxFactory );
			}
		}
	}
}
