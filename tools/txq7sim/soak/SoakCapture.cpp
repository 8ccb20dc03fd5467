#include "soak/SoakCapture.h"

#include "midi/Limits.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace txq7sim {

namespace {

using Packet = std::array<uint8_t, 4>;

// The decoder's one piece of state that plain packets touch: whether a
// packet SysEx is open, so that a single status byte ends it with an F7.
class PlainDecoder {
public:
    // Appends the packet's event, if any; false when the packet would need
    // the byte parser.
    bool feed(const Packet& p, std::vector<ExpectedEvent>& out) {
        const uint8_t cin = p[0] & 0x0F;
        const uint16_t group = uint16_t(p[1] & 0x0F);
        switch (cin) {
        case 0x0:
        case 0x1: return true;
        case 0x4: mInSysEx = true; out.push_back({{p[1], p[2], p[3]}, group}); return true;
        case 0x6: mInSysEx = false; out.push_back({{p[1], p[2]}, group}); return true;
        case 0x7: mInSysEx = false; out.push_back({{p[1], p[2], p[3]}, 0}); return true;
        case 0x2:
        case 0xC:
        case 0xD: out.push_back({{p[1], p[2]}, group}); return true;
        case 0x3:
        case 0x8:
        case 0x9:
        case 0xA:
        case 0xB:
        case 0xE: out.push_back({{p[1], p[2], p[3]}, group}); return true;
        default: return feedByte(p[1], out);
        }
    }

private:
    bool feedByte(uint8_t b, std::vector<ExpectedEvent>& out) {
        if (b >= 0xF8) {
            if (b != 0xF9 && b != 0xFD) {
                out.push_back({{b}, 0});
            }
            return true;
        }
        if (mInSysEx && b >= 0x80) {
            // Any status byte ends an open SysEx, as the F7 it is delivered as.
            mInSysEx = false;
            out.push_back({{0xF7}, 0});
            return true;
        }
        // An F7 with no SysEx open is dropped; it only clears running
        // status, which matters to data bytes alone, and those end the
        // plain sequence anyway.
        return b == 0xF7 && !mInSysEx;
    }

    bool mInSysEx = false;
};

bool isBulk(const sim::UrbRecord& record, sim::UsbRequestKind kind) { return record.kind == kind; }

bool fired(const FaultHits& hits, const char* site) {
    const auto found = hits.find(site);
    return found != hits.end() && found->second != 0;
}

// Whether the driver may have given its IN pipe up: a read stalled after
// the pipe was reset as often as the driver resets it with no read coming
// back good since.
bool inPipeGivenUp(std::span<const sim::UrbRecord> urbs) {
    uint32_t resets = 0;
    for (const sim::UrbRecord& record : urbs) {
        if (record.kind == sim::UsbRequestKind::BulkIn && NT_SUCCESS(record.status)) {
            resets = 0;
        } else if (record.kind == sim::UsbRequestKind::ResetPipe && NT_SUCCESS(record.status) &&
                   USB_ENDPOINT_DIRECTION_IN(record.endpoint)) {
            ++resets;
        } else if (record.kind == sim::UsbRequestKind::BulkIn && record.usbdStatus == USBD_STATUS_STALL_PID &&
                   resets >= kStallResetsMax) {
            return true;
        }
    }
    return false;
}

// Something that can keep input from going on to the end: a read held at
// the bus holds back every read behind it, an unplug ends them all, and so
// does an IN pipe that still stalls after its resets.
bool inputMayStop(std::span<const sim::UrbRecord> urbs, const FaultHits& hits) {
    if (inPipeGivenUp(urbs)) {
        return true;
    }
    for (const auto& [site, count] : hits) {
        const bool unplug = site.size() > 7 && site.compare(site.size() - 7, 7, ".Unplug") == 0;
        if (count != 0 && (unplug || site == "BulkIn.NeverComplete" || site == "BulkIn.IgnoreCancel" ||
                           site == "BulkIn.LateCancel")) {
            return true;
        }
    }
    return false;
}

// Whether the read's bytes are the looped-back bytes at `at`, headers of
// whole packets perhaps moved to cables 8 to 15.
bool readMatches(const std::vector<uint8_t>& read, const std::vector<uint8_t>& looped, size_t at, bool highCables) {
    if (read.size() > looped.size() - at) {
        return false;
    }
    for (size_t i = 0; i < read.size(); ++i) {
        const uint8_t want = looped[at + i];
        const bool header = i % 4 == 0 && i + 4 <= read.size();
        if (read[i] != want && !(highCables && header && read[i] == (want | 0x80))) {
            return false;
        }
    }
    return true;
}

struct WireWalk {
    const std::vector<const sim::UrbRecord*>& reads;
    const std::vector<uint8_t>& looped;
    bool highCables;
    bool mayStop;
    std::set<std::tuple<size_t, size_t, uint64_t>> dead; // (read, offset, drops left) that lead nowhere
    size_t furthestRead = 0;
    size_t furthestAt = 0;

