#pragma once

// A small disk of a test's own: a tmpfs of a given size mounted on a fresh
// temporary directory for as long as the object lives, and a filler file that
// takes up all but a chosen number of bytes of it. Mounting needs root; where
// it is refused, isMounted() is false and reason() says why, for a QSKIP.

#include <QByteArray>
#include <QFile>
#include <QStorageInfo>
#include <QString>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#endif

// Mounts a tmpfs of `bytes` on the directory: an empty text, or why not.
inline QString mountTmpfs(const QString &path, qint64 bytes)
{
#ifdef Q_OS_LINUX
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) == 0)
        return QString();
    return QStringLiteral("mounting a %1-byte tmpfs was refused (%2); it needs root")
        .arg(bytes)
        .arg(QString::fromLocal8Bit(std::strerror(errno)));
#else
    Q_UNUSED(path);
    Q_UNUSED(bytes);
    return QStringLiteral("small disks are made with tmpfs, which only Linux has");
#endif
}

inline void unmountTmpfs(const QString &path)
{
#ifdef Q_OS_LINUX
    // Should a file on it still be open, the mount is detached and goes with
    // that file.
    const QByteArray name = QFile::encodeName(path);
    if (::umount2(name.constData(), 0) != 0)
        ::umount2(name.constData(), MNT_DETACH);
#else
    Q_UNUSED(path);
#endif
}

class SmallDisk
{
public:
    explicit SmallDisk(qint64 bytes)
    {
        why = dir.isValid() ? mountTmpfs(dir.path(), bytes)
                            : QStringLiteral("no temporary directory for the mount point");
        mounted = why.isEmpty();
    }

    ~SmallDisk()
    {
        filler.close();
        if (mounted)
            unmountTmpfs(dir.path());
    }

    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const { return mounted; }
    QString reason() const { return why; }
    QString path() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }
    static QString fillerName() { return QStringLiteral("filler"); }

    // The unit in which the disk hands out room (a memory page for a tmpfs).
    qint64 pageSize() const { return QStorageInfo(dir.path()).blockSize(); }

    qint64 bytesFree() const { return QStorageInfo(dir.path()).bytesAvailable(); }

    // Grows or shrinks the filler so that exactly `bytes` (whole pages) are
    // free; false when that could not be done.
    bool leaveFree(qint64 bytes)
    {
        if (!filler.isOpen()) {
            filler.setFileName(filePath(fillerName()));
            if (!filler.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
                return false;
        }
        const qint64 change = bytesFree() - bytes;
        if (change < 0) {
            if (!filler.resize(qMax<qint64>(0, filler.size() + change)))
                return false;
        } else if (change > 0) {
            // Written out, not merely extended: a tmpfs keeps no room for holes.
            filler.seek(filler.size());
            const QByteArray chunk(int(qMin<qint64>(change, 1 << 20)), 'f');
            for (qint64 left = change; left > 0;) {
                const qint64 n = filler.write(chunk.constData(), qMin<qint64>(left, chunk.size()));
                if (n <= 0)
                    return false;
                left -= n;
            }
        }
        return bytesFree() == bytes;
    }

private:
    QTemporaryDir dir;
    QFile filler;
    bool mounted = false;
    QString why;
};
