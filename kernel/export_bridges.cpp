// Bridges with work of their own for devices, handles, threads, scatter and
// gather, completion routines, Rtl, the Xc library and guest printing; and the
// guest-buffer checks the service bridges share.
#include <cstring>

#include "kernel/files_private.h"
#include "kernel/kernel_calls.h"
#include "kernel/paths.h"
#include "kernel/services.h"
#include "kernel/services_private.h"
#include "runtime/log.h"
#include "runtime/win32_except.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

enum : uint32_t {
  SWALLOWED_KINDS = 64,
  // Caps the detailed raise lines: the first ten raises print their record address, later ones are
  // counted only through xbox_swallowed.
  RAISE_LINES = 10,
  // Largest share of a transfer one segment carries, in bytes; scatter_gather spends one segment
  // entry on each.
  CHUNK = 4096,
  DEVICE_HEADER = 56,
  // An IRP takes 40 bytes plus 32 for each stack location, so three locations need 136 bytes.
  IRP_BASE = 40,
  IRP_STACK = 32,
  STATUS_INVALID_DEVICE_REQUEST = 0xC0000010,
  SPRINTF_SIZE = 0x10000,
};

// One row of the failure table. A kind and a code together form the key, so the same code raised
// under two kinds gets two rows.
struct Swallowed {
  // The pointer is stored and the text is not copied, so callers must pass a string that lives as
  // long as the program, such as a literal.
  const char* kind;
  uint32_t code;
  uint64_t count;
};

struct ExportState {
  Swallowed swallowed[SWALLOWED_KINDS];
  // Rows below this index are in use. Rows are added at the end and not removed, so it only grows,
  // up to SWALLOWED_KINDS.
  uint32_t swallowed_used;
  uint64_t swallowed_other;  // kinds past the table, counted together
  uint32_t raises;
};
// Being a global it starts out zeroed, which is the state the table needs: no rows used and every
// counter at 0.
ExportState s;

HANDLE host_of(uint32_t value) { return xbox_handle_lookup(value); }

// A null or unmapped block is skipped and the caller carries on, so callers here may pass the
// guest's address unchecked. The status goes at offset 0 and the byte count at offset 4.
void put_iosb(uint32_t iosb, uint32_t status, uint32_t information) {
  if (!iosb || !xbox_buffer_ok("I/O status block", iosb, 8)) return;
  guest_write32(iosb, status);
  guest_write32(iosb + 4, information);
}

// A guest counted string as a host one pointing into guest memory.
bool host_name(uint32_t va, XboxHostString* out) {
  // The record is 8 bytes: a 16-bit length, a 16-bit maximum and a 32-bit buffer address. All of
  // it must be mapped before the reads below.
  if (!va || !xbox_buffer_ok("object name", va, 8)) return false;
  const uint16_t length = guest_read16(va), maximum = guest_read16(va + 2);
  const uint32_t buffer = guest_read32(va + 4);
  // An empty name is accepted whatever its buffer address is, and comes out with a null pointer.
  // The result borrows guest memory and the length alone bounds it, so readers must not count on a
  // closing NUL.
  if (length && (!buffer || !xbox_buffer_ok("object name", buffer, length))) return false;
  *out = XboxHostString{length, maximum, length ? reinterpret_cast<char*>(guest_ptr(buffer)) : nullptr};
  return true;
}

// Address 0 gives null without a lookup. For others recomp_lookup is asked first and
// recomp_lookup_manual only when it finds nothing; null means that neither knows the address.
recomp_func_t resolve(uint32_t va) {
  if (va == 0) return nullptr;
  recomp_func_t fn = recomp_lookup(va);
  return fn ? fn : recomp_lookup_manual(va);
}

