#include "browserreplies.h"

#include "net/cnumbers.h"

#include <QDateTime>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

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

// Reads the f=i reply. Every byte looked at or copied is paid for from a
// budget of a few times the reply's length, so that no reply, however it is
// made, keeps the reader longer or makes it hold more than that; a reply that
// keeps the list's rules needs about half of it at most. Once the budget is
// spent the reading stops, keeping what it has read.
class ScopeListReader
{
public:
    explicit ScopeListReader(const QByteArray &reply)
        : s(reply), n(reply.size()), budget(8 * qint64(reply.size()) + 1024)
    {
    }

    ScopeList read()
    {
        ScopeList list;
        qsizetype at = findMarker(0);
        // The banner ends with the byte before the first marker (its line end).
        const qsizetype bannerEnd = at < 0 ? n : at;
        if (bannerEnd > 0)
            list.banner = latin1(0, bannerEnd - 1);
        while (at >= 0 && !spent()) {
            ScopeInfo info;
            const qsizetype next = readEntry(at, info);
            list.scopes << std::move(info);
            at = next < 0 ? -1 : findMarker(next);
        }
        return list;
    }

private:
    static constexpr int kMaxNameBytes = 79;

    void pay(qsizetype bytes) { budget -= bytes; }
    bool spent() const { return budget < 0; }

    QString latin1(qsizetype from, qsizetype to)
    {
        pay(to - from);
        return QString::fromLatin1(s.constData() + from, to - from);
    }

    qsizetype findMarker(qsizetype from)
    {
        for (qsizetype i = from; i < n; ++i)
            if (isMarker(s[i])) {
                pay(i + 1 - from);
                return i;
            }
        pay(n - from);
        return -1;
    }

    // Index of c at or after from, or the end of the reply.
    qsizetype findOrEnd(char c, qsizetype from)
    {
        const qsizetype i = s.indexOf(c, from);
        const qsizetype at = i < 0 ? n : i;
        pay(at - from);
        return at;
    }

    // Reads one ScopeInfo from the marker at `at`. Returns where the search
    // for the next entry resumes, or -1 when the reading ends.
    qsizetype readEntry(qsizetype at, ScopeInfo &info)
    {
        info.reservable = s[at] == '$';

        const qsizetype nameEnd = findOrEnd('\n', at + 1);
        info.name = latin1(at + 1, qMin(nameEnd, at + 1 + kMaxNameBytes));
        if (nameEnd >= n || spent())
            return -1;

        const qsizetype descEnd = findOrEnd('^', nameEnd + 1);
        info.description = latin1(nameEnd + 1, descEnd);
        if (descEnd >= n || spent())
            return -1;

        // The first slide name begins at the first letter or digit after the
        // '^'. A '^' that begins a line on the way is the closing line of an
        // entry without slides: the next entry is read from there.
        qsizetype q = descEnd + 1;
        while (q < n && !isAlnum(s[q])) {
            if (s[q] == '^' && s[q - 1] == '\n') {
                pay(q - descEnd);
                return q + 1;
            }
            ++q;
        }
        pay(q - descEnd);
        const qsizetype firstSlide = q;
        readSlides(firstSlide, info.slides);
        // The next entry is looked for from the first slide name on.
        return spent() ? -1 : firstSlide;
    }

    // One word per line until a line that begins with '^', or with the marker
    // of the next entry when the closing line is missing.
    void readSlides(qsizetype pos, QStringList &slides)
    {
        // Empty lines run on into the next word: every line up to it reads
        // that word, which is looked for once.
        qsizetype wordAt = -1;
        QString word;
        while (pos < n && s[pos] != '^' && !isMarker(s[pos]) && !spent()) {
            if (pos > wordAt) {
                qsizetype w = pos;
                while (w < n && isSpace(s[w]))
                    ++w;
                qsizetype wEnd = w;
                while (wEnd < n && !isSpace(s[wEnd]))
                    ++wEnd;
                pay(wEnd - pos);
                if (wEnd == w)
                    break; // only white space up to the end of the reply
                wordAt = w;
                word = latin1(w, qMin(wEnd, w + kMaxNameBytes));
            } else {
                pay(word.size());
            }
            slides << word;
            const qsizetype lineEnd = s.indexOf('\n', pos);
            pay((lineEnd < 0 ? n : lineEnd) + 1 - pos);
            if (lineEnd < 0)
                break;
            pos = lineEnd + 1;
        }
    }

    const QByteArray &s;
    const qsizetype n;
    qint64 budget;
};

} // namespace

ScopeList readScopeList(const QByteArray &reply)
{
    return ScopeListReader(reply).read();
}

ControlWindowReply readControlWindow(const QByteArray &reply)
{
    ControlWindowReply out;
    if (reply.startsWith('*')) {
        out.kind = ControlWindowReply::NoReservation;
        return out;
    }
    const QByteArray text = terminatedCopy(reply);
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
    const QByteArray text = terminatedCopy(reply);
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
    const QByteArray text = terminatedCopy(reply);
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

TicketReply readTicket(const QByteArray &reply)
{
    TicketReply out;
    const QByteArrayView text(reply.constData(), qstrnlen(reply.constData(), reply.size()));
    if (text == "-NO_AUTHORIZATION") {
        out.kind = TicketReply::NoAuthorization;
    } else if (text == "-UNSCHEDULED") {
        out.kind = TicketReply::Unscheduled;
    } else {
        const HexGrant grant = readHexGrant(text.toByteArray(), 3);
        // A grant without a ticket could not sign a single request.
        if (grant.granted && grant.hasNumber) {
            out.kind = TicketReply::Granted;
            out.ticket = grant.number;
        }
    }
    return out;
}
