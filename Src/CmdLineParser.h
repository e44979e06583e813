// Command-line option objects, the parser and the usage text.
#pragma once

#include <string>
#include <vector>

namespace Sorvane
{
	// A flag option, and the base of the valued options.
	class CmdLineReadable
	{
	public:
		bool isSet;
		char *optionName;

		explicit CmdLineReadable( const char *name );
		virtual ~CmdLineReadable( void );
		CmdLineReadable( const CmdLineReadable & ) = delete;
		CmdLineReadable &operator = ( const CmdLineReadable & ) = delete;

		// Takes what it needs from the arguments after the option's name and
		// returns how many it used.
		virtual int consume( char **argv , int argc );
		// The value as text ("" for a flag).
		virtual std::string formatValue( void ) const;
	};

	template< class T > class CmdLineParameter;

	template<>
	class CmdLineParameter< int > : public CmdLineReadable
	{
	public:
		int value;
		CmdLineParameter( const char *name , int v ) : CmdLineReadable( name ) , value( v ){}
		int consume( char **argv , int argc ) override;
		std::string formatValue( void ) const override;
	};

	template<>
	class CmdLineParameter< float > : public CmdLineReadable
	{
	public:
		float value;
		CmdLineParameter( const char *name , float v ) : CmdLineReadable( name ) , value( v ){}
		int consume( char **argv , int argc ) override;
		std::string formatValue( void ) const override;
	};

	template<>
	class CmdLineParameter< char * > : public CmdLineReadable
	{
	public:
		char *value;
		explicit CmdLineParameter( const char *name ) : CmdLineReadable( name ) , value( nullptr ){}
		~CmdLineParameter( void ) override;
		int consume( char **argv , int argc ) override;
		std::string formatValue( void ) const override;
	};

	// Lenient C-library conversions: leading blanks skipped, stop at the first
	// character that does not fit, 0 without digits; out-of-range text clamps.
	int ParseInteger( const char *text );
	float ParseReal( const char *text );

	// Walks the arguments (program name excluded) once, handing "--name"
	// arguments to the matching option of the null-terminated table.
	void CmdLineParse( int argc , char **argv , CmdLineReadable **params );

	// The program's options, in table order.
	namespace Options
	{
		extern CmdLineParameter< int > Degree , BType , Depth , SolveDepth , KernelDepth , EnvelopeDepth , BaseDepth , BaseVCycles , FullDepth , Iters , MaxMemory , Parallel , Schedule , ChunkSize , AlignDir;
		extern CmdLineParameter< char * > In , Out , XForm , Envelope , Grid , Tree , TempDir;
		extern CmdLineParameter< float > Width , Scale , CGSolverAccuracy , SamplesPerNode , PointWeight , DataX , LowDepthCutOff;
		extern CmdLineReadable Verbose , Confidence , NonManifold , PolygonMesh , ASCII , ShowResidual , NoErode , Density , Colors , Gradients , LinearFit , PrimalGrid , ExactInterpolation , Performance , InCore , GridCoordinates;

		// The 45 options followed by a null entry.
		extern CmdLineReadable *Table[];
		extern const char *BoundaryNames[];
	}

	// The usage text with the options' current values.
	std::string UsageText( const char *programName );
	void PrintUsage( const char *programName );
}
