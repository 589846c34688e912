#ifndef HALVO_TOOLS_PROGRAM_RUN_H
#define HALVO_TOOLS_PROGRAM_RUN_H

// For the programs' tests: runs a command line through the shell and collects what it prints.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace halvo::tools {

struct ProgramRun {
    int status;          // exit code, or -1 when the program did not exit normally
    std::string output;  // stdout and stderr
};

inline ProgramRun run_program(const std::string &program, const std::string &arguments) {
    const std::string command = program + " " + arguments + " 2>&1";
    ProgramRun r{-1, {}};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace halvo::tools

#endif
