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

# shellcheck source=site_throughput_common.sh
. "$repo/bench/site_throughput_common.sh"
site_throughput_init public_pages_throughput

start_server() { start_server_with; }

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

echo "wrk -t4 -c64 -d$duration over HTTPS keep-alive, loopback, $(nproc) processors, server on one core; $parcels root-world parcels"
root_rps=$(run_wrk 64 "$base/")
root_file_rps=$(run_wrk 64 "$base/files/same_size_root.txt")
parcel_rps=$(run_wrk 64 "$base/parcel/10")
parcel_file_rps=$(run_wrk 64 "$base/files/same_size_parcel.txt")
auction_list_rps=$(run_wrk 64 "$base/parcel_auction_list")
auction_list_file_rps=$(run_wrk 64 "$base/files/same_size_auction_list.txt")
auction_rps=$(run_wrk 64 "$base/parcel_auction/1")
auction_file_rps=$(run_wrk 64 "$base/files/same_size_auction.txt")

printf '%-20s %8s %12s %12s %8s\n' "" bytes "page req/s" "file req/s" ratio
printf '%-20s %8s %12s %12s %8s\n' / "$root_size" "$root_rps" "$root_file_rps" \
	"$(ratio "$root_rps" "$root_file_rps")"
printf '%-20s %8s %12s %12s %8s\n' /parcel/10 "$parcel_size" "$parcel_rps" "$parcel_file_rps" \
	"$(ratio "$parcel_rps" "$parcel_file_rps")"
printf '%-20s %8s %12s %12s %8s\n' /parcel_auction_list "$auction_list_size" "$auction_list_rps" "$auction_list_file_rps" \
	"$(ratio "$auction_list_rps" "$auction_list_file_rps")"
printf '%-20s %8s %12s %12s %8s\n' /parcel_auction/1 "$auction_size" "$auction_rps" "$auction_file_rps" \
	"$(ratio "$auction_rps" "$auction_file_rps")"
