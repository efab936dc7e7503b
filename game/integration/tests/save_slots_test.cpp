// Save-slot repair on temporary save folders with controlled times, and the
// play-time query's reset of a total stuck at the cap.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "game/integration/game.h"
#include "tests/kit/env_var.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/kit/temp_dir.h"
#include "tests/kit/xbe_writer.h"

namespace {

using testkit::TempDir;

constexpr uint32_t TITLE_ID = 0x4B5600AB;

std::string utf16(const std::string& text, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char c : text) out += c, out += '\0';
  return out;
}

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void set_times(const std::string& path, int64_t seconds) {
  const timespec t[2] = {{seconds - 100, 123456789}, {seconds, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A save folder, its title folder spelled in lower case, and a game folder
// whose "default.xbe" carries the title id.
class SaveSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save_ = root_ / "save";
    title_ = save_ + "/UserData/4b5600ab";
    hidden_ = save_ + "/saves-not-shown";
    backups_ = save_ + "/save-backup";
    mkdir((root_ / "game").c_str(), 0755);
    testkit::XbeSpec spec;
    spec.title_id = TITLE_ID;
    spec.title = "Saves";
    spec.entry = 0x11000;
    spec.sections = {{".text", 0x11000, 0x1000, testkit::XBE_SECTION_EXEC, std::vector<uint8_t>(16, 0xC3)}};
    const std::vector<uint8_t> xbe = testkit::xbe_write(spec);
    put(root_ / "game/default.xbe", std::string(xbe.begin(), xbe.end()));
    vxm_hud_set_game_dir((root_ / "game").c_str());
    mkdir(save_.c_str(), 0755);
    mkdir((save_ + "/UserData").c_str(), 0755);
    mkdir(title_.c_str(), 0755);
  }
  void TearDown() override { vxm_hud_set_game_dir(""); }

  // A save whose metadata names `value`, its data written at `time`.
  void make_save(const std::string& title, const std::string& name, const std::string& value, int64_t time,
                 const std::string& meta_prefix = "\nTitle=x\n") {
    const std::string folder = title + "/" + name;
    mkdir(folder.c_str(), 0755);
    put(folder + "/SaveMeta.xbx", utf16(meta_prefix + "Name=" + value + "\nNo=1\n", true));
    put(folder + "/save000.dat", "data of " + name);
    set_times(folder + "/save000.dat", time);
    set_times(folder + "/SaveMeta.xbx", time - 5);
  }
  void make_save(const std::string& name, const std::string& value, int64_t time) {
    make_save(title_, name, value, time);
  }
  std::string repair() {
    testing::internal::CaptureStderr();
    vxm_save_slots_fix(save_.c_str());
    return testing::internal::GetCapturedStderr();
  }
  // The one backup folder (empty when there is none).
  std::string backup() const {
    const std::vector<std::string> b = entries(backups_);
    return b.size() == 1 ? backups_ + "/" + b[0] : std::string();
  }

  TempDir root_;
  std::string save_, title_, hidden_, backups_;
};

// The times make_save gave a save's data: access 100 s before modification.
bool data_times_kept(const std::string& path, int64_t time) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == time && st.st_mtim.tv_nsec == 987654321 &&
         st.st_atim.tv_sec == time - 100 && st.st_atim.tv_nsec == 123456789;
}

// Guards the main repair: the newest of a slot stays, the others move after
// a whole backup that keeps every byte and time.
TEST_F(SaveSlotsTest, NewestOfThreeStaysAndTheBackupHoldsAll) {
  make_save("save-a", "5 Forest", 1000000);
  make_save("save-b", "5 Castle", 3000000);
  make_save("save-c", "5 Tower", 2000000);
  make_save("other", "6 Lake", 500);
  const std::string err = repair();
  EXPECT_EQ(entries(title_), (std::vector<std::string>{"other", "save-b"}));
  EXPECT_EQ(entries(hidden_), (std::vector<std::string>{"save-a", "save-c"}));
  const std::string b = backup();
  ASSERT_FALSE(b.empty()) << err;
  EXPECT_EQ(entries(b), (std::vector<std::string>{"other", "save-a", "save-b", "save-c"}));
  const std::map<std::string, int64_t> times = {{"save-a", 1000000}, {"save-b", 3000000}, {"save-c", 2000000}};
  for (const auto& [name, time] : times) {
    EXPECT_TRUE(data_times_kept(b + "/" + name + "/save000.dat", time)) << name;  // before reading it
    const std::string now = exists(title_ + "/" + name) ? title_ : hidden_;
    for (const char* file : {"/save000.dat", "/SaveMeta.xbx"})
      EXPECT_EQ(read(b + "/" + name + file), read(now + "/" + name + file)) << name << file;
  }
  const std::string moved_c = "[SAVES] save-c (No. 5, older than the save the game shows as No. 5) moved to " + hidden_ + "\n";
  const std::string moved_a = "[SAVES] save-a (No. 5, older than the save the game shows as No. 5) moved to " + hidden_ + "\n";
  EXPECT_EQ(err, moved_c + moved_a + "[SAVES] the title's saves as they were: " + b + "\n");
}

