/*
 * Turns command-line arguments into values held by global option objects, and writes the usage
 * text from those same objects. The parser looks each "--name" up in a null-terminated table and
 * hands the following arguments to the matching object, whose virtual consume converts them and
 * reports how many it took. That count is what moves the parser forward. Each option starts with
 * its default and isSet false, so code that reads options has to run after the parse, and usage
 * text built after it shows the parsed values.
 */
#include "CmdLineParser.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "MyMiscellany.h"

namespace Sorvane
{
	namespace
	{
		// The caller owns the returned array and must release it with delete[]. The n+1 bytes
		// include the terminator. Text must not be null, since strlen reads it at once.
		char *CopyText( const char *text )
		{
			std::size_t n = std::strlen( text );
			char *copy = new char[n+1];
			std::memcpy( copy , text , n+1 );
			return copy;
		}

		// ASCII comparison without regard to letter case, whatever the locale.
		bool SameNameIgnoringCase( const char *a , const char *b )
		{
			auto Lower = []( unsigned char c ){ return ( c>='A' && c<='Z' ) ? (unsigned char)( c-'A'+'a' ) : c; };
			for( ; *a && *b ; a++ , b++ ) if( Lower( (unsigned char)*a )!=Lower( (unsigned char)*b ) ) return false;
			// The loop stops at the end of the shorter name, so this is true only if both ended
			// together: "in" against "inCore" compares the terminator with 'C' and fails.
			return *a==*b;
		}

		// The attribute lets the compiler check arguments against the format string. It sits on a
		// separate declaration because GCC rejects it in this position on a definition.
		std::string Format( const char *format , ... ) __attribute__(( format( printf , 1 , 2 ) ));
		std::string Format( const char *format , ... )
		{
			va_list args , copy;
			va_start( args , format );
			// The text is formatted twice, once to measure and once to write. A va_list cannot be
			// reused after vsnprintf has walked it, so the measuring pass gets its own copy.
			va_copy( copy , args );
			int n = std::vsnprintf( nullptr , 0 , format , copy );
			va_end( copy );
			std::string text( n>0 ? n : 0 , '\0' );
			// The size n+1 leaves room for the terminator, which lands on the string's own closing
			// null. An encoding error (negative n) or an empty result skips this and returns an
			// empty string.
			if( n>0 ) std::vsnprintf( text.data() , n+1 , format , args );
			va_end( args );
			return text;
		}
	}

	int ParseInteger( const char *text )
	{
		errno = 0;
		long v = std::strtol( text , nullptr , 10 );
		// Where long is wider than int, "3000000000" becomes 2147483647 here instead of wrapping
		// in the cast. Where both have 32 bits, strtol has already stopped at the same limits.
		if( v>INT_MAX ) return INT_MAX;
		if( v<INT_MIN ) return INT_MIN;
		return (int)v;
	}

	float ParseReal( const char *text )
	{
		double v = std::strtod( text , nullptr );
		// Narrowing a double beyond the float range is not defined by the
		// language: round as the hardware does, to the largest float below
		// the halfway point to 2^128 and to infinity from there on.
		const double halfway = std::ldexp( 1.0 , 128 ) - std::ldexp( 1.0 , 103 );
		if( std::fabs( v )>(double)FLT_MAX )
		{
			// For example, 3.4028235e38 lies just above FLT_MAX but under the halfway point and
			// gives FLT_MAX, while 1e39 gives infinity. NaN fails the comparison above and goes
			// through the plain cast.
			const float limit = std::fabs( v )>=halfway ? std::numeric_limits< float >::infinity() : FLT_MAX;
			return v<0 ? -limit : limit;
		}
		return (float)v;
	}

	// The option keeps its own copy of the name, freed in the destructor; the class is
	// non-copyable, so no two objects free the same array.
	CmdLineReadable::CmdLineReadable( const char *name ) : isSet( false ) , optionName( CopyText( name ) ){}
	CmdLineReadable::~CmdLineReadable( void ){ delete[] optionName ; optionName = nullptr; }
	// A flag takes no arguments: returning 0 makes the parser step over the name alone.
	int CmdLineReadable::consume( char ** , int ){ isSet = true ; return 0; }
	std::string CmdLineReadable::formatValue( void ) const { return std::string(); }

