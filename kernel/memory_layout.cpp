// The guest address space: RAM and its mirrors, the contiguous window and
// its tiled view, and the device apertures, all inside one reserved host
// window so that translated code reaches any guest address with one addition.
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "kernel/debug_watch.h"
#include "kernel/dispatcher.h"
#include "kernel/memory_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_sync.h"

// Builds the guest address space inside one host reservation and answers which guest addresses are
// backed by memory. Init checks the RAM size, parses the executable, maps RAM, loads the image
// into it and then adds the device windows, the kernel header, the RAM mirrors and the tiled view;
// shutdown first stops what runs on that memory, then releases it. Everything mapped is recorded
// in g_layout, whose ready flag decides whether address queries answer from the layout or from the
// test window. The guest setjmp slots at the end are separate, per-thread state.
uint64_t g_xbox_total_ram = XBOX_RAM_DEFAULT;
uint64_t g_xbox_map_size = 0;
uint32_t g_xbox_image_lo = 0;
uint32_t g_xbox_image_hi = 0;
GuestLayout g_layout;
// Copy of the RAM bound for the inline range check. It has to follow every change of the layout or
// the test window, which is why both go through set_ram_end.
uint32_t g_xbox_guest_ram_end = 0;

namespace {

uint64_t s_test_ram;  // the test window, while no layout exists

// Clamps to 32 bits. For a 4 GiB window the bound becomes 0xFFFFFFFF, so the inline check misses
// the last byte and leaves it to xbox_guest_fits.
void set_ram_end(uint64_t ram) { g_xbox_guest_ram_end = ram > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ram); }

// 4 GiB plus 64 KiB: every 32-bit guest address lies inside, and an access that starts at the very
// top still ends within the reservation.
constexpr uint64_t WINDOW_SIZE = 0x100010000ull;
constexpr uint64_t WINDOW_ALIGN = 0x10000;
// XBOX_BOOT_ESP and XBOX_HEAP_BASE (0x00F80000) both lie below 16 MiB, so the smallest RAM still
// leaves 512 KiB of heap.
constexpr uint64_t MIN_RAM = 0x01000000;  // the boot stack and the heap's start
// RAM may grow up to the contiguous window but not into it.
constexpr uint64_t MAX_RAM = XBOX_CONTIG_BASE;
constexpr uint32_t ALIAS_PROBE = 0x80001000, ALIAS_MAGIC = 0xA5C30F17;

// Plain addition without a range check; valid only after map_ram has set g_layout.ram.
void* host(uint32_t va) { return g_layout.ram + va; }

// A fresh zeroed read-write region at a guest address; null on failure.
void* map_plain(uint32_t va, uint32_t size) {
  return VirtualAlloc(host(va), size, W32_MEM_COMMIT | W32_MEM_RESERVE, W32_PAGE_READWRITE);
}

