#include "velorasim.h"

#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "net/authmix.h"
#include "net/clock.h"
#include "simcontrol.h"

namespace {

const QByteArray kNoAuthorization = "-NO_AUTHORIZATION\n";
const QByteArray kNoSuchScope = "-NO_SUCH_SCOPE\n";
const QByteArray kNotReservable = "-NOT_RESERVABLE\n";
const QByteArray kReserved = "-RESERVED\n";
const QByteArray kUnknownRequest = "-UNKNOWN_REQUEST\n";
// Refusals of a reservation for a chosen time; the client reads "-C" as an
// overlap and "-N" (kNoAuthorization) as a refused user.
const QByteArray kConflict = "-CONFLICT\n";
const QByteArray kBadRequest = "-BAD_REQUEST\n";
const QByteArray kPastTime = "-PAST_TIME\n";
// The longest reservation that can be asked for at one time, in seconds.
constexpr qint64 kLongestWindow = 3600;

// One to eight hexadecimal digits, nothing else.
bool parseHex(const QString &text, quint32 *value)
{
    if (text.isEmpty() || text.size() > 8)
        return false;
    for (QChar c : text) {
        if (!std::isxdigit(c.unicode() < 0x80 ? c.toLatin1() : 'g'))
            return false;
    }
    bool ok = false;
    *value = text.toUInt(&ok, 16);
    return ok;
}

QByteArray printed(const char *format, long long a, long long b)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return QByteArray(text);
}

} // namespace

SimReply SimReply::text(const QByteArray &body)
{
    SimReply r;
    r.body = body;
    return r;
}

SimReply SimReply::jpeg(const QByteArray &body)
{
    SimReply r;
    r.contentType = "image/jpeg";
    r.body = body;
    return r;
}

SimReply SimReply::notFound()
{
    SimReply r;
    r.status = 404;
    r.contentType = "text/html";
    r.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
    return r;
}

SimQuery SimQuery::parse(const QByteArray &rawQuery)
{
    SimQuery q;
    for (const QByteArray &item : rawQuery.split('&')) {
        if (item.isEmpty())
            continue;
        const int eq = item.indexOf('=');
        const QByteArray name = eq < 0 ? item : item.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        q.items.append({QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value)});
    }
    return q;
}

bool SimQuery::contains(const QString &name) const
{
    for (const auto &item : items) {
        if (item.first == name)
            return true;
    }
    return false;
}

QString SimQuery::value(const QString &name) const
{
    for (const auto &item : items) {
        if (item.first == name)
            return item.second;
    }
    return QString();
}

VeloraSim::VeloraSim(const SimData::Data &d) : data(d)
{
    const qint64 started = Clock::now();
    for (const SimData::Account &a : data.accounts) {
        Account account;
        account.login = a.login;
        account.password = a.password;
        accounts.emplace(a.login, account);
        for (const SimData::Reservation &r : a.reservations)
            reservations.append(
                {a.login, r.scope, started + r.start, started + r.start + r.length});
    }
    for (const SimData::Scope &s : data.scopes) {
        for (const QString &slide : s.slides)
            slideNames.insert(slide);
    }

    gateHandlers.insert(QStringLiteral("checkauth"), &VeloraSim::checkAuth);
    gateHandlers.insert(QStringLiteral("i"), &VeloraSim::scopeList);
    gateHandlers.insert(QStringLiteral("cwt"), &VeloraSim::controlWindowTime);
    gateHandlers.insert(QStringLiteral("sticket"), &VeloraSim::scheduleTicket);
    gateHandlers.insert(QStringLiteral("schdnow"), &VeloraSim::scheduleNow);
    gateHandlers.insert(QStringLiteral("getschd"), &VeloraSim::schedule);
    gateHandlers.insert(QStringLiteral("schdt"), &VeloraSim::scheduleTimed);

    tallyHandlers.insert(QStringLiteral("sl"), &VeloraSim::slideMarks);

    fileRoutes.append({"/small_slides/", &VeloraSim::smallSlide});
    fileRoutes.append({"/whole_slides/", &VeloraSim::wholeSlide});
    fileRoutes.append({"/fiducials/", &VeloraSim::fiducials});

    microscopes = std::make_unique<SimControl>(*this);
    for (const QString &code : SimControl::codes())
        gateHandlers.insert(code, &VeloraSim::controlRequest);
}

