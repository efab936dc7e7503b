// The quality values the shell's settings choose, normalised for both
// renderers; a change reaches the NV2A renderer at its next present.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/renderer.h"

namespace {

// Carries the quality values chosen at run time from the settings to the renderer.
// nv2a_set_quality stores them as given and raises two flags: changed makes apply_pending_quality
// hand them on once, and set makes nv2a_quality_get prefer them to the configuration and the
// environment. nv2a_quality_get rounds what it reports to the supported steps.
struct Quality {
  std::atomic<int32_t> scale{1};
  std::atomic<int32_t> anisotropy{16};
  std::atomic<int32_t> shadow{1};
  std::atomic<int32_t> msaa{1};
  std::atomic<int32_t> set{0};
  std::atomic<int32_t> changed{0};
};
Quality s_quality;

// Unset and empty both give the fallback; text without a leading number gives 0.
int32_t env_number(const char* name, int32_t otherwise) {
  const char* v = getenv(name);
  return v && *v ? static_cast<int32_t>(strtol(v, nullptr, 10)) : otherwise;
}

// Rounds down to 2, 4, 8 or 16, except that 1 becomes 2: 7 gives 4, and 100 gives 16.
int32_t normal_anisotropy(int32_t a) {
  if (a <= 0) return 0;
  if (a > 15) return 16;
  if (a >= 8) return 8;
  if (a >= 4) return 4;
  return 2;
}

int32_t normal_msaa(int32_t m) {
  if (m > 7) return 8;
  if (m >= 4) return 4;
  if (m >= 2) return 2;
  return 1;
}

}  // namespace

namespace nv2a_present {
bool quality_pending(void) { return s_quality.changed.load() != 0; }

// NV2A side only: hands a pending change to the renderer.
void apply_pending_quality(NV2ADeviceState* d) {
  // Cleared before the values are read, so a change that arrives in between raises the flag again
  // and is applied next time.
  if (s_quality.changed.exchange(0) == 0) return;
  pgraph_vk_apply_quality(d, s_quality.scale.load(), s_quality.anisotropy.load(),
                          s_quality.shadow.load());
}
}  // namespace nv2a_present

void nv2a_set_quality(int32_t render_scale, int32_t anisotropy, int32_t shadow_resolution,
                      int32_t msaa) {
  s_quality.scale.store(render_scale);
  s_quality.anisotropy.store(anisotropy);
  s_quality.shadow.store(shadow_resolution);
  s_quality.msaa.store(msaa);
  // Both flags follow the values, so whoever sees a flag raised also sees the values stored before
  // it.
  s_quality.set.store(1);
  s_quality.changed.store(1);
}

void nv2a_quality_get(int32_t* render_scale, int32_t* anisotropy, int32_t* shadow_scale,
                      int32_t* msaa) {
  int32_t s, a, sh, m;
  if (s_quality.set.load()) {
    s = s_quality.scale.load();
    a = s_quality.anisotropy.load();
    sh = s_quality.shadow.load();
    m = s_quality.msaa.load();
  } else {
    s = g_config.surface_scale;
    static const int32_t env_filter = [] {
      const char* f = getenv("NV2A_TEX_FILTER");
      return f && strcmp(f, "original") == 0 ? 0 : 16;
    }();
    static const int32_t env_shadow = env_number("NV2A_SHADOW_SCALE", 1);
    static const int32_t env_msaa = env_number("NV2A_MSAA", 1);
    // A negative value means that no filter has been chosen yet.
    a = pgraph_vk_tex_smooth >= 0 ? pgraph_vk_tex_smooth : env_filter;
    sh = pgraph_vk_shadow_scale > 0 ? pgraph_vk_shadow_scale : env_shadow;
    m = env_msaa;
  }
  if (render_scale) *render_scale = std::clamp(s, 1, 10);
  if (anisotropy) *anisotropy = normal_anisotropy(a);
  if (shadow_scale) *shadow_scale = std::clamp(sh, 1, 10);
  if (msaa) *msaa = normal_msaa(m);
}
