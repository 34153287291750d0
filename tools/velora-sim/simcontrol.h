#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

#include "simstage.h"
#include "specimen.h"
#include "velorasim.h"

// An acquisition job as the simulated server took it from a control session.
struct SimJob
{
    QString name;
    int density = 0; // sampling positions per millimetre along each side
    double left = 0; // corners in tenths of a micrometre
    double top = 0;
    double right = 0;
    double bottom = 0;
    QString login;
    QString scope;
    qint64 created = 0; // seconds since 1970
};

// The microscopes' side of the simulated server: what a control session asks
// of a microscope once the scope browser has handed it over.
//
// - f=ticket: the session ticket, a fresh seed (scrambled with the account's
//   password) for the session of one login on one microscope, given only
//   while that login holds control time there;
// - f=w, f=m, f=a, f=r: the stage (one per microscope, SimStage), moved and
//   followed with position replies; f=m&b=y the focus stack's z moves;
// - f=p: video frames and focus-stack insets of the slide on the stage;
// - f=d: the video scale and a description of the microscope;
// - f=t: the control time left;
// - f=cj: acquisition jobs, kept in jobs() and noted in the log.
//
// The stage, focus and job requests carry a following token made from the
// password and the session's seed, not the one just used (kReplayWindow);
// the others carry none.
class SimControl
{
public:
    // Video frame formats 1 to 4 and the focus-stack inset.
    static const QList<QSize> &frameSizes();
    static constexpr int kInsetWidth = 168;
    static constexpr int kInsetHeight = 140;
    // Where a session's stage starts: this far (6 micrometres) above the
    // focus, so that an autofocus has something to do.
    static constexpr double kStartAboveFocus = 60;

    explicit SimControl(VeloraSim &server);
    ~SimControl();

    // The request codes answered here.
    static const QStringList &codes();
    SimReply reply(const SimQuery &q);

    // Real time each step of a stage motion takes before its position reply
    // goes out (and each z move of a focus stack); 0 answers at once.
    void setStepDelay(int milliseconds) { stepDelay = milliseconds; }

    const QList<SimJob> &jobs() const { return jobList; }

    // The stage of the microscope named, made on first use; nullptr for an
    // unknown microscope.
    SimStage *stage(const QString &scope);

private:
    // A session's following tokens come from the client's 15-bit random
    // numbers, which repeat after a few hundred tokens (after about 200 in
    // half the sessions): a genuine request can carry a token that an earlier
    // one carried. So a token is refused only while it is among the last
    // kReplayWindow accepted: a request sent again is refused, a long session
    // is not.
    static constexpr int kReplayWindow = 1;
    struct Session
    {
        quint32 seed = 0;
        QSet<quint32> usedTokens; // the last kReplayWindow accepted
        QList<quint32> recent;    // the same, oldest first
    };
    using Key = QPair<QString, QString>; // login, microscope

    SimReply ticket(const SimQuery &q);
    SimReply stageRequest(const SimQuery &q);
    SimReply frame(const SimQuery &q);
    SimReply describe(const SimQuery &q);
    SimReply timeLeft(const SimQuery &q);
    SimReply createJob(const SimQuery &q);

    // Checks the request's token against its session; on refusal returns false
    // and the reply to give in *refusal.
    bool authorised(const SimQuery &q, SimReply *refusal);
    // The end of the control time that login holds on scope now; -1 for none.
    qint64 controlEnd(const QString &login, const QString &scope) const;
    static std::optional<SimStage::Position> target(const SimQuery &q);
    const Specimen &specimen(const QString &slide);

    VeloraSim &server;
    std::map<Key, Session> sessions;
    std::map<QString, SimStage> stages;
    std::map<QString, std::unique_ptr<Specimen>> specimens;
    QList<SimJob> jobList;
    int stepDelay = 0;
};
