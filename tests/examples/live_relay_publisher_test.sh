#!/usr/bin/env bash
# Publishers against the live relay's TCP ingest (relay_probe does the
# talking): idle and garbage connections, a publisher that falls silent,
# two publishers at once, under both policies.
#   live_relay_publisher_test.sh <path to live_relay> <path to relay_probe>
relay=$1
probe=$2
. "$(dirname "$0")/../support/relay_harness.sh"

timeout_ms=2000
for policy in first-wins last-wins; do
    relay_start "$relay" --http-port 0 --tcp-port off --ingest-tcp 0 \
        --publisher-timeout-ms $timeout_ms --publisher-policy $policy
    check "$policy: publishers" "$probe" publishers "$relay_ingest" "$relay_http" $policy $timeout_ms "$relay_out"
    relay_stop
done
relay_finish "live relay publishers"
