/*
 * Builds the text of a failure once, when an AppError is made, and reduces whatever was caught,
 * even something that is no std::exception, to one QString.
 */
#include "domain/app_error.h"

// Member order matters: text() reads m_kind and m_message, so both must be declared before m_what,
// which keeps the bytes what() points to.
AppError::AppError(Kind kind, QString message)
    : m_kind(kind),
      m_message(std::move(message)),
      m_what(text().toStdString())
{}

QString AppError::text() const
{
    switch (m_kind) {
    case Kind::State:
        return QStringLiteral("Bad state: ") + m_message;
    case Kind::Format:
        return QStringLiteral("FormatException: ") + m_message;
    case Kind::Platform:
        break;
    }
    return m_message;
}

QString errorText(const std::exception &error)
{
    if (auto app = dynamic_cast<const AppError *>(&error))
        return app->text();
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
