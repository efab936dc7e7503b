// The translated-code contract: the guest register record, flat guest memory,
// control transfer between translated functions and the dispatch table.
// Generated code includes this header (through recomp_ops.h) and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

// A translated guest function: no host arguments, no result; everything lives
// in g_regs and guest memory.
typedef void (*recomp_func_t)(void);

union RecompXmm {
  uint8_t u8[16];
  int8_t i8[16];
  uint16_t u16[8];
  int16_t i16[8];
  uint32_t u32[4];
  int32_t i32[4];
  uint64_t u64[2];
  int64_t i64[2];
  float f32[4];
  double f64[2];
};

// One per host thread that runs guest code. There is no flags register:
// conditions are computed where they are used.
struct GuestRegs {
  uint32_t eax, ecx, edx, esp, ebx, esi, edi;
  uint32_t ebp;      // channel read by functions that begin with push ebp
  uint32_t fs_base;  // added to every fs-segment operand (the TIB)
  uint32_t seh_ebp;  // channel for control that arrives other than by a call
  int32_t df;        // direction flag: 0 forward, nonzero backward
  int32_t fp_top;    // x87 top of stack, kept in 0..7
  int32_t fp_cmp;    // last x87 compare: -1 less, 0 equal, 1 greater, 2 unordered
  uint16_t fp_cw;    // x87 control word
  uint16_t fp_sw;    // x87 condition bits (C0 0x100, C2 0x400, C3 0x4000) and PE 0x20
  union {            // physical slots; st(i) is fp[(fp_top + i) & 7]
    double fp[8];
    struct { double fp0, fp1, fp2, fp3, fp4, fp5, fp6, fp7; };
  };
  union {
    alignas(16) RecompXmm xmm[8];
    struct { RecompXmm xmm0, xmm1, xmm2, xmm3, xmm4, xmm5, xmm6, xmm7; };
  };
  union {            // MMX is separate from the x87 slots (no aliasing)
    uint64_t mm[8];
    struct { uint64_t mm0, mm1, mm2, mm3, mm4, mm5, mm6, mm7; };
  };
};

static_assert(offsetof(GuestRegs, eax) == 0);
static_assert(offsetof(GuestRegs, esp) == 12);
static_assert(offsetof(GuestRegs, ebp) == 28);
static_assert(offsetof(GuestRegs, fs_base) == 32);
static_assert(offsetof(GuestRegs, seh_ebp) == 36);
static_assert(offsetof(GuestRegs, df) == 40);
static_assert(offsetof(GuestRegs, fp_top) == 44);
static_assert(offsetof(GuestRegs, fp_cmp) == 48);
static_assert(offsetof(GuestRegs, fp_cw) == 52);
static_assert(offsetof(GuestRegs, fp_sw) == 54);
static_assert(offsetof(GuestRegs, fp) == 56);
static_assert(offsetof(GuestRegs, fp7) == 112);
static_assert(offsetof(GuestRegs, xmm) == 128);
static_assert(offsetof(GuestRegs, xmm7) == 240);
static_assert(offsetof(GuestRegs, mm) == 256);
static_assert(sizeof(GuestRegs) == 320);

#define RECOMP_REGS_INIT {0, 0, 0, 0, 0, 0, 0, 0, 0x4000, 0, 0, 0, 0, 0x037F, 0x4000, {}, {}, {}}

extern constinit thread_local GuestRegs g_regs;

// Counters of the instrumented polling loops, one per loop and function.
enum { RECOMP_LOOP_COUNTERS = 41 };
extern constinit thread_local uint32_t g_recomp_loop_counters[RECOMP_LOOP_COUNTERS];

// Host address of guest address 0 (set when the address space is laid out).
extern uintptr_t g_xbox_mem_offset;
// Guest code range [lo, hi); hi == 0 turns the code-range check off.
extern uint32_t g_xbox_code_lo;
extern uint32_t g_xbox_code_hi;
// Nonzero while coverage or capture is active; tested at every function entry.
extern uint32_t g_recomp_capture_va;

// Indirect-call trace: diagnostic, shared by all threads, updated without
// read-modify-write (a lost increment is acceptable).
extern uint32_t g_icall_trace[16];
extern uint32_t g_icall_trace_idx;
extern uint64_t g_icall_count;

// ---- Dispatch table -------------------------------------------------------

struct DispatchEntry {
  uint32_t va;
  recomp_func_t fn;
};

