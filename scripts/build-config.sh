# shellcheck shell=bash
# Build configurations, sourced by the scripts that build.
#
# tvn_configure_build [DIR]: build/, the one configuration scripts/demo and
# scripts/test share, so that whichever runs second reuses what the first built:
# Release, as a packager builds it, with warnings as errors.
#
# tvn_configure_sanitizer [DIR]: build-asan/, AddressSanitizer and
# UndefinedBehaviorSanitizer at -O1; with clang and libFuzzer where clang links
# -fsanitize=fuzzer (TVN_FUZZ: the fuzz targets are fuzzers), else with the default
# compiler (the fuzz targets replay their inputs). Sets tvn_fuzzer to 1 or 0.
#
# Both go through ccache where it is installed, and link with lld where it is
# installed (scripts/setup installs it): on 2 cores it links a test program in a
# third of the time the default linker takes.

# Debian gives an ordinary user a PATH without the sbin folders, where the tools
# that make and check filesystems live (mkfs.*, sfdisk, losetup, mkntfs): every
# script that sources this finds them there too, as root's PATH does.
for _tvn_folder in /usr/local/sbin /usr/sbin /sbin; do
  [[ ":$PATH:" == *":$_tvn_folder:"* ]] || PATH=$PATH:$_tvn_folder
done
unset _tvn_folder
export PATH

# Test programs compiled in batches (TVN_UNITY_BATCH other than 0) go through a
# precompiled header, which ccache caches only when told to overlook the header's
# macros and timestamps.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}

# tvn_as_owner DIR COMMAND...: COMMAND as the owner of DIR when root runs it in
# a tree an ordinary user owns (sudo from a clone), so root leaves no file in
# that user's build/; else as the caller.
tvn_as_owner() {
  tvn_owner_words "$1"
  shift
  "${tvn_owner_words[@]}" "$@"
}
# tvn_owner_words DIR: sets the array tvn_owner_words to the words that run a
# command as tvn_as_owner DIR does (none where it runs as the caller), for a
# command that is not a shell function.
tvn_owner_words=()
tvn_owner_words() {
  local owner
  owner=$(stat -c %U "$1")
  tvn_owner_words=()
  if [[ $(id -u) -eq 0 && "$owner" != root ]]; then tvn_owner_words=(runuser -u "$owner" --); fi
}

tvn_launcher() {
  if command -v ccache >/dev/null; then
    echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
}

tvn_linker() {
  if command -v ld.lld >/dev/null; then
    echo -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
  fi
}

tvn_configure_build() {
  # shellcheck disable=SC2046
  cmake -S . -B "${1:-build}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVN_WERROR=ON $(tvn_launcher) $(tvn_linker) >/dev/null
}

# shellcheck disable=SC2034 # tvn_fuzzer is for the scripts that source this
tvn_configure_sanitizer() {
  local dir=${1:-build-asan} probe fuzz=OFF
  local flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
               "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTVN_SANITIZE=ON -DTVN_WERROR=ON)
  probe=$(mktemp -d)
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' > "$probe/probe.cpp"
  tvn_fuzzer=0
  if command -v clang++ >/dev/null && clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    tvn_fuzzer=1
    fuzz=ON
    flags+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  else
    echo "clang with libFuzzer is missing: the fuzz targets only replay their inputs" >&2
  fi
  rm -rf "$probe"
  # A tree configured for the other compiler cannot switch in place.
  if [[ -f "$dir/CMakeCache.txt" ]] && ! grep -qx "TVN_FUZZ:BOOL=$fuzz" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # shellcheck disable=SC2046
  cmake -S . -B "$dir" "${flags[@]}" -DTVN_FUZZ=$fuzz $(tvn_launcher) $(tvn_linker) >/dev/null
}
