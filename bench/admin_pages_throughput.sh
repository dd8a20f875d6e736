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

# shellcheck source=site_throughput_common.sh
. "$repo/bench/site_throughput_common.sh"
site_throughput_init admin_pages_throughput

start_server() { start_server_with "$1" "$key"; }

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
		page_rps=$(run_wrk 16 "$base/admin_$page" -H "Cookie: site-b=$key")
		file_rps=$(run_wrk 16 "$base/files/same_size_$page.txt" -H "Cookie: site-b=$key")
		printf '%-14s %8s %10s %12s %12s %8s\n' "/admin_$page" "$count" "$size" "$page_rps" "$file_rps" \
			"$(ratio "$page_rps" "$file_rps")"
	done
	stop_server
done
