// Review sheets: pictures over a checkerboard, each with its caption below,
// in a grid, written as one PNG.
#include "tests/kit/game/review_sheet.h"

#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_easy_font.h>
#pragma GCC diagnostic pop

namespace testkit {

namespace {

constexpr int kPad = 8;
constexpr int kLine = 12;   // caption line height in pixels
constexpr int kSquare = 8;  // checkerboard square
constexpr uint8_t kBackground[3] = {36, 36, 40};

int caption_lines(const std::string& text) { return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Works on a terminated copy because stb_easy_font takes a char pointer that is not const.
int caption_width(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  return stb_easy_font_width(copy.data());
}

bool make_dirs(const std::string& path, std::string* error) {
  for (size_t i = 1; i <= path.size(); i++) {
    // Stops at each slash and at the end, so parents are made before their children: "/a/b" makes
    // "/a", then "/a/b". Starting at 1 keeps a leading slash from giving an empty part.
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    // A directory that is already there is no failure, so sheets can share a label.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      if (error) *error = "mkdir " + part + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

void ReviewSheet::add(const std::string& caption, int width, int height, const float* rgba) {
  // A negative size counts as 0 and gives an empty picture.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0) * 4);
  for (size_t i = 0; i < bytes.size(); i++) {
    // NaN needs its own test, since clamp would let it through and its conversion to a byte is
    // undefined.
    const float v = std::isnan(rgba[i]) ? 0.0f : std::clamp(rgba[i], 0.0f, 1.0f);
    // The half rounds to the nearest value: 0.5 becomes 128.
    bytes[i] = static_cast<uint8_t>(v * 255 + 0.5f);
  }
  add(caption, width, height, bytes.data());
}

void ReviewSheet::add(const std::string& caption, int width, int height, const uint8_t* rgba) {
  Entry e{caption, std::max(width, 0), std::max(height, 0), {}};
  // The pixels are copied, so the caller's buffer need not outlive the call.
  e.rgba.assign(rgba, rgba + static_cast<size_t>(e.width) * e.height * 4);
  entries_.push_back(std::move(e));
}

// Lays out all the cells first, as the sheet's size must be known before its pixels exist, then
// draws and saves. The entries are left alone, so one sheet can be written more than once.
std::string ReviewSheet::write(const std::string& label, const std::string& name, std::string* error) const {
  // Rows of up to columns_ pictures; each cell as wide as its picture or
  // caption, each row as high as its tallest picture.
  struct Place {
    int x, y, w, pic_h;
  };
  std::vector<Place> places;
  int W = 64, H = kPad;
  for (size_t first = 0; first < entries_.size(); first += columns_) {
    const size_t end = std::min(entries_.size(), first + columns_);
    int x = kPad, pic_h = 0, lines = 1;
    for (size_t n = first; n < end; n++) {
      const Entry& e = entries_[n];
      // At least 48 wide. A picture 20 wide at zoom 2 takes 40, so under a short caption it gets a
      // cell of 48 and starts 4 in.
      const int w = std::max({48, e.width * zoom_, caption_width(e.caption)});
      places.push_back({x, H, w, 0});
      x += w + kPad;
      pic_h = std::max(pic_h, e.height * zoom_);
      lines = std::max(lines, caption_lines(e.caption));
    }
    // The row's height is known only after its last picture; giving it to every cell puts the
    // row's captions on one level.
    for (size_t n = first; n < end; n++) places[n].pic_h = pic_h;
    W = std::max(W, x);
    // A gap of 4 parts picture and caption. A row 32 high with one caption line takes 32 + 4 + 12
    // + 8 = 56.
    H += pic_h + 4 + lines * kLine + kPad;
  }
  H = std::max(H, 64);
  std::vector<uint8_t> sheet(static_cast<size_t>(W) * H * 4);
  for (size_t i = 0; i < sheet.size(); i += 4) {
    memcpy(&sheet[i], kBackground, 3);
    sheet[i + 3] = 255;
  }
  // Clips to the sheet and writes colour only, so the alpha of 255 set above stays.
  auto put = [&](int x, int y, const uint8_t* rgb) {
    if (x >= 0 && y >= 0 && x < W && y < H) memcpy(&sheet[(static_cast<size_t>(y) * W + x) * 4], rgb, 3);
  };
  for (size_t n = 0; n < entries_.size(); n++) {
    const Entry& e = entries_[n];
    const Place& at = places[n];
    const int ox = at.x + (at.w - e.width * zoom_) / 2;
    for (int y = 0; y < e.height * zoom_; y++)
      for (int x = 0; x < e.width * zoom_; x++) {
        // The squares are measured after zooming, so they stay 8 pixels wide at every zoom.
        const uint8_t board = ((x / kSquare + y / kSquare) % 2) ? 153 : 204;
        const uint8_t* p = &e.rgba[(static_cast<size_t>(y / zoom_) * e.width + x / zoom_) * 4];
        uint8_t out[3];
        // Straight-alpha blend in whole numbers, with 127 added to round. White at alpha 128 over
        // a light square of 204 gives 230.
        for (int c = 0; c < 3; c++) out[c] = static_cast<uint8_t>((p[c] * p[3] + board * (255 - p[3]) + 127) / 255);
        put(ox + x, at.y + y, out);
      }
    // Caption: stb_easy_font gives axis-aligned quads, four vertices each.
    std::vector<char> text(e.caption.begin(), e.caption.end());
    text.push_back(0);
    // A quad takes 64 bytes, so there is room for 1024 of them; stb_easy_font stops when the
    // buffer is full, which cuts a very long caption short.
    std::vector<char> quads(64 * 1024);
    unsigned char white[4] = {255, 255, 255, 255};
    const int tx = at.x + (at.w - caption_width(e.caption)) / 2;
    const int count = stb_easy_font_print(static_cast<float>(tx), static_cast<float>(at.y + at.pic_h + 4), text.data(),
                                          white, quads.data(), static_cast<int>(quads.size()));
    for (int q = 0; q < count; q++) {
      float v[4][4];
      // Each vertex is x, y, z and four colour bytes, 16 in all. Only x and y are read here, and
      // vertices 0 and 2 are opposite corners of the rectangle to fill.
      memcpy(v, quads.data() + q * 64, 64);
      for (int y = static_cast<int>(v[0][1]); y < static_cast<int>(v[2][1]); y++)
        for (int x = static_cast<int>(v[0][0]); x < static_cast<int>(v[2][0]); x++) put(x, y, white);
    }
  }
  const std::string dir = std::string(VXM_REVIEW_DIR) + "/" + label;
  if (!make_dirs(dir, error)) return "";
  const std::string path = dir + "/" + name + ".png";
  if (!stbi_write_png(path.c_str(), W, H, 4, sheet.data(), W * 4)) {
    if (error) *error = "could not write " + path;
    return "";
  }
  return path;
}

}  // namespace testkit