    // Reads from `read` on take the looped bytes from `at`, with up to
    // `drops` odd-length drops of 1 to 3 bytes after a read.
    bool walk(size_t read, size_t at, uint64_t drops) {
        if (read == reads.size()) {
            furthestRead = read;
            furthestAt = at;
            return mayStop || at == looped.size();
        }
        if (dead.contains({read, at, drops})) {
            return false;
        }
        if (read >= furthestRead) {
            furthestRead = read;
            furthestAt = at;
        }
        const std::vector<uint8_t>& bytes = reads[read]->bytes;
        if (readMatches(bytes, looped, at, highCables)) {
            const size_t next = at + bytes.size();
            if (walk(read + 1, next, drops)) {
                return true;
            }
            for (size_t d = 1; d <= 3 && drops > 0 && next + d <= looped.size(); ++d) {
                if (walk(read + 1, next + d, drops - 1)) {
                    return true;
                }
            }
        }
        dead.insert({read, at, drops});
        return false;
    }
};

bool sameEvent(const sim::CapturedEvent& got, const ExpectedEvent& want) {
    return got.bytes == want.bytes && got.channelGroup == want.channelGroup;
}

std::string eventText(const std::vector<uint8_t>& bytes, uint16_t group) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += text.empty() ? "" : " ";
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text + " group " + std::to_string(group);
}

} // namespace

std::optional<std::vector<ExpectedEvent>> decodePlainPackets(std::span<const Packet> packets) {
    PlainDecoder decoder;
    std::vector<ExpectedEvent> events;
    for (const Packet& packet : packets) {
        if (!decoder.feed(packet, events)) {
            return std::nullopt;
        }
    }
    return events;
}

std::optional<std::string> checkLoopbackWire(std::span<const sim::UrbRecord> urbs, const FaultHits& hits,
                                             uint64_t settled100ns) {
    std::vector<uint8_t> looped;
    std::vector<const sim::UrbRecord*> reads;
    for (const sim::UrbRecord& record : urbs) {
        if (record.time100ns > settled100ns || !NT_SUCCESS(record.status)) {
            continue;
        }
        if (isBulk(record, sim::UsbRequestKind::BulkOut)) {
            looped.insert(looped.end(), record.bytes.begin(), record.bytes.end());
        } else if (isBulk(record, sim::UsbRequestKind::BulkIn)) {
            reads.push_back(&record);
        }
    }
    const auto odd = hits.find("BulkIn.OddLength");
    WireWalk walk{reads, looped, fired(hits, "BulkIn.HighCables"), inputMayStop(urbs, hits), {}, 0, 0};
    if (walk.walk(0, 0, odd == hits.end() ? 0 : odd->second)) {
        return std::nullopt;
    }
    return "the IN reads take the bytes the OUT transfers looped back, in order and each once, only through read " +
           std::to_string(walk.furthestRead) + " of " + std::to_string(reads.size()) + ", to byte " +
           std::to_string(walk.furthestAt) + " of " + std::to_string(looped.size()) +
           ": the next read holds other bytes, or the rest was never read";
}

