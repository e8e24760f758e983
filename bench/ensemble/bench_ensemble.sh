#!/bin/bash
# Ensemble patches on real security updates from the package registry: the
# two newest versions of git (/usr/bin/git) and postgresql-15 (bin/postgres)
# are fetched into $TMPDIR, and for each pair the patch sizes and the apply
# time and peak memory of hvensemble, hvdelta (method 1), xdelta3 and
# zstd --patch-from are printed, measured in this one run.
#   bench/ensemble/bench_ensemble.sh [BUILD_BIN]   (default: build/bin)
# Goals checked at the end: ensemble patches smaller than the byte delta
# and at least 5 times smaller than xdelta3's; apply no slower than
# xdelta3 -d; apply peak memory at most old + new + patch + 16 MiB.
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

# apply_all DIR: applies the four patches of DIR in turn, $runs rounds of
# all four, so that each tool meets the machine as the others do (a tool
# timed right after the patches were made would meet memory that the
# machine has only just handed back). Checks the output each time and sets
# best[TOOL] (fastest wall time in seconds) and peak[TOOL] (largest peak,
# KiB), or best[TOOL]=failed.
apply_all() {
    local d=$1 i tool start end seconds kib
    best=() peak=()
    for ((i = 0; i < runs; i++)); do
        for tool in ens hvd xd3 zst; do
            [ "${best[$tool]:-}" = failed ] && continue
            rm -f "$d/out"
            start=$(date +%s%N)
            case $tool in
            ens) /usr/bin/time -f '%M' -o "$work/peak" "$bin/hvensemble" apply "$d/old" "$d/p.ens" "$d/out" ;;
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
ms() { printf '%.1f' "$(echo "$1 * 1000" | bc -l)"; }

fetch git usr/bin/git
fetch postgresql-15 usr/lib/postgresql/15/bin/postgres

printf '%-16s %-22s %12s %10s %10s\n' pair tool "patch bytes" "apply ms" "apply MiB"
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
    for tool in ens hvd xd3 zst; do
        [ "${best[$tool]}" = failed ] && { echo "$package: the $tool apply did not give the new file" >&2; exit 1; }
    done
    ens_s=${best[ens]} ens_k=${peak[ens]} hvd_s=${best[hvd]} hvd_k=${peak[hvd]}
    xd3_s=${best[xd3]} xd3_k=${peak[xd3]} zst_s=${best[zst]} zst_k=${peak[zst]}

    echo "$pair ($(size "$old") -> $(size "$new") bytes)"
    sed 's/^/    /' "$d/ens.log"
    printf '%-16s %-22s %12s %10s %10.1f\n' "$package" "hvensemble" "$(size "$d/p.ens")" "$(ms "$ens_s")" "$(echo "$ens_k/1024" | bc -l)"
    printf '%-16s %-22s %12s %10s %10.1f\n' "$package" "hvdelta -m1" "$(size "$d/p.hvd")" "$(ms "$hvd_s")" "$(echo "$hvd_k/1024" | bc -l)"
    printf '%-16s %-22s %12s %10s %10.1f\n' "$package" "xdelta3 -9" "$(size "$d/p.xd3")" "$(ms "$xd3_s")" "$(echo "$xd3_k/1024" | bc -l)"
    printf '%-16s %-22s %12s %10s %10.1f\n' "$package" "zstd --patch-from -22" "$(size "$d/p.zst")" "$(ms "$zst_s")" "$(echo "$zst_k/1024" | bc -l)"

    ens=$(size "$d/p.ens")
    bound_k=$(( ($(size "$old") + $(size "$new") + ens) / 1024 + 16 * 1024 ))
    summary+=("$(awk -v p="$package" -v e="$ens" -v h="$(size "$d/p.hvd")" -v x="$(size "$d/p.xd3")" \
        -v z="$(size "$d/p.zst")" -v es="$ens_s" -v xs="$xd3_s" -v ek="$ens_k" -v bk="$bound_k" 'BEGIN {
        printf "%s: ensemble/byte delta %.3f (goal < 1: %s), xdelta3/ensemble %.2f (goal >= 5: %s), ", p, e/h, (e<h?"met":"missed"), x/e, (x>=5*e?"met":"missed");
        printf "zstd/ensemble %.2f, apply speed vs xdelta3 -d %.2fx (goal >= 1: %s), ", z/e, xs/es, (xs>=es?"met":"missed");
        printf "apply peak %.1f MiB of %.1f MiB allowed (%s)", ek/1024, bk/1024, (ek<=bk?"met":"missed") }')")
done
echo
printf '%s\n' "${summary[@]}"
