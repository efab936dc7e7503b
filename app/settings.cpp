// "settings.ini": defaults, the reader with its per-key rules and upgrades,
// the writer, the window-size lists and the value steps of the menus.
#include "app/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_private.h"
#include "nv2a/vulkan/nv2a_vk.h"

namespace {

// Turns the text of the settings file into a record and back, and supplies the size lists and
// value steps that go with it. Loading starts from the defaults, feeds each line through read_key,
// then lets upgrade adjust what an older version stamp calls for and finally moves the window size
// onto the chosen aspect's list. Saving goes the other way through settings_text, which stamps the
// current version. Nothing here locks or keeps a live record: the functions work on the record
// they are given, and only the 21:9 ratio looks beyond it, at the real window.
constexpr vxm_settings kDefaults = {
    .aspect = 1,
    .window_width = 1280,
    .window_height = 720,
    .fullscreen = 0,
    .render_scale = 1,
    .vsync = 0,
    .show_fps = 0,
    .anisotropic_filtering = 16,
    .msaa = 1,
    .shadow_resolution = 1,
    .quick_menu_freeze = 1,
    .quick_menu_scale = 0,
    .skip_intro = 0,
    .show_settings_at_startup = 1,
    .unlock_all_difficulties = 0,
    .unlock_all_costumes = 0,
    .unlock_missions = 0,
    .unlock_arcade = 0,
    .unlock_movie_theater = 0,
    .movie_ratio = 0,
    .positional_audio = 1,
    .show_hud = 1,
    .hud_style = 0,
    .talisman_of_rebirth = 1,
    .frame_interpolation = 0,
    .text_language = 0,
    .bow_crosshair = 0,
    .touch_layout = 1,
    .touch_opacity = 100,
    .touch_autohide = 0,
    .shuriken_icon = 0,
    .cheats_unlocked = 0,
    .hud_aspect = 0,
    .audio_output = 0,
    .bloom = 2,
    .detail_under_load = 0,
    .render_thread = 0,
    .intercept = 0,
    .essence_only_charging = 0,
    .skip_any_cutscene = 0,
    .responsive_menus = 0,
};

// The version this writer stamps; older files get the upgrades below.
constexpr int kDefaultsVersion = 7;

struct Size {
  int32_t w, h;
};
// Each list runs upwards in height, so on a tie the snap picks the smaller size. PC-setting number
// 6 leaves room for eight entries per list (aspect * 8 + index); a ninth would run into the next
// aspect.
constexpr Size k4x3[] = {{960, 720},   {1024, 768},  {1280, 960}, {1440, 1080},
                         {1600, 1200}, {1920, 1440}, {2880, 2160}};
constexpr Size k16x9[] = {{1280, 720},  {1600, 900},  {1920, 1080},
                          {2560, 1440}, {3200, 1800}, {3840, 2160}};
constexpr Size k16x10[] = {{1280, 800},  {1440, 900},  {1680, 1050},
                           {1920, 1200}, {2560, 1600}, {3840, 2400}};
constexpr Size k21x9[] = {{1720, 720}, {2560, 1080}, {3440, 1440}, {3840, 1600}, {5120, 2160}};
constexpr Size k32x9[] = {{2560, 720}, {3840, 1080}, {5120, 1440}, {7680, 2160}};

struct SizeList {
  const Size* sizes;
  int32_t count;
};
// Indexed by the aspect value. The counts are written by hand and must match the arrays, since a
// larger one would read past the end.
constexpr SizeList kLists[] = {{k4x3, 7}, {k16x9, 6}, {k16x10, 6}, {k21x9, 5}, {k32x9, 4}};

SizeList list_of(int32_t aspect) { return kLists[aspect >= 0 && aspect <= 4 ? aspect : 1]; }

// Indexed by the aspect value and used for both reading and writing, so changing a name makes
// existing files lose that setting.
const char* const kAspectNames[] = {"4:3", "16:9", "16:10", "21:9", "32:9"};
const char* const kLanguageNames[] = {"auto", "english", "japanese"};

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The fields that hold 0 or 1, by key, for the reader's catch-all rule.
struct BoolKey {
  // A key with its member pointer, so that one loop can serve all the rows.
  const char* key;
  int32_t vxm_settings::*field;
};
// A new on/off setting needs a row here and a line in settings_text; without the row its saved
// value is ignored on loading.
constexpr BoolKey kBoolKeys[] = {
    {"show_fps", &vxm_settings::show_fps},
    {"quick_menu_freeze", &vxm_settings::quick_menu_freeze},
    {"skip_intro", &vxm_settings::skip_intro},
    {"show_settings_at_startup", &vxm_settings::show_settings_at_startup},
    {"unlock_all_difficulties", &vxm_settings::unlock_all_difficulties},
    {"unlock_all_costumes", &vxm_settings::unlock_all_costumes},
    {"unlock_missions", &vxm_settings::unlock_missions},
    {"unlock_arcade", &vxm_settings::unlock_arcade},
    {"unlock_movie_theater", &vxm_settings::unlock_movie_theater},
    {"show_hud", &vxm_settings::show_hud},
    {"hud_style", &vxm_settings::hud_style},
    {"talisman_of_rebirth", &vxm_settings::talisman_of_rebirth},
    {"bow_crosshair", &vxm_settings::bow_crosshair},
    {"shuriken_icon", &vxm_settings::shuriken_icon},
    {"cheats_unlocked", &vxm_settings::cheats_unlocked},
    {"hud_aspect", &vxm_settings::hud_aspect},
    {"detail_under_load", &vxm_settings::detail_under_load},
    {"render_thread", &vxm_settings::render_thread},
    {"essence_only_charging", &vxm_settings::essence_only_charging},
    {"skip_any_cutscene", &vxm_settings::skip_any_cutscene},
    {"responsive_menus", &vxm_settings::responsive_menus},
};

// "<w>x<h>" with both numbers read.
bool parse_window(const std::string& v, int32_t* w, int32_t* h) {
  size_t x = v.find('x');
  if (x == std::string::npos) return false;
  // The part before the x is copied so that it ends where the number ends: "1280x720" is parsed as
  // "1280" and "720".
  std::string first = v.substr(0, x);
  return app_parse_int(first.c_str(), w) && app_parse_int(v.c_str() + x + 1, h);
}

// One "key = value" line. A value that is no number leaves the field as it
// was, so a damaged line costs only its own key.
void read_key(vxm_settings* r, const std::string& key, const std::string& value, int32_t* version) {
  const char* v = value.c_str();
  // Keys whose values are words come first, because the number test further down would drop them.
  // An unknown aspect name keeps the earlier value.
  if (key == "aspect") {
    for (int32_t i = 0; i < 5; i++) {
      if (value == kAspectNames[i]) r->aspect = i;
    }
    return;
  }
  if (key == "window") {
    int32_t w, h;
    // The smallest size accepted is 320x200. The locals keep the record untouched unless both
    // numbers pass, and they are compared only after parsing succeeded.
    if (parse_window(value, &w, &h) && h > 199 && w > 319) {
      r->window_width = w;
      r->window_height = h;
    }
    return;
  }
  // Accepted on reading but not written by settings_text, which stores anisotropic_filtering
  // instead. Whichever of the two lines is read later decides.
  if (key == "texture_filter") {
    r->anisotropic_filtering = value == "original" ? 0 : 16;
    return;
  }
  // The value is not looked at: the key's presence alone sets 2, and a bloom line read later can
  // still change it.
  if (key == "smoother_glow") {
    r->bloom = 2;
    return;
  }
  if (key == "text_language") {
    // Only the beginning of the word counts, and a word that matches neither prefix means
    // automatic.
    r->text_language = app_istarts(value, "en") ? 1 : (app_istarts(value, "ja") ? 2 : 0);
    return;
  }
  if (key == "movie_ratio") {
    r->movie_ratio = value == "4:3" ? 1 : 0;
    return;
  }
  int32_t n;
  bool number = app_parse_int(v, &n);
  // The stamp goes to the caller and not into the record. Without a readable one the version stays
  // 0, which upgrade treats as old.
  if (key == "defaults") {
    if (number) *version = n;
    return;
  }
  if (!number) return;
  // The limits from here on must agree with normalise in app/pc_setting.cpp, or a value set in the
  // menu would change at the next start.
  if (key == "fullscreen") {
    r->fullscreen = clamp(n, 0, 2);
  } else if (key == "render_scale") {
    r->render_scale = clamp(n, 1, 10);
  } else if (key == "vsync") {
    r->vsync = clamp(n, 0, 3);
  } else if (key == "shadow_resolution") {
    // Rounds down to a supported step: 9 gives 8, 5 gives 4, and 0 or less gives 1.
    r->shadow_resolution = n > 9 ? 10 : n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1;
  } else if (key == "anisotropic_filtering") {
    r->anisotropic_filtering = n > 15 ? 16 : n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 0;
  } else if (key == "msaa") {
    r->msaa = n > 7 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1;
  } else if (key == "positional_audio") {
    r->positional_audio = n >= 0 && n <= 3 ? n : 1;
  } else if (key == "bloom") {
    r->bloom = n == 3 ? 3 : 2;
  } else if (key == "audio_output") {
    r->audio_output = clamp(n, 0, 2);
  } else if (key == "intercept") {
    r->intercept = clamp(n, 0, 2);
  } else if (key == "frame_interpolation") {
    r->frame_interpolation = clamp(n, 0, 3);
  } else if (key == "touch_layout") {
    r->touch_layout = n == 1;
  } else if (key == "touch_autohide") {
    r->touch_autohide = n == 1;
  } else if (key == "touch_opacity") {
    r->touch_opacity = vxm_touch_opacity_value(n);
  } else if (key == "quick_menu_scale") {
    r->quick_menu_scale = vxm_quick_scale_value(n);
  } else {
    // A key that matches no row changes nothing, and as the writer emits only its own keys, the
    // next save drops it.
    for (const BoolKey& b : kBoolKeys) {
      if (key == b.key) r->*b.field = n != 0;
    }
  }
}

// Values that older writers stored differently or that earlier defaults got wrong.
void upgrade(vxm_settings* r, int32_t version) {
  // Steps add up by age. Version 6 resets only touch_layout; anything older also resets
  // positional_audio; versions 1 and 2 then lose render_thread and version 3 loses
  // skip_any_cutscene. A file stamped 3 therefore ends with touch_layout 1, positional_audio 1 and
  // skip_any_cutscene 0, whatever its lines said.
  if (version >= 7) return;
  r->touch_layout = 1;
  if (version == 6) return;
  r->positional_audio = 1;
  if (version == 1 || version == 2) r->render_thread = 0;
  if (version == 3) r->skip_any_cutscene = 0;
}

void line(std::string* out, const char* key, const char* value) {
  *out += key;
  *out += " = ";
  *out += value;
  *out += '\n';
}

// The temporary string lives until the inner call returns, so the pointer stays valid while the
// text is appended.
void line(std::string* out, const char* key, int32_t value) {
  line(out, key, std::to_string(value).c_str());
}

// Fields the menus can reach are mostly written as they are. The range checks on aspect and
// text_language protect the name arrays from a bad index, and the two rounded values cover records
// that were filled in without normalising.
std::string settings_text(const vxm_settings& r) {
  std::string s = "# Vexmoor settings (the settings screen writes this file)\n";
  line(&s, "defaults", kDefaultsVersion);
  line(&s, "aspect", kAspectNames[r.aspect >= 0 && r.aspect <= 4 ? r.aspect : 1]);
  line(&s, "window",
       (std::to_string(r.window_width) + "x" + std::to_string(r.window_height)).c_str());
  line(&s, "fullscreen", r.fullscreen);
  line(&s, "render_scale", r.render_scale);
  line(&s, "vsync", r.vsync);
  line(&s, "show_fps", r.show_fps);
  line(&s, "anisotropic_filtering", r.anisotropic_filtering);
  line(&s, "msaa", r.msaa);
  line(&s, "unlock_all_difficulties", r.unlock_all_difficulties);
  line(&s, "unlock_all_costumes", r.unlock_all_costumes);
  line(&s, "unlock_missions", r.unlock_missions);
  line(&s, "unlock_arcade", r.unlock_arcade);
  line(&s, "unlock_movie_theater", r.unlock_movie_theater);
  line(&s, "movie_ratio", r.movie_ratio == 1 ? "4:3" : "16:9");
  line(&s, "shadow_resolution", r.shadow_resolution);
  line(&s, "bloom", r.bloom);
  line(&s, "detail_under_load", r.detail_under_load);
  line(&s, "render_thread", r.render_thread);
  line(&s, "intercept", r.intercept);
  line(&s, "essence_only_charging", r.essence_only_charging);
  line(&s, "skip_any_cutscene", r.skip_any_cutscene);
  line(&s, "responsive_menus", r.responsive_menus);
  line(&s, "positional_audio", r.positional_audio);
  line(&s, "show_hud", r.show_hud);
  line(&s, "hud_style", r.hud_style);
  line(&s, "hud_aspect", r.hud_aspect);
  line(&s, "cheats_unlocked", r.cheats_unlocked);
  line(&s, "talisman_of_rebirth", r.talisman_of_rebirth);
  line(&s, "bow_crosshair", r.bow_crosshair);
  line(&s, "shuriken_icon", r.shuriken_icon);
  line(&s, "touch_layout", r.touch_layout);
  line(&s, "touch_opacity", vxm_touch_opacity_value(r.touch_opacity));
  line(&s, "touch_autohide", r.touch_autohide);
  line(&s, "text_language",
       kLanguageNames[r.text_language >= 0 && r.text_language <= 2 ? r.text_language : 0]);
  line(&s, "frame_interpolation", r.frame_interpolation);
  line(&s, "audio_output", r.audio_output);
  line(&s, "quick_menu_freeze", r.quick_menu_freeze);
  line(&s, "quick_menu_scale", vxm_quick_scale_value(r.quick_menu_scale));
  line(&s, "skip_intro", r.skip_intro);
  line(&s, "show_settings_at_startup", r.show_settings_at_startup);
  return s;
}

}  // namespace

