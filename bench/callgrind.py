# Reads a callgrind profile into exclusive instruction counts by function,
# and tables of where one profile's instructions go beyond another's.
# Shared by bench/callgrind-diff and bench/report, so that the by-function
# tables and the totals beside them come from one reading of the profile.
import re
import subprocess

# "COUNT (SHARE) FILE:FUNCTION [OBJECT]". The object is left out where it
# is the program's own, and code inlined from several files shows as one
# line per file under the same function, without an object: every such
# line counts, summed under its function.
_function_line = re.compile(r"\s*([\d,]+)\s+\([^)]*\)\s+[^\s:]*:(.*?)(?:\s+\[[^\]]*\])?\s*$")
_totals_line = re.compile(r"\s*([\d,]+)\s+\([^)]*\)\s+PROGRAM TOTALS\s*$")


def _number(text):
    return int(text.replace(",", ""))


def profile(path):
    """Returns ({function: instructions}, total) for a callgrind output file.

    Raises ValueError when the functions read do not add up to the
    profile's own total: a line the pattern missed would otherwise drop
    out of every table without a trace."""
    text = subprocess.run(
        ["callgrind_annotate", "--auto=no", "--threshold=100", path],
        capture_output=True, text=True, check=True,
    ).stdout
    counts = {}
    total = None
    for line in text.splitlines():
        m = _totals_line.match(line)
        if m:
            total = _number(m.group(1))
            continue
        m = _function_line.match(line)
        if m:
            name = m.group(2)
            counts[name] = counts.get(name, 0) + _number(m.group(1))
    if total is None:
        raise ValueError(f"{path}: callgrind_annotate printed no program total")
    if sum(counts.values()) != total:
        raise ValueError(f"{path}: functions add up to {sum(counts.values()):,}, "
                         f"the profile's total is {total:,}")
    return counts, total


def diff_table(reference, program, rows):
    """Markdown lines: the ROWS functions whose counts differ most between
    two profiles (from profile()), the rest in one line, and the totals."""
    (ref, ref_total), (ours, ours_total) = reference, program
    diff = sorted(
        ((ours.get(k, 0) - ref.get(k, 0), k) for k in set(ref) | set(ours)),
        key=lambda r: (-abs(r[0]), r[1]),
    )
    shown = [(d, name) for d, name in diff if d != 0][:rows]
    rest = (ours_total - ref_total) - sum(d for d, _ in shown)
    lines = ["| function | reference | ours | difference |", "|---|---:|---:|---:|"]
    for d, name in shown:
        lines.append(f"| `{name.replace('|', '/')}` | {ref.get(name, 0):,} | {ours.get(name, 0):,} | {d:+,} |")
    lines.append(f"| (all other functions) | | | {rest:+,} |")
    lines.append(f"| **total** | {ref_total:,} | {ours_total:,} | {ours_total - ref_total:+,} |")
    return lines
