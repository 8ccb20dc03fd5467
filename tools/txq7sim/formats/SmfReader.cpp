// The Standard MIDI File reader. Every length in the file is outside input:
// each read is checked against the bytes that remain of its chunk, so a file
// that lies stops the reader with a message and never makes it read past the
// end, allocate what the file merely claims, or loop.
#include <cstdio>

#include "ToolLimits.h"
#include "formats/Smf.h"

namespace txq7sim {

namespace {

std::string hexOffset(size_t offset) {
    // A 64-bit offset takes at most 19 characters here: the prefix, 16 digits and the terminating
    // zero.
    char text[24];
    std::snprintf(text, sizeof text, "0x%zx", offset);
    return text;
}

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// A cursor over [mBegin, mEnd) of the file; offsets in messages are file offsets.
class Cursor {
public:
    // Needs begin <= end <= the file's size and does not check it; readSmf compares the chunk's
    // length with the file before it makes a reader.
    Cursor(std::span<const uint8_t> file, size_t begin, size_t end)
        : mFile(file), mPos(begin), mEnd(end) {}

    size_t pos() const { return mPos; }
    // Would wrap around if mPos passed mEnd. byte() and take() both stop at mEnd, which keeps that
    // from happening.
    size_t remaining() const { return mEnd - mPos; }
    bool atEnd() const { return mPos >= mEnd; }

    bool byte(uint8_t& value) {
        if (atEnd()) {
            return false;
        }
        value = mFile[mPos++];
        return true;
    }

    // Reads a variable-length quantity; fails on a fifth byte or the chunk's end.
    bool vlq(uint32_t& value, std::string& error) {
        value = 0;
        size_t start = mPos;
        for (uint32_t i = 0; i < kVlqBytesMax; ++i) {
            uint8_t part;
            if (!byte(part)) {
                error = "variable-length quantity at " + hexOffset(start) + " runs past the end of its chunk";
                return false;
            }
            // Each byte adds seven bits, the highest first, and a clear top bit marks the last: 81
            // 48 gives (1 << 7) | 0x48 = 200. Four bytes fill 28 bits, so the value cannot
            // overflow.
            value = (value << 7) | (part & 0x7F);
            if ((part & 0x80) == 0) {
                return true;
            }
        }
        error = "variable-length quantity at " + hexOffset(start) + " is longer than 4 bytes";
        return false;
    }

    bool take(uint32_t count, std::vector<uint8_t>& out) {
        // Tested before anything is copied, so a false length allocates nothing and leaves the
        // position where it was.
        if (count > remaining()) {
            return false;
        }
        // Appends rather than replaces, because a SysEx event already holds its F0.
        out.insert(out.end(), mFile.begin() + mPos, mFile.begin() + mPos + count);
        mPos += count;
        return true;
    }

private:
    // Only a view: the file's bytes have to outlive the cursor.
    std::span<const uint8_t> mFile;
    size_t mPos;
    size_t mEnd;
};

// Does no bounds check of its own, so each caller first makes sure that the file holds these
// bytes. The result has room for four; 01 E0 read as two bytes gives 480.
uint32_t readBigEndian(std::span<const uint8_t> file, size_t at, uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        value = (value << 8) | file[at + i];
    }
    return value;
}

class TrackReader {
public:
    TrackReader(std::span<const uint8_t> file, size_t begin, size_t end, uint32_t& eventCount)
        : mCursor(file, begin, end), mEventCount(eventCount) {}

