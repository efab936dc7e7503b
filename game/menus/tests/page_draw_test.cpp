// Page drawing: the fill ramp and its blend rule, text squeezed before it is
// shrunk, and sprites put into the game's draw list as the game's sprite
// function sees them.
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "game/menus/tests/menus_fixture.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace {

using mt::MenusTest;

constexpr int SIDE = VXM_PAGE_SIDE;
constexpr float K = 1024.0f / 450.0f;

uint8_t ch(uint32_t p, int shift) { return uint8_t(p >> shift); }

class PageTest : public MenusTest {};

// Left to right the alpha ramps; where it is 0 the pixel takes the fill
// colour with alpha 0 (nothing to keep of a transparent pixel), over an
// opaque pixel the colour moves by the ramp.
TEST_F(PageTest, FillRampsFromLeftToRight) {
  std::vector<uint32_t> page(size_t(SIDE) * SIDE, 0);
  for (int x = 0; x < SIDE; ++x) page[size_t(500) * SIDE + x] = 0xFF000000u;  // one opaque black row
  vxm_page_fill(page.data(), 0xFF2080FF, 0, 0, 450, 450, 0, 1);
  const int n = int(450 * K);
  for (int x : {0, 1, 256, 512, 1000, 1023}) {
    SCOPED_TRACE(x);
    const float r = float(x) / float(n);
    const uint32_t clear = page[size_t(10) * SIDE + x], over = page[size_t(500) * SIDE + x];
    EXPECT_EQ(ch(clear, 24), uint8_t(std::lround(r * 255)));
    EXPECT_EQ(clear & 0x00FFFFFF, 0x2080FFu);
    EXPECT_EQ(ch(over, 24), 255);
    EXPECT_EQ(ch(over, 16), uint8_t(std::lround(0x20 * r)));
    EXPECT_EQ(ch(over, 0), uint8_t(std::lround(0xFF * r)));
  }
  // A rectangle in page units lands on (int)(units x k) pixels and stops at the edge.
  std::vector<uint32_t> small(size_t(SIDE) * SIDE, 0);
  vxm_page_fill(small.data(), 0x00FFFFFF, 100, 200, 400, 1, 1, 1);
  const int x0 = int(100 * K), y0 = int(200 * K), y1 = int(201 * K);
  EXPECT_EQ(small[size_t(y0) * SIDE + x0 - 1], 0u);
  EXPECT_EQ(small[size_t(y0) * SIDE + x0], 0xFFFFFFFFu);
  EXPECT_EQ(small[size_t(y0) * SIDE + SIDE - 1], 0xFFFFFFFFu);
  EXPECT_EQ(small[size_t(y1) * SIDE + x0], 0u);
}

struct Ink {
  int left = SIDE, right = -1, top = SIDE, bottom = -1;
};
Ink ink_of(const std::vector<uint8_t>& canvas) {
  Ink ink;
  for (int y = 0; y < SIDE; ++y)
    for (int x = 0; x < SIDE; ++x)
      if (canvas[size_t(y) * SIDE + x] > 0) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
  return ink;
}

