// The pad device behind each root-hub port: its USB descriptors and control
// requests, the 20-byte input report built from host input, the rumble output
// report, and the test aids (a synthesised press, scripted and live input).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <time.h>

#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"

// Nonzero keeps host input and the injected analog mask out of every report; the synthesised
// press, the injected digital bits and the script still get through.
int32_t usb_gamepad_block = 0;
uint8_t usb_gamepad_inject = 0;
// One bit for each analog byte of the report: bit b drives byte 4 + b to 0xFF, on pad 0 alone.
uint8_t usb_gamepad_inject_analog = 0;
int32_t usb_gamepad_back_start_host = 0;

namespace {

// The requests below pass the length of each of these tables as a literal, so a table that changes
// size needs its answer() call changed too.
constexpr uint8_t kDeviceDescriptor[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5E,
                                           0x04, 0x89, 0x02, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kConfigDescriptor[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,                    // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0x58, 0x42, 0x00, 0x00,                    // interface
    0x07, 0x05, 0x81, 0x03, 0x20, 0x00, 0x04, 0x07, 0x05, 0x02, 0x03, 0x20,  // endpoints
    0x00, 0x04};
constexpr uint8_t kXidDescriptor[16] = {0x10, 0x42, 0x00, 0x01, 0x01, 0x02, 0x14, 0x06,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kInputCapabilities[20] = {0x00, 0x14, 0xFF, 0x00, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kOutputCapabilities[6] = {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr int kReportBytes = 20;
constexpr int kMaxSteps = 256;
// The reader stops here, so whatever follows in a longer script file is ignored.
constexpr size_t kScriptFileBytes = 16383;
constexpr size_t kLiveLine = 511;
constexpr uint64_t kLivePollMs = 50;
constexpr uint64_t kLiveGapMs = 200;
constexpr uint64_t kDefaultStepMs = 150;

// Values 1 and 9 each stand for two requests. The type bits in the first setup byte decide which
// meaning applies, so test those before comparing with these names.
enum : uint8_t {
  REQ_GET_STATUS = 0,
  REQ_CLEAR_FEATURE = 1,
  REQ_SET_FEATURE = 3,
  REQ_SET_ADDRESS = 5,
  REQ_GET_DESCRIPTOR = 6,
  REQ_GET_CONFIGURATION = 8,
  REQ_SET_CONFIGURATION = 9,
  REQ_SET_INTERFACE = 11,
  REQ_GET_REPORT = 1,
  REQ_SET_REPORT = 9,
};

// One timed press. Times are milliseconds on the script clock, and the masks hold kTokens bits. In
// stick, the low four bits belong to the first stick and the high four to the second. announced
// limits the log to one line per step.
struct Step {
  uint64_t start, duration;
  uint8_t digital, analog, pad, stick;
  uint32_t announced;
};

struct Token {
  const char* name;
  uint8_t kind;  // 0 digital, 1 analog, 2 stick
  uint8_t bit;
};
// The two small buttons take the names of the host shoulders that feed them.
constexpr Token kTokens[] = {
    {"up", 0, 0x01},     {"down", 0, 0x02},   {"left", 0, 0x04},   {"right", 0, 0x08},
    {"start", 0, 0x10},  {"back", 0, 0x20},   {"lthumb", 0, 0x40}, {"rthumb", 0, 0x80},
    {"a", 1, 0x01},      {"b", 1, 0x02},      {"x", 1, 0x04},      {"y", 1, 0x08},
    {"lb", 1, 0x10},     {"rb", 1, 0x20},     {"lt", 1, 0x40},     {"rt", 1, 0x80},
    {"lleft", 2, 0x01},  {"lright", 2, 0x02}, {"lup", 2, 0x04},    {"ldown", 2, 0x08},
    {"rleft", 2, 0x10},  {"rright", 2, 0x20}, {"rup", 2, 0x40},    {"rdown", 2, 0x80},
};

// Guarded by `lock`, except the per-pad address and configuration, which the
// poll thread reads while the game's requests set them (atomic).
struct PadDevice {
  uint8_t address[4];
  uint8_t config[4];

  std::mutex lock;
  bool switches_read;
  uint8_t press_mask;
  uint32_t press_period, press_hold;
  uint64_t press_start;
  bool rumble_off, rumble_log, diag;
  uint16_t last_rumble[4][2];
  bool have_rumble[4];
  uint64_t diag_last;

  bool script_loaded;
  Step steps[kMaxSteps];
  int nsteps;
  bool clock_started;
  uint64_t clock_start;

  std::string live_path;
  usb::LogTail live;
  uint64_t live_polled;
  bool live_polled_once;
  // Earliest script time at which the next live entry of each pad may start, so lines that arrive
  // together play one after another.
  uint64_t live_next[4];
};
PadDevice s_pad;

uint8_t load8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store8(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Caller holds the lock. The environment is read once, then not again until pad_reset.
// RECOMP_PAD_PRESS is mask[,period[,hold]]: "0x10,1000,100" holds mask 0x10 for the first 100 ms
// of every 1000.
void read_switches() {
  if (s_pad.switches_read) return;
  s_pad.switches_read = true;
  const char* press = getenv("RECOMP_PAD_PRESS");
  if (press && *press) {
    char* end = nullptr;
    s_pad.press_mask = static_cast<uint8_t>(strtoul(press, &end, 0));
    uint32_t period = 2000, hold = 250;
    if (end && *end == ',') {
      period = static_cast<uint32_t>(strtoul(end + 1, &end, 0));
      if (end && *end == ',') hold = static_cast<uint32_t>(strtoul(end + 1, &end, 0));
    }
    // press_bits takes a remainder by the period, so it must not be zero. A hold that doesn't fit
    // becomes a quarter of the period: "0x10,200" meets the default hold of 250 and ends up with
    // 50.
    if (period == 0) period = 2000;
    if (hold == 0 || hold >= period) hold = period / 4;
    s_pad.press_period = period;
    s_pad.press_hold = hold;
    s_pad.press_start = usb::now_ms();
    if (s_pad.press_mask)
      vxm_log("  PAD: synthesising button mask 0x%02X for %u ms every %u ms\n", s_pad.press_mask, hold,
              period);
  }
  const char* rumble = getenv("RECOMP_RUMBLE");
  s_pad.rumble_off = rumble && rumble[0] == '0';
  s_pad.rumble_log = vxm_env_set("RECOMP_RUMBLE_LOG");
  s_pad.diag = vxm_env_set("RECOMP_INPUT_DIAG");
  const char* live = getenv("RECOMP_PAD_LIVE");
  s_pad.live_path = live ? live : "";
  if (!s_pad.live_path.empty()) vxm_log("  PAD: live input from %s\n", live);
}

bool separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }
bool token_end(char c) { return c == '\0' || c == '+' || c == ':' || separator(c); }

// "P1-" to "P4-" (either case): the pad index, and the prefix is skipped.
int pad_prefix(const char** p) {
  const char* s = *p;
  // Each character is read only once the one before it has matched, so a short string is not read
  // past its terminator. Without a prefix the pointer stays put and the entry goes to pad 0.
  if ((s[0] == 'P' || s[0] == 'p') && s[1] >= '1' && s[1] <= '4' && s[2] == '-') {
    *p = s + 3;
    return s[1] - '1';
  }
  return 0;
}

// `t` is a slice of the script with no terminator, hence the length test before the compare. An
// unknown name is logged and dropped, while the step keeps its other buttons.
void add_token(Step* st, const char* t, size_t n) {
  for (const Token& k : kTokens) {
    if (strlen(k.name) == n && strncasecmp(k.name, t, n) == 0) {
      (k.kind == 0 ? st->digital : k.kind == 1 ? st->analog : st->stick) |= k.bit;
      return;
    }
  }
  vxm_log("  PAD: unknown button \"%.*s\"\n", static_cast<int>(n), t);
}

// Appends the entries of `text`; caller holds the lock.
void parse_locked(const char* text) {
  // An entry is <ms>:[P<n>-]name+name[:<ms held>]. "500:P2-a+lup:300" starts at 500 for pad index
  // 1, with analog 0x01, stick 0x04 and a duration of 300.
  const char* p = text;
  for (;;) {
    while (separator(*p)) ++p;
    if (*p == '\0') return;
    char* end = nullptr;
    const unsigned long start = strtoul(p, &end, 0);
    // A malformed entry ends the parse, but the steps already appended stay.
    if (end == p || *end != ':') {
      vxm_log("  PAD: script entry without <ms>: at \"%.20s\"\n", p);
      return;
    }
    p = end + 1;
    Step st{};
    st.start = start;
    st.duration = kDefaultStepMs;
    st.pad = static_cast<uint8_t>(pad_prefix(&p));
    for (;;) {
      const char* t = p;
      while (!token_end(*p)) ++p;
      // Empty names are skipped, so an entry may press nothing at all.
      if (p > t) add_token(&st, t, static_cast<size_t>(p - t));
      if (*p != '+') break;
      ++p;
    }
    if (*p == ':') {
      // With no digits after the colon the duration is 0, and such a step never becomes active.
      st.duration = strtoul(p + 1, &end, 0);
      p = end;
    }
    // Once the table is full, further steps are parsed but not stored.
    if (s_pad.nsteps < kMaxSteps) s_pad.steps[s_pad.nsteps++] = st;
  }
}

void load_script_locked() {
  if (s_pad.script_loaded) return;
  // Set before the script is read, so a file that can't be opened is not tried again on every
  // report.
  s_pad.script_loaded = true;
  const char* script = getenv("RECOMP_PAD_SCRIPT");
  if (!script || !*script) return;
  if (script[0] != '@') {
    parse_locked(script);
  } else {
    FILE* f = fopen(script + 1, "rb");
    if (!f) {
      vxm_log("  PAD: cannot open script %s\n", script + 1);
      return;
    }
    std::string text(kScriptFileBytes, '\0');
    text.resize(fread(text.data(), 1, kScriptFileBytes, f));
    fclose(f);
    parse_locked(text.c_str());
  }
  vxm_log("  PAD: script of %d step(s)\n", s_pad.nsteps);
}

void live_entry_locked(const char* line, uint64_t clock) {
  const char* rest = line;
  const int pad = pad_prefix(&rest);
  // Two lines "a" and "b" read at clock 1000 for one pad: the first runs from 1000 for 150 ms, and
  // the 200 ms gap puts the second at 1350. Without the gap, a repeated button would look like one
  // long press.
  const uint64_t start = std::max(clock, s_pad.live_next[pad]);
  // When the table is nearly full, finished steps are squeezed out in place, keeping the order of
  // the rest. Step numbers in the log shift after this.
  if (s_pad.nsteps > kMaxSteps - 2) {
    int kept = 0;
    for (int i = 0; i < s_pad.nsteps; ++i) {
      const Step& st = s_pad.steps[i];
      if (st.start + st.duration > clock) s_pad.steps[kept++] = st;
    }
    s_pad.nsteps = kept;
  }
  const int before = s_pad.nsteps;
  // The extra 32 bytes hold the longest 64-bit number (20 digits), the colon and the terminator,
  // so a line of kLiveLine characters is never cut.
  char text[kLiveLine + 32];
  snprintf(text, sizeof text, "%llu:%s", static_cast<unsigned long long>(start), line);
  parse_locked(text);
  // Nothing was stored, so the pad's next start time must not move.
  if (s_pad.nsteps == before) return;
  s_pad.live_next[pad] = start + s_pad.steps[s_pad.nsteps - 1].duration + kLiveGapMs;
  vxm_log("  PAD: live \"%s\" at t=%llu ms\n", line, static_cast<unsigned long long>(start));
}

void poll_live_locked(uint64_t now, uint64_t clock) {
  // The path comes from read_switches, which runs for a pad 0 report or a rumble report; until one
  // of those arrives there is nothing to poll.
  if (s_pad.live_path.empty()) return;
  if (s_pad.live_polled_once && now - s_pad.live_polled < kLivePollMs) return;
  s_pad.live_polled_once = true;
  s_pad.live_polled = now;
  usb::read_new_lines(s_pad.live_path.c_str(), &s_pad.live, kLiveLine,
                      [clock](const char* line) { live_entry_locked(line, clock); });
}

// Low byte first: -32767 is stored as 0x01, 0x80.
void put16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Script steps of `pad` that hold the script clock, into the report.
void apply_script(int pad, uint8_t* r) {
  // Declared before the guard, so the mutex is released before this section ends. The other locks
  // on the report and rumble paths keep the same order.
  VcpuHostSection section;
  std::lock_guard<std::mutex> g(s_pad.lock);
  load_script_locked();
  const uint64_t now = usb::now_ms();
  // Script time zero is the first full report of any pad after a reset, not program start.
  if (!s_pad.clock_started) {
    s_pad.clock_started = true;
    s_pad.clock_start = now;
  }
  const uint64_t clock = now - s_pad.clock_start;
  // Polled before the steps are walked, so a live line that starts at the current clock already
  // shows in this report.
  poll_live_locked(now, clock);
  for (int i = 0; i < s_pad.nsteps; ++i) {
    Step& st = s_pad.steps[i];
    // The end is exclusive: a step at 500 for 150 ms is held from 500 to 649.
    if (st.pad != pad || clock < st.start || clock >= st.start + st.duration) continue;
    if (!st.announced) {
      st.announced = 1;
      vxm_log("  PAD: t=%llu ms step %d (digital 0x%02X analog 0x%02X)\n",
              static_cast<unsigned long long>(clock), i, st.digital, st.analog);
    }
    // Buttons are merged with what the report already holds, whereas stick values below replace
    // it.
    r[2] |= st.digital;
    for (int b = 0; b < 8; ++b)
      if (st.analog & (1u << b)) r[4 + b] = 0xFF;
    for (int stick = 0; stick < 2; ++stick) {
      // "rup" is 0x40; shifted down by four for the second stick it becomes 0x04 and writes bytes
      // 18 and 19.
      const uint8_t m = static_cast<uint8_t>(st.stick >> (4 * stick));
      uint8_t* x = r + 12 + 4 * stick;
      // If opposite directions are both set, the later test wins: right over left, down over up.
      if (m & 0x01) put16(x, -32767);
      if (m & 0x02) put16(x, 32767);
      if (m & 0x04) put16(x + 2, 32767);
      if (m & 0x08) put16(x + 2, -32767);
    }
  }
}

uint8_t press_bits(int pad) {
  if (pad != 0) return 0;
  uint8_t bits = usb_gamepad_inject_load();
  VcpuHostSection section;
  std::lock_guard<std::mutex> g(s_pad.lock);
  read_switches();
  // With the default 2000 and 250, 4100 ms after the start is 100 ms into a period and pressed;
  // 4300 ms is 300 ms in and released.
  if (s_pad.press_mask && (usb::now_ms() - s_pad.press_start) % s_pad.press_period < s_pad.press_hold)
    bits |= s_pad.press_mask;
  return bits;
}

void input_diag() {
  {
    VcpuHostSection section;
    std::lock_guard<std::mutex> g(s_pad.lock);
    const uint64_t now = usb::now_ms();
    // At most one line a second. The lock is dropped before the host input is queried below.
    if (!s_pad.diag || (s_pad.diag_last != 0 && now - s_pad.diag_last < 1000)) return;
    // Zero means nothing has been logged yet, so a clock reading of 0 is stored as 1.
    s_pad.diag_last = now ? now : 1;
  }
  XboxInputState s{};
  const uint32_t r = xbox_InputGetState(0, &s);
  vxm_log("  [INPUT] kbd_env=%d window_has_RETURN=%d InputGetState=%lu buttons=0x%04X\n",
          getenv("RECOMP_KEYBOARD") ? 1 : 0, xbox_FramebufferKeyDown(13), static_cast<unsigned long>(r),
          r == 0 ? s.buttons : 0);
}

// Sends the smallest of the data, the length the host asked for and the room in `out`. An 18-byte
// descriptor requested with a length of 8 yields its first 8 bytes.
int32_t answer(const uint8_t* data, int32_t length, uint16_t w_length, uint8_t* out, int32_t capacity) {
  const int32_t n = std::min({length, static_cast<int32_t>(w_length), std::max(capacity, 0)});
  if (n > 0) memcpy(out, data, static_cast<size_t>(n));
  return n;
}

// Returns the number of bytes written to `out`, 0 when accepted without data, or -1 when refused.
int32_t standard_request(int pad, uint8_t bm, uint8_t req, uint16_t value, uint16_t w_length,
                         uint8_t* out, int32_t capacity) {
  const bool to_host = bm & 0x80;
  switch (req) {
    case REQ_GET_STATUS: {
      if (!to_host || capacity < 2) return -1;
      const uint8_t zero[2] = {0, 0};
      return answer(zero, 2, w_length, out, capacity);
    }
    // Accepted without any effect, so the host's setup sequence can go on.
    case REQ_CLEAR_FEATURE:
    case REQ_SET_FEATURE:
    case REQ_SET_INTERFACE: return 0;
    case REQ_SET_ADDRESS: store8(&s_pad.address[pad], value & 0x7F); return 0;
    case REQ_GET_DESCRIPTOR:
      // The high byte of the value picks the descriptor type; the index in the low byte is
      // ignored.
      if ((value >> 8) == 1) return answer(kDeviceDescriptor, 18, w_length, out, capacity);
      if ((value >> 8) == 2) return answer(kConfigDescriptor, 32, w_length, out, capacity);
      return -1;
    case REQ_GET_CONFIGURATION: {
      if (!to_host || capacity < 1) return -1;
      const uint8_t c = load8(&s_pad.config[pad]);
      return answer(&c, 1, w_length, out, capacity);
    }
    case REQ_SET_CONFIGURATION: store8(&s_pad.config[pad], value & 0xFF); return 0;
    default: return -1;
  }
}

}  // namespace

namespace usb {

namespace {
uint64_t steady_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
std::atomic<uint64_t (*)()> s_clock{steady_ms};
}  // namespace

void read_new_lines(const char* path, LogTail* tail, size_t max_len,
                    const std::function<void(const char*)>& on_line) {
  // Each call resumes at the saved offset. An unfinished line waits in the tail until its line end
  // arrives, perhaps several calls later.
  FILE* f = fopen(path, "rb");
  if (!f) return;
  struct stat info{};
  // A file shorter than the offset has been truncated or replaced, so reading restarts at the top
  // and the partial line is dropped.
  if (fstat(fileno(f), &info) == 0 && info.st_size < tail->offset) *tail = LogTail{};
  if (fseek(f, tail->offset, SEEK_SET) == 0) {
    for (int c; (c = fgetc(f)) != EOF;) {
      ++tail->offset;
      if (c == '\r' || c == '\n') {
        // The test for an empty line also makes CR LF count as one line end.
        if (!tail->line.empty()) on_line(tail->line.c_str());
        tail->line.clear();
      } else if (tail->line.size() < max_len) {
        // Characters beyond max_len are consumed but not kept, so an overlong line is delivered
        // cut.
        tail->line.push_back(static_cast<char>(c));
      }
    }
  }
  fclose(f);
}

uint64_t now_ms() { return s_clock.load(std::memory_order_relaxed)(); }
// Null restores the monotonic clock.
void set_clock(uint64_t (*clock)()) { s_clock.store(clock ? clock : steady_ms); }

void pad_reset() {
  std::lock_guard<std::mutex> g(s_pad.lock);
  for (int i = 0; i < 4; ++i) {
    store8(&s_pad.address[i], 0);
    store8(&s_pad.config[i], 0);
    s_pad.have_rumble[i] = false;
    // The script clock restarts at zero, so an old start time would hold back new live entries.
    s_pad.live_next[i] = 0;
  }
  s_pad.switches_read = false;
  s_pad.press_mask = 0;
  s_pad.diag_last = 0;
  s_pad.script_loaded = false;
  s_pad.nsteps = 0;
  s_pad.clock_started = false;
  s_pad.live_path.clear();
  // A fresh tail means the live file is read again from its beginning.
  s_pad.live = usb::LogTail{};
  s_pad.live_polled_once = false;
}

int pad_script_parse(const char* text) {
  std::lock_guard<std::mutex> g(s_pad.lock);
  // Keeps the script from the environment from being added on top of this one.
  s_pad.script_loaded = true;
  parse_locked(text);
  // This is the total in the table, including steps from earlier calls.
  return s_pad.nsteps;
}

}  // namespace usb

uint8_t usb_gamepad_address(int32_t pad) { return load8(&s_pad.address[pad & 3]); }
int32_t usb_gamepad_configured(int32_t pad) { return load8(&s_pad.config[pad & 3]) != 0; }

int32_t usb_gamepad_control(int32_t pad, const uint8_t setup[8], uint8_t* out, int32_t capacity) {
  pad &= 3;
  const uint8_t bm = setup[0], req = setup[1];
  const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  const uint16_t w_length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  // 0 is a standard request, 1 class and 2 vendor.
  const int type = (bm >> 5) & 3;
  if (type == 0) return standard_request(pad, bm, req, value, w_length, out, capacity);
  if (type == 1 && (bm & 0x80) && req == REQ_GET_REPORT) {
    uint8_t report[kReportBytes];
    usb_gamepad_report(pad, report, kReportBytes);
    const int32_t n = answer(report, kReportBytes, w_length, out, capacity);
    return n > 0 ? n : -1;
  }
  // The output report may also come as a class SET_REPORT on the control
  // endpoint; its data stage has gone to the rumble, so its status stage
  // must not stall.
  if (bm == 0x21 && req == REQ_SET_REPORT) return 0;
  // Vendor requests towards the host, whatever the recipient.
  if ((bm & 0xE0) == 0xC0) {
    if (req == 1 && (value >> 8) == 1) return answer(kInputCapabilities, 20, w_length, out, capacity);
    if (req == 1 && (value >> 8) == 2) return answer(kOutputCapabilities, 6, w_length, out, capacity);
    if (req == 6 && (value >> 8) == 0x42) return answer(kXidDescriptor, 16, w_length, out, capacity);
    return -1;
  }
  // Vendor requests left at this point all go towards the device and are accepted; other class
  // requests are refused.
  return type == 2 ? 0 : -1;
}

int32_t usb_gamepad_report(int32_t pad, uint8_t* out, int32_t capacity) {
  pad &= 3;
  // Called before the host is queried because it also loads the switches that input_diag and the
  // live poll rely on.
  const uint8_t press = press_bits(pad);
  if (capacity < kReportBytes) return 0;
  memset(out, 0, kReportBytes);
  out[1] = kReportBytes;
  input_diag();
  XboxInputState s{};
  if (xbox_InputGetState(pad, &s) != 0) {
    // A failed host read still yields a full report, so the test aids work with no controller
    // attached.
    out[2] = press;
  } else if (__atomic_load_n(&usb_gamepad_block, __ATOMIC_ACQUIRE)) {
    out[2] = press;
    apply_script(pad, out);
    return kReportBytes;
  } else {
    uint16_t buttons = s.buttons;
    // While back (0x20) is held, the host's start (0x10) is masked: 0x30 becomes 0x20. A
    // synthesised start is merged afterwards and is not affected.
    if (__atomic_load_n(&usb_gamepad_back_start_host, __ATOMIC_ACQUIRE) && (buttons & 0x20))
      buttons &= static_cast<uint16_t>(~0x10);
    out[2] = static_cast<uint8_t>(press | buttons);
    out[3] = static_cast<uint8_t>(buttons >> 8);
    memcpy(out + 4, s.analog, 8);
    for (int i = 0; i < 4; ++i) put16(out + 12 + 2 * i, s.axis[i]);
  }
  // The block is tested again because a failed host read reaches this point even while it is set.
  if (pad == 0 && !__atomic_load_n(&usb_gamepad_block, __ATOMIC_ACQUIRE)) {
    const uint8_t analog = __atomic_load_n(&usb_gamepad_inject_analog, __ATOMIC_ACQUIRE);
    for (int b = 0; b < 8; ++b)
      if (analog & (1u << b)) out[4 + b] = 0xFF;
  }
  // Applied last, so that script stick positions override the host's.
  apply_script(pad, out);
  return kReportBytes;
}

void usb_gamepad_rumble(int32_t pad, const uint8_t* data, int32_t length) {
  pad &= 3;
  uint16_t motors[2];
  {
    VcpuHostSection section;
    std::lock_guard<std::mutex> g(s_pad.lock);
    read_switches();
    // The report carries its own length in byte 1, and both lengths must cover the two motor
    // values. A rejected report leaves the motors as they were.
    if (s_pad.rumble_off || !data || length < 6 || data[1] < 6) return;
    motors[0] = static_cast<uint16_t>(data[2] | data[3] << 8);
    motors[1] = static_cast<uint16_t>(data[4] | data[5] << 8);
    // Games may repeat the same values, so only a change, or the first report after a reset, is
    // logged.
    if (s_pad.rumble_log && (!s_pad.have_rumble[pad] || s_pad.last_rumble[pad][0] != motors[0] ||
                             s_pad.last_rumble[pad][1] != motors[1]))
      vxm_log("[RUMBLE] pad %d: %u %u\n", pad, motors[0], motors[1]);
    s_pad.have_rumble[pad] = true;
    s_pad.last_rumble[pad][0] = motors[0];
    s_pad.last_rumble[pad][1] = motors[1];
  }
  // Called with the lock released, so a slow host call doesn't hold up input reports.
  xbox_InputSetState(pad, motors);
}
