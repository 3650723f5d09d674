#!/usr/bin/env bash
# Runs one command as root inside Debian's own amd64 kernel under qemu (TCG),
# with cfg80211, mac80211 and N mac80211_hwsim radios loaded, and returns its
# exit status. The guest's root is this machine's "/" shared read-only
# (virtio-9p) under a tmpfs overlay: every installed package and every binary
# built here runs inside unchanged, and what the guest writes is thrown away,
# except in the exchange folder.
#
# Usage: realkernel.sh [options] [--] PROGRAM [ARGS...]   run a program (a test binary, ...)
#        realkernel.sh [options] -s 'SHELL COMMAND'         run a bash command line
# Options:
#   -r N         radios (default 2): wlan0 .. wlan(N-1) on phy0 .. phy(N-1)
#   -m MIB       guest memory (default 768)
#   -c CPUS      guest CPUs (default 2)
#   -t SECONDS   time limit of the whole run (default 600)
#   -x DIR       exchange folder: created if missing, visible and writable in
#                the guest at the same path; default a fresh folder that is
#                removed after the run
#   -e NAME=VAL  sets a variable for the command (repeatable)
#   -H PARAMS    extra mac80211_hwsim module parameters
#   -q           no timing line on stderr
# In the guest: the working directory is the caller's; OSTRA_REALKERNEL=1,
# REALKERNEL_RADIOS (N) and REALKERNEL_EXCHANGE (the exchange folder) are
# set; /run and /dev/shm are empty (no stale sockets of this machine);
# debugfs is mounted (hwsim's dfs_simulate_radar).
# Output: the command's stdout and stderr, printed after it ends; then, on
# stderr, one line "realkernel: ..." with boot, hwsim and command times.
# Exit status: the command's; 124 when the time limit ran out; 125 when qemu
# cannot run on this machine (the line "realkernel: cannot run qemu here: ..."
# says why); 126 when the guest booted badly or did not run the command.
#
# The kernel package is the one Debian's linux-image-amd64 currently depends
# on, fetched with "apt-get download" and unpacked (never installed) into the
# cache: build/realkernel beside this script's repository, or
# $OSTRA_REALKERNEL_CACHE. Host packages: qemu-system-x86 busybox-static kmod
# (scripts/deps.sh --all), and for what runs inside: hostapd wpasupplicant iw
# wireless-regdb iproute2 tcpdump.
set -euo pipefail

radios=2 memory=768 cpus=2 limit=600 exchange="" shell_command="" hwsim_params="" quiet=0
guest_env=()
usage() { sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "r:m:c:t:x:e:H:s:q" option; do
    case $option in
        r) radios=$OPTARG ;; m) memory=$OPTARG ;; c) cpus=$OPTARG ;; t) limit=$OPTARG ;;
        x) exchange=$OPTARG ;; H) hwsim_params=$OPTARG ;; s) shell_command=$OPTARG ;; q) quiet=1 ;;
        e) [[ $OPTARG == *=* ]] || usage; guest_env+=("$OPTARG") ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
