// The txq7sim command line, run as a program: every bad input (a missing,
// empty or malformed file, a directory given as a file, a MIDI file cut short,
// lying about its lengths or lasting over a day, a device file that is not
// hex or a dump that is cut short, options out of range, unknown or in
// conflict) ends with exactly one line on stderr and a non-zero exit;
// --help documents every subcommand; probe --descriptors rebuilds a dump.
// The plans the commands prepare are checked in-process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ToolProcess.h"
#include "commands/CommandLine.h"
#include "commands/Commands.h"
#include "formats/FileBytes.h"
#include "formats/Smf.h"
#include "machine/DefaultDevice.h"

namespace txq7sim {
namespace {

// The build passes TXQ7_TEST_DATA_DIR as a string literal macro. Paths below append "/..." to it,
// so it needs no trailing slash.
const std::string kDataDir = TXQ7_TEST_DATA_DIR;

// A MIDI file written byte by byte, for files the writer would never make:
// the header chunk (length 6 unless given) and one track chunk whose length
// is its body's.
std::vector<uint8_t> rawSmf(uint16_t format, uint16_t tracks, uint16_t division, std::vector<uint8_t> body,
                            uint32_t headerBytes = 6) {
    // MIDI files store numbers with the high byte first. The shifts 24, 16, 8 and 0 turn a length
    // of 12 into 00 00 00 0C.
    auto be32 = [](std::vector<uint8_t>& out, uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
    };
    std::vector<uint8_t> file{'M', 'T', 'h', 'd'};
    be32(file, headerBytes);
    for (uint16_t value : {format, tracks, division}) {
        file.push_back(uint8_t(value >> 8));
        file.push_back(uint8_t(value));
    }
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    // The track length matches the body, even a malformed one. A reader thus finds the chunk
    // complete and has to detect the fault in the events themselves.
    be32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Each test gets its own freshly written set of good and broken input files, so a run that changes
// a file can't affect the next test. Tests either start the program through run() and look at its
// status, out and err, or call the option and plan functions directly on the same files.
class TxqSimCommandLine : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders. Tests within one process reuse the name one after another, which works because
        // TearDown removes the folder.
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-cli-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
        std::string error;
        Smf song;
        song.format = 1;
        song.division = 96;
        // Two tracks with one note each, the second at tick 96, which is one quarter note at this
        // division. Each track body comes to 8 bytes: a one-byte delta, a three-byte note-on and
        // the four-byte end of track. With 14 bytes of header and 8 before each body, the second
        // chunk starts at 0x1E and the file is 46 bytes long. The messages for cut.mid and
        // lying.mid and the plan test below depend on these numbers.
        song.tracks = {SmfTrack{{{0, 0, SmfEventKind::Channel, 0, {0x90, 0x3C, 0x64}}}},
                       SmfTrack{{{96, 0, SmfEventKind::Channel, 0, {0x91, 0x40, 0x64}}}}};
        mSong = writeSmf(song);
        write("song.mid", mSong);
        // Dropping 5 bytes leaves 3 of the second track's 8, which is the "says 8 bytes but the
        // file holds 3" expected below.
        write("cut.mid", std::vector<uint8_t>(mSong.begin(), mSong.end() - 5));
        std::vector<uint8_t> lying = mSong;
        // Bytes 18 to 21 hold that length, high byte first, so changing byte 21 turns 8 into 127,
        // while just 24 bytes follow in the file.
        lying[21] = 0x7F; // the first track's length
        write("lying.mid", lying);
        // A well-formed track: note-on at tick 0, note-off 0x60 (96) ticks later, end of track.
        // The files built from it are wrong in their header alone, so the error must come from the
        // header check.
        const std::vector<uint8_t> note{0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
        write("empty.mid", {});
        write("hugeheader.mid", rawSmf(0, 1, 96, note, 0xFFFFFFFF));
        // The header claims 2 bytes although the 6 bytes of its three values are still there.
        write("shortheader.mid", rawSmf(0, 1, 96, note, 2));
        write("moretracks.mid", rawSmf(1, 5, 96, note));
        write("division0.mid", rawSmf(0, 1, 0, note));
        write("format2.mid", rawSmf(2, 1, 96, note));
        // The first four bytes have the top bit set, which means another byte follows, so the
        // delta time would need five bytes. The format allows four.
        write("longvlq.mid", rawSmf(0, 1, 96, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C, 0x64}));
        // The length 8F FF FF 7F carries seven bits per byte: 0x0F, 0x7F, 0x7F, 0x7F, together
        // 33554431. It is a legal four-byte quantity, so the fault to report is that the track
        // ends long before the text does.
        write("hugemeta.mid", rawSmf(0, 1, 96, {0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F}));
        write("hugesysex.mid", rawSmf(0, 1, 96, {0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F, 0x01}));
        // After the delta time comes a data byte, 0x3C, with no earlier status byte in the track
        // that it could belong to.
        write("norunning.mid", rawSmf(0, 1, 96, {0x00, 0x3C, 0x64}));
        // A note-on needs two data bytes and the chunk ends after the first.
        write("cutevent.mid", rawSmf(0, 1, 96, {0x00, 0x90, 0x3C}));
        // The slowest tempo at one tick per quarter note, then a rest of 2^28 - 1 ticks.
        write("longsong.mid", rawSmf(0, 1, 1, {0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
                                              0x90, 0x3C, 0x64}));
        // A note-on followed by 3C 00 under running status: the same note at velocity 0, which
        // counts as a note-off. The plan test expects two events from these five bytes.
        write("raw.bin", {0x90, 0x3C, 0x64, 0x3C, 0x00});
        write("empty.bin", {});
        write("empty.desc", {});
        // The last byte has a single digit, so the line holds five hex digits.
        writeText("odd.desc", "device: 12 01 0\nconfig: 09 02\n");
        writeText("twice.desc", "device: 12 01\ndevice: 12 01\nconfig: 09 02\n");
        writeText("nopackets.txt", "# only a comment\n\n");
        writeText("longpacket.txt", "09903c6400\n");
        // Plain text that serves two cases: it is given to play once as a song and once as a
        // device file.
        writeText("notes.txt", "this is not a descriptor file\n");
        writeText("nothex.desc", "device: 12 01 zz\nconfig: 09 02\n");
        std::string dump = readText(kDataDir + "/lsusb/midi-1x1.lsusb");
        // The cut falls just before the first endpoint descriptor, so the configuration is shorter
        // than its wTotalLength. The dump must contain this exact heading with its indent: if
        // find() returned npos, substr() would keep the whole dump and nothing would be cut.
        writeText("cut.lsusb", dump.substr(0, dump.find("      Endpoint Descriptor:")));
        writeText("packets.txt", "09903c64\n");
        writeText("badpackets.txt", "09903c64\n0990\n");
        // The numbers are the bus and device address of the sender. The --match cases rely on
        // them: 3:2 and 2 find nothing, and the message lists "bus 3 device 5" as the one that did
        // send data.
        mCapture = oneNoteCapture(3, 5);
        write("capture.pcap", mCapture);
    }

