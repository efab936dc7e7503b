// Pictures of the two added costumes: the player's file in the replacement
// texture folder (DDS or PNG), else the game's costume card recoloured and
// captioned; each becomes a guest texture with a sprite definition.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/integration/costumes_private.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace costumes {
namespace {

// Makes the card pictures of the two added costumes, one for each index, and hands them to the
// game as sprites. A request first tries the player's DDS and then PNG, shrunk to fit and padded
// to power-of-two sides; failing both, it recolours the game's own card and draws a caption on it.
// The finished pixels go into a guest texture, and a small texture entry and sprite definition are
// allocated in guest memory to point at it. Results are kept, so later requests only return the
// sprite number, and a lasting failure stops further attempts for both costumes.
constexpr uint32_t CARD_SPRITE = 1872;
constexpr uint32_t TEXTURE_TABLE = 0x008DBB28;
constexpr uint32_t FIRST_SPRITE = 32523;
constexpr uint32_t FIRST_TEXTURE = 1313;
constexpr int32_t MAX_SIDE = 8192;
constexpr size_t MAX_FILE = 67108863;

// The four magic bytes plus the 124-byte header whose size field dds_decode checks.
constexpr uint32_t DDS_HEADER = 128;
constexpr uint32_t DDPF_ALPHA = 0x1, DDPF_FOURCC = 0x4, DDPF_PALETTE = 0x20, DDPF_RGB = 0x40;

// Built byte by byte, so the address needs no alignment.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Nothing is masked here: a channel above 255 would spill into its neighbour.
uint32_t argb(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return a << 24 | r << 16 | g << 8 | b; }

bool dds_refused(const char* path) {
  vxm_log("[COSTUME] %s: not DXT1/3/5, 32-bit nor 8-bit with a palette\n", path);
  return false;
}

// The colour endpoints of an S3TC block, widened by repeating their top bits.
void colour565(uint16_t c, uint32_t rgb[3]) {
  // A red of 16 becomes 128 | 4 = 132, and 31 becomes 248 | 7 = 255, so full intensity stays full.
  const uint32_t r = c >> 11, g = (c >> 5) & 63, b = c & 31;
  rgb[0] = r << 3 | r >> 2;
  rgb[1] = g << 2 | g >> 4;
  rgb[2] = b << 3 | b >> 2;
}

// The four colours of a block's colour half; three and a transparent fourth
// for DXT1 when the first colour is not above the second.
void block_colours(const uint8_t* block, bool dxt1, uint32_t out[4]) {
  const uint16_t c0 = uint16_t(block[0] | block[1] << 8), c1 = uint16_t(block[2] | block[3] << 8);
  uint32_t a[3], b[3];
  colour565(c0, a);
  colour565(c1, b);
  out[0] = argb(a[0], a[1], a[2], 255);
  out[1] = argb(b[0], b[1], b[2], 255);
  // The order of the endpoints selects the mode for DXT1 alone; DXT3 and DXT5 carry their own
  // alpha and use four colours whatever the order. Endpoints of 255 and 0 give 170 and 85 between
  // them.
  if (!dxt1 || c0 > c1) {
    out[2] = argb((2 * a[0] + b[0]) / 3, (2 * a[1] + b[1]) / 3, (2 * a[2] + b[2]) / 3, 255);
    out[3] = argb((a[0] + 2 * b[0]) / 3, (a[1] + 2 * b[1]) / 3, (a[2] + 2 * b[2]) / 3, 255);
  } else {
    out[2] = argb((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2, 255);
    out[3] = 0;
  }
}

// The order of the two endpoints selects the ramp. With 255 and 0 there are six steps between,
// from 218 down to 36; with 0 and 255 there are four, 51 to 204, and the last two codes mean fully
// clear and fully opaque.
void dxt5_alphas(const uint8_t* block, uint32_t out[8]) {
  const uint32_t a0 = block[0], a1 = block[1];
  out[0] = a0;
  out[1] = a1;
  if (a0 > a1) {
    for (uint32_t i = 1; i <= 6; ++i) out[i + 1] = ((7 - i) * a0 + i * a1) / 7;
  } else {
    for (uint32_t i = 1; i <= 4; ++i) out[i + 1] = ((5 - i) * a0 + i * a1) / 5;
    out[6] = 0;
    out[7] = 255;
  }
}

// Expects data to hold every block and p->pixels to be sized already; dds_decode checks the first
// and does the second. Sides round up to whole blocks, so a width of 5 takes two blocks a row.
void decode_blocks(const uint8_t* data, int kind, Picture* p) {
  const uint32_t bw = (uint32_t(p->width) + 3) / 4, bh = (uint32_t(p->height) + 3) / 4;
  const uint32_t block_bytes = kind == 1 ? 8 : 16;
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint8_t* block = data + (size_t(by) * bw + bx) * block_bytes;
      // DXT3 and DXT5 blocks put eight bytes of alpha before the colour half.
      const uint8_t* colour = kind == 1 ? block : block + 8;
      uint32_t colours[4], alphas[8];
      block_colours(colour, kind == 1, colours);
      if (kind == 5) dxt5_alphas(block, alphas);
      uint64_t alpha_bits = 0;
      // The 48 bits after the two DXT5 endpoints hold sixteen 3-bit codes. For DXT1 the value goes
      // unused, but the read stays inside its 8-byte block.
      for (int i = 0; i < 6; ++i) alpha_bits |= uint64_t(block[2 + i]) << (8 * i);
      const uint32_t indices = le32(colour + 4);
      for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t x = bx * 4 + (k & 3), y = by * 4 + (k >> 2);
        // The last blocks may reach past the right and bottom edges; those texels have no place in
        // the picture.
        if (x >= uint32_t(p->width) || y >= uint32_t(p->height)) continue;
        uint32_t v = colours[(indices >> (2 * k)) & 3];
        if (kind == 3) {
          // Four bits of alpha for each texel, the low half of the byte first; times 17 spreads
          // 0-15 over 0-255, so 8 becomes 136.
          const uint32_t a = ((block[k / 2] >> (4 * (k & 1))) & 15) * 17;
          v = (v & 0x00FFFFFF) | a << 24;
        } else if (kind == 5) {
          v = (v & 0x00FFFFFF) | alphas[(alpha_bits >> (3 * k)) & 7] << 24;
        }
        p->pixels[size_t(y) * uint32_t(p->width) + x] = v;
      }
    }
}

}  // namespace

