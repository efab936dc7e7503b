// Bridges of the file, device and symbolic-link exports: guest stack
// arguments in, host-form services called with host pointers and handles,
// results written back into guest memory and eax.
//
// Every guest record a bridge writes or reads through is checked to be
// mapped guest memory first; a refused one answers
// XBOX_STATUS_ACCESS_VIOLATION and touches no file.
#include <sys/stat.h>

#include <cstring>

#include "kernel/files_private.h"
#include "kernel/paths.h"
#include "kernel/paths_private.h"
#include "runtime/log.h"
#include "runtime/win32_io.h"

namespace {

enum : uint32_t {
  // Two option bits, either of which makes a handle synchronous: options 0x20 or 0x10 pass the
  // test, 0x40 does not.
  OPTION_SYNCHRONOUS = 0x30,
  IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000,
  IOCTL_DISK_GET_PARTITION_INFO = 0x74004,
  NETWORK_OPEN_SIZE = 56,
  GEOMETRY_SIZE = 24,
  PARTITION_INFO_SIZE = 32,
  // Length without the closing NUL; the copy below moves one byte more.
  LINK_TARGET_LENGTH = 14,  // "\Device\CdRom0"
};

struct BridgeState {
  // A fixed table searched from the front. Because 0 marks a free slot, handle 0 must not be
  // stored.
  uint32_t async[XBOX_ASYNC_HANDLES];  // guest handles opened without synchronous I/O; 0 free
};
BridgeState s;

// Each kind of log line has its own budget, so a flood of reads cannot use up the lines meant for
// opens or device controls.
LogBudget s_read_budget(32);
LogBudget s_write_budget(32);
LogBudget s_open_budget(64);
LogBudget s_dvd_budget(16);
LogBudget s_ioctl_budget(16);
LogBudget s_link_budget(4);

// For pointers the guest may leave out: null passes, anything else must be mapped for the whole
// length. Callers must still test for null before they write through it.
bool usable(const char* name, uint32_t va, uint32_t length) { return va == 0 || xbox_warn_unmapped(name, va, length); }

// Checks only for null, so the block must already have passed usable; a bridge that fails that
// check returns without coming here.
void put_iosb(uint32_t va, uint32_t status, uint32_t information) {
  if (!va) return;
  guest_write32(va, status);
  guest_write32(va + 4, information);
}

// Writes a failure into the status block, with a byte count of 0, and returns the same status, so
// that the block and eax agree.
uint32_t answer(uint32_t iosb, uint32_t status) {
  put_iosb(iosb, status, 0);
  return status;
}

// The object attributes record and its name record must be readable before
// the shared reader looks at them.
bool attributes_readable(const char* name, uint32_t attributes) {
  // Missing attributes are not a bad address; the conversion that follows decides what they mean.
  if (attributes == 0) return true;
  if (!xbox_warn_unmapped(name, attributes, 12)) return false;
  // The name record's address is the second word of the 12-byte attributes, which is why those
  // must be checked first.
  const uint32_t object_name = guest_read32(attributes + 4);
  return usable(name, object_name, 8);
}

bool is_dvd_name(const char* name) {
  if (_strnicmp(name, "\\??\\", 4) == 0) name += 4;
  // The whole name must match, in any letter case. "\device\cdrom0" is the device, while
  // "\Device\CdRom0\a.txt" is not and goes on to the file service.
  return _stricmp(name, "\\Device\\CdRom0") == 0;
}

}  // namespace

