#!/usr/bin/env bash
# The layout of every C and C++ source under cpp/, tests/cpp/ and bench/
# against .clang-format, with Debian's clang-format 14 (the version the
# sources are laid out with: other versions lay some constructs out
# differently).  `format.sh` checks and fails naming each file that differs
# (CI runs it); `format.sh --fix` rewrites them in place.  clang-format 14 is
# installed from Debian's packages when it is missing.
set -euo pipefail
log_tag=format
source "$(dirname "$0")/common.sh"

fix=0
for arg in "$@"; do
  case $arg in
    --fix) fix=1 ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
  esac
done

find_tool() {
  local c
  for c in clang-format-14 clang-format; do
    command -v "$c" >/dev/null 2>&1 || continue
    [[ $("$c" --version) =~ version\ 14\. ]] && { echo "$c"; return; }
  done
}
tool=$(find_tool)
if [ -z "$tool" ]; then
  say "installing Debian's clang-format 14"
  if [ "$(id -u)" = 0 ]; then apt-get install -y -q clang-format-14 >/dev/null
  else sudo apt-get install -y -q clang-format-14 >/dev/null; fi
  tool=$(find_tool)
  [ -n "$tool" ] || die "clang-format 14 is not available; install Debian's clang-format-14"
fi

mapfile -t files < <(git ls-files 'cpp/*.cpp' 'cpp/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'bench/*.c')
if [ "$fix" = 1 ]; then
  "$tool" -i "${files[@]}"
  say "laid out ${#files[@]} files with $tool"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  "$tool" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf '[%s] not laid out as .clang-format says (scripts/format.sh --fix rewrites them):\n' "$log_tag" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
say "all ${#files[@]} C and C++ sources follow .clang-format ($tool)"
