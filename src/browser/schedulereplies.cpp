#include "schedulereplies.h"

#include <QDateTime>

#include <climits>
#include <cstdio>

namespace {

// Longest refusal text shown to the user.
constexpr qsizetype kMaxRefusalText = 200;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a signed decimal number from [p, end) as scanf's "%li" and "%d" do:
// white space skipped, an optional sign, then digits. A value beyond lo..hi
// stops at the nearer limit. Returns false, with p left anywhere, when no
// digit follows.
bool readDecimal(const char *&p, const char *end, qint64 lo, qint64 hi, qint64 *out)
{
    while (p < end && isSpace(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (p == end || !isDigit(*p))
        return false;
    // The magnitude, held at the limit on the sign's side once it is reached.
    const quint64 cap = negative ? quint64(-(lo + 1)) + 1 : quint64(hi);
    quint64 v = 0;
    for (; p < end && isDigit(*p); ++p) {
        const unsigned d = unsigned(*p - '0');
        v = (cap < d || v > (cap - d) / 10) ? cap : v * 10 + d;
    }
    *out = negative ? (v == 0 ? 0 : -qint64(v - 1) - 1) : qint64(v);
    return true;
}

QString localTime(qint64 secondsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toString(Qt::TextDate);
}

} // namespace

Schedule readSchedule(const QByteArray &reply)
{
    Schedule out;
    out.rows = int(qMin<qsizetype>(reply.count('\n'), INT_MAX));
    if (out.rows == 0)
        return out;
    if (out.rows > maxScheduleLines) {
        out.tooLong = true;
        return out;
    }
    if (reply.startsWith('-')) {
        out.refused = true;
        return out;
    }
    const qsizetype size = reply.size() / out.rows;
    ScheduleEntry entry; // what a record does not supply stays as before
    out.entries.reserve(out.rows);
    for (int i = 0; i < out.rows; ++i) {
        const char *p = reply.constData() + i * size;
        const char *end = p + size;
        qint64 value = 0;
        // "%li %d": the duration is read only after a start.
        if (readDecimal(p, end, LONG_MIN, LONG_MAX, &value)) {
            entry.start = value;
            if (readDecimal(p, end, INT_MIN, INT_MAX, &value))
                entry.duration = int(value);
        }
        out.entries << entry;
    }
    return out;
}

QStringList scheduleCells(const ScheduleEntry &entry)
{
    char duration[32];
    std::snprintf(duration, sizeof duration, "%i:%02i", entry.duration / 60, entry.duration % 60);
    qint64 end = 0;
    if (qAddOverflow(entry.start, qint64(entry.duration), &end))
        end = entry.duration < 0 ? LLONG_MIN : LLONG_MAX;
    return {localTime(entry.start), QString::fromLatin1(duration), localTime(end)};
}

TimedReservation readTimedReservation(const QByteArray &reply)
{
    TimedReservation out;
    // The reply is read as text: it ends at its first zero byte.
    const qsizetype zero = reply.indexOf('\0');
    const QByteArray text = zero < 0 ? reply : reply.left(zero);

    if (text.startsWith("-C")) {
        out.kind = TimedReservation::Overlap;
        return out;
    }
    if (text.startsWith("-N")) {
        out.kind = TimedReservation::NotAuthorized;
        return out;
    }
    if (text.trimmed().isEmpty() || text.startsWith('-')) {
        out.kind = TimedReservation::Refused;
        const qsizetype lineEnd = text.indexOf('\n');
        const QByteArray line = text.left(lineEnd < 0 ? text.size() : lineEnd);
        out.text = QString::fromLatin1(line.left(kMaxRefusalText)).trimmed();
        return out;
    }

    out.kind = TimedReservation::Granted;
    // "%s %li %li": a word of any length (skipped), then the two numbers,
    // both signed 32-bit.
    const char *p = text.constData();
    const char *end = p + text.size();
    while (p < end && isSpace(*p))
        ++p;
    if (p == end)
        return out;
    while (p < end && !isSpace(*p))
        ++p;
    qint64 wait = 0;
    qint64 length = 0;
    if (readDecimal(p, end, INT_MIN, INT_MAX, &wait) &&
        readDecimal(p, end, INT_MIN, INT_MAX, &length)) {
        out.hasTimes = true;
        out.wait = long(wait);
        out.length = long(length);
    }
    return out;
}

HexGrant readScheduleSeed(const QByteArray &reply)
{
    return readHexGrant(reply, 4);
}
