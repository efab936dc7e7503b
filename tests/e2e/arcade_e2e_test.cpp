// The arcade programs end to end, headless: their start-up and folders, the
// environment they hand on, the round trip game -> arcade -> game through
// the real exec path with the launch page, the hand-back when the renderer
// cannot start, missing programs, the table dump, the faults and the link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/arcade_run.h"
#include "tests/e2e/e2e_util.h"
#include "tests/title/arcade/arcade.h"

namespace {

using namespace arcade_e2e;

// Each line found after the one before it.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing after byte " << at << ": " << line << "\n" << out;
    if (found != std::string::npos) at = found + 1;
  }
}

std::string exited(int status) {
  if (status == -1) return "timed out";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

RunOptions headless(const Folders& f, std::vector<std::string> env = {}) {
  RunOptions o;
  env.push_back("VXM_RENDERER=null");
  env.push_back("VXM_SAVE_DIR=" + f.save.string());
  o.env = env;
  return o;
}

// Guards against a start-up that reads the wrong executable, loses the
// folder rules or never reaches the entry point.
TEST(ArcadeStart, RunsItsOwnExecutableFromTheGameFolder) {
  struct Case {
    const char* name;
    const char* program;
    bool argument;                 // the game folder as argv[1]
    const char* game_env;          // VXM_GAME_DIR, or null for unset
    bool cwd_game;                 // "game" under the working directory
    bool remove_image;             // the executable is missing
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Selmarch", "Selmarch", true, nullptr, false, false, 0,
       {"Game directory: ", "XBE loaded: ", "Starting Selmarch.xbe...", "[GUEST] arcade: no launch data page",
        "Program returned."}},
      {"Quorvane", "Quorvane", true, nullptr, false, false, 0,
       {"Starting Quorvane.xbe...", "[GUEST] arcade: no launch data page", "Program returned."}},
      {"no executable", "Selmarch", true, nullptr, false, true, 1, {"Cannot read @game/Selmarch.xbe"}},
      {"folder from VXM_GAME_DIR", "Quorvane", false, "@game", false, false, 0,
       {"Game directory: @game\n", "Starting Quorvane.xbe...", "Program returned."}},
      {"empty VXM_GAME_DIR", "Selmarch", false, "", true, false, 1, {"Cannot read /Selmarch.xbe"}},
      {"no argument and no VXM_GAME_DIR", "Selmarch", false, nullptr, true, false, 0,
       {"Game directory: game\n", "Starting Selmarch.xbe...", "Program returned."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    ASSERT_FALSE(f.game.empty());
    auto fill = [&](std::string s) {
      const size_t at = s.find("@game");
      return at == std::string::npos ? s : s.replace(at, 5, f.game.string());
    };
    if (c.remove_image) fs::remove(f.game / (std::string(c.program) + ".xbe"));
    RunOptions o = headless(f);
    if (c.argument) o.args = {f.game.string()};
    if (c.game_env) o.env.push_back("VXM_GAME_DIR=" + fill(c.game_env));
    if (c.cwd_game) o.cwd = f.root;  // holds "game"
    Program r(f, f.program(c.program), o);
    const int status = r.finish();
    ASSERT_TRUE(WIFEXITED(status)) << exited(status) << "\n" << r.out();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << r.out();
    std::vector<std::string> lines;
    for (const std::string& l : c.lines) lines.push_back(fill(l));
    expect_in_order(r.out(), lines);
  }
}

// Guards against the log going to the terminal-less void, or to the file
// when the test asked for plain output.
TEST(ArcadeStart, LogsToItsFileUnlessHidden) {
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "VXM_TEST_HIDDEN" : "standard output a pipe");
    Folders f;
    RunOptions o = headless(f);
    o.args = {f.game.string()};
    o.to_pipe = true;
    if (hidden) o.env.push_back("VXM_TEST_HIDDEN=1");
    Program r(f, f.program("Selmarch"), o);
    const int status = r.finish();
    EXPECT_EQ(exited(status), "exit 0") << r.out();
    const std::string log = e2e::read_file(f.save / "log-pellory.txt");
    const std::string got = hidden ? r.out() : log;
    expect_in_order(got, {"=== Orrivane (NES) from Vexmoor - Static Recompilation ===", "Starting Selmarch.xbe...",
                          "Program returned."});
    EXPECT_EQ(fs::exists(f.save / "log-pellory.txt"), !hidden);
    if (!hidden) {
      EXPECT_EQ(r.out(), "");
    }
  }
}

