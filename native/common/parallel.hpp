// A small thread pool for the kernels: one static split of [0, n) into contiguous slices, which
// the calling thread and the pool's threads take in turn until none is left.
//
// The thread count lives in Python, in `tavrolin._threads` (`set_num_threads`, the
// TAVROLIN_NUM_THREADS variable read at import, or this process's CPU affinity count; a
// thread's own count within `tavrolin._threads.scoped`). Every extension module is a shared
// object of its own, so a count kept here would be one per module; asking Python for it on
// each parallel call (a few hundred nanoseconds, beside calls that last milliseconds) keeps a
// single setting without any registration.
//
// Determinism: slice boundaries depend only on n and the thread count, and are multiples of
// kAlign, so that a kernel working on fixed-size groups of elements sees the same groups
// whatever the split; each element is computed by the same code in any slice, on any thread.
// Which thread takes which slice is left to the moment: some four slices per thread (at most
// kGrain elements each), so that a thread the system runs late (other jobs on the machine)
// delays the call by one slice, not by a whole share of the work, as one block per thread did.
//
// Interruption: between slices of its own the calling thread, when it is the main thread (the
// only one Python runs signal handlers in), takes the GIL back for PyErr_CheckSignals(); an
// exception there tells the workers to stop after their current slice, and the call returns
// -1 once they have all stopped, since the buffers the body reads must outlive the last slice.
//
// Lifetime: the pool is created on the first parallel call and never destroyed (no C++ static
// destructor may run after the interpreter has gone); its threads are detached and wait on
// their own slot's atomic state between calls (the caller alone waits on a condition variable,
// for the last worker's report), so exit does not wait for them. After `fork` the child
// has no workers but a copy of the pool's memory: the pool remembers the process it was made
// in, and a child abandons that copy (its mutex may have been held at the fork) for a new one.
// A worker never touches Python, so one parked or running when the process ends harms
// nothing; a caller the interpreter ends while the workers run its task (a daemon thread at
// exit, see thread_exit.hpp) waits for them before its frames go.
// A second call while the pool is busy (another Python thread, or a body that itself calls
// parallel_for) runs serially on its own thread instead of waiting.
#pragma once

#include <Python.h>

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "ref.hpp"
#include "thread_exit.hpp"

namespace tavrolin {

namespace parallel_detail {

// Elements per slice: some 0.1 to 1 ms of a kernel's work, so that a stop request is seen
// quickly and a signal check is rare next to the work.
inline constexpr std::size_t kGrain = std::size_t{1} << 14;
// Block boundaries are multiples of this many elements.
inline constexpr std::size_t kAlign = 64;
// A thread count no machine this runs on needs more of: `tavrolin._threads.MAX_THREADS`, above
// which a setting is refused; a larger value put there by hand is taken as this.
inline constexpr int kMaxThreads = 1024;

// The count from `tavrolin._threads._kernel_threads()` (the process's setting, or the calling
// thread's scoped one), or -1 with an exception set.
inline int read_num_threads() {
    const Ref module = Ref::steal(PyImport_ImportModule("tavrolin._threads"));
    if (!module) {
        return -1;
    }
    const Ref value = Ref::steal(PyObject_CallMethod(module.get(), "_kernel_threads", nullptr));
    if (!value) {
        return -1;
    }
    const long count = PyLong_AsLong(value.get());
    if (count == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (count < 1) {
        PyErr_Format(PyExc_ValueError, "the number of threads must be >= 1; got %ld", count);
        return -1;
    }
    return static_cast<int>(std::min<long>(count, kMaxThreads));
}

// Type-erased body: the pool's threads see only this.
struct Task {
    void (*run)(void* body, std::size_t begin, std::size_t end) = nullptr;
    void* body = nullptr;
    std::size_t n = 0;
    std::size_t slice = 0;             // elements per slice; the last one may be shorter
    int parts = 0;                     // threads meant to take part, the calling thread's included
    std::atomic<std::size_t> next{0};  // the first slice nobody has taken
    std::atomic<bool> stop{false};

    // Runs the next slice nobody has taken; false when none is left or told to stop.
    bool run_next() {
        if (stop.load(std::memory_order_relaxed)) {
            return false;
        }
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= (n + slice - 1) / slice) {
            return false;
        }
        const std::size_t begin = index * slice;
        run(body, begin, std::min(n, begin + slice));
        return true;
    }
};

class Pool {
  public:
    // The process-wide pool, made on first use and again in a forked child. Called with the
    // GIL held, which orders the checks and creation between Python threads.
    static Pool& instance() {
        static Pool* pool = nullptr;  // never deleted: no static destructor at exit
        const pid_t pid = getpid();
        if (pool == nullptr || pool->pid_ != pid) {
            pool = new Pool(pid);  // a forked child's copy of the old one is abandoned
        }
        return *pool;
    }

