#!/bin/bash
# The collector against a Mosquitto broker of the test's own, on loopback with a
# password file and persistence: stations' copies of the same frames in every order
# merged once with the earliest time, every copy in the stations file, each station's
# counts and its retained online/offline state in the status file and metrics; a rogue
# publisher's messages said and counted, never kept; a second collector in the same
# folder refused; a real station's burst through two SIGKILLs of the collector, each
# frame kept once; the journal kept short through a long burst; three real stations
# with overlapping passes; a station behind a bridged broker that stops and starts.
#
# Usage: collector_test.sh DECODER [FRAMES]
set -u
decoder=$(realpath "$1")
frames=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
sids=$here/../sids
source "$here/../lib/common.sh"
export DECODER_SHARE_BACKOFF_MS=300 DECODER_CLOCK_TRUSTED=1
# The journal is rewritten past this many lines, even while frames keep coming.
journal_bound=200
export DECODER_COLLECTOR_JOURNAL_LINES=$journal_bound

test_work collector-test COLLECTOR_TEST_KEEP
# The history's and stations file's whole rows, their heading aside: a kill may leave
# one torn on a line of its own.
rows() { "$python" "$here/check_rows.py" count "$1"; }
at_least() { [ "$(rows "$1")" -ge "$2" ]; }

broker_users "$work/passwords" station:s3cret collector:c0llect
mkdir -p "$work/db"
first_broker() {
    broker_config "$work/mosquitto.conf" "$port" "$work/passwords" "persistence true" "persistence_location $work/db/" \
        "autosave_interval 60" "max_queued_messages 0"
    broker_start "$work/mosquitto.conf"
}
on_unused_ports port -- first_broker ||
    { echo "FAILED: the broker does not start"; cat "$work/mosquitto.conf.log"; exit 1; }

mkdir -p "$work/collector"
collector_pid=
run_collector() {  # run_collector LOG
    (cd "$work/collector" && DECODER_MQTT_PASSWORD=c0llect exec "$decoder" --mqtt-source "mqtt://collector@127.0.0.1:$port" \
        --history history.csv --stations stations.csv --status status.json --metrics metrics.prom > "$1" 2>&1) &
    collector_pid=$!
    pids+=("$collector_pid")
}
publish() { "$python" "$here/publish.py" "$port" station s3cret; }
history=$work/collector/history.csv
stations=$work/collector/stations.csv

# Stations' states kept by the broker before the collector first comes.
publish <<LINES
retain qx7t/station1/status	online
retain qx7t/station2/status	offline
LINES
run_collector "$work/run1.txt"
wait_for 60 grep -qs "^Collecting from mqtt://collector@127.0.0.1:$port, topics qx7t/+/frame and /status" "$work/run1.txt" ||
    { echo "FAILED: the collector does not subscribe"; cat "$work/run1.txt"; exit 1; }

# Copies of five frames from three stations, in every order; the last one's second
# copy comes after its hold, a late repeat. A copy without a time is merged by its
# arrival: the others' times are within the window of now.
T=$(date -u -d '-1 min' +%Y-%m-%dT%H:%M)
publish <<LINES
qx7t/station1/frame	frame alpha ${T}:00.500Z 100001
qx7t/station2/frame	frame bravo ${T}:00.200Z 100001
qx7t/station3/frame	frame charlie ${T}:00.900Z 100001
qx7t/station3/frame	frame charlie ${T}:10.100Z 100002
qx7t/station1/frame	frame alpha ${T}:10.000Z 100002
qx7t/station2/frame	frame bravo ${T}:20.000Z 100003
qx7t/station1/frame	frame alpha null 100004
qx7t/station2/frame	frame bravo ${T}:30.000Z 100004
qx7t/station1/frame	frame alpha ${T}:40.000Z 100005
qx7t/rogue/frame	this is no JSON
qx7t/rogue/frame	{"station": "mallory"}
qx7t/other/frame	{"station": "mallory", "frame": "ZZ"}
sleep 5
qx7t/station2/frame	frame bravo ${T}:39.000Z 100005
LINES
# The late copy is the last message published: once it is in the stations file, the
# collector has taken every message before it.
wait_for 60 at_least "$stations" 10
wait_for 60 at_least "$history" 5
hex() { "$python" "$sids/frame_hex.py" "$1"; }
expected_history=$(printf '%s\t%s\n' "${T}:00.200Z" "$(hex 100001)" "${T}:10.000Z" "$(hex 100002)" \
    "${T}:20.000Z" "$(hex 100003)" "${T}:30.000Z" "$(hex 100004)" "${T}:40.000Z" "$(hex 100005)")
