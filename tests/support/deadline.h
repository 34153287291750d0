#pragma once

#include <QtTest>

// How long a test waits for something that must happen: so long that only a
// failing run reaches it, also while every core is busy with other work and
// under the sanitizers. A wait for something that must not happen names its
// own short time instead.
constexpr int kDeadlineMs = 30000;

// Qt's own QTRY_ waits give up after 5 s, which a busy machine can take.
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, kDeadlineMs)
#define QTRY_VERIFY2(expr, messageExpression)                                                      \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, kDeadlineMs)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, kDeadlineMs)
