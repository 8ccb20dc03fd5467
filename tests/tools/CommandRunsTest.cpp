// The command runs on a fake simulated machine (a loopback that records what
// it is asked): play sends every event in time order to ports that exist and
// have render pins, refuses ports the device lacks, writes the outputs and
// ends with the report and an exit status that follows the verifier and the
// accounting; inject sends packets in transfers of the IN endpoint's size;
// probe prints what the machine found.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "commands/CommandRuns.h"
#include "formats/FileBytes.h"
#include "report/RunOutputs.h"
#include "machine/DefaultDevice.h"
#include "soak/ReferenceEncoder.h"

namespace txq7sim {
namespace {

// Each test builds a FakeMachine, sets its public fields to describe a device or a failure, and
// hands it with a plan and the console of a RunFiles to runPlayPlan, runInjectPlan or
// runProbePlan. The runner calls the overrides, and the fake appends what it is given to its
// vectors of transfers, captures and deliveries. The getters give those vectors to the runner for
// its own checks, and the tests read the same vectors directly. A test can therefore spoil the
// recorded data in mBeforeFinish and expect the runner's report and exit status to show it.
class FakeMachine : public SimulatedMachine {
public:
    // The defaults describe a device that works both ways: two cables each way, 64-byte endpoints
    // and two ports. Tests that need a poorer device change mProbe before the run, since start
    // copies it out.
    FakeMachine() {
        mProbe.started = true;
        mProbe.inCables = 2;
        mProbe.outCables = 2;
        mProbe.inPipe = ProbePipe{0x81, 64};
        mProbe.outPipe = ProbePipe{0x01, 64};
        mProbe.ports = {{"CORVELLAN_TXQ71", true, true}, {"CORVELLAN_TXQ72", true, true}};
    }

    // The result depends on mStartError alone. A probe with started set to false still comes back
    // with true, so the runner has to look at probe.started itself.
    bool start(const DeviceDescriptors&, DeviceModel model, ProbeResult& probe, std::string& error) override {
        mModel = model;
        probe = mProbe;
        error = mStartError;
        return mStartError.empty();
    }
    bool openPins(std::span<const uint32_t> renderPorts, std::string&) override {
        mRenderPorts.assign(renderPorts.begin(), renderPorts.end());
        return true;
    }
    void advanceTo(int64_t atNs) override {
        // Equal times are allowed, because events on two ports may share a time; only a step back
        // fails the test.
        EXPECT_GE(atNs, mNowNs);
        mNowNs = atNs;
    }
    // The device takes each event's packets and, unless it is mute, sends
    // them back on the same cable, and the capture pin gets the bytes.
    void send(uint32_t port, std::span<const uint8_t> bytes) override {
        CapturedTransfer out;
        out.endpoint = 0x01;
        // Submit and completion get the same time, since the fake has no transfer delay.
        out.submitNs = mNowNs;
        out.completeNs = mNowNs;
        std::vector<MidiPacket4> packets;
        // Ports count from 1 and cables from 0, so port 2 encodes on cable 1. try_emplace makes
        // the encoder on the port's first send and afterwards returns the same one, so its state
        // carries over from one event to the next.
        ReferenceEncoder& encoder = mEncoders.try_emplace(port, uint8_t(port - 1)).first->second;
        for (uint8_t b : bytes) {
            // A byte in the middle of a message completes no packet, so the packets are gathered
            // over the whole event. A three-byte note-on gives one four-byte packet.
            encoder.put(b, packets);
        }
        for (const MidiPacket4& packet : packets) {
            out.bytes.insert(out.bytes.end(), packet.begin(), packet.end());
        }
        mTransfers.push_back(out);
        // The OUT transfer is recorded before this test: a mute device still receives everything
        // and only its answer is missing.
        if (mMute) {
            return;
        }
        // The answer is a copy of the OUT transfer with the endpoint changed, so the cable number
        // in each packet stays the same.
        CapturedTransfer in = out;
        in.endpoint = 0x81;
        mTransfers.push_back(in);
        // The capture takes the bytes of the event and not the decoded packets. mCaptured and
        // mTransfers are thus separate records, and a test can alter one while the other stays
        // right.
        mCaptured.push_back({port, mNowNs, 1, {bytes.begin(), bytes.end()}});
    }
    void deliverIn(std::span<const uint8_t> transfer) override {
        // The delivery is logged even when the device is mute. mDelivered shows what the runner
        // handed over, mTransfers what the driver read of it.
        mDelivered.emplace_back(transfer.begin(), transfer.end());
        if (mMute) {
            return;
        }
        CapturedTransfer in;
        in.endpoint = 0x81;
        in.submitNs = mNowNs;
        in.completeNs = mNowNs;
        in.bytes.assign(transfer.begin(), transfer.end());
        mTransfers.push_back(in);
    }
    void finish(int64_t limitNs) override {
        // The hook runs after the events were sent and before the run is marked finished, so it
        // sees the complete records.
        if (mBeforeFinish) {
            mBeforeFinish(*this);
        }
        mFinished = true;
        // The clock moves by at most 1000 ns: a limit of 500 moves it 500, a limit of one second
        // moves it 1000.
        mNowNs += std::min<int64_t>(limitNs, 1000);
    }
    int64_t nowNs() const override { return mNowNs; }
    std::vector<CapturedEvent> captured() const override { return mCaptured; }
    std::vector<CapturedTransfer> transfers() const override { return mTransfers; }
    std::vector<std::string> verifierRecords() const override { return mVerifierRecords; }
    std::string accountingFault() const override { return mAccountingFault; }
    // Fixed figures for ports 1 and 2. Their sums are what the play report must show: 3 + 2 = 5
    // refusals and 1 + 0 = 1 retry.
    std::vector<RenderCounters> counters() const override { return {{1, 3, 1}, {2, 2, 0}}; }
    // False means the device could not be pulled, and seen is left alone. True means it was
    // pulled, even when the status in seen is a failure of the driver.
    bool unplug(UnplugSeen& seen) override {
        if (!mSurpriseStatus) {
            return false;
        }
        seen.atNs = mNowNs;
        seen.surpriseStatus = *mSurpriseStatus;
        return true;
    }

