#!/usr/bin/env bash
# peers_exchange.sh PUB SUB DOMAIN: reliable samples of PUB (small, then fragmented) reach
# SUB exactly and in order. Run inside a private network namespace (scripts/in-netns).
set -euo pipefail
pub=$1 sub=$2 domain=$3
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Waits up to 30 s for a line starting with $2 in file $1.
await_line() {
  for _ in $(seq 300); do
    grep -q "^$2" "$1" && return 0
    sleep 0.1
  done
  echo "no '$2' line in $1 within 30 s; it holds:" >&2
  cat "$1" >&2
  return 1
}

# Transient-local: a volatile Cyclone reader that matches the writer only after the writer
# matched it takes the writer's first heartbeat as its start and would skip what was
# already written; the history makes the exchange independent of who matches first.
for size in 16 100000; do
  args=(--topic "peers_$size" --domain "$domain" --count 5 --size "$size" --lease-s 3 --transient-local)
  "$sub" --role sub "${args[@]}" >"$dir/sub_$size" &
  pids+=($!)
  "$pub" --role pub "${args[@]}" >"$dir/pub_$size" &
  pids+=($!)
  await_line "$dir/sub_$size" "received 5"
  await_line "$dir/pub_$size" "acked"
  "$pub" --role expect "${args[@]}" >"$dir/expected_$size"
  diff <(grep '^sample' "$dir/sub_$size") "$dir/expected_$size"
  echo "size $size: 5 samples, exact and in order"
done
