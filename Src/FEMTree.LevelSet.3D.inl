// The passes and the driver of the iso-surface extractor (included by
// FEMTree.LevelSet.3D.h).
#pragma once

namespace Sorvane
{
#define SV_LSE_TEMPLATE template< unsigned int HasData , typename Data >
#define SV_LSE _LevelSetExtractor< HasData , float , 3 , Data >

	/////////////////////////////
	// Corner values and cases //
	/////////////////////////////
	SV_LSE_TEMPLATE
	template< typename CornerSource >
	struct SV_LSE::_CornerPass
	{
		const Tree &tree;
		CornerSource &corners;
		unsigned int degree;
		float isoValue;
		int depth , fullDepth , slice;
		HyperCube::Direction side;
		std::vector< SlabValues > &slabValues;
		SliceValues &sValues;
		typename SliceValues::Scratch &sScratch;
		Cube::Element< 0 > firstCorner;
		bool withGradients;
		std::pair< int , int > range;
		std::vector< OneRingKey > ownKeys;
		std::vector< OneRingKey > &keys;
		std::uint64_t *bits;

		_CornerPass( const Tree &tree , CornerSource &corners , unsigned int degree , float isoValue , int depth , int fullDepth , int slice , HyperCube::Direction side , std::vector< SlabValues > &slabValues )
			: tree( tree ) , corners( corners ) , degree( degree ) , isoValue( isoValue ) , depth( depth ) , fullDepth( fullDepth ) , slice( slice ) , side( side ) , slabValues( slabValues ) ,
			sValues( slabValues[depth].sliceValues( slice ) ) , sScratch( slabValues[depth].sliceScratch( slice ) ) ,
			// Rejects a side that is neither LOW nor HIGH ("Bad direction: ").
			firstCorner( side , 0 ) , withGradients( sValues.cornerGradients!=nullptr ) ,
			range( _SlabRange( tree , depth , side==HyperCube::HIGH ? slice-1 : slice ) ) , keys( _PassBuffers( ownKeys , &_SweepBuffers::oneRing ) ) ,
			bits( slabValues[depth].neighborBits( side==HyperCube::HIGH ? slice-1 : slice , static_cast< std::size_t >( range.second-range.first ) ) )
		{}

		// Each corner is evaluated once, by its owner: the active leaf of this side
		// with the smallest sharing position.
		void values( unsigned int t , std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			const std::uint32_t b = _LeafBits( bits , range.first , i , node , _KeyAt( keys , t , depth+tree._depthOffset ) );
			const bool interior = _IsInteriorParent( tree , node , degree );
			const int *ci = sValues.cellIndexData.cornerIndices( node->nodeData.nodeIndex );
			for( unsigned int k=0 ; k<4 ; k++ )
			{
				const Cube::Element< 0 > c( firstCorner.index + k );
				const int q = ci[k];
				if( _Load( sScratch.cornerSet , q ) || !( b & _OwnerBit( c.index ) ) ) continue;
				float value;
				Point3 gradient;
				corners.cornerValue( t , node , c.index , interior , value , withGradients ? &gradient : nullptr );
				sValues.cornerValues[q] = value;
				if( withGradients ) sValues.cornerGradients[q] = gradient;
				_Store( sScratch.cornerSet , q );
			}
		}

		// The case and the hand-down to the coarser slices that share the corner.
		void cases( std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			const int *ci = sValues.cellIndexData.cornerIndices( node->nodeData.nodeIndex );
			unsigned char mc = 0;
			for( unsigned int k=0 ; k<4 ; k++ )
			{
				const unsigned int c = firstCorner.index + k;
				const int q = ci[k];
				const float v = sValues.cornerValues[q];
				if( v<isoValue ) mc |= static_cast< unsigned char >( 1u<<k );
				const TreeNode *m = node;
				int j = depth , s = slice;
				while( j>fullDepth )
				{
					const TreeNode *p = m->parent;
					if( !_IsActiveCell( p ) || m->childIndex()!=static_cast< int >( c ) ) break;
					j-- , s >>= 1;
					SliceValues &cValues = slabValues[j].sliceValues( s );
					typename SliceValues::Scratch &cScratch = slabValues[j].sliceScratch( s );
					const int qq = cValues.cellIndexData.cornerIndices( p->nodeData.nodeIndex )[k];
					_StoreFloat( cValues.cornerValues[qq] , v );
					if( cValues.cornerGradients && withGradients ) for( int d=0 ; d<3 ; d++ ) _StoreFloat( cValues.cornerGradients[qq][d] , sValues.cornerGradients[q][d] );
					_Store( cScratch.cornerSet , qq );
					m = p;
				}
			}
			sValues.mcIndices[ i - sValues.cellIndexData.nodeOffset ] = mc;
		}
	};

	SV_LSE_TEMPLATE
	template< typename T >
	std::vector< T > &SV_LSE::_PassBuffers( std::vector< T > &own , std::vector< T > _SweepBuffers::*pool )
	{
		std::vector< T > &buffers = _sweepBuffers ? _sweepBuffers->*pool : own;
		if( buffers.size()<_ThreadCount() ) buffers.resize( _ThreadCount() );
		return buffers;
	}

	SV_LSE_TEMPLATE
	template< typename CornerSource >
	void SV_LSE::SetSliceCornerValuesAndMCIndices( const Tree &tree , CornerSource &corners , unsigned int degree , float isoValue , int depth , int fullDepth , int slice , HyperCube::Direction side , std::vector< SlabValues > &slabValues )
	{
		_CornerPass< CornerSource > pass( tree , corners , degree , isoValue , depth , fullDepth , slice , side , slabValues );
		corners.setDepth( depth , pass.withGradients );
		_ParallelFor( pass.range.first , pass.range.second , [&]( unsigned int t , std::size_t i ){ pass.values( t , i ); } );
		_ParallelFor( pass.range.first , pass.range.second , [&]( unsigned int , std::size_t i ){ pass.cases( i ); } );
	}

	SV_LSE_TEMPLATE
	template< typename CornerSource >
	void SV_LSE::SetSliceCornerValuesAndMCIndicesBothSides( const Tree &tree , CornerSource &corners , unsigned int degree , float isoValue , int depth , int fullDepth , int slice , std::vector< SlabValues > &slabValues )
	{
		const bool high = slice>0 , low = slice<(1<<depth);
		if( !high || !low )
		{
			SetSliceCornerValuesAndMCIndices( tree , corners , degree , isoValue , depth , fullDepth , slice , high ? HyperCube::HIGH : HyperCube::LOW , slabValues );
			return;
		}
		_CornerPass< CornerSource > h( tree , corners , degree , isoValue , depth , fullDepth , slice , HyperCube::HIGH , slabValues );
		_CornerPass< CornerSource > l( tree , corners , degree , isoValue , depth , fullDepth , slice , HyperCube::LOW , slabValues );
		corners.setDepth( depth , h.withGradients );
		_ParallelFor( h.range.first , h.range.second , [&]( unsigned int t , std::size_t i ){ h.values( t , i ); } );
		// The high side's cases read only corners its values pass set, which the
		// low side's owners skip; so the two share one pass, and every corner has
		// the owner the passes one after another give it.
		const std::size_t highCount = static_cast< std::size_t >( h.range.second - h.range.first );
		_ParallelFor( 0 , highCount + static_cast< std::size_t >( l.range.second - l.range.first ) , [&]( unsigned int t , std::size_t g )
		{
			if( g<highCount ) h.cases( static_cast< std::size_t >( h.range.first ) + g );
			else l.values( t , static_cast< std::size_t >( l.range.first ) + ( g-highCount ) );
		} );
		_ParallelFor( l.range.first , l.range.second , [&]( unsigned int , std::size_t i ){ l.cases( i ); } );
	}

	////////////////////////////
	// Iso-vertex computation //
	////////////////////////////
	SV_LSE_TEMPLATE
	double SV_LSE::GetIsoVertex( const _EdgeEnds &ends , bool nonLinearFit , float isoValue )
	{
		const float fa = ends.fa , fb = ends.fb;
		if( nonLinearFit )
		{
			const double da = static_cast< double >( ends.length*ends.ga[ ends.axis ] ) , db = static_cast< double >( ends.length*ends.gb[ ends.axis ] );
			const double s = ( static_cast< double >( fb ) - fa ) / ( ( da+db )*0.5 );
			QuadraticPolynomial q;
			q.coefficients[0] = fa;
			q.coefficients[1] = s*da;
			q.coefficients[2] = static_cast< double >( 3.f*( fb-fa ) ) - s*db - 2*q.coefficients[1];
			double roots[2];
			const int count = q.realRoots( isoValue , roots , 0 );
			double sum = 0;
			int in = 0;
			for( int r=0 ; r<count ; r++ ) if( roots[r]>=0 && roots[r]<=1 ) sum += roots[r] , in++;
			if( in ) return sum / in;
		}
		if( fa==fb ) SV_ERROR( "Not a zero-crossing root: " , fa , " " , fb );
		return static_cast< double >( ( isoValue-fa ) / ( fb-fa ) );
	}

	SV_LSE_TEMPLATE
	template< typename CornerSource , typename DensityEstimator , typename DataField >
	void SV_LSE::_FinishVertex( const Tree &tree , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , OneRingKey &densityKey , DataKey &dataKey , const TreeNode *node , _EdgeEnds ends , double t , Point3 position , Point3 center , IsoVertex &vertex , const Data &zeroData )
	{
		// A NaN corner reaches a crossed edge as an unordered value: report it
		// rather than write a vertex nobody can place.
		if( !std::isfinite( t ) || !std::isfinite( position[0] ) || !std::isfinite( position[1] ) || !std::isfinite( position[2] ) )
			SV_ERROR( "Non-finite iso-vertex between corner values: " , ends.fa , " " , ends.fb );
		if( !gradients ) ends.ga = ends.gb = Point3();
		const float tf = static_cast< float >( t ) , sf = static_cast< float >( 1.-t );
		Point3 gradient;
		for( int d=0 ; d<3 ; d++ ) gradient[d] = tf*ends.gb[d] + sf*ends.ga[d];
		float density = 1;
		if constexpr( !std::is_void_v< DensityEstimator > ) if( densityEstimator ) density = sampler.sampleDepth( *densityEstimator , node , position , densityKey );
		vertex.template get<0>() = position , vertex.template get<1>() = gradient , vertex.template get<2>() = density;
		if constexpr( HasData!=0 && !std::is_void_v< DataField > ) if( dataField )
		{
			ProjectiveData< Data , float > acc( zeroData , 0 );
			sampler.accumulateData( *dataField , center , dataKey.depth - tree._depthOffset , dataKey , acc );
			vertex.template get<3>() = acc.weight==0 ? zeroData : acc.value();
		}
		(void)tree , (void)sampler , (void)densityEstimator , (void)dataField , (void)densityKey , (void)dataKey , (void)node , (void)center , (void)zeroData;
	}

	SV_LSE_TEMPLATE
	void SV_LSE::_CountAndClamp( double &t )
	{
		// A parameter at or beyond an end is counted; a NaN is neither counted nor clamped.
		if( t<=0 || t>=1 ){ badRootCount.fetch_add( 1 ) ; t = std::min< double >( 1 , std::max< double >( 0 , t ) ); }
	}

