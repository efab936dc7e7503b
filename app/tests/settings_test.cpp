// "settings.ini": reader rules, upgrades, snapping, the writer and the value
// steps.
#include "app/settings.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/tests/config_dir.h"
#include "tests/standins/standins.h"

namespace {

// The base fixture supplies write, read, file and dir_, so a test can place a settings.ini, load
// it through the real reader and look at the record or at the bytes the writer left behind.
class SettingsFile : public ConfigDirTest {
 protected:
  // The record has no initialiser, so the tests rely on the loader to fill it. The loader prints
  // to stdout, and googletest allows one stdout capture at a time, so the capture has to end here
  // before a caller starts another.
  vxm_settings load_text(const std::string& text) {
    write("settings.ini", text);
    vxm_settings r;
    testing::internal::CaptureStdout();
    vxm_settings_load(&r);
    testing::internal::GetCapturedStdout();
    return r;
  }
};

// A record with every field away from its default (and valid).
vxm_settings unusual_record() {
  // WriteReadWriteIsByteStable expects this record back byte for byte, so each value must be one
  // the reader accepts unchanged: a render scale of 7 stays 7, while 25 would come back as 10. A
  // new field needs a line here, or the round trip sees it only with the empty initialiser's
  // value.
  vxm_settings r{};
  r.aspect = 3;
  // The size has to be in the list for aspect 3 (21:9); otherwise loading would snap it to another
  // size and the round trip would differ.
  r.window_width = 3440;
  r.window_height = 1440;
  r.fullscreen = 2;
  r.render_scale = 7;
  r.vsync = 2;
  r.show_fps = 1;
  r.anisotropic_filtering = 4;
  r.msaa = 8;
  r.shadow_resolution = 10;
  r.quick_menu_freeze = 0;
  r.quick_menu_scale = 125;
  r.skip_intro = 1;
  r.show_settings_at_startup = 0;
  r.unlock_all_difficulties = 1;
  r.unlock_all_costumes = 1;
  r.unlock_missions = 1;
  r.unlock_arcade = 1;
  r.unlock_movie_theater = 1;
  r.movie_ratio = 1;
  r.positional_audio = 3;
  r.show_hud = 0;
  r.hud_style = 1;
  r.talisman_of_rebirth = 0;
  r.frame_interpolation = 3;
  r.text_language = 2;
  r.bow_crosshair = 1;
  r.touch_layout = 0;
  r.touch_opacity = 60;
  r.touch_autohide = 1;
  r.shuriken_icon = 1;
  r.cheats_unlocked = 1;
  r.hud_aspect = 1;
  r.audio_output = 2;
  r.bloom = 3;
  r.detail_under_load = 1;
  r.render_thread = 1;
  r.intercept = 2;
  r.essence_only_charging = 1;
  r.skip_any_cutscene = 1;
  r.responsive_menus = 1;
  return r;
}

// Comparing raw bytes covers a new field without a change here. Padding bytes would be compared
// too, so this depends on the record having none, as with a plain run of int32_t fields.
bool same(const vxm_settings& a, const vxm_settings& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Guards against a writer and reader that disagree on a key, a text form or
// a normalisation, which would change the settings at every start.
TEST_F(SettingsFile, WriteReadWriteIsByteStable) {
  for (const vxm_settings& r : {unusual_record(), vxm_settings{}}) {
    vxm_settings start = r;
    // A render scale of 0 picks out the empty record, as unusual_record uses 7 and the reader's
    // lowest scale is 1. That record goes through the loader first, because its zeros are not all
    // values that survive a round trip.
    if (start.render_scale == 0) {
      testing::internal::CaptureStdout();
      vxm_settings_load(&start);  // no file yet: the defaults
      testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(vxm_settings_save(&start), 0);
    std::string first = read("settings.ini");
    vxm_settings back = load_text(first);
    // The record check catches a value changed on the way through the text. The second save and
    // text comparison below catch a writer that gives different output for the record it has just
    // read back.
    EXPECT_TRUE(same(back, start));
    ASSERT_EQ(vxm_settings_save(&back), 0);
    EXPECT_EQ(read("settings.ini"), first);
    // The version mark keeps the upgrade steps away from a file written by this program. Searching
    // with both line breaks demands a whole line, so "defaults = 70" would not match.
    EXPECT_NE(first.find("\ndefaults = 7\n"), std::string::npos);
  }
}

// Guards against the first start snapping or losing the defaults when the
// file is missing.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndSaysSo) {
  vxm_settings r;
  testing::internal::CaptureStdout();
  vxm_settings_load(&r);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Settings: " + file("settings.ini") + " (not there yet: the defaults)\n"),
            std::string::npos);
  EXPECT_EQ(r.aspect, 1);
  EXPECT_EQ(r.window_width, 1280);
  EXPECT_EQ(r.window_height, 720);
  EXPECT_EQ(r.show_hud, 1);
  EXPECT_EQ(r.touch_opacity, 100);
}

// The pointer to member lets one table check a different int32_t field in each row.
struct ReadCase {
  const char* name;
  // A std::string can hold a zero byte. The "nul in line" row passes the length 18 (16 visible
  // characters, the zero and the line break), since construction from a plain literal would stop
  // at the zero.
  std::string text;
  int32_t vxm_settings::*field;
  int32_t expected;
};

// Guards against values outside what the renderers and menus accept, and
// against a damaged line changing anything but its own key.
TEST_F(SettingsFile, ReaderRulesPerKey) {
  // Marking the text as current keeps the upgrade steps out of these results. Without it a
  // touch_layout of 0 would turn into 1, as UpgradeByVersion shows.
  const std::string v7 = "defaults = 7\n";
  // Out-of-range values do not all follow one rule. Some go to the nearest limit (render_scale 25
  // to 10, vsync -1 to 0), some drop to the next lower step (msaa 3 to 2, anisotropic_filtering 9
  // to 8), and touch_opacity rounds (34 to 30, 45 to 50). Others get a fixed value:
  // positional_audio 9 gives 1 although 3 is valid, and bloom 4 gives 2 although 3 is valid. In
  // the "long line tail" row, the end of an overlong line must not be taken for a line of its own.
  const ReadCase cases[] = {
      {"scale 0", v7 + "render_scale = 0\n", &vxm_settings::render_scale, 1},
      {"scale 25", v7 + "render_scale = 25\n", &vxm_settings::render_scale, 10},
      {"shadow 16", v7 + "shadow_resolution = 16\n", &vxm_settings::shadow_resolution, 10},
      {"shadow 5", v7 + "shadow_resolution = 5\n", &vxm_settings::shadow_resolution, 4},
      {"msaa 3", v7 + "msaa = 3\n", &vxm_settings::msaa, 2},
      {"aniso 1", v7 + "anisotropic_filtering = 1\n", &vxm_settings::anisotropic_filtering, 0},
      {"aniso 9", v7 + "anisotropic_filtering = 9\n", &vxm_settings::anisotropic_filtering, 8},
      {"old filter", v7 + "texture_filter = original\n", &vxm_settings::anisotropic_filtering, 0},
      {"fullscreen 7", v7 + "fullscreen = 7\n", &vxm_settings::fullscreen, 2},
      {"vsync -1", v7 + "vsync = -1\n", &vxm_settings::vsync, 0},
      {"opacity 34", v7 + "touch_opacity = 34\n", &vxm_settings::touch_opacity, 30},
      {"opacity 45", v7 + "touch_opacity = 45\n", &vxm_settings::touch_opacity, 50},
      {"opacity 250", v7 + "touch_opacity = 250\n", &vxm_settings::touch_opacity, 100},
      {"quick 200", v7 + "quick_menu_scale = 200\n", &vxm_settings::quick_menu_scale, 0},
      {"quick 1", v7 + "quick_menu_scale = 1\n", &vxm_settings::quick_menu_scale, 25},
      {"positional 9", v7 + "positional_audio = 9\n", &vxm_settings::positional_audio, 1},
      {"bloom 3", v7 + "bloom = 3\n", &vxm_settings::bloom, 3},
      {"bloom 4", v7 + "bloom = 4\n", &vxm_settings::bloom, 2},
      {"old glow", v7 + "bloom = 3\nsmoother_glow = 1\n", &vxm_settings::bloom, 2},
      {"touch 2", v7 + "touch_layout = 2\n", &vxm_settings::touch_layout, 0},
      {"language", v7 + "text_language = JApanese\n", &vxm_settings::text_language, 2},
      {"language en", v7 + "text_language = English\n", &vxm_settings::text_language, 1},
      {"language other", v7 + "text_language = fr\n", &vxm_settings::text_language, 0},
      {"movie", v7 + "movie_ratio = 4:3\n", &vxm_settings::movie_ratio, 1},
      {"bool 5", v7 + "skip_intro = 5\n", &vxm_settings::skip_intro, 1},
      {"number then text", v7 + "render_scale = 4x\n", &vxm_settings::render_scale, 4},
      {"aspect text", v7 + "aspect = 32:9\n", &vxm_settings::aspect, 4},
      {"aspect unknown", v7 + "aspect = 5:4\n", &vxm_settings::aspect, 1},
      {"later wins", v7 + "render_scale = 2\nrender_scale = 3\n", &vxm_settings::render_scale, 3},
      {"key case", v7 + "Render_Scale = 5\n", &vxm_settings::render_scale, 1},
      {"no blanks", v7 + "render_scale=6\r\n", &vxm_settings::render_scale, 6},
      // Damaged values keep the default rather than a made-up 0.
      {"bool garbage", v7 + "show_hud = abc\n", &vxm_settings::show_hud, 1},
      {"huge", v7 + "render_scale = 99999999999999999999\n", &vxm_settings::render_scale, 1},
      {"bad then good", v7 + "show_hud = \xff\xfe\nhud_style = 1\n", &vxm_settings::hud_style, 1},
      {"nul in line", v7 + std::string("render_scale = 5\0\n", 18), &vxm_settings::render_scale, 1},
      {"long line tail", v7 + std::string(300, 'x') + " render_scale = 9\n",
       &vxm_settings::render_scale, 1},
      {"long value", v7 + "aspect = " + std::string(200, '4') + "\n", &vxm_settings::aspect, 1},
      {"truncated", v7 + "render_scale = 3\nrender_sc", &vxm_settings::render_scale, 3},
      {"empty value", v7 + "render_scale =\n", &vxm_settings::render_scale, 1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The parentheses are not needed around the call: .* binds the field pointer to the returned
    // record, so the row's own field is compared.
    EXPECT_EQ(load_text(c.text).*c.field, c.expected);
  }
}

struct WindowCase {
  const char* name;
  std::string text;
  int32_t width, height;
};

// Guards against a window size outside the lists reaching the window code.
TEST_F(SettingsFile, WindowLineAndSnap) {
  // The aspect picks the list and the window line picks an entry in it. With no usable window line
  // the size still has to fit the aspect: 21:9 alone gives 1720x720, not the 1280x720 that goes
  // with 16:9. A size between entries moves to one of them, so 1366x768 becomes 1280x720. The last
  // two rows have no aspect line and fall back to 1280x720.
  const WindowCase cases[] = {
      {"21:9 without window", "aspect = 21:9\n", 1720, 720},
      {"16:9 1366x768", "aspect = 16:9\nwindow = 1366x768\n", 1280, 720},
      {"4:3 tiny ignored", "aspect = 4:3\nwindow = 300x200\n", 960, 720},
      {"16:10 in list", "aspect = 16:10\nwindow = 1920x1200\n", 1920, 1200},
      {"tie takes earlier", "aspect = 32:9\nwindow = 3000x900\n", 2560, 720},
      {"junk window", "window = 1920by1080\n", 1280, 720},
      {"overflowing window", "window = 99999999999x1080\n", 1280, 720},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    vxm_settings r = load_text(c.text);
    EXPECT_EQ(r.window_width, c.width);
    EXPECT_EQ(r.window_height, c.height);
  }
}

// The first member is the version line put before a common body; the others are the values
// expected after loading that body.
struct UpgradeCase {
  const char* defaults_line;
  int32_t positional, touch, render_thread, skip_any;
};

// Guards against old files keeping values that earlier versions wrote wrongly,
// and against current files being "upgraded".
TEST_F(SettingsFile, UpgradeByVersion) {
  // Each value here is one that some upgrade step replaces, so a step that runs, or fails to run,
  // shows up in the result.
  const std::string body =
      "positional_audio = 0\ntouch_layout = 0\nrender_thread = 1\nskip_any_cutscene = 1\n";
  // The steps cover different ranges of versions. positional_audio 0 becomes 1 up to version 5,
  // and touch_layout 0 becomes 1 up to version 6. render_thread is cleared just for 1 and 2, and
  // skip_any_cutscene just for 3. A missing, zero or negative mark gives one common result, and 99
  // is treated like the current 7.
  const UpgradeCase cases[] = {
      {"", 1, 1, 1, 1},
      {"defaults = 0\n", 1, 1, 1, 1},
      {"defaults = -4\n", 1, 1, 1, 1},
      {"defaults = 1\n", 1, 1, 0, 1},
      {"defaults = 2\n", 1, 1, 0, 1},
      {"defaults = 3\n", 1, 1, 1, 0},
      {"defaults = 4\n", 1, 1, 1, 1},
      {"defaults = 5\n", 1, 1, 1, 1},
      {"defaults = 6\n", 0, 1, 1, 1},
      {"defaults = 7\n", 0, 0, 1, 1},
      {"defaults = 99\n", 0, 0, 1, 1},
  };
  for (const UpgradeCase& c : cases) {
    SCOPED_TRACE(c.defaults_line);
    vxm_settings r = load_text(c.defaults_line + body);
    EXPECT_EQ(r.positional_audio, c.positional);
    EXPECT_EQ(r.touch_layout, c.touch);
    EXPECT_EQ(r.render_thread, c.render_thread);
    EXPECT_EQ(r.skip_any_cutscene, c.skip_any);
  }
}

// Guards against random bytes crashing the reader or leaking into fields.
TEST_F(SettingsFile, GarbageFileLoadsValues) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 50; round++) {
    std::string text;
    for (int i = 0; i < 2000; i++) {
      // Unsigned arithmetic wraps at 32 bits, which this generator needs. The byte is taken from
      // bit 16 upwards because the lowest bits of such a generator repeat after a short cycle.
      seed = seed * 1103515245u + 12345u;
      text.push_back(static_cast<char>(seed >> 16));
    }
    // The leading line break ends whatever line the random bytes left open. As the later of two
    // equal keys wins, reading 4 shows that the reader got through the garbage to the end of the
    // file.
    vxm_settings r = load_text(text + "\nrender_scale = 4\n");
    EXPECT_EQ(r.render_scale, 4);
    EXPECT_GE(r.vsync, 0);
    EXPECT_LE(r.vsync, 3);
    EXPECT_GE(vxm_settings_size_index(&r), 0);
  }
}

