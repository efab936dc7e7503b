// vxm-title-image: writes the test titles' executables for a game folder and
// the game program's retail check data for the title's own "default.xbe".
//   vxm-title-image --game DIR     DIR/default.xbe, DIR/Selmarch.xbe, DIR/Quorvane.xbe
//   vxm-title-image --retail FILE  the check data as a source file
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/title/arcade/arcade.h"
#include "tests/title/title.h"

namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

uint64_t fnv1a64(const std::vector<uint8_t>& data) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--game") == 0) {
    const std::string dir = argv[2];
    const std::vector<uint8_t> arcade = arcade_title_xbe();
    if (write_file(dir + "/default.xbe", title_default_xbe()) && write_file(dir + "/Selmarch.xbe", arcade) &&
        write_file(dir + "/Quorvane.xbe", arcade))
      return 0;
    fprintf(stderr, "vxm-title-image: cannot write into %s\n", dir.c_str());
    return 1;
  }
  if (argc == 3 && strcmp(argv[1], "--retail") == 0) {
    const std::vector<uint8_t> xbe = title_default_xbe();
    char text[512];
    snprintf(text, sizeof text,
             "// Written by vxm-title-image: the retail check data of the test title's own\n"
             "// default.xbe, for the game program built from the title.\n"
             "#include \"runtime/recomp.h\"\n\n"
             "extern \"C\" const RecompRetailImage recomp_retail_image = {%zuull, 0x%016llxull, {}};\n",
             xbe.size(), static_cast<unsigned long long>(fnv1a64(xbe)));
    std::string out = text;
    if (write_file(argv[2], std::vector<uint8_t>(out.begin(), out.end()))) return 0;
    fprintf(stderr, "vxm-title-image: cannot write %s\n", argv[2]);
    return 1;
  }
  fprintf(stderr, "usage: vxm-title-image --game DIR | --retail FILE\n");
  return 2;
}
