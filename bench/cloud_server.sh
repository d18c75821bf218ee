#!/usr/bin/env bash
# What hostile clients cost vgf-opserver (TLS, on loopback, as in the README's
# "Cloud mode on one machine"): its memory at rest, after 100 sequential calls
# with an 8 MiB parameter, its peak for 64 parallel gzip bodies that inflate
# past the 64 MiB limit and for 64 parallel 64 MiB calls (peak from VmHWM,
# reset before each part); then, for it and for vgf-accountd, the time of a
# call that starts no tool (isBusy, /v0/ping) with 300 TLS clients open that
# sent a whole head and withhold its body (Content-Length: 100), and with 300
# that trickle their body a byte every 2 s (on vgf-accountd: uploads of 10
# demo sessions); the time of isBusy beside a client that holds body memory
# with a large body it sends a byte every 8 s and one that sends large calls
# in a loop, and of a 200 KiB call beside 60 clients that stall their bodies;
# the time to the reply of a POST without a length; then,
# with 1000 idle connections and 300 TLS clients sending a head byte every 3 s
# open from the same address, the time a normal request takes, and the time a
# stop (SIGTERM) takes with them open; and, on a server of its own with
# `-confine wall=60,file=16`, uploaded code that writes files of 15 MiB as
# fast as it can and exits: its reply, the time until the run ended and what
# it got written at the peak (growth of the host's disk and memory file
# systems, sampled every 5 ms). Usage: bench/cloud_server.sh [BIN_DIR]
# (default: build/bin). Needs openssl and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/bin}" && pwd)
for p in vgf-opserver vgf-accountd; do
    [ -x "$bin/$p" ] || { echo "no $bin/$p: build first" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/vgf_bench_cloud.XXXXXX")
pid=""
apid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    [ -n "$apid" ] && kill "$apid" 2>/dev/null && wait "$apid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
. "$here/bench/tls_certs.sh"
echo "token,userid,userdir,email,key" >pem/users.csv

"$bin/vgf-opserver" -local -port 0 -pemdir pem >opserver.out 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "RPC server running on" opserver.out && break; sleep 0.1; done
port=$(sed -n 's/^RPC server running on: localhost://p' opserver.out)
[ -n "$port" ] || { cat opserver.out >&2; exit 1; }
"$bin/vgf-accountd" --cert pem/fullchain.pem --key pem/privkey.pem >accountd.out 2>&1 &
apid=$!
for _ in $(seq 100); do [ -s accountd.out ] && break; sleep 0.1; done
aport=$(head -n 1 accountd.out)

/usr/bin/python3 - "$port" "$pid" "$work/ca.pem" "$aport" "$apid" <<'EOF'
import gzip, http.client, json, os, select, signal, socket, ssl, sys, threading, time

port, pid, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
aport, apid = int(sys.argv[4]), int(sys.argv[5])
ctx = ssl.create_default_context(cafile=ca)
MIB = 1 << 20

def status(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024  # MB (MiB)
    return -1

def reset_peak():
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")

def call_body(size):
    head = b"<?xml version='1.0'?>\n<methodCall>\n<methodName>about</methodName>\n<params>\n<param><value><string>"
    tail = b"</string></value></param>\n</params>\n</methodCall>\n"
    return head + b"a" * (size - len(head) - len(tail)) + tail

def post(body, headers=None, timeout=600, to=None, method="POST", path="/RPC2"):
    conn = http.client.HTTPSConnection("127.0.0.1", to or port, context=ctx, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {"Content-Type": "text/xml"})
        res = conn.getresponse()
        res.read()
        return res.status
    except Exception as e:
        return type(e).__name__
    finally:
        conn.close()

def parallel(n, body, headers=None):
    out = [None] * n
    def one(i):
        out[i] = post(body, headers)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
    counts = {}
    for s in out: counts[s] = counts.get(s, 0) + 1
    return counts

def row(what, value):
    print(f"{what:<64} {value}", flush=True)

post(call_body(1024))
rest = status("VmRSS")
row("resting RSS after one small call", f"{rest} MB")

big = call_body(8 * MIB)
t = time.monotonic()
for _ in range(100):
    post(big)
row("RSS after 100 sequential 8 MiB calls", f"{status('VmRSS')} MB (+{status('VmRSS') - rest} MB, {time.monotonic() - t:.1f} s)")

bomb = gzip.compress(b"\0" * (65 * MIB), 9)
reset_peak()
t = time.monotonic()
counts = parallel(64, bomb, {"Content-Type": "text/xml", "Content-Encoding": "gzip"})
row("64 parallel gzip bodies inflating past 64 MiB: peak RSS", f"{status('VmHWM')} MB {counts} ({time.monotonic() - t:.1f} s)")
row("  RSS after them", f"{status('VmRSS')} MB")

maximal = call_body(64 * MIB)
reset_peak()
t = time.monotonic()
counts = parallel(64, maximal)
row("64 parallel 64 MiB calls: peak RSS", f"{status('VmHWM')} MB {counts} ({time.monotonic() - t:.1f} s)")
row("  RSS after them", f"{status('VmRSS')} MB")
del maximal, big, bomb

# TLS clients that send a whole head, then withhold the body or trickle it a
# byte every 2 s; `head(i)` is the head of the i-th.
def hold_bodies(port, n, head, trickle):
    stop = threading.Event()
    socks, sent = [], threading.Semaphore(0)
    def one(i):
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=600)
            s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            socks.append(s)
            s.sendall(head(i))
        except Exception:
            return
        finally:
            sent.release()
        while trickle and not stop.wait(2):
            try:
                s.send(b"x")
            except Exception:
                return
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
    for t in threads: t.start()
    for _ in threads: sent.acquire()
    def release():
        stop.set()
        for t in threads: t.join(10)
        for s in socks:
            try: s.close()
            except Exception: pass
    return release

def timed(request):
    t = time.monotonic()
    s = request()
    return f"{time.monotonic() - t:.2f} s (status {s})"

# The built-in demo account (frame/settings.h).
def demo_session():
    conn = http.client.HTTPSConnection("127.0.0.1", aport, context=ctx, timeout=60)
    conn.request("GET", "/v0/login", headers={"login": "demo@veltrane.example",
                                              "hash": "95a5410759097c1e45d6c718507c9324"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    return reply["userid"], reply["token"]

sessions = [demo_session() for _ in range(10)]
def upload_head(i):
    userid, token = sessions[i % len(sessions)]
    return (f"POST /v0/users/{userid}/upload HTTP/1.1\r\nHost: 127.0.0.1\r\ntoken: {token}\r\n"
            "Content-Type: multipart/form-data; boundary=vgfbench\r\nContent-Length: 100\r\n\r\n").encode()
def rpc_head(i):
    return b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n"
is_busy = b"<?xml version='1.0'?>\n<methodCall>\n<methodName>isBusy</methodName>\n<params>\n</params>\n</methodCall>\n"

for name, what, p, head, request in (
        ("vgf-opserver", "isBusy", port, rpc_head, lambda: post(is_busy)),
        ("vgf-accountd", "/v0/ping", aport, upload_head,
         lambda: post(None, to=aport, method="GET", path="/v0/ping"))):
    for kind, trickle in (("withheld", False), ("trickling", True)):
        release = hold_bodies(p, 300, head, trickle)
        time.sleep(1)
        row(f"{name}: {what} with 300 {kind} bodies open", timed(request))
        release()

# Body memory held by clients without a login: one sends 33 MiB of a
# declared 60 MB body at once and then a byte every 8 s (again when cut);
# another sends 33 MiB calls one after another. Meanwhile isBusy, ten times a
# second apart (its slowest and middle time), and when the holder was cut.
# Then 60 clients that send 64 KiB of a 200 KiB body and stall, and a 200 KiB
# call beside them.
def budget_holder(stop, state, holding):
    # Connects again each time it is cut, as a patient client would.
    while not stop.is_set():
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=600)
            s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                      b"Content-Length: 60000000\r\n\r\n" + b"a" * (33 * MIB))
            sent = time.monotonic()
            holding.set()
            while not stop.is_set():
                if select.select([s], [], [], 8)[0]:  # a reply or the end: cut
                    reply = s.recv(64).split(b" ")
                    status = reply[1].decode() if len(reply) > 1 else "closed"
                    state["cuts"].append(f"{time.monotonic() - sent:.1f} s ({status})")
                    break
                s.send(b"a")
            s.close()
        except Exception as e:
            state["cuts"].append(type(e).__name__)
        holding.set()

def budget_looper(stop, counts, holding):
    body = call_body(33 * MIB)
    holding.wait()
    while not stop.is_set():
        s = post(body, timeout=60)
        counts[s] = counts.get(s, 0) + 1

stop_budget = threading.Event()
holder_state, looper_counts, holding = {"cuts": []}, {}, threading.Event()
budget_threads = [threading.Thread(target=budget_holder, args=(stop_budget, holder_state, holding), daemon=True),
                  threading.Thread(target=budget_looper, args=(stop_budget, looper_counts, holding), daemon=True)]
for t in budget_threads: t.start()
holding.wait(120)
time.sleep(1)
times = []
for _ in range(10):
    t = time.monotonic()
    post(is_busy, timeout=60)
    times.append(time.monotonic() - t)
    time.sleep(1)
stop_budget.set()
for t in budget_threads: t.join(60)
times.sort()
row("vgf-opserver: isBusy beside a budget holder and 33 MiB calls",
    f"max {times[-1]:.2f} s, median {times[len(times) // 2]:.2f} s")
cuts = holder_state["cuts"]
row("  the holder; the 33 MiB calls", (f"cut {len(cuts)} times, first {cuts[0]} after its 33 MiB"
                                       if cuts else "never cut") + f"; {looper_counts}")
stalled_head = (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                b"Content-Length: 204800\r\n\r\n" + b"a" * (64 * 1024))
release = hold_bodies(port, 60, lambda i: stalled_head, False)
time.sleep(1)
row("vgf-opserver: a 200 KiB call beside 60 stalled 200 KiB bodies", timed(lambda: post(call_body(200 * 1024))))
release()

# A POST without a length, its head sent whole.
def no_length(port, path):
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    try:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        reply = s.recv(64)
        return reply.split(b" ")[1].decode() if reply else "closed"
    except Exception as e:
        return type(e).__name__
    finally:
        s.close()
for name, p, path in (("vgf-opserver", port, "/RPC2"), ("vgf-accountd", aport, "/v0/ping")):
    row(f"{name}: the reply to a POST without a length", timed(lambda: no_length(p, path)))

# Connections that send nothing, and TLS clients that send a head byte every 3 s.
stop_slow = threading.Event()
def hold(port, idle_n, slow_n):
    idle = []
    for _ in range(idle_n):
        s = socket.create_connection(("127.0.0.1", port))
        idle.append(s)
    slow = []
    def trickle():
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=600)
            s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            slow.append(s)
            head = b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 4000
            for i in range(len(head)):
                if stop_slow.wait(3): break
                s.send(head[i:i + 1])
        except Exception:
            pass
    threads = [threading.Thread(target=trickle, daemon=True) for _ in range(slow_n)]
    for t in threads: t.start()
    return idle, slow, threads