// A long label first gives up width down to the least squeeze, and only then
// height; it stays inside its room either way.
TEST_F(PageTest, TextSqueezesThenShrinks) {
  const char* text = "Frame-rate counter";
  const float size = 20;
  const float width = vxm_menu_text_width(vxm_body_face(), text, size * K, 1) / K;
  ASSERT_GT(width, 100);
  const struct {
    const char* name;
    float room_share, least;  // room as a share of the width
    bool shrinks;
  } cases[] = {{"fits", 1.5f, 1, false}, {"squeezed", 0.8f, 0.5f, false}, {"squeezed, then shrunk", 0.6f, 0.9f, true},
               {"shrunk", 0.8f, 1, true}};
  std::vector<uint32_t> page(size_t(SIDE) * SIDE, 0xFF000000u);
  std::vector<uint8_t> canvas(size_t(SIDE) * SIDE);
  std::vector<uint8_t> base(size_t(SIDE) * SIDE);
  std::fill(canvas.begin(), canvas.end(), 0);
  vxm_page_text(page.data(), canvas.data(), text, 0xFFFFFFFF, 0, 10, 100, size, 1);
  const Ink full = ink_of(canvas);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(canvas.begin(), canvas.end(), 0);
    const float room = width * c.room_share, x = 450 - 4 - room;  // left aligned
    vxm_page_text(page.data(), canvas.data(), text, 0xFFFFFFFF, 0, x, 100, size, c.least);
    const Ink ink = ink_of(canvas);
    EXPECT_LE(ink.right, int((x + room) * K) + 2);
    EXPECT_GE(ink.left, int(x * K) - 2);
    if (c.shrinks)
      EXPECT_LT(ink.bottom - ink.top, full.bottom - full.top - 2);
    else
      EXPECT_NEAR(ink.bottom - ink.top, full.bottom - full.top, 1);
  }
  // Right and centre alignment put the text's end at x, its middle at x.
  std::fill(canvas.begin(), canvas.end(), 0);
  vxm_page_text(page.data(), canvas.data(), "Settings", 0xFFFFFFFF, 2, 400, 200, size, 1);
  EXPECT_NEAR(ink_of(canvas).right, 400 * K, 4);
  std::fill(canvas.begin(), canvas.end(), 0);
  vxm_page_text(page.data(), canvas.data(), "Settings", 0xFFFFFFFF, 1, 225, 300, size, 1);
  const Ink centred = ink_of(canvas);
  EXPECT_NEAR((centred.left + centred.right) / 2.0, 225 * K, 4);
}

// The shadow is the coverage one pixel up and left darkening the colour by
// 0.6; the letters lie over it in the colour.
TEST_F(PageTest, TextHasAOnePixelShadow) {
  std::vector<uint32_t> page(size_t(SIDE) * SIDE, 0xFF808080u);
  std::vector<uint8_t> canvas(size_t(SIDE) * SIDE, 0);
  vxm_page_text(page.data(), canvas.data(), "I", 0xFFFFFFFF, 0, 100, 100, 30, 1);
  int checked = 0;
  for (int y = 1; y < SIDE; ++y)
    for (int x = 1; x < SIDE; ++x) {
      const uint8_t own = canvas[size_t(y) * SIDE + x], nw = canvas[size_t(y - 1) * SIDE + x - 1];
      if (own != 0 || nw != 255) continue;
      EXPECT_EQ(page[size_t(y) * SIDE + x], 0xFF333333u);  // 128 x (1 - 0.6), rounded
      ++checked;
    }
  EXPECT_GT(checked, 10);
}

constexpr uint32_t OPEN = 0x0043B490, CAPACITY = 0x008F7DF8, COUNT = 0x008F7DFC, BASE16 = 0x008F7DF0,
                   BASE112 = 0x008F7DF4;

struct SpriteSeen {
  uint32_t sprite, order_word, bytes, zero16, zero36, minus1;
  int16_t x, y, order;
  float f[4];
};

class DrawSprite : public MenusTest {
 protected:
  void SetUp() override {
    MenusTest::SetUp();
    guest_write32(OPEN, 1);
    guest_write32(CAPACITY, 8);
    guest_write32(COUNT, 3);
    guest_write32(BASE16, 0x00A00000);
    guest_write32(BASE112, 0x00B00000);
    testkit::Fake& sprite = testkit::fakes()[0x002216B0];
    sprite.pops = 8;
    sprite.body = [this](const testkit::FakeCall& call) {
      const uint32_t r = call.eax;
      SpriteSeen s{};
      s.sprite = guest_read32(r);
      s.x = int16_t(guest_read16(r + 4));
      s.y = int16_t(guest_read16(r + 6));
      s.order = int16_t(guest_read16(r + 8));
      s.bytes = guest_read8(r + 10) | guest_read8(r + 11) << 8 | guest_read8(r + 12) << 16;
      s.zero16 = guest_read32(r + 16);
      std::memcpy(s.f, guest_ptr(r + 20), 16);
      s.zero36 = guest_read32(r + 36);
      s.minus1 = guest_read32(r + 40);
      seen.push_back(s);
      g_regs.eax = answer;
      g_regs.ebx = 0xBAD;  // the game's function may clobber anything
    };
    testkit::fakes()[0x00221170].pops = 4;
  }
  std::vector<SpriteSeen> seen;
  uint32_t answer = 1;
};

