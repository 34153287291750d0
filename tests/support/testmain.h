#pragma once

#include <QApplication>
#include <QtTest>
#include <clocale>

#include "deadline.h"

// A test main that also pins the number format to the C locale, as the
// program's main() does.
#define TAVRO_TEST_MAIN(TestObject)                                                                \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QApplication app(argc, argv);                                                              \
        std::setlocale(LC_NUMERIC, "C");                                                           \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
