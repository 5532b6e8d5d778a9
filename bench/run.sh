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
# PAIRS     rounds of ours-then-Pillow per picture (default: 3)
# DURATION  seconds per wrk run (default: 5)
# SECTIONS  any of: normalise route upload decode read lists startup memory gallery recovery
#           (default: all)
# LIST_REPS requests per case of the built-anew list pages (default: 30)
# ROUNDS    rounds of the gallery page in Chromium, each way (default: 3)
# RECOVERY_SECONDS  seconds of reads in the recovery load (default: 30)
# RECOVERY_BASELINE  another build of fitloom to run the recovery load against
#           as well, in turn with this one (default: none)
# LISTS_BASELINE  another build of fitloom to measure the built-anew lists
#           against as well, in turns with this one on the same database
#           (default: none; it must sit in a build directory of a checkout)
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
sections=${SECTIONS:-normalise route upload decode read lists startup memory gallery recovery}
list_reps=${LIST_REPS:-30}
recovery_seconds=${RECOVERY_SECONDS:-30}
baseline_bin=${RECOVERY_BASELINE:-}
lists_baseline_bin=${LISTS_BASELINE:-}
python=/usr/bin/python3
out=$repo/bench/out
corpus=$out/corpus
make_corpus=$repo/../shared/bench/make_corpus.sh
corpus_sources=$repo/../shared/bench/CORPUS-SOURCES.txt

for tool in "$bin" "$tools/normalise_bench" "$tools/seed_db" \
    "$tools/startup_probe" "$tools/upload_load" "$tools/hostile_pictures" "$tools/list_pages"; do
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
    for v in libvips42 libjpeg62-turbo python3-pil libsqlite3-0 libcpp-httplib0.11 wrk; do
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
    # route section below; each side's row is its round with the median time.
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

    local name kind mode w h ow oh ms mps check ours_mb p_ms p_mb n d_ms d_rss mp
    local -a group_ours=(0 0) group_pil=(0 0) all_ours=(0 0 0) all_pil=(0 0 0)
    local mp_total=0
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
            target="in-process; see route"
            met=-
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
    done <"$work/ours.tsv"

    if [ "${group_ours[0]}" != 0 ]; then
        local s
        s=$(ratio "${group_pil[0]}" "${group_ours[0]}")
        row normalise "large baseline JPEGs (>=12 MP), total" \
            "${group_ours[0]} ms, peak ${group_ours[1]} MB" \
            "Pillow ${group_pil[0]} ms, peak ${group_pil[1]} MB" "${s}x faster" - -
    fi
    local s total_mps p_total_mps
    s=$(ratio "${all_pil[0]}" "${all_ours[0]}")
    total_mps=$(awk -v m="$mp_total" -v t="${all_ours[0]}" 'BEGIN { printf "%.1f", m / (t / 1e3) }')
    p_total_mps=$(awk -v m="$mp_total" -v t="${all_pil[0]}" 'BEGIN { printf "%.1f", m / (t / 1e3) }')
    row normalise "whole corpus ($(wc -l <"$work/ours.tsv") files, $(printf %.1f "$mp_total") MP), total" \
        "${all_ours[0]} ms, $total_mps MP/s, peak ${all_ours[1]} MB" \
        "Pillow ${all_pil[0]} ms, $p_total_mps MP/s, peak ${all_pil[1]} MB" "${s}x faster" \
        "in-process; see route" -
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
    local -A fps_of
    for upload_case in "/api/clothing file" "/api/models files"; do
        read -r path field <<<"$upload_case"
        for c in 1 4 16; do
            say "uploads: POST $path, $c clients"
            line=$("$tools/upload_load" "$port" "$path" "$field" "$photo" "$c" $((c < 4 ? 16 : 4 * c)) 2>>"$work/upload.err")
            local ok failed secs fps p50 p95
            IFS=$'\t' read -r _ ok failed secs fps p50 p95 _ <<<"$line"
            row upload "POST $path, $c client(s), 13.4 MP JPEG 1.5 MB" \
                "$fps files/s, p50 $p50 ms, p95 $p95 ms" "$ok uploads, $failed failed" - - -
            fps_of[$path$c]=$fps
        done
    done
    local speedup
    speedup=$(ratio "${fps_of[/api/clothing16]}" "${fps_of[/api/clothing1]}")
    row upload "POST /api/clothing, 16 clients against 1 ($(nproc) cores)" "${fps_of[/api/clothing16]} files/s" \
        "${fps_of[/api/clothing1]} files/s" "${speedup}x" ">=3x" \
        "$(yes_no "$(awk -v s="$speedup" 'BEGIN { print (s >= 3) }')")"
    # A small upload while 16 clients upload the large photo.
    local small=$corpus/photo_path_small_400x250.jpg alone beside loader a50 a95 b50 b95
    alone=$("$tools/upload_load" "$port" /api/clothing file "$small" 1 20 2>/dev/null)
    "$tools/upload_load" "$port" /api/clothing file "$photo" 16 96 >/dev/null 2>>"$work/upload.err" &
    loader=$!
    sleep 0.5
    beside=$("$tools/upload_load" "$port" /api/clothing file "$small" 1 20 2>/dev/null)
    wait "$loader"
    IFS=$'\t' read -r _ _ _ _ _ a50 a95 _ <<<"$alone"
    IFS=$'\t' read -r _ _ _ _ _ b50 b95 _ <<<"$beside"
    row upload "small upload (35 kB) while 16 clients upload the 13.4 MP photo" "p50 $b50 ms, p95 $b95 ms" \
        "alone p50 $a50 ms, p95 $a95 ms" - - -
    small_uploads "$port"
    sleep 6  # keep-alive connections time out and their threads end
    row upload "server resident after the uploads, idle" "$(mb "$(status_kb "$pid" VmRSS)") MB" - - - -
    stop_server "$pid"
}

