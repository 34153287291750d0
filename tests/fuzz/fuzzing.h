#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// What every fuzz target shares. A target is a function of the input as a
// reply body:
//
//   TAVRO_FUZZ(reply)
//   {
//       const ControlWindowReply r = readControlWindow(reply);
//       FUZZ_CHECK(...what the reader promises...);
//   }
//
// The body is the fuzzer's own buffer, neither copied nor terminated, so the
// address sanitizer stops a reader that looks even one byte past its end.
// Leak detection stays on: a reader keeps nothing beyond its result, so any
// memory an input leaves behind is a fault.

// A promise of the reader that the input broke: libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#define TAVRO_FUZZ(reply)                                                                          \
    static void fuzzOne(const QByteArray &reply);                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)              \
    {                                                                                              \
        fuzzOne(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));   \
        return 0;                                                                                  \
    }                                                                                              \
    static void fuzzOne(const QByteArray &reply)
