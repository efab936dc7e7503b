// The live record behind the PC-setting numbers: what each number stores,
// what it applies to the neighbouring subsystems, and when the file is written.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/tests/config_dir.h"
#include "game/integration/game.h"
#include "tests/standins/standins.h"

namespace {

uint64_t pack(int32_t hi, int32_t lo) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | static_cast<uint32_t>(lo);
}

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The calls a setting made, without the window-extent questions of the
// aspect code.
std::vector<StandinCall> effects() {
  std::vector<StandinCall> out;
  for (const StandinCall& c : standin_calls()) {
    if (c.name != "nv2a_window_extent") out.push_back(c);
  }
  return out;
}

class PcSetting : public ConfigDirTest {
 protected:
  void fresh() {
    vxm_settings_forget();
    std::filesystem::remove(file("settings.ini"));
    standin_reset();
    standin_game_reset_cheats();
  }
  int32_t reload(int32_t n) {
    vxm_settings_forget();
    testing::internal::CaptureStdout();
    int32_t v = vxm_pc_setting(n);
    testing::internal::GetCapturedStdout();
    return v;
  }
  void set(int32_t n, int32_t v) {
    testing::internal::CaptureStdout();
    vxm_pc_set_setting(n, v);
    testing::internal::GetCapturedStdout();
  }
};

struct SetCase {
  int32_t n, value, stored;
  const char* call;  // null: no call
  uint64_t a, b;
};

// Guards against a number storing into the wrong field, skipping its side
// effect, storing a value the reader would reject, or not being saved.
TEST_F(PcSetting, EveryNumberStoresAppliesAndSaves) {
  const uint64_t q = pack(1, 16), q2 = pack(1, 1);  // default quality halves
  const SetCase cases[] = {
      {0, 5, 5, "nv2a_set_quality", pack(5, 16), q2},
      {0, 99, 10, "nv2a_set_quality", pack(10, 16), q2},
      {0, -3, 1, "nv2a_set_quality", pack(1, 16), q2},
      {1, 3, 2, "nv2a_set_quality", pack(1, 2), q2},
      {1, 1000, 16, "nv2a_set_quality", pack(1, 16), q2},
      {2, 16, 10, "nv2a_set_quality", q, pack(10, 1)},
      {2, 3, 2, "nv2a_set_quality", q, pack(2, 1)},
      {10, 3, 2, "nv2a_set_quality", q, pack(1, 2)},
      {10, 64, 8, "nv2a_set_quality", q, pack(1, 8)},
      {3, 2, 2, "nv2a_window_request", pack(1280, 720), 2},
      {3, 9, 2, "nv2a_window_request", pack(1280, 720), 2},
      {4, 3, 3, "nv2a_present_set_vsync", 3, 0},
      {4, 8, 3, "nv2a_present_set_vsync", 3, 0},
      {5, 7, 1, "nv2a_present_set_show_fps", 1, 0},
      {6, 8 * 1 + 2, 8 * 1 + 2, "nv2a_window_request", pack(1920, 1080), 0},
      {6, 8 * 1 + 7, 8 * 1 + 0, nullptr, 0, 0},
      {6, 8 * 0 + 1, 8 * 1 + 0, nullptr, 0, 0},
      {6, -1, 8 * 1 + 0, nullptr, 0, 0},
      {8, 1, 1, nullptr, 0, 0},
      {9, 0, 0, nullptr, 0, 0},
      {14, 1, 1, "vxm_set_all_difficulties", 1, 0},
      {16, 4, 1, "vxm_set_all_costumes", 1, 0},
      {17, 5, 1, nullptr, 0, 0},
      {18, 3, 3, nullptr, 0, 0},
      {18, 5, 2, nullptr, 0, 0},
      {19, 0, 0, nullptr, 0, 0},
      {20, 60, 50, nullptr, 0, 0},
      {23, 2, 2, "vxm_audio_set_positional", 2, 0},
      {23, 7, 1, "vxm_audio_set_positional", 1, 0},
      {24, 0, 0, nullptr, 0, 0},
      {25, 5, 2, "vxm_audio_set_output", 2, 0},
      {26, 1, 1, "vxm_set_unlock", 0, 1},
      {27, 3, 1, "vxm_set_unlock", 1, 1},
      {28, 1, 1, "vxm_set_unlock", 2, 1},
      {29, 1, 1, nullptr, 0, 0},
      {30, 1, 1, nullptr, 0, 0},
      {31, 4, 2, nullptr, 0, 0},
      {33, 1, 1, nullptr, 0, 0},
      {34, 1, 1, nullptr, 0, 0},
      {36, 1, 1, nullptr, 0, 0},
      {41, 1, 1, nullptr, 0, 0},
      {42, 1, 1, nullptr, 0, 0},
      {43, 0, 0, nullptr, 0, 0},
      {44, 1, 1, nullptr, 0, 0},
      {45, 9, 3, nullptr, 0, 0},
      {46, 1, 1, nullptr, 0, 0},
      {47, 1, 1, nullptr, 0, 0},
      {48, 2, 0, nullptr, 0, 0},
      {49, 44, 40, nullptr, 0, 0},
      {50, 1, 1, nullptr, 0, 0},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " value " << c.value);
    fresh();
    set(c.n, c.value);
    EXPECT_EQ(vxm_pc_setting(c.n), c.stored);
    std::vector<StandinCall> calls = effects();
    if (c.call) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].name, c.call);
      EXPECT_EQ(calls[0].a, c.a);
      EXPECT_EQ(calls[0].b, c.b);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    ASSERT_TRUE(std::filesystem::exists(file("settings.ini")));
    EXPECT_EQ(reload(c.n), c.stored);
  }
}

