#!/usr/bin/env bash
# package_test.sh BUILD_DIR CPACK VERSION
#
# Builds the .deb from BUILD_DIR with cpack into a temporary folder, fails on lintian
# errors (warnings are printed), installs it with dpkg, runs the installed programs'
# --version, verifies the installed systemd units where systemd-analyze works here,
# and purges the package again so the next run starts clean.
# Exit 77 (skipped) when not root or when the machine holds configuration files of its
# own where the package would install them.
set -euo pipefail
build=${1:?build dir}
cpack=${2:?cpack}
version=${3:?version}
pkg=ks-mysql-query

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the package test installs a .deb with dpkg and needs root"
  exit 77
fi
for prog in ks-mysql-query ks-local-service ks-sql-digest ks-query-events; do
  [ -x "$build/$prog" ] || { echo "FAIL: $build/$prog is not built"; exit 1; }
done
if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
  for f in /etc/kestrune/global.conf /etc/kestrune/ks-mysql-query.conf /etc/kestrune/ks-local-service.conf; do
    if [ -e "$f" ]; then
      echo "SKIPPED: $f exists and belongs to no package; installing would take it over"
      exit 77
    fi
  done
fi

tmp=$(mktemp -d /tmp/ks-package-test.XXXXXX)
cleanup() {
  dpkg --purge "$pkg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

step() { echo "== $*"; }

step "cpack -G DEB"
(cd "$build" && "$cpack" -G DEB -B "$tmp" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$tmp"/${pkg}_"$version"_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { cat "$tmp/cpack.log"; echo "FAIL: no ${pkg}_${version}_*.deb made"; exit 1; }
echo "$deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --field "$deb"
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/ks-mysql-query ./usr/bin/ks-local-service ./usr/bin/ks-sql-digest ./usr/bin/ks-query-events \
            ./lib/systemd/system/ks-mysql-query.service ./lib/systemd/system/ks-local-service.service \
            ./etc/kestrune/ks-mysql-query.conf ./usr/share/doc/$pkg/copyright; do
  grep -q " $path\$" <<<"$contents" || { echo "FAIL: $path missing from the package"; exit 1; }
done
control=$(dpkg-deb --field "$deb" Depends)
for dep in libpcap0.8 libsqlite3-0 libmariadb3 adduser libjs-chart.js; do
  grep -q "$dep" <<<"$control" || { echo "FAIL: Depends lacks $dep: $control"; exit 1; }
done

step "lintian"
# lintian's own exit status counts errors only with --fail-on=error.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1; then
  cat "$tmp/lintian.log"; echo "FAIL: lintian reports errors"; exit 1
fi
cat "$tmp/lintian.log"

step "dpkg -i"
dpkg --purge "$pkg" >/dev/null 2>&1 || true
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; echo "FAIL: dpkg -i"; exit 1; }
dpkg-query -W -f='${Status}\n' "$pkg" | grep -q "install ok installed" || { echo "FAIL: not installed"; exit 1; }
getent passwd kestrune >/dev/null || { echo "FAIL: postinst made no kestrune user"; exit 1; }
[ "$(stat -c '%U:%G %a' /etc/kestrune/api-token)" = "root:kestrune 640" ] ||
  { echo "FAIL: /etc/kestrune/api-token: $(stat -c '%U:%G %a' /etc/kestrune/api-token)"; exit 1; }
grep -Eq '^KS_API_TOKEN=[0-9a-f]{48}$' /etc/kestrune/api-token || { echo "FAIL: api-token file format"; exit 1; }

step "installed programs"
for prog in ks-mysql-query ks-local-service; do
  out=$(/usr/bin/$prog --version) || { echo "FAIL: /usr/bin/$prog --version exited $?"; exit 1; }
  echo "$out"
  [ "$out" = "$prog version $version" ] || { echo "FAIL: /usr/bin/$prog --version said: $out"; exit 1; }
done
/usr/bin/ks-sql-digest <<<"SELECT 1" | grep -q "select" || { echo "FAIL: /usr/bin/ks-sql-digest"; exit 1; }

step "the units' user and capabilities"
# The units run both programs as kestrune, the agent with only CAP_NET_RAW and
# CAP_NET_ADMIN. Without a running systemd, setpriv makes the same process set-up; the
# folders the units would create are made in the temporary folder, and the ports are
# moved off the defaults so that a pair run by hand on this machine is left alone.
live="$tmp/live"
install -d -m 0755 "$live"
install -d -o kestrune -g kestrune -m 0750 "$live/run" "$live/lock" "$live/log" "$live/state"
chmod 0755 "$tmp"
run_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TZ=UTC
  "$(grep '^KS_API_TOKEN=' /etc/kestrune/api-token)"
  KS_HOST_ID=9 KS_RUN_DIR="$live/run" KS_LOG_DIR="$live/log" KS_LOCK_DIR="$live/lock" KS_STATE_DIR="$live/state")
