#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What the simulated server offers, as read from its data file (JSON):
//
// {
//   "banner": ["first line", "second line"],
//   "accounts": [
//     { "login": "demo", "password": "velora",
//       "reservations": [ { "scope": "Scope A", "start": 120, "length": 600 } ] }
//   ],
//   "scopes": [
//     { "name": "Scope A", "reservable": true,
//       "description": ["line one", "line two"],
//       "slides": ["kidney_HE_01", "liver_HE_02"] }
//   ]
// }
//
// "description" and "banner" may also be single strings. A reservation's
// "start" is in seconds from the moment the server starts (negative: already
// begun), its "length" in seconds.
namespace SimData {

struct Reservation
{
    QString scope;
    qint64 start = 0; // seconds from server start
    qint64 length = 0;
};

struct Account
{
    QString login;
    QString password;
    QList<Reservation> reservations;
};

struct Scope
{
    QString name;
    QString description;
    bool reservable = false;
    QStringList slides;
};

struct Data
{
    QString banner; // lines joined by '\n'; empty for none
    QList<Account> accounts;
    QList<Scope> scopes;
};

// Reads and checks a data file's contents. On failure returns false and
// describes the first problem in *error.
bool parse(const QByteArray &json, Data *data, QString *error);

// The data file built into the program.
QByteArray bundled();

} // namespace SimData
