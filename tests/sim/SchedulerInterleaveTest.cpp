// Seeded interleavings on virtual time: four threads on two processors take
// turns at DISPATCH_LEVEL and queue DPCs. The same seed replays the same
// order exactly, other seeds give other orders, and every order drawn keeps
// the platform's rules: while a thread is at DISPATCH_LEVEL nothing else of
// its processor runs (no other thread, no DPC), and a DPC queued at
// PASSIVE_LEVEL runs before the threads of its processor go on.
#include "support/KernelFixture.h"
#include "support/Seed.h"

#include <set>
#include <string>
#include <vector>

using namespace txq7test;

namespace {

struct Entry {
    std::string who;
    ULONG processor;
    enum { Raised, Lowers, Dpc, Step } what;
};

struct Probe {
    KDPC dpc;
    std::vector<Entry>* pLog;
    std::string name;
    bool ran = false;
    static VOID routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<Probe*>(context);
        self->ran = true;
        self->pLog->push_back({self->name, KeGetCurrentProcessorNumber(), Entry::Dpc});
    }
};

struct Outcome {
    std::vector<Entry> log;
    std::string order; // the log in one line, to compare runs
    std::vector<std::string> breaches;
};

void worker(const std::string& name, std::vector<Entry>& log, std::vector<std::string>& breaches) {
    Probe probe{{}, &log, "dpc of " + name};
    KeInitializeDpc(&probe.dpc, &Probe::routine, &probe);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    const ULONG processor = KeGetCurrentProcessorNumber();
    for (int round = 0; round < 3; ++round) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        log.push_back({name, processor, Entry::Raised});
        probe.ran = false;
        KeInsertQueueDpc(&probe.dpc, nullptr, nullptr); // scheduling points, raised
        KeSetEvent(&event, 0, FALSE);
        KeClearEvent(&event);
        log.push_back({name, processor, Entry::Lowers});
        KeLowerIrql(old);
        if (!probe.ran) {
            breaches.push_back(name + ": its DPC had not run when KeLowerIrql returned");
        }
        probe.ran = false;
        KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
        if (!probe.ran) {
            breaches.push_back(name + ": a DPC queued at PASSIVE_LEVEL had not run when the insert returned");
        }
        log.push_back({name, processor, Entry::Step});
        sim::Kernel::current().scheduler().schedulingPoint();
    }
}

Outcome runWorkers(uint64_t seed, bool interleave) {
    sim::KernelOptions options;
    options.seed = seed;
    options.interleave = interleave;
    sim::Kernel kernel(options);
    sim::Kernel::Scope scope(kernel);
    Outcome outcome;
    sim::RunResult result = kernel.scheduler().runMain([&] {
        std::vector<sim::ThreadId> threads;
        for (const char* name : {"b", "c", "d"}) {
            threads.push_back(kernel.scheduler().spawn(name, [&, name] { worker(name, outcome.log, outcome.breaches); }));
        }
        worker("a", outcome.log, outcome.breaches);
        for (sim::ThreadId thread : threads) {
            kernel.scheduler().join(thread);
        }
    });
    if (result != sim::RunResult::Finished) {
        outcome.breaches.push_back(std::string("the run ended with ") + sim::toString(result));
    }
    kernel.checkLeaks();
    if (!kernel.verifier().clean()) {
        outcome.breaches.push_back(kernel.verifier().report());
    }
    // Whoever is raised on a processor has it to itself until it lowers.
    std::string raisedOn[2];
    for (const Entry& entry : outcome.log) {
        outcome.order += entry.who + (entry.what == Entry::Raised ? "+ " : entry.what == Entry::Lowers ? "- " : " ");
        std::string& holder = raisedOn[entry.processor];
        if (!holder.empty() && entry.who != holder) {
            outcome.breaches.push_back(entry.who + " ran on processor " + std::to_string(entry.processor) +
                                       " while " + holder + " was at DISPATCH_LEVEL there");
        }
        if (entry.what == Entry::Raised) {
            holder = entry.who;
        } else if (entry.what == Entry::Lowers) {
            holder.clear();
        }
    }
    return outcome;
}

} // namespace

TEST(SchedulerInterleavings, SameSeedReplaysTheSameOrderAndOtherSeedsOthersAllKeepingTheRules) {
    const uint64_t first = testSeed();
    SCOPED_TRACE(seedTrace());
    std::set<std::string> orders;
    for (uint64_t seed = first; seed < first + 20; ++seed) {
        Outcome outcome = runWorkers(seed, true);
        EXPECT_EQ(outcome.breaches, std::vector<std::string>{}) << "seed " << seed << ": " << outcome.order;
        EXPECT_EQ(runWorkers(seed, true).order, outcome.order) << "seed " << seed << " replayed otherwise";
        orders.insert(outcome.order);
    }
    EXPECT_GT(orders.size(), 10u) << "20 seeds drew too few different orders";
}

TEST(SchedulerInterleavings, OffByDefaultTheFixedOrderIgnoresTheSeed) {
    EXPECT_FALSE(sim::KernelOptions{}.interleave);
    Outcome fixed = runWorkers(1, false);
    EXPECT_EQ(fixed.breaches, std::vector<std::string>{});
    EXPECT_EQ(runWorkers(2, false).order, fixed.order);
}

namespace {

// Two threads, one per processor, each add one to a counter with a read and
// a write that are each interlocked but not one operation together: the
// window between them holds no other scheduling point. Returns the count.
LONG racyIncrements(uint64_t seed, bool interleave, bool& clean) {
    sim::KernelOptions options;
    options.seed = seed;
    options.interleave = interleave;
    sim::Kernel kernel(options);
    sim::Kernel::Scope scope(kernel);
    LONG volatile counter = 0;
    auto addOne = [&counter] {
        const LONG seen = ReadAcquire(&counter);
        InterlockedExchange(&counter, seen + 1);
    };
    const sim::RunResult result = kernel.scheduler().runMain([&] {
        const sim::ThreadId other = kernel.scheduler().spawn("other", addOne);
        addOne();
        kernel.scheduler().join(other);
    });
    clean = result == sim::RunResult::Finished && kernel.verifier().clean();
    return ReadAcquire(&counter);
}

} // namespace

TEST(SchedulerInterleavings, ALostUpdateBetweenTwoInterlockedOperationsShowsUnderSomeSeedsNeverInTheFixedOrder) {
    const uint64_t first = testSeed();
    SCOPED_TRACE(seedTrace());
    unsigned lost = 0;
    for (uint64_t seed = first; seed < first + 40; ++seed) {
        bool clean = false;
        const LONG count = racyIncrements(seed, true, clean);
        EXPECT_TRUE(clean) << "seed " << seed;
        bool cleanAgain = false;
        EXPECT_EQ(racyIncrements(seed, true, cleanAgain), count) << "seed " << seed << " replayed otherwise";
        lost += count == 1 ? 1 : 0;
        bool fixedClean = false;
        EXPECT_EQ(racyIncrements(seed, false, fixedClean), 2) << "the fixed order interleaved, seed " << seed;
        EXPECT_TRUE(fixedClean);
    }
    EXPECT_GT(lost, 0u) << "40 seeds never let one thread in between the other's read and write";
}
