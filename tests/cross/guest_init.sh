#!/bin/busybox sh
# /init of the guest (see kernel_test.sh): checks greet on a real kernel of
# its architecture, prints one line per check and a verdict on the
# console, and powers the guest off. /guest.conf names the architecture
# (arch) and read's system call number there (read_call).
/bin/busybox mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
cd /tmp || exit 1
. /guest.conf

# A line of its own, whatever the kernel left unfinished on the console.
echo
echo "greet-guest: $arch up after $(cut -d' ' -f1 /proc/uptime) s, $(uname -r) $(uname -m)"

failed=0
# check WHAT CONDITION: one line for the check (the condition is shell
# code), and the verdict remembers a failure.
check() {
    if eval "$2"; then
        echo "greet-guest: ok   $1"
    else
        echo "greet-guest: FAIL $1"
        failed=1
    fi
}

# The worked example, as the browser must receive it: 192 bytes, CR LF.
cp /example.response expected
check "the expected page is 192 bytes" '[ "$(wc -c <expected)" -eq 192 ]'

env -i CONTENT_LENGTH=14 /greet </example.request >example.out 2>example.err
status=$?
check "worked example byte for byte" 'cmp -s expected example.out'
check "worked example: exit $status, $(wc -c <example.err) bytes on stderr" \
    '[ "$status" -eq 0 ] && [ ! -s example.err ]'