// The one open worker of NtCreateFile, NtOpenFile and IoCreateFile.
uint32_t xbox_open_file_guest(uint32_t handle_out, uint32_t access, uint32_t attributes, uint32_t iosb,
                              uint32_t file_attributes, uint32_t share, uint32_t disposition, uint32_t options) {
  static const char bridge[] = "file open";
  // Checked before everything else because each later failure reports through this block. If the
  // block itself is bad, only the return value can carry the status.
  if (!usable(bridge, iosb, 8)) return XBOX_STATUS_ACCESS_VIOLATION;
  if (handle_out == 0) return answer(iosb, XBOX_STATUS_INVALID_PARAMETER);
  if (!xbox_warn_unmapped(bridge, handle_out, 4) || !attributes_readable(bridge, attributes))
    return answer(iosb, XBOX_STATUS_ACCESS_VIOLATION);
  XboxHostObjectAttributes oa{};
  XboxHostString name{};
  if (!xbox_object_attributes_to_host(attributes, &oa, &name)) return answer(iosb, XBOX_STATUS_OBJECT_NAME_INVALID);
  // A conversion that succeeds but leaves no name text is reported as a missing path, apart from
  // the malformed name above.
  if (!name.Buffer) return answer(iosb, XBOX_STATUS_OBJECT_PATH_NOT_FOUND);
  if (is_dvd_name(name.Buffer)) {
    char shown[96];
    // The name comes from the guest and may be long, so the log shows a clipped copy.
    xbox_clip_text(name.Buffer, shown, sizeof(shown));
    if (s_dvd_budget.take()) vxm_log("  [FILE] %s -> synthetic DVD device handle\n", shown);
    // The DVD device has no host file behind it. The guest gets a fixed handle value that
    // NtDeviceIoControlFile recognises.
    guest_write32(handle_out, XBOX_HANDLE_DVD);
    // An information value of 1 is the NT code for an existing object having been opened.
    put_iosb(iosb, XBOX_STATUS_SUCCESS, 1);
    return XBOX_STATUS_SUCCESS;
  }
  HANDLE h = nullptr;
  XboxIoStatusBlock sb{};
  const uint32_t status =
      xbox_NtCreateFile(&h, access, &oa, &sb, nullptr, file_attributes, share, disposition, options);
  // On failure the guest's handle variable is not written; only the status block changes.
  if (status != XBOX_STATUS_SUCCESS) return answer(iosb, status);
  // A result of 0 means the host handle got no guest value, so the open fails although the file
  // service succeeded.
  if (xbox_handle_register(handle_out, h) == 0) return answer(iosb, XBOX_STATUS_INSUFFICIENT_RESOURCES);
  put_iosb(iosb, static_cast<uint32_t>(sb.Status), static_cast<uint32_t>(sb.Information));
  return status;
}

namespace {

void remember_async(uint32_t handle) {
  // Refuses 0, the free mark, and handles already listed. NtClose clears one slot only, so a
  // second entry would outlive the handle.
  if (handle == 0 || xbox_async_handle(handle)) return;
  // With the table full the handle is not recorded, and its reads then answer like those of a
  // synchronous one.
  for (uint32_t& slot : s.async)
    if (slot == 0) {
      slot = handle;
      return;
    }
}

// Hands a freshly opened ".wmv" file to the host video player.
void offer_video(void) {
  const uint32_t* wide = xbox_LastHostPath();
  char path[XBOX_LAST_HOST_PATH];
  size_t n = 0;
  // Stops one short of the buffer to leave room for the NUL; a longer path is cut.
  for (; wide[n] && n + 1 < sizeof(path); ++n) path[n] = static_cast<char>(wide[n]);
  path[n] = '\0';
  // The length test keeps the tail pointer inside the string and asks for at least one character
  // before the extension: "a.wmv" has 5 and passes, ".wmv" alone does not. A video already playing
  // is not interrupted.
  if (n >= 5 && _stricmp(path + n - 4, ".wmv") == 0 && xbox_VideoIsPlaying() == 0) xbox_VideoPlayFile(path);
}

// The names begin with a space because the log joins them straight to the number, as in "err=2
// ERROR_FILE_NOT_FOUND"; other codes add nothing.
const char* error_name(uint32_t error) {
  switch (error) {
    case 2:
      return " ERROR_FILE_NOT_FOUND";
    case 3:
      return " ERROR_PATH_NOT_FOUND";
    case 32:
      return " ERROR_SHARING_VIOLATION";
    default:
      return "";
  }
}

void first_bytes(uint32_t buffer, uint32_t count, uint8_t out[4]) {
  // Bytes past the count are shown as 0 and not read: a count of 2 gives two real bytes and two
  // zeros. The caller must have checked that the buffer is mapped.
  for (uint32_t i = 0; i < 4; ++i) out[i] = i < count ? guest_read8(buffer + i) : 0;
}

}  // namespace

