#!/usr/bin/env bash
# Runs the real program under valgrind's memcheck over a handful of
# requests: any memory error, any block left allocated (of any kind) or an
# exit status other than 0 fails.
#   memcheck.sh VALGRIND GREET
set -euo pipefail
valgrind=$1 greet=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# run NAME INPUT OUTPUT: one request under memcheck. INPUT is the body's
# file or "closed"; OUTPUT a file, "closed", or "fd3" for descriptor 3.
run() {
  local name=$1 input=$2 output=$3 length=0 status=0
  [ "$input" = closed ] || length=$(stat -c %s "$input")
  local cmd=(env -i CONTENT_LENGTH="$length" "$valgrind" -q --error-exitcode=99
    --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all
    --log-fd=9 "$greet")
  # The log goes to a descriptor of its own, so that a closed standard
  # output stays closed for the program.
  exec 9>"$work/$name.log"
  case "$input:$output" in
  closed:*) "${cmd[@]}" <&- >"$output" || status=$? ;;
  *:closed) "${cmd[@]}" <"$input" >&- || status=$? ;;
  *:fd3) "${cmd[@]}" <"$input" >&3 || status=$? ;;
  *) "${cmd[@]}" <"$input" >"$output" || status=$? ;;
  esac
  exec 9>&-
  if [ "$status" -ne 0 ] || [ -s "$work/$name.log" ]; then
    echo "memcheck: $name: exit status $status"
    cat "$work/$name.log"
    failures=$((failures + 1))
  else
    echo "memcheck: $name: no error, nothing left allocated"
  fi
}

support=$(cd "$(dirname "$0")/support" && pwd)
cp "$support/worked_example.request" "$work/example"
{ printf 'name='; head -c 102400 /dev/zero | tr '\0' 'a'; } >"$work/long"

run example "$work/example" "$work/example.out"
if ! cmp -s "$support/worked_example.response" "$work/example.out"; then
  echo "memcheck: example: not the worked example's page ($(stat -c %s "$work/example.out") bytes)"
  failures=$((failures + 1))
fi
run long_name "$work/long" "$work/long.out"
run stdout_full "$work/long" /dev/full
run stdout_closed "$work/example" closed
run stdin_closed closed "$work/closed.out"
# A pipe whose reader has gone: the writes fail instead of ending the process.
# The FIFO is opened for reading and writing first (so that opening it for
# writing does not wait for a reader), then that reading end is closed.
mkfifo "$work/fifo"
exec 4<>"$work/fifo" 3>"$work/fifo" 4<&-
run stdout_no_reader "$work/long" fd3
exec 3>&-

[ "$failures" -eq 0 ]
