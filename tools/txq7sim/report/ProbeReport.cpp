/*
 * Renders a ProbeResult as indented text or as one line of JSON. Both forms share the hex and
 * filterKind helpers, so addresses, status and filter kinds read the same in each, and neither
 * changes the result.
 */
#include "report/ProbeReport.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "ToolAssert.h"

namespace txq7sim {

namespace {

std::string hex(uint32_t value, int digits) {
    // Room for "0x", the 8 digits a 32-bit value can need and the terminator. The digits argument
    // is a minimum width: 0x81 with 2 gives "0x81", 0 with 8 gives "0x00000000".
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

nlohmann::ordered_json pipeJson(const std::optional<ProbePipe>& pipe) {
    if (!pipe) {
        // A pipe that was not opened becomes JSON null, so its key is still there for a reader.
        return nullptr;
    }
    return {{"address", hex(pipe->address, 2)}, {"max_packet_bytes", pipe->maxPacketBytes}};
}

std::string pipeText(const std::optional<ProbePipe>& pipe) {
    return pipe ? "endpoint " + hex(pipe->address, 2) + ", " + std::to_string(pipe->maxPacketBytes) + " bytes"
                : "none";
}

} // namespace

const char* filterKind(const ProbePort& port) {
    // A port with neither side would otherwise be reported as "capture" by the last branch.
    TXQ7SIM_ASSERT(port.render || port.capture);
    return port.render && port.capture ? "both" : port.render ? "render" : "capture";
}

std::string formatProbeText(const ProbeResult& result) {
    std::string text = result.started ? "started\n" : "start failed: status " + hex(result.startStatus, 8) + "\n";
    text += "cables: " + std::to_string(result.inCables) + " in, " + std::to_string(result.outCables) + " out\n";
    text += "IN pipe: " + pipeText(result.inPipe) + "\n";
    text += "OUT pipe: " + pipeText(result.outPipe) + "\n";
    text += "ports:\n";
    for (size_t i = 0; i < result.ports.size(); ++i) {
        // Numbered from 1, as ports are elsewhere in the tool.
        text += "  " + std::to_string(i + 1) + "  " + result.ports[i].name + "  " + filterKind(result.ports[i]) + "\n";
    }
    text += "driver log:\n";
    for (const std::string& line : result.logLines) {
        text += "  " + line + "\n";
    }
    return text;
}

std::string formatProbeJson(const ProbeResult& result) {
    // Made an array explicitly so that a result without ports prints [] and not null.
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const ProbePort& port : result.ports) {
        ports.push_back({{"name", port.name}, {"filter", filterKind(port)}});
    }
    // The ordered type keeps the keys in the order written here.
    nlohmann::ordered_json object = {
        {"started", result.started},       {"start_status", hex(result.startStatus, 8)},
        {"in_cables", result.inCables},    {"out_cables", result.outCables},
        {"in_pipe", pipeJson(result.inPipe)}, {"out_pipe", pipeJson(result.outPipe)},
        {"ports", ports},                  {"log", result.logLines},
    };
    // Replace, not throw, on log text that is not UTF-8: a driver may print any bytes.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace txq7sim
