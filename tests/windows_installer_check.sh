#!/usr/bin/env bash
# Builds the Windows installer from a Windows build, as `cpack -G NSIS` does, and takes it through
# a user's round trip under Wine, in a fresh Wine prefix of its own on a display of its own:
#  - the programs carry the icon and the version information;
#  - a silent install into a chosen folder (/S /D=...), then a silent install with the default
#    folder, which replaces the first: the files are the build's (and the uninstaller), under the
#    user's local application data; the Start menu shortcut, the "Open with" keys for .py (the
#    .py default untouched) and the entry in the list of installed programs are there, and the
#    installed program answers --version;
#  - a .py opened with the "Open with" command line opens in the window (keys typed into its
#    editor reach the text the window checks), and the window's warm-up starts the analyzer
#    service;
#  - a silent uninstall leaves no file, folder, shortcut or key of the program, nor the service's
#    folder, and leaves the user's file alone.
#
#   windows_installer_check.sh CPACK BUILD_DIR VERSION
#
# Runs under xvfb-run (see tests/CMakeLists.txt), with Wine and xdotool (./dev installs them).
set -euo pipefail
cpack=$1 build_dir=$2 version=$3

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# No menu entries on the build machine for the Start menu's shortcut.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
ide_pid=
cleanup() {
    [ -n "$ide_pid" ] && kill "$ide_pid" 2>/dev/null
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "-- $* ($((SECONDS - start)) s)"; }
# What Windows calls a path, and back.
windows_path() { winepath -w "$1" 2>/dev/null; }
unix_path() { winepath -u "$1" 2>/dev/null; }
# A value of a registry key (REG_SZ or REG_DWORD), or nothing when the key or value is missing.
reg_value() {
    local key=$1 name=$2 out
    if [ "$name" = "" ]; then
        out=$(wine reg query "$key" /ve 2>/dev/null | tr -d '\r') || return 0
    else
        out=$(wine reg query "$key" /v "$name" 2>/dev/null | tr -d '\r') || return 0
    fi
    sed -n 's/^ *[^ ].*  *REG_[A-Z_]*  *\(.*\)$/\1/p' <<<"$out" | { grep -vxF '(value not set)' || true; } | head -n 1
}
key_exists() { wine reg query "$1" >/dev/null 2>&1; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    local until=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$until" ] || return 1
        sleep 1
    done
}

for tool in wine wineserver winepath xdotool strings; do
    command -v "$tool" >/dev/null || fail "$tool is missing (./dev installs it)"
done
start=$SECONDS

step "building the installer"
if ! "$cpack" -G NSIS --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack could not build the installer"
fi
installer="$work/out/quillmere-$version-win64.exe"
[ -f "$installer" ] || fail "no installer $installer: $(ls "$work/out")"
staged="$work/out/_CPack_Packages/win64/NSIS/quillmere-$version-win64"
[ -d "$staged" ] || fail "no staged tree $staged"
echo "built $(basename "$installer") ($(du -h "$installer" | cut -f1))"

step "the programs' icon and version information"
for program in bin/quillmere.exe "$(cd "$staged" && find . -name quillmere-analyzer.exe | sed 's|^\./||')"; do
    resources=$(strings -el -n 3 "$staged/$program")
    for expected in "Quillmere IDE" "$version" "The Quillmere IDE authors" "$(basename "$program")"; do
        grep -qxF "$expected" <<<"$resources" || fail "$program's version information lacks \"$expected\""
    done
    grep -qxF ProductName <<<"$resources" || fail "$program has no version information"
    x86_64-w64-mingw32-objdump -h "$staged/$program" | grep -q '\.rsrc' \
        || fail "$program has no resources"
done

step "a fresh Wine prefix"
wine wineboot --init >/dev/null 2>&1
# Node.js, which the analyzer service runs, refuses Wine's default Windows version.
wine winecfg -v win10 >/dev/null 2>&1
wineserver -w
local_app_data=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
app_data=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
[ -n "$local_app_data" ] && [ -n "$app_data" ] || fail "no user folders in the new prefix"
install_dir_windows="$local_app_data\\Programs\\Quillmere IDE"
install_dir=$(unix_path "$install_dir_windows")
shortcut=$(unix_path "$app_data\\Microsoft\\Windows\\Start Menu\\Programs\\Quillmere IDE.lnk")
service_folder=$(unix_path "$local_app_data\\quillmere-analyzer")
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmereIDE'
classes='HKCU\Software\Classes'

step "installing into a chosen folder, then over it into the default one"
# (/D= takes the rest of the command line, unquoted: a folder without spaces keeps Wine from
# quoting it.)
old_dir="$work/prefix/drive_c/Tools/Quillmere"
wine "$installer" /S '/D=C:\Tools\Quillmere' || fail "the installer failed (into a chosen folder)"
wineserver -w
[ -f "$old_dir/bin/quillmere.exe" ] || fail "/D: nothing installed in $old_dir"
[ "$(reg_value "$uninstall_key" InstallLocation)" = 'C:\Tools\Quillmere' ] \
    || fail "InstallLocation after /D: $(reg_value "$uninstall_key" InstallLocation)"
wine "$installer" /S || fail "the installer failed"
wineserver -w
[ ! -e "$old_dir" ] || fail "the copy in the chosen folder was not replaced: $(find "$old_dir" | head)"

