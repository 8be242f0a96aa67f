#!/usr/bin/env python3
"""The windows tier on the release zip, as a Windows developer gets it:

  package_checks.py make --build DIR --version V --out DIR
      cpack -G ZIP in the mingw build tree, then the zip unpacked into a fresh DIR/unpacked.
  package_checks.py files --unpacked DIR --version V [--pdb]
      The zip's file list against the release layout, with every docs/ page that README.md
      links; the version resource of the DLL and of corvidctl.exe; no DWARF section in
      either, each naming its debug/ file by .gnu_debuglink,
      or with --pdb its PDB in bin/ (GUID and age checked with llvm-pdbutil, the DLL's source
      lines for DTC_IO_Open), no PE time stamp and no path of the build machine.
  package_checks.py consumers --unpacked DIR --version V --prefix P --sim S --work W --com N
                              --source SRC
      A C consumer built with mingw-w64 against include/ and lib/libcorvidu_io.dll.a, and the
      same one built with clang for the MSVC target and linked by lld-link against
      lib/corvidu_io.lib, and each of them once more with 1-byte structure packing
      (-fpack-struct=1, clang-cl /Zp1); all load bin/corvidu_io.dll under Wine, list the
      prefix's probes and exchange a message with corvid-sim.
  package_checks.py find_package --unpacked DIR --version V --prefix P --sim S --work W
                                 --com N --source SRC
      A CMake project with find_package(corvidu_io) and CMAKE_PREFIX_PATH naming the unpacked
      zip, configured and built three times: with the repository's mingw toolchain file, with
      a plain one, and with clang-cl and lld-link (cmake/clang-cl.cmake); each must link its
      toolchain's import library, and each runs under Wine against corvid-sim.
  package_checks.py readme --unpacked DIR --version V --prefix P --sim S --work W --com N
      README-Windows.txt: CRLF, every path it names in the zip, every top entry of the zip in
      it; the built examples from the zip against corvid-sim (a message, a firmware update
      with progress, the simulator's flash read back).
  package_checks.py corvidctl --unpacked DIR --version V --prefix P --sim S --work W
      corvidctl.exe from the zip: --version, list and info against corvid-sim on the
      prefix's registered probes, a --json firmware update from a file whose name lies
      outside the ANSI code page, a config-restore of another probe's sector from such a
      file, refused, and a settings change whose backup goes to a state folder outside it.

  package_checks.py sim --unpacked DIR --version V --work W
      The readme's try without a probe, in a plain Wine prefix of its own (W-prefix): the
      zip's corvid-sim.exe on a loopback TCP port, COM7 pointed at it by the readme's lines
      (%APPDATA%\\corvidu_io\\ports.map), corvidctl.exe info and the message example through
      it, checked on the simulator's trace.

Exit 0 when every check passed, 1 otherwise.
"""

import argparse
import fnmatch
import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import zipfile
import zlib

import check_dll
import wine_devices
import wine_harness as wh
import wine_ports

# Per architecture: the zip's suffix, the mingw-w64 triple and toolchain file, the target of
# the MSVC-style consumer, llvm-dlltool's machine.
ARCHES = {
    "x86": {"zip": "win32", "mingw": "i686-w64-mingw32", "toolchain": "mingw-i686.cmake",
            "msvc": "i686-pc-windows-msvc", "machine": "i386", "package": "g++-mingw-w64-i686"},
    "x64": {"zip": "win64", "mingw": "x86_64-w64-mingw32", "toolchain": "mingw-x86_64.cmake",
            "msvc": "x86_64-pc-windows-msvc", "machine": "i386:x86-64",
            "package": "g++-mingw-w64-x86-64"},
}


def layout(version, arch, pdb):
    """The release zip's files, under its top folder; '*' stands for the build type."""
    return [
        "README.md", "LICENSE", "CHANGELOG.md", "README-Windows.txt",
        "docs/building.md", "docs/windows-sdk.md", "docs/probes.md", "docs/network.md",
        "docs/labgrid.md",
        "docs/corvidctl.md", "docs/simulator.md", "docs/captures.md", "docs/testing.md",
        "docs/RELIABILITY.md",
        "examples/CMakeLists.txt", "examples/exchange_message.c", "examples/update_firmware.c",
        "examples/sim_firmware.bin", "bin/exchange_message.exe", "bin/update_firmware.exe",
        "THIRD-PARTY.txt",
        f"toolchains/{ARCHES[arch]['toolchain']}", "toolchains/clang-cl.cmake",
        "bin/corvidu_io.dll", "bin/corvidctl.exe", "bin/corvid-sim.exe",
        "include/corvidu_io.h", "include/corvidu_io_version.h",
        "lib/corvidu_io.lib", "lib/libcorvidu_io.dll.a", "lib/corvidu_io.def",
        "lib/cmake/corvidu_io/corvidu_io-config.cmake",
        "lib/cmake/corvidu_io/corvidu_io-config-version.cmake",
        "lib/cmake/corvidu_io/corvidu_io-targets.cmake",
        "lib/cmake/corvidu_io/corvidu_io-targets-*.cmake",
        "lib/pkgconfig/corvidu_io.pc",
        "share/doc/corvidu_io/examples/qvcorvidopts.cfg",
        "share/corvidu_io/wireshark/corvid.lua",
    ] + (["bin/corvidu_io.pdb", "bin/corvidctl.pdb", "bin/exchange_message.pdb",
          "bin/update_firmware.pdb"] if pdb else
         ["debug/corvidu_io.dll.debug", "debug/corvidctl.exe.debug"])


def top(args):
    return os.path.join(os.path.abspath(args.unpacked),
                        f"corvidu_io-{args.version}-{ARCHES[args.arch]['zip']}")


