#pragma once

#include <QByteArray>
#include <QString>

// Numbers as C's printf and strtod write and read them in the "C" locale,
// whatever locale the user runs under: requests, replies and the coordinate
// fields always use a point as the decimal separator.

// printf's "%.<decimals>f" of value, to the digit (ties and -0 as printf has them).
QString cFixed(double value, int decimals);

// strtod in the "C" locale: leading white space skipped, the longest leading
// number taken. *end (when given) receives the first byte not used, or p
// itself when no number was read. p must point into a zero-terminated text.
double cStrtod(const char *p, const char **end = nullptr);

// sscanf in the "C" locale, with the platform's own reading of each
// conversion (a dangling exponent such as "2e" included). text must be
// zero-terminated.
int cSscanf(const char *text, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(scanf, 2, 3)))
#endif
    ;

// The leading decimal number of a field's text: optional white space, an
// optional sign, digits with an optional point and digits (at least one digit
// in all), an optional exponent. Unlike atof it takes no hexadecimal, "inf" or
// "nan": text without such a number reads as 0, and so does a number too large
// to be finite.
double cDecimal(const QString &text);

// A copy of a reply that is terminated after its last byte (an array made
// from raw data need not be), so that the C conversions on it stop there at
// the latest.
QByteArray terminatedCopy(const QByteArray &reply);
