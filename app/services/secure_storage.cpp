/*
 * Keeps secrets by key behind one coroutine interface: in memory, in owner-only files or in the OS
 * keychain. createDefault hands out a front that holds no secrets itself. Its first operation
 * picks the file or the keychain store, going by a marker on disk, by files already present or by
 * probing the keychain, and later operations go to the store picked. In each store a missing key
 * reads as an empty optional and removing one succeeds, while a file that cannot be opened or a
 * keychain error is thrown as AppError and reaches the caller at co_await.
 */
#include "services/secure_storage.h"
#include "services/storage_key.h"

#include "domain/app_error.h"
#include "domain/logging.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <qt6keychain/keychain.h>

// ---- memory ----------------------------------------------------------------

QCoro::Task<std::optional<QString>> MemorySecureStorage::read(QString key)
{
    // Nothing here suspends, and QCoro tasks run as soon as they are called, so the result is
    // ready before the caller awaits it.
    auto it = values.constFind(key);
    if (it == values.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> MemorySecureStorage::write(QString key, QString value)
{
    values.insert(key, value);
    co_return;
}

QCoro::Task<> MemorySecureStorage::remove(QString key)
{
    values.remove(key);
    co_return;
}

// ---- owner-only files --------------------------------------------------------

namespace {

// On a folder the execute bit is the right to reach the files inside, so the owner needs it there
// but not on the files.
constexpr auto kOwnerFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr auto kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

FileSecureStorage::FileSecureStorage(QString folder) : m_folder(std::move(folder)) {}

QString FileSecureStorage::defaultFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // QStandardPaths gives an empty text when it finds no location; without the fallback the path
    // would start at the root, as /pirve/secure.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/pirve/secure");
}

QString FileSecureStorage::pathOf(const QString &key) const
{
    // The key becomes a file name as it is, so this check keeps it inside the folder: "tv_1"
    // passes, while "../tv", "a/b" and an empty key throw before the disk is touched.
    if (!isStorageKey(key))
        throw AppError::state(QStringLiteral("invalid storage key"));
    return m_folder + QLatin1Char('/') + key;
}

QCoro::Task<std::optional<QString>> FileSecureStorage::read(QString key)
{
    QFile file(pathOf(key));
    if (!file.exists())
        co_return std::nullopt;
    // A file that exists but cannot be opened must not pass for a missing key, or a caller could
    // make a new secret in place of one that is still there.
    if (!file.open(QIODevice::ReadOnly))
        throw AppError::platform(file.errorString());
    co_return QString::fromUtf8(file.readAll());
}

QCoro::Task<> FileSecureStorage::write(QString key, QString value)
{
    const QString path = pathOf(key);
    if (!QDir().mkpath(m_folder))
        throw AppError::platform(QStringLiteral("Cannot create %1").arg(m_folder));
    // Each file is owner-only by itself; a folder whose mode cannot be set
    // (not ours, a file system without modes) does not stop the write.
    if (!QFile::setPermissions(m_folder, kOwnerFolder))
        qCDebug(lcStorage) << "could not make the storage folder owner-only:" << m_folder;
    // QSaveFile writes to a temporary file and puts it in place of the old one at commit(), so a
    // write that fails midway leaves the earlier value whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw AppError::platform(file.errorString());
    // Owner-only before a single byte of the secret is written.
    file.setPermissions(kOwnerFile);
    file.write(value.toUtf8());
    // QSaveFile remembers an error from write() and then fails the commit, so this one check
    // covers both.
    if (!file.commit())
        throw AppError::platform(file.errorString());
    co_return;
}

QCoro::Task<> FileSecureStorage::remove(QString key)
{
    QFile file(pathOf(key));
    if (file.exists() && !file.remove())
        throw AppError::platform(file.errorString());
    co_return;
}

// ---- keychain ----------------------------------------------------------------

KeychainSecureStorage::KeychainSecureStorage(QString service, QString keyPrefix)
    : m_service(std::move(service)),
      m_keyPrefix(std::move(keyPrefix))
{}

namespace {

// Runs a job to its end and gives it back, because its error and text are read after it has
// finished. Callers move their job in and must take the returned one.
template <typename JobT>
QCoro::Task<std::unique_ptr<JobT>> runJob(std::unique_ptr<JobT> job)
{
    // A QtKeychain job deletes itself after finishing by default; with the unique_ptr owning it as
    // well, it would be deleted twice.
    job->setAutoDelete(false);
    // The wait is set up before start(), so that the signal cannot come before anyone listens for
    // it.
    auto finished = qCoro(job.get(), &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
    co_return std::move(job);
}

} // namespace

QCoro::Task<std::optional<QString>> KeychainSecureStorage::read(QString key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(m_service);
    job->setKey(m_keyPrefix + key);
    job = co_await runJob(std::move(job));
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw AppError::platform(job->errorString());
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStorage::write(QString key, QString value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(m_service);
    job->setKey(m_keyPrefix + key);
    job->setTextData(value);
    job = co_await runJob(std::move(job));
    if (job->error() != QKeychain::NoError)
        throw AppError::platform(job->errorString());
}

QCoro::Task<> KeychainSecureStorage::remove(QString key)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(m_service);
    job->setKey(m_keyPrefix + key);
    job = co_await runJob(std::move(job));
    // A key that is already gone counts as removed, as in the file store.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw AppError::platform(job->errorString());
}

QCoro::Task<bool> KeychainSecureStorage::available()
{
    // No session bus means no Secret Service; asking would only time out.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        qCDebug(lcStorage) << "keychain: no session bus";
        co_return false;
    }
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(m_service);
    job->setKey(m_keyPrefix + QStringLiteral("availability_probe_v1"));
    job = co_await runJob(std::move(job));
    const bool answered = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    if (!answered)
        qCDebug(lcStorage) << "keychain: the service did not answer:" << job->error() << job->errorString();
    co_return answered;
}

// ---- choice at first use -------------------------------------------------------

namespace {

// Beside the file store: which store holds this user's secrets. Decided once,
// so that a start without a keyring (a television box whose keyring failed to
// come up, a terminal over SSH) never switches to another store, where the
// identity and pairings would silently be missing and be made anew.
QString storeChoicePath()
{
    // With the data folder at ~/.local/share this gives ~/.local/share/pirve/secure-store. The
    // marker sits outside the "secure" folder, so fileStoreHoldsEntries() does not take it for a
    // secret.
    return QFileInfo(FileSecureStorage::defaultFolder()).path() + QStringLiteral("/secure-store");
}

constexpr QLatin1StringView kKeychainChoice("keychain");
constexpr QLatin1StringView kFilesChoice("files");

std::optional<QString> rememberedStoreChoice()
{
    QFile file(storeChoicePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Trimming drops the line break that rememberStoreChoice() adds. Any text but the two known
    // names counts as no choice.
    const QString choice = QString::fromLatin1(file.read(64)).trimmed();
    if (choice == kKeychainChoice || choice == kFilesChoice)
        return choice;
    qCDebug(lcStorage) << "store choice marker unreadable; deciding again";
    return std::nullopt;
}

// Failure is only logged: the store just chosen still works, and the next start decides again.
void rememberStoreChoice(QLatin1StringView choice)
{
    const QString path = storeChoicePath();
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(choice.data(), choice.size()) + '\n') < 0
        || !file.commit())
        qCDebug(lcStorage) << "could not remember the store choice:" << file.errorString();
}

bool fileStoreHoldsEntries()
{
    // A folder that does not exist lists as empty, so a first start counts as having no entries.
    return !QDir(FileSecureStorage::defaultFolder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
}

class AutoSecureStorage final : public SecureStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // The pointer belongs to m_choice, which is not replaced once set, so it stays valid
        // across the wait as long as this object lives.
        SecureStorage *store = co_await chosen();
        co_return co_await store->read(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        SecureStorage *store = co_await chosen();
        co_await store->write(key, value);
    }
    QCoro::Task<> remove(QString key) override
    {
        SecureStorage *store = co_await chosen();
        co_await store->remove(key);
    }

private:
    QCoro::Task<SecureStorage *> chosen()
    {
        if (m_choice)
            co_return m_choice.get();
        std::unique_ptr<SecureStorage> store;
        const std::optional<QString> remembered = rememberedStoreChoice();
        // An empty optional equals neither name, so without a marker both comparisons fail and the
        // later branches decide.
        if (remembered == kFilesChoice) {
            store = std::make_unique<FileSecureStorage>();
        } else if (remembered == kKeychainChoice) {
            auto keychain = std::make_unique<KeychainSecureStorage>();
            const bool up = co_await keychain->available();
            // Throwing here leaves m_choice unset, so the next operation probes the keychain again
            // and can succeed once it is up.
            if (!up)
                throw AppError::platform(QStringLiteral(
                    "The system keychain that holds Pirve's keys and pairings does not answer "
                    "(no session bus or keyring); start Pirve where it is available"));
            store = std::move(keychain);
        } else if (fileStoreHoldsEntries()) {
            // Secrets kept before the choice was remembered stay where they are.
            store = std::make_unique<FileSecureStorage>();
            rememberStoreChoice(kFilesChoice);
        } else {
            auto keychain = std::make_unique<KeychainSecureStorage>();
            const bool useKeychain = co_await keychain->available();
            if (useKeychain) {
                store = std::move(keychain);
            } else {
                qCDebug(lcStorage) << "no keychain service; secrets are kept in owner-only files";
                store = std::make_unique<FileSecureStorage>();
            }
            // Even a first read gets here and fixes the choice, before any secret has been stored.
            rememberStoreChoice(useKeychain ? kKeychainChoice : kFilesChoice);
        }
        // Another operation may have decided while this one waited: both
        // decided the same way, and the first one stays.
        if (!m_choice)
            m_choice = std::move(store);
        co_return m_choice.get();
    }

    std::unique_ptr<SecureStorage> m_choice;
};

} // namespace

std::shared_ptr<SecureStorage> SecureStorage::createDefault() { return std::make_shared<AutoSecureStorage>(); }