def run(command, log, **kw):
    """Runs a build step; its output goes to the log, and to stdout when it fails."""
    result = subprocess.run(command, capture_output=True, text=True, **kw)
    with open(log, "a", encoding="utf-8") as f:
        f.write("$ " + " ".join(command) + "\n" + result.stdout + result.stderr)
    if result.returncode != 0:
        print(result.stdout + result.stderr)
        raise wh.TierError(f"{os.path.basename(command[0])} failed (exit {result.returncode}); "
                           f"log: {log}")
    return result.stdout


def need(path, what):
    if not os.path.exists(path):
        raise wh.TierError(f"{what} is missing: {path}")
    return path


# ---- make ----------------------------------------------------------------------------------

def make(args):
    build = os.path.abspath(args.build)
    name = f"corvidu_io-{args.version}-{ARCHES[args.arch]['zip']}.zip"
    zip_path = os.path.join(build, "packages", name)
    if os.path.exists(zip_path):
        os.unlink(zip_path)
    out = wine_ports.fresh(args.out)
    run([shutil.which("cpack") or "cpack", "-G", "ZIP", "--config",
         os.path.join(build, "CPackConfig.cmake")], os.path.join(out, "cpack.log"), cwd=build)
    need(zip_path, f"the package {name}")
    unpacked = os.path.join(out, "unpacked")
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(unpacked)
        names = [n for n in z.namelist() if not n.endswith("/")]
    print(f"{name}: {len(names)} files, unpacked into {unpacked}")
    for n in sorted(names):
        print("  " + n)
    return 0


# ---- files ---------------------------------------------------------------------------------

