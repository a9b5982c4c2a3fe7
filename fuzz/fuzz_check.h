#pragma once

#include <cstdio>
#include <cstdlib>

// A property every input must keep. Unlike assert it holds in every build
// type, and it aborts so that libFuzzer records the input as a crash.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)
