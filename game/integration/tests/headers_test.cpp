// Every library's public header in one translation unit: two declarations of
// one C-linkage name that differ (a stand-in or a caller's own extern against
// the defining library's header) fail to compile here.
#include "app/controls.h"
#include "app/crash.h"
#include "app/fiber.h"
#include "app/install/install.h"
#include "app/launch.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/ui.h"
#include "d3d/front/d3d_front.h"
#include "d3d/front/dsound/d3d_dsound.h"
#include "d3d/shaders/d3d_shaders.h"
#include "devices/audio/audio.h"
#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/prompts/prompts.h"
#include "kernel/kernel.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "kernel/services.h"
#include "nv2a/device/nv2a.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"
#include "runtime/win32_except.h"
#include "runtime/win32_thread.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// The shell table takes the shell's own functions as they are declared.
TEST(Headers, ShellTableTakesTheShellsForms) {
  static_assert(std::is_same_v<decltype(vxm_shell::glow_step), decltype(&vxm_glow_step)>);
  static_assert(std::is_same_v<decltype(vxm_shell::karma_window_press), decltype(&vxm_karma_window_press)>);
  static_assert(std::is_same_v<decltype(vxm_shell::pause_tab_key), decltype(&vxm_pause_tab_key)>);
  static_assert(std::is_same_v<decltype(vxm_shell::pos_request), decltype(&vxm_pos_request)>);
  static_assert(std::is_same_v<decltype(gpu::ShellHooks::frame_tick), decltype(&vxm_frame_tick)>);
  static_assert(std::is_same_v<decltype(gpu::ShellHooks::frame_draws), decltype(&vxm_frame_draws)>);
  SUCCEED();
}

}  // namespace
