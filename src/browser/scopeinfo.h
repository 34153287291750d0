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

// One microscope's known control time, in seconds since 1970 (-1: none).
struct ScopeTime
{
    QString scopeName;
    qint32 start = -1;
    qint32 end = -1;
    bool active = false;
};
