#!/usr/bin/python3
"""Runs veltrane as a new user would: every option with a missing, empty,
wrong-typed, huge, negative or odd value, options that contradict each
other, odd inputs (folders, FIFOs, pipes, /dev/null, unreadable, growing or
truncated files, failing URLs), odd tables (0 and 1 rows, one column, all
text, other separators and encodings) and the machine around the run
(working and output folders removed, outputs in /proc and /sys, CPU-time
limits, signals, the user's PYTHON* settings). Prints the count of runs by exit
status and each run that broke a rule: an exit status of 1, 231 (999), 255
or a signal (but the listed 130, 252 and 253), a traceback or an unnamed failure in its output, no message
for a failure, a report left "pending", or more than 300 s.

With -p it runs the generated predictors instead (DT, RF, NN and SVM on
iris, the ridge on diabetes), predicting and validating as a user would:
folders, empty files, a header only, another header, extra and missing
columns, 1e308 and -1e308, "-", long lines and cells, each encoding, CR, CR
LF and mixed line ends, NaN, infinities, NUL, quotes left open, outputs that
cannot be written, files that change while read, closed descriptors, Ctrl-C,
locales that cannot hold a cell, gzip tables, and the predictor imported as a
module. A predictor's run breaks a rule when it ends 255 or by a signal (but
130 for Ctrl-C and 141 for a gone reader), prints a traceback or an unknown
exception, fails without a line on standard error, ends otherwise than its
case allows (answers that cannot be written are 8, not 0), or says more than
one line on Ctrl-C.

usage: scripts/sweep.py [BUILD_DIR] [-j JOBS] [-k FILTER] [-a] [-p]
(BUILD_DIR defaults to build; FILTER keeps the cases whose name holds it;
-a lists every run with its status and last message)."""
import argparse
import gzip
import http.server
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(here)
ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default=os.path.join(top, "build"))
ap.add_argument("-j", type=int, default=6)
ap.add_argument("-k", default="")
ap.add_argument("-a", action="store_true")
ap.add_argument("-p", action="store_true")
a = ap.parse_args()
veltrane = os.path.join(os.path.abspath(a.build), "bin", "veltrane")
if not os.access(veltrane, os.X_OK):
    sys.exit(f"no {veltrane}: build first")
iris = open(os.path.join(top, "data", "iris.csv"), encoding="utf-8").read()
diabetes = open(os.path.join(top, "data", "diabetes.csv"), encoding="utf-8").read()
penguins = open(os.path.join(top, "data", "penguins.csv"), encoding="utf-8").read()
LIMIT = 300
BAD_TEXTS = ("Traceback", "Naked Exception", "exit status -1", "unknown exception", "An unknown exception",
             "terminate called", "Segmentation fault")

# ---- tables every case finds in its folder ----

rows = iris.splitlines()
tables = {
    "iris.csv": iris,
    "diabetes.csv": diabetes,
    "empty.csv": "",
    "header.csv": rows[0] + "\n",
    "one_row.csv": "\n".join(rows[:2]) + "\n",
    "two_rows.csv": rows[0] + "\n" + rows[1] + "\n" + rows[-1] + "\n",
    "one_column.csv": "species\n" + "\n".join(r.split(",")[-1] for r in rows[1:]) + "\n",
    "semicolons.csv": iris.replace(",", ";"),
    "tabs.csv": iris.replace(",", "\t"),
    "all_text.csv": "colour,shape,y\n" + "".join(f"{c},{s},{y}\n" for c, s, y in
                                                 [("red", "round", "a"), ("blue", "square", "b")] * 30),
    "crlf.csv": iris.replace("\n", "\r\n"),
    "bom.csv": "\ufeff" + iris,
    "ragged.csv": iris + "1,2,3\n",
    "open_quote.csv": iris + '5.0,3.4,1.5,0.2,"setosa\n',
    "nan.csv": iris + "nan,3.4,1.5,0.2,setosa\n",
    "huge.csv": iris + "9" * 400 + ",3.4,1.5,0.2,setosa\n",
    "dup_header.csv": "a,a,b,c,species\n" + "\n".join(rows[1:]) + "\n",
    "labels_unique.csv": rows[0] + "\n" + "".join(f"{i},1,1,1,c{i}\n" for i in range(50)),
    "blank_lines.csv": "\n\n" + iris,
    "headerless.csv": "\n".join(rows[1:]) + "\n",
    "regress_text.csv": "a,b,y\n" + "".join(f"{i},x{i % 3},{i * 2}\n" for i in range(60)),
    "penguins.csv": penguins,
}
binary_tables = {
    "latin1.csv": ("caf\xe9,b,y\n" + "1,2,a\n3,4,b\n" * 20).encode("latin-1"),
    "utf16.csv": iris.encode("utf-16"),
    "nul.csv": (iris + "5.0,3.4,1.5,0.2,set\0osa\n").encode(),
    "iris.csv.gz": gzip.compress(iris.encode()),
    "not_gzip.csv.gz": iris.encode(),
    "cut.csv.gz": gzip.compress(iris.encode())[:200],
}

