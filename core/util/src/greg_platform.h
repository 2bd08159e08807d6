// What the registry family asks of the platform services: the OS version
// test, the administrator status of the process token and whether the
// platform is initialised.
#pragma once

#include "gosver.h"
#include "gpermission.h"
#include "platform.h"

// OS major version 6 or more.
inline bool GRegIsVistaOrLater() { return IsVistaOrLater(); }
// The process token holds the Administrators group / runs elevated.
inline void GRegAdminStatus(bool* admin, bool* elevated)
{
    GetAdminPermissions(PlatformGetProcessToken(), admin, nullptr, elevated);
}
// The platform initialisation count is not 0 (never, in this program).
inline bool GRegPlatformInitialised() { return PlatformIsInitialised(); }