    // Reads delta time and event in turn until End of Track or the chunk's end. A chunk without
    // End of Track is accepted, and an empty one gives a track with no events.
    bool read(SmfTrack& track, std::string& error) {
        uint64_t tick = 0;
        while (!mCursor.atEnd()) {
            uint32_t delta;
            if (!mCursor.vlq(delta, error)) {
                return false;
            }
            // The delta counts from the event before, so the sum is the absolute tick. It is kept
            // in 64 bits, as many deltas of up to 28 bits can exceed 32.
            tick += delta;
            // The count is shared by all tracks of the file, so splitting events over many tracks
            // does not raise the limit.
            if (++mEventCount > kSmfEventsMax) {
                error = "more than " + std::to_string(kSmfEventsMax) + " events";
                return false;
            }
            SmfEvent event;
            event.tick = tick;
            if (!readEvent(event, error)) {
                return false;
            }
            // Worked out before the event is moved into the track, after which its fields should
            // not be relied on.
            bool end = event.kind == SmfEventKind::Meta && event.metaType == kMetaEndOfTrack;
            track.events.push_back(std::move(event));
            if (end) {
                break; // what follows End of Track in the chunk is not part of the track
            }
        }
        return true;
    }

private:
    bool readEvent(SmfEvent& event, std::string& error) {
        size_t start = mCursor.pos();
        uint8_t first;
        if (!mCursor.byte(first)) {
            error = "event at " + hexOffset(start) + " is missing after its delta time";
            return false;
        }
        // The first byte alone decides the kind. FF has to be tested before the range check below,
        // which would refuse it.
        if (first == 0xFF) {
            mRunningStatus = 0;
            return readMeta(event, start, error);
        }
        if (first == 0xF0 || first == 0xF7) {
            // SysEx and escape events cancel running status.
            mRunningStatus = 0;
            return readSysEx(first, event, start, error);
        }
        // What is left here is F1 to F6 and F8 to FE, which can only stand in a file inside an F7
        // event.
        if (first >= 0xF0) {
            error = "status " + hexByte(first) + " at " + hexOffset(start) + " is not an event a MIDI file can hold";
            return false;
        }
        return readChannel(first, event, start, error);
    }

    bool readChannel(uint8_t first, SmfEvent& event, size_t start, std::string& error) {
        uint8_t status = first;
        // A first byte below 0x80 is not a status but already the first data byte of a message in
        // running status.
        if (first < 0x80) {
            if (mRunningStatus == 0) {
                error = "data byte " + hexByte(first) + " at " + hexOffset(start) + " without a running status";
                return false;
            }
            status = mRunningStatus;
        }
        mRunningStatus = status;
        event.kind = SmfEventKind::Channel;
        event.bytes.push_back(status);
        // After a 90, the bytes 3E 64 become the full message 90 3E 64, so events in memory always
        // carry their status.
        if (first < 0x80) {
            event.bytes.push_back(first);
        }
        // Reads only the data still lacking: one byte fewer when the first was stored above, and
        // none for a one-byte message in running status.
        while (event.bytes.size() < 1 + channelDataBytes(status)) {
            uint8_t data;
            if (!mCursor.byte(data)) {
                error = "message at " + hexOffset(start) + " runs past the end of its chunk";
                return false;
            }
            if (data >= 0x80) {
                error = "message at " + hexOffset(start) + " has status byte " + hexByte(data) + " where data belongs";
                return false;
            }
            event.bytes.push_back(data);
        }
        return true;
    }

    bool readSysEx(uint8_t first, SmfEvent& event, size_t start, std::string& error) {
        uint32_t length;
        if (!mCursor.vlq(length, error)) {
            return false;
        }
        event.kind = first == 0xF0 ? SmfEventKind::SysEx : SmfEventKind::Escape;
        // The F0 belongs to the message on the wire but is not part of the length in the file. An
        // F7 only marks the escape event, so it is not stored.
        if (first == 0xF0) {
            event.bytes.push_back(0xF0);
        }
        if (!mCursor.take(length, event.bytes)) {
            error = "SysEx event at " + hexOffset(start) + " says " + std::to_string(length) +
                    " bytes but its chunk holds " + std::to_string(mCursor.remaining());
            return false;
        }
        return true;
    }

    bool readMeta(SmfEvent& event, size_t start, std::string& error) {
        uint8_t type;
        uint32_t length;
        if (!mCursor.byte(type)) {
            error = "meta event at " + hexOffset(start) + " runs past the end of its chunk";
            return false;
        }
        if (!mCursor.vlq(length, error)) {
            return false;
        }
        event.kind = SmfEventKind::Meta;
        event.metaType = type;
        if (!mCursor.take(length, event.bytes)) {
            error = "meta event at " + hexOffset(start) + " says " + std::to_string(length) +
                    " bytes but its chunk holds " + std::to_string(mCursor.remaining());
            return false;
        }
        // The general length check has passed by now; this one makes sure that a tempo event let
        // through holds exactly three bytes.
        if (type == kMetaTempo && length != 3) {
            error = "tempo event at " + hexOffset(start) + " has " + std::to_string(length) + " bytes, not 3";
            return false;
        }
        return true;
    }

