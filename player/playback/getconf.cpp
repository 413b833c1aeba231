#include "getconf.h"

#include <QRegExp>
#include <QtDebug>

GetConf::GetConf(const QString& path) : QFile(path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "list file not readable:" << path;
        return;
    }
    const QRegExp separators(QStringLiteral("[,\n]+"));
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // Too short to hold a name, a comma and a location.
        if (line.size() <= 4)
            continue;
        const QStringList parts = QString::fromUtf8(line).split(separators);
        m_names.append(parts.value(0));
        // A line without a second field keeps the pairing with an empty value.
        m_values.append(parts.value(1));
    }
    file.close();
}
