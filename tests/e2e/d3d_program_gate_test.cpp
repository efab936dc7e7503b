// The Direct3D program's long run in threaded mode with the FIFO gate on, in
// the game program under its own Xvfb on lavapipe with validation: the
// presenter and the gate hold no one up for good (every frame is shown, the
// watchdog sees the title thread moving), the FIFO model's DMA get never
// passes the last gate position the title logged, the gate is seen holding
// the model with put ahead, and the validation layer (synchronisation
// validation included) reports nothing on the device the NV2A renderer made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/d3d_run.h"
#include "tests/title/title_d3d_program_sound.h"

namespace {

using namespace d3d_e2e;
using e2e::guest_value;

// Every line of `out` that starts with `prefix`.
std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

struct Watchdog {
  unsigned long presents = 0;
  long ms = 0;
};

// "[D3D] watchdog: presenter frames N; title thread ... (MS ms)"
bool ParseWatchdog(const std::string& line, Watchdog* w) {
  if (std::sscanf(line.c_str(), "[D3D] watchdog: presenter frames %lu;", &w->presents) != 1) return false;
  const size_t open = line.rfind('(');
  if (open == std::string::npos || std::sscanf(line.c_str() + open, "(%ld ms)", &w->ms) != 1) return false;
  return true;
}

struct GateWatch {
  unsigned samples = 0, held = 0, past = 0, unset = 0, logged = 0, gate_back = 0, get_back = 0, get = 0, gate = 0, put = 0;
};

bool ParseGateWatch(const std::string& out, GateWatch* g) {
  const std::vector<std::string> lines = Lines(out, "[TITLE] gate watch: samples ");
  if (lines.size() != 1) return false;
  const std::string line = lines[0] + "\n";
  return std::sscanf(line.c_str(), kTitleD3dGateWatchLine, &g->samples, &g->held, &g->past, &g->unset, &g->logged,
                     &g->gate_back, &g->get_back, &g->get, &g->gate, &g->put) == 10;
}

// Guards against a deadlock between the presenter, the render thread and
// the FIFO gate (a frame never shown, the title thread stuck in a hook),
// against the gate letting the model run past commands whose draws have not
// been replayed, against a gate that never holds the model, and against a
// feature the back end uses that the shared device lacks (a validation
// message).
TEST(D3dProgramGate, LongThreadedRunKeepsTheModelBehindTheGate) {
  // Game work of 10 ms a frame spreads the run over several watchdog lines.
  ScenesRun run("d3d-program", kQualities[0],
                {"VXM_D3D_DUMP_COUNT=1", "VXM_D3D_THREAD=1", "VXM_D3D_GATE=1", "VXM_D3D_WATCHDOG=1",
                 "NV2A_SHOW_LOG=1", "VXM_TEST_SWAP_BURN_US=10000:0:0:0"},
                "d3d", {"d3d-program-long"});
  std::ofstream(fs::path(VXM_SHOT_DIR) / "d3d_program_gate.log") << run.out();
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  EXPECT_EQ(RunFailure(out), "") << out;
  EXPECT_NE(out.find("Warning: Validation layers enabled."), std::string::npos) << out;
  EXPECT_NE(out.find("(the NV2A renderer's device)"), std::string::npos) << out;
  EXPECT_NE(out.find("[D3D] drawing from a recording of the calls"), std::string::npos) << out;
  EXPECT_EQ(out.find(" not drawn after "), std::string::npos) << out;

  size_t at = 0;
  EXPECT_EQ(guest_value(out, "d3d program: gate log on, watcher ", at), 1) << out;
  EXPECT_EQ(guest_value(out, "d3d program: done, frames ", at), TD3P_LONG_FRAMES) << out;
  const size_t done = out.find("[GUEST] d3d program: done, frames ");
  ASSERT_NE(done, std::string::npos);

  // Every frame shown, and how long each stayed.
  const std::vector<std::string> shows = Lines(out.substr(0, out.find("[GUEST] title: staying")), "[SHOW] ");
  EXPECT_GE(shows.size(), size_t(TD3P_LONG_FRAMES)) << out;
  std::vector<double> gaps;
  for (size_t i = 1; i < shows.size(); ++i) gaps.push_back(std::stod(shows[i].substr(7)));
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    std::ostringstream times;
    times << "frame times: median " << gaps[gaps.size() / 2] << " ms, 99th percentile "
          << gaps[gaps.size() * 99 / 100] << " ms, longest " << gaps.back() << " ms";
    std::cout << times.str() << "\n";
    testing::Test::RecordProperty("frame_times", times.str());
  }

  // The watchdog's lines while the title draws: the presenter moving on
  // between lines, the title thread never held in one hook for long.
  const size_t first = out.find("[GUEST] d3d program: scene and frame ");
  ASSERT_NE(first, std::string::npos);
  const std::vector<std::string> dogs = Lines(out.substr(first, done - first), "[D3D] watchdog: ");
  EXPECT_GE(dogs.size(), 2u) << out;
  unsigned long last = 0;
  for (const std::string& line : dogs) {
    SCOPED_TRACE(line);
    Watchdog w;
    ASSERT_TRUE(ParseWatchdog(line, &w));
    EXPECT_GT(w.presents, last);
    EXPECT_LT(w.ms, 5000);
    last = w.presents;
  }

  GateWatch g;
  ASSERT_TRUE(ParseGateWatch(out, &g)) << out;
  std::cout << "gate watch: " << g.samples << " samples, " << g.held << " with get at the gate and put ahead, "
            << g.unset << " before the channel had a push buffer, " << g.logged << " gate positions logged\n";
  testing::Test::RecordProperty("gate_samples", int(g.samples));
  testing::Test::RecordProperty("gate_held_with_put_ahead", int(g.held));
  EXPECT_GT(g.samples, 0u) << out;
  EXPECT_EQ(g.past, 0u) << out;
  EXPECT_GT(g.held, 0u) << "the gate never held the model with put ahead\n" << out;
  // Batches up to the one before the last frame are drawn (and gated)
  // before the last Swap returns.
  EXPECT_GE(g.logged, TD3P_LONG_FRAMES - 1) << out;
  EXPECT_EQ(g.gate_back, 0u) << out;
  // The push buffer does not wrap in this run: get only moves forward.
  EXPECT_EQ(g.get_back, 0u) << out;
  EXPECT_GT(g.put, 0u) << "the model processed no push buffer\n" << out;
}

}  // namespace