    // Removes what the runs left in the folder along with the input files.
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string path(const char* name) const { return (mDir / name).string(); }

    // ASSERT_TRUE needs a void function and returns from this helper alone, not from its caller.
    // When it fails inside SetUp, the remaining files are still attempted, but gtest then skips
    // the test body.
    void write(const char* name, const std::vector<uint8_t>& bytes) {
        std::string error;
        ASSERT_TRUE(writeFileBytes(path(name), bytes, error)) << error;
    }
    void writeText(const char* name, const std::string& text) {
        std::string error;
        ASSERT_TRUE(writeFileText(path(name), text, error)) << error;
    }

    Outcome run(const std::vector<std::string>& arguments) const { return runTool(arguments, mDir); }

    std::filesystem::path mDir;
    std::vector<uint8_t> mSong;
    // The bytes of capture.pcap as written, kept to show after the refused runs that the file is
    // unchanged.
    std::vector<uint8_t> mCapture;
};

TEST_F(TxqSimCommandLine, BadInputsEndInOneLineOnStderrAndANonZeroExit) {
    struct Case {
        // The words after the program name, with the subcommand first.
        std::vector<std::string> arguments;
        // A part of the expected line, not the whole of it. Most cases leave out the folder, which
        // differs from run to run.
        std::string message;
    };
    // SetUp never writes this file.
    const std::string missing = path("missing.mid");
    // To add a case, give the arguments and enough of the message to tell this error from its
    // neighbours. A case that needs a broken file also needs that file written in SetUp. Several
    // values sit right at a limit: ports 0 and 9 around the range 1 to 8, channel 17, address 128,
    // and a seed of 18446744073709551616, one more than 64 bits can hold.
    const Case cases[] = {
        {{"frob"}, "unknown command 'frob'"},
        {{"play", missing}, missing + ": No such file or directory"},
        {{"play", path("cut.mid")}, "cut.mid: chunk at 0x1e says 8 bytes but the file holds 3"},
        {{"play", path("lying.mid")}, "lying.mid: chunk at 0xe says"},
        {{"play", path("notes.txt")}, "notes.txt: not a MIDI file"},
        {{"play", mDir.string()}, ": is a directory"},
        {{"play", path("empty.mid")}, "empty.mid: not a MIDI file (no MThd header)"},
        {{"play", path("hugeheader.mid")}, "hugeheader.mid: MThd header says 4294967295 bytes"},
        {{"play", path("shortheader.mid")}, "shortheader.mid: MThd header says 2 bytes"},
        {{"play", path("moretracks.mid")}, "moretracks.mid: header names 5 tracks but the file holds 1"},
        {{"play", path("division0.mid")}, "division0.mid: division of 0 ticks per quarter note"},
        {{"play", path("format2.mid")}, "format2.mid: format 2 MIDI files are not supported"},
        {{"play", path("longvlq.mid")}, "longvlq.mid: track 1: variable-length quantity at 0x16 is longer than 4 bytes"},
        {{"play", path("hugemeta.mid")}, "hugemeta.mid: track 1: meta event at 0x17 says 33554431 bytes"},
        {{"play", path("hugesysex.mid")}, "hugesysex.mid: track 1: SysEx event at 0x17 says 33554431 bytes"},
        {{"play", path("norunning.mid")}, "norunning.mid: track 1: data byte 0x3C at 0x17 without a running status"},
        {{"play", path("cutevent.mid")}, "cutevent.mid: track 1: message at 0x17 runs past the end of its chunk"},
        {{"play", path("longsong.mid")}, "longsong.mid: the song lasts longer than 24 hours"},
        {{"play", "--raw", mDir.string()}, ": is a directory"},
        {{"play", "--device", mDir.string()}, ": is a directory"},
        {{"play", "--device", path("empty.desc")}, "no 'device:' line"},
        {{"play", "--device", path("odd.desc")}, "odd.desc: line 1: odd number of hex digits"},
        {{"play", "--device", path("twice.desc")}, "twice.desc: line 2: 'device' given twice"},
        {{"play", "--port"}, "--port: 1 required"},
        {{"play", "--map", "track:1=9"}, "--map track:1=9: port must be 1 to 8"},
        {{"play", "--map", "channel:17=1"}, "--map channel:17=1: channel must be 1 to 16"},
        {{"play", path("song.mid"), path("song.mid")}, "The following argument was not expected"},
        {{"play", ""}, "FILE: empty file name"},
        {{"play", "--raw", ""}, "--raw: empty file name"},
        {{"play", "--device", ""}, "--device: empty file name"},
        {{"play", "--pcap", ""}, "--pcap: empty file name"},
        {{"play", "--events", ""}, "--events: empty file name"},
        {{"probe", ""}, "DEVICE-FILE: empty file name"},
        {{"inject", "--packets", ""}, "--packets: empty file name"},
        {{"play", path("song.mid"), "--raw", path("raw.bin")}, "not both"},
        {{"play", "--raw", path("raw.bin"), "--map", "channel:1=2"}, "--map needs a MIDI file"},
        {{"play", "--raw", path("empty.bin")}, "empty.bin: no MIDI bytes"},
        {{"play", "--port", "9"}, "--port: Value 9 not in range"},
        {{"play", "--port", "0"}, "--port: Value 0 not in range"},
        {{"play", "--port", "two"}, "--port"},
        {{"play", "--model", "tape"}, "--model: tape not in {loopback,din,ideal}"},
        {{"play", path("song.mid"), "--map", "track:3=1"}, "the song has 2 tracks"},
        {{"play", path("song.mid"), "--map", "voice:1=1"}, "expected track:N=PORT or channel:N=PORT"},
        {{"play", "--device", path("nothex.desc")}, "nothex.desc: line 1: not a hex byte: 'zz'"},
        {{"play", "--device", path("notes.txt")}, "notes.txt: line 1: expected 'device:' or 'config:'"},
        {{"play", "--device", path("cut.lsusb")}, "cut.lsusb: line 17: wTotalLength says 101 bytes"},
        {{"play", "--pcap", path("no/such/folder/x.pcap")}, "does not exist"},
        {{"play", "--record", mDir.string()}, "is a directory"},
        {{"play", "--pcap-format", "pcapng"}, "--pcap-format: pcapng not in"},
        {{"play", "--bogus"}, "The following argument was not expected: --bogus"},
        {{"probe"}, "DEVICE-FILE is required"},
        {{"probe", path("cut.lsusb")}, "wTotalLength says"},
        {{"probe", missing}, "No such file or directory"},
        {{"probe", mDir.string()}, ": is a directory"},
        {{"probe", "--bogus", path("song.mid")}, "The following argument was not expected: --bogus"},
        {{"probe", "--match", "7c0a", kDataDir + "/lsusb/whole-machine.lsusb"}, "--match '7c0a' is not VID:PID"},
        {{"probe", "--match", "7c0a:ffff", kDataDir + "/lsusb/whole-machine.lsusb"},
         "whole-machine.lsusb: the dump holds 3 devices and none is 7c0a:ffff"},
        {{"play", "--match", "7c0a:0b01"}, "--match chooses a device of a device file; give one with --device"},
        {{"inject"}, "--packets or --pcap is required"},
        // --pcap once named the run's own capture: with --packets it is
        // refused, the capture it names neither replayed nor overwritten.
        {{"inject", "--packets", path("packets.txt"), "--pcap", path("capture.pcap")},
         "--pcap reads a capture to replay and --pcap-out writes the run's capture"},
        {{"inject", "--packets", path("packets.txt"), "--pcap", path("new.pcap"), "--fast"},
         "--pcap reads a capture to replay and --pcap-out writes the run's capture"},
        {{"inject", "--pcap", path("capture.pcap"), "--pcap-out", path("capture.pcap")},
         "--pcap-out names the capture --pcap reads"},
        {{"inject", "--packets", path("packets.txt"), "--pcap-out", path("no/such/folder/x.pcap")}, "does not exist"},
        {{"inject", "--pcap-out", ""}, "--pcap-out: empty file name"},
        {{"inject", "--pcap", path("packets.txt")}, "packets.txt: not a capture file: no pcap or pcapng magic"},
        {{"inject", "--replay", path("capture.pcap")}, "--replay (see txq7sim inject --help)"},
        // --match: BUS:ADDRESS or ADDRESS (decimal) is the capture's device,
        // VID:PID (four hex digits each) a device of the --device dump.
        {{"inject", "--pcap", path("capture.pcap"), "--match", "3:2"},
         "capture.pcap: no completed bulk IN transfer with data of bus 3 device 2 in the capture; devices that sent "
         "some: bus 3 device 5"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "2"}, "no completed bulk IN transfer with data of device 2"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "582:12"}, "data of bus 582 device 12"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "7c0a:0b01"},
         "--match chooses a device of a device file; give one with --device"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "7c0a:ffff", "--device",
          kDataDir + "/lsusb/whole-machine.lsusb"},
         "whole-machine.lsusb: the dump holds 3 devices and none is 7c0a:ffff"},
        {{"inject", "--packets", path("packets.txt"), "--match", "5"},
         "--match '5' chooses a device of a capture to replay; give one with --pcap"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "1:x"},
         "--match '1:x' is neither VID:PID in hex (four digits each, for example 0582:0012) nor ADDRESS or "
         "BUS:ADDRESS in decimal (address 1-127, for example 3:2)"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "128"}, "--match '128' is neither VID:PID"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "0"}, "--match '0' is neither VID:PID"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "1000:5"}, "--match '1000:5' is neither VID:PID"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "7c0a:b01"}, "--match '7c0a:b01' is neither VID:PID"},
        {{"inject", "--pcap", path("capture.pcap"), "--match", "7c0g:0b01"}, "--match '7c0g:0b01' is neither VID:PID"},
        {{"inject", "--bogus"}, "The following argument was not expected: --bogus"},
        {{"inject", "--packets", path("badpackets.txt")}, "badpackets.txt: line 2: '0990' is not a packet"},
        {{"inject", "--packets", path("packets.txt"), "--device", path("nothex.desc")}, "not a hex byte"},
        {{"inject", "--packets", mDir.string()}, ": is a directory"},
        {{"inject", "--packets", path("empty.bin")}, "empty.bin: no packets"},
        {{"inject", "--packets", path("nopackets.txt")}, "nopackets.txt: no packets"},
        {{"inject", "--packets", path("longpacket.txt")}, "line 1: '09903c6400' is not a packet of 8 hex digits"},
        {{"soak"}, "--seed is required"},
        {{"soak", "--sed", "1"}, "The following argument was not expected: --sed"},
        {{"soak", "--seed", "x"}, "--seed x: expected a number"},
        {{"soak", "--seed", "-1"}, "--seed -1: expected a number"},
        {{"soak", "--seed", "18446744073709551616"}, "expected a number from 0 to 18446744073709551615"},
        {{"soak", "--seed", "1", "--runs", "0"}, "--runs: Value 0 not in range"},
    };
    for (const Case& c : cases) {
        // The loop runs the program many times, so the trace shows which command line failed.
        std::string line;
        for (const std::string& argument : c.arguments) {
            line += argument + " ";
        }
        SCOPED_TRACE(line);
        Outcome outcome = run(c.arguments);
        // The checks are EXPECT, so one failing case doesn't hide the ones after it. The exact
        // status also tells a refusal from a crash or from kExitNotAvailable.
        EXPECT_EQ(outcome.status, kExitBadInput);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        // One newline means one line, and it rules out a usage text printed after the error.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("txq7sim")) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    // No refused run wrote a capture over its input or where --pcap pointed.
    std::vector<uint8_t> capture;
    std::string error;
    ASSERT_TRUE(readFileBytes(path("capture.pcap"), capture, error)) << error;
    EXPECT_EQ(capture, mCapture);
    // This is the file named by the case that gives --packets, --pcap and --fast together. Had
    // --pcap been taken as an output, it would exist now.
    EXPECT_FALSE(std::filesystem::exists(path("new.pcap")));
}

