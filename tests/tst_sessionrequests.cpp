// The control window's texts: request parameters, field texts, the countdown,
// focus-stack positions and job counts, and the C number format behind them.
#include "commalocale.h"
#include "net/cnumbers.h"
#include "session/sessionreplies.h"
#include "session/sessionrequests.h"
#include "testmain.h"
#include "viewtesting.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

class TestSessionRequests : public QObject
{
    Q_OBJECT

private slots:
    void fixedIsPrintf_data();
    void fixedIsPrintf();
    void fixedMatchesPrintfOnRandomValues();
    void decimalReadsOnlyADecimalNumber_data();
    void decimalReadsOnlyADecimalNumber();
    void decimalMatchesAPatternOnRandomTexts();
    void moveParameters_data();
    void moveParameters();
    void fieldTexts_data();
    void fieldTexts();
    void countdown_data();
    void countdown();
    void stackPositions_data();
    void stackPositions();
    void zMoveAndInsetTexts();
    void sampleCount_data();
    void sampleCount();
    void sampleCountMatchesCountingOnRandomRegions();
    void unusableCorners_data();
    void unusableCorners();
    void jobParameters();
    void numbersKeepThePointUnderACommaLocale();
};

// ---------------------------------------------------------------------------
// C numbers

void TestSessionRequests::fixedIsPrintf_data()
{
    // The expected texts are exactly what C `printf` "%.*f" writes. The exact binary value is
    // rounded, ties going to even: 0.125 is exact and gives "0.12", and 0.375 gives "0.38". The
    // sign of minus zero is kept. `12.3456f` widened to double carries the float's error, so times
    // 10000 it prints 123456.0013.
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("expected");
    QTest::newRow("tie 0.5 to even") << 0.5 << 0 << "0";
    QTest::newRow("tie 1.5 to even") << 1.5 << 0 << "2";
    QTest::newRow("tie 2.5 to even") << 2.5 << 0 << "2";
    QTest::newRow("0.125 is exact, tie to even") << 0.125 << 2 << "0.12";
    QTest::newRow("0.375 is exact, tie to even") << 0.375 << 2 << "0.38";
    QTest::newRow("minus zero") << -0.0 << 0 << "-0";
    QTest::newRow("small negative rounds to -0") << -0.4 << 0 << "-0";
    QTest::newRow("negative three decimals") << -0.0004 << 3 << "-0.000";
    QTest::newRow("12.3456 float times 10000") << double(12.3456f) * 10000 << 4 << "123456.0013";
    QTest::newRow("six decimals") << 500.0 << 6 << "500.000000";
    QTest::newRow("large") << 1e20 << 2 << "100000000000000000000.00";
    // DBL_MAX prints 309 digits with no decimals, so a 400-byte buffer holds it; the expected text
    // is made by `snprintf` itself.
    char max[400];
    std::snprintf(max, sizeof max, "%.0f", DBL_MAX);
    QTest::newRow("max double, every digit") << DBL_MAX << 0 << QString::fromLatin1(max);
    // `printf` writes "inf" whatever the number of decimals.
    QTest::newRow("infinity") << HUGE_VAL << 3 << "inf";
    QTest::newRow("minus infinity") << -HUGE_VAL << 3 << "-inf";
}

void TestSessionRequests::fixedIsPrintf()
{
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QString, expected);
    char printed[400];
    // Each row is first checked against the C library, so a wrong expected text fails here before
    // `cFixed` is judged.
    std::snprintf(printed, sizeof printed, "%.*f", decimals, value);
    QCOMPARE(QString::fromLatin1(printed), expected);
    QCOMPARE(cFixed(value, decimals), expected);
}

void TestSessionRequests::fixedMatchesPrintfOnRandomValues()
{
    QRandomGenerator random(20261214);
    char printed[400];
    for (int i = 0; i < 20000; ++i) {
        // Values of every magnitude the client meets, many with ties near the
        // last decimal (multiples of 1/8 and 1/1024).
        double value;
        switch (i % 4) {
        case 0:
            // A value in (-0.5, 0.5) scaled by a power of ten from 1e-6 to 1e11, covering tiny and
            // very large magnitudes.
            value = (random.generateDouble() - 0.5) * std::pow(10.0, random.bounded(-6, 12));
            break;
        case 1:
            // Multiples of 1/8 up to 1e6 in size are exact in binary and produce true ties at one
            // and two decimals.
            value = double(qint64(random.bounded(-8000000, 8000000))) / 8;
            break;
        case 2:
            // Multiples of 1/1024 produce exact ties further down, up to the sixth decimal.
            value = double(qint64(random.bounded(-1000000, 1000000))) / 1024;
            break;
        default:
            // Float-rounded values times 10000, like the 12.3456f case, where the float's error
            // shows in the decimals.
            value = double(float((random.generateDouble() - 0.5) * 160)) * 10000;
            break;
        }
        // Zero to six decimals.
        const int decimals = random.bounded(0, 7);
        std::snprintf(printed, sizeof printed, "%.*f", decimals, value);
        QCOMPARE(cFixed(value, decimals), QString::fromLatin1(printed));
    }
}