// NtReadFileScatter and NtWriteFileGather: segments of at most a page each.
void scatter_gather(bool write) {
  // The name only labels the warnings about bad guest addresses.
  const char* name = write ? "NtWriteFileGather" : "NtReadFileScatter";
  const uint32_t file = xbox_arg(0), event = xbox_arg(1), apc = xbox_arg(2), context = xbox_arg(3),
                 iosb = xbox_arg(4), segments = xbox_arg(5), length = xbox_arg(6), offset_va = xbox_arg(7);
  HANDLE h = host_of(file);
  const int64_t start = offset_va && xbox_guest_fits(offset_va, 8) ? int64_t(guest_read64(offset_va)) : 0;
  uint32_t done = 0, status = XBOX_STATUS_SUCCESS;
  // Walks the segment list one 8-byte entry per chunk until the length is covered. A length of
  // 10000 uses three entries, at offsets 0, 8 and 16, for 4096, 4096 and 1808 bytes. A zero length
  // skips the loop and reads no entry.
  for (uint32_t i = 0; done < length; ++i) {
    // Each entry is checked just before it is read, because the list carries no count of its own
    // and only the remaining length says where it ends.
    if (!xbox_buffer_ok(name, segments + 8 * i, 8)) {
      status = XBOX_STATUS_ACCESS_VIOLATION;
      break;
    }
    const uint32_t buffer = guest_read32(segments + 8 * i);
    const uint32_t chunk = length - done < CHUNK ? length - done : CHUNK;
    // A bad buffer stops the transfer, but the chunks already moved stay moved and are still
    // counted in the status block.
    if (!xbox_warn_unmapped(name, buffer, chunk) || buffer == 0) {
      status = XBOX_STATUS_ACCESS_VIOLATION;
      break;
    }
    XboxIoStatusBlock sb{};
    // Each chunk gets its own explicit offset: with a start of 8192 the second chunk goes to
    // 12288. Without a guest offset a null pointer is passed instead, leaving the position to the
    // service.
    const int64_t offset = start + done;
    status = write ? xbox_NtWriteFile(h, nullptr, nullptr, nullptr, &sb, guest_ptr(buffer), chunk,
                                      offset_va ? &offset : nullptr)
                   : xbox_NtReadFile(h, nullptr, nullptr, nullptr, &sb, guest_ptr(buffer), chunk,
                                     offset_va ? &offset : nullptr);
    // Counts what the service reports, not what was asked for, so a short last chunk keeps the
    // total exact.
    done += uint32_t(sb.Information);
    // A short chunk ends the loop even on success, because going on would fill the next segment
    // with data that does not follow on from this one.
    if (status != XBOX_STATUS_SUCCESS || sb.Information < chunk) break;
  }
  // A read that asked for bytes and got none must not look like a success. A zero-length read
  // stays a success, and writes are left alone.
  if (!write && length != 0 && done == 0 && status == XBOX_STATUS_SUCCESS) status = XBOX_STATUS_END_OF_FILE;
  // The block is filled before completion is signalled, since a waiter or completion routine may
  // read it at once.
  put_iosb(iosb, status, done);
  xbox_io_complete(event, apc, context, iosb);
  g_regs.eax = status;
}

// Shared by the four printing bridges. The caller gives the guest address where the format's
// arguments begin; the result of the formatter goes to eax, or 0 when nothing could be printed.
void print_guest(uint32_t buffer, uint32_t size, uint32_t format, uint32_t args) {
  if (!buffer || !format) {
    g_regs.eax = 0;
    return;
  }
  // The buffer may not reach past mapped guest memory, whatever size it claims.
  const uint32_t room = xbox_guest_room(buffer);
  if (room == 0) {
    // Called for its warning only; the result is dropped because the room of 0 has already settled
    // the refusal.
    xbox_buffer_ok("RtlSnprintf", buffer, size);
    g_regs.eax = 0;
    return;
  }
  // The smaller of the claimed size and the mapped room is the limit. The sprintf forms depend on
  // this, as they claim 65536 bytes for a buffer whose size they do not know.
  g_regs.eax = xbox_guest_vformat(reinterpret_cast<char*>(guest_ptr(buffer)), size < room ? size : room,
                                  reinterpret_cast<const char*>(guest_ptr(format)), args);
}

}  // namespace

