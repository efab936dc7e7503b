// The two-frame scene of the in-between picture tests: a textured quad 10
// units ahead moves 2.405 units to the right (100 pixels without a turn)
// while the camera turns about the eye, and the CPU projection that says
// where the quad must be on a 640 x 480 picture.
#pragma once

#include <array>
#include <cstdint>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/draw_scenes.h"

namespace turning {

// Row-vector matrices.
using Mat = std::array<double, 16>;
Mat Identity();
Mat TurnY(double deg);
Mat Perspective();

// The quad's move between the frames.
double Move();

// The quad's colour.
constexpr uint32_t kQuadRgb = 0xFF8000;

// Bounding columns and rows [x0, x1) x [y0, y1).
struct Box {
  double x0, y0, x1, y1;
};
// The quad's corners (+-1, +-1 at z 0 of its world) on the screen.
Box Project(double world_x, const Mat& view, const Mat& projection);
// The pixels of colour `rgb` in a picture, each channel within `tolerance`.
Box Found(const vt::Picture& p, uint32_t rgb, int tolerance = 0);
void ExpectBox(const Box& got, const Box& want, const char* what);

// The scene's guest resources, made through `kit`.
struct Scene {
  explicit Scene(scenes::Kit& kit);
  // Frame 0 or 1 (moved and turned by `turn` degrees), drawn into kit.out
  // without its present.
  void Draw(int frame, double turn);

  scenes::Kit& kit;
  gpu::Surface target;
  uint32_t texture = 0, vb = 0;
};

}  // namespace turning