// Leaves out untouched unless every check passes, and logs each refusal. Only the top image is
// decoded; bytes after it, such as smaller mip levels, are ignored.
bool dds_decode(const char* path, const uint8_t* data, size_t size, Picture* out) {
  if (size < DDS_HEADER || std::memcmp(data, "DDS ", 4) != 0 || le32(data + 4) != 124) return dds_refused(path);
  const uint32_t height = le32(data + 12), width = le32(data + 16);
  const uint32_t flags = le32(data + 80), bits = le32(data + 88), red_mask = le32(data + 92);
  const uint8_t* code = data + 84;
  int kind = 0;  // 1, 3, 5: DXT; 32: 32-bit; 8: palette
  // DXT2 and DXT4 are refused along with other codes, since only the digits 1, 3 and 5 pass.
  if ((flags & DDPF_FOURCC) && std::memcmp(code, "DXT", 3) == 0 && (code[3] == '1' || code[3] == '3' || code[3] == '5'))
    kind = code[3] - '0';
  else if ((flags & DDPF_RGB) && bits == 32)
    kind = 32;
  else if ((flags & DDPF_PALETTE) && bits == 8)
    kind = 8;
  else
    return dds_refused(path);
  if (width < 1 || width > uint32_t(MAX_SIDE) || height < 1 || height > uint32_t(MAX_SIDE)) return dds_refused(path);
  // 64-bit sizes against the file's length.
  const uint64_t available = uint64_t(size) - DDS_HEADER, pixels = uint64_t(width) * height;
  const uint64_t blocks = (uint64_t(width) + 3) / 4 * ((uint64_t(height) + 3) / 4);
  // The palette takes 1024 bytes ahead of the indices. A 5 by 5 picture needs four blocks: 32
  // bytes as DXT1, 64 as DXT3 or DXT5.
  const uint64_t need = kind == 32 ? pixels * 4 : kind == 8 ? pixels + 1024 : blocks * (kind == 1 ? 8 : 16);
  if (need > available) return dds_refused(path);
  out->width = int32_t(width);
  out->height = int32_t(height);
  out->pixels.assign(pixels, 0);
  const uint8_t* d = data + DDS_HEADER;
  if (kind == 32) {
    // Only a red mask of 0xFF means red comes first; any other mask is read as blue first. Without
    // the alpha flag the fourth byte is ignored and the texel is opaque.
    const bool rgba = red_mask == 0x000000FF, alpha = flags & DDPF_ALPHA;
    for (uint64_t i = 0; i < pixels; ++i) {
      const uint8_t* p = d + 4 * i;
      const uint32_t r = rgba ? p[0] : p[2], b = rgba ? p[2] : p[0];
      out->pixels[i] = argb(r, p[1], b, alpha ? p[3] : 255);
    }
  } else if (kind == 8) {
    // The 256 palette entries of four bytes, red first, lie between the header and the indices, so
    // an index byte cannot reach outside them.
    const uint8_t* indices = d + 1024;
    for (uint64_t i = 0; i < pixels; ++i) {
      const uint8_t* c = d + 4 * indices[i];
      out->pixels[i] = argb(c[0], c[1], c[2], c[3]);
    }
  } else {
    decode_blocks(d, kind, out);
  }
  return true;
}

