#pragma once

// A piece of a test run in a forked child that is killed with SIGKILL part-way through, for state on
// disk that must hold whatever instant the process dies at. Fork only while the test process runs no
// other thread: the child starts its own.

#include <cstddef>
#include <functional>

namespace pimlet::test {

// Runs `work` in a forked child; `work` calls its argument after each step it has completed and is not
// expected to return. The parent kills the child once `steps` steps are done (the kill lands wherever
// the child and its threads have got to), reaps it and returns the steps it saw: fewer when the child
// ended or died first. A child whose work returns or throws leaves through _exit, so nothing of the
// parent's test run runs twice.
std::size_t run_until_killed(const std::function<void(const std::function<void()>& step_done)>& work,
                             std::size_t steps);

}  // namespace pimlet::test