// Supplied by the program's generated code (generated/<program>/) or by the
// test title: sorted by va, strictly ascending, no sentinel. Weak references:
// a program linked without translated code sees an empty table.
extern const DispatchEntry recomp_dispatch_table[] __attribute__((weak));
extern const uint32_t recomp_dispatch_count __attribute__((weak));

// Check data of the retail executable the code was made from: whole-file size
// and FNV-1a 64 digest, then the sections in the executable's order.
enum { RECOMP_RETAIL_SECTIONS = 16 };
struct RecompRetailSection {
  char name[16];
  uint32_t raw_size;
  uint64_t digest;
};
struct RecompRetailImage {
  uint64_t file_size;
  uint64_t file_digest;
  RecompRetailSection sections[RECOMP_RETAIL_SECTIONS];
};
extern const RecompRetailImage recomp_retail_image __attribute__((weak));

enum : uint32_t { RECOMP_FLAT_BASE = 0x11000, RECOMP_GPU_FRAME_VA = 0x30E060 };

// 1 when lookups are ready: the flat array built, or nothing to build (an
// empty table, or one below RECOMP_FLAT_BASE, which keeps the search); 0 when
// the array cannot be allocated.
int recomp_dispatch_init(void);
recomp_func_t recomp_lookup(uint32_t va);
recomp_func_t recomp_lookup_manual(uint32_t va);
uint64_t recomp_dispatch_flat_bytes(void);
int recomp_get_count(void);
// Calls every row that has a function; returns how many ran.
int recomp_call_all(void);
void recomp_icall_not_code_log(uint32_t target);
void recomp_icall_fail_log(uint32_t target);

// The flat array (slot i: guest RECOMP_FLAT_BASE + i), null until
// recomp_dispatch_init builds it before any guest thread runs; never changed
// afterwards.
extern recomp_func_t* g_recomp_flat;
extern uint32_t g_recomp_flat_slots;
// The histogram switch of the manual lookup: -1 not read yet, 0 off, 1 on.
extern int g_recomp_icall_hist;

// The single built-in hook of the manual lookup: the function that stands in
// for guest 0x30E060. The game program sets it before any guest code runs; a
// program that leaves it null has no manual hook.
extern recomp_func_t g_recomp_frame_hook;

// ---- Services translated code calls, defined by their own libraries --------

int recomp_capture_entry(uint32_t va);
void recomp_debug_service(uint32_t service, uint32_t arg);
void recomp_unimpl(const char* text, uint32_t va);
void recomp_spin_pause(uint32_t loop_va);
recomp_func_t recomp_lookup_kernel(uint32_t va);
uint32_t xbox_PortIn(uint16_t port, int size);
void xbox_PortOut(uint16_t port, uint32_t value, int size);
uint64_t xbox_ReadTimeStampCounter(void);
int nv2a_reg_live(void);
uint32_t nv2a_reg_read32(uint32_t offset);
void nv2a_reg_write32(uint32_t offset, uint32_t value);
int xbox_OhciRead32(uint32_t va, uint32_t* value);
int xbox_OhciWrite32(uint32_t va, uint32_t value);

// ---- Calling guest code from host code -------------------------------------

// Pushes args right to left (args[0] ends nearest the return address), then
// ret_addr, sets seh_ebp to esp, resolves target through the lookup chain and
// calls it. Returns eax. An unresolved target is reported, the return address
// popped as a returning callee would, and 0 returned in eax. The caller
// removes whatever arguments the callee left.
uint32_t recomp_call_guest(uint32_t target, const uint32_t* args, size_t nargs, uint32_t ret_addr);
// The same with a known host function instead of the lookup chain.
uint32_t recomp_call_guest_fn(recomp_func_t fn, const uint32_t* args, size_t nargs, uint32_t ret_addr);

}  // extern "C"

// ---- Guest memory -----------------------------------------------------------
// Little-endian, unaligned where the guest is, unchecked.

static inline uint8_t* guest_ptr(uint32_t va) {
  return reinterpret_cast<uint8_t*>(g_xbox_mem_offset + va);
}
static inline uint8_t guest_read8(uint32_t va) { return *guest_ptr(va); }
static inline uint16_t guest_read16(uint32_t va) {
  uint16_t v;
  std::memcpy(&v, guest_ptr(va), 2);
  return v;
}
static inline uint32_t guest_read32(uint32_t va) {
  uint32_t v;
  std::memcpy(&v, guest_ptr(va), 4);
  return v;
}
static inline uint64_t guest_read64(uint32_t va) {
  uint64_t v;
  std::memcpy(&v, guest_ptr(va), 8);
  return v;
}
static inline void guest_write8(uint32_t va, uint8_t v) { *guest_ptr(va) = v; }
static inline void guest_write16(uint32_t va, uint16_t v) { std::memcpy(guest_ptr(va), &v, 2); }
static inline void guest_write32(uint32_t va, uint32_t v) { std::memcpy(guest_ptr(va), &v, 4); }
static inline void guest_write64(uint32_t va, uint64_t v) { std::memcpy(guest_ptr(va), &v, 8); }

