// The start-up pieces main runs in order, in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/controls.h"
#include "app/launch.h"
#include "app/settings.h"
#include "app/startup.h"
#include "devices/usb/usb.h"
#include "kernel/paths.h"
#include "tests/standins/standins.h"

namespace fs = std::filesystem;

namespace {

// Guards against misreading "env.txt": blanks, quotes, comments, empty
// values, keys already set, and keys outside the system's families.
TEST(StartupEnvFile, LinesAsTheFileFormatSays) {
  struct Case {
    const char* line;
    const char* key;
    const char* preset;  // null: unset before
    const char* expect;  // null: still unset
  };
  const Case cases[] = {
      {"VXM_E2E_A = \"two words\" ", "VXM_E2E_A", nullptr, "two words"},
      {"VXM_E2E_B=''", "VXM_E2E_B", nullptr, nullptr},
      {"VXM_E2E_C=", "VXM_E2E_C", nullptr, nullptr},
      {"# VXM_E2E_D=1", "VXM_E2E_D", nullptr, nullptr},
      {"\t VXM_E2E_E\t=\t'x'", "VXM_E2E_E", nullptr, "x"},
      {"VXM_E2E_F=file", "VXM_E2E_F", "real", "real"},
      {"=VXM_E2E_G", "VXM_E2E_G", nullptr, nullptr},
      {"VXM_E2E_H \"quoted key\"", "VXM_E2E_H", nullptr, nullptr},
      {"LD_E2E_PRELOAD=/x.so", "LD_E2E_PRELOAD", nullptr, nullptr},
      {"VXM_=1", "VXM_", nullptr, nullptr},
      {"NV2A_E2E_I=a=b\r", "NV2A_E2E_I", nullptr, "a=b"},
  };
  const fs::path file = fs::temp_directory_path() / ("vxm-env-" + std::to_string(getpid()) + ".txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    unsetenv(c.key);
    if (c.preset) setenv(c.key, c.preset, 1);
    std::ofstream(file) << c.line << "\n";
    ASSERT_EQ(vxm_env_file_read(file.c_str()), 1);
    const char* got = getenv(c.key);
    if (c.expect) EXPECT_STREQ(got, c.expect);
    else EXPECT_EQ(got, nullptr);
    unsetenv(c.key);
  }
  fs::remove(file);
  EXPECT_EQ(vxm_env_file_read(file.c_str()), 0);
}

// Guards against a "--settings" left in the vector (taken as the game source)
// and a vector that loses its terminator.
TEST(StartupArguments, SettingsFlagRemovedEverywhere) {
  char a0[] = "Vexmoor", s1[] = "--settings", src[] = "/disc.iso", s2[] = "--settings";
  char* argv[] = {a0, s1, src, s2, nullptr};
  int argc = 4;
  EXPECT_EQ(vxm_take_settings_flag(&argc, argv), 1);
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[1], "/disc.iso");
  EXPECT_EQ(argv[2], nullptr);
}

