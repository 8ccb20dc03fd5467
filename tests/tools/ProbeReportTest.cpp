// What probe prints, from a result filled by hand: the text lists cables,
// pipes, ports with their filter kinds and the log; the JSON is one object
// with the agreed keys, and log bytes that are not UTF-8 do not break it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report/ProbeReport.h"

namespace txq7sim {
namespace {

ProbeResult threePorts() {
    ProbeResult result;
    result.started = true;
    result.inCables = 2;
    result.outCables = 3;
    result.inPipe = ProbePipe{0x82, 64};
    result.outPipe = ProbePipe{0x02, 64};
    result.ports = {{"CORVELLAN_TXQ71", true, true}, {"CORVELLAN_TXQ72", true, true}, {"CORVELLAN_TXQ73", true, false}};
    result.logLines = {"USBMidiAdapterBase::init cables 2 in 3 out", "bad \xff byte"};
    return result;
}

TEST(ProbeReport, JsonHoldsCablesPortsPipesAndLog) {
    std::string text = formatProbeJson(threePorts());
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_EQ(json["in_cables"], 2);
    EXPECT_EQ(json["out_cables"], 3);
    ASSERT_EQ(json["ports"].size(), 3u);
    EXPECT_EQ(json["ports"][0]["name"], "CORVELLAN_TXQ71");
    EXPECT_EQ(json["ports"][0]["filter"], "both");
    EXPECT_EQ(json["ports"][2]["filter"], "render");
    EXPECT_EQ(json["in_pipe"]["address"], "0x82");
    EXPECT_EQ(json["out_pipe"]["max_packet_bytes"], 64);
    EXPECT_EQ(json["log"].size(), 2u);
    ProbeResult failed;
    failed.startStatus = 0xC00000CB;
    nlohmann::json none = nlohmann::json::parse(formatProbeJson(failed));
    EXPECT_TRUE(none["in_pipe"].is_null());
    EXPECT_EQ(none["start_status"], "0xc00000cb");
    EXPECT_EQ(none["ports"].size(), 0u);
}

TEST(ProbeReport, TextListsEachPortWithItsFilterKind) {
    ProbeResult result = threePorts();
    result.ports.push_back({"CORVELLAN_TXQ74", false, true});
    std::string text = formatProbeText(result);
    EXPECT_NE(text.find("cables: 2 in, 3 out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("IN pipe: endpoint 0x82, 64 bytes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  3  CORVELLAN_TXQ73  render\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  4  CORVELLAN_TXQ74  capture\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  USBMidiAdapterBase::init cables 2 in 3 out\n"), std::string::npos) << text;
}

} // namespace
} // namespace txq7sim
