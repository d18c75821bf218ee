# Sourced by the benches that time whole commands into a table, after they
# set $work (a scratch folder). `timed CMD...` runs the command (its output
# in $work/out.txt and $work/err.txt) and prints "wall_s cpu_s peak_MB status"
# from /usr/bin/time; `table_head [SIZE]` prints the table's header line
# (SIZE names the second column, rows by default) and the machine's load, `row STEP ROWS "FIGURES"` one line. $have_sklearn is 1 when
# $python has scikit-learn.
[ -x /usr/bin/time ] || { echo "no /usr/bin/time (Debian package time)" >&2; exit 1; }

timed() {
    local status=0
    /usr/bin/time -o "$work/time.txt" -f "%e %U %S %M" "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    read -r wall user sys kb < <(tail -1 "$work/time.txt")
    printf '%s %s %d %s\n' "$wall" "$(awk "BEGIN { print $user + $sys }")" $((kb / 1024)) \
        "$([ $status -eq 0 ] && echo ok || echo "FAILED($status)")"
}

table_head() {
    echo "load: $(uptime | sed 's/.*load average: //') on $(nproc) cores; build: $build"
    printf '%-36s %9s %8s %8s %9s  %s\n' step "${1:-rows}" wall_s cpu_s peak_MB result
}

row() { printf '%-36s %9d %8s %8s %9s  %s\n' "$1" "$2" $3; }

have_sklearn=1
"$python" -c 'import sklearn' 2>/dev/null || have_sklearn=0
