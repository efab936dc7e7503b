// The calls the title's Direct3D scenes make, each in translated-code form:
// a few guest instructions around one call of an interception wrapper or a
// kernel import. Shared by the scene sets so that each reads as the game's
// code would.
#pragma once

#include <cstdint>

namespace td3s {

// Prints text `t` of the table at `texts` (0x40 bytes a text) with eax.
void say(uint32_t texts, uint32_t t, uint32_t return_va);
// Zero when the flag file of `oa` is in the game folder.
uint32_t flag_missing(uint32_t oa, uint32_t return_va);
void wait_10ms(uint32_t return_va);
// SetRenderState_Simple(method, value); eax holds the result.
void simple(uint32_t method, uint32_t value, uint32_t return_va);
// Clear of the whole target: `flags` 0F0h colour, 1 depth, 2 stencil.
void clear(uint32_t flags, uint32_t colour, float z, uint32_t stencil, uint32_t return_va);
void swap(uint32_t return_va);
// Stage 0 shows the diffuse colour or its texture with point sampling;
// stage 1 is off.
void stages(bool textured);
// SetTexture of a stage; stage 0's table entries follow `header`.
void texture(uint32_t stage, uint32_t header, uint32_t return_va);
// DrawVertices of `count` vertices from `first`.
void draw(uint32_t primitive, uint32_t first, uint32_t count, uint32_t return_va);
// SetVertexShader(shader) and stream 0.
void vertices(uint32_t shader, uint32_t vb, uint32_t stride, uint32_t return_va);
// SetRenderTarget(surface, depth), then the vertices as above.
void bind_target(uint32_t surface, uint32_t depth, uint32_t shader, uint32_t vb, uint32_t stride,
                 uint32_t return_va);
// A value in the library's deferred render-state table (no intercepted call).
void render_state(uint32_t index, uint32_t value);
// Contiguous memory of `bytes`, where the chip reads data, allocated once
// and kept in the word at `block`; eax and the result hold its address (0
// when it could not be allocated), edx its physical address when `fresh`
// says this call allocated it.
uint32_t contiguous(uint32_t block, uint32_t bytes, bool* fresh, uint32_t return_va);
// rep movsd of `bytes` from the image's data to the block.
void copy(uint32_t to, uint32_t from, uint32_t bytes);
// Creates the device on the title's device record, then probes with
// SetRenderState_Simple and presents every 10 ms until the renderer takes the
// calls (its device comes up beside the game; at most 15 s), counting the
// presents in the word at `counter`; eax and the result hold the last
// probe's result (0: taken).
uint32_t start_device(uint32_t counter, uint32_t return_va);

}  // namespace td3s
