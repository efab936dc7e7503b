// The virtual guest CPU: one holder, the pick order, preemption and where it
// may land, and the switched-off path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/vcpu.h"
#include "runtime/vcpu_private.h"

namespace {

// The order tests line threads up while the test thread holds the CPU; a
// long threshold keeps the starvation rule out of them unless wanted.
const int s_env = setenv("RECOMP_VCPU_STARVE_MS", "1000", 0);

using namespace std::chrono_literals;

void wait_ready(int n) {
  for (int i = 0; i < 5000 && vcpu_ready_count() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(vcpu_ready_count(), n);
}

// Detaches the test thread however the test ends.
struct Attach {
  VcpuRecord* rec;
  explicit Attach(int priority) : rec(vcpu_attach(priority)) {}
  ~Attach() { vcpu_detach(); }
};

// Guest threads that record the order in which they got the CPU.
struct Runners {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;

  // Starts a thread that attaches with `priority`, records `id` and leaves;
  // returns once it waits for the CPU.
  void start(int id, int priority) {
    const int before = vcpu_ready_count();
    threads.emplace_back([this, id, priority] {
      vcpu_attach(priority);
      {
        std::lock_guard<std::mutex> g(m);
        order.push_back(id);
      }
      vcpu_detach();
    });
    wait_ready(before + 1);
  }
  // Releases the CPU until every runner is done.
  void finish() {
    vcpu_block_begin();
    for (auto& t : threads) t.join();
    vcpu_block_end();
    threads.clear();
  }
};

// The guest's own read-modify-write of memory is one instruction without a
// lock prefix: atomic against preemption on one CPU, not between two.
inline void guest_increment(volatile uint32_t* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("incl %0" : "+m"(*p));
#else
  *p = *p + 1;
#endif
}

alignas(64) volatile uint32_t s_guest_word;

// Guards against two threads running guest code at once (lost updates) and
// against a thread running without holding the CPU.
TEST(Vcpu, PreemptedThreadsKeepOneHolder) {
  ASSERT_EQ(s_env, 0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  constexpr auto kWork = 25ms;
  uint64_t switches = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    s_guest_word = 0;
    std::atomic<uint64_t> total{0}, not_holder{0}, turns{0};
    std::atomic<int> last{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        vcpu_attach(0);
        uint64_t n = 0;
        const auto end = std::chrono::steady_clock::now() + kWork;
        while ((n & 1023) != 0 || std::chrono::steady_clock::now() < end) {
          guest_increment(&s_guest_word);
          if (!vcpu_holds_cpu()) not_holder.fetch_add(1, std::memory_order_relaxed);
          if (last.load(std::memory_order_relaxed) != t) {
            last.store(t, std::memory_order_relaxed);
            turns.fetch_add(1, std::memory_order_relaxed);
          }
          ++n;
        }
        total += n;
        vcpu_detach();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(s_guest_word, static_cast<uint32_t>(total.load()));
    EXPECT_EQ(not_holder.load(), 0u);
    switches += turns.load();
  }
  // Each thread runs 25 ms of work, so the 10 ms quantum must cut in.
  EXPECT_GT(switches, static_cast<uint64_t>(kRounds * kThreads));
}

struct OrderCase {
  const char* name;
  std::vector<int> priorities;  // thread i attaches with priorities[i], in this order
  std::vector<int> expected;
};

// Guards the pick: highest priority first, equal priorities in arrival order.
TEST(Vcpu, PickOrder) {
  const std::vector<OrderCase> cases = {
      {"priority", {1, 5, 3}, {1, 2, 0}},
      {"arrival", {1, 1, 1, 1}, {0, 1, 2, 3}},
      {"priority then arrival", {2, 7, 2, 7}, {1, 3, 0, 2}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int iter = 0; iter < 50; ++iter) {
      Attach self(10);
      Runners r;
      for (size_t i = 0; i < c.priorities.size(); ++i) r.start(static_cast<int>(i), c.priorities[i]);
      r.finish();
      ASSERT_EQ(r.order, c.expected) << "iteration " << iter;
    }
  }
}

// Guards the starvation rule: a thread ready past the threshold goes first,
// even before higher priorities, and among starving threads the oldest.
TEST(Vcpu, StarvingThreadGoesFirst) {
  Attach self(10);
  Runners r;
  r.start(0, 1);
  r.start(1, 5);
  // Quiet: the ticker's requests against the holder only record meanwhile.
  vcpu_quiet_begin();
  vcpu_nap_us(1100 * 1000);
  vcpu_quiet_end();
  r.start(2, 5);
  r.finish();
  EXPECT_EQ(r.order, (std::vector<int>{0, 1, 2}));
}

// Guards yield against giving the CPU to lower priorities, and yield-any
// against keeping it.
TEST(Vcpu, YieldKeepsCpuFromLowerPriority) {
  Attach self(5);
  Runners r;
  r.start(0, 1);
  vcpu_yield();
  EXPECT_TRUE(vcpu_holds_cpu());
  EXPECT_TRUE(r.order.empty());
  vcpu_yield_any();
  EXPECT_EQ(r.order, std::vector<int>{0});
  r.finish();
}

// Guards preemption inside a host-code section: requested and signalled, it
// waits for the outermost leave and is taken there.
TEST(Vcpu, PreemptionWaitsForHostSectionEnd) {
  for (int iter = 0; iter < 20; ++iter) {
    SCOPED_TRACE(iter);
    Attach self(0);
    Runners r;
    compat_host_enter();
    r.start(0, 0);
    compat_host_enter();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!self.rec->preempt_requested.load() && std::chrono::steady_clock::now() < give_up) {
    }
    ASSERT_TRUE(self.rec->preempt_requested.load());
    // Signals keep arriving every tick; none may hand the CPU over.
    const auto hold_until = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < hold_until) {
    }
    compat_host_leave();
    {
      std::lock_guard<std::mutex> g(r.m);
      EXPECT_TRUE(r.order.empty());
    }
    compat_host_leave();
    {
      std::lock_guard<std::mutex> g(r.m);
      EXPECT_EQ(r.order, std::vector<int>{0});
    }
    r.finish();
  }
}

struct DeferCase {
  const char* name;
  bool anywhere;
  uint64_t deferrals;
};

// Guards the deferral rule: stopped outside the program's code (here in the
// C library's sleep) the holder lets exactly ten signals pass, then yields;
// inside a yield-anywhere span it yields at the first.
TEST(Vcpu, PreemptionOutsideProgramCode) {
  const DeferCase cases[] = {
      {"deferred ten times", false, VCPU_MAX_DEFERRALS},
      {"yield anywhere", true, 0},
  };
  for (const DeferCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Above the runner while it lines up, so no tick preempts the setup.
    Attach self(1);
    ASSERT_GT(vcpu_code_range_count(), 0);
    Runners r;
    r.start(0, 0);
    if (c.anywhere) vcpu_yield_anywhere_begin();
    const uint64_t before = self.rec->deferrals_total;
    vcpu_set_priority(self.rec, 0);
    vcpu_nap_us(1000 * 1000);
    if (c.anywhere) vcpu_yield_anywhere_end();
    {
      std::lock_guard<std::mutex> g(r.m);
      EXPECT_EQ(r.order, std::vector<int>{0});
    }
    EXPECT_EQ(self.rec->deferrals_total - before, c.deferrals);
    r.finish();
  }
}

// Guards a priority raise against waiting for the next tick: the holder that
// raises a ready thread above itself hands the CPU over at once.
TEST(Vcpu, PriorityRaisePreemptsHolder) {
  std::atomic<VcpuRecord*> other{nullptr};
  std::atomic<int> go{0}, ran{0};
  std::thread t([&] {
    other = vcpu_attach(0);
    vcpu_block_begin();
    while (!go.load()) std::this_thread::sleep_for(1ms);
    vcpu_block_end();
    ran = 1;
    vcpu_detach();
  });
  while (!other.load()) std::this_thread::sleep_for(1ms);
  Attach self(1);
  go = 1;
  wait_ready(1);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(vcpu_get_priority(other), 0);
  vcpu_set_priority(other, 5);
  EXPECT_EQ(ran.load(), 1);
  vcpu_block_begin();
  t.join();
  vcpu_block_end();
}

// Guards a second attach on one thread against waiting for itself, and
// nested block pairs against taking the CPU back twice.
TEST(Vcpu, ReattachAndNestedBlocks) {
  Attach self(3);
  EXPECT_EQ(vcpu_attach(7), self.rec);
  EXPECT_EQ(vcpu_get_priority(self.rec), 3);
  vcpu_block_begin();
  vcpu_block_begin();
  EXPECT_FALSE(vcpu_holds_cpu());
  vcpu_block_end();
  EXPECT_TRUE(vcpu_holds_cpu());
  vcpu_block_end();
  EXPECT_TRUE(vcpu_holds_cpu());
  EXPECT_EQ(self.rec->block_depth, 0);
}

// Guards the 257th attach against waiting for ever for a slot it never got.
TEST(Vcpu, AttachBeyondSlotsFails) {
  std::atomic<int> attached{0}, release{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < VCPU_SLOTS; ++i) {
    threads.emplace_back([&] {
      vcpu_attach(0);
      vcpu_block_begin();
      ++attached;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      vcpu_block_end();
      vcpu_detach();
    });
  }
  while (attached.load() != VCPU_SLOTS) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(vcpu_attach(0), nullptr);
  EXPECT_EQ(vcpu_self(), nullptr);
  release = 1;
  for (auto& t : threads) t.join();
  Attach self(0);
  EXPECT_NE(self.rec, nullptr);
}

// Guards a thread that ends attached against leaving the CPU held for ever.
TEST(Vcpu, ThreadEndingAttachedHandsCpuOn) {
  std::thread([] { vcpu_attach(0); }).join();
  Attach self(0);
  EXPECT_TRUE(vcpu_holds_cpu());
}

// Guards the switch: RECOMP_VCPU "0" (exactly) turns every operation off.
TEST(VcpuDeathTest, SwitchedOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("RECOMP_VCPU", "0", 1);
        bool ok = vcpu_enabled() == 0 && vcpu_attach(0) == nullptr && vcpu_self() == nullptr;
        vcpu_block_begin();
        vcpu_yield();
        vcpu_yield_any();
        vcpu_block_end();
        vcpu_check_preempt();
        compat_host_enter();
        compat_host_leave();
        ok = ok && !vcpu_holds_cpu() && !vcpu_busy() && compat_host_depth() == 0;
        fprintf(stderr, ok ? "off\n" : "on\n");
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "off");
  EXPECT_EXIT(
      {
        setenv("RECOMP_VCPU", "00", 1);
        exit(vcpu_enabled() == 1 && vcpu_attach(0) != nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
