# A guide as the package installs it, where the programs are commands on
# the PATH: "build/vpihost" becomes "vpihost" (and the same for p200sim),
# the passages only a source tree can follow (between the lines
# "<!-- source tree -->" and "<!-- end source tree -->") are left out, and
# the text written for the package (from a line "<!-- installed:" to a
# line "-->", hidden in the source) is shown.
#   awk -f installed_doc.awk docs/vpihost.md > installed/docs/vpihost.md
# Fails on a region not closed, so a broken marker breaks the build rather
# than the installed page.
$0 == "<!-- source tree -->" {
  if (skip || shown) { print FILENAME ":" FNR ": region inside a region" > "/dev/stderr"; bad = 1 }
  skip = FNR; next
}
$0 == "<!-- end source tree -->" {
  if (!skip) { print FILENAME ":" FNR ": end of a source tree region never begun" > "/dev/stderr"; bad = 1 }
  skip = 0; next
}
skip { next }
$0 == "<!-- installed:" {
  if (shown) { print FILENAME ":" FNR ": region inside a region" > "/dev/stderr"; bad = 1 }
  shown = FNR; next
}
shown && $0 == "-->" { shown = 0; next }
{
  gsub(/build\/vpihost/, "vpihost")
  gsub(/build\/p200sim/, "p200sim")
  print
}
END {
  if (skip) { print FILENAME ":" skip ": source tree region not closed" > "/dev/stderr"; bad = 1 }
  if (shown) { print FILENAME ":" shown ": installed text not closed" > "/dev/stderr"; bad = 1 }
  exit bad
}
