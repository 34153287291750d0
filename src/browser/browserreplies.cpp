#include "browserreplies.h"

#include <QDateTime>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxNameBytes = 79;

bool isMarker(char c)
{
    return c == '$' || c == '#';
}

bool isAlnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

qsizetype findMarker(const QByteArray &s, qsizetype from)
{
    for (qsizetype i = from; i < s.size(); ++i)
        if (isMarker(s[i]))
            return i;
    return -1;
}

// Index of c at or after from, or the end of s.
qsizetype findOrEnd(const QByteArray &s, char c, qsizetype from)
{
    const qsizetype i = s.indexOf(c, from);
    return i < 0 ? s.size() : i;
}

// A copy of a reply that is terminated after its last byte (an array made from
// raw data need not be), so that the C conversions stop there at the latest.
QByteArray terminated(const QByteArray &reply)
{
    return QByteArray(reply.constData(), reply.size());
}

QString latin1(const QByteArray &s, qsizetype from, qsizetype to)
{
    return QString::fromLatin1(s.constData() + from, to - from);
}

// Reads one ScopeInfo from the marker at `at`. Returns where the search for
// the next entry resumes.
qsizetype readEntry(const QByteArray &s, qsizetype at, ScopeInfo &info)
{
    const qsizetype n = s.size();
    info.reservable = s[at] == '$';

    const qsizetype nameEnd = findOrEnd(s, '\n', at + 1);
    info.name = latin1(s, at + 1, qMin(nameEnd, at + 1 + kMaxNameBytes));
    if (nameEnd >= n)
        return n;

    const qsizetype descEnd = findOrEnd(s, '^', nameEnd + 1);
    info.description = latin1(s, nameEnd + 1, descEnd);
    if (descEnd >= n)
        return n;

    // The first slide name begins at the first letter or digit after the '^'.
    // A '^' that begins a line on the way is the closing line of an entry
    // without slides: the next entry is read from there.
    qsizetype q = descEnd + 1;
    while (q < n && !isAlnum(s[q])) {
        if (s[q] == '^' && s[q - 1] == '\n')
            return q + 1;
        ++q;
    }
    const qsizetype firstSlide = q;

    // One word per line until a line that begins with '^'.
    qsizetype pos = firstSlide;
    while (pos < n && s[pos] != '^') {
        qsizetype w = pos;
        while (w < n && isSpace(s[w]))
            ++w;
        qsizetype wEnd = w;
        while (wEnd < n && !isSpace(s[wEnd]))
            ++wEnd;
        if (wEnd == w)
            break; // only white space up to the end of the reply
        info.slides << latin1(s, w, qMin(wEnd, w + kMaxNameBytes));
        const qsizetype lineEnd = s.indexOf('\n', pos);
        if (lineEnd < 0)
            break;
        pos = lineEnd + 1;
    }
    return firstSlide;
}

} // namespace

ScopeList readScopeList(const QByteArray &reply)
{
    ScopeList list;
    const qsizetype first = findMarker(reply, 0);
    // The banner ends with the byte before the first marker (its line end).
    const qsizetype bannerEnd = first < 0 ? reply.size() : first;
    if (bannerEnd > 0)
        list.banner = latin1(reply, 0, bannerEnd - 1);

    qsizetype p = 0;
    for (;;) {
        const qsizetype at = findMarker(reply, p);
        if (at < 0)
            break;
        ScopeInfo info;
        p = readEntry(reply, at, info);
        list.scopes << info;
    }
    return list;
}

ControlWindowReply readControlWindow(const QByteArray &reply)
{
    ControlWindowReply out;
    if (reply.startsWith('*')) {
        out.kind = ControlWindowReply::NoReservation;
        return out;
    }
    const QByteArray text = terminated(reply);
    const char *p = text.constData();
    char *end = nullptr;
    out.offset = std::strtol(p, &end, 10);
    if (end == p)
        return out;
    const char *second = end;
    out.length = std::strtol(second, &end, 10);
    if (end == second)
        return out;
    out.kind = ControlWindowReply::Times;
    return out;
}

HexGrant readHexGrant(const QByteArray &reply, int offset)
{
    HexGrant out;
    out.granted = reply.startsWith('+');
    if (!out.granted || reply.size() <= offset)
        return out;
    const QByteArray text = terminated(reply);
    const char *p = text.constData() + offset;
    char *end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 16);
    if (end != p) {
        out.hasNumber = true;
        out.number = quint32(v);
    }
    return out;
}

ReserveNowReply readReserveNow(const QByteArray &reply)
{
    ReserveNowReply out;
    out.granted = reply.startsWith('+');
    if (!out.granted)
        return out;
    // "%s %d %li": a word (skipped), the seconds, the next start.
    qsizetype i = 0;
    while (i < reply.size() && isSpace(reply[i]))
        ++i;
    while (i < reply.size() && !isSpace(reply[i]))
        ++i;
    const QByteArray text = terminated(reply);
    const char *p = text.constData() + i;
    char *end = nullptr;
    const long seconds = std::strtol(p, &end, 10);
    if (end == p)
        return out;
    out.seconds = int(qBound(long(INT_MIN), seconds, long(INT_MAX)));
    p = end;
    const long next = std::strtol(p, &end, 10);
    if (end != p)
        out.nextStart = next;
    return out;
}

QString reserveNowSuccessText(const ReserveNowReply &reply)
{
    char duration[64];
    std::snprintf(duration, sizeof duration, "%2i mins %2i secs\n", reply.seconds / 60,
                  reply.seconds % 60);
    const QString next =
        reply.nextStart == -1
            ? QStringLiteral("<none>")
            : QDateTime::fromSecsSinceEpoch(reply.nextStart).toString(Qt::TextDate);
    return QStringLiteral("Your cotrol time: ") + QString::fromLatin1(duration) +
           QStringLiteral("Next reserved time: ") + next +
           QStringLiteral("\nFor more control time, use the \"Scheduling...\" button.");
}
