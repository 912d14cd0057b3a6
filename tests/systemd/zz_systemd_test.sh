#!/usr/bin/env bash
# kesto as the service of a real systemd: systemd boots as PID 1 of namespaces
# of its own (PID, mount, UTS, IPC, network, cgroup) on a root that is an
# overlay of the host's with a tmpfs on top, and the test installs, starts,
# stops, fails and removes kesto there with kesto's own run modes, systemctl and
# the journal; then it installs the Debian package there with dpkg, rotates its
# log with logrotate, crashes it and removes it. Then it powers that systemd off
# and checks that the host is as it was, also after a run that is killed half-way.
#
# Usage: zz_systemd_test.sh KESTO_BINARY PACKAGE_DIR     (as root; the folder
# holds the one kesto_*.deb to install)
#
# What keeps the host safe, set up before systemd starts:
# - no mount propagates out (private), and the root is an overlay with its
#   upper layer in a tmpfs: writes to /etc, /var, /opt and the rest stay there;
#   no file system of the host's disk is mounted inside, so nothing inside can
#   remount it;
# - fresh tmpfs on /run, /tmp and /etc/systemd/system, a tmpfs /dev with a few
#   device nodes (the console and kmsg are plain files), a read-only sysfs,
#   /proc/sys and /proc/sysrq-trigger read-only, cgroup2 showing only the
#   test's own cgroup;
# - every unit that comes with the system is masked but the few targets,
#   journald and poweroff; every generator is masked and fstab is empty;
# - systemd knows it is in a container and runs without the capabilities to
#   load modules, set the clock, use raw I/O, audit or process accounting.
# Every mount inside carries the run's tag as its source, so a mount that leaked
# would show in the host's mount table. A reaper outside the test's process
# tree removes the cgroup and the sentinel file when the test dies, however it
# dies.
set -euo pipefail

readonly UNIT_PORT=8080
readonly UNIT=kesto-application-server-$UNIT_PORT.service
readonly INSTALL_DIR=/opt/kesto
readonly SYSTEMD=/lib/systemd/systemd

say() { printf '%s\n' "$*" >&2; }

cannot_run()
{
    say "################################################################"
    say "# The systemd test CANNOT RUN here: $*"
    say "# It needs root, util-linux (unshare, nsenter, setpriv), systemd"
    say "# and a cgroup2 mount. This is a failure, not a pass."
    say "################################################################"
    exit 1
}

# Field 22 of /proc/PID/stat: the process's start time, which tells a process
# from a later one with the same number.
start_time()
{
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    set -- $stat
    echo "${20}"
}

alive() { [ "$(start_time "$1" 2>/dev/null)" = "$2" ]; }

# The process runs (a child that has ended stays a zombie until it is waited for).
running()
{
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Kills what is left in a test cgroup and removes it, its children first.
remove_cgroup()
{
    local cg=$1 i
    case "$cg" in */kesto-test.*) ;; *) return 1 ;; esac
    [ -d "$cg" ] || return 0
    for i in $(seq 100); do
        grep -q '^populated 0' "$cg/cgroup.events" 2>/dev/null && break
        echo 1 >"$cg/cgroup.kill" 2>/dev/null || true
        sleep 0.1
    done
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ ! -d "$cg" ]
}

# The reaper, run detached: waits for its owner's end, then cleans up after it.
reaper()
{
    local owner=$1 since=$2 cg=$3 sentinel=$4
    while alive "$owner" "$since"; do
        sleep 0.2
    done
    remove_cgroup "$cg" || true
    rm -f "$sentinel"
}

# ---- The namespace's side ------------------------------------------------------

