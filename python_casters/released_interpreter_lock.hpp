// The interpreter lock given up for native work, and taken back safely while
// the interpreter may be exiting.
//
// Once finalization has begun, CPython ends any other thread that asks for the
// interpreter lock (pthread_exit, which unwinds the thread's stack by a forced
// unwind). A thread that asks for it inside a destructor or a noexcept
// function is then ended by std::terminate instead, and the whole process
// aborts. So the lock is only ever taken back by a plain call, never by a
// destructor: the work runs through run_released, which retakes the lock
// after the work has returned or thrown, outside any destructor; a thread
// ended meanwhile leaves it as CPython left it.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

namespace python_casters {

// The threads of this module that run native work with the interpreter lock
// given up. At interpreter exit a daemon thread may be among them, inside a
// library (OpenCV's decoders) whose static objects exit() is about to destroy:
// the process would crash under it. So the interpreter's last exit step waits
// for them (see wait_for_released_work): each leaves the count before it asks
// for the lock again, which CPython then answers by ending the thread.
inline std::atomic<int>& released_work_under_way() {
    static std::atomic<int> count{0};
    return count;
}

// A Py_AtExit function: waits until no thread of this module runs native work
// with the lock given up, for a minute at most (a call stuck past that is
// left to what exit() does to it).
inline void wait_for_released_work() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (released_work_under_way().load() > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Registers wait_for_released_work once for this module.
inline void wait_at_exit_for_released_work() {
    static const bool registered = Py_AtExit(&wait_for_released_work) == 0;
    (void)registered;
}

// True once the interpreter has begun to exit: a thread other than the one
// that finalizes it must not touch Python any more.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

class ReleasedInterpreterLock {
public:
    // Gives up the lock, which the calling thread holds.
    ReleasedInterpreterLock() : state_(PyEval_SaveThread()) { ++released_work_under_way(); }
    // Does not take the lock back: only a thread that is being ended gets here
    // with the lock given up (see run_released).
    ~ReleasedInterpreterLock() {
        if (state_ != nullptr) --released_work_under_way();
    }
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

    // Takes the lock back for good (a second call does nothing). When the
    // interpreter is exiting, CPython ends the thread here instead.
    void retake() {
        if (state_ == nullptr) return;
        PyThreadState* state = std::exchange(state_, nullptr);
        --released_work_under_way();
        PyEval_RestoreThread(state);
    }

    // Runs `work` with the lock held for a moment, and gives it up again, also
    // when `work` throws. When the interpreter is exiting, CPython ends the
    // thread as it takes the lock.
    template <class F>
    void with_lock(F&& work) {
        PyThreadState* state = std::exchange(state_, nullptr);
        --released_work_under_way();
        PyEval_RestoreThread(state);
        try {
            work();
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is ended holding the lock, as CPython ends it
        } catch (...) {
            give_up_again();
            throw;
        }
        give_up_again();
    }

    bool released() const { return state_ != nullptr; }

private:
    void give_up_again() {
        state_ = PyEval_SaveThread();
        ++released_work_under_way();
    }

    PyThreadState* state_;
};

// work(), then lock.retake() whether it returns or throws, except when the
// thread is being ended (a forced unwind): that thread gets no lock back. For
// any lock that is given up during work() and must be held again after it.
template <class Lock, class F>
decltype(auto) retaking_after(Lock& lock, F&& work) {
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            lock.retake();
        } else {
            decltype(auto) result = work();
            lock.retake();
            return result;
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        lock.retake();
        throw;
    }
}

// work() with the interpreter lock given up by the calling thread, which holds
// it; the lock is held again when this returns or throws.
template <class F>
decltype(auto) run_released(F&& work) {
    ReleasedInterpreterLock lock;
    return retaking_after(lock, std::forward<F>(work));
}

}  // namespace python_casters
