#!/bin/bash
# Throughput of the web-server library beside nginx, both serving a fixed 1 KiB body on
# loopback, over plain HTTP and over TLS, measured with wrk -t4 -c64 -d10s.
#
#   bench/web_throughput.sh [build_dir] [library|site|page]
#
# build_dir defaults to build/release; it must hold bench/bench_web_server (library) or
# bench/bench_web_site (site), built with -DCMAKE_BUILD_TYPE=Release. Needs wrk, nginx
# (nginx-light), openssl, curl, and taskset for the site mode.
#
# site: the web site's router serves the body as the public file "/files/fixed" from its web data
# store (no Accept-Encoding, so the raw bytes); the server and nginx (worker_processes 1) are each
# pinned to one core of their own and wrk runs on the others.
#
# page: as site, but the site renders the generic page "/page" (a 1 KiB fragment under the page
# frame) for a logged-in cookie on every request; nginx serves the same bytes as a file.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$repo/build/release}
mode=${2:-library}
case "$mode" in
library) server_bin=$build_dir/bench/bench_web_server; path=/fixed ;;
site) server_bin=$build_dir/bench/bench_web_site; path=/files/fixed ;;
page) server_bin=$build_dir/bench/bench_web_site; path=/page ;;
*) echo "unknown mode $mode" >&2; exit 2 ;;
esac
duration=${WRK_DURATION:-10s}

for tool in wrk openssl curl; do
	command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "missing nginx" >&2; exit 1; }
