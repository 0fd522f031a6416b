// The crew of kept worker threads: every task of a batch on a thread of its
// own, threads reused from batch to batch, waits that time out while a task
// runs, idle threads that end, and a forked child that starts afresh.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "util/crew.h"

using namespace tsm;
using Clock = std::chrono::steady_clock;

namespace {

// Tasks that meet: each waits (up to a deadline) until all of its batch
// have started, which only threads of their own can give.
struct Meet : CrewTask {
  std::atomic<int>* arrived;
  int expected;
  bool met;
  std::thread::id thread;
};

void meet(CrewTask* self) noexcept {
  auto* t = static_cast<Meet*>(self);
  t->thread = std::this_thread::get_id();
  t->arrived->fetch_add(1);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (t->arrived->load() < t->expected && Clock::now() < until) std::this_thread::yield();
  t->met = t->arrived->load() >= t->expected;
}

// Runs a batch of n meeting tasks to its end; the threads that ran them.
std::set<std::thread::id> run_batch(int n) {
  std::atomic<int> arrived{0};
  std::vector<Meet> tasks(static_cast<std::size_t>(n));
  CrewBatch batch;
  for (auto& t : tasks) {
    t.run = meet;
    t.arrived = &arrived;
    t.expected = n;
    t.met = false;
    EXPECT_TRUE(crew_start(&batch, &t));
  }
  while (!crew_wait(&batch, crew_deadline(1000))) {
  }
  std::set<std::thread::id> threads;
  for (const auto& t : tasks) {
    EXPECT_TRUE(t.met);
    threads.insert(t.thread);
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  return threads;
}

TEST(Crew, RunsEveryTaskOnAThreadOfItsOwnAndKeepsTheThreads) {
  const auto first = run_batch(6);
  EXPECT_GE(crew_threads(), 6);
  // The next batches find the threads parked: no new thread, the same ones.
  for (int round = 0; round < 3; ++round) {
    const auto again = run_batch(round == 1 ? 3 : 6);
    for (const auto& id : again) EXPECT_EQ(first.count(id), 1u);
  }
  // A larger batch than the threads parked starts the missing ones.
  EXPECT_EQ(run_batch(9).size(), 9u);
}

struct Gate : CrewTask {
  std::atomic<bool>* open;
  std::atomic<bool> done{false};
};

void wait_for_gate(CrewTask* self) noexcept {
  auto* t = static_cast<Gate*>(self);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!t->open->load() && Clock::now() < until) std::this_thread::yield();
  t->done = true;
}

TEST(Crew, WaitTimesOutWhileATaskRunsAndReturnsOnceItHas) {
  std::atomic<bool> open{false};
  Gate gate;
  gate.run = wait_for_gate;
  gate.open = &open;
  CrewBatch batch;
  ASSERT_TRUE(crew_start(&batch, &gate));
  EXPECT_FALSE(crew_wait(&batch, crew_deadline(20)));
  EXPECT_FALSE(gate.done);
  open = true;
  while (!crew_wait(&batch, crew_deadline(1000))) {
  }
  EXPECT_TRUE(gate.done);
  CrewBatch empty;
  EXPECT_TRUE(crew_wait(&empty, crew_deadline(0)));
}

TEST(Crew, IdleThreadsEnd) {
  run_batch(4);
  ASSERT_GT(crew_threads(), 0);
  const auto until = Clock::now() + std::chrono::milliseconds(CREW_IDLE_MS) + std::chrono::seconds(30);
  while (crew_threads() > 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(crew_threads(), 0);
  run_batch(2);  // and new ones start when work comes
}

TEST(Crew, AForkedChildStartsWithNoThreadsAndRunsItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads after a fork";
#endif
  run_batch(4);  // parked threads that the child does not have
  ASSERT_GT(crew_threads(), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a hang ends the child, and the test fails
    if (crew_threads() != 0) _exit(2);
    std::atomic<int> arrived{0};
    Meet a{}, b{};
    for (Meet* t : {&a, &b}) {
      t->run = meet;
      t->arrived = &arrived;
      t->expected = 2;
    }
    CrewBatch batch;
    if (!crew_start(&batch, &a) || !crew_start(&batch, &b)) _exit(3);
    while (!crew_wait(&batch, crew_deadline(1000))) {
    }
    _exit(a.met && b.met && crew_threads() == 2 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
