// The overlay menu and the pre-game settings screen: their pictures against
// reviewed reference pictures, and navigation by keys, mouse and pad.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/tests/ui_fixture.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/standins/standins.h"

namespace {

// Compares 0xAARRGGBB pixels with a PNG in the reference folder and keeps the
// picture in the artifact folder. VXM_UPDATE_REFERENCE rewrites the reference.
void expect_picture(const std::vector<uint32_t>& px, int w, int h, const char* name) {
  std::vector<uint8_t> rgba(px.size() * 4);
  for (size_t i = 0; i < px.size(); i++) {
    rgba[i * 4 + 0] = (px[i] >> 16) & 0xFF;
    rgba[i * 4 + 1] = (px[i] >> 8) & 0xFF;
    rgba[i * 4 + 2] = px[i] & 0xFF;
    rgba[i * 4 + 3] = (px[i] >> 24) & 0xFF;
  }
  mkdir(VXM_ARTIFACT_DIR, 0755);
  std::string artifact = std::string(VXM_ARTIFACT_DIR) + "/" + name;
  stbi_write_png(artifact.c_str(), w, h, 4, rgba.data(), w * 4);
  std::string ref = std::string(VXM_REFERENCE_DIR) + "/" + name;
  if (getenv("VXM_UPDATE_REFERENCE")) {
    ASSERT_TRUE(stbi_write_png(ref.c_str(), w, h, 4, rgba.data(), w * 4));
    return;
  }
  int rw = 0, rh = 0, n = 0;
  stbi_uc* expected = stbi_load(ref.c_str(), &rw, &rh, &n, 4);
  ASSERT_NE(expected, nullptr) << "missing reference " << ref;
  ASSERT_EQ(rw, w);
  ASSERT_EQ(rh, h);
  size_t differ = 0;
  for (size_t i = 0; i < rgba.size(); i++)
    if (std::abs(static_cast<int>(rgba[i]) - expected[i]) > 2) differ++;
  stbi_image_free(expected);
  EXPECT_EQ(differ, 0u) << name << " differs from the reference; see " << artifact;
}

// A deterministic stand-in for the last game picture.
std::vector<uint32_t> game_picture(int w, int h) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      px[static_cast<size_t>(y) * w + x] =
          0xFF000000u | ((x * 255 / w) << 16) | ((y * 255 / h) << 8) | 0x80;
  return px;
}

class Overlay : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    setenv("VXM_NO_SETTINGS", "1", 1);
    standin_input_set_keyboard_active(1);
  }
  uint8_t frame(int w = 960, int h = 740) {
    pixels_.assign(static_cast<size_t>(w) * h, 0);
    picture_ = game_picture(w, h);
    return nv2a_overlay_frame(pixels_.data(), w, h, picture_.data());
  }
  uint8_t send(std::vector<uint32_t> codes) {
    for (uint32_t c : codes) vxm_overlay_queue.push(c);
    return frame();
  }
  // A mouse entry at a canvas point of a 960 x 740 picture (scale 1).
  static uint32_t at(uint32_t flag, int x, int y) {
    return flag | static_cast<uint32_t>(y) | (static_cast<uint32_t>(x) << 14);
  }
  std::vector<uint32_t> pixels_, picture_;
};

// Guards the overlay's CPU drawing against the reviewed picture: layout,
// font, veil and selection at the canvas size and at a wide window.
TEST_F(Overlay, Pictures) {
  frame();
  expect_picture(pixels_, 960, 740, "overlay_960x740.png");
  send({1, 1, 1});  // Resume -> row 7
  frame(1920, 1080);
  EXPECT_NEAR(ui_overlay().scale, 1.4595f, 0.0001f);
  EXPECT_NEAR(ui_overlay().x_offset, (1920 - 960 * (1080.0f / 740)) / 2, 0.01f);
  expect_picture(pixels_, 1920, 1080, "overlay_1920x1080.png");
}

