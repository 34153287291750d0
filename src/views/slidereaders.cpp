#include "slidereaders.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

bool isSpace(char c)
{
    // The white space of the C locale, as scanf skips it.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Walks a body the way one scanf call walks its input, without ever looking
// beyond the end.
class BodyScanner
{
public:
    explicit BodyScanner(const QByteArray &body)
        : begin(body.constData()), end(body.constData() + body.size())
    {
    }

    // Skips white space from p; returns the first other byte or the end.
    const char *skipSpace(const char *p) const
    {
        while (p < end && isSpace(*p))
            ++p;
        return p;
    }

    // "%*s": skips white space, then a word. False when no word is left.
    bool skipWord(const char *&p) const
    {
        p = skipSpace(p);
        if (p == end)
            return false;
        while (p < end && !isSpace(*p))
            ++p;
        return true;
    }

    // " %f": skips white space and converts the number that starts there.
    bool readFloat(const char *&p, float &value) const
    {
        p = skipSpace(p);
        if (p == end)
            return false;
        const char *wordEnd = p;
        while (wordEnd < end && !isSpace(*wordEnd))
            ++wordEnd;
        // The conversion works on a terminated copy of the word, so it cannot
        // run past it.
        const std::string word(p, size_t(wordEnd - p));
        float v = 0;
        int used = 0;
        if (std::sscanf(word.c_str(), "%f%n", &v, &used) != 1)
            return false;
        value = v;
        p += used;
        return true;
    }

    const char *const begin;
    const char *const end;
};

} // namespace

FiducialValues readFiducials(const QByteArray &body, const FiducialValues &previous, int *converted)
{
    int v[8];
    for (int i = 0; i < 4; ++i) {
        v[2 * i] = previous.fiducial[i].x();
        v[2 * i + 1] = previous.fiducial[i].y();
    }
    float widthMm = previous.widthMm;
    float heightMm = previous.heightMm;

    // A deep copy is terminated after its last byte (a raw-data array need not
    // be), so the scan ends there at the latest.
    const QByteArray text(body.constData(), body.size());
    int n = std::sscanf(text.constData(), "%i\n%i\n%i\n%i\n%i\n%i\n%i\n%i\n%f\n%f\n", &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &widthMm, &heightMm);
    if (n < 0)
        n = 0;

    FiducialValues out;
    for (int i = 0; i < 4; ++i)
        out.fiducial[i] = QPoint(v[2 * i], v[2 * i + 1]);
    if (n < 10) {
        out.widthMm = 75.67f;
        out.heightMm = 50.325f;
    } else {
        out.widthMm = widthMm;
        out.heightMm = heightMm;
    }
    if (converted)
        *converted = n;
    return out;
}

QList<CoordinateTriple> readSlideMarks(const QByteArray &body)
{
    QList<CoordinateTriple> marks;
    BodyScanner scan(body);
    CoordinateTriple record;
    // Each line's reading begins at its first byte that is not white space.
    // Empty and blank lines run on into the next line that has one, so a run
    // of them all begin at one byte; they read the same numbers into the
    // record, which the first of them has already done. So a run is crossed a
    // few times at most, however many lines it holds, and the work stays in
    // proportion to the body's size.
    const char *from = nullptr; // where the previous line's reading began
    const char *line = scan.begin;
    while (line < scan.end) {
        const char *p = from && line <= from ? from : scan.skipSpace(line);
        if (p != from) {
            from = p;
            if (scan.skipWord(p) && scan.readFloat(p, record.x))
                scan.readFloat(p, record.y);
        }
        marks.append(record);
        const char *feed =
            static_cast<const char *>(std::memchr(line, '\n', size_t(scan.end - line)));
        line = feed ? feed + 1 : scan.end;
    }
    return marks;
}

double quotient(double a, double b)
{
    if (b != 0)
        return a / b;
    if (a == 0 || std::isnan(a) || std::isnan(b))
        return std::numeric_limits<double>::quiet_NaN();
    const bool negative = std::signbit(a) != std::signbit(b);
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
}

int truncateToPixel(double value)
{
    constexpr double limit = 1 << 30;
    if (std::isnan(value))
        return 0;
    if (value >= limit)
        return 1 << 30;
    if (value <= -limit)
        return -(1 << 30);
    return int(value);
}
