// Test kit: review sheets, a captioned grid of pictures over a checkerboard
// written as a PNG into the build tree's review/<label>/ and kept there for
// a person to look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

class ReviewSheet {
 public:
  // zoom enlarges every picture by pixel repetition.
  explicit ReviewSheet(int columns, int zoom = 1) : columns_(columns < 1 ? 1 : columns), zoom_(zoom < 1 ? 1 : zoom) {}

  // Straight-alpha pixels, rows from the top: four floats 0..1 or four bytes.
  void add(const std::string& caption, int width, int height, const float* rgba);
  void add(const std::string& caption, int width, int height, const uint8_t* rgba);

  // Writes <build>/review/<label>/<name>.png; returns its path, or an empty
  // text and the reason in error.
  std::string write(const std::string& label, const std::string& name, std::string* error = nullptr) const;

 private:
  struct Entry {
    std::string caption;
    int width, height;
    std::vector<uint8_t> rgba;
  };
  int columns_, zoom_;
  std::vector<Entry> entries_;
};

}  // namespace testkit