// Guards opening: Resume is selected, the pad blocked, the audio paused.
TEST_F(Overlay, OpensOnResume) {
  ui_overlay().open_request.store(1);
  EXPECT_EQ(frame(), 1);
  EXPECT_EQ(ui_overlay().row, 10);
  EXPECT_EQ(ui_overlay().open_request.load(), 0);
  EXPECT_EQ(usb_gamepad_block, 1);
  send({1});
  EXPECT_EQ(ui_overlay().row, 9);
  send({2, 2});
  EXPECT_EQ(ui_overlay().row, 11);
  send({2});
  EXPECT_EQ(ui_overlay().row, 0);
}

// Guards the quit: the first confirm arms, any other input disarms, and a
// second confirm posts the quit event after saving a changed copy.
TEST_F(Overlay, QuitNeedsTwoConfirms) {
  ui_sdl_dummy();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  frame();
  send({2, 5});
  EXPECT_EQ(ui_overlay().quit_armed, 1);
  send({3});
  EXPECT_EQ(ui_overlay().quit_armed, 0);
  send({5, 5});
  SDL_Event e;
  ASSERT_EQ(SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT), 1);
  EXPECT_EQ(ui_overlay().open.load(), 1);  // stays open until the process ends
}

// Guards the mouse rows: a click at x 850 steps forward, at 550 backward, at
// 300 confirms (forward); a click outside the rows does nothing; hover selects.
TEST_F(Overlay, MouseOnRows) {
  frame();
  vxm_settings before = ui_overlay().copy;
  send({at(OVERLAY_CLICK, 850, 140)});  // row 0, aspect
  EXPECT_EQ(ui_overlay().row, 0);
  EXPECT_EQ(ui_overlay().copy.aspect, (before.aspect + 1) % 5);
  send({at(OVERLAY_CLICK, 550, 140)});
  EXPECT_EQ(ui_overlay().copy.aspect, before.aspect);
  send({at(OVERLAY_CLICK, 300, 140)});
  EXPECT_EQ(ui_overlay().copy.aspect, (before.aspect + 1) % 5);
  send({at(OVERLAY_CLICK, 20, 700)});
  EXPECT_EQ(ui_overlay().row, 0);
  send({at(OVERLAY_MOTION, 480, 570)});
  EXPECT_EQ(ui_overlay().row, 10);
}

// Guards the pad in the overlay: held buttons at opening do not act, Down
// repeats after 380 ms every 90 ms, A does not repeat, and B closes with the
// pad blocked until everything is released.
TEST_F(Overlay, PadInput) {
  XboxInputState s{};
  s.analog[0] = 255;  // A held while opening
  standin_input_set_pad(0, &s);
  frame();
  EXPECT_EQ(ui_overlay().open.load(), 1);
  s = {};
  s.buttons = 0x02;
  standin_input_set_pad(0, &s);
  std::vector<int32_t> rows;
  for (int ms = 0; ms <= 480; ms += 10) {
    frame();
    rows.push_back(ui_overlay().row);
    test_clock_advance(10);
  }
  // 11 at once, 0 at 380 ms, 1 at 470 ms.
  EXPECT_EQ(rows[0], 11);
  EXPECT_EQ(rows[37], 11);
  EXPECT_EQ(rows[38], 0);
  EXPECT_EQ(rows[47], 1);
  s = {};
  s.analog[1] = 255;
  standin_input_set_pad(0, &s);
  EXPECT_EQ(frame(), 0);
  nv2a_overlay_wanted();
  EXPECT_EQ(usb_gamepad_block, 1);  // B still held
  s = {};
  s.axis[0] = 20000;
  standin_input_set_pad(0, &s);
  nv2a_overlay_wanted();
  EXPECT_EQ(usb_gamepad_block, 1);  // stick still pushed
  standin_input_set_pad(0, nullptr);
  nv2a_overlay_wanted();
  EXPECT_EQ(usb_gamepad_block, 0);
}

