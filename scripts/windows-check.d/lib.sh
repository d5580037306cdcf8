# What the stages of scripts/windows-check share; each stage sources it first.
#
# A stage is an executable file here named NN-NAME (NN orders them). One named NN-wine-NAME
# runs once for each Wine that the check covers: CHECK_WINE is 8 (the system's Wine) or 10 (the
# Debian trixie root of scripts/wine10-root), and its wine commands go through in_wine. A
# stage says what it does with step, exits non-zero with fail when something does not hold, and
# keeps its logs in its scratch folder. Adding one: drop the file here (chmod +x).
#
# From the driver:
#   CHECK_ROOT        the repository (the current folder when a stage starts)
#   CHECK_WIN         the windows build folder; CHECK_LINUX the Linux one
#   CHECK_WORK        a scratch folder for the whole check, removed at its end; what a stage
#                     leaves for a later one goes here (see each stage's head)
#   CHECK_START       the check's start, in seconds since the epoch
#   CHECK_WINE        8 or 10 (Wine stages only)
#   CHECK_WINE_WORK   the Wine's own scratch folder, CHECK_WORK/wine-CHECK_WINE (Wine stages)
# Helpers:
#   step TEXT                   a heading with the time since the check started
#   fail TEXT                   the reason on stderr, exit 1
#   bounded SECONDS LOG CMD...  CMD within SECONDS, its output in LOG, shown only if it fails
#                               (CMD may be in_wine ...)
#   in_wine CMD...              CMD with this stage's Wine (scripts/with-wine), from the current
#                               folder: as it is for 8, inside the root for 10 (CHECK_WORK
#                               mounted there too)
#   use_prefix NAME             a copy of the build's prepared prefix (scripts/wine-prefix),
#                               made the WINEPREFIX (and HOME) of in_wine; it and its server
#                               end with the stage
#   gtest_verdict NAME LOG      the one reading of a GoogleTest run's verdict: LOG must hold its
#                               PASSED line and no FAILED one (else fail, with the log's tail);
#                               prints "NAME: N passed, M skipped" from that summary
#   note TEXT                   a fact of this Wine's run; the driver shows where the two Wines'
#                               facts differ
set -euo pipefail
: "${CHECK_ROOT:?run the stages through scripts/windows-check}"
cd "$CHECK_ROOT"
wine_tag=${CHECK_WINE:+[Wine $CHECK_WINE] }

step() { echo "--- $wine_tag$1 ($(($(date +%s) - CHECK_START)) s)"; }
fail() {
  echo "windows-check: $wine_tag$1" >&2
  exit 1
}
bounded() {
  local seconds=$1 log=$2
  shift 2
  # timeout runs programs, not shell functions.
  [ "$1" != in_wine ] || set -- "$CHECK_ROOT/scripts/with-wine" "$CHECK_WINE" --bind "$CHECK_WORK" "${@:2}"
  if ! timeout "$seconds" "$@" >"$log" 2>&1; then
    tr -d '\r' <"$log" | tail -n 60 >&2
    fail "$(basename "$log" .log) failed or ran over ${seconds} s"
  fi
}

if [ -n "${CHECK_WINE:-}" ]; then
  mkdir -p "$CHECK_WINE_WORK"
  export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
  unset DISPLAY WAYLAND_DISPLAY
fi
in_wine() {
  [ -n "${CHECK_WINE:-}" ] || fail "in_wine outside a Wine stage"
  "$CHECK_ROOT/scripts/with-wine" "$CHECK_WINE" --bind "$CHECK_WORK" "$@"
}
stage_prefixes=()
end_prefixes() {
  local prefix
  for prefix in "${stage_prefixes[@]}"; do
    WINEPREFIX=$prefix in_wine timeout 20 wineserver -k >/dev/null 2>&1 || true
    rm -rf "$(dirname "$prefix")"
  done
}
trap end_prefixes EXIT
# Beside the prepared prefix, so that the copy can share its DLLs (hard links stay inside one
# file system and, in the root, one mount).
use_prefix() {
  local dir
  mkdir -p "$CHECK_WIN/wine-runs"
  dir=$(mktemp -d "$CHECK_WIN/wine-runs/check-$1.XXXXXX")
  stage_prefixes+=("$dir/prefix")
  bounded 300 "$CHECK_WINE_WORK/$1-prefix.log" in_wine scripts/wine-prefix --copy "$CHECK_WIN" "$dir/prefix"
  export WINEPREFIX=$dir/prefix HOME=$dir/prefix/home
}
gtest_verdict() {
  local name=$1 log=$2 text passed skipped
  text=$(tr -d '\r' <"$log")
  if ! grep -q '^\[  PASSED  \]' <<<"$text" || grep -q '^\[  FAILED  \]' <<<"$text"; then
    tail -n 60 <<<"$text" >&2
    fail "$name"
  fi
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' <<<"$text" | tail -n 1)
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' <<<"$text" |
    tail -n 1)
  echo "$name: ${passed:-0} passed, ${skipped:-0} skipped"
}
note() { echo "$1" >>"$CHECK_WINE_WORK/notes.txt"; }
