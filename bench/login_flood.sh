#!/usr/bin/env bash
# What a flood of failed logins costs vgf-accountd (TLS, on loopback): failed
# e-mail logins with random e-mails from random 127.x.y.z addresses, a new
# connection each, 8 at a time. Printed: the service's processor time per
# failed login (user + system, from /proc) and the failures handled per second,
# for the first 2,000 failures of a fresh service and for 2,000 more after
# FILL others (default 30,000), and, beside those last 2,000, the time of a
# right login (median and slowest, one every 0.1 s). A failure should cost
# the same however many came before it.
# Usage: bench/login_flood.sh [BIN_DIR] [FILL]   (default: build/bin, 30000).
# Needs openssl and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/bin}" && pwd)
fill=${2:-30000}
[ -x "$bin/vgf-accountd" ] || { echo "no $bin/vgf-accountd: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_flood.XXXXXX")
apid=""
cleanup() {
    [ -n "$apid" ] && kill "$apid" 2>/dev/null && wait "$apid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
. "$here/bench/tls_certs.sh"
# The owner's password is "owner".
echo "owner@bench.test $(printf owner | md5sum | cut -d' ' -f1)" >users.txt
chmod 600 users.txt

"$bin/vgf-accountd" --cert pem/fullchain.pem --key pem/privkey.pem --users users.txt >accountd.out 2>accountd.err &
apid=$!
for _ in $(seq 100); do [ -s accountd.out ] && break; sleep 0.1; done
aport=$(head -n 1 accountd.out)
[ -n "$aport" ] || { cat accountd.err >&2; exit 1; }

/usr/bin/python3 - "$aport" "$apid" "$work/ca.pem" "$fill" <<'EOF'
import hashlib, http.client, os, random, ssl, statistics, sys, threading, time

port, pid, ca, fill = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
ctx = ssl.create_default_context(cafile=ca)
ticks = os.sysconf("SC_CLK_TCK")
rng = random.Random(7)
lock = threading.Lock()

def cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

def login(email, digest, source="127.0.0.1"):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60, source_address=(source, 0))
    try:
        conn.request("GET", "/v0/login", headers={"login": email, "hash": digest})
        return conn.getresponse().status
    finally:
        conn.close()

def fail_many(n):
    def one(count):
        for _ in range(count):
            with lock:
                source = "127.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(1, 255))
                email = "guess%d@bench.test" % rng.randrange(1 << 30)
                digest = "%032x" % rng.randrange(1 << 128)
            login(email, digest, source)
    threads = [threading.Thread(target=one, args=(n // 8 + (i < n % 8),)) for i in range(8)]
    started, before = time.monotonic(), cpu()
    for t in threads: t.start()
    for t in threads: t.join()
    return (cpu() - before) / n * 1000, n / (time.monotonic() - started)

owner = hashlib.md5(b"owner").hexdigest()
def right_logins(stop, times):
    while not stop.is_set():
        t = time.monotonic()
        assert login("owner@bench.test", owner) == 200
        times.append(time.monotonic() - t)
        stop.wait(0.1)

ms, rate = fail_many(2000)
print("fresh service:        %6.2f ms processor time per failed login, %6.1f failures/s" % (ms, rate))
fail_many(fill)
stop, times = threading.Event(), []
prober = threading.Thread(target=right_logins, args=(stop, times))
prober.start()
ms, rate = fail_many(2000)
stop.set()
prober.join()
print("after %6d failures: %6.2f ms processor time per failed login, %6.1f failures/s" % (fill + 2000, ms, rate))
print("right login beside them: median %.3f s, slowest %.3f s (%d logins)" % (statistics.median(times), max(times), len(times)))
EOF
