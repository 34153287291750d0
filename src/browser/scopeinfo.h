#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One entry of the microscope list.
struct ScopeInfo
{
    QString name;
    QString description;
    QStringList slides;
    bool reservable = false; // control time can be taken at once
};

// A control time from its start to its end, in seconds since 1970.
struct ControlTime
{
    qint32 start = -1;
    qint32 end = -1;
    bool operator==(const ControlTime &other) const
    {
        return start == other.start && end == other.end;
    }
};

// One microscope's known control time, in seconds since 1970 (-1: none), and
// the further times the user holds on it after that one, earliest first: the
// next that has not ended takes its place when it ends.
struct ScopeTime
{
    QString scopeName;
    qint32 start = -1;
    qint32 end = -1;
    bool active = false;
    QList<ControlTime> later;
};
