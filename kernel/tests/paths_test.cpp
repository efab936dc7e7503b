// Guest path translation against real host folders: the prefix table,
// partition images, letter-case fixing, refused escapes and symbolic links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/tests/paths_fixture.h"
#include "runtime/win32_io.h"

namespace {

using kp::exists;
using kp::make_dir;
using kp::write_file;

class Paths : public kp::Folders {
 protected:
  void populate() override {
    make_dir(game("Media"));
    write_file(game("Media/Intro.BIN"), "intro");
    make_dir(game("save"));
    make_dir(game("Save"));
    write_file(game("save/a"), "lower");
    make_dir(root("outside"));
    write_file(root("outside/secret"), "secret");
    symlink(root("outside").c_str(), game("out").c_str());
    symlink(root("outside/missing").c_str(), game("dangle").c_str());
    symlink(game("Media").c_str(), game("inner").c_str());
    make_dir(data("TitleData"));
    symlink("../../../outside", data("TitleData/up").c_str());
  }
  static XboxHostString counted(const char* text) {
    return XboxHostString{static_cast<uint16_t>(strlen(text)), static_cast<uint16_t>(strlen(text) + 1),
                          const_cast<char*>(text)};
  }
};

struct PrefixCase {
  const char* guest;
  char root;  // 'g' game folder, 'd' data folder, 0 refused
  const char* rest;
};

// Guards against a wrong row order, a lost case fix, a wrong data subfolder
// and against any path that leaves the two folders (the disc and the guest
// are untrusted).
TEST_F(Paths, PrefixTableAndEscapes) {
  const PrefixCase cases[] = {
      {"D:\\media\\intro.bin", 'g', "Media/Intro.BIN"},
      {"d:\\MEDIA\\INTRO.BIN", 'g', "Media/Intro.BIN"},
      {"\\Device\\CdRom0\\Media\\intro.bin", 'g', "Media/Intro.BIN"},
      {"\\device\\cdrom0\\x", 'g', "x"},
      {"\\??\\D:\\media\\new.bin", 'g', "Media/new.bin"},
      {"C:\\a", 'g', "a"},
      {"\\??\\c:\\a", 'g', "a"},
      {"y:\\a", 'g', "a"},
      {"\\??\\Y:\\a", 'g', "a"},
      {"T:\\save\\x", 'd', "TitleData/save/x"},
      {"\\??\\T:\\x", 'd', "TitleData/x"},
      {"u:\\slot", 'd', "UserData/slot"},
      {"z:\\c", 'd', "Cache/c"},
      {"\\Device\\Harddisk0\\Partition1\\TDATA\\4B56\\x", 'd', "TitleData/4B56/x"},
      {"\\device\\harddisk0\\partition1\\udata\\x", 'd', "UserData/x"},
      {"\\Device\\Harddisk0\\Partition1\\", 'g', ""},
      {"\\Device\\Harddisk0\\Partition2\\x", 'g', "x"},  // row 4 before row 7
      {"\\Device\\Harddisk0\\Partition2/x", 'd', "SystemData/x"},
      {"\\Device\\Harddisk0\\Partition3\\x", 'd', "Cache/x"},
      {"\\Device\\Harddisk0\\Partition5\\x", 'd', "Cache/x"},
      {"\\Device\\Harddisk0\\Partition0\\", 'd', "Partition0.img"},
      {"\\Device\\Harddisk0\\Partition7", 'd', "Partition7.img"},
      {"D:\\a\\..\\media\\intro.bin", 'g', "Media/Intro.BIN"},
      {"D:\\.\\a\\.\\b", 'g', "a/b"},
      {"D:\\save\\a", 'g', "save/a"},  // the exact spelling wins over "Save"
      {"D:\\inner\\intro.bin", 'g', "inner/Intro.BIN"},  // a link that stays inside
      {"D:\\..\\outside", 0, nullptr},
      {"D:\\a\\..\\..\\x", 0, nullptr},
      {"T:\\..\\mods\\x", 0, nullptr},
      {"\\Device\\CdRom0\\..\\..\\etc\\passwd", 0, nullptr},
      {"\\Device\\Harddisk0\\Partition1\\..", 0, nullptr},
      {"/etc/passwd", 0, nullptr},
      {"\\etc\\passwd", 0, nullptr},
      {"media\\intro.bin", 0, nullptr},
      {"Q:\\x", 0, nullptr},
      {"\\??\\Q:\\x", 0, nullptr},
      {"D:\\out\\secret", 0, nullptr},
      {"D:\\OUT\\secret", 0, nullptr},
      {"D:\\out", 0, nullptr},
      {"D:\\dangle", 0, nullptr},
      {"T:\\up\\secret", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.guest);
    std::string want = "<refused>";
    if (c.root) {
      want = c.root == 'g' ? game() : data();
      if (*c.rest) want += std::string("/") + c.rest;
    }
    EXPECT_EQ(translate(c.guest), want);
  }
  EXPECT_EQ(kp::read_file(root("outside/secret")), "secret");
  EXPECT_FALSE(exists(game("new.bin")));
}

// Guards against a translation that writes past a short output buffer or
// hands back a cut path that names another file.
TEST_F(Paths, ShortOutputIsRefused) {
  char out[16];
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(xbox_translate_path("D:\\media\\intro.bin", out, sizeof(out)), 0);
  EXPECT_EQ(xbox_translate_path(nullptr, out, sizeof(out)), 0);
  EXPECT_EQ(xbox_translate_path("D:\\x", out, 0), 0);
}

// Guards against a partition table at the wrong offset or with wrong fields,
// and against a raw partition image that is not grown to its size.
TEST_F(Paths, PartitionTableAndImages) {
  const int fd = open(data("Partition0.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t table[512];
  ASSERT_EQ(pread(fd, table, sizeof(table), 0x800), 512);
  close(fd);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(table), 16), "****PARTINFO****");
  const uint8_t* last = table + 48 + 4 * 32;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last), 16), "XBOX_PART_E     ");
  uint32_t words[4];
  memcpy(words, last + 16, sizeof(words));
  EXPECT_EQ(words[0], 0x80000000u);
  EXPECT_EQ(words[1], 0x55F400u);
  EXPECT_EQ(words[2], 0x465400u);
  EXPECT_EQ(words[3], 0u);
  EXPECT_EQ(table[48 + 5 * 32], 0);

  EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition1"), data("Partition1.img"));
  struct stat st;
  ASSERT_EQ(stat(data("Partition1.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2359820288);
  EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition2"), data("Partition2.img"));
  ASSERT_EQ(stat(data("Partition2.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 524288000);
}

// Guards against links that are not applied, looked up under the wrong
// name, or that expand without end when a link points back at itself.
TEST_F(Paths, SymbolicLinks) {
  XboxHostString d = counted("\\??\\D:"), cd = counted("\\Device\\CdRom0"), self = counted("D:\\");
  ASSERT_EQ(xbox_IoCreateSymbolicLink(&d, &cd), 0u);
  EXPECT_STREQ(xbox_LookupSymbolicLink("\\??\\D:"), "\\Device\\CdRom0");
  EXPECT_EQ(translate("d:/media/intro.bin"), game("Media/Intro.BIN"));
  EXPECT_EQ(xbox_IoCreateSymbolicLink(&d, &cd), XBOX_STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(xbox_IoDeleteSymbolicLink(&d), 0u);
  EXPECT_EQ(xbox_IoDeleteSymbolicLink(&d), XBOX_STATUS_OBJECT_NAME_NOT_FOUND);

  ASSERT_EQ(xbox_IoCreateSymbolicLink(&d, &self), 0u);
  EXPECT_EQ(translate("D:\\media\\intro.bin"), game("Media/Intro.BIN"));
  ASSERT_EQ(xbox_IoDeleteSymbolicLink(&d), 0u);

  // A link cannot carry a path out of the folders either.
  XboxHostString e = counted("\\??\\E:"), escape = counted("D:\\..\\..\\");
  ASSERT_EQ(xbox_IoCreateSymbolicLink(&e, &escape), 0u);
  EXPECT_EQ(translate("E:\\outside\\secret"), "<refused>");
  ASSERT_EQ(xbox_IoDeleteSymbolicLink(&e), 0u);

  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back("\\??\\L" + std::to_string(i));
  for (int i = 0; i < 33; ++i) {
    XboxHostString name = counted(names[i].c_str());
    EXPECT_EQ(xbox_IoCreateSymbolicLink(&name, &cd), i < 32 ? 0u : XBOX_STATUS_INSUFFICIENT_RESOURCES) << i;
  }
  XboxHostString empty = counted("");
  EXPECT_EQ(xbox_IoCreateSymbolicLink(&empty, &cd), XBOX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(xbox_IoCreateSymbolicLink(nullptr, &cd), XBOX_STATUS_INVALID_PARAMETER);
}

// Guards against a root-relative name escaping its root folder and against
// a root handle without a path being taken as the current directory.
TEST_F(Paths, RootRelativeNames) {
  HANDLE root = CreateFileA(game("Media").c_str(), 0x80000000, 0, nullptr, W32_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"intro.bin", game("Media/intro.bin")},  // below a root the spelling is taken as given
      {"Intro.BIN", game("Media/Intro.BIN")},
      {"sub\\x", game("Media/sub/x")},
      {"..\\..\\x", "<refused>"},
      {"\\??\\D:\\media\\intro.bin", game("Media/Intro.BIN")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XboxHostString name = counted(c.name);
    XboxHostObjectAttributes oa{root, &name, 0};
    char out[XBOX_PATH_MAX];
    const std::string got = xbox_object_host_path(&oa, out) ? std::string(out) : "<refused>";
    EXPECT_EQ(got, c.want);
  }
  CloseHandle(root);
}

}  // namespace
