#include "net/auth.h"
#include "net/authmix.h"
#include "net/clock.h"
#include "testmain.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <cstdio>

namespace {

// printf's "%x": the reference for the tokens' number format.
QString hexOf(quint32 v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", unsigned(v));
    return QString::fromLatin1(text);
}

// The first number the generator gives after seedRandom(seed).
int firstRandom(quint32 seed)
{
    Auth::seedRandom(seed);
    return Auth::random();
}

// A seed whose first number is r, found by trying seeds in turn.
quint32 seedGiving(int r)
{
    for (quint32 seed = 0; seed < 50000000u; ++seed) {
        if (firstRandom(seed) == r)
            return seed;
    }
    qFatal("no seed gives %d", r);
    return 0;
}

QString keyOf(const QList<char16_t> &codes)
{
    QString key;
    for (const char16_t c : codes)
        key += QChar(c);
    return key;
}

} // namespace

class TestAuth : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { Clock::setNowForTesting(-1); }

    void rotations_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("right");
        // 1000 0001: left 0000 0011, right 1100 0000
        QTest::newRow("one place") << 0x81 << 1 << 0x03 << 0xc0;
        // 0111 1111 -> 1111 1110 / 1011 1111
        QTest::newRow("0x7f by one") << 0x7f << 1 << 0xfe << 0xbf;
        // 0001 0010 -> 0010 0001 either way
        QTest::newRow("four places") << 0x12 << 4 << 0x21 << 0x21;
        // 0111 1000: left 7 = right 1 -> 0011 1100; right 7 = left 1 -> 1111 0000
        QTest::newRow("seven places") << 0x78 << 7 << 0x3c << 0xf0;
        QTest::newRow("eight places: all the way round") << 0xa5 << 8 << 0xa5 << 0xa5;
        QTest::newRow("nine places: one more") << 0x81 << 9 << 0x03 << 0xc0;
        QTest::newRow("zero: unchanged") << 0x81 << 0 << 0x81 << 0x81;
        QTest::newRow("negative: unchanged") << 0x81 << -3 << 0x81 << 0x81;
        QTest::newRow("most negative: unchanged") << 0x5a << INT_MIN << 0x5a << 0x5a;
    }

    void rotations()
    {
        QFETCH(int, value);
        QFETCH(int, n);
        QFETCH(int, left);
        QFETCH(int, right);
        QCOMPARE(int(Auth::rotateLeft8(quint8(value), n)), left);
        QCOMPARE(int(Auth::rotateRight8(quint8(value), n)), right);
    }

    void rotationCount_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("count");
        QTest::newRow("'a' = 97 = 12 * 8 + 1") << int('a') << 1;
        QTest::newRow("'H' = 72 = 9 * 8") << int('H') << 0;
        QTest::newRow("'?' = 63 = 7 * 8 + 7") << int('?') << 7;
        QTest::newRow("DEL = 127") << 127 << 7;
        QTest::newRow("NUL") << 0 << 0;
        QTest::newRow("U+0080 = -128 as a signed byte") << 0x80 << 0;
        QTest::newRow("e acute = 233 = -23 as a signed byte") << 0xe9 << -7;
        QTest::newRow("y diaeresis = 255 = -1 as a signed byte") << 0xff << -1;
        QTest::newRow("Greek Omega counts as '?'") << 0x3a9 << 7;
        QTest::newRow("CJK counts as '?'") << 0x65e5 << 7;
    }

    void rotationCount()
    {
        QFETCH(int, code);
        QFETCH(int, count);
        QCOMPARE(Auth::rotationCount(QChar(char16_t(code))), count);
    }

    void scramble_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<quint32>("value");
        QTest::addColumn<quint32>("scrambled");

        // No characters: nothing is rotated.
        QTest::newRow("empty key") << QString() << 0x12345678u << 0x12345678u;
        // 'H' = 72, count 0: byte 0 (0x7f) rotated by nothing.
        QTest::newRow("count 0") << QStringLiteral("H") << 0x1234567fu << 0x1234567fu;
        // 'a' = 97, count 1: byte 0 0x7f = 0111 1111 -> 1111 1110 = 0xfe;
        // bytes 1 to 3 untouched.
        QTest::newRow("count 1") << QStringLiteral("a") << 0x1234567fu << 0x123456feu;
        // Counts a1 b2 c3 d4 e5. Byte 0 0x78 = 0111 1000: 'a' left 1 -> 1111 0000,
        // then 'e' left 5 -> 0001 1110 = 0x1e. Byte 1 0x56 = 0101 0110, 'b' left 2
        // -> 0101 1001 = 0x59. Byte 2 0x34 = 0011 0100, 'c' left 3 -> 1010 0001 =
        // 0xa1. Byte 3 0x12 = 0001 0010, 'd' left 4 -> 0010 0001 = 0x21.
        QTest::newRow("five characters") << QStringLiteral("abcde") << 0x12345678u << 0x21a1591eu;
        // 'a' count 1 on byte 0: 0x78 -> 1111 0000 = 0xf0. e acute (-7) on byte
        // 1: nothing, 0x56 stays. 'c' count 3 on byte 2: 0x34 -> 0xa1. Byte 3
        // untouched.
        QTest::newRow("accented middle")
            << QStringLiteral("a\u00e9c") << 0x12345678u << 0x12a156f0u;
        // Omega counts as '?' (63, count 7) on byte 0: 0x78 = 0111 1000 left 7
        // (= right 1) -> 0011 1100 = 0x3c.
        QTest::newRow("above Latin-1") << QStringLiteral("\u03a9") << 0x12345678u << 0x1234563cu;
        // Nine times 'a' (count 1): byte 0 gets characters 0, 4 and 8 (left 3),
        // bytes 1 to 3 two each (left 2). 0x80 left 3 -> 0x04, left 2 -> 0x02.
        QTest::newRow("nine characters")
            << QStringLiteral("aaaaaaaaa") << 0x80808080u << 0x02020204u;
        // Counts 0x7f: 7, 'a': 1, 'b': 2, 'c': 3 on bytes 0 to 3 of 0x01010101:
        // 0x01 left 7 -> 0x80, left 1 -> 0x02, left 2 -> 0x04, left 3 -> 0x08.
        QTest::newRow("a byte each") << QStringLiteral("\u007fabc") << 0x01010101u << 0x08040280u;
        // Rotations keep all ones and all zeros.
        QTest::newRow("all ones") << QStringLiteral("abcde") << 0xffffffffu << 0xffffffffu;
        QTest::newRow("zero") << QStringLiteral("abcde") << 0u << 0u;
    }

    void scramble()
    {
        QFETCH(QString, key);
        QFETCH(quint32, value);
        QFETCH(quint32, scrambled);
        Auth auth;
        auth.setKey(key);
        QCOMPARE(auth.scramble(value), scrambled);
        QCOMPARE(auth.unscramble(scrambled), value);
    }

    // unscramble() undoes scramble() for keys of every length and character.
    void unscrambleUndoesScramble()
    {
        QRandomGenerator random(20240611);
        const QList<char16_t> special{0x00, 0x7f, 0x80, 0xe9, 0xff, 0x100, 0x3a9, 0x65e5, 0xfffd};
        Auth auth;
        for (int round = 0; round < 400; ++round) {
            QString key;
            const int length = round < 60 ? round : int(random.bounded(0, 64));
            for (int i = 0; i < length; ++i) {
                switch (random.bounded(3)) {
                case 0:
                    key += QChar(char16_t(random.bounded(0x20, 0x7f)));
                    break;
                case 1:
                    key += QChar(char16_t(random.bounded(0x80, 0x100)));
                    break;
                default:
                    key += QChar(special[random.bounded(int(special.size()))]);
                    break;
                }
            }
            auth.setKey(key);
            for (const quint32 v : {0u, 1u, 0x7fffu, 0x80000000u, 0xffffffffu, random.generate()}) {
                QCOMPARE(auth.unscramble(auth.scramble(v)), v);
                QCOMPARE(auth.scramble(auth.unscramble(v)), v);
            }
        }
    }

    // The seed from the server is unscrambled with the key set at that moment.
    void setSeedUnscramblesWithTheKey()
    {
        Auth auth;
        QCOMPARE(auth.seed(), 0u);
        auth.setKey(keyOf({'a', 0xe9, 'c', 'd', 'e'}));
        auth.setSeed(auth.scramble(0xdeadbeefu));
        QCOMPARE(auth.seed(), 0xdeadbeefu);
        auth.setKey(QString());
        QCOMPARE(auth.seed(), 0xdeadbeefu);
        auth.setSeed(0x1234u);
        QCOMPARE(auth.seed(), 0x1234u);
    }

    // With an empty key the first token carries the random number twice;
    // with a key, the first number is scrambled.
    void firstToken_data()
    {
        QTest::addColumn<int>("r");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("token");
        QTest::newRow("zero") << 0 << QString() << QStringLiteral("0&rndsd=0");
        QTest::newRow("ten") << 10 << QString() << QStringLiteral("a&rndsd=a");
        QTest::newRow("largest") << 32767 << QString() << QStringLiteral("7fff&rndsd=7fff");
        // 'a' rotates byte 0 left by one: 0x0a -> 0x14.
        QTest::newRow("ten, key a") << 10 << QStringLiteral("a") << QStringLiteral("14&rndsd=a");
        // 0x7fff: byte 0 0xff stays 0xff under 'a', byte 1 0x7f under 'b' (left 2)
        // 0111 1111 -> 1111 1101 = 0xfd.
        QTest::newRow("largest, key ab")
            << 32767 << QStringLiteral("ab") << QStringLiteral("fdff&rndsd=7fff");
    }

    void firstToken()
    {
        QFETCH(int, r);
        QFETCH(QString, key);
        QFETCH(QString, token);
        const quint32 seed = seedGiving(r);
        Auth auth;
        auth.setKey(key);
        Auth::seedRandom(seed);
        QCOMPARE(auth.firstToken(), token);
    }

    // Each first token uses the next number of the generator.
    void firstTokensFollowTheSequence()
    {
        Auth auth;
        Auth::seedRandom(77);
        QList<int> numbers;
        for (int i = 0; i < 5; ++i)
            numbers << Auth::random();
        Auth::seedRandom(77);
        for (const int r : numbers)
            QCOMPARE(auth.firstToken(), hexOf(quint32(r)) + QStringLiteral("&rndsd=") + hexOf(r));
    }

    // Hexadecimal formatting through nextToken: with an empty key the token is
    // mix(r) XOR the seed, so a chosen seed gives any wanted number.
    void nextTokenHex_data()
    {
        QTest::addColumn<quint32>("wanted");
        QTest::addColumn<QString>("token");
        QTest::newRow("zero") << 0u << QStringLiteral("0");
        QTest::newRow("ten") << 10u << QStringLiteral("a");
        QTest::newRow("largest") << 0xffffffffu << QStringLiteral("ffffffff");
        QTest::newRow("leading zeros dropped") << 0x00abcdefu << QStringLiteral("abcdef");
    }

    void nextTokenHex()
    {
        QFETCH(quint32, wanted);
        QFETCH(QString, token);
        const quint32 r = quint32(firstRandom(4242));
        Auth auth;
        auth.setSeed(AuthMix::mix(r) ^ wanted);
        Auth::seedRandom(4242);
        QCOMPARE(auth.nextToken(), token);
    }

    void nextToken()
    {
        Auth auth;
        // Seed 0 and no key: the token is the mix of the next number.
        Auth::seedRandom(9);
        QList<quint32> numbers;
        for (int i = 0; i < 4; ++i)
            numbers << quint32(Auth::random());
        Auth::seedRandom(9);
        for (const quint32 r : numbers)
            QCOMPARE(auth.nextToken(), hexOf(AuthMix::mix(r)));

        // With a key and a seed: scramble(mix(r) XOR seed).
        auth.setKey(QStringLiteral("s3cr\u00e9t-pass"));
        auth.setSeed(0x5eed1234u);
        const quint32 seed = auth.seed();
        Auth::seedRandom(9);
        for (const quint32 r : numbers) {
            const QString token = auth.nextToken();
            QCOMPARE(token, hexOf(auth.scramble(AuthMix::mix(r) ^ seed)));
            // What the server does with it: unscramble, XOR the seed, check.
            const quint32 m = auth.unscramble(token.toUInt(nullptr, 16)) ^ seed;
            QVERIFY(AuthMix::isMixed(m));
            QCOMPARE(m & 0xffffu, r);
        }
    }

    // The mix keeps the random number in its low half, and the server's check
    // accepts exactly the mixed words.
    void mixIsCheckable()
    {
        for (quint32 r = 0; r <= 0x7fffu; ++r) {
            const quint32 m = AuthMix::mix(r);
            QCOMPARE(m & 0xffffu, r);
            QVERIFY(AuthMix::isMixed(m));
            QVERIFY(!AuthMix::isMixed(m ^ 0x00010000u));
            QVERIFY(!AuthMix::isMixed(m ^ 0x80000000u));
        }
        QVERIFY(!AuthMix::isMixed(0x8000u));
    }

    // Every Auth reseeds the shared generator with the seconds since local
    // midnight: two made in the same second restart the same sequence.
    void constructorReseeds()
    {
        const qint64 at = QDateTime(QDate(2024, 3, 5), QTime(13, 45, 30)).toSecsSinceEpoch();
        Clock::setNowForTesting(at);
        QCOMPARE(Clock::secondsSinceLocalMidnight(), 13 * 3600 + 45 * 60 + 30);

        Auth first;
        QStringList tokens;
        for (int i = 0; i < 5; ++i)
            tokens << first.firstToken();
        Auth second;
        QStringList again;
        for (int i = 0; i < 5; ++i)
            again << second.firstToken();
        QCOMPARE(again, tokens);
        // The first Auth follows the sequence that the second restarted.
        Auth::seedRandom(13 * 3600 + 45 * 60 + 30);
        Auth::random();
        QCOMPARE(first.firstToken(), tokens.at(1));

        Clock::setNowForTesting(at + 1);
        Auth later;
        QStringList next;
        for (int i = 0; i < 5; ++i)
            next << later.firstToken();
        QVERIFY(next != tokens);
        Auth::seedRandom(13 * 3600 + 45 * 60 + 31);
        QCOMPARE(Auth::random(), next.first().section('&', 0, 0).toInt(nullptr, 16));
    }

    void secondsSinceLocalMidnight_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<int>("seconds");
        QTest::newRow("midnight") << QTime(0, 0, 0) << 0;
        QTest::newRow("one second past") << QTime(0, 0, 1) << 1;
        QTest::newRow("last second") << QTime(23, 59, 59) << 86399;
    }

    void secondsSinceLocalMidnight()
    {
        QFETCH(QTime, time);
        QFETCH(int, seconds);
        Clock::setNowForTesting(QDateTime(QDate(2023, 11, 20), time).toSecsSinceEpoch());
        QCOMPARE(Clock::secondsSinceLocalMidnight(), seconds);
    }

    void secondsAndMillisecondsAreOneClock()
    {
        // Set in milliseconds, read in seconds (the second begun), and back.
        Clock::setNowMsForTesting(1800000000999);
        QCOMPARE(Clock::now(), 1800000000);
        QCOMPARE(Clock::nowMs(), 1800000000999);
        Clock::setNowForTesting(1800000001);
        QCOMPARE(Clock::nowMs(), 1800000001000);
        Clock::setNowMsForTesting(0);
        QCOMPARE(Clock::now(), 0);

        // Either setter returns both readings to the real clock.
        for (const auto toRealClock : {&Clock::setNowForTesting, &Clock::setNowMsForTesting}) {
            Clock::setNowForTesting(1800000000);
            toRealClock(-1);
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            const qint64 ms = Clock::nowMs();
            const qint64 seconds = Clock::now();
            const qint64 after = QDateTime::currentMSecsSinceEpoch();
            QVERIFY(before <= ms && ms <= after);
            QVERIFY(before / 1000 <= seconds && seconds <= after / 1000);
        }
    }

    void randomStaysInRange()
    {
        for (const quint32 seed : {0u, 86399u, 0xffffffffu}) {
            Auth::seedRandom(seed);
            int low = 32767;
            int high = 0;
            for (int i = 0; i < (1 << 20); ++i) {
                const int r = Auth::random();
                QVERIFY(r >= 0 && r <= 32767);
                low = qMin(low, r);
                high = qMax(high, r);
            }
            QCOMPARE(low, 0);
            QCOMPARE(high, 32767);
        }
    }
};

TAVRO_TEST_MAIN(TestAuth)
#include "tst_auth.moc"
