#include "simcontrol.h"

#include <QRandomGenerator>

#include <cmath>
#include <cstdio>
#include <optional>

#include "net/clock.h"

namespace {

const QByteArray kNoAuthorization = "-NO_AUTHORIZATION";
const QByteArray kUnscheduled = "-UNSCHEDULED";
const QByteArray kBadRequest = "-BAD_REQUEST\n";
const QByteArray kBadJob = "-BAD_JOB\n";
const QByteArray kNoSuchScope = "-NO_SUCH_SCOPE\n";

// Numbers in requests are short decimal texts; anything longer, not a number
// or not finite is refused.
constexpr int kMaxNumberLength = 40;
constexpr int kMaxJobName = 200;
constexpr int kFrameQuality = 85;
constexpr int kInsetQuality = 90;

std::optional<double> number(const QString &text)
{
    if (text.isEmpty() || text.size() > kMaxNumberLength)
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int> integer(const QString &text, int lowest, int highest)
{
    if (text.isEmpty() || text.size() > kMaxNumberLength)
        return std::nullopt;
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < lowest || value > highest)
        return std::nullopt;
    return int(value);
}

// Control characters would break the log's one line per event.
QByteArray printable(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    for (char &c : bytes) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            c = '?';
    }
    return bytes;
}

QByteArray printed(const char *format, double a, double b, double c)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return QByteArray(text);
}

// Stage positions within the whole-slide picture: the stage's travel.
SimStage::Travel slideTravel()
{
    const SlideGeometry g = SlideFactory::geometry();
    const QPointF topLeft = g.pixelToStage(QPointF(0, 0));
    const QPointF bottomRight =
        g.pixelToStage(QPointF(SlideFactory::kWholeWidth, SlideFactory::kWholeHeight));
    SimStage::Travel t;
    t.left = topLeft.x();
    t.top = topLeft.y();
    t.right = bottomRight.x();
    t.bottom = bottomRight.y();
    return t;
}

} // namespace

const QList<QSize> &SimControl::frameSizes()
{
    static const QList<QSize> sizes = {{640, 480}, {800, 600}, {1024, 768}, {1280, 960}};
    return sizes;
}

const QStringList &SimControl::codes()
{
    static const QStringList list = {
        QStringLiteral("ticket"), QStringLiteral("w"), QStringLiteral("m"),
        QStringLiteral("a"),      QStringLiteral("r"), QStringLiteral("p"),
        QStringLiteral("d"),      QStringLiteral("t"), QStringLiteral("cj")};
    return list;
}

SimControl::SimControl(VeloraSim &s) : server(s) {}

SimControl::~SimControl() = default;

SimReply SimControl::reply(const SimQuery &q)
{
    const QString code = q.value(QStringLiteral("f"));
    if (code == QLatin1String("ticket"))
        return ticket(q);
    if (code == QLatin1String("w") || code == QLatin1String("m") || code == QLatin1String("a") ||
        code == QLatin1String("r"))
        return stageRequest(q);
    if (code == QLatin1String("p"))
        return frame(q);
    if (code == QLatin1String("d"))
        return describe(q);
    if (code == QLatin1String("t"))
        return timeLeft(q);
    if (code == QLatin1String("cj"))
        return createJob(q);
    return SimReply::text("-UNKNOWN_REQUEST\n");
}

SimStage *SimControl::stage(const QString &scopeName)
{
    const SimData::Scope *s = server.scope(scopeName);
    if (!s)
        return nullptr;
    auto it = stages.find(scopeName);
    if (it == stages.end()) {
        // The middle of the tissue on the microscope's first slide, to whole
        // micrometres, a little above the focus.
        const SlideGeometry g = SlideFactory::geometry();
        const QPointF middle = g.pixelToStage(TissueMap(s->slides.value(0)).centre());
        SimStage::Position start;
        start.x = std::round(middle.x() / 10.0) * 10.0;
        start.y = std::round(middle.y() / 10.0) * 10.0;
        start.z = std::round(SimStage::focusAt(start.x, start.y) + kStartAboveFocus);
        it = stages.try_emplace(scopeName, start, slideTravel()).first;
    }
    return &it->second;
}

const Specimen &SimControl::specimen(const QString &slide)
{
    auto it = specimens.find(slide);
    if (it == specimens.end())
        it = specimens.emplace(slide, std::make_unique<Specimen>(slide)).first;
    return *it->second;
}

