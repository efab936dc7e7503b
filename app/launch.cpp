// The launch handler and the hand-back: the program that stands for another
// executable of the disc replaces this process, with the launch data page in
// "launch-page.bin" in the save folder and the folders and window in the
// environment.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/launch.h"
#include "app/launch_private.h"
#include "d3d/front/dsound/d3d_dsound.h"
#include "kernel/services.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"

namespace {

// Starts another program in place of this one with execve. vxm_launch_init fills the shared state
// s and installs vxm_launch_image as the kernel's hook, so it has to run before a launch: the page
// file's path and the passed variables are built from s. vxm_launch_image turns the guest path
// into a program beside this executable, writes the page, builds a new environment and execs. If
// an arcade program is missing or the GPU cannot draw it, hand_back_from rewrites the page and
// goes through vxm_launch_image again, this time for the game.
constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t PATH_FIELD = 8;  // the launch path inside the page
constexpr uint32_t PATH_BYTES = 520;
constexpr char HAND_BACK_PATH[] = "\\Device\\CdRom0;default.xbe";
constexpr char NOT_INSTALLED[] = "The arcade Orrivane is not installed";
constexpr char NO_GPU[] = "The arcade cannot run on this GPU";

// Three states, so that read_page tries the file once and a failed attempt is remembered too.
enum PageState { PAGE_NOT_TRIED, PAGE_ABSENT, PAGE_PRESENT };

struct LaunchState {
  char game_dir[VXM_PATH_MAX] = {};
  char save_dir[VXM_PATH_MAX] = {};
  int32_t width = 0;  // 0: not known yet
  int32_t height = 0;
  int32_t mode = 0;
  int32_t arcade = 0;
  // Indexed by descriptor number. Numbers from 1024 up do not fit, so they are not recorded and do
  // not pass on.
  uint8_t inherited[1024] = {};
  bool fds_recorded = false;
  uint8_t page[PAGE_SIZE] = {};
  PageState page_state = PAGE_NOT_TRIED;
  // Kept apart from page, so a hand-back can rewrite the path without altering the page this
  // program received.
  uint8_t back[PAGE_SIZE] = {};
};
LaunchState s;
// The notice a hand-back passes to the restarted game.
char s_notice[512];

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

void read_page() {
  if (s.page_state != PAGE_NOT_TRIED) return;
  // Set before the first attempt, so each early return below leaves the page absent.
  s.page_state = PAGE_ABSENT;
  const char* path = getenv("RECOMP_LAUNCH_PAGE");
  if (!path || !*path) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The extra byte exposes a file that is too long: 5000 bytes stop at 4097 and fail the size
  // check, and so does a short file of 4000.
  uint8_t buffer[PAGE_SIZE + 1];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buffer) break;
  }
  close(fd);
  if (got != PAGE_SIZE) return;
  memcpy(s.page, buffer, PAGE_SIZE);
  s.page_state = PAGE_PRESENT;
}

// Calls fd(n) for each descriptor number listed, skipping the listing's own.
template <typename F>
void for_each_open_fd(F fd_seen) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) dir = opendir("/dev/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    long n = strtol(e->d_name, &end, 10);
    // "." and ".." yield no digits and drop out here. The listing's own descriptor is closed
    // below, so it must not be recorded.
    if (end == e->d_name || *end != '\0' || n < 0 || n == own) continue;
    fd_seen(static_cast<int>(n));
  }
  closedir(dir);
}

bool executable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// The name after the last ';' or '\'.
const char* launch_name(const char* path) {
  const char* name = path;
  // "\Device\CdRom0;default.xbe" gives "default.xbe"; a path that ends in a separator gives an
  // empty name.
  for (const char* p = path; *p; ++p)
    if (*p == ';' || *p == '\\') name = p + 1;
  return name;
}