def release(idle, slow, threads):
    stop_slow.set()
    for t in threads: t.join(10)
    for s in idle + slow:
        try: s.close()
        except Exception: pass
    stop_slow.clear()

def gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return any(l.startswith("State:") and "Z" in l.split()[1] for l in f)
    except OSError:  # gone while read
        return True

for name, p, p_pid, request in (
        ("vgf-opserver", port, pid, lambda: post(call_body(1024))),
        ("vgf-accountd", aport, apid, lambda: post(None, to=aport, method="GET", path="/v0/ping"))):
    held = hold(p, 1000, 300)
    time.sleep(1)
    t = time.monotonic()
    s = request()
    row(f"{name}: a request with 1000 idle and 300 slow connections open", f"{time.monotonic() - t:.2f} s (status {s})")
    release(*held)

    held = hold(p, 1000, 300)
    time.sleep(1)
    t = time.monotonic()
    os.kill(p_pid, signal.SIGTERM)
    while not gone(p_pid) and time.monotonic() - t < 300:
        time.sleep(0.01)
    row(f"{name}: a stop with 1000 idle and 300 slow connections open", f"{time.monotonic() - t:.2f} s")
    release(*held)
EOF
wait "$pid" 2>/dev/null || true
wait "$apid" 2>/dev/null || true
pid=""
apid=""

