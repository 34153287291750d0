#include "fuzzing.h"
#include "net/requestaddress.h"

#include <QString>

// Values typed by the user or taken from a reply, read as UTF-8 and as
// Latin-1: the encoding is Qt's percent-encoding of the value's UTF-8 bytes
// (the same unreserved characters, the same capital digits).
TAVRO_FUZZ(bytes)
{
    for (const QString &value : {QString::fromUtf8(bytes), QString::fromLatin1(bytes)})
        FUZZ_CHECK(percentEncode(value) == QLatin1String(value.toUtf8().toPercentEncoding()));
}