    ProbeResult mProbe;
    std::optional<uint32_t> mSurpriseStatus; // pulls its device, SURPRISE_REMOVAL giving this
    // Any text here makes start return false and is passed on as its error.
    std::string mStartError;
    DeviceModel mModel = DeviceModel::Ideal;
    std::vector<uint32_t> mRenderPorts;
    int64_t mNowNs = 0;
    std::vector<CapturedEvent> mCaptured;
    std::vector<CapturedTransfer> mTransfers;
    // One entry per deliverIn call, so the tests can check how the packets were cut into
    // transfers.
    std::vector<std::vector<uint8_t>> mDelivered;
    std::vector<std::string> mVerifierRecords;
    std::string mAccountingFault;
    bool mFinished = false;
    bool mMute = false; // the device returns nothing: no loopback, no IN transfer
    // An empty function is skipped by finish, so a test case may pass nullptr.
    std::function<void(FakeMachine&)> mBeforeFinish; // what goes wrong at the end
    // Keyed by port number, filled on the first send to a port.
    std::map<uint32_t, ReferenceEncoder> mEncoders;
};

// A console that writes to files, read back after the run.
class RunFiles {
public:
    // The process id keeps test programs that run side by side apart, and the counter does the
    // same for several RunFiles in one process.
    RunFiles()
        : mDir(std::filesystem::temp_directory_path() /
               ("txq7sim-runs-" + std::to_string(getpid()) + "-" + std::to_string(sCount++))) {
        // The directory has to exist before fopen can create files in it.
        std::filesystem::create_directories(mDir);
        // Mode w+ lets the handle that the run writes to be read back by the test.
        mConsole.out = std::fopen((mDir / "out").c_str(), "w+");
        mConsole.err = std::fopen((mDir / "err").c_str(), "w+");
    }
    // The handles are closed before the directory is removed. The console points at these handles,
    // so a RunFiles must outlive the run that uses it.
    ~RunFiles() {
        std::fclose(mConsole.out);
        std::fclose(mConsole.err);
        std::filesystem::remove_all(mDir);
    }
    const RunConsole& console() const { return mConsole; }
    std::string path(const char* name) const { return (mDir / name).string(); }
    std::string out() const { return contents(mConsole.out); }
    std::string err() const { return contents(mConsole.err); }

private:
    // The flush and the rewind are needed between writing and reading on one stream. Each call
    // starts at the beginning and stops at the end, so it can be repeated and gives the whole text
    // again.
    static std::string contents(FILE* pFile) {
        std::fflush(pFile);
        std::rewind(pFile);
        std::string text;
        // An int, because EOF must stay distinct from the byte 0xFF.
        int c;
        while ((c = std::fgetc(pFile)) != EOF) {
            text += char(c);
        }
        return text;
    }

