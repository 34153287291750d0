#include "requestaddress.h"

QString percentEncode(const QString &value)
{
    static const char digits[] = "0123456789ABCDEF";
    const QByteArray utf8 = value.toUtf8();
    QString out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += QChar(c);
        } else {
            out += QChar('%');
            out += QChar(digits[c >> 4]);
            out += QChar(digits[c & 0xf]);
        }
    }
    return out;
}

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
    if (text.contains(QChar('?')))
        hasQuery = true;
    return *this;
}
