#!/usr/bin/env bash
# Builds the Debian package from the given programs and inspects it: its files,
# the unit kesto wrote for it, the dependencies and maintainer scripts, and
# lintian with no error or warning but the overridden ones.
# Usage: zz_package_test.sh OUT_DIR KESTO VORNAP KESTO_JAR VERSION
set -euo pipefail
out=$1 version=$5
top=$(cd "$(dirname "$0")/../.." && pwd)
readonly UNIT=lib/systemd/system/kesto-application-server-8080.service

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
deb=$("$top/packaging/build-deb" "$@") || fail "the package build failed"
[ "$deb" = "$out/kesto_${version}_$(dpkg --print-architecture).deb" ] || fail "package named $deb"

listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
for want in \
  "-rwxr-xr-x root/root ./opt/kesto/kesto" \
  "-rwxr-xr-x root/root ./opt/kesto/vornap" \
  "-rw-r--r-- root/root ./opt/kesto/kesto.jar" \
  "-rw-r--r-- root/root ./opt/kesto/kesto.ini" \
  "-rw-r--r-- root/root ./opt/kesto/log.ini" \
  "-rw-r--r-- root/root ./opt/kesto/htdocs/index.html" \
  "drwxr-xr-x root/root ./opt/kesto/cgi-bin/" \
  "-rw-r--r-- root/root ./opt/kesto/include/server/zz_service_sdk.h" \
  "-rw-r--r-- root/root ./opt/kesto/include/logging/dasklog.h" \
  "-rw-r--r-- root/root ./$UNIT" \
  "-rw-r--r-- root/root ./etc/logrotate.d/kesto" \
  "drwxr-xr-x root/root ./var/log/kesto/" \
  "-rw-r--r-- root/root ./usr/share/doc/kesto/copyright" \
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/kesto"; do
  grep -qxF -- "$want" <<<"$listing" || fail "the package lacks $want"$'\n'"$listing"
done
# Enabling is the postinst's: no link of the package's own.
! grep -q 'wants/' <<<"$listing" || fail "the package holds an enable link"

# The unit is the one kesto -m install writes, for the installed paths.
x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
dpkg-deb -x "$deb" "$x"
unit=$(cat "$x/$UNIT")
for line in 'ExecStart="/opt/kesto/kesto"' 'ExecStartPre="/opt/kesto/kesto" -m check' \
  'ExecReload=/bin/kill -HUP $MAINPID' 'Restart=on-failure' 'LimitNOFILE=65536' 'WantedBy=multi-user.target'; do
  grep -qxF -- "$line" <<<"$unit" || fail "the unit lacks $line:"$'\n'"$unit"
done
cmp -s "$x/etc/logrotate.d/kesto" "$top/packaging/logrotate" || fail "the logrotate file is not packaging/logrotate"
# The SDK is whole: a service library's source compiles against the installed
# headers alone.
printf '#include "server/zz_service_sdk.h"\n' | c++ -fsyntax-only -I"$x/opt/kesto/include" -x c++ - ||
  fail "the packaged SDK headers do not compile"

depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libsystemd0 libodbc2 procps init-system-helpers; do
  grep -q "\\b$d\\b" <<<"$depends" || fail "Depends lacks $d: $depends"
done
ctrl=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for s in postinst prerm postrm conffiles md5sums; do
  grep -qx "./$s" <<<"$ctrl" || fail "the control part lacks $s"
done

lintian --fail-on error,warning "$deb" || fail "lintian"
echo "package test passed: $deb"
