// What the --html page learns from the real machine as a run goes, on a
// play that fills its output queue: a burst of notes on a DIN port, with the
// device failing two bulk OUT transfers. The page's refusals and retries add
// up to the report's, its queue fill reaches the top the refusals imply, and
// each fault it marks is at the time of the transfer it failed, with as many
// firings as the bus counted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>

#include "HtmlPageData.h"
#include "commands/CommandRuns.h"
#include "formats/FileBytes.h"
#include "machine/KernelMachine.h"
#include "midi/Limits.h"

namespace txq7sim {
namespace {

// The page's marks of a part: (start in us, count) each.
std::vector<std::pair<int64_t, uint64_t>> marksOf(const nlohmann::json& part) {
    std::vector<std::pair<int64_t, uint64_t>> marks;
    const nlohmann::json& m = part["m"];
    for (size_t n = 0; n + 2 < m.size(); n += 3) {
        marks.emplace_back(m[n].get<int64_t>(), m[n + 2].get<uint64_t>());
    }
    return marks;
}

uint64_t total(const std::vector<std::pair<int64_t, uint64_t>>& marks) {
    uint64_t sum = 0;
    for (const auto& mark : marks) {
        sum += mark.second;
    }
    return sum;
}

// Runs the plan with its console written to files in dir; returns the
// run's exit status.
int runWithConsoleIn(const std::filesystem::path& dir, const PlayPlan& plan, KernelMachine& machine) {
    RunConsole console;
    console.out = std::fopen((dir / "out").c_str(), "w+");
    console.err = std::fopen((dir / "err").c_str(), "w+");
    const int status = runPlayPlan(plan, machine, console);
    std::fclose(console.out);
    std::fclose(console.err);
    return status;
}

TEST(RunPicture, AFullQueuesRefusalsRetriesAndFaultsAreOnThePageAsTheReportCountsThem) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("txq7sim-run-picture-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> burst;
    for (int n = 0; n < 6000; ++n) {
        const uint8_t note = uint8_t(40 + n % 40);
        burst.insert(burst.end(), {0x90, note, 100, 0x80, note, 0});
    }
    std::string error;
    ASSERT_TRUE(writeFileBytes((dir / "burst.raw").string(), burst, error)) << error;
    PlayOptions options;
    options.rawFile = (dir / "burst.raw").string();
    options.model = "din";
    options.fast = true;
    options.htmlFile = (dir / "run.html").string();
    options.reportJsonFile = (dir / "run.json").string();
    PlayPlan plan;
    ASSERT_TRUE(preparePlay(options, plan, error)) << error;

    KernelMachine machine(false, 1);
    sim::UsbFaultRule fail;
    fail.kind = sim::UsbRequestKind::BulkOut;
    fail.action = sim::UsbFaultAction::Fail;
    fail.skip = 2;
    fail.count = 2;
    machine.faultAtPlug({fail});
    runWithConsoleIn(dir, plan, machine);

    std::vector<uint8_t> page;
    std::vector<uint8_t> reportBytes;
    ASSERT_TRUE(readFileBytes((dir / "run.html").string(), page, error)) << error;
    ASSERT_TRUE(readFileBytes((dir / "run.json").string(), reportBytes, error)) << error;
    std::filesystem::remove_all(dir);
    const nlohmann::json data = pageData(std::string(page.begin(), page.end()));
    const nlohmann::json report = nlohmann::json::parse(reportBytes);

    const nlohmann::json& port1 = sectionNamed(data, "Refusals")["lanes"][0]["parts"];
    const uint64_t refusals = report["ports"][0]["refusals"];
    ASSERT_GT(refusals, 0u) << "the burst is more than the queue holds";
    EXPECT_EQ(total(marksOf(port1[0])), refusals);
    EXPECT_EQ(total(marksOf(port1[1])), report["ports"][0]["retries"].get<uint64_t>());

    // A refusal means the queue had no room for a packet.
    uint32_t peak = 0;
    const nlohmann::json& fill = sectionNamed(data, "Output queue")["fills"][0]["s"];
    for (size_t n = 1; n < fill.size(); n += 2) {
        peak = std::max(peak, fill[n].get<uint32_t>());
    }
    EXPECT_GT(peak, kMidiQueueBytes - 2 * kMidiPacketBytes);

    const std::map<std::string, uint64_t> hits = machine.faultHits();
    ASSERT_EQ(hits.count("BulkOut.Fail"), 1u);
    EXPECT_EQ(hits.at("BulkOut.Fail"), 2u);
    const nlohmann::json& faults = sectionNamed(data, "Fault sites")["lanes"];
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["label"], "BulkOut.Fail");
    const auto fired = marksOf(faults[0]["parts"][0]);
    EXPECT_EQ(total(fired), 2u);
    // The failed transfers are the unsuccessful lane; each fault is marked at
    // one of their times.
    const nlohmann::json& transfers = sectionNamed(data, "Bulk transfers")["lanes"];
    ASSERT_EQ(transfers.size(), 3u);
    const auto failed = marksOf(transfers[2]["parts"][0]);
    for (const auto& [atUs, count] : fired) {
        EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return f.first == atUs; }))
            << "a fault at " << atUs << " us, where no transfer failed";
    }
}

// A device pulled with --unplug-at is a fault the page marks, once, at the
// moment it went.
TEST(RunPicture, AnUnplugIsMarkedAtItsTime) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("txq7sim-run-picture-unplug-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    PlayOptions options;
    options.fast = true;
    options.unplugAt = "1s";
    options.htmlFile = (dir / "run.html").string();
    PlayPlan plan;
    std::string error;
    ASSERT_TRUE(preparePlay(options, plan, error)) << error;
    KernelMachine machine(false, 1);
    EXPECT_EQ(runWithConsoleIn(dir, plan, machine), 0);
    std::vector<uint8_t> page;
    ASSERT_TRUE(readFileBytes((dir / "run.html").string(), page, error)) << error;
    std::filesystem::remove_all(dir);
    const nlohmann::json data = pageData(std::string(page.begin(), page.end()));
    const nlohmann::json& faults = sectionNamed(data, "Fault sites")["lanes"];
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["label"], "Pnp.SurpriseRemoval");
    const auto fired = marksOf(faults[0]["parts"][0]);
    ASSERT_EQ(total(fired), 1u);
    // The page's clock starts with the machine; the song, once the device
    // has started, a few milliseconds later.
    EXPECT_GE(fired[0].first, 1'000'000);
    EXPECT_LT(fired[0].first, 1'010'000);
}

} // namespace
} // namespace txq7sim
