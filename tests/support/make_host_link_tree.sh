#!/bin/sh
# Builds, afresh, the folder tree with symbolic links that the Windows
# build's link tests read under the emulator: the emulator makes no links
# of its own but follows those made on the host.
#
#   make_host_link_tree.sh ROOT
#
# ROOT/Games is the game folder, with data/ and sub/ in it; ROOT/Outside and
# ROOT/Games2 (a sibling whose name starts with the game folder's) lie beside
# it; ROOT/GamesLink leads to the game folder.
set -eu

if [ "$#" -ne 1 ]; then
  echo "usage: $0 ROOT" >&2
  exit 2
fi

root=$1
rm -rf "$root"
mkdir -p "$root/Games/data" "$root/Games/sub" "$root/Outside" "$root/Games2"
root=$(cd "$root" && pwd -P)
printf x >"$root/Games/data/file.txt"
printf x >"$root/Games/plain.txt"
printf x >"$root/Outside/passwd"

cd "$root/Games"
ln -s ../Outside out
ln -s "$root/Outside" outabs
ln -s "$root/Outside/passwd" passwd
ln -s / top
ln -s ../Games2 sib
ln -s .. up
ln -s data alias
ln -s data/file.txt file-in.txt
ln -s "$root/Games/data" direct
ln -s . self
ln -s ../data sub/up
ln -s ../../Outside sub/out
ln -s chain-out-2 chain-out-1
ln -s ../Outside chain-out-2
ln -s chain-in-2 chain-in-1
ln -s data chain-in-2
ln -s ../Outside/missing.dll dangling-out.dll
ln -s data/missing.dll dangling-in.dll
ln -s loop-2 loop-1
ln -s loop-1 loop-2

cd "$root"
ln -s Games GamesLink
