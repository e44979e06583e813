#!/usr/bin/env bash
# The whole program on 10^6 oriented points of a sphere and of a torus at
# depth 10: the stage lines of --verbose, the peak memory, and the speed-up
# from one thread (--parallel 2, the serial loop) to all threads. Just
# before and after each all-thread run, bench_ceiling prints what speed-up the
# machine itself gave at that moment (other load on a shared host takes whole
# cores for a while).
#
#   bench/whole_program.sh [build folder] [points] [depth]
set -euo pipefail
build=${1:-build}
points=${2:-1000000}
depth=${3:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "threads: $(nproc)   load:$(uptime | sed 's/.*load average//')"
for shape in sphere torus; do
	"$build/tests/sorvane_make_sample" "$work/$shape.ply" "$shape" "$points"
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
		echo "== $shape, $points points, depth $depth, $mode thread(s)"
		grep -E '^#|^Time|^Peak|^Vertices|^Iso-Value' "$log" | grep -v '^#*\*' || true
		for line in "${ceiling[@]}"; do echo "$line"; done
		wall[$mode]=$(sed -n 's/^Time (Wall\/CPU): \([0-9.]*\) .*/\1/p' "$log")
	done
	echo "== $shape speed-up, one thread to all: $(awk -v a="${wall[one]}" -v b="${wall[all]}" 'BEGIN{ if( b>0 ) printf "%.2f", a/b; else print "n/a" }')"
	unset wall
done