// Guards the apply on resume: only what changed reaches the window,
// presenter and game, and the live record takes the copy.
TEST_F(Overlay, ResumeAppliesChanges) {
  frame();
  standin_reset();
  send({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4});  // row 0: aspect forward
  send({6});
  EXPECT_EQ(ui_overlay().open.load(), 0);
  bool aspect = false, quality = false;
  for (const StandinCall& c : standin_calls()) {
    if (c.name == "nv2a_present_set_aspect") aspect = true;
    if (c.name == "nv2a_set_quality") quality = true;
  }
  EXPECT_TRUE(aspect);
  EXPECT_FALSE(quality);
  vxm_settings live;
  vxm_settings_live(&live);
  EXPECT_EQ(live.aspect, ui_overlay().copy.aspect);
  EXPECT_EQ(ui_tab().give_back_pending.load(), 1);
}

// Guards the font table: the widths add up to the 44,064-byte table and every

// Guards the redraw of only what changed: after each change (selection,
// value, the armed quit) the frame drawn over the cached layers equals the
// whole picture drawn afresh, at a large and at a small window.
TEST_F(Overlay, ChangedRowsDrawnAsAFreshFrameWouldBe) {
  for (auto size : {std::pair{1920, 1080}, std::pair{640, 480}}) {
    const int w = size.first, h = size.second;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<uint32_t> picture = game_picture(w, h), cached(static_cast<size_t>(w) * h);
    auto fresh = [&] {
      std::vector<uint32_t> same = picture, out(cached.size());  // another buffer: all redrawn
      nv2a_overlay_frame(out.data(), w, h, same.data());
      return out;
    };
    nv2a_overlay_frame(cached.data(), w, h, picture.data());
    const std::vector<uint32_t> changes[] = {{1, 1, 1}, {4}, {2, 2, 2, 2}, {5}};
    for (const std::vector<uint32_t>& codes : changes) {
      nv2a_overlay_frame(cached.data(), w, h, picture.data());  // the cache on this picture
      for (uint32_t c : codes) vxm_overlay_queue.push(c);
      ASSERT_EQ(nv2a_overlay_frame(cached.data(), w, h, picture.data()), 1);
      EXPECT_TRUE(cached == fresh()) << "after code " << codes[0];
    }
    ui_overlay_reset();
  }
}

// printable glyph but the space has ink.
TEST(OverlayFont, Table) {
  int32_t sum = 0;
  for (int c = 32; c <= 126; c++) {
    SCOPED_TRACE(static_cast<char>(c));
    int32_t w = ui_font_width(static_cast<unsigned char>(c));
    const uint8_t* g = ui_font_glyph(static_cast<unsigned char>(c));
    int ink = 0;
    for (int i = 0; i < w * FONT_HEIGHT; i++) ink += g[i] > 128;
    if (c != ' ') {
      EXPECT_GT(ink, 3);
    }
    sum += w;
  }
  EXPECT_EQ(sum * FONT_HEIGHT, FONT_BYTES);
  EXPECT_EQ(ui_font_width(200), ui_font_width('?'));
}

class SettingsScreen : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ui_sdl_dummy();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    vxm_settings_load(&record_);
  }
  void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1); }
  void push_pad(uint8_t button, bool down = true) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.button = button;
    push(e);
  }
  bool saved() {
    struct stat st;
    return stat(file("settings.ini").c_str(), &st) == 0;
  }
  vxm_settings record_;
};

// Guards the screen's drawing against the reviewed picture.
TEST_F(SettingsScreen, Picture) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 960, 748, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(surface, nullptr);
  SDL_Renderer* r = SDL_CreateSoftwareRenderer(surface);
  ASSERT_NE(r, nullptr);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  ASSERT_TRUE(ui_launcher_atlas_make(r));
  ui_launcher_draw(r, record_, 3);
  SDL_RenderPresent(r);
  std::vector<uint32_t> px(960 * 748);
  for (int y = 0; y < 748; y++)
    memcpy(&px[y * 960], static_cast<uint8_t*>(surface->pixels) + y * surface->pitch, 960 * 4);
  ui_launcher_atlas_free();
  SDL_DestroyRenderer(r);
  SDL_FreeSurface(surface);
  for (uint32_t& p : px) p |= 0xFF000000u;
  expect_picture(px, 960, 748, "settings_screen.png");
}

