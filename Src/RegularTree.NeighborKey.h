// Windows of values and neighbour keys: per-depth cached cubes of same-depth
// nodes around the node last looked up at that depth. A lookup reuses the
// windows of the node's ancestors and derives only the levels below the
// deepest current one, each from its parent's window through the children.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "UIntPack.h"

namespace Sorvane
{
	template< typename T , typename Pack > struct StaticWindow;
	template< typename T , typename Pack > struct DynamicWindow;

	// A fixed cube of values held inline, zero-initialised.
	template< typename T , unsigned int ... Res >
	struct StaticWindow< T , UIntPack< Res ... > >
	{
		static constexpr unsigned int Dimension = sizeof...(Res);
		static constexpr std::size_t Size = ( std::size_t(1) * ... * Res );
		T data[Size];

		StaticWindow( void ){ clear(); }
		void clear( void ){ for( std::size_t i=0 ; i<Size ; i++ ) data[i] = T(); }

		template< typename ... Idx >
		static constexpr std::size_t Index( Idx ... idx )
		{
			static_assert( sizeof...(Idx)==Dimension , "One coordinate per dimension" );
			std::size_t i = 0;
			unsigned int r[] = { Res ... };
			unsigned int c[] = { static_cast< unsigned int >( idx ) ... };
			for( unsigned int d=0 ; d<Dimension ; d++ ) i = i*r[d] + c[d];
			return i;
		}

		T &operator[]( std::size_t i ){ return data[i]; }
		const T &operator[]( std::size_t i ) const { return data[i]; }
		template< typename ... Idx > T &operator()( Idx ... idx ){ return data[ Index( idx ... ) ]; }
		template< typename ... Idx > const T &operator()( Idx ... idx ) const { return data[ Index( idx ... ) ]; }
	};

	// The same index order over a separately allocated, uninitialised block.
	template< typename T , unsigned int ... Res >
	struct DynamicWindow< T , UIntPack< Res ... > >
	{
		static constexpr unsigned int Dimension = sizeof...(Res);
		static constexpr std::size_t Size = ( std::size_t(1) * ... * Res );
		T *data;

		DynamicWindow( void ) : data( new T[Size] ){}
		DynamicWindow( const DynamicWindow &w ) : data( new T[Size] ){ for( std::size_t i=0 ; i<Size ; i++ ) data[i] = w.data[i]; }
		DynamicWindow( DynamicWindow &&w ) noexcept : data( w.data ){ w.data = nullptr; }
		DynamicWindow &operator = ( const DynamicWindow &w ){ if( this!=&w ) for( std::size_t i=0 ; i<Size ; i++ ) data[i] = w.data[i] ; return *this; }
		DynamicWindow &operator = ( DynamicWindow &&w ) noexcept { std::swap( data , w.data ) ; return *this; }
		~DynamicWindow( void ){ delete[] data; }

		template< typename ... Idx >
		static constexpr std::size_t Index( Idx ... idx ){ return StaticWindow< T , UIntPack< Res ... > >::Index( idx ... ); }

		T &operator[]( std::size_t i ){ return data[i]; }
		const T &operator[]( std::size_t i ) const { return data[i]; }
		template< typename ... Idx > T &operator()( Idx ... idx ){ return data[ Index( idx ... ) ]; }
		template< typename ... Idx > const T &operator()( Idx ... idx ) const { return data[ Index( idx ... ) ]; }
	};

	// A key over windows of node pointers with offsets -L..R on every axis
	// around the centre; used as RegularTreeNode<...>::NeighborKey< UIntPack<L,L,L> , UIntPack<R,R,R> >.
	template< typename Node , unsigned int ... Ls , unsigned int ... Rs >
	struct NeighborKey< Node , UIntPack< Ls ... > , UIntPack< Rs ... > >
	{
		static_assert( sizeof...(Ls)==3 && sizeof...(Rs)==3 , "Neighbour keys are three-dimensional" );
		static constexpr unsigned int LeftRadius  = UIntPack< Ls ... >::First_;
		static constexpr unsigned int RightRadius = UIntPack< Rs ... >::First_;
		static_assert( ( ( Ls==LeftRadius ) && ... ) && ( ( Rs==RightRadius ) && ... ) , "Neighbour keys have the same radii on all axes" );
		static constexpr unsigned int Width = LeftRadius + RightRadius + 1;
		static constexpr unsigned int CenterIndex = ( LeftRadius*Width + LeftRadius )*Width + LeftRadius;

