#pragma once
// Lock-free rings of fixed size, with one index convention for all of them: the size is a power of
// two, `write_index` and `read_index` run freely as 32-bit counters (they wrap, differences stay
// right), and the slot of index i is `i & (SIZE - 1)`. Nothing here allocates, locks or blocks, so
// the real-time thread may push and drain.
//
// SpscRing: one producer and one consumer. The producer writes the slot, then publishes it by
// raising `write_index`; the consumer takes it, then frees it by raising `read_index`.
//
// MpscRing: several producers and one consumer. A producer claims a slot by compare-and-swap on
// `write_index`, writes it, then stores claim + 1 into the slot's sequence number with release
// order. The consumer takes a slot only when its sequence number (acquire) says it is complete, and
// otherwise stops there, leaving it and everything after it to the next drain: claim order is the
// order of consumption, and nothing is taken half-written or twice.
//
// Every other access uses the default sequentially consistent order.

#include <atomic>
#include <cstdint>

template <typename T, uint32_t SIZE>
struct SpscRing {
    static_assert(SIZE > 0 && (SIZE & (SIZE - 1)) == 0, "ring sizes are powers of two");
    static constexpr uint32_t capacity = SIZE;
    T buffer[SIZE];
    std::atomic<uint32_t> write_index;  // items ever published
    std::atomic<uint32_t> read_index;   // items ever taken
};

template <typename T, uint32_t SIZE>
struct MpscRing {
    static_assert(SIZE > 0 && (SIZE & (SIZE - 1)) == 0, "ring sizes are powers of two");
    static constexpr uint32_t capacity = SIZE;
    T buffer[SIZE];
    std::atomic<uint32_t> write_index;  // slots ever claimed
    std::atomic<uint32_t> read_index;   // items ever taken
    // Per slot: claim + 1 once the producer has written the slot.
    std::atomic<uint32_t> sequence[SIZE];
};

template <uint32_t SIZE>
constexpr uint32_t ring_slot(uint32_t index) {
    return index & (SIZE - 1);
}

template <typename T, uint32_t SIZE>
void ring_init(SpscRing<T, SIZE>* ring) {
    ring->write_index.store(0);
    ring->read_index.store(0);
}

template <typename T, uint32_t SIZE>
void ring_init(MpscRing<T, SIZE>* ring) {
    ring->write_index.store(0);
    ring->read_index.store(0);
    for (auto& s : ring->sequence) s.store(0);
}

// The producer's next slot, or null when the ring is full. Nothing changes until
// spsc_ring_publish; `*index` (when given) receives the item's index.
template <typename T, uint32_t SIZE>
T* spsc_ring_reserve(SpscRing<T, SIZE>* ring, uint32_t* index = nullptr) {
    uint32_t w = ring->write_index.load();
    if (w - ring->read_index.load() >= SIZE) return nullptr;
    if (index) *index = w;
    return &ring->buffer[ring_slot<SIZE>(w)];
}

// Publishes the slot spsc_ring_reserve returned.
template <typename T, uint32_t SIZE>
void spsc_ring_publish(SpscRing<T, SIZE>* ring) {
    ring->write_index.store(ring->write_index.load() + 1);
}

// Claims the next slot for the calling producer, or returns null when the ring is full. The claim
// is the item's index (`*claim`); the producer writes the slot and then calls mpsc_ring_publish.
//
// The write index in hand may be stale by the time the read index is read: other producers may
// have claimed past it and the consumer taken their items, so the read index can be ahead of it.
// The difference is therefore taken as signed: behind the read index is not full, and the
// compare-and-swap then fails and brings the write index up to date. A stale write index only
// makes the ring look emptier, so "full" is never said of a ring with room.
template <typename T, uint32_t SIZE>
T* mpsc_ring_claim(MpscRing<T, SIZE>* ring, uint32_t* claim) {
    uint32_t w = ring->write_index.load();
    for (;;) {
        if (static_cast<int32_t>(w - ring->read_index.load()) >= static_cast<int32_t>(SIZE)) return nullptr;
        if (ring->write_index.compare_exchange_weak(w, w + 1)) break;
    }
    *claim = w;
    return &ring->buffer[ring_slot<SIZE>(w)];
}

template <typename T, uint32_t SIZE>
void mpsc_ring_publish(MpscRing<T, SIZE>* ring, uint32_t claim) {
    ring->sequence[ring_slot<SIZE>(claim)].store(claim + 1, std::memory_order_release);
}

template <typename T, uint32_t SIZE>
bool ring_item_ready(const SpscRing<T, SIZE>*, uint32_t) {
    return true;  // published means written
}

template <typename T, uint32_t SIZE>
bool ring_item_ready(const MpscRing<T, SIZE>* ring, uint32_t index) {
    return ring->sequence[ring_slot<SIZE>(index)].load(std::memory_order_acquire) == index + 1;
}

// The one consumer loop of every ring: hands each item published before the call to
// `take(T& item)`, oldest first, at most `limit` of them, and frees its slot when `take` returns
// true. Stops at the first item `take` refuses (returns false), which stays for the next drain,
// and in an MpscRing at a slot claimed but not yet written. Returns the number of items taken.
template <typename Ring, typename Take>
uint32_t ring_drain(Ring* ring, Take take, uint32_t limit = UINT32_MAX) {
    uint32_t r = ring->read_index.load();
    uint32_t w = ring->write_index.load();
    uint32_t taken = 0;
    for (; r != w && taken < limit; r++) {
        if (!ring_item_ready(ring, r)) break;
        if (!take(ring->buffer[ring_slot<Ring::capacity>(r)])) break;
        ring->read_index.store(r + 1);
        taken++;
    }
    return taken;
}

// Takes the oldest item into `*out`; returns false when there is none (or, in an MpscRing, when
// the oldest is claimed but not yet written).
template <typename Ring, typename T>
bool ring_pop(Ring* ring, T* out) {
    auto copy = [out](const T& item) {
        *out = item;
        return true;
    };
    return ring_drain(ring, copy, 1) == 1;
}
