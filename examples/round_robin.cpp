// A round-robin scheduler: each task is a fiber that runs a step and then
// yields to the scheduler, which resumes the next task that has not finished.
//
// Each task's name lives in fiber-local storage (FLS): an index that every
// fiber has a value of its own under. Code deep inside a task, such as log()
// below, finds the name of the task it runs for without being passed it.
#include <fiber/fiber.h>

#include <cstdint>
#include <cstdio>

namespace {

void* scheduler = nullptr;                // the scheduler's fiber
std::uint32_t name = FLS_OUT_OF_INDEXES;  // the FLS index of each task's name

void log(const char* what, int step) {
    // FlsGetValue reads the running fiber's own value.
    std::printf("%-6s %s %d\n", static_cast<const char*>(FlsGetValue(name)), what, step);
}

struct Task {
    const char* name;
    int steps;
    void* fiber = nullptr;
    bool finished = false;
};

void WINAPI run_task(void* parameter) {
    auto& task = *static_cast<Task*>(parameter);
    FlsSetValue(name, const_cast<char*>(task.name));  // this fiber's value only
    for (int step = 1; step <= task.steps; ++step) {
        log("runs step", step);
        SwitchToFiber(scheduler);  // yield: the other tasks take their turns
    }
    task.finished = true;
    for (;;) {  // a start routine never returns
        SwitchToFiber(scheduler);
    }
}

// The index's callback: DeleteFiber calls it with the fiber's value.
void WINAPI forget_name(void* value) {
    std::printf("%-6s deleted\n", static_cast<const char*>(value));
}

}  // namespace

int main() {
    scheduler = ConvertThreadToFiber(nullptr);
    name = FlsAlloc(&forget_name);
    Task tasks[] = {{"red", 2}, {"green", 3}, {"blue", 1}};
    for (Task& task : tasks) {
        task.fiber = CreateFiber(0, &run_task, &task);
        if (task.fiber == nullptr || scheduler == nullptr || name == FLS_OUT_OF_INDEXES) {
            std::perror("round_robin: no fibers");
            return 1;
        }
    }
    // Round after round, each unfinished task in turn gets one step.
    for (int unfinished = 3; unfinished > 0;) {
        for (Task& task : tasks) {
            if (!task.finished) {
                SwitchToFiber(task.fiber);
                unfinished -= task.finished ? 1 : 0;
            }
        }
    }
    for (const Task& task : tasks) {
        DeleteFiber(task.fiber);
    }
    FlsFree(name);
    return 0;
}
