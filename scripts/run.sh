#!/usr/bin/env bash
# Sets up everything, builds, and runs the game program through its real
# start-up. Without an argument it boots the test title: in a window it runs
# the title's Direct3D program (close the window to end it); with
# VXM_D3D_KEEP_NV2A=1 or a VXM_RENDERER other than "d3d" the window shows the
# title's NV2A scene instead, and without a display the CPU executor draws
# that scene headless. With a disc image, archive or game folder it installs
# and runs the game, which needs the translated code in generated/vexmoor/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

if [ $# -gt 0 ]; then
  if [ -z "$(find generated/vexmoor -name '*.cpp' -o -name '*.c' 2>/dev/null | head -n 1)" ]; then
    echo "The game cannot run from this build: generated/vexmoor/ holds no translated code." >&2
    echo "Put the recompiler's output for the retail default.xbe there and run this again." >&2
    echo "Without an argument, scripts/run.sh boots the test title instead." >&2
    exit 1
  fi
  exec build/bin/Vexmoor "$@"
fi

# The test title's game folder, saves and settings stay under build/title-run.
run="$PWD/build/title-run"
mkdir -p "$run/game"
build/vxm-title-image --game "$run/game"
rm -f "$run/game/gpu-scenario" "$run/game/gpu-variant-1" "$run/game/d3d-program" "$run/game/d3d-program-long" \
      "$run/game/d3d-program-hold"
export VXM_SAVE_DIR="$run/save" VXM_CONFIG_DIR="$run/config" VXM_KEEP_WARNINGS=1
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export VXM_RENDERER="${VXM_RENDERER:-none}"
fi
if [ "${VXM_RENDERER:-d3d}" = d3d ] && [ -z "${VXM_D3D_KEEP_NV2A+set}" ]; then
  # The title's Direct3D program through the Direct3D-level renderer: its
  # eight scenes cycled for 600 frames, each held a quarter of a second, then
  # the last one stays until the window is closed.
  touch "$run/game/d3d-program" "$run/game/d3d-program-long" "$run/game/d3d-program-hold" "$run/game/linger"
  echo "Running the test title's Direct3D program (game folder $run/game): textured quads (swizzled and DXT1),"
  echo "a lit and fogged triangle, a vertex program with a register combiner, a target read as a texture and a"
  echo "shadow map, a 21:9 menu frame, a moving quad under a turning camera, a 16:9 HUD and a glow chain."
  echo "VXM_D3D_KEEP_NV2A=1 scripts/run.sh shows the title's NV2A scene instead."
  exec build/bin/Vexmoor "$run/game"
fi
# The title draws its GPU scene (variant 1) and writes the surface it reads
# back to $run/save/UserData/gpu-picture.bin.
touch "$run/game/gpu-scenario" "$run/game/gpu-variant-1"
if [ "${VXM_RENDERER:-d3d}" = none ] || [ "${VXM_RENDERER:-d3d}" = null ]; then
  rm -f "$run/game/linger"
  # Without the GPU model the CPU executor draws the scene.
  if [ "${VXM_RENDERER}" = none ]; then export RECOMP_PB_EXEC="${RECOMP_PB_EXEC:-1}"; fi
else
  touch "$run/game/linger"  # the title stays until the window is closed
  # The default renderer switches the NV2A renderer's draws off (the game
  # draws through its Direct3D-level renderer); the title draws only
  # through the NV2A push buffer, so they stay on.
  export VXM_D3D_KEEP_NV2A=1
fi
echo "Booting the test title (game folder $run/game, saves in $run/save)"
exec build/bin/Vexmoor "$run/game"
