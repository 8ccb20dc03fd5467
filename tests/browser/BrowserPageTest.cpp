// The --html page in a real headless browser (Debian's chromium): a known
// run's page loads with nothing on the console and asks the network for
// nothing (the browser's network log shows no request the page made; every
// host name resolves nowhere, so nothing leaves the machine), its transfer and packet marks, counted through the DOM the
// script built, add up to the run's own report, and its screenshot is
// written. A page of a ten-minute run with more transfers than pixels draws
// at most a mark per pixel and still accounts for every transfer, and one
// second of it, asked for in the address, a mark per transfer; its latency
// histograms account for every sample. A page that does fail on
// the console is caught, so the check can fail. Without chromium the tests
// skip, except where CI is set in the environment: there they fail, so a CI
// machine cannot pass them without running them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "ToolProcess.h"
#include "formats/FileBytes.h"
#include "report/RunHtml.h"

namespace txq7sim {
namespace {

// The browser, from TXQ7_CHROMIUM or the path; empty when there is none.
std::string findChromium() {
    if (const char* given = std::getenv("TXQ7_CHROMIUM"); given != nullptr && *given != '\0') {
        return given;
    }
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::string found = commandOutput(std::string("command -v ") + name + " 2>/dev/null");
        while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) {
            found.pop_back();
        }
        if (!found.empty()) {
            return found;
        }
    }
    return {};
}

// What the browser made of a page: the DOM after its scripts ran, and the
// console's lines, and the requests the page made, as the network log
// shows them (the browser's own requests are not the page's: only the
// page's carry a file:// isolation key).
struct Loaded {
    int status = -1;
    std::string dom;
    std::vector<std::string> console;
    std::vector<std::string> pageRequests;
};

std::vector<std::string> pageRequests(const std::string& netLog) {
    std::vector<std::string> requests;
    const std::string key = "\"network_isolation_key\":\"file://";
    for (size_t at = netLog.find(key); at != std::string::npos; at = netLog.find(key, at + 1)) {
        const size_t url = netLog.find("\"url\":\"", at);
        requests.push_back(url == std::string::npos ? "?" : netLog.substr(url, netLog.find('"', url + 7) - url));
    }
    return requests;
}

// Sums data-count over the elements whose class is exactly cls.
uint64_t markCount(const std::string& dom, const std::string& cls, size_t* pMarks = nullptr) {
    const std::regex mark("class=\"" + cls + "\" data-count=\"([0-9]+)\"");
    uint64_t sum = 0;
    size_t marks = 0;
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), mark); it != std::sregex_iterator(); ++it) {
        sum += std::stoull((*it)[1].str());
        ++marks;
    }
    if (pMarks != nullptr) {
        *pMarks = marks;
    }
    return sum;
}

class BrowserPage : public testing::Test {
protected:
    void SetUp() override {
        mChromium = findChromium();
        if (mChromium.empty()) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << "chromium is not installed (tools/install-deps installs it), and CI is set";
            }
            GTEST_SKIP() << "chromium is not installed; tools/install-deps installs it";
        }
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-browser-" + std::to_string(getpid()) + "-" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override {
        if (!mDir.empty()) {
            std::filesystem::remove_all(mDir);
        }
    }

    std::string path(const std::string& name) const { return (mDir / name).string(); }

    // Loads the page headless, a window of 1400 by 1600 pixels, with every
    // host name resolving to nothing; with a screenshot path it takes one
    // instead of dumping the DOM.
    Loaded load(const std::string& page, const std::string& screenshot = "", const std::string& fragment = "") {
        std::vector<std::string> arguments = {
            "120", mChromium, "--headless=new", "--disable-gpu", "--no-sandbox", "--disable-dev-shm-usage",
            "--no-first-run", "--hide-scrollbars", "--user-data-dir=" + path("profile"),
            "--host-resolver-rules=MAP * ~NOTFOUND", "--enable-logging=stderr", "--v=0", "--window-size=1400,1600", "--log-net-log=" + path("net.json")};
        arguments.push_back(screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot);
        arguments.push_back("file://" + page + fragment);
        const Outcome outcome = runProgram("timeout", arguments, mDir);
        Loaded loaded;
        loaded.status = outcome.status;
        loaded.dom = outcome.out;
        loaded.pageRequests = txq7sim::pageRequests(readText(path("net.json")));
        std::istringstream lines(outcome.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(":CONSOLE") != std::string::npos) {
                loaded.console.push_back(line);
            }
        }
        return loaded;
    }

    void writePage(const std::string& name, const std::string& text) {
        std::string error;
        ASSERT_TRUE(writeFileBytes(path(name), std::vector<uint8_t>(text.begin(), text.end()), error)) << error;
    }

    std::string mChromium;
    std::filesystem::path mDir;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

