#!/usr/bin/env bash
# Remakes docs/screenshot.png, the README's picture of the window: starts the IDE from a build
# on a virtual X display in a demo folder, types a short script with two type errors into a new
# tab, waits for their bands, runs a script from the terminal and photographs the screen.
#
#   tools/screenshot.sh [BUILD_DIR] [OUTPUT_PNG]    (defaults: build, docs/screenshot.png)
#
# Needs Xvfb, xdotool and ImageMagick's import (Debian: xvfb xdotool imagemagick).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
output=$(realpath -m "${2:-$root/docs/screenshot.png}")
for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install xvfb xdotool imagemagick)" >&2; exit 1; }
done

demo=$(mktemp -d /tmp/quillmere-demo.XXXXXX)
export QUILLMERE_ANALYZER_RUNTIME_DIR="$demo/.analyzer"
display=:$((90 + RANDOM % 100))
pids=()
finish() {
    "$build/libexec/quillmere/quillmere-analyzer" --stop >/dev/null 2>&1 || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$demo"
}
trap finish EXIT

mkdir -p "$demo/project"
cd "$demo/project"
cat >hello.py <<'PY'
import sys

print("Hello from", sys.version.split()[0])
PY
printf 'name,count\nquill,3\n' >data.csv

Xvfb "$display" -screen 0 1100x700x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

"$build/bin/quillmere" >/dev/null 2>&1 &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name "Quillmere IDE" | head -1)
sleep 1
xdotool mousemove --window "$window" 600 300 click 1
xdotool key ctrl+n
sleep 0.5
# The editor does not indent by itself, so each line is typed as it stands.
while IFS= read -r line; do
    [ -n "$line" ] && xdotool type --delay 15 "$line"
    xdotool key Return
done <<'PY'
def greet(name: str) -> str:
    return "Hello, " + name


count: int = "three"
length: str = len(greet("you"))
print(greet("Quillmere"), count, length)
PY
# 1.2 s after the last key the pass starts; the first one in a folder is answered by Pyright's
# command line, after which the helper starts its service. Once that is up, the bands are there.
for _ in $(seq 120); do
    "$build/libexec/quillmere/quillmere-analyzer" --status >/dev/null 2>&1 && break
    sleep 0.5
done
sleep 2

# The terminal strip sits below the tabs; type a command into it.
xdotool mousemove --window "$window" 600 640 click 1
xdotool type --delay 20 'python hello.py'
xdotool key Return
sleep 3
xdotool mousemove 1090 690
mkdir -p "$(dirname "$output")"
import -window root "$output"
echo "wrote $output"
