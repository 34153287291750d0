/*
 * Turns the data file's JSON into SimData::Data and checks every text against what the client's
 * 8-bit protocol can carry: Latin-1 only, no control characters, and no characters the protocol
 * treats as separators. parse builds a local result and copies it to *data only after every check
 * passes, so a failed parse leaves *data as it was. Scopes are read before accounts because each
 * reservation must name a scope that has already been accepted. Each check stops at the first
 * problem and reports it through fail.
 */
#include "simdata.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace SimData {

namespace {

// The microscope list is 8-bit text, and its reader cuts names and slide
// words at 79 bytes.
constexpr int kMaxWordBytes = 79;

// Checks UTF-16 units, and surrogate halves are above 0xff, so characters outside the Basic
// Multilingual Plane are refused as well.
bool isLatin1(const QString &s)
{
    for (QChar c : s) {
        if (c.unicode() > 0xff)
            return false;
    }
    return true;
}

// With allowLineEnds true, only '\n' is let through; '\r' and tab still count as control
// characters, so "a\tb" returns true.
bool hasControl(const QString &s, bool allowLineEnds)
{
    for (QChar c : s) {
        if (c == QLatin1Char('\n') && allowLineEnds)
            continue;
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// A string, or an array of strings joined by line ends.
bool readLines(const QJsonValue &value, QString *out)
{
    // A missing or null value gives empty text, which makes the banner and descriptions optional.
    if (value.isUndefined() || value.isNull()) {
        out->clear();
        return true;
    }
    if (value.isString()) {
        *out = value.toString();
        return true;
    }
    if (!value.isArray())
        return false;
    QStringList lines;
    for (const QJsonValue &line : value.toArray()) {
        // One non-string element rejects the whole value, for example ["a", 1]. An empty array
        // gives empty text.
        if (!line.isString())
            return false;
        lines << line.toString();
    }
    *out = lines.join(QLatin1Char('\n'));
    return true;
}

// Returns an empty string when the slide name is acceptable, otherwise the message to report.
QString checkSlide(const QString &slide)
{
    if (slide.isEmpty())
        return QStringLiteral("empty slide name");
    const QChar first = slide.at(0);
    // The first character must be an ASCII letter or digit, so "_x" and a name starting with "é"
    // are both refused.
    if (first.unicode() > 0x7f || !first.isLetterOrNumber())
        return QStringLiteral("slide name \"%1\" must begin with a letter or digit").arg(slide);
    for (QChar c : slide) {
        if (c.isSpace() || c == QLatin1Char('$') || c == QLatin1Char('#') ||
            c == QLatin1Char('^') || c.unicode() < 0x20)
            return QStringLiteral("slide name \"%1\" holds a blank, '$', '#', '^' or a control "
                                  "character")
                .arg(slide);
    }
    // Once the text is known to be Latin-1, each character is one byte, so this size limit matches
    // the reader's 79-byte cut.
    if (!isLatin1(slide) || slide.size() > kMaxWordBytes)
        return QStringLiteral("slide name \"%1\" is not Latin-1 text of at most %2 characters")
            .arg(slide)
            .arg(kMaxWordBytes);
    return QString();
}

// Returns false in every case so callers can write return fail(...); error may be null.
bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

} // namespace

bool parse(const QByteArray &json, Data *data, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // Empty input, as from a failed bundled(), also ends here.
    if (doc.isNull())
        return fail(error, QStringLiteral("not valid JSON: %1 at offset %2")
                               .arg(parseError.errorString())
                               .arg(parseError.offset));
    if (!doc.isObject())
        return fail(error, QStringLiteral("the top level must be an object"));
    const QJsonObject root = doc.object();
    Data result;

    if (!readLines(root.value(QLatin1String("banner")), &result.banner))
        return fail(error, QStringLiteral("\"banner\" must be a string or a list of strings"));
    // The banner may keep line feeds but no '$' or '#'.
    if (result.banner.contains(QLatin1Char('$')) || result.banner.contains(QLatin1Char('#')) ||
        !isLatin1(result.banner) || hasControl(result.banner, true))
        return fail(error, QStringLiteral("the banner may not hold '$', '#', control characters "
                                          "or characters beyond Latin-1"));

    QSet<QString> scopeNames;
    const QJsonValue scopes = root.value(QLatin1String("scopes"));
    if (!scopes.isArray())
        return fail(error, QStringLiteral("\"scopes\" must be a list"));
    for (const QJsonValue &value : scopes.toArray()) {
        // A non-object entry reads as an empty object, so it fails below on its empty name.
        const QJsonObject o = value.toObject();
        Scope scope;
        scope.name = o.value(QLatin1String("name")).toString();
        // Missing or non-boolean values count as not reservable.
        scope.reservable = o.value(QLatin1String("reservable")).toBool(false);
        if (scope.name.isEmpty() || !isLatin1(scope.name) || hasControl(scope.name, false) ||
            scope.name.size() > kMaxWordBytes)
            return fail(error, QStringLiteral("scope name \"%1\" must be one line of Latin-1 "
                                              "text of 1 to %2 characters")
                                   .arg(scope.name)
                                   .arg(kMaxWordBytes));
        // Names are compared exactly, so "Scope A" and "scope a" are two different scopes.
        if (scopeNames.contains(scope.name))
            return fail(error, QStringLiteral("scope \"%1\" is listed twice").arg(scope.name));
        scopeNames.insert(scope.name);
        if (!readLines(o.value(QLatin1String("description")), &scope.description))
            return fail(error, QStringLiteral("the description of \"%1\" must be a string or a "
                                              "list of strings")
                                   .arg(scope.name));
        // Descriptions refuse '^' but may hold '$' and '#', unlike the banner.
        if (scope.description.contains(QLatin1Char('^')) || !isLatin1(scope.description) ||
            hasControl(scope.description, true))
            return fail(error, QStringLiteral("the description of \"%1\" may not hold '^', "
                                              "control characters or characters beyond Latin-1")
                                   .arg(scope.name));
        // A missing or non-array "slides" gives no slides and fails just below. A non-string entry
        // becomes an empty name, which checkSlide refuses.
        for (const QJsonValue &slide : o.value(QLatin1String("slides")).toArray())
            scope.slides << slide.toString();
        if (scope.slides.isEmpty())
            return fail(error, QStringLiteral("scope \"%1\" has no slides").arg(scope.name));
        for (const QString &slide : std::as_const(scope.slides)) {
            const QString problem = checkSlide(slide);
            if (!problem.isEmpty())
                return fail(error, problem);
        }
        result.scopes << scope;
    }

    QSet<QString> logins;
    const QJsonValue accounts = root.value(QLatin1String("accounts"));
    if (!accounts.isArray())
        return fail(error, QStringLiteral("\"accounts\" must be a list"));
    for (const QJsonValue &value : accounts.toArray()) {
        const QJsonObject o = value.toObject();
        Account account;
        account.login = o.value(QLatin1String("login")).toString();
        account.password = o.value(QLatin1String("password")).toString();
        if (account.login.isEmpty() || account.password.isEmpty())
            return fail(error, QStringLiteral("every account needs a login and a password"));
        // Logins are compared exactly, like scope names.
        if (logins.contains(account.login))
            return fail(error, QStringLiteral("login \"%1\" is listed twice").arg(account.login));
        logins.insert(account.login);
        // A missing "reservations" gives an account with none.
        for (const QJsonValue &r : o.value(QLatin1String("reservations")).toArray()) {
            const QJsonObject ro = r.toObject();
            Reservation reservation;
            reservation.scope = ro.value(QLatin1String("scope")).toString();
            // A non-number reads as 0, meaning the moment the server starts. Fractions are cut
            // toward zero, so 1.9 becomes 1 and -0.5 becomes 0.
            reservation.start = qint64(ro.value(QLatin1String("start")).toDouble());
            reservation.length = qint64(ro.value(QLatin1String("length")).toDouble());
            // This relies on scopeNames being complete, which is why the scopes loop runs first.
            if (!scopeNames.contains(reservation.scope))
                return fail(error, QStringLiteral("a reservation of \"%1\" names the unknown "
                                                  "scope \"%2\"")
                                       .arg(account.login, reservation.scope));
            // A missing length reads as 0 and is refused, as are negative lengths.
            if (reservation.length <= 0)
                return fail(
                    error,
                    QStringLiteral("a reservation of \"%1\" has no length").arg(account.login));
            account.reservations << reservation;
        }
        result.accounts << account;
    }

    *data = result;
    return true;
}

QByteArray bundled()
{
    QFile file(QStringLiteral(":/velora-sim/velora-sim.json"));
    // An empty result makes parse fail with a JSON error instead of starting the server with no
    // data.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace SimData
