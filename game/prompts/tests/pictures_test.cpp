// The prompt pictures by name: cache rules, the game's names, labels, the
// tab keys, the low-resolution look and the catalogue's sizes.
#include <cstring>
#include <string>
#include <vector>

#include "game/prompts/tests/pictures_fixture.h"

namespace gpt {
namespace {

// Asking too early must leave no trace. An empty entry stored now would be remembered, and the
// name would still give null once the art is ready.
TEST_F(PicturesTest, NothingBeforeReadiness) {
  EXPECT_EQ(vxm_gp_ready(), 0);
  EXPECT_EQ(vxm_gp_build("ps/Cross"), nullptr);
  EXPECT_EQ(vxm_gp_prompt("PS3_Cross"), nullptr);
  EXPECT_EQ(vxm_gp_key_label("Mouse 4"), nullptr);
  EXPECT_EQ(vxm_gp_tab_key(1), nullptr);
  EXPECT_EQ(vxm_gp_cache_count, 0);
  EXPECT_EQ(vxm_gp_builds, 0);
}

TEST_F(PicturesTest, NamesWithoutPictureAreRememberedEmpty) {
  make_ready();
  // F0 and F13 lie just outside the range 1 to 12, "keys/" has no key after the slash, and "ps"
  // has no slash at all.
  for (const char* name : {"keys/F0", "keys/F13", "nx/Home", "keys/", "snes/A", "ps"}) {
    SCOPED_TRACE(name);
    const int count = vxm_gp_cache_count;
    EXPECT_EQ(vxm_gp_build(name), nullptr);
    ASSERT_EQ(vxm_gp_cache_count, count + 1);
    // A failed name still takes the next free entry, with made 0 and no pixels. The second request
    // below finds that entry, so the build counter stays put.
    EXPECT_EQ(vxm_gp_cache[count].picture.made, 0);
    EXPECT_EQ(vxm_gp_cache[count].picture.pixels, nullptr);
    EXPECT_EQ(std::string(vxm_gp_cache[count].key), std::string("high/") + name);
    const int builds = vxm_gp_builds;
    EXPECT_EQ(vxm_gp_build(name), nullptr);
    EXPECT_EQ(vxm_gp_builds, builds);
    EXPECT_EQ(vxm_gp_cache_count, count + 1);
  }
}

TEST_F(PicturesTest, FullCacheStillFindsStoredKeys) {
  make_ready();
  vxm_gp_picture* a = vxm_gp_build("keys/A");
  ASSERT_NE(a, nullptr);
  // The fillers take the remaining entries after keys/A at index 0. The reference e is bound
  // before the counter rises, so index 1 gets the key "filler/1". No request below uses such a
  // key.
  while (vxm_gp_cache_count < VXM_GP_CACHE_SIZE) {
    vxm_gp_cache_entry& e = vxm_gp_cache[vxm_gp_cache_count];
    snprintf(e.key, sizeof e.key, "filler/%d", vxm_gp_cache_count++);
  }
  const int builds = vxm_gp_builds;
  // A new key is turned away before anything is built, because there would be no entry to hold the
  // picture.
  EXPECT_EQ(vxm_gp_build("keys/B"), nullptr);
  EXPECT_EQ(vxm_gp_key_label("Mouse 4"), nullptr);
  EXPECT_EQ(vxm_gp_builds, builds);
  // The search for a stored key has to come before the check for a full cache; otherwise pictures
  // already handed out could no longer be found.
  EXPECT_EQ(vxm_gp_build("keys/A"), a);
  EXPECT_EQ(vxm_gp_cache_count, VXM_GP_CACHE_SIZE);
}

TEST_F(PicturesTest, ResolutionSwitchKeepsBothSets) {
  make_ready();
  g_high = 1;
  vxm_gp_picture* high = vxm_gp_build("ps/Cross");
  g_high = 0;
  vxm_gp_picture* low = vxm_gp_build("ps/Cross");
  ASSERT_TRUE(high && low);
  EXPECT_NE(high, low);
  // Index 1 is the second build, the low one. Low keys are the bare name, while high ones start
  // with "high/".
  EXPECT_EQ(std::string(vxm_gp_cache[1].key), "ps/Cross");
  EXPECT_EQ(high->width, low->width);
  EXPECT_NE(std::memcmp(high->pixels, low->pixels, size_t(high->width) * high->height * 4), 0);
  g_high = 1;
  // Switching back finds the first picture at its old address, so pointers held by a caller
  // survive a change of resolution.
  EXPECT_EQ(vxm_gp_build("ps/Cross"), high);
  EXPECT_EQ(vxm_gp_cache_count, 2);
}

TEST_F(PicturesTest, GameNamesFindTheirPictures) {
  make_ready();
  struct Case {
    const char* game;
    const char* picture;  // null: no picture and no entry
  } cases[] = {
      {"Space_Key_Dark", "keys/Space"}, {"F10_Key_Dark", "keys/F10"},     {"Q_Key_Dark", "keys/Q"},
      {"PS3_Start", "ps/Options"},      {"Switch_LT", "nx/ZL"},           {"360_Back", "xbox/Back"},
      {"Switch_Dpad_Left", "xbox/Dpad_Left"}, {VXM_GP_BLANK_KEY, "keys/Blank"},
      {"Tilda_Key_Dark", "keys/Grave"}, {"F100_Key_Dark", nullptr},       {"F10_Key_Dark2", nullptr},
      {"F10_Key_Darker", nullptr},      {"PS3_Cross ", nullptr},          {"ps/Cross", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game ? c.game : "(null)");
    const int count = vxm_gp_cache_count;
    vxm_gp_picture* p = vxm_gp_prompt(c.game);
    // Unlike vxm_gp_build, this lookup stores nothing for a name it does not know. The null cases
    // show that the match is exact: a trailing space, extra characters after the suffix, F100 and
    // a picture name are all refused.
    if (!c.picture) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(vxm_gp_cache_count, count);
      continue;
    }
    ASSERT_NE(p, nullptr);
    // The game's name and the picture's name lead to the same entry, not to two copies.
    EXPECT_EQ(p, vxm_gp_build(c.picture));
  }
}

TEST_F(PicturesTest, LabelsNeedFontSlots) {
  make_ready();
  vxm_gp_picture* m4 = vxm_gp_key_label("Mouse 4");
  ASSERT_NE(m4, nullptr);
  EXPECT_EQ(m4->width, 84);
  EXPECT_EQ(m4->height, 92);
  EXPECT_EQ(std::string(vxm_gp_cache[vxm_gp_cache_count - 1].key), "high/label/Mouse 4");
  EXPECT_EQ(vxm_gp_key_label("Mouse 4"), m4);
  const int count = vxm_gp_cache_count;
  // Refused are an underscore, 13 letters where 12 fit, an empty text and a tab character. None of
  // them may use up a cache entry.
  for (const char* text : {"Left_Shift", "ABCDEFGHIJKLM", "", "a\tb"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(vxm_gp_key_label(text), nullptr);
  }
  EXPECT_EQ(vxm_gp_key_label(nullptr), nullptr);
  EXPECT_EQ(vxm_gp_cache_count, count);
  EXPECT_NE(vxm_gp_key_label("ABCDEFGHIJKL"), nullptr);  // 12 fit
}

TEST_F(PicturesTest, TabKeysAreSquareInBothResolutions) {
  make_ready();
  for (int high : {1, 0}) {
    g_high = high;
    for (int e : {0, 1}) {
      vxm_gp_picture* p = vxm_gp_tab_key(e);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->width, 128);
      EXPECT_EQ(p->height, 128);
      // Dark key in the middle, the white halo around it, clear corners.
      const uint8_t* mid = p->pixels + (64 * 128 + (e ? 40 : 88)) * 4;
      // The sample is in row 64, at column 88 for key 0 and column 40 for key 1. For key 0 the
      // byte offset is (64 * 128 + 88) * 4 = 33120, and adding 3 gives the alpha.
      EXPECT_EQ(mid[3], 255);
      EXPECT_EQ(p->pixels[3], 0);
    }
  }
  // g_high is still 0 after the loop, so this compares the two low pictures.
  EXPECT_NE(vxm_gp_tab_key(0), vxm_gp_tab_key(1));
}

TEST_F(PicturesTest, LowDetailOnlyOnMultiplesOfFour) {
  for (int w : {6, 8}) {
    vxm_gp_canvas c = vxm_gp_canvas_new(w, 8);
    // Every third pixel is transparent, but green is 0.5 in all of them. Averaging pixels 0 to 3,
    // for example, gives alpha 0.5 and premultiplied green 0.25; dividing by the alpha brings back
    // 0.5.
    for (int i = 0; i < w * 8; i++) {
      float* p = c.pixels + i * 4;
      p[0] = (i % 2) ? 1.0f : 0.0f;
      p[1] = 0.5f;
      p[3] = (i % 3) ? 1.0f : 0.0f;
    }
    const vxm_gp_canvas out = vxm_gp_low_detail(c);
    if (w == 6) {
      // A width of 6 is not a multiple of 4, so the same canvas comes back and no second buffer is
      // made.
      EXPECT_EQ(out.pixels, c.pixels);
      continue;
    }
    ASSERT_NE(out.pixels, c.pixels);
    EXPECT_EQ(out.width, 8);
    // Colour is premultiplied in the average: the transparent pixels' colour
    // does not count, so green stays 0.5 wherever there is alpha.
    for (int i = 0; i < 64; i++) {
      const float* p = out.pixels + i * 4;
      if (p[3] > 0) {
        EXPECT_NEAR(p[1], 0.5f, 1e-5);
      }
      EXPECT_LE(p[3], 1.0f);
    }
  }
}

// The low look normally keeps the size of the picture. Of the names listed, xbox/Dpad_Up alone
// differs, with 92 x 88 instead of 100 x 100.
TEST_F(PicturesTest, CatalogueSizes) {
  make_ready();
  struct Size {
    const char* name;
    int w, h;
    int low_w, low_h;
  } sizes[] = {
      {"ps/Cross", 84, 92, 84, 92},    {"ps/L1", 84, 68, 84, 68},       {"ps/L2", 84, 84, 84, 84},
      {"ps/Options", 100, 100, 100, 100}, {"nx/A", 84, 92, 84, 92},     {"nx/L", 84, 68, 84, 68},
      {"nx/ZR", 84, 84, 84, 84},       {"nx/Minus", 100, 100, 100, 100}, {"xbox/X", 84, 92, 84, 92},
      {"xbox/LB", 100, 100, 100, 100}, {"xbox/RB", 52, 52, 52, 52},      {"xbox/LT", 84, 84, 84, 84},
      {"xbox/Start", 100, 100, 100, 100}, {"xbox/LS_Click", 84, 92, 84, 92}, {"xbox/Dpad_Up", 100, 100, 92, 88},
      {"keys/Tab_Q", 128, 128, 128, 128}, {"keys/Q", 84, 92, 84, 92},    {"keys/F12", 84, 92, 84, 92},
      {"keys/Left", 84, 92, 84, 92},   {"keys/Win", 84, 92, 84, 92},     {"keys/MMB", 84, 92, 84, 92},
      {"keys/Blank", 84, 92, 84, 92},  {"keys/PageUp", 84, 92, 84, 92},  {"keys/Grave", 84, 92, 84, 92},
  };
  for (int high : {1, 0}) {
    g_high = high;
    for (const Size& s : sizes) {
      SCOPED_TRACE(std::string(s.name) + (high ? " high" : " low"));
      vxm_gp_picture* p = vxm_gp_build(s.name);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->made, 1);
      EXPECT_EQ(p->width, high ? s.w : s.low_w);
      EXPECT_EQ(p->height, high ? s.h : s.low_h);
    }
  }
  // Builds must give back their scratch canvases; the cached pictures do not count towards the
  // arena.
  EXPECT_EQ(vxm_gp_arena.count, 0);
}

}  // namespace
}  // namespace gpt
