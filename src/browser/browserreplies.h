#pragma once

#include "browser/scopeinfo.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Readers of the scope browser's replies: pure functions from the reply body
// to a value, so that the slots stay small and the formats can be tested alone.

// The microscope list (f=i): a banner, then entries of the form
//   '$' or '#', name, '\n', description, '^', slide names one per line, '^'.
// A slide list also ends at a line that begins with '$' or '#'. However the
// reply is made, the reading's work and what it keeps stay within a few times
// the reply's size.
struct ScopeList
{
    QString banner;
    QList<ScopeInfo> scopes;
};
ScopeList readScopeList(const QByteArray &reply);

// A control-time reply (f=cwt): '*' (no control time), or two integers, the
// seconds from now to the start and the length.
struct ControlWindowReply
{
    enum Kind
    {
        NoReservation,
        Times,
        Unreadable
    };
    Kind kind = Unreadable;
    long offset = 0;
    long length = 0;
};
ControlWindowReply readControlWindow(const QByteArray &reply);

// A '+' reply that carries a hexadecimal number from byte `offset` on
// (f=sticket: 4, f=ticket: 3); white space before the number is skipped.
struct HexGrant
{
    bool granted = false; // first byte '+'
    bool hasNumber = false;
    quint32 number = 0;
};
HexGrant readHexGrant(const QByteArray &reply, int offset);

// The immediate reservation reply (f=schdnow): '+' then a word, the granted
// seconds (120 when missing) and the next reservation's start (0 when missing,
// -1 for none).
struct ReserveNowReply
{
    bool granted = false;
    int seconds = 120;
    long nextStart = 0;
};
ReserveNowReply readReserveNow(const QByteArray &reply);

// The text of the "Success!" box for a granted reservation.
QString reserveNowSuccessText(const ReserveNowReply &reply);

// The session ticket reply (f=ticket): exactly "-NO_AUTHORIZATION" or exactly
// "-UNSCHEDULED" refuse; '+' grants with the ticket in hexadecimal from the
// fourth byte on. The reply is taken as text, up to a zero byte if it holds one.
struct TicketReply
{
    enum Kind
    {
        NoAuthorization,
        Unscheduled,
        Granted,
        Unreadable // anything else, a '+' without a ticket among them
    };
    Kind kind = Unreadable;
    quint32 ticket = 0;
};
TicketReply readTicket(const QByteArray &reply);
