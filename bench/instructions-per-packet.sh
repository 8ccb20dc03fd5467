#!/usr/bin/env bash
# Callgrind instructions per USB-MIDI packet for the benchmarks of the MIDI
# paths, from the Release build in build-bench/ (tools/build bench). Each
# figure collects only inside the function a round calls (--toggle-collect)
# and divides by the packets that function handled: its calls times the
# packets per call, or the calls of the function that queues one packet.
#
# Beside each total, the same instructions by where their code comes from
# (by the source file and line of every instruction, inlined code included):
#   driver    midi/ dmus/ usb/ adapter/, the code that ships, without:
#   asserts   lines of the driver holding an NT_ASSERT, which the simulated
#             platform keeps on in every build (the shipped image has none)
#   platform  platform/: the declarations' inline bodies, such as the probe
#             every interlocked operation makes for the simulation's holds
#   sim       sim/: the simulated kernel and port (spin locks, verifier)
#   other     the benchmark's doubles, the C library and the rest
# The columns add up to the total; a file whose instructions do not is an
# error, not a figure.
#   bench/instructions-per-packet.sh [build-bench dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

printf '%-40s %8s %8s %8s %8s %8s %8s   (instructions/packet)\n' \
  benchmark total driver asserts platform sim other

# figure <program> <benchmark filter> <counted function> <packets per call> <collected function>...
figure() {
  local program=$1 filter=$2 counted=$3 perCall=$4
  shift 4
  local toggles=()
  for f in "$@"; do toggles+=(--toggle-collect="$f"); done
  local file="$out/run.out"
  valgrind --tool=callgrind --callgrind-out-file="$file" "${toggles[@]}" "$dir/bench/bench_$program" \
    --benchmark_filter="$filter" --benchmark_min_time=0.2 >/dev/null 2>&1
  python3 - "$file" "$counted" "$perCall" "$filter" "$PWD" <<'PY'
import os, re, sys
path, counted, per_call, name, root = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
DRIVER = ('midi', 'dmus', 'usb', 'adapter')

def relative(file):
    if os.path.isabs(file):
        return os.path.relpath(file, root) if file.startswith(root + os.sep) else None
    return file

assert_lines = {}
def assert_line(file, line):
    # Lines of an NT_ASSERT statement, continuation lines included.
    if file not in assert_lines:
        marked = set()
        try:
            text = open(os.path.join(root, file)).read().split('\n')
        except OSError:
            text = []
        inside = False
        for number, source in enumerate(text, 1):
            if 'NT_ASSERT(' in source and '#define' not in source:
                inside = True
            if inside:
                marked.add(number)
                if source.rstrip().endswith(';'):
                    inside = False
        assert_lines[file] = marked
    return line in assert_lines[file]

def column(file, line):
    rel = relative(file) if file else None
    if rel is None:
        return 'other'
    top = rel.split('/')[0]
    if top in DRIVER:
        return 'asserts' if assert_line(rel, line) else 'driver'
    if top == 'platform':
        return 'platform'
    if top == 'sim':
        return 'sim'
    return 'other'

files, fns, calls = {}, {}, {}
costs = dict.fromkeys(('driver', 'asserts', 'platform', 'sim', 'other'), 0)
total = None
fn_file = current = None
line = 0
skip_next = False
callee = None
def named(table, text):
    m = re.match(r'\((\d+)\)(?: (.*))?$', text)
    if not m:
        return text
    if m.group(2) is not None:
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), '')

def position(text, previous):
    if text == '*':
        return previous
    if text[0] in '+-':
        return previous + int(text)
    return int(text)

for raw in open(path):
    raw = raw.rstrip('\n')
    if not raw:
        continue
    head = raw[0]
    if head.isdigit() or head in '+-*':
        fields = raw.split()
        line = position(fields[0], line)
        if skip_next:  # the inclusive cost of the call above, not this function's own
            skip_next = False
            continue
        if len(fields) > 1:
            costs[column(current, line)] += int(fields[1])
        continue
    key, _, value = raw.partition('=')
    if key == 'fl':
        fn_file = current = named(files, value)
    elif key in ('fi', 'fe'):
        current = named(files, value)
    elif key == 'fn':
        named(fns, value)
        current = fn_file
    elif key in ('cfi', 'cfl'):
        named(files, value)
    elif key == 'cfn':
        callee = named(fns, value)
    elif key == 'calls':
        calls[callee] = calls.get(callee, 0) + int(value.split()[0])
        skip_next = True
    elif raw.startswith(('summary:', 'totals:')):
        total = int(raw.split()[1])

n = sum(v for k, v in calls.items() if k.startswith(counted)) * per_call
if n == 0:
    sys.exit(f"{name}: no call of {counted} was recorded")
if total is None or sum(costs.values()) != total:
    sys.exit(f"{name}: the columns add up to {sum(costs.values())}, the run's total is {total}")
row = [total] + [costs[c] for c in ('driver', 'asserts', 'platform', 'sim', 'other')]
print(f"{name.strip('$'):40s} " + " ".join(f"{v / n:8.1f}" for v in row))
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
for corpus in notes controllers sysex; do
  figure decoder "BM_DecodeCorpus/$corpus\$" "DMusStream::drainInQueue(" 1024 'DMusStream::drainInQueue*' \
    'MidiQueue::write*'
done
for output in 0 1; do
  figure stream "BM_RenderPutMessageToOutputQueue/$output\$" "DmusStreamArray::queuePacketLocked(" 1 \
    'DMusStream::PutMessage*'
done
figure stream "BM_CaptureUsbDataToSink\$" "DMusStream::onUSBDataArrived(" 64 \
  'DMusStream::onUSBDataArrived*' 'DMusStream::PutMessage*'
for mix in 0 1 2; do
  figure encoder "BM_EncoderAlone/$mix\$" "(anonymous namespace)::CountingSink::accept(" 1 'USBMidiEncoder::encode*'
done
figure encoder "BM_OnMidiOutAlone\$" "DmusStreamArray::queuePacketLocked(" 1 'DmusStreamArray::onMidiOut*'
for mix in 0 1 2; do
  figure encoder "BM_EncoderIntoQueue/$mix\$" "DmusStreamArray::queuePacketLocked(" 1 'USBMidiEncoder::encode*'
done
