#include "cnumbers.h"

#include <charconv>
#include <clocale>
#include <cstdlib>

#if defined(_WIN32)
#include <locale.h>
#else
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace {

#if defined(_WIN32)
using CLocale = _locale_t;
CLocale cLocale()
{
    static const CLocale locale = _create_locale(LC_NUMERIC, "C");
    return locale;
}
double toDouble(const char *p, char **end)
{
    return _strtod_l(p, end, cLocale());
}
float toFloat(const char *p, char **end)
{
    return _strtof_l(p, end, cLocale());
}
#else
using CLocale = locale_t;
CLocale cLocale()
{
    static const CLocale locale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    return locale;
}
double toDouble(const char *p, char **end)
{
    return strtod_l(p, end, cLocale());
}
float toFloat(const char *p, char **end)
{
    return strtof_l(p, end, cLocale());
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

float cStrtof(const char *p, const char **end)
{
    char *stop = nullptr;
    const float value = toFloat(p, &stop);
    if (end)
        *end = stop;
    return value;
}

double cAtof(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    return cStrtod(bytes.constData());
}