		template< unsigned int W > using Window = StaticWindow< Node * , UIntPack< W , W , W > >;
		using NeighborType = Window< Width >;

		int depth;
		NeighborType *windows;

		NeighborKey( void ) : depth(-1) , windows(nullptr){}
		NeighborKey( const NeighborKey &key ) : depth(-1) , windows(nullptr)
		{
			set( key.depth );
			for( int d=0 ; d<=depth ; d++ ) windows[d] = key.windows[d];
		}
		NeighborKey( NeighborKey &&key ) noexcept : depth( key.depth ) , windows( key.windows ){ key.depth = -1 , key.windows = nullptr; }
		NeighborKey &operator = ( const NeighborKey &key )
		{
			if( this!=&key ){ set( key.depth ) ; for( int d=0 ; d<=depth ; d++ ) windows[d] = key.windows[d]; }
			return *this;
		}
		NeighborKey &operator = ( NeighborKey &&key ) noexcept { std::swap( depth , key.depth ) ; std::swap( windows , key.windows ) ; return *this; }
		~NeighborKey( void ){ delete[] windows ; windows = nullptr; }

		// Releases the windows and allocates depth+1 empty ones (none for a negative depth).
		void set( int d )
		{
			delete[] windows;
			windows = nullptr;
			depth = d;
			if( d>=0 ) windows = new NeighborType[ d+1 ];
		}

		/////////////////////
		// Child windows   //
		/////////////////////

		// Derives, from a window of the parent's depth with radii (PL,PR) centred on
		// a node, the window of radii (CL,CR) around that node's child c. An entry is
		// null where the parent-level node is missing or (without creation) has no
		// children. Returns the number of non-null entries.
		template< unsigned int PL , unsigned int PR , unsigned int CL , unsigned int CR >
		static int DeriveChildWindow( const Window< PL+PR+1 > &parentWindow , int c , Window< CL+CR+1 > &childWindow )
		{
			return _Derive< PL , PR , CL , CR , false , std::nullptr_t >( parentWindow , c , childWindow , nullptr , nullptr );
		}
		// The same, creating the children of every existing parent-level node that has none.
		template< unsigned int PL , unsigned int PR , unsigned int CL , unsigned int CR , typename Initializer >
		static int DeriveChildWindow( const Window< PL+PR+1 > &parentWindow , int c , Window< CL+CR+1 > &childWindow , Allocator< Node > *nodeAllocator , Initializer &&initializer )
		{
			return _Derive< PL , PR , CL , CR , true >( parentWindow , c , childWindow , nodeAllocator , &initializer );
		}

		// Child window of child c of the centre of the key's window at parentDepth,
		// which must be current for that parent.
		template< unsigned int CL=LeftRadius , unsigned int CR=RightRadius >
		int getChildNeighbors( int c , int parentDepth , Window< CL+CR+1 > &childWindow ) const
		{
			return DeriveChildWindow< LeftRadius , RightRadius , CL , CR >( windows[parentDepth] , c , childWindow );
		}
		template< unsigned int CL=LeftRadius , unsigned int CR=RightRadius , typename Initializer >
		int getChildNeighbors( int c , int parentDepth , Window< CL+CR+1 > &childWindow , Allocator< Node > *nodeAllocator , Initializer &&initializer ) const
		{
			return DeriveChildWindow< LeftRadius , RightRadius , CL , CR >( windows[parentDepth] , c , childWindow , nodeAllocator , initializer );
		}

		// The same from a window of the key's shape passed directly.
		template< unsigned int CL=LeftRadius , unsigned int CR=RightRadius >
		static int getChildNeighbors( const NeighborType &parentWindow , int c , Window< CL+CR+1 > &childWindow )
		{
			return DeriveChildWindow< LeftRadius , RightRadius , CL , CR >( parentWindow , c , childWindow );
		}

		/////////////
		// Lookups //
		/////////////

