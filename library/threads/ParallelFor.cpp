#include "ParallelFor.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#if defined(QUORIN_THREADS_POOL)
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#endif

namespace Quorin {

namespace {

unsigned AffinityCores() {
    // Masks grow until the kernel's fits: machines may have more than
    // CPU_SETSIZE processors.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) return 1;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set);
        // EINVAL means the mask is smaller than the kernel's, so the loop retries with twice the
        // size; any other error gives up and reports 1.
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<unsigned>(count) : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    return 1;
}

/// The cores a quota of `quota` microseconds per `period` allows, rounded
/// up; 0 for no quota.
unsigned QuotaCores(double quota, double period) {
    // Written as negations so that NaN is refused along with zero and negative values; cgroup v1
    // reports -1 for no quota.
    if (!(quota > 0) || !(period > 0)) return 0;
    // A quota of 150000 per 100000 is 1.5 cores and gives 2. A result too large for unsigned
    // counts as no quota, since converting it would be undefined.
    const double cores = std::ceil(quota / period);
    return cores >= double(std::numeric_limits<unsigned>::max()) ? 0 : static_cast<unsigned>(cores);
}

/// The smallest quota of the cgroup and of every group above it (a quota
/// holds for everything below its group); 0 for none.
unsigned CgroupQuotaCores() {
    std::ifstream membership("/proc/self/cgroup");
    unsigned smallest = 0;
    auto consider = [&smallest](unsigned cores) {
        if (cores != 0 && (smallest == 0 || cores < smallest)) smallest = cores;
    };
    for (std::string line; std::getline(membership, line);) {
        // hierarchy-ID:controllers:path; v2 has the single line "0::path".
        const std::size_t first = line.find(':');
        // Only the first two colons split the line, so the path may hold more. "4:cpu,cpuacct:/a"
        // gives the controllers "cpu,cpuacct" and the path "/a".
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        const bool v2 = controllers.empty();
        bool cpu = false;
        std::istringstream names(controllers);
        // Whole names are compared, so "cpuset" or "cpuacct" alone does not count as "cpu".
        for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
        if (!v2 && !cpu) continue;
        while (true) {
            if (v2) {
                std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
                std::string quota;
                double period = 0;
                // The quota is read as text because it may be the word "max"; a missing file fails
                // the read and the group is skipped.
                if (max >> quota >> period && quota != "max") consider(QuotaCores(std::atof(quota.c_str()), period));
            } else {
                for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                    std::ifstream quotaFile(std::string(mount) + path + "/cpu.cfs_quota_us");
                    std::ifstream periodFile(std::string(mount) + path + "/cpu.cfs_period_us");
                    double quota = 0, period = 0;
                    if (quotaFile >> quota && periodFile >> period) consider(QuotaCores(quota, period));
                }
            }
            if (path.empty() || path == "/") break;
            const std::size_t slash = path.find_last_of('/');
            // Climbs one group per round: "/a/b", then "/a", then "/", which is still looked at
            // before the loop ends.
            path = slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
        }
    }
    return smallest;
}

}  // namespace

unsigned AvailableCores() {
    unsigned cores = AffinityCores();
    const unsigned quota = CgroupQuotaCores();
    if (quota != 0 && quota < cores) cores = quota;
    return cores;
}

unsigned IdleCores() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    double busy = 0;
    // "0.52 0.58 0.59 2/352 12345": the load averages, then the tasks
    // running now (this one among them) of all tasks.
    std::ifstream loadFile("/proc/loadavg");
    double minute = 0, five = 0, fifteen = 0;
    unsigned running = 0;
    char slash = 0;
    if (loadFile >> minute >> five >> fifteen >> running >> slash && slash == '/')
        busy = std::min(minute, running > 0 ? double(running - 1) : 0.0);
    return detail::IdleCores(AvailableCores(), busy, online > 0 ? static_cast<unsigned>(online) : 0);
}

const char* ThreadEngine() {
#if defined(QUORIN_THREADS_POOL)
    return "threads";
#else
    return "none";
#endif
}

