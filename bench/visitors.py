#!/usr/bin/env python3
# The legitimate traffic of scripts/attack: visitors posting the form, each
# on a new HTTP connection with a name no one else sends, each answer
# checked against the page greet must write for that name.
#
#   bench/visitors.py PORT PATH TEMPLATE RATE SECONDS TIMEOUT LOG
#
# Starts RATE requests a second for SECONDS, whatever the earlier ones are
# doing (so a stalled site shows as many requests waiting, not as fewer
# tried), and waits for the last of them (each gives up after TIMEOUT
# seconds: no answer). TEMPLATE is greet's page for the name
# "Zq7marker", without its header block. Each request is a line of LOG:
# "START LATENCY OUTCOME", START on the real-time clock, OUTCOME "ok",
# the status when it is not 200, "wrong" (200 with another page) or
# "none" (no answer, the connection refused or ended). SIGTERM stops
# sending; those under way are still waited for.
import http.client
import os
import signal
import sys
import threading
import time

port, path = int(sys.argv[1]), sys.argv[2]
template = open(sys.argv[3], "rb").read()
rate, seconds, timeout = float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
log = open(sys.argv[7], "a")
lock = threading.Lock()
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
tag = f"v{os.getpid()}x{int(time.time()) % 100000}n"


def visit(n):
    name = f"{tag}{n}"
    expected = template.replace(b"Zq7marker", name.encode())
    body = f"name={name}".encode()
    started, t0 = time.time(), time.monotonic()
    outcome = "none"
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("POST", path, body=body, headers={
            "Content-Type": "application/x-www-form-urlencoded", "Connection": "close"})
        r = c.getresponse()
        page = r.read()
        if r.status != 200:
            outcome = str(r.status)
        elif page != expected:
            outcome = "wrong"
        else:
            outcome = "ok"
        c.close()
    except (OSError, http.client.HTTPException):
        outcome = "none"
    with lock:
        log.write(f"{started:.3f} {time.monotonic() - t0:.3f} {outcome}\n")
        log.flush()


threads = []
begin = time.monotonic()
n = 0
while not stop.is_set():
    due = begin + n / rate
    now = time.monotonic()
    if due - begin >= seconds:
        break
    if due > now:
        stop.wait(due - now)
        continue
    t = threading.Thread(target=visit, args=(n,), daemon=True)
    t.start()
    threads.append(t)
    n += 1
for t in threads:
    t.join()
