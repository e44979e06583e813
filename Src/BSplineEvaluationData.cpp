// The degree-0 (indicator) basis; each signature's tables and evaluators are
// compiled in their own unit, BSplineEvaluationData.S<S>.cpp.
#include "BSplineEvaluationData.h"

namespace Sorvane
{
	double BSplineEvaluationData< 0 >::FunctionValue( int depth , int offset , double x , int derivative )
	{
		if( !( x>=0 && x<=1 ) || derivative!=0 || !IsValidOffset( depth , offset ) ) return 0.;
		const int res = 1<<depth;
		int c = (int)std::floor( x * res );
		if( c>res-1 ) c = res-1;
		return c==offset ? 1. : 0.;
	}

	void BSplineEvaluationData< 0 >::UpSampleEvaluator::set( int d )
	{
		Internal::CheckEvaluatorDepth( d );
		depth = d;
		// A cell's indicator is the sum of its two halves' indicators
		table[0] = table[1] = 1.;
	}

	double BSplineEvaluationData< 0 >::UpSampleEvaluator::value( int pIdx , int cIdx ) const
	{
		if( !IsValidOffset( depth , pIdx ) || !IsValidOffset( depth+1 , cIdx ) ) return 0.;
		const int w = cIdx - 2*pIdx - WindowStart;
		if( w<0 || w>=WindowSize ) return 0.;
		return table[w];
	}
}
