#!/usr/bin/env bash
# The whole update on this machine: installs the dependencies, builds, makes a sample Halvoric 3
# installation and a newer release of it (hvrelease; the changed client executable travels as
# an ensemble patch), starts the loopback servers (update files, version, banner), runs the real
# updater headless through step one and the step two that step one starts, and shows what
# changed and that the installation now equals the release.
#
#   bash scripts/demo.sh [--screenshot FILE] [--build-dir DIR] [--no-setup]
#
# --screenshot FILE  runs the window on a virtual X display (xvfb-run) and saves a picture of
#                    step two's window to FILE (PNG).
# --build-dir DIR    the build to use (default build/).
# --no-setup         neither installs packages nor builds (the build must hold the updater,
#                    hvrelease, hvensemble and the executable fixtures).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

usage() {
  echo "usage: bash scripts/demo.sh [--screenshot FILE] [--build-dir DIR] [--no-setup]" >&2
  exit 2
}

screenshot=""
build=$repo/build
setup=1
while [ $# -gt 0 ]; do
  case $1 in
    --screenshot) [ $# -ge 2 ] || usage; screenshot=$(realpath -m "$2"); shift 2 ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$(realpath -m "$2"); shift 2 ;;
    --no-setup) setup=0; shift ;;
    *) usage ;;
  esac
done

