// The matrix forms the solvers use, compiled once.
#include "SparseMatrix.h"

namespace Sorvane
{
	template struct SparseMatrixInterface< float , const MatrixEntry< float , int > * >;
	template struct SparseMatrix< float , int , 0 >;
	template struct SparseMatrix< float , int , 27 >;
	template struct SparseMatrix< float , int , 125 >;
	template struct PackedSparseMatrix< float , 27 >;
	template struct PackedSparseMatrix< float , 125 >;
}