if [[ -n $shell_command ]]; then
    [[ $# -eq 0 ]] || usage
    command_line=$shell_command
else
    [[ $# -ge 1 ]] || usage
    command_line=$(printf '%q ' "$@")
fi
[[ $radios =~ ^[0-9]+$ && $memory =~ ^[0-9]+$ && $cpus =~ ^[0-9]+$ && $limit =~ ^[0-9]+$ ]] || usage

say() { echo "realkernel: $*" >&2; }
cannot_run() { say "cannot run qemu here: $*"; exit 125; }

repository=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cache=${OSTRA_REALKERNEL_CACHE:-$repository/build/realkernel}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

qemu=$(command -v qemu-system-x86_64 || true)
[[ -n $qemu ]] || cannot_run "qemu-system-x86_64 is not installed (scripts/deps.sh --all)"
busybox=$(command -v busybox || true)
[[ -n $busybox ]] || cannot_run "busybox is not installed (busybox-static)"
if ldd "$busybox" >/dev/null 2>&1; then cannot_run "$busybox is linked dynamically: install busybox-static"; fi

# --- the kernel and the initramfs, prepared once per kernel ABI -----------
# Several runs may start at once (ctest, other lanes): one prepares, the
# others wait for it.
exec 9>"$cache/.lock"
flock 9
abi=${OSTRA_REALKERNEL_ABI:-}
if [[ -z $abi ]]; then
    abi=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: linux-image-\(.*-amd64\)$/\1/p' | head -n 1)
    if [[ -z $abi ]]; then
        apt-get update -qq >&2 || true
        abi=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: linux-image-\(.*-amd64\)$/\1/p' | head -n 1)
    fi
    [[ -n $abi ]] || { say "apt does not know linux-image-amd64's kernel"; exit 126; }
fi
kernel=$cache/kernel-$abi
if [[ ! -e $kernel/.unpacked ]]; then
    rm -f "$cache"/linux-image-"$abi"_*.deb
    if ! (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "linux-image-$abi" >&2); then
        apt-get update -qq >&2 || true
        (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "linux-image-$abi" >&2) || { say "cannot fetch linux-image-$abi"; exit 126; }
    fi
    rm -rf "$kernel" && mkdir -p "$kernel"
    dpkg -x "$cache"/linux-image-"$abi"_*.deb "$kernel"
    depmod -b "$kernel" "$abi"
    rm -f "$cache"/linux-image-"$abi"_*.deb
    touch "$kernel/.unpacked"
fi
vmlinuz=$kernel/boot/vmlinuz-$abi
modules=$kernel/lib/modules/$abi

initrd=$cache/initrd-$abi.cpio.gz
if [[ ! -e $initrd || $0 -nt $initrd ]]; then
    staging=$(mktemp -d "$cache/initrd.XXXXXX")
    mkdir -p "$staging"/{bin,proc,sys,dev,lower,rw,newroot,modules}
    cp "$busybox" "$staging/bin/busybox"
    for module in virtio_pci 9pnet_virtio 9p overlay; do
        modprobe -d "$kernel" -S "$abi" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
    done | awk '!seen[$0]++' | while read -r object; do
        cp "$object" "$staging/modules/" && basename "$object" >>"$staging/modules/order"
    done
    # Stage one: the modules for 9p and overlayfs, then the host's root with
    # a tmpfs on top, the run's control folder, and on to the run's script.
    cat >"$staging/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
echo "realkernel-init: started"
for object in $(cat /modules/order); do insmod /modules/$object || echo "realkernel-init: insmod $object failed"; done
fail() { echo "realkernel-init: $*"; poweroff -f; }
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /lower || fail "9p root failed"
mount -t tmpfs -o mode=755 tmpfs /rw && mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot || fail "overlay failed"
mkdir -p /newroot/realkernel
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 control /newroot/realkernel || fail "9p control folder failed"
exchange=$(cat /newroot/realkernel/exchange-path)
mkdir -p "/newroot$exchange"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 exchange "/newroot$exchange" || fail "9p exchange folder failed"
umount /proc /sys /dev
exec switch_root /newroot /bin/sh /realkernel/guest.sh
EOF
    chmod +x "$staging/init"
    (cd "$staging" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd.new"
    mv "$initrd.new" "$initrd"
    rm -rf "$staging"
fi
flock -u 9

# --- this run's control folder ---------------------------------------------
run=$(mktemp -d "$cache/run.XXXXXX")
own_exchange=0
if [[ -z $exchange ]]; then exchange=$run/exchange; own_exchange=1; fi
mkdir -p "$exchange"
exchange=$(cd "$exchange" && pwd)
cleanup() {
    [[ $own_exchange -eq 1 ]] && rm -rf "$exchange"
    rm -rf "$run"
}
trap cleanup EXIT
printf '%s\n' "$exchange" >"$run/exchange-path"
{
    echo "cd $(printf '%q' "$PWD") 2>/dev/null || cd /"
    echo "export OSTRA_REALKERNEL=1 REALKERNEL_RADIOS=$radios REALKERNEL_EXCHANGE=$(printf '%q' "$exchange")"
    for assignment in ${guest_env[@]+"${guest_env[@]}"}; do
        echo "export ${assignment%%=*}=$(printf '%q' "${assignment#*=}")"
    done
    printf '%s\n' "$command_line"
} >"$run/command"
cat >"$run/guest.sh" <<EOF
#!/bin/sh
# PID 1 after switch_root: the rest of a minimal system, the radios, the command.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb LANG=C.UTF-8
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm; mount -t devpts devpts /dev/pts; mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs -o mode=755 tmpfs /run
mount -t debugfs debugfs /sys/kernel/debug
mkdir -p /lib/modules/$abi && mount --bind $modules /lib/modules/$abi
ip link set lo up
cut -d' ' -f1 /proc/uptime > /realkernel/uptime-booted
modprobe mac80211_hwsim radios=$radios $hwsim_params > /realkernel/hwsim.log 2>&1
echo \$? > /realkernel/hwsim.rc
cut -d' ' -f1 /proc/uptime > /realkernel/uptime-radios
bash /realkernel/command > /realkernel/output 2>&1 < /dev/null
echo \$? > /realkernel/rc.new && mv /realkernel/rc.new /realkernel/rc
cut -d' ' -f1 /proc/uptime > /realkernel/uptime-done
sync
echo o > /proc/sysrq-trigger
sleep 10
EOF

# --- boot ------------------------------------------------------------------
started=$(date +%s.%N)
set +e
timeout "$limit" "$qemu" -accel tcg,thread=multi -cpu max -m "$memory" -smp "$cpus" \
    -nographic -no-reboot -nic none -monitor none -serial "file:$run/console.log" \
    -kernel "$vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 rdinit=/init quiet loglevel=4" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=control,path="$run",security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=control,mount_tag=control \
    -fsdev local,id=exchange,path="$exchange",security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=exchange,mount_tag=exchange \
    </dev/null >"$run/qemu.log" 2>&1
qemu_status=$?
set -e
finished=$(date +%s.%N)

[[ -s $run/output ]] && cat "$run/output"
if [[ $qemu_status -eq 124 ]]; then
    say "time limit of ${limit} s ran out"
    tail -n 5 "$run/console.log" | tr -cd '[:print:]\n' >&2 || true
    exit 124
fi
if [[ ! -e $run/rc ]]; then
    if ! grep -q 'realkernel-init: started' "$run/console.log" 2>/dev/null && [[ $qemu_status -ne 0 ]]; then
        cannot_run "qemu exited with $qemu_status: $(grep -m 1 . "$run/qemu.log" || echo 'no message')"
    fi
    say "the guest did not run the command (qemu status $qemu_status)"
    tail -n 20 "$run/console.log" | tr -cd '[:print:]\n' >&2 || true
    tail -n 5 "$run/qemu.log" >&2 || true
    exit 126
fi
if [[ $(cat "$run/hwsim.rc") != 0 ]]; then
    say "loading mac80211_hwsim failed: $(cat "$run/hwsim.log")"
    exit 126
fi
if [[ $quiet -eq 0 ]]; then
    say "$(awk -v started="$started" -v finished="$finished" -v booted="$(cat "$run/uptime-booted")" \
        -v radios="$(cat "$run/uptime-radios")" -v done_="$(cat "$run/uptime-done")" -v n="$radios" \
        'BEGIN { printf "boot %.1f s, %d radios %.1f s, command %.1f s, wall %.1f s", booted, n, radios - booted, done_ - radios, finished - started }')"
fi
exit "$(cat "$run/rc")"
