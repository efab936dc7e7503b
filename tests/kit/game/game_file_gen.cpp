// Test kit: synthetic game files.
#include "tests/kit/game/game_file_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testkit {

// Grows b with zero bytes when the field ends past it and never shrinks it, so builders can write
// past the end to append.
void put_le16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}

// Low half first, each half through put_le16, so this too extends b when needed.
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put_le16(b, at, uint16_t(v));
  put_le16(b, at + 2, uint16_t(v >> 16));
}

// Unlike the writers this does not grow b: at + 4 must lie within it.
uint32_t get_le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

namespace {

// The archive's head: magic, count, member table, directory pair, names.
std::vector<uint8_t> afs_head(const std::vector<std::string>& names, const std::vector<uint64_t>& offsets,
                              const std::vector<uint32_t>& sizes, size_t directory) {
  // Sized up front and zeroed, so the unused tail of every 48-byte name entry reads as 0.
  std::vector<uint8_t> b(directory + 48 * names.size(), 0);
  // Four bytes are copied from a three-letter literal: its terminator is the fourth byte of the
  // magic.
  memcpy(b.data(), "AFS", 4);
  put_le32(b, 4, uint32_t(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    put_le32(b, 8 + 8 * i, uint32_t(offsets[i]));
    put_le32(b, 12 + 8 * i, sizes[i]);
    memcpy(b.data() + directory + 48 * i, names[i].data(), names[i].size() < 32 ? names[i].size() : 32);
  }
  // The directory pair sits in the slot right after the last member's. With two members the table
  // fills 8 to 23, the pair 24 to 31, and the names start at 32.
  put_le32(b, 8 + 8 * names.size(), uint32_t(directory));
  put_le32(b, 12 + 8 * names.size(), uint32_t(48 * names.size()));
  return b;
}

}  // namespace

std::vector<uint8_t> afs_build(const std::vector<AfsMember>& members, AfsLayout* layout, int64_t count) {
  std::vector<std::string> names;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sizes;
  // One slot more than there are members, for the directory pair.
  const size_t directory = 8 + 8 * (members.size() + 1);
  size_t at = directory + 48 * members.size();
  for (const AfsMember& m : members) {
    // Each member starts on a 16-byte boundary. With two members the names end at 128, so the
    // first starts there; if it holds 5 bytes, the next moves from 133 up to 144. An empty member
    // gets the same offset as the one after it.
    at = (at + 15) & ~size_t(15);
    names.push_back(m.name);
    offsets.push_back(at);
    sizes.push_back(uint32_t(m.data.size()));
    at += m.data.size();
  }
  std::vector<uint8_t> b = afs_head(names, offsets, sizes, directory);
  b.resize(at, 0);
  for (size_t i = 0; i < members.size(); ++i)
    if (!members[i].data.empty()) memcpy(b.data() + offsets[i], members[i].data.data(), members[i].data.size());
  // Patched last, so a false count leaves the table, names and data of the real members as they
  // were.
  if (count != -1) put_le32(b, 4, uint32_t(count));
  if (layout) *layout = AfsLayout{directory, std::vector<size_t>(offsets.begin(), offsets.end())};
  return b;
}

// The head must fit in the first stride, as member 0 starts at one stride, and the offsets must
// fit the table's 32-bit fields. member_size must be at least 1, since the mark goes into the last
// byte.
bool afs_write_sparse(const std::string& path, uint32_t members, uint64_t stride, uint32_t member_size) {
  std::vector<std::string> names;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < members; ++i) {
    names.push_back("m" + std::to_string(i));
    offsets.push_back(stride * (i + 1));
    sizes.push_back(member_size);
  }
  const std::vector<uint8_t> head = afs_head(names, offsets, sizes, 8 + 8 * (members + 1));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size());
  for (uint32_t i = 0; ok && i < members; ++i) {
    const uint8_t mark = uint8_t(i);
    // Only this byte of a member is written; the bytes skipped over read back as zero. The mark is
    // the number's low 8 bits, so member 300 carries 44.
    ok = pwrite(fd, &mark, 1, off_t(offsets[i] + member_size - 1)) == 1;
  }
  // Extends the file over the zeros behind the last mark. Three members at stride 0x1000 start at
  // 0x1000, 0x2000 and 0x3000, and the file ends at 0x4000.
  ok = ok && ftruncate(fd, off_t(stride * (members + 1))) == 0;
  // close comes first in the test so that the descriptor is released even when a write has failed.
  return close(fd) == 0 && ok;
}

// Both sizes must be powers of two for the indexes to fill the texture without gaps. In an 8 x 2
// texture, texel (5, 1) gives x bit 1, y bit 1, then x bits 0 and 1 alone: binary 1011, index 11.
uint32_t swizzle_index(uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  uint32_t index = 0, out_bit = 0;
  for (uint32_t level = 0; (1u << level) < width || (1u << level) < height; ++level) {
    if ((1u << level) < width) index |= ((x >> level) & 1) << out_bit++;
    if ((1u << level) < height) index |= ((y >> level) & 1) << out_bit++;
  }
  return index;
}

