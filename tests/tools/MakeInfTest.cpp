// tools/make-inf as a user runs it, read back with our own INF reader: for
// two devices the INF it writes is a complete install for exactly that
// device (the tree's version and date, the driver store as destination, one
// model line with the device's hardware ID, every section a directive names
// present, the service's binary where the files go), and IDs that are not
// four hex digits are refused without writing anything. The reader's own
// cases come first, since the INF checks rest on what it reports.
#include "InfReader.h"
#include "ToolProcess.h"
#include "Txq7Version.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace txq7test;

namespace {

using Values = std::vector<std::string>;

// Fixture that gives the tool a directory to write into. The process ID in its name keeps test
// processes running at the same time apart; tests within one process reuse the name, which works
// because TearDown removes the directory after each of them.
class MakeInf : public testing::Test {
protected:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("txq7-make-inf-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    txq7sim::Outcome makeInf(const Values& arguments) {
        return txq7sim::runProgram(TXQ7_MAKE_INF_PATH, arguments, mDir);
    }

    std::filesystem::path mDir;
};

// Every section that a directive of the install names, for the sections of
// one install section; external INFs' sections (Include, Needs) are not ours.
void expectNamedSectionsPresent(const InfFile& inf, const std::string& install) {
    // A failed ASSERT here returns from this helper only, so the calling test goes on and has to
    // check for itself what it relies on afterwards.
    for (const char* directive : {"CopyFiles", "AddReg"}) {
        const auto names = inf.values(install, directive);
        ASSERT_TRUE(names.has_value()) << install << " has no " << directive;
        for (const std::string& name : *names) {
            EXPECT_TRUE(inf.hasSection(name)) << install << "'s " << directive << " names [" << name << "]";
        }
    }
    // A line of the Interfaces section holds three values, the last naming the interface's own
    // section. The check follows two steps: that section must exist, and so must the one its
    // AddReg names. With no lines here the loop checks nothing.
    for (const InfLine& line : inf.section(install + ".Interfaces")) {
        ASSERT_EQ(line.values.size(), 3u) << "line " << line.number;
        EXPECT_TRUE(inf.hasSection(line.values[2])) << "AddInterface names [" << line.values[2] << "]";
        const std::string addReg = inf.value(line.values[2], "AddReg");
        EXPECT_TRUE(inf.hasSection(addReg)) << "[" << line.values[2] << "] adds [" << addReg << "]";
    }
}

} // namespace

TEST(InfReader, ReadsQuotesCommentsAndStringsAsWindowsDoes) {
    // [STRINGS] stands last and in other capitals than usual, and its key is desc while the token
    // is %Desc%. Resolving the token therefore needs a lookup that ignores case and does not
    // depend on the strings being defined before their use.
    const InfFile inf = InfFile::parse("; a comment\n"
                                       "[Version]\n"
                                       "Signature = \"$Windows NT$\" ; trailing comment\n"
                                       "[models]\n"
                                       "%Desc% = Install, USB\\VID_0499&PID_1622\n"
                                       "[Service]\n"
                                       "ServiceBinary = %13%\\txq7usb.sys\n"
                                       "Text = \"a, b; c\", 100%% \"\"quoted\"\"\n"
                                       "[STRINGS]\n"
                                       "desc = \"A device\"\n");
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(inf.errors().empty()) << inf.errors().front();
    EXPECT_EQ(inf.value("version", "signature"), "$Windows NT$");
    ASSERT_EQ(inf.section("Models").size(), 1u);
    EXPECT_EQ(inf.section("Models")[0].key, "A device");
    EXPECT_EQ(inf.section("Models")[0].values, (Values{"Install", "USB\\VID_0499&PID_1622"}));
    // A numeric token is a directory ID and not a string name, so %13% has to come through
    // unchanged and without an error.
    EXPECT_EQ(inf.value("Service", "ServiceBinary"), "%13%\\txq7usb.sys");
    // Inside quotes neither the comma splits the value nor the semicolon starts a comment, so the
    // line yields two values. Doubled percent signs and doubled quotes each become one character.
    EXPECT_EQ(*inf.values("Service", "Text"), (Values{"a, b; c", "100% \"quoted\""}));
    // Lookups ignore case, but the names are listed in file order with the spelling the file gave
    // them.
    EXPECT_EQ(inf.sectionNames(), (Values{"Version", "models", "Service", "STRINGS"}));
}

TEST(InfReader, ReportsWhatWindowsWouldNotRead) {
    // Each text must give exactly one error, so a reader that adds follow-on errors fails too. The
    // missing string is reported at the line that uses it, and [a] counts as a repeat of [A].
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Key = value\n", "line 1: outside any section"},
        {"[Version\n", "line 1: section name without ']'"},
        {"[A]\nKey = \"open\n", "line 2: unclosed quote"},
        {"[A]\nKey = %Missing%\n[Strings]\nOther = x\n", "line 2: %Missing% is not in [Strings]"},
        {"[A]\n[B]\n[a]\n", "line 3: section [a] again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const InfFile inf = InfFile::parse(c.text);
        EXPECT_EQ(inf.errors(), (Values{c.error}));
    }
}

