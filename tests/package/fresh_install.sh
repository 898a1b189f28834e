#!/usr/bin/env bash
# Installs the Debian package into a fresh minimal Debian 13 system (made here with debootstrap,
# only the package's own dependencies added), checks that the program answers --version there
# and that, started under Xvfb, it shows its window with the class the desktop entry names.
#
#   fresh_install.sh DEB SCRATCH SCREENSHOT
#
# Exits 77 (skipped) where it cannot make a system: not root, or no debootstrap.
set -euo pipefail
deb=$(realpath "$1")
scratch=$2
screenshot=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ] || ! command -v debootstrap >/dev/null 2>&1; then
  echo "fresh install: making a Debian system needs root and debootstrap; skipped" >&2
  exit 77
fi
mirror=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
  grep -v security | grep -oE 'https?://[^ ]+/debian/?' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

root=$scratch/root
rm -rf "$scratch"
mkdir -p "$scratch"
program=""
xvfb=""
finish() {
  if [ -n "$program" ]; then kill "$program" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap finish EXIT

echo "fresh install: a minimal Debian 13 from $mirror"
# The archive is another machine: a download it drops is tried again (three tries in all), in a
# fresh root, with what was already fetched kept aside.
mkdir -p "$scratch/debs"
for attempt in 1 2 3; do
  rm -rf "$root"
  if debootstrap --variant=minbase --cache-dir="$scratch/debs" trixie "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1; then
    break
  fi
  if [ "$attempt" = 3 ]; then
    tail -n 20 "$scratch/debootstrap.log" >&2
    echo "fresh install: debootstrap failed" >&2
    exit 1
  fi
  echo "fresh install: debootstrap failed (try $attempt of 3): $(tail -n 1 "$scratch/debootstrap.log")"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/package.deb"

# Runs a command in the fresh system, with its own /proc and the host's devices and X socket;
# its processes end with the unshare that runs them.
enter_root='
  root=$1; shift
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mkdir -p "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
  exec chroot "$root" "$@"'
# Inside a chroot whose root is no mount point (the Debian 13 root of scripts/debian13, itself
# in a private mount namespace) the propagation cannot be changed and needs not be.
propagation=private
unshare --mount true 2>/dev/null || propagation=unchanged
in_root() {
  unshare --mount --propagation "$propagation" --fork --kill-child -- bash -c "$enter_root" in_root "$root" "$@"
}

echo "fresh install: apt-get install ./package.deb"
{
  in_root env DEBIAN_FRONTEND=noninteractive apt-get update -q -o Acquire::Retries=3 &&
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o Acquire::Retries=3 /tmp/package.deb
} >"$scratch/apt.log" 2>&1 || {
  tail -n 30 "$scratch/apt.log" >&2
  echo "fresh install: the package does not install into a fresh system" >&2
  exit 1
}
missing=$(in_root ldd /usr/bin/lumra-chat | grep 'not found' || true)
if [ -n "$missing" ]; then
  echo "fresh install: libraries missing: $missing" >&2
  exit 1
fi
version=$(in_root /usr/bin/lumra-chat --version)
echo "fresh install: $version"
[[ "$version" == "Lumra Chat "* ]] || { echo "fresh install: unexpected --version: $version" >&2; exit 1; }

# The display: Xvfb here, its socket shared with the fresh system.
read_fd=$(mktemp -u)
mkfifo "$read_fd"
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$read_fd" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$read_fd"
rm -f "$read_fd"
export DISPLAY=":$number"

mkdir -p "$root/tmp/home"
(exec unshare --mount --propagation "$propagation" --fork --kill-child -- bash -c "$enter_root" in_root "$root" \
  env HOME=/tmp/home DISPLAY="$DISPLAY" LUMRA_CHAT_BASE_URL=http://127.0.0.1:9/ /usr/bin/lumra-chat) \
  >"$scratch/program.log" 2>&1 &
program=$!

# Wait for the window itself (bounded, for a failed start), not for a fixed time.
window=""
for _ in $(seq 1 600); do
  if ! kill -0 "$program" 2>/dev/null; then
    tail -n 30 "$scratch/program.log" >&2
    echo "fresh install: the program ended before its window showed" >&2
    exit 1
  fi
  window=$(python3 "$here/../e2e/support/x11.py" mapped "Lumra Chat" | tr -d '[] ' | cut -d, -f1)
  [ -n "$window" ] && break
  sleep 0.5
done
if [ -z "$window" ]; then
  tail -n 30 "$scratch/program.log" >&2
  echo "fresh install: no window after 300 s" >&2
  exit 1
fi
class=$(xprop -id "$window" WM_CLASS)
echo "fresh install: window $window, $class"
[[ "$class" == *'"example.lumra.chat"'* ]] || { echo "fresh install: the window's class is not the desktop entry's" >&2; exit 1; }
mkdir -p "$(dirname "$screenshot")"
import -display "$DISPLAY" -window root "$screenshot"
echo "fresh install: the program shows its window in a fresh Debian 13 system ($screenshot)"
