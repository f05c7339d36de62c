/*
 * Forwards each flag to whichever start-up the sign-in ports select at the moment of the call.
 */
#include "app/account/qml/testing/sign_in_fixture.h"

#include "app/account/qml/sign_in_ports.h"

namespace veyra::app::account {

void SignInFixture::setLoginStartup(bool on) { signInBootstrap().setLoginStartup(on); }
void SignInFixture::setLoginInProgress(bool on) { signInBootstrap().setLoginInProgress(on); }

}  // namespace veyra::app::account
