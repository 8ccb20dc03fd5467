// txq7sim demo: the scenario runs to its end on the simulated kernel and the
// verifier finds nothing (exit status 0), so the README's first command shows
// a clean verdict.
#include "commands/Demo.h"

#include <gtest/gtest.h>

TEST(TxqSimDemo, RunsToItsEndWithACleanVerdict) {
    testing::internal::CaptureStdout();
    int status = runDemo(0, nullptr);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("main got the IRP back with success"), std::string::npos) << output;
    EXPECT_NE(output.find("run finished at 45.000 ms\nverifier: clean\n"), std::string::npos) << output;
}