		// Plain lookup: the key's window at node's depth, centred on node. A window
		// already centred on node is returned unchanged.
		NeighborType &getNeighbors( const Node *node )
		{
			NeighborType &w = windows[ node->depth ];
			if( w[CenterIndex]==node ) return w;
			_staleBelow( node->depth );
			// The derivation writes every entry.
			if( node->parent ) _Derive< LeftRadius , RightRadius , LeftRadius , RightRadius , false , std::nullptr_t >( getNeighbors( node->parent ) , _ChildIndex( node ) , w , nullptr , nullptr );
			else{ w.clear() ; w[CenterIndex] = const_cast< Node * >( node ); }
			return w;
		}

		// Strict lookup: a cached window is reused only when it has no null entry.
		// With CreateNodes, every missing node below an existing parent-level node is
		// created (thread-safely) with the caller's allocator and initializer.
		template< bool CreateNodes , typename Initializer >
		NeighborType &getNeighbors( const Node *node , Allocator< Node > *nodeAllocator , Initializer &&initializer )
		{
			NeighborType &w = windows[ node->depth ];
			if( w[CenterIndex]==node )
			{
				bool full = true;
				for( std::size_t i=0 ; i<NeighborType::Size ; i++ ) if( !w[i] ){ full = false ; break; }
				if( full ) return w;
				w[CenterIndex] = nullptr;
			}
			_staleBelow( node->depth );
			w[CenterIndex] = nullptr;
			if( node->parent )
			{
				NeighborType &pw = getNeighbors< CreateNodes >( node->parent , nodeAllocator , initializer );
				if constexpr( CreateNodes ) _Derive< LeftRadius , RightRadius , LeftRadius , RightRadius , true >( pw , _ChildIndex( node ) , w , nodeAllocator , &initializer );
				else _Derive< LeftRadius , RightRadius , LeftRadius , RightRadius , false , std::nullptr_t >( pw , _ChildIndex( node ) , w , nullptr , nullptr );
			}
			else{ w.clear() ; w[CenterIndex] = const_cast< Node * >( node ); }
			return w;
		}
		// Strict lookup without creation.
		NeighborType &getStrictNeighbors( const Node *node ){ return getNeighbors< false >( node , nullptr , nullptr ); }

		// Fills a caller's window for node; the key's windows serve the ancestors only.
		void getNeighbors( const Node *node , NeighborType &window )
		{
			if( node && node->parent ) _Derive< LeftRadius , RightRadius , LeftRadius , RightRadius , false , std::nullptr_t >( getNeighbors( node->parent ) , _ChildIndex( node ) , window , nullptr , nullptr );
			else
			{
				window.clear();
				if( node ) window[CenterIndex] = const_cast< Node * >( node );
			}
		}

		// 5x5x5 window of node (3x3x3 keys), through a caller's 5x5x5 scratch window
		// for the parent. A template, so that explicit instantiations of other key
		// shapes leave it out under every compiler.
		template< typename = void >
		void getNeighbors( const Node *node , Window<5> &parentWindow , Window<5> &window ) requires ( LeftRadius==1 && RightRadius==1 )
		{
			constexpr std::size_t Center5 = Window<5>::Index( 2 , 2 , 2 );
			if( !node->parent ){ window.clear() ; window[Center5] = const_cast< Node * >( node ) ; return; }
			const Node *parent = node->parent;
			if( parent->parent ) _Derive< 1 , 1 , 2 , 2 , false , std::nullptr_t >( getNeighbors( parent->parent ) , _ChildIndex( parent ) , parentWindow , nullptr , nullptr );
			else{ parentWindow.clear() ; parentWindow[Center5] = const_cast< Node * >( parent ); }
			_Derive< 2 , 2 , 2 , 2 , false , std::nullptr_t >( parentWindow , _ChildIndex( node ) , window , nullptr , nullptr );
		}

