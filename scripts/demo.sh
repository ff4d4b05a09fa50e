#!/usr/bin/env bash
# Shows the updater at work on this machine, against the project's own resources server.
#
#   scripts/demo.sh <build folder>        (make demo builds first, then runs this)
#
# It publishes a demo product, starts tools/resserver on 127.0.0.1 with a free port, and runs the
# updater as the product would. The window downloads the release (slowed down so that it can be
# seen) into /tmp/Velmora, installs it, and the updater replaces itself with the demo product it
# has just installed, which prints the arguments it received.
#
# Run by root, the release is a disk image (a squashfs image holding the Debian package
# velmora-demo, named Velmora-Demo.pkg), so the whole privileged path runs: the image is mounted at
# /Volumes/updatemanager, the updater blesses its privileged helper (installed into
# /usr/local/libexec/velmora and started as a root daemon), the helper installs the package with
# dpkg (the product lands in /opt/velmora-demo), the image is unmounted and the product relaunched:
#
#   updater --product-sku velmora-demo --server http://127.0.0.1:<port> \
#           -- /opt/velmora-demo/demoproduct "hello from the demo"
#
# At the end the demo purges the package and stops and removes the helper again. Run by anyone
# else, the release is a small zip archive (a read-me and the product), unpacked beside the
# download, and the product is /tmp/Velmora/velmora-demo-2.0/demoproduct.
#
# Either way the release is signed: tools/sign-release signs it with the demo's private key, made at
# build time in <build folder>/demo-release-key, and the updater run here is the demo build of the
# updater (<build folder>/updater/updater-demo), which carries the matching public key and installs
# only a release whose signature verifies.
# Without a display everything runs on a private Xvfb. A screenshot of the window is saved as
# <build folder>/demo-window.png.
set -euo pipefail

build=${1:?usage: demo.sh <build folder>}
build=$(cd "$build" && pwd)
updater=$build/updater/updater-demo
resserver=$build/tools/resserver/resserver
product=$build/tools/demoproduct/demoproduct
helper=$build/updater/Resources/com.Velmora.InstallHelper
signer=$build/tools/sign-release/sign-release
release_key=$build/demo-release-key/release-private.pem
programs=("$updater" "$resserver" "$product" "$signer")
if [ "$(id -u)" = 0 ]; then
  programs+=("$helper" "$build/tools/hdiutil/hdiutil" "$build/tools/installer/installer")
fi
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "demo: $program is missing: build first (make demo does)" >&2; exit 1; }
done

# Without a display, run the whole demo again on a private Xvfb.
if [ -z "${DEMO_ON_DISPLAY:-}" ]; then
  DEMO_ON_DISPLAY=1 exec bash "$(dirname "$0")/with-xvfb.sh" bash "$0" "$build"
fi

sku=velmora-demo
version=2.0
release=$sku-$version
package=velmora-demo
helper_folder=/usr/local/libexec/velmora
as_root=0
[ "$(id -u)" = 0 ] && as_root=1
# The shipped program downloads into this folder; it must be a private folder of this user (or
# root), as the downloader refuses anything others could write to.
downloads=/tmp/Velmora
screenshot=$build/demo-window.png

