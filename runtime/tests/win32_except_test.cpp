// Vectored exceptions driven by real faults of the host CPU: each fault
// instruction sits between two exported labels, so the handler knows where it
// faulted and where to resume.
#include "runtime/win32_except.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "runtime/recomp.h"
#include "runtime/vcpu.h"

extern "C" {
void vt_write(void* p);
void vt_read(void* p);
void vt_ud2(void);
void vt_int3(void);
void vt_step(void);
void vt_idiv(void);
void vt_divss(void);
void vt_regs(uint64_t* out);
extern const char vt_write_at[], vt_write_end[], vt_read_at[], vt_read_end[], vt_ud2_end[],
    vt_int3_end[], vt_step_end[], vt_idiv_at[], vt_idiv_end[], vt_divss_at[], vt_divss_end[],
    vt_regs_at[], vt_regs_end[];
}

asm(R"(
  .text
  .globl vt_write, vt_write_at, vt_write_end, vt_read, vt_read_at, vt_read_end
  .globl vt_ud2, vt_ud2_end, vt_int3, vt_int3_end, vt_step, vt_step_end
  .globl vt_idiv, vt_idiv_at, vt_idiv_end, vt_divss, vt_divss_at, vt_divss_end
  .globl vt_regs, vt_regs_at, vt_regs_end
vt_write:
vt_write_at:
  movl $1, (%rdi)
vt_write_end:
  ret
vt_read:
vt_read_at:
  movl (%rdi), %eax
vt_read_end:
  ret
vt_ud2:
  ud2
vt_ud2_end:
  ret
vt_int3:
  int3
vt_int3_end:
  ret
vt_step:
  pushfq
  orq $0x100, (%rsp)
  popfq
  nop
vt_step_end:
  ret
vt_idiv:
  xorl %ecx, %ecx
  movl $1, %eax
  cltd
vt_idiv_at:
  idivl %ecx
vt_idiv_end:
  ret
vt_divss:
  subq $8, %rsp
  stmxcsr 4(%rsp)
  movl 4(%rsp), %eax
  andl $0xFFFFFDFF, %eax
  movl %eax, (%rsp)
  ldmxcsr (%rsp)
  movl $1, %eax
  cvtsi2ss %eax, %xmm0
  xorps %xmm1, %xmm1
vt_divss_at:
  divss %xmm1, %xmm0
vt_divss_end:
  ldmxcsr 4(%rsp)
  addq $8, %rsp
  ret
vt_regs:
  movq %rsp, %rsi
vt_regs_at:
  ud2
vt_regs_end:
  movq %rsp, %rdx
  movq %rsi, %rsp
  subq %rdx, %rsi
  movq %rsi, (%rdi)
  movq %rax, 8(%rdi)
  movq %r11, 16(%rdi)
  ret
)");

