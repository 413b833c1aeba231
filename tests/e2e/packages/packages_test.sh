#!/usr/bin/env bash
# packages_test.sh PACKAGES_DIR: unpacks every .deb into a scratch root and
# runs the programs from there.
set -uo pipefail
dir=$1
debs=("$dir"/*.deb)
if [ ! -e "${debs[0]}" ]; then
    echo "no packages in $dir: run scripts/package first; skipped"
    exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root" || { echo "FAIL: cannot unpack $deb"; exit 1; }
done
multiarch=$(gcc -print-multiarch)
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { # expect CODE TEXT COMMAND...: exit code and a line of the output
    local code=$1 text=$2 out rc
    shift 2
    out=$("$@" 2>&1 </dev/null)
    rc=$?
    [ "$rc" -eq "$code" ] || { fail "$* exited $rc, not $code: $out"; return; }
    grep -qF -- "$text" <<<"$out" || fail "$*: no \"$text\" in: $out"
}

# The library: its SONAME names the package, the programs use the unpacked copy.
lib=$root/usr/lib/$multiarch/libtunlink.so.1.0.0
# (Outputs are read whole first: grep -q leaving early would break the pipe.)
dynamic=$(readelf -d "$lib")
grep -q 'SONAME.*\[libtunlink.so.1\]' <<<"$dynamic" || fail "libtunlink SONAME is not libtunlink.so.1"
libs=$(ldd "$root/usr/bin/tunlink")
grep -qF "$root/usr/lib/$multiarch/libtunlink.so.1" <<<"$libs" ||
    fail "tunlink does not load the packaged library: $libs"
depends=$(dpkg-deb -f "$dir"/tunlink_*.deb Depends)
grep -q 'libtunlink1 (= ' <<<"$depends" || fail "tunlink does not depend on libtunlink1"
depends=$(dpkg-deb -f "$dir"/ravuz-server_*.deb Depends)
grep -q 'libc6 (>= ' <<<"$depends" || fail "ravuz-server lacks shlibs dependencies"

# Every program answers --help and has its man page.
for prog in "$root"/usr/bin/*; do
    name=$(basename "$prog")
    expect 0 "$name" "$prog" --help
    [ -s "$root/usr/share/man/man1/$name.1.gz" ] || fail "no man page for $name"
done
for deb in "${debs[@]}"; do
    pkg=$(dpkg-deb -f "$deb" Package)
    for f in copyright changelog.Debian.gz; do
        [ -s "$root/usr/share/doc/$pkg/$f" ] || fail "$pkg has no $f"
    done
done

# Settings files, checked by the installed programs.
work=$(mktemp -d)
trap 'rm -rf "$root" "$work"' EXIT
umask 077
tunlink=$root/usr/bin/tunlink
server=$root/usr/bin/ravuz-server
"$tunlink" --gen-key "$work/near.key" >/dev/null || fail "--gen-key"
far_pub=$("$tunlink" --gen-key "$work/far.key")
printf 'secret\n' >"$work/near.pw"
cat >"$work/near.toml" <<TOML
server = "127.0.0.1:7000"
udp-server = "127.0.0.1:7001,7002"
name = "near"
password-file = "$work/near.pw"
key = "$work/near.key"
peer = ["far=$far_pub"]
map = ["far:22:2222"]
TOML
expect 0 "tunlink: configuration OK: near, 1 server, 1 mapped peer" "$tunlink" --config "$work/near.toml" --check-config
printf 'name = "near"\nmaps = ["far:22:2222"]\n' >"$work/bad.toml"
expect 2 "$work/bad.toml:2: unknown key \"maps\"" "$tunlink" --config "$work/bad.toml" --check-config
chmod 644 "$work/near.pw"
expect 1 "mode 0644" "$tunlink" --config "$work/near.toml" --check-config
chmod 600 "$work/near.pw"

printf 'secret\n' | "$server" --hash-password near >"$work/users"
cat >"$work/server.toml" <<TOML
tcp = "127.0.0.1:0"
udp = "0,0"
users = "$work/users"
metrics = "127.0.0.1:0"
TOML
expect 0 "ravuz-server: configuration OK: tcp 127.0.0.1:0" "$server" --config "$work/server.toml" --check-config
printf 'tcp = "127.0.0.1:0"\nudp = "0,0"\nopen = "yes"\n' >"$work/bad-server.toml"
expect 2 "$work/bad-server.toml:3: open wants true or false" "$server" --config "$work/bad-server.toml" --check-config

# The shipped examples use only known keys (their files do not exist here).
for ex in "$root"/usr/share/doc/tunlink/examples/tunlink.toml:"$tunlink" \
    "$root"/usr/share/doc/ravuz-server/examples/ravuz-server.toml:"$server"; do
    out=$("${ex#*:}" --config "${ex%%:*}" --check-config 2>&1)
    if grep -qE 'unknown key|command-line action|wants' <<<"$out"; then
        fail "example ${ex%%:*}: $out"
    fi
done

# The development files build a program against the packaged library.
cat >"$work/use.c" <<'C'
#include <tunlink.h>
int main(void)
{
    tunlink_tls_param* t = tunlink_tls_param_create();
    tunlink_tls_param_free(t);
    return t == 0;
}
C
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/$multiarch/pkgconfig \
    pkg-config --cflags --libs tunlink) || fail "pkg-config does not know tunlink"
cc "$work/use.c" -o "$work/use" $flags && "$work/use" || fail "cannot build and run against the packaged library"
[ -s "$root/usr/lib/$multiarch/cmake/tunlink/tunlinkConfig.cmake" ] || fail "no CMake package file"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "packages: every check passed"
