#!/usr/bin/env bash
# tools/soak-campaign over a stand-in for txq7sim whose seed 5 fails and whose
# runs fire one fault each: the campaign must name the failure with its
# replay command, add up the runs and the faults of every chunk, and exit 1;
# with no failing seed in its range it must exit 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/stand-in" <<'STUB'
#!/usr/bin/env bash
seed=$3 runs=$5 passed=0
for (( s = seed; s < seed + runs; s++ )); do
  if [ "$s" = 5 ]; then
    echo "run 1 seed $s: shape, 1 streams, 1 sends, wire whole, 0 loopback ports: FAIL: planted"
    echo "  replay: txq7sim soak --seed $s --runs 1"
  else
    echo "run 1 seed $s: shape, 1 streams, 1 sends, wire whole, 0 loopback ports: pass"
    passed=$(( passed + 1 ))
  fi
done
echo "soak: $passed of $runs runs passed"
echo "fault sites fired:"
echo "  BulkIn.Fail                $runs"
[ "$passed" = "$runs" ]
STUB
chmod +x "$dir/stand-in"
fail() { echo "soak-campaign-test: $*" >&2; echo "$out" >&2; exit 1; }
set +e
out=$("$root/tools/soak-campaign" --seeds 20 --first 1 --jobs 3 --txq7sim "$dir/stand-in" 2>&1); rc=$?
set -e
[ "$rc" = 1 ] || fail "a failing seed gave exit $rc, not 1"
grep -qx 'run 1 seed 5: .*FAIL: planted' <<<"$out" || fail "the failure is not named"
grep -qx '  replay: txq7sim soak --seed 5 --runs 1' <<<"$out" || fail "no replay command"
grep -q '^soak campaign: 19 of 20 runs passed (20 seeds asked)' <<<"$out" || fail "runs not added up"
grep -qE '^  BulkIn.Fail +20$' <<<"$out" || fail "fault sites not added up"
out=$("$root/tools/soak-campaign" --seeds 10 --first 6 --jobs 4 --txq7sim "$dir/stand-in" 2>&1) ||
  fail "a campaign of passing seeds failed"
grep -q '^soak campaign: 10 of 10 runs passed' <<<"$out" || fail "passing runs not added up"
echo "soak-campaign-test: ok"