namespace {

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Registered for one scope.
class Registered {
 public:
  Registered(uint32_t first, W32VectoredHandler h) : token_(AddVectoredExceptionHandler(first, h)) {}
  ~Registered() {
    if (token_) RemoveVectoredExceptionHandler(token_);
  }
  void* token() const { return token_; }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  void* token_;
};

// What the recording handler saw, and where it sends the thread next.
struct Seen {
  Win32ExceptionRecord record;
  uint64_t rip;
  int depth;
  int calls;
};
Seen g_seen;
uint64_t g_resume;

int32_t recording_handler(Win32ExceptionPointers* p) {
  g_seen.record = *p->record;
  g_seen.rip = p->context->rip;
  g_seen.depth = compat_host_depth();
  ++g_seen.calls;
  p->context->rip = g_resume;
  p->context->flags &= ~0x100u;  // stop single-stepping
  return W32_EXCEPTION_CONTINUE_EXECUTION;
}

struct Pages {
  uint8_t* read_only;
  uint8_t* none;
  Pages() {
    read_only = static_cast<uint8_t*>(
        mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    none = read_only + 4096;
    mprotect(none, 4096, PROT_NONE);
  }
  ~Pages() { munmap(read_only, 8192); }
};

// Guards against a wrong exception code, address or access-violation
// parameters for each fault kind, and against the thread not resuming where
// the handler sent it.
TEST(VectoredExceptions, RealFaultsReachTheHandler) {
  Pages pages;
  Registered reg(0, recording_handler);
  ASSERT_NE(reg.token(), nullptr);
  struct Case {
    const char* name;
    void (*run)(void*);
    void* arg;
    const char* fault_at;  // the exception address
    const char* resume;
    uint32_t code;
    uint32_t params;
    uint64_t p0, p1;
  } cases[] = {
      {"write to a read-only page", vt_write, pages.read_only + 12, vt_write_at, vt_write_end,
       W32_EXCEPTION_ACCESS_VIOLATION, 2, 1, addr(pages.read_only + 12)},
      {"read of an inaccessible page", vt_read, pages.none + 40, vt_read_at, vt_read_end,
       W32_EXCEPTION_ACCESS_VIOLATION, 2, 0, addr(pages.none + 40)},
      {"ud2", [](void*) { vt_ud2(); }, nullptr, reinterpret_cast<const char*>(vt_ud2), vt_ud2_end,
       W32_EXCEPTION_ILLEGAL_INSTRUCTION, 0, 0, 0},
      {"int3", [](void*) { vt_int3(); }, nullptr, vt_int3_end, vt_int3_end,
       W32_EXCEPTION_BREAKPOINT, 0, 0, 0},
      {"single step", [](void*) { vt_step(); }, nullptr, vt_step_end, vt_step_end,
       W32_EXCEPTION_SINGLE_STEP, 0, 0, 0},
      {"integer division by zero", [](void*) { vt_idiv(); }, nullptr, vt_idiv_at, vt_idiv_end,
       W32_EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0, 0},
      {"float division by zero", [](void*) { vt_divss(); }, nullptr, vt_divss_at, vt_divss_end,
       W32_EXCEPTION_FLT_DIVIDE_BY_ZERO, 0, 0, 0},
  };
  const int depth = compat_host_depth();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = {};
    g_resume = addr(c.resume);
    c.run(c.arg);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.record.code, c.code);
    EXPECT_EQ(g_seen.record.flags, 0u);
    EXPECT_EQ(g_seen.record.address, addr(c.fault_at));
    EXPECT_EQ(g_seen.rip, addr(c.fault_at));
    EXPECT_EQ(g_seen.record.parameter_count, c.params);
    EXPECT_EQ(g_seen.record.parameters[0], c.p0);
    EXPECT_EQ(g_seen.record.parameters[1], c.p1);
    EXPECT_EQ(g_seen.depth, depth + 1);  // neither preemption nor suspension among the handlers
    EXPECT_EQ(compat_host_depth(), depth);
  }
}

// Guards against a wrong register numbering in the context and against
// changed registers, rsp included, not being written back.
TEST(VectoredExceptions, ChangedContextIsWrittenBack) {
  static uint64_t s_out_ptr;
  Registered reg(0, [](Win32ExceptionPointers* p) -> int32_t {
    Win32FaultContext* c = p->context;
    if (c->rip != addr(vt_regs_at) || c->regs[W32_REG_RDI] != s_out_ptr ||
        c->regs[W32_REG_RSI] != c->regs[W32_REG_RSP])
      return W32_EXCEPTION_CONTINUE_SEARCH;
    c->regs[W32_REG_RSP] -= 64;
    c->regs[W32_REG_RAX] = 0x1122334455667788ull;
    c->regs[W32_REG_R11] = 0xABCDEFull;
    c->rip = addr(vt_regs_end);
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  });
  uint64_t out[3] = {};
  s_out_ptr = addr(out);
  vt_regs(out);
  EXPECT_EQ(out[0], 64u);
  EXPECT_EQ(out[1], 0x1122334455667788ull);
  EXPECT_EQ(out[2], 0xABCDEFull);
}

std::string g_order;
template <char C, int32_t R>
int32_t tagged(Win32ExceptionPointers* p) {
  g_order += C;
  if (R == W32_EXCEPTION_CONTINUE_EXECUTION) p->context->rip = addr(vt_int3_end);
  return R;
}

// Distinct handlers, as many as needed.
template <size_t I>
int32_t numbered(Win32ExceptionPointers*) {
  static volatile size_t id = I;
  return static_cast<int32_t>(id - I);
}
template <size_t... I>
constexpr std::array<W32VectoredHandler, sizeof...(I)> many(std::index_sequence<I...>) {
  return {numbered<I>...};
}