bool xbox_async_handle(uint32_t handle) {
  for (uint32_t slot : s.async)
    if (slot == handle) return true;
  return false;
}

// Forgets the marks only; the handles themselves stay open.
void xbox_async_handles_reset(void) { s = BridgeState{}; }

// ---- Open and close --------------------------------------------------------------

void xbox_bridge_NtCreateFile(void) {
  const uint32_t out = xbox_arg(0), options = xbox_arg(8);
  const uint32_t status = xbox_open_file_guest(out, xbox_arg(1), xbox_arg(2), xbox_arg(3), xbox_arg(5),
                                     xbox_arg(6), xbox_arg(7), options);
  // The worker wrote the new handle into guest memory, so it is read back from there. Options are
  // tested because the status alone does not tell how the file was opened.
  if (status == XBOX_STATUS_SUCCESS && !(options & OPTION_SYNCHRONOUS) && out) remember_async(guest_read32(out));
  // A static local, so the environment is read on the first call and later changes have no effect.
  static const bool fmv = vxm_env_set("RECOMP_FMV_HOST");
  // Must follow the open directly, since the player's path is taken from the last host path and
  // another open could replace it.
  if (status == XBOX_STATUS_SUCCESS && fmv) offer_video();
  if (s_open_budget.take()) {
    if (status == XBOX_STATUS_SUCCESS)
      vxm_log("  [FILE] -> 0x%08X\n", status);
    else
      vxm_log("  [FILE] -> 0x%08X FAILED (win32 err=%u%s)\n", status, xbox_LastFileError(),
              error_name(xbox_LastFileError()));
  }
  g_regs.eax = status;
}

void xbox_bridge_NtOpenFile(void) {
  // The 0 and the 1 stand in for the two parameters this export lacks: no file attributes, and the
  // NT disposition that opens an existing file without creating one.
  g_regs.eax = xbox_open_file_guest(xbox_arg(0), xbox_arg(1), xbox_arg(2), xbox_arg(3), 0, xbox_arg(4), 1,
                          xbox_arg(5));
}

void xbox_bridge_NtClose(void) {
  const uint32_t value = xbox_arg(0);
  if (xbox_kernel_log_window()) vxm_log("  [KERNEL] NtClose: handle=0x%08X\n", value);
  // The mark goes with the handle. Left behind, it would make a later file that received the same
  // value look asynchronous.
  for (uint32_t& slot : s.async)
    if (slot == value) {
      slot = 0;
      break;
    }
  // Special values and non-tokens name no host object: nothing to close.
  if (HANDLE h = xbox_handle_lookup(value)) {
    // Released before the close because the context is found through the host handle, which is no
    // longer valid afterwards.
    xbox_DirContextRelease(h);
    xbox_handle_close(value);
  }
  // Success even for a value that names nothing, so closing special handles or closing twice does
  // not show the guest an error.
  g_regs.eax = XBOX_STATUS_SUCCESS;
}

// ---- Read and write ----------------------------------------------------------------