// Guards against an aspect change that leaves the window size off the new
// aspect's list or forgets the game, presenter or window.
TEST_F(PcSetting, AspectChangeSnapsAndAppliesEverywhere) {
  set(7, 9);
  EXPECT_EQ(vxm_pc_setting(7), 4);
  EXPECT_EQ(vxm_pc_setting(6), 4 * 8);  // 2560x720, the entry nearest 720 high
  std::vector<StandinCall> calls = effects();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "vxm_game_set_aspect");
  EXPECT_EQ(calls[0].a, 1u);
  EXPECT_EQ(calls[0].b, bits(32.0 / 9.0));
  EXPECT_EQ(calls[1].name, "nv2a_present_set_aspect");
  EXPECT_EQ(calls[1].a, bits(32.0 / 9.0));
  EXPECT_EQ(calls[2].name, "nv2a_window_request");
  EXPECT_EQ(calls[2].a, pack(2560, 720));
  standin_reset();
  set(7, 0);
  calls = effects();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].a, 0u);
  EXPECT_EQ(calls[0].b, bits(4.0 / 3.0));
  EXPECT_EQ(calls[2].a, pack(960, 720));
}

// Guards against cheat numbers touching the settings file or the wrong cheat.
TEST_F(PcSetting, CheatNumbersForwardWithoutSaving) {
  const int32_t numbers[] = {11, 12, 13, 15, 21, 22, 32, 37, 38, 39};
  for (uint32_t i = 0; i < 10; i++) {
    SCOPED_TRACE(numbers[i]);
    standin_reset();
    set(numbers[i], 1);
    std::vector<StandinCall> calls = effects();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "vxm_cheat_set");
    EXPECT_EQ(calls[0].a, i);
    EXPECT_EQ(calls[0].b, 1u);
    EXPECT_EQ(vxm_pc_setting(numbers[i]), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(file("settings.ini")));
}

// Guards against unassigned numbers changing a field or reading garbage.
TEST_F(PcSetting, UnassignedNumbersReadShowFpsAndOnlySave) {
  set(5, 1);
  for (int32_t n : {35, 40, -1, 51, 1000}) {
    SCOPED_TRACE(n);
    std::filesystem::remove(file("settings.ini"));
    standin_reset();
    set(n, 0);
    EXPECT_EQ(vxm_pc_setting(n), 1);
    EXPECT_EQ(vxm_pc_setting(5), 1);
    EXPECT_TRUE(effects().empty());
    EXPECT_TRUE(std::filesystem::exists(file("settings.ini")));
  }
}