# Confinement: caught blocked in its first read of the body (call
# $read_call), greet must be in strict mode already, with none but the
# standard descriptors open; given the body it must still answer in full
# and end by exit, not by the kernel's SIGKILL. Descriptor 9 is left open
# above a limit on open files of 8: of the two ways greet closes
# descriptors, only close_range reaches it (the other stops at the limit),
# so this also checks close_range's number here.
mkfifo body
exec 3<>body
# The shell's redirections need room above descriptor 10, so they come
# before the limit.
(
    exec <&3 >confined.out 2>confined.err 3<&- 9</init
    ulimit -n 8
    exec env -i CONTENT_LENGTH=14 /greet
) &
pid=$!
tries=0
while ! grep -q "^$read_call 0x0 " "/proc/$pid/syscall" 2>/dev/null && [ "$tries" -lt 600 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
check "blocked reading its body: $(cut -d' ' -f1-2 "/proc/$pid/syscall")" \
    'grep -q "^$read_call 0x0 " "/proc/$pid/syscall"'
seccomp=$(grep '^Seccomp:' "/proc/$pid/status")
echo "greet-guest: /proc/$pid/status has '$seccomp'"
check "Seccomp:\\t1 while it waits for its body" '[ "$seccomp" = "$(printf "Seccomp:\t1")" ]'
descriptors=$(ls /proc/$pid/fd | sort -n | tr '\n' ' ')
check "open while it waits (9 was, above the limit): $descriptors" '[ "$descriptors" = "0 1 2 " ]'
cat /example.request >&3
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
/exec_env CONTENT_LENGTH=7 CONTENT_LENGTH=14 -- /greet </example.request >twice.out 2>twice.err
status=$?
check "CONTENT_LENGTH=7 CONTENT_LENGTH=14: the first wins" 'cmp -s expected-first twice.out'
check "CONTENT_LENGTH twice: exit $status, $(wc -c <twice.err) bytes on stderr" \
    '[ "$status" -eq 0 ] && [ ! -s twice.err ]'

# Broken standard output, with a short page and with one of several batches.
long_body="name=$(head -c 3000 /dev/zero | tr '\0' x)"
mkfifo gone
for size in short long; do
    if [ "$size" = short ]; then body=$(cat /example.request); else body=$long_body; fi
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

# The FastCGI route: greet with a listening socket as descriptor 0 runs
# as three kinds of process, the one started (no filter), the accepting
# process under a seccomp filter of this architecture's calls, and the
# connection processes, each under a filter that names the descriptor of
# each call, serving one connection at a time or waiting for one. fastcgi_check sends the requests (three on a
# kept connection, then one on a second connection) and pauses twice,
# until a byte comes on its fifo, for the processes to be looked at here.
# A listener handed over non-blocking (as a socket unit's NonBlocking=
# does) has the accepting process wait in poll, which is ppoll on some
# architectures, rather than in accept: both kinds run.

# fastcgi_pause N: until the client has paused N times or has ended greet.
fastcgi_pause() {
    tries=0
    while [ "$(grep -c '^idle$' fastcgi.log)" -lt "$1" ] && ! grep -q '^program ' fastcgi.log &&
        [ "$tries" -lt 800 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
}
# children PID: the processes PID started.
children() {
    awk -v parent="$1" '$4 == parent { print $1 }' /proc/[0-9]*/stat 2>/dev/null
}
# seccomp PID: the Seccomp: value in its status, or "gone".
seccomp() {
    sed -n 's/^Seccomp:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null | grep . || echo gone
}
# ended PID: it has ended, and is gone or a zombie (this shell, the
# guest's init, inherits the accepting process when greet ends).
ended() {
    [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null ||
        [ ! -d "/proc/$1" ]
}
# call PID: the number of the system call it waits in.
call() {
    cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null
}
mkfifo fastcgi.go
for listening in blocking non-blocking; do
    option=
    [ "$listening" = blocking ] || option=-n
    rm -f fastcgi.[0-9]*
    # There before the client starts, for fastcgi_pause to read.
    : >fastcgi.log
    exec 7<>fastcgi.go
    /fastcgi_check $option /tmp/fastcgi.sock /greet fastcgi fastcgi.go >fastcgi.log 2>&1 7<&- &
    client=$!
    fastcgi_pause 1
    starter=$(sed -n 's/^starter //p' fastcgi.log)
    listener=$(sed -n 's/^listener //p' fastcgi.log)
    # The accepting process holds the listener at 0, the connection's
    # process its connection, an idle connection process nothing there.
    # The starter may still be forking idle ones (a new one holds the
    # listener until it closes it, and has no filter yet): looked at
    # until there is one of each, under its filter, for up to 30 s.
    tries=0
    while :; do
        accepting= connection= idle= accepting_count=0
        for child in $(children "$starter"); do
            zero=$(readlink "/proc/$child/fd/0" 2>/dev/null || :)
            if [ "$zero" = "$listener" ]; then
                accepting=$child
                accepting_count=$((accepting_count + 1))
            elif [ -n "$zero" ]; then
                connection=$connection${connection:+ }$child
            else
                idle=$idle${idle:+ }$child
            fi
        done
        idle=${idle%% *}
        [ "$accepting_count" -eq 1 ] && [ "$(seccomp "$accepting")" = 2 ] && [ -n "$connection" ] &&
            [ -n "$idle" ] && [ "$(seccomp "$idle")" = 2 ] && break
        [ "$tries" -lt 600 ] || break
        sleep 0.05
        tries=$((tries + 1))
    done
    for request in 1.1 1.2 1.3; do
        page=example.out
        [ "$request" = 1.2 ] && page=twice.out
        check "FastCGI, $listening listener, request $request on a kept connection: the CGI route's page, END_REQUEST complete" \
            'grep -qx "end $request complete" fastcgi.log && cmp -s $page fastcgi.$request'
    done
    check "connection 1 open and idle: Seccomp: $(seccomp "$starter") for the process started" \
        '[ "$(seccomp "$starter")" = 0 ]'
    check "accepting process $accepting, in call $(call "$accepting"): Seccomp: $(seccomp "$accepting")" \
        '[ -n "$accepting" ] && [ "$(seccomp "$accepting")" = 2 ]'
    check "connection's process $connection, in call $(call "$connection"): Seccomp: $(seccomp "$connection")" \
        '[ -n "$connection" ] && [ "$(seccomp "$connection")" = 2 ]'
    check "an idle connection process $idle, in call $(call "$idle"): Seccomp: $(seccomp "$idle")" \
        '[ -n "$idle" ] && [ "$(seccomp "$idle")" = 2 ]'
    printf x >&7
    fastcgi_pause 2
    check "connection 2 after 1 closed, without FCGI_KEEP_CONN: the page, END_REQUEST complete, closed" \
        'grep -qx "end 2.1 complete" fastcgi.log && cmp -s example.out fastcgi.2.1'
    check "accepting process $accepting alive after both (not killed by SIGSYS): Seccomp: $(seccomp "$accepting")" \
        '[ -n "$accepting" ] && [ "$(seccomp "$accepting")" = 2 ] && ! ended "$accepting"'
    check "connection process $connection alive after its connection closed, waiting for the next (not killed by SIGSYS)" \
        '[ -n "$connection" ] && ! ended "$connection"'
    printf x >&7
    wait "$client"
    status=$?
    exec 7>&-
    tries=0
    while [ -n "$accepting" ] && ! ended "$accepting" && [ "$tries" -lt 100 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    check "greet stopped by SIGTERM (exit status 0), the accepting process with it; fastcgi_check exit $status" \
        'grep -qx "program exited with 0" fastcgi.log && [ -n "$accepting" ] && ended "$accepting" &&
            [ "$status" -eq 0 ]'
    if [ "$status" -ne 0 ]; then
        sed 's/^/greet-guest: fastcgi_check: /' fastcgi.log
        # A process a filter killed: the kernel logs the call it made.
        dmesg | grep 'type=1326' | sed 's/^/greet-guest: kernel: /'
    fi
done

if [ "$failed" -eq 0 ]; then
    echo "greet-guest verdict: pass"
else
    echo "greet-guest verdict: fail"
fi
poweroff -f
