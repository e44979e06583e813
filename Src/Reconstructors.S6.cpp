// The solve of one signature, with each kind of auxiliary data, in a
// translation unit of its own.
#include "Reconstructors.Solve.h"

#define SORVANE_RECONSTRUCTOR_PREFIX_ template
SORVANE_SIGNATURE( 6 , SORVANE_RECONSTRUCTOR_SIGNATURE_ )
#undef SORVANE_RECONSTRUCTOR_PREFIX_
