/*
 * Keeps the identity and the two mirror callbacks, passes the storage to a TLS identity it
 * creates, and records port numbers; start() ends in a state error.
 */
#include "services/local_network/local_tv_server.h"

#include "domain/app_error.h"
#include "services/device_identity.h"
#include "services/tls_identity.h"

// TODO(server): being written.
LocalTvServer::LocalTvServer(std::shared_ptr<DeviceIdentity> identity_, AcceptMirrorOffer acceptMirrorOffer_,
                             StopMirror stopMirror_, std::shared_ptr<SecureStorage> storage, QObject *parent)
    : QObject(parent),
      identity(std::move(identity_)),
      m_tlsIdentity(std::make_unique<TlsIdentity>(std::move(storage))),
      acceptMirrorOffer(std::move(acceptMirrorOffer_)),
      stopMirror(std::move(stopMirror_))
{
}
LocalTvServer::~LocalTvServer() = default;
QCoro::Task<> LocalTvServer::start()
{
    throw AppError::state(QStringLiteral("receiver not built yet"));
    // Never reached, but it makes this function a coroutine, so the exception is stored in the
    // task and reaches whoever awaits it.
    co_return;
}
const QString &LocalTvServer::pairCode() const { return *m_pairCode; }
QCoro::Task<QString> LocalTvServer::pairingQrPayload() { co_return QString(); }
void LocalTvServer::setPorts(quint16 apiPort, quint16 discoveryPort)
{
    m_apiPort = apiPort;
    m_discoveryPort = discoveryPort;
}
