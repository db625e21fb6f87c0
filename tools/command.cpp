/*
 * Prints a command's refusal as "tarn: MESSAGE" on standard error and returns the status it was
 * given.
 */
#include "command.h"

#include <cstdio>

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "tarn: %s\n", message.c_str());
    return status;
}
