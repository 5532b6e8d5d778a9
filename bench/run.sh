#!/usr/bin/env bash
# The studio's benchmarks, side by side with what a user would otherwise use,
# in one run on one machine. Prints the machine's facts, then one table.
# These are measurements, not tests: no figure makes the run fail.
#
#   make bench                                  (builds, then runs this)
#   BUILD=build-bench REPS=5 DURATION=5 bash bench/run.sh
#
# BUILD     build directory holding fitloom and bench/ (default: build)
# REPS      timed runs per picture and per start-up (default: 5)
# PAIRS     rounds of ours-then-Pillow per picture and ours-then-djpeg per JPEG (default: 3)
# DURATION  seconds per wrk run (default: 5)
# RECOVERY_SECONDS  seconds of reads in the recovery load (default: 30)
# SECTIONS  any of: normalise upload read startup memory recovery (default: all)
# RECOVERY_BASELINE  another build of fitloom to run the recovery load against
#           as well, in turn with this one (default: none)
#
# Servers run with throw-away homes under /tmp and are stopped at the end.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${BUILD:-$repo/build}" 2>/dev/null && pwd) || {
    echo "bench: no build directory ${BUILD:-$repo/build}; run 'make build' first" >&2
    exit 1
}
bin=$build/fitloom
tools=$build/bench
reps=${REPS:-5}
pairs=${PAIRS:-3}
duration=${DURATION:-5}
recovery_seconds=${RECOVERY_SECONDS:-30}
sections=${SECTIONS:-normalise upload read startup memory recovery}
baseline_bin=${RECOVERY_BASELINE:-}
python=/usr/bin/python3
out=$repo/bench/out
corpus=$out/corpus
make_corpus=$repo/../shared/bench/make_corpus.sh
corpus_sources=$repo/../shared/bench/CORPUS-SOURCES.txt

for tool in "$bin" "$tools/normalise_bench" "$tools/exec_timer" "$tools/seed_db" \
    "$tools/startup_probe" "$tools/upload_load"; do
    [ -x "$tool" ] || { echo "bench: $tool is missing; build first" >&2; exit 1; }
done

mkdir -p "$out"
work=$(mktemp -d /tmp/fitloom-bench.XXXXXX)
table=$work/table.tsv
notes=$work/notes.txt
: >"$table"
: >"$notes"
started=()

cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

say() { echo "bench: $*" >&2; }
note() { echo "$*" >>"$notes"; }
wants() { [[ " $sections " == *" $1 "* ]]; }

# One row of the final table.
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$table"; }

# ------------------------------------------------------------------ helpers

free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 12000))  # below the ephemeral range
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
}

# True when the server on port $1 answers a request with a status line.
answers() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf 'GET /api/models/presets HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$1" >&3
        read -r -t 2 line <&3
        [[ ${line:-} == HTTP/1.* ]]
    ) 2>/dev/null
}

# start_server HOME PORT [WRAPPER...]: starts the server ($server_bin, else
# $bin) in the background and waits until it answers; sets $server_pid (the
# server process itself).
server_bin=""
start_server() {
    local home=$1 port=$2
    shift 2
    "$@" env HOME="$home" "${server_bin:-$bin}" --no-window --port "$port" >"$work/server-$port.log" 2>&1 &
    local launched=$!
    started+=("$launched")
    local i
    for i in $(seq 200); do
        answers "$port" && break
        sleep 0.05
    done
    answers "$port" || { say "server on port $port did not start"; cat "$work/server-$port.log" >&2; return 1; }
    server_pid=$(find_server "$launched")
}

