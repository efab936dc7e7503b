// Shared inside the app library only: the configuration folder, the file
// rewrite, the text helpers of the two readers and the input clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// "<config folder>/<name>" into buffer (VXM_CONFIG_PATH_MAX bytes); -1 and an
// empty text when it does not fit.
int32_t app_config_path(char* buffer, const char* name, int32_t create);

// Writes content to "<path>.<n>.tmp", syncs it and renames it over path. On
// failure the temporary file is removed, "<tag>: cannot write <path>..." is
// printed and -1 returned.
int32_t app_write_file(const char* path, const std::string& content, const char* tag);

// The first 1 MiB of a configuration file into text. false when it cannot
// be opened; anything but a regular file (a FIFO, a link to a device) is
// reported and taken as missing, without blocking.
bool app_read_config(const char* path, std::string* text);

// Calls line() for each line of text (without end of line). Lines longer
// than max_len or holding a NUL byte come as empty text, so no reader takes
// them.
void app_each_line(const std::string& text, size_t max_len,
                   const std::function<void(const std::string&)>& line);
// app_read_config, then app_each_line; false when the file was not read.
bool app_read_lines(const char* path, size_t max_len,
                    const std::function<void(const std::string&)>& line);

// "key = value" with optional blanks around both; the key stops at "=" or a
// blank, the value runs to the end of line or a carriage return. false when
// the line has another form or a part is empty or too long.
bool app_split_line(std::string_view line, size_t max_key, size_t max_value, std::string* key,
                    std::string* value);

// Base-10 integer with optional leading blanks and sign; text after it is
// ignored. false when there is no number or it does not fit 32 bits.
bool app_parse_int(const char* text, int32_t* out);

bool app_iequal(std::string_view a, std::string_view b);
bool app_istarts(std::string_view text, std::string_view prefix);

// Milliseconds of the input clock (the monotonic clock, unless a test
// replaced it).
uint64_t app_now_ms();