// `cDecimal` reads a leading decimal number after ASCII white space and stops at the first
// character that cannot continue it. It takes an exponent only when digits follow the 'e'. Results
// that are not finite become 0, as does text with no number. Hexadecimal forms yield only the "0"
// before the 'x', and infinities and NaNs give 0.
void TestSessionRequests::decimalReadsOnlyADecimalNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::newRow("plain") << "12.5" << 12.5;
    QTest::newRow("white space and a unit") << " \t\n12.5mm" << 12.5;
    QTest::newRow("sign and no digit before the point") << "-.5" << -0.5;
    QTest::newRow("plus sign") << "+3" << 3.0;
    QTest::newRow("point without fraction") << "7." << 7.0;
    QTest::newRow("exponent") << "1e5" << 100000.0;
    QTest::newRow("exponent with sign") << "2.5E-1" << 0.25;
    QTest::newRow("exponent after a bare point") << "1.e2" << 100.0;
    QTest::newRow("exponent without digits is not taken") << "2e" << 2.0;
    QTest::newRow("signed exponent without digits is not taken") << "2e+x" << 2.0;
    QTest::newRow("comma ends the number") << "12,5" << 12.0;
    QTest::newRow("leading zeros") << "0007.25" << 7.25;
    QTest::newRow("hexadecimal reads its 0") << "0x10" << 0.0;
    QTest::newRow("hexadecimal float reads its 0") << "0x1p4" << 0.0;
    QTest::newRow("negative hexadecimal") << "-0x10" << 0.0;
    QTest::newRow("inf") << "inf" << 0.0;
    QTest::newRow("minus infinity") << "-INFINITY" << 0.0;
    QTest::newRow("nan") << "nan" << 0.0;
    QTest::newRow("nan with payload") << "NAN(12)" << 0.0;
    QTest::newRow("too large to be finite") << "1e400" << 0.0;
    QTest::newRow("too large, negative") << "-1e400" << 0.0;
    QTest::newRow("too small becomes 0") << "1e-400" << 0.0;
    QTest::newRow("largest double") << "1.7976931348623157e308" << DBL_MAX;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("white space only") << "  \t" << 0.0;
    QTest::newRow("point only") << "." << 0.0;
    QTest::newRow("sign only") << "-" << 0.0;
    // After the first sign, a second sign cannot start a number, so nothing is read.
    QTest::newRow("two signs") << "+-1" << 0.0;
    QTest::newRow("no-break space is no white space") << QStringLiteral("\u00a012") << 0.0;
    QTest::newRow("digits beyond ASCII are no digits")
        << QStringLiteral("\u0661\u0662 \uff13") << 0.0;
    // The euro sign lies beyond Latin-1 and ends the number after "4".
    QTest::newRow("a character beyond Latin-1 ends the number")
        << QStringLiteral("4\u20ac5") << 4.0;
    QTest::newRow("a zero character ends the number")
        << QStringLiteral("1") + QChar(0) + QStringLiteral("2") << 1.0;
}

void TestSessionRequests::decimalReadsOnlyADecimalNumber()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QCOMPARE(cDecimal(text), expected);
}

