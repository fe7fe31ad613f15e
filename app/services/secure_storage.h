#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

// The program's one secure key-value store. Values are secrets (tokens, private
// keys): never log or print them.
class SecureStorage {
public:
    virtual ~SecureStorage() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;

    // The OS keychain when its service answers, else the owner-only file store
    // under the user's data folder. The choice is made at the first operation
    // of the first start and remembered: later starts use the same store, and
    // fail rather than switch when the keychain does not answer.
    static std::shared_ptr<SecureStorage> createDefault();
};

// Kept in memory only: for unit tests.
class MemorySecureStorage final : public SecureStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    QHash<QString, QString> values;
};

// One 0600 file per key inside an 0700 folder, for machines with no keychain
// service (television boxes, servers).
class FileSecureStorage final : public SecureStorage {
public:
    explicit FileSecureStorage(QString folder = defaultFolder());

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    const QString &folder() const { return m_folder; }
    static QString defaultFolder();

private:
    QString pathOf(const QString &key) const;
    QString m_folder;
};

// The OS keychain through QtKeychain (Secret Service on Linux, Credential
// Manager on Windows). Each entry is filed under `service` and the key behind
// `keyPrefix`: Credential Manager files a generic credential by its key alone,
// so there the prefix carries the app's name ("pirve/paired_tv_v1").
class KeychainSecureStorage final : public SecureStorage {
public:
    explicit KeychainSecureStorage(QString service = QStringLiteral("pirve"), QString keyPrefix = {});

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // Whether a keychain service answers at all (a missing key counts as an
    // answer).
    QCoro::Task<bool> available();

private:
    QString m_service;
    QString m_keyPrefix;
};