// Guards against environment fix-ups that replace a user's value, keep the
// game program's draw switches or leave the emulated audio unit off: the
// environment the arcade passes on is what its exec hands the game program.
TEST(ArcadeEnvironment, WhatTheArcadePassesOnAfterItsFixups) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> present;  // NAME=value
    std::vector<std::string> absent;   // NAME
  };
  const Case cases[] = {
      {"defaults",
       {"NV2A_NO_DRAWS=1", "NV2A_NO_PREWARM=1"},
       {"VXM_RENDERER=null", "RECOMP_USB=1", "NV2A_TEX_FILTER=original"},
       {"NV2A_NO_DRAWS", "NV2A_NO_PREWARM", "RECOMP_AC97_READY"}},
      {"the user's values", {"RECOMP_USB=0", "NV2A_TEX_FILTER=linear"}, {"RECOMP_USB=0", "NV2A_TEX_FILTER=linear"}, {}},
      {"host mixer off", {"VXM_AUDIO_ENGINE=apu"}, {"RECOMP_AC97_READY=1", "VXM_AUDIO_ENGINE=apu"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    f.flag("linger", true);
    RunOptions o = headless(f, c.env);
    o.env.push_back("RECOMP_CMDLINE=launch");
    o.args = {f.game.string()};
    Program r(f, f.program("Selmarch"), o);
    ASSERT_TRUE(r.wait_for("[GUEST] title: staying until the program ends")) << r.out();
    EXPECT_EQ(exe_of(r.pid()), f.program("Vexmoor"));
    const auto env = environ_of(r.pid());
    for (const std::string& p : c.present) {
      const size_t eq = p.find('=');
      const auto it = env.find(p.substr(0, eq));
      EXPECT_TRUE(it != env.end() && it->second == p.substr(eq + 1)) << p;
    }
    for (const std::string& a : c.absent) EXPECT_EQ(env.count(a), 0u) << a;
  }
}

// The arcade title's sum (FNV-1a) of a page holding only this path and data:
// the page as the game's test title hands it over, byte for byte.
uint32_t page_sum(const std::string& path, const std::string& data) {
  std::string page(4096, '\0');
  page.replace(8, path.size(), path);
  page.replace(0x400, data.size(), data);
  uint32_t h = 2166136261u;
  for (unsigned char b : page) h = (h ^ b) * 16777619u;
  return h;
}

std::string hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

constexpr int INHERITED_FD = 9;

// Guards against a hand-over that loses or changes the page, the folders or
// the window on the way game -> arcade -> game, and against descriptors of
// one program leaking into the next: each program, seen from outside while
// its title waits, holds exactly the descriptors a fresh start of it holds,
// the one the first program inherited among them.
TEST(ArcadeRoundTrip, GameToArcadeAndBackThroughExec) {
  Folders f;
  auto options = [&] {
    RunOptions o = headless(f);
    o.args = {f.game.string()};
    o.inherit_fd = INHERITED_FD;
    return o;
  };
  // What a fresh start of each program holds while its title waits.
  std::map<int, std::string> fresh_arcade, fresh_game;
  {
    f.flag("hold", true);
    RunOptions o = options();
    o.env.push_back("RECOMP_CMDLINE=wait");
    Program r(f, f.program("Selmarch"), o);
    ASSERT_TRUE(r.wait_for("[GUEST] arcade: holding")) << r.out();
    fresh_arcade = fds_of(r.pid());
  }
  {
    f.flag("linger", true);
    Program r(f, f.program("Vexmoor"), options());
    ASSERT_TRUE(r.wait_for("[GUEST] title: staying until the program ends")) << r.out();
    fresh_game = fds_of(r.pid());
  }
  ASSERT_EQ(fresh_arcade.count(INHERITED_FD), 1u);

  f.flag("launch-arcade", true);
  Program r(f, f.program("Vexmoor"), options());
  const pid_t pid = r.pid();
  ASSERT_TRUE(r.wait_for("[GUEST] arcade: holding")) << r.out();
  EXPECT_EQ(exe_of(pid), f.program("Selmarch"));
  // The game program's window as it formats it (headless: its settings').
  const std::string starting = "starting " + f.program("Selmarch") + " (window ";
  const size_t at = r.out().find(starting);
  ASSERT_NE(at, std::string::npos) << r.out();
  const std::string window = r.out().substr(at + starting.size(), r.out().find(')', at) - at - starting.size());
  auto env = environ_of(pid);
  EXPECT_EQ(env["RECOMP_LAUNCH_PAGE"], (f.save / "launch-page.bin").string());
  EXPECT_EQ(env["VXM_GAME_DIR"], f.game.string());
  EXPECT_EQ(env["VXM_SAVE_DIR"], f.save.string());
  EXPECT_EQ(env["VXM_LAUNCH_WINDOW"], window);
  EXPECT_EQ(fds_of(pid), fresh_arcade);
  const std::string path = "\\Device\\CdRom0;Selmarch.xbe", data = "launch from the test title";
  expect_in_order(r.out(), {"[LAUNCH] " + path + ": starting " + f.program("Selmarch") + " (window " + window + ")",
                            "Starting Selmarch.xbe...", "[GUEST] arcade: launch data page:\n", "[GUEST] " + path + "\n",
                            "[GUEST] " + data + "\n", "[GUEST] arcade: page " + hex8(page_sum(path, data))});

  const size_t back = r.out().size();
  f.flag("hold", false);
  ASSERT_TRUE(r.wait_for("[GUEST] title: staying until the program ends", 30, back)) << r.out();
  EXPECT_EQ(exe_of(pid), f.program("Vexmoor"));
  env = environ_of(pid);
  EXPECT_EQ(env["RECOMP_LAUNCH_PAGE"], (f.save / "launch-page.bin").string());
  EXPECT_EQ(env["VXM_GAME_DIR"], f.game.string());
  EXPECT_EQ(env["VXM_SAVE_DIR"], f.save.string());
  EXPECT_EQ(env["VXM_LAUNCH_WINDOW"], window);
  EXPECT_EQ(fds_of(pid), fresh_game);
  expect_in_order(r.out().substr(back),
                  {"[GUEST] arcade: page " + hex8(page_sum(ARCADE_LAUNCH_DEFAULT, data)),
                   std::string("[LAUNCH] ") + ARCADE_LAUNCH_DEFAULT + ": starting " + f.program("Vexmoor") +
                       " (window " + window + ")",
                   "[GUEST] title: started with a launch data page:\n",
                   "[GUEST] " + std::string(ARCADE_LAUNCH_DEFAULT) + "\n", "[GUEST] " + data + "\n"});
  EXPECT_FALSE(fs::exists(f.save / "launch-page.bin"));
}

// Guards against a renderer failure that strands the player in the arcade:
// the game program comes back with its page pointed at the game and the
// notice, which it logs once.
TEST(ArcadeRoundTrip, RendererFailureHandsBackToTheGame) {
  Folders f;
  f.flag("launch-arcade", true);
  f.flag("linger", true);
  f.flag("game-scenario", true);  // frames with the title's menu font: the notice is pictured
  RunOptions o = headless(f, {"VXM_TEST_ARCADE_NO_GPU=2"});
  o.args = {f.game.string()};
  Program r(f, f.program("Vexmoor"), o);
  ASSERT_TRUE(r.wait_for("[GUEST] title: staying until the program ends")) << r.out();
  EXPECT_EQ(exe_of(r.pid()), f.program("Vexmoor"));
  EXPECT_EQ(environ_of(r.pid())["VXM_NOTICE"], "The arcade cannot run on this GPU");
  const std::string out = r.out();
  expect_in_order(out, {"=== Orrivane (NES) from Vexmoor", "[ARCADE] the renderer could not start: VXM_TEST_ARCADE_NO_GPU=2",
                        "[LAUNCH] back to the game: The arcade cannot run on this GPU",
                        "[LAUNCH] \\Device\\CdRom0;default.xbe: starting " + f.program("Vexmoor"),
                        "[GUEST] title: started with a launch data page:\n",
                        "[GUEST] \\Device\\CdRom0;default.xbe\n",
                        "[GUEST] launch from the test title\n"});
  const size_t notice = out.find("[NOTICE] The arcade cannot run on this GPU\n");
  ASSERT_NE(notice, std::string::npos) << out;
  EXPECT_GT(notice, out.find("[LAUNCH] back to the game")) << out;
  EXPECT_EQ(out.find("[NOTICE]", notice + 1), std::string::npos) << out;
}

// Guards against the launch handler's choice in the arcade programs (started
// directly, their RECOMP_CMDLINE also reaches the next program, whose kernel
// then prefers it to the page): a
// missing game program is only logged (the kernel then ends the title), an
// empty name is the game, and the first arcade executable falls back to the
// second program.
TEST(ArcadeLaunch, ProgramChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    const char* start;       // the program started
    const char* command;     // RECOMP_CMDLINE, or null: the game's title launches
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no game program beside the arcade", {"Selmarch"}, "Selmarch", "launch",
       {"[LAUNCH] no program for \\Device\\CdRom0\\default.xbe\n",
        "[KERNEL] could not launch '\\Device\\CdRom0\\default.xbe'"}},
      {"a path ending in ';'", {"Selmarch", "Vexmoor"}, "Selmarch", "launch=\\Device\\CdRom0;",
       {"[LAUNCH] \\Device\\CdRom0;: starting @bin/Vexmoor", "=== Vexmoor - Static Recompilation ===",
        "Game returned."}},
      {"a path ending in '\\'", {"Quorvane", "Vexmoor"}, "Quorvane", "launch=D:\\",
       {"[LAUNCH] D:\\: starting @bin/Vexmoor", "=== Vexmoor - Static Recompilation ===", "Game returned."}},
      {"only the second arcade program", {"Vexmoor", "Quorvane"}, "Vexmoor", nullptr,
       {"[LAUNCH] \\Device\\CdRom0;Selmarch.xbe: starting @bin/Quorvane", "Starting Quorvane.xbe...",
        "[GUEST] title: started with a launch data page:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f(c.programs);
    RunOptions o = headless(f);
    o.args = {f.game.string()};
    if (c.command) {
      o.env.push_back(std::string("RECOMP_CMDLINE=") + c.command);
    } else {
      f.flag("launch-arcade", true);
    }
    Program r(f, f.program(c.start), o);
    EXPECT_EQ(exited(r.finish()), "exit 0") << r.out();
    std::vector<std::string> lines;
    for (std::string l : c.lines) {
      const size_t at = l.find("@bin");
      lines.push_back(at == std::string::npos ? l : l.replace(at, 4, f.bin.string()));
    }
    expect_in_order(r.out(), lines);
  }
}

// Guards against a dump that loses the order of first appearance or its
// bound.
TEST(ArcadeDiagnostics, TableDumpKeepsTheFirstValuesInOrder) {
  Folders f;
  f.flag("hold", true);
  const fs::path dump = f.root / "table.txt";
  RunOptions o = headless(f, {"RECOMP_CMDLINE=table", "VXM_PELLORY_TABLE_DUMP=" + dump.string()});
  o.args = {f.game.string()};
  Program r(f, f.program("Selmarch"), o);
  ASSERT_TRUE(r.wait_for("[TABLE] ")) << r.out();
  f.flag("hold", false);
  EXPECT_EQ(exited(r.finish()), "exit 0") << r.out();
  expect_in_order(r.out(), {"[GUEST] arcade: table filled", "[TABLE] 8192 distinct handlers written to " +
                                                                dump.string() + "\n", "Program returned."});
  std::string want;
  for (uint32_t i = 0; i < 8192; ++i) want += "0x" + hex8(ARCADE_TABLE_FIRST + ARCADE_TABLE_STEP * i) + "\n";
  EXPECT_EQ(e2e::read_file(dump), want);
}

// Guards against a fault handler that swallows the USB controllers' pages or
// a real crash, or reports it without the guest's registers.
TEST(ArcadeDiagnostics, FaultHandler) {
  {
    SCOPED_TRACE("an OHCI register");
    Folders f;
    RunOptions o = headless(f, {"RECOMP_CMDLINE=ohci", "RECOMP_USB=1"});
    o.args = {f.game.string()};
    Program r(f, f.program("Selmarch"), o);
    EXPECT_EQ(exited(r.finish()), "exit 0") << r.out();
    expect_in_order(r.out(), {"[GUEST] arcade: OHCI register 0 reads 00000010", "Program returned."});
    EXPECT_EQ(r.out().find("[CRASH]"), std::string::npos) << r.out();
  }
  {
    SCOPED_TRACE("an unmapped page");
    Folders f;
    RunOptions o = headless(f, {"RECOMP_CMDLINE=fault"});
    o.args = {f.game.string()};
    Program r(f, f.program("Selmarch"), o);
    EXPECT_EQ(exited(r.finish()), "signal " + std::to_string(SIGSEGV)) << r.out();
    const auto& g = ARCADE_FAULT_REGS;
    expect_in_order(r.out(), {"[GUEST] arcade: reading an unmapped page", "[CRASH] access violation at RIP=0x",
                              " (read), guest VA " + std::string("0x") + hex8(ARCADE_UNMAPPED) + "\n",
                              "  guest eax=" + hex8(g[0]) + " ecx=" + hex8(g[1]) + " edx=" + hex8(g[2]) +
                                  " ebx=" + hex8(g[3]) + " esi=" + hex8(g[4]) + " edi=" + hex8(g[5]) + " esp="});
    EXPECT_EQ(r.out().find("the unmapped page read"), std::string::npos);
  }
}

// Guards against the arcade programs picking up the game program's shell:
// the presenter's, keyboard's and pad's hooks must stay the weak defaults,
// and no settings, menu or overlay code may come along.
TEST(ArcadeLink, NoShellOrGameLayersLinked) {
  for (const char* program : {"Selmarch", "Quorvane"}) {
    SCOPED_TRACE(program);
    const std::string command = std::string("nm ") + VXM_BIN_DIR + "/" + program;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, char> kinds;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
      char kind = 0;
      char name[900];
      if (sscanf(line, "%*s %c %899s", &kind, name) == 2 || sscanf(line, " %c %899s", &kind, name) == 2)
        kinds[name] = kind;
    }
    EXPECT_EQ(pclose(p), 0);
    for (const char* weak : {"nv2a_window_event_hook", "nv2a_overlay_wanted", "xbox_keyboard_map", "xbox_pad_remap"})
      EXPECT_EQ(kinds[weak], 'W') << weak;
    EXPECT_EQ(kinds["nv2a_fps_render"], 'T');
    for (const auto& [name, kind] : kinds)
      for (const char* shell : {"vxm_settings_", "vxm_menu_", "vxm_overlay", "vxm_launcher", "vxm_quick_",
                                "vxm_pause_tab", "vxm_bind_"})
        EXPECT_FALSE(name.rfind(shell, 0) == 0 && kind == 'T') << name;
  }
}

}  // namespace