# ------------------------------------------------------------- upload route

# Each corpus file through POST /api/clothing (one client, REPS uploads, the
# median latency) and Pillow's in-process normalisation of it, in turns;
# the server's peak is VmHWM over the file's uploads, reset just before.
bench_route() {
    [ -d "$corpus" ] || { row route "skipped: no corpus" - - - - -; return; }
    local home=$work/route-home port pid
    mkdir -p "$home"
    port=$(free_port)
    start_server "$home" "$port" || return
    pid=$server_pid
    local small=$corpus/photo_path_small_400x250.jpg
    "$tools/upload_load" "$port" /api/clothing file "$small" 1 4 >/dev/null 2>&1  # warm-up
    say "route: every corpus file through POST /api/clothing and Pillow, in turns"
    local f name round o p peak p_peak kind mode
    local total_o=0 total_p=0 max_o=0 max_p=0
    local -a files=()
    mapfile -t files < <(find "$corpus" -maxdepth 1 -type f ! -name '*.txt' | sort)
    picture_facts "${files[@]}" >"$work/route_facts.tsv"
    for f in "${files[@]}"; do
        name=$(basename "$f")
        local -a os=() ps=() pks=()
        reset_peak "$pid"
        for ((round = 0; round < pairs; round++)); do
            o=$("$tools/upload_load" "$port" /api/clothing file "$f" 1 "$reps" 2>>"$work/route.err" | cut -f6)
            os+=("${o:-0}")
            IFS=$'\t' read -r _ _ _ _ _ _ p _ _ _ p_peak < <(pillow_once "$f")
            ps+=("$p")
            pks+=("${p_peak:-0}")
        done
        peak=$(status_kb "$pid" VmHWM)
        o=$(printf '%s\n' "${os[@]}" | median_of)
        p=$(printf '%s\n' "${ps[@]}" | median_of)
        p_peak=$(printf '%s\n' "${pks[@]}" | sort -n | tail -1)
        read -r kind mode < <(awk -F'\t' -v n="$name" '$1 == n { print $2, $3 }' "$work/route_facts.tsv")
        local target=- met=-
        if [ "$name" = photo_kleiber_6028x3391.jpg ]; then
            target=">=5x Pillow, less memory"
            met=$(yes_no "$(awk -v a="$p" -v b="$o" -v c="$peak" -v d="$p_peak" 'BEGIN { print (b > 0 && a / b >= 5 && c < d) }')")
        fi
        row route "$name $kind $mode" "$o ms, server peak $(mb "$peak") MB" \
            "Pillow $p ms, $(mb "$p_peak") MB" "$(ratio "$p" "$o")x faster" "$target" "$met"
        total_o=$(awk -v a="$total_o" -v b="$o" 'BEGIN { print a + b }')
        total_p=$(awk -v a="$total_p" -v b="$p" 'BEGIN { print a + b }')
        [ "$peak" -gt "$max_o" ] && max_o=$peak
        [ "$p_peak" -gt "$max_p" ] && max_p=$p_peak
    done
    row route "whole corpus (${#files[@]} files), total" "$total_o ms, server peak $(mb "$max_o") MB" \
        "Pillow $total_p ms, peak $(mb "$max_p") MB" "$(ratio "$total_p" "$total_o")x faster" \
        ">=2x Pillow, less memory" \
        "$(yes_no "$(awk -v a="$total_p" -v b="$total_o" -v c="$max_o" -v d="$max_p" 'BEGIN { print (b > 0 && a / b >= 2 && c < d) }')")"

    # The route's own cost: a small JPEG padded to 4.4 MB with comment
    # segments, through the route and in-process, in turns.
    local padded=$work/padded.jpg body=4613734
    "$python" - "$small" "$body" "$padded" <<'PY'
import sys
src, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
j = open(src, "rb").read()
missing, parts = size - len(j), [j[:2]]
while missing > 0:
    payload = min(65533, missing - 4)
    if 0 < missing - (payload + 4) < 4:
        payload -= 4
    parts.append(b"\xff\xfe" + (payload + 2).to_bytes(2, "big") + b"x" * payload)
    missing -= payload + 4
parts.append(j[2:])
open(out, "wb").write(b"".join(parts))
PY
    say "route: overhead of a 4.4 MB body"
    local -a rs=() is=()
    for ((round = 0; round < pairs; round++)); do
        rs+=("$("$tools/upload_load" "$port" /api/clothing file "$padded" 1 $((reps * 2)) 2>>"$work/route.err" | cut -f6)")
        is+=("$("$tools/normalise_bench" --reps $((reps * 2)) "$padded" 2>/dev/null | cut -f7)")
    done
    local r i over
    r=$(printf '%s\n' "${rs[@]}" | median_of)
    i=$(printf '%s\n' "${is[@]}" | median_of)
    over=$(awk -v a="$r" -v b="$i" 'BEGIN { printf "%.1f", a - b }')
    row route "POST /api/clothing, small JPEG padded to a 4.4 MB body" "$r ms" "in-process $i ms" \
        "overhead $over ms" "<8 ms" "$(yes_no "$(awk -v o="$over" 'BEGIN { print (o < 8) }')")"
    stop_server "$pid"
}