void TestSessionRequests::decimalMatchesAPatternOnRandomTexts()
{
    // The reader against the pattern of a decimal number, read by strtod and
    // 0 when not finite, on texts built from number-like pieces, hexadecimal,
    // infinities and NaNs among them.
    static const char *const pieces[] = {" ",  "\t",    "+",   "-",  "1",   "25",  ".",  "e",
                                         "E",  "x",     "0x1", "p3", "inf", "nan", "e5", "E-2",
                                         "e+", "9e999", "ab",  ",",  "07",  "\n",  "0"};
    // The shape of a decimal number: C white space, an optional sign, then digits with an optional
    // point and fraction, or a point with digits, then an optional exponent that has digits.
    static const QRegularExpression decimal(
        QStringLiteral("^[ \\t\\n\\v\\f\\r]*[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?"));
    QRandomGenerator random(4103);
    for (int i = 0; i < 20000; ++i) {
        QByteArray text;
        const int n = random.bounded(0, 10);
        for (int k = 0; k < n; ++k)
            text += pieces[random.bounded(int(std::size(pieces)))];
        const QRegularExpressionMatch match = decimal.match(QString::fromLatin1(text));
        double want = 0;
        if (match.hasMatch()) {
            // `strtod` reads only the matched text, so hexadecimal, "inf" and "nan" can never
            // reach it.
            want = std::strtod(match.captured().toLatin1().constData(), nullptr);
            // "9e999" matches the pattern but overflows to infinity, which `cDecimal` reports as
            // 0.
            if (!std::isfinite(want))
                want = 0;
        }
        const double got = cDecimal(QString::fromLatin1(text));
        QVERIFY2(got == want, text.constData());
    }
}

// ---------------------------------------------------------------------------
// Moves and fields

void TestSessionRequests::moveParameters_data()
{
    // The rows show each field read with `cDecimal` and narrowed to float. x and y are then scaled
    // by 10000 and z by 10, and each is printed with no decimals. "-1.26" gives z = -12.6, printed
    // -13. "0.05" as a float is slightly above 0.05, so z = 0.500000007 rounds to 1, where the
    // double 0.5 tie would print 0. Values a float cannot hold become 0.
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QString>("z");
    QTest::addColumn<QString>("expected");
    QTest::newRow("12.5 / 30 / 1500") << "12.5"
                                      << "30"
                                      << "1500"
                                      << "f=m&x=125000&y=300000&z=15000";
    QTest::newRow("unit and junk") << "7.25mm"
                                   << "abc"
                                   << ""
                                   << "f=m&x=72500&y=0&z=0";
    QTest::newRow("negative and rounding") << "-0.00004"
                                           << "0.00006"
                                           << "-1.26"
                                           << "f=m&x=-0&y=1&z=-13";
    QTest::newRow("float narrowing") << "12.3456"
                                     << "0.1"
                                     << "0.05"
                                     << "f=m&x=123456&y=1000&z=1";
    QTest::newRow("hexadecimal, infinity and NaN are no numbers") << "0x10"
                                                                  << "inf"
                                                                  << "nan"
                                                                  << "f=m&x=0&y=0&z=0";
    QTest::newRow("beyond a double and beyond a float") << "1e400"
                                                        << "1e39"
                                                        << "-3.5e38"
                                                        << "f=m&x=0&y=0&z=0";
    // 3.4028234e38 is the largest float; times 10000 it is printed with every digit. y = -1e5
    // becomes -1000000000 and z = 1e5 becomes 1000000.
    QTest::newRow("largest float") << "3.4028234e38"
                                   << "-1e5"
                                   << "1e5"
                                   << "f=m&x=3402823466385288598117041834845169254400000&y="
                                      "-1000000000&z=1000000";
}

void TestSessionRequests::moveParameters()
{
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QString, z);
    QFETCH(QString, expected);
    QCOMPARE(::moveParameters(x, y, z), expected);
}

// Current texts divide x and y by 10000 with three decimals and z by 10 with none: 125004 gives
// "12.500", and z 15004 gives "1500". Destination texts use four decimals throughout. In the last
// three rows (z of 0, 0.00001 and -3) the z destination is left empty.
void TestSessionRequests::fieldTexts_data()
{
    QTest::addColumn<CoordinateTriple>("position");
    QTest::addColumn<QString>("current");     // x|y|z of the position
    QTest::addColumn<QString>("destination"); // x|y|z of a picked destination
    QTest::newRow("arrived") << triple(125000, 300000, 15000) << "12.500|30.000|1500"
                             << "12.5000|30.0000|1500.0000";
    QTest::newRow("a few tenths off") << triple(125004, 300000, 15004) << "12.500|30.000|1500"
                                      << "12.5004|30.0000|1500.4000";
    QTest::newRow("pick keeps Z") << triple(125000, 300000, 0) << "12.500|30.000|0"
                                  << "12.5000|30.0000|";
    QTest::newRow("z at the threshold keeps Z") << triple(1, 2, 0.00001f) << "0.000|0.000|0"
                                                << "0.0001|0.0002|";
    QTest::newRow("negative") << triple(-5, -15000, -3) << "-0.001|-1.500|-0"
                              << "-0.0005|-1.5000|";
}