	int CmdLineParameter< int >::consume( char **argv , int argc )
	{
		// With nothing left after the name, as when "--depth" comes last, the default stays and
		// isSet is unchanged.
		if( argc<=0 ) return 0;
		value = ParseInteger( argv[0] );
		isSet = true;
		return 1;
	}
	std::string CmdLineParameter< int >::formatValue( void ) const { return Format( "%d" , value ); }

	int CmdLineParameter< float >::consume( char **argv , int argc )
	{
		if( argc<=0 ) return 0;
		value = ParseReal( argv[0] );
		isSet = true;
		return 1;
	}
	// Six decimals are printed, so 0.001f reads "0.001000" and magnitudes below about 5e-7 read as
	// zero.
	std::string CmdLineParameter< float >::formatValue( void ) const { return Format( "%f" , value ); }

	CmdLineParameter< char * >::~CmdLineParameter( void ){ delete[] value ; value = nullptr; }
	int CmdLineParameter< char * >::consume( char **argv , int argc )
	{
		if( argc<=0 ) return 0;
		// A repeated option replaces its earlier text, so the last one given wins. The first time,
		// value is null and delete[] does nothing.
		delete[] value;
		value = CopyText( argv[0] );
		isSet = true;
		return 1;
	}
	std::string CmdLineParameter< char * >::formatValue( void ) const { return value ? std::string( value ) : std::string(); }

	void CmdLineParse( int argc , char **argv , CmdLineReadable **params )
	{
		while( argc>0 )
		{
			const char *arg = argv[0];
			// arg[1] is read only after arg[0] proved to be '-', so an empty argument stays within
			// its terminator.
			if( arg[0]=='-' && arg[1]=='-' )
			{
				CmdLineReadable *match = nullptr;
				// The first match in table order wins; arg+2 skips the two dashes.
				for( int i=0 ; params[i] ; i++ ) if( SameNameIgnoringCase( params[i]->optionName , arg+2 ) ){ match = params[i] ; break; }
				if( match )
				{
					int used = match->consume( argv+1 , argc-1 );
					// The extra one is the option's name. For "--depth 10 --verbose", consume sees
					// two arguments and returns 1, so argv moves by two and argc drops from 3 to
					// 1.
					argv += used+1 , argc -= used+1;
				}
				else
				{
					SV_WARNING( "Invalid option: " , arg );
					for( int i=0 ; params[i] ; i++ ) std::fprintf( stderr , "\t--%s\n" , params[i]->optionName );
					// Only the unknown name is skipped. A value after it is examined next as an
					// argument of its own, so "--foo 3" warns twice.
					argv++ , argc--;
				}
			}
			else
			{
				SV_WARNING( "Parameter name should be of the form --<name>: " , arg );
				argv++ , argc--;
			}
		}
	}