int32_t vxm_settings_path(char* buffer, int32_t create) {
  return app_config_path(buffer, "settings.ini", create);
}

void vxm_settings_load(vxm_settings* record) {
  *record = kDefaults;
  char path[VXM_CONFIG_PATH_MAX];
  vxm_settings_path(path, 0);
  std::string text;
  // An empty path, from a folder name that is too long, counts as no file, so the defaults stand.
  const bool have = path[0] && app_read_config(path, &text);
  printf("Settings: %s%s\n", path, have ? "" : " (not there yet: the defaults)");
  fflush(stdout);
  if (!have) return;
  vxm_settings r = *record;
  // Zero marks the size as not given. If no valid window line follows, the snap below chooses the
  // lowest height of the list, for example 1280x720 at 16:9.
  r.window_width = 0;
  r.window_height = 0;
  int32_t version = 0;
  std::string key, value;
  app_each_line(text, 255, [&](const std::string& l) {
    if (app_split_line(l, 63, 127, &key, &value)) read_key(&r, key, value, &version);
  });
  *record = r;
  // Runs after all lines, since the version stamp may stand anywhere in the file and the reset
  // values must win over what was read.
  upgrade(record, version);
  // Comes last because it needs the final aspect, and the window line may precede the aspect line.
  // A file with 4:3 and 1920x1080 loads as 1440x1080.
  vxm_settings_snap_size(record);
}

