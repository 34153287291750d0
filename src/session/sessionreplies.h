#pragma once

#include "views/coordinatetriple.h"

#include <QByteArray>
#include <QString>

// Readers of the control window's replies: pure functions from the reply body
// to a value, so that the slots only decide and show. None reads past the end
// of the body, and a number that cannot be read keeps the value given for it.

// The position reply (to a move, a position query and both autofocus
// requests): byte 1 '+' (arrived) or '*' (still moving), bytes 2 to 4 not
// read, then x, y and z in tenths of a micrometre as "%f %f %f" reads them.
struct PositionReply
{
    enum Status
    {
        Arrived,
        Moving,
        Invalid // the first byte is neither '+' nor '*'; nothing was read
    };
    Status status = Invalid;
    CoordinateTriple position; // `previous` with the values that were read
    int valuesRead = 0;
};
PositionReply readPositionReply(const QByteArray &reply, const CoordinateTriple &previous);

// The system information (f=d): a first line with the micrometres per video
// pixel in x and y ("%f %f\n"), then free text for the user.
struct SystemInfoReply
{
    float micronsPerPixelX = 0;
    float micronsPerPixelY = 0;
    QString text; // everything after the first line feed; empty without one
};
SystemInfoReply readSystemInfo(const QByteArray &reply, float previousX, float previousY);

// The remaining control time (f=t): one integer read as "%i" reads it (a sign,
// 0x for hexadecimal, a leading 0 for octal); whatever follows is ignored.
struct RemainingTimeReply
{
    bool hasNumber = false;
    int seconds = 0; // held within the range of int
};
RemainingTimeReply readRemainingTime(const QByteArray &reply);