# ---- a local web server for the URL cases ----


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/stall"):
            time.sleep(40)
        if self.path.startswith("/empty"):
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/iris"):
            body = iris.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.startswith("/cut"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(iris) * 2))
            self.end_headers()
            self.wfile.write(iris.encode())
            return
        if self.path.startswith("/secret"):
            self.send_error(403)
            return
        self.send_error(404)

    do_HEAD = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = f"http://127.0.0.1:{server.server_address[1]}"

# ---- the cases: (name, words, shell line or None) ----

cases = []


def case(name, words, shell=None, as_other_user=False, stdin=""):
    cases.append((name, words, shell, as_other_user, stdin))


DT = ["-f", "DT", "-y"]
value_options = ["-target", "-ignorecolumns", "-rank", "-f", "-split", "-nsamples", "-ignoreclasses",
                 "-usecolumns", "-o", "-e", "-json", "-alpha", "-nc", "-stopat", "-cm", "-O", "-C", "-l",
                 "-magic", "-server", "-port"]
odd_values = {"empty": "", "text": "abc", "huge": "99999999999999999999", "negative": "-5", "zero": "0",
              "fraction": "1.5", "nan": "nan", "inf": "inf", "comma": ",", "dash": "-", "space": " ",
              "long": "x" * 5000, "unicode": "日本", "path": "../elsewhere/x"}
for opt in value_options:
    case(f"{opt} missing its value", ["iris.csv", opt])
    for kind, value in odd_values.items():
        words = ["iris.csv", opt, value] + ([] if opt in ("-f", "-e") else DT)
        if opt == "-e":
            words += ["-f", "DT", "-y"]
        case(f"{opt} {kind}", words)
    case(f"{opt} given twice", ["iris.csv", opt, "1", opt, "2", "-y"])

flags = ["-measureonly", "-modelonly", "-nosplit", "-novalidation", "-nofun", "-regress", "-classify",
         "-biasmeter", "-cleanonly", "-onnx", "-balance", "-nopriming", "-headerless", "-rank", "-q", "-v",
         "-riskoverfit"]
for i, f1 in enumerate(flags):
    case(f"{f1} alone", ["iris.csv", f1] + DT)
    for f2 in flags[i + 1:]:
        case(f"{f1} with {f2}", ["iris.csv", f1, f2] + DT)
for model in ["DT", "RF", "NN", "SVM", "LR"]:
    case(f"-f {model} on iris", ["iris.csv", "-f", model, "-y"])
    case(f"-f {model} on diabetes", ["diabetes.csv", "-f", model, "-y"])
    case(f"-f {model} -regress", ["iris.csv", "-f", model, "-regress", "-y"])
    case(f"-f {model} -classify on diabetes", ["diabetes.csv", "-f", model, "-classify", "-y"])
case("columns: target and usecolumns the same", ["iris.csv", "-target", "species", "-usecolumns", "species"] + DT)
case("columns: usecolumns the default target", ["iris.csv", "-usecolumns", "species"] + DT)
case("columns: ignore every feature", ["iris.csv", "-ignorecolumns",
                                       "sepal_length_(cm),sepal_width_(cm),petal_length_(cm),petal_width_(cm)"] + DT)
case("columns: use and ignore", ["iris.csv", "-usecolumns", "petal_width_(cm)", "-ignorecolumns",
                                 "sepal_width_(cm)"] + DT)
case("columns: headerless names", ["headerless.csv", "-headerless", "-target", "species"] + DT)
case("columns: headerless 04", ["headerless.csv", "-headerless", "-target", "04"] + DT)
case("columns: headerless -1", ["headerless.csv", "-headerless", "-target", "-1", "-usecolumns", "0,-2"] + DT)
case("columns: rank 0", ["iris.csv", "-rank", "0"] + DT)
case("columns: rank beyond the columns", ["iris.csv", "-rank", "9"] + DT)
case("classes: ignore every class", ["iris.csv", "-ignoreclasses", "setosa,versicolor,virginica"] + DT)
case("classes: ignore an unknown class", ["iris.csv", "-ignoreclasses", "tulip"] + DT)
case("classes: -nc wrong", ["iris.csv", "-nc", "7"] + DT)
case("classes: -O unknown", ["iris.csv", "-O", "tulip", "-f", "NN", "-y"])
case("classes: -cm partial", ["iris.csv", "-cm", '{"setosa": 0}'] + DT)
case("outputs: -o and -json the same", ["iris.csv", "-o", "same.json", "-json", "same.json"] + DT)
case("outputs: -o the input", ["iris.csv", "-o", "iris.csv"] + DT)
case("outputs: -o a folder", ["iris.csv", "-o", "folder"] + DT)
case("outputs: -json a folder", ["iris.csv", "-json", "folder"] + DT)
case("outputs: -o /dev/full", ["iris.csv", "-o", "/dev/full"] + DT)
case("outputs: -json /dev/full", ["iris.csv", "-json", "/dev/full"] + DT)
case("outputs: console /dev/full", None, f"exec '{veltrane}' iris.csv -f DT -y > /dev/full")
case("outputs: console closed", None, f"exec '{veltrane}' iris.csv -f DT -y >&-")
case("outputs: console a gone pipe", None, f"'{veltrane}' iris.csv -f DT -o /dev/stdout -y | true; "
                                           "exit ${PIPESTATUS[0]}")
