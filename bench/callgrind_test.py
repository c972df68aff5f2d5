#!/usr/bin/python3
# The profile reader behind bench/report and bench/callgrind-diff, on
# small hand-written profiles: every line callgrind_annotate prints counts
# (code inlined from another file comes without an object name), a reading
# that does not add up is refused, and the tables add up to their totals.
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import callgrind  # noqa: E402

# main runs 11 instructions of its own file and 5 inlined from chunk.h;
# the C library's read is in another object.
PROGRAM = """\
# callgrind format
version: 1
creator: callgrind-3.19.0
cmd: prog
positions: line
events: Ir
summary: 45

ob=(1) /bin/prog
fl=(1) page.cpp
fn=(1) main
1 10
fi=(2) chunk.h
2 5
fe=(1)
3 1
fn=(2) underflow
4 15
ob=(2) /lib/libc.so
fl=(3) ???
fn=(3) read
0 14
"""

REFERENCE = """\
# callgrind format
version: 1
creator: callgrind-3.19.0
cmd: floor
positions: line
events: Ir
summary: 20

ob=(1) /bin/floor
fl=(1) floor.c
fn=(1) main
1 6
ob=(2) /lib/libc.so
fl=(3) ???
fn=(3) read
0 14
"""


class CallgrindTest(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".callgrind", delete=False) as f:
            f.write(text)
        self.addCleanup(os.unlink, f.name)
        return callgrind.profile(f.name)

    def test_every_line_counts_under_its_function(self):
        counts, total = self.read(PROGRAM)
        self.assertEqual(counts, {"main": 16, "underflow": 15, "read": 14})
        self.assertEqual(total, 45)

    def test_a_reading_that_does_not_add_up_is_refused(self):
        with self.assertRaisesRegex(ValueError, "add up to 45, the profile's total is 50"):
            self.read(PROGRAM.replace("summary: 45", "summary: 50"))

    def test_tables_add_up_to_the_difference_of_the_totals(self):
        reference, program = self.read(REFERENCE), self.read(PROGRAM)
        for rows, shown in ((0, []), (1, ["underflow"]), (5, ["underflow", "main"])):
            with self.subTest(rows=rows):
                lines = callgrind.diff_table(reference, program, rows)
                body = lines[2:-1]
                self.assertEqual([line.split("`")[1] for line in body[:-1]], shown)
                differences = [int(line.rsplit("|", 2)[1].replace(",", "")) for line in body]
                self.assertEqual(sum(differences), 25)
                self.assertEqual(lines[-1], "| **total** | 20 | 45 | +25 |")


if __name__ == "__main__":
    unittest.main()