int32_t vxm_settings_save(const vxm_settings* record) {
  char path[VXM_CONFIG_PATH_MAX];
  // Passing 1 has missing folders made before the file is written.
  if (vxm_settings_path(path, 1) != 0) {
    fprintf(stderr, "settings: cannot write settings.ini: the folder name is too long\n");
    return -1;
  }
  return app_write_file(path, settings_text(*record), "settings");
}

int32_t vxm_settings_size_count(int32_t aspect) { return list_of(aspect).count; }

void vxm_settings_size_at(int32_t aspect, int32_t i, int32_t* width, int32_t* height) {
  SizeList l = list_of(aspect);
  bool ok = i >= 0 && i < l.count;
  *width = ok ? l.sizes[i].w : 0;
  *height = ok ? l.sizes[i].h : 0;
}

// Width and height must both match exactly; a size from another aspect's list gives -1 even if its
// height is listed.
int32_t vxm_settings_size_index(const vxm_settings* record) {
  SizeList l = list_of(record->aspect);
  for (int32_t i = 0; i < l.count; i++) {
    if (l.sizes[i].w == record->window_width && l.sizes[i].h == record->window_height) return i;
  }
  return -1;
}

// A listed size stays as it is. Otherwise only the height is compared and the width comes from the
// entry: at 4:3 a height of 900 lies 60 from 960 and 132 from 768, so the result is 1280x960.
void vxm_settings_snap_size(vxm_settings* record) {
  if (vxm_settings_size_index(record) >= 0) return;
  SizeList l = list_of(record->aspect);
  int32_t best = 0;
  int64_t best_diff = INT64_MAX;
  for (int32_t i = 0; i < l.count; i++) {
    // The 64-bit difference cannot overflow, even for extreme heights in the record.
    int64_t d = static_cast<int64_t>(l.sizes[i].h) - record->window_height;
    if (d < 0) d = -d;
    // Strictly less keeps the first of two equal distances: at 16:9 a height of 990 is 90 from
    // both 900 and 1080 and gives 1600x900.
    if (d < best_diff) {
      best_diff = d;
      best = i;
    }
  }
  record->window_width = l.sizes[best].w;
  record->window_height = l.sizes[best].h;
}

