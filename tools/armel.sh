# Cross build for the router (32-bit ARMv5, Debian "armel") and the armel test
# suites under qemu-user. Sourced by dev.sh, which provides ROOT, JOBS, log,
# need_root, install_packages, build_host and run_suites.
#
#   build_armel   armel binaries in build/armel, staged install checked
#   test_armel    build_armel, then every suite of build/armel under emulation
#   package_armel [LIST]  the router's .deb and tarball (build/package-armel)
#
# build/armel-sysroot holds what the target needs beyond the cross toolchain:
# OpenSSL unpacked from Debian's armel packages (never installed as multiarch
# packages: the archive does not always carry armel builds of the host's exact
# version), GoogleTest built for the target and nlohmann/json's headers.

ARMEL_PACKAGES=(g++-arm-linux-gnueabi qemu-user-static googletest nlohmann-json3-dev file)
ARMEL_BUILD=${ARMEL_BUILD:-build/armel}
ARMEL_SYSROOT=${ARMEL_SYSROOT:-$ROOT/build/armel-sysroot}
# The host build whose devsim and device tools run the armel programs.
ARMEL_HOST_BUILD=${ARMEL_HOST_BUILD:-build/host}

armel_die() { echo "armel: $*" >&2; exit 1; }

# Adds the armel architecture to apt (for downloads only) and fetches its lists.
armel_apt_lists() {
  local foreign
  foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  if [[ $foreign != *" armel "* ]]; then
    need_root "dpkg --add-architecture armel"
    log "adding the armel architecture to apt"
    dpkg --add-architecture armel
    apt-get update
  elif [ -z "$(apt-cache madison libssl3:armel 2>/dev/null)" ]; then
    need_root "apt-get update"
    apt-get update
  fi
}

