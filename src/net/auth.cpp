#include "auth.h"

#include "authmix.h"
#include "clock.h"

namespace {

// A linear congruential generator with 15-bit results, shared by every Auth.
quint32 randomState = 1;

QString hex(quint32 v)
{
    return QString::number(v, 16);
}

} // namespace

void Auth::seedRandom(quint32 seed)
{
    randomState = seed;
}

int Auth::random()
{
    randomState = randomState * 214013u + 2531011u;
    return int((randomState >> 16) & 0x7fffu);
}

Auth::Auth()
{
    // Every new Auth restarts the shared sequence from the local time of day.
    seedRandom(quint32(Clock::secondsSinceLocalMidnight()));
}

quint8 Auth::rotateLeft8(quint8 value, int n)
{
    for (int i = 0; i < n; ++i)
        value = quint8((value << 1) | (value >> 7));
    return value;
}

quint8 Auth::rotateRight8(quint8 value, int n)
{
    for (int i = 0; i < n; ++i)
        value = quint8((value >> 1) | (value << 7));
    return value;
}

int Auth::rotationCount(QChar c)
{
    // The character's Latin-1 code read as a signed byte; C's remainder keeps
    // the sign of the dividend, so codes from 128 up give 0 or less.
    const char16_t code = c.unicode();
    const qint8 signedCode = qint8(code > 0xff ? '?' : quint8(code));
    return signedCode % 8;
}

namespace {

quint32 rotateByte(quint32 v, int index, int count, quint8 (*rotate)(quint8, int))
{
    const int shift = 8 * (index % 4);
    const quint8 byte = quint8(v >> shift);
    return (v & ~(0xffu << shift)) | (quint32(rotate(byte, count)) << shift);
}

} // namespace

quint32 Auth::scramble(quint32 v) const
{
    for (int i = 0; i < key.size(); ++i)
        v = rotateByte(v, i, rotationCount(key.at(i)), &Auth::rotateLeft8);
    return v;
}

quint32 Auth::unscramble(quint32 v) const
{
    for (int i = int(key.size()) - 1; i >= 0; --i)
        v = rotateByte(v, i, rotationCount(key.at(i)), &Auth::rotateRight8);
    return v;
}

QString Auth::firstToken()
{
    const quint32 r = quint32(random());
    return QStringLiteral("%1&rndsd=%2").arg(hex(scramble(r)), hex(r));
}

QString Auth::nextToken()
{
    const quint32 r = quint32(random());
    return hex(scramble(AuthMix::mix(r) ^ sessionSeed));
}
