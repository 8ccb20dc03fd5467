#!/usr/bin/env bash
# Callgrind instructions per USB-MIDI packet for the benchmarks of the MIDI
# paths, from the Release build in build-bench/ (tools/build bench). Each
# figure collects only inside the function a round calls (--toggle-collect)
# and divides by the packets that function handled: its calls times the
# packets per call, or the calls of the function that queues one packet.
#   bench/instructions-per-packet.sh [build-bench dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# figure <program> <benchmark filter> <counted function> <packets per call> <collected function>...
figure() {
  local program=$1 filter=$2 counted=$3 perCall=$4
  shift 4
  local toggles=()
  for f in "$@"; do toggles+=(--toggle-collect="$f"); done
  local file="$out/run.out"
  valgrind --tool=callgrind --callgrind-out-file="$file" "${toggles[@]}" "$dir/bench/bench_$program" \
    --benchmark_filter="$filter" --benchmark_min_time=0.2 >/dev/null 2>&1
  python3 - "$file" "$counted" "$perCall" "$filter" <<'PY'
import re, sys
path, counted, per_call, name = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
names, calls, total, callee = {}, {}, 0, None
for line in open(path):
    m = re.match(r'^(c?fn)=\((\d+)\)(?: (.*))?$', line.rstrip('\n'))
    if m:
        kind, ident, text = m.groups()
        if text:
            names[ident] = text
        if kind == 'cfn':
            callee = ident
    elif line.startswith('calls='):
        calls[callee] = calls.get(callee, 0) + int(line.split('=')[1].split()[0])
    elif line.startswith(('summary:', 'totals:')):
        total = int(line.split()[1])
n = sum(v for k, v in calls.items() if names.get(k, '').startswith(counted)) * per_call
print(f"{name.strip('$'):42s} {total / n:8.1f} instructions/packet")
PY
}

for args in 64/0 64/4 64/1 4096/0 4096/4 4096/1; do
  figure engine "BM_InputSplit/$args\$" "splitInputByCable(" $(( ${args%%/*} / 4 )) 'splitInputByCable*'
done
for cables in 1 8; do
  figure engine "BM_PumpGather/$cables\$" "gatherRenderPackets(" 1024 'gatherRenderPackets*'
done
for kind in DecodeChannelMessages DecodeSingleBytes DecodeSysEx; do
  figure decoder "BM_$kind\$" "DMusStream::drainInQueue(" 1024 'DMusStream::drainInQueue*' 'MidiQueue::write*'
done
for output in 0 1; do
  figure stream "BM_RenderPutMessageToOutputQueue/$output\$" "DmusStreamArray::queuePacketLocked(" 1 \
    'DMusStream::PutMessage*'
done
figure stream "BM_CaptureUsbDataToSink\$" "DMusStream::onUSBDataArrived(" 64 \
  'DMusStream::onUSBDataArrived*' 'DMusStream::PutMessage*'
figure encoder "BM_OnMidiOutAlone\$" "DmusStreamArray::queuePacketLocked(" 1 'DmusStreamArray::onMidiOut*'
for mix in 0 1 2; do
  figure encoder "BM_EncoderIntoQueue/$mix\$" "DmusStreamArray::queuePacketLocked(" 1 'USBMidiEncoder::encode*'
done
