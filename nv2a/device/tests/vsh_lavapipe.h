// Runs generated vertex shaders on lavapipe and reads values back: a device
// of its own with vertexPipelineStoresAndAtomics (the renderer's device has
// no stores in vertex shaders), validation with synchronization validation
// on, and any validation message fails the test. The shader under test gets
// a storage buffer `cap` spliced in; lines written at a chosen point store
// what is to be compared, one vec4 per entry and vertex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"

struct VshRun {
  std::string text;        // the generated vertex shader
  std::string before;      // the capture lines go before the first of these
  std::vector<std::string> captures;  // vec4 expressions stored per vertex
  PGRAPHVshState state;    // attribute masks for the vertex input state
  PGRAPHVshUniformValues uniforms;
  bool push = false;       // inline values as push constants
  std::vector<float> attrs;  // 16 vec4 per vertex
};

// One vec4 per capture and vertex, vertex-major; empty on any failure (with
// a test failure recorded).
std::vector<float> vsh_lavapipe_run(const VshRun& run, uint32_t vertices);
// Set when the validation layer has said anything since the last call.
bool vsh_lavapipe_validation_failed();
void vsh_lavapipe_shutdown();
