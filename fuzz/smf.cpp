// Fuzzes the Standard MIDI File reader with arbitrary bytes: it must end in
// success or one error line without reading outside the input, and whatever
// it reads must write out to a file that reads back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "formats/Smf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    txq7sim::Smf smf;
    std::string error;
    if (!txq7sim::readSmf(std::span(pData, size), smf, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    std::vector<uint8_t> written = txq7sim::writeSmf(smf);
    txq7sim::Smf again;
    if (!txq7sim::readSmf(written, again, error) || txq7sim::writeSmf(again) != written) {
        std::abort();
    }
    return 0;
}
