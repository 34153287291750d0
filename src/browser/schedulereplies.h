#pragma once

#include "browser/browserreplies.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Readers of the scheduling dialog's replies: pure functions from the reply
// body to a value, so that the dialog's slots only read, decide and show.

// The schedule of one microscope (f=getschd): one reservation a line,
//   start (seconds since 1970) and duration (seconds), "%li %d", then '\n'.
// The body is cut into n records of equal size, n being the number of line
// feeds; record i begins at byte i * (size / n) and is read within its own
// bytes only. A value that a record does not supply is the one of the record
// before: the duration before the first record is 600 s, the start 0.
//
// A schedule of more than maxScheduleLines lines is not read at all: real
// schedules hold tens of reservations, and a table of a million rows (a reply
// of 1 MB of line feeds) takes the dialog's memory and time for good.
constexpr int maxScheduleLines = 10000;

struct ScheduleEntry
{
    qint64 start = 0;
    int duration = 600;
};
struct Schedule
{
    bool tooLong = false;         // more than maxScheduleLines lines: nothing is read
    bool refused = false;         // first byte '-': the rows are raised, none is written
    int rows = 0;                 // n: the rows the table needs
    QList<ScheduleEntry> entries; // one per record; empty when refused or too long
};
Schedule readSchedule(const QByteArray &reply);

// The three cells of a schedule row: start and end as local date and time
// ("Thu Jun 26 09:00:00 2003"), and the duration as minutes and seconds
// ("%i:%02i": 90 s is "1:30", 3600 s is "60:00").
QStringList scheduleCells(const ScheduleEntry &entry);

// The reservation reply (f=schdt): "-C" refuses because the time overlaps
// another reservation, "-N" refuses the user; a grant reads "%s %li %li", a
// word and then the seconds from now to the reserved start and its length.
// An empty reply (nothing but white space before its end or first zero byte),
// and one that begins with '-' and anything but C or N, is a refusal of
// another kind: it carries the reply's first line to show.
struct TimedReservation
{
    enum Kind
    {
        Granted,
        Overlap,       // "-C"
        NotAuthorized, // "-N"
        Refused        // empty, or '-' and anything else
    };
    Kind kind = Refused;
    bool hasTimes = false; // a grant that holds both numbers
    long wait = 0;         // seconds from now to the start
    long length = 0;       // seconds
    QString text;          // Refused: the reply's first line, at most 200 characters
};
TimedReservation readTimedReservation(const QByteArray &reply);

// The scheduling seed (f=sticket) as the dialog reads it: '+' grants, and the
// seed is the hexadecimal number read with "%x" from the fifth byte on.
HexGrant readScheduleSeed(const QByteArray &reply);
