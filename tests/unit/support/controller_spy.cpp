/*
 * Copies an AppController's readable state into lists at each changed signal, from construction to
 * destruction, so a test can compare the whole sequence afterwards.
 */
#include "support/controller_spy.h"

namespace testing {

ControllerSpy::ControllerSpy(AppController &controller)
{
    m_connection = QObject::connect(&controller, &AppController::changed, [this, &controller] {
        seen.append({controller.isLoading(), controller.isSearching(), controller.error(), controller.notice(),
                     controller.pairedTv(), controller.lastEvent()});
        loading << controller.isLoading();
        searching << controller.isSearching();
        errors << controller.error();
        notices << controller.notice();
    });
}

// The connected lambda captures this, so the connection must end before the lists do.
ControllerSpy::~ControllerSpy() { QObject::disconnect(m_connection); }

} // namespace testing
