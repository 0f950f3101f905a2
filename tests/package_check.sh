#!/usr/bin/env bash
# Builds the Debian package from a build, as `cpack -G DEB` does, and checks what apt would
# install:
#  - the control fields: name, version, architecture, section, priority, an extended
#    description, and Depends naming the Qt 6 libraries, qt6-qpa-plugins, nodejs and
#    python-is-python3, with every library dependency dpkg-shlibdeps finds for the programs now;
#  - it carries the pinned Pyright exactly as npm installed it, and the manual page names the
#    helper below /usr;
#  - no file, control files included, names the checkout or the build folder;
#  - lintian, pedantic, reports no tag beyond the ones kept below;
#  - the extracted tree's helper answers like the pinned Pyright command line (helper_check.sh).
#
#   package_check.sh CPACK SOURCE_DIR BUILD_DIR PYRIGHT_CLI HELPER_DIR PYRIGHT_DIR VERSION
#
# HELPER_DIR and PYRIGHT_DIR are relative to the prefix. The helper's service runs in
# QUILLMERE_ANALYZER_RUNTIME_DIR and is stopped at the end.
set -euo pipefail
cpack=$1 source_dir=$2 build_dir=$3 pyright_cli=$4 helper_dir=$5 pyright_dir=$6 version=$7

work=$(mktemp -d)
root="$work/root"
helper="$root/usr/$helper_dir/quillmere-analyzer"
cleanup() {
    [ -x "$helper" ] && "$helper" --stop >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

for tool in dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || fail "$tool is missing (./dev installs it)"
done

start=$SECONDS
if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack could not build the package"
fi
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb") ($(du -h "$deb" | cut -f1)) in $((SECONDS - start)) s"

# The control fields.
field() { dpkg-deb --field "$deb" "$1"; }
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "quillmere_${version}_$arch.deb" ] || fail "file name $(basename "$deb")"
[ "$(field Package)" = quillmere ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = devel ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description=$(field Description)
[ "$(sed -n 1p <<<"$description")" = "small, fast editor for Python scripts" ] \
    || fail "Description's summary: $(sed -n 1p <<<"$description")"
[ "$(sed 1d <<<"$description" | tr -d ' .\n' | wc -c)" -gt 100 ] \
    || fail "Description has no extended description: $description"
depends=$(field Depends)
for name in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 qt6-qpa-plugins nodejs \
    python-is-python3; do
    grep -qE "(^|, )$name( |,|$)" <<<"$depends" || fail "Depends does not name $name: $depends"
done

dpkg-deb --extract "$deb" "$root"
dpkg-deb --control "$deb" "$work/control"
for file in usr/bin/quillmere "usr/$helper_dir/quillmere-analyzer" "usr/$pyright_dir/index.js" \
    "usr/$pyright_dir/langserver.index.js" usr/share/man/man1/quillmere.1.gz \
    usr/share/doc/quillmere/copyright usr/share/doc/quillmere/changelog.gz; do
    [ -f "$root/$file" ] || fail "the package has no $file"
done

# The library dependencies written out in the build's settings cover what dpkg-shlibdeps finds
# for the two programs as built now, each at least at the version it asks for.
mkdir -p "$work/shlibs/debian"
printf 'Source: quillmere\n\nPackage: quillmere\nArchitecture: any\n' >"$work/shlibs/debian/control"
found=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/quillmere" \
    "$root/usr/$helper_dir/quillmere-analyzer" 2>"$work/shlibdeps.log") \
    || { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
found=${found#shlibs:Depends=}
python3 - "$found" "$depends" <<'PY' || fail "Depends lacks what dpkg-shlibdeps finds"
import re, subprocess, sys
def parse(field):
    entries = {}
    for entry in field.split(","):
        m = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]*)(?::any)?\s*(?:\(\s*>=\s*([^)\s]+)\s*\))?\s*", entry)
        if not m:
            sys.exit("cannot read %r" % entry)
        entries[m.group(1)] = m.group(2)
    return entries
needed, listed = parse(sys.argv[1]), parse(sys.argv[2])
for name, version in needed.items():
    if name not in listed:
        sys.exit("dpkg-shlibdeps finds %s, which Depends does not name" % name)
    if version and (not listed[name] or subprocess.call(
            ["dpkg", "--compare-versions", listed[name], "ge", version]) != 0):
        sys.exit("dpkg-shlibdeps needs %s (>= %s); Depends has %s" % (name, version, listed[name]))
PY

# Pyright exactly as npm installed it.
diff -r "$source_dir/node_modules/pyright" "$root/usr/$pyright_dir" >/dev/null \
    || fail "the packaged Pyright differs from node_modules/pyright"
zcat "$root/usr/share/man/man1/quillmere.1.gz" \
    | grep -qF -- "/usr/$helper_dir/quillmere-analyzer" \
    || fail "the manual page does not name the helper as /usr/$helper_dir/quillmere-analyzer"

for folder in "$source_dir" "$build_dir" "$(realpath "$source_dir")" "$(realpath "$build_dir")"; do
    if found=$(grep -rlF -- "$folder" "$root" "$work/control"); then
        fail "packaged files name $folder: $found"
    fi
    found=$(find "$root" -type l -lname "$folder*")
    [ -z "$found" ] || fail "packaged links point into $folder: $found"
done

# lintian at every level but experimental: no error, no warning, and no other tag than these,
# which all come from the pinned Pyright, carried exactly as npm installs it (the helper runs it
# from there, and the install test compares it file by file with node_modules/pyright):
KEPT=(
    # pedantic: typeshed's stubs sit in stubs/NAME/NAME, as Python packages do
    repeated-path-segment
    # informational: Pyright's and typeshed's README, LICENSE and commit.txt, in their folders
    package-contains-documentation-outside-usr-share-doc
    extra-license-file
    # informational: Pyright is 98% of the package; a separate architecture-independent package
    # for it would save mirrors space, at the price of two files to install by hand
    arch-dep-package-has-big-usr-share
)
start=$SECONDS
lintian --pedantic --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
echo "lintian ($((SECONDS - start)) s):"
sed 's/^/  /' "$work/lintian.log"
while IFS= read -r line; do
    [[ "$line" =~ ^[EWIPX]:\ quillmere[^:]*:\ ([a-z0-9-]+) ]] || continue
    tag=${BASH_REMATCH[1]}
    [[ " ${KEPT[*]} " == *" $tag "* ]] || fail "lintian: $line"
done <"$work/lintian.log"
grep -qE '^[EW]: ' "$work/lintian.log" && fail "lintian reports an error or a warning"

bash "$(dirname "$0")/helper_check.sh" "$helper" "$pyright_cli" "$work/project" \
    || fail "the packaged helper does not answer like the command line"
echo "package checked: $(basename "$deb")"