check "each frame once, with the earliest time any station gives" \
    diff <(echo "$expected_history") <("$python" "$here/check_rows.py" history "$history")
expected_stations=$(cat <<ROWS
${T}:00.200Z	alpha	${T}:00.500Z	no	$(hex 100001)
${T}:00.200Z	bravo	${T}:00.200Z	yes	$(hex 100001)
${T}:00.200Z	charlie	${T}:00.900Z	no	$(hex 100001)
${T}:10.000Z	charlie	${T}:10.100Z	no	$(hex 100002)
${T}:10.000Z	alpha	${T}:10.000Z	yes	$(hex 100002)
${T}:20.000Z	bravo	${T}:20.000Z	yes	$(hex 100003)
${T}:30.000Z	alpha		no	$(hex 100004)
${T}:30.000Z	bravo	${T}:30.000Z	yes	$(hex 100004)
${T}:40.000Z	alpha	${T}:40.000Z	yes	$(hex 100005)
${T}:40.000Z	bravo	${T}:39.000Z	no	$(hex 100005)
ROWS
)
check "every station's copy in the stations file, late ones too" \
    diff <(echo "$expected_stations") <("$python" "$here/check_rows.py" stations "$stations")
check "the stations file's heading" bash -c "head -1 '$stations' | grep -qx 'frame_time,station,station_time,first,frame'"
check "a rogue topic's bad messages said once, with the reason" \
    bash -c "[ \$(grep -c '^Skipped a message on qx7t/rogue/frame: ' '$work/run1.txt') -eq 1 ] &&
             grep -q '^Skipped a message on qx7t/rogue/frame: not JSON' '$work/run1.txt' &&
             grep -q '^Skipped a message on qx7t/other/frame: the frame is not hex' '$work/run1.txt'"
check "the status file names the broker" grep -q '"kind": *"mqtt"' "$work/collector/status.json"
second_collector() {
    local said status
    said=$(cd "$work/collector" && DECODER_MQTT_PASSWORD=c0llect "$decoder" --mqtt-source "mqtt://collector@127.0.0.1:$port" \
        --mqtt-client-id second --history second.csv 2>&1)
    status=$?
    [ "$status" -eq 2 ] && grep -qx "Another collector (process $collector_pid) already keeps its journal collector.journal in this folder: run each collector in a folder of its own" <<< "$said" &&
        [ ! -e "$work/collector/second.csv" ]
}
check "a second collector in the same folder refused, status 2" second_collector
# alpha: frames 1, 2, 4, 5, the last alone; bravo: 1, 3 alone, 4, and 5 late, which
# leaves it alpha's alone; charlie: 1, 2. The broker kept alpha's online and bravo's
# offline; charlie never said.
team() { "$python" "$here/check_rows.py" team "$work/collector/status.json"; }
expected_team=$(printf '%s\n' "alpha 4 4 1 online heard" "bravo 4 4 1 offline heard" "charlie 2 2 0 unknown heard")
wait_for 60 bash -c "[ \"\$('$python' '$here/check_rows.py' team '$work/collector/status.json')\" = '$expected_team' ]"
check "each station's counts and retained state in the status file" diff <(echo "$expected_team") <(team)
wait_for 60 grep -qx 'qx7t_station_online{station="bravo"} 0' "$work/collector/metrics.prom"
check "each station's counters and state in the metrics" \
    bash -c "grep -qx 'qx7t_station_frames_total{station=\"alpha\"} 4' '$work/collector/metrics.prom' &&
             grep -qx 'qx7t_station_only_heard_total{station=\"bravo\"} 1' '$work/collector/metrics.prom' &&
             grep -qx 'qx7t_station_online{station=\"alpha\"} 1' '$work/collector/metrics.prom' &&
             grep -qx 'qx7t_station_online{station=\"bravo\"} 0' '$work/collector/metrics.prom' &&
             ! grep -q 'qx7t_station_online{station=\"charlie\"}' '$work/collector/metrics.prom'"
