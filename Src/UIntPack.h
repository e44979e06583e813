// Compile-time lists of unsigned integers (finite-element signatures, window
// shapes, derivative orders per dimension).
#pragma once

#include <cstddef>

namespace Sorvane
{
	// Declared but never defined: the empty and the first-plus-rest specialisations below cover
	// every pack.
	template< unsigned int ... Values > struct UIntPack;

	// Ends the recursion through Tail. Only Size exists here, so code walking a pack must test
	// Size before it reads First_ or Values.
	template<>
	struct UIntPack<>
	{
		static constexpr unsigned int Size = 0;
	};

	template< unsigned int First , unsigned int ... Rest >
	struct UIntPack< First , Rest ... >
	{
		static constexpr unsigned int Size = 1 + sizeof...(Rest);
		static constexpr unsigned int First_ = First;
		static constexpr unsigned int Values[] = { First , Rest ... };
		using Tail = UIntPack< Rest ... >;
		template< unsigned int I > static constexpr unsigned int Get( void ){ return Values[I]; }
		// First seeds the fold, so a one-value pack still compiles with Rest empty: <4> gives 4,
		// <2,3,4> gives 24.
		static constexpr unsigned int Product( void ){ return ( First * ... * Rest ); }
		static constexpr unsigned int Sum( void ){ return ( First + ... + Rest ); }
		static constexpr unsigned int Max( void ){ unsigned int m = First ; for( unsigned int v : Values ) if( v>m ) m = v ; return m; }
		static constexpr unsigned int Min( void ){ unsigned int m = First ; for( unsigned int v : Values ) if( v<m ) m = v ; return m; }
	};
}
