// The bridge convention's shared routines (object names, I/O completion, the
// guest-buffer check) and the bridges that live with the binding: display
// mode, bug checks, I/O space mapping, file-system control, raised statuses.
#include <cstring>
#include <memory>

#include "kernel/bridges_private.h"
#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "kernel/services.h"
#include "kernel/services_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

// Runs the guest-facing side of a few kernel calls: arguments come off the guest stack through
// xbox_arg and results go back in g_regs.eax. Three routines serve bridges in general: one checks
// a guest buffer, one turns guest object attributes into host form, and one finishes an I/O
// request by setting its event and then running its completion routine. Several bridges at the end
// do little or none of the real work, yet still answer so that the guest continues. The report
// list and the per-thread name buffer carry state between calls.
int (*xbox_DisplayModeHook)(uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;

namespace {

enum : uint32_t {
  FIRST_MAPPED = 0x1000,
  REPORT_NAMES = 16,
  NAME_CAPACITY = 65535,
  ROOT_CURRENT = 0xFFFFFFFD,
  REPEAT_BUDGET = 100,
};

// RAM up to the mapped size, or the contiguous window.
bool guest_range_mapped(uint32_t va, uint32_t length) {
  if (va < FIRST_MAPPED) return false;
  // The sum is taken in 64 bits so that a range near the top cannot wrap: 0xFFFFFFF0 plus 0x20
  // gives 0x100000010, not 0x10, which would pass as low RAM.
  const uint64_t end = uint64_t{va} + length;
  return end <= xbox_GetMappedSize() ||
         (va >= XBOX_CONTIG_BASE && end <= uint64_t{XBOX_CONTIG_BASE} + XBOX_CONTIG_SIZE);
}

// Bridges run one at a time on the virtual CPU; the list needs no lock.
struct ReportOnce {
  // Pointers, not copies, matched by address: a caller must pass a string that outlives the call,
  // such as a literal.
  const char* names[REPORT_NAMES];
  uint32_t count;
};
ReportOnce s_reported;

thread_local std::unique_ptr<char[]> t_name;

void set_unusable(XboxHostString* name) {
  name->Length = 0;
  name->MaximumLength = 1;
  name->Buffer = nullptr;
}

}  // namespace

bool xbox_warn_unmapped(const char* name, uint32_t va, uint32_t length) {
  // A length of zero passes with any address, even null.
  if (length == 0 || guest_range_mapped(va, length)) return true;
  for (uint32_t i = 0; i < s_reported.count; ++i)
    if (s_reported.names[i] == name) return false;
  if (s_reported.count < REPORT_NAMES) s_reported.names[s_reported.count++] = name;
  vxm_log("  [KERNEL] %s: buffer 0x%08X length %u is not mapped guest memory; returning "
          "STATUS_ACCESS_VIOLATION\n",
          name, va, length);
  return false;
}

bool xbox_object_attributes_to_host(uint32_t attributes, XboxHostObjectAttributes* out,
                                    XboxHostString* name) {
  out->RootDirectory = nullptr;
  out->ObjectName = name;
  out->Attributes = 0;
  // The early returns below leave the name like this and still answer true, so a caller must test
  // Buffer; true alone does not mean that there is a name.
  set_unusable(name);
  if (attributes == 0) return true;
  const uint32_t root = guest_read32(attributes);
  if (root != 0 && root != ROOT_CURRENT) out->RootDirectory = xbox_handle_lookup(root);
  const uint32_t object_name = guest_read32(attributes + 4);
  if (object_name == 0) return true;
  const uint16_t length = guest_read16(object_name);
  const uint16_t maximum = guest_read16(object_name + 2);
  const uint32_t buffer = guest_read32(object_name + 4);
  if (buffer == 0 || maximum < length) return true;
  if (length != 0 && !guest_range_mapped(buffer, length)) return true;
  // Zero bytes that only pad the end cut nothing off.
  uint16_t used = length;
  if (const void* zero = length ? memchr(guest_ptr(buffer), 0, length) : nullptr) {
    // With length 4, the bytes a, b, 0, 0 give used 2 and the name "ab"; the bytes a, 0, b, c give
    // used 1, then the loop meets b and refuses the name.
    used = static_cast<uint16_t>(static_cast<const uint8_t*>(zero) - guest_ptr(buffer));
    for (uint16_t i = used; i < length; ++i)
      if (guest_read8(buffer + i) != 0) return false;
  }
  // Allocated at the thread's first name and then reused; it holds the longest 16-bit length plus
  // a terminator.
  if (!t_name) t_name.reset(new char[NAME_CAPACITY + 1]);
  char* text = t_name.get();
  if (used) memcpy(text, guest_ptr(buffer), used);
  text[used] = '\0';
  name->Length = used;
  name->MaximumLength = static_cast<uint16_t>(used + 1);
  name->Buffer = text;
  return true;
}

void xbox_io_complete(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t iosb) {
  if (event != 0)
    if (HANDLE h = xbox_handle_lookup(event)) SetEvent(h);
  if (apc_routine == 0) return;
  // The first table that knows the address wins. If none does, the completion routine is dropped,
  // but the event has already been set.
  recomp_func_t fn = recomp_lookup(apc_routine);
  if (!fn) fn = recomp_lookup_manual(apc_routine);
  if (!fn) fn = recomp_lookup_kernel(apc_routine);
  if (!fn) {
    vxm_log("  [KERNEL] file I/O APC 0x%08X unresolved (kernel ordinal %u)\n", apc_routine, 0u);
    return;
  }
  // Put back after the guest routine, so that the calling bridge's xbox_arg still reads its own
  // arguments.
  const uint32_t esp = g_regs.esp;
  const uint32_t args[3] = {apc_context, iosb, 0};
  const int depth = compat_guest_enter();
  recomp_call_guest_fn(fn, args, 3, 0);
  compat_guest_leave(depth);
  g_regs.esp = esp;
}

// ---- Bridges ----------------------------------------------------------------

void xbox_bridge_AvSetDisplayMode(void) {
  const uint32_t mode = xbox_arg(2), format = xbox_arg(3), pitch = xbox_arg(4), fb = xbox_arg(5);
  static LogBudget budget(REPEAT_BUDGET);
  if (budget.take())
    vxm_log("  [AV] SetDisplayMode mode=0x%08X format=0x%08X pitch=%u fb=0x%08X\n", mode, format, pitch, fb);
  // A physical framebuffer address is seen through the contiguous window.
  const uint32_t address = fb >= 1 && fb <= 0x7FFFFFF ? fb | 0x80000000u : fb;
  // For example, 0x03C00000 becomes 0x83C00000, while 0 and addresses above 0x7FFFFFF pass
  // unchanged. The window and the display take this address; xbox_AvSetDisplayMode and the hook
  // take the guest's own value.
  xbox_FramebufferWindowSet(address, pitch);
  xbox_FramebufferWindowStart();
  xbox_SetDisplayFramebuffer(address, pitch);
  xbox_AvSetDisplayMode(nullptr, xbox_arg(1), mode, format, pitch, fb);
  if (xbox_DisplayModeHook) xbox_DisplayModeHook(mode, format, pitch, fb);
  g_regs.eax = 0;
}

void xbox_bridge_KeBugCheckEx(void) {
  // Runs on every call; the budget below limits only the log line.
  xbox_swallowed("KeBugCheckEx", xbox_arg(0));
  static LogBudget budget(REPEAT_BUDGET);
  if (budget.take())
    vxm_log("  [KERNEL] *** KeBugCheckEx: code=0x%08X (0x%08X, 0x%08X, 0x%08X, 0x%08X) ***\n", xbox_arg(0),
            xbox_arg(1), xbox_arg(2), xbox_arg(3), xbox_arg(4));
  g_regs.eax = 0;  // the guest goes on after the call
}

// A fresh zeroed heap block, not a view of the physical range: the devices
// the game maps this way are modelled elsewhere or not at all.
void xbox_bridge_MmMapIoSpace(void) {
  const uint32_t physical = xbox_arg(0), size = xbox_arg(1);
  // Size 0 allocates nothing and answers 0, as a failed allocation does.
  const uint32_t va = size ? xbox_HeapAlloc(size, 4096) : 0;
  if (va) memset(guest_ptr(va), 0, size);
  vxm_log("  [KERNEL] MmMapIoSpace: phys=0x%08X size=%u → Xbox VA 0x%08X\n", physical, size, va);
  g_regs.eax = va;
}

void xbox_bridge_NtFsControlFile(void) {
  const uint32_t iosb = xbox_arg(4), code = xbox_arg(5);
  static LogBudget budget(REPEAT_BUDGET);
  if (budget.take()) vxm_log("  [FILE] NtFsControlFile(0x%X) - stub\n", code);
  if (iosb) {
    // The status block repeats the status returned in eax, with zero in its second word.
    guest_write32(iosb, XBOX_STATUS_NOT_SUPPORTED);
    guest_write32(iosb + 4, 0);
  }
  g_regs.eax = XBOX_STATUS_NOT_SUPPORTED;
}

void xbox_bridge_RtlRaiseStatus(void) {
  xbox_swallowed("RtlRaiseStatus", xbox_arg(0));
  static LogBudget budget(REPEAT_BUDGET);
  if (budget.take()) vxm_log("  [KERNEL] RtlRaiseStatus: 0x%08X (swallowed)\n", xbox_arg(0));
  g_regs.eax = 0;
}
