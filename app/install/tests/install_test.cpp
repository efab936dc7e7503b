#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/install/install.h"
#include "app/install/tests/test_util.h"
#include "tests/kit/xbe_fixture.h"
#include "tests/kit/xiso_writer.h"

using itest::TempDir;

namespace {

constexpr char MARKER_TEXT[] =
    "Vexmoor's game files, installed from the player's disc. A new install replaces this folder.\n";

struct Progress {
  uint64_t last_done = 0, last_total = 0, calls = 0;
  bool monotonic = true;
  bool cancel_after_first = false;
  static void cb(uint64_t done, uint64_t total, void* ctx) {
    auto* p = static_cast<Progress*>(ctx);
    if (done < p->last_done) p->monotonic = false;
    p->last_done = done;
    p->last_total = total;
    if (++p->calls == 1 && p->cancel_after_first) vxm_install_cancel();
  }
};

// Each test gets a source tree, a save folder and progress turned off again.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    itest::make_game_tree(src());
    itest::make_dirs(tmp / "save");
  }
  void TearDown() override { vxm_install_set_progress(nullptr, nullptr); }
  std::string src() const { return tmp / "src"; }
  std::string dest() const { return tmp / "save/game"; }
  std::string image(uint64_t base = 0) {
    std::string path = tmp / "disc.iso";
    std::string err;
    EXPECT_TRUE(testkit::xiso_write(src(), path, base, nullptr, &err)) << err;
    return path;
  }
  int install(const std::string& source, const std::string& to) {
    out[0] = '\0';
    return vxm_install(source.c_str(), to.c_str(), out, sizeof out);
  }
  void expect_installed(const std::string& folder) {
    EXPECT_STREQ(out, folder.c_str());
    EXPECT_EQ(itest::diff_trees(src(), folder), "");
    EXPECT_EQ(itest::read_file(folder + "/.vxm-install"), MARKER_TEXT);
    EXPECT_FALSE(itest::exists(folder + ".partial"));
    EXPECT_FALSE(itest::exists(folder + ".partial.unpack"));
    EXPECT_FALSE(itest::exists(folder + ".old"));
  }
  TempDir tmp;
  char out[4096];
};

class InstallAtBase : public InstallTest, public ::testing::WithParamInterface<uint64_t> {};

// Guards against a base that is mistaken (0xFD90 read as a sector count) or
// skipped, and against lost or altered files anywhere in the copied tree.
TEST_P(InstallAtBase, CopiesTheWholeTree) {
  Progress p;
  vxm_install_set_progress(&Progress::cb, &p);
  ASSERT_EQ(install(image(GetParam()), dest()), 0) << vxm_install_error();
  expect_installed(dest());
  EXPECT_TRUE(p.monotonic);
  EXPECT_EQ(p.last_total, itest::tree_bytes(src()));
  EXPECT_EQ(p.last_done, p.last_total);
}

INSTANTIATE_TEST_SUITE_P(Bases, InstallAtBase, ::testing::ValuesIn(testkit::XISO_BASES),
                         [](const auto& info) { return "base_" + std::to_string(info.param); });

struct ArchiveCase {
  const char* name;
  std::vector<std::string> make;  // run in the temp folder; ARCHIVE and ISO are replaced
  const char* archive;
};

// Guards against a broken unpacker call, a missed image inside the archive or
// an unpack folder left behind; the real tools make the archives.
TEST_F(InstallTest, ArchivesMadeByTheRealToolsInstallTheSameTree) {
  const ArchiveCase cases[] = {
      {"7z", {"7z", "a", "-bd", "-y", "ARCHIVE", "ISO"}, "disc.7z"},
      {"zip", {"bsdtar", "--format", "zip", "-cf", "ARCHIVE", "-C", "DIR", "disc.iso"}, "disc.zip"},
  };
  std::string iso = image();
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = tmp / c.archive;
    std::vector<std::string> argv;
    for (std::string a : c.make)
      argv.push_back(a == "ARCHIVE" ? archive : a == "ISO" ? iso : a == "DIR" ? tmp.path() : a);
    std::string log;
    ASSERT_EQ(itest::run(argv, &log), 0) << log;
    std::string to = tmp / (std::string("save/") + c.name + "/game");
    ASSERT_EQ(install(archive, to), 0) << vxm_install_error();
    expect_installed(to);
  }
}

