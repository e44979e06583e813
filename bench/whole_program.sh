#!/usr/bin/env bash
# The whole program on 10^6 oriented points of a sphere and of a torus at
# depth 10: the stage lines of --verbose, the peak memory, and the speed-up
# from one thread (--parallel 2, the serial loop) to all threads. Just
# before and after each all-thread run, bench_ceiling prints what speed-up the
# machine itself gave at that moment (other load on a shared host takes whole
# cores for a while).
#
# A round is one run on one thread and then one on all; the speed-up of each
# round and their median are printed per shape. On a shared host one pair of
# runs can land 15% either side of the median.
#
#   bench/whole_program.sh [build folder] [points] [depth] [rounds]
set -euo pipefail
build=${1:-build}
points=${2:-1000000}
depth=${3:-10}
rounds=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "threads: $(nproc)   load:$(uptime | sed 's/.*load average//')"
for shape in sphere torus; do
	"$build/tests/sorvane_make_sample" "$work/$shape.ply" "$shape" "$points"
	ratios=()
	for round in $(seq 1 "$rounds"); do
		declare -A wall
		for mode in one all; do
			extra=()
			if [ "$mode" = one ]; then extra=(--parallel 2); fi
			log="$work/$shape.$mode.log"
			# Each run writes a fresh file: truncating the last run's mesh of some
			# 150 MB would be paid by the next run.
			mesh="$work/$shape.$mode.mesh.ply"
			ceiling=()
			if [ "$mode" = all ] && [ -x "$build/bench/bench_ceiling" ]; then ceiling+=("before: $("$build/bench/bench_ceiling")"); fi
			"$build/Sorvane" --in "$work/$shape.ply" --out "$mesh" --depth "$depth" --verbose --performance "${extra[@]}" > "$log"
			if [ "$mode" = all ] && [ -x "$build/bench/bench_ceiling" ]; then ceiling+=("after:  $("$build/bench/bench_ceiling")"); fi
			rm -f "$mesh"
			echo
			echo "== $shape, $points points, depth $depth, $mode thread(s), round $round of $rounds"
			grep -E '^#|^Time|^Peak|^Vertices|^Iso-Value' "$log" | grep -v '^#*\*' || true
			for line in "${ceiling[@]}"; do echo "$line"; done
			wall[$mode]=$(sed -n 's/^Time (Wall\/CPU): \([0-9.]*\) .*/\1/p' "$log")
		done
		ratio=$(awk -v a="${wall[one]}" -v b="${wall[all]}" 'BEGIN{ if( b>0 ) printf "%.2f", a/b; else print "n/a" }')
		echo "== $shape round $round: ${wall[one]} s on one thread, ${wall[all]} s on all, speed-up $ratio"
		ratios+=("$ratio")
		unset wall
	done
	median=$(printf '%s\n' "${ratios[@]}" | grep -v n/a | sort -g | awk '{ v[NR]=$1 } END{ if( !NR ) print "n/a"; else if( NR%2 ) print v[(NR+1)/2]; else printf "%.2f", ( v[NR/2]+v[NR/2+1] )/2 }')
	echo "== $shape speed-up, one thread to all, by round: ${ratios[*]}; median $median"
done