    // Exclusive use of the pool for one call; false when another call has it.
    bool try_acquire() { return busy_.try_lock(); }
    void release() { busy_.unlock(); }

    // Starts k workers on `task` (call with the pool acquired) and returns k: parts - 1
    // unless threads could not be started.
    int start(Task& task) {
        grow(task.parts - 1);
        const int helped = std::min(task.parts - 1, workers_);
        pending_.store(helped, std::memory_order_relaxed);
        for (int index = 1; index <= helped; ++index) {
            Slot& slot = slots_[index];
            slot.task = &task;
            slot.state.store(kAssigned, std::memory_order_release);
            slot.state.notify_one();
        }
        return helped;
    }

    // Waits up to `timeout` for the workers of the current task; true when all are done.
    bool wait_for(std::chrono::milliseconds timeout) {
        if (pending_.load(std::memory_order_acquire) == 0) {
            return true;
        }
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout,
                              [this] { return pending_.load(std::memory_order_acquire) == 0; });
    }

  private:
    static constexpr std::uint32_t kIdle = 0;
    static constexpr std::uint32_t kAssigned = 1;

    // One worker's mailbox, on a cache line of its own: the caller writes the task and flips
    // the state, the worker waits on the state alone, so that waking one thread wakes no other
    // and takes no lock.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> state{kIdle};
        Task* task = nullptr;
    };

    explicit Pool(pid_t pid) : pid_(pid) {}