// Guards the metadata parse: where "Name=" may stand and how the number is read.
TEST_F(SaveSlotsTest, SlotNumbers) {
  struct Case {
    const char* name;
    std::string meta;  // UTF-16 before the number; "Name=" included where it stands
    std::string value;
    bool bom;
    bool slot;  // the older save moves
  };
  const Case cases[] = {
      {"space, then 07", "\nName=", " 07 Lake", true, true},
      {"31", "\nName=", "31", true, false},
      {"0", "\nName=", "0 x", true, false},
      {"a letter", "\nName=", "A1", true, false},
      {"30", "\nName=", "30", true, true},
      {"leading zeros", "\nName=", "0001", true, true},
      {"four digits", "\nName=", "1234", true, false},
      {"right after the mark", "Name=", "4", true, true},
      {"at the start without the mark", "Name=", "4", false, true},
      {"after a line feed without the mark", "Title=a\nName=", "4", false, true},
      {"not after a line feed", "Title=a\nXName=", "4", false, false},
      {"no value", "Title=a\n", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"new", "old"}) {
      const std::string folder = title_ + "/" + name;
      mkdir(folder.c_str(), 0755);
      put(folder + "/SaveMeta.xbx", utf16(c.meta + c.value + "\n", c.bom));
      put(folder + "/save000.dat", name);
      set_times(folder + "/save000.dat", std::string(name) == "new" ? 2000 : 1000);
    }
    const std::string err = repair();
    EXPECT_EQ(exists(hidden_ + "/old"), c.slot) << err;
    EXPECT_TRUE(exists(title_ + "/new"));
    testkit::remove_tree(title_ + "/old");
    testkit::remove_tree(title_ + "/new");
    testkit::remove_tree(hidden_);
  }
}

// Guards the order of equal times: by folder name.
TEST_F(SaveSlotsTest, EqualTimesKeepTheFirstName) {
  make_save("slot-b", "3", 5000);
  make_save("slot-a", "3", 5000);
  repair();
  EXPECT_EQ(entries(title_), (std::vector<std::string>{"slot-a"}));
  EXPECT_EQ(entries(hidden_), (std::vector<std::string>{"slot-b"}));
}

// Guards the try numbers: a backup name taken already gets "-2". The plain
// names of this second and the next few exist, so the test does not depend
// on the repair falling into the same second.
TEST_F(SaveSlotsTest, TakenBackupNameGetsTryTwo) {
  make_save("x1", "2", 2000);
  make_save("x2", "2", 1000);
  mkdir(backups_.c_str(), 0755);
  std::vector<std::string> plain;
  const time_t now = time(nullptr);
  for (int s = 0; s < 30; ++s) {
    const time_t at = now + s;
    tm t{};
    localtime_r(&at, &t);
    char name[64];
    strftime(name, sizeof name, "%Y-%m-%d_%H%M%S", &t);
    plain.push_back(name);
    mkdir((backups_ + "/" + name).c_str(), 0755);
  }
  const std::string err = repair();
  std::string used;
  for (const std::string& e : entries(backups_))
    if (e.size() > 2 && e.substr(e.size() - 2) == "-2") used = e;
  ASSERT_FALSE(used.empty()) << err;
  EXPECT_NE(std::find(plain.begin(), plain.end(), used.substr(0, used.size() - 2)), plain.end());
  EXPECT_NE(err.find("[SAVES] the title's saves as they were: " + backups_ + "/" + used + "\n"), std::string::npos);
  EXPECT_EQ(entries(backups_ + "/" + used), (std::vector<std::string>{"x1", "x2"}));
}

// Guards against moving a save onto its namesake: it is not even marked, so
// nothing is backed up.
TEST_F(SaveSlotsTest, NamesakeInNotShownStays) {
  make_save("keep", "9", 2000);
  make_save("older", "9", 1000);
  mkdir(hidden_.c_str(), 0755);
  mkdir((hidden_ + "/older").c_str(), 0755);
  EXPECT_EQ(repair(), "");
  EXPECT_EQ(entries(title_), (std::vector<std::string>{"keep", "older"}));
  EXPECT_FALSE(exists(backups_));
}

