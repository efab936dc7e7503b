/*
 * Writes a host folder tree as a disc image. Scanning builds a tree of Nodes, then each folder's
 * list is sized and sectors are handed out, and only then can the lists be filled, because an
 * entry holds its child's sector and size. The volume descriptor is written next, followed by a
 * walk that writes lists and copies file contents while noting their byte offsets in the layout.
 * Sector numbers count from the base, so only the final byte positions add it.
 */
#include "tests/kit/xiso_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace testkit {
namespace {

constexpr uint32_t SECTOR = 2048;
constexpr uint32_t VOLUME_SECTOR = 32;  // the descriptor sits at base + 0x10000
constexpr char MAGIC[] = "MICROSOFT*XBOX*MEDIA";
constexpr uint8_t ATTR_DIRECTORY = 0x10, ATTR_NORMAL = 0x80;

// The name goes on the disc, rel is the key used in XisoLayout, and host is the path opened for
// reading. The sector means nothing until allocation has run.
struct Node {
  std::string name, rel, host;
  bool dir = false;
  uint64_t size = 0;
  uint32_t sector = 0;
  std::vector<std::unique_ptr<Node>> kids;
  std::vector<uint8_t> list;                  // folder list, whole sectors
  std::vector<uint32_t> entry_off;            // per kid, offset inside `list`
};

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool scan(Node& n, std::string* err) {
  DIR* d = opendir(n.host.c_str());
  if (!d) return *err = "cannot list " + n.host + ": " + strerror(errno), false;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    auto k = std::make_unique<Node>();
    k->name = e->d_name;
    k->rel = n.rel.empty() ? k->name : n.rel + "/" + k->name;
    k->host = n.host + "/" + k->name;
    struct stat st;
    // lstat sees a link itself rather than its target, so links fail here. Names stop at 255 bytes
    // because an entry stores the length in one byte.
    if (lstat(k->host.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) ||
        k->name.size() > 255) {
      closedir(d);
      return *err = "cannot image " + k->host, false;
    }
    k->dir = S_ISDIR(st.st_mode);
    k->size = k->dir ? 0 : uint64_t(st.st_size);
    n.kids.push_back(std::move(k));
  }
  closedir(d);
  // The disc keeps each folder's names sorted without regard to case.
  std::sort(n.kids.begin(), n.kids.end(),
            [](const auto& a, const auto& b) { return upper(a->name) < upper(b->name); });
  for (auto& k : n.kids)
    if (k->dir && !scan(*k, err)) return false;
  return true;
}

// Entries never cross a sector; the rest of a sector is 0xFF filler. Each
// entry's right subtree is the next entry, which keeps the tree valid.
void build_list(Node& n) {
  std::vector<uint32_t> offs;
  uint32_t off = 0;
  for (auto& k : n.kids) {
    // A 14-byte head plus the name, rounded up to 4: a 5-letter name takes 20 bytes.
    uint32_t len = (14 + uint32_t(k->name.size()) + 3) & ~3u;
    // At offset 2040 a 20-byte entry would cross the sector end, so it moves to 2048.
    if (off % SECTOR + len > SECTOR) off = (off / SECTOR + 1) * SECTOR;
    offs.push_back(off);
    off += len;
  }
  uint32_t size = n.kids.empty() ? 0 : (off + SECTOR - 1) / SECTOR * SECTOR;
  n.list.assign(size, 0xFF);
  n.entry_off = offs;
}

// Needs the entry offsets from build_list and the sectors from allocate. The left link stays 0 and
// the right one leads to the next name, so the tree is a sorted chain. Links count 4-byte units,
// which works because every entry starts on a multiple of 4: offset 20 is stored as 5.
void fill_list(Node& n) {
  for (size_t i = 0; i < n.kids.size(); ++i) {
    Node& k = *n.kids[i];
    uint8_t* e = n.list.data() + n.entry_off[i];
    put16(e, 0);
    put16(e + 2, i + 1 < n.kids.size() ? uint16_t(n.entry_off[i + 1] / 4) : 0);
    put32(e + 4, k.sector);
    put32(e + 8, k.dir ? uint32_t(k.list.size()) : uint32_t(k.size));
    e[12] = k.dir ? ATTR_DIRECTORY : ATTR_NORMAL;
    e[13] = uint8_t(k.name.size());
    memcpy(e + 14, k.name.data(), k.name.size());
    uint32_t len = (14 + uint32_t(k.name.size()) + 3) & ~3u;
    memset(e + 14 + k.name.size(), 0, len - 14 - k.name.size());
  }
}