# Downloads the packages PKG... into DIR, made anew as this user's alone
# (0700, and mkdir fails if anyone else made it first): what root unpacks
# from it can only be what apt fetched. apt would hand a root
# download to its sandbox user _apt, who cannot write there, so the download
# runs as this user; apt checks every file against the hash of the signed
# archive index before it keeps it, and each is checked again here.
armel_download() {
  local dir=$1 deb package version arch want have; shift
  rm -rf "$dir"
  mkdir -m 0700 "$dir" || armel_die "cannot make the private download folder $dir"
  (cd "$dir" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$@") ||
    armel_die "apt-get download of $* failed"
  for deb in "$dir"/*.deb; do
    package=$(dpkg-deb -f "$deb" Package) version=$(dpkg-deb -f "$deb" Version)
    arch=$(dpkg-deb -f "$deb" Architecture)
    want=$(apt-cache show "$package:$arch=$version" | sed -n 's/^SHA256: //p' | head -n 1)
    have=$(sha256sum "$deb" | cut -d ' ' -f 1)
    if [ -z "$want" ] || [ "$have" != "$want" ]; then
      armel_die "$deb is not the archive's $package $version ($arch): SHA256 $have, the index has ${want:-none}"
    fi
  done
}

# Picks the armel OpenSSL version: the host's libssl-dev version when the
# archive has it for armel, otherwise the newest armel build of the same
# upstream series (the sysroot is self-contained, so only the API series must
# agree with what the code is written for).
armel_openssl_version() {
  local host want series v
  local -a avail
  host=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null) || armel_die "libssl-dev is not installed on the host"
  mapfile -t avail < <(apt-cache madison libssl-dev:armel | awk -F'|' '{gsub(/ /,"",$2); print $2}')
  for v in "${avail[@]}"; do
    [ "$v" = "$host" ] && { echo "$v"; return 0; }
  done
  series=${host%%-*}; series=${series%.*}   # 3.0.19-1~deb12u2 -> 3.0
  want=""
  for v in "${avail[@]}"; do
    case $v in "$series".*)
      if [ -z "$want" ] || dpkg --compare-versions "$v" gt "$want"; then want=$v; fi ;;
    esac
  done
  [ -n "$want" ] || armel_die "no armel libssl-dev of the host's series $series in the archive (host has $host)"
  echo "armel: host OpenSSL is $host, the archive has no armel build of it; using $want" >&2
  echo "$want"
}

armel_openssl() {
  local ver stamp="$ARMEL_SYSROOT/.openssl"
  ver=$(armel_openssl_version)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$ver" ] && [ -f "$ARMEL_SYSROOT/usr/include/openssl/ssl.h" ]; then
    return 0
  fi
  log "unpacking OpenSSL $ver for armel into $ARMEL_SYSROOT"
  local debs="$ARMEL_SYSROOT/debs"
  armel_download "$debs" "libssl-dev:armel=$ver" "libssl3:armel=$ver"
  local deb
  for deb in "$debs"/*.deb; do dpkg -x "$deb" "$ARMEL_SYSROOT"; done
  echo "$ver" >"$stamp"
}

armel_gtest() {
  local ver stamp="$ARMEL_SYSROOT/.googletest" dir="$ARMEL_SYSROOT/build-googletest"
  ver=$(dpkg-query -W -f='${Version}' googletest)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$ver" ] && [ -f "$ARMEL_SYSROOT/usr/lib/libgtest.a" ]; then
    return 0
  fi
  log "building GoogleTest $ver for armel"
  rm -rf "$dir"
  cmake -S /usr/src/googletest -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armel.cmake" \
    -DQV_ARMEL_SYSROOT="$ARMEL_SYSROOT" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$ARMEL_SYSROOT/usr" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  cmake --install "$dir" >/dev/null
  rm -rf "$dir"
  echo "$ver" >"$stamp"
}

# nlohmann/json, header-only and "Architecture: all": the host package's
# headers and CMake package files, copied into the sysroot, where the cross
# build's search (which stays inside the sysroot) finds them.
armel_json() {
  local ver stamp="$ARMEL_SYSROOT/.nlohmann-json" f
  ver=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$ver" ] &&
    [ -f "$ARMEL_SYSROOT/usr/include/nlohmann/json.hpp" ]; then
    return 0
  fi
  log "copying nlohmann/json $ver into the armel sysroot"
  rm -rf "$ARMEL_SYSROOT/usr/include/nlohmann" "$ARMEL_SYSROOT/usr/share/cmake/nlohmann_json"
  while IFS= read -r f; do
    case $f in
      /usr/include/nlohmann/* | /usr/share/cmake/nlohmann_json/*)
        [ -f "$f" ] && [ ! -L "$f" ] && install -D -m 0644 "$f" "$ARMEL_SYSROOT$f" ;;
    esac
  done < <(dpkg-query -L nlohmann-json3-dev)
  [ -f "$ARMEL_SYSROOT/usr/include/nlohmann/json.hpp" ] || armel_die "nlohmann-json3-dev has no json.hpp"
  echo "$ver" >"$stamp"
}

# The symbols control files of the armel library packages the programs link
# against, in $ARMEL_SYSROOT/symbols: the package's Depends is read from them
# (tools/package/deb_depends.sh). libssl3's comes from the deb unpacked above.
ARMEL_SYMBOLS_PACKAGES=(libc6 libstdc++6 libgcc-s1)

armel_symbols() {
  local dir="$ARMEL_SYSROOT/symbols" debs="$ARMEL_SYSROOT/symbols/debs" want have p deb
  want="$(cat "$ARMEL_SYSROOT/.openssl") ${ARMEL_SYMBOLS_PACKAGES[*]}"
  have=$(cat "$dir/.stamp" 2>/dev/null || true)
  if [ "$have" = "$want" ] && [ -f "$dir/libssl3.symbols" ]; then
    return 0
  fi
  log "fetching the symbols files of the armel libraries into $dir"
  rm -rf "$dir" && mkdir -p "$dir"
  armel_download "$debs" "${ARMEL_SYMBOLS_PACKAGES[@]/%/:armel}"
  for deb in "$debs"/*.deb "$ARMEL_SYSROOT"/debs/libssl3_*.deb; do
    p=$(dpkg-deb -f "$deb" Package)
    dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./symbols >"$dir/$p.symbols" ||
      armel_die "$deb has no symbols file"
  done
  rm -rf "$debs"
  echo "$want" >"$dir/.stamp"
}

deps_armel() {
  install_packages "${ARMEL_PACKAGES[@]}"
  armel_apt_lists
  mkdir -p "$ARMEL_SYSROOT"
  armel_openssl
  armel_gtest
  armel_json
  armel_symbols
}

# OpenSSL functions that take or return a time_t. Debian 12's armel OpenSSL
# is built with a 32-bit time_t while this project builds with _TIME_BITS=64,
# so every such call crosses a mismatched interface (ASN1_TIME_set of
# 1700000000 there gives a date in 2004): none may be used.
ARMEL_OPENSSL_TIME_T_CALLS=(
  ASN1_TIME_set ASN1_TIME_adj ASN1_TIME_cmp_time_t
  ASN1_UTCTIME_set ASN1_UTCTIME_adj ASN1_UTCTIME_cmp_time_t
  ASN1_GENERALIZEDTIME_set ASN1_GENERALIZEDTIME_adj
  X509_cmp_time X509_time_adj X509_time_adj_ex
  X509_VERIFY_PARAM_set_time X509_VERIFY_PARAM_get_time
  OPENSSL_gmtime BIO_socket_wait BIO_wait
  OSSL_PARAM_BLD_push_time_t OSSL_PARAM_construct_time_t
  OSSL_PARAM_get_time_t OSSL_PARAM_set_time_t
)

# Checks every ELF file of the build tree $1 (default: the armel build).
armel_check_time_abi() {
  local dir=$ROOT/${1:-$ARMEL_BUILD} re f bad=0 calls
  re="^($(IFS='|'; echo "${ARMEL_OPENSSL_TIME_T_CALLS[*]}"))\$"
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    calls=$(arm-linux-gnueabi-nm -D --undefined-only "$f" 2>/dev/null |
      awk '{ sub(/@.*/, "", $NF); print $NF }' | grep -E "$re" | tr '\n' ' ') || true
    if [ -n "$calls" ]; then
      echo "armel: ${f#"$ROOT/"} calls ${calls}- these pass a time_t to OpenSSL, whose armel build has a 32-bit time_t" >&2
      bad=1
    fi
  done < <(find "$dir" \( -path "$dir/stage" -o -path "$dir/installed-package-test" -o -path "$dir/_CPack_Packages" \) -prune \
             -o -type f \( -perm -u+x -o -name '*.so*' \) -print0)
  [ $bad -eq 0 ] || armel_die "time_t crosses the OpenSSL interface (see above)"
}