step "what the install left"
[ -d "$install_dir" ] || fail "nothing in $install_dir_windows"
expected_files=$( (cd "$staged" && find . -type f; echo ./Uninstall.exe) | sort)
installed_files=$(cd "$install_dir" && find . -type f | sort)
[ "$expected_files" = "$installed_files" ] || fail "installed files differ from the build's:
$(diff <(echo "$expected_files") <(echo "$installed_files") | head -20)"
[ -f "$shortcut" ] || fail "no Start menu shortcut"
program="$install_dir_windows\\bin\\quillmere.exe"
[ "$(reg_value "$uninstall_key" DisplayName)" = "Quillmere IDE" ] || fail "DisplayName"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "DisplayVersion"
[ "$(reg_value "$uninstall_key" Publisher)" = "The Quillmere IDE authors" ] || fail "Publisher"
[ "$(reg_value "$uninstall_key" DisplayIcon)" = "$program,0" ] || fail "DisplayIcon"
[ "$(reg_value "$uninstall_key" InstallLocation)" = "$install_dir_windows" ] || fail "InstallLocation"
[ "$(reg_value "$uninstall_key" UninstallString)" = "\"$install_dir_windows\\Uninstall.exe\"" ] \
    || fail "UninstallString: $(reg_value "$uninstall_key" UninstallString)"
size=$(reg_value "$uninstall_key" EstimatedSize)
[ -n "$size" ] && [ $((size)) -gt 10000 ] || fail "EstimatedSize: $size"
open_command=$(reg_value "$classes\\Quillmere.py\\shell\\open\\command" "")
[ "$open_command" = "\"$program\" \"%1\"" ] || fail "the open command: $open_command"
[ "$(reg_value "$classes\\Applications\\quillmere.exe\\shell\\open\\command" "")" = "$open_command" ] \
    || fail "Applications\\quillmere.exe's open command"
key_exists "$classes\\.py\\OpenWithProgids" \
    && wine reg query "$classes\\.py\\OpenWithProgids" /v Quillmere.py >/dev/null 2>&1 \
    || fail "not offered under \"Open with\" for .py"
[ -z "$(reg_value "$classes\\.py" "")" ] || fail ".py's default was taken: $(reg_value "$classes\\.py" "")"
answer=$(wine "$program" --version 2>/dev/null | tr -d '\r')
[ "$answer" = "Quillmere IDE $version" ] || fail "--version: $answer"

step "opening a .py with the \"Open with\" command line"
project="$work/project"
mkdir -p "$project"
printf 'print("hello")\n' >"$project/hello.py"
# The command line is the program's path and "%1" for the file, as the shell gives it.
[[ "$open_command" =~ ^\"([^\"]+)\"\ \"%1\"$ ]] || fail "not a program and \"%1\": $open_command"
(cd "$project" && exec wine "${BASH_REMATCH[1]}" "$(windows_path "$project/hello.py")") \
    >"$work/ide.log" 2>&1 </dev/null &
ide_pid=$!
window=$(timeout 180 xdotool search --sync --onlyvisible --name '^Quillmere IDE$' | head -n 1) \
    || fail "no window opened"
# Keys typed into the window's editor reach the text the window checks, which it writes to
# temp_analysis.py beside it (the IDE's Save asks for a name): the editor holds the file.
[ "$(xdotool getwindowname "$window")" = "Quillmere IDE" ] || fail "the window's title"
typed() {
    [ -f "$project/temp_analysis.py" ] \
        && [ "$(tr -d '\r' <"$project/temp_analysis.py")" = "# opened print(\"hello\")" ]
}
type_into_editor() {
    # A click in the editor (which gives the window the focus), the start of the text, the keys.
    xdotool mousemove --window "$window" 700 300 click 1 && xdotool key ctrl+Home \
        && xdotool type --delay 40 "# opened " && wait_for 60 typed
}
type_into_editor || fail "the keys typed did not reach the text checked: \
$(cat "$project/temp_analysis.py" 2>/dev/null || echo "no temp_analysis.py")"
# The window's warm-up starts this user's analyzer service in its folder.
wait_for 120 test -d "$service_folder" || fail "no analyzer service folder $service_folder"
wine taskkill /f /im quillmere.exe >/dev/null 2>&1 || true
wait "$ide_pid" 2>/dev/null || true
ide_pid=

step "uninstalling"
wine "$install_dir_windows\\Uninstall.exe" /S || fail "the uninstaller failed"
# The uninstaller runs on from a copy of itself: everything in the prefix ends first.
timeout 300 wineserver -w || fail "the uninstaller did not end"
[ ! -e "$install_dir" ] || fail "left in the install folder: $(cd "$install_dir" && find . | head)"
[ ! -e "$shortcut" ] || fail "the Start menu shortcut is left"
[ ! -e "$service_folder" ] || fail "the analyzer service's folder is left: $(find "$service_folder" | head)"
for key in "$uninstall_key" "$classes\\Quillmere.py" "$classes\\Applications\\quillmere.exe"; do
    ! key_exists "$key" || fail "$key is left"
done
! wine reg query "$classes\\.py\\OpenWithProgids" /v Quillmere.py >/dev/null 2>&1 \
    || fail ".py's OpenWithProgids still names the program"
[ "$(cat "$project/hello.py")" = 'print("hello")' ] || fail "the user's file changed or went"
left=$(grep -ril quillmere "$WINEPREFIX"/*.reg || true)
[ -z "$left" ] || fail "the registry still names the program: $(grep -i quillmere "$WINEPREFIX"/*.reg | head)"
step "passed"
