// What the registry family asks of the platform services: the OS version
// test, the administrator status of the process token and whether the
// platform is initialised.  Kept in one place so that the family follows
// the platform services (gosver, gpermission) without further changes.
#pragma once

#include "port/gport_registry.h"

// OS major version 6 or more.
inline bool GRegIsVistaOrLater() { return PortRegStandInVistaOrLater(); }
// The process token holds the Administrators group / runs elevated.
inline void GRegAdminStatus(bool* admin, bool* elevated) { PortRegStandInAdminStatus(admin, elevated); }
// The platform initialisation count is not 0 (never, in this program).
inline bool GRegPlatformInitialised() { return false; }
