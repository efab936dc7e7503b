// The library translations the wrappers keep, as stubs that record their row
// and pop what the library would; the title's frame-reached function; and the
// logging back end every test's renderer is.
#include <sys/wait.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "d3d/front/tests/hook_fixture.h"
#include "kernel/memory.h"

namespace ht {

// Nothing in this namespace resets these records, so a test that checks several calls in one
// process clears them itself between calls.
std::vector<int> g_stub_rows;
std::vector<std::string> g_ops;
int g_frame_ticks = 0;
int g_calls = 0;
std::function<void(int)> g_stub_action;
BackendPlan g_plan;
int g_backends_made = 0;
int g_visibility_orig_runs = 0;
int g_frame_orig_runs = 0;

namespace {

// The attribute makes the compiler check arguments against the format; it sits on a separate
// declaration because GCC rejects it on a definition. Text beyond 511 characters is cut off.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Logs a float's exact bit pattern, so 1.0f appears as 3F800000 and 0.0 differs from -0.0.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class LogBackend final : public gpu::Backend {
 public:
  explicit LogBackend(int n) : n_(n) {}
  bool Init(int w, int h) override {
    const auto& r = g_plan.init_results;
    // With init_results {false, true}, back end 0 fails and back end 1 and later ones succeed, as
    // the index stops at the last entry. An empty list means success.
    bool ok = r.empty() ? true : r[size_t(n_) < r.size() ? size_t(n_) : r.size() - 1];
    g_ops.push_back(Format("Init %dx%d -> %d", w, h, ok));
    if (!ok && g_plan.retry) gpu::g_init_retry = 1;
    return ok;
  }
  void Clear(const gpu::State& st, uint32_t count, const void* rects, uint32_t flags, uint32_t color, float depth,
             uint32_t stencil) override {
    g_ops.push_back(Format("Clear n %u rects %s flags %X color %08X depth %g stencil %u rt %08X", count,
                           rects ? "yes" : "no", flags, color, double(depth), stencil, st.render_target.data));
  }
  void Draw(const gpu::State& st, uint32_t prim, uint32_t start, uint32_t count, const uint16_t* idx) override {
    // The second index is read only when count exceeds 1, so a one-element array is enough; a
    // non-null idx must hold at least one entry.
    std::string i = idx ? Format("%u,%u", idx[0], count > 1 ? idx[1] : 0) : "-";
    // Methods are stored as words but named by byte offset, so 0x300 is read from element 192 and
    // logged as m300.
    g_ops.push_back(Format("Draw p %u s %u n %u idx %s vs %08X/%zu ps %08X s0 %08X/%u rs0 %u m%X %u tex %08X "
                           "c58 %08X,%08X c59 %08X,%08X vp %ux%u",
                           prim, start, count, i.c_str(), st.vertex_shader_handle,
                           st.vertex_shader ? st.vertex_shader->program.size() : 0,
                           st.pixel_shader ? st.pixel_shader->handle : 0, st.stream[0].buffer, st.stream[0].stride,
                           st.render_state[0], 0x300, st.method[0x300 / 4], st.texture[0], Bits(st.vs_constant[58][0]),
                           Bits(st.vs_constant[58][1]), Bits(st.vs_constant[59][0]), Bits(st.vs_constant[59][1]),
                           st.viewport.width, st.viewport.height));
  }
  void CopyRects(const gpu::Surface& s, const gpu::Surface& d, uint32_t count, const void* r,
                 const void* p) override {
    g_ops.push_back(Format("CopyRects %08X -> %08X n %u rects %s points %s", s.resource, d.resource, count,
                           r ? "yes" : "no", p ? "yes" : "no"));
  }
  void Present(const gpu::Surface& t) override {
    g_ops.push_back(Format("Present %08X data %08X", t.resource, t.data));
  }
  void Flush() override { g_ops.push_back("Flush"); }
  void SetGammaRamp(const void* ramp) override {
    g_ops.push_back(Format("Gamma %u", unsigned(static_cast<const uint8_t*>(ramp)[1])));
  }
  void FrameWait() override {
    // Logged before the callback runs, so operations the callback triggers follow this entry.
    g_ops.push_back("FrameWait");
    if (g_plan.on_frame_wait) g_plan.on_frame_wait();
  }
  void BeginVisibilityTest() override { g_ops.push_back("BeginVisibility"); }
  void EndVisibilityTest(uint32_t report) override { g_ops.push_back(Format("EndVisibility %08X", report)); }

