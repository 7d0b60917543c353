#pragma once

#include "app/run_app.h"

namespace pimlet::win {

// The whole process: prepares it, resolves its folders, then the bundle check, the hand-over to the
// running instance, or the start-up worker. Returns the exit code.
int run_program(int argc, char** argv, const RunAppHooks& hooks);

}  // namespace pimlet::win
