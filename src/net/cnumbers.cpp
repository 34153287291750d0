/*
 * Gives locale-independent number conversions by pairing each call with one cached "C" numeric
 * locale: on Windows it goes to the _l variants, elsewhere to strtod_l, or it is installed for the
 * thread around vsscanf. cDecimal first cuts the text down to a plain decimal number and only then
 * hands it to cStrtod.
 */
#include "cnumbers.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace {

#if defined(_WIN32)
_locale_t cLocale()
{
    static const _locale_t locale = _create_locale(LC_NUMERIC, "C");
    return locale;
}

double toDouble(const char *p, char **end)
{
    return _strtod_l(p, end, cLocale());
}

int scanC(const char *text, const char *format, va_list args)
{
    return _vsscanf_l(text, format, cLocale(), args);
}
#else
locale_t cLocale()
{
    // Created on first use and never freed, so every later call shares it.
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    return locale;
}

double toDouble(const char *p, char **end)
{
    return strtod_l(p, end, cLocale());
}

int scanC(const char *text, const char *format, va_list args)
{
    // The "C" numbers for this thread, only for the length of the call.
    const locale_t previous = uselocale(cLocale());
    const int n = std::vsscanf(text, format, args);
    // Restores whatever locale the thread had, the global one included, so callers see no change.
    uselocale(previous);
    return n;
}
#endif

} // namespace

QString cFixed(double value, int decimals)
{
    // std::to_chars writes fixed notation exactly as printf does in the "C"
    // locale; 350 characters hold any double with up to 20 decimals.
    char text[350];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return QString::fromLatin1(text, int(result.ptr - text));
}

double cStrtod(const char *p, const char **end)
{
    char *stop = nullptr;
    const double value = toDouble(p, &stop);
    if (end)
        *end = stop;
    return value;
}

int cSscanf(const char *text, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = scanC(text, format, args);
    va_end(args);
    return n;
}

double cDecimal(const QString &text)
{
    const QByteArray bytes = text.toLatin1(); // other characters become '?' and end the number
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char *p = bytes.constData();
    // Skips the characters isspace reports in the "C" locale: space, and tab through carriage
    // return.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const char *const start = p;
    if (*p == '+' || *p == '-')
        ++p;
    const char *const mantissa = p;
    while (digit(*p))
        ++p;
    qsizetype digits = p - mantissa;
    if (*p == '.') {
        const char *const fraction = ++p;
        while (digit(*p))
            ++p;
        digits += p - fraction;
    }
    // A lone sign or point is no number: "-" and "." both read as 0.
    if (digits == 0)
        return 0;
    // An exponent counts only with its digits: "2e" and "2e+" are 2.
    if (*p == 'e' || *p == 'E') {
        const char *e = p + 1;
        if (*e == '+' || *e == '-')
            ++e;
        if (digit(*e)) {
            while (digit(*e))
                ++e;
            p = e;
        }
    }
    // Copying only up to p keeps strtod from reading further: for "-1.5e+x" the exponent has no
    // digit, p stays at 'e', and "-1.5" gives -1.5.
    const QByteArray number(start, p - start);
    const double value = cStrtod(number.constData());
    // An overflow to infinity reads as 0.
    return std::isfinite(value) ? value : 0;
}

QByteArray terminatedCopy(const QByteArray &reply)
{
    // Building the array from pointer and size copies the bytes into new storage, which QByteArray
    // ends with a zero byte.
    return QByteArray(reply.constData(), reply.size());
}
