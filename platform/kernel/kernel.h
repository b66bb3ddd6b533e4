// What kernel-mode code of the suite sees of the platform's kernel core. Drivers include this file
// (and the I/O, USB and other areas' headers as they need them), never anything under platform/sim.
#pragma once

#include "platform/kernel/debug_print.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"
