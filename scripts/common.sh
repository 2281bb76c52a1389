# Sourced first by every script of scripts/ (set -euo pipefail is the
# script's own):
#   log_tag=setup   # or aarch64, kokkos5, tier avx2, ...; may be set later
#   source "$(dirname "$0")/common.sh"
# It sets `here` to the root of the clone and moves there, whatever the
# caller's working directory, and gives the scripts one way each to say what
# they do (say), to stop with a message (die), to show a build's progress
# (steps, steps_config), the time a step took (took) and the part of a failed
# build's log that tells why (show_failure).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here" || exit 1

say() { printf '[%s] %s\n' "$log_tag" "$*"; }
die() { printf '[%s] %s\n' "$log_tag" "$*" >&2; exit 1; }

# Filters a build's output down to its progress: the step lines, compiler
# warnings and this project's configure messages, under the script's tag.
# With --no-warnings (libraries built into the cache: their warnings are not
# ours) the warnings stay in the log only.
#
# Ninja plans its steps before it runs them and drops the planned steps that a
# finished one turned out not to need (the source-commit record that did not
# change, for one), so its own [finished/total] counter can go from [1/15] to
# [2/13].  Each step line is therefore held back until the next one arrives,
# whose total counts the drops, and shows as [n/N]: n the step's own number,
# N that total less the lines left out (ninja's check of its globbed sources,
# which is not a build step).  The last step's N is its own n.
export NINJA_STATUS='[%f/%t] '
steps() {
  local warnings=1 n=0 left_out=0 held=() line
  [ "${1:-}" = --no-warnings ] && warnings=0
  release() {  # the held lines, the held step numbered n of $1
    [ ${#held[@]} = 0 ] && return
    printf '[%s]   [%d/%d] %s\n' "$log_tag" "$n" "$1" "${held[0]}"
    [ ${#held[@]} -gt 1 ] && printf '%s\n' "${held[@]:1}"
    held=()
  }
  while IFS= read -r line; do
    if [[ $line =~ ^\ *\[[0-9]+/([0-9]+)\]\ (.*)$ ]]; then
      if [ "${BASH_REMATCH[2]}" = "Re-checking globbed directories..." ]; then
        left_out=$((left_out + 1))
        continue
      fi
      release $((BASH_REMATCH[1] - left_out))
      n=$((n + 1))
      held=("${BASH_REMATCH[2]}")
    elif [[ $line =~ ^\ *--\ (radiredide:\ .*)$ ]]; then
      if [ ${#held[@]} = 0 ]; then printf '[%s]   %s\n' "$log_tag" "${BASH_REMATCH[1]}"
      else held+=("[$log_tag]   ${BASH_REMATCH[1]}"); fi
    elif [ "$warnings" = 1 ] && [[ $line == *warning:* ]]; then
      if [ ${#held[@]} = 0 ]; then printf '%s\n' "$line"; else held+=("$line"); fi
    fi
  done
  release "$n"
}
# A configure log's messages of this project alone.
steps_config() { sed -n -e "s/^ *-- \(radiredide: .*\)\$/[$log_tag]   \1/p"; }

# The Kokkos 3.4.1 the set-up builds into the cache, and the aarch64 leg for
# aarch64: OpenMP + Serial, shared, PIC, C++20, no tests or examples.
kokkos_options=(-DCMAKE_CXX_STANDARD=20 -DKokkos_CXX_STANDARD=20
                -DKokkos_ENABLE_OPENMP=ON -DKokkos_ENABLE_SERIAL=ON
                -DBUILD_SHARED_LIBS=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON
                -DKokkos_ENABLE_TESTS=OFF -DKokkos_ENABLE_EXAMPLES=OFF)

# Wall-clock time since the step started (SECONDS reset by the caller).
took() { printf '%dm%02ds' $((SECONDS / 60)) $((SECONDS % 60)); }

# The lines of a failed build log from its first error on, to stderr: up to
# the first line that matches END (a sed pattern) when it is given, at most 150
# lines; the log's last 60 lines when it holds no error line.
show_failure() {
  local log=$1 end=${2:-} first
  first=$(grep -n -m1 -E '^ *(CMake Error|FAILED:)' "$log" | cut -d: -f1 || true)
  if [ -z "$first" ]; then
    tail -60 "$log" >&2
  elif [ -n "$end" ]; then
    sed -n "$first,/$end/p" "$log" | head -150 >&2
  else
    tail -n "+$first" "$log" | head -150 >&2
  fi
}
