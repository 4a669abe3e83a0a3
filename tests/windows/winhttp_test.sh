#!/usr/bin/env bash
# The Windows HTTP client (http_post_check) under Wine against local web servers
# (http_sink.py): the body and its type arrive as given, answers give their status,
# and each way of failing is told apart: nothing listening, a server that never
# answers, a connection that never completes, a name that does not resolve, a cancel.
# Then TLS, with an authority of the test's own added to the Wine prefix's trusted
# roots for the run, and one that is not.
# Usage: winhttp_test.sh HTTP_POST_CHECK TRUST_AUTHORITY [WINE]   (WINEPREFIX: the prefix)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check=$(realpath "$1")
trust=$(realpath "$2")
wine=${3:-/usr/lib/wine/wine64}
export WINEDEBUG=-all
source "$here/../lib/common.sh"

test_work winhttp-test "" "${TMPDIR:-/tmp}"
thumbprint=
# Takes the test's authority out of the prefix's trusted roots again. Wine 8's
# CertDeleteCertificateFromStore leaves its registry keys in place: they go here, by
# the name they have, the certificate's SHA-1 thumbprint. Wine fails to start a
# program now and then on a busy machine, reg.exe too: a delete whose start failed
# left the authority trusted, and the check after it once got 201. So each key is
# looked at again until a listing that worked no longer holds it.
distrust() {
  local key listing gone
  for key in 'HKCU\Software\Microsoft\SystemCertificates\ROOT' 'HKLM\Software\Microsoft\SystemCertificates\Root'; do
    gone=
    for _ in 1 2 3 4 5; do
      "$wine" reg delete "$key\\Certificates\\$thumbprint" /f >/dev/null 2>&1 || true
      if listing=$("$wine" reg query "$key\\Certificates" 2>/dev/null) &&
        ! grep -qi "$thumbprint" <<<"$listing"; then
        gone=yes
        break
      fi
      sleep 0.5
    done
    [ -n "$gone" ] || echo "the authority is still in $key" >&2
  done
  thumbprint=
}
at_cleanup '[ -z "$thumbprint" ] || distrust'

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# start_sink NAME [CERT KEY]: a web server whose requests go to $work/NAME.log; sets
# `port`.
start_sink() {
  local name=$1
  shift
  serve port "$work/$name.port" "$python" "$here/http_sink.py" "$work/$name.port" "$work/$name.log" "$@" ||
    { echo "the web server $name did not start" >&2; exit 1; }
  touch "$work/$name.log"
}

# post URL TIMEOUT_MS [CANCEL_AFTER_MS]: posts $work/body; sets `result` ("FAILURE
# STATUS"), `taken` (ms, inside the program) and `reason`. `netns_prefix`, if set,
# runs the program through it.
post() {
  ${netns_prefix:-} "$wine" "$check" "$1" "$content_type" "${@:2}" <"$work/body" >"$work/out" 2>"$work/err" || true
  result=$(tr -d '\r' <"$work/out")
  taken=$(tr -d '\r' <"$work/err" | sed -n 's/^\([0-9]*\) ms: .*/\1/p')
  reason=$(tr -d '\r' <"$work/err" | sed -n 's/^[0-9]* ms: //p')
  echo "  $1 -> $result after ${taken:-?} ms${reason:+ ($reason)}"
}

# expect WHAT EXPECTED: compares `result`.
expect() {
  [ "$result" = "$2" ] || fail "$1: '$result', not '$2' ($reason)"
}

# last_request LOG: the log's last request as "METHOD PATH TYPE BODY_HEX".
last_request() {
  "$python" -c 'import json, sys
lines = open(sys.argv[1]).read().splitlines()
if lines:
    r = json.loads(lines[-1])
    print(r["method"], r["path"], r["content_type"], r["body"])' "$1"
}

content_type=application/x-www-form-urlencoded
# A SiDS report as the sharing code sends it, then bytes that text handling would
# change or cut: CR LF, a NUL, non-ASCII.
printf 'noradID=99999&source=QX7T-1&timestamp=2026-12-15T17%%3A49%%3A59.000Z&frame=C0A1FF00DB' >"$work/body"
printf '&locator=longLat&longitude=13.40E&latitude=52.52N&azimuth=0&elevation=0\r\n\0\377\303\251' >>"$work/body"
body_hex=$(od -An -v -tx1 "$work/body" | tr -d ' \n')

echo "Plain HTTP"
start_sink plain
plain=$port
for row in "/created?station=QX7T 201" "/bad 400" "/moved 301"; do
  read -r path status <<<"$row"
  post "http://127.0.0.1:$plain$path" 30000
  expect "$path" "none $status"
  sent=$(last_request "$work/plain.log")
  [ "$sent" = "POST $path $content_type $body_hex" ] || fail "$path: the server got '$sent'"