// ---- Guest-buffer checks and swallowed failures ---------------------------------------

bool xbox_buffer_ok(const char* name, uint32_t va, uint32_t length) { return xbox_warn_unmapped(name, va, length); }

// Counts a failure the guest raised and returns how often it has been seen. The first is logged in
// full and later ones only at powers of ten, so a game that raises in a loop does not flood the
// log.
uint64_t xbox_swallowed(const char* kind, uint32_t code) {
  Swallowed* row = nullptr;
  // The scan stops at the first match. The code is compared before the text, which spares the
  // string compare for most rows.
  for (uint32_t i = 0; i < s.swallowed_used && !row; ++i)
    if (s.swallowed[i].code == code && strcmp(s.swallowed[i].kind, kind) == 0) row = &s.swallowed[i];
  // When all 64 rows are taken a new kind gets no row and shares swallowed_other. Only the first
  // such failure then prints the full line, whatever its kind, and the number returned is that of
  // the shared counter.
  if (!row && s.swallowed_used < SWALLOWED_KINDS) {
    row = &s.swallowed[s.swallowed_used++];
    *row = Swallowed{kind, code, 0};
  }
  const uint64_t n = row ? ++row->count : ++s.swallowed_other;
  if (n == 1)
    vxm_log("  [KERNEL] !!! %s 0x%08X raised by the game and ignored; the game goes on (reported once, then "
            "counted)\n",
            kind, code);
  else if (vxm_is_power_of_ten(n))
    vxm_log("  [KERNEL] !!! %s 0x%08X ignored %llu times\n", kind, code, static_cast<unsigned long long>(n));
  return n;
}

// ---- Devices and requests ------------------------------------------------------------

void xbox_bridge_IoAllocateIrp(void) {
  const uint32_t size = xbox_arg(0) * IRP_STACK + IRP_BASE;
  const uint32_t va = xbox_HeapAlloc(size, 16);
  if (!va) vxm_log("  [KERNEL] IoAllocateIrp: %u bytes REFUSED\n", size);
  // A refused allocation leaves 0 here, which the guest sees as a null IRP.
  g_regs.eax = va;
}

