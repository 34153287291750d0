#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Percent-encodes a value that comes from the user or the server: every byte of
// its UTF-8 form other than ASCII letters, digits, '-', '.', '_' and '~'
// becomes '%' and two hexadecimal digits.
QString percentEncode(const QString &value);

// An address's path with its "." and ".." segments resolved, as a reference
// is resolved against its base: "/a/./b/../c" -> "/a/c". Empty segments stay.
QByteArray removeDotSegments(QByteArrayView path);

// Builds a request address: "http://" + host + path, then for a CGI program
// "?" and the parameters joined by '&'. Values given with value() are
// percent-encoded; numbers and tokens go in as they are.
//
//   RequestAddress(host, "/cgi-bin/rcgate").raw("f", "i").toString()
//   -> "http://host/cgi-bin/rcgate?f=i"
class RequestAddress
{
public:
    RequestAddress(const QString &host, const QString &path);

    // name=percent-encoded value
    RequestAddress &value(const char *name, const QString &v);
    // name=text as it is (request codes, numbers, tokens)
    RequestAddress &raw(const char *name, const QString &text);
    RequestAddress &raw(const char *name, long number);
    // Text appended as it is, for a prefix that already holds parameters.
    RequestAddress &append(const QString &text);

    QString toString() const { return address; }
    operator QString() const { return address; }

private:
    void separator();

    QString address;
    bool hasQuery = false;
};
