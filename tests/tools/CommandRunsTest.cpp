// The command runs on a fake simulated machine (a loopback that records what
// it is asked): play sends every event in time order to ports that exist and
// have render pins, refuses ports the device lacks, writes the outputs and
// ends with the report and an exit status that follows the verifier and the
// accounting; inject sends packets in transfers of the IN endpoint's size;
// probe prints what the machine found.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "commands/CommandRuns.h"
#include "formats/FileBytes.h"
#include "report/RunOutputs.h"
#include "machine/DefaultDevice.h"

namespace txq7sim {
namespace {

class FakeMachine : public SimulatedMachine {
public:
    FakeMachine() {
        mProbe.started = true;
        mProbe.inCables = 2;
        mProbe.outCables = 2;
        mProbe.inPipe = ProbePipe{0x81, 64};
        mProbe.outPipe = ProbePipe{0x01, 64};
        mProbe.ports = {{"CORVELLAN_TXQ71", true, true}, {"CORVELLAN_TXQ72", true, true}};
    }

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
        EXPECT_GE(atNs, mNowNs);
        mNowNs = atNs;
    }
    void send(uint32_t port, std::span<const uint8_t> bytes) override {
        mCaptured.push_back({port, mNowNs, 1, {bytes.begin(), bytes.end()}});
        CapturedTransfer out;
        out.endpoint = 0x01;
        out.submitNs = mNowNs;
        out.completeNs = mNowNs;
        out.bytes = {uint8_t((port - 1) << 4 | bytes[0] >> 4), bytes[0], 0, 0};
        mTransfers.push_back(out);
    }
    void deliverIn(std::span<const uint8_t> transfer) override { mDelivered.emplace_back(transfer.begin(), transfer.end()); }
    void finish(int64_t limitNs) override {
        mFinished = true;
        mNowNs += std::min<int64_t>(limitNs, 1000);
    }
    int64_t nowNs() const override { return mNowNs; }
    std::vector<CapturedEvent> captured() const override { return mCaptured; }
    std::vector<CapturedTransfer> transfers() const override { return mTransfers; }
    std::vector<std::string> verifierRecords() const override { return mVerifierRecords; }
    std::string accountingFault() const override { return mAccountingFault; }
    std::vector<RenderCounters> counters() const override { return {{1, 3, 1}, {2, 2, 0}}; }

    ProbeResult mProbe;
    std::string mStartError;
    DeviceModel mModel = DeviceModel::Ideal;
    std::vector<uint32_t> mRenderPorts;
    int64_t mNowNs = 0;
    std::vector<CapturedEvent> mCaptured;
    std::vector<CapturedTransfer> mTransfers;
    std::vector<std::vector<uint8_t>> mDelivered;
    std::vector<std::string> mVerifierRecords;
    std::string mAccountingFault;
    bool mFinished = false;
};

// A console that writes to files, read back after the run.
class RunFiles {
public:
    RunFiles()
        : mDir(std::filesystem::temp_directory_path() /
               ("txq7sim-runs-" + std::to_string(getpid()) + "-" + std::to_string(sCount++))) {
        std::filesystem::create_directories(mDir);
        mConsole.out = std::fopen((mDir / "out").c_str(), "w+");
        mConsole.err = std::fopen((mDir / "err").c_str(), "w+");
    }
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
    static std::string contents(FILE* pFile) {
        std::fflush(pFile);
        std::rewind(pFile);
        std::string text;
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
    ASSERT_EQ(machine.mCaptured.size(), plan.events.size());
    for (size_t i = 0; i < plan.events.size(); ++i) {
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
    EXPECT_EQ(size_t(std::count(lines.begin(), lines.end(), '\n')), sent[0] + sent[1]);
    for (uint32_t port = 1; port <= 2; ++port) {
        char row[64];
        std::snprintf(row, sizeof row, "  %-6u %14llu %12llu ", port, static_cast<unsigned long long>(sent[port - 1]),
                      static_cast<unsigned long long>(sent[port - 1]));
        EXPECT_NE(report.find(row), std::string::npos) << row << "\n" << report;
    }
}

TEST(PlayRun, PortsTheDeviceLacksOrCannotRenderAreRefused) {
    struct Case {
        const char* name;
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
        EXPECT_TRUE(machine.mFinished);
        EXPECT_TRUE(machine.mCaptured.empty());
    }
}

TEST(PlayRun, VerifierRecordsFailedStartsAndLostEventsFailTheRun) {
    {
        RunFiles files;
        FakeMachine machine;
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
        machine.mProbe.started = false;
        machine.mProbe.startStatus = 0xC0000001;
        EXPECT_EQ(runPlayPlan(demoPlan(), machine, files.console()), kExitBadInput);
        EXPECT_EQ(files.err(), "txq7sim play: the driver did not start the device (status 0xc0000001)\n");
    }
}

TEST(InjectRun, PacketsGoInTransfersOfTheInEndpointsSize) {
    RunFiles files;
    FakeMachine machine;
    InjectPlan plan;
    plan.device = defaultDevice();
    plan.packets.assign(20, UsbMidiPacket{0x09, 0x90, 0x3C, 0x64});
    EXPECT_EQ(runInjectPlan(plan, machine, files.console()), 0) << files.err();
    ASSERT_EQ(machine.mDelivered.size(), 2u);
    EXPECT_EQ(machine.mDelivered[0].size(), 64u);
    EXPECT_EQ(machine.mDelivered[1].size(), 16u);
    for (ProbePipe pipe : {ProbePipe{0x81, 2}}) {
        RunFiles small;
        FakeMachine tiny;
        tiny.mProbe.inPipe = pipe;
        EXPECT_EQ(runInjectPlan(plan, tiny, small.console()), kExitBadInput);
        EXPECT_EQ(small.err(), "txq7sim inject: the bulk IN endpoint's packets of 2 bytes hold no USB-MIDI packet\n");
    }
    RunFiles none;
    FakeMachine outOnly;
    outOnly.mProbe.inPipe.reset();
    EXPECT_EQ(runInjectPlan(plan, outOnly, none.console()), kExitBadInput);
    EXPECT_EQ(none.err(), "txq7sim inject: the device has no bulk IN endpoint\n");
}

TEST(ProbeRun, PrintsWhatTheMachineFoundAsJson) {
    RunFiles files;
    FakeMachine machine;
    ProbeOptions options;
    options.json = true;
    EXPECT_EQ(runProbePlan(options, defaultDevice(), machine, files.console()), 0);
    nlohmann::json json = nlohmann::json::parse(files.out());
    EXPECT_EQ(json["in_cables"], 2);
    EXPECT_EQ(json["ports"][1]["filter"], "both");
    EXPECT_TRUE(machine.mFinished);
}

} // namespace
} // namespace txq7sim