void xbox_bridge_NtReadFile(void) {
  const uint32_t handle = xbox_arg(0), event = xbox_arg(1), apc = xbox_arg(2), context = xbox_arg(3);
  const uint32_t iosb = xbox_arg(4), buffer = xbox_arg(5), length = xbox_arg(6), offset_va = xbox_arg(7);
  if (!usable("NtReadFile", iosb, 8)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // The data buffer is required while the offset may be null. From here on the status block is
  // known to be writable, so failures go through answer.
  if (!xbox_warn_unmapped("NtReadFile", buffer, length) || !usable("NtReadFile", offset_va, 8)) {
    g_regs.eax = answer(iosb, XBOX_STATUS_ACCESS_VIOLATION);
    return;
  }
  // The -1 is only a filler: without a guest offset the service receives a null pointer and reads
  // at the current position.
  const int64_t offset = offset_va ? static_cast<int64_t>(guest_read64(offset_va)) : -1;
  XboxIoStatusBlock sb{};
  // Event, routine and context are withheld from the service as nulls, because the guest's
  // completion is done below, once its status block is filled.
  const uint32_t status = xbox_NtReadFile(xbox_handle_lookup(handle), nullptr, nullptr, nullptr, &sb,
                                          xbox_host(buffer), length, offset_va ? &offset : nullptr);
  const uint32_t got = static_cast<uint32_t>(sb.Information);
  uint64_t count = 0;
  if (s_read_budget.take(&count)) {
    uint8_t b[4];
    // Only the bytes actually read are shown, so a short or failed read does not log stale buffer
    // contents as data.
    first_bytes(buffer, got, b);
    if (offset_va)
      vxm_log("  [READ] from=0x%08X ev=%08X apc=%08X @%lld want=%u got=%u st=0x%08X  %02X %02X %02X %02X (#%llu)\n",
              g_xbox_kernel_caller, event, apc, (long long)offset, length, got, status, b[0], b[1], b[2], b[3],
              (unsigned long long)count);
    else
      vxm_log("  [READ] from=0x%08X @seq want=%u got=%u st=0x%08X  %02X %02X %02X %02X (#%llu)\n",
              g_xbox_kernel_caller, length, got, status, b[0], b[1], b[2], b[3], (unsigned long long)count);
  }
  // Must come before the completion call: a thread woken by the event, or the routine itself, may
  // look at the block straight away.
  put_iosb(iosb, static_cast<uint32_t>(sb.Status), got);
  xbox_io_complete(event, apc, context, iosb);
  static const bool async_io = vxm_env_set("RECOMP_ASYNC_IO");
  // The read has already finished here. With the setting on, a handle opened for asynchronous I/O
  // still answers pending, as such a guest may expect, and finds the real result in the status
  // block.
  g_regs.eax = async_io && xbox_async_handle(handle) ? XBOX_STATUS_PENDING : status;
}

void xbox_bridge_NtWriteFile(void) {
  const uint32_t handle = xbox_arg(0), event = xbox_arg(1), apc = xbox_arg(2), context = xbox_arg(3);
  const uint32_t iosb = xbox_arg(4), buffer = xbox_arg(5), length = xbox_arg(6), offset_va = xbox_arg(7);
  if (!usable("NtWriteFile", iosb, 8)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  if (!xbox_warn_unmapped("NtWriteFile", buffer, length) || !usable("NtWriteFile", offset_va, 8)) {
    g_regs.eax = answer(iosb, XBOX_STATUS_ACCESS_VIOLATION);
    return;
  }
  const int64_t offset = offset_va ? static_cast<int64_t>(guest_read64(offset_va)) : -1;
  HANDLE h = xbox_handle_lookup(handle);
  XboxIoStatusBlock sb{};
  // Same order as a read: checks, transfer, status block, completion. The guest gets the real
  // status, as the pending answer applies to reads only.
  const uint32_t status = xbox_NtWriteFile(h, nullptr, nullptr, nullptr, &sb, xbox_host(buffer), length,
                                           offset_va ? &offset : nullptr);
  static const bool trace = vxm_env_set("RECOMP_WRITE_TRACE");
  // The switch is tested first so that no budget is spent while tracing is off.
  if (trace && s_write_budget.take()) {
    uint8_t b[4];
    first_bytes(buffer, length, b);
    const char* path = w32_handle_path(h);
    // Writes at the current position show off=-1, the filler value from above.
    vxm_log("  [WRITE] %s len=%u off=%lld buf=%08X st=%08X  %02X %02X %02X %02X\n", path ? path : "?", length,
            (long long)offset, buffer, status, b[0], b[1], b[2], b[3]);
  }
  put_iosb(iosb, static_cast<uint32_t>(sb.Status), static_cast<uint32_t>(sb.Information));
  xbox_io_complete(event, apc, context, iosb);
  g_regs.eax = status;
}

// ---- Information ------------------------------------------------------------------

namespace {

using InfoService = uint32_t (*)(HANDLE, XboxIoStatusBlock*, void*, uint32_t, uint32_t);

// The common body of the three information exports, which share one argument layout. Only the
// service called and the name used in warnings differ.
void information_bridge(const char* name, InfoService service) {
  const uint32_t handle = xbox_arg(0), iosb = xbox_arg(1), buffer = xbox_arg(2), length = xbox_arg(3);
  if (!usable(name, iosb, 8)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // With a length of 0 the buffer address is not looked at, and the service is given null for it.
  if (length != 0 && !xbox_warn_unmapped(name, buffer, length)) {
    g_regs.eax = answer(iosb, XBOX_STATUS_ACCESS_VIOLATION);
    return;
  }
  XboxIoStatusBlock sb{};
  const uint32_t status = service(xbox_handle_lookup(handle), &sb, length ? xbox_host(buffer) : nullptr, length,
                                  xbox_arg(4));
  put_iosb(iosb, static_cast<uint32_t>(sb.Status), static_cast<uint32_t>(sb.Information));
  g_regs.eax = status;
}

// Gives the set service exactly the signature InfoService asks for, so it can go through the same
// bridge as the queries.
uint32_t set_information(HANDLE h, XboxIoStatusBlock* sb, void* buffer, uint32_t length, uint32_t info_class) {
  return xbox_NtSetInformationFile(h, sb, buffer, length, info_class);
}

}  // namespace

void xbox_bridge_NtQueryInformationFile(void) {
  information_bridge("NtQueryInformationFile", xbox_NtQueryInformationFile);
}
void xbox_bridge_NtSetInformationFile(void) { information_bridge("NtSetInformationFile", set_information); }
void xbox_bridge_NtQueryVolumeInformationFile(void) {
  information_bridge("NtQueryVolumeInformationFile", xbox_NtQueryVolumeInformationFile);
}

void xbox_bridge_NtFlushBuffersFile(void) {
  const uint32_t iosb = xbox_arg(1);
  if (!usable("NtFlushBuffersFile", iosb, 8)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  XboxIoStatusBlock sb{};
  const uint32_t status = xbox_NtFlushBuffersFile(xbox_handle_lookup(xbox_arg(0)), &sb);
  put_iosb(iosb, static_cast<uint32_t>(sb.Status), static_cast<uint32_t>(sb.Information));
  g_regs.eax = status;
}

void xbox_bridge_NtQueryFullAttributesFile(void) {
  const uint32_t attributes = xbox_arg(0), record = xbox_arg(1);
  // This export has no status block, so every failure goes back in eax alone.
  if (!usable("NtQueryFullAttributesFile", record, NETWORK_OPEN_SIZE) ||
      !attributes_readable("NtQueryFullAttributesFile", attributes)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  XboxHostObjectAttributes oa{};
  XboxHostString name{};
  // Three outcomes: a name that cannot be converted is invalid, one without text is a missing
  // path, and anything else is left to the service.
  if (!xbox_object_attributes_to_host(attributes, &oa, &name)) g_regs.eax = XBOX_STATUS_OBJECT_NAME_INVALID;
  else g_regs.eax = name.Buffer ? xbox_NtQueryFullAttributesFile(&oa, xbox_host(record))
                                : XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
}

void xbox_bridge_NtDeleteFile(void) {
  const uint32_t attributes = xbox_arg(0);
  if (!attributes_readable("NtDeleteFile", attributes)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  XboxHostObjectAttributes oa{};
  XboxHostString name{};
  if (!xbox_object_attributes_to_host(attributes, &oa, &name)) g_regs.eax = XBOX_STATUS_OBJECT_NAME_INVALID;
  else g_regs.eax = name.Buffer ? xbox_NtDeleteFile(&oa) : XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
}

void xbox_bridge_NtQueryDirectoryFile(void) {
  // Arguments 1 to 3, the event, routine and context, are not read; the service is given nulls for
  // them.
  const uint32_t iosb = xbox_arg(4), buffer = xbox_arg(5), length = xbox_arg(6), pattern_va = xbox_arg(8);
  const char* name = "NtQueryDirectoryFile";
  if (!usable(name, iosb, 8)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  if (!xbox_warn_unmapped(name, buffer, length) || !usable(name, pattern_va, 8)) {
    g_regs.eax = answer(iosb, XBOX_STATUS_ACCESS_VIOLATION);
    return;
  }
  XboxHostString pattern{};
  if (pattern_va) {
    pattern.Length = guest_read16(pattern_va);
    pattern.MaximumLength = guest_read16(pattern_va + 2);
    const uint32_t characters = guest_read32(pattern_va + 4);
    // The characters are a second guest address inside the record, so they need a check of their
    // own. An empty pattern has nothing to check.
    if (characters && pattern.Length && !xbox_warn_unmapped(name, characters, pattern.Length)) {
      g_regs.eax = answer(iosb, XBOX_STATUS_ACCESS_VIOLATION);
      return;
    }
    // Points into guest memory without a copy; the length, not a NUL, marks the end.
    pattern.Buffer = reinterpret_cast<char*>(xbox_host(characters));
  }
  XboxIoStatusBlock sb{};
  const uint32_t status =
      xbox_NtQueryDirectoryFile(xbox_handle_lookup(xbox_arg(0)), nullptr, nullptr, nullptr, &sb,
                                length ? xbox_host(buffer) : nullptr, length, xbox_arg(7),
                                pattern_va ? &pattern : nullptr, static_cast<uint8_t>(xbox_arg(9)));
  put_iosb(iosb, static_cast<uint32_t>(sb.Status), static_cast<uint32_t>(sb.Information));
  g_regs.eax = status;
}

// ---- Device control -----------------------------------------------------------------

void xbox_bridge_NtDeviceIoControlFile(void) {
  const uint32_t handle = xbox_arg(0), iosb = xbox_arg(4), code = xbox_arg(5);
  const uint32_t in_length = xbox_arg(7), out = xbox_arg(8), out_length = xbox_arg(9);
  const char* name = "NtDeviceIoControlFile";
  if (!usable(name, iosb, 8)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // The output address is optional at this point; codes that need it are refused further down if
  // it is missing.
  if (out && !xbox_warn_unmapped(name, out, out_length)) {
    g_regs.eax = answer(iosb, XBOX_STATUS_ACCESS_VIOLATION);
    return;
  }
  // The DVD handle names no host object, so it is dealt with before any handle lookup. Every code
  // succeeds with a zeroed output buffer, and the whole buffer length is reported as returned.
  if (handle == XBOX_HANDLE_DVD) {
    if (s_ioctl_budget.take())
      vxm_log("  [FILE] DVD device IOCTL 0x%X (in=%u out=%u) -> STATUS_SUCCESS\n", code, in_length, out_length);
    if (out && out_length) memset(xbox_host(out), 0, out_length);
    put_iosb(iosb, XBOX_STATUS_SUCCESS, out_length);
    g_regs.eax = XBOX_STATUS_SUCCESS;
    return;
  }
  // The answer is built in this zeroed host record and copied out only once the guest's buffer is
  // known to be large enough, so the guest never gets half a record.
  uint8_t record[PARTITION_INFO_SIZE] = {};
  uint32_t size = 0;
  if (code == IOCTL_DISK_GET_PARTITION_INFO) {
    size = PARTITION_INFO_SIZE;
    struct stat st;
    const int fd = w32_handle_fd(xbox_handle_lookup(handle));
    // The partition is as long as the host file behind the handle, or 0 if there is no descriptor
    // or its size cannot be read. The starting offset in the first 8 bytes stays 0.
    const uint64_t length = fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    memcpy(record + 8, &length, 8);
    record[20] = 1;  // partition number
    record[24] = 6;  // type
    record[25] = 1;  // boot indicator
    record[26] = 1;  // recognised
  } else if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY) {
    size = GEOMETRY_SIZE;
    // The product describes the disk: 1216 cylinders of 255 tracks, 63 sectors and 512 bytes make
    // 10,001,940,480 bytes, about 10 GB.
    const uint32_t words[6] = {1216, 0, 11, 255, 63, 512};  // cylinders (64-bit), media, tracks, sectors, bytes
    memcpy(record, words, sizeof(words));
  } else {
    if (s_ioctl_budget.take()) vxm_log("  [FILE] NtDeviceIoControlFile(0x%X) - unhandled\n", code);
    // Unknown codes are refused before the output buffer is considered, so they answer not
    // supported even when no buffer was given.
    g_regs.eax = answer(iosb, XBOX_STATUS_NOT_SUPPORTED);
    return;
  }
  // The length must cover the full record: a 24-byte buffer is enough for the geometry but not for
  // the 32-byte partition record.
  if (!out || out_length < size) {
    g_regs.eax = answer(iosb, XBOX_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  memcpy(xbox_host(out), record, size);
  put_iosb(iosb, XBOX_STATUS_SUCCESS, size);
  g_regs.eax = XBOX_STATUS_SUCCESS;
}

// ---- Symbolic link objects ---------------------------------------------------------

// Every link object stands for the DVD device.
void xbox_bridge_NtOpenSymbolicLinkObject(void) {
  const uint32_t out = xbox_arg(0);
  if (!usable("NtOpenSymbolicLinkObject", out, 4)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // The object's name is not looked at, and a null output address still answers success.
  if (out) guest_write32(out, XBOX_HANDLE_SYMLINK);
  g_regs.eax = XBOX_STATUS_SUCCESS;
}

void xbox_bridge_NtQuerySymbolicLinkObject(void) {
  const uint32_t target = xbox_arg(1), returned = xbox_arg(2);
  const char* name = "NtQuerySymbolicLinkObject";
  if (!usable(name, target, 8) || !usable(name, returned, 4)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // Written before the size test, so a guest whose buffer is too small still learns the length of
  // the target.
  if (returned) guest_write32(returned, LINK_TARGET_LENGTH);
  const uint32_t characters = target ? guest_read32(target + 4) : 0;
  const uint16_t maximum = target ? guest_read16(target + 2) : 0;
  // Strictly greater, because the NUL is copied too: a maximum of 15 is enough and 14 is not. A
  // missing target leaves both values at 0 and ends in the too-small answer.
  if (characters && maximum > LINK_TARGET_LENGTH) {
    if (!xbox_warn_unmapped(name, characters, LINK_TARGET_LENGTH + 1)) {
      g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
      return;
    }
    memcpy(xbox_host(characters), "\\Device\\CdRom0", LINK_TARGET_LENGTH + 1);
    // The guest string's length leaves out the NUL, so 15 bytes are copied but 14 are recorded.
    guest_write16(target, LINK_TARGET_LENGTH);
    g_regs.eax = XBOX_STATUS_SUCCESS;
    return;
  }
  if (target && s_link_budget.take())
    vxm_log("  [KERNEL] NtQuerySymbolicLinkObject: buffer 0x%08X max=%u cannot hold %u bytes; returning "
            "STATUS_BUFFER_TOO_SMALL\n",
            characters, maximum, LINK_TARGET_LENGTH + 1);
  g_regs.eax = XBOX_STATUS_BUFFER_TOO_SMALL;
}
