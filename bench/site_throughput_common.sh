# Shared steps of the site's page-beside-file throughput scripts; sourced, not run. The caller sets
# server_bin (a bench server that prints "ready <plain port> <TLS port>") and calls
# site_throughput_init with a name for its work folder. Gives: $work (with cert.pem, key.pem and a
# copy of the web data), $last (the last processor; the server runs on core 1, wrk on 2-$last),
# start_server_with ARGS..., stop_server, run_wrk CONNECTIONS URL [wrk options...], ratio A B.

site_throughput_init() {
	for tool in wrk openssl curl taskset; do
		command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
	done
	[ -x "$server_bin" ] || { echo "missing $server_bin (build the release tree first)" >&2; exit 1; }
	[ "$(nproc)" -ge 3 ] || { echo "needs 3 processors" >&2; exit 1; }
	last=$(($(nproc) - 1))

	work=$(mktemp -d "${TMPDIR:-/tmp}/$1_XXXXXX")
	server_pid=""
	trap site_throughput_cleanup EXIT
	trap 'exit 1' INT TERM

	openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
		-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
	cp -r "$repo/webdata" "$work/webdata"
}

stop_server() {
	if [ -n "$server_pid" ]; then
		kill "$server_pid" 2>/dev/null || true
		wait "$server_pid" 2>/dev/null || true
		server_pid=""
	fi
}

site_throughput_cleanup() {
	stop_server
	rm -rf "$work"
}

# Starts the server on core 1 with the certificate, key and web data, then ARGS; waits up to a
# minute for its ready line and sets $base.
start_server_with() {
	: >"$work/server.log"
	taskset -c 1 "$server_bin" 0 0 "$work/cert.pem" "$work/key.pem" "$work/webdata" "$@" >"$work/server.log" 2>&1 &
	server_pid=$!
	for _ in $(seq 1 600); do
		grep -qs '^ready ' "$work/server.log" && break
		kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
		sleep 0.1
	done
	read -r _ _ tls_port < <(grep '^ready ' "$work/server.log")
	[ -n "${tls_port:-}" ] || { echo "$(basename "$server_bin") did not start" >&2; cat "$work/server.log" >&2; exit 1; }
	base="https://localhost:$tls_port"
}

# Requests per second of wrk -t4 over HTTPS keep-alive on the cores beside the server's.
run_wrk() {
	local connections=$1 url=$2 out
	shift 2
	out=$(taskset -c "2-$last" wrk -t4 -c"$connections" -d"$duration" "$@" "$url")
	if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
		echo "$out" >&2
	fi
	awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
