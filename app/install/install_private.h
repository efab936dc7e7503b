// Shared inside the install module only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/install/install.h"

namespace install {

constexpr size_t PATH_CAP = 4096;
constexpr size_t COPY_CHUNK = 1u << 20;

struct State {
  char error[1024];
  VxmInstallProgress progress;
  void* progress_ctx;
  std::atomic<bool> cancel;
  std::atomic<pid_t> child;  // running unpacker, 0 when none
};
extern State g_state;

// Formats the error text, prints it on standard error with a line feed, and
// returns -1 so failures read `return fail(...)`.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool has_error();
void clear_error();
void report_progress(uint64_t done, uint64_t total);

// Filesystem helpers. None of them follows a link it did not start from.
bool is_dir(const std::string& path);             // a folder, links followed
bool is_regular(const std::string& path);         // a regular file, links followed
bool is_regular_nofollow(const std::string& path);
bool has_default_xbe(const std::string& folder);  // a regular "default.xbe"
// Creates `path` with its parents ("/" and "\" both separate). Fails with the
// folder message in the error text.
int make_dirs(const std::string& path);
// Removes a link itself, or a folder with everything in it. Absent is fine.
// Returns false when something could not be removed.
bool remove_tree(const std::string& path);
// Extension after the last "." of the last component, lower-cased, with dot.
std::string extension(const std::string& path);
std::string parent_of(const std::string& path);
// Writes `text` into `path` through a temporary name renamed over it.
bool write_file_atomic(const std::string& path, const std::string& text);
// Reads the first line (cut at CR or LF); false when unreadable or not a
// regular file.
bool read_first_line(const std::string& path, std::string* line);

// Marks the install's own working folders (staging, unpack).
constexpr char WORK_MARKER[] = ".vxm-work";
// Makes a working folder at `want`, or beside it under a unique name when
// something not the install's own is there; *got is the folder made.
int claim_folder(const std::string& want, std::string* got);

// Copies a disc image into `target`: "/proc/self/fd/N" duplicates N.
int xiso_copy(const std::string& image, const std::string& target);

// Unpacks an archive into `folder` with bsdtar, 7z or 7za.
int unpack_archive(const std::string& archive, const std::string& folder);

struct ChildOptions {
  std::string* first_line = nullptr;  // receives the first line of standard output
  size_t line_cap = 0;                // at most this many bytes of it are kept
  bool quiet = false;                 // standard error to /dev/null
  bool stdout_to_stderr = false;      // keeps a caller's own standard output clean
  const char* unset_env = nullptr;    // removed from the child's environment
  bool as_unpacker = false;           // published in g_state.child for cancel
  bool* not_run = nullptr;            // set when the program could not be started at all
  std::string* error_line = nullptr;  // first non-empty line of standard error (still shown), line_cap bytes
};
// Runs argv[0] (searched in PATH unless it holds a "/") with an argument
// vector, never through a shell; standard input is /dev/null. Returns the
// wait status, or -1 when the child could not be created. A child that cannot
// execute exits with status 127 (and sets *not_run).
int run_child(const char* const* argv, const ChildOptions& opt);

}  // namespace install
