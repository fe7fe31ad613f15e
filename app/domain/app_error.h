#pragma once

#include <QString>

#include <exception>
#include <string>

// The one failure type of the app. Its text form is what a user reads.
class AppError : public std::exception {
public:
    enum class Kind {
        State,    // "Bad state: " + message
        Format,   // "FormatException: " + message
        Platform, // the platform's own wording, unchanged
    };

    AppError(Kind kind, QString message);

    static AppError state(const QString &message) { return {Kind::State, message}; }
    static AppError format(const QString &message) { return {Kind::Format, message}; }
    static AppError platform(const QString &message) { return {Kind::Platform, message}; }

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    QString text() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    QString m_message;
    std::string m_what;
};

// The text form of any failure: AppError by its kind; anything else (nlohmann's
// parse and type errors, std::bad_alloc …) in its own what() words.
QString errorText(const std::exception &error);
QString errorText(std::exception_ptr error);
