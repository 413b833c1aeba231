#pragma once

#include <QFile>
#include <QStringList>

// A list file: one "name,value" entry per line. Read once at construction,
// never written back; appended entries live in memory only.
class GetConf : public QFile {
    Q_OBJECT
public:
    explicit GetConf(const QString& path);

    QStringList names() const { return m_names; }
    QStringList values() const { return m_values; }
    void appendName(const QString& name) { m_names.append(name); }
    void appendValue(const QString& value) { m_values.append(value); }

private:
    QStringList m_names;
    QStringList m_values;
};