// Guards against a failed rename leaving a temporary file or reporting success.
TEST_F(SettingsFile, FailedWriteKeepsOldFileAndCleansUp) {
  // A folder takes the place of the file, so renaming a regular file onto it fails. The inner
  // folder keeps it from being empty, so a plain remove would fail as well.
  ASSERT_EQ(mkdir(file("settings.ini").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file("settings.ini/keep").c_str(), 0755), 0);
  vxm_settings r = unusual_record();
  testing::internal::CaptureStderr();
  EXPECT_NE(vxm_settings_save(&r), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("settings: cannot write " + file("settings.ini")), std::string::npos);
  int entries = 0;
  // This iterator does not go into subfolders, so "keep" is not counted, and a temporary file left
  // beside settings.ini would make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);  // only the blocking folder, no temporary file
}

// Guards against a save into a folder that cannot exist reporting success.
TEST_F(SettingsFile, UnwritableFolderFails) {
  // The kernel refuses new folders in /proc even for root, so the save also fails where permission
  // bits would not stop it.
  setenv("VXM_CONFIG_DIR", "/proc/vxm-no-such-folder", 1);
  vxm_settings r = unusual_record();
  testing::internal::CaptureStderr();
  EXPECT_NE(vxm_settings_save(&r), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("settings: cannot write"),
            std::string::npos);
}