def codeview_record(image):
    """The CodeView entry of the debug directory: (GUID bytes, age, PDB name), or None."""
    rva, size = image.directories[6] if len(image.directories) > 6 else (0, 0)
    if rva == 0:
        return None
    base = image.offset(rva)
    for i in range(size // 28):
        kind, data_size, _, raw = struct.unpack_from("<IIII", image.data, base + 28 * i + 12)
        if kind == 2 and image.data[raw:raw + 4] == b"RSDS":
            guid = image.data[raw + 4:raw + 20]
            age = struct.unpack_from("<I", image.data, raw + 20)[0]
            end = image.data.index(b"\0", raw + 24)
            return guid, age, image.data[raw + 24:end].decode("utf-8", errors="replace")
    return None


def pdb_guid_text(guid):
    """A GUID as llvm-pdbutil prints it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}."""
    a, b, c = struct.unpack_from("<IHH", guid, 0)
    rest = guid[8:].hex().upper()
    return f"{{{a:08X}-{b:04X}-{c:04X}-{rest[:4]}-{rest[4:]}}}"


def check_pdb(checks, path, image):
    """The binary names its PDB by file name; the PDB beside it matches (GUID and age) and holds
    public symbols, types and source lines."""
    name = os.path.basename(path)
    record = codeview_record(image)
    if not checks.that(record is not None, f"{name}: a CodeView entry in its debug directory"):
        return None
    guid, age, pdb_name = record
    want = os.path.splitext(name)[0] + ".pdb"
    checks.that(pdb_name == want, f"{name}: names its PDB {pdb_name!r} (want {want!r}, no folder)")
    pdb = os.path.join(os.path.dirname(path), want)
    if not checks.that(os.path.exists(pdb), f"{name}: bin/{want} beside it"):
        return None
    summary = subprocess.run(["llvm-pdbutil", "dump", "-summary", pdb], capture_output=True,
                             text=True).stdout
    checks.that(f"GUID: {pdb_guid_text(guid)}" in summary and f"Age: {age}" in summary,
                f"{want}: GUID {pdb_guid_text(guid)} and age {age} of {name}")
    for part in ("Has Debug Info: true", "Has Types: true", "Has Publics: true"):
        checks.that(part in summary, f"{want}: {part}")
    return pdb


def check_lines_of(checks, pdb, function, source_file):
    """A line block of `source_file` in the PDB covers the start of `function`."""
    symbols = subprocess.run(["llvm-pdbutil", "dump", "-symbols", pdb], capture_output=True,
                             text=True).stdout
    found = re.search(r"S_GPROC32 \[size = \d+\] `" + re.escape(function) +
                      r"`\s*\n\s*parent = \d+, end = \d+, addr = (\d+):(\d+)", symbols)
    if not checks.that(found is not None, f"{os.path.basename(pdb)}: a procedure {function}"):
        return
    section, offset = int(found.group(1)), int(found.group(2))
    lines = subprocess.run(["llvm-pdbutil", "dump", "-l", pdb], capture_output=True,
                           text=True).stdout
    covered = False
    current = None
    for line in lines.splitlines():
        header = re.match(r"^(\S.*) \(MD5: ", line)
        if header:
            current = header.group(1)
            continue
        block = re.match(r"^\s+(\d{4}):([0-9A-F]{8})-([0-9A-F]{8})", line)
        if block and current and current.replace("\\", "/").endswith(source_file):
            if (int(block.group(1)) == section and
                    int(block.group(2), 16) <= offset < int(block.group(3), 16)):
                covered = True
    checks.that(covered, f"{os.path.basename(pdb)}: source lines of {source_file} for "
                         f"{function} (section {section}, offset 0x{offset:X})")


def check_binary(checks, path, version, description_part, pdb=False, machine_paths=(),
                 symbols=True, resource=True):
    with open(path, "rb") as f:
        image = check_dll.PeImage(f.read())
    name = os.path.basename(path)
    sections = image.section_names()
    dwarf = [s for s in sections if s.startswith(".debug")]
    checks.that(not dwarf, f"{name}: no DWARF section (found {dwarf})")
    foreign = [d for d in image.import_names()
               if d.lower() not in check_dll.SYSTEM_DLLS | {"corvidu_io.dll"}]
    checks.that(not foreign, f"{name}: only system DLLs imported (others: {foreign})")
    # Reproducible: no link time in the COFF header, no path of the build machine inside.
    pe = struct.unpack_from("<I", image.data, 0x3C)[0]
    stamp = struct.unpack_from("<I", image.data, pe + 8)[0]
    if not symbols:
        pass  # shipped stripped, without symbols of its own
    elif pdb:
        checks.that(stamp == 0, f"{name}: no time stamp in the PE header (0x{stamp:08X})")
        for machine_path in machine_paths:
            checks.that(machine_path.encode() not in image.data,
                        f"{name}: the build machine's {machine_path} appears nowhere in it")
        found = check_pdb(checks, path, image)
        if found:
            with open(found, "rb") as f:
                pdb_data = f.read()
            for machine_path in machine_paths:
                checks.that(machine_path.encode() not in pdb_data,
                            f"{os.path.basename(found)}: the build machine's {machine_path} "
                            "appears nowhere in it")
        if found and name == "corvidu_io.dll":
            check_lines_of(checks, found, "DTC_IO_Open", "api/dtc_connection.cpp")
    elif checks.that(".gnu_debuglink" in sections, f"{name}: a .gnu_debuglink section"):
        # The link: the debug file's name, zero-padded to 4 bytes, then the file's CRC-32.
        raw = image.sections[sections.index(".gnu_debuglink")][3]
        end = image.data.index(b"\0", raw)
        linked = image.data[raw:end].decode("ascii", errors="replace")
        crc = struct.unpack_from("<I", image.data, raw + ((end - raw + 4) & ~3))[0]
        debug = os.path.join(os.path.dirname(os.path.dirname(path)), "debug", linked)
        checks.that(linked == f"{name}.debug", f"{name}: debug link names {linked!r}")
        if checks.that(os.path.exists(debug), f"{name}: its debug file debug/{linked} exists"):
            with open(debug, "rb") as f:
                actual = zlib.crc32(f.read())
            checks.that(crc == actual, f"{name}: debug link CRC 0x{crc:08X}, debug/{linked} "
                                       f"has 0x{actual:08X}")
    if not resource:
        return
    info = image.version_resource()
    if not checks.that(info is not None, f"{name}: a version resource"):
        return
    file_version, product_version, strings = info
    want = tuple(int(p) for p in version.split(".")) + (0,)
    checks.that(file_version == want, f"{name}: FILEVERSION {file_version}, want {want}")
    checks.that(product_version == want, f"{name}: PRODUCTVERSION {product_version}")
    for key in ("FileVersion", "ProductVersion"):
        checks.that(strings.get(key) == version, f"{name}: {key} {strings.get(key)!r}")
    checks.that(strings.get("ProductName") == "corvidu_io",
                f"{name}: ProductName {strings.get('ProductName')!r}")
    checks.that(strings.get("OriginalFilename") == name,
                f"{name}: OriginalFilename {strings.get('OriginalFilename')!r}")
    checks.that(description_part in strings.get("FileDescription", ""),
                f"{name}: FileDescription {strings.get('FileDescription')!r}")
    checks.that("Copyright" in strings.get("LegalCopyright", ""),
                f"{name}: LegalCopyright {strings.get('LegalCopyright')!r}")
    print(f"{name}: version {'.'.join(map(str, file_version))}, {strings}")


def files(args):
    root = need(top(args), "the unpacked zip")
    found = sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                   for d, _, fs in os.walk(root) for f in fs)
    want = layout(args.version, args.arch, args.pdb)
    checks = wh.Checks()
    missing = [w for w in want if not any(fnmatch.fnmatchcase(f, w) for f in found)]
    extra = [f for f in found if not any(fnmatch.fnmatchcase(f, w) for w in want)]
    if "bin/corvidctl.exe" in missing:
        print("corvidctl.exe is not in the zip: the corvidctl target is not built in this tree")
    checks.that(not missing, f"every file of the layout is in the zip (missing: {missing})")
    checks.that(not extra, f"nothing else is in the zip (extra: {extra})")
    if os.path.exists(os.path.join(root, "README.md")):
        with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
            linked = sorted(set(re.findall(r"\]\((docs/[^)#]+)", f.read())))
        checks.that(linked and all(page in found for page in linked),
                    f"every docs/ page that README.md links is in the zip: {linked}")
    tops = {n.split("/")[0] for n in os.listdir(os.path.dirname(root))}
    checks.that(tops == {os.path.basename(root)}, f"one top folder in the zip: {sorted(tops)}")
    machine_paths = [os.path.abspath(args.source)] + ([os.path.abspath(args.build)]
                                                      if args.build else [])
    for binary, description in (("bin/corvidu_io.dll", "driver"), ("bin/corvidctl.exe", "")):
        path = os.path.join(root, binary)
        if os.path.exists(path):
            check_binary(checks, path, args.version, description, args.pdb, machine_paths)
    for example in ("bin/exchange_message.exe", "bin/update_firmware.exe"):
        path = os.path.join(root, example)
        if os.path.exists(path):
            check_binary(checks, path, args.version, "", args.pdb, machine_paths, resource=False)
    sim_exe = os.path.join(root, "bin", "corvid-sim.exe")
    if os.path.exists(sim_exe):
        check_binary(checks, sim_exe, args.version, "simulator", symbols=False)
    for debug in ("debug/corvidu_io.dll.debug", "debug/corvidctl.exe.debug"):
        path = os.path.join(root, debug)
        if os.path.exists(path):
            with open(path, "rb") as f:
                names = check_dll.PeImage(f.read()).section_names()
            checks.that(".debug_info" in names, f"{debug} holds the DWARF (.debug_info)")
    return wine_ports.report(checks, "package files", "", "", [])


# ---- consumers -----------------------------------------------------------------------------

def kernel32_def(arch):
    """The three kernel32 functions of the consumer without a C runtime; 32-bit stdcall names
    carry their argument bytes."""
    sizes = {"GetStdHandle": 4, "WriteFile": 20, "ExitProcess": 4}
    names = [f"{n}@{b}" if arch == "x86" else n for n, b in sizes.items()]
    return "LIBRARY kernel32.dll\nEXPORTS\n" + "".join(f"    {n}\n" for n in names)


