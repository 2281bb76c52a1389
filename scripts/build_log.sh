# Sourced by the scripts that build a configuration of their own and show its
# progress (aarch64.sh, kokkos5.sh): messages under the script's tag, a
# build's output filtered down to its progress, and the part of a failed
# build's log that tells why.  Set log_tag (aarch64, kokkos5, ...) first.
say() { printf '[%s] %s\n' "$log_tag" "$*"; }
die() { printf '[%s] %s\n' "$log_tag" "$*" >&2; exit 1; }
# As setup.sh: a build's output filtered down to its step lines ([n/N] ...),
# compiler warnings and this project's configure messages.  Libraries built
# into the cache show their steps only (steps_only: their warnings are not
# ours); steps_config keeps the configure messages alone.
steps() {
  sed -un -e "s/^ *\(\[[0-9]*\/[0-9]*\] .*\)\$/[$log_tag]   \1/p" -e '/warning:/p' \
          -e "s/^ *-- \(radiredide: .*\)\$/[$log_tag]   \1/p"
}
steps_config() { sed -n -e "s/^ *-- \(radiredide: .*\)\$/[$log_tag]   \1/p"; }
steps_only() { sed -un -e "s/^ *\(\[[0-9]*\/[0-9]*\] .*\)\$/[$log_tag]   \1/p"; }
# Wall-clock time since the step started (SECONDS reset by the caller).
took() { printf '%dm%02ds' $((SECONDS / 60)) $((SECONDS % 60)); }
# The lines of a failed build log from its first error on.
show_failure() {
  local log=$1 first
  first=$(grep -n -m1 -E '^ *(CMake Error|FAILED:)' "$log" | cut -d: -f1 || true)
  if [ -n "$first" ]; then
    tail -n "+$first" "$log" | head -150 >&2
  else
    tail -60 "$log" >&2
  fi
}
