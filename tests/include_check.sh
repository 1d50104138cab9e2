#!/usr/bin/env bash
# Fails on an include the layers do not allow. Reads the rules from the block
# after "The rules it reads" in docs/design.md ("folder: allowed folders"),
# then every #include "..." line of driver/, platform/, station/ and tools/.
# A name is found beside the including file, then in include/, driver/,
# platform/ and the top of the tree; a folder may include its own files.
# Usage: tests/include_check.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 2

declare -A allowed
in_rules=0 in_block=0
while IFS= read -r line; do
  if [[ $in_rules == 0 ]]; then
    [[ $line == *"The rules it reads"* ]] && in_rules=1
    continue
  fi
  if [[ $line == '```'* ]]; then
    [[ $in_block == 1 ]] && break
    in_block=1
    continue
  fi
  [[ $in_block == 1 && $line == *:* ]] || continue
  allowed[${line%%:*}]=" ${line#*:} "
done < docs/design.md
if [[ ${#allowed[@]} == 0 ]]; then
  echo "include_check: no rules found in docs/design.md"
  exit 2
fi

failures=0
checked=0
while IFS= read -r file; do
  dir=${file%/*}
  lineno=0
  while IFS= read -r text; do
    lineno=$((lineno + 1))
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    name=${BASH_REMATCH[1]}
    target=""
    for base in "$dir" include driver platform .; do
      if [[ -f $base/$name ]]; then
        target=$(realpath --relative-to=. "$base/$name")
        break
      fi
    done
    checked=$((checked + 1))
    if [[ -z $target ]]; then
      echo "$file:$lineno: includes \"$name\", which is no file of the tree"
      failures=$((failures + 1))
      continue
    fi
    to=${target%/*}
    [[ $to == "$dir" ]] && continue
    if [[ -z ${allowed[$dir]+set} ]]; then
      echo "$file:$lineno: folder $dir has no rule in docs/design.md"
      failures=$((failures + 1))
    elif [[ ${allowed[$dir]} != *" $to "* ]]; then
      echo "$file:$lineno: $dir may not include $target"
      failures=$((failures + 1))
    fi
  done < "$file"
done < <(git ls-files -co --exclude-standard driver platform station tools 2>/dev/null |
         grep -E '\.(c|cc|cpp|h|hpp)$' || find driver platform station tools -name '*.[ch]*')

echo "include_check: $checked includes, $failures refused"
[[ $failures == 0 ]]