// Tries the reserved window first, then the fixed low addresses, then any address the host offers.
// On success ram, map_size and g_xbox_mem_offset are set together; on failure the section handle
// is closed again.
bool map_ram(uint64_t size) {
  // RAM is a section rather than plain memory because map_mirrors needs further views of the same
  // bytes.
  g_layout.ram_mapping = CreateFileMappingA(nullptr, nullptr, W32_PAGE_READWRITE, DWORD(size >> 32),
                                            DWORD(size), "xbox_ram");
  if (!g_layout.ram_mapping) {
    vxm_log("xbox_MemoryLayoutInit: CreateFileMapping failed (error %lu)\n", (unsigned long)GetLastError());
    return false;
  }
  void* view = nullptr;
  if ((g_layout.window = compat_reserve_window(WINDOW_SIZE, WINDOW_ALIGN))) {
    view = MapViewOfFileEx(g_layout.ram_mapping, W32_FILE_MAP_ALL_ACCESS, 0, 0, size, g_layout.window);
    if (!view) {
      // Giving the reservation back and clearing the pointer tells shutdown that there is no
      // window to free.
      VirtualFree(g_layout.window, WINDOW_SIZE, W32_MEM_RELEASE);
      g_layout.window = nullptr;
    }
  }
  // Without the window, low fixed addresses keep guest pointers short; the
  // ranges above RAM then have no reservation behind them.
  static const uintptr_t fallbacks[] = {0x10000, 0x800000, 0x1000000, 0x2000000};
  for (uintptr_t at : fallbacks) {
    if (view) break;
    void* v = MapViewOfFileEx(g_layout.ram_mapping, W32_FILE_MAP_ALL_ACCESS, 0, 0, size,
                              reinterpret_cast<void*>(at));
    // Only a view at exactly the requested address counts. One placed elsewhere is unmapped so
    // that the next candidate can be tried.
    if (v == reinterpret_cast<void*>(at)) view = v;
    else if (v) UnmapViewOfFile(v);
  }
  if (!view) view = MapViewOfFileEx(g_layout.ram_mapping, W32_FILE_MAP_ALL_ACCESS, 0, 0, size, nullptr);
  if (!view) {
    vxm_log("xbox_MemoryLayoutInit: failed to map base view (%zu KB)\n", size_t(size >> 10));
    CloseHandle(g_layout.ram_mapping);
    g_layout.ram_mapping = nullptr;
    return false;
  }
  g_layout.ram = static_cast<uint8_t*>(view);
  g_layout.map_size = size;
  // Guest address 0 is the first byte of the view, so the offset to add is simply the view's host
  // address.
  g_xbox_mem_offset = reinterpret_cast<uintptr_t>(view);
  if (vxm_env_set("RECOMP_TRAP_NULL")) {
    long page = sysconf(_SC_PAGESIZE);
    // Protection works on whole host pages. With 16 KiB pages, page zero ends at 0x3FFF, just
    // below the TIB at 0x4000; any larger page would cover the TIB too.
    if (page > 0x4000) {
      vxm_log("  RECOMP_TRAP_NULL: not available -- the host page is %ld bytes, so trapping guest page "
              "zero would also trap the TIB at 0x%08X\n", page, XBOX_BOOT_TIB);
    } else {
      DWORD old;
      VirtualProtect(view, 4096, W32_PAGE_NOACCESS, &old);
      vxm_log("  guest page 0 is PAGE_NOACCESS (null dereferences fault)\n");
    }
  }
  vxm_log("xbox_MemoryLayoutInit: mapped %zu KB at 0x%p (offset %+td from Xbox base)\n", size_t(size >> 10),
          view, reinterpret_cast<ptrdiff_t>(view));
  return true;
}

// Prefers a section, since the tiled view must be a second view of the same memory. The plain
// fallback keeps the window usable but leaves contig_mapping null, so map_tiled has nothing to
// map.
void map_contiguous() {
  g_layout.contig_mapping =
      CreateFileMappingA(nullptr, nullptr, W32_PAGE_READWRITE, 0, XBOX_CONTIG_SIZE, "xbox_contiguous");
  if (g_layout.contig_mapping) {
    g_layout.contig = MapViewOfFileEx(g_layout.contig_mapping, W32_FILE_MAP_ALL_ACCESS, 0, 0, XBOX_CONTIG_SIZE,
                                      host(XBOX_CONTIG_BASE));
    if (!g_layout.contig) {
      CloseHandle(g_layout.contig_mapping);
      g_layout.contig_mapping = nullptr;
    }
  }
  if (!g_layout.contig) {
    g_layout.contig = map_plain(XBOX_CONTIG_BASE, XBOX_CONTIG_SIZE);
    // Remembered for shutdown, which must free plain memory but unmap a view.
    g_layout.contig_plain = g_layout.contig != nullptr;
  }
  if (g_layout.contig)
    vxm_log("  Contiguous window: %u MB at Xbox VA 0x%08X\n", XBOX_CONTIG_SIZE >> 20, XBOX_CONTIG_BASE);
  else
    vxm_log("  WARNING: contiguous window at 0x%08X failed (error %lu); pinned physical allocations will fault\n",
            XBOX_CONTIG_BASE, (unsigned long)GetLastError());
}