 private:
  int n_;
};

void CountTick() { ++g_frame_ticks; }

}  // namespace

}  // namespace ht

extern "C" {
#define X(row, addr, name, bytes, r1, r2, r3) void sub_##addr(void);
#include "d3d/front/d3d_rows.inc"
#undef X
}

namespace ht {

// The position in the include file becomes the index, so its entries must stand in row order
// without gaps for Invoke to reach the right wrapper.
void (*const kWrappers[D3D_ROWS])(void) = {
#define X(row, addr, name, bytes, r1, r2, r3) sub_##addr,
#include "d3d/front/d3d_rows.inc"
#undef X
};

Guest::Guest() : layout_(testkit::layout_spec()) {
  // Leaving early keeps stack_top_ at 0 and installs no hooks; ok() then reports false.
  if (!layout_.ok()) return;
  uint32_t stack = xbox_HeapAlloc(0x10000, 16);
  // The 64 bytes kept above the top leave mapped room for reads just past the last argument.
  stack_top_ = stack ? stack + 0x10000 - 64 : 0;
  gpu::ShellHooks hooks{};
  hooks.frame_tick = CountTick;
  gpu::InstallHooks(hooks);
}

uint32_t Guest::Alloc(uint32_t bytes) { return xbox_HeapAlloc(bytes, 16); }

// With two arguments the return address lies at top - 12 and the arguments at top - 8 and top - 4.
// Every call starts from the same top, so an Invoke made inside a stub action reuses the outer
// call's slots and replaces its registers.
uint32_t Invoke(const Guest& guest, int row, std::initializer_list<uint32_t> stack, Regs regs) {
  uint32_t esp = guest.stack_top() - 4 * uint32_t(stack.size() + 1);
  guest_write32(esp, RETURN_ADDRESS);
  uint32_t at = esp + 4;
  for (uint32_t w : stack) {
    guest_write32(at, w);
    at += 4;
  }
  g_regs.esp = esp;
  g_regs.eax = regs.eax;
  g_regs.ecx = regs.ecx;
  g_regs.edx = regs.edx;
  g_regs.ebx = regs.ebx;
  g_regs.esi = regs.esi;
  g_regs.edi = regs.edi;
  ++g_calls;
  kWrappers[row]();
  return esp;
}

testkit::ChildResult InChild(std::initializer_list<std::pair<const char*, const char*>> env,
                             const std::function<void()>& fn, unsigned timeout_s) {
  return testkit::run_child(
      [&] {
        // Set before fn, so code that reads a switch at first use sees it. A failed ASSERT only
        // leaves fn, so HasFailure is still reached.
        for (const auto& [name, value] : env) setenv(name, value, 1);
        fn();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      timeout_s);
}

::testing::AssertionResult ChildPassed(const testkit::ChildResult& r) {
  // A child killed by a signal has no exit code, hence the WIFEXITED test first.
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "child status " << r.status << "\n" << r.output;
}

}  // namespace ht

// The post-increment numbers back ends from 0, matching init_results, while the counter holds the
// total made.
std::unique_ptr<gpu::Backend> gpu::CreateBackend() { return std::make_unique<ht::LogBackend>(ht::g_backends_made++); }

extern "C" {

// The action runs before eax and esp are updated, so it sees the call's incoming registers. Row 48
// returns 0xC0DE0030; a row with 8 argument bytes pops 12, and a negative byte count pops only the
// return address.
#define X(row, addr, name, bytes, r1, r2, r3)            \
  void d3d_orig_##addr(void) {                          \
    ht::g_stub_rows.push_back(row);                     \
    if (ht::g_stub_action) ht::g_stub_action(row);      \
    g_regs.eax = 0xC0DE0000u | (row);                   \
    g_regs.esp += 4u + ((bytes) > 0 ? (bytes) : 0);     \
  }
#include "d3d/front/d3d_rows.inc"
#undef X

void d3d_orig_001A0BB0(void) {
  ++ht::g_visibility_orig_runs;
  g_regs.esp += 4;
}

// The nonzero results let a test tell this function from the replacement, which returns zeros.
void sub_0030E060(void) {
  ++ht::g_frame_orig_runs;
  g_regs.eax = 7;
  g_regs.edx = 9;
  g_regs.esp += 4;
}

}  // extern "C"
