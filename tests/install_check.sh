#!/usr/bin/env bash
# Installs a build into a fresh temporary prefix and checks what a user would get:
#  - every file is there, and no installed file names the checkout or the build folder;
#  - the manual page names the installed helper by its path below the prefix;
#  - the installed analyzer helper, run from another folder, finds the installed Pyright and
#    reports what the pinned Pyright command line reports, both on its first pass (the command
#    line) and once its service answers (the language server);
#  - the desktop entry and the AppStream metainfo pass their validators.
#
#   install_check.sh CMAKE SOURCE_DIR BUILD_DIR PYRIGHT_CLI HELPER_DIR PYRIGHT_DIR APP_ID
#
# HELPER_DIR and PYRIGHT_DIR are relative to the prefix. The helper's service runs in
# QUILLMERE_ANALYZER_RUNTIME_DIR and is stopped at the end.
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 pyright_cli=$4 helper_dir=$5 pyright_dir=$6 app_id=$7

work=$(mktemp -d)
prefix="$work/prefix"
helper="$prefix/$helper_dir/quillmere-analyzer"
cleanup() {
    [ -x "$helper" ] && "$helper" --stop >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$cmake" --install "$build_dir" --prefix "$prefix" >/dev/null

for file in bin/quillmere "$helper_dir/quillmere-analyzer" "$pyright_dir/index.js" \
    "$pyright_dir/langserver.index.js" "share/applications/$app_id.desktop" \
    "share/metainfo/$app_id.metainfo.xml" "share/icons/hicolor/scalable/apps/$app_id.svg" \
    "share/icons/hicolor/48x48/apps/$app_id.png" "share/icons/hicolor/128x128/apps/$app_id.png" \
    share/man/man1/quillmere.1.gz share/doc/quillmere/copyright share/doc/quillmere/changelog.gz; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
# Pyright exactly as npm installed it.
diff -r "$source_dir/node_modules/pyright" "$prefix/$pyright_dir" >/dev/null \
    || fail "the installed Pyright differs from node_modules/pyright"

for folder in "$source_dir" "$build_dir" "$(realpath "$source_dir")" "$(realpath "$build_dir")"; do
    if found=$(grep -rlF -- "$folder" "$prefix"); then
        fail "installed files name $folder: $found"
    fi
    if found=$(find "$prefix" -type l -lname "$folder*"); then
        [ -z "$found" ] || fail "installed links point into $folder: $found"
    fi
done

# The manual page names the helper where it was installed, whatever prefix the build was
# configured for.
zcat "$prefix/share/man/man1/quillmere.1.gz" | grep -qF -- "$prefix/$helper_dir/quillmere-analyzer" \
    || fail "the manual page does not name the helper as $prefix/$helper_dir/quillmere-analyzer"

help=$("$helper" --help)
[[ "$help" == *"$prefix/$pyright_dir"* ]] \
    || fail "the installed helper does not look for Pyright in $prefix/$pyright_dir"

bash "$(dirname "$0")/helper_check.sh" "$helper" "$pyright_cli" "$work/project" \
    || fail "the installed helper does not answer like the command line"

desktop-file-validate "$prefix/share/applications/$app_id.desktop" \
    || fail "desktop-file-validate rejects the desktop entry"
appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" >/dev/null \
    || fail "appstreamcli rejects the metainfo: $(appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml")"
echo "installed tree checked: $(du -sh "$prefix" | cut -f1)"
