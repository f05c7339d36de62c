// TUN rights for the engine file through file capabilities rather than set-user-id root: the
// file is authorised when its capability set is exactly cap_net_admin, cap_net_bind_service and
// cap_net_raw, permitted and effective; authorising runs setcap through pkexec.
#pragma once

#include <qcoro/qcorotask.h>

#include <string>

#include "app/controller/command_runner.h"
#include "app/model/enums.h"

namespace veyra::app::controller {

inline constexpr const char* kCoreCapabilities =
    "cap_net_admin,cap_net_bind_service,cap_net_raw+ep";

// True when the file's capability set is exactly the engine's (read with cap_get_file).
bool isCoreHelperAuthorized(const std::string& enginePath);

// The reason the file may not be given capabilities, empty when it may: it or its folder is
// writable by others than its owner, or it is runnable by others. A file the app owns is made
// 0700 first.
std::string coreHelperUnsafeReason(const std::string& enginePath);

// none when already authorised; success when "pkexec setcap ... E" exited 0; else error.
QCoro::Task<model::AuthorizeCode> authorizeCoreHelper(CommandRunner& runner,
                                                      std::string enginePath);

}  // namespace veyra::app::controller