# Runs as PID 1 of the new namespaces: builds the root, then becomes systemd.
namespace_init()
{
    local tag=$1 kesto=$2 sanitizer_env=$3 deb=$4
    set -euo pipefail
    mnt() { mount -t "$1" -o "$2" "$tag" "$3"; }

    if grep -q ' shared:' /proc/self/mountinfo; then
        say "mounts would propagate to the host"
        exit 1
    fi
    # The root: the host's root file system as the lower layer of an overlay
    # whose upper layer lies in a tmpfs.
    mnt tmpfs mode=0700 /mnt
    mkdir /mnt/upper /mnt/work /mnt/root
    mount -t overlay -o lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work "$tag" /mnt/root
    local r=/mnt/root
    # The program is copied in before /tmp is covered, since the build folder
    # may lie below it; the copy goes to the overlay's upper layer only.
    mkdir -p "$r/opt/kesto-build"
    cp "$kesto" "$r/opt/kesto-build/kesto"
    kesto=/opt/kesto-build/kesto
    [ -z "$deb" ] || cp "$deb" "$r/opt/kesto-build/kesto.deb"
    # A machine of its own, where a package's services start when it is
    # installed (a container's policy-rc.d denies that).
    rm -f "$r/usr/sbin/policy-rc.d"
    # So do the suppression files the sanitizer options name.
    local supp
    for supp in $(printf '%s\n' "$sanitizer_env" | grep -o 'suppressions=[^:" ]*' | cut -d= -f2- | sort -u); do
        [ -f "$supp" ] || continue
        mkdir -p "$r/opt/kesto-build$(dirname "$supp")"
        cp "$supp" "$r/opt/kesto-build$supp"
        sanitizer_env=${sanitizer_env//suppressions=$supp/suppressions=/opt/kesto-build$supp}
    done
    mnt tmpfs mode=0755,nosuid,nodev "$r/run"
    mnt tmpfs mode=1777,nosuid,nodev "$r/tmp"
    mnt tmpfs mode=0755 "$r/etc/systemd/system"
    mnt proc nosuid,nodev,noexec "$r/proc"
    mnt sysfs ro,nosuid,nodev,noexec "$r/sys"
    mnt cgroup2 nosuid,nodev,noexec "$r/sys/fs/cgroup"
    local p
    for p in "$r/proc/sys" "$r/proc/sysrq-trigger"; do
        [ -e "$p" ] || continue
        mount --bind "$p" "$p"
        mount -o remount,bind,ro "$p"
    done
    mnt tmpfs mode=0755,nosuid "$r/dev"
    mknod -m 666 "$r/dev/null" c 1 3
    mknod -m 666 "$r/dev/zero" c 1 5
    mknod -m 666 "$r/dev/full" c 1 7
    mknod -m 666 "$r/dev/random" c 1 8
    mknod -m 666 "$r/dev/urandom" c 1 9
    mknod -m 666 "$r/dev/tty" c 5 0
    mkdir "$r/dev/pts" "$r/dev/shm"
    mnt devpts newinstance,ptmxmode=0666,mode=0620,nosuid,noexec "$r/dev/pts"
    ln -s pts/ptmx "$r/dev/ptmx"
    mnt tmpfs mode=1777,nosuid,nodev "$r/dev/shm"
    : >"$r/dev/console"
    : >"$r/dev/kmsg"
    ln -s /proc/self/fd "$r/dev/fd"
    ln -s /proc/self/fd/0 "$r/dev/stdin"
    ln -s /proc/self/fd/1 "$r/dev/stdout"
    ln -s /proc/self/fd/2 "$r/dev/stderr"

    mkdir -p "$r/.oldroot"
    cd "$r"
    pivot_root . .oldroot
    cd /
    umount -l /.oldroot
    rmdir /.oldroot

    # Nothing writable inside but what this function made.
    local line bad=
    while read -r line; do
        local opts=${line#* * * * * } src=${line##* - }
        opts=${opts%% *}
        src=${src#* }
        src=${src%% *}
        case ",$opts," in *,rw,*) [ "$src" = "$tag" ] || bad+="$line"$'\n' ;; esac
    done </proc/self/mountinfo
    if [ -n "$bad" ]; then
        say "writable mounts that are not the test's own:"$'\n'"$bad"
        exit 1
    fi

    # systemd's configuration: nothing starts but what the test asks for.
    : >/etc/fstab
    mkdir -p /etc/systemd/system-generators /etc/systemd/system.conf.d /etc/systemd/journald.conf.d
    local f
    for f in /usr/lib/systemd/system-generators/* /usr/lib/systemd/system-environment-generators/*; do
        [ -e "$f" ] && ln -sf /dev/null "/etc/systemd/${f#/usr/lib/systemd/}"
    done
    mkdir -p /run/systemd/system
    for f in /usr/lib/systemd/system/*; do
        [ -d "$f" ] && continue
        case "${f##*/}" in
            -.slice | system.slice | slices.target | sysinit.target | basic.target | sockets.target | \
            timers.target | paths.target | multi-user.target | shutdown.target | umount.target | final.target | \
            poweroff.target | systemd-poweroff.service | exit.target | systemd-exit.service | \
            systemd-journald.service | systemd-journald.socket | systemd-journald-dev-log.socket) ;;
            *) ln -s /dev/null "/run/systemd/system/${f##*/}" ;;
        esac
    done
    cat >/run/systemd/system/kesto-test.target <<'EOF'
