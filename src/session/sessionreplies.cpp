#include "sessionreplies.h"

#include "net/cnumbers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// One " %f" of scanf: white space skipped by the conversion itself.
bool readFloat(const char *&p, float &value)
{
    float v = 0;
    int used = 0;
    if (cSscanf(p, "%f%n", &v, &used) != 1)
        return false;
    value = v;
    p += used;
    return true;
}

} // namespace

PositionReply readPositionReply(const QByteArray &reply, const CoordinateTriple &previous)
{
    PositionReply out;
    out.position = previous;
    if (reply.startsWith('+'))
        out.status = PositionReply::Arrived;
    else if (reply.startsWith('*'))
        out.status = PositionReply::Moving;
    else
        return out;

    // A reply of four bytes or fewer carries no numbers; one with a zero byte
    // among its first four ends there as text.
    if (reply.size() <= 4 || qstrnlen(reply.constData(), 4) < 4)
        return out;
    const QByteArray body = terminatedCopy(reply);
    const char *p = body.constData() + 4;
    float *values[] = {&out.position.x, &out.position.y, &out.position.z};
    for (float *v : values) {
        if (!readFloat(p, *v))
            break;
        ++out.valuesRead;
    }
    return out;
}

SystemInfoReply readSystemInfo(const QByteArray &reply, float previousX, float previousY)
{
    SystemInfoReply out;
    out.micronsPerPixelX = previousX;
    out.micronsPerPixelY = previousY;
    const QByteArray body = terminatedCopy(reply);
    const char *p = body.constData();
    if (readFloat(p, out.micronsPerPixelX))
        readFloat(p, out.micronsPerPixelY);

    // The reply is text up to its first zero byte, if it holds one.
    const QByteArrayView shown(body.constData(), qstrnlen(body.constData(), body.size()));
    const qsizetype lineEnd = shown.indexOf('\n');
    if (lineEnd >= 0)
        out.text = QString::fromLatin1(shown.sliced(lineEnd + 1));
    return out;
}

RemainingTimeReply readRemainingTime(const QByteArray &reply)
{
    RemainingTimeReply out;
    const QByteArray body = terminatedCopy(reply);
    const char *p = body.constData();
    char *end = nullptr;
    const long long v = std::strtoll(p, &end, 0);
    if (end == p)
        return out;
    out.hasNumber = true;
    out.seconds = int(std::clamp<long long>(v, INT_MIN, INT_MAX));
    return out;
}
