// The several-producer ring's full check under racing producers and a consumer that keeps up. Also
// run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ring.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto RACE_TIME = std::chrono::seconds(2);
#else
constexpr auto RACE_TIME = std::chrono::seconds(3);
#endif
constexpr uint32_t PRODUCERS = 3;
constexpr uint32_t RING_SIZE = 4;  // room for every producer's one item, and one more

struct Item {
    uint32_t producer;
};

// Each producer keeps at most one item in the ring, so the ring never holds more than PRODUCERS
// items and always has room. A producer that reads the write index, then is overtaken by others
// whose items the consumer takes at once, finds the read index past the write index it read: the
// ring must not take that for full.
TEST(MpscRingRace, AProducerOvertakenBetweenItsReadsNeverSeesTheRingFull) {
    static MpscRing<Item, RING_SIZE> ring;
    ring_init(&ring);
    std::atomic<bool> outstanding[PRODUCERS] = {};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0};
    uint64_t taken = 0, foreign = 0;

    std::thread consumer([&] {
        while (!stop.load() || ring.read_index.load() != ring.write_index.load()) {
            taken += ring_drain(&ring, [&](const Item& item) {
                if (item.producer < PRODUCERS)
                    outstanding[item.producer].store(false);
                else
                    foreign++;
                return true;
            });
        }
    });
    std::vector<std::thread> producers;
    for (uint32_t id = 0; id < PRODUCERS; id++) {
        producers.emplace_back([&, id] {
            while (!stop.load()) {
                if (outstanding[id].load()) continue;
                uint32_t claim;
                Item* slot = mpsc_ring_claim(&ring, &claim);
                if (!slot) {
                    refused.fetch_add(1);
                    continue;
                }
                outstanding[id].store(true);
                slot->producer = id;
                mpsc_ring_publish(&ring, claim);
            }
        });
    }
    std::this_thread::sleep_for(RACE_TIME);
    stop.store(true);
    for (std::thread& p : producers) p.join();
    consumer.join();

    EXPECT_EQ(0u, refused.load()) << "of " << taken << " items taken";
    EXPECT_EQ(0u, foreign);
    EXPECT_GT(taken, 0u);
}

// A ring that is full refuses, and takes again once the consumer has freed a slot; also when the
// free-running counters wrap meanwhile.
TEST(MpscRingRace, AFullRingRefusesUntilASlotIsFreed) {
    for (uint32_t start : {0u, UINT32_MAX - 1}) {
        static MpscRing<Item, RING_SIZE> ring;
        ring_init(&ring);
        ring.write_index.store(start);
        ring.read_index.store(start);
        for (auto& s : ring.sequence) s.store(start + RING_SIZE * 4);  // no index of this test's
        uint32_t claim;
        for (uint32_t n = 0; n < RING_SIZE; n++) {
            ASSERT_NE(nullptr, mpsc_ring_claim(&ring, &claim)) << start;
            mpsc_ring_publish(&ring, claim);
        }
        EXPECT_EQ(nullptr, mpsc_ring_claim(&ring, &claim)) << start;
        Item item;
        ASSERT_TRUE(ring_pop(&ring, &item)) << start;
        EXPECT_NE(nullptr, mpsc_ring_claim(&ring, &claim)) << start;
        EXPECT_EQ(start + RING_SIZE, claim);
        EXPECT_EQ(nullptr, mpsc_ring_claim(&ring, &claim)) << start;
    }
}

}  // namespace
