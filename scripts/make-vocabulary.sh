#!/bin/sh
# Learns the general vocabulary of visual words shipped in resources/vocabulary/ (a few minutes on
# 2 cores): generated stamps, and crops of the photographs Debian ships in python3-skimage and
# gnome-backgrounds (their licences: resources/vocabulary/README.md). Deterministic: the same
# packages give the same file.
#   scripts/make-vocabulary.sh [--stamps N] [--crops N]
set -eu
cd "$(dirname "$0")/.."
for p in python3-skimage gnome-backgrounds; do
    dpkg -s "$p" >/dev/null 2>&1 || { echo "make-vocabulary: needs $p (apt-get install $p)" >&2; exit 1; }
done
tool=${QUILLET_TOOL:-build/bin/quillet-tool}
[ -x "$tool" ] || { echo "make-vocabulary: build first (cmake --build build), or set QUILLET_TOOL" >&2; exit 1; }
skimage=/usr/lib/python3/dist-packages/skimage/data
# shellcheck disable=SC2046
exec "$tool" learn-vocabulary resources/vocabulary/stamps.vocabulary "$@" \
    "$skimage"/astronaut.png "$skimage"/coffee.png "$skimage"/chelsea.png "$skimage"/rocket.jpg \
    "$skimage"/hubble_deep_field.jpg "$skimage"/retina.jpg \
    $(ls /usr/share/backgrounds/gnome/*.webp /usr/share/backgrounds/gnome/*.jpg 2>/dev/null | LC_ALL=C sort)