bool png_decode(const char* path, const uint8_t* data, size_t size, Picture* out) {
  int w = 0, h = 0, n = 0;
  // The sides are checked from the header first: the folder is the player's,
  // and a huge header must not make the decoder take gigabytes.
  const bool fits = size <= size_t(INT32_MAX) &&
                    stbi_info_from_memory(data, int(size), &w, &h, &n) && w >= 1 && h >= 1 && w <= MAX_SIDE &&
                    h <= MAX_SIDE;
  // Asking for four channels gives RGBA whatever the file holds, so n is not needed afterwards.
  stbi_uc* rgba = fits ? stbi_load_from_memory(data, int(size), &w, &h, &n, 4) : nullptr;
  if (!rgba || w < 1 || h < 1 || w > MAX_SIDE || h > MAX_SIDE) {
    if (rgba) stbi_image_free(rgba);
    vxm_log("[COSTUME] %s: not a picture\n", path);
    return false;
  }
  out->width = w;
  out->height = h;
  out->pixels.resize(size_t(w) * size_t(h));
  for (size_t i = 0; i < out->pixels.size(); ++i) {
    const stbi_uc* p = rgba + 4 * i;
    out->pixels[i] = argb(p[0], p[1], p[2], p[3]);
  }
  stbi_image_free(rgba);
  return true;
}

// Averages each 2 by 2 square. Odd sides round up, so 5 becomes 3, and the last column or row is
// repeated to fill its square.
Picture halve(const Picture& p) {
  Picture h;
  h.width = (p.width + 1) / 2;
  h.height = (p.height + 1) / 2;
  h.pixels.resize(size_t(h.width) * size_t(h.height));
  auto at = [&](int32_t x, int32_t y) {
    return p.pixels[size_t(std::min(y, p.height - 1)) * size_t(p.width) + size_t(std::min(x, p.width - 1))];
  };
  for (int32_t y = 0; y < h.height; ++y)
    for (int32_t x = 0; x < h.width; ++x) {
      const uint32_t q[4] = {at(2 * x, 2 * y), at(2 * x + 1, 2 * y), at(2 * x, 2 * y + 1), at(2 * x + 1, 2 * y + 1)};
      uint32_t v = 0;
      // Each channel is summed apart from the others; four bytes add up to at most 1020, and the
      // quarter fits its byte again.
      for (int shift = 0; shift < 32; shift += 8) {
        uint32_t sum = 0;
        for (uint32_t c : q) sum += (c >> shift) & 0xFF;
        v |= (sum / 4) << shift;
      }
      h.pixels[size_t(y) * size_t(h.width) + size_t(x)] = v;
    }
  return h;
}

