/*
 * Builds the rcgate query prefix that starts each of a control window's requests, from the login
 * and the microscope's name.
 */
#include "sessioninfo.h"

#include "net/requestaddress.h"

QString sessionQueryPrefix(const QString &login, const QString &scopeName)
{
    // The trailing "&" lets a caller append the next parameter directly.
    return QStringLiteral("/cgi-bin/rcgate?l=") + percentEncode(login) + QStringLiteral("&s=") +
           percentEncode(scopeName) + QChar('&');
}

void SessionInfo::fillQueryPrefix()
{
    queryPrefix = sessionQueryPrefix(login, scope.name);
}
