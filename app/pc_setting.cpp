// The live settings record behind the PC-setting numbers: load on first use,
// store with the reader's clamps, apply to the subsystem that owns the value,
// and rewrite the file.
#include <mutex>

#include "app/settings.h"
#include "d3d/front/d3d_front.h"
#include "game/integration/game.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"

namespace {

// The main, presenter and guest threads all read and change the live record;
// applying and saving happen outside this lock so that a subsystem that asks
// for a setting from inside its own lock cannot deadlock against us.
std::mutex s_mu;
// Guarded by s_mu and meaningful only once s_loaded is true, which is why readers go through
// load_locked first.
vxm_settings s_live;
bool s_loaded = false;
// The window extent that vxm_aspect_follow_window handled last, also under s_mu; 0 x 0 makes the
// first real extent count as a change.
int32_t s_last_width = 0;
int32_t s_last_height = 0;

// Held across snapshot and write so that the newest record is renamed last.
std::mutex s_save_mu;

// The environment is asked once and the answer kept for the run. Only writing is suppressed:
// load_locked still reads the file.
bool no_settings() {
  static const bool set = vxm_env_set("VXM_NO_SETTINGS");
  return set;
}

// The caller must already hold s_mu; std::mutex is not recursive, so this cannot take the lock
// itself.
void load_locked() {
  if (s_loaded) return;
  vxm_settings_load(&s_live);
  s_loaded = true;
}

vxm_settings snapshot() {
  std::lock_guard<std::mutex> lock(s_mu);
  load_locked();
  return s_live;
}

// Takes s_save_mu first and s_mu second, inside snapshot, so callers must have released s_mu
// before they come here.
void save_live() {
  if (no_settings()) return;
  std::lock_guard<std::mutex> save(s_save_mu);
  vxm_settings copy = snapshot();
  vxm_settings_save(&copy);
}

// The cheat switch a number forwards to, or -1.
int32_t cheat_of(int32_t n) {
  // Ten numbers map onto switches 0 to 9: 11..13 give 0..2, 15 gives 3, 21 and 22 give 4 and 5, 32
  // gives 6, 37..39 give 7..9. The loop in vxm_cheats_unlocked relies on that range.
  switch (n) {
    case 11:
    case 12:
    case 13: return n - 11;
    case 15: return 3;
    case 21:
    case 22: return n - 17;
    case 32: return 6;
    case 37:
    case 38:
    case 39: return n - 30;
    default: return -1;
  }
}

// The pointer leads into r, so for s_live it may be used only while s_mu is held. Number 6 stands
// for two fields and has no case here; callers handle it before they ask.
int32_t* field_of(vxm_settings* r, int32_t n) {
  switch (n) {
    case 0: return &r->render_scale;
    case 1: return &r->anisotropic_filtering;
    case 2: return &r->shadow_resolution;
    case 3: return &r->fullscreen;
    case 4: return &r->vsync;
    case 7: return &r->aspect;
    case 8: return &r->skip_intro;
    case 9: return &r->show_settings_at_startup;
    case 10: return &r->msaa;
    case 14: return &r->unlock_all_difficulties;
    case 16: return &r->unlock_all_costumes;
    case 17: return &r->movie_ratio;
    case 18: return &r->bloom;
    case 19: return &r->quick_menu_freeze;
    case 20: return &r->quick_menu_scale;
    case 23: return &r->positional_audio;
    case 24: return &r->show_hud;
    case 25: return &r->audio_output;
    case 26: return &r->unlock_missions;
    case 27: return &r->unlock_arcade;
    case 28: return &r->unlock_movie_theater;
    case 29: return &r->detail_under_load;
    case 30: return &r->render_thread;
    case 31: return &r->intercept;
    case 33: return &r->essence_only_charging;
    case 34: return &r->skip_any_cutscene;
    case 36: return &r->responsive_menus;
    case 41: return &r->hud_style;
    case 42: return &r->hud_aspect;
    case 43: return &r->talisman_of_rebirth;
    case 44: return &r->bow_crosshair;
    case 45: return &r->frame_interpolation;
    case 46: return &r->cheats_unlocked;
    case 47: return &r->shuriken_icon;
    case 48: return &r->touch_layout;
    case 49: return &r->touch_opacity;
    case 50: return &r->touch_autohide;
    default: return &r->show_fps;  // 5, and every unassigned number
  }
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The value as the file's reader would have left it, so that what is applied
// now is what the next start loads.
int32_t normalise(int32_t n, int32_t v) {
  // These rules mirror read_key in app/settings.cpp and must change together with it. Stepped
  // values round down: for number 1, 12 becomes 8 and 1 becomes 0.
  switch (n) {
    case 0: return clamp(v, 1, 10);
    case 1: return v > 15 ? 16 : v >= 8 ? 8 : v >= 4 ? 4 : v >= 2 ? 2 : 0;
    case 2: return v > 9 ? 10 : v >= 8 ? 8 : v >= 4 ? 4 : v >= 2 ? 2 : 1;
    case 3: return clamp(v, 0, 2);
    case 4: return clamp(v, 0, 3);
    case 7: return clamp(v, 0, 4);
    case 10: return v > 7 ? 8 : v >= 4 ? 4 : v >= 2 ? 2 : 1;
    case 18: return v == 3 ? 3 : 2;
    case 20: return vxm_quick_scale_value(v);
    // Out of range falls back to 1 instead of the nearest end, so 7 gives 1, not 3.
    case 23: return v >= 0 && v <= 3 ? v : 1;
    case 25:
    case 31: return clamp(v, 0, 2);
    case 45: return clamp(v, 0, 3);
    // Only 1 counts as on here: 2 gives 0, while the default rule turns 2 into 1.
    case 48:
    case 50: return v == 1;
    case 49: return vxm_touch_opacity_value(v);
    default: return v != 0;
  }
}

bool assigned(int32_t n) { return n >= 0 && n <= 50 && n != 35 && n != 40 && cheat_of(n) < 0; }

// Works on a copy and runs without s_mu. A number with no case is only stored in the record.
void apply(int32_t n, const vxm_settings& r) {
  switch (n) {
    case 0:
    case 1:
    case 2:
    case 10:
      nv2a_set_quality(r.render_scale, r.anisotropic_filtering, r.shadow_resolution, r.msaa);
      break;
    case 3:
    case 6: nv2a_window_request(r.window_width, r.window_height, r.fullscreen); break;
    case 4: nv2a_present_set_vsync(r.vsync); break;
    case 5: nv2a_present_set_show_fps(r.show_fps != 0); break;
    case 7: {
      // For 21:9 this measures the window before the request below resizes it;
      // vxm_aspect_follow_window passes the new ratio on once the extent changes.
      double ratio = vxm_settings_aspect_ratio(&r);
      vxm_game_set_aspect(r.aspect != 0, ratio);
      nv2a_present_set_aspect(ratio);
      nv2a_window_request(r.window_width, r.window_height, r.fullscreen);
      break;
    }
    case 14: vxm_set_all_difficulties(r.unlock_all_difficulties); break;
    case 16: vxm_set_all_costumes(r.unlock_all_costumes); break;
    case 23: vxm_audio_set_positional(static_cast<uint32_t>(r.positional_audio)); break;
    case 25: vxm_audio_set_output(r.audio_output); break;
    case 26: vxm_set_unlock(0, r.unlock_missions); break;
    case 27: vxm_set_unlock(1, r.unlock_arcade); break;
    case 28: vxm_set_unlock(2, r.unlock_movie_theater); break;
    default: break;
  }
}

}  // namespace

int32_t vxm_pc_setting(int32_t n) {
  int32_t cheat = cheat_of(n);
  if (cheat >= 0) return static_cast<int32_t>(vxm_cheat(static_cast<uint32_t>(cheat)));
  std::lock_guard<std::mutex> lock(s_mu);
  load_locked();
  // Aspect and list index are packed as aspect * 8 + index: 1920x1080 at 16:9 is 1 * 8 + 2 = 10. A
  // size outside the list reads as index 0.
  if (n == 6) {
    int32_t index = vxm_settings_size_index(&s_live);
    return s_live.aspect * 8 + (index < 0 ? 0 : index);
  }
  if (n == 49) return vxm_touch_opacity_value(s_live.touch_opacity);
  return *field_of(&s_live, assigned(n) ? n : 5);
}

void vxm_pc_set_setting(int32_t n, int32_t value) {
  int32_t cheat = cheat_of(n);
  if (cheat >= 0) {
    vxm_cheat_set(static_cast<uint32_t>(cheat), value);
    return;
  }
  bool stored = false;
  vxm_settings after;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    load_locked();
    if (n == 6) {
      int32_t count = vxm_settings_size_count(s_live.aspect);
      int32_t index = value % 8;
      // A size is taken only for the aspect now in force. At 16:9, 13 selects entry 5 and 14 is
      // refused, as the list has six entries. The test for a negative index matters at 4:3, where
      // -3 / 8 is also 0.
      if (value / 8 == s_live.aspect && index >= 0 && index < count) {
        vxm_settings_size_at(s_live.aspect, index, &s_live.window_width, &s_live.window_height);
        stored = true;
      }
    } else if (assigned(n)) {
      *field_of(&s_live, n) = normalise(n, value);
      // The old size belongs to the old aspect's list: 1920x1080 becomes 1440x1080 on a change to
      // 4:3.
      if (n == 7) vxm_settings_snap_size(&s_live);
      stored = true;
    }
    after = s_live;
  }
  if (stored) apply(n, after);
  save_live();
}

