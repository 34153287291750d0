#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <optional>

#include "net/auth.h"
#include "simdata.h"
#include "slidefactory.h"

class SimControl;

// One reply of the simulated server.
struct SimReply
{
    int status = 200;
    QByteArray contentType = "text/plain; charset=ISO-8859-1";
    QByteArray body;
    // Sent this many milliseconds later (a stage step takes its time); 0: at once.
    int delayMs = 0;
    // A line for the server's log beside the request's (a job taken ...).
    QByteArray note;

    static SimReply text(const QByteArray &body);
    static SimReply jpeg(const QByteArray &body);
    static SimReply notFound();
};

// The parameters of a query string, each name and value percent-decoded as
// UTF-8 ('+' stays a plus sign). The first of several equal names counts.
class SimQuery
{
public:
    static SimQuery parse(const QByteArray &rawQuery);

    bool contains(const QString &name) const;
    QString value(const QString &name) const;

private:
    QList<QPair<QString, QString>> items;
};

// The state of the simulated Velora server and the replies it builds. The
// HTTP layer hands every request target (path and query, as sent) to reply().
// The current time comes from Clock::now(); the reservations of the data file
// are placed relative to the moment the object is made.
class VeloraSim
{
public:
    // Granted by an immediate reservation, unless a reservation comes sooner.
    static constexpr qint64 kGrantSeconds = 1800;
    // An immediate reservation needs this much time before the next one.
    static constexpr qint64 kMinimumLead = 300;

    explicit VeloraSim(const SimData::Data &data);

    SimReply reply(const QByteArray &target);

    // The slide named, drawn on first use and kept; nullptr for an unknown name.
    struct Slide
    {
        SlideGeometry geometry;
        QList<SlideMark> marks;
        QByteArray wholeJpeg;
        QByteArray smallJpeg;
    };
    const Slide *slide(const QString &name);

    QStringList logins() const;

    ~VeloraSim();

    // The microscopes' side: control sessions, stages, camera and jobs.
    SimControl &control() { return *microscopes; }

private:
    struct Account
    {
        QString login;
        QString password;
        std::optional<quint32> scheduleSeed; // last seed sent by f=sticket
        QSet<quint32> usedTokens;            // tokens accepted under that seed
    };
    struct Reservation
    {
        QString login;
        QString scope;
        qint64 start; // seconds since 1970
        qint64 end;
    };

    using CgiHandler = SimReply (VeloraSim::*)(const SimQuery &);
    using FileHandler = SimReply (VeloraSim::*)(const QString &name);

    // rcgate, by request code f
    SimReply checkAuth(const SimQuery &q);
    SimReply scopeList(const SimQuery &q);
    SimReply controlWindowTime(const SimQuery &q);
    SimReply scheduleTicket(const SimQuery &q);
    SimReply scheduleNow(const SimQuery &q);
    // The schedule of a microscope and reservations for a chosen time
    SimReply schedule(const SimQuery &q);
    SimReply scheduleTimed(const SimQuery &q);
    // rctally, by request code f
    SimReply slideMarks(const SimQuery &q);
    // files, by path prefix
    SimReply smallSlide(const QString &name);
    SimReply wholeSlide(const QString &name);
    SimReply fiducials(const QString &name);

    SimReply dispatch(const QHash<QString, CgiHandler> &handlers, const QByteArray &rawQuery);

    Account *account(const QString &login);
    const SimData::Scope *scope(const QString &name) const;
    quint32 scrambled(const Account &account, quint32 value);
    quint32 unscrambled(const Account &account, quint32 value);
    // Accepts a following token made with the account's password and seed,
    // once: the same token is refused afterwards.
    bool acceptToken(Account &account, quint32 seed, QSet<quint32> &used, const QString &token);
    // The account of l= when auth= is a following token made with its password
    // and the seed of its last f=sticket (accepted once); nullptr otherwise.
    Account *scheduleTokenHolder(const SimQuery &q);
    // The earliest start at or after t of a reservation of the scope; -1 for none.
    qint64 nextStart(const QString &scope, qint64 t) const;

    SimData::Data data;
    std::map<QString, Account> accounts;
    QList<Reservation> reservations;
    QSet<QString> slideNames;
    QHash<QString, Slide> slides;
    Auth keyer; // scrambles with an account's password (constructed once)

    QHash<QString, CgiHandler> gateHandlers;
    QHash<QString, CgiHandler> tallyHandlers;
    QList<QPair<QByteArray, FileHandler>> fileRoutes;

    // The requests of a control session, answered by the microscopes' side,
    // which checks their tokens with the accounts and control times kept here.
    friend class SimControl;
    SimReply controlRequest(const SimQuery &q);
    std::unique_ptr<SimControl> microscopes;
};
