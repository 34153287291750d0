#pragma once

#include "browser/scopeinfo.h"

#include <QString>

// What the scope browser hands to a new control window.
struct SessionInfo
{
    ScopeInfo scope;
    QString host;
    QString queryPrefix; // "/cgi-bin/rcgate?l=<login>&s=<microscope>&"
    quint32 ticket = 0;
    QString login;
    QString password;

    // Builds queryPrefix from login and the microscope's name.
    void fillQueryPrefix();
};

// "/cgi-bin/rcgate?l=" + login + "&s=" + microscope + "&", both percent-encoded.
QString sessionQueryPrefix(const QString &login, const QString &scopeName);
