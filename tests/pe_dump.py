#!/usr/bin/python3
"""pe_dump.py OUT_DIR MODULE...: writes OUT_DIR/NAME.txt for each module, the facts the tests' PE reader reads,
as Debian's python3-pefile reads them, one fact a line, sorted: the independent side of the reader's cross-check."""
import os
import sys

import pefile


def facts(path):
    pe = pefile.PE(path)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    h = lambda value: "0x%X" % value
    lines = [
        f"machine {h(fh.Machine)}",
        f"characteristics {h(fh.Characteristics)}",
        f"magic {h(oh.Magic)}",
        f"image_base {h(oh.ImageBase)}",
        f"dll_characteristics {h(oh.DllCharacteristics)}",
    ]
    for index, d in enumerate(oh.DATA_DIRECTORY[:oh.NumberOfRvaAndSizes]):
        lines.append(f"directory {index} {h(d.VirtualAddress)} {h(d.Size)}")
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode()
        lines.append(f"section {name} {h(s.VirtualAddress)} {h(s.Misc_VirtualSize)} {h(s.PointerToRawData)} "
                     f"{h(s.SizeOfRawData)} {h(s.Characteristics)}")
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        lines.append("export_dll " + pe.DIRECTORY_ENTRY_EXPORT.name.decode())
        for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if symbol.address:
                name = symbol.name.decode() if symbol.name else ""
                lines.append(f"export {name} {symbol.ordinal} {h(symbol.address)}")
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        lines.append("import " + entry.dll.decode())
    relocations = sum(1 for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
                      for e in block.entries if e.type != 0)
    lines.append(f"relocations {relocations}")
    resources = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    for kind in resources:
        for item in kind.directory.entries:
            for language in item.directory.entries:
                lines.append(f"resource {kind.id} {h(item.id)} {h(language.id)} {language.data.struct.Size}")
    if hasattr(pe, "VS_FIXEDFILEINFO"):
        fixed = pe.VS_FIXEDFILEINFO[0]
        lines.append(f"version {h(fixed.Signature)} {h(fixed.FileVersionMS)} {h(fixed.FileVersionLS)} "
                     f"{h(fixed.ProductVersionMS)} {h(fixed.ProductVersionLS)}")
        for info in pe.FileInfo[0] if pe.FileInfo else []:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    for key, value in table.entries.items():
                        lines.append(f"string {table.LangID.decode().upper()}\t{key.decode()}\t{value.decode()}")
    return sorted(lines)


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for module in sys.argv[2:]:
    name = os.path.splitext(os.path.basename(module))[0]
    with open(os.path.join(out, name + ".txt"), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in facts(module)))
