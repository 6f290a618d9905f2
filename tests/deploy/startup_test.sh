#!/bin/sh
# The board's init script, run by SHELL (sh, or busybox sh) against stand-in servers: a server
# that ends at once is started again after pauses that double up to a minute; one that ran a
# whole session is started again at once; stop ends the loop and the server. The pauses are
# recorded by a stand-in sleep, so nothing waits for them.
#
#   startup_test.sh TEMPLATE SHELL...
set -eu
template=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL ($shell, $case): $*" >&2
    failures=$((failures + 1))
}

# The init script with a stand-in server and its pid file in the work directory.
make_script() {
    sed -e "s|@K5_SERVER_PROGRAM@|$work/server|" -e "s|^PIDFILE=.*|PIDFILE=$work/loop.pid|" \
        -e "s|^CONSOLE=.*|CONSOLE=$work/console|" "$template" >"$work/init"
}

# Whether a process runs (a zombie whose parent has gone does not).
alive() {
    kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Waits up to ten seconds for the loop of the pid file to end.
wait_loop_end() {
    pid=$(cat "$work/loop.pid")
    for _ in $(seq 200); do
        alive "$pid" || return 0
        /bin/sleep 0.05
    done
    kill "$pid" 2>/dev/null
    return 1
}

stand_in() { # NAME BODY: a program on the PATH of the script
    printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}

for shell in "$@"; do
    rm -rf "${work:?}"/*
    mkdir "$work/bin"
    make_script
    : >"$work/console"

    case="quick exits back off"
    # The eighth pause ends the loop.
    stand_in sleep "echo \"\$1\" >>'$work/pauses'
[ \$(wc -l <'$work/pauses') -lt 8 ] || kill \$(cat '$work/loop.pid')"
    printf '#!/bin/sh\necho run >>"%s/runs"\n' "$work" >"$work/server"
    chmod +x "$work/server"
    PATH="$work/bin:$PATH" $shell "$work/init" start >/dev/null
    wait_loop_end || fail "the loop did not end"
    got=$(tr '\n' ' ' <"$work/pauses")
    [ "$got" = "1 2 4 8 16 32 60 60 " ] || fail "pauses: $got"
    [ "$(wc -l <"$work/runs")" -eq 8 ] || fail "runs: $(wc -l <"$work/runs")"
    grep -q "k5_server ended at once; starting it again in 1 s" "$work/console" || fail "no message"

    case="a whole session restarts at once"
    # The last loop may stay a zombie for a while where nothing reaps orphans at once.
    rm -f "$work/pauses" "$work/runs" "$work/loop.pid"
    # Each reading of the clock is ten seconds after the one before; the third run ends the loop.
    stand_in date "n=\$(cat '$work/clock' 2>/dev/null || echo 1000)
echo \$((n + 10)) >'$work/clock'
echo \$n"
    printf '#!/bin/sh\necho run >>"%s/runs"\n[ $(wc -l <"%s/runs") -lt 3 ] || kill $(cat "%s/loop.pid")\n' \
        "$work" "$work" "$work" >"$work/server"
    PATH="$work/bin:$PATH" $shell "$work/init" start >/dev/null
    wait_loop_end || fail "the loop did not end"
    [ ! -e "$work/pauses" ] || fail "paused: $(tr '\n' ' ' <"$work/pauses")"
    [ "$(wc -l <"$work/runs")" -eq 3 ] || fail "runs: $(wc -l <"$work/runs")"

    case="stop ends the loop and the server"
    rm -f "$work/bin/date" "$work/bin/sleep" "$work/loop.pid"
    printf '#!/bin/sh\necho $$ >"%s/server.pid"\nexec /bin/sleep 30\n' "$work" >"$work/server"
    out=$($shell "$work/init" start)
    [ "$out" = "k5_server: started" ] || fail "start said: $out"
    for _ in $(seq 200); do
        [ -s "$work/server.pid" ] && break
        /bin/sleep 0.05
    done
    server=$(cat "$work/server.pid")
    out=$($shell "$work/init" start)
    [ "$out" = "k5_server: already running" ] || fail "second start said: $out"
    $shell "$work/init" status >/dev/null || fail "status while running"
    loop=$(cat "$work/loop.pid")
    $shell "$work/init" stop >/dev/null
    gone=no
    for _ in $(seq 200); do
        if ! alive "$server" && ! alive "$loop"; then
            gone=yes
            break
        fi
        /bin/sleep 0.05
    done
    [ "$gone" = yes ] || { fail "still running"; kill "$server" "$loop" 2>/dev/null || true; }
    rc=0
    $shell "$work/init" status >/dev/null || rc=$?
    [ "$rc" -eq 3 ] || fail "status after stop: $rc"
done

[ "$failures" -eq 0 ] && echo "every case passed in: $*"
exit "$failures"
