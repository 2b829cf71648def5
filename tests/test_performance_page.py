"""docs/performance.md opens with its table of targets, and every row names the bench command that measures it
(a file under bench/ that exists), its target, its latest figure and the machine it ran on, one the page
describes."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PAGE = ROOT / "docs" / "performance.md"
COLUMNS = ["what a user waits for", "bench", "target", "latest figure", "machine", "status"]


def cells(line):
    # a cell's text may hold `|` only inside backticks, which no row of the page needs
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def targets_table():
    lines = PAGE.read_text().splitlines()
    start = lines.index("## The targets")
    header = next(i for i in range(start, len(lines)) if lines[i].startswith("| "))
    rows = []
    for line in lines[header + 2:]:
        if not line.startswith("|"):
            break
        rows.append(cells(line))
    return cells(lines[header]), rows


def machines():
    text = PAGE.read_text()
    section = text[text.index("## Machines"):text.index("## The targets")]
    return set(re.findall(r"^- `([^`]+)`:", section, re.M))


def test_the_page_opens_with_the_targets_and_every_row_names_an_existing_bench():
    text = PAGE.read_text()
    first_section = re.findall(r"^## (.+)$", text, re.M)[:2]
    assert first_section == ["Machines", "The targets"]
    header, rows = targets_table()
    assert header == COLUMNS
    assert len(rows) >= 50
    known = machines()
    assert {"8-core", "15-core"} <= known
    for row in rows:
        assert len(row) == len(COLUMNS), row
        what, bench, target, figure, machine, status = row
        commands = re.findall(r"`python (bench/[^` ]+\.py)(?: [^`]*)?`", bench)
        assert commands, f"no bench command in the row of {what!r}: {bench!r}"
        for file in commands:
            assert (ROOT / file).is_file(), f"{file} (row {what!r}) does not exist"
        assert target and figure and status, what
        assert machine in known, (what, machine)


def test_every_bench_named_on_the_page_exists():
    # the benches' descriptions below the table name their files too
    names = set(re.findall(r"\b([a-z_]+\.py)\b", PAGE.read_text())) - {"coverage.py"}   # a tool, not a bench
    assert len(names) > 40
    assert sorted(name for name in names if not (ROOT / "bench" / name).is_file()) == []