"${run_env[@]}" KS_API_PORT=18443 KS_HTTP_PORT=18036 KS_AGGR_UDP= KS_AGGR_SOCKET="$live/run/aggr.sock" \
  setpriv --reuid=kestrune --regid=kestrune --init-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
  /usr/bin/ks-local-service serve >"$live/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
  [ -s "$live/state/tls/cert.pem" ] && grep -q "ready" "$live/service.out" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "ready" "$live/service.out" || { cat "$live/service.out"; kill "$service_pid" 2>/dev/null; echo "FAIL: ks-local-service as kestrune"; exit 1; }
"${run_env[@]}" SSL_CERT_FILE="$live/state/tls/cert.pem" KS_API_URI=https://127.0.0.1:18443 \
  KS_AGGR_URI="$live/run/aggr.sock" KS_LOG_TYPE=file \
  setpriv --reuid=kestrune --regid=kestrune --init-groups --inh-caps=-all,+net_raw,+net_admin \
  --ambient-caps=+net_raw,+net_admin --bounding-set=-all,+net_raw,+net_admin \
  /usr/bin/ks-mysql-query >"$live/agent.out" 2>&1 &
agent_pid=$!
agent_log="$live/log/ks-mysql-query_9.log"
for _ in $(seq 1 150); do
  grep -q "checkin OK" "$agent_log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
caps=$(awk '/^CapEff:/ {print $2}' /proc/"$agent_pid"/status 2>/dev/null || true)
uid=$(awk '/^Uid:/ {print $3}' /proc/"$agent_pid"/status 2>/dev/null || true)
kill -TERM "$agent_pid" 2>/dev/null || true
agent_code=0
wait "$agent_pid" || agent_code=$?
kill -TERM "$service_pid" 2>/dev/null || true
service_code=0
wait "$service_pid" || service_code=$?
if ! grep -q "checkin OK" "$agent_log" 2>/dev/null; then
  cat "$live/agent.out" "$agent_log" "$live/service.out" 2>/dev/null
  echo "FAIL: the agent as kestrune with CAP_NET_RAW and CAP_NET_ADMIN did not check in"; exit 1
fi
[ "$uid" = "$(id -u kestrune)" ] || { echo "FAIL: the agent ran as uid $uid"; exit 1; }
[ "$caps" = "0000000000003000" ] || { echo "FAIL: the agent's effective capabilities were $caps"; exit 1; }
[ "$agent_code" = 0 ] && [ "$service_code" = 0 ] ||
  { cat "$live/service.out"; echo "FAIL: exit codes agent $agent_code, service $service_code after SIGTERM"; exit 1; }
echo "agent checked in as kestrune (uid $uid) with CapEff $caps; both stopped with 0 on SIGTERM"

step "systemd-analyze verify"
# Without a running systemd the tool still loads unit files offline; when it cannot even
# load a plain unit of its own here, there is nothing to learn from it.
probe="$tmp/ks-probe.service"
printf '[Service]\nExecStart=/bin/true\n' >"$probe"
if command -v systemd-analyze >/dev/null && SYSTEMD_LOG_LEVEL=err systemd-analyze verify "$probe" >/dev/null 2>&1; then
  if ! systemd-analyze verify /lib/systemd/system/ks-local-service.service \
        /lib/systemd/system/ks-mysql-query.service >"$tmp/verify.log" 2>&1; then
    cat "$tmp/verify.log"; echo "FAIL: systemd-analyze verify"; exit 1
  fi
  cat "$tmp/verify.log"
  echo "units verified"
else
  echo "systemd-analyze verify does not work in this container; units not verified"
fi

step "dpkg --purge"
dpkg --purge "$pkg" >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; echo "FAIL: dpkg --purge"; exit 1; }
for path in /usr/bin/ks-mysql-query /etc/kestrune/ks-mysql-query.conf /etc/kestrune/api-token; do
  [ ! -e "$path" ] || { echo "FAIL: $path left after purge"; exit 1; }
done
echo "PASS"