// Each port's latency histogram in the page, by its data-port.
std::map<std::string, std::string> histograms(const std::string& dom) {
    std::map<std::string, std::string> charts;
    const std::string key = "class=\"histogram\" data-port=\"";
    for (size_t at = dom.find(key); at != std::string::npos; at = dom.find(key, at + 1)) {
        const size_t number = at + key.size();
        const size_t end = dom.find("</svg>", number);
        if (end == std::string::npos) {
            break;
        }
        charts[dom.substr(number, dom.find('"', number) - number)] = dom.substr(number, end - number);
    }
    return charts;
}

TEST_F(BrowserPage, AKnownRunsPageLoadsCleanAndItsMarksAddUpToTheReport) {
    const Outcome run = runTool({"play", "--fast", "--html", path("run.html"), "--report-json", path("run.json")}, mDir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const nlohmann::json report = nlohmann::json::parse(readText(path("run.json")));
    const uint64_t out = report["transfers"]["out"];
    const uint64_t in = report["transfers"]["in"];
    ASSERT_GT(out, 0u);
    ASSERT_GT(in, 0u);

    const Loaded page = load(path("run.html"));
    ASSERT_EQ(page.status, 0) << page.dom;
    EXPECT_TRUE(page.console.empty()) << joined(page.console);
    EXPECT_TRUE(page.pageRequests.empty()) << joined(page.pageRequests);
    EXPECT_EQ(markCount(page.dom, "mark transfer out"), out);
    EXPECT_EQ(markCount(page.dom, "mark transfer in"), in);
    for (const nlohmann::json& cable : report["cables"]) {
        const std::string c = std::to_string(cable["cable"].get<uint32_t>());
        EXPECT_EQ(markCount(page.dom, "mark cable out c" + c), cable["packets_out"].get<uint64_t>()) << "cable " << c;
        EXPECT_EQ(markCount(page.dom, "mark cable in c" + c), cable["packets_in"].get<uint64_t>()) << "cable " << c;
    }
    // Each port's histogram holds every event the report timed on the wire
    // and back from the capture pin.
    std::map<std::string, std::string> charts = histograms(page.dom);
    ASSERT_EQ(charts.size(), report["latency"]["ports"].size());
    for (const nlohmann::json& port : report["latency"]["ports"]) {
        const std::string p = std::to_string(port["port"].get<uint32_t>());
        EXPECT_EQ(markCount(charts[p], "latency-bar wire"), port["wire"]["count"].get<uint64_t>()) << "port " << p;
        EXPECT_EQ(markCount(charts[p], "latency-bar capture"), port["capture"]["count"].get<uint64_t>()) << "port " << p;
    }
    EXPECT_EQ(page.dom.find("id=\"no-latency\""), std::string::npos);

    const Loaded shot = load(path("run.html"), path("run.png"));
    ASSERT_EQ(shot.status, 0);
    EXPECT_TRUE(shot.console.empty()) << joined(shot.console);
    std::vector<uint8_t> png;
    std::string error;
    ASSERT_TRUE(readFileBytes(path("run.png"), png, error)) << error;
    const std::vector<uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GT(png.size(), 10'000u) << "a screenshot of the page holds more than an empty picture";
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
}

TEST_F(BrowserPage, ATenMinuteRunDrawsAMarkPerPixelAtMostAndCountsEveryTransferAndSample) {
    HtmlRun run;
    run.title = "txq7sim play: ten minutes";
    run.endNs = 600ll * 1'000'000'000;
    run.portCount = 2;
    run.queueBytes = 32768;
    const uint64_t transfers = 120'000; // 200 a second, more than any window has pixels
    for (uint64_t n = 0; n < transfers; ++n) {
        run.transfersOut.add(int64_t(n * 5000), 900, 1);
    }
    for (int64_t n = 0; n < 60'000; ++n) {
        run.queueFill[1].emplace_back(n * 10'000'000, uint32_t((n * 37) % 32768));
    }
    run.faults.push_back({300ll * 1'000'000'000, "usb.unplug", 1});
    // Port 1 with both latencies, port 2 with figures to the wire only.
    HtmlLatency first{1, {}, {}};
    for (int n = 0; n < 500; ++n) {
        first.dueToWireMs.push_back(0.25 * (n % 9));
        first.dueToCaptureMs.push_back(1.0 + 0.5 * (n % 13));
    }
    run.latency.push_back(first);
    run.latency.push_back({2, {0.0, 0.0, 7.5}, {}});
    writePage("long.html", formatRunHtml(run));

    const Loaded page = load(path("long.html"));
    ASSERT_EQ(page.status, 0);
    EXPECT_TRUE(page.console.empty()) << joined(page.console);
    EXPECT_TRUE(page.pageRequests.empty()) << joined(page.pageRequests);
    size_t marks = 0;
    EXPECT_EQ(markCount(page.dom, "mark transfer out", &marks), transfers);
    EXPECT_GT(marks, 100u);
    EXPECT_LE(marks, 1400u) << "one mark per pixel column of a 1400-pixel window at most";
    EXPECT_EQ(markCount(page.dom, "mark fault"), 1u);

    // Each port's histogram, found by its data-port, holds its samples.
    std::map<std::string, std::string> charts = histograms(page.dom);
    ASSERT_EQ(charts.size(), 2u);
    EXPECT_EQ(markCount(charts["1"], "latency-bar wire"), 500u);
    EXPECT_EQ(markCount(charts["1"], "latency-bar capture"), 500u);
    EXPECT_EQ(markCount(charts["2"], "latency-bar wire"), 3u);
    EXPECT_EQ(markCount(charts["2"], "latency-bar capture"), 0u);
    EXPECT_EQ(page.dom.find("id=\"no-latency\""), std::string::npos);

    // Zoomed to one second (the address gives the span): the transfers that
    // overlap it, 100.000 s to 101.000 s, one mark each.
    const Loaded zoomed = load(path("long.html"), "", "#from=100&to=101");
    ASSERT_EQ(zoomed.status, 0) << "124: the page did not finish loading in time";
    EXPECT_TRUE(zoomed.console.empty()) << joined(zoomed.console);
    EXPECT_EQ(markCount(zoomed.dom, "mark transfer out", &marks), 201u);
    EXPECT_EQ(marks, 201u);
}

TEST_F(BrowserPage, APageThatFailsOnTheConsoleOrFetchesIsCaught) {
    const std::string start = "<!DOCTYPE html><html><body><p>x</p>";
    writePage("throws.html", start + "<script>notAFunction();</script></body></html>");
    const Loaded throws = load(path("throws.html"));
    ASSERT_EQ(throws.status, 0);
    EXPECT_FALSE(throws.console.empty());
    EXPECT_TRUE(throws.pageRequests.empty()) << joined(throws.pageRequests);

    writePage("fetches.html", start + "<img src=\"https://example.invalid/x.png\"></body></html>");
    const Loaded fetches = load(path("fetches.html"));
    ASSERT_EQ(fetches.status, 0);
    ASSERT_EQ(fetches.pageRequests.size(), 1u);
    EXPECT_NE(fetches.pageRequests[0].find("example.invalid"), std::string::npos) << fetches.pageRequests[0];
}

} // namespace
} // namespace txq7sim