// Guards against an archive without an image being taken as success, and
// against the unpack folder being left behind.
TEST_F(InstallTest, ArchiveWithoutImageIsRefused) {
  std::string archive = tmp / "noimage.zip";
  ASSERT_EQ(itest::run({"bsdtar", "--format", "zip", "-cf", archive, "-C", src(), "default.xbe"}), 0);
  EXPECT_EQ(install(archive, dest()), -1);
  EXPECT_EQ(std::string(vxm_install_error()), "There is no .iso inside " + archive + ".");
  EXPECT_FALSE(itest::exists(dest()));
  EXPECT_FALSE(itest::exists(dest() + ".partial"));
  EXPECT_FALSE(itest::exists(dest() + ".partial.unpack"));
}

// Guards against following a link that an archive planted in place of the
// image (it could point at any file of the player's).
TEST_F(InstallTest, SymlinkedImageInsideArchiveIsRefused) {
  std::string iso = image();
  std::string pack = tmp / "pack";
  itest::make_dirs(pack);
  ASSERT_EQ(symlink(iso.c_str(), (pack + "/disc.iso").c_str()), 0);
  std::string archive = tmp / "linked.zip";
  ASSERT_EQ(itest::run({"bsdtar", "--format", "zip", "-cf", archive, "-C", pack, "disc.iso"}), 0);
  EXPECT_EQ(install(archive, dest()), -1);
  EXPECT_EQ(std::string(vxm_install_error()),
            "disc.iso inside " + archive + " is a link or a special file, not a disc image.");
  EXPECT_FALSE(itest::exists(dest()));
  EXPECT_FALSE(itest::exists(dest() + ".partial.unpack"));
}