    // Starts workers up to `wanted`. They block every signal, so that handlers run where
    // Python expects them, on its own threads.
    void grow(int wanted) {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        while (workers_ < wanted) {
            const int index = workers_ + 1;
            try {
                std::thread([this, index] { work(slots_[index]); }).detach();
            } catch (...) {
                break;  // run with the workers there are
            }
            ++workers_;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    // A worker's life: park until its slot has a task, take slices while there are, report.
    void work(Slot& slot) {
        for (;;) {
            slot.state.wait(kIdle, std::memory_order_acquire);
            Task* task = slot.task;
            while (task->run_next()) {
            }
            // Idle before reporting: once pending_ is 0 the caller may assign the next task.
            slot.state.store(kIdle, std::memory_order_relaxed);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Under the lock, so that the caller cannot miss it between its check and its
                // wait.
                std::lock_guard lock(mutex_);
                done_.notify_all();
            }
        }
    }

    const pid_t pid_;
    std::mutex busy_;
    int workers_ = 0;  // touched only by the holder of busy_
    std::atomic<int> pending_{0};
    std::mutex mutex_;
    std::condition_variable done_;
    Slot slots_[kMaxThreads];  // slot i for worker i, 1 <= i; slot 0 is the caller's: never set
};

// Whether this is the thread Python runs signal handlers in (its main thread); with the GIL.
inline bool handles_signals() {
    static pid_t cached_pid = -1;
    static unsigned long main_ident = 0;
    const pid_t pid = getpid();
    if (cached_pid != pid) {
        const Ref threading = Ref::steal(PyImport_ImportModule("threading"));
        const Ref main = Ref::steal(
            threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
        const Ref ident = Ref::steal(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
        const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // checking on every thread is merely slower
            return true;
        }
        main_ident = value;
        cached_pid = pid;
    }
    return PyThread_get_thread_ident() == main_ident;
}

// Runs `task` with the GIL released, on this thread and the pool's; 0 when done, -1 with an
// exception set when a signal handler raised one.
inline int run(Task& task) {
    Pool* pool = nullptr;
    if (task.parts > 1) {
        Pool& shared = Pool::instance();
        if (shared.try_acquire()) {
            pool = &shared;
        }
    }
    const bool check = handles_signals();
    int status = 0;
    PyThreadState* thread = PyEval_SaveThread();
    // Takes the GIL back for the handlers of any signal that arrived meanwhile.
    const auto interrupted = [&] {
        if (check && status == 0) {
            PyEval_RestoreThread(thread);
            status = PyErr_CheckSignals();
            thread = PyEval_SaveThread();
            if (status != 0) {
                task.stop.store(true, std::memory_order_relaxed);
            }
        }
        return status != 0;
    };
    try {
        if (pool != nullptr) {
            pool->start(task);
        }
        // A single slice needs no check: nothing is left to interrupt after it.
        const bool several = task.n > task.slice;
        while (task.run_next() && !(several && interrupted())) {
        }
        if (pool != nullptr) {
            while (!pool->wait_for(std::chrono::milliseconds(10))) {
                interrupted();
            }
            std::exchange(pool, nullptr)->release();
        }
        PyEval_RestoreThread(thread);
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread (exit with the thread still in a call): the workers
        // read the task and the buffers the frames being unwound hold, so they finish their
        // slice before the unwind goes on, and the pool is free for whoever calls next.
        if (pool != nullptr) {
            task.stop.store(true, std::memory_order_relaxed);
            while (!pool->wait_for(std::chrono::milliseconds(10))) {
            }
            pool->release();
        }
        throw;
    }
    return status;
}

}  // namespace parallel_detail

// Threads the kernels may use: set_num_threads(n), TAVROLIN_NUM_THREADS, or this process's CPU
// affinity count. Call with the GIL held; 1 if the setting cannot be read.
inline int num_threads() {
    const int count = parallel_detail::read_num_threads();
    if (count < 0) {
        PyErr_Clear();
        return 1;
    }
    return count;
}

// Runs body(begin, end) over contiguous blocks covering [0, n), in parallel when
// n >= min_parallel (and num_threads() > 1), with a static split: block boundaries depend only
// on n and the thread count. A thread is added for each min_parallel / 2 elements.
// Called WITH the GIL held; releases it while the blocks run, and checks for signals (Ctrl-C)
// between slices of work: returns 0 when done, -1 with a Python exception set
// (KeyboardInterrupt...) when interrupted. `body` is given slices of at most kGrain elements,
// must not throw, and must not touch Python objects.
template <class Body>
int parallel_for(std::size_t n, std::size_t min_parallel, Body&& body) {
    using parallel_detail::kAlign;
    parallel_detail::Task task;
    using Callable = std::remove_reference_t<Body>;
    task.run = [](void* b, std::size_t begin, std::size_t end) {
        (*static_cast<Callable*>(b))(begin, end);
    };
    task.body = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
    task.n = n;
    task.parts = 1;
    if (n >= min_parallel && n > kAlign) {
        const int threads = parallel_detail::read_num_threads();
        if (threads < 0) {
            return -1;
        }
        const std::size_t least = std::max<std::size_t>(min_parallel / 2, kAlign);
        task.parts = static_cast<int>(std::clamp<std::size_t>(n / least, 1, threads));
    }
    // Some four slices per thread, of whole groups of kAlign, at most kGrain elements; alone,
    // slices as long as a signal check allows.
    using parallel_detail::kGrain;
    const std::size_t quarter = (n + 4 * task.parts - 1) / (4 * task.parts);
    task.slice = task.parts == 1 ? kGrain
                                 : std::clamp<std::size_t>((quarter + kAlign - 1) / kAlign * kAlign,
                                                           kAlign, kGrain);
    return parallel_detail::run(task);
}

}  // namespace tavrolin