void map_mcpx() {
  if (!(g_layout.mcpx = map_plain(XBOX_MCPX_BASE, XBOX_MCPX_SIZE))) {
    vxm_log("  WARNING: MCPX aperture at 0x%08X failed (error %lu); USB/audio register access will fault\n",
            XBOX_MCPX_BASE, (unsigned long)GetLastError());
    return;
  }
  vxm_log("  MCPX device aperture: %u MB at Xbox VA 0x%08X (APU/AC97/USB/NIC, zeroed)\n", XBOX_MCPX_SIZE >> 20,
          XBOX_MCPX_BASE);
  // Without this variable the whole aperture stays ordinary zeroed memory with no traps.
  if (!vxm_env_set("RECOMP_AC97_READY")) return;
  const uint32_t apu_end = XBOX_MCPX_BASE + 0x30000;
  DWORD old;
  if (VirtualProtect(host(XBOX_MCPX_BASE), apu_end - XBOX_MCPX_BASE, W32_PAGE_NOACCESS, &old)) {
    // Flagged only once the protection is in place, so xbox_ApuMmioTrapped does not report a trap
    // that could not be set.
    aperture_set_apu_trapped();
    vxm_log("  APU: 0x%08X..0x%08X trapped for MMIO (GP/EP DSP memory left as RAM)\n", XBOX_MCPX_BASE,
            apu_end - 1);
  }
  // Done before the trap is armed, so this is still an ordinary write. On the freshly zeroed
  // aperture the word becomes 0x100.
  guest_write32(XBOX_AC97_PAGE + 0x130, guest_read32(XBOX_AC97_PAGE + 0x130) | 0x100);
  if (ac97_trap_arm())
    vxm_log("  AC97: bus-master writes trapped at 0x%08X (channel reset completes on write)\n", XBOX_AC97_PAGE);
  else
    vxm_log("  AC97: could not arm the bus-master write trap; a channel reset will spin\n");
  vxm_log("  AC97: codec reported ready at 0x%08X (DirectSound will initialise)\n", XBOX_AC97_PAGE + 0x130);
}

// A window that fails to map costs a warning, not the layout. The contiguous window goes first
// because write_kernel_header and map_tiled build on it.
void map_apertures() {
  map_contiguous();
  if ((g_layout.nv2a = map_plain(XBOX_NV2A_BASE, XBOX_NV2A_SIZE)))
    vxm_log("  NV2A register aperture: %u MB at Xbox VA 0x%08X (zeroed, no register semantics)\n",
            XBOX_NV2A_SIZE >> 20, XBOX_NV2A_BASE);
  else
    vxm_log("  WARNING: NV2A aperture at 0x%08X failed (error %lu); D3D register access will fault\n",
            XBOX_NV2A_BASE, (unsigned long)GetLastError());
  map_mcpx();
  if ((g_layout.flash = map_plain(XBOX_FLASH_BASE, XBOX_FLASH_SIZE)))
    vxm_log("  Flash ROM aperture: %u MB at Xbox VA 0x%08X (zeroed, not a real BIOS image)\n",
            XBOX_FLASH_SIZE >> 20, XBOX_FLASH_BASE);
  else
    vxm_log("  WARNING: flash aperture at 0x%08X failed (error %lu); a title reading flash will fault\n",
            XBOX_FLASH_BASE, (unsigned long)GetLastError());
  // The upkeep works on NV2A registers, so it starts only when that aperture exists, and its lists
  // are parsed before it runs.
  if (g_layout.nv2a) {
    aperture_parse_lists();
    if (aperture_start()) vxm_log("  NV2A busy-bit ack: %zu register(s) acknowledged\n", size_t(6));
  }
}