// Guards against the call order of the list (front insertion, end insertion,
// first acceptor ends the search), removal, and the 32-entry limit.
TEST(VectoredExceptions, ListOrderRemovalAndLimit) {
  {
    Registered b(0, tagged<'b', 0>);
    Registered c(0, tagged<'c', -1>);
    Registered a(1, tagged<'a', 0>);
    Registered d(0, tagged<'d', -1>);  // never reached: c accepts
    g_order.clear();
    vt_int3();
    EXPECT_EQ(g_order, "abc");
    EXPECT_EQ(RemoveVectoredExceptionHandler(reinterpret_cast<void*>(tagged<'c', -1>)), 1);
    EXPECT_EQ(RemoveVectoredExceptionHandler(reinterpret_cast<void*>(tagged<'c', -1>)), 0);
    g_order.clear();
    vt_int3();
    EXPECT_EQ(g_order, "abd");
  }
  EXPECT_EQ(AddVectoredExceptionHandler(0, nullptr), nullptr);
  EXPECT_EQ(RemoveVectoredExceptionHandler(reinterpret_cast<void*>(&g_order)), 0);

  static constexpr auto kMany = many(std::make_index_sequence<W32_VEH_MAX + 1>());
  for (int i = 0; i < W32_VEH_MAX; ++i)
    ASSERT_NE(AddVectoredExceptionHandler(0, kMany[i]), nullptr) << i;
  EXPECT_EQ(AddVectoredExceptionHandler(1, kMany[W32_VEH_MAX]), nullptr);
  for (int i = 0; i < W32_VEH_MAX; ++i)
    EXPECT_EQ(RemoveVectoredExceptionHandler(reinterpret_cast<void*>(kMany[i])), 1);
}

// Guards against a dispatch skipping or repeating a handler while another
// thread adds and removes handlers around it.
TEST(VectoredExceptions, ConcurrentChangesNeitherSkipNorRepeat) {
  Registered h1(0, tagged<'1', 0>);
  Registered h2(0, tagged<'2', 0>);
  Registered h3(0, tagged<'3', -1>);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      void* t = AddVectoredExceptionHandler(i & 1, [](Win32ExceptionPointers*) -> int32_t {
        g_order += 'x';
        return W32_EXCEPTION_CONTINUE_SEARCH;
      });
      if (t) RemoveVectoredExceptionHandler(t);
    }
  });
  int bad = 0;
  for (int i = 0; i < 20000; ++i) {
    g_order.clear();
    vt_int3();
    std::string seen;
    for (char ch : g_order)
      if (ch != 'x') seen += ch;
    bad += seen != "123";
  }
  stop = true;
  churn.join();
  EXPECT_EQ(bad, 0);
}

// Guards against the previous action not getting an unaccepted fault: the
// process must die of the original signal, or the earlier handler must run.
TEST(VectoredExceptionsDeathTest, UnacceptedFaultsGoToThePreviousAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto decline = [](Win32ExceptionPointers*) -> int32_t { return W32_EXCEPTION_CONTINUE_SEARCH; };
  struct Case { const char* name; void (*run)(); int signal; } cases[] = {
      {"write", [] { Pages p; vt_write(p.read_only); }, SIGSEGV},
      {"ud2", [] { vt_ud2(); }, SIGILL},
      {"int3", [] { vt_int3(); }, SIGTRAP},
      {"idiv", [] { vt_idiv(); }, SIGFPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          AddVectoredExceptionHandler(0, decline);
          c.run();
        },
        testing::KilledBySignal(c.signal), "");
  }
  EXPECT_EXIT(
      {
        struct sigaction sa = {};
        sa.sa_flags = SA_SIGINFO;
        sa.sa_sigaction = [](int sig, siginfo_t*, void*) { _exit(sig == SIGSEGV ? 42 : 1); };
        sigaction(SIGSEGV, &sa, nullptr);
        AddVectoredExceptionHandler(0, decline);
        Pages p;
        vt_read(p.none);
      },
      testing::ExitedWithCode(42), "");
}

