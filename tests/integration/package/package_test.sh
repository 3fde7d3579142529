#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks its files, modes, scripts and that the
# packaged binary runs.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/kestor-modbus-server_*.deb)
listing=$(dpkg-deb -c "$deb")
fail=0
expect() {
  if ! grep -Eq "$1" <<<"$listing"; then echo "missing in package: $1"; fail=1; fi
}
expect '^-rwxr-xr-x .* \./usr/bin/kestor-modbus-server$'
expect '^-rw------- .* \./etc/kestor-modbus-server/modbus-server\.yaml$'
expect '^-rw-r--r-- .* \./lib/systemd/system/kestor-modbus-server\.service$'
expect '^drwx------ .* \./var/lib/kestor-modbus-server/$'
control=$(dpkg-deb -I "$deb")
for want in 'Package: kestor-modbus-server' 'Version: 1.9.5' 'Depends: .*libc6' ' postinst' ' conffiles'; do
  grep -Eq "$want" <<<"$control" || { echo "control lacks: $want"; fail=1; }
done
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/kestor-modbus-server.service)
for want in '^Restart=on-failure' '^KillSignal=SIGTERM' '^NoNewPrivileges=yes' '^ProtectSystem=strict' \
  '^CapabilityBoundingSet=$' '^SystemCallFilter=@system-service' '^ExecStart=/usr/bin/kestor-modbus-server --config /etc/kestor-modbus-server/modbus-server.yaml'; do
  grep -Eq "$want" <<<"$unit" || { echo "unit lacks: $want"; fail=1; }
done
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
# The whole output first: `grep -q` stops reading at the first match, and under pipefail the
# binary's SIGPIPE would fail the check.
help=$("$out/root/usr/bin/kestor-modbus-server" --help 2>&1) || true
grep -q '^Starting kestor-modbus-server: version 1.9.5' <<<"$help" || {
  echo "packaged binary does not run: $help"; fail=1; }
[ $fail -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $fail