VeloraSim::~VeloraSim() = default;

SimReply VeloraSim::controlRequest(const SimQuery &q)
{
    return microscopes->reply(q);
}

SimReply VeloraSim::reply(const QByteArray &target)
{
    const int mark = target.indexOf('?');
    const QByteArray path = mark < 0 ? target : target.left(mark);
    const QByteArray query = mark < 0 ? QByteArray() : target.mid(mark + 1);

    if (path == "/cgi-bin/rcgate")
        return dispatch(gateHandlers, query);
    if (path == "/cgi-bin/rctally")
        return dispatch(tallyHandlers, query);
    for (const auto &route : std::as_const(fileRoutes)) {
        if (path.startsWith(route.first) && path.size() > route.first.size())
            return (this->*route.second)(QUrl::fromPercentEncoding(path.mid(route.first.size())));
    }
    return SimReply::notFound();
}

SimReply VeloraSim::dispatch(const QHash<QString, CgiHandler> &handlers, const QByteArray &rawQuery)
{
    const SimQuery q = SimQuery::parse(rawQuery);
    const CgiHandler handler = handlers.value(q.value(QStringLiteral("f")), nullptr);
    if (!handler)
        return SimReply::text(kUnknownRequest);
    return (this->*handler)(q);
}

QStringList VeloraSim::logins() const
{
    QStringList list;
    for (const SimData::Account &a : data.accounts)
        list << a.login;
    return list;
}

VeloraSim::Account *VeloraSim::account(const QString &login)
{
    const auto it = accounts.find(login);
    return it == accounts.end() ? nullptr : &it->second;
}