def build_consumers(args, root, work):
    source = os.path.join(os.path.abspath(args.source), "tests", "windows", "consumer",
                          "consumer.c")
    log = os.path.join(work, "build.log")
    port = f'-DCONSUMER_PORT="USB:{0xC000 | args.com}"'
    include = "-I" + os.path.join(root, "include")
    warnings = ["-Wall", "-Wextra", "-Werror"]
    gnu = os.path.join(work, "consumer_gnu.exe")
    arch = ARCHES[args.arch]
    mingw = arch["mingw"]
    gcc = shutil.which(f"{mingw}-gcc") or shutil.which(f"{mingw}-gcc-win32")
    if gcc is None:
        raise wh.TierError(f"{mingw}-gcc is not installed ({arch['package']})")
    run([gcc, *warnings, port, include, source, os.path.join(root, "lib", "libcorvidu_io.dll.a"),
         "-o", gnu], log)
    # The same with 1-byte structure packing as the project's default.
    gnu_packed = os.path.join(work, "consumer_gnu_pack1.exe")
    run([gcc, *warnings, "-fpack-struct=1", port, include, source,
         os.path.join(root, "lib", "libcorvidu_io.dll.a"), "-o", gnu_packed], log)

    for tool in ("clang", "lld-link", "llvm-dlltool"):
        if shutil.which(tool) is None:
            raise wh.TierError(f"'{tool}' is not installed (Debian: clang, lld, llvm)")
    obj = os.path.join(work, "consumer.obj")
    run(["clang", f"--target={arch['msvc']}", "-ffreestanding", "-fno-builtin", *warnings,
         "-DCONSUMER_NO_CRT", port, include, "-c", source, "-o", obj], log)
    def_path = os.path.join(work, "kernel32.def")
    with open(def_path, "w", encoding="ascii") as f:
        f.write(kernel32_def(args.arch))
    kernel32 = os.path.join(work, "kernel32.lib")
    run(["llvm-dlltool", "-m", arch["machine"], *(["-k"] if args.arch == "x86" else []), "-d",
         def_path, "-l", kernel32], log)
    msvc = os.path.join(work, "consumer_msvc.exe")
    # The linker's defaults (safe SEH among them) apply; there is no C runtime to link, so
    # the entry point is named and the default libraries are off.
    run(["lld-link", obj, os.path.join(root, "lib", "corvidu_io.lib"), kernel32,
         "/entry:consumer_start", "/subsystem:console", "/nodefaultlib", f"/out:{msvc}"], log)
    # clang-cl with /Zp1: an MSVC project that packs its structures to 1 byte.
    packed_obj = os.path.join(work, "consumer_zp1.obj")
    run(["clang", "--driver-mode=cl", f"--target={arch['msvc']}", "/Zp1", "/W4", "/WX",
         "/GS-", "-DCONSUMER_NO_CRT", port, include, "/c", f"/Fo{packed_obj}", "--", source], log)
    msvc_packed = os.path.join(work, "consumer_msvc_zp1.exe")
    run(["lld-link", packed_obj, os.path.join(root, "lib", "corvidu_io.lib"), kernel32,
         "/entry:consumer_start", "/subsystem:console", "/nodefaultlib", f"/out:{msvc_packed}"],
        log)
    return [gnu, msvc, gnu_packed, msvc_packed]


def consumers(args):
    root = need(top(args), "the unpacked zip")
    work = wine_ports.fresh(args.work)
    programs = build_consumers(args, root, work)
    if not wh.port_reserved(args.prefix, args.com):
        raise wh.TierError(f"COM{args.com} is not reserved in the prefix")
    env = wh.wine_env(args.prefix)
    # The DLL is found on the program's path, in the zip's bin/, and nowhere else.
    env["WINEPATH"] = os.path.join(root, "bin")
    checks = wh.Checks()
    sim = wh.Simulator(args.sim, work, args.prefix, args.com)
    outputs = []
    try:
        for program in programs:
            rc, out, err = wine_ports.run_wine(["wine", program], work, env, args.timeout)
            name = os.path.basename(program)
            print(f"---- {name}: exit {rc}\n{out}", end="")
            outputs.append(err)
            checks.that(rc == 0 and "consumer: echo ok" in out, f"{name}: exit {rc}, echo ok")
            checks.that(f"header version {args.version}" in out, f"{name}: header version")
            # The listing as the prefix's registry gives it, each entry read in full.
            listed = [line for line in out.splitlines() if line.startswith("consumer: probe ")]
            want = [f"consumer: probe {i} COM{d.port_name[3:]} {d.friendly_name}"
                    for i, d in enumerate(x for x in wine_devices.TIER_DEVICES
                                          if "Corvid" in x.friendly_name)]
            checks.that(listed == want, f"{name}: the probe listing {listed}, want {want}")
    finally:
        sim.stop()
    sent = wine_ports.writes_carrying(sim.trace(), "hello from a consumer")
    checks.that(len(sent) == len(programs),
                f"the simulator got one message from each consumer: {len(sent)}")
    return wine_ports.report(checks, "package consumers", "", "\n".join(outputs),
                             [(args.com, sim)])


