#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pimlet::test {

struct ChildResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs this test program again as a child with extra arguments and environment changes
// (variables in unset_env are removed), for behaviour that is fixed once per process.
ChildResult run_self(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& set_env,
                     const std::vector<std::string>& unset_env = {});

// True inside such a child, so a test body meant only for the child can tell.
bool in_child();

}  // namespace pimlet::test