qint64 SimControl::controlEnd(const QString &login, const QString &scopeName) const
{
    const qint64 now = Clock::now();
    qint64 end = -1;
    for (const VeloraSim::Reservation &r : std::as_const(server.reservations)) {
        if (r.login == login && r.scope == scopeName && r.start <= now && now < r.end)
            end = std::max(end, r.end);
    }
    return end;
}

bool SimControl::authorised(const SimQuery &q, SimReply *refusal)
{
    const QString login = q.value(QStringLiteral("l"));
    const QString scopeName = q.value(QStringLiteral("s"));
    const QString token = q.value(QStringLiteral("auth"));
    VeloraSim::Account *account = server.account(login);
    const auto it = sessions.find({login, scopeName});
    if (!account || it == sessions.end() ||
        !server.acceptToken(*account, it->second.seed, it->second.usedTokens, token)) {
        *refusal = SimReply::text(kNoAuthorization + '\n');
        return false;
    }
    Session &session = it->second;
    session.recent.append(token.toUInt(nullptr, 16)); // accepted: hexadecimal
    while (session.recent.size() > kReplayWindow)
        session.usedTokens.remove(session.recent.takeFirst());
    // After the control time the camera, f=d and f=t still answer (they carry
    // no token), the stage and the job queue no longer.
    if (controlEnd(login, scopeName) < 0) {
        *refusal = SimReply::text(kUnscheduled + '\n');
        return false;
    }
    return true;
}

// f=ticket&s=SCOPE&l=LOGIN: a fresh session seed scrambled with the account's
// password, in hexadecimal from the fifth byte on. The client compares the
// two refusals with the whole reply, so they end without a line feed.
SimReply SimControl::ticket(const SimQuery &q)
{
    const QString login = q.value(QStringLiteral("l"));
    const QString scopeName = q.value(QStringLiteral("s"));
    const VeloraSim::Account *account = server.account(login);
    if (!account)
        return SimReply::text(kNoAuthorization);
    if (!server.scope(scopeName) || controlEnd(login, scopeName) < 0)
        return SimReply::text(kUnscheduled);
    Session session;
    session.seed = QRandomGenerator::system()->generate();
    const quint32 sent = server.scrambled(*account, session.seed);
    sessions[{login, scopeName}] = session;
    char text[32];
    std::snprintf(text, sizeof text, "+OK %x\n", unsigned(sent));
    return SimReply::text(text);
}

// The x, y and z of a move; none when one is missing or not a number.
std::optional<SimStage::Position> SimControl::target(const SimQuery &q)
{
    const auto x = number(q.value(QStringLiteral("x")));
    const auto y = number(q.value(QStringLiteral("y")));
    const auto z = number(q.value(QStringLiteral("z")));
    if (!x || !y || !z)
        return std::nullopt;
    return SimStage::Position{*x, *y, *z};
}

// f=w (where the stage is), f=m&x=X&y=Y&z=Z (a move), f=a (quick autofocus)
// and f=r (accurate autofocus), each with &auth=T: what the request starts,
// then the motion's next step, answered with the position reply: '+' when the
// stage has arrived, '*' while it moves; x, y and z from the fifth byte on. A
// step takes its time.
//
// f=m&b=y&x=..&y=..&z=..&auth=T, a focus stack's z move, puts the stage there
// at once; the client waits only for the end of the reply.
SimReply SimControl::stageRequest(const SimQuery &q)
{
    SimReply refusal;
    if (!authorised(q, &refusal))
        return refusal;
    SimStage *st = stage(q.value(QStringLiteral("s")));
    const QString code = q.value(QStringLiteral("f"));
    if (code == QLatin1String("m")) {
        const std::optional<SimStage::Position> to = target(q);
        if (!to)
            return SimReply::text(kBadRequest);
        if (q.value(QStringLiteral("b")) == QLatin1String("y")) {
            st->setAt(*to);
            SimReply r = SimReply::text("+OK\n");
            r.delayMs = stepDelay;
            return r;
        }
        st->moveTo(*to);
    } else if (code == QLatin1String("a")) {
        st->quickFocus();
    } else if (code == QLatin1String("r")) {
        st->accurateFocus();
    }
    const bool stepped = st->step();
    const SimStage::Position p = st->position();
    SimReply r =
        SimReply::text(printed(st->moving() ? "*MV %f %f %f\n" : "+OK %f %f %f\n", p.x, p.y, p.z));
    r.delayMs = stepped ? stepDelay : 0;
    return r;
}

