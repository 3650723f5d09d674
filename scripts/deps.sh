#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the simulated router
# need. Idempotent: quiet and quick when everything is present.
#   deps.sh            native build, tests, simulated router
#   deps.sh --all      also the fuzzers, the AArch64 cross build and the
#                      real-kernel lane (qemu, a static busybox, kmod, and the
#                      client and tools that run in its guest)
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config binutils libnl-3-dev libnl-genl-3-dev libgtest-dev libgmock-dev
          googletest libbenchmark-dev nlohmann-json3-dev hostapd wireless-regdb iproute2)
if [[ "${1:-}" == "--all" ]]; then
    packages+=(clang libclang-rt-14-dev clang-format g++-aarch64-linux-gnu qemu-user
               libnl-3-dev:arm64 libnl-genl-3-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
               qemu-system-x86 busybox-static kmod wpasupplicant iw tcpdump)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
echo "installing: ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${as_root[@]}" dpkg --add-architecture arm64
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
