"""What the tests of long texts share: a short script padded past the length
where a scan runs a text in parts, with the line of the script each padded
line comes from, so that the padded scan can be compared with the unpadded one."""
import ast

# lines that change nothing a scan records
PADDINGS = {"pass": "pass", "comment": "# a note", "blank": "", "assignment": "pad = 0", "annotation": "pad: int = 0",
            "string": "'a note'"}
# before the first line, between every two top-level statements, after the last
PLACES = ["before", "across", "after"]


def padded(text, line, place, total):
    """The text with `line` put in at the place until it holds `total` lines (ending in a line break), and the line
    of the unpadded text each padded line comes from (None for a padding line)."""
    lines = text.splitlines()
    gaps = {"before": [0], "after": [len(lines)],
            "across": sorted({node.end_lineno for node in ast.parse(text).body[:-1]})}[place]
    origin = list(range(1, len(lines) + 1))
    each, extra = divmod(total - len(lines), len(gaps))
    for k, gap in enumerate(sorted(gaps, reverse=True)):
        n = each + (extra if k == 0 else 0)
        lines[gap:gap] = [line] * n
        origin[gap:gap] = [None] * n
    return "\n".join(lines) + "\n", dict(enumerate(origin, start=1))
