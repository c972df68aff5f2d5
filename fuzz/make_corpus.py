#!/usr/bin/env python3
"""Writes the named seeds of the corpus: the worked example and the edge
cases, in the input layouts that fuzz_length.cpp and fuzz_request.cpp
describe. The files named by hash beside them are what long fuzzer runs
found to reach further, merged in with the fuzzer's -merge=1."""
import os

here = os.path.dirname(os.path.abspath(__file__))


def save(target, name, data):
    os.makedirs(os.path.join(here, "corpus", target), exist_ok=True)
    with open(os.path.join(here, "corpus", target, name), "wb") as f:
        f.write(data)


# fuzz_length: environment entries separated by zero bytes.
lengths = {
    "example": [b"CONTENT_LENGTH=14"],
    "lower_case": [b"PATH=/bin", b"content_length=12"],
    "mixed_case": [b"Content_Length=7"],
    "near_miss": [b"CONTENT_LENGTH_X=5", b"CONTENT_LENGTHS=3", b"CONTENT_LENGTH"],
    "first_wins": [b"CONTENT_LENGTH=1", b"CONTENT_LENGTH=2"],
    "white_space": [b"CONTENT_LENGTH= \t12"],
    "vt_ff": [b"CONTENT_LENGTH=\x0b\x0c12"],
    "nbsp": [b"CONTENT_LENGTH=\xa012"],
    "next_line": [b"CONTENT_LENGTH=\x8512"],
    "plus": [b"CONTENT_LENGTH=+12"],
    "minus": [b"CONTENT_LENGTH=-3"],
    "trailing": [b"CONTENT_LENGTH=12abc"],
    "space_inside": [b"CONTENT_LENGTH=12 34"],
    "leading_zeros": [b"CONTENT_LENGTH=007"],
    "empty": [b"CONTENT_LENGTH="],
    "two_signs": [b"CONTENT_LENGTH=+-5"],
    "space_after_sign": [b"CONTENT_LENGTH=- 3"],
    "int_max": [b"CONTENT_LENGTH=2147483647"],
    "int_max_plus_one": [b"CONTENT_LENGTH=2147483648"],
    "uint_max": [b"CONTENT_LENGTH=4294967295"],
    "wraps_to_zero": [b"CONTENT_LENGTH=4294967296"],
    "below_int_min": [b"CONTENT_LENGTH=-2147483649"],
    "many_digits": [b"CONTENT_LENGTH=98765432109876543210987654321"],
    "absent": [b"HOME=/", b""],
}
for name, entries in lengths.items():
    save("length", name, b"\0".join(entries))


def request(body, value=b"", sized=True, spelling=0, duplicate=False,
            char_device=False, refuse=False, reads=(), writes=(), socket=False):
    """reads: ints (block sizes), 'zero' or 'fail'; writes: 'ok', 'fail'
    or ints (take at most)."""
    flags = (1 if char_device else 0) | (2 if refuse else 0) | spelling << 2
    flags |= (16 if duplicate else 0) | (32 if sized else 0) | (64 if socket else 0)
    out = bytes([flags, len(value)]) + value + bytes([len(reads)])
    for r in reads:
        code = {"zero": 2 << 14, "fail": 3 << 14}.get(r, (r - 1) if isinstance(r, int) else 0)
        out += code.to_bytes(2, "big")
    out += bytes([len(writes)])
    for w in writes:
        code = {"ok": 0, "fail": 3 << 14}.get(w, (1 << 14) | w if isinstance(w, int) else 0)
        out += code.to_bytes(2, "big")
    return out + body


example = b"name=Ann+Smith"
seeds = {
    "example": request(example),
    "example_by_value": request(example, value=b"14", sized=False),
    "length_zero": request(b"", value=b"0", sized=False),
    "length_absent": request(example, spelling=2),
    "length_negative": request(example, value=b"-3", sized=False),
    "length_larger_than_body": request(example, value=b"20", sized=False),
    "length_smaller_than_body": request(example, value=b"8", sized=False),
    "length_huge": request(example, value=b"2147483647", sized=False),
    "lower_case_and_duplicate": request(example, spelling=1, duplicate=True),
    "near_miss_then_mixed_case": request(example, spelling=3),
    "markup": request(b"name=<b>\"Tom\" & 'Jerry'</b>%41++"),
    "line_ends_and_eof_mark": request(b"name=a\r\nb\rc\x1ade"),
    "high_bytes": request(b"name=\xff\x00\x80\x1b"),
    "cr_at_512": request(b"name=" + b"x" * 506 + b"\r\n" + b"y" * 20),
    "long_name_failed_delivery": request(b"name=" + b"a" * 1000, writes=["fail"]),
    "long_name_short_write": request(b"name=" + b"a" * 600, writes=[100]),
    "reference_cut": request(b"name=" + b"a" * 409 + b"&", writes=["fail"]),
    "failing_read_mid_body": request(example, reads=[8, "fail"]),
    "zero_reads_mid_body": request(example, reads=[4, "zero", "zero", 3]),
    # The read of nothing stands in for the prefix's fifth character, and
    # the name that follows is cut one short by the length.
    "zero_read_in_prefix": request(example, reads=[4, "zero"]),
    "cr_at_block_start": request(b"name=ab\r\rc\r", reads=[7, 1, 1]),
    "short_reads": request(b"name=" + b"z" * 1200, reads=[1, 2, 100, 700]),
    "char_device": request(example, char_device=True, writes=["ok"] * 9 + ["fail"]),
    "refused_buffer": request(example, refuse=True, writes=["ok"] * 9 + ["fail"]),
    "refused_buffer_failed_text": request(example, refuse=True, writes=["ok", "ok", "fail"]),
    "final_delivery_short": request(example, writes=[50]),
    "socket_rest_after_eof_mark": request(b"name=Ann\x1a" + b"x" * 4087, socket=True),
    "socket_zero_read_then_rest": request(b"name=Ann\x1a" + b"x" * 600, reads=[9, "zero", 100],
                                          socket=True),
    "socket_failing_read_in_rest": request(b"name=Ann\x1a" + b"x" * 1000, reads=[9, 500, "fail"],
                                           socket=True),
    "socket_body_short_of_length": request(b"name=Ann\x1a", value=b"100", sized=False,
                                           socket=True),
}
for name, data in seeds.items():
    save("request", name, data)