TEST_F(MakeInf, WritesAReadyInfForEachDevice) {
    // The second VID has a 0x prefix and lower-case digits: 0x1a86 has to come out as VID_1A86,
    // with the prefix dropped and the letters in capitals.
    const struct {
        const char* vid;
        const char* pid;
        const char* hardwareId;
    } devices[] = {
        {"0499", "1622", "USB\\VID_0499&PID_1622"},
        {"0x1a86", "7523", "USB\\VID_1A86&PID_7523"},
    };
    for (const auto& device : devices) {
        SCOPED_TRACE(device.hardwareId);
        // The file is named after the PID, which differs between the devices, so neither run can
        // pass on the other's output.
        const std::string path = (mDir / (std::string(device.pid) + ".inf")).string();
        const txq7sim::Outcome outcome = makeInf({device.vid, device.pid, path});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const std::string text = txq7sim::readText(path);
        const InfFile inf = InfFile::parse(text);
        ASSERT_TRUE(inf.errors().empty()) << inf.errors().front();

        EXPECT_EQ(inf.value("Version", "Signature"), "$Windows NT$");
        EXPECT_EQ(inf.value("Version", "Class"), "MEDIA");
        EXPECT_EQ(inf.value("Version", "ClassGuid"), "{4d36e96c-e325-11ce-bfc1-08002be10318}");
        EXPECT_EQ(inf.value("Version", "CatalogFile"), "txq7usb.cat");
        // values() gives an optional, so a missing DriverVer compares unequal and fails here
        // without being dereferenced.
        EXPECT_EQ(inf.values("Version", "DriverVer"), (Values{TXQ7_VERSION_DATE, TXQ7_VERSION_STRING}));
        EXPECT_EQ(inf.value("DestinationDirs", "DefaultDestDir"), "13");
        EXPECT_TRUE(inf.values("SourceDisksFiles", "txq7usb.sys").has_value());

        // One manufacturer whose models sections, one per decoration, each
        // offer the install for exactly this device; no placeholder is left.
        ASSERT_EQ(inf.section("Manufacturer").size(), 1u);
        const Values manufacturer = inf.section("Manufacturer")[0].values;
        ASSERT_GE(manufacturer.size(), 2u) << "no NTamd64 decoration";
        std::vector<std::string> installs;
        // The first value is the base name of the models sections and each later one a decoration:
        // "X, NTamd64" leads to [X.NTamd64]. The install names gathered here drive the checks
        // further down.
        for (size_t n = 1; n < manufacturer.size(); ++n) {
            EXPECT_EQ(manufacturer[n].rfind("NTamd64", 0), 0u) << manufacturer[n];
            const std::string models = manufacturer[0] + "." + manufacturer[n];
            ASSERT_EQ(inf.section(models).size(), 1u) << "[" << models << "]";
            const InfLine& model = inf.section(models)[0];
            ASSERT_EQ(model.values.size(), 2u) << "line " << model.number;
            EXPECT_EQ(model.values[1], device.hardwareId);
            installs.push_back(model.values[0]);
        }
        // These two search the raw text, so a leftover in a comment, which the parsed values would
        // not show, is found as well.
        EXPECT_EQ(text.find("VID_0000"), std::string::npos);
        EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder is left";

        for (const std::string& install : installs) {
            SCOPED_TRACE(install);
            ASSERT_TRUE(inf.hasSection(install));
            expectNamedSectionsPresent(inf, install);
            const auto copies = inf.values(install, "CopyFiles");
            // Asserted again before the dereference, because the helper's own ASSERT cannot stop
            // this test.
            ASSERT_TRUE(copies.has_value());
            for (const std::string& copy : *copies) {
                ASSERT_EQ(inf.section(copy).size(), 1u);
                EXPECT_EQ(inf.section(copy)[0].values, (Values{"txq7usb.sys"}));
            }
            // The function driver's service, run from where the files go (13).
            const auto service = inf.values(install + ".Services", "AddService");
            ASSERT_TRUE(service.has_value());
            // The third value names the section that describes the service, and ServiceType and
            // ServiceBinary are looked up there.
            ASSERT_EQ(service->size(), 3u);
            EXPECT_EQ((*service)[0], "txq7usb");
            EXPECT_EQ((*service)[1], "0x00000002");
            EXPECT_EQ(inf.value((*service)[2], "ServiceType"), "1");
            EXPECT_EQ(inf.value((*service)[2], "ServiceBinary"), "%13%\\txq7usb.sys");
        }
    }
}

TEST_F(MakeInf, RefusesIdsThatAreNotFourHexDigitsAndWritesNothing) {
    const struct {
        Values arguments;
        const char* message;
    } cases[] = {
        {{"049", "1622"}, "VID '049' is not four hex digits"},
        {{"04999", "1622"}, "VID '04999' is not four hex digits"},
        {{"0x", "1622"}, "VID '0x' is not four hex digits"},
        {{"0499", "16g2"}, "PID '16g2' is not four hex digits"},
        {{"0499", ""}, "PID '' is not four hex digits"},
        {{"0499"}, "usage: tools/make-inf VID PID [OUTPUT]"},
        {{"0499", "1622", "a.inf", "extra"}, "usage: tools/make-inf VID PID [OUTPUT]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Values arguments = c.arguments;
        // Cases with two IDs get an output path, so a tool that wrote before checking would leave
        // refused.inf behind. The other cases run as listed, since the number of arguments is what
        // they test.
        if (arguments.size() == 2) {
            arguments.push_back((mDir / "refused.inf").string());
        }
        const txq7sim::Outcome outcome = makeInf(arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_FALSE(std::filesystem::exists(mDir / "refused.inf"));
    }
}
