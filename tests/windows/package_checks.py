#!/usr/bin/env python3
"""The windows tier on the release zip, as a Windows developer gets it:

  package_checks.py make --build DIR --version V --out DIR
      cpack -G ZIP in the mingw build tree, then the zip unpacked into a fresh DIR/unpacked.
  package_checks.py files --unpacked DIR --version V
      The zip's file list against the release layout; the version resource of the DLL and of
      corvidctl.exe; no DWARF section in either, each naming its debug/ file by .gnu_debuglink.
  package_checks.py consumers --unpacked DIR --version V --prefix P --sim S --work W --com N
                              --source SRC
      A C consumer built with mingw-w64 against include/ and lib/libcorvidu_io.dll.a, and the
      same one built with clang for i686-pc-windows-msvc and linked by lld-link against
      lib/corvidu_io.lib; both load bin/corvidu_io.dll under Wine and exchange a message
      with corvid-sim.
  package_checks.py find_package --unpacked DIR --version V --work W --source SRC
      A CMake project with find_package(corvidu_io), configured with the mingw toolchain file
      and CMAKE_PREFIX_PATH naming the unpacked zip, and built.
  package_checks.py corvidctl --unpacked DIR --version V --prefix P --sim S --work W
      corvidctl.exe from the zip: --version, list and info against corvid-sim on the
      prefix's registered probes.

Exit 0 when every check passed, 1 otherwise.
"""

import argparse
import fnmatch
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

import check_dll
import wine_devices
import wine_harness as wh
import wine_ports

MINGW = "i686-w64-mingw32"


def layout(version):
    """The release zip's files, under its top folder; '*' stands for the build type."""
    return [
        "README.md", "LICENSE", "CHANGELOG.md",
        "bin/corvidu_io.dll", "bin/corvidctl.exe",
        "include/corvidu_io.h", "include/corvidu_io_version.h",
        "lib/corvidu_io.lib", "lib/libcorvidu_io.dll.a", "lib/corvidu_io.def",
        "lib/cmake/corvidu_io/corvidu_io-config.cmake",
        "lib/cmake/corvidu_io/corvidu_io-config-version.cmake",
        "lib/cmake/corvidu_io/corvidu_io-targets.cmake",
        "lib/cmake/corvidu_io/corvidu_io-targets-*.cmake",
        "lib/pkgconfig/corvidu_io.pc",
        "debug/corvidu_io.dll.debug", "debug/corvidctl.exe.debug",
        "share/corvidu_io/wireshark/corvid.lua",
    ]


def top(args):
    return os.path.join(os.path.abspath(args.unpacked), f"corvidu_io-{args.version}-win32")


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
    name = f"corvidu_io-{args.version}-win32.zip"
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

def check_binary(checks, path, version, description_part):
    with open(path, "rb") as f:
        image = check_dll.PeImage(f.read())
    name = os.path.basename(path)
    sections = image.section_names()
    dwarf = [s for s in sections if s.startswith(".debug")]
    checks.that(not dwarf, f"{name}: no DWARF section (found {dwarf})")
    if checks.that(".gnu_debuglink" in sections, f"{name}: a .gnu_debuglink section"):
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
    want = layout(args.version)
    checks = wh.Checks()
    missing = [w for w in want if not any(fnmatch.fnmatchcase(f, w) for f in found)]
    extra = [f for f in found if not any(fnmatch.fnmatchcase(f, w) for w in want)]
    if "bin/corvidctl.exe" in missing:
        print("corvidctl.exe is not in the zip: the corvidctl target is not built in this tree")
    checks.that(not missing, f"every file of the layout is in the zip (missing: {missing})")
    checks.that(not extra, f"nothing else is in the zip (extra: {extra})")
    tops = {n.split("/")[0] for n in os.listdir(os.path.dirname(root))}
    checks.that(tops == {os.path.basename(root)}, f"one top folder in the zip: {sorted(tops)}")
    for binary, description in (("bin/corvidu_io.dll", "driver"), ("bin/corvidctl.exe", "")):
        path = os.path.join(root, binary)
        if os.path.exists(path):
            check_binary(checks, path, args.version, description)
    for debug in ("debug/corvidu_io.dll.debug", "debug/corvidctl.exe.debug"):
        path = os.path.join(root, debug)
        if os.path.exists(path):
            with open(path, "rb") as f:
                names = check_dll.PeImage(f.read()).section_names()
            checks.that(".debug_info" in names, f"{debug} holds the DWARF (.debug_info)")
    return wine_ports.report(checks, "package files", "", "", [])


