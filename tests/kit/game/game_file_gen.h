// Test kit: synthetic game files made from the published layouts, written
// apart from the readers so that a test of a reader is not circular: AFS
// archives, XPR0 sprite sheets with swizzled 8-bit textures, and voice banks
// with their own IMA ADPCM encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

void put_le16(std::vector<uint8_t>& b, size_t at, uint16_t v);
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint32_t get_le32(const std::vector<uint8_t>& b, size_t at);

// ---- AFS archives ------------------------------------------------------------------

struct AfsMember {
  std::string name;  // its 32-byte field: cut at 32 bytes, unterminated when exactly 32
  std::vector<uint8_t> data;
};

// Where the pieces of a built archive lie.
struct AfsLayout {
  size_t directory = 0;               // offset of the name directory
  std::vector<size_t> member_offset;  // per member, in member order
};

// Count, member table, directory pair, 48-byte names, then the members.
// `count` other than -1 is written in place of the member count.
std::vector<uint8_t> afs_build(const std::vector<AfsMember>& members, AfsLayout* layout = nullptr,
                               int64_t count = -1);

// A large archive on disk, sparse: `members` members of `member_size` zero
// bytes `stride` apart (names "m0", "m1", ...), the last byte of each member
// set to its number. False when the file cannot be written.
bool afs_write_sparse(const std::string& path, uint32_t members, uint64_t stride, uint32_t member_size);

// ---- XPR0 sprite sheets --------------------------------------------------------------

struct XprTexture {
  uint32_t log_width = 0, log_height = 0;
  std::vector<uint8_t> indexes;   // width x height, rows top to bottom (linear)
  std::vector<uint32_t> palette;  // 256 A8R8G8B8 colours; empty: no palette header
  uint32_t format = 0x0B;
};
struct XprSprite {
  float left, top, right, bottom;
  uint32_t texture;
};
struct XprSheet {
  std::vector<uint8_t> bytes;
  uint32_t data_offset = 0;                // H
  std::vector<uint32_t> texture_header;    // offset of each texture's header
  std::vector<uint32_t> palette_header;    // 0 for a texture without one
};

// Header, sprite table, resource headers, data area; the texels placed in
// the console's swizzled order.
XprSheet xpr_build(const std::vector<XprSprite>& sprites, const std::vector<XprTexture>& textures);

// Byte index of texel (x, y) in the swizzled order: from the lowest bit
// level up, an x bit while the width has one, then a y bit while the height
// has one.
uint32_t swizzle_index(uint32_t width, uint32_t height, uint32_t x, uint32_t y);

// ---- Voice banks ---------------------------------------------------------------------

// IMA ADPCM, 36-byte mono blocks of 64 samples: the block's first sample in
// the header, 63 codes chosen greedily (nearest decoded sample), the 64th code
// 0; the step index carries over from block to block.
std::vector<uint8_t> ima_encode(const std::vector<int16_t>& pcm);

struct VoiceRecord {
  std::vector<uint8_t> data;  // ADPCM blocks
  uint32_t rate = 22050;
  uint16_t format = 0x0069;
  uint16_t channels = 1;
  int64_t length = -1;  // written in place of data.size() when not -1
};

// Line count, record offsets, then each record (48-byte header and data).
std::vector<uint8_t> voice_bank_build(const std::vector<VoiceRecord>& lines);

}  // namespace testkit
