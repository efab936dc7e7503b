// "controls.ini" and the bindings: reader, writer, the conflict and swap
// rules, options and names.
#include "app/controls.h"

#include <SDL2/SDL_scancode.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/tests/config_dir.h"
#include "tests/standins/standins.h"

namespace {

// Mouse buttons count from 1 (left 1, middle 2, right 3), while pad buttons count from 0.
constexpr uint32_t kMouseLeft = VXM_INPUT_MOUSE + 1;
constexpr uint32_t kMouseRight = VXM_INPUT_MOUSE + 3;
constexpr uint32_t pad(uint32_t b) { return VXM_INPUT_PAD + b; }
// Packs a two-button chord into one code, with the second button plus 1 shifted up by 16 bits. The
// + 1 keeps a chord whose second button is 0 distinct from pad(b1). pair(4, 5) is VXM_INPUT_PAD +
// 4 + (6 << 16).
constexpr uint32_t pair(uint32_t b1, uint32_t b2) { return VXM_INPUT_PAD + b1 + ((b2 + 1) << 16); }

// These must match the action numbers that vxm_bind_get and vxm_bind_set take.
enum {
  ATTACK = 0,
  SPECIAL = 1,
  JUMP = 2,
  PROJECTILE = 3,
  NINPO = 4,
  WIND_RUN = 5,
  KARMA = 9,
  PAUSE = 10,
  MOVE_FORWARD = 14,
  DPAD_UP = 22,
  QUICK_UP = 26,
  QUICK_CONFIRM = 30,
  QUICK_CANCEL = 31
};

using Table = std::vector<uint32_t>;  // action * 3 + slot

// Flattens the bindings action by action, three slots each, so ninpo's pad slot is at 4 * 3 + 2 =
// 14. ConflictAndSwapRules indexes the result this way, so the loop order matters.
Table all_codes() {
  Table t;
  for (int32_t a = 0; a < VXM_BIND_ACTIONS; a++) {
    for (int32_t s = 0; s < 3; s++) t.push_back(vxm_bind_get(a, s));
  }
  return t;
}

class Controls : public ConfigDirTest {
 protected:
  // The file goes before the loaded bindings do: vxm_bind_set saves, and a controls.ini left by an
  // earlier case could otherwise be read back in place of the defaults.
  Table defaults() {
    std::filesystem::remove(file("controls.ini"));
    vxm_bind_forget();
    vxm_bind_defaults();
    Table t = all_codes();  // loads (no file): the defaults
    return t;
  }
  // Dropping the values in memory first makes the load depend on the file alone, as at a program
  // start.
  void reload() {
    vxm_bind_forget();
    vxm_bind_load();
  }
};

// Guards against a writer and reader that disagree on a name, a separator or
// an option, which would change the bindings at every start.
TEST_F(Controls, WriteReadWriteIsByteStable) {
  vxm_bind_set(NINPO, 2, pair(4, 5));
  // Comma and minus are awkward names: the file separates tokens with a comma and writes an
  // unbound slot as -, so the writer must give these keys a form the reader can tell apart.
  vxm_bind_set(ATTACK, 1, SDL_SCANCODE_COMMA);
  vxm_bind_set(SPECIAL, 1, SDL_SCANCODE_MINUS);
  vxm_bind_set_invert(0, 1, 1);
  vxm_bind_step_mouse_sensitivity(1);
  // Steps back from 0, which wraps to the last choice, written as pc.
  vxm_bind_step_prompts(-1);
  vxm_bind_step_prompt_high();
  std::string first = read("controls.ini");
  ASSERT_FALSE(first.empty());
  // A backward search from position 0 can match only at the start of the text, so this is a
  // starts-with check.
  EXPECT_EQ(first.rfind("# Vexmoor controls in play (the Controls page writes this file):\n", 0),
            0u);
  EXPECT_NE(first.find("\nninpo = F, -, Pad LB+RB\n"), std::string::npos);
  EXPECT_NE(first.find("\nbutton_prompts = pc\nbutton_resolution = high\n"), std::string::npos);
  Table before = all_codes();
  reload();
  EXPECT_EQ(all_codes(), before);
  ASSERT_EQ(vxm_bind_save(), 0);
  EXPECT_EQ(read("controls.ini"), first);
}

// Guards against bindings lost or changed by a save and a load, including keys
// whose names hold the file's separators.
TEST_F(Controls, RandomBindingsSurviveSaveAndLoad) {
  std::vector<uint32_t> keys;
  for (uint32_t sc = 1; sc < 512; sc++) keys.push_back(sc);  // named, unnamed and awkward alike
  // The fixed seed repeats the same bindings on each run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    // Nothing is reset between rounds: each builds on the bindings the previous one reloaded, so
    // conflicts and swaps pile up.
    for (int i = 0; i < 60; i++) {
      int32_t a = static_cast<int32_t>(rng() % VXM_BIND_ACTIONS);
      int32_t slot = static_cast<int32_t>(rng() % 3);
      uint32_t code = 0;
      if (slot < 2) {
        // One pick in ten unbinds the slot, two choose mouse button 1 to 5, and the other seven
        // choose a key.
        uint32_t pick = rng() % 10;
        code = pick == 0  ? 0
               : pick < 3 ? VXM_INPUT_MOUSE + 1 + rng() % 5
                          : keys[rng() % keys.size()];
      } else if (vxm_bind_pad_pair(a) && rng() % 2) {
        uint32_t b1 = rng() % 16, b2 = rng() % 16;
        // The lower button goes first because that is the order the reader stores: 9 and 4 become
        // pair(4, 9). A chord in the other order could come back as a different code. The same
        // button twice is no chord, so it becomes unbound.
        code = b1 == b2 ? 0 : pair(b1 < b2 ? b1 : b2, b1 < b2 ? b2 : b1);
      } else {
        code = rng() % 4 == 0 ? 0 : pad(rng() % 16);
      }
      vxm_bind_set(a, slot, code);
    }
    vxm_bind_set_invert(rng() % 2, rng() % 2, rng() % 2);
    // The expected table is read back, not built from the random codes, since a set call can be
    // refused or can clear another action's slot.
    Table before = all_codes();
    int32_t sens = vxm_bind_mouse_sensitivity();
    reload();
    EXPECT_EQ(all_codes(), before);
    EXPECT_EQ(vxm_bind_mouse_sensitivity(), sens);
  }
}

