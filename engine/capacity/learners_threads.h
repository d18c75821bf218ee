// Work sharing of the learners: items handed out to a few threads, the calling
// thread included. A thread that cannot be started leaves its share to the
// threads that did start (at worst the calling thread alone), an item that runs
// out of memory is run again by the calling thread alone, and every thread that
// started is joined on every path.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "frame/interrupt.h"

namespace vgf::learners {

// Starts a thread running `body`; throws (std::system_error, std::bad_alloc) when
// no thread can be made. Tests pass one that fails on purpose.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

inline std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// Threads worth starting for `work` units when each thread should have at least
// `per_thread` of them: at least one, at most `cores` (0 counts as one).
inline unsigned threads_for_work(std::size_t work, std::size_t per_thread, unsigned cores) {
    const std::size_t wanted = per_thread ? work / per_thread : work;
    return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::max(1u, cores)));
}

// rows * cols, at most the largest size_t.
inline std::size_t cells_of(std::size_t rows, std::size_t cols) {
    if (cols && rows > std::numeric_limits<std::size_t>::max() / cols) return std::numeric_limits<std::size_t>::max();
    return rows * cols;
}

// The CPUs this process may run on (its affinity mask), at least one.
unsigned machine_cores();

// Threads for growing `trees` trees on rows x cols: small tables pay more for
// starting and waking threads than the trees cost. At most `jobs` (0: machine_cores()).
unsigned tree_threads(std::size_t rows, std::size_t cols, std::size_t trees, unsigned jobs);

// Runs fn(0..count-1) on up to `jobs` threads (0: hardware concurrency), the
// calling thread included; returns how many threads took part. fn must be
// repeatable: an item that throws std::bad_alloc is run once more after the join
// (a worker that hit it takes no further items). Any other error stops the
// hand-out of further items and is rethrown after the join. A pending interrupt
// is seen by the calling thread between items.
template <class Fn>
unsigned parallel_for(std::size_t count, unsigned jobs, Fn&& fn,
                      const ThreadStarter& start = start_thread) {
    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(jobs, count)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::vector<std::size_t> short_of_memory;  // items to run again, alone
    std::mutex error_mutex;
    auto work = [&](bool calling_thread) {
        while (!stop.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                if (calling_thread) interrupt::check();
                fn(i);
            } catch (const std::bad_alloc&) {
                // Each thread holds memory of its own: the item is run again by
                // the calling thread alone once the others have ended.
                std::lock_guard<std::mutex> lock(error_mutex);
                short_of_memory.push_back(i);
                if (!calling_thread) return;
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                stop = true;
            }
        }
    };

    std::vector<std::thread> threads;
    // Joins whatever started, also when the calling thread's share throws.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{threads};
    try {
        // Reserved, so that adding a started thread or noting an item cannot throw.
        threads.reserve(jobs - 1);
        short_of_memory.reserve(count);
    } catch (const std::bad_alloc&) {
        jobs = 1;
    }
    for (unsigned t = 1; t < jobs; ++t) {
        try {
            threads.push_back(start([&work] { work(false); }));
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    work(true);
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
    for (std::size_t i : short_of_memory) {
        interrupt::check();
        fn(i);
    }
    return static_cast<unsigned>(threads.size()) + 1;
}

}  // namespace vgf::learners
