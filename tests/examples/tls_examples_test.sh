#!/bin/bash
# The TLS examples against each other and against openssl s_client, with a
# CA and certificates made here.
#   tls_examples_test.sh TLS_ECHO_SERVER TLS_CLIENT
set -euo pipefail
server_bin=$1
client_bin=$2
dir=$(mktemp -d /tmp/quorix-tls-example-XXXXXX)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"

ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj /CN=Example-CA \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.cnf
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -extfile san.cnf -out server.pem 2>/dev/null
openssl req "${ec[@]}" -keyout client.key -out client.csr -subj /CN=client 2>/dev/null
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 8 -days 2 -out client.pem 2>/dev/null

# Server asking for client certificates: three connections, then it ends;
# on the blocking acceptor and on the reactor.
for mode in "" --reactor; do
    timeout -s KILL 60 "$server_bin" $mode --cert server.pem --key server.key --ca ca.pem --port 0 --connections 3 > server.out &
    server_pid=$!
    for _ in $(seq 200); do grep -q '^listening on' server.out && break; sleep 0.1; done
    port=$(sed -n 's/^listening on //p' server.out)
    [ -n "$port" ] || { echo "server $mode did not start"; exit 1; }

    answer=$(timeout 30 "$client_bin" --port "$port" --ca ca.pem --name localhost --cert client.pem --key client.key --message ping)
    [ "$answer" = ping ] || { echo "$mode: echo through tls_client failed: '$answer'"; exit 1; }

    if timeout 30 "$client_bin" --port "$port" --ca ca.pem --name elsewhere.example --cert client.pem --key client.key >/dev/null 2>&1; then
        echo "$mode: a server certificate for another host name was accepted"; exit 1
    fi

    reply=$( (printf 'via s_client\n'; sleep 1) | timeout 30 openssl s_client -connect 127.0.0.1:"$port" -CAfile ca.pem \
        -verify_return_error -cert client.pem -key client.key -quiet -no_ign_eof 2>/dev/null | head -n 1)
    [ "$reply" = "via s_client" ] || { echo "$mode: echo through s_client failed: '$reply'"; exit 1; }

    wait "$server_pid"
    server_pid=
done
# Bad arguments: the usage line and exit 2, never a server on a made-up port.
while read -r bin args; do
    status=0
    # shellcheck disable=SC2086
    "$bin" $args >usage.out 2>&1 || status=$?
    [ $status -eq 2 ] && grep -q '^usage: ' usage.out || { echo "$bin $args: not refused ($status)"; exit 1; }
done <<LIST
$server_bin --cert server.pem --key server.key --port abc
$server_bin --cert server.pem --key server.key --port 99999
$server_bin --cert server.pem --key server.key --connections many
$server_bin --cert server.pem --key server.key --colour blue
$client_bin --host 127.0.0.1 --port 70000
$client_bin --host 127.0.0.1 --port 7443x
LIST
echo "TLS examples: ok"
