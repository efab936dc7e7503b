// Shared between the path, mods and file units of the kernel only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// The folders after xbox_path_init (which these run when nothing did yet).
const char* xbox_game_folder(void);
const char* xbox_data_folder(void);

// Resolves "." and ".." of a relative path with "/" separators in place and
// drops empty components; false when ".." climbs above the start.
bool xbox_path_normalise(char* path);
// True when the host path, with every symbolic link resolved, lies in the
// game folder or the data folder. A dangling link counts as outside.
bool xbox_path_within_roots(const char* host);
bool xbox_path_is_regular(const char* host);

// Reads "mods-cache.txt" back into the list, dropping lines whose mod file
// is gone (the game's own file is copied back over the cached copy).
void xbox_mods_reconcile(void);

// Forget the folders, links, partition flags, the mods answer and list: a
// fresh start for tests. Only while no guest thread runs.
void xbox_paths_reset(void);
void xbox_mods_reset(void);

// Record fields from a host stat: 100-ns time since 1601, attributes,
// allocation size.
uint64_t xbox_file_time(int64_t seconds);
uint32_t xbox_file_attributes(const struct stat& st);
int64_t xbox_allocation_size(int64_t size);

// Guest text for a log line: at most `size` - 1 bytes, controls escaped.
void xbox_clip_text(const char* text, char* out, size_t size);
