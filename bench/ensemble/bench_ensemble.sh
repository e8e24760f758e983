#!/bin/bash
# Ensemble patches on real security updates from the package registry: the
# two newest versions of git (/usr/bin/git) and postgresql-15 (bin/postgres)
# are fetched into $TMPDIR, and for each pair the patch sizes and the apply
# time and peak memory of hvensemble (with all cores and with one thread),
# hvdelta (method 1), xdelta3 and zstd --patch-from are printed, measured in
# this one run, with each road's total update time: the download of its patch
# at 20 Mbit/s and at 100 Mbit/s (computed from its size) plus its apply.
#   bench/ensemble/bench_ensemble.sh [BUILD_BIN]   (default: build/bin)
# Goal line per pair: ensemble patches smaller than the byte delta and at
# least 5 times smaller than xdelta3's; apply peak memory at most
# old + new + patch + 16 MiB with one thread and with all cores; total update
# time at 20 Mbit/s lower for the ensemble than for xdelta3 and for zstd.
# Apply speed against xdelta3 -d is printed for information.
# A hvensemble without --threads is measured with its own threads only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../../build/bin}" && pwd)
for tool in "$bin/hvensemble" "$bin/hvdelta"; do
    [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
for tool in xdelta3 zstd /usr/bin/time apt-get apt-cache dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-ensemble-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=9
declare -A best peak
cores=$(nproc)

# The one-thread road needs the tool to take a thread count; an older tool
# runs its own threads, so only the all-cores road is measured.
usage=$("$bin/hvensemble" 2>&1 || true)
if [[ $usage == *--threads* ]]; then
    tools=(ens ens1 hvd xd3 zst)
    ens_threads=(--threads "$cores")
else
    echo "hvensemble has no --threads option: the ensemble is measured with all cores only"
    tools=(ens hvd xd3 zst)
    ens_threads=()
fi

# fetch PACKAGE PATH-IN-PACKAGE: leaves $work/PACKAGE/old and .../new, the
# file from the second newest and the newest version.
fetch() {
    local package=$1 path=$2 dir=$work/$1
    mkdir -p "$dir"
    mapfile -t versions < <(apt-cache madison "$package" | awk -F'|' '{gsub(/ /,"",$2); print $2}' |
        sort -u | sort -V -r -k1,1 | head -2)
    [ "${#versions[@]}" -eq 2 ] || { echo "$package: fewer than two versions" >&2; return 1; }
    # sort -V does not know epochs and Debian revisions in every case; dpkg does.
    if dpkg --compare-versions "${versions[0]}" lt "${versions[1]}"; then
        versions=("${versions[1]}" "${versions[0]}")
    fi
    local role version
    for role in new old; do
        version=${versions[0]}
        [ "$role" = old ] && version=${versions[1]}
        mkdir -p "$dir/$role.d"
        # apt warns that it downloads as root; only a failure is worth showing.
        (cd "$dir/$role.d" && apt-get download -q "$package=$version" >/dev/null 2>"$dir/apt.log" &&
            dpkg-deb -x ./*.deb root) || { cat "$dir/apt.log" >&2; return 1; }
        cp "$dir/$role.d/root/$path" "$dir/$role"
        rm -rf "$dir/$role.d"
        echo "$version" >"$dir/$role.version"
    done
}

# apply_all DIR: applies the patches of DIR in turn, $runs rounds of one
# run of each tool in $tools, so that each tool meets the machine as the
# others do (a tool timed right after the patches were made would meet
# memory that the machine has only just handed back). Checks the output
# each time and sets best[TOOL] (fastest wall time in seconds) and
# peak[TOOL] (largest peak, KiB), or best[TOOL]=failed.
apply_all() {
    local d=$1 i tool start end seconds kib
    best=() peak=()
    for ((i = 0; i < runs; i++)); do
        for tool in "${tools[@]}"; do
            [ "${best[$tool]:-}" = failed ] && continue
            rm -f "$d/out"
            start=$(date +%s%N)
            case $tool in
            ens) /usr/bin/time -f '%M' -o "$work/peak" "$bin/hvensemble" apply "${ens_threads[@]}" "$d/old" "$d/p.ens" "$d/out" ;;
            ens1) /usr/bin/time -f '%M' -o "$work/peak" "$bin/hvensemble" apply --threads 1 "$d/old" "$d/p.ens" "$d/out" ;;
            hvd) /usr/bin/time -f '%M' -o "$work/peak" "$bin/hvdelta" apply "$d/old" "$d/p.hvd" "$d/out" ;;
            xd3) /usr/bin/time -f '%M' -o "$work/peak" xdelta3 -d -f -s "$d/old" "$d/p.xd3" "$d/out" ;;
            zst) /usr/bin/time -f '%M' -o "$work/peak" zstd -q -d -f --long=27 --patch-from="$d/old" "$d/p.zst" -o "$d/out" ;;
            esac >/dev/null 2>&1
            end=$(date +%s%N)
            if ! cmp -s "$d/out" "$d/new"; then
                best[$tool]=failed
                continue
            fi
            seconds=$(echo "($end - $start) / 1000000000" | bc -l)
            kib=$(tail -1 "$work/peak")
            if [ -z "${best[$tool]:-}" ] || awk "BEGIN{exit !($seconds < ${best[$tool]})}"; then
                best[$tool]=$seconds
            fi
            if [ "$kib" -gt "${peak[$tool]:-0}" ]; then
                peak[$tool]=$kib
            fi
        done
    done
}

size() { stat -c %s "$1"; }

# row PACKAGE LABEL PATCH TOOL: the patch's size, the tool's best apply
# time and peak, and the total update time (download at 20 and at
# 100 Mbit/s plus apply) in ms.
row() {
    awk -v p="$1" -v l="$2" -v b="$(size "$3")" -v s="${best[$4]}" -v k="${peak[$4]}" 'BEGIN {
        printf "%-16s %-22s %12d %10.1f %10.1f %14.1f %14.1f\n", p, l, b, s*1000, k/1024,
            b*8/20e3 + s*1000, b*8/100e3 + s*1000 }'
}

fetch git usr/bin/git
fetch postgresql-15 usr/lib/postgresql/15/bin/postgres

echo "total update time: the patch's download at 20 or at 100 Mbit/s plus the apply"
printf '%-16s %-22s %12s %10s %10s %14s %14s\n' pair tool "patch bytes" "apply ms" "apply MiB" \
    "20 Mbit/s ms" "100 Mbit/s ms"
summary=()
for package in git postgresql-15; do
    d=$work/$package
    old=$d/old new=$d/new
    pair="$package $(cat "$d/old.version") -> $(cat "$d/new.version")"
    "$bin/hvensemble" create "$old" "$new" "$d/p.ens" >"$d/ens.log"
    "$bin/hvdelta" create --method 1 "$old" "$new" "$d/p.hvd"
    xdelta3 -9 -e -f -s "$old" "$new" "$d/p.xd3"
    zstd -q -f --ultra -22 --long=27 --patch-from="$old" "$new" -o "$d/p.zst" 2>/dev/null

    apply_all "$d"
    for tool in "${tools[@]}"; do
        [ "${best[$tool]}" = failed ] && { echo "$package: the $tool apply did not give the new file" >&2; exit 1; }
    done

    echo "$pair ($(size "$old") -> $(size "$new") bytes)"
    sed 's/^/    /' "$d/ens.log"
    row "$package" "hvensemble, $cores cores" "$d/p.ens" ens
    [ -n "${best[ens1]:-}" ] && row "$package" "hvensemble, 1 thread" "$d/p.ens" ens1
    row "$package" "hvdelta -m1" "$d/p.hvd" hvd
    row "$package" "xdelta3 -9" "$d/p.xd3" xd3
    row "$package" "zstd --patch-from -22" "$d/p.zst" zst

    # A road not measured has an empty time: its goals and ratios say so.
    summary+=("$(awk -v p="$package" -v o="$(size "$old")" -v n="$(size "$new")" -v e="$(size "$d/p.ens")" \
        -v h="$(size "$d/p.hvd")" -v x="$(size "$d/p.xd3")" -v z="$(size "$d/p.zst")" \
        -v es="${best[ens]}" -v e1s="${best[ens1]:-}" -v xs="${best[xd3]}" -v zs="${best[zst]}" \
        -v ek="${peak[ens]}" -v e1k="${peak[ens1]:-}" -v cores="$cores" '
        function mark(ok) { return ok ? "met" : "missed" }
        function total(bytes, s) { return bytes * 8 / 20e3 + s * 1000 }
        function peakgoal(label, k) {
            if (k == "") return label " not measured"
            return sprintf("%s %.1f MiB (%s)", label, k / 1024, mark(k <= bound))
        }
        function timegoal(label, s) {
            if (s == "") return label " not measured"
            return sprintf("%s %.1f ms (%s)", label, total(e, s),
                mark(total(e, s) < total(x, xs) && total(e, s) < total(z, zs)))
        }
        function speed(label, s) {
            if (s == "") return label " not measured"
            return sprintf("%s %.2fx", label, xs / s)
        }
        BEGIN {
        bound = (o + n + e) / 1024 + 16 * 1024
        all = cores " cores"
        printf "%s goals: ensemble/byte delta %.3f < 1 (%s), xdelta3/ensemble %.2f >= 5 (%s); ", p, e / h, mark(e < h), x / e, mark(x >= 5 * e)
        printf "apply peak <= %.1f MiB: %s, %s; ", bound / 1024, peakgoal("1 thread", e1k), peakgoal(all, ek)
        printf "total update at 20 Mbit/s < xdelta3 %.1f ms and zstd %.1f ms: %s, %s\n", total(x, xs), total(z, zs), timegoal("1 thread", e1s), timegoal(all, es)
        printf "%s for information: apply speed vs xdelta3 -d %s, %s; zstd/ensemble %.2f", p, speed("1 thread", e1s), speed(all, es), z / e }')")
done
echo
printf '%s\n' "${summary[@]}"
