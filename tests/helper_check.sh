#!/usr/bin/env bash
# Checks an installed analyzer helper, run in a new folder away from the checkout: on a small file
# with a type error and an unknown name it reports what the pinned Pyright command line reports,
# both on its first pass (the command line) and once its service answers (the language server).
#
#   helper_check.sh HELPER PYRIGHT_CLI FOLDER
#
# FOLDER must not exist yet. The helper's service runs in QUILLMERE_ANALYZER_RUNTIME_DIR; the
# caller stops it.
set -euo pipefail
helper=$1 pyright_cli=$2 folder=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Two reports' "generalDiagnostics" must be equal and not empty.
same_diagnostics() {
    python3 - "$1" "$2" <<'PY'
import json, sys
expected, actual = (json.loads(open(name).read())["generalDiagnostics"] for name in sys.argv[1:])
if not expected or expected != actual:
    sys.exit("expected %s\n     got %s" % (json.dumps(expected), json.dumps(actual)))
PY
}
answers() {
    "$helper" --status 2>/dev/null \
        | python3 -c 'import json, sys; print(json.load(sys.stdin).get("answers", -1))' 2>/dev/null \
        || echo -1
}

mkdir "$folder"
cd "$folder"
printf 'def double(x: int) -> int:\n    return 2 * x\n\n\ndouble("two")\nprint(missing)\n' \
    >temp_analysis.py
"$pyright_cli" temp_analysis.py --outputjson >expected.json || true
"$helper" temp_analysis.py --outputjson >first.json || true
same_diagnostics expected.json first.json || fail "first pass differs from the command line"

warm=no
for _ in $(seq 60); do
    before=$(answers)
    "$helper" temp_analysis.py --outputjson >warm.json || true
    if [ "$before" -ge 0 ] && [ "$(answers)" -gt "$before" ]; then
        warm=yes
        break
    fi
    sleep 0.5
done
[ "$warm" = yes ] || fail "the helper's service never answered"
same_diagnostics expected.json warm.json || fail "the service's pass differs from the command line"
