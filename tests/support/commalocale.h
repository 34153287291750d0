#pragma once

#include <QByteArray>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <clocale>

// A C library locale that writes a decimal comma, for the tests that prove
// numbers keep their point. An installed German, French or Dutch locale is
// taken as it is; otherwise German is compiled with localedef into a folder
// of the test's own and found through LOCPATH, so nothing is installed.
class CommaLocale
{
public:
    CommaLocale()
    {
        const QByteArray saved = std::setlocale(LC_ALL, nullptr);
        for (const char *candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
            if (isComma(candidate)) {
                found = candidate;
                break;
            }
        if (found.isEmpty() && dir.isValid()) {
            QProcess localedef;
            localedef.start(QStringLiteral("localedef"),
                            {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                             QStringLiteral("UTF-8"), dir.filePath(QStringLiteral("de_DE.UTF-8"))});
            if (localedef.waitForFinished(60000) && localedef.exitCode() == 0) {
                qputenv("LOCPATH", dir.path().toLocal8Bit());
                if (isComma("de_DE.UTF-8"))
                    found = "de_DE.UTF-8";
            }
        }
        std::setlocale(LC_ALL, saved.constData());
    }
    ~CommaLocale() { qunsetenv("LOCPATH"); }

    // The locale's name, or empty when none could be had.
    QByteArray name() const { return found; }

private:
    static bool isComma(const char *candidate)
    {
        return std::setlocale(LC_ALL, candidate) && std::localeconv()->decimal_point[0] == ',';
    }

    QTemporaryDir dir;
    QByteArray found;
};

// Puts the C library's locale and the toolkit's default locale back as they
// were when it was made, for a test that changes them.
class LocaleRestorer
{
public:
    LocaleRestorer() : savedC(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleRestorer()
    {
        std::setlocale(LC_ALL, savedC.constData());
        QLocale::setDefault(savedDefault);
    }
    LocaleRestorer(const LocaleRestorer &) = delete;
    LocaleRestorer &operator=(const LocaleRestorer &) = delete;

private:
    QByteArray savedC;
    QLocale savedDefault;
};
