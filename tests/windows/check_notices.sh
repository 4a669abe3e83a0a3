#!/usr/bin/env bash
# Checks a Windows zip's THIRD-PARTY-NOTICES.txt against what its program is made of.
# The program's link is run again with the linker's trace (into a scratch folder):
# every object it took, from the build's archives or the system's, and every source
# and header those objects were compiled from (their dependency files) is followed to
# the Debian source package it came from: an installed package's file through dpkg,
# a tree built here through the .dsc beside it. Each such package must have its
# section, with the version that was used and a copyright line; no section may name a
# package the program does not hold (the 32-bit program, without MQTT, has no
# mosquitto). The file is CR LF throughout, for Notepad.
#
# Usage: check_notices.sh BUILD-DIR NOTICES-FILE
set -euo pipefail
dir=$(cd "$1" && pwd)
notices=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fail() { echo "$notices: $*" >&2; exit 1; }

[ -s "$notices" ] || fail "empty or missing"
bare=$(grep -c -v $'\r$' "$notices" || true)
[ "$bare" = 0 ] || fail "$bare lines do not end in CR LF"
text=$(tr -d '\r' <"$notices")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$dir"
link=$(tail -n 1 CMakeFiles/decoder.dir/link.txt)
# The last -o and --out-implib win: the build's own decoder.exe is left as it is.
bash -c "$link -Wl,--trace,--trace -o '$scratch/decoder.exe' -Wl,--out-implib,'$scratch/decoder.dll.a'" \
  >"$scratch/trace" || fail "the link of $dir/decoder.exe did not run again"

# Each object the linker took: "(ARCHIVE)MEMBER" for an archive's, a bare path ending
# in .o for one given whole. Archives it only searched come as bare paths too.
: >"$scratch/files"
while IFS= read -r line; do
  case $line in
    \(*\)*)
      archive=${line#(} archive=${archive%%)*} member=${line#*)}
      path=$(realpath -e "$archive")
      if [[ $path == "$dir"/* ]]; then
        # An archive built here: SUB/libNAME.a holds SUB/CMakeFiles/NAME.dir's objects
        # (the program's own objects.a sits in its target folder).
        case $path in
          */CMakeFiles/*.dir/objects.a) target=$(dirname "$path") ;;
          *) name=$(basename "$path" .a) target=$(dirname "$path")/CMakeFiles/${name#lib}.dir ;;
        esac
        [[ $member == *.res ]] && continue # the manifest and version resource: ours
        depfiles=$(find "$target" -name "$member.d")
        [ -n "$depfiles" ] || fail "no dependency file for $member of $archive"
        # Makefile rules: the target, then every file it was compiled from.
        for depfile in $depfiles; do
          sed 's/\\$//' "$depfile" | tr ' ' '\n' | sed '/^$/d; /:$/d' >>"$scratch/files"
        done
      else
        echo "$path" >>"$scratch/files"
      fi
      ;;
    *.o) realpath -e "$line" >>"$scratch/files" ;;
  esac
done <"$scratch/trace"
grep -q 'yaml-cpp' "$scratch/files" || fail "the trace named no yaml-cpp: the link was not traced"

# Each file to its Debian source package and version, one "NAME VERSION" a line.
: >"$scratch/system"
: >"$scratch/packages"
declare -A origin=() # folder -> "NAME VERSION", "ours" or "system"
sort -u "$scratch/files" | xargs -d '\n' realpath -e >"$scratch/resolved" ||
  fail "some file the program was built from is gone"
while IFS= read -r file; do
  folder=$(dirname "$file")
  if [ -z "${origin[$folder]+set}" ]; then
    found=system up=$folder
    while [ "$up" != / ]; do
      dscs=("$(dirname "$up")"/*.dsc)
      if [ -f "${dscs[0]}" ]; then
        found="$(sed -n 's/^Source: //p' "${dscs[0]}") $(sed -n 's/^Version: //p' "${dscs[0]}")"
        break
      fi
      up=$(dirname "$up")
    done
    [ "$found" = system ] && [[ $folder == "$root" || $folder == "$root"/* ]] && found=ours
    origin[$folder]=$found
  fi
  case ${origin[$folder]} in
    ours) ;;
    system) echo "$file" >>"$scratch/system" ;;
    *) echo "${origin[$folder]}" >>"$scratch/packages" ;;
  esac
done < <(sort -u "$scratch/resolved")
sort -u "$scratch/system" -o "$scratch/system"
if [ -s "$scratch/system" ]; then
  xargs -d '\n' dpkg -S <"$scratch/system" >"$scratch/owners" 2>"$scratch/unowned" || true
  if [ -s "$scratch/unowned" ]; then
    fail "files of the program in no Debian package, whose notice nothing gives: $(head -3 "$scratch/unowned")"
  fi
  sed 's/: .*//; s/, /\n/g' "$scratch/owners" | sed 's/:.*//' | sort -u | while read -r package; do
    dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package" | head -n 1
  done >>"$scratch/packages"
fi
sort -u "$scratch/packages" -o "$scratch/packages"

named=$(sed -n 's/^Debian source package: //p' <<<"$text" | sort -u)
while read -r package; do
  grep -qxF "$package" <<<"$named" || fail "no section for $package, which the program is built of"
done <"$scratch/packages"
while read -r package; do
  grep -qxF "$package" "$scratch/packages" || fail "a section for $package, which the program does not hold"
done <<<"$named"

# Each section (from its rule to the next) carries its licence's copyright lines.
rule=$(printf '%.0s-' {1..79})
sections=$(grep -cxF -- "$rule" <<<"$text")
with_copyright=$(awk -v rule="$rule" '$0 == rule { n++ } n && /[Cc]opyright/ && !seen[n]++ { count++ }
  END { print count + 0 }' <<<"$text")
[ "$sections" = "$(wc -l <"$scratch/packages")" ] || fail "$sections sections for $(wc -l <"$scratch/packages") packages"
[ "$with_copyright" = "$sections" ] || fail "only $with_copyright of $sections sections hold a copyright line"
echo "$notices: a section for each of $(tr '\n' ',' <"$scratch/packages" | sed 's/,$//; s/,/, /g')"