// Guards keyboard navigation: Down wraps from Quit to the first row, Right
// changes it, and Return on Start game saves the record and starts.
TEST_F(SettingsScreen, KeyboardChangesAndStarts) {
  int32_t aspect = record_.aspect;
  push(ui_key(SDLK_DOWN));
  push(ui_key(SDLK_DOWN));
  push(ui_key(SDLK_RIGHT));
  push(ui_key(SDLK_UP));
  push(ui_key(SDLK_UP));
  push(ui_key(SDLK_RETURN));
  EXPECT_EQ(vxm_launcher_run(&record_), 1);
  EXPECT_EQ(record_.aspect, (aspect + 1) % 5);
  vxm_settings saved_record;
  vxm_settings_load(&saved_record);
  EXPECT_EQ(saved_record.aspect, record_.aspect);
}

// Guards quitting: Escape ends without saving.
TEST_F(SettingsScreen, EscapeQuitsWithoutSaving) {
  push(ui_key(SDLK_RIGHT));
  push(ui_key(SDLK_ESCAPE));
  EXPECT_EQ(vxm_launcher_run(&record_), 0);
  EXPECT_FALSE(saved());
}

// Guards the controller: d-pad up from Start game reaches the last setting, A
// changes it, Start plays from any row.
TEST_F(SettingsScreen, ControllerChangesAndStarts) {
  int32_t skip = record_.skip_intro;
  push_pad(SDL_CONTROLLER_BUTTON_DPAD_UP);
  push_pad(SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  push_pad(SDL_CONTROLLER_BUTTON_A);
  push_pad(SDL_CONTROLLER_BUTTON_START);
  EXPECT_EQ(vxm_launcher_run(&record_), 1);
  EXPECT_EQ(record_.skip_intro, !skip);
  EXPECT_TRUE(saved());
}

// Guards B on the controller: quit without saving.
TEST_F(SettingsScreen, ControllerBQuits) {
  push_pad(SDL_CONTROLLER_BUTTON_B);
  EXPECT_EQ(vxm_launcher_run(&record_), 0);
  EXPECT_FALSE(saved());
}

// Guards the row model's edge cases shared by both screens.
TEST_F(SettingsScreen, RowModel) {
  vxm_settings r = record_;
  r.aspect = 0;
  r.window_width = 960;
  r.window_height = 720;
  vxm_settings_change(&r, 0, -1);
  EXPECT_EQ(r.aspect, 4);
  EXPECT_EQ(r.window_width, 2560);
  EXPECT_EQ(r.window_height, 720);
  r.window_width = 1234;
  vxm_settings_change(&r, 1, 1);
  int32_t w0, h0;
  vxm_settings_size_at(r.aspect, 0, &w0, &h0);
  EXPECT_EQ(r.window_width, w0);
  r.window_width = 1234;
  vxm_settings_change(&r, 1, -1);
  vxm_settings_size_at(r.aspect, vxm_settings_size_count(r.aspect) - 1, &w0, &h0);
  EXPECT_EQ(r.window_width, w0);
  r.render_scale = 10;
  vxm_settings_change(&r, 3, 1);
  EXPECT_EQ(r.render_scale, 1);
  r.anisotropic_filtering = 3;  // not in the cycle: counts as its last place
  vxm_settings_change(&r, 4, 1);
  EXPECT_EQ(r.anisotropic_filtering, 0);
  struct Text {
    int32_t row;
    const char* label;
    const char* value;
  } texts[] = {{3, "Render resolution", "1x 720x480"}, {4, "Anisotropic filtering", "Off"},
               {10, "Start game", ""},                 {11, "Quit", ""}};
  for (const Text& t : texts) {
    const char* label = nullptr;
    char value[32] = "x";
    vxm_settings_row_text(&r, t.row, &label, value, sizeof value);
    EXPECT_STREQ(label, t.label);
    EXPECT_STREQ(value, t.value);
  }
}

}  // namespace
