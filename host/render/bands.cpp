// The render threads: started on the first large job, then waiting for the next one. A frame's large layers
// come tens of microseconds apart, so a thread spins a while before it sleeps and is woken only when it
// sleeps: under Wine a wake-up is a round trip through its server, dearer than the band it would draw.
#include "bands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace gauge_host {

namespace {

// Four draw the demo panel at 3x in under half the time one takes; more would spin on cores the frame needs.
constexpr int MOST_THREADS = 4;
constexpr int LEAST_BAND_ROWS = 16;
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(200);
constexpr int SPINS_A_CLOCK_READING = 256;

struct band_job {
    const std::function<void(int, int)>* work = nullptr;
    int first = 0;
    int end = 0;
};

// A band is claimed by moving one word on: the job's number, its count of bands and the next band to take. A
// thread that comes late to a job finds the word moved to the next job and cannot take a band of the old one.
struct claim {
    std::uint32_t job;
    std::uint32_t bands;
    std::uint32_t next;
};

std::uint64_t word_of(const claim& c)
{
    return static_cast<std::uint64_t>(c.job) << 32 | c.bands << 16 | c.next;
}

claim claim_of(std::uint64_t word)
{
    return {static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word >> 16) & 0xFFFF,
            static_cast<std::uint32_t>(word) & 0xFFFF};
}

struct band_pool {
    // Job n's rows are in jobs[n % 2]: the one before stays whole while a late thread may still read it.
    band_job jobs[2];
    std::atomic<std::uint64_t> claims{0};
    std::atomic<int> bands_done{0};
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<int> sleeping{0};
    std::mutex busy;  // one job at a time
    int threads = 1;
};

thread_local bool in_a_band = false;

std::uint32_t job_now(const band_pool& pool)
{
    return claim_of(pool.claims.load(std::memory_order_acquire)).job;
}

void take_bands(band_pool& pool)
{
    std::uint64_t word = pool.claims.load(std::memory_order_acquire);
    for (;;) {
        const claim c = claim_of(word);
        if (c.next >= c.bands)
            return;
        if (!pool.claims.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel))
            continue;
        const band_job& job = pool.jobs[c.job % 2];
        const long long rows = job.end - job.first;
        (*job.work)(job.first + static_cast<int>(rows * c.next / c.bands),
                    job.first + static_cast<int>(rows * (c.next + 1) / c.bands));
        pool.bands_done.fetch_add(1, std::memory_order_acq_rel);
        word = pool.claims.load(std::memory_order_acquire);
    }
}

// Whether a new job came within the spin.
bool spun_into_job(const band_pool& pool, std::uint32_t seen)
{
    const auto until = std::chrono::steady_clock::now() + SPIN_BEFORE_SLEEP;
    for (;;) {
        for (int i = 0; i < SPINS_A_CLOCK_READING; ++i) {
            if (job_now(pool) != seen)
                return true;
            __builtin_ia32_pause();
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
    }
}

void serve(band_pool& pool)
{
    in_a_band = true;
    std::uint32_t seen = 0;
    for (;;) {
        if (!spun_into_job(pool, seen)) {
            std::unique_lock<std::mutex> held(pool.lock);
            pool.sleeping.fetch_add(1);
            pool.wake.wait(held, [&] { return claim_of(pool.claims.load()).job != seen; });
            pool.sleeping.fetch_sub(1);
        }
        seen = job_now(pool);
        take_bands(pool);
    }
}

band_pool& started_pool()
{
    // Never destroyed: the threads wait for work until the process ends.
    static band_pool* pool = [] {
        auto* p = new band_pool;
        // Half the processors at most: a spinning thread must not take the core the frame's own thread needs.
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        p->threads = std::clamp(cores / 2, 1, MOST_THREADS);
        for (int i = 1; i < p->threads; ++i)
            std::thread([p] { serve(*p); }).detach();
        return p;
    }();
    return *pool;
}

}  // namespace

int band_threads()
{
    return started_pool().threads;
}

void in_bands(int first, int end, std::size_t pixels, const std::function<void(int, int)>& work)
{
    if (end <= first)
        return;
    if (pixels < BANDED_PIXELS || in_a_band || end - first < 2 * LEAST_BAND_ROWS) {
        work(first, end);
        return;
    }
    band_pool& pool = started_pool();
    std::unique_lock<std::mutex> mine(pool.busy, std::try_to_lock);
    if (!mine.owns_lock() || pool.threads == 1) {
        work(first, end);
        return;
    }
    const std::uint32_t number = job_now(pool) + 1;
    const auto bands = static_cast<std::uint32_t>(std::min(pool.threads, (end - first) / LEAST_BAND_ROWS));
    pool.jobs[number % 2] = {&work, first, end};
    pool.bands_done.store(0, std::memory_order_relaxed);
    pool.claims.store(word_of({number, bands, 0}));
    // A thread that went to sleep after the job came sees it before it waits: it counts itself first.
    if (pool.sleeping.load() > 0) {
        { std::lock_guard<std::mutex> held(pool.lock); }
        pool.wake.notify_all();
    }
    in_a_band = true;
    take_bands(pool);
    in_a_band = false;
    while (pool.bands_done.load(std::memory_order_acquire) < static_cast<int>(bands))
        __builtin_ia32_pause();
}

}  // namespace gauge_host
