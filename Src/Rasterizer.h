// Rasterisation of a triangle set over a regular grid of the unit cube: each
// triangle is clipped to the cube, placed in the deepest cell holding all of
// it, and cut along the cell planes below; every grid cell receives the
// (triangle index, piece) pairs inside it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "MyMiscellany.h"
#include "Geometry.h"
#include "Simplex.h"
#include "RegularTree.h"

namespace Sorvane
{
	// A tree node and the data found inside its cell.
	template< unsigned int Dim , typename Data >
	struct NodeSample
	{
		RegularTreeNode< Dim , FEMTreeNodeData , unsigned short > *node = nullptr;
		Data data;
	};

	template< class Real , unsigned int Dim >
	struct Rasterizer
	{
		static_assert( Dim==3 , "Rasterisation is three-dimensional" );
		using Triangle = Simplex< Real , Dim , Dim-1 >;
		using SimplexList = std::vector< std::pair< int , Triangle > >;

		// Cells of a regular grid, x fastest: cell (x,y,z) is entry (z*res[1]+y)*res[0]+x.
		template< typename T >
		struct Grid
		{
			unsigned int res[Dim] = {};

			Grid( void ) = default;
			void resize( unsigned int r ){ for( unsigned int d=0 ; d<Dim ; d++ ) res[d] = r ; _values.assign( size() , T() ); }
			std::size_t size( void ) const { std::size_t s = 1 ; for( unsigned int d=0 ; d<Dim ; d++ ) s *= res[d] ; return s; }
			std::size_t index( const unsigned int i[Dim] ) const { return ( static_cast< std::size_t >( i[2] )*res[1] + i[1] )*res[0] + i[0]; }
			T &operator[]( std::size_t i ){ return _values[i]; }
			const T &operator[]( std::size_t i ) const { return _values[i]; }
			T &operator()( unsigned int x , unsigned int y , unsigned int z ){ const unsigned int i[] = { x , y , z } ; return _values[ index( i ) ]; }
			const T &operator()( unsigned int x , unsigned int y , unsigned int z ) const { const unsigned int i[] = { x , y , z } ; return _values[ index( i ) ]; }
		private:
			std::vector< T > _values;
		};

		struct ThreadSafety
		{
			enum Type : unsigned int
			{
				MUTEXES = 0 ,	// one lock per cell of the lock grid
				MAP_REDUCE = 1 ,	// a private grid per thread, merged afterwards
				SINGLE_THREADED = 2
			};
			unsigned int type;
			unsigned int lockDepth;
			ThreadSafety( unsigned int t=MUTEXES , unsigned int l=5 ) : type( t ) , lockDepth( l ){}
		};

		// The deepest cell, at most one level above maxDepth, that holds the
		// whole piece.
		struct _RegularGridIndex
		{
			unsigned int depth;
			unsigned int index[Dim];
			_RegularGridIndex( void ) : depth( 0 ) , index{} {}
			_RegularGridIndex( unsigned int maxDepth , const Triangle &piece );
			_RegularGridIndex child( unsigned int c ) const
			{
				_RegularGridIndex idx;
				idx.depth = depth+1;
				for( unsigned int d=0 ; d<Dim ; d++ ) idx.index[d] = 2*index[d] + ( (c>>d) & 1 );
				return idx;
			}
		};

		static Grid< SimplexList > Rasterize( const SimplicialComplex< Real , Dim , Dim-1 > &simplices , unsigned int depth , ThreadSafety threadSafety=ThreadSafety() );

		// The pieces of the triangle inside the unit cube: the front of each plane
		// p_k = 0, the back of each plane p_k = 1.
		static void _ClipToCube( const Triangle &triangle , std::vector< Triangle > &pieces );
		// The pieces of a cut at a centre, each with its octant bin
		// (front along x) + 2 (front along y) + 4 (front along z).
		struct OctantPieces
		{
			static constexpr unsigned int MaxPieces = 27;
			FixedList< Triangle , MaxPieces > pieces;
			unsigned int bins[MaxPieces];
		};
		static void _SplitAtCenter( const Triangle &piece , const Point< Real , Dim > &center , OctantPieces &pieces );
		// A piece too small (or too broken) to carry geometry.
		static bool _IsDegenerate( const Triangle &piece ){ const Real m = piece.measure() ; return !( m>0 ); }
		// Cell of a coordinate at a depth: truncation towards zero, the last cell
		// for anything that truncates outside the grid.
		static unsigned int _Cell( Real x , unsigned int depth )
		{
			const unsigned int last = ( 1u<<depth ) - 1;
			const Real scaled = x * (Real)( 1u<<depth );
			if( !( scaled>=0 && scaled<(Real)( 1u<<depth ) ) ) return scaled>-1 && scaled<0 ? 0 : last;
			return std::min< unsigned int >( last , static_cast< unsigned int >( scaled ) );
		}

