# Sourced by the fuzz scripts whose targets take many sources: fuzz_link <binary> <sources...> [-- <link
# flags...>] compiles each source on its own core (through ccache when there is one) and links them with
# libFuzzer, so a target of a hundred files builds in the time of a few.
fuzz_link() {
  local binary=$1; shift
  local sources=() link=()
  while [ $# -gt 0 ]; do
    if [ "$1" = -- ]; then shift; link=("$@"); break; fi
    sources+=("$1"); shift
  done
  local objects="$binary.objects" cxx=(clang++)
  command -v ccache >/dev/null && cxx=(ccache clang++)
  mkdir -p "$objects"
  local flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -I"$root"
    $(pkg-config --cflags libpcre2-16 libpcre2-8 icu-uc icu-i18n))
  local list=() source object failed=0
  for source in "${sources[@]}"; do
    object="$objects/$(echo "${source#"$root"/}" | tr / _).o"
    list+=("$object")
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || failed=1; done
    "${cxx[@]}" "${flags[@]}" -c "$source" -o "$object" &
  done
  while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
  [ "$failed" = 0 ] || { echo "fuzz build failed" >&2; return 1; }
  clang++ -fsanitize=fuzzer,address,undefined "${list[@]}" "${link[@]}" -o "$binary"
}
