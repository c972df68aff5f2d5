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
            char_device=False, refuse=False, reads=(), writes=()):
    """reads: ints (block sizes), 'zero' or 'fail'; writes: 'ok', 'fail'
    or ints (take at most)."""
    flags = (1 if char_device else 0) | (2 if refuse else 0) | spelling << 2
    flags |= (16 if duplicate else 0) | (32 if sized else 0)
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
}
for name, data in seeds.items():
    save("request", name, data)