// "" when the page file was written.
bool write_page(const void* page, uint32_t length, char* file, size_t size) {
  // Filled in before anything can fail, because the caller logs the name on failure.
  snprintf(file, size, "%s/launch-page.bin", s.save_dir);
  // The kernel hands over one page; more would read past the caller's buffer.
  if (length > PAGE_SIZE) length = PAGE_SIZE;
  static const uint8_t zeros[PAGE_SIZE] = {};
  // A null page is written as zeros of the given length.
  const uint8_t* bytes = page ? static_cast<const uint8_t*>(page) : zeros;
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write may take only part of the data, so the loop goes on from what was stored.
    done += static_cast<size_t>(n);
  }
  // close comes first so that it runs in either case, and its result counts because some file
  // systems report a failed write only there.
  return close(fd) == 0 && done == length;
}

void parse_window_env() {
  if (s.width != 0) return;
  int w = 0, h = 0, m = 0;
  const char* text = getenv("VXM_LAUNCH_WINDOW");
  // "1920 1080 1" gives 1920 x 1080 in mode 1. Fewer than three numbers, or a size that is not
  // positive, falls to the defaults.
  if (text && sscanf(text, "%d %d %d", &w, &h, &m) == 3 && w > 0 && h > 0) {
    s.width = w;
    s.height = h;
    s.mode = m;
  } else {
    s.width = 1280;
    s.height = 960;
    s.mode = 0;
  }
}

void hand_back_from(const void* page, uint32_t length, const char* notice);

}  // namespace

bool launch_sibling_path(const char* name, char* out, size_t size) {
  char exe[VXM_PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  // snprintf returns the length it needed, so a result of size or more means the path was cut.
  if (!name) return snprintf(out, size, "%s", exe) < static_cast<int>(size);
  char* slash = strrchr(exe, '/');
  if (!slash) return false;
  // Cuts after the slash: "/opt/x/Vexmoor" leaves "/opt/x/", to which name is appended.
  slash[1] = '\0';
  return snprintf(out, size, "%s%s", exe, name) < static_cast<int>(size);
}

void launch_cloexec_except(const uint8_t* keep) {
  for_each_open_fd([keep](int fd) {
    // The range test must come before the lookup, as keep has 1024 entries; higher numbers are
    // marked.
    if (fd <= 2 || (fd < 1024 && keep[fd])) return;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  });
}

void launch_reset_signals() {
  // An ignored signal stays ignored across execve, and the signal mask is carried over too.
  // Without the final unblock the next program would start with its signals blocked.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signal(sig, SIG_IGN);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

const char* launch_game_dir() { return s.game_dir; }
const char* launch_save_dir() { return s.save_dir; }

void vxm_default_save_dir(char* buffer, size_t size) {
  const char* dir = getenv("VXM_SAVE_DIR");
  if (dir && *dir) return copy_text(buffer, size, dir);
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    snprintf(buffer, size, "%s/Vexmoor", xdg);
    return;
  }
  const char* home = getenv("HOME");
  snprintf(buffer, size, "%s/.local/share/Vexmoor", home && *home ? home : ".");
}

void vxm_launch_log_to_file(const char* folder, const char* name) {
  if (getenv("VXM_TEST_HIDDEN") || !folder || !*folder) return;
  struct stat st;
  if (isatty(STDOUT_FILENO) || (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))) return;
  // The result is not checked: an existing folder is fine, and a folder that could not be made
  // shows up as a failed open.
  mkdir(folder, 0755);
  char path[VXM_PATH_MAX + 104];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  // Opened before anything is swapped, so a failure leaves both streams alone.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Text still buffered goes to the old destination before the descriptors change.
  fflush(stdout);
  fflush(stderr);
  if (dup2(fd, STDOUT_FILENO) >= 0) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    // Finished lines reach the file without waiting for a full buffer; execve would discard what
    // stdio still holds.
    setvbuf(stdout, nullptr, _IOLBF, 0);
  }
  close(fd);
}

void vxm_launch_set_arcade(int32_t on) { s.arcade = on; }

