#!/bin/sh
# usage: list_libraries.sh LIBRARY
# Writes LIBRARY.libs: the path of each library the loader maps with it, one a
# line. The program reads it to tell whether opening LIBRARY fits in an
# address-space limit.
set -eu
ldd "$1" | awk '$2 == "=>" && substr($3, 1, 1) == "/" { print $3 }' > "$1.libs.new"
mv "$1.libs.new" "$1.libs"
