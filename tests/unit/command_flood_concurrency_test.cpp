// A flood of commands: four threads submit for ten seconds while a period thread runs whole
// periods back to back. Every accepted command is executed exactly once, in the order of its
// claim; every refused one is reported. Also run under ThreadSanitizer.

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "period_harness.h"
#include "text_lines.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers slow every access tenfold or more; three seconds still make millions of claims.
constexpr auto FLOOD_TIME = std::chrono::seconds(3);
#else
constexpr auto FLOOD_TIME = std::chrono::seconds(10);
#endif
constexpr uint32_t PRODUCERS = 4;
constexpr uint32_t ID_SHIFT = 28;
constexpr uint32_t SEQ_MASK = (1u << ID_SHIFT) - 1;
constexpr uint32_t SAMPLE_EVERY = 1024;  // commands whose claim window is kept
constexpr uint32_t MAX_SAMPLES = 1 << 16;

// A kept claim: the command's sequence number and the write index seen before and after its
// submission, so its claim lies in [before, after).
struct Claim {
    uint32_t seq;
    uint32_t before;
    uint32_t after;
};

struct Producer {
    uint32_t accepted = 0;  // also the sequence number of the next command
    uint64_t refused = 0;
    std::vector<Claim> claims;
};

// What the period thread saw executed, checked as it goes, so nothing grows with the count.
struct Observed {
    uint32_t next[PRODUCERS] = {};
    uint64_t executed = 0;
    uint64_t out_of_order = 0;
    uint64_t periods = 0;
    // Executed position of each kept command, by producer and sample number.
    std::vector<uint32_t> position[PRODUCERS];
};

void observe(Observed* seen, const UndoHistory& history, int32_t from, int32_t to) {
    for (int32_t p = from; p < to; p++) {
        uint32_t tag = history.actions[p % UNDO_HISTORY_SIZE].value;
        uint32_t id = tag >> ID_SHIFT;
        uint32_t seq = tag & SEQ_MASK;
        if (id >= PRODUCERS || seq != (seen->next[id] & SEQ_MASK)) {
            seen->out_of_order++;
        } else {
            if (seen->next[id] % SAMPLE_EVERY == 0 && seen->next[id] / SAMPLE_EVERY < MAX_SAMPLES)
                seen->position[id].push_back(static_cast<uint32_t>(seen->executed));
            seen->next[id]++;
        }
        seen->executed++;
    }
}

TEST(CommandFlood, EveryAcceptedCommandRunsOnceInClaimOrderAndEveryRefusalIsReported) {
    PeriodHarness harness;
    ASSERT_NE(harness.engine, nullptr);
    Engine* e = harness.engine;
    e->process_active.store(true);
    Observed seen;
    std::atomic<bool> flooding{true};
    std::atomic<uint32_t> producers_done{0};

    ::testing::internal::CaptureStderr();
    std::thread period([&] {
        for (;;) {
            bool finished = producers_done.load() == PRODUCERS;
            int32_t before = e->undo_history.undo_index.load();
            harness.run(64);
            observe(&seen, e->undo_history, before, e->undo_history.undo_index.load());
            seen.periods++;
            if (finished && e->command_queue.read_index.load() == e->command_queue.write_index.load()) break;
        }
    });
    std::vector<Producer> producers(PRODUCERS);
    std::vector<std::thread> threads;
    for (uint32_t id = 0; id < PRODUCERS; id++) {
        threads.emplace_back([&, id] {
            Producer& me = producers[id];
            const timespec pause = {0, 50000};
            while (flooding.load()) {
                uint32_t tag = (id << ID_SHIFT) | (me.accepted & SEQ_MASK);
                uint32_t before = e->command_queue.write_index.load();
                if (engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, tag) != 0) {
                    me.refused++;
                    nanosleep(&pause, nullptr);  // a full queue is waited out, as a front end would
                    continue;
                }
                uint32_t after = e->command_queue.write_index.load();
                if (me.accepted % SAMPLE_EVERY == 0 && me.claims.size() < MAX_SAMPLES)
                    me.claims.push_back({me.accepted, before, after});
                me.accepted++;
            }
            producers_done.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(FLOOD_TIME);
    flooding.store(false);
    for (std::thread& t : threads) t.join();
    period.join();
    e->process_active.store(false);
    std::string messages = ::testing::internal::GetCapturedStderr();

    uint64_t accepted = 0, refused = 0;
    for (const Producer& p : producers) {
        accepted += p.accepted;
        refused += p.refused;
    }
    printf("%llu commands accepted, %llu refused, %llu periods\n", static_cast<unsigned long long>(accepted),
           static_cast<unsigned long long>(refused), static_cast<unsigned long long>(seen.periods));
    EXPECT_GT(refused, 0u) << "the queue never filled";
    EXPECT_EQ(count_lines(messages, "Command queue full, dropping command\n"), refused);
    EXPECT_EQ(count_lines(messages, "\n"), refused);
    EXPECT_EQ(seen.out_of_order, 0u);
    EXPECT_EQ(seen.executed, accepted);
    EXPECT_EQ(e->command_queue.write_index.load(), static_cast<uint32_t>(accepted));
    for (uint32_t id = 0; id < PRODUCERS; id++) {
        EXPECT_EQ(seen.next[id], producers[id].accepted) << "producer " << id;
        // Every claim, since every one is executed, is executed at the position it claimed.
        const std::vector<Claim>& claims = producers[id].claims;
        ASSERT_EQ(seen.position[id].size(), claims.size()) << "producer " << id;
        for (size_t k = 0; k < claims.size(); k++) {
            uint32_t p = seen.position[id][k];
            ASSERT_TRUE(p - claims[k].before < claims[k].after - claims[k].before)
                << "producer " << id << " command " << claims[k].seq << " claimed in [" << claims[k].before
                << ", " << claims[k].after << ") ran at " << p;
        }
    }
}

}  // namespace
