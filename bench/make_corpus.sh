#!/bin/sh
# Writes a 10,000-line Python file of real source to OUTPUT by joining modules of the standard
# library of the installed interpreter ("python", or $PYTHON).
#
#   bench/make_corpus.sh OUTPUT
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTPUT" >&2
    exit 2
fi
out=$1
python=${PYTHON:-python}
lines=10000

stdlib=$("$python" -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")

modules="argparse.py statistics.py difflib.py email/_header_value_parser.py tokenize.py shlex.py
textwrap.py inspect.py pydoc.py"
files=""
for module in $modules; do
    if [ -f "$stdlib/$module" ]; then
        files="$files $stdlib/$module"
    fi
done

# shellcheck disable=SC2086 # the file list is split on purpose
cat $files | head -n "$lines" >"$out"

count=$(wc -l <"$out")
if [ "$count" -lt "$lines" ]; then
    echo "$0: only $count lines of source found in $stdlib" >&2
    exit 1
fi
echo "$out: $count lines from $stdlib"
