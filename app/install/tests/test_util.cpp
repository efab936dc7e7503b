#include "app/install/tests/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/kit/xbe_fixture.h"

namespace itest {


void write_file(const std::string& path, const std::string& bytes, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  f.close();
  if (!f || chmod(path.c_str(), mode_t(mode)) != 0) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}


int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static std::string pseudo_random(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 23);
  }
  return s;
}

void make_game_tree(const std::string& root) {
  make_dirs(root + "/media");
  make_dirs(root + "/many");
  make_dirs(root + "/empty_dir");
  make_dirs(root + "/a/b/c/d");
  if (!testkit::xbe_fixture_write(root + "/default.xbe")) throw std::runtime_error("xbe fixture");
  write_file(root + "/media/big.bin", pseudo_random((5u << 20) / 2 + 777, 1));
  write_file(root + "/media/empty.bin", "");
  write_file(root + "/media/sector.bin", pseudo_random(2048, 2));
  for (int i = 0; i < 120; ++i)
    write_file(root + "/many/file_with_a_longer_name_" + std::to_string(i) + ".dat",
               pseudo_random(size_t(i) * 13, uint32_t(i)));
  write_file(root + "/a/b/c/d/deep.txt", "deep\n");
  write_file(root + "/Mixed Case Name.TXT", "mixed\n");
  write_file(root + "/caf\xc3\xa9.txt", "utf-8\n");
}

uint64_t tree_bytes(const std::string& root) {
  uint64_t total = 0;
  DIR* d = opendir(root.c_str());
  if (!d) return 0;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string p = root + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += tree_bytes(p);
    else if (S_ISREG(st.st_mode))
      total += uint64_t(st.st_size);
  }
  closedir(d);
  return total;
}

std::string diff_trees(const std::string& a, const std::string& b) {
  std::string out;
  int rc = run({"diff", "-r", "--exclude=.vxm-install", a, b}, &out);
  if (rc != 0 && out.empty()) out = "diff exited with " + std::to_string(rc);
  return out;
}

std::string param_name(const char* name) {
  std::string n;
  for (const char* p = name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

}  // namespace itest