# Burst writes of confined uploaded code, on an operation server of its own.
burst_write() {
    local dir="$work/burst" bpid bport
    mkdir -p "$dir/private" "$dir/users/bench" "$dir/tmp"
    printf 'token,userid,userdir,email,key\ntok-bench,bench,bench,bench@example.org,\n' >"$dir/private/users.csv"
    printf '0,2,0\n1,-2,1\n0.5,0,1\n' >"$dir/users/bench/d.csv"
    cat >"$dir/users/bench/burst.py" <<'PY'
import os, time
t, got = time.monotonic(), 0
for i in range(300):
    try:
        fd = os.open('f%d' % i, os.O_WRONLY | os.O_CREAT)
        os.posix_fallocate(fd, 0, 15 << 20)
        got += 15
    except OSError:
        try:
            got += os.write(fd, b'x' * (15 << 20)) >> 20
        except OSError:
            break
print('burst wrote %d MiB in %.2f s' % (got, time.monotonic() - t))
PY
    (cd "$dir" && TMPDIR="$dir/tmp" exec "$bin/vgf-opserver" -local -nossl -port 0 -confine wall=60,file=16 >opserver.out 2>&1) &
    bpid=$!
    for _ in $(seq 100); do grep -q "RPC server running on" "$dir/opserver.out" && break; sleep 0.1; done
    bport=$(sed -n 's/^RPC server running on: localhost://p' "$dir/opserver.out")
    /usr/bin/python3 - "$bport" "$dir/tmp" <<'PYEOF'
import http.client, os, re, sys, threading, time
port, tmp = int(sys.argv[1]), sys.argv[2]

# What the run got written: the growth of the host's file system under the
# server's temporary folder plus that of memory file systems (Shmem), at its
# peak, sampled every 5 ms.
def used():
    st = os.statvfs(tmp)
    with open("/proc/meminfo") as f:
        shmem = next(int(l.split()[1]) for l in f if l.startswith("Shmem:")) * 1024
    return (st.f_blocks - st.f_bfree) * st.f_frsize + shmem
base, peak, calling = used(), [0], [True]
def sample():
    while calling[0]:
        peak[0] = max(peak[0], used() - base)
        time.sleep(0.005)
sampler = threading.Thread(target=sample)
sampler.start()
body = ("<?xml version='1.0'?><methodCall><methodName>biasmeter</methodName><params>"
        + "".join("<param><value><string>%s</string></value></param>" % w for w in ("tok-bench", "burst.py", "d.csv"))
        + "<param><value><boolean>1</boolean></value></param></params></methodCall>")
t = time.monotonic()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
c.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
reply = c.getresponse().read().decode()
took = time.monotonic() - t
calling[0] = False
sampler.join()
said = re.search(r'"error_msg": "([^"]*)"', reply) or re.search(r"(the uploaded code [^\"<&]*)", reply)
print(f"{'confined burst write (file=16): reply':<70} {said.group(1) if said else reply[:200]!r}")
print(f"{'confined burst write (file=16): time until the run ended':<70} {took:.2f} s")
print(f"{'confined burst write (file=16): written at the peak (host disk + memory)':<70} {peak[0] >> 20} MiB")
PYEOF
    kill "$bpid" 2>/dev/null && wait "$bpid" 2>/dev/null || true
}
burst_write