done
# The 301 is the caller's to see: followed, it would have become a GET without the frame.
[ "$(wc -l <"$work/plain.log")" -eq 3 ] || fail "a redirect was followed: $(cat "$work/plain.log")"

# A server that reads the request and never answers.
post "http://127.0.0.1:$plain/hang" 2000
expect "no answer" "timeout 0"
[ "${taken:-99999}" -ge 1900 ] && [ "$taken" -le 3000 ] || fail "the timeout of 2000 ms ended after ${taken:-?} ms"
post "http://127.0.0.1:$plain/hang" 30000 500
expect "cancel while waiting for the answer" "cancelled 0"
[ "${taken:-99999}" -le 1500 ] || fail "a cancel at 500 ms ended after ${taken:-?} ms"

# A reset once the request is in: it may have arrived, so this is no "connect", which
# would tell the caller that sending it again cannot make a second copy.
post "http://127.0.0.1:$plain/reset" 30000
expect "reset after the request" "other 0"
[ "$(last_request "$work/plain.log" | cut -d' ' -f2)" = /reset ] || fail "the reset request did not arrive"

# Nothing listening: a port just let go.
closed=$(unused_port)
post "http://127.0.0.1:$closed/created" 30000
expect "nothing listening" "connect 0"

# A connection that is never accepted: a listening socket whose one-place queue is
# full drops the client's SYNs.
serve stalled "$work/stalled.port" "$python" -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
filler = socket.create_connection(s.getsockname())
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(600)' "$work/stalled.port" || { echo "the stalled server did not start" >&2; exit 1; }
post "http://127.0.0.1:$stalled/created" 2000
expect "connection never accepted" "timeout 0"
[ "${taken:-99999}" -le 3000 ] || fail "the timeout of 2000 ms ended after ${taken:-?} ms"
post "http://127.0.0.1:$stalled/created" 30000 500
expect "cancel while connecting" "cancelled 0"
[ "${taken:-99999}" -le 1500 ] || fail "a cancel at 500 ms ended after ${taken:-?} ms"

# A name that cannot resolve, in a network namespace with no way out (root only): the
# query reaches no name server beyond this machine.
if unshare -n true 2>/dev/null; then
  netns_prefix="unshare -n" post "http://nonexistent.invalid/created" 30000
  expect "unresolvable name" "resolve 0"
else
  echo "  (no network namespace to resolve in: the unresolvable name is left out)"
fi

post "ftp://127.0.0.1:$plain/created" 30000
expect "a scheme other than HTTP(S)" "other 0"

echo "HTTPS"
# An authority of the test's own and a server certificate from it for localhost and
# 127.0.0.1; a stranger authority signs the other server's.
tls=$work/tls
test_authority "$tls" "QX7T test authority"
test_authority "$tls/stranger" "Stranger authority"
openssl x509 -in "$tls/ca.pem" -outform der -out "$work/authority.der"

thumbprint=$(openssl x509 -in "$tls/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
"$wine" "$trust" <"$work/authority.der" | tr -d '\r' | sed 's/^/  /' || fail "the authority could not be added"
start_sink secure "$tls/server.pem" "$tls/server.key"
secure=$port
start_sink impostor "$tls/stranger/server.pem" "$tls/stranger/server.key"
impostor=$port

post "https://localhost:$secure/created" 30000
expect "https with the authority trusted" "none 201"
sent=$(last_request "$work/secure.log")
[ "$sent" = "POST /created $content_type $body_hex" ] || fail "https: the server got '$sent'"
# Wine's crypt32 matches the server's name against DNS names only, not the address
# the certificate names as well: a refusal there is still the certificate's.
post "https://127.0.0.1:$secure/created" 30000
case $result in
"none 201" | "tls 0") ;;
*) fail "https by address with the authority trusted: '$result'" ;;
esac
post "https://localhost:$impostor/created" 30000
expect "https with an untrusted authority" "tls 0"
# The reason in words, never a bare error number: Wine's winhttp.dll has no messages.
tls_reason() {
  case $reason in
  *certificate* | *"TLS handshake"*) ;;
  *) fail "$1: the reason is '$reason'" ;;
  esac
}
tls_reason "https with an untrusted authority"
[ ! -s "$work/impostor.log" ] || fail "the request reached the untrusted server: $(cat "$work/impostor.log")"
post "https://127.0.0.1:$plain/created" 30000
expect "https to a plain HTTP server" "tls 0"
post "https://localhost:$secure/hang" 30000 500
expect "cancel while waiting for the https answer" "cancelled 0"
[ "${taken:-99999}" -le 1500 ] || fail "a cancel at 500 ms ended after ${taken:-?} ms"
# The same server once its authority is no longer trusted.
distrust
post "https://localhost:$secure/created" 30000
expect "https once the authority is no longer trusted" "tls 0"
tls_reason "https once the authority is no longer trusted"

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