// Guards against the save folder rule taking an empty variable for a value.
TEST(StartupSaveFolder, RuleInOrder) {
  struct Case {
    const char* save;
    const char* xdg;
    const char* home;
    const char* expect;
  };
  const Case cases[] = {
      {"/s", "/x", "/h", "/s"},
      {"", "/x", "/h", "/x/Vexmoor"},
      {nullptr, "", "/h", "/h/.local/share/Vexmoor"},
      {nullptr, nullptr, "", "./.local/share/Vexmoor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("VXM_SAVE_DIR", c.save);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    char out[VXM_PATH_MAX];
    vxm_default_save_dir(out, sizeof out);
    EXPECT_STREQ(out, c.expect);
  }
}

// Guards against accepting a partial VXM_LAUNCH_WINDOW or a zero width.
TEST(LaunchWindow, ParsedOnlyWhenComplete) {
  setenv("VXM_LAUNCH_WINDOW", "1000 0", 1);
  EXPECT_EQ(vxm_launch_window_w(), 1280);
  EXPECT_EQ(vxm_launch_window_h(), 960);
  EXPECT_EQ(vxm_launch_fullscreen(), 0);
}

// Guards against env.txt (a folder that may be shared or copied between
// machines) reaching outside the program's folders or loosening its
// protection: the file cannot set these, the real environment still can.
TEST(StartupEnvFile, OutsideReachOnlyFromTheRealEnvironment) {
  const char* names[] = {"XBOX_KERNEL_LOG", "RECOMP_CAPTURE_DIR", "RECOMP_LAUNCH_PAGE", "VXM_PTRACE_ANY"};
  const fs::path file = fs::temp_directory_path() / ("vxm-env-reach-" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream out(file);
    for (const char* n : names) out << n << "=/home/someone/precious.txt\n";
    out << "VXM_E2E_REACH_OK=1\n";
  }
  for (const char* n : names) unsetenv(n);
  unsetenv("VXM_E2E_REACH_OK");
  testing::internal::CaptureStderr();
  ASSERT_EQ(vxm_env_file_read(file.c_str()), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(getenv(n), nullptr);
    EXPECT_NE(err.find(n), std::string::npos) << err;
  }
  EXPECT_STREQ(getenv("VXM_E2E_REACH_OK"), "1");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Set for real, the same names stay as they are.
  for (const char* n : names) setenv(n, "real", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(vxm_env_file_read(file.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const char* n : names) {
    EXPECT_STREQ(getenv(n), "real");
    unsetenv(n);
  }
  unsetenv("VXM_E2E_REACH_OK");
  fs::remove(file);
}

// Guards against start-up hanging for ever on a configuration file that is
// a FIFO or a link to an endless device: such a file is reported and taken
// as missing.
TEST(StartupConfigFiles, OnlyRegularFilesAreRead) {
  const fs::path dir = fs::temp_directory_path() / ("vxm-cfg-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("VXM_CONFIG_DIR", dir.c_str(), 1);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"env.txt", "settings.ini", "controls.ini", "portable.txt"}) {
      fs::remove_all(dir / name);
      c.make(dir / name);
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
      vxm_env_files_read(dir.c_str(), nullptr);
      EXPECT_EQ(vxm_portable_setup(dir.c_str()), 0);
      vxm_settings record;
      vxm_settings_load(&record);
      vxm_bind_load();
      done.store(true);
    });
    for (int i = 0; i < 500 && !done.load(); ++i) usleep(10000);
    ASSERT_TRUE(done.load()) << "start-up still reading after 5 s";
    reader.join();
  }
  unsetenv("VXM_CONFIG_DIR");
  fs::remove_all(dir);
}

// Guards against the window close cutting a save that the guest writes in
// several calls (create, header, body, close): the close waits while a
// guest file in the save folder is open for writing, and stops waiting once
// it is closed.
TEST(CloseWait, WaitsForASaveOpenForWriting) {
  const fs::path root = fs::temp_directory_path() / ("vxm-close-" + std::to_string(getpid()));
  fs::create_directories(root / "game");
  xbox_path_init((root / "game").c_str(), (root / "save").c_str());
  auto open = [](const char* guest, uint32_t access, uint32_t disposition, HANDLE* h) {
    XboxHostString name{static_cast<uint16_t>(strlen(guest)), static_cast<uint16_t>(strlen(guest) + 1),
                        const_cast<char*>(guest)};
    XboxHostObjectAttributes oa{nullptr, &name, 0};
    XboxIoStatusBlock iosb{};
    return xbox_NtCreateFile(h, access, &oa, &iosb, nullptr, 0, 0, disposition, 0);
  };
  auto put = [](HANDLE h, const char* text) {
    XboxIoStatusBlock iosb{};
    return xbox_NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, text, uint32_t(strlen(text)), nullptr);
  };
  HANDLE save = nullptr;
  ASSERT_EQ(open("U:\\slot.sav", 0x40000000u /* write */, 5 /* overwrite or create */, &save), 0u);
  ASSERT_EQ(put(save, "header;"), 0u);
  std::atomic<bool> closed{false};
  std::thread window_close([&] {
    vxm_close_wait();
    closed.store(true);
  });
  usleep(300 * 1000);
  EXPECT_FALSE(closed.load()) << "the close did not wait for the open save";
  EXPECT_EQ(put(save, "body\n"), 0u);
  EXPECT_EQ(xbox_NtClose(save), 0u);
  for (int i = 0; i < 150 && !closed.load(); ++i) usleep(10000);
  EXPECT_TRUE(closed.load()) << "the close still waited after the save was closed";
  window_close.join();
  std::ifstream in(root / "save" / "UserData" / "slot.sav");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "header;body");
  // A file read, not written, holds nothing up.
  HANDLE reader = nullptr;
  ASSERT_EQ(open("U:\\slot.sav", 0x80000000u /* read */, 1 /* open */, &reader), 0u);
  EXPECT_EQ(xbox_FilesOpenForWriting(), 0);
  xbox_NtClose(reader);
  fs::remove_all(root);
}

}  // namespace

namespace {

int blank_calls(uint64_t value) {
  int n = 0;
  for (const StandinCall& c : standin_calls()) n += c.name == "nv2a_present_set_blank" && c.a == value;
  return n;
}

// Guards against Start presses begun by the wrong read (another offset, a
// name that only contains "demo.afs"), begun twice, or pressed after the
// game has moved on to another file.
TEST(IntroReadHook, StartPressesOnlyForTheDemoRead) {
  vxm_intro_reset_for_tests();
  standin_reset();
  vxm_intro_read_hook(nullptr, 0x151000, 16);
  vxm_intro_read_hook("/game/demo.afs", 0x150000, 16);
  vxm_intro_read_hook("/game/xdemo.afs", 0x151000, 16);
  EXPECT_EQ(blank_calls(1), 0);
  vxm_intro_read_hook("D:\\media\\demo.afs", 0x151000, 16);
  EXPECT_EQ(blank_calls(1), 1);
  vxm_intro_read_hook("/game/demo.afs", 0x151000, 16);
  vxm_intro_read_hook("/game/bgm.afs", 0, 16);
  EXPECT_EQ(blank_calls(1), 1);
  // Another file before the first press (500 ms in): no press at all, and the
  // picture comes back 300 ms later.
  vxm_intro_read_hook("/game/menu.afs", 0, 16);
  bool pressed = false;
  for (int i = 0; i < 500 && blank_calls(0) == 0; ++i) {
    pressed |= (std::atomic_ref<uint8_t>(usb_gamepad_inject).load() & 0x10) != 0;
    usleep(10000);
  }
  EXPECT_EQ(blank_calls(0), 1);
  EXPECT_FALSE(pressed);
  vxm_intro_reset_for_tests();
}

}  // namespace