case("outputs: -l exe", ["iris.csv", "-l", "exe"] + DT)
case("outputs: -onnx with .onnx", ["iris.csv", "-onnx", "-o", "m.onnx", "-y"])
for name in list(tables) + list(binary_tables):
    case(f"table {name}", [name] + DT)
    case(f"table {name} default run", [name, "-y"])
case("input: a folder", ["folder"] + DT)
case("input: missing", ["nothere.csv"] + DT)
case("input: /dev/null", ["/dev/null"] + DT)
case("input: a pipe", None, f"cat iris.csv | exec '{veltrane}' /dev/stdin -f DT -y")
case("input: a FIFO", None, f"mkfifo f && {{ cat iris.csv > f & }} && exec '{veltrane}' f -f DT -y")
case("input: a FIFO nobody writes, ended", None,
     f"mkfifo f && {{ (sleep 3; exec 3>f; exec 3>&-) & }} && exec '{veltrane}' f -f DT -y")
case("input: process substitution", None, f"exec '{veltrane}' <(cat iris.csv) -f DT -y")
case("input: stdin from /dev/null", ["iris.csv"] + DT, stdin=None)
case("input: growing", None, f"cp iris.csv g.csv; {{ for i in $(seq 200); do tail -n 5 iris.csv >> g.csv; "
                             f"sleep 0.01; done & }}; exec '{veltrane}' g.csv -f DT -y")
case("input: truncated meanwhile", None, f"cp iris.csv t.csv; {{ sleep 0.3; : > t.csv; }} & "
                                         f"exec '{veltrane}' t.csv -f DT -y")
case("input: removed meanwhile", None, f"cp iris.csv r.csv; {{ sleep 0.3; rm -f r.csv; }} & "
                                       f"exec '{veltrane}' r.csv -f DT -y")
case("input: a link to nothing", None, f"ln -s nowhere.csv l.csv; exec '{veltrane}' l.csv -f DT -y")
case("input: unreadable", ["locked.csv"] + DT, as_other_user=True)
case("input: same file twice", ["iris.csv", "iris.csv"] + DT)
case("input: tables that differ", ["iris.csv", "diabetes.csv"] + DT)
for what, url in [("refused", "http://127.0.0.1:1/x.csv"), ("no such host", "http://no-such-host.invalid/x.csv"),
                  ("404", base + "/missing.csv"), ("403", base + "/secret.csv"), ("empty", base + "/empty.csv"),
                  ("cut short", base + "/cut.csv"), ("ftp", "ftp://127.0.0.1/x.csv"),
                  ("file", "file:///etc/passwd"), ("TLS to plain HTTP", base.replace("http:", "https:") + "/iris.csv"),
                  ("served", base + "/iris.csv")]:
    case(f"url: {what}", [url] + DT)
for word in ["LOGIN", "LOGOUT", "TERMINATE", "WIPE", "CHPASSWD", "login", "VERSION"]:
    case(f"account word {word}", [word])
    case(f"account word {word} with a table", [word, "iris.csv"])
case("no words", [])
case("help", ["-h"])
case("unknown option", ["iris.csv", "-frobnicate"])

# ---- the machine around the run: folders gone, outputs the system refuses, limits, signals, Python settings ----

V = f"'{veltrane}'"
case("machine: the working folder removed", None, f"mkdir g && cd g && rmdir ../g && exec {V} ../iris.csv -f DT -y")
case("machine: the working folder removed, -cleanonly", None,
     f"mkdir g && cd g && rmdir ../g && exec {V} ../iris.csv -cleanonly -y")
case("machine: the output folder removed meanwhile", None,
     f"mkdir out && {{ sleep 1; rm -rf out; }} & exec {V} iris.csv -o out/p.py -json r.json -y")
case("machine: the report's folder removed meanwhile", None,
     f"mkdir out && {{ sleep 1; rm -rf out; }} & exec {V} iris.csv -json out/r.json -y")
for target in ["/proc/x.py", "/sys/x.py", "/proc/self/x.py"]:
    case(f"machine: -o {target}", ["iris.csv", "-o", target, "-json", "r.json"] + DT)
