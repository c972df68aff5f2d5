#!/usr/bin/env python3
# A FastCGI responder that answers a minimal page and notes when each part
# of a request arrived, for measuring how a web server hands a request on:
#
#   bench/fcgi_log.py SOCKET LOG [USER]
#
# Listens on the Unix socket SOCKET (made afresh, mode 0660, owned by USER
# when given, as the package's socket is) and appends one JSON line to LOG
# for every request and for every connection's end. "at" is the real-time
# clock at the connection's accept; the other times are seconds from it:
#
#   {"conn": 3, "request": 1, "at": 1767486000.1, "first_byte": 0.0001,
#    "params_end": 0.0002, "stdin_end": 12.5, "stdin_bytes": 16384,
#    "stdin_records": 9, "keep": true, "answered": 12.5,
#    "since_last": null, "params": {"QUERY_STRING": "case=..."}}
#   {"conn": 3, "at": 1767486000.1, "closed": 72.5, "idle": 60.0, "requests": 1}
#
# first_byte is the request's first byte (its BEGIN_REQUEST), since_last
# the time from the previous answer on the same connection (a kept one)
# to that byte; idle, at the end, the time from the last answer to the
# peer's close. A request the peer gave up in the middle of (the server's
# own time-out for its client, say) is noted at the close, with
# "ended_inside" the time of it. The answer is sent once STDIN has ended, as a responder
# that reads the whole body would.
import json
import os
import pwd
import socket
import struct
import sys
import threading
import time

BEGIN, ABORT, END, PARAMS, STDIN, STDOUT = 1, 2, 3, 4, 5, 6
KEEP_CONN = 1
lock = threading.Lock()
counter = [0]


def note(log, entry):
    with lock:
        log.write(json.dumps(entry) + "\n")
        log.flush()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        got = conn.recv(n - len(data))
        if not got:
            return None
        data += got
    return data


def pairs(data):
    out, i = {}, 0

    def length():
        nonlocal i
        if data[i] < 128:
            i += 1
            return data[i - 1]
        value = struct.unpack(">I", data[i:i + 4])[0] & 0x7FFFFFFF
        i += 4
        return value

    while i < len(data):
        n = length()
        v = length()
        out[data[i:i + n].decode("latin-1")] = data[i + n:i + n + v].decode("latin-1")
        i += n + v
    return out


def record(kind, request_id, content=b""):
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content


def serve(conn, log):
    with lock:
        counter[0] += 1
        number = counter[0]
    accepted, wall = time.monotonic(), round(time.time(), 4)
    rel = lambda: round(time.monotonic() - accepted, 4)
    requests, last_answer, current = 0, None, None
    params = b""
    while True:
        head = read_exactly(conn, 8)
        if head is None:
            break
        at = rel()
        _, kind, request_id, length, padding = struct.unpack(">BBHHBx", head)
        body = read_exactly(conn, length + padding)
        if body is None:
            break
        content = body[:length]
        if kind == BEGIN:
            requests += 1
            current = {"conn": number, "request": requests, "at": wall, "first_byte": at,
                       "params_end": None, "stdin_end": None, "stdin_bytes": 0, "stdin_records": 0,
                       "keep": bool(content[2] & KEEP_CONN), "answered": None,
                       "since_last": None if last_answer is None else round(at - last_answer, 4)}
            params = b""
        elif current is None:
            continue
        elif kind == PARAMS:
            if length:
                params += content
            else:
                current["params_end"] = rel()
                current["params"] = {k: v for k, v in pairs(params).items()
                                     if k in ("QUERY_STRING", "CONTENT_LENGTH", "REQUEST_METHOD")}
        elif kind == STDIN:
            if length:
                current["stdin_bytes"] += length
                current["stdin_records"] += 1
            else:
                current["stdin_end"] = rel()
                page = b"Content-Type: text/html\r\n\r\n<p>noted</p>\r\n"
                conn.sendall(record(STDOUT, request_id, page) + record(STDOUT, request_id)
                             + record(END, request_id, bytes(8)))
                current["answered"] = rel()
                last_answer = current["answered"]
                note(log, current)
                keep = current["keep"]
                current = None
                if not keep:
                    break
        elif kind == ABORT:
            current["aborted"] = rel()
            note(log, current)
            current = None
    closed = rel()
    if current is not None:
        # The peer closed in the middle of a request: noted as it stood.
        current["ended_inside"] = closed
        note(log, current)
    note(log, {"conn": number, "at": wall, "closed": closed, "requests": requests,
               "idle": None if last_answer is None else round(closed - last_answer, 4)})
    conn.close()


def main():
    path, log_path = sys.argv[1], sys.argv[2]
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o660)
    if len(sys.argv) > 3:
        user = pwd.getpwnam(sys.argv[3])
        os.chown(path, user.pw_uid, user.pw_gid)
    listener.listen(1024)
    log = open(log_path, "a")
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, log), daemon=True).start()


main()