CaptureCheck checkCaptureStream(std::span<const sim::UrbRecord> urbs, const FaultHits& hits,
                                const CaptureStreamView& stream) {
    // The driver delivers reads in the order it submitted them (the bus's
    // request numbers), each once every read before it is over.
    std::vector<const sim::UrbRecord*> reads;
    for (const sim::UrbRecord& record : urbs) {
        if (isBulk(record, sim::UsbRequestKind::BulkIn)) {
            reads.push_back(&record);
        }
    }
    std::sort(reads.begin(), reads.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    size_t before = 0; // reads surely delivered before the close began
    size_t byEnd = 0;  // reads perhaps delivered before it was over
    uint64_t deliveredAt = 0;
    for (size_t n = 0; n < reads.size(); ++n) {
        deliveredAt = std::max(deliveredAt, reads[n]->time100ns);
        before = deliveredAt < stream.closeFrom100ns ? n + 1 : before;
        byEnd = deliveredAt <= stream.closeTo100ns ? n + 1 : byEnd;
    }
    if (inputMayStop(urbs, hits) || !stream.notifies) {
        before = 0; // a read never answered holds back those behind it
    }
    const uint8_t cable = uint8_t(stream.port - 1);
    PlainDecoder decoder;
    std::vector<ExpectedEvent> expected;
    std::vector<size_t> eventsAfter{0}; // events of the first n reads
    for (size_t n = 0; n < byEnd; ++n) {
        const sim::UrbRecord& read = *reads[n];
        if (NT_SUCCESS(read.status)) {
            for (size_t at = 0; at + 4 <= read.bytes.size(); at += 4) {
                const Packet packet{read.bytes[at], read.bytes[at + 1], read.bytes[at + 2], read.bytes[at + 3]};
                if ((packet[0] >> 4) == cable && !decoder.feed(packet, expected)) {
                    return {};
                }
            }
        }
        eventsAfter.push_back(expected.size());
    }
    const std::vector<sim::CapturedEvent>& received = stream.received;
    if (stream.allocatorRefused) {
        // Events lost for want of an event, and the packets a full queue
        // could not take meanwhile: what came is in order, once each.
        size_t next = 0;
        for (size_t i = 0; i < received.size(); ++i) {
            while (next < expected.size() && !sameEvent(received[i], expected[next])) {
                ++next;
            }
            if (next == expected.size()) {
                return {CaptureVerdict::Mismatch, "event " + std::to_string(i) + " of " +
                                                      std::to_string(received.size()) + " (" +
                                                      eventText(received[i].bytes, received[i].channelGroup) +
                                                      ") is not among the events its cable carried after those before it"};
            }
            ++next;
        }
        return {CaptureVerdict::Match, {}};
    }
    size_t same = 0;
    while (same < received.size() && same < expected.size() && sameEvent(received[same], expected[same])) {
        ++same;
    }
    const bool sizeAllowed = std::find(eventsAfter.begin() + long(before), eventsAfter.end(), received.size()) !=
                             eventsAfter.end();
    if (same == received.size() && sizeAllowed) {
        return {CaptureVerdict::Match, {}};
    }
    std::string why = "port " + std::to_string(stream.port) + " captured " + std::to_string(received.size()) +
                      " events, the reads delivered before its close carry " + std::to_string(eventsAfter[before]);
    if (eventsAfter[before] != expected.size()) {
        why += " to " + std::to_string(expected.size());
    }
    if (same < received.size()) {
        why += ", first difference at event " + std::to_string(same) + ": " +
               eventText(received[same].bytes, received[same].channelGroup) +
               (same < expected.size() ? ", expected " + eventText(expected[same].bytes, expected[same].channelGroup)
                                       : std::string(", expected none"));
    }
    return {CaptureVerdict::Mismatch, why};
}

} // namespace txq7sim
