#!/usr/bin/env bash
# The Windows job, called by .ci/run (or on its own, as root, on Debian):
# installs what it needs, cross-builds libzip from Debian's source package
# and the program with mingw-w64, checks that twnsweep.exe needs no DLL
# beyond the system's, runs the end-to-end tests against the Windows program
# under wine (driven by the Linux build's test kit, which it builds in
# build/ when that is not there yet), and makes the release zip.
#
# Everything it makes stays in build-windows/: libzip's source and its
# static build (prefix/), the program (program/), wine's prefix (wine/).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
root=$PWD
work=$root/build-windows
jobs=$(nproc)
mkdir -p "$work"

need=()
for pkg in cmake make g++ pkg-config libgtest-dev libzip-dev libxxhash-dev \
           g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 dpkg-dev \
           groff-base binutils-mingw-w64-x86-64; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# apt-get source needs a deb-src entry; a clean Debian has only deb ones.
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list \
       /etc/apt/sources.list.d/; then
  . /etc/os-release
  cat >/etc/apt/sources.list.d/twinsweep-deb-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fresh_sources=1
fi
if [ ${#need[@]} -gt 0 ] || [ -n "${fresh_sources:-}" ] || \
   [ ! -d "$work/libzip-src" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

toolchain=$root/cmake/mingw-w64-x86_64.cmake
mingw=/usr/x86_64-w64-mingw32
prefix=$work/prefix

echo "== libzip for Windows, from Debian's source package"
# Debian's version, so that the Windows program reads and writes archives
# with the libzip the Linux one has.
if [ ! -f "$prefix/lib/libzip.a" ]; then
  rm -rf "$work/libzip-src" "$work/libzip-build"
  mkdir -p "$work/libzip-src"
  (cd "$work/libzip-src" && apt-get source -qq libzip >/dev/null)
  source=$(find "$work/libzip-src" -mindepth 1 -maxdepth 1 -type d -name 'libzip-*')
  # zlib of libz-mingw-w64-dev, linked in; Windows' own cryptography for
  # the AES of encrypted archives; no tools, tests or documents.
  cmake -S "$source" -B "$work/libzip-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_LIBRARY="$mingw/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw/include" \
    >"$work/libzip-configure.log"
  cmake --build "$work/libzip-build" -j"$jobs" >"$work/libzip-build.log"
  cmake --install "$work/libzip-build" >/dev/null
fi
# xxHash is used header-only on Windows: libxxhash-dev's header, and a
# pkg-config file that says so, beside libzip's.
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
cp /usr/include/xxhash.h "$prefix/include/"
cat >"$prefix/lib/pkgconfig/libxxhash.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: libxxhash
Description: xxHash, header-only (XXH_INLINE_ALL)
Version: $(dpkg-query -W -f='${Version}' libxxhash-dev | sed 's/-.*//')
Cflags: -I\${includedir} -DXXH_INLINE_ALL
Libs:
EOF

echo "== twnsweep.exe"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$mingw/lib/pkgconfig
cmake -S . -B "$work/program" -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
cmake --build "$work/program" -j"$jobs"
exe=$work/program/twnsweep.exe
testbuild=$work/program/twnsweep_testbuild.exe
# Only DLLs every Windows has: no runtime, zlib or libzip DLL beside it.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
echo "DLLs: $(echo $dlls)"
for dll in $dlls; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | advapi32.dll | bcrypt.dll | user32.dll) ;;
    *) echo "twnsweep.exe needs $dll, which is not the system's"; exit 1 ;;
  esac
done

echo "== the end-to-end tests, the Windows program under wine"
if [ ! -x build/twinsweep_e2e ]; then
  cmake -S . -B build -DTWINSWEEP_TESTS=ON >/dev/null
  cmake --build build -j"$jobs" --target twinsweep_e2e
fi
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEARCH=win64
# No installers for Mono and Gecko: a console program needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
# One wine server of the job's own prefix for every run of the job (a
# server for each run would cost its start every time), gone at its end.
mkdir -p "$WINEPREFIX"
wineserver --kill >/dev/null 2>&1 || true  # left by an earlier job
wineserver --persistent
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
fi
export TWINSWEEP_E2E_PROGRAM=$exe TWINSWEEP_E2E_TESTBUILD=$testbuild \
       TWINSWEEP_E2E_LAUNCHER=wine
suites=$(build/twinsweep_e2e --gtest_list_tests | sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p' |
         paste -sd'|')
ctest --test-dir build --output-on-failure -j"$jobs" -R "^($suites)\\."

echo "== the release zip"
cmake --build "$work/program" --target release_zip
ls -l "$work"/program/twinsweep-*-windows-x64.zip

spent=$(( $(date +%s) - started ))
echo "Windows job finished in $spent s"
# The job has fifteen minutes of CI's time.
if [ "$spent" -gt 900 ]; then
  echo "windows.sh: the Windows job took more than 15 minutes" >&2
  exit 1
fi