// ---- Control transfer ---------------------------------------------------------

// First statement of every translated function.
#define RECOMP_ENTRY(va)                                                          \
  do {                                                                            \
    if (__builtin_expect(g_recomp_capture_va != 0, 0) && recomp_capture_entry(va)) \
      return;                                                                     \
  } while (0)

// ret / ret n
#define RECOMP_RET(n)           \
  do {                          \
    g_regs.esp += 4u + (n);     \
    return;                     \
  } while (0)

static inline void recomp_push32(uint32_t v) {
  g_regs.esp -= 4;
  guest_write32(g_regs.esp, v);
}
static inline uint32_t recomp_pop32() {
  uint32_t v = guest_read32(g_regs.esp);
  g_regs.esp += 4;
  return v;
}

// Direct call: push the address of the next guest instruction, call by name.
static inline void recomp_call(recomp_func_t fn, uint32_t ret_addr) {
  recomp_push32(ret_addr);
  fn();
}

// The lookup chain: manual hook, dispatch table, kernel imports. The common
// case is inlined: with the histogram off the manual lookup is one test and
// one compare, and the flat array one subtraction, one bound test, one load.
static inline recomp_func_t recomp_resolve(uint32_t target) {
  recomp_func_t fn = nullptr;
  if (__builtin_expect(g_recomp_icall_hist != 0, 0) || target == RECOMP_GPU_FRAME_VA)
    fn = recomp_lookup_manual(target);
  if (!fn) {
    recomp_func_t* flat = g_recomp_flat;
    if (__builtin_expect(flat != nullptr, 1)) {
      uint32_t i = target - RECOMP_FLAT_BASE;
      fn = i < g_recomp_flat_slots ? flat[i] : nullptr;
    } else {
      fn = recomp_lookup(target);
    }
  }
  if (!fn) fn = recomp_lookup_kernel(target);
  return fn;
}

// An indirect transfer that could not be made completes as if the callee
// returned 0: the return address is popped, eax is 0.
static inline void recomp_icall_skip() {
  g_regs.esp += 4;
  g_regs.eax = 0;
}

// Indirect call through a register or memory operand. An unresolvable or
// not-code target completes as if the callee returned 0 in eax.
static inline void recomp_icall(uint32_t target, uint32_t ret_addr) {
  recomp_push32(ret_addr);
  uint32_t idx = __atomic_load_n(&g_icall_trace_idx, __ATOMIC_RELAXED);
  __atomic_store_n(&g_icall_trace[idx & 15], target, __ATOMIC_RELAXED);
  __atomic_store_n(&g_icall_trace_idx, idx + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&g_icall_count, __atomic_load_n(&g_icall_count, __ATOMIC_RELAXED) + 1,
                   __ATOMIC_RELAXED);
  if (target < 0xFE000000u && g_xbox_code_hi != 0 &&
      (target < g_xbox_code_lo || target >= g_xbox_code_hi)) {
    recomp_icall_not_code_log(target);
    return recomp_icall_skip();
  }
  recomp_func_t fn = recomp_resolve(target);
  if (__builtin_expect(fn == nullptr, 0)) {
    recomp_icall_fail_log(target);
    return recomp_icall_skip();
  }
  fn();
}

// Indirect jump (and the default of a jump table): store the current EBP in
// seh_ebp, then tail-call the target. Use as `return recomp_ijump(t, ebp);`.
static inline void recomp_ijump(uint32_t target, uint32_t ebp) {
  g_regs.seh_ebp = ebp;
  recomp_func_t fn = recomp_resolve(target);
  if (__builtin_expect(fn == nullptr, 0)) {
    recomp_icall_fail_log(target);
    return recomp_icall_skip();
  }
  fn();
}

// An untranslated call or jump target: a call of it behaves like a call of an
// empty function. Not in the dispatch table.
#define RECOMP_STUB(name) \
  extern "C" void name(void) { g_regs.esp += 4; }
