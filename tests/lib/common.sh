# shellcheck shell=bash
# What the shell tests share, sourced by them: Debian's Python, one way to wait, the
# processes a test starts and the folders it makes (all gone at its end, also when it
# fails), servers on ports of the system's choice, a Mosquitto with a password file,
# and a test authority.

# Debian's Python: its paho-mqtt is the one the MQTT tests' clients use.
python=/usr/bin/python3

# ---- Waiting

# wait_for SECONDS COMMAND...: true once COMMAND is, false if it is not within SECONDS.
wait_for() {
    local until=$((SECONDS + $1))
    shift
    while ! "$@"; do
        [ $SECONDS -ge $until ] && return 1
        sleep 0.1
    done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# Counted at every look: a count in the wait's own arguments is taken once, before it.
at_least() { [ "$(lines "$1")" -ge "$2" ]; }
# A CSV file's rows, its heading aside.
rows() { if [ -f "$1" ]; then echo $(($(wc -l <"$1") - 1)); else echo 0; fi; }
rows_at_least() { [ "$(rows "$1")" -ge "$2" ]; }

# journal_drained JOURNAL: every frame of the decoder's journal marked by each output
# it names (sent, refused or dropped): the decoder sends nothing more of them.
journal_drained() {
    [ -f "$1" ] && awk '$1 == "F" { wanted += NF == 6 ? split($5, names, ",") : 1 }
        $1 ~ /^[SRD]$/ { marked++ } END { exit !(marked >= wanted) }' "$1"
}

# ---- What a test starts and makes, all gone at its end

pids=()
groups=()
made=()
cleanup_steps=()
keep_variable=
# spawn COMMAND...: runs COMMAND in the background, stopped at the end ($! is its id).
spawn() {
    "$@" &
    pids+=($!)
}
# at_cleanup COMMAND: run at the end, once the processes started are killed, before
# the test waits for its children and the folders go (an engine's end, an unmount, a
# setting taken back).
at_cleanup() { cleanup_steps+=("$1"); }
# test_folder VARIABLE NAME [BASE]: a folder of the test's own in BASE (memory if it
# can, else TMPDIR), removed at the end.
test_folder() {
    local -n into=$1
    local base=${3:-/dev/shm}
    [ -w "$base" ] || base=${TMPDIR:-/tmp}
    into=$(mktemp -d "$base/$2.XXXXXX")
    made+=("$into")
}
# test_work NAME [KEEP_VARIABLE [BASE]]: makes $work; when KEEP_VARIABLE is set (and
# not 0), the folders are kept for a look after the run.
test_work() {
    test_folder work "$1" "${3:-}"
    keep_variable=${2:-}
}
cleanup() {
    set +e  # every step, whichever fails
    local group pid step
    for group in "${groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null; done
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for step in "${cleanup_steps[@]}"; do eval "$step"; done
    wait 2>/dev/null
    if [ -n "$keep_variable" ] && [ -n "${!keep_variable:-}" ] && [ "${!keep_variable}" != 0 ]; then
        echo "kept: ${made[*]}"
    elif [ ${#made[@]} -gt 0 ]; then
        rm -rf "${made[@]}"
    fi
}
trap cleanup EXIT

# ---- Checks

passed=0
failed=0
check() {  # check NAME COMMAND...
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok: $name"
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
    fi
}
# The counts, and the test's status.
checks_done() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# ---- Servers and their ports

# serve VARIABLE PORT_FILE COMMAND...: starts a server that listens on a port of the
# system's choice and writes it to PORT_FILE (the test's Python servers do, through
# tests/lib/ports.py); VARIABLE is that port once it listens. False if the server
# ended or wrote none within 20 s.
serve() {
    local -n port_into=$1
    local file=$2
    shift 2
    rm -f "$file"
    spawn "$@"
    local pid=$!
    served() { [ -s "$1" ] || ! kill -0 "$2" 2>/dev/null; }
    wait_for 20 served "$file" "$pid" && [ -s "$file" ] || return 1
    port_into=$(cat "$file")
}

# unused_port: a port no one listens on now. Only for servers that are given theirs
# (Mosquitto 2 takes port 0 for a Unix socket; InfluxDB and VictoriaMetrics are told
# an address): another program may take it before the server does, so their starts
# go through on_unused_ports, which tries again.
unused_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# on_unused_ports VARIABLE... -- COMMAND...: gives each VARIABLE an unused port and
# runs COMMAND, which starts the server on them and is false if it did not start (a
# port taken meanwhile); tried with new ports five times.
on_unused_ports() {
    local names=()
    while [ "$1" != -- ]; do names+=("$1"); shift; done
    shift
    local name
    for _ in 1 2 3 4 5; do
        for name in "${names[@]}"; do printf -v "$name" %s "$(unused_port)"; done
        "$@" && return 0
    done
    return 1
}

# ---- Mosquitto

# broker_users FILE USER:PASSWORD...: a password file with these users.
broker_users() {
    local file=$1 create=-c user
    shift
    for user in "$@"; do
        mosquitto_passwd -b $create "$file" "${user%%:*}" "${user#*:}"
        create=
    done
}
# broker_config FILE PORT PASSWORDS [LINE...]: a broker on loopback at PORT, its log
# in FILE.log, whose clients must give a password of the file PASSWORDS ("-" lets
# anyone in); the LINEs come after the listener (persistence, more listeners).
broker_config() {
    local file=$1 port=$2 passwords=$3
    shift 3
    {
        echo "per_listener_settings false"
        echo "user $(id -un)"
        if [ "$passwords" = - ]; then
            echo "allow_anonymous true"
        else
            echo "allow_anonymous false"
            echo "password_file $passwords"
        fi
        echo "log_dest file $file.log"
        echo "listener $port 127.0.0.1"
        printf '%s\n' "$@"
    } >"$file"
}
# broker_start CONFIG [PID_VARIABLE]: starts Mosquitto with a file broker_config
# wrote, its process id in PID_VARIABLE (broker_pid); true once it runs, its
# listeners open. It says so in its log, or ends when one cannot be opened (a port
# another program took).
broker_start() {
    local -n started_pid=${2:-broker_pid}
    local log=$1.log before
    before=$(grep -cs ' running$' "$log")
    spawn mosquitto -c "$1"
    started_pid=$!
    broker_settled() { [ "$(grep -cs ' running$' "$1")" -gt "$2" ] 2>/dev/null || ! kill -0 "$3" 2>/dev/null; }
    wait_for 20 broker_settled "$log" "${before:-0}" "$started_pid" && kill -0 "$started_pid" 2>/dev/null
}
# broker_stop [PID_VARIABLE]: a clean stop, its persistence written.
broker_stop() {
    local -n stopped_pid=${1:-broker_pid}
    kill -TERM "$stopped_pid" 2>/dev/null
    wait "$stopped_pid" 2>/dev/null
    stopped_pid=
}

# ---- A test authority

# test_authority FOLDER NAME: FOLDER/ca.pem (key ca.key), an authority called NAME,
# and FOLDER/server.pem (server.key, request server.csr) it signed for localhost and
# 127.0.0.1, with those extensions in FOLDER/ext.cnf. Windows takes a certificate
# only with its use said: an authority's, a server's.
test_authority() {
    local dir=$1
    mkdir -p "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
        -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
        >"$dir/ext.cnf"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
        -out "$dir/server.pem" -days 2 -extfile "$dir/ext.cnf" 2>/dev/null
}