if command -v promtool > /dev/null; then
    check "promtool takes the collector's metrics" bash -c "promtool check metrics < '$work/collector/metrics.prom'"
fi
# A station coming back says so live.
printf 'retain qx7t/station2/status\tonline\n' | publish
check "a station's state said live reaches the status file" \
    wait_for 60 bash -c "'$python' '$here/check_rows.py' team '$work/collector/status.json' | grep -qx 'bravo 4 4 1 online heard'"

# A real station's burst, the collector killed twice while it lasts.
serve engine_port "$work/engine.port" "$python" "$sids/engine.py" agwpe "$work/engine.port" 1 "$frames" 10
mkdir -p "$work/station"
(cd "$work/station" && DECODER_MQTT_PASSWORD=s3cret exec "$decoder" --mqtt "mqtt://station@127.0.0.1:$port" \
    --mqtt-topic qx7t/station4 127.0.0.1 "$engine_port" > "$work/station.txt" 2>&1) &
station_pid=$!
pids+=("$station_pid")
wait_for 300 at_least "$history" $((5 + frames / 4))
kill -KILL "$collector_pid"
wait "$collector_pid" 2>/dev/null
at_first_kill=$(rows "$history")
# Killed again while it holds the copies the journal gave back.
run_collector "$work/run2.txt"
wait_for 60 grep -qs "^Collecting from" "$work/run2.txt"
wait_for 60 at_least "$history" $((at_first_kill + 1))  # taking new frames besides those
kill -KILL "$collector_pid"
wait "$collector_pid" 2>/dev/null
at_second_kill=$(rows "$history")
# Away for a while, frames 10 ms apart waiting at the broker in the collector's
# session: the absence is the case itself.
sleep 2
run_collector "$work/run3.txt"
wait_for 600 at_least "$history" $((5 + frames))
# A copy given twice (the journal's, the session's, one the station sent again) comes
# right after the burst: five quiet seconds then are the check itself.
sleep 5
echo "history rows at the kills: $at_first_kill, $at_second_kill; at the end: $(rows "$history")"
check "through two SIGKILLs every frame kept, none twice" "$python" "$here/check_rows.py" once "$history" 1 "$frames"
check "the stations file has every copy once" \
    bash -c "[ \$('$python' '$here/check_rows.py' stations '$stations' | sort | uniq -d | wc -l) -eq 0 ] &&
             [ \$('$python' '$here/check_rows.py' count '$stations') -eq $((10 + frames)) ]"
grep -h "merged again" "$work/run2.txt" "$work/run3.txt"
# The station's counts outlive the kills, counted again from the stations file; its
# own decoder's status is online until it is killed, when the broker's last will
# says offline. Its copies may all have come before the last restart (the journal
# gave them back): heard or not since then.
station_name=$(hostname | tr A-Z a-z)
check "a station's counts through the collector's restarts, and its online state" \
    wait_for 60 bash -c "'$python' '$here/check_rows.py' team '$work/collector/status.json' |
                        grep -Eqx '$station_name $frames $frames $frames online (heard|-)'"
kill -KILL "$station_pid"
wait "$station_pid" 2>/dev/null
check "a station killed is offline by its last will" \
    wait_for 60 bash -c "'$python' '$here/check_rows.py' team '$work/collector/status.json' |
                         grep -Eqx '$station_name $frames $frames $frames offline (heard|-)'"
# Not heard since the restart: what the broker kept says their state, not when. The
# stations file does not tell alpha's late copy from bravo's from a copy of the
# frame: read back, that frame was heard by both.
check "counts and states read back at a restart" \
    diff <(printf '%s\n' "alpha 4 4 0 online -" "bravo 4 4 1 online -" "charlie 2 2 0 unknown -") \
    <("$python" "$here/check_rows.py" team "$work/collector/status.json" | grep -v "^$station_name ")

