/*
 * Reads and writes whole files, and streams output through OutputFile, turning failures into one
 * line that names the path. OutputFile keeps its first error instead of reporting it at each call:
 * open and write return nothing, and close hands the error over, so a caller must call close to
 * learn whether the output succeeded.
 */
#include "formats/FileBytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace txq7sim {

namespace {

struct FileCloser {
    void operator()(FILE* pFile) const { std::fclose(pFile); }
};

// Call it straight after the failing function, before another library call can change errno.
std::string systemReason() { return std::strerror(errno); }

} // namespace

bool readFileBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
                   uint64_t maxBytes) {
    std::error_code code;
    // On Linux, fopen can open a directory for reading and only the read then fails, so it is
    // refused by name first. With the error code passed, a missing path does not throw and is left
    // for fopen to report.
    if (std::filesystem::is_directory(path, code)) {
        error = path + ": is a directory";
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = path + ": " + systemReason();
        return false;
    }
    // Read in blocks up to one byte past the limit, so that a special file
    // without a size (a pipe, /dev/zero) is bounded too.
    bytes.clear();
    uint8_t block[65536];
    // A buffer exactly at the limit gets one more read: nothing more means the file fits, even one
    // byte more means it is too large. The buffer can pass the limit by up to a block.
    while (bytes.size() <= maxBytes) {
        size_t got = std::fread(block, 1, sizeof block, file.get());
        bytes.insert(bytes.end(), block, block + got);
        // A short block means the end or an error; ferror tells them apart after the loop.
        if (got < sizeof block) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        error = path + ": " + systemReason();
        return false;
    }
    if (bytes.size() > maxBytes) {
        error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    return true;
}

bool writeFileBytes(const std::string& path, std::span<const uint8_t> bytes, std::string& error) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = path + ": " + systemReason();
        return false;
    }
    // The flush hands buffered bytes to the system while a failure, such as a full disk, can still
    // be returned.
    if ((!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) ||
        std::fflush(file.get()) != 0) {
        error = path + ": " + systemReason();
        return false;
    }
    return true;
}

bool writeFileText(const std::string& path, const std::string& text, std::string& error) {
    return writeFileBytes(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
}

// Covers paths that leave without close(); an error kept until then is not reported.
OutputFile::~OutputFile() {
    if (mpFile != nullptr) {
        std::fclose(mpFile);
    }
}

void OutputFile::open(const std::string& path) {
    // An empty path means no output is wanted: the writes do nothing and close() succeeds.
    if (path.empty()) {
        return;
    }
    mPath = path;
    mpFile = std::fopen(path.c_str(), "wb");
    if (mpFile == nullptr) {
        mError = path + ": " + systemReason();
    }
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    // After a first failure nothing more is written, so its message and reason stay.
    if (mpFile == nullptr || !mError.empty() || bytes.empty()) {
        return;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), mpFile) != bytes.size()) {
        mError = mPath + ": " + systemReason();
    }
}

void OutputFile::write(const std::string& text) {
    write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool OutputFile::close(std::string& error) {
    if (mpFile != nullptr) {
        const bool flushed = std::fflush(mpFile) == 0;
        if (!flushed && mError.empty()) {
            mError = mPath + ": " + systemReason();
        }
        std::fclose(mpFile);
        // Keeps the destructor, or a second close(), from closing the file again.
        mpFile = nullptr;
    }
    if (!mError.empty()) {
        error = mError;
        return false;
    }
    return true;
}

bool checkOutputPath(const std::string& path, std::string& error) {
    std::error_code code;
    std::filesystem::path target(path);
    if (path.empty()) {
        error = "empty output file name";
        return false;
    }
    if (std::filesystem::is_directory(target, code)) {
        error = path + ": is a directory";
        return false;
    }
    std::filesystem::path folder = target.parent_path();
    // A bare file name has no parent path and belongs to the current folder, so there is nothing
    // to check.
    if (!folder.empty() && !std::filesystem::is_directory(folder, code)) {
        error = path + ": folder " + folder.string() + " does not exist";
        return false;
    }
    return true;
}

} // namespace txq7sim