# Checks that a stripped install of the build tree $1 puts the router's two
# programs where the root file system wants them, as ARM EABI5 executables.
armel_check_install() {
  local build=${1:-$ARMEL_BUILD}
  local stage="$ROOT/$build/stage" f
  rm -rf "$stage" && mkdir -p "$stage"
  DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip >/dev/null
  for f in /usr/sbin/upgrader /usr/bin/p12unwrap; do
    [ -f "$stage$f" ] || armel_die "the install has no $f"
    file -b "$stage$f" | grep -q 'ELF 32-bit LSB .*ARM, EABI5.*, stripped' ||
      armel_die "$f is not a stripped ARM EABI5 executable: $(file -b "$stage$f")"
    echo "armel: $f: $(file -b "$stage$f" | cut -d, -f1-4)" >&2
  done
}

armel_configure() {
  local build=$1
  shift
  cmake -S "$ROOT" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armel.cmake" \
    -DQV_ARMEL_SYSROOT="$ARMEL_SYSROOT" -DQV_WERROR=ON "$@" >/dev/null
}

# A build for development and the suites: it carries the test digests and
# says so.
build_armel() {
  deps_armel
  log "building armel ($ARMEL_BUILD)"
  armel_configure "$ARMEL_BUILD" -DQV_HOST_BUILD_DIR="$ROOT/$ARMEL_HOST_BUILD" \
    -DQV_TEST_DIGESTS_OK=ON "$@"
  cmake --build "$ARMEL_BUILD" -j "$JOBS"
  armel_check_time_abi
  armel_check_install
}

test_armel() {
  # devsim and the device tools are host programs: the host build provides them.
  [ -d "$ARMEL_HOST_BUILD" ] || build_host "$ARMEL_HOST_BUILD"
  build_armel
  log "running armel suites under qemu-arm-static (the device tables in BusyBox's shell)"
  run_suites "$ARMEL_BUILD" -E "$SECOND_SHELL_ROWS"
}

# The router's packages, a Release build of the two programs alone:
#   package_armel LIST    with the release digest list LIST (a product)
#   package_armel         with the test digests (version suffix +testdigests)
# Prints the paths of the .deb and the tarball.
ARMEL_PACKAGE_BUILD=${ARMEL_PACKAGE_BUILD:-build/package-armel}
package_armel() {
  local list=${1:-} out="$ROOT/$ARMEL_PACKAGE_BUILD/packages"
  local -a digests
  if [ -n "$list" ]; then
    digests=(-DQV_RELEASE_DIGESTS="$list" -DQV_TEST_DIGESTS_OK=OFF)
  else
    digests=(-DQV_RELEASE_DIGESTS="$ROOT/data/release_digests.txt" -DQV_TEST_DIGESTS_OK=ON)
  fi
  deps_armel
  log "building the armel packages ($ARMEL_PACKAGE_BUILD, Release)"
  armel_configure "$ARMEL_PACKAGE_BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_TOOLS=OFF "${digests[@]}"
  # Standard output is for the packages' paths alone.
  cmake --build "$ARMEL_PACKAGE_BUILD" -j "$JOBS" >&2
  armel_check_time_abi "$ARMEL_PACKAGE_BUILD"
  rm -rf "$out"
  cpack --config "$ROOT/$ARMEL_PACKAGE_BUILD/CPackConfig.cmake" -B "$out" >&2 ||
    armel_die "cpack failed"
  rm -rf "$out/_CPack_Packages"
  ls "$out"/*.deb "$out"/*.tar.gz
}
