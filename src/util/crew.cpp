#include "util/crew.h"

#include <pthread.h>

#include <cerrno>

namespace tsm {

namespace {

struct Crew {
  pthread_mutex_t lock;
  pthread_cond_t wake;      // a task was queued
  pthread_cond_t finished;  // a task returned
  CrewTask* head;           // queued tasks, each promised to a parked thread
  CrewTask* tail;
  int queued;   // tasks in the queue
  int parked;   // threads waiting for a task
  int threads;  // threads in all
};

Crew crew;

void crew_init() noexcept {
  pthread_mutex_init(&crew.lock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&crew.wake, &attr);
  pthread_cond_init(&crew.finished, &attr);
  pthread_condattr_destroy(&attr);
  crew.head = crew.tail = nullptr;
  crew.queued = crew.parked = crew.threads = 0;
}

void lock_crew() noexcept { pthread_mutex_lock(&crew.lock); }
void unlock_crew() noexcept { pthread_mutex_unlock(&crew.lock); }
// The child of a fork has only the forking thread: none of the crew's
// threads, and no call of the parent's to finish.
void reset_crew() noexcept {
  pthread_mutex_unlock(&crew.lock);
  crew_init();
}

[[maybe_unused]] const int crew_ready =
    (crew_init(), pthread_atfork(lock_crew, unlock_crew, reset_crew));

void* crew_thread(void* first) {
  auto* task = static_cast<CrewTask*>(first);
  pthread_mutex_lock(&crew.lock);
  for (;;) {
    CrewBatch* batch = task->batch;
    pthread_mutex_unlock(&crew.lock);
    task->run(task);
    pthread_mutex_lock(&crew.lock);
    --batch->pending;  // the caller may end the batch's life from here on
    pthread_cond_broadcast(&crew.finished);

    const timespec until = crew_deadline(CREW_IDLE_MS);
    ++crew.parked;
    int rc = 0;
    while (!crew.head && rc != ETIMEDOUT)
      rc = pthread_cond_timedwait(&crew.wake, &crew.lock, &until);
    --crew.parked;
    task = crew.head;
    if (!task) break;  // idle too long, and nothing was promised to it
    crew.head = task->next;
    if (!crew.head) crew.tail = nullptr;
    --crew.queued;
  }
  --crew.threads;
  pthread_mutex_unlock(&crew.lock);
  return nullptr;
}

}  // namespace

bool crew_start(CrewBatch* batch, CrewTask* task) noexcept {
  task->batch = batch;
  task->next = nullptr;
  pthread_mutex_lock(&crew.lock);
  bool handed = true;
  if (crew.parked > crew.queued) {
    if (crew.tail) crew.tail->next = task;
    else crew.head = task;
    crew.tail = task;
    ++crew.queued;
    pthread_cond_signal(&crew.wake);
  } else {
    pthread_attr_t attr;
    handed = pthread_attr_init(&attr) == 0;
    if (handed) {
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t id;
      handed = pthread_create(&id, &attr, crew_thread, task) == 0;
      pthread_attr_destroy(&attr);
    }
    if (handed) ++crew.threads;
  }
  if (handed) ++batch->pending;
  pthread_mutex_unlock(&crew.lock);
  return handed;
}

bool crew_wait(CrewBatch* batch, const timespec& until) noexcept {
  pthread_mutex_lock(&crew.lock);
  int rc = 0;
  while (batch->pending > 0 && rc != ETIMEDOUT)
    rc = pthread_cond_timedwait(&crew.finished, &crew.lock, &until);
  const bool done = batch->pending == 0;
  pthread_mutex_unlock(&crew.lock);
  return done;
}

timespec crew_deadline(long ms) noexcept {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) { t.tv_nsec -= 1000000000L; ++t.tv_sec; }
  return t;
}

int crew_threads() noexcept {
  pthread_mutex_lock(&crew.lock);
  const int n = crew.threads;
  pthread_mutex_unlock(&crew.lock);
  return n;
}

}  // namespace tsm