    Cursor mCursor;
    uint32_t& mEventCount;
    // 0 means none, which no real status can be. Each track gets a new reader, so running status
    // does not carry over from one track to the next.
    uint8_t mRunningStatus = 0;
};

struct Header {
    uint16_t format;
    uint16_t tracks;
    uint16_t division;
    size_t end; // the offset after the header chunk
};

bool readHeader(std::span<const uint8_t> file, Header& header, std::string& error) {
    // The size test has to come first, since readBigEndian would read past the end of a shorter
    // file.
    if (file.size() < 4 || readBigEndian(file, 0, 4) != 0x4D546864) { // "MThd"
        error = "not a MIDI file (no MThd header)";
        return false;
    }
    // 8 bytes of chunk type and length, then the 6 bytes of the three fields.
    if (file.size() < 14) {
        error = "MThd header is cut short";
        return false;
    }
    uint32_t length = readBigEndian(file, 4, 4);
    // The file has at least 14 bytes here, so the subtraction cannot wrap. A header longer than 6
    // bytes is accepted, and its extra bytes are skipped through header.end.
    if (length < 6 || length > file.size() - 8) {
        error = "MThd header says " + std::to_string(length) + " bytes, which the file does not hold";
        return false;
    }
    header.format = uint16_t(readBigEndian(file, 8, 2));
    header.tracks = uint16_t(readBigEndian(file, 10, 2));
    header.division = uint16_t(readBigEndian(file, 12, 2));
    header.end = 8 + size_t(length);
    if (header.format > 1) {
        error = "format " + std::to_string(header.format) + " MIDI files are not supported (only 0 and 1)";
        return false;
    }
    if (header.tracks == 0 || (header.format == 0 && header.tracks != 1)) {
        error = "format " + std::to_string(header.format) + " file with " + std::to_string(header.tracks) + " tracks";
        return false;
    }
    if (header.tracks > kSmfTracksMax) {
        error = "header names " + std::to_string(header.tracks) + " tracks; at most " +
                std::to_string(kSmfTracksMax) + " are read";
        return false;
    }
    return true;
}

} // namespace

uint32_t channelDataBytes(uint8_t status) {
    // Drops the channel, so 0xC5 gives 1 and 0x93 gives 2. Every other kind gives 2 as well, so
    // callers have to pass a channel status.
    uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Once the header is good smf is replaced, and a later fault leaves it with the tracks read so
// far, so it should only be used when this returns true.
bool readSmf(std::span<const uint8_t> file, Smf& smf, std::string& error) {
    Header header;
    if (!readHeader(file, header, error)) {
        return false;
    }
    smf = Smf{header.format, header.division, {}};
    uint32_t eventCount = 0;
    size_t at = header.end;
    // Only MTrk chunks count towards the promised number, and whatever follows the last promised
    // track is not read.
    while (smf.tracks.size() < header.tracks) {
        // at never passes the file's size, so the difference cannot wrap, and this test makes the
        // further subtraction of 8 below valid too.
        if (file.size() - at < 8) {
            error = "header names " + std::to_string(header.tracks) + " tracks but the file holds " +
                    std::to_string(smf.tracks.size());
            return false;
        }
        uint32_t type = readBigEndian(file, at, 4);
        uint32_t length = readBigEndian(file, at + 4, 4);
        if (length > file.size() - at - 8) {
            error = "chunk at " + hexOffset(at) + " says " + std::to_string(length) +
                    " bytes but the file holds " + std::to_string(file.size() - at - 8) + " after it";
            return false;
        }
        size_t begin = at + 8;
        // Moves on before the chunk is looked at, so a skipped chunk or bytes after End of Track
        // do not matter. Each pass advances by at least 8 bytes, which ends the loop.
        at = begin + length;
        if (type != 0x4D54726B) { // "MTrk"; other chunks are skipped
            continue;
        }
        SmfTrack track;
        std::string trackError;
        if (!TrackReader(file, begin, at, eventCount).read(track, trackError)) {
            error = "track " + std::to_string(smf.tracks.size() + 1) + ": " + trackError;
            return false;
        }
        smf.tracks.push_back(std::move(track));
    }
    // Has to wait until all tracks are in, because a tempo event in one track sets the times in
    // the others.
    return assignTimes(smf, error);
}

} // namespace txq7sim
