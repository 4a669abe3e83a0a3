#!/bin/bash
# The shell tests' library itself: a server's port read back from its file, a start
# on a taken port tried again on another, Mosquitto's failed start seen at once, the
# cleanup stopping what a failed test started and removing what it made, the journal
# read as drained only once every output marked every frame, and the test authority
# trusted for localhost and 127.0.0.1.
#
# Usage: lib_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
test_work lib-test

# ---- A server on a port of the system's choice.
serve engine_port "$work/engine.port" "$python" "$here/../sids/engine.py" kiss "$work/engine.port" 1 1
check "a server's port read back from its file" bash -c "[[ '$engine_port' =~ ^[0-9]+$ ]]"
check "the server listens there" listening "$engine_port"
began=$SECONDS
serve never "$work/never.port" false
ended=$?
check "a server that ends without a port fails its start at once" bash -c "[ $ended -ne 0 ] && [ $((SECONDS - began)) -lt 5 ]"

# ---- A port taken between the choice and the start: tried again on another.
serve held "$work/held.port" "$python" "$here/../sids/engine.py" kiss "$work/held.port" 1 1
# The first port handed out is one a server holds already.
unused_port() {
    if [ ! -e "$work/handed" ]; then
        touch "$work/handed"
        echo "$held"
    else
        "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
    fi
}
tries=0
broker() {
    tries=$((tries + 1))
    broker_config "$work/broker-$tries.conf" "$port" -
    broker_start "$work/broker-$tries.conf"
}
began=$SECONDS
on_unused_ports port -- broker
started=$?
check "Mosquitto on a taken port fails at once, and starts on the next" \
    bash -c "[ $started -eq 0 ] && [ $tries -eq 2 ] && [ '$port' != '$held' ] && [ $((SECONDS - began)) -lt 15 ]"
check "the broker started listens" listening "$port"
check "the taken port's broker said why" grep -q "Address already in use" "$work/broker-1.conf.log"

# ---- The cleanup of a test that fails, under set -e too.
for mode in plain errexit; do
    case_dir=$work/$mode
    mkdir -p "$case_dir"
    TMPDIR=$case_dir bash -c "
        [ $mode = errexit ] && set -e
        source '$here/common.sh'
        test_work failing '' '$case_dir'
        echo \"\$work\" > '$case_dir/work'
        spawn true
        wait \$!  # gone already: stopping it fails, and the cleanup goes on
        spawn sleep 600
        echo \$! > '$case_dir/pid'
        at_cleanup 'touch $case_dir/step'
        false
        exit 1" >/dev/null 2>&1
    status=$?
    pid=$(cat "$case_dir/pid")
    check "$mode: the failed test's status kept" [ "$status" -ne 0 ]
    check "$mode: what it started is stopped" bash -c "! kill -0 $pid 2>/dev/null"
    check "$mode: what it made is removed" bash -c "[ -n \"\$(cat '$case_dir/work')\" ] && [ ! -e \"\$(cat '$case_dir/work')\" ]"
    check "$mode: its own step ran" test -e "$case_dir/step"
done
kept=$work/kept
mkdir -p "$kept"
KEEP_IT=1 bash -c "source '$here/common.sh'; test_work kept KEEP_IT '$kept'; echo \"\$work\" > '$kept/work'" >/dev/null
check "a folder kept when asked" test -d "$(cat "$kept/work")"

# ---- A journal drained: every output that a frame names has marked it.
journal_case() {  # journal_case EXPECTED LINE...: true when journal_drained says EXPECTED
    local expected=$1
    shift
    printf '%s\n' "$@" > "$work/journal"
    if journal_drained "$work/journal"; then [ "$expected" = drained ]; else [ "$expected" = waiting ]; fi
}
check "a frame for two outputs, one mark" journal_case waiting "F 1 1 AA share,history 1" "S share 1 2"
check "a frame for two outputs, both marks" journal_case drained "F 1 1 AA share,history 1" "S share 1 2" "S history 1 3"
check "refused and dropped are marks too" journal_case drained "F 1 1 AA mqtt 1" "F 2 1 BB mqtt 1" "R mqtt 1 2" "D mqtt 2 3"
check "an older outbox's frame and mark" journal_case drained "F 1 1 AA 1" "S 1 2"
check "a compacted journal" journal_case drained "N 18 1"
rm -f "$work/journal"
check "no journal yet" bash -c "source '$here/common.sh'; trap - EXIT; ! journal_drained '$work/journal'"

# ---- Waiting.
began=$SECONDS
wait_for 1 false
waited=$?
check "a wait for what never comes ends false after its time" bash -c "[ $waited -ne 0 ] && [ $((SECONDS - began)) -lt 4 ]"
check "a wait for what is there ends at once" wait_for 0 true

# ---- The test authority.
test_authority "$work/tls" "Library test authority"
check "the server's certificate is trusted through the authority, for a server" \
    openssl verify -purpose sslserver -CAfile "$work/tls/ca.pem" "$work/tls/server.pem"
check "for localhost and 127.0.0.1" bash -c "openssl x509 -in '$work/tls/server.pem' -noout -ext subjectAltName |
    grep -q 'DNS:localhost, IP Address:127.0.0.1'"

checks_done