void TestSessionRequests::fieldTexts()
{
    QFETCH(CoordinateTriple, position);
    QFETCH(QString, current);
    QFETCH(QString, destination);
    const FieldTexts c = positionFieldTexts(position);
    QCOMPARE(QStringList({c.x, c.y, c.z}).join('|'), current);
    const FieldTexts d = destinationFieldTexts(position);
    QCOMPARE(QStringList({d.x, d.y, d.z}).join('|'), destination);
}

// Minutes and seconds, each at least two digits, with no cap on minutes. INT_MAX is 2147483647,
// which is 35791394 minutes and 7 seconds. Zero and anything below it show "00:00".
void TestSessionRequests::countdown_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("expected");
    QTest::newRow("89") << 89 << "01:29";
    QTest::newRow("44") << 44 << "00:44";
    QTest::newRow("100 minutes") << 6000 << "100:00";
    QTest::newRow("one second") << 1 << "00:01";
    QTest::newRow("run out") << 0 << "00:00";
    QTest::newRow("below zero") << -6 << "00:00";
    QTest::newRow("int min") << INT_MIN << "00:00";
    QTest::newRow("int max") << INT_MAX << "35791394:07";
}

void TestSessionRequests::countdown()
{
    QFETCH(int, seconds);
    QFETCH(QString, expected);
    QCOMPARE(countdownText(seconds), expected);
}

// ---------------------------------------------------------------------------
// Focus stacks

void TestSessionRequests::stackPositions_data()
{
    // The expected strings fix the numbers. `focusStep` gives 130 for 15 frames over 200, 200 for
    // 10 over 200, and 0 for 3 over 2. The first image lies 8 steps below `startZ` for 15 frames
    // (1200 - 8 * 130 = 160) and 5 steps below for 10 frames.
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("interval");
    QTest::addColumn<double>("startZ");
    QTest::addColumn<QString>("expected"); // z of each image while in range, then "end"
    QTest::newRow("15 over 200 around 1200")
        << 15 << 200 << 1200.0
        << "160 290 420 550 680 810 940 1070 1200 1330 1460 1590 1720 1850 1980";
    // The first image would be 500 - 1040 = -540, outside the stage range, so the stack ends at
    // once.
    QTest::newRow("500 starts below the slide") << 15 << 200 << 500.0 << "end";
    // From 28460 the twelfth image is 29890, and the next, 30020, is out of range.
    QTest::newRow("29500 leaves the range at image 12")
        << 15 << 200 << 29500.0
        << "28460 28590 28720 28850 28980 29110 29240 29370 29500 29630 29760 29890 end";
    QTest::newRow("3 over 2 has no step") << 3 << 2 << 1200.0 << "1200 1200 1200";
    QTest::newRow("10 over 200") << 10 << 200 << 5000.0
                                 << "4000 4200 4400 4600 4800 5000 5200 5400 5600 5800";
}

void TestSessionRequests::stackPositions()
{
    QFETCH(int, frames);
    QFETCH(int, interval);
    QFETCH(double, startZ);
    QFETCH(QString, expected);
    QStringList zs;
    const double step = focusStep(interval, frames);
    // `left` counts down from `frames` to 1; the first z out of range ends the list with "end".
    for (int left = frames; left > 0; --left) {
        const double z = nextStackZ(frames, step, startZ, left);
        if (!zInStageRange(z)) {
            zs << QStringLiteral("end");
            break;
        }
        zs << QString::number(z);
    }
    QCOMPARE(zs.join(' '), expected);
}

void TestSessionRequests::zMoveAndInsetTexts()
{
    // z moves carry b=y and print each value with six decimals, so 1e-7 prints as 0.000000.
    QCOMPARE(zMoveParameters(500, 700, 160),
             QStringLiteral("f=m&b=y&x=500.000000&y=700.000000&z=160.000000"));
    QCOMPARE(zMoveParameters(double(125000.5f), -0.25, 1e-7),
             QStringLiteral("f=m&b=y&x=125000.500000&y=-0.250000&z=0.000000"));
    // The inset address is the given address with x, y and inset=1 appended.
    QCOMPARE(
        insetAddress(QStringLiteral("http://h/cgi-bin/rcgate?l=a&s=b&f=p&ps=2"), QPoint(236, 170)),
        QStringLiteral("http://h/cgi-bin/rcgate?l=a&s=b&f=p&ps=2&x=236&y=170&inset=1"));
    QCOMPARE(frameParameters(4), QStringLiteral("f=p&ps=4"));
}

