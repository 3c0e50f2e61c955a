// Runs a program of the build as a person would, with its standard output and
// standard error captured, and waits for it with a bound.
#pragma once

#include <string>
#include <vector>

namespace netrill_test {

struct ProgramResult {
    int exitStatus = -1;  // -1: did not exit normally (signal, or killed at the bound)
    std::string out;
    std::string err;
};

// `environment` entries ("NAME=value") are added to this process's environment.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {}, int timeoutMs = 60000);

}  // namespace netrill_test
