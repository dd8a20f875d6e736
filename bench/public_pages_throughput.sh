#!/bin/bash
# Throughput of four rendered pages of the site, each beside a public file of the same byte size,
# same server, same run: the front page "/" (the default web data's front-page fragment, the
# generated root-world parcels, 3 running auctions with screenshots, 100 sales, 20 marketplace
# listings, 4 posts, 4 events), the parcel page "/parcel/10" (with the map of every parcel), the
# auction list "/parcel_auction_list" and the auction page "/parcel_auction/1". wrk -t4 -c64 -d10s over HTTPS keep-alive; wrk sends
# no Accept-Encoding, so pages and files both go raw.
#
#   bench/public_pages_throughput.sh [build_dir]
#
# build_dir defaults to build/release; it must hold bench/bench_public_pages, built with
# -DCMAKE_BUILD_TYPE=Release. Needs wrk, openssl, curl and taskset. The server is pinned to one
# core and wrk runs on the others.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$repo/build/release}
server_bin=$build_dir/bench/bench_public_pages
duration=${WRK_DURATION:-10s}

for tool in wrk openssl curl taskset; do
	command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "missing $server_bin (build the release tree first)" >&2; exit 1; }
[ "$(nproc)" -ge 3 ] || { echo "needs 3 processors" >&2; exit 1; }
last=$(($(nproc) - 1))

work=$(mktemp -d "${TMPDIR:-/tmp}/public_pages_throughput_XXXXXX")
server_pid=""
stop_server() {
	if [ -n "$server_pid" ]; then
		kill "$server_pid" 2>/dev/null || true
		wait "$server_pid" 2>/dev/null || true
		server_pid=""
	fi
}
cleanup() {
	stop_server
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
	-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cp -r "$repo/webdata" "$work/webdata"

start_server() {
	taskset -c 1 "$server_bin" 0 0 "$work/cert.pem" "$work/key.pem" "$work/webdata" >"$work/server.log" 2>&1 &
	server_pid=$!
	for _ in $(seq 1 300); do
		grep -qs '^ready ' "$work/server.log" && break
		kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
		sleep 0.1
	done
	read -r _ _ tls_port < <(grep '^ready ' "$work/server.log")
	[ -n "${tls_port:-}" ] || { echo "bench_public_pages did not start" >&2; cat "$work/server.log" >&2; exit 1; }
	base="https://localhost:$tls_port"
}

# First run: the pages' sizes, then files of those sizes for the second run.
start_server
curl -sf --cacert "$work/cert.pem" -o "$work/root.html" "$base/"
curl -sf --cacert "$work/cert.pem" -o "$work/parcel.html" "$base/parcel/10"
grep -q 'root-auction-div' "$work/root.html" || { echo "the front page lists no auction" >&2; exit 1; }
grep -q 'Parcel #10' "$work/parcel.html" || { echo "no parcel page" >&2; exit 1; }
curl -sf --cacert "$work/cert.pem" -o "$work/auction_list.html" "$base/parcel_auction_list"
curl -sf --cacert "$work/cert.pem" -o "$work/auction.html" "$base/parcel_auction/1"
grep -q 'View&nbsp;on&nbsp;OpenSea' "$work/auction_list.html" || { echo "the auction list shows no listing" >&2; exit 1; }
grep -q 'price_data' "$work/auction.html" || { echo "the auction page shows no running auction" >&2; exit 1; }
stop_server
root_size=$(stat -c %s "$work/root.html")
parcel_size=$(stat -c %s "$work/parcel.html")
head -c "$root_size" /dev/zero | tr '\0' 'r' >"$work/webdata/webserver_public_files/same_size_root.txt"
head -c "$parcel_size" /dev/zero | tr '\0' 'p' >"$work/webdata/webserver_public_files/same_size_parcel.txt"
auction_list_size=$(stat -c %s "$work/auction_list.html")
auction_size=$(stat -c %s "$work/auction.html")
head -c "$auction_list_size" /dev/zero | tr '\0' 'l' >"$work/webdata/webserver_public_files/same_size_auction_list.txt"
head -c "$auction_size" /dev/zero | tr '\0' 'a' >"$work/webdata/webserver_public_files/same_size_auction.txt"

start_server
parcels=$(awk '/^parcels / { print $2 }' "$work/server.log")

run_wrk() {
	local out
	out=$(taskset -c "2-$last" wrk -t4 -c64 -d"$duration" "$1")
	if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
		echo "$out" >&2
	fi
	awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

echo "wrk -t4 -c64 -d$duration over HTTPS keep-alive, loopback, $(nproc) processors, server on one core; $parcels root-world parcels"
root_rps=$(run_wrk "$base/")
root_file_rps=$(run_wrk "$base/files/same_size_root.txt")
parcel_rps=$(run_wrk "$base/parcel/10")
parcel_file_rps=$(run_wrk "$base/files/same_size_parcel.txt")
auction_list_rps=$(run_wrk "$base/parcel_auction_list")
auction_list_file_rps=$(run_wrk "$base/files/same_size_auction_list.txt")
auction_rps=$(run_wrk "$base/parcel_auction/1")
auction_file_rps=$(run_wrk "$base/files/same_size_auction.txt")

printf '%-20s %8s %12s %12s %8s\n' "" bytes "page req/s" "file req/s" ratio
printf '%-20s %8s %12s %12s %8s\n' / "$root_size" "$root_rps" "$root_file_rps" \
	"$(awk -v a="$root_rps" -v b="$root_file_rps" 'BEGIN { printf "%.2f", a / b }')"
printf '%-20s %8s %12s %12s %8s\n' /parcel/10 "$parcel_size" "$parcel_rps" "$parcel_file_rps" \
	"$(awk -v a="$parcel_rps" -v b="$parcel_file_rps" 'BEGIN { printf "%.2f", a / b }')"
printf '%-20s %8s %12s %12s %8s\n' /parcel_auction_list "$auction_list_size" "$auction_list_rps" "$auction_list_file_rps" \
	"$(awk -v a="$auction_list_rps" -v b="$auction_list_file_rps" 'BEGIN { printf "%.2f", a / b }')"
printf '%-20s %8s %12s %12s %8s\n' /parcel_auction/1 "$auction_size" "$auction_rps" "$auction_file_rps" \
	"$(awk -v a="$auction_rps" -v b="$auction_file_rps" 'BEGIN { printf "%.2f", a / b }')"