for target in ["/proc/x.json", "/sys/x.json"]:
    case(f"machine: -json {target}", ["iris.csv", "-json", target] + DT)
case("machine: a CPU-time limit", None, f"ulimit -S -t 2; ulimit -H -t 60; exec {V} iris.csv -o p.py -json r.json -y")
case("machine: a CPU-time limit, one candidate", None,
     f"ulimit -S -t 1; ulimit -H -t 60; exec {V} iris.csv -f NN -json r.json -y")
for sig in ["XCPU", "USR1", "USR2", "ALRM", "VTALRM", "PROF", "TERM", "HUP", "INT"]:
    for delay in ["0.5", "2"]:
        case(f"machine: SIG{sig} at {delay} s", None,
             f"{V} iris.csv -json r.json -y & p=$!; sleep {delay}; kill -{sig} $p; wait $p")
python_settings = {
    "PYTHONHOME": "PYTHONHOME=/nonexistent",
    "PYTHONIOENCODING": "PYTHONIOENCODING=bogus-enc",
    "PYTHONPATH json": "PYTHONPATH=$PWD/shadow",
    "PYTHONPATH numpy": "PYTHONPATH=$PWD/shadow_numpy",
    "PYTHONWARNINGS": "PYTHONWARNINGS=error",
    "PYTHONSTARTUP": "PYTHONSTARTUP=$PWD/shadow/json.py",
    "PYTHONMALLOC": "PYTHONMALLOC=bogus",
    "PYTHONUTF8 off, C locale": "PYTHONUTF8=0 PYTHONCOERCECLOCALE=0 LC_ALL=C",
}
shadow = ("mkdir -p shadow shadow_numpy/numpy && echo 'raise SystemExit(1)' > shadow/json.py && "
          "cp shadow/json.py shadow_numpy/numpy/__init__.py && ")
for what, setting in python_settings.items():
    case(f"machine: {what} with -version", None, f"{shadow}{setting} exec {V} -version")
    case(f"machine: {what} with a run", None, f"{shadow}{setting} exec {V} iris.csv -f DT -json r.json -y")

work = tempfile.mkdtemp(prefix="vgf_sweep_")
os.chmod(work, 0o755)
# A table of 20,000 rows and 29 columns, read in place by the cases that use it.
wide = os.path.join(work, "wide.csv")
with open(wide, "w", encoding="utf-8") as f:
    f.write(",".join(f"f{i}" for i in range(29)) + "\n")
    for r in range(20000):
        f.write(",".join(str((r * 7919 + c * 104729) % 1000 / 10) for c in range(28)) + f",{r % 3}\n")

# The kernel's limits: memory and pids cgroups (where this machine lets the
# sweep make them), the hard processor-time limit, process, descriptor and
# stack limits, odd temporary folders and key files.
def own_cgroup(controller):
    """The writable folder of this process's cgroup of `controller`, or None."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, names, path = line.rstrip("\n").split(":", 2)
            if controller in names.split(","):
                folder = f"/sys/fs/cgroup/{controller}{'' if path == '/' else path}"
                return folder if os.access(folder, os.W_OK) else None
    return None


cgroups = []  # made for the cases, removed at the end


def in_cgroup(controller, limit):
    """A shell line's start that moves it into a fresh cgroup with `limit`, or None."""
    parent = own_cgroup(controller)
    if not parent:
        return None
    folder = os.path.join(parent, f"vgf-sweep-{os.getpid()}-{len(cgroups)}")
    os.mkdir(folder)
    cgroups.append(folder)
    if controller == "memory":
        with open(os.path.join(folder, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit << 20))
    else:
        with open(os.path.join(folder, "pids.max"), "w") as f:
            f.write(str(limit))
    return f"echo $$ > {folder}/cgroup.procs && "


for mb in [30, 40, 60, 90, 120, 200]:
    for what, words in [("a run", "iris.csv -json r.json -y"), ("-cleanonly", "iris.csv -cleanonly -json r.json -y"),
                        ("-f NN", "penguins.csv -target species -f NN -json r.json -y"),
                        ("-f RF on a wide table", f"'{wide}' -target f28 -f RF -json r.json -y")]:
        join = in_cgroup("memory", mb)
        if join:
            case(f"kernel: a memory cgroup of {mb} MB, {what}", None, f"{join}exec {V} {words}")
for n in [4, 8, 12, 16, 24]:
    join = in_cgroup("pids", n)
    if join:
        case(f"kernel: a pids cgroup of {n}, a run", None, f"{join}exec {V} iris.csv -json r.json -y")
for limit in ["ulimit -t 2", "trap '' XCPU; ulimit -t 2", "ulimit -t 5"]:
    case(f"kernel: {limit}, a run", None, f"{limit}; exec {V} iris.csv -json r.json -y")
    case(f"kernel: {limit}, -f NN -e 20", None, f"{limit}; exec {V} iris.csv -f NN -e 20 -json r.json -y")
