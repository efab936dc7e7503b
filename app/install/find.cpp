// Where the game program finds its game: the command line, the usual
// folders, the remembered location, vxm-setup, and last a file dialog.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/install/install_private.h"
#include "runtime/log.h"

using namespace install;

namespace {

constexpr char LOCATION_FILE[] = "game-location.txt";
constexpr char PORTABLE_TEXT[] =
    "This file makes Vexmoor keep its game files, saves and settings in the \"userdata\" folder "
    "here. Delete it to use your profile's folders again.\n";

std::string env_str(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Goes by the environment variable alone; writing portable.txt does not change the answer within
// this process.
bool portable_mode() { return vxm_env_set("VXM_PORTABLE"); }

std::string program_base() {
  char buf[PATH_CAP];
  return vxm_portable_base(buf, sizeof buf) ? buf : "";
}

// "./" and the rest when `folder` lies inside the program folder.
std::string portable_form(const std::string& folder) {
  std::string base = program_base();
  // At least one character must follow the slash, which also keeps the index into folder on the
  // next line in range.
  if (base.empty() || base == "/" || folder.size() <= base.size() + 1) return "";
  // The slash test rejects mere prefixes: with base "/opt/vex", "/opt/vex/userdata/game" becomes
  // "./userdata/game", but "/opt/vexmoor/game" gives "".
  if (folder.compare(0, base.size(), base) != 0 || folder[base.size()] != '/') return "";
  return "./" + folder.substr(base.size() + 1);
}

int copy_out(const std::string& s, char* out, size_t out_size) {
  // Equal sizes fail as well, because the terminator needs a byte: a path of 10 characters needs
  // out_size 11.
  if (s.size() >= out_size) return fail("The game folder's path is too long: %s", s.c_str());
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

// Step 5 of discovery: the folder found is only used when it holds the build.
int confirm(const std::string& folder, char* out, size_t out_size) {
  // Copied before the check, so out can hold a folder even when -1 is returned; only the result
  // tells whether to use it.
  if (copy_out(folder, out, out_size) != 0) return -1;
  switch (vxm_check_xbe(folder.c_str())) {
    case 0:
      return 0;
    case 1:
      vxm_log("%s/default.xbe is not the retail USA Vexmoor this build was made from.\n",
              folder.c_str());
      // VXM_ANY_XBE lets a different build through, but the mismatch is still logged.
      return vxm_env_set("VXM_ANY_XBE") ? 0 : -1;
    default:
      vxm_log("No default.xbe in %s\n", folder.c_str());
      return -1;
  }
}

// The remembered location, "" when it is missing, empty or holds no game.
std::string remembered(const std::string& save_dir) {
  std::string line;
  if (!read_first_line(save_dir + "/" + LOCATION_FILE, &line) || line.empty()) return "";
  std::string folder = line;
  // A relative line is resolved against where the program is now, so the entry survives moving the
  // whole program folder.
  if (line.rfind("./", 0) == 0) {
    std::string base = program_base();
    if (base.empty()) return "";
    folder = base + "/" + line.substr(2);
  }
  if (!has_default_xbe(folder)) return "";
  // In portable mode an absolute entry inside the program folder is rewritten once;
  // vxm_remember_game turns it into the "./" form, so the next start skips this.
  if (line[0] == '/' && portable_mode() && !portable_form(folder).empty())
    vxm_remember_game(save_dir.c_str(), folder.c_str());
  return folder;
}

// Replaces the process; returns only when that failed.
void restart_portable(const std::string& source) {
  // APPIMAGE names the image file itself; inside an AppImage /proc/self/exe points into the
  // temporary mount instead.
  std::string prog = env_str("APPIMAGE");
  if (prog.empty()) prog = "/proc/self/exe";
  // The source travels in the environment, which execv keeps; the command line's arguments are
  // dropped.
  setenv("VXM_SETUP_AUTO", source.c_str(), 1);
  char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
  execv(prog.c_str(), argv);
  vxm_log("Could not start again for portable mode; carrying on as before.\n");
}

// SETUP_CLOSED ends the search without a game, while SETUP_FAILED lets vxm_find_game go on to the
// file dialog.
enum Setup { SETUP_DONE, SETUP_CLOSED, SETUP_FAILED };

Setup run_setup(const std::string& exe_dir, const std::string& data_game, std::string* reply) {
  // exe_dir is joined without a separator, so it must end in "/".
  std::string prog = exe_dir + "vxm-setup";
  struct stat st;
  if (exe_dir.empty() || stat(prog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(prog.c_str(), X_OK) != 0)
    return SETUP_FAILED;
  // In portable mode the null stands in the place of "--portable" and ends the vector there.
  const char* argv[] = {prog.c_str(), "--install-to", data_game.c_str(),
                        portable_mode() ? nullptr : "--portable", nullptr};
  ChildOptions opt;
  opt.first_line = reply;
  // run_child drops what goes beyond the cap, so a longer reply arrives cut, not as an error.
  opt.line_cap = PATH_CAP - 1;
  opt.unset_env = "QT_PLUGIN_PATH";
  int status = run_child(argv, opt);
  if (status < 0 || !WIFEXITED(status)) return SETUP_FAILED;
  // Exit status 0 means done and 1 means closed by the player; other statuses, signals and start
  // failures count as failed.
  if (WEXITSTATUS(status) == 0) return SETUP_DONE;
  return WEXITSTATUS(status) == 1 ? SETUP_CLOSED : SETUP_FAILED;
}

// A dialog's choice counts when it prints a line and exits with status 0.
std::string ask_dialog() {
  std::string home = env_str("HOME");
  const char* zenity[] = {"zenity", "--file-selection",
                          "--title=Vexmoor: choose your disc image (.iso, .7z, .zip) or its default.xbe",
                          nullptr};
  const char* kdialog[] = {"kdialog", "--title", "Vexmoor: choose your disc image",
                           "--getopenfilename", home.c_str(), "*.iso *.xiso *.7z *.zip default.xbe",
                           nullptr};
  // A dialog program that is not installed ends with status 127 from exec_child, which moves the
  // loop on to the next one.
  for (const char* const* argv : {zenity, kdialog}) {
    std::string line;
    ChildOptions opt;
    opt.first_line = &line;
    opt.line_cap = PATH_CAP - 1;
    opt.quiet = true;
    int status = run_child(argv, opt);
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !line.empty()) return line;
  }
  return "";
}

int install_from_argument(const std::string& source, const std::string& save_dir,
                          const std::string& data_game, char* out, size_t out_size) {
  if (vxm_install(source.c_str(), data_game.c_str(), out, out_size) != 0) return -1;
  // vxm_install has put the folder in out by now. Failing to remember it does not fail the
  // install.
  vxm_remember_game(save_dir.c_str(), out);
  return 0;
}

}  // namespace

int vxm_portable_base(char* buf, size_t size) {
  std::string path = env_str("APPIMAGE");
  if (path.empty()) {
    char link[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    // readlink adds no terminator, hence the explicit length.
    if (n <= 0) return 0;
    path.assign(link, static_cast<size_t>(n));
  }
  if (path.find('/') == std::string::npos) return 0;
  // The folder around the program: "/apps/Vexmoor.AppImage" gives "/apps". A null or too small
  // buffer returns 0, just like an unknown path.
  std::string dir = parent_of(path);
  if (!buf || dir.size() >= size) return 0;
  memcpy(buf, dir.c_str(), dir.size() + 1);
  return 1;
}

int vxm_portable_enable(void) {
  std::string base = program_base();
  if (base.empty()) return 0;
  return write_file_atomic(base + "/portable.txt", PORTABLE_TEXT) ? 1 : 0;
}

int vxm_remember_game(const char* save_dir, const char* game_dir) {
  std::string save = save_dir ? save_dir : "", game = game_dir ? game_dir : "";
  // vxm_find_game looks in the save folder's "game" before it reads the location file, so that
  // folder needs no entry.
  if (save.empty() || game.empty() || game == save + "/game") return 0;
  std::string line = game;
  if (portable_mode()) {
    std::string rel = portable_form(game);
    if (!rel.empty()) line = rel;
  }
  std::string path = save + "/" + LOCATION_FILE;
  if (write_file_atomic(path, line + "\n")) return 0;
  vxm_log("[INSTALL] cannot write %s: %s\n", path.c_str(), strerror(errno));
  return -1;
}

// Sources are tried in a fixed order and the first that applies decides: a folder that holds a
// default.xbe but fails confirm returns -1 and the later places are not tried. out is only
// meaningful when 0 is returned.
int vxm_find_game(const char* source, const char* save_dir, const char* exe_dir, char* out,
                  size_t out_size) {
  if (!out || out_size == 0 || !save_dir) return -1;
  std::string save = save_dir, exe = exe_dir ? exe_dir : "";
  std::string data_game = save + "/game";
  if (source && *source) return install_from_argument(source, save, data_game, out, out_size);
  std::string env_dir = env_str("VXM_GAME_DIR");
  // Unlike the command line's source, this one is not remembered, so it holds only while the
  // variable is set.
  if (!env_dir.empty()) return vxm_install(env_dir.c_str(), data_game.c_str(), out, out_size);

  if (has_default_xbe(data_game)) return confirm(data_game, out, out_size);
  if (!exe.empty() && has_default_xbe(exe + "game")) return confirm(exe + "game", out, out_size);
  std::string folder = remembered(save);
  if (!folder.empty()) return confirm(folder, out, out_size);

  std::string reply;
  switch (run_setup(exe, data_game, &reply)) {
    case SETUP_CLOSED:
      return -1;
    case SETUP_DONE:
      if (reply.rfind("portable:", 0) == 0) {
        // When the restart works this process is gone, so the return below is reached only after a
        // failed execv.
        restart_portable(reply.substr(strlen("portable:")));
        return -1;
      }
      if (reply.empty() || copy_out(reply, out, out_size) != 0) return -1;
      vxm_remember_game(save_dir, out);
      return 0;
    case SETUP_FAILED:
      break;
  }
  std::string chosen = ask_dialog();
  if (!chosen.empty()) return install_from_argument(chosen, save, data_game, out, out_size);
  vxm_log("No game files found. Run it once with your disc image:\n"
          "  Vexmoor /path/to/disc.iso   (or the .7z, or a folder of extracted files)\n"
          "It is installed into %s and found there from then on.\n",
          data_game.c_str());
  return -1;
}
