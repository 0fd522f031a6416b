// Worker threads kept from one call to the next.
//
// A computation that starts fresh threads for every call pays for more than
// the thread start: the kernel places each new thread wherever it finds
// room, so on a busy machine a short call runs on a core whose caches hold
// other work.  Chunked surrogate runs make hundreds of short calls and lost
// about a tenth of their throughput that way.  The crew keeps its threads
// after a task, parked, and hands them the next task instead; a thread that
// has waited CREW_IDLE_MS for work ends.  A child process made by fork
// starts with an empty crew.
#pragma once
#include <ctime>

namespace tsm {

// The tasks of one call, for waiting on them.
struct CrewBatch {
  int pending = 0;  // tasks handed out whose run has not returned (under the crew's lock)
};

// A task for the crew, embedded in the caller's record of it, which lives
// until the batch has been waited for.
struct CrewTask {
  void (*run)(CrewTask* self) noexcept;
  CrewBatch* batch;  // set by crew_start
  CrewTask* next;    // the crew's queue
};

// How long a parked thread waits for a task before it ends.
constexpr long CREW_IDLE_MS = 2000;

// Hands task to a thread of its own, a parked one or a new one when none is
// free, as part of batch.  False when no thread could be started; the task
// is then not run.
[[nodiscard]] bool crew_start(CrewBatch* batch, CrewTask* task) noexcept;

// Waits until every task of batch has returned from run (true), or until
// the monotonic clock reaches until (false).
bool crew_wait(CrewBatch* batch, const timespec& until) noexcept;

// The monotonic clock's time ms milliseconds from now.
timespec crew_deadline(long ms) noexcept;

// Threads the crew has, busy or parked.
int crew_threads() noexcept;

}  // namespace tsm