for n in [1, 2, 3, 6, 12]:
    for what, words in [("-version", "-version"), ("a run", "iris.csv -json r.json -y")]:
        case(f"kernel: ulimit -u {n}, {what}", None, f"ulimit -u {n}; exec {V} {words}", as_other_user=True)
for n in [8, 12, 16, 24, 32, 48, 64]:
    case(f"kernel: ulimit -n {n}, a run", None, f"ulimit -n {n}; exec {V} iris.csv -json r.json -y")
for kb in [16, 32, 64, 128, 256]:
    case(f"kernel: ulimit -s {kb}, a run", None, f"ulimit -s {kb}; exec {V} iris.csv -json r.json -y")
    case(f"kernel: ulimit -s {kb}, -f NN", None, f"ulimit -s {kb}; exec {V} iris.csv -f NN -json r.json -y")
case("kernel: SIGKILL to the run", None,
     f"{V} iris.csv -f NN -e 20 -json r.json -y & p=$!; sleep 2; pkill -KILL -P $p; wait $p")
long_tmp = "/".join(["t" * 200] * 21)[:4086 - len(work) - 14]
case("kernel: a TMPDIR near the longest path", None, f"mkdir -p $PWD/{long_tmp} && TMPDIR=$PWD/{long_tmp} "
                                                     f"exec {V} iris.csv -f DT -json r.json -y")
case("kernel: a TMPDIR too long", None, f"TMPDIR=$PWD/{'/'.join(['t' * 250] * 17)} exec {V} iris.csv -f DT -json r.json -y")
case("kernel: a TMPDIR not UTF-8", None, f"mkdir $'t\\xff\\xfe' && TMPDIR=$PWD/$'t\\xff\\xfe' "
                                         f"exec {V} iris.csv -f DT -json r.json -y")
case("kernel: a key file of random bytes", None, f"head -c 300 /dev/urandom > .syntaria.key && "
                                                 f"exec {V} iris.csv -f DT -json r.json -y")
case("kernel: a key file that is a FIFO", None, f"mkfifo .syntaria.key && exec {V} iris.csv -f DT -json r.json -y")
case("kernel: a key file in HOME that is a FIFO", None, f"mkdir h && mkfifo h/.syntaria.key && HOME=$PWD/h "
                                                        f"exec {V} iris.csv -f DT -json r.json -y")
is_root = os.geteuid() == 0

# ---- the predictors' cases ----

