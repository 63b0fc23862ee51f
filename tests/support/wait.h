#pragma once
// Waiting for another thread or process without a fixed sleep.

#include <chrono>
#include <thread>

// How much longer a deadline of the test support lasts in a sanitizer build, which runs several
// times slower (and slower still on a loaded machine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int WAIT_SCALE = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int WAIT_SCALE = 4;
#else
constexpr int WAIT_SCALE = 1;
#endif
#else
constexpr int WAIT_SCALE = 1;
#endif

// Polls `condition` every millisecond for up to `seconds`; returns its last value.
template <class Condition>
bool wait_for(Condition condition, double seconds = 5.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}