// ---------------------------------------------------------------------------
// Acquisition jobs

void TestSessionRequests::sampleCount_data()
{
    // Each axis counts grid positions from the first corner, truncated to a whole number of
    // 1/10000 units, in steps of 10000 / density, while below the second corner. The count is the
    // product of both axes. At density 4 the step is 2500: x spans 25000 (10 positions) and y
    // spans 10000 (4 positions), giving 40.
    QTest::addColumn<CoordinateTriple>("corner1");
    QTest::addColumn<CoordinateTriple>("corner2");
    QTest::addColumn<int>("density");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("10x4 at density 4") << triple(10, 20) << triple(12.5f, 21) << 4 << qint64(40);
    QTest::newRow("1 mm square at 1") << triple(5, 5) << triple(6, 6) << 1 << qint64(1);
    // At density 3 the step is 3333 by integer division, so 10000 units hold 4 positions per axis,
    // 16 in all.
    QTest::newRow("1 mm square at 3") << triple(5, 5) << triple(6, 6) << 3 << qint64(16);
    QTest::newRow("1 mm square at 10") << triple(5, 5) << triple(6, 6) << 10 << qint64(100);
    QTest::newRow("only corner 2 set") << triple(0, 0) << triple(1, 1) << 1 << qint64(1);
    QTest::newRow("equal whole corners") << triple(10, 20) << triple(10, 20) << 1 << qint64(0);
    // 12.3456f times 10000 is 123456.0013, which truncates to 123456 and lies below the second
    // corner, so one position is counted.
    QTest::newRow("equal corners 12.3456")
        << triple(12.3456f, 12.3456f) << triple(12.3456f, 12.3456f) << 1 << qint64(1);
    QTest::newRow("corner 2 before corner 1") << triple(10, 10) << triple(5, 5) << 1 << qint64(0);
    QTest::newRow("no corners") << triple(0, 0) << triple(0, 0) << 1 << qint64(0);
    QTest::newRow("negative start") << triple(-1, -1) << triple(0, 0) << 2 << qint64(4);
    // About 4294966 positions per axis at step 1000; their product needs more than 32 bits.
    QTest::newRow("whole range at 10 needs 64 bits")
        << triple(-214748.3f, -214748.3f) << triple(214748.3f, 214748.3f) << 10
        << qint64(4294966) * qint64(4294966);
    QTest::newRow("density 0 counts nothing") << triple(5, 5) << triple(6, 6) << 0 << qint64(0);
    // 300000 times 10000 exceeds the int range, so the corner is rejected and nothing is counted.
    QTest::newRow("corner beyond 32 bits counts nothing")
        << triple(0, 0) << triple(300000, 1) << 1 << qint64(0);
}

void TestSessionRequests::sampleCount()
{
    QFETCH(CoordinateTriple, corner1);
    QFETCH(CoordinateTriple, corner2);
    QFETCH(int, density);
    QFETCH(qint64, expected);
    QCOMPARE(samplePointCount(corner1, corner2, density), expected);
}

void TestSessionRequests::sampleCountMatchesCountingOnRandomRegions()
{
    // The closed form against counting position by position, on regions small
    // enough to count, with corners that lie on and between grid positions.
    QRandomGenerator random(4106);
    for (int i = 0; i < 3000; ++i) {
        const int density = random.bounded(1, 11);
        // Integer division, as in the reader; density 3 gives 3333.
        const int pitch = 10000 / density;
        auto coordinate = [&] {
            if (random.bounded(2))
                return float(random.bounded(-200, 200) * pitch) / 10000.0f;
            // Corners anywhere in (-20, 20) test rounding between grid positions.
            return float(random.generateDouble() * 40 - 20);
        };
        const CoordinateTriple c1 = triple(coordinate(), coordinate());
        const CoordinateTriple c2 = triple(coordinate(), coordinate());
        auto counted = [pitch](float from, float to) {
            // Truncated toward zero, which is how the closed form places its first position.
            const double start = std::trunc(double(from) * 10000);
            qint64 n = 0;
            for (double v = start; v < double(to) * 10000; v += pitch)
                ++n;
            return n;
        };
        QCOMPARE(samplePointCount(c1, c2, density), counted(c1.x, c2.x) * counted(c1.y, c2.y));
    }
}