	SV_LSE_TEMPLATE
	template< typename CornerSource , typename DensityEstimator , typename DataField >
	bool SV_LSE::GetIsoVertex( const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , OneRingKey &densityKey , DataKey &dataKey , const TreeNode *node , int edgeIndex , int side , const SliceValues &sValues , IsoVertex &vertex , const Data &zeroData )
	{
		const int *ci = sValues.cellIndexData.cornerIndices( node->nodeData.nodeIndex );
		const Square::Element< 1 > e( static_cast< unsigned int >( edgeIndex ) );
		const int a = ci[ Square::ElementCorner( e , 0 ).index ] , b = ci[ Square::ElementCorner( e , 1 ).index ];
		_EdgeEnds ends;
		ends.fa = sValues.cornerValues[a] , ends.fb = sValues.cornerValues[b];
		if( sValues.cornerGradients ) ends.ga = sValues.cornerGradients[a] , ends.gb = sValues.cornerGradients[b];
		// Edges 0 and 3 run along x, 1 and 2 along y.
		ends.axis = ( edgeIndex==0 || edgeIndex==3 ) ? 0 : 1;
		int l , off[3];
		tree.depthAndOffset( node , l , off );
		const float w = static_cast< float >( 1.0 / ( 1<<l ) );
		const float low[3] = { off[0]*w , off[1]*w , off[2]*w };
		ends.length = w;
		double t = GetIsoVertex( ends , nonLinearFit , isoValue );
		_CountAndClamp( t );
		Point3 p;
		const int k = ends.axis , o = 1-ends.axis;
		p[k] = static_cast< float >( static_cast< double >( w )*t + low[k] );
		p[o] = ( edgeIndex==2 || edgeIndex==3 ) ? low[o] + w : low[o];
		p[2] = side ? low[2] + w : low[2];
		_FinishVertex( tree , gradients , sampler , densityEstimator , dataField , densityKey , dataKey , node , ends , t , p , Point3( low[0] + w/2 , low[1] + w/2 , low[2] + w/2 ) , vertex , zeroData );
		return true;
	}

	SV_LSE_TEMPLATE
	template< typename CornerSource , typename DensityEstimator , typename DataField >
	bool SV_LSE::GetIsoVertex( const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , OneRingKey &densityKey , DataKey &dataKey , const TreeNode *node , int cornerIndex , float zLow , float zHigh , const SliceValues &backValues , const SliceValues &frontValues , IsoVertex &vertex , const Data &zeroData )
	{
		const int a = backValues.cellIndexData.cornerIndices( node->nodeData.nodeIndex )[cornerIndex];
		const int b = frontValues.cellIndexData.cornerIndices( node->nodeData.nodeIndex )[cornerIndex];
		_EdgeEnds ends;
		ends.fa = backValues.cornerValues[a] , ends.fb = frontValues.cornerValues[b];
		if( backValues.cornerGradients ) ends.ga = backValues.cornerGradients[a];
		if( frontValues.cornerGradients ) ends.gb = frontValues.cornerGradients[b];
		ends.axis = 2;
		ends.length = zHigh - zLow;
		int l , off[3];
		tree.depthAndOffset( node , l , off );
		const float w = static_cast< float >( 1.0 / ( 1<<l ) );
		const float x0 = off[0]*w , y0 = off[1]*w;
		double t = GetIsoVertex( ends , nonLinearFit , isoValue );
		_CountAndClamp( t );
		Point3 p;
		p[0] = x0 + ( cornerIndex & 1 )*w;
		p[1] = y0 + ( cornerIndex>>1 )*w;
		p[2] = static_cast< float >( static_cast< double >( zHigh-zLow )*t + zLow );
		_FinishVertex( tree , gradients , sampler , densityEstimator , dataField , densityKey , dataKey , node , ends , t , p , Point3( x0 + w/2 , y0 + w/2 , ( zLow+zHigh )/2 ) , vertex , zeroData );
		return true;
	}

	/////////////////////////
	// Iso-vertices passes //
	/////////////////////////
	SV_LSE_TEMPLATE
	template< typename CornerSource , typename DensityEstimator , typename DataField , typename VertexStream >
	void SV_LSE::SetSliceIsoVertices( const KeyGenerator &keyGenerator , const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , int depth , int fullDepth , int slice , HyperCube::Direction dir , VertexStream &vertexStream , std::vector< SlabValues > &slabValues , const Data &zeroData )
	{
		SliceValues &sValues = slabValues[depth].sliceValues( slice );
		typename SliceValues::Scratch &sScratch = slabValues[depth].sliceScratch( slice );
		std::vector< OneRingKey > ownKeys , ownDensityKeys;
		std::vector< OneRingKey > &keys = _PassBuffers( ownKeys , &_SweepBuffers::oneRing ) , &densityKeys = _PassBuffers( ownDensityKeys , &_SweepBuffers::densityRing );
		std::vector< DataKey > dataKeys( _ThreadCount() );
		const auto range = _SlabRange( tree , depth , dir==HyperCube::HIGH ? slice-1 : slice );

		_ParallelFor( range.first , range.second , [&]( unsigned int t , std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			const unsigned char m = sValues.mcIndices[ i - sValues.cellIndexData.nodeOffset ];
			if( m==0 || m==15 ) return;
			const int keyDepth = depth+tree._depthOffset;
			// The window only for the vertices this leaf claims.
			const typename OneRingKey::NeighborType *window = nullptr;
			if( densityEstimator ) _KeyAt( densityKeys , t , keyDepth ).getNeighbors( node );
			if( HasData && dataField ) _KeyAt( dataKeys , t , keyDepth ).getNeighbors( node );
			const int *ei = sValues.cellIndexData.edgeIndices( node->nodeData.nodeIndex );
			for( unsigned int k=0 ; k<4 ; k++ )
			{
				const unsigned int em = Square::ElementMCIndex( Square::Element< 1 >( k ) , m );
				if( em!=1 && em!=2 ) continue;
				const Cube::Element< 1 > e( dir , k );
				const int j = ei[k];
				if( _Load( sScratch.edgeSet , j ) ) continue;
				int d , off[3];
				tree.depthAndOffset( node , d , off );
				const Key key = keyGenerator.elementKey( d , off , e );
				IsoVertex vertex;
				GetIsoVertex( tree , nonLinearFit , gradients , sampler , densityEstimator , dataField , isoValue , densityKeys[t] , dataKeys[t] , node , static_cast< int >( k ) , static_cast< int >( dir ) , sValues , vertex , zeroData );
				if( !_Claim( sScratch.edgeSet , j ) ) continue;
				const VertexEntry entry( _WriteVertex( t , vertexStream , vertex ) , vertex );
				sValues.edgeKeys[j] = key;
				_Push( sScratch.edgeVertexLists , t , key , entry );

				// Record the vertex where coarser leaves see the edge.
				if( !window ) window = &_KeyAt( keys , t , keyDepth ).getNeighbors( node );
				if( !_Exposed( *window , e ) ) continue;
				for( unsigned int f=0 ; f<2 ; f++ )
				{
					const Cube::Element< 2 > face = Cube::ContainingElement( e , f );
					const TreeNode *c = node;
					int kd = depth , sigma = slice;
					bool inside = false;
					while( true )
					{
						const TreeNode *p = c->parent;
						if( !_IsActiveCell( p ) || !Cube::Contains( face , Cube::Element< 0 >( static_cast< unsigned int >( c->childIndex() ) ) ) ) break;
						if( sigma & 1 ) inside = true;
						sigma >>= 1 , kd--;
						// Nothing coarser than the full depth is ever read.
						if( kd<fullDepth ) break;
						if( inside ) _Push( slabValues[kd].xSliceScratch( sigma ).edgeVertexLists , t , key , entry );
						else
						{
							typename SliceValues::Scratch &cScratch = slabValues[kd].sliceScratch( sigma );
							_Store( cScratch.edgeSet , slabValues[kd].sliceValues( sigma ).cellIndexData.edgeIndices( p->nodeData.nodeIndex )[k] );
							_Push( cScratch.edgeVertexLists , t , key , entry );
						}
						if( !_Exposed( keys[t].windows[ p->depth ] , e ) ) break;
						c = p;
					}
				}
			}
		} );
	}

	SV_LSE_TEMPLATE
	template< typename CornerSource , typename DensityEstimator , typename DataField , typename VertexStream >
	void SV_LSE::SetXSliceIsoVertices( const KeyGenerator &keyGenerator , const Tree &tree , bool nonLinearFit , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , float isoValue , int depth , int minDepth , int slab , float zLow , float zHigh , VertexStream &vertexStream , std::vector< SlabValues > &slabValues , const Data &zeroData )
	{
		const SliceValues &back = slabValues[depth].sliceValues( slab ) , &front = slabValues[depth].sliceValues( slab+1 );
		XSliceValues &xValues = slabValues[depth].xSliceValues( slab );
		typename XSliceValues::Scratch &xScratch = slabValues[depth].xSliceScratch( slab );
		std::vector< OneRingKey > ownKeys , ownDensityKeys;
		std::vector< OneRingKey > &keys = _PassBuffers( ownKeys , &_SweepBuffers::oneRing ) , &densityKeys = _PassBuffers( ownDensityKeys , &_SweepBuffers::densityRing );
		std::vector< DataKey > dataKeys( _ThreadCount() );
		const auto range = _SlabRange( tree , depth , slab );

		_ParallelFor( range.first , range.second , [&]( unsigned int t , std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			const unsigned int m = back.mcIndices[ i - back.cellIndexData.nodeOffset ] | ( front.mcIndices[ i - front.cellIndexData.nodeOffset ]<<4 );
			if( m==0 || m==255 ) return;
			const int keyDepth = depth+tree._depthOffset;
			// The window only for the vertices this leaf claims.
			const typename OneRingKey::NeighborType *window = nullptr;
			if( densityEstimator ) _KeyAt( densityKeys , t , keyDepth ).getNeighbors( node );
			if( HasData && dataField ) _KeyAt( dataKeys , t , keyDepth ).getNeighbors( node );
			const int *ei = xValues.cellIndexData.edgeIndices( node->nodeData.nodeIndex );
			for( unsigned int c=0 ; c<4 ; c++ )
			{
				const Cube::Element< 1 > e( 4+c );
				const unsigned int em = Cube::ElementMCIndex( e , m );
				if( em!=1 && em!=2 ) continue;
				const int j = ei[c];
				if( _Load( xScratch.edgeSet , j ) ) continue;
				int d , off[3];
				tree.depthAndOffset( node , d , off );
				const Key key = keyGenerator.elementKey( d , off , e );
				IsoVertex vertex;
				GetIsoVertex( tree , nonLinearFit , gradients , sampler , densityEstimator , dataField , isoValue , densityKeys[t] , dataKeys[t] , node , static_cast< int >( c ) , zLow , zHigh , back , front , vertex , zeroData );
				if( !_Claim( xScratch.edgeSet , j ) ) continue;
				const VertexEntry entry( _WriteVertex( t , vertexStream , vertex ) , vertex );
				xValues.edgeKeys[j] = key;
				_Push( xScratch.edgeVertexLists , t , key , entry );

				if( !window ) window = &_KeyAt( keys , t , keyDepth ).getNeighbors( node );
				if( !_Exposed( *window , e ) ) continue;
				for( unsigned int f=0 ; f<2 ; f++ )
				{
					const Cube::Element< 2 > face = Cube::ContainingElement( e , f );
					const TreeNode *cNode = node;
					int kd = depth , sigma = slab;
					while( true )
					{
						const TreeNode *p = cNode->parent;
						if( !_IsActiveCell( p ) || !Cube::Contains( face , Cube::Element< 0 >( static_cast< unsigned int >( cNode->childIndex() ) ) ) ) break;
						sigma >>= 1 , kd--;
						// Coarser slabs of a sub-range (below its slab depth) still need the
						// vertex in their lists; only their flags wait for the minimum depth.
						if( kd<0 ) break;
						typename XSliceValues::Scratch &cScratch = slabValues[kd].xSliceScratch( sigma );
						_Push( cScratch.edgeVertexLists , t , key , entry );
						if( kd>=minDepth ) _Store( cScratch.edgeSet , slabValues[kd].xSliceValues( sigma ).cellIndexData.edgeIndices( p->nodeData.nodeIndex )[c] );
						if( !_Exposed( keys[t].windows[ p->depth ] , e ) ) break;
						cNode = p;
					}
				}
			}
		} );
	}