[Unit]
Description=kesto test
Wants=systemd-journald.socket
EOF
    cat >/etc/systemd/system.conf.d/kesto-test.conf <<EOF
[Manager]
ShowStatus=no
RuntimeWatchdogSec=off
RebootWatchdogSec=off
KExecWatchdogSec=off
CtrlAltDelBurstAction=none
DefaultTimeoutStartSec=20s
DefaultTimeoutStopSec=20s
DefaultEnvironment=$sanitizer_env
EOF
    cat >/etc/systemd/journald.conf.d/kesto-test.conf <<'EOF'
[Journal]
Storage=volatile
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
EOF

    # The installation, outside the temporary folder.
    mkdir -p "$INSTALL_DIR/htdocs" "$INSTALL_DIR/cgi-bin"
    cp "$kesto" "$INSTALL_DIR/kesto"
    printf 'kesto under systemd\n' >"$INSTALL_DIR/htdocs/index.html"
    cat >"$INSTALL_DIR/kesto.ini" <<EOF
[kesto]
document_root=$INSTALL_DIR/htdocs
listen_port=$UNIT_PORT
lang=sv
skin=blue
accesslog=$INSTALL_DIR/access.log
cgi_dir=cgi-bin
logout_redirect_url=/logout.html
log=1
auth=0
java=0
[session]
session_size=100
session_timeout=600
[odbcpool]
pool_connect=
pool_size_jdbc=0
[registry]
echo_host=127.0.0.1
registry_host=127.0.0.1
[content_types]
html=text/html
EOF

    # systemd logs to kmsg until its journal runs; what it prints goes to the
    # test's own output.
    exec </dev/null
    exec env -i container=kesto-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        setpriv --bounding-set -sys_module,-sys_time,-sys_rawio,-sys_pacct,-syslog,-wake_alarm,-block_suspend,-audit_control,-audit_write,-audit_read,-mac_admin,-mac_override,-linux_immutable,-bpf,-perfmon \
        "$SYSTEMD" --unit=kesto-test.target --log-level=debug --log-target=journal-or-kmsg --show-status=no
}

# ---- The host's side -------------------------------------------------------------

CGROOT=
TAGS=()

find_cgroup2()
{
    local fs
    for fs in /sys/fs/cgroup/unified /sys/fs/cgroup; do
        if [ "$(stat -f -c %T "$fs" 2>/dev/null)" = cgroup2fs ]; then
            CGROOT=$fs
            return 0
        fi
    done
    return 1
}