double vxm_settings_aspect_ratio(const vxm_settings* record) {
  switch (record->aspect) {
    case 0: return 4.0 / 3.0;
    case 2: return 1.6;
    case 3: break;
    case 4: return 32.0 / 9.0;
    default: return 16.0 / 9.0;
  }
  // 21:9 follows the real window: panels sold as 21:9 range from 2.0 to 2.4.
  int w = 0, h = 0;
  // Without a window extent the stored size stands in, but only when windowed; in either
  // fullscreen mode it says nothing about the screen's shape.
  if (nv2a_window_extent(&w, &h) != 0) {
    if (record->fullscreen != 0) return 64.0 / 27.0;
    w = record->window_width;
    h = record->window_height;
  }
  if (h <= 0) return 64.0 / 27.0;
  double r = static_cast<double>(w) / h;
  // A ratio just outside 2.0..2.4 is pulled to the edge, so 2.405 gives 2.4. One further off is
  // not taken as 21:9: a 1920x1080 window, about 1.78, gives 64/27. A 3440x1440 window keeps its
  // own 2.39.
  if (r < 1.99 || r > 2.412) return 64.0 / 27.0;
  return r < 2.0 ? 2.0 : (r > 2.4 ? 2.4 : r);
}

int32_t vxm_touch_opacity_value(int32_t v) {
  // Rounds to the nearest ten, halves upwards: 44 gives 40 and 45 gives 50. The sum is 64-bit so
  // that adding 5 to the largest input cannot overflow.
  int64_t t = (static_cast<int64_t>(v) + 5) / 10 * 10;
  return t < 40 ? 30 : (t > 100 ? 100 : static_cast<int32_t>(t));
}

