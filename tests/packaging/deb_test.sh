#!/usr/bin/env bash
# The Debian package, made by CPack from the build tree, installed into a private root
# (the machine's own systemd and package database are left alone): its files are where
# the unit and the administrator expect them, its maintainer scripts parse, its unit
# passes `systemd-analyze verify` and the hardening review, and the unit's command, run
# as an unprivileged user with a NOTIFY_SOCKET of this test in a network namespace of its
# own, reports READY=1 while serving, answers its readiness probe and STOPPING=1 at SIGTERM.
#
# Usage: deb_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$source_dir/scripts/package" "$build_dir" "$work/out" | tail -n 1)
[ -f "$deb" ] || fail "no package"
echo "package: $(basename "$deb")"

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/kelvane-ws-bridged ./etc/kelvane-ws-bridged/kelvane-ws-bridged.yaml \
  ./usr/lib/systemd/system/kelvane-ws-bridged.service ./usr/share/doc/kelvane-ws-bridged/README.md; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
depends=$(dpkg-deb --field "$deb" Depends)
for dependency in libssl3 libsystemd0 adduser init-system-helpers; do
  grep -q "$dependency" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done

root=$work/root
dpkg-deb --extract "$deb" "$root"
dpkg-deb --control "$deb" "$root/DEBIAN"
grep -qx /etc/kelvane-ws-bridged/kelvane-ws-bridged.yaml "$root/DEBIAN/conffiles" || fail "the configuration is no conffile"
for script in postinst prerm postrm; do
  [ -x "$root/DEBIAN/$script" ] || fail "$script is not executable"
  sh -n "$root/DEBIAN/$script" || fail "$script does not parse"
done
grep -q 'deb-systemd-helper enable' "$root/DEBIAN/postinst" || fail "postinst does not enable the unit"

unit=$root/usr/lib/systemd/system/kelvane-ws-bridged.service
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "/usr/bin/kelvane-ws-bridged --config /etc/kelvane-ws-bridged/kelvane-ws-bridged.yaml" ] ||
  fail "unexpected ExecStart: $exec_start"
# The unit as installed, its paths pointing into the private root, checked against the
# machine's unit library.
mkdir "$work/units"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/units/kelvane-ws-bridged.service"
systemd-analyze verify "$work/units/kelvane-ws-bridged.service" || fail "systemd-analyze verify"
exposure=$(systemd-analyze security --offline=yes --root="$root" kelvane-ws-bridged.service 2>&1 | tail -n 1)
echo "$exposure"
grep -q 'Overall exposure level for kelvane-ws-bridged.service: [0-9.]* OK' <<<"$exposure" || fail "hardening: $exposure"

# The command of the unit, in the private root, as systemd would start it.
read -r -a command <<<"$exec_start"
command[0]=$root${command[0]}
command[2]=$root${command[2]}
unshare --net -- python3 - "$work/notify" "${command[@]}" <<'PYTHON' || fail "the unit's command did not start and stop as a Type=notify service"
import os, signal, socket, subprocess, sys, urllib.request
notify_path, command = sys.argv[1], sys.argv[2:]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo"], check=True)
with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
    notify.bind(notify_path)
    os.chmod(os.path.dirname(notify_path), 0o755)
    os.chmod(notify_path, 0o777)
    notify.settimeout(30)
    env = {"NOTIFY_SOCKET": notify_path, "PATH": "/usr/bin:/bin"}
    daemon = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "--no-new-privs", *command], env=env, stderr=subprocess.PIPE, text=True)
    try:
        ready = notify.recv(4096).decode()
        assert ready.startswith("READY=1\n"), ready
        with urllib.request.urlopen("http://127.0.0.1:9090/readyz", timeout=30) as answer:
            assert answer.status == 200 and answer.read() == b"READY\n"
        daemon.send_signal(signal.SIGTERM)
        stopping = notify.recv(4096).decode()
        assert stopping.startswith("STOPPING=1"), stopping
        assert daemon.wait(30) == 0
    finally:
        if daemon.poll() is None:
            daemon.kill()
        print(daemon.stderr.read(), file=sys.stderr)
PYTHON
echo "PASS"