// A null pointer means the variable is unset and "" means it is set but empty; the rule has to
// pass over both.
struct PathCase {
  const char *config, *xdg, *home;
  const char* expected;
};

// Guards against the folder rule picking the wrong source.
TEST_F(SettingsFile, PathRule) {
  // VXM_CONFIG_DIR comes first and is used as it stands. XDG_CONFIG_HOME gets the program's folder
  // added, HOME gets .config and that folder, and with none of them the path starts at the current
  // folder.
  const PathCase cases[] = {
      {"/c", "/x", "/h", "/c/settings.ini"},
      {"", "/x", "/h", "/x/Vexmoor/settings.ini"},
      {nullptr, "", "/h", "/h/.config/Vexmoor/settings.ini"},
      {nullptr, nullptr, nullptr, "./.config/Vexmoor/settings.ini"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // Setting or unsetting all three variables in each row keeps the machine's own environment and
    // the previous row out of the result.
    auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    put("VXM_CONFIG_DIR", c.config);
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    char path[VXM_CONFIG_PATH_MAX];
    EXPECT_EQ(vxm_settings_path(path, 0), 0);
    EXPECT_STREQ(path, c.expected);
  }
  // A folder name too long for the buffer must give -1 and an empty string, because a shortened
  // path could name some other file.
  setenv("VXM_CONFIG_DIR", std::string(1100, 'a').c_str(), 1);
  char path[VXM_CONFIG_PATH_MAX];
  EXPECT_EQ(vxm_settings_path(path, 0), -1);
  EXPECT_STREQ(path, "");
  // The environment outlives this block, so the variable is pointed back at the test's folder.
  setenv("VXM_CONFIG_DIR", dir_.c_str(), 1);
}

struct RatioCase {
  int32_t aspect, fullscreen, extent_w, extent_h, record_w, record_h;
  double expected;
};

// Guards against 21:9 ratios outside what the game's widescreen code handles.
TEST_F(SettingsFile, AspectRatio) {
  const double k64_27 = 64.0 / 27.0;
  // Aspects 0, 1, 2 and 4 have fixed ratios, and the unknown 9 counts as 16:9. Aspect 3 is
  // measured from the extent, or from the record when the extent is zero. A ratio just outside 2.0
  // to 2.4 moves to the edge (2410/1000 gives 2.4, 1995/1000 gives 2.0), while one further out,
  // such as 2.42 or 1920/1080, gives 64/27. So does a height of 0, which cannot be divided by.
  const RatioCase cases[] = {
      {0, 0, 0, 0, 960, 720, 4.0 / 3.0},   {1, 0, 0, 0, 1280, 720, 16.0 / 9.0},
      {2, 0, 0, 0, 1280, 800, 1.6},        {4, 0, 0, 0, 2560, 720, 32.0 / 9.0},
      {9, 0, 0, 0, 1280, 720, 16.0 / 9.0}, {3, 0, 2560, 1080, 0, 0, 2560.0 / 1080.0},
      {3, 0, 2410, 1000, 0, 0, 2.4},       {3, 0, 1995, 1000, 0, 0, 2.0},
      {3, 0, 1920, 1080, 0, 0, k64_27},    {3, 0, 2420, 1000, 0, 0, k64_27},
      {3, 1, 0, 0, 2560, 1080, k64_27},    {3, 0, 0, 0, 3440, 1440, 3440.0 / 1440.0},
      {3, 0, 0, 0, 3440, 0, k64_27},
  };
  for (const RatioCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aspect << " " << c.extent_w << "x" << c.extent_h);
    standin_nv2a_set_extent(c.extent_w, c.extent_h);
    vxm_settings r{};
    r.aspect = c.aspect;
    r.fullscreen = c.fullscreen;
    r.window_width = c.record_w;
    r.window_height = c.record_h;
    EXPECT_DOUBLE_EQ(vxm_settings_aspect_ratio(&r), c.expected);
  }
}

