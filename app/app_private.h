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

// Calls line() for each line of a text file (without end of line), one at a
// time so that a huge file costs no memory. Lines longer than max_len or
// holding a NUL byte come as empty text, so no reader takes them. false when
// the file cannot be opened.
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

// Milliseconds of the input clock (SDL's, unless a test replaced it).
uint64_t app_now_ms();