// Guards against the first reader ignoring the file, and a later hand-over
// from start-up being overwritten by it.
TEST_F(PcSetting, LoadsOnFirstUseAndHandOverReplaces) {
  write("settings.ini", "defaults = 7\nrender_scale = 3\n");
  EXPECT_EQ(reload(0), 3);
  vxm_settings mine;
  testing::internal::CaptureStdout();
  vxm_settings_load(&mine);
  testing::internal::GetCapturedStdout();
  mine.render_scale = 6;
  vxm_menu_set_running(&mine);
  EXPECT_EQ(vxm_pc_setting(0), 6);
  vxm_settings_forget();
  vxm_menu_set_running(&mine);
  EXPECT_EQ(vxm_pc_setting(0), 6);  // no file read after the hand-over
}

// Guards against the cheats entry opening too early, too late, or not being kept.
TEST_F(PcSetting, CheatsUnlocked) {
  EXPECT_EQ(vxm_cheats_unlocked(), 0);
  EXPECT_FALSE(std::filesystem::exists(file("settings.ini")));
  vxm_cheat_set(6, 2);
  EXPECT_EQ(vxm_cheats_unlocked(), 2);
  EXPECT_EQ(reload(46), 1);
  EXPECT_EQ(vxm_cheats_unlocked(), 1);

  fresh();
  write("settings.ini", "defaults = 7\nunlock_arcade = 1\n");
  EXPECT_EQ(reload(46), 0);
  EXPECT_EQ(vxm_cheats_unlocked(), 1);
  EXPECT_EQ(reload(46), 1);
}

// Guards against the 21:9 ratio not following a resized window, or being
// pushed every frame.
TEST_F(PcSetting, AspectFollowsWindowOnlyOnChange) {
  set(7, 3);
  standin_reset();
  standin_nv2a_set_extent(2560, 1080);
  vxm_aspect_follow_window();
  std::vector<StandinCall> calls = effects();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "vxm_game_set_aspect");
  EXPECT_EQ(calls[0].b, bits(2560.0 / 1080.0));
  EXPECT_EQ(calls[1].name, "nv2a_present_set_aspect");
  standin_reset();
  vxm_aspect_follow_window();
  EXPECT_TRUE(effects().empty());
  set(7, 1);
  standin_reset();
  standin_nv2a_set_extent(1920, 1080);
  vxm_aspect_follow_window();
  EXPECT_TRUE(effects().empty());
}

// Guards against the language choice not being kept.
TEST_F(PcSetting, TextLanguageChosenSaves) {
  testing::internal::CaptureStdout();
  vxm_text_language_chosen(1);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(read("settings.ini").find("\ntext_language = japanese\n"), std::string::npos);
  testing::internal::CaptureStdout();
  vxm_text_language_chosen(0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(read("settings.ini").find("\ntext_language = english\n"), std::string::npos);
}

// Guards against VXM_NO_SETTINGS still writing the file (run in a fresh
// process: the switch is read once).
TEST_F(PcSetting, NoSettingsNeverWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("VXM_NO_SETTINGS", "", 1);
  EXPECT_EXIT(
      {
        vxm_pc_set_setting(0, 4);
        vxm_text_language_chosen(1);
        vxm_cheat_set(0, 1);
        vxm_cheats_unlocked();
        bool ok = vxm_pc_setting(0) == 4 && !std::filesystem::exists(file("settings.ini"));
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("VXM_NO_SETTINGS");
}

// Guards against torn or out-of-range reads while the main, presenter and
// guest threads change settings at once.
TEST_F(PcSetting, ConcurrentReadersSeeWholeValues) {
  testing::internal::CaptureStdout();
  vxm_pc_setting(0);
  testing::internal::GetCapturedStdout();
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 200; i++) {
        vxm_pc_set_setting(t == 0 ? 0 : 7, static_cast<int32_t>(rng() % 40) - 10);
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&bad] {
      for (int i = 0; i < 2000; i++) {
        int32_t scale = vxm_pc_setting(0);
        int32_t size = vxm_pc_setting(6);
        int32_t aspect = size / 8;
        if (scale < 1 || scale > 10 || aspect < 0 || aspect > 4 ||
            size % 8 >= vxm_settings_size_count(aspect))
          bad = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bad);
  int32_t scale = vxm_pc_setting(0);
  EXPECT_EQ(reload(0), scale);  // the last change is the one on disk
}

}  // namespace
