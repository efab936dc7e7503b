// Test kit: a synthetic copy of the game's prompt art (the six sprites the
// prompt pictures are fitted to), with the shapes, sizes and test pixels the
// capture expects, so the picture builders can run without the game.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Straight-alpha RGBA bytes, rows from the top.
struct GamePicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct GameArt {
  // 128 x 32: cells of 21 x 23 holding the domed X, Y, B and A buttons, and
  // the key-cap tile (outer ring, inner ring, face) at columns 85..105.
  GamePicture face_sheet;
  GamePicture small_round;     // 32 x 32, the button in the top-left 25 x 25, white halo
  GamePicture small_textured;  // 16 x 16, the opaque disc in the top-left 13 x 13
  GamePicture dpad;            // 32 x 32, the pad in the top-left 23 x 22
  // 256 x 256 sheets of 16 x 16 cells in the game's slot layout: capitals,
  // digits and punctuation; lower case. White ink, coverage in alpha.
  GamePicture font[2];
  std::string error;  // why the font sheets are empty, when they are
};

// Made once per process.
const GameArt& game_art();

// The cell of character c in the font sheets: sheet 0 or 1 and the cell's
// top-left texel (cells are 16 x 16); false when c has none. A space is an
// empty cell.
bool game_font_cell(char c, int* sheet, int* x, int* y);

}  // namespace testkit