expected = {}  # a case's name: the statuses it may end with
if a.p:
    cases = []
    python = "/usr/bin/python3"
    kinds = [("DT", "iris.csv", "species", iris), ("RF", "iris.csv", "species", iris),
             ("NN", "iris.csv", "species", iris), ("SVM", "iris.csv", "species", iris),
             ("LR", "diabetes.csv", "progression", diabetes)]
    predictors = {}
    for model, table, target, text in kinds:
        folder = tempfile.mkdtemp(dir=work)
        with open(os.path.join(folder, table), "w", encoding="utf-8") as f:
            f.write(text)
        subprocess.run([veltrane, table, "-target", target, "-f", model, "-o", "p.py", "-novalidation", "-q", "-y"],
                       cwd=folder, env=dict(os.environ, PATH="/usr/bin:" + os.environ.get("PATH", "")), check=True)
        with open(os.path.join(folder, "p.py"), "rb") as f:
            predictors[model + ".py"] = f.read()
    tables, binary_tables = {}, dict(predictors)
    for model, table, target, text in kinds:
        lines = text.splitlines()
        header, rows = lines[0], lines[1:]
        feat = [line.rsplit(",", 1)[0] for line in lines]
        label = "setosa" if model != "LR" else "151.0"
        files = {
            "plain": ("\n".join(feat) + "\n", "\n".join(lines) + "\n"),
            "header only": (feat[0] + "\n", header + "\n"),
            "another header": ("\n".join(["a" + c for c in feat[0].split(",")]).replace("\n", ",") + "\n" +
                               "\n".join(feat[1:]) + "\n", None),
            "an extra column": ("\n".join(f + ",9" for f in feat) + "\n", "\n".join(l + ",9" for l in lines) + "\n"),
            "a missing column": ("\n".join(f.rsplit(",", 1)[0] for f in feat) + "\n", None),
            "1e308": (feat[0] + "\n1e308," + feat[1].split(",", 1)[1] + "\n", None),
            "-1e308": (feat[0] + "\n-1e308," + feat[1].split(",", 1)[1] + "\n", None),
            "a dash": (feat[0] + "\n-," + feat[1].split(",", 1)[1] + "\n", header + "\n-," + rows[0].split(",", 1)[1] + "\n"),
            "a long cell": (feat[0] + "\n" + "x" * 2000000 + "," + feat[1].split(",", 1)[1] + "\n", None),
            "many long lines": (feat[0] + "\n" + ("1" * 200000 + "," + feat[1].split(",", 1)[1] + "\n") * 20, None),
            "CR line ends": ("\r".join(feat) + "\r", "\r".join(lines) + "\r"),
            "CR LF line ends": ("\r\n".join(feat) + "\r\n", "\r\n".join(lines) + "\r\n"),
            "mixed line ends": ("\r\n".join(feat[:50]) + "\n" + "\r".join(feat[50:]) + "\n", None),
            "blank lines": ("\n\n".join(feat) + "\n\n", "\n\n".join(lines) + "\n\n"),
            "only blank lines": ("\n\n\n", "\n\n"),
            "NaN": (feat[0] + "\nnan," + feat[1].split(",", 1)[1] + "\n", header + "\n" + rows[0] + "\n" + rows[1].rsplit(",", 1)[0] + ",nan\n"),
            "inf": (feat[0] + "\ninf," + feat[1].split(",", 1)[1] + "\n", header + "\n" + rows[0].rsplit(",", 1)[0] + ",inf\n"),
            "a label never met": (None, "\n".join(lines) + "\n" + rows[0].rsplit(",", 1)[0] + ",tulip\n"),
            "a quote left open": ("\n".join(feat) + "\n" + feat[1].rsplit(",", 1)[0] + ',"1\n', None),
            "a quote opening a row": ("\n".join(feat[:3]) + '\n"' + "\n".join(feat[3:]) + "\n", None),
            "a byte-order mark": ("\ufeff" + "\n".join(feat) + "\n", "\ufeff" + "\n".join(lines) + "\n"),
        }
        for what, (predict_text, validate_text) in files.items():
            for validate, body in ((False, predict_text), (True, validate_text)):
                if body is None:
                    continue
                name = f"{model} {'validate' if validate else 'predict'}: {what}"
                file = f"{model}_{'v' if validate else 'p'}_{len(cases)}.csv"
                tables[file] = body
                cases.append((name, None, f"exec {python} {model}.py {file}{' -validate' if validate else ''}", False, ""))
        feat0 = "\n".join(feat) + "\n"
        encoded = {"Windows-1252": (feat[0] + "\ncaf\xe9," + feat[1].split(",", 1)[1] + "\n").encode("latin-1"),
                   "UTF-16": feat0.encode("utf-16"), "NUL": (feat[0] + "\n1\0," + feat[1].split(",", 1)[1] + "\n").encode()}
        for what, data in encoded.items():
            file = f"{model}_e_{len(cases)}.csv"
            binary_tables[file] = data
            cases.append((f"{model} predict: {what}", None, f"exec {python} {model}.py {file}", False, ""))
        tables[f"{model}_plain.csv"] = feat0
        for what, shell in [
                ("a folder", f"mkdir d && exec {python} {model}.py d"),
                ("no such file", f"exec {python} {model}.py nothere.csv"),
                ("/dev/null", f"exec {python} {model}.py /dev/null"),
                ("/dev/null to validate", f"exec {python} {model}.py /dev/null -validate"),
                ("an empty file", f": > e.csv && exec {python} {model}.py e.csv"),
                ("an unreadable file", f"cp {model}_plain.csv u.csv && chmod 000 u.csv && exec {python} {model}.py u.csv"),
                ("a pipe", f"cat {model}_plain.csv | exec {python} {model}.py /dev/stdin"),
                ("a full disk", f"exec {python} {model}.py {model}_plain.csv > /dev/full"),
                ("a closed output", f"exec {python} {model}.py {model}_plain.csv >&-"),
                ("a gone reader", f"{python} {model}.py {model}_plain.csv | head -c 10 > /dev/null; exit ${{PIPESTATUS[0]}}"),
                ("a growing file", f"cp {model}_plain.csv g.csv; {{ for i in $(seq 100); do tail -n 3 {model}_plain.csv >> g.csv; "
                                   f"sleep 0.005; done & }}; exec {python} {model}.py g.csv"),
                ("a file truncated meanwhile", f"cp {model}_plain.csv t.csv; {{ sleep 0.2; : > t.csv; }} & exec {python} {model}.py t.csv"),
                ("no word", f"exec {python} {model}.py")]:
            cases.append((f"{model}: {what}", None, shell, what == "an unreadable file", ""))
        validate_file = f"{model}_valid.csv"
        tables[validate_file] = "\n".join(lines) + "\n"
        # The answers are written or the write fails with 8: never 0 with nothing written.
        for what, shell, statuses in [
                ("a closed error output", f"exec {python} {model}.py {model}_plain.csv 2>&-", {0}),
                ("a closed error output to validate", f"exec {python} {model}.py {validate_file} -validate 2>&-", {0}),
                ("a closed error output and a missing file", f"exec {python} {model}.py nothere.csv 2>&-", {7}),
                ("a closed output to validate", f"exec {python} {model}.py {validate_file} -validate >&-", {8}),
                ("a closed output to validate, -json", f"exec {python} {model}.py {validate_file} -validate -json >&-", {8}),
                ("a closed input", f"exec {python} {model}.py {model}_plain.csv <&-", {0}),
                ("a full error output", f"exec {python} {model}.py {model}_plain.csv 2>/dev/full", {0}),
                ("a full error output and a missing file", f"exec {python} {model}.py nothere.csv 2>/dev/full", {7}),
                ("no numpy", f"mkdir -p nonp/numpy && echo 'raise ImportError(1)' > nonp/numpy/__init__.py && "
                             f"PYTHONPATH=nonp exec {python} {model}.py {model}_plain.csv", {9})]:
            cases.append((f"{model}: {what}", None, shell, False, ""))
            expected[f"{model}: {what}"] = statuses
        expected[f"{model}: a closed output"] = {8}
        # Ctrl-C while the predictor imports and while it reads a long table (SIGINT
        # set back to its default: a shell ignores it in what it starts in the background).
        long_rows = 600000 // max(1, len(feat) - 1)
        for delay in ["0.3", "1", "2"]:
            name = f"{model}: SIGINT at {delay} s"
            cases.append((name, None, f"for i in $(seq {long_rows}); do tail -n +2 {model}_plain.csv; done "
                          f"> rows.csv; {{ head -n 1 {model}_plain.csv; cat rows.csv; }} > long.csv; "
                          f"env --default-signal=INT {python} {model}.py long.csv > /dev/null & p=$!; "
                          f"sleep {delay}; kill -INT $p; wait $p", False, ""))
            expected[name] = {0, 130}
        # Locales that cannot hold a non-ASCII cell, answer or file name.
        utf8_file = f"{model}_utf8.csv"
        tables[utf8_file] = "\n".join(feat[:3]) + "\ncaf\u00e9," + feat[1].split(",", 1)[1] + "\n"
        for what, setting in [("PYTHONIOENCODING=ascii", "PYTHONIOENCODING=ascii"),
                              ("the C locale", "LC_ALL=C PYTHONUTF8=0 PYTHONCOERCECLOCALE=0")]:
            for shell, statuses in [(f"{setting} exec {python} {model}.py {utf8_file}", {0}),
                                    (f"{setting} exec {python} {model}.py n\u00e9ant.csv", {7})]:
                name = f"{model}: {what}, {shell.split(' ')[-1]}"
                cases.append((name, None, shell, False, ""))
                expected[name] = statuses
        # gzip tables, whole, cut short and not gzip at all.
        binary_tables[f"{model}_plain.csv.gz"] = gzip.compress(feat0.encode())
        binary_tables[f"{model}_valid.csv.gz"] = gzip.compress(("\n".join(lines) + "\n").encode())
        binary_tables[f"{model}_cut.csv.gz"] = gzip.compress(feat0.encode())[:300]
        binary_tables[f"{model}_not.csv.gz"] = feat0.encode()
        for what, shell, statuses in [
                ("a gzip table", f"exec {python} {model}.py {model}_plain.csv.gz", {0}),
                ("a gzip table to validate", f"exec {python} {model}.py {model}_valid.csv.gz -validate", {0}),
                ("a gzip table cut short", f"exec {python} {model}.py {model}_cut.csv.gz", {7}),
                ("a .gz that is not gzip", f"exec {python} {model}.py {model}_not.csv.gz", {7})]:
            cases.append((f"{model}: {what}", None, shell, False, ""))
            expected[f"{model}: {what}"] = statuses
        # The predictor as a module: its named error, never another exception.
        first = feat[1].split(",")
        calls = {
            "predict of lists": f"p.predict([{first!r}])",
            "predict of markers": f"p.predict([['NA'] + {first[1:]!r}, [''] + {first[1:]!r}])",
            "predict of numbers": f"p.predict([[float(v) if v.replace('.', '', 1).isdigit() else v for v in {first!r}]])",
            "predict of a row": f"p.predict({first!r})",
            "predict of no rows": "p.predict([])",
            "predict of a short row": f"p.predict([{first[1:]!r}])",
            "predict of a number": "p.predict(5)",
            "validate with fewer labels": f"p.validate([{first!r}, {first!r}], [{label!r}])",
            "validate of loaded rows": f"print(p.validate(*p.load_data('{validate_file}', False, True)[1:3]))",
            "load_data of a gzip table": f"p.load_data('{model}_valid.csv.gz', False, True)",
        }
        refused = {"predict of a short row": {5}, "predict of a number": {6}, "validate with fewer labels": {3},
                   "predict of a row": {3}}
        for what, call in calls.items():
            if what in refused:
                expected[f"{model} module: {what}"] = refused[what]
            code = (f"import sys; sys.path.insert(0, '.'); import {model} as p\n"
                    f"try:\n    print({call})\nexcept p.PredictorError as e:\n    print(e, file=sys.stderr); sys.exit(e.code)")
            cases.append((f"{model} module: {what}", None, f"exec {python} -c \"$(cat <<'PY'\n{code}\nPY\n)\"", False, ""))