void write_kernel_header() {
  // The header address lies inside the contiguous window, so a page of its own is needed only when
  // that window is absent. kernel_page stays null otherwise, and shutdown then frees nothing
  // twice.
  void* page = g_layout.contig ? host(XBOX_KERNEL_IMAGE) : nullptr;
  if (!page) page = g_layout.kernel_page = map_plain(XBOX_KERNEL_IMAGE, 4096);
  if (!page) {
    vxm_log("  WARNING: could not map Xbox kernel VA 0x%08X\n", XBOX_KERNEL_IMAGE);
    return;
  }
  memset(page, 0, 4096);
  // Offset 0x3C of an executable holds the file offset of its PE header. The rest of the page
  // stays zero, including the bytes at 0x80.
  guest_write32(XBOX_KERNEL_IMAGE + 0x3C, 0x80);
  vxm_log("  Kernel: fake PE header at Xbox VA 0x%08X (native %p)\n", XBOX_KERNEL_IMAGE, page);
}

// Guest windows a RAM mirror must stay clear of.
struct GuestWindow {
  const char* name;
  // 64-bit, because the last obstacle starts at 0x100000000. Its size is half the 64-bit range so
  // that base + size cannot wrap.
  uint64_t base, size;
};
const GuestWindow kMirrorObstacles[] = {
    {"contiguous window", XBOX_CONTIG_BASE, XBOX_CONTIG_SIZE},
    {"tiled aperture", XBOX_TILED_BASE, XBOX_CONTIG_SIZE},
    {"NV2A aperture", XBOX_NV2A_BASE, XBOX_NV2A_SIZE},
    {"kernel entry range", 0xFE000000, 0x1000},
    {"MCPX aperture", XBOX_MCPX_BASE, XBOX_MCPX_SIZE},
    {"flash aperture", XBOX_FLASH_BASE, XBOX_FLASH_SIZE},
    {"end of the address space", 0x100000000ull, ~0ull >> 1},
};

// Mirror j repeats RAM at j times its size. With 64 MiB the 28th ends at 0x74000000 and all are
// clear of the windows; with 128 MiB mirror 16 would start at 0x80000000, on the contiguous
// window, and is skipped while mirror 17 at 0x88000000 is kept.
void map_mirrors() {
  int mapped = 0;
  uint64_t size = g_layout.map_size;
  for (int j = 1; j <= int(XBOX_RAM_MIRRORS); ++j) {
    uint64_t at = uint64_t(j) * size;
    const GuestWindow* hit = nullptr;
    // Both ranges are half-open, so a mirror that merely touches a window passes. The first table
    // entry that overlaps is the one named in the log.
    for (const GuestWindow& w : kMirrorObstacles)
      if (at < w.base + w.size && w.base < at + size) hit = hit ? hit : &w;
    if (hit) {
      vxm_log("  Mirror %d: skipped, overlaps the %s at 0x%08X\n", j, hit->name, uint32_t(hit->base));
      continue;
    }
    void* want = g_layout.ram + at;
    void* v = MapViewOfFileEx(g_layout.ram_mapping, W32_FILE_MAP_ALL_ACCESS, 0, 0, size, want);
    if (v != want) {
      if (v) UnmapViewOfFile(v);
      vxm_log("  Mirror %d: FAILED at %p (error %lu)\n", j, want, (unsigned long)GetLastError());
      continue;
    }
    // A null entry marks a mirror that was skipped or failed; xbox_guest_room relies on that.
    g_layout.mirrors[j - 1] = v;
    mapped++;
  }
  vxm_log("  RAM mirror: %d/%d views mapped (covers %d MB)\n", mapped, int(XBOX_RAM_MIRRORS),
          int((uint64_t(mapped) + 1) * size >> 20));
}

