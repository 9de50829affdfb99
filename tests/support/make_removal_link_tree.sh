#!/bin/sh
# Builds, afresh, the installation with symbolic links in it that the
# Windows build's removal test runs on under the emulator, which makes no
# links of its own but follows those made on the host.
#
#   make_removal_link_tree.sh ROOT
#
# ROOT/install is the installation: real/inner.pak (listed by the test's
# manifest), real/spare.pak (the player's own), and links to them and to
# ROOT/outside, every file holding "pak".
set -eu

if [ "$#" -ne 1 ]; then
  echo "usage: $0 ROOT" >&2
  exit 2
fi

root=$1
rm -rf "$root"
mkdir -p "$root/install/real" "$root/outside/folder"
root=$(cd "$root" && pwd -P)
for file in install/real/inner.pak install/real/spare.pak outside/folder/inside.pak outside/file.pak; do
  printf pak >"$root/$file"
done
cd "$root/install"
ln -s ../outside/folder folder_link
ln -s "$root/outside/file.pak" file_link.pak
ln -s real inner_link
ln -s real/inner.pak inner_file_link.pak
ln -s real/spare.pak spare_link.pak