// Stores 1 or 2, so the automatic choice (0) cannot be restored through this call.
void vxm_text_language_chosen(int32_t japanese) {
  {
    std::lock_guard<std::mutex> lock(s_mu);
    load_locked();
    s_live.text_language = japanese ? 2 : 1;
  }
  save_live();
}

// A latch: once the field is 1, later calls return at once, even if everything is switched off
// again. The cheats are asked without s_mu held, and the first one that is on supplies the answer
// for that call.
int32_t vxm_cheats_unlocked(void) {
  vxm_settings r = snapshot();
  if (r.cheats_unlocked == 1) return 1;
  int32_t answer = 0;
  if (r.unlock_all_difficulties || r.unlock_all_costumes || r.unlock_missions || r.unlock_arcade ||
      r.unlock_movie_theater) {
    answer = 1;
  } else {
    for (uint32_t i = 0; i < 10 && answer == 0; i++) answer = static_cast<int32_t>(vxm_cheat(i));
    if (answer == 0) return 0;
  }
  {
    std::lock_guard<std::mutex> lock(s_mu);
    s_live.cheats_unlocked = 1;
  }
  save_live();
  return answer;
}

// Setting s_loaded keeps the first use from reading the file over this record. Values are taken as
// given, neither normalised, applied nor saved.
void vxm_menu_set_running(const vxm_settings* record) {
  std::lock_guard<std::mutex> lock(s_mu);
  s_live = *record;
  s_loaded = true;
}

void vxm_settings_live(vxm_settings* out) { *out = snapshot(); }

// The callback runs with s_mu held, so it must not call vxm_settings_live or anything else here
// that takes that lock. Saving waits until the lock is released, because save_live needs it again.
void vxm_settings_edit(int32_t (*edit)(vxm_settings* live, void* context), void* context) {
  int32_t save;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    load_locked();
    save = edit(&s_live, context);
  }
  if (save) save_live();
}

void vxm_aspect_follow_window(void) {
  int w = 0, h = 0;
  if (nv2a_window_extent(&w, &h) != 0) return;
  vxm_settings r;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    if (w == s_last_width && h == s_last_height) return;
    // The extent is remembered whatever the aspect is; a later switch to 21:9 measures the window
    // itself in apply.
    s_last_width = w;
    s_last_height = h;
    load_locked();
    r = s_live;
  }
  if (r.aspect != 3) return;
  double ratio = vxm_settings_aspect_ratio(&r);
  vxm_game_set_aspect(1, ratio);
  nv2a_present_set_aspect(ratio);
}

void vxm_settings_forget(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  s_live = vxm_settings{};
  s_loaded = false;
  s_last_width = 0;
  s_last_height = 0;
}