void map_tiled() {
  void* want = host(XBOX_TILED_BASE);
  if (g_layout.contig_mapping)
    g_layout.tiled = MapViewOfFileEx(g_layout.contig_mapping, W32_FILE_MAP_ALL_ACCESS, 0, 0, XBOX_CONTIG_SIZE, want);
  if (!g_layout.tiled) {
    // Read before VirtualQuery and the logging, which could replace the last error.
    unsigned long error = GetLastError();
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(want, &info, sizeof(info));
    vxm_log("  WARNING: tiled aperture at 0x%08X failed (error %lu); rendering writes will fault (host %p: "
            "state %lx, allocation %p, region %zx)\n",
            XBOX_TILED_BASE, error, want, (unsigned long)info.State, info.AllocationBase, info.RegionSize);
    return;
  }
  // Writes through the tiled address 0xF0001000 and reads back at 0x80001000; only shared memory
  // shows the value. The original word is put back afterwards.
  uint32_t saved = guest_read32(ALIAS_PROBE);
  guest_write32(XBOX_TILED_BASE + (ALIAS_PROBE - XBOX_CONTIG_BASE), ALIAS_MAGIC);
  uint32_t seen = guest_read32(ALIAS_PROBE);
  if (seen == ALIAS_MAGIC)
    vxm_log("  Tiled aperture alias verified (tiled 0x%08X == contiguous 0x%08X)\n",
            XBOX_TILED_BASE + (ALIAS_PROBE - XBOX_CONTIG_BASE), ALIAS_PROBE);
  else
    vxm_log("  WARNING: tiled aperture does NOT alias the contiguous window (wrote A5C30F17, read %08X) -- the "
            "GPU will sample empty textures\n", seen);
  guest_write32(ALIAS_PROBE, saved);
  vxm_log("  Tiled aperture: %u MB at Xbox VA 0x%08X (aliases the contiguous window)\n", XBOX_CONTIG_SIZE >> 20,
          XBOX_TILED_BASE);
}

// Views and plain allocations need different release calls, so the caller must say which it has. A
// null pointer is skipped, which lets shutdown handle windows that were never mapped.
void release(void*& p, bool view) {
  if (!p) return;
  if (view) UnmapViewOfFile(p);
  else VirtualFree(p, 0, W32_MEM_RELEASE);
  p = nullptr;
}

}  // namespace

int xbox_MemoryLayoutInit(const uint8_t* xbe, uint64_t size) {
  if (g_layout.ready) {
    vxm_log("xbox_MemoryLayoutInit: already initialized\n");
    return 0;
  }
  uint64_t map_size = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
  // Win32 places views on 64 KiB boundaries, and each mirror starts at a multiple of this size, so
  // the size itself must be such a multiple.
  if (map_size < MIN_RAM || map_size > MAX_RAM || map_size % 0x10000) {
    vxm_log("xbox_MemoryLayoutInit: RAM size %llu is not a multiple of 64 KiB from %llu to %llu bytes\n",
            (unsigned long long)map_size, (unsigned long long)MIN_RAM, (unsigned long long)MAX_RAM);
    return 0;
  }
  char err[256];
  // Parsed before anything is mapped, so a refusal only has to reset the structure.
  if (!xbe_parse(xbe, size, &g_layout.image, err, sizeof(err), map_size)) {
    vxm_log("xbox_MemoryLayoutInit: default.xbe refused: %s\n", err);
    g_layout = GuestLayout{};
    return 0;
  }
  if (!map_ram(map_size)) {
    g_layout = GuestLayout{};
    return 0;
  }
  // From here on xbox_guest_room answers from the layout instead of the test window; the steps
  // below work on mapped guest RAM.
  g_layout.ready = true;
  set_ram_end(g_layout.map_size);
  xbox_alloc_reset();
  aperture_reset();
  xbe_load_sections(g_layout.image);
  xbe_bind_thunks(g_layout.image);
  xbe_boot_context(g_layout.image);
  map_apertures();
  write_kernel_header();
  vxm_log("  Heap: %u MB at Xbox VA 0x%08X-0x%08X\n", uint32_t((map_size - XBOX_HEAP_BASE) >> 20), XBOX_HEAP_BASE,
          uint32_t(map_size));
  map_mirrors();
  map_tiled();
  xbox_WatchInit();
  vxm_log("xbox_MemoryLayoutInit: complete\n");
  return 1;
}