TEST_F(TxqSimCommandLine, BadInputIsQuotedBoundedAndEscapedInItsLine) {
    // A 5,000,000-character bad line, raw bytes and a NUL in the input: the
    // line on stderr quotes at most 60 characters, escapes what is not
    // printable ASCII, and keeps what follows the quote.
    const std::string huge(5'000'000, 'z');
    // Linux limits a single argument to 128 KiB with 4 KiB pages, so the 5,000,000-character text
    // can reach the program through a file but not as an argument.
    const std::string longArgument(100'000, 'z'); // what one word of a command line may hold
    writeText("hugeline.txt", "09903c64\n" + huge + "\n");
    // The NUL is added as a string of its own because a literal converted from a char pointer
    // would end there. ESC [2J is the terminal sequence that clears the screen, which an unescaped
    // quote would carry out.
    writeText("rawbytes.txt", std::string("09903c64\n0990") + "\x01\xff\x1b[2J" + std::string(1, '\0') + "zz\n");
    writeText("hugekey.desc", huge + ": 12\nconfig: 09\n");
    // The explicit length 12 keeps the text beyond the embedded NUL and must be updated if the
    // literal changes. Without it the string would stop after "dev".
    writeText("nulkey.desc", std::string("dev\0ice: 12\n", 12) + "config: 09\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The limit of 60 counts characters of the quoted word, dashes included: the unknown option
    // shows "--" and 58 z's, the others 60 z's. The text after the "..." is part of the expected
    // messages, so shortening the line as a whole instead of the quote would fail here.
    const Case cases[] = {
        {{"inject", "--packets", path("hugeline.txt")},
         "line 2: '" + std::string(60, 'z') + "...' is not a packet of 8 hex digits"},
        {{"inject", "--packets", path("rawbytes.txt")},
         "line 2: '0990\\x01\\xFF\\x1B[2J\\x00zz' is not a packet of 8 hex digits"},
        {{"play", "--device", path("hugekey.desc")}, "line 1: unknown key '" + std::string(60, 'z') + "...'"},
        {{"play", "--device", path("nulkey.desc")}, "line 1: unknown key 'dev\\x00ice'"},
        {{"play", "--map", longArgument}, "--map " + std::string(60, 'z') + "...: expected track:N=PORT"},
        {{"play", "--model", longArgument}, "--model: " + std::string(60, 'z') + "... not in"},
        {{"play", "--" + longArgument}, "The following argument was not expected: --" + std::string(58, 'z') + "..."},
    };
    for (const Case& c : cases) {
        // The trace is cut to 80 characters, and the printed error below to 400, so that a failure
        // doesn't flood the log with the long inputs. Each case needs at least two arguments for
        // this line.
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1].substr(0, 80));
        Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, kExitBadInput);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err.substr(0, 400);
        // The message also names the input file by its full path, whose length depends on the
        // temporary folder, so the folder's length is added to the bound.
        EXPECT_LT(outcome.err.size(), 400u + mDir.string().size());
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
        // The range stops before the last character, the newline. A byte of 0x80 or more fails the
        // test whether char is signed or not: as a negative value it is below 0x20, otherwise it
        // is above 0x7E.
        EXPECT_TRUE(std::all_of(outcome.err.begin(), outcome.err.end() - 1,
                                [](char c) { return c >= 0x20 && c < 0x7F; }));
    }
}