# The broker restarted: the collector says so, connects again to its session and
# takes what a station published meanwhile.
broker_stop
wait_for 60 grep -qs "^Collecting from mqtt://collector@127.0.0.1:$port: connection lost" "$work/run3.txt"
broker_start "$work/mosquitto.conf"
wait_for 60 grep -qs "^Collecting again from mqtt://collector@127.0.0.1:$port" "$work/run3.txt"
printf 'qx7t/station1/frame\tframe alpha %s 100006\n' "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)" | publish
check "the broker's restart said, and frames taken again after it" \
    wait_for 60 grep -qsi "$(hex 100006)" "$history"

# A burst that never lets the merge empty: the journal is rewritten with the copies
# held, never growing with the burst. Without the bound it would hold every copy.
burst=3000
journal=$work/collector/collector.journal
"$python" - "$burst" > "$work/burst.txt" <<'PY'
import datetime, sys
for n in range(200001, 200001 + int(sys.argv[1])):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    print("qx7t/station3/frame\tframe charlie %s %d" % (now, n))
    if n % 20 == 0:
        print("sleep 0.2")
PY
(longest=0
 while [ ! -e "$work/burst.done" ]; do
     lines=$(wc -l < "$journal" 2>/dev/null || echo 0)
     [ "$lines" -gt "$longest" ] && longest=$lines && echo "$longest" > "$work/journal.longest"
     sleep 0.02
 done) &
sampler=$!
pids+=("$sampler")
before=$(rows "$history")
publish < "$work/burst.txt"
touch "$work/burst.done"
wait "$sampler"
wait_for 300 at_least "$history" $((before + burst))
longest=$(cat "$work/journal.longest" 2>/dev/null || echo 0)
echo "journal: at most $longest lines through a burst of $burst copies"
check "the journal rewritten through a long burst, never holding it all" \
    bash -c "[ $longest -gt 0 ] && [ $longest -lt $((burst / 4)) ] && [ $(rows "$history") -eq $((before + burst)) ]"

# A frame after the bad messages, from the same publisher: once its row is in, the
# collector has taken both of them.
printf 'qx7t/rogue/frame\t{"station": "mallory", "frame": 164}\nqx7t/rogue/frame\t[1, 2]\nqx7t/station1/frame\tframe alpha %s 100007\n' \
    "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)" | publish
wait_for 60 grep -qsi "$(hex 100007)" "$history"
kill -INT "$collector_pid"
wait "$collector_pid" 2>/dev/null
check "bad messages counted at a clean stop, never kept" \
    bash -c "grep -q '^Collected [0-9]* frames from [0-9]* copies .*; 2 messages that were no frame skipped' '$work/run3.txt' &&
             [ $(( 7 + frames + burst )) -eq \$('$python' '$here/check_rows.py' count '$history') ]"

# A team's collector of its own, in a folder of its own, for three stations heard
# together and one behind a broker of its own.
mkdir -p "$work/team"
team_history=$work/team/history.csv
team_stations=$work/team/stations.csv
(cd "$work/team" && DECODER_MQTT_PASSWORD=c0llect exec "$decoder" --mqtt-source "mqtt://collector@127.0.0.1:$port" \
    --mqtt-client-id team --history history.csv --stations stations.csv --status status.json > "$work/team.txt" 2>&1) &