	namespace Options
	{
		// The second constructor argument is the default. An explicit "--depth 8" leaves the same
		// value as the default and differs only in isSet.
		CmdLineParameter< int > Degree( "degree" , 1 ) , BType( "bType" , 3 ) , Depth( "depth" , 8 ) , SolveDepth( "solveDepth" , -1 );
		CmdLineParameter< char * > In( "in" ) , Out( "out" ) , XForm( "xForm" ) , Envelope( "envelope" );
		CmdLineParameter< float > Width( "width" , 0.f ) , Scale( "scale" , 1.1f );
		CmdLineReadable Verbose( "verbose" );
		CmdLineParameter< float > CGSolverAccuracy( "cgAccuracy" , 0.001f );
		CmdLineParameter< int > KernelDepth( "kernelDepth" , -1 );
		CmdLineParameter< float > SamplesPerNode( "samplesPerNode" , 1.5f );
		CmdLineReadable Confidence( "confidence" ) , NonManifold( "nonManifold" ) , PolygonMesh( "polygonMesh" ) , ASCII( "ascii" ) , ShowResidual( "showResidual" );
		CmdLineParameter< int > EnvelopeDepth( "envelopeDepth" , -1 );
		CmdLineReadable NoErode( "noErode" );
		CmdLineParameter< int > BaseDepth( "baseDepth" , -1 ) , BaseVCycles( "baseVCycles" , 1 );
		CmdLineParameter< float > PointWeight( "pointWeight" , 0.f );
		CmdLineParameter< char * > Grid( "grid" ) , Tree( "tree" );
		CmdLineReadable Density( "density" );
		CmdLineParameter< int > FullDepth( "fullDepth" , 5 ) , Iters( "iters" , 8 );
		CmdLineParameter< float > DataX( "data" , 32.f );
		CmdLineReadable Colors( "colors" ) , Gradients( "gradients" ) , LinearFit( "linearFit" ) , PrimalGrid( "primalGrid" );
		CmdLineParameter< char * > TempDir( "tempDir" );
		CmdLineReadable ExactInterpolation( "exact" ) , Performance( "performance" );
		CmdLineParameter< int > MaxMemory( "maxMemory" , 0 );
		CmdLineReadable InCore( "inCore" );
		CmdLineParameter< int > Parallel( "parallel" , 0 );
		CmdLineParameter< int > Schedule( "schedule" , (int)ThreadPool::scheduleType );
		CmdLineParameter< int > ChunkSize( "chunkSize" , (int)ThreadPool::chunkSize );
		CmdLineParameter< float > LowDepthCutOff( "lowDepthCutOff" , 0.f );
		CmdLineParameter< int > AlignDir( "alignDir" , 2 );
		CmdLineReadable GridCoordinates( "gridCoordinates" );

		// An option missing from this table is not found by the parser, and the closing null is
		// what ends the parser's loops.
		CmdLineReadable *Table[] =
		{
			&Degree , &BType , &In , &Depth , &Out , &XForm , &SolveDepth , &Envelope , &Width , &Scale ,
			&Verbose , &CGSolverAccuracy , &KernelDepth , &SamplesPerNode , &Confidence , &NonManifold , &PolygonMesh , &ASCII , &ShowResidual , &EnvelopeDepth ,
			&NoErode , &BaseDepth , &BaseVCycles , &PointWeight , &Grid , &Tree , &Density , &FullDepth , &Iters , &DataX ,
			&Colors , &Gradients , &LinearFit , &PrimalGrid , &TempDir , &ExactInterpolation , &Performance , &MaxMemory , &InCore , &Parallel ,
			&Schedule , &ChunkSize , &LowDepthCutOff , &AlignDir , &GridCoordinates ,
			nullptr
		};

		// Usage numbers these from 1, so BType's default of 3 is "Neumann".
		const char *BoundaryNames[] = { "free" , "Dirichlet" , "Neumann" };
	}