TEST_F(TxqSimCommandLine, HelpDocumentsEverySubcommandAndItsOptions) {
    Outcome outcome = run({"--help"});
    EXPECT_EQ(outcome.status, 0);
    // The list is kept by hand and searched in the top-level help, so a new subcommand or option
    // is checked once it is added here.
    for (const char* text : {"probe", "play", "inject", "soak", "demo", "--json", "--raw", "--map", "--port",
                             "--device", "--model", "--fast", "--pcap-format", "--record", "--events", "--packets",
                             "--seed", "--runs"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    }
    Outcome play = run({"play", "--help"});
    EXPECT_EQ(play.status, 0);
    EXPECT_NE(play.out.find("Usage: txq7sim play"), std::string::npos) << play.out;
}

TEST_F(TxqSimCommandLine, ProbeRebuildsALsusbDumpIntoItsDescriptorFile) {
    Outcome outcome = run({"probe", "--descriptors", kDataDir + "/lsusb/midi-1x1.lsusb"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The expected text is midi-1x1.desc loaded and formatted again, so comments and spacing in
    // that file don't matter. The lambda lets the load happen inside the comparison. It uses
    // EXPECT_TRUE because ASSERT_TRUE returns without a value, which a lambda that returns
    // descriptors can't do.
    EXPECT_EQ(outcome.out, formatDescriptorFile([&] {
                  DeviceDescriptors descriptors;
                  std::string error;
                  EXPECT_TRUE(loadDeviceFile(kDataDir + "/midi-1x1.desc", descriptors, error)) << error;
                  return descriptors;
              }()));
}

TEST_F(TxqSimCommandLine, ProbeTakesTheMidiDeviceOfAWholeMachineAndWarnsOfPlacesKept) {
    const std::string machine = kDataDir + "/lsusb/whole-machine.lsusb";
    // The dump holds three devices. Without --match the program has to pick the MIDI device by
    // itself, and the result must equal that of naming it by VID:PID.
    Outcome chosen = run({"probe", "--descriptors", machine});
    Outcome matched = run({"probe", "--descriptors", "--match", "7c0a:0b01", machine});
    for (const Outcome& outcome : {chosen, matched}) {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        // This compares the file's own text, so whole-machine.desc must be laid out exactly as
        // probe prints it. Whatever stands before its first "device:" is skipped.
        EXPECT_EQ(outcome.out, readText(kDataDir + "/lsusb/whole-machine.desc").substr(
                                   readText(kDataDir + "/lsusb/whole-machine.desc").find("device:")));
    }
    std::string dump = readText(machine);
    // Replaces the first bClockID with a text of the same 8 characters, so the columns of the dump
    // stay where they were and just the field's name is lost. One descriptor is affected, which
    // gives the "1 descriptor" in the warning. If the dump no longer held that name, replace()
    // would throw.
    dump.replace(dump.find("bClockID"), 8, " ClockID");
    writeText("unnamed-field.lsusb", dump);
    Outcome kept = run({"probe", "--descriptors", path("unnamed-field.lsusb")});
    // A descriptor that can't be rebuilt outside the MIDI function costs a warning, not the run:
    // the status stays 0.
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(kept.err.starts_with("txq7sim probe: warning: " + path("unnamed-field.lsusb") +
                                     ": 1 descriptor outside the MIDI function could not be rebuilt"))
        << kept.err;
    EXPECT_EQ(std::count(kept.err.begin(), kept.err.end(), '\n'), 1) << kept.err;
}

TEST_F(TxqSimCommandLine, ValidInputsRunOrSayOnOneLineThatTheyNeedTheDriver) {
    // The first list spells out its type because the loop deduces the element type from it; bare
    // braces give nothing to deduce from. The seed is the largest 64-bit value, the highest one
    // the program accepts.
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"probe", kDataDir + "/midi-2in-3out.desc"},
          {"inject", "--packets", path("packets.txt")}, {"soak", "--seed", "18446744073709551615", "--runs", "3"}}) {
        SCOPED_TRACE(arguments[0]);
        Outcome outcome = run(arguments);
        if (outcome.status == 0) {
            // This build has the driver: the run went through, quietly.
            EXPECT_EQ(outcome.err, "");
            continue;
        }
        // Without the driver the status must differ from kExitBadInput, since the input was fine.
        EXPECT_EQ(outcome.status, kExitNotAvailable);
        EXPECT_NE(outcome.err.find("needs the driver"), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
}

TEST_F(TxqSimCommandLine, DemoStillRuns) {
    EXPECT_EQ(run({"demo"}).status, 0);
}

// Each --map takes one rule, so a FILE given after the options is still the
// song and not a rule.
TEST_F(TxqSimCommandLine, EachMapTakesOneRuleAndTheFileAfterItIsTheSong) {
    PlayOptions options;
    CLI::App app;
    definePlayOptions(app, options);
    // The first word stands where the program name goes, and parse() skips it. The app here holds
    // the play options directly, with no subcommand to select.
    std::vector<std::string> words{"play", "--map", "track:2=2", "--map", "channel:1=3", "song.mid"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        // The pointers refer to the strings in words, which must stay unchanged until parse()
        // returns.
        argv.push_back(word.data());
    }
    // CLI11 reports a parse error by throwing, so a --map that swallowed the wrong words could
    // show up here or in the two checks below.
    ASSERT_NO_THROW(app.parse(int(argv.size()), argv.data()));
    EXPECT_EQ(options.mapRules, (std::vector<std::string>{"track:2=2", "channel:1=3"}));
    EXPECT_EQ(options.songFile, "song.mid");
}

TEST_F(TxqSimCommandLine, PlayPlansFollowTheOptions) {
    // The same plan goes through three calls. The event counts after the second and third would be
    // too high if preparePlay added to the events of the call before.
    PlayPlan plan;
    std::string error;
    ASSERT_TRUE(preparePlay(PlayOptions{}, plan, error)) << error;
    EXPECT_EQ(plan.songName, "the demo song");
    EXPECT_FALSE(plan.realTime); // the built-in default runs on virtual time
    EXPECT_EQ(plan.highestPort, 2u);
    EXPECT_EQ(plan.device, defaultDevice());
    EXPECT_EQ(plan.model, DeviceModel::Loopback);

    PlayOptions song;
    song.songFile = path("song.mid");
    // Tracks are counted from 1, so the rule sends the song's second track, the note at tick 96,
    // to port 3.
    song.mapRules = {"track:2=3"};
    song.model = "din";
    song.pcapFile = path("out.pcap");
    song.pcapFormat = "usbpcap";
    ASSERT_TRUE(preparePlay(song, plan, error)) << error;
    EXPECT_TRUE(plan.realTime); // a file without --fast plays in real time
    EXPECT_EQ(plan.model, DeviceModel::Din);
    EXPECT_EQ(plan.outputs.pcapFormat, CaptureFormat::Usbpcap);
    // Must be an ASSERT, because the next lines index the second event.
    ASSERT_EQ(plan.events.size(), 2u);
    EXPECT_EQ(plan.events[1].port, 3u);
    // Tick 96 at 96 ticks per quarter note is one quarter. The song sets no tempo, so the MIDI
    // default of 500000 microseconds per quarter applies, which gives half a second.
    EXPECT_EQ(plan.events[1].timeNs, 500'000'000);
    EXPECT_EQ(plan.highestPort, 3u);

    PlayOptions raw;
    raw.rawFile = path("raw.bin");
    raw.port = 2;
    raw.fast = true;
    ASSERT_TRUE(preparePlay(raw, plan, error)) << error;
    ASSERT_EQ(plan.events.size(), 2u); // the note and its running-status note-off
    // The bytes stay as they were in the file: the plan doesn't put the running status 0x90 back
    // in front of them.
    EXPECT_EQ(plan.events[1].copyBytes(), (std::vector<uint8_t>{0x3C, 0x00}));
    EXPECT_EQ(plan.events[1].port, 2u);
    EXPECT_FALSE(plan.realTime);
}

// Ties the built-in device to class-2x2.desc: a change to one needs the same change in the other.
// It needs no temporary files, so it does without the fixture.
TEST(DefaultDevice, IsTheClassCompliantTwoByTwoTestDevice) {
    DeviceDescriptors fromFile;
    std::string error;
    ASSERT_TRUE(loadDeviceFile(kDataDir + "/lsusb/class-2x2.desc", fromFile, error)) << error;
    EXPECT_EQ(defaultDevice(), fromFile);
}

} // namespace
} // namespace txq7sim
