// The one verifier check that stops the run: an IRP sent on with no stack
// location left. Going on would write below the IRP's stack, so the verifier
// prints its record and aborts the process. The test therefore runs the
// misuse in a fresh copy of this test program (started with posix_spawn, so
// nothing is forked beside simulated threads) and checks that the copy died
// by SIGABRT with the record on its standard error, naming the IRP and its
// stack size.
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kChildVariable = "TXQ7_IRP_STACK_OVERFLOW_CHILD";

// A driver above a bus device forwards an IRP that was allocated with one
// location only, for the bus device alone: the forward has none left.
void sendIrpWithTooFewLocations() {
    sim::Kernel kernel;
    sim::Kernel::Scope scope(kernel);
    kernel.scheduler().runMain([&] {
        PDEVICE_OBJECT pBus = kernel.io().createSimDevice(
            u"\\Driver\\bus", [](PDEVICE_OBJECT, PIRP pIrp) { return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS); });
        PDEVICE_OBJECT pFilter = kernel.io().createSimDevice(
            u"\\Driver\\filter", [pBus](PDEVICE_OBJECT, PIRP pIrp) { return IoCallDriver(pBus, pIrp); }, 0, pBus);
        PIRP pIrp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(pIrp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoCallDriver(pFilter, pIrp);
    });
}

struct ChildResult {
    int status = 0;
    std::string errorOutput;
};

// Runs this test again in a new process with the child variable set.
ChildResult runChild(const std::string& filter) {
    int pipeEnds[2];
    EXPECT_EQ(pipe(pipeEnds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::vector<std::string> environment = {std::string(kChildVariable) + "=1"};
    for (char** pEntry = environ; *pEntry != nullptr; ++pEntry) {
        environment.emplace_back(*pEntry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filterArgument = "--gtest_filter=" + filter;
    char* argv[] = {program.data(), filterArgument.data(), nullptr};
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    ChildResult result;
    EXPECT_EQ(spawned, 0);
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        result.errorOutput.append(buffer, size_t(got));
    }
    close(pipeEnds[0]);
    if (spawned == 0) {
        EXPECT_EQ(waitpid(child, &result.status, 0), child);
    }
    return result;
}

} // namespace

TEST(IrpStackOverflow, CallWithNoLocationLeftStopsTheRunWithItsRecord) {
    if (std::getenv(kChildVariable) != nullptr) {
        sendIrpWithTooFewLocations();
        ADD_FAILURE() << "the run went on after the IRP ran out of stack locations";
        return;
    }
    ChildResult child = runChild("IrpStackOverflow.CallWithNoLocationLeftStopsTheRunWithItsRecord");
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT)
        << "status " << child.status << "; standard error:\n"
        << child.errorOutput;
    EXPECT_NE(child.errorOutput.find("verifier: fatal: io.stack-overflow: "), std::string::npos) << child.errorOutput;
    EXPECT_NE(child.errorOutput.find(" with 1 stack locations has none left for a call by thread 'main'"),
              std::string::npos)
        << child.errorOutput;
}