	//////////////////////////////
	// Copying finer vertex keys //
	//////////////////////////////
	SV_LSE_TEMPLATE
	void SV_LSE::_PropagatePair( const TreeNode *node , Cube::Element< 1 > e , int depth , int fullDepth , int index , bool sliceEdge , const Key &k0 , const Key &k1 , unsigned int t , std::vector< SlabValues > &slabValues )
	{
		// The pair goes to every coarser cell whose edge contains the edge, and also
		// to those whose face contains it: a coarse leaf across a face subdivided
		// more than one level deeper joins the two vertices there.
		for( unsigned int f=0 ; f<2 ; f++ )
		{
			const Cube::Element< 2 > face = Cube::ContainingElement( e , f );
			const TreeNode *c = node;
			int td = depth , idx = index;
			bool inside = !sliceEdge;
			while( td>fullDepth )
			{
				const TreeNode *p = c->parent;
				if( !_IsActiveCell( p ) || !Cube::Contains( face , Cube::Element< 0 >( static_cast< unsigned int >( c->childIndex() ) ) ) ) break;
				if( idx & 1 ) inside = true;
				c = p , td-- , idx >>= 1;
				if( inside ) _PushPair( slabValues[td].xSliceScratch( idx ).vertexPairLists , t , k0 , k1 );
				else _PushPair( slabValues[td].sliceScratch( idx ).vertexPairLists , t , k0 , k1 );
			}
		}
	}