preconditions()
{
    [ "$(id -u)" = 0 ] || cannot_run "not root"
    local c
    for c in unshare nsenter setpriv pivot_root mknod stat find; do
        command -v "$c" >/dev/null || cannot_run "no $c"
    done
    [ -x "$SYSTEMD" ] || cannot_run "no $SYSTEMD"
    find_cgroup2 || cannot_run "no cgroup2 file system"
    [ -w "$CGROOT" ] || cannot_run "$CGROOT is not writable"
    unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup --propagation private true 2>/dev/null ||
        cannot_run "unshare cannot make the namespaces"
    [ -x "$KESTO" ] || cannot_run "no kesto program at $KESTO"
}

# Removes what killed runs left behind, should their reapers have died too:
# cgroups named after an owner that no longer runs.
remove_stale()
{
    local cg name owner since rest
    for cg in "$CGROOT"/kesto-test.*; do
        [ -d "$cg" ] || continue
        name=${cg##*/kesto-test.}
        owner=${name%%.*}
        rest=${name#*.}
        since=${rest%%.*}
        alive "$owner" "$since" && continue
        remove_cgroup "$cg" || say "could not remove the stale $cg"
        rm -f "/tmp/kesto-test.$name.sentinel"
    done
}

# The state of the host that a run must not change.
host_state()
{
    # Names, and the times of what is not a folder: systemd-units-load is
    # touched by every "systemd-analyze verify" on the host.
    find /etc/systemd/system /run/systemd -maxdepth 3 ! -name systemd-units-load \
        \( -type d -printf '%p %y\n' -o -printf '%p %y %T@\n' \) 2>/dev/null | sort
    # The package is the inner dpkg's only.
    dpkg-query -W -f='kesto package: ${db:Status-Abbrev}\n' kesto 2>/dev/null || echo "kesto package: none"
    ls -d /lib/systemd/system/kesto-* /opt/kesto 2>/dev/null || true
}

# Boots one systemd; sets CG, INIT (its host process id), UPID and SENTINEL.
boot()
{
    local owner=$BASHPID since id
    since=$(start_time "$owner")
    id="$owner.$since.$RANDOM"
    TAG=kesto-test.$id
    TAGS+=("$TAG")
    CG=$CGROOT/kesto-test.$id
    SENTINEL=/tmp/kesto-test.$id.sentinel
    mkdir "$CG"
    : >"$SENTINEL"
    (setsid bash -c "$(declare -f alive start_time remove_cgroup reaper); reaper $owner $since '$CG' '$SENTINEL'" \
        </dev/null >/dev/null 2>&1 &)

    local sanitizer=
    local v
    for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
        if [ -n "${!v:-}" ]; then sanitizer+=" \"$v=${!v}\""; fi
    done
    # Expanded here: an expansion in the background command would run in a
    # child of its own, taken for unshare's.
    local script
    script="$(declare -f say namespace_init); INSTALL_DIR='$INSTALL_DIR' UNIT_PORT=$UNIT_PORT SYSTEMD='$SYSTEMD'"
    script+=' namespace_init "$@"'
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$CG" \
        setpriv --pdeathsig KILL -- \
        unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup --propagation private \
        bash -c "$script" init "$TAG" "$KESTO" "$sanitizer" "${DEB:-}" </dev/null &
    UPID=$!
    INIT=
    local i
    for i in $(seq 200); do
        if [ "$(cat "/proc/$UPID/comm" 2>/dev/null)" = unshare ]; then
            read -r INIT _ <"/proc/$UPID/task/$UPID/children" || true
        fi
        [ -n "$INIT" ] && break
        running "$UPID" || die "the namespaces did not come up"
        sleep 0.05
    done
    [ -n "$INIT" ] || die "no init process in the namespaces"
    for i in $(seq 200); do
        if [ "$(cat "/proc/$INIT/comm" 2>/dev/null)" = systemd ] &&
            inside systemctl is-active --quiet kesto-test.target 2>/dev/null; then
            return 0
        fi
        running "$UPID" || die "systemd did not boot"
        sleep 0.05
    done
    die "systemd did not reach kesto-test.target"
}

# Runs a command inside, with a clean environment.
inside()
{
    timeout 60 nsenter -t "$INIT" -m -u -i -n -p -C -r -w \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 "$@"
}

# Powers the inner systemd off and removes the cgroup.
teardown()
{
    [ -n "${UPID:-}" ] || return 0
    local i
    if running "$UPID"; then
        kill -s RTMIN+4 "$INIT" 2>/dev/null || true
        for i in $(seq 200); do
            running "$UPID" || break
            sleep 0.05
        done
        if running "$UPID"; then
            say "systemd did not power off: killed"
            kill -KILL "$INIT" 2>/dev/null || true
        fi
    fi
    wait "$UPID" 2>/dev/null || true
    UPID=
    remove_cgroup "$CG" || say "cgroup $CG is left"
}

diagnostics()
{
    [ -n "${UPID:-}" ] && running "$UPID" || return 0
    say "---- journal ----"
    inside journalctl --no-pager -b -o short-monotonic 2>&1 | tail -n 150 >&2 || true
    say "---- console and kmsg ----"
    cat "/proc/$INIT/root/dev/console" "/proc/$INIT/root/dev/kmsg" 2>/dev/null | tail -n 60 >&2 || true
    say "---- kesto's error log ----"
    cat "/proc/$INIT/root/tmp/default.err" 2>/dev/null >&2 || true
}

die()
{
    say "FAIL: $*"
    diagnostics
    exit 1
}

expect_eq()
{
    [ "$2" = "$3" ] || die "$1: expected '$2', got '$3'"
}

property() { inside systemctl show -p "$2" --value "$1"; }

http_get() { inside curl -sS --max-time 5 "http://127.0.0.1:$UNIT_PORT$1"; }

wait_for_http()
{
    local i
    for i in $(seq 100); do
        http_get / >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

# The messages the unit's process sent, as systemd logged them.
notifications()
{
    inside journalctl --no-pager -b -o cat -u "$UNIT" | sed -n 's/.*Got notification message from PID [0-9]* (\(.*\))$/\1/p'
}

# ---- The steps -------------------------------------------------------------------

install_start_stop()
{
    local out
    out=$(inside "$INSTALL_DIR/kesto" -m install) || die "install failed: $out"
    expect_eq "install" "Kesto application server ($UNIT_PORT) installerad." "$out"
    expect_eq "enabled" enabled "$(inside systemctl is-enabled "$UNIT")"
    expect_eq "unit path" "/etc/systemd/system/$UNIT" "$(property "$UNIT" FragmentPath)"

    # start returns once kesto serves: no waiting before the request.
    inside systemctl start "$UNIT" || die "systemctl start failed"
    out=$(http_get /index.html) || die "no HTTP answer right after the start"
    expect_eq "page" "kesto under systemd" "$out"
    expect_eq "status text" Running "$(property "$UNIT" StatusText)"
    inside systemctl status "$UNIT" | grep 'Status: "Running"' >/dev/null || die "systemctl status shows no Running"
    # Room for many connections: the unit's limit of open files, soft and hard
    # (as far as this systemd's own hard limit allows).
    local pid limit
    pid=$(property "$UNIT" MainPID)
    limit=$(ulimit -Hn)
    [ "$limit" = unlimited ] || [ "$limit" -gt 65536 ] && limit=65536
    expect_eq "open files limit" "$limit $limit" \
        "$(inside awk '/^Max open files/ { print $4, $5 }' "/proc/$pid/limits")"

    inside systemctl stop "$UNIT" || die "systemctl stop failed"
    expect_eq "state after stop" inactive "$(property "$UNIT" ActiveState)"
    expect_eq "result after stop" success "$(property "$UNIT" Result)"
    expect_eq "exit status after stop" 0 "$(property "$UNIT" ExecMainStatus)"
    expect_eq "stopped by SIGTERM" 1 "$(inside journalctl --no-pager -b -o cat -u "$UNIT" | grep -c 'Changed running -> stop-sigterm')"
    local expected
    expected=$(printf '%s\n' \
        "STATUS=Start pending, check point 1, EXTEND_TIMEOUT_USEC=3000000" \
        "STATUS=Start pending, check point 2, EXTEND_TIMEOUT_USEC=3000000" \
        "STATUS=Running" \
        "READY=1" \
        "STOPPING=1, STATUS=Stop pending, check point 3, EXTEND_TIMEOUT_USEC=15000000" \
        "STATUS=Stopped")
    expect_eq "notifications" "$expected" "$(notifications)"
}

rename_and_reload()
{
    mv "/proc/$INIT/root$1" "/proc/$INIT/root$1.1"
    inside systemctl reload "$UNIT" || die "systemctl reload failed"
}

# What the package's logrotate file does: rename, then systemctl reload.
logrotate_now() { inside logrotate --force --state /tmp/logrotate.state /etc/logrotate.d/kesto || die "logrotate failed"; }

# The running unit's access log ACCESS_LOG rotated by ROTATE (a function given
# the log's path), then a restart after a crash; the unit runs on.
reload_and_restart()
{
    local log=/proc/$INIT/root$1 rotate=$2 i
    http_get /index.html >/dev/null || die "no answer before the rotation"
    "$rotate" "$1"
    for i in $(seq 100); do
        http_get /after-reload.html >/dev/null 2>&1 || true
        grep -q 'GET /after-reload.html' "$log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q 'GET /after-reload.html' "$log" || die "no line in the reopened access log"
    grep -q 'GET /index.html' "$log.1" || die "the renamed log lost its line"
    ! grep -q 'GET /after-reload.html' "$log.1" || die "a line went to the renamed log after the reload"
    expect_eq "state after reload" active "$(property "$UNIT" ActiveState)"

    local pid
    pid=$(property "$UNIT" MainPID)
    inside kill -SEGV "$pid"
    for i in $(seq 100); do
        [ "$(property "$UNIT" NRestarts)" = 1 ] && wait_for_http && break
        sleep 0.05
    done
    expect_eq "restarts after SIGSEGV" 1 "$(property "$UNIT" NRestarts)"
    [ "$(property "$UNIT" MainPID)" != "$pid" ] || die "the same process after SIGSEGV"
    http_get /index.html >/dev/null || die "no answer after the restart"
}

failed_start()
{
    # Another kesto holds the port.
    inside systemd-run --quiet --unit=kesto-port-holder "$INSTALL_DIR/kesto" -m debug ||
        die "could not start the port holder"
    wait_for_http || die "the port holder does not answer"
    local rc=0
    inside systemctl start "$UNIT" 2>/dev/null || rc=$?
    [ "$rc" != 0 ] || die "systemctl start succeeded with the port taken"
    rc=0
    # Restart=on-failure tries again each second until systemd's start limit
    # (5 starts in 10 s) marks the unit failed; a build whose start takes
    # longer (the sanitizers) never reaches that limit and goes on trying.
    local i state
    for i in $(seq 600); do
        state=$(property "$UNIT" ActiveState)
        [ "$state" = failed ] && break
        # between two tries the last one's result stands
        [ "$i" -gt 200 ] && [ "$(property "$UNIT" SubState)" = auto-restart ] && break
        sleep 0.1
    done
    [ "$(property "$UNIT" NRestarts)" -ge 1 ] || die "the failed start was not tried again"
    expect_eq "result after failed starts" exit-code "$(property "$UNIT" Result)"
    [ "$(property "$UNIT" ExecMainStatus)" != 0 ] || die "a failed start exited 0"
    [ "$state" = failed ] || inside systemctl stop "$UNIT"
    grep -q "Service failed: 4711) WSA Error: Address already in use" "/proc/$INIT/root/tmp/default.err" ||
        die "the reason is not in the error log"
    inside systemctl stop kesto-port-holder.service

    # A failed unit is forgotten once removed, and can be installed again.
    inside "$INSTALL_DIR/kesto" -m remove >/dev/null || die "remove of the failed unit failed"
    inside systemctl status "$UNIT" >/dev/null 2>&1 || rc=$?
    expect_eq "systemctl status after removing the failed unit" 4 "$rc"
    inside "$INSTALL_DIR/kesto" -m install >/dev/null || die "install after remove failed"
}

remove_running()
{
    inside systemctl start "$UNIT" || die "systemctl start failed"
    local out
    out=$(inside "$INSTALL_DIR/kesto" -m remove) || die "remove failed: $out"
    expect_eq "remove" "Kesto application server ($UNIT_PORT) raderad." "$out"
    ! http_get / >/dev/null 2>&1 || die "kesto still answers after remove"
    [ ! -e "/proc/$INIT/root/etc/systemd/system/$UNIT" ] || die "the unit file is left"
    [ ! -L "/proc/$INIT/root/etc/systemd/system/multi-user.target.wants/$UNIT" ] || die "the unit's link is left"
    expect_eq "load state after remove" not-found "$(property "$UNIT" LoadState)"
    local rc=0
    inside systemctl status "$UNIT" >/dev/null 2>&1 || rc=$?
    expect_eq "systemctl status after remove" 4 "$rc"
}

# The package as on a machine without kesto: dpkg installs it, its postinst
# enables and starts the unit, its logrotate file rotates the log and reloads,
# a crash restarts it, an upgrade restarts it; dpkg removes it while it runs,
# then purges it.
package()
{
    local root=/proc/$INIT/root out rc=0
    inside rm -rf "$INSTALL_DIR"
    out=$(inside dpkg -i /opt/kesto-build/kesto.deb 2>&1) || die "dpkg -i failed: $out"
    expect_eq "package's unit path" "/lib/systemd/system/$UNIT" "$(property "$UNIT" FragmentPath)"
    expect_eq "enabled by the package" enabled "$(inside systemctl is-enabled "$UNIT")"
    expect_eq "started by the package" active "$(property "$UNIT" ActiveState)"
    http_get /index.html | grep -q '<h1>kesto runs</h1>' || die "the package's page is not served"
    expect_eq "package's ExecStart" /opt/kesto/kesto "$(property "$UNIT" ExecStart | sed -n 's/^{ path=\([^ ;]*\).*/\1/p')"

    reload_and_restart /var/log/kesto/access.log logrotate_now
    grep -q 'Access log reopened: /var/log/kesto/access.log' "$root/var/log/kesto/kesto.log" ||
        die "kesto's own log in /var/log/kesto lacks the reopening"

    # Installed again, as an upgrade is: the postinst restarts the enabled unit.
    local pid
    pid=$(property "$UNIT" MainPID)
    out=$(inside dpkg -i /opt/kesto-build/kesto.deb 2>&1) || die "dpkg -i over the package failed: $out"
    expect_eq "active after the upgrade" active "$(property "$UNIT" ActiveState)"
    expect_eq "enabled after the upgrade" enabled "$(inside systemctl is-enabled "$UNIT")"
    [ "$(property "$UNIT" MainPID)" != "$pid" ] || die "the upgrade did not restart kesto"
    http_get /index.html >/dev/null || die "no answer after the upgrade"

    out=$(inside dpkg -r kesto 2>&1) || die "dpkg -r failed: $out"
    ! http_get / >/dev/null 2>&1 || die "kesto still answers after dpkg -r"
    expect_eq "load state after dpkg -r" not-found "$(property "$UNIT" LoadState)"
    [ ! -e "$root/etc/systemd/system/multi-user.target.wants/$UNIT" ] || die "dpkg -r left the enable link"
    [ ! -e "$root/opt/kesto/kesto" ] || die "dpkg -r left the program"
    [ -f "$root/opt/kesto/kesto.ini" ] || die "dpkg -r removed the settings"
    inside systemctl status "$UNIT" >/dev/null 2>&1 || rc=$?
    expect_eq "systemctl status after dpkg -r" 4 "$rc"

    out=$(inside dpkg --purge kesto 2>&1) || die "dpkg --purge failed: $out"
    local left
    for left in /opt/kesto /var/log/kesto /etc/logrotate.d/kesto; do
        [ ! -e "$root$left" ] || die "dpkg --purge left $left"
    done
    expect_eq "package status after purge" "" "$(inside dpkg-query -W -f='${db:Status-Abbrev}' kesto 2>/dev/null || true)"
}

# A run killed half-way leaves nothing: its reaper cleans up after it.
killed_run()
{
    local line victim
    exec {vfd}< <(exec bash "$0" --killed-run "$KESTO")
    victim=$!
    read -r -t 30 -u "$vfd" line || die "the run to be killed did not come up"
    local tag cg init since sentinel
    read -r tag cg init since sentinel <<<"$line"
    TAGS+=("$tag")
    alive "$init" "$since" || die "the run to be killed has no systemd"
    kill -KILL "$victim"
    exec {vfd}<&-
    local i
    for i in $(seq 200); do
        [ ! -e "$cg" ] && [ ! -e "$sentinel" ] && ! alive "$init" "$since" && break
        sleep 0.05
    done
    ! alive "$init" "$since" || die "the killed run's systemd still runs"
    [ ! -e "$cg" ] || die "the killed run's cgroup is left"
    [ ! -e "$sentinel" ] || die "the killed run's sentinel is left"
}

check_host()
{
    local tag
    for tag in "${TAGS[@]}"; do
        ! grep -qF "$tag" /proc/self/mountinfo || die "a mount of $tag reached the host"
    done
    local now
    now=$(host_state)
    [ "$now" = "$1" ] || die "the host's unit folders changed:"$'\n'"$(diff <(echo "$1") <(echo "$now"))"
}

main()
{
    KESTO=$(readlink -f "$1")
    local debs=("$2"/kesto_*.deb)
    [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || die "not one kesto_*.deb in $2: ${debs[*]}"
    DEB=$(readlink -f "${debs[0]}")
    preconditions
    remove_stale
    local before
    before=$(host_state)
    trap 'teardown; rm -f "${SENTINEL:-}"' EXIT
    trap 'exit 1' INT TERM HUP

    boot
    [ -e "$SENTINEL" ] || die "no sentinel"
    install_start_stop
    inside systemctl start "$UNIT" || die "systemctl start failed"
    reload_and_restart "$INSTALL_DIR/access.log" rename_and_reload
    inside systemctl stop "$UNIT" || die "systemctl stop failed"
    failed_start
    remove_running
    package
    teardown
    [ -e "$SENTINEL" ] || die "the host's /tmp lost a file"
    rm -f "$SENTINEL"
    [ ! -e "$CG" ] || die "the cgroup is left"

    killed_run
    check_host "$before"
    say "systemd test passed"
}

# The run the test kills: boots, installs and starts kesto, says where it is.
killed_run_main()
{
    KESTO=$1
    find_cgroup2
    boot
    inside "$INSTALL_DIR/kesto" -m install >/dev/null
    inside systemctl start "$UNIT"
    echo "$TAG $CG $INIT $(start_time "$INIT") $SENTINEL"
    exec sleep 60
}

if [ "${1:-}" = --killed-run ]; then
    killed_run_main "$2"
else
    main "${1:?usage: zz_systemd_test.sh KESTO_BINARY PACKAGE_DIR}" "${2:?usage: zz_systemd_test.sh KESTO_BINARY PACKAGE_DIR}"
fi
