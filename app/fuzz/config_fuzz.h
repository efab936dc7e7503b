// Shared by the configuration-file fuzz targets: a private configuration
// folder and the load, save, load again property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Makes a temporary folder, points VXM_CONFIG_DIR at it and removes it at exit.
void config_fuzz_setup();
// Writes the input as the folder's file `name`; returns its path.
std::string config_fuzz_write(const char* name, const uint8_t* data, size_t size);
[[noreturn]] void config_fuzz_fault(const char* what);

// Writes the input as the file `name`, then loads, saves, loads and saves
// again. `load` reads the file and returns every field of what it read, as
// text. The second save must be byte-identical to the first, and the second
// load must give the fields of the first.
void config_fuzz_round_trip(const char* name, const uint8_t* data, size_t size,
                            const std::function<std::string()>& load,
                            const std::function<int32_t()>& save);
