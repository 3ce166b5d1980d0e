// The render threads: started on the first large job, then waiting for the next one. A frame's large layers
// come tens of microseconds apart, so a thread spins a while before it sleeps and is woken only when it
// sleeps: under Wine a wake-up is a round trip through its server, dearer than the band it would draw.
#include "bands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace gauge_host {

namespace {

constexpr int MOST_THREADS = 4;
constexpr int LEAST_BAND_ROWS = 16;
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(200);
constexpr int SPINS_A_CLOCK_READING = 256;

struct band_job {
    const std::function<void(int, int)>* work = nullptr;
    int first = 0;
    int end = 0;
    int bands = 0;
};

struct band_pool {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<unsigned> generation{0};
    band_job job;
    std::atomic<int> next_band{0};
    std::atomic<int> bands_done{0};
    std::atomic<int> sleeping{0};
    std::mutex busy;  // one job at a time
    int threads = 1;
};

thread_local bool in_a_band = false;

void run_band(band_pool& pool, int band)
{
    const band_job& job = pool.job;
    const int rows = job.end - job.first;
    const int from = job.first + static_cast<int>(static_cast<long long>(rows) * band / job.bands);
    const int to = job.first + static_cast<int>(static_cast<long long>(rows) * (band + 1) / job.bands);
    (*job.work)(from, to);
}

void take_bands(band_pool& pool)
{
    for (int band; (band = pool.next_band.fetch_add(1, std::memory_order_acq_rel)) < pool.job.bands;) {
        run_band(pool, band);
        pool.bands_done.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Whether a new job came within the spin.
bool spun_into_job(const band_pool& pool, unsigned seen)
{
    const auto until = std::chrono::steady_clock::now() + SPIN_BEFORE_SLEEP;
    for (;;) {
        for (int i = 0; i < SPINS_A_CLOCK_READING; ++i) {
            if (pool.generation.load(std::memory_order_acquire) != seen)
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
    unsigned seen = 0;
    for (;;) {
        if (!spun_into_job(pool, seen)) {
            std::unique_lock<std::mutex> held(pool.lock);
            pool.sleeping.fetch_add(1);
            pool.wake.wait(held, [&] { return pool.generation.load() != seen; });
            pool.sleeping.fetch_sub(1);
        }
        seen = pool.generation.load(std::memory_order_acquire);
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
    pool.job = {&work, first, end, std::min(pool.threads, (end - first) / LEAST_BAND_ROWS)};
    pool.bands_done.store(0, std::memory_order_relaxed);
    // Released with the job: a thread still finishing the last job's loop may take a band of this one.
    pool.next_band.store(0, std::memory_order_release);
    pool.generation.fetch_add(1);
    // A thread that went to sleep after the job came sees it before it waits: it counts itself first.
    if (pool.sleeping.load() > 0) {
        { std::lock_guard<std::mutex> held(pool.lock); }
        pool.wake.notify_all();
    }
    in_a_band = true;
    take_bands(pool);
    in_a_band = false;
    while (pool.bands_done.load(std::memory_order_acquire) < pool.job.bands)
        __builtin_ia32_pause();
}

}  // namespace gauge_host
