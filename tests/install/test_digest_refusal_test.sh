#!/bin/sh
# A router build whose upgrader carries the test stand-ins' digests is
# neither installed nor packaged unless it says it is for tests: each row
# configures a small router build (no tests, no tools, nothing built) in a
# private directory and runs `cmake --install` and cpack on it. A refused row must
# stop with the refusal and leave nothing installed or packaged; an allowed
# one's install must get past it (it then stops for the programs, which are
# not built).
#   test_digest_refusal_test.sh SOURCE_DIR CMAKE CPACK
set -u
src=$1 cmake=$2 cpack=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# The digests of a product list: none is a stand-in's.
product_digest() { printf '%040x' "$1"; }
{
  for i in 1 2; do echo "1889  $(product_digest $i)  product build $i"; done
  for i in 3 4 5 6 7 8 9; do echo "19xx  $(product_digest $i)  product build $i"; done
} >"$work/product.txt"
# A product list with one stand-in's digest among its own.
{
  grep '^1889' "$src/data/release_digests.txt" | head -n 1
  echo "1889  $(product_digest 2)  product build 2"
  grep '^19xx' "$work/product.txt"
} >"$work/one_test_digest.txt"

refusal="recognises the test stand-ins' digests"
status=0
fail() { echo "FAIL: $row: $*"; status=1; }

# row  digest list  QV_TEST_DIGESTS_OK  refused (yes/no)  digests named
while read -r row list ok refused count; do
  case $list in default) list=$src/data/release_digests.txt ;; *) list=$work/$list ;; esac
  build=$work/$row
  if ! "$cmake" -S "$src" -B "$build" -DQV_ROUTER_BUILD=ON -DQV_BUILD_TESTS=OFF \
      -DQV_BUILD_TOOLS=OFF -DQV_RELEASE_DIGESTS="$list" -DQV_TEST_DIGESTS_OK="$ok" \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
      >"$build.configure" 2>&1; then
    fail "configure failed: $(cat "$build.configure")"
    continue
  fi
  # DESTDIR as well: not even an absolute destination may leave the directory.
  DESTDIR=$build/destdir "$cmake" --install "$build" --prefix "$build/root" >"$build.install" 2>&1
  installed=$?
  if [ "$refused" = no ]; then
    ! grep -q "$refusal" "$build.install" || fail "install refused: $(cat "$build.install")"
    continue
  fi
  # (cpack on an allowed build would install the programs it cannot find.)
  "$cpack" --config "$build/CPackConfig.cmake" -G TGZ -B "$build/packages" >"$build.package" 2>&1
  packaged=$?
  for step in install package; do
    # CMake wraps the message: compared as one line, runs of blanks as one.
    out=$(tr -s '\n ' '  ' <"$build.$step")
    case $out in
      *"$step: this build's upgrader $refusal ($count of them in $list)"*) ;;
      *) fail "$step was not refused: $out" ;;
    esac
  done
  [ $installed -ne 0 ] || fail "cmake --install exited 0"
  [ $packaged -ne 0 ] || fail "cpack exited 0"
  for left in root destdir; do
    [ ! -e "$build/$left" ] || fail "the refused install left $left: $(find "$build/$left")"
  done
  [ -z "$(find "$build/packages" -name '*.tar.gz' 2>/dev/null)" ] || fail "a package was made"
done <<'ROWS'
test-digests default OFF yes 9
one-test-digest one_test_digest.txt OFF yes 1
test-digests-allowed default ON no -
product-digests product.txt OFF no -
ROWS
[ $status -eq 0 ] && echo "refused where the test digests are, allowed elsewhere"
exit $status
