# gr-satellites as an independent demodulator and KISS TCP server fed with generated
# audio, for the end-to-end tests. Source it; it keeps its state in gs_* variables.

# The QX7T satellite file that ships in docs/: the tests demodulate with what operators use.
gs_satellite=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd)/qx7t.yml

# gs_start FOLDER PORT: starts gr-satellites with the QX7T satellite file (AFSK 1200
# AX.25) reading raw 16-bit 48 kHz audio from a pipe that gs_send feeds and serving
# KISS on PORT, and waits until it listens. Its server does not wait for clients:
# connect them before sending.
gs_start() {
  gs_dir=$1
  gs_port=$2
  mkdir -p "$gs_dir/home"
  rm -f "$gs_dir/audio"
  mkfifo "$gs_dir/audio"
  # Held open read-write so that opening it never blocks; closing it ends the input.
  exec {gs_fd}<>"$gs_dir/audio"
  # It must run under Debian's Python, and writes its settings under HOME.
  HOME="$gs_dir/home" /usr/bin/python3 /usr/bin/gr_satellites "$gs_satellite" \
    --rawint16 "$gs_dir/audio" --samp_rate 48000 \
    --kiss_server "$gs_port" --kiss_server_address 127.0.0.1 \
    </dev/null >"$gs_dir/gr_satellites.log" 2>&1 {gs_fd}>&- &
  gs_pid=$!
  local waited=0
  until ss -Htln "sport = :$gs_port" | grep -q .; do
    if ! kill -0 "$gs_pid" 2>/dev/null || [ $waited -ge 600 ]; then
      echo "gr-satellites did not start; its log:" >&2
      cat "$gs_dir/gr_satellites.log" >&2
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}

# gs_start_free FOLDER: gs_start on a free port (dw_free_port, of direwolf.sh), kept
# in gs_port; one that another program took meanwhile is tried again with another.
gs_start_free() {
  for _ in 1 2 3 4 5; do
    gs_start "$1" "$(dw_free_port)" && return 0
    gs_stop
  done
  return 1
}

# gs_clients N: waits until N clients are connected to the KISS server.
gs_clients() {
  for _ in $(seq 200); do
    [ "$(ss -Htn state established "sport = :$gs_port" | wc -l)" -ge "$1" ] && return 0
    sleep 0.05
  done
  echo "gr-satellites has fewer than $1 KISS clients" >&2
  return 1
}

# Runs a command in the background without the audio pipe, whose write end must stay
# with this shell alone for gr-satellites to see the end of its input.
gs_spawn() {
  if [ -n "${gs_fd:-}" ]; then
    ( exec {gs_fd}>&-; exec "$@" ) &
  else
    "$@" &
  fi
}

# gs_send FILE: modulates the packets of FILE (one per line, monitor format) and plays
# them to gr-satellites as raw samples, followed by a second of silence: its
# demodulator needs some after the last frame.
gs_send() {
  local wav="$gs_dir/send.wav"
  gen_packets -r 48000 -o "$wav" "$1" >/dev/null
  { tail -c +45 "$wav"; head -c 96000 /dev/zero; } >&"$gs_fd"
}

# Ends gr-satellites' input, so that it exits and closes its clients, and waits for
# it (thirty seconds at most).
gs_stop() {
  [ -n "${gs_fd:-}" ] && exec {gs_fd}>&-
  gs_fd=
  if [ -n "${gs_pid:-}" ]; then
    local state
    for _ in $(seq 300); do
      state=$(ps -o stat= -p "$gs_pid" 2>/dev/null || true)
      case "$state" in "" | Z*) break ;; esac
      sleep 0.1
    done
    kill "$gs_pid" 2>/dev/null || true
    wait "$gs_pid" 2>/dev/null || true
  fi
  gs_pid=
}
