// The threads of one feature (a decoder family's workers and idle thread, a
// single-instance decoder's loop): a run flag, a sleep that Stop cuts short, and the
// join, written once.
//
//   WorkerThreads threads;
//   threads.Begin();                       // running
//   threads.Start([&] { while (threads.Sleep(10ms)) Step(); });
//   ...
//   threads.Stop();                        // flag set, sleepers woken, all joined
//
// Begin after Stop runs the group again. Stop from one of the group's own threads
// detaches that thread instead of joining it (it returns on its own once it sees the
// flag). All calls may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads() { Stop(); }
    WorkerThreads(const WorkerThreads &) = delete;
    WorkerThreads &operator=(const WorkerThreads &) = delete;

    // Clears the flag: Running() until the next Stop.
    void Begin() {
        std::lock_guard<std::mutex> g(lock_);
        quit_.store(false, std::memory_order_release);
        running_.store(true, std::memory_order_release);
    }

    // Starts a thread running f; 0, or the error of the thread creation.
    int Start(std::function<void()> f) {
        std::lock_guard<std::mutex> g(lock_);
        try {
            threads_.emplace_back(std::move(f));
            return 0;
        } catch (const std::system_error &e) {
            return e.code().value() ? e.code().value() : -1;
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }

    bool Quitting() const { return quit_.load(std::memory_order_acquire); }
    bool Running() const { return running_.load(std::memory_order_acquire) && !Quitting(); }

    // Sleeps for d or until Stop; false when the group is to end.
    template <class Rep, class Period>
    bool Sleep(std::chrono::duration<Rep, Period> d) {
        std::unique_lock<std::mutex> g(lock_);
        return !wake_.wait_for(g, d, [this] { return Quitting(); });
    }

    // Sets the flag, wakes the sleepers and joins every thread of the group.
    void Stop() {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> g(lock_);
            quit_.store(true, std::memory_order_release);
            ending.swap(threads_);
        }
        wake_.notify_all();
        for (std::thread &t : ending) {
            if (!t.joinable()) continue;
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
        running_.store(false, std::memory_order_release);
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> running_{false};
    std::vector<std::thread> threads_;
};