# ----------------------------------------------------------- decode memory

# Eight pictures that are decoded whole (10000x10000 progressive JPEG,
# progressive CMYK JPEG, interlaced 16-bit RGBA PNG) uploaded at once to a
# fresh server, while one client uploads a small picture again and again.
bench_decode() {
    local dir=$work/hostile
    mkdir -p "$dir"
    say "decode: writing the 10000x10000 pictures"
    "$tools/hostile_pictures" "$dir" || { row decode "skipped: pictures not made" - - - - -; return; }
    local -a kinds=("$dir/progressive_10000.jpg" "$dir/progressive_cmyk_10000.jpg" "$dir/interlaced_rgba16_10000.png")
    local small=$corpus/photo_path_small_400x250.jpg
    local home=$work/decode-home port pid
    mkdir -p "$home"
    port=$(free_port)
    start_server "$home" "$port" || return
    pid=$server_pid
    "$tools/upload_load" "$port" /api/clothing file "$small" 1 4 >/dev/null 2>&1
    local alone
    alone=$("$tools/upload_load" "$port" /api/clothing file "$small" 1 20 2>/dev/null)
    reset_peak "$pid"
    say "decode: eight at once, and a small upload beside them"
    local started i
    started=$(date +%s.%N)
    local -a loaders=()
    for i in 0 1 2 3 4 5 6 7; do
        "$tools/upload_load" "$port" /api/clothing file "${kinds[i % 3]}" 1 1 --max-seconds 300 \
            >"$work/hostile-$i.out" 2>>"$work/decode.err" &
        loaders+=($!)
    done
    sleep 0.5
    local beside
    beside=$("$tools/upload_load" "$port" /api/clothing file "$small" 1 20 2>/dev/null)
    wait "${loaders[@]}"
    local secs ok=0
    secs=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    for i in 0 1 2 3 4 5 6 7; do ok=$((ok + $(cut -f2 "$work/hostile-$i.out" 2>/dev/null || echo 0))); done
    row decode "8 uploads of 10000x10000 pictures decoded whole, at once" \
        "server peak $(mb "$(status_kb "$pid" VmHWM)") MB, $ok of 8 stored in $secs s" \
        "before: 2.5 GB" - "under the budget" -
    local a50 a95 b50 b95
    IFS=$'\t' read -r _ _ _ _ _ a50 a95 _ <<<"$alone"
    IFS=$'\t' read -r _ _ _ _ _ b50 b95 _ <<<"$beside"
    row decode "small upload (35 kB) while they run" "p50 $b50 ms, p95 $b95 ms" \
        "alone p50 $a50 ms, p95 $a95 ms" - "low latency" -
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
    # Written out now: the system's writeback of the new files would otherwise
    # fall into the first measurements.
    sync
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

# -------------------------------------------------------- lists, built anew

# A library of 100000 models, 10000 garments and 500000 try-ons; the studio
# and the Python peer (bench/flask_peer.py under gunicorn, 16 workers of 1
# thread) over the same database, measured in turns.
bench_lists() {
    local home=$work/large-home
    say "lists: seeding 100000 models, 10000 garments, 500000 try-on records (a few minutes)"
    "$tools/seed_db" "$home/.fitloom" "$repo/sql/schema.sql" 100000 10000 500000 \
        >/dev/null 2>"$work/seed-large.err" || {
        row lists "skipped: seeding failed" - - - - -
        return
    }
    sync  # the 680 MB file written out before the first measurement
    local db=$home/.fitloom/fitloom.db port peer_port=0 peer_pid="" pid
    port=$(free_port)
    start_server "$home" "$port" || return
    pid=$server_pid
    if command -v gunicorn >/dev/null && "$python" -c 'import flask' 2>/dev/null; then
        peer_port=$(free_port)
        FITLOOM_DB=$db gunicorn -w 16 --threads 1 -b "127.0.0.1:$peer_port" \
            --chdir "$repo/bench" flask_peer:app >"$work/peer.log" 2>&1 &
        peer_pid=$!
        started+=("$peer_pid")
        local i
        for i in $(seq 100); do answers "$peer_port" && break; sleep 0.1; done
        answers "$peer_port" || { say "the Python peer did not start"; peer_port=0; }
    else
        note "Lists: no gunicorn or Flask (Debian packages gunicorn, python3-flask): the Python peer is skipped."
    fi
    # The baseline build, if any, on the same database (which it leaves as it is).
    local base_port=0 base_pid=""
    if [ -n "$lists_baseline_bin" ]; then
        base_port=$(free_port)
        server_bin=$lists_baseline_bin
        start_server "$home" "$base_port" && base_pid=$server_pid || base_port=0
        server_bin=""
    fi
    say "lists: pages built anew, $list_reps per case, in turns with the peer"
    "$tools/list_pages" "$db" "$port" "$peer_port" "$list_reps" 5000 >"$work/lists.txt" 2>&1
    local line
    while IFS= read -r line; do
        [[ $line == case* ]] && continue
        row lists "${line:0:38}" "${line:39:24}" "${line:64:24}" - "${line:89}" -
    done <"$work/lists.txt"
    if [ "$base_port" != 0 ]; then
        say "lists: pages built anew, in turns with the baseline build"
        "$tools/list_pages" "$db" "$port" "$base_port" "$list_reps" 5000 >"$work/lists.txt" 2>&1
        while IFS= read -r line; do
            [[ $line == case* ]] && continue
            row lists "${line:0:38} (baseline)" "${line:39:24}" "before ${line:64:24}" - "${line:89}" -
        done <"$work/lists.txt"
    fi
    # Many clients: gallery pages 1..5000 in turn, so that every answer is
    # built anew; ours then the peer, twice.
    local round rate_ours rate_peer
    for round in 1 2; do
        say "lists: wrk, gallery pages 1..5000, 16 connections, round $round"
        PAGES=5000 wrk_run lists "http://127.0.0.1:$port/" 16 -s "$repo/bench/gallery_pages.lua"
        rate_ours=$last_rps
        row lists "gallery pages 1..5000 built anew, 16 conn, ours (round $round)" "$last_figures" - - - -
        if [ "$base_port" != 0 ]; then
            PAGES=5000 wrk_run lists "http://127.0.0.1:$base_port/" 16 -s "$repo/bench/gallery_pages.lua"
            row lists "gallery pages 1..5000 built anew, 16 conn, baseline (round $round)" \
                "$last_figures" "ours ${rate_ours} req/s" "$(ratio "$rate_ours" "$last_rps")x" - -
        fi
        [ "$peer_port" = 0 ] && continue
        PAGES=5000 wrk_run lists "http://127.0.0.1:$peer_port/" 16 -s "$repo/bench/gallery_pages.lua"
        rate_peer=$last_rps
        row lists "gallery pages 1..5000 built anew, 16 conn, peer (round $round)" "$last_figures" \
            "ours ${rate_ours} req/s" "$(ratio "$rate_ours" "$rate_peer")x" ">=10x" \
            "$(yes_no "$(awk -v a="$rate_ours" -v b="$rate_peer" 'BEGIN { print (b > 0 && a >= 10 * b) }')")"
    done
    [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
    [ -n "$base_pid" ] && stop_server "$base_pid"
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

# ------------------------------------------------------------------ gallery

# A page of 100 gallery cards in headless Chromium: today's interface with
# thumbnails and the cache against the interface as it was before them, built
# from its revision, without the cache (bench/gallery_paint.mjs).
bench_gallery() {
    say "gallery: a page of 100 cards in Chromium, ${ROUNDS:-3} rounds each way"
    if [ ! -d "$repo/tests/e2e/node_modules/playwright-core" ] || [ ! -f "$repo/frontend/dist/index.html" ]; then
        row gallery "skipped: needs tests/e2e/node_modules and frontend/dist (make test builds them)" - - - - -
        return
    fi
    node "$repo/bench/gallery_paint.mjs" --build "$build" --rounds "${ROUNDS:-3}" --tsv >>"$table" 2>"$work/gallery.err" || {
        say "gallery: $(tail -3 "$work/gallery.err")"
        row gallery "skipped: the Chromium run failed" - - - - -
    }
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
wants route && bench_route
wants upload && bench_upload
wants decode && bench_decode
wants read && bench_read
wants lists && bench_lists
wants startup && bench_startup
wants memory && bench_memory
wants gallery && bench_gallery
wants recovery && bench_recovery

echo
cat "$notes"
echo
{
    printf 'Section\tCase\tOurs\tCompared with\tRatio\tTarget\tMet\n'
    cat "$table"
} | if command -v column >/dev/null; then column -t -s $'\t' -o ' | '; else cat; fi | tee "$out/results.txt"
