// The shell's side of the Direct3D interception's table of upward calls.
#include "app/crash.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/ui.h"
#include "d3d/front/d3d_front.h"
#include "nv2a/device/nv2a.h"

void vxm_install_shell_hooks(void) {
  gpu::ShellHooks hooks{};
  hooks.pc_setting = vxm_pc_setting;
  hooks.pc_set_setting = vxm_pc_set_setting;
  hooks.renderer_fatal = vxm_renderer_fatal;
  hooks.trace_request = &vxm_trace_request;
  hooks.gpu_model = &g_vxm_gpu_model;
  hooks.host_presents = &nv2a_host_presents;
  gpu::InstallHooks(hooks);
}
