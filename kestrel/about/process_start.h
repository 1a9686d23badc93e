// SPDX-License-Identifier: MIT
// Starting other programs without a shell: every argument passes as it is, nothing is re-parsed.
#pragma once

#include <string>
#include <vector>

// Starts strProgram (searched on PATH when it holds no "/") with the argument vector argv,
// argv[0] included, and does not wait for it; a thread of its own reaps it when it ends, so no
// zombie stays behind. False when it could not be started.
bool StartDetached(const std::string& strProgram, const std::vector<std::string>& argv);

// Runs strProgram with the argument vector argv, feeds it strInput on its standard input, and
// waits for it to end. The program's exit status, or -1 when it could not be started or did not
// exit normally.
int RunWithInput(const std::string& strProgram, const std::vector<std::string>& argv,
                 const std::string& strInput);
