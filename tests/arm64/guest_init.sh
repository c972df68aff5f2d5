#!/bin/busybox sh
# /init of the arm64 guest (see kernel_test.sh): checks greet on a real
# arm64 kernel, prints one line per check and a verdict on the console,
# and powers the guest off.
/bin/busybox mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
cd /tmp || exit 1

echo "greet-arm64: up after $(cut -d' ' -f1 /proc/uptime) s, $(uname -r) $(uname -m)"

failed=0
# check WHAT CONDITION: one line for the check (the condition is shell
# code), and the verdict remembers a failure.
check() {
    if eval "$2"; then
        echo "greet-arm64: ok   $1"
    else
        echo "greet-arm64: FAIL $1"
        failed=1
    fi
}

# The worked example, as the browser must receive it: 192 bytes, CR LF.
printf 'Content-type: text/html\r\n\r\n<HTML>\r\n<HEAD>\r\n<TITLE>Merrowgate</TITLE>\r\n</HEAD>\r\n<BODY>\r\n<CENTER>\r\n<H1>Hello, Ann Smith !</H1>\r\n<H1>This page is just for you!</H1>\r\n</CENTER>\r\n</BODY>\r\n</HTML>\r\n' >expected
check "the expected page is 192 bytes" '[ "$(wc -c <expected)" -eq 192 ]'

printf 'name=Ann+Smith' | env -i CONTENT_LENGTH=14 /greet >example.out 2>example.err
status=$?
check "worked example byte for byte" 'cmp -s expected example.out'
check "worked example: exit $status, $(wc -c <example.err) bytes on stderr" \
    '[ "$status" -eq 0 ] && [ ! -s example.err ]'

# Confinement: caught blocked in its first read of the body (read is call
# 63 on arm64), greet must be in strict mode already; given the body it
# must still answer in full and end by exit, not by the kernel's SIGKILL.
mkfifo body
exec 3<>body
env -i CONTENT_LENGTH=14 /greet <&3 >confined.out 2>confined.err 3<&- &
pid=$!
tries=0
while ! grep -q '^63 0x0 ' "/proc/$pid/syscall" 2>/dev/null && [ "$tries" -lt 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
check "blocked reading its body: $(cut -d' ' -f1-2 "/proc/$pid/syscall")" \
    'grep -q "^63 0x0 " "/proc/$pid/syscall"'
seccomp=$(grep '^Seccomp:' "/proc/$pid/status")
echo "greet-arm64: /proc/$pid/status has '$seccomp'"
check "Seccomp:\\t1 while it waits for its body" '[ "$seccomp" = "$(printf "Seccomp:\t1")" ]'
printf 'name=Ann+Smith' >&3
wait "$pid"
status=$?
exec 3>&-
check "confined: the page in full, exit $status, $(wc -c <confined.err) bytes on stderr" \
    'cmp -s expected confined.out && [ "$status" -eq 0 ] && [ ! -s confined.err ]'

# Two CONTENT_LENGTH entries: the first (7: "name=An") wins. busybox's env
# would keep only the last, so exec_env gives them.
check "exec_env hands both entries over, in order" \
    '[ "$(/exec_env CONTENT_LENGTH=7 CONTENT_LENGTH=14 -- /bin/env)" = "$(printf "CONTENT_LENGTH=7\nCONTENT_LENGTH=14")" ]'
sed 's/Ann Smith/An/' expected >expected-first
printf 'name=Ann+Smith' | /exec_env CONTENT_LENGTH=7 CONTENT_LENGTH=14 -- /greet >twice.out 2>twice.err
status=$?
check "CONTENT_LENGTH=7 CONTENT_LENGTH=14: the first wins" 'cmp -s expected-first twice.out'
check "CONTENT_LENGTH twice: exit $status, $(wc -c <twice.err) bytes on stderr" \
    '[ "$status" -eq 0 ] && [ ! -s twice.err ]'

# Broken standard output, with a short page and with one of several batches.
long_body="name=$(head -c 3000 /dev/zero | tr '\0' x)"
mkfifo gone
for size in short long; do
    if [ "$size" = short ]; then body=name=Ann+Smith; else body=$long_body; fi
    printf '%s' "$body" | env -i CONTENT_LENGTH=${#body} /greet >&- 2>closed.err
    status=$?
    check "$size page, standard output closed: exit $status, $(wc -c <closed.err) bytes on stderr" \
        '[ "$status" -eq 0 ] && [ ! -s closed.err ]'
    # A pipe whose only reader has gone: opened for reading and writing,
    # then for writing, then the first descriptor closed.
    exec 4<>gone 5>gone 4<&-
    [ "$size" = short ] && check "the pipe has no reader: a shell writing to it dies of SIGPIPE" \
        'sh -c "printf x >&5"; [ $? -eq 141 ]'
    printf '%s' "$body" | env -i CONTENT_LENGTH=${#body} /greet >&5 2>reader.err 5>&-
    status=$?
    exec 5>&-
    check "$size page, a pipe without a reader: exit $status, $(wc -c <reader.err) bytes on stderr" \
        '[ "$status" -eq 0 ] && [ ! -s reader.err ]'
done

if [ "$failed" -eq 0 ]; then
    echo "greet-arm64 verdict: pass"
else
    echo "greet-arm64 verdict: fail"
fi
poweroff -f
