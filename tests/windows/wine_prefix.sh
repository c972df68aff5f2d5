#!/bin/sh
# A Wine prefix for one test run, so that the Windows build runs headless
# and every run of it finds Wine ready:
#   wine_prefix.sh setup PREFIX    makes a fresh prefix, server kept warm
#   wine_prefix.sh cleanup PREFIX  stops that server, removes the prefix
# TMPDIR names a directory of the run's own, where wineserver keeps its
# socket; cleanup removes it too.
# The first start of Wine in a new prefix takes seconds and writes notices
# to standard error; here it happens once, before the tests run.
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
wine=${GREET_WINE:-/usr/lib/wine/wine64}
server=$(dirname "$wine")/wineserver

case $action in
setup)
  "$server" -k 2>/dev/null || true
  rm -rf "$prefix" "${TMPDIR:?}"
  mkdir -p "$prefix" "$TMPDIR"
  # Kept up for a minute after its last client, so that the runs of the
  # test program share one server and its system processes; a test run
  # that is cut short leaves nothing behind for longer than that. Neither
  # may hold on to our output: ctest, and a test reading the program's
  # standard error to its end, would wait for them.
  "$server" -p60 </dev/null >/dev/null 2>&1
  if ! "$wine" wineboot -i </dev/null >"$prefix/wineboot.log" 2>&1; then
    cat "$prefix/wineboot.log" >&2
    exit 1
  fi
  ;;
cleanup)
  "$server" -k 2>/dev/null || true
  "$server" -w 2>/dev/null || true
  rm -rf "$prefix" "${TMPDIR:?}"
  ;;
*)
  echo "usage: $0 setup|cleanup PREFIX" >&2
  exit 2
  ;;
esac