// Both sides are halved together to keep the proportions: 1500 by 1000 becomes 750 by 500, then
// 375 by 250.
void fit(Picture* p) {
  while (p->width > 512 || p->height > 1024) *p = halve(*p);
}

int32_t pow2(int32_t v) {
  int32_t s = 1;
  while (s < v) s *= 2;
  return s;
}

// The picture sits in the top left corner and the padding is transparent. The caller must keep the
// unpadded size, because the sprite's rectangle is worked out from it.
Picture place(const Picture& p) {
  Picture t;
  t.width = pow2(p.width);
  t.height = pow2(p.height);
  t.pixels.assign(size_t(t.width) * size_t(t.height), 0);
  for (int32_t y = 0; y < p.height; ++y)
    std::memcpy(&t.pixels[size_t(y) * size_t(t.width)], &p.pixels[size_t(y) * size_t(p.width)], size_t(p.width) * 4);
  return t;
}

// The sizes returned are the card's, not those of the padded texture. On false the outputs are
// left as they were.
bool card(uint32_t card_def, const char* caption, Picture* out, int32_t* w_out, int32_t* h_out) {
  if (!xbox_guest_fits(card_def, 24)) return false;
  const uint32_t texture = guest_read32(card_def + 16);
  const uint32_t entry = TEXTURE_TABLE + 8 * texture;
  // The number is bounded as well as the address, because eight times a large number could wrap
  // round to an address that fits.
  if (texture >= 0x10000 || !xbox_guest_fits(entry, 8)) return false;
  int32_t tw = 0, th = 0;
  uint32_t* source = vxm_guest_texture(guest_read32(entry), guest_read32(entry + 4), &tw, &th);
  if (!source) return false;
  float rect[4];
  std::memcpy(rect, guest_ptr(card_def), sizeof rect);
  // The rectangle holds left, top, right and bottom as fractions of the texture: 0.25 to 0.75 of a
  // 512-wide one is x 128, width 256.
  const int32_t x = int32_t(std::lround(rect[0] * float(tw))), y = int32_t(std::lround(rect[1] * float(th)));
  const int32_t w = int32_t(std::lround((rect[2] - rect[0]) * float(tw)));
  const int32_t h = int32_t(std::lround((rect[3] - rect[1]) * float(th)));
  // Also keeps the copy below inside source, which must be freed on every way out from here.
  const bool inside = w > 8 && h > 8 && pow2(w) <= 1024 && pow2(h) <= 1024 && x >= 0 && y >= 0 && x + w <= tw &&
                      y + h <= th;
  if (!inside) {
    std::free(source);
    return false;
  }
  Picture pic;
  pic.width = w;
  pic.height = h;
  pic.pixels.resize(size_t(w) * size_t(h));
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      const uint32_t v = source[size_t(y + r) * size_t(tw) + size_t(x + c)];
      // The mean brightness, 0 to 1, is spread over a bluish grey range: black becomes (28, 28,
      // 42) and white (122, 120, 150). Alpha is kept.
      const float l = float(((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF)) / 3.0f / 255.0f;
      pic.pixels[size_t(r) * size_t(w) + size_t(c)] =
          argb(uint32_t(std::lround(94 * l)) + 28, uint32_t(std::lround(92 * l)) + 28,
               uint32_t(std::lround(108 * l)) + 42, v >> 24);
    }
  std::free(source);
  Picture t = place(pic);
  // One coverage byte for each texel of the padded texture, so the caption can be used twice, for
  // the shadow and for the letters.
  std::vector<uint8_t> mask(t.pixels.size(), 0);
  const float px = 0.085f * float(h);
  // The font choice is shared with the menus, so it is put back once the caption is drawn; a
  // return between the two would leave it changed.
  const int32_t saved = vxm_menu_game_font;
  vxm_menu_game_font = vxm_menu_font_match();
  const stbtt_fontinfo* face = vxm_body_face();
  const float width = vxm_menu_text_width(face, caption, px, 1.0f);
  // Centred on the card's width, not on the padded texture's.
  vxm_menu_text_draw(mask.data(), t.width, t.height, face, caption, px, 1.0f, (float(w) - width) / 2,
                     0.56f * float(h));
  vxm_menu_game_font = saved;
  // f must return at most 255 for each channel; alpha passes through.
  auto channels = [](uint32_t v, auto&& f) {
    return (v & 0xFF000000u) | f((v >> 16) & 0xFF) << 16 | f((v >> 8) & 0xFF) << 8 | f(v & 0xFF);
  };
  for (int32_t r = 0; r < t.height; ++r)
    for (int32_t c = 0; c < t.width; ++c) {
      const float cover = float(mask[size_t(r) * size_t(t.width) + size_t(c)]) / 255.0f;
      // The shadow lies two texels right and down, so coverage whose shadow would fall outside the
      // texture is skipped.
      if (cover <= 0 || r + 2 >= t.height || c + 2 >= t.width) continue;
      uint32_t& v = t.pixels[size_t(r + 2) * size_t(t.width) + size_t(c + 2)];
      // Full coverage takes away four fifths: 200 becomes 40.
      v = channels(v, [&](uint32_t k) { return k - uint32_t(std::lround(0.8f * cover * float(k))); }) | 0xFF000000u;
    }
  // The letters come after the whole shadow, or shadow texels would darken neighbouring letters.
  // Each channel moves towards 240 by the coverage, so 40 at half coverage becomes 140.
  for (size_t i = 0; i < t.pixels.size(); ++i) {
    const float cover = float(mask[i]) / 255.0f;
    if (cover <= 0) continue;
    t.pixels[i] = channels(t.pixels[i], [&](uint32_t k) {
                    return uint32_t(int32_t(k) + int32_t(std::lround((240.0f - float(k)) * cover)));
                  }) |
                  0xFF000000u;
  }
  *out = std::move(t);
  *w_out = w;
  *h_out = h;
  return true;
}

}  // namespace costumes