// Works in two passes: the sizes of all headers are added up first, because the data area's start
// must be known before any texel is placed; then each texture fills its header and appends its
// texels and palette at the end of the bytes.
XprSheet xpr_build(const std::vector<XprSprite>& sprites, const std::vector<XprTexture>& textures) {
  XprSheet sheet;
  const uint32_t table = uint32_t(24 * sprites.size());
  uint32_t headers = 20 + table;
  for (const XprTexture& t : textures) headers += t.palette.empty() ? 20 : 32;
  // Rounded up to 64. One sprite and one texture with a palette need 20 + 24 + 32 = 76 bytes, so
  // the data starts at 128.
  sheet.data_offset = (headers + 63) & ~63u;
  std::vector<uint8_t>& b = sheet.bytes;
  b.assign(sheet.data_offset, 0);
  memcpy(b.data(), "XPR0", 4);
  put_le32(b, 8, sheet.data_offset);
  put_le32(b, 16, table);
  for (size_t i = 0; i < sprites.size(); ++i) {
    const float rect[4] = {sprites[i].left, sprites[i].top, sprites[i].right, sprites[i].bottom};
    // The rectangle takes 16 bytes and the texture number 4; the last 4 bytes of the 24-byte
    // record stay 0.
    memcpy(b.data() + 20 + 24 * i, rect, 16);
    put_le32(b, 20 + 24 * i + 16, sprites[i].texture);
  }
  uint32_t header = 20 + table;
  for (const XprTexture& t : textures) {
    const uint32_t w = 1u << t.log_width, h = 1u << t.log_height;
    // Data offsets in the headers count from the data area, not from the start of the file.
    uint32_t data = uint32_t(b.size()) - sheet.data_offset;
    // Room for one byte per texel; t.indexes must hold w * h entries, as the loop reads them all.
    b.resize(b.size() + size_t(w) * h, 0);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        b[sheet.data_offset + data + swizzle_index(w, h, x, y)] = t.indexes[size_t(y) * w + x];
    sheet.texture_header.push_back(header);
    put_le32(b, header, 0x00040001);
    put_le32(b, header + 4, data);
    // The size is stored as its two logarithms. A 16 x 8 texture of format 0x0B gives 0x03410B29.
    put_le32(b, header + 12, t.format << 8 | t.log_width << 20 | t.log_height << 24 | 0x00010029);
    header += 20;
    if (t.palette.empty()) {
      // The 0 keeps palette_header in step with the textures, so one number indexes both lists.
      sheet.palette_header.push_back(0);
      continue;
    }
    data = uint32_t(b.size()) - sheet.data_offset;
    for (uint32_t c : t.palette) {
      // Writing at the current end appends four bytes per colour, right behind this texture's
      // texels.
      const size_t at = b.size();
      put_le32(b, at, c);
    }
    sheet.palette_header.push_back(header);
    put_le32(b, header, 0x00030001);
    put_le32(b, header + 4, data);
    header += 12;
  }
  return sheet;
}

namespace {

// The published IMA ADPCM tables, kept here apart from the decoder under test.
const int kSteps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                        25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                        88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                        307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                        1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                        3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                        12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const int kIndexMove[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// The decoder's state, run by the encoder too, so that each choice starts from the value a decoder
// would really have and errors do not build up.
struct Predictor {
  int sample, index;
  // The sample code c decodes to from this state.
  int after(int c) const {
    // The difference is an eighth of the step plus the whole, half and quarter that bits 2, 1 and
    // 0 select; bit 3 is the sign. At step 7, code 7 moves the sample by 0 + 7 + 3 + 1 = 11.
    const int step = kSteps[index];
    int diff = step >> 3;
    if (c & 4) diff += step;
    if (c & 2) diff += step >> 1;
    if (c & 1) diff += step >> 2;
    const int s = (c & 8) ? sample - diff : sample + diff;
    return s < -32768 ? -32768 : s > 32767 ? 32767 : s;
  }
  void take(int c) {
    // The sample must be taken before the index moves, as after() reads the step from the old
    // index.
    sample = after(c);
    index += kIndexMove[c];
    index = index < 0 ? 0 : index > 88 ? 88 : index;
  }
};

}  // namespace

std::vector<uint8_t> ima_encode(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  int index = 0;
  // Only whole blocks are encoded: 100 samples give one block, and the last 36 samples are
  // dropped.
  for (size_t first = 0; first + 64 <= pcm.size(); first += 64) {
    std::vector<uint8_t> block(36, 0);
    put_le16(block, 0, uint16_t(pcm[first]));
    block[2] = uint8_t(index);
    Predictor p{pcm[first], index};
    for (int k = 0; k < 63; ++k) {
      const int want = pcm[first + 1 + k];
      int best = 0;
      // The strict comparison keeps the lowest code on a tie, so silence at step 7 is coded as 0
      // and not as 8.
      for (int c = 1; c < 16; ++c)
        if (abs(p.after(c) - want) < abs(p.after(best) - want)) best = c;
      p.take(best);
      // Even k goes to the low half of a byte and odd k to the high half. The last, k = 62, fills
      // the low half of byte 35, which leaves the 64th code 0.
      block[4 + k / 2] |= uint8_t(best << (4 * (k & 1)));
    }
    index = p.index;
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Records follow one another without padding, at offsets from the start of the bank. Two lines,
// the first with 36 bytes of data: the table ends at 12, record 0 is at 12, its data at 60, and
// record 1 at 96.
std::vector<uint8_t> voice_bank_build(const std::vector<VoiceRecord>& lines) {
  std::vector<uint8_t> b(4 + 4 * lines.size(), 0);
  put_le32(b, 0, uint32_t(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    const VoiceRecord& r = lines[i];
    const size_t record = b.size();
    put_le32(b, 4 + 4 * i, uint32_t(record));
    b.resize(record + 48, 0);
    // A given length changes this field alone; the data and the later offsets still follow the
    // real size, so a bank can state a length its data does not have.
    put_le32(b, record, r.length == -1 ? uint32_t(r.data.size()) : uint32_t(r.length));
    put_le16(b, record + 4, r.format);
    put_le16(b, record + 6, r.channels);
    put_le32(b, record + 8, r.rate);
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

}  // namespace testkit
