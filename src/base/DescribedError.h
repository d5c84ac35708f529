#pragma once

#include <QString>

#include <exception>
#include <string>

namespace calvora {

// Base of every Calvora error: what() is exactly the user-facing description.
class DescribedError : public std::exception {
public:
    const char *what() const noexcept override { return m_utf8.c_str(); }
    QString description() const { return QString::fromStdString(m_utf8); }

protected:
    void setDescription(const QString &text) { m_utf8 = text.toStdString(); }

private:
    std::string m_utf8;
};

// The description of any exception, as shown to the user.
QString errorDescription(const std::exception &error);
// The description of the exception currently being handled (use inside catch (...)).
QString currentExceptionDescription();
// The description of a caught failure held as an exception_ptr.
QString exceptionDescription(const std::exception_ptr &error);

} // namespace calvora
