#include "requestaddress.h"

QString percentEncode(const QString &value)
{
    static const char digits[] = "0123456789ABCDEF";
    const QByteArray utf8 = value.toUtf8();
    QString out;
    // Each byte yields at most three characters, so this reserve avoids regrowth.
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += QChar(c);
        } else {
            out += QChar('%');
            // The high nibble, then the low one: a space (0x20) becomes "%20".
            out += QChar(digits[c >> 4]);
            out += QChar(digits[c & 0xf]);
        }
    }
    return out;
}

QByteArray removeDotSegments(QByteArrayView in)
{
    // The steps of RFC 3986, section 5.2.4, on an input that shrinks from the
    // front while the output grows; ".." takes back the output's last segment.
    QByteArray out;
    out.reserve(in.size());
    // Cuts the output at its last '/', or empties it when it has none: "/a/b" -> "/a".
    auto dropLastSegment = [&out] { out.truncate(qMax<qsizetype>(out.lastIndexOf('/'), 0)); };
    while (!in.isEmpty()) {
        if (in.startsWith("../")) {
            in = in.sliced(3);
        } else if (in.startsWith("./") || in.startsWith("/./")) {
            in = in.sliced(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.startsWith("/../")) {
            in = in.sliced(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The first segment, with its leading '/', up to the next '/'.
            const qsizetype next = in.indexOf('/', 1);
            // With no further '/', the rest of the input is the last segment.
            const qsizetype take = next < 0 ? in.size() : next;
            out += in.first(take);
            in = in.sliced(take);
        }
    }
    return out;
}

// A path that already holds '?' makes the first parameter go in after '&' rather than a second
// '?'.
RequestAddress::RequestAddress(const QString &host, const QString &path)
    : address(QStringLiteral("http://") + host + path), hasQuery(path.contains(QChar('?')))
{
}

void RequestAddress::separator()
{
    if (!hasQuery) {
        address += QChar('?');
        hasQuery = true;
    } else if (!address.endsWith(QChar('?')) && !address.endsWith(QChar('&'))) {
        address += QChar('&');
    }
}

RequestAddress &RequestAddress::value(const char *name, const QString &v)
{
    return raw(name, percentEncode(v));
}

RequestAddress &RequestAddress::raw(const char *name, const QString &text)
{
    separator();
    address += QLatin1String(name) + QChar('=') + text;
    return *this;
}

RequestAddress &RequestAddress::raw(const char *name, long number)
{
    return raw(name, QString::number(number));
}

RequestAddress &RequestAddress::append(const QString &text)
{
    address += text;
    // Text carrying its own '?' means later parameters are joined with '&'.
    if (text.contains(QChar('?')))
        hasQuery = true;
    return *this;
}
