# Shared by the QEMU scripts (sourced, not run): transcript cleaning, the
# checks on a transcript, and argument helpers.

# clean_transcript IN OUT: the serial log without CR and ANSI escapes.
clean_transcript() {
  tr -d '\r' < "$1" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' > "$2"
}

# Set by expect and refuse when a check fails.
fail=0

# expect FILE TEXT...: the texts occur in FILE, on lines in this order.
expect() {
  local file="$1" line=0 next; shift
  for text in "$@"; do
    next="$( (grep -nF -- "$text" "$file" || true) |
      awk -F: -v after="$line" '$1 > after { print $1; exit }')"
    if [ -z "$next" ]; then echo "missing in $(basename "$file") (in this order): $text"; fail=1; return; fi
    line="$next"
  done
}

# refuse FILE TEXT...: none of the texts occurs in FILE.
refuse() {
  local file="$1"; shift
  for text in "$@"; do
    if grep -qF -- "$text" "$file"; then echo "unexpected in $(basename "$file"): $text"; fail=1; fi
  done
}

# usage_error SCRIPT MESSAGE: one line naming the fault, exit 2.
usage_error() {
  echo "$1: $2 (see '$1 --help')" >&2
  exit 2
}

# wants_help ARGS...: true when the first argument asks for help.
wants_help() {
  [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]
}

# need_build_dir SCRIPT DIR FILE...: DIR is a build directory holding FILEs.
need_build_dir() {
  local script="$1" dir="$2"; shift 2
  [ -d "$dir" ] || usage_error "$script" "'$dir' is not a directory"
  for f in "$@"; do
    [ -e "$dir/$f" ] || { echo "$script: $dir/$f is not built" >&2; exit 2; }
  done
}

# smm_boot FLASH FAT SERIAL_LOG DEBUG_LOG TIMEOUT: boots the OVMF of
# scripts/build-ovmf.sh from FLASH (one writable pflash drive, which only
# SMM may write, as on a board) with the FAT disk FAT, 6 GiB of RAM, the
# serial console into SERIAL_LOG and the debug console (port 0x402, where the
# OLMIC handler logs each call) into DEBUG_LOG. A reset boots again from the
# flash as it is then; a power-off or the timeout ends QEMU. -icount makes
# QEMU take an SMI right after the OUT that raises it, as hardware does.
# Status: QEMU's, 124 after the timeout.
smm_boot() {
  local flash="$1" fat="$2" serial="$3" debug="$4" limit="$5"
  timeout "$limit" qemu-system-x86_64 -machine q35,smm=on -accel tcg -m 6G -nic none \
    -icount shift=auto -global driver=cfi.pflash01,property=secure,value=on \
    -global ICH9-LPC.disable_s3=1 -display none -monitor none \
    -serial "file:$serial" -debugcon "file:$debug" -global isa-debugcon.iobase=0x402 \
    -drive if=pflash,format=raw,unit=0,file="$flash" \
    -drive format=raw,file="$fat" </dev/null
}

# fat_image IMAGE FILE...: a 32 MiB FAT disk holding the files.
fat_image() {
  local image="$1"; shift
  dd if=/dev/zero of="$image" bs=1M count=32 status=none
  mformat -i "$image" ::
  for f in "$@"; do mcopy -i "$image" "$f" ::; done
}

# qemu_session: a temporary directory in $work, and traps that on exit end
# the QEMU whose pid is in $qemu_pid (set it while one runs) and remove the
# directory; Ctrl-C and SIGTERM exit with 130 and 143 (QEMU goes too).
qemu_session() {
  work="$(mktemp -d)"
  qemu_pid=""
  trap qemu_session_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

qemu_session_end() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