namespace detail {

unsigned IdleCores(unsigned available, double busy, unsigned online) {
    if (online == 0 || !(busy > 0)) return available;
    const double idleShare = busy >= online ? 0 : (online - busy) / online;
    const double idle = std::floor(available * idleShare + 0.5);
    return idle < 1 ? 1 : idle >= available ? available : static_cast<unsigned>(idle);
}

#if defined(QUORIN_THREADS_POOL)
namespace {

/// Workers kept for the whole process, each waiting on a condition
/// variable between batches: an idle worker takes no processor time, so
/// threads that do not shorten a run cost little more than one thread.
class WorkerPool {
public:
    /// The pool of this process; a child made by fork starts a new one,
    /// since it has none of its parent's threads.
    static WorkerPool& Instance() {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { instance = nullptr; }); });
        std::lock_guard<std::mutex> lock(making);
        // Never deleted: workers may still wait when the process exits.
        if (instance == nullptr) instance = new WorkerPool();
        return *instance;
    }

    /// Runs the batch on the calling thread (slot 0) and up to `helpers`
    /// workers: those that wake while it has calls left to take. It does not
    /// wait for a worker that wakes later (a busy machine may run it late),
    /// only for those that took part.
    void Run(unsigned helpers, std::size_t count, const std::function<void(std::size_t, unsigned)>& task,
             std::vector<std::exception_ptr>& errors) {
        std::lock_guard<std::mutex> batch(running);
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (workers.size() < helpers) {
                const unsigned index = static_cast<unsigned>(workers.size());
                workers.emplace_back([this, index] { Work(index); });
            }
            current = Batch{&task, &errors, count, helpers};
            next.store(0, std::memory_order_relaxed);
            open = true;
            ++batchNumber;
        }
        wake.notify_all();
        inBatch = true;
        Take(0);
        inBatch = false;
        std::unique_lock<std::mutex> lock(mutex);
        open = false;
        finished.wait(lock, [this] { return busy == 0; });
    }

    /// Whether the calling thread runs a batch's calls: a worker, or the
    /// thread that started the batch.
    static bool InBatch() { return inBatch; }

private:
    struct Batch {
        const std::function<void(std::size_t, unsigned)>* task = nullptr;
        std::vector<std::exception_ptr>* errors = nullptr;
        std::size_t count = 0;
        unsigned helpers = 0;
    };

    // Dynamic: program lengths vary widely, so equal shares of indices are
    // not equal shares of work.
    void Take(unsigned slot) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < current.count;) {
            try {
                (*current.task)(i, slot);
            } catch (...) {
                (*current.errors)[i] = std::current_exception();
            }
        }
    }

    void Work(unsigned index) {
        inBatch = true;
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return batchNumber != seen; });
            seen = batchNumber;
            if (index >= current.helpers || !open || next.load(std::memory_order_relaxed) >= current.count) continue;
            ++busy;
            lock.unlock();
            Take(index + 1);
            lock.lock();
            if (--busy == 0) finished.notify_one();
        }
    }

    static inline WorkerPool* instance = nullptr;
    static inline std::mutex making;
    static inline thread_local bool inBatch = false;

    std::mutex running;  ///< one batch at a time
    std::mutex mutex;    ///< guards what follows, but for `next`
    std::condition_variable wake, finished;
    std::vector<std::thread> workers;
    Batch current;
    std::atomic<std::size_t> next{0};
    bool open = false;  ///< whether workers may still join the current batch
    unsigned busy = 0;  ///< workers taking part in the current batch
    std::uint64_t batchNumber = 0;
};

}  // namespace
#endif

void ParallelFor(unsigned threads, std::size_t count, const std::function<void(std::size_t, unsigned)>& task) {
#if defined(QUORIN_THREADS_POOL)
    // A batch started from within a batch runs on its own thread.
    if (threads > 1 && count > 1 && !WorkerPool::InBatch()) {
        if (threads > count) threads = static_cast<unsigned>(count);
        std::vector<std::exception_ptr> errors(count);
        WorkerPool::Instance().Run(threads - 1, count, task, errors);
        for (const std::exception_ptr& error : errors)
            if (error) std::rethrow_exception(error);
        return;
    }
#else
    (void)threads;
#endif
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
}

}  // namespace detail
}  // namespace Quorin
