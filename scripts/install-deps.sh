#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: packages that
# are already installed are skipped, and apt is not touched when none is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache clang libclang-rt-dev pkg-config
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev binutils python3
  # window, input and key names (scancodes, SDL events, keyboard state)
  libsdl2-dev
  # archive tools the install module runs as child programs (and its tests' oracle)
  p7zip-full libarchive-tools
  # setup program: Qt 6 widgets with the X11 platform plugin
  qt6-base-dev qt6-qpa-plugins
  # setup program's window tests: a virtual X server, XTest input for the driver
  xvfb libxtst-dev
  # the core X fonts SDL's X11 message box draws with (the renderer-fatal message's test)
  xfonts-base
  # PNG reading and writing: the application icon, reference pictures of the shell's screens
  libstb-dev
  # the menus' embedded fonts (Liberation Serif, EB Garamond 12 Italic; the
  # 1.x fonts-liberation is not under the OFL) and the synthetic game font
  # sheets of the prompt tests
  fonts-liberation2 fonts-ebgaramond-extra
  # audio test oracles: sox's IMA ADPCM decoder and level statistics, numpy's FFT
  sox python3-numpy
  # Vulkan renderers: loader and headers, volk, lavapipe and the validation
  # layers the tests run on, vulkaninfo, glslang (library and tools), SPIR-V
  # tools (spirv-val, the tests' oracle) and cross-compiler, xxHash
  libvulkan-dev libvulkan-volk-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  glslang-dev glslang-tools spirv-tools spirv-cross libspirv-cross-c-shared-dev libxxhash-dev
  # texture test oracles: Pillow's DDS reader for S3TC blocks, ImageMagick's
  # DDS reader for the costume pictures
  python3-pil imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