// f=p&ps=N: a video frame of format N (1 to 4) at the stage's position;
// with &x=PX&y=PY&inset=1 the 168 x 140 part of it whose top-left corner is
// pixel (PX, PY), held inside the frame.
SimReply SimControl::frame(const SimQuery &q)
{
    const QString scopeName = q.value(QStringLiteral("s"));
    SimStage *st = stage(scopeName);
    const auto format = integer(q.value(QStringLiteral("ps")), 1, int(frameSizes().size()));
    if (!st || !format)
        return SimReply::notFound();
    const QSize size = frameSizes().at(*format - 1);
    QRect region(QPoint(0, 0), size);
    const bool inset = q.value(QStringLiteral("inset")) == QLatin1String("1");
    if (inset) {
        const auto px = integer(q.value(QStringLiteral("x")), -1000000, 1000000);
        const auto py = integer(q.value(QStringLiteral("y")), -1000000, 1000000);
        if (!px || !py)
            return SimReply::notFound();
        region = QRect(std::clamp(*px, 0, size.width() - kInsetWidth),
                       std::clamp(*py, 0, size.height() - kInsetHeight), kInsetWidth, kInsetHeight);
    }
    const SimStage::Position p = st->position();
    const QString slide = server.scope(scopeName)->slides.value(0);
    const QImage picture =
        specimen(slide).render(p.x, p.y, p.z - SimStage::focusAt(p.x, p.y), size, region);
    return SimReply::jpeg(SlideFactory::toJpeg(picture, inset ? kInsetQuality : kFrameQuality));
}

// f=d: micrometres per video pixel in x and y, then what the user may want to
// know about the microscope.
SimReply SimControl::describe(const SimQuery &q)
{
    const SimData::Scope *s = server.scope(q.value(QStringLiteral("s")));
    if (!s)
        return SimReply::text(kNoSuchScope);
    char scale[64];
    std::snprintf(scale, sizeof scale, "%f %f\n", Specimen::kMicronsPerPixel,
                  Specimen::kMicronsPerPixel);
    QByteArray body = scale;
    body += s->name.toLatin1() + " (simulated by velora-sim)\n";
    if (!s->description.isEmpty())
        body += s->description.toLatin1() + '\n';
    body += "Objective in use: 10x plan apochromat, NA 0.45\n"
            "Video: 640x480 to 1280x960 at 0.65 um per pixel\n"
            "Stage: the whole slide in x and y; focus drive 0 to 3 mm\n";
    body += "Slide on the stage: " + s->slides.value(0).toLatin1() + '\n';
    return SimReply::text(body);
}

// f=t: seconds left of the user's control time on the microscope; 0 for none.
SimReply SimControl::timeLeft(const SimQuery &q)
{
    const qint64 end = controlEnd(q.value(QStringLiteral("l")), q.value(QStringLiteral("s")));
    const qint64 left = end < 0 ? 0 : end - Clock::now();
    return SimReply::text(QByteArray::number(left) + '\n');
}

// f=cj&auth=T&ld=D&tlx=..&tly=..&brx=..&bry=..&n=NAME: an acquisition job over
// the region between the corners, sampled D times per millimetre.
SimReply SimControl::createJob(const SimQuery &q)
{
    SimReply refusal;
    if (!authorised(q, &refusal))
        return refusal;
    const auto density = integer(q.value(QStringLiteral("ld")), 1, 10);
    const auto left = number(q.value(QStringLiteral("tlx")));
    const auto top = number(q.value(QStringLiteral("tly")));
    const auto right = number(q.value(QStringLiteral("brx")));
    const auto bottom = number(q.value(QStringLiteral("bry")));
    const QString name = q.value(QStringLiteral("n"));
    const SimStage::Travel travel = slideTravel();
    if (!density || !left || !top || !right || !bottom || name.trimmed().isEmpty() ||
        name.size() > kMaxJobName || *left > *right || *top > *bottom || *left < travel.left ||
        *right > travel.right || *top < travel.top || *bottom > travel.bottom)
        return SimReply::text(kBadJob);

    SimJob job;
    job.name = name;
    job.density = *density;
    job.left = *left;
    job.top = *top;
    job.right = *right;
    job.bottom = *bottom;
    job.login = q.value(QStringLiteral("l"));
    job.scope = q.value(QStringLiteral("s"));
    job.created = Clock::now();
    jobList.append(job);

    SimReply r = SimReply::text("+OK\n");
    char region[160];
    std::snprintf(region, sizeof region, "density %d, (%.4f, %.4f) to (%.4f, %.4f)", job.density,
                  job.left, job.top, job.right, job.bottom);
    r.note = "job \"" + printable(job.name) + "\" by " + printable(job.login) + " on " +
             printable(job.scope) + ": " + region;
    return r;
}
