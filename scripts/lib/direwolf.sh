# Dire Wolf as a local packet engine fed with generated audio, for the demo and the
# end-to-end test. Source it; it keeps its state in dw_* variables.

# A free TCP port for Dire Wolf's AGWPE server; it takes only ports below 49152.
dw_free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 20000))
    if ! ss -Htln "sport = :$port" | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# dw_start FOLDER PORT [KISS_PORT]: starts Dire Wolf serving AGWPE on PORT (and KISS
# on KISS_PORT), reading 48 kHz audio from a pipe that dw_send feeds, and waits until
# it accepts clients.
dw_start() {
  dw_dir=$1
  dw_port=$2
  dw_kiss_port=${3:-0}
  mkdir -p "$dw_dir"
  cat >"$dw_dir/direwolf.conf" <<CONF
ADEVICE stdin null
ACHANNELS 1
CHANNEL 0
MODEM 1200
AGWPORT $dw_port
KISSPORT $dw_kiss_port
CONF
  rm -f "$dw_dir/audio"
  mkfifo "$dw_dir/audio"
  # Held open read-write so that opening it never blocks; closing it ends the input.
  exec {dw_fd}<>"$dw_dir/audio"
  # -d a logs the AGWPE requests, which dw_wait_request looks for.
  direwolf -c "$dw_dir/direwolf.conf" -r 48000 -t 0 -d a - <"$dw_dir/audio" >"$dw_dir/direwolf.log" 2>&1 {dw_fd}>&- &
  dw_pid=$!
  local waited=0
  until grep -q "Ready to accept AGW client application 0 on port $dw_port" "$dw_dir/direwolf.log" 2>/dev/null &&
    { [ "$dw_kiss_port" = 0 ] ||
      grep -q "Ready to accept KISS TCP client application 0 on port $dw_kiss_port" "$dw_dir/direwolf.log"; }; do
    # It goes on without a port another program holds: that is a failed start too.
    if ! kill -0 "$dw_pid" 2>/dev/null || [ $waited -ge 200 ] || grep -q "^Bind failed" "$dw_dir/direwolf.log"; then
      echo "Dire Wolf did not start; its log:" >&2
      cat "$dw_dir/direwolf.log" >&2
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}

# dw_start_free FOLDER [kiss]: dw_start on a free port (and a free KISS port), kept in
# dw_port (dw_kiss_port). Dire Wolf takes no port of the system's choice: one that
# another program took meanwhile is tried again with others.
dw_start_free() {
  local agw kiss=0
  for _ in 1 2 3 4 5; do
    agw=$(dw_free_port) || return 1
    if [ "${2:-}" = kiss ]; then
      kiss=$(dw_free_port) || return 1
      [ "$kiss" = "$agw" ] && continue
    fi
    dw_start "$1" "$agw" "$kiss" && return 0
    dw_stop
  done
  return 1
}

# Waits until a client's raw-frame request has reached Dire Wolf: it reads audio faster
# than real time, so audio played before that is decoded for nobody.
dw_wait_request() {
  for _ in $(seq 300); do
    grep -q "Activate reception of Frames in raw format" "$dw_dir/direwolf.log" && return 0
    sleep 0.05
  done
  echo "Dire Wolf got no raw-frame request" >&2
  return 1
}

# dw_wait_kiss_clients N: waits until N KISS clients are attached; as with AGWPE,
# audio played before that is decoded for nobody.
dw_wait_kiss_clients() {
  for _ in $(seq 300); do
    [ "$(grep -c "Attached to KISS TCP client application" "$dw_dir/direwolf.log")" -ge "$1" ] && return 0
    sleep 0.05
  done
  echo "Dire Wolf has fewer than $1 KISS clients" >&2
  return 1
}

# Runs a command in the background without the audio pipe, whose write end must stay
# with this shell alone for Dire Wolf to see the end of its input.
dw_spawn() {
  if [ -n "${dw_fd:-}" ]; then
    ( exec {dw_fd}>&-; exec "$@" ) &
  else
    "$@" &
  fi
}

# dw_send FILE: modulates the packets of FILE (one per line, monitor format) and plays
# them to Dire Wolf, followed by a second of silence that flushes its demodulator.
dw_send() {
  local wav="$dw_dir/send.wav"
  gen_packets -r 48000 -o "$wav" "$1" >/dev/null
  { tail -c +45 "$wav"; head -c 96000 /dev/zero; } >&"$dw_fd"
}

# Ends Dire Wolf's input, so that it exits as it does at the end of a recording, and
# waits for it (ten seconds at most).
dw_stop() {
  [ -n "${dw_fd:-}" ] && exec {dw_fd}>&-
  dw_fd=
  if [ -n "${dw_pid:-}" ]; then
    local state
    for _ in $(seq 100); do
      state=$(ps -o stat= -p "$dw_pid" 2>/dev/null || true)
      case "$state" in "" | Z*) break ;; esac
      sleep 0.1
    done
    kill "$dw_pid" 2>/dev/null || true
    wait "$dw_pid" 2>/dev/null || true
  fi
  dw_pid=
}