void xbox_MemoryLayoutShutdown(void) {
  if (!g_layout.ready) return;
  xbox_dispatcher_shutdown();  // the timer thread runs on guest memory
  // Background work on the apertures has to end before their memory goes away.
  aperture_stop();
  ac97_trap_disarm();
  release(g_layout.tiled, true);
  for (void*& m : g_layout.mirrors) release(m, true);
  release(g_layout.kernel_page, false);
  release(g_layout.flash, false);
  release(g_layout.mcpx, false);
  release(g_layout.nv2a, false);
  release(g_layout.contig, !g_layout.contig_plain);
  // release takes a void pointer by reference and g_layout.ram is a byte pointer, hence the copy.
  // The stale member is cleared with the whole structure below.
  void* ram = g_layout.ram;
  release(ram, true);
  // Freed only after the views placed inside it are gone.
  if (g_layout.window) VirtualFree(g_layout.window, WINDOW_SIZE, W32_MEM_RELEASE);
  if (g_layout.contig_mapping) CloseHandle(g_layout.contig_mapping);
  if (g_layout.ram_mapping) CloseHandle(g_layout.ram_mapping);
  g_layout = GuestLayout{};
  // ready is false again, so a declared test window takes effect once more.
  set_ram_end(s_test_ram);
  g_xbox_mem_offset = 0;
  g_xbox_image_lo = g_xbox_image_hi = 0;
  g_xbox_code_lo = g_xbox_code_hi = 0;
  xbox_alloc_reset();
  vxm_log("xbox_MemoryLayoutShutdown: released\n");
}

void xbox_SetTotalRam(uint64_t size) { g_xbox_total_ram = size; }
void xbox_SetMapSize(uint64_t size) { g_xbox_map_size = size; }
uint64_t xbox_GetMappedSize(void) { return g_layout.map_size; }
void* xbox_GetMemoryBase(void) { return g_layout.ram; }
void* xbox_GetMemoryOffset(void) { return reinterpret_cast<void*>(g_xbox_mem_offset); }
void* xbox_TiledAlias(void) { return g_layout.contig_mapping ? g_layout.tiled : nullptr; }
HANDLE xbox_GetMappingHandle(void) { return g_layout.ram_mapping; }

void xbox_SetGuestRamForTest(uint64_t bytes) {
  s_test_ram = bytes;
  // While a layout exists the value is only stored; shutdown applies it later.
  if (!g_layout.ready) set_ram_end(bytes);
}

// Counts to the end of the stretch that holds va and never joins neighbours. With 64 MiB,
// 0x03FFFFF0 gives 16 bytes even though mirror 1 follows directly. Addresses in the NV2A, MCPX and
// flash apertures give 0.
uint32_t xbox_guest_room(uint32_t va) {
  constexpr uint32_t FIRST_MAPPED = 0x1000;
  if (va < FIRST_MAPPED) return 0;
  const uint64_t ram = g_layout.ready ? g_layout.map_size : s_test_ram;
  if (va < ram) return ram - va > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ram - va);
  if (!g_layout.ready) return 0;
  for (int j = 1; j <= int(XBOX_RAM_MIRRORS); ++j) {
    const uint64_t at = uint64_t(j) * ram;
    // With 64 MiB, 0x08000010 lies in mirror 2, which starts at 0x08000000, and gives 0x03FFFFF0
    // bytes.
    if (g_layout.mirrors[j - 1] && va >= at && va < at + ram) return uint32_t(at + ram - va);
  }
  const bool contig = g_layout.contig && va >= XBOX_CONTIG_BASE && va - XBOX_CONTIG_BASE < XBOX_CONTIG_SIZE;
  const bool tiled = g_layout.tiled && va >= XBOX_TILED_BASE && va - XBOX_TILED_BASE < XBOX_CONTIG_SIZE;
  if (contig) return XBOX_CONTIG_BASE + XBOX_CONTIG_SIZE - va;
  if (tiled) return XBOX_TILED_BASE + XBOX_CONTIG_SIZE - va;
  return 0;
}