		// Inserts a piece below a cell, appending at the target depth through the
		// appender: append( index , triangle index , piece ). Returns the number of
		// pieces that reached the target depth (degenerate ones included).
		template< typename Appender >
		static std::size_t _Insert( int triangleIndex , const Triangle &piece , unsigned int maxDepth , const _RegularGridIndex &idx , Appender &append );
	};

	template< class Real , unsigned int Dim >
	Rasterizer< Real , Dim >::_RegularGridIndex::_RegularGridIndex( unsigned int maxDepth , const Triangle &piece ) : depth( 0 ) , index{}
	{
		unsigned int f = maxDepth;
		for( unsigned int d=0 ; d<maxDepth ; d++ )
		{
			bool same = true;
			for( unsigned int k=1 ; k<=Dim-1 && same ; k++ ) for( unsigned int dd=0 ; dd<Dim ; dd++ ) if( _Cell( piece[k][dd] , d )!=_Cell( piece[0][dd] , d ) ) same = false;
			if( !same ){ f = d ; break; }
		}
		if( !f ) SV_ERROR( "Simplex is not in unit cube: " , piece[0] , " , " , piece[1] , " , " , piece[2] );
		depth = f-1;
		for( unsigned int dd=0 ; dd<Dim ; dd++ ) index[dd] = _Cell( piece[0][dd] , depth );
	}

	template< class Real , unsigned int Dim >
	void Rasterizer< Real , Dim >::_ClipToCube( const Triangle &triangle , std::vector< Triangle > &pieces )
	{
		pieces.clear();
		pieces.push_back( triangle );
		std::vector< Triangle > back , front;
		for( unsigned int k=0 ; k<Dim ; k++ )
		{
			Point< Real , Dim > n;
			n[k] = 1;
			back.clear() , front.clear();
			for( const Triangle &t : pieces ) t.split( n , (Real)0 , back , front );
			std::swap( pieces , front );
			back.clear() , front.clear();
			for( const Triangle &t : pieces ) t.split( n , (Real)1 , back , front );
			std::swap( pieces , back );
		}
	}

	template< class Real , unsigned int Dim >
	void Rasterizer< Real , Dim >::_SplitAtCenter( const Triangle &piece , const Point< Real , Dim > &center , OctantPieces &pieces )
	{
		// Split by the last axis first; bit k of the bin says "front along axis k".
		// Each plane makes at most three triangles of one, so 27 in all.
		OctantPieces scratch[2];
		OctantPieces *current = scratch , *next = scratch+1;
		current->pieces.push_back( piece );
		current->bins[0] = 0;
		for( int k=Dim-1 ; k>=0 ; k-- )
		{
			// The last cut writes straight into the result.
			if( k==0 ) next = &pieces;
			Point< Real , Dim > n;
			n[k] = 1;
			next->pieces.clear();
			for( std::size_t i=0 ; i<current->pieces.size() ; i++ )
			{
				FixedList< Triangle , 3 > sides[2];
				current->pieces[i].split( n , center[k] , sides[0] , sides[1] );
				for( unsigned int side=0 ; side<2 ; side++ ) for( const Triangle &t : sides[side] )
				{
					next->pieces.push_back( t );
					next->bins[ next->pieces.size()-1 ] = current->bins[i] | ( side<<k );
				}
			}
			std::swap( current , next );
		}
	}

	template< class Real , unsigned int Dim >
	template< typename Appender >
	std::size_t Rasterizer< Real , Dim >::_Insert( int triangleIndex , const Triangle &piece , unsigned int maxDepth , const _RegularGridIndex &idx , Appender &append )
	{
		if( idx.depth==maxDepth )
		{
			if( !_IsDegenerate( piece ) ) append( idx , triangleIndex , piece );
			return 1;
		}
		const Real width = (Real)1 / (Real)( 1u<<idx.depth );
		Point< Real , Dim > center;
		for( unsigned int d=0 ; d<Dim ; d++ ) center[d] = ( (Real)idx.index[d] + (Real)0.5 ) * width;
		OctantPieces pieces;
		_SplitAtCenter( piece , center , pieces );
		std::size_t count = 0;
		for( unsigned int b=0 ; b<(1u<<Dim) ; b++ ) for( std::size_t i=0 ; i<pieces.pieces.size() ; i++ ) if( pieces.bins[i]==b ) count += _Insert( triangleIndex , pieces.pieces[i] , maxDepth , idx.child( b ) , append );
		return count;
	}