if [ -e "$downloads" ] || [ -L "$downloads" ]; then
  problem=""
  if [ -L "$downloads" ]; then problem="is a symbolic link"
  elif [ ! -d "$downloads" ]; then problem="is not a folder"
  else
    owner=$(stat -c %u "$downloads")
    mode=$(stat -c %a "$downloads")
    if [ "$owner" != "$(id -u)" ] && [ "$owner" != 0 ]; then problem="belongs to user $owner"
    elif (( (8#$mode & 8#022) != 0 )); then problem="can be written by other users (mode $mode)"
    fi
  fi
  if [ -n "$problem" ]; then
    echo "demo: $downloads $problem; the updater would refuse to download there. Remove it and try again." >&2
    exit 1
  fi
  [ ! -e "$downloads/$release" ] || { echo "demo: $downloads/$release is in the way; remove it first" >&2; exit 1; }
  [ ! -e "$downloads/$release.dmg" ] || { echo "demo: $downloads/$release.dmg is in the way; remove it first" >&2; exit 1; }
  made_downloads=0
else
  made_downloads=1
fi
if [ "$as_root" = 1 ]; then
  # What the demo installs and removes again must not be someone else's.
  if [ -e "$helper_folder/com.Velmora.InstallHelper" ]; then
    echo "demo: a privileged helper is already installed in $helper_folder; the demo would replace and remove it. Stopping." >&2
    exit 1
  fi
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    echo "demo: the package $package is already installed; purge it first (dpkg --purge $package)" >&2
    exit 1
  fi
fi

work=$(mktemp -d)
server_pid=""
watcher_pid=""
cleanup() {
  [ -z "$watcher_pid" ] || kill "$watcher_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; }
  if [ "$as_root" = 1 ]; then
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      dpkg --purge "$package" >/dev/null && echo "demo: purged the package $package"
    fi
    if "$helper" --remove 2>/dev/null; then echo "demo: stopped and removed the privileged helper"; fi
    if mountpoint -q /Volumes/updatemanager 2>/dev/null; then umount -f /Volumes/updatemanager || true; fi
  fi
  # The updater's lock file for the product stays behind by design.
  rm -rf "$work" "$downloads/$release" "$downloads/$release.dmg" "$downloads/$sku.lock"
  if [ "$made_downloads" = 1 ]; then rmdir "$downloads" 2>/dev/null || true; fi
}
trap cleanup EXIT

mkdir -p "$work/content/$release" "$work/root/files" "$work/root/api/soft/$sku"
if [ "$as_root" = 1 ]; then
  # The release: a disk image holding the product's Debian package, as ".pkg".
  pkgroot=$work/package
  mkdir -p "$pkgroot/DEBIAN" "$pkgroot/opt/velmora-demo" "$work/image"
  cat >"$pkgroot/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: all
Maintainer: Velmora Demo <demo@velmora.invalid>
Description: the updater's demo product
EOF
  cp "$product" "$pkgroot/opt/velmora-demo/demoproduct"
  echo "Velmora Demo $version, installed by dpkg through the updater's privileged helper." \
    >"$pkgroot/opt/velmora-demo/README.txt"
  # Some weight, so that the progress bar has something to show.
  head -c 600000 /dev/urandom >"$pkgroot/opt/velmora-demo/data.bin"
  dpkg-deb --build --root-owner-group -Znone "$pkgroot" "$work/image/Velmora-Demo.pkg" >/dev/null
  file_name=$release.dmg
  archive=$work/root/files/$file_name
  mksquashfs "$work/image" "$archive" -quiet -noappend -no-progress >/dev/null
  installed=/opt/velmora-demo/demoproduct
else
  # The release: a zip archive with one folder, as a product's update would bring it.
  cat >"$work/content/$release/README.txt" <<EOF
Velmora Demo $version
This folder was unpacked by the updater from the release archive it downloaded.
EOF
  cp "$product" "$work/content/$release/demoproduct"
  # Some weight, so that the progress bar has something to show.
  head -c 600000 /dev/urandom >"$work/content/$release/data.bin"
  file_name=$release.zip
  archive=$work/root/files/$file_name
  (cd "$work/content" && zip -q -r "$archive" "$release")
  installed=$downloads/$release/demoproduct
fi
size=$(stat -c %s "$archive")
md5=$(md5sum "$archive" | cut -d' ' -f1)
[ -r "$release_key" ] || { echo "demo: $release_key is missing: build first (make demo does)" >&2; exit 1; }
signature=$("$signer" "$release_key" "$archive")

"$resserver" --root "$work/root" --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "demo: the resources server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
server=http://127.0.0.1:$port

# Served at a quarter of its size per second, so that the download takes a few seconds.
rate=$(( size / 4 ))
cat >"$work/root/api/soft/$sku/mac.json" <<EOF
{"resources":[{"product_sku":"$sku","name":"Velmora Demo","version":"$version",
 "resources_site_link":"https://velmora.example/demo",
 "permalink":"$server/files/$file_name?slow=$rate","size":"$size","checksum":"$md5",
 "signature":"$signature"}]}
EOF

# Screenshot of the window while it shows the download.
(
  for _ in $(seq 200); do
    id=$(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Auto Update".*/\1/p' | head -1)
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then
      sleep 1.5
      /usr/bin/import -window "$id" "$screenshot" 2>/dev/null && echo "demo: screenshot of the window: $screenshot"
      exit 0
    fi
    sleep 0.05
  done
  echo "demo: the window did not show; no screenshot" >&2
) &
watcher_pid=$!

echo "demo: release $file_name ($size bytes, MD5 $md5) served at $server"
echo "demo: signed with the demo's release key: $signature"
echo "demo: running updater --product-sku $sku --server $server -- $installed \"hello from the demo\""
echo
status=0
"$updater" --product-sku "$sku" --server "$server" -- "$installed" "hello from the demo" || status=$?
wait "$watcher_pid" 2>/dev/null || true
watcher_pid=""
echo
if [ "$status" -ne 0 ]; then
  echo "demo: the updater ended with status $status" >&2
  exit "$status"
fi
echo "demo: the updater installed the release and started the demo product from it; the product"
echo "demo: printed the arguments it received, each in double quotes as the updater passes them."
if [ "$as_root" = 1 ]; then
  echo "demo: the image was mounted, its package installed as root by the blessed helper"
  echo "demo: (in $helper_folder, its log in /var/log/com.Velmora.InstallHelper.log), and unmounted:"
  dpkg -L "$package" | grep '^/opt/velmora-demo/'
  echo "demo: (package and helper removed again now)"
elif [ -d "$downloads/$release" ]; then
  echo "demo: the updater unpacked the release into $downloads/$release:"
  ls -l "$downloads/$release"
  echo "demo: (removed again now)"
fi