// Depth first: a folder's list comes before its contents, and those before the folder's next
// sibling. A 2049-byte file takes two sectors; an empty one takes none, so the next item can have
// the same sector number.
void allocate(Node& n, uint32_t* cursor) {
  for (auto& k : n.kids) {
    if (k->dir) {
      build_list(*k);
      // An empty folder has no list, which its entry shows as sector 0 and size 0.
      k->sector = k->list.empty() ? 0 : *cursor;
      *cursor += uint32_t(k->list.size() / SECTOR);
      allocate(*k, cursor);
    } else {
      k->sector = *cursor;
      *cursor += uint32_t((k->size + SECTOR - 1) / SECTOR);
    }
  }
}

bool emit(int fd, const Node& n, uint64_t base, XisoLayout* lay, std::string* err) {
  uint64_t at = base + uint64_t(n.sector) * SECTOR;
  if (!n.list.empty() && pwrite(fd, n.list.data(), n.list.size(), off_t(at)) != ssize_t(n.list.size()))
    return *err = "write failed", false;
  if (lay) lay->dir_sector[n.rel] = n.sector;
  for (size_t i = 0; i < n.kids.size(); ++i) {
    const Node& k = *n.kids[i];
    if (lay) lay->entry[k.rel] = at + n.entry_off[i];
    if (k.dir) {
      if (!emit(fd, k, base, lay, err)) return false;
      continue;
    }
    uint64_t pos = base + uint64_t(k.sector) * SECTOR;
    if (lay) lay->data[k.rel] = pos;
    int in = open(k.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return *err = "cannot read " + k.host, false;
    std::vector<char> buf(1 << 20);
    ssize_t r;
    while ((r = read(in, buf.data(), buf.size())) > 0) {
      // A failed or short write leaves r above zero, and a failed read makes it negative, so the
      // one test after the loop catches both; only end of file gives 0.
      if (pwrite(fd, buf.data(), size_t(r), off_t(pos)) != r) break;
      pos += uint64_t(r);
    }
    close(in);
    if (r != 0) return *err = "cannot copy " + k.host, false;
  }
  return true;
}

}  // namespace

bool xiso_write(const std::string& root, const std::string& image, uint64_t base,
                XisoLayout* layout, std::string* err) {
  std::string scratch;
  // Lets the helpers store a message without testing for null.
  if (!err) err = &scratch;
  Node top;
  top.host = root;
  top.dir = true;
  if (!scan(top, err)) return false;
  build_list(top);
  // The root list, if there is one, starts in the sector right after the descriptor.
  uint32_t cursor = VOLUME_SECTOR + 1;
  top.sector = top.list.empty() ? 0 : cursor;
  cursor += uint32_t(top.list.size() / SECTOR);
  allocate(top, &cursor);
  // Entries name their children's sectors, so lists are filled after allocation.
  std::vector<Node*> stack{&top};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    fill_list(*n);
    for (auto& k : n->kids)
      if (k->dir) stack.push_back(k.get());
  }
  int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return *err = "cannot create " + image, false;
  uint8_t vol[SECTOR] = {};
  memcpy(vol, MAGIC, 20);
  put32(vol + 20, top.sector);
  put32(vol + 24, uint32_t(top.list.size()));
  memcpy(vol + 0x7EC, MAGIC, 20);
  uint64_t vol_at = base + uint64_t(VOLUME_SECTOR) * SECTOR;
  // Setting the full length first makes the unwritten space, such as the tail of a file's last
  // sector, read as zeros.
  bool ok = ftruncate(fd, off_t(base + uint64_t(cursor) * SECTOR)) == 0 &&
            pwrite(fd, vol, SECTOR, off_t(vol_at)) == ssize_t(SECTOR);
  if (layout) {
    *layout = XisoLayout{};
    layout->base = base;
    layout->volume_offset = vol_at;
  }
  ok = ok && emit(fd, top, base, layout, err);
  // The close stands first so that it runs even after a failure.
  ok = close(fd) == 0 && ok;
  if (!ok && err->empty()) *err = "cannot write " + image;
  return ok;
}

}  // namespace testkit
