// Runs a program as a child with standard input from /dev/null and collects its output.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `arguments`; a child still running after `timeout_seconds` is killed.
ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      int timeout_seconds = 60);