# fuzz_fastcgi: requests built into a record stream (see its header).
def fastcgi(requests, pieces=(), raw=None, write_limit=None, change=None):
    """requests: dicts with id, keep, role (True: responder), four (four-byte
    lengths), values (GET_VALUES before the body), padding, piece, params
    (kind, own name, value) and body; raw: the connection's bytes as they are."""
    flags = (1 if raw is not None else 0) | (2 if write_limit is not None else 0)
    flags |= 4 if change is not None else 0
    out = bytes([flags])
    if write_limit is not None:
        out += write_limit.to_bytes(2, "big")
    if change is not None:
        out += change[0].to_bytes(2, "big") + bytes([change[1]])
    out += bytes([len(pieces)]) + bytes(p - 1 for p in pieces)
    if raw is not None:
        return out + raw
    out += bytes([len(requests) - 1])
    for r in requests:
        shape = (1 if r.get("keep") else 0) | (0 if r.get("role", True) else 2)
        shape |= (4 if r.get("four") else 0) | (8 if r.get("values") else 0)
        shape |= r.get("padding", 0) << 5
        out += r.get("id", 1).to_bytes(2, "big") + bytes([shape, r.get("piece", 0)])
        params = r.get("params", [(8, b"", b"")])
        out += bytes([len(params)])
        for kind, own, _ in params:
            out += bytes([kind])
            if kind & 7 == 6:
                out += bytes([len(own)]) + own
        body = r.get("body", example)
        out += len(body).to_bytes(2, "big") + body
        for _, _, value in params:
            out += bytes([len(value)]) + value
    return out


def record(kind, rid, content, padding=0):
    return bytes([1, kind, rid >> 8, rid & 255, len(content) >> 8, len(content) & 255,
                  padding, 0]) + content + bytes(padding)


example_params = [(5, b"", b"localhost"), (8, b"", b"")]
fastcgi_seeds = {
    "example": fastcgi([{}]),
    "kept_sequence": fastcgi([
        {"id": 1, "keep": True},
        {"id": 2, "keep": True, "body": b"name=<a>&'b'", "params": [(1, b"", b"12")]},
        {"id": 300, "keep": True, "body": b"name=" + b"q" * 1500, "params": example_params},
        {"id": 65535, "body": b"name=x\r\ny\x1az", "params": [(2, b"", b" +9")]},
    ]),
    "one_byte_records": fastcgi([{"piece": 1, "padding": 3, "keep": True}, {"four": True}]),
    "one_byte_reads": fastcgi([{"keep": True, "values": True}, {}], pieces=[1]),
    "odd_reads": fastcgi([{"piece": 7, "keep": True}, {"piece": 13}], pieces=[3, 11, 200]),
    "near_misses": fastcgi([{"params": [(3, b"", b"5"), (4, b"", b"6"), (6, b"CONTENT_LENGTH", b"14")]}]),
    "first_length_wins": fastcgi([{"params": [(0, b"", b"7"), (0, b"", b"14")]}]),
    "long_values": fastcgi([{"params": [(7, b"", b"x"), (16 | 5, b"", b"y"), (8 | 16, b"", b"")]}]),
    "no_length": fastcgi([{"params": []}]),
    "other_role_kept": fastcgi([{"role": False, "keep": True}, {}]),
    "other_role_closing": fastcgi([{"role": False}, {}]),
    "length_wraps": fastcgi([{"params": [(0, b"", b"4294967310")]}]),
    "peer_goes_away": fastcgi([{"keep": True, "body": b"name=" + b"w" * 1200}, {}], write_limit=700),
    "changed_byte": fastcgi([{"keep": True}, {}], change=(40, 1)),
    "raw_management": fastcgi([], raw=record(9, 0, b"\x0e\x00FCGI_MAX_CONNS\x0d\x00FCGI_MAX_REQS")
                              + record(200, 0, b"") + record(1, 1, b"\x00\x01\x00\x00\x00\x00\x00")),
    "raw_huge_length": fastcgi([], raw=record(1, 1, b"\x00\x01\x00\x00\x00\x00\x00\x00")
                               + record(4, 1, b"\xff\xff\xff\xff\x01abc") + record(4, 1, b"")),
    "raw_abort": fastcgi([], raw=record(1, 1, b"\x00\x01\x01\x00\x00\x00\x00\x00")
                         + record(4, 1, b"\x0e\x03CONTENT_LENGTH100") + record(4, 1, b"")
                         + record(5, 1, b"name=Ab") + record(2, 1, b"") + record(5, 1, b"")),
    "raw_second_request": fastcgi([], raw=record(1, 1, b"\x00\x01\x00\x00\x00\x00\x00\x00")
                                  + record(4, 1, b"\x0e\x0214") + record(4, 1, b"")
                                  + record(1, 2, b"\x00\x01\x00\x00\x00\x00\x00\x00")
                                  + record(5, 1, b"name=Ann+Smith") + record(5, 1, b"")),
}
for name, data in fastcgi_seeds.items():
    save("fastcgi", name, data)