const SimData::Scope *VeloraSim::scope(const QString &name) const
{
    for (const SimData::Scope &s : data.scopes) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

quint32 VeloraSim::scrambled(const Account &account, quint32 value)
{
    keyer.setKey(account.password);
    return keyer.scramble(value);
}

quint32 VeloraSim::unscrambled(const Account &account, quint32 value)
{
    keyer.setKey(account.password);
    return keyer.unscramble(value);
}

bool VeloraSim::acceptToken(Account &account, quint32 seed, QSet<quint32> &used,
                            const QString &token)
{
    quint32 value = 0;
    if (!parseHex(token, &value) || used.contains(value))
        return false;
    if (!AuthMix::isMixed(unscrambled(account, value) ^ seed))
        return false;
    used.insert(value);
    return true;
}

VeloraSim::Account *VeloraSim::scheduleTokenHolder(const SimQuery &q)
{
    Account *a = account(q.value(QStringLiteral("l")));
    if (!a || !a->scheduleSeed ||
        !acceptToken(*a, *a->scheduleSeed, a->usedTokens, q.value(QStringLiteral("auth"))))
        return nullptr;
    return a;
}

qint64 VeloraSim::nextStart(const QString &scope, qint64 t) const
{
    qint64 next = -1;
    for (const Reservation &r : reservations) {
        if (r.scope == scope && r.start >= t && (next < 0 || r.start < next))
            next = r.start;
    }
    return next;
}

// f=checkauth&l=LOGIN&auth=SCRAMBLED&rndsd=RANDOM: the random number scrambled
// with the account's password must give the token.
SimReply VeloraSim::checkAuth(const SimQuery &q)
{
    const Account *a = account(q.value(QStringLiteral("l")));
    quint32 token = 0;
    quint32 random = 0;
    if (!a || !parseHex(q.value(QStringLiteral("auth")), &token) ||
        !parseHex(q.value(QStringLiteral("rndsd")), &random) || scrambled(*a, random) != token)
        return SimReply::text(kNoAuthorization);
    return SimReply::text("+OK\n");
}

// f=i: the banner, then per microscope its marker and name, the description up
// to '^', one slide name per line and a closing '^' line.
SimReply VeloraSim::scopeList(const SimQuery &)
{
    QByteArray body;
    if (!data.banner.isEmpty())
        body += data.banner.toLatin1() + '\n';
    for (const SimData::Scope &s : data.scopes) {
        body += s.reservable ? '$' : '#';
        body += s.name.toLatin1() + '\n';
        body += s.description.toLatin1() + "^\n";
        for (const QString &slide : s.slides)
            body += slide.toLatin1() + '\n';
        body += "^\n";
    }
    return SimReply::text(body);
}

// f=cwt&l=LOGIN&s=SCOPE: "*" when the user holds no control time there that has
// not ended, else seconds from now to its start and its length.
SimReply VeloraSim::controlWindowTime(const SimQuery &q)
{
    const QString login = q.value(QStringLiteral("l"));
    const QString scopeName = q.value(QStringLiteral("s"));
    const qint64 now = Clock::now();
    const Reservation *earliest = nullptr;
    for (const Reservation &r : std::as_const(reservations)) {
        if (r.login == login && r.scope == scopeName && r.end > now &&
            (!earliest || r.start < earliest->start))
            earliest = &r;
    }
    if (!earliest)
        return SimReply::text("*\n");
    return SimReply::text(
        printed("%lld %lld\n", earliest->start - now, earliest->end - earliest->start));
}

// f=sticket&s=SCOPE&l=LOGIN: a fresh seed for the following tokens, scrambled
// with the account's password, in hexadecimal from the fifth byte on.
SimReply VeloraSim::scheduleTicket(const SimQuery &q)
{
    Account *a = account(q.value(QStringLiteral("l")));
    if (!a || !scope(q.value(QStringLiteral("s"))))
        return SimReply::text(kNoAuthorization);
    const quint32 seed = QRandomGenerator::system()->generate();
    a->scheduleSeed = seed;
    a->usedTokens.clear();
    char text[32];
    std::snprintf(text, sizeof text, "+OK %x\n", unsigned(scrambled(*a, seed)));
    return SimReply::text(text);
}

// f=schdnow&s=SCOPE&l=LOGIN&auth=TOKEN: control time from now on, up to
// kGrantSeconds or the next reservation of the microscope, whichever comes
// first; refused when that reservation is less than kMinimumLead away or
// someone else holds the microscope now.
SimReply VeloraSim::scheduleNow(const SimQuery &q)
{
    Account *a = scheduleTokenHolder(q);
    if (!a)
        return SimReply::text(kNoAuthorization);
    const QString login = a->login;
    const SimData::Scope *s = scope(q.value(QStringLiteral("s")));
    if (!s)
        return SimReply::text(kNoSuchScope);
    if (!s->reservable)
        return SimReply::text(kNotReservable);

    const qint64 now = Clock::now();
    for (const Reservation &r : std::as_const(reservations)) {
        if (r.scope != s->name || r.start > now || r.end <= now)
            continue;
        if (r.login != login)
            return SimReply::text(kReserved);
        // The user already holds the microscope: that time stands.
        return SimReply::text(
            printed("+GRANTED %lld %lld\n", r.end - now, nextStart(s->name, r.end)));
    }

    const qint64 next = nextStart(s->name, now);
    if (next >= 0 && next - now < kMinimumLead)
        return SimReply::text(kReserved);
    const qint64 length = next < 0 ? kGrantSeconds : std::min(kGrantSeconds, next - now);
    reservations.append({login, s->name, now, now + length});
    return SimReply::text(printed("+GRANTED %lld %lld\n", length, next));
}

// f=getschd&s=SCOPE: the microscope's reservations that have not ended, by
// anyone, earliest first: one a line, its start in seconds since 1970 and its
// length in seconds. The numbers are right-aligned so that all lines have the
// same length, as the client cuts the reply into records of equal size.
SimReply VeloraSim::schedule(const SimQuery &q)
{
    const SimData::Scope *s = scope(q.value(QStringLiteral("s")));
    if (!s)
        return SimReply::text(kNoSuchScope);
    const qint64 now = Clock::now();
    QList<Reservation> ahead;
    for (const Reservation &r : std::as_const(reservations)) {
        if (r.scope == s->name && r.end > now)
            ahead << r;
    }
    std::sort(ahead.begin(), ahead.end(),
              [](const Reservation &a, const Reservation &b) { return a.start < b.start; });
    int startWidth = 0;
    int lengthWidth = 0;
    for (const Reservation &r : std::as_const(ahead)) {
        startWidth = std::max(startWidth, int(QByteArray::number(r.start).size()));
        lengthWidth = std::max(lengthWidth, int(QByteArray::number(r.end - r.start).size()));
    }
    QByteArray body;
    for (const Reservation &r : std::as_const(ahead)) {
        char line[64];
        std::snprintf(line, sizeof line, "%*lld %*lld\n", startWidth, (long long)r.start,
                      lengthWidth, (long long)(r.end - r.start));
        body += line;
    }
    return SimReply::text(body);
}

// f=schdt&s=SCOPE&date=START&win=SECONDS&l=LOGIN&auth=TOKEN: control time from
// START (seconds since 1970) for SECONDS (up to kLongestWindow). Refused with
// kNoAuthorization for a login or token that fails, kConflict when the time
// overlaps any reservation of the microscope, kPastTime when it has already
// ended; a grant tells the seconds from now to the start and the length.
SimReply VeloraSim::scheduleTimed(const SimQuery &q)
{
    Account *a = scheduleTokenHolder(q);
    if (!a)
        return SimReply::text(kNoAuthorization);
    const QString login = a->login;
    const SimData::Scope *s = scope(q.value(QStringLiteral("s")));
    bool dateOk = false;
    bool windowOk = false;
    const qint64 start = q.value(QStringLiteral("date")).toLongLong(&dateOk);
    const qint64 window = q.value(QStringLiteral("win")).toLongLong(&windowOk);
    if (!s || !dateOk || !windowOk || start < 0 ||
        start > std::numeric_limits<qint64>::max() - kLongestWindow || window <= 0 ||
        window > kLongestWindow)
        return SimReply::text(kBadRequest);

    const qint64 now = Clock::now();
    const qint64 end = start + window;
    if (end <= now)
        return SimReply::text(kPastTime);
    for (const Reservation &r : std::as_const(reservations)) {
        if (r.scope == s->name && r.start < end && start < r.end)
            return SimReply::text(kConflict);
    }
    reservations.append({login, s->name, start, end});
    return SimReply::text(printed("+GRANTED %lld %lld\n", start - now, window));
}

// rctally f=sl&s=SLIDE: one mark per line, "name x y" in tenths of a micrometre.
SimReply VeloraSim::slideMarks(const SimQuery &q)
{
    const Slide *sl = slide(q.value(QStringLiteral("s")));
    if (!sl)
        return SimReply::notFound();
    QByteArray body;
    for (const SlideMark &m : sl->marks) {
        char text[64];
        std::snprintf(text, sizeof text, " %.0f %.0f\n", m.x, m.y);
        body += m.name.toLatin1() + text;
    }
    return SimReply::text(body);
}

SimReply VeloraSim::smallSlide(const QString &name)
{
    const Slide *sl = slide(name);
    return sl ? SimReply::jpeg(sl->smallJpeg) : SimReply::notFound();
}

SimReply VeloraSim::wholeSlide(const QString &name)
{
    const Slide *sl = slide(name);
    return sl ? SimReply::jpeg(sl->wholeJpeg) : SimReply::notFound();
}

SimReply VeloraSim::fiducials(const QString &name)
{
    const Slide *sl = slide(name);
    return sl ? SimReply::text(sl->geometry.fiducialsText()) : SimReply::notFound();
}

const VeloraSim::Slide *VeloraSim::slide(const QString &name)
{
    if (!slideNames.contains(name))
        return nullptr;
    auto it = slides.find(name);
    if (it == slides.end()) {
        Slide s;
        s.geometry = SlideFactory::geometry();
        const QImage whole = SlideFactory::render(name, &s.marks);
        s.wholeJpeg = SlideFactory::toJpeg(whole, 88);
        s.smallJpeg =
            SlideFactory::toJpeg(whole.scaled(SlideFactory::kSmallWidth, SlideFactory::kSmallHeight,
                                              Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                                 90);
        it = slides.insert(name, s);
    }
    return &it.value();
}
