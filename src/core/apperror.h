// The application's exception: a Russian message for the user and the log.
#pragma once

#include <QString>
#include <exception>
#include <optional>

class AppError : public std::exception {
public:
    explicit AppError(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}
    const QString &message() const noexcept { return message_; }
    const char *what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

// The message of any failure that reaches a handler: the Russian text of the application's and
// the database layer's errors, the what() of others.
QString ExceptionText(const std::exception &e);
// The log line of what failed and why; none for the database out of reach, which the database
// layer logs itself, once for each outage.
std::optional<QString> FailureLine(const QString &what, const std::exception &e);
