// Table-backed queries of the hypercube elements (included by MarchingCubes.h).
#pragma once

namespace Sorvane
{
	namespace HyperCube
	{
		namespace Internal
		{
			constexpr unsigned int AtLeastOne( unsigned int n ){ return n ? n : 1; }

			// The per-element tables of the K-elements of the D-cube, computed at compile time.
			template< unsigned int D , unsigned int K >
			struct ElementTables
			{
				static constexpr unsigned int N = ElementNum( D , K );
				static constexpr unsigned int C = 1u<<K , I = 1u<<(D-K) , U = AtLeastOne( D-K );
				struct Values
				{
					unsigned int corner[N][C];
					unsigned int containing[N][U];
					unsigned int incidentIndex[N];
					unsigned int window[N][I];
					unsigned int coincident[N][I];
					unsigned int coincidentCoIndex[N][I];
					int directions[N][ D>0 ? D : 1 ];
				};
				static constexpr Values Make( void )
				{
					Values v{};
					for( unsigned int e=0 ; e<N ; e++ )
					{
						Directions( D , K , e , v.directions[e] );
						for( unsigned int j=0 ; j<C ; j++ ) v.corner[e][j] = ElementCorner( D , K , e , j );
						for( unsigned int k=0 ; k<D-K ; k++ ) v.containing[e][k] = ContainingElement( D , K , e , k );
						v.incidentIndex[e] = IncidentCellIndex( D , K , e );
						for( unsigned int j=0 ; j<I ; j++ )
						{
							if constexpr( D==3 ) v.window[e][j] = IncidentCellWindowIndex( K , e , j );
							v.coincident[e][j] = CoincidentElement( D , K , e , j );
							v.coincidentCoIndex[e][j] = CoIndex( D , K , v.coincident[e][j] );
						}
					}
					return v;
				}
				static constexpr Values values = Make();
			};

			// Per face of the D-cube: the face's own frame agrees with the cell's outward normal.
			template< unsigned int D >
			struct OrientationTable
			{
				static constexpr unsigned int N = ElementNum( D , D-1 );
				struct Values { bool outward[N]; };
				static constexpr Values Make( void )
				{
					Values v{};
					for( unsigned int f=0 ; f<N ; f++ )
					{
						int dirs[4]={};
						Directions( D , D-1 , f , dirs );
						for( unsigned int d=0 ; d<D ; d++ ) if( dirs[d]!=ACROSS ){ v.outward[f] = ( dirs[d]==HIGH ) != ( d==1 ) ; break; }
					}
					return v;
				}
				static constexpr Values values = Make();
			};

			template< unsigned int D , unsigned int KO , unsigned int KI >
			struct ContainsTable
			{
				static constexpr unsigned int NO = ElementNum( D , KO ) , NI = ElementNum( D , KI );
				struct Values { bool contains[NO][NI]; };
				static constexpr Values Make( void )
				{
					Values v{};
					for( unsigned int o=0 ; o<NO ; o++ ) for( unsigned int i=0 ; i<NI ; i++ ) v.contains[o][i] = Contains( D , KO , o , KI , i );
					return v;
				}
				static constexpr Values values = Make();
			};
		}

		template< unsigned int D >
		template< unsigned int K >
		void Cube< D >::Element< K >::_BadDirection( Direction dir )
		{
			ReportError( __FILE__ , __LINE__ , ( "Sorvane::HyperCube::Cube<" + std::to_string( D ) + ">::Element<" + std::to_string( K ) + ">::_setElement" ).c_str() , "Bad direction: " , static_cast< int >( dir ) );
		}

		template< unsigned int D >
		template< unsigned int K >
		void Cube< D >::Element< K >::directions( Direction dirs[D] ) const
		{
			for( unsigned int i=0 ; i<D ; i++ ) dirs[i] = static_cast< Direction >( Internal::ElementTables< D , K >::values.directions[index][i] );
		}

		template< unsigned int D >
		template< unsigned int KO , unsigned int KI >
		bool Cube< D >::Contains( Element< KO > outer , Element< KI > inner ){ return Internal::ContainsTable< D , KO , KI >::values.contains[outer.index][inner.index]; }

		template< unsigned int D >
		template< unsigned int K >
		typename Cube< D >::template Element< 0 > Cube< D >::ElementCorner( Element< K > e , unsigned int j ){ return Element< 0 >( Internal::ElementTables< D , K >::values.corner[e.index][j] ); }

		template< unsigned int D >
		template< unsigned int K >
		typename Cube< D >::template Element< K+1 > Cube< D >::ContainingElement( Element< K > e , unsigned int k ){ return Element< K+1 >( Internal::ElementTables< D , K >::values.containing[e.index][k] ); }

		template< unsigned int D >
		template< unsigned int K >
		unsigned int Cube< D >::IncidentCellIndex( Element< K > e ){ return Internal::ElementTables< D , K >::values.incidentIndex[e.index]; }

		template< unsigned int D >
		template< unsigned int K >
		unsigned int Cube< D >::IncidentCellWindowIndex( Element< K > e , unsigned int j )
		{
			static_assert( D==3 , "Neighbour windows are three-dimensional" );
			return Internal::ElementTables< D , K >::values.window[e.index][j];
		}

		template< unsigned int D >
		template< unsigned int K >
		typename Cube< D >::template Element< K > Cube< D >::CoincidentElement( Element< K > e , unsigned int j ){ return Element< K >( Internal::ElementTables< D , K >::values.coincident[e.index][j] ); }

		template< unsigned int D >
		template< unsigned int K >
		unsigned int Cube< D >::CoincidentCoIndex( Element< K > e , unsigned int j ){ return Internal::ElementTables< D , K >::values.coincidentCoIndex[e.index][j]; }

		template< unsigned int D >
		bool Cube< D >::OutwardOriented( Element< D-1 > f ){ return Internal::OrientationTable< D >::values.outward[f.index]; }

		template< unsigned int D >
		unsigned int Cube< D >::FaceNeighborWindowIndex( Element< D-1 > f )
		{
			static_assert( D==3 , "Neighbour windows are three-dimensional" );
			return Internal::ElementTables< D , D-1 >::values.window[f.index][ 1-IncidentCellIndex( f ) ];
		}
	}
}