namespace {

using costumes::Picture;

// A non-zero def marks the picture as finished, so it is set last.
struct Made {
  uint32_t def = 0, entry = 0;
  vxm_guest_tex tex{};
};
// The failed flag covers both costumes and is tested before made, so after a failure even a
// finished picture is no longer returned.
struct PictureState {
  bool failed = false;
  bool font_ready = false;
  Made made[3];
};
PictureState s;

// Indexed by costume number; 0 is a filler, as only 1 and 2 are accepted.
const char* const BASE_NAMES[3] = {"", "costume_shinobi", "costume_future"};
const char* const CAPTIONS[3] = {"", "SHINOBI", "FUTURE"};

uint32_t fail() {
  s.failed = true;
  return 0;
}

// The player's file: the DDS, else the PNG; false when neither decodes.
bool file_picture(const char* folder, const char* base, Picture* out) {
  // Six more for the slash, the dot, three letters of extension and the terminator.
  const size_t room = std::strlen(folder) + std::strlen(base) + 6;
  char* path = static_cast<char*>(std::malloc(room));
  if (!path) return false;
  bool ok = false;
  for (const char* ext : {"dds", "png"}) {
    std::snprintf(path, room, "%s/%s.%s", folder, base, ext);
    size_t size = 0;
    uint8_t* data = vxm_read_whole_file(path, &size);
    if (!data) continue;
    ok = ext[0] == 'd' ? costumes::dds_decode(path, data, size, out) : costumes::png_decode(path, data, size, out);
    std::free(data);
    // A DDS that does not decode still leaves the PNG its turn.
    if (ok) break;
  }
  std::free(path);
  return ok;
}

}  // namespace

