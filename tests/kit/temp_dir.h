// Test kit: a fresh folder under TMPDIR (or /tmp), removed with everything in
// it, links not followed, when the object goes.
#pragma once

#include <string>

namespace testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Removes a file or a whole tree without following links; missing is fine.
void remove_tree(const std::string& path);
// A whole file as text; empty when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace testkit
