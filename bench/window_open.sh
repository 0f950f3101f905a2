#!/usr/bin/env bash
# Opens a large .py file given on the command line in the real IDE window on a virtual X display,
# and looks at the window as a user would: a screenshot about every 50 ms while it opens, and keys
# typed with xdotool meanwhile.
#
#   xvfb-run -a -s "-screen 0 1280x800x24" bench/window_open.sh PROGRAM FILE [CORES]
#
# PROGRAM is a build's bin/quillmere, FILE an ASCII .py file, or a number N for one of N MB made of
# the standard library's _pydecimal, as open_bench makes them; CORES a taskset list such as 8,9. Prints, for each
# screenshot, the time since the program started and whether the window was there and painted
# (black: the window is mapped but shows no pixel of its own). 0.3 s after the window shows, it
# types "abc" (the cursor is at the start of the text), Ctrl+End and "xyz"; then it asks for Save
# (Ctrl+S) every half second until the dialog opens, saves, and checks that the saved text is the
# file with "abc" at its start and "xyz" at the end of one of its lines, as typed. With KEEP=DIR,
# the screenshots taken just after the window showed and just after the keys are kept there as
# PNG files.
set -euo pipefail
program=$(realpath "$1") # it runs in a folder of its own
file=$2
[[ $file =~ ^[0-9]+$ ]] || file=$(realpath "$file")
cores=${3:-}
work=$(mktemp -d)
# The IDE runs in a process group of its own, which goes at the end with everything the IDE started
# (a diagnostics pass of the keys typed may still be checking 50 MB).
trap 'kill -- -"$ide" 2>/dev/null || true; rm -rf "$work"' EXIT

start=$(date +%s%N)
ms() { echo $((($(date +%s%N) - start) / 1000000)); }

if [[ $file =~ ^[0-9]+$ ]]; then
    python3 - "$file" "$work/large_$file.py" <<'EOF'
import _pydecimal, sys
source = open(_pydecimal.__file__, 'rb').read() + b'\n'
with open(sys.argv[2], 'wb') as out:
    for _ in range(-(-int(sys.argv[1]) * 1000 * 1000 // len(source))):
        out.write(source)
EOF
    file=$work/large_$file.py
fi

cd "$work"
if [ -n "$cores" ]; then
    setsid taskset -c "$cores" "$program" "$file" >/dev/null 2>&1 &
else
    setsid "$program" "$file" >/dev/null 2>&1 &
fi
ide=$!

# Screenshots until the save is done; the window's state is read from them afterwards.
shots="$work/shots"
mkdir "$shots"
(
    while [ ! -e "$work/saved" ]; do
        t=$(ms)
        xwd -root -silent >"$shots/$t.xwd" 2>/dev/null || true
        sleep 0.04
    done
) &
shooter=$!

window=$(xdotool search --sync --name '^Quillmere IDE$' | head -1)
shown=$(ms)
echo "window mapped at ${shown} ms"
sleep 0.3
# Without a window manager, keys go to the window that has the input focus.
xdotool mousemove 600 300
xdotool windowfocus "$window"
xdotool type --delay 30 abc
xdotool key ctrl+End
xdotool type --delay 30 xyz
typed=$(ms)
echo "keys typed by ${typed} ms"
until xdotool search --name '^Save File$' >/dev/null 2>&1; do
    xdotool key ctrl+s
    sleep 0.5
done
dialog=$(ms)
echo "save dialog open at ${dialog} ms"
sleep 0.3
xdotool type --delay 10 "$work/saved.py"
xdotool key Return
while [ ! -s "$work/saved.py" ]; do sleep 0.1; done
sleep 1
touch "$work/saved"
wait "$shooter"

# A screenshot's verdict: the window's area (1100 by 700 from the top left, where it opens on a
# display without a window manager) all black, or painted.
for shot in $(ls "$shots" | sort -n); do
    t=${shot%.xwd}
    if [ "$t" -lt "$shown" ]; then
        state="not mapped yet"
    else
        peak=$(convert "xwd:$shots/$shot" -crop 1100x700+0+0 +repage -format '%[fx:maxima]' info:)
        if [ "$peak" = "0" ]; then state=black; else state=painted; fi
    fi
    echo "$t $state"
done | awk '$2 != last { if (n) printf "%d screenshot(s) from %d ms: %s\n", n, from, state; n = 0; from = $1; last = $2; state = substr($0, index($0, " ") + 1) } { n++ } END { printf "%d screenshot(s) from %d ms: %s\n", n, from, state }'

if [ -n "${KEEP:-}" ]; then
    for moment in shown typed; do
        t=${!moment}
        shot=$(ls "$shots" | sort -n | awk -v t="$t" '$1 + 0 >= t { print; exit }')
        convert "xwd:$shots/$shot" "$KEEP/$moment.png"
    done
fi

python3 - "$file" "$work/saved.py" <<'EOF'
import sys
original = open(sys.argv[1], 'rb').read()
saved = open(sys.argv[2], 'rb').read()
ok = saved.startswith(b'abc') and len(saved) == len(original) + 6
at = saved.find(b'xyz')
ok = ok and at > 0 and saved[:at] == b'abc' + original[:at - 3] and saved[at + 3:] == original[at - 3:]
if at == len(saved) - 3:
    where = 'the end of the file'
else:
    line_start = original[at - 4:at - 3] == b'\n'
    where = 'byte %d of the file, %s' % (at - 3, 'at the start of a line' if line_start else 'inside a line')
print('saved text: %s; "abc" at the start, "xyz" at %s' % ('as typed' if ok else 'NOT as typed', where))
EOF
