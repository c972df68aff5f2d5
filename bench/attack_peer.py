#!/usr/bin/env python3
# The hostile peer of scripts/attack: connections to a FastCGI responder's
# Unix socket that hold it without finishing a request.
#
#   bench/attack_peer.py trickle COUNT INTERVAL SECONDS SOCKET REPORT
#   bench/attack_peer.py idle COUNT SECONDS SOCKET REPORT
#   bench/attack_peer.py stuck INTERVAL SECONDS SOCKET REPORT
#
# trickle: COUNT connections, each sending a well-formed request one byte
#   at a time, a byte every INTERVAL seconds from its first; a connection
#   the responder closes is not opened again.
# idle: COUNT connections that send nothing; each one the responder closes
#   is opened again at once, so that COUNT stay open (or wait to be).
# stuck: one connection that sends a request's BEGIN_REQUEST and params at
#   once, announces a body of 1,000 bytes and sends it a byte every
#   INTERVAL seconds.
# For SECONDS, or until SIGTERM; then REPORT gets a JSON summary: the
# connections opened, those the responder closed and, for each closed one,
# its age at the close (seconds from its first byte sent, or from its
# connect when it sent none). A connect that the listener's full queue
# refuses (EAGAIN) is tried again, one try per 50 ms while the queue stays
# full. Raises its own limit on descriptors as far as it may.
import errno
import json
import resource
import selectors
import signal
import socket
import struct
import sys
import time


def record(kind, content=b""):
    return struct.pack(">BBHHBx", 1, kind, 1, len(content), 0) + content


def pair(name, value):
    return bytes([len(name), len(value)]) + name + value


BODY = 1000
PARAMS = (pair(b"REQUEST_METHOD", b"POST") + pair(b"CONTENT_LENGTH", str(BODY).encode())
          + pair(b"SCRIPT_NAME", b"/cgi-bin/greet"))
REQUEST = (record(1, bytes([0, 1, 1, 0, 0, 0, 0, 0])) + record(4, PARAMS) + record(4)
           + struct.pack(">BBHHBx", 1, 5, 1, BODY, 0))
BODY_BYTES = b"name=" + b"x" * (BODY - 5)


class Peer:
    __slots__ = ("sock", "opened", "first", "sent", "due")


def main():
    mode = sys.argv[1]
    if mode == "trickle":
        count, interval, seconds = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
        path, report = sys.argv[5], sys.argv[6]
    elif mode == "idle":
        count, interval, seconds = int(sys.argv[2]), None, float(sys.argv[3])
        path, report = sys.argv[4], sys.argv[5]
    elif mode == "stuck":
        count, interval, seconds = 1, float(sys.argv[2]), float(sys.argv[3])
        path, report = sys.argv[4], sys.argv[5]
    else:
        sys.exit(f"attack_peer: no mode {mode}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, hard), max(want, hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    peers = set()
    waiting = count          # connections still to open
    opened = closed = refused = 0
    ages = []                # of each closed connection, from its first byte
    last_try = 0.0

    def send_next(peer, now):
        stream = REQUEST + BODY_BYTES
        if mode == "stuck" and peer.sent == 0:
            chunk = REQUEST
        elif peer.sent < len(stream):
            chunk = stream[peer.sent:peer.sent + 1]
        else:
            return True
        try:
            n = peer.sock.send(chunk)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if peer.first is None:
            peer.first = now
        peer.sent += n
        peer.due = now + interval
        return True

    def close(peer, now, by_peer):
        nonlocal closed, waiting
        sel.unregister(peer.sock)
        peer.sock.close()
        peers.discard(peer)
        if by_peer:
            closed += 1
            ages.append(round(now - (peer.first if peer.first is not None else peer.opened), 2))
            if mode == "idle":
                waiting += 1

    while not stop[0]:
        now = time.monotonic()
        if now - start >= seconds:
            break
        # Connect as many as the listener's queue takes, trying again
        # 50 ms after a refusal.
        while waiting > 0 and now - last_try >= 0.05:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
            except BlockingIOError:
                s.close()
                refused += 1
                last_try = now
                break
            except OSError as e:
                s.close()
                if e.errno in (errno.EAGAIN, errno.ECONNREFUSED, errno.ENOENT):
                    refused += 1
                    last_try = now
                    break
                if e.errno in (errno.EMFILE, errno.ENFILE):
                    last_try = now
                    break
                raise
            peer = Peer()
            peer.sock, peer.opened, peer.first, peer.sent, peer.due = s, now, None, 0, None
            peers.add(peer)
            sel.register(s, selectors.EVENT_READ, peer)
            opened += 1
            waiting -= 1
            if interval is not None:
                if not send_next(peer, now):
                    close(peer, now, True)
        for key, _ in sel.select(timeout=0.05):
            peer = key.data
            try:
                data = peer.sock.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                close(peer, time.monotonic(), True)
        if interval is not None:
            now = time.monotonic()
            for peer in list(peers):
                if peer.due is not None and now >= peer.due and not send_next(peer, now):
                    close(peer, now, True)
    now = time.monotonic()
    still = len(peers)
    for peer in list(peers):
        close(peer, now, False)
    ages.sort()
    out = {"mode": mode, "count": count, "seconds": round(now - start, 1), "opened": opened,
           "closed_by_responder": closed, "open_at_end": still, "never_connected": waiting,
           "refused_tries": refused, "close_ages": ages}
    with open(report, "w") as f:
        json.dump(out, f)


main()
