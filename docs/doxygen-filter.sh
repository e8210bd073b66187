#!/bin/sh
# Doxygen input filter. The headers document themselves in plain // comments written
# for readers of the header; Doxygen takes them as documentation, line for line (so
# that its line numbers stay the header's):
#   - a comment line becomes ///, a comment after a member on its line ///<;
#   - the comment at the top of a header (before #pragma once) describes the file,
#     and also the class named like the file, which gets it on its declaration's line.
exec awk '
BEGIN { head = ""; inHead = 1 }
FNR == 1 { base = FILENAME; sub(/.*\//, "", base); sub(/\.h$/, "", base) }
inHead && /^\/\// {
    text = $0; sub(/^\/\/ ?/, "", text)
    head = head " " text
    print (FNR == 1 ? "/// @file " base ".h" : "///") substr($0, 3)
    next
}
{ inHead = 0 }
$0 ~ ("^(class|struct) (TAMBERLINE_API )?" base "([ :{]|$)") && head != "" && prev !~ /^[[:space:]]*\/\// {
    gsub(/\*\//, "* /", head)
    print "/**" head " */ " $0
    prev = $0
    next
}
{
    line = $0
    if (line ~ /^[[:space:]]*\/\/( |$)/) {
        sub(/\/\//, "///", line)
    } else if (line ~ /[;,{][[:space:]]+\/\/ /) {
        sub(/[[:space:]]+\/\/ /, " ///< ", line)
    }
    print line
    prev = $0
}' "$1"