// Guards the all-or-nothing backup: anything but files and folders of files
// fails it, nothing moves and the partial backup goes. A link is not
// followed, so nothing outside the title folder is copied.
TEST_F(SaveSlotsTest, BackupFailuresMoveNothing) {
  struct Case {
    const char* name;
    void (*make)(const std::string& title, const std::string& outside);
  };
  const Case cases[] = {
      {"a folder within a save", [](const std::string& title, const std::string&) {
         mkdir((title + "/b-old/deeper").c_str(), 0755);
       }},
      {"a link to a file outside", [](const std::string& title, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/secret").c_str(), (title + "/b-old/linked").c_str()), 0);
       }},
      {"a link to a folder outside", [](const std::string& title, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), (title + "/z-link").c_str()), 0);
       }},
      {"a named pipe", [](const std::string& title, const std::string&) {
         ASSERT_EQ(mkfifo((title + "/a-pipe").c_str(), 0644), 0);
       }},
  };
  const std::string outside = root_ / "outside";
  mkdir(outside.c_str(), 0755);
  put(outside + "/secret", "not the title's");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_save("a-new", "4", 2000);
    make_save("b-old", "4", 1000);
    c.make(title_, outside);
    EXPECT_EQ(repair(), "[SAVES] 1 saves share a slot number with a newer one, but the backup failed: left as they are\n");
    EXPECT_TRUE(exists(title_ + "/b-old"));
    EXPECT_TRUE(entries(hidden_).empty());
    EXPECT_TRUE(entries(backups_).empty()) << "the partial backup is removed";
    for (const std::string& e : entries(title_)) testkit::remove_tree(title_ + "/" + e);
  }
}

// Guards against a repair that keeps working on a repaired folder.
TEST_F(SaveSlotsTest, SecondRunChangesNothing) {
  make_save("s1", "1", 3000);
  make_save("s2", "1", 2000);
  make_save("s3", "2", 1000);
  repair();
  const std::vector<std::string> title = entries(title_), hidden = entries(hidden_), backups = entries(backups_);
  EXPECT_EQ(repair(), "");
  EXPECT_EQ(entries(title_), title);
  EXPECT_EQ(entries(hidden_), hidden);
  EXPECT_EQ(entries(backups_), backups);
}

TEST_F(SaveSlotsTest, SwitchAndMissingFolders) {
  make_save("s1", "1", 3000);
  make_save("s2", "1", 2000);
  {
    testkit::EnvVar off("VXM_SAVE_SLOTS", "0");
    EXPECT_EQ(repair(), "");
    EXPECT_TRUE(exists(title_ + "/s2"));
  }
  vxm_save_slots_fix(nullptr);
  vxm_save_slots_fix("");
  vxm_hud_set_game_dir((root_ / "nowhere").c_str());
  EXPECT_EQ(repair(), "") << "no title id, no repair";
  EXPECT_TRUE(exists(title_ + "/s2"));
  vxm_hud_set_game_dir((root_ / "game").c_str());
  testkit::EnvVar on("VXM_SAVE_SLOTS", "1");
  repair();
  EXPECT_FALSE(exists(title_ + "/s2"));
}

// Guards the title id's source once the image is loaded: the certificate in
// guest memory, not the game folder's file.
TEST_F(SaveSlotsTest, TitleIdFromTheLoadedImage) {
  testkit::SyntheticGuest guest;
  ASSERT_TRUE(guest.ok());
  const std::string loaded = save_ + "/UserData/4B560051";
  mkdir(loaded.c_str(), 0755);
  make_save(loaded, "g1", "8", 2000);
  make_save(loaded, "g2", "8", 1000);
  make_save("f1", "8", 2000);
  make_save("f2", "8", 1000);
  repair();
  EXPECT_EQ(entries(loaded), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(entries(title_), (std::vector<std::string>{"f1", "f2"}));
}

// ---- Play time ---------------------------------------------------------------------------

constexpr uint32_t SAVED_TOTAL = 0x00D7D2C0, TOTAL_COPY = 0x00DB9380;
uint32_t g_seen_total = 0, g_seen_copy = 0;

// Guards the reset of a total stuck at 999:59 before the game's own body
// reads it, and that a total below the cap is left alone.
TEST(PlayTime, StuckAtTheCapStartsOver) {
  testkit::SyntheticGuest guest;
  ASSERT_TRUE(guest.ok());
  struct Case {
    uint32_t total, copy;
    uint32_t total_after, copy_after;
    bool line;
  };
  const uint32_t cap = 3599940000u;  // 999:59:00
  const Case cases[] = {
      {cap, cap, 0, 0, true},
      {cap, 123456, 0, 123456, true},
      {0xFFFFFFFFu, cap + 1, 0, 0, true},
      {cap - 1000, cap, cap - 1000, cap, false},  // 999:58:59
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    guest_write32(SAVED_TOTAL, c.total);
    guest_write32(TOTAL_COPY, c.copy);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(testkit::call_sub(recomp_lookup(0x001DB330), {}, 0, {}, {.eax = 0x00C0FFEE}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_seen_total, c.total_after) << "the game's body sees the reset total";
    EXPECT_EQ(g_seen_copy, c.copy_after);
    EXPECT_EQ(guest_read32(TOTAL_COPY), c.copy_after);
    EXPECT_EQ(err, c.line ? "[PLAYTIME] the saved total was the 999:59 cap (an old build's): from 0\n" : "");
  }
}

}  // namespace

// The game's play-time body as the generated code keeps it.
extern "C" void kept_001DB330(void) {
  g_seen_total = guest_read32(SAVED_TOTAL);
  g_seen_copy = guest_read32(TOTAL_COPY);
  g_regs.eax = 0x00C0FFEE;
  g_regs.esp += 4;
}