	template< class Real , unsigned int Dim >
	typename Rasterizer< Real , Dim >::template Grid< typename Rasterizer< Real , Dim >::SimplexList > Rasterizer< Real , Dim >::Rasterize( const SimplicialComplex< Real , Dim , Dim-1 > &simplices , unsigned int depth , ThreadSafety threadSafety )
	{
		// Cell coordinates must fit the node offsets of the tree they refine.
		if( depth>static_cast< unsigned int >( RegularTreeNode< Dim , FEMTreeNodeData , unsigned short >::MaxDepth ) ) SV_ERROR( "Rasterization depth too large: " , depth );
		Grid< SimplexList > grid;
		grid.resize( 1u<<depth );

		// Clips triangle i and inserts its pieces through the appender.
		auto rasterize = [&]( std::size_t i , auto &append )
		{
			std::vector< Triangle > pieces;
			_ClipToCube( simplices[i] , pieces );
			for( const Triangle &piece : pieces )
			{
				if( _IsDegenerate( piece ) ) continue;
				_Insert( static_cast< int >( i ) , piece , depth , _RegularGridIndex( depth , piece ) , append );
			}
		};

		switch( threadSafety.type )
		{
		case ThreadSafety::MUTEXES:
		{
			if( depth<threadSafety.lockDepth ) SV_ERROR( "Lock depth cannot excceed depth: " , threadSafety.lockDepth , " <= " , depth );
			const unsigned int lockRes = 1u<<threadSafety.lockDepth;
			std::vector< std::mutex > mutexes( static_cast< std::size_t >( lockRes )*lockRes*lockRes );
			const unsigned int shift = depth - threadSafety.lockDepth;
			auto append = [&]( const _RegularGridIndex &idx , int t , const Triangle &piece )
			{
				const std::size_t l = ( static_cast< std::size_t >( idx.index[2]>>shift )*lockRes + ( idx.index[1]>>shift ) )*lockRes + ( idx.index[0]>>shift );
				std::lock_guard< std::mutex > lock( mutexes[l] );
				grid[ grid.index( idx.index ) ].emplace_back( t , piece );
			};
			ThreadPool::ParallelFor( 0 , simplices.size() , [&]( unsigned int , std::size_t i ){ rasterize( i , append ); } );
			break;
		}
		case ThreadSafety::MAP_REDUCE:
		{
			const unsigned int threads = std::max< unsigned int >( 1 , ThreadPool::threadCount );
			std::vector< Grid< SimplexList > > grids( threads );
			for( Grid< SimplexList > &g : grids ) g.resize( 1u<<depth );
			ThreadPool::ParallelFor( 0 , simplices.size() , [&]( unsigned int thread , std::size_t i )
			{
				Grid< SimplexList > &g = grids[thread];
				auto append = [&]( const _RegularGridIndex &idx , int t , const Triangle &piece ){ g[ g.index( idx.index ) ].emplace_back( t , piece ); };
				rasterize( i , append );
			} , threads );
			ThreadPool::ParallelFor( 0 , grid.size() , [&]( unsigned int , std::size_t c )
			{
				std::size_t count = 0;
				for( const Grid< SimplexList > &g : grids ) count += g[c].size();
				if( !count ) return;
				grid[c].reserve( count );
				for( Grid< SimplexList > &g : grids ){ grid[c].insert( grid[c].end() , g[c].begin() , g[c].end() ) ; SimplexList().swap( g[c] ); }
			} );
			break;
		}
		case ThreadSafety::SINGLE_THREADED:
		{
			auto append = [&]( const _RegularGridIndex &idx , int t , const Triangle &piece ){ grid[ grid.index( idx.index ) ].emplace_back( t , piece ); };
			for( std::size_t i=0 ; i<simplices.size() ; i++ ) rasterize( i , append );
			break;
		}
		default: SV_ERROR( "Unrecognized thread safety type: " , threadSafety.type );
		}
		return grid;
	}

	extern template struct Rasterizer< float , 3 >;
}
