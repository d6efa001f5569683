#!/usr/bin/env bash
# Trains the stamp detector from scratch and writes resources/models/stampfinder.onnx, then its
# second look, which places each stamp's sides, and writes resources/models/stampsides.onnx.
#
#     scripts/train-finder.sh [--scenes N] [--steps N] [--sides-steps N] [--seed N] [--work DIR] [--real DIR]
#
# 1. Installs what training needs (Debian's PyTorch, OpenCV for Python, scikit-image for its sample
#    photographs, GNOME's wallpapers) and builds quillet-tool.
# 2. Generates 100 scenes of the training kinds to check on and 100 of the held-out kinds with
#    `quillet-tool scene-pages`, then N training scenes (1 500) beside the training, which takes
#    them in as they come; stamps print free photographs as their pictures (see
#    resources/models/README.md for each one's licence).
# 3. Trains on the CPU (2 threads) for the given steps (3 000), saving a checkpoint every 100 steps
#    in the work folder: run the same command again to resume after an interruption.
# 4. Exports the model, checks it through OpenCV's dnn module and prints its figures.
# 5. Trains the second look on the same scenes (3 000 steps, about 20 minutes), likewise resumable.
# --real DIR also measures on photos with YOLO box files beside them; they are never trained on.
# Never run by ./test.sh or CI, which use the committed model.
set -euo pipefail
cd "$(dirname "$0")/.."
scenes=1500
steps=3000
sides_steps=3000
seed=1
work=${TMPDIR:-/tmp}/quillet-finder-training
real=""
while [ $# -gt 0 ]; do
  case "$1" in
    --scenes) scenes=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --sides-steps) sides_steps=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --real) real=$2; shift 2 ;;
    *) echo "usage: scripts/train-finder.sh [--scenes N] [--steps N] [--sides-steps N] [--seed N] [--work DIR] [--real DIR]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
need=()
for p in python3-torch python3-opencv python3-numpy python3-skimage gnome-backgrounds; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
. scripts/env.sh
# QUILLET_TOOL names a quillet-tool already built (a developer's own build folder), which saves a build.
tool=${QUILLET_TOOL:-}
if [ -z "$tool" ]; then
  build=${QUILLET_BUILD_DIR:-build-release}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUILLET_BENCH=OFF >/dev/null
  cmake --build "$build" --target quillet-tool -j"$(nproc)"
  tool=$build/bin/quillet-tool
fi

# Free photographs for the stamps' pictures: scikit-image's public-domain and CC0 samples and
# GNOME's wallpapers (CC BY-SA 3.0).
mkdir -p "$work/photographs"
skimage=/usr/lib/python3/dist-packages/skimage/data
for f in "$skimage"/{astronaut.png,coffee.png,chelsea.png,rocket.jpg,hubble_deep_field.jpg,retina.jpg} \
         /usr/share/backgrounds/gnome/*.webp /usr/share/backgrounds/gnome/*.jpg; do
  [ -e "$f" ] && ln -sf "$f" "$work/photographs/"
done

# Scenes, made once: two generators side by side, as the machine has two cores.
generate() {  # SET FIRST COUNT [flags]
  local set=$1 first=$2 count=$3
  shift 3
  [ -f "$work/$set.done-$first-$count" ] && return 0
  "$tool" scene-pages "$work/$set" "$first" "$count" --photographs "$work/photographs" \
    --side 768 "$@" >"$work/$set-$first.tsv" 2>/dev/null
  touch "$work/$set.done-$first-$count"
}
half=$(( scenes / 2 ))
generate val 10000 100 & generate heldout 20000 100 --held-out & wait
# The training scenes are generated beside the training, which takes each one in as it is written
# (so that two cores are busy from the start); it starts once the first hundred are there.
generate train 0 "$half" & generate train "$half" $(( scenes - half )) &
until [ "$(ls "$work/train" 2>/dev/null | grep -c '\.txt$')" -ge 100 ]; do sleep 5; done

args=("$work" resources/models/stampfinder.onnx --steps "$steps" --seed "$seed" --checkpoint "$work/checkpoint.pt")
[ -n "$real" ] && args+=(--real "$real")
time /usr/bin/python3 scripts/train_finder.py "${args[@]}"
wait

# The second look learns from sharper scenes (the longer side 1 280 pixels), as a photo's stamps are
# seen sharp at its fixed size; it is checked on the detector's.
mkdir -p "$work/sides"
generate sides/train 0 600 --side 1280 & generate sides/train 600 600 --side 1280 & wait
ln -sfn ../val "$work/sides/val"
ln -sfn ../heldout "$work/sides/heldout"
time /usr/bin/python3 scripts/train_sides.py "$work/sides" resources/models/stampsides.onnx --steps "$sides_steps" \
  --seed "$seed" --checkpoint "$work/sides-checkpoint.pt"
