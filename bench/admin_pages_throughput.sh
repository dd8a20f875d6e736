#!/bin/bash
# Throughput of the administrator's orders and users lists beside a public file of the same byte
# size, same server, same run, over 1,000 and 10,000 records: wrk -t4 -c16 -d10s over HTTPS
# keep-alive with the administrator's session cookie; wrk sends no Accept-Encoding, so pages and
# files both go raw. Every page request holds the world-state mutex while its list is built.
#
#   bench/admin_pages_throughput.sh [build_dir]
#
# build_dir defaults to build/release; it must hold bench/bench_admin_pages_server, built with
# -DCMAKE_BUILD_TYPE=Release. Needs wrk, openssl, curl and taskset. The server is pinned to one
# core and wrk runs on the others.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$repo/build/release}
server_bin=$build_dir/bench/bench_admin_pages_server
duration=${WRK_DURATION:-10s}
key=admin-throughput-session-key

for tool in wrk openssl curl taskset; do
	command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "missing $server_bin (build the release tree first)" >&2; exit 1; }
[ "$(nproc)" -ge 3 ] || { echo "needs 3 processors" >&2; exit 1; }
last=$(($(nproc) - 1))

work=$(mktemp -d "${TMPDIR:-/tmp}/admin_pages_throughput_XXXXXX")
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
	: >"$work/server.log"
	taskset -c 1 "$server_bin" 0 0 "$work/cert.pem" "$work/key.pem" "$work/webdata" "$1" "$key" >"$work/server.log" 2>&1 &
	server_pid=$!
	for _ in $(seq 1 600); do
		grep -qs '^ready ' "$work/server.log" && break
		kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
		sleep 0.1
	done
	read -r _ _ tls_port < <(grep '^ready ' "$work/server.log")
	[ -n "${tls_port:-}" ] || { echo "bench_admin_pages_server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
	base="https://localhost:$tls_port"
}

run_wrk() {
	local out
	out=$(taskset -c "2-$last" wrk -t4 -c16 -d"$duration" -H "Cookie: site-b=$key" "$1")
	if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
		echo "$out" >&2
	fi
	awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

echo "wrk -t4 -c16 -d$duration over HTTPS keep-alive with the administrator's cookie, loopback, $(nproc) processors, server on one core"
printf '%-14s %8s %10s %12s %12s %8s\n' "" records bytes "page req/s" "file req/s" ratio
for count in 1000 10000; do
	# First the pages' sizes, then files of those sizes in the same server's public files.
	start_server "$count"
	for page in orders users; do
		curl -sf --cacert "$work/cert.pem" -H "Cookie: site-b=$key" -o "$work/$page.html" "$base/admin_$page"
		grep -q 'Main admin page' "$work/$page.html" || { echo "/admin_$page is not the administrator's page" >&2; exit 1; }
		size=$(stat -c %s "$work/$page.html")
		head -c "$size" /dev/zero | tr '\0' 'a' >"$work/webdata/webserver_public_files/same_size_$page.txt"
	done
	stop_server
	start_server "$count"
	for page in orders users; do
		size=$(stat -c %s "$work/$page.html")
		page_rps=$(run_wrk "$base/admin_$page")
		file_rps=$(run_wrk "$base/files/same_size_$page.txt")
		printf '%-14s %8s %10s %12s %12s %8s\n' "/admin_$page" "$count" "$size" "$page_rps" "$file_rps" \
			"$(awk -v a="$page_rps" -v b="$file_rps" 'BEGIN { printf "%.3f", a / b }')"
	done
	stop_server
done
