# One section of a Markdown guide as man page text (roff, man macros): the
# section whose heading text (backticks left out) begins with `section`, up
# to the next heading of its level or above. Its headings become .SH and
# .SS, tables one .TP entry a row, fenced blocks .nf. The doc check markers
# (<!-- ... -->) are left out.
#   awk -v section="Stations file" -f md_to_man.awk docs/vpihost.md
function escape(t) {
  gsub(/\\/, "\\e", t)
  return t
}
# Inline Markdown: code and bold in bold, links as their text.
function inline(t,    out) {
  t = escape(t)
  while (match(t, /`[^`]*`/)) t = substr(t, 1, RSTART - 1) "\\fB" substr(t, RSTART + 1, RLENGTH - 2) "\\fR" substr(t, RSTART + RLENGTH)
  while (match(t, /\*\*[^*]*\*\*/)) t = substr(t, 1, RSTART - 1) "\\fB" substr(t, RSTART + 2, RLENGTH - 4) "\\fR" substr(t, RSTART + RLENGTH)
  while (match(t, /\[[^]]*\]\([^)]*\)/)) {
    out = substr(t, RSTART + 1, RLENGTH - 2)
    sub(/\]\(.*/, "", out)
    t = substr(t, 1, RSTART - 1) out substr(t, RSTART + RLENGTH)
  }
  return t
}
# A text line may not start with a control character.
function line(t) {
  if (t ~ /^[.']/) t = "\\&" t
  print t
}
function trim(t) {
  sub(/^[ \t]+/, "", t)
  sub(/[ \t]+$/, "", t)
  return t
}
function row(t,    n, cells, i, text) {
  gsub(/\\\|/, "\001", t)
  sub(/^\|/, "", t)
  sub(/\|[ \t]*$/, "", t)
  n = split(t, cells, "|")
  for (i = 1; i <= n; ++i) {
    cells[i] = trim(cells[i])
    gsub(/\001/, "|", cells[i])
  }
  if (cells[1] ~ /^-+$/) return
  if (!inTable) {
    inTable = 1
    for (i = 1; i <= n; ++i) header[i] = cells[i]
    columns = n
    return
  }
  print ".TP"
  line("\\fB" substr(inline(cells[1]), 1) "\\fR")
  text = ""
  for (i = 2; i <= n; ++i) {
    if (cells[i] == "") continue
    if (text != "") text = text "; "
    text = text (columns > 2 ? inline(header[i]) ": " : "") inline(cells[i])
  }
  line(text)
}
BEGIN { level = 0; inCode = 0; inTable = 0 }
{
  if (inCode) {
    if ($0 ~ /^```/) { print ".fi"; print ".RE"; inCode = 0; next }
    # "! command", a command that fails on purpose in the doc check, is
    # shown as the reader types it.
    if (level > 0) { t = $0; sub(/^! /, "", t); line(escape(t)) }
    next
  }
  if ($0 ~ /^#+ /) {
    n = index($0, " ") - 1
    text = substr($0, n + 2)
    gsub(/`/, "", text)
    if (level > 0 && n <= level) { level = 0 }
    if (level == 0 && index(text, section) == 1) {
      level = n
      print ".SH \"" toupper(escape(text)) "\""
      next
    }
    if (level > 0) { inTable = 0; print ".SS \"" escape(text) "\"" }
    next
  }
  if (level == 0) next
  if ($0 ~ /^<!--.*-->$/) next
  if ($0 ~ /^```/) { inTable = 0; print ".PP"; print ".RS 4"; print ".nf"; inCode = 1; next }
  if ($0 ~ /^\|/) { row($0); next }
  inTable = 0
  if ($0 ~ /^[ \t]*$/) { print ".PP"; next }
  if ($0 ~ /^- /) { print ".IP \\(bu 2"; line(inline(substr($0, 3))); next }
  if ($0 ~ /^[0-9]+\. /) { n = index($0, " "); print ".IP " substr($0, 1, n - 1) " 4"; line(inline(substr($0, n + 1))); next }
  line(inline(trim($0)))
}