		// For every position of node's window: the node of node's depth there, else
		// the finest existing node covering that position, else null.
		void getCoveringNeighbors( const Node *node , NeighborType &window )
		{
			getStrictNeighbors( node );
			// Parity of the ancestor at each depth, from the child indices along the path.
			int parity[3][ 8*sizeof( decltype( node->depth ) )+2 ] = {};
			{
				const Node *n = node;
				for( int d=node->depth ; d>0 && n->parent ; d-- , n=n->parent )
				{
					int c = _ChildIndex( n );
					for( int k=0 ; k<3 ; k++ ) parity[k][d] = ( c>>k ) & 1;
				}
			}
			for( int i0=0 ; i0<(int)Width ; i0++ ) for( int i1=0 ; i1<(int)Width ; i1++ ) for( int i2=0 ; i2<(int)Width ; i2++ )
			{
				int r[] = { i0-(int)LeftRadius , i1-(int)LeftRadius , i2-(int)LeftRadius };
				Node *result = nullptr;
				for( int d=node->depth ; d>=0 ; d-- )
				{
					Node *n = windows[d]( r[0]+LeftRadius , r[1]+LeftRadius , r[2]+LeftRadius );
					if( n ){ result = n ; break; }
					// floor((r+n)/2) - floor(n/2) depends only on the parity of n.
					for( int k=0 ; k<3 ; k++ ) r[k] = ( r[k] + parity[k][d] )>>1;
				}
				window( i0 , i1 , i2 ) = result;
			}
		}

	protected:
		static int _ChildIndex( const Node *node ){ return static_cast< int >( node - node->parent->children.load( std::memory_order_acquire ) ); }

		// Makes deeper windows stale, down to the first one that already is.
		void _staleBelow( int d )
		{
			for( int e=d+1 ; e<=depth ; e++ )
			{
				if( !windows[e][CenterIndex] ) break;
				windows[e][CenterIndex] = nullptr;
			}
		}

		// For each child index and child-window entry: the parent-window entry it
		// lies in and its index among that node's children.
		template< unsigned int PL , unsigned int PR , unsigned int CL , unsigned int CR >
		struct _DeriveTable
		{
			static constexpr int PW = PL+PR+1 , CW = CL+CR+1 , Size = CW*CW*CW;
			int parent[8][Size];
			unsigned char child[8][Size];
			constexpr _DeriveTable( void ) : parent{} , child{}
			{
				for( int c=0 ; c<8 ; c++ ) for( int i=0 ; i<CW ; i++ ) for( int j=0 ; j<CW ; j++ ) for( int k=0 ; k<CW ; k++ )
				{
					// Offset (i,j,k)-CL from child c of the centre: parent entry PL+floor(s/2), child bit s mod 2.
					const int s[] = { ( c&1 ) + i - (int)CL , ( (c>>1)&1 ) + j - (int)CL , ( (c>>2)&1 ) + k - (int)CL };
					const int e = ( i*CW + j )*CW + k;
					parent[c][e] = ( ( (int)PL + ( s[0]>>1 ) )*PW + ( (int)PL + ( s[1]>>1 ) ) )*PW + ( (int)PL + ( s[2]>>1 ) );
					child[c][e] = (unsigned char)( ( s[0]&1 ) | ( ( s[1]&1 )<<1 ) | ( ( s[2]&1 )<<2 ) );
				}
			}
		};

		template< unsigned int PL , unsigned int PR , unsigned int CL , unsigned int CR , bool CreateNodes , typename Initializer=std::nullptr_t >
		static int _Derive( const Window< PL+PR+1 > &parentWindow , int c , Window< CL+CR+1 > &childWindow , Allocator< Node > *nodeAllocator , Initializer *initializer )
		{
			static_assert( (CL+1)/2<=PL && (CR+1)/2<=PR , "The parent window is too small for the child window" );
			static constexpr _DeriveTable< PL , PR , CL , CR > Table{};
			constexpr int Size = _DeriveTable< PL , PR , CL , CR >::Size;
			const int *parent = Table.parent[c];
			const unsigned char *child = Table.child[c];
			int count = 0;
			for( int e=0 ; e<Size ; e++ )
			{
				Node *p = parentWindow[ parent[e] ];
				Node *ch = nullptr;
				if( p )
				{
					ch = p->children.load( std::memory_order_acquire );
					if constexpr( CreateNodes )
					{
						if( !ch )
						{
							// Whichever thread's block was installed is the one used.
							p->_initChildren_s( nodeAllocator , *initializer );
							ch = p->children.load( std::memory_order_acquire );
						}
					}
					if( ch ){ ch += child[e] ; count++; }
				}
				childWindow[e] = ch;
			}
			return count;
		}
	};
}