void vxm_launch_record_fds(void) {
  s.fds_recorded = true;
  for_each_open_fd([](int fd) {
    if (fd >= 3 && fd < 1024) s.inherited[fd] = 1;
  });
}

int launch_inherited(int fd) { return fd >= 0 && fd < 1024 && s.inherited[fd]; }

void vxm_launch_init(const char* game_dir, const char* save_dir, int32_t width, int32_t height,
                     int32_t mode) {
  copy_text(s.game_dir, sizeof s.game_dir, game_dir);
  copy_text(s.save_dir, sizeof s.save_dir, save_dir);
  s.width = width;
  s.height = height;
  s.mode = mode;
  if (!s.fds_recorded) vxm_launch_record_fds();
  xbox_LaunchImageHook = vxm_launch_image;
  // Read early, since a launch from here truncates launch-page.bin in the save folder, which can
  // be the same file.
  read_page();
}

const uint8_t* vxm_launch_page(void) {
  read_page();
  return s.page_state == PAGE_PRESENT ? s.page : nullptr;
}

int32_t vxm_launch_window_w(void) {
  parse_window_env();
  return s.width;
}
int32_t vxm_launch_window_h(void) {
  parse_window_env();
  return s.height;
}
int32_t vxm_launch_fullscreen(void) {
  parse_window_env();
  return s.mode;
}