# The fitloom process among $1 and its descendants (a wrapper may sit between).
find_server() {
    local queue=("$1") pid child
    while [ ${#queue[@]} -gt 0 ]; do
        pid=${queue[0]}
        queue=("${queue[@]:1}")
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = fitloom ]; then echo "$pid"; return; fi
        for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do queue+=("$child"); done
    done
    echo "$1"
}

stop_server() {
    kill "$1" 2>/dev/null
    local i
    for i in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
}

status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
yes_no() { awk -v c="$1" 'BEGIN { print (c ? "yes" : "NO") }'; }

# ----------------------------------------------------------------- machine

machine() {
    local cpu mem
    cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
    mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
    echo "Machine:  $cpu, $(nproc) cores, $mem, Linux $(uname -r)"
    echo "System:   $(. /etc/os-release && echo "$PRETTY_NAME"), $(g++ --version | head -1)"
    echo "Build:    $build ($(awk -F= '/^CMAKE_BUILD_TYPE:/ { print $2 }' "$build/CMakeCache.txt" 2>/dev/null))"
    local v
    for v in libvips42 libjpeg62-turbo libjpeg-turbo-progs python3-pil libsqlite3-0 libcpp-httplib0.11 wrk; do
        printf '%s=%s ' "$v" "$(dpkg-query -W -f='${Version}' "$v" 2>/dev/null || echo '?')"
    done
    echo
    echo "Run:      REPS=$reps PAIRS=$pairs DURATION=${duration}s, $(date -u '+%Y-%m-%d %H:%M UTC')"
}

# ------------------------------------------------------------ normalisation

# Width, height, JPEG kind (baseline/progressive) and mode per file, by Pillow.
picture_facts() {
    "$python" - "$@" <<'PY'
import os, sys
from PIL import Image
for path in sys.argv[1:]:
    with Image.open(path) as im:
        kind = im.format
        if im.format == "JPEG":
            kind = "JPEG-prog" if im.info.get("progressive") or im.info.get("progression") else "JPEG-base"
        print("\t".join([os.path.basename(path), kind, im.mode]))
PY
}

# The largest DCT scale 1/N that still covers the target size.
dct_scale() {
    local w=$1 h=$2 tw=$3 th=$4 n
    for n in 8 4 2 1; do
        if [ $(((w + n - 1) / n)) -ge "$tw" ] && [ $(((h + n - 1) / n)) -ge "$th" ]; then
            echo "$n"
            return
        fi
    done
    echo 1
}

median_of() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The line of standard input whose tab-separated column COL is the median.
median_line() { sort -t$'\t' -k"$1,$1g" | awk '{ l[NR] = $0 } END { if (NR) print l[int((NR + 1) / 2)] }'; }

# One Pillow run of REPS timings on file $1: its tab-separated line, with the
# peak resident size in kB as the 11th column.
pillow_once() {
    local line peak
    if [ -x /usr/bin/time ]; then
        line=$(/usr/bin/time -v "$python" "$repo/bench/pillow_normalise.py" --reps "$reps" "$1" 2>"$work/time.txt")
        peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
    else
        line=$("$python" "$repo/bench/pillow_normalise.py" --reps "$reps" "$1" 2>/dev/null)
        peak=$(echo "$line" | cut -f11)
    fi
    printf '%s\t%s\n' "$(echo "$line" | cut -f1-10)" "$peak"
}

# Ours against `djpeg -scale 1/N` for one JPEG, measured in turns: PAIRS
# rounds of REPS runs of each, one right after the other, so that both see
# the machine in the same state (on a shared machine the speed drifts from
# minute to minute). Prints the median of our round medians, the median of
# djpeg's, the median of the per-round ratios and djpeg's peak memory.
paired_bound() {
    local f=$1 n=$2 round o d rss=0 r
    local -a ours=() theirs=() ratios=()
    for ((round = 0; round < pairs; round++)); do
        o=$("$tools/normalise_bench" --reps "$reps" "$f" 2>/dev/null | cut -f7)
        IFS=$'\t' read -r d _ r _ < <("$tools/exec_timer" "$reps" djpeg -scale "1/$n" -outfile /dev/null "$f" </dev/null)
        [ "${r:-0}" -gt "$rss" ] && rss=$r
        ours+=("$o")
        theirs+=("$d")
        ratios+=("$(ratio "$o" "$d")")
    done
    printf '%s %s %s %s\n' \
        "$(printf '%s\n' "${ours[@]}" | median_of)" \
        "$(printf '%s\n' "${theirs[@]}" | median_of)" \
        "$(printf '%.2f' "$(printf '%s\n' "${ratios[@]}" | median_of)")" "$rss"
}

bench_normalise() {
    if [ ! -d "$corpus" ] || [ "$(find "$corpus" -maxdepth 1 -type f ! -name '*.txt' | wc -l)" -lt 20 ]; then
        if [ -f "$make_corpus" ]; then
            say "building the picture corpus under $corpus (Debian packages)"
            mkdir -p "$corpus"
            sh "$make_corpus" "$corpus" >"$work/corpus.log" 2>&1 || {
                say "corpus build failed:"
                tail -5 "$work/corpus.log" >&2
                row normalise "skipped: the corpus could not be built" - - - - -
                return
            }
            [ -f "$corpus_sources" ] && cp "$corpus_sources" "$corpus/"
        else
            say "no corpus and no $make_corpus on this machine: normalisation skipped"
            row normalise "skipped: ../shared/bench/make_corpus.sh not found" - - - - -
            return
        fi
    fi
    local files=()
    mapfile -t files < <(find "$corpus" -maxdepth 1 -type f ! -name '*.txt' | sort)

    # Ours and Pillow in turns, file by file, for the same reason as the
    # djpeg bound below; each side's row is its round with the median time.
    say "normalisation: ours and Pillow in turns ($pairs rounds of $reps runs per file)"
    : >"$work/ours.tsv"
    : >"$work/pillow.tsv"
    : >"$work/ours.err"
    local f round
    for f in "${files[@]}"; do
        : >"$work/ours_rounds.tsv"
        : >"$work/pillow_rounds.tsv"
        for ((round = 0; round < pairs; round++)); do
            "$tools/normalise_bench" --reps "$reps" "$f" >>"$work/ours_rounds.tsv" 2>>"$work/ours.err"
            pillow_once "$f" >>"$work/pillow_rounds.tsv"
        done
        median_line 7 <"$work/ours_rounds.tsv" >>"$work/ours.tsv"
        median_line 7 <"$work/pillow_rounds.tsv" >>"$work/pillow.tsv"
    done
    picture_facts "${files[@]}" >"$work/facts.tsv"

    say "normalisation: djpeg lower bound"
    local name kind mode w h ow oh ms mps check ours_mb p_ms p_mb n d_ms d_rss mp
    local -a group_ours=(0 0) group_pil=(0 0) all_ours=(0 0 0) all_pil=(0 0 0)
    local large_mem_ok=1 jpeg_worst=0 jpeg_all_ok=1 mp_total=0
    while IFS=$'\t' read -r name w h ow oh _ ms _ _ check mps ours_mb; do
        [ -n "$name" ] || continue
        f=$corpus/$name
        read -r kind mode < <(awk -F'\t' -v n="$name" '$1 == n { print $2, $3 }' "$work/facts.tsv")
        IFS=$'\t' read -r _ _ _ _ _ _ p_ms _ _ _ p_kb < <(awk -F'\t' -v n="$name" '$1 == n' "$work/pillow.tsv")
        p_mb=$(mb "${p_kb:-0}")
        mp=$(awk -v w="$w" -v h="$h" 'BEGIN { printf "%.1f", w * h / 1e6 }')
        local p_mps speedup large=0
        p_mps=$(awk -v w="$w" -v h="$h" -v t="$p_ms" 'BEGIN { printf "%.1f", w * h / 1e6 / (t / 1e3) }')
        speedup=$(ratio "$p_ms" "$ms")
        if [ "$kind" = JPEG-base ] && awk -v m="$mp" 'BEGIN { exit !(m >= 12) }'; then large=1; fi
        local target="-" met="-"
        if [ $large = 1 ]; then
            target=">=4x Pillow, less memory"
            met=$(yes_no "$(awk -v s="$speedup" -v a="$ours_mb" -v b="$p_mb" 'BEGIN { print (s >= 4 && a < b) }')")
            group_ours=($(awk -v a="${group_ours[0]}" -v b="$ms" -v c="${group_ours[1]}" -v d="$ours_mb" 'BEGIN { print a + b, (d > c ? d : c) }'))
            group_pil=($(awk -v a="${group_pil[0]}" -v b="$p_ms" -v c="${group_pil[1]}" -v d="$p_mb" 'BEGIN { print a + b, (d > c ? d : c) }'))
        fi
        row normalise "$name ${mp} MP $kind $mode" \
            "$ms ms, $mps MP/s, $ours_mb MB ($check)" \
            "Pillow $p_ms ms, $p_mps MP/s, $p_mb MB" \
            "${speedup}x faster" "$target" "$met"
        all_ours=($(awk -v a="${all_ours[0]}" -v b="$ms" -v c="${all_ours[1]}" -v d="$ours_mb" 'BEGIN { print a + b, (d > c ? d : c) }'))
        all_pil=($(awk -v a="${all_pil[0]}" -v b="$p_ms" -v c="${all_pil[1]}" -v d="$p_mb" 'BEGIN { print a + b, (d > c ? d : c) }'))
        mp_total=$(awk -v a="$mp_total" -v w="$w" -v h="$h" 'BEGIN { print a + w * h / 1e6 }')
        if [[ $kind == JPEG-* ]]; then
            n=$(dct_scale "$w" "$h" "$ow" "$oh")
            local bound p_ours d_rss
            read -r p_ours d_ms bound d_rss < <(paired_bound "$f" "$n")
            local d_mps
            d_mps=$(awk -v w="$w" -v h="$h" -v t="$d_ms" 'BEGIN { printf "%.1f", w * h / 1e6 / (t / 1e3) }')
            row normalise "$name: decode-only bound" "$p_ours ms" \
                "djpeg -scale 1/$n $d_ms ms, $d_mps MP/s, $(mb "$d_rss") MB" "${bound}x djpeg" "<=1.5x djpeg" \
                "$(yes_no "$(awk -v r="$bound" 'BEGIN { print (r <= 1.5) }')")"
            jpeg_worst=$(awk -v a="$jpeg_worst" -v b="$bound" 'BEGIN { print (b > a ? b : a) }')
            awk -v r="$bound" 'BEGIN { exit !(r > 1.5) }' && jpeg_all_ok=0
        fi
    done <"$work/ours.tsv"

    if [ "${group_ours[0]}" != 0 ]; then
        local s
        s=$(ratio "${group_pil[0]}" "${group_ours[0]}")
        row normalise "large baseline JPEGs (>=12 MP), total" \
            "${group_ours[0]} ms, peak ${group_ours[1]} MB" \
            "Pillow ${group_pil[0]} ms, peak ${group_pil[1]} MB" "${s}x faster" \
            ">=4x Pillow, less memory" \
            "$(yes_no "$(awk -v s="$s" -v a="${group_ours[1]}" -v b="${group_pil[1]}" 'BEGIN { print (s >= 4 && a < b) }')")"
    fi
    local s total_mps p_total_mps
    s=$(ratio "${all_pil[0]}" "${all_ours[0]}")
    total_mps=$(awk -v m="$mp_total" -v t="${all_ours[0]}" 'BEGIN { printf "%.1f", m / (t / 1e3) }')
    p_total_mps=$(awk -v m="$mp_total" -v t="${all_pil[0]}" 'BEGIN { printf "%.1f", m / (t / 1e3) }')
    row normalise "whole corpus ($(wc -l <"$work/ours.tsv") files, $(printf %.1f "$mp_total") MP), total" \
        "${all_ours[0]} ms, $total_mps MP/s, peak ${all_ours[1]} MB" \
        "Pillow ${all_pil[0]} ms, $p_total_mps MP/s, peak ${all_pil[1]} MB" "${s}x faster" \
        ">=2x Pillow, less memory" \
        "$(yes_no "$(awk -v s="$s" -v a="${all_ours[1]}" -v b="${all_pil[1]}" 'BEGIN { print (s >= 2 && a < b) }')")"
    row normalise "every JPEG against djpeg" "worst ${jpeg_worst}x" - - "<=1.5x djpeg" \
        "$(yes_no "$jpeg_all_ok")"
    if [ -s "$work/ours.err" ]; then
        note "normalise_bench said: $(sort -u "$work/ours.err" | head -3 | tr '\n' ' ')"
    fi
}

# ------------------------------------------------------------------ uploads

bench_upload() {
    local photo=$corpus/photo_dragonfly_4224x3168.jpg
    if [ ! -f "$photo" ]; then
        row upload "skipped: no corpus" - - - - -
        return
    fi
    local home=$work/upload-home port
    mkdir -p "$home"
    port=$(free_port)
    start_server "$home" "$port" || return
    local pid=$server_pid
    "$tools/upload_load" "$port" /api/models files "$photo" 2 2 >/dev/null 2>&1  # warm-up
    local upload_case path field c line
    for upload_case in "/api/clothing file" "/api/models files"; do
        read -r path field <<<"$upload_case"
        for c in 1 4 16; do
            say "uploads: POST $path, $c clients"
            line=$("$tools/upload_load" "$port" "$path" "$field" "$photo" "$c" $((c < 4 ? 16 : 4 * c)) 2>>"$work/upload.err")
            local ok failed secs fps p50 p95
            IFS=$'\t' read -r _ ok failed secs fps p50 p95 _ <<<"$line"
            row upload "POST $path, $c client(s), 13.4 MP JPEG 1.5 MB" \
                "$fps files/s, p50 $p50 ms, p95 $p95 ms" "$ok uploads, $failed failed" - - -
        done
    done
    small_uploads "$port"
    sleep 6  # keep-alive connections time out and their threads end
    row upload "server resident after the uploads, idle" "$(mb "$(status_kb "$pid" VmRSS)") MB" - - - -
    stop_server "$pid"
}

# Latency of a small upload from one client: upload_load on one kept-alive
# connection, and curl with a new connection each time, in turns.
small_uploads() {
    local port=$1 small=$corpus/photo_path_small_400x250.jpg round line
    [ -f "$small" ] || return 0
    say "uploads: POST /api/models of a 35 kB picture, one client, upload_load and curl in turns"
    local -a ours_p50=() ours_p95=() curl_p50=() curl_p95=()
    for round in 1 2 3; do
        line=$("$tools/upload_load" "$port" /api/models files "$small" 1 40 2>>"$work/upload.err")
        ours_p50+=("$(echo "$line" | cut -f6)")
        ours_p95+=("$(echo "$line" | cut -f7)")
        local i
        : >"$work/curl_times.txt"
        for i in $(seq 40); do
            curl -s -o /dev/null -w '%{time_total}\n' -F "files=@$small;type=image/jpeg" \
                "http://127.0.0.1:$port/api/models" >>"$work/curl_times.txt"
        done
        curl_p50+=("$(awk '{ printf "%.1f\n", $1 * 1000 }' "$work/curl_times.txt" | median_of)")
        curl_p95+=("$(awk '{ printf "%.1f\n", $1 * 1000 }' "$work/curl_times.txt" | sort -g | awk '{ v[NR] = $1 } END { r = int(NR * 0.95 + 0.999999); print v[r] }')")
    done
    local o50 o95 c50 c95
    o50=$(printf '%s\n' "${ours_p50[@]}" | median_of)
    o95=$(printf '%s\n' "${ours_p95[@]}" | median_of)
    c50=$(printf '%s\n' "${curl_p50[@]}" | median_of)
    c95=$(printf '%s\n' "${curl_p95[@]}" | median_of)
    row upload "POST /api/models, 1 client, 35 kB JPEG (3 rounds of 40, medians)" \
        "upload_load p50 $o50 ms, p95 $o95 ms" "curl (new connection each) p50 $c50 ms, p95 $c95 ms" \
        "$(ratio "$o50" "$c50")x curl" - -
}

# -------------------------------------------------------------------- reads

seeded_home=""
finished_task=""

seed() {
    [ -n "$seeded_home" ] && return 0
    seeded_home=$work/seeded-home
    say "seeding 10000 models, 10000 garments, 50000 try-on records"
    local line
    line=$("$tools/seed_db" "$seeded_home/.fitloom" "$repo/sql/schema.sql" 2>"$work/seed.err") || {
        say "seeding failed: $(cat "$work/seed.err")"
        return 1
    }
    finished_task=${line#finished_task_id=}
}

# wrk_run LABEL URL CONNECTIONS [wrk options...]: one wrk run; sets
# $last_rps and $last_figures (rate, p50 and p99 latency, errors).
wrk_run() {
    local label=$1 url=$2 c=$3
    shift 3
    local threads=$((c < 4 ? c : 4))
    wrk -t"$threads" -c"$c" -d"${duration}s" --latency "$@" "$url" >"$work/wrk.txt" 2>&1
    last_rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$work/wrk.txt")
    local p50 p99 errors
    p50=$(awk '$1 == "50%" { print $2 }' "$work/wrk.txt")
    p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.txt")
    errors=$(awk '/Non-2xx|Socket errors/ { sub(/^ +/, ""); printf "%s%s", (n++ ? "; " : ""), $0 }' "$work/wrk.txt")
    last_figures="${last_rps:-0} req/s, p50 ${p50:-?}, p99 ${p99:-?}${errors:+, $errors}"
}

bench_read() {
    seed || { row read "skipped: seeding failed" - - - - -; return; }
    local wrapper=()
    if [ -x "$repo/scripts/with-keyring.sh" ] && command -v dbus-run-session >/dev/null &&
        command -v gnome-keyring-daemon >/dev/null; then
        wrapper=("$repo/scripts/with-keyring.sh")
        note "Read benchmarks: the server runs with an unlocked credential store (scripts/with-keyring.sh), as a user's would."
    else
        note "Read benchmarks: no credential store on this machine; /api/settings reads only the table."
    fi
    local port pid
    port=$(free_port)
    start_server "$seeded_home" "$port" "${wrapper[@]}" || return
    pid=$server_pid
    local base=http://127.0.0.1:$port
    local ceiling_path=/api/models/presets
    local -A ceiling
    local c
    for c in 1 16 64; do
        say "reads: ceiling $ceiling_path, $c connections"
        wrk_run ceiling "$base$ceiling_path" "$c"
        ceiling[$c]=$last_rps
        row read "GET $ceiling_path (ceiling), $c conn" "$last_figures" - - - -
    done
    local path
    for path in "/api/models?page_size=100" "/api/generate/gallery?page_size=100" \
        "/api/generate/task/$finished_task" /api/settings; do
        for c in 1 16 64; do
            say "reads: $path, $c connections"
            wrk_run read "$base$path" "$c"
            local share target="-" met="-"
            share=$(ratio "$last_rps" "${ceiling[$c]}")
            if [[ $path == /api/generate/gallery* ]] && [ "$c" = 16 ]; then
                target=">=0.2 of ceiling"
                met=$(yes_no "$(awk -v s="$share" 'BEGIN { print (s >= 0.2) }')")
            elif [ "$path" = /api/settings ] && [ "$c" = 16 ]; then
                target=">=0.25 of ceiling"
                met=$(yes_no "$(awk -v s="$share" 'BEGIN { print (s >= 0.25) }')")
            fi
            local shown=$path
            [[ $path == /api/generate/task/* ]] && shown="/api/generate/task/<finished>"
            row read "GET $shown, $c conn" "$last_figures" "ceiling ${ceiling[$c]} req/s" \
                "$share of ceiling" "$target" "$met"
        done
    done
    # What a browser or the window's web view sends.
    wrk_run read "$base/api/generate/gallery?page_size=100" 16 -H "Accept-Encoding: gzip, deflate, br"
    row read "GET /api/generate/gallery?page_size=100, 16 conn, browser's Accept-Encoding" \
        "$last_figures" "ceiling ${ceiling[16]} req/s" "$(ratio "$last_rps" "${ceiling[16]}") of ceiling" - -
    # The same page again and again is answered from memory until something
    # changes; pages 1 to 500 in turn are each built anew (deeper pages also
    # cost the database more to skip to).
    wrk_run read "$base/" 16 -s "$repo/bench/gallery_pages.lua"
    row read "GET /api/generate/gallery?page_size=100&page=1..500 in turn, 16 conn (each built anew)" \
        "$last_figures" "ceiling ${ceiling[16]} req/s" "$(ratio "$last_rps" "${ceiling[16]}") of ceiling" - -
    sleep 6  # keep-alive connections time out and their threads end
    row read "server resident after the read load, idle" "$(mb "$(status_kb "$pid" VmRSS)") MB" - - - -
    stop_server "$pid"
}

# ----------------------------------------------------------------- start-up

bench_startup() {
    local path=/api/models/presets i port line times=() rss=""
    say "start-up: empty data directory ($reps starts)"
    for i in $(seq "$reps"); do
        local home=$work/empty-$i
        mkdir -p "$home"
        port=$(free_port)
        line=$(HOME=$home "$tools/startup_probe" 1 "$port" "$path" "$bin" --no-window --port "$port" 2>/dev/null) || continue
        times+=("$(echo "$line" | cut -f1)")
        rss=$(echo "$line" | cut -f4)
    done
    local median
    median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
    row startup "exec to first answer, empty data directory" "${median:-?} ms (median of ${#times[@]})" - - "<100 ms" \
        "$(yes_no "$(awk -v m="${median:-1e9}" 'BEGIN { print (m < 100) }')")"
    row startup "server resident, idle after start, empty data directory" "$(mb "${rss:-0}") MB" - - "<30 MB" \
        "$(yes_no "$(awk -v k="${rss:-1e9}" 'BEGIN { print (k < 30 * 1024) }')")"

    seed || return
    say "start-up: seeded data directory ($reps starts)"
    port=$(free_port)
    line=$(HOME=$seeded_home "$tools/startup_probe" "$reps" "$port" "$path" "$bin" --no-window --port "$port" 2>/dev/null)
    local med min max kb
    IFS=$'\t' read -r med min max kb <<<"$line"
    row startup "exec to first answer, seeded data directory (70000 records)" \
        "${med:-?} ms (min $min, max $max)" - - "<100 ms" \
        "$(yes_no "$(awk -v m="${med:-1e9}" 'BEGIN { print (m < 100) }')")"
    row startup "server resident, idle after start, seeded data directory" "$(mb "${kb:-0}") MB" - - "<30 MB" \
        "$(yes_no "$(awk -v k="${kb:-1e9}" 'BEGIN { print (k < 30 * 1024) }')")"
}

# ------------------------------------------------------------------- memory

# upload_peak FILE PAD_TO: one upload to a fresh server; prints "idle_kb peak_kb".
# The peak is VmHWM after the upload, reset to the idle size just before it.
upload_peak() {
    local file=$1 pad=$2 home port pid
    home=$(mktemp -d "$work/mem-XXXXXX")
    port=$(free_port)
    start_server "$home" "$port" || return 1
    pid=$server_pid
    sleep 0.5
    local idle
    idle=$(status_kb "$pid" VmRSS)
    reset_peak "$pid"
    "$tools/upload_load" "$port" /api/models files "$file" 1 1 --pad-to "$pad" >/dev/null 2>>"$work/upload.err"
    echo "$idle $(status_kb "$pid" VmHWM)"
    stop_server "$pid"
}

bench_memory() {
    local small=$corpus/photo_path_small_400x250.jpg photo=$corpus/photo_kleiber_6028x3391.jpg
    if [ ! -f "$small" ] || [ ! -f "$photo" ]; then
        row memory "skipped: no corpus" - - - - -
        return
    fi
    # Largest file part whose multipart body stays within the 20 MiB limit.
    local body=20970496 small_size
    small_size=$(stat -c %s "$small")
    say "memory: uploads of 20 MiB to fresh servers"
    local t_idle t_peak a_idle a_peak b_idle b_peak
    upload_peak "$small" "$small_size" >"$work/peak.txt" && read -r t_idle t_peak <"$work/peak.txt"
    upload_peak "$small" "$body" >"$work/peak.txt" && read -r a_idle a_peak <"$work/peak.txt"
    upload_peak "$photo" "$body" >"$work/peak.txt" && read -r b_idle b_peak <"$work/peak.txt"
    if [ -z "${t_peak:-}" ] || [ -z "${a_peak:-}" ] || [ -z "${b_peak:-}" ]; then
        row memory "skipped: a server did not start" - - - - -
        return
    fi
    local copies
    copies=$(awk -v a="$((a_peak - a_idle))" -v t="$((t_peak - t_idle))" -v b="$body" -v s="$small_size" \
        'BEGIN { printf "%.2f", (a - t) * 1024 / (b - s) }')
    row memory "upload of a 35 kB picture (reference)" \
        "peak $(mb "$t_peak") MB, idle $(mb "$t_idle") MB, +$(mb $((t_peak - t_idle))) MB" - - - -
    row memory "20 MiB upload (small picture padded to 20 MiB)" \
        "peak $(mb "$a_peak") MB, idle $(mb "$a_idle") MB, +$(mb $((a_peak - a_idle))) MB" \
        "body 20.0 MiB" "$copies body copies" "<=2 copies" \
        "$(yes_no "$(awk -v c="$copies" 'BEGIN { print (c <= 2) }')")"
    row memory "20 MiB upload (20 MP baseline photo padded to 20 MiB)" \
        "peak $(mb "$b_peak") MB, idle $(mb "$b_idle") MB, +$(mb $((b_peak - b_idle))) MB" - - - -
}

# ----------------------------------------------------------------- recovery

# recovery_run BINARY: the load of a busy spell on a copy of the seeded data
# directory, then ten idle seconds. Prints "start_kb peak_kb after1_kb
# after5_kb after10_kb read_rps upload_fps".
recovery_run() {
    local home=$work/recovery-home port pid photo=$corpus/photo_dragonfly_4224x3168.jpg
    rm -rf "$home"
    mkdir -p "$home"
    cp -r "$seeded_home/.fitloom" "$home/"
    port=$(free_port)
    server_bin=$1
    start_server "$home" "$port" || { server_bin=""; return 1; }
    server_bin=""
    pid=$server_pid
    sleep 1
    local start peak after1 after5 after10 rps fps
    start=$(status_kb "$pid" VmRSS)
    reset_peak "$pid"
    wrk -t4 -c16 -d"${recovery_seconds}s" -s "$repo/bench/list_mix.lua" "http://127.0.0.1:$port/" >"$work/wrk.txt" 2>&1
    rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$work/wrk.txt")
    fps=$("$tools/upload_load" "$port" /api/models files "$photo" 4 200 2>>"$work/upload.err" | cut -f5)
    peak=$(status_kb "$pid" VmHWM)
    sleep 1
    after1=$(status_kb "$pid" VmRSS)
    sleep 4
    after5=$(status_kb "$pid" VmRSS)
    sleep 5
    after10=$(status_kb "$pid" VmRSS)
    stop_server "$pid"
    echo "$start $peak $after1 $after5 $after10 ${rps:-0} ${fps:-0}"
}

bench_recovery() {
    if [ ! -f "$corpus/photo_dragonfly_4224x3168.jpg" ]; then
        row recovery "skipped: no corpus" - - - - -
        return
    fi
    seed || { row recovery "skipped: seeding failed" - - - - -; return; }
    local ours theirs=""
    say "recovery: ${recovery_seconds} s of list and gallery reads, 200 uploads, 10 s idle"
    ours=$(recovery_run "$bin") || { row recovery "skipped: the server did not start" - - - - -; return; }
    if [ -n "$baseline_bin" ]; then
        say "recovery: the same load against $baseline_bin"
        theirs=$(recovery_run "$baseline_bin")
    fi
    local start peak after1 after5 after10 rps fps
    local b_start="" b_peak="" b_after1="" b_after5="" b_after10="" b_rps="" b_fps=""
    read -r start peak after1 after5 after10 rps fps <<<"$ours"
    [ -n "$theirs" ] && read -r b_start b_peak b_after1 b_after5 b_after10 b_rps b_fps <<<"$theirs"
    # compared KB_OURS KB_BASELINE: the baseline's figure and the ratio columns.
    compared() {
        if [ -n "$2" ]; then printf 'before %s MB\t%s of before' "$(mb "$2")" "$(ratio "$1" "$2")"; else printf -- '-\t-'; fi
    }
    local c
    row recovery "load: ${recovery_seconds} s wrk on list and gallery pages 1-100 (16 conn), then 200 uploads of the 13.4 MP photo (4 clients)" \
        "$rps req/s, $fps files/s" "${b_rps:+before $b_rps req/s, $b_fps files/s}" - - -
    IFS=$'\t' read -r -a c <<<"$(compared "$start" "$b_start")"
    row recovery "resident, idle after start" "$(mb "$start") MB" "${c[0]}" "${c[1]}" "<30 MB" \
        "$(yes_no "$(awk -v k="$start" 'BEGIN { print (k < 30 * 1024) }')")"
    IFS=$'\t' read -r -a c <<<"$(compared "$peak" "$b_peak")"
    row recovery "resident, peak during the load" "$(mb "$peak") MB" "${c[0]}" "${c[1]}" "<300 MB" \
        "$(yes_no "$(awk -v k="$peak" 'BEGIN { print (k < 300 * 1024) }')")"
    IFS=$'\t' read -r -a c <<<"$(compared "$after10" "$b_after10")"
    row recovery "resident, 10 s after the load (1 s: $(mb "$after1"), 5 s: $(mb "$after5"))" \
        "$(mb "$after10") MB" "${c[0]}${b_after1:+ (1 s: $(mb "$b_after1"), 5 s: $(mb "$b_after5"))}" "${c[1]}" "<50 MB" \
        "$(yes_no "$(awk -v k="$after10" 'BEGIN { print (k < 50 * 1024) }')")"
}

# --------------------------------------------------------------------- main

machine | tee -a "$notes" >&2
wants normalise && bench_normalise
wants upload && bench_upload
wants read && bench_read
wants startup && bench_startup
wants memory && bench_memory
wants recovery && bench_recovery

echo
cat "$notes"
echo
{
    printf 'Section\tCase\tOurs\tCompared with\tRatio\tTarget\tMet\n'
    cat "$table"
} | if command -v column >/dev/null; then column -t -s $'\t' -o ' | '; else cat; fi | tee "$out/results.txt"
