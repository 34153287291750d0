#pragma once

#include <QObject>
#include <QString>

// Builds the tokens that prove knowledge of the password without sending it.
// The key is the password; the seed comes scrambled from the server.
class Auth : public QObject
{
    Q_OBJECT

public:
    Auth();

    void setKey(QString k) { key = k; }
    void setSeed(quint32 x) { sessionSeed = unscramble(x); }

    static quint8 rotateLeft8(quint8 value, int n);
    static quint8 rotateRight8(quint8 value, int n);

    quint32 scramble(quint32 v) const;
    quint32 unscramble(quint32 v) const;

    // "<scrambled r>&rndsd=<r>" for a fresh random r, both in lowercase hex.
    QString firstToken();
    // One following token, in lowercase hex.
    QString nextToken();

    quint32 seed() const { return sessionSeed; }

    // The process-wide generator behind the tokens: values 0 to 32767.
    static void seedRandom(quint32 seed);
    static int random();

    // Rotation count of one key character (negative counts rotate nothing).
    static int rotationCount(QChar c);

private:
    quint32 sessionSeed = 0;
    QString key;
};
