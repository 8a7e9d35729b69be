// A pool of threads that pass fibers among themselves: each worker takes a
// job (a fiber) from a queue, runs it until it yields, and puts it back; the
// next worker resumes it where it left off, often on another thread.
#include <fiber/fiber.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct Job {
    void* fiber = nullptr;
    int steps_left = 50;
    // The fiber of the worker that resumes the job, set before the switch:
    // in memory, as a compiler may keep a thread_local's address across it.
    void* worker = nullptr;
};

static std::mutex mutex;
static std::condition_variable changed;
static std::deque<Job*> queue;
static int unfinished = 8;
static int moves = 0;  // steps that ran on another worker than the step before

static void WINAPI run_job(void* parameter) {
    auto& job = *static_cast<Job*>(parameter);
    for (;;) {
        --job.steps_left;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a step's work
        SwitchToFiber(job.worker);  // yield to whichever worker runs it now
    }
}

static void work() {
    void* self = ConvertThreadToFiber(nullptr);  // only a fiber runs fibers
    std::unique_lock lock(mutex);
    while (unfinished > 0) {
        if (queue.empty()) {
            changed.wait(lock);
            continue;
        }
        Job* job = queue.front();
        queue.pop_front();
        moves += job->worker != nullptr && job->worker != self ? 1 : 0;
        lock.unlock();
        job->worker = self;
        SwitchToFiber(job->fiber);
        // The job has yielded, and only now may another worker take it: put
        // back before the switch, it could be resumed while still running.
        lock.lock();
        if (job->steps_left > 0) {
            queue.push_back(job);
        } else {
            DeleteFiber(job->fiber);  // from any thread; the stack stays here
            --unfinished;
        }
        changed.notify_all();
    }
}

int main() {
    std::vector<Job> jobs(static_cast<std::size_t>(unfinished));
    for (Job& job : jobs) {
        job.fiber = CreateFiber(std::size_t{64} * 1024, &run_job, &job);  // run by the workers
        queue.push_back(&job);
    }
    std::vector<std::jthread> workers(4);
    for (std::jthread& worker : workers) {
        worker = std::jthread(&work);
    }
    workers.clear();  // joins each
    std::printf(
        "thread_pool: 8 jobs of 50 steps done by 4 threads, %d steps on another thread "
        "than the step before\n",
        moves);
}
