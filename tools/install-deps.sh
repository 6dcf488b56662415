#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the demo need.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  echo "usage: bash tools/install-deps.sh"
  sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "install-deps: takes no argument, got: $1" >&2
  exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # the layout check (tools/check-format)
  clang-format
  # the fuzz targets (tests/fuzz): libFuzzer and the sanitizers
  clang-16 libclang-rt-16-dev
  googletest libgtest-dev libgmock-dev
  # tensors: libtorch on a fast BLAS (the reference BLAS is 20x slower)
  libtorch-dev libopenblas0-pthread
  # network
  libboost1.81-dev libnghttp2-dev
  # promtool checks the metrics exposition
  prometheus
  # formats
  libtomlplusplus-dev nlohmann-json3-dev libcurl4-openssl-dev
  libsentencepiece-dev sentencepiece
  libopus-dev libsoxr-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  # embedded Python (Debian's 3.11)
  python3 python3-dev python3-numpy
  # what the built-in scripts import that Debian carries
  python3-torch python3-torchaudio python3-pydantic
  # the speech-to-text tests decode their expected words with the demo tokenizer
  python3-sentencepiece
  # test peers
  python3-msgpack python3-websockets opus-tools vorbis-tools ffmpeg sox curl
  # the demo page's browser test
  chromium
  # benchmark peers: bench/http_front measures against nginx under wrk
  nginx-light wrk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# libtorch must run on OpenBLAS, not the reference BLAS.
for alt in libblas.so.3-x86_64-linux-gnu liblapack.so.3-x86_64-linux-gnu; do
  target=$(update-alternatives --list "$alt" 2>/dev/null | grep openblas-pthread | head -n1 || true)
  if [ -n "$target" ]; then
    update-alternatives --set "$alt" "$target" >/dev/null
  fi
done