int32_t vxm_quick_scale_value(int32_t v) {
  // Anything outside 1..150 means off, so 151 gives 0 and not 150.
  if (v < 1 || v > 150) return 0;
  // Rounds to the nearest 25: 37 gives 25 and 38 gives 50. Values 1 to 12 would round to 0, which
  // means off, and are lifted to 25.
  int32_t t = (v + 12) / 25 * 25;
  return t < 25 ? 25 : t;
}

int32_t vxm_quick_scale_step(int32_t v, int32_t direction) {
  // Rounding first puts v on the cycle, so the steps below cannot leave it: 30 counts as 25 and
  // steps down to 0.
  v = vxm_quick_scale_value(v);
  if (direction >= 0) return v == 0 ? 150 : v - 25;
  return v == 150 ? 0 : v + 25;
}

const char* vxm_vsync_name(int32_t v) {
  switch (v) {
    case 1: return "Mailbox";
    case 2: return "Adaptive";
    case 3: return "FIFO";
    default: return "Off";
  }
}

int32_t vxm_vsync_step(int32_t v, int32_t direction) {
  static constexpr int32_t kOrder[] = {0, 1, 3, 2};
  // An unknown value is treated as the last place, so a forward step from it starts again at 0.
  int32_t place = 3;
  for (int32_t i = 0; i < 4; i++) {
    if (kOrder[i] == v) place = i;
  }
  // Adding 3 modulo 4 is one step back without a negative index: from 0, place 0 becomes 3 and
  // gives 2. Direction 0 counts as forward here.
  return kOrder[(place + (direction >= 0 ? 1 : 3)) % 4];
}

int32_t vxm_positional_step(int32_t v, int32_t direction) {
  static constexpr int32_t kOrder[] = {1, 3, 2, 0};
  // An unknown value is treated as 1, the first place, so stepping forward from it gives 3.
  int32_t place = 0;
  for (int32_t i = 0; i < 4; i++) {
    if (kOrder[i] == v) place = i;
  }
  // Direction 0 steps back here, unlike in vxm_vsync_step: from 1 it gives 0.
  return kOrder[(place + (direction > 0 ? 1 : 3)) % 4];
}

// Switches between the two values the record may hold; anything other than 3 becomes 3.
int32_t vxm_glow_step(int32_t v) { return v == 3 ? 2 : 3; }