team_pid=$!
pids+=("$team_pid")
wait_for 60 grep -qs "^Collecting from" "$work/team.txt" || { echo "FAILED: the team's collector does not subscribe"; cat "$work/team.txt"; }
run_station() {  # run_station NAME FIRST COUNT PAUSE_MS BROKER_PORT DECODER_OPTION...: a real station, its engine and folder
    local name=$1 first=$2 count=$3 pause=$4 broker=$5 engine
    shift 5
    serve engine "$work/$name.port" "$python" "$sids/engine.py" agwpe "$work/$name.port" "$first" "$count" "$pause"
    mkdir -p "$work/$name"
    (cd "$work/$name" && DECODER_MQTT_PASSWORD=s3cret exec "$decoder" --mqtt "mqtt://station@127.0.0.1:$broker" \
        --mqtt-topic "qx7t/$name" "$@" 127.0.0.1 "$engine" > "$work/$name.txt" 2>&1) &
    pids+=($!)
}
# Overlapping passes: A hears 1..60, B 41..100, C 81..120 (numbered from 400001), so
# that frames are heard by one, two or three stations. Each names itself by its
# callsign, as sharing would; the dry run keeps the requests to its console.
as_callsign() { echo --share 99999 --callsign "$1" --location 49.7,8.9 --share-dry-run; }
# Their starts 0.8 s apart, as passes over stations far apart overlap.
run_station a 400001 60 20 "$port" $(as_callsign A1STA)
sleep 0.8
run_station b 400041 60 20 "$port" $(as_callsign B1STA)
sleep 0.8
run_station c 400081 40 20 "$port" $(as_callsign C1STA)
wait_for 120 at_least "$team_stations" 160
# Every copy taken: the frames held for a station that heard it earlier come out.
wait_for 60 at_least "$team_history" 120
check "three stations' overlapping passes: each of the 120 frames kept once" \
    "$python" "$here/check_rows.py" once "$team_history" 400001 400120
check "every station's copy once, each frame first on the earliest" \
    "$python" "$here/check_rows.py" copies "$team_stations" A1STA:400001:400060 B1STA:400041:400100 C1STA:400081:400120
check "160 copies of 120 frames" bash -c "[ $(rows "$team_history") -eq 120 ] && [ $(rows "$team_stations") -eq 160 ]"
# Only A heard 1..40, only B 61..80, only C 101..120.
expected_team=$(printf '%s\n' "A1STA 60 60 40 online heard" "B1STA 60 60 20 online heard" "C1STA 40 40 20 online heard")
team_of() { "$python" "$here/check_rows.py" team "$work/team/status.json" | grep -E '^[ABC]1STA ' | sort; }
wait_for 60 bash -c "[ \"\$('$python' '$here/check_rows.py' team '$work/team/status.json' | grep -E '^[ABC]1STA ' | sort)\" = '$expected_team' ]"
check "each station's frames and those only it heard" diff <(echo "$expected_team") <(team_of)

# A station far away publishes to a broker of its own, bridged to the team's as the
# README says. That broker stops while frames come (its queue kept on disk) and
# starts again: the station keeps them in its journal meanwhile, the bridge then
# forwards them, each reaching the collector once.
mkdir -p "$work/remote-db"
remote_broker() {
    broker_config "$work/remote.conf" "$remote_port" "$work/passwords" "persistence true" \
        "persistence_location $work/remote-db/" "max_queued_messages 0" "connection team" "address 127.0.0.1:$port" \
        "remote_username station" "remote_password s3cret" "cleansession false" "topic qx7t/remote/# out 1"
    broker_start "$work/remote.conf" remote_pid
}
on_unused_ports remote_port -- remote_broker ||
    { echo "FAILED: the remote broker does not start"; cat "$work/remote.conf.log"; }
before=$(rows "$team_history")
run_station remote 500001 100 100 "$remote_port"
wait_for 60 at_least "$team_history" $((before + 20))
broker_stop remote_pid
at_stop=$(rows "$team_history")
wait_for 60 grep -qs "^Publishing to mqtt://station@127.0.0.1:$remote_port fails" "$work/remote.txt"
# Away a while longer, the station's frames waiting in its journal: the case itself.
sleep 2
broker_start "$work/remote.conf" remote_pid
wait_for 120 at_least "$team_history" $((before + 100))
# A frame the station sent again after the restart comes through the bridge right
# after the others: three quiet seconds then are the check itself.
sleep 3
echo "the remote station's frames at the collector when its broker stopped: $((at_stop - before)) of 100"
check "a bridged broker stopped while frames came: they reach the collector after" \
    bash -c "[ $((at_stop - before)) -lt 100 ] && '$python' '$here/check_rows.py' once '$team_history' 500001 500100 &&
             [ \$('$python' '$here/check_rows.py' count '$team_history') -eq $((before + 100)) ]"