cases = [c for c in cases if a.k in c[0]]

# ---- running them ----


def run(c):
    name, words, shell, other_user, stdin = c
    folder = tempfile.mkdtemp(dir=work)
    os.chmod(folder, 0o777)
    for file, text in tables.items():
        with open(os.path.join(folder, file), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    for file, data in binary_tables.items():
        with open(os.path.join(folder, file), "wb") as f:
            f.write(data)
    os.mkdir(os.path.join(folder, "folder"))
    if not a.p:
        shutil.copy(os.path.join(folder, "iris.csv"), os.path.join(folder, "locked.csv"))
        os.chmod(os.path.join(folder, "locked.csv"), 0)
    argv = ["/bin/bash", "-c", shell] if shell else [veltrane] + words
    if other_user and is_root:
        argv = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
    env = dict(os.environ, PATH="/usr/bin:" + os.environ.get("PATH", ""), HOME=folder, TMPDIR=folder)
    start = time.monotonic()
    p = subprocess.Popen(argv, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(None if stdin is None else stdin.encode(), timeout=LIMIT)
        status = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        out, err = p.communicate()
        status = "timeout"
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    seconds = time.monotonic() - start
    faults = []
    if status == "timeout":
        faults.append(f"ran past {LIMIT} s")
    elif a.p and (status == 255 or status < 0 or (128 < status < 256 and status not in (130, 141))):
        faults.append(f"ended {status}")
    elif not a.p and (status in (1, 231, 255) or status < 0 or (128 < status < 256 and status not in (130, 252, 253))):
        faults.append(f"ended {status}")
    elif name in expected and status not in expected[name]:
        faults.append(f"ended {status}, not " + " or ".join(map(str, sorted(expected[name]))))
    if a.p and status == 130 and len(err.strip().splitlines()) > 1:
        faults.append("more than one line on Ctrl-C")
    if a.p and status == 0 and "error output" in name and not out.strip():
        faults.append("no answers")
    for bad in BAD_TEXTS:
        if bad in out or bad in err:
            faults.append(f'printed "{bad}"')
    if a.p and status not in (0, 141, "timeout") and not err.strip() and "error output" not in name:
        faults.append("a failure without a message")
    # A run the kernel ended has its parent's line last.
    last = (out.strip().splitlines() or [""])[-1]
    ended_by_parent = last.startswith("Error:") or last.endswith("aborting.")
    if not a.p and status not in (0, 2, "timeout") and "Messages:" not in out and "Error" not in err \
            and not ended_by_parent:
        faults.append("a failure without a message")
    left = [e for e in os.listdir(folder)
            if e.startswith(("vgf-run-", "vgf-work-", "vgf-pack-", "vgf-bias-", "vgf-estimate-", "vgf-temp-"))]
    if left:
        faults.append("left " + ", ".join(left) + " in its temporary folder")
    report = os.path.join(folder, "r.json")
    if not a.p and os.path.isfile(report):
        with open(report, encoding="utf-8", errors="replace") as f:
            if f.read().startswith("pending"):
                faults.append("left its report pending")
    shutil.rmtree(folder, ignore_errors=True)
    messages = (out.split("Messages:")[-1].strip().splitlines() if "Messages:" in out
                else [last] if ended_by_parent else err.strip().splitlines())
    said = [m.strip() for m in messages if m.strip() and not m.startswith("Exit code:")]
    return name, status, seconds, faults, (err + out)[-1500:], said[-1] if said else ""


with ThreadPoolExecutor(a.j) as pool:
    results = list(pool.map(run, cases))
shutil.rmtree(work, ignore_errors=True)
for folder in cgroups:
    try:
        os.rmdir(folder)
    except OSError:
        pass

by_status = {}
for name, status, seconds, faults, tail, said in results:
    if a.a:
        print(f"{status}\t{seconds:6.1f}\t{name}\t{said[:160]}")
    by_status[status] = by_status.get(status, 0) + 1
print(f"runs: {len(results)}")
print("by exit status: " + ", ".join(f"{s}: {n}" for s, n in sorted(by_status.items(), key=lambda x: str(x[0]))))
slowest = max(results, key=lambda r: r[2])
print(f"slowest: {slowest[0]} ({slowest[2]:.1f} s)")
broken = [r for r in results if r[3]]
print(f"runs that broke a rule: {len(broken)}")
for name, status, seconds, faults, tail, said in broken:
    print(f"- {name} (status {status}, {seconds:.1f} s): " + "; ".join(faults))
    print("    " + tail.strip().replace("\n", "\n    ")[-800:])
sys.exit(1 if broken else 0)