	SV_LSE_TEMPLATE
	void SV_LSE::CopyFinerSliceIsoEdgeKeys( const Tree &tree , int depth , int fullDepth , int slice , HyperCube::Direction dir , std::vector< SlabValues > &slabValues )
	{
		SliceValues &coarse = slabValues[depth].sliceValues( slice );
		typename SliceValues::Scratch &cScratch = slabValues[depth].sliceScratch( slice );
		const SliceValues &fine = slabValues[depth+1].sliceValues( 2*slice );
		const typename SliceValues::Scratch &fScratch = slabValues[depth+1].sliceScratch( 2*slice );
		const auto range = _SlabRange( tree , depth , dir==HyperCube::HIGH ? slice-1 : slice );
		_ParallelFor( range.first , range.second , [&]( unsigned int t , std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveCell( node ) || !_HasActiveChildren( node ) ) return;
			const TreeNode *children = node->children.load( std::memory_order_acquire );
			for( unsigned int k=0 ; k<4 ; k++ )
			{
				const Cube::Element< 1 > e( dir , k );
				const TreeNode *c0 = children + Cube::ElementCorner( e , 0 ).index , *c1 = children + Cube::ElementCorner( e , 1 ).index;
				if( !_IsActiveCell( c0 ) || !_IsActiveCell( c1 ) ) continue;
				const int j0 = fine.cellIndexData.edgeIndices( c0->nodeData.nodeIndex )[k] , j1 = fine.cellIndexData.edgeIndices( c1->nodeData.nodeIndex )[k];
				// A half flagged without a key of its own (its vertices are paired
				// finer down) carries no single vertex.
				const Key k0 = _LoadKey( fine.edgeKeys[j0] ) , k1 = _LoadKey( fine.edgeKeys[j1] );
				const bool h0 = _Load( fScratch.edgeSet , j0 ) && k0.isSet() , h1 = _Load( fScratch.edgeSet , j1 ) && k1.isSet();
				if( h0!=h1 )
				{
					const int j = coarse.cellIndexData.edgeIndices( node->nodeData.nodeIndex )[k];
					_StoreKey( coarse.edgeKeys[j] , h0 ? k0 : k1 );
					_Store( cScratch.edgeSet , j );
				}
				else if( h0 && h1 )
				{
					_PushPair( cScratch.vertexPairLists , t , k0 , k1 );
					_PropagatePair( node , e , depth , fullDepth , slice , true , k0 , k1 , t , slabValues );
				}
			}
		} );
	}

	SV_LSE_TEMPLATE
	void SV_LSE::CopyFinerXSliceIsoEdgeKeys( const Tree &tree , int depth , int fullDepth , int slab , std::vector< SlabValues > &slabValues )
	{
		XSliceValues &coarse = slabValues[depth].xSliceValues( slab );
		typename XSliceValues::Scratch &cScratch = slabValues[depth].xSliceScratch( slab );
		const XSliceValues *fine[2] = { &slabValues[depth+1].xSliceValues( 2*slab ) , &slabValues[depth+1].xSliceValues( 2*slab+1 ) };
		const typename XSliceValues::Scratch *fScratch[2] = { &slabValues[depth+1].xSliceScratch( 2*slab ) , &slabValues[depth+1].xSliceScratch( 2*slab+1 ) };
		const bool ok[2] = { fine[0]->slab==2*slab , fine[1]->slab==2*slab+1 };
		const auto range = _SlabRange( tree , depth , slab );
		_ParallelFor( range.first , range.second , [&]( unsigned int t , std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveCell( node ) || !_HasActiveChildren( node ) ) return;
			const TreeNode *children = node->children.load( std::memory_order_acquire );
			for( unsigned int k=0 ; k<4 ; k++ )
			{
				const TreeNode *c[2] = { children + k , children + k + 4 };
				if( !_IsActiveCell( c[0] ) || !_IsActiveCell( c[1] ) ) continue;
				Key key[2];
				bool h[2] = { false , false };
				for( int s=0 ; s<2 ; s++ ) if( ok[s] )
				{
					const int j = fine[s]->cellIndexData.edgeIndices( c[s]->nodeData.nodeIndex )[k];
					key[s] = _LoadKey( fine[s]->edgeKeys[j] );
					h[s] = _Load( fScratch[s]->edgeSet , j ) && key[s].isSet();
				}
				if( h[0]!=h[1] )
				{
					const int j = coarse.cellIndexData.edgeIndices( node->nodeData.nodeIndex )[k];
					_StoreKey( coarse.edgeKeys[j] , h[0] ? key[0] : key[1] );
					_Store( cScratch.edgeSet , j );
				}
				else if( h[0] && h[1] )
				{
					_PushPair( cScratch.vertexPairLists , t , key[0] , key[1] );
					_PropagatePair( node , Cube::Element< 1 >( 4+k ) , depth , fullDepth , slab , false , key[0] , key[1] , t , slabValues );
				}
			}
		} );
	}

	///////////////
	// Iso-edges //
	///////////////
	SV_LSE_TEMPLATE
	void SV_LSE::SetSliceIsoEdges( const KeyGenerator &keyGenerator , const Tree &tree , int depth , int fullDepth , int slice , HyperCube::Direction dir , std::vector< SlabValues > &slabValues )
	{
		SliceValues &sValues = slabValues[depth].sliceValues( slice );
		typename SliceValues::Scratch &sScratch = slabValues[depth].sliceScratch( slice );
		const Cube::Element< 2 > f( dir , 0 );
		const int z = dir==HyperCube::HIGH ? slice-1 : slice;
		std::vector< OneRingKey > ownKeys;
		std::vector< OneRingKey > &keys = _PassBuffers( ownKeys , &_SweepBuffers::oneRing );
		const auto range = _SlabRange( tree , depth , z );
		std::uint64_t *bits = slabValues[depth].neighborBits( z , static_cast< std::size_t >( range.second-range.first ) );
		_ParallelFor( range.first , range.second , [&]( unsigned int t , std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			const int face = sValues.cellIndexData.faceIndices( node->nodeData.nodeIndex )[0];
			if( _Load( sScratch.faceSet , face ) ) return;
			OneRingKey &key = _KeyAt( keys , t , depth+tree._depthOffset );
			if( _LeafBits( bits , range.first , i , node , key ) & _FinerBit( f.index ) ) return;
			FaceIsoEdges fe;
			fe.count = 0;
			const unsigned char m = sValues.mcIndices[ i - sValues.cellIndexData.nodeOffset ];
			const int *ei = sValues.cellIndexData.edgeIndices( node->nodeData.nodeIndex );
			auto edgeKey = [&]( int squareEdge )
			{
				const int j = ei[squareEdge];
				if( !_Load( sScratch.edgeSet , j ) || !sValues.edgeKeys[j].isSet() ) SV_ERROR( "Edge not set: " , z , " / " , 1<<depth );
				return sValues.edgeKeys[j];
			};
			for( int r=0 ; MarchingSquaresSegments[m][r]!=-1 ; r+=2 )
				fe.edges[ fe.count++ ] = IsoEdge( edgeKey( MarchingSquaresSegments[m][r] ) , edgeKey( MarchingSquaresSegments[m][r+1] ) );
			_Store( sScratch.faceSet , face );
			sValues.faceEdges[face] = fe;

			// Hand the segments to the coarser faces that contain this one (most
			// faces have none: the list entry is the only copy made).
			const TreeNode *c = node;
			int td = depth , idx = slice;
			while( true )
			{
				const TreeNode *p = c->parent;
				if( !_IsActiveCell( p ) || !Cube::Contains( f , Cube::Element< 0 >( static_cast< unsigned int >( c->childIndex() ) ) ) ) break;
				c = p , td-- , idx >>= 1;
				if( td<fullDepth || _IsFiner( key.getNeighbors( p )[ Cube::FaceNeighborWindowIndex( f ) ] ) ) break;
				int d , off[3];
				tree.depthAndOffset( p , d , off );
				_Push( slabValues[td].sliceScratch( idx ).faceEdgeLists , t , keyGenerator.elementKey( d , off , f ) , std::vector< IsoEdge >( fe.edges , fe.edges + fe.count ) );
			}
		} );
	}

	SV_LSE_TEMPLATE
	void SV_LSE::SetXSliceIsoEdges( const KeyGenerator &keyGenerator , const Tree &tree , int depth , int fullDepth , int slab , std::vector< SlabValues > &slabValues , const _MergeTasksOf *merges )
	{
		static const int SideFaceEdges[4][4] = { { 0 , 4 , 5 , 8 } , { 1 , 4 , 6 , 9 } , { 2 , 5 , 7 , 10 } , { 3 , 6 , 7 , 11 } };
		XSliceValues &xValues = slabValues[depth].xSliceValues( slab );
		typename XSliceValues::Scratch &xScratch = slabValues[depth].xSliceScratch( slab );
		const SliceValues &back = slabValues[depth].sliceValues( slab ) , &front = slabValues[depth].sliceValues( slab+1 );
		const typename SliceValues::Scratch &bScratch = slabValues[depth].sliceScratch( slab ) , &fScratch = slabValues[depth].sliceScratch( slab+1 );
		std::vector< OneRingKey > ownKeys;
		std::vector< OneRingKey > &keys = _PassBuffers( ownKeys , &_SweepBuffers::oneRing );
		const auto range = _SlabRange( tree , depth , slab );
		std::uint64_t *bits = slabValues[depth].neighborBits( slab , static_cast< std::size_t >( range.second-range.first ) );
		const std::size_t nodes = static_cast< std::size_t >( range.second-range.first );
		const LevelSetExtraction::Spread mergeItems( nodes , merges ? merges->size() : 0 );
		_ParallelFor( 0 , nodes+mergeItems.items , [&]( unsigned int t , std::size_t u )
		{
			std::size_t j;
			if( mergeItems.extra( u , j ) ){ (*merges)( j ) ; return; }
			const std::size_t i = static_cast< std::size_t >( range.first ) + mergeItems.index( u );
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			const int nIndex = node->nodeData.nodeIndex;
			const unsigned int mc = back.mcIndices[ i - back.cellIndexData.nodeOffset ] | ( front.mcIndices[ i - front.cellIndexData.nodeOffset ]<<4 );
			OneRingKey &key = _KeyAt( keys , t , depth+tree._depthOffset );
			const std::uint32_t b = _LeafBits( bits , range.first , i , node , key );
			const int *fi = xValues.cellIndexData.faceIndices( nIndex );
			auto edgeKey = [&]( int cubeEdge )
			{
				const unsigned char *flags;
				const Key *keyTable;
				int j;
				if( cubeEdge<4 ) j = back.cellIndexData.edgeIndices( nIndex )[cubeEdge] , flags = bScratch.edgeSet , keyTable = back.edgeKeys;
				else if( cubeEdge<8 ) j = xValues.cellIndexData.edgeIndices( nIndex )[cubeEdge-4] , flags = xScratch.edgeSet , keyTable = xValues.edgeKeys;
				else j = front.cellIndexData.edgeIndices( nIndex )[cubeEdge-8] , flags = fScratch.edgeSet , keyTable = front.edgeKeys;
				if( !_Load( flags , j ) || !keyTable[j].isSet() ) SV_ERROR( "Edge not set: " , slab , " / " , 1<<depth );
				return keyTable[j];
			};
			for( unsigned int f=1 ; f<=4 ; f++ )
			{
				const Cube::Element< 2 > fElement( f );
				const int face = fi[f-1];
				if( _Load( xScratch.faceSet , face ) ) continue;
				if( b & _FinerBit( f ) ) continue;
				const unsigned int fm = Cube::ElementMCIndex( fElement , mc );
				FaceIsoEdges fe;
				fe.count = 0;
				for( int r=0 ; MarchingSquaresSegments[fm][r]!=-1 ; r+=2 )
					fe.edges[ fe.count++ ] = IsoEdge( edgeKey( SideFaceEdges[f-1][ MarchingSquaresSegments[fm][r] ] ) , edgeKey( SideFaceEdges[f-1][ MarchingSquaresSegments[fm][r+1] ] ) );
				// Two leaves of one depth may share the face: one of them writes it.
				if( !_Claim( xScratch.faceSet , face ) ) continue;
				xValues.faceEdges[face] = fe;

				const TreeNode *c = node;
				int td = depth , idx = slab;
				while( true )
				{
					const TreeNode *p = c->parent;
					if( !_IsActiveCell( p ) || !Cube::Contains( fElement , Cube::Element< 0 >( static_cast< unsigned int >( c->childIndex() ) ) ) ) break;
					c = p , td-- , idx >>= 1;
					if( td<fullDepth || _IsFiner( key.getNeighbors( p )[ Cube::FaceNeighborWindowIndex( fElement ) ] ) ) break;
					int d , off[3];
					tree.depthAndOffset( p , d , off );
					_Push( slabValues[td].xSliceScratch( idx ).faceEdgeLists , t , keyGenerator.elementKey( d , off , fElement ) , std::vector< IsoEdge >( fe.edges , fe.edges + fe.count ) );
				}
			}
		} );
	}

	SV_LSE_TEMPLATE
	template< typename FaceKeyFunctor >
	void SV_LSE::SliceValues::addIsoEdges( const KeyGenerator &keyGenerator , const FaceKeyFunctor &faceKey , const Tree &tree , const Scratch &scratch , const TreeNode *leaf , int sliceIndex , std::vector< IsoEdge > &edges , bool oriented ) const
	{
		auto add = [&]( const IsoEdge &e ){ edges.push_back( oriented ? e : IsoEdge( e.second , e.first ) ); };
		const int face = cellIndexData.faceIndices( leaf->nodeData.nodeIndex )[0];
		if( _Load( scratch.faceSet , face ) )
		{
			for( int k=0 ; k<faceEdges[face].count ; k++ ) add( faceEdges[face].edges[k] );
			return;
		}
		int d , off[3];
		tree.depthAndOffset( leaf , d , off );
		unsigned int f;
		if( off[2]==sliceIndex ) f = 0;
		else if( off[2]+1==sliceIndex ) f = 5;
		else SV_ERROR( "Node/slice-index mismatch: " , off[2] , " <-> " , sliceIndex );
		const Key key = faceKey( leaf , f );
		const std::vector< IsoEdge > *found = faceEdgeMap.get( key );
		if( !found )
			SV_WARNING( "Invalid face: [" , off[0] , " " , off[1] , " " , off[2] , " @ " , d , " | " , sliceIndex , " : " , leaf->nodeData.nodeIndex , " ( " , keyGenerator.toString( key ) , " | " , key.toString() , " )" );
		else for( const IsoEdge &e : *found ) add( e );
	}

	//////////////
	// Polygons //
	//////////////
	SV_LSE_TEMPLATE
	template< typename FaceKeyFunctor , typename VertexStream , typename FaceStream >
	void SV_LSE::SetLevelSet( const KeyGenerator &keyGenerator , const FaceKeyFunctor &faceKey , const Tree &tree , int depth , int slab , const SliceValues &backValues , const SliceValues &frontValues , const XSliceValues &xValues , const typename SliceValues::Scratch &backScratch , const typename SliceValues::Scratch &frontScratch , const typename XSliceValues::Scratch &xScratch , VertexStream &vertexStream , FaceStream &faceStream , bool polygonMesh , bool addBarycenter , bool flipOrientation )
	{
		const _PolygonJob job{ slab , backValues , frontValues , xValues , backScratch , frontScratch , xScratch , _SlabRange( tree , depth , slab ) };
		SetLevelSets( keyGenerator , faceKey , tree , &job , 1 , vertexStream , faceStream , polygonMesh , addBarycenter , flipOrientation );
	}

	SV_LSE_TEMPLATE
	template< typename FaceKeyFunctor , typename VertexStream , typename FaceStream >
	void SV_LSE::SetLevelSets( const KeyGenerator &keyGenerator , const FaceKeyFunctor &faceKey , const Tree &tree , const _PolygonJob *jobs , std::size_t jobCount , VertexStream &vertexStream , FaceStream &faceStream , bool polygonMesh , bool addBarycenter , bool flipOrientation )
	{
		std::vector< _PolygonScratch > ownScratches;
		std::vector< _PolygonScratch > &scratches = _PassBuffers( ownScratches , &_SweepBuffers::polygons );
		// The slabs' node ranges laid end to end, in the order of the jobs.
		std::vector< std::size_t > starts( jobCount+1 , 0 );
		for( std::size_t j=0 ; j<jobCount ; j++ ) starts[j+1] = starts[j] + static_cast< std::size_t >( jobs[j].range.second - jobs[j].range.first );
		_ParallelFor( 0 , starts.back() , [&]( unsigned int t , std::size_t g )
		{
			const std::size_t jIndex = static_cast< std::size_t >( std::upper_bound( starts.begin() , starts.end() , g ) - starts.begin() ) - 1;
			const _PolygonJob &job = jobs[jIndex];
			const std::size_t i = static_cast< std::size_t >( job.range.first ) + ( g - starts[jIndex] );
			const int slab = job.slab;
			const SliceValues &backValues = job.back , &frontValues = job.front;
			const XSliceValues &xValues = job.x;
			const typename SliceValues::Scratch &backScratch = job.backScratch , &frontScratch = job.frontScratch;
			const typename XSliceValues::Scratch &xScratch = job.xScratch;
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			int d , off[3];
			tree.depthAndOffset( node , d , off );
			if( d<0 ) return;
			for( int k=0 ; k<3 ; k++ ) if( off[k]<0 || off[k]>=(1<<d) ) return;

			_PolygonScratch &scratch = scratches[t];
			std::vector< IsoEdge > &edges = scratch.edges;
			edges.clear();
			backValues.addIsoEdges( keyGenerator , faceKey , tree , backScratch , node , slab , edges , Cube::OutwardOriented( Cube::Element< 2 >( 0u ) ) );
			const int *fi = xValues.cellIndexData.faceIndices( node->nodeData.nodeIndex );
			for( unsigned int f=1 ; f<=4 ; f++ )
			{
				const bool oriented = Cube::OutwardOriented( Cube::Element< 2 >( f ) );
				auto add = [&]( const IsoEdge &e ){ edges.push_back( oriented ? e : IsoEdge( e.second , e.first ) ); };
				const int face = fi[f-1];
				if( _Load( xScratch.faceSet , face ) ) for( int k=0 ; k<xValues.faceEdges[face].count ; k++ ) add( xValues.faceEdges[face].edges[k] );
				else
				{
					const std::vector< IsoEdge > *found = xValues.faceEdgeMap.get( faceKey( node , f ) );
					if( !found ) SV_ERROR( "Invalid faces: " , i , "  " , "cross" );
					for( const IsoEdge &e : *found ) add( e );
				}
			}
			frontValues.addIsoEdges( keyGenerator , faceKey , tree , frontScratch , node , slab+1 , edges , Cube::OutwardOriented( Cube::Element< 2 >( 5u ) ) );

			// Close the loops. A walk takes at most one pair hop per segment, so a
			// walk longer than that can never close.
			std::size_t loopCount = 0;
			const std::size_t maxSteps = 2*edges.size() + 2;
			while( !edges.empty() )
			{
				if( loopCount==scratch.loops.size() ) scratch.loops.emplace_back();
				std::vector< Key > &loop = scratch.loops[ loopCount++ ];
				loop.clear();
				const Key start = edges.back().first;
				Key current = edges.back().second;
				edges.pop_back();
				std::size_t steps = 0;
				auto fail = [&]( void )
				{
					SV_ERROR( "Failed to close loop for node[" , i , "]: [" , off[0] , " " , off[1] , " " , off[2] , " @ " , d , "] | " , keyGenerator.toString( current ) , " -- " , keyGenerator.toString( start ) , " | " , current.toString() , " -- " , start.toString() );
				};
				while( current!=start )
				{
					if( ++steps>maxSteps ) fail();
					std::size_t k = 0;
					while( k<edges.size() && edges[k].first!=current ) k++;
					if( k<edges.size() )
					{
						loop.push_back( current );
						current = edges[k].second;
						edges[k] = edges.back();
						edges.pop_back();
						continue;
					}
					const Key *next = nullptr;
					for( const KeyMap< Key > *map : { &backValues.vertexPairMap , &frontValues.vertexPairMap , &xValues.vertexPairMap } )
						if( ( next = map->get( current ) ) ) break;
					if( !next ) fail();
					loop.push_back( current );
					current = *next;
				}
				loop.push_back( start );
			}

			for( std::size_t l=0 ; l<loopCount ; l++ )
			{
				const std::vector< Key > &loop = scratch.loops[l];
				const std::size_t n = loop.size();
				std::vector< VertexEntry > &polygon = scratch.polygon;
				polygon.clear();
				for( std::size_t j=0 ; j<n ; j++ )
				{
					const Key &key = flipOrientation ? loop[n-1-j] : loop[j];
					const VertexEntry *entry = nullptr;
					const std::uint64_t h = KeyMap< VertexEntry >::Hash( key );
					for( const KeyMap< VertexEntry > *map : { &backValues.edgeVertexMap , &frontValues.edgeVertexMap , &xValues.edgeVertexMap } )
						if( ( entry = map->get( key , h ) ) ) break;
					if( !entry ) SV_ERROR( "Couldn't find vertex in edge map: " , off[0] , " , " , off[1] , " , " , off[2] , " @ " , d , " : " , keyGenerator.toString( key ) , " | " , key.toString() );
					polygon.push_back( *entry );
				}
				AddIsoPolygons( t , vertexStream , faceStream , polygon , polygonMesh , addBarycenter , scratch );
			}
		} );
	}

	SV_LSE_TEMPLATE
	template< typename VertexStream , typename FaceStream >
	void SV_LSE::AddIsoPolygons( unsigned int thread , VertexStream &vertexStream , FaceStream &faceStream , const std::vector< VertexEntry > &polygon , bool polygonMesh , bool addBarycenter , _PolygonScratch &scratch )
	{
		const std::size_t n = polygon.size();
		auto idx = [&]( std::size_t j ){ return polygon[j].first; };
		std::vector< int > &face = scratch.face;
		auto triangle = [&]( int a , int b , int c ){ face.resize( 3 ) ; face[0] = a , face[1] = b , face[2] = c ; faceStream.write( thread , face ); };
		if( polygonMesh )
		{
			face.resize( n );
			for( std::size_t j=0 ; j<n ; j++ ) face[j] = idx( n-1-j );
			faceStream.write( thread , face );
			return;
		}
		if( n<3 ) return;
		if( n==3 ){ triangle( idx(2) , idx(1) , idx(0) ) ; return; }
		auto p = [&]( std::size_t j ) -> const Point3 & { return polygon[j].second.template get<0>(); };
		if( addBarycenter )
		{
			bool shared = false;
			for( std::size_t i=0 ; i<n && !shared ; i++ ) for( std::size_t j=0 ; j<i && !shared ; j++ )
			{
				if( (i+1)%n==j || (j+1)%n==i ) continue;
				if( p(i)[0]==p(j)[0] || p(i)[1]==p(j)[1] || p(i)[2]==p(j)[2] ) shared = true;
			}
			if( shared )
			{
				IsoVertex center;
				for( std::size_t j=0 ; j<n ; j++ ) center += polygon[j].second;
				center /= static_cast< float >( n );
				const int c = _WriteVertex( thread , vertexStream , center );
				for( std::size_t j=0 ; j<n ; j++ ) triangle( idx(j) , c , idx( (j+1)%n ) );
				return;
			}
		}
		std::vector< Point3 > &points = scratch.points;
		points.resize( n );
		for( std::size_t j=0 ; j<n ; j++ ) points[j] = p(j);
		std::vector< MinimalAreaTriangulation::Triangle > &triangles = scratch.triangles;
		scratch.triangulation.triangulate( points , triangles );
		if( triangles.size()!=n-2 ) SV_ERROR( "Minimal area triangulation failed:" , triangles.size() , " != " , n-2 );
		for( const auto &tri : triangles ) triangle( idx( tri[2] ) , idx( tri[1] ) , idx( tri[0] ) );
	}

	SV_LSE_TEMPLATE
	int SV_LSE::_FullDepth( const Tree &tree , int depth , const int begin[3] , const int end[3] )
	{
		const SortedTreeNodes< 3 > &sNodes = tree._sortedNodes;
		const TreeNode *c = tree._root.children.load( std::memory_order_acquire );
		bool inBox = true;
		for( unsigned int d=0 ; d<3 ; d++ ) inBox = inBox && begin[d]>=0 && begin[d]<=end[d] && static_cast< long long >( end[d] )<=( 1ll<<depth );
		// Bad bounds are reported by the tree's own walk; a root whose children are ghosts has no table to read.
		if( !inBox || !c || !sNodes.levels || tree._root.nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) return tree.getFullDepth( depth , begin , end );
		const int maxDepth = std::max< int >( depth , tree._maxDepth+1 );
		long long lo[3] , hi[3];
		for( unsigned int d=0 ; d<3 ; d++ ) lo[d] = static_cast< long long >( begin[d] )<<( maxDepth-depth ) , hi[d] = static_cast< long long >( end[d] )<<( maxDepth-depth );
		std::atomic< int > best{ INT_MAX };
		for( int g=0 ; g<sNodes.levels ; g++ )
		{
			// A node of local depth d and its subtree give d or more.
			if( best.load( std::memory_order_relaxed )<=g-tree._depthOffset ) break;
			_ParallelFor( static_cast< std::size_t >( sNodes.begin( g ) ) , static_cast< std::size_t >( sNodes.end( g ) ) , [&]( unsigned int , std::size_t i )
			{
				const TreeNode *node = sNodes.treeNodes[i];
				if( !node ) return;
				// Active children are in the table at the next depth.
				if( node->children.load( std::memory_order_acquire ) && !node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) return;
				// Ghost children are not in the table: the tree's walk covers their subtrees.
				const int m = tree._getFullDepth( node , maxDepth , lo , hi );
				int b = best.load( std::memory_order_relaxed );
				while( m<b && !best.compare_exchange_weak( b , m , std::memory_order_relaxed ) );
			} );
		}
		return best.load();
	}

	////////////
	// Driver //
	////////////
	SV_LSE_TEMPLATE
	template< unsigned int S , unsigned int DensityDegree , unsigned int DataSig , typename DensityEstimator , typename DataField , typename Coefficients , typename VertexStream , typename FaceStream , typename CornerSource >
	typename SV_LSE::Stats SV_LSE::Extract
	(
		UIntPack< S , S , S > , UIntPack< DensityDegree > , UIntPack< DataSig > ,
		const Tree &tree , int maxKeyDepth , const DensityEstimator *densityEstimator , const DataField *dataField ,
		const Coefficients &coefficients , float isoValue , unsigned int slabDepth , unsigned int slabStart , unsigned int slabEnd ,
		VertexStream &vertexStream , FaceStream &faceStream , const Data &zeroData ,
		bool nonLinearFit , bool gradients , bool addBarycenter , bool polygonMesh , bool flipOrientation ,
		const TreeSliceValuesAndVertexPositions *backSlice , const TreeSliceValuesAndVertexPositions *frontSlice ,
		const std::vector< std::vector< float > > &backSliceDerivatives , const std::vector< std::vector< float > > &frontSliceDerivatives , bool copyTopology ,
		CornerSource &corners
	)
	{
		// The coefficients reach the corner values through the corner source.
		(void)coefficients;
		const int maxDepth = tree._maxDepth;
		if( maxKeyDepth<maxDepth ) SV_ERROR( "Max key depth has to be at least tree depth: " , maxDepth , " <= " , maxKeyDepth );
		const KeyGenerator keyGenerator( maxKeyDepth );

		const int begin[3] = { 0 , 0 , static_cast< int >( slabStart ) } , end[3] = { 1<<slabDepth , 1<<slabDepth , static_cast< int >( slabEnd ) };
		const int fullDepth = _FullDepth( tree , static_cast< int >( slabDepth ) , begin , end );
		const int sweepDepth = std::max< int >( maxDepth , static_cast< int >( slabDepth ) );
		const unsigned int beginSlice = slabStart<<( sweepDepth-slabDepth ) , endSlice = slabEnd<<( sweepDepth-slabDepth );

		badRootCount.store( 0 );
		Stats stats;
		// Only the validity cache changes; the tree is otherwise read.
		const_cast< Tree & >( tree ).template _setFEMValidityFlags< S , S , S >();
		if( FEMSignature< S >::Degree==0 && ( nonLinearFit || gradients ) ) SV_ERROR( "Constant B-Splines do not support gradient estimation" );
		HyperCube::InitializeTables();
		// A tree without cells (the root has no children) has no surface.
		if( fullDepth<0 || maxDepth<0 ) return stats;

		std::vector< SlabValues > slabValues( maxDepth+1 );
		const _SweepBuffers sweepBuffers;
		const bool keepGradients = nonLinearFit || gradients;
		const int minXDepth = std::max< int >( static_cast< int >( slabDepth ) , fullDepth );

		auto trace = [&]( const char *stage , int d , int i ){ if( _StageTrace ) _StageTrace->push_back( std::string( stage ) + " " + std::to_string( d ) + " " + std::to_string( i ) ); };
		auto timed = [&]( double &field , auto &&f ){ const double t = WallTime() ; f() ; field += WallTime() - t; };
		const _Boundaries boundaries( tree , backSlice , frontSlice , backSliceDerivatives , frontSliceDerivatives , copyTopology , fullDepth , sweepDepth , beginSlice , endSlice );
		auto slabInRange = [&]( int i , int d )
		{
			const int k = sweepDepth - d;
			const unsigned int lo = static_cast< unsigned int >( i )<<k , hi = static_cast< unsigned int >( i+1 )<<k;
			return hi>beginSlice && lo<endSlice && ( lo>=beginSlice || backSlice ) && ( hi<=endSlice || frontSlice );
		};
		// Slice rule (halving): depths where slice s (at the sweep depth) is a slice, finest first.
		auto sliceWalk = [&]( unsigned int s , auto &&f )
		{
			int i = static_cast< int >( s );
			for( int d=sweepDepth ; d>=fullDepth ; d-- )
			{
				if( d<=maxDepth ) f( d , i );
				if( i & 1 ) break;
				i >>= 1;
			}
		};
		// Slice rule with the boundary slices: a back or front slice has a slice at
		// every depth.
		auto sliceAtDepthWalk = [&]( unsigned int s , auto &&f )
		{
			for( int d=sweepDepth ; d>=fullDepth ; d-- )
			{
				const int i = boundaries.sliceAtDepth( s , d );
				if( i<0 ) break;
				if( d<=maxDepth ) f( d , i );
			}
		};
		// Set-up rule: the depths whose slab starts with slab s; the first slab set-up visits all.
		auto setupWalk = [&]( unsigned int s , bool first , auto &&f )
		{
			int i = static_cast< int >( s );
			for( int d=sweepDepth ; d>=fullDepth ; d-- )
			{
				if( d<=maxDepth ) f( d , i );
				if( ( i & 1 ) && !first ) break;
				i >>= 1;
			}
		};
		// Slab rule: the depths whose slab ends with slab s; the final slab before
		// a front boundary slice ends a slab at every depth.
		auto slabWalk = [&]( unsigned int s , bool rangeTest , auto &&f )
		{
			const bool final = frontSlice && s+1==endSlice;
			int i = static_cast< int >( s );
			for( int d=sweepDepth ; d>=fullDepth ; d-- )
			{
				if( d<=maxDepth && ( !rangeTest || slabInRange( i , d ) ) ) f( d , i );
				if( !( i & 1 ) && !final ) break;
				i >>= 1;
			}
		};

		// The tables of a step are numbered together (one parallel pass for all
		// their nodes), and reset in the pass that ranks them.
		std::vector< LevelSetExtraction::CellIndexTask > tableTasks;
		LevelSetExtraction::ClaimWindows claimWindows;
		std::vector< std::pair< int , int > > sliceTables , slabTables;
		std::vector< LevelSetExtraction::NeighborBits::Table > bitTables;
		// The claims look up the windows of the slabs' nodes: they fill the slabs'
		// neighbour bits too (one table per depth and slab parity).
		auto addBitTable = [&]( int d , int z )
		{
			if( z<0 || z>=(1<<d) ) return;
			for( const LevelSetExtraction::NeighborBits::Table &t : bitTables ) if( t.depth==d+tree._depthOffset && ( ( t.slab^_GlobalIndex( tree , d , z ) ) & 1 )==0 ) return;
			const std::pair< int , int > range = _SlabRange( tree , d , z );
			if( range.first>=range.second ) return;
			bitTables.push_back( { d+tree._depthOffset , _GlobalIndex( tree , d , z ) , range.first , slabValues[d].neighborBits( z , static_cast< std::size_t >( range.second-range.first ) ) } );
		};
		auto setupTables = [&]( unsigned int sliceS , bool withSlab , unsigned int slabS , bool first )
		{
			tableTasks.clear() , sliceTables.clear() , slabTables.clear() , bitTables.clear();
			sliceAtDepthWalk( sliceS , [&]( int d , int i )
			{
				trace( "SliceTables" , d , i );
				sliceTables.emplace_back( d , i );
				LevelSetExtraction::CellIndexTask task;
				task.slice = &slabValues[d].sliceValues( i ).cellIndexData , task.depth = d+tree._depthOffset , task.index = _GlobalIndex( tree , d , i );
				tableTasks.push_back( task );
				addBitTable( d , i-1 ) , addBitTable( d , i );
			} );
			if( withSlab ) setupWalk( slabS , first , [&]( int d , int i )
			{
				trace( "SlabTables" , d , i );
				slabTables.emplace_back( d , i );
				LevelSetExtraction::CellIndexTask task;
				task.slab = &slabValues[d].xSliceValues( i ).cellIndexData , task.depth = d+tree._depthOffset , task.index = _GlobalIndex( tree , d , i );
				tableTasks.push_back( task );
				addBitTable( d , i );
			} );
			// Each reset touches its own table only; a table's maps are emptied one
			// shard per task beside it, and a map's lists with its first shard. The
			// maps need nothing of the new numbering: they are emptied among the
			// claims. The tables need its counts, not its indices: they are reset
			// beside the numbering, in its pass.
			constexpr std::size_t R = 1 + _MapShardTasks;
			auto reset = [&]( auto &values , auto &scratch , std::size_t k , auto &&resetTables )
			{
				if( !k ){ resetTables() ; scratch.resetFlags( values.cellIndexData ) ; return; }
				const unsigned int shard = static_cast< unsigned int >( k-1 );
				values.clearMapShard( shard );
				if( shard%KeyMap< Key >::Shards==0 ) _ClearLists( scratch , shard/KeyMap< Key >::Shards );
			};
			auto resetItem = [&]( std::size_t g )
			{
				const std::size_t j = g / R , k = g % R;
				if( j<sliceTables.size() )
				{
					const int d = sliceTables[j].first , i = sliceTables[j].second;
					SliceValues &values = slabValues[d].sliceValues( i );
					reset( values , slabValues[d].sliceScratch( i ) , k , [&](){ values.resetTables( i , keepGradients ); } );
				}
				else
				{
					const int d = slabTables[ j-sliceTables.size() ].first , i = slabTables[ j-sliceTables.size() ].second;
					XSliceValues &values = slabValues[d].xSliceValues( i );
					reset( values , slabValues[d].xSliceScratch( i ) , k , [&](){ values.resetTables( i ); } );
				}
			};
			const std::size_t tables = sliceTables.size()+slabTables.size();
			timed( stats.setTableTime , [&](){ LevelSetExtraction::SetCellIndexData( tree._sortedNodes , tableTasks , tables , [&]( std::size_t j ){ resetItem( j*R ); } , &claimWindows , bitTables ,
				tables*_MapShardTasks , [&]( std::size_t e ){ resetItem( ( e/_MapShardTasks )*R + 1 + e%_MapShardTasks ); } ); } );
		};
		auto cornerStage = [&]( unsigned int s )
		{
			timed( stats.cornersTime , [&]()
			{
				if( const _Boundary *b = boundaries.at( s ) ){ trace( "BoundaryCorners" , sweepDepth , static_cast< int >( s ) ) ; return _BoundaryCorners( boundaries , *b , tree , isoValue , s , slabValues ); }
				sliceWalk( s , [&]( int d , int i )
				{
					trace( "SliceCorners" , d , i );
					SetSliceCornerValuesAndMCIndicesBothSides( tree , corners , FEMSignature< S >::Degree , isoValue , d , fullDepth , i , slabValues );
				} );
			} );
		};
		auto sliceStage = [&]( unsigned int s )
		{
			if( const _Boundary *b = boundaries.at( s ) ; b && copyTopology )
			{
				trace( "ImportSlice" , sweepDepth , static_cast< int >( s ) );
				return _ImportBoundarySlice( keyGenerator , boundaries , *b , tree , s , slabValues , vertexStream , gradients , corners , densityEstimator , dataField , zeroData );
			}
			timed( stats.verticesTime , [&]()
			{
				sliceWalk( s , [&]( int d , int i )
				{
					trace( "SliceVertices" , d , i );
					SetSliceIsoVerticesBothSides( keyGenerator , tree , nonLinearFit , gradients , corners , densityEstimator , dataField , isoValue , d , fullDepth , i , vertexStream , slabValues , zeroData );
				} );
			} );
			timed( stats.edgesTime , [&]()
			{
				sliceWalk( s , [&]( int d , int i )
				{
					trace( "SliceEdges" , d , i );
					if( d<maxDepth )
					{
						if( i>0 ) CopyFinerSliceIsoEdgeKeys( tree , d , fullDepth , i , HyperCube::HIGH , slabValues );
						if( i<(1<<d) ) CopyFinerSliceIsoEdgeKeys( tree , d , fullDepth , i , HyperCube::LOW , slabValues );
					}
					if( i>0 ) SetSliceIsoEdges( keyGenerator , tree , d , fullDepth , i , HyperCube::HIGH , slabValues );
					if( i<(1<<d) ) SetSliceIsoEdges( keyGenerator , tree , d , fullDepth , i , HyperCube::LOW , slabValues );
				} );
			} );
		};
		auto xVertexStage = [&]( unsigned int s )
		{
			timed( stats.edgesTime , [&]()
			{
				slabWalk( s , true , [&]( int d , int i )
				{
					trace( "XSliceVertices" , d , i );
					const int k = sweepDepth - d;
					const unsigned int lo = static_cast< unsigned int >( i )<<k , hi = static_cast< unsigned int >( i+1 )<<k;
					const float zLow = static_cast< float >( std::max< unsigned int >( beginSlice , lo ) ) / static_cast< float >( 1<<sweepDepth );
					const float zHigh = static_cast< float >( std::min< unsigned int >( endSlice , hi ) ) / static_cast< float >( 1<<sweepDepth );
					SetXSliceIsoVertices( keyGenerator , tree , nonLinearFit , gradients , corners , densityEstimator , dataField , isoValue , d , minXDepth , i , zLow , zHigh , vertexStream , slabValues , zeroData );
				} );
			} );
		};
		// `early` runs among the nodes of the stage's first pass; false if it had none.
		auto xEdgeStage = [&]( unsigned int s , const _MergeTasksOf &early )
		{
			bool hosted = false;
			timed( stats.edgesTime , [&]()
			{
				slabWalk( s , true , [&]( int d , int i )
				{
					trace( "XSliceEdges" , d , i );
					if( d<maxDepth ) CopyFinerXSliceIsoEdgeKeys( tree , d , fullDepth , i , slabValues );
					SetXSliceIsoEdges( keyGenerator , tree , d , fullDepth , i , slabValues , hosted ? nullptr : &early );
					hosted = true;
				} );
			} );
			return hosted;
		};
		// The slice tables of slice s and the slab tables of the slabs ending with
		// slab s (either may be left out), merged at a step.
		std::vector< _SliceMerge > sliceMerges;
		std::vector< _SlabMerge > slabMerges;
		auto mergeTables = [&]( bool withSlice , unsigned int sliceS , bool withSlab , unsigned int slabS )
		{
			sliceMerges.clear() , slabMerges.clear();
			if( withSlice && !( copyTopology && boundaries.at( sliceS ) ) )
				sliceWalk( sliceS , [&]( int d , int i ){ trace( "MergeSlice" , d , i ) ; sliceMerges.emplace_back( &slabValues[d].sliceValues( i ) , &slabValues[d].sliceScratch( i ) ); } );
			if( withSlab ) slabWalk( slabS , false , [&]( int d , int i ){ trace( "MergeXSlice" , d , i ) ; slabMerges.emplace_back( &slabValues[d].xSliceValues( i ) , &slabValues[d].xSliceScratch( i ) ); } );
		};
		// Once the slice stage is done, the lists of the slice tables and the
		// edge-vertex lists of the slab tables are complete (the slab-edge passes
		// fill only the slab tables' segment and pair lists, and read no map):
		// those merges run among the nodes of a slab-edge pass, the rest after
		// the stage. A merge pass of its own leaves most workers waiting on a
		// few large shards.
		const _MergeTasksOf allMerges{ sliceMerges , slabMerges };
		const _MergeTasksOf earlyMerges{ sliceMerges , slabMerges , { 0 , 3 } , { 0 , 1 } };
		const _MergeTasksOf lateMerges{ sliceMerges , slabMerges , { 0 , 0 } , { 1 , 3 } };
		const ExtractFaceKeyKernel faceKey{ tree , keyGenerator , sweepDepth , beginSlice , endSlice };
		// The slabs of all depths that end at a step are independent: one parallel pass for them all.
		std::vector< _PolygonJob > polygonJobs;
		auto polygonStage = [&]( unsigned int s )
		{
			timed( stats.surfaceTime , [&]()
			{
				polygonJobs.clear();
				slabWalk( s , true , [&]( int d , int i )
				{
					trace( "SlabPolygons" , d , i );
					const SlabValues &v = slabValues[d];
					polygonJobs.push_back( _PolygonJob{ i , v.sliceValues( i ) , v.sliceValues( i+1 ) , v.xSliceValues( i ) , v.sliceScratch( i ) , v.sliceScratch( i+1 ) , v.xSliceScratch( i ) , _SlabRange( tree , d , i ) } );
				} );
				SetLevelSets( keyGenerator , faceKey , tree , polygonJobs.data() , polygonJobs.size() , vertexStream , faceStream , polygonMesh , addBarycenter , flipOrientation );
			} );
		};

		setupTables( beginSlice , true , beginSlice , true );
		cornerStage( beginSlice );
		sliceStage( beginSlice );
		mergeTables( true , beginSlice , false , 0 );
		allMerges.run();
		for( unsigned int s=beginSlice ; s<endSlice ; s++ )
		{
			setupTables( s+1 , s!=beginSlice , s , false );
			cornerStage( s+1 );
			xVertexStage( s );
			sliceStage( s+1 );
			mergeTables( true , s+1 , true , s );
			( xEdgeStage( s , earlyMerges ) ? lateMerges : allMerges ).run();
			polygonStage( s );
		}

		if( const std::uint64_t bad = badRootCount.load() )
			std::cerr << FormatMessageBlock( "[WARNING]" , __FILE__ , __LINE__ , TrimFunctionName( __PRETTY_FUNCTION__ ) , "bad average roots: " , bad ) << std::endl;
		return stats;
	}

	SV_LSE_TEMPLATE
	void SV_LSE::SetMCIndices( const Tree &tree , float isoValue , int depth , int slice , HyperCube::Direction side , std::vector< SlabValues > &slabValues )
	{
		// Rejects a side that is neither LOW nor HIGH ("Bad direction: ").
		const Cube::Element< 0 > firstCorner( side , 0 );
		(void)firstCorner;
		SliceValues &sValues = slabValues[depth].sliceValues( slice );
		const typename SliceValues::Scratch &sScratch = slabValues[depth].sliceScratch( slice );
		const auto range = _SlabRange( tree , depth , side==HyperCube::HIGH ? slice-1 : slice );
		_ParallelFor( range.first , range.second , [&]( unsigned int , std::size_t i )
		{
			const TreeNode *node = tree._sortedNodes.treeNodes[i];
			if( !node || !_IsActiveLeaf( node ) ) return;
			const int *ci = sValues.cellIndexData.cornerIndices( node->nodeData.nodeIndex );
			unsigned char mc = 0;
			for( unsigned int k=0 ; k<4 ; k++ )
			{
				// A corner the boundary slice did not reach holds no value.
				if( !_Load( sScratch.cornerSet , ci[k] ) ) SV_ERROR( "Corner value not set: " , node->nodeData.nodeIndex , " @ " , depth , " / " , slice );
				if( sValues.cornerValues[ ci[k] ]<isoValue ) mc |= static_cast< unsigned char >( 1u<<k );
			}
			sValues.mcIndices[ i - sValues.cellIndexData.nodeOffset ] = mc;
		} );
	}

	SV_LSE_TEMPLATE
	void SV_LSE::SetMCIndices( const Tree &tree , float isoValue , int depth , int slice , std::vector< SlabValues > &slabValues )
	{
		if( slice>0 ) SetMCIndices( tree , isoValue , depth , slice , HyperCube::HIGH , slabValues );
		if( slice<(1<<depth) ) SetMCIndices( tree , isoValue , depth , slice , HyperCube::LOW , slabValues );
	}

	SV_LSE_TEMPLATE
	void SV_LSE::OverwriteCornerValues( const TreeSliceValuesAndVertexPositions &boundary , const std::vector< float > &derivatives , const Tree &tree , int depth , unsigned int slice , unsigned int sweepDepth , bool isBack , std::vector< SlabValues > &slabValues , const std::vector< std::pair< int , int > > &incidence )
	{
		(void)tree; // the slice table's cell index data carries the octree's numbering
		const unsigned int k = sweepDepth - static_cast< unsigned int >( depth );
		unsigned int t = slice>>k;
		if( !isBack && ( t<<k )!=slice ) t++;
		SliceValues &sValues = slabValues[depth].sliceValues( static_cast< int >( t ) );
		typename SliceValues::Scratch &sScratch = slabValues[depth].sliceScratch( static_cast< int >( t ) );
		if( sValues.slice!=static_cast< int >( t ) ) SV_ERROR( "Invalid slice: " , t , " @ " , depth , " : " , sValues.slice );

		const auto &sliceTree = boundary.tree;
		const int sliceGlobalDepth = depth + sliceTree._depthOffset;
		if( depth<0 || static_cast< std::size_t >( depth )>=boundary.sliceValues.size() || sliceGlobalDepth>=sliceTree._sortedNodes.levels )
			SV_ERROR( "No boundary slice values at depth: " , depth );
		const typename SliceExtractor::SliceValues &bValues = boundary.sliceValues[depth];
		const bool withGradients = sValues.cornerGradients!=nullptr;
		if( withGradients && bValues.cornerGradients.empty() ) SV_ERROR( "Epxected slice gradients" );
		if( incidence.size()<sliceTree._sortedNodes.size() ) SV_ERROR( "Incidence table too short: " , incidence.size() , " < " , sliceTree._sortedNodes.size() );

		const int nodeBegin = sValues.cellIndexData.nodeOffset , nodeEnd = nodeBegin + static_cast< int >( sValues.cellIndexData.size );
		for( int i=sliceTree._sortedNodes.begin( sliceGlobalDepth ) ; i<sliceTree._sortedNodes.end( sliceGlobalDepth ) ; i++ )
		{
			const int qIndex = sliceTree._sortedNodes.treeNodes[i]->nodeData.nodeIndex;
			for( const int n : { incidence[qIndex].first , incidence[qIndex].second } )
			{
				if( n==-1 ) continue;
				// Only nodes of this slice's range have corner slots in its table.
				if( n<nodeBegin || n>=nodeEnd ) SV_ERROR( "Incidence names a node outside the slice: " , n , " not in [ " , nodeBegin , " , " , nodeEnd , " )" );
				const int *ci = sValues.cellIndexData.cornerIndices( n );
				for( unsigned int c=0 ; c<4 ; c++ )
				{
					const int q = ci[c] , r = bValues.cellIndexData.cornerIndex( qIndex , c );
					if( r<0 || static_cast< std::size_t >( r )>=bValues.cornerValues.size() ) SV_ERROR( "Boundary corner slot out of range: " , r , " / " , bValues.cornerValues.size() );
					sValues.cornerValues[q] = bValues.cornerValues[r];
					if( withGradients )
					{
						if( static_cast< std::size_t >( r )>=bValues.cornerGradients.size() || static_cast< std::size_t >( r )>=derivatives.size() )
							SV_ERROR( "Boundary gradient slot out of range: " , r , " / " , std::min( bValues.cornerGradients.size() , derivatives.size() ) );
						sValues.cornerGradients[q] = Point3( bValues.cornerGradients[r][0] , bValues.cornerGradients[r][1] , derivatives[r] );
					}
					_Store( sScratch.cornerSet , q );
				}
			}
		}
	}

	SV_LSE_TEMPLATE
	template< typename SliceTree >
	std::vector< std::pair< int , int > > SV_LSE::SetIncidence( const Tree &tree , const SliceTree &sliceTree , int minDepth , unsigned int slice , unsigned int sliceDepth )
	{
		using SliceNode = typename SliceTree::FEMTreeNode;
		std::vector< std::pair< int , int > > incidence( sliceTree._sortedNodes.size() , std::pair< int , int >( -1 , -1 ) );

		std::function< void ( const TreeNode * , const SliceNode * ) > SetIncidenceNodeKernel = [&]( const TreeNode *node , const SliceNode *sNode )
		{
			int d , off[3] , sd , sOff[2];
			tree.depthAndOffset( node , d , off );
			sliceTree.depthAndOffset( sNode , sd , sOff );
			if( d!=sd ) SV_ERROR( "Depths do not match: " , d , " != " , sd );
			for( int i=0 ; i<2 ; i++ ) if( off[i]!=sOff[i] ) SV_ERROR( "Offsets do not match[ " , i , "]: " , off[i] , " != " , sOff[i] );
			// A cell finer than the plane's depth has no slice range at that depth.
			if( d>static_cast< int >( sliceDepth ) ) SV_ERROR( "Slice depth below node depth: " , sliceDepth , " < " , d );
			const unsigned int shift = sliceDepth - static_cast< unsigned int >( d );
			const unsigned int start = static_cast< unsigned int >( off[2] ) << shift , end = static_cast< unsigned int >( off[2]+1 ) << shift , mid = ( start + end ) / 2;
			const int index = node->nodeData.nodeIndex;
			if( index==-1 ) return;
			if( sNode->nodeData.nodeIndex==-1 ) SV_ERROR( "Expected valid slice node" );
			if( slice<start || slice>end ) SV_ERROR( "Bad slice: " , slice , " in [ " , start , " , " , end , " ]" );
			if( d>=minDepth )
			{
				const int sIndex = sNode->nodeData.nodeIndex;
				if( sIndex<0 || static_cast< std::size_t >( sIndex )>=incidence.size() ) SV_ERROR( "Slice node index out of range: " , sIndex , " / " , incidence.size() );
				std::pair< int , int > &e = incidence[ sIndex ];
				if( slice==start ) e.second = index;
				else if( slice==end ) e.first = index;
				else e.first = e.second = index;
			}
			const TreeNode *children = node->children.load();
			if( !children || node->nodeData.getFlag( FEMTreeNodeData::GhostChildren ) ) return;
			const SliceNode *sChildren = sNode->children.load();
			if( !sChildren ) SV_ERROR( "Expected slice children: " , "( " , off[0] , " , " , off[1] , " , " , off[2] , " )" , " @ " , d , " <-> " , "( " , sOff[0] , " , " , sOff[1] , " )" , " @ " , sd , " : " , index , " <-> " , sNode->nodeData.nodeIndex );
			if( slice<=mid ) for( int c=0 ; c<4 ; c++ ) SetIncidenceNodeKernel( children+c , sChildren+c );
			if( slice>=mid ) for( int c=0 ; c<4 ; c++ ) SetIncidenceNodeKernel( children+c+4 , sChildren+c );
		};
		SetIncidenceNodeKernel( tree._spaceRoot , sliceTree._spaceRoot );
		return incidence;
	}

	SV_LSE_TEMPLATE
	const typename SV_LSE::TreeNode *SV_LSE::CopyIsoStructureLeafFinder( const KeyGenerator &keyGenerator , const Tree &tree , const TreeNode *node , const Key &key )
	{
		const TreeNode *children = node->children.load();
		if( !children ) return node;
		int d , off[3];
		tree.depthAndOffset( node , d , off );
		// Cells and keys at one resolution: the keys'.
		const int s = keyGenerator.maxDepth - d + 2;
		long long lo[3] , hi[3] , mid[3] , k[3];
		for( int a=0 ; a<3 ; a++ )
		{
			lo[a] = static_cast< long long >( off[a] ) << s , hi[a] = static_cast< long long >( off[a]+1 ) << s , mid[a] = ( lo[a]+hi[a] )>>1;
			// An unset coordinate lies outside every cell.
			k[a] = key[a]==~std::uint32_t(0) ? -1 : static_cast< long long >( key[a] );
		}
		const TreeNode *best = node;
		for( int c=0 ; c<8 ; c++ )
		{
			bool inside = true;
			for( int a=0 ; a<3 && inside ; a++ )
			{
				if( ( c>>a ) & 1 ) inside = mid[a]<=k[a] && k[a]<=hi[a];
				else inside = lo[a]<=k[a] && k[a]<=mid[a];
			}
			if( !inside ) continue;
			const TreeNode *f = CopyIsoStructureLeafFinder( keyGenerator , tree , children+c , key );
			if( f->depth>best->depth ) best = f;
		}
		return best;
	}

	SV_LSE_TEMPLATE
	template< typename SliceValuesAt , typename SliceScratchAt , typename VertexStream , typename CornerSource , typename DensityEstimator , typename DataField >
	void SV_LSE::CopyIsoStructure( const KeyGenerator &keyGenerator , const TreeSliceValuesAndVertexPositions &boundary , const Tree &tree , int minDepth , unsigned int slice , unsigned int sliceDepth , SliceValuesAt &&sliceValuesAt , SliceScratchAt &&sliceScratchAt , const std::vector< std::pair< int , int > > &incidence , VertexStream &vertexStream , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , const Data &zeroData )
	{
		(void)gradients , (void)sampler , (void)densityEstimator , (void)dataField; // imported vertices carry the zero gradient
		using Key2 = typename SliceExtractor::Key;
		auto convert = [&]( const Key2 &k ){ return keyGenerator( static_cast< int >( sliceDepth ) , static_cast< int >( slice ) , k.coordinates ); };
		const auto &sliceTree = boundary.tree;

		// The vertices, each written once in index order.
		const std::vector< Key2 > keys2 = boundary.vertexKeys();
		const std::size_t vertexCount = boundary.vertexPositions.size();
		std::vector< int > streamIndices( vertexCount );
		std::vector< IsoVertex > vertices( vertexCount );
		{
			std::vector< Key > keys( vertexCount );
			for( std::size_t i=0 ; i<vertexCount ; i++ ) keys[i] = convert( keys2[i] );
			const float z = static_cast< float >( slice ) / static_cast< float >( 1u<<sliceDepth );
			for( std::size_t i=0 ; i<vertexCount ; i++ )
			{
				const Point3 position( boundary.vertexPositions[i][0] , boundary.vertexPositions[i][1] , z );
				float density = 1;
				IsoVertex &vertex = vertices[i];
				const TreeNode *leaf = nullptr;
				bool search = false;
				if constexpr( !std::is_void_v< DensityEstimator > ) search = search || densityEstimator;
				if constexpr( HasData!=0 && !std::is_void_v< DataField > ) search = search || dataField;
				if( search ) leaf = CopyIsoStructureLeafFinder( keyGenerator , tree , tree._spaceRoot , keys[i] );
				if constexpr( !std::is_void_v< DensityEstimator > ) if( densityEstimator )
				{
					OneRingKey key;
					key.set( leaf->depth );
					key.getNeighbors( leaf );
					density = sampler.sampleDepth( *densityEstimator , leaf , position , key );
				}
				vertex.template get<0>() = position , vertex.template get<1>() = Point3() , vertex.template get<2>() = density;
				if constexpr( HasData!=0 && !std::is_void_v< DataField > ) if( dataField )
				{
					int l , off[3];
					tree.depthAndOffset( leaf , l , off );
					const float w = static_cast< float >( 1.0 / ( 1<<l ) );
					const Point3 center( off[0]*w + w/2 , off[1]*w + w/2 , off[2]*w + w/2 );
					DataKey key;
					key.set( leaf->depth );
					key.getNeighbors( leaf );
					ProjectiveData< Data , float > acc( zeroData , 0 );
					sampler.accumulateData( *dataField , center , l , key , acc );
					vertex.template get<3>() = acc.weight==0 ? zeroData : acc.value();
				}
				streamIndices[i] = _WriteVertex( 0 , vertexStream , vertex );
			}
		}
		(void)zeroData;

		// The depths both trees reach.
		const int sliceTreeDepth = sliceTree._spaceRoot->maxDepth();
		const int lastDepth = std::min< int >( sliceTreeDepth , tree._maxDepth );
		if( incidence.size()<sliceTree._sortedNodes.size() ) SV_ERROR( "Incidence table too short: " , incidence.size() , " < " , sliceTree._sortedNodes.size() );
		auto recordValues = [&]( int d ) -> const typename SliceExtractor::SliceValues &
		{
			if( d<0 || static_cast< std::size_t >( d )>=boundary.sliceValues.size() || d+sliceTree._depthOffset>=sliceTree._sortedNodes.levels ) SV_ERROR( "No boundary slice values at depth: " , d );
			return boundary.sliceValues[d];
		};

		// The cells paired with the plane's squares.
		for( int d=std::max< int >( minDepth , 0 ) ; d<=lastDepth ; d++ )
		{
			SliceValues &V = sliceValuesAt( d );
			typename SliceValues::Scratch &S = sliceScratchAt( d );
			const typename SliceExtractor::SliceValues &W = recordValues( d );
			const int nodeBegin = V.cellIndexData.nodeOffset , nodeEnd = nodeBegin + static_cast< int >( V.cellIndexData.size );
			auto kernel = [&]( int i , int j )
			{
				if( j==-1 ) return;
				// Only nodes of this slice's range have slots in its table.
				if( j<nodeBegin || j>=nodeEnd ) SV_ERROR( "Incidence names a node outside the slice: " , j , " not in [ " , nodeBegin , " , " , nodeEnd , " )" );
				const int qIndex = sliceTree._sortedNodes.treeNodes[i]->nodeData.nodeIndex;
				const int nIndex = tree._sortedNodes.treeNodes[j]->nodeData.nodeIndex;
				const int *ei = V.cellIndexData.edgeIndices( nIndex );
				for( unsigned int e=0 ; e<4 ; e++ )
				{
					const int E = ei[e] , F = W.cellIndexData.edgeIndex( qIndex , e );
					if( F<0 || static_cast< std::size_t >( F )>=W.edgeKeys.size() ) SV_ERROR( "Boundary edge slot out of range: " , F , " / " , W.edgeKeys.size() );
					if( W.edgeKeys[F][0]==~std::uint32_t(0) ) S.edgeSet[E] = 0;
					else V.edgeKeys[E] = convert( W.edgeKeys[F] ) , S.edgeSet[E] = 1;
				}
				const int G = V.cellIndexData.faceIndices( nIndex )[0] , H = W.cellIndexData.faceIndex( qIndex );
				if( H<0 || static_cast< std::size_t >( H )>=W.faceEdges.size() ) SV_ERROR( "Boundary face slot out of range: " , H , " / " , W.faceEdges.size() );
				const typename SliceExtractor::FaceIsoEdges &from = W.faceEdges[H];
				if( from.count<-1 || from.count>2 ) SV_ERROR( "Bad boundary segment count: " , from.count );
				FaceIsoEdges &to = V.faceEdges[G];
				to.count = from.count;
				for( int k=0 ; k<from.count ; k++ ) to.edges[k] = IsoEdge( convert( from.edges[k].first ) , convert( from.edges[k].second ) );
				S.faceSet[G] = from.count!=-1 ? 1 : 0;
			};
			const int g = d + sliceTree._depthOffset;
			for( int i=sliceTree._sortedNodes.begin( g ) ; i<sliceTree._sortedNodes.end( g ) ; i++ )
			{
				kernel( i , incidence[i].first );
				kernel( i , incidence[i].second );
			}
		}

		// The maps, written directly.
		for( int d=std::max< int >( minDepth , 0 ) ; d<=lastDepth ; d++ )
		{
			SliceValues &V = sliceValuesAt( d );
			const typename SliceExtractor::SliceValues &W = recordValues( d );
			for( const auto &entry : W.faceEdgeMap )
			{
				std::vector< IsoEdge > &edges = V.faceEdgeMap[ convert( entry.first ) ];
				edges.clear();
				for( const auto &e : entry.second ) edges.emplace_back( convert( e.first ) , convert( e.second ) );
			}
			// vertexKeys checked every index.
			for( const auto &entry : W.edgeVertexMap ) V.edgeVertexMap.insert_or_assign( convert( entry.first ) , VertexEntry( streamIndices[ entry.second ] , vertices[ entry.second ] ) );
			for( const auto &entry : W.vertexPairMap ) V.vertexPairMap[ convert( entry.first ) ] = convert( entry.second );
		}
	}

	SV_LSE_TEMPLATE
	SV_LSE::_Boundaries::_Boundaries( const Tree &tree , const TreeSliceValuesAndVertexPositions *backSlice , const TreeSliceValuesAndVertexPositions *frontSlice , const std::vector< std::vector< float > > &backDerivatives , const std::vector< std::vector< float > > &frontDerivatives , bool copyTopology , int fullDepth , int sweepDepth , unsigned int beginSlice , unsigned int endSlice )
		: hasBack( backSlice!=nullptr ) , hasFront( frontSlice!=nullptr ) , copyTopology( copyTopology ) , fullDepth( fullDepth ) , sweepDepth( sweepDepth ) , beginSlice( beginSlice ) , endSlice( endSlice )
	{
		auto set = [&]( _Boundary &b , const TreeSliceValuesAndVertexPositions *record , const std::vector< std::vector< float > > &derivatives , unsigned int slice , bool isBack )
		{
			b.record = record , b.derivatives = &derivatives , b.isBack = isBack;
			b.depth = record->tree._spaceRoot->maxDepth();
			b.incidence = SetIncidence( tree , record->tree , fullDepth , slice , static_cast< unsigned int >( sweepDepth ) );
		};
		if( backSlice ) set( back , backSlice , backDerivatives , beginSlice , true );
		if( frontSlice ) set( front , frontSlice , frontDerivatives , endSlice , false );
	}

	SV_LSE_TEMPLATE
	void SV_LSE::_BoundaryCorners( const _Boundaries &boundaries , const _Boundary &boundary , const Tree &tree , float isoValue , unsigned int s , std::vector< SlabValues > &slabValues )
	{
		const int maxDepth = tree._maxDepth;
		const HyperCube::Direction inside = boundary.isBack ? HyperCube::LOW : HyperCube::HIGH;
		auto overwrite = [&]( int d , int i , bool aligned )
		{
			OverwriteCornerValues( *boundary.record , boundary.derivativesAt( d ) , tree , d , s , static_cast< unsigned int >( boundaries.sweepDepth ) , boundary.isBack , slabValues , boundary.incidence );
			// Between the slices of a depth the cells beyond the plane lie outside
			// the range: their corners are not the plane's and no pass reads them.
			if( aligned ) SetMCIndices( tree , isoValue , d , i , slabValues );
			else SetMCIndices( tree , isoValue , d , i , inside , slabValues );
		};
		if( boundaries.copyTopology )
		{
			for( int d=boundaries.sweepDepth ; d>=boundaries.fullDepth ; d-- )
			{
				if( d>boundary.depth || d>maxDepth ) continue;
				const int i = boundaries.sliceAtDepth( s , d );
				if( i<0 ) SV_ERROR( "Could not set coarse slice" );
				overwrite( d , i , ( static_cast< unsigned int >( i )<<( boundaries.sweepDepth-d ) )==s );
			}
			return;
		}
		// The plane's iso-structure is computed where it lies on a slice; a leaf it
		// crosses between the slices of a coarser depth would need vertices off
		// that depth's slices.
		int i = static_cast< int >( s ) , d = boundaries.sweepDepth;
		for( ; d>=boundaries.fullDepth ; d-- )
		{
			if( d<=maxDepth && d<=boundary.depth ) overwrite( d , i , true );
			if( i & 1 ) break;
			i >>= 1;
		}
		for( d-- ; d>=boundaries.fullDepth ; d-- )
		{
			if( d>maxDepth ) continue;
			const int c = boundaries.sliceAtDepth( s , d );
			if( c<0 ) SV_ERROR( "Could not set coarse slice" );
			const auto range = _SlabRange( tree , d , boundary.isBack ? c : c-1 );
			for( int j=range.first ; j<range.second ; j++ )
				if( tree._sortedNodes.treeNodes[j] && _IsActiveLeaf( tree._sortedNodes.treeNodes[j] ) )
					SV_ERROR( "Boundary slice crosses leaves of depth " , d , " between its slices: copy its topology" );
		}
	}

	SV_LSE_TEMPLATE
	template< typename VertexStream , typename CornerSource , typename DensityEstimator , typename DataField >
	void SV_LSE::_ImportBoundarySlice( const KeyGenerator &keyGenerator , const _Boundaries &boundaries , const _Boundary &boundary , const Tree &tree , unsigned int s , std::vector< SlabValues > &slabValues , VertexStream &vertexStream , bool gradients , CornerSource &sampler , const DensityEstimator *densityEstimator , const DataField *dataField , const Data &zeroData )
	{
		auto coarseSlice = [&]( int d )
		{
			const int i = boundaries.sliceAtDepth( s , d );
			if( i<0 || d<0 || static_cast< std::size_t >( d )>=slabValues.size() ) SV_ERROR( "Could not set coarse slice" );
			// Only a table the sweep set up for this slice may be filled.
			if( slabValues[d].sliceValues( i ).slice!=i ) SV_ERROR( "Invalid slice: " , i , " @ " , d , " : " , slabValues[d].sliceValues( i ).slice );
			return i;
		};
		CopyIsoStructure( keyGenerator , *boundary.record , tree , boundaries.fullDepth , s , static_cast< unsigned int >( boundaries.sweepDepth ) ,
			[&]( int d ) -> SliceValues & { return slabValues[d].sliceValues( coarseSlice( d ) ); } ,
			[&]( int d ) -> typename SliceValues::Scratch & { return slabValues[d].sliceScratch( coarseSlice( d ) ); } ,
			boundary.incidence , vertexStream , gradients , sampler , densityEstimator , dataField , zeroData );
	}

#undef SV_LSE
#undef SV_LSE_TEMPLATE
}
