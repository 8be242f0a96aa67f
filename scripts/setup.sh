#!/usr/bin/env bash
# Installs what building and testing corvidu_io needs on a Debian machine (12 "bookworm" or
# later). Run as root it installs whatever is missing; run as any other user it names what is
# missing and fails. With everything in place it says so and does nothing.
#
#   scripts/setup.sh           install (root) or check (others)
#   scripts/setup.sh --check   only check, never install
#   scripts/setup.sh --demo    only what scripts/demo.sh needs (the Linux build and corvidctl),
#                              no Wine or mingw; combines with --check
set -euo pipefail

check_only=0
demo_only=0
for arg in "$@"; do
    case $arg in
        --check) check_only=1 ;;
        --demo) demo_only=1 ;;
        *)
            echo "setup: unknown argument '$arg' (use --check, --demo)" >&2
            exit 2
            ;;
    esac
done

# Package, and what it is for.
packages=(
    "build-essential:g++ and make for the Linux build"
    "cmake:the build"
    "pkg-config:the install check"
    "python3:the windows tier's harness and the DLL checks"
    "libgtest-dev:the unit and pty tiers (GoogleTest)"
    "g++-mingw-w64-i686:the 32-bit Windows DLL"
    "wine:the windows tier"
    "wine32:i386:the windows tier (32-bit Wine)"
    "g++-mingw-w64-x86-64:the 64-bit Windows DLL"
    "wine64:the windows tier of the 64-bit DLL (64-bit Wine)"
    "libcli11-dev:corvid-sim's and corvidctl's arguments"
    "libfmt-dev:corvidctl"
    "nlohmann-json3-dev:corvidctl"
    "libtomlplusplus-dev:corvidctl (the fleet manifest of plan and apply)"
    "valgrind:the memory checks"
    "libbenchmark-dev:the benchmarks (Google Benchmark)"
    "clang:the fuzz targets"
    "clang-format:the format check of the sources"
    "libclang-rt-14-dev:the fuzz targets and sanitizers"
    "lld:the MSVC-style linker (lld-link) of the windows tier's import library check"
    "llvm:llvm-dlltool, for the MSVC-style import library corvidu_io.lib of the DLL"
    "g++-multilib:the 32-bit Linux build of the unit tier"
    "googletest:the 32-bit Linux build of the unit tier (GoogleTest built from its sources)"
    "python3-pytest:the Python package's tests"
    "python3-pip:installing the Python package"
    "python3-setuptools:building the Python package"
    "python3-matplotlib:the plot of bench/flash_window.py (time against the flash window)"
    "python3-jsonschema:the tools tier's check of corvidctl's JSON documents against their schemas"
    "groff:the tools tier's check of corvidctl's man page"
    "python3-venv:the Python package's install into a virtual environment"
    "ser2net:the remote tier (a probe's port shared over TCP)"
    "python3-labgrid:the remote tier's labgrid set (the Python package's labgrid driver)"
    "vde-switch:scripts/remote-faults.sh (the delayed wire between two network namespaces)"
    "vde-wirefilter:scripts/remote-faults.sh (delay and jitter on that wire)"
    "nftables:scripts/remote-faults.sh (packet loss)"
    "git:the demo check (it runs the demo in a fresh clone)"
    "tshark:the tools tier (link captures decoded with the Wireshark dissector)"
    "doxygen:the API reference (target api_docs) and its check in the tools tier"
    "debhelper:the Debian packages (scripts/package.sh)"
    "dh-python:the Debian package of the Python package (scripts/package.sh)"
    "lintian:the check of the Debian packages (scripts/package.sh)"
)

# What scripts/demo.sh needs: the Linux tree in its default configuration (the same tree that
# scripts/test.sh builds, so its tests need GoogleTest to configure) and corvidctl.
demo_packages=(build-essential cmake libgtest-dev libcli11-dev libfmt-dev nlohmann-json3-dev
    libtomlplusplus-dev)

if [ $demo_only -eq 1 ]; then
    wanted=()
    for entry in "${packages[@]}"; do
        for name in "${demo_packages[@]}"; do
            [ "${entry%:*}" = "$name" ] && wanted+=("$entry")
        done
    done
    packages=("${wanted[@]}")
    what="the demo needs"
else
    what="needed"
fi

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep "ok installed" >/dev/null
}

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "setup: this is not a Debian system; install by hand:" >&2
    for entry in "${packages[@]}"; do
        echo "  ${entry%%:*}" >&2
    done
    [ $demo_only -eq 0 ] && echo "  (and enable 32-bit Wine: wine32 on i386)" >&2
    exit 1
fi

need_i386=0
if [ $demo_only -eq 0 ] && ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null; then
    need_i386=1
fi
missing=()
for entry in "${packages[@]}"; do
    name=${entry%:*}
    installed "$name" || missing+=("$name")
done

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
    echo "setup: everything $what is installed"
    exit 0
fi

echo "setup: missing:"
for entry in "${packages[@]}"; do
    name=${entry%:*}
    for m in "${missing[@]}"; do
        if [ "$m" = "$name" ]; then
            echo "  $name (${entry##*:})"
        fi
    done
done
[ $need_i386 -eq 1 ] && echo "  the i386 architecture for wine32 (dpkg --add-architecture i386)"

if [ $check_only -eq 1 ] || [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install them:" >&2
    [ $need_i386 -eq 1 ] && echo "  dpkg --add-architecture i386" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ $need_i386 -eq 1 ]; then
    dpkg --add-architecture i386
fi
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"

still=()
for m in "${missing[@]}"; do
    installed "$m" || still+=("$m")
done
if [ ${#still[@]} -ne 0 ]; then
    echo "setup: could not install: ${still[*]}" >&2
    exit 1
fi
echo "setup: installed ${missing[*]}"