# A toolchain file as a mingw-w64 user writes it, knowing nothing of corvidu_io: the sysroot as
# the find root for libraries and headers, packages searched everywhere (CMake's default).
PLAIN_MINGW_TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR {processor})
set(CMAKE_C_COMPILER {mingw}-gcc)
set(CMAKE_CXX_COMPILER {mingw}-g++)
set(CMAKE_RC_COMPILER {mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/{mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
"""


def find_package_builds(args, root, work):
    """The consumer project configured and built three ways against the zip:
    [(name, exe, import library it must link)]."""
    source = os.path.abspath(args.source)
    arch = ARCHES[args.arch]
    project = os.path.join(source, "tests", "windows", "consumer")
    log = os.path.join(work, "build.log")
    port = f"-DCONSUMER_PORT=USB:{0xC000 | args.com}"
    plain = os.path.join(work, "plain-mingw.cmake")
    with open(plain, "w", encoding="utf-8") as f:
        f.write(PLAIN_MINGW_TOOLCHAIN.format(
            mingw=arch["mingw"], processor="x86_64" if args.arch == "x64" else "i686"))
    def_path = os.path.join(work, "kernel32.def")
    with open(def_path, "w", encoding="ascii") as f:
        f.write(kernel32_def(args.arch))
    kernel32 = os.path.join(work, "kernel32.lib")
    run(["llvm-dlltool", "-m", arch["machine"], *(["-k"] if args.arch == "x86" else []), "-d",
         def_path, "-l", kernel32], log)
    builds = [
        ("mingw (the repository's toolchain file)", "mingw", "libcorvidu_io.dll.a",
         [f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(source, 'cmake', arch['toolchain'])}"]),
        ("mingw (a plain toolchain file)", "plain", "libcorvidu_io.dll.a",
         [f"-DCMAKE_TOOLCHAIN_FILE={plain}"]),
        ("clang-cl and lld-link", "clang_cl", "corvidu_io.lib",
         [f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(source, 'cmake', 'clang-cl.cmake')}",
          f"-DCLANG_CL_TARGET={arch['msvc']}",
          f"-DCLANG_CL_LINK_FLAGS=/entry:consumer_start /nodefaultlib {kernel32}"]),
    ]
    out = []
    for name, folder, implib, options in builds:
        build = os.path.join(work, folder)
        run(["cmake", "-S", project, "-B", build, f"-DCMAKE_PREFIX_PATH={root}", port,
             *options], log)
        run(["cmake", "--build", build, "--verbose"], log)
        out.append((name, build, implib))
    return out


def find_package(args):
    root = need(top(args), "the unpacked zip")
    work = wine_ports.fresh(args.work)
    checks = wh.Checks()
    config_dir = os.path.join(root, "lib", "cmake", "corvidu_io")
    with open(os.path.join(config_dir, "corvidu_io-targets.cmake"), encoding="utf-8") as f:
        includes = [line for line in f if "INTERFACE_INCLUDE_DIRECTORIES" in line]
    checks.that(includes == ['  INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"\n'],
                f"the include directory listed once: {includes}")
    builds = find_package_builds(args, root, work)
    programs = []
    for name, build, implib in builds:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            cache = f.read()
        checks.that(f"corvidu_io_DIR:PATH={config_dir}" in cache,
                    f"{name}: find_package took the zip's package configuration")
        # The link command as CMake wrote it, with its response file of libraries if any.
        link = ""
        target_dir = os.path.join(build, "CMakeFiles", "consumer.dir")
        for piece in ("link.txt", "linkLibs.rsp"):
            if os.path.exists(os.path.join(target_dir, piece)):
                with open(os.path.join(target_dir, piece), encoding="utf-8") as f:
                    link += f.read()
        want = os.path.join(root, "lib", implib)
        other = {"corvidu_io.lib": "libcorvidu_io.dll.a",
                 "libcorvidu_io.dll.a": "corvidu_io.lib"}[implib]
        checks.that(want in link and other not in link,
                    f"{name}: linked with lib/{implib} only ({link.strip()})")
        exe = os.path.join(build, "consumer.exe")
        if checks.that(os.path.exists(exe), f"{name}: consumer.exe built"):
            with open(exe, "rb") as f:
                imports = [n.lower() for n in check_dll.PeImage(f.read()).import_names()]
            checks.that("corvidu_io.dll" in imports,
                        f"{name}: consumer.exe imports corvidu_io.dll: {imports}")
            programs.append((name, exe))
    if not wh.port_reserved(args.prefix, args.com):
        raise wh.TierError(f"COM{args.com} is not reserved in the prefix")
    env = wh.wine_env(args.prefix)
    env["WINEPATH"] = os.path.join(root, "bin")
    sim = wh.Simulator(args.sim, work, args.prefix, args.com)
    errors = []
    try:
        for name, exe in programs:
            rc, out, err = wine_ports.run_wine(["wine", exe], work, env, args.timeout)
            print(f"---- {name}: exit {rc}\n{out}", end="")
            errors.append(err)
            checks.that(rc == 0 and "consumer: echo ok" in out, f"{name}: exit {rc}, echo ok")
    finally:
        sim.stop()
    sent = wine_ports.writes_carrying(sim.trace(), "hello from a consumer")
    checks.that(len(sent) == len(builds),
                f"the simulator got one message from each build: {len(sent)} of {len(builds)}")
    return wine_ports.report(checks, "package find_package", "", "\n".join(errors),
                             [(args.com, sim)])


# ---- readme --------------------------------------------------------------------------------

def readme_paths(text):
    """The zip's paths that the readme names: words of the form folder\\file or folder\\."""
    found = set()
    for word in re.findall(r"[A-Za-z_][\w.-]*\\(?:[\w.-]+\\?)*", text):
        if word.startswith("\\") or word.count("\\") == 0:
            continue
        found.add(word.rstrip(".").rstrip("\\").replace("\\", "/"))
    return found


def readme(args):
    root = need(top(args), "the unpacked zip")
    work = wine_ports.fresh(args.work)
    checks = wh.Checks()
    with open(need(os.path.join(root, "README-Windows.txt"), "README-Windows.txt"), "rb") as f:
        raw = f.read()
    checks.that(b"\n" in raw and raw.count(b"\r\n") == raw.count(b"\n"),
                "README-Windows.txt has CRLF line ends, every one")
    text = raw.decode("utf-8")
    found = {os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
             for d, _, fs in os.walk(root) for f in fs}
    folders = {os.path.dirname(f) for f in found}
    for named in sorted(readme_paths(text)):
        # Names the readme shows as examples of the developer's own (build, <this folder>)
        # are not the zip's.
        if named.split("/")[0] not in {n.split("/")[0] for n in found}:
            continue
        checks.that(named in found or named in folders, f"the readme names {named}: in the zip")
    tops = {f.split("/")[0] for f in found}
    for entry in sorted(tops):
        checks.that(entry in text, f"the zip's {entry} is described in the readme")
    checks.that("@" not in text, "no configure placeholder left in the readme")

    # The readme's own lines, run from the folder the zip was unpacked into with nothing on
    # the program's path: the examples in bin/ find the DLL beside them, update_firmware takes
    # the zip's stand-in image. Then the image once more under a name outside the ANSI code
    # page, as a UTF-8 shell hands it to Wine: it reaches the library whole.
    if not wh.port_reserved(args.prefix, args.com):
        raise wh.TierError(f"COM{args.com} is not reserved in the prefix")
    env = wh.wine_env(args.prefix)
    env.pop("WINEPATH", None)
    probe = str(0xC000 | args.com)
    checks.that(f"bin\\update_firmware.exe examples\\sim_firmware.bin {0xC007}" in text,
                "the readme's update line names the zip's stand-in image")
    with open(need(os.path.join(root, "examples", "sim_firmware.bin"), "the stand-in image"),
              "rb") as f:
        image = f.read()
    wide_name = "fw-\u043f\u0440\u043e\u0431\u0430-\u56fa\u4ef6.bin"
    wide_image = wh.make_file(os.path.join(work, wide_name), 3000, 9)
    flash = os.path.join(work, "flash.bin")
    sim = wh.Simulator(args.sim, work, args.prefix, args.com, flash)
    try:
        rc, out, err = wine_ports.run_wine(
            ["wine", "bin\\exchange_message.exe", f"COM{args.com}"], work, env, args.timeout,
            cwd=root)
        print(f"---- bin\\exchange_message.exe COM{args.com}: exit {rc}\n{out}{err}", end="")
        checks.that(rc == 0 and 'the probe answered 12 bytes (message 1): "hello, probe"' in out,
                    f"exchange_message: exit {rc}, the echo")
        utf8_env = dict(env, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        for shown, path, run_env in (("examples\\sim_firmware.bin", "examples\\sim_firmware.bin", env),
                                     (wide_name, os.path.join(work, wide_name), utf8_env)):
            rc, out, err = wine_ports.run_wine(
                ["wine", "bin\\update_firmware.exe", path, probe], work, run_env, args.timeout,
                cwd=root)
            print(f"---- bin\\update_firmware.exe {shown}: exit {rc}\n{out}{err}", end="")
            checks.that(rc == 0 and "firmware written and verified" in out,
                        f"update_firmware {shown}: exit {rc}")
            checks.that("done" in out and "program" in out,
                        f"update_firmware {shown} showed its progress")
    finally:
        sim.stop()
    with open(flash, "rb") as f:
        written = f.read()
    checks.that(image.startswith(b"A stand-in firmware image for corvid-sim"),
                "examples/sim_firmware.bin says what it is")
    checks.that(written[0:4] == b"VEKO" and written[16:16 + len(wide_image)] == wide_image,
                f"the simulator's flash holds the image {wide_name} at 0x00000000")
    checks.that(len(wine_ports.writes_carrying(sim.trace(), "hello, probe")) == 1,
                "the simulator got the example's message")
    return wine_ports.report(checks, "package readme", "", err, [(args.com, sim)])


# ---- corvidctl -----------------------------------------------------------------------------

def corvidctl(args):
    root = need(top(args), "the unpacked zip")
    tool = os.path.join(root, "bin", "corvidctl.exe")
    if not os.path.exists(tool):
        raise wh.TierError("corvidctl.exe is not in the zip's bin/: the corvidctl target is "
                           "not built in the mingw tree")
    work = wine_ports.fresh(args.work)
    env = wh.wine_env(args.prefix)
    checks = wh.Checks()
    rc, out, err = wine_ports.run_wine(["wine", tool, "--version"], work, env, 60)
    print(f"---- corvidctl --version: exit {rc}\n{out}", end="")
    checks.that(rc == 0 and args.version in out, f"--version: exit {rc}, names {args.version}")
    rc, out, err = wine_ports.run_wine(["wine", tool, "--help"], work, env, 60)
    checks.that(rc == 0 and "%APPDATA%\\corvidu_io\\ports.map" in out and "/dev/" not in out
                and "pseudo-terminal for" not in out,
                f"--help: exit {rc}, names the port map and no Linux device or pseudo-terminal")

    coms = wine_ports.probe_coms()
    sims = []
    try:
        wine_ports.start_probe_simulators(args, work, coms, sims)
        rc, out, err = wine_ports.run_wine(["wine", tool, "list"], work, env, args.timeout)
        print(f"---- corvidctl list: exit {rc}\n{out}", end="")
        checks.that(rc == 0, f"list: exit {rc}")
        for d in wine_devices.TIER_DEVICES:
            probe = "Corvid" in d.friendly_name
            checks.that((d.friendly_name in out) == probe,
                        f"list {'shows' if probe else 'leaves out'} {d.friendly_name}")
        rc, out, err = wine_ports.run_wine(["wine", tool, "info"], work, env, args.timeout)
        print(f"---- corvidctl info: exit {rc}\n{out}", end="")
        checks.that(rc == 0, f"info: exit {rc}")
        checks.that(f"Corvid probe on COM{coms[0]}" in out,
                    f"info shows the firmware version of the probe at position 0 (COM{coms[0]})")
        # A file name outside the ANSI code page, as a UTF-8 shell hands it to Wine: it
        # reaches the library whole, and the JSON names it as it is.
        image_name = "fw-\u043f\u0440\u043e\u0431\u0430-\u56fa\u4ef6.bin"
        image = wh.make_file(os.path.join(work, image_name), 3000, 9)
        utf8_env = dict(env, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        rc, out, err = wine_ports.run_wine(
            ["wine", tool, "--json", "--no-progress", "--com", str(coms[0]), "firmware",
             image_name, "--address", "0x00100000"], work, utf8_env, args.timeout)
        print(f"---- corvidctl --json firmware {image_name}: exit {rc}\n{out}", end="")
        checks.that(rc == 0, f"firmware {image_name}: exit {rc}")
        try:
            document = json.loads(out)
        except ValueError:
            document = {}
        checks.that(document.get("image") == image_name and "\ufffd" not in out,
                    f"the JSON names the image {image_name!r}: {document.get('image')!r}")
        checks.that(document.get("bytes") == len(image), f"the JSON counts {len(image)} bytes")
        # A backup of another probe (identity 0x0000b0b0) under a name outside the ANSI code
        # page: its owner is read from the file as named, so the restore is refused.
        sector_name = "config-\u043f\u0440\u043e\u0431\u0430.bin"
        sector = bytearray(b"\xff" * 4096)
        sector[0:28] = struct.pack("<7I", 0x0000B0B0, 0, 0x12090001, 0x5A0B0B0B, 0x0200,
                                   0x00010000, 0x00800000)
        with open(os.path.join(work, sector_name), "wb") as f:
            f.write(sector)
        rc, out, err = wine_ports.run_wine(
            ["wine", tool, "--com", str(coms[0]), "config-restore", sector_name], work,
            utf8_env, args.timeout)
        print(f"---- corvidctl config-restore {sector_name}: exit {rc}\n{err}", end="")
        checks.that(rc == 4 and "is a backup of another probe" in err,
                    f"config-restore {sector_name} refused as another probe's: exit {rc}")
        # A settings change backs the sector up first, into %LOCALAPPDATA%\corvidu_io: here a
        # folder outside the ANSI code page (Wine sets LOCALAPPDATA itself, so cmd sets it for
        # the child). The backup lands in that folder under its own name.
        state_name = "\u043f\u0440\u043e\u0444\u0438\u043b\u044c"
        state_unix = os.path.join(work, state_name)
        state_windows = "Z:" + state_unix.replace("/", "\\")
        rc, out, err = wine_ports.run_wine(
            ["wine", "cmd", "/c", f"set LOCALAPPDATA={state_windows}&& {tool} --com {coms[0]} "
             "usb-serial on"], work, utf8_env, args.timeout)
        print(f"---- corvidctl usb-serial on (LOCALAPPDATA {state_name}): exit {rc}\n{out}{err}",
              end="")
        backups = sorted(glob.glob(os.path.join(state_unix, "corvidu_io", "config-*.bin")))
        checks.that(rc == 0 and len(backups) == 1,
                    f"usb-serial on: exit {rc}, the sector backed up in {state_name}: {backups}")
    finally:
        for _, sim in sims:
            sim.stop()
    first = [line for line in (sims[0][1].trace() if sims else []) if line.startswith("host>")]
    config_erases = [line for line in first if " CMD_ERASE_FLASH address=0x007ff000" in line]
    checks.that(len(config_erases) == 1,
                f"the configuration sector of the probe on COM{coms[0]} was erased once, for "
                f"usb-serial on, never for the refused restore: {len(config_erases)}")
    checks.that(any(" CMD_GET_FIRMWARE_VERSION" in line for line in first),
                f"the probe on COM{coms[0]} answered info's version request")
    def written_below_config(line):
        m = re.search(r" CMD_WRITE_FLASH address=0x([0-9a-f]{8})", line)
        return m is not None and int(m.group(1), 16) < 0x007FF000

    writes = [line for line in first if written_below_config(line)]
    checks.that(len(writes) == 12,
                f"the probe on COM{coms[0]} got the image in 12 flash writes: {len(writes)}")
    return wine_ports.report(checks, "package corvidctl", "", err, sims)


# ---- sim ----------------------------------------------------------------------------------

def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_zip_sim(exe, work, env, com, trace):
    """bin/corvid-sim.exe under Wine on a free loopback port, known from its ready file;
    (process, "127.0.0.1:PORT")."""
    out = os.path.join(work, "sim-output.txt")
    ready = os.path.join(work, "sim-ready.txt")
    with open(out, "wb") as f:
        proc = subprocess.Popen(["wine", exe, "--listen", "127.0.0.1:0", "--com", str(com),
                                 "--trace", windows_path(trace), "--firmware-version",
                                 SIM_ZIP_VERSION, "--ready-file", windows_path(ready)],
                                cwd=work, env=env, stdout=f, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    text = ""
    while time.monotonic() < deadline:
        with open(out, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # The file first, then the line that names the same address.
        if os.path.exists(ready) and f"corvid-sim: COM{com} ready on tcp " in text:
            with open(ready, encoding="utf-8", errors="replace") as f:
                keys = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
            bound = keys.get("tcp", "")
            if (sorted(keys) != ["com", "pid", "tcp"] or keys["com"] != str(com) or
                    not keys["pid"].isdigit() or f" ready on tcp {bound}\n" not in text):
                stop_process(proc)
                raise wh.TierError(f"corvid-sim.exe's ready file {keys!r} does not match its "
                                   f"line: {text!r}")
            return proc, bound
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    stop_process(proc)
    raise wh.TierError("corvid-sim.exe --listen did not serve (no ready file): " + text)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(15)


SIM_ZIP_VERSION = "SIM-ZIP 4.2.0"


def plain_prefix(path):
    """A Wine prefix of the test's own, with no device and no port reserved: a Windows
    machine without a probe, whose %APPDATA% no other test reads."""
    env = wh.wine_env(path)
    if not wh.prefix_ready(path):
        shutil.rmtree(path, ignore_errors=True)
        subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=240)
        subprocess.run(["wineserver", "-w"], env=env, timeout=240)
        if not wh.prefix_ready(path):
            raise wh.TierError(f"wineboot could not build the prefix {path}")
    return env


def sim(args):
    """The readme's way to try without a probe: the zip's corvid-sim.exe on TCP, COM7 pointed
    at it by the readme's own lines, which write %APPDATA%\\corvidu_io\\ports.map; the zip's
    corvidctl.exe and example talking to it, every program under Wine."""
    root = need(top(args), "the unpacked zip")
    exe = need(os.path.join(root, "bin", "corvid-sim.exe"), "bin/corvid-sim.exe in the zip")
    work = wine_ports.fresh(args.work)
    checks = wh.Checks()
    with open(os.path.join(root, "README-Windows.txt"), encoding="utf-8") as f:
        text = f.read()
    # The readme's three lines, as a user types them; the port is the readme's example, here
    # a free one.
    listen = re.search(r"^  start bin\\corvid-sim\.exe --listen 127\.0\.0\.1:(\d+)\r?$", text,
                       re.M)
    lines = re.findall(r'^  (mkdir "%APPDATA%\\corvidu_io"|echo COM7 socket://127\.0\.0\.1:\d+> '
                       r'"%APPDATA%\\corvidu_io\\ports\.map")\r?$', text, re.M)
    if not listen or len(lines) != 2:
        raise wh.TierError("the readme does not start corvid-sim.exe and map COM7 to it in "
                           "three lines")
    env = plain_prefix(os.path.abspath(args.work) + "-prefix")
    env.pop("CORVIDU_IO_PORT_MAP", None)
    rc, out, _ = wine_ports.run_wine(["wine", "cmd", "/c", "echo %APPDATA%"], work, env, 60)
    appdata = out.strip().splitlines()[-1] if out.strip() else ""
    if rc != 0 or not re.match(r"^[Cc]:\\", appdata):
        raise wh.TierError(f"no %APPDATA% in the prefix: {out!r}")
    map_file = os.path.join(env["WINEPREFIX"], "drive_c", *appdata[3:].split("\\"), "corvidu_io",
                            "ports.map")
    shutil.rmtree(os.path.dirname(map_file), ignore_errors=True)
    trace_path = os.path.join(work, "sim-trace.txt")
    proc, bound = start_zip_sim(exe, work, env, 7, trace_path)
    try:
        port = bound.rsplit(":", 1)[1]
        # Typed at the prompt, as a batch file (Wine hands cmd's arguments on requoted).
        with open(os.path.join(work, "try.cmd"), "w", newline="\r\n") as f:
            f.write("@echo off\n" + "\n".join(
                line.replace(":" + listen.group(1) + ">", ":" + port + ">") for line in lines) +
                "\n")
        rc, out, err = wine_ports.run_wine(["wine", "cmd", "/c", "try.cmd"], work, env, 60)
        checks.that(rc == 0, f"the readme's mkdir and echo lines: exit {rc} {out}{err}")
        with open(map_file, encoding="utf-8", errors="replace") as f:
            written = f.read()
        print(f"---- %APPDATA%\\corvidu_io\\ports.map:\n{written}", end="")
        rc, out, err = wine_ports.run_wine(
            ["wine", os.path.join(root, "bin", "corvidctl.exe"), "--com", "7", "info"], work, env,
            args.timeout)
        print(f"---- corvidctl.exe --com 7 info: exit {rc}\n{out}", end="")
        checks.that(rc == 0 and SIM_ZIP_VERSION in out,
                    f"info: exit {rc}, shows the simulator's firmware version")
        # As the readme has it, from the unpacked folder: the DLL beside the example.
        rc, out, err2 = wine_ports.run_wine(
            ["wine", "bin\\exchange_message.exe", "COM7"], work, env, args.timeout, cwd=root)
        print(f"---- exchange_message.exe COM7: exit {rc}\n{out}", end="")
        checks.that(rc == 0 and '"hello, probe"' in out, f"exchange_message: exit {rc}, the echo")
        # One host at a time: a second one, while the first is served, is told so.
        host, port_number = bound.rsplit(":", 1)
        with socket.create_connection((host, int(port_number)), 10) as first:
            time.sleep(0.5)
            with socket.create_connection((host, int(port_number)), 10) as second:
                second.settimeout(10)
                try:
                    said = second.recv(200)
                except socket.timeout:
                    said = b""
            first.settimeout(0.5)
            try:
                first_said = first.recv(200)
            except socket.timeout:
                first_said = None
        checks.that(b"in use" in said and first_said is None,
                    f"a second host is refused as in use ({said!r}), the first kept")
    finally:
        stop_process(proc)
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    with open(trace_path, encoding="utf-8", errors="replace") as f:
        trace = [t.rstrip("\n") for t in f]
    checks.that(any(t.startswith("host>") and " CMD_GET_FIRMWARE_VERSION" in t for t in trace),
                "the simulator got info's version request over TCP")
    checks.that(len(wine_ports.writes_carrying(trace, "hello, probe")) == 1,
                "the simulator got the example's message")
    if checks.failures:
        for failure in checks.failures:
            print(f"CHECK FAILED: {failure}")
        print("\n".join(trace[-30:]))
        print("\n".join((err + err2).splitlines()[-30:]))
        return 1
    print(f"package sim: all checks passed ({len(trace)} lines traced)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["make", "files", "consumers", "find_package",
                                           "readme", "corvidctl", "sim"])
    parser.add_argument("--version", required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), default="x86")
    parser.add_argument("--pdb", action="store_true",
                        help="the binaries carry PDBs (clang and lld), not DWARF files")
    parser.add_argument("--build")
    parser.add_argument("--out")
    parser.add_argument("--unpacked")
    parser.add_argument("--prefix")
    parser.add_argument("--sim")
    parser.add_argument("--work")
    parser.add_argument("--source")
    parser.add_argument("--com", type=int, default=12)
    parser.add_argument("--timeout", type=int, default=120)
    args = parser.parse_args()
    if args.prefix:
        args.prefix = os.path.abspath(args.prefix)
    actions = {"make": make, "files": files, "consumers": consumers,
               "find_package": find_package, "readme": readme, "corvidctl": corvidctl,
               "sim": sim}
    try:
        return actions[args.action](args)
    except wh.TierError as e:
        wh.loud(f"CANNOT RUN: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