// Guards against menu steps that skip or stick on a value.
TEST(SettingsValues, StepCycles) {
  // Listed in forward order. The modulo below joins the ends, so a step forward from 0 leads to
  // 150 and a step back from 150 leads to 0.
  const int32_t quick[] = {150, 125, 100, 75, 50, 25, 0};
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(quick[i]);
    EXPECT_EQ(vxm_quick_scale_step(quick[i], 1), quick[(i + 1) % 7]);
    EXPECT_EQ(vxm_quick_scale_step(quick[(i + 1) % 7], -1), quick[i]);
  }
  EXPECT_EQ(vxm_quick_scale_step(40, 0), 25);  // 40 counts as 50
  // The cycle is not in numeric order: the stored value 3 sits between 1 and 2.
  const int32_t vsync[] = {0, 1, 3, 2};
  const int32_t positional[] = {1, 3, 2, 0};
  for (int i = 0; i < 4; i++) {
    // A direction of 0 steps forward here and in the quick scale, but back in vxm_positional_step
    // below, so callers cannot treat 0 alike for all of them.
    EXPECT_EQ(vxm_vsync_step(vsync[i], 0), vsync[(i + 1) % 4]);
    EXPECT_EQ(vxm_vsync_step(vsync[(i + 1) % 4], -1), vsync[i]);
    EXPECT_EQ(vxm_positional_step(positional[i], 1), positional[(i + 1) % 4]);
    EXPECT_EQ(vxm_positional_step(positional[(i + 1) % 4], 0), positional[i]);
  }
  EXPECT_EQ(vxm_vsync_step(7, 1), 0);        // counts as Adaptive
  EXPECT_EQ(vxm_positional_step(-3, 1), 3);  // counts as Console
  EXPECT_EQ(vxm_glow_step(3), 2);
  EXPECT_EQ(vxm_glow_step(2), 3);
  EXPECT_STREQ(vxm_vsync_name(2), "Adaptive");
  EXPECT_STREQ(vxm_vsync_name(-1), "Off");
  // The extremes catch rounding that adds before it limits the value, which would overflow at
  // INT32_MAX.
  EXPECT_EQ(vxm_touch_opacity_value(INT32_MAX), 100);
  EXPECT_EQ(vxm_touch_opacity_value(INT32_MIN), 30);
  // 137 is 12 away from 125 and 13 from 150; 138 is the other way round, so the pair fixes the
  // rounding point.
  EXPECT_EQ(vxm_quick_scale_value(137), 125);
  EXPECT_EQ(vxm_quick_scale_value(138), 150);
}

// Guards against reading past a size list.
TEST(SettingsValues, SizeListsBounded) {
  const int32_t counts[] = {7, 6, 6, 5, 4};
  // The loop goes one past each end of the aspects 0 to 4; both outside values must report 6
  // sizes.
  for (int32_t a = -1; a <= 5; a++) {
    int32_t n = vxm_settings_size_count(a);
    EXPECT_EQ(n, a >= 0 && a <= 4 ? counts[a] : 6);
    // Starting at -1 shows that the call for index n, the first one past the list, really writes
    // zeros. Those zeros then make the check on the last entry fail unless it is filled in.
    int32_t w = -1, h = -1;
    vxm_settings_size_at(a, n, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    vxm_settings_size_at(a, n - 1, &w, &h);
    EXPECT_GT(w, h);
  }
}

}  // namespace
