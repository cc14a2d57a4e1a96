// `__fake-agent`: the deleting program the benchmark starts and measures. It
// stands for an AI agent that wipes a folder, in one of three ways.
#pragma once

#include <string>

#include "base/error.h"

namespace quellmark {

// Deletes what is in `dir` by `method`, matched exactly:
//   "rm"   one rm -rf process removes the folder and everything in it;
//   "find" find runs one rm per regular file; the folders stay;
//   "loop" delete_tree_contents in this process; the folder itself stays.
// The exit status of rm or find is not looked at; not being able to start them
// is an error, and so is any other method word.
Result<void> run_fake_agent(const std::string& dir, const std::string& method);

// `dir` as an operand of rm or find: a relative folder whose name begins with
// "-" would be read as options (find even takes it for its expression), so it
// is given as "./" followed by the name.
std::string folder_operand(const std::string& dir);

}  // namespace quellmark
