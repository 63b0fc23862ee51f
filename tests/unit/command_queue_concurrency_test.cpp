// The command queue under several producers and one consumer, and the line front end's wait for
// the period's drain. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "offline_engine.h"
#include "text_lines.h"

namespace {

class QueueConcurrencyTest : public OfflineEngineTest {};

constexpr int PRODUCERS = 4;
constexpr uint32_t PER_PRODUCER = 20000;
constexpr uint32_t SEQUENCE_BITS = 24;

// Each producer submits threshold commands tagged with its id and a running number; the consumer
// drains and reads, from the undo history, the order in which the commands were executed.
TEST_F(QueueConcurrencyTest, EveryAcceptedCommandRunsOnceInClaimOrder) {
    std::vector<std::vector<uint32_t>> accepted(PRODUCERS);
    std::vector<uint32_t> executed;
    std::atomic<int> producers_done{0};
    std::atomic<uint32_t> refused{0};

    ::testing::internal::CaptureStderr();
    std::thread consumer([&] {
        for (;;) {
            bool finished = producers_done.load() == PRODUCERS;
            int32_t before = e->undo_history.undo_index.load();
            engine_process_commands(e);
            int32_t after = e->undo_history.undo_index.load();
            for (int32_t p = before; p < after; p++)
                executed.push_back(e->undo_history.actions[p % UNDO_HISTORY_SIZE].value);
            if (finished && e->command_queue.read_index.load() == e->command_queue.write_index.load()) break;
        }
    });
    std::vector<std::thread> producers;
    for (uint32_t id = 0; id < PRODUCERS; id++) {
        producers.emplace_back([&, id] {
            for (uint32_t n = 0; n < PER_PRODUCER; n++) {
                jack_nframes_t tag = (id << SEQUENCE_BITS) | n;
                if (engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, tag) == 0) {
                    accepted[id].push_back(n);
                } else {
                    refused.fetch_add(1);
                    std::this_thread::yield();
                }
            }
            producers_done.fetch_add(1);
        });
    }
    for (std::thread& p : producers) p.join();
    consumer.join();
    std::string messages = ::testing::internal::GetCapturedStderr();

    size_t total_accepted = 0;
    for (const auto& a : accepted) total_accepted += a.size();
    EXPECT_EQ(total_accepted + refused.load(), PRODUCERS * PER_PRODUCER);
    EXPECT_EQ(count_lines(messages, "Command queue full, dropping command\n"), refused.load());
    ASSERT_EQ(executed.size(), total_accepted);

    // Per producer, the executed commands are exactly its accepted ones, in submission order.
    std::vector<std::vector<uint32_t>> seen(PRODUCERS);
    for (uint32_t tag : executed) {
        uint32_t id = tag >> SEQUENCE_BITS;
        ASSERT_LT(id, static_cast<uint32_t>(PRODUCERS));
        seen[id].push_back(tag & ((1u << SEQUENCE_BITS) - 1));
    }
    for (int id = 0; id < PRODUCERS; id++) EXPECT_EQ(seen[id], accepted[id]) << "producer " << id;
}

// A stand-in for the JACK process thread: a period every 200 microseconds while `active`.
struct PeriodThread {
    explicit PeriodThread(Engine* engine) : engine(engine) {
        engine->process_active.store(true);
        thread = std::thread([this] {
            while (running.load()) {
                engine_process_commands(this->engine);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~PeriodThread() {
        running.store(false);
        thread.join();
        engine->process_active.store(false);
    }
    Engine* engine;
    std::atomic<bool> running{true};
    std::thread thread;
};

TEST_F(QueueConcurrencyTest, ImmediateExecutionWaitsForThePeriodsDrain) {
    PeriodThread period(e);
    for (int round = 1; round <= 20; round++) {
        engine_set_quantize_threshold(e, round);
        engine_transport_toggle_play(e);
        engine_wait_for_submitted_commands(e);
        // Everything submitted before the call has been executed by the period.
        ASSERT_EQ(e->command_queue.read_index.load(), e->command_queue.write_index.load()) << round;
        ASSERT_EQ(e->undo_history.undo_index.load(), round);
        EXPECT_EQ(e->transport->state_atomic.load(), round % 2 ? TRANSPORT_PLAYING : TRANSPORT_PAUSED);
    }
}

TEST_F(QueueConcurrencyTest, ImmediateExecutionNeverDrainsItselfWhilePeriodsMayRun) {
    // Periods are said to run but none comes: the call gives up after its bounded wait and leaves
    // the commands to the period rather than executing them on this thread.
    e->process_active.store(true);
    engine_transport_play(e);
    engine_wait_for_submitted_commands(e);
    EXPECT_EQ(e->command_queue.write_index.load() - e->command_queue.read_index.load(), 1u);
    EXPECT_EQ(e->transport->state, TRANSPORT_STOPPED);
    e->process_active.store(false);
    engine_wait_for_submitted_commands(e);
    EXPECT_EQ(e->transport->state, TRANSPORT_PLAYING);
}

}  // namespace
