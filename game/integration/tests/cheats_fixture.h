// Fixtures of the cheat tests: the synthetic guest with the cheat units'
// state reset, the kit's item definitions, an empty bag, a settable clock and
// the kept bodies the tests stand in for.
#pragma once

#include <functional>
#include <string>

#include "game/integration/cheats_private.h"
#include "game/integration/tests/game_fixture.h"
#include "tests/kit/game/items.h"

extern "C" {
void sub_00154300(void);
void sub_001E1680(void);
void sub_001DB520(void);
void sub_002FD3E0(void);
}

namespace ct {

// The kept bodies of the hit routine and the flag query run these.
extern std::function<void()> hit_body;
extern std::function<void()> flag_body;

void set_now(uint64_t ms);
void advance(uint64_t ms);

class CheatTest : public gt::GameTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The player's status block 0 in play: maximum health 100, slot byte 0.
void player_in_play();
// Calls the item-count replacement as the game does.
::testing::AssertionResult item_count(uint16_t id, int32_t change);
// Starts a play session whose first area has started and whose fresh-start
// wait is over (the clock moves on by 3,000 ms).
void start_session();
void frames(int n);
// Text of every bag slot with a non-zero count, in slot order.
std::string bag_text();
size_t occurrences(const std::string& text, const std::string& what);

}  // namespace ct
