#!/usr/bin/python3
"""line_map.py UNSTRIPPED.gau SHIPPED.gau SOURCE_ROOT OUT.txt: the line map of a module, from its unstripped link.

Each line of OUT is a module offset (hex, from the image base), a tab, the source line there (FILE:LINE, FILE relative
to SOURCE_ROOT when inside it; "-" for code without line tables), a tab and the function (innermost inlined one
first, then ", inlined in" the function it is inlined into; "-" past the code). A row holds until the next one, so the host names the
line of any offset by the last row at or before it. The shipped module is the same link with -s, whose sections lie
where these do: that is checked first, section by section."""
import bisect
import os
import re
import subprocess
import sys

TOOLS = "i686-w64-mingw32-"


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, capture_output=True, text=True, check=True).stdout


def image_base(module):
    found = re.search(r"^ImageBase\s+([0-9a-fA-F]+)", run(TOOLS + "objdump", "-p", module), re.M)
    if not found:
        sys.exit(f"line_map: {module}: no ImageBase in its headers")
    return int(found.group(1), 16)


def sections(module):
    """(name, size, offset from the image base) of each section the module loads: the debugging ones are what -s
    takes away, and with them the string table that holds names longer than eight characters."""
    base = image_base(module)
    rows = re.findall(r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\S+\s+\S+\s+\S+\n\s+(.*)$",
                      run(TOOLS + "objdump", "-h", module), re.M)
    return [(name[:8], int(size, 16), int(address, 16) - base) for name, size, address, flags in rows
            if "DEBUGGING" not in flags]


def line_addresses(module):
    """Every address at which the line tables start a row."""
    rows = re.finditer(r"^\S+\s+\d+\s+(0x[0-9a-f]+)", run(TOOLS + "objdump", "--dwarf=decodedline", module), re.M)
    return {int(row.group(1), 16) for row in rows}


def demangled(names, symbols):
    """The names without parameters: f(int)@8 -> f, (anonymous namespace)::g() -> (anonymous namespace)::g. The
    tools print C++ names with their stdcall suffix, and nm with the target's leading underscore as well, which
    defeat -C; addr2line has taken that underscore off already."""
    bare = [re.sub(r"@\d+$", "", name) for name in names]
    if not symbols:
        bare = [("__" if re.match(r"Z[N0-9]", name) else "_") + name for name in bare]
    mangled = [name if name.startswith("__Z") else name[1:] if name.startswith("_") else name for name in bare]
    return run(TOOLS + "c++filt", "-p", stdin="".join(name + "\n" for name in mangled)).splitlines()


def functions(module):
    """(address, name) of every code symbol, in address order."""
    symbols = []
    for line in run(TOOLS + "nm", "-n", "--defined-only", module).splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3 and fields[1] in ("T", "t"):
            symbols.append((int(fields[0], 16), fields[2]))
    return list(zip([address for address, _ in symbols], demangled([name for _, name in symbols], True)))


def source_lines(module, addresses, root):
    """{address: (FILE:LINE, innermost function or None)} through addr2line, which follows the line tables'
    directories and inlining."""
    out = run(TOOLS + "addr2line", "-a", "-f", "-i", "-e", module, stdin="".join(f"{a:#x}\n" for a in addresses))
    found = []
    for line in out.splitlines():
        if re.fullmatch(r"0x[0-9a-f]+", line):
            found.append([int(line, 16)])
        else:
            found[-1].append(re.sub(r" \(discriminator \d+\)$", "", line))
    located = {}
    innermost = [frames[1] if len(frames) > 2 and frames[1] != "??" else "" for frames in found]
    for frames, name in zip(found, demangled(innermost, False)):
        if len(frames) > 2 and not frames[2].startswith("??"):
            located[frames[0]] = (relative(frames[2], root), name or None)
    return located


def relative(where, root):
    path, _, line = where.rpartition(":")
    path = os.path.normpath(path)
    if path.startswith(root + os.sep):
        path = os.path.relpath(path, root)
    return f"{path}:{line}"


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: line_map.py UNSTRIPPED.gau SHIPPED.gau SOURCE_ROOT OUT.txt")
    module, shipped, root, out = sys.argv[1], sys.argv[2], os.path.normpath(os.path.abspath(sys.argv[3])), sys.argv[4]
    base = image_base(module)
    layout = sections(module)
    if layout != sections(shipped):
        sys.exit(f"line_map: {module} and {shipped} lay out their sections differently: no line map")
    symbols = functions(module)
    rows = {address: ("-", name) for address, name in symbols}
    starts = [address for address, _ in symbols]
    for address, (where, inner) in source_lines(module, sorted(line_addresses(module)), root).items():
        outer = symbols[bisect.bisect_right(starts, address) - 1][1] if starts and starts[0] <= address else "?"
        same = inner is None or outer == inner or outer.endswith("::" + inner)
        rows[address] = (where, outer if same else f"{inner}, inlined in {outer}")
    # Past the code nothing is named.
    for name, size, offset in layout:
        if name == ".text":
            rows.setdefault(base + offset + size, ("-", "-"))
    lines = [f"# {os.path.basename(module)}: module offset, source line, function (tools/line_map.py)\n"]
    last = None
    for address in sorted(rows):
        if rows[address] != last:
            lines.append(f"{address - base:x}\t{rows[address][0]}\t{rows[address][1]}\n")
            last = rows[address]
    with open(out, "w") as f:
        f.writelines(lines)


main()
