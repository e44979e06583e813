#include "MarchingCubes.h"

namespace Sorvane
{
	const int MarchingSquaresSegments[16][5] =
	{
		{ -1 , -1 , -1 , -1 , -1 } ,
		{  1 ,  0 , -1 , -1 , -1 } ,
		{  0 ,  2 , -1 , -1 , -1 } ,
		{  1 ,  2 , -1 , -1 , -1 } ,
		{  3 ,  1 , -1 , -1 , -1 } ,
		{  3 ,  0 , -1 , -1 , -1 } ,
		{  0 ,  1 ,  3 ,  2 , -1 } ,
		{  3 ,  2 , -1 , -1 , -1 } ,
		{  2 ,  3 , -1 , -1 , -1 } ,
		{  1 ,  3 ,  2 ,  0 , -1 } ,
		{  0 ,  3 , -1 , -1 , -1 } ,
		{  1 ,  3 , -1 , -1 , -1 } ,
		{  2 ,  1 , -1 , -1 , -1 } ,
		{  2 ,  0 , -1 , -1 , -1 } ,
		{  0 ,  1 , -1 , -1 , -1 } ,
		{ -1 , -1 , -1 , -1 , -1 }
	};

	namespace HyperCube
	{
		// The tables are constant data computed by the compiler; reading one entry
		// of each keeps the call meaningful for callers that expect a fill step.
		void InitializeTables( void )
		{
			[[maybe_unused]] volatile unsigned int touch = Internal::ElementTables< 3 , 1 >::values.corner[0][0] + Internal::ElementTables< 2 , 1 >::values.corner[0][0];
		}
	}
}
