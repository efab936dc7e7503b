// The arcade programs' guest side: the boot thread brings the machine up in
// the game program's order (each step needs the ones before it) and runs
// the executable's entry point; the fault handler and the table dump read
// guest memory at the offset the boot thread remembered.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "app/image_file.h"
#include "arcade/arcade.h"
#include "d3d/front/dsound/d3d_dsound.h"
#include "devices/audio/audio.h"
#include "devices/usb/usb.h"
#include "kernel/kernel.h"
#include "nv2a/device/nv2a.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "runtime/vcpu.h"
#include "runtime/win32_except.h"
#include "runtime/win32_thread.h"

// Boots the guest on the calling thread and ends the process when its entry point returns or a
// required step fails. vxm_arcade_boot takes its paths from g_vxm_arcade, lays out guest memory
// and stores the host address of guest 0 in s_guest_base. The fault handler subtracts that base to
// turn a faulting host address into a guest one, offers it to the audio and USB emulation, and
// otherwise prints a report. The optional table dump adds the same base, so both depend on the
// memory layout being in place.
extern "C" void xbe_entry_point(void);

vxm_arcade_start g_vxm_arcade = {};

namespace {

// 65536 entries of 4 bytes span 0x003210A0 up to, but not including, 0x003610A0. At most 8192
// distinct values are kept.
constexpr uint32_t TABLE_VA = 0x003210A0;
constexpr uint32_t TABLE_ENTRIES = 65536;
constexpr size_t TABLE_KEPT = 8192;
constexpr uint32_t TABLE_DELAY_S = 3;
// The mask leaves a 512 KiB window: 0xFE820010 masks to 0xFE800000 and matches, 0xFE880000 does
// not.
constexpr uint32_t APU_WINDOW_MASK = 0xFFF80000u, APU_WINDOW = 0xFE800000u;

// Host address of guest 0, for the fault handler and the dump thread.
uintptr_t s_guest_base = 0;
// Static, because the detached thread reads it after start_table_dump has returned.
char s_dump_file[VXM_PATH_MAX];

bool env_is(const char* name, const char* value) {
  const char* text = getenv(name);
  return text && strcmp(text, value) == 0;
}

void* table_dump_entry(void*) {
  vxm_arcade_table_dump(s_dump_file);
  return nullptr;
}

void start_table_dump(const char* file) {
  snprintf(s_dump_file, sizeof s_dump_file, "%s", file);
  pthread_t thread;
  // Nothing joins the thread, so it is detached. If it cannot be created, the program runs on
  // without the dump.
  if (pthread_create(&thread, nullptr, table_dump_entry, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

void vxm_arcade_table_dump(const char* file) {
  sleep(TABLE_DELAY_S);
  std::vector<uint32_t> values;
  values.reserve(TABLE_KEPT);
  std::unordered_set<uint32_t> seen;
  seen.reserve(2 * TABLE_KEPT);
  const auto* table = reinterpret_cast<const uint8_t*>(s_guest_base) + TABLE_VA;
  // The set tells whether a value was seen, and the vector keeps the order of first appearance for
  // the output.
  for (uint32_t i = 0; i < TABLE_ENTRIES && values.size() < TABLE_KEPT; ++i) {
    uint32_t v;
    memcpy(&v, table + 4 * i, 4);
    if (seen.insert(v).second) values.push_back(v);
  }
  if (FILE* f = fopen(file, "w")) {
    for (uint32_t v : values) fprintf(f, "0x%08X\n", v);
    fclose(f);
  }
  fprintf(stderr, "[TABLE] %d distinct handlers written to %s\n", static_cast<int>(values.size()), file);
}

int32_t vxm_arcade_fault_handler(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  // For an access violation, parameter 0 is the kind of access (0 for a read) and parameter 1 the
  // address, so both must be present.
  if (rec->code != W32_EXCEPTION_ACCESS_VIOLATION || rec->parameter_count < 2)
    return W32_EXCEPTION_CONTINUE_SEARCH;
  const bool write = rec->parameters[0] != 0;
  const uint64_t host = rec->parameters[1];
  // With a base of 0x7F0000000000, host 0x7F00FE820010 gives guest 0xFE820010. A fault outside
  // guest memory also yields some number here, which is why the report prints the host address
  // too.
  const uint32_t guest = static_cast<uint32_t>(host - s_guest_base);
  // g_apu_state is null when the audio unit was not started, and only the low byte of the hook's
  // result counts. Continuing resumes from info->context, so the emulation must have moved it past
  // the access or the same fault returns.
  if (g_apu_state && (guest & APU_WINDOW_MASK) == APU_WINDOW &&
      (apu_hook_handle_mmio(info->context, host, guest, write ? 1 : 0) & 0xFF))
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  if (xbox_OhciOwnsAddress(guest) && xbox_OhciHandleMmio(info->context, guest))
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  // Signal context: no stdio (the fault may have come from inside it).
  const GuestRegs& r = g_regs;
  SigText t;
  t.str("[CRASH] access violation at RIP=0x").hex(info->context->rip).str(", address 0x").hex(host);
  t.str(write ? " (write)" : " (read)").str(", guest VA 0x").hex(guest, 8).chr('\n');
  t.str("  guest eax=").hex(r.eax, 8).str(" ecx=").hex(r.ecx, 8).str(" edx=").hex(r.edx, 8);
  t.str(" ebx=").hex(r.ebx, 8).str(" esi=").hex(r.esi, 8).str(" edi=").hex(r.edi, 8);
  t.str(" esp=").hex(r.esp, 8).chr('\n');
  t.flush();
  return W32_EXCEPTION_CONTINUE_SEARCH;
}

// Does not return: vxm_arcade_boot relies on that when it calls this for its test setting.
void nv2a_renderer_fatal(const char* message) {
  fprintf(stderr, "[ARCADE] the renderer could not start: %s\n", message ? message : "");
  fflush(stderr);
  vxm_launch_hand_back("The arcade cannot run on this GPU");
  fflush(nullptr);
  _exit(1);
}

void vxm_arcade_boot(void) {
  compat_signal_stack();
  vcpu_attach(0);
  const vxm_arcade_start& a = g_vxm_arcade;

  char path[4200];
  // snprintf returns the length it needed, so 4200 or more means the path was cut; that is handled
  // like an unreadable file.
  const bool fits = snprintf(path, sizeof path, "%s/%s", a.game_dir, a.xbe) < static_cast<int>(sizeof path);
  size_t size = 0;
  uint8_t* image = fits ? vxm_read_image(path, &size) : nullptr;
  if (!image) {
    fprintf(stderr, "Cannot read %s\n", path);
    exit(1);
  }
  printf("XBE loaded: %zu bytes\n", size);
  if (!xbox_MemoryLayoutInit(image, size)) {
    fprintf(stderr, "Failed to initialize the Xbox memory layout.\n");
    exit(1);
  }
  // Set before the devices and the guest start, since the fault handler needs it for their
  // register accesses.
  s_guest_base = reinterpret_cast<uintptr_t>(xbox_GetMemoryOffset());
  g_xbox_mem_offset = s_guest_base;

  if (env_is("VXM_TEST_ARCADE_NO_GPU", "2")) nv2a_renderer_fatal("VXM_TEST_ARCADE_NO_GPU=2");
  NV2AStartParams params = {};
  params.null_renderer = env_is("VXM_RENDERER", "null") ? 1 : 0;
  if (xbox_Nv2aVkStart(&params) != 0) {
    fprintf(stderr, "Cannot start the GPU.\n");
    exit(1);
  }
  // Failure here is not fatal: g_apu_state stays null and the fault handler passes over the audio
  // window.
  if (getenv("RECOMP_AC97_READY") && !dsound_host_mixer()) {
    g_apu_state = mcpx_apu_init_standalone(xbox_GetMemoryBase());
    printf("[BOOT] emulated APU %s\n", g_apu_state ? "up" : "FAILED to initialise");
  }

  xbox_kernel_init();
  printf("Save directory: %s\n", a.save_dir);
  xbox_path_init(a.game_dir, a.save_dir);
  xbox_kernel_bridge_init();
  xbox_OhciInit();

  g_regs.esp = XBOX_BOOT_ESP;
  if (!recomp_dispatch_init()) printf("[BOOT] flat dispatch unavailable\n");
  // The dump's 3 seconds start here, just before the guest runs.
  if (const char* dump = getenv("VXM_PELLORY_TABLE_DUMP")) start_table_dump(dump);
  xbox_WatchdogStart();

  printf("Starting %s...\n", a.xbe);
  // The guest runs on this thread, on the stack pointer set above, until its entry point returns.
  xbe_entry_point();
  printf("Program returned.\n");
  exit(0);
}