// Guards against the descriptor path being opened by name (which fails for
// content handed over as a descriptor) or a pipe being read as an image.
TEST_F(InstallTest, DescriptorSourcesMustBeRegularFiles) {
  int fd = open(image().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(install("/proc/self/fd/" + std::to_string(fd), dest()), 0) << vxm_install_error();
  close(fd);
  expect_installed(dest());

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(install("/proc/self/fd/" + std::to_string(p[0]), tmp / "other"), -1);
  EXPECT_STREQ(vxm_install_error(),
               "The chosen file cannot be read from where it is: copy it to the phone's storage first.");
  close(p[0]);
  close(p[1]);
}

struct DestCase {
  const char* name;
  void (*prepare)(const std::string& dest);
  bool accepted;
};

void put(const std::string& path, const char* text = "x") { itest::write_file(path, text); }

// Guards against wiping a folder of the player's that is not ours, and
// against refusing the folders an install may replace.
TEST_F(InstallTest, DestinationRules) {
  const DestCase cases[] = {
      {"absent", [](const std::string&) {}, true},
      {"empty", [](const std::string& d) { itest::make_dirs(d); }, true},
      {"earlier install",
       [](const std::string& d) {
         itest::make_dirs(d);
         put(d + "/.vxm-install");
         put(d + "/stale.bin");
       },
       true},
      {"game folder with default.xbe",
       [](const std::string& d) {
         itest::make_dirs(d);
         put(d + "/default.xbe");
       },
       true},
      {"other files",
       [](const std::string& d) {
         itest::make_dirs(d);
         put(d + "/letter.txt");
       },
       false},
      {"marker is a folder",
       [](const std::string& d) { itest::make_dirs(d + "/.vxm-install"); }, false},
      {"regular file", [](const std::string& d) { put(d); }, false},
      {"link to an empty folder",
       [](const std::string& d) {
         itest::make_dirs(d + "-target");
         ASSERT_EQ(symlink((d + "-target").c_str(), d.c_str()), 0);
       },
       false},
  };
  std::string iso = image();
  int n = 0;
  for (const DestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Named "game" so the rule for the data game folder is in play everywhere.
    std::string d = tmp / ("d" + std::to_string(n++) + "/game");
    itest::make_dirs(d.substr(0, d.rfind('/')));
    c.prepare(d);
    int rc = install(iso, d);
    if (c.accepted) {
      ASSERT_EQ(rc, 0) << vxm_install_error();
      expect_installed(d);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(std::string(vxm_install_error()).find("is not empty and is not an earlier install"),
                std::string::npos)
          << vxm_install_error();
      EXPECT_FALSE(itest::exists(d + ".partial"));
    }
  }
  EXPECT_EQ(itest::read_file(tmp / "d4/game/letter.txt"), "x");
  EXPECT_EQ(itest::read_file(tmp / "d6/game"), "x");
}

// Guards against a folder that cannot be listed being taken as replaceable
// and deleted. Root ignores permissions, so the check runs in a child inside
// a user namespace, where it does not.
TEST_F(InstallTest, UnlistableDestinationIsRefusedAndKept) {
  std::string iso = image();
  std::string d = tmp / "locked";
  itest::make_dirs(d);
  put(d + "/keep.txt", "mine");
  ASSERT_EQ(chmod(d.c_str(), 0), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0) _exit(3);
    char o[4096];
    if (vxm_install(iso.c_str(), d.c_str(), o, sizeof o) != -1) _exit(1);
    _exit(strstr(vxm_install_error(), "cannot be listed") ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(d.c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: other message, 3: no user namespace";
  EXPECT_EQ(itest::read_file(d + "/keep.txt"), "mine");
}

// Guards against an install that fails after extraction (wrong build, no
// executable, cancelled) removing the earlier install or leaving staging.
TEST_F(InstallTest, FailedInstallKeepsTheEarlierOne) {
  ASSERT_EQ(install(image(), dest()), 0) << vxm_install_error();
  put(dest() + "/save-of-earlier.txt", "earlier");

  struct Case {
    const char* name;
    void (*change_src)(const std::string& src);
    bool cancel;
    const char* error;
  } cases[] = {
      {"not the retail build",
       [](const std::string& s) { put(s + "/default.xbe", "XBEH but not the game"); }, false,
       "This is not the retail USA Vexmoor (NTSC) this build was made from."},
      {"no executable", [](const std::string& s) { unlink((s + "/default.xbe").c_str()); }, false,
       nullptr},
      {"cancelled during the copy", [](const std::string&) {}, true, "Cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itest::remove_all(src());
    itest::make_game_tree(src());
    c.change_src(src());
    std::string iso = image();
    Progress p;
    p.cancel_after_first = c.cancel;
    vxm_install_set_progress(&Progress::cb, &p);
    EXPECT_EQ(install(iso, dest()), -1);
    vxm_install_set_progress(nullptr, nullptr);
    std::string want = c.error ? c.error : "There is no default.xbe in " + iso + ".";
    EXPECT_EQ(std::string(vxm_install_error()), want);
    EXPECT_EQ(itest::read_file(dest() + "/save-of-earlier.txt"), "earlier");
    EXPECT_FALSE(itest::exists(dest() + ".partial"));
  }
  // The cancel flag does not outlive the cancelled install.
  itest::remove_all(src());
  itest::make_game_tree(src());
  ASSERT_EQ(install(image(), dest()), 0) << vxm_install_error();
  expect_installed(dest());
}

// Guards against a cancel that cannot stop a running unpacker, or that lets
// the next unpacker start. The fake bsdtar waits until it is killed.
TEST_F(InstallTest, CancelStopsTheUnpacker) {
  std::string bin = tmp / "bin";
  itest::make_dirs(bin);
  itest::write_file(bin + "/bsdtar", "#!/bin/sh\n: > \"$0.started\"\nexec sleep 60\n", 0755);
  itest::write_file(bin + "/7z", "#!/bin/sh\n: > \"$0.ran\"\nexit 1\n", 0755);
  itest::EnvGuard path("PATH", (bin + ":/usr/bin:/bin").c_str());
  std::string archive = tmp / "disc.zip";
  put(archive, "not read");
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !itest::exists(bin + "/bsdtar.started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    vxm_install_cancel();
  });
  EXPECT_EQ(install(archive, dest()), -1);
  canceller.join();
  EXPECT_STREQ(vxm_install_error(), "Cancelled.");
  EXPECT_FALSE(itest::exists(bin + "/7z.ran"));
  EXPECT_FALSE(itest::exists(dest() + ".partial.unpack"));
}

struct SourceCase {
  const char* name;
  std::string source;       // relative to the temp folder
  bool any_xbe;
  int rc;
  std::string out;          // relative, when rc is 0
  std::string error;        // "%T" stands for the temp folder
};

// Guards against a game folder or its executable being copied instead of
// used in place, and against unclear errors for other sources.
TEST_F(InstallTest, SourcesUsedInPlaceOrRefused) {
  itest::make_dirs(tmp / "other");
  put(tmp / "other/default.xbe", "a different build");
  put(tmp / "notes.txt");
  itest::make_dirs(tmp / "noxbe");
  const SourceCase cases[] = {
      {"folder", "src", false, 0, "src", ""},
      {"its executable", "src/default.xbe", false, 0, "src", ""},
      {"another build", "other", false, -1, "",
       "%T/other/default.xbe is not the retail USA Vexmoor (NTSC) this build was made from."},
      {"another build allowed", "other", true, 0, "other", ""},
      {"executable without default.xbe", "noxbe/game.xbe", false, -1, "",
       "There is no default.xbe in %T/noxbe."},
      {"other file", "notes.txt", false, -1, "",
       "%T/notes.txt is not a disc image, an archive or a game folder."},
      {"missing image", "nothing.iso", false, -1, "",
       "Cannot open %T/nothing.iso: No such file or directory"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    itest::EnvGuard any("VXM_ANY_XBE", c.any_xbe ? "1" : nullptr);
    EXPECT_EQ(install(tmp / c.source, dest()), c.rc) << vxm_install_error();
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out), tmp / c.out);
      EXPECT_STREQ(vxm_install_error(), "");
    } else {
      std::string want = c.error;
      want.replace(want.find("%T"), 2, tmp.path());
      EXPECT_EQ(std::string(vxm_install_error()), want);
    }
    EXPECT_FALSE(itest::exists(dest()));
  }
}

// Guards against an image inside the folder it replaces being deleted with
// the earlier install.
TEST_F(InstallTest, ImageInsideTheDestinationIsRefused) {
  itest::make_dirs(dest());
  put(dest() + "/.vxm-install");
  std::string iso = dest() + "/disc.iso";
  ASSERT_TRUE(testkit::xiso_write(src(), iso, 0));
  EXPECT_EQ(install(iso, dest()), -1);
  EXPECT_NE(std::string(vxm_install_error()).find("lies inside"), std::string::npos);
  EXPECT_TRUE(itest::exists(iso));
}

// Guards against deleting folders the install did not make: a player's
// "<dest>.old", ".partial" or ".unpack" folder beside the destination, and
// against a failed or cancelled install leaving the parents it created.
TEST_F(InstallTest, OnlyItsOwnFoldersAreRemoved) {
  std::string games = tmp / "Games";
  std::string d = games + "/Vexmoor";
  for (const char* beside : {".old", ".partial", ".partial.unpack", ".old-abc123"}) {
    itest::make_dirs(d + beside);
    put(d + beside + "/notes.txt", beside);
  }
  std::string iso = image();
  std::string archive = tmp / "disc.zip";
  ASSERT_EQ(itest::run({"bsdtar", "--format", "zip", "-cf", archive, "-C", tmp.path(), "disc.iso"}), 0);
  for (const std::string& source : {iso, iso, archive}) {  // first install, then replacing it twice
    SCOPED_TRACE(source);
    ASSERT_EQ(install(source, d), 0) << vxm_install_error();
    EXPECT_EQ(itest::diff_trees(src(), d), "");
    for (const char* beside : {".old", ".partial", ".partial.unpack", ".old-abc123"})
      EXPECT_EQ(itest::read_file(d + beside + "/notes.txt"), beside);
    std::string left;
    ASSERT_EQ(itest::run({"ls", "-A", games}, &left), 0);
    EXPECT_EQ(left, "Vexmoor\nVexmoor.old\nVexmoor.old-abc123\nVexmoor.partial\nVexmoor.partial.unpack\n");
  }

  // Parents the install made go again when it fails or is cancelled.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    std::string deep = tmp / "new1/new2/game";
    Progress p;
    p.cancel_after_first = cancel;
    vxm_install_set_progress(&Progress::cb, &p);
    if (!cancel) put(src() + "/default.xbe", "XBEH but not the game");
    std::string source = image();
    EXPECT_EQ(install(source, deep), -1);
    vxm_install_set_progress(nullptr, nullptr);
    EXPECT_FALSE(itest::exists(tmp / "new1")) << vxm_install_error();
    itest::remove_all(src());
    itest::make_game_tree(src());
  }
}

