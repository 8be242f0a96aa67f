#!/usr/bin/env python3
"""Checks corvidu_io.dll as built, from its own PE headers:

- a PE32 image for i386 (machine 0x014C, optional header magic 0x010B), or with --arch x64 a
  PE32+ image for x86-64 (machine 0x8664, magic 0x020B), flagged as a DLL;
- DllCharacteristics with DYNAMIC_BASE (0x0040, ASLR), NX_COMPAT (0x0100, DEP), and NO_SEH
  (0x0400: no handler table can be had from this toolchain, so none is registered) on i386,
  HIGH_ENTROPY_VA (0x0020) on x86-64, whose exceptions unwind by the image's own tables;
- exports by name exactly the functions declared in corvidu_io.h, nothing more, nothing less;
- imports only system DLLs (no libgcc, libstdc++, libwinpthread or libssp DLL);
- carries the stack protector's handler (built with -fstack-protector-strong, libssp static).

  check_dll.py [--arch x86|x64] corvidu_io.dll include/corvidu_io.h
"""

import re
import struct
import sys

MACHINE_I386 = 0x014C
MACHINE_AMD64 = 0x8664
MAGIC_PE32 = 0x010B
MAGIC_PE32_PLUS = 0x020B
HIGH_ENTROPY_VA = 0x0020
FILE_DLL = 0x2000
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
NO_SEH = 0x0400

SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "setupapi.dll", "cfgmgr32.dll", "advapi32.dll",
    "user32.dll", "ntdll.dll", "ws2_32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
}


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ signature")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic not in (MAGIC_PE32, MAGIC_PE32_PLUS):
            # Nothing below is read for an unknown optional header; the magic check reports it.
            self.dll_characteristics = 0
            self.directories = []
            self.sections = []
            return
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        # PE32+ widens the image base and the four stack and heap sizes to 64 bits.
        directory_count = optional + (92 if self.magic == MAGIC_PE32 else 108)
        count = struct.unpack_from("<I", data, directory_count)[0]
        self.directories = [struct.unpack_from("<II", data, directory_count + 4 + 8 * i)
                            for i in range(min(count, 16))]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            name, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rsize), raddr))

    def section_names(self):
        """The section names, long ones ("/n") read from the COFF string table."""
        strings = self.symbol_table + 18 * self.symbol_count
        names = []
        for name, _, _, _ in self.sections:
            if name.startswith("/") and name[1:].isdigit() and self.symbol_table:
                start = strings + int(name[1:])
                name = self.data[start:self.data.index(b"\0", start)].decode("ascii")
            names.append(name)
        return names

    def version_resource(self):
        """The RT_VERSION resource: (file version, product version, {string: value}), the
        versions as four numbers each; None when the image has none."""
        rva, size = self.directories[2] if len(self.directories) > 2 else (0, 0)
        if rva == 0 or size == 0:
            return None
        root = self.offset(rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, root + directory + 12)
            return [struct.unpack_from("<II", self.data, root + directory + 16 + 8 * i)
                    for i in range(named + ids)]

        RT_VERSION = 16
        found = [target for ident, target in entries(0) if ident == RT_VERSION]
        if not found:
            return None
        node = found[0]
        while node & 0x80000000:  # name level, then language level: take the first
            node = entries(node & 0x7FFFFFFF)[0][1]
        data_rva, data_size = struct.unpack_from("<II", self.data, root + node)
        start = self.offset(data_rva)
        blob = self.data[start:start + data_size]
        key, _, value, children = parse_version_block(blob, 0)[0]
        if key != "VS_VERSION_INFO" or len(value) < 52:
            raise ValueError(f"version resource: bad root block {key!r}")
        fixed = struct.unpack_from("<13I", value, 0)
        if fixed[0] != 0xFEEF04BD:
            raise ValueError(f"version resource: signature 0x{fixed[0]:08X}")

        def four(ms, ls):
            return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

        strings = {}
        for child_key, _, _, tables in children:
            if child_key == "StringFileInfo":
                for _, _, _, entries_ in tables:
                    for name, _, text, _ in entries_:
                        strings[name] = text.decode("utf-16-le").rstrip("\0")
        return four(fixed[2], fixed[3]), four(fixed[4], fixed[5]), strings

    def offset(self, rva):
        for _, vaddr, size, raddr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raddr
        raise ValueError(f"RVA 0x{rva:X} lies in no section")

    def text(self, rva):
        start = self.offset(rva)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii")

    export_functions = 0

    def export_names(self):
        rva, size = self.directories[0] if self.directories else (0, 0)
        if rva == 0 or size == 0:
            return []
        base = self.offset(rva)
        functions, names = struct.unpack_from("<II", self.data, base + 20)
        addresses = self.offset(struct.unpack_from("<I", self.data, base + 28)[0])
        # Slots of the address table left empty (RVA 0, as lld leaves ordinal 0) export nothing.
        self.export_functions = sum(
            1 for i in range(functions)
            if struct.unpack_from("<I", self.data, addresses + 4 * i)[0] != 0)
        name_table = struct.unpack_from("<I", self.data, base + 32)[0]
        table = self.offset(name_table)
        return [self.text(struct.unpack_from("<I", self.data, table + 4 * i)[0])
                for i in range(names)]

    def import_names(self):
        rva, size = self.directories[1] if len(self.directories) > 1 else (0, 0)
        if rva == 0 or size == 0:
            return []
        base = self.offset(rva)
        out = []
        while True:
            entry = struct.unpack_from("<IIIII", self.data, base + 20 * len(out))
            if entry == (0, 0, 0, 0, 0):
                return out
            out.append(self.text(entry[3]))