bool xbox_guest_fits(uint32_t va, uint64_t length) { return length == 0 || xbox_guest_room(va) >= length; }

// A range test only; it does not look at mirrors or windows. Without a layout map_size is 0 and no
// address passes.
int xbox_IsXboxAddress(uint64_t address) {
  return address > 0xFFFF && address < g_layout.map_size + 0x10000;
}

// Makes guest writes through a mirror fault while the main RAM view stays writable.
void xbox_ProtectMirrorsForDebug(void) {
  int done = 0;
  for (void* m : g_layout.mirrors) {
    DWORD old;
    if (m && VirtualProtect(m, g_layout.map_size, W32_PAGE_READONLY, &old)) done++;
  }
  vxm_log("  Mirrors: %d/%d made read-only (debug)\n", done, int(XBOX_RAM_MIRRORS));
}

void xbox_SetDisplayFramebuffer(uint32_t address, uint32_t pitch) {
  g_layout.fb_address = address;
  g_layout.fb_pitch = pitch;
}

uint32_t xbox_GetDisplayFramebuffer(uint32_t* pitch) {
  if (pitch) *pitch = g_layout.fb_pitch;
  return g_layout.fb_address;
}

// ---- Guest setjmp ----------------------------------------------------------

namespace {

constexpr int JMP_SLOTS = 32;
// Ties a guest buffer's address to the host context saved for it. The first t_jmp_count entries of
// the thread's array are in use.
struct JmpSlot {
  uint32_t guest;
  jmp_buf host;
};
thread_local JmpSlot t_jmp[JMP_SLOTS];
thread_local int t_jmp_count;

}  // namespace

// Hands out the buffer instead of calling setjmp itself, because a host context is valid only
// while the function that called setjmp has not returned.
void* recomp_setjmp_slot(uint32_t guest_buffer) {
  for (int i = 0; i < t_jmp_count; ++i)
    if (t_jmp[i].guest == guest_buffer) return &t_jmp[i].host;
  // With all 32 slots taken the last one is reused, and the guest buffer it stood for no longer
  // matches.
  int i = t_jmp_count < JMP_SLOTS ? t_jmp_count++ : JMP_SLOTS - 1;
  t_jmp[i].guest = guest_buffer;
  return &t_jmp[i].host;
}

void recomp_guest_longjmp(uint32_t guest_buffer, int value) {
  for (int i = t_jmp_count - 1; i >= 0; --i) {
    if (t_jmp[i].guest != guest_buffer) continue;
    // The guest buffer holds ebp, ebx, edi, esi and esp in that order, four bytes each. Registers
    // are touched only after a slot has matched.
    g_regs.ebp = g_regs.seh_ebp = guest_read32(guest_buffer);
    g_regs.ebx = guest_read32(guest_buffer + 4);
    g_regs.edi = guest_read32(guest_buffer + 8);
    g_regs.esi = guest_read32(guest_buffer + 12);
    // The extra 4 steps over one stack word, as a return from the guest's setjmp would: a saved
    // 0x00F7FF00 becomes 0x00F7FF04.
    g_regs.esp = guest_read32(guest_buffer + 16) + 4;
    // Drops the slots after the match but keeps the match itself, so the guest can jump to it
    // again. A hit at index 2 leaves three slots.
    t_jmp_count = i + 1;
    // Zero becomes 1, since a zero result from setjmp means the direct call and not a jump.
    longjmp(t_jmp[i].host, value ? value : 1);
  }
}
