// The console kernel replacement: the guest address space and the kernel
// services behind the executable's imports.
#pragma once

#include "kernel/memory.h"
#include "kernel/debug_watch.h"
#include "kernel/kernel_calls.h"
#include "kernel/paths.h"
#include "kernel/dispatcher.h"
#include "kernel/services.h"