def parse_version_block(blob, pos):
    """One block of a VS_VERSIONINFO tree: ((key, type, value bytes, children), end)."""
    def align(n):
        return (n + 3) & ~3

    length, value_length, kind = struct.unpack_from("<HHH", blob, pos)
    end = pos + length
    key_end = pos + 6
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[pos + 6:key_end].decode("utf-16-le")
    at = align(key_end + 2)
    size = value_length * 2 if kind == 1 else value_length
    value = blob[at:at + size]
    at = align(at + size)
    children = []
    while at < end:
        child, child_end = parse_version_block(blob, at)
        children.append(child)
        at = align(child_end)
    return (key, kind, value, children), end


def header_names(path):
    with open(path, encoding="utf-8") as f:
        return re.findall(r"CORVIDU_IO_CALL\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(", f.read())


def main():
    argv = sys.argv[1:]
    arch = "x86"
    if len(argv) == 4 and argv[0] == "--arch" and argv[1] in ("x86", "x64"):
        arch = argv[1]
        argv = argv[2:]
    if len(argv) != 2:
        print(__doc__)
        return 2
    with open(argv[0], "rb") as f:
        image = PeImage(f.read())
    declared = header_names(argv[1])
    failures = []

    def check(condition, text):
        print(("ok    " if condition else "FAIL  ") + text)
        if not condition:
            failures.append(text)

    if arch == "x86":
        check(image.machine == MACHINE_I386, f"machine 0x{image.machine:04X} (i386 is 0x014C)")
        check(image.magic == MAGIC_PE32,
              f"optional header magic 0x{image.magic:04X} (PE32 is 0x010B)")
    else:
        check(image.machine == MACHINE_AMD64,
              f"machine 0x{image.machine:04X} (x86-64 is 0x8664)")
        check(image.magic == MAGIC_PE32_PLUS,
              f"optional header magic 0x{image.magic:04X} (PE32+ is 0x020B)")
    check(image.characteristics & FILE_DLL, "image is a DLL")
    flags = image.dll_characteristics
    check(flags & DYNAMIC_BASE, f"DllCharacteristics 0x{flags:04X} has DYNAMIC_BASE (ASLR)")
    check(flags & NX_COMPAT, f"DllCharacteristics 0x{flags:04X} has NX_COMPAT (DEP)")
    if arch == "x86":
        check(flags & NO_SEH, f"DllCharacteristics 0x{flags:04X} has NO_SEH")
    else:
        check(flags & HIGH_ENTROPY_VA,
              f"DllCharacteristics 0x{flags:04X} has HIGH_ENTROPY_VA (64-bit ASLR)")

    readable = image.magic in (MAGIC_PE32, MAGIC_PE32_PLUS)
    exported = image.export_names() if readable else []
    check(len(declared) > 0, f"{len(declared)} functions declared in the header")
    missing = sorted(set(declared) - set(exported))
    extra = sorted(set(exported) - set(declared))
    check(not missing, f"every declared function exported by name (missing: {missing})")
    check(not extra, f"nothing else exported (extra: {extra})")
    check(len(exported) == len(set(exported)), "no name exported twice")
    check(image.export_functions == len(exported),
          f"{image.export_functions} exported functions, all by name (none by ordinal only)")

    imported = image.import_names() if readable else []
    check(len(imported) > 0, f"imports: {imported}")
    foreign = [name for name in imported if name.lower() not in SYSTEM_DLLS]
    check(not foreign, f"only system DLLs imported (others: {foreign})")

    # -fstack-protector-strong pulls in libssp, linked statically: its handler is in the image.
    check(b"stack smashing detected" in image.data,
          "stack protector handler linked in (libssp, static)")

    if failures:
        print(f"{len(failures)} check(s) failed on {argv[0]}")
        return 1
    kind = "PE32 i386" if arch == "x86" else "PE32+ x86-64"
    print(f"{argv[0]}: {kind}, {len(exported)} exports, hardened, system imports only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