// Guards against a fault inside a handler walking the handler list again
// (endlessly, as the same handler faults again): it goes to the previous action.
TEST(VectoredExceptionsDeathTest, FaultInsideHandlerGoesToPreviousAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static int s_entries;
  static uint8_t* s_none;
  EXPECT_EXIT(
      {
        struct sigaction sa = {};
        sa.sa_flags = SA_SIGINFO;
        sa.sa_sigaction = [](int, siginfo_t*, void*) { _exit(10 + s_entries); };
        sigaction(SIGSEGV, &sa, nullptr);
        Pages p;
        s_none = p.none;
        AddVectoredExceptionHandler(0, [](Win32ExceptionPointers*) -> int32_t {
          ++s_entries;
          return static_cast<int32_t>(*reinterpret_cast<volatile uint32_t*>(s_none));
        });
        vt_read(p.none);
      },
      testing::ExitedWithCode(11), "");
}

// Guards against wrong fault statistics: the first report only starts the
// measurement, a later one lists the busiest guest addresses first with the
// faulting code's object and symbol.
TEST(VectoredExceptionsDeathTest, FaultStatisticsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VXM_FAULT_COUNT", "1", 1);
        Pages p;
        g_xbox_mem_offset = addr(p.none) - 0x1000;
        AddVectoredExceptionHandler(0, [](Win32ExceptionPointers* e) -> int32_t {
          e->context->rip = addr(vt_read_end);
          return W32_EXCEPTION_CONTINUE_EXECUTION;
        });
        for (int i = 0; i < 5; ++i) vt_read(p.none + 0x300);
        fflush(stderr);
        const int saved = dup(2);
        FILE* quiet = tmpfile();
        dup2(fileno(quiet), 2);
        compat_fault_report();
        fflush(stderr);
        dup2(saved, 2);
        if (lseek(fileno(quiet), 0, SEEK_END) != 0) _exit(3);
        for (int i = 0; i < 10; ++i) vt_read(p.none + 0x200);
        for (int i = 0; i < 30; ++i) vt_read(p.none + 0x100);
        compat_fault_report();  // too early: nothing
        sleep(5);
        fputs("MARK\n", stderr);
        compat_fault_report();
        exit(0);
      },
      testing::ExitedWithCode(0),
      "MARK\n\\[FAULTS\\] [0-9]+ a second over 5\\.[0-9] s; the most:\n"
      "\\[FAULTS\\] +[0-9]+/s  xbox 00001100  code runtime_win32_except_test\\+0x[0-9a-f]+ "
      "\\(vt_read(_at)?\\)\n"
      "\\[FAULTS\\] +[0-9]+/s  xbox 00001200  code [^\n]+\n");
}

// This program's getenv, which counts the calls made while a fault is being
// handled (the window the test marks around its faulting read).
std::atomic<bool> s_in_fault{false};
std::atomic<int> s_getenv_in_fault{0};

}  // namespace

extern "C" char* getenv(const char* name) noexcept {
  if (s_in_fault.load()) s_getenv_in_fault.fetch_add(1);
  const size_t n = strlen(name);
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

namespace {

// Guards against a signal handler reading the environment (getenv is not
// async-signal-safe and races with setenv): the fault-count switch is read
// when the handlers are installed, not at the first access fault.
TEST(VectoredExceptionsDeathTest, FaultHandlingReadsNoEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pages p;
        g_xbox_mem_offset = addr(p.none) - 0x1000;
        AddVectoredExceptionHandler(0, [](Win32ExceptionPointers* e) -> int32_t {
          e->context->rip = addr(vt_read_end);
          return W32_EXCEPTION_CONTINUE_EXECUTION;
        });
        s_in_fault = true;
        vt_read(p.none + 0x100);
        s_in_fault = false;
        _exit(s_getenv_in_fault.load());
      },
      testing::ExitedWithCode(0), "");
}

// Guards against the Win32 stand-ins writing other text or raising anything.
TEST(VectoredExceptions, MinimalWin32Calls) {
  testing::internal::CaptureStderr();
  RaiseException(0xE06D7363, 0, 0, nullptr);
  RtlUnwind(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(MessageBoxA(nullptr, "text", "Caption", 0), 1);
  EXPECT_EQ(MessageBoxA(nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[win32_compat] RaiseException(0xE06D7363): SEH not emulated\n"
            "[Caption] text\n[MessageBox] \n");
}

}  // namespace
