// Hooks that stop the threads drawing through the Vulkan driver before the
// process's exit destructors run. The driver's, its compiler's and the
// validation layer's statics are destroyed by those destructors, and a
// static first used late is destroyed before any handler registered earlier
// with atexit; so a planned exit runs the hooks before it calls exit(), and
// atexit runs them otherwise.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Adds a hook; hooks run in the reverse order of adding (a user of another
// part's threads adds its hook after that part's).
void vxm_exit_hook_add(void (*hook)(void));
// Runs the hooks once: later calls (the atexit one after a planned exit,
// another thread's exit) return at once.
void vxm_exit_hooks_run(void);

#ifdef __cplusplus
}
#endif