void vxm_launch_image(const char* path, const void* page, uint32_t length) {
  if (!path) path = "";
  const char* name = launch_name(path);
  if (s.arcade && !*name) name = "default.xbe";
  const bool game = strcasecmp(name, "default.xbe") == 0;
  const bool first = strcasecmp(name, "Selmarch.xbe") == 0;
  const bool second = strcasecmp(name, "Quorvane.xbe") == 0;
  char program[VXM_PATH_MAX];
  bool found = false;
  if (game || first || second) {
    found = launch_sibling_path(game ? "Vexmoor" : first ? "Selmarch" : "Quorvane", program,
                                sizeof program) &&
            executable(program);
    // Quorvane stands in when the Selmarch program is missing.
    if (!found && first)
      found = launch_sibling_path("Quorvane", program, sizeof program) && executable(program);
  }
  if (!found) {
    const bool arcade_name = first || second;
    // The arcade programs log the launch path as the guest gave it.
    if (!arcade_name || s.arcade) vxm_log("[LAUNCH] no program for %s\n", s.arcade ? path : name);
    // This comes back into vxm_launch_image with "default.xbe", so game is true there and the
    // recursion ends after one level.
    if (!game && !s.arcade) hand_back_from(page, length, NOT_INSTALLED);
    return;
  }
  if (!game && !s.arcade) {
    const char* missing = nv2a_vk_missing_draw_features();
    const char* test = getenv("VXM_TEST_ARCADE_NO_GPU");
    if (test && strcmp(test, "1") == 0) missing = "geometryShader (VXM_TEST_ARCADE_NO_GPU)";
    if (missing && *missing) {
      vxm_log("[LAUNCH] the arcade's renderer needs what this GPU lacks: %s\n", missing);
      hand_back_from(page, length, NO_GPU);
      return;
    }
  }
  char file[VXM_PATH_MAX + 32];
  // Done after the checks above, so a refused launch leaves an earlier page file untouched.
  if (!write_page(page, length, file, sizeof file)) {
    vxm_log("[LAUNCH] cannot write %s\n", file);
    return;
  }
  int w = s.width, h = s.height;
  // A negative mode keeps the stored window; a size that is not positive updates the mode alone.
  int mode = nv2a_window_mode(&w, &h);
  if (mode >= 0) {
    s.mode = mode;
    if (w > 0 && h > 0) {
      s.width = w;
      s.height = h;
    }
  }
  char window[64];
  snprintf(window, sizeof window, "%d %d %d", s.width, s.height, s.mode);
  // The hand-over's variables go into the next program's own environment,
  // never into this one's: other threads read it until the exec, and setenv
  // may free what they are reading. (Plain buffers: no library template
  // instances in this object that other objects could pull it in for.)
  static char vars[6][VXM_PATH_MAX + 64];
  // Four variables are always set, the audio output and the notice only when present, which fills
  // at most the six slots.
  int nvars = 0;
  snprintf(vars[nvars++], sizeof vars[0], "RECOMP_LAUNCH_PAGE=%s", file);
  snprintf(vars[nvars++], sizeof vars[0], "VXM_GAME_DIR=%s", s.game_dir);
  snprintf(vars[nvars++], sizeof vars[0], "VXM_SAVE_DIR=%s", s.save_dir);
  snprintf(vars[nvars++], sizeof vars[0], "VXM_LAUNCH_WINDOW=%s", window);
  // The audio output setting follows into the next program.
  if (const int32_t output = vxm_audio_output(); output >= 0)
    snprintf(vars[nvars++], sizeof vars[0], "VXM_AUDIO_OUTPUT=%d", output);
  if (s_notice[0]) snprintf(vars[nvars++], sizeof vars[0], "VXM_NOTICE=%s", s_notice);
  size_t count = 0;
  for (char** e = environ; e && *e; ++e) ++count;
  // Room for the case where no variable is replaced, plus the null that ends the list, which
  // calloc supplies.
  char** envp = static_cast<char**>(calloc(count + nvars + 1, sizeof(char*)));
  if (!envp) {
    vxm_log("[LAUNCH] could not start %s\n", program);
    return;
  }
  size_t n = 0;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    // The length includes the '=', so "VXM_SAVE_DIR=" does not match a longer name such as
    // "VXM_SAVE_DIR2=".
    const size_t len = eq ? static_cast<size_t>(eq - *e) + 1 : strlen(*e);
    bool replaced = false;
    for (int i = 0; i < nvars && !replaced; ++i) replaced = strncmp(vars[i], *e, len) == 0;
    if (!replaced) envp[n++] = *e;
  }
  for (int i = 0; i < nvars; ++i) envp[n++] = vars[i];
  vxm_log("[LAUNCH] %s: starting %s (window %s)\n", path, program, window);
  // Left until the last early return is past, because neither this nor the signal change is undone
  // if execve fails.
  launch_cloexec_except(s.inherited);
  launch_reset_signals();
  char* const argv[] = {program, nullptr};
  execve(program, argv, envp);
  // Reached only when execve failed; on success this process image no longer exists.
  free(envp);
  vxm_log("[LAUNCH] could not start %s\n", program);
}

void vxm_launch_hand_back(const char* notice) { hand_back_from(vxm_launch_page(), PAGE_SIZE, notice); }

namespace {

// The game gets back the page it handed over when its own launch fails, so
// its launch data survives the restart; otherwise the page this program got.
void hand_back_from(const void* page, uint32_t length, const char* notice) {
  if (!notice) notice = "";
  if (!page) length = 0;
  if (length > PAGE_SIZE) length = PAGE_SIZE;
  // memmove allows for a page that already lies in s.back.
  if (length) memmove(s.back, page, length);
  memset(s.back + length, 0, PAGE_SIZE - length);
  // Clears bytes 8 to 527 first, so no tail of a longer path remains and the copy, made without
  // its terminator, ends in a zero.
  memset(s.back + PATH_FIELD, 0, PATH_BYTES);
  memcpy(s.back + PATH_FIELD, HAND_BACK_PATH, sizeof HAND_BACK_PATH - 1);
  vxm_log("[LAUNCH] back to the game: %s\n", notice);
  // Must be set before the launch, which passes it on as VXM_NOTICE; text beyond 511 bytes is cut.
  snprintf(s_notice, sizeof s_notice, "%s", notice);
  vxm_launch_image(HAND_BACK_PATH, s.back, PAGE_SIZE);
}

}  // namespace
