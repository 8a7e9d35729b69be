// The fiber layer on its own: C++ exceptions, each fiber's own.
#include "fiber/fiber.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/fiber_test.h"

namespace {

using test_support::choose_death_test_style;
using test_support::current_exception_message;
using test_support::on_fiber_thread;
using test_support::Task;

TEST(Fiber, ExceptionsUnwindWithinAFiber) {
    on_fiber_thread([](void* main_fiber) {
        std::string caught;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            try {
                self.yield();  // thrown after a round trip through the switch
                throw std::runtime_error("thrown on the fiber");
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(caught, "thrown on the fiber");
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// The fiber switches away inside its handler; the main fiber handles an
// exception of its own meanwhile, and switches back inside that handler.
TEST(Fiber, TheExceptionsBeingHandledAreTheFibersOwn) {
    on_fiber_thread([](void* main_fiber) {
        std::string seen_at_fiber_start;
        std::string rethrown;
        std::string seen_by_main_in_its_handler;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            seen_at_fiber_start = current_exception_message();
            try {
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
                self.yield();
                try {
                    throw;
                } catch (const std::exception& error) {
                    rethrown = error.what();
                }
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        std::string seen_by_main_outside_handlers;
        try {
            throw std::logic_error("the main fiber's");
        } catch (const std::exception&) {
            SwitchToFiber(task.fiber);
        }
        seen_by_main_outside_handlers = current_exception_message();
        try {
            throw std::logic_error("the main fiber's second");
        } catch (const std::exception&) {
            SwitchToFiber(task.fiber);
            seen_by_main_in_its_handler = current_exception_message();
        }
        EXPECT_EQ(seen_at_fiber_start, "none");
        EXPECT_EQ(rethrown, "the fiber's");
        EXPECT_EQ(seen_by_main_outside_handlers, "none");
        EXPECT_EQ(seen_by_main_in_its_handler, "the main fiber's second");
        EXPECT_EQ(current_exception_message(), "none");
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// Switches to `to` from a destructor, that is while an exception unwinds
// the frame, and notes std::uncaught_exceptions() once switched back to.
struct SwitchesAsItUnwinds {
    void* to;
    int& seen_after_switch;
    SwitchesAsItUnwinds(void* fiber, int& seen) : to(fiber), seen_after_switch(seen) {}
    SwitchesAsItUnwinds(const SwitchesAsItUnwinds&) = delete;
    SwitchesAsItUnwinds& operator=(const SwitchesAsItUnwinds&) = delete;
    ~SwitchesAsItUnwinds() {
        SwitchToFiber(to);
        seen_after_switch = std::uncaught_exceptions();
    }
};

// Each fiber unwinds an exception of its own, the fiber's begun first, and
// each switches to the other in the middle of its unwinding.
TEST(Fiber, UncaughtExceptionsCountsTheFibersOwn) {
    on_fiber_thread([](void* main_fiber) {
        int seen_by_fiber_at_start = -1;
        int seen_by_fiber_after_switch = -1;
        int seen_by_main_after_switch = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            seen_by_fiber_at_start = std::uncaught_exceptions();
            try {
                const SwitchesAsItUnwinds unwinding{self.main_fiber, seen_by_fiber_after_switch};
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        const int seen_by_main_while_the_fiber_unwinds = std::uncaught_exceptions();
        try {
            const SwitchesAsItUnwinds unwinding{task.fiber, seen_by_main_after_switch};
            throw std::logic_error("the main fiber's");
        } catch (const std::exception&) {
        }
        EXPECT_EQ(seen_by_fiber_at_start, 0);
        EXPECT_EQ(seen_by_main_while_the_fiber_unwinds, 0);
        EXPECT_EQ(seen_by_fiber_after_switch, 1);
        EXPECT_EQ(seen_by_main_after_switch, 1);
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// Each fiber handles an exception across a switch and then leaves its
// handler, which destroys the exception: from then on, neither finds it,
// across later switches between the two, nor in its count.
TEST(Fiber, AnExceptionHandledAcrossASwitchIsGoneOnceItsHandlerEnds) {
    on_fiber_thread([](void* main_fiber) {
        std::string seen_by_fiber_after_handler;
        int counted_by_fiber_after_handler = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            try {
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
                self.yield();
            }
            self.yield();
            seen_by_fiber_after_handler = current_exception_message();
            counted_by_fiber_after_handler = std::uncaught_exceptions();
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        try {
            throw std::logic_error("the main fiber's");
        } catch (const std::exception&) {
            SwitchToFiber(task.fiber);
        }
        SwitchToFiber(task.fiber);
        EXPECT_EQ(seen_by_fiber_after_handler, "none");
        EXPECT_EQ(counted_by_fiber_after_handler, 0);
        EXPECT_EQ(current_exception_message(), "none");
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// A switch to the running fiber itself, inside a handler and while
// unwinding, keeps what the fiber handles and counts.
TEST(Fiber, ASwitchToItselfKeepsTheFibersExceptions) {
    on_fiber_thread([](void* main_fiber) {
        std::string handled;
        int counted_while_unwinding = -1;
        Task task;
        task.main_fiber = main_fiber;
        task.body = [&](Task& self) {
            try {
                const SwitchesAsItUnwinds unwinding{self.fiber, counted_while_unwinding};
                throw std::runtime_error("the fiber's");
            } catch (const std::exception&) {
                SwitchToFiber(self.fiber);
                handled = current_exception_message();
            }
        };
        task.create();
        ASSERT_NE(task.fiber, nullptr);
        SwitchToFiber(task.fiber);
        EXPECT_EQ(handled, "the fiber's");
        EXPECT_EQ(counted_while_unwinding, 1);
        EXPECT_EQ(current_exception_message(), "none");
        EXPECT_TRUE(task.finished);
        DeleteFiber(task.fiber);
    });
}

// A fiber deleted inside its handler leaves its record to the next fiber,
// which must not find that exception. The deleted fiber's exception object
// is never freed, as the frames that would free it never run again: a leak
// that LeakSanitizer is told of.
TEST(Fiber, AFiberOnTheRecordOfOneDeletedInAHandlerHandlesNothing) {
    on_fiber_thread([](void* main_fiber) {
        Task deleted_in_handler;
        deleted_in_handler.main_fiber = main_fiber;
        deleted_in_handler.body = [](Task& self) {
            try {
                throw std::runtime_error("the deleted fiber's");
            } catch ([[maybe_unused]] const std::exception& error) {
#if defined(__SANITIZE_ADDRESS__)
                __lsan_ignore_object(&error);
#endif
                for (;;) {
                    self.yield();
                }
            }
        };
        deleted_in_handler.create();
        ASSERT_NE(deleted_in_handler.fiber, nullptr);
        SwitchToFiber(deleted_in_handler.fiber);
        DeleteFiber(deleted_in_handler.fiber);
        std::string seen_by_next;
        Task next;
        next.main_fiber = main_fiber;
        next.body = [&](Task& /*self*/) { seen_by_next = current_exception_message(); };
        next.create();
        ASSERT_EQ(next.fiber, deleted_in_handler.fiber) << "the record is taken again";
        SwitchToFiber(next.fiber);
        EXPECT_EQ(seen_by_next, "none");
        DeleteFiber(next.fiber);
    });
}

void WINAPI throw_out_of_the_start_routine(void* /*parameter*/) {
    throw std::runtime_error("out of the start routine");
}

TEST(FiberDeathTest, AnExceptionThatLeavesTheStartRoutineTerminates) {
    choose_death_test_style();
    EXPECT_DEATH(on_fiber_thread([](void* /*main_fiber*/) {
                     SwitchToFiber(CreateFiber(0, &throw_out_of_the_start_routine, nullptr));
                 }),
                 "terminate called after throwing an instance of 'std::runtime_error'");
}

}  // namespace
