# Settings the scripts share, sourced by them: the project's root and version, Wine's
# programs, and Debian's compiler flags as CMake arguments.

decoder_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
decoder_version=$(sed -n 's/^project(telemetry_decoder VERSION \([0-9.]*\) .*/\1/p' "$decoder_root/CMakeLists.txt")
[ -n "$decoder_version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

# This kernel runs no 32-bit x86 code: Windows programs run as 64-bit ones.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEDEBUG=-all

# debian_flags ARRAY [ARCH]: fills ARRAY with the CMake arguments that build with
# Debian's compiler flags for ARCH (this machine's by default).
debian_flags() {
  local -n into=$1
  local arch=${2:-$(dpkg --print-architecture)}
  into=(-DCMAKE_BUILD_TYPE=None
    -DCMAKE_CXX_FLAGS="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS)"
    -DCMAKE_EXE_LINKER_FLAGS="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)")
}

# mingw_tidy_args ARRAY: fills ARRAY with what clang-tidy needs to read the Windows
# unit as MinGW-w64 compiles it: the target, and MinGW's C++ and system headers (not
# GCC's own intrinsics, which clang cannot read).
mingw_tidy_args() {
  local -n into=$1
  into=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
  local dir
  while read -r dir; do
    case $dir in */include | */include-fixed) [[ $dir == *c++* || $dir == *mingw32/include ]] || continue ;; esac
    into+=(--extra-arg=-isystem"$dir")
  done < <(x86_64-w64-mingw32-g++ -std=c++20 -E -x c++ - -v </dev/null 2>&1 |
    sed -n '/#include <...> search starts here/,/End of search list/p' | sed -n 's/^ //p')
}

# How the Windows programs ship, stripped and built for size (one small .exe to
# download, whose pace the disk sets, not the CPU): the test command builds and tests
# them so, and the release packs those builds.
windows_release=(-DCMAKE_BUILD_TYPE=MinSizeRel -DDECODER_STRIP=ON -DDECODER_WERROR=ON)