// The caller frees the result with free. Null with size 0 means the file is missing, empty, too
// large, not a regular file or could not be read in full.
uint8_t* vxm_read_whole_file(const char* path, size_t* size) {
  *size = 0;
  // Non-blocking: a FIFO in the player's folder must not hold the guest thread.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  uint8_t* data = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && uint64_t(st.st_size) <= costumes::MAX_FILE) {
    const size_t n = size_t(st.st_size);
    data = static_cast<uint8_t*>(std::malloc(n));
    size_t got = 0;
    // A read may return less than asked for, so it repeats; an error or an early end leaves got
    // short and the buffer is dropped.
    while (data && got < n) {
      const ssize_t r = read(fd, data + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    if (data && got == n) {
      *size = n;
    } else {
      std::free(data);
      data = nullptr;
    }
  }
  close(fd);
  return data;
}

// Returns the sprite number, or 0 for none. An index other than 1 or 2 gives 0 without counting as
// a failure.
uint32_t vxm_extra_costume_picture(int32_t index) {
  if ((index != 1 && index != 2) || s.failed) return 0;
  Made& m = s.made[index];
  if (m.def) return costumes::FIRST_SPRITE + uint32_t(index);
  const uint32_t card_def = vxm_sprite_def(costumes::CARD_SPRITE);
  // A missing card definition, like a missing font below, does not set the failed flag, so a later
  // call tries again.
  if (card_def == 0) return 0;
  if (!s.font_ready) {
    if (!vxm_body_face()) return 0;
    s.font_ready = true;
  }
  Picture texture;
  int32_t w = 0, h = 0;
  Picture file;
  const char* folder = std::getenv("NV2A_TEX_REPLACE");
  if (folder && *folder && file_picture(folder, BASE_NAMES[index], &file)) {
    // Shrinking comes before padding, so that w and h are the visible size and the texture is at
    // most 512 by 1024.
    costumes::fit(&file);
    w = file.width;
    h = file.height;
    texture = costumes::place(file);
  } else if (!costumes::card(card_def, CAPTIONS[index], &texture, &w, &h)) {
    return fail();
  }
  if (!vxm_guest_texture_create(&m.tex, texture.width, texture.height, 0x29)) return fail();
  vxm_guest_texture_upload(&m.tex, texture.pixels.data());
  const uint32_t entry = xbox_HeapAlloc(8, 4), def = xbox_HeapAlloc(24, 4);
  if (!entry || !def) return fail();
  guest_write32(entry, m.tex.header);
  guest_write32(entry + 4, m.tex.header);
  // Covers only the picture, not its padding: 384 texels in a 512-wide texture end at 0.75.
  const float rect[4] = {0, 0, float(w) / float(texture.width), float(h) / float(texture.height)};
  std::memcpy(guest_ptr(def), rect, sizeof rect);
  guest_write32(def + 16, costumes::FIRST_TEXTURE + uint32_t(index));
  // The last word is taken over from the game's card definition.
  guest_write32(def + 20, guest_read32(card_def + 20));
  m.entry = entry;
  m.def = def;
  return costumes::FIRST_SPRITE + uint32_t(index);
}

// Only reports and never makes a picture. Either pointer may be null; both receive 0 when there is
// none.
int32_t vxm_extra_costume_made(int32_t index, uint32_t* sprite_def, uint32_t* texture_entry) {
  const bool made = (index == 1 || index == 2) && !s.failed && s.made[index].def != 0;
  if (sprite_def) *sprite_def = made ? s.made[index].def : 0;
  if (texture_entry) *texture_entry = made ? s.made[index].entry : 0;
  return made;
}

// Clears the failed flag as well, so the next request builds the pictures afresh.
void vxm_costume_pictures_reset_for_tests(void) { s = PictureState{}; }