[ -x "$server_bin" ] || { echo "missing $server_bin (build the release tree first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/web_throughput_XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
	[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
	[ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A certificate for localhost, made for this run.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
	-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# Free loopback ports, chosen by the system.
free_port() {
	/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
nginx_plain=$(free_port)
nginx_tls=$(free_port)

# The same 1 KiB body the bench server sends.
/usr/bin/python3 -c 'import sys; sys.stdout.write("".join(chr(97 + i % 26) for i in range(1024)))' >"$work/www_fixed"
mkdir -p "$work/www" "$work/logs"
mv "$work/www_fixed" "$work/www/fixed"
# nginx's workers run as an unprivileged user when started as root: they must read the page.
chmod a+rx "$work" "$work/www"
chmod a+r "$work/www/fixed"

# Pinning: one core each for the two servers, the rest for wrk.
our_pin=() nginx_pin=() wrk_pin=() nginx_workers=auto
session_key=""
cookie_args=()
if [ "$mode" = page ]; then
	session_key=$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(os.urandom(16)).decode())')
	cookie_args=(-H "Cookie: site-b=$session_key")
fi
if [ "$mode" = site ] || [ "$mode" = page ]; then
	command -v taskset >/dev/null || { echo "missing taskset" >&2; exit 1; }
	[ "$(nproc)" -ge 4 ] || { echo "the site mode needs 4 processors" >&2; exit 1; }
	last=$(($(nproc) - 1))
	our_pin=(taskset -c 1) nginx_pin=(taskset -c 2) wrk_pin=(taskset -c "3-$last") nginx_workers=1
	mkdir -p "$work/webdata/webserver_fragments" "$work/webdata/webserver_public_files" "$work/webdata/webclient"
	cp "$work/www/fixed" "$work/webdata/webserver_public_files/fixed"
	if [ "$mode" = page ]; then
		cp "$work/www/fixed" "$work/webdata/webserver_fragments/page.htmlfrag"
		cat >"$work/webdata/webserver_fragments/generic_page_config.xml" <<XML
<pages><page><page_title>Bench page</page_title><fragment_path>page.htmlfrag</fragment_path><url_path>/page</url_path></page></pages>
XML
	fi
fi

# Our server: it binds free ports itself (port 0) and says which.
if [ "$mode" = page ]; then
	"${our_pin[@]}" "$server_bin" 0 0 "$work/cert.pem" "$work/key.pem" "$work/webdata" "$session_key" \
		>"$work/server.log" 2>&1 &
elif [ "$mode" = site ]; then
	"${our_pin[@]}" "$server_bin" 0 0 "$work/cert.pem" "$work/key.pem" "$work/webdata" >"$work/server.log" 2>&1 &
else
	"$server_bin" 0 0 "$work/cert.pem" "$work/key.pem" >"$work/server.log" 2>&1 &
fi
server_pid=$!
for _ in $(seq 1 100); do
	grep -q '^ready ' "$work/server.log" && break
	kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
	sleep 0.1
done
read -r _ our_plain our_tls < <(grep '^ready ' "$work/server.log")
[ -n "${our_tls:-}" ] || { echo "bench_web_server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# nginx serves the page our server renders for the cookie, byte for byte.
if [ "$mode" = page ]; then
	curl -sf -H "Host: localhost" "${cookie_args[@]}" -o "$work/www/page" "http://127.0.0.1:$our_plain/page"
	grep -q "You are logged in as" "$work/www/page" || { echo "the page is not logged in" >&2; exit 1; }
	chmod a+r "$work/www/page"
fi

cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $nginx_workers;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
	access_log off;
	default_type text/plain;
	keepalive_requests 1000000;
	client_body_temp_path $work/tmp_body;
	proxy_temp_path $work/tmp_proxy;
	fastcgi_temp_path $work/tmp_fastcgi;
	uwsgi_temp_path $work/tmp_uwsgi;
	scgi_temp_path $work/tmp_scgi;
	server {
		listen 127.0.0.1:$nginx_plain;
		listen 127.0.0.1:$nginx_tls ssl;
		ssl_certificate $work/cert.pem;
		ssl_certificate_key $work/key.pem;
		root $work/www;
		location /files/ { alias $work/www/; }
		location = /page { default_type text/html; }
	}
}
CONF
"${nginx_pin[@]}" "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>"$work/logs/nginx.stderr" &
nginx_pid=$!

# Both answer before measuring.
wait_ready() {
	for _ in $(seq 1 100); do
		curl -sf -k -H "Host: localhost" -o /dev/null "$1" && return 0
		sleep 0.1
	done
	echo "no answer from $1" >&2
	return 1
}
for url in "http://127.0.0.1:$our_plain$path" "https://127.0.0.1:$our_tls$path" \
	"http://127.0.0.1:$nginx_plain$path" "https://127.0.0.1:$nginx_tls$path"; do
	wait_ready "$url"
done
# The site redirects plain HTTP unless the host is "localhost": every request names it.
expected_body=$work/www/fixed
[ "$mode" = page ] && expected_body=$work/www/page
for url in "http://127.0.0.1:$our_plain$path" "http://127.0.0.1:$nginx_plain$path"; do
	[ "$(curl -s -H "Host: localhost" "${cookie_args[@]}" "$url")" = "$(cat "$expected_body")" ] ||
		{ echo "bodies differ at $url" >&2; exit 1; }
done

run_wrk() {
	local out
	out=$("${wrk_pin[@]}" wrk -t4 -c64 -d"$duration" -H "Host: localhost" "${cookie_args[@]}" "$1")
	if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
		echo "$out" >&2
	fi
	awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

echo "wrk -t4 -c64 -d$duration, 1 KiB body at $path, loopback, $(nproc) processors, $mode; nginx worker_processes $nginx_workers"
ours_plain_rps=$(run_wrk "http://127.0.0.1:$our_plain$path")
nginx_plain_rps=$(run_wrk "http://127.0.0.1:$nginx_plain$path")
ours_tls_rps=$(run_wrk "https://127.0.0.1:$our_tls$path")
nginx_tls_rps=$(run_wrk "https://127.0.0.1:$nginx_tls$path")

printf '%-6s %16s %16s %8s\n' "" "morlevant req/s" "nginx req/s" "ratio"
printf '%-6s %16s %16s %8s\n' plain "$ours_plain_rps" "$nginx_plain_rps" "$(awk -v a="$ours_plain_rps" -v b="$nginx_plain_rps" 'BEGIN { printf "%.2f", a / b }')"
printf '%-6s %16s %16s %8s\n' TLS "$ours_tls_rps" "$nginx_tls_rps" "$(awk -v a="$ours_tls_rps" -v b="$nginx_tls_rps" 'BEGIN { printf "%.2f", a / b }')"
