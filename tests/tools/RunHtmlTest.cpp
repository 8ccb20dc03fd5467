// The run's page (report/RunHtml.h) without a browser: the kind each event
// gets when it continues running status or an open SysEx; binning that keeps
// every count; the recorder's lanes from transfers and sampled counters; and
// the page itself: it names nothing outside itself even when the run's name
// tries to, its JSON reads back whole, and a long run's fill series keeps
// its peak. tests/browser draws such pages in a real browser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "HtmlPageData.h"
#include "report/RunHtml.h"
#include "support/Seed.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;

uint64_t countsOf(const nlohmann::json& part) {
    uint64_t sum = 0;
    const nlohmann::json& m = part["m"];
    for (size_t n = 2; n < m.size(); n += 3) {
        sum += m[n].get<uint64_t>();
    }
    return sum;
}

TEST(RunHtmlEventKinds, ContinuationsTakeTheKindOfWhatTheyContinue) {
    struct Case {
        const char* name;
        std::vector<Bytes> events; // one port's, in order
        std::vector<EventKind> expected;
    };
    const Case cases[] = {
        {"running status keeps a note a note", {{0x90, 60, 100}, {62, 100}}, {EventKind::Note, EventKind::Note}},
        {"running status of a controller", {{0xB0, 7, 100}, {10, 64}}, {EventKind::Controller, EventKind::Controller}},
        {"a SysEx's later pieces", {{0xF0, 0x7E, 1}, {2, 3}, {4, 0xF7}},
         {EventKind::SysEx, EventKind::SysEx, EventKind::SysEx}},
        {"real-time inside a SysEx leaves it open", {{0xF0, 1}, {0xF8}, {2, 0xF7}},
         {EventKind::SysEx, EventKind::RealTime, EventKind::SysEx}},
        {"a system common message ends running status", {{0x90, 60, 1}, {0xF3, 1}, {61, 1}},
         {EventKind::Note, EventKind::Other, EventKind::Other}},
        {"after a SysEx ends, data bytes are stray", {{0xF0, 1, 0xF7}, {5}}, {EventKind::SysEx, EventKind::Other}},
        {"key pressure is a note, program change other", {{0xA0, 1, 2}, {0xC0, 5}, {0xE0, 0, 64}},
         {EventKind::Note, EventKind::Other, EventKind::Other}},
    };
    for (const Case& c : cases) {
        EventKindTracker tracker;
        std::vector<EventKind> kinds;
        for (const Bytes& event : c.events) {
            kinds.push_back(tracker.kindOf(event));
        }
        EXPECT_EQ(kinds, c.expected) << c.name;
    }
}

TEST(RunHtmlMarks, BinningKeepsEveryCountWithinItsSpan) {
    const uint64_t seed = txq7test::testSeed();
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(seed);
    for (int round = 0; round < 20; ++round) {
        const int64_t endUs = 1 + int64_t(random() % 600'000'000); // up to 10 minutes
        const size_t binsMax = 1 + random() % 500;
        HtmlMarks marks;
        const size_t count = random() % 3000;
        for (size_t n = 0; n < count; ++n) {
            marks.add(int64_t(random() % uint64_t(endUs + 1)), int64_t(random() % 1000), 1 + random() % 4);
        }
        const HtmlMarks binned = binMarks(marks, endUs, binsMax);
        ASSERT_EQ(binned.total(), marks.total());
        ASSERT_LE(binned.size(), std::max(binsMax, count));
        if (count > binsMax) {
            // Every mark's start lies in a bin that has at least its count.
            for (size_t n = 0; n < marks.size(); ++n) {
                bool inside = false;
                for (size_t b = 0; b < binned.size() && !inside; ++b) {
                    inside = marks.startUs[n] >= binned.startUs[b] &&
                             marks.startUs[n] < binned.startUs[b] + binned.lengthUs[b] &&
                             binned.count[b] >= marks.count[n];
                }
                ASSERT_TRUE(inside) << "mark at " << marks.startUs[n] << " us is in no bin";
            }
        }
    }
}

CapturedTransfer bulk(int64_t submitNs, int64_t completeNs, bool in, Bytes bytes,
                      TransferStatus status = TransferStatus::Success) {
    CapturedTransfer transfer;
    transfer.submitNs = submitNs;
    transfer.completeNs = completeNs;
    transfer.endpoint = in ? 0x81 : 0x02;
    transfer.status = status;
    transfer.requestedBytes = uint32_t(bytes.size());
    transfer.bytes = std::move(bytes);
    return transfer;
}