# ---- consumers -----------------------------------------------------------------------------

KERNEL32_DEF = "LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n" \
               "    ExitProcess@4\n"


def build_consumers(args, root, work):
    source = os.path.join(os.path.abspath(args.source), "tests", "windows", "consumer",
                          "consumer.c")
    log = os.path.join(work, "build.log")
    port = f'-DCONSUMER_PORT="USB:{0xC000 | args.com}"'
    include = "-I" + os.path.join(root, "include")
    warnings = ["-Wall", "-Wextra", "-Werror"]
    gnu = os.path.join(work, "consumer_gnu.exe")
    gcc = shutil.which(f"{MINGW}-gcc") or shutil.which(f"{MINGW}-gcc-win32")
    if gcc is None:
        raise wh.TierError(f"{MINGW}-gcc is not installed (g++-mingw-w64-i686)")
    run([gcc, *warnings, port, include, source, os.path.join(root, "lib", "libcorvidu_io.dll.a"),
         "-o", gnu], log)

    for tool in ("clang", "lld-link", "llvm-dlltool"):
        if shutil.which(tool) is None:
            raise wh.TierError(f"'{tool}' is not installed (Debian: clang, lld, llvm)")
    obj = os.path.join(work, "consumer.obj")
    run(["clang", "--target=i686-pc-windows-msvc", "-ffreestanding", "-fno-builtin", *warnings,
         "-DCONSUMER_NO_CRT", port, include, "-c", source, "-o", obj], log)
    kernel32_def = os.path.join(work, "kernel32.def")
    with open(kernel32_def, "w", encoding="ascii") as f:
        f.write(KERNEL32_DEF)
    kernel32 = os.path.join(work, "kernel32.lib")
    run(["llvm-dlltool", "-m", "i386", "-k", "-d", kernel32_def, "-l", kernel32], log)
    msvc = os.path.join(work, "consumer_msvc.exe")
    # The linker's defaults (safe SEH among them) apply; there is no C runtime to link, so
    # the entry point is named and the default libraries are off.
    run(["lld-link", obj, os.path.join(root, "lib", "corvidu_io.lib"), kernel32,
         "/entry:consumer_start", "/subsystem:console", "/nodefaultlib", f"/out:{msvc}"], log)
    return [gnu, msvc]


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
    finally:
        sim.stop()
    sent = wine_ports.writes_carrying(sim.trace(), "hello from a consumer")
    checks.that(len(sent) == len(programs),
                f"the simulator got one message from each consumer: {len(sent)}")
    return wine_ports.report(checks, "package consumers", "", "\n".join(outputs),
                             [(args.com, sim)])


def find_package(args):
    root = need(top(args), "the unpacked zip")
    work = wine_ports.fresh(args.work)
    source = os.path.abspath(args.source)
    build = os.path.join(work, "build")
    log = os.path.join(work, "build.log")
    run(["cmake", "-S", os.path.join(source, "tests", "windows", "consumer"), "-B", build,
         f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(source, 'cmake', 'mingw-i686.cmake')}",
         f"-DCMAKE_PREFIX_PATH={root}"], log)
    run(["cmake", "--build", build], log)
    checks = wh.Checks()
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        cache = f.read()
    config_dir = os.path.join(root, "lib", "cmake", "corvidu_io")
    checks.that(f"corvidu_io_DIR:PATH={config_dir}" in cache,
                f"find_package took the zip's package configuration ({config_dir})")
    exe = os.path.join(build, "consumer.exe")
    if checks.that(os.path.exists(exe), "consumer.exe built"):
        with open(exe, "rb") as f:
            imports = [n.lower() for n in check_dll.PeImage(f.read()).import_names()]
        checks.that("corvidu_io.dll" in imports, f"consumer.exe imports corvidu_io.dll: {imports}")
    return wine_ports.report(checks, "package find_package", "", "", [])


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
    finally:
        for _, sim in sims:
            sim.stop()
    first = sims[0][1].trace() if sims else []
    checks.that(any(" CMD_GET_FIRMWARE_VERSION" in line for line in first
                    if line.startswith("host>")),
                f"the probe on COM{coms[0]} answered info's version request")
    return wine_ports.report(checks, "package corvidctl", "", err, sims)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["make", "files", "consumers", "find_package",
                                           "corvidctl"])
    parser.add_argument("--version", required=True)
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
               "find_package": find_package, "corvidctl": corvidctl}
    try:
        return actions[args.action](args)
    except wh.TierError as e:
        wh.loud(f"CANNOT RUN: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