    static inline int sCount = 0;
    std::filesystem::path mDir;
    RunConsole mConsole;
};

// The plan that default options give, which plays on ports 1 and 2. EXPECT is used because ASSERT
// cannot stand in a function that returns a value, so a failure is recorded and the plan is still
// returned.
PlayPlan demoPlan() {
    PlayPlan plan;
    std::string error;
    EXPECT_TRUE(preparePlay(PlayOptions{}, plan, error)) << error;
    return plan;
}

TEST(PlayRun, SendsEveryEventInTimeOrderAndReportsWhatCameBack) {
    RunFiles files;
    FakeMachine machine;
    PlayPlan plan = demoPlan();
    plan.outputs.eventsPath = files.path("events.jsonl");
    EXPECT_EQ(runPlayPlan(plan, machine, files.console()), 0) << files.err();
    EXPECT_TRUE(machine.mFinished);
    EXPECT_EQ(machine.mModel, DeviceModel::Loopback);
    EXPECT_EQ(machine.mRenderPorts, (std::vector<uint32_t>{1, 2}));
    // This has to stop the test when the counts differ, as the loop below indexes both vectors
    // with the same i.
    ASSERT_EQ(machine.mCaptured.size(), plan.events.size());
    for (size_t i = 0; i < plan.events.size(); ++i) {
        // Comparing by position proves the order as well as the content.
        EXPECT_EQ(machine.mCaptured[i].bytes, plan.events[i].copyBytes());
        EXPECT_EQ(machine.mCaptured[i].timeNs, plan.events[i].timeNs);
    }
    std::string report = files.out();
    EXPECT_NE(report.find("refusals 5, retries 1"), std::string::npos) << report;
    EXPECT_NE(report.find("verdict: pass"), std::string::npos) << report;
    EXPECT_EQ(files.err(), "");
    // The fake echoes every event, each a whole message: each port received
    // what it was sent.
    const std::vector<uint64_t> sent = messagesSent(plan.events, plan.events.size(), 2);
    EXPECT_EQ(sent[0] + sent[1], plan.events.size());
    std::vector<uint8_t> lines;
    std::string error;
    ASSERT_TRUE(readFileBytes(plan.outputs.eventsPath, lines, error)) << error;
    // The events file holds one line per message that came back, so its newlines must match the
    // messages sent on both ports.
    EXPECT_EQ(size_t(std::count(lines.begin(), lines.end(), '\n')), sent[0] + sent[1]);
    for (uint32_t port = 1; port <= 2; ++port) {
        char row[64];
        // The row repeats the report's column widths, with the same count twice because all that
        // was sent came back. The casts make the type fit %llu on every platform.
        std::snprintf(row, sizeof row, "  %-6u %14llu %12llu ", port, static_cast<unsigned long long>(sent[port - 1]),
                      static_cast<unsigned long long>(sent[port - 1]));
        EXPECT_NE(report.find(row), std::string::npos) << row << "\n" << report;
    }
}

// The demo plan needs port 2, so each case takes away that port, its render pin or all ports.
TEST(PlayRun, PortsTheDeviceLacksOrCannotRenderAreRefused) {
    struct Case {
        const char* name;
        // The first flag of a port is its render pin and the second its capture pin; CaptureOnly
        // clears the first on port 2.
        std::vector<ProbePort> ports;
        const char* message;
    };
    const Case cases[] = {
        {"OnePort", {{"CORVELLAN_TXQ71", true, true}}, "txq7sim play: port 2: the device has 1 port\n"},
        {"CaptureOnly", {{"CORVELLAN_TXQ71", true, true}, {"CORVELLAN_TXQ72", false, true}},
         "txq7sim play: port 2 has no render pin (the device has no OUT cable for it)\n"},
        {"NoPorts", {}, "txq7sim play: the driver installed no port for this device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFiles files;
        FakeMachine machine;
        machine.mProbe.ports = c.ports;
        EXPECT_EQ(runPlayPlan(demoPlan(), machine, files.console()), kExitBadInput);
        EXPECT_EQ(files.err(), c.message);
        // The machine is finished on the refusal path too, since it was already started when its
        // ports became known.
        EXPECT_TRUE(machine.mFinished);
        EXPECT_TRUE(machine.mCaptured.empty());
    }
}

TEST(PlayRun, VerifierRecordsFailedStartsAndLostEventsFailTheRun) {
    {
        RunFiles files;
        FakeMachine machine;
        // One record is enough to turn a run that played correctly into a failure.
        machine.mVerifierRecords = {"IRP left at the end of the run"};
        EXPECT_EQ(runPlayPlan(demoPlan(), machine, files.console()), 1);
        EXPECT_NE(files.out().find("verdict: FAIL"), std::string::npos);
    }
    {
        RunFiles files;
        FakeMachine machine;
        machine.mAccountingFault = "1 event never came back";
        EXPECT_EQ(runPlayPlan(demoPlan(), machine, files.console()), 1);
    }
    {
        RunFiles files;
        FakeMachine machine;
        // The fake's start still returns true here, so this checks that the runner reads the
        // started flag. Nothing was played, hence kExitBadInput and not the 1 of a failed run.
        machine.mProbe.started = false;
        machine.mProbe.startStatus = 0xC0000001;
        EXPECT_EQ(runPlayPlan(demoPlan(), machine, files.console()), kExitBadInput);
        EXPECT_EQ(files.err(), "txq7sim play: the driver did not start the device (status 0xc0000001)\n");
    }
}

// A machine that cannot pull its device fails an unplugged run: the song
// it played up to the unplug's time must not pass for an unplug.
TEST(PlayRun, AnUnplugThatDidNotHappenFailsTheRun) {
    RunFiles files;
    FakeMachine machine;
    PlayPlan plan = demoPlan();
    // One second in nanoseconds, which the report prints as 1 s. mSurpriseStatus stays empty, so
    // the fake's unplug returns false.
    plan.unplugAtNs = 1'000'000'000;
    EXPECT_EQ(runPlayPlan(plan, machine, files.console()), 1) << files.out();
    EXPECT_NE(files.out().find("unplug at 1 s of the song: FAIL, the simulated machine could not pull the device"),
              std::string::npos)
        << files.out();
    EXPECT_TRUE(files.out().ends_with("verdict: FAIL\n")) << files.out();
    // The events after the unplug time must not have been sent.
    EXPECT_LT(machine.mCaptured.size(), plan.events.size());
}

// A device pulled whose driver failed SURPRISE_REMOVAL is no clean unplug:
// the run fails and says why.
TEST(PlayRun, AnUnplugWhoseSurpriseRemovalFailedFailsTheRun) {
    RunFiles files;
    FakeMachine machine;
    // With a status set, unplug returns true, so the pull itself worked. The value is an NTSTATUS
    // error, and that alone must fail the run.
    machine.mSurpriseStatus = 0xC0000001;
    PlayPlan plan = demoPlan();
    plan.unplugAtNs = 1'000'000'000;
    EXPECT_EQ(runPlayPlan(plan, machine, files.console()), 1) << files.out();
    EXPECT_NE(files.out().find("FAIL, the driver failed SURPRISE_REMOVAL (status 0xc0000001)"), std::string::npos)
        << files.out();
    EXPECT_TRUE(files.out().ends_with("verdict: FAIL\n")) << files.out();
}

// A loopback run passes only when what reached the device is what the
// ports sent and what came back is what reached it; each way of losing or
// changing data on the way fails the run and names the port.
TEST(PlayRun, ALoopbackThatLosesOrChangesDataFails) {
    struct Case {
        const char* name;
        // Sets mMute, so that no loopback happens at all; change instead spoils the records of a
        // loopback that worked.
        bool mute;
        std::function<void(FakeMachine&)> change;
        const char* line;
    };
    // ChangesAByte flips only the lowest bit, so the length stays right and the values alone
    // differ. The first entry of mTransfers is the first event's OUT transfer, as send records OUT
    // before IN. ReceivesNothing is mute, so clearing mTransfers removes OUT transfers only.
    const Case cases[] = {
        {"ReturnsNothing", true, nullptr, "port 1: 0 MIDI bytes came back of the"},
        {"ChangesAByte", false, [](FakeMachine& m) { m.mCaptured[3].bytes[1] ^= 1; }, "differs"},
        {"LosesAnEvent", false, [](FakeMachine& m) { m.mCaptured.erase(m.mCaptured.begin()); }, "came back of the"},
        {"ReturnsOnTheWrongPort", false,
         [](FakeMachine& m) {
             for (CapturedEvent& event : m.mCaptured) {
                 // Swaps the ports: 3 - 1 = 2 and 3 - 2 = 1. The bytes over both ports stay the
                 // same, so only a comparison per port can notice it.
                 event.port = 3 - event.port;
             }
         },
         "came back of the"},
        {"DropsAPacketOnTheWayOut", false, [](FakeMachine& m) { m.mTransfers[0].bytes.resize(0); },
         "the device received"},
        {"ReceivesNothing", true, [](FakeMachine& m) { m.mTransfers.clear(); }, "no byte reached the device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFiles files;
        FakeMachine machine;
        machine.mMute = c.mute;
        machine.mBeforeFinish = c.change;
        EXPECT_EQ(runPlayPlan(demoPlan(), machine, files.console()), 1);
        const std::string report = files.out();
        // The heading is the same for each case; the line from the table then shows that the right
        // check failed.
        EXPECT_NE(report.find("event accounting: FAIL (compared: per port, the packets the device received against "
                              "the bytes sent, and the MIDI bytes captured back against those packets"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        EXPECT_NE(report.find("verdict: FAIL"), std::string::npos) << report;
    }
}

// Other models send nothing back: what reached the device is still compared,
// and a device that received nothing fails the run.
TEST(PlayRun, WithoutLoopbackWhatReachedTheDeviceIsCompared) {
    PlayPlan plan = demoPlan();
    plan.model = DeviceModel::Din;
    {
        RunFiles files;
        FakeMachine machine;
        machine.mMute = true;
        // Nothing came back, yet the run passes, because this model is not expected to return
        // anything.
        EXPECT_EQ(runPlayPlan(plan, machine, files.console()), 0) << files.out();
        EXPECT_NE(files.out().find("event accounting: clean (compared: per port, the packets the device received "
                                   "against the bytes sent; every event"),
                  std::string::npos)
            << files.out();
    }
    {
        RunFiles files;
        FakeMachine machine;
        machine.mMute = true;
        // Takes away the record of the OUT transfers just before the end, as if the device had
        // seen none.
        machine.mBeforeFinish = [](FakeMachine& m) { m.mTransfers.clear(); };
        EXPECT_EQ(runPlayPlan(plan, machine, files.console()), 1);
        EXPECT_NE(files.out().find("    no byte reached the device\n"), std::string::npos) << files.out();
    }
}

TEST(InjectRun, PacketsTheDriverNeverReadFailTheRun) {
    RunFiles files;
    FakeMachine machine;
    // deliverIn still logs the packets but adds no IN transfer, which stands for a driver that
    // reads nothing.
    machine.mMute = true;
    InjectPlan plan;
    plan.device = defaultDevice();
    // Three packets of four bytes give the 12 bytes named in the message.
    plan.packets.assign(3, UsbMidiPacket{0x09, 0x90, 0x3C, 0x64});
    EXPECT_EQ(runInjectPlan(plan, machine, files.console()), 1);
    EXPECT_NE(files.out().find("no byte reached the driver: its IN transfers read nothing of the 12 bytes the device "
                               "sent"),
              std::string::npos)
        << files.out();
}

TEST(InjectRun, PacketsGoInTransfersOfTheInEndpointsSize) {
    RunFiles files;
    FakeMachine machine;
    InjectPlan plan;
    plan.device = defaultDevice();
    plan.packets.assign(20, UsbMidiPacket{0x09, 0x90, 0x3C, 0x64});
    EXPECT_EQ(runInjectPlan(plan, machine, files.console()), 0) << files.err();
    // 20 packets of 4 bytes are 80 bytes: one full transfer of 64 and a last one of 16.
    ASSERT_EQ(machine.mDelivered.size(), 2u);
    EXPECT_EQ(machine.mDelivered[0].size(), 64u);
    EXPECT_EQ(machine.mDelivered[1].size(), 16u);
    for (ProbePipe pipe : {ProbePipe{0x81, 2}}) {
        RunFiles small;
        FakeMachine tiny;
        // A USB-MIDI packet is four bytes, so an endpoint of two can never carry one and the plan
        // is refused.
        tiny.mProbe.inPipe = pipe;
        EXPECT_EQ(runInjectPlan(plan, tiny, small.console()), kExitBadInput);
        EXPECT_EQ(small.err(), "txq7sim inject: the bulk IN endpoint's packets of 2 bytes hold no USB-MIDI packet\n");
    }
    RunFiles none;
    FakeMachine outOnly;
    // The pipe is optional, and an empty one means that the device has no such endpoint.
    outOnly.mProbe.inPipe.reset();
    EXPECT_EQ(runInjectPlan(plan, outOnly, none.console()), kExitBadInput);
    EXPECT_EQ(none.err(), "txq7sim inject: the device has no bulk IN endpoint\n");
}

// A device the driver serves no port on is a "no" from probe: exit status 1
// and one line that says why, after what the driver learned.
TEST(ProbeRun, ADeviceWithoutPortsFailsWithOneLine) {
    DeviceDescriptors hid = defaultDevice();
    // Only the configuration set is replaced; the device descriptor stays that of the default
    // device.
    hid.config = {0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                  0x09, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        bool started;
        DeviceDescriptors device;
        const char* line;
    };
    // No case has a port, so the reason printed must come from the started flag and the
    // descriptors.
    const Case cases[] = {
        {"NotMidi", true, hid,
         "txq7sim probe: the driver serves no MIDI streaming interface on this device: it has none (audio class, "
         "subclass 3)\n"},
        {"MidiWithoutCables", true, defaultDevice(),
         "txq7sim probe: the driver installed no port: the device's MIDI streaming interface gives it no cable and "
         "pipe\n"},
        {"StartFailed", false, defaultDevice(), "txq7sim probe: the driver did not start the device (status 0xc0000001)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFiles files;
        FakeMachine machine;
        machine.mProbe.ports.clear();
        machine.mProbe.started = c.started;
        machine.mProbe.startStatus = c.started ? 0 : 0xC0000001;
        // Probe answers with 1 even for a driver that did not start, where play returns
        // kExitBadInput.
        EXPECT_EQ(runProbePlan(ProbeOptions{}, c.device, machine, files.console()), 1);
        EXPECT_EQ(files.err(), c.line);
        // The findings still go to the output with an empty port list, while the reason goes to
        // the error stream.
        EXPECT_NE(files.out().find("ports:\n"), std::string::npos) << files.out();
    }
}

TEST(ProbeRun, PrintsWhatTheMachineFoundAsJson) {
    RunFiles files;
    FakeMachine machine;
    ProbeOptions options;
    options.json = true;
    EXPECT_EQ(runProbePlan(options, defaultDevice(), machine, files.console()), 0);
    // parse throws on text before or after the JSON, so this also proves that the output holds
    // nothing else.
    nlohmann::json json = nlohmann::json::parse(files.out());
    EXPECT_EQ(json["in_cables"], 2);
    // Index 1 is the second port; it has both a render and a capture pin, hence "both".
    EXPECT_EQ(json["ports"][1]["filter"], "both");
    EXPECT_TRUE(machine.mFinished);
}

} // namespace
} // namespace txq7sim
