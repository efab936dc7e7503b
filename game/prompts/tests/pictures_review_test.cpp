// Review sheets of every picture the dump lists (build tree's
// review/prompts/), one sheet per resolution, each picture captioned by its
// name. For the eye: sizes, centring, the symbol colours and the soft look
// of low resolution.
#include <cstdio>
#include <string>
#include <vector>

#include "game/prompts/tests/pictures_fixture.h"
#include "tests/kit/game/review_sheet.h"

namespace gpt {
namespace {

// The names come in four groups: 49 written out, 36 letters and digits, 12 function keys and the
// table vxm_gp_key_names. The written-out part has to be kept in step with the dump by hand.
std::vector<std::string> dump_names() {
  std::vector<std::string> names = {
      "ps/Cross",   "ps/Circle",   "ps/Square",     "ps/Triangle",   "ps/L1",        "ps/R1",          "ps/L2",
      "ps/R2",      "nx/A",        "nx/B",          "nx/X",          "nx/Y",         "nx/L",           "nx/R",
      "nx/ZL",      "nx/ZR",       "nx/Plus",       "nx/Minus",      "ps/Options",   "ps/Create",      "xbox/A",
      "xbox/B",     "xbox/X",      "xbox/Y",        "xbox/LB",       "xbox/RB",      "xbox/LT",        "xbox/RT",
      "xbox/Start", "xbox/Back",   "xbox/LS",       "xbox/RS",       "xbox/LS_Click", "xbox/RS_Click", "xbox/Dpad_Up",
      "xbox/Dpad_Down", "xbox/Dpad_Left", "xbox/Dpad_Right", "keys/Tab_Q", "keys/Tab_E", "keys/Up",   "keys/Down",
      "keys/Left",  "keys/Right",  "keys/Win",      "keys/LMB",      "keys/MMB",     "keys/RMB",       "keys/Blank"};
  for (const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"; *c; c++) names.push_back(std::string("keys/") + *c);
  for (int f = 1; f <= 12; f++) names.push_back("keys/F" + std::to_string(f));
  for (const vxm_gp_key_name& k : vxm_gp_key_names) names.push_back(std::string("keys/") + k.name);
  return names;
}

TEST_F(PicturesTest, ReviewSheets) {
  make_ready();
  // Both rounds fill the same cache, since high and low pictures have separate keys. With the 125
  // pictures the dump test counts, that makes 250 entries; a smaller cache would turn new names
  // away and fail the null checks.
  for (int high : {1, 0}) {
    g_high = high;
    testkit::ReviewSheet sheet(12, 1);
    for (const std::string& name : dump_names()) {
      const vxm_gp_picture* p = vxm_gp_build(name.c_str());
      // Stops the whole test, so one missing picture means that no sheet is written for this
      // resolution.
      ASSERT_NE(p, nullptr) << name;
      sheet.add(name, p->width, p->height, p->pixels);
    }
    // Labels have their own entry point and are not in dump_names, so this one is added by hand,
    // with the prefix its cache key also has.
    const vxm_gp_picture* label = vxm_gp_key_label("Mouse 4");
    ASSERT_NE(label, nullptr);
    sheet.add("label/Mouse 4", label->width, label->height, label->pixels);
    std::string error;
    const std::string path = sheet.write("prompts", high ? "prompt_pictures_high" : "prompt_pictures_low", &error);
    // An empty path is how the sheet reports that it could not be written.
    ASSERT_FALSE(path.empty()) << error;
    printf("review sheet: %s\n", path.c_str());
  }
}

}  // namespace
}  // namespace gpt