if [ "$setup" = 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja
  cmake --build "$build" -j "$(nproc)"
fi

bin=$build/bin
fixtures=$build/fixtures
for needed in "$bin/update" "$bin/hvrelease" "$bin/hvensemble" "$fixtures/elf32_x86_1" \
  "$fixtures/elf32_x86_2"; do
  if [ ! -e "$needed" ]; then
    echo "demo: $needed is missing (build without --no-setup first)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hv3demo.XXXXXX")
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: FAILED: $*" >&2
  local log
  for log in "$work"/tmp/halvoric_update_log/*.log; do
    [ -e "$log" ] || continue
    echo "--- run log $(basename "$log") (last lines)" >&2
    tail -n 25 "$log" >&2
  done
  exit 1
}

# start_server NAME SCRIPT ARGS...: starts a loopback server of tests/support and sets $port.
start_server() {
  local name=$1 script=$2
  shift 2
  for _ in $(seq 60); do
    rm -f "$work/$name.port"
    /usr/bin/python3 "$repo/tests/support/$script" --port-file "$work/$name.port" \
      --log "$work/$name.log" "$@" >/dev/null 2>"$work/$name.err" &
    server_pids+=("$!")
    while [ ! -s "$work/$name.port" ] && kill -0 "$!" 2>/dev/null; do sleep 0.05; done
    if [ -s "$work/$name.port" ]; then
      port=$(cat "$work/$name.port")
      return
    fi
    # A fixed port (the banner's) may be held for a moment by someone else.
    grep -q "Address already in use" "$work/$name.err" || break
    sleep 1
  done
  cat "$work/$name.err" >&2
  fail "the $name server did not start"
}

# Relative path and SHA-256 of every file below a folder.
digest() { (cd "$1" && find . -type f -printf '%P\0' | sort -z | xargs -0r sha256sum); }

version=302
version_text="3.2 (demo)"
key=$repo/tests/data/dev_private_key.der

step "Sample installation (version 3.1) and release $version_text"
# The updater's own files, the same in both versions.
mkdir -p "$work/updater/translations"
cp "$bin/update" "$work/updater/"
cp "$bin"/translations/*.qm "$work/updater/translations/"
for tree in old new; do
  mkdir -p "$work/$tree"/{bin,data/levels,lib}
  cp -r "$work/updater/." "$work/$tree/"
  cat >"$work/$tree/hv3client_runscript.sh" <<'EOF'
#!/bin/sh
# Stands in for the client's start script: it only says that it ran.
echo "client start script ran in $(pwd)" >>"${HV3_DEMO_CLIENT_LOG:-/dev/null}"
EOF
  chmod 755 "$work/$tree/hv3client_runscript.sh"
  head -c 20000 /dev/zero | tr '\0' 'A' >"$work/$tree/data/levels/level1.dat"
done
cp "$fixtures/elf32_x86_1" "$work/old/bin/hv3client"
echo "Halvoric 3.1: read me" >"$work/old/data/readme.txt"
echo "no longer used" >"$work/old/data/obsolete.txt"
head -c 30000 /dev/zero | tr '\0' 's' >"$work/old/lib/libhv3sound.so.1"
cp "$fixtures/elf32_x86_2" "$work/new/bin/hv3client"
echo "Halvoric 3.2: read me, now with level two" >"$work/new/data/readme.txt"
head -c 40000 /dev/zero | tr '\0' 'B' >"$work/new/data/levels/level2.dat"
head -c 30000 /dev/zero | tr '\0' 'S' >"$work/new/lib/libhv3sound.so.1"
mkdir -p "$work/new/hooks"
cat >"$work/new/hooks/postinstall.sh" <<'EOF'
#!/bin/sh
# The release's post-install command: it only says that it ran.
echo "post-install command ran for ${1#--}" >>"${HV3_DEMO_CLIENT_LOG:-/dev/null}"
EOF
cp -r "$work/old" "$work/install"
digest "$work/install" >"$work/before.txt"

mkdir -p "$work/server/client" "$work/server/banner"
"$bin/hvrelease" --version "$version" --step updater --key "$key" \
  "$work/updater" "$work/updater" "$work/server/client" >/dev/null
"$bin/hvrelease" --version "$version" --step client --key "$key" \
  --lzma2 'data/levels/*' --gzip 'lib/*' --delete data/obsolete.txt=1 \
  --postinstall 'hooks/postinstall.sh=linux32,__HV3_DIR__' \
  "$work/old" "$work/new" "$work/server/client" >"$work/release.txt"
sed 's/^/  served: /' "$work/release.txt"
cp "$repo/tests/data/demo_banner.jpg" "$work/server/banner/banner.jpg"

step "Loopback servers"
start_server http httpfileserver.py --root "$work/server"
http_port=$port
start_server version versionserver.py --channel "stable:$version:$version_text"
version_port=$port
start_server banner bannerserver.py --port 2009 \
  --image-url "http://127.0.0.1:$http_port/banner/banner.jpg" \
  --click-url "http://127.0.0.1:$http_port/news.html"
echo "  update files http://127.0.0.1:$http_port/client/, version server" \
  "http://127.0.0.1:$version_port/hv3-client-2, banner server udp://127.0.0.1:2009"

step "Update: step one (the updater), then step two (the client) as step one starts it"
mkdir -p "$work"/{tmp,home,config} && install -d -m 700 "$work/xdg"
# The run log marker: each step writes its log into tmp/halvoric_update_log.
touch "$work/tmp/hv3_update_log"
export TMPDIR=$work/tmp HOME=$work/home HV3_CONFIG_DIR=$work/config XDG_RUNTIME_DIR=$work/xdg
export HV3_UPDATE_BASE_URL=http://127.0.0.1:$http_port/client/
export HV3_VERSION_CHECK_URL=http://127.0.0.1:$version_port/hv3-client-2
export HV3_BANNER_HOST=127.0.0.1 HV3_LOGO_URL=http://127.0.0.1:$http_port/
export HV3_DEMO_CLIENT_LOG=$work/client.log
runtree=("$repo/tests/support/runtree.py" --timeout 120 -- "$work/install/update")
status=0
if [ -z "$screenshot" ]; then
  QT_QPA_PLATFORM=offscreen /usr/bin/python3 "${runtree[@]}" >"$work/processes.txt" || status=$?
else
  # Inside the virtual display: once step two's window has been up for a moment, photograph it.
  cat >"$work/xsession.sh" <<'EOF'
shoot() {
  local log
  for _ in $(seq 600); do
    log=$(grep -l 'parseCommandLineOptions.*"--clientupdate"' "$TMPDIR"/halvoric_update_log/*.log \
      2>/dev/null || true)
    if [ -n "$log" ] && grep -q delete_force_update_files "$log"; then
      sleep 1
      import -window root "$1"
      return
    fi
    sleep 0.05
  done
  echo "demo: step two's window never showed" >&2
}
shoot "$1" &
/usr/bin/python3 "${@:2}"
status=$?
wait
exit $status
EOF
  env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 800x500x24" \
    bash "$work/xsession.sh" "$screenshot" "${runtree[@]}" >"$work/processes.txt" || status=$?
fi
sed -e "s|$work/||g" -e 's/^/  /' "$work/processes.txt"
[ "$status" = 0 ] || fail "an updater process did not end with 0"
grep -q -e "--clientupdate" "$work/processes.txt" || fail "step one did not start step two"
sed -e "s|$work/||g" -e 's/^/  /' "$work/client.log"
grep -q "client start script ran" "$work/client.log" || fail "step two did not start the client"

step "Files fetched from the update server"
sed -n "s|^GET /client/$version/\([^ ]*\) 200 \([0-9]*\)$|  \1 (\2 bytes)|p" "$work/http.log"

step "Banner"
echo "  banner server asked $(grep -c '^request' "$work/banner.log") time(s)," \
  "picture fetched $(grep -c '^GET /banner/banner.jpg 200' "$work/http.log") time(s)"
if grep -lZ 'parseCommandLineOptions.*"--clientupdate"' "$work"/tmp/halvoric_update_log/*.log |
  xargs -0r grep -q "Found temp banner"; then
  echo "  step two showed it from the cache step one left"
fi

step "What changed in the installation"
digest "$work/install" >"$work/after.txt"
join -j 2 -a 1 -a 2 -e - -o 0,1.1,2.1 <(sort -k2 "$work/before.txt") <(sort -k2 "$work/after.txt") |
  awk '$2 == "-" { print "  added:   " $1 } $3 == "-" { print "  removed: " $1 }
       $2 != "-" && $3 != "-" && $2 != $3 { print "  changed: " $1 }'

if diff -r "$work/new" "$work/install" >"$work/diff.txt"; then
  echo
  echo "The installation now matches release $version_text."
else
  cat "$work/diff.txt" >&2
  fail "the installation differs from the release"
fi
leftovers=$(find "$work/tmp" -mindepth 1 -maxdepth 1 ! -name halvoric_update_log ! -name hv3_update_log \
  -printf '%P ')
[ -z "$leftovers" ] || fail "left in the temporary folder: $leftovers"
if [ -n "$screenshot" ]; then
  [ -s "$screenshot" ] || fail "no screenshot was taken"
  echo "Screenshot of step two's window: $screenshot"
fi
