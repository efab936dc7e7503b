// Test kit: writes images of the console's disc file system from a folder
// tree, with the file system at any byte offset (base). The layout it returns
// lets tests damage an image on purpose.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace testkit {

// The five bases real images use, in the order a reader tries them.
inline constexpr uint64_t XISO_BASES[] = {0, 0xFD90, 0x30600, 0xFD90000, 0x18300000};

struct XisoLayout {
  uint64_t base = 0;
  uint64_t volume_offset = 0;                 // byte offset of the volume descriptor
  std::map<std::string, uint64_t> entry;      // "a/b" -> byte offset of its folder-list entry
  std::map<std::string, uint32_t> dir_sector; // "" (root), "a" -> its folder list's sector
  std::map<std::string, uint64_t> data;       // file "a/b" -> byte offset of its contents
};

// Images the regular files and folders under `root` (links are refused) into
// `image`. The file is sparse below the base. Returns false with *err set.
bool xiso_write(const std::string& root, const std::string& image, uint64_t base,
                XisoLayout* layout = nullptr, std::string* err = nullptr);

}  // namespace testkit