TEST_F(DrawSprite, GameSpriteFunctionSeesTheRecord) {
  const testkit::Regs before{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  g_regs.eax = before.eax;
  g_regs.ecx = before.ecx;
  g_regs.edx = before.edx;
  g_regs.ebx = before.ebx;
  g_regs.esi = before.esi;
  g_regs.edi = before.edi;
  g_regs.ebp = 0x77;
  const uint32_t esp = g_regs.esp;
  vxm_draw_sprite(0x7F0B, -12, 345, 6, 1.5f, 0.5f, 0.75f, 0.25f);
  EXPECT_EQ(g_regs.esp, esp);
  EXPECT_EQ(g_regs.eax, before.eax);
  EXPECT_EQ(g_regs.ecx, before.ecx);
  EXPECT_EQ(g_regs.edx, before.edx);
  EXPECT_EQ(g_regs.ebx, before.ebx);
  EXPECT_EQ(g_regs.esi, before.esi);
  EXPECT_EQ(g_regs.edi, before.edi);
  EXPECT_EQ(g_regs.ebp, 0x77u);
  ASSERT_EQ(seen.size(), 1u);
  const SpriteSeen& s = seen[0];
  EXPECT_EQ(s.sprite, 0x7F0Bu);
  EXPECT_EQ(s.x, -12);
  EXPECT_EQ(s.y, 345);
  EXPECT_EQ(s.order, 6);
  EXPECT_EQ(s.bytes, 0x010100u);
  EXPECT_EQ(s.zero16, 0u);
  EXPECT_EQ(s.zero36, 0u);
  EXPECT_EQ(s.minus1, 0xFFFFFFFFu);
  EXPECT_EQ(s.f[0], 1.5f);
  EXPECT_EQ(s.f[1], 0.5f);
  EXPECT_EQ(s.f[2], 0.75f);
  EXPECT_EQ(s.f[3], 0.25f);
  const testkit::FakeCall& call = testkit::fakes()[0x002216B0].calls.at(0);
  EXPECT_EQ(call.ecx, 3 * 16 + 0x00A00000u);
  EXPECT_EQ(call.esi, 3 * 112 + 0x00B00000u);
  EXPECT_EQ(call.args[0], 0u);
  EXPECT_EQ(call.args[1], 0u);
  EXPECT_LT(call.eax, esp);  // the record lies on the guest stack
  EXPECT_GE(call.eax + 44, call.esp + 12);
  const auto& order_calls = testkit::fakes()[0x00221170].calls;
  ASSERT_EQ(order_calls.size(), 1u);
  EXPECT_EQ(order_calls[0].ecx, 3u);
  EXPECT_EQ(order_calls[0].eax, 6u);
  EXPECT_EQ(order_calls[0].edx, 0u);
  EXPECT_EQ(order_calls[0].args[0], 0u);
  EXPECT_EQ(guest_read32(COUNT), 4u);
}

TEST_F(DrawSprite, NothingWhenTheListCannotTakeIt) {
  const struct {
    const char* name;
    uint32_t open, count;
    uint32_t answer;
    size_t sprite_calls, order_calls;
    uint32_t count_after;
  } cases[] = {{"closed", 0, 3, 1, 0, 0, 3},
               {"open flag 2", 2, 3, 1, 0, 0, 3},
               {"full", 1, 8, 1, 0, 0, 8},
               {"sprite refused", 1, 3, 0, 1, 0, 3},
               {"last place", 1, 7, 1, 1, 1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::fakes()[0x002216B0].calls.clear();
    testkit::fakes()[0x00221170].calls.clear();
    guest_write32(OPEN, c.open);
    guest_write32(COUNT, c.count);
    answer = c.answer;
    const uint32_t esp = g_regs.esp;
    vxm_draw_sprite(5, 0, 0, 1, 1, 1, 1, 1);
    EXPECT_EQ(g_regs.esp, esp);
    EXPECT_EQ(testkit::fakes()[0x002216B0].calls.size(), c.sprite_calls);
    EXPECT_EQ(testkit::fakes()[0x00221170].calls.size(), c.order_calls);
    EXPECT_EQ(guest_read32(COUNT), c.count_after);
  }
}

}  // namespace