struct Change {
  int32_t action, slot;
  uint32_t code;
};

// An empty list of changes means the request must be refused, leaving both the bindings and the
// generation as they were.
struct SetCase {
  const char* name;
  Change set;
  std::vector<Change> changes;  // from the defaults
};

// Guards against an input acting for two actions, the pause button getting
// lost, and codes landing in slots that cannot hold them.
TEST_F(Controls, ConflictAndSwapRules) {
  // The two key slots close up towards slot 0. Clearing attack's Mouse Left moves J down from slot
  // 1, and putting Mouse Left in slot 1 replaces J but ends with Mouse Left in slot 0 and slot 1
  // empty.
  const uint32_t J = SDL_SCANCODE_J, K = SDL_SCANCODE_K, RET = SDL_SCANCODE_RETURN;
  // Pause must keep a pad button, so an action that takes Start gives its own in return: jump
  // holds A, pad(0), and pause ends up with A. Ninpo has no pad button to give, so the same
  // request is refused. Pause itself may take A without a swap, which leaves jump with none.
  const SetCase cases[] = {
      {"J to jump clears attack's J, not quick", {JUMP, 0, J}, {{JUMP, 0, J}, {ATTACK, 1, 0}}},
      {"Up to attack clears d-pad up only",
       {ATTACK, 0, SDL_SCANCODE_UP},
       {{ATTACK, 0, SDL_SCANCODE_UP}, {DPAD_UP, 0, 0}}},
      {"Start on jump swaps with pause",
       {JUMP, 2, pad(8)},
       {{JUMP, 2, pad(8)}, {PAUSE, 2, pad(0)}}},
      {"Start on ninpo without pad: nothing", {NINPO, 2, pad(8)}, {}},
      {"pause takes A, jump loses it", {PAUSE, 2, pad(0)}, {{PAUSE, 2, pad(0)}, {JUMP, 2, 0}}},
      {"pause cannot be cleared", {PAUSE, 2, 0}, {}},
      {"fixed pad slot", {MOVE_FORWARD, 2, pad(0)}, {}},
      {"wind run takes RB from karma",
       {WIND_RUN, 2, pad(5)},
       {{WIND_RUN, 2, pad(5)}, {KARMA, 2, 0}}},
      {"pair on ninpo", {NINPO, 2, pair(4, 5)}, {{NINPO, 2, pair(4, 5)}}},
      {"pair on jump refused", {JUMP, 2, pair(4, 5)}, {}},
      {"own other slot moves to slot 0", {ATTACK, 1, kMouseLeft}, {{ATTACK, 1, 0}}},
      {"clearing slot 0 moves slot 1", {ATTACK, 0, 0}, {{ATTACK, 0, J}, {ATTACK, 1, 0}}},
      {"K in slot 1 of attack", {ATTACK, 1, K}, {{ATTACK, 1, K}, {SPECIAL, 1, 0}}},
      {"pad code in a key slot refused", {ATTACK, 0, pad(1)}, {}},
      {"key in the pad slot refused", {ATTACK, 2, K}, {}},
      {"bad mouse code refused", {ATTACK, 0, VXM_INPUT_MOUSE + 6}, {}},
      {"quick group is separate",
       {QUICK_CANCEL, 0, RET},
       {{QUICK_CANCEL, 0, RET}, {QUICK_CONFIRM, 0, 0}}},
      {"action out of range", {33, 0, K}, {}},
      {"slot out of range", {ATTACK, 3, K}, {}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Table expected = defaults();
    // Starting from the full default table makes a side effect on an unlisted slot fail the case
    // too.
    for (const Change& ch : c.changes) expected[ch.action * 3 + ch.slot] = ch.code;
    // Read after defaults(), so that the reset itself is not counted as a change. The generation
    // must move exactly when a binding does.
    uint32_t gen = vxm_bind_generation();
    vxm_bind_set(c.set.action, c.set.slot, c.set.code);
    EXPECT_EQ(all_codes(), expected);
    EXPECT_EQ(vxm_bind_generation() != gen, !c.changes.empty());
  }
}

// The codes are what the action's three slots hold after the load, defaults included, not just
// what the line sets.
struct LoadCase {
  const char* name;
  std::string line;
  int32_t action;
  uint32_t codes[3];
};

// Guards against tokens that name nothing or do not fit their slot replacing
// a binding, and against one bad token spoiling the rest of its line.
TEST_F(Controls, ReaderTokens) {
  const uint32_t J = SDL_SCANCODE_J, K = SDL_SCANCODE_K;
  // A missing or unusable token keeps the slot's default, while - or an empty token clears it.
  // Attack defaults to Mouse Left, J and pad(2), so "attack = J" leaves J in both key slots, and
  // "attack = K,,Pad B" gives K, nothing and pad(1).
  const LoadCase cases[] = {
      {"single token", "attack = J", ATTACK, {J, J, pad(2)}},
      {"all unbound", "attack = -, -, -", ATTACK, {0, 0, 0}},
      {"pair stored lower first",
       "ninpo = F, -, Pad RB+LB",
       NINPO,
       {SDL_SCANCODE_F, 0, pair(4, 5)}},
      {"pair on jump skipped", "jump = Space, -, Pad RB+LB", JUMP, {SDL_SCANCODE_SPACE, 0, pad(0)}},
      {"pad on a fixed action", "move_forward = W, -, Pad A", MOVE_FORWARD, {SDL_SCANCODE_W, 0, 0}},
      {"pad token in key slot",
       "attack = Pad A, Mouse Right, Pad Y",
       ATTACK,
       {kMouseLeft, kMouseRight, pad(3)}},
      {"case and blanks", "attack =   nonsense ,  k ,  pad  x  ", ATTACK, {kMouseLeft, K, pad(2)}},
      {"numbered keys",
       "guard = Scancode 54, Scancode 999, Pad Pad",
       6,
       {54, SDL_SCANCODE_RSHIFT, pad(6)}},
      {"same button twice", "ninpo = F, -, Pad A+A", NINPO, {SDL_SCANCODE_F, 0, 0}},
      {"empty middle token", "attack = K,,Pad B", ATTACK, {K, 0, pad(1)}},
      {"extra tokens ignored", "attack = K, J, Pad B, Pad A", ATTACK, {K, J, pad(1)}},
      {"mouse names",
       "center_camera = mouse 5, MOUSE MIDDLE",
       7,
       {VXM_INPUT_MOUSE + 5, VXM_INPUT_MOUSE + 2, pad(7)}},
      {"overlong token",
       "attack = " + std::string(80, 'K') + ", K",
       ATTACK,
       {kMouseLeft, K, pad(2)}},
      {"comment line", "#attack = K, K, -", ATTACK, {kMouseLeft, J, pad(2)}},
      {"d-pad names", "dpad_up = Up, -, pad d-pad down", DPAD_UP, {SDL_SCANCODE_UP, 0, pad(13)}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults line keeps the reader from treating the file as an older one and upgrading
    // values in it; ReaderOptions shows that case.
    write("controls.ini", "defaults = 1\n" + c.line + "\n");
    reload();
    for (int32_t s = 0; s < 3; s++)
      EXPECT_EQ(vxm_bind_get(c.action, s), c.codes[s]) << "slot " << s;
  }
}

// Each row lists all five options, so those its text does not mention must show their defaults:
// 100, 0, 1, 0 and 0.
struct OptionCase {
  const char* name;
  std::string text;
  int32_t sensitivity, invert_fp_x, third_person, prompts, high;
};

// Guards against options read out of range, and against the upgrades for
// files from before an option existed.
TEST_F(Controls, ReaderOptions) {
  // Sensitivity ends on a multiple of 25 from 25 to 300: 130 gives 125, 13 gives 25, and text that
  // is no number leaves 100. 2147483647 is the largest 32-bit signed value, so rounding that adds
  // before it clamps would overflow. First-person x follows invert_camera_x unless it has a line
  // of its own.
  const OptionCase cases[] = {
      {"130", "defaults = 1\nmouse_sensitivity = 130\n", 125, 0, 1, 0, 0},
      {"13", "defaults = 1\nmouse_sensitivity = 13\n", 25, 0, 1, 0, 0},
      {"999", "defaults = 1\nmouse_sensitivity = 999\n", 300, 0, 1, 0, 0},
      {"garbage", "defaults = 1\nmouse_sensitivity = fast\n", 100, 0, 1, 0, 0},
      {"huge", "defaults = 1\nmouse_sensitivity = 2147483647\n", 300, 0, 1, 0, 0},
      {"fp x from x", "defaults = 1\ninvert_camera_x = 1\n", 100, 1, 1, 0, 0},
      {"fp x own", "defaults = 1\ninvert_camera_x = 1\ninvert_first_person_x = 0\n", 100, 0, 1, 0,
       0},
      {"third person kept", "defaults = 1\nthird_person_on_load = 0\n", 100, 0, 0, 0, 0},
      {"third person upgraded", "third_person_on_load = 0\n", 100, 0, 1, 0, 0},
      {"prompts", "defaults = 1\nbutton_prompts = PlayStation\nbutton_resolution = HIGH\n", 100, 0,
       1, 2, 1},
      {"prompts unknown", "defaults = 1\nbutton_prompts = sega\nbutton_resolution = low\n", 100, 0,
       1, 0, 0},
      {"empty file", "", 100, 0, 1, 0, 0},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    write("controls.ini", c.text);
    reload();
    EXPECT_EQ(vxm_bind_mouse_sensitivity(), c.sensitivity);
    // The first argument picks the view, 1 being first person, and the second the axis, 0 being x.
    EXPECT_EQ(vxm_bind_invert(1, 0), c.invert_fp_x);
    EXPECT_EQ(vxm_bind_third_person_start(), c.third_person);
    EXPECT_EQ(vxm_bind_prompts(), c.prompts);
    EXPECT_EQ(vxm_bind_prompt_high(), c.high);
  }
}

// Guards against random bytes crashing the reader or clobbering good lines.
TEST_F(Controls, GarbageFileKeepsGoodLines) {
  uint32_t seed = 99;
  for (int round = 0; round < 50; round++) {
    std::string text = "defaults = 1\n";
    for (int i = 0; i < 3000; i++) {
      // Unsigned arithmetic wraps, so the bytes are the same on each run. They come from bits 16
      // to 23 because the low bits of such a generator repeat after short cycles.
      seed = seed * 1103515245u + 12345u;
      char c = static_cast<char>(seed >> 16);
      // A newline survives only where i is a multiple of 7; elsewhere it becomes a comma, which
      // makes longer lines with more tokens.
      text.push_back(c == '\n' && i % 7 ? ',' : c);
    }
    // The leading newline ends whatever garbage line is still open, so the good line starts on its
    // own.
    write("controls.ini", text + "\njump = K, -, Pad Y\n");
    reload();
    EXPECT_EQ(vxm_bind_get(JUMP, 0), static_cast<uint32_t>(SDL_SCANCODE_K));
    EXPECT_EQ(vxm_bind_get(JUMP, 2), pad(3));
    // Garbage could by chance form a sensitivity line, so the check is for range and step, not for
    // the default 100.
    int32_t s = vxm_bind_mouse_sensitivity();
    EXPECT_TRUE(s >= 25 && s <= 300 && s % 25 == 0);
  }
}

// Guards against a failed write being silent or leaving a temporary file.
TEST_F(Controls, FailedWriteIsReported) {
  // A directory in the file's place blocks the write even for root, whom permission bits would not
  // stop. The entry inside it keeps it from being removed as an empty directory.
  ASSERT_EQ(mkdir(file("controls.ini").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file("controls.ini/keep").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  vxm_bind_set(JUMP, 0, SDL_SCANCODE_K);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("controls: cannot write " + file("controls.ini")), std::string::npos);
  EXPECT_EQ(vxm_bind_get(JUMP, 0), static_cast<uint32_t>(SDL_SCANCODE_K));  // kept in memory
  // Captured only to keep the expected error message out of the test's output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vxm_bind_save(), -1);
  testing::internal::GetCapturedStderr();
}

// Guards against the soft-reset option not reaching the pad device, and host
// input not hearing about a load.
TEST_F(Controls, SoftResetAndLoadReachHostInput) {
  reload();
  // The device flag is the inverse of the option: soft reset is on by default and leaves it at 0,
  // and switching the option off sets it to 1.
  EXPECT_EQ(usb_gamepad_back_start_host, 0);
  bool told = false;
  for (const StandinCall& c : standin_calls())
    told |= c.name == "xbox_InputNintendoLabels" && c.a == 0;
  EXPECT_TRUE(told);
  vxm_bind_set_soft_reset(0);
  EXPECT_EQ(usb_gamepad_back_start_host, 1);
  // Shows that the set call saved the option: a load of the defaults would turn soft reset on and
  // put the flag back to 0.
  reload();
  EXPECT_EQ(vxm_bind_soft_reset(), 0);
  EXPECT_EQ(usb_gamepad_back_start_host, 1);
  vxm_bind_set_soft_reset(1);
  EXPECT_EQ(usb_gamepad_back_start_host, 0);
}

// Guards against option steps that stick or leave their cycle.
TEST_F(Controls, OptionSteps) {
  std::vector<int32_t> seen;
  // Twelve steps of 25 make one full cycle from 100: index 0 holds 125, index 7 holds 300, index 8
  // wraps to 25 and index 11 is back at 100.
  for (int i = 0; i < 12; i++) {
    vxm_bind_step_mouse_sensitivity(1);
    seen.push_back(vxm_bind_mouse_sensitivity());
  }
  EXPECT_EQ(seen.front(), 125);
  EXPECT_EQ(seen[7], 300);
  EXPECT_EQ(seen[8], 25);
  EXPECT_EQ(seen.back(), 100);
  vxm_bind_step_mouse_sensitivity(-1);
  EXPECT_EQ(vxm_bind_mouse_sensitivity(), 75);
  // From 75 the steps go to 50, then 25, then wrap to 300, where the camera boost is 300 / 100 =
  // 3.
  for (int i = 0; i < 3; i++) vxm_bind_step_mouse_sensitivity(-1);
  EXPECT_EQ(vxm_bind_mouse_sensitivity(), 300);
  EXPECT_FLOAT_EQ(vxm_bind_camera_boost(), 3.0f);
  // There are five choices, 0 to 4, and both directions wrap. The name of 5, one past the end, is
  // an empty string and not null.
  vxm_bind_step_prompts(-1);
  EXPECT_EQ(vxm_bind_prompts(), 4);
  vxm_bind_step_prompts(1);
  EXPECT_EQ(vxm_bind_prompts(), 0);
  EXPECT_STREQ(vxm_bind_prompts_name(2), "Playstation");
  EXPECT_STREQ(vxm_bind_prompts_name(5), "");
  vxm_bind_set_invert(2, 0, 1);  // out of range: nothing
  for (int v = 0; v < 2; v++) {
    for (int a = 0; a < 2; a++) EXPECT_EQ(vxm_bind_invert(v, a), 0);
  }
}

struct NameCase {
  const char* name;
  int32_t playstation, nintendo;
  uint32_t code;
  const char* long_name;
};

// Guards against prompts naming the wrong button of a pad family.
TEST_F(Controls, LongNamesFollowThePadFamily) {
  // A pad code stands for a position, not a printed letter: pad(0) is A, Cross or B depending on
  // the family. Buttons end at 15 and mouse buttons at 5, so pad 16 and mouse 9 show a question
  // mark, as does a key that SDL has no name for.
  const NameCase cases[] = {
      {"xbox A", 0, 0, pad(0), "A"},
      {"ps A", 1, 0, pad(0), "Cross"},
      {"nintendo A", 0, 1, pad(0), "B"},
      {"nintendo X", 0, 1, pad(2), "Y"},
      {"nintendo back", 0, 1, pad(9), "-"},
      {"pair", 1, 0, pair(4, 5), "L1 + R1"},
      {"pad 16", 0, 0, VXM_INPUT_PAD + 16, "?"},
      {"unbound", 0, 0, 0, "-"},
      {"mouse", 0, 0, VXM_INPUT_MOUSE + 4, "Mouse 4"},
      {"mouse 9", 0, 0, VXM_INPUT_MOUSE + 9, "Mouse ?"},
      {"key", 0, 0, SDL_SCANCODE_LSHIFT, "Left Shift"},
      {"unnamed key", 0, 0, 3, "?"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    standin_input_set_family(c.playstation, c.nintendo);
    char buf[64];
    vxm_bind_input_name(c.code, buf, sizeof buf);
    EXPECT_STREQ(buf, c.long_name);
  }
  // Four bytes hold three characters and the terminator, so "Left Shift" is cut to "Lef" and stays
  // terminated.
  char small[4];
  vxm_bind_input_name(SDL_SCANCODE_LSHIFT, small, sizeof small);
  EXPECT_STREQ(small, "Lef");
}

// Guards against key caps too wide for the picture or blank for a bound key.
TEST_F(Controls, ShortCaptions) {
  // Arrow keys give a single control character, 1 for up and 4 for right. Both Enter keys share
  // one caption, and Page Up comes out as its first three letters. Pad, mouse and unbound codes
  // give an empty string.
  const std::pair<uint32_t, const char*> cases[] = {
      {SDL_SCANCODE_RETURN, "ENT"},
      {SDL_SCANCODE_KP_ENTER, "ENT"},
      {SDL_SCANCODE_SPACE, "SPC"},
      {SDL_SCANCODE_UP, "\x01"},
      {SDL_SCANCODE_RIGHT, "\x04"},
      {SDL_SCANCODE_RSHIFT, "^"},
      {SDL_SCANCODE_KP_7, "N7"},
      {SDL_SCANCODE_KP_0, "N0"},
      {SDL_SCANCODE_F12, "F12"},
      {SDL_SCANCODE_Q, "Q"},
      {SDL_SCANCODE_DELETE, "DEL"},
      {SDL_SCANCODE_PAGEUP, "PAG"},
      {SDL_SCANCODE_SEMICOLON, ";"},
      {pad(0), ""},
      {kMouseLeft, ""},
      {0, ""},
  };
  for (const auto& [code, caption] : cases) {
    SCOPED_TRACE(code);
    char buf[16];
    vxm_bind_input_short(code, buf, sizeof buf);
    EXPECT_STREQ(buf, caption);
  }
}

// Guards against prompt pictures of the wrong family or position.
TEST_F(Controls, PromptQueries) {
  EXPECT_EQ(vxm_pad_set(), -1);  // auto with keyboard and mouse
  // The prompts option is still on auto, so the set follows the device in use: -1 for keyboard and
  // mouse, 0 for an Xbox pad, 2 for a Nintendo one.
  standin_input_set_keyboard_active(0);
  EXPECT_EQ(vxm_pad_set(), 0);
  standin_input_set_family(0, 1);
  EXPECT_EQ(vxm_pad_set(), 2);
  EXPECT_STREQ(vxm_pad_picture(2, 0), "Switch_B");
  EXPECT_STREQ(vxm_pad_picture_p(2, 3), "Switch_X");
  EXPECT_STREQ(vxm_pad_picture_p(1, 9), "PS3_Select");
  EXPECT_STREQ(vxm_pad_picture_p(0, 17), "360_Right_Stick");
  // Index 17 is the last picture, so 18 gives null.
  EXPECT_EQ(vxm_pad_picture_p(0, 18), nullptr);
  EXPECT_EQ(vxm_pad_picture(0, 0), nullptr);
  EXPECT_EQ(vxm_pad_picture(3, 8), nullptr);
  EXPECT_STREQ(vxm_bind_pad_combo(WIND_RUN), "Y + B");  // chord X + A, Nintendo labels
  // Ninpo's chord is Y + B in Xbox labels; the Nintendo layout swaps both letters.
  EXPECT_STREQ(vxm_bind_pad_combo(NINPO), "X + A");
  // An action without a chord gives null as its text and -1 as its slot.
  EXPECT_EQ(vxm_bind_pad_combo(JUMP), nullptr);
  EXPECT_EQ(vxm_bind_pad_combo_slot(NINPO), 9);
  EXPECT_EQ(vxm_bind_pad_combo_slot(PAUSE), -1);
  EXPECT_EQ(vxm_game_button_for(5), 2);
  vxm_bind_step_prompts(1);  // xbox
  EXPECT_EQ(vxm_pad_set(), 0);
  vxm_bind_step_prompts(1);  // playstation
  EXPECT_EQ(vxm_pad_set_pad(), 1);
  EXPECT_STREQ(vxm_bind_pad_combo(WIND_RUN), "Square + Cross");
  // The argument of vxm_bind_prompt is not an action number: 0 follows jump, which is action 2,
  // and 2 follows attack, which is action 0.
  vxm_bind_set(JUMP, 0, 0);
  EXPECT_EQ(vxm_bind_prompt(0), 0u);
  EXPECT_EQ(vxm_bind_prompt(2), kMouseLeft);
  // With slot 0 cleared, J moves down from slot 1, so the prompt changes to J instead of going
  // blank.
  vxm_bind_set(ATTACK, 0, 0);
  EXPECT_EQ(vxm_bind_prompt(2), static_cast<uint32_t>(SDL_SCANCODE_J));
  EXPECT_EQ(vxm_bind_prompt(8), 0u);
}

}  // namespace
