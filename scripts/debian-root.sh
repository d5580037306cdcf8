# shellcheck shell=bash
# What scripts/wine10-root and scripts/bullseye-root share: a Debian root kept on the machine,
# made once with debootstrap and apt-get, and a way to run a command inside it. Sourced, not run.
# The sourcing script sets root_name (for messages), root_dir, root_suite, root_packages (apt
# names), root_probe (a shell command whose last line of output tells the root works),
# root_probe_pattern (a glob that line must match), root_about (how long making it takes) and
# the array binds (folders mounted at their own paths; the repository among them).

root_fail() {
  echo "$root_name: $1" >&2
  exit 1
}

# Makes the root in a folder beside its place and moves it there once its probe answers, so a
# run that is killed half-way leaves no root that looks ready. One maker at a time: the others
# wait.
root_make() {
  local marker="$root_dir/.carvox-root-ready"
  [ -f "$marker" ] && return 0
  mkdir -p "$(dirname "$root_dir")"
  exec 9>"$root_dir.lock"
  flock -w 900 9 || root_fail "another run has been making $root_dir for 15 minutes"
  [ -f "$marker" ] && return 0
  command -v debootstrap >/dev/null ||
    root_fail "debootstrap is not installed (scripts/setup --windows installs it)"
  local new="$root_dir.new" log="$root_dir.log"
  rm -rf "$new"
  echo "$root_name: making the Debian $root_suite root in $root_dir (once; $root_about)" >&2
  local mirror=()
  [ -n "${CARVOX_DEBIAN_MIRROR:-}" ] && mirror=("$CARVOX_DEBIAN_MIRROR")
  if ! timeout 900 debootstrap --variant=minbase "$root_suite" "$new" "${mirror[@]}" >"$log" 2>&1; then
    tail -n 15 "$log" >&2
    rm -rf "$new"
    root_fail "cannot get Debian $root_suite's base packages (debootstrap failed; its log: $log)"
  fi
  # shellcheck disable=SC2086 # root_packages is a list of names
  if ! (root_run "$new" -- /bin/sh -c "export DEBIAN_FRONTEND=noninteractive
      apt-get update && apt-get install -y --no-install-recommends $root_packages && apt-get clean
      $root_probe") >>"$log" 2>&1 </dev/null; then
    tail -n 15 "$log" >&2
    rm -rf "$new"
    root_fail "cannot get Debian $root_suite's packages (apt-get failed in the root; its log: $log)"
  fi
  local answer
  answer=$(tail -n 1 "$log")
  # shellcheck disable=SC2053 # a glob on purpose
  [[ "$answer" == $root_probe_pattern ]] ||
    { rm -rf "$new"; root_fail "the root answers '$answer', not $root_probe_pattern"; }
  echo "$answer" >"$new/.carvox-root-ready"
  rm -rf "$root_dir"
  mv "$new" "$root_dir"
  echo "$root_name: $answer ready in $root_dir" >&2
}

# Runs a command in ROOT inside a mount namespace of its own, from the current folder, so the
# mounts end with the command's last process, however it ends. /proc, /dev, /sys and /tmp are
# the machine's (/tmp as Steam's container shares it: covers and sockets that players keep
# there), the machine's fonts sit at /usr/share/fonts/machine, and the binds keep their paths,
# so a Linux path means the same file inside and out. The command replaces this shell (its pid
# is the caller's child), so stopping that pid stops the command.
root_run() {
  local root=$1
  shift 2
  local b binds_list=""
  for b in "${binds[@]}"; do binds_list+="$b"$'\n'; done
  CARVOX_ROOT="$root" CARVOX_BINDS="$binds_list" CARVOX_CWD="$(pwd)" \
    exec unshare -m --propagation private -- /bin/bash -c '
    set -e
    root=$CARVOX_ROOT
    for d in proc dev sys tmp; do
      mkdir -p "$root/$d"
      mount --rbind "/$d" "$root/$d"
    done
    [ -f /etc/resolv.conf ] && cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    # The fonts of the machine (those the set-up installs), read-only beside those of the root, so
    # text under Wine 10 finds the same fonts as under the system Wine.
    if [ -d /usr/share/fonts ] && [ -d "$root/usr/share" ]; then
      mkdir -p "$root/usr/share/fonts/machine"
      mount --rbind /usr/share/fonts "$root/usr/share/fonts/machine"
      mount -o remount,bind,ro "$root/usr/share/fonts/machine" 2>/dev/null || true
    fi
    while IFS= read -r b; do
      [ -n "$b" ] || continue
      # Under /tmp it is there already.
      case "$b/" in /tmp/*) [ -d "$root$b" ] && continue ;; esac
      mkdir -p "$root$b"
      mount --rbind "$b" "$root$b"
    done <<<"$CARVOX_BINDS"
    cwd=$CARVOX_CWD
    [ -d "$root$cwd" ] || cwd=/
    # A temporary folder outside the mounted ones does not exist in there.
    [ -z "${TMPDIR:-}" ] || [ -d "$root$TMPDIR" ] || unset TMPDIR
    unset CARVOX_ROOT CARVOX_BINDS CARVOX_CWD
    exec chroot "$root" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
  ' carvox-root "$@"
}