	std::string UsageText( const char *programName )
	{
		using namespace Options;
		std::string u;
		u += Format( "Usage: %s\n" , programName );
		u += Format( "\t --%s <input points>\n" , In.optionName );
		u += Format( "\t[--%s <input envelope>\n" , Envelope.optionName );
		u += Format( "\t[--%s <ouput triangle mesh>]\n" , Out.optionName );
		u += Format( "\t[--%s <ouput grid>]\n" , Grid.optionName );
		u += Format( "\t[--%s <ouput fem tree>]\n" , Tree.optionName );
		u += Format( "\t[--%s <b-spline degree>=%d]\n" , Degree.optionName , Degree.value );
		u += Format( "\t[--%s <boundary type>=%d]\n" , BType.optionName , BType.value );
		for( int i=0 ; i<3 ; i++ ) u += Format( "\t\t%d] %s\n" , i+1 , BoundaryNames[i] );
		u += Format( "\t[--%s <maximum reconstruction depth>=%d]\n" , Depth.optionName , Depth.value );
		u += Format( "\t[--%s <maximum solution depth>=%d]\n" , SolveDepth.optionName , SolveDepth.value );
		u += Format( "\t[--%s <grid width>]\n" , Width.optionName );
		u += Format( "\t[--%s <full depth>=%d]\n" , FullDepth.optionName , FullDepth.value );
		u += Format( "\t[--%s <envelope depth>=%d]\n" , EnvelopeDepth.optionName , EnvelopeDepth.value );
		u += Format( "\t[--%s <coarse MG solver depth>]\n" , BaseDepth.optionName );
		u += Format( "\t[--%s <coarse MG solver v-cycles>=%d]\n" , BaseVCycles.optionName , BaseVCycles.value );
		u += Format( "\t[--%s <scale factor>=%f]\n" , Scale.optionName , Scale.value );
		u += Format( "\t[--%s <minimum number of samples per node>=%f]\n" , SamplesPerNode.optionName , SamplesPerNode.value );
		// Shows the fixed factor 2.0, as "2.000e+00", and not PointWeight.value, which starts at
		// 0.
		u += Format( "\t[--%s <interpolation weight>=%.3e * <b-spline degree>]\n" , PointWeight.optionName , 2.0 );
		u += Format( "\t[--%s <iterations>=%d]\n" , Iters.optionName , Iters.value );
		u += Format( "\t[--%s]\n" , ExactInterpolation.optionName );
		u += Format( "\t[--%s <pull factor>=%f]\n" , DataX.optionName , DataX.value );
		u += Format( "\t[--%s]\n" , Colors.optionName );
		u += Format( "\t[--%s]\n" , Gradients.optionName );
		u += Format( "\t[--%s <parallel type>=%d]\n" , Parallel.optionName , Parallel.value );
		for( std::size_t i=0 ; i<ThreadPool::ParallelNames.size() ; i++ ) u += Format( "\t\t%d] %s\n" , (int)i , ThreadPool::ParallelNames[i].c_str() );
		u += Format( "\t[--%s <schedue type>=%d]\n" , Schedule.optionName , Schedule.value );
		for( std::size_t i=0 ; i<ThreadPool::ScheduleNames.size() ; i++ ) u += Format( "\t\t%d] %s\n" , (int)i , ThreadPool::ScheduleNames[i].c_str() );
		u += Format( "\t[--%s <thread chunk size>=%d]\n" , ChunkSize.optionName , ChunkSize.value );
		u += Format( "\t[--%s <low depth cut-off>=%f]\n" , LowDepthCutOff.optionName , LowDepthCutOff.value );
		u += Format( "\t[--%s <alignment direction>=%d]\n" , AlignDir.optionName , AlignDir.value );
		for( CmdLineReadable *o : { &Confidence , &NonManifold , &PolygonMesh } ) u += Format( "\t[--%s]\n" , o->optionName );
		u += Format( "\t[--%s <cg solver accuracy>=%g]\n" , CGSolverAccuracy.optionName , CGSolverAccuracy.value );
		u += Format( "\t[--%s <maximum memory (in GB)>=%d]\n" , MaxMemory.optionName , MaxMemory.value );
		// TempDir has a different type from the flags, so the list's element type must be spelled
		// out for the pointers to convert to the base; the shorter list above holds flags alone
		// and can be deduced.
		for( CmdLineReadable *o : std::initializer_list< CmdLineReadable * >{ &NoErode , &GridCoordinates , &Performance , &Density , &LinearFit , &PrimalGrid , &ASCII , &TempDir , &InCore , &Verbose } )
			u += Format( "\t[--%s]\n" , o->optionName );
		return u;
	}

	void PrintUsage( const char *programName )
	{
		std::string u = UsageText( programName );
		// Written by length, so a '%' in the program name is not taken as a format.
		std::fwrite( u.data() , 1 , u.size() , stdout );
		std::fflush( stdout );
	}
}
