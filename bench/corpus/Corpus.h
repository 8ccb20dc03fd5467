// Deterministic MIDI byte streams for the benchmarks and for long simulator
// runs: the same kind, size and seed give the same bytes on every machine
// (the generator is our own, not a library distribution).
//   notes        note-ons and note-offs (note-on with velocity 0) under
//                running status on changing channels, with real-time bytes
//                (timing clock, active sensing) between and inside messages
//   controllers  dense control changes and pitch bends in runs under one
//                status each
//   sysex        System Exclusive messages of 1 to 512 data bytes
// A stream holds whole messages only: as many as fit the size asked for, so
// it falls short of it by less than one message (at most 514 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace txq7bench {

enum class CorpusKind { Notes, Controllers, SysEx };

inline constexpr size_t kCorpusBytesDefault = size_t(16) << 20; // 16 MiB
inline constexpr uint64_t kCorpusSeedDefault = 1;
inline constexpr size_t kSysExDataBytesMax = 512;

std::optional<CorpusKind> corpusKindFromName(std::string_view name);
const char* corpusKindName(CorpusKind kind);

std::vector<uint8_t> makeCorpus(CorpusKind kind, size_t bytes, uint64_t seed = kCorpusSeedDefault);

} // namespace txq7bench
