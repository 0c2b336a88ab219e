# Timing shared by the bench scripts (sourced; the caller defines die).

# seconds COMMAND...: wall time of one run, its output dropped.
seconds() {
    local start=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1
    local end=${EPOCHREALTIME/./}
    echo "$(((end - start) / 1000)).$(printf '%03d' $(((end - start) % 1000)))"
}

# time_of COMMAND...: wall seconds of one run, its standard output in .out;
# a failed run ends the script.
time_of() {
    local t0 t1 us
    t0=$EPOCHREALTIME
    "$@" >.out 2>.err || { cat .err >&2; die "failed: $*"; }
    t1=$EPOCHREALTIME
    us=$((${t1/./} - ${t0/./}))
    printf '%d.%06d\n' $((us / 1000000)) $((us % 1000000))
}