void xbox_bridge_IoCreateDevice(void) {
  const uint32_t driver = xbox_arg(0), extension = xbox_arg(1), type = xbox_arg(3), out = xbox_arg(5);
  // The extension limit keeps the sum below from wrapping: anything up to 0x7FFFFFFF plus 56 still
  // fits in 32 bits.
  if (out == 0 || !xbox_buffer_ok("IoCreateDevice", out, 4) || extension > 0x7FFFFFFFu) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // Header and extension are one allocation. An extension of 100 bytes makes 156, with the
  // extension starting 56 bytes in.
  const uint32_t va = xbox_HeapAlloc(extension + DEVICE_HEADER, 16);
  if (!va) {
    g_regs.eax = XBOX_STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  guest_write16(va + 2, DEVICE_HEADER);
  guest_write32(va + 4, 1);
  guest_write32(va + 8, driver);
  // Without an extension the pointer is 0, so that it does not point just past the end of the
  // block.
  guest_write32(va + 24, extension ? va + DEVICE_HEADER : 0);
  guest_write8(va + 28, uint8_t(type));
  guest_write8(va + 29, 1);
  // The guest's pointer is written last, when the header fields are in place, and stays untouched
  // on the failures above.
  guest_write32(out, va);
  g_regs.eax = 0;
}

void xbox_bridge_IoCreateFile(void) {
  // Argument 4, the allocation size, is skipped, so the indexes jump from 3 to 5.
  g_regs.eax = xbox_open_file_guest(xbox_arg(0), xbox_arg(1), xbox_arg(2), xbox_arg(3), xbox_arg(5), xbox_arg(6),
                                    xbox_arg(7), xbox_arg(8));
}

void xbox_bridge_IoCreateSymbolicLink(void) {
  XboxHostString link{}, target{};
  // Both names must be readable before the service runs; one bad name refuses the call and no link
  // is made.
  if (!host_name(xbox_arg(0), &link) || !host_name(xbox_arg(1), &target)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  g_regs.eax = xbox_IoCreateSymbolicLink(&link, &target);
}

void xbox_bridge_IoDeleteSymbolicLink(void) {
  XboxHostString link{};
  g_regs.eax = host_name(xbox_arg(0), &link) ? xbox_IoDeleteSymbolicLink(&link) : XBOX_STATUS_INVALID_PARAMETER;
}

void xbox_bridge_IoInitializeIrp(void) {
  // The size is a 16-bit parameter, so the upper half of its stack slot is masked off as it may
  // hold anything.
  const uint32_t irp = xbox_arg(0), size = xbox_arg(1) & 0xFFFF;
  // Clears the whole request and sets no field in it. A bad address is skipped, and eax is 0
  // either way.
  if (irp && xbox_buffer_ok("IoInitializeIrp", irp, size)) memset(guest_ptr(irp), 0, size);
  g_regs.eax = 0;
}

void xbox_bridge_IoInvalidDeviceRequest(void) { g_regs.eax = STATUS_INVALID_DEVICE_REQUEST; }

void xbox_bridge_IoSetIoCompletion(void) {
  xbox_log(4, "IO", "IoSetIoCompletion: completion=0x%08X status=0x%08X (stubbed)", xbox_arg(0), xbox_arg(3));
  g_regs.eax = 0;
}

// No driver stack: the requests are never built.
void xbox_bridge_IoBuildDeviceIoControlRequest(void) {
  // The status block reads as success with 0 bytes while eax returns a null request, so a guest
  // must test the pointer to notice that nothing was built.
  put_iosb(xbox_arg(8), 0, 0);
  g_regs.eax = 0;
}

void xbox_bridge_IoBuildSynchronousFsdRequest(void) {
  put_iosb(xbox_arg(6), 0, 0);
  xbox_log(1, "IO", "IoBuildSynchronousFsdRequest: major=%u len=%u - no driver stack, returning NULL", xbox_arg(0),
           xbox_arg(3));
  g_regs.eax = 0;
}

void xbox_bridge_IoSynchronousDeviceIoControlRequest(void) {
  const uint32_t returned = xbox_arg(6);
  // Reports 0 bytes returned, so a guest that trusts the count does not read an output buffer
  // nobody filled.
  if (returned && xbox_buffer_ok("IoSynchronousDeviceIoControlRequest", returned, 4)) guest_write32(returned, 0);
  xbox_log(4, "IO", "IoSynchronousDeviceIoControlRequest: ioctl=0x%08X device=0x%08X (stubbed)", xbox_arg(0),
           xbox_arg(1));
  g_regs.eax = 0;
}

void xbox_bridge_IoSynchronousFsdRequest(void) {
  xbox_log(4, "IO", "IoSynchronousFsdRequest: major=%u device=0x%08X (stubbed)", xbox_arg(0), xbox_arg(1));
  g_regs.eax = 0;
}

void xbox_bridge_IofCallDriver(void) {
  // This export is fastcall: the device and the request arrive in ecx and edx, not on the stack.
  xbox_log(4, "IO", "IofCallDriver: device=0x%08X irp=0x%08X (stubbed)", g_regs.ecx, g_regs.edx);
  g_regs.eax = 0;
}

// ---- Handles and threads ---------------------------------------------------------------

void xbox_bridge_FixedDirectoryHandle(void) {
  const uint32_t out = xbox_arg(0);
  // Hands out one fixed value and opens nothing on the host. NtClose finds no host object behind
  // such special values.
  if (out && xbox_buffer_ok("directory handle", out, 4)) guest_write32(out, XBOX_HANDLE_DIRECTORY);
  g_regs.eax = 0;
}

void xbox_bridge_NtCreateTimer(void) {
  const uint32_t out = xbox_arg(0);
  // The 1 asks for a manual-reset timer, which stays signalled until it is set again.
  HANDLE timer = CreateWaitableTimerW(nullptr, 1, nullptr);
  if (!timer) {
    vxm_log("  [KERNEL] NtCreateTimer: CreateWaitableTimerW failed (error %u)\n", GetLastError());
    g_regs.eax = XBOX_STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  if (out && !xbox_buffer_ok("NtCreateTimer", out, 4)) {
    // The timer already exists when the output address is checked, so this path must close it or
    // the host handle would leak.
    CloseHandle(timer);
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  if (xbox_handle_register(out, timer) == 0) {
    vxm_log("  [BRIDGE] handle table full\n");
    g_regs.eax = XBOX_STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  g_regs.eax = 0;
}

void xbox_bridge_CancelTimerHandle(void) {
  // A handle that names no host object is ignored and the guest still gets 0.
  if (HANDLE h = host_of(xbox_arg(0))) CancelWaitableTimer(h);
  g_regs.eax = 0;
}

void xbox_bridge_PulseEventHandle(void) {
  if (HANDLE h = host_of(xbox_arg(0))) PulseEvent(h);
  g_regs.eax = 0;
}

void xbox_bridge_ResumeThread(void) {
  HANDLE h = host_of(xbox_arg(0));
  // The check keeps other kinds of handle from reaching the host call; those and unknown handles
  // answer 0. For a real thread eax is the host call's own result.
  g_regs.eax = h && compat_is_thread(h) ? ResumeThread(h) : 0;
}

void xbox_bridge_SuspendThread(void) {
  HANDLE h = host_of(xbox_arg(0));
  g_regs.eax = h && compat_is_thread(h) ? SuspendThread(h) : 0;
}

void xbox_bridge_NtReadFileScatter(void) { scatter_gather(false); }
void xbox_bridge_NtWriteFileGather(void) { scatter_gather(true); }

void xbox_bridge_NtUserIoApcDispatcher(void) {
  const uint32_t routine = xbox_arg(0), iosb = xbox_arg(1);
  // The routine is a guest address, so it must be turned into a host function before it can run;
  // an unknown one is logged and dropped.
  recomp_func_t fn = resolve(routine);
  if (!fn) {
    vxm_log("  [KERNEL] NtUserIoApcDispatcher: completion routine 0x%08X not in dispatch\n", routine);
    g_regs.eax = 0;
    return;
  }
  const bool readable = iosb && xbox_guest_fits(iosb, 8);
  // The routine receives the status, the byte count and the block's address. If the block cannot
  // be read the first two become 0, but the address is passed on as it came.
  const uint32_t args[3] = {readable ? guest_read32(iosb) : 0, readable ? guest_read32(iosb + 4) : 0, iosb};
  // Saved and put back around the call, so the guest stack ends where it began whether or not the
  // routine removes its own arguments.
  const uint32_t esp = g_regs.esp;
  recomp_call_guest_fn(fn, args, 3, 0);
  g_regs.esp = esp;
  g_regs.eax = 0;
}

// ---- Rtl --------------------------------------------------------------------------------

void xbox_bridge_RtlAssert(void) {
  char text[3][256];
  // Reordered for the log line: file name, line number, failed expression. The middle entry is a
  // number, so the loop steps by two and text[1] stays unused.
  const uint32_t va[3] = {xbox_arg(1), xbox_arg(2), xbox_arg(0)};
  for (int i = 0; i < 3; i += 2) {
    uint32_t n = 0;
    const uint32_t room = xbox_guest_room(va[i]);
    // Copies at most 255 characters and stops at the NUL or the end of mapped memory. The room
    // test stands before the read so that the read cannot run off the mapping.
    while (n + 1 < sizeof(text[i]) && n < room && guest_read8(va[i] + n)) {
      const uint8_t c = guest_read8(va[i] + n);
      // Control and non-ASCII bytes become '?', so guest text cannot break up the log line.
      text[i][n++] = c >= 32 && c < 127 ? char(c) : '?';
    }
    text[i][n] = '\0';
    if (va[i] == 0 || room == 0) strcpy(text[i], "?");
  }
  xbox_log(0, "RTL", "RtlAssert: %s:%u %s", text[0], va[1], text[2]);
  g_regs.eax = 0;
}

// A guest record must lie in guest memory: its address keys the host lock.
static void* cs_record(uint32_t va) { return va && xbox_guest_fits(va, 4) ? guest_ptr(va) : nullptr; }

void xbox_bridge_RtlInitializeCriticalSection(void) {
  // An address that is null or outside guest memory reaches the service as a null pointer, here
  // and in the three bridges below.
  xbox_RtlInitializeCriticalSection(cs_record(xbox_arg(0)));
  g_regs.eax = 0;
}

void xbox_bridge_RtlEnterCriticalSection(void) {
  xbox_RtlEnterCriticalSection(cs_record(xbox_arg(0)));
  g_regs.eax = 0;
}

void xbox_bridge_RtlLeaveCriticalSection(void) {
  xbox_RtlLeaveCriticalSection(cs_record(xbox_arg(0)));
  g_regs.eax = 0;
}

void xbox_bridge_RtlTryEnterCriticalSection(void) {
  // Here eax carries the service's answer on whether the lock was taken, not a status.
  g_regs.eax = uint32_t(xbox_RtlTryEnterCriticalSection(cs_record(xbox_arg(0))));
}

void xbox_bridge_RtlNtStatusToDosError(void) {
  struct Row {
    uint32_t status, error;
  };
  static const Row rows[] = {
      {0, 0},           {0x104, 0},       {0x102, 1460},    {0x103, 997},     {0x80000005, 234},
      {0x80000006, 18}, {0xC0000008, 6},  {0xC000000D, 87}, {0xC0000011, 38}, {0xC0000017, 8},
      {0xC0000022, 5},  {0xC0000023, 122}, {0xC0000034, 2}, {0xC0000035, 183}, {0xC000003A, 3},
      {0xC00000BB, 50},
  };
  const uint32_t status = xbox_arg(0);
  // The default for a status without a row, the Win32 code for a missing message text. The loop
  // overwrites it on a match: 0xC0000034 gives 2, while 0xC0000001 keeps 317. Rows need distinct
  // status values, as a later duplicate would win.
  g_regs.eax = 317;
  for (const Row& r : rows)
    if (r.status == status) g_regs.eax = r.error;
}

void xbox_bridge_RtlRaiseException(void) {
  const uint32_t record = xbox_arg(0);
  // The exception code is the first word of the record; an unreadable record counts as code 0.
  const uint32_t code = record && xbox_guest_fits(record, 4) ? guest_read32(record) : 0;
  xbox_swallowed("RtlRaiseException", code);
  if (++s.raises <= RAISE_LINES)
    vxm_log("  [KERNEL] RtlRaiseException: record=0x%08X code=0x%08X (#%d)\n", record, code, int(s.raises));
  // For codes in this range the host's floating-point status is cleared too, so that sticky flags
  // do not outlive the ignored exception.
  if (code >= 0xC0000090 && code <= 0xC0000096) _clearfp();
  // Returning at all is what ignores the exception: the guest carries on after its call, with no
  // handler run.
  g_regs.eax = 0;
}

void xbox_bridge_RtlTimeFieldsToTime(void) {
  const uint32_t fields = xbox_arg(0), out = xbox_arg(1);
  XboxTimeFields f{};
  int64_t t = 0;
  uint8_t ok = 0;
  if (xbox_buffer_ok("RtlTimeFieldsToTime", fields, 16) && out && xbox_buffer_ok("RtlTimeFieldsToTime", out, 8)) {
    memcpy(&f, guest_ptr(fields), sizeof(f));
    ok = xbox_RtlTimeFieldsToTime(&f, &t);
    // The guest's time is written only after a successful conversion; a refused date leaves it as
    // it was and returns 0.
    if (ok) guest_write64(out, uint64_t(t));
  }
  g_regs.eax = ok;
}

void xbox_bridge_RtlTimeToTimeFields(void) {
  const uint32_t time = xbox_arg(0), out = xbox_arg(1);
  uint8_t ok = 0;
  if (time && out && xbox_buffer_ok("RtlTimeToTimeFields", time, 8) &&
      xbox_buffer_ok("RtlTimeToTimeFields", out, 16)) {
    const int64_t t = int64_t(guest_read64(time));
    // Starts zeroed because it is copied to the guest whatever the service answers.
    XboxTimeFields f{};
    ok = xbox_RtlTimeToTimeFields(&t, &f);
    memcpy(guest_ptr(out), &f, sizeof(f));
  }
  g_regs.eax = ok;
}

void xbox_bridge_RtlRip(void) {
  char text[3][128];
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t va = xbox_arg(i), room = xbox_guest_room(va);
    uint32_t n = 0;
    // The same bounded copy as in RtlAssert, with up to 127 characters for each string.
    while (n + 1 < sizeof(text[i]) && n < room && guest_read8(va + n)) {
      const uint8_t c = guest_read8(va + n);
      text[i][n++] = c >= 32 && c < 127 ? char(c) : '?';
    }
    text[i][n] = '\0';
  }
  // The guest's null pointers stay null, so the service can tell a missing string from an empty
  // one.
  xbox_RtlRip(xbox_arg(0) ? text[0] : nullptr, xbox_arg(1) ? text[1] : nullptr, xbox_arg(2) ? text[2] : nullptr);
  g_regs.eax = 0;
}

// ---- Xc library: every guest buffer is checked before the service touches it -----------

void xbox_bridge_XcSHAInit(void) {
  const uint32_t context = xbox_arg(0);
  // The hash state lives in guest memory between calls, so init, update and final must be given
  // the same context. A bad buffer skips the work and the guest still sees 0.
  if (context && xbox_buffer_ok("XcSHAInit", context, XBOX_SHA_CONTEXT_SIZE)) xbox_XcSHAInit(guest_ptr(context));
  g_regs.eax = 0;
}

void xbox_bridge_XcSHAUpdate(void) {
  const uint32_t context = xbox_arg(0), data = xbox_arg(1), length = xbox_arg(2);
  // An update of no bytes would not change the hash, so a zero length returns early without
  // checking the buffers.
  if (context && data && length && xbox_buffer_ok("XcSHAUpdate", context, XBOX_SHA_CONTEXT_SIZE) &&
      xbox_buffer_ok("XcSHAUpdate", data, length))
    xbox_XcSHAUpdate(guest_ptr(context), guest_ptr(data), length);
  g_regs.eax = 0;
}

void xbox_bridge_XcSHAFinal(void) {
  const uint32_t context = xbox_arg(0), digest = xbox_arg(1);
  if (context && digest && xbox_buffer_ok("XcSHAFinal", context, XBOX_SHA_CONTEXT_SIZE) &&
      xbox_buffer_ok("XcSHAFinal", digest, XBOX_SHA_DIGEST_SIZE))
    xbox_XcSHAFinal(guest_ptr(context), guest_ptr(digest));
  g_regs.eax = 0;
}

void xbox_bridge_XcRC4Key(void) {
  // The length sits between the state and the key in this export, unlike the address and length
  // pairs of the SHA calls.
  const uint32_t state = xbox_arg(0), length = xbox_arg(1), key = xbox_arg(2);
  if (state && key && length && xbox_buffer_ok("XcRC4Key", state, XBOX_RC4_STATE_SIZE) &&
      xbox_buffer_ok("XcRC4Key", key, length))
    xbox_XcRC4Key(guest_ptr(state), length, guest_ptr(key));
  g_regs.eax = 0;
}

void xbox_bridge_XcRC4Crypt(void) {
  const uint32_t state = xbox_arg(0), length = xbox_arg(1), buffer = xbox_arg(2);
  if (state && buffer && length && xbox_buffer_ok("XcRC4Crypt", state, XBOX_RC4_STATE_SIZE) &&
      xbox_buffer_ok("XcRC4Crypt", buffer, length))
    xbox_XcRC4Crypt(guest_ptr(state), length, guest_ptr(buffer));
  g_regs.eax = 0;
}

void xbox_bridge_XcHMAC(void) {
  const uint32_t key = xbox_arg(0), key_length = xbox_arg(1), data1 = xbox_arg(2), length1 = xbox_arg(3),
                 data2 = xbox_arg(4), length2 = xbox_arg(5), digest = xbox_arg(6);
  // Set first because the early returns below share it; a refused call looks the same in eax and
  // leaves the digest unwritten.
  g_regs.eax = 0;
  if (!key || !digest || !xbox_buffer_ok("XcHMAC", key, key_length) ||
      !xbox_buffer_ok("XcHMAC", digest, XBOX_SHA_DIGEST_SIZE))
    return;
  // Either data block may be left out. A null address or a zero length drops it, and the service
  // then gets null and 0 for it together.
  const bool use1 = data1 && length1, use2 = data2 && length2;
  // A block that is given but unmapped stops the whole call, since a digest over only part of the
  // data would be wrong.
  if ((use1 && !xbox_buffer_ok("XcHMAC", data1, length1)) || (use2 && !xbox_buffer_ok("XcHMAC", data2, length2)))
    return;
  xbox_XcHMAC(guest_ptr(key), key_length, use1 ? guest_ptr(data1) : nullptr, use1 ? length1 : 0,
              use2 ? guest_ptr(data2) : nullptr, use2 ? length2 : 0, guest_ptr(digest));
}

// These five services take no parameters: the guest's arguments are not read, and the fixed call's
// result is passed straight to eax.
void xbox_bridge_XcPKEncPublic(void) { g_regs.eax = xbox_XcPKEncPublic(); }
void xbox_bridge_XcPKDecPrivate(void) { g_regs.eax = xbox_XcPKDecPrivate(); }
void xbox_bridge_XcPKGetKeyLen(void) { g_regs.eax = xbox_XcPKGetKeyLen(); }
void xbox_bridge_XcVerifyPKCS1Signature(void) { g_regs.eax = xbox_XcVerifyPKCS1Signature(); }
void xbox_bridge_XcModExp(void) { g_regs.eax = xbox_XcModExp(); }

// ---- Guest printing (variadic: the arguments follow the format on the stack) --------------

void xbox_bridge_RtlSnprintf(void) { print_guest(xbox_arg(0), xbox_arg(1), xbox_arg(2), g_regs.esp + 12); }
void xbox_bridge_RtlSprintf(void) { print_guest(xbox_arg(0), SPRINTF_SIZE, xbox_arg(1), g_regs.esp + 8); }

void xbox_bridge_RtlVsnprintf(void) {
  // Here the argument list is a guest address of its own. A null one returns 0 before the buffer
  // is touched.
  if (xbox_arg(3) == 0) {
    g_regs.eax = 0;
    return;
  }
  print_guest(xbox_arg(0), xbox_arg(1), xbox_arg(2), xbox_arg(3));
}

void xbox_bridge_RtlVsprintf(void) {
  if (xbox_arg(2) == 0) {
    g_regs.eax = 0;
    return;
  }
  print_guest(xbox_arg(0), SPRINTF_SIZE, xbox_arg(1), xbox_arg(2));
}
