#include "soak/RenderMerge.h"

#include <cstdio>
#include <map>
#include <set>

namespace txq7sim {

namespace {

// Distinct joint states followed at once before the check gives up.
constexpr size_t kMergeStatesMax = 20'000;

// Where one stream stands: the next byte to encode, the next stop not yet
// passed, the encoder, and packets it has made but the wire has not shown.
struct StreamState {
    uint64_t position = 0;
    size_t stop = 0;
    ReferenceEncoder encoder;
    std::vector<MidiPacket4> pending;

    auto operator<=>(const StreamState&) const = default;
};

using JointState = std::vector<StreamState>;

void passStops(const RenderStreamHistory& history, StreamState& state) {
    while (state.stop < history.stops.size() && history.stops[state.stop].acceptedBytes <= state.position) {
        if (history.stops[state.stop].fromRun) {
            state.encoder.stop(state.pending);
        }
        ++state.stop;
    }
}

// Every state the stream can reach from `from` by producing exactly one
// packet, with that packet; or, with `finish`, every state at the end of
// its bytes that it reaches producing none.
void successors(const RenderStreamHistory& history, const StreamState& from, bool finish,
                std::vector<std::pair<MidiPacket4, StreamState>>& out) {
    std::vector<StreamState> work{from};
    while (!work.empty()) {
        StreamState state = std::move(work.back());
        work.pop_back();
        if (!state.pending.empty()) {
            if (!finish) {
                MidiPacket4 packet = state.pending.front();
                state.pending.erase(state.pending.begin());
                out.emplace_back(packet, std::move(state));
            }
            continue;
        }
        if (state.stop < history.stops.size()) {
            const StreamStop& stop = history.stops[state.stop];
            if (stop.sentBytes <= state.position && state.position < stop.acceptedBytes) {
                // The stop may have cut here: the rest up to its accepted
                // bytes went back unsent, and the encoder forgets what it
                // had begun once its open SysEx is closed.
                StreamState cut = state;
                cut.position = stop.acceptedBytes;
                passStops(history, cut);
                cut.encoder.forget();
                work.push_back(std::move(cut));
            }
        }
        if (state.position >= history.bytes.size()) {
            if (finish) {
                out.emplace_back(MidiPacket4{}, std::move(state));
            }
            continue;
        }
        state.encoder.put(history.bytes[state.position++], state.pending);
        passStops(history, state);
        work.push_back(std::move(state));
    }
}

std::string hex(const MidiPacket4& packet) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", packet[0], packet[1], packet[2], packet[3]);
    return text;
}

// What the streams could have sent next, for the failure message.
std::string expectedNext(std::span<const RenderStreamHistory> streams, const std::set<JointState>& states) {
    std::set<std::pair<size_t, MidiPacket4>> next;
    for (const JointState& joint : states) {
        for (size_t s = 0; s < streams.size(); ++s) {
            std::vector<std::pair<MidiPacket4, StreamState>> out;
            successors(streams[s], joint[s], false, out);
            for (const auto& [packet, state] : out) {
                next.emplace(s, packet);
            }
        }
        if (next.size() > 8) {
            break;
        }
    }
    std::string text;
    for (const auto& [stream, packet] : next) {
        text += (text.empty() ? "" : ", ") + hex(packet) + " from stream " + std::to_string(stream + 1);
    }
    return text.empty() ? "nothing more" : text;
}

} // namespace

MergeVerdict checkRenderMerge(std::span<const MidiPacket4> wire, std::span<const RenderStreamHistory> streams,
                              MergeEnd end) {
    JointState start(streams.size());
    for (size_t s = 0; s < streams.size(); ++s) {
        start[s].encoder = ReferenceEncoder(streams[s].cable);
        passStops(streams[s], start[s]); // stops before any byte was accepted cut nothing
    }
    std::set<JointState> states{start};
    for (size_t n = 0; n < wire.size(); ++n) {
        std::set<JointState> next;
        for (const JointState& joint : states) {
            for (size_t s = 0; s < streams.size(); ++s) {
                std::vector<std::pair<MidiPacket4, StreamState>> out;
                successors(streams[s], joint[s], false, out);
                for (auto& [packet, state] : out) {
                    if (packet == wire[n]) {
                        JointState moved = joint;
                        moved[s] = std::move(state);
                        next.insert(std::move(moved));
                    }
                }
            }
        }
        if (next.empty()) {
            return {"packet " + std::to_string(n) + " (" + hex(wire[n]) + ") is no stream's next packet; expected " +
                        expectedNext(streams, states),
                    false};
        }
        if (next.size() > kMergeStatesMax) {
            return {std::nullopt, true};
        }
        states = std::move(next);
    }
    if (end == MergeEnd::Prefix) {
        return {};
    }
    for (const JointState& joint : states) {
        bool finished = true;
        for (size_t s = 0; s < streams.size() && finished; ++s) {
            std::vector<std::pair<MidiPacket4, StreamState>> out;
            successors(streams[s], joint[s], true, out);
            finished = !out.empty();
        }
        if (finished) {
            return {};
        }
    }
    return {"the wire ends after " + std::to_string(wire.size()) + " packets; still expected " +
                expectedNext(streams, states),
            false};
}

} // namespace txq7sim
