# Sourced by the scripts that fetch a Debian package with apt without touching
# the system's apt state (setup.sh, kokkos5.sh).
#   private_apt DIR LINE
# writes DIR/sources.list holding the one source LINE and sets the array
# aptopt to the apt-get options that use it, with lists and cache under DIR.
private_apt() {
  local dir=$1 line=$2
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  printf '%s\n' "$line" > "$dir/sources.list"
  aptopt=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
          -o Dir::State::status=/dev/null -o APT::Sandbox::User=root)
}