// Guards against a refusal by the first unpacker (a path with "..") being
// passed over for a more lenient tool, and against a tool that is missing
// or not executable ending the install instead of the next one being tried.
TEST_F(InstallTest, OnlyAToolThatCannotRunPassesToTheNext) {
  std::string iso = image();
  std::string bin = tmp / "bin";
  itest::make_dirs(bin);
  itest::write_file(bin + "/7z", "#!/bin/sh\n: > \"$0.ran\"\nexit 1\n", 0755);
  std::string evil = tmp / "evil.zip";
  ASSERT_EQ(itest::run({"bsdtar", "--format", "zip", "-cf", evil, "-s", ",^,../,", "-C", tmp.path(), "disc.iso"}), 0);
  {
    itest::EnvGuard path("PATH", (bin + ":/usr/bin:/bin").c_str());
    EXPECT_EQ(install(evil, dest()), -1);
    EXPECT_NE(std::string(vxm_install_error()).find("Path contains '..'"), std::string::npos)
        << vxm_install_error();
    EXPECT_EQ(std::string(vxm_install_error()).rfind("Cannot unpack " + evil + ": bsdtar", 0), 0u)
        << vxm_install_error();
    EXPECT_FALSE(itest::exists(bin + "/7z.ran"));
    EXPECT_FALSE(itest::exists(tmp / "disc.iso.unpack"));
    EXPECT_FALSE(itest::exists(tmp / "save/disc.iso"));
  }
  // A bsdtar that is not executable and the real 7z: the install goes on.
  itest::write_file(bin + "/bsdtar", "#!/bin/sh\nexit 1\n", 0644);
  ASSERT_EQ(unlink((bin + "/7z").c_str()), 0);
  ASSERT_EQ(symlink("/usr/bin/7z", (bin + "/7z").c_str()), 0);
  std::string good = tmp / "disc.7z";
  ASSERT_EQ(itest::run({"7z", "a", "-bd", "-y", good, iso}), 0);
  {
    itest::EnvGuard path("PATH", bin.c_str());
    ASSERT_EQ(install(good, dest()), 0) << vxm_install_error();
  }
  expect_installed(dest());
}

}  // namespace