void TestSessionRequests::unusableCorners_data()
{
    QTest::addColumn<CoordinateTriple>("corner");
    QTest::addColumn<bool>("usable");
    // A corner is usable when both coordinates times 10000 fit a 32-bit int and are finite:
    // 214748.3 gives about 2147483000, while 214749 gives 2147490000, beyond INT_MAX.
    QTest::newRow("ordinary") << triple(12.5f, 30) << true;
    QTest::newRow("largest that fits") << triple(214748.3f, -214748.3f) << true;
    QTest::newRow("beyond 32 bits") << triple(214749, 0) << false;
    QTest::newRow("below 32 bits") << triple(0, -214749) << false;
    QTest::newRow("infinite") << triple(INFINITY, 0) << false;
    QTest::newRow("not a number") << triple(0, NAN) << false;
}

void TestSessionRequests::unusableCorners()
{
    QFETCH(CoordinateTriple, corner);
    QFETCH(bool, usable);
    QCOMPARE(cornerIsUsable(corner), usable);
}

void TestSessionRequests::jobParameters()
{
    // The density goes in as ld, and the corners times 10000 are printed with four decimals as
    // tlx, tly, brx and bry. The name is percent-encoded, so blanks become %20 and '&' becomes
    // %26.
    QCOMPARE(::jobParameters(4, triple(10, 20), triple(12.5f, 21), QStringLiteral("run1")),
             QStringLiteral(
                 "&ld=4&tlx=100000.0000&tly=200000.0000&brx=125000.0000&bry=210000.0000&n=run1"));
    QCOMPARE(::jobParameters(10, triple(12.3456f, 0), triple(13, 1), QStringLiteral(" a b&c ")),
             QStringLiteral("&ld=10&tlx=123456.0013&tly=0.0000&brx=130000.0000&bry=10000.0000"
                            "&n=%20a%20b%26c%20"));
}

// ---------------------------------------------------------------------------

void TestSessionRequests::numbersKeepThePointUnderACommaLocale()
{
    const CommaLocale comma;
    // The test cannot run without a C library locale that writes a decimal comma.
    if (comma.name().isEmpty())
        QSKIP("No C library locale with a decimal comma could be had here");
    // Copied, since the string `setlocale` returns may be overwritten by its next call; the copy
    // restores the locale afterwards.
    const QByteArray saved = std::setlocale(LC_NUMERIC, nullptr);
    QVERIFY(std::setlocale(LC_NUMERIC, comma.name().constData()));
    char probe[16];
    // A probe with plain `snprintf` proves that the locale really changed the C number format.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    const QString localPrintf = QString::fromLatin1(probe);

    // Every call runs under the comma locale, and its result is only kept here.
    const QString move =
        ::moveParameters(QStringLiteral("12.5"), QStringLiteral("30.25"), QStringLiteral("1500.5"));
    const double decimal = cDecimal(QStringLiteral(" 2.5e1mm"));
    const double commaEnds = cDecimal(QStringLiteral("12,5"));
    const FieldTexts fields = positionFieldTexts(triple(125004, 300000, 15004));
    const QString zMove = zMoveParameters(500.5, 700, 160);
    const PositionReply reply =
        readPositionReply("+OK 125000.5 300000.25 15000.75", CoordinateTriple());
    const SystemInfoReply info = readSystemInfo("0.65 0.7\ntext", 0, 0);

    // The locale is restored before any comparison, because a failing `QCOMPARE` returns at once
    // and would otherwise leave the comma locale in place.
    std::setlocale(LC_NUMERIC, saved.constData());

    QCOMPARE(localPrintf, QStringLiteral("1,5")); // the locale really writes a comma
    // The results must match the point-locale results: "30.25" gives 302500 and "1500.5" gives z
    // 15005.
    QCOMPARE(move, QStringLiteral("f=m&x=125000&y=302500&z=15005"));
    QCOMPARE(decimal, 25.0);
    // A comma still ends the number under this locale.
    QCOMPARE(commaEnds, 12.0);
    QCOMPARE(QStringList({fields.x, fields.y, fields.z}).join('|'),
             QStringLiteral("12.500|30.000|1500"));
    QCOMPARE(zMove, QStringLiteral("f=m&b=y&x=500.500000&y=700.000000&z=160.000000"));
    QCOMPARE(reply.valuesRead, 3);
    QCOMPARE(show(reply.position), show(triple(125000.5f, 300000.25f, 15000.75f)));
    QCOMPARE(info.micronsPerPixelX, 0.65f);
    QCOMPARE(info.micronsPerPixelY, 0.7f);
}

TAVRO_TEST_MAIN(TestSessionRequests)
#include "tst_sessionrequests.moc"