TEST(RunHtmlRecorder, TransfersCablesAndCountersBecomeTheirLanes) {
    RunHtmlRecorder recorder("txq7sim play: t");
    // Two OUT transfers (cable 0 and 1 in the first), one IN that waited
    // 5 ms for its bytes, one IN cancelled at the end.
    recorder.transferCompleted(1, bulk(1'000'000, 1'200'000, false, {0x09, 0x90, 60, 100, 0x19, 0x90, 61, 100}));
    recorder.transferCompleted(2, bulk(3'000'000, 3'100'000, false, {0x08, 0x80, 60, 0}));
    recorder.transferCompleted(3, bulk(0, 5'000'000, true, {0x09, 0x90, 60, 100}));
    recorder.transferCompleted(4, bulk(5'000'000, 9'000'000, true, {}, TransferStatus::Cancelled));
    RenderCounters counters;
    counters.port = 1;
    for (auto [atNs, refusals, retries] : {std::tuple{2'000'000, 3, 0}, std::tuple{4'000'000, 7, 2}}) {
        counters.refusals = uint64_t(refusals);
        counters.retries = uint64_t(retries);
        recorder.countersSampled(atNs, counters);
    }
    const nlohmann::json data = pageData(recorder.page(2, 10'000'000, "verdict: pass"));

    const nlohmann::json& transfers = sectionNamed(data, "Bulk transfers")["lanes"];
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[0]["parts"][0]["m"], nlohmann::json::array({1000, 200, 1, 3000, 100, 1}));
    // The IN transfer is drawn when its bytes came, not across its wait.
    EXPECT_EQ(transfers[1]["parts"][0]["m"], nlohmann::json::array({5000, 0, 1}));
    EXPECT_EQ(transfers[2]["parts"][0]["cls"], "transfer-failed");
    EXPECT_EQ(countsOf(transfers[2]["parts"][0]), 1u);

    const nlohmann::json& cables = sectionNamed(data, "Packets per cable")["lanes"];
    ASSERT_EQ(cables.size(), 3u);
    EXPECT_EQ(cables[0]["label"], "OUT cable 0");
    EXPECT_EQ(countsOf(cables[0]["parts"][0]), 2u);
    EXPECT_EQ(cables[1]["label"], "OUT cable 1");
    EXPECT_EQ(countsOf(cables[1]["parts"][0]), 1u);
    EXPECT_EQ(cables[2]["label"], "IN cable 0");

    // Refusals and retries as the increments between samples, at their times.
    const nlohmann::json& render = sectionNamed(data, "Refusals")["lanes"];
    ASSERT_EQ(render.size(), 2u);
    EXPECT_EQ(render[0]["parts"][0]["m"], nlohmann::json::array({2000, 0, 3, 4000, 0, 4}));
    EXPECT_EQ(render[0]["parts"][1]["m"], nlohmann::json::array({4000, 0, 2}));
    EXPECT_TRUE(render[1]["parts"][0]["m"].empty());
}

TEST(RunHtmlPage, NamesNothingOutsideItselfWhateverTheRunIsCalled) {
    HtmlRun run;
    run.title = "txq7sim play: </script><script src=\"https://example.invalid/x.js\"></script>";
    run.summary = "<img src=http://example.invalid/y.png>";
    run.endNs = 1'000'000;
    run.portCount = 1;
    run.faults.push_back({500'000, "</script><link href=https://example.invalid/z.css>", 1});
    const std::string page = formatRunHtml(run);
    for (const char* reference : {"http://", "https://", "src=", "href=", "@import", "url("}) {
        EXPECT_EQ(page.find(reference), std::string::npos) << reference;
    }
    // The names come back as they were, inside the page's data.
    const nlohmann::json data = pageData(page);
    EXPECT_EQ(data["title"], run.title);
    EXPECT_EQ(sectionNamed(data, "Fault sites")["lanes"][0]["label"], run.faults[0].site);
}

TEST(RunHtmlPage, LongRunsAreBinnedWithTheirCountsAndPeaks) {
    HtmlRun run;
    run.endNs = 600ll * 1'000'000'000; // ten minutes
    run.portCount = 1;
    run.queueBytes = 32768;
    const size_t transfers = 3 * kHtmlLaneMarksMax + 7;
    for (size_t n = 0; n < transfers; ++n) {
        run.transfersOut.add(int64_t(n) * 600'000'000 / int64_t(transfers), 100, 1);
    }
    std::vector<std::pair<int64_t, uint32_t>>& fill = run.queueFill[1];
    for (int64_t n = 0; n < 100'000; ++n) {
        if (n == 54'321) {
            fill.emplace_back(n * 6'000'000, 32000u); // a peak gone again by the next sample
        }
        fill.emplace_back(n * 6'000'000, uint32_t(n % 64));
    }
    run.eventsSent[1].resize(kEventKinds);
    run.latency.push_back({1, {0.5, 1.5, 2.5}, {1.0, 3.0}});
    const nlohmann::json data = pageData(formatRunHtml(run));

    const nlohmann::json& out = sectionNamed(data, "Bulk transfers")["lanes"][0]["parts"][0];
    EXPECT_LE(out["m"].size(), 3 * kHtmlLaneMarksMax);
    EXPECT_EQ(countsOf(out), transfers);
    const nlohmann::json& series = sectionNamed(data, "Output queue")["fills"][0]["s"];
    EXPECT_LE(series.size(), 4 * kHtmlLaneMarksMax);
    uint32_t peak = 0;
    for (size_t n = 1; n < series.size(); n += 2) {
        peak = std::max(peak, series[n].get<uint32_t>());
    }
    EXPECT_EQ(peak, 32000u);
    // The last value held stays the run's last.
    EXPECT_EQ(series.back().get<uint32_t>(), fill.back().second);
    EXPECT_EQ(data["latency"][0]["wire"], nlohmann::json::array({0.5, 1.5, 2.5}));
    EXPECT_EQ(data["latency"][0]["capture"], nlohmann::json::array({1.0, 3.0}));
}

} // namespace
} // namespace txq7sim