# A frame on its way when the broker stopped is sent again by the station: one copy
# still, not a second row for the same station.
check "the remote station's copies once each, those sent again too" \
    "$python" "$here/check_rows.py" copies "$team_stations" "$(hostname | tr A-Z a-z):500001:500100"

# Two collectors given one session id, in folders of their own: the broker gives the
# session to the newer and closes the older, which takes it back, again and again.
twins=()
for twin in twin1 twin2; do
    mkdir -p "$work/$twin"
    (cd "$work/$twin" && DECODER_MQTT_PASSWORD=c0llect exec "$decoder" --mqtt-source "mqtt://collector@127.0.0.1:$port" \
        --mqtt-client-id twin --history history.csv > "$work/$twin.txt" 2>&1) &
    twins+=($!)
    pids+=($!)
done
taken_said() { grep -qs "^Another client keeps taking session twin at mqtt://collector@127.0.0.1:$port: two collectors with one --mqtt-client-id split the frames between them" "$work/twin1.txt" "$work/twin2.txt"; }
wait_for 90 taken_said
check "two collectors with one session id: the session taken is said" taken_said
check "a connection the broker closed names the session" \
    grep -qs "connection lost (the broker closed the connection: it restarted, or another client took session twin); connecting again" \
    "$work/twin1.txt" "$work/twin2.txt"
for twin in "${twins[@]}"; do kill -INT "$twin"; wait "$twin" 2>/dev/null; done

# A station's clock 23 hours ahead (within the day a message may be): its copies
# are dated by their arrival, said once for that station, and the frames after
# them keep their own times.
ahead=$(date -u -d '+23 hours' +%Y-%m-%dT%H:%M:%S.000Z)
true_time=$(date -u -d '-10 sec' +%Y-%m-%dT%H:%M:%S.000Z)
before=$(rows "$team_history")
publish <<LINES
qx7t/zulu/frame	frame zulu ${ahead} 600001
qx7t/zulu/frame	frame zulu ${ahead} 600002
qx7t/yankee/frame	frame yankee ${true_time} 600003
LINES
wait_for 60 at_least "$team_history" $((before + 3))
time_of() { "$python" "$here/check_rows.py" history "$team_history" | grep -F "$(hex "$1")" | cut -f1; }
latest=$(date -u -d '+1 min' +%Y-%m-%dT%H:%M:%S.000Z)
check "a station's time a day ahead is not taken: its frames are dated by their arrival" \
    bash -c "[ -n '$(time_of 600001)' ] && [[ '$(time_of 600001)' < '$latest' ]] && [[ '$(time_of 600002)' < '$latest' ]]"
check "the frames after it keep their own times" [ "$(time_of 600003)" = "$true_time" ]
check "said once for that station" \
    [ "$(grep -c "^Station zulu dated a frame ${ahead}, more than a minute ahead of this machine's clock: its frames keep the time they arrived here (said once for this station)$" "$work/team.txt")" -eq 1 ]

# Usage errors name the option and end with status 2.
usage_case() {  # usage_case WORDS LINE
    local said status
    said=$(cd "$work" && "$decoder" "${@:1:$#-1}" 2>&1)
    status=$?
    [ "$status" -eq 2 ] && grep -qF -- "${!#}" <<< "$said"
}
check "a bad broker URL" usage_case --mqtt-source http://b "--mqtt-source: "
check "HOST PORT beside it" usage_case --mqtt-source mqtt://b 127.0.0.1 8000 "--mqtt-source takes the place of HOST PORT"
check "with --kiss" usage_case --mqtt-source mqtt://b --kiss "--mqtt-source and --kiss"
check "with --replay" usage_case --mqtt-source mqtt://b --replay x.kss "--mqtt-source and --replay"
check "--stations alone" usage_case --stations s.csv 127.0.0.1 8000 "--stations needs --mqtt-source URL"
check "a filter with #" usage_case --mqtt-source mqtt://b --mqtt-topic 'qx7t/#' 'Invalid topic filter "qx7t/#"'

checks_done
